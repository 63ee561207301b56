// TTolvanAOTable's copy taken record by record: the leaf's rows read from the source cursor into
// a record of its own and written into result records at the cursor level, each column carried
// as bytes (TTolvanRowCopy), instead of every value going through both datasets.
//
// Only a run whose every column can go as bytes takes this way, and only where nothing but the
// copy itself needs the row: no condition left with the operator (the source cursor answers the
// pushed ones while it reads), no DISTINCT, no INTO target, no computed column, no BLOB. The
// rows, their order and their bytes are those the value path writes; the TOP window is counted
// as that path counts it, and an in-memory ORDER BY holds the same record images.
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "classlib/DBConsts.h"
#include "components/TolvanDataSet.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "schema/TolvanCursor.h"
#include "sql/TolvanAOTable.h"
#include "sql/TolvanRowCopy.h"
#include "storage/TolvanTableData.h"
#include "storage/local/TolvanLocalCursor.h"

namespace tolvan {

namespace {

struct TRecordBlock {
  uint8_t* Buffer = nullptr;
  TRecordBlock() = default;
  TRecordBlock(const TRecordBlock&) = delete;
  TRecordBlock& operator=(const TRecordBlock&) = delete;
  ~TRecordBlock() { TTolvanCursor::FreeRecordBuffer(Buffer); }
};

// Puts a cursor's record buffer back on every way out.
struct TBufferRestore {
  TTolvanCursor& Cursor;
  uint8_t* Buffer;
  ~TBufferRestore() { Cursor.SetRecordBuffer(Buffer); }
};

// The definition of the index the cursor walks; nil when it has none or it is gone.
const TTolvanIndexDef* WalkedIndex(TTolvanCursor& Cursor) {
  const TTolvanIndexDefs& Indexes = Cursor.IndexDefs();
  const int32_t I = Indexes.IndexOfID(Cursor.IndexID());
  return I < 0 ? nullptr : &Indexes.Items(I);
}

// Whether some column of the walked index is null in Record (or the index is not known): no key
// condition selects the run of such a key.
bool KeyHasNull(TTolvanCursor& Cursor, const uint8_t* Record) {
  const TTolvanIndexDef* Index = WalkedIndex(Cursor);
  if (!Index || Index->ColumnCount() == 0)
    return true;
  for (int32_t K = 0; K < Index->ColumnCount(); ++K) {
    const int32_t FieldNo = Cursor.FieldDefs().IndexOfName(Index->Columns(K).Name());
    if (FieldNo < 0 || IsFieldNull(Record, FieldNo))
      return true;
  }
  return false;
}

int32_t WalkKeyColumns(TTolvanCursor& Cursor) {
  const TTolvanIndexDef* Index = WalkedIndex(Cursor);
  return Index ? Index->ColumnCount() : 0;
}

} // namespace

void TTolvanAOTable::PumpRows() {
  // A TOP window is walked only by the record pump, and only when the whole window fits in the
  // sort; otherwise the table is read in its own order and sorted whole.
  if (FWalk != 0 && !HeldWindowFits())
    StopWalk();
  if (PumpRecords())
    return;
  if (FWalk != 0)
    StopWalk();
  TTolvanAO::PumpRows();
}

bool TTolvanAOTable::PumpRecords() {
  if (FDistinct || (FFilter && !FFilter->IsEmpty()) || !FIntoTableName.empty() || FAggregateOnly)
    return false;
  auto* Table = dynamic_cast<TTolvanTable*>(FSource);
  TTolvanTable* ResultTab = ResultTable();
  if (!Table || Table->ProjectionApplied() || !ResultTab || ResultTab == Table)
    return false;
  TTolvanCursor* Source = Table->Cursor();
  TTolvanCursor* Result = ResultTab->Cursor();
  if (!Source || !Result || Source == Result)
    return false;
  std::vector<int32_t> Fields;
  Fields.reserve(size_t(FVisibleFields.Count()));
  for (int32_t I = 0; I < FVisibleFields.Count(); ++I) {
    const TTolvanFieldLink& L = FFieldLinks[size_t(FVisibleFields[I])];
    if (L.Computed || L.Expression || L.SourceDataSet != FSource || L.SourceFieldNo < 0)
      return false;
    Fields.push_back(L.SourceFieldNo);
  }
  TTolvanRowCopy Copy;
  if (!Copy.Build(*Source, Fields, *Result))
    return false;

  TRecordBlock Record;
  Record.Buffer = Source->AllocRecordBuffer();
  TBufferRestore KeepSource{*Source, Source->RecordBuffer()};
  Source->SetRecordBuffer(Record.Buffer);
  std::unique_ptr<TTolvanResultWriter> Writer;
  // Batched: the records go into the result table together, a batch at a time.
  if (!FOrderRun)
    Writer = std::make_unique<TTolvanResultWriter>(*Result, true);

  FRowCounter = 0;
  int64_t Inserted = 0;
  const bool Stops = FTopWhilePumping && FTopRowCount >= 0;
  const bool Skips = FTopWhilePumping && FTopStartRow >= 0;
  // A TOP window's walk holds its rows in the sort and ends at the first row the full window
  // would not take, since every later one sorts after it. Walked backwards, the index meets
  // equal keys in reverse: each row counts as come before the ones held. The walk holds the
  // table's lock throughout, so that another session's write comes before or after it, never
  // between two of its reads.
  const bool Walks = FWalk != 0;
  const bool Backward = FWalk < 0;
  if (Backward)
    CountHeldArrivalsDown();
  std::optional<TTolvanTableLock> Hold;
  auto* Local = dynamic_cast<TTolvanLocalCursor*>(Source);
  const bool Searchable = Local && Local->TableData();
  if (Walks && Searchable)
    Hold.emplace(*Local->TableData());
  if (Backward) {
    Source->SetCursorToEnd();
  } else {
    Source->SetToBegin();
  }
  // A walk that ends after a window's rows walks the table's records through one search from
  // where it starts, rather than gathering every record the table's conditions pass first.
  const bool Seeks = Walks || (FOrderGiven && Stops);
  const TTolvanGetRecordMode Mode = Backward ? rmPrior : rmNext;
  // A backward walk that fills the window on a run of equal keys meets the run's records from
  // the last: the window wants its first ones. It stops there and reads the run forward instead
  // (a search by the run's key, which a cursor of the engine's tables serves).
  const bool TiesForward = Backward && !Stops && !Skips && Searchable;
  TRecordBlock TieKey;
  // Offers the source's record; answers whether the walk goes on.
  const auto Take = [&] {
    if (Skips && ++FRowCounter < FTopStartRow)
      return true;
    ++Inserted;
    if (uint8_t* Image = NewHeldImage()) {
      Copy.Copy(Record.Buffer, Image);
      if (Walks && HeldWindowRefuses(Image))
        return false;
      HoldImage();
      if (TiesForward && HeldWindowFull() && !KeyHasNull(*Source, Record.Buffer)) {
        TieKey.Buffer = Source->AllocRecordBuffer();
        std::memcpy(TieKey.Buffer, Record.Buffer, size_t(Source->RecordSize()));
        return false;
      }
      return !(Stops && Inserted >= FTopRowCount);
    }
    // The in-memory sort gave way to a result table with the index: the same columns.
    if (!Writer || &Writer->Cursor() != ResultTable()->Cursor()) {
      if (Writer)
        Writer->Flush();
      Writer = std::make_unique<TTolvanResultWriter>(*ResultTable()->Cursor(), true);
    }
    Copy.Copy(Record.Buffer, Writer->NewImage());
    Writer->Post();
    return !(Stops && Inserted >= FTopRowCount);
  };
  if (Stops && FTopRowCount <= 0) {
    // Nothing to read.
  } else if (Seeks) {
    FetchMatchingRecords(*Source, Mode, nullptr, Take);
  } else {
    while (FetchNextRecord(*Source) == rrOK && Take()) {
    }
  }
  if (TieKey.Buffer) {
    // The run's first records in record order, each taken before every record held: each
    // forces out one of the run's records held, and once those are out the next one is refused,
    // so the walk reads as many of the run as the window holds, and one more.
    CountHeldArrivalsOnward();
    TTolvanScanSearchCondition Run;
    Run.ConditionType = sctEqual;
    Run.KeyBuffer = TieKey.Buffer;
    Run.KeyFieldCount = WalkKeyColumns(*Source);
    Run.IndexID = Source->IndexID();
    Source->SetToBegin();
    FetchMatchingRecords(*Source, rmNext, &Run, [&] {
      uint8_t* Image = NewHeldImage();
      Copy.Copy(Record.Buffer, Image);
      if (HeldWindowRefuses(Image))
        return false;
      HoldImage();
      return true;
    });
  }
  if (Writer) {
    Writer->Flush();
    Writer->Cursor().SetToBegin();
  }
  return true;
}

} // namespace tolvan
