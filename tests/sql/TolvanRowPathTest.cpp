// The record path of a copying table leaf against the value path it stands in for. A query whose
// select list holds a computed column copies its rows value by value; the same query without it
// copies them as record bytes, and its filter's column comparisons are decided on the record.
// Both must show the same columns (names, types), rows, values and nulls, and raise the same
// errors, for every field type:
//   - plain, ordered, TOP and filtered selections over a table of every type but BLOB;
//   - a BLOB column in the selection keeps the value path for the whole copy;
//   - a comparison the scan decides on the bytes answers as the expression tree does (a
//     disjunction of the comparison with itself keeps the tree), nulls and mixed types included;
//   - an AND of such comparisons and other terms, each comparison on the bytes with its constant
//     converted once to the column's type, answers and fails as the tree does, also with
//     parameters in a kept statement over a table changed between its runs.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "classlib/DBFields.h"
#include "classlib/DBParams.h"
#include "components/TolvanQuery.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

class RowPath : public AOTest {
protected:
  RowPath() { InitSQLLayer(); }

  static void Exec(const std::string& Sql) {
    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
    Q->SetInMemory(true);
    Q->SetSQLText(Sql);
    Q->ExecSQL();
  }

  // The result of Sql: a header of each column's name and data type, then the rows, each value
  // as text ("-" for null); the first Columns columns only (all when negative). An error gives
  // its message.
  static std::vector<std::string> Result(const std::string& Sql, int32_t Columns = -1) {
    std::vector<std::string> Out;
    const std::string Error = ErrorOf([&] {
      TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
      Q->SetInMemory(true);
      Q->SetSQLText(Sql);
      Q->Open();
      const int32_t N = Columns < 0 ? Q->Fields().Count() : Columns;
      std::string Header;
      for (int32_t I = 0; I < N; ++I)
        Header += std::string(Q->Fields()[I].FieldName()) + ":" +
                  std::to_string(int(Q->Fields()[I].DataType())) + " ";
      Out.push_back(Header);
      for (Q->First(); !Q->Eof(); Q->Next()) {
        std::string Line;
        for (int32_t I = 0; I < N; ++I) {
          const TField& F = Q->Fields()[I];
          Line += (I ? "|" : "") + (F.IsNull() ? std::string("-") : std::string(F.AsString()));
        }
        Out.push_back(Line);
      }
      Q->Close();
    });
    if (Error != "no error")
      Out.push_back("error: " + Error);
    return Out;
  }

  // t: every type but BLOB, rows of random values with nulls, and a row all null.
  static void MakeAllTypes(bool WithBlob) {
    Exec(std::string("CREATE TABLE t (c1 CHAR(3), c2 VARCHAR(10), c3 WIDECHAR(3), "
                     "c4 WIDEVARCHAR(10), c5 SMALLINT, c6 INTEGER, c7 LARGEINT, c8 WORD, "
                     "c9 SHORTINT, c10 BYTE, c11 CARDINAL, c12 FLOAT, c13 SINGLE, c14 EXTENDED, "
                     "c15 BOOLEAN, c16 CURRENCY, c17 DATE, c18 TIME, c19 DATETIME, "
                     "c20 TIMESTAMP, c21 BYTES(4), c22 VARBYTES(8), c24 AUTOINC(SMALLINT)") +
         (WithBlob ? ", c23 BLOB)" : ")"));
    std::mt19937 Rng(7);
    const char* const Texts[] = {"'a'", "'ab'", "'abc'", "'B'", "'zz'", "'Ab'"};
    auto Pick = [&](const std::string& Value) { return Rng() % 5 == 0 ? std::string("NULL") : Value; };
    for (int Row = 0; Row < 40; ++Row) {
      const int K = int(Rng() % 9) - 4;
      const std::string N = std::to_string(K), U = std::to_string(K + 4);
      std::string Sql = "INSERT INTO t (c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, "
                        "c14, c15, c16, c17, c18, c19, c20, c21, c22";
      Sql += WithBlob ? ", c23) VALUES (" : ") VALUES (";
      const std::string Text = Texts[Rng() % 6];
      const std::string Day = "'1/" + std::to_string(1 + Rng() % 9) + "/2020'";
      const std::string Clock = "'10:" + std::to_string(10 + Rng() % 40) + "'";
      Sql += Pick(Text) + ", " + Pick(Text) + ", " + Pick(Text) + ", " + Pick("'wide " + U + "'") +
             ", " + Pick(N) + ", " + Pick(N + "000") + ", " + Pick(N + "000000000") + ", " +
             Pick(U) + ", " + Pick(N) + ", " + Pick(U) + ", " + Pick(U + "0000") + ", " +
             Pick(N + ".25") + ", " + Pick(N + ".5") + ", " + Pick(N + ".125") + ", " +
             Pick(K > 0 ? "TRUE" : "FALSE") + ", " + Pick(N + ".75") + ", " + Pick(Day) + ", " +
             Pick(Clock) + ", " + Pick("'1/2/2020 " + Clock.substr(1)) + ", " +
             Pick("'1/3/2020 " + Clock.substr(1)) + ", " + Pick("'wxyz'") + ", " +
             Pick("'v" + U + "'");
      Sql += WithBlob ? ", " + Pick("'blob " + U + "'") + ")" : ")";
      Exec(Sql);
    }
    Exec("INSERT INTO t (c1) VALUES (NULL)");
  }
};

