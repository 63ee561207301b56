// The statement processor over stand-in statements: dispatch, sums, failures, kept commands,
// nesting, and the command base's table names.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "components/TolvanQuery.h"
#include "sql/TolvanSQLProcessor.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

using K = TTolvanSQLCommandKind;

// What the stand-ins saw, in order.
std::vector<std::string>& Log() {
  // A function-local static, so every TFakeCommand writes to the same list, including those built
  // by processors nested inside another statement's execution. The SQLProcessor fixture clears it
  // when each test starts, and some tests clear it midway to look only at later calls.
  static std::vector<std::string> Value;
  return Value;
}

// "<word> [n] [FAIL] [CLOSEFAIL] [NEST n]": affects n rows; FAIL raises at execution, CLOSEFAIL
// at close; NEST runs n further levels of statements inside its execution.
class TFakeCommand : public TTolvanSQLCommand {
public:
  // Kind is the kind the fixture's factory lambda captured when it was registered. The dispatch
  // test reads it back to see which kind the processor asked for.
  TFakeCommand(TTolvanLexer& Lexer, TTolvanQuery& Query, K Kind)
      : TTolvanSQLCommand(Lexer, Query), FKind(Kind) {}

  // FStart takes whatever token is current when parsing begins, which is the token the dispatcher
  // stopped on: "TABLE" for "CREATE TABLE t", "t" for "RENAME t TO u". Each later token is then
  // scanned. An integer sets FRows, and the last integer wins. The three flag words set their
  // flags, and every other token is ignored. For "INSERT :v 2", FRows becomes 2 and FStart is
  // "INSERT".
  void Parse() override {
    FStart = Token().Text;
    // Reads until NextToken reports the end. The summing test relies on this stopping at the
    // statement's end, so "INSERT 5; INSERT 7" gives two commands with 5 and 7 rows.
    while (NextToken()) {
      if (Token().Kind == tktInt)
        FRows = std::stoll(Token().Text);
      else if (Token().Text == "FAIL")
        FFail = true;
      else if (Token().Text == "CLOSEFAIL")
        FCloseFail = true;
      else if (Token().Text == "NEST")
        FNest = true;
    }
  }
  // The rerun test checks the " again" suffix to tell a kept command's repeated run from a first
  // run. FAIL throws before FRowsAffected is set, so a failing statement adds no rows.
  void Execute(TTolvanQuery& Query, bool, bool, bool&) override {
    Log().push_back("run " + FStart + (ReExecuting() ? " again" : ""));
    if (FFail)
      throw ETolvanException::Create(12345, "planned failure");
    // Each level starts a processor of its own on the same query with one less to go, and the
    // level whose count is 0 does not nest. "INSERT NEST 31" therefore runs 32 processors in all:
    // the outer one plus 31 inner ones (31, 30, … 0).
    if (FNest && FRows > 0) {
      TTolvanLocalSQLProcessor Inner(Query);
      Inner.SetSQLText(("INSERT NEST " + std::to_string(FRows - 1)).c_str());
      Inner.Execute();
    }
    // A nesting command reports 0 rows, so the nesting test's sum does not depend on the depth.
    FRowsAffected = FNest ? 0 : FRows;
  }
  // Logs first, then calls the base so that normal binding still happens. The log lets the
  // kept-command test see that binding comes before each rerun.
  void BindParams(const TTolvanSQLParams& Params) override {
    Log().push_back("bind " + FStart);
    TTolvanSQLCommand::BindParams(Params);
  }
  // Logs before a possible throw, so a close that fails still shows up in the log.
  void Close() override {
    Log().push_back("close " + FStart);
    if (FCloseFail)
      throw ETolvanException::Create(12346, "planned close failure");
  }

  K Kind() const { return FKind; }
  const std::string& Start() const { return FStart; }

private:
  // Matches the kind the factory was registered for, not something parsed from the text.
  K FKind;
  std::string FStart;
  // Is int64_t, so std::stoll can hold 9223372036854775807 for the overflow case.
  int64_t FRows = 0;
  bool FFail = false;
  bool FCloseFail = false;
  bool FNest = false;
};

