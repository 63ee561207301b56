#include "classlib/FloatDigits.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "classlib/ByteOrder.h"

namespace tolvan {

static_assert(std::numeric_limits<long double>::digits == 64, "Extended is the x87 80-bit type");

namespace {

using UInt128 = unsigned __int128;

// ---------------------------------------------------------------------------------------------
// The binary value

// |Value| = Mantissa x 2^Exponent2. The x87 layout keeps the integer bit explicitly, so a
// denormal is just its mantissa at the lowest exponent.
struct TBinary {
  uint64_t Mantissa;
  int Exponent2;
};

//   offset  width  meaning
//   0       8      mantissa, integer bit at bit 63
//   8       2      sign (bit 15), biased exponent (bits 0..14)
constexpr int ExponentBias = 16383;
constexpr int MinExponent2 = 1 - ExponentBias - 63;     // the smallest denormal is 2^-16445
constexpr int MaxExponent2 = 0x7ffe - ExponentBias - 63; // the largest finite is below 2^16384

TBinary Decompose(long double Value) {
  unsigned char Bytes[sizeof(long double)];
  std::memcpy(Bytes, &Value, sizeof Bytes);
  uint64_t Mantissa = LoadLE<uint64_t>(Bytes);
  const int Biased = LoadLE<uint16_t>(Bytes + 8) & 0x7fff;
  // A pseudo-denormal (the integer bit set at biased exponent 0: only stored bytes make one, never
  // arithmetic) is read as its fraction bits alone, or as the smallest normal when those are all
  // zero, so that such stored bytes keep the text they have always had.
  constexpr uint64_t IntegerBit = uint64_t(1) << 63;
  if (Biased == 0 && Mantissa != IntegerBit)
    Mantissa &= ~IntegerBit;
  return {Mantissa, (Biased == 0 ? 1 : Biased) - ExponentBias - 63};
}

constexpr std::array<uint64_t, 28> Pow5 = [] {
  std::array<uint64_t, 28> A{};
  A[0] = 1;
  for (size_t I = 1; I < A.size(); ++I)
    A[I] = A[I - 1] * 5;
  return A;
}();

constexpr std::array<uint64_t, 20> Pow10 = [] {
  std::array<uint64_t, 20> A{};
  A[0] = 1;
  for (size_t I = 1; I < A.size(); ++I)
    A[I] = A[I - 1] * 10;
  return A;
}();

// log2(1 + i/256). Taken at the mantissa's top bits it is a lower bound of the mantissa's
// logarithm, so the exponent estimate below is never too high, and too low only for a value less
// than 0.4% above a power of ten: a too-high guess could not be told from a correct one by its
// digits, a too-low one shows as a digit too many.
const std::array<double, 256>& Log2Steps() {
  static const std::array<double, 256> Steps = [] {
    std::array<double, 256> A{};
    for (size_t I = 0; I < A.size(); ++I)
      A[I] = std::log2(1.0 + static_cast<double>(I) / 256.0);
    return A;
  }();
  return Steps;
}

// floor(log10 of the value), or one less.
int DecimalExponentEstimate(uint64_t Mantissa, int Exponent2) {
  const int Lead = std::countl_zero(Mantissa);
  const int Top = Exponent2 + 63 - Lead; // value in [2^Top, 2^(Top+1))
  const unsigned Step = static_cast<unsigned>(((Mantissa << Lead) << 1) >> 56);
  // The margin covers the rounding of the double arithmetic many times over.
  const double Log10 = (Top + Log2Steps()[Step]) * 0.30102999566398119521 - 1e-9;
  const int Truncated = static_cast<int>(Log10); // toward zero: one too high below zero
  return Truncated - (Log10 < Truncated ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// Fast path: 128-bit integers

// Q = N / 2^Shift rounded to nearest, ties to even, where Below says that the true numerator
// has a nonzero fraction after N. False when the result does not fit 64 bits.
bool RoundShifted(UInt128 N, int Shift, bool Below, uint64_t& Q) {
  if (Shift > 128) {
    Q = 0; // N / 2^Shift < 1/2
    return true;
  }
  if (Shift == 128)
    return false;
  const UInt128 Whole = N >> Shift;
  if (Whole >> 64)
    return false;
  const UInt128 Rest = N & ((UInt128(1) << Shift) - 1);
  const UInt128 Half = UInt128(1) << (Shift - 1);
  Q = static_cast<uint64_t>(Whole);
  if (Rest > Half || (Rest == Half && (Below || (Q & 1)))) {
    if (Q == UINT64_MAX)
      return false;
    ++Q;
  }
  return true;
}

// Q = Mantissa x 2^Exponent2 x 10^K rounded to nearest, ties to even, while 5^|K| fits 64 bits
// and every intermediate fits 128; false sends the caller to the exact path. 10^K is split into
// 5^K, which is multiplied or divided, and 2^K, which joins the binary exponent.
bool FastRound(uint64_t Mantissa, int Exponent2, int K, uint64_t& Q) {
  constexpr int MaxPower = static_cast<int>(Pow5.size()) - 1;
  if (K > MaxPower || K < -MaxPower)
    return false;
  const int Shift = Exponent2 + K;
  if (K >= 0) {
    const UInt128 N = static_cast<UInt128>(Mantissa) * Pow5[K];
    if (Shift < 0)
      return RoundShifted(N, -Shift, false, Q);
    if (Shift >= 64 || (N >> (64 - Shift)) != 0)
      return false;
    Q = static_cast<uint64_t>(N << Shift); // an integer already
    return true;
  }
  const uint64_t Divisor = Pow5[-K];
  if (Shift < 0)
    return RoundShifted(Mantissa / Divisor, -Shift, Mantissa % Divisor != 0, Q);
  if (Shift >= 64)
    return false;
  const UInt128 N = static_cast<UInt128>(Mantissa) << Shift;
  const UInt128 Whole = N / Divisor;
  if (Whole >> 64)
    return false;
  const uint64_t Rest = static_cast<uint64_t>(N % Divisor);
  Q = static_cast<uint64_t>(Whole);
  // An odd divisor never leaves exactly one half.
  if (Rest > Divisor - Rest) {
    if (Q == UINT64_MAX)
      return false;
    ++Q;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Exact path: a big unsigned integer on the stack

// The largest number the exact path builds: the mantissa times 5^16445 (the most a power of
// five can be, see AppendRounded), times 2. log2(5) < 2.322.
constexpr int MaxBits = 64 + (-MinExponent2 * 2322 + 999) / 1000 + 1;
static_assert(MaxBits > 64 + MaxExponent2 + 1, "the largest value, doubled, must fit as well");

// A big unsigned integer of 64-bit limbs, least significant first, without leading zero limbs.
class TBigNum {
public:
  explicit TBigNum(uint64_t V) : FCount(V != 0 ? 1 : 0) { FLimbs[0] = V; }

  bool IsOdd() const { return FCount > 0 && (FLimbs[0] & 1); }

  void MulPow5(int K) {
    constexpr int Chunk = static_cast<int>(Pow5.size()) - 1;
    for (; K >= Chunk; K -= Chunk)
      MulSmall(Pow5[Chunk]);
    if (K > 0)
      MulSmall(Pow5[K]);
  }

  void ShiftLeft(int Bits) {
    if (FCount == 0)
      return;
    const int Limbs = Bits / 64, Rest = Bits % 64;
    uint64_t* L = FLimbs;
    L[FCount] = 0;
    for (int I = FCount; I >= 0; --I) {
      uint64_t V = L[I] << Rest;
      if (Rest != 0 && I > 0)
        V |= L[I - 1] >> (64 - Rest);
      L[I + Limbs] = V;
    }
    for (int I = 0; I < Limbs; ++I)
      L[I] = 0;
    FCount += Limbs + 1;
    Trim();
  }

  // True when no 1 bit is shifted out.
  bool ShiftRight(int Bits) {
    const int Limbs = Bits / 64, Rest = Bits % 64;
    if (Limbs >= FCount) {
      const bool Exact = FCount == 0;
      FCount = 0;
      return Exact;
    }
    uint64_t* L = FLimbs;
    bool Exact = (L[Limbs] & ((uint64_t(1) << Rest) - 1)) == 0;
    for (int I = 0; I < Limbs && Exact; ++I)
      Exact = L[I] == 0;
    for (int I = Limbs; I < FCount; ++I) {
      uint64_t V = L[I] >> Rest;
      if (Rest != 0 && I + 1 < FCount)
        V |= L[I + 1] << (64 - Rest);
      L[I - Limbs] = V;
    }
    FCount -= Limbs;
    Trim();
    return Exact;
  }

  void Increment() {
    for (int I = 0; I < FCount; ++I)
      if (++FLimbs[I] != 0)
        return;
    FLimbs[FCount++] = 1;
  }

  // Replaces the number by its quotient by Divisor (non-zero), which is left scaled; true when
  // the division leaves no remainder.
  bool DivideBy(TBigNum& Divisor) {
    const int N = Divisor.FCount;
    if (N == 1)
      return DivSmall(Divisor.FLimbs[0]) == 0;
    if (FCount < N) {
      const bool Exact = FCount == 0;
      FCount = 0;
      return Exact;
    }
    // Long division with 64-bit digits, after scaling both so the divisor's top bit is set: the
    // estimate of each quotient digit from the top two digits is then at most one too high
    // after the usual correction.
    const int Scale = std::countl_zero(Divisor.FLimbs[N - 1]);
    Divisor.ShiftLeft(Scale);
    const int M = FCount - N;
    ShiftLeft(Scale); // also writes the limb above the old top: the division's extra digit
    uint64_t* U = FLimbs;
    const uint64_t* V = Divisor.FLimbs;
    uint64_t Quotient[Capacity];
    for (int J = M; J >= 0; --J)
      Quotient[J] = QuotientDigit(U + J, V, N);
    bool Exact = true;
    for (int I = 0; I < N && Exact; ++I)
      Exact = U[I] == 0;
    std::memcpy(FLimbs, Quotient, sizeof(uint64_t) * static_cast<size_t>(M + 1));
    FCount = M + 1;
    Trim();
    return Exact;
  }

  // Appends the decimal digits ("0" for zero); leaves the number zero.
  void AppendDecimal(std::string& Out) {
    char Buf[MaxDigits];
    char* P = Buf + MaxDigits;
    do {
      uint32_t Chunk = DivBillion();
      for (int I = 0; I < 9; ++I, Chunk /= 10)
        *--P = static_cast<char>('0' + Chunk % 10);
    } while (FCount > 0);
    while (P < Buf + MaxDigits - 1 && *P == '0')
      ++P;
    Out.append(P, Buf + MaxDigits);
  }

private:
  // One limb for the carry of a shift and one for the long division's extra top digit.
  static constexpr int Capacity = (MaxBits + 63) / 64 + 2;
  static constexpr int MaxDigits = (Capacity * 64 * 31 / 100 / 9 + 2) * 9; // log10(2) < 0.31

  void Trim() {
    while (FCount > 0 && FLimbs[FCount - 1] == 0)
      --FCount;
  }

  void MulSmall(uint64_t Factor) {
    uint64_t Carry = 0;
    uint64_t* L = FLimbs;
    for (int I = 0; I < FCount; ++I) {
      const UInt128 V = static_cast<UInt128>(L[I]) * Factor + Carry;
      L[I] = static_cast<uint64_t>(V);
      Carry = static_cast<uint64_t>(V >> 64);
    }
    if (Carry != 0)
      L[FCount++] = Carry;
  }

  uint64_t DivSmall(uint64_t Divisor) {
    UInt128 Rest = 0;
    for (int I = FCount - 1; I >= 0; --I) {
      const UInt128 V = (Rest << 64) | FLimbs[I];
      FLimbs[I] = static_cast<uint64_t>(V / Divisor);
      Rest = V % Divisor;
    }
    Trim();
    return static_cast<uint64_t>(Rest);
  }

  // Divides by 10^9 in 32-bit halves, which the compiler does by multiplying.
  uint32_t DivBillion() {
    constexpr uint64_t Billion = 1000000000;
    uint64_t Rest = 0;
    for (int I = FCount - 1; I >= 0; --I) {
      const uint64_t High = (Rest << 32) | (FLimbs[I] >> 32);
      Rest = High % Billion;
      const uint64_t Low = (Rest << 32) | (FLimbs[I] & 0xffffffffu);
      Rest = Low % Billion;
      FLimbs[I] = (High / Billion) << 32 | (Low / Billion);
    }
    Trim();
    return static_cast<uint32_t>(Rest);
  }

  // One step of the long division: U[0..N] holds the running remainder's top N+1 digits, V the
  // scaled divisor. Subtracts the quotient digit times V from U and returns the digit.
  static uint64_t QuotientDigit(uint64_t* U, const uint64_t* V, int N) {
    const UInt128 Top = (static_cast<UInt128>(U[N]) << 64) | U[N - 1];
    UInt128 Guess = Top / V[N - 1];
    UInt128 Rest = Top % V[N - 1];
    while ((Guess >> 64) != 0 ||
           Guess * V[N - 2] > ((Rest << 64) | U[N - 2])) {
      --Guess;
      Rest += V[N - 1];
      if ((Rest >> 64) != 0)
        break;
    }
    uint64_t Digit = static_cast<uint64_t>(Guess);
    uint64_t Carry = 0, Borrow = 0;
    for (int I = 0; I < N; ++I) {
      const UInt128 Product = static_cast<UInt128>(Digit) * V[I] + Carry;
      Carry = static_cast<uint64_t>(Product >> 64);
      Borrow = SubtractBorrow(U[I], static_cast<uint64_t>(Product), Borrow);
    }
    Borrow = SubtractBorrow(U[N], Carry, Borrow);
    if (Borrow != 0) { // the guess was one too high: add the divisor back
      --Digit;
      uint64_t Add = 0;
      for (int I = 0; I < N; ++I) {
        const UInt128 Sum = static_cast<UInt128>(U[I]) + V[I] + Add;
        U[I] = static_cast<uint64_t>(Sum);
        Add = static_cast<uint64_t>(Sum >> 64);
      }
      U[N] += Add;
    }
    return Digit;
  }

  // X -= Y + Borrow; returns the new borrow.
  static uint64_t SubtractBorrow(uint64_t& X, uint64_t Y, uint64_t Borrow) {
    const uint64_t A = X - Y;
    const uint64_t B = A - Borrow;
    const uint64_t Out = (X < Y ? 1 : 0) + (A < Borrow ? 1 : 0);
    X = B;
    return Out;
  }

  uint64_t FLimbs[Capacity];
  int FCount;
};

// Appends the decimal digits of Mantissa x 2^Exponent2 x 10^K rounded to nearest, ties to even.
void AppendRounded(uint64_t Mantissa, int Exponent2, int K, std::string& Out) {
  // From 10^-Exponent2 on the product is an integer; a larger K only appends zeros. This also
  // bounds the power of five below by 5^16445.
  const int Integral = Exponent2 < 0 ? -Exponent2 : 0;
  int Zeros = 0;
  if (K > Integral) {
    Zeros = K - Integral;
    K = Integral;
  }
  // Twice the product, floored, and whether that floor was exact decide the rounding.
  TBigNum N(Mantissa);
  if (K > 0)
    N.MulPow5(K);
  const int Shift = Exponent2 + K + 1;
  if (Shift > 0)
    N.ShiftLeft(Shift);
  bool Exact = true;
  if (K < 0) {
    TBigNum Divisor(1);
    Divisor.MulPow5(-K);
    Exact = N.DivideBy(Divisor);
  }
  if (Shift < 0)
    Exact = N.ShiftRight(-Shift) && Exact;
  const bool HalfOrMore = N.IsOdd();
  N.ShiftRight(1);
  if (HalfOrMore && (!Exact || N.IsOdd()))
    N.Increment();
  N.AppendDecimal(Out);
  Out.append(static_cast<size_t>(Zeros), '0');
}

constexpr std::array<char, 200> TwoDigits = [] {
  std::array<char, 200> A{};
  for (int I = 0; I < 100; ++I) {
    A[2 * I] = static_cast<char>('0' + I / 10);
    A[2 * I + 1] = static_cast<char>('0' + I % 10);
  }
  return A;
}();

// Writes the Count low decimal digits of Q. Eight digits at a time in 32-bit arithmetic, two by
// two, keeps the chain of dependent divisions short.
void WriteDigits(uint64_t Q, int Count, char* Digits) {
  char* P = Digits + Count;
  for (; Count >= 8; Count -= 8) {
    uint32_t Low = static_cast<uint32_t>(Q % 100000000);
    Q /= 100000000;
    for (int I = 0; I < 4; ++I, Low /= 100) {
      P -= 2;
      std::memcpy(P, &TwoDigits[(Low % 100) * 2], 2);
    }
  }
  for (; Count > 0; --Count, Q /= 10)
    *--P = static_cast<char>('0' + Q % 10);
}

} // namespace

int ScientificDigits(long double Value, int Precision, char* Digits) {
  const TBinary B = Decompose(Value);
  if (B.Mantissa == 0) {
    std::memset(Digits, '0', static_cast<size_t>(Precision));
    return 0;
  }
  // The estimate is never too high, so a result with one digit too many means it was too low
  // (or the rounding carried into the next power of ten): the next exponent settles both.
  int Exp = DecimalExponentEstimate(B.Mantissa, B.Exponent2);
  if (Precision < static_cast<int>(Pow10.size())) {
    uint64_t Q;
    while (FastRound(B.Mantissa, B.Exponent2, Precision - 1 - Exp, Q)) {
      if (Q < Pow10[Precision]) {
        WriteDigits(Q, Precision, Digits);
        return Exp;
      }
      ++Exp;
    }
  }
  std::string Text;
  for (;;) {
    Text.clear();
    AppendRounded(B.Mantissa, B.Exponent2, Precision - 1 - Exp, Text);
    if (static_cast<int>(Text.size()) <= Precision)
      break;
    ++Exp;
  }
  std::memcpy(Digits, Text.data(), static_cast<size_t>(Precision));
  return Exp;
}

void AppendFixedDigits(std::string& Out, long double Value, int Decimals) {
  const TBinary B = Decompose(Value);
  const size_t Start = Out.size();
  uint64_t Q;
  if (B.Mantissa == 0) {
    Out += '0';
  } else if (FastRound(B.Mantissa, B.Exponent2, Decimals, Q)) {
    char Buf[24];
    Out.append(Buf, std::to_chars(Buf, Buf + sizeof Buf, Q).ptr);
  } else {
    AppendRounded(B.Mantissa, B.Exponent2, Decimals, Out);
  }
  if (Decimals <= 0)
    return;
  // The digits are the value times 10^Decimals: the point goes Decimals from the end, after at
  // least one integer digit.
  const size_t Length = Out.size() - Start;
  const size_t Places = static_cast<size_t>(Decimals);
  if (Length <= Places)
    Out.insert(Start, Places + 1 - Length, '0');
  Out.insert(Out.end() - Decimals, '.');
}

} // namespace tolvan
