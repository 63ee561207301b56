// INSERT ... SELECT below the datasets: each row of the query's result read from its cursor into a
// record of its own and carried into a new record of the target as bytes (TTolvanRowCopy), which
// an engine cursor of the target (TTolvanCursorInsert) starts, instead of every value going
// through a field of each dataset. The new records are kept aside and stored together as far as
// the table takes them at once (TTolvanTableData::InsertRecords), the rest posted one by one.
//
// The copy gives what CopyTableData gives, or it is not taken: the same records in the same
// order with the same bytes (a column goes as bytes only where its layout is the target's, so no
// value converts and no field write can fail), the same refusals of a post in the log under the
// same record numbers, the same end at a source that cannot be read. It is not taken where the
// datasets could do something of their own: record events of the database (the cursor route
// refuses them), a progress handler on the source, a calculated or lookup column, a column whose
// layout differs (a conversion), a BLOB column.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "classlib/DBFields.h"
#include "classlib/Format.h"
#include "components/TolvanCursorInsert.h"
#include "components/TolvanDataSet.h"
#include "components/TolvanTable.h"
#include "components/TolvanTableCopy.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMemory.h"
#include "foundation/TolvanMessages.h"
#include "schema/TolvanCursor.h"
#include "sql/TolvanRowCopy.h"
#include "sql/TolvanSQLInsert.h"
#include "storage/local/TolvanLocalCursor.h"

namespace tolvan {

namespace {

// The message of the exception being handled, as the copy's log writes it.
// The source cursor's record buffer and position, put back on every way out.
class TSourceHold {
public:
  explicit TSourceHold(TTolvanCursor& Cursor)
      : FCursor(Cursor), FBuffer(Cursor.RecordBuffer()), FPosition(Cursor.SavePosition()),
        FRecord(Cursor.AllocRecordBuffer()) {
    FCursor.SetRecordBuffer(FRecord);
  }
  ~TSourceHold() {
    FCursor.SetRecordBuffer(FBuffer);
    FCursor.RestorePosition(FPosition);
    TTolvanCursor::FreeRecordBuffer(FRecord);
  }
  TSourceHold(const TSourceHold&) = delete;
  TSourceHold& operator=(const TSourceHold&) = delete;
  const uint8_t* Record() const noexcept { return FRecord; }

private:
  TTolvanCursor& FCursor;
  uint8_t* FBuffer;
  TTolvanCursorPosition FPosition;
  uint8_t* FRecord;
};

// Pairs each mapped source column (its cursor's visible field) with the target cursor's visible
// field of its target field's name; false where a column is not the source cursor's own.
bool PairColumns(TDataSet& Source, const TTolvanCursor& From, TTolvanTable& Target,
                 const std::vector<int32_t>& TargetFields, const TTolvanCursor& To,
                 std::vector<std::pair<int32_t, int32_t>>& Pairs) {
  const TFields& Columns = Source.Fields();
  if (int64_t(TargetFields.size()) != Columns.Count())
    return false;
  const TTolvanFieldDefs& FromDefs = From.VisibleFieldDefs();
  const TTolvanFieldDefs& ToDefs = To.VisibleFieldDefs();
  for (int32_t I = 0; I < Columns.Count(); ++I) {
    const TField& Column = Columns.Fields(I);
    const int32_t No = Column.FieldNo() - 1;
    if (Column.FieldKind() != fkData || No < 0 || No >= FromDefs.Count() ||
        !AnsiSameText(FromDefs.Items(No).Name(), Column.FieldName()))
      return false;
    const int32_t T = TargetFields[size_t(I)];
    if (T < 0 || T >= Target.Fields().Count())
      return false;
    const int32_t ToNo = ToDefs.IndexOfName(Target.Fields().Fields(T).FieldName());
    if (ToNo < 0)
      return false;
    Pairs.emplace_back(No, ToNo);
  }
  return true;
}

// The new records of a copy, begun one by one as the source is read and kept aside, then stored
// together as far as the table takes them at once (TTolvanCursorInsert::PostRecords), the rest
// posted one by one: a refused post goes into the log under its record number, as the
// component's copy writes it. Starting a record draws its auto-increment values, and nothing
// else depends on the records before it, so beginning every record before storing any gives
// each the values it would have had.
class TBatch {
public:
  TBatch(TTolvanCursorInsert& Writer, std::string& Log, int64_t Expected)
      : FWriter(Writer), FLog(Log), FSize(size_t(std::max(Writer.RecordSize(), 1))),
        FLimit(std::max<size_t>(1, std::min<size_t>(size_t(1) << 20, (size_t(64) << 20) / FSize))),
        FExpected(std::min(FLimit, size_t(std::max<int64_t>(Expected, 16)))) {}

