/*
 * Checks the database field classes against their native byte layouts and conversion rules, using
 * a dataset of type TStandInDataSet whose slots the tests read and set directly. The fixture's
 * Make creates a field owned by that dataset and attaches it. A test then either puts the dataset
 * in a state with Enter, writes through the field's setters and compares DS->Native with the
 * expected bytes, or installs bytes with Put and reads them back through every accessor. Refusal
 * tests compare DS->Writes before and after, to show that a refused write stores nothing. The
 * remaining tests cover the date and time native forms, time-of-day rounding, a dataset that
 * converts time stamps itself, field lists, ownership and error texts.
 */
#include "classlib/DBFields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "StandInDataSet.h"
#include "classlib/ByteOrder.h"
#include "classlib/DataSet.h"

using namespace tolvan;
using tolvan::test::TStandInDataSet;

namespace {

// Parses two hex digits per byte, so "feff" gives {0xFE, 0xFF}. The loop needs both digits of a
// pair, so an odd last digit is dropped and an empty text gives no bytes.
std::vector<uint8_t> Hex(std::string_view Text) {
  std::vector<uint8_t> Bytes;
  for (size_t I = 0; I + 1 < Text.size(); I += 2)
    Bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(Text.substr(I, 2)), nullptr, 16)));
  return Bytes;
}

// Each test gets a fresh dataset DS. Fields made by Make are owned by it, so those a test does not
// free go with it.
class FieldsTest : public ::testing::Test {
protected:
  TComponentPtr<TStandInDataSet> DS = MakeComponent<TStandInDataSet>();

  // Creates a field of Type owned by DS, names it, and attaches it last with SetDataSet, which
  // puts it in DS->Fields(). A Size of -1 keeps the type's own size. The field is returned by
  // reference and stays valid until the test calls Free.
  TField& Make(TFieldType Type, int32_t Size = -1, std::string_view Name = "F") {
    TField* F = NewFieldOfType(Type, DS.get());
    EXPECT_NE(F, nullptr);
    F->SetFieldName(Name);
    if (Size >= 0)
      F->SetSize(Size);
    F->SetDataSet(DS.get());
    return *F;
  }
};

using TAction = std::function<void(TField&)>;

// One value of a class: the native bytes it must have, the writes that must give exactly
// those bytes, and what every accessor reads back from them.
struct TGolden {
  // Label shown by SCOPED_TRACE when a case fails.
  const char* What;
  TFieldType Type;
  int32_t Size;
  // The exact native bytes, low byte first, that each write must leave and that Put installs
  // before Check runs.
  std::vector<uint8_t> Native;
  // Each write runs on an emptied slot and must produce Native on its own; an empty list tests
  // reading only.
  std::vector<TAction> Writes;
  // Reads the value back through the accessors after Native has been put.
  TAction Check;
};

