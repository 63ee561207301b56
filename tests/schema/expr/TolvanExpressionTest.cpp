/*
 * Tests the filter expression tree with gtest. The tests parse filters against test cursors and
 * turn comparisons into index scan conditions, then give them back. They also build expressions
 * from foreign keys and locate calls, evaluate records, and push conjuncts down a tree of fake row
 * sources. Most tests compare the tree's printed form with an expected string before and after an
 * operation. The extraction tests rely on ExtractIndexConditions being followed by
 * ReleaseExtracted, or by the destruction of the comparison list, to put every taken comparison
 * back where it stood. Helpers build one-column indexes and collect extracted condition types into
 * a space-separated string.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/TolvanExcept.h"
#include "schema/TolvanConstraintDef.h"
#include "schema/TolvanSQLParams.h"
#include "schema/expr/TolvanExprDump.h"
#include "schema/expr/TolvanExpression.h"
#include "schema/expr/TolvanLexer.h"
#include "tests/schema/expr/ExprTestSupport.h"
#include "tests/schema/support/FakeRowSource.h"

namespace tolvan::test {
namespace {

// Every shape check in the file compares these DumpExprTree strings.
std::string Dump(const TTolvanExpression& E) { return DumpExprTree(E.Root()); }
// A null pointer prints "(no filter)", which is what a row source without a filter yields. That
// lets an absent filter be compared like any other.
std::string Dump(const std::unique_ptr<TTolvanExpression>& E) {
  return E ? Dump(*E) : "(no filter)";
}

// Appends one index with a single column. The name is "IX_" plus the column plus the count after
// adding, and the object ID is that same count. For example, the first index on X is "IX_X1" with
// ID 1.
TTolvanIndexDef& AddIndex(TTolvanIndexDefs& Defs, const char* Column, bool Descending,
                          bool CaseInsensitive) {
  // AddNew's result is cast down to the index definition type so its index setters can be used.
  auto& Def = static_cast<TTolvanIndexDef&>(Defs.AddNew());
  Def.SetName(std::string("IX_") + Column + std::to_string(Defs.Count()));
  Def.SetObjectID(Defs.Count());
  // A single column is why KindsOf expects every extracted condition to use exactly one key field.
  Def.SetColumnCount(1);
  Def.Columns(0).SetName(Column);
  Def.Columns(0).SetDescending(Descending);
  Def.Columns(0).SetCaseInsensitive(CaseInsensitive);
  return Def;
}

// The key conditions made of Filter over a one-index table, as "kind kind ..." ("none" when the
// comparison stays in the filter), with the filter left after extraction.
struct TKinds {
  // Condition type numbers of the entries after entry 0, joined by spaces, or "none" when there
  // are none.
  std::string Kinds;
  // Dump of the filter taken after extraction but before the comparisons are released.
  std::string Left;
};

// The expression is entry 0, and extraction appends key conditions after it, so entries 1 onward
// are the extracted ones. Each must use one key field of the first index and carry no expression.
// For "X < 5" on an ascending index, entries 1 and 2 have types 2 and 3, giving "2 3".
TKinds KindsOf(TTolvanExpression& E, const TTolvanIndexDefs& Defs) {
  TTolvanScanSearchConditionArray Conditions;
  Conditions.AddExpression(&E);
  TTolvanExtractedComparisons List;
  const std::string Before = Dump(E);
  Conditions.ExtractIndexConditions(Defs, List);
  TKinds R;
  // Starts at 1 so the expression entry itself is never counted.
  for (int32_t I = 1; I < Conditions.Count(); ++I) {
    R.Kinds += (I > 1 ? " " : "") + std::to_string(Conditions.Items(I).ConditionType);
    EXPECT_EQ(Conditions.Items(I).KeyFieldCount, 1);
    EXPECT_EQ(Conditions.Items(I).IndexID, Defs.Items(0).ObjectID());
    EXPECT_EQ(Conditions.Items(I).Expression, nullptr);
  }
  if (R.Kinds.empty())
    R.Kinds = "none";
  // Recorded before release, so a fully extracted single comparison shows "(EMPTY)" here.
  R.Left = Dump(E);
  // Giving the list back must restore the tree exactly, which the next check compares against the
  // dump taken before extraction.
  Conditions.ReleaseExtracted(List);
  EXPECT_EQ(Dump(E), Before);
  return R;
}

// --- scan kinds -----------------------------------------------------------------------------

TEST(Expression, ScanConditionKinds) {
  // V's length of 8 is what makes the ten-character constant below too long for the key.
  TRecordCursor C({{"X", tftInteger},
                   {"S", tftSmallInt},
                   {"V", tftVarchar, 8},
                   {"DT", tftDateTime},
                   {"M", tftMemo}});
  // Each case gives the filter, the indexed column and its ordering and case flags, the parse
  // flags, and the expected condition types.
  struct TCase {
    const char* Filter;
    const char* Column;
    bool Descending;
    bool IndexCaseInsensitive;
    bool FilterCaseInsensitive;
    bool Partial;
    const char* Kinds; // 1 equal, 2 less, 3 greater, 4 less or equal, 5 greater or equal
  };
  // Reversed operands mirror the operator, so "5 > X" behaves like "X < 5". A descending index
  // swaps which side is closed by a second condition. Column names match regardless of case ("x").
  // 40000 and 100000 lie outside the 16-bit range of S, while 30000 fits.
  const TCase Cases[] = {
      {"X = 5", "X", false, false, false, false, "1"},
      {"X > 5", "X", false, false, false, false, "3"},
      {"X >= 5", "X", false, false, false, false, "5"},
      // Towards the nulls a range is closed by a second condition beyond the null keys.
      {"X < 5", "X", false, false, false, false, "2 3"},
      {"X <= 5", "X", false, false, false, false, "4 3"},
      {"5 > X", "X", false, false, false, false, "2 3"},
      {"5 < X", "X", false, false, false, false, "3"},
      {"5 >= X", "X", false, false, false, false, "4 3"},
      {"X > 5", "X", true, false, false, false, "2"},
      {"X < 5", "X", true, false, false, false, "3 2"},
      {"X >= 5", "X", true, false, false, false, "4"},
      {"X <= 5", "X", true, false, false, false, "5 2"},
      {"5 > X", "X", true, false, false, false, "3 2"},
      {"5 < X", "X", true, false, false, false, "2"},
      {"X <> 5", "X", false, false, false, false, "none"},
      {"S = 5", "X", false, false, false, false, "none"},
      {"x = 5", "X", false, false, false, false, "1"},
      {"X + 0 = 5", "X", false, false, false, false, "none"},
      // Case modes must agree for text; prefix comparisons never use the index.
      {"V = 'abc'", "V", false, true, true, false, "1"},
      {"V = 'abc'", "V", false, false, true, false, "none"},
      {"V = 'abc'", "V", false, true, false, false, "none"},
      {"V = 'abc'", "V", false, false, false, false, "1"},
      {"V = 'ab*'", "V", false, false, false, true, "none"},
      {"V = 'ab*'", "V", false, false, false, false, "1"},
      // The constant must reach the key unchanged and compare in the column's order.
      {"S > 40000", "S", false, false, false, false, "none"},
      {"S > 100000", "S", false, false, false, false, "none"},
      {"S > 30000", "S", false, false, false, false, "3"},
      {"X = 2.5", "X", false, false, false, false, "none"},
      {"X = 2.0", "X", false, false, false, false, "1"},
      {"X > '5'", "X", false, false, false, false, "none"},
      {"X > NULL", "X", false, false, false, false, "none"},
      {"V = 'abcdefghij'", "V", false, false, false, false, "none"},
      {"V > 5", "V", false, false, false, false, "3"}, // compared as text
      {"M = 'abc'", "M", false, false, false, false, "none"},
  };
  // A fresh index set and expression per case keep cases independent.
  for (const TCase& T : Cases) {
    TTolvanIndexDefs Defs;
    AddIndex(Defs, T.Column, T.Descending, T.IndexCaseInsensitive);
    TTolvanExpression E;
    E.ParseFilter(&C.Cursor, T.Filter, T.FilterCaseInsensitive, T.Partial);
    const std::string Before = Dump(E);
    const TKinds K = KindsOf(E, Defs);
    EXPECT_EQ(K.Kinds, T.Kinds) << T.Filter << " on " << T.Column
                                << (T.Descending ? " desc" : " asc");
    // Extraction is all or nothing here: an extracted comparison leaves an empty tree, and an
    // unextracted one leaves the tree untouched.
    EXPECT_EQ(K.Left, K.Kinds == "none" ? Before : "(EMPTY)") << T.Filter;
  }
}

// The comparison is built by hand so the constant's variant type is chosen directly. This shows
// that extraction depends on that type agreeing with the column's type, not only on the value.
TEST(Expression, ScanConditionsOfTypedConstants) {
  TRecordCursor C({{"X", tftInteger}, {"DT", tftDateTime}, {"D", tftDate}});
  struct TCase {
    const char* Column;
    TTolvanValueType Type;
    bool Keep;
    const char* Kinds;
  } Cases[] = {
      {"DT", tvtDate, true, "none"}, // compared as dates
      {"DT", tvtDateTime, true, "1"},
      {"D", tvtDate, true, "1"},
      {"X", tvtSingle, true, "none"}, // compared as SINGLE, which cannot hold every INTEGER
      {"X", tvtSignedInt16, true, "1"},
      {"X", tvtNone, false, "1"}, // a null key under null-as-lowest
      {"X", tvtNone, true, "none"},
  };
  for (const TCase& T : Cases) {
    TTolvanIndexDefs Defs;
    AddIndex(Defs, T.Column, false, false);
    // tvtNone rows use an integer variant that is never assigned, which the case table calls a
    // null key.
    TTolvanVariant V(T.Type == tvtNone ? tvtInteger : T.Type);
    if (T.Type == tvtDate)
      V.SetAsStoredDate(738000);
    else if (T.Type == tvtDateTime)
      V.SetAsStoredDateTime({738000, 0});
    else if (T.Type == tvtSingle)
      V.SetAsSingle(3.0f);
    else if (T.Type == tvtSignedInt16)
      V.SetAsSmallInt(3);
    TTolvanExpression E;
    // T.Keep is the first flag after the two operands. For the null key it decides whether the
    // comparison can become a key condition: false gives "1", true gives "none".
    E.SetRoot(std::make_unique<TTolvanExprNodeComparison>(eoEqual, C.Field(T.Column), ConstOf(V),
                                                          T.Keep, false, false));
    // Binding after SetRoot resolves the field against the cursor before extraction looks at it.
    E.BindToCursor(&C.Cursor);
    const std::string Before = Dump(E);
    EXPECT_EQ(KindsOf(E, Defs).Kinds, T.Kinds) << Before;
  }
}

// --- giving comparisons back ------------------------------------------------------------------

TEST(Expression, ExtractedComparisonsComeBackWhereTheyStood) {
  // Only A and B get indexes, so every Z comparison must stay in the filter and keep its position.
  TRecordCursor C({{"A", tftInteger}, {"B", tftInteger}, {"Z", tftInteger}});
  TTolvanIndexDefs Defs;
  AddIndex(Defs, "A", false, false);
  AddIndex(Defs, "B", false, false);
  // The filters place indexed and unindexed conjuncts in different orders, including ranges on A
  // and a filter with nothing indexable.
  const char* Filters[] = {"A = 1 AND B = 2", "Z = 1 AND A = 1 AND Z = 2 AND B = 2 AND Z = 3",
                           "A = 1", "B = 2 AND A > 1 AND A < 9", "Z = 3"};
  for (const char* Filter : Filters) {
    TTolvanExpression E;
    E.ParseFilter(&C.Cursor, Filter, false, false);
    const std::string Before = Dump(E);
    // Several searches in a row, each ending another way.
    for (int Round = 0; Round < 3; ++Round) {
      TTolvanScanSearchConditionArray Conditions;
      Conditions.AddExpression(&E);
      TTolvanExtractedComparisons List;
      Conditions.ExtractIndexConditions(Defs, List);
      if (Round == 0)
        Conditions.ReleaseExtracted(List);
    }
    EXPECT_EQ(Dump(E), Before) << Filter;
    // Leaving by an exception unwinds List and Conditions. The check after the catch shows that
    // unwinding restores the tree too.
    try {
      TTolvanScanSearchConditionArray Conditions;
      Conditions.AddExpression(&E);
      TTolvanExtractedComparisons List;
      Conditions.ExtractIndexConditions(Defs, List);
      throw EAbort("search failed");
    } catch (const EAbort&) {
    }
    EXPECT_EQ(Dump(E), Before) << Filter;
  }
}

// Fields are unbound ("a" has no cursor), so only the tree shape is tested.
TEST(Expression, AddComparison) {
  TTolvanExpression E;
  // The first comparison becomes the root on its own.
  E.AddComparison(Cmp(eoEqual, Unbound("a"), Int(1)));
  EXPECT_EQ(Dump(E), "(=[ik] (FIELD[i] a) (CONST[i] SIGNEDINT64 1))");
  // The second wraps both comparisons in a new AND.
  E.AddComparison(Cmp(eoEqual, Unbound("b"), Int(2)));
  EXPECT_EQ(Dump(E), "(AND[i] (=[ik] (FIELD[i] a) (CONST[i] SIGNEDINT64 1)) (=[ik] (FIELD[i] b) "
                     "(CONST[i] SIGNEDINT64 2)))");
  // The third joins the existing AND as a third child instead of nesting another AND.
  E.AddComparison(Cmp(eoEqual, Unbound("c"), Int(3)));
  EXPECT_EQ(E.Root()->ChildCount(), 3);
  EXPECT_EQ(DumpExprTree(E.Root()->Child(2)), "(=[ik] (FIELD[i] c) (CONST[i] SIGNEDINT64 3))");
}

// --- oversized equality -----------------------------------------------------------------------

TEST(Expression, HasOversizedStringEquality) {
  // V holds 8 characters and W holds 3. The cases check that only an equality, on either side,
  // with a constant longer than the column counts. It still counts when ANDed with other
  // conjuncts, but not under OR, not for ordering comparisons, partial-match prefixes, memo
  // columns or integers.
  TRecordCursor C(
      {{"V", tftVarchar, 8}, {"W", tftWideVarchar, 3}, {"M", tftMemo}, {"X", tftInteger}});
  struct TCase {
    const char* Filter;
    bool Partial;
    bool Expected;
  } Cases[] = {
      {"V = 'zzzzzzzz'", false, false},   {"V = 'zzzzzzzzz'", false, true},
      {"'zzzzzzzzz' = V", false, true},   {"X = 1 AND V = 'zzzzzzzzz'", false, true},
      {"V > 'zzzzzzzzz'", false, false},  {"V = 'zzzzzzzzz*'", true, false},
      {"'zzzzzzzzz*' = V", true, false},  {"W = 'abc'", false, false},
      {"W = 'abcd'", false, true},        {"M = 'longer than eight'", false, false},
      {"X = 123456789012", false, false}, {"V = 'zzzzzzzzz' OR X = 1", false, false},
  };
  for (const TCase& T : Cases) {
    TTolvanExpression E;
    E.ParseFilter(&C.Cursor, T.Filter, false, T.Partial);
    EXPECT_EQ(E.HasOversizedStringEquality(), T.Expected) << T.Filter;
  }
  // An empty expression reports false instead of failing.
  EXPECT_FALSE(TTolvanExpression().HasOversizedStringEquality());
}

// --- the condition array ----------------------------------------------------------------------

TEST(ScanConditionArray, ItemsAndErrors) {
  // Entry 0 is a key condition on index 7, then the same expression is added twice, giving three
  // entries.
  TTolvanScanSearchConditionArray A;
  TTolvanScanSearchCondition Key;
  Key.ConditionType = sctEqual;
  Key.IndexID = 7;
  A.AddCondition(Key); // an index without a key buffer is accepted
  TTolvanExpression E;
  A.AddExpression(&E);
  A.AddExpression(&E);
  EXPECT_EQ(A.Count(), 3);
  EXPECT_EQ(A.Items(1).Expression, &E);
  // Expression entries carry index ID -1 and the expression condition type.
  EXPECT_EQ(A.Items(1).IndexID, -1);
  EXPECT_EQ(A.Items(1).ConditionType, sctExpression);
  // Valid positions run from 0 to Count minus 1, so both 3 and -1 are rejected with the count in
  // the text.
  EXPECT_EQ(ErrorOf([&] { A.Delete(3); }),
            "Invalid item number - ItemNo = 3, ItemCount = 3 - Native error: 10413");
  EXPECT_EQ(ErrorOf([&] { A.Delete(-1); }),
            "Invalid item number - ItemNo = -1, ItemCount = 3 - Native error: 10413");
  // A default condition has neither an index ID nor an expression, so it is refused, just like a
  // null expression.
  TTolvanScanSearchCondition Neither;
  EXPECT_EQ(ErrorOf([&] { A.AddCondition(Neither); }),
            "Invalid scan condition - indexID = -1, count = 3 - Native error: 10388");
  EXPECT_EQ(ErrorOf([&] { A.AddExpression(nullptr); }),
            "Invalid scan condition - indexID = -1, count = 3 - Native error: 10388");
  TTolvanScanSearchCondition ExpressionOnly;
  ExpressionOnly.Expression = &E;
  // An entry with only an expression is accepted through AddCondition as well.
  A.AddCondition(ExpressionOnly);
  EXPECT_EQ(A.Count(), 4);
  // Deleting entry 0 shifts the rest down, so the first expression entry moves to position 0.
  A.Delete(0);
  EXPECT_EQ(A.Count(), 3);
  EXPECT_EQ(A.Items(0).Expression, &E);
  // Key conditions alone give nothing to extract.
  TTolvanScanSearchConditionArray Keys;
  // Extraction only takes comparisons out of expression entries, so this key condition stays
  // untouched and the list stays empty.
  Keys.AddCondition(Key);
  TTolvanIndexDefs Defs;
  AddIndex(Defs, "A", false, false);
  TTolvanExtractedComparisons List;
  Keys.ExtractIndexConditions(Defs, List);
  EXPECT_EQ(Keys.Count(), 1);
  EXPECT_EQ(List.Count(), 0);
  EXPECT_EQ(Keys.Items(0).ConditionType, sctEqual);
}

// Extraction must notice that both entries hold the same expression and take A = 1 only once.
// Otherwise the comparison would be detached twice.
TEST(ScanConditionArray, AnExpressionAddedTwiceIsExtractedOnce) {
  TRecordCursor C({{"A", tftInteger}, {"B", tftInteger}});
  TTolvanIndexDefs Defs;
  AddIndex(Defs, "A", false, false);
  auto E = std::make_unique<TTolvanExpression>();
  E->ParseFilter(&C.Cursor, "A = 1 AND B = 2", false, false);
  {
    TTolvanScanSearchConditionArray Conditions;
    Conditions.AddExpression(E.get());
    Conditions.AddExpression(E.get());
    TTolvanExtractedComparisons List;
    Conditions.ExtractIndexConditions(Defs, List);
    EXPECT_EQ(List.Count(), 1);
    // Two expression entries plus one key condition for A.
    EXPECT_EQ(Conditions.Count(), 3);
    // A = 1 is gone while B = 2 stays under the AND.
    EXPECT_EQ(Dump(*E), "(AND[i] (=[k] (FIELD[i] B) (CONST[i] SIGNEDINT64 2)))");
  }
  // The array freed neither copy; the list gave the comparison back.
  EXPECT_EQ(Dump(*E), "(AND[i] (=[k] (FIELD[i] A) (CONST[i] SIGNEDINT64 1)) (=[k] (FIELD[i] B) "
                      "(CONST[i] SIGNEDINT64 2)))");
  // With A = 1 and B = 2 the restored filter must accept the record, so the returned comparison is
  // live again.
  C.SetInt("A", 1);
  C.SetInt("B", 2);
  // The buffer is set before EvaluateBoolean so fields read this cursor's record bytes.
  E->SetRecordBuffer(C.Buffer);
  EXPECT_TRUE(E->EvaluateBoolean());
}

// Each public call checks its inputs and throws a numbered error: a field node without a cursor, a
// comparison whose two operands are both fields, and an index with no columns.
TEST(ScanConditionArray, ScanErrorsOfPublicCalls) {
  TRecordCursor C({{"A", tftInteger}});
  TTolvanIndexDefs Defs;
  TTolvanIndexDef& Index = AddIndex(Defs, "A", false, false);
  TTolvanIndexDefs NoColumns;
  TTolvanIndexDef& Empty = AddIndex(NoColumns, "A", false, false);
  Empty.SetColumnCount(0);
  // The expression outlives the list, which gives back to it.
  TTolvanExpression E;
  TTolvanScanSearchConditionArray Conditions;
  TTolvanExtractedComparisons List;
  TNode Unbound = Cmp(eoEqual, std::make_unique<TTolvanExprNodeField>(nullptr, "A", ""), Int(1));
  EXPECT_EQ(ErrorOf([&] { E.AddScanCondition(*Unbound, Index, Conditions, List); }),
            "Pointer is nil - Native error: 20054");
  TNode NoConstant = Cmp(eoEqual, C.Field("A"), C.Field("A"));
  EXPECT_EQ(ErrorOf([&] { E.AddScanCondition(*NoConstant, Index, Conditions, List); }),
            "Pointer is nil - Native error: 20055");
  TNode Good = Cmp(eoEqual, C.Field("A"), Int(1));
  EXPECT_EQ(ErrorOf([&] { E.AddScanCondition(*Good, Empty, Conditions, List); }),
            "Invalid index for search - Native error: 20057");
  // An index without columns is never indexable, while the same comparison on the real index is.
  EXPECT_FALSE(TTolvanExpression::IsIndexableComparison(*Good, Empty));
  EXPECT_TRUE(TTolvanExpression::IsIndexableComparison(*Good, Index));
  // A comparison the expression does not hold.
  E.SetRoot(Cmp(eoEqual, C.Field("A"), Int(2)));
  ASSERT_TRUE(E.AddScanCondition(*Good, Index, Conditions, List));
  EXPECT_EQ(ErrorOf([&] { E.RemoveUsedConditions(List); }),
            "Invalid index No (IndexOf) - Native error: 20059");
  // The single condition added before the failing removal remains.
  EXPECT_EQ(Conditions.Count(), 1);
}

// --- builders -------------------------------------------------------------------------------

TEST(Expression, BuildersFromForeignKeys) {
  // Child columns get object IDs 11 and 12, which the foreign key's column references carry
  // alongside their names. The index names the parent columns P1 and P2 in key order.
  TRecordCursor Parent({{"P1", tftInteger}, {"P2", tftVarchar, 5}});
  TRecordCursor Child({{"C1", tftInteger}, {"C2", tftVarchar, 5}});
  Child.Cursor.FieldDefs().Items(0).SetObjectID(11);
  Child.Cursor.FieldDefs().Items(1).SetObjectID(12);
  TTolvanIndexDef Index;
  Index.SetColumnCount(2);
  Index.Columns(0).SetName("P1");
  Index.Columns(1).SetName("P2");
  TTolvanConstraintDefForeignKey Key;
  Key.Columns().push_back(TTolvanObjectRef("C1", 11));
  Key.Columns().push_back(TTolvanObjectRef("C2", 12));

  TTolvanExpression E;
  Child.SetInt("C1", 5);
  Child.SetNull("C2");
  // Reads the child's key values and builds equalities on the parent's index columns. Null values
  // are left out, so a null C2 yields only P1 = 5.
  E.BuildFromIndexKey(&Parent.Cursor, Child.Cursor, Index, Key);
  EXPECT_EQ(Dump(E), "(= (FIELD[i] P1) (CONST INTEGER 5))");
  EXPECT_FALSE(E.KeepNullCodes());
  Child.SetStr("C2", "ab");
  E.BuildFromIndexKey(&Parent.Cursor, Child.Cursor, Index, Key);
  EXPECT_EQ(Dump(E), "(AND[i] (= (FIELD[i] P1) (CONST INTEGER 5)) (= (FIELD[i] P2) (CONST STRING "
                     "'ab')))");
  Child.SetNull("C1");
  Child.SetNull("C2");
  E.BuildFromIndexKey(&Parent.Cursor, Child.Cursor, Index, Key);
  // With every key value null no condition remains and the expression is empty.
  EXPECT_TRUE(E.IsEmpty());

  Parent.SetInt("P1", 7);
  Parent.SetNull("P2");
  // The reverse direction: parent values become conditions on the child's columns. The null P2 is
  // again left out under the default match type.
  E.BuildFromKeyFields(&Child.Cursor, Parent.Cursor, Index, Key);
  EXPECT_EQ(Dump(E), "(= (FIELD[i] C1) (CONST INTEGER 7))");
  // MATCH PARTIAL: a null column of the child agrees with any value, the parent's null only with
  // a null, and a child of nulls only refers to nothing.
  Key.SetMatchType(2);
  E.BuildFromKeyFields(&Child.Cursor, Parent.Cursor, Index, Key);
  EXPECT_FALSE(E.KeepNullCodes());
  // The tree requires each child column to be null or equal to the parent's value, and C2 to be
  // null because the parent's P2 is null. The last OR requires at least one child column to be
  // non-null.
  EXPECT_EQ(Dump(E), "(AND[i] (OR[i] (IS NULL (FIELD[i] C1)) (= (FIELD[i] C1) (CONST INTEGER 7))) "
                     "(IS NULL (FIELD[i] C2)) (OR[i] (IS NOT NULL (FIELD[i] C1)) (IS NOT NULL "
                     "(FIELD[i] C2))))");
  struct TChildRow {
    std::optional<int32_t> C1;
    std::optional<std::string> C2;
    bool Refers;
  };
  // Traced through the tree: 7 with null passes every conjunct. 8 fails the C1 test, "ab" fails IS
  // NULL on C2, and two nulls fail the final OR.
  const TChildRow Rows[] = {
      {7, std::nullopt, true},
      {8, std::nullopt, false},
      {7, "ab", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const TChildRow& Row : Rows) {
    if (Row.C1)
      Child.SetInt("C1", *Row.C1);
    else
      Child.SetNull("C1");
    if (Row.C2)
      Child.SetStr("C2", *Row.C2);
    else
      Child.SetNull("C2");
    // The buffer is set again each row because the record contents changed.
    E.SetRecordBuffer(Child.Buffer);
    // value_or turns a missing value into -1 or "-" in the failure message.
    EXPECT_EQ(E.EvaluateBoolean(), Row.Refers) << Row.C1.value_or(-1) << Row.C2.value_or("-");
  }
}

TEST(Expression, BuildLocate) {
  TRecordCursor C({{"A", tftInteger}, {"B", tftVarchar, 5}});
  TTolvanExpression E;
  // The field name " a " is trimmed and matched to A regardless of case.
  E.BuildLocate(&C.Cursor, " a ", Variant(int32_t(3)), true, false);
  EXPECT_EQ(Dump(E), "(=[i] (FIELD[i] A) (CONST[i] INTEGER 3))");
  EXPECT_FALSE(E.KeepNullCodes());
  // Several names are separated by ';' and need a variant array with one value each. A null value
  // becomes a null constant of no type.
  E.BuildLocate(&C.Cursor, "A;b", VarArrayOf({Variant::Null(), Variant("x")}), false, true);
  EXPECT_EQ(Dump(E), "(AND[i] (=[p] (FIELD[i] A) (CONST[p] NONE NULL)) (=[p] (FIELD[i] B) "
                     "(CONST[p] STRING 'x')))");
  // The name count and value count must agree. After the error the expression is left empty.
  EXPECT_EQ(ErrorOf([&] { E.BuildLocate(&C.Cursor, "A;B", Variant(int32_t(3)), false, false); }),
            "Count of FieldNames (2) not equal counts of KeyValues (1) - Native error: 30112");
  EXPECT_TRUE(E.IsEmpty());
  EXPECT_EQ(ErrorOf([&] { E.BuildLocate(&C.Cursor, "Q", Variant(int32_t(3)), false, false); }),
            "Field 'Q' not found - Native error: 30115");
  // Null orders below every value and equals a null.
  E.BuildLocate(&C.Cursor, "A", Variant::Null(), false, false);
  C.SetNull("A");
  E.SetRecordBuffer(C.Buffer);
  EXPECT_TRUE(E.EvaluateBoolean());
}

// --- parsing and evaluation -------------------------------------------------------------------

TEST(Expression, ParseAndEvaluate) {
  // A is the test column and L is a boolean field used to check null handling.
  TRecordCursor C({{"A", tftInteger}, {"L", tftBoolean}});
  TTolvanExpression E;
  // The text after "A = 1" is not part of the tree.
  E.ParseFilter(&C.Cursor, "A = 1 xyz", false, false);
  EXPECT_EQ(Dump(E), "(=[k] (FIELD[i] A) (CONST[i] SIGNEDINT64 1))");
  // Nested ANDs flatten into one AND. With the group on the left, the outer right conjunct comes
  // first and the group's conjuncts follow in their order.
  E.ParseFilter(&C.Cursor, "(A = 1 AND A = 2) AND A = 3", false, false);
  EXPECT_EQ(Dump(E), "(AND[i] (=[k] (FIELD[i] A) (CONST[i] SIGNEDINT64 3)) (=[k] (FIELD[i] A) "
                     "(CONST[i] SIGNEDINT64 1)) (=[k] (FIELD[i] A) (CONST[i] SIGNEDINT64 2)))");
  E.ParseFilter(&C.Cursor, "A = 1 AND (A = 2 AND A = 3)", false, false);
  EXPECT_EQ(Dump(E), "(AND[i] (=[k] (FIELD[i] A) (CONST[i] SIGNEDINT64 1)) (=[k] (FIELD[i] A) "
                     "(CONST[i] SIGNEDINT64 2)) (=[k] (FIELD[i] A) (CONST[i] SIGNEDINT64 3)))");
  E.ParseFilter(&C.Cursor, "((A = 1 AND A = 2) AND (A = 3 AND A = 4)) AND A = 5", false, false);
  // Groups nested two deep flatten as well: five comparisons, none of them an AND.
  EXPECT_EQ(E.Root()->ChildCount(), 5);
  for (int32_t I = 0; I < 5; ++I)
    EXPECT_NE(E.Root()->Child(I)->Operator(), eoAnd);

  // Evaluation reads the record and never writes it.
  C.SetInt("A", 3);
  // A copy of the record bytes is taken so any write during evaluation would show up in the
  // comparison below.
  const std::vector<uint8_t> Before = C.Record();
  E.ParseFilter(&C.Cursor, "A > 2 AND A < 4", false, false);
  E.SetRecordBuffer(C.Buffer);
  EXPECT_TRUE(E.EvaluateBoolean());
  EXPECT_EQ(C.Record(), Before);

  // A null condition is false; with keep-null it is the null.
  E.SetRoot(C.Field("L"));
  E.BindToCursor(&C.Cursor);
  C.SetNull("L");
  EXPECT_FALSE(E.EvaluateBoolean());
  // Evaluate(false) reports a null condition as false, while Evaluate(true) keeps it null.
  EXPECT_EQ(Show(*E.Evaluate(false)), "LOGICAL FALSE");
  EXPECT_EQ(Show(*E.Evaluate(true)), "LOGICAL NULL");
  // A null constant stays null in the tree.
  E.SetRoot(NullOf(tvtLogical));
  // Evaluation reports false, yet the constant node's own value stays null.
  EXPECT_EQ(Show(*E.Evaluate(false)), "LOGICAL FALSE");
  EXPECT_TRUE(E.IsNullConstant());
  EXPECT_TRUE(E.Root()->Value().IsNull());
  E.Clear();
  // An empty expression evaluates to no value at all, not to false.
  EXPECT_EQ(E.Evaluate(false), nullptr);
}

TEST(Expression, ErrorsWithTheirTexts) {
  TRecordCursor C({{"A", tftInteger}});
  TTolvanExpression E;
  // Evaluating an empty expression is an error.
  EXPECT_EQ(ErrorOf([&] { E.EvaluateBoolean(); }), "Value is Null - Native error: 30110");
  // A filter containing only a comment counts as blank.
  EXPECT_EQ(ErrorOf([&] { E.ParseFilter(&C.Cursor, "  -- nothing\n", false, false); }),
            "Blank SQL command - Native error: 30119");
  // Only the error number is checked because the rest of the text depends on the parameter
  // message.
  EXPECT_NE(ErrorOf([&] {
              E.ParseFilter(&C.Cursor, "A = :p", false, false);
            }).find("Native error: 30358"),
            std::string::npos);
  TTolvanLexer Lexer("A = 1", nullptr);
  Lexer.NextStatement();
  // This call consumes the whole condition, so the second call meets the end of the text at column
  // 5.
  E.ParseCondition(Lexer);
  EXPECT_EQ(ErrorOf([&] { E.ParseCondition(Lexer); }),
            "Unexpected end of SQL command found at line 1, column 5 - Native error: 30118");
  EXPECT_EQ(ErrorOf([&] { E.ParseValue(Lexer); }),
            "Unexpected end of SQL command found at line 1, column 5 - Native error: 30136");
  EXPECT_EQ(ErrorOf([&] {
              AnsiString F, T;
              // The root is not a field here, so asking for its name fails.
              E.GetFieldName(F, T);
            }),
            "Node is not field - Native error: 30198");
}

TEST(Expression, ShapeAndValueQuestions) {
  TRecordCursor C({{"A", tftVarchar, 12}});
  TTolvanExpression E;
  // Before any parse the expression is empty, with no type, size zero and no aggregate.
  EXPECT_TRUE(E.IsEmpty());
  EXPECT_EQ(E.GetDataType(), tftNone);
  EXPECT_EQ(E.GetDataSize(), 0);
  EXPECT_FALSE(E.HasAggregate());
  EXPECT_FALSE(E.HasCountStar());
  TTolvanLexer Lexer("t.A , 1", nullptr);
  Lexer.NextStatement();
  // No cursor, so "t.A" stays an unbound field that still records its table qualifier.
  E.SetCursor(nullptr);
  E.ParseValue(Lexer);
  EXPECT_TRUE(E.IsField());
  AnsiString Field, Table;
  E.GetFieldName(Field, Table);
  EXPECT_EQ(Field + "|" + Table, "A|t");
  TToken Token;
  // ParseValue stops before the comma, leaving it as the current token. NextToken moves on to the
  // constant 1.
  Lexer.CurrentToken(Token);
  EXPECT_EQ(Token.Kind, tktComma);
  Lexer.NextToken(Token);
  E.ParseValue(Lexer);
  EXPECT_TRUE(E.IsConstant());
  EXPECT_FALSE(E.IsNullConstant());
  TTolvanLexer Counting("COUNT(*)", nullptr);
  Counting.NextStatement();
  E.ParseValue(Counting);
  // COUNT(*) is both a count-star and an aggregate.
  EXPECT_TRUE(E.IsCountStar());
  EXPECT_TRUE(E.HasCountStar());
  EXPECT_TRUE(E.HasAggregate());
  E.BindToCursor(&C.Cursor);
  E.SetRoot(C.Field("A"));
  EXPECT_EQ(E.GetDataType(), tftVarchar);
  // A varchar of 12 reports a data size of 13, one more than its declared length.
  EXPECT_EQ(E.GetDataSize(), 13);
}

TEST(Expression, ParametersAndAliasesReachTheNodes) {
  TTolvanSQLParams Params;
  TTolvanSQLParam& P = Params.Add();
  P.SetName("p");
  P.Clear(tvtInteger);
  P.SetAsLargeInt(4);
  // Passing the parameter list to the lexer lets both :p references take p's integer value 4.
  TTolvanLexer Lexer("Total > :p AND Total < :p + 5", &Params);
  Lexer.NextStatement();
  TTolvanExpression E;
  E.ParseCondition(Lexer);
  std::vector<TTolvanExprNodeConst*> Found;
  E.CollectParams(Found);
  // Each use of the parameter is collected separately, so one name yields two nodes.
  ASSERT_EQ(Found.size(), 2u);
  EXPECT_EQ(Found[0]->ParamName(), "p");
  TTolvanSelectListItem Item;
  Item.TableName = "t";
  Item.FieldName = "amount";
  Item.Alias = "TOTAL";
  const TTolvanSelectListItem Items[] = {std::move(Item)};
  // The alias "TOTAL" matches the field Total regardless of case. Both references are replaced by
  // the aliased column t.amount, as the dump shows.
  E.ResolveSelectAliases(Items, 0);
  EXPECT_EQ(Dump(E), "(AND[i] (>[k] (FIELD[i] t.amount) (PARAM[i] :p INTEGER 4)) (<[k] (FIELD[i] "
                     "t.amount) (+[i] (PARAM[i] :p INTEGER 4) (CONST[i] SIGNEDINT64 5))))");
  // Called on a tree without subqueries; the test only requires it to return.
  E.ResetSubQueries(nullptr);
}

TEST(Expression, AssignOptionsCopiesOptionsAndParametersNotTheTree) {
  TParams Params;
  Params.CreateParam(ftInteger, "p");
  TTolvanExpression A, B;
  A.SetParams(&Params);
  A.SetCaseInsensitive(true);
  A.SetPartialCompare(true);
  A.SetKeepNullCodes(false);
  A.SetRoot(Int(1));
  B.SetRoot(Int(2));
  // Copies the three option flags and gives B its own parameter list with the same parameters. B's
  // tree is left as it was.
  B.AssignOptions(A);
  EXPECT_TRUE(B.CaseInsensitive());
  EXPECT_TRUE(B.PartialCompare());
  EXPECT_FALSE(B.KeepNullCodes());
  ASSERT_NE(B.Params(), nullptr);
  // A distinct pointer shows the parameters were duplicated, not shared.
  EXPECT_NE(B.Params(), A.Params());
  EXPECT_EQ(B.Params()->Items(0).Name(), "p");
  EXPECT_EQ(Dump(B), "(CONST[i] SIGNEDINT64 2)");
  TTolvanExpression None;
  // Assigning from a default expression clears B's parameters. The default has KeepNullCodes on.
  B.AssignOptions(None);
  EXPECT_EQ(B.Params(), nullptr);
  EXPECT_TRUE(None.KeepNullCodes());
}

// --- push-down ------------------------------------------------------------------------------

// Leaves L (a) and R (b) under a join J that shows both.
struct TJoinTree {
  // L is the first input and R the second, and J shows both columns, so a condition on a or b can
  // be routed to one side.
  TJoinTree() {
    L.AddColumn("a", "L", tftInteger);
    R.AddColumn("b", "R", tftInteger);
    J.AddColumn("a", "L", tftInteger);
    J.AddColumn("b", "R", tftInteger);
    J.AddInput(&L);
    J.AddInput(&R);
  }
  TFakeRowSource L, R, J;
};

// Parsed without a cursor, so fields are unbound until push-down or BindToAO resolves them.
std::unique_ptr<TTolvanExpression> Parsed(std::string_view Text) {
  auto E = std::make_unique<TTolvanExpression>();
  E->ParseFilter(nullptr, Text, false, false);
  return E;
}

// Inner and cross joins push each single-side condition into its leaf and keep a = b at the join.
// A left outer join pushes only into L, a right outer join only into R, and a full outer join
// keeps everything. In every case all conjuncts find a home, so E ends empty.
TEST(Expression, PushConditionsToJoins) {
  struct TCase {
    TTolvanJoinType Type;
    const char* Left;
    const char* Right;
    const char* Join;
  } Cases[] = {
      {jtInner, "a = 1", "b = 2", "a = b"},
      {jtCross, "a = 1", "b = 2", "a = b"},
      {jtLeftOuter, "a = 1", "-", "b = 2 AND a = b"},
      {jtRightOuter, "-", "b = 2", "a = 1 AND a = b"},
      {jtFullOuter, "-", "-", "a = 1 AND b = 2 AND a = b"},
  };
  // "-" marks a source that must end with no filter.
  auto Expect = [](const char* Text) {
    return std::string(Text) == "-" ? std::string("(no filter)") : Dump(Parsed(Text));
  };
  for (const TCase& T : Cases) {
    TJoinTree Tree;
    Tree.J.SetJoinType(T.Type);
    auto E = Parsed("a = 1 AND b = 2 AND a = b");
    E->PushConditionsToAO(&Tree.J, false);
    EXPECT_TRUE(E->IsEmpty());
    EXPECT_EQ(Dump(Tree.L.Filter()), Expect(T.Left)) << int(T.Type);
    EXPECT_EQ(Dump(Tree.R.Filter()), Expect(T.Right)) << int(T.Type);
    EXPECT_EQ(Dump(Tree.J.Filter()), Expect(T.Join)) << int(T.Type);
  }
}

// Top joins J with M. Conditions pass through J down to the leaves and are appended after the
// filters the leaves already hold. b = c spans J and M, so it stops at Top. x = 1 matches no
// column and stays in E under its AND.
TEST(Expression, PushConditionsDepthFirstKeepingExistingFilters) {
  TJoinTree Tree;
  Tree.J.SetJoinType(jtInner);
  TFakeRowSource M, Top;
  M.AddColumn("c", "M", tftInteger);
  for (const char* Name : {"a", "b", "c"})
    Top.AddColumn(Name, "", tftInteger);
  Top.SetJoinType(jtInner);
  Top.AddInput(&Tree.J);
  Top.AddInput(&M);
  Tree.L.Filter() = Parsed("a > 0");
  Tree.R.Filter() = Parsed("b > 0 AND b < 9");
  auto E = Parsed("c = 3 AND a = 1 AND b = c AND b = 2 AND x = 1");
  E->PushConditionsToAO(&Top, false);
  EXPECT_EQ(Dump(Tree.L.Filter()), Dump(Parsed("a > 0 AND a = 1")));
  EXPECT_EQ(Dump(Tree.R.Filter()), Dump(Parsed("b > 0 AND b < 9 AND b = 2")));
  EXPECT_EQ(Dump(M.Filter()), Dump(Parsed("c = 3")));
  EXPECT_EQ(Dump(Tree.J.Filter()), "(no filter)");
  EXPECT_EQ(Dump(Top.Filter()), Dump(Parsed("b = c")));
  EXPECT_EQ(Dump(*E), "(AND[i] " + Dump(Parsed("x = 1")) + ")");
  // Staying here takes only what the operator can evaluate, nothing goes deeper.
  TJoinTree Here;
  Here.J.SetJoinType(jtInner);
  auto F = Parsed("a = 1 AND b = 2 AND x = 1");
  // With true, J keeps the conditions it can evaluate itself and its leaves get nothing.
  F->PushConditionsToAO(&Here.J, true);
  EXPECT_EQ(Dump(Here.J.Filter()), Dump(Parsed("a = 1 AND b = 2")));
  EXPECT_EQ(Dump(Here.L.Filter()), "(no filter)");
  EXPECT_EQ(Dump(*F), "(AND[i] " + Dump(Parsed("x = 1")) + ")");
}

TEST(Expression, ExtractJoinFields) {
  TJoinTree Tree;
  // Equalities between a field of the first source and one of the second are removed and returned
  // as pairs. The return value is their count, and a = 1 stays behind.
  auto E = Parsed("a = b AND a = 1 AND R.b = L.a");
  std::vector<TTolvanSelectListItem> First, Second;
  EXPECT_EQ(E->ExtractJoinFields(&Tree.L, &Tree.R, First, Second), 2);
  ASSERT_EQ(First.size(), 2u);
  EXPECT_EQ(First[0].FieldName + "/" + Second[0].FieldName, "a/b");
  // The pair keeps the written order: "R.b = L.a" puts R.b in the first list and L.a in the
  // second.
  EXPECT_EQ(First[1].TableName + "." + First[1].FieldName, "R.b");
  EXPECT_EQ(Second[1].TableName + "." + Second[1].FieldName, "L.a");
  EXPECT_EQ(Dump(*E), "(AND[i] " + Dump(Parsed("a = 1")) + ")");
  auto Only = Parsed("b = a");
  EXPECT_EQ(Only->ExtractJoinFields(&Tree.L, &Tree.R, First, Second), 1);
  // Removing the only conjunct leaves the expression empty.
  EXPECT_TRUE(Only->IsEmpty());
  // A reference found on both sides.
  Tree.R.AddColumn("a", "R", tftInteger);
  EXPECT_EQ(ErrorOf([&] { Parsed("a = b")->ExtractJoinFields(&Tree.L, &Tree.R, First, Second); }),
            "Ambiguous field reference to 'a' - Native error: 10404");
  EXPECT_EQ(ErrorOf([&] { Parsed("b = a")->ExtractJoinFields(&Tree.L, &Tree.R, First, Second); }),
            "Ambiguous field reference to 'a' - Native error: 10405");
}

TEST(Expression, ExtractTableConditions) {
  TRecordCursor C({{"I", tftInteger}, {"V", tftVarchar, 5}});
  TFakeRowSource Leaf;
  Leaf.AddColumn("I", "T", tftInteger);
  Leaf.AddColumn("V", "T", tftVarchar, 6);
  Leaf.AddColumn("X", "T", tftInteger); // computed, not a column of the table
  // Gives the leaf the table's field definitions and cursor, against which taken conditions are
  // bound.
  Leaf.SetTable(&C.Cursor.FieldDefs(), &C.Cursor);
  C.SetInt("I", 1);
  C.SetStr("V", "a");
  struct TCase {
    const char* Filter;
    const char* Taken; // nil: nothing taken
    // Taken conjuncts name only table columns. They move into a new expression that keeps the
    // case-insensitive flag. Nothing to take gives nullptr.
    const char* Left;  // nil: the old expression is empty; a lone conjunct stays under its AND
  } Cases[] = {
      {"I = 1 AND X = 2 AND V = 'a'", "I = 1 AND V = 'a'", "X = 2 AND"},
      {"I = 1 AND V = 'a'", "I = 1 AND V = 'a'", nullptr},
      {"X = 2 AND I = 1", "I = 1", "X = 2 AND"},
      {"X = 2", nullptr, "X = 2"},
      {"I = 1", "I = 1", nullptr},
      {"X = 1 AND X = 2", nullptr, "X = 1 AND X = 2"},
  };
  for (const TCase& T : Cases) {
    auto E = Parsed(T.Filter);
    // Set before extraction so the check below can show the taken expression inherits it.
    E->SetCaseInsensitive(true);
    E->BindToAO(&Leaf);
    auto Taken = TTolvanExpression::ExtractTableConditions(*E, &Leaf);
    if (!T.Taken) {
      EXPECT_EQ(Taken, nullptr) << T.Filter;
    } else {
      ASSERT_NE(Taken, nullptr) << T.Filter;
      EXPECT_EQ(Dump(Taken), Dump(Parsed(T.Taken))) << T.Filter;
      EXPECT_TRUE(Taken->CaseInsensitive());
      Taken->SetRecordBuffer(C.Buffer);
      // The taken conditions must accept the record I = 1, V = 'a'.
      EXPECT_TRUE(Taken->EvaluateBoolean()) << T.Filter;
    }
    // A trailing " AND" marks an expected leftover that stays as a one-child AND.
    std::string Left = T.Left ? T.Left : "";
    if (Left.ends_with(" AND"))
      Left = "(AND[i] " + Dump(Parsed(Left.substr(0, Left.size() - 4))) + ")";
    else if (!Left.empty())
      Left = Dump(Parsed(Left));
    EXPECT_EQ(Dump(*E), T.Left ? Left : "(EMPTY)") << T.Filter;
  }
}

TEST(Expression, ExtractTableConditionsThatCannotBindLeavesTheFilter) {
  TRecordCursor C({{"I", tftInteger}});
  // The leaf believes its table has Q; the cursor does not.
  TTolvanFieldDefs Claimed;
  for (const char* Name : {"I", "Q"}) {
    TTolvanFieldDef& F = Claimed.AddNew();
    F.SetName(Name);
    F.SetType(tftInteger, 0);
  }
  TFakeRowSource Leaf;
  Leaf.AddColumn("I", "T", tftInteger);
  Leaf.AddColumn("Q", "T", tftInteger);
  Leaf.AddColumn("X", "T", tftInteger);
  // The extraction is tried with the real cursor and with no cursor. Binding Q fails either way.
  for (TTolvanCursor* Cursor :
       {static_cast<TTolvanCursor*>(&C.Cursor), static_cast<TTolvanCursor*>(nullptr)}) {
    Leaf.SetTable(&Claimed, Cursor);
    for (const char* Filter : {"I = 1 AND X = 3 AND Q = 2", "Q = 2"}) {
      auto E = Parsed(Filter);
      // Bound to the leaf first, so the leaf's claimed Q resolves there.
      E->BindToAO(&Leaf);
      const std::string Before = Dump(*E);
      // The call must throw, and the check below shows the filter is unchanged afterwards.
      EXPECT_NE(ErrorOf([&] { TTolvanExpression::ExtractTableConditions(*E, &Leaf); }), "no error");
      EXPECT_EQ(Dump(*E), Before);
      // Still bound to the operator.
      Leaf.SetCurrentRow(Leaf.AddRow());
      // Evaluation still works, showing the failed extraction did not rebind the filter to the
      // table.
      E->Evaluate(false);
    }
  }
}

} // namespace
} // namespace tolvan::test
