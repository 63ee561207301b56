/*
 * Supplies the SQLite reference for rowbench-phases. InsertIntoSqlite builds the same table and
 * its four secondary indexes in a fresh database, then inserts RowCount rows in one transaction
 * through a single prepared statement. It draws each row's values with the same generator calls,
 * in the same order, as FillTestTable. SqliteInsertReference pairs that routine with a name
 * carrying the library's version.
 */
#include "bench/RowBenchSqlite.h"

#include <chrono>
#include <string>

#include "bench/SqliteReference.h"
#include "classlib/DateUtils.h"

namespace tolvan::bench {

namespace {

// The test table: the auto-increment id as SQLite's own row key, the required columns NOT NULL.
const char* const CreateSql[] = {
    "CREATE TABLE test (id INTEGER PRIMARY KEY, int1 INTEGER NOT NULL, int2 INTEGER, "
    "int3 INTEGER NOT NULL, int4 INTEGER, str1 CHAR(20) NOT NULL, str2 CHAR(20) NOT NULL, "
    "str3 CHAR(20), str4 CHAR(20), str5 CHAR(20), dt1 DATETIME NOT NULL, dt2 DATETIME, "
    "dt3 DATETIME, m1 DECIMAL(19, 4), m2 DECIMAL(19, 4))",
    "CREATE UNIQUE INDEX i1 ON test(int1)",
    "CREATE INDEX i2 ON test(m1)",
    "CREATE INDEX i3 ON test(dt1)",
    "CREATE UNIQUE INDEX i4 ON test(str2)",
};

// The id is left out, so SQLite assigns it as the row key, as the engine's table does for its
// auto-increment id.
const char* const InsertSql = "INSERT INTO test (int1, int2, int3, int4, str1, str2, str3, str4, "
                              "str5, dt1, dt2, dt3, m1, m2) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                              "?, ?, ?, ?)";

constexpr size_t TextColumnSize = 20;

double InsertIntoSqlite(int32_t RowCount) {
  TSqliteReference Db;
  for (const char* Sql : CreateSql)
    Db.Exec(Sql);
  std::string Text;
  int64_t Unused = 0;
  // The clock starts after the schema exists, so only the transaction and its inserts are
  // measured.
  const auto Start = std::chrono::steady_clock::now();
  Db.Exec("BEGIN");
  {
    TSqliteStatement Insert(Db, InsertSql);
    // The parameters in field order, which is the order FillTestTable draws in.
    for (int32_t I = 1; I <= RowCount; ++I) {
      for (int P = 1; P <= 4; ++P)
        Insert.BindInt(P, I);
      for (int P = 5; P <= 9; ++P)
        Insert.BindText(P, NextTextValue(I, Text).substr(0, TextColumnSize));
      for (int P = 10; P <= 12; ++P)
        Insert.BindDouble(P, Now());
      for (int P = 13; P <= 14; ++P)
        Insert.BindDouble(P, double(NextCurrencyValue(I).Scaled) / 10000.0);
      Insert.Run(Unused);
    }
  }
  Db.Exec("COMMIT");
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start)
      .count();
}

} // namespace

TRowBenchReference SqliteInsertReference() {
  return {std::string("SQLite ") + TSqliteReference::Version(), InsertIntoSqlite};
}

} // namespace tolvan::bench
