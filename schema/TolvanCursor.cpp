/*
 * Implements the parts of TTolvanCursor that need only the cursor's own state: field values in and
 * out of a record buffer, the buffers themselves, the index id, session ownership and the record
 * layout. Every value access first turns the caller's field number into a FieldDefs position
 * (ResolveField, TableFieldNo) and then takes the buffer (CurrentBuffer), so it raises before
 * touching any bytes. GetFieldValue checks each column's bounds against FieldsOffset and
 * RecordIDOffset, so SetRecordLayout must have run for the current FieldDefs first. Operations
 * that need storage either raise a not-supported code here or leave the work to the
 * implementation's virtuals.
 */
#include "schema/TolvanCursor.h"

#include <cstring>

#include "classlib/DB.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"

namespace tolvan {

namespace {

// Every field-number check raises through here, so the message always shows the rejected number
// next to the count it was checked against.
[[noreturn]] void RaiseFieldNumber(int32_t Code, int32_t FieldNo, int32_t Count) {
  throw ETolvanException::CreateFmt(Code, SInvalidFieldNumber, FieldNo, Count);
}

// Adds with a check instead of letting the sum wrap: for example, INT32_MAX - 2 plus 5 raises
// EIntOverflow rather than giving a negative size.
int32_t CheckedSum(int32_t A, int32_t B) {
  int32_t Sum;
  if (__builtin_add_overflow(A, B, &Sum))
    throw EIntOverflow(std::string(SysConst::SIntOverflow));
  return Sum;
}

} // namespace

TTolvanCursor::~TTolvanCursor() = default;

// --- operations with a base behaviour -----------------------------------------------------------

void TTolvanCursor::ReplaceTable(std::string_view) {
  // A cursor without storage of its own has no table to put anywhere.
  throw ETolvanException::Create(ErrReplaceTableNotImplemented, SNotImplementedYet);
}

// Only the FieldDefs copy changes; VisibleFieldDefs and the stored table are left as they are.
void TTolvanCursor::RenameField(std::string_view OldName, std::string_view NewName) {
  TTolvanFieldDef* Def = FFieldDefs.FindByName(OldName);
  if (!Def)
    throw ETolvanException::CreateFmt(ErrRenameFieldNotFound, SFieldNotFound, OldName);
  const std::string_view Name = NewName;
  // A hit on Def itself is allowed, so renaming "name" to "Name" passes this check.
  const TTolvanFieldDef* Other = FFieldDefs.FindByName(Name);
  // The column itself may take another case of its own name.
  if (Other && Other != Def)
    throw ETolvanException::CreateFmt(ErrRenameFieldExists, SCannotRenameFieldAlreadyExists,
                                      OldName, Name);
  Def->SetName(Name);
}

void TTolvanCursor::CreateIndexForFields(const TStringList*, AnsiString&) {
  throw ETolvanException::Create(ErrCreateIndexForFields, SOperationNotSupported);
}

void TTolvanCursor::SetMasterFields(const TStringList*, int32_t) {
  throw ETolvanException::Create(ErrSetMasterFields, SOperationNotSupported);
}

// --- field values -------------------------------------------------------------------------------

uint8_t* TTolvanCursor::CurrentBuffer() const {
  if (!FRecordBuffer)
    throw EDatabaseError(std::string(SCursorHasNoRecordBuffer));
  return FRecordBuffer;
}

// There are two checks. With 3 visible fields, FieldNo 3 raises with (3, 3). A visible field whose
// TableFieldNo is 7 in a table of 5 columns raises with (7, 5), so the column number is reported,
// not FieldNo.
int32_t TTolvanCursor::TableFieldNo(int32_t FieldNo, int32_t Code) const {
  const int32_t Visible = FVisibleFieldDefs.Count();
  if (FieldNo < 0 || FieldNo >= Visible)
    RaiseFieldNumber(Code, FieldNo, Visible);
  const int32_t No = FVisibleFieldDefs.Items(FieldNo).TableFieldNo();
  if (No < 0 || No >= FFieldDefs.Count())
    RaiseFieldNumber(Code, No, FFieldDefs.Count());
  return No;
}

// Table numbering checks FieldNo against FieldDefs directly; visible numbering goes through
// TableFieldNo and its two checks.
int32_t TTolvanCursor::ResolveField(int32_t FieldNo, bool TableNumbering, int32_t TableCode,
                                    int32_t VisibleCode) const {
  if (!TableNumbering)
    return TableFieldNo(FieldNo, VisibleCode);
  if (FieldNo < 0 || FieldNo >= FFieldDefs.Count())
    RaiseFieldNumber(TableCode, FieldNo, FFieldDefs.Count());
  return FieldNo;
}

void TTolvanCursor::GetFieldValue(TTolvanVariant& Value, int32_t FieldNo, bool TableNumbering,
                                  bool Copy) {
  const int32_t No =
      ResolveField(FieldNo, TableNumbering, ErrGetFieldValueTableFieldNo, ErrGetFieldValueFieldNo);
  const TTolvanFieldDef& Def = FFieldDefs.Items(No);
  uint8_t* Buffer = CurrentBuffer();
  // A column outside the layout would send the read past the record.
  const int64_t End = int64_t(Def.BufferOffset()) + Def.DataSize();
  // The sum is taken in 64 bits so that a large offset cannot wrap it. For example, offset 10 with
  // size 8 and RecordIDOffset 16 ends at 18 and raises. This check comes before the null test, so
  // even a null column with a bad layout raises.
  if (Def.DataSize() <= 0 || Def.BufferOffset() < FFieldsOffset || End > FRecordIDOffset)
    throw ETolvanException::CreateFmt(ErrGetFieldDataCopy, SErrorGettingFieldData, No,
                                      Def.BufferOffset(), Def.DataSize());
  // The null bit is tested before the BLOB test, so a null BLOB column never opens a reader.
  if (IsFieldNull(Buffer, No)) {
    Value.Clear(Def.BaseType());
    return;
  }
  if (Def.IsBlob()) {
    ReadBlobValue(Value, No, Def);
    return;
  }
  int32_t Size = Def.DataSize();
  if (Def.BaseType() == tvtVarBytes) {
    // The value, not its padding; a column of zeros holds none.
    Size = VarBytesLength(Buffer + Def.BufferOffset(), Size);
    if (Size == 0) {
      Value.Clear(Def.BaseType());
      return;
    }
  }
  Value.SetBuffer(Buffer + Def.BufferOffset(), Size, Def.BaseType(), Copy, false);
}

// A nil stream and an empty stream both give a null value.
void TTolvanCursor::ReadBlobValue(TTolvanVariant& Value, int32_t TableFieldNo,
                                  const TTolvanFieldDef& Def) {
  std::unique_ptr<TTolvanStream> Stream = OpenBlobReader(TableFieldNo);
  const int64_t Size = Stream ? Stream->Size() : 0;
  if (Size <= 0) {
    Value.Clear(Def.BaseType());
    return;
  }
  // Text values carry a terminator behind the content; the value's size is the content's.
  const int32_t Terminator = Def.BaseType() == tvtWideMemo ? 2 : 1;
  // Keeps Size + Terminator, and the int32 cast at the end, within 32 bits. A WIDEMEMO of 10 bytes
  // takes a 12-byte block with zeros at 10 and 11, and its DataSize is 10.
  if (Size > INT32_MAX - Terminator)
    throw ERangeError(std::string(SysConst::SRangeError));
  // The unique_ptr frees the block if positioning or reading raises; ownership passes to Value
  // only at AttachBuffer.
  std::unique_ptr<uint8_t, TTolvanMemDeleter> Block(
      static_cast<uint8_t*>(MemoryManager.GetMem(Size + Terminator)));
  SetStreamPosition(*Stream, 0, ErrBlobValueRead);
  ReadStreamBuffer(Block.get(), Size, *Stream, ErrBlobValueRead);
  std::memset(Block.get() + Size, 0, size_t(Terminator));
  Value.Clear(Def.BaseType());
  Value.AttachBuffer(Block.release(), int32_t(Size));
}

void TTolvanCursor::SetCursorFieldValue(TTolvanVariant& Value, int32_t FieldNo, uint8_t* Buffer,
                                        bool TableNumbering) {
  const int32_t No =
      ResolveField(FieldNo, TableNumbering, ErrSetFieldValueTableFieldNo, ErrSetFieldValueFieldNo);
  const TTolvanFieldDef& Def = FFieldDefs.Items(No);
  uint8_t* Target = Buffer ? Buffer : CurrentBuffer();
  // The null case is handled before the BLOB refusal, which is why a BLOB column accepts a null.
  if (Value.IsNull()) {
    WriteFieldData(Def, No, FFieldsOffset, FRecordIDOffset, nullptr, 0, Target);
    return;
  }
  // The error reports FieldNo as the caller gave it, not the resolved column.
  if (Def.IsBlob())
    throw ETolvanException::CreateFmt(TableNumbering ? ErrSetBlobValueTableFieldNo
                                                     : ErrSetBlobValueFieldNo,
                                      SSettingBlobValueNotAllowed, FieldNo, FTableName);
  // Converted before anything is written: a failed conversion leaves the record as it was.
  Value.CastTo(Def.BaseType());
  WriteFieldData(Def, No, FFieldsOffset, FRecordIDOffset, Value.Data(), Value.DataSize(), Target);
}

// The native accessors take visible numbering only.
bool TTolvanCursor::GetFieldNative(int32_t FieldNo, const uint8_t* Buffer, void* Destination) {
  const int32_t No = TableFieldNo(FieldNo, ErrGetFieldNativeFieldNo);
  return GetFieldData(No, FFieldDefs, Destination, Buffer ? Buffer : CurrentBuffer());
}

bool TTolvanCursor::GetFieldNative(int32_t FieldNo, const uint8_t* Buffer,
                                   WideString& Destination) {
  const int32_t No = TableFieldNo(FieldNo, ErrGetFieldNativeFieldNo);
  return GetFieldData(No, FFieldDefs, Destination, Buffer ? Buffer : CurrentBuffer());
}

void TTolvanCursor::SetFieldNative(int32_t FieldNo, const void* Source, uint8_t* Buffer) {
  const int32_t No = TableFieldNo(FieldNo, ErrSetFieldNativeFieldNo);
  SetFieldData(No, FFieldDefs, Source, Buffer ? Buffer : CurrentBuffer());
}

void TTolvanCursor::SetFieldNative(int32_t FieldNo, std::u16string_view Source, uint8_t* Buffer) {
  const int32_t No = TableFieldNo(FieldNo, ErrSetFieldNativeFieldNo);
  SetFieldData(No, FFieldDefs, Source, Buffer ? Buffer : CurrentBuffer());
}

void TTolvanCursor::SetFieldNative(int32_t FieldNo, std::span<const uint8_t> Bytes,
                                   uint8_t* Buffer) {
  const int32_t No = TableFieldNo(FieldNo, ErrSetFieldNativeFieldNo);
  // An empty span may have no data: the column still gets a (null) value, not "no source".
  static constexpr uint8_t None = 0;
  // A span longer than INT32_MAX bytes is passed on as INT32_MAX bytes.
  const int32_t Size = int32_t(std::min<size_t>(Bytes.size(), size_t(INT32_MAX)));
  WriteFieldData(No, FFieldDefs, Bytes.empty() ? &None : Bytes.data(), Size,
                 Buffer ? Buffer : CurrentBuffer());
}

// --- buffers and state --------------------------------------------------------------------------

uint8_t* TTolvanCursor::AllocRecordBuffer() {
  // WorkBuffer is made once, with the RecordSize of the first call. Later calls, even after
  // SetCalcFieldsSize, do not resize it. Each returned block belongs to the caller.
  if (!FWorkBuffer)
    FWorkBuffer.reset(static_cast<uint8_t*>(MemoryManager.AllocMem(FRecordSize)));
  return static_cast<uint8_t*>(MemoryManager.AllocMem(FRecordSize));
}

void TTolvanCursor::FreeRecordBuffer(uint8_t*& Buffer) {
  // FreeAndNillMem also sets Buffer to nil, so freeing the same variable again does nothing.
  if (Buffer)
    MemoryManager.FreeAndNillMem(Buffer);
}

uint8_t* TTolvanCursor::AllocBookmarkBuffer() {
  return static_cast<uint8_t*>(MemoryManager.AllocMem(BookmarkRecordSize()));
}

void TTolvanCursor::ClearRecordBuffer(uint8_t* Buffer) {
  // Clears BookmarkRecordSize bytes, which end at the record id; the bytes from there to
  // RecordSize (the trailer and the calculated fields) keep their contents.
  std::memset(Buffer, 0, size_t(BookmarkRecordSize()));
  InitRecord(Buffer, false);
}

void TTolvanCursor::SetIndexName(std::string_view Name) {
  if (FIndexName != Name)
    FIndexName = Name;
  const TTolvanIndexDef* Def = FIndexDefs.FindByName(Name);
  // The store is relaxed because the id is the only value RenewIndexID shares across threads. -1
  // makes CursorHasIndex false.
  FIndexID.store(Def ? Def->ObjectID() : -1, std::memory_order_relaxed);
}

void TTolvanCursor::RenewIndexID(const TTolvanIndexDefs& Current) {
  // An empty IndexName skips the lookup and stores -1.
  const TTolvanIndexDef* Def = FIndexName.empty() ? nullptr : Current.FindByName(FIndexName);
  FIndexID.store(Def ? Def->ObjectID() : -1, std::memory_order_relaxed);
}

void TTolvanCursor::SetSession(TTolvanBaseSession* Value) noexcept {
  // Passing the owned session back keeps it owned; passing any other session first frees the owned
  // one.
  if (FOwnedSession && FOwnedSession.get() != Value)
    FOwnedSession.reset();
  FSession = Value;
}

void TTolvanCursor::AdoptSession(std::unique_ptr<TTolvanBaseSession> Value) noexcept {
  // Any session owned before is freed here.
  FOwnedSession = std::move(Value);
  FSession = FOwnedSession.get();
}

std::unique_ptr<TTolvanBaseSession> TTolvanCursor::ReleaseOwnedSession() noexcept {
  // For a borrowed session, Session is left as it is and nil is returned.
  if (FOwnedSession)
    FSession = nullptr;
  return std::move(FOwnedSession);
}

void TTolvanCursor::SetRecordLayout() {
  FFieldDefs.CalcLayout();
  const int32_t E = FFieldDefs.RecordBufferSize();
  // The sum is checked before any field is assigned, so an overflow leaves all four values
  // unchanged. FieldDefs has already been laid out at that point.
  const int32_t Size = CheckedSum(E, RecordTrailerSize);
  FFieldsOffset = FFieldDefs.NullBitmapSize();
  FRecordIDOffset = E;
  FRecordSize = Size;
  // Setting this equal to RecordSize drops any calculated-field size that SetCalcFieldsSize added
  // earlier.
  FCalcFieldsOffset = Size;
}

void TTolvanCursor::StoreRange(uint8_t* StartKey, uint8_t* EndKey, int32_t StartKeyFieldCount,
                               int32_t EndKeyFieldCount, bool StartExclusive,
                               bool EndExclusive) noexcept {
  FRangeStartKey = StartKey;
  FRangeEndKey = EndKey;
  FRangeStartKeyFieldCount = StartKeyFieldCount;
  FRangeEndKeyFieldCount = EndKeyFieldCount;
  FRangeStartExclusive = StartExclusive;
  FRangeEndExclusive = EndExclusive;
}

TTolvanGetRecordResult TTolvanCursor::WalkMatchingRecords(TTolvanGetRecordMode Mode,
                                                          const TTolvanScanSearchCondition* Condition,
                                                          const std::function<bool()>& Visit) {
  // The base cannot search by a key condition, so it answers rrMissing without moving or reading.
  if (Condition)
    return rrMissing;
  for (;;) {
    const TTolvanGetRecordResult Result = GetMatchingRecord(Mode);
    // Returns rrOK for the record Visit stopped at, or the end result that GetMatchingRecord gave.
    if (Result != rrOK || !Visit())
      return Result;
  }
}

} // namespace tolvan
