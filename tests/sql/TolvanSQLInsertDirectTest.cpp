// A kept INSERT ... VALUES run again and again: the row goes in through the command's own
// cursor unless a record event is assigned, and either way it must store the same bytes and
// raise the same errors as the table component's Insert/field writes/Post; the map from
// values to columns and the cursor's kept definitions must follow every definition change
// made between two runs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "classlib/DBFields.h"
#include "classlib/DateUtils.h"
#include "components/TolvanDatabase.h"
#include "components/TolvanQuery.h"
#include "components/TolvanTable.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

class SQLInsertDirect : public AOTest {
protected:
  SQLInsertDirect() { InitSQLLayer(); }

  static TComponentPtr<TTolvanQuery> NewQuery(std::string_view SQL) {
    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
    Q->SetInMemory(true);
    Q->SetSQLText(SQL);
    return Q;
  }

  static std::string Exec(std::string_view SQL) {
    return ErrorOf([&] { NewQuery(SQL)->ExecSQL(); });
  }

  // Every row of Table, each column as text ("-" for null), in the order of the SELECT.
  static std::vector<std::string> Rows(std::string_view Table, std::string_view Order = "") {
    TComponentPtr<TTolvanQuery> Q =
        NewQuery("SELECT * FROM " + std::string(Table) + (Order.empty() ? "" : " ORDER BY ") +
                 std::string(Order));
    Q->Open();
    std::vector<std::string> Out;
    for (; !Q->Eof(); Q->Next()) {
      std::string Row;
      for (int32_t I = 0; I < Q->Fields().Count(); ++I) {
        TField& F = Q->Fields()[I];
        std::string Cell = "-";
        if (!F.IsNull()) {
          // A value the field cannot show is compared by its message.
          Cell = ErrorOf([&] { Cell = F.AsString(); });
          if (Cell == "no error")
            Cell = F.AsString();
        }
        Row += (I ? "|" : "") + Cell;
      }
      Out.push_back(Row);
    }
    Q->Close();
    return Out;
  }

  // A table component held open on MEMORY, so that its database component, whose record
  // events the tests assign, stays while the statements under test come and go.
  static TComponentPtr<TTolvanTable> Holder(std::string_view Name) {
    TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
    T->SetInMemory(true);
    T->SetDatabaseName("MEMORY");
    T->SetTableName(Name);
    T->Open();
    return T;
  }
};

// One value into one column of every type the cursor's route writes itself, and some it
// leaves to the component, with the component's route forced by a record event beside it.
TEST_F(SQLInsertDirect, EveryValueStoresAndFailsAsThroughTheComponent) {
  MakeMemoryTable("w", {{"s", tftSmallInt},
                        {"i", tftInteger},
                        {"l", tftLargeInt},
                        {"f", tftDouble},
                        {"c", tftChar, 4},
                        {"v", tftVarchar, 4},
                        {"d", tftDate},
                        {"b", tftBoolean},
                        {"t", tftTime},
                        {"ts", tftTimeStamp},
                        {"m", tftMemo}});
  const TDateTime Day = EncodeDate(2024, 2, 29) + 0.75;
  struct TCase {
    const char* Column;
    std::function<void(TParam&)> Set;
  };
  const std::vector<TCase> Cases = {
      {"s", [](TParam& P) { P.SetAsInteger(-32768); }},
      {"s", [](TParam& P) { P.SetAsInteger(32768); }},
      {"s", [](TParam& P) { P.SetAsFloat(2.5); }},
      {"i", [](TParam& P) { P.SetAsInteger(INT32_MIN); }},
      {"i", [](TParam& P) { P.SetAsLargeInt(int64_t(INT32_MAX) + 1); }},
      {"i", [](TParam& P) { P.SetAsString("12"); }},
      {"i", [](TParam& P) { P.SetAsString("twelve"); }},
      {"i", [](TParam& P) { P.SetAsBoolean(true); }},
      {"i", [](TParam& P) { P.SetValue(Variant::Null()); }},
      {"i", [](TParam& P) { P.Clear(); }},
      {"l", [](TParam& P) { P.SetAsLargeInt(INT64_MIN); }},
      {"l", [](TParam& P) { P.SetAsFloat(1e30); }},
      {"f", [](TParam& P) { P.SetAsFloat(-0.1); }},
      {"f", [](TParam& P) { P.SetAsInteger(7); }},
      {"f", [](TParam& P) { P.SetAsLargeInt((int64_t(1) << 53) + 1); }},
      {"f", [](TParam& P) { P.SetAsFloat(std::nan("")); }},
      {"f", [](TParam& P) { P.SetAsString("1.5"); }},
      {"c", [](TParam& P) { P.SetAsString("ab"); }},
      {"c", [](TParam& P) { P.SetAsString("abcdefg"); }},
      {"v", [](TParam& P) { P.SetAsString(""); }},
      {"v", [](TParam& P) { P.SetAsString("wxyz!"); }},
      {"v", [](TParam& P) { P.SetAsString(std::string("a\0b", 3)); }},
      {"v", [](TParam& P) { P.SetAsInteger(12345); }},
      {"v", [](TParam& P) { P.SetAsWideString(u"\u00e9t\u20ac"); }},
      {"d", [&](TParam& P) { P.SetAsDateTime(Day); }},
      {"d",
       [&](TParam& P) {
         P.SetAsDateTime(Day);
         P.SetDataType(ftDate);
       }},
      {"d", [](TParam& P) { P.SetAsDateTime(EncodeDate(1, 1, 1)); }},
      {"d", [](TParam& P) { P.SetAsDateTime(-700000.0); }},
      {"d", [](TParam& P) { P.SetAsString("2024-03-01"); }},
      {"d", [](TParam& P) { P.SetAsInteger(1); }},
      {"b", [](TParam& P) { P.SetAsBoolean(true); }},
      {"t", [&](TParam& P) { P.SetAsDateTime(Day); }},
      {"ts", [&](TParam& P) { P.SetAsDateTime(Day); }},
      {"m", [](TParam& P) { P.SetAsString("memo"); }},
  };
  MakeMemoryTable("holder", {{"x", tftInteger}});
  TComponentPtr<TTolvanTable> Hold = Holder("holder");
  TTolvanDatabase* Db = Hold->Database();
  ASSERT_NE(Db, nullptr);
  int32_t Fired = 0;
  for (size_t N = 0; N < Cases.size(); ++N) {
    std::string Outcome[2];
    for (int Route = 0; Route < 2; ++Route) {
      if (Route == 0)
        Db->SetBeforeInsertRecord([&](TTolvanDataSet*, const AnsiString&,
                                      TTolvanArrayOfTTolvanVariant, bool&) { ++Fired; });
      else
        Db->SetBeforeInsertRecord(nullptr);
      ASSERT_EQ(Exec("DELETE FROM w"), "no error");
      TComponentPtr<TTolvanQuery> Q =
          NewQuery("INSERT INTO w (" + std::string(Cases[N].Column) + ") VALUES (:p)");
      // Twice: the second run is the kept one.
      for (int Run = 0; Run < 2; ++Run) {
        Cases[N].Set(Q->ParamByName("p"));
        Outcome[Route] +=
            ErrorOf([&] { Q->ExecSQL(); }) + " / " + std::to_string(Q->RowsAffected64()) + "; ";
      }
      for (const std::string& Row : Rows("w"))
        Outcome[Route] += Row + "; ";
    }
    EXPECT_EQ(Outcome[1], Outcome[0]) << "case " << N << " into " << Cases[N].Column;
  }
  EXPECT_GT(Fired, 0);
  Db->SetBeforeInsertRecord(nullptr);
  Hold->Close();
}