TEST_F(FieldsTest, NativeBytesAgainstEveryAccessor) {
  // Day 38053 counted from the zero date, which the date case stores as day 731647 (693594 +
  // 38053).
  const double Mar7 = EncodeDate(2004, 3, 7);
  const double Mar7Time = EncodeDateTime(2004, 3, 7, 10, 20, 30, 400);
  // 86399999.6 ms rounds to 86400000, a full day: a time wraps it to 0, and a datetime carries it
  // into the next day.
  const double LastMoment = 86399999.6 / MSecsPerDay; // 23:59:59.9996
  // The same moment as Mar7Time, given as the fields of a time stamp.
  const TSQLTimeStamp Stamp{2004, 3, 7, 10, 20, 30, 400};
  const TGolden Cases[] = {
      {"integer",
       ftInteger,
       -1,
       Hex("87d61200"),
       {[](TField& F) { F.SetAsInteger(1234567); }, [](TField& F) { F.SetAsLargeInt(1234567); },
        [](TField& F) { F.SetAsFloat(1234567.4); }, [](TField& F) { F.SetAsString(" 1234567"); },
        [](TField& F) { F.SetAsWideString(u"1234567"); },
        [](TField& F) { F.SetAsCurrency(Currency::FromScaled(12345670000)); },
        [](TField& F) { F.SetValue(Variant(1234567.0)); },
        [](TField& F) { F.SetValue(Variant("1234567")); }},
       [](TField& F) {
         // The bytes 87 D6 12 00 are 1234567 (0x0012D687) low byte first. The writes show that
         // 1234567.4 and the currency 1234567.0000 (Scaled counts ten-thousandths) both land on
         // it, and that text may carry a leading blank.
         EXPECT_EQ(F.AsString(), "1234567");
         EXPECT_EQ(F.AsWideString(), u"1234567");
         EXPECT_EQ(F.AsInteger(), 1234567);
         EXPECT_EQ(F.AsLargeInt(), 1234567);
         EXPECT_EQ(F.AsFloat(), 1234567.0);
         EXPECT_EQ(F.AsCurrency().Scaled, 12345670000);
         // An integer read as a date time gives the same number of days.
         EXPECT_EQ(F.AsDateTime(), 1234567.0);
         EXPECT_TRUE(F.AsBoolean());
         // The variant keeps the field's integer type, not the double or text that was written.
         EXPECT_EQ(F.Value().VarType(), varInteger);
       }},
      {"smallint",
       ftSmallint,
       -1,
       Hex("feff"),
       {[](TField& F) { F.SetAsInteger(-2); }, [](TField& F) { F.SetAsFloat(-2.5); },
        [](TField& F) { F.SetAsString("-2"); },
        [](TField& F) { F.SetValue(Variant(int64_t(-2))); }},
       [](TField& F) {
         // -2.5 written as a float lands on -2, stored as FE FF.
         EXPECT_EQ(F.AsInteger(), -2);
         EXPECT_EQ(F.AsString(), "-2");
         EXPECT_EQ(F.AsFloat(), -2.0);
       }},
      {"word",
       ftWord,
       -1,
       Hex("ffff"),
       {[](TField& F) { F.SetAsInteger(65535); }, [](TField& F) { F.SetAsLargeInt(65535); },
        [](TField& F) { F.SetAsString("65535"); }},
       [](TField& F) {
         // 65535 fills both bytes (FF FF), the top of the unsigned 16-bit range.
         EXPECT_EQ(F.AsInteger(), 65535);
         EXPECT_EQ(F.AsString(), "65535");
       }},
      {"autoinc",
       ftAutoInc,
       -1,
       Hex("07000000"),
       {[](TField& F) { F.SetAsInteger(7); }},
       [](TField& F) { EXPECT_EQ(F.AsLargeInt(), 7); }},
      {"largeint",
       ftLargeint,
       -1,
       Hex("0000000000ffffff"),
       {[](TField& F) { F.SetAsLargeInt(-1099511627776); },
        [](TField& F) { F.SetAsString("-1099511627776"); },
        [](TField& F) { F.SetAsFloat(-1099511627776.0); },
        [](TField& F) { F.SetValue(Variant(int64_t(-1099511627776))); }},
       [](TField& F) {
         // -2^40 is FFFFFF0000000000, stored low byte first as 00 00 00 00 00 FF FF FF.
         EXPECT_EQ(F.AsLargeInt(), -1099511627776);
         EXPECT_EQ(F.AsString(), "-1099511627776");
         EXPECT_EQ(F.AsFloat(), -1099511627776.0);
         EXPECT_EQ(F.Value().VarType(), varInt64);
       }},
      {"true is -1",
       ftBoolean,
       -1,
       Hex("ffff"),
       {[](TField& F) { F.SetAsBoolean(true); }, [](TField& F) { F.SetAsString("TRUE"); },
        [](TField& F) { F.SetAsInteger(5); }, [](TField& F) { F.SetValue(Variant(true)); }},
       [](TField& F) {
         // True is stored as the 16-bit -1 (FF FF) for any non-zero integer written, such as 5,
         // and AsInteger gives -1 back.
         EXPECT_TRUE(F.AsBoolean());
         EXPECT_EQ(F.AsString(), "True");
         EXPECT_EQ(F.AsInteger(), -1);
         EXPECT_EQ(F.Value().VarType(), varBoolean);
       }},
      {"false",
       ftBoolean,
       -1,
       Hex("0000"),
       {[](TField& F) { F.SetAsBoolean(false); }, [](TField& F) { F.SetAsString("false"); },
        [](TField& F) { F.SetAsInteger(0); }},
       [](TField& F) {
         // Text is matched without regard to case on the way in, but reads back as "False" or
         // "True".
         EXPECT_FALSE(F.AsBoolean());
         EXPECT_EQ(F.AsString(), "False");
       }},
      {"any non-zero is true",
       ftBoolean,
       -1,
       Hex("0100"),
       {},
       [](TField& F) { EXPECT_TRUE(F.AsBoolean()); }},
      {"float",
       ftFloat,
       -1,
       Hex("9a9999999999b93f"),
       {[](TField& F) { F.SetAsFloat(0.1); }, [](TField& F) { F.SetAsString("0.1"); },
        [](TField& F) { F.SetAsCurrency(Currency::FromScaled(1000)); },
        [](TField& F) { F.SetValue(Variant(0.1)); }},
       [](TField& F) {
         // 0.1 as a double is 0x3FB999999999999A. AsInteger rounds it to 0, and the currency reads
         // 1000 ten-thousandths.
         EXPECT_EQ(F.AsFloat(), 0.1);
         EXPECT_EQ(F.AsString(), "0.1");
         EXPECT_EQ(F.AsInteger(), 0);
         EXPECT_EQ(F.AsCurrency().Scaled, 1000);
         EXPECT_EQ(F.Value().VarType(), varDouble);
       }},
      {"currency is an unscaled double",
       ftCurrency,
       -1,
       Hex("ae47e17a14ae2840"),
       {[](TField& F) { F.SetAsCurrency(Currency::FromScaled(123400)); },
        [](TField& F) { F.SetAsFloat(12.34); }, [](TField& F) { F.SetAsString("12.34"); }},
       [](TField& F) {
         // The currency column holds 12.34 as a plain double (0x4028AE147AE147AE), not scaled, yet
         // AsCurrency returns the scaled 123400.
         EXPECT_EQ(F.AsCurrency().Scaled, 123400);
         EXPECT_EQ(F.AsString(), "12.34");
       }},
      {"date",
       ftDate,
       -1,
       Hex("ff290b00"),
       {[=](TField& F) { F.SetAsDateTime(Mar7); }, [=](TField& F) { F.SetAsDateTime(Mar7 + 0.75); },
        [](TField& F) { F.SetAsString("3/7/2004"); }, [](TField& F) { F.SetAsFloat(38053); },
        [=](TField& F) { F.SetValue(VarFromDateTime(Mar7)); }},
       [=](TField& F) {
         // Dates count days with 0001-01-01 as day 1, so TDateTime 0 is day 693594 and 2004-03-07
         // is 731647 (FF 29 0B 00). The time of day in Mar7 + 0.75 is dropped, and -1.25 keeps
         // only its whole day, -1.
         EXPECT_EQ(F.AsDateTime(), Mar7);
         EXPECT_EQ(F.AsFloat(), 38053.0);
         EXPECT_EQ(F.AsString(), "3/7/2004");
         EXPECT_EQ(F.Value().VarType(), varDate);
         EXPECT_EQ(F.AsInteger(), 38053);
       }},
      {"date 0 is day 693594",
       ftDate,
       -1,
       Hex("5a950a00"),
       {[](TField& F) { F.SetAsDateTime(0); }},
       [](TField& F) { EXPECT_EQ(F.AsDateTime(), 0); }},
      {"date 0001-01-01 is day 1",
       ftDate,
       -1,
       Hex("01000000"),
       {[](TField& F) { F.SetAsDateTime(-693593.0); }},
       [](TField& F) { EXPECT_EQ(F.AsString(), "1/1/0001"); }},
      {"date -1.25",
       ftDate,
       -1,
       Hex("59950a00"),
       {[](TField& F) { F.SetAsDateTime(-1.25); }},
       [](TField& F) { EXPECT_EQ(F.AsDateTime(), -1.0); }},
      {"time 12:00",
       ftTime,
       -1,
       Hex("002e9302"),
       {[](TField& F) { F.SetAsDateTime(0.5); }, [=](TField& F) { F.SetAsDateTime(Mar7 + 0.5); },
        [](TField& F) { F.SetAsString("12:00:00 PM"); }},
       [](TField& F) {
         // 12:00 is 43200000 ms (0x02932E00) and the date part of Mar7 + 0.5 is dropped. A
         // negative value such as -1.25 keeps only its fraction 0.25, six hours.
         EXPECT_EQ(F.AsDateTime(), 0.5);
         EXPECT_EQ(F.AsString(), "12:00:00 PM");
       }},
      {"time 23:59:59.9996 wraps to 0",
       ftTime,
       -1,
       Hex("00000000"),
       {[=](TField& F) { F.SetAsDateTime(LastMoment); }},
       [](TField& F) { EXPECT_EQ(F.AsDateTime(), 0); }},
      {"time -1.25 is 06:00",
       ftTime,
       -1,
       Hex("00974901"),
       {[](TField& F) { F.SetAsDateTime(-1.25); }},
       [](TField& F) { EXPECT_EQ(F.AsString(), "6:00:00 AM"); }},
      {"datetime 0",
       ftDateTime,
       -1,
       Hex("00002c845d40cb42"),
       {[](TField& F) { F.SetAsDateTime(0); }},
       [](TField& F) { EXPECT_EQ(F.AsDateTime(), 0); }},
      {"datetime -1.25",
       ftDateTime,
       -1,
       Hex("0080c9955b40cb42"),
       {[](TField& F) { F.SetAsDateTime(-1.25); }},
       [](TField& F) { EXPECT_EQ(F.AsDateTime(), -1.25); }},
      {"datetime",
       ftDateTime,
       -1,
       Hex("00a0dd141ebfcc42"),
       {[=](TField& F) { F.SetAsDateTime(Mar7Time); },
        [](TField& F) { F.SetAsString("3/7/2004 10:20:30.400 AM"); }},
       [=](TField& F) {
         // Text writes keep milliseconds, but AsString shows only whole seconds. The compare
         // allows for the double's rounding.
         EXPECT_NEAR(F.AsDateTime(), Mar7Time, 1e-9);
         EXPECT_EQ(F.AsString(), "3/7/2004 10:20:30 AM");
       }},
      {"datetime 23:59:59.9996 is the next midnight",
       ftDateTime,
       -1,
       Hex("00005a176040cb42"),
       {[=](TField& F) { F.SetAsDateTime(LastMoment); }},
       [](TField& F) { EXPECT_EQ(F.AsDateTime(), 1.0); }},
      {"time stamp",
       ftTimeStamp,
       -1,
       Hex("d407030007000a0014001e0090010000"),
       {[=](TField& F) { static_cast<TSQLTimeStampField&>(F).SetAsSQLTimeStamp(Stamp); },
        [=](TField& F) { F.SetAsDateTime(Mar7Time); },
        [](TField& F) { F.SetAsString("3/7/2004 10:20:30.400"); }},
       [=](TField& F) {
         // The 16 bytes are year, month, day, hour, minute and second as 16-bit values (D4 07 is
         // 2004), followed by a 32-bit 400 for the milliseconds.
         EXPECT_EQ(static_cast<TSQLTimeStampField&>(F).AsSQLTimeStamp(), Stamp);
         EXPECT_EQ(F.AsDateTime(), Mar7Time);
         EXPECT_EQ(F.AsString(), "3/7/2004 10:20:30 AM");
         EXPECT_EQ(F.Value().VarType(), varDate);
       }},
      {"bytes are zero-padded",
       ftBytes,
       4,
       Hex("01020000"),
       {[](TField& F) { static_cast<TBinaryField&>(F).SetAsBytes(Hex("0102")); },
        [](TField& F) { F.SetAsString(std::string("\x01\x02", 2)); },
        [](TField& F) {
          // A zero-based byte array of two elements, which the field pads to Size 4 like the other
          // writes.
          Variant A = VarArrayCreate({0, 1}, varByte);
          VarArrayPut(A, Variant(1), {0});
          VarArrayPut(A, Variant(2), {1});
          F.SetValue(A);
        }},
       [](TField& F) {
         // Fixed bytes read back at the full Size, so the variant array runs from 0 to 3.
         EXPECT_EQ(static_cast<TBinaryField&>(F).AsBytes(), Hex("01020000"));
         EXPECT_EQ(F.AsString(), std::string("\x01\x02\0\0", 4));
         EXPECT_EQ(F.Value().VarType(), varArray | varByte);
         EXPECT_EQ(VarArrayHighBound(F.Value(), 1), 3);
       }},
      {"var bytes carry their length",
       ftVarBytes,
       4,
       Hex("030009080700"),
       {[](TField& F) { static_cast<TBinaryField&>(F).SetAsBytes(Hex("090807")); },
        [](TField& F) { F.SetAsString("\x09\x08\x07"); },
        [](TField& F) {
          // The three bytes 9, 8, 7 built as a variant array, to compare with the same bytes given
          // as bytes and as text.
          Variant A = VarArrayCreate({0, 2}, varByte);
          for (int32_t I = 0; I < 3; ++I)
            VarArrayPut(A, Variant(9 - I), {I});
          F.SetValue(A);
        }},
       [](TField& F) {
         // Var bytes carry a 16-bit length first (03 00), so they read back at their written
         // length of three, not at the Size of 4.
         EXPECT_EQ(static_cast<TBinaryField&>(F).AsBytes(), Hex("090807"));
         EXPECT_EQ(F.AsString(), "\x09\x08\x07");
         EXPECT_EQ(VarArrayHighBound(F.Value(), 1), 2);
       }},
      {"strings keep Size bytes",
       ftString,
       5,
       Hex("616263646500"),
       {[](TField& F) { F.SetAsString("abcdefg"); }, [](TField& F) { F.SetAsString("abcde"); },
        [](TField& F) { F.SetAsWideString(u"abcdefgh"); },
        [](TField& F) { F.SetValue(Variant("abcdefgh")); }},
       [](TField& F) {
         // A string field of Size 5 takes Size + 1 native bytes, the last one zero. Longer text,
         // narrow or wide, is cut to its first five characters.
         EXPECT_EQ(F.AsString(), "abcde");
         EXPECT_EQ(F.Value().VarType(), varString);
       }},
      {"21 characters stored as 20",
       ftString,
       20,
       Hex("6162636465666768696a6b6c6d6e6f707172737400"),
       {[](TField& F) { F.SetAsString("abcdefghijklmnopqrstu"); }},
       [](TField& F) { EXPECT_EQ(F.AsString(), "abcdefghijklmnopqrst"); }},
      {"numbers as text",
       ftString,
       4,
       Hex("3132000000"),
       {[](TField& F) { F.SetAsInteger(12); }, [](TField& F) { F.SetAsFloat(12.0); },
        [](TField& F) { F.SetValue(Variant(12)); }, [](TField& F) { F.SetAsString("12\0zz"); }},
       [](TField& F) {
         // The text "12" padded with zeros reads as a number. In the fourth write, the bytes after
         // the NUL never reach the five stored bytes.
         EXPECT_EQ(F.AsInteger(), 12);
         EXPECT_EQ(F.AsFloat(), 12.0);
         EXPECT_TRUE(F.AsBoolean());
       }},
      {"fixed char, Windows-1252",
       ftFixedChar,
       3,
       Hex("e974e900"),
       {[](TField& F) { F.SetAsWideString(u"\u00e9t\u00e9"); }},
       [](TField& F) { EXPECT_EQ(F.AsWideString(), u"\u00e9t\u00e9"); }},
  };
  for (const TGolden& C : Cases) {
    SCOPED_TRACE(C.What);
    // The case's Size, or -1 for types that size themselves.
    TField& F = Make(C.Type, C.Size);
    DS->Enter(dsEdit);
    // Each write starts from an emptied slot, so Native reflects that write alone and inherits
    // nothing from the one before.
    for (size_t I = 0; I < C.Writes.size(); ++I) {
      SCOPED_TRACE(I);
      DS->Slot(F) = {};
      C.Writes[I](F);
      EXPECT_EQ(DS->Native(F), C.Native);
    }
    // Put installs the golden bytes directly so Check sees exactly them, also for a case with no
    // writes.
    DS->Put(F, C.Native);
    C.Check(F);
    EXPECT_FALSE(F.IsNull());
    // Native form in, same bytes out.
    std::vector<uint8_t> Back(C.Native.size());
    EXPECT_TRUE(F.GetData(Back.data()));
    EXPECT_EQ(Back, C.Native);
    DS->Slot(F) = {};
    F.SetData(C.Native.data());
    EXPECT_EQ(DS->Native(F), C.Native);
    // Returning to dsInactive means each case starts from the same state as the first.
    DS->Enter(dsInactive);
    F.Free();
  }
}

