/*
 * Tests the stream forms and rules of the schema definitions: metadata name and id, sequences, and
 * field definitions. ExpectStable writes a definition, compares the bytes with a fixed form, reads
 * them into a new object, writes that object again and requires the same bytes and an equal
 * definition. The other tests cover creation values, the sequence NextValue arithmetic, Assign,
 * the width calculation per field type, overflow and range checks, and refusal of stored values
 * that no writer produces.
 */
#include "schema/TolvanMetaObjectDef.h"
#include "tests/schema/SchemaTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "foundation/TolvanExcept.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

// Writes D, reads the bytes into a fresh definition of its class and writes that again.
template <class T> void ExpectStable(const T& D, const TBytes& Want) {
  // The first write has to match the fixed form exactly.
  const TBytes Got = Saved(D);
  EXPECT_EQ(ToHex(Got), ToHex(Want));
  // A default-constructed object of the same class receives the bytes, so every field it keeps
  // must come from the stream.
  T Back;
  LoadAll(Back, Got);
  EXPECT_EQ(ToHex(Saved(Back)), ToHex(Want));
  ExpectSameDef(D, Back);
}

// A name is kept as given; the form holds 255 bytes at most, and a longer name is refused before
// anything is written (the table refuses such a name where it is defined).
TEST(MetaObjectDef, NamesAreKeptWholeAndTheFormHolds255Bytes) {
  TTolvanMetaObjectDef D;
  EXPECT_EQ(D.Name(), "");
  EXPECT_EQ(D.ObjectID(), -1);
  // A 300-byte name is kept in memory; only writing it is refused.
  D.SetName(std::string(300, 'x'));
  EXPECT_EQ(D.Name(), std::string(300, 'x'));
  TVectorStream Refused;
  // The refusal comes before any byte is written, so the stream stays empty.
  EXPECT_THROW(D.SaveToStream(Refused), ERangeError);
  EXPECT_TRUE(Refused.Data.empty());
  D.SetName(std::string(255, 'x'));
  const TBytes Form = Saved(D);
  // 255 is the longest name: one length byte, 255 name bytes, then the 4-byte id, 260 bytes in
  // all.
  ASSERT_EQ(Form.size(), 1u + 255 + 4);
  EXPECT_EQ(Form[0], 255);

  // An empty name is a single 0 byte, then the id.
  TTolvanMetaObjectDef E;
  E.SetObjectID(9);
  EXPECT_EQ(ToHex(Saved(E)), "00 09 00 00 00");
  TTolvanMetaObjectDef Back;
  Back.SetName("old");
  // Loading replaces the old name, even with an empty one.
  LoadAll(Back, Saved(E));
  EXPECT_EQ(Back.Name(), "");
  EXPECT_EQ(Back.ObjectID(), 9);
}

// --- sequences ----------------------------------------------------------------------------------

TEST(SequenceDef, CreationValuesFormIs39Bytes) {
  // A fresh sequence is checked against its fixed form.
  TTolvanSequenceDef S;
  ExpectStable(S, Hex("00 FF FF FF FF  0B"
                      "00 00 00 00 00 00 00 00  FF FF FF FF 00 00 00 00"
                      "00 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00  01"));
  EXPECT_EQ(Saved(S).size(), 39u);
}

TEST(SequenceDef, CycledSequenceRestartsAtMinValueItself) {
  TTolvanSequenceDef S;
  // A fresh sequence counts up from 1 in steps of 1.
  EXPECT_EQ(S.NextValue(), 1);
  EXPECT_EQ(S.NextValue(), 2);
  S.SetCurrentValue(4294967293);
  EXPECT_EQ(S.NextValue(), 4294967294);
  EXPECT_EQ(S.NextValue(), 4294967295);
  // Past 4294967295 a fresh sequence wraps back to 0, its minimum.
  EXPECT_EQ(S.NextValue(), 0);
  EXPECT_EQ(S.NextValue(), 1);

  TTolvanSequenceDef T;
  T.SetMinValue(10);
  T.SetMaxValue(20);
  T.SetCurrentValue(18);
  T.SetIncrement(3);
  // 18 + 3 = 21 is past the maximum 20, so the sequence restarts at MinValue 10; the next call
  // adds the increment again: 13.
  EXPECT_EQ(T.NextValue(), 10); // not 10 + 3
  EXPECT_EQ(T.NextValue(), 13);
}

