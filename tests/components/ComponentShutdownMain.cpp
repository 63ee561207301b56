// Shutdown with components and tables left behind, in a process of its own so that
// AddressSanitizer sees every leak and every late touch of a freed engine object.
//
// First tables in "MEMORY", in a created database and in "TEMP", a connected client session and
// database: shutdown runs first, the client components are freed afterwards. Then a table of
// cases, each run twice: datasets, databases and sessions made in an engine scope and left as
// they are (open, prepared, editing, ...), the scope ends, and the leftovers are freed in the
// order they were made and, on the second run, in the reverse order. The process must end
// cleanly (exit 0, nothing leaked).
#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <string_view>
#include <vector>

#include "classlib/Components.h"
#include "components/TolvanComponentStartup.h"
#include "components/TolvanDatabase.h"
#include "components/TolvanQuery.h"
#include "components/TolvanSession.h"
#include "components/TolvanTable.h"
#include "sql/TolvanSQLStartup.h"
#include "storage/TolvanDatabaseData.h"
#include "tests/components/ComponentTestSupport.h"
#include "tests/components/TempEngineStandIn.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

// Builds leftovers of several kinds while the registries are up: a database component with no name
// set, given a table and a row; a created database "Made" that is closed again after its insert; a
// session "Client" that owns a database "Other" and serves a fake client on TEMP; and a database
// "Connected" joined to that session by name. It then frees the registries with all of these still
// alive, and checks that no storage or session list remains and that the components report
// themselves disconnected. It returns 1 at the first failed check and 0 when all pass.
int LeftoversOfRegistries() {
  InitComponentRegistries();

  TTolvanDatabase* Memory = TTolvanDatabase::Create(nullptr);
  Memory->Open();
  MakeTable(*Memory, "Left");
  InsertRow(*Memory, "Left", "a", 1);

  // Made is closed before shutdown, so shutdown meets a created database that holds a table but
  // has no open component on it.
  TTolvanDatabase* Made = TTolvanDatabase::Create(nullptr);
  Made->SetDatabaseName("Made");
  Made->CreateDatabase();
  Made->Open();
  MakeTable(*Made, "Left", true);
  InsertRow(*Made, "Left", "b");
  Made->Close();

  TTolvanSession* Client = TTolvanSession::Create(nullptr);
  Client->SetSessionName("Client");
  // Temp is owned by Client, so it is never freed on its own here; it goes when Client is freed.
  TTolvanDatabase* Temp = TTolvanDatabase::Create(Client);
  Temp->SetDatabaseName("Other");
  Temp->Open();
  TFakeClient User;
  // If TEMP cannot be used, the function returns before shutdown and the cases never run, because
  // Run stops on a non-zero result.
  if (!User.Use(*Client, "TEMP")) {
    std::fprintf(stderr, "TEMP did not open\n");
    return 1;
  }
  MakeTable(*User.Database, "Scratch");

  // Naming the session "Client" attaches Connected to the session made above rather than to a
  // session of its own.
  TTolvanDatabase* Connected = TTolvanDatabase::Create(nullptr);
  Connected->SetSessionName("Client");
  Connected->SetDatabaseName("Connected");
  Connected->Open();

  // Shutdown runs while every component above is still alive; this is the state under test.
  FreeComponentRegistries();
  if (StorageStarted() || SessionListExists()) {
    std::fprintf(stderr, "registries left\n");
    return 1;
  }
  // Each of these was open or active before shutdown, so a true value here means shutdown left it
  // attached to the freed engine.
  if (Connected->Connected() || Memory->Connected() || Client->Active()) {
    std::fprintf(stderr, "components still connected\n");
    return 1;
  }
  // Freed after shutdown, they touch no registry.
  Connected->Free();
  // Connected is freed before Client, whose session it names.
  Memory->Free();
  Made->Free();
  Client->Free();
  return 0;
}

// --- components left at the end of an engine scope ----------------------------------------------

// What a case leaves behind, in the order it was made. A component another one owns is not
// listed: it goes with its owner.
using TLeftovers = std::vector<TComponent*>;

// The query is held by TComponentPtr and freed when the function returns, so setup statements
// never become leftovers of a case. With an empty Session the query keeps its default session.
void Exec(std::string_view Database, std::string_view SQL, std::string_view Session = {}) {
  TComponentPtr<TTolvanQuery> Query = MakeComponent<TTolvanQuery>();
  if (!Session.empty())
    Query->SetSessionName(Session);
  Query->SetDatabaseName(Database);
  Query->SetSQLText(SQL);
  Query->ExecSQL();
}

