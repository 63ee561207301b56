// Index inserts: random keys put into a B-tree over a memory page store one at a time, each
// followed by a commit as a record insert makes it, against the same keys put into a
// std::multimap in the same run (text ordered by the engine's collation). Integer and Char(20)
// keys, 20 000 and 2 000 000 of them; items_per_second gives the keys per second.
//
// Row inserts: the rowbench table (15 columns, 5 indexes) in a memory table, 20 000 and 200 000
// rows, each doing what a post does: a fresh record with defaults and an auto-increment value,
// the fields set as values, the constraint check and the insert, under the table lock, through
// the storage tests' minimal cursor (BM_MemoryTableInsert), and the same rows posted through the
// engine's own cursor (BM_LocalCursorPost: InitRecord with defaults, the values, PostRecord, on a
// table the cursor creates in a memory database of a connected local session). us_per_row gives
// the cost of one row.
//
// Table streams: the 20 000-row table saved to and loaded from a memory stream, uncompressed
// and with zlib, in ms, beside a memcpy of the stream's bytes and with the share of the load
// that checking the loaded indexes takes. The same uncompressed at 20 000, 200 000 and 1 000 000
// rows (BM_MemoryTableLoadRows), for the load's cost per row as the table outgrows the cache.
//
// Component against cursor (BM_ComponentPost): the 20 000 rowbench rows posted through a table
// component (Append, the 14 fields through Fields(i), Post) and, in the same run over the same
// values, through the engine cursor (InitRecord, the values, PostRecord), each on a table made
// the same way in "MEMORY". Best of 5 runs of each: rows per second, us per row, heap
// allocations per row (replaced global operator new), and the component/cursor ratio.
//
// Beside SQLite in memory (when the build has it; the same rows, the same indexes, each change
// in one SQLite transaction), on tables made afresh for every run through the table component
// and filled outside the timing through the engine cursor. A summary after the benchmarks gives
// the medians of the repetitions, the engine over SQLite and the growth figures:
//   - BM_DupKeyDelete / BM_DupKeyUpdate (dups: 20, 2 000, 20 000): 200 000 rows of (id INTEGER
//     primary key, grp INTEGER with a plain index, name VARCHAR(30), val FLOAT) with that many
//     rows per grp key; every tenth id deleted, or its grp set to grp + 1, record by record
//     through the engine cursor (positioned by primary key; delete, or edit and post), through
//     SQL on the query component, and as the same statement on SQLite. cur/20 and SQL/20 in the
//     summary: the engine's cost over its cost at 20 rows per key.
//   - BM_IndexedUpdate (rows: 20 000, 200 000; 1 000 000 with --large): the same update at 20
//     rows per key; growth of the cost per row over the smallest size.
//   - BM_TableStreamSize (rows: 20 000, 200 000; 1 000 000 with --large): the rowbench table
//     saved and loaded through the table component; save and load ms, load/save, growth of the
//     cost per row.
//   - BM_ForeignKeyInsert (rows: 20 000, 200 000): child rows posted through the engine cursor
//     with a foreign key to a 1 000-row parent and into the same table without it.
// To run only these, or the large sizes (which take minutes):
//   storagebench --benchmark_filter='DupKey|IndexedUpdate|TableStreamSize|ForeignKey'
//   storagebench --large --benchmark_filter='IndexedUpdate|TableStreamSize'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/AllocCounter.h"
#include "bench/BenchData.h"
#include "bench/RowBench.h"
#include "classlib/ByteOrder.h"
#include "classlib/Collation.h"
#include "classlib/DBFields.h"
#include "classlib/DateUtils.h"
#include "components/TolvanComponentStartup.h"
#include "components/TolvanDatabase.h"
#include "components/TolvanDefs.h"
#include "components/TolvanQuery.h"
#include "components/TolvanSession.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanConverts.h"
#include "schema/TolvanIndexDef.h"
#include "schema/TolvanMetaObjectDefs.h"
#include "sql/TolvanSQLStartup.h"
#include "storage/TolvanPageStores.h"
#include "storage/btree/TolvanBTree.h"
#include "storage/local/TolvanLocalCursor.h"
#include "storage/local/TolvanLocalSession.h"
#include "storage/memory/TolvanMemoryEngine.h"
#include "storage/memory/TolvanTableStream.h"
#include "tests/storage/TableTestSupport.h"

#ifdef TOLVAN_BENCH_SQLITE
#include "bench/SqliteReference.h"
#endif

