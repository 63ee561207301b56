// sqlbench: the judge of statement and query speed. SQL statements run through the query
// component over MEMORY tables beside the same statements on SQLite in memory (prepared there as
// well, same indexes), when the build has it (bench/CMakeLists.txt); without it only the engine's
// figures are printed.
//
//   t:   id INTEGER PRIMARY KEY, grp INTEGER (plain index) 0..999, name VARCHAR(30) random
//        letters, val FLOAT 0..N in eighths (exact sums); ids 1..N inserted in a shuffled order
//   dim: 1 000 rows, grp INTEGER PRIMARY KEY 0..999, label VARCHAR(30)
//   wide: t's rows (same ids, grp, name, val) with d DATE (a day of 2020-2023), cid INTEGER
//        0..219 and city VARCHAR(20), indexed on grp and on name; a table of its own so that t's
//        workloads measure what they always did
//   d:   1 000 rows, grp INTEGER under a primary key of its own name, label VARCHAR(30); a tenth
//        of its keys (1009, 1019, ...) match no row of wide
//   cities: 200 rows, cid INTEGER 0..199 (no index), cname VARCHAR(20)
//
// SQLite's t declares id INTEGER PRIMARY KEY too, so its rows live in the id b-tree: the
// reference is SQLite as it is usually set up, not a weaker twin. Its wide holds d as text
// 'yyyy-mm-dd', which orders as the dates do.
//
// Workloads, at 20 000 and 200 000 rows (and 1 000 000 with --large), each with its limit on the
// engine's time over SQLite's: a prepared INSERT per row into an empty t [1.5x]; 10 000 point
// SELECTs by a kept parameter [1.2x]; 10 000 texts run once, each parsed and planned afresh: point
// SELECTs by a literal id [2x] and UPDATEs of val by a literal id [2x]; UPDATE of val over an id
// range of 10% [1.2x] and of the indexed grp [2x]; DELETE of such a range [1.2x], and the same
// DELETE sent record by record because a BeforeDeleteRecord handler is set [1.5x]; TOP 100 by
// name [2x]; all rows by name [1.5x]; t JOIN dim on grp [2x]; a filter keeping 10% on the
// unindexed val [1.5x]; GROUP BY grp with COUNT, SUM and AVG [1x]. INSERT INTO t2 SELECT * FROM
// t, t2 made empty with t's columns and indexes before each run and compared whole afterwards
// [1.5x, and its time per row at a size at most 1.2x that at the smallest size: "NOT FLAT"]. The
// everyday program, the same at every size: CREATE TABLE prog; 10 000 rows by a prepared INSERT
// whose parameters are found by ParamByName for every row (SQLite: sqlite3_bind_parameter_index);
// a SELECT with a filter and ORDER BY whose columns are found by FieldByName on every row
// (SQLite: the column names compared); DROP TABLE [1.2x].
//
// On wide, shapes an index can answer in a few entries and the scans and joins beside them:
// MAX(id), MAX(grp) and MIN(name), one statement each [2x, flat]; the same under a WHERE their
// index bounds [2x, flat]; TOP 20 by name DESC [2x, flat];
// TOP 100 WHERE grp < 500 by grp DESC [2x, flat]; name LIKE 'ab%' (GLOB 'ab*' on SQLite, whose
// LIKE ignores case) [2x]; COUNT(DISTINCT grp) [1.5x]; COUNT(DISTINCT) of the unindexed cid
// and city [1.5x]; grp IN (SELECT grp FROM dim WHERE ...)
// [1.2x]; GROUP BY grp, cid with COUNT and SUM [1x]; a range of the unindexed d with COUNT and
// SUM [1.2x]; wide LEFT OUTER JOIN cities [1.2x]; grp < 500 by grp DESC, all rows read [1.2x];
// wide INNER JOIN d on grp [1.2x]; and all rows by name, without a limit, for its peak memory.
// Flat: the engine's time at a size at most 1.5x its time at the smallest size ("NOT FLAT");
// these run their statements 10 times over per run, so that a run is long enough to compare.
//
// A figure is the median of 5 timed runs (3 at 1 000 000 rows) after a warm-up run; a workload that
// changes t starts every run from a t made afresh outside the timing (SQLite's inserts run in one
// transaction). Allocations: the engine's heap allocations during the last timed run, per unit of
// the workload (result row, changed row, query or row of t, as printed). Both engines' results are
// compared: the row count and a checksum of every value read (numbers in 64ths, text by bytes;
// the order of the sort key where the workload orders); a DML workload compares the rows it
// changed and then the whole of t. "RESULTS DIFFER" marks a mismatch. TOP 100 by grp compares
// the grp of each row in order only: its 100th row ties with rows left out, and which of them
// come back is open.
//
// Single cases, run once each on both engines after the workloads, at the largest size: a comma
// join of 6, 10 and 14 tables of 10 rows whose WHERE equalities chain them out of their written
// order [14 tables under 0.1 s]; an IN list of 100, 1 000, 25 000, 100 000 and 200 000 integer
// constants against t [linear; 200 000 under 0.2 s]; a select list of 1 000, 4 000 and 10 000
// integer columns of dim [linear]. Linear: time per item at most 2x that of the smallest size.
// The engine's run goes first into a child process that is stopped after 8 s; a size stopped
// skips the larger ones ("skipped (over 8 s)"), and one that ends within a second is timed again
// in the program itself, away from the child's copy-on-write faults. SQLite refuses select lists
// over 2 000 columns (its build's limit): the error is shown.
//
// Usage: sqlbench [--large] [--peak engine|sqlite] [workload[,workload...] [size]]. Named
// workloads run by themselves; one named alone runs ten times as often, for a profiler; with a
// size (rows of t; tables, constants or columns of a single case), at that size only. A single
// case named alone runs in the program itself, without its cap. Unknown names list the
// workloads. --peak runs one workload once on one side alone (1 000 000 rows unless a size is
// given) and prints the process's peak resident memory during it, its tables included.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/AllocCounter.h"
#include "bench/BenchData.h"
#include "classlib/Components.h"
#include "classlib/DBFields.h"
#include "classlib/DateUtils.h"
#include "components/TolvanComponentStartup.h"
#include "components/TolvanDatabase.h"
#include "components/TolvanQuery.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanExcept.h"
#include "sql/TolvanSQLStartup.h"

#ifdef TOLVAN_BENCH_SQLITE
#include <sqlite3.h>

#include "bench/SqliteReference.h"
#endif

using namespace tolvan;
using bench::Mix;

namespace {

constexpr int32_t DimRows = 1000;
constexpr int DefaultRuns = 5;
constexpr int32_t LargeRows = 1000000;
constexpr int LargeRuns = 3;
// A run slower than this is not repeated.
constexpr double SlowRunMs = 5000;
// A single case's size still running on the engine after this is stopped, and its larger sizes
// are skipped.
constexpr double SingleCapMs = 8000;
constexpr int32_t PointQueries = 10000;

// --- the data -----------------------------------------------------------------------------------

struct TRow {
  int32_t Id;
  int32_t Grp;
  std::string Name;
  double Val;
};

// ids 1..N in a shuffled order, so that the index, not the insertion order, finds them. val is
// a multiple of 1/8 below N, so every sum is exact in a double and val > 0.9 N keeps a tenth.
std::vector<TRow> MakeRows(int32_t N) {
  std::mt19937 Random(7);
  std::vector<TRow> Rows(static_cast<size_t>(N));
  for (int32_t I = 0; I < N; ++I) {
    TRow& R = Rows[size_t(I)];
    R.Id = I + 1;
    R.Grp = int32_t(Random() % 1000);
    R.Name = bench::TextOf(uint64_t(I) * 3 + 1);
    R.Val = double(Random() % (uint32_t(N) * 8u)) / 8.0;
  }
  std::shuffle(Rows.begin(), Rows.end(), Random);
  return Rows;
}

std::string DimLabel(int32_t Grp) { return bench::TextOf(uint64_t(Grp) * 5 + 2); }

double FilterBound(int32_t N) { return 0.9 * N; }

// The columns wide adds to a row of t, a function of its id, so that both engines' loads draw
// them alike without storing them: d a day of 2020-2023, cid 0..219 (cities holds 0..199, so a
// tenth of the rows find no city), city one of 50 names.
struct TWideExtra {
  std::chrono::year_month_day Day;
  int32_t Cid;
  std::string City;
};

constexpr std::chrono::year_month_day FirstDay{std::chrono::year{2020}, std::chrono::month{1},
                                               std::chrono::day{1}};

TWideExtra WideExtra(int32_t Id) {
  const uint64_t H = Mix(uint64_t(Id) ^ 0x77696465ull);
  const std::chrono::sys_days Day =
      std::chrono::sys_days{FirstDay} + std::chrono::days{int32_t(H % 1461)};
  return {std::chrono::year_month_day{Day}, int32_t((H >> 20) % 220),
          bench::TextOf((H >> 40) % 50 * 11 + 5)};
}

// The date as SQLite's wide stores it: text that sorts as the dates do.
std::string IsoDate(const std::chrono::year_month_day& Day) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "%04d-%02u-%02u", int(Day.year()), unsigned(Day.month()),
                unsigned(Day.day()));
  return Text;
}

constexpr int32_t CityRows = 200;

std::string CityName(int32_t Cid) { return bench::TextOf(uint64_t(Cid) * 13 + 4); }

// d's keys: grp 0..999, but for each tenth (the grp ending in 9) a key beyond every row's grp.
int32_t DKey(int32_t I) { return I % 10 == 9 ? 1000 + I : I; }

// The id range a DML workload changes: a tenth of the ids, from Start tenths in.
struct TRange {
  int32_t Lo, Hi;
};
TRange Tenth(int32_t N, int32_t Start) {
  const int32_t Width = std::max(1, N / 10);
  return {Start * Width + 1, (Start + 1) * Width};
}

// A fixed pseudo-random sequence over 1..N.
std::vector<int32_t> Keys(int32_t N, size_t Count, uint32_t Seed) {
  std::mt19937 Random(Seed);
  std::vector<int32_t> Out(Count);
  for (int32_t& K : Out)
    K = int32_t(1 + Random() % uint32_t(N));
  return Out;
}

// --- the checksum -------------------------------------------------------------------------------
//
// Both engines fold what they read the same way: a number as its value in 64ths, so integer and
// float columns of the same value agree; a text by its bytes; a null as a constant. Rows are
// added up, so an order the statement leaves open cannot differ; where it orders, the sort
// key's values are also folded in sequence (rows tied on the key give the same sequence).

uint64_t NumberHash(double V) {
  return std::isfinite(V) ? Mix(uint64_t(std::llround(V * 64))) : Mix(0x5eed);
}

uint64_t TextHash(const char* Text, size_t Length) {
  uint64_t H = 0xcbf29ce484222325ull;
  for (size_t I = 0; I < Length; ++I)
    H = (H ^ uint8_t(Text[I])) * 0x100000001b3ull;
  return Mix(H);
}