TEST(SequenceDef, UncycledSequenceKeepsFailingPastItsMaximum) {
  TTolvanSequenceDef S;
  S.SetName("S1");
  S.SetCycled(0);
  S.SetMaxValue(5);
  // Already at MaxValue with cycling off, each call raises 30009.
  S.SetCurrentValue(5);
  for (int I = 0; I < 3; ++I) {
    const ETolvanException E = Raised([&] { S.NextValue(); });
    EXPECT_EQ(E.NativeError(), 30009);
    EXPECT_EQ(E.Message(), "Sequence 'S1' overflow - Native error: 30009");
  }
  // Every failing call still stores its sum, so three calls take 5 to 8.
  EXPECT_EQ(S.CurrentValue(), 8); // the values past the maximum stay stored
}

TEST(SequenceDef, OverflowingAdditionStoresNothing) {
  TTolvanSequenceDef S;
  S.SetMaxValue(INT64_MAX);
  S.SetCurrentValue(INT64_MAX - 1);
  S.SetIncrement(2);
  // INT64_MAX - 1 + 2 does not fit in 64 bits, so EIntOverflow is raised before anything is
  // stored.
  EXPECT_THROW(S.NextValue(), EIntOverflow);
  EXPECT_EQ(S.CurrentValue(), INT64_MAX - 1);
  // The same holds downwards: INT64_MIN + 1 - 2 overflows and the value stays.
  S.SetCurrentValue(INT64_MIN + 1);
  S.SetIncrement(-2);
  EXPECT_THROW(S.NextValue(), EIntOverflow);
  EXPECT_EQ(S.CurrentValue(), INT64_MIN + 1);
}

TEST(SequenceDef, AssignCopiesEverythingAndRefusesOtherClasses) {
  TRandomDefs R(7);
  auto Source = R.Sequence();
  TTolvanSequenceDef Copy;
  Copy.Assign(*Source);
  ExpectSameDef(*Source, Copy);
  TTolvanFieldDef F;
  // Assigning a field definition to a sequence raises EInvalidCast.
  EXPECT_THROW(Copy.Assign(F), EInvalidCast);
}

// --- fields -------------------------------------------------------------------------------------

TEST(FieldDef, CreationValues) {
  TTolvanFieldDef F;
  EXPECT_EQ(F.ObjectID(), -1);
  EXPECT_EQ(F.BaseType(), tvtNone);
  EXPECT_EQ(F.FieldType(), tftNone);
  EXPECT_EQ(F.SequenceID(), -1);
  EXPECT_TRUE(F.DefaultValue().IsNull());
  EXPECT_EQ(F.DefaultValue().DataType(), tvtNone);
  // BLOB block size, autoinc increment, maximum and cycled flag all have fixed starting values,
  // with no type set.
  EXPECT_EQ(F.BlobBlockSize(), 102400);
  EXPECT_EQ(F.AutoincIncrement(), 1);
  EXPECT_EQ(F.AutoincMaxValue(), INT64_MAX);
  EXPECT_EQ(F.AutoincCycled(), 0);
}

TEST(FieldDef, GoldenForms) {
  TTolvanFieldDef Id;
  Id.SetName("ID");
  Id.SetObjectID(5);
  Id.SetType(tftInteger, 0);
  // SetType leaves the default value untyped.
  EXPECT_EQ(Id.DefaultValue().DataType(), tvtNone); // SetType leaves the default alone
  ExpectStable(Id, Hex("02 49 44 05 00 00 00 07 07 00 00 00 00 00 FF"));

  TTolvanFieldDef Blob;
  Blob.SetName("B");
  Blob.SetObjectID(7);
  Blob.SetType(tftBLOB, 0);
  ExpectStable(Blob, Hex("01 42 07 00 00 00 12 1F 00 00 00 00 00 00 00 90 01 00 00 FF"));

  TTolvanFieldDef Auto;
  Auto.SetName("N");
  Auto.SetObjectID(2);
  Auto.SetType(tftAutoIncInteger, 0);
  ExpectStable(Auto, Hex("01 4E 02 00 00 00 07 0F 00 00 00 00  FF FF FF FF"
                         "01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"
                         "00 00 00 00 00 00 00 00  FF FF FF FF FF FF FF 7F  00"));
  // An autoincrement field adds its sequence settings, which makes the form 49 bytes long.
  EXPECT_EQ(Saved(Auto).size(), 49u);

  // A default is stored in the value's form; a Varchar has no BLOB settings.
  TTolvanFieldDef Name;
  Name.SetName("NM");
  Name.SetObjectID(1);
  Name.SetType(tftVarchar, 3);
  Name.DefaultValue().SetAsString("ab");
  ExpectStable(Name, Hex("02 4E 4D 01 00 00 00 03 02 03 00 00 00  03 00 03 00 00 00 61 62 00"));
}

