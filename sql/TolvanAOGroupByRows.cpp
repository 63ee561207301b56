// TTolvanAOGroupBy's hashed pass taken record by record: the child's rows read from the cursor of
// the table they are in, into a record buffer of the pass's own, and the keys and aggregate
// arguments read from that buffer, instead of every row moving the child's dataset and every
// value going through the child operator and the dataset.
//
// The rows, their order and their values are those the dataset walk gives: the dataset walks the
// same cursor from its beginning with the same moves, and reads a value from its current record
// with the same cursor read. Only a pass whose every read is a plain column of that table goes
// this way: the child's rows are its result table (a copy) or the table it hands on, every key
// and every column an aggregate's argument names is a non-BLOB column of it, no aggregate is
// DISTINCT and no argument holds a sub-query. Anything else keeps the dataset walk.
#include <cstring>
#include <memory>
#include <vector>

#include "classlib/DataSet.h"
#include "components/TolvanDataSet.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMemory.h"
#include "foundation/TolvanMessages.h"
#include "schema/TolvanByteKeySet.h"
#include "schema/TolvanStoredValue.h"
#include "schema/TolvanCursor.h"
#include "schema/TolvanRecordBuffer.h"
#include "sql/TolvanAOGroupBy.h"
#include "sql/TolvanAOTable.h"