constexpr uint64_t NullHash = 0x6e756c6cull;

struct TCheck {
  int64_t Rows = 0;
  uint64_t Sum = 0;
  uint64_t Order = 0;
  bool operator==(const TCheck&) const = default;
};

// What of a row is folded: every column, and the sort key's column (Key; < 0: unordered) also in
// sequence. KeyOnly folds the key's column alone, for a TOP n whose n-th row ties with rows
// beyond it: which of the tied rows are returned is open, their keys are not.
struct TFold {
  TFold(int KeyColumn) : Key(KeyColumn) {}
  TFold(int KeyColumn, bool OnlyKey) : Key(KeyColumn), KeyOnly(OnlyKey) {}
  int Key = -1;
  bool KeyOnly = false;
};

// Folds one row whose columns' hashes come from Column(I), I < Count.
template <class F> void FoldRow(TCheck& Out, int Count, TFold Fold, F&& Column) {
  if (Fold.KeyOnly) {
    const uint64_t C = Column(Fold.Key);
    Out.Order = Mix(Out.Order ^ C);
    ++Out.Rows;
    Out.Sum += Mix(C);
    return;
  }
  uint64_t H = 0;
  for (int I = 0; I < Count; ++I) {
    const uint64_t C = Column(I);
    H = Mix(H ^ (C + uint64_t(I)));
    if (I == Fold.Key)
      Out.Order = Mix(Out.Order ^ C);
  }
  ++Out.Rows;
  Out.Sum += H;
}

// Reads the fields of an open dataset. Text is read into a buffer in its native form, so that
// reading adds no allocation of the benchmark's own to the engine's count.
class TEngineReader {
public:
  // The list of fields is kept from one reader to the next, so that a point query's reader
  // allocates nothing once the list has grown.
  explicit TEngineReader(TDataSet& D) : FFields(KeptFields()) {
    TFields& Fields = D.Fields();
    FFields.clear();
    for (int32_t I = 0; I < Fields.Count(); ++I)
      FFields.push_back(&Fields[I]);
  }

  void Fold(TCheck& Out, TFold How) {
    FoldRow(Out, int(FFields.size()), How, [this](int I) { return Hash(*FFields[size_t(I)]); });
  }

private:
  uint64_t Hash(const TField& F) {
    switch (F.DataType()) {
    case ftString:
    case ftFixedChar:
      if (F.Size() < int32_t(sizeof FText)) {
        if (!F.GetData(FText))
          return NullHash;
        return TextHash(FText, std::strlen(FText));
      }
      [[fallthrough]];
    case ftMemo:
    case ftWideString: {
      if (F.IsNull())
        return NullHash;
      const AnsiString S = F.AsString();
      return TextHash(S.data(), S.size());
    }
    default:
      return F.IsNull() ? NullHash : NumberHash(F.AsFloat());
    }
  }

  static std::vector<TField*>& KeptFields() {
    static std::vector<TField*> Fields;
    return Fields;
  }

  std::vector<TField*>& FFields;
  char FText[1024];
};

// Walks the open dataset's rows into Out.
void Drain(TDataSet& D, TCheck& Out, TFold How) {
  TEngineReader Reader(D);
  for (D.First(); !D.Eof(); D.Next())
    Reader.Fold(Out, How);
}

#ifdef TOLVAN_BENCH_SQLITE
// Steps the statement through its rows into Out and resets it; a failure throws.
void DrainReference(sqlite3_stmt* S, TCheck& Out, TFold How) {
  const int Count = sqlite3_column_count(S);
  for (;;) {
    const int Rc = sqlite3_step(S);
    if (Rc == SQLITE_DONE)
      break;
    if (Rc != SQLITE_ROW) {
      const std::string Error = sqlite3_errmsg(sqlite3_db_handle(S));
      sqlite3_reset(S);
      throw std::runtime_error(Error);
    }
    FoldRow(Out, Count, How, [S](int I) -> uint64_t {
      switch (sqlite3_column_type(S, I)) {
      case SQLITE_NULL:
        return NullHash;
      case SQLITE_TEXT:
      case SQLITE_BLOB:
        return TextHash(reinterpret_cast<const char*>(sqlite3_column_text(S, I)),
                        size_t(sqlite3_column_bytes(S, I)));
      default:
        return NumberHash(sqlite3_column_double(S, I));
      }
    });
  }
  sqlite3_reset(S);
}

// A statement prepared once, finalised on every path.
class TRefStatement {
public:
  TRefStatement(bench::TSqliteReference& Ref, std::string_view Sql) {
    if (sqlite3_prepare_v2(Ref.Handle(), Sql.data(), int(Sql.size()), &FStmt, nullptr) !=
        SQLITE_OK) {
      const std::string Error = sqlite3_errmsg(Ref.Handle());
      sqlite3_finalize(FStmt);
      throw std::runtime_error(Error);
    }
  }
  ~TRefStatement() { sqlite3_finalize(FStmt); }
  TRefStatement(const TRefStatement&) = delete;
  TRefStatement& operator=(const TRefStatement&) = delete;
  sqlite3_stmt* operator*() const noexcept { return FStmt; }

private:
  sqlite3_stmt* FStmt = nullptr;
};

void RefQuery(bench::TSqliteReference& Ref, std::string_view Sql, TCheck& Out, TFold How) {
  TRefStatement S(Ref, Sql);
  DrainReference(*S, Out, How);
}

// Runs a statement that changes rows; the rows changed.
int64_t RefChange(sqlite3_stmt* S, bench::TSqliteReference& Ref) {
  TCheck Unused;
  DrainReference(S, Unused, -1);
  return Ref.Changes();
}
#endif

// --- the engine's tables ------------------------------------------------------------------------

TComponentPtr<TTolvanQuery> NewQuery(std::string_view Sql) {
  TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
  Q->SetDatabaseName("MEMORY");
  Q->SetSQLText(Sql);
  return Q;
}

int64_t ExecEngine(std::string_view Sql) {
  TComponentPtr<TTolvanQuery> Q = NewQuery(Sql);
  Q->ExecSQL();
  return Q->RowsAffected64();
}

void QueryEngine(std::string_view Sql, TCheck& Out, TFold How) {
  TComponentPtr<TTolvanQuery> Q = NewQuery(Sql);
  Q->Open();
  Drain(*Q, Out, How);
  Q->Close();
}

const char* const CreateT =
    "CREATE TABLE t (id INTEGER PRIMARY KEY, grp INTEGER, name VARCHAR(30), val FLOAT)";
const char* const CreateTGrp = "CREATE INDEX t_grp ON t (grp)";
const char* const CreateDim = "CREATE TABLE dim (grp INTEGER PRIMARY KEY, label VARCHAR(30))";
const char* const AllOfT = "SELECT id, grp, name, val FROM t";

// The texts that make a table of t's columns and indexes under another name.
std::string CreateLikeT(const std::string& Name) {
  return "CREATE TABLE " + Name +
         " (id INTEGER PRIMARY KEY, grp INTEGER, name VARCHAR(30), val FLOAT)";
}
std::string CreateLikeTGrp(const std::string& Name) {
  return "CREATE INDEX " + Name + "_grp ON " + Name + " (grp)";
}

void MakeEngineTarget(const std::string& Name) {
  ExecEngine("DROP TABLE " + Name);
  ExecEngine(CreateLikeT(Name));
  ExecEngine(CreateLikeTGrp(Name));
}

// t made afresh: with Rows put in through the table component (the quickest way in, not what is
// timed) and then its grp index, or empty with both indexes.
void MakeEngineT(const std::vector<TRow>& Rows) {
  ExecEngine("DROP TABLE t");
  ExecEngine(CreateT);
  if (Rows.empty()) {
    ExecEngine(CreateTGrp);
    return;
  }
  TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
  T->SetTableName("t");
  T->Open();
  TField& Id = T->FieldByName("id");
  TField& Grp = T->FieldByName("grp");
  TField& Name = T->FieldByName("name");
  TField& Val = T->FieldByName("val");
  for (const TRow& R : Rows) {
    T->Append();
    Id.SetAsInteger(R.Id);
    Grp.SetAsInteger(R.Grp);
    Name.SetAsString(R.Name);
    Val.SetAsFloat(R.Val);
    T->Post();
  }
  T->Close();
  ExecEngine(CreateTGrp);
}

void MakeEngineDim() {
  ExecEngine("DROP TABLE dim");
  ExecEngine(CreateDim);
  TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
  T->SetTableName("dim");
  T->Open();
  TField& Grp = T->FieldByName("grp");
  TField& Label = T->FieldByName("label");
  for (int32_t G = 0; G < DimRows; ++G) {
    T->Append();
    Grp.SetAsInteger(G);
    Label.SetAsString(DimLabel(G));
    T->Post();
  }
  T->Close();
}

// wide: t's rows with the columns the index and join shapes need, and an index on name as well as
// on grp; d: 1 000 rows with a primary key of its own name on grp, keys as DKey gives; cities:
// 200 rows without an index. The same texts go to SQLite but for d's key, which SQLite names
// with CONSTRAINT.
const char* const CreateWide = "CREATE TABLE wide (id INTEGER PRIMARY KEY, grp INTEGER, name "
                               "VARCHAR(30), val FLOAT, d DATE, cid INTEGER, city VARCHAR(20))";
const char* const WideIndexes[] = {"CREATE INDEX wide_grp ON wide (grp)",
                                   "CREATE INDEX wide_name ON wide (name)"};
const char* const CreateD =
    "CREATE TABLE d (grp INTEGER, label VARCHAR(30), PRIMARY KEY d_key (grp))";
const char* const CreateCities = "CREATE TABLE cities (cid INTEGER, cname VARCHAR(20))";

void MakeEngineWide(const std::vector<TRow>& Rows) {
  ExecEngine("DROP TABLE wide");
  ExecEngine(CreateWide);
  TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
  T->SetTableName("wide");
  T->Open();
  TField& Id = T->FieldByName("id");
  TField& Grp = T->FieldByName("grp");
  TField& Name = T->FieldByName("name");
  TField& Val = T->FieldByName("val");
  TField& Day = T->FieldByName("d");
  TField& Cid = T->FieldByName("cid");
  TField& City = T->FieldByName("city");
  for (const TRow& R : Rows) {
    const TWideExtra X = WideExtra(R.Id);
    T->Append();
    Id.SetAsInteger(R.Id);
    Grp.SetAsInteger(R.Grp);
    Name.SetAsString(R.Name);
    Val.SetAsFloat(R.Val);
    Day.SetAsDateTime(
        EncodeDate(int(X.Day.year()), int(unsigned(X.Day.month())), int(unsigned(X.Day.day()))));
    Cid.SetAsInteger(X.Cid);
    City.SetAsString(X.City);
    T->Post();
  }
  T->Close();
  for (const char* Index : WideIndexes)
    ExecEngine(Index);
}

