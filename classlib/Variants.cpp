/*
 * Implements Variant copying, the conversions between type codes, and variant arrays. TVarAccess
 * reaches a Variant's inner fields. Every As method and VarAsType ends in one of its To functions,
 * which switch on the source type. These raise EVariantTypeCastError when no conversion exists and
 * EVariantOverflowError when the value does not fit the target. An array lives in a TVarArray
 * owned through FArray, with fixed-size elements packed as bytes and the others held as Variants.
 * Element access goes through ElementIndex, and writes first convert the value to the element type
 * with VarAsType.
 */
#include "classlib/Variants.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "classlib/Format.h"

namespace tolvan {

// One dimension of a variant array.
struct TVarBound {
  // Lowest valid index of the dimension.
  int32_t Low;
  // Number of indices. 0 makes an empty dimension, whose high bound is Low - 1.
  uint32_t Count;
};

// The body of a variant array. Fixed-size elements live packed in Raw (the first index varies
// fastest); elements that own memory live in Items.
struct TVarArray {
  // The element type code without the varArray bit; MakeArray adds that bit to the Variant's own
  // type.
  TVarType ElementType = varEmpty;
  uint32_t ElementSize = 0; // 0 for elements held as Variants
  std::vector<TVarBound> Bounds;
  // Product of all Counts: the element count and the length of Items, or of Raw divided by
  // ElementSize.
  size_t Total = 0;
  // Total * ElementSize bytes, zeroed at creation; empty when ElementSize is 0.
  std::vector<uint8_t> Raw;
  // Total Variants when ElementSize is 0; empty otherwise.
  std::vector<Variant> Items;
};

// Defined here, where TVarArray's definition is visible, so delete runs its destructor and frees
// its vectors.
void TVarArrayDeleter::operator()(TVarArray* A) const noexcept { delete A; }

namespace {

// The most dimensions VarArrayCreate accepts.
constexpr int MaxDims = 64;
// Cap in bytes on an array's element storage. Variant-held elements are charged sizeof(Variant)
// each.
constexpr uint64_t MaxArrayBytes = 0x7FFFFFFF;

[[noreturn]] void CastError(TVarType From, TVarType To) {
  throw EVariantTypeCastError(
      Format(SysConst::SVarTypeCouldNotConvert, VarTypeAsText(From), VarTypeAsText(To)));
}

[[noreturn]] void OverflowError(TVarType From, TVarType To) {
  throw EVariantOverflowError(
      Format(SysConst::SVarTypeConvertOverflow, VarTypeAsText(From), VarTypeAsText(To)));
}

[[noreturn]] void BadIndex() {
  throw EVariantBadIndexError(std::string(SysConst::SVarArrayBounds));
}

bool IsSignedCode(TVarType T) {
  return T == varSmallint || T == varInteger || T == varShortInt || T == varInt64;
}
bool IsUnsignedCode(TVarType T) {
  return T == varByte || T == varWord || T == varLongWord || T == varUInt64;
}

// The packed size of an array element type; 0 for the types held as Variants, -1 when the type
// cannot be an element.
int ElementSizeOf(TVarType T) {
  switch (T) {
  case varShortInt:
  case varByte:
    return 1;
  case varSmallint:
  case varWord:
  case varBoolean: // as the OLE Boolean, 0 or -1 in 16 bits
    return 2;
  case varInteger:
  case varLongWord:
  case varSingle:
    return 4;
  case varDouble:
  case varCurrency:
  case varDate:
  case varInt64:
  case varUInt64:
    return 8;
  case varVariant:
  case varOleStr:
  case varString:
    return 0;
  default:
    return -1;
  }
}

// SameText folds ASCII only, so "TRUE" and "true" match.
bool IsTrueText(std::string_view S) { return SameText(S, "True"); }
bool IsFalseText(std::string_view S) { return SameText(S, "False"); }

} // namespace

// Conversions that need the Variant's insides.
struct TVarAccess {
  static AnsiString Text(const Variant& V) {
    // Wide text is converted to Windows-1252 first, so characters the code page lacks become '?'
    // before any parsing.
    return V.FType == varOleStr ? WideToAnsi(V.FWide) : V.FAnsi;
  }