namespace {

using namespace tolvan;

constexpr int32_t SessionID = 1;

// Keys in the index's key form: an Integer column, or a Char(20) column with 8-20 letters.
// Keys[I] is the I-th key of KeySize bytes.
struct TKeys {
  std::vector<uint8_t> Bytes;
  size_t KeySize;
  const uint8_t* operator[](size_t I) const { return Bytes.data() + I * KeySize; }
};

TKeys MakeKeys(bool Text, int64_t Count, int32_t KeySize) {
  std::mt19937_64 Rng(uint64_t(Count) * 2 + Text);
  TKeys Keys{std::vector<uint8_t>(size_t(Count) * size_t(KeySize)), size_t(KeySize)};
  for (int64_t N = 0; N < Count; ++N) {
    uint8_t* K = Keys.Bytes.data() + size_t(N) * Keys.KeySize;
    if (Text) {
      const size_t Len = 8 + Rng() % 13;
      for (size_t I = 0; I < Len; ++I)
        K[1 + I] = uint8_t('a' + Rng() % 26);
    } else {
      StoreLE<int32_t>(K + 1, int32_t(uint32_t(Rng())));
    }
  }
  return Keys;
}

struct TIndex {
  explicit TIndex(bool Text) {
    TTolvanFieldDef& F = Fields.AddNew();
    F.SetName("K");
    F.SetType(Text ? tftChar : tftInteger, Text ? 20 : 0);
    Fields.CalcLayout();
    Def.SetName("IX");
    Def.SetColumnCount(1);
    Def.Columns(0).SetName(F.Name());
    KeyRef.Build(Def, &Fields);
  }
  TTolvanFieldDefs Fields;
  TTolvanIndexDef Def;
  TTolvanBTreeKeyRef KeyRef;
};

void BM_BTreeInsert(benchmark::State& State) {
  const bool Text = State.range(0) != 0;
  const int64_t Count = State.range(1);
  TIndex Index(Text);
  const auto Keys = MakeKeys(Text, Count, Index.KeyRef.KeySize());
  for (auto _ : State) {
    TTolvanMemoryPageManager Store;
    TTolvanBTree Tree(Store, Index.KeyRef);
    for (int64_t I = 0; I < Count; ++I) {
      Tree.InsertKey(SessionID, Keys[size_t(I)], TTolvanRecordID{int32_t(I), 0});
      Store.Commit(SessionID);
    }
    State.PauseTiming();
    State.counters["pages"] = double(Store.AllocatedCount());
    Tree.FreePages(SessionID);
    Store.Commit(SessionID);
    Store.Close();
    State.ResumeTiming();
  }
  State.SetItemsProcessed(int64_t(State.iterations()) * Count);
}

struct TAnsiLess {
  bool operator()(const std::string& A, const std::string& B) const {
    return CompareAnsi(A, B, false) < 0;
  }
};

void BM_MultimapInsert(benchmark::State& State) {
  const bool Text = State.range(0) != 0;
  const int64_t Count = State.range(1);
  TIndex Index(Text);
  const auto Keys = MakeKeys(Text, Count, Index.KeyRef.KeySize());
  for (auto _ : State) {
    if (Text) {
      std::multimap<std::string, TTolvanRecordID, TAnsiLess> M;
      for (int64_t I = 0; I < Count; ++I)
        M.emplace(std::string(reinterpret_cast<const char*>(Keys[size_t(I)] + 1),
                              strnlen(reinterpret_cast<const char*>(Keys[size_t(I)] + 1), 20)),
                  TTolvanRecordID{int32_t(I), 0});
      benchmark::DoNotOptimize(M.size());
    } else {
      std::multimap<int32_t, TTolvanRecordID> M;
      for (int64_t I = 0; I < Count; ++I)
        M.emplace(LoadLE<int32_t>(Keys[size_t(I)] + 1), TTolvanRecordID{int32_t(I), 0});
      benchmark::DoNotOptimize(M.size());
    }
  }
  State.SetItemsProcessed(int64_t(State.iterations()) * Count);
}

void Sizes(benchmark::internal::Benchmark* B) {
  for (int Text : {0, 1})
    for (int64_t Count : {20000, 2000000})
      B->Args({Text, Count});
  B->ArgNames({"text", "keys"})->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
}

// The rowbench table: id AutoInc, int1-int4 Integer, str1-str5 Char(20), dt1-dt3 DateTime, m1-m2
// Currency; PK(id) primary, i1(int1) unique, i2(m1), i3(dt1), i4(str2) unique; int1, int3,
// str1, str2 and dt1 required.
void DefineRowTable(TTolvanFieldDefs& Fields, TTolvanIndexDefs& Indexes,
                    TTolvanConstraintDefs& Constraints) {
  test::AddField(Fields, "id", tftAutoInc);
  for (const char* Name : {"int1", "int2", "int3", "int4"})
    test::AddField(Fields, Name, tftInteger);
  for (const char* Name : {"str1", "str2", "str3", "str4", "str5"})
    test::AddField(Fields, Name, tftChar, 20);
  for (const char* Name : {"dt1", "dt2", "dt3"})
    test::AddField(Fields, Name, tftDateTime);
  for (const char* Name : {"m1", "m2"})
    test::AddField(Fields, Name, tftCurrency);
  test::AddIndexDef(Indexes, "PK", {"id"}).SetPrimary(1);
  test::AddIndexDef(Indexes, "i1", {"int1"}, true);
  test::AddIndexDef(Indexes, "i2", {"m1"});
  test::AddIndexDef(Indexes, "i3", {"dt1"});
  test::AddIndexDef(Indexes, "i4", {"str2"}, true);
  auto Backed = [&](TTolvanConstraintDefUnique& Def, const char* Index, const char* Column) {
    Def.SetName(Index);
    Def.Index().SetName(Index);
    Def.Columns().emplace_back(Column, 0);
  };
  Backed(Constraints.AddPrimary(), "PK", "id");
  Backed(Constraints.AddUnique(), "i1", "int1");
  Backed(Constraints.AddUnique(), "i4", "str2");
  for (const char* Name : {"int1", "int3", "str1", "str2", "dt1"}) {
    auto& NotNull = Constraints.AddNotNull();
    NotNull.SetName(std::string("NN_") + Name);
    NotNull.Column().SetName(Name);
  }
}

// The tests' cursor, laid out over the table's columns as an opened cursor is.
class TRowCursor : public test::TTestCursor {
public:
  using TTestCursor::TTestCursor;
  using TTolvanCursor::SetRecordLayout;
};

// The process's generator as the rowbench program draws it: [0, 1).
struct TRandom {
  uint32_t Seed = 0;
  double Next() {
    Seed = Seed * 134775813u + 1u;
    return double(Seed) * (1.0 / 4294967296.0);
  }
};

// The rowbench table in a memory database of its own, with one attached cursor laid out over it.
class TRowTable {
public:
  TRowTable() : FDb(std::make_unique<TTolvanMemoryDatabaseData>()) {
    FDb->AttachSession(FSession);
    TTolvanFieldDefs Fields;
    TTolvanIndexDefs Indexes;
    TTolvanConstraintDefs Constraints;
    DefineRowTable(Fields, Indexes, Constraints);
    test::TTestCursor Maker(&FSession, 0);
    Maker.SetTableName("test");
    FTable = static_cast<TTolvanMemoryTableData*>(FDb->GetTableData(
        Maker, [&](TTolvanTableData& T) { T.CreateTable(Maker, Fields, Indexes, Constraints); }));
    FCursor = std::make_unique<TRowCursor>(&FSession, FTable->RecordSize() + RecordTrailerSize);
    FCursor->SetTableName("test");
    FCursor->FieldDefs().Assign(*FTable->FieldDefs());
    FCursor->SetRecordLayout();
    Attach();
  }
  ~TRowTable() {
    Detach();
    FDb.reset();
  }

  TTolvanMemoryTableData& Table() { return *FTable; }
  void Attach() {
    if (!FAttached)
      FTable->AttachCursor(*FCursor);
    FAttached = true;
  }
  void Detach() {
    if (FAttached)
      FTable->DetachCursor(*FCursor);
    FAttached = false;
  }

  // Inserts rows 1 .. Rows as the rowbench program posts them; false when one is refused.
  bool InsertRows(int32_t Rows) {
    TTolvanTableData& Table = *FTable;
    TRowCursor& Cursor = *FCursor;
    const int32_t FieldCount = Cursor.FieldDefs().Count();
    TRandom Random;
    // One value per column: setting a column converts the value to the column's type.
    std::vector<std::unique_ptr<TTolvanVariant>> Values;
    for (int32_t F = 0; F < FieldCount; ++F)
      Values.push_back(std::make_unique<TTolvanVariant>());
    char Text[64];
    const TTolvanStoredDateTime When = DateTimeToStoredDateTime(Now());
    for (int32_t I = 1; I <= Rows; ++I) {
      uint8_t* Buffer = Cursor.RecordBuffer();
      SetAllNull(Buffer, FieldCount);
      Table.ApplyDefaults(Cursor, Buffer, true);
      for (int32_t F = 1; F < FieldCount; ++F) {
        TTolvanVariant& Value = *Values[size_t(F)];
        switch (Cursor.FieldDefs().Items(F).FieldType()) {
        case tftInteger:
          Value.SetAsInteger(I);
          break;
        case tftDateTime:
          Value.SetAsStoredDateTime(When);
          break;
        case tftCurrency: {
          const double X = Random.Next() * 100000;
          const double Y = Random.Next();
          Value.SetAsCurrency(X / ((Y + 0.01) * I));
          break;
        }
        default: {
          const double X = Random.Next() * 100000;
          const double Y = Random.Next();
          std::snprintf(Text, sizeof Text, "Test_%.15g", X / ((Y + 0.01) * I));
          Value.SetAsString(Text);
          break;
        }
        }
        Cursor.SetCursorFieldValue(Value, F, Buffer, true);
      }
      TTolvanTableLock Lock(Table);
      Table.CheckConstraints(Cursor, FSession.SessionID(), Buffer, nullptr, true, Cursor.Position(),
                             false);
      if (!Table.InsertRecord(Cursor))
        return false;
    }
    return true;
  }

private:
  std::unique_ptr<TTolvanMemoryDatabaseData> FDb;
  test::TTestSession FSession{-1};
  TTolvanMemoryTableData* FTable = nullptr;
  std::unique_ptr<TRowCursor> FCursor;
  bool FAttached = false;
};

void BM_MemoryTableInsert(benchmark::State& State) {
  const int32_t Rows = int32_t(State.range(0));
  for (auto _ : State) {
    State.PauseTiming();
    auto Rowbench = std::make_unique<TRowTable>();
    State.ResumeTiming();
    const auto Start = std::chrono::steady_clock::now();
    if (!Rowbench->InsertRows(Rows))
      State.SkipWithError("insert refused");
    const double Ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
    State.PauseTiming();
    State.counters["ms"] = Ms;
    State.counters["us_per_row"] = Ms * 1000.0 / Rows;
    Rowbench.reset();
    State.ResumeTiming();
  }
}

double MsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start)
      .count();
}

