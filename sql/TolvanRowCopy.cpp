// TTolvanRowCopy: the column map and the byte copy.
#include "sql/TolvanRowCopy.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "classlib/DBConsts.h"

#include "foundation/TolvanMemory.h"
#include "foundation/TolvanTypesRoutines.h"
#include "schema/TolvanCursor.h"
#include "schema/TolvanRecordBuffer.h"
#include "storage/local/TolvanLocalCursor.h"

namespace tolvan {

// Refuses BLOBs, a differing base type or width and a non-positive size, so no reference column
// and no empty column enters a map. Among the rest, equal declared types pass, and so does an
// AUTOINC source whose value type maps back to the target's declared type.
bool TTolvanRowCopy::SameLayout(const TTolvanFieldDef& Source,
                                const TTolvanFieldDef& Target) noexcept {
  if (Source.IsBlob() || Target.IsBlob() || Source.BaseType() != Target.BaseType() ||
      Source.DataSize() != Target.DataSize() || Source.DataSize() <= 0)
    return false;
  if (Source.FieldType() == Target.FieldType())
    return true;
  // A result keeps an AUTOINC column as a plain column of its value type: the same bytes.
  return Source.IsAutoinc() && !Target.IsAutoinc() &&
         FieldTypeOfValueType(ValueTypeOfFieldType(Source.FieldType())) == Target.FieldType();
}

namespace {

// The table field number of visible field No, or -1.
int32_t TableNo(const TTolvanCursor& Cursor, int32_t No) {
  const TTolvanFieldDefs& Visible = Cursor.VisibleFieldDefs();
  if (No < 0 || No >= Visible.Count())
    return -1;
  // A visible field with no table field, or one past the cursor's field definitions, gives -1,
  // which makes AddColumn refuse the pair.
  const int32_t T = Visible.Items(No).TableFieldNo();
  return T >= 0 && T < Cursor.FieldDefs().Count() ? T : -1;
}

} // namespace

bool TTolvanRowCopy::AddColumn(const TTolvanCursor& Source, int32_t FromNo,
                               const TTolvanCursor& Target, int32_t ToNo,
                               std::vector<TColumn>& Columns) {
  // Visible numbers become table numbers here, because the offsets and the null bits Copy reads
  // are indexed by table field.
  const int32_t From = TableNo(Source, FromNo);
  const int32_t To = TableNo(Target, ToNo);
  if (From < 0 || To < 0)
    return false;
  const TTolvanFieldDef& S = Source.FieldDefs().Items(From);
  const TTolvanFieldDef& T = Target.FieldDefs().Items(To);
  if (!SameLayout(S, T))
    return false;
  // A column outside either layout would carry the copy past a record.
  if (S.BufferOffset() < Source.FieldsOffset() ||
      int64_t(S.BufferOffset()) + S.DataSize() > Source.RecordIDOffset() ||
      T.BufferOffset() < Target.FieldsOffset() ||
      int64_t(T.BufferOffset()) + T.DataSize() > Target.RecordIDOffset())
    return false;
  // The column keeps numbers, offsets and a size, and nothing from either cursor.
  Columns.push_back({From, To, S.BufferOffset(), T.BufferOffset(), S.DataSize()});
  return true;
}

bool TTolvanRowCopy::Build(const TTolvanCursor& Source, std::span<const int32_t> Fields,
                           const TTolvanCursor& Target) {
  // Cleared first and filled only from a complete local vector, so any false return leaves the map
  // empty.
  FColumns.clear();
  // Every target column must be fed: a target with 3 visible fields and a Fields list of 2 fails
  // here.
  if (int64_t(Fields.size()) != Target.VisibleFieldDefs().Count())
    return false;
  std::vector<TColumn> Columns;
  Columns.reserve(Fields.size());
  // One column that cannot go as bytes abandons the whole map.
  for (size_t I = 0; I < Fields.size(); ++I)
    if (!AddColumn(Source, Fields[I], Target, int32_t(I), Columns))
      return false;
  FColumns = std::move(Columns);
  return true;
}

bool TTolvanRowCopy::BuildPairs(const TTolvanCursor& Source,
                                std::span<const std::pair<int32_t, int32_t>> Pairs,
                                const TTolvanCursor& Target) {
  FColumns.clear();
  std::vector<TColumn> Columns;
  Columns.reserve(Pairs.size());
  // Target fields left out of Pairs keep what the target record already holds.
  for (const auto& [From, To] : Pairs)
    if (!AddColumn(Source, From, Target, To, Columns))
      return false;
  FColumns = std::move(Columns);
  return true;
}

void TTolvanRowCopy::Copy(const uint8_t* Source, uint8_t* Target) const noexcept {
  for (const TColumn& C : FColumns) {
    // A null source leaves the target column's bytes and null bit as the caller's new-record
    // initialisation set them.
    if (IsFieldNull(Source, C.SourceNo))
      continue;
    // The bounds checked in AddColumn hold only for buffers of the two layouts the map was built
    // from.
    std::memcpy(Target + C.TargetOffset, Source + C.SourceOffset, size_t(C.Size));
    SetFieldNull(Target, C.TargetNo, false);
  }
}

void TTolvanRowCopy::CopyWithNulls(const uint8_t* Source, uint8_t* Target) const noexcept {
  for (const TColumn& C : FColumns) {
    const bool Null = IsFieldNull(Source, C.SourceNo);
    if (Null)
      std::memset(Target + C.TargetOffset, 0, size_t(C.Size));
    else
      std::memcpy(Target + C.TargetOffset, Source + C.SourceOffset, size_t(C.Size));
    // The null bit is written both ways, so a target column that was set becomes null when its
    // source is null.
    SetFieldNull(Target, C.TargetNo, Null);
  }
}

TTolvanResultWriter::TTolvanResultWriter(TTolvanCursor& Result, bool Batched)
    : FCursor(Result), FSaved(Result.RecordBuffer()) {
  FSize = size_t(Result.RecordSize());
  try {
    FTemplate = Result.AllocRecordBuffer();
    FImage = Result.AllocRecordBuffer();
    // The template is initialised once, and NewImage copies it for each row instead of
    // initialising the record again.
    Result.InitRecord(FTemplate, true);
    // Batching needs both the request and an engine cursor; otherwise FBatch stays null and every
    // Post goes straight to PostImage.
    FLocal = Batched ? dynamic_cast<TTolvanLocalCursor*>(&Result) : nullptr;
    if (FLocal) {
      // Example: with a 200-byte record, 65536 / 200 = 327 rows per batch. A record over 65536
      // bytes still gets 1 row, and the inner max keeps a zero size from dividing.
      FBatchRows = std::max<size_t>(1, BatchBytes / std::max<size_t>(FSize, 1));
      FBatch = static_cast<uint8_t*>(TTolvanMemoryManager::GetMem(int64_t(FBatchRows * FSize)));
      FHeldImages.reserve(FBatchRows);
    }
  } catch (...) {
    TTolvanCursor::FreeRecordBuffer(FImage);
    TTolvanCursor::FreeRecordBuffer(FTemplate);
    throw;
  }
}

TTolvanResultWriter::~TTolvanResultWriter() {
  // The cursor may still point at FImage after PostImage, so its own buffer goes back before the
  // images are freed.
  FCursor.SetRecordBuffer(FSaved);
  TTolvanMemoryManager::FreeAndNillMemNoRaise(FBatch);
  TTolvanCursor::FreeRecordBuffer(FImage);
  TTolvanCursor::FreeRecordBuffer(FTemplate);
}

uint8_t* TTolvanResultWriter::NewImage() noexcept {
  // Batched, each held row gets its own slot, FHeld, in the batch block until Flush. Unbatched,
  // the one FImage is reused.
  uint8_t* Image = FBatch ? FBatch + FHeld * FSize : FImage;
  std::memcpy(Image, FTemplate, FSize);
  return Image;
}

void TTolvanResultWriter::Post() {
  if (!FBatch) {
    PostImage(FImage);
    return;
  }
  if (++FHeld == FBatchRows)
    Flush();
}

void TTolvanResultWriter::Flush() {
  if (!FBatch || FHeld == 0)
    return;
  FHeldImages.clear();
  for (size_t I = 0; I < FHeld; ++I)
    FHeldImages.push_back(FBatch + I * FSize);
  const size_t Held = FHeld;
  // Whatever happens below, the held images are spent.
  FHeld = 0;
  // A negative count counts as nothing stored, and so does any reported error. Example: 327 held
  // and 300 stored sends images 300 to 326 through PostImage one by one.
  size_t Stored = size_t(std::max<int64_t>(0, FLocal->PostRecords(FHeldImages)));
  if (FCursor.LastErrorCode() != 0)
    Stored = 0;
  for (size_t I = Stored; I < Held; ++I)
    PostImage(FHeldImages[I]);
}

void TTolvanResultWriter::PostImage(const uint8_t* Image) {
  // The cursor posts from its record buffer, so a batch slot is copied into FImage first.
  if (Image != FImage)
    std::memcpy(FImage, Image, FSize);
  FCursor.SetRecordBuffer(FImage);
  FCursor.PostRecord(true);
  if (FCursor.LastErrorCode() != 0) {
    // A kept engine exception is rethrown as it is; otherwise the cursor's error text is raised.
    if (FCursor.LastEngineError())
      std::rethrow_exception(FCursor.LastEngineError());
    DatabaseError(FCursor.LastErrorText());
  }
}

} // namespace tolvan
