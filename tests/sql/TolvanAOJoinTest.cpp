// The join operator: construction and its codes, NATURAL, result names, the inner, outer and
// full runs on both probe paths, the match condition against a brute-force model, and what a
// run leaves on the probed cursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "components/TolvanDataSet.h"
#include "foundation/TolvanExcept.h"
#include "schema/TolvanCursor.h"
#include "schema/TolvanSQLParams.h"
#include "schema/expr/TolvanExpression.h"
#include "sql/TolvanAOJoin.h"
#include "sql/TolvanAOTable.h"
#include "sql/TolvanJoinHash.h"
#include "storage/TolvanDatabaseData.h"
#include "storage/local/TolvanLocalCursor.h"
#include "tests/schema/support/FakeExprServices.h"
#include "tests/sql/support/TestAO.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

using TItems = std::vector<std::pair<std::string, std::string>>; // table, field

// Builds the pair list the join constructor takes, one select-list item per table and field, in
// the given order; an empty list gives an empty set of fields, as the cross and NATURAL joins use.
TTolvanFields Fields(const TItems& Items) {
  TTolvanFields F;
  for (const auto& [Table, Field] : Items) {
    TTolvanSelectListItem I;
    I.TableName = Table;
    I.FieldName = Field;
    F.Add(std::move(I));
  }
  return F;
}

// Sets the operator's select list from table and field pairs; the second argument is the index of
// the last item, as the star case below passes 0 for its single item.
void Select(TTolvanAO& Op, const TItems& Items) {
  std::vector<TTolvanSelectListItem> List;
  for (const auto& [Table, Field] : Items) {
    TTolvanSelectListItem& I = List.emplace_back();
    I.TableName = Table;
    I.FieldName = Field;
  }
  Op.SetSelectList(List, int32_t(List.size()) - 1, false);
}

// A leaf over a MEMORY table; with Indexed its copy carries an index on that column.
std::unique_ptr<TTolvanAO> Leaf(std::string_view Table, std::string_view Indexed = {}) {
  // The index comes from an order-by on the column with an empty index name, so the leaf's copy is
  // kept in that column's order.
  auto L = std::make_unique<TTestAOLeaf>(Table);
  if (!Indexed.empty()) {
    TTolvanSortSpecification S;
    S.FieldName = Indexed;
    L->SetOrderBy(std::span(&S, 1), "");
  }
  return L;
}

// A table leaf over a MEMORY table, handing on the table itself.
std::unique_ptr<TTolvanAO> Live(std::string_view Table, std::string_view Filter = {}) {
  // Filter is parsed as a condition and set on the leaf, which hands it to its table's cursor when
  // the join prepares it.
  auto L = std::make_unique<TTolvanAOTable>("", "", Table, "", "", nullptr, true, true, "");
  if (!Filter.empty())
    L->SetFilter(ParsedCondition(Filter));
  return L;
}

// Fields may name several columns separated by ";", as in "a;id". The index is named from the
// table and fields, and DescFields and CaseInsFields pick the columns that sort descending or
// ignore case.
void AddIndex(std::string_view Table, std::string_view Fields, TIndexOptions Options,
              std::string_view DescFields = {}, std::string_view CaseInsFields = {}) {
  // A new component bound by name to the in-memory table, so the index lands on the same table the
  // leaves open later.
  TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
  T->SetInMemory(true);
  T->SetTableName(Table);
  T->AddIndex(std::string(Table) + "_" + std::string(Fields), Fields, Options, DescFields,
              CaseInsFields);
}

// The table's use count, read through a cursor of its own.
int32_t UseCount(std::string_view Table) {
  // Gives -1 when the cursor is not a local one or has no table data, so a missing table shows as
  // -1 and not 0.
  TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
  T->SetInMemory(true);
  T->SetTableName(Table);
  T->Open();
  auto* C = dynamic_cast<TTolvanLocalCursor*>(T->Cursor());
  return C && C->TableData() ? C->TableData()->UseCount() : -1;
}

// LF and RF are locals, so the pointers handed to the constructor are valid only for that call.
std::unique_ptr<TTolvanAOJoin> Join(TTolvanJoinType Type, const TItems& LeftItems,
                                    const TItems& RightItems, std::unique_ptr<TTolvanAO> L,
                                    std::unique_ptr<TTolvanAO> R, bool Natural = false) {
  TTolvanFields LF = Fields(LeftItems), RF = Fields(RightItems);
  return std::make_unique<TTolvanAOJoin>(std::move(L), std::move(R), Type, Natural, &LF, &RF);
}

// The result's rows, each its values by text ("-" for null) joined by ",".
std::vector<std::string> Rows(TTolvanAO& Op) {
  // Values are read from the result dataset while the operator is moved with First, Eof and Next,
  // so the dataset must follow the operator's current row. For example, t.a "p" with a null u.b
  // gives "p,-".
  TTolvanDataSet& D = *Op.ResultDataSet();
  const int32_t Count = D.Cursor()->VisibleFieldDefs().Count();
  std::vector<std::string> Out;
  TTolvanVariant V;
  for (Op.First(); !Op.Eof(); Op.Next()) {
    std::string S;
    for (int32_t I = 0; I < Count; ++I) {
      D.GetFieldValue(V, I, false, false);
      S += (I ? "," : "") + (V.IsNull() ? std::string("-") : std::string(V.GetAsString()));
    }
    Out.push_back(S);
  }
  return Out;
}

// Takes a copy and sorts it, for comparisons where the join's row order is not fixed.
std::vector<std::string> Sorted(std::vector<std::string> V) {
  std::sort(V.begin(), V.end());
  return V;
}

// Counts the tables of the TEMP database, or -1 when it is not found; failing runs compare this
// before and after.
int32_t TempTables() {
  TTolvanDatabaseData* Temp = FindDatabaseData(false, true, "TEMP", u"");
  return Temp ? Temp->TableCount() : -1;
}

std::string Names(TTolvanAO& Op) {
  std::string S;
  for (const AnsiString& N : Op.ResultFieldNames())
    S += (S.empty() ? "" : ",") + N;
  return S;
}

// Every column of both tables, t's first, in the same layout as the model rows that Expected
// builds.
const TItems AllColumns = {{"t", "id"}, {"t", "a"}, {"t", "x"},
                           {"u", "id"}, {"u", "b"}, {"u", "y"}};

