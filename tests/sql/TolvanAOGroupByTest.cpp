// Grouping and aggregation: group keys and their order, the one row of an empty input, COUNT(*)
// without reading rows, the select-list and group-list codes, DISTINCT over groups, re-runs and
// failures, and a brute-force model over random small tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "classlib/DB.h"
#include "components/TolvanDataSet.h"
#include "foundation/TolvanMemory.h"
#include "schema/TolvanCursor.h"
#include "schema/TolvanSQLParams.h"
#include "sql/TolvanAOGroupBy.h"
#include "sql/TolvanAOJoin.h"
#include "sql/TolvanAOTable.h"
#include "storage/TolvanDatabaseData.h"
#include "storage/TolvanTableData.h"
#include "tests/sql/support/TestAO.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

// Select items: a column name, "*", or "=text" for an expression (aliased e0, e1, ...).
std::vector<TTolvanSelectListItem> Items(const std::vector<std::string>& Texts,
                                         const TTolvanSQLParams* Params = nullptr) {
  // Each text becomes one item, in list order, and the first form that matches wins, so "=t.a" is
  // parsed as an expression rather than split at the dot.
  std::vector<TTolvanSelectListItem> Result;
  for (const std::string& T : Texts) {
    TTolvanSelectListItem& I = Result.emplace_back();
    // rfind('=', 0) only tests whether the text starts with '='. The alias uses the item's
    // position in the whole list, so in {"a", "=COUNT(*)", "e1"} the count is named e1, which the
    // Codes test relies on.
    if (T.rfind('=', 0) == 0) {
      I.IsExpression = true;
      I.Expression = ParsedValue(std::string_view(T).substr(1), Params);
      // The item was just added, so Result.size() - 1 is its own index.
      I.Alias = "e" + std::to_string(Result.size() - 1);
    } else if (T == "*") {
      I.AllFields = true;
    } else if (const size_t Dot = T.find('.'); Dot != std::string::npos) {
      I.TableName = T.substr(0, Dot);
      I.FieldName = T.substr(Dot + 1);
    } else {
      I.FieldName = T;
    }
  }
  return Result;
}

void Select(TTolvanAO& Op, const std::vector<std::string>& Texts, bool Distinct = false) {
  auto List = Items(Texts);
  // The second argument is the index of the last item. AKeptTreeRerunsLikeAFreshOne passes the
  // same value, 2, by hand for its three items.
  Op.SetSelectList(List, int32_t(List.size()) - 1, Distinct);
}

// GROUP BY items, each "field" or "table.field".
std::unique_ptr<TTolvanAOGroupBy> GroupBy(std::unique_ptr<TTolvanAO> Child,
                                          const std::vector<std::string>& Names) {
  // Group names are split at the first dot, as in Items. An empty name list passes a null field
  // list, which the tests treat as one group over the whole input. Fields lives only until this
  // function returns.
  TTolvanFields Fields;
  for (const std::string& N : Names) {
    TTolvanSelectListItem I;
    const size_t Dot = N.find('.');
    if (Dot != std::string::npos) {
      I.TableName = N.substr(0, Dot);
      I.FieldName = N.substr(Dot + 1);
    } else {
      I.FieldName = N;
    }
    Fields.Add(std::move(I));
  }
  return std::make_unique<TTolvanAOGroupBy>(std::move(Child), Names.empty() ? nullptr : &Fields);
}

// The result's rows, each value by its text ("-" for null).
std::string Rows(TTolvanAO& Op) {
  // Rows are joined by single spaces and a row's columns by commas, so "-,2 a,1" is two rows of
  // two columns. A result with no rows gives the empty string, which is how the tests check for no
  // groups.
  TTolvanDataSet& D = *Op.ResultDataSet();
  // The column count is read once from the visible field definitions and used for every row.
  const int32_t Columns = D.Cursor()->VisibleFieldDefs().Count();
  std::string S;
  TTolvanVariant V;
  for (Op.First(); !Op.Eof(); Op.Next()) {
    S += S.empty() ? "" : " ";
    for (int32_t I = 0; I < Columns; ++I) {
      // Values are fetched by visible column index, in select-list order.
      D.GetFieldValue(V, I, false, false);
      S += (I ? "," : "") + (V.IsNull() ? std::string("-") : std::string(V.GetAsString()));
    }
  }
  return S;
}

// Returns -1 when no TEMP database is found, so a test can assert the count is at least 0 before
// comparing later counts with it.
int32_t TempTables() {
  TTolvanDatabaseData* Temp = FindDatabaseData(false, true, "TEMP", u"");
  return Temp ? Temp->TableCount() : -1;
}

// Returns -1 when the MEMORY database or the named table is missing, which keeps a failed lookup
// apart from a real count of 0.
int32_t UseCount(std::string_view Table) {
  TTolvanDatabaseData* Memory = FindDatabaseData(true, false, "MEMORY", u"");
  TTolvanTableData* Data = Memory ? Memory->FindTableData(Table) : nullptr;
  return Data ? Data->UseCount() : -1;
}

// The leaves a test runs over: the stand-in, which copies its rows, or the table leaf.
enum class TLeafKind { StandIn, Table };

// TLeafKind::StandIn builds a TTestAOLeaf; TLeafKind::Table builds a TTolvanAOTable that reads the
// named memory table.
std::unique_ptr<TTolvanAO> MakeLeaf(TLeafKind Kind, std::string_view Table) {
  if (Kind == TLeafKind::StandIn)
    return std::make_unique<TTestAOLeaf>(Table);
  return std::make_unique<TTolvanAOTable>("", "", Table, "", "", nullptr, true, false, "");
}

// One index for MakeIndexedMemoryTable: its name, its field text, and options such as
// ixCaseInsensitive or ixDescending, passed to IndexDefs().Add as they stand.
struct TTestIndex {
  std::string Name, Fields;
  TIndexOptions Options = 0;
};

// As MakeMemoryTable, with indexes.
void MakeIndexedMemoryTable(std::string_view Name, const std::vector<TTestColumn>& Columns,
                            const std::vector<TTestIndex>& Indexes,
                            const std::vector<std::vector<TTestCell>>& Rows) {
  // Fields and indexes are defined before CreateTable. The component is released right after
  // creation, and any rows then go in by table name through AppendMemoryRows.
  TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
  T->SetInMemory(true);
  T->SetTableName(Name);
  for (const TTestColumn& C : Columns)
    T->AdvFieldDefs().Add(C.Name, C.Type, C.Size, false);
  for (const TTestIndex& I : Indexes)
    T->IndexDefs().Add(I.Name, I.Fields, I.Options);
  T->CreateTable();
  T.reset();
  if (!Rows.empty())
    AppendMemoryRows(Name, Columns, Rows);
}

// A leaf that stays live: its rows are read only when an operator walks it.
class TLiveLeaf : public TTestAOLeaf {
public:
  using TTestAOLeaf::TTestAOLeaf;
  // The empty override stops TTestAOLeaf's Execute from running, so RowsRead counts only the rows
  // an operator pulls. CountStarAloneAnswersTheRecordCountWithoutReadingRows expects 0 when the
  // count is answered without a walk.
  void Execute() override {}
};

// Columns given only a name take TTestColumn's defaults. s is a varchar of width 6 and x a small
// integer.
const std::vector<TTestColumn> TColumns = {{"id"}, {"a"}, {"s", tftVarchar, 6}, {"x", tftSmallInt}};

