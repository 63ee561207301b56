// INSERT ... SELECT copies the query's rows below the datasets where every column can go as its
// bytes; a record event of the database sends the same statement through the table component's
// copy (CopyTableData), which stays the reference. Over layouts that agree and differ, nulls
// over defaults, auto-increment columns, and rows refused midway by a key, NOT NULL, a value
// range or a foreign key, both routes must raise the same error, count the same rows and leave
// the same table, down to the bytes it saves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classlib/DBFields.h"
#include "components/TolvanDatabase.h"
#include "components/TolvanQuery.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanStreams.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

class SQLInsertCopy : public AOTest {
protected:
  SQLInsertCopy() { InitSQLLayer(); }

  static void Run(std::string_view SQL) {
    TComponentPtr<TTolvanQuery> Q = NewMemoryQuery(SQL);
    Q->ExecSQL();
  }

  // Every row of Table in its stored order, "-" for a null.
  static std::string Rows(std::string_view Table) {
    TComponentPtr<TTolvanQuery> Q = NewMemoryQuery("SELECT * FROM " + std::string(Table));
    return QueryAnswerText(*Q, true);
  }

  // The bytes of Table as a save writes them: records, indexes and sequences.
  static std::vector<uint8_t> Saved(std::string_view Table) {
    TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
    T->SetInMemory(true);
    T->SetDatabaseName("MEMORY");
    T->SetTableName(Table);
    TTolvanMemoryStream S;
    T->SaveToStream(S, 0, 0, 0);
    std::vector<uint8_t> Bytes(size_t(S.GetSize()));
    S.Seek(0, soBeginning);
    S.Read(Bytes.data(), int64_t(Bytes.size()));
    return Bytes;
  }

  // Puts back the table Bytes hold, under its saved name.
  static void Restore(const std::vector<uint8_t>& Bytes) {
    TTolvanMemoryStream S;
    S.Write(Bytes.data(), int64_t(Bytes.size()));
    S.Seek(0, soBeginning);
    TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
    T->SetInMemory(true);
    T->SetDatabaseName("MEMORY");
    T->LoadFromStream(S);
  }
};

struct TCopyCase {
  const char* Name;
  std::vector<const char*> Setup; // run before the statement
  const char* Statement;
  const char* Target;
  // Emptied by DELETE before each route rather than loaded again from its save, which a table
  // with a foreign key cannot be (its parent's half of the key goes with the table replaced).
  bool Emptied = false;
  // Rows added to s beyond its six (keys spread over the range, one repeated near the end when
  // Repeats), so that the target's trees grow past one page: their pages may then be laid out
  // otherwise, so the saved bytes are not compared, only what the trees answer and that they
  // load again.
  int32_t Rows = 0;
  bool Repeats = false;
};

const char* const Source =
    "CREATE TABLE s (a INTEGER, b VARCHAR(10), c FLOAT, d DATE, e BOOLEAN, f SMALLINT, "
    "g LARGEINT, h TIME, i TIMESTAMP, j CURRENCY, k CHAR(3))";
const char* const SourceRows[] = {
    "INSERT INTO s VALUES (3, 'three', 3.5, '1/2/2020', TRUE, 3, 30000000000, '10:11:12', "
    "'1/2/2020 10:11:12', 3.25, 'abc')",
    "INSERT INTO s VALUES (1, 'one', -1.25, '12/31/1999', FALSE, -1, -1, '00:00:01', "
    "'12/31/1999 23:59:59', -0.5, 'x')",
    "INSERT INTO s (a) VALUES (NULL)",
    "INSERT INTO s VALUES (3, 'again', 0, '2/29/2024', TRUE, 0, 0, '12:00:00', '2/29/2024 "
    "12:00:00', 0, '')",
    "INSERT INTO s (a, b) VALUES (7, NULL)",
    "INSERT INTO s (a, b, c) VALUES (5, 'five', 5)",
};

std::vector<const char*> WithSource(std::vector<const char*> More) {
  std::vector<const char*> Out = {Source};
  for (const char* Row : SourceRows)
    Out.push_back(Row);
  Out.insert(Out.end(), More.begin(), More.end());
  return Out;
}