// d and cities, which do not change with the size.
void MakeEngineSmallTables() {
  ExecEngine("DROP TABLE d");
  ExecEngine(CreateD);
  ExecEngine("DROP TABLE cities");
  ExecEngine(CreateCities);
  TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
  T->SetTableName("d");
  T->Open();
  for (int32_t I = 0; I < DimRows; ++I) {
    T->Append();
    T->FieldByName("grp").SetAsInteger(DKey(I));
    T->FieldByName("label").SetAsString(DimLabel(I));
    T->Post();
  }
  T->Close();
  T->SetTableName("cities");
  T->Open();
  for (int32_t C = 0; C < CityRows; ++C) {
    T->Append();
    T->FieldByName("cid").SetAsInteger(C);
    T->FieldByName("cname").SetAsString(CityName(C));
    T->Post();
  }
  T->Close();
}

#ifdef TOLVAN_BENCH_SQLITE
void InsertReference(bench::TSqliteReference& Ref, const std::vector<TRow>& Rows) {
  bench::TSqliteStatement Insert(Ref, "INSERT INTO t VALUES (?, ?, ?, ?)");
  int64_t Unused = 0;
  for (const TRow& R : Rows) {
    Insert.BindInt(1, R.Id);
    Insert.BindInt(2, R.Grp);
    Insert.BindText(3, R.Name);
    Insert.BindDouble(4, R.Val);
    Insert.Run(Unused);
  }
}

void MakeReferenceT(bench::TSqliteReference& Ref, const std::vector<TRow>& Rows) {
  Ref.Exec("DROP TABLE IF EXISTS t");
  Ref.Exec(CreateT);
  if (Rows.empty()) {
    Ref.Exec(CreateTGrp);
    return;
  }
  Ref.Exec("BEGIN");
  InsertReference(Ref, Rows);
  Ref.Exec("COMMIT");
  Ref.Exec(CreateTGrp);
  Ref.Exec("ANALYZE");
}

void MakeReferenceTarget(bench::TSqliteReference& Ref, const std::string& Name) {
  Ref.Exec("DROP TABLE IF EXISTS " + Name);
  Ref.Exec(CreateLikeT(Name));
  Ref.Exec(CreateLikeTGrp(Name));
}

void MakeReferenceDim(bench::TSqliteReference& Ref) {
  Ref.Exec("DROP TABLE IF EXISTS dim");
  Ref.Exec(CreateDim);
  Ref.Exec("BEGIN");
  {
    bench::TSqliteStatement Insert(Ref, "INSERT INTO dim VALUES (?, ?)");
    int64_t Unused = 0;
    for (int32_t G = 0; G < DimRows; ++G) {
      Insert.BindInt(1, G);
      Insert.BindText(2, DimLabel(G));
      Insert.Run(Unused);
    }
  }
  Ref.Exec("COMMIT");
  Ref.Exec("ANALYZE");
}

void MakeReferenceWide(bench::TSqliteReference& Ref, const std::vector<TRow>& Rows) {
  Ref.Exec("DROP TABLE IF EXISTS wide");
  Ref.Exec(CreateWide);
  Ref.Exec("BEGIN");
  {
    bench::TSqliteStatement Insert(Ref, "INSERT INTO wide VALUES (?, ?, ?, ?, ?, ?, ?)");
    int64_t Unused = 0;
    for (const TRow& R : Rows) {
      const TWideExtra X = WideExtra(R.Id);
      Insert.BindInt(1, R.Id);
      Insert.BindInt(2, R.Grp);
      Insert.BindText(3, R.Name);
      Insert.BindDouble(4, R.Val);
      Insert.BindText(5, IsoDate(X.Day));
      Insert.BindInt(6, X.Cid);
      Insert.BindText(7, X.City);
      Insert.Run(Unused);
    }
  }
  Ref.Exec("COMMIT");
  for (const char* Index : WideIndexes)
    Ref.Exec(Index);
  Ref.Exec("ANALYZE");
}

void MakeReferenceSmallTables(bench::TSqliteReference& Ref) {
  Ref.Exec("DROP TABLE IF EXISTS d");
  Ref.Exec("CREATE TABLE d (grp INTEGER, label VARCHAR(30), CONSTRAINT d_key PRIMARY KEY (grp))");
  Ref.Exec("DROP TABLE IF EXISTS cities");
  Ref.Exec(CreateCities);
  Ref.Exec("BEGIN");
  {
    bench::TSqliteStatement Insert(Ref, "INSERT INTO d VALUES (?, ?)");
    int64_t Unused = 0;
    for (int32_t I = 0; I < DimRows; ++I) {
      Insert.BindInt(1, DKey(I));
      Insert.BindText(2, DimLabel(I));
      Insert.Run(Unused);
    }
  }
  {
    bench::TSqliteStatement Insert(Ref, "INSERT INTO cities VALUES (?, ?)");
    int64_t Unused = 0;
    for (int32_t C = 0; C < CityRows; ++C) {
      Insert.BindInt(1, C);
      Insert.BindText(2, CityName(C));
      Insert.Run(Unused);
    }
  }
  Ref.Exec("COMMIT");
  Ref.Exec("ANALYZE");
}
#endif

// --- the workloads ------------------------------------------------------------------------------

// What one size's workloads share.
struct TData {
  int32_t N = 0;
  std::vector<TRow> Rows;
#ifdef TOLVAN_BENCH_SQLITE
  bench::TSqliteReference* Ref = nullptr;
#endif
};

// What allocations are counted per.
enum class TUnit { ResultRow, ChangedRow, Query, TableRow, Statement };

const char* UnitName(TUnit U) {
  switch (U) {
  case TUnit::ResultRow:
    return "result row";
  case TUnit::ChangedRow:
    return "changed row";
  case TUnit::Query:
    return "query";
  case TUnit::TableRow:
    return "row of t";
  case TUnit::Statement:
    return "statement";
  }
  return "?";
}

// How t must stand before a run: as made (queries), made afresh (DML), or empty (inserts).
enum class TStart { Kept, Fresh, Empty };

struct TWorkload {
  const char* Name;
  std::string Sql; // the engine's text, as shown
  double Limit;    // on the engine's time over SQLite's; 0: none
  TUnit Per;
  TStart Start;
  // One run; for DML, Rows holds the rows changed.
  std::function<TCheck(const TData&)> Engine;
#ifdef TOLVAN_BENCH_SQLITE
  std::function<TCheck(const TData&)> Reference;
#endif
  // The table the workload reads: t, or wide with d and cities.
  bool Wide = false;
  // Whether the engine's time must stay flat in the table's size.
  bool Flat = false;
  // Statements per run, for TUnit::Statement.
  int32_t Statements = 0;
  // A table the workload fills: made afresh and empty before each run, with t's columns and
  // indexes, and compared whole afterwards; t stays as made.
  const char* Target = nullptr;
  // The engine's time per unit at a size may be at most this many times its time per unit at
  // the smallest size (0: no such limit).
  double UnitGrowth = 0;
};

// A statement read to its end, as it stands on both engines but for the reference's text.
TWorkload Query(const char* Name, std::string Sql, [[maybe_unused]] std::string RefSql,
                double Limit, TUnit Per, int KeyColumn) {
  TWorkload W{Name,
              Sql,
              Limit,
              Per,
              TStart::Kept,
              [Sql, KeyColumn](const TData&) {
                TCheck Out;
                QueryEngine(Sql, Out, KeyColumn);
                return Out;
              }
#ifdef TOLVAN_BENCH_SQLITE
              ,
              [RefSql, KeyColumn](const TData& D) {
                TCheck Out;
                RefQuery(*D.Ref, RefSql, Out, KeyColumn);
                return Out;
              }
#endif
  };
  return W;
}

// A DML statement over the id range Start tenths in, with :a and :b (? in SQLite); Exec runs the
// engine's query.
TWorkload RangeChange(const char* Name, const std::string& Head, int32_t Start, double Limit,
                      std::function<int64_t(TTolvanQuery&)> Exec) {
  const std::string Sql = Head + " WHERE id BETWEEN :a AND :b";
  const std::string RefSql = Head + " WHERE id BETWEEN ?1 AND ?2";
  TWorkload W{Name,
              Sql,
              Limit,
              TUnit::ChangedRow,
              TStart::Fresh,
              [Sql, Start, Exec](const TData& D) {
                const TRange R = Tenth(D.N, Start);
                TComponentPtr<TTolvanQuery> Q = NewQuery(Sql);
                Q->ParamByName("a").SetAsInteger(R.Lo);
                Q->ParamByName("b").SetAsInteger(R.Hi);
                TCheck Out;
                Out.Rows = Exec(*Q);
                return Out;
              }
#ifdef TOLVAN_BENCH_SQLITE
              ,
              [RefSql, Start](const TData& D) {
                const TRange R = Tenth(D.N, Start);
                TRefStatement S(*D.Ref, RefSql);
                sqlite3_bind_int(*S, 1, R.Lo);
                sqlite3_bind_int(*S, 2, R.Hi);
                TCheck Out;
                Out.Rows = RefChange(*S, *D.Ref);
                return Out;
              }
#endif
  };
  return W;
}

// Queries on wide, each read to its end, Repeat times over per run: pairs of the engine's text
// and SQLite's. A workload whose figure should not grow with the table repeats its statements
// so that a run lasts long enough to compare one size's time with another's.
TWorkload WideQueries(const char* Name, std::string Shown,
                      std::vector<std::pair<std::string, std::string>> Sqls, double Limit,
                      TUnit Per, TFold How, int32_t Repeat = 1) {
  TWorkload W{Name,
              std::move(Shown),
              Limit,
              Per,
              TStart::Kept,
              [Sqls, How, Repeat](const TData&) {
                TCheck Out;
                for (int32_t R = 0; R < Repeat; ++R)
                  for (const auto& Sql : Sqls)
                    QueryEngine(Sql.first, Out, How);
                return Out;
              }
#ifdef TOLVAN_BENCH_SQLITE
              ,
              [Sqls, How, Repeat](const TData& D) {
                TCheck Out;
                for (int32_t R = 0; R < Repeat; ++R)
                  for (const auto& Sql : Sqls)
                    RefQuery(*D.Ref, Sql.second, Out, How);
                return Out;
              }
#endif
  };
  W.Wide = true;
  W.Statements = int32_t(Sqls.size()) * Repeat;
  return W;
}

TWorkload WideQuery(const char* Name, const std::string& Sql, const std::string& RefSql,
                    double Limit, TUnit Per, TFold How) {
  return WideQueries(Name, Sql, {{Sql, RefSql}}, Limit, Per, How);
}

// The statements of the flat workloads run this often per run.
constexpr int32_t FlatRepeat = 10;
// A flat workload's time at a size may be this many times its time at the smallest size.
constexpr double FlatNoise = 1.5;