TEST(FieldDef, EveryBlobTypeWritesBlobSettings) {
  for (TTolvanFieldType T : {tftBLOB, tftMemo, tftFormattedMemo, tftGraphic, tftWideMemo}) {
    TTolvanFieldDef F;
    F.SetType(T, 0);
    F.SetBlobCompressionAlgorithm(caZlib);
    F.SetBlobCompressionMode(6);
    const TBytes Form = Saved(F);
    // Every BLOB type writes a 19-byte form here: 5 + 6 + 6 + 2.
    ASSERT_EQ(Form.size(), 5u + 6 + 6 + 2) << int(T);
    // The six bytes from offset 11 are the BLOB settings, the same for every BLOB type.
    EXPECT_EQ(ToHex(TBytes(Form.begin() + 11, Form.begin() + 17)), "01 06 00 90 01 00");
  }
}

TEST(FieldDef, Widths) {
  struct TCase {
    TTolvanFieldType Type;
    int32_t Size, DataSize, StoredSize;
  };
  // Char and Varchar of size 20 both hold 21 bytes in the buffer; the wide types double that to
  // 42. Varchar, wide varchar and the BLOB types store 6 bytes each, and Bytes and VarBytes take
  // their size exactly.
  const TCase Cases[] = {
      {tftVarchar, 20, 21, 6},   {tftChar, 20, 21, 21},  {tftWideVarchar, 20, 42, 6},
      {tftWideChar, 20, 42, 42}, {tftInteger, 0, 4, 4},  {tftLargeInt, 0, 8, 8},
      {tftExtended, 0, 10, 10},  {tftBoolean, 0, 2, 2},  {tftBytes, 16, 16, 16},
      {tftVarBytes, 16, 16, 16}, {tftBLOB, 0, 8, 6},     {tftWideMemo, 0, 8, 6},
      {tftAutoIncByte, 0, 1, 1}, {tftDateTime, 0, 8, 8},
  };
  for (const TCase& C : Cases) {
    TTolvanFieldDef F;
    F.SetType(C.Type, C.Size);
    EXPECT_EQ(F.DataSize(), C.DataSize) << int(C.Type);
    EXPECT_EQ(F.StoredSize(), C.StoredSize) << int(C.Type);
  }
}

TEST(FieldDef, WidthsBeyond32BitsOverflow) {
  TTolvanFieldDef F;
  F.SetType(tftChar, 10);
  // Char(INT32_MAX) needs INT32_MAX + 1 bytes, which overflows a 32-bit width.
  EXPECT_THROW(F.SetType(tftChar, INT32_MAX), EIntOverflow);
  // WideChar(1073741823) needs (1073741823 + 1) * 2 = 2147483648 bytes, one more than INT32_MAX.
  EXPECT_THROW(F.SetType(tftWideChar, INT32_MAX / 2), EIntOverflow);
  // After the refused calls, DataSize is still 11 from Char(10).
  EXPECT_EQ(F.DataSize(), 11); // the widths stay as they were
  EXPECT_THROW(F.SetType(tftChar, -1), ERangeError);
  // Bytes adds no terminator, so INT32_MAX fits exactly.
  F.SetType(tftBytes, INT32_MAX);
  EXPECT_EQ(F.DataSize(), INT32_MAX);
  // (1073741822 + 1) * 2 = 2147483646, which is INT32_MAX - 1.
  F.SetType(tftWideChar, INT32_MAX / 2 - 1);
  EXPECT_EQ(F.DataSize(), INT32_MAX - 1);
}

TEST(FieldDef, RefusedTypeStaysWithBaseTypeZero) {
  TTolvanFieldDef F;
  F.SetType(tftInteger, 0);
  // 0, 36 and 200 are outside the accepted field types.
  for (int T : {0, 36, 200}) {
    const ETolvanException E = Raised([&] { F.SetType(TTolvanFieldType(T), 5); });
    EXPECT_EQ(E.NativeError(), 30007);
    EXPECT_EQ(E.Message(), "Unsuported data type 'Unknown' - Native error: 30007");
    // The refused type is still stored as the FieldType, with BaseType tvtNone and Size 0.
    EXPECT_EQ(F.FieldType(), T);
    EXPECT_EQ(F.BaseType(), tvtNone);
    EXPECT_EQ(F.Size(), 0);
  }
}