// t and u share the column name id (INTEGER in t, SMALLINT in u); a and b are texts with case
// variants; both have nulls and duplicate keys.
class AOJoin : public AOTest {
protected:
  // A model row: Id, Text and Flag stand for id, a and x in t and for id, b and y in u, and
  // nullopt stands for SQL null.
  struct TRow {
    std::optional<int> Id;
    std::string Text;
    std::optional<int> Flag;
  };
  // Ids 1, 2, 3, null and 2: id 2 appears twice, with texts "q" and "Q".
  std::vector<TRow> T = {
      {1, "p", 1}, {2, "q", 0}, {3, "r", 1}, {std::nullopt, "s", 1}, {2, "Q", 1}};
  // Ids 2, 2, 4, 1 and null; row 4 and the null row match nothing in T, and the row with id 1 has
  // a null flag.
  std::vector<TRow> U = {
      {2, "P", 1}, {2, "q", 0}, {4, "x", 1}, {1, "p", std::nullopt}, {std::nullopt, "n", 1}};

  // Converts model rows to table cells; an empty optional becomes a default cell, which the tables
  // hold as null.
  static std::vector<std::vector<TTestCell>> Cells(const std::vector<TRow>& Rows) {
    std::vector<std::vector<TTestCell>> Out;
    for (const TRow& R : Rows)
      Out.push_back({R.Id ? TTestCell(int64_t(*R.Id)) : TTestCell(), TTestCell(R.Text),
                     R.Flag ? TTestCell(int64_t(*R.Flag)) : TTestCell()});
    return Out;
  }

  // Tests that add an index call this again at the start of each case, so each case begins from
  // these three tables.
  void SetUp() override {
    MakeMemoryTable("t", {{"id"}, {"a", tftVarchar, 6}, {"x"}}, Cells(T));
    MakeMemoryTable("u", {{"id", tftSmallInt}, {"b", tftVarchar, 6}, {"y"}}, Cells(U));
    MakeMemoryTable("empty", {{"id"}, {"c", tftVarchar, 6}});
  }

  // A null row gives "-,-,-", the three nulls of a null-extended side in Rows' format.
  static std::string Text(const TRow* R) {
    if (!R)
      return "-,-,-";
    return (R->Id ? std::to_string(*R->Id) : "-") + "," + R->Text + "," +
           (R->Flag ? std::to_string(*R->Flag) : "-");
  }

  // The rows SQL gives for T <Type> JOIN U ON <pairs> AND <On>, over the model.
  using TMatch = std::function<bool(const TRow&, const TRow&)>;
  // A nested loop over T and U: each pair that On accepts is emitted, and rows with no partner are
  // then null-extended as the join type requires, U's only after all of T. For example, with
  // SameId as On, T's row 3 has no partner, so a left join adds "3,r,1,-,-,-", and U's row 4 gives
  // "-,-,-,4,x,1" for a right or full join. The result is sorted, so only the multiset of rows is
  // compared.
  std::vector<std::string> Expected(TTolvanJoinType Type, const TMatch& On) const {
    std::vector<std::string> Out;
    std::vector<bool> UMatched(U.size(), false);
    for (const TRow& A : T) {
      bool Any = false;
      for (size_t J = 0; J < U.size(); ++J)
        if (On(A, U[J])) {
          Out.push_back(Text(&A) + "," + Text(&U[J]));
          Any = true;
          UMatched[J] = true;
        }
      if (!Any && (Type == jtLeftOuter || Type == jtFullOuter))
        Out.push_back(Text(&A) + "," + Text(nullptr));
    }
    for (size_t J = 0; J < U.size(); ++J)
      if (!UMatched[J] && (Type == jtRightOuter || Type == jtFullOuter))
        Out.push_back(Text(nullptr) + "," + Text(&U[J]));
    return Sorted(Out);
  }
};

// False when either side is null, so two null ids never match, as with SQL equality.
bool SameId(const std::optional<int>& A, const std::optional<int>& B) { return A && B && *A == *B; }

// --- construction ------------------------------------------------------------------------------

TEST_F(AOJoin, ConstructionCodes) {
  // Each case gives the pair lists, NATURAL, the right-hand table, and the message and native code
  // that construction must raise.
  struct TCase {
    TTolvanJoinType Type;
    TItems Left, Right;
    bool Natural;
    const char* Table2;
    int32_t Code;
    std::string Error;
  } Cases[] = {
      {jtInner,
       {{"t", "id"}, {"t", "a"}},
       {{"u", "id"}},
       false,
       "u",
       10330,
       "Error - different lists length. L1 = 2, L2 = 1"},
      {jtInner,
       {{"t", "nope"}},
       {{"u", "id"}},
       false,
       "u",
       10331,
       "Invalid field for join operation. Table name = 't', FieldName = 'nope', i = 0, "
       "FieldExists = 0"},
      {jtLeftOuter,
       {{"", "id"}},
       {{"u", "id"}},
       false,
       "u",
       10331,
       "Invalid field for join operation. Table name = '', FieldName = 'id', i = 0, "
       "FieldExists = 2"},
      {jtInner,
       {{"t", "id"}, {"t", "a"}},
       {{"u", "id"}, {"t", "b"}},
       false,
       "u",
       10332,
       "Invalid field for join operation. Table name = 't', FieldName = 'b', i = 1, "
       "FieldExists = 0"},
      {jtRightOuter, {}, {}, false, "u", 10333, "Empty field list, item count = 0"},
      {jtFullOuter, {}, {}, true, "empty", 10333, "Empty field list, item count = 0"},
      {jtInner,
       {{"t", "id"}},
       {{"t", "a"}},
       false,
       "u",
       10334,
       "Both join fields are from the same table. Field1 = 'id', Field2 = 'a', No1 = 0, No2 = "
       "1."},
  };
  // "empty" is rebuilt with columns k and c, so it shares no column name with t; a NATURAL join of
  // the two therefore has no pairs and raises the empty-list code.
  for (const TCase& C : Cases) {
    MakeMemoryTable("empty", {{"k"}, {"c", tftVarchar, 6}});
    // ErrorOf gives the raised message, or "no error", and the message ends with the native code.
    // Case 2 names a field t lacks, case 3 an unqualified id that both children have, case 4 a
    // second pair on t.b, which does not exist, and the last case two fields of t.
    EXPECT_EQ(ErrorOf([&] { Join(C.Type, C.Left, C.Right, Leaf("t"), Leaf(C.Table2), C.Natural); }),
              C.Error + " - Native error: " + std::to_string(C.Code));
  }
  // A cross join takes no pairs, and its lists may differ.
  EXPECT_EQ(ErrorOf([&] { Join(jtCross, {{"t", "id"}}, {}, Leaf("t"), Leaf("u")); }), "no error");
}

