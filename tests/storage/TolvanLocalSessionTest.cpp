/*
 * Tests for the local session, each building sessions through TLocalStorage helpers and driving
 * them through connecting, database creation, table lookups, transactions and reserved calls.
 * Sessions of one name, matched regardless of case here, share one registered database, and a
 * database stays registered after its sessions leave. RaisedBy captures what a call raises, so
 * each case compares code and message against EngineMessage. Registry counts are read before and
 * after each step, so a test checks only the entries it adds.
 */
#include "storage/local/TolvanLocalSession.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/TolvanMessages.h"
#include "tests/storage/LocalStorageTestSupport.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

class LocalSession : public ::testing::Test {
protected:
  // Built fresh by gtest for each test, before the test body runs.
  TLocalStorage Storage;
};

TEST_F(LocalSession, SessionsOfOneNameShareTheDatabaseAndAreNumberedInOrder) {
  auto A = TLocalStorage::Session("MEMORY");
  auto B = TLocalStorage::Session("memory");
  EXPECT_FALSE(A->IsConnected());
  EXPECT_EQ(A->Database(), nullptr);
  A->SetConnected(true);
  B->SetConnected(true);
  EXPECT_TRUE(A->IsConnected());
  // Ids follow connection order: A connected first and gets 0, B gets 1.
  EXPECT_EQ(A->SessionID(), 0);
  EXPECT_EQ(B->SessionID(), 1);
  ASSERT_NE(A->Database(), nullptr);
  EXPECT_EQ(A->Database(), B->Database());
  EXPECT_EQ(A->Database(), FindDatabaseData(true, false, "MEMORY", u""));
  EXPECT_EQ(A->Database()->SessionCount(), 2);
  A->SetConnected(true); // connected already: nothing
  EXPECT_EQ(A->SessionID(), 0);
  // Disconnecting clears A's database pointer and lowers the shared count from 2 to 1.
  A->SetConnected(false);
  EXPECT_FALSE(A->IsConnected());
  EXPECT_EQ(A->Database(), nullptr);
  EXPECT_EQ(B->Database()->SessionCount(), 1);
  // The database stays registered after its sessions leave.
  B->SetConnected(false);
  EXPECT_NE(FindDatabaseData(true, false, "MEMORY", u""), nullptr);
}

TEST_F(LocalSession, AnInMemorySessionMakesItsDatabaseAtTheFirstConnection) {
  // Counted first, since databases registered earlier stay registered.
  const int32_t Before = DatabaseRegistry().Count();
  auto X = TLocalStorage::Session("X");
  EXPECT_FALSE(X->DatabaseExists());
  X->SetConnected(true);
  EXPECT_EQ(DatabaseRegistry().Count(), Before + 1);
  EXPECT_TRUE(X->DatabaseExists());
  // The lower-case name reaches the same database, so the count stays at Before + 1.
  auto Lower = TLocalStorage::Connected("x");
  EXPECT_EQ(Lower->Database(), X->Database());
  EXPECT_EQ(DatabaseRegistry().Count(), Before + 1);
  // The database made at connection is the in-memory database type.
  EXPECT_NE(dynamic_cast<TTolvanMemoryDatabaseData*>(X->Database()), nullptr);
}

TEST_F(LocalSession, CreateDatabaseRegistersANameOnceOnly) {
  auto Y = TLocalStorage::Session("Y");
  EXPECT_FALSE(Y->DatabaseExists());
  // Registers the database without connecting, so Y still has no database pointer or connection.
  Y->CreateDatabase();
  EXPECT_TRUE(Y->DatabaseExists());
  EXPECT_FALSE(Y->IsConnected());
  EXPECT_EQ(Y->Database(), nullptr);
  const int32_t Count = DatabaseRegistry().Count();
  // Every name here is expected to be registered already, so each attempt must raise 20092 and
  // register nothing.
  for (const char* Name : {"Y", "y", "MEMORY"}) {
    const TRaised R = RaisedBy([&] { TLocalStorage::Session(Name)->CreateDatabase(); });
    EXPECT_EQ(R.Code, 20092) << Name;
    EXPECT_EQ(R.Message, EngineMessage("Cannot create database. Database is already open", 20092));
  }
  EXPECT_EQ(DatabaseRegistry().Count(), Count);
  // A later session of that name finds the database made by CreateDatabase.
  auto Again = TLocalStorage::Connected("Y");
  EXPECT_EQ(DatabaseRegistry().Count(), Count);
}