TEST_F(FieldsTest, NullReadsAsZeroValues) {
  // Each type listed, with nothing in its slot, reads as null and as the zero of every accessor
  // (empty text or false) instead of raising.
  for (TFieldType T : {ftString, ftWideString, ftSmallint, ftInteger, ftWord, ftAutoInc, ftLargeint,
                       ftBoolean, ftFloat, ftCurrency, ftDate, ftTime, ftDateTime, ftTimeStamp,
                       ftBytes, ftVarBytes, ftBlob, ftMemo}) {
    SCOPED_TRACE(int(T));
    TField& F = Make(T);
    EXPECT_TRUE(F.IsNull());
    EXPECT_TRUE(F.Value().IsNull());
    EXPECT_EQ(F.AsString(), "");
    EXPECT_EQ(F.AsWideString(), u"");
    EXPECT_EQ(F.AsInteger(), 0);
    EXPECT_EQ(F.AsLargeInt(), 0);
    EXPECT_EQ(F.AsFloat(), 0);
    EXPECT_EQ(F.AsCurrency().Scaled, 0);
    EXPECT_EQ(F.AsDateTime(), 0);
    EXPECT_FALSE(F.AsBoolean());
    F.Free();
  }
  // Writing null.
  TField& F = Make(ftInteger);
  DS->Enter(dsEdit);
  F.SetAsInteger(3);
  F.SetValue(Null());
  EXPECT_TRUE(F.IsNull());
  F.SetAsInteger(3);
  F.Clear();
  EXPECT_TRUE(F.IsNull());
}