// Save and load of the 20 000-row rowbench table through a memory stream, beside a memcpy of as
// many bytes; the load's index check (CheckTree and the pass over the leaves of every index) is
// timed again on its own over the loaded table, and index_check_pct gives its share of the load.
void BM_MemoryTableStream(benchmark::State& State) {
  const auto Algorithm = TTolvanCompressionAlgorithm(State.range(0));
  static TRowTable* Rowbench = [] {
    auto* Made = new TRowTable();
    if (!Made->InsertRows(20000))
      std::abort();
    Made->Detach();
    return Made;
  }();
  TTolvanMemoryTableData& Table = Rowbench->Table();
  for (auto _ : State) {
    TTolvanMemoryStream Stream;
    auto Start = std::chrono::steady_clock::now();
    Table.SaveToStream(Stream, Algorithm, 6, 0, false);
    const double SaveMs = MsSince(Start);

    Stream.SetPosition(0);
    Start = std::chrono::steady_clock::now();
    Table.LoadFromStream(nullptr, Stream);
    const double LoadMs = MsSince(Start);

    std::vector<uint8_t> Copy(size_t(Stream.Size()));
    Start = std::chrono::steady_clock::now();
    std::memcpy(Copy.data(), Stream.Memory(), Copy.size());
    benchmark::DoNotOptimize(Copy.data());
    benchmark::ClobberMemory();
    const double CopyMs = MsSince(Start);

    const TTolvanMemoryRecordManager& Records = *Table.Records();
    Start = std::chrono::steady_clock::now();
    TTolvanLoadedRecordReader Reader;
    Reader.NumberOf = [](const TTolvanRecordID& ID) -> int64_t { return ID.PageNo; };
    Reader.RecordAt = [&](int64_t Number) {
      return Records.RecordBlock() + Number * Records.RecordSize();
    };
    CheckLoadedIndexes(*Table.IndexManager(), Records.RecordCount(), Records.Capacity(), Reader);
    const double CheckMs = MsSince(Start);

    State.counters["bytes"] = double(Stream.Size());
    State.counters["save_ms"] = SaveMs;
    State.counters["load_ms"] = LoadMs;
    State.counters["memcpy_ms"] = CopyMs;
    State.counters["index_check_pct"] = 100.0 * CheckMs / LoadMs;
  }
}

// Save and load of the rowbench table at 20 000, 200 000 and 1 000 000 rows, uncompressed, so
// that the load's cost per row can be set against the save's and against its own at 20 000 rows
// (run the larger sizes behind --benchmark_filter=BM_MemoryTableLoadRows), with the load's index
// check timed again on its own over the loaded table. Best of five.
void BM_MemoryTableLoadRows(benchmark::State& State) {
  const int32_t Rows = int32_t(State.range(0));
  TRowTable Rowbench;
  if (!Rowbench.InsertRows(Rows)) {
    State.SkipWithError("insert refused");
    return;
  }
  Rowbench.Detach();
  TTolvanMemoryTableData& Table = Rowbench.Table();
  double SaveMs = 1e300, LoadMs = 1e300, CheckMs = 1e300;
  for (auto _ : State) {
    for (int Run = 0; Run < 5; ++Run) {
      TTolvanMemoryStream Stream;
      auto Start = std::chrono::steady_clock::now();
      Table.SaveToStream(Stream, caNone, 6, 0, false);
      SaveMs = std::min(SaveMs, MsSince(Start));
      Stream.SetPosition(0);
      Start = std::chrono::steady_clock::now();
      Table.LoadFromStream(nullptr, Stream);
      LoadMs = std::min(LoadMs, MsSince(Start));
      const TTolvanMemoryRecordManager& Records = *Table.Records();
      TTolvanLoadedRecordReader Reader;
      Reader.NumberOf = [](const TTolvanRecordID& ID) -> int64_t { return ID.PageNo; };
      Reader.RecordAt = [&](int64_t Number) {
        return Records.RecordBlock() + Number * Records.RecordSize();
      };
      // In place, as the load itself reads the records.
      Reader.Block = Records.RecordBlock();
      Reader.RecordSize = Records.RecordSize();
      Reader.Direct = true;
      Reader.LiveLo = Records.MinID();
      Reader.LiveHi = Records.MaxID();
      Reader.DeletedMap = Records.DeletedMap();
      Start = std::chrono::steady_clock::now();
      CheckLoadedIndexes(*Table.IndexManager(), Records.RecordCount(), Records.Capacity(), Reader);
      CheckMs = std::min(CheckMs, MsSince(Start));
    }
  }
  State.counters["index_check_ms"] = CheckMs;
  State.counters["save_ms"] = SaveMs;
  State.counters["load_ms"] = LoadMs;
  State.counters["load_us_per_row"] = LoadMs * 1000.0 / Rows;
  State.counters["load_save_ratio"] = LoadMs / SaveMs;
}

// The value of column F for row I, drawn as the rowbench program draws it.
void SetRowValue(TTolvanVariant& Value, TTolvanFieldType Type, int32_t I,
                 const TTolvanStoredDateTime& When, TRandom& Random) {
  switch (Type) {
  case tftInteger:
    Value.SetAsInteger(I);
    break;
  case tftDateTime:
    Value.SetAsStoredDateTime(When);
    break;
  case tftCurrency: {
    const double X = Random.Next() * 100000;
    const double Y = Random.Next();
    Value.SetAsCurrency(X / ((Y + 0.01) * I));
    break;
  }
  default: {
    char Text[64];
    const double X = Random.Next() * 100000;
    const double Y = Random.Next();
    std::snprintf(Text, sizeof Text, "Test_%.15g", X / ((Y + 0.01) * I));
    Value.SetAsString(Text);
    break;
  }
  }
}

void BM_LocalCursorPost(benchmark::State& State) {
  const int32_t Rows = int32_t(State.range(0));
  for (auto _ : State) {
    State.PauseTiming();
    StorageStartup();
    auto Session = std::make_unique<TTolvanLocalSession>();
    Session->SetDatabaseName("BENCH");
    Session->SetFileName("BENCH");
    Session->SetInMemory(true);
    Session->SetConnected(true);
    TTolvanFieldDefs Fields;
    TTolvanIndexDefs Indexes;
    TTolvanConstraintDefs Constraints;
    DefineRowTable(Fields, Indexes, Constraints);
    auto Cursor = std::make_unique<TTolvanLocalCursor>();
    Cursor->SetSession(Session.get());
    Cursor->SetTableName("test");
    Cursor->SetInMemory(true);
    Cursor->OpenTable(&Fields, &Indexes, &Constraints);
    uint8_t* Buffer = Cursor->AllocRecordBuffer();
    Cursor->SetRecordBuffer(Buffer);
    const int32_t FieldCount = Cursor->FieldDefs().Count();
    TRandom Random;
    std::vector<std::unique_ptr<TTolvanVariant>> Values;
    for (int32_t F = 0; F < FieldCount; ++F)
      Values.push_back(std::make_unique<TTolvanVariant>());
    const TTolvanStoredDateTime When = DateTimeToStoredDateTime(Now());
    State.ResumeTiming();

    const auto Start = std::chrono::steady_clock::now();
    for (int32_t I = 1; I <= Rows; ++I) {
      Cursor->InitRecord(Buffer, true);
      for (int32_t F = 1; F < FieldCount; ++F) {
        TTolvanVariant& Value = *Values[size_t(F)];
        SetRowValue(Value, Cursor->FieldDefs().Items(F).FieldType(), I, When, Random);
        Cursor->SetCursorFieldValue(Value, F, Buffer, true);
      }
      Cursor->PostRecord(true);
      if (Cursor->LastErrorCode() != 0)
        State.SkipWithError("post refused");
    }
    const double Ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
    State.PauseTiming();
    State.counters["ms"] = Ms;
    State.counters["us_per_row"] = Ms * 1000.0 / Rows;
    Cursor->SetRecordBuffer(nullptr);
    TTolvanCursor::FreeRecordBuffer(Buffer);
    Cursor->CloseTable();
    Cursor.reset();
    Session->SetConnected(false);
    Session.reset();
    StorageShutdown();
    State.ResumeTiming();
  }
}

// One timed run of a phase: its milliseconds and the heap allocations it made.
struct TPhaseRun {
  double Ms = 0;
  int64_t Allocs = 0;
};

// The rowbench table Name in the database of Session, made by a cursor's OpenTable as the
// cursor phase makes it; the caller owns the open cursor.
std::unique_ptr<TTolvanLocalCursor> OpenRowTable(TTolvanBaseSession* Session,
                                                 std::string_view Name) {
  TTolvanFieldDefs Fields;
  TTolvanIndexDefs Indexes;
  TTolvanConstraintDefs Constraints;
  DefineRowTable(Fields, Indexes, Constraints);
  auto Cursor = std::make_unique<TTolvanLocalCursor>();
  Cursor->SetSession(Session);
  Cursor->SetTableName(Name);
  Cursor->SetInMemory(true);
  Cursor->OpenTable(&Fields, &Indexes, &Constraints);
  return Cursor;
}

