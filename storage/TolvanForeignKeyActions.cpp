// TolvanForeignKeyActions.cpp: the referential actions a parent record's delete or key update runs
// in the tables that reference it, as one cascade operation in two phases.
//
// The operation belongs to the outermost delete or key update that runs actions (one record of
// the memory engine, or each record of a bulk operation). It runs under the database's write
// gate and is known to the calling thread for its whole length, so a write the operation makes
// itself, which reaches the same entry point again, joins it instead of starting another.
//
//   Plan: a worklist of items (table, record id, delete or update, the record as stored and, for
//   an update, its new values), starting with the record being changed, and a set of every
//   (table, record id) already listed. Each item visits its table's action definitions in
//   definition order (an update whose primary key does not change has none): the children are
//   found by the old key (under MATCH PARTIAL only those the change leaves without any parent: a
//   child with a null column that still agrees with another parent that stays, or with the new
//   key, is not touched); restrict with children raises 11454 / 11455, an action above 4 raises
//   11456; a cascading delete lists each child as a delete item; set null, set default and a
//   cascading update merge the child's new key values into its item (a delete wins) and check
//   the child as a write would (foreign keys skipped when every value came from a cascade); a
//   child whose own primary key changes has its actions planned in turn. Nothing is written.
//   Apply: the planned updates (each checked again: only now can two of them collide), then the
//   planned deletes, each through the child table's own record operations; a record already
//   gone is skipped. The record the operation started from is left to its caller; when the
//   operation gave it new values of its own (a record that references itself), they are copied
//   into the caller's record buffer.
//
// While the operation runs, a parent test of the same thread treats a record it plans to delete,
// or whose primary key it plans to change, as absent (RecordPlannedForDeletion), so nothing may
// come to reference a key that is about to go.
//
// KeyChanged, FindChildRecords and SetChildKeys (TolvanForeignKeys.h) are the operation's parts.
//
// A failure while planning changes nothing. A failure while applying (two planned updates
// colliding on a unique key, memory running out) stops the operation and leaves the writes made
// so far; the caller's own record stays unchanged.
//
// Nothing recurses: a self-referencing chain of any depth, a row that references itself and
// tables that cascade into each other are handled by the worklist and its set.
//
// Children are found by a search of the child table, which an index on the child's key columns
// serves. Without one every search reads the whole table, so a chain of n records would read it
// n times: from a key's second search on, the operation finds that key's children in a hash of
// the child records' key values instead, made by one more search (nothing is written while
// planning, so it stays right). The hash is kept to keys whose columns are numbers, dates, times
// or logicals of the parent's type and to full matches: there equal values hash equally, and
// each candidate is compared again as the search would.
//
// Threads: the caller holds the write gate of the table's database or may take it (it holds no
// table lock, or holds the gate already); the operation takes each table's lock only around its
// own reads, and opens one side cursor per table for its whole length.
#include "storage/TolvanForeignKeys.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanVariantOps.h"
#include "schema/TolvanRecordBuffer.h"
#include "schema/expr/TolvanExpression.h"
#include "storage/TolvanRecordBitmap.h"
#include "storage/TolvanScans.h"
#include "storage/TolvanSearch.h"