TEST_F(FieldsTest, RefusalsNameTheFieldAndWriteNothing) {
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const double Inf = std::numeric_limits<double>::infinity();
  // Each case makes one write that must be refused. For a smallint, 32767.5 is refused even though
  // 32767 would fit, because the float rounds to 32768 before the range check; 2147483647.5 for an
  // integer behaves the same way.
  const struct {
    TFieldType Type;
    int32_t Size;
    TAction Do;
    const char* Message; // exact text, or only the field's name must appear
  } Cases[] = {
      {ftSmallint, -1, [](TField& F) { F.SetAsInteger(32768); },
       "32768 is not a valid value for field 'F'. The allowed range is -32768 to 32767"},
      {ftSmallint, -1, [](TField& F) { F.SetAsInteger(-32769); }, nullptr},
      {ftSmallint, -1, [](TField& F) { F.SetAsFloat(32767.5); },
       "32767.5 is not a valid value for field 'F'. The allowed range is -32768 to 32767"},
      {ftSmallint, -1, [](TField& F) { F.SetAsString("40000"); }, nullptr},
      {ftSmallint, -1, [](TField& F) { F.SetAsString("abc"); },
       "'abc' is not a valid value for field 'F'"},
      {ftWord, -1, [](TField& F) { F.SetAsInteger(-1); }, nullptr},
      {ftWord, -1, [](TField& F) { F.SetAsLargeInt(65536); }, nullptr},
      {ftWord, -1, [](TField& F) { F.SetAsBoolean(true); }, nullptr},
      {ftInteger, -1, [](TField& F) { F.SetAsLargeInt(2147483648LL); }, nullptr},
      {ftInteger, -1, [](TField& F) { F.SetAsFloat(2147483647.5); }, nullptr},
      {ftInteger, -1, [=](TField& F) { F.SetAsFloat(NaN); }, nullptr},
      {ftInteger, -1, [](TField& F) { F.SetValue(Variant(uint64_t(1) << 63)); }, nullptr},
      {ftAutoInc, -1, [](TField& F) { F.SetAsString("1e10"); }, nullptr},
      {ftLargeint, -1, [](TField& F) { F.SetAsFloat(1e19); }, nullptr},
      {ftLargeint, -1, [=](TField& F) { F.SetAsFloat(-Inf); }, nullptr},
      {ftFloat, -1, [](TField& F) { F.SetAsString("x"); }, nullptr},
      {ftBoolean, -1, [](TField& F) { F.SetAsString("maybe"); }, nullptr},
      {ftDate, -1, [=](TField& F) { F.SetAsDateTime(NaN); }, nullptr},
      {ftTime, -1, [=](TField& F) { F.SetAsDateTime(Inf); }, nullptr},
      {ftDateTime, -1, [](TField& F) { F.SetAsDateTime(3e9); }, nullptr},
      {ftDateTime, -1, [](TField& F) { F.SetAsString("13/45/2004"); }, nullptr},
      {ftTimeStamp, -1, [](TField& F) { F.SetAsDateTime(-700000); }, nullptr},
      {ftTimeStamp, -1,
       [](TField& F) {
         static_cast<TSQLTimeStampField&>(F).SetAsSQLTimeStamp({2004, 2, 30, 0, 0, 0, 0});
       },
       nullptr},
      {ftBytes, 2, [](TField& F) { F.SetAsString("abc"); },
       "3 bytes do not fit field 'F' of 2 bytes"},
      {ftBytes, 2, [](TField& F) { F.SetValue(VarArrayOf({Variant(1)})); }, nullptr},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(int(C.Type));
    TField& F = Make(C.Type, C.Size);
    DS->Enter(dsEdit);
    // Writes counts the dataset's stores. Comparing it after the refusal shows the value was
    // checked before anything reached the slot.
    const int Writes = DS->Writes;
    try {
      C.Do(F);
      ADD_FAILURE() << "no refusal";
    } catch (const EDatabaseError& E) {
      if (C.Message)
        EXPECT_EQ(E.Message(), C.Message);
      else
        EXPECT_NE(E.Message().find("field 'F'"), std::string::npos) << E.Message();
    }
    // A refused write leaves the field null, as Make left it.
    EXPECT_EQ(DS->Writes, Writes);
    EXPECT_TRUE(F.IsNull());
    DS->Enter(dsInactive);
    F.Free();
  }
}

