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

// The result records written outside the in-memory sort: a new-record template of the result
// cursor, copied into the image of each row, which the cursor posts.
class TResultWriter {
public:
  explicit TResultWriter(TTolvanCursor& Result) : FCursor(Result), FRestore{Result, Result.RecordBuffer()} {
    FTemplate.Buffer = Result.AllocRecordBuffer();
    FImage.Buffer = Result.AllocRecordBuffer();
    Result.InitRecord(FTemplate.Buffer, true);
    FSize = size_t(Result.RecordSize());
  }
  TTolvanCursor& Cursor() const noexcept { return FCursor; }
  uint8_t* NewImage() noexcept {
    std::memcpy(FImage.Buffer, FTemplate.Buffer, FSize);
    return FImage.Buffer;
  }
  void Post() {
    FCursor.SetRecordBuffer(FImage.Buffer);
    FCursor.PostRecord(true);
    if (FCursor.LastErrorCode() != 0) {
      if (FCursor.LastEngineError())
        std::rethrow_exception(FCursor.LastEngineError());
      DatabaseError(FCursor.LastErrorText());
    }
  }

private:
  TTolvanCursor& FCursor;
  TBufferRestore FRestore;
  TRecordBlock FTemplate;
  TRecordBlock FImage;
  size_t FSize = 0;
};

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
  std::unique_ptr<TResultWriter> Writer;
  if (!FOrderRun)
    Writer = std::make_unique<TResultWriter>(*Result);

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
  if (Walks)
    if (auto* Local = dynamic_cast<TTolvanLocalCursor*>(Source); Local && Local->TableData())
      Hold.emplace(*Local->TableData());
  if (Backward) {
    Source->SetCursorToEnd();
  } else {
    Source->SetToBegin();
  }
  // A walk that ends after a window's rows finds each next one by a search from where it stands,
  // rather than gathering every record the table's conditions pass first.
  const bool Seeks = Walks || (FOrderGiven && Stops);
  const TTolvanGetRecordMode Mode = Backward ? rmPrior : rmNext;
  while (!(Stops && Inserted >= FTopRowCount) &&
         (Seeks ? FetchMatchingRecord(*Source, Mode) : FetchNextRecord(*Source)) == rrOK) {
    if (Skips && ++FRowCounter < FTopStartRow)
      continue;
    ++Inserted;
    if (uint8_t* Image = NewHeldImage()) {
      Copy.Copy(Record.Buffer, Image);
      if (Walks && HeldWindowRefuses(Image))
        break;
      HoldImage();
      continue;
    }
    // The in-memory sort gave way to a result table with the index: the same columns.
    if (!Writer || &Writer->Cursor() != ResultTable()->Cursor())
      Writer = std::make_unique<TResultWriter>(*ResultTable()->Cursor());
    Copy.Copy(Record.Buffer, Writer->NewImage());
    Writer->Post();
  }
  if (Writer)
    Writer->Cursor().SetToBegin();
  return true;
}

} // namespace tolvan