namespace tolvan {

namespace {

// An item whose key keeps changing is planned again each time; key changes that feed each other
// without settling would never end, so past this many plannings of one record the operation
// gives up before anything is written.
constexpr int32_t MaxPlanningsPerItem = 64;

constexpr size_t NoImage = size_t(-1);

const TTolvanIndexDef* PrimaryOf(const TTolvanTableData& Table) {
  const TTolvanBaseIndexManager* Indexes = Table.IndexManager();
  return Indexes ? Indexes->IndexDefs().FindPrimary() : nullptr;
}

// The AND of Conjuncts (at least one) as a search over stored values: nulls and whole values
// compared as they are stored, case as each comparison says (the parent key's own).
std::unique_ptr<TTolvanExpression> ConjunctionOf(std::vector<TTolvanExprNodePtr>& Conjuncts) {
  TTolvanExprNodePtr Root;
  if (Conjuncts.size() == 1) {
    Root = std::move(Conjuncts.front());
  } else {
    Root = std::make_unique<TTolvanExprNodeBoolean>(eoAnd, true, false);
    for (TTolvanExprNodePtr& Conjunct : Conjuncts)
      Root->AddChild(std::move(Conjunct));
  }
  auto Search = TTolvanExpression::CreateWithRoot(std::move(Root));
  Search->SetKeepNullCodes(false);
  Search->SetCaseInsensitive(false);
  Search->SetPartialCompare(false);
  return Search;
}

const TTolvanFieldDefs& FieldsOf(const TTolvanTableData& Table) {
  const TTolvanFieldDefs* Fields = Table.FieldDefs();
  if (!Fields)
    throw ETolvanException::Create(ErrLoadRecordNoBuffer, SNilPointerOccurred);
  return *Fields;
}

// The value of column FieldNo of Buffer (laid out by Fields), copied; never a BLOB column.
void ReadColumn(const TTolvanFieldDefs& Fields, int32_t FieldNo, const uint8_t* Buffer,
                TTolvanVariant& Value) {
  const TTolvanFieldDef& Def = Fields.Items(FieldNo);
  if (IsFieldNull(Buffer, FieldNo) || Def.IsBlob()) {
    Value.Clear(Def.BaseType());
    return;
  }
  Value.SetBuffer(const_cast<uint8_t*>(Buffer) + Def.BufferOffset(), Def.DataSize(), Def.BaseType(),
                  true, false);
}

// Buffers handed to a cursor for one step and given back on every exit.
class TCursorBuffers {
public:
  TCursorBuffers(TTolvanCursor& Cursor, uint8_t* Record, uint8_t* Before) noexcept
      : FCursor(Cursor), FRecord(Cursor.RecordBuffer()), FBefore(Cursor.BeforeImage()) {
    Cursor.SetRecordBuffer(Record);
    Cursor.SetBeforeImage(Before);
  }
  ~TCursorBuffers() {
    FCursor.SetRecordBuffer(FRecord);
    FCursor.SetBeforeImage(FBefore);
  }
  TCursorBuffers(const TCursorBuffers&) = delete;
  TCursorBuffers& operator=(const TCursorBuffers&) = delete;

private:
  TTolvanCursor& FCursor;
  uint8_t* FRecord;
  uint8_t* FBefore;
};

// The new values of a child's key columns under one action, computed once for all the children
// of a parent: the child's field numbers and the values, already of the columns' types.
struct TChildKeyValues {
  std::vector<int32_t> FieldNos;
  std::vector<std::unique_ptr<TTolvanVariant>> Values;
  // A cascade under MATCH PARTIAL: a child's null column stays null, the child agreeing with the
  // new key on its other columns.
  bool KeepChildNulls = false;
};

void ComputeChildKeys(const TTolvanTableData& Child, const TTolvanTableData& Parent,
                      const TTolvanConstraintDefForeignKeyAction& Action,
                      TTolvanForeignKeyAction Kind, const uint8_t* ParentBuffer,
                      TChildKeyValues& Keys) {
  Keys.FieldNos.clear();
  Keys.Values.clear();
  Keys.KeepChildNulls = Kind == tfaCascade && Action.MatchType() == 2;
  if (Kind < tfaCascade || Kind > tfaSetDefault)
    throw ETolvanException::CreateFmt(ErrSetChildInvalidAction, SInvalidForeignKeyAction,
                                      int32_t(Kind), Parent.TableName(), Action.Partner().Name(),
                                      Child.TableName());
  const TTolvanIndexDef* Primary = nullptr;
  if (Kind == tfaCascade) {
    Primary = PrimaryOf(Parent);
    if (!Primary || Primary->ColumnCount() < int32_t(Action.Columns().size()))
      throw ETolvanException::CreateFmt(ErrSetChildNoPrimaryKey, SCheckForeignKeyNoPrimaryKey,
                                        Action.Partner().Name(), Child.TableName(),
                                        Parent.TableName());
  }
  const TTolvanFieldDefs& Fields = FieldsOf(Child);
  for (size_t I = 0; I < Action.Columns().size(); ++I) {
    const AnsiString& Name = Action.Columns()[I].Name();
    const int32_t FieldNo = Fields.IndexOfName(Name);
    if (FieldNo < 0)
      throw ETolvanException::CreateFmt(ErrSetChildFieldMissing, SForeignKeyFieldMissing,
                                        Action.Partner().Name(), Child.TableName(), Name);
    const TTolvanFieldDef& Field = Fields.Items(FieldNo);
    auto Value = std::make_unique<TTolvanVariant>();
    if (Kind == tfaSetDefault) {
      Value->Assign(Field.DefaultValue(), true);
    } else if (Kind == tfaCascade) {
      const TTolvanFieldDefs& ParentFields = FieldsOf(Parent);
      const AnsiString& ParentName = Primary->Columns(int32_t(I)).Name();
      const int32_t ParentNo = ParentFields.IndexOfName(ParentName);
      if (ParentNo < 0)
        throw ETolvanException::CreateFmt(ErrSetChildPrimaryFieldMissing, SForeignKeyFieldMissing,
                                          Action.Partner().Name(), Parent.TableName(), ParentName);
      ReadColumn(ParentFields, ParentNo, ParentBuffer, *Value);
    }
    if (Value->IsNull())
      Value->Clear(Field.BaseType());
    else if (Field.IsBlob())
      throw ETolvanException::CreateFmt(ErrSetBlobValueTableFieldNo, SSettingBlobValueNotAllowed,
                                        FieldNo, Child.TableName());
    else
      Value->CastTo(Field.BaseType());
    Keys.FieldNos.push_back(FieldNo);
    Keys.Values.push_back(std::move(Value));
  }
}

void WriteChildKeys(const TTolvanTableData& Child, const TChildKeyValues& Keys,
                    uint8_t* ChildBuffer) {
  const TTolvanFieldDefs& Fields = FieldsOf(Child);
  for (size_t I = 0; I < Keys.FieldNos.size(); ++I) {
    const TTolvanVariant& Value = *Keys.Values[I];
    if (Keys.KeepChildNulls && IsFieldNull(ChildBuffer, Keys.FieldNos[I]))
      continue;
    WriteFieldData(Keys.FieldNos[I], Fields, Value.IsNull() ? nullptr : Value.Data(),
                   Value.DataSize(), ChildBuffer);
  }
}

} // namespace

// --- the parts of an action ---------------------------------------------------------------------

bool KeyChanged(TTolvanTableData& Table, const uint8_t* Buffer, const uint8_t* OldBuffer) {
  const TTolvanIndexDef* Primary = PrimaryOf(Table);
  if (!Primary || !Buffer || !OldBuffer)
    return false;
  TTolvanTableLock Lock(Table);
  return Table.IndexManager()
             ->GetIndex(Primary->ObjectID())
             .CompareRecordKeys(Buffer, OldBuffer, Primary->ColumnCount()) != 0;
}

bool FindChildRecords(TTolvanCursor& Child, TTolvanTableData& Parent,
                      const TTolvanConstraintDefForeignKeyAction& Action,
                      const uint8_t* ParentBuffer) {
  const TTolvanIndexDef* Primary = PrimaryOf(Parent);
  if (!Primary)
    throw ETolvanException::CreateFmt(ErrFindChildNoPrimaryKey, SCheckForeignKeyNoPrimaryKey,
                                      Action.Partner().Name(), Child.TableName(),
                                      Parent.TableName());
  if (Primary->ColumnCount() < int32_t(Action.Columns().size()))
    throw ETolvanException::CreateFmt(ErrFindChildColumnCount, SCheckForeignKeyInvalidColumnCount,
                                      Action.Partner().Name(), Child.TableName(), Primary->Name(),
                                      Parent.TableName());
  const TTolvanFieldDefs& ParentFields = FieldsOf(Parent);
  // Under MATCH PARTIAL a child refers to every parent that agrees with its non-null columns, so
  // a child column matches when it is null or equal to the parent's value (a null in the
  // parent's key is matched by a null only), and a child whose columns are all null refers to
  // nothing. Otherwise a null in the parent's key equals nothing, and such a parent has no
  // children at all.
  const bool Partial = Action.MatchType() == 2;
  std::vector<TTolvanExprNodePtr> Conjuncts;
  Conjuncts.reserve(Action.Columns().size() + 1);
  auto AnyNotNull = std::make_unique<TTolvanExprNodeBoolean>(eoOr, true, false);
  bool NullKey = Partial;
  for (size_t I = 0; I < Action.Columns().size(); ++I) {
    const int32_t ParentNo = ParentFields.IndexOfName(Primary->Columns(int32_t(I)).Name());
    if (ParentNo < 0)
      throw ETolvanException::CreateFmt(ErrSetChildPrimaryFieldMissing, SForeignKeyFieldMissing,
                                        Action.Partner().Name(), Parent.TableName(),
                                        Primary->Columns(int32_t(I)).Name());
    TTolvanVariant Value;
    ReadColumn(ParentFields, ParentNo, ParentBuffer, Value);
    const AnsiString& Column = Action.Columns()[I].Name();
    const auto FieldNode = [&] {
      return std::make_unique<TTolvanExprNodeField>(&Child, Column, "");
    };
    const auto NullTest = [&](TTolvanExprOperator Operator) {
      return std::make_unique<TTolvanExprNodeComparison>(Operator, FieldNode(), nullptr, false,
                                                         false, false);
    };
    if (Value.IsNull()) {
      if (!Partial) {
        NullKey = true;
        break;
      }
      Conjuncts.push_back(NullTest(eoIsNull));
      AnyNotNull->AddChild(NullTest(eoIsNotNull));
      continue;
    }
    if (Partial)
      NullKey = false;
    auto Constant = std::make_unique<TTolvanExprNodeConst>(false, false);
    Constant->SetValue(Value);
    // Equal as the parent's key counts equal: a child is the parent's exactly when the parent
    // test finds that parent for it.
    TTolvanExprNodePtr Equal = std::make_unique<TTolvanExprNodeComparison>(
        eoEqual, FieldNode(), std::move(Constant), false,
        Primary->Columns(int32_t(I)).CaseInsensitive() != 0, false);
    if (Partial) {
      auto Either = std::make_unique<TTolvanExprNodeBoolean>(eoOr, true, false);
      Either->AddChild(NullTest(eoIsNull));
      Either->AddChild(std::move(Equal));
      Equal = std::move(Either);
      AnyNotNull->AddChild(NullTest(eoIsNotNull));
    }
    Conjuncts.push_back(std::move(Equal));
  }
  // A parent key of nulls only is matched by all-null children alone, which refer to nothing.
  if (Partial && !NullKey)
    Conjuncts.push_back(std::move(AnyNotNull));
  if (NullKey || Conjuncts.empty()) {
    Child.SetExternalFilter(nullptr);
    return true;
  }
  auto Filter = ConjunctionOf(Conjuncts);
  Child.SetExternalFilter(std::move(Filter));
  // The count builds the result set of the children.
  if (Child.GetRecordCount() <= 0)
    return true;
  const TTolvanRecordBitmap* Set = Child.ResultBitmap();
  return !Set || !Set->Filled() || Set->Count() == 0;
}

void SetChildKeys(TTolvanTableData& Child, TTolvanTableData& Parent,
                  const TTolvanConstraintDefForeignKeyAction& Action, TTolvanForeignKeyAction Kind,
                  const uint8_t* ParentBuffer, uint8_t* ChildBuffer) {
  TChildKeyValues Keys;
  ComputeChildKeys(Child, Parent, Action, Kind, ParentBuffer, Keys);
  WriteChildKeys(Child, Keys, ChildBuffer);
}

namespace {

// --- the operation ------------------------------------------------------------------------------

class TCascadeOperation {
public:
  TCascadeOperation(TTolvanTableOwner& Owner, TTolvanBaseSession* Session, int32_t SessionID)
      : FOwner(Owner), FSession(Session), FSessionID(SessionID) {}
  ~TCascadeOperation();
  TCascadeOperation(const TCascadeOperation&) = delete;
  TCascadeOperation& operator=(const TCascadeOperation&) = delete;

