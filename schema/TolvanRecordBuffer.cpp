/*
 * Moves column values between a record buffer and a caller's native buffers, and keeps the null
 * bitmap. Every reader and writer first resolves the field number (CheckedField) and sorts the
 * column by its base type (KindOf). It then checks that the column lies inside the layout's fields
 * part and that the asked form fits the kind, raising before any byte changes. Writers share
 * WriteColumn, which measures the source, cuts it to the column, zero-fills the rest and sets or
 * clears the null bit; readers copy out only when the null bit is clear. LaidOut is the one bounds
 * test behind the readers, the writers, MakeNull and ClearNullColumns.
 */
#include "schema/TolvanRecordBuffer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"

namespace tolvan {

namespace {

// The copy rules a column can follow; KindOf picks one per column.
enum class TColumnKind { Narrow, Wide, Blob, VarBytes, Fixed };

// Tests run in this order and the first match wins, so tvtChar and tvtString are narrow text and
// tvtVarBytes is VarBytes whatever the later predicates say of them; a type matching none is
// copied as DataSize fixed bytes.
TColumnKind KindOf(const TTolvanFieldDef& Def) noexcept {
  const TTolvanValueType T = Def.BaseType();
  if (T == tvtChar || T == tvtString)
    return TColumnKind::Narrow;
  if (T == tvtVarBytes)
    return TColumnKind::VarBytes;
  if (IsWideStringValueType(T))
    return TColumnKind::Wide;
  if (IsBlobValueType(T))
    return TColumnKind::Blob;
  return TColumnKind::Fixed;
}

// Shared range check of readers and writers; Code picks the reading (10000) or writing (10004)
// number.
const TTolvanFieldDef& CheckedField(int32_t FieldNo, const TTolvanFieldDefs& Defs, int32_t Code) {
  if (FieldNo < 0 || FieldNo >= Defs.Count())
    throw ETolvanException::CreateFmt(Code, SInvalidFieldNumber, FieldNo, Defs.Count());
  return Defs.Items(FieldNo);
}

[[noreturn]] void RaiseCopy(int32_t Code, int32_t FieldNo, const TTolvanFieldDef& Def) {
  throw ETolvanException::CreateFmt(Code, SErrorGettingFieldData, FieldNo, Def.BufferOffset(),
                                    Def.DataSize());
}

// The column lies inside the fields part of a layout.
bool LaidOut(const TTolvanFieldDef& Def, int32_t FieldsBegin, int32_t FieldsEnd) noexcept {
  // Computed in 64 bits so Offset + Size cannot overflow. Example: with a 1-byte bitmap and
  // FieldsEnd 27, a column at 23 of size 4 fits, one at 24 of size 4 does not.
  const int64_t Offset = Def.BufferOffset();
  const int64_t Size = Def.DataSize();
  return Size > 0 && Offset >= FieldsBegin && Offset + Size <= FieldsEnd;
}

bool LaidOut(const TTolvanFieldDef& Def, const TTolvanFieldDefs& Defs) noexcept {
  return LaidOut(Def, Defs.NullBitmapSize(), Defs.RecordBufferSize());
}

// Reading: the column must be laid out and, when Wide is asked, be wide text (and otherwise
// not be).
const TTolvanFieldDef& ReadableField(int32_t FieldNo, const TTolvanFieldDefs& Defs, bool Wide,
                                     TColumnKind& Kind) {
  const TTolvanFieldDef& Def = CheckedField(FieldNo, Defs, ErrGetFieldDataFieldNo);
  Kind = KindOf(Def);
  // Kind is set before the check so the error code can depend on it: narrow text gets the
  // text-copy code.
  if ((Kind == TColumnKind::Wide) != Wide || !LaidOut(Def, Defs))
    RaiseCopy(Kind == TColumnKind::Narrow ? ErrGetFieldDataTextCopy : ErrGetFieldDataCopy, FieldNo,
              Def);
  return Def;
}

// Writing: as reading, and a BLOB column takes no bytes here.
void CheckWritable(int32_t FieldNo, const TTolvanFieldDef& Def, int32_t FieldsBegin,
                   int32_t FieldsEnd, TColumnKind Kind, bool WideForm) {
  const bool Text = Kind == TColumnKind::Narrow || Kind == TColumnKind::Wide;
  // The wide form takes only wide text, and the untyped form takes anything but wide text.
  const bool FormFits = WideForm ? Kind == TColumnKind::Wide : Kind != TColumnKind::Wide;
  if (Kind == TColumnKind::Blob || !FormFits || !LaidOut(Def, FieldsBegin, FieldsEnd))
    RaiseCopy(Text ? ErrSetFieldDataTextCopy : ErrSetFieldDataCopy, FieldNo, Def);
}

void CheckWritable(int32_t FieldNo, const TTolvanFieldDef& Def, const TTolvanFieldDefs& Defs,
                   TColumnKind Kind, bool WideForm) {
  CheckWritable(FieldNo, Def, Defs.NullBitmapSize(), Defs.RecordBufferSize(), Kind, WideForm);
}

constexpr bool IsHighSurrogate(uint16_t Unit) noexcept { return Unit >= 0xD800 && Unit <= 0xDBFF; }

// Units of wide text at P before the first zero unit, looking at no more than MaxUnits. P may
// be unaligned.
int32_t WideLength(const uint8_t* P, int32_t MaxUnits) noexcept {
  for (int32_t I = 0; I < MaxUnits; ++I)
    if (P[2 * I] == 0 && P[2 * I + 1] == 0)
      return I;
  return MaxUnits;
}

// Text of Length units cut to Room units, not splitting a surrogate pair.
int32_t CutWide(const uint8_t* P, int32_t Length, int32_t Room) noexcept {
  if (Length <= Room)
    return Length;
  int32_t Keep = Room;
  // Only the last kept unit is examined: a high surrogate there would lose its low half past Room,
  // so the pair is dropped whole. Example: Room 10 with unit 9 in 0xD800..0xDBFF keeps 9 units.
  if (Keep > 0 && IsHighSurrogate(LoadLE<uint16_t>(P + 2 * (Keep - 1))))
    --Keep;
  return Keep;
}

// Kind checked, the column laid out and not BLOB; Source holds SourceSize bytes (may be nil
// when SourceSize is 0).
void WriteColumn(int32_t FieldNo, const TTolvanFieldDef& Def, TColumnKind Kind, const void* Source,
                 int32_t SourceSize, uint8_t* Buffer) {
  uint8_t* Column = Buffer + Def.BufferOffset();
  const int32_t Size = Def.DataSize();
  const auto* S = static_cast<const uint8_t*>(Source);
  // A negative SourceSize counts as no bytes, so nothing is read and text becomes null.
  const int32_t Available = std::max(SourceSize, 0);
  int32_t Keep; // bytes taken from the source
  if (Kind == TColumnKind::Narrow) {
    const void* Zero = Available ? std::memchr(S, 0, size_t(Available)) : nullptr;
    const int32_t Length = Zero ? int32_t(static_cast<const uint8_t*>(Zero) - S) : Available;
    if (Length == 0) {
      SetColumnNull(Buffer, Def, FieldNo);
      return;
    }
    // One byte stays for the terminator: Varchar(10) has DataSize 11 and keeps at most 10
    // characters; the memset below writes the terminator and padding.
    Keep = std::min(Length, Size - 1);
  } else if (Kind == TColumnKind::Wide) {
    // An odd trailing byte is ignored: only Available / 2 whole units are searched.
    const int32_t Length = Available ? WideLength(S, Available / 2) : 0;
    if (Length == 0) {
      SetColumnNull(Buffer, Def, FieldNo);
      return;
    }
    // Room is Size / 2 - 1 units, leaving one zero unit as terminator; the kept units are turned
    // back into bytes.
    Keep = 2 * CutWide(S, Length, Size / 2 - 1);
  } else if (Kind == TColumnKind::VarBytes) {
    Keep = std::min(Available, Size);
    if (Keep == 0) {
      SetFieldNull(Buffer, FieldNo, true);
      return;
    }
    // Checked before any byte moves, so a refused value leaves the column as it was.
    CheckVarBytesValue(Def, std::span<const uint8_t>(S, size_t(Keep)));
  } else {
    Keep = std::min(Available, Size);
  }
  // The source may lie in the same buffer.
  if (Keep > 0)
    std::memmove(Column, S, size_t(Keep));
  // Zero-filling to the column's end makes equal values give equal bytes, which SameColumnBytes
  // and VarBytesLength rely on.
  std::memset(Column + Keep, 0, size_t(Size - Keep));
  SetFieldNull(Buffer, FieldNo, false);
}

// A nil source: the column's bytes are zeroed only when the layout holds them (a column added
// after the layout was made has no bytes in this buffer).
void MakeNull(const TTolvanFieldDef& Def, int32_t FieldNo, int32_t FieldsBegin, int32_t FieldsEnd,
              uint8_t* Buffer) noexcept {
  if (LaidOut(Def, FieldsBegin, FieldsEnd))
    SetColumnNull(Buffer, Def, FieldNo);
  else
    SetFieldNull(Buffer, FieldNo, true);
}

} // namespace

int32_t VarBytesLength(const void* Column, int32_t Size) noexcept {
  const auto* P = static_cast<const uint8_t*>(Column);
  // Trailing zeros are padding: bytes {5, 0, 7, 0, 0} with Size 5 give 3, the inner zero staying
  // part of the value.
  while (Size > 0 && P[Size - 1] == 0)
    --Size;
  return std::max(Size, 0);
}

void CheckVarBytesValue(const TTolvanFieldDef& Def, std::span<const uint8_t> Value) {
  // The value is measured as it would be cut to DataSize: with DataSize 4, {1, 2, 0, 9, 9} keeps
  // {1, 2, 0, 9} and passes, while {1, 0} raises.
  const size_t Kept = std::min(Value.size(), size_t(std::max(Def.DataSize(), 0)));
  if (Kept > 0 && Value[Kept - 1] == 0)
    throw ETolvanException::CreateFmt(ErrVarBytesEndsInZero, SVarBytesEndsInZero, Def.Name());
}

void SetAllNull(uint8_t* Buffer, int32_t FieldCount) noexcept {
  // Whole bytes are set, so 9 columns set all 16 bits of two bytes; readers such as
  // ClearNullColumns must stop at the column count.
  if (FieldCount > 0)
    std::memset(Buffer, 0xFF, (size_t(FieldCount) + 7) / 8);
}

void SetColumnNull(uint8_t* Buffer, const TTolvanFieldDef& Def, int32_t FieldNo) noexcept {
  if (Def.DataSize() > 0 && Def.BufferOffset() > 0)
    std::memset(Buffer + Def.BufferOffset(), 0, size_t(Def.DataSize()));
  SetFieldNull(Buffer, FieldNo, true);
}

void ClearNullColumns(uint8_t* Buffer, const TTolvanFieldDefs& Defs) noexcept {
  // Every stored write and every loaded record passes here: eight null bits are tested at once,
  // and a column's definition is looked up only when its bit is set.
  const int32_t N = Defs.Count();
  for (int32_t Byte = 0; Byte * 8 < N; ++Byte) {
    // Bits &= Bits - 1 drops the lowest set bit each turn and countr_zero gives its position: byte
    // 1 holding 0b101 visits columns 8 and 10.
    for (uint32_t Bits = Buffer[Byte]; Bits != 0; Bits &= Bits - 1) {
      const int32_t I = Byte * 8 + std::countr_zero(Bits);
      // Set bits past the last column, as SetAllNull leaves them, end the scan.
      if (I >= N)
        break;
      const TTolvanFieldDef& Def = Defs.Items(I);
      // A column outside the layout has no bytes in this buffer to clear.
      if (LaidOut(Def, Defs))
        std::memset(Buffer + Def.BufferOffset(), 0, size_t(Def.DataSize()));
    }
  }
}

void InitNullRecord(uint8_t* Buffer, int32_t FieldCount, int32_t FieldsEnd) noexcept {
  // The zeroing covers the bitmap too, so SetAllNull must come after it.
  if (FieldsEnd > 0)
    std::memset(Buffer, 0, size_t(FieldsEnd));
  SetAllNull(Buffer, FieldCount);
}

bool GetFieldData(int32_t FieldNo, const TTolvanFieldDefs& Defs, void* Destination,
                  const uint8_t* Buffer) {
  TColumnKind Kind;
  const TTolvanFieldDef& Def = ReadableField(FieldNo, Defs, false, Kind);
  if (IsFieldNull(Buffer, FieldNo))
    return false;
  // A nil Destination lets a caller test for null without a copy; a BLOB column's reference is not
  // handed out here.
  if (!Destination || Kind == TColumnKind::Blob)
    return true;
  const uint8_t* Column = Buffer + Def.BufferOffset();
  const int32_t Size = Def.DataSize();
  auto* D = static_cast<uint8_t*>(Destination);
  if (Kind == TColumnKind::Narrow) {
    // Destination must hold DataSize bytes: up to Size - 1 text bytes, then the terminator written
    // after them.
    const size_t Room = size_t(Size - 1);
    const void* Zero = std::memchr(Column, 0, Room);
    const size_t Length = Zero ? size_t(static_cast<const uint8_t*>(Zero) - Column) : Room;
    std::memcpy(D, Column, Length);
    D[Length] = 0;
  } else {
    std::memcpy(D, Column, size_t(Size));
  }
  return true;
}

bool GetFieldData(int32_t FieldNo, const TTolvanFieldDefs& Defs, WideString& Destination,
                  const uint8_t* Buffer) {
  TColumnKind Kind;
  const TTolvanFieldDef& Def = ReadableField(FieldNo, Defs, true, Kind);
  if (IsFieldNull(Buffer, FieldNo))
    return false;
  const uint8_t* Column = Buffer + Def.BufferOffset();
  const int32_t Room = Def.DataSize() / 2 - 1;
  const int32_t Length = WideLength(Column, Room);
  // Passing Room + 1 as the length makes CutWide check the last unit when no terminator lies
  // within Room units, so a trailing high surrogate is dropped.
  const int32_t Keep = Length < Room ? Length : CutWide(Column, Room + 1, Room);
  Destination.resize(size_t(Keep));
  std::memcpy(Destination.data(), Column, size_t(Keep) * 2);
  return true;
}

void SetFieldData(int32_t FieldNo, const TTolvanFieldDefs& Defs, const void* Source,
                  uint8_t* Buffer) {
  const TTolvanFieldDef& Def = CheckedField(FieldNo, Defs, ErrSetFieldDataFieldNo);
  if (!Source) {
    // The null path skips the kind and form checks, so any column, a BLOB included, can be made
    // null.
    MakeNull(Def, FieldNo, Defs.NullBitmapSize(), Defs.RecordBufferSize(), Buffer);
    return;
  }
  const TColumnKind Kind = KindOf(Def);
  CheckWritable(FieldNo, Def, Defs, Kind, false);
  int32_t SourceSize = Def.DataSize();
  // Only what the column can keep is looked at, and nothing past the terminator; one byte at
  // least, to tell an empty text from a cut one.
  if (Kind == TColumnKind::Narrow)
    SourceSize =
        int32_t(strnlen(static_cast<const char*>(Source), size_t(std::max(SourceSize - 1, 1))));
  else if (Kind == TColumnKind::VarBytes)
    SourceSize = VarBytesLength(Source, SourceSize);
  WriteColumn(FieldNo, Def, Kind, Source, SourceSize, Buffer);
}

void SetFieldData(int32_t FieldNo, const TTolvanFieldDefs& Defs, std::u16string_view Source,
                  uint8_t* Buffer) {
  const TTolvanFieldDef& Def = CheckedField(FieldNo, Defs, ErrSetFieldDataFieldNo);
  const TColumnKind Kind = KindOf(Def);
  CheckWritable(FieldNo, Def, Defs, Kind, true);
  // Clamped so that the byte count Units * 2 fits in int32_t.
  const size_t Units = std::min(Source.size(), size_t(INT32_MAX / 2));
  WriteColumn(FieldNo, Def, Kind, Source.data(), int32_t(Units * 2), Buffer);
}

void WriteFieldData(int32_t FieldNo, const TTolvanFieldDefs& Defs, const void* Source,
                    int32_t SourceSize, uint8_t* Buffer) {
  const TTolvanFieldDef& Def = CheckedField(FieldNo, Defs, ErrSetFieldDataFieldNo);
  if (!Source) {
    MakeNull(Def, FieldNo, Defs.NullBitmapSize(), Defs.RecordBufferSize(), Buffer);
    return;
  }
  const TColumnKind Kind = KindOf(Def);
  // The form follows from the kind, so only a BLOB column or one outside the layout is refused
  // here.
  CheckWritable(FieldNo, Def, Defs, Kind, Kind == TColumnKind::Wide);
  WriteColumn(FieldNo, Def, Kind, Source, SourceSize, Buffer);
}

// Takes Def and FieldNo as the caller resolved them; only the given bounds and the kind are
// checked, so a layout other than the current Defs can be written.
void WriteFieldData(const TTolvanFieldDef& Def, int32_t FieldNo, int32_t FieldsBegin,
                    int32_t FieldsEnd, const void* Source, int32_t SourceSize, uint8_t* Buffer) {
  if (!Source) {
    MakeNull(Def, FieldNo, FieldsBegin, FieldsEnd, Buffer);
    return;
  }
  const TColumnKind Kind = KindOf(Def);
  CheckWritable(FieldNo, Def, FieldsBegin, FieldsEnd, Kind, Kind == TColumnKind::Wide);
  WriteColumn(FieldNo, Def, Kind, Source, SourceSize, Buffer);
}

} // namespace tolvan