// Table t (id, v) with rows 1..3 in Database.
void MakeT(std::string_view Database, std::string_view Session = {}) {
  // Rows get v = 10 × id, so a filter such as v > 10 selects ids 2 and 3.
  Exec(Database, "CREATE TABLE t (id INTEGER, v INTEGER, PRIMARY KEY pk (id))", Session);
  // Each row is spliced into the statement; "1, 10" becomes "INSERT INTO t (id, v) VALUES (1,
  // 10)".
  for (const char* Row : {"1, 10", "2, 20", "3, 30"})
    Exec(Database, "INSERT INTO t (id, v) VALUES (" + AnsiString(Row) + ")", Session);
}

// release() takes the query out of its smart pointer, and the raw pointer goes into Left in
// creation order. RunCase later frees the list forwards or backwards. By default the query uses
// "MEMORY" and no named session.
TTolvanQuery* Query(TLeftovers& Left, std::string_view SQL, std::string_view Database = "MEMORY",
                    std::string_view Session = {}) {
  TTolvanQuery* Q = MakeComponent<TTolvanQuery>().release();
  Left.push_back(Q);
  if (!Session.empty())
    Q->SetSessionName(Session);
  Q->SetDatabaseName(Database);
  Q->SetSQLText(SQL);
  return Q;
}

// Made and listed like Query, always over table t.
TTolvanTable* Table(TLeftovers& Left, std::string_view Database = "MEMORY",
                    std::string_view Session = {}) {
  TTolvanTable* T = MakeComponent<TTolvanTable>().release();
  Left.push_back(T);
  if (!Session.empty())
    T->SetSessionName(Session);
  T->SetDatabaseName(Database);
  T->SetTableName("t");
  return T;
}

// A database component over a created database "Own".
TTolvanDatabase* OwnDatabase(TLeftovers& Left, TComponent* Owner = nullptr,
                             std::string_view Session = {}) {
  // With an Owner the database is not listed; it is freed along with that owner. It creates "Own",
  // opens it and fills t there through the same session, so the case's datasets can name "Own".
  TTolvanDatabase* D = TTolvanDatabase::Create(Owner);
  if (!Owner)
    Left.push_back(D);
  if (!Session.empty())
    D->SetSessionName(Session);
  D->SetDatabaseName("Own");
  D->CreateDatabase();
  D->Open();
  MakeT("Own", Session);
  return D;
}

// Always named "Client", so the datasets and databases of a case reach it by that name alone.
TTolvanSession* Session(TLeftovers& Left) {
  TTolvanSession* S = TTolvanSession::Create(nullptr);
  Left.push_back(S);
  S->SetSessionName("Client");
  S->SetActive(true);
  return S;
}

// Make builds components inside the engine scope and appends to the list only those that RunCase
// must free itself.
struct TShutdownCase {
  const char* Name;
  std::function<void(TLeftovers&)> Make;
};

