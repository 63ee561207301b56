/*
 * Tests the expression nodes for arithmetic, text, CAST, dates, BLOB decoding, LASTAUTOINC, name
 * lists, deep copies and result-buffer reuse, each through the value its GetValue returns as Show
 * writes it. Table tests build nodes with the Arith, Text and DateFn helpers and pass them to
 * RunCases. RunCases evaluates each node, turns any thrown exception into its message, and
 * compares that text with the expected string and, if asked, with the reported field type. Record
 * tests bind field nodes to a TRecordCursor and change the row between evaluations, so each
 * GetValue sees the current row. Tests that need auto-increment values or subquery rows install
 * TFakeExprServices through a TScopedExprServices for the length of the test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classlib/DateUtils.h"
#include "foundation/TolvanTypes.h"
#include "schema/expr/TolvanExprFunctions.h"
#include "tests/schema/expr/ExprTestSupport.h"
#include "tests/schema/support/FakeExprServices.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

// All three helpers take the same operator enum, so the node class alone decides which operators
// it accepts; an operator it does not handle only fails when evaluated, with an "Unknown operator"
// error whose native code differs per class (30121, 30131, 30130).
TNode Arith(TTolvanExprOperator Operator, std::vector<TNode> Args) {
  return Op<TTolvanExprNodeArithmetic>(Operator, std::move(Args));
}
TNode Text(TTolvanExprOperator Operator, std::vector<TNode> Args) {
  return Op<TTolvanExprNodeStringFunction>(Operator, std::move(Args));
}
TNode DateFn(TTolvanExprOperator Operator, std::vector<TNode> Args) {
  return Op<TTolvanExprNodeDateFunction>(Operator, std::move(Args));
}

// A case of a function table: the node, then its value as Show writes it (or the error text)
// and the field type it reports.
struct TFunctionCase {
  TNode Node;
  // Either Show's text of the value or an exception message; library exceptions carry the "class
  // library: " prefix, so the two error families stay apart.
  std::string Expected;
  TTolvanFieldType Type = tftNone; // tftNone: not checked
};

// Uses EXPECT rather than ASSERT, so every case in the table runs and reports even after an
// earlier one fails.
void RunCases(std::vector<TFunctionCase>& Cases) {
  for (TFunctionCase& C : Cases) {
    // Dumped before evaluation, so a failure message shows the tree as it was built.
    const std::string Dump = DumpExprTree(C.Node.get());
    std::string Got;
    try {
      Got = Eval(C.Node);
    } catch (const ETolvanException& E) {
      Got = E.Message();
    } catch (const Exception& E) {
      Got = "class library: " + E.Message();
    }
    EXPECT_EQ(Got, C.Expected) << Dump;
    // tftNone is the default, so cases added without a type skip this check.
    if (C.Type != tftNone) {
      EXPECT_EQ(C.Node->GetDataType(), C.Type) << Dump;
    }
  }
}

// The same encoded value can be given the DATE or TIME value type through T; for example (1899,
// 12, 30, 7, 0, 0, 0, tvtTime) yields a TIME holding hour 7 on day zero.
TNode DateTimeConst(int Y, int M, int D, int H = 0, int N = 0, int S = 0, int Ms = 0,
                    TTolvanValueType T = tvtDateTime) {
  TTolvanVariant V(T);
  V.SetAsDateTime(EncodeDateTime(Y, M, D, H, N, S, Ms));
  return ConstOf(V);
}

// --- arithmetic -----------------------------------------------------------------------------

TEST(ExprArithmetic, OperatorsValuesAndReportedTypes) {
  const char* DivZero = "Division error: Division by zero - Native error: 30128";
  const char* NullArg = "Value is Null - Native error: 30016";
  std::vector<TFunctionCase> Cases;
  // Captures Cases by reference; T defaults to tftNone, so the type check is optional per case.
  auto Add = [&](TNode N, std::string E, TTolvanFieldType T = tftNone) {
    Cases.push_back({std::move(N), std::move(E), T});
  };
  // Integer literals are SIGNEDINT64, so 2 + 3 + 4 = 9 reports tftLargeInt.
  Add(Arith(eoAdd, Nodes(Int(2), Int(3), Int(4))), "SIGNEDINT64 9", tftLargeInt);
  // INTEGER with a double computes in floating point: 2 + 0.5 gives FLOAT 2.5 and tftDouble.
  Add(Arith(eoAdd, Nodes(Int(2, tvtInteger), Dbl(0.5))), "FLOAT 2.5", tftDouble);
  // Two INTEGER operands stay 32-bit, so 2147483647 + 1 raises the range-check error instead of
  // wrapping.
  Add(Arith(eoAdd, Nodes(Int(2147483647, tvtInteger), Int(1, tvtInteger))),
      "class library: Range check error");
  Add(Arith(eoMultiply, Nodes(Int(7), Int(6), Int(-1))), "SIGNEDINT64 -42", tftLargeInt);
  // With both operands integer the quotient is truncated: 7 / 2 = 3; one double operand, as on the
  // next line, gives 3.5.
  Add(Arith(eoDivide, Nodes(Int(7), Int(2))), "SIGNEDINT64 3");
  Add(Arith(eoDivide, Nodes(Dbl(7), Int(2))), "FLOAT 3.5");
  Add(Arith(eoDivide, Nodes(Int(7), Int(0))), DivZero);
  Add(Arith(eoAbs, Nodes(Int(-5, tvtInteger))), "INTEGER 5", tftInteger);
  Add(Arith(eoCeil, Nodes(Dbl(2.1))), "INTEGER 3", tftInteger);
  // FLOOR goes toward minus infinity (-2.1 to -3) and CEIL toward plus infinity (2.1 to 3); both
  // report INTEGER.
  Add(Arith(eoFloor, Nodes(Dbl(-2.1))), "INTEGER -3", tftInteger);
  Add(Arith(eoMod, Nodes(Int(7, tvtInteger), Int(3, tvtUnsignedInt16))), "SIGNEDINT64 1",
      tftLargeInt);
  // The remainder takes the dividend's sign: -7 mod 3 = -1.
  Add(Arith(eoMod, Nodes(Int(-7), Int(3))), "SIGNEDINT64 -1");
  Add(Arith(eoMod, Nodes(Int(7), Int(0))), DivZero);
  Add(Arith(eoPower, Nodes(Int(2, tvtInteger), Int(10))), "SIGNEDINT64 1024", tftLargeInt);
  // POWER of doubles reports EXTENDED: 2.25 ^ 0.5 = 1.5; with integer operands, as above, 2 ^ 10 =
  // 1024 stays SIGNEDINT64.
  Add(Arith(eoPower, Nodes(Dbl(2.25), Dbl(0.5))), "EXTENDED 1.5", tftExtended);
  // Unlike the operators that pass a null through, RANDOM refuses a null bound with the Value is
  // Null error.
  Add(Arith(eoRandom, Nodes(NullOf())), NullArg);
  // ROUND with one argument rounds halves to the even neighbour: 2.5 to 2, 3.5 to 4, -2.5 to -2,
  // and reports SIGNEDINT64.
  Add(Arith(eoRound, Nodes(Dbl(2.5))), "SIGNEDINT64 2", tftLargeInt);
  Add(Arith(eoRound, Nodes(Dbl(3.5))), "SIGNEDINT64 4");
  Add(Arith(eoRound, Nodes(Dbl(-2.5))), "SIGNEDINT64 -2");
  // With a digits argument the result is EXTENDED: 2.567 at 2 digits is 2.57, the EXTENDED 2.125
  // gives 2.13, and -2 digits rounds left of the point, 1250 to 1300.
  Add(Arith(eoRound, Nodes(Dbl(2.567), Int(2))), "EXTENDED 2.57", tftExtended);
  Add(Arith(eoRound, Nodes(Dbl(-2.567), Int(2))), "EXTENDED -2.57");
  Add(Arith(eoRound, Nodes(Dbl(2.125, tvtExtended), Int(2))), "EXTENDED 2.13");
  Add(Arith(eoRound, Nodes(Int(1250), Int(-2))), "EXTENDED 1300");
  // A null value or a null digits argument to ROUND raises an error instead of giving null.
  Add(Arith(eoRound, Nodes(NullOf(tvtFloat))), NullArg);
  Add(Arith(eoRound, Nodes(Dbl(2.5), NullOf())), NullArg);
  // TRUNC cuts toward zero: -2.9 gives -2, and -2.567 at 2 digits gives -2.56 rather than -2.57.
  Add(Arith(eoTrunc, Nodes(Dbl(-2.9))), "SIGNEDINT64 -2", tftLargeInt);
  Add(Arith(eoTrunc, Nodes(Dbl(-2.567), Int(2))), "EXTENDED -2.56", tftExtended);
  // SIGN keeps its operand's type: -3.5 gives FLOAT -1, INTEGER 0 gives INTEGER 0.
  Add(Arith(eoSign, Nodes(Dbl(-3.5))), "FLOAT -1", tftDouble);
  Add(Arith(eoSign, Nodes(Int(0, tvtInteger))), "INTEGER 0");
  // BITNOT keeps the operand's width: the byte 0 becomes 255, not a 64-bit -1.
  Add(Arith(eoBitNot, Nodes(Int(0, tvtUnsignedInt8))), "UNSIGNEDINT8 255", tftByte);
  // 12 is 1100 and 10 is 1010, so AND gives 1000 = 8, OR 1110 = 14, XOR 0110 = 6; 1 shifted left
  // by 4 is 16 and 256 shifted right by 4 is 16.
  Add(Arith(eoBitAnd, Nodes(Int(12), Int(10))), "SIGNEDINT64 8", tftLargeInt);
  Add(Arith(eoBitOr, Nodes(Int(12), Int(10))), "SIGNEDINT64 14");
  Add(Arith(eoXor, Nodes(Int(12), Int(10))), "SIGNEDINT64 6");
  Add(Arith(eoShl, Nodes(Int(1), Int(4))), "SIGNEDINT64 16");
  Add(Arith(eoShr, Nodes(Int(256), Int(4))), "SIGNEDINT64 16");
  // A null operand in a bitwise operation gives null like the other arithmetic.
  Add(Arith(eoBitAnd, Nodes(Int(12), NullOf())), "SIGNEDINT64 NULL");
  Add(Arith(eoEqual, Nodes(Int(1), Int(2))), "Unknown operator: '=' - Native error: 30121");
  RunCases(Cases);
}

// A null operand in any place makes the arithmetic null; concatenation alone reads it as ''.
TEST(ExprArithmetic, ANullOperandAnywhereGivesNull) {
  // Builds a - b as a + NEG b, so a null on either side is seen by ADD or by NEGATE.
  auto Minus = [](TNode A, TNode B) {
    return Arith(eoAdd, Nodes(std::move(A), Arith(eoNegate, Nodes(std::move(B)))));
  };
  std::vector<TFunctionCase> Cases;
  auto Add = [&](TNode N, std::string E) { Cases.push_back({std::move(N), std::move(E)}); };
  Add(Arith(eoAdd, Nodes(NullOf(), Int(1))), "SIGNEDINT64 NULL");
  Add(Arith(eoAdd, Nodes(Int(1), NullOf())), "SIGNEDINT64 NULL");
  // The null result carries the null operand's type, INTEGER here, even though INTEGER with
  // SIGNEDINT64 otherwise computes in 64 bits.
  Add(Arith(eoAdd, Nodes(NullOf(tvtInteger), Int(34))), "INTEGER NULL");
  Add(Arith(eoAdd, Nodes(Int(1), NullOf(), Int(2))), "SIGNEDINT64 NULL");
  Add(Arith(eoAdd, Nodes(NullOf(tvtFloat), Dbl(1.5), Dbl(2))), "FLOAT NULL");
  Add(Minus(NullOf(), Int(3)), "SIGNEDINT64 NULL");
  Add(Minus(Int(3), NullOf()), "SIGNEDINT64 NULL");
  Add(Arith(eoMultiply, Nodes(NullOf(), Int(3))), "SIGNEDINT64 NULL");
  Add(Arith(eoMultiply, Nodes(Int(3), NullOf())), "SIGNEDINT64 NULL");
  Add(Arith(eoDivide, Nodes(NullOf(), Int(3))), "SIGNEDINT64 NULL");
  Add(Arith(eoDivide, Nodes(Int(3), NullOf())), "SIGNEDINT64 NULL");
  // The null comes before the zero divisor, and the result is null rather than a division error.
  Add(Arith(eoDivide, Nodes(Int(3), NullOf(), Int(0))), "SIGNEDINT64 NULL");
  Add(Arith(eoMod, Nodes(NullOf(), Int(3))), "SIGNEDINT64 NULL");
  Add(Arith(eoMod, Nodes(Int(7), NullOf())), "SIGNEDINT64 NULL");
  Add(Arith(eoPower, Nodes(NullOf(), Int(2))), "SIGNEDINT64 NULL");
  Add(Arith(eoPower, Nodes(Int(2), NullOf())), "SIGNEDINT64 NULL");
  Add(Arith(eoNegate, Nodes(NullOf())), "SIGNEDINT64 NULL");
  Add(Arith(eoAbs, Nodes(NullOf())), "SIGNEDINT64 NULL");
  Add(Text(eoConcat, Nodes(NullOf(tvtString), Str("b"))), "STRING 'b'");
  RunCases(Cases);
}

// Integer arithmetic never wraps: a result outside its type raises the range-check error of
// the narrow types, for each integer width the operands are brought to.
TEST(ExprArithmetic, IntegerResultsOutsideTheirTypeAreRefused) {
  // All overflows here share the library's range-check text, whatever the integer width.
  const char* Range = "class library: Range check error";
  auto Minus = [](TNode A, TNode B) {
    return Arith(eoAdd, Nodes(std::move(A), Arith(eoNegate, Nodes(std::move(B)))));
  };
  std::vector<TFunctionCase> Cases;
  auto Add = [&](TNode N, std::string E) { Cases.push_back({std::move(N), std::move(E)}); };
  Add(Arith(eoAdd, Nodes(Int(INT64_MAX), Int(1))), Range);
  Add(Arith(eoMultiply, Nodes(Int(INT64_MAX), Int(INT64_MAX))), Range);
  Add(Minus(Int(INT64_MIN), Int(1)), Range);
  Add(Minus(Int(INT64_MAX), Int(-1)), Range);
  // Operands fold left to right, so INTEGER max + 1 overflows before the -1 could bring it back;
  // the next line, with the order swapped, stays in range.
  Add(Arith(eoAdd, Nodes(Int(INT64_MAX), Int(1), Int(-1))), Range); // no wrap and back
  Add(Arith(eoAdd, Nodes(Int(INT64_MAX), Int(-1), Int(1))), "SIGNEDINT64 9223372036854775807");
  // 3037000500 squared passes INT64_MAX, while 3037000499 squared is 9223372030926249001 and still
  // fits.
  Add(Arith(eoMultiply, Nodes(Int(3037000500), Int(3037000500))), Range);
  Add(Arith(eoMultiply, Nodes(Int(3037000499), Int(3037000499))),
      "SIGNEDINT64 9223372030926249001");
  Add(Arith(eoAdd, Nodes(Int(INT32_MAX, tvtInteger), Int(1, tvtInteger))), Range);
  // 65536 * 65536 is 2^32, too large for INTEGER and for UNSIGNEDINT32, whose largest value is
  // 2^32 - 1.
  Add(Arith(eoMultiply, Nodes(Int(65536, tvtInteger), Int(65536, tvtInteger))), Range);
  Add(Minus(Int(INT32_MIN, tvtInteger), Int(1, tvtInteger)), Range);
  Add(Arith(eoAdd, Nodes(Int(UINT32_MAX, tvtUnsignedInt32), Int(1, tvtUnsignedInt32))), Range);
  Add(Arith(eoMultiply, Nodes(Int(65536, tvtUnsignedInt32), Int(65536, tvtUnsignedInt32))), Range);
  // INTEGER with SIGNEDINT64 (an integer literal) computes in 64 bits.
  Add(Arith(eoAdd, Nodes(Int(INT32_MAX, tvtInteger), Int(1))), "SIGNEDINT64 2147483648");
  // INT64_MIN / -1 has no 64-bit result; it reports the division error with Integer overflow and
  // code 30128, not the range-check text.
  Add(Arith(eoDivide, Nodes(Int(INT64_MIN), Int(-1))),
      "Division error: Integer overflow - Native error: 30128");
  RunCases(Cases);
}

TEST(ExprArithmetic, NegatingAnUnsignedValueWidensInsteadOfWrapping) {
  // The parser turns a - b into a + NEG b.
  auto Minus = [](TNode A, TNode B) {
    return Arith(eoAdd, Nodes(std::move(A), Arith(eoNegate, Nodes(std::move(B)))));
  };
  std::vector<TFunctionCase> Cases;
  auto Add = [&](TNode N, std::string E, TTolvanFieldType T = tftNone) {
    Cases.push_back({std::move(N), std::move(E), T});
  };
  // Negation moves an unsigned value to the next wider signed type: UNSIGNEDINT16 to INTEGER,
  // UNSIGNEDINT8 to SIGNEDINT16, UNSIGNEDINT32 to SIGNEDINT64.
  Add(Arith(eoNegate, Nodes(Int(5, tvtUnsignedInt16))), "INTEGER -5", tftInteger);
  Add(Arith(eoNegate, Nodes(Int(200, tvtUnsignedInt8))), "SIGNEDINT16 -200", tftSmallInt);
  Add(Arith(eoNegate, Nodes(Int(4294967295, tvtUnsignedInt32))), "SIGNEDINT64 -4294967295",
      tftLargeInt);
  // A null operand still reports the widened type.
  Add(Arith(eoNegate, Nodes(NullOf(tvtUnsignedInt16))), "INTEGER NULL");
  Add(Minus(Int(-1), Int(5, tvtUnsignedInt16)), "SIGNEDINT64 -6", tftLargeInt);
  // Because the subtrahend is negated into a signed type first, 3 - 10 on two UNSIGNEDINT16 values
  // is INTEGER -7 instead of a wrapped unsigned value.
  Add(Minus(Int(10, tvtUnsignedInt16), Int(3, tvtUnsignedInt16)), "INTEGER 7", tftInteger);
  Add(Minus(Int(3, tvtUnsignedInt16), Int(10, tvtUnsignedInt16)), "INTEGER -7", tftInteger);
  Add(Minus(Int(3, tvtUnsignedInt8), Int(10, tvtUnsignedInt8)), "SIGNEDINT16 -7", tftSmallInt);
  Add(Minus(Int(3, tvtUnsignedInt32), Int(10, tvtUnsignedInt32)), "SIGNEDINT64 -7", tftLargeInt);
  // Mixed signedness takes the type that holds both: SIGNEDINT8 with UNSIGNEDINT8 gives
  // SIGNEDINT16, UNSIGNEDINT16 with SIGNEDINT8 gives INTEGER.
  Add(Minus(Int(3, tvtSignedInt8), Int(10, tvtUnsignedInt8)), "SIGNEDINT16 -7");
  Add(Minus(Int(3, tvtUnsignedInt16), Int(10, tvtSignedInt8)), "INTEGER -7");
  // Signed values keep their type; the one value without a negation is refused.
  Add(Arith(eoNegate, Nodes(Int(5, tvtSignedInt16))), "SIGNEDINT16 -5", tftSmallInt);
  // -32768 has no positive SIGNEDINT16 counterpart, which gives a range-check error; INT64_MIN
  // below gives the library's Integer overflow text instead.
  Add(Arith(eoNegate, Nodes(Int(-32768, tvtSignedInt16))), "class library: Range check error");
  Add(Arith(eoNegate, Nodes(Int(INT64_MIN))), "class library: Integer overflow");
  Add(Arith(eoNegate, Nodes(Dbl(2.5))), "FLOAT -2.5", tftDouble);
  RunCases(Cases);
}

TEST(ExprArithmetic, RandomDrawsInItsRange) {
  TNode Bounded = Arith(eoRandom, Nodes(Int(10)));
  // With no argument RANDOM draws an EXTENDED fraction in [0, 1); with bound 10 it draws an
  // INTEGER in [0, 10).
  TNode Fraction = Arith(eoRandom, {});
  EXPECT_EQ(Bounded->GetDataType(), tftInteger);
  EXPECT_EQ(Fraction->GetDataType(), tftExtended);
  // 200 draws per node give the range checks many values; B is read before the next GetValue on
  // the same node can replace it.
  for (int I = 0; I < 200; ++I) {
    const TTolvanVariant& B = Bounded->GetValue();
    ASSERT_EQ(B.DataType(), tvtInteger);
    EXPECT_GE(B.GetAsInteger(), 0);
    EXPECT_LT(B.GetAsInteger(), 10);
    const TTolvanVariant& F = Fraction->GetValue();
    ASSERT_EQ(F.DataType(), tvtExtended);
    EXPECT_GE(F.GetAsExtended(), 0);
    EXPECT_LT(F.GetAsExtended(), 1);
  }
  // The bound is read, not changed.
  EXPECT_EQ(Bounded->Child(0)->Value().DataType(), tvtSignedInt64);
}

// HEX pads to the width of the operand's field type: a byte gives 2 digits, a word 4, an
// auto-increment integer 8 and a large integer 16. The reported size is the text length plus one:
// 'FF' gives 3 and '0xff' gives 5.
TEST(ExprArithmetic, HexTextAndItsSize) {
  TRecordCursor R({{"B", tftByte},
                   {"W", tftWord},
                   {"A", tftAutoIncInteger},
                   {"L", tftLargeInt},
                   {"V", tftVarchar, 10},
                   {"D", tftDouble}});
  R.SetInt("B", 255);
  R.SetInt("W", 255);
  R.SetInt("A", 255);
  R.SetInt("L", 255);
  R.SetStr("V", "ab");
  TTolvanVariant D;
  D.SetAsDouble(2.5);
  R.Set("D", D);
  // A negative Prefix leaves out the second argument; otherwise it is passed as an integer
  // literal.
  auto Hex = [&](std::string_view Field, int Prefix) {
    std::vector<TNode> Args = Nodes(R.Field(Field));
    if (Prefix >= 0)
      Args.push_back(Int(Prefix));
    return Arith(eoHex, std::move(Args));
  };
  struct TCase {
    const char* Field;
    int Prefix;
    const char* Text;
    int32_t Size;
  };
  // The second argument picks the form: absent or 0 gives upper-case digits with no prefix, 1
  // gives '$' with upper case, 2 gives '0x' with lower case. A varchar is written byte by byte,
  // and a double gives a null with size 0.
  const TCase Cases[] = {
      {"B", -1, "CHAR 'FF'", 3},         {"B", 2, "CHAR '0xff'", 5},
      {"B", 1, "CHAR '$FF'", 4},         {"W", -1, "CHAR '00FF'", 5},
      {"W", 2, "CHAR '0x00ff'", 7},      {"A", -1, "CHAR '000000FF'", 9},
      {"A", 2, "CHAR '0x000000ff'", 11}, {"L", 0, "CHAR '00000000000000FF'", 17},
      {"V", -1, "CHAR '6162'", 24},      {"D", -1, "CHAR NULL", 0},
  };
  for (const TCase& C : Cases) {
    TNode N = Hex(C.Field, C.Prefix);
    EXPECT_EQ(Eval(N), C.Text) << C.Field << C.Prefix;
    EXPECT_EQ(N->GetDataType(), tftChar);
    EXPECT_EQ(N->GetDataSize(), C.Size) << C.Field << C.Prefix;
  }
  // An integer literal is a SIGNEDINT64: fourteen zeros before FF.
  EXPECT_EQ(Eval(Arith(eoHex, Nodes(Int(255)))), "CHAR '00000000000000FF'");
  // A null second argument is refused rather than read as absent.
  EXPECT_EQ(ErrorOf([&] { Arith(eoHex, Nodes(Int(1), NullOf()))->GetValue(); }),
            "Value is Null - Native error: 30016");
}

// --- strings --------------------------------------------------------------------------------

TEST(ExprStringFunction, ValuesAndNulls) {
  // Every case's text comes from Show, which writes bytes outside ASCII as escapes such as \xE9.
  const char* NullArg = "Value is Null - Native error: 30016";
  std::vector<TFunctionCase> Cases;
  auto Add = [&](TNode N, std::string E, TTolvanFieldType T = tftNone) {
    Cases.push_back({std::move(N), std::move(E), T});
  };
  // Concatenation: a null reads as the empty text, and an empty result is null.
  Add(Text(eoConcat, Nodes(Str("ab"), Str("cd"), Str("e"))), "STRING 'abcde'", tftVarchar);
  Add(Text(eoConcat, Nodes(NullOf(tvtString), Str("b"))), "STRING 'b'");
  Add(Text(eoConcat, Nodes(Str("a"), NullOf(tvtString))), "STRING 'a'");
  Add(Text(eoConcat, Nodes(NullOf(tvtString), NullOf(tvtString))), "STRING NULL");
  // A non-text operand is converted to its text, so 'a' with 5 gives 'a5' in either order.
  Add(Text(eoConcat, Nodes(Str("a"), Int(5))), "STRING 'a5'");
  Add(Text(eoConcat, Nodes(Int(5), Str("a"))), "STRING '5a'");
  // A CHAR first operand gives a CHAR value, yet the reported type is tftVarchar.
  Add(Text(eoConcat, Nodes(Str("a", tvtChar), Str("b"))), "CHAR 'ab'", tftVarchar);
  // One wide operand makes the whole result WIDESTRING, and the narrow byte E9 is carried over as
  // the wide character E9.
  Add(Text(eoConcat, Nodes(Str("a"), WStr(u"\u0436"))), "WIDESTRING 'a\\u0436'", tftWideVarchar);
  Add(Text(eoConcat, Nodes(WStr(u"\u0436"), Str("\xE9"))), "WIDESTRING '\\u0436\\xE9'");
  Add(Text(eoConcat, Nodes(Blob("m", tvtMemo), Str("x"))), "STRING 'mx'");
  Add(Text(eoConcat, Nodes(Str("x"))), "STRING 'x'");
  // Case and trimming.
  Add(Text(eoUpper, Nodes(Str("ab\xE9"))), "STRING 'AB\\xC9'", tftVarchar);
  Add(Text(eoLower, Nodes(Str("AB\xC9", tvtChar))), "CHAR 'ab\\xE9'", tftChar);
  Add(Text(eoUpper, Nodes(WStr(u"\u0436a"))), "WIDESTRING '\\u0416A'");
  Add(Text(eoLower, Nodes(Blob("AB", tvtMemo))), "STRING 'ab'", tftMemo);
  Add(Text(eoUpper, Nodes(NullOf(tvtString))), "STRING NULL");
  // A null operand of any type gives a STRING null, and an integer is converted to its text first.
  Add(Text(eoUpper, Nodes(NullOf(tvtInteger))), "STRING NULL");
  Add(Text(eoUpper, Nodes(Int(5))), "STRING '5'");
  // TRIM removes tabs, carriage returns and line feeds as well as spaces, and keeps the inner
  // blank.
  Add(Text(eoTrim, Nodes(Str(" \t a b \r\n"))), "STRING 'a b'");
  Add(Text(eoLTrim, Nodes(Str("  a  "))), "STRING 'a  '");
  Add(Text(eoRTrim, Nodes(Str("  a  "))), "STRING '  a'");
  Add(Text(eoTrim, Nodes(WStr(u" \u0436 "))), "WIDESTRING '\\u0436'");
  // Trimming away every character leaves the empty text, which reads as null.
  Add(Text(eoTrim, Nodes(Str("   "))), "STRING NULL");
  // LENGTH and POS of a null are 0.
  Add(Text(eoLength, Nodes(Str("abc"))), "INTEGER 3", tftInteger);
  Add(Text(eoLength, Nodes(NullOf(tvtString))), "INTEGER 0");
  // LENGTH of an integer counts the digits of its text, 12345 giving 5; wide text counts
  // characters, not bytes.
  Add(Text(eoLength, Nodes(Int(12345))), "INTEGER 5");
  Add(Text(eoLength, Nodes(WStr(u"\u0436\u0436"))), "INTEGER 2");
  Add(Text(eoLength, Nodes(Blob("abcde", tvtMemo))), "INTEGER 5");
  // POS(needle, haystack) gives the 1-based place of the first match and 0 for none: 'bc' in
  // 'abcbc' gives 2, not 4. The match is case-sensitive, and an empty or null argument gives 0.
  Add(Text(eoPos, Nodes(Str("b"), Str("abc"))), "INTEGER 2", tftInteger);
  Add(Text(eoPos, Nodes(Str("x"), Str("abc"))), "INTEGER 0");
  Add(Text(eoPos, Nodes(Str("bc"), Str("abcbc"))), "INTEGER 2");
  Add(Text(eoPos, Nodes(NullOf(tvtString), Str("abc"))), "INTEGER 0");
  Add(Text(eoPos, Nodes(Str("b"), NullOf(tvtString))), "INTEGER 0");
  Add(Text(eoPos, Nodes(Str(""), Str("abc"))), "INTEGER 0");
  Add(Text(eoPos, Nodes(Str("B"), Str("abc"))), "INTEGER 0");
  // Both arguments may be non-text or of different kinds: the integer 1 is found in 'x1', a wide
  // needle is searched in narrow text and in a wide memo.
  Add(Text(eoPos, Nodes(Int(1), Str("x1"))), "INTEGER 2");
  Add(Text(eoPos, Nodes(WStr(u"\u0436"), WStr(u"a\u0436"))), "INTEGER 2");
  Add(Text(eoPos, Nodes(WStr(u"\u0436"), Str("a?"))), "INTEGER 2");
  Add(Text(eoPos, Nodes(Str("c"), Blob("abc", tvtMemo))), "INTEGER 3");
  Add(Text(eoPos, Nodes(WStr(u"\u0436"), Blob(std::string_view("a\0\x36\x04", 4), tvtWideMemo))),
      "INTEGER 2");
  // SUBSTRING by the class library's copy rule.
  Add(Text(eoSubstring, Nodes(Str("abcdef"), Int(0), Int(3))), "STRING 'abc'", tftVarchar);
  Add(Text(eoSubstring, Nodes(Str("abc"), Int(5))), "STRING NULL");
  Add(Text(eoSubstring, Nodes(Str("abcdef"), Int(3))), "STRING 'cdef'");
  Add(Text(eoSubstring, Nodes(Str("abcdef"), Int(2), Int(3))), "STRING 'bcd'");
  Add(Text(eoSubstring, Nodes(Str("abcdef"), Int(2), Int(-1))), "STRING NULL");
  Add(Text(eoSubstring, Nodes(Str("abcdef"), Int(5), Int(100))), "STRING 'ef'");
  Add(Text(eoSubstring, Nodes(Str("abcdef"), Int(-5), Int(2))), "STRING 'ab'");
  // The largest INTEGER start and count give null.
  Add(Text(eoSubstring, Nodes(Str("abcdef"), Int(2147483647), Int(2147483647))), "STRING NULL");
  Add(Text(eoSubstring, Nodes(WStr(u"\u0436\u0443\u043a"), Int(2), Int(1))),
      "WIDESTRING '\\u0443'");
  Add(Text(eoSubstring, Nodes(NullOf(tvtString), Int(1), Int(2))), "STRING NULL");
  Add(Text(eoSubstring, Nodes(Int(12345), Int(2), Int(2))), "STRING '23'");
  // A null text gives null, but a null start or count raises the Value is Null error.
  Add(Text(eoSubstring, Nodes(Str("abc"), NullOf())), NullArg);
  Add(Text(eoSubstring, Nodes(Str("abc"), Int(1), NullOf())), NullArg);
  Add(Text(eoAdd, Nodes(Str("a"))), "Unknown operator: '+' - Native error: 30131");
  RunCases(Cases);
}

TEST(ExprStringFunction, ReportedSizes) {
  // A text result's size is the declared width plus one: V of 10 gives 11, C of 4 gives 5.
  TRecordCursor R({{"V", tftVarchar, 10}, {"C", tftChar, 4}, {"I", tftInteger}});
  EXPECT_EQ(Text(eoUpper, Nodes(R.Field("V")))->GetDataSize(), 11);
  EXPECT_EQ(Text(eoSubstring, Nodes(R.Field("C"), Int(1)))->GetDataSize(), 5);
  // CONCAT sums the widths and adds one: 10 + 3 + 1 = 14.
  EXPECT_EQ(Text(eoConcat, Nodes(R.Field("V"), Str("abc")))->GetDataSize(), 14);
  // An operand that is not text counts 1024: its binary size says nothing of its text.
  EXPECT_EQ(Text(eoConcat, Nodes(R.Field("C"), R.Field("I")))->GetDataSize(), 5 + 1024);
  EXPECT_EQ(Text(eoConcat, Nodes(R.Field("C"), Int(1)))->GetDataSize(), 5 + 1024);
  // LENGTH and POS return numbers and report size 0.
  EXPECT_EQ(Text(eoLength, Nodes(R.Field("V")))->GetDataSize(), 0);
  EXPECT_EQ(Text(eoPos, Nodes(Str("a"), R.Field("V")))->GetDataSize(), 0);
  EXPECT_EQ(Text(eoUpper, Nodes(R.Field("C")))->GetDataType(), tftChar);
}

// A modulo node is evaluated row after row over record fields, as a scan's filter does, and each
// row's result (or error) is the variant's own Modulo of the row's values: the node keeps its
// result buffer across rows, so a row after a null, a float or an error must not see it.
TEST(ExprArithmetic, ModuloOverChangingRowsMatchesTheVariant) {
  TRecordCursor R({{"A", tftLargeInt}, {"B", tftInteger}, {"F", tftDouble}});
  TNode ByInt = Arith(eoMod, Nodes(R.Field("A"), R.Field("B")));
  TNode ByFloat = Arith(eoMod, Nodes(R.Field("A"), R.Field("F")));
  struct TRow {
    int64_t A;
    // B is a 64-bit field stored through SetInt, so INT64_MAX serves only as a marker here and
    // such rows set B to null.
    int64_t B; // INT64_MAX: null
    double F;
  };
  // Rows include a zero divisor, a null, INT64_MIN by -1 and by 7, and values beyond the INTEGER
  // field's range, so each row can leave the node's buffer in a different state for the next.
  const TRow Rows[] = {{10, 10, 2.5},        {11, 10, 2.5},         {-7, 3, 0.5},
                       {7, -3, 3.0},          {INT64_MIN, -1, 1.0},  {INT64_MIN, 7, 1.0},
                       {5, 0, 0.0},           {9, INT64_MAX, 4.0},   {INT64_MAX, 2147483647, -2.0},
                       {-2147483648, -1, 7.5}, {123456789012, 1000, 9.0}};
  for (const TRow& Row : Rows) {
    R.SetInt("A", Row.A);
    if (Row.B == INT64_MAX)
      R.SetNull("B");
    else
      R.SetInt("B", Row.B);
    TTolvanVariant F;
    F.SetAsDouble(Row.F);
    R.Set("F", F);
    for (int Which = 0; Which < 2; ++Which) {
      // The float node shares the row's A with the integer node, so the two results follow the
      // same A values.
      TNode& Node = Which ? ByFloat : ByInt;
      std::string Expected;
      // The expected result is made from copies of the children's current values with the
      // variant's own Modulo; the text "no error" from ErrorOf marks success.
      const std::string Error = ErrorOf([&] {
        TTolvanVariant X, Y;
        X.Assign(Node->Child(0)->GetValue(), true);
        Y.Assign(Node->Child(1)->GetValue(), true);
        X.Modulo(Y);
        Expected = Show(X);
      });
      if (Error != "no error")
        Expected = Error;
      std::string Got;
      const std::string NodeError = ErrorOf([&] { Got = Eval(Node); });
      if (NodeError != "no error")
        Got = NodeError;
      EXPECT_EQ(Got, Expected) << Row.A << " % " << Row.B << " / " << Row.F << " by "
                               << (Which ? "float" : "integer");
    }
  }
}

// --- borrowed bytes -------------------------------------------------------------------------

TEST(ExprFunctions, NoNodeWritesIntoARecordOrAConstant) {
  // A field of each kind — INTEGER, word, varchar and char — serves as the operand of every node
  // below.
  TRecordCursor R({{"I", tftInteger}, {"W", tftWord}, {"S", tftVarchar, 10}, {"C", tftChar, 5}});
  R.SetInt("I", -7);
  R.SetInt("W", 5);
  R.SetStr("S", "abc");
  R.SetStr("C", "xa");
  // Each field goes into each operation on either side, including ones that refuse its type, so
  // every conversion path reads the field's or constant's bytes.
  std::vector<TNode> Trees;
  for (const char* F : {"I", "W", "S", "C"}) {
    Trees.push_back(Arith(eoNegate, Nodes(R.Field(F))));
    Trees.push_back(Arith(eoAdd, Nodes(R.Field(F), Int(1))));
    Trees.push_back(Arith(eoAdd, Nodes(Int(1), R.Field(F))));
    Trees.push_back(Arith(eoMod, Nodes(R.Field(F), Int(3))));
    Trees.push_back(Arith(eoMod, Nodes(Int(3, tvtInteger), R.Field(F))));
    Trees.push_back(Arith(eoPower, Nodes(Int(3, tvtInteger), R.Field(F))));
    Trees.push_back(Arith(eoRandom, Nodes(R.Field(F))));
    Trees.push_back(Arith(eoAbs, Nodes(R.Field(F))));
    Trees.push_back(Arith(eoHex, Nodes(R.Field(F))));
    Trees.push_back(Arith(eoBitNot, Nodes(R.Field(F))));
    for (TTolvanFieldType T : {tftLargeInt, tftVarchar, tftChar, tftDouble, tftWideVarchar})
      Trees.push_back(std::make_unique<TTolvanExprNodeCast>(R.Field(F), T));
    Trees.push_back(Text(eoUpper, Nodes(R.Field(F))));
    Trees.push_back(Text(eoLower, Nodes(R.Field(F))));
    Trees.push_back(Text(eoTrim, Nodes(R.Field(F))));
    Trees.push_back(Text(eoLength, Nodes(R.Field(F))));
    Trees.push_back(Text(eoPos, Nodes(Str("a"), R.Field(F))));
    Trees.push_back(Text(eoPos, Nodes(R.Field(F), Str("a"))));
    Trees.push_back(Text(eoSubstring, Nodes(R.Field(F), Int(2), Int(1))));
    Trees.push_back(Text(eoConcat, Nodes(R.Field(F), WStr(u"\u0436"))));
    Trees.push_back(
        std::make_unique<TTolvanExprNodeIsNullFunction>(eoIsNullFunction, R.Field(F), Int(0)));
    Trees.push_back(
        std::make_unique<TTolvanExprNodeIsNullFunction>(eoIsNullFunction, NullOf(), R.Field(F)));
  }
  // The record bytes and each tree's dump are taken before any evaluation; after both rounds they
  // must be the same, so no node may compute into the storage it reads.
  const std::vector<uint8_t> Before = R.Record();
  std::vector<std::string> Dumps;
  for (const TNode& T : Trees)
    Dumps.push_back(DumpExprTree(T.get()));
  // Two rounds, so buffers set up by the first evaluation are also used in the second.
  for (int Round = 0; Round < 2; ++Round)
    for (const TNode& T : Trees) {
      try {
        T->GetValue();
      } catch (const Exception&) {
        // Some operations refuse some types; what counts is what they leave behind.
      }
    }
  EXPECT_EQ(R.Record(), Before);
  for (size_t I = 0; I < Trees.size(); ++I)
    EXPECT_EQ(DumpExprTree(Trees[I].get()), Dumps[I]);
}

// --- CAST -----------------------------------------------------------------------------------

TEST(ExprCast, ReportsItsTargetAndTheSizeRule) {
  TRecordCursor R({{"C", tftChar, 4}, {"I", tftInteger}});
  R.SetStr("C", "12");
  R.SetInt("I", 65);
  // Casting the CHAR '12' to SMALLINT parses the text; a numeric target reports size 0.
  TTolvanExprNodeCast ToInt(R.Field("C"), tftSmallInt);
  EXPECT_EQ(Eval(ToInt), "SIGNEDINT16 12");
  EXPECT_EQ(ToInt.GetDataType(), tftSmallInt);
  EXPECT_EQ(ToInt.GetDataSize(), 0);
  TTolvanExprNodeCast ToChar(R.Field("C"), tftChar);
  EXPECT_EQ(Eval(ToChar), "CHAR '12'");
  // A CHAR target from a CHAR source reports the source width plus one, 5 here; from an INTEGER
  // source, or to a VARCHAR target, it reports 1024. A WIDECHAR target from a CHAR source also
  // reports 5.
  EXPECT_EQ(ToChar.GetDataSize(), 5);
  EXPECT_EQ(TTolvanExprNodeCast(R.Field("I"), tftChar).GetDataSize(), 1024);
  EXPECT_EQ(TTolvanExprNodeCast(R.Field("C"), tftVarchar).GetDataSize(), 1024);
  EXPECT_EQ(TTolvanExprNodeCast(R.Field("C"), tftWideChar).GetDataSize(), 5);
  TTolvanExprNodeCast Bad(Str("x"), tftInteger);
  // Text that does not parse as the target type fails with native code 30051.
  EXPECT_EQ(NativeCodeOf([&] { Bad.GetValue(); }), 30051);
}

// --- dates ----------------------------------------------------------------------------------

TEST(ExprDateFunction, ToDateDecidesTheKindForEveryValue) {
  TRecordCursor R({{"T", tftVarchar, 30}});
  // The format string is given to the node's constructor, so each node parses with one pattern.
  auto ToDate = std::make_unique<TTolvanExprNodeDateFunction>(eoToDate, R.Field("T"), "HH24:NN");
  auto Both =
      std::make_unique<TTolvanExprNodeDateFunction>(eoToDate, R.Field("T"), "YYYY-MM-DD HH24:NN");
  // The kind depends on the value: a time on day zero is TIME, except 00:00, which is the date
  // 1899-12-30 with no time and so is DATE.
  const std::pair<const char*, const char*> TimeOnly[] = {
      {"10:30", "TIME 10:30:00.000"}, {"00:00", "DATE 1899-12-30"}, {"23:59", "TIME 23:59:00.000"}};
  for (const auto& [In, Out] : TimeOnly) {
    R.SetStr("T", In);
    EXPECT_EQ(Eval(*ToDate), Out) << In;
  }
  // A date with a zero time is DATE, and any other time is DATETIME, also before 1899-12-30.
  const std::pair<const char*, const char*> Full[] = {
      {"2020-01-02 10:30", "DATETIME 2020-01-02 10:30:00.000"},
      {"2020-01-02 00:00", "DATE 2020-01-02"},
      {"1850-06-01 12:00", "DATETIME 1850-06-01 12:00:00.000"}};
  for (const auto& [In, Out] : Full) {
    R.SetStr("T", In);
    EXPECT_EQ(Eval(*Both), Out) << In;
  }
  // The reported field type stays tftDateTime whatever kind a row's value takes.
  EXPECT_EQ(ToDate->GetDataType(), tftDateTime);
  R.SetNull("T");
  EXPECT_EQ(Eval(*ToDate), "DATETIME NULL");
  // The formatter's errors pass unchanged.
  R.SetStr("T", "10:3x");
  // Only the prefix is compared; the text after it is the formatter's own message.
  EXPECT_EQ(ErrorOf([&] { ToDate->GetValue(); }).substr(0, 15), "class library: ");
  auto AmPm =
      std::make_unique<TTolvanExprNodeDateFunction>(eoToDate, Str("10:30 XX"), "HH:NN AMPM");
  // An unknown AM/PM marker gives native code 30129.
  EXPECT_EQ(NativeCodeOf([&] { AmPm->GetValue(); }), 30129);
}

TEST(ExprDateFunction, ToStringAndTheClock) {
  auto S = std::make_unique<TTolvanExprNodeDateFunction>(
      eoToString, DateTimeConst(2020, 1, 2, 0, 0, 0, 0, tvtDate), "DD.MM.YYYY");
  EXPECT_EQ(Eval(*S), "STRING '02.01.2020'");
  EXPECT_EQ(S->GetDataType(), tftVarchar);
  // The reported size equals the format's length: 'DD.MM.YYYY' has 10 characters.
  EXPECT_EQ(S->GetDataSize(), 10);
  EXPECT_EQ(static_cast<TTolvanExprNodeDateFunction&>(*S).Format(), "DD.MM.YYYY");
  auto Null = std::make_unique<TTolvanExprNodeDateFunction>(eoToString, NullOf(tvtDate), "YYYY");
  EXPECT_EQ(Eval(*Null), "STRING NULL");

  // The clock value must fall between two readings of Now(), give or take one millisecond on
  // either side.
  const TDateTime Before = Now();
  TNode Clock = DateFn(eoNow, {});
  const TTolvanVariant& V = Clock->GetValue();
  ASSERT_EQ(V.DataType(), tvtDateTime);
  EXPECT_GE(V.GetAsDateTime(), Before - 1.0 / MSecsPerDay);
  EXPECT_LE(V.GetAsDateTime(), Now() + 1.0 / MSecsPerDay);
  EXPECT_EQ(DateFn(eoCurrentDate, {})->GetValue().DataType(), tvtDate);
  EXPECT_EQ(DateFn(eoCurrentTime, {})->GetValue().DataType(), tvtTime);
  // Whatever kind of value NOW, CURRENT_DATE and CURRENT_TIME return, they report tftDateTime with
  // size 0.
  for (TTolvanExprOperator Op : {eoNow, eoCurrentDate, eoCurrentTime}) {
    EXPECT_EQ(DateFn(Op, {})->GetDataType(), tftDateTime);
    EXPECT_EQ(DateFn(Op, {})->GetDataSize(), 0);
  }
}

TEST(ExprDateFunction, PartsOfADate) {
  // 2020-10-04 was a Sunday.
  struct TCase {
    TTolvanExprOperator Op;
    const char* Expected;
  };
  // Numbered parts are UNSIGNEDINT16; for the same Sunday WEEKDAY gives 1 and DAYOFWEEK gives 7,
  // two different day numberings.
  const TCase Cases[] = {
      {eoYear, "UNSIGNEDINT16 2020"}, {eoQuarter, "UNSIGNEDINT16 4"},
      {eoMonth, "UNSIGNEDINT16 10"},  {eoDay, "UNSIGNEDINT16 4"},
      {eoWeekDay, "UNSIGNEDINT16 1"}, {eoDayOfWeek, "UNSIGNEDINT16 7"},
      {eoDayName, "STRING 'Sunday'"}, {eoMonthName, "STRING 'October'"},
      {eoHour, "UNSIGNEDINT16 13"},   {eoMinute, "UNSIGNEDINT16 5"},
      {eoSecond, "UNSIGNEDINT16 9"},  {eoMSecond, "UNSIGNEDINT16 123"},
  };
  for (const TCase& C : Cases) {
    TNode N = DateFn(C.Op, Nodes(DateTimeConst(2020, 10, 4, 13, 5, 9, 123)));
    EXPECT_EQ(Eval(N), C.Expected) << OperatorName(C.Op);
    const bool Name = C.Op == eoDayName || C.Op == eoMonthName;
    EXPECT_EQ(N->GetDataType(), Name ? tftVarchar : tftWord);
    // Day and month names report tftVarchar with size 9 whatever the name; numbers report tftWord
    // with size 0.
    EXPECT_EQ(N->GetDataSize(), Name ? 9 : 0);
    TNode Null = DateFn(C.Op, Nodes(NullOf(tvtDate)));
    // A null date gives a null of the result's own type, while a missing argument raises error
    // 11606.
    EXPECT_EQ(Eval(Null), Name ? "STRING NULL" : "UNSIGNEDINT16 NULL");
    EXPECT_EQ(ErrorOf([&] { DateFn(C.Op, {})->GetValue(); }),
              "Argument expected in SQL function unknown - Native error: 11606");
  }
  for (int Month = 1; Month <= 12; ++Month) {
    TNode Q = DateFn(eoQuarter, Nodes(DateTimeConst(2021, Month, 15, 0, 0, 0, 0, tvtDate)));
    // (Month + 2) / 3 maps months 1-3 to 1 and 10-12 to 4, for example (4 + 2) / 3 = 2.
    EXPECT_EQ(Eval(Q), "UNSIGNEDINT16 " + std::to_string((Month + 2) / 3)) << Month;
  }
  // A text operand is read as a date.
  EXPECT_EQ(Eval(DateFn(eoMonth, Nodes(Str("3/7/2004")))), "UNSIGNEDINT16 3");
  // A TIME value is accepted, so HOUR also works without a calendar date.
  EXPECT_EQ(Eval(DateFn(eoHour, Nodes(DateTimeConst(1899, 12, 30, 7, 0, 0, 0, tvtTime)))),
            "UNSIGNEDINT16 7");
  // An unhandled operator fails on GetValue with code 30130 and on GetDataType with 30287.
  TNode Unknown = DateFn(eoAdd, Nodes(Int(1)));
  EXPECT_EQ(ErrorOf([&] { Unknown->GetValue(); }), "Unknown operator: '+' - Native error: 30130");
  EXPECT_EQ(ErrorOf([&] { Unknown->GetDataType(); }),
            "Unknown operator: '+' - Native error: 30287");
}

// --- TOBLOB and LASTAUTOINC -----------------------------------------------------------------

TEST(ExprBLOBFunction, DecodesOnceWhenMade) {
  // The text is decoded in the constructor, so a bad value throws while the node is made. Format 0
  // reads base64 ('AQID' to 01 02 03) and format 1 reads hex in either case.
  TTolvanExprNodeBLOBFunction B64(eoToBlob, "AQID", 0);
  EXPECT_EQ(Eval(B64), "BLOB x'010203'");
  EXPECT_EQ(B64.GetDataType(), tftBLOB);
  EXPECT_EQ(B64.GetDataSize(), 0);
  EXPECT_FALSE(B64.CaseInsensitive());
  // Empty input decodes to a null BLOB rather than an empty one.
  TTolvanExprNodeBLOBFunction Hex(eoToBlob, "0a0B", 1), Empty(eoToBlob, "", 1);
  EXPECT_EQ(Eval(Hex), "BLOB x'0A0B'");
  EXPECT_EQ(Eval(Empty), "BLOB NULL");
  EXPECT_EQ(ErrorOf([] { TTolvanExprNodeBLOBFunction(eoToBlob, "zz", 1); }),
            "Error - cannot convert BLOB value \"zz\", format = 1 - Native error: 11344");
  EXPECT_EQ(ErrorOf([] { TTolvanExprNodeBLOBFunction(eoToBlob, "A=QI", 0); }),
            "Error - cannot convert BLOB value \"A=QI\", format = 0 - Native error: 11344");
  // An unknown format number fails the same way as bad input, with code 11344 and the format named
  // in the text.
  EXPECT_EQ(ErrorOf([] { TTolvanExprNodeBLOBFunction(eoToBlob, "00", 7); }),
            "Error - cannot convert BLOB value \"00\", format = 7 - Native error: 11344");
  // A wrong operator passes the constructor and fails only on GetValue, with 11343.
  TTolvanExprNodeBLOBFunction Other(eoCast, "00", 1);
  EXPECT_EQ(ErrorOf([&] { Other.GetValue(); }),
            "Unknown operator: 'unknown' - Native error: 11343");
}

TEST(ExprSystem, LastAutoIncReadsTheCurrentValueEveryTime) {
  TFakeExprServices Services;
  TScopedExprServices Scope(&Services);
  Services.SetAutoInc("Orders", "ID", tftAutoInc, 5);
  // The lower-case table and field names still find the value set under 'Orders' and 'ID'.
  TTolvanExprNodeSystem Last(eoLastAutoInc, "orders", "id", true, "s", "db");
  EXPECT_EQ(Last.GetDataType(), tftAutoInc);
  EXPECT_EQ(Last.GetDataSize(), 0);
  // Each GetValue reads the current value anew: 5, then 6 after SetAutoInc, with one handle open
  // across both reads.
  EXPECT_EQ(Eval(Last), "SIGNEDINT64 5");
  Services.SetAutoInc("Orders", "ID", tftAutoInc, 6);
  EXPECT_EQ(Eval(Last), "SIGNEDINT64 6");
  EXPECT_EQ(Services.OpenHandleCount(), 1);
  // The injected failure's native code 77 reaches the caller unchanged; 0 clears the failure
  // again.
  Services.Fail(TFakeExprServices::fpReadAutoInc, 77);
  EXPECT_EQ(NativeCodeOf([&] { Last.GetValue(); }), 77);
  Services.Fail(TFakeExprServices::fpReadAutoInc, 0);
  // An unknown field throws in the constructor, and the handle count stays 1, so the failed node
  // leaves no handle open.
  EXPECT_EQ(ErrorOf([] { TTolvanExprNodeSystem(eoLastAutoInc, "orders", "nope", true, "", ""); }),
            "Field 'nope' not found - Native error: 30337");
  EXPECT_EQ(Services.OpenHandleCount(), 1);
  // A wrong operator is only refused on GetValue, with 30338.
  TTolvanExprNodeSystem Wrong(eoAdd, "orders", "id", true, "", "");
  EXPECT_EQ(ErrorOf([&] { Wrong.GetValue(); }), "Unknown operator: '+' - Native error: 30338");
}

// --- name lists -----------------------------------------------------------------------------

TEST(ExprNameList, SplitsTrimsAndUpperCases) {
  // Names split on ';', are trimmed and upper-cased; leading and inner empty names are kept, a
  // single trailing empty one is dropped (' a ; b;' gives A and B, ';' gives one empty name), and
  // empty input gives none.
  const std::pair<const char*, std::vector<std::string>> Cases[] = {
      {" a ; b;", {"A", "B"}},
      {";a", {"", "A"}},
      {"", {}},
      {"a;;b", {"A", "", "B"}},
      {" ab c\t", {"AB C"}},
      {"\xE9t\xE9;x", {"\xC9T\xC9", "X"}},
      {";", {""}},
  };
  for (const auto& [In, Out] : Cases) {
    TStringList L;
    // The 'stale' entry shows that SplitNameList clears the list before filling it.
    L.Add("stale");
    SplitNameList(L, In);
    std::vector<std::string> Got;
    for (int32_t I = 0; I < L.Count(); ++I)
      Got.push_back(L.Strings(I));
    EXPECT_EQ(Got, Out) << '"' << In << '"';
  }
  // P is 1-based and is moved past the name and its ';': in ' a ;b' the ';' is at 4, so P becomes
  // 5, then 6 after 'b', the end plus one.
  int32_t P = 1;
  EXPECT_EQ(ExtractName(" a ;b", P), "a");
  EXPECT_EQ(P, 5);
  EXPECT_EQ(ExtractName(" a ;b", P), "b");
  EXPECT_EQ(P, 6);
  // At the end ExtractName returns the empty name and leaves P where it is.
  EXPECT_EQ(ExtractName(" a ;b", P), "");
  EXPECT_EQ(P, 6);
}

// --- deep copies ----------------------------------------------------------------------------

TEST(ExprClone, ATreeOfEveryNodeClassCopiesDumpsAndEvaluatesAlike) {
  TFakeExprServices Services;
  TScopedExprServices Scope(&Services);
  TTolvanVariant Row;
  Row.SetAsInteger(42);
  Services.AddSubQueryRow("one", Row);
  Services.SetAutoInc("T", "ID", tftAutoInc, 9);
  TRecordCursor R({{"I", tftInteger}, {"S", tftVarchar, 10}});
  R.SetInt("I", 42);
  R.SetStr("S", "abc");
  TParams Params;
  // The scalar subquery below gets these Params, and the copy must carry one parameter too.
  Params.CreateParam(ftInteger, "p").SetValue(Variant(int32_t(1)));

  auto Param = std::make_unique<TTolvanExprNodeConst>(true, false);
  Param->SetParam("p");
  TTolvanVariant P;
  P.SetAsInteger(42);
  Param->SetValue(P);
  auto Count = std::make_unique<TTolvanExprNodeAggregated>(eoCount, true, R.Field("S"));
  // One node of each class is placed under an OR, so a single Clone call copies every class's own
  // copy logic.
  std::vector<TNode> Conjuncts = Nodes(
      Cmp(eoEqual, R.Field("I"), std::move(Param)),
      Op<TTolvanExprNodeBoolean>(eoIn, Str("ABC"), Str("x"), R.Field("S")),
      Cmp(eoEqual,
          std::make_unique<TTolvanExprNodeIsNullFunction>(eoIsNullFunction, R.Field("I"), Int(0)),
          std::make_unique<TTolvanExprNodeSubQuery>("one", &Params, true, "db", "s", false,
                                                    nullptr)),
      std::make_unique<TTolvanExprNodeSubQueryIN>("one", nullptr, true, "db", "s", false,
                                                  R.Field("I")),
      std::make_unique<TTolvanExprNodeSubQueryExists>("one", nullptr, true, "db", "s", true,
                                                      nullptr),
      Cmp(eoNotEqual, Arith(eoAdd, Nodes(R.Field("I"), Int(1))),
          std::make_unique<TTolvanExprNodeCast>(Str("42"), tftSmallInt)),
      Cmp(eoEqual, Text(eoUpper, Nodes(R.Field("S"))),
          std::make_unique<TTolvanExprNodeDateFunction>(
              eoToString, DateTimeConst(2020, 1, 2, 0, 0, 0, 0, tvtDate), "YYYY")),
      Cmp(eoIsNotNull, std::make_unique<TTolvanExprNodeBLOBFunction>(eoToBlob, "0102", 1),
          NullOf()),
      Cmp(eoGreater,
          std::make_unique<TTolvanExprNodeSystem>(eoLastAutoInc, "T", "ID", true, "s", "db"),
          Int(0)),
      Cmp(eoGreaterOrEqual, std::move(Count), Int(0)));
  auto Tree = Op<TTolvanExprNodeBoolean>(eoOr, std::move(Conjuncts));
  // Read before Clone, so doubling shows that the copy opened its own handle for each one the tree
  // holds.
  const int32_t Handles = Services.OpenHandleCount();
  TNode Copy = Tree->Clone();
  EXPECT_EQ(DumpExprTree(Copy.get()), DumpExprTree(Tree.get()));
  EXPECT_EQ(Services.OpenHandleCount(), 2 * Handles);
  // Child 2's second operand is the scalar subquery of the third conjunct, built with Params.
  EXPECT_EQ(static_cast<TTolvanExprNodeSubQuery&>(*Copy->Child(2)->Child(1)).Params()->Count(), 1);

  // Both trees are prepared and their COUNT fed one row in the same order, so their values can be
  // compared.
  for (TTolvanExprNode* T : {static_cast<TTolvanExprNode*>(Tree.get()), Copy.get()}) {
    T->Prepare();
    T->ResetAggregates();
    T->Accumulate(1);
  }
  for (int32_t I = 0; I < Tree->ChildCount(); ++I)
    EXPECT_EQ(Eval(*Copy->Child(I)), Eval(*Tree->Child(I))) << DumpExprTree(Tree->Child(I));
  EXPECT_EQ(Eval(*Copy->Child(0)), "LOGICAL TRUE");
  EXPECT_EQ(Eval(*Copy->Child(3)), "LOGICAL TRUE");

  // The copy's constants are its own.
  std::vector<TTolvanExprNodeConst*> Mine, Theirs;
  Tree->CollectParams(Mine);
  Copy->CollectParams(Theirs);
  ASSERT_EQ(Mine.size(), 1u);
  ASSERT_EQ(Theirs.size(), 1u);
  EXPECT_NE(Mine[0], Theirs[0]);
  // Only the tree's parameter changes to 7, so its I = p turns FALSE while the copy's stays TRUE.
  P.SetAsInteger(7);
  Mine[0]->SetValue(P);
  EXPECT_EQ(Eval(*Tree->Child(0)), "LOGICAL FALSE");
  EXPECT_EQ(Eval(*Copy->Child(0)), "LOGICAL TRUE");
  // The original keeps its IN query, its table and its DISTINCT set; the scalar and EXISTS
  // queries are gone after their run.
  Copy.reset();
  EXPECT_EQ(Services.OpenHandleCount(), 3);
}

// --- result blocks --------------------------------------------------------------------------

TEST(ExprFunctions, ResultsReuseTheirBlockFromRowToRow) {
  // Each tree and both aggregates are evaluated on 20 rows that cycle through five texts, the
  // longest included.
  TRecordCursor R({{"I", tftInteger}, {"S", tftVarchar, 20}});
  std::vector<TNode> Trees;
  Trees.push_back(Cmp(eoGreater, R.Field("I"), Int(5)));
  Trees.push_back(Op<TTolvanExprNodeBoolean>(eoLike, R.Field("S"), Str("a%")));
  Trees.push_back(Op<TTolvanExprNodeBoolean>(eoAnd, Cmp(eoLess, R.Field("I"), Int(100)),
                                             Cmp(eoNotEqual, R.Field("S"), Str("x"))));
  Trees.push_back(Text(eoUpper, Nodes(R.Field("S"))));
  Trees.push_back(Text(eoTrim, Nodes(R.Field("S"))));
  Trees.push_back(Text(eoSubstring, Nodes(R.Field("S"), Int(2), Int(3))));
  Trees.push_back(Text(eoConcat, Nodes(R.Field("S"), Str("!"))));
  Trees.push_back(Text(eoLength, Nodes(R.Field("S"))));
  Trees.push_back(Arith(eoAdd, Nodes(R.Field("I"), Int(1, tvtInteger))));
  Trees.push_back(Arith(eoNegate, Nodes(R.Field("I"))));
  Trees.push_back(DateFn(eoYear, Nodes(DateTimeConst(2020, 1, 2))));
  auto Sum = std::make_unique<TTolvanExprNodeAggregated>(eoSum, false, R.Field("I"));
  auto Max = std::make_unique<TTolvanExprNodeAggregated>(eoMax, false, R.Field("S"));
  Sum->ResetAggregates();
  Max->ResetAggregates();
  const char* Texts[] = {"  abcdefgh ", "abc", "xyz  ", "ab", "zzzzzzzzzzzzzzzz"};
  // One slot per tree, then one for Sum and one for Max, holding the data address seen on the last
  // row.
  std::vector<const void*> Blocks(Trees.size() + 2, nullptr);
  for (int Row = 0; Row < 20; ++Row) {
    R.SetInt("I", Row * 7);
    R.SetStr("S", Texts[Row % 5]);
    Sum->Accumulate(1);
    Max->Accumulate(1);
    for (size_t I = 0; I < Trees.size() + 2; ++I) {
      // Indexes past the trees pick Sum, then Max.
      TTolvanExprNode& N = I < Trees.size() ? *Trees[I] : I == Trees.size() ? *Sum : *Max;
      const TTolvanVariant& V = N.GetValue();
      ASSERT_FALSE(V.IsNull()) << DumpExprTree(&N);
      // After the first rows have grown it, the block stays the same.
      if (Row >= 5) {
        EXPECT_EQ(V.Data(), Blocks[I]) << DumpExprTree(&N) << " row " << Row;
      }
      Blocks[I] = V.Data();
    }
  }
}

} // namespace
