#include "classlib/FloatDigits.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "classlib/FloatText.h"
#include "classlib/Format.h"

using namespace tolvan;

namespace {

using Limits = std::numeric_limits<long double>;

// The reference: the standard library's conversion of the same value.
struct TScientific {
  std::string Digits;
  int Exp = 0;
  friend bool operator==(const TScientific&, const TScientific&) = default;
};

std::ostream& operator<<(std::ostream& S, const TScientific& D) {
  return S << D.Digits << " e" << D.Exp;
}

TScientific ReferenceScientific(long double V, int Precision) {
  std::string Buf(static_cast<size_t>(Precision) + 32, '\0');
  auto R = std::to_chars(Buf.data(), Buf.data() + Buf.size(), std::fabs(V),
                         std::chars_format::scientific, Precision - 1);
  TScientific D;
  const char* P = Buf.data();
  for (; P < R.ptr && *P != 'e'; ++P)
    if (*P != '.')
      D.Digits += *P;
  std::from_chars(P + 1 + (P[1] == '+' ? 1 : 0), R.ptr, D.Exp);
  return D;
}

std::string ReferenceFixed(long double V, int Decimals) {
  std::string Buf(static_cast<size_t>(Decimals) + 5000, '\0');
  auto R = std::to_chars(Buf.data(), Buf.data() + Buf.size(), std::fabs(V),
                         std::chars_format::fixed, Decimals);
  return std::string(Buf.data(), R.ptr);
}

TScientific OurScientific(long double V, int Precision) {
  TScientific D;
  D.Digits.resize(static_cast<size_t>(Precision));
  D.Exp = ScientificDigits(V, Precision, D.Digits.data());
  return D;
}

std::string OurFixed(long double V, int Decimals) {
  std::string S;
  AppendFixedDigits(S, V, Decimals);
  return S;
}

std::string ToStrF(long double V, TFloatFormat Form, int Precision, int Digits) {
  return FloatToStrF(V, Form, Precision, Digits, FormatSettings());
}

long double FromBits(uint64_t Mantissa, unsigned SignExponent) {
  unsigned char Bytes[sizeof(long double)] = {};
  std::memcpy(Bytes, &Mantissa, 8);
  const uint16_t SE = static_cast<uint16_t>(SignExponent);
  std::memcpy(Bytes + 8, &SE, 2);
  long double V;
  std::memcpy(&V, Bytes, sizeof V);
  return V;
}

// The values the checks draw, in turn.
class TValueSource {
public:
  explicit TValueSource(uint64_t Seed) : FRandom(Seed) {}

  long double Next() {
    switch (FTurn++ % 4) {
    case 0: // any finite bit pattern; denormals and pseudo-denormals more often than by chance
      return Pattern(FRandom() % 64 == 0 ? 0 : static_cast<unsigned>(FRandom() % 0x7fff));
    case 1: // around the 128-bit path's limits: about 1E-24 .. 1E27
      return Pattern(16383 + static_cast<unsigned>(FRandom() % 170) - 80);
    case 2: { // as the row benchmark draws them
      const long double X = Fraction() * 100000.0L;
      const long double Y = Fraction();
      return X / ((Y + 0.01L) * static_cast<long double>(1 + FRandom() % 20000));
    }
    default: // few significant bits, so exact ties at a decimal place are common
      return std::ldexp(static_cast<long double>(FRandom() % 4096),
                        -static_cast<int>(FRandom() % 24));
    }
  }

private:
  long double Pattern(unsigned Exponent) {
    uint64_t M = FRandom();
    M = Exponent == 0 && FRandom() % 2 ? M & ~(uint64_t(1) << 63) : M | (uint64_t(1) << 63);
    return FromBits(M, Exponent | (FRandom() % 2 ? 0x8000u : 0u));
  }
  long double Fraction() {
    return static_cast<long double>(FRandom() >> 11) / static_cast<long double>(uint64_t(1) << 53);
  }

