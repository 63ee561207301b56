// MIN and MAX of a column that leads an index answer from the index's ends, and COUNT(DISTINCT)
// of an integer or date column from the index's keys, instead of reading every row. The answers
// must be the ones the walk over every row gives, byte for byte: each
// statement runs on tables holding the same rows in the same store order, one without any index
// (which the walk answers) and others with the index set-ups the path meets (ascending,
// descending, NOCASE, case-sensitive, two columns, a primary key), over rows with many ties,
// texts differing only in case, nulls, and floats that are -0 and 0. Among equal values the walk
// keeps the first it meets, so which of 'ab' and 'AB', -0 and 0 comes out is part of the answer.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "classlib/DBFields.h"
#include "components/TolvanQuery.h"
#include "components/TolvanSession.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/TestWatchdog.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

// The index set-ups, each on its own table; "p" (plain) has none.
const std::vector<std::vector<std::string>> SetUps = {
    {"(k)", "(s)", "(f)", "(d)"},
    {"(k DESC)", "(s DESC)", "(f DESC)", "(d DESC)"},
    {"(s NOCASE)", "(k, s)"},
    {"(s NOCASE DESC)", "(f, k)"},
    {"(k, f)", "(s, k)", "(d, s)"},
    {"(s CASE)", "(s NOCASE)", "(k DESC, id)"},
};

// The statements; % stands for the table. The first ones take the indexes, the rest (another
// aggregate, an expression argument, WHERE) walk the rows on both tables.
const char* const Statements[] = {
    "SELECT MIN(k) FROM %",
    "SELECT MAX(k) FROM %",
    "SELECT MIN(s) FROM %",
    "SELECT MAX(s) FROM %",
    "SELECT MIN(f), MAX(f) FROM %",
    "SELECT MIN(d), MAX(d) FROM %",
    "SELECT MIN(id), MAX(id) FROM %",
    "SELECT MAX(s), MIN(s), MAX(k), MIN(f), MAX(id) FROM %",
    "SELECT COUNT(DISTINCT k) FROM %",
    "SELECT COUNT(DISTINCT d) AS n, MAX(k), COUNT(DISTINCT id) FROM %",
    "SELECT COUNT(DISTINCT s), COUNT(DISTINCT f) FROM %",
    "SELECT COUNT(DISTINCT k), COUNT(k) FROM %",
    // A WHERE the aggregate's index bounds reads the ends of that stretch of it.
    "SELECT MIN(k), MAX(k) FROM % WHERE k < 2",
    "SELECT MAX(id) FROM % WHERE id < 50",
    "SELECT MIN(id), COUNT(DISTINCT id) FROM % WHERE id >= 40 AND id < 1000",
    "SELECT MIN(s), MAX(s) FROM % WHERE s >= 'b'",
    "SELECT MIN(s), MAX(s) FROM % WHERE s > 'a' AND s < 'e'",
    "SELECT MAX(s) FROM % WHERE s <= 'aB'",
    "SELECT MIN(s) FROM % WHERE s = 'ab'",
    "SELECT MIN(f), MAX(f) FROM % WHERE f <= 0",
    "SELECT MAX(f) FROM % WHERE f < 0",
    "SELECT MIN(d), MAX(d) FROM % WHERE d > '1/1/2024' AND d <= '1/3/2024'",
    "SELECT COUNT(DISTINCT k), MAX(k) FROM % WHERE k >= -1",
    "SELECT COUNT(DISTINCT d) FROM % WHERE d < '1/3/2024'",
    "SELECT MIN(k), MAX(k), COUNT(DISTINCT k) FROM % WHERE k > 5",
    "SELECT MAX(k) FROM % WHERE k = 2",
    "SELECT MIN(k) FROM % WHERE k IS NULL",
    "SELECT MAX(k) FROM % WHERE k < 2 AND s > 'a'",
    "SELECT MIN(k), MAX(s) FROM % WHERE k < 2",
    "SELECT COUNT(DISTINCT k) FROM % WHERE s > 'a'",
    "SELECT MAX(k) + 1 AS m, 'x' AS c FROM %",
    "SELECT MIN(s) AS a FROM % HAVING MAX(k) > 0",
    "SELECT MIN(s), COUNT(*) FROM %",
    "SELECT MAX(k + 0), MIN(UPPER(s)) FROM %",
    "SELECT MIN(s), MAX(f) FROM % WHERE k > 0",
};