TEST_F(FieldsTest, ReadRefusalsNameTheField) {
  // Each case puts bytes the field cannot read as the requested type: 2^40 in a largeint read as
  // Integer, "abc" read as Integer, a day number of 0x7FFFFFFF, a NaN double in a datetime (F8 7F
  // on top) and a time stamp with month 13 (0D 00).
  const struct {
    TFieldType Type;
    std::vector<uint8_t> Native;
    std::string Blob;
    TAction Do;
    const char* Message;
  } Cases[] = {
      {ftLargeint, Hex("0000000000010000"), "", [](TField& F) { (void)F.AsInteger(); },
       "Cannot access field 'F' as type Integer"},
      {ftString, Hex("61626300"), "", [](TField& F) { (void)F.AsInteger(); },
       "Cannot access field 'F' as type Integer"},
      {ftMemo,
       {},
       "x",
       [](TField& F) { (void)F.AsDateTime(); },
       "Cannot access field 'F' as type DateTime"},
      {ftDate, Hex("ffffff7f"), "", [](TField& F) { (void)F.AsString(); },
       "Cannot access field 'F' as type String"},
      {ftDateTime, Hex("000000000000f87f"), "", [](TField& F) { (void)F.AsDateTime(); },
       "Cannot access field 'F' as type DateTime"},
      {ftTimeStamp, Hex("d4070d0007000a0014001e0090010000"), "", [](TField& F) { (void)F.Value(); },
       "Cannot access field 'F' as type DateTime"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Message);
    // A string of Size 3 holds "abc" plus its zero byte in the four bytes put; the other types
    // keep their own size.
    TField& F = Make(C.Type, C.Type == ftString ? 3 : -1);
    DS->Put(F, C.Native);
    // Blob content sits beside the native bytes in the slot, and only the memo case fills it.
    DS->Slot(F).Blob = C.Blob;
    try {
      C.Do(F);
      ADD_FAILURE() << "no refusal";
    } catch (const EDatabaseError& E) {
      EXPECT_EQ(E.Message(), C.Message);
    }
    F.Free();
  }
}

// The time of day is rounded to the millisecond, ties to even, over every range a day's
// fraction takes: against the same rounding done with std::trunc.
TEST(FieldDates, TimeOfDayRoundsLikeTrunc) {
  // Splits off whole days with trunc, scales the absolute fraction to milliseconds in long double,
  // rounds half to even by the parity of the truncated value, and maps a full day to 0. So 1.5 ms
  // gives 2, 2.5 ms gives 2, and 86399999.5 ms gives 86400000 and therefore 0.
  const auto Reference = [](TDateTime Value) {
    const double Whole = std::trunc(Value);
    const long double X = static_cast<long double>(std::fabs(Value - Whole)) * MSecsPerDay;
    long double R = std::trunc(X);
    const long double Diff = std::fabs(X - R);
    if (Diff > 0.5L || (Diff == 0.5L && std::fmod(R, 2.0L) != 0))
      R += 1;
    return R >= MSecsPerDay ? int32_t(0) : static_cast<int32_t>(R);
  };
  // A fixed seed, so a failure repeats.
  std::mt19937_64 Rng(54);
  // Edge values: ties near zero and at the day's end, the double just below 1, the first day, a
  // late day, and fractions too small for a millisecond on either side of zero.
  std::vector<TDateTime> Values = {0, 0.5, -0.5, 1.5 / MSecsPerDay, 2.5 / MSecsPerDay,
                                   86399999.5 / MSecsPerDay, std::nextafter(1.0, 0.0),
                                   -693593.75, 2958465.999999, 1e-300, -1e-300};
  for (int I = 0; I < 200000; ++I) {
    // Days run from -700000 to 3299999, and the fraction comes from 53 random bits in [0, 1).
    // Every fourth value snaps the fraction to a whole or half millisecond, so ties come up often.
    const double Day = double(int64_t(Rng() % 4000000) - 700000);
    const double Fraction = double(Rng() >> 11) / 0x1p53;
    Values.push_back(I % 4 == 0 ? Day + (std::round(Fraction * MSecsPerDay * 2) / 2) / MSecsPerDay
                                : Day + Fraction);
  }
  for (TDateTime V : Values) {
    uint8_t N[8];
    // The stored ftTime int32 is the milliseconds of the day.
    ASSERT_TRUE(TryDateTimeToNative(ftTime, V, N)) << V;
    ASSERT_EQ(LoadLE<int32_t>(N), Reference(V)) << std::hexfloat << V;
  }
}

