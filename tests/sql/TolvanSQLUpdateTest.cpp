// UPDATE and DELETE through the query component where a .test file cannot reach: the record
// path with record-event handlers, the choice between the batch and the record path, cascades
// within one table, prepared statements run again with new values, and a query whose database
// is not in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "classlib/DBFields.h"
#include "classlib/Strings.h"
#include "components/TolvanDatabase.h"
#include "components/TolvanDefs.h"
#include "components/TolvanQuery.h"
#include "foundation/TolvanVariant.h"
#include "sql/TolvanSQLProcessor.h"
#include "sql/TolvanSQLStartup.h"
#include "sql/TolvanSQLUpdate.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

class SQLUpdate : public AOTest {
protected:
  SQLUpdate() {
    InitSQLLayer();
    MakeMemoryTable("hold", {{"x", tftInteger}});
  }

  ~SQLUpdate() override {
    if (FHolder) {
      ClearHandlers();
      FHolder->Close();
    }
  }

  static TComponentPtr<TTolvanQuery> NewQuery(std::string_view SQL) {
    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
    Q->SetInMemory(true);
    Q->SetSQLText(SQL);
    return Q;
  }

  static int64_t Exec(std::string_view SQL) {
    TComponentPtr<TTolvanQuery> Q = NewQuery(SQL);
    Q->ExecSQL();
    return Q->RowsAffected64();
  }

  // The rows of a query, each as its columns' texts joined by ":" ("NULL" for null).
  static std::vector<std::string> Rows(std::string_view SQL) {
    TComponentPtr<TTolvanQuery> Q = NewQuery(SQL);
    Q->Open();
    std::vector<std::string> Out;
    for (; !Q->Eof(); Q->Next()) {
      std::string Row;
      for (int32_t C = 0; C < Q->Fields().Count(); ++C) {
        const TField& F = Q->Fields()[C];
        Row += (C ? ":" : "") + (F.IsNull() ? std::string("NULL") : F.AsString());
      }
      Out.push_back(Row);
    }
    Q->Close();
    return Out;
  }

  static void OpenExclusive(std::string_view Name) {
    TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
    T->SetInMemory(true);
    T->SetDatabaseName("MEMORY");
    T->SetTableName(Name);
    T->SetExclusive(true);
    T->Open();
    T->Close();
  }

  // Whether the query's last UPDATE or DELETE went record by record; -1 when the query holds no
  // such command.
  static int32_t RecordPathTaken(TTolvanQuery& Q) {
    auto* P = dynamic_cast<TTolvanLocalSQLProcessor*>(Q.Processor());
    auto* C = P ? dynamic_cast<TTolvanSQLChangeCommand*>(P->CurrentCommand()) : nullptr;
    return C ? int32_t(C->LastRunByRecord()) : -1;
  }

  // The MEMORY database component, kept open by a table of its own, so that handlers can be
  // assigned to the database the statements run on.
  TTolvanDatabase& Db() {
    if (!FHolder) {
      FHolder = MakeComponent<TTolvanTable>();
      FHolder->SetInMemory(true);
      FHolder->SetDatabaseName("MEMORY");
      FHolder->SetTableName("hold");
      FHolder->Open();
    }
    return *FHolder->Database();
  }

  void ClearHandlers() {
    TTolvanDatabase& D = *FHolder->Database();
    D.SetBeforeUpdateRecord(nullptr);
    D.SetAfterUpdateRecord(nullptr);
    D.SetBeforeDeleteRecord(nullptr);
    D.SetAfterDeleteRecord(nullptr);
  }

  TComponentPtr<TTolvanTable> FHolder;
};

std::vector<int32_t> Ints(TTolvanArrayOfTTolvanVariant Values) {
  std::vector<int32_t> Out;
  for (TTolvanVariant* V : Values)
    Out.push_back(V && !V->IsNull() ? V->GetAsInteger() : -1);
  return Out;
}

// --- the record path -----------------------------------------------------------------------------