// Run executes each case twice, once freeing its leftovers forwards and once backwards, so 17
// cases give 34 runs.
const TShutdownCase ShutdownCases[] = {
    {"open query", [](TLeftovers& L) { Query(L, "SELECT id FROM t")->Open(); }},
    {"open live query",
     [](TLeftovers& L) {
       TTolvanQuery* Q = Query(L, "SELECT id, v FROM t");
       Q->SetRequestLive(true);
       Q->Open();
     }},
    {"prepared query", [](TLeftovers& L) { Query(L, "SELECT id FROM t")->Prepare(); }},
    {"open query with a parameter",
     [](TLeftovers& L) {
       TTolvanQuery* Q = Query(L, "SELECT id FROM t WHERE id > :low");
       Q->ParamByName("low").SetAsInteger(1);
       Q->Open();
     }},
    {"prepared statement run with a parameter",
     [](TLeftovers& L) {
       // This sets id 2 from v = 20 to v = 21. The query stays prepared after ExecSQL, with its
       // parameter bound.
       TTolvanQuery* Q = Query(L, "UPDATE t SET v = v + 1 WHERE id = :id");
       Q->ParamByName("id").SetAsInteger(2);
       Q->Prepare();
       Q->ExecSQL();
     }},
    {"open query over a derived table",
     [](TLeftovers& L) { Query(L, "SELECT * FROM (SELECT id FROM t WHERE v > 10) d")->Open(); }},
    {"open query with a sub-query",
     [](TLeftovers& L) {
       // With :v = 10 the IN list holds ids 2 and 3, and m is 30 on every row.
       TTolvanQuery* Q = Query(L, "SELECT id, (SELECT MAX(v) FROM t) AS m FROM t WHERE id IN "
                                  "(SELECT id FROM t WHERE v > :v)");
       Q->ParamByName("v").SetAsInteger(10);
       Q->Open();
     }},
    {"open script",
     [](TLeftovers& L) {
       // Two statements in one text; the query is left open on what Open returned.
       Query(L, "INSERT INTO t (id, v) VALUES (4, 40); SELECT id FROM t WHERE id > 2")->Open();
     }},
    {"open table", [](TLeftovers& L) { Table(L)->Open(); }},
    {"table in edit",
     [](TLeftovers& L) {
       // The table is left in edit with an unposted change to v when the scope ends.
       TTolvanTable* T = Table(L);
       T->Open();
       T->Edit();
       T->FieldByName("v").SetAsInteger(99);
     }},
    {"open table and open query",
     [](TLeftovers& L) {
       Table(L)->Open();
       Query(L, "SELECT id FROM t")->Open();
       Query(L, "SELECT v FROM t WHERE id = :id")->Prepare();
     }},
    {"open query and open table",
     [](TLeftovers& L) {
       Query(L, "SELECT id FROM t")->Open();
       Table(L)->Open();
     }},
    {"datasets of a database component",
     [](TLeftovers& L) {
       OwnDatabase(L);
       Query(L, "SELECT id FROM t", "Own")->Open();
       Table(L, "Own")->Open();
       Query(L, "SELECT v FROM t", "Own")->Prepare();
     }},
    {"database component closed under open queries",
     [](TLeftovers& L) {
       // D is closed while three datasets are open on "Own", and then Live is opened again. The
       // scope therefore ends with a dataset that was opened after its database component's Close.
       TTolvanDatabase* D = OwnDatabase(L);
       TTolvanQuery* Live = Query(L, "SELECT id, v FROM t", "Own");
       Live->SetRequestLive(true);
       Live->Open();
       Query(L, "SELECT id FROM t ORDER BY v DESC", "Own")->Open();
       Table(L, "Own")->Open();
       D->Close();
       Live->Open();
     }},
    {"datasets of a session and its database",
     [](TLeftovers& L) {
       // The session owns the database, so only the session and the datasets are listed. The last
       // query goes through the session to "MEMORY".
       TTolvanSession* S = Session(L);
       OwnDatabase(L, S, "Client");
       Query(L, "SELECT id FROM t", "Own", "Client")->Open();
       Table(L, "Own", "Client")->Open();
       Query(L, "SELECT id FROM t", "MEMORY", "Client")->Open();
     }},
    {"live query of a session",
     [](TLeftovers& L) {
       Session(L);
       TTolvanQuery* Q = Query(L, "SELECT id, v FROM t", "MEMORY", "Client");
       Q->SetRequestLive(true);
       Q->Open();
       Query(L, "SELECT * FROM (SELECT id FROM t) d ORDER BY id DESC", "MEMORY", "Client")->Open();
     }},
    {"datasets of a session with a database of its own",
     [](TLeftovers& L) {
       // Here the database is not owned by the session but joins it by name, so it is listed and
       // freed on its own.
       Session(L);
       OwnDatabase(L, nullptr, "Client");
       Query(L, "SELECT id FROM t WHERE id = :id", "Own", "Client")->Prepare();
       Table(L, "Own", "Client")->Open();
     }},
};

// The engine scope ends at the closing brace of the first try block, before the registry check.
// Everything in Left is therefore freed after shutdown. An exception while making a case, or while
// freeing, is reported under the case's name, and the case counts as failed.
bool RunCase(const TShutdownCase& Case, bool Reverse) {
  TLeftovers Left;
  try {
    TTolvanEngineScope Engine;
    // Every case starts with t (ids 1 to 3) in "MEMORY" inside its own scope.
    MakeT("MEMORY");
    Case.Make(Left);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s: %s\n", Case.Name, E.what());
    return false;
  }
  if (StorageStarted() || SessionListExists()) {
    std::fprintf(stderr, "%s: registries left\n", Case.Name);
    return false;
  }
  // Reversing the list frees later components, such as datasets, before the databases and sessions
  // they were made against.
  if (Reverse)
    std::reverse(Left.begin(), Left.end());
  try {
    for (TComponent* C : Left)
      C->Free();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s: freeing: %s\n", Case.Name, E.what());
    return false;
  }
  return true;
}

// The temp engine must exist before the registry test, because that test uses TEMP. A failed
// registry test stops the run; failed cases are counted and all cases still run.
int Run() {
  EnsureTempEngine();
  if (LeftoversOfRegistries() != 0)
    return 1;
  int Failed = 0;
  for (const TShutdownCase& Case : ShutdownCases)
    for (const bool Reverse : {false, true})
      if (!RunCase(Case, Reverse))
        ++Failed;
  return Failed == 0 ? 0 : 1;
}

} // namespace

// An exception escaping Run also ends the process with 1, after printing its message.
int main() {
  try {
    return Run();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s\n", E.what());
    return 1;
  }
}