  TTolvanTableOwner& Owner() const noexcept { return FOwner; }
  // Whether the operation lists the record (a write of its own reaches the entry again).
  bool Lists(const TTolvanTableData& Table, const TTolvanRecordID& ID) const;
  bool PlansAway(const TTolvanTableData& Table, const TTolvanRecordID& ID) const;
  void Run(TTolvanTableData& Table, TTolvanCursor& Cursor, bool OnDelete);

private:
  struct TTable {
    TTolvanTableData* Table = nullptr;
    std::unique_ptr<TTolvanSideCursor> Side;
    // A cursor without a filter for the parent searches of the table's children, opened when
    // first needed: Side's filter shows the children found last.
    std::unique_ptr<TTolvanSideCursor> Probe;
    // Bytes of one record image: the side cursor's record size.
    size_t Size = 0;
    // Bytes the table stores of a record (null bitmap and columns).
    size_t StoredSize = 0;
    int32_t PrimaryID = -1;
    // The record images of the table's items, end to end.
    std::vector<uint8_t> Images;
    // Record id (as the table numbers it) -> item.
    std::unordered_map<int64_t, int32_t> Items;
    // The images of the item being planned, and a buffer for one step.
    std::vector<uint8_t> New, Old, Work;
  };
  struct TItem {
    int32_t TableNo = 0;
    TTolvanRecordID ID{};
    bool Delete = false;
    // Offsets into the table's images: the record as stored, and the new values of an update.
    size_t Old = NoImage;
    size_t New = NoImage;
    bool KeyChanged = false;
    bool Queued = false;
    // Some column took a value from an action.
    bool Merged = false;
    // Every value came from a cascade: the foreign keys are not checked.
    bool SkipForeignKeys = true;
    int32_t Plannings = 0;
  };