  // A new record from the source record Source.
  void Add(const TTolvanRowCopy& Copy, const uint8_t* Source) {
    if (FCount == FLimit)
      Flush();
    uint8_t* Record;
    try {
      Record = FWriter.StartRecord();
    } catch (...) {
      // The records before it are stored before the failure passes, as they would have been.
      Flush();
      throw;
    }
    Copy.CopyWithNulls(Source, Record);
    if (FCount == FCapacity)
      Grow();
    std::memcpy(FRecords.get() + FCount * FSize, Record, FSize);
    ++FCount;
  }

  void Flush() {
    if (FCount == 0)
      return;
    FImages.resize(FCount);
    for (size_t I = 0; I < FCount; ++I)
      FImages[I] = FRecords.get() + I * FSize;
    const size_t Stored = size_t(FWriter.PostRecords(FImages));
    for (size_t I = Stored; I < FCount; ++I) {
      std::memcpy(FWriter.ResumeRecord(), FImages[I], FSize);
      try {
        FWriter.Post();
      } catch (...) {
        const bool OutOfMemory = IsAllocationFailure();
        if (!OutOfMemory)
          FLog += Format(SCopyTableRecordNotImported, FFirstNo + int64_t(I), CurrentFailureText());
        FWriter.CancelRecord();
        if (OutOfMemory)
          throw;
      }
    }
    FFirstNo += int64_t(FCount);
    FCount = 0;
  }

private:
  // Room for as many records as the source holds (up to the limit), then twice as many: an
  // engine block, which a repeated copy finds kept, its pages already there. Every byte of a
  // held record is written, so the block is not cleared first.
  void Grow() {
    const size_t Records = FCapacity == 0 ? FExpected : std::min(FLimit, FCapacity * 2);
    void* Block = FRecords.release();
    try {
      if (Block)
        TTolvanMemoryManager::ReallocMem(Block, false, int64_t(Records * FSize));
      else
        Block = TTolvanMemoryManager::GetMem(int64_t(Records * FSize));
    } catch (...) {
      FRecords.reset(static_cast<uint8_t*>(Block));
      throw;
    }
    FRecords.reset(static_cast<uint8_t*>(Block));
    FCapacity = Records;
  }

  TTolvanCursorInsert& FWriter;
  std::string& FLog;
  size_t FSize;
  size_t FLimit;
  size_t FExpected;
  std::unique_ptr<uint8_t, TTolvanMemDeleter> FRecords;
  size_t FCapacity = 0;
  std::vector<uint8_t*> FImages;
  size_t FCount = 0;
  int64_t FFirstNo = 1; // the record number of the first record held
};

} // namespace

bool TTolvanSQLInsert::CopyRows(TDataSet& Source, const std::vector<int32_t>& TargetFields,
                                std::string& Log) {
  auto* Tolvan = dynamic_cast<TTolvanDataSet*>(&Source);
  TTolvanCursor* From = Tolvan ? Tolvan->Cursor() : nullptr;
  if (!From)
    return false;
  if (const auto* Reporter = dynamic_cast<const TTolvanTable*>(&Source);
      Reporter && Reporter->OnProgress())
    return false;
  RefuseCopyIntoItself(Source, *FTable);
  TTolvanCursorInsert Writer(*FTable);
  if (!Writer.Open())
    return false;
  std::vector<std::pair<int32_t, int32_t>> Pairs;
  TTolvanRowCopy Copy;
  if (!PairColumns(Source, *From, *FTable, TargetFields, Writer.Cursor(), Pairs) ||
      !Copy.BuildPairs(*From, Pairs, Writer.Cursor())) {
    Writer.Abandon();
    return false;
  }

  Log.clear();
  Source.CheckBrowseMode();
  {
    TSourceHold Hold(*From);
    TBatch Batch(Writer, Log, From->GetRecordCount());
    From->SetToBegin();
    int64_t RecordNo = 1;
    std::string ReadFailure;
    for (bool First = true;; First = false) {
      TTolvanGetRecordResult Read;
      try {
        Read = FetchNextRecord(*From);
      } catch (...) {
        if (IsAllocationFailure()) {
          Batch.Flush();
          throw;
        }
        if (First) {
          ReadFailure = SCannotRetrieveFirstRecord;
        } else {
          ReadFailure = "\r\n";
          ReadFailure += Format(SCannotRetrieveRecordCopyAborted, RecordNo, RecordNo - 1);
        }
        break;
      }
      if (Read != rrOK)
        break;
      Batch.Add(Copy, Hold.Record());
      ++RecordNo;
    }
    Batch.Flush();
    Log += ReadFailure;
  }
  Writer.Close();
  return true;
}

} // namespace tolvan