const char* const AllColumns = "c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, c15, "
                               "c16, c17, c18, c19, c20, c21, c22, c24";
constexpr int32_t AllColumnCount = 23;

TEST_F(RowPath, EveryTypeCopiesAsTheValuePathDoes) {
  MakeAllTypes(false);
  const std::string Cols = AllColumns;
  // Select list prefix, and what follows FROM t.
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"", ""},
      {"", " ORDER BY c2, c24"},
      {"", " ORDER BY c12 DESC, c24"},
      {"TOP 5 ", ""},
      {"TOP 7 ", " ORDER BY c6, c24"},
      {"", " WHERE c6 > 0"},
      {"", " WHERE c2 = 'ab' ORDER BY c24"},
      {"DISTINCT ", ""},
  };
  for (const auto& [Prefix, Tail] : Cases) {
    SCOPED_TRACE(Prefix + "..." + Tail);
    const std::vector<std::string> Bytes =
        Result("SELECT " + Prefix + Cols + " FROM t" + Tail);
    const std::vector<std::string> Values =
        Result("SELECT " + Prefix + Cols + ", c6 + 1 AS z FROM t" + Tail, AllColumnCount);
    EXPECT_GT(Bytes.size(), 2u);
    EXPECT_EQ(Bytes, Values);
  }
  // A column taken twice, and columns out of their stored order.
  EXPECT_EQ(Result("SELECT c6, c2, c6 AS again, c1 FROM t ORDER BY c24"),
            Result("SELECT c6, c2, c6 AS again, c1, 0 AS z FROM t ORDER BY c24", 4));
}

TEST_F(RowPath, BlobColumnKeepsTheValuePath) {
  MakeAllTypes(true);
  const std::string Cols = std::string(AllColumns) + ", c23";
  for (const std::string Tail : {"", " ORDER BY c24", " WHERE c6 >= 0"}) {
    SCOPED_TRACE(Tail);
    EXPECT_EQ(Result("SELECT " + Cols + " FROM t" + Tail),
              Result("SELECT " + Cols + ", 1 AS z FROM t" + Tail, AllColumnCount + 1));
  }
}

TEST_F(RowPath, ColumnComparisonsAnswerAsTheExpressionDoes) {
  MakeAllTypes(false);
  const std::vector<std::string> Conditions = {
      "c1 = 'ab'",      "c2 > 'ab'",        "c2 <> 'abc'",       "c3 <= 'b'",
      "c4 >= 'wide 4'", "c5 < 0",           "c6 >= 1000",        "c7 <> 0",
      "c8 <= 4",        "c9 > -2",          "c10 = 4",           "c11 > 40000",
      "c12 > 1",        "c12 <= 0.25",      "c13 < 2.5",         "c14 >= -1",
      "c15 = TRUE",     "c16 > 1.25",       "c17 > '1/4/2020'",  "c18 < '10:30'",
      "c19 >= '1/2/2020 10:20'",           "c20 <> '1/3/2020 10:15'",
      "3 > c5",         "'ab' < c2",        "c6 > 1.5",          "c7 > 'x'",
      "c21 = 'wxyz'",
  };
  for (const std::string& C : Conditions) {
    SCOPED_TRACE(C);
    const std::string Sql = "SELECT c24 FROM t WHERE ";
    const std::vector<std::string> Bytes = Result(Sql + C);
    EXPECT_EQ(Bytes, Result(Sql + "(" + C + ") OR (" + C + ")"));
  }
}