// The first pair is given as u.b and t.a and must be turned so that the left list holds t's field.
// The join's fields are numbered t.id 0, t.a 1, t.x 2, u.id 3, u.b 4, u.y 5, which gives the
// expected numbers.
TEST_F(AOJoin, PairsAreOrientedLeftFirstAndNamedByTheChildren) {
  auto J =
      Join(jtInner, {{"u", "b"}, {"t", "id"}}, {{"t", "a"}, {"u", "id"}}, Leaf("t"), Leaf("u"));
  ASSERT_EQ(J->LeftJoinFields().Count(), 2);
  EXPECT_EQ(J->LeftJoinFields()[0], 1); // t.a, swapped in
  EXPECT_EQ(J->RightJoinFields()[0], 4);
  EXPECT_EQ(J->LeftJoinFields()[1], 0);
  EXPECT_EQ(J->RightJoinFields()[1], 3);
  EXPECT_EQ(J->LeftJoinNames().Strings(0), "a");
  EXPECT_EQ(J->RightJoinNames().Strings(0), "b");
  EXPECT_EQ(J->RightJoinNames().Strings(1), "id");
  EXPECT_EQ(J->JoinType(), jtInner);
  // The pair fields are visible; the others stay hidden until selected.
  EXPECT_FALSE(J->FieldLink(1).Hidden);
  EXPECT_TRUE(J->FieldLink(2).Hidden);
}

// id is the only name t and u share, so NATURAL makes one pair, fields 0 and 3, and keeps both id
// columns visible in the join and in each child.
TEST_F(AOJoin, NaturalPairsTheCommonNames) {
  auto J = Join(jtInner, {}, {}, Leaf("t"), Leaf("u"), true);
  ASSERT_EQ(J->LeftJoinFields().Count(), 1);
  EXPECT_EQ(J->LeftJoinFields()[0], 0);
  EXPECT_EQ(J->RightJoinFields()[0], 3);
  EXPECT_FALSE(J->FieldLink(0).Hidden);
  EXPECT_FALSE(J->FieldLink(3).Hidden);
  EXPECT_FALSE(J->Left()->FieldLink(0).Hidden);
  EXPECT_FALSE(J->Right()->FieldLink(0).Hidden);
  Select(*J, AllColumns);
  J->Prepare(true);
  EXPECT_EQ(Sorted(Rows(*J)),
            Expected(jtInner, [](const TRow& A, const TRow& B) { return SameId(A.Id, B.Id); }));
}

// With the star, u's id takes the name id_1 after t's id. When only u.id is selected it keeps the
// plain name, and selecting both ids gives id and id_1.
TEST_F(AOJoin, SharedNamesShowAsIdAndId1UnlessOnlyOneIsSelected) {
  struct TCase {
    TItems Select;
    const char* Names;
  } Cases[] = {
      {{}, "id,a,x,id_1,b,y"},
      {{{"u", "id"}, {"t", "a"}}, "id,a"},
      {{{"t", "id"}, {"u", "id"}}, "id,id_1"},
  };
  for (const TCase& C : Cases) {
    auto J = Join(jtInner, {{"t", "id"}}, {{"u", "id"}}, Leaf("t"), Leaf("u"));
    if (C.Select.empty()) {
      std::vector<TTolvanSelectListItem> Star(1);
      Star[0].AllFields = true;
      J->SetSelectList(Star, 0, false);
    } else {
      Select(*J, C.Select);
    }
    J->Prepare(true);
    EXPECT_EQ(Names(*J), C.Names);
  }
}

// --- runs --------------------------------------------------------------------------------------

TEST_F(AOJoin, LeftJoinKeepsTheUnmatchedRowWithNulls) {
  // t3 has ids 1, 5 and 4, and u has one row each for 1 ("p") and 4 ("x"), so only id 5 is
  // null-extended. The rows come out in t3's order because the left side drives.
  MakeMemoryTable("t3", {{"id"}, {"a", tftVarchar, 6}},
                  {{int64_t(1), std::string("one")},
                   {int64_t(5), std::string("five")},
                   {int64_t(4), std::string("four")}});
  auto J = Join(jtLeftOuter, {{"t3", "id"}}, {{"u", "id"}}, Leaf("t3"), Leaf("u"));
  Select(*J, {{"t3", "a"}, {"u", "b"}});
  J->Prepare(true);
  // In t3's order; u's duplicates of nothing here.
  EXPECT_EQ(Rows(*J), (std::vector<std::string>{"one,p", "five,-", "four,x"}));
  EXPECT_TRUE(J->LeftDrives());
}

// t and u both have five rows, and t drives. Trace: p (1) meets u's p; q (2) meets P and q in u's
// order; r (3) and s (null) meet nothing; Q (2) meets P and q.
TEST_F(AOJoin, OuterJoinsWithDuplicatesOnTheProbedSide) {
  // t drives (fewer or as many rows); u holds id 2 twice.
  auto Left = Join(jtLeftOuter, {{"t", "id"}}, {{"u", "id"}}, Leaf("t"), Leaf("u"));
  Select(*Left, {{"t", "a"}, {"u", "b"}});
  Left->Prepare(true);
  EXPECT_EQ(Rows(*Left),
            (std::vector<std::string>{"p,p", "q,P", "q,q", "r,-", "s,-", "Q,P", "Q,q"}));

  // FULL: the driving rows in order (matched pairs, or null-extended), then u's rows that matched
  // nothing, in u's order, each once.
  auto Full = Join(jtFullOuter, {{"t", "id"}}, {{"u", "id"}}, Leaf("t"), Leaf("u"));
  Select(*Full, {{"t", "a"}, {"u", "b"}});
  Full->Prepare(true);
  EXPECT_TRUE(Full->LeftDrives());
  EXPECT_EQ(Rows(*Full), (std::vector<std::string>{"p,p", "q,P", "q,q", "r,-", "s,-", "Q,P", "Q,q",
                                                   "-,x", "-,n"}));
}

TEST_F(AOJoin, RightJoinDrivesFromTheRight) {
  // u drives, in u's order, and each u row's partners follow t's order: P (2) gives q and Q, q (2)
  // gives q and Q, x has none, p (1) gives p, and n (null) has none.
  auto J = Join(jtRightOuter, {{"t", "id"}}, {{"u", "id"}}, Leaf("t"), Leaf("u"));
  Select(*J, {{"t", "a"}, {"u", "b"}});
  J->Prepare(true);
  EXPECT_FALSE(J->LeftDrives());
  EXPECT_EQ(Rows(*J), (std::vector<std::string>{"q,P", "Q,P", "q,q", "Q,q", "-,x", "p,p", "-,n"}));
}

