// TTolvanAOGroupBy's MIN, MAX and COUNT(DISTINCT) taken from indexes: a run over the whole input
// whose every aggregate is MIN, MAX or COUNT(DISTINCT) of a plain column of the table the child hands on reads, per aggregate,
// a few entries at one end of an index led by that column, instead of every row.
//
// The answer is the one the walk gives. The walk reads the table in store order (record ids
// ascending) and keeps the first value it meets among those that compare equal by the
// aggregate's rule (text without case, -0 equal to 0, NaN below every number): the value of the
// lowest record id among the records whose value is the least (MIN) or the greatest (MAX). An
// index's leading column orders as that rule does or finer (a case-sensitive index orders case
// as a last resort), nulls first (last when descending), and the entries of one key lie in
// record id order. So, from the end of the index where the answer lies, past its nulls by one
// key search:
//   - for a type whose equal values are the same bytes (integers, dates, times), the first entry
//     is the answer, whatever the index's further columns;
//   - otherwise (text, floating numbers, logicals, currency) the run of entries equal to it by
//     the aggregate's rule is taken key by key: the first entry of each key is that key's lowest
//     record id, and a search for the next key passes over the rest. Only an index of that one
//     column lies in record id order within a key, so only such an index serves these types.
// COUNT(DISTINCT column) of an integer, date or time column (whose equal values, by DISTINCT's
// rule and by an index's, are the same bytes) counts the index's non-null keys, so its cost grows
// with the distinct values, not the rows: over the whole index off its entries alone
// (TTolvanBTree::CountKeyRuns: the next key searched in the leaf where the last one was, else
// one descent), under a filter one planned search past each; the first key's record is fed once
// with the count as its weight. Columns of other types keep the walk.
// Every search and read happens under one hold of the table's lock, which each of the walk's
// reads holds too, and each record read is charged to the thread's record budget as the walk's
// reads are.
//
// Anything else (a filter, a range or an index order on the table, a computed argument, another
// aggregate, a column no index serves, a table the memory engine does not hold) keeps the walk.
#include <cstring>
#include <utility>
#include <vector>

#include "components/TolvanTable.h"
#include "foundation/TolvanVariantOps.h"
#include "schema/TolvanCursor.h"
#include "schema/TolvanRecordBuffer.h"
#include "sql/TolvanAOGroupBy.h"
#include "sql/TolvanAOTable.h"
#include "storage/TolvanIndexManager.h"
#include "storage/TolvanSearch.h"
#include "storage/TolvanTableData.h"
#include "storage/btree/TolvanBTreeIndex.h"
#include "storage/local/TolvanLocalCursor.h"
#include "storage/local/TolvanRecordBudget.h"

namespace tolvan {

namespace {

// Values of these types that compare equal have the same bytes.
bool SameBytesWhenEqual(TTolvanValueType T) {
  return (T >= tvtSignedInt8 && T <= tvtUnsignedInt32) || T == tvtDate || T == tvtTime ||
         T == tvtDateTime;
}

// Record buffers of the cursor's layout, freed on every way out.
class TRecords {
public:
  explicit TRecords(TTolvanCursor& Cursor) : FCursor(Cursor) {}
  TRecords(const TRecords&) = delete;
  TRecords& operator=(const TRecords&) = delete;
  ~TRecords() {
    for (uint8_t*& B : FBuffers)
      TTolvanCursor::FreeRecordBuffer(B);
  }
  uint8_t* New() {
    FBuffers.push_back(nullptr);
    FBuffers.back() = FCursor.AllocRecordBuffer();
    return FBuffers.back();
  }

private:
  TTolvanCursor& FCursor;
  std::vector<uint8_t*> FBuffers;
};

// One MIN or MAX to answer, and the record that answers it (nil: no value).
struct TExtreme {
  TTolvanExprNodeAggregated* Node = nullptr;
  int32_t ChildField = -1;
  int32_t Visible = -1;
  int32_t TableNo = -1;
  TTolvanValueType Type = tvtNone;
  bool Max = false;
  // COUNT(DISTINCT column): Record is the first key's record, DistinctKeys the number of keys.
  bool CountDistinct = false;
  int64_t DistinctKeys = 0;
  uint8_t* Record = nullptr;
};

// The index that answers for column TableNo of type T: one of that column alone, else, for a
// type whose equal values are the same bytes, any index it leads; nil when none.
TTolvanBTreeIndex* IndexLedBy(TTolvanBaseIndexManager& Indexes, int32_t TableNo,
                              TTolvanValueType T) {
  TTolvanBTreeIndex* Found = nullptr;
  const TTolvanIndexDefs& Defs = Indexes.IndexDefs();
  for (int32_t I = 0; I < Defs.Count(); ++I) {
    auto* Index = dynamic_cast<TTolvanBTreeIndex*>(&Indexes.GetIndex(Defs.Items(I).ObjectID()));
    if (!Index || Index->KeyRef().ColumnTotal() < 1)
      continue;
    const TTolvanBTreeKeyColumn& Lead = Index->KeyRef().Columns(0);
    if (Lead.FieldNo != TableNo || Lead.DataType != T)
      continue;
    if (Index->KeyRef().ColumnTotal() == 1)
      return Index;
    if (!Found && SameBytesWhenEqual(T))
      Found = Index;
  }
  return Found;
}

// Finds the record that answers each extreme, under the caller's hold of the table's lock.
class TExtremeReader {
public:
  // Ranged: the cursor's filters and range select the rows, and only an index that answers
  // them alone serves.
  TExtremeReader(TTolvanCursor& Cursor, TTolvanTableData& Table, TRecords& Records, bool Ranged)
      : FCursor(Cursor), FTable(Table), FRecords(Records), FSession(SessionIDOf(&Cursor)),
        FRanged(Ranged) {}