  // The value as a signed integer in [Min, Max]; To names the target in errors.
  static int64_t ToInt(const Variant& V, TVarType To, int64_t Min, int64_t Max,
                       const TFormatSettings& FS) {
    const TVarType From = V.FType;
    long double Real;
    if (IsSignedCode(From)) {
      if (V.FInt < Min || V.FInt > Max)
        OverflowError(From, To);
      return V.FInt;
    }
    if (IsUnsignedCode(From)) {
      // Unsigned values are never negative, so only Max is tested.
      if (V.FUInt > static_cast<uint64_t>(Max))
        OverflowError(From, To);
      return static_cast<int64_t>(V.FUInt);
    }
    switch (From) {
    // Empty reads as 0. Null falls to the default case and raises a cast error.
    case varEmpty:
      return 0;
    case varBoolean:
      // True is -1, so it overflows any target whose Min is 0, such as varByte. False is 0 and
      // always fits.
      if (V.FBool && Min > -1)
        OverflowError(From, To);
      return V.FBool ? -1 : 0;
    case varSingle:
      Real = V.FSingle;
      break;
    case varDouble:
    case varDate:
      Real = V.FDouble;
      break;
    case varCurrency:
      // Currency keeps its value scaled by Currency::Factor in FInt. Dividing gives the real
      // value, which is then rounded like the floats.
      Real = static_cast<long double>(V.FInt) / Currency::Factor;
      break;
    case varOleStr:
    case varString: {
      AnsiString S = Text(V);
      int64_t I;
      // Integer text is tried first so that values beyond double precision, such as
      // 9007199254740993, convert exactly; hex forms like "$FF" also read here. Only other text
      // goes through floating point and rounding.
      if (TryStrToInt64(S, I)) {
        if (I < Min || I > Max)
          OverflowError(From, To);
        return I;
      }
      if (!TryStrToFloat(S, Real, FS))
        CastError(From, To);
      break;
    }
    default:
      CastError(From, To);
    }
    long double R;
    // A RoundHalfEven failure, or a rounded result outside [Min, Max], counts as an overflow, not
    // a cast error. The range is compared in long double.
    if (!RoundHalfEven(Real, R) || R < static_cast<long double>(Min) ||
        R > static_cast<long double>(Max))
      OverflowError(From, To);
    return static_cast<int64_t>(R);
  }

  // Kept apart from ToInt because the unsigned 64-bit range exceeds INT64_MAX, the largest Max
  // that ToInt can express.
  static uint64_t ToUInt64(const Variant& V, const TFormatSettings& FS) {
    const TVarType From = V.FType;
    if (IsUnsignedCode(From))
      return V.FUInt;
    if (From == varOleStr || From == varString) {
      AnsiString S = Text(V);
      uint64_t U;
      if (TryStrToUInt64(S, U))
        return U;
      long double Real, R;
      if (!TryStrToFloat(S, Real, FS))
        CastError(From, varUInt64);
      // 2^64 is the first value that no longer fits, so the upper test is exclusive.
      if (!RoundHalfEven(Real, R) || R < 0 || R >= 18446744073709551616.0L)
        OverflowError(From, varUInt64);
      return static_cast<uint64_t>(R);
    }
    if (From == varSingle || From == varDouble || From == varDate) {
      long double R;
      if (!RoundHalfEven(From == varSingle ? V.FSingle : V.FDouble, R) || R < 0 ||
          R >= 18446744073709551616.0L)
        OverflowError(From, varUInt64);
      return static_cast<uint64_t>(R);
    }
    // Every other source goes through ToInt with [0, INT64_MAX]. Negative integers and true raise
    // overflow, and currency is rounded.
    return static_cast<uint64_t>(ToInt(V, varUInt64, 0, INT64_MAX, FS));
  }

  // To names the target only in cast errors; nothing here raises overflow.
  static double ToDouble(const Variant& V, TVarType To, const TFormatSettings& FS) {
    const TVarType From = V.FType;
    if (IsSignedCode(From))
      return static_cast<double>(V.FInt);
    if (IsUnsignedCode(From))
      return static_cast<double>(V.FUInt);
    switch (From) {
    case varEmpty:
      return 0;
    case varBoolean:
      // True reads as -1.0, matching its integer value.
      return V.FBool ? -1 : 0;
    case varSingle:
      return V.FSingle;
    case varDouble:
    case varDate:
      return V.FDouble;
    case varCurrency:
      return Currency::FromScaled(V.FInt).ToDouble();
    case varOleStr:
    case varString: {
      double D;
      if (!TryStrToFloat(Text(V), D, FS))
        CastError(From, To);
      return D;
    }
    default:
      CastError(From, To);
    }
  }