// A column dropped and another added keep the field count: the kept map must not survive it.
TEST_F(SQLInsertDirect, KeptMapFollowsColumnsDroppedAndAdded) {
  MakeMemoryTable("holder", {{"x", tftInteger}});
  TComponentPtr<TTolvanTable> Hold = Holder("holder");
  for (const bool Events : {false, true}) {
    MakeMemoryTable("t", {{"a", tftInteger}, {"b", tftInteger}, {"c", tftInteger}});
    int32_t Fired = 0;
    TComponentPtr<TTolvanQuery> Q = NewQuery("INSERT INTO t (c, a) VALUES (:c, :a)");
    if (Events)
      Hold->Database()->SetAfterInsertRecord(
          [&](TTolvanDataSet* Sender, const AnsiString&, TTolvanArrayOfTTolvanVariant) {
            // A restructure copies the rows through events of its own.
            Fired += Sender == Q.get();
          });
    Q->ParamByName("a").SetAsInteger(1);
    Q->ParamByName("c").SetAsInteger(3);
    Q->ExecSQL();
    ASSERT_EQ(Exec("ALTER TABLE t DROP a"), "no error");
    ASSERT_EQ(Exec("ALTER TABLE t ADD (a INTEGER)"), "no error");
    Q->ParamByName("a").SetAsInteger(10);
    Q->ParamByName("c").SetAsInteger(30);
    Q->ExecSQL();
    // b, c, a now.
    EXPECT_EQ(Rows("t", "c"), (std::vector<std::string>{"-|3|-", "-|30|10"})) << Events;
    // A named column that went away is reported as on the first run.
    ASSERT_EQ(Exec("ALTER TABLE t DROP c"), "no error");
    EXPECT_EQ(ErrorOf([&] { Q->ExecSQL(); }),
              ErrorOf([] { NewQuery("INSERT INTO t (c, a) VALUES (1, 2)")->ExecSQL(); }))
        << Events;
    EXPECT_EQ(Rows("t").size(), 2u);
    Q->Close();
    EXPECT_EQ(Fired, Events ? 2 : 0);
    Hold->Database()->SetAfterInsertRecord(nullptr);
  }
  Hold->Close();
}