// Table t: id, a, s, x. Keys s in insertion order b, B, null, a, b, null, B: groups null(2) a(1)
// b(2) B(2).
const std::vector<std::vector<TTestCell>> TRows = {
    {int64_t(1), int64_t(2), std::string("b"), int64_t(4)},
    {int64_t(2), {}, std::string("B"), int64_t(1)},
    {int64_t(3), int64_t(1), {}, {}},
    {int64_t(4), int64_t(2), std::string("a"), int64_t(-2)},
    {int64_t(5), {}, std::string("b"), int64_t(3)},
    {int64_t(6), int64_t(1), {}, int64_t(5)},
    {int64_t(7), int64_t(3), std::string("B"), {}}};

// Each test starts with three memory tables: t with the seven rows of TRows, e with the same
// columns and no rows, and text with one varchar column, which SUM rejects in
// FailuresLeakNothingAndReleaseTheTables.
class AOGroupBy : public AOTest {
protected:
  void SetUp() override {
    MakeMemoryTable("t", TColumns, TRows);
    MakeMemoryTable("e", TColumns);
    MakeMemoryTable("text", {{"s", tftVarchar, 6}}, {{std::string("1")}, {std::string("x1")}});
  }

  // An empty Having means no filter. Otherwise the HAVING condition is attached after the select
  // list, and the result is prepared and read back as text.
  std::string Run(std::string_view Table, const std::vector<std::string>& Group,
                  const std::vector<std::string>& Select_, std::string_view Having = {},
                  bool Distinct = false) {
    auto G = GroupBy(std::make_unique<TTestAOLeaf>(Table), Group);
    Select(*G, Select_, Distinct);
    if (!Having.empty())
      G->SetFilter(ParsedCondition(Having));
    G->Prepare(true);
    return Rows(*G);
  }
};

// Worked case for GROUP BY a. Null a has ids 2 and 5 with x 1 and 3, giving "-,2,4,2". Group a=3
// has only id 7, whose x is null, so SUM is 0, not null. Over the whole input there are five
// non-null x, summing to 11, and AVG is 11/5 = 2 as an integer.
TEST_F(AOGroupBy, GroupsComeInCaseSensitiveKeyOrderWithNullsFirstAsOneGroup) {
  struct TCase {
    std::vector<std::string> Group, Select;
    std::string Having;
    const char* Rows;
  } Cases[] = {
      {{"s"}, {"s", "=COUNT(*)"}, "", "-,2 a,1 b,2 B,2"},
      {{"a"}, {"a", "=COUNT(*)", "=SUM(x)", "=MIN(id)"}, "", "-,2,4,2 1,2,5,3 2,2,2,1 3,1,0,7"},
      // The key's order, not the select list's, orders the groups.
      {{"a", "s"}, {"s", "a", "=COUNT(x)"}, "", "b,-,1 B,-,1 -,1,1 a,2,1 b,2,1 B,3,0"},
      {{"s"}, {"=MAX(x)", "s"}, "COUNT(*) > 1", "5,- 4,b 1,B"},
      {{"t.a"}, {"a"}, "", "- 1 2 3"},
      // A field named twice is one key.
      {{"s", "S"}, {"s"}, "", "- a b B"},
      // One row for the whole input.
      {{},
       {"=COUNT(*)", "=COUNT(a)", "=COUNT(DISTINCT s)", "=SUM(x)", "=AVG(x)"},
       "",
       "7,5,3,11,2"},
  };
  // The expected text is streamed as the failure message, so a failing case shows which one it
  // was.
  for (const TCase& C : Cases)
    EXPECT_EQ(Run("t", C.Group, C.Select, C.Having), C.Rows) << C.Rows;
}

// TRestore turns hashing back on when the test ends, whichever loop pass ends it, so later tests
// do not see the walked mode.
TEST_F(AOGroupBy, ATableLeafOrderedForGroupsIsCopiedEvenWithAnIndexOnTheKey) {
  struct TRestore {
    ~TRestore() { TTolvanAOGroupBy::SetHashGrouping(true); }
  } Restore;
  // The rows of t; a case-insensitive index on s must not serve the case-sensitive order. A
  // walked grouping reads a shared table through a copy of its own whatever index there is
  // (another session's write must not move its walk); a hashed one whose pass reads the records
  // itself reads the table once, as the copy would; without group fields nothing is ordered and
  // the leaf stays live.
  MakeIndexedMemoryTable("ti", TColumns, {{"sn", "s", ixCaseInsensitive}, {"s", "s", 0}}, TRows);
  // InPlace defaults to true. Only the COUNT(DISTINCT x) case sets it false, since that aggregate
  // still forces a copy when hashed.
  struct TCase {
    std::vector<std::string> Group, Select;
    std::string Where;
    const char* Rows;
    // Hashed, the pass reads the records itself.
    bool InPlace = true;
  } Cases[] = {
      {{"s"}, {"s", "=COUNT(*)", "=SUM(x)"}, "", "-,2,5 a,1,-2 b,2,7 B,2,1"},
      {{"s"}, {"s", "=COUNT(*)"}, "a = 2", "a,1 b,1"},
      // No row passes: no group.
      {{"s"}, {"s", "=MIN(id)"}, "a > 5", ""},
      {{"s"}, {"s", "=SUM(x * 2)"}, "", "-,10 a,-4 b,14 B,2"},
      // A DISTINCT aggregate is fed through the dataset: a copy.
      {{"s"}, {"s", "=COUNT(DISTINCT x)"}, "", "-,1 a,1 b,2 B,1", false},
      {{}, {"=COUNT(*)"}, "a = 2 OR x > 2", "4"},
      {{}, {"=COUNT(*)"}, "", "7"},
  };
  // Each case runs walked first, then hashed, over a fresh table leaf on ti. The Where filter is
  // bound to the leaf before the leaf is handed to the grouping.
  for (bool Hash : {false, true}) {
    TTolvanAOGroupBy::SetHashGrouping(Hash);
    for (const TCase& C : Cases) {
      auto Leaf = MakeLeaf(TLeafKind::Table, "ti");
      TTolvanAOTable& L = static_cast<TTolvanAOTable&>(*Leaf);
      if (!C.Where.empty()) {
        // Worked case "a = 2 OR x > 2": ids 1 and 4 pass on a, and ids 5 and 6 pass on x. Ids 2, 3
        // and 7 fail, because a null a or x does not pass, so the count is 4.
        auto W = ParsedCondition(C.Where);
        W->BindToAO(&L);
        L.SetFilter(std::move(W));
      }
      auto G = GroupBy(std::move(Leaf), C.Group);
      G->SetKeepForRerun(); // the leaf stays to be asked
      Select(*G, C.Select);
      G->Prepare(true);
      EXPECT_EQ(Rows(*G), C.Rows) << C.Rows;
      // The leaf stays its own result only with no group fields, or when hashed and the pass reads
      // the records itself. Every walked case with group fields must copy.
      EXPECT_EQ(L.ResultIsSource(), C.Group.empty() || (Hash && C.InPlace))
          << C.Rows << ", hashed " << Hash;
      // Again, through the kept tree.
      G->Prepare(true);
      EXPECT_EQ(Rows(*G), C.Rows) << C.Rows;
    }
  }
}