TEST_F(AOJoin, InnerJoinOverAnEmptyProbedSideReadsNoFurther) {
  // The empty side has the usable index, so it is probed.
  auto J = Join(jtInner, {{"t", "id"}}, {{"empty", "id"}}, Leaf("t"), Leaf("empty", "id"));
  // The tree is kept after the run, and the test then reads the left child's dataset.
  J->SetKeepForRerun();
  Select(*J, {{"t", "a"}});
  J->Prepare(true);
  EXPECT_TRUE(Rows(*J).empty());
  EXPECT_TRUE(J->LeftDrives());
  EXPECT_EQ(J->LastProbePath(), TTolvanAOJoin::TProbePath::Index);
  EXPECT_FALSE(J->Left()->ResultDataSet()->Eof());
}

TEST_F(AOJoin, TextPairsCompareWithCaseAndNullsMatchNothing) {
  // Texts compare with case. t has p, q, r, s and Q, and u has P, q, x, p and n, so only p with p
  // (ids 1 and 1) and q with q (ids 2 and 2) match, and Q does not meet q.
  auto J = Join(jtInner, {{"t", "a"}}, {{"u", "b"}}, Leaf("t"), Leaf("u"));
  Select(*J, {{"t", "id"}, {"u", "id"}});
  J->Prepare(true);
  EXPECT_EQ(Sorted(Rows(*J)), (std::vector<std::string>{"1,1", "2,2"}));
}

TEST_F(AOJoin, OrderByIndexIsIgnoredOnAJoin) {
  auto J = Join(jtInner, {{"t", "id"}}, {{"u", "id"}}, Leaf("t"), Leaf("u"));
  Select(*J, {{"t", "a"}});
  // The index name exists nowhere and raises no error. The rows keep the driving order: p once, q
  // and Q twice each (u has two id-2 rows), and r and s not at all.
  J->SetOrderBy({}, "no_such_index");
  J->Prepare(true);
  EXPECT_EQ(Rows(*J), (std::vector<std::string>{"p", "q", "q", "Q", "Q"}));
}

TEST_F(AOJoin, CrossJoinNestsTheRightInTheLeft) {
  auto J = Join(jtCross, {}, {}, Leaf("t"), Leaf("u"));
  Select(*J, {{"t", "a"}, {"u", "b"}});
  J->Prepare(true);
  // 5 times 5 rows, with the right nested in the left: the first five pair t's p with every u row
  // in u's order, and the sixth starts q.
  const std::vector<std::string> R = Rows(*J);
  ASSERT_EQ(R.size(), T.size() * U.size());
  EXPECT_EQ(std::vector<std::string>(R.begin(), R.begin() + 6),
            (std::vector<std::string>{"p,P", "p,q", "p,x", "p,p", "p,n", "q,P"}));
  // One empty side leaves a cross join with no rows.
  auto Empty = Join(jtCross, {}, {}, Leaf("t"), Leaf("empty"));
  Empty->Prepare(true);
  EXPECT_TRUE(Rows(*Empty).empty());
}

TEST_F(AOJoin, TheDrivingSide) {
  // t3 has two rows and u five.
  MakeMemoryTable("t3", {{"id"}, {"a", tftVarchar, 6}},
                  {{int64_t(1), std::string("one")}, {int64_t(2), std::string("two")}});
  struct TCase {
    TTolvanJoinType Type;
    const char *Left, *Right, *Indexed;
    bool LeftDrives;
  } Cases[] = {
      {jtInner, "t3", "u", "", true},       {jtInner, "u", "t3", "", false},
      {jtFullOuter, "u", "t3", "", false},  {jtInner, "t3", "u", "t3", false},
      {jtInner, "u", "t3", "u", false},     {jtLeftOuter, "u", "t3", "", true},
      {jtRightOuter, "t3", "u", "", false}, {jtRightOuter, "t3", "u", "u", false},
  };
  for (const TCase& C : Cases) {
    // Only the table named in Indexed gets an index on id.
    auto Side = [&](const char* Table) {
      return Leaf(Table, std::string_view(C.Indexed) == Table ? "id" : "");
    };
    auto J = Join(C.Type, {{C.Left, "id"}}, {{C.Right, "id"}}, Side(C.Left), Side(C.Right));
    J->Prepare(true);
    EXPECT_EQ(J->LeftDrives(), C.LeftDrives) << C.Type << " " << C.Left << " " << C.Indexed;
  }
}

// Two indexed sides, one eight times the other: the larger drives through a hash of the smaller
// when most of its first rows match, else the smaller probes the larger's index. The rows are
// the nested reading's either way.
TEST_F(AOJoin, ALargeSideThatMostlyMatchesDrives) {
  // First 0 makes every big row match; First 15 makes a quarter match.
  for (int32_t First : {0, 15}) {
    SCOPED_TRACE(First);
    std::vector<std::vector<TTestCell>> BigRows, SmallRows;
    std::vector<std::string> Expected;
    // g is (I * 7) % 20, and 7 and 20 share no factor, so each g from 0 to 19 appears 8 times
    // among the 160 rows. Small holds First to First + 19, so with First 15 only g 15 to 19 match,
    // 40 rows in all.
    for (int32_t I = 0; I < 160; ++I) {
      const int32_t G = (I * 7) % 20;
      BigRows.push_back({int64_t(I), int64_t(G)});
      if (G >= First && G < First + 20)
        Expected.push_back(std::to_string(I) + "," + std::to_string(G));
    }
    for (int32_t G = First; G < First + 20; ++G)
      SmallRows.push_back({int64_t(G)});
    MakeMemoryTable("big", {{"id"}, {"g"}}, BigRows);
    MakeMemoryTable("small", {{"g"}}, SmallRows);
    std::sort(Expected.begin(), Expected.end());
    // Both orders of the children, so the chosen driver depends on sizes and matches and not on
    // which child is left.
    for (bool BigLeft : {true, false}) {
      auto Big = Leaf("big", "g");
      auto Small = Leaf("small", "g");
      auto J = BigLeft ? Join(jtInner, {{"big", "g"}}, {{"small", "g"}}, std::move(Big),
                              std::move(Small))
                       : Join(jtInner, {{"small", "g"}}, {{"big", "g"}}, std::move(Small),
                              std::move(Big));
      Select(*J, {{"big", "id"}, {"small", "g"}});
      J->Prepare(true);
      EXPECT_EQ(Sorted(Rows(*J)), Expected);
      // True when the big side is the driving one, whichever child it is.
      const bool BigDrives = J->LeftDrives() == BigLeft;
      EXPECT_EQ(BigDrives, First == 0);
      EXPECT_EQ(J->LastProbePath(), First == 0 ? TTolvanAOJoin::TProbePath::Hash
                                               : TTolvanAOJoin::TProbePath::Index);
    }
  }
}