int64_t ExecQuery(TTolvanQuery& Q) {
  Q.ExecSQL();
  return Q.RowsAffected64();
}

// The statement with a BeforeDeleteRecord handler on MEMORY, which sends DELETE record by record.
int64_t ExecWithDeleteHandler(TTolvanQuery& Q) {
  TComponentPtr<TTolvanDatabase> Db(TTolvanDatabase::Create(nullptr));
  int64_t Seen = 0;
  Db->SetBeforeDeleteRecord(
      [&Seen](TTolvanDataSet*, const AnsiString&, TTolvanArrayOfTTolvanVariant, bool&) { ++Seen; });
  Db->Open();
  const int64_t Changed = ExecQuery(Q);
  Db->Close();
  if (Seen != Changed)
    throw std::runtime_error("the delete handler saw " + std::to_string(Seen) + " of " +
                             std::to_string(Changed) + " rows");
  return Changed;
}

const char* const PointSql = "SELECT id, grp, name, val FROM t WHERE id = ";
const char* const UpdateSql = "UPDATE t SET val = val + 1 WHERE id = ";

// The everyday program: a table made, filled by a prepared INSERT whose parameters are set by
// name for every row, read back through a filter and an order with every column found by name
// on every row, and dropped, as a newcomer writes it on either engine.
constexpr int32_t ProgramRows = 10000;
const char* const ProgramCreate =
    "CREATE TABLE prog (id INTEGER PRIMARY KEY, grp INTEGER, name VARCHAR(30), val FLOAT)";
const char* const ProgramInsert = "INSERT INTO prog VALUES (:id, :grp, :name, :val)";
const char* const ProgramSelect =
    "SELECT id, grp, name, val FROM prog WHERE grp < 500 ORDER BY name";
const char* const ProgramColumns[] = {"id", "grp", "name", "val"};

TCheck ProgramEngine(const TData& D) {
  ExecEngine(ProgramCreate);
  {
    TComponentPtr<TTolvanQuery> Q = NewQuery(ProgramInsert);
    Q->Prepare();
    for (int32_t I = 0; I < ProgramRows && size_t(I) < D.Rows.size(); ++I) {
      const TRow& R = D.Rows[size_t(I)];
      Q->ParamByName("id").SetAsInteger(R.Id);
      Q->ParamByName("grp").SetAsInteger(R.Grp);
      Q->ParamByName("name").SetAsString(R.Name);
      Q->ParamByName("val").SetAsFloat(R.Val);
      Q->ExecSQL();
    }
  }
  TCheck Out;
  {
    TComponentPtr<TTolvanQuery> Q = NewQuery(ProgramSelect);
    Q->Open();
    for (; !Q->Eof(); Q->Next())
      FoldRow(Out, 4, 2, [&](int I) -> uint64_t {
        TField& F = Q->FieldByName(ProgramColumns[I]);
        if (F.IsNull())
          return NullHash;
        if (I == 2) {
          const AnsiString Text = F.AsString();
          return TextHash(Text.data(), Text.size());
        }
        return NumberHash(I == 3 ? F.AsFloat() : double(F.AsInteger()));
      });
    Q->Close();
  }
  ExecEngine("DROP TABLE prog");
  return Out;
}

#ifdef TOLVAN_BENCH_SQLITE
// The column of that name, looked for as a newcomer does: by comparing each column's name.
int RefColumn(sqlite3_stmt* S, const char* Name) {
  for (int I = 0; I < sqlite3_column_count(S); ++I)
    if (std::strcmp(sqlite3_column_name(S, I), Name) == 0)
      return I;
  throw std::runtime_error(std::string("no column ") + Name);
}

