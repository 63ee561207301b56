// The property filer: value forms, the block of records a component writes and reads, and the
// refusal of damaged blocks without any change to the component.
#include "classlib/Filer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "classlib/ByteOrder.h"
#include "classlib/Components.h"
#include "classlib/DBParams.h"
#include "tests/classlib/StandInDataSet.h"

using namespace tolvan;
using tolvan::test::TStringStream;

namespace {

// A component with one value property (a number and a text) and one binary property; Ancestor
// leaves out a number equal to the ancestor's.
class TKeeper : public TComponent {
public:
  int32_t Number = 0;
  std::string Label;
  std::optional<std::string> Blob;
  // Counts apply closures that ran. The tests use it to tell whether any stored record reached the
  // component.
  int Applied = 0;

protected:
  // Each reader decodes into locals and returns a closure. The component changes only when that
  // closure runs, so a damaged block can be refused with nothing applied. Label is stored only
  // together with Number: with no ancestor and Number 0, a non-empty Label is not written.
  void DefineStoredProperties(TFiler& Filer) override {
    TComponent::DefineStoredProperties(Filer);
    const auto* Ancestor = dynamic_cast<const TKeeper*>(Filer.Ancestor());
    Filer.DefineProperty(
        "Number",
        [this](TFilerReader& R) -> TPropertyApply {
          const int32_t N = R.ReadInt32();
          std::string L = R.ReadString();
          return [this, N, L] {
            Number = N;
            Label = L;
            ++Applied;
          };
        },
        [this](TFilerWriter& W) {
          W.WriteInt32(Number);
          W.WriteString(Label);
        },
        Ancestor ? Ancestor->Number != Number : Number != 0);
    // Written only when Blob holds a value, so the writer's dereference always has one. The
    // ancestor plays no part in this flag.
    Filer.DefineBinaryProperty(
        "Blob",
        [this](std::string_view Bytes) -> TPropertyApply {
          std::string B(Bytes);
          return [this, B] {
            Blob = B;
            ++Applied;
          };
        },
        [this](std::string& Bytes) { Bytes = *Blob; }, Blob.has_value());
  }
};

// Bytes and Closes are declared before Stream, so they exist before the stream is constructed over
// them.
struct TSaved {
  std::string Bytes;
  int Closes = 0;
  TStringStream Stream{Bytes, Closes};
};

std::string Save(TKeeper& K, const TComponent* Ancestor = nullptr) {
  TSaved S;
  K.WriteProperties(S.Stream, Ancestor);
  return S.Bytes;
}

// Takes the bytes by value, so the stream reads its own copy.
void Load(TKeeper& K, std::string Bytes) {
  int Closes = 0;
  TStringStream Stream(Bytes, Closes);
  K.ReadProperties(Stream);
}

TComponentPtr<TKeeper> Filled() {
  auto K = MakeComponent<TKeeper>();
  K->Number = -12345;
  // The label carries a byte above 0x7F, and the blob holds an embedded zero byte, to show neither
  // is treated as a terminator.
  K->Label = "caf\xE9";
  K->Blob = std::string("a\0b", 3);
  return K;
}

std::string Int32(int32_t V) {
  std::string S(4, '\0');
  StoreLE<int32_t>(S.data(), V);
  return S;
}

// Two variants count as equal when their types match and they serialise to the same bytes. This
// also compares arrays and floating values by their stored form.
bool SameVariant(const Variant& A, const Variant& B) {
  TFilerWriter WA, WB;
  WA.WriteVariant(A);
  WB.WriteVariant(B);
  return A.VarType() == B.VarType() && WA.Bytes() == WB.Bytes();
}

} // namespace

TEST(FilerValues, VariantsRoundTripWithTheirTypes) {
  // Bounds -2..1 give four bytes. P[0] is element -2 and P[3] is element 1.
  Variant Bytes = VarArrayCreate({-2, 1}, varByte);
  {
    auto* P = static_cast<uint8_t*>(VarArrayLock(Bytes));
    P[0] = 0;
    P[3] = 0xFF;
    VarArrayUnlock(Bytes);
  }
  // Covers each integer width at its extreme, null versus unassigned, text with a zero byte, wide
  // and empty text, an offset array, and an array whose high bound is below its low bound.
  const Variant Cases[] = {Variant(),
                           Variant::Null(),
                           Variant(int8_t(-128)),
                           Variant(uint8_t(255)),
                           Variant(true),
                           Variant(false),
                           Variant(int16_t(-32768)),
                           Variant(uint16_t(65535)),
                           Variant(int32_t(std::numeric_limits<int32_t>::min())),
                           Variant(uint32_t(0xFFFFFFFFu)),
                           Variant(1.5f),
                           Variant(int64_t(std::numeric_limits<int64_t>::min())),
                           Variant(uint64_t(std::numeric_limits<uint64_t>::max())),
                           Variant(-0.1),
                           Variant::FromDateTime(45000.75),
                           Variant(Currency::FromScaled(-123456789)),
                           Variant(std::string("x\0y", 3)),
                           Variant(u"\u20AC wide"),
                           Variant(""),
                           Bytes,
                           VarArrayCreate({5, 4}, varByte)};
  TFilerWriter W;
  for (const Variant& V : Cases)
    W.WriteVariant(V);
  TFilerReader R(W.Bytes());
  for (const Variant& V : Cases) {
    SCOPED_TRACE(VarTypeAsText(V.VarType()));
    const Variant Back = R.ReadVariant();
    EXPECT_TRUE(SameVariant(V, Back));
  }
  // Every value is read back in order, with no bytes left over.
  EXPECT_TRUE(R.AtEnd());
  // The source array keeps its low bound after writing.
  EXPECT_EQ(VarArrayLowBound(Bytes, 1), -2);

  TFilerWriter Refused;
  // An array of variants is refused by the writer rather than written.
  EXPECT_THROW(Refused.WriteVariant(VarArrayOf({Variant(1), Variant(2)})), EWriteError);
}