// The match condition (the ON remainder) decides with the pairs which rows match; the WHERE filter
// is tested on the produced rows. Checked against the model for every kind, on both probe paths.
TEST_F(AOJoin, MatchConditionAgainstTheModel) {
  // Each condition comes with its model predicate over t's row A and u's row B; TwoPairs adds the
  // pair t.a with u.b.
  struct TCondition {
    const char* On;
    bool TwoPairs;
    TMatch Model;
  } Conditions[] = {
      {"", false, [](const TRow& A, const TRow& B) { return SameId(A.Id, B.Id); }},
      {"t.x = 1", false,
       [](const TRow& A, const TRow& B) { return SameId(A.Id, B.Id) && A.Flag == 1; }},
      {"u.y = 1", false,
       [](const TRow& A, const TRow& B) { return SameId(A.Id, B.Id) && B.Flag == 1; }},
      {"t.x = u.y", false,
       [](const TRow& A, const TRow& B) { return SameId(A.Id, B.Id) && SameId(A.Flag, B.Flag); }},
      {"t.x = 1 AND u.y <> 0 AND t.a <> 'z'", false,
       [](const TRow& A, const TRow& B) {
         // "<>" is true against a null.
         return SameId(A.Id, B.Id) && A.Flag == 1 && (!B.Flag || *B.Flag != 0);
       }},
      {"", true,
       [](const TRow& A, const TRow& B) { return SameId(A.Id, B.Id) && A.Text == B.Text; }},
      {"t.x = 0", true,
       [](const TRow& A, const TRow& B) {
         return SameId(A.Id, B.Id) && A.Text == B.Text && A.Flag == 0;
       }},
  };
  // Each kind and each probe path is checked against the same model.
  const TTolvanJoinType Kinds[] = {jtInner, jtLeftOuter, jtRightOuter, jtFullOuter};
  using P = TTolvanAOJoin::TProbePath;
  for (const TCondition& C : Conditions)
    for (TTolvanJoinType Kind : Kinds)
      for (bool Indexed : {false, true}) {
        SCOPED_TRACE(std::string(C.On) + " kind " + std::to_string(Kind) +
                     (Indexed ? " indexed" : "") + (C.TwoPairs ? " two pairs" : ""));
        TItems L = {{"t", "id"}}, R = {{"u", "id"}};
        if (C.TwoPairs) {
          L.push_back({"t", "a"});
          R.push_back({"u", "b"});
        }
        // Only t's copy is indexed (on id, INTEGER): probed there, the index serves the
        // SMALLINT values of u exactly.
        auto J = Join(Kind, L, R, Leaf("t", Indexed ? "id" : ""), Leaf("u"));
        // An empty On leaves only the pairs as the match condition.
        if (*C.On)
          J->SetMatchCondition(ParsedCondition(C.On));
        Select(*J, AllColumns);
        J->Prepare(true);
        EXPECT_EQ(Sorted(Rows(*J)), Expected(Kind, C.Model));
        // t is probed exactly when the right side drives.
        const bool TProbed = !J->LeftDrives();
        // The index path is taken only when the indexed t is the probed side; every other run
        // probes through the hash.
        EXPECT_EQ(J->LastProbePath(), Indexed && TProbed ? P::Index : P::Hash);
        // A left outer join has to drive from t, so there the index cannot make t the probed side.
        if (Indexed && Kind != jtLeftOuter) {
          EXPECT_TRUE(TProbed);
        }
      }
}

TEST_F(AOJoin, WhereFilterTestsTheProducedRows) {
  // The match condition decides partners inside the left join, and the filter then tests each
  // produced row, null-extended ones included.
  auto J = Join(jtLeftOuter, {{"t", "id"}}, {{"u", "id"}}, Leaf("t"), Leaf("u"));
  J->SetMatchCondition(ParsedCondition("u.y = 1"));
  J->SetFilter(ParsedCondition("t.x = 1"));
  Select(*J, {{"t", "a"}, {"u", "b"}});
  J->Prepare(true);
  // p's partner fails the match condition: p is null-extended, not dropped; q fails WHERE.
  EXPECT_EQ(Rows(*J), (std::vector<std::string>{"p,-", "r,-", "s,-", "Q,P"}));
}

TEST_F(AOJoin, AChainOfJoinsWithTheConditionOnAnInnerJoinsHiddenColumn) {
  // v has ids 2, 1 and 2.
  MakeMemoryTable("v", {{"id"}, {"c", tftVarchar, 6}},
                  {{int64_t(2), std::string("v2")},
                   {int64_t(1), std::string("v1")},
                   {int64_t(2), std::string("w2")}});
  // Inner t-u rows: p with p (y null), q with P (y 1), q with q (y 0), Q with P (y 1) and Q with q
  // (y 0).
  auto Inner = Join(jtInner, {{"t", "id"}}, {{"u", "id"}}, Leaf("t"), Leaf("u"));
  // The outer join's pair is t.id with v.id, where t.id comes up through the inner join. Only rows
  // whose u.y is 1 reach v: q with P and Q with P each meet v2 and w2, and the rest are
  // null-extended, p included, even though v has id 1.
  auto J = Join(jtLeftOuter, {{"t", "id"}}, {{"v", "id"}}, std::move(Inner), Leaf("v"));
  // u.y is read by nothing else: the inner join must still carry it.
  J->SetMatchCondition(ParsedCondition("u.y = 1"));
  Select(*J, {{"t", "a"}, {"u", "b"}, {"v", "c"}});
  J->Prepare(true);
  EXPECT_EQ(Sorted(Rows(*J)), (std::vector<std::string>{"Q,P,v2", "Q,P,w2", "Q,q,-", "p,p,-",
                                                        "q,P,v2", "q,P,w2", "q,q,-"}));
}

TEST_F(AOJoin, AProbeLeavesTheProbedCursorAsItWas) {
  // Only t is indexed, so t is probed through its index and u drives.
  auto J = Join(jtInner, {{"t", "id"}}, {{"u", "id"}}, Leaf("t", "id"), Leaf("u"));
  J->SetKeepForRerun();
  Select(*J, {{"t", "a"}, {"u", "b"}});
  J->Prepare(true);
  // t's leaf has no filter, so after the run its cursor must hold no probe filter, dataset filter
  // or external filter.
  TTolvanCursor* Probed = J->Left()->ResultDataSet()->Cursor();
  EXPECT_EQ(J->LastProbePath(), TTolvanAOJoin::TProbePath::Index);
  EXPECT_EQ(Probed->ProbeFilter(), nullptr);
  EXPECT_EQ(Probed->Filter(), nullptr);
  EXPECT_EQ(Probed->ExternalFilter(), nullptr);
  // A second run over the kept tree gives the same rows.
  const std::vector<std::string> First = Sorted(Rows(*J));
  // The kept tree runs again on the same cursors; the probe filter must be gone after this run
  // too.
  J->Prepare(true);
  EXPECT_EQ(Sorted(Rows(*J)), First);
  EXPECT_EQ(J->Left()->ResultDataSet()->Cursor()->ProbeFilter(), nullptr);
}

