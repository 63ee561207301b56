// Statements with sub-queries and derived tables on four threads, each in a session of its own,
// over shared MEMORY tables that two more threads edit through table components at the same
// time; meant for the ThreadSanitizer build too. A watchdog ends the process when the threads
// hang (a deadlock between a statement's table locks and an editor's).
//
// The editors keep invariants every reader can check whatever moment it sees: p always holds
// the ids 1..PRows, each once, with grp = id % Groups; only val changes (within 0..999). q's
// standing rows (ids 1..QRows) never change; the second editor appends and deletes rows of its
// own (ids above 1 000) whose tag no reader asks for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "classlib/Components.h"
#include "classlib/DBFields.h"
#include "components/TolvanComponentStartup.h"
#include "components/TolvanQuery.h"
#include "components/TolvanSession.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanExcept.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/TestWatchdog.h"
#include "tests/sql/support/TestAOTables.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

constexpr int32_t PRows = 60;
constexpr int32_t Groups = 6;
constexpr int32_t QRows = 12;
constexpr int Readers = 4;
constexpr int Rounds = 15;

class SQLThreads : public AOTest {
protected:
  void SetUp() override {
    InitSQLLayer();
    std::vector<std::vector<TTestCell>> P, Q;
    for (int32_t Id = 1; Id <= PRows; ++Id)
      P.push_back({int64_t(Id), int64_t(Id % Groups), int64_t(Id * 7 % 1000)});
    // q.p_id: the groups 0..Groups-1 twice; tags "t0" / "t1" alternate.
    for (int32_t Id = 1; Id <= QRows; ++Id)
      Q.push_back({int64_t(Id), int64_t(Id % Groups), "t" + std::to_string(Id % 2)});
    MakeMemoryTable("p", {{"id"}, {"grp"}, {"val"}}, P);
    MakeMemoryTable("q", {{"id"}, {"p_id"}, {"tag", tftVarchar, 10}}, Q);
    for (const char* Table : {"p", "q"}) {
      TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
      T->SetInMemory(true);
      T->SetTableName(Table);
      T->AddIndex(std::string(Table) + "_id", "id", ixUnique);
    }
  }
};

// The session and a query on "MEMORY" in it.
struct TReader {
  explicit TReader(const std::string& SessionName) : Session(TTolvanSession::Create(nullptr)) {
    Session->SetSessionName(SessionName);
    Query = MakeComponent<TTolvanQuery>();
    Query->SetSessionName(SessionName);
    Query->SetDatabaseName("MEMORY");
  }

  // Gives the query Sql unless it holds it already: a kept query keeps its prepared commands.
  void Use(const std::string& Sql) {
    if (Sql != FText) {
      Query->SetSQLText(Sql);
      FText = Sql;
    }
  }

  // Opens the query, reads every row's fields as integers and closes. A failure names the
  // statement.
  std::vector<std::vector<int64_t>> Rows() {
    std::vector<std::vector<int64_t>> Out;
    try {
      Query->Open();
      for (Query->First(); !Query->Eof(); Query->Next()) {
        std::vector<int64_t> Row;
        for (int32_t F = 0; F < Query->Fields().Count(); ++F)
          Row.push_back(Query->Fields()[F].AsLargeInt());
        Out.push_back(std::move(Row));
      }
      Query->Close();
    } catch (const std::exception& E) {
      throw std::runtime_error(FText + ": " + E.what());
    }
    return Out;
  }

  std::vector<std::vector<int64_t>> Rows(const std::string& Sql) {
    Use(Sql);
    return Rows();
  }

  TComponentPtr<TTolvanSession> Session;
  TComponentPtr<TTolvanQuery> Query;

private:
  std::string FText;
};

void Check(bool Condition, const std::string& What, int64_t Actual) {
  if (!Condition)
    throw std::runtime_error(What + " (" + std::to_string(Actual) + ")");
}