// The expected counts are those of pairing every t row with every u row: u.a=1 has one u row,
// giving 7, and u.a=2 has two, giving 14. MIN(w) over p and r is p.
TEST_F(AOGroupBy, GroupsOverJoins) {
  MakeMemoryTable("u", {{"a"}, {"w", tftVarchar, 6}},
                  {{int64_t(2), std::string("p")},
                   {int64_t(1), std::string("q")},
                   {int64_t(2), std::string("r")}});
  auto G = GroupBy(std::make_unique<TTestAOPair>(std::make_unique<TTestAOLeaf>("t"),
                                                 std::make_unique<TTestAOLeaf>("u")),
                   {"u.a"});
  Select(*G, {"u.a", "=COUNT(*)", "=MAX(t.a)", "=MIN(w)"});
  G->Prepare(true);
  EXPECT_EQ(Rows(*G), "1,7,3,q 2,14,3,p");

  // Over an inner join of table leaves on a: the join's rows, counted or grouped.
  struct TCase {
    std::vector<std::string> Group, Select;
    const char* Rows;
  } Cases[] = {
      {{"w"}, {"w", "=COUNT(*)", "=SUM(x)"}, "p,2,2 q,2,5 r,2,2"},
      {{}, {"=COUNT(*)"}, "6"},
      {{}, {"=COUNT(*)", "=MAX(w)"}, "6,r"},
  };
  for (const TCase& C : Cases) {
    // The join's key lists are rebuilt for every case, with t.a on the left and u.a on the right.
    TTolvanFields LeftPair, RightPair;
    TTolvanSelectListItem L, R;
    L.TableName = "t";
    L.FieldName = "a";
    R.TableName = "u";
    R.FieldName = "a";
    LeftPair.Add(std::move(L));
    RightPair.Add(std::move(R));
    // Worked join: t rows with a=2 (ids 1 and 4, x 4 and -2) meet p and r, so each of those groups
    // sums to 2. Ids 3 and 6 (x null and 5) meet q, so its sum is 5. Six rows in all, and MAX(w)
    // is r.
    auto J = std::make_unique<TTolvanAOJoin>(MakeLeaf(TLeafKind::Table, "t"),
                                             MakeLeaf(TLeafKind::Table, "u"), jtInner, false,
                                             &LeftPair, &RightPair);
    auto Grouped = GroupBy(std::move(J), C.Group);
    Select(*Grouped, C.Select);
    Grouped->Prepare(true);
    EXPECT_EQ(Rows(*Grouped), C.Rows);
  }
}

