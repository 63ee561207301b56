/*
 * Evaluates the nodes of an expression tree: arithmetic, string functions, CAST, date functions,
 * TOBLOB, LASTAUTOINC and aggregates, plus a splitter for semicolon-separated name lists. Each
 * node's GetValue reads its children through ArgValue or GetValue and rebuilds its own FValue in
 * place. FScratch, FText and FWide are reused from call to call, and the returned reference stays
 * valid only until the next evaluation. GetDataType and GetDataSize report the result kind without
 * evaluating. Aggregates are fed row by row through Accumulate or AccumulateInto after
 * ResetAggregates, and GetValue then reads the result. SwapState moves a group's accumulators in
 * and out of the node.
 */
#include "schema/expr/TolvanExprFunctions.h"

#include <algorithm>
#include <cmath>

#include "classlib/ByteOrder.h"
#include "classlib/DateUtils.h"
#include "classlib/Strings.h"
#include "classlib/SysUtils.h"
#include "foundation/TolvanDecUtil.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMemory.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanVariantOps.h"
#include "schema/expr/TolvanExprValues.h"

namespace tolvan {

namespace {

// Marked noreturn so that a switch default ending in this call needs no return value after it.
[[noreturn]] void RaiseUnknownOperator(int32_t Code, TTolvanExprOperator Operator) {
  throw ETolvanException::CreateFmt(Code, SUnknownOperator, OperatorToText(Operator));
}

// The signed type one step wider than an unsigned one, where its negation fits.
TTolvanValueType SignedWidening(TTolvanValueType T) {
  // Maps each unsigned value type to a signed type wide enough to hold its negation, e.g.
  // UnsignedInt8 200 becomes SignedInt16 and can then be negated to -200. Every other type, signed
  // or not integer, passes through unchanged.
  switch (T) {
  case tvtUnsignedInt8:
    return tvtSignedInt16;
  case tvtUnsignedInt16:
    return tvtInteger;
  case tvtUnsignedInt32:
    return tvtSignedInt64;
  default:
    return T;
  }
}

// The field-type counterpart, used by GetDataType for negation so the declared type matches what
// GetValue produces. The auto-increment variants widen like their plain types.
TTolvanFieldType SignedWidening(TTolvanFieldType T) {
  switch (T) {
  case tftByte:
  case tftAutoIncByte:
    return tftSmallInt;
  case tftWord:
  case tftAutoIncWord:
    return tftInteger;
  case tftCardinal:
  case tftAutoIncCardinal:
    return tftLargeInt;
  default:
    return T;
  }
}

// Result -= the operand of Negated, a "-" term of a sum. The lowest value of a signed integer
// type has no negation in its type, yet the difference may have a form (-1 - MIN is MAX):
// Result - MIN is (Result + MAX) + 1, which leaves the type exactly when the difference does.
// Any other operand is negated as the term itself would be.
void SubtractTerm(TTolvanVariant& Result, TTolvanExprNode& Negated, TTolvanVariant& Scratch) {
  // The operand is copied and widened before it is tested, so an unsigned operand is negated in
  // the signed type that holds it, as eoNegate would do.
  CopyResult(Scratch, Negated.Child(0)->GetValue());
  Scratch.CastTo(SignedWidening(Scratch.DataType()));
  const TTolvanValueType T = Scratch.DataType();
  bool Lowest = false;
  // A null operand is never treated as the lowest value, so it takes the ordinary negate-and-add
  // path below.
  switch (Scratch.IsNull() ? tvtNone : T) {
  case tvtSignedInt8:
    Lowest = Scratch.GetAsLargeInt() == INT8_MIN;
    break;
  case tvtSignedInt16:
    Lowest = Scratch.GetAsLargeInt() == INT16_MIN;
    break;
  case tvtInteger:
    Lowest = Scratch.GetAsLargeInt() == INT32_MIN;
    break;
  case tvtSignedInt64:
    Lowest = Scratch.GetAsLargeInt() == INT64_MIN;
    break;
  default:
    break;
  }
  // The ordinary case, e.g. Result 10 and operand 3: the scratch becomes -3 and Result becomes 7.
  if (!Lowest) {
    Scratch.Negate();
    Result.Add(Scratch);
    return;
  }
  // Writes V back into Scratch in the operand's own signed type, so each Add sees the same type a
  // negated term would have had.
  const auto Put = [&](int64_t V) {
    switch (T) {
    case tvtSignedInt8:
      Scratch.SetAsShortInt(int8_t(V));
      break;
    case tvtSignedInt16:
      Scratch.SetAsSmallInt(int16_t(V));
      break;
    case tvtInteger:
      Scratch.SetAsInteger(int32_t(V));
      break;
    default:
      Scratch.SetAsLargeInt(V);
      break;
    }
  };
  // Worked case: Result -1 (Integer) and operand INT32_MIN. The first Add gives -1 + 2147483647 =
  // 2147483646, and adding 1 gives 2147483647, the difference without ever forming -INT32_MIN.
  Put(T == tvtSignedInt8    ? INT8_MAX
      : T == tvtSignedInt16 ? INT16_MAX
      : T == tvtInteger     ? INT32_MAX
                            : INT64_MAX);
  Result.Add(Scratch);
  Put(1);
  Result.Add(Scratch);
}

// The modulo of two integers, as TTolvanVariant::Modulo gives it, written into Result's own
// buffer: the general path casts both operands to 64 bits, which costs a fresh value buffer on
// every row of a scan filtering on "id % n". False leaves the rest (nulls, other types, a zero
// divisor and its error) to the general path.
bool IntegerModulo(TTolvanVariant& Result, const TTolvanVariant& Divisor) {
  // Only two non-null integers take the fast path; anything else returns false untouched so Modulo
  // can handle it.
  if (Result.IsNull() || Divisor.IsNull() || !Result.IsInteger() || !Divisor.IsInteger())
    return false;
  const int64_t B = IntegerOf(Divisor);
  if (B == 0)
    return false;
  // A divisor of -1 gives 0 directly, since every x % -1 is 0 and INT64_MIN % -1 cannot be
  // computed in int64_t. The C++ % truncates, so the sign follows the dividend: 7 % -3 is 1 and -7
  // % 3 is -1.
  SetLargeIntResult(Result, B == -1 ? 0 : IntegerOf(Result) % B);
  return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------------------------

TTolvanExprNode::TNodePtr TTolvanExprNodeArithmetic::Clone() const {
  // The copy is made through the TCloneTag constructor, so the new node is a separate tree.
  return TNodePtr(new TTolvanExprNodeArithmetic(*this, TCloneTag{}));
}

// Every branch first copies the first argument into FValue and then applies the operator in place.
// The result therefore lives in the node and is overwritten on the next call.
const TTolvanVariant& TTolvanExprNodeArithmetic::GetValue() {
  switch (FOperator) {
  case eoAdd:
  case eoMultiply:
    // Addition and multiplication fold left over any number of children, e.g. a + b + c is ((a +
    // b) + c).
    CopyResult(FValue, ArgValue(0));
    for (size_t I = 1; I < FChildren.size(); ++I) {
      TTolvanExprNode& Term = *FChildren[I];
      // A "-" term inside a sum, as in a + -b, is subtracted through SubtractTerm so that a lowest
      // signed value still gives its exact difference.
      if (FOperator == eoAdd && Term.Kind() == enkArithmetic && Term.Operator() == eoNegate) {
        SubtractTerm(FValue, Term, FScratch);
        continue;
      }
      const TTolvanVariant& Other = Term.GetValue();
      if (FOperator == eoAdd)
        FValue.Add(Other);
      else
        FValue.Multiply(Other);
    }
    break;
  case eoNegate:
    CopyResult(FValue, ArgValue(0));
    // Widening before negating keeps unsigned values representable, e.g. Word 40000 becomes
    // Integer -40000.
    FValue.CastTo(SignedWidening(FValue.DataType()));
    FValue.Negate();
    break;
  case eoDivide:
    CopyResult(FValue, ArgValue(0));
    FValue.Divide(ArgValue(1));
    break;
  case eoAbs:
  case eoCeil:
  case eoFloor:
  case eoSign:
  case eoBitNot:
    CopyResult(FValue, ArgValue(0));
    switch (FOperator) {
    case eoAbs:
      FValue.Abs();
      break;
    case eoCeil:
      FValue.Ceil();
      break;
    case eoFloor:
      FValue.Floor();
      break;
    case eoSign:
      FValue.Sign();
      break;
    default:
      FValue.BitNot();
      break;
    }
    break;
  // The second argument is copied into FScratch because both IntegerModulo and the general Modulo
  // and Power take it as a value to read.
  case eoMod:
  case eoPower:
    CopyResult(FValue, ArgValue(0));
    CopyResult(FScratch, ArgValue(1));
    if (FOperator == eoMod) {
      if (!IntegerModulo(FValue, FScratch))
        FValue.Modulo(FScratch);
    } else {
      FValue.Power(FScratch);
    }
    break;
  // With no argument, Random is called with a null pointer; with one, the argument's copy is
  // passed. GetDataType reports Extended and Integer for these two cases.
  case eoRandom:
    if (FChildren.empty()) {
      FValue.Random(nullptr);
    } else {
      CopyResult(FScratch, ArgValue(0));
      FValue.Random(&FScratch);
    }
    break;
  case eoRound:
  case eoTrunc: {
    CopyResult(FValue, ArgValue(0));
    // Digits is null when only one argument is given, which GetDataType reports as a LargeInt
    // result and Extended otherwise.
    const TTolvanVariant* Digits = FChildren.size() > 1 ? &ArgValue(1) : nullptr;
    if (FOperator == eoRound)
      FValue.Round(Digits);
    else
      FValue.Trunc(Digits);
    break;
  }
  case eoBitAnd:
  case eoBitOr:
  case eoXor:
  case eoShl:
  case eoShr: {
    CopyResult(FValue, ArgValue(0));
    const TTolvanVariant& Other = ArgValue(1);
    switch (FOperator) {
    case eoBitAnd:
      FValue.BitAnd(Other);
      break;
    case eoBitOr:
      FValue.BitOr(Other);
      break;
    case eoXor:
      FValue.BitXor(Other);
      break;
    case eoShl:
      FValue.ShiftLeft(Other);
      break;
    default:
      FValue.ShiftRight(Other);
      break;
    }
    break;
  }
  case eoHex: {
    CopyResult(FValue, ArgValue(0));
    // The second argument is read as a 32-bit prefix setting and defaults to 0 when absent.
    const int32_t Prefix = FChildren.size() > 1 ? Int32Of(ArgValue(1)) : 0;
    FValue.ConvertToHexString(Prefix);
    break;
  }
  default:
    RaiseUnknownOperator(ErrArithmeticOperator, FOperator);
  }
  return FValue;
}

// Reports the type the matching GetValue branch produces; e.g. ROUND(x) is LargeInt but ROUND(x,
// 2) is Extended, and POWER is LargeInt only when the first argument is an integer type.
TTolvanFieldType TTolvanExprNodeArithmetic::GetDataType() {
  switch (FOperator) {
  case eoNegate:
    // The base type of the node, widened as GetValue widens before negating.
    return SignedWidening(TTolvanExprNode::GetDataType());
  case eoCeil:
  case eoFloor:
    return tftInteger;
  case eoMod:
    return tftLargeInt;
  case eoPower:
    return IsIntegerValueType(ValueTypeOfFieldType(Arg(0).GetDataType())) ? tftLargeInt
                                                                          : tftExtended;
  case eoRandom:
    return FChildren.empty() ? tftExtended : tftInteger;
  case eoRound:
  case eoTrunc:
    return FChildren.size() > 1 ? tftExtended : tftLargeInt;
  case eoHex:
    return tftChar;
  default:
    return TTolvanExprNode::GetDataType();
  }
}

// ---------------------------------------------------------------------------------------------
// String functions
// ---------------------------------------------------------------------------------------------

namespace {

// Where an ANSI result is stored: the value keeps its text type, a MEMO becomes a STRING.
TTolvanValueType NarrowResultType(TTolvanValueType T) { return T == tvtChar ? tvtChar : tvtString; }
// A Char or WideChar operand gives WideChar; any other text gives WideString, so a fixed-width
// source keeps a fixed-width result.
TTolvanValueType WideResultType(TTolvanValueType T) {
  return T == tvtWideChar || T == tvtChar ? tvtWideChar : tvtWideString;
}

// The trimming of blanks and control characters.
template <class C>
std::basic_string_view<C> TrimText(std::basic_string_view<C> S, bool Left, bool Right) {
  // Any code unit at or below ' ' counts as blank. The unsigned cast keeps bytes from 0x80 up,
  // which are negative as signed char, from being trimmed. E.g. " ab\t" becomes "ab". The result
  // views S and copies nothing.
  size_t B = 0, E = S.size();
  if (Left)
    while (B < E && static_cast<std::make_unsigned_t<C>>(S[B]) <= ' ')
      ++B;
  if (Right)
    while (E > B && static_cast<std::make_unsigned_t<C>>(S[E - 1]) <= ' ')
      --E;
  return S.substr(B, E - B);
}

// 1-based position of Needle in Haystack; 0 when absent or when Needle is empty.
template <class C>
int32_t PositionOf(std::basic_string_view<C> Needle, std::basic_string_view<C> Haystack) {
  // Example: "lo" in "hello" is found at index 3 and returned as 4; a miss gives npos and so 0.
  if (Needle.empty())
    return 0;
  const size_t P = Haystack.find(Needle);
  return P == std::basic_string_view<C>::npos ? 0 : int32_t(std::min<size_t>(P + 1, INT32_MAX));
}

// The class library's copy rule over a text of Length characters: a start below 1 counts as 1;
// a start beyond the end or a negative count give nothing; the count stops at the end.
std::pair<size_t, size_t> CopyRange(int64_t Length, int64_t Start, int64_t Count) {
  // Worked cases for Length 5: Start 0 and Count 3 give {0, 3}; Start 4 and Count 10 give {3, 2};
  // Start 6 gives {0, 0}.
  if (Start < 1)
    Start = 1;
  if (Start > Length || Count <= 0)
    return {0, 0};
  return {size_t(Start - 1), size_t(std::min(Count, Length - Start + 1))};
}

} // namespace

// Built through the TCloneTag constructor, like the other node kinds.
TTolvanExprNode::TNodePtr TTolvanExprNodeStringFunction::Clone() const {
  return TNodePtr(new TTolvanExprNodeStringFunction(*this, TCloneTag{}));
}

// Text operands are returned as they are, with no copy. Others are converted in Scratch, so the
// result is valid only until that scratch is reused, which is why Pos passes a different scratch
// for each operand.
const TTolvanVariant& TTolvanExprNodeStringFunction::TextOperand(const TTolvanVariant& V,
                                                                 TTolvanVariant& Scratch) {
  if (V.IsString())
    return V;
  Scratch.Assign(V, false);
  Scratch.CastTo(tvtString);
  return Scratch;
}

// Dispatches on the operator; each helper writes FValue itself.
const TTolvanVariant& TTolvanExprNodeStringFunction::GetValue() {
  switch (FOperator) {
  case eoConcat:
    Concat();
    break;
  case eoUpper:
  case eoLower:
  case eoTrim:
  case eoLTrim:
  case eoRTrim:
    Transform();
    break;
  case eoLength: {
    const TTolvanVariant& A = TextOperand(ArgValue(0), FScratch);
    // A null text gives length 0 rather than null.
    SetIntegerResult(FValue, A.IsNull() ? 0 : A.GetLength());
    break;
  }
  case eoPos:
    Pos();
    break;
  case eoSubstring:
    Substring();
    break;
  default:
    RaiseUnknownOperator(ErrStringOperator, FOperator);
  }
  return FValue;
}

void TTolvanExprNodeStringFunction::Concat() {
  // Every operand is read as text, a null as the empty text; wide when any operand is.
  const TTolvanVariant& First = TextOperand(ArgValue(0), FScratch);
  // The result type follows the first operand even when later operands are wider or of another
  // kind.
  const TTolvanValueType FirstType = First.DataType();
  bool Wide = First.IsWide();
  // A single operand is returned as read, already converted to text if it was not text.
  if (FChildren.size() == 1) {
    CopyResult(FValue, First);
    return;
  }
  if (Wide)
    WideTextOf(First, FWide);
  else
    FText.assign(AnsiTextOf(First, FText2));
  for (size_t I = 1; I < FChildren.size(); ++I) {
    const TTolvanVariant& Other = FChildren[I]->GetValue();
    // The first wide operand converts the narrow text gathered so far, once; e.g. 'ab' || N'c'
    // widens "ab" and then appends "c".
    if (!Wide && Other.IsWide()) {
      Wide = true;
      FWide = AnsiToWide(FText);
    }
    if (Wide) {
      WideTextOf(Other, FWide2);
      FWide += FWide2;
    } else {
      FText += AnsiTextOf(Other, FText2);
    }
  }
  // Example: a Char first operand joined with a wide one gives WideChar, and with narrow ones
  // Char.
  if (Wide)
    SetWideTextResult(FValue, WideResultType(FirstType), FWide);
  else
    SetTextResult(FValue, NarrowResultType(FirstType), FText);
}

// A null operand gives a null of its own type. Otherwise the text is case-mapped or trimmed; each
// operator does only one of these, in the wide or the narrow kind of the operand.
void TTolvanExprNodeStringFunction::Transform() {
  const TTolvanVariant& A = TextOperand(ArgValue(0), FScratch);
  if (A.IsNull()) {
    SetNullResult(FValue, A.DataType());
    return;
  }
  const bool Left = FOperator == eoTrim || FOperator == eoLTrim;
  const bool Right = FOperator == eoTrim || FOperator == eoRTrim;
  if (A.IsWide()) {
    ReadWideText(A, FWide);
    if (FOperator == eoUpper)
      std::transform(FWide.begin(), FWide.end(), FWide.begin(), WideUpperChar);
    else if (FOperator == eoLower)
      std::transform(FWide.begin(), FWide.end(), FWide.begin(), WideLowerChar);
    // S views FWide, so the result must be stored before FWide is touched again.
    std::u16string_view S = FWide;
    if (Left || Right)
      S = TrimText(S, Left, Right);
    SetWideTextResult(FValue, WideResultType(A.DataType()), S);
    return;
  }
  std::string_view S = NarrowTextOf(A);
  // Case mapping writes a copy into FText one byte at a time; trimming returns a view of the
  // operand's own text.
  if (FOperator == eoUpper || FOperator == eoLower) {
    FText.resize(S.size());
    const bool Up = FOperator == eoUpper;
    for (size_t I = 0; I < S.size(); ++I)
      FText[I] = Up ? AnsiUpperChar(S[I]) : AnsiLowerChar(S[I]);
    S = FText;
  } else {
    S = TrimText(S, Left, Right);
  }
  SetTextResult(FValue, NarrowResultType(A.DataType()), S);
}

// The first argument is the text sought and the second the text searched. A null in either gives
// 0, not null, as a miss does.
void TTolvanExprNodeStringFunction::Pos() {
  const TTolvanVariant& A0 = ArgValue(0);
  const TTolvanVariant& B0 = ArgValue(1);
  if (A0.IsNull() || B0.IsNull()) {
    SetIntegerResult(FValue, 0);
    return;
  }
  const TTolvanVariant& A = TextOperand(A0, FScratch);
  const TTolvanVariant& B = TextOperand(B0, FScratch2);
  // The search is made in the searched text's kind: a MEMO is narrow, a WIDEMEMO wide.
  int32_t P;
  if (B.IsWide()) {
    WideTextOf(A, FWide);
    WideTextOf(B, FWide2);
    P = PositionOf<char16_t>(FWide, FWide2);
  } else {
    // Needle and haystack use separate buffers (FText, FText2) because both views must stay alive
    // through PositionOf.
    const std::string_view Needle = AnsiTextOf(A, FText);
    P = PositionOf<char>(Needle, AnsiTextOf(B, FText2));
  }
  SetIntegerResult(FValue, P);
}

// Start and Count are read even for a null text. Without a third argument the count is the whole
// length, so e.g. ('hello', 2) gives CopyRange(5, 2, 5) = {1, 4}, which is "ello".
void TTolvanExprNodeStringFunction::Substring() {
  const TTolvanVariant& A = TextOperand(ArgValue(0), FScratch);
  const int64_t Start = Int32Of(ArgValue(1));
  const int64_t Count =
      FChildren.size() > 2 ? Int32Of(ArgValue(2)) : (A.IsNull() ? 0 : A.GetLength());
  if (A.IsNull()) {
    SetNullResult(FValue, A.DataType());
    return;
  }
  if (A.IsWide()) {
    ReadWideText(A, FWide);
    const auto [From, N] = CopyRange(int64_t(FWide.size()), Start, Count);
    SetWideTextResult(FValue, WideResultType(A.DataType()),
                      std::u16string_view(FWide).substr(From, N));
  } else {
    const std::string_view S = NarrowTextOf(A);
    const auto [From, N] = CopyRange(int64_t(S.size()), Start, Count);
    SetTextResult(FValue, NarrowResultType(A.DataType()), S.substr(From, N));
  }
}

// LENGTH and POS are Integer; CONCAT takes the base node's type; the other functions keep their
// first argument's type.
TTolvanFieldType TTolvanExprNodeStringFunction::GetDataType() {
  switch (FOperator) {
  case eoLength:
  case eoPos:
    return tftInteger;
  case eoConcat:
    return TTolvanExprNode::GetDataType();
  default:
    return Arg(0).GetDataType();
  }
}

// A concatenation's size is the sum of its operands' text sizes, capped at INT32_MAX so the
// int32_t cannot wrap; other functions take their first argument's size, or 0.
int32_t TTolvanExprNodeStringFunction::GetDataSize() {
  switch (FOperator) {
  case eoConcat: {
    int64_t Sum = 0;
    for (const TNodePtr& C : FChildren)
      Sum += TextSizeOf(*C);
    return int32_t(std::min<int64_t>(Sum, INT32_MAX));
  }
  case eoUpper:
  case eoLower:
  case eoTrim:
  case eoLTrim:
  case eoRTrim:
  case eoSubstring:
    return Arg(0).GetDataSize();
  default:
    return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// CAST
// ---------------------------------------------------------------------------------------------

TTolvanExprNodeCast::TTolvanExprNodeCast(TNodePtr Value, TTolvanFieldType TargetType)
    : TTolvanExprNode(eoCast, std::move(Value), true, false), FTargetType(TargetType) {}

// Cloned through the TCloneTag constructor, which carries FTargetType.
TTolvanExprNode::TNodePtr TTolvanExprNodeCast::Clone() const {
  return TNodePtr(new TTolvanExprNodeCast(*this, TCloneTag{}));
}

const TTolvanVariant& TTolvanExprNodeCast::GetValue() {
  const TTolvanVariant& V = ArgValue(0);
  // The target field type is mapped to a value type on each call; no conversion runs when the
  // child already has that type.
  const TTolvanValueType Target = ValueTypeOfFieldType(FTargetType);
  if (V.DataType() == Target) {
    FValue.Assign(V, false);
  } else {
    // The conversion makes the value's own buffer; the child's bytes are only read.
    FValue.Assign(V, false);
    FValue.CastTo(Target);
  }
  return FValue;
}

// ---------------------------------------------------------------------------------------------
// Date functions
// ---------------------------------------------------------------------------------------------

TTolvanExprNodeDateFunction::TTolvanExprNodeDateFunction(TTolvanExprOperator Operator,
                                                         TNodePtr Value, std::string_view Format)
    : TTolvanExprNode(Operator, std::move(Value), true, false), FFormat(Format),
      FFormatter(std::make_unique<TDateFormater>(Format)) {}

// The formatter is not shared: a clone builds its own from FFormat, and only when the source had
// one. Otherwise Formatter creates it lazily on first use.
TTolvanExprNodeDateFunction::TTolvanExprNodeDateFunction(const TTolvanExprNodeDateFunction& Source,
                                                         TCloneTag)
    : TTolvanExprNode(Source, TCloneTag{}), FFormat(Source.FFormat) {
  if (Source.FFormatter)
    FFormatter = std::make_unique<TDateFormater>(FFormat);
}

TTolvanExprNode::TNodePtr TTolvanExprNodeDateFunction::Clone() const {
  return TNodePtr(new TTolvanExprNodeDateFunction(*this, TCloneTag{}));
}

// Returns the node-owned formatter, valid as long as the node.
TDateFormater& TTolvanExprNodeDateFunction::Formatter() {
  // TODATE and TOSTRING made without a format read and write by the empty one.
  if (!FFormatter)
    FFormatter = std::make_unique<TDateFormater>(FFormat);
  return *FFormatter;
}

// NOW, CURRENT_DATE and CURRENT_TIME read the clock on every call. PrepareResultType gives FValue
// its type before the typed setter stores into it.
const TTolvanVariant& TTolvanExprNodeDateFunction::GetValue() {
  switch (FOperator) {
  case eoNow:
    PrepareResultType(FValue, tvtDateTime);
    FValue.SetAsDateTime(Now());
    break;
  case eoCurrentDate:
    PrepareResultType(FValue, tvtDate);
    FValue.SetAsDate(Date());
    break;
  case eoCurrentTime:
    PrepareResultType(FValue, tvtTime);
    FValue.SetAsTime(Time());
    break;
  case eoToDate:
    ToDate();
    break;
  case eoToString: {
    const TTolvanVariant& V = ArgValue(0);
    if (V.IsNull()) {
      SetNullResult(FValue, tvtString);
      break;
    }
    // FText is cleared because AppendDateTimeText appends to it.
    FText.clear();
    Formatter().AppendDateTimeText(FText, DateTimeOf(V), FormatSettings());
    SetTextResult(FValue, tvtString, FText);
    break;
  }
  default:
    // Operators lying between eoYear and eoMSecond in enum order are date parts; any other raises.
    if (FOperator < eoYear || FOperator > eoMSecond)
      RaiseUnknownOperator(ErrDateOperator, FOperator);
    DatePart();
    break;
  }
  return FValue;
}

void TTolvanExprNodeDateFunction::ToDate() {
  const TTolvanVariant& V = ArgValue(0);
  if (V.IsNull()) {
    SetNullResult(FValue, tvtDateTime);
    return;
  }
  const TDateTime D = Formatter().TextToDateTime(AnsiTextOf(V, FText));
  // The kind follows what the text held: a time alone, a date alone (or at midnight), or both.
  const double Whole = std::trunc(D);
  // Worked cases: D 0.5 has Whole 0 and so gives a Time; D 45000.0 gives a Date; D 45000.25 gives
  // a DateTime; D 0 has no fraction and gives a Date.
  if (D != 0 && Whole == 0) {
    PrepareResultType(FValue, tvtTime);
    FValue.SetAsTime(D);
  } else if (D - Whole == 0) {
    PrepareResultType(FValue, tvtDate);
    FValue.SetAsDate(D);
  } else {
    PrepareResultType(FValue, tvtDateTime);
    FValue.SetAsDateTime(D);
  }
}

// No argument raises. A null or empty value gives a null typed like the normal result: String for
// names and UnsignedInt16 for numeric parts.
void TTolvanExprNodeDateFunction::DatePart() {
  if (FChildren.empty())
    throw ETolvanException::CreateFmt(ErrDatePartArgument, SArgumentExpectedInSqlFunction,
                                      OperatorToText(FOperator));
  const bool Name = FOperator == eoDayName || FOperator == eoMonthName;
  const TTolvanVariant& V = FChildren[0]->GetValue();
  if (V.IsNull() || V.DataSize() <= 0) {
    SetNullResult(FValue, Name ? tvtString : tvtUnsignedInt16);
    return;
  }
  const TDateTime D = DateTimeOf(V);
  int Year, Month, Day, Hour, Minute, Second, MSecond;
  int Part;
  switch (FOperator) {
  case eoYear:
  case eoQuarter:
  case eoMonth:
  case eoDay:
    DecodeDate(D, Year, Month, Day);
    // The quarter is derived from the month, e.g. May (5) gives (5 - 1) / 3 + 1 = 2.
    Part = FOperator == eoYear      ? Year
           : FOperator == eoQuarter ? (Month - 1) / 3 + 1
           : FOperator == eoMonth   ? Month
                                    : Day;
    break;
  case eoWeekDay:
    Part = DayOfWeekSundayFirst(D);
    break;
  case eoDayOfWeek:
    Part = IsoDayOfWeek(D);
    break;
  case eoDayName:
    // DayOfWeekSundayFirst counts from 1, so subtracting 1 gives a zero-based index into DayNames;
    // month names are indexed the same way.
    SetTextResult(FValue, tvtString, DayNames[size_t(DayOfWeekSundayFirst(D) - 1)]);
    return;
  case eoMonthName:
    DecodeDate(D, Year, Month, Day);
    SetTextResult(FValue, tvtString, MonthNames[size_t(Month - 1)]);
    return;
  default:
    DecodeTime(D, Hour, Minute, Second, MSecond);
    Part = FOperator == eoHour     ? Hour
           : FOperator == eoMinute ? Minute
           : FOperator == eoSecond ? Second
                                   : MSecond;
    break;
  }
  // Each numeric part is stored as a 16-bit word, matching tftWord from GetDataType.
  SetWordResult(FValue, uint16_t(Part));
}

// Applies the same operator range check as GetValue, so an unknown operator raises when its type
// is asked for too.
TTolvanFieldType TTolvanExprNodeDateFunction::GetDataType() {
  switch (FOperator) {
  case eoNow:
  case eoCurrentDate:
  case eoCurrentTime:
  case eoToDate:
    return tftDateTime;
  case eoToString:
  case eoDayName:
  case eoMonthName:
    return tftVarchar;
  default:
    if (FOperator < eoYear || FOperator > eoMSecond)
      RaiseUnknownOperator(ErrDateTypeOperator, FOperator);
    return tftWord;
  }
}

int32_t TTolvanExprNodeDateFunction::GetDataSize() {
  switch (FOperator) {
  case eoToString:
    // The TOSTRING size comes from the formatter's longest text, which may create the formatter.
    return Formatter().MaxTextLength();
  case eoDayName:
  case eoMonthName:
    return 9;
  default:
    return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// TOBLOB
// ---------------------------------------------------------------------------------------------

TTolvanExprNodeBLOBFunction::TTolvanExprNodeBLOBFunction(TTolvanExprOperator Operator,
                                                         std::string_view Text, int32_t Format)
    : TTolvanExprNode(Operator, false, false) {
  // The text is decoded once, at construction: format 0 through Mime64TextToBlob, 1 through
  // HexTextToBlob, and any other format is rejected. Each EStringFormat is rethrown as a Tolvan
  // exception carrying the text and the format.
  void* Block = nullptr;
  try {
    if (Format == 0)
      Block = Mime64TextToBlob(Text);
    else if (Format == 1)
      Block = HexTextToBlob(Text);
    else
      throw EStringFormat(std::string(SOperationNotSupported));
  } catch (const EStringFormat&) {
    throw ETolvanException::CreateFmt(ErrBlobConvert, SCannotConvertBlobValue, Text, Format);
  }
  // FValue becomes a BLOB in every case; a null block leaves it as the cleared value.
  FValue.Clear(tvtBLOB);
  if (Block)
    FValue.SetBuffer(Block, int32_t(MemoryManager.GetMemSize(Block)), tvtBLOB, false, true);
}

// The clone copies the decoded value from its source instead of decoding the text again.
TTolvanExprNodeBLOBFunction::TTolvanExprNodeBLOBFunction(const TTolvanExprNodeBLOBFunction& Source,
                                                         TCloneTag)
    : TTolvanExprNode(Source, TCloneTag{}) {
  FValue.Assign(Source.FValue, true);
}

TTolvanExprNode::TNodePtr TTolvanExprNodeBLOBFunction::Clone() const {
  return TNodePtr(new TTolvanExprNodeBLOBFunction(*this, TCloneTag{}));
}

// GetValue recomputes nothing and returns the value decoded at construction.
const TTolvanVariant& TTolvanExprNodeBLOBFunction::GetValue() {
  if (FOperator != eoToBlob)
    RaiseUnknownOperator(ErrBlobOperator, FOperator);
  return FValue;
}

// ---------------------------------------------------------------------------------------------
// LASTAUTOINC
// ---------------------------------------------------------------------------------------------

TTolvanExprNodeSystem::TTolvanExprNodeSystem(TTolvanExprOperator Operator,
                                             std::string_view TableName, std::string_view FieldName,
                                             bool InMemory, std::string_view SessionName,
                                             std::string_view DatabaseName)
    : TTolvanExprNode(Operator, true, false), FSessionName(SessionName),
      FDatabaseName(DatabaseName), FTableName(TableName), FFieldName(FieldName),
      FInMemory(InMemory) {
  // Both constructors call Open, so each node and each clone gets its own table from ExprServices,
  // and construction fails if opening throws.
  Open();
}

TTolvanExprNodeSystem::TTolvanExprNodeSystem(const TTolvanExprNodeSystem& Source, TCloneTag)
    : TTolvanExprNode(Source, TCloneTag{}), FSessionName(Source.FSessionName),
      FDatabaseName(Source.FDatabaseName), FTableName(Source.FTableName),
      FFieldName(Source.FFieldName), FInMemory(Source.FInMemory) {
  Open();
}

TTolvanExprNodeSystem::~TTolvanExprNodeSystem() = default;

void TTolvanExprNodeSystem::Open() {
  FTable =
      ExprServices().OpenAutoInc(FTableName, FFieldName, FInMemory, FSessionName, FDatabaseName);
  // The field type is read once, when the table is opened.
  FFieldType = FTable->FieldType();
}

TTolvanExprNode::TNodePtr TTolvanExprNodeSystem::Clone() const {
  return TNodePtr(new TTolvanExprNodeSystem(*this, TCloneTag{}));
}

// CurrentValue is read on every call, so the result follows the table at evaluation time, not at
// construction.
const TTolvanVariant& TTolvanExprNodeSystem::GetValue() {
  if (FOperator != eoLastAutoInc)
    RaiseUnknownOperator(ErrAutoIncOperator, FOperator);
  SetNullResult(FValue, tvtSignedInt64);
  SetLargeIntResult(FValue, FTable->CurrentValue());
  return FValue;
}

// ---------------------------------------------------------------------------------------------
// Aggregates
// ---------------------------------------------------------------------------------------------

namespace {

// Sum += V. Integers add as SIGNEDINT64, a sum beyond it raising ERangeError as the value's own
// integer arithmetic does; everything else through the value's Add, the first value becoming
// the sum (Add leaves a null sum null).
void AddToSum(TTolvanVariant& Sum, const TTolvanVariant& V) {
  // Two doubles, the usual sum, add here rather than through the value's general arithmetic:
  // the same addition and the same store. A result that is no longer finite goes the general
  // way, which raises as it should.
  if (V.DataType() == tvtFloat && Sum.DataType() == tvtFloat && !V.IsNull() && !Sum.IsNull() &&
      V.DataSize() == 8 && Sum.DataSize() == 8) {
    // Both buffers hold 8-byte doubles, read little-endian through LoadLE, and the sum is written
    // back as a Float.
    const double R = LoadLE<double>(Sum.Data()) + LoadLE<double>(V.Data());
    // An infinite or NaN result falls through to the general Add below instead of being stored.
    if (std::isfinite(R)) {
      Sum.SetTypedValue(&R, tvtFloat);
      return;
    }
  }
  // The first integer turns a null sum into a SignedInt64, which is how later integers reach the
  // checked path.
  if (V.IsInteger()) {
    if (Sum.IsNull()) {
      SetLargeIntResult(Sum, IntegerOf(V));
      return;
    }
    // A sum that is not a SignedInt64, e.g. a Float from an earlier value, takes the general Add.
    // Example: INT64_MAX + 1 overflows, and ERangeError is thrown with the sum unchanged.
    if (Sum.DataType() == tvtSignedInt64) {
      int64_t R;
      if (__builtin_add_overflow(IntegerOf(Sum), IntegerOf(V), &R))
        throw ERangeError(std::string(SysConst::SRangeError));
      SetLargeIntResult(Sum, R);
      return;
    }
  }
  // A null sum takes a copy of the first non-integer value.
  if (Sum.IsNull())
    CopyResult(Sum, V);
  else
    Sum.Add(V);
}

} // namespace

TTolvanExprNodeAggregated::TTolvanExprNodeAggregated(TTolvanExprOperator Operator)
    : TTolvanExprNode(Operator, true, false) {}

// Only this constructor sets FDistinct; the operator-only one keeps the member's default and takes
// no argument.
TTolvanExprNodeAggregated::TTolvanExprNodeAggregated(TTolvanExprOperator Operator, bool Distinct,
                                                     TNodePtr Argument)
    : TTolvanExprNode(Operator, std::move(Argument), true, false), FDistinct(Distinct) {}

TTolvanExprNodeAggregated::TTolvanExprNodeAggregated(const TTolvanExprNodeAggregated& Source,
                                                     TCloneTag)
    : TTolvanExprNode(Source, TCloneTag{}), FDistinct(Source.FDistinct) {}

TTolvanExprNodeAggregated::~TTolvanExprNodeAggregated() = default;

TTolvanExprNode::TNodePtr TTolvanExprNodeAggregated::Clone() const {
  return TNodePtr(new TTolvanExprNodeAggregated(*this, TCloneTag{}));
}

// Set is emptied before the argument check, so on error it is left empty. The new set is sized by
// the argument's type and data size.
void TTolvanExprNodeAggregated::NewDistinctSet(std::unique_ptr<IExprDistinctSet>& Set) {
  Set.reset();
  if (FChildren.empty())
    throw ETolvanException::Create(ErrDistinctNoArgument, SNoChildrenInExpressionNode);
  TTolvanExprNode& A = *FChildren[0];
  Set = ExprServices().CreateDistinctSet(A.GetDataType(), A.GetDataSize());
}

// Starts a group: count, value and sum are cleared, and a DISTINCT aggregate gets a new empty set.
void TTolvanExprNodeAggregated::ResetAggregates() {
  FRowCount = 0;
  FValue.SetNull();
  FSum.SetNull();
  if (FDistinct)
    NewDistinctSet(FDistinctSet);
}

// Exchanges the node's accumulators with State, so one node can serve many groups: swap a group's
// state in, accumulate, then swap it out again. Only swaps are made, so nothing is lost or copied.
void TTolvanExprNodeAggregated::SwapState(TTolvanAggregateState& State) noexcept {
  std::swap(FRowCount, State.RowCount);
  FValue.Swap(State.Value);
  FSum.Swap(State.Sum);
  std::swap(FDistinctSet, State.DistinctSet);
}

// Without DISTINCT every value counts. With it, InsertIfNew is true only the first time a value is
// seen in the current set.
bool TTolvanExprNodeAggregated::IsNew(std::unique_ptr<IExprDistinctSet>& Set,
                                      const TTolvanVariant& V) {
  if (!FDistinct)
    return true;
  // Fed without a reset: the group starts here.
  if (!Set)
    NewDistinctSet(Set);
  return Set->InsertIfNew(V);
}

// Accumulates into the node's own fields, the ones GetValue reads.
void TTolvanExprNodeAggregated::Accumulate(int32_t Weight) {
  AccumulateOn(FRowCount, FValue, FSum, FDistinctSet, Weight);
}

// Accumulates into external group state, which SwapState must bring into the node before GetValue
// can read it.
void TTolvanExprNodeAggregated::AccumulateInto(TTolvanAggregateState& State, int32_t Weight) {
  AccumulateOn(State.RowCount, State.Value, State.Sum, State.DistinctSet, Weight);
}

void TTolvanExprNodeAggregated::AccumulateOn(int64_t& RowCount, TTolvanVariant& Value,
                                             TTolvanVariant& Sum,
                                             std::unique_ptr<IExprDistinctSet>& Set,
                                             int32_t Weight) {
  // Weight is added to RowCount by COUNT(*), COUNT and AVG; SUM, MIN and MAX do not use it.
  if (FOperator == eoCountStar) {
    RowCount += Weight;
    return;
  }
  // SUM, AVG, MIN, MAX and COUNT are expected to lie between eoSum and eoCount in enum order;
  // other operators raise.
  if (FOperator < eoSum || FOperator > eoCount)
    RaiseUnknownOperator(ErrAccumulateOperator, FOperator);
  const TTolvanVariant& V = ArgValue(0);
  switch (FOperator) {
  case eoSum:
    // Example: SUM over an integer column holding only nulls gives LargeInt 0, and over a float
    // column Extended 0. A later non-null value adds to that 0.
    if (V.IsNull()) {
      // Nulls only still sum to 0, in the argument's kind of number.
      if (Value.IsNull()) {
        const TTolvanValueType T = ValueTypeOfFieldType(FChildren[0]->GetDataType());
        if (IsIntegerValueType(T)) {
          SetLargeIntResult(Value, 0);
        } else {
          PrepareResultType(Value, tvtExtended);
          Value.SetAsExtended(0);
        }
      }
      return;
    }
    if (!V.IsNumeric())
      throw ETolvanException::CreateFmt(ErrSumNotNumeric, SNotNumericArgumentInOperator, "SUM");
    // With DISTINCT, each value is added only the first time it appears.
    if (IsNew(Set, V))
      AddToSum(Value, V);
    return;
  // The sum goes to Sum and the count to RowCount; GetValue divides the two.
  case eoAvg:
    if (V.IsNull())
      return;
    if (!V.IsNumeric())
      throw ETolvanException::CreateFmt(ErrAvgNotNumeric, SNotNumericArgumentInOperator, "AVG");
    if (IsNew(Set, V)) {
      AddToSum(Sum, V);
      RowCount += Weight;
    }
    return;
  case eoMin:
  case eoMax:
    // The first value is taken even if null; after that nulls are skipped, and a tie keeps the
    // earlier value.
    if (Value.IsNull()) {
      CopyResult(Value, V);
    } else if (!V.IsNull()) {
      const TTolvanCompareResult R = V.Compare(Value, true, true, false);
      if (R == (FOperator == eoMin ? tcrLess : tcrGreater))
        CopyResult(Value, V);
    }
    return;
  default: // COUNT
    if (!V.IsNull() && IsNew(Set, V))
      RowCount += Weight;
    return;
  }
}

// COUNT is stored as a 32-bit integer, so a count outside the int32_t range raises EIntOverflow
// instead of being cut.
const TTolvanVariant& TTolvanExprNodeAggregated::GetValue() {
  switch (FOperator) {
  case eoCount:
  case eoCountStar:
    if (FRowCount < INT32_MIN || FRowCount > INT32_MAX)
      throw EIntOverflow(std::string(SysConst::SIntOverflow));
    SetIntegerResult(FValue, int32_t(FRowCount));
    break;
  case eoAvg: {
    // A null FSum means no non-null row was seen, so AVG is null. For SUM, MIN and MAX, FValue
    // already holds the result.
    if (FSum.IsNull()) {
      FValue.SetNull();
      break;
    }
    // The count in the sum's own type: an integer sum divides as integers.
    TTolvanVariant Count(FSum.DataType());
    Count.SetAsLargeInt(FRowCount);
    CopyResult(FValue, FSum);
    FValue.Divide(Count);
    break;
  }
  default:
    break;
  }
  return FValue;
}

// SUM keeps the four floating and currency types and reports everything else as LargeInt, matching
// the SignedInt64 integer sums made by AddToSum.
TTolvanFieldType TTolvanExprNodeAggregated::GetDataType() {
  if (FOperator == eoCount || FOperator == eoCountStar)
    return tftInteger;
  if (FChildren.empty())
    return tftNone;
  switch (FOperator) {
  case eoSum: {
    const TTolvanFieldType T = FChildren[0]->GetDataType();
    return T == tftSingle || T == tftDouble || T == tftExtended || T == tftCurrency ? T
                                                                                    : tftLargeInt;
  }
  case eoAvg:
    return tftDouble;
  case eoMin:
  case eoMax:
    return FChildren[0]->GetDataType();
  default:
    return tftNone;
  }
}

// ---------------------------------------------------------------------------------------------
// Name lists
// ---------------------------------------------------------------------------------------------

AnsiString ExtractName(std::string_view Text, int32_t& Position) {
  // Position is 1-based and is moved just past the next ';'. Example: Text "a; b" at Position 1
  // gives "a" and Position 3; next it gives "b" (" b" trimmed) and Position 5, which is size + 1.
  // A start at or past the end gives an empty name and Position size + 1.
  const size_t Start = Position < 1 ? 0 : size_t(Position) - 1;
  if (Start >= Text.size()) {
    Position = int32_t(std::min<size_t>(Text.size(), INT32_MAX - 1)) + 1;
    return {};
  }
  const size_t Semi = Text.find(';', Start);
  const std::string_view Name =
      Text.substr(Start, Semi == std::string_view::npos ? std::string_view::npos : Semi - Start);
  Position = int32_t(
      std::min<size_t>(Semi == std::string_view::npos ? Text.size() + 1 : Semi + 2, INT32_MAX));
  return Trim(Name);
}

// The size check leaves room for Position to reach size + 2 in int32_t. Names are upper-cased and
// the loop stops once Position passes the end, so "a;b;" gives "A", "B" with no trailing empty
// name, while "a;;b" gives "A", "", "B".
void SplitNameList(TStringList& List, std::string_view Text) {
  if (Text.size() >= size_t(INT32_MAX) - 1)
    throw ERangeError(std::string(SysConst::SRangeError));
  // Any earlier contents of List are dropped before the new names are added.
  List.Clear();
  int32_t Position = 1;
  while (size_t(Position) <= Text.size())
    List.Add(AnsiUpperCase(ExtractName(Text, Position)));
}

} // namespace tolvan