  // Whether some aggregate found a value.
  bool FoundAny() const noexcept { return FFoundAny; }

  // False when a record cannot be read here (the caller then walks the rows).
  bool Answer(TExtreme& E, TTolvanBTreeIndex& Index) {
    if (E.CountDistinct)
      return CountKeys(E, Index);
    const TTolvanBTreeKeyColumn& Lead = Index.KeyRef().Columns(0);
    const int32_t IndexID = Index.Def() ? Index.Def()->ObjectID() : -1;
    // Nulls lie next to the least values: first ascending, last descending. MIN walks from
    // their end of the index, MAX from the other.
    const bool Forward = E.Max == bool(Lead.Descending);
    TTolvanRecordID ID{};
    bool Found = false;
    if (!ReadFirstNonNull(E, Index, Forward, ID, Found))
      return false;
    if (!Found)
      return true;
    FFoundAny = true;
    if (SameBytesWhenEqual(E.Type))
      return true;
    // The run of entries equal to the first by the aggregate's rule, key by key.
    TTolvanVariant First;
    ValueOf(E, E.Record, First, true);
    uint8_t* Current = FRecords.New();
    uint8_t* Next = FRecords.New();
    std::memcpy(Current, E.Record, size_t(FCursor.RecordSize()));
    TTolvanRecordID Lowest = ID;
    for (;;) {
      // The key's first entry is its lowest record id. Ranged, the selected keys are one
      // stretch of the index: the first key past it ends the run.
      const TTolvanScanSearchCondition Same{uint8_t(bctEqual), Current, 1, IndexID, nullptr};
      TTolvanRecordID KeyFirst{};
      bool InRange = false;
      if (!Find(Index, IndexID, true, Same, KeyFirst, InRange))
        return false;
      if (!InRange)
        break;
      if (FTable.CompareRecordIDs(KeyFirst, Lowest) < 0)
        Lowest = KeyFirst;
      TTolvanRecordID After{};
      if (!FindBeyond(Index, IndexID, Forward, Current, After))
        break;
      if (!Read(After, Next))
        return false;
      if (IsFieldNull(Next, E.TableNo))
        break;
      TTolvanVariant Value;
      ValueOf(E, Next, Value, false);
      const TTolvanCompareResult R = Value.Compare(First, true, true, false);
      if (R == tcrLess || R == tcrGreater)
        break;
      std::swap(Current, Next);
    }
    return FTable.CompareRecordIDs(Lowest, ID) == 0 || Read(Lowest, E.Record);
  }

private:
  // The first entry satisfying Condition in the walk's direction, into ID, Found telling
  // whether there is one; ranged, only among the rows the cursor selects. False where the index
  // cannot answer the cursor's conditions alone (the caller then walks the rows).
  bool Find(TTolvanBTreeIndex& Index, int32_t IndexID, bool Forward,
            const TTolvanScanSearchCondition& Condition, TTolvanRecordID& ID, bool& Found) {
    if (!FRanged) {
      Found = Index.FindFirstUnkept(FSession, Forward, Condition, ID);
      return true;
    }
    const TTolvanIndexAnswer A = FirstInIndexOrder(FTable, FCursor, IndexID, Condition, Forward, ID);
    Found = A == TTolvanIndexAnswer::Found;
    return A != TTolvanIndexAnswer::Unanswered;
  }

