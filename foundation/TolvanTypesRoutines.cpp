/*
 * Keeps one table that ties each SQL type name to a field type, a value type and a dataset type,
 * and answers every mapping between those kinds by scanning it from the top, so the first matching
 * row decides. Buffer sizing, typed-value copying and text-length measurement build on the same
 * type sets. ValueTypeDataSize gives the byte size that CopyTypedValue allocates. Text buffers
 * carry one terminator beyond the content, and ValueByteLength measures text back up to that
 * terminator.
 */
#include "foundation/TolvanTypesRoutines.h"

#include <array>
#include <cstring>
#include <string>

#include "classlib/Strings.h"

#include "classlib/Format.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMemory.h"
#include "foundation/TolvanMessages.h"

namespace tolvan {

// Row order matters because lookups return the first match. For example, tftVarchar names as
// "STRING", tvtInteger maps back to tftInteger rather than tftAutoInc, and tftBLOB gives ftBlob.
const TSQLFieldType TSQLFieldTypes[SQLFieldTypeCount] = {
    {"CHAR", tftChar, tvtChar, ftFixedChar},
    {"FIXEDCHAR", tftChar, tvtChar, ftFixedChar},
    {"STRING", tftVarchar, tvtString, ftString},
    {"VARCHAR", tftVarchar, tvtString, ftString},
    {"VARCHAR2", tftVarchar, tvtString, ftString},
    {"WIDECHAR", tftWideChar, tvtWideChar, ftWideString},
    {"FIXEDWIDECHAR", tftWideChar, tvtWideChar, ftWideString},
    {"WIDESTRING", tftWideVarchar, tvtWideString, ftWideString},
    {"WIDEVARCHAR", tftWideVarchar, tvtWideString, ftWideString},
    {"SIGNEDINT16", tftSmallInt, tvtSignedInt16, ftSmallint},
    {"SMALLINT", tftSmallInt, tvtSignedInt16, ftSmallint},
    {"INTEGER", tftInteger, tvtInteger, ftInteger},
    {"SIGNEDINT32", tftInteger, tvtInteger, ftInteger},
    {"SIGNEDINT64", tftLargeInt, tvtSignedInt64, ftLargeint},
    {"LARGEINT", tftLargeInt, tvtSignedInt64, ftLargeint},
    {"INT64", tftLargeInt, tvtSignedInt64, ftLargeint},
    {"UNSIGNEDINT16", tftWord, tvtUnsignedInt16, ftWord},
    {"WORD", tftWord, tvtUnsignedInt16, ftWord},
    {"SIGNEDINT8", tftShortInt, tvtSignedInt8, ftInteger},
    {"SHORTINT", tftShortInt, tvtSignedInt8, ftInteger},
    {"UNSIGNEDINT8", tftByte, tvtUnsignedInt8, ftWord},
    {"BYTE", tftByte, tvtUnsignedInt8, ftWord},
    {"UNSIGNEDINT32", tftCardinal, tvtUnsignedInt32, ftLargeint},
    {"CARDINAL", tftCardinal, tvtUnsignedInt32, ftLargeint},
    {"AUTOINC", tftAutoInc, tvtInteger, ftAutoInc},
    {"AUTOINCSHORTINT", tftAutoIncShortInt, tvtSignedInt8, ftAutoInc},
    {"AUTOINCSMALLINT", tftAutoIncSmallInt, tvtSignedInt16, ftAutoInc},
    {"AUTOINCINTEGER", tftAutoIncInteger, tvtInteger, ftAutoInc},
    {"AUTOINCLARGEINT", tftAutoIncLargeInt, tvtSignedInt64, ftLargeint},
    {"AUTOINCBYTE", tftAutoIncByte, tvtUnsignedInt8, ftAutoInc},
    {"AUTOINCWORD", tftAutoIncWord, tvtUnsignedInt16, ftAutoInc},
    {"AUTOINCCARDINAL", tftAutoIncCardinal, tvtUnsignedInt32, ftAutoInc},
    {"FLOAT", tftDouble, tvtFloat, ftFloat},
    {"SINGLE", tftSingle, tvtSingle, ftFloat},
    {"DOUBLE", tftDouble, tvtFloat, ftFloat},
    {"EXTENDED", tftExtended, tvtExtended, ftFloat},
    {"LOGICAL", tftBoolean, tvtLogical, ftBoolean},
    {"BOOLEAN", tftBoolean, tvtLogical, ftBoolean},
    {"BOOL", tftBoolean, tvtLogical, ftBoolean},
    {"BIT", tftBoolean, tvtLogical, ftBoolean},
    {"CURRENCY", tftCurrency, tvtCurrency, ftCurrency},
    {"MONEY", tftCurrency, tvtCurrency, ftCurrency},
    {"DATE", tftDate, tvtDate, ftDate},
    {"TIME", tftTime, tvtTime, ftTime},
    {"DATETIME", tftDateTime, tvtDateTime, ftDateTime},
    {"TIMESTAMP", tftTimeStamp, tvtDateTime, ftTimeStamp},
    {"BYTES", tftBytes, tvtBytes, ftBytes},
    {"VARBYTES", tftVarBytes, tvtVarBytes, ftVarBytes},
    {"BLOB", tftBLOB, tvtBLOB, ftBlob},
    {"BLOB", tftBLOB, tvtBLOB, ftParadoxOle},
    {"BLOB", tftBLOB, tvtBLOB, ftTypedBinary},
    {"BLOB", tftBLOB, tvtBLOB, ftDBaseOle},
    {"GRAPHIC", tftGraphic, tvtBLOB, ftGraphic},
    {"MEMO", tftMemo, tvtMemo, ftMemo},
    {"CLOB", tftMemo, tvtMemo, ftMemo},
    {"FORMATTEDMEMO", tftFormattedMemo, tvtMemo, ftFmtMemo},
    {"WIDEMEMO", tftWideMemo, tvtWideMemo, ftMemo},
    {"WIDECLOB", tftWideMemo, tvtWideMemo, ftMemo},
};

namespace {
constexpr std::string_view UnknownName = "Unknown";
}

TTolvanValueType ValueTypeOfFieldType(TTolvanFieldType FieldType) {
  // Asked on every value a row read makes: the table's first row for each type, found once.
  static const std::array<TTolvanValueType, 256> ByFieldType = [] {
    // A field type that appears in no row keeps the value-initialized entry here.
    std::array<TTolvanValueType, 256> Types{};
    std::array<bool, 256> Found{};
    for (const TSQLFieldType& R : TSQLFieldTypes)
      if (!Found[R.FieldType]) {
        Found[R.FieldType] = true;
        Types[R.FieldType] = R.ValueType;
      }
    return Types;
  }();
  return ByFieldType[FieldType];
}

// When several field types share a value type, the earliest row wins; for example, tvtFloat gives
// tftDouble through "FLOAT". Returns tftNone when no row matches.
TTolvanFieldType FieldTypeOfValueType(TTolvanValueType ValueType) {
  for (const TSQLFieldType& R : TSQLFieldTypes)
    if (R.ValueType == ValueType)
      return R.FieldType;
  return tftNone;
}

// Unlike the other lookups, an unlisted dataset type throws instead of returning a default. For
// example, ftWord resolves through the "UNSIGNEDINT16" row to tftWord.
TTolvanFieldType FieldTypeOfDataSetType(TFieldType DataSetType) {
  for (const TSQLFieldType& R : TSQLFieldTypes)
    if (R.DataSetType == DataSetType)
      return R.FieldType;
  throw ETolvanException::CreateFmt(30289, SUnknownDataType, std::to_string(DataSetType));
}

// Returns ftUnknown when no row carries the field type.
TFieldType DataSetTypeOfFieldType(TTolvanFieldType FieldType) {
  for (const TSQLFieldType& R : TSQLFieldTypes)
    if (R.FieldType == FieldType)
      return R.DataSetType;
  return ftUnknown;
}

std::string_view FieldTypeToSQLName(TTolvanFieldType FieldType) {
  for (const TSQLFieldType& R : TSQLFieldTypes)
    if (R.FieldType == FieldType)
      return R.SQLName;
  return UnknownName;
}

// When nothing matches, this returns the "Unknown" text, which the error at the default case below
// also uses.
std::string_view ValueTypeToSQLName(TTolvanValueType ValueType) {
  for (const TSQLFieldType& R : TSQLFieldTypes)
    if (R.ValueType == ValueType)
      return R.SQLName;
  return UnknownName;
}

// The comparison is exact and case-sensitive, so "varchar" finds nothing and yields tftNone.
TTolvanFieldType FieldTypeOfSQLName(std::string_view UpperName) {
  for (const TSQLFieldType& R : TSQLFieldTypes)
    if (R.SQLName == UpperName)
      return R.FieldType;
  return tftNone;
}

// Fixed-size kinds return before the range check, so they ignore Length, even a negative one. Only
// text and byte kinds depend on it.
int32_t ValueTypeDataSize(TTolvanValueType ValueType, int32_t Length) {
  // Working in 64 bits lets 2 * (N + 1) exceed INT32_MAX without wrapping, so the check below can
  // catch it.
  int64_t N = Length;
  int64_t Size;
  switch (ValueType) {
  case tvtChar:
  case tvtString:
    // One byte for the terminator: a length of 10 needs 11 bytes.
    Size = N + 1;
    break;
  case tvtWideChar:
  case tvtWideString:
    // A wide length of 10 needs 22 bytes: 10 code units plus a two-byte terminator.
    Size = 2 * (N + 1);
    break;
  case tvtSignedInt8:
  case tvtUnsignedInt8:
    return 1;
  case tvtSignedInt16:
  case tvtUnsignedInt16:
  case tvtLogical:
    return 2;
  case tvtInteger:
  case tvtUnsignedInt32:
  case tvtSingle:
  case tvtDate:
  case tvtTime:
    return 4;
  case tvtSignedInt64:
  case tvtFloat:
  case tvtDateTime:
  case tvtBLOB:
  case tvtMemo:
  case tvtWideMemo:
  case tvtCurrency:
    return 8;
  case tvtExtended:
    return 10;
  case tvtBytes:
  case tvtVarBytes:
    Size = N;
    break;
  default:
    throw ETolvanException::CreateFmt(30050, SUnknownDataType, ValueTypeToSQLName(ValueType));
  }
  if (Length < 0 || Size > INT32_MAX)
    throw ERangeError(std::string(SysConst::SRangeError));
  return static_cast<int32_t>(Size);
}

namespace {

// Callers pass a BufferSize of at least Bytes; for text it is one terminator larger, and that tail
// stays zero.
void CopyBytes(const void* Source, size_t Bytes, int32_t BufferSize, void*& Buffer, int32_t& Size) {
  // Zero-filled, so a text's terminator is in place.
  Buffer = MemoryManager.AllocMem(BufferSize);
  std::memcpy(Buffer, Source, Bytes);
  Size = BufferSize;
}

} // namespace

// Source points to a WideString, an AnsiString or a raw fixed-size value, depending on ValueType.
// Buffer stays null and Size stays 0 for empty text and for kinds that are not copied.
void CopyTypedValue(TTolvanValueType ValueType, const void* Source, void*& Buffer, int32_t& Size) {
  Buffer = nullptr;
  Size = 0;
  if (IsPlainStringValueType(ValueType)) {
    if (IsWideStringValueType(ValueType)) {
      const WideString& S = *static_cast<const WideString*>(Source);
      if (!S.empty())
        CopyBytes(S.data(), S.size() * 2, ValueTypeDataSize(ValueType, static_cast<int32_t>(S.size())),
                  Buffer, Size);
    } else {
      const AnsiString& S = *static_cast<const AnsiString*>(Source);
      if (!S.empty())
        CopyBytes(S.data(), S.size(), ValueTypeDataSize(ValueType, static_cast<int32_t>(S.size())),
                  Buffer, Size);
    }
    return;
  }
  // Byte kinds, and types outside the tvtChar..tvtVarBytes span, produce no buffer.
  if (ValueType < tvtChar || ValueType > tvtVarBytes || ValueType == tvtBytes || ValueType == tvtVarBytes)
    return;
  // Length 0 selects the fixed size, for example 8 bytes for tvtDateTime.
  int32_t N = ValueTypeDataSize(ValueType, 0);
  CopyBytes(Source, N, N, Buffer, Size);
}

// Returns the byte count before the terminator, or the usable buffer length when no terminator is
// found.
int32_t ValueByteLength(const void* Buffer, int32_t BufferSize, TTolvanFieldType FieldType) {
  if (!Buffer || BufferSize <= 0)
    return 0;
  const unsigned char* P = static_cast<const unsigned char*>(Buffer);
  if (IsWideFieldType(FieldType)) {
    int32_t I = 0;
    // Only aligned pairs are tested. For example, "A\0B\0\0\0" with size 6 gives 4, and an
    // unterminated buffer of size 7 gives 6.
    for (; I + 1 < BufferSize; I += 2)
      if (P[I] == 0 && P[I + 1] == 0)
        return I;
    return I;
  }
  // Without a zero byte, the whole BufferSize counts as text.
  const void* Z = std::memchr(P, 0, static_cast<size_t>(BufferSize));
  return Z ? static_cast<int32_t>(static_cast<const unsigned char*>(Z) - P) : BufferSize;
}

} // namespace tolvan
