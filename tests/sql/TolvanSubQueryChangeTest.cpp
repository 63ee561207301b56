// UPDATE, DELETE and live SELECT whose WHERE holds sub-queries: each kind the table can answer
// (scalar, IN, EXISTS, negated, in an AND, in an OR) leaves the table itself as the statement's
// source, and the rows it changes or shows are exactly those the same condition selects in a
// plain SELECT. A correlated sub-query is refused with 30144 before anything changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "classlib/DBFields.h"
#include "components/TolvanQuery.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

class SubQueryChange : public AOTest {
protected:
  SubQueryChange() {
    InitSQLLayer();
    Exec("CREATE TABLE u (x INTEGER)");
    Exec("INSERT INTO u VALUES (1)");
    Exec("INSERT INTO u VALUES (5)");
    Exec("CREATE TABLE e (x INTEGER)");
  }

  // t: ids 1-4, a = id, b = 0.
  static void FreshT() {
    Exec("DROP TABLE t");
    Exec("CREATE TABLE t (id INTEGER, a INTEGER, b INTEGER, PRIMARY KEY (id))");
    for (int I = 1; I <= 4; ++I)
      Exec("INSERT INTO t VALUES (" + std::to_string(I) + ", " + std::to_string(I) + ", 0)");
  }

  static int64_t Exec(const std::string& SQL) {
    TComponentPtr<TTolvanQuery> Q = NewMemoryQuery(SQL);
    Q->ExecSQL();
    return Q->RowsAffected64();
  }

  static std::string Rows(const std::string& SQL) {
    TComponentPtr<TTolvanQuery> Q = NewMemoryQuery(SQL);
    return QueryAnswerText(*Q, false);
  }
};

// The table t after b was set to B on the rows Ids (or those rows deleted).
std::string TableAfter(const std::vector<int>& Ids, const char* B) {
  std::string Out;
  for (int I = 1; I <= 4; ++I) {
    const bool Hit = std::find(Ids.begin(), Ids.end(), I) != Ids.end();
    if (Hit && !B)
      continue;
    const std::string N = std::to_string(I);
    Out += " " + N + "," + N + "," + (!Hit ? "0" : B[0] == '+' ? std::to_string(I + 10) : B);
  }
  return Out;
}

std::string IdText(const std::vector<int>& Ids) {
  std::string Out;
  for (int I : Ids)
    Out += " " + std::to_string(I);
  return Out;
}