TCheck ProgramReference(const TData& D) {
  D.Ref->Exec("DROP TABLE IF EXISTS prog");
  D.Ref->Exec(ProgramCreate);
  D.Ref->Exec("BEGIN");
  {
    TRefStatement S(*D.Ref, ProgramInsert);
    for (int32_t I = 0; I < ProgramRows && size_t(I) < D.Rows.size(); ++I) {
      const TRow& R = D.Rows[size_t(I)];
      sqlite3_bind_int(*S, sqlite3_bind_parameter_index(*S, ":id"), R.Id);
      sqlite3_bind_int(*S, sqlite3_bind_parameter_index(*S, ":grp"), R.Grp);
      sqlite3_bind_text(*S, sqlite3_bind_parameter_index(*S, ":name"), R.Name.data(),
                        int(R.Name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(*S, sqlite3_bind_parameter_index(*S, ":val"), R.Val);
      RefChange(*S, *D.Ref);
    }
  }
  D.Ref->Exec("COMMIT");
  TCheck Out;
  {
    TRefStatement S(*D.Ref, ProgramSelect);
    while (sqlite3_step(*S) == SQLITE_ROW)
      FoldRow(Out, 4, 2, [&](int I) -> uint64_t {
        const int C = RefColumn(*S, ProgramColumns[I]);
        if (sqlite3_column_type(*S, C) == SQLITE_NULL)
          return NullHash;
        if (I == 2)
          return TextHash(reinterpret_cast<const char*>(sqlite3_column_text(*S, C)),
                          size_t(sqlite3_column_bytes(*S, C)));
        return NumberHash(I == 3 ? sqlite3_column_double(*S, C)
                                 : double(sqlite3_column_int(*S, C)));
      });
  }
  D.Ref->Exec("DROP TABLE prog");
  return Out;
}
#endif

std::vector<TWorkload> Workloads() {
  std::vector<TWorkload> List;
  List.push_back(
      {"insert", "INSERT INTO t VALUES (:id, :grp, :name, :val)", 1.5, TUnit::ChangedRow,
       TStart::Empty,
       [](const TData& D) {
         TComponentPtr<TTolvanQuery> Q = NewQuery("INSERT INTO t VALUES (:id, :grp, :name, :val)");
         TParam& Id = Q->ParamByName("id");
         TParam& Grp = Q->ParamByName("grp");
         TParam& Name = Q->ParamByName("name");
         TParam& Val = Q->ParamByName("val");
         Q->Prepare();
         TCheck Out;
         for (const TRow& R : D.Rows) {
           Id.SetAsInteger(R.Id);
           Grp.SetAsInteger(R.Grp);
           Name.SetAsString(R.Name);
           Val.SetAsFloat(R.Val);
           Q->ExecSQL();
           Out.Rows += Q->RowsAffected64();
         }
         return Out;
       }
#ifdef TOLVAN_BENCH_SQLITE
       ,
       [](const TData& D) {
         D.Ref->Exec("BEGIN");
         TCheck Out;
         {
           TRefStatement S(*D.Ref, "INSERT INTO t VALUES (?, ?, ?, ?)");
           for (const TRow& R : D.Rows) {
             sqlite3_bind_int(*S, 1, R.Id);
             sqlite3_bind_int(*S, 2, R.Grp);
             sqlite3_bind_text(*S, 3, R.Name.data(), int(R.Name.size()), SQLITE_TRANSIENT);
             sqlite3_bind_double(*S, 4, R.Val);
             Out.Rows += RefChange(*S, *D.Ref);
           }
         }
         D.Ref->Exec("COMMIT");
         return Out;
       }
#endif
      });
  List.push_back({"point", std::string(PointSql) + ":p", 1.2, TUnit::Query, TStart::Kept,
                  [](const TData& D) {
                    TComponentPtr<TTolvanQuery> Q = NewQuery(std::string(PointSql) + ":p");
                    TParam& P = Q->ParamByName("p");
                    TCheck Out;
                    for (int32_t Key : Keys(D.N, PointQueries, 1)) {
                      P.SetAsInteger(Key);
                      Q->Open();
                      Drain(*Q, Out, -1);
                      Q->Close();
                    }
                    return Out;
                  }
#ifdef TOLVAN_BENCH_SQLITE
                  ,
                  [](const TData& D) {
                    TRefStatement S(*D.Ref, std::string(PointSql) + "?");
                    TCheck Out;
                    for (int32_t Key : Keys(D.N, PointQueries, 1)) {
                      sqlite3_bind_int(*S, 1, Key);
                      DrainReference(*S, Out, -1);
                    }
                    return Out;
                  }
#endif
  });
  List.push_back({"point-text", std::string(PointSql) + "<n>, a new text each time", 2,
                  TUnit::Query, TStart::Kept,
                  [](const TData& D) {
                    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
                    Q->SetDatabaseName("MEMORY");
                    TCheck Out;
                    for (int32_t Key : Keys(D.N, PointQueries, 2)) {
                      Q->SetSQLText(PointSql + std::to_string(Key));
                      Q->Open();
                      Drain(*Q, Out, -1);
                      Q->Close();
                    }
                    return Out;
                  }
#ifdef TOLVAN_BENCH_SQLITE
                  ,
                  [](const TData& D) {
                    TCheck Out;
                    for (int32_t Key : Keys(D.N, PointQueries, 2))
                      RefQuery(*D.Ref, PointSql + std::to_string(Key), Out, -1);
                    return Out;
                  }
#endif
  });
  List.push_back({"update-text", std::string(UpdateSql) + "<n>, a new text each time", 2,
                  TUnit::Query, TStart::Fresh,
                  [](const TData& D) {
                    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
                    Q->SetDatabaseName("MEMORY");
                    TCheck Out;
                    for (int32_t Key : Keys(D.N, PointQueries, 3)) {
                      Q->SetSQLText(UpdateSql + std::to_string(Key));
                      Q->ExecSQL();
                      Out.Rows += Q->RowsAffected64();
                    }
                    return Out;
                  }
#ifdef TOLVAN_BENCH_SQLITE
                  ,
                  [](const TData& D) {
                    TCheck Out;
                    for (int32_t Key : Keys(D.N, PointQueries, 3)) {
                      TRefStatement S(*D.Ref, UpdateSql + std::to_string(Key));
                      Out.Rows += RefChange(*S, *D.Ref);
                    }
                    return Out;
                  }
#endif
  });
  List.push_back(RangeChange("update-val", "UPDATE t SET val = val + 1", 2, 1.2, ExecQuery));
  List.push_back(RangeChange("update-grp", "UPDATE t SET grp = 999 - grp", 5, 2, ExecQuery));
  List.push_back(RangeChange("delete", "DELETE FROM t", 4, 1.2, ExecQuery));
  List.push_back(RangeChange("delete-record", "DELETE FROM t", 4, 1.5, ExecWithDeleteHandler));
  List.push_back(Query("top100", "SELECT TOP 100 id, grp, name, val FROM t ORDER BY name",
                       "SELECT id, grp, name, val FROM t ORDER BY name LIMIT 100", 2,
                       TUnit::TableRow, 2));
  List.push_back(Query("order", "SELECT id, grp, name, val FROM t ORDER BY name",
                       "SELECT id, grp, name, val FROM t ORDER BY name", 1.5, TUnit::ResultRow, 2));
  const std::string Join =
      "SELECT t.id, t.name, dim.label FROM t INNER JOIN dim ON t.grp = dim.grp";
  List.push_back(Query("join", Join, Join, 2, TUnit::ResultRow, -1));
  List.push_back(
      {"filter", "SELECT id, grp, name, val FROM t WHERE val > <0.9 N>", 1.5, TUnit::TableRow,
       TStart::Kept,
       [](const TData& D) {
         TCheck Out;
         QueryEngine(std::string(AllOfT) + " WHERE val > " + std::to_string(FilterBound(D.N)), Out,
                     -1);
         return Out;
       }
#ifdef TOLVAN_BENCH_SQLITE
       ,
       [](const TData& D) {
         TCheck Out;
         RefQuery(*D.Ref, std::string(AllOfT) + " WHERE val > " + std::to_string(FilterBound(D.N)),
                  Out, -1);
         return Out;
       }
#endif
      });
  const std::string Group = "SELECT grp, COUNT(*), SUM(val), AVG(val) FROM t GROUP BY grp";
  List.push_back(Query("group", Group, Group, 1, TUnit::TableRow, -1));
  // A table copied whole into another of its columns and indexes, made empty before each run.
  const std::string Copy = "INSERT INTO t2 SELECT * FROM t";
  List.push_back({"insert-select", Copy, 1.5, TUnit::ChangedRow, TStart::Kept,
                  [Copy](const TData&) {
                    TCheck Out;
                    Out.Rows = ExecEngine(Copy);
                    return Out;
                  }
#ifdef TOLVAN_BENCH_SQLITE
                  ,
                  [Copy](const TData& D) {
                    TRefStatement S(*D.Ref, Copy);
                    TCheck Out;
                    Out.Rows = RefChange(*S, *D.Ref);
                    return Out;
                  }
#endif
  });
  List.back().Target = "t2";
  List.back().UnitGrowth = 1.2;
  TWorkload Program{"program",
                    std::string(ProgramCreate) + "; " + ProgramInsert +
                        " x 10 000 by ParamByName; " + ProgramSelect +
                        " by FieldByName; DROP TABLE prog",
                    1.2,
                    TUnit::Statement,
                    TStart::Kept,
                    ProgramEngine
#ifdef TOLVAN_BENCH_SQLITE
                    ,
                    ProgramReference
#endif
  };
  Program.Statements = ProgramRows + 3;
  List.push_back(std::move(Program));

  // The shapes an index should serve, and the scans and joins beside them, on wide.
  TWorkload MinMax = WideQueries(
      "minmax", "SELECT MAX(id) FROM wide; SELECT MAX(grp) FROM wide; SELECT MIN(name) FROM wide",
      {{"SELECT MAX(id) FROM wide", "SELECT MAX(id) FROM wide"},
       {"SELECT MAX(grp) FROM wide", "SELECT MAX(grp) FROM wide"},
       {"SELECT MIN(name) FROM wide", "SELECT MIN(name) FROM wide"}},
      2, TUnit::Statement, -1, FlatRepeat);
  MinMax.Flat = true;
  List.push_back(std::move(MinMax));
  TWorkload MinMaxWhere = WideQueries(
      "minmax-where",
      "SELECT MAX(id) FROM wide WHERE id < 500; SELECT MIN(grp) FROM wide WHERE grp > 700; "
      "SELECT MIN(name) FROM wide WHERE name >= 'k'",
      {{"SELECT MAX(id) FROM wide WHERE id < 500", "SELECT MAX(id) FROM wide WHERE id < 500"},
       {"SELECT MIN(grp) FROM wide WHERE grp > 700", "SELECT MIN(grp) FROM wide WHERE grp > 700"},
       {"SELECT MIN(name) FROM wide WHERE name >= 'k'",
        "SELECT MIN(name) FROM wide WHERE name >= 'k'"}},
      2, TUnit::Statement, -1, FlatRepeat);
  MinMaxWhere.Flat = true;
  List.push_back(std::move(MinMaxWhere));
  TWorkload Top20 =
      WideQueries("top20-name", "SELECT TOP 20 id, grp, name, val FROM wide ORDER BY name DESC",
                  {{"SELECT TOP 20 id, grp, name, val FROM wide ORDER BY name DESC",
                    "SELECT id, grp, name, val FROM wide ORDER BY name DESC LIMIT 20"}},
                  2, TUnit::Statement, 2, FlatRepeat);
  Top20.Flat = true;
  List.push_back(std::move(Top20));
  TWorkload Top100 = WideQueries(
      "top100-grp", "SELECT TOP 100 id, grp, name, val FROM wide WHERE grp < 500 ORDER BY grp DESC",
      {{"SELECT TOP 100 id, grp, name, val FROM wide WHERE grp < 500 ORDER BY grp DESC",
        "SELECT id, grp, name, val FROM wide WHERE grp < 500 ORDER BY grp DESC LIMIT 100"}},
      2, TUnit::Statement, TFold(1, true), FlatRepeat);
  Top100.Flat = true;
  List.push_back(std::move(Top100));
  // The engine's LIKE respects case and SQLite's does not: SQLite's twin is GLOB, which does and
  // which its index on name serves.
  List.push_back(WideQuery(
      "like-prefix", "SELECT id, grp, name, val FROM wide WHERE name LIKE 'ab%'",
      "SELECT id, grp, name, val FROM wide WHERE name GLOB 'ab*'", 2, TUnit::ResultRow, -1));
  const std::string Distinct = "SELECT COUNT(DISTINCT grp) FROM wide";
  List.push_back(WideQuery("count-distinct", Distinct, Distinct, 1.5, TUnit::TableRow, -1));
  const std::string DistinctScan = "SELECT COUNT(DISTINCT cid), COUNT(DISTINCT city) FROM wide";
  List.push_back(
      WideQuery("count-distinct-scan", DistinctScan, DistinctScan, 1.5, TUnit::TableRow, -1));
  const std::string In = "SELECT id, grp, name, val FROM wide WHERE grp IN (SELECT grp FROM dim "
                         "WHERE label < 'd')";
  List.push_back(WideQuery("in-subquery", In, In, 1.2, TUnit::TableRow, -1));
  const std::string Group2 = "SELECT grp, cid, COUNT(*), SUM(val) FROM wide GROUP BY grp, cid";
  List.push_back(WideQuery("group2", Group2, Group2, 1, TUnit::TableRow, -1));
  List.push_back(WideQuery(
      "date-range", "SELECT COUNT(*), SUM(val) FROM wide WHERE d >= '1/1/2021' AND d < '7/1/2021'",
      "SELECT COUNT(*), SUM(val) FROM wide WHERE d >= '2021-01-01' AND d < '2021-07-01'", 1.2,
      TUnit::TableRow, -1));
  const std::string LeftJoin = "SELECT wide.id, wide.city, cities.cname FROM wide LEFT OUTER JOIN "
                               "cities ON wide.cid = cities.cid";
  List.push_back(WideQuery("left-join", LeftJoin, LeftJoin, 1.2, TUnit::ResultRow, -1));
  const std::string RangeDesc =
      "SELECT id, grp, name, val FROM wide WHERE grp < 500 ORDER BY grp DESC";
  List.push_back(WideQuery("range-desc", RangeDesc, RangeDesc, 1.2, TUnit::ResultRow, 1));
  const std::string JoinKey = "SELECT wide.id, d.label FROM wide INNER JOIN d ON wide.grp = d.grp";
  List.push_back(WideQuery("join-pk", JoinKey, JoinKey, 1.2, TUnit::ResultRow, -1));
  // No limit of its own: it stands for the peak memory of a sort an index could spare.
  const std::string OrderName = "SELECT id, grp, name, val FROM wide ORDER BY name";
  List.push_back(WideQuery("order-name", OrderName, OrderName, 0, TUnit::ResultRow, 2));
  return List;
}

// --- measuring ----------------------------------------------------------------------------------

struct TFigure {
  bool Ran = false;
  std::string Note; // why it did not run, or the error it met
  double Ms = 0;    // median per run
  int Runs = 0;
  TCheck Check;       // of the last run; for DML, Sum and Order check t afterwards
  int64_t Allocs = 0; // during the last timed run
};

double Median(std::vector<double> Times) {
  std::sort(Times.begin(), Times.end());
  return Times[Times.size() / 2];
}

double MsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start)
      .count();
}

std::string ErrorText(const std::exception& E) {
  if (const auto* T = dynamic_cast<const Exception*>(&E))
    return T->Message();
  return E.what();
}

// Setup (untimed) before each run; a warm-up run, then Runs timed runs (fewer when one is slow);
// the median. Allocations are counted during the timed runs when Count is set.
template <class S, class B> TFigure Measure(int Runs, bool Count, S&& Setup, B&& Body) {
  TFigure Out;
  try {
    Setup();
    // A slow warm-up run is the only run, so its allocations are counted as well.
    int64_t Before = bench::HeapAllocations();
    bench::SetAllocationCounting(Count);
    auto Start = std::chrono::steady_clock::now();
    Out.Check = Body();
    const double WarmMs = MsSince(Start);
    bench::SetAllocationCounting(false);
    Out.Allocs = bench::HeapAllocations() - Before;
    std::vector<double> Times;
    if (WarmMs > SlowRunMs)
      Times.push_back(WarmMs);
    for (int R = 0; R < Runs && WarmMs <= SlowRunMs; ++R) {
      Setup();
      Before = bench::HeapAllocations();
      bench::SetAllocationCounting(Count);
      Start = std::chrono::steady_clock::now();
      const TCheck Check = Body();
      const double Ms = MsSince(Start);
      bench::SetAllocationCounting(false);
      Out.Allocs = bench::HeapAllocations() - Before;
      if (!(Check == Out.Check))
        throw std::runtime_error("two runs gave different results");
      Times.push_back(Ms);
      if (Ms > SlowRunMs)
        break;
    }
    Out.Ran = true;
    Out.Runs = int(Times.size());
    Out.Ms = Median(std::move(Times));
  } catch (const std::exception& E) {
    bench::SetAllocationCounting(false);
    Out.Note = "error: " + ErrorText(E);
  }
  return Out;
}

// Runs F once, catching its failure into the figure.
template <class F> TFigure Once(bool Count, F&& Body) {
  TFigure Out;
  try {
    const int64_t Before = bench::HeapAllocations();
    bench::SetAllocationCounting(Count);
    const auto Start = std::chrono::steady_clock::now();
    Out.Check = Body();
    Out.Ms = MsSince(Start);
    bench::SetAllocationCounting(false);
    Out.Allocs = bench::HeapAllocations() - Before;
    Out.Ran = true;
    Out.Runs = 1;
  } catch (const std::exception& E) {
    bench::SetAllocationCounting(false);
    Out.Note = "error: " + ErrorText(E);
  }
  return Out;
}