  static float ToSingle(const Variant& V, const TFormatSettings& FS) {
    if (V.FType == varSingle)
      return V.FSingle;
    // Text is parsed straight into float rather than through double, which avoids a second
    // rounding.
    if (V.FType == varOleStr || V.FType == varString) {
      float F;
      if (!TryStrToFloat(Text(V), F, FS))
        CastError(V.FType, varSingle);
      return F;
    }
    double D = ToDouble(V, varSingle, FS);
    // Finite doubles beyond float range overflow. Infinities and NaN pass through the cast
    // unchanged.
    if (std::isfinite(D) && std::fabs(D) > FLT_MAX)
      OverflowError(V.FType, varSingle);
    return static_cast<float>(D);
  }

  static Currency ToCurrency(const Variant& V, const TFormatSettings& FS) {
    const TVarType From = V.FType;
    Currency C;
    switch (From) {
    case varCurrency:
      return Currency::FromScaled(V.FInt);
    case varOleStr:
    case varString:
      if (!TryStrToCurr(Text(V), C, FS))
        CastError(From, varCurrency);
      return C;
    case varSingle:
    case varDouble:
    case varDate:
      // A TryFloatToCurr failure is reported as an overflow.
      if (!TryFloatToCurr(From == varSingle ? V.FSingle : V.FDouble, C))
        OverflowError(From, varCurrency);
      return C;
    default: {
      // Limit keeps I * Currency::Factor inside int64, so the multiplication cannot overflow.
      // Larger integers raise overflow in ToInt.
      constexpr int64_t Limit = INT64_MAX / Currency::Factor;
      int64_t I = ToInt(V, varCurrency, -Limit, Limit, FS);
      return Currency::FromScaled(I * Currency::Factor);
    }
    }
  }

  static TDateTime ToDateTime(const Variant& V, const TFormatSettings& FS) {
    if (V.FType == varOleStr || V.FType == varString) {
      TDateTime D;
      if (!TryStrToDateTime(Text(V), D, FS))
        CastError(V.FType, varDate);
      return D;
    }
    return ToDouble(V, varDate, FS);
  }

  static bool ToBoolean(const Variant& V, const TFormatSettings& FS) {
    const TVarType From = V.FType;
    // Currency's scaled FInt is zero exactly when its value is, so no unscaling is needed.
    if (IsSignedCode(From) || From == varCurrency)
      return V.FInt != 0;
    if (IsUnsignedCode(From))
      return V.FUInt != 0;
    switch (From) {
    case varEmpty:
      return false;
    case varBoolean:
      return V.FBool;
    case varSingle:
      return V.FSingle != 0;
    case varDouble:
    case varDate:
      return V.FDouble != 0;
    case varOleStr:
    case varString: {
      AnsiString S = Text(V);
      // Names are tried before numbers, so "False" is false and "0.5" is true.
      if (IsTrueText(S))
        return true;
      if (IsFalseText(S))
        return false;
      double D;
      if (!TryStrToFloat(S, D, FS))
        CastError(From, varBoolean);
      return D != 0;
    }
    default:
      CastError(From, varBoolean);
    }
  }

  static AnsiString ToAnsi(const Variant& V, const TFormatSettings& FS) {
    const TVarType From = V.FType;
    if (IsSignedCode(From))
      return IntToStr(V.FInt);
    if (IsUnsignedCode(From))
      return UIntToStr(V.FUInt);
    switch (From) {
    case varEmpty:
      return AnsiString();
    case varBoolean:
      // These spellings are the ones ToBoolean reads back.
      return V.FBool ? "True" : "False";
    case varSingle:
      return FloatToStr(V.FSingle, FS);
    case varDouble:
      return FloatToStr(V.FDouble, FS);
    case varCurrency:
      return CurrToStr(Currency::FromScaled(V.FInt), FS);
    case varDate:
      // DateTimeToStr's EConvertError, raised for a value with no calendar date, becomes a type
      // cast error. CastError never returns, so control cannot fall into the next case.
      try {
        return DateTimeToStr(V.FDouble, FS);
      } catch (const EConvertError&) {
        CastError(From, varString); // no calendar date
      }
    case varOleStr:
      return WideToAnsi(V.FWide);
    case varString:
      return V.FAnsi;
    default:
      CastError(From, varString);
    }
  }