TEST_F(SubQueryChange, ChangesExactlyTheRowsTheConditionSelects) {
  struct TCase {
    const char* Where;
    std::vector<int> Ids;
  };
  // u holds 1 and 5, e nothing; t's a equals its id. An uncorrelated sub-query answers once,
  // before any row changes, also when it reads t itself.
  const TCase Cases[] = {
      {"EXISTS (SELECT x FROM u)", {1, 2, 3, 4}},
      {"EXISTS (SELECT x FROM e)", {}},
      {"NOT EXISTS (SELECT x FROM u)", {}},
      {"NOT EXISTS (SELECT x FROM e)", {1, 2, 3, 4}},
      {"EXISTS (SELECT x FROM u) AND a = 2", {2}},
      {"a > 2 AND NOT EXISTS (SELECT x FROM e)", {3, 4}},
      {"EXISTS (SELECT x FROM e) AND a = 2", {}},
      {"EXISTS (SELECT x FROM e) OR a = 2", {2}},
      {"a = 3 OR NOT EXISTS (SELECT x FROM u)", {3}},
      {"EXISTS (SELECT x FROM u WHERE x > 3) OR a = 1", {1, 2, 3, 4}},
      {"NOT (EXISTS (SELECT x FROM e)) AND a < 3", {1, 2}},
      {"a IN (SELECT x FROM u)", {1}},
      {"a NOT IN (SELECT x FROM u) AND EXISTS (SELECT x FROM u)", {2, 3, 4}},
      {"a IN (SELECT x FROM u) OR EXISTS (SELECT x FROM e)", {1}},
      {"a = (SELECT MAX(x) FROM u) - 1", {4}},
      {"EXISTS (SELECT id FROM t WHERE a = 4)", {1, 2, 3, 4}},
      {"a IN (SELECT a FROM t WHERE b = 0 AND a < 3)", {1, 2}},
  };
  for (const TCase& C : Cases) {
    const std::string Where = C.Where;
    const int64_t Count = int64_t(C.Ids.size());
    FreshT();
    // The operator's own test of the condition, over a copy, is the reference.
    EXPECT_EQ(Rows("SELECT id FROM t WHERE " + Where + " ORDER BY id"), IdText(C.Ids)) << Where;
    // One value for every row (the batch path), then a value per row (the record path).
    EXPECT_EQ(Exec("UPDATE t SET b = 99 WHERE " + Where), Count) << Where;
    EXPECT_EQ(Rows("SELECT * FROM t ORDER BY id"), TableAfter(C.Ids, "99")) << Where;
    FreshT();
    EXPECT_EQ(Exec("UPDATE t SET b = a + 10 WHERE " + Where), Count) << Where;
    EXPECT_EQ(Rows("SELECT * FROM t ORDER BY id"), TableAfter(C.Ids, "+")) << Where;
    FreshT();
    EXPECT_EQ(Exec("DELETE FROM t WHERE " + Where), Count) << Where;
    EXPECT_EQ(Rows("SELECT * FROM t ORDER BY id"), TableAfter(C.Ids, nullptr)) << Where;
    // A live result is t itself: it shows the rows, and a change through it reaches t.
    FreshT();
    TComponentPtr<TTolvanQuery> Q = NewMemoryQuery("SELECT * FROM t WHERE " + Where);
    Q->SetRequestLive(true);
    Q->Open();
    EXPECT_TRUE(Q->CanModify()) << Where;
    EXPECT_EQ(Q->RecordCount(), Count) << Where;
    const std::string Error = ErrorOf([&] {
      for (Q->First(); !Q->Eof(); Q->Next()) {
        Q->Edit();
        Q->FieldByName("b").SetAsInteger(7);
        Q->Post();
      }
    });
    EXPECT_EQ(Error, "no error") << Where;
    Q->Close();
    EXPECT_EQ(Rows("SELECT * FROM t ORDER BY id"), TableAfter(C.Ids, "7")) << Where;
  }
}

TEST_F(SubQueryChange, CorrelatedSubQueriesAreRefusedBeforeAnythingChanges) {
  const char* Conditions[] = {
      "a IN (SELECT x FROM u WHERE u.x = t.a)",
      "a NOT IN (SELECT x FROM u WHERE u.x = t.a)",
      "b = 0 AND a IN (SELECT x FROM u WHERE u.x = t.a)",
      "a = 1 OR a IN (SELECT x FROM u WHERE u.x = t.a)",
      "EXISTS (SELECT x FROM u WHERE u.x = t.a)",
      "NOT EXISTS (SELECT x FROM u WHERE u.x = t.a) AND a = 2",
      "a = (SELECT x FROM u WHERE u.x = t.a)",
  };
  const std::string Refused = "Search condition is not applicable - Native error: 30144";
  const std::string Unchanged = TableAfter({}, "");
  FreshT();
  for (const char* C : Conditions) {
    const std::string Where = C;
    for (const std::string& SQL : {"UPDATE t SET b = 99 WHERE " + Where,
                                   "UPDATE t SET b = a + 10 WHERE " + Where,
                                   "DELETE FROM t WHERE " + Where}) {
      EXPECT_EQ(ErrorOf([&] { Exec(SQL); }), Refused) << SQL;
      EXPECT_EQ(Rows("SELECT * FROM t ORDER BY id"), Unchanged) << SQL;
    }
    TComponentPtr<TTolvanQuery> Q = NewMemoryQuery("SELECT * FROM t WHERE " + Where);
    Q->SetRequestLive(true);
    EXPECT_EQ(ErrorOf([&] { Q->Open(); }), Refused) << Where;
  }
}

} // namespace
} // namespace tolvan::test