TEST(FieldDates, NativeFormsBothWays) {
  const double LastMoment = 86399999.6 / MSecsPerDay;
  // Each row gives a value, its stored day, its time in ms, its datetime as a double of ms, and
  // what the date and datetime forms read back. Dates drop the time and times drop the date, so
  // -1.25 reads back as -1 and as 0.25 of a day.
  const struct {
    TDateTime Value;
    int32_t Date, Time;
    double DateTime;
    TDateTime DateBack, DateTimeBack;
  } Cases[] = {
      {0, 693594, 0, 693594.0 * MSecsPerDay, 0, 0},
      {-693593, 1, 0, 86400000.0, -693593, -693593},
      {0.5, 693594, 43200000, 693594.0 * MSecsPerDay + 43200000, 0, 0.5},
      {LastMoment, 693594, 0, 693595.0 * MSecsPerDay, 0, 1},
      {-1.25, 693593, 21600000, 693593.0 * MSecsPerDay + 21600000, -1, -1.25},
      {2958465.75, 3652059, 64800000, 3652059.0 * MSecsPerDay + 64800000, 2958465, 2958465.75},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Value);
    uint8_t N[8];
    DateTimeToNative(ftDate, C.Value, N);
    EXPECT_EQ(LoadLE<int32_t>(N), C.Date);
    EXPECT_EQ(NativeToDateTime(ftDate, N), C.DateBack);
    DateTimeToNative(ftTime, C.Value, N);
    EXPECT_EQ(LoadLE<int32_t>(N), C.Time);
    EXPECT_EQ(NativeToDateTime(ftTime, N), C.Time / double(MSecsPerDay));
    DateTimeToNative(ftDateTime, C.Value, N);
    EXPECT_EQ(LoadLE<double>(N), C.DateTime);
    EXPECT_EQ(NativeToDateTime(ftDateTime, N), C.DateTimeBack);
  }
  // -2148177243 days falls one below the least int32 day number once 693594 is added
  // (-2147483649), and 2147483648 is past the top. NaN and the infinities have no day at all.
  const double Bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), 2147483648.0, -2148177243.0};
  for (double X : Bad)
    for (TFieldType T : {ftDate, ftTime, ftDateTime}) {
      uint8_t N[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      // The Try form reports failure with false; the plain form raises EConvertError for the same
      // input.
      EXPECT_FALSE(TryDateTimeToNative(T, X, N));
      EXPECT_EQ(N[0], 1); // nothing written
      EXPECT_THROW(DateTimeToNative(T, X, N), EConvertError);
    }
  uint8_t N[8];
  // ftInteger has no date form, so the conversion refuses it.
  EXPECT_THROW(DateTimeToNative(ftInteger, 1, N), EConvertError);
  // Reading back refuses a datetime double that is NaN or far beyond any day, such as 1e300 ms.
  StoreLE(N, std::numeric_limits<double>::quiet_NaN());
  EXPECT_THROW(NativeToDateTime(ftDateTime, N), EConvertError);
  StoreLE(N, 1e300);
  EXPECT_THROW(NativeToDateTime(ftDateTime, N), EConvertError);
}

TEST_F(FieldsTest, WideStringsPointToTheirText) {
  // Size 4 limits the text to four characters. The native form is only a pointer to the text held
  // in the slot.
  TField& F = Make(ftWideString, 4);
  EXPECT_EQ(F.DataSize(), int32_t(sizeof(void*)));
  // The native pointer would outlive its text in a calculated buffer.
  EXPECT_THROW(F.SetFieldKind(fkCalculated), EDatabaseError);
  EXPECT_EQ(F.FieldKind(), fkData);
  DS->Enter(dsEdit);
  // Five characters are cut to four, and é reads as the single byte E9 through AsString.
  F.SetAsWideString(u"h\u00e9llo");
  EXPECT_EQ(DS->Slot(F).Wide, u"h\u00e9ll");
  EXPECT_EQ(F.AsWideString(), u"h\u00e9ll");
  EXPECT_EQ(F.AsString(), "h\xe9ll");
  EXPECT_EQ(F.Value().VarType(), varOleStr);
  F.SetAsString("ab");
  EXPECT_EQ(DS->Slot(F).Wide, u"ab");
  // Non-text values are written as their text and read back converted.
  F.SetValue(Variant(42));
  EXPECT_EQ(F.AsInteger(), 42);
}

TEST_F(FieldsTest, BlobsGoThroughClosedStreams) {
  auto& B = static_cast<TBlobField&>(Make(ftBlob, -1, "B"));
  auto& M = static_cast<TMemoField&>(Make(ftMemo, -1, "M"));
  // The blob's native size is 0, since its content passes through streams into the slot's Blob.
  EXPECT_EQ(B.DataSize(), 0);
  DS->Enter(dsEdit);
  const std::string Data("a\0b\xff", 4);
  B.SetAsString(Data);
  EXPECT_EQ(DS->Slot(B).Blob, Data);
  EXPECT_EQ(B.AsString(), Data);
  EXPECT_EQ(B.AsBytes(), Hex("610062ff"));
  Variant V = B.Value();
  EXPECT_EQ(V.VarType(), varArray | varByte);
  B.SetAsBytes(Hex("0102"));
  EXPECT_EQ(DS->Slot(B).Blob, "\x01\x02");
  B.SetValue(V);
  EXPECT_EQ(DS->Slot(B).Blob, Data);
  // Six calls above each opened and closed a blob stream: SetAsString, AsString, AsBytes, Value,
  // SetAsBytes and SetValue.
  EXPECT_EQ(DS->BlobCloses, 6);

  // A memo over a wide column hands out the stored UTF-16 bytes as they are.
  DS->Slot(M).Blob = std::string("h\0i\0", 4);
  // Marking the slot not null makes the memo read the bytes set just above.
  DS->Slot(M).Null = false;
  EXPECT_EQ(M.AsString(), std::string("h\0i\0", 4));
  EXPECT_EQ(M.Value().VarType(), varString);
  M.SetValue(Variant(12));
  EXPECT_EQ(M.AsInteger(), 12);

  // Loading and saving use streams the field does not own. Closes counts their closes but is not
  // checked here.
  std::string Outside = "streamed";
  int Closes = 0;
  test::TStringStream Source(Outside, Closes);
  B.LoadFromStream(Source);
  EXPECT_EQ(B.AsString(), "streamed");
  std::string Copy;
  test::TStringStream Dest(Copy, Closes);
  B.SaveToStream(Dest);
  EXPECT_EQ(Copy, "streamed");
}