// One round of a reader: every statement form once, checked against the invariants.
void ReadRound(TReader& R, int Round) {
  const int32_t Group = Round % Groups;
  // IN over a sub-query with a parameter: q's rows tagged t0 name the even groups, those tagged
  // t1 the odd ones.
  {
    R.Use("SELECT id, grp FROM p WHERE grp IN (SELECT p_id FROM q WHERE tag = :tag)");
    const int32_t Parity = Round % 2;
    R.Query->ParamByName("tag").SetAsString("t" + std::to_string(Parity));
    const auto Rows = R.Rows();
    Check(int32_t(Rows.size()) == PRows / 2, "IN over tags: wrong row count", int64_t(Rows.size()));
    for (const auto& Row : Rows)
      Check(Row[1] % 2 == Parity, "IN over tags: a row of the other parity", Row[1]);
  }
  // A kept query re-run with a new value: the sub-query must see it.
  R.Use("SELECT id FROM p WHERE grp IN (SELECT p_id FROM q WHERE p_id = :g)");
  for (int32_t G : {Group, (Group + 1) % Groups}) {
    R.Query->ParamByName("g").SetAsInteger(G);
    const auto Rows = R.Rows();
    Check(int32_t(Rows.size()) == PRows / Groups, "IN with a parameter: wrong row count",
          int64_t(Rows.size()));
    for (const auto& Row : Rows)
      Check(Row[0] % Groups == G, "IN with a parameter: a row of another group", Row[0]);
  }
  // A scalar sub-query over the same table and an EXISTS.
  {
    const auto Rows = R.Rows("SELECT COUNT(*) FROM p WHERE id <= (SELECT MAX(id) FROM p) AND "
                             "EXISTS (SELECT id FROM q WHERE id = 1)");
    Check(Rows.size() == 1 && Rows[0][0] == PRows, "scalar sub-query: wrong count",
          Rows.empty() ? -1 : Rows[0][0]);
  }
  // A derived table grouped outside.
  {
    const auto Rows = R.Rows("SELECT d.grp, COUNT(*) FROM (SELECT grp, val FROM p WHERE val >= 0) "
                             "d GROUP BY d.grp");
    Check(int32_t(Rows.size()) == Groups, "derived table: wrong group count", int64_t(Rows.size()));
    for (const auto& Row : Rows)
      Check(Row[1] == PRows / Groups, "derived table: wrong count in a group", Row[1]);
  }
  // A derived table joined to a table, with a parameter inside the derived table. q's standing
  // rows name p_id 0..5; all but p_id 0 (two rows) find their p row.
  {
    R.Use("SELECT p.id, d.id FROM p JOIN (SELECT id, p_id FROM q WHERE id <= :n) d "
          "ON p.id = d.p_id");
    R.Query->ParamByName("n").SetAsInteger(QRows);
    const size_t Count = R.Rows().size();
    Check(int32_t(Count) == QRows - QRows / Groups, "derived join: wrong row count",
          int64_t(Count));
  }
}

// Changes val of p's rows, one at a time, through a table component of its own session.
void EditP(const std::string& SessionName, int Edits) {
  TComponentPtr<TTolvanSession> Session(TTolvanSession::Create(nullptr));
  Session->SetSessionName(SessionName);
  TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
  T->SetSessionName(SessionName);
  T->SetInMemory(true);
  T->SetTableName("p");
  T->Open();
  std::mt19937 Random(1);
  for (int E = 0; E < Edits; ++E) {
    T->First();
    T->MoveBy(int32_t(Random() % PRows));
    T->Edit();
    T->FieldByName("val").SetAsInteger(int32_t(Random() % 1000));
    T->Post();
  }
  T->Close();
}