namespace tolvan {

TTolvanAOGroupBy::TRowPassEnd::TRowPassEnd(TTolvanAOGroupBy& Owner, TTolvanCursor& Cursor) noexcept
    : FOwner(Owner), FCursor(Cursor), FKept(Cursor.RecordBuffer()) {}

TTolvanAOGroupBy::TRowPassEnd::~TRowPassEnd() {
  FOwner.FRowCursor = nullptr;
  FOwner.FRowRecord = nullptr;
  FOwner.FRowColumns.clear();
  FCursor.SetRecordBuffer(FKept);
}

namespace {

// The pass's own record buffer in the cursor for the pass, the cursor's own back on every way out,
// and the group-by's reads sent back to the dataset.
class TRowPass {
public:
  TRowPass(TTolvanCursor& Cursor, TTolvanCursor*& Reading, uint8_t*& Record)
      : FCursor(Cursor), FKept(Cursor.RecordBuffer()), FReading(Reading), FRecord(Record) {
    FBuffer = Cursor.AllocRecordBuffer();
    Cursor.SetRecordBuffer(FBuffer);
    FReading = &Cursor;
    FRecord = FBuffer;
  }
  TRowPass(const TRowPass&) = delete;
  TRowPass& operator=(const TRowPass&) = delete;
  ~TRowPass() {
    FReading = nullptr;
    FRecord = nullptr;
    FCursor.SetRecordBuffer(FKept);
    TTolvanCursor::FreeRecordBuffer(FBuffer);
  }

private:
  TTolvanCursor& FCursor;
  uint8_t* FKept;
  uint8_t* FBuffer = nullptr;
  TTolvanCursor*& FReading;
  uint8_t*& FRecord;
};

} // namespace

int32_t TTolvanAOGroupBy::ChildFieldOf(int32_t FieldNo) const {
  if (FieldNo < 0 || FieldNo >= FieldCount())
    return -1;
  const TTolvanFieldLink& L = FieldLink(FieldNo);
  if (L.Computed || L.SourceDataSet || L.SourceOperator != FLeft.get() || L.SourceFieldNo < 0 ||
      L.SourceFieldNo >= FLeft->FieldCount())
    return -1;
  return L.SourceFieldNo;
}

const TTolvanAOGroupBy::TRowColumn* TTolvanAOGroupBy::RowColumnOf(int32_t FieldNo) const {
  const int32_t Child = ChildFieldOf(FieldNo);
  if (Child < 0 || size_t(Child) >= FRowColumns.size() || FRowColumns[size_t(Child)].Visible < 0)
    return nullptr;
  return &FRowColumns[size_t(Child)];
}

void TTolvanAOGroupBy::ReadRowColumn(TTolvanVariant& Value, const TRowColumn& Column) const {
  if (!Column.Direct) {
    FRowCursor->GetFieldValue(Value, Column.Visible, false, false);
    return;
  }
  if (IsFieldNull(FRowRecord, Column.TableNo)) {
    Value.Clear(Column.Type);
    return;
  }
  Value.SetBuffer(FRowRecord + Column.Offset, Column.Size, Column.Type, false, false);
}

namespace {

// A column of a table leaf that a record holds as it is.
bool PlainColumn(const TTolvanFieldLink& L) {
  return !L.Computed && !L.Expression && !IsBlobFieldType(L.FieldType);
}

} // namespace

bool TTolvanAOGroupBy::ReadsChildColumns(TTolvanExprNode& Node, bool Planned) const {
  switch (Node.Kind()) {
  case enkSubQuery:
  case enkSubQueryIN:
  case enkSubQueryExists:
  case enkAggregated:
    return false;
  case enkField: {
    const auto& Field = static_cast<const TTolvanExprNodeField&>(Node);
    if (Field.AO() != this || Field.RecordBuffer())
      return false;
    const int32_t Child = ChildFieldOf(Field.FieldNo());
    if (Child < 0)
      return false;
    if (Planned ? !PlainColumn(FLeft->FieldLink(Child)) : !RowColumnOf(Field.FieldNo()))
      return false;
    break;
  }
  default:
    break;
  }
  for (int32_t I = 0; I < Node.ChildCount(); ++I)
    if (!ReadsChildColumns(*Node.Child(I), Planned))
      return false;
  return true;
}

bool TTolvanAOGroupBy::PlansRowPass() {
  // The table the leaf would hand on must be one the pass can walk as RowCursor asks.
  TTolvanAOTable* Leaf = FLeft->AsTableLeaf();
  auto* Table = Leaf ? dynamic_cast<TTolvanTable*>(Leaf->SourceDataSet()) : nullptr;
  if (!Table || Table->ProjectionApplied() || Table->Filtered())
    return false;
  CollectAggregates();
  for (int32_t Child : FChildKeyFields)
    if (!PlainColumn(FLeft->FieldLink(Child)))
      return false;
  for (TTolvanExprNodeAggregated* Node : AggregateNodes()) {
    if (Node->Distinct())
      return false;
    for (int32_t I = 0; I < Node->ChildCount(); ++I)
      if (!ReadsChildColumns(*Node->Child(I), true))
        return false;
  }
  return true;
}

void TTolvanAOGroupBy::BeforeChildrenRun() {
  if (!FHashed)
    return;
  // A shared table handed on is read once, record by record, by the pass itself: the same
  // reads, in the same order, that the copy would make of it. Any other pass goes through the
  // dataset and must meet no other session's write in the middle, so it reads a copy.
  if (TTolvanAOTable* Leaf = FLeft->AsTableLeaf())
    Leaf->SetCopyShared(!PlansRowPass());
}

TTolvanCursor* TTolvanAOGroupBy::RowCursor(const std::vector<TTolvanExprNodeAggregated*>& Nodes,
                                           bool DistinctCounts) {
  FRowColumns.clear();
  TTolvanAOTable* Leaf = FLeft->AsTableLeaf();
  // The dataset First and Next move: a materialised child's result, or a leaf's handed-on table.
  if (!FLeft->Materialised() && !(Leaf && Leaf->ResultIsSource()))
    return nullptr;
  TTolvanDataSet* Rows = FLeft->ResultDataSet();
  auto* Table = dynamic_cast<TTolvanTable*>(Rows);
  if (!Table || Table->ProjectionApplied() || Table->Filtered())
    return nullptr;
  TTolvanCursor* Cursor = Table->Cursor();
  if (!Cursor)
    return nullptr;
  const TTolvanFieldDefs& Visible = Cursor->VisibleFieldDefs();
  const TTolvanFieldDefs& Defs = Cursor->FieldDefs();
  FRowColumns.assign(size_t(FLeft->FieldCount()), TRowColumn{});
  for (int32_t I = 0; I < FLeft->FieldCount(); ++I) {
    const TTolvanFieldLink& L = FLeft->FieldLink(I);
    if (L.Computed || L.Expression || L.SourceDataSet != Rows || L.SourceFieldNo < 0 ||
        L.SourceFieldNo >= Visible.Count() || Visible.Items(L.SourceFieldNo).IsBlob())
      continue;
    TRowColumn& C = FRowColumns[size_t(I)];
    C.Visible = L.SourceFieldNo;
    const int32_t TableNo = Visible.Items(L.SourceFieldNo).TableFieldNo();
    if (TableNo < 0 || TableNo >= Defs.Count())
      continue;
    const TTolvanFieldDef& Def = Defs.Items(TableNo);
    // A value of a fixed width whose bytes lie inside the record: what the cursor's read gives.
    // Byte strings give their content without padding, and stay with the cursor.
    C.Direct = !Def.IsBlob() && Def.BaseType() != tvtVarBytes && Def.DataSize() > 0 &&
               Def.BufferOffset() >= Cursor->FieldsOffset() &&
               int64_t(Def.BufferOffset()) + Def.DataSize() <= Cursor->RecordIDOffset();
    C.TableNo = TableNo;
    C.Offset = Def.BufferOffset();
    C.Size = Def.DataSize();
    C.Type = Def.BaseType();
  }
  bool Covered = true;
  for (int32_t Child : FChildKeyFields)
    Covered = Covered && Child >= 0 && size_t(Child) < FRowColumns.size() &&
              FRowColumns[size_t(Child)].Visible >= 0;
  for (TTolvanExprNodeAggregated* Node : Nodes) {
    Covered = Covered && (!Node->Distinct() || DistinctCounts);
    for (int32_t I = 0; Covered && I < Node->ChildCount(); ++I)
      Covered = ReadsChildColumns(*Node->Child(I), false);
  }
  if (!Covered) {
    FRowColumns.clear();
    return nullptr;
  }
  return Cursor;
}

void TTolvanAOGroupBy::HashRecords(TTolvanCursor& Cursor) {
  std::vector<const TRowColumn*> Keys;
  for (int32_t Child : FChildKeyFields)
    Keys.push_back(&FRowColumns[size_t(Child)]);
  TRowPass Pass(Cursor, FRowCursor, FRowRecord);
  Cursor.SetToBegin();
  while (FetchNextRecord(Cursor) == rrOK) {
    for (size_t K = 0; K < Keys.size(); ++K)
      ReadRowColumn(FReadKeys[K], *Keys[K]);
    FGroups->Feed(FGroups->GroupOfRow(FReadKeys.get()));
  }
}

namespace {

// The distinct non-null values of one column of fixed width, taken from the bytes a record holds
// them in. Two values are one exactly when the walk's set of stored forms calls them one: a
// record's bytes are the column's stored form, except that a text ends at its first zero (and
// an empty one is null), and that the two zeros of a floating number are one value, as are its
// NaNs, which are brought to one form first.
class TColumnValues {
public:
  // Whether the set takes values of type T from a record.
  static bool Serves(TTolvanValueType T) {
    return (T >= tvtSignedInt8 && T <= tvtUnsignedInt32) || T == tvtDate || T == tvtTime ||
           T == tvtFloat || T == tvtSingle || T == tvtExtended || T == tvtString;
  }