TEST_F(FieldsTest, AssignAcrossTypes) {
  // Assign converts through the target's type: text to integer, and integer or date to text. A
  // null source makes the target null.
  TField& S = Make(ftString, 8, "S");
  TField& I = Make(ftInteger, -1, "I");
  TField& D = Make(ftDate, -1, "D");
  TField& L = Make(ftLargeint, -1, "L");
  TField& B = Make(ftBlob, -1, "B");
  TField& M = Make(ftMemo, -1, "M");
  TField& Y = Make(ftBytes, 3, "Y");
  DS->Enter(dsEdit);
  S.SetAsString("12");
  I.Assign(S);
  EXPECT_EQ(I.AsInteger(), 12);
  I.SetAsInteger(-7);
  S.Assign(I);
  EXPECT_EQ(S.AsString(), "-7");
  D.SetAsDateTime(EncodeDate(2004, 3, 7));
  S.Assign(D);
  EXPECT_EQ(S.AsString(), "3/7/2004");
  L.SetAsLargeInt(int64_t(1) << 40);
  // 2^40 does not fit an integer, so Assign raises and leaves -7 in place.
  EXPECT_THROW(I.Assign(L), EDatabaseError);
  EXPECT_EQ(I.AsInteger(), -7);
  I.Clear();
  S.Assign(I);
  EXPECT_TRUE(S.IsNull());
  // BLOBs and bytes give their whole content.
  B.SetAsString(std::string("x\0y", 3));
  M.Assign(B);
  EXPECT_EQ(M.AsString(), std::string("x\0y", 3));
  // The string field takes the memo's bytes up to the NUL, giving "x", while bytes and BLOBs keep
  // all three.
  S.Assign(M);
  EXPECT_EQ(S.AsString(), "x");
  Y.Assign(B);
  EXPECT_EQ(static_cast<TBinaryField&>(Y).AsBytes(), Hex("780079"));
  B.Assign(Y);
  EXPECT_EQ(B.AsString(), std::string("x\0y", 3));
  B.Clear();
  M.Assign(B);
  EXPECT_TRUE(M.IsNull());
  TComponentPtr<TComponent> C = MakeComponent<TComponent>();
  // A component that is not a field cannot be assigned.
  EXPECT_THROW(I.Assign(*C), EConvertError);
}

TEST_F(FieldsTest, ValidateSeesTheNewValue) {
  TField& I = Make(ftInteger, -1, "I");
  TField& D = Make(ftDate, -1, "D");
  DS->Enter(dsEdit);
  I.SetAsInteger(5);
  std::vector<std::string> Seen;
  // The handler reads the field both as text and as a variant, to show that both see the value
  // being written before it is stored. 13 is refused by raising.
  I.SetOnValidate([&](TField& F) {
    Seen.push_back(F.IsNull() ? "null" : F.AsString());
    Seen.push_back(F.Value().IsNull() ? "null" : VarToStr(F.Value()));
    if (F.AsInteger() == 13)
      throw EDatabaseError("unlucky");
  });
  I.SetAsInteger(7);
  EXPECT_EQ(Seen, (std::vector<std::string>{"7", "7"}));
  EXPECT_THROW(I.SetAsInteger(13), EDatabaseError);
  EXPECT_EQ(I.AsInteger(), 7); // refused by the handler, nothing written
  // Clear runs the handler too, which then sees null.
  I.Clear();
  EXPECT_EQ(Seen.back(), "null");
  D.SetOnValidate([&](TField& F) { Seen.push_back(F.AsString()); });
  D.SetAsDateTime(EncodeDate(2004, 3, 7));
  EXPECT_EQ(Seen.back(), "3/7/2004");
}