class MinMaxIndex : public AOTest {
protected:
  MinMaxIndex() { InitSQLLayer(); }

  static void Exec(const std::string& SQL) { NewMemoryQuery(SQL)->ExecSQL(); }

  // The rows of an open query, floats with every digit and the sign of a zero.
  static std::string Rows(TTolvanQuery& Q) {
    std::string Out;
    for (Q.First(); !Q.Eof(); Q.Next()) {
      for (int32_t I = 0; I < Q.Fields().Count(); ++I) {
        const TField& F = Q.Fields()[I];
        std::string V = "-";
        if (!F.IsNull() && F.DataType() == ftFloat) {
          char B[40];
          std::snprintf(B, sizeof B, "%.17g", F.AsFloat());
          V = B;
        } else if (!F.IsNull()) {
          V = "'" + std::string(F.AsString()) + "'";
        }
        Out += (I ? "|" : "") + V;
      }
      Out += "\n";
    }
    return Out;
  }

  // The rows of SQL, or the error it raised.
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

  static std::string On(const char* Pattern, const std::string& Table) {
    std::string Out;
    for (const char* P = Pattern; *P; ++P)
      Out += *P == '%' ? Table : std::string(1, *P);
    return Out;
  }

  static std::string Name(size_t SetUp) { return "i" + std::to_string(SetUp); }

  // p and every set-up's table, empty.
  static void MakeTables() {
    const std::string Columns = "k INTEGER, s VARCHAR(6), f FLOAT, d DATE)";
    Exec("CREATE TABLE p (id INTEGER, " + Columns);
    for (size_t U = 0; U < SetUps.size(); ++U) {
      Exec("CREATE TABLE " + Name(U) + " (id INTEGER PRIMARY KEY, " + Columns);
      for (size_t X = 0; X < SetUps[U].size(); ++X)
        Exec("CREATE INDEX " + Name(U) + "_" + std::to_string(X) + " ON " + Name(U) + " " +
             SetUps[U][X]);
    }
  }

  // The same statement on every table.
  static void ExecAll(const std::string& Pattern) {
    Exec(On(Pattern.c_str(), "p"));
    for (size_t U = 0; U < SetUps.size(); ++U)
      Exec(On(Pattern.c_str(), Name(U)));
  }

  // A kept statement on i0 answers as on p after each change of both.
  static void ExpectKeptStatementSeesEachChange(const char* Pattern);

  // Every statement on every set-up's table answers as on p.
  static void ExpectSameAnswers(const std::string& Step) {
    for (const char* S : Statements) {
      const std::string Walked = Answer(On(S, "p"));
      for (size_t U = 0; U < SetUps.size(); ++U)
        EXPECT_EQ(Answer(On(S, Name(U))), Walked) << Step << ": " << On(S, Name(U));
    }
  }
};

// A row of random values with many ties: k in -3 .. 3, s from texts equal but for case, f from
// -0, 0 and two negative numbers, d a few days; each null now and then.
std::string RandomRow(std::mt19937& Random, int32_t Id) {
  static const char* const Texts[] = {"ab", "AB", "aB", "Ab", "a",  "A",  "b",    "B",
                                      "\xe9", "\xc9", "e", "E", "zz", "ZZ", "b a", "9"};
  // The greatest value is a zero, -0 or 0 by the row.
  static const char* const Floats[] = {"-0.0", "0.0", "-0.25", "-1.5"};
  auto Maybe = [&](const std::string& V) { return Random() % 6 == 0 ? std::string("NULL") : V; };
  return "(" + std::to_string(Id) + ", " + Maybe(std::to_string(int(Random() % 7) - 3)) + ", " +
         Maybe(std::string("'") + Texts[Random() % std::size(Texts)] + "'") + ", " +
         Maybe(Floats[Random() % std::size(Floats)]) + ", " +
         Maybe("'1/" + std::to_string(1 + Random() % 4) + "/2024'") + ")";
}

