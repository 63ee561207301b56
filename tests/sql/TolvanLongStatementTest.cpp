// Statements that are long in one direction: set operations of many branches, many tables
// joined, deep cascades of foreign keys, scripts of many statements. Each answers as a short
// statement of the same kind would, checked against the answer built here, at sizes whose cost
// would show a step that grows faster than the statement (those over a few seconds are in the
// Slow suite).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/TolvanQuery.h"
#include "sql/TolvanSQLProcessor.h"
#include "sql/TolvanSQLStartup.h"
#include "sql/TolvanSQLUnion.h"
#include "tests/sql/support/TestAO.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

class LongStatement : public AOTest {
protected:
  LongStatement() {
    InitSQLLayer();
    Query = MakeComponent<TTolvanQuery>();
    MakeMemoryTable("one", {{"a"}}, {{0}});
  }

  // Runs SQL in a new processor and answers the last statement's rows ("cols: row row").
  std::string Run(std::string_view SQL) {
    Processor = std::make_unique<TTolvanLocalSQLProcessor>(*Query);
    Processor->SetSQL(SQL);
    Processor->Execute();
    auto* C = dynamic_cast<TTolvanSQLCursorCommand*>(Processor->CurrentCommand());
    return C ? ResultText(*C->Root()) : "no cursor";
  }

  TComponentPtr<TTolvanQuery> Query;
  std::unique_ptr<TTolvanLocalSQLProcessor> Processor;
};

// Branch I of a chain: "SELECT a + I AS v FROM one", or the form Branch gives it.
std::string Chain(int32_t Branches, const std::function<std::string(int32_t)>& Branch,
                  const std::function<std::string(int32_t)>& Operator) {
  std::string SQL = Branch(1);
  for (int32_t I = 2; I <= Branches; ++I)
    SQL += " " + Operator(I) + " " + Branch(I);
  return SQL;
}

std::string Numbers(int32_t From, int32_t To) {
  std::string Rows;
  for (int32_t I = From; I <= To; ++I)
    Rows += " " + std::to_string(I);
  return Rows;
}

// A chain of UNION ALL appends each branch to the rows before it; where a branch widens a column
// (a text after integers, a longer text) or a branch is a UNION without ALL, the rows are the
// same as a copy into a table of the wider type gives.
TEST_F(LongStatement, UnionAllChainsKeepEveryRowInOrder) {
  const auto Plain = [](int32_t I) { return "SELECT a + " + std::to_string(I) + " AS v FROM one"; };
  const auto All = [](int32_t) { return std::string("UNION ALL"); };
  EXPECT_EQ(Run(Chain(300, Plain, All)), "v:" + Numbers(1, 300));

  // Branch 5 is a text: from there the column is a text wide enough for both sides.
  const auto Widening = [](int32_t I) {
    return I == 5 ? std::string("SELECT 'abcdefghijklmn' AS v FROM one")
                  : "SELECT a + " + std::to_string(I) + " AS v FROM one";
  };
  EXPECT_EQ(Run(Chain(8, Widening, All)), "v: 1 2 3 4 abcdefghijklmn 6 7 8");

  // Without ALL at branch 4 the rows so far lose their duplicates; ALL after it keeps them.
  const auto Repeats = [](int32_t I) {
    return "SELECT a + " + std::to_string(I % 3) + " AS v FROM one";
  };
  const auto MixedAll = [](int32_t I) { return std::string(I == 4 ? "UNION" : "UNION ALL"); };
  EXPECT_EQ(Run(Chain(7, Repeats, MixedAll)), "v: 1 2 0 2 0 1");

  // Names and types come from the first branch; an ORDER BY sorts the whole chain.
  const auto Named = [](int32_t I) {
    return "SELECT a + " + std::to_string(I) + (I == 1 ? " AS lead" : " AS other") + " FROM one";
  };
  EXPECT_EQ(Run(Chain(50, Named, All) + " ORDER BY 1 DESC"), "lead:" + [] {
    std::string R;
    for (int32_t I = 50; I >= 1; --I)
      R += " " + std::to_string(I);
    return R;
  }());

  // A chain of EXCEPT and INTERSECT over the same shape.
  const auto Except = [](int32_t) { return std::string("EXCEPT"); };
  EXPECT_EQ(Run(Chain(200, [](int32_t I) { return "SELECT a + " + std::to_string(I == 1 ? 1 : 0) +
                                                  " AS v FROM one"; },
                      Except)),
            "v: 1");
}