// The constructor swaps the factory of every statement kind for one that builds TFakeCommand, and
// keeps what RegisterSQLCommand hands back. The destructor puts those back, so the real statement
// classes return after each test.
class SQLProcessor : public AOTest {
protected:
  SQLProcessor() {
    Log().clear();
    // K::Count serves as the number of kinds, so the loop covers each kind from 0 up to the last.
    for (int I = 0; I < int(K::Count); ++I) {
      const K Kind = K(I);
      Saved.push_back(RegisterSQLCommand(
          Kind, [Kind](TTolvanLexer& L, TTolvanQuery& Q) -> std::unique_ptr<TTolvanSQLCommand> {
            return std::make_unique<TFakeCommand>(L, Q, Kind);
          }));
    }
    Query = MakeComponent<TTolvanQuery>();
  }
  // Saved[I] was stored for kind K(I), and each one is moved back into the same kind.
  ~SQLProcessor() override {
    for (int I = 0; I < int(K::Count); ++I)
      RegisterSQLCommand(K(I), std::move(Saved[size_t(I)]));
  }

  // Runs Text in a processor of its own.
  void Run(std::string_view Text) {
    // The processor dies when Run returns, so callers can only look at the log or at what was
    // thrown.
    TTolvanLocalSQLProcessor P(*Query);
    P.SetSQL(Text);
    P.Execute();
  }

  std::vector<TTolvanSQLCommandFactory> Saved;
  TComponentPtr<TTolvanQuery> Query;
};

// Each case runs a one-statement script and checks which kind's factory was used and where its
// command began. For CREATE, DROP and ALTER the command begins at the object word. RENAME begins
// at the table name whether or not TABLE follows. A parenthesized SELECT begins at "(".
TEST_F(SQLProcessor, DispatchMakesEachStatementKindFromItsFirstWords) {
  struct TCase {
    const char* SQL;
    K Kind;
    const char* Current; // the current token when the command started
  };
  const TCase Cases[] = {
      {"SELECT a FROM t", K::Select, "SELECT"},
      {"(SELECT a FROM t)", K::Select, "("},
      {"insert into t", K::Insert, "insert"},
      {"UPDATE t", K::Update, "UPDATE"},
      {"DELETE FROM t", K::Delete, "DELETE"},
      {"CREATE TABLE t", K::CreateTable, "TABLE"},
      {"CREATE UNIQUE INDEX i", K::CreateIndex, "UNIQUE"},
      {"CREATE INDEX i", K::CreateIndex, "INDEX"},
      {"CREATE DATABASE d", K::CreateDatabase, "DATABASE"},
      {"DROP TABLE t", K::DropTable, "TABLE"},
      {"DROP INDEX t.i", K::DropIndex, "INDEX"},
      {"DROP DATABASE d", K::DropDatabase, "DATABASE"},
      {"ALTER TABLE t", K::AlterTable, "TABLE"},
      {"RENAME TABLE t TO u", K::RenameTable, "t"},
      {"RENAME t TO u", K::RenameTable, "t"},
      {"START TRANSACTION", K::StartTransaction, "START"},
      {"COMMIT", K::Commit, "COMMIT"},
      {"ROLLBACK", K::Rollback, "ROLLBACK"},
  };
  for (const TCase& C : Cases) {
    // This lexer only confirms that the text holds a statement. The processor parses its own copy
    // from SetSQL.
    TTolvanLexer Lexer(C.SQL, nullptr);
    ASSERT_TRUE(Lexer.NextStatement());
    TTolvanLocalSQLProcessor P(*Query);
    P.SetSQL(C.SQL);
    P.Execute();
    // After a successful run the processor still answers its statement's command. The failure
    // tests show that this is nullptr after a failure.
    auto* Made = dynamic_cast<TFakeCommand*>(P.CurrentCommand());
    ASSERT_NE(Made, nullptr) << C.SQL;
    EXPECT_EQ(Made->Kind(), C.Kind) << C.SQL;
    EXPECT_EQ(Made->Start(), C.Current) << C.SQL;
  }
}

