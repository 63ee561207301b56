/*
 * Implements TTolvanVariant, a value kept as a type tag, a byte buffer with its size, a null flag
 * and a flag saying whether the buffer is borrowed rather than owned. Every typed setter funnels
 * into SetTypedValue, which stores the given value in the variant's own type through
 * ConvertValueBuffer. Every typed getter funnels into GetTypedValue, which converts the other way.
 * Methods that replace the buffer build the new block in a TTolvanBlockGuard before calling Clear.
 * A failed allocation or conversion therefore leaves the old value in place, and the input may
 * point into the buffer being replaced. The rest saves and loads the stream form and exchanges
 * values with class-library Variants.
 */
#include "foundation/TolvanVariant.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMemory.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanRelease.h"
#include "foundation/TolvanStreams.h"
#include "foundation/TolvanValueConvert.h"

namespace tolvan {

// GetAsExtended copies sizeof(long double) bytes back out of the tvtExtended storage form, so the
// bytes agree with what is stored only when long double has this layout.
static_assert(std::numeric_limits<long double>::digits == 64, "Extended must be the x87 format");
// The stored date-time form is 8 bytes: the Date at offset 0 and the Time at offset 4, as
// SetAsStoredDateTime and GetAsStoredDateTime lay them out.
static_assert(sizeof(TTolvanStoredDateTime) == 8);

namespace {

// Target types that GetTypedValue writes into an AnsiString; BLOB and MEMO are included, so their
// bytes come out as ANSI text.
bool IsAnsiTextTarget(TTolvanValueType T) {
  return T == tvtChar || T == tvtString || T == tvtBLOB || T == tvtMemo;
}
// Target types that GetTypedValue writes into a WideString, two bytes per character.
bool IsWideTextTarget(TTolvanValueType T) {
  return T == tvtWideChar || T == tvtWideString || T == tvtWideMemo;
}

} // namespace

TTolvanVariant::~TTolvanVariant() { FreeOwned(); }

// Frees only an owned block, using the no-raise variant because the destructor calls this; FData
// is cleared either way, but size and flags are left as they are.
void TTolvanVariant::FreeOwned() {
  if (FData && !FIsBorrowed)
    MemoryManager.FreeAndNillMemNoRaise(FData);
  FData = nullptr;
}

// The old pointer is taken and every field reset before the free, so the value is already a
// consistent null of the new type when the block is released.
void TTolvanVariant::Clear(TTolvanValueType DataType) {
  void* Old = FIsBorrowed ? nullptr : FData;
  FData = nullptr;
  FDataType = DataType;
  FDataSize = 0;
  FIsBorrowed = 0;
  FNullFlag = 0xFF;
  if (Old)
    MemoryManager.FreeAndNillMem(Old);
}

void TTolvanVariant::CheckNotNull() const {
  if (IsNull())
    throw ETolvanException::Create(30016, SValueIsNull);
}

// Re-attaching the buffer the value already holds skips the free, so only the size and null flag
// change.
void TTolvanVariant::AttachBuffer(void* Buffer, int32_t Size) {
  if (!Buffer || Size <= 0) {
    Clear(FDataType);
    return;
  }
  if (FData != Buffer)
    FreeOwned();
  FData = Buffer;
  FDataSize = Size;
  FNullFlag = 0;
}

// The data type is never changed here; a borrowed buffer keeps only its first min(old, new) bytes
// in the copy, e.g. a borrowed 10-byte field resized to 4 copies 4 bytes.
void TTolvanVariant::SetDataSize(int32_t Size) {
  if (Size == 0) {
    SetNull();
    return;
  }
  if (Size < 0)
    throw ERangeError(std::string(SysConst::SRangeError));
  if (!FData) {
    FData = MemoryManager.GetMem(Size);
    FIsBorrowed = 0;
  } else if (FIsBorrowed) {
    // A borrowed buffer is never resized: the value takes a copy of its own.
    void* P = MemoryManager.GetMem(Size);
    std::memcpy(P, FData, std::min(FDataSize, Size));
    FData = P;
    FIsBorrowed = 0;
  } else {
    MemoryManager.ReallocMem(FData, false, Size);
  }
  FDataSize = Size;
  FNullFlag = 0;
}

// On the Copy path an owned block of exactly Size bytes is reused through memmove, which tolerates
// Buffer overlapping it; any other case allocates first and clears afterwards.
void TTolvanVariant::SetBuffer(void* Buffer, int32_t Size, TTolvanValueType DataType, bool Copy,
                               bool Own) {
  if (Copy) {
    if (!Buffer || Size <= 0) {
      Clear(DataType);
      return;
    }
    if (FData && !FIsBorrowed && FDataSize == Size) {
      std::memmove(FData, Buffer, Size);
    } else {
      TTolvanBlockGuard New{MemoryManager.GetMem(Size)};
      std::memcpy(New.P, Buffer, Size);
      Clear(tvtNone);
      FData = New.Release();
    }
  } else {
    // Pointing again at the buffer already held must not free it, since that would leave FData
    // dangling.
    if (FData != Buffer)
      Clear(tvtNone);
    FData = Buffer;
  }
  FDataSize = Size;
  FDataType = DataType;
  FNullFlag = 0;
  // A copy is always owned; without Copy, ownership follows Own.
  FIsBorrowed = (Own || Copy) ? 0 : 0xFF;
}

bool TTolvanVariant::CopyDataTo(void* Buffer, int32_t Length) const {
  if (IsNull())
    return false;
  // Length -1 copies the whole value; Length 0 copies nothing yet still reports true for a
  // non-null value.
  int32_t N = Length < 0 ? FDataSize : std::min(FDataSize, Length);
  if (N > 0)
    std::memcpy(Buffer, FData, N);
  return true;
}

void TTolvanVariant::Assign(const TTolvanVariant& Source, bool Copy) {
  if (&Source == this)
    return;
  // A fixed-size value goes into a block of its own size in place (a parameter bound run after
  // run).
  const TTolvanValueType T = Source.FDataType;
  // This in-place path is taken only for fixed-size types whose storage size matches both blocks,
  // so memmove never writes past either one.
  if (Copy && !Source.IsNull() && FData && !FIsBorrowed && Source.FData != FData &&
      FDataSize == Source.FDataSize && !IsStringValueType(T) && !IsBlobValueType(T) &&
      T != tvtBytes && T != tvtVarBytes && Source.FDataSize == ValueTypeDataSize(T, 0)) {
    std::memmove(FData, Source.FData, size_t(FDataSize));
    FDataType = T;
    FNullFlag = Source.FNullFlag;
    return;
  }
  // The copy is made before the value releases its own buffer, which the source may borrow.
  TTolvanBlockGuard New{nullptr};
  if (Copy && !Source.IsNull()) {
    // Bytes is how much is copied and Alloc how much is allocated; FDataSize stays the content
    // size even when the block is larger, e.g. a borrowed 5-byte BLOB gets a 7-byte block with
    // size 5.
    int64_t Bytes = Source.FDataSize, Alloc = Bytes;
    if (IsBlobValueType(Source.FDataType)) {
      // Keep whatever follows the content in the block (values from records end with a
      // terminator). A borrowed source is no block of its own: give it a fresh terminator.
      if (Source.FIsBorrowed)
        Alloc = Bytes + 2;
      else
        Bytes = Alloc = MemoryManager.GetMemSize(Source.FData);
    }
    New.P = MemoryManager.AllocMem(Alloc);
    std::memcpy(New.P, Source.FData, Bytes);
  }
  const bool SourceNull = Source.IsNull();
  void* const SourceData = Source.FData;
  const TTolvanValueType SourceType = Source.FDataType;
  const int32_t SourceSize = Source.FDataSize;
  const uint8_t SourceNullFlag = Source.FNullFlag;
  Clear(tvtNone);
  FDataType = SourceType;
  FDataSize = SourceSize;
  FNullFlag = SourceNullFlag;
  // Without Copy the value borrows the source's buffer and must not outlive it; a null source
  // yields a null carrying the source's type, size and flag but no buffer.
  FIsBorrowed = Copy ? 0 : 0xFF;
  if (SourceNull)
    return;
  FData = Copy ? New.Release() : SourceData;
}

void TTolvanVariant::CastTo(TTolvanValueType DataType) {
  if (DataType == FDataType)
    return;
  if (IsNull()) {
    Clear(DataType);
    return;
  }
  // CHAR and STRING share one storage form, as do WIDECHAR and WIDESTRING, so within each pair
  // only the tag changes.
  bool AnsiPair = (FDataType == tvtChar || FDataType == tvtString) &&
                  (DataType == tvtChar || DataType == tvtString);
  bool WidePair = (FDataType == tvtWideChar || FDataType == tvtWideString) &&
                  (DataType == tvtWideChar || DataType == tvtWideString);
  if (AnsiPair || WidePair) {
    FDataType = DataType;
    return;
  }
  int32_t Size = 0;
  // The conversion happens before Clear, so if it raises, the value keeps its old type and bytes.
  TTolvanBlockGuard New{ConvertValueBuffer(FData, FDataSize, FDataType, DataType, Size)};
  Clear(DataType);
  FData = New.Release();
  FDataSize = Size;
  // A conversion that returns no buffer leaves a null of the new type.
  FNullFlag = FData ? 0 : 0xFF;
}

void TTolvanVariant::ChangeDataType(TTolvanValueType DataType) {
  if (IsNull()) {
    // A null value that still holds bytes of the old type has them freed, because they are not in
    // the new type's storage form; a value with no buffer only needs the tag changed.
    if (FData)
      Clear(DataType);
    else
      FDataType = DataType;
    return;
  }
  try {
    CastTo(DataType);
  } catch (const std::exception&) {
    Clear(DataType);
  }
}

void TTolvanVariant::SetTypedValue(const void* P, TTolvanValueType T) {
  // In place only when the buffer has exactly the type's size: P holds that many bytes.
  if (T == FDataType && FData && !IsStringValueType(T) && !IsBlobValueType(T) && !FIsBorrowed &&
      T != tvtBytes && T != tvtVarBytes && FDataSize == ValueTypeDataSize(T, 0)) {
    std::memmove(FData, P, FDataSize);
    FNullFlag = 0;
    return;
  }
  // The new buffer is made before the old one is released, so P may point into the value.
  TTolvanValueType NewType;
  void* Made = nullptr;
  int32_t Size = 0;
  // A value of BLOB type is not converted into: it takes the given type T outright.
  if (IsBlobValueType(FDataType)) {
    NewType = T;
    CopyTypedValue(T, P, Made, Size);
  } else {
    // An untyped value takes the type it is given.
    NewType = FDataType == tvtNone ? T : FDataType;
    if (T == NewType) {
      CopyTypedValue(T, P, Made, Size);
    } else {
      try {
        if (IsPlainStringValueType(T) && !IsWideStringValueType(T)) {
          const AnsiString& S = *static_cast<const AnsiString*>(P);
          // The size handed to the converter counts the terminator: "abc" is passed as 4 bytes,
          // and for a WideString "abc" below it is 2*(3+1) = 8.
          Made = ConvertValueBuffer(S.c_str(), static_cast<int32_t>(S.size() + 1), T, NewType, Size);
        } else if (IsWideStringValueType(T)) {
          const WideString& S = *static_cast<const WideString*>(P);
          Made = ConvertValueBuffer(S.c_str(), static_cast<int32_t>(2 * (S.size() + 1)), T, NewType, Size);
        } else {
          Made = ConvertValueBuffer(P, ValueTypeDataSize(T, 0), T, NewType, Size);
        }
      } catch (...) {
        // Unlike CastTo, a failed conversion here leaves a null of the value's type before the
        // error propagates.
        Clear(NewType);
        throw;
      }
    }
  }
  TTolvanBlockGuard New{Made};
  Clear(NewType);
  FData = New.Release();
  FDataSize = FData ? Size : 0;
  FNullFlag = FData ? 0 : 0xFF;
  FIsBorrowed = 0;
}

void TTolvanVariant::GetTypedValue(void* Out, TTolvanValueType T) const {
  CheckNotNull();
  // Text of the same width is read directly without conversion, even when the two type tags
  // differ.
  bool Same = T == FDataType || (IsStringValueType(T) && IsStringValueType(FDataType) &&
                                 IsWideValueType(T) == IsWideValueType(FDataType));
  if (!Same) {
    int32_t N = 0;
    TTolvanBlockGuard B{ConvertValueBuffer(FData, FDataSize, FDataType, T, N)};
    // Text sizes count the terminator; BLOB, MEMO and WIDEMEMO sizes are the content alone.
    const int32_t Terminator = IsBlobValueType(T) ? 0 : 1;
    if (IsAnsiTextTarget(T)) {
      size_t Len = size_t(std::max(N - Terminator, 0));
      static_cast<AnsiString*>(Out)->assign(static_cast<const char*>(B.P), Len);
    } else if (IsWideTextTarget(T)) {
      size_t Len = size_t(std::max(N / 2 - Terminator, 0));
      WideString& W = *static_cast<WideString*>(Out);
      W.resize(Len);
      std::memcpy(W.data(), B.P, Len * 2);
    } else {
      // Fixed-size targets receive exactly the N bytes the converter produced.
      std::memcpy(Out, B.P, N);
    }
    return;
  }
  if (IsAnsiTextTarget(T)) {
    AnsiString& S = *static_cast<AnsiString*>(Out);
    const char* D = static_cast<const char*>(FData);
    if (IsBlobValueType(FDataType)) {
      S.assign(D, FDataSize);
    } else {
      // Max excludes the terminator byte, and an earlier zero byte ends the text sooner; a 1-byte
      // value yields an empty string.
      size_t Max = size_t(std::max(FDataSize - 1, 0));
      const void* Z = std::memchr(D, 0, Max);
      S.assign(D, Z ? static_cast<const char*>(Z) - D : Max);
    }
    return;
  }
  if (IsWideTextTarget(T)) {
    WideString& W = *static_cast<WideString*>(Out);
    // ValueByteLength gives the text's byte length; the min with FDataSize keeps the read inside
    // the buffer, and an odd byte count loses its last byte to the division by 2.
    int32_t Bytes = IsBlobValueType(FDataType)
                        ? FDataSize
                        : std::min(ValueByteLength(FData, FDataSize, tftWideVarchar), FDataSize);
    W.resize(size_t(Bytes / 2));
    std::memcpy(W.data(), FData, size_t(Bytes / 2) * 2);
    return;
  }
  // Fixed-size types: never read or write past either side.
  int32_t Want = (T == tvtBytes || T == tvtVarBytes) ? FDataSize : ValueTypeDataSize(T, 0);
  int32_t N = std::min(FDataSize, Want);
  // A short buffer is zero-filled to the full width first, e.g. a 4-byte buffer read as an 8-byte
  // type leaves the upper 4 bytes zero.
  if (N < Want)
    std::memset(Out, 0, Want);
  std::memcpy(Out, FData, N);
}

void TTolvanVariant::SetAsExtended(long double V) {
  unsigned char B[16] = {};
  // Any bytes of the 16-byte form beyond sizeof(long double) stay zero.
  std::memcpy(B, &V, sizeof V < 16 ? sizeof V : 16);
  SetTypedValue(B, tvtExtended);
}

long double TTolvanVariant::GetAsExtended() const {
  unsigned char B[16] = {};
  GetTypedValue(B, tvtExtended);
  long double V;
  std::memcpy(&V, B, sizeof V);
  return V;
}

void TTolvanVariant::SetAsStoredDateTime(TTolvanStoredDateTime V) {
  unsigned char B[8];
  std::memcpy(B, &V.Date, 4);
  std::memcpy(B + 4, &V.Time, 4);
  SetTypedValue(B, tvtDateTime);
}

TTolvanStoredDateTime TTolvanVariant::GetAsStoredDateTime() const {
  unsigned char B[8];
  GetTypedValue(B, tvtDateTime);
  TTolvanStoredDateTime V;
  std::memcpy(&V.Date, B, 4);
  std::memcpy(&V.Time, B + 4, 4);
  return V;
}

void TTolvanVariant::SetAsBoolean(bool V) {
  // True is stored as -1, all bits set; GetAsBoolean treats any nonzero value as true.
  int16_t L = V ? -1 : 0;
  SetTypedValue(&L, tvtLogical);
}

AnsiString TTolvanVariant::GetAsString() const {
  AnsiString S;
  // A null gives "" here, whereas GetTypedValue itself raises 30016 for a null.
  if (!IsNull())
    GetTypedValue(&S, tvtString);
  return S;
}

WideString TTolvanVariant::GetAsWideString() const {
  WideString S;
  if (!IsNull())
    GetTypedValue(&S, tvtWideString);
  return S;
}

int32_t TTolvanVariant::GetLength() const {
  if (IsNull())
    return -1;
  if (IsBlobValueType(FDataType))
    return FDataSize;
  if (!IsPlainStringValueType(FDataType))
    return -1;
  // The byte length runs to the terminator; wide text halves it, e.g. a wide "ab" counts 4 bytes
  // and returns 2.
  int32_t Bytes = ValueByteLength(FData, FDataSize, FieldTypeOfValueType(FDataType));
  return IsWideValueType(FDataType) ? Bytes / 2 : Bytes;
}

// Stream form: type, null flag, then size and bytes for a value. A size read back must be what
// the type allows and no more than the stream still holds; text must end in its terminator.
void TTolvanVariant::SaveToStream(TStream& Stream) const {
  uint8_t Type = FDataType;
  uint8_t Null = IsNull() ? 0xFF : 0;
  WriteStreamBuffer(&Type, 1, Stream, 10179);
  WriteStreamBuffer(&Null, 1, Stream, 10180);
  // A null is written as two bytes only, type and flag, without size or data.
  if (Null)
    return;
  int32_t Size = FDataSize;
  WriteStreamBuffer(&Size, 4, Stream, 10181);
  WriteStreamBuffer(FData, Size, Stream, 10182);
}

namespace {

bool SizeFitsType(TTolvanValueType T, int32_t Size) {
  // Types outside tvtChar..tvtVarBytes are rejected whatever the size.
  if (T < tvtChar || T > tvtVarBytes)
    return false;
  if (IsBlobValueType(T))
    return Size >= 0; // content alone: empty text cast to a memo has none
  if (T == tvtBytes || T == tvtVarBytes)
    return Size > 0;
  if (IsPlainStringValueType(T))
    return IsWideValueType(T) ? Size >= 2 && Size % 2 == 0 : Size >= 1;
  return Size == ValueTypeDataSize(T, 0);
}

} // namespace

void TTolvanVariant::LoadFromStream(TStream& Stream) {
  uint8_t Type = 0, Null = 0;
  ReadStreamBuffer(&Type, 1, Stream, 10183);
  ReadStreamBuffer(&Null, 1, Stream, 10184);
  // For a null no size follows in the stream; the value becomes a null of the stored type.
  if (Null) {
    Clear(static_cast<TTolvanValueType>(Type));
    return;
  }
  int32_t Size = 0;
  ReadStreamBuffer(&Size, 4, Stream, 10185);
  auto T = static_cast<TTolvanValueType>(Type);
  // Checking against the bytes left in the stream stops a damaged size from causing a huge
  // allocation before the read fails.
  if (!SizeFitsType(T, Size) || Size > Stream.Size() - Stream.Position())
    RaiseStreamReadError(Stream, Size, 0, 10185);
  // BLOB content gets a terminator after it in the block, as values read from records have.
  int64_t Extra = IsBlobValueType(T) ? 2 : 0;
  // The guard frees the block if a read raises or the terminator check fails, and the value stays
  // unchanged until Clear.
  TTolvanBlockGuard New{MemoryManager.AllocMem(int64_t(Size) + Extra)};
  ReadStreamBuffer(New.P, Size, Stream, 10186);
  if (IsPlainStringValueType(T)) {
    const uint8_t* B = static_cast<const uint8_t*>(New.P);
    // SizeFitsType already ensured at least 2 bytes for wide text, so indexing Size - 2 stays
    // inside the block.
    bool Terminated = IsWideValueType(T) ? B[Size - 1] == 0 && B[Size - 2] == 0 : B[Size - 1] == 0;
    if (!Terminated)
      RaiseStreamReadError(Stream, Size, Size, 10186);
  }
  Clear(T);
  FData = New.Release();
  FDataSize = Size;
  FNullFlag = 0;
}

void TTolvanVariant::SetAsVariant(const Variant& V) {
  TVarType Code = V.VarType();
  switch (Code) {
  case varNull:
    SetNull();
    return;
  case varSmallint:
    SetAsSmallInt(static_cast<int16_t>(V.AsInteger()));
    return;
  case varInteger:
    SetAsInteger(V.AsInteger());
    return;
  case varSingle:
    SetAsSingle(V.AsSingle());
    return;
  case varDouble:
    SetAsDouble(V.AsDouble());
    return;
  case varCurrency:
    SetAsCurrency(V.AsCurrency().ToDouble());
    return;
  case varDate:
    SetAsDateTime(V.AsDateTime());
    return;
  case varOleStr:
    SetAsWideString(V.AsWideString());
    return;
  case varBoolean:
    SetAsBoolean(V.AsBoolean());
    return;
  case varShortInt:
    SetAsShortInt(static_cast<int8_t>(V.AsInteger()));
    return;
  case varByte:
    SetAsByte(static_cast<uint8_t>(V.AsInteger()));
    return;
  case varWord:
    SetAsWord(static_cast<uint16_t>(V.AsInteger()));
    return;
  case varLongWord:
    // A long word is read through AsInt64 so values above INT32_MAX keep their magnitude before
    // narrowing to uint32_t.
    SetAsCardinal(static_cast<uint32_t>(V.AsInt64()));
    return;
  case varInt64:
    SetAsLargeInt(V.AsInt64());
    return;
  default:
    break;
  }
  // Variant codes that fall in any of the release's listed ranges are stored as their ANSI text.
  for (const TTolvanCodeRange& Range : Release().VariantStringCodes)
    if (Code >= Range.Low && Code <= Range.High) {
      SetAsString(VarToStr(V));
      return;
    }
  if (Code == (varArray | varByte) && VarArrayDimCount(V) == 1) {
    // The element count is computed in 64 bits so a wide bound range cannot overflow, e.g. bounds
    // 0..9 give 10.
    int64_t N = int64_t(VarArrayHighBound(V, 1)) - VarArrayLowBound(V, 1) + 1;
    if (N > INT32_MAX)
      throw ERangeError(std::string(SysConst::SRangeError));
    // An empty byte array becomes a null of type BYTES.
    if (N <= 0) {
      Clear(tvtBytes);
      return;
    }
    Variant Copy = V; // VarArrayLock needs a mutable array
    // SetDataSize leaves an owned buffer of N bytes and does not set the type, so the type is set
    // after it and the bytes are copied in.
    SetDataSize(static_cast<int32_t>(N));
    FDataType = tvtBytes;
    std::memcpy(FData, VarArrayLock(Copy), static_cast<size_t>(N));
    return;
  }
  throw ETolvanException::CreateFmt(30113, SUnsupportedVariantType, std::to_string(Code));
}

Variant TTolvanVariant::GetAsVariant() const {
  switch (FDataType) {
  case tvtChar:
  case tvtString:
    // For null text and BLOB values the string getters yield an empty string, while the numeric
    // and date getters raise 30016.
    return Variant(GetAsString());
  case tvtWideChar:
  case tvtWideString:
    return Variant(GetAsWideString());
  case tvtSignedInt8:
    return Variant(GetAsShortInt());
  case tvtSignedInt16:
    return Variant(GetAsSmallInt());
  case tvtInteger:
    return Variant(GetAsInteger());
  case tvtSignedInt64:
    return Variant(GetAsLargeInt());
  case tvtUnsignedInt8:
    return Variant(GetAsByte());
  case tvtUnsignedInt16:
    return Variant(GetAsWord());
  case tvtUnsignedInt32:
    return Variant(GetAsCardinal());
  case tvtSingle:
  case tvtFloat:
  case tvtExtended:
  case tvtCurrency:
    return Variant(GetAsDouble());
  case tvtDate:
    return Variant(GetAsDate());
  case tvtTime:
    return Variant(GetAsTime());
  case tvtDateTime:
    return Variant::FromDateTime(GetAsDateTime());
  case tvtBLOB:
    return Variant(GetAsString());
  case tvtLogical:
    return Variant(GetAsBoolean());
  case tvtBytes: {
    // A null byte value returns a default-constructed Variant rather than an empty array.
    if (IsNull())
      return Variant();
    Variant A = VarArrayCreate({0, FDataSize - 1}, varByte);
    std::memcpy(VarArrayLock(A), FData, static_cast<size_t>(FDataSize));
    return A;
  }
  default:
    // A type with no Variant form still gives a Null Variant when the value is null, and raises
    // 30114 only for a non-null value.
    if (IsNull())
      return Variant::Null();
    throw ETolvanException::CreateFmt(30114, SUnsupportedVariantType, ValueTypeToSQLName(FDataType));
  }
}

} // namespace tolvan
