// COUNT(DISTINCT column) over the whole input counts the bytes the records hold instead of putting
// every row's value through the set of stored forms. The counts must be the walk's: each
// statement runs with the record count and without it on the same rows (ties that differ in case
// only, trailing blanks, empty texts, nulls, -0 and 0, numbers of one value written as integers
// and as floats), and a few counts are held to a model of the rule itself.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "classlib/DBFields.h"
#include "components/TolvanQuery.h"
#include "sql/TolvanAOGroupBy.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

class CountDistinct : public AOTest {
protected:
  CountDistinct() { InitSQLLayer(); }
  ~CountDistinct() override { TTolvanAOGroupBy::SetRecordDistinct(true); }

  static void Exec(const std::string& SQL) { NewMemoryQuery(SQL)->ExecSQL(); }

  static std::string Rows(TTolvanQuery& Q) {
    std::string Out;
    for (Q.First(); !Q.Eof(); Q.Next()) {
      for (int32_t I = 0; I < Q.Fields().Count(); ++I)
        Out += (I ? "|" : "") +
               (Q.Fields()[I].IsNull() ? std::string("-") : std::string(Q.Fields()[I].AsString()));
      Out += "\n";
    }
    return Out;
  }

  static std::string Answer(const std::string& SQL) {
    auto Q = NewMemoryQuery(SQL);
    std::string Out;
    const std::string Error = ErrorOf([&] {
      Q->Open();
      Out = Rows(*Q);
      Q->Close();
    });
    return Error == "no error" ? Out : "error " + Error;
  }

  // SQL answered by counting the records' bytes and by the walk.
  static void ExpectSameAnswer(const std::string& SQL, const std::string& Step) {
    TTolvanAOGroupBy::SetRecordDistinct(false);
    const std::string Walked = Answer(SQL);
    TTolvanAOGroupBy::SetRecordDistinct(true);
    EXPECT_EQ(Answer(SQL), Walked) << Step << ": " << SQL;
  }
};

const char* const Statements[] = {
    "SELECT COUNT(DISTINCT k) FROM t",
    "SELECT COUNT(DISTINCT s), COUNT(DISTINCT f), COUNT(DISTINCT d) FROM t",
    "SELECT COUNT(DISTINCT n), COUNT(DISTINCT g), COUNT(DISTINCT tm) FROM t",
    "SELECT COUNT(DISTINCT s) AS c, 'x' AS y, COUNT(DISTINCT k) + 1 AS z FROM t",
    "SELECT COUNT(DISTINCT s) FROM t WHERE k > 0",
    "SELECT COUNT(DISTINCT f) FROM t WHERE s > 'a' AND f < 1",
    "SELECT COUNT(DISTINCT k) FROM t HAVING COUNT(DISTINCT s) > 2",
    // Walked either way: another aggregate, an expression, a type the records are not read for.
    "SELECT COUNT(DISTINCT k), COUNT(*) FROM t",
    "SELECT COUNT(DISTINCT k + 0) FROM t",
    "SELECT COUNT(DISTINCT dt), COUNT(DISTINCT l) FROM t",
};

std::string RandomRow(std::mt19937& Random, int32_t Id) {
  static const char* const Texts[] = {"'ab'", "'AB'", "'aB'", "'ab '", "''",   "'a'",
                                      "'A'",  "'\xe9'", "'\xc9'", "'zz'", "'b a'"};
  static const char* const Floats[] = {"-0.0", "0.0", "-0.25", "2", "2.0", "1e30"};
  auto Maybe = [&](const std::string& V) { return Random() % 6 == 0 ? std::string("NULL") : V; };
  const std::string Day = "'1/" + std::to_string(1 + Random() % 4) + "/2024";
  return "(" + std::to_string(Id) + ", " + Maybe(std::to_string(int(Random() % 7) - 3)) + ", " +
         Maybe(Texts[Random() % std::size(Texts)]) + ", " +
         Maybe(Floats[Random() % std::size(Floats)]) + ", " + Maybe(Day + "'") + ", " +
         Maybe(std::to_string(int(Random() % 5) * 1000)) + ", " +
         Maybe(Floats[Random() % std::size(Floats)]) + ", " +
         Maybe("'" + std::to_string(1 + Random() % 3) + ":00:00'") + ", " +
         Maybe(Day + " 1:00:00'") + ", " + Maybe(Random() % 2 ? "TRUE" : "FALSE") + ")";
}

