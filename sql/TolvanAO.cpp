/*
 * TTolvanAO is one node of an operator tree. It owns up to two child operators and a result
 * dataset, and keeps a list of field links. Each link names one of its fields and says where that
 * field is read from: a child operator's field, a dataset's field, or its own computed expression.
 * Value and name reads follow the links down the tree; once materialised, iteration reads the
 * result dataset, and before that the Live methods. Name lookups ask the children first, then map
 * their field numbers to this operator's first link reading them. Two lazily rebuilt indexes speed
 * this up: one from child fields to links, one by name hash. SaveFieldLinks must come before
 * ResetForReexecution, which restores the saved links.
 */
#include "sql/TolvanAO.h"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "classlib/Strings.h"
#include "classlib/SysUtils.h"
#include "components/TolvanDataSet.h"
#include "components/TolvanDefs.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanTypes.h"
#include "schema/TolvanCursor.h"
#include "sql/TolvanNameHash.h"
#include "sql/TolvanRowSet.h"

namespace tolvan {

namespace {

// A function-local static, so it is built on first use. It guards every read and write of
// Factory() in this file.
std::mutex& FactoryLock() {
  static std::mutex Lock;
  return Lock;
}

// The process-wide derived-table factory, empty until registered. It is only touched while
// FactoryLock is held.
TTolvanDerivedTableFactory& Factory() {
  static TTolvanDerivedTableFactory Value;
  return Value;
}

// The release passes the table's ownership to the returned pointer. If SetRestructureDefsUnused
// throws first, Table still owns the table and frees it.
TComponentPtr<TTolvanDataSet> NewResultTable() {
  TComponentPtr<TTolvanTable> Table = MakeComponent<TTolvanTable>();
  Table->SetRestructureDefsUnused(true);
  return TComponentPtr<TTolvanDataSet>(Table.release());
}

// Joins names with ';' and puts no separator before the first: "A" then "B" gives "A;B". The ORDER
// BY texts are built this way.
void AppendName(AnsiString& Text, std::string_view Name) {
  if (!Text.empty())
    Text += ';';
  Text += Name;
}

} // namespace

// Installs Value and hands back the factory it replaces, so a caller can put the old one back
// later. The swap runs under the lock.
TTolvanDerivedTableFactory RegisterDerivedTableFactory(TTolvanDerivedTableFactory Value) {
  std::lock_guard<std::mutex> Guard(FactoryLock());
  TTolvanDerivedTableFactory Old = std::move(Factory());
  Factory() = std::move(Value);
  return Old;
}

// --- life cycle -------------------------------------------------------------------------------

TTolvanAO::TTolvanAO(std::unique_ptr<TTolvanAO> Left, std::unique_ptr<TTolvanAO> Right,
                     std::string_view SubQuery, std::string_view Alias, std::string_view TableName)
    : FVisibleFields(0, 16, 1024), FChildFound(0, 16, 1024) {
  // A derived table needs an alias. Without one the error message carries the sub-query text, and
  // the result dataset comes from the registered factory.
  if (!SubQuery.empty()) {
    if (Alias.empty())
      throw ETolvanException::Create(ErrAOSubQueryAlias,
                                     AnsiString(SSubqueryAliasRequired) + AnsiString(SubQuery));
    // The factory is copied under the lock and called outside it, so the lock is held only for the
    // copy, and Make runs without holding it.
    TTolvanDerivedTableFactory Make;
    {
      std::lock_guard<std::mutex> Guard(FactoryLock());
      Make = Factory();
    }
    // With no factory registered, a derived table cannot be built.
    if (!Make)
      throw ETolvanException::Create(ErrAODerivedTableUnsupported, SOperationNotSupported);
    FResultDataSet = Make(SubQuery);
  } else {
    FResultDataSet = NewResultTable();
  }
  // The children are moved in only after the result dataset exists. If a throw comes earlier, Left
  // and Right still own them and free them.
  FTableName = TableName;
  FAlias = Alias;
  FLeft = std::move(Left);
  FRight = std::move(Right);
}

TTolvanAO::~TTolvanAO() {
  // Links go before what they name; the children go before the datasets their links may read.
  FFieldLinks.clear();
  FSavedFieldLinks.clear();
  FreeChildren();
  FParamNodes.clear();
  FFilter.reset();
  FExpressions.clear();
  FResultDataSet.reset();
}

// A node without children returns at once. ReleaseOwnState may throw, but this method is noexcept,
// so the failure is swallowed and the children are freed anyway.
void TTolvanAO::FreeChildren() noexcept {
  if (!FLeft && !FRight)
    return;
  try {
    ReleaseOwnState();
  } catch (...) {
  }
  for (std::unique_ptr<TTolvanAO>* Child : {&FLeft, &FRight}) {
    if (!*Child)
      continue;
    // Every link that reads the child, current or saved, loses its source before the child is
    // destroyed, so no link keeps a pointer to a freed operator.
    ForgetSource(Child->get());
    Child->reset();
  }
}

// Looks through both the current and the saved links. A link left with neither source raises
// ErrAOInvalidFieldLink in GetFieldValue.
void TTolvanAO::ForgetSource(const TTolvanAO* Source) noexcept {
  for (std::vector<TTolvanFieldLink>* Links : {&FFieldLinks, &FSavedFieldLinks})
    for (TTolvanFieldLink& L : *Links)
      if (L.SourceOperator == Source) {
        L.SourceOperator = nullptr;
        L.SourceFieldNo = -1;
      }
}

// Same as the operator overload, for links that read a dataset, such as a result table about to be
// replaced.
void TTolvanAO::ForgetSource(const TTolvanDataSet* Source) noexcept {
  for (std::vector<TTolvanFieldLink>* Links : {&FFieldLinks, &FSavedFieldLinks})
    for (TTolvanFieldLink& L : *Links)
      if (L.SourceDataSet == Source) {
        L.SourceDataSet = nullptr;
        L.SourceFieldNo = -1;
      }
}

// Records, for each child, the first link that reads each of its fields; later links for the same
// field are ignored. For example, if links 2 and 5 both read left field 3, First[0][3] stays 2.
// Links that read no child field, or another operator, are skipped.
void TTolvanAO::TLinksOfChildren::Note(const TTolvanFieldLink& Link, int32_t I) {
  if (!Link.SourceOperator || Link.SourceFieldNo < 0)
    return;
  for (int32_t Side = 0; Side < 2; ++Side) {
    if (Link.SourceOperator != Child[Side])
      continue;
    std::vector<int32_t>& Firsts = First[Side];
    if (size_t(Link.SourceFieldNo) >= Firsts.size())
      Firsts.resize(size_t(Link.SourceFieldNo) + 1, -1);
    if (Firsts[size_t(Link.SourceFieldNo)] < 0)
      Firsts[size_t(Link.SourceFieldNo)] = I;
  }
}

int32_t TTolvanAO::AddFieldLink(const TTolvanFieldLink& Link) {
  return AddFieldLink(TTolvanFieldLink(Link));
}

// The child index is kept up to date link by link only while it is valid. Otherwise FirstLinkOf
// rebuilds it on demand. The reference to the new link is taken after push_back, because growth
// may move the vector.
int32_t TTolvanAO::AddFieldLink(TTolvanFieldLink&& Added) {
  FFieldLinks.push_back(std::move(Added));
  const int32_t I = int32_t(FFieldLinks.size()) - 1;
  const TTolvanFieldLink& Link = FFieldLinks.back();
  if (FLinksOfChildren.Valid)
    FLinksOfChildren.Note(Link, I);
  return I;
}

// Call this after links are replaced or renamed wholesale. The name index and the child index are
// then rebuilt on their next use.
void TTolvanAO::LinksChanged() noexcept {
  FNameIndex.NamesValid = false;
  FNameIndex.DisplaysValid = false;
  FLinksOfChildren.Valid = false;
}

// Builds a link that reads child field FieldNo under the child's own name. The child's DisplayName
// and Expression are not copied, and SourceDataSet stays unset.
TTolvanFieldLink TTolvanAO::LinkToChildField(TTolvanAO& Child, int32_t FieldNo) {
  const TTolvanFieldLink& C = Child.FieldLink(FieldNo);
  TTolvanFieldLink L;
  L.Name = C.Name;
  L.SourceFieldName = C.Name;
  L.TableName = C.TableName;
  L.TableAlias = C.TableAlias;
  L.FieldType = C.FieldType;
  L.Precision = C.Precision;
  L.Size = C.Size;
  L.BlobCompressionAlgorithm = C.BlobCompressionAlgorithm;
  L.BlobCompressionLevel = C.BlobCompressionLevel;
  L.BlobBlockSize = C.BlobBlockSize;
  L.SourceOperator = &Child;
  L.SourceFieldNo = FieldNo;
  L.Hidden = C.Hidden;
  L.Computed = C.Computed;
  L.HasAggregate = C.HasAggregate;
  return L;
}

// --- iteration ---------------------------------------------------------------------------------

int64_t TTolvanAO::LiveRecordCount() {
  // Reports the result table's count only once materialised. RecordCount calls this only when not
  // materialised, and this definition then gives 0.
  return FMaterialised && FResultDataSet ? FResultDataSet->RecordCount() : 0;
}

// Once materialised, the result dataset is what is read; before that, the live iteration.
void TTolvanAO::First() {
  if (FMaterialised)
    FResultDataSet->First();
  else
    LiveFirst();
}

void TTolvanAO::Next() {
  if (FMaterialised)
    FResultDataSet->Next();
  else
    LiveNext();
}

bool TTolvanAO::Eof() { return FMaterialised ? FResultDataSet->Eof() : LiveEof(); }

int64_t TTolvanAO::RecordCount() {
  return FMaterialised ? FResultDataSet->RecordCount() : LiveRecordCount();
}

// --- configuration -----------------------------------------------------------------------------

void TTolvanAO::SetFilter(std::unique_ptr<TTolvanExpression> Expression) {
  // Takes ownership of the expression. A previous filter is freed.
  FFilter = std::move(Expression);
}

void TTolvanAO::SetResultTarget(bool InMemory, std::string_view TableName,
                                std::string_view DatabaseName) {
  FIntoInMemory = InMemory;
  FIntoTableName = TableName;
  FIntoDatabaseName = DatabaseName;
}

// A negative Start becomes 1; 0 and positive starts are kept. For example, SetTop(-1, 10) stores
// start 1, count 10.
void TTolvanAO::SetTop(int64_t Start, int64_t Count) {
  FTopRowCount = Count;
  FTopStartRow = Start < 0 ? 1 : Start;
}

// The flag goes down the whole subtree, so every descendant also keeps its state for a re-run.
void TTolvanAO::SetKeepForRerun() noexcept {
  FKeepForRerun = true;
  if (FLeft)
    FLeft->SetKeepForRerun();
  if (FRight)
    FRight->SetKeepForRerun();
}

// The order is: filter, select expressions, the operator's own sub-queries, then the left and
// right subtrees.
void TTolvanAO::RunSubQueries() {
  if (FFilter)
    FFilter->RunSubQueries();
  for (const std::unique_ptr<TTolvanExpression>& E : FExpressions)
    E->RunSubQueries();
  RunOwnSubQueries();
  if (FLeft)
    FLeft->RunSubQueries();
  if (FRight)
    FRight->RunSubQueries();
}

// Same walk and order as RunSubQueries, passing Params to each.
void TTolvanAO::ResetSubQueries(const TParams* Params) {
  if (FFilter)
    FFilter->ResetSubQueries(Params);
  for (auto& E : FExpressions)
    E->ResetSubQueries(Params);
  ResetOwnSubQueries(Params);
  if (FLeft)
    FLeft->ResetSubQueries(Params);
  if (FRight)
    FRight->ResetSubQueries(Params);
}

int32_t TTolvanAO::InputCount() const { return (FLeft ? 1 : 0) + (FRight ? 1 : 0); }

// Input 0 is the left child when there is one, else the right. Input 1 is the right child only
// when a left child exists. With only a right child, Input(0) gives it and Input(1) raises.
IExprRowSource* TTolvanAO::Input(int32_t Index) {
  if (Index == 0 && FLeft)
    return FLeft.get();
  if ((Index == 1 && FLeft) || (Index == 0 && !FLeft))
    if (FRight)
      return FRight.get();
  throw ETolvanException::CreateFmt(ErrAOGetFieldNameFieldNo, SInvalidItemNumber, Index,
                                    InputCount());
}

// --- select list -------------------------------------------------------------------------------

void TTolvanAO::SetSelectList(std::span<TTolvanSelectListItem> Items, int32_t Highest,
                              bool Distinct) {
  // Only items up to Highest are bound. For example, Highest 2 over five items binds items 0 to 2.
  // A negative Highest or an empty list selects every field through "*".
  const int64_t Last = std::min<int64_t>(Highest, int64_t(Items.size()) - 1);
  if (Last >= 0) {
    // The guard resets FBindingSelectList on every way out, a throw included. That flag changes
    // how FirstOwnNamed matches names while items bind.
    struct TBinding {
      bool& Flag;
      ~TBinding() { Flag = false; }
    } Binding{FBindingSelectList};
    FBindingSelectList = true;
    TTolvanIntegerArray Found(0, 16, 1024);
    for (int64_t I = 0; I <= Last; ++I) {
      TTolvanSelectListItem& Item = Items[size_t(I)];
      if (Item.IsExpression) {
        AddComputedField(Item);
        continue;
      }
      const std::string_view Wanted =
          Item.AllFields ? std::string_view("*") : std::string_view(Item.FieldName);
      Found.SetCount(0);
      FindFields(Wanted, Item.TableName, true, &Found, false);
      if (Found.Count() == 0)
        throw ETolvanException::CreateFmt(ErrAOSelectFieldNotFound, SCannotFindField, Wanted);
      // A named column uses only the first match; "*" makes every match visible.
      const int32_t Used = Item.AllFields ? Found.Count() : 1;
      for (int32_t K = 0; K < Used; ++K)
        AddVisible(Found[K], Item);
    }
  } else {
    // With no items, every match of "*" goes straight into the visible list.
    FindFields("*", "", true, &FVisibleFields, false);
  }
  // Every visible link gets a display name; an empty one falls back to its Name.
  for (int32_t I = 0; I < FVisibleFields.Count(); ++I) {
    TTolvanFieldLink& L = FFieldLinks[size_t(FVisibleFields[I])];
    if (L.DisplayName.empty())
      L.DisplayName = L.Name;
  }
  DisplayNamesChanged();
  if (Distinct)
    RequestDistinct();
  AfterSelectList();
  // Only the select list is counted. Fields that later MakeVisible calls add, such as ORDER BY
  // columns, are not.
  FSelectedCount = FVisibleFields.Count();
}

// The expression is bound to this operator before its type, size and precision are read. Without
// an alias, its name is a fresh unique "Expr" name.
void TTolvanAO::AddComputedField(TTolvanSelectListItem& Item) {
  if (!Item.Expression)
    throw ETolvanException::CreateFmt(ErrAOSelectFieldNotFound, SCannotFindField, Item.Alias);
  TTolvanExpression& E = *Item.Expression;
  E.BindToAO(this);
  TTolvanFieldLink L;
  L.Name = Item.Alias.empty() ? MakeUniqueName("Expr") : Item.Alias;
  L.DisplayName = L.Name;
  L.SourceFieldName = L.Name;
  L.FieldType = E.GetDataType();
  L.Size = E.GetDataSize();
  L.Precision = E.GetPrecision();
  if (IsBlobFieldType(L.FieldType))
    L.BlobBlockSize = DefaultComputedBlobBlockSize;
  L.SourceOperator = this;
  L.Computed = true;
  L.HasAggregate = E.HasAggregate();
  L.Expression = &E;
  // Both stores grow before the expression leaves Item. If allocation fails there, Item still owns
  // its expression.
  FExpressions.reserve(FExpressions.size() + 1);
  FFieldLinks.reserve(FFieldLinks.size() + 1);
  FExpressions.push_back(std::move(Item.Expression));
  // Only the first computed field sets FHasAggregate. Later computed fields do not change it.
  if (!FHasComputedFields)
    FHasAggregate = L.HasAggregate;
  FHasComputedFields = true;
  FVisibleFields.Add(AddFieldLink(L));
}

// A field that is already visible and is selected again gets a copy of its link, so each select
// item has its own display name. ScanLinksFrom finds only the original link for name lookups.
void TTolvanAO::AddVisible(int32_t FieldNo, const TTolvanSelectListItem& Item) {
  if (FVisibleFields.Contains(FieldNo))
    FieldNo = AddFieldLink(TTolvanFieldLink(FFieldLinks[size_t(FieldNo)]));
  FVisibleFields.Add(FieldNo);
  TTolvanFieldLink& L = FFieldLinks[size_t(FieldNo)];
  // An alias wins. For a named column, the name as written is kept when it equals the link name
  // ignoring case; for example, "select name" over NAME shows "name". A "*" item without an alias
  // keeps the display name it has.
  if (!Item.Alias.empty())
    L.DisplayName = Item.Alias;
  else if (!Item.AllFields)
    L.DisplayName = AnsiSameText(Item.FieldName, L.Name) ? Item.FieldName : L.Name;
  DisplayNamesChanged();
}

// Unhides the link and adds it to the visible list once; a repeated call does nothing.
void TTolvanAO::MakeVisible(int32_t FieldNo) {
  if (FVisibleFields.Contains(FieldNo))
    return;
  FFieldLinks[size_t(FieldNo)].Hidden = false;
  FVisibleFields.Add(FieldNo);
}

// --- lookup ------------------------------------------------------------------------------------

int32_t TTolvanAO::FindFields(std::string_view Name, std::string_view Table, bool Unhide,
                              TTolvanIntegerArray* Result, bool KeepHidden) {
  // Names are upper-cased once here. Recursive lookups go through FindFieldsUpper and do not
  // convert again.
  return FindFieldsUpper(AnsiUpperCase(Name), Table, Unhide, Result, KeepHidden);
}

int32_t TTolvanAO::FindFieldsUpper(const AnsiString& Upper, std::string_view Table, bool Unhide,
                                   TTolvanIntegerArray* Result, bool KeepHidden) {
  // A FROM item with an alias answers only to it: its own name may be the outer query's.
  if (FIsTableLeaf && !Table.empty() && !AnsiSameText(Table, FAlias.empty() ? FTableName : FAlias))
    return 0;
  // A caller without an array gets the count a fresh array would give: an own match already
  // found through a child is not counted twice.
  std::optional<TTolvanIntegerArray> Own;
  if (!Result)
    Own.emplace(0, 16, 1024);
  TTolvanIntegerArray& Out = Result ? *Result : *Own;
  // If FindInOwnOrder answers (returns true), its Count is the result. Otherwise "*" gathers every
  // field and any other name is looked up by name.
  if (int32_t Count = 0; FindInOwnOrder(Upper, Table, Unhide, Out, KeepHidden, Count))
    return Count;
  if (Upper == "*")
    return FindAll(Table, Unhide, Out, KeepHidden);
  return FindNamed(Upper, Table, Unhide, Out, KeepHidden);
}

// Calls Fn once for each link of this operator that is the first to read one of the found child
// fields, in ascending link order. If Child is neither child (Side -1) or more than four fields
// were found, the full scan runs.
template <class F>
void TTolvanAO::ForEachLinkFrom(const TTolvanAO* Child, const TTolvanIntegerArray& Found, F&& Fn) {
  if (Found.Count() == 0)
    return;
  const int32_t Side = Child == FLeft.get() ? 0 : Child == FRight.get() ? 1 : -1;
  // A few fields (a lookup by name): their first links through the index, in link order.
  constexpr int32_t FewFields = 4;
  if (Side >= 0 && Found.Count() <= FewFields) {
    int32_t Links[FewFields];
    int32_t Count = 0;
    for (int32_t K = 0; K < Found.Count(); ++K) {
      if (Found[K] < 0 || Found[K] >= Child->FieldCount())
        continue;
      const int32_t I = FirstLinkOf(Side, Found[K]);
      if (I >= 0 && std::find(Links, Links + Count, I) == Links + Count)
        Links[Count++] = I;
    }
    std::sort(Links, Links + Count);
#ifndef NDEBUG
    // The index answers as the scan of every link below would.
    std::vector<int32_t> Scanned;
    ScanLinksFrom(Child, Found, [&](int32_t I) { Scanned.push_back(I); });
    assert(Scanned == std::vector<int32_t>(Links, Links + Count));
#endif
    for (int32_t K = 0; K < Count; ++K)
      Fn(Links[K]);
    return;
  }
  ScanLinksFrom(Child, Found, Fn);
}

// Costs one pass over the child's fields plus one over this operator's links. Found numbers
// outside the child's range are ignored.
template <class F>
void TTolvanAO::ScanLinksFrom(const TTolvanAO* Child, const TTolvanIntegerArray& Found, F&& Fn) {
  std::vector<bool> Marked(size_t(Child->FieldCount()), false);
  for (int32_t K = 0; K < Found.Count(); ++K)
    if (Found[K] >= 0 && Found[K] < Child->FieldCount())
      Marked[size_t(Found[K])] = true;
  for (int32_t I = 0; I < FieldCount(); ++I) {
    const TTolvanFieldLink& L = FFieldLinks[size_t(I)];
    if (L.SourceOperator == Child && L.SourceFieldNo >= 0 &&
        L.SourceFieldNo < int32_t(Marked.size()) && Marked[size_t(L.SourceFieldNo)]) {
      // The first link of a child field is the field; later ones are copies made for a column
      // selected twice, and finding them too would make every reference to it ambiguous.
      Marked[size_t(L.SourceFieldNo)] = false;
      Fn(I);
    }
  }
}

// Rebuilds the child index from scratch. It records which child each side held, so FirstLinkOf
// notices when a child was replaced.
void TTolvanAO::BuildLinksOfChildren() {
  TLinksOfChildren& X = FLinksOfChildren;
  for (int32_t Side = 0; Side < 2; ++Side) {
    const TTolvanAO* Child = Side == 0 ? FLeft.get() : FRight.get();
    X.Child[Side] = Child;
    X.First[Side].assign(Child ? size_t(Child->FieldCount()) : 0, -1);
  }
  for (int32_t I = 0; I < FieldCount(); ++I)
    X.Note(FFieldLinks[size_t(I)], I);
  X.Valid = true;
}

// Tries at most twice. If the indexed link no longer reads the field, the index is marked stale
// and rebuilt once. If the rebuilt entry is still wrong, or no link reads the field, the answer is
// -1.
int32_t TTolvanAO::FirstLinkOf(int32_t Side, int32_t FieldNo) {
  TLinksOfChildren& X = FLinksOfChildren;
  const TTolvanAO* Child = Side == 0 ? FLeft.get() : FRight.get();
  for (int32_t Attempt = 0; Attempt < 2; ++Attempt) {
    if (!X.Valid || X.Child[Side] != Child)
      BuildLinksOfChildren();
    const std::vector<int32_t>& First = X.First[Side];
    const int32_t I = size_t(FieldNo) < First.size() ? First[size_t(FieldNo)] : -1;
    // No link read the field when the index was made, and a link reads a child only from
    // when it is appended.
    if (I < 0)
      return -1;
    if (I < FieldCount() && FFieldLinks[size_t(I)].SourceOperator == Child &&
        FFieldLinks[size_t(I)].SourceFieldNo == FieldNo)
      return I;
    // The link reads something else now (its result table, or nothing).
    X.Valid = false;
  }
  return -1;
}

// The count adds up the children's own counts and this operator's new own match. A child match
// with no link here still counts. Result gets each link once.
int32_t TTolvanAO::FindNamed(const AnsiString& Upper, std::string_view Table, bool Unhide,
                             TTolvanIntegerArray& Result, bool KeepHidden) {
  const bool DoUnhide = Unhide && !KeepHidden;
  int32_t Count = 0;
  for (TTolvanAO* Child : {FLeft.get(), FRight.get()}) {
    if (!Child)
      continue;
    FChildFound.SetCount(0);
    // Children are always given KeepHidden false, so with Unhide set they unhide their matches
    // even when this call keeps its own links hidden.
    Count += Child->FindFieldsUpper(Upper, Table, Unhide, &FChildFound, false);
    ForEachLinkFrom(Child, FChildFound, [&](int32_t I) {
      if (!Result.Contains(I))
        Result.Add(I);
      if (DoUnhide)
        FFieldLinks[size_t(I)].Hidden = false;
    });
  }
  FChildFound.SetCount(0);
  return Count + FindOwnNamed(Upper, Table, DoUnhide, Result);
}

// Adds the lowest-numbered own link that matches, counting it only if Result did not hold it
// already. With FNoOwnNames set, own names are never searched.
int32_t TTolvanAO::FindOwnNamed(const AnsiString& Upper, std::string_view Table, bool DoUnhide,
                                TTolvanIntegerArray& Result) {
  if (FNoOwnNames)
    return 0;
  const int32_t I = FirstOwnNamed(Upper, Table);
  if (I < 0)
    return 0;
  int32_t Count = 0;
  if (!Result.Contains(I)) {
    Result.Add(I);
    ++Count;
  }
  if (DoUnhide)
    FFieldLinks[size_t(I)].Hidden = false;
  return Count;
}

// Keeps (hash, link index) pairs, sorted, for the first Covered links. It rebuilds when the index
// is invalid, when links were removed, or when more than 16 + Covered/4 links are unindexed. For
// example, with Covered 100, up to 41 new links are scanned one by one, and the 42nd causes a
// rebuild.
void TTolvanAO::RefreshNameIndex(bool WithDisplay) {
  TNameIndex& X = FNameIndex;
  const int32_t Count = FieldCount();
  auto Build = [&](std::vector<std::pair<uint64_t, int32_t>>& Entries,
                   AnsiString TTolvanFieldLink::*Member) {
    Entries.clear();
    Entries.reserve(size_t(X.Covered));
    for (int32_t I = 0; I < X.Covered; ++I)
      Entries.emplace_back(AnsiTextHash(FFieldLinks[size_t(I)].*Member), I);
    std::sort(Entries.begin(), Entries.end());
  };
  // Links appended since are looked at one by one until they are a fair part of the whole.
  const int32_t Unindexed = Count - X.Covered;
  if (!X.NamesValid || Unindexed < 0 || Unindexed > 16 + X.Covered / 4) {
    X.Covered = Count;
    Build(X.Names, &TTolvanFieldLink::Name);
    X.NamesValid = true;
    // A rebuild of names also rebuilds the display entries on their next request, since both cover
    // the same links.
    X.DisplaysValid = false;
  }
  if (WithDisplay && !X.DisplaysValid) {
    Build(X.Displays, &TTolvanFieldLink::DisplayName);
    X.DisplaysValid = true;
  }
}

// Answers the lowest link index that fits, as a full scan would. With eight links or fewer it just
// scans.
int32_t TTolvanAO::FirstOwnNamed(const AnsiString& Upper, std::string_view Table) {
  auto Fits = [&](int32_t I) {
    const TTolvanFieldLink& L = FFieldLinks[size_t(I)];
    // While the select list binds, an alias names a result column only: a name there reads
    // the input, not an earlier item.
    if (FBindingSelectList && L.SourceOperator == this && L.Computed)
      return false;
    if (!AnsiSameText(L.Name, Upper) &&
        (FBindingSelectList || !AnsiSameText(L.DisplayName, Upper)))
      return false;
    return Table.empty() || AnsiSameText(L.TableAlias.empty() ? L.TableName : L.TableAlias, Table);
  };
  auto Scan = [&](int32_t From) {
    for (int32_t I = From; I < FieldCount(); ++I)
      if (Fits(I))
        return I;
    return -1;
  };
  constexpr int32_t FewLinks = 8;
  if (FieldCount() <= FewLinks)
    return Scan(0);
  RefreshNameIndex(!FBindingSelectList);
  const uint64_t Hash = AnsiTextHash(Upper);
  int32_t Best = -1;
  // Entries of equal hash are sorted by index, so the first that fits is the lowest in this list.
  // The display search stops at indexes not below Best, so it can only lower the answer. Fits
  // checks the text again, which rules out hash collisions.
  auto Search = [&](const std::vector<std::pair<uint64_t, int32_t>>& Entries) {
    auto It = std::lower_bound(Entries.begin(), Entries.end(), std::make_pair(Hash, INT32_MIN));
    for (; It != Entries.end() && It->first == Hash; ++It) {
      if (Best >= 0 && It->second >= Best)
        return;
      if (Fits(It->second)) {
        Best = It->second;
        return;
      }
    }
  };
  Search(FNameIndex.Names);
  if (!FBindingSelectList)
    Search(FNameIndex.Displays);
  // Only links past Covered are left unsearched. Any indexed match has a lower number than these,
  // so they are scanned only when the index found none.
  if (Best < 0)
    Best = Scan(FNameIndex.Covered);
  // The index answers as the scan of every link would: a link renamed without LinksChanged
  // shows here.
  assert(Best == Scan(0));
  return Best;
}


// Unhiding is also off when the operator keeps its links hidden (FKeepHidden). Result is not
// deduplicated here; Count counts every Take.
int32_t TTolvanAO::FindAll(std::string_view Table, bool Unhide, TTolvanIntegerArray& Result,
                           bool KeepHidden) {
  const bool DoUnhide = Unhide && !KeepHidden && !FKeepHidden;
  int32_t Count = 0;
  auto Take = [&](int32_t I) {
    ++Count;
    Result.Add(I);
    if (DoUnhide)
      FFieldLinks[size_t(I)].Hidden = false;
  };
  // The left child's matches, as marks by its field number.
  std::vector<bool> LeftMarks;
  if (FLeft) {
    FChildFound.SetCount(0);
    FLeft->FindFields("*", Table, Unhide, &FChildFound, false);
    LeftMarks.assign(size_t(FLeft->FieldCount()), false);
    for (int32_t K = 0; K < FChildFound.Count(); ++K)
      if (FChildFound[K] >= 0 && FChildFound[K] < FLeft->FieldCount())
        LeftMarks[size_t(FChildFound[K])] = true;
  }
  // Computed links are taken only when Table equals this operator's table name, ignoring case. In
  // a table leaf every link is taken.
  const bool TableIsOwn = AnsiSameText(Table, FTableName);
  for (int32_t I = 0; I < FieldCount(); ++I) {
    const TTolvanFieldLink& L = FFieldLinks[size_t(I)];
    const bool FromLeft = FLeft && L.SourceOperator == FLeft.get() && L.SourceFieldNo >= 0 &&
                          L.SourceFieldNo < int32_t(LeftMarks.size()) &&
                          LeftMarks[size_t(L.SourceFieldNo)];
    // Unmarking keeps copies of a left field, made for a column selected twice, out of the result.
    if (FromLeft)
      LeftMarks[size_t(L.SourceFieldNo)] = false;
    if (FIsTableLeaf || (TableIsOwn && L.Computed) || FromLeft)
      Take(I);
  }
  if (FRight) {
    FChildFound.SetCount(0);
    FRight->FindFields("*", Table, Unhide, &FChildFound, false);
    // The right child's links are taken after every left and own link.
    ForEachLinkFrom(FRight.get(), FChildFound, Take);
  }
  FChildFound.SetCount(0);
  return Count;
}

void TTolvanAO::CheckFieldNo(int32_t FieldNo, int32_t Code) const {
  if (FieldNo < 0 || FieldNo >= FieldCount())
    throw ETolvanException::CreateFmt(Code, SInvalidFieldNumber, FieldNo, FieldCount());
}

// With a cursor, uses its visible field definitions; without one, the dataset's AdvFieldDefs. An
// out-of-range number raises ErrAOGetFieldNameFieldNo with the count of the definitions looked at.
AnsiString TTolvanAO::DataSetFieldName(TTolvanDataSet& DataSet, int32_t FieldNo) {
  if (TTolvanCursor* C = DataSet.Cursor()) {
    const TTolvanFieldDefs& Defs = C->VisibleFieldDefs();
    if (FieldNo >= 0 && FieldNo < Defs.Count())
      return Defs.Items(FieldNo).Name();
    throw ETolvanException::CreateFmt(ErrAOGetFieldNameFieldNo, SInvalidFieldNumber, FieldNo,
                                      Defs.Count());
  }
  const TTolvanAdvFieldDefs& Defs = DataSet.AdvFieldDefs();
  if (FieldNo >= 0 && FieldNo < Defs.Count())
    return Defs.Items(FieldNo).Name();
  throw ETolvanException::CreateFmt(ErrAOGetFieldNameFieldNo, SInvalidFieldNumber, FieldNo,
                                    Defs.Count());
}

// A dataset-sourced link reports the dataset's field name, except for this operator's own result
// table, whose link name is used. Otherwise the name is either this link's own or is asked of the
// source operator, down the tree.
void TTolvanAO::GetFieldName(int32_t FieldNo, bool OwnName, AnsiString& Name) {
  CheckFieldNo(FieldNo, ErrAOGetFieldNameFieldNo);
  const TTolvanFieldLink& L = FFieldLinks[size_t(FieldNo)];
  if (L.SourceDataSet) {
    Name = L.SourceDataSet == FResultDataSet.get()
               ? L.Name
               : DataSetFieldName(*L.SourceDataSet, L.SourceFieldNo);
  } else if (OwnName || !L.SourceOperator || L.SourceOperator == this) {
    Name = L.Name;
  } else {
    L.SourceOperator->GetFieldName(L.SourceFieldNo, false, Name);
  }
}

// --- values ------------------------------------------------------------------------------------

void TTolvanAO::GetFieldValue(TTolvanVariant& Value, int32_t FieldNo, bool ReadOption,
                              bool AllowHidden) {
  CheckFieldNo(FieldNo, ErrAOGetFieldValueFieldNo);
  const TTolvanFieldLink& L = FFieldLinks[size_t(FieldNo)];
  // The value is cleared to the field's type first, so every early return gives a typed null.
  Value.Clear(ValueTypeOfFieldType(L.FieldType));
  // One row over no input: the aggregates' initial values; a computed item evaluates (its
  // columns read null through here), a plain column has no row to read.
  if (FAggregateOnly && !L.HasAggregate && !L.Computed)
    return;
  if (!L.SourceDataSet && !L.SourceOperator)
    throw ETolvanException::CreateFmt(ErrAOInvalidFieldLink, SInvalidFieldLink, FTableName,
                                      FieldNo);
  if (!AllowHidden && L.Hidden)
    throw ETolvanException::CreateFmt(ErrAOHiddenFieldAccess, SCannotAccessHiddenField, FTableName,
                                      L.Name, L.DisplayName, FieldNo);
  if (L.Computed) {
    // A computed link whose expression went with the children (not kept for re-runs) has
    // nothing left to read.
    if (!L.Expression)
      throw ETolvanException::CreateFmt(ErrAOInvalidFieldLink, SInvalidFieldLink, FTableName,
                                        FieldNo);
    // A null result pointer from Evaluate leaves the cleared null in place.
    if (const TTolvanVariant* R = L.Expression->Evaluate(true))
      Value.Assign(*R, true);
    return;
  }
  if (L.SourceDataSet) {
    L.SourceDataSet->GetFieldValue(Value, L.SourceFieldNo, ReadOption, false);
    return;
  }
  // When a side is flagged null (FLeftNull / FRightNull), every field read from that child answers
  // null without reading it.
  if ((FLeftNull && L.SourceOperator == FLeft.get()) ||
      (FRightNull && L.SourceOperator == FRight.get()))
    return;
  L.SourceOperator->GetFieldValue(Value, L.SourceFieldNo, ReadOption, AllowHidden);
}

// These three accessors answer from the link, after the range check, each with its own error code.
TTolvanFieldType TTolvanAO::GetFieldType(int32_t FieldNo) {
  CheckFieldNo(FieldNo, ErrAOGetFieldTypeFieldNo);
  return FFieldLinks[size_t(FieldNo)].FieldType;
}

int32_t TTolvanAO::GetFieldSize(int32_t FieldNo) {
  CheckFieldNo(FieldNo, ErrAOGetFieldSizeFieldNo);
  return FFieldLinks[size_t(FieldNo)].Size;
}

int32_t TTolvanAO::GetFieldPrecision(int32_t FieldNo) {
  CheckFieldNo(FieldNo, ErrAOGetFieldPrecisionFieldNo);
  return FFieldLinks[size_t(FieldNo)].Precision;
}

// Here the call only goes down to the children, left first; the other source calls below do the
// same.
void TTolvanAO::LockSources() {
  if (FLeft)
    FLeft->LockSources();
  if (FRight)
    FRight->LockSources();
}

void TTolvanAO::UnlockSources() {
  if (FLeft)
    FLeft->UnlockSources();
  if (FRight)
    FRight->UnlockSources();
}

void TTolvanAO::CloseSourceBetweenRuns() {
  if (FLeft)
    FLeft->CloseSourceBetweenRuns();
  if (FRight)
    FRight->CloseSourceBetweenRuns();
}

// --- ORDER BY ----------------------------------------------------------------------------------

AnsiString TTolvanAO::SortName(int32_t FieldNo) const {
  // There is no range check here. A field of a foreign dataset sorts by that dataset's field name;
  // everything else sorts by display name, or by Name when that is empty.
  const TTolvanFieldLink& L = FFieldLinks[size_t(FieldNo)];
  if (L.SourceDataSet && L.SourceDataSet != FResultDataSet.get())
    return DataSetFieldName(*L.SourceDataSet, L.SourceFieldNo);
  return L.DisplayName.empty() ? L.Name : L.DisplayName;
}

// An index name sets the order alone. Otherwise each item builds three ';' texts: all names, the
// descending ones, and the case-insensitive ones. For example, "ORDER BY 2 DESC" over visible [A,
// B] gives Fields "B" and Descending "B".
void TTolvanAO::SetOrderBy(std::span<const TTolvanSortSpecification> Items,
                           std::string_view IndexName) {
  if (!IndexName.empty()) {
    SetOrderByStrings("", "", "", IndexName, true);
    return;
  }
  AnsiString Fields, Descending, NoCase;
  std::vector<int32_t> Chosen;
  std::vector<std::pair<bool, bool>> Modes;
  Chosen.reserve(Items.size());
  Modes.reserve(Items.size());
  TTolvanIntegerArray Found(0, 4, 64);
  for (const TTolvanSortSpecification& S : Items) {
    int32_t FieldNo;
    // Column numbers count visible fields from 1. Zero or negative numbers fall back to a lookup
    // by name.
    if (S.ColumnNumber > 0) {
      const int32_t N = S.ColumnNumber - 1;
      if (N >= FVisibleFields.Count())
        throw ETolvanException::CreateFmt(ErrAOOrderByFieldNo, SInvalidOrderByFieldNumber, N,
                                          FVisibleFields.Count());
      FieldNo = FVisibleFields[N];
    } else {
      Found.SetCount(0);
      // The first match is used. Lookups unhide fields except in GROUP BY.
      FindFields(S.FieldName, S.TableName, !IsGroupBy(), &Found, false);
      if (Found.Count() == 0)
        throw ETolvanException::CreateFmt(ErrAOOrderByColumnNotFound, SOrderByColumnNotFound,
                                          S.FieldName);
      FieldNo = Found[0];
    }
    const AnsiString Name = SortName(FieldNo);
    // The sort field must be in the result, so a hidden one becomes visible.
    MakeVisible(FieldNo);
    AppendName(Fields, Name);
    if (S.Descending)
      AppendName(Descending, Name);
    if (S.CaseInsensitive)
      AppendName(NoCase, Name);
    Chosen.push_back(FieldNo);
    Modes.emplace_back(S.Descending, S.CaseInsensitive);
  }
  SetOrderByTexts(Fields, Descending, NoCase, "", true);
  // The link numbers and modes are stored after SetOrderByTexts, which does not clear them.
  // SetOrderByStrings does clear them.
  FOrderByOutputFields = std::move(Chosen);
  FOrderByItemModes = std::move(Modes);
}

void TTolvanAO::SetOrderByStrings(std::string_view Fields, std::string_view DescendingFields,
                                  std::string_view CaseInsensitiveFields,
                                  std::string_view IndexName, bool UseOrderIndex) {
  SetOrderByTexts(Fields, DescendingFields, CaseInsensitiveFields, IndexName, UseOrderIndex);
  FOrderByOutputFields.clear();
  FOrderByItemModes.clear();
}

// The three lists are built only when there is no index name. With an index they stay null, since
// FreeOrderByLists ran first.
void TTolvanAO::SetOrderByTexts(std::string_view Fields, std::string_view DescendingFields,
                                std::string_view CaseInsensitiveFields, std::string_view IndexName,
                                bool UseOrderIndex) {
  FOrderByFieldsText = Fields;
  FOrderByDescendingText = DescendingFields;
  FOrderByNoCaseText = CaseInsensitiveFields;
  FreeOrderByLists();
  FOrderByIndexName = IndexName;
  FUseOrderIndex = UseOrderIndex;
  if (IndexName.empty()) {
    FOrderByFields = std::make_unique<TStringList>();
    FOrderByDirections = std::make_unique<TStringList>();
    FOrderByCases = std::make_unique<TStringList>();
    OrderByStringsToLists(Fields, DescendingFields, CaseInsensitiveFields, *FOrderByFields,
                          *FOrderByDirections, *FOrderByCases);
  }
  // Distinct is requested again after the new order is in place whenever it was requested before.
  if (FDistinctRequested)
    RequestDistinct();
}

void TTolvanAO::FreeOrderByLists() noexcept {
  FOrderByFields.reset();
  FOrderByDirections.reset();
  FOrderByCases.reset();
}

// Orders ascending, case-sensitive, on the Name of every link that is not hidden, in link order.
void TTolvanAO::OrderOnAllColumns() {
  AnsiString Fields;
  for (const TTolvanFieldLink& L : FFieldLinks)
    if (!L.Hidden)
      AppendName(Fields, L.Name);
  SetOrderByStrings(Fields, "", "", "", true);
}

// --- parameters and re-runs --------------------------------------------------------------------

void TTolvanAO::CollectParams(std::vector<TTolvanExprNodeConst*>& List) {
  // The store, not the links: a column selected twice shares one expression.
  for (auto& E : FExpressions)
    E->CollectParams(List);
  if (FFilter)
    FFilter->CollectParams(List);
}

// Runs at most once. It is skipped after GatherParams took the nodes, because FParamsGathered
// keeps an emptied list from being collected again.
void TTolvanAO::CollectOwnParams() {
  if (FHasParameters || FParamsGathered || !FParamNodes.empty())
    return;
  CollectParams(FParamNodes);
  FHasParameters = !FParamNodes.empty();
}

// Moves the nodes of each operator into List: the operator's own, then the left subtree, then the
// right. Each operator ends with an empty list and FParamsGathered set.
void GatherParams(TTolvanAO* Operator, std::vector<TTolvanExprNodeConst*>& List) {
  if (!Operator)
    return;
  List.insert(List.end(), Operator->FParamNodes.begin(), Operator->FParamNodes.end());
  Operator->FParamNodes.clear();
  Operator->FParamsGathered = true;
  GatherParams(Operator->FLeft.get(), List);
  GatherParams(Operator->FRight.get(), List);
}

// The copy that ResetForReexecution restores. It must be taken before the links change for a run.
void TTolvanAO::SaveFieldLinks() {
  FSavedFieldLinks = FFieldLinks;
  FLinksSaved = true;
}

// A table leaf keeps its dataset. Any other operator first clears every link, saved ones included,
// that reads its old result table, then gets a fresh table.
void TTolvanAO::ResetForReexecution() {
  FMaterialised = false;
  if (!FIsTableLeaf) {
    if (FResultDataSet)
      ForgetSource(FResultDataSet.get());
    FResultDataSet.reset();
    FResultDataSet = NewResultTable();
  }
  // The saved links come back; both indexes are then rebuilt on next use.
  FFieldLinks = FSavedFieldLinks;
  LinksChanged();
}

// --- naming ------------------------------------------------------------------------------------

void TTolvanAO::SourceFieldName(int32_t FieldNo, AnsiString& Name) {
  const TTolvanFieldLink& L = FFieldLinks[size_t(FieldNo)];
  // Uses the name the source recorded in MakeFieldNamesUnique. It does so only while the source's
  // link still reads the same operator, dataset and field, and that operator is a third one, not
  // the source itself.
  if (const TTolvanAO* Source = L.SourceOperator;
      Source && Source != this && !L.SourceDataSet && L.SourceFieldNo >= 0 &&
      size_t(L.SourceFieldNo) < Source->FSourceNames.size() &&
      size_t(L.SourceFieldNo) < Source->FFieldLinks.size()) {
    const TSourceName& Known = Source->FSourceNames[size_t(L.SourceFieldNo)];
    const TTolvanFieldLink& Now = Source->FFieldLinks[size_t(L.SourceFieldNo)];
    if (Known.Operator == Now.SourceOperator && Known.DataSet == Now.SourceDataSet &&
        Known.FieldNo == Now.SourceFieldNo && Known.Operator && Known.Operator != Source) {
      Name = Known.Name;
      return;
    }
  }
  GetFieldName(FieldNo, false, Name);
}

void TTolvanAO::MakeFieldNamesUnique() {
  FSourceNames.resize(FFieldLinks.size());
  for (int32_t I = 0; I < FieldCount(); ++I) {
    AnsiString Name;
    SourceFieldName(I, Name);
    TTolvanFieldLink& L = FFieldLinks[size_t(I)];
    FSourceNames[size_t(I)] = {Name, L.SourceOperator, L.SourceDataSet, L.SourceFieldNo};
    // A field with no name gets a fresh unique "Expr" name.
    L.Name = Name.empty() ? MakeUniqueName("Expr") : std::move(Name);
  }
  // The names kept so far, as views of the links' names, which stay as they are once kept: a
  // clash is a set lookup, not a scan of earlier fields.
  std::unordered_set<std::string_view, TAnsiTextHasher, TAnsiTextEqual> Taken;
  Taken.reserve(FFieldLinks.size());
  // Per name as it came, where its last search for a free name ended: the link that took the
  // name found, the length of the name as it came there, and the suffix after it. Names are
  // only ever added, so every name of the sequence up to that one is still taken, and the next
  // field of the same name goes on from there instead of trying the whole sequence again (which
  // made k fields of one name cost k squared tries). The suffixes are digits and '_', so the
  // tail resumed fits a name of any case.
  struct TResume {
    int32_t Link = -1;
    size_t Length = 0;
    int32_t Suffix = 1;
  };
  std::unordered_map<AnsiString, TResume, TAnsiTextHasher, TAnsiTextEqual> Resume;
  for (int32_t I = 0; I < FieldCount(); ++I) {
    TTolvanFieldLink& L = FFieldLinks[size_t(I)];
    // The first holder of a name, ignoring case, keeps it as is.
    if (Taken.insert(std::string_view(L.Name)).second)
      continue;
    auto It = Resume.find(std::string_view(L.Name));
    if (It == Resume.end())
      It = Resume.emplace(L.Name, TResume()).first;
    TResume& From = It->second;
    const size_t Length = L.Name.size();
    int32_t Suffix = 1;
    // Continues from the last suffix used for this name. Traced: "ID", "id", "ID" become "ID",
    // "id_1" and "ID_12"; a fourth would start at "ID_12", which is taken, and become "ID_123".
    if (From.Suffix > 1) {
      L.Name += std::string_view(FFieldLinks[size_t(From.Link)].Name).substr(From.Length);
      Suffix = From.Suffix;
    }
    for (; Taken.count(std::string_view(L.Name)); ++Suffix)
      L.Name += Suffix == 1 ? AnsiString("_1") : AnsiString(IntToStr(Suffix));
    From = {I, Length, Suffix};
    Taken.insert(std::string_view(L.Name));
  }
  LinksChanged();
}

} // namespace tolvan