  std::mt19937_64 FRandom;
  unsigned FTurn = 0;
};

// Checks Count values: each at every precision the callers ask for in turn (scientific 1..40,
// fixed 0..18) and at FloatToStr's and FormatFloat's own (15 and 18 digits, and the decimals
// FormatFloat takes for 18 significant digits). The fixed form of a value of 1E30 or more is
// thousands of digits long and slow to make for both sides: only one such value in HugeFixedEvery
// is checked in that form.
void CheckAgreement(int Count, uint64_t Seed, int HugeFixedEvery) {
  TValueSource Values(Seed);
  int Failures = 0, Huge = 0;
  for (int I = 0; I < Count && Failures < 20; ++I) {
    const long double V = Values.Next();
    // The sources take turns, so the precision steps once a round.
    const int Round = I / 4;
    const int Precisions[] = {1 + Round % 40, 15, 18};
    for (int P : Precisions) {
      const TScientific Want = ReferenceScientific(V, P);
      const TScientific Got = OurScientific(V, P);
      if (Got != Want) {
        ++Failures;
        ADD_FAILURE() << "scientific " << P << " of " << ToStrF(V, TFloatFormat::ffExponent, 21, 0)
                      << ": " << Got << ", want " << Want;
      }
    }
    if (std::fabs(V) >= 1e30L && Huge++ % HugeFixedEvery != 0)
      continue;
    int Decimals = Round % 19;
    if (Round % 3 == 0) {
      const int E = ReferenceScientific(V, 18).Exp;
      if (E < 18)
        Decimals = 17 - E;
    }
    const std::string Want = ReferenceFixed(V, Decimals);
    const std::string Got = OurFixed(V, Decimals);
    if (Got != Want) {
      ++Failures;
      ADD_FAILURE() << "fixed " << Decimals << " of " << ToStrF(V, TFloatFormat::ffExponent, 21, 0)
                    << ": " << Got.substr(0, 80) << ", want " << Want.substr(0, 80);
    }
  }
}

} // namespace

TEST(FloatDigits, AgreesWithToCharsOnRandomValues) {
  CheckAgreement(100000, 20240601, 10);
}

TEST(FloatDigitsSlow, AgreesWithToCharsOnAMillionRandomValues) {
  CheckAgreement(1000000, 7, 2);
}

TEST(FloatDigits, RoundsExactTiesToEven) {
  struct FixedCase {
    long double Value;
    int Decimals;
    const char* Want;
  };
  const FixedCase Fixed[] = {
      {0.125L, 2, "0.12"}, {0.375L, 2, "0.38"}, {2.5L, 0, "2"},      {3.5L, 0, "4"},
      {0.5L, 0, "0"},      {1.5L, 0, "2"},      {1.0625L, 3, "1.062"}, {1.1875L, 3, "1.188"},
      {0.0L, 3, "0.000"},  {-0.0L, 1, "0.0"},   {0.001L, 0, "0"},    {9.5L, 0, "10"},
      {99.995L, 2, "100.00"}, // the binary value lies above the half, and the digits carry
      {4503599627370496.5L, 0, "4503599627370496"},
      {9223372036854775807.5L, 0, "9223372036854775808"},
  };
  for (const FixedCase& C : Fixed) {
    EXPECT_EQ(OurFixed(C.Value, C.Decimals), C.Want) << C.Want;
    EXPECT_EQ(ReferenceFixed(C.Value, C.Decimals), C.Want) << C.Want;
  }
  struct ScientificCase {
    long double Value;
    int Precision;
    TScientific Want;
  };
  const ScientificCase Scientific[] = {
      {125, 2, {"12", 2}},
      {135, 2, {"14", 2}},
      {2.5L, 1, {"2", 0}},
      {0.0625L, 2, {"62", -2}},
      {18446744073709551615.0L, 19, {"1844674407370955162", 19}},  // 2^64 - 1: ...1615 rounds up
      {18446744073709551616.0L, 19, {"1844674407370955162", 19}},  // 2^64
      {1152921504606846976.0L * 8.5L, 19, {"9799832789158199296", 18}}, // no rounding needed
      {9.9999999999999999e5L, 15, {"100000000000000", 6}}, // carries into the next exponent
      {9.5L, 1, {"1", 1}},
      {0.95L, 1, {"9", -1}}, // the binary value lies below the half
      {0.0L, 3, {"000", 0}},
      {-0.0L, 2, {"00", 0}},
  };
  for (const ScientificCase& C : Scientific) {
    EXPECT_EQ(OurScientific(C.Value, C.Precision), C.Want);
    EXPECT_EQ(ReferenceScientific(C.Value, C.Precision), C.Want);
  }
}

