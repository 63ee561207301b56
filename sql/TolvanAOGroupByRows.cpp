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
#include <memory>

#include "classlib/DataSet.h"
#include "components/TolvanDataSet.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "schema/TolvanCursor.h"
#include "schema/TolvanRecordBuffer.h"
#include "sql/TolvanAOGroupBy.h"
#include "sql/TolvanAOTable.h"

namespace tolvan {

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

TTolvanCursor* TTolvanAOGroupBy::RowCursor(const std::vector<TTolvanExprNodeAggregated*>& Nodes) {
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
    Covered = Covered && !Node->Distinct();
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

} // namespace tolvan