TEST_F(MinMaxIndex, AnswersAsTheWalkOverEveryRow) {
  MakeTables();
  ExpectSameAnswers("empty tables");
  // Ties at either end differ in case, sign and record order from one round to the next; rows
  // deleted and added between rounds change which of them comes first.
  std::mt19937 Random(11);
  int32_t Id = 0;
  for (int Round = 0; Round < 4; ++Round) {
    for (int I = 0; I < 30; ++I)
      ExecAll("INSERT INTO % VALUES " + RandomRow(Random, ++Id));
    ExpectSameAnswers("round " + std::to_string(Round));
    std::string Gone;
    for (int32_t D = 1 + Round % 5; D <= Id; D += 5)
      Gone += (Gone.empty() ? "" : ", ") + std::to_string(D);
    ExecAll("DELETE FROM % WHERE id IN (" + Gone + ")");
  }
  ExpectSameAnswers("after deletes");
  ExecAll("UPDATE % SET k = NULL, s = NULL, f = NULL, d = NULL");
  ExpectSameAnswers("only nulls");
  ExecAll("INSERT INTO % VALUES (1000, 2, 'Zz', -0.0, NULL)");
  ExpectSameAnswers("one value among nulls");
}

// COUNT(DISTINCT) off an index whose keys run over many leaves: runs longer than a leaf, runs
// ending at every place in a leaf, single keys between them and nulls, in every set-up's index
// order, as the walk counts them.
TEST_F(MinMaxIndex, CountsKeysRunningOverManyLeaves) {
  MakeTables();
  std::mt19937 Random(5);
  auto Row = NewMemoryQuery("INSERT INTO p VALUES (:id, :k, 'x', 0.5, :d)");
  int32_t Id = 0;
  int32_t K = -40;
  while (Id < 6000) {
    // A run of one key: mostly short, now and then longer than a leaf holds.
    const int32_t Run =
        Random() % 20 == 0 ? 200 + int32_t(Random() % 900) : 1 + int32_t(Random() % 9);
    for (int32_t I = 0; I < Run && Id < 6000; ++I) {
      Row->ParamByName("id").SetAsInteger(++Id);
      if (Random() % 11 == 0) {
        Row->ParamByName("k").Clear();
        Row->ParamByName("d").Clear();
      } else {
        Row->ParamByName("k").SetAsInteger(K);
        Row->ParamByName("d").SetAsString(std::to_string(1 + (K + 40) % 12) + "/" +
                                          std::to_string(1 + (K + 40) / 12 % 28) + "/2024");
      }
      Row->ExecSQL();
    }
    K += 1 + int32_t(Random() % 3);
  }
  for (size_t U = 0; U < SetUps.size(); ++U)
    Exec("INSERT INTO " + Name(U) + " SELECT * FROM p");
  for (const char* S : {"SELECT COUNT(DISTINCT k), COUNT(DISTINCT d), COUNT(DISTINCT id) FROM %",
                        "SELECT COUNT(DISTINCT k), MIN(k), MAX(d) FROM %"}) {
    const std::string Walked = Answer(On(S, "p"));
    for (size_t U = 0; U < SetUps.size(); ++U)
      EXPECT_EQ(Answer(On(S, Name(U))), Walked) << On(S, Name(U));
  }
}

// A statement kept for re-runs reads the table as it is at each run.
TEST_F(MinMaxIndex, KeptStatementSeesEachChange) {
  MakeTables();
  const char* const Patterns[] = {"SELECT MIN(s), MAX(s), MIN(f), MAX(k), :p AS p FROM %",
                                  "SELECT COUNT(DISTINCT k), :p AS p FROM %",
                                  "SELECT MIN(k), MAX(k), COUNT(DISTINCT k) FROM % WHERE k <= :p",
                                  "SELECT MIN(s), MAX(s), :p AS p FROM % WHERE s > 'a'"};
  for (const char* Pattern : Patterns)
    ExpectKeptStatementSeesEachChange(Pattern);
}