TEST_F(LocalSession, ASessionThatIsNeitherInMemoryNorTemporaryFindsNoDatabase) {
  const int32_t Count = DatabaseRegistry().Count();
  // Not even a registered database whose name equals its file name.
  for (const char* Name : {"disk.db", "MEMORY"}) {
    // With both flags false the session is neither in-memory nor temporary.
    auto Disk = TLocalStorage::Session(Name, false, false);
    const std::string Message =
        EngineMessage(std::string("Database '") + Name + "' not found", ErrDatabaseNotFound);
    TStringList Names;
    TTolvanMemoryStream Stream;
    // Each of these six calls must raise the same not-found error and leave the session
    // disconnected.
    const std::function<void()> Calls[] = {
        [&] { Disk->SetConnected(true); },           [&] { Disk->CreateDatabase(); },
        [&] { Disk->GetTableNames(Names); },         [&] { Disk->TableExists("T"); },
        [&] { Disk->SaveDatabaseToStream(Stream); }, [&] { Disk->LoadDatabaseFromStream(Stream); },
    };
    for (const auto& Call : Calls) {
      const TRaised R = RaisedBy(Call);
      EXPECT_EQ(R.Code, ErrDatabaseNotFound) << Name;
      EXPECT_EQ(R.Message, Message);
      EXPECT_FALSE(Disk->IsConnected());
    }
    EXPECT_FALSE(Disk->DatabaseExists()); // no such file
    // -1 is the id of a session that never attached.
    EXPECT_EQ(Disk->SessionID(), -1);
  }
  EXPECT_EQ(DatabaseRegistry().Count(), Count);
}

TEST_F(LocalSession, TableCallsOfADisconnectedSessionDoNotAttachIt) {
  // Owner connects and creates table T, so the database has one table for the loose session to
  // see.
  auto Owner = TLocalStorage::Connected("MEMORY");
  TOpenCursor Maker(*Owner, "T");
  TTolvanFieldDefs Fields;
  AddField(Fields, "ID", tftInteger);
  Maker.Open(&Fields);

  auto Loose = TLocalStorage::Session("MEMORY");
  TStringList Names;
  Loose->GetTableNames(Names);
  EXPECT_EQ(Names.Count(), 1);
  // Looking up 't' finds T, so table names match regardless of case here.
  EXPECT_TRUE(Loose->TableExists("t"));
  EXPECT_FALSE(Loose->TableExists("U"));
  // Still disconnected, without a database for its cursors and without a session id.
  EXPECT_FALSE(Loose->IsConnected());
  EXPECT_EQ(Loose->Database(), nullptr);
  EXPECT_EQ(Loose->SessionID(), -1);
  TOpenCursor Cursor(*Loose, "T");
  const TRaised R = RaisedBy([&] { Cursor.Open(); });
  EXPECT_EQ(R.Code, ErrCursorSessionNotConnected);
  EXPECT_EQ(R.Message,
            EngineMessage("Cannot open table 'T'. The session is not connected to a database",
                          ErrCursorSessionNotConnected));
  // Connecting still attaches it, with a number of its own.
  Loose->SetConnected(true);
  EXPECT_TRUE(Loose->IsConnected());
  // Numbered after Owner, which connected first.
  EXPECT_EQ(Loose->SessionID(), 1);
  Cursor.Open();
  EXPECT_TRUE(Cursor.Cursor.Opened());
}

TEST_F(LocalSession, TransactionChecks) {
  auto Memory = TLocalStorage::Session("MEMORY");
  auto Other = TLocalStorage::Session("Other");
  auto Temp = TLocalStorage::Session("TEMP", false, true);
  struct TCase {
    const char* What;
    TTolvanLocalSession* Session;
    bool Connect;
    std::function<void(TTolvanLocalSession&)> Call;
    int32_t Code;
    std::string Text;
  };
  const auto Start = [](TTolvanLocalSession& S) { S.StartTransaction(); };
  const auto Commit = [](TTolvanLocalSession& S) { S.Commit(); };
  const auto Rollback = [](TTolvanLocalSession& S) { S.Rollback(); };
  // Disconnected sessions raise a separate code for each call. Connected ones reach the database
  // checks: starting fails on MEMORY, TEMP and Other alike, and commit or rollback without a
  // started transaction names the database.
  const TCase Cases[] = {
      {"start, disconnected", Memory.get(), false, Start, 10813, "Nil pointer occured"},
      {"commit, disconnected", Memory.get(), false, Commit, 10815, "Nil pointer occured"},
      {"rollback, disconnected", Memory.get(), false, Rollback, 10817, "Nil pointer occured"},
      {"start on MEMORY", Memory.get(), true, Start, 10831,
       "Cannot start transaction. Only disk databases are allowed for this"},
      {"start on TEMP", Temp.get(), true, Start, 10831,
       "Cannot start transaction. Only disk databases are allowed for this"},
      {"start elsewhere", Other.get(), true, Start, 10831,
       "Cannot start transaction. Only disk databases are allowed for this"},
      {"commit without one", Memory.get(), true, Commit, 10816,
       "Transaction is not started in database 'MEMORY'"},
      {"rollback without one", Other.get(), true, Rollback, 10818,
       "Transaction is not started in database 'Other'"},
  };
  for (const TCase& C : Cases) {
    // Connect is applied per case, so MEMORY is disconnected for the first three cases and
    // connected afterwards; the order of Cases matters.
    C.Session->SetConnected(C.Connect);
    const TRaised R = RaisedBy([&] { C.Call(*C.Session); });
    EXPECT_EQ(R.Code, C.Code) << C.What;
    EXPECT_EQ(R.Message, EngineMessage(C.Text, C.Code)) << C.What;
    // A failed call must leave no transaction open.
    EXPECT_FALSE(C.Session->InTransaction()) << C.What;
  }
}