TEST(FloatDigits, AgreesAtTheEndsOfTheRange) {
  const long double Values[] = {
      Limits::max(),
      Limits::min(),
      Limits::denorm_min(),
      std::nextafter(Limits::min(), 0.0L), // the largest denormal
      std::nextafter(Limits::max(), 0.0L),
      // Pseudo-denormals: the integer bit set at exponent 0.
      FromBits(uint64_t(1) << 63, 0),
      FromBits((uint64_t(1) << 63) | 1, 0),
      FromBits(UINT64_MAX, 0x8000),
      1e4932L,
      1e-4950L,
      0.0L,
      -0.0L,
  };
  for (long double V : Values) {
    for (int P = 1; P <= 40; ++P)
      EXPECT_EQ(OurScientific(V, P), ReferenceScientific(V, P)) << P;
    for (int D = 0; D <= 18; ++D)
      EXPECT_EQ(OurFixed(V, D), ReferenceFixed(V, D)) << D;
  }
  // Every digit of the smallest denormal, and far more decimals than it has.
  for (int D : {16445, 16450, 20000})
    EXPECT_EQ(OurFixed(Limits::denorm_min(), D), ReferenceFixed(Limits::denorm_min(), D));
  EXPECT_EQ(OurScientific(Limits::denorm_min(), 12000),
            ReferenceScientific(Limits::denorm_min(), 12000));
  EXPECT_EQ(OurScientific(Limits::max(), 5000), ReferenceScientific(Limits::max(), 5000));
}

TEST(FloatDigits, AgreesAtEveryPowerOfTwoAndTen) {
  // Every seventh binary exponent, with the mantissa's least and most bits; the fixed form only
  // where it is short or every tenth time, as above.
  for (int E = Limits::min_exponent - Limits::digits; E <= Limits::max_exponent - 1; E += 7) {
    for (long double V : {std::ldexp(1.0L, E), std::ldexp(Limits::max() / 2, E - 16382)}) {
      if (V == 0 || std::isinf(V))
        continue;
      EXPECT_EQ(OurScientific(V, 17), ReferenceScientific(V, 17)) << E;
      if (E < 100 || E % 10 == 0) {
        EXPECT_EQ(OurFixed(V, 3), ReferenceFixed(V, 3)) << E;
      }
    }
  }
  long double Ten = 1;
  for (int E = 0; E <= 40; ++E, Ten *= 10) {
    for (long double V : {Ten, 1 / Ten, std::nextafter(Ten, 0.0L), std::nextafter(Ten, 1e50L)}) {
      for (int P : {1, 15, 18, 19, 20, 40})
        EXPECT_EQ(OurScientific(V, P), ReferenceScientific(V, P)) << E << " " << P;
      for (int D : {0, 2, 18})
        EXPECT_EQ(OurFixed(V, D), ReferenceFixed(V, D)) << E << " " << D;
    }
  }
}

