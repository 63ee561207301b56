#include "sql/TolvanAOGroupBy.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "components/TolvanDataSet.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanVariantOps.h"
#include "sql/TolvanAOTable.h"

namespace tolvan {

namespace {

std::atomic<bool> GHashGrouping{true};
std::atomic<bool> GRecordDistinct{true};

// How many groups ahead of the one written the emission fetches.
constexpr size_t EmitLookAhead = 8;

// Dest := a copy of Source in Buffer, which keeps its capacity from one group to the next.
void CopyKey(TTolvanVariant& Dest, std::vector<uint8_t>& Buffer, const TTolvanVariant& Source) {
  if (Source.IsNull() || !Source.Data() || Source.DataSize() <= 0) {
    Dest.Clear(Source.DataType());
    return;
  }
  const size_t Size = size_t(Source.DataSize());
  // Text read from a record may be terminated just past its size; the copy keeps a terminator.
  if (Buffer.size() < Size + 2)
    Buffer.resize(Size + 2);
  std::memcpy(Buffer.data(), Source.Data(), Size);
  Buffer[Size] = 0;
  Buffer[Size + 1] = 0;
  Dest.SetBuffer(Buffer.data(), Source.DataSize(), Source.DataType(), false, false);
}

// Whether a key column of type T can be hashed: its hash and its comparison agree on equality.
// BLOB and byte columns have no order to group in except through the walk.
bool HashableKey(TTolvanFieldType Type) {
  const TTolvanValueType T = ValueTypeOfFieldType(Type);
  return (T >= tvtChar && T <= tvtDateTime) || T == tvtLogical || T == tvtCurrency;
}

// Appends the aggregate nodes of the tree under Node; an aggregate's argument holds none.
void CollectNodes(TTolvanExprNode& Node, std::vector<TTolvanExprNodeAggregated*>& Nodes) {
  if (Node.Kind() == enkAggregated) {
    Nodes.push_back(static_cast<TTolvanExprNodeAggregated*>(&Node));
    return;
  }
  for (int32_t I = 0; I < Node.ChildCount(); ++I)
    CollectNodes(*Node.Child(I), Nodes);
}

} // namespace

// --- construction ------------------------------------------------------------------------------

TTolvanAOGroupBy::TTolvanAOGroupBy(std::unique_ptr<TTolvanAO> Child,
                                   const TTolvanFields* GroupFields)
    : TTolvanAO(std::move(Child), nullptr, "", "", ""), FGroupFields(0, 4, 64) {
  if (!FLeft)
    throw ETolvanException::CreateFmt(ErrAOInvalidFieldLink, SInvalidFieldLink, FTableName, -1);
  FWholeInput = !GroupFields || GroupFields->Count() == 0;
  FKeepHidden = true;
  for (int32_t I = 0; I < FLeft->FieldCount(); ++I) {
    TTolvanFieldLink L = LinkToChildField(*FLeft, I);
    L.Hidden = true;
    AddFieldLink(L);
  }
  if (FWholeInput)
    return;
  TTolvanIntegerArray Found(0, 4, 64);
  AnsiString OrderFields;
  for (int32_t I = 0; I < GroupFields->Count(); ++I) {
    const TTolvanSelectListItem& Item = GroupFields->Items(I);
    Found.SetCount(0);
    const int32_t Matches = FindFields(Item.FieldName, Item.TableName, true, &Found, false);
    if (Matches != 1 || Found.Count() != 1)
      throw ETolvanException::CreateFmt(ErrAOInvalidGroupField, SInvalidJoinField, Item.TableName,
                                        Item.FieldName, I, Matches);
    // A field named twice is one key column.
    if (FGroupFields.Contains(Found[0]))
      continue;
    FGroupFields.Add(Found[0]);
    const TTolvanFieldLink& L = FieldLink(Found[0]);
    FChildKeyFields.push_back(L.SourceFieldNo);
    if (!OrderFields.empty())
      OrderFields += ';';
    OrderFields += L.Name;
  }
  const size_t Keys = FChildKeyFields.size();
  FPreviousKeys = std::make_unique<TTolvanVariant[]>(Keys);
  FReadKeys = std::make_unique<TTolvanVariant[]>(Keys);
  FKeyBuffers.resize(Keys);
  FHashed = HashGrouping();
  for (int32_t I = 0; I < FGroupFields.Count(); ++I)
    FHashed = FHashed && HashableKey(FieldLink(FGroupFields[I]).FieldType);
  if (!FHashed) {
    FLeft->SetOrderByStrings(OrderFields, "", "", "", true);
    return;
  }
  // The one pass must see each record of a shared table once, as the ordered copy did.
  if (auto* Leaf = dynamic_cast<TTolvanAOTable*>(FLeft.get()))
    Leaf->SetCopyShared(true);
  FKeyOfChildField.assign(size_t(FLeft->FieldCount()), -1);
  for (size_t K = 0; K < Keys; ++K)
    FKeyOfChildField[size_t(FChildKeyFields[K])] = int32_t(K);
}

TTolvanAOGroupBy::~TTolvanAOGroupBy() = default;

// --- select list -------------------------------------------------------------------------------

void TTolvanAOGroupBy::SetSelectList(std::span<TTolvanSelectListItem> Items, int32_t Highest,
                                     bool Distinct) {
  const int64_t Last = std::min<int64_t>(Highest, int64_t(Items.size()) - 1);
  // The expression of the one item moves into the store below; look at it first.
  bool OnlyCountStar = false, IsCountStar = Last == 0;
  if (Last == 0 && Items[0].IsExpression && Items[0].Expression) {
    TTolvanExpression& E = *Items[0].Expression;
    OnlyCountStar = E.HasCountStar() && E.OnlyCountStarAggregates();
    IsCountStar = E.IsCountStar();
  }
  // DISTINCT applies to the grouped rows, as to any operator's.
  TTolvanAO::SetSelectList(Items, Highest, Distinct);
  FSingleCountItem = false;
  FCountStar = false;
  if (Last < 0) {
    // "*" shows every input column, none of which a group holds unless it is a key.
    CheckAllFields();
    return;
  }
  FSingleCountItem = FWholeInput && OnlyCountStar;
  FCountStar = IsCountStar;
  TTolvanIntegerArray Found(0, 16, 1024);
  for (int64_t I = 0; I <= Last; ++I)
    if (!Items[size_t(I)].IsExpression)
      CheckPlainItem(Items[size_t(I)], Found);
  // The computed items, now bound to this operator.
  for (auto& E : FExpressions)
    if (E && !E->IsEmpty())
      CheckGroupedReferences(*E->Root());
  if (FSingleCountItem)
    FindFields("*", "", true, nullptr, false);
}

void TTolvanAOGroupBy::CheckPlainItem(const TTolvanSelectListItem& Item,
                                      TTolvanIntegerArray& Found) {
  const std::string_view Name =
      Item.AllFields ? std::string_view("*") : std::string_view(Item.FieldName);
  Found.SetCount(0);
  FindFields(Name, Item.TableName, false, &Found, false);
  if (Found.Count() == 0)
    throw ETolvanException::CreateFmt(ErrAOGroupFieldNotFound, SCannotFindFieldInTable, Name,
                                      Item.TableName);
  // A named column is its first match, "*" every column it finds. An item computed here (a name
  // that is an alias) is no column of the input.
  const int32_t Checked = Item.AllFields ? Found.Count() : 1;
  for (int32_t K = 0; K < Checked; ++K)
    if (FieldLink(Found[K]).SourceOperator != this && !FGroupFields.Contains(Found[K]))
      throw ETolvanException::CreateFmt(ErrAOFieldNotInGroupBy, SFieldNotInGroupBy, Item.TableName,
                                        Name, Found[K], FieldLink(Found[K]).Name);
}

bool TTolvanAOGroupBy::IsGroupKey(int32_t FieldNo) const {
  if (FGroupFields.Contains(FieldNo))
    return true;
  // A second link to a key column (a key shown twice) reads the same column.
  const TTolvanFieldLink& L = FieldLink(FieldNo);
  return L.SourceOperator == FLeft.get() &&
         std::find(FChildKeyFields.begin(), FChildKeyFields.end(), L.SourceFieldNo) !=
             FChildKeyFields.end();
}

void TTolvanAOGroupBy::CheckGroupedReferences(TTolvanExprNode& Node) {
  // Inside an aggregate a column is read per row of the group; a sub-query's own columns are
  // in its text, not in this tree.
  if (Node.Kind() == enkAggregated)
    return;
  if (Node.Kind() == enkField) {
    const auto& Field = static_cast<const TTolvanExprNodeField&>(Node);
    // A reference bound elsewhere (a cursor, another operator) is no column of this input.
    const int32_t No = Field.FieldNo();
    if (Field.AO() == this && No >= 0 && No < FieldCount() &&
        FieldLink(No).SourceOperator != this && !IsGroupKey(No))
      throw ETolvanException::CreateFmt(ErrAOFieldNotInGroupBy, SFieldNotInGroupBy,
                                        Field.TableName(), Field.FieldName(), No,
                                        FieldLink(No).Name);
  }
  for (int32_t I = 0; I < Node.ChildCount(); ++I)
    CheckGroupedReferences(*Node.Child(I));
}

void TTolvanAOGroupBy::CheckAllFields() {
  for (int32_t K = 0; K < FVisibleFields.Count(); ++K) {
    const int32_t FieldNo = FVisibleFields[K];
    if (FieldLink(FieldNo).SourceOperator != this && !FGroupFields.Contains(FieldNo))
      throw ETolvanException::CreateFmt(ErrAOFieldNotInGroupBy, SFieldNotInGroupBy, "", "*",
                                        FieldNo, FieldLink(FieldNo).Name);
  }
}

// --- aggregates --------------------------------------------------------------------------------

void TTolvanAOGroupBy::CollectAggregates() {
  // The store, not the links: a computed column shown twice still has one expression.
  FAggregates.clear();
  for (auto& E : FExpressions)
    if (E->HasAggregate())
      FAggregates.push_back(E.get());
  if (FFilter && FFilter->HasAggregate())
    FAggregates.push_back(FFilter.get());
}

void TTolvanAOGroupBy::ResetAggregates() {
  for (TTolvanExpression* E : FAggregates)
    E->ResetAggregates();
}

void TTolvanAOGroupBy::Feed(int64_t Weight) {
  while (Weight > 0) {
    const int32_t Part = int32_t(std::min<int64_t>(Weight, INT32_MAX));
    for (TTolvanExpression* E : FAggregates)
      E->Accumulate(Part);
    Weight -= Part;
  }
}

// --- groups ------------------------------------------------------------------------------------

bool TTolvanAOGroupBy::ReadKey() {
  bool Differs = false;
  for (size_t K = 0; K < FChildKeyFields.size(); ++K) {
    TTolvanVariant& Read = FReadKeys[K];
    FLeft->GetFieldValue(Read, FChildKeyFields[K], false, true);
    TTolvanVariant& Previous = FPreviousKeys[K];
    if (!FHasPreviousKey || Read.Compare(Previous, false, false, false) != tcrEqual) {
      Differs = true;
      CopyKey(Previous, FKeyBuffers[K], Read);
    }
  }
  FHasPreviousKey = true;
  return Differs;
}

void TTolvanAOGroupBy::NextGroup() {
  ResetAggregates();
  ReadKey();
  Feed(1);
  FLeft->Next();
  while (!FLeft->Eof()) {
    if (ReadKey()) {
      // The first row of the next group: step back so that this group's last row is current.
      FLeft->ResultDataSet()->Prior();
      return;
    }
    Feed(1);
    FLeft->Next();
  }
}

// --- hashed groups -----------------------------------------------------------------------------

std::vector<TTolvanExprNodeAggregated*> TTolvanAOGroupBy::AggregateNodes() const {
  std::vector<TTolvanExprNodeAggregated*> Nodes;
  for (TTolvanExpression* E : FAggregates)
    if (E->Root())
      CollectNodes(*E->Root(), Nodes);
  return Nodes;
}

void TTolvanAOGroupBy::HashGroups() {
  FGroups.reset();
  // The nodes are fed directly, in the order a walk of the expressions would feed them.
  const std::vector<TTolvanExprNodeAggregated*> Nodes = AggregateNodes();
  FGroups = std::make_unique<TTolvanGroupTable>(int32_t(FChildKeyFields.size()), Nodes);
  if (TTolvanCursor* Cursor = RowCursor(Nodes)) {
    HashRecords(*Cursor);
  } else {
    // The child stands on its first row.
    for (; !FLeft->Eof(); FLeft->Next()) {
      for (size_t K = 0; K < FChildKeyFields.size(); ++K)
        FLeft->GetFieldValue(FReadKeys[K], FChildKeyFields[K], false, true);
      FGroups->Feed(FGroups->GroupOfRow(FReadKeys.get()));
    }
  }
  for (size_t K = 0; K < FChildKeyFields.size(); ++K)
    FReadKeys[K].Clear();
  FGroupOrder = FGroups->SortedGroups();
  FEmitted = 0;
  FEmitting = true;
  EmitGroup();
}

void TTolvanAOGroupBy::EmitGroup() {
  if (FEmitted < FGroupOrder.size()) {
    // The groups come out in key order, far apart in memory: the ones a few steps ahead are
    // fetched while this one is written.
    if (FEmitted + EmitLookAhead < FGroupOrder.size())
      FGroups->Prefetch(FGroupOrder[FEmitted + EmitLookAhead], false);
    if (FEmitted + EmitLookAhead / 2 < FGroupOrder.size())
      FGroups->Prefetch(FGroupOrder[FEmitted + EmitLookAhead / 2], true);
    FGroups->Select(FGroupOrder[FEmitted]);
    return;
  }
  FEndReached = true;
  FEmitting = false;
  FGroupOrder.clear();
  FGroups.reset();
}

void TTolvanAOGroupBy::GetFieldValue(TTolvanVariant& Value, int32_t FieldNo, bool ReadOption,
                                     bool AllowHidden) {
  if (FRowCursor) {
    if (const TRowColumn* Column = RowColumnOf(FieldNo)) {
      ReadRowColumn(Value, *Column);
      return;
    }
  }
  if (FEmitting && FieldNo >= 0 && FieldNo < FieldCount()) {
    const TTolvanFieldLink& L = FieldLink(FieldNo);
    if (!L.Computed && !L.SourceDataSet && L.SourceOperator == FLeft.get() &&
        (AllowHidden || !L.Hidden) && L.SourceFieldNo >= 0 &&
        size_t(L.SourceFieldNo) < FKeyOfChildField.size() &&
        FKeyOfChildField[size_t(L.SourceFieldNo)] >= 0) {
      const TTolvanVariant& Key =
          FGroups->Key(FGroupOrder[FEmitted], FKeyOfChildField[size_t(L.SourceFieldNo)]);
      Value.Clear(ValueTypeOfFieldType(L.FieldType));
      if (!Key.IsNull())
        Value.SetBuffer(Key.Data(), Key.DataSize(), Key.DataType(), false, false);
      return;
    }
  }
  TTolvanAO::GetFieldValue(Value, FieldNo, ReadOption, AllowHidden);
}

// --- iteration ---------------------------------------------------------------------------------

void TTolvanAOGroupBy::LiveFirst() {
  // HAVING is bound by now (the select list was checked when it was set).
  if (FFilter && !FFilter->IsEmpty())
    CheckGroupedReferences(*FFilter->Root());
  CollectAggregates();
  FEndReached = false;
  FAggregateOnly = false;
  FEmitting = false;
  FGroups.reset();
  if (SingleCount()) {
    // The one feed the whole input needs, without reading a row where the child knows its
    // count: a materialised result or a table.
    int64_t Rows = 0;
    if (FLeft->Materialised() || FLeft->IsTableLeaf())
      Rows = FLeft->RecordCount();
    else
      for (FLeft->First(); !FLeft->Eof(); FLeft->Next())
        ++Rows;
    ResetAggregates();
    FAggregateOnly = Rows == 0;
    Feed(Rows);
    return;
  }
  if (FWholeInput && IndexedExtremes())
    return;
  FLeft->First();
  if (FLeft->Eof()) {
    // Without GROUP BY the whole input is one group even when it is empty; with it, no row
    // makes no group.
    if (!FWholeInput) {
      FEndReached = true;
    } else {
      FAggregateOnly = true;
      ResetAggregates();
    }
    return;
  }
  if (FHashed) {
    HashGroups();
    return;
  }
  if (FWholeInput && CountDistinctRecords())
    return;
  if (!FWholeInput) {
    // A previous run's key must not join the first group.
    FHasPreviousKey = false;
    NextGroup();
    return;
  }
  ResetAggregates();
  for (; !FLeft->Eof(); FLeft->Next())
    Feed(1);
}

void TTolvanAOGroupBy::LiveNext() {
  if (FEmitting) {
    ++FEmitted;
    EmitGroup();
    return;
  }
  if (FWholeInput || FAggregateOnly) {
    FEndReached = true;
    return;
  }
  FLeft->Next();
  FEndReached = FLeft->Eof();
  if (!FEndReached)
    NextGroup();
}

bool TTolvanAOGroupBy::LiveEof() { return FEndReached; }

int64_t TTolvanAOGroupBy::LiveRecordCount() {
  if (FMaterialised || !FLeft)
    return TTolvanAO::LiveRecordCount();
  return FLeft->RecordCount();
}

// --- state -------------------------------------------------------------------------------------

void TTolvanAOGroupBy::SetHashGrouping(bool Enabled) noexcept { GHashGrouping = Enabled; }

void TTolvanAOGroupBy::SetRecordDistinct(bool Enabled) noexcept { GRecordDistinct = Enabled; }

bool TTolvanAOGroupBy::RecordDistinct() noexcept { return GRecordDistinct; }

bool TTolvanAOGroupBy::HashGrouping() noexcept { return GHashGrouping; }

bool TTolvanAOGroupBy::WholeInput() const noexcept { return FWholeInput; }

bool TTolvanAOGroupBy::SingleCount() const noexcept {
  return FSingleCountItem && (!FFilter || FFilter->OnlyCountStarAggregates());
}

bool TTolvanAOGroupBy::CountStar() const noexcept { return FCountStar; }

const TTolvanIntegerArray& TTolvanAOGroupBy::GroupFields() const noexcept { return FGroupFields; }

} // namespace tolvan