  TTable& TableByName(std::string_view Name);
  int32_t TableNoOf(TTolvanTableData& Table);
  int32_t AddTable(TTolvanTableData* Known, std::string_view Name);
  uint8_t* Image(const TItem& Item, size_t Offset) {
    return FTables[size_t(Item.TableNo)]->Images.data() + Offset;
  }
  size_t NewImage(TTable& T);
  bool ReadStored(TTable& T, const TTolvanRecordID& ID, uint8_t* Buffer);
  bool ComputeKeyChanged(TTable& T, const uint8_t* New, const uint8_t* Old);
  void Queue(int32_t ItemNo);

  void Plan(int32_t ItemNo);
  // Lists the children of the parent image ParentKey under Def in FChildren; false when it has
  // none.
  bool FindChildren(TTable& P, TTable& C, int32_t ChildNo,
                    const TTolvanConstraintDefForeignKeyAction& Def, const uint8_t* ParentKey);
  void KeepOrphanedChildren(TTable& P, TTable& C, const TTolvanConstraintDefForeignKeyAction& Def,
                            const uint8_t* NewKey);
  bool HasParentThatStays(TTable& P, const TTolvanIndexDef& Primary,
                          const TTolvanFieldDefs& ChildFields, const std::vector<int32_t>& ChildNos,
                          const uint8_t* Child);
  void PlanDelete(int32_t TableNo, const TTolvanRecordID& ID);
  void PlanUpdate(int32_t TableNo, const TTolvanRecordID& ID, TChildKeyValues& Keys, bool Cascade);
  void Check(int32_t ItemNo);
  void Apply();
  void ApplyUpdate(TItem& Item);
  void ApplyDelete(TItem& Item);