TEST_F(AOJoin, AFailingRunEndsItsProbe) {
  // The failing run must leave no table behind in TEMP, on the hash path or the index path.
  const int32_t Before = TempTables();
  for (bool Indexed : {false, true}) {
    // Without an index t is probed through the hash, and with one through its index.
    auto J = Join(jtInner, {{"t", "id"}}, {{"u", "id"}}, Leaf("t", Indexed ? "id" : ""), Leaf("u"));
    J->SetKeepForRerun();
    // Fails on the first candidate whose y is 0.
    J->SetMatchCondition(ParsedCondition("1 / u.y = 1"));
    Select(*J, AllColumns);
    // u's row q has y 0, and a match candidate exists for it, since t has two rows with id 2.
    EXPECT_NE(ErrorOf([&] { J->Prepare(true); }), "no error");
    // A run that raised must not leave its result marked as built, and neither child may keep the
    // probe filter set during the run.
    EXPECT_FALSE(J->Materialised());
    for (TTolvanAO* Child : {J->Left(), J->Right()})
      EXPECT_EQ(Child->ResultDataSet()->Cursor()->ProbeFilter(), nullptr);
  }
  EXPECT_EQ(TempTables(), Before);
}

TEST_F(AOJoin, AKeptJoinRerunsWithNewValuesInItsMatchCondition) {
  // The parameter p starts as the integer 1 and is read when the condition is parsed.
  TTolvanSQLParams Params;
  TTolvanSQLParam& Param = Params.Add();
  Param.SetName("p");
  Param.Clear(tvtInteger);
  Param.SetAsLargeInt(1);
  // Builds a left join whose match condition is u.y = :p over the shared Params.
  auto Build = [&] {
    auto J = Join(jtLeftOuter, {{"t", "id"}}, {{"u", "id"}}, Leaf("t"), Leaf("u"));
    J->SetMatchCondition(ParsedCondition("u.y = :p", &Params));
    Select(*J, {{"t", "a"}, {"u", "b"}});
    return J;
  };
  auto Kept = Build();
  Kept->SetKeepForRerun();
  Kept->Prepare(true);
  // With p = 1, only u rows with y 1 are partners: q and Q meet P, p's partner has a null y, and r
  // and s have none.
  EXPECT_EQ(Rows(*Kept), (std::vector<std::string>{"p,-", "q,P", "r,-", "s,-", "Q,P"}));
  ASSERT_EQ(Kept->ParamNodes().size(), 1u);
  TTolvanVariant Zero(tvtInteger);
  Zero.SetAsInteger(0);
  // The kept tree gets the new value through its parameter node, and the fresh tree gets it from
  // Params when it parses.
  Kept->ParamNodes()[0]->SetValue(Zero);
  Param.SetAsLargeInt(0);
  Kept->Prepare(true);
  auto Fresh = Build();
  Fresh->Prepare(true);
  // The kept rerun must agree with a fresh build: with p = 0 only u's q row is a partner.
  EXPECT_EQ(Rows(*Kept), Rows(*Fresh));
  EXPECT_EQ(Rows(*Fresh), (std::vector<std::string>{"p,-", "q,q", "r,-", "s,-", "Q,q"}));
}

TEST_F(AOJoin, AKeptJoinRerunsTheSubQueriesOfItsMatchCondition) {
  TFakeExprServices Services;
  // The fake services answer sub-queries for the scope's lifetime; the sub-query named "bound"
  // gives the single row that Bound sets.
  TScopedExprServices Scope(&Services);
  // Replaces the sub-query's rows with the one value given.
  auto Bound = [&](int32_t Value) {
    Services.ClearSubQueryRows("bound");
    TTolvanVariant V(tvtInteger);
    V.SetAsInteger(Value);
    Services.AddSubQueryRow("bound", V);
  };
  Bound(1);
  // The tree is built by hand to hold a sub-query node, which the parser is not asked to make
  // here.
  auto J = Join(jtLeftOuter, {{"t", "id"}}, {{"u", "id"}}, Leaf("t"), Leaf("u"));
  // u.y = (sub-query)
  J->SetMatchCondition(
      TTolvanExpression::CreateWithRoot(std::make_unique<TTolvanExprNodeComparison>(
          eoEqual, std::make_unique<TTolvanExprNodeField>(nullptr, "y", "u"),
          std::make_unique<TTolvanExprNodeSubQuery>("bound", nullptr, true, "db", "s", false,
                                                    nullptr),
          true, false, false)));
  Select(*J, {{"t", "a"}, {"u", "b"}});
  J->SetKeepForRerun();
  J->Prepare(true);
  // With the sub-query giving 1, this is the same result as u.y = 1.
  EXPECT_EQ(Rows(*J), (std::vector<std::string>{"p,-", "q,P", "r,-", "s,-", "Q,P"}));
  Bound(0);
  // After the reset and rerun, the kept join compares against the new row 0 and gives the rows of
  // u.y = 0.
  J->ResetSubQueries(nullptr);
  J->Prepare(true);
  EXPECT_EQ(Rows(*J), (std::vector<std::string>{"p,-", "q,q", "r,-", "s,-", "Q,q"}));
}

// --- joins of table leaves -----------------------------------------------------------------------

