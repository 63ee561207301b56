// The join of records at the cursor level against the walk of the datasets it stands in for: the
// same statements run both ways (TTolvanAOJoin::SetRecordJoins) give the same rows in the same
// order, or the same error. The tables hold nulls in every key, text keys that differ only in
// case or by a trailing blank, keys of several integer widths, floats with -0 and values no
// integer has, dates, duplicate keys on the small side and keys that match nothing; statements
// join on one and two pairs, inner and outer, ordered and with TOP, with parameters, over empty
// tables, and a kept statement runs again after its tables change. Each statement also states
// whether the record pass must take it, so that the comparison is never of the walk with itself.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "components/TolvanQuery.h"
#include "sql/TolvanAOJoin.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

class RecordJoin : public AOTest {
protected:
  RecordJoin() { InitSQLLayer(); }
  ~RecordJoin() override { TTolvanAOJoin::SetRecordJoins(true); }

  static void Exec(const std::string& SQL) { NewMemoryQuery(SQL)->ExecSQL(); }

  // The rows of Q in order (or its error), and whether the record pass ran, with the pass on or
  // off.
  static std::string Answer(TTolvanQuery& Q, bool Records, bool& Ran) {
    TTolvanAOJoin::SetRecordJoins(Records);
    const uint64_t Before = TTolvanAOJoin::RecordJoinRuns();
    const std::string Text = QueryAnswerText(Q, true);
    Ran = TTolvanAOJoin::RecordJoinRuns() != Before;
    return Text;
  }

  // SQL both ways: the same answer, the record pass taken exactly when Taken.
  static void Same(const std::string& SQL, bool Taken) {
    SCOPED_TRACE(SQL);
    auto Q = NewMemoryQuery(SQL);
    bool Ran = false, Walked = false;
    const std::string Walk = Answer(*Q, false, Walked);
    const std::string Rows = Answer(*Q, true, Ran);
    EXPECT_EQ(Rows, Walk);
    EXPECT_FALSE(Walked);
    EXPECT_EQ(Ran, Taken);
  }

  // big: 400 rows; small: 40 rows whose keys partly repeat and partly match nothing.
  static void MakeTables(bool SmallKeyed) {
    Exec("CREATE TABLE big (id INTEGER, k INTEGER, w SMALLINT, l LARGEINT, f FLOAT, "
         "s VARCHAR(8), d DATE, v INTEGER)");
    Exec(SmallKeyed ? "CREATE TABLE small (k INTEGER, label VARCHAR(10), s VARCHAR(6), "
                      "f FLOAT, d DATE, b BYTE, PRIMARY KEY small_key (k))"
                    : "CREATE TABLE small (k INTEGER, label VARCHAR(10), s VARCHAR(6), "
                      "f FLOAT, d DATE, b BYTE)");
    const char* const Texts[] = {"a", "A", "ab", "aB", "b", "b ", "B", "abc"};
    const char* const Reals[] = {"0", "-0.0", "1.5", "2", "3", "-7"};
    std::mt19937 Random(11);
    auto Pick = [&](uint32_t N) { return Random() % N; };
    auto Maybe = [&](const std::string& V) { return Pick(8) == 0 ? std::string("NULL") : V; };
    for (int I = 1; I <= 400; ++I) {
      const std::string K = std::to_string(int(Pick(60)) - 5);
      Exec("INSERT INTO big VALUES (" + std::to_string(I) + ", " + Maybe(K) + ", " + Maybe(K) +
           ", " + Maybe(K) + ", " + Maybe(Reals[Pick(6)]) + ", " +
           Maybe(std::string("'") + Texts[Pick(8)] + "'") + ", " +
           Maybe("'1/" + std::to_string(1 + Pick(9)) + "/2024'") + ", " +
           std::to_string(Pick(100)) + ")");
    }
    for (int I = 0; I < 40; ++I) {
      // Keyed: 0..39, a tenth beyond what big holds; else 0..19 twice, the second time with
      // a null now and then.
      const std::string K = SmallKeyed ? std::to_string(I < 36 ? I : 100 + I)
                                       : (I >= 20 ? Maybe(std::to_string(I - 20))
                                                  : std::to_string(I));
      Exec("INSERT INTO small VALUES (" + K + ", 'l" + std::to_string(I) + "', " +
           Maybe(std::string("'") + Texts[I % 8] + "'") + ", " + Maybe(Reals[I % 6]) + ", " +
           Maybe("'1/" + std::to_string(1 + I % 9) + "/2024'") + ", " + std::to_string(I % 7) +
           ")");
    }
  }
};

