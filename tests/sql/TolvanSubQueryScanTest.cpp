// A SELECT whose WHERE holds sub-queries that all answered before the tables were locked has the
// table's scan test them, so only the rows that pass are read on. The same condition kept with
// the operator's pump (an OR with a column of a one-row table of its own) is the reference:
// rows, nulls, types and errors must agree, for every kind of sub-query (IN, NOT IN, EXISTS,
// scalar) over integers, floats and text, alone and in an AND with column comparisons and
// LIKEs (which the scan, as IN, tests on the record's bytes), in kept
// statements whose parameters and tables change between runs, and for sub-queries that fail
// (a correlated reference, a scalar of two rows), which are raised only where a row meets them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classlib/DBParams.h"
#include "components/TolvanQuery.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

class SubQueryScan : public AOTest {
protected:
  SubQueryScan() {
    InitSQLLayer();
    Exec("CREATE TABLE t (id INTEGER, grp SMALLINT, val FLOAT, name VARCHAR(10), "
         "wname WIDEVARCHAR(10), d DATE, PRIMARY KEY (id))");
    const char* const Names[] = {"'ab'", "'AB'", "'c'", "NULL", "'d'", "'Ab'"};
    for (int I = 1; I <= 30; ++I) {
      const std::string N = std::to_string(I);
      const std::string Grp = I % 7 == 0 ? "NULL" : std::to_string(I % 9);
      const std::string Name = Names[I % 6];
      Exec("INSERT INTO t VALUES (" + N + ", " + Grp + ", " +
           (I % 5 == 0 ? std::string("NULL") : std::to_string(I % 4) + ".5") + ", " + Name +
           ", " + Name + ", '1/" + std::to_string(1 + I % 20) + "/2020')");
    }
    Exec("CREATE TABLE dim (g LARGEINT, f FLOAT, label VARCHAR(10))");
    for (const char* Row : {"(1, 1.5, 'ab')", "(3, 2.0, 'c')", "(5, NULL, 'zz')", "(NULL, 3.5, NULL)",
                            "(8, 0.5, 'AB')", "(3, 1.5, 'q')"})
      Exec(std::string("INSERT INTO dim VALUES ") + Row);
    Exec("CREATE TABLE one (k INTEGER)");
    Exec("INSERT INTO one VALUES (1)");
    Exec("CREATE TABLE empty (id INTEGER, grp INTEGER)");
  }

  static void Exec(const std::string& SQL) { NewMemoryQuery(SQL)->ExecSQL(); }

  // The rows of SQL, or its error.
  static std::string Rows(const std::string& SQL) {
    std::string Out;
    const std::string Error = ErrorOf([&] {
      TComponentPtr<TTolvanQuery> Q = NewMemoryQuery(SQL);
      Out = QueryAnswerText(*Q, false);
    });
    return Error == "no error" ? Out : "error: " + Error;
  }

  // The condition tested by t's scan, and kept with the operator's pump.
  static void ExpectAsThePump(const std::string& Table, const std::string& Condition) {
    SCOPED_TRACE(Condition);
    const std::string Scan = Rows("SELECT " + Table + ".id FROM " + Table + " WHERE " +
                                  Condition + " ORDER BY " + Table + ".id");
    const std::string Pump = Rows("SELECT " + Table + ".id FROM " + Table + ", one WHERE (" +
                                  Condition + ") OR one.k = 0 ORDER BY " + Table + ".id");
    EXPECT_EQ(Scan, Pump);
  }
};

TEST_F(SubQueryScan, EveryKindAnswersAsThePump) {
  const std::vector<std::string> Conditions = {
      "grp IN (SELECT g FROM dim WHERE label < 'd')",
      "grp NOT IN (SELECT g FROM dim WHERE g > 2)",
      "grp NOT IN (SELECT g FROM dim)",
      "grp IN (SELECT f FROM dim)",
      "val IN (SELECT f FROM dim)",
      "val IN (SELECT g FROM dim)",
      "name IN (SELECT label FROM dim)",
      "wname IN (SELECT label FROM dim)",
      "name NOT IN (SELECT label FROM dim WHERE label IS NOT NULL)",
      "id IN (SELECT g FROM dim) AND d >= '1/5/2020' AND val < 3",
      "d < '1/15/2020' AND grp IN (SELECT g FROM dim WHERE f > 1)",
      "EXISTS (SELECT g FROM dim WHERE g > 7) AND grp > 4",
      "NOT EXISTS (SELECT g FROM dim WHERE g > 70)",
      "grp = (SELECT MAX(g) FROM dim)",
      "val > (SELECT MIN(f) FROM dim) AND name <> 'c'",
      "grp IN (SELECT g FROM dim WHERE g > 100)",
      "grp IN (SELECT g FROM dim) OR name = 'd'",
      "grp IN (SELECT g FROM empty_dim)",
      "name LIKE 'a%'",
      "name LIKE 'A_' AND grp IN (SELECT g FROM dim)",
      "name NOT LIKE '%b' AND id > 3",
      "wname LIKE 'a%'",
      "name LIKE ''",
      "name LIKE 'abc%'",
  };
  Exec("CREATE TABLE empty_dim (g INTEGER)");
  for (const std::string& C : Conditions)
    ExpectAsThePump("t", C);
}

