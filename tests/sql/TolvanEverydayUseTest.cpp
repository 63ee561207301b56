// What a program that includes only Tolvan.h meets first, as README.md describes it: which call
// runs which statement, a table that does not exist, the exception class of each kind of
// failure, text that is single-byte Windows-1252 rather than UTF-8, dates, and a whole database
// saved compressed and loaded back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>

#include "Tolvan.h"

namespace tolvan::test {
namespace {

class EverydayUse : public ::testing::Test {
protected:
  TTolvanEngineScope Engine;

  static TComponentPtr<TTolvanQuery> NewQuery(std::string_view SQL) {
    TComponentPtr<TTolvanQuery> Query = MakeComponent<TTolvanQuery>();
    Query->SetDatabaseName("MEMORY");
    Query->SetSQLText(SQL);
    return Query;
  }
  static void Exec(std::string_view SQL) { NewQuery(SQL)->ExecSQL(); }
  static int32_t Count(std::string_view Table) {
    TComponentPtr<TTolvanQuery> Q = NewQuery("SELECT COUNT(*) AS n FROM " + std::string(Table));
    Q->Open();
    return Q->FieldByName("n").AsInteger();
  }
  static std::string One(std::string_view SQL) {
    TComponentPtr<TTolvanQuery> Q = NewQuery(SQL);
    Q->Open();
    EXPECT_FALSE(Q->Eof()) << SQL;
    return Q->Fields()[0].AsString();
  }
};

TEST_F(EverydayUse, OpenAndExecSQLRunTheStatementWhateverItIs) {
  Exec("CREATE TABLE t (id INTEGER, s VARCHAR(3))");
  // Open on a statement without rows runs it, then finds no result to show.
  try {
    NewQuery("INSERT INTO t VALUES (1, 'a')")->Open();
    ADD_FAILURE() << "Open of an INSERT raised nothing";
  } catch (const ETolvanException& E) {
    EXPECT_EQ(E.NativeError(), 20001) << E.what();
  }
  EXPECT_EQ(Count("t"), 1);
  // ExecSQL on a SELECT runs it and keeps no result.
  TComponentPtr<TTolvanQuery> Select = NewQuery("SELECT * FROM t");
  Select->ExecSQL();
  EXPECT_FALSE(Select->Active());
  EXPECT_EQ(Select->Fields().Count(), 0);
}

TEST_F(EverydayUse, AMissingTableIsMadeAndRefusedForWantOfFields) {
  auto ExpectNoFields = [](const std::function<void()>& Run) {
    try {
      Run();
      ADD_FAILURE() << "no error";
    } catch (const ETolvanException& E) {
      EXPECT_EQ(E.NativeError(), 10025) << E.what();
      EXPECT_NE(std::string(E.what()).find("Error creating table - no fields were specified"),
                std::string::npos)
          << E.what();
    }
  };
  ExpectNoFields([] { Exec("INSERT INTO nothing VALUES (1)"); });
  ExpectNoFields([] {
    TComponentPtr<TTolvanTable> Table = MakeComponent<TTolvanTable>();
    Table->SetDatabaseName("MEMORY");
    Table->SetTableName("nothing");
    Table->Open();
  });
  TComponentPtr<TTolvanDatabase> Database = MakeComponent<TTolvanDatabase>(nullptr);
  Database->SetDatabaseName("MEMORY");
  EXPECT_FALSE(Database->TableExists("nothing"));
}

// The class each kind of failure raises: the engine's own errors carry a native code, the
// components' and fields' refusals are EDatabaseError, and class-library failures such as an
// integer overflow have their own class. All of them are tolvan::Exception.
TEST_F(EverydayUse, EachKindOfFailureHasItsClass) {
  Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, b BYTE)");
  Exec("INSERT INTO t VALUES (1, 1)");
  enum class TKind { Engine, Database, Range };
  const struct {
    const char* What;
    TKind Kind;
    int32_t Code;
    std::function<void()> Run;
  } Cases[] = {
      {"parse error", TKind::Engine, 30154, [] { Exec("SELEC id FROM t"); }},
      {"missing table", TKind::Engine, 11505, [] { NewQuery("SELECT * FROM nope")->Open(); }},
      {"duplicate key", TKind::Engine, 30319, [] { Exec("INSERT INTO t VALUES (1, 2)"); }},
      {"division by zero", TKind::Engine, 30128,
       [] { NewQuery("SELECT 1 / 0 AS x FROM t")->Open(); }},
      {"value out of the column's range", TKind::Database, 0,
       [] { Exec("INSERT INTO t VALUES (2, 300)"); }},
      {"missing field", TKind::Database, 0,
       [] {
         TComponentPtr<TTolvanQuery> Q = NewQuery("SELECT * FROM t");
         Q->Open();
         Q->FieldByName("nope");
       }},
      {"missing parameter", TKind::Database, 0,
       [] { NewQuery("SELECT * FROM t")->ParamByName("nope"); }},
      {"edit of a closed query", TKind::Database, 0, [] { NewQuery("SELECT * FROM t")->Edit(); }},
      {"integer overflow", TKind::Range, 0,
       [] { NewQuery("SELECT 9223372036854775807 + 1 AS x FROM t")->Open(); }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    try {
      C.Run();
      ADD_FAILURE() << "no error";
    } catch (const ETolvanException& E) {
      EXPECT_EQ(C.Kind, TKind::Engine) << E.what();
      EXPECT_EQ(E.NativeError(), C.Code) << E.what();
    } catch (const EDatabaseError& E) {
      EXPECT_EQ(C.Kind, TKind::Database) << E.what();
    } catch (const ERangeError& E) {
      EXPECT_EQ(C.Kind, TKind::Range) << E.what();
    } catch (const Exception& E) {
      ADD_FAILURE() << typeid(E).name() << ": " << E.what();
    }
  }
}

// Narrow text is Windows-1252: UTF-8 passes through untouched, but case and length act on its
// bytes. Converted at the boundary, or kept in a wide column, the same text keeps its letters.
TEST_F(EverydayUse, TextIsWindows1252AndConvertsAtTheBoundary) {
  const std::string Utf8 = "\xC3\x98st \xC3\x9A"; // "Øst Ú"
  Exec("CREATE TABLE n (id INTEGER, s VARCHAR(20), w WIDESTRING(20))");
  TComponentPtr<TTolvanQuery> Add = NewQuery("INSERT INTO n VALUES (:id, :s, :w)");
  Add->ParamByName("id").SetAsInteger(1);
  Add->ParamByName("s").SetAsString(Utf8);
  Add->ParamByName("w").SetAsWideString(Utf8ToWide(Utf8));
  Add->ExecSQL();
  Add->ParamByName("id").SetAsInteger(2);
  Add->ParamByName("s").SetAsString(WideToAnsi(Utf8ToWide(Utf8)));
  Add->ParamByName("w").SetAsWideString(u"");
  Add->ExecSQL();

  EXPECT_EQ(One("SELECT s FROM n WHERE id = 1"), Utf8);
  EXPECT_EQ(One("SELECT LENGTH(s) AS n FROM n WHERE id = 1"), "7");
  EXPECT_EQ(One("SELECT UPPER(s) AS u FROM n WHERE id = 1"), "\xC3\x98ST \xC3\x8A"); // "ØST Ê"
  // Converted to Windows-1252 on the way in and back on the way out.
  EXPECT_EQ(One("SELECT LENGTH(s) AS n FROM n WHERE id = 2"), "5");
  EXPECT_EQ(WideToUtf8(AnsiToWide(One("SELECT LOWER(s) AS l FROM n WHERE id = 2"))),
            "\xC3\xB8st \xC3\xBA"); // "øst ú"
  // A wide column holds UTF-16.
  TComponentPtr<TTolvanQuery> Wide = NewQuery("SELECT w, UPPER(w) AS u FROM n WHERE id = 1");
  Wide->Open();
  EXPECT_EQ(WideToUtf8(Wide->FieldByName("w").AsWideString()), Utf8);
  EXPECT_EQ(WideToUtf8(Wide->FieldByName("u").AsWideString()), "\xC3\x98ST \xC3\x9A");
  // A character Windows-1252 lacks becomes '?'.
  EXPECT_EQ(WideToAnsi(Utf8ToWide("\xE2\x82\xAC \xC5\x81")), "\x80 ?"); // "€ Ł"
}

// A TDateTime is a double counting days from 1899-12-30, its fraction the time of day; Tolvan.h
// brings the routines that make, read and write one.
TEST_F(EverydayUse, DatesAreTDateTimeValues) {
  const TDateTime Day = EncodeDate(2021, 1, 10);
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDateTime(1899, 12, 31, 6, 0, 0, 0), 1.25);
  EXPECT_EQ(StrToDate("1/10/2021"), Day);
  Exec("CREATE TABLE d (id INTEGER, born DATE, stamp DATETIME)");
  TComponentPtr<TTolvanQuery> Add = NewQuery("INSERT INTO d VALUES (1, :born, :stamp)");
  Add->ParamByName("born").SetAsDateTime(Day);
  Add->ParamByName("stamp").SetAsDateTime(EncodeDateTime(2021, 1, 10, 22, 30, 0, 0));
  Add->ExecSQL();
  TComponentPtr<TTolvanQuery> Q = NewQuery(
      "SELECT born, stamp, TOSTRING(born, 'YYYY-MM-DD') AS iso FROM d WHERE born = '01/10/2021'");
  Q->Open();
  ASSERT_FALSE(Q->Eof());
  EXPECT_EQ(Q->FieldByName("born").AsDateTime(), Day);
  int Year = 0, Month = 0, DayOfMonth = 0;
  DecodeDate(Q->FieldByName("stamp").AsDateTime(), Year, Month, DayOfMonth);
  EXPECT_EQ(Year * 10000 + Month * 100 + DayOfMonth, 20210110);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", Q->FieldByName("stamp").AsDateTime()),
            "2021-01-10 22:30");
  EXPECT_EQ(Q->FieldByName("iso").AsString(), "2021-01-10");
}

