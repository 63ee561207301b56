/*
 * Converts between single-byte text, UTF-16 and UTF-8, and maps case in each. Single-byte text
 * follows the Windows-1252 page through AnsiCharToWide. All case and reverse lookups read one
 * TTables instance, built once from the wide case-pair lists and that byte mapping. The
 * single-byte case tables are derived from the wide ones, so the two always agree. The comparison
 * and index helpers rely on those same upper-case tables.
 */
#include "classlib/Format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "classlib/FloatDigits.h"
#include "classlib/Strings.h"

namespace tolvan {

namespace {

// The digits of |Value| rounded to Precision significant digits, and the decimal exponent of
// the first one (Value = 0.d1d2d3... x 10^(Exp+1)). Precision is 1..40.
struct TDecimal {
  // Only the first Count characters are meaningful, and no terminator is stored.
  char Digits[48];
  // This is Precision less the trailing zeros, and never below 1.
  int Count;
  int Exp;
  bool Negative;
};

// For example, 1.5 at Precision 4 comes back from ScientificDigits as "1500" with Exp 0, and
// trimming leaves Count 2. std::signbit keeps Negative set for -0.0.
TDecimal ToDecimal(long double Value, int Precision) {
  TDecimal D{};
  D.Negative = std::signbit(Value);
  long double A = std::fabs(Value);
  // Zero of either sign never reaches ScientificDigits. It becomes the single digit 0 with Exp 0.
  if (A == 0) {
    D.Digits[0] = '0';
    D.Count = 1;
    D.Exp = 0;
    return D;
  }
  D.Exp = ScientificDigits(A, Precision, D.Digits);
  D.Count = Precision;
  while (D.Count > 1 && D.Digits[D.Count - 1] == '0')
    --D.Count;
  return D;
}

// Exp -5 with MinDigits 3 and AlwaysSign gives "E-005"; Exp 12 with MinDigits 0 and no AlwaysSign
// gives "E12".
void AppendExponent(std::string& Out, int Exp, int MinDigits, bool AlwaysSign) {
  Out += 'E';
  if (Exp < 0)
    Out += '-';
  else if (AlwaysSign)
    Out += '+';
  char Buf[12];
  // Only the magnitude is converted, because the sign was already written above.
  const char* End = std::to_chars(Buf, Buf + sizeof Buf, Exp < 0 ? -Exp : Exp).ptr;
  const size_t Length = static_cast<size_t>(End - Buf);
  if (static_cast<size_t>(MinDigits) > Length)
    Out.append(static_cast<size_t>(MinDigits) - Length, '0');
  Out.append(Buf, Length);
}

// The sign is taken from Value's sign bit, not from the digit text. Grouping applies to the
// integer part only.
std::string FixedText(long double Value, int Decimals, bool Thousands, const TFormatSettings& FS) {
  // Decimals is clamped to 0..18, so a negative count gives no fractional part.
  if (Decimals < 0)
    Decimals = 0;
  if (Decimals > 18)
    Decimals = 18;
  std::string Digits;
  AppendFixedDigits(Digits, Value, Decimals);
  const std::string_view Text(Digits);
  size_t Dot = Text.find('.');
  std::string_view Int = Text.substr(0, Dot);
  std::string_view Frac = Dot == std::string_view::npos ? std::string_view() : Text.substr(Dot + 1);
  // A value that rounds to all zeros, such as -0.001 at two decimals, prints without a minus sign.
  bool AllZero = Text.find_first_not_of("0.") == std::string_view::npos;
  std::string S;
  if (std::signbit(Value) && !AllZero)
    S += '-';
  if (Thousands && FS.ThousandSeparator != '\0') {
    for (size_t I = 0; I < Int.size(); ++I) {
      // A separator goes before each digit that has a multiple of three digits after it. For
      // "1234567", that is before index 1 and index 4, giving 1,234,567.
      if (I > 0 && (Int.size() - I) % 3 == 0)
        S += FS.ThousandSeparator;
      S += Int[I];
    }
  } else {
    S.append(Int);
  }
  // No decimal separator is written when the digit text has no fractional part.
  if (!Frac.empty()) {
    S += FS.DecimalSeparator;
    S.append(Frac);
  }
  return S;
}

} // namespace

void AppendFloatToStrF(std::string& Out, long double Value, TFloatFormat Format, int Precision,
                       int Digits, const TFormatSettings& Settings) {
  if (std::isnan(Value)) {
    Out += "NAN";
    return;
  }
  if (std::isinf(Value)) {
    Out += Value < 0 ? "-INF" : "INF";
    return;
  }
  // Precision is clamped to 1..40, the most digits TDecimal and Buf are sized for.
  if (Precision < 1)
    Precision = 1;
  if (Precision > 40)
    Precision = 40;
  // The fixed forms ignore Precision and use Digits as the decimal count.
  if (Format == TFloatFormat::ffFixed || Format == TFloatFormat::ffNumber) {
    Out += FixedText(Value, Digits, Format == TFloatFormat::ffNumber, Settings);
    return;
  }
  // The mantissa is built in Buf (at most a sign, 40 integer digits, the separator and 40
  // more), the exponent appended after it.
  const TDecimal D = ToDecimal(Value, Precision);
  // Zero is true only for a zero value, because any nonzero value keeps at least one nonzero
  // digit.
  const bool Zero = D.Count == 1 && D.Digits[0] == '0';
  char Buf[96];
  char* P = Buf;
  // Put and Zeros both advance P, so each step writes right after the previous one.
  auto Put = [&P](const char* From, int Count) {
    std::memcpy(P, From, static_cast<size_t>(Count));
    P += Count;
  };
  auto Zeros = [&P](int Count) {
    std::memset(P, '0', static_cast<size_t>(Count));
    P += Count;
  };
  // Example: 1234.56 at Precision 4 with Digits 3 gives "1.235E+003". Negative zero prints
  // unsigned.
  if (Format == TFloatFormat::ffExponent) {
    if (D.Negative && !Zero)
      *P++ = '-';
    *P++ = D.Digits[0];
    *P++ = Settings.DecimalSeparator;
    Put(D.Digits + 1, D.Count - 1);
    // Trimmed zeros are restored here, so there are always Precision significant digits (1.5 at
    // Precision 4 gives "1.500").
    Zeros(Precision - D.Count);
    Out.append(Buf, static_cast<size_t>(P - Buf));
    AppendExponent(Out, D.Exp, Digits, true);
    return;
  }
  // The general form writes zero as a bare "0" with no sign.
  if (Zero) {
    Out += '0';
    return;
  }
  if (D.Negative)
    *P++ = '-';
  // The exponent form is used once the digits cannot be shown within Precision places, or the
  // value is below 1E-5. With Precision 15, 1e15 gives "1E15", 1e-6 gives "1E-6", and 0.00001234
  // (Exp -5) stays fixed.
  if (D.Exp >= Precision || D.Exp < -5) {
    *P++ = D.Digits[0];
    if (D.Count > 1) {
      *P++ = Settings.DecimalSeparator;
      Put(D.Digits + 1, D.Count - 1);
    }
    Out.append(Buf, static_cast<size_t>(P - Buf));
    AppendExponent(Out, D.Exp, Digits, false);
    return;
  }
  // Exp -5 with digits "1234" gives "0." followed by four zeros and then 1234.
  if (D.Exp < 0) {
    *P++ = '0';
    *P++ = Settings.DecimalSeparator;
    Zeros(-D.Exp - 1);
    Put(D.Digits, D.Count);
  } else if (D.Count > D.Exp + 1) {
    // For 12.5, the digits "125" with Exp 1 split as "12", the separator, then "5".
    Put(D.Digits, D.Exp + 1);
    *P++ = Settings.DecimalSeparator;
    Put(D.Digits + D.Exp + 1, D.Count - D.Exp - 1);
  } else {
    // For 1200, the digits "12" with Exp 3 need two zeros to fill the integer part.
    Put(D.Digits, D.Count);
    Zeros(D.Exp + 1 - D.Count);
  }
  Out.append(Buf, static_cast<size_t>(P - Buf));
}

std::string FloatToStrF(long double Value, TFloatFormat Format, int Precision, int Digits,
                        const TFormatSettings& Settings) {
  // Finite fixed and number values return FixedText directly, without an extra append. NaN and
  // infinities fall through so that AppendFloatToStrF writes NAN or INF.
  if ((Format == TFloatFormat::ffFixed || Format == TFloatFormat::ffNumber) &&
      !std::isnan(Value) && !std::isinf(Value))
    return FixedText(Value, Digits, Format == TFloatFormat::ffNumber, Settings);
  std::string S;
  AppendFloatToStrF(S, Value, Format, Precision, Digits, Settings);
  return S;
}

namespace {

// The message quotes the whole format string, not just the failing specifier.
[[noreturn]] void InvalidFormat(std::string_view Fmt) {
  const TVarRec A[] = {Fmt};
  throw EConvertError(FormatArgs(SysConst::SInvalidFormat, A));
}

// std::to_chars writes lower-case hex digits, so they are raised to upper case here.
std::string UnsignedText(uint64_t V, int Base) {
  char Buf[32];
  auto R = std::to_chars(Buf, Buf + sizeof Buf, V, Base);
  std::string S(Buf, R.ptr);
  if (Base == 16)
    for (char& C : S)
      if (C >= 'a' && C <= 'f')
        C = static_cast<char>(C - 32);
  return S;
}

// A Precision of -1 (none given) or 0 leaves the digits as they are. "FF" at Precision 4 becomes
// "00FF".
std::string PadDigits(std::string Digits, int Precision) {
  if (Precision > 0 && static_cast<int>(Digits.size()) < Precision)
    Digits.insert(0, Precision - Digits.size(), '0');
  return Digits;
}

// Reads one specifier after the '%' at Fmt[Pos] and returns its text; advances Pos and ArgNo.
std::string OneSpec(std::string_view Fmt, size_t& Pos, std::span<const TVarRec> Args, size_t& ArgNo,
                    const TFormatSettings& FS) {
  // Start points at the '%', so the missing-argument message quotes the specifier as far as it was
  // read.
  size_t Start = Pos - 1;
  auto Next = [&]() -> const TVarRec& {
    if (ArgNo >= Args.size())
    {
      const TVarRec A[] = {Fmt.substr(Start, Pos - Start)};
      throw EConvertError(FormatArgs(SysConst::SArgumentMissing, A));
    }
    return Args[ArgNo++];
  };
  // A '*' consumes the next argument, which must be an integer in 0..100000. Literal digits above
  // 100000 are rejected as well.
  auto ReadNumber = [&](int& Out) -> bool {
    if (Pos < Fmt.size() && Fmt[Pos] == '*') {
      ++Pos;
      const TVarRec& A = Next();
      if (A.Kind != TVarRec::vtInteger || A.VInteger < 0 || A.VInteger > 100000)
        InvalidFormat(Fmt);
      Out = A.VInteger;
      return true;
    }
    bool Any = false;
    int64_t V = 0;
    while (Pos < Fmt.size() && Fmt[Pos] >= '0' && Fmt[Pos] <= '9') {
      V = V * 10 + (Fmt[Pos] - '0');
      if (V > 100000)
        InvalidFormat(Fmt);
      Any = true;
      ++Pos;
    }
    if (Any)
      Out = static_cast<int>(V);
    return Any;
  };

  // The value -1 marks a width or precision that was not given.
  int Width = -1, Precision = -1;
  bool Left = false;
  // [index ":"]
  {
    size_t Save = Pos;
    int Index;
    bool Digits = Pos < Fmt.size() && Fmt[Pos] >= '0' && Fmt[Pos] <= '9';
    // Digits are treated as an index only when a ':' follows. Otherwise Pos is restored so the
    // same digits are reread as the width.
    if (Digits && ReadNumber(Index) && Pos < Fmt.size() && Fmt[Pos] == ':') {
      ++Pos;
      if (Index < 0)
        InvalidFormat(Fmt);
      // Later specifiers continue from this index: after "%1:s", the next plain "%s" takes
      // argument 2.
      ArgNo = static_cast<size_t>(Index);
    } else {
      Pos = Save;
    }
  }
  if (Pos < Fmt.size() && Fmt[Pos] == '-') {
    Left = true;
    ++Pos;
  }
  ReadNumber(Width);
  if (Pos < Fmt.size() && Fmt[Pos] == '.') {
    ++Pos;
    // A '.' with no number means precision 0, so "%.s" prints an empty string.
    if (!ReadNumber(Precision))
      Precision = 0;
  }
  // A format ending right after '%' or its modifiers, such as a trailing "%", throws.
  if (Pos >= Fmt.size())
    InvalidFormat(Fmt);
  char Type = Fmt[Pos++];
  // The type letter is case-insensitive: "%D" behaves like "%d".
  if (Type >= 'A' && Type <= 'Z')
    Type = static_cast<char>(Type + 32);

  std::string S;
  switch (Type) {
  case 'd':
  case 'u':
  case 'x': {
    const TVarRec& A = Next();
    bool Neg = false;
    uint64_t Mag;
    if (A.Kind == TVarRec::vtInteger) {
      if (Type == 'd') {
        Neg = A.VInteger < 0;
        // Negation is done in unsigned arithmetic, so the most negative value still yields its
        // exact magnitude.
        Mag = Neg ? uint64_t(0) - static_cast<uint64_t>(static_cast<int64_t>(A.VInteger))
                  : static_cast<uint64_t>(A.VInteger);
      } else {
        // For 'u' and 'x', a 32-bit argument is read as unsigned: -1 gives 4294967295 or FFFFFFFF.
        Mag = static_cast<uint32_t>(A.VInteger);
      }
    } else if (A.Kind == TVarRec::vtInt64) {
      if (Type == 'd') {
        Neg = A.VInt64 < 0;
        Mag = Neg ? uint64_t(0) - static_cast<uint64_t>(A.VInt64) : static_cast<uint64_t>(A.VInt64);
      } else {
        Mag = static_cast<uint64_t>(A.VInt64);
      }
    } else if (A.Kind == TVarRec::vtUInt64) {
      Mag = A.VUInt64;
    } else {
      InvalidFormat(Fmt);
    }
    // The sign is inserted after zero padding, so -5 with precision 3 gives "-005".
    S = PadDigits(UnsignedText(Mag, Type == 'x' ? 16 : 10), Precision);
    if (Neg)
      S.insert(0, 1, '-');
    break;
  }
  case 'f':
  case 'e':
  case 'g':
  case 'n': {
    const TVarRec& A = Next();
    if (A.Kind != TVarRec::vtExtended)
      InvalidFormat(Fmt);
    // The defaults are 6 decimals for f, 2 for n, and 15 significant digits for e and g. e always
    // uses at least three exponent digits.
    if (Type == 'f')
      S = FloatToStrF(A.VExtended, TFloatFormat::ffFixed, 18, Precision < 0 ? 6 : Precision, FS);
    else if (Type == 'n')
      S = FloatToStrF(A.VExtended, TFloatFormat::ffNumber, 18, Precision < 0 ? 2 : Precision, FS);
    else if (Type == 'e')
      S = FloatToStrF(A.VExtended, TFloatFormat::ffExponent, Precision < 0 ? 15 : Precision, 3, FS);
    else
      S = FloatToStrF(A.VExtended, TFloatFormat::ffGeneral, Precision <= 0 ? 15 : Precision, 0, FS);
    break;
  }
  case 's': {
    const TVarRec& A = Next();
    switch (A.Kind) {
    case TVarRec::vtString:
      S.assign(A.VString);
      break;
    case TVarRec::vtWideString:
      S = WideToAnsi(A.VWideString);
      break;
    case TVarRec::vtChar:
      S.assign(1, A.VChar);
      break;
    case TVarRec::vtWideChar:
      S.assign(1, WideCharToAnsi(A.VWideChar));
      break;
    default:
      InvalidFormat(Fmt);
    }
    // For strings and characters, the precision caps the length.
    if (Precision >= 0 && static_cast<size_t>(Precision) < S.size())
      S.resize(Precision);
    break;
  }
  case 'p': {
    const TVarRec& A = Next();
    if (A.Kind != TVarRec::vtPointer)
      InvalidFormat(Fmt);
    // The pointer is padded to two digits per byte of a pointer.
    S = PadDigits(UnsignedText(reinterpret_cast<uintptr_t>(A.VPointer), 16), sizeof(void*) * 2);
    break;
  }
  default:
    InvalidFormat(Fmt);
  }
  // Width pads with spaces on the left, or on the right with '-', and never truncates.
  if (Width > 0 && static_cast<size_t>(Width) > S.size()) {
    if (Left)
      S.append(Width - S.size(), ' ');
    else
      S.insert(0, Width - S.size(), ' ');
  }
  return S;
}

} // namespace

// Literal runs are copied unchanged. ArgNo is shared across specifiers, so each one without an
// index takes the next argument.
std::string FormatArgs(std::string_view Fmt, std::span<const TVarRec> Args,
                       const TFormatSettings& Settings) {
  std::string Out;
  Out.reserve(Fmt.size() + 16);
  size_t ArgNo = 0;
  size_t Pos = 0;
  while (Pos < Fmt.size()) {
    size_t Pct = Fmt.find('%', Pos);
    if (Pct == std::string_view::npos) {
      Out.append(Fmt.substr(Pos));
      break;
    }
    Out.append(Fmt.substr(Pos, Pct - Pos));
    Pos = Pct + 1;
    // "%%" produces one percent sign and consumes no argument.
    if (Pos < Fmt.size() && Fmt[Pos] == '%') {
      Out += '%';
      ++Pos;
      continue;
    }
    Out += OneSpec(Fmt, Pos, Args, ArgNo, Settings);
  }
  return Out;
}

// This overload reads the global FormatSettings() on each call.
std::string FormatArgs(std::string_view Fmt, std::span<const TVarRec> Args) {
  return FormatArgs(Fmt, Args, FormatSettings());
}

} // namespace tolvan