  // The first entry whose leading key lies beyond Key's in the walk's direction, among every
  // entry of the index.
  bool FindBeyond(TTolvanBTreeIndex& Index, int32_t IndexID, bool Forward, const uint8_t* Key,
                  TTolvanRecordID& After) {
    const TTolvanScanSearchCondition Beyond{Forward ? uint8_t(bctGreater) : uint8_t(bctLess),
                                            Key, 1, IndexID, nullptr};
    return Index.FindFirstUnkept(FSession, Forward, Beyond, After);
  }

  // The first entry past the column's nulls walking the index forwards or backwards, its record
  // read into a new record of E. Found is false, and nothing read, when the column holds only
  // nulls; false answers a record that could not be read.
  bool ReadFirstNonNull(TExtreme& E, TTolvanBTreeIndex& Index, bool Forward, TTolvanRecordID& ID,
                        bool& Found) {
    const TTolvanBTreeKeyColumn& Lead = Index.KeyRef().Columns(0);
    const int32_t IndexID = Index.Def() ? Index.Def()->ObjectID() : -1;
    uint8_t* NullKey = FRecords.New();
    SetFieldNull(NullKey, E.TableNo, true);
    const TTolvanScanSearchCondition NotNull{
        Lead.Descending ? uint8_t(bctLess) : uint8_t(bctGreater), NullKey, 1, IndexID, nullptr};
    if (!Find(Index, IndexID, Forward, NotNull, ID, Found))
      return false;
    if (!Found)
      return true;
    E.Record = FRecords.New();
    return Read(ID, E.Record);
  }

  // The distinct non-null values of the index's leading column, one search past each: for the
  // types counted here, entries of one key hold the same bytes, so the index's keys are
  // DISTINCT's values.
  bool CountKeys(TExtreme& E, TTolvanBTreeIndex& Index) {
    const TTolvanBTreeKeyColumn& Lead = Index.KeyRef().Columns(0);
    const int32_t IndexID = Index.Def() ? Index.Def()->ObjectID() : -1;
    // From the nulls' end of the index, past them, as MIN walks.
    const bool Forward = !Lead.Descending;
    TTolvanRecordID ID{};
    bool Found = false;
    if (!ReadFirstNonNull(E, Index, Forward, ID, Found))
      return false;
    if (!Found)
      return true;
    FFoundAny = true;
    if (!FRanged) {
      // Over every entry the keys are counted off the index's entries, without a record read.
      const TTolvanScanSearchCondition Start{uint8_t(Forward ? bctGreaterOrEqual : bctLessOrEqual),
                                             E.Record, 1, IndexID, nullptr};
      E.DistinctKeys = Index.CountKeyRuns(FSession, Forward, Start, 1);
      return E.DistinctKeys <= INT32_MAX;
    }
    uint8_t* Current = FRecords.New();
    std::memcpy(Current, E.Record, size_t(FCursor.RecordSize()));
    for (E.DistinctKeys = 1;; ++E.DistinctKeys) {
      TTolvanRecordID After{};
      const TTolvanScanSearchCondition Beyond{Forward ? uint8_t(bctGreater) : uint8_t(bctLess),
                                              Current, 1, IndexID, nullptr};
      bool More = false;
      if (!Find(Index, IndexID, Forward, Beyond, After, More))
        return false;
      if (!More)
        break;
      if (!Read(After, Current))
        return false;
      if (IsFieldNull(Current, E.TableNo))
        break;
    }
    return E.DistinctKeys <= INT32_MAX;
  }

  bool Read(const TTolvanRecordID& ID, uint8_t* Record) {
    ChargeRecordBudget();
    return FTable.ReadRecordImage(ID, Record) == 1;
  }

  // The column's value in Record as the cursor reads it.
  void ValueOf(const TExtreme& E, uint8_t* Record, TTolvanVariant& Value, bool Copy) {
    struct TRestore {
      TTolvanCursor& Cursor;
      uint8_t* Buffer;
      ~TRestore() { Cursor.SetRecordBuffer(Buffer); }
    } Restore{FCursor, FCursor.RecordBuffer()};
    FCursor.SetRecordBuffer(Record);
    FCursor.GetFieldValue(Value, E.Visible, false, Copy);
  }