// --- running a single case under its cap ---------------------------------------------------------
//
// A statement cannot be stopped from inside, so a single case runs in a child process that the
// parent kills once the cap has passed. The figure comes back through a pipe:
//
//   offset  width  field
//   0       8      Ms (double)
//   8       8      Check.Rows
//   16      8      Check.Sum
//   24      8      Check.Order
//   32      8      Allocs
//   40      4      the note's length, then its bytes; 0 when the run succeeded

bool WriteAll(int Fd, const void* Data, size_t Size) {
  const char* P = static_cast<const char*>(Data);
  while (Size > 0) {
    const ssize_t Done = ::write(Fd, P, Size);
    if (Done <= 0)
      return false;
    P += Done;
    Size -= size_t(Done);
  }
  return true;
}

template <class B> TFigure Capped(double CapMs, bool Count, B&& Body) {
  TFigure Out;
  int Fds[2];
  if (::pipe(Fds) != 0) {
    Out.Note = "error: no pipe";
    return Out;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t Child = ::fork();
  if (Child < 0) {
    ::close(Fds[0]);
    ::close(Fds[1]);
    Out.Note = "error: no child process";
    return Out;
  }
  if (Child == 0) {
    ::close(Fds[0]);
    const TFigure F = Once(Count, Body);
    char Head[44];
    const uint32_t NoteLength = F.Ran ? 0 : uint32_t(F.Note.size());
    std::memcpy(Head, &F.Ms, 8);
    std::memcpy(Head + 8, &F.Check.Rows, 8);
    std::memcpy(Head + 16, &F.Check.Sum, 8);
    std::memcpy(Head + 24, &F.Check.Order, 8);
    std::memcpy(Head + 32, &F.Allocs, 8);
    std::memcpy(Head + 40, &NoteLength, 4);
    const bool Written =
        WriteAll(Fds[1], Head, sizeof Head) && WriteAll(Fds[1], F.Note.data(), NoteLength);
    ::_exit(Written ? 0 : 1);
  }
  ::close(Fds[1]);
  std::string Bytes;
  const auto Start = std::chrono::steady_clock::now();
  for (;;) {
    const int Left = int(CapMs - MsSince(Start));
    pollfd P{Fds[0], POLLIN, 0};
    if (Left <= 0 || ::poll(&P, 1, Left) == 0) {
      ::kill(Child, SIGKILL);
      Bytes.clear();
      Out.Note = "stopped at " + std::to_string(int(CapMs / 1000)) + " s";
      break;
    }
    char Buffer[4096];
    const ssize_t Got = ::read(Fds[0], Buffer, sizeof Buffer);
    if (Got <= 0)
      break;
    Bytes.append(Buffer, size_t(Got));
  }
  ::close(Fds[0]);
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  if (!Out.Note.empty())
    return Out;
  uint32_t NoteLength = 0;
  if (Bytes.size() < 44 ||
      (std::memcpy(&NoteLength, Bytes.data() + 40, 4), Bytes.size() != 44 + size_t(NoteLength))) {
    Out.Note = "error: the run ended without a result";
    return Out;
  }
  if (NoteLength > 0) {
    Out.Note = Bytes.substr(44);
    return Out;
  }
  std::memcpy(&Out.Ms, Bytes.data(), 8);
  std::memcpy(&Out.Check.Rows, Bytes.data() + 8, 8);
  std::memcpy(&Out.Check.Sum, Bytes.data() + 16, 8);
  std::memcpy(&Out.Check.Order, Bytes.data() + 24, 8);
  std::memcpy(&Out.Allocs, Bytes.data() + 32, 8);
  Out.Ran = true;
  Out.Runs = 1;
  return Out;
}

std::string SizeLabel(int64_t N) {
  if (N >= 1000000 && N % 1000000 == 0)
    return std::to_string(N / 1000000) + "M";
  return N % 1000 == 0 ? std::to_string(N / 1000) + "k" : std::to_string(N);
}

std::string LimitText(double Limit) {
  if (Limit <= 0)
    return "-";
  char Text[16];
  std::snprintf(Text, sizeof Text, "%gx", Limit);
  return Text;
}

bool Differ(const TFigure& E, const TFigure& R) { return E.Ran && R.Ran && !(E.Check == R.Check); }

std::string DifferText(const TFigure& E, const TFigure& R) {
  char Text[160];
  std::snprintf(Text, sizeof Text, "RESULTS DIFFER (rows %lld, %lld; checksums %016llx, %016llx)",
                static_cast<long long>(E.Check.Rows), static_cast<long long>(R.Check.Rows),
                static_cast<unsigned long long>(E.Check.Sum ^ E.Check.Order),
                static_cast<unsigned long long>(R.Check.Sum ^ R.Check.Order));
  return Text;
}

struct TResult {
  int32_t N = 0;
  TFigure Engine, Reference;
};

double Ratio(const TResult& R) {
  return R.Engine.Ran && R.Reference.Ran && R.Reference.Ms > 0 ? R.Engine.Ms / R.Reference.Ms : 0;
}

int64_t Units(const TWorkload& W, const TResult& R) {
  switch (W.Per) {
  case TUnit::ResultRow:
  case TUnit::ChangedRow:
    return R.Engine.Check.Rows;
  case TUnit::Query:
    return PointQueries;
  case TUnit::TableRow:
    return R.N;
  case TUnit::Statement:
    return W.Statements;
  }
  return 0;
}

// A flat workload's time over its time at the smallest size (Smallest), past the noise.
bool NotFlat(const TWorkload& W, const TResult& R, const TResult* Smallest) {
  return W.Flat && Smallest && Smallest != &R && Smallest->Engine.Ran && R.Engine.Ran &&
         R.Engine.Ms > FlatNoise * Smallest->Engine.Ms;
}

// The engine's time per unit of the workload, in microseconds; 0 without units.
double MicrosPerUnit(const TWorkload& W, const TResult& R) {
  const int64_t U = Units(W, R);
  return R.Engine.Ran && U > 0 ? R.Engine.Ms * 1000.0 / double(U) : 0;
}

// A workload whose time per unit must stay flat, grown past its limit over the smallest size's.
bool UnitGrown(const TWorkload& W, const TResult& R, const TResult* Smallest) {
  if (W.UnitGrowth <= 0 || !Smallest || Smallest == &R)
    return false;
  const double First = MicrosPerUnit(W, *Smallest);
  return First > 0 && MicrosPerUnit(W, R) > W.UnitGrowth * First;
}

// Over the limit, or a failure or a mismatch, or growing where it should stay flat: what needs
// looking at.
const char* Flag(const TWorkload& W, const TResult& R, const TResult* Smallest) {
  if (!R.Engine.Ran)
    return "FAILED";
  if (Differ(R.Engine, R.Reference))
    return "RESULTS DIFFER";
  const bool Over = W.Limit > 0 && Ratio(R) > W.Limit;
  if (NotFlat(W, R, Smallest) || UnitGrown(W, R, Smallest))
    return Over ? "OVER, NOT FLAT" : "NOT FLAT";
  return Over ? "OVER" : "";
}

void PrintLine(const TWorkload& W, const TResult& R, const TResult* Smallest) {
  std::printf("%-14s %6s |", W.Name, SizeLabel(R.N).c_str());
  if (R.Engine.Ran) {
    const int64_t U = Units(W, R);
    std::printf(" engine %10.3f ms", R.Engine.Ms);
    if (U > 0)
      std::printf(" %7.2f allocs/%s", double(R.Engine.Allocs) / double(U), UnitName(W.Per));
    if (W.UnitGrowth > 0)
      std::printf(" %8.3f us/%s", MicrosPerUnit(W, R), UnitName(W.Per));
  } else {
    std::printf(" engine %s", R.Engine.Note.c_str());
  }
  if (R.Reference.Ran)
    std::printf(" | SQLite %10.3f ms", R.Reference.Ms);
  else if (!R.Reference.Note.empty())
    std::printf(" | SQLite %s", R.Reference.Note.c_str());
  if (Ratio(R) > 0)
    std::printf(" | x%.2f (limit %s)", Ratio(R), LimitText(W.Limit).c_str());
  if (R.Engine.Ran)
    std::printf(" | %lld rows", static_cast<long long>(R.Engine.Check.Rows));
  if (Differ(R.Engine, R.Reference))
    std::printf(" | %s", DifferText(R.Engine, R.Reference).c_str());
  const char* F = Flag(W, R, Smallest);
  if (*F && !Differ(R.Engine, R.Reference))
    std::printf(" | %s", F);
  if (R.Engine.Ran && R.Engine.Runs < DefaultRuns)
    std::printf(" | %d run(s)", R.Engine.Runs);
  std::printf("\n");
  std::fflush(stdout);
}

// --- the single cases ---------------------------------------------------------------------------

struct TSingle {
  const char* Name;
  const char* What;           // the statement, as shown
  std::vector<int32_t> Sizes; // ascending
  double CapMs;               // the largest size's limit in ms (0: none)
  bool Linear;                // time per item at most 2x the smallest size's
  std::function<std::string(int32_t Size, int32_t N)> Sql;
};

// A comma join of Tables tables j1.. of 10 rows (a, b with b = a), WHERE holding j(i).b =
// j(i+1).a, so only the chain of equalities, not the text, gives the plan. Adversarial: FROM lists
// every other table of the chain first (j1, j3, ..., j2, j4, ...), so the first half has no
// equality among itself. Otherwise FROM lists them in a shuffled order and WHERE in another.
std::string ChainJoin(int32_t Tables, bool Adversarial) {
  std::mt19937 Random{uint32_t(Tables)};
  std::vector<int32_t> From, Links(static_cast<size_t>(Tables - 1));
  if (Adversarial) {
    for (int32_t First : {1, 2})
      for (int32_t I = First; I <= Tables; I += 2)
        From.push_back(I);
  } else {
    for (int32_t I = 1; I <= Tables; ++I)
      From.push_back(I);
  }
  for (int32_t I = 0; I + 1 < Tables; ++I)
    Links[size_t(I)] = I + 1;
  if (!Adversarial) {
    std::shuffle(From.begin(), From.end(), Random);
    std::shuffle(Links.begin(), Links.end(), Random);
  }
  std::string Sql = "SELECT j1.a, j" + std::to_string(Tables) + ".b FROM ";
  for (size_t I = 0; I < From.size(); ++I)
    Sql += (I ? ", j" : "j") + std::to_string(From[I]);
  for (size_t I = 0; I < Links.size(); ++I)
    Sql += (I ? " AND j" : " WHERE j") + std::to_string(Links[I]) + ".b = j" +
           std::to_string(Links[I] + 1) + ".a";
  return Sql;
}

constexpr int32_t ChainTables = 14;

void MakeChainTables() {
  for (int32_t J = 1; J <= ChainTables; ++J) {
    const std::string Name = "j" + std::to_string(J);
    ExecEngine("DROP TABLE " + Name);
    ExecEngine("CREATE TABLE " + Name + " (a INTEGER, b INTEGER)");
    for (int32_t A = 1; A <= 10; ++A)
      ExecEngine("INSERT INTO " + Name + " VALUES (" + std::to_string(A) + ", " +
                 std::to_string(A) + ")");
  }
}

#ifdef TOLVAN_BENCH_SQLITE
void MakeReferenceChainTables(bench::TSqliteReference& Ref) {
  for (int32_t J = 1; J <= ChainTables; ++J) {
    const std::string Name = "j" + std::to_string(J);
    Ref.Exec("DROP TABLE IF EXISTS " + Name);
    Ref.Exec("CREATE TABLE " + Name + " (a INTEGER, b INTEGER)");
    for (int32_t A = 1; A <= 10; ++A)
      Ref.Exec("INSERT INTO " + Name + " VALUES (" + std::to_string(A) + ", " + std::to_string(A) +
               ")");
  }
}
#endif

// Count integer constants, drawn over 1..2N so that about half are ids of t.
std::string InList(int32_t Count, int32_t N) {
  std::mt19937 Random{uint32_t(Count)};
  std::string Sql = "SELECT id FROM t WHERE id IN (";
  Sql.reserve(size_t(Count) * 8 + 64);
  for (int32_t I = 0; I < Count; ++I) {
    if (I)
      Sql += ", ";
    Sql += std::to_string(1 + Random() % (uint32_t(N) * 2u));
  }
  return Sql + ")";
}

// Count columns of grp under names of their own, over ten rows of dim. Integers keep 10 000 of
// them within the engine's record size (65 535 bytes), which text columns would pass.
std::string ManyColumns(int32_t Count) {
  std::string Sql = "SELECT ";
  for (int32_t I = 0; I < Count; ++I) {
    if (I)
      Sql += ", ";
    Sql += "grp AS c" + std::to_string(I);
  }
  return Sql + " FROM dim WHERE grp < 10";
}

std::vector<TSingle> Singles() {
  return {
      {"join14",
       "SELECT ... FROM j1, j3, ..., j2, j4, ... WHERE j<i>.b = j<i+1>.a AND ... (tables)",
       {6, 10, 14},
       100,
       false,
       [](int32_t Size, int32_t) { return ChainJoin(Size, true); }},
      {"join14sh",
       "SELECT ... FROM j<shuffled>, ... WHERE j<i>.b = j<i+1>.a AND ... (tables)",
       {6, 10, 14},
       100,
       false,
       [](int32_t Size, int32_t) { return ChainJoin(Size, false); }},
      {"in-list",
       "SELECT id FROM t WHERE id IN (<constants>)",
       {100, 1000, 25000, 100000, 200000},
       200,
       true,
       [](int32_t Size, int32_t N) { return InList(Size, N); }},
      {"columns",
       "SELECT grp AS c0, grp AS c1, ... FROM dim WHERE grp < 10 (columns)",
       {1000, 4000, 10000},
       0,
       true,
       [](int32_t Size, int32_t) { return ManyColumns(Size); }},
  };
}

struct TSingleResult {
  int32_t Size = 0;
  TFigure Engine, Reference;
  std::string Skipped; // why it did not run
};

// The case's flag at one size, given its smallest size's result.
const char* SingleFlag(const TSingle& C, const TSingleResult& R, const TSingleResult& First,
                       bool Largest) {
  if (!R.Skipped.empty())
    return "SKIPPED";
  if (R.Engine.Note.starts_with("stopped"))
    return "OVER (stopped)";
  if (!R.Engine.Ran)
    return "FAILED";
  if (Differ(R.Engine, R.Reference))
    return "RESULTS DIFFER";
  if (Largest && C.CapMs > 0 && R.Engine.Ms > C.CapMs)
    return "OVER";
  if (C.Linear && First.Engine.Ran && First.Engine.Ms > 0 && &R != &First &&
      (R.Engine.Ms / R.Size) / (First.Engine.Ms / First.Size) > 2)
    return "NOT LINEAR";
  return "";
}

std::string MsText(const TFigure& F) {
  if (F.Note.starts_with("stopped"))
    return ">" + std::to_string(int(SingleCapMs));
  if (!F.Ran)
    return F.Note.empty() ? "-" : "error";
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.1f", F.Ms);
  return Text;
}

} // namespace