// The whole database through the database component: saved plain and compressed, the tables
// dropped, and the compressed stream loaded back gives the same plain stream again, byte for
// byte. The component need not be connected first.
TEST_F(EverydayUse, AWholeDatabaseSavesCompressedAndLoadsBack) {
  Exec("CREATE TABLE station (id INTEGER PRIMARY KEY, name VARCHAR(20))");
  Exec("CREATE TABLE reading (id AUTOINC PRIMARY KEY, station INTEGER, celsius INTEGER, "
       "note VARCHAR(40), FOREIGN KEY fk_station (station) REFERENCES station)");
  Exec("INSERT INTO station VALUES (1, 'Tromso'); INSERT INTO station VALUES (2, 'Bergen')");
  TComponentPtr<TTolvanQuery> Add =
      NewQuery("INSERT INTO reading (station, celsius, note) VALUES (:s, :c, 'hourly reading')");
  for (int32_t Hour = 0; Hour < 300; ++Hour) {
    Add->ParamByName("s").SetAsInteger(1 + Hour % 2);
    Add->ParamByName("c").SetAsInteger(Hour % 13 - 6);
    Add->ExecSQL();
  }
  TComponentPtr<TTolvanDatabase> Database = MakeComponent<TTolvanDatabase>(nullptr);
  Database->SetDatabaseName("MEMORY");
  auto Bytes = [](TTolvanMemoryStream& S) {
    return std::string(reinterpret_cast<const char*>(S.Memory()), size_t(S.Size()));
  };
  TTolvanMemoryStream Plain, Packed, Again;
  Database->SaveDatabaseToStream(Plain);
  Database->SaveDatabaseToStream(Packed, caZlib, 9);
  EXPECT_FALSE(Database->Connected());
  EXPECT_LT(Packed.Size() * 4, Plain.Size());

  Exec("DROP TABLE reading CASCADE; DROP TABLE station CASCADE");
  EXPECT_FALSE(Database->TableExists("station"));
  Packed.SetPosition(0);
  Database->LoadDatabaseFromStream(Packed);
  EXPECT_EQ(Count("reading"), 300);
  EXPECT_EQ(One("SELECT SUM(celsius) AS s FROM reading WHERE station = 2"), "-6");
  Database->SaveDatabaseToStream(Again);
  EXPECT_EQ(Bytes(Again), Bytes(Plain));
  // The loaded tables keep their constraints.
  try {
    Exec("INSERT INTO reading (station, celsius) VALUES (3, 0)");
    ADD_FAILURE() << "a reading of a missing station was stored";
  } catch (const ETolvanException&) {
  }
}

} // namespace
} // namespace tolvan::test