void MinMaxIndex::ExpectKeptStatementSeesEachChange(const char* Pattern) {
  Exec("DELETE FROM p");
  Exec("DELETE FROM i0");
  auto Walked = NewMemoryQuery(On(Pattern, "p"));
  auto Indexed = NewMemoryQuery(On(Pattern, "i0"));
  const char* const Changes[] = {
      "INSERT INTO % VALUES (1, 1, 'b', 0.0, NULL)",
      "INSERT INTO % VALUES (2, 1, 'B', -0.0, NULL)",
      "INSERT INTO % VALUES (3, 7, 'a', 0.5, NULL)",
      "UPDATE % SET s = 'A' WHERE id = 3",
      "INSERT INTO % VALUES (4, 7, 'a', -0.0, NULL)",
      "INSERT INTO % VALUES (5, -7, 'a', NULL, NULL)",
      "DELETE FROM % WHERE id = 3",
      "UPDATE % SET f = NULL, k = NULL",
      "DELETE FROM %",
  };
  int32_t P = 0;
  for (const char* Change : Changes) {
    Exec(On(Change, "p"));
    Exec(On(Change, "i0"));
    for (TTolvanQuery* Q : {Walked.get(), Indexed.get()})
      Q->ParamByName("p").SetAsInteger(P);
    ++P;
    Walked->Open();
    Indexed->Open();
    EXPECT_EQ(Rows(*Indexed), Rows(*Walked)) << Change;
    Walked->Close();
    Indexed->Close();
  }
}

// Another session moves the greatest values of a row back and forth and deletes and adds the
// least row, each write a single statement: every answer is the table as it stood before or
// after one of them, never a mix read half way through a write.
TEST_F(MinMaxIndex, AnswersWhileAnotherSessionWrites) {
  TWatchdog Watchdog(120);
  Exec("CREATE TABLE c (id INTEGER PRIMARY KEY, v INTEGER, s VARCHAR(6))");
  Exec("CREATE INDEX c_v ON c (v)");
  Exec("CREATE INDEX c_s ON c (s NOCASE)");
  for (int32_t Id = 1; Id <= 40; ++Id)
    Exec("INSERT INTO c VALUES (" + std::to_string(Id) + ", " + std::to_string(Id) + ", 'm')");
  std::atomic<bool> Stop{false};
  std::atomic<int32_t> Writes{0};
  std::thread Writer([&] {
    TComponentPtr<TTolvanSession> Session(TTolvanSession::Create(nullptr));
    Session->SetSessionName("MinMaxWriter");
    auto Run = [](const char* SQL) {
      TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
      Q->SetSessionName("MinMaxWriter");
      Q->SetDatabaseName("MEMORY");
      Q->SetSQLText(SQL);
      Q->ExecSQL();
    };
    while (!Stop) {
      Run("UPDATE c SET v = 1000, s = 'ZZ' WHERE id = 7");
      Run("DELETE FROM c WHERE id = 1");
      Run("UPDATE c SET v = 7, s = 'm' WHERE id = 7");
      Run("INSERT INTO c VALUES (1, 1, 'm')");
      ++Writes;
    }
  });
  int32_t Answers = 0;
  for (; Answers < 400 || Writes < 20; ++Answers) {
    const std::string Got = Answer("SELECT MIN(v), MAX(v), MAX(s) FROM c");
    EXPECT_TRUE(Got == "'1'|'40'|'m'\n" || Got == "'1'|'1000'|'ZZ'\n" ||
                Got == "'2'|'1000'|'ZZ'\n" || Got == "'2'|'40'|'m'\n")
        << Got;
    if (Answers > 100000)
      break;
  }
  Stop = true;
  Writer.join();
}

} // namespace
} // namespace tolvan::test
