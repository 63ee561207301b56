// A read-only statement beside another session's writes to the same table: the write is forced
// between two of the statement's record reads (through the local cursor's read hook), at every
// read in turn, so each interleaving is met once and deterministically. The statement must
// succeed and see each record either before or after the change: with one record changed, its
// whole answer equals the answer before the write or the answer after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "classlib/DBFields.h"
#include "components/TolvanQuery.h"
#include "components/TolvanSession.h"
#include "sql/TolvanSQLStartup.h"
#include "storage/local/TolvanLocalCursor.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

constexpr int32_t Rows = 12;

// Clears the read hook however a test ends.
struct THookScope {
  ~THookScope() { TTolvanLocalCursor::SetBeforeReadHook(nullptr); }
};

class SQLConcurrentRead : public AOTest {
protected:
  SQLConcurrentRead()
      : FReader(TTolvanSession::Create(nullptr)), FWriter(TTolvanSession::Create(nullptr)) {
    InitSQLLayer();
    FReader->SetSessionName("Reader");
    FWriter->SetSessionName("Writer");
  }

  static TComponentPtr<TTolvanQuery> NewQuery(const std::string& Session, const std::string& SQL) {
    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
    Q->SetSessionName(Session);
    Q->SetDatabaseName("MEMORY");
    Q->SetSQLText(SQL);
    return Q;
  }

  static void Exec(const std::string& Session, const std::string& SQL) {
    NewQuery(Session, SQL)->ExecSQL();
  }

  // c: ids 1..Rows, pid = id % 3, v = id, w = id % 3 without an index; d: one row per pid.
  static void MakeTables() {
    for (const char* S : {"DROP TABLE c", "DROP TABLE d",
                          "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER, v INTEGER, "
                          "w INTEGER)",
                          "CREATE INDEX c_pid ON c (pid)", "CREATE INDEX c_v ON c (v)",
                          "CREATE TABLE d (pid INTEGER, name VARCHAR(10))"})
      Exec("Writer", S);
    for (int32_t Id = 1; Id <= Rows; ++Id)
      Exec("Writer", "INSERT INTO c (id, pid, v, w) VALUES (" + std::to_string(Id) + ", " +
                         std::to_string(Id % 3) + ", " + std::to_string(Id) + ", " +
                         std::to_string(Id % 3) + ")");
    for (int32_t P = 0; P < 3; ++P)
      Exec("Writer", "INSERT INTO d (pid, name) VALUES (" + std::to_string(P) + ", 'n" +
                         std::to_string(P) + "')");
  }

  // The rows of a query in the reader's session, each as its fields' texts, sorted.
  static std::vector<std::string> Read(const std::string& SQL) {
    TComponentPtr<TTolvanQuery> Q = NewQuery("Reader", SQL);
    Q->Open();
    std::vector<std::string> Out;
    for (; !Q->Eof(); Q->Next()) {
      std::string Row;
      for (int32_t F = 0; F < Q->Fields().Count(); ++F)
        Row += (F ? "|" : "") + (Q->Fields()[F].IsNull() ? "NULL" : Q->Fields()[F].AsString());
      Out.push_back(Row);
    }
    Q->Close();
    std::sort(Out.begin(), Out.end());
    return Out;
  }

  TComponentPtr<TTolvanSession> FReader;
  TComponentPtr<TTolvanSession> FWriter;
};

// The reader's reads of table c: how many a statement makes, and at which the write goes in.
struct TInterleave {
  int32_t Reads = 0;
  int32_t WriteAt = -1;
  bool Written = false;
  // The write, given the record the reader stands on (0 when none).
  std::function<void(int32_t CurrentID)> Write;
};

void InstallHook(TInterleave& I) {
  TTolvanLocalCursor::SetBeforeReadHook([&I](TTolvanLocalCursor& Cursor, TTolvanGetRecordMode) {
    // The write's own reads come while it runs, after Written is set.
    if (I.Written || !SameText(Cursor.TableName(), "c"))
      return;
    if (++I.Reads != I.WriteAt)
      return;
    I.Written = true;
    // Record ids of the store count from 0 in insertion order: slot n holds id n + 1.
    const bool OnRecord = !Cursor.Bof() && !Cursor.Eof() && Cursor.Position().PageNo >= 0;
    I.Write(OnRecord ? Cursor.Position().PageNo + 1 : 0);
  });
}

struct TWriteCase {
  const char* Name;
  // The statement, with %d for the id of the record it changes.
  const char* Statement;
  // Changes the record the reader stands on (else the one after it, not read yet).
  bool Current;
};

const TWriteCase WriteCases[] = {
    {"update of an indexed value", "UPDATE c SET v = v + 100 WHERE id = %d", true},
    {"update of the walked key", "UPDATE c SET pid = pid + 1, w = w + 1 WHERE id = %d", true},
    {"delete", "DELETE FROM c WHERE id = %d", true},
    {"update ahead", "UPDATE c SET pid = pid + 1, v = v + 100 WHERE id = %d", false},
    {"delete ahead", "DELETE FROM c WHERE id = %d", false},
};

struct TReadCase {
  const char* SQL;
  // The whole answer is the one before or the one after the write. A join that probes c reads
  // it once per row of d, so a write between two probes shows in some of its rows only; each
  // row must still be a row of one of the two answers.
  bool WholeAnswer;
};