TEST(FilerValues, CountsAndLengthsAreCheckedAgainstTheBytesLeft) {
  struct TCase {
    const char* What;
    bool Text; // read as text, else as a Variant
    std::string Bytes;
  };
  const TCase Cases[] = {
      {"length past the end", true, Int32(5) + "abcd"},
      {"negative length", true, Int32(-1)},
      {"huge length", true, Int32(std::numeric_limits<int32_t>::max())},
      {"cut length", true, "\x01\x00"},
      {"wide count past the end", false, std::string("\x08\x00", 2) + Int32(2) + "abc"},
      {"unknown type code", false, std::string("\x09\x00", 2)},
      {"Boolean neither 0 nor 1", false, std::string("\x0B\x00\x02", 3)},
      {"byte array past Int32", false,
       std::string("\x11\x20", 2) + Int32(0x7FFFFFFF) + Int32(2) + "ab"},
      {"empty byte array below Int32", false,
       std::string("\x11\x20", 2) + Int32(std::numeric_limits<int32_t>::min()) + Int32(0)},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TFilerReader R(C.Bytes);
    // Each case must fail as a read error, not by reading past the bytes or allocating a huge
    // length.
    EXPECT_THROW(C.Text ? (void)R.ReadString() : (void)R.ReadVariant(), EReadError);
  }
  // A count is checked against what its items need at the least.
  const std::string Eight = Int32(2) + "abcd";
  TFilerReader R1(Eight);
  EXPECT_EQ(R1.ReadCount(2), 2);
  TFilerReader R2(Eight);
  EXPECT_THROW(R2.ReadCount(3), EReadError);
}

TEST(FilerValues, ParamsRoundTripAndCompare) {
  TParams P;
  P.CreateParam(ftUnknown, "Unbound");
  P.CreateParam(ftInteger, "N").SetAsInteger(7);
  P.CreateParam(ftString, "S").SetAsString("text");
  P.CreateParam(ftDateTime, "D").SetAsDateTime(40000.5);
  P.CreateParam(ftString, "Nul").SetValue(Null());
  TFilerWriter W;
  P.WriteTo(W);
  TParams Back;
  // Back starts with an unrelated entry, so the count of 5 shows ReadFrom replaces the list
  // instead of appending.
  Back.CreateParam(ftFloat, "Old");
  TFilerReader R(W.Bytes());
  Back.ReadFrom(R);
  EXPECT_TRUE(R.AtEnd());
  ASSERT_EQ(Back.Count(), 5);
  EXPECT_TRUE(Back.SameAs(P));
  EXPECT_FALSE(Back.Items(0).Bound());
  EXPECT_EQ(Back.Items(0).DataType(), ftUnknown);
  EXPECT_EQ(Back.Items(3).DataType(), ftDateTime);
  EXPECT_EQ(Back.Items(3).Value().VarType(), varDate);
  EXPECT_TRUE(Back.Items(4).Bound());
  EXPECT_TRUE(Back.Items(4).Value().IsNull());

  Back.Items(1).SetAsInteger(8);
  EXPECT_FALSE(Back.SameAs(P));

  // A type beyond the last field type leaves the list as it was.
  std::string Bad = W.Bytes();
  // This puts the type byte of "Unbound" at 4 + 4 + 7 = 15, after a 4-byte value, the name's
  // 4-byte length and the name.
  const size_t TypeAt = 4 + 4 + std::strlen("Unbound");
  Bad[TypeAt] = char(ftFMTBcd + 1);
  TFilerReader RB(Bad);
  EXPECT_THROW(Back.ReadFrom(RB), EReadError);
  // The 8 set before the failed read survives, so a refused read leaves Back unchanged.
  EXPECT_EQ(Back.Items(1).AsInteger(), 8);
}

