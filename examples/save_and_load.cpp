// save_and_load: a database kept in a file between runs.
//
// The engine holds its databases in memory only; a program that wants them back later saves a
// database to a stream and loads it again. Here the whole in-memory database "MEMORY" goes to a
// file compressed with zlib, its tables are dropped, and the file brings them back with their
// rows, indexes and constraints.
//
//   save_and_load [file]     the file defaults to shop.tdb in the current directory
#include <cstdio>
#include <string>
#include <string_view>

#include "Tolvan.h"

using namespace tolvan;

namespace {

TComponentPtr<TTolvanQuery> NewQuery(std::string_view SQL) {
  TComponentPtr<TTolvanQuery> Query = MakeComponent<TTolvanQuery>();
  Query->SetDatabaseName("MEMORY");
  Query->SetSQLText(SQL);
  return Query;
}

void Exec(std::string_view SQL) { NewQuery(SQL)->ExecSQL(); }

void PrintCounts() {
  TComponentPtr<TTolvanQuery> Q =
      NewQuery("SELECT r.name, COUNT(*) AS readings, MIN(m.celsius) AS low, MAX(m.celsius) AS high "
               "FROM station r JOIN reading m ON m.station = r.id GROUP BY r.name ORDER BY r.name");
  Q->Open();
  for (Q->First(); !Q->Eof(); Q->Next())
    std::printf("  %-8s %4d readings, %3d to %3d\n", Q->FieldByName("name").AsString().c_str(),
                Q->FieldByName("readings").AsInteger(), Q->FieldByName("low").AsInteger(),
                Q->FieldByName("high").AsInteger());
  Q->Close();
}

} // namespace

int main(int argc, char** argv) {
  const std::string FileName = argc > 1 ? argv[1] : "shop.tdb";
  try {
    TTolvanEngineScope Engine;

    Exec("CREATE TABLE station (id INTEGER, name VARCHAR(20), PRIMARY KEY pk_station (id))");
    Exec("CREATE TABLE reading (id AUTOINC(INTEGER), station INTEGER, celsius INTEGER, "
         "note VARCHAR(40), PRIMARY KEY pk_reading (id), "
         "FOREIGN KEY fk_station (station) REFERENCES station)");
    Exec("INSERT INTO station VALUES (1, 'Tromso'); INSERT INTO station VALUES (2, 'Bergen')");
    TComponentPtr<TTolvanQuery> Add =
        NewQuery("INSERT INTO reading (station, celsius, note) VALUES (:s, :c, 'hourly reading')");
    for (int32_t Hour = 0; Hour < 500; ++Hour) {
      Add->ParamByName("s").SetAsInteger(1 + Hour % 2);
      Add->ParamByName("c").SetAsInteger(Hour % 2 ? 4 + Hour % 9 : -6 + Hour % 7);
      Add->ExecSQL();
    }
    std::printf("before saving:\n");
    PrintCounts();

    // A database component of "MEMORY" saves and loads the whole database.
    TComponentPtr<TTolvanDatabase> Database = MakeComponent<TTolvanDatabase>(nullptr);
    Database->SetDatabaseName("MEMORY");
    int64_t PlainSize = 0;
    {
      TTolvanMemoryStream Plain;
      Database->SaveDatabaseToStream(Plain);
      PlainSize = Plain.Size();
      // zlib at level 9; each table is one compressed table stream.
      TTolvanFileStream File(FileName, fmCreate);
      Database->SaveDatabaseToStream(File, caZlib, 9);
      std::printf("saved: the file is %s than a quarter of the uncompressed stream\n",
                  File.Size() * 4 < PlainSize ? "smaller" : "not smaller");
    }

    // A table in a foreign key, on either side, is dropped only with CASCADE.
    Exec("DROP TABLE reading CASCADE; DROP TABLE station CASCADE");
    std::printf("dropped: station exists = %s\n", Database->TableExists("station") ? "yes" : "no");

    {
      TTolvanFileStream File(FileName, fmOpenRead | fmShareDenyWrite);
      Database->LoadDatabaseFromStream(File);
    }
    std::printf("loaded:\n");
    PrintCounts();

    // The loaded tables keep their constraints.
    try {
      Exec("INSERT INTO reading (station, celsius) VALUES (3, 0)");
    } catch (const ETolvanException& E) {
      std::printf("still refused: %s\n", E.what());
    }
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "save_and_load: %s\n", E.what());
    return 1;
  }
}