TEST_F(SQLProcessor, DispatchErrorsNameTheTokenAndItsPlace) {
  struct TCase {
    const char* SQL;
    std::string Message;
  };
  const TCase Cases[] = {
      {"CREATE VIEW v",
       "Object type keyword expected, but 'VIEW' found at line 1, column 8 - Native error: 30147"},
      {"CREATE", "Unexpected end of SQL command found at line 1, column 1 - Native error: 30148"},
      {"DROP VIEW v",
       "Object type keyword expected, but 'VIEW' found at line 1, column 6 - Native error: 30149"},
      {"  DROP", "Unexpected end of SQL command found at line 1, column 3 - Native error: 30150"},
      {"ALTER INDEX i",
       "Object type keyword expected, but 'INDEX' found at line 1, column 7 - Native error: 30151"},
      {"ALTER", "Unexpected end of SQL command found at line 1, column 1 - Native error: 30152"},
      {"RENAME", "Unexpected end of SQL command found at line 1, column 1 - Native error: 30353"},
      {"GRANT ALL",
       "SQL token expected, but 'GRANT' found at line 1, column 1 - Native error: 30153"},
      {"12 a", "SQL token expected, but '12' found at line 1, column 1 - Native error: 30154"},
      {"\n  foo", "SQL token expected, but 'foo' found at line 2, column 3 - Native error: 30154"},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(ErrorOf([&] { Run(C.SQL); }), C.Message) << C.SQL;
}

TEST_F(SQLProcessor, AKindWithoutAStatementClassIsNotSupported) {
  // An empty factory for Commit makes dispatch raise 11394. The fixture's destructor restores the
  // saved factory afterwards.
  RegisterSQLCommand(K::Commit, {});
  EXPECT_EQ(ErrorOf([&] { Run("COMMIT"); }),
            "Error - operation is not supported - Native error: 11394");
}

// 5 + 7 + 30 = 42. The log shows that every statement but the last is closed once it has run,
// while the last one stays current.
TEST_F(SQLProcessor, RowsAreSummedOverTheScriptAndAnOverflowRaises) {
  TTolvanLocalSQLProcessor P(*Query);
  P.SetSQL("INSERT 5; INSERT 7;; UPDATE 30");
  EXPECT_EQ(P.Execute(), nullptr);
  EXPECT_EQ(P.RowsAffected(), 42);
  // Empty statements are passed over: every statement ran.
  EXPECT_EQ(Log(), (std::vector<std::string>{"run INSERT", "close INSERT", "run INSERT",
                                             "close INSERT", "run UPDATE"}));

  // 9223372036854775807 is INT64_MAX, so adding the next statement's 1 raises EIntOverflow. The
  // processor then keeps no prepared or current command.
  P.SetSQL("INSERT 9223372036854775807; INSERT 1");
  EXPECT_THROW(P.Execute(), EIntOverflow);
  EXPECT_TRUE(P.NotPrepared());
  EXPECT_EQ(P.CurrentCommand(), nullptr);

  // 4294967296 + 1 = 4294967297 shows that the sum is wider than 32 bits. It also shows that the
  // same processor runs normally after the overflow.
  P.SetSQL("INSERT 4294967296; INSERT 1");
  P.Execute();
  EXPECT_EQ(P.RowsAffected(), 4294967297);
}

// INSERT ran and was closed, and UPDATE ran, failed and was still closed. DELETE never appears, so
// nothing after the failing statement runs.
TEST_F(SQLProcessor, AFailureKeepsEarlierEffectsFreesEverythingAndParsesAgainNextTime) {
  TTolvanLocalSQLProcessor P(*Query);
  P.SetSQL("INSERT 1; UPDATE FAIL; DELETE 3");
  EXPECT_EQ(ErrorOf([&] { P.Execute(); }), "planned failure - Native error: 12345");
  EXPECT_EQ(Log(),
            (std::vector<std::string>{"run INSERT", "close INSERT", "run UPDATE", "close UPDATE"}));
  EXPECT_TRUE(P.NotPrepared());
  EXPECT_EQ(P.CurrentCommand(), nullptr);
  const int64_t Parsed = P.ParseCount();
  EXPECT_THROW(P.Execute(), ETolvanException);
  // The rise of 2 matches INSERT and UPDATE being parsed again before UPDATE fails again, so
  // DELETE is never reached.
  EXPECT_EQ(P.ParseCount(), Parsed + 2);
}

// Without parameters nothing is kept, so each Execute parses the script from the start.
TEST_F(SQLProcessor, WithoutParametersEveryExecuteParsesAgain) {
  TTolvanLocalSQLProcessor P(*Query);
  P.SetSQL("INSERT 1");
  P.Execute();
  P.Execute();
  EXPECT_EQ(P.ParseCount(), 2);
  EXPECT_TRUE(P.NotPrepared());
  EXPECT_EQ(P.KeptCommandCount(), 0);
}

// Merely defining a parameter makes the processor keep both commands. ":v" is not an integer token
// here, so the rows are 2 + 3 = 5.
TEST_F(SQLProcessor, WithParametersKeptCommandsRunAgainBoundAndUnparsed) {
  TTolvanLocalSQLProcessor P(*Query);
  P.Params().Add().SetName("v");
  P.Params().Items(0).SetAsInteger(1);
  P.SetSQL("INSERT :v 2; UPDATE 3");
  P.Execute();
  EXPECT_FALSE(P.NotPrepared());
  EXPECT_EQ(P.KeptCommandCount(), 2);
  EXPECT_EQ(P.RowsAffected(), 5);
  Log().clear();
  // Unchanged values re-run as well; each command is bound first.
  P.Execute();
  P.Params().Items(0).SetAsInteger(7);
  P.Execute();
  // Both reruns, one with the same value and one with 7, reuse the kept commands, so the parse
  // count stays at 2.
  EXPECT_EQ(P.ParseCount(), 2);
  EXPECT_EQ(P.RowsAffected(), 5);
  EXPECT_EQ(Log(), (std::vector<std::string>{"bind INSERT", "run INSERT again", "bind UPDATE",
                                             "run UPDATE again", "bind INSERT", "run INSERT again",
                                             "bind UPDATE", "run UPDATE again"}));
  // A value of another type (here none, where the commands were parsed with an integer) is
  // parsed again, as a new statement would be.
  P.Params().Items(0).Clear();
  // Both statements are parsed again, which raises the count from 2 to 4.
  P.Execute();
  EXPECT_EQ(P.ParseCount(), 4);
}

TEST_F(SQLProcessor, FreeingClosesEveryCommandAndDropsCloseFailures) {
  {
    TTolvanLocalSQLProcessor P(*Query);
    P.Params().Add().SetName("v");
    // The parameter has a name but no value, and that is still enough for the commands to be kept.
    P.SetSQL("INSERT CLOSEFAIL; UPDATE 1");
    P.Execute();
    Log().clear();
    // INSERT's close throws, yet UPDATE is still closed after it and nothing escapes FreeCommands.
    P.FreeCommands();
    EXPECT_EQ(Log(), (std::vector<std::string>{"close INSERT", "close UPDATE"}));
    EXPECT_EQ(P.KeptCommandCount(), 0);
  }
  // A close failure between two statements of a script is the script's failure.
  Log().clear();
  // With no parameters, INSERT is closed before UPDATE runs, and its close failure stops the
  // script.
  EXPECT_EQ(ErrorOf([&] { Run("INSERT CLOSEFAIL; UPDATE 1"); }),
            "planned close failure - Native error: 12346");
}

TEST_F(SQLProcessor, StatementsNestedInStatementsStopAtTheThirtySecondLevel) {
  // 32 processors succeed here, and "INSERT NEST 32" needs 33. The depth check after each run
  // shows that the counter falls back to 0 after a success and after the error alike.
  Run("INSERT NEST 31");
  EXPECT_EQ(NestedExecutionDepth(), 0);
  EXPECT_EQ(ErrorOf([&] { Run("INSERT NEST 32"); }),
            "Expression is too deeply nested at line 1, column 1 - Native error: 30072");
  EXPECT_EQ(NestedExecutionDepth(), 0);
}

// The command base's grammar, through a statement that reads a table name.
class TNameCommand : public TTolvanSQLCommand {
public:
  using TTolvanSQLCommand::TTolvanSQLCommand;
  // Steps past the statement's first word, reads a table name, and records the token after it. The
  // record is empty when the statement ends there.
  void Parse() override {
    NextToken();
    ParseTableName();
    After = Token().Text;
  }
  void Execute(TTolvanQuery&, bool, bool, bool&) override {}
  std::string After;
};

// Every case expects InMemory to be true, even when the query is set to disk with database "disk".
// That name never appears in the results. A database given in the statement wins. MEMORY before
// the name gives an empty database. An in-memory query gives "MEMORY". Bracketed names keep their
// spaces and dots.
TEST_F(SQLProcessor, TableNamesTakeTheirDatabaseFromTheStatementOrTheQuery) {
  struct TCase {
    bool QueryInMemory;
    const char* SQL;
    bool InMemory;
    const char* Database;
    const char* Table;
    const char* After;
  };
  const TCase Cases[] = {
      {false, "INSERT db.t x", true, "db", "t", "x"},
      {false, "INSERT MEMORY t x", true, "", "t", "x"},
      {false, "INSERT t", true, "", "t", ""},
      {true, "INSERT t", true, "MEMORY", "t", ""},
      {true, "INSERT [my db].[a.b] x", true, "my db", "a.b", "x"},
      // A dot followed by no name leaves the first name as the table.
      {false, "INSERT t . 5", true, "", "t", "5"},
  };
  for (const TCase& C : Cases) {
    if (C.QueryInMemory) {
      Query->SetInMemory(true);
    } else {
      Query->SetInMemory(false);
      Query->SetDatabaseName("disk");
    }
    TTolvanLexer Lexer(C.SQL, nullptr);
    Lexer.NextStatement();
    TNameCommand Command(Lexer, *Query);
    // ParseAndRelease parses and then lets go of the lexer, which the HasLexer check confirms.
    Command.ParseAndRelease();
    EXPECT_EQ(Command.InMemory(), C.InMemory) << C.SQL;
    EXPECT_EQ(Command.DatabaseName(), C.Database) << C.SQL;
    EXPECT_EQ(Command.TableName(), C.Table) << C.SQL;
    EXPECT_EQ(Command.After, C.After) << C.SQL;
    EXPECT_FALSE(Command.HasLexer());
  }
}

// A bad name directly after the first word (30230) and one after MEMORY (30231) get different
// codes. A statement that ends after MEMORY reports MEMORY's own column, 8.
TEST_F(SQLProcessor, TableNameAndFieldNameErrors) {
  struct TCase {
    const char* SQL;
    std::string Message;
  };
  const TCase Cases[] = {
      {"INSERT 5", "Table name expected, but '5' found at line 1, column 8 - Native error: 30230"},
      {"INSERT MEMORY 5",
       "Table name expected, but '5' found at line 1, column 15 - Native error: 30231"},
      {"INSERT MEMORY", "Unexpected end of SQL command found at line 1, column 8 - Native error: "
                        "30161"},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(ErrorOf([&] {
                TTolvanLexer Lexer(C.SQL, nullptr);
                Lexer.NextStatement();
                TNameCommand Command(Lexer, *Query);
                Command.ParseAndRelease();
              }),
              C.Message)
        << C.SQL;
}

class TNamesCommand : public TTolvanSQLCommand {
public:
  using TTolvanSQLCommand::TTolvanSQLCommand;
  void Parse() override {
    NextToken();
    // ParseFieldNames fills Names itself, and the test asserts that it is set afterwards.
    ParseFieldNames(Names);
  }
  void Execute(TTolvanQuery&, bool, bool, bool&) override {}
  std::unique_ptr<TStringList> Names;
};

TEST_F(SQLProcessor, FieldNameLists) {
  // The list stops at "z" because no comma comes before it. Bracket and backtick quoting are
  // removed from the stored names.
  TTolvanLexer Lexer("X a, [b c], `d` z", nullptr);
  Lexer.NextStatement();
  TNamesCommand Command(Lexer, *Query);
  Command.ParseAndRelease();
  ASSERT_TRUE(Command.Names);
  ASSERT_EQ(Command.Names->Count(), 3);
  EXPECT_EQ(Command.Names->Strings(0), "a");
  EXPECT_EQ(Command.Names->Strings(1), "b c");
  EXPECT_EQ(Command.Names->Strings(2), "d");

  // A keyword as the first name gives 10408. A non-name after a comma gives 10406. A trailing
  // comma at the end gives 30161 at the comma's column, 4.
  const std::pair<const char*, std::string> Errors[] = {
      {"X SELECT", "Field name expected, but 'SELECT' found at line 1, column 3 - Native error: "
                   "10408"},
      {"X a, 5", "Unexpected token '5' found at line 1, column 6 - Native error: 10406"},
      {"X a,", "Unexpected end of SQL command found at line 1, column 4 - Native error: 30161"},
  };
  for (const auto& [SQL, Message] : Errors)
    EXPECT_EQ(ErrorOf([&] {
                TTolvanLexer L(SQL, nullptr);
                L.NextStatement();
                TNamesCommand C(L, *Query);
                C.ParseAndRelease();
              }),
              Message)
        << SQL;
}

} // namespace
} // namespace tolvan::test