TEST_F(SubQueryScan, FailingSubQueriesAreRaisedOnlyWhereARowMeetsThem) {
  for (const std::string C : {"grp IN (SELECT x FROM dim WHERE dim.g = t.grp)",
                              "grp = (SELECT g FROM dim WHERE g = 3)",
                              "EXISTS (SELECT g FROM dim WHERE dim.g = t.id) AND id > 0"}) {
    ExpectAsThePump("t", C);
    std::string OnEmpty = C;
    for (size_t At; (At = OnEmpty.find("t.")) != std::string::npos;)
      OnEmpty.replace(At, 2, "empty.");
    ExpectAsThePump("empty", OnEmpty);
    EXPECT_EQ(Rows("SELECT id FROM empty WHERE " + OnEmpty), "") << OnEmpty;
  }
}

TEST_F(SubQueryScan, KeptStatementsFollowTheirParametersAndTables) {
  const std::string Condition = "grp IN (SELECT g FROM dim WHERE label < :p) AND id > :n";
  TComponentPtr<TTolvanQuery> Kept = NewMemoryQuery("SELECT id FROM t WHERE " + Condition);
  const std::vector<std::string> Labels = {"d", "b", "zz", "a"};
  for (size_t I = 0; I < Labels.size(); ++I) {
    SCOPED_TRACE(Labels[I]);
    Kept->ParamByName("p").SetAsString(Labels[I]);
    Kept->ParamByName("n").SetAsInteger(int32_t(I));
    std::string Expected = Rows("SELECT t.id FROM t, one WHERE (grp IN (SELECT g FROM dim WHERE "
                                "label < '" + Labels[I] + "') AND t.id > " + std::to_string(I) +
                                ") OR one.k = 0");
    EXPECT_EQ(QueryAnswerText(*Kept, false), Expected);
    Kept->Close();
    // Both the table and the sub-query's table change before the next run.
    Exec("UPDATE t SET grp = 3 WHERE id = " + std::to_string(10 + I));
    Exec("INSERT INTO dim VALUES (" + std::to_string(4 + I) + ", 1.0, 'b" + std::to_string(I) +
         "')");
  }

  // A scalar sub-query that fails only at a later run: raised over rows, not over none.
  for (const std::string Table : {"t", "empty"}) {
    TComponentPtr<TTolvanQuery> Scalar = NewMemoryQuery(
        "SELECT id FROM " + Table + " WHERE grp = (SELECT g FROM dim WHERE label = :p)");
    Scalar->ParamByName("p").SetAsString("ab");
    const std::string First = Rows("SELECT t.id FROM " + Table + " t, one WHERE (t.grp = (SELECT "
                                   "g FROM dim WHERE label = 'ab')) OR one.k = 0");
    EXPECT_EQ(QueryAnswerText(*Scalar, false), First) << Table;
    Scalar->Close();
    // 'c' names two rows once another is added.
    Scalar->ParamByName("p").SetAsString("c");
    Exec("INSERT INTO dim VALUES (9, 9.0, 'c')");
    const std::string Second = Rows("SELECT t.id FROM " + Table + " t, one WHERE (t.grp = "
                                    "(SELECT g FROM dim WHERE label = 'c')) OR one.k = 0");
    std::string Got;
    const std::string Error = ErrorOf([&] { Got = QueryAnswerText(*Scalar, false); });
    EXPECT_EQ(Error == "no error" ? Got : "error: " + Error, Second) << Table;
    Exec("DELETE FROM dim WHERE g = 9");
  }
}

} // namespace
} // namespace tolvan::test