// A table joined with itself many times: every level names its fields again from the leaves'
// names (a, a_1, a_12, ...), whatever the case they are written in, and the chain keeps the rows
// its equalities allow.
TEST_F(LongStatement, ChainsOfJoinsNameEveryColumnOnce) {
  MakeMemoryTable("p", {{"a"}, {"a_1"}}, {{1, 2}});
  MakeMemoryTable("q", {{"A"}, {"b"}}, {{1, 3}});
  EXPECT_EQ(Run("SELECT * FROM p p1 JOIN q q1 ON p1.a = q1.A JOIN p p2 ON q1.A = p2.a "
                "JOIN q q2 ON p2.a = q2.A JOIN p p3 ON q2.A = p3.a"),
            "a,a_1,A_12,b,a_123,a_1_1,A_1234,b_1,a_12345,a_1_12: 1,2,1,3,1,2,1,3,1,2");
  MakeMemoryTable("s", {{"a"}}, {{1}, {2}, {3}});
  std::string SQL = "SELECT s1.a AS x, s150.a AS y FROM s s1";
  for (int32_t I = 2; I <= 150; ++I)
    SQL += " JOIN s s" + std::to_string(I) + " ON s" + std::to_string(I - 1) + ".a = s" +
           std::to_string(I) + ".a";
  EXPECT_EQ(Run(SQL + " ORDER BY 1"), "x,y: 1,1 2,2 3,3");
}

// A cascading delete down a self-referencing table without an index on the referencing column:
// the subtree of the deleted row goes, whatever its depth, and nothing else; SET NULL reaches the
// direct children only. The tree is checked against its parent links walked here.
TEST_F(LongStatement, CascadesReachEveryDescendantOnce) {
  Run("CREATE TABLE node (id INTEGER, parent INTEGER, PRIMARY KEY (id), "
      "FOREIGN KEY fk_parent (parent) REFERENCES node ON DELETE CASCADE)");
  // A chain 1 <- 2 <- ... <- 3000, and beside it a tree: node 3000 + k has parent 3000 + k / 2
  // (k from 2 to 200), under node 3001, whose parent is null.
  std::vector<int32_t> Parent(3201, 0);
  std::string Script;
  for (int32_t Id = 1; Id <= 3200; ++Id) {
    Parent[size_t(Id)] = Id == 1 || Id == 3001 ? 0 : Id <= 3000 ? Id - 1 : 3000 + (Id - 3000) / 2;
    Script += "INSERT INTO node VALUES (" + std::to_string(Id) + ", " +
              (Parent[size_t(Id)] ? std::to_string(Parent[size_t(Id)]) : "NULL") + ");";
  }
  Run(Script);
  // Deleting node 3005 takes its subtree (3010, 3011, 3020 ... ) with it.
  Run("DELETE FROM node WHERE id = 3005");
  std::vector<bool> Gone(3201, false);
  for (int32_t Id = 3001; Id <= 3200; ++Id)
    for (int32_t A = Id; A && !Gone[size_t(Id)]; A = Parent[size_t(A)])
      Gone[size_t(Id)] = A == 3005;
  int32_t Count = 0;
  for (int32_t Id = 1; Id <= 3200; ++Id)
    Count += Gone[size_t(Id)] ? 0 : 1;
  EXPECT_EQ(Run("SELECT COUNT(*) AS n FROM node"), "n: " + std::to_string(Count));
  EXPECT_EQ(Run("SELECT COUNT(*) AS n FROM node WHERE id IN (3005, 3010, 3011, 3020, 3023, "
                "3040, 3047, 3080, 3095, 3160, 3191)"),
            "n: 0");
  EXPECT_EQ(Run("SELECT COUNT(*) AS n FROM node WHERE id IN (3004, 3006, 3012, 3200)"), "n: 4");
  // The head of the chain takes all of it.
  Run("DELETE FROM node WHERE id = 1");
  EXPECT_EQ(Run("SELECT COUNT(*) AS n, MIN(id) AS low FROM node"),
            "n,low: " + std::to_string(Count - 3000) + ",3001");

  Run("CREATE TABLE link (id INTEGER, up INTEGER, PRIMARY KEY (id), "
      "FOREIGN KEY fk_up (up) REFERENCES link ON DELETE SET NULL)");
  Run("INSERT INTO link VALUES (1, NULL); INSERT INTO link VALUES (2, 1); "
      "INSERT INTO link VALUES (3, 1); INSERT INTO link VALUES (4, 2); "
      "INSERT INTO link VALUES (5, 4)");
  Run("DELETE FROM link WHERE id = 1");
  EXPECT_EQ(Run("SELECT id, up FROM link ORDER BY id"), "id,up: 2,- 3,- 4,2 5,4");
  Run("DELETE FROM link WHERE id = 4");
  EXPECT_EQ(Run("SELECT id, up FROM link ORDER BY id"), "id,up: 2,- 3,- 5,-");
}

using LongStatementSlow = LongStatement;

// Only the nesting of parentheses is bounded; a chain is as long as the text (10 000 branches
// overflowed the stack while the chain was built by recursion).
TEST_F(LongStatementSlow, UnionChainsDeeperThanTheStackHoldsRecursion) {
  const auto Plain = [](int32_t I) { return "SELECT a + " + std::to_string(I) + " AS v FROM one"; };
  const auto All = [](int32_t) { return std::string("UNION ALL"); };
  EXPECT_EQ(Run(Chain(10000, Plain, All)), "v:" + Numbers(1, 10000));
}

} // namespace
} // namespace tolvan::test