// Appends Edits rows to q under ids of its own (from NextId on), then changes their tags. Rows
// are never deleted here: see DeletedRowsDuringScans below.
void EditQ(const std::string& SessionName, int Edits, int32_t& NextId) {
  TComponentPtr<TTolvanSession> Session(TTolvanSession::Create(nullptr));
  Session->SetSessionName(SessionName);
  TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
  T->SetSessionName(SessionName);
  T->SetInMemory(true);
  T->SetTableName("q");
  T->Open();
  for (int E = 0; E < Edits; ++E) {
    T->Append();
    T->FieldByName("id").SetAsInteger(NextId++);
    T->FieldByName("p_id").SetAsInteger(E % Groups);
    T->FieldByName("tag").SetAsString("editor");
    T->Post();
  }
  for (int E = 0; E < Edits; ++E) {
    if (!T->Locate("id", Variant(1000 + E % (NextId - 1000)), {}))
      throw std::runtime_error("an appended row is missing");
    T->Edit();
    T->FieldByName("tag").SetAsString("editor" + std::to_string(E % 3));
    T->Post();
  }
  T->Close();
}

// Runs Body; what it raises is shown under Who's name and counted in Failures.
void Guarded(std::atomic<int>& Failures, const std::string& Who,
             const std::function<void()>& Body) {
  try {
    Body();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s: %s\n", Who.c_str(), E.what());
    ++Failures;
  }
}

TEST_F(SQLThreads, SubQueriesAndDerivedTablesWhileTablesChange) {
  TWatchdog Watchdog(600);
  std::atomic<int> Failures{0};
  std::atomic<int> ReadersDone{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < Readers; ++T)
    Threads.emplace_back([&, T] {
      Guarded(Failures, "reader " + std::to_string(T), [&] {
        TReader R("SQLReader" + std::to_string(T));
        for (int Round = 0; Round < Rounds; ++Round)
          ReadRound(R, Round + T);
      });
      ++ReadersDone;
    });
  // The editors go on until the readers are done, so every round meets edits.
  Threads.emplace_back([&] {
    Guarded(Failures, "editor p", [&] {
      do
        EditP("SQLEditorP", 20);
      while (ReadersDone.load() < Readers);
    });
  });
  Threads.emplace_back([&] {
    Guarded(Failures, "editor q", [&] {
      int32_t NextId = 1000;
      do
        EditQ("SQLEditorQ", 20, NextId);
      while (ReadersDone.load() < Readers);
    });
  });
  for (std::thread& T : Threads)
    T.join();
  EXPECT_EQ(Failures.load(), 0);
}

// A statement whose scan meets a row that another session deletes, while that session appends
// the next one, must neither return the newer row in its place (which fails the WHERE) nor fail
// with "Cannot retreive record": a restricted cursor's set of matched record ids is not kept up
// to date by other sessions, so its reads pass over records that went or no longer match.
TEST_F(SQLThreads, DeletedRowsDuringScans) {
  TWatchdog Watchdog(300);
  std::atomic<bool> Stop{false};
  std::atomic<int> Wrong{0}, Errors{0};
  std::thread Editor([&] {
    TComponentPtr<TTolvanSession> Session(TTolvanSession::Create(nullptr));
    Session->SetSessionName("SQLDeleter");
    TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
    T->SetSessionName("SQLDeleter");
    T->SetInMemory(true);
    T->SetTableName("q");
    T->Open();
    for (int32_t Id = 1000; !Stop; ++Id) {
      T->Append();
      T->FieldByName("id").SetAsInteger(Id);
      T->FieldByName("p_id").SetAsInteger(Id % Groups);
      T->FieldByName("tag").SetAsString("editor");
      T->Post();
      T->Delete();
    }
    T->Close();
  });
  {
    TReader R("SQLScanner");
    for (int I = 0; I < 600; ++I) {
      try {
        for (const auto& Row : R.Rows("SELECT p_id, id FROM q WHERE p_id = 1"))
          if (Row[0] != 1) {
            ++Wrong;
            std::fprintf(stderr, "id %lld has p_id %lld\n", static_cast<long long>(Row[1]),
                         static_cast<long long>(Row[0]));
          }
      } catch (const std::exception& E) {
        ++Errors;
        std::fprintf(stderr, "%s\n", E.what());
      }
    }
  }
  Stop = true;
  Editor.join();
  EXPECT_EQ(Wrong.load(), 0);
  EXPECT_EQ(Errors.load(), 0);
}