  TTolvanTableOwner& FOwner;
  TTolvanBaseSession* FSession;
  int32_t FSessionID;
  std::vector<std::unique_ptr<TTable>> FTables;
  std::vector<TItem> FItems;
  std::vector<int32_t> FWorklist;
  std::vector<TTolvanRecordID> FChildren;
  TChildKeyValues FKeys;
  // The hashed children of each foreign key searched so far (see the top of the file).
  struct TChildHash {
    const TTolvanConstraintDefForeignKeyAction* Def = nullptr;
    int32_t ChildNo = -1;
    int32_t Searches = 0;
    bool Usable = false;
    bool Built = false;
    std::vector<int32_t> ChildFields, ParentFields;
    // Per child record with a value in every key column: its id and the values, in record order.
    std::vector<TTolvanRecordID> IDs;
    std::deque<TTolvanVariant> Values;
    std::unordered_map<uint64_t, std::vector<int32_t>> ByHash;
  };
  std::vector<std::unique_ptr<TChildHash>> FChildHashes;
  TChildHash& ChildHashOf(TTable& P, TTable& C, int32_t ChildNo,
                          const TTolvanConstraintDefForeignKeyAction& Def);
  void BuildChildHash(TTable& C, TChildHash& H);
};

// The value types whose equal values of one type hash equally (TTolvanVariant::Hash).
bool HashableKeyType(TTolvanValueType Type) {
  switch (Type) {
  case tvtSignedInt8:
  case tvtSignedInt16:
  case tvtInteger:
  case tvtSignedInt64:
  case tvtUnsignedInt8:
  case tvtUnsignedInt16:
  case tvtUnsignedInt32:
  case tvtSingle:
  case tvtFloat:
  case tvtExtended:
  case tvtDate:
  case tvtTime:
  case tvtDateTime:
  case tvtLogical:
  case tvtCurrency:
    return true;
  default:
    return false;
  }
}

uint64_t CombineKeyHash(uint64_t Hash, const TTolvanVariant& Value) {
  return Hash * 0x100000001b3ull ^ Value.Hash();
}

thread_local TCascadeOperation* RunningOperation = nullptr;

TCascadeOperation::~TCascadeOperation() {
  // Side cursors close in reverse order of opening; a failure closing one is dropped, the
  // destructor of the side cursor releasing what is left.
  for (auto It = FTables.rbegin(); It != FTables.rend(); ++It) {
    TTable& T = **It;
    if (T.Probe) {
      try {
        T.Probe->Close();
      } catch (...) {
      }
      T.Probe.reset();
    }
    if (!T.Side)
      continue;
    try {
      T.Side->Cursor().ReleaseExternalFilter();
      T.Side->Close();
    } catch (...) {
    }
    T.Side.reset();
  }
}

int32_t TCascadeOperation::AddTable(TTolvanTableData* Known, std::string_view Name) {
  auto T = std::make_unique<TTable>();
  T->Side = OpenSideCursor(FSession, Known ? Known->IsMemory() : FTables.front()->Table->IsMemory(),
                           Name, false);
  T->Table = &T->Side->TableData();
  TTolvanCursor& Cursor = T->Side->Cursor();
  T->Size = size_t(std::max(Cursor.RecordSize(), T->Table->RecordSize()));
  T->StoredSize = size_t(T->Table->RecordSize());
  if (const TTolvanIndexDef* Primary = PrimaryOf(*T->Table))
    T->PrimaryID = Primary->ObjectID();
  T->New.assign(T->Size, 0);
  T->Old.assign(T->Size, 0);
  T->Work.assign(T->Size, 0);
  FTables.push_back(std::move(T));
  return int32_t(FTables.size() - 1);
}

int32_t TCascadeOperation::TableNoOf(TTolvanTableData& Table) {
  for (size_t I = 0; I < FTables.size(); ++I)
    if (FTables[I]->Table == &Table)
      return int32_t(I);
  return -1;
}

TCascadeOperation::TTable& TCascadeOperation::TableByName(std::string_view Name) {
  for (const auto& T : FTables)
    if (AnsiSameText(T->Table->TableName(), Name))
      return *T;
  return *FTables[size_t(AddTable(nullptr, Name))];
}

size_t TCascadeOperation::NewImage(TTable& T) {
  const size_t Offset = T.Images.size();
  T.Images.resize(Offset + T.Size);
  return Offset;
}

bool TCascadeOperation::ReadStored(TTable& T, const TTolvanRecordID& ID, uint8_t* Buffer) {
  TTolvanTableLock Lock(*T.Table);
  TTolvanNavState State;
  State.SessionID = FSessionID;
  State.Mode = rmCurrent;
  State.RecordID = ID;
  State.Buffer = Buffer;
  LoadRecord(*T.Table, FSessionID, State);
  return State.Result == rrOK;
}

bool TCascadeOperation::ComputeKeyChanged(TTable& T, const uint8_t* New, const uint8_t* Old) {
  return T.PrimaryID >= 0 && KeyChanged(*T.Table, New, Old);
}

bool TCascadeOperation::Lists(const TTolvanTableData& Table, const TTolvanRecordID& ID) const {
  for (const auto& T : FTables)
    if (T->Table == &Table)
      return T->Items.count(T->Table->RecordIDToInt64(ID)) != 0;
  return false;
}

bool TCascadeOperation::PlansAway(const TTolvanTableData& Table, const TTolvanRecordID& ID) const {
  for (const auto& T : FTables) {
    if (T->Table != &Table)
      continue;
    const auto It = T->Items.find(T->Table->RecordIDToInt64(ID));
    if (It == T->Items.end())
      return false;
    const TItem& Item = FItems[size_t(It->second)];
    return Item.Delete || Item.KeyChanged;
  }
  return false;
}

void TCascadeOperation::Queue(int32_t ItemNo) {
  TItem& Item = FItems[size_t(ItemNo)];
  if (Item.Queued)
    return;
  if (Item.Plannings >= MaxPlanningsPerItem)
    throw ETolvanException::Create(11394, SOperationNotSupported);
  Item.Queued = true;
  FWorklist.push_back(ItemNo);
}

// --- plan ---------------------------------------------------------------------------------------

void TCascadeOperation::Run(TTolvanTableData& Table, TTolvanCursor& Cursor, bool OnDelete) {
  // The starting table is entered by its own side cursor, as every other table.
  FTables.reserve(4);
  AddTable(&Table, Table.TableName());
  TTable& T = *FTables.front();
  TItem Start;
  Start.TableNo = 0;
  Start.ID = Cursor.Position();
  Start.Delete = OnDelete;
  Start.Old = NewImage(T);
  if (!ReadStored(T, Start.ID, T.Images.data() + Start.Old))
    return;
  if (!OnDelete) {
    if (!Cursor.RecordBuffer())
      return;
    Start.New = NewImage(T);
    uint8_t* New = T.Images.data() + Start.New;
    std::memcpy(New, Cursor.RecordBuffer(), T.StoredSize);
    Start.KeyChanged = ComputeKeyChanged(T, New, T.Images.data() + Start.Old);
    // An update that keeps the primary key runs no action at all.
    if (!Start.KeyChanged)
      return;
  }
  T.Items.emplace(Table.RecordIDToInt64(Start.ID), 0);
  FItems.push_back(Start);
  Queue(0);
  // Worklist order is discovery order; an item planned again goes to the back.
  for (size_t Next = 0; Next < FWorklist.size(); ++Next) {
    const int32_t ItemNo = FWorklist[Next];
    FItems[size_t(ItemNo)].Queued = false;
    ++FItems[size_t(ItemNo)].Plannings;
    Plan(ItemNo);
  }

  Apply();

  const TItem& First = FItems.front();
  if (!OnDelete && First.Merged)
    std::memcpy(Cursor.RecordBuffer(), T.Images.data() + First.New, T.StoredSize);
}

void TCascadeOperation::Plan(int32_t ItemNo) {
  const TItem Item = FItems[size_t(ItemNo)];
  TTable& P = *FTables[size_t(Item.TableNo)];
  if (!Item.Delete && !Item.KeyChanged)
    return;
  TTolvanBaseConstraintManager* Constraints = P.Table->ConstraintManager();
  if (!Constraints)
    return;
  // The item's images are copied out: listing children below grows the image arrays.
  std::memcpy(P.Old.data(), P.Images.data() + Item.Old, P.Size);
  std::memcpy(P.New.data(), P.Images.data() + (Item.Delete ? Item.Old : Item.New), P.Size);
  const TTolvanConstraintDefs& Defs = Constraints->ConstraintDefs();
  for (int32_t I = 0; I < Defs.Count(); ++I) {
    if (Defs.Items(I).ConstraintType() != tctForeignKeyAction)
      continue;
    const auto& Def = static_cast<const TTolvanConstraintDefForeignKeyAction&>(Defs.Items(I));
    const TTolvanForeignKeyAction Action = Item.Delete ? Def.OnDelete() : Def.OnUpdate();
    if (Action == tfaNoAction)
      continue;
    TTable& C = TableByName(Def.Table().Name());
    const int32_t ChildNo = TableNoOf(*C.Table);
    // Children are found by the key as stored.
    if (!FindChildren(P, C, ChildNo, Def, P.Old.data()))
      continue;
    if (Def.MatchType() == 2) {
      KeepOrphanedChildren(P, C, Def, Item.Delete ? nullptr : P.New.data());
      if (FChildren.empty())
        continue;
    }
    if (Action == tfaRestrict)
      throw ETolvanException::CreateFmt(Item.Delete ? ErrDeleteRestricted : ErrUpdateRestricted,
                                        Item.Delete ? SCannotDeleteRecordsForeignKeyViolated
                                                    : SCannotUpdateRecordsForeignKeyViolated,
                                        P.Table->TableName(), Def.Partner().Name(),
                                        C.Table->TableName());
    if (Action > tfaNoAction)
      throw ETolvanException::CreateFmt(ErrApplyInvalidAction, SInvalidForeignKeyAction,
                                        int32_t(Action), P.Table->TableName(), Def.Partner().Name(),
                                        C.Table->TableName());
    if (Item.Delete && Action == tfaCascade) {
      for (const TTolvanRecordID& ID : FChildren)
        PlanDelete(ChildNo, ID);
      continue;
    }
    ComputeChildKeys(*C.Table, *P.Table, Def, Action, P.New.data(), FKeys);
    for (const TTolvanRecordID& ID : FChildren)
      PlanUpdate(ChildNo, ID, FKeys, Action == tfaCascade);
  }
}

TCascadeOperation::TChildHash& TCascadeOperation::ChildHashOf(
    TTable& P, TTable& C, int32_t ChildNo, const TTolvanConstraintDefForeignKeyAction& Def) {
  for (const auto& H : FChildHashes)
    if (H->Def == &Def && H->ChildNo == ChildNo)
      return *H;
  auto H = std::make_unique<TChildHash>();
  H->Def = &Def;
  H->ChildNo = ChildNo;
  const TTolvanIndexDef* Primary = PrimaryOf(*P.Table);
  const size_t Count = Def.Columns().size();
  H->Usable = Def.MatchType() != 2 && Primary && Count > 0 &&
              Primary->ColumnCount() >= int32_t(Count);
  const TTolvanFieldDefs& ChildFields = FieldsOf(*C.Table);
  const TTolvanFieldDefs& ParentFields = FieldsOf(*P.Table);
  for (size_t I = 0; H->Usable && I < Count; ++I) {
    const int32_t ChildField = ChildFields.IndexOfName(Def.Columns()[I].Name());
    const int32_t ParentField = ParentFields.IndexOfName(Primary->Columns(int32_t(I)).Name());
    H->Usable = ChildField >= 0 && ParentField >= 0 &&
                ChildFields.Items(ChildField).BaseType() ==
                    ParentFields.Items(ParentField).BaseType() &&
                HashableKeyType(ChildFields.Items(ChildField).BaseType()) &&
                !ChildFields.Items(ChildField).IsBlob();
    H->ChildFields.push_back(ChildField);
    H->ParentFields.push_back(ParentField);
  }
  // An index that leads with the first key column serves the search itself.
  if (H->Usable)
    if (const TTolvanBaseIndexManager* Indexes = C.Table->IndexManager()) {
      const TTolvanIndexDefs& Defs = Indexes->IndexDefs();
      for (int32_t I = 0; I < Defs.Count() && H->Usable; ++I)
        H->Usable = Defs.Items(I).ColumnCount() == 0 ||
                    !AnsiSameText(Defs.Items(I).Columns(0).Name(), Def.Columns()[0].Name());
    }
  FChildHashes.push_back(std::move(H));
  return *FChildHashes.back();
}

void TCascadeOperation::BuildChildHash(TTable& C, TChildHash& H) {
  H.Built = true;
  // Every record with a value in each key column, in record order, as a search lists them.
  std::vector<TTolvanExprNodePtr> Conjuncts;
  for (const auto& Column : H.Def->Columns())
    Conjuncts.push_back(std::make_unique<TTolvanExprNodeComparison>(
        eoIsNotNull, std::make_unique<TTolvanExprNodeField>(&C.Side->Cursor(), Column.Name(), ""),
        nullptr, false, false, false));
  TTolvanCursor& Cursor = C.Side->Cursor();
  Cursor.SetExternalFilter(ConjunctionOf(Conjuncts));
  std::vector<TTolvanRecordID> All;
  if (Cursor.GetRecordCount() > 0)
    if (const TTolvanRecordBitmap* Set = Cursor.ResultBitmap(); Set && Set->Filled())
      All = Set->IDs();
  const TTolvanFieldDefs& Fields = FieldsOf(*C.Table);
  const size_t Count = H.ChildFields.size();
  TTolvanVariant Value;
  for (const TTolvanRecordID& ID : All) {
    uint8_t* Record = C.Work.data();
    if (!ReadStored(C, ID, Record))
      continue;
    uint64_t Hash = 0;
    const size_t First = H.Values.size();
    for (size_t I = 0; I < Count; ++I) {
      ReadColumn(Fields, H.ChildFields[I], Record, Value);
      Hash = CombineKeyHash(Hash, Value);
      H.Values.emplace_back().Assign(Value, true);
    }
    if (std::any_of(H.Values.begin() + std::ptrdiff_t(First), H.Values.end(),
                    [](const TTolvanVariant& V) { return V.IsNull(); })) {
      while (H.Values.size() > First)
        H.Values.pop_back();
      continue;
    }
    H.ByHash[Hash].push_back(int32_t(H.IDs.size()));
    H.IDs.push_back(ID);
  }
}

bool TCascadeOperation::FindChildren(TTable& P, TTable& C, int32_t ChildNo,
                                     const TTolvanConstraintDefForeignKeyAction& Def,
                                     const uint8_t* ParentKey) {
  TChildHash& H = ChildHashOf(P, C, ChildNo, Def);
  if (!H.Usable || ++H.Searches < 2) {
    if (FindChildRecords(C.Side->Cursor(), *P.Table, Def, ParentKey))
      return false;
    FChildren = C.Side->Cursor().ResultBitmap()->IDs();
    return true;
  }
  if (!H.Built)
    BuildChildHash(C, H);
  FChildren.clear();
  const TTolvanFieldDefs& ParentFields = FieldsOf(*P.Table);
  const size_t Count = H.ParentFields.size();
  std::vector<TTolvanVariant> Key(Count);
  uint64_t Hash = 0;
  for (size_t I = 0; I < Count; ++I) {
    ReadColumn(ParentFields, H.ParentFields[I], ParentKey, Key[I]);
    // A parent key with a null has no children.
    if (Key[I].IsNull())
      return false;
    Hash = CombineKeyHash(Hash, Key[I]);
  }
  const auto It = H.ByHash.find(Hash);
  if (It == H.ByHash.end())
    return false;
  for (const int32_t Entry : It->second) {
    bool Equal = true;
    for (size_t I = 0; I < Count && Equal; ++I)
      Equal = H.Values[size_t(Entry) * Count + I].Compare(Key[I], false, false, false) == tcrEqual;
    if (Equal)
      FChildren.push_back(H.IDs[size_t(Entry)]);
  }
  return !FChildren.empty();
}

// Under MATCH PARTIAL a child with a null column agrees with every parent that matches its other
// columns, so the changing parent may not be the only one it refers to. The action is for the
// children the change leaves without a parent: a child that still agrees with the parent's new
// key (NewKey, nil for a delete) or with another parent that stays is taken out of FChildren.
void TCascadeOperation::KeepOrphanedChildren(TTable& P, TTable& C,
                                             const TTolvanConstraintDefForeignKeyAction& Def,
                                             const uint8_t* NewKey) {
  const TTolvanIndexDef& Primary = *PrimaryOf(*P.Table);
  const TTolvanFieldDefs& ChildFields = FieldsOf(*C.Table);
  const TTolvanFieldDefs& ParentFields = FieldsOf(*P.Table);
  std::vector<int32_t> ChildNos, ParentNos;
  for (size_t I = 0; I < Def.Columns().size(); ++I) {
    const AnsiString& Name = Def.Columns()[I].Name();
    const int32_t ChildNo = ChildFields.IndexOfName(Name);
    if (ChildNo < 0)
      throw ETolvanException::CreateFmt(ErrSetChildFieldMissing, SForeignKeyFieldMissing,
                                        Def.Partner().Name(), C.Table->TableName(), Name);
    ChildNos.push_back(ChildNo);
    // FindChildRecords found every parent column.
    ParentNos.push_back(ParentFields.IndexOfName(Primary.Columns(int32_t(I)).Name()));
  }
  TTolvanVariant Mine, Theirs;
  size_t Kept = 0;
  for (const TTolvanRecordID& ID : FChildren) {
    uint8_t* Child = C.Work.data();
    if (!ReadStored(C, ID, Child))
      continue;
    bool HasNull = false;
    bool AgreesWithNewKey = NewKey != nullptr;
    for (size_t I = 0; I < ChildNos.size(); ++I) {
      if (IsFieldNull(Child, ChildNos[I])) {
        HasNull = true;
        continue;
      }
      if (!AgreesWithNewKey)
        continue;
      ReadColumn(ChildFields, ChildNos[I], Child, Mine);
      ReadColumn(ParentFields, ParentNos[I], NewKey, Theirs);
      AgreesWithNewKey =
          !Theirs.IsNull() &&
          Mine.Compare(Theirs, false, Primary.Columns(int32_t(I)).CaseInsensitive() != 0, false) ==
              tcrEqual;
    }
    // A child without nulls matches one parent key only, the one changing.
    if (HasNull &&
        (AgreesWithNewKey || HasParentThatStays(P, Primary, ChildFields, ChildNos, Child)))
      continue;
    FChildren[Kept++] = ID;
  }
  FChildren.resize(Kept);
}

// Whether a stored record of P that the operation does not plan away matches the non-null
// columns ChildNos of the child record Child.
bool TCascadeOperation::HasParentThatStays(TTable& P, const TTolvanIndexDef& Primary,
                                           const TTolvanFieldDefs& ChildFields,
                                           const std::vector<int32_t>& ChildNos,
                                           const uint8_t* Child) {
  if (!P.Probe)
    P.Probe = OpenSideCursor(FSession, P.Table->IsMemory(), P.Table->TableName(), false);
  TTolvanCursor& Probe = P.Probe->Cursor();
  std::vector<TTolvanExprNodePtr> Conjuncts;
  for (size_t I = 0; I < ChildNos.size(); ++I) {
    if (IsFieldNull(Child, ChildNos[I]))
      continue;
    TTolvanVariant Value;
    ReadColumn(ChildFields, ChildNos[I], Child, Value);
    auto Constant = std::make_unique<TTolvanExprNodeConst>(false, false);
    Constant->SetValue(Value);
    const TTolvanIndexColumn& Column = Primary.Columns(int32_t(I));
    auto Field = std::make_unique<TTolvanExprNodeField>(&Probe, Column.Name(), "");
    Conjuncts.push_back(std::make_unique<TTolvanExprNodeComparison>(
        eoEqual, std::move(Field), std::move(Constant), false, Column.CaseInsensitive() != 0,
        false));
  }
  // A child of nulls only needs no parent.
  if (Conjuncts.empty())
    return true;
  auto Search = ConjunctionOf(Conjuncts);
  Search->SetCursor(&Probe);
  Search->BindToCursor(&Probe);
  TTolvanTableLock Lock(*P.Table);
  TTolvanRecordID Found{-1, 0};
  if (!P.Table->Search(Probe, Search.get(), nullptr, true, true, &Found, nullptr, true))
    return false;
  if (!PlansAway(*P.Table, Found))
    return true;
  TTolvanRecordBitmap All(P.Table);
  P.Table->Search(Probe, Search.get(), nullptr, true, true, &Found, &All, false);
  for (const TTolvanRecordID& ID : All.IDs())
    if (!PlansAway(*P.Table, ID))
      return true;
  return false;
}

void TCascadeOperation::PlanDelete(int32_t TableNo, const TTolvanRecordID& ID) {
  TTable& T = *FTables[size_t(TableNo)];
  const int64_t Key = T.Table->RecordIDToInt64(ID);
  if (const auto It = T.Items.find(Key); It != T.Items.end()) {
    TItem& Item = FItems[size_t(It->second)];
    if (Item.Delete)
      return;
    // A delete wins over values planned before; its own actions are those of a delete now.
    Item.Delete = true;
    Queue(It->second);
    return;
  }
  TItem Item;
  Item.TableNo = TableNo;
  Item.ID = ID;
  Item.Delete = true;
  Item.Old = NewImage(T);
  if (!ReadStored(T, ID, T.Images.data() + Item.Old)) {
    T.Images.resize(Item.Old);
    return;
  }
  const int32_t ItemNo = int32_t(FItems.size());
  FItems.push_back(Item);
  T.Items.emplace(Key, ItemNo);
  Queue(ItemNo);
}

void TCascadeOperation::PlanUpdate(int32_t TableNo, const TTolvanRecordID& ID,
                                   TChildKeyValues& Keys, bool Cascade) {
  TTable& T = *FTables[size_t(TableNo)];
  const int64_t Key = T.Table->RecordIDToInt64(ID);
  int32_t ItemNo;
  bool Created = false;
  if (const auto It = T.Items.find(Key); It != T.Items.end()) {
    ItemNo = It->second;
    if (FItems[size_t(ItemNo)].Delete)
      return;
  } else {
    TItem Item;
    Item.TableNo = TableNo;
    Item.ID = ID;
    Item.Old = NewImage(T);
    if (!ReadStored(T, ID, T.Images.data() + Item.Old)) {
      T.Images.resize(Item.Old);
      return;
    }
    Item.New = NewImage(T);
    std::memcpy(T.Images.data() + Item.New, T.Images.data() + Item.Old, T.Size);
    ItemNo = int32_t(FItems.size());
    FItems.push_back(Item);
    T.Items.emplace(Key, ItemNo);
    Created = true;
  }
  TItem& Item = FItems[size_t(ItemNo)];
  uint8_t* New = T.Images.data() + Item.New;
  std::memcpy(T.Work.data(), New, T.StoredSize);
  WriteChildKeys(*T.Table, Keys, New);
  const bool SkipBefore = Item.SkipForeignKeys;
  Item.Merged = true;
  Item.SkipForeignKeys = Item.SkipForeignKeys && Cascade;
  if (!Created && SkipBefore == Item.SkipForeignKeys &&
      std::memcmp(T.Work.data(), New, T.StoredSize) == 0)
    return;
  Check(ItemNo);
  Item.KeyChanged = ComputeKeyChanged(T, New, T.Images.data() + Item.Old);
  // A key that changes has its own actions planned, with the values it has by then.
  if (Item.KeyChanged)
    Queue(ItemNo);
}

// The item's new values checked as a write of them would be.
void TCascadeOperation::Check(int32_t ItemNo) {
  const TItem& Item = FItems[size_t(ItemNo)];
  TTable& T = *FTables[size_t(Item.TableNo)];
  uint8_t* New = T.Images.data() + Item.New;
  uint8_t* Old = T.Images.data() + Item.Old;
  TTolvanCursor& Cursor = T.Side->Cursor();
  TCursorBuffers Buffers(Cursor, New, Old);
  T.Table->CheckConstraints(Cursor, FSessionID, New, Old, false, Item.ID, Item.SkipForeignKeys);
}

// --- apply --------------------------------------------------------------------------------------

void TCascadeOperation::Apply() {
  for (const auto& T : FTables) {
    T->Side->Cursor().ReleaseExternalFilter();
    T->Side->Cursor().SetToBegin();
  }
  // The first item is the caller's record.
  for (size_t I = 1; I < FItems.size(); ++I)
    if (!FItems[I].Delete && FItems[I].Merged)
      ApplyUpdate(FItems[I]);
  for (size_t I = 1; I < FItems.size(); ++I)
    if (FItems[I].Delete)
      ApplyDelete(FItems[I]);
}

void TCascadeOperation::ApplyUpdate(TItem& Item) {
  TTable& T = *FTables[size_t(Item.TableNo)];
  if (!ReadStored(T, Item.ID, T.Old.data()))
    return;
  std::memcpy(T.New.data(), Image(Item, Item.New), T.Size);
  TTolvanCursor& Cursor = T.Side->Cursor();
  TCursorBuffers Buffers(Cursor, T.New.data(), T.Old.data());
  Cursor.SetPosition(Item.ID);
  Cursor.SetBof(false);
  Cursor.SetEof(false);
  T.Table->CheckConstraints(Cursor, FSessionID, T.New.data(), T.Old.data(), false, Item.ID,
                            Item.SkipForeignKeys);
  if (!T.Table->UpdateRecord(Cursor))
    throw ETolvanException::CreateFmt(ErrUpdateAllLoadRecord, SCannotLoadRecord, Item.ID.PageNo,
                                      Item.ID.PageItemNo, T.Table->TableName());
}

void TCascadeOperation::ApplyDelete(TItem& Item) {
  TTable& T = *FTables[size_t(Item.TableNo)];
  if (!ReadStored(T, Item.ID, T.Work.data()))
    return;
  TTolvanCursor& Cursor = T.Side->Cursor();
  TCursorBuffers Buffers(Cursor, T.Work.data(), nullptr);
  Cursor.SetPosition(Item.ID);
  Cursor.SetBof(false);
  Cursor.SetEof(false);
  T.Table->DeleteRecord(Cursor);
}

// Makes the operation the thread's running one for its life.
class TRunningScope {
public:
  explicit TRunningScope(TCascadeOperation& Operation) noexcept : FPrevious(RunningOperation) {
    RunningOperation = &Operation;
  }
  ~TRunningScope() { RunningOperation = FPrevious; }
  TRunningScope(const TRunningScope&) = delete;
  TRunningScope& operator=(const TRunningScope&) = delete;

private:
  TCascadeOperation* FPrevious;
};

} // namespace

void ApplyForeignKeyActions(TTolvanTableData& Table, TTolvanCursor& Cursor, int32_t SessionID,
                            bool OnDelete) {
  TWriteGateHold Gate(Table.Database().WriteGate());
  if (TCascadeOperation* Running = RunningOperation;
      Running && &Running->Owner() == &Table.Database() && Running->Lists(Table, Cursor.Position()))
    return;
  TCascadeOperation Operation(Table.Database(), Cursor.Session(), SessionID);
  TRunningScope Scope(Operation);
  Operation.Run(Table, Cursor, OnDelete);
}

bool RecordPlannedForDeletion(const TTolvanTableData& Table, const TTolvanRecordID& ID) {
  const TCascadeOperation* Running = RunningOperation;
  return Running && &Running->Owner() == &Table.Database() && Running->PlansAway(Table, ID);
}

bool CascadeRunning(const TTolvanTableData& Table) noexcept {
  const TCascadeOperation* Running = RunningOperation;
  return Running && &Running->Owner() == &Table.Database();
}

} // namespace tolvan