// With no group fields, the empty table e still gives one row. COUNT(*)+1 is 1, while SUM, MIN and
// COUNT(*)+SUM(x) are null. HAVING COUNT(*) > 0 then drops that single row.
TEST_F(AOGroupBy, AnEmptyInputIsOneGroupOnlyWithoutGroupFields) {
  struct TCase {
    std::vector<std::string> Group, Select;
    std::string Having;
    const char* Rows;
  } Cases[] = {
      {{}, {"=COUNT(*)"}, "", "0"},
      {{}, {"=COUNT(*)+1", "=SUM(x)", "=MIN(s)", "=COUNT(*)+SUM(x)"}, "", "1,-,-,-"},
      {{}, {"=COUNT(*)"}, "COUNT(*) > 0", ""},
      {{}, {"=COUNT(*)"}, "COUNT(*) = 0", "0"},
      // With group fields no row makes no group.
      {{"a"}, {"a", "=COUNT(*)"}, "", ""},
      {{"a"}, {"a", "=SUM(x)"}, "", ""},
      {{"a"}, {"=COUNT(*)"}, "COUNT(*) = 0", ""},
      {{"a"}, {"a"}, "", ""},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(Run("e", C.Group, C.Select, C.Having), C.Rows) << C.Rows;
}

// SingleCount holds when COUNT(*) is the only aggregate anywhere, whether in the select list or in
// HAVING. CountStar holds only when the whole item is exactly COUNT(*). COUNT(*)+SUM(x) is 7 + 11
// = 18.
TEST_F(AOGroupBy, CountStarAloneAnswersTheRecordCountWithoutReadingRows) {
  struct TCase {
    std::string Item, Having;
    bool SingleCount;
    const char* Rows;
  } Cases[] = {
      {"=COUNT(*)", "", true, "7"},
      {"=COUNT(*)+1", "", true, "8"},
      {"=COUNT(*)", "COUNT(*) > 6", true, "7"},
      {"=COUNT(*)", "COUNT(*) > 7", true, ""},
      // Another aggregate beside COUNT(*) needs every row, fed once.
      {"=COUNT(*)+SUM(x)", "", false, "18"},
      {"=COUNT(*)", "SUM(x) > 0", false, "7"},
      {"=COUNT(x)", "", false, "5"},
  };
  for (const TCase& C : Cases) {
    auto Leaf = std::make_unique<TLiveLeaf>("t");
    TLiveLeaf& L = *Leaf;
    // No group fields, so the whole input is one group. The leaf is a TLiveLeaf, so RowsRead shows
    // whether the rows were walked.
    auto G = GroupBy(std::move(Leaf), {});
    G->SetKeepForRerun(); // the child stays to be asked
    Select(*G, {C.Item});
    if (!C.Having.empty())
      G->SetFilter(ParsedCondition(C.Having));
    EXPECT_EQ(G->SingleCount(), C.SingleCount) << C.Item << " " << C.Having;
    EXPECT_EQ(G->CountStar(), C.Item == "=COUNT(*)");
    G->Prepare(true);
    EXPECT_EQ(Rows(*G), C.Rows) << C.Item << " " << C.Having;
    // A single count must read 0 rows. Every other case must read each of t's 7 rows once.
    EXPECT_EQ(L.RowsRead(), C.SingleCount ? 0 : 7) << C.Item << " " << C.Having;
  }
}

// Repeated reads of the count's field must keep returning 7, so reading the value must not count
// again. A second LiveFirst must give 7, not 14.
TEST_F(AOGroupBy, AReadOfACountOnlyReadsIt) {
  auto G = GroupBy(std::make_unique<TLiveLeaf>("t"), {});
  Select(*G, {"=COUNT(*)"});
  ASSERT_TRUE(G->SingleCount());
  G->LiveFirst();
  TTolvanVariant V;
  for (int Read = 0; Read < 3; ++Read) {
    G->GetFieldValue(V, G->VisibleFields()[0], false, true);
    EXPECT_EQ(V.GetAsLargeInt(), 7);
  }
  // A second run starts the count again.
  G->LiveFirst();
  G->GetFieldValue(V, G->VisibleFields()[0], false, true);
  EXPECT_EQ(V.GetAsLargeInt(), 7);
}

// In the messages, i is the position in the group list and FieldExists counts matching tables: 0
// for "zz", and 2 for "x", which both t and e have. The qualified "e.x" resolves.
TEST_F(AOGroupBy, Codes) {
  // The group list: a name found nowhere, or found twice.
  EXPECT_EQ(ErrorOf([] {
              // The error is raised while the grouping is built, before any select list is set.
              GroupBy(std::make_unique<TTestAOLeaf>("t"), {"a", "zz"});
            }),
            "Invalid field for join operation. Table name = '', FieldName = 'zz', i = 1, "
            "FieldExists = 0 - Native error: 10343");
  EXPECT_EQ(ErrorOf([] {
              GroupBy(std::make_unique<TTestAOPair>(std::make_unique<TTestAOLeaf>("t"),
                                                    std::make_unique<TTestAOLeaf>("e")),
                      {"x"});
            }),
            "Invalid field for join operation. Table name = '', FieldName = 'x', i = 0, "
            "FieldExists = 2 - Native error: 10343");
  EXPECT_EQ(ErrorOf([] {
              GroupBy(std::make_unique<TTestAOPair>(std::make_unique<TTestAOLeaf>("t"),
                                                    std::make_unique<TTestAOLeaf>("e")),
                      {"e.x"});
            }),
            "no error");
  // A plain column that is no group field.
  struct TCase {
    // FieldNo is the item's position in the select list. For "*", the message names '*' and t's
    // first column, id. Grouping by all four columns lets "*" pass.
    std::vector<std::string> Group, Select;
    const char* Error;
  } Cases[] = {
      {{},
       {"a", "=COUNT(*)"},
       "Field is not included in GROUP BY list. Table name = '', Field name = 'a', FieldNo = "
       "1, Found field name = 'a' - Native error: 10342"},
      {{"a"},
       {"a", "s", "=COUNT(*)"},
       "Field is not included in GROUP BY list. Table name = '', Field name = 's', FieldNo = "
       "2, Found field name = 's' - Native error: 10342"},
      {{"a"},
       {"*"},
       "Field is not included in GROUP BY list. Table name = '', Field name = '*', FieldNo = "
       "0, Found field name = 'id' - Native error: 10342"},
      {{"s", "x", "id", "a"}, {"*", "=COUNT(*)"}, "no error"},
      // An earlier item's alias names a result column, not one of the input.
      {{"a"}, {"a", "=COUNT(*)", "e1"}, "Cannot find field e1 - Native error: 10305"},
  };
  for (const TCase& C : Cases) {
    auto G = GroupBy(std::make_unique<TTestAOLeaf>("t"), C.Group);
    // Only Select runs inside ErrorOf; the grouping is built outside it, so a construction error
    // would escape this check.
    EXPECT_EQ(ErrorOf([&] { Select(*G, C.Select); }), C.Error);
  }
}

// 400 and 4000 rows both give 40 keys, 'k' repeated 1 to 40 times by R % 40. The walk is expected
// to allocate the same amount in both.
TEST_F(AOGroupBy, WalkingTheGroupsAllocatesNothingPerRow) {
  // 40 groups of text keys of growing widths; the walk is measured after the child has run, as
  // the engine's allocations, over ten times the rows.
  auto Allocations = [](int Rows) {
    std::vector<std::vector<TTestCell>> Cells;
    for (int R = 0; R < Rows; ++R)
      Cells.push_back(
          {int64_t(R), int64_t(R % 7), std::string(size_t(1 + R % 40), 'k'), int64_t(R % 5)});
    // Each call builds the table w again, with the given number of rows.
    MakeMemoryTable("w", {{"id"}, {"a"}, {"s", tftVarchar, 40}, {"x", tftSmallInt}}, Cells);
    auto G = GroupBy(std::make_unique<TTestAOLeaf>("w"), {"s"});
    Select(*G, {"s", "=COUNT(*)", "=SUM(x)", "=MAX(a)", "=AVG(id)"});
    // Only the child is prepared here. The grouping is then walked by LiveFirst and LiveNext while
    // allocations are counted.
    G->Left()->Prepare(false);
    int64_t Groups = 0;
    // Count is made after the child's Prepare, so only allocations from the walk below are
    // counted.
    TAllocationFailure Count(0);
    for (G->LiveFirst(); !G->LiveEof(); G->LiveNext())
      ++Groups;
    EXPECT_EQ(Groups, 40);
    return Count.Count();
  };
  const int64_t Small = Allocations(400), Large = Allocations(4000);
  EXPECT_EQ(Large, Small);
}

// The (a,s) groups are (-,b), (-,B), (1,-), (2,a), (2,b) and (3,B). Selecting a gives "- - 1 2 2
// 3", and DISTINCT keeps "- 1 2 3". Their counts are 1,1,2,1,1,1, which DISTINCT reduces to "1 2".
TEST_F(AOGroupBy, DistinctAppliesToTheGroupedRows) {
  EXPECT_EQ(Run("t", {"a", "s"}, {"a"}, "", false), "- - 1 2 2 3");
  EXPECT_EQ(Run("t", {"a", "s"}, {"a"}, "", true), "- 1 2 3");
  EXPECT_EQ(Run("t", {"a", "s"}, {"=COUNT(*)"}, "", true), "1 2");
}

TEST_F(AOGroupBy, AKeptTreeRerunsLikeAFreshOne) {
  // Parameter p starts at 2, so HAVING COUNT(*) >= 2 keeps the null, b and B groups and drops a.
  TTolvanSQLParams Params;
  TTolvanSQLParam& Param = Params.Add();
  Param.SetName("p");
  Param.Clear(tvtInteger);
  Param.SetAsLargeInt(2);
  auto Build = [&](std::string_view Table) {
    auto G = GroupBy(std::make_unique<TTestAOLeaf>(Table), {"s"});
    auto List = Items({"s", "=COUNT(*)", "=SUM(x)"});
    G->SetSelectList(List, 2, false);
    G->SetFilter(ParsedCondition("COUNT(*) >= :p", &Params));
    return G;
  };
  auto Kept = Build("t");
  Kept->SetKeepForRerun();
  Kept->Prepare(true);
  EXPECT_EQ(Rows(*Kept), "-,2,5 b,2,7 B,2,1");
  ASSERT_EQ(Kept->ParamNodes().size(), 1u);
  TTolvanVariant One(tvtInteger);
  One.SetAsInteger(1);
  // The kept tree's parameter node and the shared Params entry are both set to 1. The node serves
  // the rerun, and Params serves the later Build calls.
  Kept->ParamNodes()[0]->SetValue(One);
  Param.SetAsLargeInt(1);
  AppendMemoryRows("t", TColumns, {{int64_t(8), {}, std::string("c"), int64_t(9)}});
  // Subqueries are reset before the second Prepare. With p = 1 and the appended row 8, groups a
  // and c now pass too.
  Kept->ResetSubQueries(nullptr);
  Kept->Prepare(true);
  EXPECT_EQ(Rows(*Kept), "-,2,5 a,1,-2 b,2,7 B,2,1 c,1,9");
  auto Fresh = Build("t");
  Fresh->Prepare(true);
  EXPECT_EQ(Rows(*Fresh), Rows(*Kept));

  // Empty, then not: an empty input makes no group, whatever HAVING would accept.
  auto FromEmpty = Build("e");
  FromEmpty->SetKeepForRerun();
  FromEmpty->Prepare(true);
  EXPECT_EQ(Rows(*FromEmpty), "");
  TTolvanVariant Zero(tvtInteger);
  Zero.SetAsInteger(0);
  FromEmpty->ParamNodes()[0]->SetValue(Zero);
  FromEmpty->Prepare(true);
  EXPECT_EQ(Rows(*FromEmpty), "");
  // After one row is added to e, the rerun yields the group q with COUNT 1 and SUM 2.
  AppendMemoryRows("e", TColumns, {{int64_t(1), {}, std::string("q"), int64_t(2)}});
  FromEmpty->Prepare(true);
  EXPECT_EQ(Rows(*FromEmpty), "q,1,2");
}

TEST_F(AOGroupBy, FailuresLeakNothingAndReleaseTheTables) {
  // The starting counts are taken once, and every failure must bring them back to these values.
  const int32_t Temp = TempTables(), Uses = UseCount("text");
  ASSERT_GE(Temp, 0);
  ASSERT_GE(Uses, 0);
  for (TLeafKind Leaf : {TLeafKind::StandIn, TLeafKind::Table}) {
    // A feed that fails: SUM over a text that is no number, in a group and over the whole
    // input; also through a kept tree, whose child stays until the tree goes.
    for (int Mode = 0; Mode < 3; ++Mode) {
      {
        // Mode 0 has no group fields. Mode 1 groups by s. Mode 2 also groups by s but keeps the
        // tree for a rerun.
        auto G = GroupBy(MakeLeaf(Leaf, "text"),
                         Mode ? std::vector<std::string>{"s"} : std::vector<std::string>{});
        if (Mode == 2)
          G->SetKeepForRerun();
        Select(*G, {"=SUM(s)"});
        // Sources are locked before Prepare, so the failing Prepare must also undo the lock's
        // table use.
        G->LockSources();
        EXPECT_EQ(ErrorOf([&] { G->Prepare(true); }),
                  "Not numeric argument in numeric operator 'SUM' - Native error: 30132");
        // A failed Prepare must leave the grouping unmaterialised.
        EXPECT_FALSE(G->Materialised());
        // A live table leaf holds its table's use until it goes.
        if (Leaf == TLeafKind::Table && Mode == 0) {
          // Without group fields, a table leaf stays live and holds one extra use of text while G
          // exists.
          EXPECT_EQ(UseCount("text"), Uses + 1);
        }
      }
      // These checks run after G has gone out of scope, so the tree's release is what restores the
      // counts.
      EXPECT_EQ(TempTables(), Temp) << Mode;
      EXPECT_EQ(UseCount("text"), Uses) << Mode;
    }
    // A construction that fails frees its child.
    EXPECT_NE(ErrorOf([&] { GroupBy(MakeLeaf(Leaf, "text"), {"nope"}); }), "no error");
    EXPECT_EQ(UseCount("text"), Uses);
    EXPECT_EQ(TempTables(), Temp);
  }
}

// --- the model -----------------------------------------------------------------------------------

// A cell of the model: null, a number or a text.
struct TCell {
  // Kind says which field holds the value: N for Number, S for Text. A default cell is null.
  enum { Null, Number, Text } Kind = Null;
  double N = 0;
  std::string S;
  static TCell Of(double V) { return {Number, V, {}}; }
  static TCell Of(std::string V) { return {Text, 0, std::move(V)}; }
};

// Cells of different kinds never match, so null and 0 differ. Numbers match within a relative 1e-9
// of A, and within an absolute 1e-9 when |A| is at most 1, so 0.1+0.2 matches 0.3.
bool SameCell(const TCell& A, const TCell& B) {
  if (A.Kind != B.Kind)
    return false;
  if (A.Kind == TCell::Number)
    return std::fabs(A.N - B.N) <= 1e-9 * std::max(1.0, std::fabs(A.N));
  return A.S == B.S;
}

// Texts are quoted so a text "1" shows apart from the number 1. Numbers use the stream's default
// formatting, which Count also uses as its distinct key.
std::string Show(const TCell& C) {
  if (C.Kind == TCell::Null)
    return "-";
  if (C.Kind == TCell::Text)
    return "'" + C.S + "'";
  std::ostringstream O;
  O << C.N;
  return O.str();
}

// The cast to unsigned char keeps tolower defined for bytes with the high bit set.
std::string Lower(std::string S) {
  for (char& C : S)
    C = char(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

// The engine's text order with case: ignoring case first, then lower before upper case at the
// first place they differ.
int CompareText(const std::string& A, const std::string& B) {
  const std::string LA = Lower(A), LB = Lower(B);
  if (LA != LB)
    return LA < LB ? -1 : 1;
  for (size_t I = 0; I < A.size(); ++I)
    if (A[I] != B[I])
      return std::islower(static_cast<unsigned char>(A[I])) ? -1 : 1;
  return 0;
}

// Nulls first.
int CompareCell(const TCell& A, const TCell& B) {
  // A null sorts before any value, and two nulls compare equal. With A null and B not, the result
  // is 0 - 1 = -1.
  if (A.Kind == TCell::Null || B.Kind == TCell::Null)
    return int(B.Kind == TCell::Null) - int(A.Kind == TCell::Null);
  // Only cells of one kind are compared, since each model column holds a single kind.
  if (A.Kind == TCell::Number)
    return A.N < B.N ? -1 : A.N > B.N ? 1 : 0;
  return CompareText(A.S, B.S);
}

// Columns g INTEGER, k VARCHAR, x SMALLINT, f FLOAT (halves), s VARCHAR.
const std::vector<TTestColumn> MColumns = {
    {"g"}, {"k", tftVarchar, 6}, {"x", tftSmallInt}, {"f", tftDouble}, {"s", tftVarchar, 6}};
// Column indexes into a TModelRow, in the same order as MColumns.
enum { CG, CK, CX, CF, CS };

using TModelRow = std::vector<TCell>;

// An aggregate: its SQL text and its value over a group's rows (Empty: the whole input was
// empty, so the aggregates were only reset).
struct TAggregate {
  // The SQL text is appended after "=" to make a select item, and looked up by index in Chosen.
  std::string Text;
  bool FoldCase; // MIN/MAX of a text: compared ignoring case
  TCell (*Value)(const std::vector<const TModelRow*>& Rows);
};

// The non-null cells of one column, in the group's row order.
std::vector<TCell> NonNull(const std::vector<const TModelRow*>& Rows, int Column) {
  std::vector<TCell> R;
  for (const TModelRow* Row : Rows)
    if ((*Row)[size_t(Column)].Kind != TCell::Null)
      R.push_back((*Row)[size_t(Column)]);
  return R;
}

// Distinct values are keyed by their Show text, so "a" and "A" count as two, matching
// COUNT(DISTINCT s) = 3 over t.
template <int Column, bool Distinct> TCell Count(const std::vector<const TModelRow*>& Rows) {
  std::vector<TCell> V = NonNull(Rows, Column);
  if (!Distinct)
    return TCell::Of(double(V.size()));
  std::set<std::string> Seen;
  for (const TCell& C : V)
    Seen.insert(Show(C));
  return TCell::Of(double(Seen.size()));
}

// COUNT(*) counts every row, including rows whose cells are all null.
TCell CountStar(const std::vector<const TModelRow*>& Rows) {
  return TCell::Of(double(Rows.size()));
}

// Nulls only sum to 0; an empty input (never fed) to null.
template <int Column, bool Distinct> TCell Sum(const std::vector<const TModelRow*>& Rows) {
  if (Rows.empty())
    return {};
  std::vector<TCell> V = NonNull(Rows, Column);
  std::set<double> Seen;
  double S = 0;
  for (const TCell& C : V)
    if (!Distinct || Seen.insert(C.N).second)
      S += C.N;
  return TCell::Of(S);
}

// Integers divide as integers.
template <int Column> TCell Avg(const std::vector<const TModelRow*>& Rows) {
  std::vector<TCell> V = NonNull(Rows, Column);
  if (V.empty())
    return {};
  double S = 0;
  for (const TCell& C : V)
    S += C.N;
  if (Column == CX)
    return TCell::Of(double(int64_t(S) / int64_t(V.size())));
  return TCell::Of(S / double(V.size()));
}

// Texts are lowered both for comparing and in the result, as Read lowers FoldCase results, so the
// engine may return either case. On ties the first value is kept.
template <int Column, bool Max> TCell MinMax(const std::vector<const TModelRow*>& Rows) {
  std::vector<TCell> V = NonNull(Rows, Column);
  if (V.empty())
    return {};
  TCell Best = V[0];
  if (Best.Kind == TCell::Text)
    Best.S = Lower(Best.S);
  for (TCell C : V) {
    if (C.Kind == TCell::Text)
      C.S = Lower(C.S);
    if (Max ? CompareCell(C, Best) > 0 : CompareCell(C, Best) < 0)
      Best = C;
  }
  return Best;
}

// The one empty group of an empty input gives 1.
TCell CountStarPlusOne(const std::vector<const TModelRow*>& Rows) {
  return TCell::Of(double(Rows.size() + 1));
}

// Null only when Sum is null, which happens just for zero rows. Otherwise the row count plus the
// sum.
TCell CountStarPlusSum(const std::vector<const TModelRow*>& Rows) {
  TCell S = Sum<CX, false>(Rows);
  if (S.Kind == TCell::Null)
    return S;
  return TCell::Of(double(Rows.size()) + S.N);
}

// The list's order is the index Chosen refers to, so adding, removing or moving an entry changes
// which aggregates a seed picks. Only MIN(s) and MAX(s) fold case.
const std::vector<TAggregate>& Aggregates() {
  static const std::vector<TAggregate> List = {
      {"COUNT(*)", false, CountStar},
      {"COUNT(x)", false, Count<CX, false>},
      {"COUNT(k)", false, Count<CK, false>},
      {"COUNT(DISTINCT x)", false, Count<CX, true>},
      {"COUNT(DISTINCT s)", false, Count<CS, true>},
      {"COUNT(DISTINCT f)", false, Count<CF, true>},
      {"SUM(x)", false, Sum<CX, false>},
      {"SUM(f)", false, Sum<CF, false>},
      {"SUM(DISTINCT x)", false, Sum<CX, true>},
      {"AVG(x)", false, Avg<CX>},
      {"AVG(f)", false, Avg<CF>},
      {"MIN(x)", false, MinMax<CX, false>},
      {"MAX(x)", false, MinMax<CX, true>},
      {"MIN(f)", false, MinMax<CF, false>},
      {"MAX(f)", false, MinMax<CF, true>},
      {"MIN(s)", true, MinMax<CS, false>},
      {"MAX(s)", true, MinMax<CS, true>},
      {"MIN(g)", false, MinMax<CG, false>},
      {"COUNT(*)+1", false, CountStarPlusOne},
      {"COUNT(*)+SUM(x)", false, CountStarPlusSum},
  };
  return List;
}

// HAVING conditions and their meaning over a group's rows.
struct THaving {
  std::string Text;
  bool (*Holds)(const std::vector<const TModelRow*>& Rows);
};

// The empty text always holds, and Check then attaches no filter. A null MAX(f) fails the first
// part of the last condition, leaving only COUNT(k) = 0.
const std::vector<THaving>& Havings() {
  static const std::vector<THaving> List = {
      {"", [](const auto&) { return true; }},
      {"COUNT(*) > 1", [](const auto& R) { return R.size() > 1; }},
      {"SUM(x) > 0",
       [](const auto& R) {
         TCell S = Sum<CX, false>(R);
         return S.Kind != TCell::Null && S.N > 0;
       }},
      {"MAX(f) >= 0 OR COUNT(k) = 0",
       [](const auto& R) {
         TCell M = MinMax<CF, true>(R);
         return (M.Kind != TCell::Null && M.N >= 0) || Count<CK, false>(R).N == 0;
       }},
  };
  return List;
}

// All randomness comes from FRandom, so a seed fixes every table and query it produces.
class TModel {
public:
  // Indexed: the table has indexes on g, on k with and without case, and on x descending.
  TModel(uint32_t Seed, TLeafKind Leaf, bool Indexed)
      : FRandom(Seed), FLeaf(Leaf), FIndexed(Indexed) {}

  // 0 to 12 rows, so empty tables occur. Each cell is non-null with chance 4 in 5: g 0..3, x
  // -3..3, f -2..2 in halves. Row and Cell are filled together, so the model and table m hold the
  // same values.
  void MakeTable() {
    static const char* Texts[] = {"a", "A", "b", "B", "ab", "Ab"};
    FRows.clear();
    std::vector<std::vector<TTestCell>> Cells;
    const int Count = Pick(13);
    for (int R = 0; R < Count; ++R) {
      TModelRow Row(5);
      std::vector<TTestCell> Cell(5);
      // Maybe draws before each value, so the order of Pick calls here fixes every later table for
      // a seed.
      auto Maybe = [&] { return Pick(5) != 0; };
      if (Maybe()) {
        const int64_t G = Pick(4);
        Row[CG] = TCell::Of(double(G));
        Cell[CG] = G;
      }
      for (int C : {CK, CS})
        if (Maybe()) {
          const std::string S = Texts[Pick(6)];
          Row[size_t(C)] = TCell::Of(S);
          Cell[size_t(C)] = S;
        }
      if (Maybe()) {
        const int64_t X = Pick(7) - 3;
        Row[CX] = TCell::Of(double(X));
        Cell[CX] = X;
      }
      if (Maybe()) {
        const double F = (Pick(9) - 4) / 2.0;
        Row[CF] = TCell::Of(F);
        Cell[CF] = F;
      }
      FRows.push_back(Row);
      Cells.push_back(Cell);
    }
    // The indexed table gets a case-insensitive and a case-sensitive index on k and a descending
    // one on x. The grouping must still give the model's case-sensitive order.
    if (FIndexed)
      MakeIndexedMemoryTable("m", MColumns,
                             {{"ig", "g", 0},
                              {"ikn", "k", ixCaseInsensitive},
                              {"ik", "k", 0},
                              {"ix", "x", ixDescending}},
                             Cells);
    else
      MakeMemoryTable("m", MColumns, Cells);
  }

  // One query: GROUP BY Group (column numbers), the group columns then Chosen aggregates.
  void Check(const std::vector<int>& Group, const std::vector<int>& Chosen, const THaving& Having) {
    // Group columns come first in the select list, then the chosen aggregates, which is the layout
    // Read relies on.
    static const char* Names[] = {"g", "k", "x", "f", "s"};
    std::vector<std::string> GroupNames, Select;
    for (int C : Group) {
      GroupNames.push_back(Names[C]);
      Select.push_back(Names[C]);
    }
    for (int A : Chosen)
      Select.push_back("=" + Aggregates()[size_t(A)].Text);
    // The expected rows are computed before the engine runs. Any error caught by ErrorOf leaves
    // Got as it was and makes the comparison fail.
    const std::vector<std::vector<TCell>> Expected = Expect(Group, Chosen, Having);
    std::vector<std::vector<TCell>> Got;
    std::string Error = ErrorOf([&] {
      auto G = GroupBy(MakeLeaf(FLeaf, "m"), GroupNames);
      Select_(*G, Select);
      if (!Having.Text.empty())
        G->SetFilter(ParsedCondition(Having.Text));
      G->Prepare(true);
      Got = Read(*G, Group.size(), Chosen);
    });
    // Rows are compared in order, so group order counts as much as the values do.
    bool Same = Error == "no error" && Got.size() == Expected.size();
    for (size_t R = 0; Same && R < Got.size(); ++R)
      for (size_t C = 0; Same && C < Got[R].size(); ++C)
        Same = SameCell(Got[R][C], Expected[R][C]);
    if (!Same)
      ADD_FAILURE() << Describe(Select, GroupNames, Having.Text) << "\nerror: " << Error
                    << "\nexpected:" << ShowRows(Expected) << "\ngot:     " << ShowRows(Got);
  }

  // Returns a number from 0 to N-1; N must be positive.
  int Pick(int N) { return int(FRandom() % uint32_t(N)); }

private:
  // Inside Check, the local vector named Select hides the free function, so this static member
  // forwards to it.
  static void Select_(TTolvanAO& Op, const std::vector<std::string>& Texts) { Select(Op, Texts); }

  // stable_sort on the group columns brings equal keys together, and runs of equal keys become
  // groups. With no group columns KeyCompare is always 0, so all rows form one group.
  std::vector<std::vector<TCell>> Expect(const std::vector<int>& Group,
                                         const std::vector<int>& Chosen,
                                         const THaving& Having) const {
    // Groups in key order; the rows of the whole input, even of an empty one, are one group.
    std::vector<std::vector<const TModelRow*>> Groups;
    std::vector<const TModelRow*> Sorted;
    for (const TModelRow& R : FRows)
      Sorted.push_back(&R);
    auto KeyCompare = [&](const TModelRow* A, const TModelRow* B) {
      for (int C : Group)
        if (int D = CompareCell((*A)[size_t(C)], (*B)[size_t(C)]))
          return D;
      return 0;
    };
    std::stable_sort(Sorted.begin(), Sorted.end(),
                     [&](const TModelRow* A, const TModelRow* B) { return KeyCompare(A, B) < 0; });
    for (const TModelRow* R : Sorted)
      if (Groups.empty() || KeyCompare(Groups.back().front(), R) != 0)
        Groups.push_back({R});
      else
        Groups.back().push_back(R);
    // An empty table with no group columns still yields one empty group, as the engine does. With
    // group columns it yields none.
    if (Groups.empty() && Group.empty())
      Groups.emplace_back();
    std::vector<std::vector<TCell>> Result;
    for (const auto& Rows : Groups) {
      // HAVING is judged on the group's rows before its output row is built, as in the engine.
      if (!Having.Holds(Rows))
        continue;
      std::vector<TCell> Row;
      for (int C : Group)
        Row.push_back(Rows.empty() ? TCell{} : (*Rows.front())[size_t(C)]);
      for (int A : Chosen)
        Row.push_back(Aggregates()[size_t(A)].Value(Rows));
      Result.push_back(Row);
    }
    return Result;
  }

  // Integers and other numbers both become doubles, and everything else becomes text. For columns
  // past the group columns, I - GroupColumns is the index into Chosen.
  static std::vector<std::vector<TCell>> Read(TTolvanAO& Op, size_t GroupColumns,
                                              const std::vector<int>& Chosen) {
    TTolvanDataSet& D = *Op.ResultDataSet();
    const int32_t Columns = D.Cursor()->VisibleFieldDefs().Count();
    std::vector<std::vector<TCell>> Result;
    TTolvanVariant V;
    for (Op.First(); !Op.Eof(); Op.Next()) {
      std::vector<TCell> Row;
      for (int32_t I = 0; I < Columns; ++I) {
        D.GetFieldValue(V, I, false, false);
        if (V.IsNull())
          Row.emplace_back();
        else if (V.IsInteger())
          Row.push_back(TCell::Of(double(V.GetAsLargeInt())));
        else if (V.IsNumeric())
          Row.push_back(TCell::Of(V.GetAsDouble()));
        else
          Row.push_back(TCell::Of(std::string(V.GetAsString())));
        const size_t A = size_t(I) - GroupColumns;
        // The short-circuit keeps A from being used for group columns, where the subtraction would
        // wrap around.
        if (size_t(I) >= GroupColumns && Aggregates()[size_t(Chosen[A])].FoldCase &&
            Row.back().Kind == TCell::Text)
          Row.back().S = Lower(Row.back().S);
      }
      Result.push_back(Row);
    }
    return Result;
  }

  // Each row shows as " (v1,v2,...)", with nulls as "-" and texts quoted.
  static std::string ShowRows(const std::vector<std::vector<TCell>>& Rows) {
    std::string S;
    for (const auto& Row : Rows) {
      S += " (";
      for (size_t I = 0; I < Row.size(); ++I)
        S += (I ? "," : "") + Show(Row[I]);
      S += ")";
    }
    return S;
  }

  // Rebuilds the query as SQL text and appends the table's rows, so a failure can be reproduced
  // from the message alone.
  std::string Describe(const std::vector<std::string>& Select,
                       const std::vector<std::string>& Group, const std::string& Having) const {
    std::string S = "SELECT";
    for (size_t I = 0; I < Select.size(); ++I)
      S += (I ? ", " : " ") + Select[I];
    S += " FROM m";
    for (size_t I = 0; I < Group.size(); ++I)
      S += (I ? ", " : " GROUP BY ") + Group[I];
    if (!Having.empty())
      S += " HAVING " + Having;
    S += "\ntable (g,k,x,f,s):" + ShowRows(FRows);
    return S;
  }

  std::mt19937 FRandom;
  TLeafKind FLeaf;
  bool FIndexed;
  std::vector<TModelRow> FRows;
};

// Each table is checked with five group sets, each with 0 to 3 random aggregates and a random
// HAVING. The loop stops after the first failing table.
void RunModel(uint32_t Seed, int Tables, TLeafKind Leaf = TLeafKind::StandIn,
              bool Indexed = false) {
  TModel M(Seed, Leaf, Indexed);
  const std::vector<std::vector<int>> GroupSets = {{}, {CG}, {CK}, {CK, CG}, {CX, CS}};
  const int AggregateCount = int(Aggregates().size());
  for (int T = 0; T < Tables && !::testing::Test::HasFailure(); ++T) {
    M.MakeTable();
    for (const std::vector<int>& Group : GroupSets) {
      std::vector<int> Chosen;
      for (int N = M.Pick(4); N > 0; --N)
        Chosen.push_back(M.Pick(AggregateCount));
      // With no group columns and no aggregates, the select list would be empty, so one aggregate
      // is forced.
      if (Group.empty() && Chosen.empty())
        Chosen.push_back(M.Pick(AggregateCount));
      M.Check(Group, Chosen, Havings()[size_t(M.Pick(int(Havings().size())))]);
    }
  }
}

// A separate fixture, so the long model runs can be selected or left out by test name.
class AOGroupByModelSlow : public AOTest {};

TEST_F(AOGroupBy, AgreesWithABruteForceModel) {
  // Seeds 37, 38 and 39 fix the tables. The first run uses TTestAOLeaf, and the others use table
  // leaves without and with indexes.
  RunModel(37, 120);
  RunModel(38, 60, TLeafKind::Table, false);
  RunModel(39, 60, TLeafKind::Table, true);
}

TEST_F(AOGroupByModelSlow, AgreesWithABruteForceModelOnMoreTables) {
  RunModel(3737, 2000);
  RunModel(3738, 1000, TLeafKind::Table, false);
  RunModel(3739, 1000, TLeafKind::Table, true);
}

// The hashed grouping against the walked one (groups ordered through the index) over key types,
// nulls, text case, -0 and 0, and inputs of no row, one group and a group per row: the same
// rows, in the same order, with the same sums.
TEST_F(AOGroupBy, HashedGroupsEqualWalkedGroups) {
  // Restores hashing when the test ends, as in the ordered-leaf test.
  struct TRestore {
    ~TRestore() { TTolvanAOGroupBy::SetHashGrouping(true); }
  } Restore;
  const std::vector<TTestColumn> Columns = {{"id"},           {"i"}, {"w", tftSmallInt},
                                            {"f", tftDouble}, {"s", tftVarchar, 8},
                                            {"d", tftDate},   {"l", tftLargeInt}};
  // -0.0 and 0.0 are listed separately, so the two groupings must treat them the same.
  const std::vector<TTestCell> Floats = {TTestCell{},  -0.0, 0.0, 0.1, 1.5, -2.25, 1e15, 0.7};
  const std::vector<TTestCell> Texts = {TTestCell{}, std::string("a"), std::string("A"),
                                        std::string("ab"), std::string("aB"), std::string("b"),
                                        std::string("B "), std::string("B")};
  // A fixed seed makes the inputs and the chosen select lists repeat on every run.
  std::mt19937 Random(56);
  auto Pick = [&](int N) { return int(Random() % unsigned(N)); };
  // Rows, and how many distinct values each key column draws from (0: a new one per row).
  auto MakeRows = [&](int Count, int Spread) {
    // With Spread 0, each key column takes R % N, a new value per row up to N. Otherwise the value
    // is drawn from the first min(Spread, N) values. Spread 1 makes every key constant, so one
    // group. An i of the form I % 7 == 6 becomes null.
    std::vector<std::vector<TTestCell>> Rows;
    for (int R = 0; R < Count; ++R) {
      auto Value = [&](int N) { return Spread == 0 ? R % N : Pick(std::min(Spread, N)); };
      const int I = Value(1000);
      Rows.push_back({int64_t(R), I % 7 == 6 ? TTestCell{} : TTestCell{int64_t(I)},
                      int64_t(Pick(100) - 50), Floats[size_t(Value(int(Floats.size())))],
                      Texts[size_t(Value(int(Texts.size())))],
                      Pick(5) == 0 ? TTestCell{} : TTestCell{double(40000 + Value(30))},
                      int64_t(Value(1000)) * 3});
    }
    return Rows;
  };
  const std::vector<std::vector<std::string>> Groups = {
      {"i"}, {"s"}, {"f"}, {"d"}, {"l"}, {"s", "i"}, {"w", "f", "s"}, {"i", "w"}, {"w", "l", "i"}};
  const std::vector<std::string> Aggregates = {
      "=COUNT(*)", "=COUNT(f)", "=SUM(f)", "=AVG(f)", "=SUM(w)", "=AVG(w)",
      "=MIN(s)",   "=MAX(s)",   "=MIN(f)", "=COUNT(DISTINCT s)", "=SUM(DISTINCT w)"};
  // The inputs are no rows, one row, one group of 40 rows, two sizes of few keys, and a key per
  // row.
  const struct {
    int Count, Spread;
  } Inputs[] = {{0, 1}, {1, 1}, {40, 1}, {300, 3}, {300, 8}, {200, 0}};
  for (const auto& Input : Inputs) {
    MakeMemoryTable("h", Columns, MakeRows(Input.Count, Input.Spread));
    for (const std::vector<std::string>& Group : Groups) {
      // The group columns come first, then 1 to 4 random aggregates. HAVING is added in about a
      // third of the queries.
      std::vector<std::string> Select_ = Group;
      for (int N = 1 + Pick(4); N > 0; --N)
        Select_.push_back(Aggregates[size_t(Pick(int(Aggregates.size())))]);
      const std::string Having = Pick(3) == 0 ? "COUNT(*) > 1" : "";
      for (TLeafKind Kind : {TLeafKind::StandIn, TLeafKind::Table}) {
        // Indexed by the Hash flag: slot 0 holds the walked answer and slot 1 the hashed one.
        std::string Answers[2];
        for (bool Hash : {false, true}) {
          TTolvanAOGroupBy::SetHashGrouping(Hash);
          auto G = GroupBy(MakeLeaf(Kind, "h"), Group);
          // Hashed() must report the setting in force when the grouping was built.
          EXPECT_EQ(G->Hashed(), Hash);
          Select(*G, Select_);
          if (!Having.empty())
            G->SetFilter(ParsedCondition(Having));
          G->Prepare(true);
          Answers[Hash] = Rows(*G);
        }
        EXPECT_EQ(Answers[1], Answers[0]) << Input.Count << " rows, spread " << Input.Spread
                                          << ", group " << Group[0] << ", " << Select_.back();
      }
    }
  }
}

// Sums of doubles add in arrival order with the machine's double addition, and a sum that
// overflows raises instead of becoming infinite, hashed or walked.
TEST_F(AOGroupBy, DoubleSumsAddInArrivalOrderAndOverflowRaises) {
  struct TRestore {
    ~TRestore() { TTolvanAOGroupBy::SetHashGrouping(true); }
  } Restore;
  const std::vector<TTestColumn> Columns = {{"g"}, {"f", tftDouble}};
  std::vector<std::vector<TTestCell>> Rows;
  double Expected = 0;
  // Expected is summed in row order: 0.1 and 0.2 vanish beside 1e16, so after -1e16 the total is
  // 0.3 + 1/3, about 0.633, not the exact 0.933. Any other order of addition gives a different
  // result.
  for (double V : {0.1, 1e16, 0.2, -1e16, 0.3, 1.0 / 3}) {
    Rows.push_back({int64_t(1), V});
    Expected += V;
  }
  MakeMemoryTable("d", Columns, Rows);
  // Group 2's two rows of 1e308 sum beyond the largest double, and group 1's row lies between
  // them.
  MakeMemoryTable("o", Columns, {{int64_t(2), 1e308}, {int64_t(1), 1.0}, {int64_t(2), 1e308}});
  for (bool Hash : {false, true}) {
    TTolvanAOGroupBy::SetHashGrouping(Hash);
    auto G = GroupBy(std::make_unique<TTestAOLeaf>("d"), {"g"});
    Select(*G, {"g", "=SUM(f)"});
    G->Prepare(true);
    TTolvanVariant V;
    G->First();
    ASSERT_FALSE(G->Eof());
    G->ResultDataSet()->GetFieldValue(V, 1, false, false);
    // The exact compare checks the same double additions in the same order, not a nearby value.
    EXPECT_EQ(V.GetAsDouble(), Expected) << Hash;
    auto Over = GroupBy(std::make_unique<TTestAOLeaf>("o"), {"g"});
    Select(*Over, {"g", "=SUM(f)"});
    // Prepare must throw rather than give group 2 an infinite sum, in both modes.
    EXPECT_ANY_THROW(Over->Prepare(true)) << Hash;
  }
}

} // namespace
} // namespace tolvan::test