// Each case runs on fresh tables by both routes; everything either route shows must agree.
TEST_F(SQLInsertCopy, EveryCaseGivesWhatTheComponentCopyGives) {
  const char* const SameColumns =
      "CREATE TABLE t (a INTEGER, b VARCHAR(10), c FLOAT, d DATE, e BOOLEAN, f SMALLINT, "
      "g LARGEINT, h TIME, i TIMESTAMP, j CURRENCY, k CHAR(3))";
  const std::vector<TCopyCase> Cases = {
      {"same layouts, indexed",
       WithSource({SameColumns, "CREATE INDEX t_a ON t (a)", "CREATE INDEX t_b ON t (b DESC)"}),
       "INSERT INTO t SELECT * FROM s", "t"},
      {"an order and a filter", WithSource({SameColumns}),
       "INSERT INTO t SELECT * FROM s WHERE a > 1 ORDER BY b", "t"},
      {"into rows already there",
       WithSource({SameColumns, "INSERT INTO t (a, b) VALUES (9, 'nine')"}),
       "INSERT INTO t SELECT * FROM s", "t"},
      {"nulls over defaults, unnamed columns keep theirs",
       WithSource({"CREATE TABLE t (x INTEGER DEFAULT 4, b VARCHAR(10) DEFAULT 'dflt', "
                   "y FLOAT DEFAULT 2.5, a INTEGER)"}),
       "INSERT INTO t SELECT b, a FROM s", "t"},
      {"a column list in another order",
       WithSource({"CREATE TABLE t (p VARCHAR(10), q INTEGER, r INTEGER DEFAULT 8)"}),
       "INSERT INTO t (q, p) SELECT a, b FROM s", "t"},
      {"layouts that differ convert",
       WithSource({"CREATE TABLE t (a FLOAT, b VARCHAR(4), c INTEGER, f INTEGER, k VARCHAR(3))"}),
       "INSERT INTO t (a, b, c, f, k) SELECT a, b, c, f, k FROM s", "t"},
      {"a computed column", WithSource({"CREATE TABLE t (a INTEGER, b VARCHAR(10))"}),
       "INSERT INTO t SELECT a * 2 AS a, b FROM s", "t"},
      {"a key refuses duplicates midway",
       WithSource({"CREATE TABLE t (a INTEGER, b VARCHAR(10), PRIMARY KEY t_key (a))",
                   "INSERT INTO t VALUES (5, 'there')"}),
       "INSERT INTO t SELECT a, b FROM s", "t"},
      {"a unique index refuses duplicates midway",
       WithSource(
           {"CREATE TABLE t (a INTEGER, b VARCHAR(10))", "CREATE UNIQUE INDEX t_b ON t (b)"}),
       "INSERT INTO t SELECT a, k AS b FROM s", "t"},
      // The highest integer key sorts after every other, the null below them all.
      {"a unique key's highest value twice, a null between",
       {"CREATE TABLE s (a INTEGER, b VARCHAR(10))", "INSERT INTO s VALUES (2147483647, 'x')",
        "INSERT INTO s VALUES (NULL, 'y')", "INSERT INTO s VALUES (2147483647, 'z')",
        "CREATE TABLE t (a INTEGER, b VARCHAR(10))", "CREATE UNIQUE INDEX t_a ON t (a)"},
       "INSERT INTO t SELECT a, b FROM s", "t"},
      // Keys spread wider than 32 bits, and over both signs, sort on all their bits.
      {"a unique wide key repeated far apart",
       {"CREATE TABLE s (a LARGEINT, d TIMESTAMP)",
        "INSERT INTO s VALUES (9000000000000000000, '1/2/2020 10:11:12')",
        "INSERT INTO s VALUES (-9000000000000000000, '1/2/1920 10:11:12')",
        "INSERT INTO s VALUES (NULL, NULL)", "INSERT INTO s VALUES (5, '1/2/2020 10:11:13')",
        "INSERT INTO s VALUES (9000000000000000000, '1/3/2020 10:11:12')",
        "CREATE TABLE t (a LARGEINT, d TIMESTAMP)", "CREATE UNIQUE INDEX t_a ON t (a)"},
       "INSERT INTO t SELECT a, d FROM s", "t"},
      {"a unique time repeated far apart",
       {"CREATE TABLE s (a LARGEINT, d TIMESTAMP)",
        "INSERT INTO s VALUES (1, '1/2/2020 10:11:12')", "INSERT INTO s VALUES (2, NULL)",
        "INSERT INTO s VALUES (3, '1/2/1720 00:00:01')", "INSERT INTO s VALUES (4, '1/2/2020 10:11:13')",
        "INSERT INTO s VALUES (5, '1/2/2020 10:11:12')",
        "CREATE TABLE t (a LARGEINT, d TIMESTAMP)", "CREATE UNIQUE INDEX t_d ON t (d)"},
       "INSERT INTO t SELECT a, d FROM s", "t"},
      {"NOT NULL refuses rows", WithSource({"CREATE TABLE t (a INTEGER, b VARCHAR(10) NOT NULL)"}),
       "INSERT INTO t SELECT a, b FROM s", "t"},
      {"a value range refuses rows",
       WithSource({"CREATE TABLE t (a INTEGER MINVALUE 2 MAXVALUE 5, b VARCHAR(10))"}),
       "INSERT INTO t SELECT a, b FROM s", "t"},
      {"auto-increment values drawn per row",
       WithSource({"CREATE TABLE t (id AUTOINC(INTEGER, INCREMENT 3, INITIALVALUE 10), "
                   "a INTEGER, PRIMARY KEY t_key (id))"}),
       "INSERT INTO t (a) SELECT a FROM s", "t"},
      {"auto-increment column given",
       WithSource({"CREATE TABLE t (a AUTOINC(INTEGER), b VARCHAR(10))"}),
       "INSERT INTO t SELECT a, b FROM s WHERE a IS NOT NULL", "t"},
      {"into the table it reads", WithSource({"CREATE INDEX s_a ON s (a)"}),
       "INSERT INTO s SELECT * FROM s", "s"},
      {"into the table it reads, keyed",
       WithSource({"CREATE TABLE t (a INTEGER, b VARCHAR(10), PRIMARY KEY t_key (a))",
                   "INSERT INTO t VALUES (1, 'one')", "INSERT INTO t VALUES (2, 'two')"}),
       "INSERT INTO t SELECT a + 1 AS a, b FROM t", "t"},
      {"no rows", WithSource({SameColumns}), "INSERT INTO t SELECT * FROM s WHERE a > 100", "t"},
      {"a missing column", WithSource({"CREATE TABLE t (a INTEGER)"}),
       "INSERT INTO t SELECT a, b FROM s", "t"},
      {"many rows into keyed and indexed columns",
       WithSource({"CREATE TABLE t (a INTEGER, b VARCHAR(10), c FLOAT, PRIMARY KEY t_key (a))",
                   "CREATE INDEX t_b ON t (b)", "CREATE INDEX t_c ON t (c DESC)"}),
       "INSERT INTO t SELECT a, b, c FROM s WHERE a > 100", "t", false, 3000},
      {"many rows, a duplicate key late among them",
       WithSource({"CREATE TABLE t (a INTEGER, b VARCHAR(10), PRIMARY KEY t_key (a))",
                   "CREATE INDEX t_b ON t (b)"}),
       "INSERT INTO t SELECT a, b FROM s WHERE a > 100", "t", false, 3000, true},
      {"many rows into rows already there",
       WithSource({"CREATE TABLE t (a INTEGER, b VARCHAR(10), PRIMARY KEY t_key (a))",
                   "INSERT INTO t VALUES (50000, 'x')", "INSERT INTO t VALUES (-5, 'y')"}),
       "INSERT INTO t SELECT a, b FROM s WHERE a > 100", "t", false, 3000},
      // Last: a table with a foreign key is not dropped.
      {"a foreign key refuses rows",
       WithSource({"CREATE TABLE par (a INTEGER, PRIMARY KEY par_key (a))",
                   "INSERT INTO par VALUES (3)", "INSERT INTO par VALUES (5)",
                   "CREATE TABLE t (a INTEGER, b VARCHAR(10), FOREIGN KEY t_par (a) REFERENCES "
                   "par)"}),
       "INSERT INTO t SELECT a, b FROM s", "t", true},
  };
  MakeMemoryTable("holder", {{"x", tftInteger}});
  TComponentPtr<TTolvanTable> Hold = MakeComponent<TTolvanTable>();
  Hold->SetInMemory(true);
  Hold->SetDatabaseName("MEMORY");
  Hold->SetTableName("holder");
  Hold->Open();
  TTolvanDatabase* Db = Hold->Database();
  ASSERT_NE(Db, nullptr);
  for (const TCopyCase& Case : Cases) {
    for (const char* Table : {"t", "s"})
      ErrorOf([&] { Run("DROP TABLE " + std::string(Table)); });
    for (const char* Step : Case.Setup)
      ASSERT_EQ(ErrorOf([&] { Run(Step); }), "no error") << Case.Name << ": " << Step;
    if (Case.Rows > 0) {
      TComponentPtr<TTolvanQuery> Add =
          NewMemoryQuery("INSERT INTO s (a, b, c) VALUES (:a, :b, :c)");
      for (int32_t I = 0; I < Case.Rows; ++I) {
        const int32_t Key =
            Case.Repeats && I == Case.Rows - 3 ? 101 + 7 : 101 + (I * 7919) % Case.Rows;
        Add->ParamByName("a").SetAsInteger(Key);
        Add->ParamByName("b").SetAsString("r" + std::to_string((I * 31) % 97));
        Add->ParamByName("c").SetAsFloat(double(I % 13) / 4);
        Add->ExecSQL();
      }
    }
    // Both routes start from the target as saved here: made again, its definitions would
    // carry other object ids and generated names.
    const std::vector<uint8_t> Start = Saved(Case.Target);
    std::string Outcome[2];
    std::vector<uint8_t> Bytes[2];
    int32_t Fired = 0;
    int64_t Copied = 0;
    for (int Route = 0; Route < 2; ++Route) {
      if (Case.Emptied)
        Run("DELETE FROM " + std::string(Case.Target));
      else
        Restore(Start);
      if (Route == 1)
        Db->SetBeforeInsertRecord([&](TTolvanDataSet*, const AnsiString&,
                                      TTolvanArrayOfTTolvanVariant, bool&) { ++Fired; });
      TComponentPtr<TTolvanQuery> Q = NewMemoryQuery(Case.Statement);
      Outcome[Route] = ErrorOf([&] { Q->ExecSQL(); });
      Db->SetBeforeInsertRecord(nullptr);
      Copied = Q->RowsAffected64();
      Outcome[Route] += "\nrows affected " + std::to_string(Copied) + "\n" + Rows(Case.Target);
      for (const char* Order : {"1", "2"}) {
        TComponentPtr<TTolvanQuery> Ordered =
            NewMemoryQuery("SELECT * FROM " + std::string(Case.Target) + " ORDER BY " + Order);
        Outcome[Route] += "\n" + QueryAnswerText(*Ordered, false);
      }
      Bytes[Route] = Saved(Case.Target);
      // Loading checks every tree's structure.
      if (!Case.Emptied) {
        EXPECT_EQ(ErrorOf([&] { Restore(Bytes[Route]); }), "no error") << Case.Name;
      }
      // A row added afterwards shows where the auto-increment sequences stand.
      Outcome[Route] +=
          "\nnext: " + ErrorOf([&] { Run("INSERT INTO " + std::string(Case.Target)); }) + "\n" +
          Rows(Case.Target);
    }
    EXPECT_EQ(Outcome[0], Outcome[1]) << Case.Name;
    if (Case.Rows == 0) {
      EXPECT_TRUE(Bytes[0] == Bytes[1]) << Case.Name << ": the saved tables differ";
    }
    if (Copied > 0) {
      EXPECT_GT(Fired, 0) << Case.Name << ": the component's copy was not taken";
    }
  }
  Hold->Close();
}

} // namespace
} // namespace tolvan::test