// Over live tables the probed side is answered by its index when one serves the pair exactly,
// else by the hash; both give the model's rows.
TEST_F(AOJoin, LiveLeavesOnEitherProbePath) {
  using P = TTolvanAOJoin::TProbePath;
  // Each case gives the index to add (none when Table is empty), its options and case-insensitive
  // fields, the pairs, the kind, and the probe path the run must take.
  struct TCase {
    const char* Table;
    const char* Fields;
    TIndexOptions Options;
    const char* CaseIns;
    bool TwoPairs;
    TTolvanJoinType Kind;
    P Path;
  } Cases[] = {
      {"", "", 0, "", false, jtInner, P::Hash},
      {"t", "id", 0, "", false, jtInner, P::Index},
      {"t", "id", ixDescending, "", false, jtFullOuter, P::Index},
      {"t", "id", 0, "", false, jtRightOuter, P::Index},
      {"t", "id", 0, "", false, jtLeftOuter, P::Hash},
      // The INTEGER values of t do not all fit u's SMALLINT column: hashed.
      {"u", "id", 0, "", false, jtLeftOuter, P::Hash},
      {"t", "a", 0, "", true, jtRightOuter, P::Index},
      {"t", "a", ixCaseInsensitive, "", true, jtRightOuter, P::Hash},
      {"t", "a;id", 0, "a", true, jtFullOuter, P::Hash},
      {"t", "id;a", 0, "a", true, jtFullOuter, P::Index},
  };
  // The match condition is tried absent and as t.x = u.y; Extra is null when absent.
  const std::pair<const char*, TMatch> Conditions[] = {
      {"", nullptr},
      {"t.x = u.y", [](const TRow& A, const TRow& B) { return SameId(A.Flag, B.Flag); }},
  };
  for (const TCase& C : Cases)
    for (const auto& [On, Extra] : Conditions) {
      SCOPED_TRACE(std::string(C.Table) + "(" + C.Fields + ") kind " + std::to_string(C.Kind) +
                   " on " + On);
      // SetUp runs again before the case's index is added.
      SetUp();
      if (*C.Table)
        AddIndex(C.Table, C.Fields, C.Options, "", C.CaseIns);
      TItems L = {{"t", "id"}}, R = {{"u", "id"}};
      if (C.TwoPairs) {
        L.push_back({"t", "a"});
        R.push_back({"u", "b"});
      }
      auto J = Join(C.Kind, L, R, Live("t"), Live("u"));
      if (*On)
        J->SetMatchCondition(ParsedCondition(On));
      Select(*J, AllColumns);
      J->Prepare(true);
      const bool Two = C.TwoPairs;
      const TMatch& More = Extra;
      // The model matches on ids, on texts when there are two pairs, and on the extra condition
      // when there is one.
      EXPECT_EQ(Sorted(Rows(*J)), Expected(C.Kind, [&](const TRow& A, const TRow& B) {
                  return SameId(A.Id, B.Id) && (!Two || A.Text == B.Text) && (!More || More(A, B));
                }));
      EXPECT_EQ(J->LastProbePath(), C.Path);
    }
}

// Pairs of differing types compare in their common type (INTEGER 2 = FLOAT 2.0, 0 = -0.0, not
// 2.5); a driving value the probed column cannot hold exactly (a FLOAT, a longer text) takes the
// hash path, which compares the same way.
TEST_F(AOJoin, PairsOfDifferingTypes) {
  using P = TTolvanAOJoin::TProbePath;
  struct TCase {
    // Table and Index name the index to add, and Text picks the text pair over the numeric one.
    const char *Table, *Index;
    bool Text;
    P Path;
  } Cases[] = {
      {"", "", false, P::Hash}, {"t2", "i", false, P::Hash}, {"f", "d", false, P::Index},
      {"", "", true, P::Hash},  {"t2", "s", true, P::Hash},  {"f", "w", true, P::Index},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Table) + "." + C.Index);
    MakeMemoryTable("t2", {{"i"}, {"s", tftVarchar, 3}},
                    {{int64_t(2), std::string("abc")},
                     {int64_t(0), std::string("ab")},
                     {int64_t(3), std::string("x")}});
    MakeMemoryTable("f", {{"d", tftDouble}, {"w", tftVarchar, 8}},
                    {{2.0, std::string("abc")},
                     {2.5, std::string("abcd")},
                     {-0.0, std::string("ab")},
                     {TTestCell(), std::string("x")}});
    if (*C.Table)
      AddIndex(C.Table, C.Index, 0);
    auto J = C.Text ? Join(jtInner, {{"t2", "s"}}, {{"f", "w"}}, Live("t2"), Live("f"))
                    : Join(jtInner, {{"t2", "i"}}, {{"f", "d"}}, Live("t2"), Live("f"));
    Select(*J, {{"t2", "i"}, {"t2", "s"}, {"f", "w"}});
    J->Prepare(true);
    // Numeric trace: 2 meets 2.0 and 0 meets -0.0, while 3 meets nothing and 2.5 and null meet no
    // row. Text trace: abc, ab and x each meet their equal, and abcd meets nothing.
    EXPECT_EQ(Sorted(Rows(*J)), C.Text ? Sorted({"2,abc,abc", "0,ab,ab", "3,x,x"})
                                       : Sorted({"2,abc,abc", "0,ab,ab"}));
    EXPECT_EQ(J->LastProbePath(), C.Path);
  }
}

// Conditions pushed into the leaves become their tables' external filters; a full join's second
// phase walks the probed table under its filter and without the probe.
TEST_F(AOJoin, FullJoinOverLeavesWithPushedConditions) {
  for (bool Indexed : {false, true}) {
    SCOPED_TRACE(Indexed ? "index" : "hash");
    SetUp();
    // The index on u.y serves the pair t.x with u.y.
    if (Indexed)
      AddIndex("u", "y", 0);
    // The index on u.y does not serve the pair: a pair on y makes it serve.
    auto J =
        Join(jtFullOuter, {{"t", "x"}}, {{"u", "y"}}, Live("t", "id <> 3"), Live("u", "b <> 'x'"));
    J->SetKeepForRerun();
    Select(*J, {{"t", "a"}, {"u", "b"}});
    // The sources are locked around the run; the use counts checked at the end must be back to 0
    // after the unlock.
    J->LockSources();
    J->Prepare(true);
    J->UnlockSources();
    EXPECT_EQ(J->LastProbePath(),
              Indexed ? TTolvanAOJoin::TProbePath::Index : TTolvanAOJoin::TProbePath::Hash);
    // t without id 3: p(1) q(0) s(1) Q(1); u without x: P(1) q(0) p(-) n(1).
    EXPECT_EQ(Sorted(Rows(*J)), Sorted({"p,P", "p,n", "q,q", "s,P", "s,n", "Q,P", "Q,n", "-,p"}));
    // The run must leave the probe filter cleared and each leaf's pushed condition still set as
    // its cursor's external filter.
    for (TTolvanAO* Child : {J->Left(), J->Right()}) {
      TTolvanCursor* C = Child->ResultDataSet()->Cursor();
      EXPECT_EQ(C->ProbeFilter(), nullptr);
      EXPECT_NE(C->ExternalFilter(), nullptr);
    }
  }
  EXPECT_EQ(UseCount("t"), 0);
  EXPECT_EQ(UseCount("u"), 0);
}

