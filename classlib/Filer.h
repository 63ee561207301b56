// Filer.h: the property filer, which saves a component's stored properties to a stream and
// loads them back.
//
// This is no general form streaming: a component names the properties it keeps in
// DefineStoredProperties, each with a writer, a reader and whether it has anything to store,
// and TComponent::WriteProperties / ReadProperties move them as one block of name/value
// records. Properties the block does not hold keep their values when it is read.
//
// Block layout (little-endian, packed):
//
//   offset  width  meaning
//   0       4      signature "TLP1"
//   4       4      B, Int32: the bytes of the records that follow; 0 <= B <= bytes remaining
//   8       4      N, Int32: the record count; 0 <= N <= B / 7
//   12      B      N records, filling the B bytes exactly
//
// Record:
//
//   offset  width  meaning
//   0       1      L, the name's length, 1..255
//   1       L      the property name (case matters)
//   1+L     1      kind: 0 a value in the property's own form, 1 binary bytes
//   2+L     4      S, Int32: the payload's size; 0 <= S <= bytes left in the block
//   6+L     S      the payload; a value form must use all S bytes
//
// Value forms used inside payloads (TFilerWriter / TFilerReader):
//
//   text            Int32 length n, then n bytes (wide text: Int32 count n, then 2n bytes)
//   count           Int32, checked against the bytes left for items of its least size
//   Variant         UInt16 type code, then by type: nothing (Empty, Null); 1 byte (ShortInt,
//                   Byte, Boolean as 0 or 1); 2 (Smallint, Word); 4 (Integer, LongWord,
//                   Single); 8 (Int64, UInt64, Double, Date, Currency scaled by 10 000); text
//                   (String, OleStr); a one-dimensional byte array: Int32 low bound, Int32
//                   count n, n bytes. Other arrays are refused when written.
//
// Reading is all or nothing: the whole block is read and every record decoded into scratch
// values first; only when all of it is sound are the decoded values applied, in the order the
// component defines its properties, after the component's BeforeApply step. Bad bytes raise
// EReadError and leave the component as it was.
//
// Threads: a filer serves one call on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/Classes.h"
#include "classlib/Strings.h"
#include "classlib/SysUtils.h"
#include "classlib/Variants.h"

namespace tolvan {

class TComponent;

namespace SysConst {
inline constexpr std::string_view SInvalidPropertyStream = "Invalid property stream";
inline constexpr std::string_view SUnknownProperty = "Property %s does not exist";
inline constexpr std::string_view SInvalidPropertyValue = "Invalid value of property %s";
inline constexpr std::string_view SUnstorableValue = "A value of type %s cannot be stored";
} // namespace SysConst

// Builds a payload.
class TFilerWriter {
public:
  void WriteByte(uint8_t Value) { FBytes.push_back(static_cast<char>(Value)); }
  void WriteBoolean(bool Value) { WriteByte(Value ? 1 : 0); }
  void WriteInt32(int32_t Value);
  void WriteUInt16(uint16_t Value);
  void WriteInt64(int64_t Value);
  // A count of items that follow; raises EWriteError beyond Int32.
  void WriteCount(size_t Count);
  void WriteBytes(std::string_view Bytes) { FBytes.append(Bytes); }
  void WriteString(std::string_view Value);
  void WriteWideString(std::u16string_view Value);
  // See the header comment; arrays other than byte arrays raise EWriteError.
  void WriteVariant(const Variant& Value);

  const std::string& Bytes() const noexcept { return FBytes; }

private:
  std::string FBytes;
};

// Reads a payload; every read past its end, and every count or length larger than the bytes
// left can hold, raises EReadError.
class TFilerReader {
public:
  explicit TFilerReader(std::string_view Bytes) noexcept : FBytes(Bytes) {}

  uint8_t ReadByte();
  // 0 or 1; anything else is refused.
  bool ReadBoolean();
  int32_t ReadInt32();
  uint16_t ReadUInt16();
  int64_t ReadInt64();
  // A count of items of at least MinItemBytes bytes each (MinItemBytes >= 1).
  int32_t ReadCount(size_t MinItemBytes);
  std::string_view ReadBytes(size_t Count);
  AnsiString ReadString();
  WideString ReadWideString();
  Variant ReadVariant();

  size_t Remaining() const noexcept { return FBytes.size() - FPos; }
  bool AtEnd() const noexcept { return FPos == FBytes.size(); }

private:
  std::string_view FBytes;
  size_t FPos = 0;
};

// What a property's reader gives back: the step that makes the decoded value the property's.
// It runs only after every record of the block decoded; it should not fail.
using TPropertyApply = std::function<void()>;
// Decodes a value payload into scratch and answers its apply step.
using TPropertyReader = std::function<TPropertyApply(TFilerReader& Reader)>;
using TPropertyWriter = std::function<void(TFilerWriter& Writer)>;
// Binary properties: the reader gets the payload's bytes as they are.
using TBinaryPropertyReader = std::function<TPropertyApply(std::string_view Bytes)>;
using TBinaryPropertyWriter = std::function<void(std::string& Bytes)>;

// Passed to DefineStoredProperties. While writing, a property with HasData is written; while
// reading, HasData is not asked.
class TFiler {
public:
  TFiler(bool Writing, const TComponent* Ancestor) noexcept
      : FWriting(Writing), FAncestor(Ancestor) {}
  TFiler(const TFiler&) = delete;
  TFiler& operator=(const TFiler&) = delete;

  bool Writing() const noexcept { return FWriting; }
  // The component whose values count as already stored (writing only), or nil.
  const TComponent* Ancestor() const noexcept { return FAncestor; }

  // Name: 1..255 characters, distinct among the component's properties; anything else is a
  // fault of the component and raises EStreamError.
  void DefineProperty(std::string_view Name, TPropertyReader Read, TPropertyWriter Write,
                      bool HasData);
  void DefineBinaryProperty(std::string_view Name, TBinaryPropertyReader Read,
                            TBinaryPropertyWriter Write, bool HasData);
  // Reading: Step runs once, after every record decoded and before the first value is applied,
  // when the block holds any record. It may fail; nothing is applied then.
  void BeforeApply(TPropertyApply Step) { FBeforeApply = std::move(Step); }

private:
  friend class TComponent;
  friend struct TFilerAccess;

  struct TDefinition {
    std::string Name;
    bool Binary = false;
    bool HasData = false;
    TPropertyReader Read;
    TPropertyWriter Write;
    TBinaryPropertyReader ReadBinary;
    TBinaryPropertyWriter WriteBinary;
  };
  void Add(TDefinition&& Definition);

  bool FWriting;
  const TComponent* FAncestor;
  std::vector<TDefinition> FDefinitions;
  TPropertyApply FBeforeApply;
};

} // namespace tolvan
