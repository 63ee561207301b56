/*
 * Tests the expression-tree node classes with gtest: operator texts, three-valued AND/OR/NOT,
 * comparisons, IN/BETWEEN/LIKE, ISNULL, field references, comparison preparation, sub-query nodes,
 * constants, parameters and child handling. Trees are built with helpers from the support headers
 * (Op, Cmp, Int, Str, NullOf, Unbound and others), which take ownership of the children moved into
 * them. Results are checked through Answer's one-letter form, Eval's type-and-value text, or the
 * exception text ErrorOf captures. Field tests read a one-row record through a fake cursor or fake
 * row sources. Sub-query tests install fake services for the fixture's lifetime, and its prepare,
 * open and open-handle counters show when each query runs and when it is closed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/TolvanStrUtils.h"
#include "schema/expr/TolvanExprNodes.h"
#include "tests/schema/expr/ExprTestSupport.h"
#include "tests/schema/support/FakeExprServices.h"
#include "tests/schema/support/FakeRowSource.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

// --- operator texts -------------------------------------------------------------------------

TEST(ExprOperatorText, MessagesNameTheirOperatorsAndNothingElse) {
  // Codes that have a message text. Every other code from 0 to 255 must give "unknown", so the
  // gaps are checked too: 0, 19 and 20, 31 to 33, and 40 upward.
  const std::pair<int, const char*> Named[] = {{1, "="},
                                               {2, "<>"},
                                               {3, ">"},
                                               {4, "<"},
                                               {5, ">="},
                                               {6, "<="},
                                               {7, "NOT"},
                                               {8, "AND"},
                                               {9, "OR"},
                                               {10, "IN"},
                                               {11, "NOT IN"},
                                               {12, "BETWEEN"},
                                               {13, "NOT BETWEEN"},
                                               {14, "LIKE"},
                                               {15, "NOT LIKE"},
                                               {16, "ISNULL"},
                                               {17, "IS NULL"},
                                               {18, "IS NOT NULL"},
                                               {21, "+"},
                                               {22, "-"},
                                               {23, "*"},
                                               {24, "/"},
                                               {25, "||"},
                                               {26, "UPPER"},
                                               {27, "LOWER"},
                                               {28, "TRIM"},
                                               {29, "LTRIM"},
                                               {30, "RTRIM"},
                                               {34, "SUM"},
                                               {35, "AVG"},
                                               {36, "MIN"},
                                               {37, "MAX"},
                                               {38, "COUNT"},
                                               {39, "COUNT(*)"}};
  // Walks all 256 values because OperatorToText takes a uint8_t.
  for (int Code = 0; Code < 256; ++Code) {
    std::string Expected = "unknown";
    for (const auto& [C, Text] : Named)
      if (C == Code)
        Expected = Text;
    // Streaming Code into the assertion labels the failing iteration.
    EXPECT_EQ(OperatorToText(uint8_t(Code)), Expected) << Code;
  }
  // The dump's names cover every code, the ones messages call "unknown" too.
  EXPECT_EQ(OperatorName(eoNegate), "NEG");
  EXPECT_EQ(OperatorName(eoLength), "LENGTH");
  EXPECT_EQ(OperatorName(eoNow), "NOW");
  EXPECT_EQ(OperatorName(eoToBlob), "TOBLOB");
  // A code with no name at all prints as '?' followed by its decimal value, here 19 and 200.
  EXPECT_EQ(OperatorName(19), "?19");
  EXPECT_EQ(OperatorName(200), "?200");
}

// --- three-valued logic ---------------------------------------------------------------------

TNode Truth(char C) { return C == 'N' ? NullOf(tvtLogical) : Logical(C == 'T'); }

// Reads the node's value and maps it to 'T', 'F' or 'N', so expected answers can be written as
// short strings. EXPECT_EQ does not stop the test, so a value of the wrong type is still mapped
// and reported.
char Answer(TTolvanExprNode& Node) {
  const TTolvanVariant& V = Node.GetValue();
  EXPECT_EQ(V.DataType(), tvtLogical);
  return V.IsNull() ? 'N' : V.GetAsBoolean() ? 'T' : 'F';
}

// Builds each pair from {T, F, N} for AND and OR, and each single value for NOT, and checks them
// against the tables below. For example AndTable[2][1] is N AND F: the false operand decides, so
// the answer is 'F' and not NULL.
TEST(ExprBoolean, NotAndOrAreThreeValued) {
  // Rows: left operand T, F, N; columns: right operand T, F, N.
  const char* const AndTable[3] = {"TFN", "FFF", "NFN"};
  // A true operand decides OR even next to a NULL: row N, column T gives 'T', while N OR F stays
  // 'N'.
  const char* const OrTable[3] = {"TTT", "TFN", "TNN"};
  const char Values[] = "TFN";
  for (int L = 0; L < 3; ++L) {
    for (int R = 0; R < 3; ++R) {
      // Truth is called anew for each node because each node takes ownership of the children moved
      // into it.
      TNode And = Op<TTolvanExprNodeBoolean>(eoAnd, Truth(Values[L]), Truth(Values[R]));
      TNode Or = Op<TTolvanExprNodeBoolean>(eoOr, Truth(Values[L]), Truth(Values[R]));
      EXPECT_EQ(Answer(*And), AndTable[L][R]) << Values[L] << " AND " << Values[R];
      EXPECT_EQ(Answer(*Or), OrTable[L][R]) << Values[L] << " OR " << Values[R];
    }
    TNode Not = Op<TTolvanExprNodeBoolean>(eoNot, Truth(Values[L]));
    // Indexes the literal "FTN" by L: NOT T is F, NOT F is T, and NOT N stays N.
    EXPECT_EQ(Answer(*Not), "FTN"[L]) << "NOT " << Values[L];
  }
}

TEST(ExprBoolean, AndAndOrStopAtTheDecidingOperandAndTakeAnyNumber) {
  // The unbound reference raises when evaluated: it must not be reached.
  TNode And = Op<TTolvanExprNodeBoolean>(eoAnd, NullOf(tvtLogical), Logical(false), Unbound());
  // The NULL first operand does not decide AND. The false second one does, so the result is 'F'
  // and the third operand is never evaluated.
  EXPECT_EQ(Answer(*And), 'F');
  TNode Or = Op<TTolvanExprNodeBoolean>(eoOr, NullOf(tvtLogical), Logical(true), Unbound());
  EXPECT_EQ(Answer(*Or), 'T');
  // Four operands, no false one and one NULL: the result is NULL. This also shows AND accepts more
  // than two operands.
  TNode Long = Op<TTolvanExprNodeBoolean>(eoAnd, Logical(true), Logical(true), NullOf(tvtLogical),
                                          Logical(true));
  EXPECT_EQ(Answer(*Long), 'N');
  // A true operand never decides AND, so evaluation reaches the unbound reference. Its error
  // leaves GetValue with its own message.
  TNode Reached = Op<TTolvanExprNodeBoolean>(eoAnd, Logical(true), Unbound());
  EXPECT_EQ(ErrorOf([&] { Reached->GetValue(); }),
            "Dataset and AO not assigned - Native error: 30196");
  // Integers read as logical values: 0 is false.
  TNode Numbers = Op<TTolvanExprNodeBoolean>(eoOr, Int(0), Int(7));
  // 0 reads as false and 7 as true, so OR answers 'T'.
  EXPECT_EQ(Answer(*Numbers), 'T');
}

// --- comparisons ----------------------------------------------------------------------------

TEST(ExprComparison, EveryOperatorOverValuesAndNullsWithAndWithoutNullCodes) {
  // Pairs in this order: (5,5) (5,7) (7,5) (5,N) (N,5) (N,N).
  struct TRow {
    // Keep and Fold hold one expected letter per pair in Pairs, chosen by the flag passed to Cmp
    // below.
    TTolvanExprOperator Op;
    const char* Keep;
    const char* Fold;
  };
  // With the flag set, any pair with a NULL is unequal and neither greater nor less, so only <>
  // holds. With it clear, NULL sorts below every value and equals another NULL. For example 5 >
  // NULL is T, NULL < 5 is T and NULL >= NULL is T.
  const TRow Rows[] = {
      {eoEqual, "TFFFFF", "TFFFFT"},          {eoNotEqual, "FTTTTT", "FTTTTF"},
      {eoGreater, "FFTFFF", "FFTTFF"},        {eoLess, "FTFFFF", "FTFFTF"},
      {eoGreaterOrEqual, "TFTFFF", "TFTTFT"}, {eoLessOrEqual, "TTFFFF", "TTFFTT"},
  };
  // -1 stands for a NULL operand, as Operand below shows.
  const std::pair<int, int> Pairs[] = {{5, 5}, {5, 7}, {7, 5}, {5, -1}, {-1, 5}, {-1, -1}};
  auto Operand = [](int X) { return X < 0 ? NullOf(tvtInteger) : Int(X, tvtInteger); };
  for (const TRow& Row : Rows)
    for (bool Keep : {true, false})
      for (size_t I = 0; I < 6; ++I) {
        TNode C = Cmp(Row.Op, Operand(Pairs[I].first), Operand(Pairs[I].second), Keep);
        // Picks the expected letter at the pair's position from the string for the current mode.
        EXPECT_EQ(Answer(*C), (Keep ? Row.Keep : Row.Fold)[I])
            << OperatorName(Row.Op) << " pair " << I << (Keep ? " keep" : " fold");
      }
}

TEST(ExprComparison, CaseAndPrefixFollowTheNodesFlags) {
  // The fifth argument of Cmp makes the comparison ignore case: "abc" = "ABC" is T with it set and
  // F without it.
  EXPECT_EQ(Answer(*Cmp(eoEqual, Str("abc"), Str("ABC"), true, true)), 'T');
  EXPECT_EQ(Answer(*Cmp(eoEqual, Str("abc"), Str("ABC"), true, false)), 'F');
  // The last constructor flag makes equality a prefix test: "abcdef" equals "abc" because it
  // starts with it.
  TNode Prefix = std::make_unique<TTolvanExprNodeComparison>(eoEqual, Str("abcdef"), Str("abc"),
                                                             true, false, true);
  EXPECT_EQ(Answer(*Prefix), 'T');
  // Mixed types compare in their common type.
  EXPECT_EQ(Answer(*Cmp(eoLess, Int(2, tvtUnsignedInt16), Dbl(2.5))), 'T');
  // -1 as a signed byte and 255 as an unsigned byte share an 8-bit pattern. Compared in a common
  // type they still differ.
  EXPECT_EQ(Answer(*Cmp(eoEqual, Int(-1, tvtSignedInt8), Int(255, tvtUnsignedInt8))), 'F');
}

// IS NULL and IS NOT NULL are accepted both by the comparison node and by the boolean node. The
// boolean node takes them with a single operand.
TEST(ExprComparison, NullTestsLookAtTheFirstOperandOnly) {
  for (auto [Test, OnNull, OnValue] :
       {std::tuple{eoIsNull, 'T', 'F'}, std::tuple{eoIsNotNull, 'F', 'T'}}) {
    // x = NULL is built as IS NULL over the pair; the second operand is never evaluated.
    EXPECT_EQ(Answer(*Cmp(Test, NullOf(), Unbound())), OnNull);
    EXPECT_EQ(Answer(*Cmp(Test, Int(1), Unbound())), OnValue);
    // The boolean node answers the same null test with only one child.
    EXPECT_EQ(Answer(*Op<TTolvanExprNodeBoolean>(Test, NullOf())), OnNull);
    EXPECT_EQ(Answer(*Op<TTolvanExprNodeBoolean>(Test, Str("x"))), OnValue);
  }
}

TEST(ExprComparison, UnknownOperatorsAndTheTypeFold) {
  // Each node class rejects operators outside its own set with its own error code. The error is
  // raised at evaluation, not at construction.
  TNode C = Cmp(eoAnd, Int(1), Int(2));
  EXPECT_EQ(ErrorOf([&] { C->GetValue(); }), "Unknown operator: 'AND' - Native error: 30117");
  TNode B = Op<TTolvanExprNodeBoolean>(eoAdd, Int(1));
  EXPECT_EQ(ErrorOf([&] { B->GetValue(); }), "Unknown operator: '+' - Native error: 30116");
  // A comparison reports the fold of its operands' types, a boolean node Boolean.
  EXPECT_EQ(Cmp(eoEqual, Int(1, tvtInteger), Dbl(2))->GetDataType(), tftDouble);
  // A boolean node reports Boolean whatever its operands; here it has a single integer operand.
  EXPECT_EQ(Op<TTolvanExprNodeBoolean>(eoAnd, Int(1))->GetDataType(), tftBoolean);
  // An integer and a BLOB have no common type, so asking for the type raises.
  EXPECT_EQ(ErrorOf([&] { Cmp(eoEqual, Int(1), Blob("x"))->GetDataType(); }),
            "Cannot determine expression type - Native error: 30283");
}

// --- IN, BETWEEN, LIKE ----------------------------------------------------------------------

TEST(ExprBoolean, InListsCompareWithoutCaseAndANullNeverMatches) {
  // One IN or NOT IN case: Args holds the tested value first and the list after it.
  struct TCase {
    TTolvanExprOperator Op;
    std::vector<TNode> Args;
    char Expected;
  };
  std::vector<TCase> Cases;
  // 1 IN (2, NULL) is F, not NULL: a NULL member never matches, and it does not make a miss
  // unknown.
  Cases.push_back({eoIn, Nodes(Int(1), Int(2), NullOf()), 'F'});
  Cases.push_back({eoNotIn, Nodes(Int(2), Int(1), NullOf()), 'T'});
  // A NULL tested value gives NULL for IN and for NOT IN alike.
  Cases.push_back({eoIn, Nodes(NullOf(), Int(1), Int(2)), 'N'});
  Cases.push_back({eoNotIn, Nodes(NullOf(), Int(1)), 'N'});
  // The match on the second member ends the search before the unbound reference is reached.
  Cases.push_back({eoIn, Nodes(Int(2), Int(1), Int(2), Unbound()), 'T'});
  Cases.push_back({eoNotIn, Nodes(Int(2), Int(2)), 'F'});
  // Strings match without regard to case, even though the case flag passed below is false.
  Cases.push_back({eoIn, Nodes(Str("abc"), Str("x"), Str("ABC")), 'T'});
  // An integer member matches the double 3.0 of equal value.
  Cases.push_back({eoIn, Nodes(Int(3), Dbl(3.0)), 'T'});
  // An empty list never matches.
  Cases.push_back({eoIn, Nodes(Int(3)), 'F'});
  for (size_t I = 0; I < Cases.size(); ++I) {
    // The false argument is the node's case flag; the "abc"/"ABC" case shows IN ignores case
    // anyway.
    TNode Node = Op<TTolvanExprNodeBoolean>(Cases[I].Op, std::move(Cases[I].Args), false);
    EXPECT_EQ(Answer(*Node), Cases[I].Expected) << I;
  }
}

// A long list of integer literals is searched in a sorted copy: the answers must be those of
// comparing member by member, whatever the widths, and for values that are not integers.
TEST(ExprBoolean, LongInListsOfIntegersAnswerAsTheMembersWould) {
  // A fixed seed makes the random lists the same on every run.
  std::mt19937_64 Random(7);
  const TTolvanValueType Widths[] = {tvtInteger, tvtSignedInt16, tvtSignedInt64,
                                     tvtUnsignedInt32};
  // Cuts a drawn value to what its width can hold, so the model stores exactly the value the
  // literal carries. For example, 70000 as a signed 16-bit member becomes 70000 - 65536 = 4464.
  auto Member = [&](int64_t X, TTolvanValueType T) {
    switch (T) {
    case tvtSignedInt16:
      return int64_t(int16_t(X));
    case tvtInteger:
      return int64_t(int32_t(X));
    case tvtUnsignedInt32:
      return int64_t(uint32_t(X));
    default:
      return X;
    }
  };
  // Odd lists draw full 64-bit values. Even lists draw values from -50 to 49, so duplicates occur
  // and probes often hit members.
  for (int List = 0; List < 20; ++List) {
    std::set<int64_t> Model;
    std::vector<int64_t> Values;
    std::vector<TNode> Args;
    // Slot 0 is reserved for the tested value. The copies below start at index 1 and put each
    // probe at the front.
    Args.push_back(nullptr); // the tested value, below
    // List 0 has 15 members and list 19 has 15 + 19 * 3 = 72.
    const int Count = 15 + List * 3; // from below the sorted copy's threshold to above it
    for (int K = 0; K < Count; ++K) {
      const TTolvanValueType T = Widths[Random() % 4];
      // A member's width is drawn at random, so one list mixes widths.
      const int64_t X = Member(List % 2 ? int64_t(Random()) : int64_t(Random() % 100) - 50, T);
      Model.insert(X);
      Values.push_back(X);
      Args.push_back(Int(X, T));
    }
    // The smallest values are members too: the table marks its empty slots with a value that is
    // none.
    if (List % 5 == 0)
      for (int64_t X : {INT64_MIN, INT64_MIN + 1}) {
        // Lists 0, 5, 10 and 15 also get INT64_MIN and INT64_MIN + 1 as signed 64-bit members.
        Model.insert(X);
        Values.push_back(X);
        Args.push_back(Int(X, tvtSignedInt64));
      }
    // Probes are every member, the value just above each member, and 20 random values from -100 to
    // 99.
    std::vector<int64_t> Probes = Values;
    for (int64_t X : Values)
      Probes.push_back(X + 1);
    for (int K = 0; K < 20; ++K)
      Probes.push_back(int64_t(Random() % 200) - 100);
    for (int64_t X : Probes) {
      // Each probe is tried with IN and NOT IN on a fresh tree, made from clones because the node
      // takes ownership of its children.
      for (TTolvanExprOperator Which : {eoIn, eoNotIn}) {
        std::vector<TNode> Copy;
        for (size_t K = 1; K < Args.size(); ++K)
          Copy.push_back(Args[K]->Clone());
        Copy.insert(Copy.begin(), Int(X, tvtSignedInt64));
        TNode Node = Op<TTolvanExprNodeBoolean>(Which, std::move(Copy), false);
        // The set decides membership. No member is NULL, so NOT IN is exactly the negation of IN.
        const bool In = Model.count(X) > 0;
        // 'T' when IN meets a member or NOT IN meets a non-member; 'F' otherwise.
        EXPECT_EQ(Answer(*Node), (Which == eoIn) == In ? 'T' : 'F') << X;
      }
    }
    // One node, many rows: a float equal to a member matches, a fraction and NULL do not.
    std::vector<TNode> Copy;
    for (size_t K = 1; K < Args.size(); ++K)
      Copy.push_back(Args[K]->Clone());
    // A one-column double record whose field is the tested value, so one node is evaluated over
    // several row values.
    TRecordCursor R({{"V", tftDouble}});
    Copy.insert(Copy.begin(), R.Field("V"));
    TNode Node = Op<TTolvanExprNodeBoolean>(eoIn, std::move(Copy), false);
    // The member of smallest magnitude is chosen as the one to read back as a double.
    const int64_t Small = *std::min_element(Values.begin(), Values.end(), [](int64_t A, int64_t B) {
      return std::abs(double(A)) < std::abs(double(B));
    });
    TTolvanVariant Float;
    Float.SetAsDouble(double(Small));
    R.Set("V", Float);
    EXPECT_EQ(Answer(*Node), 'T');
    // Adding 0.5 gives a value with a fraction, which must not match.
    Float.SetAsDouble(double(Small) + 0.5);
    R.Set("V", Float);
    EXPECT_EQ(Answer(*Node), 'F');
    // A NULL row value makes IN answer NULL.
    R.SetNull("V");
    EXPECT_EQ(Answer(*Node), 'N');
  }
}

// The bounds are inclusive: 5 and 7 both lie between 5 and 7. Reversed bounds (7, 5) are not
// swapped, so 6 is outside them. A NULL bound or value gives NULL in both forms.
TEST(ExprBoolean, BetweenIgnoresCaseAndANullBoundGivesNull) {
  struct TCase {
    TTolvanExprOperator Op;
    TNode V, Low, High;
    char Expected;
  };
  // Each case holds the tested value, the low bound and the high bound, moved into the node below.
  TCase Cases[] = {
      {eoBetween, Str("abc"), Str("ABA"), Str("ABD"), 'T'},
      {eoBetween, Int(5), Int(5), Int(7), 'T'},
      {eoBetween, Int(7), Int(5), Int(7), 'T'},
      {eoBetween, Int(8), Int(5), Int(7), 'F'},
      {eoNotBetween, Int(8), Int(5), Int(7), 'T'},
      {eoBetween, Int(6), NullOf(), Int(7), 'N'},
      {eoNotBetween, Int(6), Int(5), NullOf(), 'N'},
      {eoBetween, NullOf(), Int(5), Int(7), 'N'},
      {eoBetween, Int(6), Int(7), Int(5), 'F'},
  };
  for (TCase& C : Cases) {
    TNode Node = Op<TTolvanExprNodeBoolean>(
        C.Op, Nodes(std::move(C.V), std::move(C.Low), std::move(C.High)), false);
    // The tree is dumped before evaluation; the text labels a failing case.
    const std::string Dump = DumpExprTree(Node.get());
    EXPECT_EQ(Answer(*Node), C.Expected) << Dump;
  }
}

TEST(ExprBoolean, LikeMatchesTextByTheNodesCaseFlag) {
  struct TCase {
    TNode V, Pattern;
    bool CaseInsensitive;
    char Like;
  };
  // % stands for any run of characters and _ for exactly one. The cases mix narrow and wide text,
  // an integer value (51 read as text matches "5%"), a memo value and NULLs on either side.
  TCase Cases[] = {
      {Str("abc"), Str("a%"), false, 'T'},
      {Str("ABC"), Str("a%"), false, 'F'},
      {Str("ABC"), Str("a%"), true, 'T'},
      {Str("abc"), Str("a_c"), false, 'T'},
      {WStr(u"\u0436\u0443\u043a"), WStr(u"%\u0423%"), true, 'T'},
      {WStr(u"\u0436\u0443\u043a"), Str("%"), false, 'T'},
      {Str("abc"), WStr(u"ab_"), false, 'T'},
      {Int(51), Str("5%"), false, 'T'},
      {NullOf(tvtString), Str("%"), false, 'N'},
      {Str("a"), NullOf(tvtString), false, 'N'},
      {Blob("ab", tvtMemo), Str("a%"), false, 'T'},
  };
  for (TCase& C : Cases) {
    for (bool Negated : {false, true}) {
      // Clones are needed because each case builds two nodes, one plain and one negated.
      TNode Node = Op<TTolvanExprNodeBoolean>(
          Negated ? eoNotLike : eoLike, Nodes(C.V->Clone(), C.Pattern->Clone()), C.CaseInsensitive);
      // NOT LIKE flips T and F and leaves N as N.
      const char Expected = !Negated ? C.Like : C.Like == 'T' ? 'F' : C.Like == 'F' ? 'T' : 'N';
      EXPECT_EQ(Answer(*Node), Expected) << DumpExprTree(Node.get());
    }
  }
  // With no string operand at all the node raises. An integer value against a text pattern, as
  // above, is accepted.
  TNode Numbers = Op<TTolvanExprNodeBoolean>(eoLike, Int(5), Int(5));
  EXPECT_EQ(ErrorOf([&] { Numbers->GetValue(); }),
            "Not string argument in function 'LIKE' - Native error: 30120");
}

// --- ISNULL ---------------------------------------------------------------------------------

TEST(ExprIsNullFunction, OneArgumentTestsTwoReplaceInTheFirstsType) {
  TRecordCursor R({{"I", tftInteger}, {"V", tftVarchar, 10}, {"B", tftBLOB}});
  R.SetNull("I");
  R.SetNull("V");
  // With one argument ISNULL is a logical test of size 0.
  TNode Test = Op<TTolvanExprNodeIsNullFunction>(eoIsNullFunction, R.Field("I"));
  EXPECT_EQ(Eval(Test), "LOGICAL TRUE");
  EXPECT_EQ(Test->GetDataType(), tftBoolean);
  EXPECT_EQ(Test->GetDataSize(), 0);

  // With two arguments the second replaces a NULL first. The result takes the first's type: the
  // 64-bit constant 0 comes back as INTEGER 0.
  TNode Replace =
      std::make_unique<TTolvanExprNodeIsNullFunction>(eoIsNullFunction, R.Field("I"), Int(0));
  EXPECT_EQ(Eval(Replace), "INTEGER 0");
  R.SetInt("I", 42);
  EXPECT_EQ(Eval(Replace), "INTEGER 42");
  // The type reported is the fold of both arguments'.
  EXPECT_EQ(Replace->GetDataType(), tftLargeInt);

  // The integer 7 replaces a NULL VARCHAR as the string '7'. The size 11 is the same one the
  // VARCHAR(10) field reports for itself.
  TNode Text =
      std::make_unique<TTolvanExprNodeIsNullFunction>(eoIsNullFunction, R.Field("V"), Int(7));
  EXPECT_EQ(Eval(Text), "STRING '7'");
  EXPECT_EQ(Text->GetDataSize(), 11);

  // A VARCHAR and a BLOB cannot replace each other; the message carries the two type numbers.
  TNode Blob =
      std::make_unique<TTolvanExprNodeIsNullFunction>(eoIsNullFunction, R.Field("V"), R.Field("B"));
  EXPECT_EQ(ErrorOf([&] { Blob->GetValue(); }),
            "Types mismatches in SQL function ISNULL: 2, 31 - Native error: 11600");
  // A replacement that does not convert raises the conversion's error.
  TNode Bad =
      std::make_unique<TTolvanExprNodeIsNullFunction>(eoIsNullFunction, R.Field("I"), Str("x"));
  R.SetNull("I");
  EXPECT_NE(ErrorOf([&] { Bad->GetValue(); }), "no error");

  // More arguments: the value is left as it is and the type is none.
  TNode Three = Op<TTolvanExprNodeIsNullFunction>(eoIsNullFunction, Int(1), Int(2), Int(3));
  EXPECT_TRUE(Three->GetValue().IsNull());
  EXPECT_EQ(Three->GetDataType(), tftNone);
}

// --- field references -----------------------------------------------------------------------

// A cursor whose BLOB reads fail.
class TFailingBlobCursor : public TFakeCursor {
protected:
  // Every BLOB read through this cursor throws, whatever the field number, so any non-null BLOB
  // value fails to load.
  std::unique_ptr<TTolvanStream> OpenBlobReader(int32_t) override {
    throw ETolvanException::Create(10117, "Injected failure");
  }
};

TEST(ExprField, ReadsTheRecordItIsPointedAtThroughItsCursor) {
  TRecordCursor R({{"ID", tftInteger}, {"Name", tftVarchar, 10}, {"W", tftWord}});
  R.SetInt("ID", 7);
  R.SetStr("Name", "abc");
  R.SetNull("W");
  // "id" finds the column named "ID": field names match without regard to case.
  TNode Id = R.Field("id");
  auto& F = static_cast<TTolvanExprNodeField&>(*Id);
  EXPECT_EQ(F.FieldNo(), 0);
  EXPECT_EQ(F.FieldType(), tftInteger);
  EXPECT_EQ(F.ValueType(), tvtInteger);
  EXPECT_EQ(F.Size(), 4);
  // The reference reads the buffer the cursor holds.
  EXPECT_EQ(F.RecordBuffer(), R.Buffer);
  EXPECT_EQ(Eval(Id), "INTEGER 7");
  // The value borrows the record's bytes.
  EXPECT_TRUE(Id->GetValue().IsBorrowed());
  EXPECT_EQ(Eval(R.Field("NAME")), "STRING 'abc'");
  // A NULL keeps its column's type in the value.
  EXPECT_EQ(Eval(R.Field("W")), "UNSIGNEDINT16 NULL");
  EXPECT_EQ(R.Field("Name")->GetDataSize(), 11);
  EXPECT_EQ(R.Field("W")->GetDataType(), tftWord);

  // Another buffer of the same layout, pointed at by the owner; the cursor keeps its own.
  uint8_t* Other = R.Cursor.AllocRecordBuffer();
  R.Cursor.InitRecord(Other, false);
  TTolvanVariant V;
  V.SetAsInteger(99);
  R.Cursor.SetCursorFieldValue(V, 0, Other, true);
  Id->SetRecordBuffer(Other);
  EXPECT_EQ(Eval(Id), "INTEGER 99");
  // Pointing the reference elsewhere leaves the cursor's own buffer untouched.
  EXPECT_EQ(R.Cursor.RecordBuffer(), R.Buffer);
  TTolvanCursor::FreeRecordBuffer(Other);
}

TEST(ExprField, BindingErrors) {
  TRecordCursor R({{"ID", tftInteger}});
  // An unknown name fails while the reference is being constructed.
  EXPECT_EQ(ErrorOf([&] { TTolvanExprNodeField(&R.Cursor, "nope", "t"); }),
            "Field 'nope' not found - Native error: 30115");
  // Made without a cursor, the reference is unbound and its field number is -1.
  TTolvanExprNodeField F(nullptr, "ID", "");
  EXPECT_EQ(F.FieldNo(), -1);
  EXPECT_EQ(ErrorOf([&] { F.BindToCursor(nullptr); }), "Value is Null - Native error: 30202");
  // Unbound, it can neither be evaluated nor typed.
  EXPECT_EQ(ErrorOf([&] { F.GetValue(); }), "Dataset and AO not assigned - Native error: 30196");
  EXPECT_EQ(ErrorOf([&] { F.GetDataType(); }),
            "Cannot determine expression type - Native error: 30284");
  // A buffer given to a reference that was never bound.
  F.SetRecordBuffer(R.Buffer);
  EXPECT_EQ(ErrorOf([&] { F.GetValue(); }), "Dataset and AO not assigned - Native error: 30196");
  // Bound, then its links cleared and a buffer given: no cursor to read it with.
  F.BindToCursor(&R.Cursor);
  F.BindToAO(nullptr);
  EXPECT_EQ(F.Cursor(), nullptr);
  EXPECT_EQ(F.RecordBuffer(), nullptr);
  F.SetRecordBuffer(R.Buffer);
  R.SetInt("ID", 1);
  // With a buffer but no cursor, the read fails with a different error than an unbound reference.
  EXPECT_EQ(ErrorOf([&] { F.GetValue(); }), "Nil pointer occured - Native error: 11300");
  // A failed binding leaves the reference as it was.
  F.BindToCursor(&R.Cursor);
  TTolvanExprNodeField G(&R.Cursor, "ID", "");
  // The failing construction is a temporary; G keeps its binding and still reads the 1 set above.
  EXPECT_EQ(ErrorOf([&] { TTolvanExprNodeField(&R.Cursor, "", ""); }),
            "Field '' not found - Native error: 30115");
  EXPECT_EQ(Eval(G), "INTEGER 1");
}

TEST(ExprField, AVisibleNameReachesItsColumn) {
  TRecordCursor R({{"A", tftInteger}, {"B", tftInteger}});
  R.SetInt("A", 1);
  R.SetInt("B", 2);
  TStringList Names, Aliases;
  Names.Add("B");
  Aliases.Add("Alias");
  // The projection shows column B under the name "Alias".
  R.Cursor.SetProjection(Names, Aliases);
  TNode F = R.Field("ALIAS");
  // "ALIAS" resolves, without regard to case, to B's position in the table, 1.
  EXPECT_EQ(static_cast<TTolvanExprNodeField&>(*F).FieldNo(), 1);
  EXPECT_EQ(Eval(F), "INTEGER 2");
}

TEST(ExprField, TheCursorGetsItsBufferBackWhenAReadFails) {
  TFailingBlobCursor Cursor;
  TTolvanFieldDefs Fields;
  Fields.AddNew().SetName("B");
  Fields.Items(0).SetType(tftBLOB, 0);
  Cursor.SetTableName("T");
  Cursor.SetInMemory(true);
  Cursor.OpenTable(&Fields, nullptr, nullptr);
  // Own becomes the cursor's buffer. Read is the separate buffer the reference is given.
  uint8_t* Own = Cursor.AllocRecordBuffer();
  uint8_t* Read = Cursor.AllocRecordBuffer();
  Cursor.SetRecordBuffer(Own);
  Cursor.InitRecord(Read, false);
  SetBit(false, 0, Read); // the BLOB column is not null
  TTolvanExprNodeField F(&Cursor, "B", "");
  F.SetRecordBuffer(Read);
  EXPECT_EQ(ErrorOf([&] { F.GetValue(); }), "Injected failure - Native error: 10117");
  // After the failed read the cursor still holds Own, not the buffer the reference read from.
  EXPECT_EQ(Cursor.RecordBuffer(), Own);
  Cursor.CloseTable();
  TTolvanCursor::FreeRecordBuffer(Own);
  TTolvanCursor::FreeRecordBuffer(Read);
}

// Two operators as a join sees them: t1 (a, b, x) and t2 (a, c, x).
struct TTwoSources {
  // t1 and t2 share a and x, b is only in t1 and c only in t2. Each has one row: t1.b is 5 and
  // t2.c is "seven", set in column 1.
  TTwoSources() {
    for (const char* N : {"a", "b", "x"})
      T1.AddColumn(N, "t1", tftInteger);
    for (const char* N : {"a", "c", "x"})
      T2.AddColumn(N, "t2", tftVarchar, 21);
    T1.AddRow();
    T1.Cell(0, 1).SetAsInteger(5);
    T2.AddRow();
    T2.Cell(0, 1).SetAsString("seven");
  }
  TFakeRowSource T1, T2;
};

// Builds a reference with no cursor, to be bound later to an operator with BindToAO.
TNode FieldRef(std::string_view Table, std::string_view Name) {
  return std::make_unique<TTolvanExprNodeField>(nullptr, Name, Table);
}

TEST(ExprField, BoundToAnOperatorReadsItsCurrentRow) {
  TTwoSources S;
  // "B" finds column b; names match without regard to case.
  TNode B = FieldRef("", "B");
  B->BindToAO(&S.T1);
  EXPECT_EQ(Eval(B), "INTEGER 5");
  EXPECT_EQ(B->GetDataType(), tftInteger);
  TNode C = FieldRef("t2", "c");
  C->BindToAO(&S.T2);
  EXPECT_EQ(Eval(C), "STRING 'seven'");
  EXPECT_EQ(C->GetDataSize(), 21);
  // The not-found message writes table.name, so an empty table gives ".zz".
  EXPECT_EQ(ErrorOf([&] { FieldRef("t1", "zz")->BindToAO(&S.T1); }),
            "Field 't1.zz' not found - Native error: 30197");
  EXPECT_EQ(ErrorOf([&] { FieldRef("", "zz")->BindToAO(&S.T1); }),
            "Field '.zz' not found - Native error: 30197");
  // A join operator showing both inputs' a: ambiguous without a table name.
  TFakeRowSource Join;
  Join.AddColumn("a", "t1", tftInteger);
  Join.AddColumn("a", "t2", tftInteger);
  // Two visible columns named a: the unqualified name is not found, with the same message as an
  // unknown name.
  EXPECT_EQ(ErrorOf([&] { FieldRef("", "a")->BindToAO(&Join); }),
            "Field '.a' not found - Native error: 30197");
  // The qualifier "T2" matches "t2" and picks the second a, at index 1.
  TNode A2 = FieldRef("T2", "A");
  A2->BindToAO(&Join);
  EXPECT_EQ(static_cast<TTolvanExprNodeField&>(*A2).FieldNo(), 1);
}

TEST(ExprField, WhereAReferenceCanBeEvaluated) {
  TTwoSources S;
  TTolvanFieldDefs T1Defs;
  for (const char* N : {"a", "b", "x"}) {
    TTolvanFieldDef& D = T1Defs.AddNew();
    D.SetName(N);
    D.SetType(tftInteger, 0);
  }
  // T1 gets a table definition with a, b and x. T2 is given none.
  S.T1.SetTable(&T1Defs, nullptr);
  TNode B = FieldRef("", "b");
  // A field reference is never within a null operator. Against t1, which has b, it is both all and
  // any.
  EXPECT_FALSE(B->AllFieldsIn(nullptr));
  EXPECT_TRUE(B->AllFieldsIn(&S.T1));
  EXPECT_FALSE(B->AllFieldsIn(&S.T2));
  EXPECT_TRUE(B->AnyFieldIn(&S.T1));
  EXPECT_FALSE(FieldRef("t2", "b")->AnyFieldIn(&S.T1));
  // RefersOnlyToTable needs the reference to be bound to that operator, not just to name one of
  // its columns.
  EXPECT_FALSE(B->RefersOnlyToTable(&S.T1)); // not bound there
  B->BindToAO(&S.T1);
  EXPECT_TRUE(B->RefersOnlyToTable(&S.T1));
  EXPECT_FALSE(B->RefersOnlyToTable(&S.T2));
  // An operator node asks its children.
  TNode Sum = Op<TTolvanExprNodeArithmetic>(eoAdd, FieldRef("", "b"), FieldRef("", "c"), Int(1));
  // c is not in t1, so b + c + 1 is not all within it, though b makes it any.
  EXPECT_FALSE(Sum->AllFieldsIn(&S.T1));
  EXPECT_TRUE(Sum->AnyFieldIn(&S.T1));
  // A tree of constants counts as all within any operator and as any within none.
  EXPECT_TRUE(Op<TTolvanExprNodeArithmetic>(eoAdd, Int(1), Int(2))->AllFieldsIn(&S.T1));
  EXPECT_FALSE(Op<TTolvanExprNodeArithmetic>(eoAdd, Int(1), Int(2))->AnyFieldIn(&S.T1));
  // The position of the last reference in a name list.
  TStringList Names;
  Names.Add("A");
  Names.Add("C");
  // b + c gives -1 because b is not in the list, though c is. a + c gives 1, c's index.
  EXPECT_EQ(Sum->FieldIndexIn(Names), -1);
  EXPECT_EQ(Op<TTolvanExprNodeArithmetic>(eoAdd, FieldRef("", "a"), FieldRef("", "c"))
                ->FieldIndexIn(Names),
            1);
  EXPECT_EQ(Int(1)->FieldIndexIn(Names), -1);
}

TEST(ExprComparison, EquiJoinsPairAFieldOfEachOperator) {
  TTwoSources S;
  // An equality with one field from each operator counts in either order, and so do the qualified
  // a's of t1 and t2.
  EXPECT_TRUE(Cmp(eoEqual, FieldRef("", "b"), FieldRef("", "c"))->IsEquiJoin(&S.T1, &S.T2));
  EXPECT_TRUE(Cmp(eoEqual, FieldRef("", "c"), FieldRef("", "b"))->IsEquiJoin(&S.T1, &S.T2));
  EXPECT_TRUE(Cmp(eoEqual, FieldRef("t1", "a"), FieldRef("t2", "a"))->IsEquiJoin(&S.T1, &S.T2));
  // Both fields from t1, a < comparison, a constant, or an unknown name: none is an equi-join, and
  // none of them raises.
  EXPECT_FALSE(Cmp(eoEqual, FieldRef("t1", "a"), FieldRef("t1", "b"))->IsEquiJoin(&S.T1, &S.T2));
  EXPECT_FALSE(Cmp(eoLess, FieldRef("", "b"), FieldRef("", "c"))->IsEquiJoin(&S.T1, &S.T2));
  EXPECT_FALSE(Cmp(eoEqual, FieldRef("", "b"), Int(1))->IsEquiJoin(&S.T1, &S.T2));
  EXPECT_FALSE(Cmp(eoEqual, FieldRef("", "b"), FieldRef("", "zz"))->IsEquiJoin(&S.T1, &S.T2));
  // An unqualified name present in both operators raises. Here x is the left operand and a the
  // right, and the two cases carry different error codes.
  EXPECT_EQ(ErrorOf([&] {
              Cmp(eoEqual, FieldRef("", "x"), FieldRef("", "c"))->IsEquiJoin(&S.T1, &S.T2);
            }),
            "Ambiguous field reference to 'x' - Native error: 10404");
  EXPECT_EQ(ErrorOf([&] {
              Cmp(eoEqual, FieldRef("", "b"), FieldRef("", "a"))->IsEquiJoin(&S.T1, &S.T2);
            }),
            "Ambiguous field reference to 'a' - Native error: 10405");
}

TEST(ExprField, SelectAliasesRenameReferencesWrittenWithoutTable) {
  std::vector<TTolvanSelectListItem> Items(3);
  // Each item gives a table, a column and, in its last member, an alias. Item 1 has empty names
  // and its fourth member set.
  Items[0] = {"t", false, "a", false, nullptr, "b"};
  Items[1] = {"", false, "", true, nullptr, "e"};
  Items[2] = {"u", false, "z", false, nullptr, "q"};
  TNode Tree = Op<TTolvanExprNodeArithmetic>(eoAdd, FieldRef("", "B"), FieldRef("", "E"),
                                             FieldRef("x", "q"), FieldRef("", "Q"));
  // With a count of 1 only item 0 is used, so only the unqualified B becomes t.a. E stays, x.q
  // keeps its qualifier, and Q is left alone because item 2 lies beyond the count.
  Tree->ResolveSelectAliases(Items, 1);
  EXPECT_EQ(DumpExprTree(Tree.get()),
            "(+[i] (FIELD[i] t.a) (FIELD[i] E) (FIELD[i] x.q) (FIELD[i] Q))");
  // A count past the list's end uses all three items, so Q becomes u.z. E still stays as it is.
  Tree->ResolveSelectAliases(Items, 99);
  EXPECT_EQ(DumpExprTree(Tree.get()),
            "(+[i] (FIELD[i] t.a) (FIELD[i] E) (FIELD[i] x.q) (FIELD[i] u.z))");
}

// --- comparison preparation -----------------------------------------------------------------

TEST(ExprComparison, AWideConstantNarrowsOnlyWhenNoCharacterIsLost) {
  TRecordCursor R({{"Name", tftVarchar, 10}});
  R.SetStr("Name", "?");
  // U+0436 has no place in the narrow code page and would read as '?'.
  TNode Lost = Cmp(eoEqual, R.Field("Name"), WStr(u"\u0436"));
  // Prepare leaves child 1 wide. Narrowed, it would equal the '?' stored in the field and answer
  // T.
  Lost->Prepare();
  EXPECT_EQ(Lost->Child(1)->Value().DataType(), tvtWideString);
  EXPECT_EQ(Answer(*Lost), 'F');
  R.SetStr("Name", "\xE9t\xE9");
  TNode Kept = Cmp(eoEqual, WStr(u"\u00e9t\u00e9"), R.Field("Name"));
  Kept->Prepare();
  // A wide constant on the left narrows too, when every character survives, and still matches the
  // field.
  EXPECT_EQ(Kept->Child(0)->Value().DataType(), tvtString);
  EXPECT_EQ(Answer(*Kept), 'T');
  // The children of a comparison are not prepared by it.
  TNode Nested = Cmp(eoEqual, Cmp(eoEqual, R.Field("Name"), WStr(u"x")), Logical(true));
  Nested->Prepare();
  EXPECT_EQ(Nested->Child(0)->Child(1)->Value().DataType(), tvtWideString);
}

// --- sub-queries ----------------------------------------------------------------------------

class ExprSubQuery : public ::testing::Test {
protected:
  // The rows of SQL: INTEGER values, a negative one standing for a null.
  void Rows(std::string_view SQL, std::initializer_list<int> Values) {
    // Each call replaces the rows of SQL instead of adding to them.
    Services.ClearSubQueryRows(SQL);
    for (int X : Values) {
      TTolvanVariant V(tvtInteger);
      if (X >= 0)
        V.SetAsInteger(X);
      Services.AddSubQueryRow(SQL, V);
    }
  }
  template <class N>
  std::unique_ptr<N> Make(std::string_view SQL, bool Negated = false, TNode InValue = nullptr,
                          const TParams* Params = nullptr) {
    // Builds any sub-query node kind from the same argument list, with a fixed database and
    // session. InValue is the tested value of the IN form.
    return std::make_unique<N>(SQL, Params, true, "db", "session", Negated, std::move(InValue));
  }

  TFakeExprServices Services;
  // Installs Services for as long as the fixture lives. It is declared after Services, so it is
  // destroyed before it.
  TScopedExprServices Scope{&Services};
};

TEST_F(ExprSubQuery, AScalarRunsOnceAtItsFirstEvaluation) {
  Rows("one", {42});
  auto Q = Make<TTolvanExprNodeSubQuery>("one");
  // The query is prepared when the node is created and opened only at its first evaluation.
  EXPECT_EQ(Services.PrepareCount(), 1);
  EXPECT_EQ(Services.OpenCount(), 0);
  EXPECT_EQ(Eval(*Q), "INTEGER 42");
  EXPECT_EQ(Services.OpenHandleCount(), 0);
  Rows("one", {43});
  // The second evaluation returns the kept 42, although the rows now hold 43.
  EXPECT_EQ(Eval(*Q), "INTEGER 42");
  EXPECT_EQ(Services.OpenCount(), 1);
  EXPECT_TRUE(Q->Evaluated());
  // Its type cannot be asked: it has no children to fold.
  EXPECT_EQ(ErrorOf([&] { Q->GetDataType(); }),
            "Cannot determine expression type - Native error: 30283");

  // A reset runs it again with the new rows and parameter values.
  TParams P;
  P.CreateParam(ftInteger, "p").SetValue(Variant(int32_t(5)));
  // The reset clears the kept answer. The next evaluation prepares again, with the parameters
  // given here, and sees the new row 43.
  Q->ResetSubQueries(&P);
  EXPECT_FALSE(Q->Evaluated());
  EXPECT_TRUE(Q->Value().IsNull());
  EXPECT_EQ(Eval(*Q), "INTEGER 43");
  EXPECT_EQ(Services.PrepareCount(), 2);
  ASSERT_EQ(Services.LastParams().Count(), 1);
  EXPECT_EQ(Services.LastParams().Items(0).Value().AsInteger(), 5);
}

TEST_F(ExprSubQuery, RowCountsOtherThanOneFailAtTheFirstEvaluation) {
  Rows("none", {});
  Rows("two", {1, 2});
  auto None = Make<TTolvanExprNodeSubQuery>("none");
  auto Two = Make<TTolvanExprNodeSubQuery>("two");
  // Both nodes hold a handle from creation; a failed evaluation releases it, bringing the count to
  // 0.
  EXPECT_EQ(Services.OpenHandleCount(), 2);
  EXPECT_EQ(ErrorOf([&] { None->GetValue(); }), "Subquery returns no rows - Native error: 10848");
  EXPECT_EQ(ErrorOf([&] { Two->GetValue(); }),
            "Subquery returns multiple rows - Native error: 10849");
  EXPECT_EQ(Services.OpenHandleCount(), 0);
  // The failure stands until a reset, without a second run.
  const int32_t Opens = Services.OpenCount();
  Rows("two", {2});
  // The kept failure is raised again without a new open, although "two" now returns one row.
  EXPECT_EQ(ErrorOf([&] { Two->GetValue(); }),
            "Subquery returns multiple rows - Native error: 10849");
  EXPECT_EQ(Services.OpenCount(), Opens);
  Two->ResetSubQueries(nullptr);
  EXPECT_EQ(Eval(*Two), "INTEGER 2");
}

TEST_F(ExprSubQuery, FailuresOfTheServicesReleaseEveryHandle) {
  Rows("q", {1});
  Services.Fail(TFakeExprServices::fpPrepare, 555);
  // A failed prepare throws from the constructor. The message writes the code as five digits,
  // 00555.
  EXPECT_EQ(ErrorOf([&] { Make<TTolvanExprNodeSubQuery>("q"); }),
            "Injected failure - Native error: 00555");
  // Passing code 0 ends the injected failure, as the successful creations after it show.
  Services.Fail(TFakeExprServices::fpPrepare, 0);
  auto Scalar = Make<TTolvanExprNodeSubQuery>("q");
  auto In = Make<TTolvanExprNodeSubQueryIN>("q", false, Int(1, tvtInteger));
  auto Exists = Make<TTolvanExprNodeSubQueryExists>("q");
  Services.Fail(TFakeExprServices::fpOpen, 556);
  // An open failure is raised by all three node kinds, and none leaves a handle open.
  for (TTolvanExprNode* N :
       {static_cast<TTolvanExprNode*>(Scalar.get()), static_cast<TTolvanExprNode*>(In.get()),
        static_cast<TTolvanExprNode*>(Exists.get())})
    EXPECT_EQ(ErrorOf([&] { N->GetValue(); }), "Injected failure - Native error: 00556");
  EXPECT_EQ(Services.OpenHandleCount(), 0);
  Services.Fail(TFakeExprServices::fpOpen, 0);
  // Every form raises its failure again until a reset; none prepares or opens again, since the
  // evaluation may come from inside a scan.
  const int32_t Prepares = Services.PrepareCount(), Opens = Services.OpenCount();
  for (TTolvanExprNode* N :
       {static_cast<TTolvanExprNode*>(Scalar.get()), static_cast<TTolvanExprNode*>(In.get()),
        static_cast<TTolvanExprNode*>(Exists.get())})
    EXPECT_EQ(ErrorOf([&] { N->GetValue(); }), "Injected failure - Native error: 00556");
  EXPECT_EQ(Services.PrepareCount(), Prepares);
  EXPECT_EQ(Services.OpenCount(), Opens);
  // After a reset, IN and EXISTS open again and answer TRUE.
  In->ResetSubQueries(nullptr);
  Exists->ResetSubQueries(nullptr);
  EXPECT_EQ(Eval(*In), "LOGICAL TRUE");
  EXPECT_EQ(Eval(*Exists), "LOGICAL TRUE");
  Services.Fail(TFakeExprServices::fpRead, 557);
  Scalar->ResetSubQueries(nullptr);
  In->ResetSubQueries(nullptr);
  // A read failure reaches the scalar and the IN forms alike.
  EXPECT_EQ(ErrorOf([&] { Scalar->GetValue(); }), "Injected failure - Native error: 00557");
  EXPECT_EQ(ErrorOf([&] { In->GetValue(); }), "Injected failure - Native error: 00557");
  // A failed search keeps the IN query open for the next row.
  EXPECT_EQ(Services.OpenHandleCount(), 1);
  Services.Fail(TFakeExprServices::fpRead, 0);
  // Unlike an open failure, the IN form's read failure is not kept: once reads work again it
  // answers without a reset.
  EXPECT_EQ(Eval(*In), "LOGICAL TRUE");
  In.reset();
  Exists.reset();
  Scalar.reset();
  // Destroying the nodes releases the last open handle.
  EXPECT_EQ(Services.OpenHandleCount(), 0);
}

TEST_F(ExprSubQuery, InOpensOnceAndSearchesEveryRow) {
  Rows("ids", {1, 2, -1});
  TRecordCursor R({{"ID", tftInteger}});
  auto In = Make<TTolvanExprNodeSubQueryIN>("ids", false, R.Field("ID"));
  auto NotIn = Make<TTolvanExprNodeSubQueryIN>("ids", true, R.Field("ID"));
  struct TRow {
    int Id;
    const char* In;
  };
  // The rows are 1, 2 and NULL. 3 is not found, and since a NULL row does not make the answer
  // unknown, IN is FALSE. A NULL ID matches the NULL row, so IN answers TRUE and NOT IN FALSE.
  for (const TRow Row : {TRow{1, "TRUE"}, TRow{3, "FALSE"}, TRow{2, "TRUE"}, TRow{-1, "TRUE"}}) {
    if (Row.Id < 0)
      R.SetNull("ID");
    else
      R.SetInt("ID", Row.Id);
    EXPECT_EQ(Eval(*In), std::string("LOGICAL ") + Row.In) << Row.Id;
    EXPECT_EQ(Eval(*NotIn), std::string("LOGICAL ") + (Row.In[0] == 'T' ? "FALSE" : "TRUE"));
  }
  // Each node opened its query once for all four rows and keeps it open.
  EXPECT_EQ(Services.OpenCount(), 2);
  EXPECT_EQ(Services.OpenHandleCount(), 2);
  // The IN form reports its value's type.
  EXPECT_EQ(In->GetDataType(), tftInteger);
  // Without a value to test.
  auto Bare = Make<TTolvanExprNodeSubQueryIN>("ids");
  EXPECT_EQ(ErrorOf([&] { Bare->GetValue(); }),
            "Error parsing subquery with IN - no argumnet passed - Native error: 10850");
  // A reset closes the query; the next row opens it again and sees the new rows.
  Rows("ids", {3});
  In->ResetSubQueries(nullptr);
  EXPECT_EQ(Services.OpenHandleCount(), 2);
  R.SetInt("ID", 3);
  // Evaluating after the reset opens the query again and finds the new row 3.
  EXPECT_EQ(Eval(*In), "LOGICAL TRUE");
  // In, NotIn, Bare (which opens before it looks for its value) and In again.
  EXPECT_EQ(Services.OpenCount(), 4);
}

TEST_F(ExprSubQuery, ExistsRunsOnce) {
  Rows("some", {7});
  Rows("empty", {});
  // NOT EXISTS flips the answer, and no kind leaves its query open once it has its answer.
  for (auto [SQL, Negated, Expected] :
       {std::tuple{"some", false, "TRUE"}, std::tuple{"some", true, "FALSE"},
        std::tuple{"empty", false, "FALSE"}, std::tuple{"empty", true, "TRUE"}}) {
    auto E = Make<TTolvanExprNodeSubQueryExists>(SQL, Negated);
    EXPECT_EQ(Eval(*E), std::string("LOGICAL ") + Expected) << SQL << Negated;
    EXPECT_EQ(Services.OpenHandleCount(), 0);
    EXPECT_EQ(ErrorOf([&] { E->GetDataType(); }),
              "Cannot determine expression type - Native error: 30283");
  }
  const int32_t Opens = Services.OpenCount();
  auto E = Make<TTolvanExprNodeSubQueryExists>("empty");
  EXPECT_EQ(Eval(*E), "LOGICAL FALSE");
  Rows("empty", {1});
  // Rows added after the first evaluation are not seen: the answer is kept and the query is opened
  // only once.
  EXPECT_EQ(Eval(*E), "LOGICAL FALSE");
  EXPECT_EQ(Services.OpenCount(), Opens + 1);
}

TEST_F(ExprSubQuery, ResetReachesSubQueriesAnywhereInTheTree) {
  Rows("a", {1});
  Rows("b", {2});
  TParams P1;
  P1.CreateParam(ftInteger, "x").SetValue(Variant(int32_t(1)));
  TNode Tree = Op<TTolvanExprNodeArithmetic>(
      eoAdd, Make<TTolvanExprNodeSubQuery>("a", false, nullptr, &P1),
      Op<TTolvanExprNodeArithmetic>(eoMultiply, Make<TTolvanExprNodeSubQuery>("b"), Int(10)));
  // 1 + 2 * 10 = 21.
  EXPECT_EQ(Eval(Tree), "SIGNEDINT64 21");
  Rows("a", {3});
  Rows("b", {4});
  // Both sub-queries keep their answers, so the new rows do not change the sum.
  EXPECT_EQ(Eval(Tree), "SIGNEDINT64 21");
  TParams P2;
  P2.CreateParam(ftInteger, "x").SetValue(Variant(int32_t(2)));
  // The reset reaches both sub-queries through the arithmetic nodes: 3 + 4 * 10 = 43. The first
  // one also takes P2 in place of P1.
  Tree->ResetSubQueries(&P2);
  EXPECT_EQ(Eval(Tree), "SIGNEDINT64 43");
  auto& A = static_cast<TTolvanExprNodeSubQuery&>(*Tree->Child(0));
  ASSERT_NE(A.Params(), nullptr);
  EXPECT_EQ(A.Params()->Items(0).Value().AsInteger(), 2);
}

// Run ahead of the rows (as a statement does before it takes any lock), every kind runs once:
// the scalar and EXISTS answers are computed and their queries closed, the IN query is open.
// Evaluating rows afterwards opens nothing.
TEST_F(ExprSubQuery, RunAheadLeavesNothingToRunPerRow) {
  Rows("one", {42});
  Rows("ids", {1, 3});
  Rows("some", {7});
  TRecordCursor R({{"ID", tftInteger}});
  TNode Tree =
      Op<TTolvanExprNodeBoolean>(eoAnd, Cmp(eoEqual, Make<TTolvanExprNodeSubQuery>("one"), Int(42)),
                                 Make<TTolvanExprNodeSubQueryExists>("some"),
                                 Make<TTolvanExprNodeSubQueryIN>("ids", false, R.Field("ID")));
  // Runs all three queries ahead of any row: the scalar and EXISTS answers are kept and their
  // queries closed, while the IN query stays open.
  Tree->RunSubQueries();
  EXPECT_EQ(Services.OpenCount(), 3);
  EXPECT_EQ(Services.OpenHandleCount(), 1); // only IN keeps its query
  // A second run opens nothing more.
  Tree->RunSubQueries();
  EXPECT_EQ(Services.OpenCount(), 3);
  Rows("one", {0});
  Rows("some", {});
  for (int Id : {1, 2, 3}) {
    R.SetInt("ID", Id);
    // The changed rows are not seen. 42 = 42 holds, EXISTS stays true, and ID 2 alone is missing
    // from {1, 3}.
    EXPECT_EQ(Answer(*Tree), Id == 2 ? 'F' : 'T') << Id;
  }
  EXPECT_EQ(Services.OpenCount(), 3);
  EXPECT_EQ(Services.PrepareCount(), 3);

  // After a reset the next run sees the new rows, exactly as fresh nodes would.
  Tree->ResetSubQueries(nullptr);
  Tree->RunSubQueries();
  // The reset and new run open all three queries again: 3 + 3 = 6.
  EXPECT_EQ(Services.OpenCount(), 6);
  R.SetInt("ID", 1);
  // The scalar now returns 0, so 0 = 42 fails and the AND is 'F'.
  EXPECT_EQ(Answer(*Tree), 'F');
  TNode Fresh =
      Op<TTolvanExprNodeBoolean>(eoAnd, Cmp(eoEqual, Make<TTolvanExprNodeSubQuery>("one"), Int(0)),
                                 Make<TTolvanExprNodeSubQueryExists>("some", true));
  EXPECT_EQ(Answer(*Fresh), 'T');
}

// A run ahead that fails raises nothing then: its failure is raised at the node's first
// evaluation, and never when no row is evaluated.
TEST_F(ExprSubQuery, ARunAheadKeepsItsFailureForTheFirstEvaluation) {
  Rows("two", {1, 2});
  Rows("q", {5});
  auto Scalar = Make<TTolvanExprNodeSubQuery>("two");
  auto Exists = Make<TTolvanExprNodeSubQueryExists>("q");
  auto In = Make<TTolvanExprNodeSubQueryIN>("q", false, Int(5, tvtInteger));
  Services.Fail(TFakeExprServices::fpOpen, 556);
  // A run whose open fails throws nothing; the failure is kept in the node.
  for (TTolvanExprNode* N : std::initializer_list<TTolvanExprNode*>{Exists.get(), In.get()})
    EXPECT_NO_THROW(N->RunSubQueries());
  Services.Fail(TFakeExprServices::fpOpen, 0);
  // The scalar's run finds two rows and keeps that failure too. No handle is left open.
  EXPECT_NO_THROW(Scalar->RunSubQueries());
  EXPECT_EQ(Services.OpenHandleCount(), 0);
  // A second run does not replace the kept failure by a success.
  In->RunSubQueries();
  Exists->RunSubQueries();
  // The kept failures are not retried, so only the scalar's run has opened a query.
  EXPECT_EQ(Services.OpenCount(), 1);

  EXPECT_EQ(ErrorOf([&] { Scalar->GetValue(); }),
            "Subquery returns multiple rows - Native error: 10849");
  EXPECT_EQ(ErrorOf([&] { Exists->GetValue(); }), "Injected failure - Native error: 00556");
  EXPECT_EQ(ErrorOf([&] { In->GetValue(); }), "Injected failure - Native error: 00556");
  // Raised again at every evaluation until a reset; nothing runs again meanwhile.
  EXPECT_EQ(ErrorOf([&] { Scalar->GetValue(); }),
            "Subquery returns multiple rows - Native error: 10849");
  EXPECT_EQ(ErrorOf([&] { Exists->GetValue(); }), "Injected failure - Native error: 00556");
  EXPECT_EQ(ErrorOf([&] { In->GetValue(); }), "Injected failure - Native error: 00556");
  EXPECT_EQ(Services.OpenCount(), 1);
  // A reset clears the kept failure; the IN form then opens and answers.
  In->ResetSubQueries(nullptr);
  EXPECT_EQ(Eval(*In), "LOGICAL TRUE");

  // A node whose failed run is reset before any evaluation never raises it.
  Services.Fail(TFakeExprServices::fpOpen, 557);
  // Exists is reset, run ahead with a failing open, then reset again before any evaluation, so
  // that failure is never raised.
  Exists->ResetSubQueries(nullptr);
  Exists->RunSubQueries();
  Services.Fail(TFakeExprServices::fpOpen, 0);
  Exists->ResetSubQueries(nullptr);
  EXPECT_EQ(Eval(*Exists), "LOGICAL TRUE");
  // Nor does a node destroyed without an evaluation.
  Services.Fail(TFakeExprServices::fpOpen, 558);
  auto Unused = Make<TTolvanExprNodeSubQuery>("q");
  // The run ahead fails, and destroying the node afterwards raises nothing.
  EXPECT_NO_THROW(Unused->RunSubQueries());
  Unused.reset();
  Services.Fail(TFakeExprServices::fpOpen, 0);
  In.reset();
  EXPECT_EQ(Services.OpenHandleCount(), 0);
}

// A re-run takes the parameter values current at its reset, not those of the node's creation,
// so that it prepares the query just as a fresh node made with those values does.
TEST_F(ExprSubQuery, ReRunsTakeTheValuesOfTheirReset) {
  Rows("q", {1});
  // Builds a parameter list with x and y set to the given integers.
  auto Values = [](int32_t X, int32_t Y) {
    auto P = std::make_unique<TParams>();
    P->CreateParam(ftInteger, "x").SetValue(Variant(X));
    P->CreateParam(ftInteger, "y").SetValue(Variant(Y));
    return P;
  };
  // Writes the parameters of the last prepare as "name=value " pairs, for example "x=1 y=2 ".
  auto Seen = [&] {
    const TParams& P = Services.LastParams();
    std::string S;
    for (int32_t I = 0; I < P.Count(); ++I)
      S += P.Items(I).Name() + "=" + std::to_string(P.Items(I).Value().AsInteger()) + " ";
    return S;
  };
  auto Created = Values(1, 2);
  auto In = Make<TTolvanExprNodeSubQueryIN>("q", false, Int(1, tvtInteger), Created.get());
  In->RunSubQueries();
  EXPECT_EQ(Seen(), "x=1 y=2 ");
  auto Current = Values(3, 4);
  // The values given at the reset are used by the next run's prepare.
  In->ResetSubQueries(Current.get());
  In->RunSubQueries();
  EXPECT_EQ(Seen(), "x=3 y=4 ");
  // A nil reset keeps the values of the last one.
  In->ResetSubQueries(nullptr);
  // A reset given null prepares again with the values of the previous reset, 3 and 4.
  EXPECT_EQ(Eval(*In), "LOGICAL TRUE");
  EXPECT_EQ(Seen(), "x=3 y=4 ");
  // A fresh node built with the same values prepares identically and gives the same answer.
  auto Fresh = Make<TTolvanExprNodeSubQueryIN>("q", false, Int(1, tvtInteger), Current.get());
  EXPECT_EQ(Seen(), "x=3 y=4 ");
  EXPECT_EQ(Eval(*Fresh), Eval(*In));
}

// --- constants, parameters and the tree -----------------------------------------------------

TEST(ExprConst, ValueTypeAndSize) {
  struct TCase {
    TNode Node;
    TTolvanFieldType Type;
    int32_t Size;
  };
  // A string constant's size is its length, 3 for "abc", one less than a VARCHAR field's. Wide
  // text takes 2 bytes per character. A BLOB constant reports size 0 although it holds 3 bytes.
  TCase Cases[] = {
      {Int(5), tftLargeInt, 0},
      {Str("abc"), tftVarchar, 3},
      {Str("ab", tvtChar), tftChar, 2},
      {WStr(u"abcd"), tftWideVarchar, 4 * 2},
      {Blob("abcde", tvtMemo), tftMemo, 5},
      {NullOf(tvtString), tftVarchar, 0},
      {Blob("xyz"), tftBLOB, 0},
      {NullOf(tvtNone), tftNone, 0},
  };
  for (TCase& C : Cases) {
    EXPECT_EQ(C.Node->GetDataType(), C.Type) << DumpExprTree(C.Node.get());
    EXPECT_EQ(C.Node->GetDataSize(), C.Size) << DumpExprTree(C.Node.get());
    // A constant refers to no field, so it counts as all within even a null operator.
    EXPECT_TRUE(C.Node->AllFieldsIn(nullptr));
  }
}

TEST(ExprConst, ParametersAreCollectedInTreeOrderAndTakeNewValues) {
  auto P1 = std::make_unique<TTolvanExprNodeConst>(true, false);
  P1->SetParam("First");
  auto P2 = std::make_unique<TTolvanExprNodeConst>(true, false);
  P2->SetParam("second");
  // The name hash is taken of the upper-cased name, "FIRST".
  EXPECT_EQ(P1->NameHash(), int32_t(tolvan::NameHash("FIRST")));
  TTolvanExprNodeConst* First = P1.get();
  TNode Tree =
      Op<TTolvanExprNodeBoolean>(eoAnd, Cmp(eoEqual, Int(1), std::move(P1)),
                                 Op<TTolvanExprNodeArithmetic>(eoAdd, Int(2), std::move(P2)));
  std::vector<TTolvanExprNodeConst*> Params;
  // Parameters are collected in tree order, left subtree first, so P1 under the comparison comes
  // before P2 under the sum.
  Tree->CollectParams(Params);
  ASSERT_EQ(Params.size(), 2u);
  EXPECT_EQ(Params[0], First);
  EXPECT_EQ(Params[1]->ParamName(), "second");
  TTolvanVariant V;
  V.SetAsInteger(1);
  Params[0]->SetValue(V);
  V.SetAsInteger(2); // the constant holds its own copy
  // 1 = 1 now that the first parameter holds 1.
  EXPECT_EQ(Eval(*Tree->Child(0)), "LOGICAL TRUE");
  // The dump shows each parameter's name as it was given. The unset second one shows NONE NULL.
  EXPECT_EQ(DumpExprTree(Tree.get()),
            "(AND[i] (=[ik] (CONST[i] SIGNEDINT64 1) (PARAM[i] :First INTEGER 1)) "
            "(+[i] (CONST[i] SIGNEDINT64 2) (PARAM[i] :second NONE NULL)))");
}

TEST(ExprNode, ChildrenMoveInAndOut) {
  TNode And = Op<TTolvanExprNodeBoolean>(eoAnd, Logical(true));
  And->AddChild(Logical(false));
  // A null child is not added: after the two inserts the tree holds four children, not five.
  And->AddChild(nullptr);
  And->InsertChild(0, NullOf(tvtLogical));
  // Index 3 equals the child count at this point, so this insert appends.
  And->InsertChild(3, Int(4));
  EXPECT_EQ(DumpExprTree(And.get()),
            "(AND[i] (CONST[i] LOGICAL NULL) (CONST[i] LOGICAL TRUE) (CONST[i] LOGICAL FALSE) "
            "(CONST[i] SIGNEDINT64 4))");
  // ReleaseChild hands the child's ownership back to the caller and removes it, leaving three
  // children.
  TNode Taken = And->ReleaseChild(2);
  EXPECT_EQ(DumpExprTree(Taken.get()), "(CONST[i] LOGICAL FALSE)");
  EXPECT_EQ(And->ChildCount(), 3);
  EXPECT_EQ(And->IndexOfChild(And->Child(2)), 2);
  EXPECT_EQ(And->IndexOfChild(Taken.get()), -1);
  // NULL AND TRUE AND 4: 4 reads as true, so the NULL makes the answer NULL.
  EXPECT_EQ(Eval(And), "LOGICAL NULL");
  for (int32_t Bad : {-1, 3})
    EXPECT_EQ(ErrorOf([&] { And->Child(Bad); }),
              "class library: List index out of bounds (" + std::to_string(Bad) + ")");
  // Insertion accepts indexes up to the child count (3), so 4 is out of range. Child and
  // ReleaseChild accept only 0 to 2.
  EXPECT_EQ(ErrorOf([&] { And->InsertChild(4, Int(1)); }),
            "class library: List index out of bounds (4)");
  EXPECT_EQ(ErrorOf([&] { And->ReleaseChild(3); }), "class library: List index out of bounds (3)");
  EXPECT_EQ(DumpExprTree(nullptr), "(EMPTY)");
  // A node missing an operand its operator needs says so.
  TNode Short = Op<TTolvanExprNodeArithmetic>(eoDivide, Int(1));
  EXPECT_EQ(ErrorOf([&] { Short->GetValue(); }),
            "Argument expected in SQL function / - Native error: 11606");
}

} // namespace