// A join that looks at the probed table's cursor after every step of its run.
class TWatchedJoin : public TTolvanAOJoin {
public:
  using TTolvanAOJoin::TTolvanAOJoin;
  // The watched cursor and its expected external filter stay null until the test sets them, so
  // earlier runs are not watched.
  TTolvanCursor* Probed = nullptr;
  TTolvanExpression* External = nullptr;
  // StepsInProbe counts steps taken while a probe filter is set. Changed counts each time the
  // external filter was replaced, a dataset filter was set, or ClearFilter altered the probe.
  int32_t StepsInProbe = 0;
  int32_t Changed = 0;

  void LiveNext() override {
    TTolvanAOJoin::LiveNext();
    // No watch is set during the first Prepare.
    if (!Probed)
      return;
    if (Probed->ExternalFilter() != External || Probed->Filter())
      ++Changed;
    // Only steps taken inside a probe are tested; the base step has run first, so this sees the
    // cursor as that step left it.
    if (TTolvanExpression* Slot = Probed->ProbeFilter()) {
      ++StepsInProbe;
      // Clearing the dataset's filter leaves the join's probe alone.
      Probed->ClearFilter();
      if (Probed->ProbeFilter() != Slot)
        ++Changed;
    }
  }
};

TEST_F(AOJoin, TheProbedCursorKeepsItsFiltersAndClearFilterLeavesTheProbe) {
  AddIndex("t", "id", 0);
  TTolvanFields L = Fields({{"t", "id"}}), R = Fields({{"u", "id"}});
  // A right join drives from u, so t is probed through its index on id, and t's leaf carries the
  // condition id <> 3.
  TWatchedJoin J(Live("t", "id <> 3"), Live("u"), jtRightOuter, false, &L, &R);
  J.SetKeepForRerun();
  Select(J, {{"t", "a"}, {"u", "b"}});
  // The leaves hand their conditions to their cursors when the join prepares them; the watch
  // starts with the first step of the join's own run.
  J.Prepare(true);
  J.Probed = J.Left()->ResultDataSet()->Cursor();
  J.External = J.Probed->ExternalFilter();
  ASSERT_NE(J.External, nullptr);
  EXPECT_EQ(J.LastProbePath(), TTolvanAOJoin::TProbePath::Index);
  // The second run is watched: it must take some steps inside a probe, change nothing, and clear
  // the probe at its end.
  J.Prepare(true);
  EXPECT_GT(J.StepsInProbe, 0);
  EXPECT_EQ(J.Changed, 0);
  EXPECT_EQ(J.Probed->ProbeFilter(), nullptr);
  // The same rows as the right join without a filter, because the row t drops (r, id 3) had no
  // partner in u.
  EXPECT_EQ(Sorted(Rows(J)), Sorted({"q,P", "Q,P", "q,q", "Q,q", "-,x", "p,p", "-,n"}));
}

TEST_F(AOJoin, AFailingRunOverLeavesRestoresUseCounts) {
  // Neither probe path may leave a temporary table, a probe filter or a raised use count after a
  // run that raised.
  const int32_t Before = TempTables();
  for (bool Indexed : {false, true}) {
    SetUp();
    if (Indexed)
      AddIndex("t", "id", 0);
    auto J = Join(jtInner, {{"t", "id"}}, {{"u", "id"}}, Live("t"), Live("u"));
    J->SetMatchCondition(ParsedCondition("1 / u.y = 1"));
    Select(*J, AllColumns);
    // Locking the sources raises t's use count to 1 before the run.
    J->LockSources();
    EXPECT_EQ(UseCount("t"), 1);
    // The run fails once 1 / u.y reaches u's row q, whose y is 0.
    EXPECT_NE(ErrorOf([&] { J->Prepare(true); }), "no error");
    for (TTolvanAO* Child : {J->Left(), J->Right()})
      EXPECT_EQ(Child->ResultDataSet()->Cursor()->ProbeFilter(), nullptr);
    // After the unlock both use counts are back to 0, even though the run raised.
    J->UnlockSources();
    EXPECT_EQ(UseCount("t"), 0);
    EXPECT_EQ(UseCount("u"), 0);
  }
  EXPECT_EQ(TempTables(), Before);
}

// The hash structures against standard containers; every id of the table's groups shares few
// hashes, so groups grow long and the slots move while they do.
TEST(JoinHash, GroupsAndMatchedIdsFollowTheirModels) {
  // The hash table groups record ids by 64-bit hash, and the set holds distinct record ids; each
  // is checked against a standard container.
  TTolvanJoinHashTable Table;
  TTolvanRecordIDSet Set;
  for (int Round = 0; Round < 2; ++Round) {
    // A second round reuses the storage of the first.
    Table.Clear(Round == 0 ? 0 : 10);
    Set.Clear(0);
    std::map<uint64_t, std::vector<int32_t>> Groups;
    std::set<std::pair<int32_t, uint16_t>> Ids;
    for (int32_t I = 0; I < 5000; ++I) {
      // I % 97 gives 97 distinct hashes per round, each with 51 or 52 of the 5000 ids, and adding
      // Round makes the second round's hashes differ from the first's.
      const uint64_t Hash = uint64_t(I % 97) * 0x100000001ull + uint64_t(Round);
      Table.Add(Hash, TTolvanRecordID{I, uint16_t(I % 7)});
      Groups[Hash].push_back(I);
      // Page numbers run from -600 to 699 with items 0 to 2, so ids repeat; Insert must report a
      // new id exactly as std::set::insert does.
      const TTolvanRecordID Id{I % 1300 - 600, uint16_t(I % 3)};
      EXPECT_EQ(Set.Insert(Id), Ids.insert({Id.PageNo, Id.PageItemNo}).second);
    }
    EXPECT_EQ(Table.Count(), 5000);
    for (const auto& [Hash, Members] : Groups) {
      std::vector<int32_t> Seen;
      // Find gives the group's first entry and Next the following one, with -1 at the end; the
      // walk must return the members in the order they were added.
      for (int32_t E = Table.Find(Hash); E >= 0; E = Table.Next(E))
        Seen.push_back(Table.ID(E).PageNo);
      EXPECT_EQ(Seen, Members);
    }
    // 12345 is not of the form used above for any group, so it must be absent.
    EXPECT_EQ(Table.Find(12345), -1);
    EXPECT_EQ(Set.Count(), int64_t(Ids.size()));
    // The range is wider than the inserted page numbers and items, so ids never inserted are
    // checked for absence too.
    for (int32_t P = -700; P < 800; ++P)
      for (uint16_t Item = 0; Item < 4; ++Item)
        EXPECT_EQ(Set.Contains(TTolvanRecordID{P, Item}), Ids.count({P, Item}) == 1);
  }
}

} // namespace
} // namespace tolvan::test