TEST_F(RowPath, AndOfTermsAnswersAsTheExpressionDoes) {
  MakeAllTypes(false);
  Exec("CREATE TABLE e (d DATE, n INTEGER)");
  const std::vector<std::string> Conditions = {
      "c17 >= '1/3/2020' AND c17 < '1/7/2020'",
      "c6 > 0 AND c2 = 'ab'",
      "c2 > 'ab' AND (c6 > 0 AND c17 <= '1/5/2020')",
      "c12 > 0 AND c6 + 1 > 2 AND c13 < 3",
      "c6 IS NULL AND c17 > '1/4/2020'",
      "c6 <> 0 AND c12 < 2 AND c14 >= '-1.5'",
      "c18 < '10:30' AND c19 >= '1/2/2020 10:20' AND c20 <> '1/3/2020 10:15'",
      "c12 > '1.5' AND c16 < '3'",
      "'1/4/2020' < c17 AND 2 > c5",
      "c5 > 0 AND c7 > 'x'",
      "c7 > 'x' AND c5 > 0",
      "c17 > '1/44/2020' AND c6 > 0",
      "c6 > 1.5 AND c11 <= 50000 AND c8 > -1",
      "c4 >= 'wide 4' AND c3 < 'b' AND c1 <> 'zz'",
      "c2 LIKE 'a%' AND c6 > -5",
      "c12 < 5 AND c6 BETWEEN -3 AND 3 AND c2 <> 'q'",
      "c12 < 5 AND c6 IN (1000, -2000, 0) AND c2 <> 'q'",
  };
  for (const std::string& C : Conditions) {
    SCOPED_TRACE(C);
    for (const std::string Sql :
         {"SELECT c24 FROM t WHERE ", "SELECT COUNT(*) AS n, SUM(c12) AS s, MIN(c24) AS m FROM t WHERE "}) {
      const std::vector<std::string> Bytes = Result(Sql + C);
      EXPECT_EQ(Bytes, Result(Sql + "(" + C + ") OR (" + C + ")"));
    }
  }
  // A constant that does not convert raises nothing over a table without records.
  EXPECT_EQ(Result("SELECT n FROM e WHERE d > '1/44/2020' AND n > 0"),
            Result("SELECT n FROM e WHERE (d > '1/44/2020' AND n > 0) OR (n < 0 AND n > 0)"));
  EXPECT_EQ(Result("SELECT n FROM e WHERE d > '1/44/2020' AND n > 0").size(), 1u);

  // Parameters of a kept statement, as text to be converted and as dates, over a table changed
  // between runs.
  auto Kept = NewMemoryQuery("SELECT c24 FROM t WHERE c17 >= :a AND c17 < :b AND c6 <> :n");
  auto Rows = [](TTolvanQuery& Q) {
    std::vector<std::string> Out;
    Q.Open();
    for (Q.First(); !Q.Eof(); Q.Next())
      Out.push_back(std::string(Q.Fields()[0].AsString()));
    Q.Close();
    return Out;
  };
  const std::vector<std::pair<std::string, std::string>> Bounds = {
      {"1/2/2020", "1/6/2020"}, {"1/5/2020", "1/9/2020"}, {"1/1/2020", "1/1/2020"}};
  for (size_t I = 0; I < Bounds.size(); ++I) {
    const auto& [A, B] = Bounds[I];
    SCOPED_TRACE(A + " .. " + B);
    Kept->ParamByName("a").SetAsString(A);
    Kept->ParamByName("b").SetAsString(B);
    Kept->ParamByName("n").SetAsInteger(int32_t(I));
    std::vector<std::string> Expected;
    for (const std::string& Line : Result("SELECT c24 FROM t WHERE (c17 >= '" + A +
                                          "' AND c17 < '" + B + "' AND c6 <> " +
                                          std::to_string(I) + ") OR (c6 < 0 AND c6 > 0)"))
      Expected.push_back(Line);
    Expected.erase(Expected.begin()); // the header
    EXPECT_EQ(Rows(*Kept), Expected);
    Exec("UPDATE t SET c17 = '1/3/2020' WHERE c24 = " + std::to_string(3 + 5 * I));
    Exec("DELETE FROM t WHERE c24 = " + std::to_string(4 + 5 * I));
  }
  Kept->ParamByName("a").Clear();
  EXPECT_TRUE(Rows(*Kept).empty());
}

} // namespace
} // namespace tolvan::test