void MakeTable() {
  NewMemoryQuery("CREATE TABLE t (id INTEGER, k INTEGER, s VARCHAR(6), f FLOAT, d DATE, "
                 "n SMALLINT, g SINGLE, tm TIME, dt TIMESTAMP, l BOOLEAN)")
      ->ExecSQL();
}

TEST_F(CountDistinct, CountsAsTheWalkOverEveryRow) {
  MakeTable();
  for (const char* S : Statements)
    ExpectSameAnswer(S, "empty table");
  std::mt19937 Random(5);
  int32_t Id = 0;
  for (int Round = 0; Round < 3; ++Round) {
    for (int I = 0; I < 40; ++I)
      Exec("INSERT INTO t VALUES " + RandomRow(Random, ++Id));
    for (const char* S : Statements)
      ExpectSameAnswer(S, "round " + std::to_string(Round));
    Exec("DELETE FROM t WHERE id % 4 = " + std::to_string(Round));
    Exec("UPDATE t SET s = 'A' WHERE id % 5 = " + std::to_string(Round));
  }
  Exec("UPDATE t SET k = NULL, s = NULL, f = NULL");
  for (const char* S : Statements)
    ExpectSameAnswer(S, "only nulls");
}

// The rule itself: case and trailing blanks count, an empty text is null, both zeros are one
// number, and so are 2 and 2.0.
TEST_F(CountDistinct, CountsValuesAsTheirColumnStoresThem) {
  MakeTable();
  const char* const Rows[] = {"(1, 1, 'a', 0.0, NULL, 1, -0.0, NULL, NULL, NULL)",
                              "(2, 1, 'A', -0.0, NULL, 1, 0.0, NULL, NULL, NULL)",
                              "(3, NULL, 'a ', 2, NULL, NULL, 2, NULL, NULL, NULL)",
                              "(4, 2, '', 2.0, NULL, 2, 2.0, NULL, NULL, NULL)",
                              "(5, 2, NULL, NULL, NULL, 3, NULL, NULL, NULL, NULL)",
                              "(6, 3, 'a', 0.0, NULL, 1, NULL, NULL, NULL, NULL)"};
  for (const char* Row : Rows)
    Exec(std::string("INSERT INTO t VALUES ") + Row);
  const std::string SQL = "SELECT COUNT(DISTINCT k), COUNT(DISTINCT s), COUNT(DISTINCT f), "
                          "COUNT(DISTINCT n), COUNT(DISTINCT g) FROM t";
  for (bool Records : {true, false}) {
    TTolvanAOGroupBy::SetRecordDistinct(Records);
    EXPECT_EQ(Answer(SQL), "3|3|2|3|2\n") << (Records ? "records" : "walk");
  }
}

// A statement kept for re-runs counts the table as it is at each run, with its parameter's value.
TEST_F(CountDistinct, KeptStatementSeesEachChange) {
  MakeTable();
  auto Q = NewMemoryQuery("SELECT COUNT(DISTINCT s), COUNT(DISTINCT f) FROM t WHERE k < :p");
  std::mt19937 Random(9);
  for (int32_t Id = 1; Id <= 12; ++Id) {
    Exec("INSERT INTO t VALUES " + RandomRow(Random, Id));
    Q->ParamByName("p").SetAsInteger(Id % 5 - 2);
    TTolvanAOGroupBy::SetRecordDistinct(true);
    Q->Open();
    const std::string Counted = Rows(*Q);
    Q->Close();
    TTolvanAOGroupBy::SetRecordDistinct(false);
    EXPECT_EQ(Answer("SELECT COUNT(DISTINCT s), COUNT(DISTINCT f) FROM t WHERE k < " +
                     std::to_string(Id % 5 - 2)),
              Counted)
        << Id;
  }
}

} // namespace
} // namespace tolvan::test