TEST(FilerBlock, RoundTripLeavesOutWhatHasNoDataAndReadsOnlyItsBlock) {
  auto K = Filled();
  auto Empty = MakeComponent<TKeeper>();
  TSaved S;
  // Two blocks are written back to back into one stream, and both start with the signature.
  K->WriteProperties(S.Stream);
  Empty->WriteProperties(S.Stream);
  EXPECT_EQ(S.Bytes.substr(0, 4), "TLP1");

  auto Into = MakeComponent<TKeeper>();
  // Starting values that differ from the saved ones show that the read overwrites them.
  Into->Number = 99;
  Into->Blob = "old";
  S.Stream.SetPosition(0);
  Into->ReadProperties(S.Stream);
  EXPECT_EQ(Into->Number, -12345);
  EXPECT_EQ(Into->Label, "caf\xE9");
  EXPECT_EQ(*Into->Blob, std::string("a\0b", 3));
  // The second block holds no record: the values stay.
  Into->ReadProperties(S.Stream);
  // The position at the end shows each read consumed exactly its own block.
  EXPECT_EQ(S.Stream.Position(), int64_t(S.Bytes.size()));
  EXPECT_EQ(Into->Number, -12345);
  // An empty block is the signature followed by a block size of 0 and a record count of 0, 12
  // bytes in all.
  EXPECT_EQ(Save(*Empty), std::string("TLP1") + std::string(8, '\0'));
}

TEST(FilerBlock, AncestorLeavesOutEqualValues) {
  auto K = Filled();
  auto Same = Filled();
  Same->Blob.reset();
  auto Other = Filled();
  Other->Number = 1;
  auto Into = MakeComponent<TKeeper>();
  // The ancestor has the same Number, so Number is left out and Into keeps 0. The blob is still
  // stored, because its flag depends only on K.
  Load(*Into, Save(*K, Same.get()));
  EXPECT_EQ(Into->Number, 0); // equal to the ancestor's: not stored
  EXPECT_TRUE(Into->Blob.has_value());
  Load(*Into, Save(*K, Other.get()));
  EXPECT_EQ(Into->Number, -12345);
}

TEST(FilerBlock, MalformedBlocksAreRefusedWithoutChange) {
  const std::string Good = Save(*Filled());
  // The first record is "Number": name length at 12, kind at 19, payload size at 20.
  const size_t SecondRecord = Good.find("\004Blob");
  ASSERT_NE(SecondRecord, std::string::npos);
  const std::string First = Good.substr(12, SecondRecord - 12);
  // Overwrites bytes in place, keeping the block's length.
  auto With = [&](size_t At, std::string Bytes) {
    std::string S = Good;
    S.replace(At, Bytes.size(), Bytes);
    return S;
  };
  auto Block = [](int32_t Count, const std::string& Records) {
    return "TLP1" + Int32(int32_t(Records.size())) + Int32(Count) + Records;
  };
  struct TCase {
    const char* What;
    std::string Bytes;
  };
  const TCase Cases[] = {
      {"signature", With(0, "TLP2")},
      {"block size beyond the stream", With(4, Int32(int32_t(Good.size())))},
      {"block size negative", With(4, Int32(-1))},
      {"count too large for the block", With(8, Int32(100000))},
      {"count short of the block", With(8, Int32(1))},
      {"empty name", With(12, std::string(1, '\0'))},
      {"unknown name", With(13, "Numbex")},
      {"kind binary for a value", With(19, "\x01")},
      {"payload past the block", With(20, Int32(1000))},
      {"payload not used up",
       Block(1, "\x06Number" + std::string(1, '\0') + Int32(9) + Int32(1) + Int32(0) + "z")},
      {"a name twice", Block(2, First + First)},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    // Each case starts from Number 5 and no blob. A refusal must leave both untouched and run no
    // apply closure, even when earlier records in the block decoded fine.
    auto Into = MakeComponent<TKeeper>();
    Into->Number = 5;
    EXPECT_THROW(Load(*Into, C.Bytes), EReadError);
    EXPECT_EQ(Into->Number, 5);
    EXPECT_FALSE(Into->Blob.has_value());
    EXPECT_EQ(Into->Applied, 0);
  }
}

TEST(FilerBlock, EveryCutAndBitFlipIsRefusedOrReadWhole) {
  const std::string Good = Save(*Filled());
  // Every prefix shorter than the whole block, including the empty one, must be refused with
  // nothing applied.
  for (size_t Cut = 0; Cut < Good.size(); ++Cut) {
    auto Into = MakeComponent<TKeeper>();
    EXPECT_THROW(Load(*Into, Good.substr(0, Cut)), EReadError) << Cut;
    EXPECT_EQ(Into->Applied, 0);
  }
  // Each single-bit flip must either be refused with nothing applied or read whole. A partly
  // applied block fails both checks.
  for (size_t Bit = 0; Bit < Good.size() * 8; ++Bit) {
    std::string Bytes = Good;
    Bytes[Bit / 8] = char(Bytes[Bit / 8] ^ (1 << (Bit % 8)));
    auto Into = MakeComponent<TKeeper>();
    try {
      Load(*Into, Bytes);
    } catch (const EReadError&) {
      EXPECT_EQ(Into->Applied, 0) << Bit;
      continue;
    }
    // Read whole: both records applied (a flip inside a value changes only that value).
    EXPECT_EQ(Into->Applied, 2) << Bit;
  }
}
