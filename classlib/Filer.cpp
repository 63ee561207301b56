/*
 * Saves a component's stored properties as one framed block of name/kind/size/payload records and
 * loads them back. TFilerWriter appends little-endian primitives to a growing byte string, and
 * TFilerReader consumes them from a view, raising EReadError through BadStream on any overrun.
 * TFiler gathers the definitions a component gives in DefineStoredProperties. WriteProperties runs
 * each writer that has data and frames its payload. ReadProperties checks the header, decodes
 * every record into a deferred apply step indexed by definition, and only then runs BeforeApply
 * and those steps in definition order.
 */
#include "classlib/Filer.h"

#include <cstring>
#include <limits>

#include "classlib/ByteOrder.h"
#include "classlib/Components.h"
#include "classlib/Format.h"

namespace tolvan {

namespace {

constexpr char Signature[4] = {'T', 'L', 'P', '1'};
// Four signature bytes, then the Int32 block size, then the Int32 record count.
constexpr size_t HeaderSize = 12;
// Name length, one name byte, kind, payload size.
constexpr size_t MinRecordSize = 7;
// Kind byte of a record; ReadProperties requires it to match whether the definition is binary.
constexpr uint8_t KindValue = 0;
constexpr uint8_t KindBinary = 1;
constexpr size_t MaxNameLength = 255;

// Being noreturn lets callers such as ReadVariant's default branch end without a return value.
[[noreturn]] void BadStream() { throw EReadError(std::string(SysConst::SInvalidPropertyStream)); }

// Emits exactly sizeof(T) bytes, least significant first; for example, int32_t 1 becomes 01 00 00
// 00.
template <class T> void Append(std::string& Bytes, T Value) {
  char Buf[sizeof(T)];
  StoreLE<T>(Buf, Value);
  Bytes.append(Buf, sizeof Buf);
}

// Sizes above the Int32 maximum raise EWriteError, so every length or count the reader meets from
// this writer is non-negative.
int32_t CheckedInt32(size_t Count) {
  if (Count > size_t(std::numeric_limits<int32_t>::max()))
    throw EWriteError(std::string(SysConst::SWriteError));
  return static_cast<int32_t>(Count);
}

} // namespace

// --- writer --------------------------------------------------------------------------------------

void TFilerWriter::WriteInt32(int32_t Value) { Append(FBytes, Value); }
void TFilerWriter::WriteUInt16(uint16_t Value) { Append(FBytes, Value); }
void TFilerWriter::WriteInt64(int64_t Value) { Append(FBytes, Value); }
void TFilerWriter::WriteCount(size_t Count) { WriteInt32(CheckedInt32(Count)); }

// The length counts bytes, not characters.
void TFilerWriter::WriteString(std::string_view Value) {
  WriteCount(Value.size());
  WriteBytes(Value);
}

// The count is in UTF-16 code units, each written as two bytes, which is why ReadWideString checks
// its count with a least item size of 2.
void TFilerWriter::WriteWideString(std::u16string_view Value) {
  WriteCount(Value.size());
  for (char16_t C : Value)
    WriteUInt16(static_cast<uint16_t>(C));
}

void TFilerWriter::WriteVariant(const Variant& Value) {
  const TVarType Type = Value.VarType();
  // Only one-dimensional byte arrays are storable as arrays: type code, low bound, element count,
  // raw bytes. Bounds 1..3 give Low 1 and Count 3 - 1 + 1 = 3; an empty array has High = Low - 1
  // and Count 0.
  if (Type == (varArray | varByte) && VarArrayDimCount(Value) == 1) {
    const int32_t Low = VarArrayLowBound(Value, 1);
    const int64_t Count = int64_t(VarArrayHighBound(Value, 1)) - Low + 1;
    WriteUInt16(Type);
    WriteInt32(Low);
    WriteCount(static_cast<size_t>(Count));
    Variant Copy(Value);
    const char* Data = static_cast<const char*>(VarArrayLock(Copy));
    WriteBytes(std::string_view(Data, static_cast<size_t>(Count)));
    VarArrayUnlock(Copy);
    return;
  }
  switch (Type) {
  case varEmpty:
  case varNull:
    WriteUInt16(Type);
    return;
  case varShortInt:
  case varByte:
    WriteUInt16(Type);
    // Signed types go through AsInt64 and unsigned ones through AsUInt64, then are cut to the
    // field width; ShortInt -1 is stored as byte 0xFF and read back as int8_t -1.
    WriteByte(
        static_cast<uint8_t>(Type == varShortInt ? Value.AsInt64() : int64_t(Value.AsUInt64())));
    return;
  case varBoolean:
    WriteUInt16(Type);
    WriteBoolean(Value.AsBoolean());
    return;
  case varSmallint:
  case varWord:
    WriteUInt16(Type);
    WriteUInt16(
        static_cast<uint16_t>(Type == varSmallint ? Value.AsInt64() : int64_t(Value.AsUInt64())));
    return;
  case varInteger:
  case varLongWord:
    WriteUInt16(Type);
    WriteInt32(
        static_cast<int32_t>(Type == varInteger ? Value.AsInt64() : int64_t(Value.AsUInt64())));
    return;
  case varSingle: {
    WriteUInt16(Type);
    char Buf[4];
    StoreLE<float>(Buf, Value.AsSingle());
    WriteBytes(std::string_view(Buf, 4));
    return;
  }
  case varInt64:
    WriteUInt16(Type);
    WriteInt64(Value.AsInt64());
    return;
  case varUInt64:
    WriteUInt16(Type);
    // Stored as the same 64 bits as an Int64; the reader casts them back to uint64_t.
    WriteInt64(static_cast<int64_t>(Value.AsUInt64()));
    return;
  case varDouble:
  case varDate: {
    WriteUInt16(Type);
    char Buf[8];
    StoreLE<double>(Buf, Type == varDate ? Value.AsDateTime() : Value.AsDouble());
    WriteBytes(std::string_view(Buf, 8));
    return;
  }
  case varCurrency:
    WriteUInt16(Type);
    // Currency is kept as its scaled integer, so no floating-point rounding enters.
    WriteInt64(Value.AsCurrency().Scaled);
    return;
  case varString:
    WriteUInt16(Type);
    WriteString(Value.AsString());
    return;
  case varOleStr:
    WriteUInt16(Type);
    WriteWideString(Value.AsWideString());
    return;
  default:
    // Any other type, including non-byte arrays, is refused and named in the message.
    throw EWriteError(Format(SysConst::SUnstorableValue, VarTypeAsText(Type)));
  }
}

// --- reader --------------------------------------------------------------------------------------

std::string_view TFilerReader::ReadBytes(size_t Count) {
  // Checked against Remaining before taking the substring, so FPos never passes the end. The
  // returned view points into the reader's bytes.
  if (Count > Remaining())
    BadStream();
  std::string_view Bytes = FBytes.substr(FPos, Count);
  FPos += Count;
  return Bytes;
}

uint8_t TFilerReader::ReadByte() { return static_cast<uint8_t>(ReadBytes(1)[0]); }

bool TFilerReader::ReadBoolean() {
  const uint8_t B = ReadByte();
  // Bytes other than 0 and 1 are refused.
  if (B > 1)
    BadStream();
  return B == 1;
}

int32_t TFilerReader::ReadInt32() { return LoadLE<int32_t>(ReadBytes(4).data()); }
uint16_t TFilerReader::ReadUInt16() { return LoadLE<uint16_t>(ReadBytes(2).data()); }
int64_t TFilerReader::ReadInt64() { return LoadLE<int64_t>(ReadBytes(8).data()); }

int32_t TFilerReader::ReadCount(size_t MinItemBytes) {
  const int32_t Count = ReadInt32();
  // Refuses a count the remaining bytes cannot hold: with 10 bytes left and MinItemBytes 2, at
  // most 5 is accepted. A MinItemBytes of 0 is treated as 1 to avoid division by zero.
  if (Count < 0 || static_cast<size_t>(Count) > Remaining() / (MinItemBytes ? MinItemBytes : 1))
    BadStream();
  return Count;
}

AnsiString TFilerReader::ReadString() { return AnsiString(ReadBytes(size_t(ReadCount(1)))); }

WideString TFilerReader::ReadWideString() {
  const int32_t Count = ReadCount(2);
  // Sizing the string up front is bounded, because ReadCount(2) already proved that 2 x Count
  // bytes remain.
  WideString Text(static_cast<size_t>(Count), u'\0');
  for (char16_t& C : Text)
    C = static_cast<char16_t>(ReadUInt16());
  return Text;
}

Variant TFilerReader::ReadVariant() {
  const TVarType Type = ReadUInt16();
  switch (Type) {
  case varEmpty:
    return Variant();
  case varNull:
    return Variant::Null();
  case varShortInt:
    // Reinterprets the stored byte as signed, mirroring the writer's truncation.
    return Variant(static_cast<int8_t>(ReadByte()));
  case varByte:
    return Variant(ReadByte());
  case varBoolean:
    return Variant(ReadBoolean());
  case varSmallint:
    return Variant(static_cast<int16_t>(ReadUInt16()));
  case varWord:
    return Variant(ReadUInt16());
  case varInteger:
    return Variant(ReadInt32());
  case varLongWord:
    return Variant(static_cast<uint32_t>(ReadInt32()));
  case varSingle:
    return Variant(LoadLE<float>(ReadBytes(4).data()));
  case varInt64:
    return Variant(ReadInt64());
  case varUInt64:
    return Variant(static_cast<uint64_t>(ReadInt64()));
  case varDouble:
    return Variant(LoadLE<double>(ReadBytes(8).data()));
  case varDate:
    return Variant::FromDateTime(LoadLE<double>(ReadBytes(8).data()));
  case varCurrency:
    return Variant(Currency::FromScaled(ReadInt64()));
  case varString:
    return Variant(ReadString());
  case varOleStr:
    return Variant(ReadWideString());
  case varArray | varByte: {
    const int32_t Low = ReadInt32();
    const int32_t Count = ReadCount(1);
    // The high bound Low + Count - 1 must be an Int32 (below Low for an empty array).
    const int64_t High = int64_t(Low) + Count - 1;
    // Low 2147483647 with Count 1 gives High 2147483647 and is accepted; with Count 2 the high
    // bound overflows Int32 and the block is refused.
    if (High > std::numeric_limits<int32_t>::max() || High < std::numeric_limits<int32_t>::min())
      BadStream();
    const std::string_view Bytes = ReadBytes(size_t(Count));
    Variant A = VarArrayCreate({Low, int32_t(High)}, varByte);
    // An empty array gets no lock or copy.
    if (Count > 0) {
      std::memcpy(VarArrayLock(A), Bytes.data(), Bytes.size());
      VarArrayUnlock(A);
    }
    return A;
  }
  default:
    // Unknown type codes, including other array forms, make the stream invalid.
    BadStream();
  }
}

// --- filer ---------------------------------------------------------------------------------------

void TFiler::Add(TDefinition&& Definition) {
  // The 255 cap lets the name length fit the record's single length byte. Duplicates are refused
  // because reading matches records to definitions by name.
  if (Definition.Name.empty() || Definition.Name.size() > MaxNameLength)
    throw EStreamError(Format(SysConst::SInvalidPropertyValue, Definition.Name));
  for (const TDefinition& D : FDefinitions)
    if (D.Name == Definition.Name)
      throw EStreamError(Format(SysConst::SInvalidPropertyValue, Definition.Name));
  FDefinitions.push_back(std::move(Definition));
}

void TFiler::DefineProperty(std::string_view Name, TPropertyReader Read, TPropertyWriter Write,
                            bool HasData) {
  TDefinition D;
  D.Name = Name;
  D.HasData = HasData;
  D.Read = std::move(Read);
  D.Write = std::move(Write);
  Add(std::move(D));
}

void TFiler::DefineBinaryProperty(std::string_view Name, TBinaryPropertyReader Read,
                                  TBinaryPropertyWriter Write, bool HasData) {
  TDefinition D;
  D.Name = Name;
  D.Binary = true;
  D.HasData = HasData;
  D.ReadBinary = std::move(Read);
  D.WriteBinary = std::move(Write);
  Add(std::move(D));
}

// --- the component's block -----------------------------------------------------------------------

void TComponent::WriteProperties(TStream& Stream, const TComponent* Ancestor) {
  TFiler Filer(true, Ancestor);
  // The component fills Filer.FDefinitions here; only definitions with HasData are framed below,
  // and Count tallies just those.
  DefineStoredProperties(Filer);
  std::string Records;
  int32_t Count = 0;
  for (const TFiler::TDefinition& D : Filer.FDefinitions) {
    if (!D.HasData)
      continue;
    std::string Payload;
    if (D.Binary) {
      D.WriteBinary(Payload);
    } else {
      TFilerWriter Writer;
      D.Write(Writer);
      Payload = Writer.Bytes();
    }
    // Record layout: length byte, name bytes, kind byte, Int32 payload size, payload.
    Records.push_back(static_cast<char>(D.Name.size()));
    Records.append(D.Name);
    Records.push_back(static_cast<char>(D.Binary ? KindBinary : KindValue));
    Append(Records, CheckedInt32(Payload.size()));
    Records.append(Payload);
    ++Count;
  }
  // The header is built after the records because the block size and count are only known then;
  // the whole block goes out in one WriteBuffer.
  std::string Block(Signature, sizeof Signature);
  Append(Block, CheckedInt32(Records.size()));
  Append(Block, Count);
  Block.append(Records);
  Stream.WriteBuffer(Block.data(), int64_t(Block.size()));
}

void TComponent::ReadProperties(TStream& Stream) {
  const int64_t Available = Stream.Size() - Stream.Position();
  if (Available < int64_t(HeaderSize))
    BadStream();
  char Header[HeaderSize];
  Stream.ReadBuffer(Header, HeaderSize);
  if (std::memcmp(Header, Signature, sizeof Signature) != 0)
    BadStream();
  const int32_t BlockSize = LoadLE<int32_t>(Header + 4);
  const int32_t Count = LoadLE<int32_t>(Header + 8);
  // Every record takes at least MinRecordSize bytes, so a 20-byte block may hold at most 2
  // records; the size must also fit the bytes left in the stream.
  if (BlockSize < 0 || BlockSize > Available - int64_t(HeaderSize) || Count < 0 ||
      size_t(Count) > size_t(BlockSize) / MinRecordSize)
    BadStream();
  // The whole block is read before anything is decoded, so a short or bad block leaves the
  // component untouched.
  std::string Block(size_t(BlockSize), '\0');
  Stream.ReadBuffer(Block.data(), BlockSize);

  TFiler Filer(false, nullptr);
  DefineStoredProperties(Filer);
  // One decoded value per definition, applied in definition order once all decoded.
  std::vector<TPropertyApply> Applies(Filer.FDefinitions.size());
  // Marks each definition already filled, so a second record with the same name is refused.
  std::vector<bool> Seen(Filer.FDefinitions.size(), false);
  TFilerReader Records(Block);
  for (int32_t I = 0; I < Count; ++I) {
    const uint8_t NameLength = Records.ReadByte();
    if (NameLength == 0)
      BadStream();
    const std::string_view Name = Records.ReadBytes(NameLength);
    const uint8_t Kind = Records.ReadByte();
    const int32_t Size = Records.ReadInt32();
    if (Size < 0)
      BadStream();
    const std::string_view Payload = Records.ReadBytes(size_t(Size));
    size_t Index = 0;
    // Linear search for an exact, case-sensitive name match.
    while (Index < Filer.FDefinitions.size() && Filer.FDefinitions[Index].Name != Name)
      ++Index;
    if (Index == Filer.FDefinitions.size())
      throw EReadError(Format(SysConst::SUnknownProperty, std::string(Name)));
    const TFiler::TDefinition& D = Filer.FDefinitions[Index];
    if (Seen[Index] || Kind != (D.Binary ? KindBinary : KindValue))
      BadStream();
    Seen[Index] = true;
    if (D.Binary) {
      Applies[Index] = D.ReadBinary(Payload);
    } else {
      TFilerReader Reader(Payload);
      Applies[Index] = D.Read(Reader);
      // A value payload must be consumed exactly; leftover bytes mean the property's reader and
      // the stored data disagree.
      if (!Reader.AtEnd())
        throw EReadError(Format(SysConst::SInvalidPropertyValue, D.Name));
    }
  }
  // Bytes after the last counted record make the block invalid.
  if (!Records.AtEnd())
    BadStream();
  // With no records, neither BeforeApply nor any apply step runs.
  if (Count > 0 && Filer.FBeforeApply)
    Filer.FBeforeApply();
  // Definitions without a record keep an empty Apply, so their properties keep their current
  // values.
  for (TPropertyApply& Apply : Applies)
    if (Apply)
      Apply();
}

} // namespace tolvan