// Rows posted through the engine cursor: InitRecord with defaults, the values, PostRecord.
TPhaseRun PostThroughCursor(TTolvanBaseSession* Session, std::string_view Name, int32_t Rows,
                            TDateTime When) {
  auto Cursor = OpenRowTable(Session, Name);
  uint8_t* Buffer = Cursor->AllocRecordBuffer();
  Cursor->SetRecordBuffer(Buffer);
  const int32_t FieldCount = Cursor->FieldDefs().Count();
  TRandom Random;
  std::vector<std::unique_ptr<TTolvanVariant>> Values;
  for (int32_t F = 0; F < FieldCount; ++F)
    Values.push_back(std::make_unique<TTolvanVariant>());
  const TTolvanStoredDateTime Stored = DateTimeToStoredDateTime(When);
  bool Refused = false;

  const int64_t Allocs = tolvan::bench::HeapAllocations();
  const auto Start = std::chrono::steady_clock::now();
  for (int32_t I = 1; I <= Rows; ++I) {
    Cursor->InitRecord(Buffer, true);
    for (int32_t F = 1; F < FieldCount; ++F) {
      TTolvanVariant& Value = *Values[size_t(F)];
      SetRowValue(Value, Cursor->FieldDefs().Items(F).FieldType(), I, Stored, Random);
      Cursor->SetCursorFieldValue(Value, F, Buffer, true);
    }
    Cursor->PostRecord(true);
    Refused |= Cursor->LastErrorCode() != 0;
  }
  const TPhaseRun Run{MsSince(Start), tolvan::bench::HeapAllocations() - Allocs};

  Cursor->SetRecordBuffer(nullptr);
  TTolvanCursor::FreeRecordBuffer(Buffer);
  Cursor->DeleteTable(true);
  if (Refused)
    throw std::runtime_error("cursor post refused");
  return Run;
}

// The same rows through a table component: Append, each field but id through Fields(i), Post.
TPhaseRun PostThroughComponent(TTolvanBaseSession* Session, std::string_view Name, int32_t Rows,
                               TDateTime When) {
  OpenRowTable(Session, Name)->CloseTable();
  TComponentPtr<TTolvanTable> Table(NewComponent<TTolvanTable>(nullptr));
  Table->SetTableName(Name);
  Table->Open();
  const int32_t FieldCount = Table->Fields().Count();
  TRandom Random;
  char Text[64];

  const int64_t Allocs = tolvan::bench::HeapAllocations();
  const auto Start = std::chrono::steady_clock::now();
  for (int32_t I = 1; I <= Rows; ++I) {
    Table->Append();
    for (int32_t F = 1; F < FieldCount; ++F) {
      TField& Field = Table->Fields().Fields(F);
      switch (Field.DataType()) {
      case ftInteger:
        Field.SetAsInteger(I);
        break;
      case ftDateTime:
        Field.SetAsDateTime(When);
        break;
      case ftCurrency: {
        const double X = Random.Next() * 100000;
        const double Y = Random.Next();
        Field.SetAsFloat(X / ((Y + 0.01) * I));
        break;
      }
      default: {
        const double X = Random.Next() * 100000;
        const double Y = Random.Next();
        std::snprintf(Text, sizeof Text, "Test_%.15g", X / ((Y + 0.01) * I));
        Field.SetAsString(Text);
        break;
      }
      }
    }
    Table->Post();
  }
  const TPhaseRun Run{MsSince(Start), tolvan::bench::HeapAllocations() - Allocs};

  if (Table->RecordCount() != Rows)
    throw std::runtime_error("component rows missing");
  Table->Close();
  OpenRowTable(Session, Name)->DeleteTable(true);
  return Run;
}

void BM_ComponentPost(benchmark::State& State) {
  const int32_t Rows = int32_t(State.range(0));
  constexpr int32_t Runs = 5;
  for (auto _ : State) {
    TComponentRegistriesScope Registries;
    TTolvanDatabase* Database = TTolvanDatabase::Create(DefaultSession());
    Database->SetDatabaseName("MEMORY");
    Database->Open();
    const TDateTime When = Now();
    TPhaseRun Cursor{1e300, 0}, Component{1e300, 0};
    try {
      for (int32_t R = 0; R < Runs; ++R) {
        const TPhaseRun C =
            PostThroughCursor(Database->EngineSession(), "bench_cursor", Rows, When);
        const TPhaseRun T =
            PostThroughComponent(Database->EngineSession(), "bench_component", Rows, When);
        if (C.Ms < Cursor.Ms)
          Cursor = C;
        if (T.Ms < Component.Ms)
          Component = T;
      }
    } catch (const std::exception& E) {
      State.SkipWithError(E.what());
    }
    Database->Free();
    auto Report = [&](const char* Prefix, const TPhaseRun& Run) {
      State.counters[std::string(Prefix) + "_rows_per_s"] = Rows * 1000.0 / Run.Ms;
      State.counters[std::string(Prefix) + "_us_per_row"] = Run.Ms * 1000.0 / Rows;
      State.counters[std::string(Prefix) + "_allocs_per_row"] = double(Run.Allocs) / Rows;
    };
    Report("cursor", Cursor);
    Report("component", Component);
    State.counters["component_cursor_ratio"] = Component.Ms / Cursor.Ms;
  }
}