TEST(FieldDef, AssignCopiesAllButTableFieldNoAndOwnsItsDefault) {
  TTolvanFieldDef Source;
  Source.SetName("PRICE");
  Source.SetObjectID(4);
  Source.SetType(tftVarchar, 12);
  Source.SetStoredOffset(3);
  Source.SetBufferOffset(9);
  Source.SetTableFieldNo(6);
  Source.SetSequenceID(8);
  Source.SetAutoincCycled(0xFF);
  Source.DefaultValue().SetAsString("abc");

  TTolvanFieldDef Copy;
  // The copy's TableFieldNo of 2 must survive Assign, unlike every other member.
  Copy.SetTableFieldNo(2);
  Copy.Assign(Source);
  ExpectSameDef(Source, Copy);
  EXPECT_EQ(Copy.StoredOffset(), 3);
  EXPECT_EQ(Copy.BufferOffset(), 9);
  EXPECT_EQ(Copy.SequenceID(), 8);
  EXPECT_EQ(Copy.AutoincCycled(), 0xFF);
  EXPECT_EQ(Copy.TableFieldNo(), 2);
  // The default is copied into separate storage, so later changes to the source do not reach the
  // copy.
  EXPECT_NE(Copy.DefaultValue().Data(), Source.DefaultValue().Data());
  Source.DefaultValue().SetAsString("changed");
  EXPECT_EQ(Copy.DefaultValue().GetAsString(), "abc");

  // Assigning an object to itself keeps its default value.
  Copy.Assign(Copy);
  EXPECT_EQ(Copy.DefaultValue().GetAsString(), "abc");
  TTolvanSequenceDef Other;
  // A refused Assign from another class leaves the target unchanged.
  EXPECT_THROW(Copy.Assign(Other), EInvalidCast);
  EXPECT_EQ(Copy.Name(), "PRICE");
}

TEST(FieldDef, ReadingRecomputesWidthsAndKeepsStoredBaseType) {
  // A Char(5) column whose stored base type says STRING: the base type is not derived again.
  TTolvanFieldDef F;
  // The stored widths are worked out again from type and size, while the stored base type is used
  // as read.
  LoadAll(F, Hex("01 43 01 00 00 00  03 01 05 00 00 00  00 FF"));
  EXPECT_EQ(F.BaseType(), tvtString);
  EXPECT_EQ(F.FieldType(), tftChar);
  // Char(5) takes 5 + 1 = 6 bytes both in the buffer and in storage.
  EXPECT_EQ(F.DataSize(), 6);
  EXPECT_EQ(F.StoredSize(), 6);
  EXPECT_EQ(F.StoredOffset(), 0);
}

// Stored values no writer produces are refused with the element's read code, before they are
// kept.
TEST(FieldDef, ImpossibleStoredValuesAreRefused) {
  struct TCase {
    const char* Form;
    int32_t Code;
  };
  const TCase Cases[] = {
      {"00 01 00 00 00  00 07 00 00 00 00  00 FF", 10187}, // value type 0
      {"00 01 00 00 00  19 07 00 00 00 00  00 FF", 10187}, // value type 25
      {"00 01 00 00 00  07 00 00 00 00 00  00 FF", 10188}, // field type 0
      {"00 01 00 00 00  07 24 00 00 00 00  00 FF", 10188}, // field type 36
      {"00 01 00 00 00  01 01 FF FF FF FF  00 FF", 10189}, // negative size
      {"00 01 00 00 00  07 07 00 00 00 80  00 FF", 10189}, // negative size, fixed type
      {"00 01 00 00 00  01 01 FF FF FF 7F  00 FF", 10189}, // CHAR width past 32 bits
      {"00 01 00 00 00  02 03 FF FF FF 3F  00 FF", 10189}, // WIDECHAR width past 32 bits
  };
  // Each case starts from an Integer definition, so refusing the read must leave that Integer's
  // widths in place.
  for (const TCase& C : Cases) {
    TTolvanFieldDef F;
    F.SetType(tftInteger, 0);
    TVectorStream S(Hex(C.Form));
    const ETolvanException E = Raised([&] { F.LoadFromStream(S); });
    EXPECT_EQ(E.NativeError(), C.Code) << C.Form;
    // rfind with position 0 checks that the message begins with this text.
    EXPECT_EQ(E.Message().rfind("Cannot read from stream.", 0), 0u) << E.Message();
    EXPECT_EQ(F.Size(), 0) << C.Form;
    // DataSize is still the Integer's 4, so no refused value was kept.
    EXPECT_EQ(F.DataSize(), 4) << C.Form;
  }
}

} // namespace