  // Both overloads raise EVariantError for a Variant that holds no array.
  static TVarArray& ArrayOf(Variant& V) {
    if (!V.FArray)
      throw EVariantError(std::string(SysConst::SVarNotArray));
    return *V.FArray;
  }
  static const TVarArray& ArrayOf(const Variant& V) {
    if (!V.FArray)
      throw EVariantError(std::string(SysConst::SVarNotArray));
    return *V.FArray;
  }
  static Variant MakeArray(TVarArrayPtr A) {
    Variant V;
    // The Variant's type becomes varArray | element type, so an integer array reports varArray |
    // varInteger.
    V.FType = static_cast<TVarType>(varArray | A->ElementType);
    V.FArray = std::move(A);
    return V;
  }
  // Copies the scalar storage that begins at FInt as raw bytes, so the payload carries over
  // whatever the type code is. The callers move or copy the strings and the array themselves.
  static void CopyScalar(Variant& To, const Variant& From) {
    std::memcpy(&To.FInt, &From.FInt, sizeof To.FInt);
  }
};

// ---------------------------------------------------------------------------------------------

Variant::Variant(const Variant& Other)
    : FType(Other.FType), FTextType(Other.FTextType), FAnsi(Other.FAnsi), FWide(Other.FWide),
      FArray(Other.FArray ? new TVarArray(*Other.FArray) : nullptr) {
  // The initializer list deep-copies any array, so a copy never shares its TVarArray with Other.
  // The scalar payload is copied here.
  TVarAccess::CopyScalar(*this, Other);
}

Variant::Variant(Variant&& Other) noexcept
    : FType(Other.FType), FTextType(Other.FTextType), FAnsi(std::move(Other.FAnsi)),
      FWide(std::move(Other.FWide)), FArray(std::move(Other.FArray)) {
  TVarAccess::CopyScalar(*this, Other);
  // Other is left Empty so that it no longer reports the type of the value it gave away.
  Other.FType = varEmpty;
  Other.FTextType = varEmpty;
}

Variant Variant::OfTextType(TVarType Code, AnsiString Text) {
  // The result is an ordinary narrow string whose FTextType records Code, and copies and moves
  // carry that tag along. A Code outside the accepted set raises EVariantError before anything is
  // built.
  if (Code != 72 && (Code < 257 || Code > 2047))
    throw EVariantError(std::string(SysConst::SVarBadType));
  Variant V(std::move(Text));
  V.FTextType = Code;
  return V;
}

Variant& Variant::operator=(const Variant& Other) {
  if (this != &Other) {
    // The copy, including any deep array copy, is finished before *this changes. If it throws,
    // *this keeps its old value.
    Variant Copy(Other);
    *this = std::move(Copy);
  }
  return *this;
}

Variant& Variant::operator=(Variant&& Other) noexcept {
  if (this != &Other) {
    FType = Other.FType;
    FTextType = Other.FTextType;
    TVarAccess::CopyScalar(*this, Other);
    FAnsi = std::move(Other.FAnsi);
    FWide = std::move(Other.FWide);
    FArray = std::move(Other.FArray);
    Other.FType = varEmpty;
    Other.FTextType = varEmpty;
  }
  return *this;
}

bool Variant::AsBoolean(const TFormatSettings& FS) const {
  return TVarAccess::ToBoolean(*this, FS);
}

int32_t Variant::AsInteger(const TFormatSettings& FS) const {
  // ToInt has already checked the int32 range, so the narrowing cast cannot change the value.
  return static_cast<int32_t>(TVarAccess::ToInt(*this, varInteger, INT32_MIN, INT32_MAX, FS));
}

int64_t Variant::AsInt64(const TFormatSettings& FS) const {
  return TVarAccess::ToInt(*this, varInt64, INT64_MIN, INT64_MAX, FS);
}

uint64_t Variant::AsUInt64(const TFormatSettings& FS) const {
  return TVarAccess::ToUInt64(*this, FS);
}

float Variant::AsSingle(const TFormatSettings& FS) const { return TVarAccess::ToSingle(*this, FS); }

double Variant::AsDouble(const TFormatSettings& FS) const {
  return TVarAccess::ToDouble(*this, varDouble, FS);
}

Currency Variant::AsCurrency(const TFormatSettings& FS) const {
  return TVarAccess::ToCurrency(*this, FS);
}

TDateTime Variant::AsDateTime(const TFormatSettings& FS) const {
  return TVarAccess::ToDateTime(*this, FS);
}

AnsiString Variant::AsString(const TFormatSettings& FS) const {
  return TVarAccess::ToAnsi(*this, FS);
}

WideString Variant::AsWideString(const TFormatSettings& FS) const {
  // Wide text is returned as is. Every other type, narrow strings included, becomes narrow text
  // first and is then widened from Windows-1252.
  return FType == varOleStr ? FWide : AnsiToWide(TVarAccess::ToAnsi(*this, FS));
}

// ---------------------------------------------------------------------------------------------

Variant Null() { return Variant::Null(); }
Variant Unassigned() { return Variant(); }
Variant VarFromDateTime(TDateTime Value) { return Variant::FromDateTime(Value); }

bool VarIsStr(const Variant& V) { return V.VarType() == varOleStr || V.VarType() == varString; }

bool VarIsOrdinal(const Variant& V) {
  TVarType T = V.VarType();
  return IsSignedCode(T) || IsUnsignedCode(T) || T == varBoolean;
}

bool VarIsFloat(const Variant& V) {
  TVarType T = V.VarType();
  // Currency and dates count as float here; VarIsOrdinal counts Booleans as ordinal.
  return T == varSingle || T == varDouble || T == varCurrency || T == varDate;
}

bool VarIsNumeric(const Variant& V) { return VarIsOrdinal(V) || VarIsFloat(V); }

std::string VarTypeAsText(TVarType Type) {
  const char* Name;
  // The name is chosen from the base type alone. The varArray bit only adds the "Array " prefix at
  // the end.
  switch (Type & varTypeMask) {
  case varEmpty:
    Name = "Empty";
    break;
  case varNull:
    Name = "Null";
    break;
  case varSmallint:
    Name = "Smallint";
    break;
  case varInteger:
    Name = "Integer";
    break;
  case varSingle:
    Name = "Single";
    break;
  case varDouble:
    Name = "Double";
    break;
  case varCurrency:
    Name = "Currency";
    break;
  case varDate:
    Name = "Date";
    break;
  case varOleStr:
    Name = "OleStr";
    break;
  case varBoolean:
    Name = "Boolean";
    break;
  case varVariant:
    Name = "Variant";
    break;
  case varShortInt:
    Name = "ShortInt";
    break;
  case varByte:
    Name = "Byte";
    break;
  case varWord:
    Name = "Word";
    break;
  case varLongWord:
    Name = "LongWord";
    break;
  case varInt64:
    Name = "Int64";
    break;
  case varUInt64:
    Name = "UInt64";
    break;
  case varString:
    Name = "String";
    break;
  default:
    // An unknown base type prints the whole code, array bit included, in hexadecimal after a '$'.
    return Format("$%.4x", static_cast<int32_t>(Type));
  }
  return (Type & varArray) ? std::string("Array ") + Name : std::string(Name);
}

AnsiString VarToStr(const Variant& V, const TFormatSettings& Settings) {
  // Null gives empty text instead of the cast error that AsString raises for it.
  return V.IsNull() ? AnsiString() : V.AsString(Settings);
}
AnsiString VarToStr(const Variant& V) { return VarToStr(V, FormatSettings()); }

WideString VarToWideStr(const Variant& V, const TFormatSettings& Settings) {
  return V.IsNull() ? WideString() : V.AsWideString(Settings);
}
WideString VarToWideStr(const Variant& V) { return VarToWideStr(V, FormatSettings()); }

TDateTime VarToDateTime(const Variant& V) { return V.AsDateTime(); }

Variant VarAsType(const Variant& V, TVarType Type, const TFormatSettings& FS) {
  // A matching type returns a copy, arrays included. Empty and Null targets succeed from any
  // source.
  if (Type == V.VarType())
    return V;
  if (Type == varEmpty)
    return Variant();
  if (Type == varNull)
    return Variant::Null();
  // Null converts only to Empty and Null, and arrays never convert to another type.
  if (V.IsNull() || V.IsArray() || (Type & varArray))
    CastError(V.VarType(), Type);
  switch (Type) {
  case varShortInt:
    return Variant(static_cast<int8_t>(TVarAccess::ToInt(V, Type, INT8_MIN, INT8_MAX, FS)));
  case varSmallint:
    return Variant(static_cast<int16_t>(TVarAccess::ToInt(V, Type, INT16_MIN, INT16_MAX, FS)));
  case varInteger:
    return Variant(static_cast<int32_t>(TVarAccess::ToInt(V, Type, INT32_MIN, INT32_MAX, FS)));
  case varInt64:
    return Variant(TVarAccess::ToInt(V, Type, INT64_MIN, INT64_MAX, FS));
  case varByte:
    // Unsigned targets up to 32 bits fit in int64, so ToInt with Min 0 checks them. varUInt64
    // needs ToUInt64 because its range exceeds INT64_MAX.
    return Variant(static_cast<uint8_t>(TVarAccess::ToInt(V, Type, 0, UINT8_MAX, FS)));
  case varWord:
    return Variant(static_cast<uint16_t>(TVarAccess::ToInt(V, Type, 0, UINT16_MAX, FS)));
  case varLongWord:
    return Variant(static_cast<uint32_t>(TVarAccess::ToInt(V, Type, 0, UINT32_MAX, FS)));
  case varUInt64:
    return Variant(TVarAccess::ToUInt64(V, FS));
  case varSingle:
    return Variant(TVarAccess::ToSingle(V, FS));
  case varDouble:
    return Variant(TVarAccess::ToDouble(V, varDouble, FS));
  case varCurrency:
    return Variant(TVarAccess::ToCurrency(V, FS));
  case varDate:
    return Variant::FromDateTime(TVarAccess::ToDateTime(V, FS));
  case varBoolean:
    return Variant(TVarAccess::ToBoolean(V, FS));
  case varString:
    return Variant(TVarAccess::ToAnsi(V, FS));
  case varOleStr:
    return Variant(V.AsWideString(FS));
  default:
    throw EVariantError(std::string(SysConst::SVarBadType));
  }
}

Variant VarAsType(const Variant& V, TVarType Type) { return VarAsType(V, Type, FormatSettings()); }

// ---------------------------------------------------------------------------------------------
// Variant arrays

namespace {

// The element position of Indices, first index fastest.
size_t ElementIndex(const TVarArray& A, std::span<const int32_t> Indices) {
  // There must be exactly one index per dimension.
  if (Indices.size() != A.Bounds.size())
    BadIndex();
  // With bounds 1..3 and 0..1 (Counts 3 and 2), indices (2, 1) give 1 * 1 + 1 * 3 = 4, the fifth
  // element.
  size_t Pos = 0, Stride = 1;
  for (size_t D = 0; D < Indices.size(); ++D) {
    const TVarBound& B = A.Bounds[D];
    // Computed in 64 bits, so subtracting Low cannot overflow int32.
    int64_t Offset = int64_t(Indices[D]) - B.Low;
    if (Offset < 0 || Offset >= B.Count)
      BadIndex();
    Pos += static_cast<size_t>(Offset) * Stride;
    Stride *= B.Count;
  }
  return Pos;
}

template <class T> T LoadAs(const uint8_t* P) {
  T V;
  std::memcpy(&V, P, sizeof V);
  return V;
}

template <class T> void StoreAs(uint8_t* P, T V) { std::memcpy(P, &V, sizeof V); }

Variant LoadElement(TVarType T, const uint8_t* P) {
  switch (T) {
  case varShortInt:
    return Variant(LoadAs<int8_t>(P));
  case varByte:
    return Variant(LoadAs<uint8_t>(P));
  case varSmallint:
    return Variant(LoadAs<int16_t>(P));
  case varWord:
    return Variant(LoadAs<uint16_t>(P));
  case varBoolean:
    // Any nonzero 16-bit value reads as true.
    return Variant(LoadAs<int16_t>(P) != 0);
  case varInteger:
    return Variant(LoadAs<int32_t>(P));
  case varLongWord:
    return Variant(LoadAs<uint32_t>(P));
  case varSingle:
    return Variant(LoadAs<float>(P));
  case varDouble:
    return Variant(LoadAs<double>(P));
  case varDate:
    return Variant::FromDateTime(LoadAs<double>(P));
  case varCurrency:
    return Variant(Currency::FromScaled(LoadAs<int64_t>(P)));
  case varInt64:
    return Variant(LoadAs<int64_t>(P));
  default:
    // ElementSizeOf gives a size to no other packed type, so what remains here is varUInt64.
    return Variant(LoadAs<uint64_t>(P)); // varUInt64
  }
}

void StoreElement(TVarType T, uint8_t* P, const Variant& Value) {
  // Converting first makes VarAsType raise the cast and overflow errors, for example for 300 in a
  // varByte element. The narrowing casts below therefore never lose bits. Text is parsed with the
  // process-wide settings.
  Variant V = VarAsType(Value, T);
  switch (T) {
  case varShortInt:
    StoreAs(P, static_cast<int8_t>(V.AsInt64()));
    break;
  case varByte:
    StoreAs(P, static_cast<uint8_t>(V.AsInt64()));
    break;
  case varSmallint:
    StoreAs(P, static_cast<int16_t>(V.AsInt64()));
    break;
  case varWord:
    StoreAs(P, static_cast<uint16_t>(V.AsInt64()));
    break;
  case varBoolean:
    // Stored as -1 or 0, the form LoadElement reads back as true or false.
    StoreAs(P, static_cast<int16_t>(V.AsBoolean() ? -1 : 0));
    break;
  case varInteger:
    StoreAs(P, static_cast<int32_t>(V.AsInt64()));
    break;
  case varLongWord:
    StoreAs(P, static_cast<uint32_t>(V.AsInt64()));
    break;
  case varSingle:
    StoreAs(P, V.AsSingle());
    break;
  case varDouble:
  case varDate:
    StoreAs(P, V.AsDouble());
    break;
  case varCurrency:
    // The scaled integer is stored, so LoadElement rebuilds the Currency with FromScaled.
    StoreAs(P, V.AsCurrency().Scaled);
    break;
  case varInt64:
    StoreAs(P, V.AsInt64());
    break;
  default:
    StoreAs(P, V.AsUInt64());
    break; // varUInt64
  }
}

} // namespace

Variant VarArrayCreate(std::span<const int32_t> Bounds, TVarType ElementType) {
  int Size = ElementSizeOf(ElementType);
  // Bounds holds one low and one high bound per dimension, so it must be non-empty and even in
  // length. It may hold at most MaxDims pairs, with an element type that ElementSizeOf accepts.
  if (Bounds.empty() || Bounds.size() % 2 != 0 || Bounds.size() / 2 > MaxDims || Size < 0)
    throw EVariantError(std::string(SysConst::SVarArrayCreate));
  TVarArrayPtr A(new TVarArray);
  A->ElementType = ElementType;
  A->ElementSize = static_cast<uint32_t>(Size);
  uint64_t Total = 1;
  // Variant-held elements are charged sizeof(Variant) each against MaxArrayBytes.
  const uint64_t PerElement = Size > 0 ? Size : sizeof(Variant);
  for (size_t I = 0; I < Bounds.size(); I += 2) {
    // High - low + 1 in 64 bits. High = low - 1 gives an empty dimension; anything lower is an
    // error.
    int64_t Count = int64_t(Bounds[I + 1]) - Bounds[I] + 1;
    // Dividing the limit instead of multiplying Total keeps the test itself from overflowing. Once
    // a Count is 0, Total stays 0 and every later dimension passes.
    if (Count < 0 || (Count > 0 && Total > MaxArrayBytes / PerElement / Count))
      throw EVariantError(std::string(SysConst::SVarArrayCreate));
    Total *= Count;
    A->Bounds.push_back({Bounds[I], static_cast<uint32_t>(Count)});
  }
  A->Total = Total;
  // For example, {0, 9, 1, 5} with varInteger gives Counts 10 and 5, Total 50 and 200 zero bytes,
  // which read as 0. Variant-held elements start Empty or as empty text of the element's string
  // kind.
  if (Size > 0)
    A->Raw.assign(Total * Size, 0);
  else
    A->Items.assign(Total, ElementType == varVariant  ? Variant()
                           : ElementType == varOleStr ? Variant(WideString())
                                                      : Variant(AnsiString()));
  return TVarAccess::MakeArray(std::move(A));
}

Variant VarArrayCreate(std::initializer_list<int32_t> Bounds, TVarType ElementType) {
  return VarArrayCreate(std::span<const int32_t>(Bounds.begin(), Bounds.size()), ElementType);
}

Variant VarArrayOf(std::span<const Variant> Values) {
  TVarArrayPtr A(new TVarArray);
  A->ElementType = varVariant;
  // One dimension indexed from 0. Each value is copied in, and any arrays among them are
  // deep-copied.
  A->Bounds.push_back({0, static_cast<uint32_t>(Values.size())});
  A->Total = Values.size();
  A->Items.assign(Values.begin(), Values.end());
  return TVarAccess::MakeArray(std::move(A));
}

Variant VarArrayOf(std::initializer_list<Variant> Values) {
  return VarArrayOf(std::span<const Variant>(Values.begin(), Values.size()));
}

int VarArrayDimCount(const Variant& A) {
  // Returns 0 for a Variant that is not an array rather than raising.
  return A.IsArray() ? static_cast<int>(TVarAccess::ArrayOf(A).Bounds.size()) : 0;
}

int32_t VarArrayLowBound(const Variant& A, int Dim) {
  const TVarArray& Arr = TVarAccess::ArrayOf(A);
  // Dim counts from 1.
  if (Dim < 1 || Dim > static_cast<int>(Arr.Bounds.size()))
    BadIndex();
  return Arr.Bounds[Dim - 1].Low;
}

int32_t VarArrayHighBound(const Variant& A, int Dim) {
  const TVarArray& Arr = TVarAccess::ArrayOf(A);
  if (Dim < 1 || Dim > static_cast<int>(Arr.Bounds.size()))
    BadIndex();
  const TVarBound& B = Arr.Bounds[Dim - 1];
  // Summed in 64 bits, so an empty dimension with Low 5 reports a high bound of 4.
  return static_cast<int32_t>(int64_t(B.Low) + B.Count - 1);
}

Variant VarArrayGet(const Variant& A, std::span<const int32_t> Indices) {
  const TVarArray& Arr = TVarAccess::ArrayOf(A);
  size_t Pos = ElementIndex(Arr, Indices);
  // Variant-held elements are returned as copies. Packed ones are loaded into a new Variant of the
  // element type.
  if (Arr.ElementSize == 0)
    return Arr.Items[Pos];
  return LoadElement(Arr.ElementType, Arr.Raw.data() + Pos * Arr.ElementSize);
}

Variant VarArrayGet(const Variant& A, std::initializer_list<int32_t> Indices) {
  return VarArrayGet(A, std::span<const int32_t>(Indices.begin(), Indices.size()));
}

void VarArrayPut(Variant& A, const Variant& Value, std::span<const int32_t> Indices) {
  TVarArray& Arr = TVarAccess::ArrayOf(A);
  size_t Pos = ElementIndex(Arr, Indices);
  // Packed arrays convert through StoreElement, and varVariant arrays keep the value as given,
  // arrays included. String arrays convert the value to their own string kind.
  if (Arr.ElementSize != 0)
    StoreElement(Arr.ElementType, Arr.Raw.data() + Pos * Arr.ElementSize, Value);
  else if (Arr.ElementType == varVariant)
    Arr.Items[Pos] = Value;
  else
    Arr.Items[Pos] = VarAsType(Value, Arr.ElementType);
}

void VarArrayPut(Variant& A, const Variant& Value, std::initializer_list<int32_t> Indices) {
  VarArrayPut(A, Value, std::span<const int32_t>(Indices.begin(), Indices.size()));
}

void* VarArrayLock(Variant& A) {
  TVarArray& Arr = TVarAccess::ArrayOf(A);
  if (Arr.ElementSize == 0)
    throw EVariantError(std::string(SysConst::SVarBadType));
  // The pointer addresses the packed bytes, laid out with the first index fastest. Variant-held
  // arrays have no such block and raise EVariantError.
  return Arr.Raw.data();
}

// Only checks that A holds an array, raising EVariantError otherwise. VarArrayLock holds nothing
// that needs releasing.
void VarArrayUnlock(Variant& A) { TVarAccess::ArrayOf(A); }

} // namespace tolvan