// Kept point queries on two threads, each in a session of its own, while other sessions change
// the rows they read and the table's indexes: val of p's rows (EditP), rows of ids above PRows
// deleted and inserted again by SQL, and an index on val made and dropped (a definition change,
// so that what a kept query planned no longer holds). A kept query re-run with a new id reads its
// one record without opening its table; whatever moment it meets, the answer is the row as it
// stands: id and grp as stored, val in range, a row above PRows only as inserted.
TEST_F(SQLThreads, KeptPointQueriesWhileRowsAndIndexesChange) {
  TWatchdog Watchdog(300);
  constexpr int32_t Toggled = 3;
  std::atomic<int> ReadersDone{0};
  std::atomic<int> Failures{0};
  std::atomic<int> IndexChanges{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 2; ++T)
    Threads.emplace_back([&, T] {
      Guarded(Failures, "point reader " + std::to_string(T), [&] {
        TReader R("SQLPoint" + std::to_string(T));
        R.Use("SELECT id, grp, val FROM p WHERE id = :p");
        std::mt19937 Random(uint32_t(T + 7));
        for (int I = 0; I < 1500; ++I) {
          const int32_t Id = int32_t(Random() % (PRows + Toggled + 2));
          R.Query->ParamByName("p").SetAsInteger(Id);
          const auto Rows = R.Rows();
          const bool Standing = Id >= 1 && Id <= PRows;
          if (Standing || Rows.size() > 1)
            Check(Rows.size() == 1, "point: wrong row count for id " + std::to_string(Id),
                  int64_t(Rows.size()));
          if (Id == 0 || Id > PRows + Toggled)
            Check(Rows.empty(), "point: a row for a missing id", Id);
          for (const auto& Row : Rows) {
            Check(Row[0] == Id, "point: another id", Row[0]);
            Check(Row[1] == Id % Groups, "point: wrong grp", Row[1]);
            Check(Standing ? Row[2] >= 0 && Row[2] < 1000 : Row[2] == Id, "point: wrong val",
                  Row[2]);
          }
        }
      });
      ++ReadersDone;
    });
  Threads.emplace_back([&] {
    Guarded(Failures, "editor p", [&] {
      do
        EditP("SQLPointEditor", 20);
      while (ReadersDone.load() < 2);
    });
  });
  Threads.emplace_back([&] {
    Guarded(Failures, "toggler", [&] {
      TReader R("SQLPointToggler");
      for (int Round = 0; ReadersDone.load() < 2; ++Round) {
        const int32_t Id = PRows + 1 + Round % Toggled;
        R.Use("DELETE FROM p WHERE id = " + std::to_string(Id));
        R.Query->ExecSQL();
        R.Use("INSERT INTO p VALUES (" + std::to_string(Id) + ", " + std::to_string(Id % Groups) +
              ", " + std::to_string(Id) + ")");
        R.Query->ExecSQL();
        if (Round % 4 == 0) {
          R.Use(Round % 8 == 0 ? "CREATE INDEX p_val ON p (val)" : "DROP INDEX p.p_val");
          R.Query->ExecSQL();
          ++IndexChanges;
        }
      }
    });
  });
  for (std::thread& T : Threads)
    T.join();
  EXPECT_EQ(Failures.load(), 0);
  EXPECT_GT(IndexChanges.load(), 0);
}