namespace {

// The command line: [--large] [--peak engine|sqlite] [name[,name...] [size]].
struct TArgs {
  bool Large = false;
  std::string Peak; // "engine" or "sqlite": one workload's peak memory on that side alone
  std::string Only; // as given
  std::vector<std::string> Names;
  int32_t Size = 0;

  bool Named(std::string_view Name) const {
    return Names.empty() || std::find(Names.begin(), Names.end(), Name) != Names.end();
  }
  // One name alone runs ten times as often, for a profiler.
  bool Alone() const { return Names.size() == 1; }
};

TArgs ParseArgs(int Argc, char** Argv) {
  TArgs A;
  for (int I = 1; I < Argc; ++I) {
    const std::string_view Arg = Argv[I];
    if (Arg == "--large")
      A.Large = true;
    else if (Arg == "--peak" && I + 1 < Argc)
      A.Peak = Argv[++I];
    else if (A.Only.empty())
      A.Only = Arg;
    else
      A.Size = std::max(1, std::atoi(Argv[I]));
  }
  for (size_t Start = 0; Start < A.Only.size();) {
    size_t End = A.Only.find(',', Start);
    if (End == std::string::npos)
      End = A.Only.size();
    if (End > Start)
      A.Names.push_back(A.Only.substr(Start, End - Start));
    Start = End + 1;
  }
  return A;
}

// The process's resident memory in MB from /proc/self/status: Key "VmRSS" (now) or "VmHWM" (the
// peak); -1 when it cannot be read.
double StatusMb(const char* Key) {
  std::FILE* F = std::fopen("/proc/self/status", "r");
  if (!F)
    return -1;
  char Line[256];
  double Mb = -1;
  const size_t KeyLength = std::strlen(Key);
  while (std::fgets(Line, sizeof Line, F))
    if (std::strncmp(Line, Key, KeyLength) == 0 && Line[KeyLength] == ':') {
      Mb = std::atof(Line + KeyLength + 1) / 1024.0;
      break;
    }
  std::fclose(F);
  return Mb;
}

// Peak resident memory of one workload on one side alone, in a process of its own: only that
// side's tables are made, the generated rows are freed, the peak mark is reset, and the workload
// runs once. The peak printed holds the tables, which stay resident, and what the statement adds.
int RunPeak(const TWorkload& W, const TArgs& Args, TData& D) {
  const bool Engine = Args.Peak == "engine";
  if (!Engine && Args.Peak != "sqlite") {
    std::fprintf(stderr, "--peak takes engine or sqlite\n");
    return 2;
  }
#ifndef TOLVAN_BENCH_SQLITE
  if (!Engine) {
    std::fprintf(stderr, "no reference database in this build\n");
    return 2;
  }
#endif
  D.N = Args.Size > 0 ? std::max(1000, Args.Size) : LargeRows;
  D.Rows = MakeRows(D.N);
  if (Engine) {
    MakeEngineDim();
    MakeEngineSmallTables();
    if (W.Wide)
      MakeEngineWide(D.Rows);
    else
      MakeEngineT(D.Rows);
  }
#ifdef TOLVAN_BENCH_SQLITE
  else {
    MakeReferenceDim(*D.Ref);
    MakeReferenceSmallTables(*D.Ref);
    if (W.Wide)
      MakeReferenceWide(*D.Ref, D.Rows);
    else
      MakeReferenceT(*D.Ref, D.Rows);
  }
#endif
  std::vector<TRow>().swap(D.Rows);
  ::malloc_trim(0);
  const double Making = StatusMb("VmHWM");
  const double Tables = StatusMb("VmRSS");
  // Writing 5 to clear_refs sets the peak mark back to the resident size now.
  bool Reset = false;
  if (std::FILE* F = std::fopen("/proc/self/clear_refs", "w")) {
    Reset = std::fputs("5", F) >= 0;
    Reset = std::fclose(F) == 0 && Reset;
  }
  const TFigure Run = Once(false, [&] {
#ifdef TOLVAN_BENCH_SQLITE
    return Engine ? W.Engine(D) : W.Reference(D);
#else
    return W.Engine(D);
#endif
  });
  const double Peak = StatusMb("VmHWM");
  std::printf("%s %s %s: %s", W.Name, SizeLabel(D.N).c_str(), Engine ? "engine" : "SQLite",
              Run.Ran ? "" : Run.Note.c_str());
  if (Run.Ran)
    std::printf("%.1f ms, %lld rows", Run.Ms, static_cast<long long>(Run.Check.Rows));
  std::printf("\n  peak resident while the tables were made %.1f MB, resident with them made "
              "%.1f MB; peak during the statement %.1f MB%s\n",
              Making, Tables, Peak,
              Reset ? "" : " (the mark could not be reset: the whole process's peak)");
  return Run.Ran ? 0 : 1;
}

void RunSingles(const std::vector<const TSingle*>& Run, const TArgs& Args, TData& D,
                std::vector<std::vector<TSingleResult>>& Results) {
  MakeChainTables();
#ifdef TOLVAN_BENCH_SQLITE
  MakeReferenceChainTables(*D.Ref);
#endif
  std::printf("\nsingle cases (once each; t of %s rows)\n", SizeLabel(D.N).c_str());
  for (size_t I = 0; I < Run.size(); ++I) {
    const TSingle& C = *Run[I];
    std::vector<int32_t> Sizes = C.Sizes;
    if (Args.Size > 0)
      Sizes = {Args.Size};
    bool Skip = false;
    for (int32_t Size : Sizes) {
      TSingleResult R;
      R.Size = Size;
      if (Skip) {
        R.Skipped = "skipped (over " + std::to_string(int(SingleCapMs / 1000)) + " s)";
      } else {
        const std::string Sql = C.Sql(Size, D.N);
        auto Engine = [&] {
          TCheck Out;
          QueryEngine(Sql, Out, -1);
          return Out;
        };
        // The child's copy-on-write faults weigh on a short run's time: one that ends within a
        // second is timed again here. A case named alone is for a profiler, which wants it whole.
        if (!Args.Alone()) {
          R.Engine = Capped(SingleCapMs, true, Engine);
          if (R.Engine.Ran && R.Engine.Ms < 1000)
            R.Engine = Once(true, Engine);
        } else {
          R.Engine = Once(true, Engine);
        }
#ifdef TOLVAN_BENCH_SQLITE
        R.Reference = Once(false, [&] {
          TCheck Out;
          RefQuery(*D.Ref, Sql, Out, -1);
          return Out;
        });
#endif
        Skip = R.Engine.Note.starts_with("stopped");
      }
      std::printf("%-8s %7s |", C.Name, SizeLabel(Size).c_str());
      if (!R.Skipped.empty())
        std::printf(" %s", R.Skipped.c_str());
      else {
        if (R.Engine.Ran)
          std::printf(" engine %10.1f ms, %lld allocs, %lld rows", R.Engine.Ms,
                      static_cast<long long>(R.Engine.Allocs),
                      static_cast<long long>(R.Engine.Check.Rows));
        else
          std::printf(" engine %s", R.Engine.Note.c_str());
        if (R.Reference.Ran)
          std::printf(" | SQLite %10.1f ms", R.Reference.Ms);
        else if (!R.Reference.Note.empty())
          std::printf(" | SQLite %s", R.Reference.Note.c_str());
        if (Differ(R.Engine, R.Reference))
          std::printf(" | %s", DifferText(R.Engine, R.Reference).c_str());
      }
      std::printf("\n");
      std::fflush(stdout);
      Results[I].push_back(std::move(R));
    }
  }
}

void PrintSummary(const std::vector<const TWorkload*>& Run,
                  const std::vector<std::vector<TResult>>& Results,
                  const std::vector<const TSingle*>& RunSingle,
                  const std::vector<std::vector<TSingleResult>>& SingleResults) {
  if (!Run.empty()) {
    std::printf("\nsummary: engine time over SQLite's, its limit, and a flag: OVER the limit, "
                "FAILED, RESULTS DIFFER, NOT FLAT (over %gx the smallest size's time where the "
                "time should not grow with the table)\n",
                FlatNoise);
    std::printf("%-14s %6s %8s %6s  %s\n", "workload", "size", "ratio", "limit", "flag");
  }
  for (size_t I = 0; I < Run.size(); ++I)
    for (const TResult& R : Results[I]) {
      const double X = Ratio(R);
      char RatioText[16] = "-";
      if (X > 0)
        std::snprintf(RatioText, sizeof RatioText, "%.2f", X);
      std::printf("%-14s %6s %8s %6s  %s\n", Run[I]->Name, SizeLabel(R.N).c_str(), RatioText,
                  LimitText(Run[I]->Limit).c_str(), Flag(*Run[I], R, &Results[I].front()));
    }
  if (RunSingle.empty())
    return;
  std::printf("\nsingle cases: engine and SQLite ms, engine ms per 1 000 items, limit, flag "
              "(OVER the time limit, NOT LINEAR: per item over 2x the smallest size's, SKIPPED)\n");
  std::printf("%-8s %7s %10s %10s %10s %8s  %s\n", "case", "size", "engine", "SQLite", "per 1k",
              "limit", "flag");
  for (size_t I = 0; I < RunSingle.size(); ++I) {
    const TSingle& C = *RunSingle[I];
    const std::vector<TSingleResult>& Rs = SingleResults[I];
    for (size_t S = 0; S < Rs.size(); ++S) {
      const TSingleResult& R = Rs[S];
      char PerK[32] = "-";
      if (R.Engine.Ran && C.Linear)
        std::snprintf(PerK, sizeof PerK, "%.3f", R.Engine.Ms * 1000.0 / R.Size);
      std::string Limit = C.Linear ? "linear" : "-";
      if (C.CapMs > 0 && S + 1 == Rs.size())
        Limit = (C.Linear ? "lin, " : "") + std::string("<") + std::to_string(int(C.CapMs)) + "ms";
      std::printf("%-8s %7s %10s %10s %10s %8s  %s\n", C.Name, SizeLabel(R.Size).c_str(),
                  R.Skipped.empty() ? MsText(R.Engine).c_str() : "-",
                  R.Skipped.empty() ? MsText(R.Reference).c_str() : "-", PerK, Limit.c_str(),
                  R.Skipped.empty() ? SingleFlag(C, R, Rs[0], S + 1 == Rs.size())
                                    : R.Skipped.c_str());
    }
  }
}

// Checks t (or the table given) on both engines after a DML workload, outside the timing: its
// rows and checksum join the figure's, so a statement that changed the wrong rows shows as a
// difference.
void CheckTableAfter(TResult& R, TData& D, const std::string& AllOfTable = AllOfT) {
  if (R.Engine.Ran) {
    try {
      TCheck T;
      QueryEngine(AllOfTable, T, -1);
      R.Engine.Check.Sum = T.Sum;
      R.Engine.Check.Order = uint64_t(T.Rows);
    } catch (const std::exception& E) {
      R.Engine.Note = "error reading t: " + ErrorText(E);
      R.Engine.Ran = false;
    }
  }
#ifdef TOLVAN_BENCH_SQLITE
  if (R.Reference.Ran) {
    TCheck T;
    RefQuery(*D.Ref, AllOfTable, T, -1);
    R.Reference.Check.Sum = T.Sum;
    R.Reference.Check.Order = uint64_t(T.Rows);
  }
#else
  (void)D;
#endif
}

// Ratios near a limit swing on a busy machine: the load at the start goes with the figures.
void PrintLoad() {
  double Load = 0;
  if (std::FILE* F = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(F, "%lf", &Load) != 1)
      Load = -1;
    std::fclose(F);
  }
  const unsigned Cores = std::thread::hardware_concurrency();
  if (Load >= 0)
    std::printf("load average %.1f on %u cores%s\n", Load, Cores,
                Cores > 0 && Load > Cores / 2.0 ? ": a busy machine, the figures swing" : "");
}

} // namespace

