// Sessions on several threads keep to themselves: one thread makes, opens, saves, loads and
// frees database components of its own session while the others run UPDATEs, each in a session
// of its own (each also reads through a result table, which lives in the default session); meant
// for the ThreadSanitizer build too.
//
// A new database component starts in the default session and moves to the session it names
// when it opens. A statement of another session must neither find it there, nor move it, nor
// read its names while they change; and every UPDATE that reports a row changed it, which the
// final sum shows.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "classlib/Components.h"
#include "components/TolvanDatabase.h"
#include "components/TolvanQuery.h"
#include "components/TolvanSession.h"
#include "components/TolvanTable.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/TestWatchdog.h"
#include "tests/foundation/TestSupport.h"
#include "tests/sql/support/TestAOTables.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

constexpr int32_t Rows = 8;
constexpr int Workers = 3;
constexpr int UpdatesPerWorker = 150;

class SQLSessionThreads : public AOTest {
protected:
  void SetUp() override {
    InitSQLLayer();
    std::vector<std::vector<TTestCell>> Cells;
    for (int32_t Id = 1; Id <= Rows; ++Id)
      Cells.push_back({int64_t(Id), int64_t(0)});
    MakeMemoryTable("acc", {{"id"}, {"n"}}, Cells);
  }
};

TComponentPtr<TTolvanQuery> SessionQuery(const std::string& Session, const std::string& SQL) {
  TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
  Q->SetSessionName(Session);
  Q->SetDatabaseName("MEMORY");
  Q->SetSQLText(SQL);
  return Q;
}

// A database component of "saver" over MEMORY, open. Until it opens it is in the default
// session, where the other sessions' statements look for databases of their own.
TComponentPtr<TTolvanDatabase> SaverDatabase() {
  TComponentPtr<TTolvanDatabase> D(TTolvanDatabase::Create(nullptr));
  D->SetSessionName("saver");
  D->SetDatabaseName("MEMORY");
  D->Open();
  return D;
}

// One round of the saver: components opened and freed; then one whose table of its own is made,
// saved, dropped, loaded back and checked, and which is closed and freed after.
void SaveRound(int Round) {
  for (int I = 0; I < 10; ++I)
    SaverDatabase();
  TComponentPtr<TTolvanDatabase> D = SaverDatabase();
  const std::string Name = "saved" + std::to_string(Round % 2);
  SessionQuery("saver", "CREATE TABLE " + Name + " (id INTEGER, PRIMARY KEY pk (id))")->ExecSQL();
  SessionQuery("saver", "INSERT INTO " + Name + " (id) VALUES (" + std::to_string(Round) + ")")
      ->ExecSQL();
  TVectorStream S;
  {
    TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
    T->SetSessionName("saver");
    T->SetDatabaseName("MEMORY");
    T->SetTableName(Name);
    T->SaveToStream(S, 1, 1, 0);
    T->DeleteTable(true);
  }
  S.Seek(0, soBeginning);
  {
    TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
    T->SetSessionName("saver");
    T->SetDatabaseName("MEMORY");
    T->SetTableName("loading");
    T->LoadFromStream(S);
    T->Open();
    const int32_t Id = T->Eof() ? -1 : T->FieldByName("id").AsInteger();
    T->Next();
    if (Id != Round || !T->Eof())
      throw std::runtime_error("the loaded table differs");
    T->Close();
  }
  SessionQuery("saver", "DROP TABLE " + Name)->ExecSQL();
  D->Close();
}

TEST_F(SQLSessionThreads, DatabaseComponentsOfOneSessionLeaveTheOthersAlone) {
  TWatchdog Watchdog(300);
  std::atomic<int> Failures{0};
  std::atomic<int> WorkersDone{0};
  std::atomic<int64_t> Changed{0};
  auto Report = [&](const std::string& Who, const std::exception& E) {
    std::fprintf(stderr, "%s: %s\n", Who.c_str(), E.what());
    ++Failures;
  };
  std::vector<std::thread> Threads;
  for (int W = 0; W < Workers; ++W)
    Threads.emplace_back([&, W] {
      const std::string Session = "worker" + std::to_string(W);
      TComponentPtr<TTolvanSession> Own(TTolvanSession::Create(nullptr));
      Own->SetSessionName(Session);
      for (int I = 0; I < UpdatesPerWorker; ++I) {
        // A new query each time: its session's temporary database goes with its last use, so
        // every statement looks for a database component again.
        const int32_t Id = (W + I) % Rows + 1;
        try {
          TComponentPtr<TTolvanQuery> Q =
              SessionQuery(Session, "UPDATE acc SET n = n + 1 WHERE id = " + std::to_string(Id));
          Q->ExecSQL();
          Changed += Q->RowsAffected();
          // A SELECT's result table lives in a temporary database of the default session.
          if (I % 4 == 0) {
            TComponentPtr<TTolvanQuery> Count =
                SessionQuery(Session, "SELECT COUNT(*) AS c FROM acc WHERE n >= 0");
            if (QueryAnswerText(*Count, false) != " " + std::to_string(Rows))
              throw std::runtime_error("the count differs: " + QueryAnswerText(*Count, false));
          }
        } catch (const std::exception& E) {
          Report(Session, E);
        }
      }
      ++WorkersDone;
    });
  Threads.emplace_back([&] {
    try {
      TComponentPtr<TTolvanSession> Saver(TTolvanSession::Create(nullptr));
      Saver->SetSessionName("saver");
      int Round = 0;
      do
        SaveRound(Round++);
      while (WorkersDone.load() < Workers);
    } catch (const std::exception& E) {
      Report("saver", E);
    }
  });
  for (std::thread& T : Threads)
    T.join();
  EXPECT_EQ(Failures.load(), 0);
  EXPECT_EQ(Changed.load(), int64_t(Workers) * UpdatesPerWorker);
  TComponentPtr<TTolvanQuery> Sum = NewMemoryQuery("SELECT SUM(n) AS s FROM acc");
  EXPECT_EQ(QueryAnswerText(*Sum, false), " " + std::to_string(Changed.load()));
}

} // namespace