// Once a fault: a kept point query that read its record without opening its table took the
// database's lock and then waited for the table's, while a writer holding that table's lock
// (its post, with a foreign key tested through a side cursor, or a cascade) waited for the
// database's lock to open the side cursor: both hung. Here the child's key is SMALLINT, so the
// parent test takes the side cursor; the parent's rows are deleted with a cascade as well.
TEST_F(SQLThreads, KeptPointQueriesBesideWritersThatOpenSideCursors) {
  TWatchdog Watchdog(300);
  {
    TReader Setup("SQLSideSetup");
    for (const char* Sql :
         {"CREATE TABLE pf (id INTEGER PRIMARY KEY, v INTEGER)",
          "CREATE TABLE cf (id INTEGER PRIMARY KEY, pid SMALLINT, FOREIGN KEY (pid) REFERENCES pf)",
          "CREATE TABLE gf (id INTEGER PRIMARY KEY, v INTEGER)",
          "CREATE TABLE hf (id INTEGER PRIMARY KEY, gid INTEGER, FOREIGN KEY (gid) REFERENCES gf "
          "ON DELETE CASCADE)"}) {
      Setup.Use(Sql);
      Setup.Query->ExecSQL();
    }
    for (int32_t Id = 1; Id <= 50; ++Id)
      for (const std::string& Sql :
           {"INSERT INTO pf VALUES (" + std::to_string(Id) + ", " + std::to_string(Id) + ")",
            "INSERT INTO cf VALUES (" + std::to_string(Id) + ", " + std::to_string(Id) + ")",
            "INSERT INTO gf VALUES (" + std::to_string(Id) + ", " + std::to_string(Id) + ")"}) {
        Setup.Use(Sql);
        Setup.Query->ExecSQL();
      }
  }
  std::atomic<bool> Done{false};
  std::atomic<int> Failures{0};
  // Two named threads rather than a vector: GCC 12 at -O2 reports a false -Warray-bounds inside
  // std::vector<std::thread>'s growth from one element to two.
  std::thread ChildWriter([&] {
    Guarded(Failures, "child writer", [&] {
      TReader R("SQLSideWriter");
      for (int32_t N = 0; !Done; ++N) {
        R.Use("DELETE FROM cf WHERE id = " + std::to_string(1000 + N % 20));
        R.Query->ExecSQL();
        R.Use("INSERT INTO cf VALUES (" + std::to_string(1000 + N % 20) + ", " +
              std::to_string(N % 50 + 1) + ")");
        R.Query->ExecSQL();
      }
    });
  });
  std::thread CascadeWriter([&] {
    Guarded(Failures, "cascade writer", [&] {
      TReader R("SQLCascadeWriter");
      for (int32_t N = 0; !Done; ++N) {
        const std::string Id = std::to_string(1000 + N % 20);
        for (const std::string& Sql : {"INSERT INTO gf VALUES (" + Id + ", 0)",
                                       "INSERT INTO hf VALUES (" + Id + ", " + Id + ")",
                                       "DELETE FROM gf WHERE id = " + Id}) {
          R.Use(Sql);
          R.Query->ExecSQL();
        }
      }
    });
  });
  Guarded(Failures, "point reader", [&] {
    TReader Child("SQLSideReader");
    TReader Parent("SQLCascadeReader");
    Child.Use("SELECT id, pid FROM cf WHERE id = :k");
    Parent.Use("SELECT id, v FROM gf WHERE id = :k");
    for (int32_t I = 0; I < 600; ++I) {
      Child.Query->ParamByName("k").SetAsInteger(I % 50 + 1);
      const auto Rows = Child.Rows();
      Check(Rows.size() == 1 && Rows[0][1] == I % 50 + 1, "child point: wrong row", I % 50 + 1);
      Parent.Query->ParamByName("k").SetAsInteger(I % 50 + 1);
      Check(Parent.Rows().size() == 1, "parent point: no row", I % 50 + 1);
    }
  });
  Done = true;
  ChildWriter.join();
  CascadeWriter.join();
  EXPECT_EQ(Failures.load(), 0);
}

// Once a fault: a table component opening on p read its cursor's copy of the index definitions
// while another session's DROP INDEX renewed that copy from its own thread (a use after free
// under AddressSanitizer). Each open, index switch and close below reads the definitions while
// indexes of p are made and dropped.
TEST_F(SQLThreads, TablesOpenWhileAnotherSessionChangesTheirIndexes) {
  TWatchdog Watchdog(300);
  std::atomic<bool> Done{false};
  std::atomic<int> Failures{0};
  std::thread Changer([&] {
    Guarded(Failures, "index changer", [&] {
      TReader R("SQLIndexChanger");
      for (int Round = 0; !Done; ++Round) {
        R.Use(Round % 2 == 0 ? "CREATE INDEX p_val ON p (val)" : "DROP INDEX p.p_val");
        R.Query->ExecSQL();
      }
    });
  });
  Guarded(Failures, "table reader", [&] {
    TComponentPtr<TTolvanSession> Session(TTolvanSession::Create(nullptr));
    Session->SetSessionName("SQLIndexReader");
    TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
    T->SetSessionName("SQLIndexReader");
    T->SetInMemory(true);
    T->SetTableName("p");
    for (int I = 0; I < 400; ++I) {
      T->SetIndexName(I % 2 ? "p_id" : "");
      T->Open();
      T->SetIndexName(I % 2 ? "" : "p_id");
      T->First();
      T->Close();
    }
  });
  Done = true;
  Changer.join();
  EXPECT_EQ(Failures.load(), 0);
}