int main(int Argc, char** Argv) {
  bench::SetAllocationCounting(false);
  const TArgs Args = ParseArgs(Argc, Argv);
  TComponentRegistriesScope Registries;
  InitSQLLayer();
  const std::vector<TWorkload> All = Workloads();
  const std::vector<TSingle> AllSingles = Singles();
  std::vector<const TWorkload*> Run;
  for (const TWorkload& W : All)
    if (Args.Named(W.Name))
      Run.push_back(&W);
  std::vector<const TSingle*> RunSingle;
  for (const TSingle& C : AllSingles)
    if (Args.Named(C.Name) && Args.Peak.empty())
      RunSingle.push_back(&C);
  if (Run.empty() && RunSingle.empty()) {
    std::fprintf(stderr, "unknown workload \"%s\"; the workloads:\n", Args.Only.c_str());
    for (const TWorkload& W : All)
      std::fprintf(stderr, "  %-14s %s\n", W.Name, W.Sql.c_str());
    for (const TSingle& C : AllSingles)
      std::fprintf(stderr, "  %-14s %s\n", C.Name, C.What);
    return 2;
  }
  std::vector<int32_t> Sizes = {20000, 200000};
  if (Args.Large)
    Sizes.push_back(LargeRows);
  if (Args.Size > 0 && !Run.empty())
    Sizes = {std::max(1000, Args.Size)};
  const int Runs = Args.Alone() ? DefaultRuns * 10 : DefaultRuns;

  TData D;
#ifdef TOLVAN_BENCH_SQLITE
  bench::TSqliteReference Ref;
  D.Ref = &Ref;
  std::printf("sqlbench; reference: SQLite %s in memory\n", bench::TSqliteReference::Version());
#else
  std::printf("sqlbench; no reference database in this build\n");
#endif
  PrintLoad();
  if (!Args.Peak.empty()) {
    if (Run.size() != 1) {
      std::fprintf(stderr, "--peak takes one workload\n");
      return 2;
    }
    return RunPeak(*Run.front(), Args, D);
  }
  if (!Run.empty())
    std::printf("workloads: median ms of %d runs after a warm-up (%d at 1M rows); engine "
                "allocations per unit\n",
                Runs, Args.Alone() ? Runs : LargeRuns);
  MakeEngineDim();
  MakeEngineSmallTables();
#ifdef TOLVAN_BENCH_SQLITE
  MakeReferenceDim(Ref);
  MakeReferenceSmallTables(Ref);
#endif
  std::vector<std::vector<TResult>> Results(Run.size());
  const std::vector<TRow> NoRows;
  // Whether t holds D.Rows as made; a DML run leaves it changed. Whether wide does (no workload
  // changes it).
  bool Kept = false;
  bool WideKept = false;
  auto MakeT = [&](const std::vector<TRow>& Rows) {
    MakeEngineT(Rows);
#ifdef TOLVAN_BENCH_SQLITE
    MakeReferenceT(Ref, Rows);
#endif
  };
  for (int32_t N : Sizes) {
    if (Run.empty())
      break;
    // Remaking a table of a million rows for every DML run costs seconds: fewer runs there.
    const int SizeRuns = N >= LargeRows && !Args.Alone() ? LargeRuns : Runs;
    [[maybe_unused]] const int RefRuns = N >= LargeRows ? LargeRuns : DefaultRuns;
    D.N = N;
    D.Rows = MakeRows(N);
    Kept = false;
    WideKept = false;
    for (size_t I = 0; I < Run.size(); ++I) {
      const TWorkload& W = *Run[I];
      TResult R;
      R.N = N;
      if (W.Start == TStart::Kept) {
        if (W.Wide && !WideKept) {
          MakeEngineWide(D.Rows);
#ifdef TOLVAN_BENCH_SQLITE
          MakeReferenceWide(Ref, D.Rows);
#endif
          WideKept = true;
        } else if (!W.Wide && !Kept) {
          MakeT(D.Rows);
          Kept = true;
        }
        const std::string Target = W.Target ? W.Target : "";
        R.Engine = Measure(
            SizeRuns, true,
            [&] {
              if (W.Target)
                MakeEngineTarget(Target);
            },
            [&] { return W.Engine(D); });
#ifdef TOLVAN_BENCH_SQLITE
        R.Reference = Measure(
            RefRuns, false,
            [&] {
              if (W.Target)
                MakeReferenceTarget(Ref, Target);
            },
            [&] { return W.Reference(D); });
#endif
        if (W.Target)
          CheckTableAfter(R, D, "SELECT id, grp, name, val FROM " + Target);
      } else {
        Kept = false;
        const std::vector<TRow>& Start = W.Start == TStart::Empty ? NoRows : D.Rows;
        R.Engine = Measure(
            SizeRuns, true, [&] { MakeEngineT(Start); }, [&] { return W.Engine(D); });
#ifdef TOLVAN_BENCH_SQLITE
        R.Reference = Measure(
            RefRuns, false, [&] { MakeReferenceT(Ref, Start); }, [&] { return W.Reference(D); });
#endif
        CheckTableAfter(R, D);
      }
      PrintLine(W, R, Results[I].empty() ? nullptr : &Results[I].front());
      Results[I].push_back(std::move(R));
    }
  }
  std::vector<std::vector<TSingleResult>> SingleResults(RunSingle.size());
  if (!RunSingle.empty()) {
    // The largest size's t, as made.
    if (!Kept || D.N != Sizes.back()) {
      D.N = Sizes.back();
      D.Rows = MakeRows(D.N);
      MakeT(D.Rows);
    }
    RunSingles(RunSingle, Args, D, SingleResults);
  }
  PrintSummary(Run, Results, RunSingle, SingleResults);
  return 0;
}