  TColumnValues(TTolvanValueType Type, int32_t Size) : FType(Type), FSize(Size) {}

  // Takes the value at Field (the column's bytes in a record); true when it was not there yet.
  bool Insert(const uint8_t* Field) {
    const uint8_t* Key = Field;
    int32_t Size = FSize;
    if (FType == tvtString) {
      Size = int32_t(strnlen(reinterpret_cast<const char*>(Field), size_t(FSize)));
      if (Size == 0)
        return false;
    } else {
      Key = CanonicalStoredBytes(FType, Field, FScratch);
    }
    return FKeys.InsertIfNew(Key, Size);
  }

  int64_t Count() const noexcept { return FKeys.Count(); }

private:
  TTolvanValueType FType;
  int32_t FSize;
  uint8_t FScratch[16] = {};
  TTolvanByteKeySet FKeys;
};

// One COUNT(DISTINCT column) of the pass: where the column lies, its values so far, and a copy of
// the first record holding one, which the aggregate is fed at the end.
struct TDistinctCount {
  TTolvanExprNodeAggregated* Node = nullptr;
  int32_t ChildField = -1;
  int32_t TableNo = -1;
  int32_t Offset = 0;
  std::unique_ptr<TColumnValues> Values;
  uint8_t* First = nullptr;
};

} // namespace

bool TTolvanAOGroupBy::CountDistinctRecords() {
  if (!RecordDistinct())
    return false;
  const std::vector<TTolvanExprNodeAggregated*> Nodes = AggregateNodes();
  if (Nodes.empty())
    return false;
  for (TTolvanExprNodeAggregated* Node : Nodes)
    if (Node->Operator() != eoCount || !Node->Distinct() || Node->ChildCount() != 1 ||
        Node->Child(0)->Kind() != enkField)
      return false;
  TTolvanCursor* Cursor = RowCursor(Nodes, true);
  if (!Cursor)
    return false;
  std::vector<TDistinctCount> Counts;
  for (TTolvanExprNodeAggregated* Node : Nodes) {
    const auto& Field = static_cast<const TTolvanExprNodeField&>(*Node->Child(0));
    const TRowColumn* Column = RowColumnOf(Field.FieldNo());
    if (!Column || !Column->Direct || !TColumnValues::Serves(Column->Type) ||
        ValueTypeOfFieldType(Node->Child(0)->GetDataType()) != Column->Type) {
      FRowColumns.clear();
      return false;
    }
    TDistinctCount C;
    C.Node = Node;
    C.ChildField = ChildFieldOf(Field.FieldNo());
    C.TableNo = Column->TableNo;
    C.Offset = Column->Offset;
    C.Values = std::make_unique<TColumnValues>(Column->Type, Column->Size);
    Counts.push_back(std::move(C));
  }
  struct TFree {
    std::vector<TDistinctCount>& Counts;
    ~TFree() {
      for (TDistinctCount& C : Counts)
        TTolvanCursor::FreeRecordBuffer(C.First);
    }
  } Free{Counts};
  {
    TRowPass Pass(*Cursor, FRowCursor, FRowRecord);
    Cursor->SetToBegin();
    while (FetchNextRecord(*Cursor) == rrOK) {
      for (TDistinctCount& C : Counts) {
        if (IsFieldNull(FRowRecord, C.TableNo) || !C.Values->Insert(FRowRecord + C.Offset) ||
            C.First)
          continue;
        C.First = Cursor->AllocRecordBuffer();
        std::memcpy(C.First, FRowRecord, size_t(Cursor->RecordSize()));
      }
    }
  }
  // Each aggregate is fed once, on a record holding one of its values, with the count of them
  // as the weight: a fresh set takes that value as new and counts it that many times.
  ResetAggregates();
  const TRowPassEnd End(*this, *Cursor);
  FRowCursor = Cursor;
  for (TDistinctCount& C : Counts) {
    if (!C.First)
      continue;
    if (C.Values->Count() > INT32_MAX)
      throw EIntOverflow(std::string(SysConst::SIntOverflow));
    FRowRecord = C.First;
    Cursor->SetRecordBuffer(C.First);
    C.Node->Accumulate(int32_t(C.Values->Count()));
  }
  return true;
}

} // namespace tolvan
