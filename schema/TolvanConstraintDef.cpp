/*
 * Copies constraint definitions between objects and writes them to or reads them from a stream.
 * Each Assign checks that the source is of its own class, raising EInvalidCast otherwise, then
 * copies the base part and its own fields. Each SaveToStream or LoadFromStream first handles the
 * base meta-object fields, then the class's own references in a fixed order that both sides must
 * keep. Every stored value carries a numeric code, which the read helpers pass to
 * RaiseStoredValueError when a value is out of range. Names use one of three encodings:
 * byte-prefixed short string, Int32-prefixed short string, or Int32-prefixed chars.
 */
#include "schema/TolvanConstraintDef.h"

#include <string>

#include "foundation/TolvanStreams.h"
#include "schema/TolvanDefCast.h"

namespace tolvan {

namespace {

// Every Assign raises this when the source is of another class, so a mismatched copy fails before
// any field is copied.
[[noreturn]] void RaiseInvalidCast() { throw EInvalidCast(std::string(SysConst::SInvalidCast)); }

// --- name encodings -----------------------------------------------------------------------------

// 1 byte n+1, then the short string: its length byte n and n bytes.
void WriteBytePrefixed(TStream& Stream, const AnsiString& Name, int32_t PrefixCode,
                       int32_t BytesCode) {
  // The length byte and the n name bytes must fit the MaxShortStringLength buffer, so n is at most
  // MaxShortStringLength - 1. A longer name raises ERangeError before anything is written.
  if (Name.size() >= size_t(MaxShortStringLength))
    throw ERangeError(std::string(SysConst::SRangeError));
  char Bytes[MaxShortStringLength];
  Bytes[0] = char(Name.size());
  Name.copy(Bytes + 1, Name.size());
  // For example, "ab" writes prefix 3, then the bytes 2, 'a', 'b'. The prefix counts the inner
  // length byte as well.
  WriteStreamValue<uint8_t>(Stream, uint8_t(Name.size() + 1), PrefixCode);
  WriteStreamBuffer(Bytes, int64_t(Name.size() + 1), Stream, BytesCode);
}

AnsiString ReadBytePrefixed(TStream& Stream, int32_t PrefixCode, int32_t BytesCode) {
  const uint8_t Prefix = ReadStreamValue<uint8_t>(Stream, PrefixCode);
  // A prefix of 0 leaves no room for the inner length byte, so it is reported as a stored-value
  // error.
  if (Prefix == 0)
    RaiseStoredValueError(Stream, Prefix, PrefixCode);
  char Bytes[MaxShortStringLength];
  ReadStreamBuffer(Bytes, Prefix, Stream, BytesCode);
  // The inner length byte must equal the outer prefix minus one. A disagreement is raised with the
  // bytes code.
  if (uint8_t(Bytes[0]) != Prefix - 1)
    RaiseStoredValueError(Stream, uint8_t(Bytes[0]), BytesCode);
  return AnsiString(Bytes + 1, Prefix - 1);
}

// Int32 n+1, then the short string: its length byte n and n bytes.
void WriteInt32PrefixedShort(TStream& Stream, const AnsiString& Name, int32_t PrefixCode,
                             int32_t BytesCode) {
  // Unlike the byte-prefixed form, this buffer has one extra byte, so a name of exactly
  // MaxShortStringLength characters is accepted.
  if (Name.size() > size_t(MaxShortStringLength))
    throw ERangeError(std::string(SysConst::SRangeError));
  char Bytes[MaxShortStringLength + 1];
  Bytes[0] = char(Name.size());
  Name.copy(Bytes + 1, Name.size());
  WriteStreamValue<int32_t>(Stream, int32_t(Name.size() + 1), PrefixCode);
  WriteStreamBuffer(Bytes, int64_t(Name.size() + 1), Stream, BytesCode);
}

AnsiString ReadInt32PrefixedShort(TStream& Stream, int32_t PrefixCode, int32_t BytesCode) {
  const int32_t Prefix = ReadStreamValue<int32_t>(Stream, PrefixCode);
  // The accepted range 1..MaxShortStringLength + 1 matches what the writer can produce and keeps
  // ReadStreamBuffer within the buffer.
  if (Prefix < 1 || Prefix > MaxShortStringLength + 1)
    RaiseStoredValueError(Stream, Prefix, PrefixCode);
  char Bytes[MaxShortStringLength + 1];
  ReadStreamBuffer(Bytes, Prefix, Stream, BytesCode);
  if (uint8_t(Bytes[0]) != Prefix - 1)
    RaiseStoredValueError(Stream, uint8_t(Bytes[0]), BytesCode);
  return AnsiString(Bytes + 1, size_t(Prefix - 1));
}

// Int32 n, then n bytes.
void WriteInt32PrefixedChars(TStream& Stream, const AnsiString& Name, int32_t PrefixCode,
                             int32_t BytesCode) {
  if (Name.size() > size_t(MaxShortStringLength))
    throw ERangeError(std::string(SysConst::SRangeError));
  WriteStreamValue<int32_t>(Stream, int32_t(Name.size()), PrefixCode);
  // An empty name writes only its zero prefix. The reader skips the buffer read for length 0 to
  // match.
  if (!Name.empty())
    WriteStreamBuffer(Name.data(), int64_t(Name.size()), Stream, BytesCode);
}

AnsiString ReadInt32PrefixedChars(TStream& Stream, int32_t PrefixCode, int32_t BytesCode) {
  const int32_t Length = ReadStreamValue<int32_t>(Stream, PrefixCode);
  // A negative or oversized length is raised before any bytes are read into the fixed buffer.
  if (Length < 0 || Length > MaxShortStringLength)
    RaiseStoredValueError(Stream, Length, PrefixCode);
  char Bytes[MaxShortStringLength];
  if (Length > 0)
    ReadStreamBuffer(Bytes, Length, Stream, BytesCode);
  return AnsiString(Bytes, size_t(Length));
}

// --- the three references of the not-null and check forms ---------------------------------------

// Codes of the three ids, then of the three names (prefix and bytes each), in stored order.
struct TReferenceCodes {
  // Ids[0], Ids[1] and Ids[2] belong to R1, R2 and Column, in that order.
  int32_t Ids[3];
  // Names[2*I] is the prefix code and Names[2*I+1] the bytes code of reference I.
  int32_t Names[6];
};

// Writing and reading carry separate code sets. Each set lists its codes in the stored order.
constexpr TReferenceCodes NotNullWriteCodes{{10240, 10241, 10242},
                                            {10243, 10244, 10245, 10246, 10247, 10248}};
constexpr TReferenceCodes NotNullReadCodes{{10249, 10250, 10251},
                                           {10252, 10253, 10254, 10255, 10256, 10257}};
constexpr TReferenceCodes CheckWriteCodes{{10227, 10228, 10229},
                                          {10221, 10222, 10223, 10224, 10225, 10226}};
constexpr TReferenceCodes CheckReadCodes{{10230, 10231, 10232},
                                         {10233, 10234, 10235, 10236, 10237, 10238}};

void WriteReferences(TStream& Stream, const TTolvanObjectRef& R1, const TTolvanObjectRef& R2,
                     const TTolvanObjectRef& Column, const TReferenceCodes& Codes) {
  // R1, R2, Column is the stored order. ReadReferences uses the same array order, and changing one
  // without the other would swap fields on reload.
  const TTolvanObjectRef* Refs[3] = {&R1, &R2, &Column};
  for (int I = 0; I < 3; ++I)
    WriteStreamValue<int32_t>(Stream, Refs[I]->ObjectID(), Codes.Ids[I]);
  // All three ids are written before any of the names.
  for (int I = 0; I < 3; ++I)
    WriteBytePrefixed(Stream, Refs[I]->Name(), Codes.Names[2 * I], Codes.Names[2 * I + 1]);
}

void ReadReferences(TStream& Stream, TTolvanObjectRef& R1, TTolvanObjectRef& R2,
                    TTolvanObjectRef& Column, const TReferenceCodes& Codes) {
  TTolvanObjectRef* Refs[3] = {&R1, &R2, &Column};
  for (int I = 0; I < 3; ++I)
    Refs[I]->SetObjectID(ReadStreamValue<int32_t>(Stream, Codes.Ids[I]));
  for (int I = 0; I < 3; ++I)
    Refs[I]->SetName(ReadBytePrefixed(Stream, Codes.Names[2 * I], Codes.Names[2 * I + 1]));
}

} // namespace

// --- TTolvanConstraintDef -----------------------------------------------------------------------

void TTolvanConstraintDef::Assign(const TTolvanMetaObjectDef& Source) {
  // Only a constraint definition of some kind is accepted here. Any other meta object raises
  // EInvalidCast.
  const auto* S = dynamic_cast<const TTolvanConstraintDef*>(&Source);
  if (!S)
    RaiseInvalidCast();
  // The type stays the class's own: a primary copied from a unique constraint is still written
  // and read back as a primary, and a reader that goes by the type finds the class it expects.
  TTolvanMetaObjectDef::Assign(Source);
}

// --- not null -----------------------------------------------------------------------------------

TTolvanConstraintDefNotNull::TTolvanConstraintDefNotNull() : TTolvanConstraintDef(tctNotNull) {
  // A newly made definition starts with object ID 0.
  SetObjectID(0);
}

void TTolvanConstraintDefNotNull::Assign(const TTolvanMetaObjectDef& Source) {
  const auto* S = DefinitionAs<TTolvanConstraintDefNotNull>(Source);
  if (!S)
    RaiseInvalidCast();
  // The base part is copied first, then the three references.
  TTolvanConstraintDef::Assign(Source);
  FReserved1 = S->FReserved1;
  FReserved2 = S->FReserved2;
  FColumn = S->FColumn;
}

void TTolvanConstraintDefNotNull::LoadFromStream(TStream& Stream) {
  TTolvanMetaObjectDef::LoadFromStream(Stream);
  // After the base fields come the three ids, then the three byte-prefixed names, read with the
  // not-null read codes.
  ReadReferences(Stream, FReserved1, FReserved2, FColumn, NotNullReadCodes);
}

void TTolvanConstraintDefNotNull::SaveToStream(TStream& Stream) const {
  TTolvanMetaObjectDef::SaveToStream(Stream);
  WriteReferences(Stream, FReserved1, FReserved2, FColumn, NotNullWriteCodes);
}

// --- check --------------------------------------------------------------------------------------

TTolvanConstraintDefCheck::TTolvanConstraintDefCheck() : TTolvanConstraintDef(tctCheck) {
  SetObjectID(0);
}

void TTolvanConstraintDefCheck::Assign(const TTolvanMetaObjectDef& Source) {
  const auto* S = DefinitionAs<TTolvanConstraintDefCheck>(Source);
  if (!S)
    RaiseInvalidCast();
  // Assigning a definition to itself returns before any copying.
  if (S == this)
    return;
  FCheckMinValue.Assign(S->FCheckMinValue, true);
  FCheckMaxValue.Assign(S->FCheckMaxValue, true);
  TTolvanConstraintDef::Assign(Source);
  FReserved1 = S->FReserved1;
  FReserved2 = S->FReserved2;
  FColumn = S->FColumn;
}

void TTolvanConstraintDefCheck::LoadFromStream(TStream& Stream) {
  TTolvanMetaObjectDef::LoadFromStream(Stream);
  ReadReferences(Stream, FReserved1, FReserved2, FColumn, CheckReadCodes);
  // The minimum is read before the maximum, the order SaveToStream writes them.
  FCheckMinValue.LoadFromStream(Stream);
  FCheckMaxValue.LoadFromStream(Stream);
}

void TTolvanConstraintDefCheck::SaveToStream(TStream& Stream) const {
  TTolvanMetaObjectDef::SaveToStream(Stream);
  WriteReferences(Stream, FReserved1, FReserved2, FColumn, CheckWriteCodes);
  FCheckMinValue.SaveToStream(Stream);
  FCheckMaxValue.SaveToStream(Stream);
}

// --- unique and primary -------------------------------------------------------------------------

void TTolvanConstraintDefUnique::Assign(const TTolvanMetaObjectDef& Source) {
  const auto* S = DefinitionAs<TTolvanConstraintDefUnique>(Source);
  if (!S)
    RaiseInvalidCast();
  if (S == this)
    return;
  FColumns = S->FColumns;
  TTolvanConstraintDef::Assign(Source);
  FReserved1 = S->FReserved1;
  FReserved2 = S->FReserved2;
  FIndex = S->FIndex;
}

void TTolvanConstraintDefUnique::LoadFromStream(TStream& Stream) {
  TTolvanMetaObjectDef::LoadFromStream(Stream);
  // The stored order is the three ids, then the three names as Int32-prefixed short strings, then
  // the column count, then each column's id followed by its name.
  FReserved1.SetObjectID(ReadStreamValue<int32_t>(Stream, 30303));
  FReserved2.SetObjectID(ReadStreamValue<int32_t>(Stream, 30304));
  FIndex.SetObjectID(ReadStreamValue<int32_t>(Stream, 30317));
  FReserved1.SetName(ReadInt32PrefixedShort(Stream, 30305, 30306));
  FReserved2.SetName(ReadInt32PrefixedShort(Stream, 30307, 30308));
  FIndex.SetName(ReadInt32PrefixedShort(Stream, 30396, 30398));
  const int32_t Count = ReadStreamValue<int32_t>(Stream, 30309);
  // A negative count is raised as a stored-value error. Zero leaves the column list empty.
  if (Count < 0)
    RaiseStoredValueError(Stream, Count, 30309);
  // Each column is made once it has been read: the stored count alone allocates nothing.
  FColumns.clear();
  for (int32_t I = 0; I < Count; ++I) {
    // The id is read into a local first because the evaluation order of emplace_back's arguments
    // is unspecified. Reading both inline could take the name off the stream before the id.
    const int32_t Id = ReadStreamValue<int32_t>(Stream, 30310);
    FColumns.emplace_back(ReadInt32PrefixedShort(Stream, 30311, 30312), Id);
  }
}

void TTolvanConstraintDefUnique::SaveToStream(TStream& Stream) const {
  TTolvanMetaObjectDef::SaveToStream(Stream);
  WriteStreamValue<int32_t>(Stream, FReserved1.ObjectID(), 30313);
  WriteStreamValue<int32_t>(Stream, FReserved2.ObjectID(), 30314);
  WriteStreamValue<int32_t>(Stream, FIndex.ObjectID(), 30318);
  WriteInt32PrefixedShort(Stream, FReserved1.Name(), 30315, 30316);
  WriteInt32PrefixedShort(Stream, FReserved2.Name(), 30317, 30318);
  WriteInt32PrefixedShort(Stream, FIndex.Name(), 30400, 30401);
  // The count is written as Int32, and the reader rejects negative values.
  WriteStreamValue<int32_t>(Stream, int32_t(FColumns.size()), 30394);
  for (const TTolvanObjectRef& Column : FColumns) {
    WriteStreamValue<int32_t>(Stream, Column.ObjectID(), 30395);
    WriteInt32PrefixedShort(Stream, Column.Name(), 30397, 30399);
  }
}

// --- foreign key and action record --------------------------------------------------------------

void TTolvanConstraintDefForeignKeyAction::Assign(const TTolvanMetaObjectDef& Source) {
  const auto* S = DefinitionAs<TTolvanConstraintDefForeignKeyAction>(Source);
  if (!S)
    RaiseInvalidCast();
  if (S == this)
    return;
  FColumns = S->FColumns;
  TTolvanConstraintDef::Assign(Source);
  FTable = S->FTable;
  FPartner = S->FPartner;
  FOnDelete = S->FOnDelete;
  FOnUpdate = S->FOnUpdate;
  FMatchType = S->FMatchType;
}

void TTolvanConstraintDefForeignKeyAction::LoadFromStream(TStream& Stream) {
  TTolvanMetaObjectDef::LoadFromStream(Stream);
  // Here each reference's name comes before its id, the reverse of the unique form. The names use
  // the Int32-prefixed chars encoding, which has no inner length byte.
  FTable.SetName(ReadInt32PrefixedChars(Stream, 11398, 11399));
  FTable.SetObjectID(ReadStreamValue<int32_t>(Stream, 11400));
  FPartner.SetName(ReadInt32PrefixedChars(Stream, 11439, 11440));
  FPartner.SetObjectID(ReadStreamValue<int32_t>(Stream, 11441));
  // The two actions and the match type are one byte each. They are read in the order they are
  // written: on delete, on update, match type.
  FOnDelete = TTolvanForeignKeyAction(ReadStreamValue<uint8_t>(Stream, 11402));
  FOnUpdate = TTolvanForeignKeyAction(ReadStreamValue<uint8_t>(Stream, 11403));
  FMatchType = ReadStreamValue<uint8_t>(Stream, 11401);
  const int32_t Count = ReadStreamValue<int32_t>(Stream, 11404);
  if (Count < 0)
    RaiseStoredValueError(Stream, Count, 11404);
  FColumns.clear();
  for (int32_t I = 0; I < Count; ++I) {
    const int32_t Id = ReadStreamValue<int32_t>(Stream, 11405);
    // As in the unique form, the id is read first so the id-then-name stream order holds whatever
    // the argument evaluation order.
    FColumns.emplace_back(ReadInt32PrefixedChars(Stream, 11406, 11407), Id);
  }
}

void TTolvanConstraintDefForeignKeyAction::SaveToStream(TStream& Stream) const {
  TTolvanMetaObjectDef::SaveToStream(Stream);
  WriteInt32PrefixedChars(Stream, FTable.Name(), 11408, 11409);
  WriteStreamValue<int32_t>(Stream, FTable.ObjectID(), 11410);
  WriteInt32PrefixedChars(Stream, FPartner.Name(), 11436, 11437);
  WriteStreamValue<int32_t>(Stream, FPartner.ObjectID(), 11438);
  WriteStreamValue<uint8_t>(Stream, FOnDelete, 11412);
  WriteStreamValue<uint8_t>(Stream, FOnUpdate, 11413);
  WriteStreamValue<uint8_t>(Stream, FMatchType, 11411);
  // The columns follow as a count, then an id and a name for each column.
  WriteStreamValue<int32_t>(Stream, int32_t(FColumns.size()), 11414);
  for (const TTolvanObjectRef& Column : FColumns) {
    WriteStreamValue<int32_t>(Stream, Column.ObjectID(), 11415);
    WriteInt32PrefixedChars(Stream, Column.Name(), 11416, 11417);
  }
}

} // namespace tolvan