// Indexes and constraints made or dropped by another query between two runs apply to the next
// run, and the kept statement never stands in the way of the DDL.
TEST_F(SQLInsertDirect, DefinitionChangesBetweenRunsApplyToTheNextRun) {
  MakeMemoryTable("t", {{"a", tftInteger}, {"b", tftVarchar, 8}});
  TComponentPtr<TTolvanQuery> Q = NewQuery("INSERT INTO t (a, b) VALUES (:a, :b)");
  auto Run = [&](int32_t A, const char* B) {
    Q->ParamByName("a").SetAsInteger(A);
    if (B)
      Q->ParamByName("b").SetAsString(B);
    else
      Q->ParamByName("b").SetValue(Variant::Null());
    return ErrorOf([&] { Q->ExecSQL(); });
  };
  EXPECT_EQ(Run(1, "x"), "no error");
  EXPECT_EQ(Run(1, "y"), "no error");
  // The duplicate keeps the unique index from being made.
  EXPECT_NE(Exec("CREATE UNIQUE INDEX ta ON t (a)"), "no error");
  ASSERT_EQ(Exec("DELETE FROM t WHERE b = 'y'"), "no error");
  ASSERT_EQ(Exec("CREATE UNIQUE INDEX ta ON t (a)"), "no error");
  const std::string Duplicate = Run(1, "z");
  EXPECT_NE(Duplicate, "no error");
  EXPECT_EQ(Run(2, "z"), "no error");
  ASSERT_EQ(Exec("DROP INDEX t.ta"), "no error");
  EXPECT_EQ(Run(1, "w"), "no error");
  // NOT NULL added by ALTER: the next null is refused, with the message a fresh statement gets.
  ASSERT_EQ(Exec("ALTER TABLE t ALTER (b VARCHAR(8) NOT NULL)"), "no error");
  const std::string NullRefused = Run(3, nullptr);
  EXPECT_NE(NullRefused, "no error");
  EXPECT_EQ(NullRefused, Exec("INSERT INTO t (a, b) VALUES (3, NULL)"));
  EXPECT_EQ(Run(3, "v"), "no error");
  EXPECT_EQ(Rows("t", "a, b"), (std::vector<std::string>{"1|w", "1|x", "2|z", "3|v"}));
  // The kept statement holds nothing that keeps the table from being dropped.
  EXPECT_EQ(Exec("DROP TABLE t"), "no error");
  Q->Close();
}

// With a record event assigned the component's route runs, and the handler sees every row;
// without one the rows still go in, and defaults, auto-increment values and LASTAUTOINC agree.
TEST_F(SQLInsertDirect, RecordEventsFirePerRowAndAutoIncrementsAgree) {
  ASSERT_EQ(Exec("CREATE TABLE ai (id AUTOINC, a INTEGER, d VARCHAR(5) DEFAULT 'dflt')"),
            "no error");
  TComponentPtr<TTolvanTable> Hold = Holder("ai");
  TTolvanDatabase* Db = Hold->Database();
  std::vector<int32_t> Seen;
  TComponentPtr<TTolvanQuery> Q = NewQuery("INSERT INTO ai (a) VALUES (:a)");
  TComponentPtr<TTolvanQuery> Last =
      NewQuery("SELECT LASTAUTOINC(ai, id) AS v FROM ai WHERE a = 1");
  for (int32_t A = 1; A <= 6; ++A) {
    if (A == 3)
      Db->SetAfterInsertRecord(
          [&](TTolvanDataSet*, const AnsiString&, TTolvanArrayOfTTolvanVariant Values) {
            Seen.push_back(Values[1]->GetAsInteger());
          });
    if (A == 5)
      Db->SetAfterInsertRecord(nullptr);
    Q->ParamByName("a").SetAsInteger(A);
    Q->ExecSQL();
    EXPECT_EQ(Q->RowsAffected64(), 1);
    Last->Open();
    EXPECT_EQ(Last->Fields()[0].AsInteger(), A);
    Last->Close();
  }
  EXPECT_EQ(Seen, (std::vector<int32_t>{3, 4}));
  // A value only the component writes (text into an integer), a value computed from the table
  // (LASTAUTOINC) and a plain one: every row draws exactly one number.
  TComponentPtr<TTolvanQuery> Mixed = NewQuery("INSERT INTO ai (a, d) VALUES (:a, :d)");
  Mixed->ParamByName("a").SetAsString("7");
  Mixed->ParamByName("d").SetAsString("seven");
  Mixed->ExecSQL();
  TComponentPtr<TTolvanQuery> Reads =
      NewQuery("INSERT INTO ai (a, d) VALUES (LASTAUTOINC(ai, id), :d)");
  Reads->ParamByName("d").SetAsString("eight");
  Reads->ExecSQL();
  Mixed->ParamByName("a").SetAsInteger(9);
  Mixed->ParamByName("d").SetAsString("nine");
  Mixed->ExecSQL();
  Hold->Close();
  EXPECT_EQ(Rows("ai", "id"),
            (std::vector<std::string>{"1|1|dflt", "2|2|dflt", "3|3|dflt", "4|4|dflt", "5|5|dflt",
                                      "6|6|dflt", "7|7|seven", "8|8|eight", "9|9|nine"}));
}

} // namespace
} // namespace tolvan::test
