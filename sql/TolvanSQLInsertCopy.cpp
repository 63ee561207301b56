// INSERT ... SELECT below the datasets: each row of the query's result read from its cursor into a
// record of its own and carried into a new record of the target as bytes (TTolvanRowCopy), which
// an engine cursor of the target (TTolvanCursorInsert) starts and posts, instead of every value
// going through a field of each dataset.
//
// The copy gives what CopyTableData gives, or it is not taken: the same records in the same
// order with the same bytes (a column goes as bytes only where its layout is the target's, so no
// value converts and no field write can fail), the same refusals of a post in the log under the
// same record numbers, the same end at a source that cannot be read. It is not taken where the
// datasets could do something of their own: record events of the database (the cursor route
// refuses them), a progress handler on the source, a calculated or lookup column, a column whose
// layout differs (a conversion), a BLOB column.
#include <exception>
#include <utility>
#include <vector>

#include "classlib/DBFields.h"
#include "classlib/Format.h"
#include "components/TolvanCursorInsert.h"
#include "components/TolvanDataSet.h"
#include "components/TolvanTable.h"
#include "components/TolvanTableCopy.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "schema/TolvanCursor.h"
#include "sql/TolvanRowCopy.h"
#include "sql/TolvanSQLInsert.h"
#include "storage/local/TolvanLocalCursor.h"

namespace tolvan {

namespace {

// The message of the exception being handled, as the copy's log writes it.
AnsiString CurrentMessage() {
  try {
    throw;
  } catch (const std::exception& E) {
    return E.what();
  } catch (...) {
    return AnsiString(SUnknownError);
  }
}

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
    From->SetToBegin();
    int64_t RecordNo = 1;
    for (bool First = true;; First = false) {
      TTolvanGetRecordResult Read;
      try {
        Read = FetchNextRecord(*From);
      } catch (...) {
        if (IsAllocationFailure())
          throw;
        if (First) {
          Log += SCannotRetrieveFirstRecord;
        } else {
          Log += "\r\n";
          Log += Format(SCannotRetrieveRecordCopyAborted, RecordNo, RecordNo - 1);
        }
        break;
      }
      if (Read != rrOK)
        break;
      Copy.CopyWithNulls(Hold.Record(), Writer.StartRecord());
      try {
        Writer.Post();
      } catch (...) {
        const bool OutOfMemory = IsAllocationFailure();
        if (!OutOfMemory)
          Log += Format(SCopyTableRecordNotImported, RecordNo, CurrentMessage());
        Writer.CancelRecord();
        if (OutOfMemory)
          throw;
      }
      ++RecordNo;
    }
  }
  Writer.Close();
  return true;
}

} // namespace tolvan