// Once a fault: a join planned on its cursors' copies of the index definitions while another
// session's CREATE INDEX and DROP INDEX renewed those copies from its own thread (a use after
// free under AddressSanitizer in the join's choice of a probe index). Every statement kind that
// plans on indexes runs here on two sessions, checked against the answer it must give, while a
// third makes and drops indexes on the columns they search and join on: a join both ways, point,
// range and IN-list reads on the key and on the other column, ORDER BY and ORDER BY INDEX,
// GROUP BY, MIN and MAX, COUNT(DISTINCT), an AND of comparisons decided on the record and IN
// (sub-query) tested by the scan, a kept point query, UPDATE, DELETE and INSERT by key
// with a foreign key tested, and a parent's delete that looks for its children (on an index of
// theirs that comes and goes) and is refused.
TEST_F(SQLThreads, StatementsPlanOnIndexesWhileAnotherSessionChangesThem) {
  TWatchdog Watchdog(300);
  constexpr int32_t Rows = 50;
  {
    TReader Setup("SQLPlanSetup");
    for (const char* Sql :
         {"CREATE TABLE a (id INTEGER, v INTEGER, PRIMARY KEY a_pk (id))",
          "CREATE TABLE h (id INTEGER PRIMARY KEY, aid INTEGER)",
          "CREATE TABLE c (id INTEGER PRIMARY KEY, aid INTEGER, FOREIGN KEY (aid) REFERENCES a)"}) {
      Setup.Use(Sql);
      Setup.Query->ExecSQL();
    }
    // a.v = id % 10; h.aid = id.
    for (int32_t Id = 1; Id <= Rows; ++Id)
      for (const std::string& Sql :
           {"INSERT INTO a VALUES (" + std::to_string(Id) + ", " + std::to_string(Id % 10) + ")",
            "INSERT INTO h VALUES (" + std::to_string(Id) + ", " + std::to_string(Id) + ")"}) {
        Setup.Use(Sql);
        Setup.Query->ExecSQL();
      }
  }
  using TAnswer = std::vector<std::vector<int64_t>>;
  TAnswer Groups;
  for (int64_t V = 0; V < 10; ++V)
    Groups.push_back({V, Rows / 10});
  const std::vector<std::pair<std::string, TAnswer>> Reads = {
      {"SELECT COUNT(*) FROM a, h WHERE h.aid = a.id", {{Rows}}},
      {"SELECT COUNT(*) FROM h, a WHERE a.v = h.aid", {{45}}},
      {"SELECT h.id FROM a JOIN h ON h.aid = a.id WHERE a.v = 3 ORDER BY h.id",
       {{3}, {13}, {23}, {33}, {43}}},
      {"SELECT v FROM a WHERE id = 17", {{7}}},
      {"SELECT COUNT(*) FROM a WHERE id BETWEEN 10 AND 19", {{10}}},
      {"SELECT COUNT(*) FROM a WHERE v >= 3 AND v < 5", {{10}}},
      {"SELECT COUNT(*) FROM a WHERE id IN (1, 5, 9, 70)", {{3}}},
      {"SELECT COUNT(*) FROM a WHERE v IN (1, 2)", {{10}}},
      {"SELECT COUNT(*) FROM h WHERE aid = 20", {{1}}},
      {"SELECT id FROM a WHERE v = 3 ORDER BY id DESC", {{43}, {33}, {23}, {13}, {3}}},
      {"SELECT id FROM a WHERE v = 4 ORDER BY INDEX a_pk", {{4}, {14}, {24}, {34}, {44}}},
      {"SELECT v, COUNT(*) FROM a GROUP BY v", Groups},
      {"SELECT MIN(v), MAX(v), MIN(id), MAX(id) FROM a", {{0, 9, 1, Rows}}},
      {"SELECT COUNT(DISTINCT v) FROM a", {{10}}},
      {"SELECT COUNT(*) FROM a WHERE id > 10 AND v <> 3 AND id <= 40", {{27}}},
      {"SELECT COUNT(*) FROM a WHERE v IN (SELECT aid FROM h WHERE aid < 3)", {{10}}},
      {"SELECT id FROM h WHERE aid IN (SELECT id FROM a WHERE v = 3) ORDER BY id",
       {{3}, {13}, {23}, {33}, {43}}},
  };
  std::atomic<int> Done{0};
  std::atomic<int> Failures{0};
  std::vector<std::thread> Threads;
  Threads.emplace_back([&] {
    Guarded(Failures, "index changer", [&] {
      TReader R("SQLPlanChanger");
      const char* Changes[] = {"CREATE INDEX a_v ON a (v)",
                               "CREATE INDEX h_aid ON h (aid)",
                               "CREATE INDEX c_aid ON c (aid)",
                               "DROP INDEX a.a_v",
                               "DROP INDEX h.h_aid",
                               "DROP INDEX c.c_aid"};
      for (int Round = 0; Done.load() < 2; ++Round) {
        R.Use(Changes[Round % 6]);
        R.Query->ExecSQL();
      }
    });
  });
  Threads.emplace_back([&] {
    Guarded(Failures, "reader", [&] {
      TReader R("SQLPlanReader");
      TReader Kept("SQLPlanKept");
      Kept.Use("SELECT v FROM a WHERE id = :p");
      for (int Round = 0; Round < 25; ++Round) {
        for (const auto& [Sql, Answer] : Reads)
          Check(R.Rows(Sql) == Answer, Sql + ": wrong answer", Round);
        const int32_t Id = Round % Rows + 1;
        Kept.Query->ParamByName("p").SetAsInteger(Id);
        Check(Kept.Rows() == TAnswer{{Id % 10}}, "kept point: wrong answer", Id);
      }
    });
    ++Done;
  });
  Threads.emplace_back([&] {
    Guarded(Failures, "writer", [&] {
      TReader R("SQLPlanWriter");
      for (int32_t N = 0; N < 60; ++N) {
        const int32_t Id = N % Rows + 1;
        const std::string Key = std::to_string(1000 + N);
        const std::string Parent = "DELETE FROM a WHERE id = " + std::to_string(Id);
        for (const std::string& Sql :
             {"INSERT INTO c VALUES (" + Key + ", " + std::to_string(Id) + ")", Parent,
              "UPDATE c SET aid = " + std::to_string(Rows + 1 - Id) + " WHERE id = " + Key,
              "UPDATE a SET v = " + std::to_string(Id % 10) + " WHERE id = " + std::to_string(Id),
              "DELETE FROM c WHERE id = " + Key}) {
          R.Use(Sql);
          if (Sql == Parent) {
            // The child just inserted refers to this parent: its search finds it and the
            // delete is refused, leaving the parent to the readers.
            int32_t Code = 0;
            try {
              R.Query->ExecSQL();
            } catch (const ETolvanException& E) {
              Code = E.NativeError();
            }
            Check(Code == 11455, Sql + ": not refused for its child", Code);
            continue;
          }
          R.Query->ExecSQL();
          Check(R.Query->RowsAffected() == 1, Sql + ": wrong count of rows changed",
                R.Query->RowsAffected());
        }
      }
    });
    ++Done;
  });
  for (std::thread& T : Threads)
    T.join();
  EXPECT_EQ(Failures.load(), 0);
}

} // namespace