TEST_F(RecordJoin, StatementsAnswerAsTheDatasetWalk) {
  for (bool Keyed : {true, false}) {
    SCOPED_TRACE(Keyed ? "small keyed" : "small with duplicates");
    Exec("DROP TABLE big");
    Exec("DROP TABLE small");
    MakeTables(Keyed);
    struct TCase {
      const char* SQL;
      bool Taken;
    } Cases[] = {
        {"SELECT big.id, small.label FROM big INNER JOIN small ON big.k = small.k", true},
        {"SELECT big.id, small.label FROM small JOIN big ON small.k = big.k", true},
        {"SELECT big.id, small.label FROM big, small WHERE big.k = small.k AND big.v < 50", true},
        {"SELECT * FROM big LEFT OUTER JOIN small ON big.k = small.k", true},
        {"SELECT big.id, small.* FROM small RIGHT OUTER JOIN big ON big.k = small.k", true},
        // Text with case and blanks, integers of other widths, a float with an integer, dates.
        {"SELECT big.id, big.s, small.label FROM big JOIN small ON big.s = small.s", true},
        {"SELECT big.id, small.label FROM big LEFT JOIN small ON big.s = small.s", true},
        {"SELECT big.id, small.label FROM big JOIN small ON big.w = small.k", true},
        {"SELECT big.id, small.label FROM big JOIN small ON big.l = small.k", true},
        {"SELECT big.id, small.label FROM big JOIN small ON big.f = small.k", true},
        {"SELECT big.id, small.label FROM big JOIN small ON big.f = small.f", true},
        {"SELECT big.id, small.label FROM big JOIN small ON big.k = small.b", true},
        {"SELECT big.id, small.label FROM big JOIN small ON big.d = small.d", true},
        {"SELECT big.id, small.label FROM big JOIN small ON big.k = small.k AND big.s = small.s",
         true},
        // Ordered, with ties on the order's columns, and a TOP window of them.
        {"SELECT big.id, small.label FROM big JOIN small ON big.k = small.k ORDER BY small.label",
         true},
        {"SELECT TOP 7 big.id, small.label FROM big JOIN small ON big.k = small.k", true},
        {"SELECT TOP 7 big.id, small.label FROM big JOIN small ON big.k = small.k ORDER BY "
         "big.v DESC",
         true},
        // An ON condition on one table goes to that table's scan: the pass still serves.
        {"SELECT big.id, small.label FROM big JOIN small ON big.k = small.k AND small.f > 1",
         true},
        // What the pass leaves to the walk: a full join, an ON remainder over both tables, a
        // computed column, DISTINCT, a pair with no sound key form.
        {"SELECT big.id, small.label FROM big FULL OUTER JOIN small ON big.k = small.k", false},
        {"SELECT big.id, small.label FROM big JOIN small ON big.k = small.k AND big.v > small.b",
         false},
        {"SELECT big.id + 1 AS n, small.label FROM big JOIN small ON big.k = small.k", false},
        {"SELECT DISTINCT small.label FROM big JOIN small ON big.k = small.k", false},
        {"SELECT big.id, small.label FROM big JOIN small ON big.l = small.f", false},
    };
    for (const TCase& C : Cases)
      Same(C.SQL, C.Taken);
  }
}

TEST_F(RecordJoin, EmptyTablesAndKeptStatements) {
  MakeTables(true);
  Exec("CREATE TABLE none (k INTEGER, label VARCHAR(10))");
  for (const char* SQL : {"SELECT big.id, none.label FROM big JOIN none ON big.k = none.k",
                          "SELECT big.id, none.label FROM big LEFT JOIN none ON big.k = none.k",
                          "SELECT none.k, small.label FROM none JOIN small ON none.k = small.k"}) {
    SCOPED_TRACE(SQL);
    auto Q = NewMemoryQuery(SQL);
    bool Ran = false;
    const std::string Walk = Answer(*Q, false, Ran);
    EXPECT_EQ(Answer(*Q, true, Ran), Walk);
  }

  // A statement with parameters, kept and run again with new values and after its tables
  // changed: each run both ways.
  auto Q = NewMemoryQuery("SELECT big.id, small.label, small.k FROM big JOIN small ON big.k = "
                          "small.k WHERE big.v < :v AND small.label <> :l");
  auto RunBoth = [&](int V, const std::string& L) {
    SCOPED_TRACE("v " + std::to_string(V) + ", l " + L);
    Q->ParamByName("v").SetAsInteger(V);
    Q->ParamByName("l").SetAsString(L);
    bool Walked = false, Ran = false;
    const std::string Walk = Answer(*Q, false, Walked);
    EXPECT_EQ(Answer(*Q, true, Ran), Walk);
    EXPECT_TRUE(Ran);
    return Walk;
  };
  const std::string First = RunBoth(30, "l3");
  RunBoth(90, "l4");
  Exec("DELETE FROM small WHERE k < 10");
  Exec("INSERT INTO small VALUES (5, 'new5', 'x', 1, '1/1/2024', 1)");
  Exec("UPDATE big SET k = 5 WHERE id < 20");
  EXPECT_NE(RunBoth(30, "l3"), First);
  Exec("DELETE FROM big");
  RunBoth(30, "l3");
}

} // namespace
} // namespace tolvan::test