  TTolvanCursor& FCursor;
  TTolvanTableData& FTable;
  TRecords& FRecords;
  int32_t FSession;
  bool FRanged;
  bool FFoundAny = false;
};

} // namespace

bool TTolvanAOGroupBy::IndexedExtremes() {
  if (!FWholeInput || FAggregates.empty())
    return false;
  // The rows the walk would read: the table itself, whole, in store order.
  TTolvanAOTable* Leaf = FLeft->AsTableLeaf();
  if (!Leaf || !Leaf->ResultIsSource())
    return false;
  auto* Table = dynamic_cast<TTolvanTable*>(Leaf->SourceDataSet());
  if (!Table || Table != FLeft->ResultDataSet() || Table->Filtered())
    return false;
  auto* Cursor = dynamic_cast<TTolvanLocalCursor*>(Table->Cursor());
  if (!Cursor || !Cursor->Opened() || !Cursor->TableData() || Cursor->CursorHasIndex() ||
      Cursor->CursorHasMasterLink())
    return false;
  // A WHERE the leaf handed to the cursor, or a range: served where the aggregate's index
  // answers it alone.
  const bool Ranged = Cursor->CursorNeedsResultBitmap();
  TTolvanTableData& Data = *Cursor->TableData();
  if (!Data.IndexManager() || !Data.IsMemory())
    return false;

  std::vector<TExtreme> Extremes;
  const TTolvanFieldDefs& Visible = Cursor->VisibleFieldDefs();
  const TTolvanFieldDefs& Defs = Cursor->FieldDefs();
  for (TTolvanExprNodeAggregated* Node : AggregateNodes()) {
    const bool Extreme =
        (Node->Operator() == eoMin || Node->Operator() == eoMax) && !Node->Distinct();
    const bool CountDistinct = Node->Operator() == eoCount && Node->Distinct();
    if ((!Extreme && !CountDistinct) || Node->ChildCount() != 1 ||
        Node->Child(0)->Kind() != enkField)
      return false;
    const auto& Field = static_cast<const TTolvanExprNodeField&>(*Node->Child(0));
    if (Field.AO() != this || Field.RecordBuffer())
      return false;
    TExtreme E;
    E.Node = Node;
    E.Max = Node->Operator() == eoMax;
    E.CountDistinct = CountDistinct;
    E.ChildField = ChildFieldOf(Field.FieldNo());
    if (E.ChildField < 0)
      return false;
    const TTolvanFieldLink& L = FLeft->FieldLink(E.ChildField);
    if (L.Computed || L.Expression || L.SourceDataSet != Table || L.SourceFieldNo < 0 ||
        L.SourceFieldNo >= Visible.Count())
      return false;
    E.Visible = L.SourceFieldNo;
    E.TableNo = Visible.Items(E.Visible).TableFieldNo();
    if (E.TableNo < 0 || E.TableNo >= Defs.Count() || Defs.Items(E.TableNo).IsBlob())
      return false;
    E.Type = Defs.Items(E.TableNo).BaseType();
    // Other types have values DISTINCT keeps apart that an index may take as one key (case,
    // -0 and 0), or keys of several stored forms.
    if (E.CountDistinct && !SameBytesWhenEqual(E.Type))
      return false;
    Extremes.push_back(E);
  }

  TRecords Records(*Cursor);
  bool Empty = false;
  {
    TTolvanTableLock Lock(Data);
    TExtremeReader Reader(*Cursor, Data, Records, Ranged);
    for (TExtreme& E : Extremes) {
      TTolvanBTreeIndex* Index = IndexLedBy(*Data.IndexManager(), E.TableNo, E.Type);
      if (!Index || !Reader.Answer(E, *Index))
        return false;
    }
    // Ranged, the rows selected are not counted; only a row outside every aggregate would show
    // the difference, and without GROUP BY there is none.
    Empty = Ranged ? !Reader.FoundAny() : Data.GetTotalRecordCount() == 0;
  }

  // Each aggregate is fed its one record, read as the hashed pass reads a record.
  ResetAggregates();
  FAggregateOnly = Empty;
  const TRowPassEnd End(*this, *Cursor);
  FRowColumns.assign(size_t(FLeft->FieldCount()), TRowColumn{});
  FRowCursor = Cursor;
  for (TExtreme& E : Extremes) {
    if (!E.Record)
      continue;
    TRowColumn& C = FRowColumns[size_t(E.ChildField)];
    C = TRowColumn{};
    C.Visible = E.Visible;
    C.TableNo = E.TableNo;
    C.Type = E.Type;
    FRowRecord = E.Record;
    Cursor->SetRecordBuffer(E.Record);
    // COUNT(DISTINCT) counts its first key once for every key.
    E.Node->Accumulate(E.CountDistinct ? int32_t(E.DistinctKeys) : 1);
  }
  return true;
}

} // namespace tolvan