// The public routines keep their text for the values the digits never see, and for the ends.
TEST(FloatDigits, PublicRoutinesAtTheEdges) {
  const long double Nan = std::nanl(""), Inf = Limits::infinity();
  struct Case {
    std::string Got, Want;
  };
  const Case Cases[] = {
      {FloatToStr(Nan), "NAN"},
      {FloatToStr(Inf), "INF"},
      {FloatToStr(-Inf), "-INF"},
      {ToStrF(Nan, TFloatFormat::ffFixed, 15, 2), "NAN"},
      {ToStrF(-Inf, TFloatFormat::ffExponent, 15, 2), "-INF"},
      {ToStrF(Inf, TFloatFormat::ffNumber, 15, 2), "INF"},
      {FormatFloat("0.00", Nan), "NAN"},
      {FormatFloat("0.00E+00", Inf), "INF"},
      {FormatFloat("#,##0.0", -Inf), "-INF"},
      {Format("%g", Nan), "NAN"},
      {Format("%f", Inf), "INF"},
      {Format("%e", -Inf), "-INF"},
      {Format("%n", Nan), "NAN"},
      {FloatToStr(0.0L), "0"},
      {FloatToStr(-0.0L), "0"},
      {ToStrF(-0.0L, TFloatFormat::ffFixed, 15, 2), "0.00"},
      {ToStrF(-0.0L, TFloatFormat::ffExponent, 4, 2), "0.000E+00"},
      {FormatFloat("0.00", -0.0L), "0.00"},
      {FormatFloat("0.00E+00", 0.0L), "0.00E+00"},
      {Format("%e", -0.0L), "0.00000000000000E+000"},
      {Format("%.2f", 0.0L), "0.00"},
      {FloatToStr(9.9999999999999999e5L), "1000000"},
      {FloatToStr(Limits::max()), "1.18973149535723E4932"},
      {FloatToStr(-Limits::max()), "-1.18973149535723E4932"},
      {FloatToStr(Limits::min()), "3.36210314311209E-4932"},
      {FloatToStr(Limits::denorm_min()), "3.64519953188247E-4951"},
      {ToStrF(Limits::max(), TFloatFormat::ffExponent, 40, 4),
       "1.189731495357231765021263853030970205169E+4932"},
      {ToStrF(Limits::denorm_min(), TFloatFormat::ffGeneral, 40, 0),
       "3.645199531882474602528405933619419816399E-4951"},
      {Format("%.18e", Limits::denorm_min()), "3.64519953188247460E-4951"},
      {Format("%.30f", Limits::denorm_min()), "0.000000000000000000"}, // 18 decimals at most
      {Format("%n", -Limits::min()), "0.00"},
      {FormatFloat("0.00", Limits::max()), "1.18973149535723E4932"}, // too wide for the picture
      {FormatFloat("0.000E+0", Limits::denorm_min()), "3.645E-4951"},
      {FormatFloat("0.#########", Limits::denorm_min()), "0"},
      {FormatFloat("0.00", 0.125L), "0.12"},
      {FormatFloat("0", 2.5L), "2"},
      {Format("%.0f", 3.5L), "4"},
      {ToStrF(0.125L, TFloatFormat::ffExponent, 2, 0), "1.2E-1"},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(C.Got, C.Want);
  // A fixed form of the largest value writes all its 4933 integer digits.
  const std::string Huge = ToStrF(Limits::max(), TFloatFormat::ffFixed, 18, 2);
  EXPECT_EQ(Huge, ReferenceFixed(Limits::max(), 2));
  EXPECT_EQ(Huge.size(), 4933u + 3u);
  EXPECT_EQ(ToStrF(-Limits::max(), TFloatFormat::ffNumber, 18, 0).size(), 4933u + 1u + 1644u);
  // FormatFloat's 18 significant digits reach far below the point for a tiny value.
  const std::string Tiny = FormatFloat(std::string("0.") + std::string(4970, '0'),
                                       Limits::denorm_min());
  const std::string Exact = ReferenceFixed(Limits::denorm_min(), 4968);
  EXPECT_EQ(Tiny, Exact + "00");
}