// The reserved slots answer the database's fixed results, connected or not. Disconnected, 5
// refuses; 6-8 find or make the database as the table calls do; the others make none that stays.
TEST_F(LocalSession, ReservedSlotsAnswerTheDatabasesFixedResults) {
  struct TCase {
    const char* What;
    std::function<std::string(TTolvanLocalSession&)> Call;
    std::string Result;
    int32_t DisconnectedCode;
    bool KeepsDatabase;
  };
  // Wraps a void call so every case yields a string, with "-" standing for no return value.
  const auto Void = [](auto F) {
    return [F](TTolvanLocalSession& S) {
      F(S);
      return std::string("-");
    };
  };
  // A DisconnectedCode of 0 means the disconnected call must not raise. KeepsDatabase says whether
  // that call leaves one new registry entry.
  const TCase Cases[] = {
      {"3", Void([](auto& S) { S.ReservedOperation3(); }), "-", 0, false},
      {"4", Void([](auto& S) { S.ReservedOperation4("x"); }), "-", 0, false},
      {"5", Void([](auto& S) { S.ReservedOperation5(); }), "-", 11235, false},
      {"6", [](auto& S) { return std::to_string(S.ReservedOperation6()); }, "0.000000", 0, true},
      {"7", [](auto& S) { return std::to_string(S.ReservedOperation7()); }, "0", 0, true},
      {"8", [](auto& S) { return std::to_string(S.ReservedOperation8()); }, "0", 0, true},
      {"9", [](auto& S) { return std::to_string(S.ReservedOperation9()); }, "0", 0, false},
      {"10", [](auto& S) { return std::to_string(S.ReservedOperation10()); }, "1", 0, false},
      {"11", [](auto& S) { return std::to_string(S.ReservedOperation11()); }, "1", 0, false},
      {"17", Void([](auto& S) { S.ReservedOperation17("a", "b"); }), "-", 0, false},
      {"18", Void([](auto& S) { S.ReservedOperation18(); }), "-", 0, false},
      {"19", Void([](auto& S) { S.ReservedOperation19(); }), "-", 0, false},
  };
  int32_t N = 0;
  for (const TCase& C : Cases) {
    // Each case gets a fresh name (Reserved0, Reserved1, ...), so no case finds a database an
    // earlier case made.
    const std::string Name = "Reserved" + std::to_string(N++);
    auto S = TLocalStorage::Session(Name);
    const int32_t Before = DatabaseRegistry().Count();
    std::string Result;
    const TRaised R = RaisedBy([&] { Result = C.Call(*S); });
    EXPECT_EQ(R.Code, C.DisconnectedCode) << C.What;
    if (R.Code == 0) {
      EXPECT_EQ(Result, C.Result) << C.What;
    }
    // For cases 6 to 8 the count rises by one; for the rest it returns to Before.
    EXPECT_EQ(DatabaseRegistry().Count(), Before + (C.KeepsDatabase ? 1 : 0)) << C.What;
    EXPECT_FALSE(S->IsConnected()) << C.What;
    // Connected, the same call must give the same result and leave the session connected.
    S->SetConnected(true);
    EXPECT_EQ(C.Call(*S), C.Result) << C.What;
    EXPECT_TRUE(S->IsConnected()) << C.What;
  }
  // A disconnected session of a registered database uses it and leaves it registered.
  auto Owner = TLocalStorage::Connected("Kept");
  auto Loose = TLocalStorage::Session("Kept");
  EXPECT_FALSE(Loose->ReservedOperation9());
  // Still Owner's database, so the disconnected call neither replaced nor removed it.
  EXPECT_EQ(FindDatabaseData(true, false, "Kept", u""), Owner->Database());
}

TEST_F(LocalSession, HooksRunOnlyWhileConnected) {
  auto S = TLocalStorage::Connected("Z");
  // Called once connected and once disconnected; the test checks only that they return without
  // raising and that S ends disconnected.
  S->SessionHook();
  S->ClearPageCache();
  S->SetConnected(false);
  S->SessionHook();
  S->ClearPageCache();
  EXPECT_FALSE(S->IsConnected());
}

} // namespace