BENCHMARK(BM_ComponentPost)
    ->Arg(20000)
    ->ArgNames({"rows"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_LocalCursorPost)
    ->Arg(20000)
    ->Arg(200000)
    ->ArgNames({"rows"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

BENCHMARK(BM_MemoryTableInsert)
    ->Arg(20000)
    ->Arg(200000)
    ->ArgNames({"rows"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

BENCHMARK(BM_MemoryTableStream)
    ->Arg(caNone)
    ->Arg(caZlib)
    ->ArgNames({"zlib"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);

BENCHMARK(BM_MemoryTableLoadRows)
    ->Arg(20000)
    ->Arg(200000)
    ->Arg(1000000)
    ->ArgNames({"rows"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_BTreeInsert)->Apply(Sizes);
BENCHMARK(BM_MultimapInsert)->Apply(Sizes);

// --- beside SQLite: duplicate keys, indexed updates, streams at three sizes, foreign keys ------
//
// Each case makes its tables afresh in registries of its own, fills them outside the timing and
// times one change. Every run is also kept here, so that the summary after the benchmarks can
// set the cases beside each other (engine over SQLite, growth over the smallest case) as medians
// of the repetitions.

// The milliseconds of each run of one figure, by "<case>/<size>" and the figure's name.
struct TKeptRuns {
  std::map<std::string, std::vector<double>> Ms;
  int64_t Rows = 0;
};
std::map<std::string, TKeptRuns>& KeptRuns() {
  static std::map<std::string, TKeptRuns> Runs;
  return Runs;
}

void Keep(const std::string& Case, const char* Figure, double Ms, int64_t Rows) {
  TKeptRuns& Runs = KeptRuns()[Case];
  Runs.Ms[Figure].push_back(Ms);
  Runs.Rows = Rows;
}

double MedianOf(std::vector<double> Ms) {
  std::sort(Ms.begin(), Ms.end());
  const size_t N = Ms.size();
  return N % 2 ? Ms[N / 2] : (Ms[N / 2 - 1] + Ms[N / 2]) / 2;
}

// The median of a kept figure; negative when it did not run.
double KeptMedian(const std::string& Case, const char* Figure) {
  const auto Found = KeptRuns().find(Case);
  if (Found == KeptRuns().end())
    return -1;
  const auto Runs = Found->second.Ms.find(Figure);
  return Runs == Found->second.Ms.end() || Runs->second.empty() ? -1 : MedianOf(Runs->second);
}

int64_t KeptRows(const std::string& Case) {
  const auto Found = KeptRuns().find(Case);
  return Found == KeptRuns().end() ? 0 : Found->second.Rows;
}

// One run's engine: fresh component registries with the SQL layer, and the in-memory database
// "MEMORY" open, whose engine session the cursors use. Everything made goes with the registries.
class TEngineRun {
public:
  TEngineRun() : FDatabase(TTolvanDatabase::Create(DefaultSession())) {
    InitSQLLayer();
    FDatabase->SetDatabaseName("MEMORY");
    FDatabase->Open();
  }
  ~TEngineRun() { FDatabase->Free(); }
  TEngineRun(const TEngineRun&) = delete;
  TEngineRun& operator=(const TEngineRun&) = delete;

  TTolvanBaseSession* Session() const { return FDatabase->EngineSession(); }

private:
  TComponentRegistriesScope FRegistries;
  TTolvanDatabase* FDatabase;
};

// A table of the MEMORY database open in an engine cursor with a record buffer, and a key
// buffer for searches of its primary index. The writes raise on a refusal.
class TOpenTable {
public:
  TOpenTable(TTolvanBaseSession* Session, std::string_view Name) {
    FCursor.SetSession(Session);
    FCursor.SetTableName(Name);
    FCursor.SetInMemory(true);
    FCursor.OpenTable(nullptr, nullptr, nullptr);
    FBuffer = FCursor.AllocRecordBuffer();
    FCursor.SetRecordBuffer(FBuffer);
  }
  ~TOpenTable() {
    FCursor.SetSearchKey(nullptr);
    FCursor.SetRecordBuffer(nullptr);
    FCursor.SetBeforeImage(nullptr);
    TTolvanCursor::FreeRecordBuffer(FBefore);
    TTolvanCursor::FreeRecordBuffer(FKey);
    TTolvanCursor::FreeRecordBuffer(FBuffer);
    try {
      FCursor.CloseTable();
    } catch (...) {
    }
  }
  TOpenTable(const TOpenTable&) = delete;
  TOpenTable& operator=(const TOpenTable&) = delete;

  TTolvanLocalCursor& Cursor() { return FCursor; }

  // A new record with its defaults; then Set the columns and Post.
  void New() { FCursor.InitRecord(FBuffer, true); }
  void Set(int32_t Column, int32_t Value) {
    ValueOf(Column).SetAsInteger(Value);
    Write(Column);
  }
  void Set(int32_t Column, double Value) {
    ValueOf(Column).SetAsDouble(Value);
    Write(Column);
  }
  void Set(int32_t Column, const std::string& Value) {
    ValueOf(Column).SetAsString(Value);
    Write(Column);
  }
  int32_t Integer(int32_t Column) {
    FCursor.GetFieldValue(FRead, Column, true, false);
    return FRead.GetAsInteger();
  }
  void Post(bool Insert) {
    FCursor.PostRecord(Insert);
    Check("post");
  }

  // Positions on the record whose primary key (column 0) is Id and reads it.
  void Seek(int32_t Id) {
    if (!FKey) {
      FCursor.SetIndexName("PK");
      if (!FCursor.CursorHasIndex())
        throw std::runtime_error("no primary index PK");
      FKey = FCursor.AllocRecordBuffer();
      FCursor.SetSearchKey(FKey);
      FCursor.SetSearchKeyFieldCount(1);
    }
    ValueOf(0).SetAsInteger(Id);
    FCursor.SetCursorFieldValue(ValueOf(0), 0, FKey, true);
    if (!FCursor.GotoKey(1) || FCursor.GetRecord(rmCurrent) != rrOK)
      throw std::runtime_error("key " + std::to_string(Id) + " not found");
  }
  void Delete() {
    FCursor.DeleteRecord();
    Check("delete");
  }
  // As the dataset edits: the record as read is the before image the update's checks compare
  // with.
  void Edit() {
    if (!FBefore)
      FBefore = FCursor.AllocRecordBuffer();
    std::memcpy(FBefore, FBuffer, size_t(FCursor.RecordSize()));
    FCursor.SetBeforeImage(FBefore);
    FCursor.EditRecord();
    Check("edit");
  }

private:
  // A value converts to its column's type when written and keeps that type: one per column.
  TTolvanVariant& ValueOf(int32_t Column) {
    if (size_t(Column) >= FValues.size())
      FValues.resize(size_t(Column) + 1);
    if (!FValues[size_t(Column)])
      FValues[size_t(Column)] = std::make_unique<TTolvanVariant>();
    return *FValues[size_t(Column)];
  }
  void Write(int32_t Column) {
    FCursor.SetCursorFieldValue(ValueOf(Column), Column, FBuffer, true);
  }
  void Check(const char* What) {
    if (FCursor.LastErrorCode() != 0)
      throw std::runtime_error(std::string(What) + " refused: " + FCursor.LastErrorText());
  }

  TTolvanLocalCursor FCursor;
  std::vector<std::unique_ptr<TTolvanVariant>> FValues;
  TTolvanVariant FRead;
  uint8_t* FBuffer = nullptr;
  uint8_t* FKey = nullptr;
  uint8_t* FBefore = nullptr;
};

// Runs Sql through a query component on MEMORY; the rows it changed.
int64_t ExecQuery(std::string_view Sql) {
  TComponentPtr<TTolvanQuery> Query = MakeComponent<TTolvanQuery>();
  Query->SetDatabaseName("MEMORY");
  Query->SetSQLText(Sql);
  Query->ExecSQL();
  return Query->RowsAffected64();
}

// Makes an in-memory table through a table component: columns (name, type, size), the primary
// index PK on the first, a plain index on each of Indexed.
struct TColumn {
  const char* Name;
  TTolvanFieldType Type;
  int32_t Size;
};
void CreateMemoryTable(std::string_view Name, std::initializer_list<TColumn> Columns,
                       std::initializer_list<const char*> Indexed = {}) {
  TComponentPtr<TTolvanTable> Table = MakeComponent<TTolvanTable>();
  Table->SetInMemory(true);
  Table->SetTableName(Name);
  for (const TColumn& C : Columns)
    Table->AdvFieldDefs().Add(C.Name, C.Type, C.Size, &C == Columns.begin());
  Table->IndexDefs().Add("PK", Columns.begin()->Name, ixPrimary);
  for (const char* Column : Indexed)
    Table->IndexDefs().Add(std::string("ix_") + Column, Column, 0);
  Table->CreateTable();
}

// --- the duplicate-key table: id INTEGER primary key, grp INTEGER (plain index), name
// VARCHAR(30), val FLOAT. Row id (1 .. Rows) has grp Groups[id - 1]: every key of the index has
// exactly Dups rows, put in at shuffled places of the insertion order, so that a key's run of
// duplicates grows all through the fill. The changes touch every tenth id (id % 10 = 0): a
// tenth of each key's run, spread over the run.

struct TDupRows {
  int32_t Rows;
  std::vector<int32_t> Groups;
};

TDupRows MakeDupRows(int32_t Rows, int32_t Dups) {
  TDupRows Out{Rows, std::vector<int32_t>(size_t(Rows))};
  for (int32_t I = 0; I < Rows; ++I)
    Out.Groups[size_t(I)] = I / Dups;
  std::shuffle(Out.Groups.begin(), Out.Groups.end(), std::mt19937(uint32_t(Rows) ^ uint32_t(Dups)));
  return Out;
}

std::string DupName(int32_t Id) { return bench::TextOf(uint64_t(Id)); }
double DupVal(int32_t Id) { return Id * 0.25; }

const char* const DupDeleteSql = "DELETE FROM t WHERE id % 10 = 0";
const char* const DupUpdateSql = "UPDATE t SET grp = grp + 1 WHERE id % 10 = 0";

void FillEngineDup(TTolvanBaseSession* Session, const TDupRows& Rows) {
  CreateMemoryTable("t",
                    {{"id", tftInteger, 0},
                     {"grp", tftInteger, 0},
                     {"name", tftVarchar, 30},
                     {"val", tftDouble, 0}},
                    {"grp"});
  TOpenTable T(Session, "t");
  for (int32_t Id = 1; Id <= Rows.Rows; ++Id) {
    T.New();
    T.Set(0, Id);
    T.Set(1, Rows.Groups[size_t(Id - 1)]);
    T.Set(2, DupName(Id));
    T.Set(3, DupVal(Id));
    T.Post(true);
  }
}

enum class TDupChange { Delete, Update };

// The change record by record through the engine cursor: position by primary key, then delete,
// or edit grp to grp + 1 and post.
void ChangeThroughCursor(TTolvanBaseSession* Session, const TDupRows& Rows, TDupChange Change,
                         double& Ms) {
  TOpenTable T(Session, "t");
  const auto Start = std::chrono::steady_clock::now();
  for (int32_t Id = 10; Id <= Rows.Rows; Id += 10) {
    T.Seek(Id);
    if (Change == TDupChange::Delete) {
      T.Delete();
    } else {
      T.Edit();
      T.Set(1, T.Integer(1) + 1);
      T.Post(false);
    }
  }
  Ms = MsSince(Start);
}

#ifdef TOLVAN_BENCH_SQLITE
void FillSqliteDup(bench::TSqliteReference& Db, const TDupRows& Rows) {
  Db.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, grp INTEGER, name VARCHAR(30), val FLOAT)");
  Db.Exec("CREATE INDEX ix_grp ON t(grp)");
  Db.Exec("BEGIN");
  {
    bench::TSqliteStatement Insert(Db, "INSERT INTO t VALUES (?, ?, ?, ?)");
    int64_t Unused = 0;
    for (int32_t Id = 1; Id <= Rows.Rows; ++Id) {
      Insert.BindInt(1, Id);
      Insert.BindInt(2, Rows.Groups[size_t(Id - 1)]);
      Insert.BindText(3, DupName(Id));
      Insert.BindDouble(4, DupVal(Id));
      Insert.Run(Unused);
    }
  }
  Db.Exec("COMMIT");
}

// Sql in a transaction of its own; the rows it changed.
int64_t SqliteTransaction(bench::TSqliteReference& Db, const char* Sql, double& Ms) {
  const auto Start = std::chrono::steady_clock::now();
  Db.Exec("BEGIN");
  Db.Exec(Sql);
  const int64_t Changed = Db.Changes();
  Db.Exec("COMMIT");
  Ms = MsSince(Start);
  return Changed;
}
#endif

void ReportPerRow(benchmark::State& State, const std::string& Prefix, double Ms, int64_t Rows) {
  State.counters[Prefix + "_ms"] = Ms;
  State.counters[Prefix + "_us_per_row"] = Rows > 0 ? Ms * 1000.0 / double(Rows) : 0;
}

// What the change must leave: the rows and the sum of grp over them.
struct TDupTotals {
  int64_t Rows = 0;
  int64_t GroupSum = 0;
  bool operator==(const TDupTotals&) const = default;
};

TDupTotals ExpectedTotals(const TDupRows& Rows, TDupChange Change) {
  TDupTotals Out;
  for (int32_t Id = 1; Id <= Rows.Rows; ++Id) {
    const bool Changed = Id % 10 == 0;
    if (Changed && Change == TDupChange::Delete)
      continue;
    ++Out.Rows;
    Out.GroupSum += Rows.Groups[size_t(Id - 1)] + (Changed ? 1 : 0);
  }
  return Out;
}

TDupTotals EngineTotals(TTolvanBaseSession* Session) {
  TOpenTable T(Session, "t");
  TDupTotals Out;
  while (T.Cursor().GetRecord(rmNext) == rrOK) {
    ++Out.Rows;
    Out.GroupSum += T.Integer(1);
  }
  return Out;
}

// One run of a change of a tenth of Rows rows with Dups rows per grp key, through the engine's
// cursor and SQL and through SQLite, each on a table of its own; kept under Case.
void RunDupChange(benchmark::State& State, const std::string& Case, int32_t RowCount, int32_t Dups,
                  TDupChange Change) {
  const TDupRows Rows = MakeDupRows(RowCount, Dups);
  const int64_t Affected = RowCount / 10;
  const TDupTotals Expected = ExpectedTotals(Rows, Change);
  const char* const Sql = Change == TDupChange::Delete ? DupDeleteSql : DupUpdateSql;
  double CursorMs = 0, SqlMs = 0;
  {
    TEngineRun Engine;
    FillEngineDup(Engine.Session(), Rows);
    ChangeThroughCursor(Engine.Session(), Rows, Change, CursorMs);
    if (!(EngineTotals(Engine.Session()) == Expected))
      throw std::runtime_error("the cursor's change left other rows than expected");
  }
  {
    TEngineRun Engine;
    FillEngineDup(Engine.Session(), Rows);
    const auto Start = std::chrono::steady_clock::now();
    const int64_t Changed = ExecQuery(Sql);
    SqlMs = MsSince(Start);
    if (Changed != Affected || !(EngineTotals(Engine.Session()) == Expected))
      throw std::runtime_error("the SQL change left other rows than expected");
  }
  Keep(Case, "cursor", CursorMs, Affected);
  Keep(Case, "sql", SqlMs, Affected);
  ReportPerRow(State, "cursor", CursorMs, Affected);
  ReportPerRow(State, "sql", SqlMs, Affected);
#ifdef TOLVAN_BENCH_SQLITE
  bench::TSqliteReference Db;
  FillSqliteDup(Db, Rows);
  double SqliteMs = 0;
  const int64_t Changed = SqliteTransaction(Db, Sql, SqliteMs);
  TDupTotals Left;
  Left.Rows = Db.Run("SELECT grp FROM t", Left.GroupSum);
  if (Changed != Affected || !(Left == Expected))
    throw std::runtime_error("the SQLite change left other rows than expected");
  Keep(Case, "sqlite", SqliteMs, Affected);
  ReportPerRow(State, "sqlite", SqliteMs, Affected);
  State.counters["cursor_over_sqlite"] = CursorMs / SqliteMs;
  State.counters["sql_over_sqlite"] = SqlMs / SqliteMs;
#endif
}

template <TDupChange Change> void BM_DupKey(benchmark::State& State) {
  const int32_t Dups = int32_t(State.range(0));
  const std::string Case = std::string(Change == TDupChange::Delete ? "delete" : "update") +
                           "/dups:" + std::to_string(Dups);
  for (auto _ : State) {
    try {
      RunDupChange(State, Case, 200000, Dups, Change);
    } catch (const std::exception& E) {
      State.SkipWithError(E.what());
    }
  }
}

// The update of grp at a size, 20 rows per key as the smallest duplicate case.
void BM_IndexedUpdate(benchmark::State& State) {
  const int32_t Rows = int32_t(State.range(0));
  for (auto _ : State) {
    try {
      RunDupChange(State, "indexed update/rows:" + std::to_string(Rows), Rows, 20,
                   TDupChange::Update);
    } catch (const std::exception& E) {
      State.SkipWithError(E.what());
    }
  }
}

// --- the rowbench table saved and loaded through the table component at a size. The table is
// filled once per benchmark run; each of StreamCycles cycles then saves it into a fresh memory
// stream, deletes it and loads it back.

constexpr int StreamCycles = 3;

void BM_TableStreamSize(benchmark::State& State) {
  const int32_t Rows = int32_t(State.range(0));
  const std::string Case = "stream/rows:" + std::to_string(Rows);
  for (auto _ : State) {
    try {
      TComponentRegistriesScope Registries;
      TComponentPtr<TTolvanTable> Table = MakeComponent<TTolvanTable>();
      Table->SetTableName("test");
      bench::DefineTestTable(*Table);
      Table->Open();
      bench::FillTestTable(*Table, Rows);
      Table->Close();
      std::vector<double> Save, Load;
      double Bytes = 0;
      for (int C = 0; C < StreamCycles; ++C) {
        TTolvanMemoryStream Stream;
        auto Start = std::chrono::steady_clock::now();
        Table->SaveToStream(Stream, 0, 0, bench::RowBenchSaveOption);
        Save.push_back(MsSince(Start));
        Bytes = double(Stream.GetSize());
        Table->DeleteTable(true);
        Stream.SetPosition(0);
        Start = std::chrono::steady_clock::now();
        Table->LoadFromStream(Stream);
        Load.push_back(MsSince(Start));
        Keep(Case, "save", Save.back(), Rows);
        Keep(Case, "load", Load.back(), Rows);
      }
      Table->Open();
      if (Table->RecordCount() != Rows)
        throw std::runtime_error("the loaded table lost rows");
      Table->Close();
      Table->DeleteTable(true);
      const double SaveMs = MedianOf(Save), LoadMs = MedianOf(Load);
      State.counters["bytes"] = Bytes;
      ReportPerRow(State, "save", SaveMs, Rows);
      ReportPerRow(State, "load", LoadMs, Rows);
      State.counters["load_over_save"] = LoadMs / SaveMs;
    } catch (const std::exception& E) {
      State.SkipWithError(E.what());
    }
  }
}

// --- foreign keys: a parent p (id INTEGER primary key, name VARCHAR(20)) of ParentRows rows,
// and child rows (id INTEGER primary key, pid INTEGER, name VARCHAR(20)) posted through the
// engine cursor into c_fk, whose pid references p, and into c_plain, the same table without the
// key. Child id i takes parent 1 + (i * 7919) % ParentRows.

constexpr int32_t ParentRows = 1000;

int32_t ParentOf(int32_t Id) { return 1 + int32_t((int64_t(Id) * 7919) % ParentRows); }

double PostChildren(TTolvanBaseSession* Session, std::string_view Name, int32_t Rows) {
  TOpenTable T(Session, Name);
  const auto Start = std::chrono::steady_clock::now();
  for (int32_t Id = 1; Id <= Rows; ++Id) {
    T.New();
    T.Set(0, Id);
    T.Set(1, ParentOf(Id));
    T.Set(2, DupName(Id));
    T.Post(true);
  }
  const double Ms = MsSince(Start);
  if (T.Cursor().GetRecordCount() != Rows)
    throw std::runtime_error("child rows missing");
  return Ms;
}

void RunForeignKeyInsert(benchmark::State& State, const std::string& Case, int32_t Rows) {
  double WithMs = 0, WithoutMs = 0;
  {
    TEngineRun Engine;
    CreateMemoryTable("p", {{"id", tftInteger, 0}, {"name", tftVarchar, 20}});
    {
      TOpenTable P(Engine.Session(), "p");
      for (int32_t Id = 1; Id <= ParentRows; ++Id) {
        P.New();
        P.Set(0, Id);
        P.Set(1, DupName(Id));
        P.Post(true);
      }
    }
    for (const char* Child : {"c_fk", "c_plain"})
      CreateMemoryTable(Child,
                        {{"id", tftInteger, 0}, {"pid", tftInteger, 0}, {"name", tftVarchar, 20}});
    TComponentPtr<TTolvanTable> Keyed = MakeComponent<TTolvanTable>();
    Keyed->SetInMemory(true);
    Keyed->SetTableName("c_fk");
    TTolvanForeignKeyDef Key;
    Key.SetName("fk_c_p");
    Key.SetFieldList("pid");
    Key.SetReferenceTableName("p");
    Keyed->AddForeignKey(Key);
    // The order alternates from run to run, so that neither table always has the fresher heap.
    static int Turn = 0;
    if (Turn++ % 2 == 0) {
      WithMs = PostChildren(Engine.Session(), "c_fk", Rows);
      WithoutMs = PostChildren(Engine.Session(), "c_plain", Rows);
    } else {
      WithoutMs = PostChildren(Engine.Session(), "c_plain", Rows);
      WithMs = PostChildren(Engine.Session(), "c_fk", Rows);
    }
    TOpenTable Check(Engine.Session(), "c_fk");
    Check.New();
    Check.Set(0, Rows + 1);
    Check.Set(1, ParentRows + 1);
    Check.Cursor().PostRecord(true);
    if (Check.Cursor().LastErrorCode() == 0)
      throw std::runtime_error("the foreign key let a row without a parent in");
  }
  Keep(Case, "with", WithMs, Rows);
  Keep(Case, "without", WithoutMs, Rows);
  ReportPerRow(State, "with_fk", WithMs, Rows);
  ReportPerRow(State, "without_fk", WithoutMs, Rows);
  State.counters["with_over_without"] = WithMs / WithoutMs;
#ifdef TOLVAN_BENCH_SQLITE
  bench::TSqliteReference Db;
  Db.Exec("PRAGMA foreign_keys = ON");
  Db.Exec("CREATE TABLE p (id INTEGER PRIMARY KEY, name VARCHAR(20))");
  Db.Exec("CREATE TABLE c_fk (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id), "
          "name VARCHAR(20))");
  Db.Exec("CREATE TABLE c_plain (id INTEGER PRIMARY KEY, pid INTEGER, name VARCHAR(20))");
  Db.Exec("BEGIN");
  {
    bench::TSqliteStatement Insert(Db, "INSERT INTO p VALUES (?, ?)");
    int64_t Unused = 0;
    for (int32_t Id = 1; Id <= ParentRows; ++Id) {
      Insert.BindInt(1, Id);
      Insert.BindText(2, DupName(Id));
      Insert.Run(Unused);
    }
  }
  Db.Exec("COMMIT");
  double SqliteMs[2] = {0, 0};
  for (int K = 0; K < 2; ++K) {
    const auto Start = std::chrono::steady_clock::now();
    Db.Exec("BEGIN");
    {
      bench::TSqliteStatement Insert(Db, K == 0 ? "INSERT INTO c_fk VALUES (?, ?, ?)"
                                                : "INSERT INTO c_plain VALUES (?, ?, ?)");
      int64_t Unused = 0;
      for (int32_t Id = 1; Id <= Rows; ++Id) {
        Insert.BindInt(1, Id);
        Insert.BindInt(2, ParentOf(Id));
        Insert.BindText(3, DupName(Id));
        Insert.Run(Unused);
      }
    }
    Db.Exec("COMMIT");
    SqliteMs[K] = MsSince(Start);
  }
  Keep(Case, "sqlite with", SqliteMs[0], Rows);
  Keep(Case, "sqlite without", SqliteMs[1], Rows);
  ReportPerRow(State, "sqlite_with_fk", SqliteMs[0], Rows);
  ReportPerRow(State, "sqlite_without_fk", SqliteMs[1], Rows);
#endif
}

void BM_ForeignKeyInsert(benchmark::State& State) {
  const int32_t Rows = int32_t(State.range(0));
  for (auto _ : State) {
    try {
      RunForeignKeyInsert(State, "fk/rows:" + std::to_string(Rows), Rows);
    } catch (const std::exception& E) {
      State.SkipWithError(E.what());
    }
  }
}

// --- the summary --------------------------------------------------------------------------------

std::string Cell(double Value, const char* Format = "%9.2f") {
  if (Value < 0)
    return "        -";
  char Text[32];
  std::snprintf(Text, sizeof Text, Format, Value);
  return Text;
}

// A over B, or "-" when either is missing.
std::string Over(double A, double B) { return A < 0 || B <= 0 ? "      -" : Cell(A / B, "%7.2f"); }

double PerRow(double Ms, int64_t Rows) { return Ms < 0 || Rows <= 0 ? -1 : Ms * 1000.0 / Rows; }

void PrintDupSummary() {
  const char* Changes[] = {"delete", "update"};
  bool Any = false;
  for (const char* Change : Changes)
    for (int Dups : {20, 2000, 20000})
      Any |= KeptRows(std::string(Change) + "/dups:" + std::to_string(Dups)) > 0;
  if (!Any)
    return;
  std::printf(
      "\nDuplicate keys: 200 000 rows, grp with 20, 2 000 or 20 000 rows per key; a tenth "
      "of the rows (id %% 10 = 0) deleted, or their grp set to grp + 1. Median ms of the "
      "runs; us per changed row; x: over SQLite; cur/20, SQL/20: the engine's cost over its cost "
      "at 20 rows per key.\n");
  std::printf("%-17s | %9s %7s %7s | %9s %7s %7s | %9s %7s | %7s %7s\n", "case", "cursor ms",
              "us/row", "x", "SQL ms", "us/row", "x", "SQLite ms", "us/row", "cur/20", "SQL/20");
  for (const char* Change : Changes) {
    const std::string Base = std::string(Change) + "/dups:20";
    for (int Dups : {20, 2000, 20000}) {
      const std::string Case = std::string(Change) + "/dups:" + std::to_string(Dups);
      const int64_t Rows = KeptRows(Case);
      if (Rows == 0)
        continue;
      const double C = KeptMedian(Case, "cursor"), S = KeptMedian(Case, "sql"),
                   L = KeptMedian(Case, "sqlite");
      std::printf("%-17s | %s %s %s | %s %s %s | %s %s | %s %s\n", Case.c_str(), Cell(C).c_str(),
                  Cell(PerRow(C, Rows), "%7.3f").c_str(), Over(C, L).c_str(), Cell(S).c_str(),
                  Cell(PerRow(S, Rows), "%7.3f").c_str(), Over(S, L).c_str(), Cell(L).c_str(),
                  Cell(PerRow(L, Rows), "%7.3f").c_str(),
                  Over(C, KeptMedian(Base, "cursor")).c_str(),
                  Over(S, KeptMedian(Base, "sql")).c_str());
    }
  }
}

// True when a case of Prefix + size ran at one of Sizes.
bool AnyRan(const std::string& Prefix, const std::vector<int32_t>& Sizes) {
  for (int32_t Size : Sizes)
    if (KeptRows(Prefix + std::to_string(Size)) > 0)
      return true;
  return false;
}

// Without the smallest size (filtered out), the growth columns stay empty.
void PrintIndexedUpdateSummary(const std::vector<int32_t>& Sizes) {
  const std::string Base = "indexed update/rows:" + std::to_string(Sizes.front());
  if (!AnyRan("indexed update/rows:", Sizes))
    return;
  std::printf(
      "\nIndexed update: grp = grp + 1 for a tenth of the rows (20 rows per key). Median ms "
      "of the runs; us per changed row; growth: us/row over its value at %d rows.\n",
      Sizes.front());
  std::printf("%-9s | %9s %7s %7s | %9s %7s %7s | %9s %7s %7s | %7s %7s\n", "rows", "cursor ms",
              "us/row", "growth", "SQL ms", "us/row", "growth", "SQLite ms", "us/row", "growth",
              "cur x", "SQL x");
  for (int32_t Size : Sizes) {
    const std::string Case = "indexed update/rows:" + std::to_string(Size);
    const int64_t Rows = KeptRows(Case);
    if (Rows == 0)
      continue;
    std::printf("%-9d |", Size);
    for (const char* Figure : {"cursor", "sql", "sqlite"}) {
      const double Ms = KeptMedian(Case, Figure);
      std::printf(" %s %s %s |", Cell(Ms).c_str(), Cell(PerRow(Ms, Rows), "%7.3f").c_str(),
                  Over(PerRow(Ms, Rows), PerRow(KeptMedian(Base, Figure), KeptRows(Base))).c_str());
    }
    const double L = KeptMedian(Case, "sqlite");
    std::printf(" %s %s\n", Over(KeptMedian(Case, "cursor"), L).c_str(),
                Over(KeptMedian(Case, "sql"), L).c_str());
  }
}

void PrintStreamSummary(const std::vector<int32_t>& Sizes) {
  const std::string Base = "stream/rows:" + std::to_string(Sizes.front());
  if (!AnyRan("stream/rows:", Sizes))
    return;
  std::printf("\nRowbench table through the table component's SaveToStream / LoadFromStream "
              "(uncompressed). Median ms of the cycles; growth: us/row over its value at %d "
              "rows.\n",
              Sizes.front());
  std::printf("%-9s | %9s %7s %7s | %9s %7s %7s | %9s\n", "rows", "save ms", "us/row", "growth",
              "load ms", "us/row", "growth", "load/save");
  for (int32_t Size : Sizes) {
    const std::string Case = "stream/rows:" + std::to_string(Size);
    const int64_t Rows = KeptRows(Case);
    if (Rows == 0)
      continue;
    std::printf("%-9d |", Size);
    for (const char* Figure : {"save", "load"}) {
      const double Ms = KeptMedian(Case, Figure);
      std::printf(" %s %s %s |", Cell(Ms).c_str(), Cell(PerRow(Ms, Rows), "%7.3f").c_str(),
                  Over(PerRow(Ms, Rows), PerRow(KeptMedian(Base, Figure), KeptRows(Base))).c_str());
    }
    std::printf(" %s\n", Over(KeptMedian(Case, "load"), KeptMedian(Case, "save")).c_str());
  }
}

void PrintForeignKeySummary(const std::vector<int32_t>& Sizes) {
  if (!AnyRan("fk/rows:", Sizes))
    return;
  std::printf("\nForeign keys: child rows posted through the engine cursor with a key to a "
              "1 000-row parent and into the same table without it. Median ms of the runs.\n");
  std::printf("%-9s | %9s %7s | %9s %7s | %7s | %9s %9s %7s\n", "rows", "with ms", "us/row",
              "without", "us/row", "with/wo", "SQLite w", "SQLite wo", "with/wo");
  for (int32_t Size : Sizes) {
    const std::string Case = "fk/rows:" + std::to_string(Size);
    const int64_t Rows = KeptRows(Case);
    if (Rows == 0)
      continue;
    const double W = KeptMedian(Case, "with"), O = KeptMedian(Case, "without"),
                 SW = KeptMedian(Case, "sqlite with"), SO = KeptMedian(Case, "sqlite without");
    std::printf("%-9d | %s %s | %s %s | %s | %s %s %s\n", Size, Cell(W).c_str(),
                Cell(PerRow(W, Rows), "%7.3f").c_str(), Cell(O).c_str(),
                Cell(PerRow(O, Rows), "%7.3f").c_str(), Over(W, O).c_str(), Cell(SW).c_str(),
                Cell(SO).c_str(), Over(SW, SO).c_str());
  }
}

// The largest sizes run only with --large: each takes far longer than the rest together.
void RegisterSizedCases(bool Large, std::vector<int32_t>& UpdateSizes,
                        std::vector<int32_t>& StreamSizes, std::vector<int32_t>& KeySizes) {
  UpdateSizes = {20000, 200000};
  StreamSizes = {20000, 200000};
  KeySizes = {20000, 200000};
  if (Large) {
    UpdateSizes.push_back(1000000);
    StreamSizes.push_back(1000000);
  }
  auto Sized = [](benchmark::internal::Benchmark* B, const std::vector<int32_t>& Sizes) {
    for (int32_t Size : Sizes)
      B->Arg(Size);
    B->ArgNames({"rows"})->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
  };
  Sized(benchmark::RegisterBenchmark("BM_IndexedUpdate", BM_IndexedUpdate), UpdateSizes);
  Sized(benchmark::RegisterBenchmark("BM_TableStreamSize", BM_TableStreamSize), StreamSizes);
  Sized(benchmark::RegisterBenchmark("BM_ForeignKeyInsert", BM_ForeignKeyInsert), KeySizes);
}

void DupCases(benchmark::internal::Benchmark* B) {
  B->Arg(20)->Arg(2000)->Arg(20000)->ArgNames({"dups"});
  B->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
}

BENCHMARK_TEMPLATE(BM_DupKey, TDupChange::Delete)->Name("BM_DupKeyDelete")->Apply(DupCases);
BENCHMARK_TEMPLATE(BM_DupKey, TDupChange::Update)->Name("BM_DupKeyUpdate")->Apply(DupCases);

} // namespace

// storagebench [--large] [Google Benchmark flags]
int main(int Argc, char** Argv) {
  bool Large = false;
  std::vector<char*> Args;
  for (int I = 0; I < Argc; ++I) {
    if (std::string_view(Argv[I]) == "--large")
      Large = true;
    else
      Args.push_back(Argv[I]);
  }
  int Count = int(Args.size());
  std::vector<int32_t> UpdateSizes, StreamSizes, KeySizes;
  RegisterSizedCases(Large, UpdateSizes, StreamSizes, KeySizes);
  benchmark::Initialize(&Count, Args.data());
  if (benchmark::ReportUnrecognizedArguments(Count, Args.data()))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#ifdef TOLVAN_BENCH_SQLITE
  std::printf("\nreference: SQLite %s in memory\n", tolvan::bench::TSqliteReference::Version());
#else
  std::printf("\nno SQLite in this build: the reference columns stay empty\n");
#endif
  PrintDupSummary();
  PrintIndexedUpdateSummary(UpdateSizes);
  PrintStreamSummary(StreamSizes);
  PrintForeignKeySummary(KeySizes);
  return 0;
}