// A post that takes the last record out of the filtered set must not bring the cursor back onto
// the record before it; a record moved further on in an index-ordered set must not be met again.
TEST_F(SQLUpdate, RecordPathChangesEachRecordOnce) {
  struct TCase {
    const char* Name;
    bool Index;
    std::vector<std::vector<TTestCell>> Rows;
    const char* SQL;
    int64_t Affected;
    std::vector<std::string> After;
  };
  const TCase Cases[] = {
      {"last record leaves the set",
       false,
       {{int64_t(1)}, {int64_t(4)}},
       "UPDATE t SET a = a + 1 WHERE a < 5",
       2,
       {"2:0", "5:0"}},
      {"last record leaves the indexed set",
       true,
       {{int64_t(1)}, {int64_t(4)}},
       "UPDATE t SET a = a + 1 WHERE a < 5",
       2,
       {"2:0", "5:0"}},
      {"index order, records move on",
       true,
       {{int64_t(3)}, {int64_t(1)}, {int64_t(4)}, {int64_t(2)}},
       "UPDATE t SET a = a + 2, n = n + 1 WHERE a > 0 ORDER BY a",
       4,
       {"3:1", "4:1", "5:1", "6:1"}},
      {"index order, records move back",
       true,
       {{int64_t(3)}, {int64_t(1)}, {int64_t(4)}, {int64_t(2)}},
       "UPDATE t SET a = a - 10, n = n + 1 WHERE a > 0 ORDER BY a",
       4,
       {"-9:1", "-8:1", "-7:1", "-6:1"}},
      {"every record leaves the set",
       true,
       {{int64_t(5)}, {int64_t(5)}, {int64_t(5)}},
       "UPDATE t SET a = a - 5, n = n + 1 WHERE a = 5",
       3,
       {"0:1", "0:1", "0:1"}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<std::vector<TTestCell>> Cells = C.Rows;
    for (auto& R : Cells)
      R.push_back(int64_t(0));
    MakeMemoryTable("t", {{"a", tftInteger}, {"n", tftInteger}}, Cells);
    if (C.Index) {
      TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
      T->SetInMemory(true);
      T->SetTableName("t");
      T->AddIndex("ta", "a", 0);
    }
    EXPECT_EQ(Exec(C.SQL), C.Affected);
    EXPECT_EQ(Rows("SELECT a, n FROM t ORDER BY a"), C.After);
  }
}

// SET a = 0 WHERE a = 5 with a handler assigned goes record by record: every matching record
// leaves the filtered set as it is posted, and each is changed once.
TEST_F(SQLUpdate, HandlerForcesTheRecordPathThroughAFilterOnTheChangedColumn) {
  MakeMemoryTable("t", {{"a", tftInteger}, {"b", tftInteger}},
                  {{int64_t(5), int64_t(1)},
                   {int64_t(1), int64_t(2)},
                   {int64_t(5), int64_t(3)},
                   {int64_t(5), int64_t(4)},
                   {int64_t(7), int64_t(5)}});
  for (const bool Indexed : {false, true}) {
    SCOPED_TRACE(Indexed ? "indexed" : "not indexed");
    if (Indexed) {
      Exec("UPDATE t SET a = 5 WHERE b <> 2 AND b <> 5");
      TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
      T->SetInMemory(true);
      T->SetTableName("t");
      T->AddIndex("ta", "a", 0);
    }
    std::vector<int32_t> Seen;
    Db().SetBeforeUpdateRecord([&](TTolvanDataSet*, const AnsiString&,
                                   TTolvanArrayOfTTolvanVariant Old, TTolvanArrayOfTTolvanVariant,
                                   bool&) { Seen.push_back(Ints(Old)[1]); });
    EXPECT_EQ(Exec("UPDATE t SET a = 0 WHERE a = 5"), 3);
    std::sort(Seen.begin(), Seen.end());
    EXPECT_EQ(Seen, (std::vector<int32_t>{1, 3, 4}));
    EXPECT_EQ(Rows("SELECT a, b FROM t ORDER BY b"),
              (std::vector<std::string>{"0:1", "1:2", "0:3", "0:4", "7:5"}));
    ClearHandlers();
  }
}

TEST_F(SQLUpdate, SetValuesAreComputedFromTheRecordAsRead) {
  MakeMemoryTable("t", {{"a", tftInteger}, {"b", tftInteger}},
                  {{int64_t(1), int64_t(2)}, {int64_t(3), int64_t(4)}});
  EXPECT_EQ(Exec("UPDATE t SET a = b, b = a"), 2);
  EXPECT_EQ(Rows("SELECT a, b FROM t ORDER BY a"), (std::vector<std::string>{"2:1", "4:3"}));
  // The same with a handler, and with the key of an index among the columns.
  TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
  T->SetInMemory(true);
  T->SetTableName("t");
  T->AddIndex("ta", "a", ixUnique);
  int32_t Calls = 0;
  Db().SetAfterUpdateRecord([&](TTolvanDataSet*, const AnsiString&, TTolvanArrayOfTTolvanVariant,
                                TTolvanArrayOfTTolvanVariant) { ++Calls; });
  EXPECT_EQ(Exec("UPDATE t SET b = a + b, a = b WHERE a > 0 ORDER BY a"), 2);
  EXPECT_EQ(Calls, 2);
  EXPECT_EQ(Rows("SELECT a, b FROM t ORDER BY a"), (std::vector<std::string>{"1:3", "3:7"}));
}

// Before and After fire once per record, with the query as sender, the table's name and the
// record's old and new values.
TEST_F(SQLUpdate, EventsFireOncePerRecordWithTheQueryAsSender) {
  MakeMemoryTable(
      "t", {{"a", tftInteger}, {"b", tftInteger}},
      {{int64_t(1), int64_t(10)}, {int64_t(2), int64_t(20)}, {int64_t(3), int64_t(30)}});
  struct TCall {
    bool Before;
    TTolvanDataSet* Sender;
    std::string Table;
    std::vector<int32_t> Old, New;
  };
  std::vector<TCall> Calls;
  TTolvanDatabase& D = Db();
  D.SetBeforeUpdateRecord([&](TTolvanDataSet* Sender, const AnsiString& Table,
                              TTolvanArrayOfTTolvanVariant Old, TTolvanArrayOfTTolvanVariant New,
                              bool&) {
    Calls.push_back({true, Sender, Table, Ints(Old), Ints(New)});
  });
  D.SetAfterUpdateRecord([&](TTolvanDataSet* Sender, const AnsiString& Table,
                             TTolvanArrayOfTTolvanVariant Old, TTolvanArrayOfTTolvanVariant New) {
    Calls.push_back({false, Sender, Table, Ints(Old), Ints(New)});
  });
  TComponentPtr<TTolvanQuery> Q = NewQuery("UPDATE t SET b = b + a WHERE a >= 2");
  Q->ExecSQL();
  EXPECT_EQ(Q->RowsAffected64(), 2);
  ASSERT_EQ(Calls.size(), 4u);
  std::sort(Calls.begin(), Calls.end(), [](const TCall& X, const TCall& Y) {
    return std::pair(X.Old, !X.Before) < std::pair(Y.Old, !Y.Before);
  });
  const std::vector<std::vector<int32_t>> Old = {{2, 20}, {2, 20}, {3, 30}, {3, 30}};
  const std::vector<std::vector<int32_t>> New = {{2, 22}, {2, 22}, {3, 33}, {3, 33}};
  for (size_t I = 0; I < Calls.size(); ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(Calls[I].Before, I % 2 == 0);
    EXPECT_EQ(Calls[I].Sender, Q.get());
    EXPECT_TRUE(AnsiSameText(Calls[I].Table, "t")) << Calls[I].Table;
    EXPECT_EQ(Calls[I].Old, Old[I]);
    EXPECT_EQ(Calls[I].New, New[I]);
  }

  // DELETE's events, with the query as sender and the deleted record's values.
  std::vector<std::pair<TTolvanDataSet*, std::vector<int32_t>>> Deleted;
  int32_t After = 0;
  D.SetBeforeDeleteRecord(
      [&](TTolvanDataSet* Sender, const AnsiString&, TTolvanArrayOfTTolvanVariant Values, bool&) {
        Deleted.push_back({Sender, Ints(Values)});
      });
  D.SetAfterDeleteRecord(
      [&](TTolvanDataSet*, const AnsiString&, TTolvanArrayOfTTolvanVariant) { ++After; });
  TComponentPtr<TTolvanQuery> Del = NewQuery("DELETE FROM t WHERE b > 20");
  Del->ExecSQL();
  EXPECT_EQ(Del->RowsAffected64(), 2);
  EXPECT_EQ(After, 2);
  std::sort(Deleted.begin(), Deleted.end(),
            [](const auto& X, const auto& Y) { return X.second < Y.second; });
  ASSERT_EQ(Deleted.size(), 2u);
  EXPECT_EQ(Deleted[0].first, Del.get());
  EXPECT_EQ(Deleted[1].first, Del.get());
  EXPECT_EQ(Deleted[0].second, (std::vector<int32_t>{2, 22}));
  EXPECT_EQ(Deleted[1].second, (std::vector<int32_t>{3, 33}));
  EXPECT_EQ(Rows("SELECT a, b FROM t"), (std::vector<std::string>{"1:10"}));
}

// There are no transactions: an abort stops the statement, and the records changed before it
// stay changed.
TEST_F(SQLUpdate, AbortStopsTheStatementAndKeepsEarlierChanges) {
  MakeMemoryTable("t", {{"a", tftInteger}, {"b", tftInteger}},
                  {{int64_t(1), int64_t(0)},
                   {int64_t(2), int64_t(0)},
                   {int64_t(3), int64_t(0)},
                   {int64_t(4), int64_t(0)},
                   {int64_t(5), int64_t(0)}});
  TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
  T->SetInMemory(true);
  T->SetTableName("t");
  T->AddIndex("ta", "a", ixUnique);
  int32_t Calls = 0;
  Db().SetBeforeUpdateRecord([&](TTolvanDataSet*, const AnsiString&,
                                 TTolvanArrayOfTTolvanVariant Old, TTolvanArrayOfTTolvanVariant,
                                 bool& Abort) {
    ++Calls;
    Abort = Ints(Old)[0] == 3;
  });
  // Constant SETs: the handler alone sends the statement record by record.
  TComponentPtr<TTolvanQuery> Q = NewQuery("UPDATE t SET b = 1 WHERE a > 0 ORDER BY a");
  EXPECT_NE(ErrorOf([&] { Q->ExecSQL(); }), "no error");
  EXPECT_EQ(Calls, 3);
  EXPECT_EQ(Rows("SELECT a, b FROM t ORDER BY a"),
            (std::vector<std::string>{"1:1", "2:1", "3:0", "4:0", "5:0"}));
  // The same through DELETE.
  Calls = 0;
  ClearHandlers();
  Db().SetBeforeDeleteRecord(
      [&](TTolvanDataSet*, const AnsiString&, TTolvanArrayOfTTolvanVariant Values, bool& Abort) {
        ++Calls;
        Abort = Ints(Values)[0] == 4;
      });
  TComponentPtr<TTolvanQuery> Del = NewQuery("DELETE FROM t WHERE a > 1 ORDER BY a");
  EXPECT_NE(ErrorOf([&] { Del->ExecSQL(); }), "no error");
  EXPECT_EQ(Calls, 3);
  EXPECT_EQ(Rows("SELECT a, b FROM t ORDER BY a"), (std::vector<std::string>{"1:1", "4:0", "5:0"}));
}

// A record that a cascade within the same table removed is skipped and not counted: no error,
// and no record is deleted twice.
TEST_F(SQLUpdate, CascadeWithinTheTableRemovesRecordsLaterInTheSet) {
  {
    TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
    T->SetInMemory(true);
    T->SetTableName("c");
    T->AdvFieldDefs().Add("id", tftInteger, 0, true);
    T->AdvFieldDefs().Add("parent", tftInteger, 0, false);
    T->IndexDefs().Add("pk", "id", ixPrimary);
    T->CreateTable();
    TTolvanForeignKeyDef Key;
    Key.SetName("fk_c_c");
    Key.SetFieldList("parent");
    Key.SetReferenceTableName("c");
    Key.SetDeleteAction(tfaCascade);
    T->AddForeignKey(Key);
  }
  // 1 <- 2 <- 3, 4 <- 5, 6 alone.
  AppendMemoryRows("c", {{"id", tftInteger}, {"parent", tftInteger}},
                   {{int64_t(1), {}},
                    {int64_t(2), int64_t(1)},
                    {int64_t(3), int64_t(2)},
                    {int64_t(4), {}},
                    {int64_t(5), int64_t(4)},
                    {int64_t(6), {}}});
  std::vector<int32_t> Seen;
  Db().SetBeforeDeleteRecord([&](TTolvanDataSet*, const AnsiString&,
                                 TTolvanArrayOfTTolvanVariant Values,
                                 bool&) { Seen.push_back(Ints(Values)[0]); });
  TComponentPtr<TTolvanQuery> Q = NewQuery("DELETE FROM c WHERE id < 6 ORDER BY id");
  EXPECT_EQ(ErrorOf([&] { Q->ExecSQL(); }), "no error");
  EXPECT_EQ(Rows("SELECT id FROM c"), (std::vector<std::string>{"6"}));
  // Each record reached the handler at most once, and the count is of the records the
  // statement deleted itself.
  const std::set<int32_t> Distinct(Seen.begin(), Seen.end());
  EXPECT_EQ(Distinct.size(), Seen.size());
  EXPECT_TRUE(Distinct.count(1) && Distinct.count(4));
  EXPECT_EQ(Q->RowsAffected64(), 2);

  // Without a handler (the batch path) the same shape empties the set in one go.
  ClearHandlers();
  AppendMemoryRows("c", {{"id", tftInteger}, {"parent", tftInteger}},
                   {{int64_t(1), {}}, {int64_t(2), int64_t(1)}, {int64_t(3), int64_t(2)}});
  EXPECT_EQ(ErrorOf([&] { Exec("DELETE FROM c WHERE id < 6"); }), "no error");
  EXPECT_EQ(Rows("SELECT id FROM c"), (std::vector<std::string>{"6"}));
}

// A delete the table refuses part way (a restricting foreign key) keeps the records deleted
// before it, on both paths.
TEST_F(SQLUpdate, RefusedDeleteKeepsTheRecordsDeletedBeforeIt) {
  for (const bool ByRecord : {false, true}) {
    SCOPED_TRACE(ByRecord ? "record path" : "batch path");
    const std::string M = ByRecord ? "m2" : "m1", C = ByRecord ? "c2" : "c1";
    {
      TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
      T->SetInMemory(true);
      T->SetTableName(M);
      T->AdvFieldDefs().Add("id", tftInteger, 0, true);
      T->IndexDefs().Add("pk", "id", ixPrimary);
      T->CreateTable();
      TComponentPtr<TTolvanTable> Child = MakeComponent<TTolvanTable>();
      Child->SetInMemory(true);
      Child->SetTableName(C);
      Child->AdvFieldDefs().Add("mid", tftInteger, 0, false);
      Child->CreateTable();
      TTolvanForeignKeyDef Key;
      Key.SetName("fk_" + C);
      Key.SetFieldList("mid");
      Key.SetReferenceTableName(M);
      Key.SetDeleteAction(tfaRestrict);
      Child->AddForeignKey(Key);
    }
    AppendMemoryRows(M, {{"id", tftInteger}}, {{int64_t(1)}, {int64_t(2)}, {int64_t(3)}});
    AppendMemoryRows(C, {{"mid", tftInteger}}, {{int64_t(2)}});
    int32_t Calls = 0;
    if (ByRecord)
      Db().SetBeforeDeleteRecord([&](TTolvanDataSet*, const AnsiString&,
                                     TTolvanArrayOfTTolvanVariant, bool&) { ++Calls; });
    TComponentPtr<TTolvanQuery> Q = NewQuery("DELETE FROM " + M + " ORDER BY id");
    const std::string Error = ErrorOf([&] { Q->ExecSQL(); });
    EXPECT_NE(Error.find("Native error: 11455"), std::string::npos) << Error;
    if (ByRecord) {
      EXPECT_EQ(Calls, 2);
      ClearHandlers();
    }
    EXPECT_EQ(Rows("SELECT id FROM " + M + " ORDER BY id"), (std::vector<std::string>{"2", "3"}));
  }
}

// Without a handler the record path writes through a cursor of its own, and hands a record whose
// value it does not convert itself to the dataset; with a handler every record goes through the
// dataset. Both must leave the same rows, and fail with the same error on the same record, the
// records before it changed and the rest as they were.
TEST_F(SQLUpdate, RecordPathAgreesWithAndWithoutHandlers) {
  const char* const Statements[] = {
      // numbers into FLOAT, a bounded INTEGER, and text cut to its column
      "UPDATE t SET f = f + 1, n = n + 1, s = s || 'zz' WHERE a BETWEEN 2 AND 4",
      // the key of the unique index the range walks
      "UPDATE t SET a = a + 100 WHERE a BETWEEN 2 AND 4",
      "UPDATE t SET a = a + 100 WHERE a BETWEEN 2 AND 4 ORDER BY a",
      // a float into an INTEGER (rounded by the field), NULL where there is none
      "UPDATE t SET n = f WHERE a < 13",
      // an integer into VARCHAR and into FLOAT, a large one into LARGEINT
      "UPDATE t SET s = a * 1000, f = l, l = a * 3000000000",
      // a value outside INTEGER on the fourth record
      "UPDATE t SET x = l * 100000000 WHERE a > 0 ORDER BY a",
      // outside the column's bounds on the third record
      "UPDATE t SET n = n + a WHERE a > 0 ORDER BY a",
      // a duplicate key on the third record
      "UPDATE t SET a = a + 10 WHERE a < 5 ORDER BY a",
      // NULL beside a computed value
      "UPDATE t SET n = a - a, s = NULL, l = NULL WHERE a < 3",
      // values read from the MEMO column, which the records keep
      "UPDATE t SET s = m || '', x = a WHERE a > 1",
  };
  const auto Fill = [] {
    Exec("CREATE TABLE t (a INTEGER, l LARGEINT, f FLOAT, s VARCHAR(3), n INTEGER MINVALUE -5 "
         "MAXVALUE 5, x INTEGER, m MEMO)");
    Exec("CREATE UNIQUE INDEX ta ON t (a)");
    Exec("INSERT INTO t VALUES (1, 10, 1.5, 'ab', 0, 0, 'first')");
    Exec("INSERT INTO t VALUES (2, 20, 2.5, 'cd', 1, 0, 'second')");
    Exec("INSERT INTO t VALUES (3, NULL, NULL, NULL, 2, 0, NULL)");
    Exec("INSERT INTO t VALUES (4, 40, -3.5, 'xyz', -1, 0, 'fourth')");
    Exec("INSERT INTO t VALUES (13, 5, 1e10, 'q', 0, 0, 'last')");
  };
  const char* const All = "SELECT a, l, f, s, n, x, m FROM t ORDER BY a";
  for (const char* SQL : Statements) {
    SCOPED_TRACE(SQL);
    std::string Error[2];
    std::vector<std::string> After[2];
    int32_t Calls = 0;
    for (const bool Handler : {false, true}) {
      Fill();
      if (Handler)
        Db().SetBeforeUpdateRecord([&](TTolvanDataSet*, const AnsiString&,
                                       TTolvanArrayOfTTolvanVariant, TTolvanArrayOfTTolvanVariant,
                                       bool&) { ++Calls; });
      TComponentPtr<TTolvanQuery> Q = NewQuery(SQL);
      Error[Handler] = ErrorOf([&] { Q->ExecSQL(); });
      if (Error[Handler] == "no error") {
        EXPECT_EQ(RecordPathTaken(*Q), 1);
      }
      if (Handler)
        ClearHandlers();
      After[Handler] = Rows(All);
      Exec("DROP TABLE t");
    }
    EXPECT_EQ(Error[0], Error[1]);
    EXPECT_EQ(After[0], After[1]);
    EXPECT_GT(Calls, 0);
  }
  // The failures themselves, on the path without handlers.
  Fill();
  EXPECT_NE(ErrorOf([&] { Exec(Statements[5]); }).find("4000000000"), std::string::npos);
  EXPECT_EQ(Rows("SELECT a, x FROM t ORDER BY a"),
            (std::vector<std::string>{"1:1000000000", "2:2000000000", "3:NULL", "4:0", "13:0"}));
  EXPECT_NE(ErrorOf([&] { Exec(Statements[7]); }).find("Native error: 30320"), std::string::npos);
  EXPECT_EQ(Rows("SELECT a FROM t ORDER BY a"),
            (std::vector<std::string>{"3", "4", "11", "12", "13"}));
}

// --- the choice of path --------------------------------------------------------------------------

// The batch path is taken only with no record-event handler, constant SETs, and no BLOB column
// given anything but the null constant. Handlers see the record path one call per record.
TEST_F(SQLUpdate, PathSelection) {
  enum THandler { None, Before, After };
  struct TCase {
    THandler Handler;
    bool Computed;
    bool BlobValue;
    bool RecordPath;
  };
  const TCase Cases[] = {
      {None, false, false, false}, {None, false, true, true},    {None, true, false, true},
      {None, true, true, true},    {Before, false, false, true}, {Before, false, true, true},
      {Before, true, false, true}, {Before, true, true, true},   {After, false, false, true},
      {After, false, true, true},  {After, true, false, true},   {After, true, true, true},
  };
  for (const TCase& C : Cases) {
    const std::string SQL = std::string("UPDATE t SET b = ") + (C.Computed ? "b + 1" : "7") +
                            ", m = " + (C.BlobValue ? "'text'" : "NULL") + " WHERE a > 1";
    SCOPED_TRACE(std::to_string(int(C.Handler)) + ": " + SQL);
    MakeMemoryTable("t", {{"a", tftInteger}, {"b", tftInteger}, {"m", tftBLOB}},
                    {{int64_t(1), int64_t(1), "one"},
                     {int64_t(2), int64_t(2), "two"},
                     {int64_t(3), int64_t(3), "three"}});
    int32_t Calls = 0;
    TTolvanDatabase& D = Db();
    if (C.Handler == Before)
      D.SetBeforeUpdateRecord([&](TTolvanDataSet*, const AnsiString&, TTolvanArrayOfTTolvanVariant,
                                  TTolvanArrayOfTTolvanVariant, bool&) { ++Calls; });
    if (C.Handler == After)
      D.SetAfterUpdateRecord([&](TTolvanDataSet*, const AnsiString&, TTolvanArrayOfTTolvanVariant,
                                 TTolvanArrayOfTTolvanVariant) { ++Calls; });
    TComponentPtr<TTolvanQuery> Q = NewQuery(SQL);
    Q->ExecSQL();
    ClearHandlers();
    EXPECT_EQ(Q->RowsAffected64(), 2);
    EXPECT_EQ(RecordPathTaken(*Q), int32_t(C.RecordPath));
    if (C.Handler != None) {
      EXPECT_EQ(Calls, 2);
    }
    const std::string B2 = C.Computed ? "3" : "7", B3 = C.Computed ? "4" : "7";
    const std::string M = C.BlobValue ? "text" : "NULL";
    EXPECT_EQ(Rows("SELECT a, b, m FROM t ORDER BY a"),
              (std::vector<std::string>{"1:1:one", "2:" + B2 + ":" + M, "3:" + B3 + ":" + M}));
  }
}

// --- the database of the statement ---------------------------------------------------------------

// From a query whose database is not in memory, UPDATE t reads FROM MEMORY t, while DELETE FROM
// t names the table of the query's own database.
TEST_F(SQLUpdate, QueryNotInMemoryUpdatesMemoryAndDeletesFromItsOwnDatabase) {
  MakeMemoryTable("t", {{"a", tftInteger}}, {{int64_t(1)}, {int64_t(2)}});
  auto OnDisk = [](std::string_view SQL) {
    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
    Q->SetInMemory(false);
    Q->SetDatabaseName("elsewhere");
    Q->SetSQLText(SQL);
    return Q;
  };
  TComponentPtr<TTolvanQuery> Upd = OnDisk("UPDATE t SET a = a * 10");
  Upd->ExecSQL();
  EXPECT_EQ(Upd->RowsAffected64(), 2);
  EXPECT_EQ(Rows("SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"10", "20"}));
  // There are no disk databases, so the query's own t is not found.
  TComponentPtr<TTolvanQuery> Del = OnDisk("DELETE FROM t");
  EXPECT_EQ(ErrorOf([&] { Del->ExecSQL(); }), "Table 't' does not exist - Native error: 11505");
  EXPECT_EQ(Rows("SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"10", "20"}));
}

// --- parameters ----------------------------------------------------------------------------------

TEST_F(SQLUpdate, PreparedStatementsRunAgainWithNewValues) {
  MakeMemoryTable("t", {{"a", tftInteger}, {"b", tftInteger}});
  TComponentPtr<TTolvanQuery> Ins = NewQuery("INSERT INTO t (a, b) VALUES (:a, :b)");
  for (int32_t K = 1; K <= 6; ++K) {
    Ins->ParamByName("a").SetAsInteger(K);
    Ins->ParamByName("b").SetAsInteger(K % 3);
    Ins->ExecSQL();
    EXPECT_EQ(Ins->RowsAffected64(), 1);
  }
  // A constant SET and a computed one, each run with new values.
  TComponentPtr<TTolvanQuery> Set = NewQuery("UPDATE t SET b = :v WHERE a = :a");
  TComponentPtr<TTolvanQuery> Add = NewQuery("UPDATE t SET b = b + :d WHERE b = :b");
  struct TStep {
    TTolvanQuery* Q;
    const char* P1;
    int32_t V1;
    const char* P2;
    int32_t V2;
    int64_t Affected;
    std::vector<std::string> After;
  };
  const TStep Steps[] = {
      {Set.get(), "v", 7, "a", 1, 1, {"1:7", "2:2", "3:0", "4:1", "5:2", "6:0"}},
      {Set.get(), "v", 8, "a", 3, 1, {"1:7", "2:2", "3:8", "4:1", "5:2", "6:0"}},
      {Set.get(), "v", 9, "a", 99, 0, {"1:7", "2:2", "3:8", "4:1", "5:2", "6:0"}},
      {Add.get(), "d", 100, "b", 2, 2, {"1:7", "2:102", "3:8", "4:1", "5:102", "6:0"}},
      {Add.get(), "d", 10, "b", 0, 1, {"1:7", "2:102", "3:8", "4:1", "5:102", "6:10"}},
      {Add.get(), "d", 1, "b", 102, 2, {"1:7", "2:103", "3:8", "4:1", "5:103", "6:10"}},
  };
  for (size_t I = 0; I < std::size(Steps); ++I) {
    SCOPED_TRACE(I);
    const TStep& S = Steps[I];
    S.Q->ParamByName(S.P1).SetAsInteger(S.V1);
    S.Q->ParamByName(S.P2).SetAsInteger(S.V2);
    S.Q->ExecSQL();
    EXPECT_EQ(S.Q->RowsAffected64(), S.Affected);
    EXPECT_EQ(Rows("SELECT a, b FROM t ORDER BY a"), S.After);
    // Between runs the kept statement holds no table open: an exclusive open succeeds.
    EXPECT_EQ(ErrorOf([] { OpenExclusive("t"); }), "no error");
  }
  TComponentPtr<TTolvanQuery> Del = NewQuery("DELETE FROM t WHERE a >= :lo AND a <= :hi");
  const struct {
    int32_t Lo, Hi;
    int64_t Affected;
    std::vector<std::string> After;
  } Deletes[] = {
      {2, 3, 2, {"1:7", "4:1", "5:103", "6:10"}},
      {2, 3, 0, {"1:7", "4:1", "5:103", "6:10"}},
      {5, 9, 2, {"1:7", "4:1"}},
  };
  for (const auto& S : Deletes) {
    Del->ParamByName("lo").SetAsInteger(S.Lo);
    Del->ParamByName("hi").SetAsInteger(S.Hi);
    Del->ExecSQL();
    EXPECT_EQ(Del->RowsAffected64(), S.Affected) << S.Lo;
    EXPECT_EQ(Rows("SELECT a, b FROM t ORDER BY a"), S.After) << S.Lo;
    EXPECT_EQ(ErrorOf([] { OpenExclusive("t"); }), "no error");
  }
}

// A BETWEEN on an indexed number column is answered through the index: every row set must be
// the one the same BETWEEN gives on an unindexed copy of the column, whatever the bounds (nulls
// in the column, reversed, fractional and out-of-range bounds, a descending index), and an
// UPDATE walking the range that moves records within it still changes each once.
TEST_F(SQLUpdate, BetweenThroughAnIndexAgreesWithTheUnindexedColumn) {
  Exec("CREATE TABLE b (id INTEGER, f FLOAT, k INTEGER, g FLOAT, tag INTEGER)");
  Exec("CREATE INDEX bid ON b (id)");
  Exec("CREATE INDEX bf ON b (f DESC)");
  int32_t Tag = 0;
  for (int32_t V : {-3, 0, 1, 2, 2, 3, 5, 8, 13, 2147483647}) {
    const std::string N = std::to_string(V), F = std::to_string(V) + ".5";
    Exec("INSERT INTO b VALUES (" + N + ", " + F + ", " + N + ", " + F + ", " +
         std::to_string(++Tag) + ")");
  }
  Exec("INSERT INTO b VALUES (NULL, NULL, NULL, NULL, " + std::to_string(++Tag) + ")");
  const auto Sorted = [](std::vector<std::string> R) {
    std::sort(R.begin(), R.end());
    return R;
  };
  const char* Bounds[][2] = {{"0", "5"},
                             {"2", "2"},
                             {"5", "0"},
                             {"-10", "100"},
                             {"1.5", "3"},
                             {"2", "2.5"},
                             {"-3", "-3"},
                             {"3000000000", "1"},
                             {"0", "3000000000"},
                             {"2.5", "2.5"},
                             {"-1000000000000", "1000000000000"},
                             {"13.5", "13.5"}};
  for (const auto& B : Bounds) {
    const std::string Range = std::string(" BETWEEN ") + B[0] + " AND " + B[1];
    for (const auto& [Indexed, Plain] : {std::pair{"id", "k"}, std::pair{"f", "g"}}) {
      const std::vector<std::string> Want =
          Sorted(Rows(std::string("SELECT tag FROM b WHERE ") + Plain + Range));
      EXPECT_EQ(Sorted(Rows(std::string("SELECT tag FROM b WHERE ") + Indexed + Range)), Want)
          << Indexed << Range;
      EXPECT_EQ(Sorted(Rows(std::string("SELECT tag FROM b WHERE ") + Indexed + Range + " AND " +
                            Plain + " IS NOT NULL ORDER BY " + Indexed)),
                Want)
          << Indexed << Range << ", ordered";
      EXPECT_EQ(Sorted(Rows(std::string("SELECT tag FROM b WHERE NOT (") + Indexed + Range + ")")),
                Sorted(Rows(std::string("SELECT tag FROM b WHERE NOT (") + Plain + Range + ")")))
          << "NOT " << Indexed << Range;
    }
  }
  // Each record of the range moves up by one, over the index the search walks.
  EXPECT_EQ(Exec("UPDATE b SET id = id + 1, k = k + 1 WHERE id BETWEEN 0 AND 8"), 7);
  EXPECT_EQ(Sorted(Rows("SELECT id FROM b WHERE id BETWEEN 1 AND 9")),
            (std::vector<std::string>{"1", "2", "3", "3", "4", "6", "9"}));
  EXPECT_EQ(Exec("DELETE FROM b WHERE f BETWEEN 2 AND 9"), 5);
  EXPECT_EQ(Sorted(Rows("SELECT tag FROM b")),
            (std::vector<std::string>{"1", "10", "11", "2", "3", "9"}));
}

// Record ids of the table in the order of one of its indexes, walked through the index itself.
std::vector<int32_t> IdsInIndexOrder(std::string_view Table, std::string_view Index) {
  TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
  T->SetInMemory(true);
  T->SetDatabaseName("MEMORY");
  T->SetTableName(Table);
  T->SetIndexName(Index);
  T->Open();
  std::vector<int32_t> Out;
  for (T->First(); !T->Eof(); T->Next())
    Out.push_back(T->FieldByName("id").AsInteger());
  T->Close();
  return Out;
}

// UPDATE skips the indexes and key checks whose columns a record's change leaves byte for byte:
// a compound index with a descending column, a case-insensitive one where only the case changes
// (equal keys, other bytes), a unique one, and changes of unindexed columns only. After every
// statement the records equal a model and every kept index walks as one built afresh from the
// records; refused rows (unique key, not null) keep their values and raise their codes.
TEST_F(SQLUpdate, ChangedColumnsMoveExactlyTheirIndexes) {
  // e stays null: a SET value read from it is null without being a constant.
  Exec("CREATE TABLE u (id INTEGER PRIMARY KEY, a INTEGER, b VARCHAR(12), c FLOAT NOT NULL, "
       "d INTEGER, e FLOAT)");
  Exec("CREATE INDEX u_ab ON u (a, b DESC)");
  Exec("CREATE INDEX u_b ON u (b NOCASE)");
  Exec("CREATE UNIQUE INDEX u_d ON u (d)");
  struct TRow {
    int32_t A;
    std::string B;
    double C;
    int32_t D;
  };
  std::map<int32_t, TRow> Model;
  for (int32_t Id = 1; Id <= 60; ++Id) {
    // Names differ even without case, so no two keys of u_b or u_ab tie.
    TRow R{Id % 4, "n" + std::to_string(Id * 37 % 101) + "x", Id * 0.5, Id * 10};
    Model[Id] = R;
    Exec("INSERT INTO u (id, a, b, c, d) VALUES (" + std::to_string(Id) + ", " +
         std::to_string(R.A) + ", '" + R.B + "', " + std::to_string(R.C) + ", " +
         std::to_string(R.D) + ")");
  }
  const auto Upper = [](std::string S) {
    for (char& Ch : S)
      Ch = char(std::toupper(uint8_t(Ch)));
    return S;
  };
  const auto Lower = [](std::string S) {
    for (char& Ch : S)
      Ch = char(std::tolower(uint8_t(Ch)));
    return S;
  };
  struct TCase {
    const char* Sql;
    int32_t Low, High;
    std::function<void(TRow&)> Change;
    const char* Error; // the native code a row of the range raises, or nullptr
  };
  const TCase Cases[] = {
      {"UPDATE u SET c = c + 1", 3, 40, [](TRow& R) { R.C += 1; }, nullptr},
      {"UPDATE u SET b = UPPER(b)", 10, 30, [&](TRow& R) { R.B = Upper(R.B); }, nullptr},
      {"UPDATE u SET a = 7 - a, c = c * 2", 20, 50,
       [](TRow& R) {
         R.A = 7 - R.A;
         R.C *= 2;
       },
       nullptr},
      {"UPDATE u SET b = LOWER(b), c = 0 - c", 1, 25,
       [&](TRow& R) {
         R.B = Lower(R.B);
         R.C = -R.C;
       },
       nullptr},
      {"UPDATE u SET d = d + 1", 30, 60, [](TRow& R) { R.D += 1; }, nullptr},
      {"UPDATE u SET d = 1000 - d", 5, 5, [](TRow& R) { R.D = 1000 - R.D; }, nullptr},
      {"UPDATE u SET c = 5", 41, 45, [](TRow& R) { R.C = 5; }, nullptr},
      {"UPDATE u SET d = d + 10", 6, 6, nullptr, "30320"},
      {"UPDATE u SET c = e", 7, 7, nullptr, "30026"},
      {"UPDATE u SET a = a + 1, c = e", 8, 8, nullptr, "30026"},
  };
  for (const TCase& C : Cases) {
    const std::string Sql = std::string(C.Sql) + " WHERE id BETWEEN " + std::to_string(C.Low) +
                            " AND " + std::to_string(C.High);
    SCOPED_TRACE(Sql);
    if (C.Error) {
      const std::string Error = ErrorOf([&] { Exec(Sql); });
      EXPECT_NE(Error.find(std::string("Native error: ") + C.Error), std::string::npos) << Error;
    } else {
      EXPECT_EQ(Exec(Sql), C.High - C.Low + 1);
      for (int32_t Id = C.Low; Id <= C.High; ++Id)
        C.Change(Model[Id]);
    }
    TComponentPtr<TTolvanQuery> Q = NewQuery("SELECT id, a, b, c, d FROM u ORDER BY id");
    Q->Open();
    auto Want = Model.begin();
    for (; !Q->Eof() && Want != Model.end(); Q->Next(), ++Want) {
      const TRow& R = Want->second;
      ASSERT_EQ(Q->Fields()[0].AsInteger(), Want->first);
      EXPECT_EQ(Q->Fields()[1].AsInteger(), R.A) << Want->first;
      EXPECT_EQ(std::string(Q->Fields()[2].AsString()), R.B) << Want->first;
      EXPECT_EQ(Q->Fields()[3].AsFloat(), R.C) << Want->first;
      EXPECT_EQ(Q->Fields()[4].AsInteger(), R.D) << Want->first;
    }
    EXPECT_TRUE(Q->Eof() && Want == Model.end());
    Q->Close();
    Exec("CREATE INDEX f_ab ON u (a, b DESC)");
    Exec("CREATE INDEX f_b ON u (b NOCASE)");
    Exec("CREATE INDEX f_d ON u (d)");
    EXPECT_EQ(IdsInIndexOrder("u", "u_ab"), IdsInIndexOrder("u", "f_ab"));
    EXPECT_EQ(IdsInIndexOrder("u", "u_b"), IdsInIndexOrder("u", "f_b"));
    EXPECT_EQ(IdsInIndexOrder("u", "u_d"), IdsInIndexOrder("u", "f_d"));
    Exec("DROP INDEX u.f_ab");
    Exec("DROP INDEX u.f_b");
    Exec("DROP INDEX u.f_d");
  }
}

// The table remembers which columns its index keys are made of, so that an update leaving them
// all alone skips its key work; that memory must follow the definitions. One kept statement
// changes v while an index on v comes (unique: the collision must be refused and the index
// moved), goes, and comes back plain; key and range constraints on the changed columns still
// refuse with their codes, the refused row unchanged.
TEST_F(SQLUpdate, KeyWorkSkippedOnlyWhileNoKeyColumnChanges) {
  Exec("CREATE TABLE k (id INTEGER PRIMARY KEY, u INTEGER UNIQUE, v FLOAT MAXVALUE 1000)");
  for (int32_t Id = 1; Id <= 20; ++Id)
    Exec("INSERT INTO k (id, u, v) VALUES (" + std::to_string(Id) + ", " +
         std::to_string(Id * 10) + ", " + std::to_string(Id) + ")");
  std::map<int32_t, std::pair<int32_t, double>> Model;
  for (int32_t Id = 1; Id <= 20; ++Id)
    Model[Id] = {Id * 10, double(Id)};
  TComponentPtr<TTolvanQuery> Add = NewQuery("UPDATE k SET v = v + :d WHERE id BETWEEN :a AND :b");
  struct TStep {
    const char* Ddl; // run before the statement, or nullptr
    const char* Sql; // another statement in place of Add, or nullptr
    double D;
    int32_t Low, High;
    const char* Error; // the native code raised, or nullptr
  };
  const TStep Steps[] = {
      {nullptr, nullptr, 0.5, 1, 5, nullptr},
      // v of 1.5 becomes 3.5, which row 3 holds.
      {"CREATE UNIQUE INDEX k_v ON k (v)", nullptr, 2, 1, 1, "30320"},
      {nullptr, nullptr, 100, 18, 20, nullptr},
      {"DROP INDEX k.k_v", nullptr, 0.25, 1, 1, nullptr},
      {"CREATE INDEX k_v ON k (v)", nullptr, 1, 2, 9, nullptr},
      {nullptr, nullptr, 1000, 10, 10, "30030"},
      {nullptr, "UPDATE k SET u = u + 10 WHERE id = 3", 0, 0, 0, "30320"},
      {nullptr, "UPDATE k SET id = id + 1 WHERE id = 5", 0, 0, 0, "30319"},
      {nullptr, "UPDATE k SET u = u + 0, id = id * 1 WHERE id BETWEEN 4 AND 6", 0, 0, 0, nullptr},
  };
  for (size_t I = 0; I < std::size(Steps); ++I) {
    SCOPED_TRACE(I);
    const TStep& S = Steps[I];
    if (S.Ddl)
      Exec(S.Ddl);
    const auto Run = [&] {
      if (S.Sql) {
        Exec(S.Sql);
        return;
      }
      Add->ParamByName("d").SetAsFloat(S.D);
      Add->ParamByName("a").SetAsInteger(S.Low);
      Add->ParamByName("b").SetAsInteger(S.High);
      Add->ExecSQL();
      EXPECT_EQ(Add->RowsAffected64(), S.High - S.Low + 1);
    };
    if (S.Error) {
      const std::string Error = ErrorOf(Run);
      EXPECT_NE(Error.find(std::string("Native error: ") + S.Error), std::string::npos) << Error;
    } else {
      Run();
      if (!S.Sql)
        for (int32_t Id = S.Low; Id <= S.High; ++Id)
          Model[Id].second += S.D;
    }
    std::map<int32_t, std::pair<int32_t, double>> Got;
    TComponentPtr<TTolvanQuery> Q = NewQuery("SELECT id, u, v FROM k");
    Q->Open();
    for (; !Q->Eof(); Q->Next())
      Got[Q->Fields()[0].AsInteger()] = {Q->Fields()[1].AsInteger(), Q->Fields()[2].AsFloat()};
    Q->Close();
    EXPECT_EQ(Got, Model);
  }
  Exec("CREATE INDEX f_v ON k (v)");
  EXPECT_EQ(IdsInIndexOrder("k", "k_v"), IdsInIndexOrder("k", "f_v"));
}

// A sub-query in SET runs again for every execution and reads the data as it is then.
TEST_F(SQLUpdate, SubQueryInSetSeesRowsEditedBetweenRuns) {
  MakeMemoryTable("t", {{"a", tftInteger}, {"b", tftInteger}},
                  {{int64_t(1), int64_t(0)}, {int64_t(2), int64_t(0)}, {int64_t(3), int64_t(0)}});
  MakeMemoryTable("u", {{"x", tftInteger}}, {{int64_t(10)}});
  TComponentPtr<TTolvanQuery> Q = NewQuery("UPDATE t SET b = (SELECT MAX(x) FROM u) WHERE a = :a");
  for (int32_t K = 1; K <= 3; ++K) {
    Q->ParamByName("a").SetAsInteger(K);
    Q->ExecSQL();
    EXPECT_EQ(Q->RowsAffected64(), 1);
    // Between runs u changes, through another statement and through a table component.
    Exec("UPDATE u SET x = x + 5");
    AppendMemoryRows("u", {{"x", tftInteger}}, {{int64_t(K)}});
  }
  EXPECT_EQ(Rows("SELECT a, b FROM t ORDER BY a"),
            (std::vector<std::string>{"1:10", "2:15", "3:20"}));
}

} // namespace
} // namespace tolvan::test