const TReadCase ReadCases[] = {
    {"SELECT pid, SUM(v) AS s FROM c GROUP BY pid", true},
    {"SELECT pid, COUNT(*), MIN(v) FROM c GROUP BY pid ORDER BY pid", true},
    // The grouping reads c's records itself, arguments computed and HAVING aggregated; and, with
    // a DISTINCT aggregate, through a copy.
    {"SELECT pid, SUM(v * 2), AVG(v), MAX(w) FROM c GROUP BY pid HAVING COUNT(*) > 1", true},
    {"SELECT pid, COUNT(DISTINCT w) FROM c GROUP BY pid", true},
    {"SELECT DISTINCT pid FROM c", true},
    {"SELECT DISTINCT pid, v FROM c ORDER BY v", true},
    {"SELECT c.v, d.name FROM c LEFT JOIN d ON d.pid = c.pid", true},
    {"SELECT x.pid, SUM(x.v) FROM (SELECT pid, v FROM c) x GROUP BY x.pid", true},
    {"SELECT x.v FROM (SELECT v FROM c ORDER BY v) x", true},
    {"SELECT id, v FROM c ORDER BY v", true},
    // c probed through its index on pid, and through a hash of its ids (w has no index).
    {"SELECT d.name, c.v FROM d JOIN c ON c.pid = d.pid", false},
    {"SELECT d.name, c.v FROM d JOIN c ON c.w = d.pid", false},
};

bool RowsOfEither(const std::vector<std::string>& Got, const std::vector<std::string>& Before,
                  const std::vector<std::string>& After) {
  return std::all_of(Got.begin(), Got.end(), [&](const std::string& Row) {
    return std::binary_search(Before.begin(), Before.end(), Row) ||
           std::binary_search(After.begin(), After.end(), Row);
  });
}

TEST_F(SQLConcurrentRead, AWriteBetweenTwoReadsIsSeenBeforeOrAfter) {
  THookScope Scope;
  MakeTables();
  for (const TReadCase& Case : ReadCases) {
    const std::string SQL = Case.SQL;
    // How many reads of c the statement makes on the unchanged table.
    TInterleave Count;
    Count.Write = [](int32_t) {};
    InstallHook(Count);
    Read(SQL);
    TTolvanLocalCursor::SetBeforeReadHook(nullptr);
    ASSERT_GT(Count.Reads, 0) << SQL;
    for (const TWriteCase& W : WriteCases) {
      for (int32_t At = 1; At <= Count.Reads; ++At) {
        SCOPED_TRACE(SQL + " / " + W.Name + " at read " + std::to_string(At));
        MakeTables();
        const std::vector<std::string> Before = Read(SQL);
        TInterleave I;
        I.WriteAt = At;
        I.Write = [&W](int32_t CurrentID) {
          int32_t Target = W.Current ? CurrentID : CurrentID + 1;
          if (Target < 1 || Target > Rows)
            Target = W.Current ? 1 : Rows;
          char Text[128];
          std::snprintf(Text, sizeof Text, W.Statement, int(Target));
          Exec("Writer", Text);
        };
        InstallHook(I);
        std::vector<std::string> Got;
        const std::string Error = ErrorOf([&] { Got = Read(SQL); });
        TTolvanLocalCursor::SetBeforeReadHook(nullptr);
        EXPECT_TRUE(I.Written);
        EXPECT_EQ(Error, "no error");
        if (Error != "no error")
          continue;
        const std::vector<std::string> After = Read(SQL);
        EXPECT_TRUE(Case.WholeAnswer ? Got == Before || Got == After
                                     : RowsOfEither(Got, Before, After))
            << "got " << ::testing::PrintToString(Got) << "\nbefore "
            << ::testing::PrintToString(Before) << "\nafter " << ::testing::PrintToString(After);
      }
    }
  }
}

// The same shape for real: one session groups while another updates, a few hundred times.
TEST_F(SQLConcurrentRead, GroupingBesideUpdatesOnAnotherThread) {
  MakeTables();
  std::atomic<bool> Stop{false};
  std::string WriterError = "no error";
  std::thread Writer([&] {
    WriterError = ErrorOf([&] {
      TComponentPtr<TTolvanQuery> Q = NewQuery("Writer", "UPDATE c SET v = v + 1 WHERE pid = :k");
      Q->Prepare();
      for (int32_t K = 0; !Stop; ++K) {
        Q->ParamByName("k").SetAsInteger(K % 3);
        Q->ExecSQL();
      }
    });
  });
  // The writer stops however the reads end.
  struct TJoin {
    std::atomic<bool>& Stop;
    std::thread& Writer;
    ~TJoin() {
      Stop = true;
      Writer.join();
    }
  };
  int32_t Failures = 0;
  {
    TJoin Join{Stop, Writer};
    for (int32_t Run = 0; Run < 300; ++Run) {
      size_t Groups = 0;
      std::string Error =
          ErrorOf([&] { Groups = Read("SELECT pid, SUM(v) AS s FROM c GROUP BY pid").size(); });
      if (Error == "no error" && Groups != 3)
        Error = "groups: " + std::to_string(Groups);
      if (Error != "no error" && ++Failures == 1)
        ADD_FAILURE() << Error;
    }
  }
  EXPECT_EQ(Failures, 0);
  EXPECT_EQ(WriterError, "no error");
}

} // namespace
} // namespace tolvan::test
