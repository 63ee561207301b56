/*
 * Tests the text conversions of floating values and currency: FloatToStr's general form, parsing
 * with TryStrToFloat and StrToFloat, round trips against std::from_chars, FormatFloat pictures,
 * currency reading, writing and rounding, RoundHalfEven under every rounding mode, and random
 * pictures and texts. Most tests build a table of cases and check each in a loop. Separators come
 * from a TFormatSettings passed per call, and CommaDecimal swaps the two so the same value can be
 * shown read and written under the other convention.
 */
#include "classlib/FloatText.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cfenv>
#include <cstring>
#include <limits>
#include <random>

using namespace tolvan;

namespace {

// Settings with ',' as the decimal separator and '.' for thousands, so a period decimal is refused
// by the parser and the writer's separators visibly change.
TFormatSettings CommaDecimal() {
  TFormatSettings FS;
  FS.DecimalSeparator = ',';
  FS.ThousandSeparator = '.';
  return FS;
}

} // namespace

TEST(FloatText, FloatToStrGeneralForm) {
  struct Case {
    long double Value;
    const char* Want;
  };
  // The values are double literals except 0.1f and the NaN; 0.1f widens to the single's exact
  // binary value, so its 15 digits show the error of the single. A value switches to exponent form
  // once its exponent reaches 15 or falls below -5, as 1E15, 0.00001 and 9.99E-6 show.
  const Case Cases[] = {
      {0.1f, "0.100000001490116"}, // the single's exact value, 15 digits
      {0.1, "0.1"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {1e15, "1E15"},
      {999999999999999.0, "999999999999999"},
      {999999999999999.9, "1E15"}, // rounding to 15 digits reaches the exponent
      {123456789012345678.0, "1.23456789012346E17"},
      {1e-5, "0.00001"},
      {0.000012345, "0.000012345"},
      {9.99e-6, "9.99E-6"},
      {1.5e-7, "1.5E-7"},
      {1e20, "1E20"},
      {-1.5, "-1.5"},
      {0.0, "0"},
      {-0.0, "0"},
      {1.7976931348623157e308, "1.79769313486232E308"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
      {std::nanl(""), "NAN"},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(FloatToStr(C.Value), C.Want) << C.Want;
  // Only the decimal separator changes; the exponent form keeps its E and sign.
  TFormatSettings FS = CommaDecimal();
  EXPECT_EQ(FloatToStr(1.5, FS), "1,5");
  EXPECT_EQ(FloatToStr(-1.5e-7, FS), "-1,5E-7");
}

TEST(FloatText, StrToFloatSyntax) {
  struct Case {
    const char* Text;
    bool Ok;
    double Value;
  };
  // 300 zeros after the point and a 1 give 1E-301, and the e300 exponent brings it back to 0.1;
  // the case expects the double nearest 0.1, so the long run of zeros must not lose the digit.
  const std::string Tiny = "0." + std::string(300, '0') + "1e300"; // 1E-301 x 1E300
  // Underflow such as 1e-400 succeeds with 0 while overflow such as 1e400 fails; nan, inf, hex,
  // commas and inner spaces are refused under the default settings, and spaces only around the
  // number are allowed.
  const Case Cases[] = {
      {"1.5", true, 1.5},
      {"  1.5  ", true, 1.5},
      {"-2", true, -2},
      {"+3.", true, 3},
      {".5", true, 0.5},
      {"1e3", true, 1000},
      {"1E+3", true, 1000},
      {"2.5e-3", true, 0.0025},
      {"00012.5000", true, 12.5},
      {"1e-400", true, 0},
      {"0e999999999999999999", true, 0},
      {"123456789012345678901234567890", true, 1.2345678901234568e29},
      {Tiny.c_str(), true, 0.1},
      {"", false, 0},
      {" ", false, 0},
      {"1,5", false, 0},
      {"1,000", false, 0},
      {"1.5.2", false, 0},
      {"nan", false, 0},
      {"inf", false, 0},
      {"INF", false, 0},
      {"0x10", false, 0},
      {"1e", false, 0},
      {"1e+", false, 0},
      {"e5", false, 0},
      {"--1", false, 0},
      {"1 2", false, 0},
      {"1.5x", false, 0},
      {"+", false, 0},
      {".", false, 0},
      {"1e400", false, 0},
      {"1e99999999999999999999", false, 0},
  };
  for (const Case& C : Cases) {
    // V starts at -99 so a success that never writes V still fails the value check; V is compared
    // only when the parse is expected to succeed.
    double V = -99;
    EXPECT_EQ(TryStrToFloat(C.Text, V), C.Ok) << C.Text;
    if (C.Ok) {
      EXPECT_EQ(V, C.Value) << C.Text;
    }
  }
  // Z starts at 1, so signbit holds only if "-0" really stores a negative zero.
  double Z = 1;
  ASSERT_TRUE(TryStrToFloat("-0", Z));
  EXPECT_TRUE(std::signbit(Z));
  // The long double overload has the wider range, so 1e4000 fits and 1e5000 overflows; the float
  // overload refuses 3.5e38, above the single's largest value.
  long double L;
  EXPECT_FALSE(TryStrToFloat("1e5000", L));
  EXPECT_TRUE(TryStrToFloat("1e4000", L));
  float F;
  EXPECT_TRUE(TryStrToFloat("0.1", F));
  EXPECT_EQ(F, 0.1f); // read straight into the single, not through a double
  EXPECT_FALSE(TryStrToFloat("3.5e38", F));

  // With the comma settings "1.25" is not a number: StrToFloat throws EConvertError and
  // StrToFloatDef returns its default, 7.
  TFormatSettings FS = CommaDecimal();
  EXPECT_EQ(StrToFloat("1,25", FS), 1.25L);
  EXPECT_THROW(StrToFloat("1.25", FS), EConvertError);
  EXPECT_EQ(StrToFloatDef("x", 7, FS), 7);
  try {
    StrToFloat("abc");
    FAIL();
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "'abc' is not a valid floating point value");
  }
}

// The parse agrees with the standard library's reading of the same digits, and 17 significant
// digits written by FloatToStrF read back to the same double.
TEST(FloatText, ReadsLikeFromCharsAndRoundTrips) {
  // Random 64-bit patterns reinterpreted as doubles reach every exponent; infinities and NaNs are
  // skipped.
  std::mt19937_64 Rng(42);
  std::uniform_int_distribution<uint64_t> Bits;
  TFormatSettings FS = CommaDecimal();
  for (int I = 0; I < 2000; ++I) {
    uint64_t B = Bits(Rng);
    double X;
    std::memcpy(&X, &B, sizeof X);
    if (!std::isfinite(X))
      continue;
    // Seventeen significant digits identify any double, so reading the text back with the same
    // comma settings must give X exactly.
    std::string Text = FloatToStrF(X, TFloatFormat::ffGeneral, 17, 0, FS);
    double Back;
    ASSERT_TRUE(TryStrToFloat(Text, Back, FS)) << Text;
    EXPECT_EQ(Back, X) << Text;

    // Twenty digits in exponent form are read both by TryStrToFloat and by from_chars into long
    // double, and the two readings must be equal.
    std::string Std = FloatToStrF(X, TFloatFormat::ffExponent, 20, 0, TFormatSettings());
    long double Mine, Ref;
    ASSERT_TRUE(TryStrToFloat(Std, Mine));
    std::from_chars(Std.data(), Std.data() + Std.size(), Ref);
    EXPECT_EQ(Mine, Ref) << Std;
  }
}

TEST(FloatText, FormatFloatPictures) {
  struct Case {
    const char* Format;
    long double Value;
    const char* Want;
  };
  // '0' forces a digit, '#' shows one only when needed, ',' groups thousands and E- omits the plus
  // sign. ';' splits the positive, negative and zero sections: 0.01 shown as 0.0 takes the zero
  // section, and an empty negative section falls back to the first with a minus sign. Quoted text
  // is copied, and an unclosed quote runs to the end.
  const Case Cases[] = {
      {"#,##0.000", 1234.5678, "1,234.568"},
      {"#,##0.000", 0, "0.000"},
      {"#,##0.000", 0.0005, "0.001"}, // the binary value lies above the half
      {"#,##0.000", -1234567.891, "-1,234,567.891"},
      {"#,##0.000", 1234567890.12345, "1,234,567,890.123"},
      {"#,##0.000", 0.12345, "0.123"},
      {"#,##0.000", -0.0001, "0.000"}, // rounds to zero: no sign
      {"#,##0.000", 999.9996, "1,000.000"},
      {"0.00", 2.675, "2.67"}, // the binary value lies below the half
      {"0.##", 1.5, "1.5"},
      {"0.##", 1, "1"},
      {"#.##", 0.5, ".5"},
      {"#", 0, ""},
      {"000", 7, "007"},
      {"000-000", 123456, "123-456"},
      {"0", 1234567, "1234567"},
      {".00", 12.5, "12.50"},
      {"0.00E+00", 1234.5, "1.23E+03"},
      {"0.00E-00", 1234.5, "1.23E03"},
      {"0.0e+0", 0.00012, "1.2e-4"},
      {"00.0E+0", 1234.5, "12.3E+2"},
      {"0.0E+00", 0, "0.0E+00"},
      {"$#,##0.00;($#,##0.00)", -5, "($5.00)"},
      {"$#,##0.00", -5, "-$5.00"},
      {"0.0;-0.0;'zero'", 0.01, "zero"},
      {"0.0;neg;zero", -0.001, "zero"},
      {"0.0;;zero", -2, "-2.0"},
      {"\"Total: \"0.0", 3.14, "Total: 3.1"},
      {"'a;b' 0", 5, "a;b 5"},
      {"0 'open", 5, "5 open"},
      {"", 1.5, "1.5"},
      {"0", 1e20, "1E20"}, // too many integer digits for the picture
      {"0.0000000000000000000000000", 1.0 / 3, "0.3333333333333333150000000"}, // 18 digits
      {"0.00", std::nanl(""), "NAN"},
      {"0.00", -std::numeric_limits<long double>::infinity(), "-INF"},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(FormatFloat(C.Format, C.Value), C.Want) << C.Format << " " << C.Want;
}

TEST(FloatText, FormatFloatUsesTheSettingsSeparators) {
  TFormatSettings FS = CommaDecimal();
  EXPECT_EQ(FormatFloat("#,##0.000", 1234.5678, FS), "1.234,568");
  EXPECT_EQ(FormatFloat("#,##0.000", 1234567.5, FS), "1.234.567,500");
  EXPECT_EQ(FormatFloat("#,##0.000", -0.5, FS), "-0,500");
  EXPECT_EQ(FormatFloat("0.00E+00", 1234.5, FS), "1,23E+03");
  // Only this local copy changes; calls without FS keep the global settings.
  FS.ThousandSeparator = ' ';
  EXPECT_EQ(FormatFloat("#,##0.000", 1234.5678, FS), "1 234,568");
  EXPECT_EQ(FormatFloat("#,##0.000", 1234.5678), "1,234.568"); // the global settings are untouched
}

TEST(FloatText, CurrencyText) {
  struct Case {
    const char* Text;
    bool Ok;
    int64_t Scaled;
  };
  // Scaled holds the value times 10000. Text is rounded to four decimals, ties to even: 0.00015
  // and 0.00025 both give 2, while 0.000251 gives 3. The range is exactly INT64_MIN..INT64_MAX
  // scaled, and a value that rounds past the maximum fails.
  const Case Cases[] = {
      {"1.5", true, 15000},
      {"-0.00005", true, 0}, // half a unit: to even
      {"0.00015", true, 2},
      {"0.00025", true, 2},
      {"0.000251", true, 3},
      {"-0.00035", true, -4},
      {"922337203685477.5807", true, INT64_MAX},
      {"-922337203685477.5808", true, INT64_MIN},
      {"922337203685477.58074", true, INT64_MAX},
      {"922337203685477.58075", false, 0}, // rounds past the maximum
      {"922337203685477.5808", false, 0},
      {"1e3", true, 10000000},
      {"1.23456e2", true, 1234560},
      {"12345678901234567890", false, 0},
      {"0.0000000000000000000001", true, 0},
      {"1e999999999", false, 0},
      {"0e999999999", true, 0},
      {" 42 ", true, 420000},
      {"abc", false, 0},
      {"", false, 0},
      {"1,5", false, 0},
  };
  for (const Case& C : Cases) {
    Currency V;
    // Scaled is compared only when the parse is expected to succeed.
    EXPECT_EQ(TryStrToCurr(C.Text, V), C.Ok) << C.Text;
    if (C.Ok) {
      EXPECT_EQ(V.Scaled, C.Scaled) << C.Text;
    }
  }
  EXPECT_EQ(StrToCurr("1,5", CommaDecimal()).Scaled, 15000);
  EXPECT_THROW(StrToCurr("x"), EConvertError);

  // CurrToStr drops trailing zeros, writes "0" for zero and prints INT64_MIN in full.
  EXPECT_EQ(CurrToStr(Currency::FromScaled(15000)), "1.5");
  EXPECT_EQ(CurrToStr(Currency::FromScaled(10000)), "1");
  EXPECT_EQ(CurrToStr(Currency::FromScaled(-1)), "-0.0001");
  EXPECT_EQ(CurrToStr(Currency::FromScaled(0)), "0");
  EXPECT_EQ(CurrToStr(Currency::FromScaled(INT64_MIN)), "-922337203685477.5808");
  EXPECT_EQ(CurrToStr(Currency::FromScaled(15000), CommaDecimal()), "1,5");

  // ffFixed rounds to the given decimals and pads with zeros; ffNumber adds grouping. Scaled 25000
  // (2.5) gives "2" and 35000 gives "4", ties to even, and -0.0001 at two decimals prints "0.00"
  // without a sign.
  const Currency C = Currency::FromScaled(12345678); // 1234.5678
  EXPECT_EQ(CurrToStrF(C, TFloatFormat::ffFixed, 2), "1234.57");
  EXPECT_EQ(CurrToStrF(C, TFloatFormat::ffNumber, 2), "1,234.57");
  EXPECT_EQ(CurrToStrF(C, TFloatFormat::ffNumber, 2, CommaDecimal()), "1.234,57");
  EXPECT_EQ(CurrToStrF(C, TFloatFormat::ffFixed, 6), "1234.567800");
  EXPECT_EQ(CurrToStrF(Currency::FromScaled(25000), TFloatFormat::ffFixed, 0), "2");
  EXPECT_EQ(CurrToStrF(Currency::FromScaled(35000), TFloatFormat::ffFixed, 0), "4");
  EXPECT_EQ(CurrToStrF(Currency::FromScaled(-1), TFloatFormat::ffFixed, 2), "0.00");
  EXPECT_EQ(CurrToStrF(Currency::FromScaled(INT64_MIN), TFloatFormat::ffFixed, 0),
            "-922337203685478");

  // Every value's text reads back to the same value.
  std::mt19937_64 Rng(7);
  for (int I = 0; I < 2000; ++I) {
    // A signed random value shifted right by 0..63 places gives magnitudes from the full range
    // down to zero, of both signs, and each must survive StrToCurr(CurrToStr(V)) unchanged.
    Currency V = Currency::FromScaled(static_cast<int64_t>(Rng()) >> (Rng() % 64));
    EXPECT_EQ(StrToCurr(CurrToStr(V)), V) << V.Scaled;
  }
}

TEST(FloatText, CurrencyFromAndToFloat) {
  Currency C;
  // The value times 10000 is rounded to nearest: 1.23456 gives 12345.6 and so 12346, and -1.23454
  // gives -12345. 9e14 scales to 9e18, still below INT64_MAX.
  ASSERT_TRUE(TryFloatToCurr(1.23456, C));
  EXPECT_EQ(C.Scaled, 12346);
  ASSERT_TRUE(TryFloatToCurr(-1.23454, C));
  EXPECT_EQ(C.Scaled, -12345);
  ASSERT_TRUE(TryFloatToCurr(9e14, C));
  EXPECT_EQ(C.Scaled, 9000000000000000000LL);
  EXPECT_FALSE(TryFloatToCurr(922337203685477.5807, C)); // the double is above the maximum
  EXPECT_FALSE(TryFloatToCurr(-1e300, C));
  EXPECT_FALSE(TryFloatToCurr(std::nanl(""), C));
  EXPECT_FALSE(TryFloatToCurr(std::numeric_limits<long double>::infinity(), C));
  EXPECT_THROW(FloatToCurr(1e20), EConvertError);

  EXPECT_EQ(Currency::FromScaled(15000).ToDouble(), 1.5);
  EXPECT_EQ(Currency::FromScaled(1).ToDouble(), 0.0001);
  double Ref;
  const char* Max = "922337203685477.5807";
  std::from_chars(Max, Max + std::strlen(Max), Ref);
  EXPECT_EQ(Currency::FromScaled(INT64_MAX).ToDouble(), Ref);
}

// Rounding to the nearest integer, ties to even, against the C library's rint in the nearest
// mode, from whatever rounding mode the caller left set: halves, both signs and zeros, values
// on both sides of 2^62, the largest finite value; currencies follow it.
TEST(FloatText, RoundHalfEvenAgreesWithRintInEveryMode) {
  // The fixed values cover halves, both zeros, values near 2^62 and 2^64, the largest finite value
  // and the smallest denormal; 20000 random ones follow, every fourth with a fraction of exactly
  // one half.
  std::mt19937_64 Rng(62);
  std::vector<long double> Values = {0.0L,    -0.0L,   0.5L,         -0.5L,        1.5L,
                                     2.5L,    -2.5L,   0.49999999L,  0x1p62L - 0.5L, 0x1p62L,
                                     0x1p62L + 2, -0x1p63L, 0x1p64L + 0.5L, 1e30L,
                                     std::numeric_limits<long double>::max(),
                                     std::numeric_limits<long double>::denorm_min()};
  for (int I = 0; I < 20000; ++I) {
    const long double Whole = (long double)(int64_t(Rng() >> (Rng() % 64)));
    const long double Fraction = I % 4 == 0 ? 0.5L : (long double)(Rng() % 1024) / 1024;
    Values.push_back((I % 2 ? -1 : 1) * (Whole + Fraction));
  }
  // Expected comes from rint in the starting mode, before the loop sets any other.
  std::vector<long double> Expected;
  for (long double X : Values)
    Expected.push_back(std::rint(X));
  const int Saved = std::fegetround();
  for (int Mode : {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(Mode), 0);
    // The saved mode is restored before the ASSERTs, so a failing ASSERT leaves the test with that
    // mode set; Mode is then set again for the next value.
    for (size_t I = 0; I < Values.size(); ++I) {
      long double R = 7;
      const bool Finite = RoundHalfEven(Values[I], R);
      std::fesetround(Saved);
      ASSERT_TRUE(Finite);
      ASSERT_EQ(R, Expected[I]) << "mode " << Mode << " value " << double(Values[I]);
      // The sign must match too, so -0.5 and -0.0 must round to -0 as rint does.
      ASSERT_EQ(std::signbit(R), std::signbit(Expected[I])) << double(Values[I]) << " mode " << Mode;
      std::fesetround(Mode);
    }
  }
  std::fesetround(Saved);
  long double R;
  // Infinity and NaN make RoundHalfEven return false.
  EXPECT_FALSE(RoundHalfEven(std::numeric_limits<long double>::infinity(), R));
  EXPECT_FALSE(RoundHalfEven(std::nanl(""), R));
  Currency C;
  ASSERT_TRUE(TryFloatToCurr(0.00005L, C));
  EXPECT_EQ(C.Scaled, 0);
  ASSERT_TRUE(TryFloatToCurr(0.00015L, C));
  EXPECT_EQ(C.Scaled, 2);
}

// Arbitrary pictures and texts give text or a clean refusal (run under the sanitizers).
TEST(FloatText, ArbitraryInputIsHandledCleanly) {
  // The alphabet holds every picture and number character plus a space and stray characters,
  // giving strings of 0..23 characters. FormatFloat must not throw for any of them; the parse
  // results are ignored.
  const char Alphabet[] = "0#.,;Ee+-'\" x5";
  std::mt19937 Rng(3);
  const long double Values[] = {0, -0.0, 1234.5678, -1e-30, 1e17, 1e300, -999.9995, 0.5};
  for (int I = 0; I < 3000; ++I) {
    std::string S(Rng() % 24, ' ');
    for (char& C : S)
      C = Alphabet[Rng() % (sizeof Alphabet - 1)];
    for (long double V : Values)
      EXPECT_NO_THROW(FormatFloat(S, V)) << S;
    long double L;
    Currency C;
    TryStrToFloat(S, L);
    TryStrToCurr(S, C);
  }
}
