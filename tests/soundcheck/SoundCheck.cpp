// SoundCheck: a program that tries, as a new user would, the statements and the failure paths
// where an embedded engine most easily answers wrongly or reports success for a failed change:
// arithmetic with nulls and at the edge of the integer range, HAVING without GROUP BY, date and
// time casts, names too long for a stream, the bytes of null fields in a saved table, an UPDATE
// under an allocation failure at every step, and a GROUP BY read beside another session's
// updates. Each check prints one line; the exit status is the number of failed checks.
//
//   tolvan_soundcheck [rounds]   rounds: GROUP BY reads beside the writer (default 3000)
//
// Built with the tests; a Release build gives the figure that counts for the threaded check, the
// test run uses a few hundred rounds.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "classlib/Components.h"
#include "classlib/DBFields.h"
#include "components/TolvanComponentStartup.h"
#include "components/TolvanQuery.h"
#include "components/TolvanSession.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMemory.h"
#include "foundation/TolvanStreams.h"
#include "sql/TolvanSQLStartup.h"

using namespace tolvan;

namespace {

int Failures = 0;

void Report(const std::string& Name, bool Passed, const std::string& Detail = {}) {
  std::printf("%s %s%s%s\n", Passed ? "PASS" : "FAIL", Name.c_str(), Detail.empty() ? "" : ": ",
              Detail.c_str());
  if (!Passed)
    ++Failures;
}

TComponentPtr<TTolvanQuery> Query(const std::string& SQL, const std::string& Session = {}) {
  TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
  if (!Session.empty())
    Q->SetSessionName(Session);
  Q->SetDatabaseName("MEMORY");
  Q->SetSQLText(SQL);
  return Q;
}

void Exec(const std::string& SQL) { Query(SQL)->ExecSQL(); }

// Every row of a SELECT, each field as text ("NULL" for null).
std::vector<std::vector<std::string>> Rows(const std::string& SQL) {
  TComponentPtr<TTolvanQuery> Q = Query(SQL);
  Q->Open();
  std::vector<std::vector<std::string>> Out;
  for (Q->First(); !Q->Eof(); Q->Next()) {
    std::vector<std::string> Row;
    for (int32_t F = 0; F < Q->Fields().Count(); ++F)
      Row.push_back(Q->Fields()[F].IsNull() ? "NULL" : Q->Fields()[F].AsString());
    Out.push_back(std::move(Row));
  }
  Q->Close();
  return Out;
}

std::string Text(const std::vector<std::vector<std::string>>& R) {
  std::string S;
  for (const auto& Row : R) {
    S += "(";
    for (size_t I = 0; I < Row.size(); ++I)
      S += (I ? ", " : "") + Row[I];
    S += ")";
  }
  return S.empty() ? "no rows" : S;
}

// The native code of what Fn raises: 0 for no error, -1 for an error that is not the engine's.
int32_t CodeOf(const std::function<void()>& Fn, std::string* Message = nullptr) {
  try {
    Fn();
  } catch (const ETolvanException& E) {
    if (Message)
      *Message = E.Message();
    return E.NativeError();
  } catch (const std::exception& E) {
    if (Message)
      *Message = E.what();
    return -1;
  }
  return 0;
}

void CheckNullArithmetic() {
  Exec("CREATE TABLE n (a INTEGER, b INTEGER)");
  Exec("INSERT INTO n (a) VALUES (1)");
  const std::string Got =
      Text(Rows("SELECT b + 1, b - 3, 1 + b, b * 2, b / 2, CAST(NULL AS INTEGER) + 34 FROM n"));
  Report("arithmetic with a null operand is null", Got == "(NULL, NULL, NULL, NULL, NULL, NULL)",
         Got);
}

void CheckOverflow() {
  Exec("CREATE TABLE one (x INTEGER)");
  Exec("INSERT INTO one VALUES (1)");
  for (const char* E : {"9223372036854775807 + 1", "9223372036854775807 * 9223372036854775807",
                        "-9223372036854775807 - 2", "2147483647 + x"}) {
    std::string Message, Got;
    const int32_t Code = CodeOf(
        [&] { Got = Text(Rows(std::string("SELECT ") + E + " FROM one")); }, &Message);
    // The range check is the one the narrow integer types raise (the class library's).
    const bool Refused = Code != 0 && Message.find("Range check error") != std::string::npos;
    Report(std::string("overflow raises: ") + E, Refused || (Code == 0 && Got == "(2147483648)"),
           Code == 0 ? Got : Message);
  }
}

void CheckHaving() {
  Exec("CREATE TABLE h (a INTEGER)");
  for (int I = 1; I <= 10; ++I)
    Exec("INSERT INTO h VALUES (" + std::to_string(I * 20) + ")");
  std::string Message;
  int32_t Code = CodeOf([] { Rows("SELECT a FROM h HAVING a > 100"); }, &Message);
  Report("SELECT a ... HAVING without GROUP BY refuses the plain column", Code == 10342,
         std::to_string(Code) + " " + Message);
  const std::string Count = Text(Rows("SELECT COUNT(*) FROM h HAVING COUNT(*) > 5"));
  Report("SELECT COUNT(*) ... HAVING COUNT(*) > 5", Count == "(10)", Count);
  Code = CodeOf([] { Exec("DELETE FROM h HAVING a > 100"); }, &Message);
  const std::string Left = Text(Rows("SELECT COUNT(*) FROM h"));
  Report("DELETE ... HAVING is refused and deletes nothing", Code == 30246 && Left == "(10)",
         std::to_string(Code) + " " + Message + ", rows left " + Left);
}

void CheckDateToTime() {
  TComponentPtr<TTolvanQuery> Q = Query("SELECT CAST(CAST('01/02/2020' AS DATE) AS TIME) FROM one");
  Q->Open();
  const double T = Q->Fields()[0].AsDateTime();
  const std::string Shown = Q->Fields()[0].AsString();
  Q->Close();
  Report("a date cast to TIME is midnight", T == 0.0, Shown);
}

void CheckLongName() {
  const std::string Name(300, 'n');
  std::string Message;
  const int32_t Code =
      CodeOf([&] { Exec("CREATE TABLE " + Name + " (a INTEGER)"); }, &Message);
  Report("CREATE TABLE with a 300-character name is refused by the engine", Code > 0,
         std::to_string(Code) + " " + Message);
}

void CheckNullBytesInStream() {
  Exec("CREATE TABLE z (id INTEGER, s VARCHAR(20))");
  Exec("INSERT INTO z VALUES (1, 'zqxjkvbwpy')");
  Exec("INSERT INTO z (id) VALUES (2)");
  TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
  T->SetDatabaseName("MEMORY");
  T->SetTableName("z");
  // A third row through the table component's insert buffer, the path that once kept old bytes.
  T->Open();
  T->Append();
  T->FieldByName("s").SetAsString("zqxjkvbwpy");
  T->FieldByName("s").Clear();
  T->FieldByName("id").SetAsInteger(3);
  T->Post();
  T->Close();
  TTolvanMemoryStream Stream;
  T->SaveToStream(Stream, 0, 0, 0);
  const std::string Bytes(reinterpret_cast<const char*>(Stream.Memory()),
                          static_cast<size_t>(Stream.GetSize()));
  int Seen = 0;
  for (size_t P = Bytes.find("zqxjkvbwpy"); P != std::string::npos;
       P = Bytes.find("zqxjkvbwpy", P + 1))
    ++Seen;
  Report("a saved null field carries no other row's bytes", Seen == 1,
         "the text appears " + std::to_string(Seen) + " times");
}

// The row of m with id 1 as "name,v"; the count of rows the index on name finds for 'a' and 'b'
// beside the count a scan finds.
std::string RowOne() { return Text(Rows("SELECT name, v FROM m WHERE id = 1")); }

bool IndexAgrees() {
  for (const char* Name : {"a", "b"}) {
    const std::string ByIndex =
        Text(Rows(std::string("SELECT COUNT(*) FROM m WHERE name = '") + Name + "'"));
    const std::string ByScan =
        Text(Rows(std::string("SELECT COUNT(*) FROM m WHERE name || '' = '") + Name + "'"));
    if (ByIndex != ByScan)
      return false;
  }
  return true;
}

void CheckUpdateUnderAllocationFailure() {
  bool Sound = true;
  std::string Detail;
  int64_t N = 1;
  for (; N < 100000; ++N) {
    Exec("DROP TABLE m");
    Exec("CREATE TABLE m (id INTEGER PRIMARY KEY, name VARCHAR(40), v INTEGER, b BLOB)");
    Exec("CREATE INDEX m_name ON m (name)");
    for (int I = 1; I <= 3; ++I)
      Exec("INSERT INTO m VALUES (" + std::to_string(I) + ", 'a', 1, 'x')");
    TComponentPtr<TTolvanQuery> Q = Query("UPDATE m SET name = 'b', v = 2 WHERE id = 1");
    Q->Prepare();
    bool Failed = false, Fired = false;
    std::string Message;
    int32_t Code = 0;
    {
      TAllocationFailure F(N);
      Code = CodeOf([&] { Q->ExecSQL(); }, &Message);
      Fired = F.Fired();
    }
    Failed = Code != 0;
    const std::string Row = RowOne();
    const bool Whole = Failed ? Row == "(a, 1)" : Row == "(b, 2)";
    const bool Named = !Failed || Code == 30015 || Message.find("30015") != std::string::npos;
    if (!Whole || !Named || !IndexAgrees()) {
      Sound = false;
      Detail = "N=" + std::to_string(N) + " code " + std::to_string(Code) + " " + Message +
               ", row " + Row;
      break;
    }
    const int32_t Later = CodeOf([] { Exec("UPDATE m SET v = 3 WHERE id = 1"); }, &Message);
    if (Later != 0) {
      Sound = false;
      Detail = "N=" + std::to_string(N) + ": a later update fails: " + Message;
      break;
    }
    if (!Fired)
      break;
  }
  Report("UPDATE under an allocation failure at every step is whole or raises 30015", Sound,
         Sound ? std::to_string(N) + " steps" : Detail);
}

void CheckGroupByBesideWriter(int Rounds) {
  Exec("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER, v INTEGER)");
  Exec("CREATE INDEX c_pid ON c (pid)");
  Exec("CREATE INDEX c_v ON c (v)");
  for (int I = 1; I <= 200; ++I)
    Exec("INSERT INTO c VALUES (" + std::to_string(I) + ", " + std::to_string(I % 10) + ", " +
         std::to_string(I) + ")");
  std::atomic<bool> Stop{false};
  std::string WriterError;
  std::thread Writer([&] {
    try {
      TComponentPtr<TTolvanSession> S(TTolvanSession::Create(nullptr));
      S->SetSessionName("writer");
      TComponentPtr<TTolvanQuery> U = Query("UPDATE c SET v = v + 1 WHERE pid = :k", "writer");
      for (int K = 0; !Stop.load(); K = (K + 1) % 10) {
        U->ParamByName("k").SetAsInteger(K);
        U->ExecSQL();
      }
    } catch (const std::exception& E) {
      WriterError = E.what();
    }
  });
  std::string ReadError;
  int Done = 0;
  {
    TComponentPtr<TTolvanSession> S(TTolvanSession::Create(nullptr));
    S->SetSessionName("reader");
    TComponentPtr<TTolvanQuery> R =
        Query("SELECT pid, SUM(v) AS s FROM c GROUP BY pid", "reader");
    for (; Done < Rounds; ++Done) {
      try {
        R->Open();
        int Groups = 0;
        for (R->First(); !R->Eof(); R->Next())
          ++Groups;
        R->Close();
        if (Groups != 10) {
          ReadError = std::to_string(Groups) + " groups";
          break;
        }
      } catch (const std::exception& E) {
        ReadError = E.what();
        break;
      }
    }
  }
  Stop = true;
  Writer.join();
  Report("GROUP BY beside another session's updates, " + std::to_string(Rounds) + " reads",
         ReadError.empty() && WriterError.empty(),
         ReadError.empty() ? WriterError : "read " + std::to_string(Done) + ": " + ReadError);
}

} // namespace

int main(int argc, char** argv) {
  const int Rounds = argc > 1 ? std::atoi(argv[1]) : 3000;
  TComponentRegistriesScope Registries;
  InitSQLLayer();
  const std::vector<std::pair<const char*, std::function<void()>>> Checks = {
      {"null arithmetic", CheckNullArithmetic},
      {"overflow", CheckOverflow},
      {"HAVING", CheckHaving},
      {"DATE to TIME", CheckDateToTime},
      {"long name", CheckLongName},
      {"null bytes", CheckNullBytesInStream},
      {"UPDATE under allocation failure", CheckUpdateUnderAllocationFailure},
      {"GROUP BY beside a writer", [Rounds] { CheckGroupByBesideWriter(Rounds); }},
  };
  for (const auto& [Name, Check] : Checks) {
    try {
      Check();
    } catch (const std::exception& E) {
      Report(Name, false, std::string("unexpected error: ") + E.what());
    }
  }
  std::printf("%d failed\n", Failures);
  return Failures;
}