TEST_F(FieldsTest, WritesByStateAndChangeEvents) {
  TField& F = Make(ftInteger);
  int Changes = 0;
  F.SetOnChange([&](TField&) { ++Changes; });
  // Writes are allowed in every listed state except inactive and browse. OnChange fires only in
  // edit, insert and set-key.
  const struct {
    TDataSetState State;
    bool Writes, Changes;
  } Cases[] = {
      {dsInactive, false, false}, {dsBrowse, false, false},  {dsEdit, true, true},
      {dsInsert, true, true},     {dsSetKey, true, true},    {dsCalcFields, true, false},
      {dsFilter, true, false},    {dsNewValue, true, false}, {dsInternalCalc, true, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(int(C.State));
    DS->Enter(C.State);
    Changes = 0;
    if (C.Writes) {
      F.SetAsInteger(int(C.State));
      EXPECT_EQ(F.AsInteger(), int(C.State));
    } else {
      try {
        F.SetAsInteger(1);
        ADD_FAILURE();
      } catch (const EDatabaseError& E) {
        EXPECT_EQ(E.Message(), "Dataset not in edit or insert mode");
      }
    }
    EXPECT_EQ(Changes, C.Changes ? 1 : 0);
    // CanWriteFields must agree with what the field itself allowed.
    EXPECT_EQ(CanWriteFields(C.State), C.Writes);
  }
}

// A dataset that stores a time stamp as the 8-byte date and time pair of its columns.
class TPairDataSet : public TStandInDataSet {
public:
  // Only a time stamp going to the native form is split; other fields, and reading, use the base
  // conversion. The stamp becomes the ftDateTime double of milliseconds, and its whole days and
  // remaining milliseconds are stored as two int32 values. For example, 10:20:30.400 on day 731647
  // gives 731647 and 37230400 (0x02381740).
  void ConvertFieldData(const TField& F, const void* Source, void* Dest, bool ToNative) override {
    if (F.DataType() == ftTimeStamp && ToNative) {
      uint8_t N[8];
      DateTimeToNative(ftDateTime, SQLTimeStampToDateTime(LoadSQLTimeStamp(Source)), N);
      StoreLE(Dest, static_cast<int32_t>(LoadLE<double>(N) / MSecsPerDay));
      StoreLE(static_cast<uint8_t*>(Dest) + 4,
              static_cast<int32_t>(std::fmod(LoadLE<double>(N), MSecsPerDay)));
      return;
    }
    TStandInDataSet::ConvertFieldData(F, Source, Dest, ToNative);
  }
};

TEST(FieldTimeStamps, ReadAsSixteenBytesWrittenAsTheStoredPair) {
  auto DS = MakeComponent<TPairDataSet>();
  auto* F = NewComponent<TSQLTimeStampField>(DS.get());
  F->SetDataSet(DS.get());
  DS->Enter(dsEdit);
  F->SetAsDateTime(EncodeDateTime(2004, 3, 7, 10, 20, 30, 400));
  // The pair {731647, 37230400}, then the rest of the zeroed scratch.
  EXPECT_EQ(DS->Native(*F), Hex("ff290b0040173802"
                                "0000000000000000"));
  // Reading takes the 16-byte time stamp form through the base conversion.
  DS->Put(*F, Hex("d407030007000a0014001e0090010000"));
  EXPECT_EQ(F->AsString(), "3/7/2004 10:20:30 AM");
}

TEST_F(FieldsTest, FieldListAndProperties) {
  DS->SetName("Orders");
  TField& A = Make(ftInteger, -1, "Id");
  TField& B = Make(ftString, 10, "Name");
  A.SetFieldNo(1);
  B.SetFieldNo(2);
  // FindField and FieldByName match names without regard to case. FieldByNumber looks up FieldNo
  // and gives null when none matches.
  TFields& L = DS->Fields();
  EXPECT_EQ(L.Count(), 2);
  EXPECT_EQ(&L[1], &B);
  EXPECT_EQ(L.FindField("NAME"), &B);
  EXPECT_EQ(L.FindField("x"), nullptr);
  EXPECT_EQ(L.FieldByNumber(1), &A);
  EXPECT_EQ(L.FieldByNumber(3), nullptr);
  EXPECT_EQ(L.IndexOf(&B), 1);
  EXPECT_EQ(&DS->FieldByName("id"), &A);
  try {
    (void)DS->FieldByName("Missing");
    FAIL();
  } catch (const EDatabaseError& E) {
    EXPECT_EQ(E.Message(), "Orders: Field 'Missing' not found");
  }
  // Indexing past the last field raises EListError instead of returning null.
  EXPECT_THROW((void)L[2], EListError);
  EXPECT_FALSE(A.IsIndexField());

  // Sizes: checked where they matter, ignored by fixed-size types.
  EXPECT_EQ(B.DataSize(), 11);
  // String sizes run from 0 to 65535, and the native size adds the zero byte, so 10 gives 11.
  // Fixed-size types ignore SetSize and keep Size 0.
  EXPECT_THROW(B.SetSize(-1), EDatabaseError);
  EXPECT_THROW(B.SetSize(65536), EDatabaseError);
  A.SetSize(99);
  EXPECT_EQ(A.Size(), 0);
  EXPECT_EQ(A.DataSize(), 4);
  B.SetDisplayLabel("Customer");
  EXPECT_EQ(B.DisplayName(), "Customer");

  // An open dataset keeps its fields as they are.
  DS->Enter(dsBrowse);
  // While the dataset is in browse, a field's size, dataset and name cannot change.
  EXPECT_THROW(B.SetSize(5), EDatabaseError);
  EXPECT_THROW(B.SetDataSet(nullptr), EDatabaseError);
  EXPECT_THROW(B.SetFieldName("x"), EDatabaseError);
  DS->Enter(dsInactive);

  // A freed field leaves the list.
  A.Free();
  // Freeing A removed it from the list, so B moved to index 0.
  EXPECT_EQ(L.Count(), 1);
  EXPECT_EQ(L.IndexOf(&B), 0);
}

TEST(FieldOwnership, FreedDataSetLeavesFieldsWithoutIt) {
  TComponentPtr<TComponent> Form = MakeComponent<TComponent>();
  // The field is owned by Form, not by the dataset, so freeing the dataset leaves it alive without
  // one, and reading it then raises an error naming the field.
  auto* DS = NewComponent<TStandInDataSet>(Form.get());
  TField* F = NewFieldOfType(ftInteger, Form.get());
  F->SetFieldName("F");
  F->SetDataSet(DS);
  DS->Free();
  EXPECT_EQ(F->DataSet(), nullptr);
  try {
    (void)F->AsInteger();
    FAIL();
  } catch (const EDatabaseError& E) {
    EXPECT_EQ(E.Message(), "Field 'F' has no dataset");
  }
  // The dataset's own fields go with it; the sanitizer checks nothing is left behind.
  auto* DS2 = NewComponent<TStandInDataSet>(Form.get());
  // These fields are owned by DS2 and are freed when Form frees DS2 at the end of the test.
  for (TFieldType T : {ftInteger, ftString, ftBlob})
    NewFieldOfType(T, DS2)->SetDataSet(DS2);
  EXPECT_EQ(DS2->Fields().Count(), 3);
}

TEST(DatabaseError, NamesTheComponent) {
  // An unnamed component adds nothing to the message; once named, its name leads the message,
  // followed by a colon.
  auto C = MakeComponent<TComponent>();
  try {
    DatabaseError("text", C.get());
  } catch (const EDatabaseError& E) {
    EXPECT_EQ(E.Message(), "text");
  }
  C->SetName("Table1");
  try {
    DatabaseError("text", C.get());
  } catch (const EDatabaseError& E) {
    EXPECT_EQ(E.Message(), "Table1: text");
  }
}

} // namespace
