// Kept statements against definition changes between their runs: SELECT, INSERT, UPDATE and
// DELETE texts with parameters, each prepared once on a query of its own and run many times with
// new values, while another query changes the table between runs: columns added, dropped and
// re-added (so positions shift), a column's size and type changed, indexes on name made and
// dropped (a unique one too), and the table dropped or renamed away and made again with another
// column order.
//
// After every run the kept statement's answer must be the one a statement made afresh gives: a
// SELECT's rows and field definitions (or its error code) equal those of a new query whose text
// carries the values as literals; after an INSERT, UPDATE or DELETE the table's whole content
// equals a model of the rows and RowsAffected the model's count. A kept statement must hold
// nothing that refuses the DDL, and while the table is missing it fails with the code a new
// statement fails with.
//
// Below the random runs, one small test for each fault these runs once found: a prepared SELECT
// that kept its table open (and so refused ALTER, DROP and RENAME TABLE), a prepared SELECT that
// kept a renamed column's old name, a kept INSERT that wrote by its first run's field numbers,
// and a kept INSERT that made its dropped table again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include "classlib/DBFields.h"
#include "components/TolvanQuery.h"
#include "foundation/TolvanExcept.h"
#include "sql/TolvanAO.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

constexpr int32_t ErrUniqueViolated = 30320;

constexpr int32_t Groups = 10;

// A value as the table shows it, in one canonical text per kind; nullopt is NULL.
using TCell = std::optional<std::string>;

enum class TKind { Int, Float, Text };

struct TColumn {
  std::string Name;
  TKind Kind = TKind::Int;
  int32_t Size = 0; // text columns
  TCell Default;
};

using TRow = std::map<std::string, TCell>;

std::string FloatText(double V) {
  char Buffer[64];
  std::snprintf(Buffer, sizeof Buffer, "%.4f", V);
  return Buffer;
}

TCell CellOf(const TField& F) {
  if (F.IsNull())
    return std::nullopt;
  switch (F.DataType()) {
  case ftFloat:
  case ftCurrency:
    return FloatText(F.AsFloat());
  case ftSmallint:
  case ftInteger:
  case ftWord:
  case ftLargeint:
    return std::to_string(F.AsLargeInt());
  default:
    return std::string(F.AsString());
  }
}

std::string Show(const TCell& C) { return C ? *C : "NULL"; }

// A dataset's field definitions, then its rows from the first, one a line.
std::string Dump(TDataSet& D, int32_t* RowCount = nullptr) {
  std::string Out;
  for (int32_t I = 0; I < D.Fields().Count(); ++I) {
    const TField& F = D.Fields()[I];
    Out += (I ? "," : "") + F.FieldName() + ":" + std::to_string(int(F.DataType())) + ":" +
           std::to_string(F.Size());
  }
  Out += "\n";
  int32_t Count = 0;
  for (D.First(); !D.Eof(); D.Next(), ++Count) {
    for (int32_t I = 0; I < D.Fields().Count(); ++I)
      Out += (I ? "|" : "") + Show(CellOf(D.Fields()[I]));
    Out += "\n";
  }
  if (RowCount)
    *RowCount = Count;
  return Out;
}

// The first line where two dumps differ, for a readable failure.
std::string FirstDifference(const std::string& A, const std::string& B) {
  size_t Line = 0, Start = 0;
  for (;; ++Line) {
    const size_t EndA = A.find('\n', Start), EndB = B.find('\n', Start);
    const std::string LA = A.substr(Start, EndA == std::string::npos ? EndA : EndA - Start);
    const std::string LB = B.substr(Start, EndB == std::string::npos ? EndB : EndB - Start);
    if (LA != LB || EndA == std::string::npos || EndB == std::string::npos)
      return "line " + std::to_string(Line) + ":\n  " + LA + "\n  " + LB;
    Start = EndA + 1;
  }
}

using TArg = std::variant<int64_t, double, std::string>;
using TArgs = std::vector<std::pair<std::string, TArg>>;

std::string Literal(const TArg& A) {
  if (const int64_t* I = std::get_if<int64_t>(&A))
    return std::to_string(*I);
  if (const double* D = std::get_if<double>(&A))
    return "(" + FloatText(*D) + ")";
  return "'" + std::get<std::string>(A) + "'";
}

// Text with every ":name" of Args replaced by its literal.
std::string WithLiterals(const std::string& Text, const TArgs& Args) {
  std::string Out;
  for (size_t I = 0; I < Text.size();) {
    if (Text[I] != ':') {
      Out += Text[I++];
      continue;
    }
    size_t End = I + 1;
    while (End < Text.size() &&
           (std::isalnum(static_cast<unsigned char>(Text[End])) || Text[End] == '_'))
      ++End;
    const std::string Name = Text.substr(I + 1, End - I - 1);
    const auto It =
        std::find_if(Args.begin(), Args.end(), [&](const auto& P) { return P.first == Name; });
    Out += It == Args.end() ? Text.substr(I, End - I) : Literal(It->second);
    I = End;
  }
  return Out;
}

void SetArgs(TTolvanQuery& Q, const TArgs& Args) {
  for (const auto& [Name, Value] : Args) {
    TParam& P = Q.ParamByName(Name);
    if (const int64_t* I = std::get_if<int64_t>(&Value))
      P.SetAsInteger(int32_t(*I));
    else if (const double* D = std::get_if<double>(&Value))
      P.SetAsFloat(*D);
    else
      P.SetAsString(std::get<std::string>(Value));
  }
}

// What one run gave: its error (code only: the texts name positions, which differ between the
// parameter and the literal form), or its rows affected, or its result.
struct TOutcome {
  std::string Error; // "" when the statement ran
  std::string Message;
  int64_t Rows = -1;
  std::string Result;
  int32_t ResultRows = 0;
};

TOutcome RunOn(TTolvanQuery& Q, bool Select) {
  TOutcome O;
  try {
    if (Select) {
      Q.Open();
      O.Result = Dump(Q, &O.ResultRows);
      Q.Close();
    } else {
      Q.ExecSQL();
      O.Rows = Q.RowsAffected64();
    }
  } catch (const ETolvanException& E) {
    O.Error = "engine " + std::to_string(E.NativeError());
    O.Message = E.Message();
  } catch (const Exception& E) {
    O.Error = std::string("class ") + typeid(E).name();
    O.Message = E.Message();
  }
  if (Q.Active())
    Q.Close();
  return O;
}

TComponentPtr<TTolvanQuery> NewQuery(const std::string& SQL) {
  TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
  Q->SetInMemory(true);
  Q->SetSQLText(SQL);
  return Q;
}

enum TStatement {
  sSelectStar,
  sSelectColumns,
  sSelectRange,
  sSelectTop,
  sInsertNamed,
  sInsertPositional,
  sUpdateVal,
  sUpdateGrp,
  sDelete,
  sCount
};

const char* const Texts[sCount] = {
    "SELECT * FROM t WHERE id = :p",
    "SELECT id, name, val FROM t WHERE id = :p",
    "SELECT * FROM t WHERE id BETWEEN :a AND :b ORDER BY grp DESC, id",
    "SELECT TOP 5 id, grp, name FROM t WHERE grp = :g ORDER BY id DESC",
    "INSERT INTO t (id, grp, name, val) VALUES (:id, :grp, :name, :val)",
    "INSERT INTO t VALUES (:v1, :v2, :v3, :v4)",
    "UPDATE t SET val = val + :d WHERE id BETWEEN :a AND :b",
    "UPDATE t SET grp = :g WHERE id BETWEEN :a AND :b",
    "DELETE FROM t WHERE id BETWEEN :a AND :b",
};

bool IsSelect(int S) { return S <= sSelectTop; }

enum TDDLStep {
  dToggleX,
  dToggleName,
  dToggleVal,
  dResizeName,
  dRetypeGrp,
  dToggleNameIndex,
  dToggleUniqueName,
  dRecreate,
  dStepCount
};

// The statements, the model and the steps of one run of the test.
class TKeptRun {
public:
  TKeptRun(uint32_t Seed, int32_t IdSpace) : FRandom(Seed), FIdSpace(IdSpace) {
    FDDL = NewQuery("");
    for (int S = 0; S < sCount; ++S)
      FKept[S] = NewQuery(Texts[S]);
  }

  void Start() { Create({"id", "grp", "name", "val"}, true); }

  // Runs statements chosen at random, with a DDL step every few runs.
  void Run(int32_t Runs) {
    int32_t NextDDL = Between(3, 8);
    std::vector<int> Cycle;
    for (int32_t R = 0; R < Runs && !Broken(); ++R) {
      if (--NextDDL == 0) {
        if (Cycle.empty()) {
          for (int D = 0; D < dStepCount; ++D)
            Cycle.push_back(D);
          std::shuffle(Cycle.begin(), Cycle.end(), FRandom);
        }
        const int Step = Cycle.back();
        Cycle.pop_back();
        SCOPED_TRACE("DDL step " + std::to_string(Step) + " before run " + std::to_string(R));
        DDLStep(Step);
        NextDDL = Between(3, 8);
      }
      SCOPED_TRACE("run " + std::to_string(R));
      RunOne(Between(0, sCount - 1));
    }
  }

  // Every step kind and every statement ran, and the DDL stepped through every kind.
  void ExpectCoverage() const {
    for (int S = 0; S < sCount; ++S)
      EXPECT_GT(FRuns[S], 0) << Texts[S];
    for (int D = 0; D < dStepCount; ++D)
      EXPECT_GT(FSteps[D], 0) << "DDL step " << D;
    EXPECT_GT(FDuplicateRefused, 0);
    EXPECT_GT(FMissingRuns, 0);
    int32_t Runs = 0, Steps = 0;
    for (int S = 0; S < sCount; ++S)
      Runs += FRuns[S];
    for (int D = 0; D < dStepCount; ++D)
      Steps += FSteps[D];
    ::testing::Test::RecordProperty("runs", Runs);
    ::testing::Test::RecordProperty("ddl_steps", Steps);
  }

private:
  static bool Broken() {
    return ::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure();
  }

  int32_t Between(int32_t Lo, int32_t Hi) {
    return std::uniform_int_distribution<int32_t>(Lo, Hi)(FRandom);
  }
  bool Chance(int32_t Percent) { return Between(1, 100) <= Percent; }
  double Quarter(int32_t Lo, int32_t Hi) { return Between(Lo * 4, Hi * 4) / 4.0; }

  // --- the model -----------------------------------------------------------------------------

  const TColumn* Column(const std::string& Name) const {
    for (const TColumn& C : FLayout)
      if (C.Name == Name)
        return &C;
    return nullptr;
  }
  bool Has(std::initializer_list<const char*> Names) const {
    if (!FPresent)
      return false;
    for (const char* N : Names)
      if (!Column(N))
        return false;
    return true;
  }

  // Text as the name column stores it: cut to its size, the empty text a null.
  TCell NameCell(const std::string& Text) const {
    const std::string Cut = Text.substr(0, size_t(Column("name")->Size));
    return Cut.empty() ? TCell() : TCell(Cut);
  }

  // Whether a row whose name is Name would break the unique index on name.
  bool NameTaken(const TCell& Name) const {
    if (!FUniqueName)
      return false;
    for (const auto& [Id, Row] : FRows)
      if (Row.at("name") == Name)
        return true;
    return false;
  }

  bool NamesDistinct() const {
    std::vector<TCell> Names;
    for (const auto& [Id, Row] : FRows)
      Names.push_back(Row.at("name"));
    std::sort(Names.begin(), Names.end());
    return std::adjacent_find(Names.begin(), Names.end()) == Names.end();
  }

  std::string ModelDump() const {
    std::string Out;
    for (size_t I = 0; I < FLayout.size(); ++I)
      Out += (I ? "," : "") + FLayout[I].Name;
    Out += "\n";
    for (const auto& [Id, Row] : FRows) {
      for (size_t I = 0; I < FLayout.size(); ++I)
        Out += (I ? "|" : "") + Show(Row.at(FLayout[I].Name));
      Out += "\n";
    }
    return Out;
  }

  std::string TableDump() const {
    TComponentPtr<TTolvanQuery> Q = NewQuery("SELECT * FROM t ORDER BY id");
    Q->Open();
    std::string Out;
    for (int32_t I = 0; I < Q->Fields().Count(); ++I)
      Out += (I ? "," : "") + Q->Fields()[I].FieldName();
    Out += "\n";
    for (; !Q->Eof(); Q->Next()) {
      for (int32_t I = 0; I < Q->Fields().Count(); ++I)
        Out += (I ? "|" : "") + Show(CellOf(Q->Fields()[I]));
      Out += "\n";
    }
    Q->Close();
    return Out;
  }

  void CheckTable() const {
    if (!FPresent) {
      // A failed statement made nothing, not even an empty t.
      EXPECT_NE(ErrorOf([&] { TableDump(); }).find("Table 't' does not exist"), std::string::npos);
      return;
    }
    const std::string Table = TableDump(), Model = ModelDump();
    if (Table != Model)
      ADD_FAILURE() << "the table differs from the model at " << FirstDifference(Table, Model);
  }

  int64_t CountIn(int64_t A, int64_t B) const {
    return std::distance(FRows.lower_bound(int32_t(A)), FRows.upper_bound(int32_t(B)));
  }

  int64_t NewId() {
    for (;;) {
      const int32_t Id = Between(1, FIdSpace);
      if (!FRows.count(Id))
        return Id;
    }
  }
  int64_t SomeId() {
    if (FRows.empty() || Chance(40))
      return Between(0, FIdSpace);
    auto It = FRows.begin();
    std::advance(It, Between(0, int32_t(FRows.size()) - 1));
    return It->first;
  }

  TRow DefaultRow() const {
    TRow Row;
    for (const TColumn& C : FLayout)
      Row[C.Name] = C.Default;
    return Row;
  }

  // --- runs ------------------------------------------------------------------------------------

  // The kept statement S with Args beside a new statement with the values as literals. Expected:
  // the rows affected, or nullopt when the statement must fail (with Code, when not 0).
  TOutcome Kept(int S, const TArgs& Args, std::optional<int64_t> Expected, int32_t Code = 0) {
    ++FRuns[S];
    SCOPED_TRACE(WithLiterals(Texts[S], Args));
    SetArgs(*FKept[S], Args);
    const TOutcome O = RunOn(*FKept[S], IsSelect(S));
    if (IsSelect(S) || !O.Error.empty()) {
      TComponentPtr<TTolvanQuery> Fresh = NewQuery(WithLiterals(Texts[S], Args));
      const TOutcome F = RunOn(*Fresh, IsSelect(S));
      EXPECT_EQ(O.Error, F.Error) << "kept: " << O.Message << "\nfresh: " << F.Message;
      if (O.Result != F.Result)
        ADD_FAILURE() << "the kept result differs from a new statement's at "
                      << FirstDifference(O.Result, F.Result);
    }
    if (!Expected) {
      EXPECT_NE(O.Error, "") << "the statement ran";
      if (Code) {
        EXPECT_EQ(O.Error, "engine " + std::to_string(Code)) << O.Message;
      }
    } else {
      EXPECT_EQ(O.Error, "") << O.Message;
      if (!IsSelect(S))
        EXPECT_EQ(O.Rows, *Expected);
      else
        EXPECT_EQ(O.ResultRows, *Expected);
    }
    return O;
  }

  void RunOne(int S) {
    switch (S) {
    case sSelectStar:
    case sSelectColumns: {
      const int64_t P = SomeId();
      const bool Runs = S == sSelectStar ? FPresent : Has({"name", "val"});
      Kept(S, {{"p", P}}, Runs ? std::optional<int64_t>(FRows.count(int32_t(P))) : std::nullopt);
      return;
    }
    case sSelectRange: {
      const int64_t A = SomeId(), B = A + Between(0, 20);
      Kept(S, {{"a", A}, {"b", B}},
           FPresent ? std::optional<int64_t>(CountIn(A, B)) : std::nullopt);
      return;
    }
    case sSelectTop: {
      const int64_t G = Between(0, Groups - 1);
      int64_t N = 0;
      for (const auto& [Id, Row] : FRows)
        N += Row.at("grp") == std::to_string(G);
      Kept(S, {{"g", G}},
           Has({"name"}) ? std::optional<int64_t>(std::min<int64_t>(N, 5)) : std::nullopt);
      return;
    }
    case sInsertNamed:
    case sInsertPositional:
      Insert(S);
      break;
    case sUpdateVal:
    case sUpdateGrp:
      Update(S);
      break;
    case sDelete: {
      const int64_t A = SomeId(), B = A + Between(0, 3);
      if (!FPresent) {
        Kept(S, {{"a", A}, {"b", B}}, std::nullopt);
        break;
      }
      Kept(S, {{"a", A}, {"b", B}}, CountIn(A, B));
      FRows.erase(FRows.lower_bound(int32_t(A)), FRows.upper_bound(int32_t(B)));
      break;
    }
    }
    CheckTable();
  }

  // A row with a new id (sometimes one taken), and a name of its own (sometimes one taken).
  void Insert(int S) {
    const int64_t Id = Chance(10) && !FRows.empty() ? SomeTakenId() : NewId();
    const int64_t Grp = Between(0, Groups - 1);
    const double Val = Quarter(-50, 50);
    std::string Name = "n" + std::to_string(Id);
    if (Column("name") && !FRows.empty() && Chance(10)) {
      const TCell Taken = FRows.begin()->second.at("name");
      if (Taken)
        Name = *Taken;
    }
    TArgs Args;
    TRow Row = DefaultRow();
    bool Runs = FPresent;
    if (S == sInsertNamed) {
      Args = {{"id", Id}, {"grp", Grp}, {"name", Name}, {"val", Val}};
      Runs = Has({"name", "val"});
      if (Runs) {
        Row["id"] = std::to_string(Id);
        Row["grp"] = std::to_string(Grp);
        Row["name"] = NameCell(Name);
        Row["val"] = FloatText(Val);
      }
    } else {
      // The values go to the first four columns, whatever they are now.
      Runs = FPresent && FLayout.size() >= 4;
      for (size_t I = 0; I < 4; ++I) {
        const std::string Param = "v" + std::to_string(I + 1);
        if (I >= FLayout.size()) {
          Args.emplace_back(Param, int64_t(I));
          continue;
        }
        const TColumn& C = FLayout[I];
        if (C.Name == "id" || C.Name == "grp" || C.Name == "x") {
          const int64_t V = C.Name == "id" ? Id : C.Name == "grp" ? Grp : Between(0, 99);
          Args.emplace_back(Param, V);
          Row[C.Name] = std::to_string(V);
        } else if (C.Name == "name") {
          Args.emplace_back(Param, Name);
          Row["name"] = NameCell(Name);
        } else {
          Args.emplace_back(Param, Val);
          Row["val"] = FloatText(Val);
        }
      }
      if (Runs) {
        ASSERT_TRUE(Row["id"]) << "the test keeps id among the first four columns";
      }
    }
    if (!Runs) {
      Kept(S, Args, std::nullopt);
      return;
    }
    if (FRows.count(int32_t(Id)) || (Column("name") && NameTaken(Row["name"]))) {
      const TOutcome O = Kept(S, Args, std::nullopt, ErrUniqueViolated);
      FDuplicateRefused += O.Error == "engine " + std::to_string(ErrUniqueViolated);
      return;
    }
    Kept(S, Args, 1);
    FRows[int32_t(Id)] = Row;
  }

  int64_t SomeTakenId() {
    auto It = FRows.begin();
    std::advance(It, Between(0, int32_t(FRows.size()) - 1));
    return It->first;
  }

  void Update(int S) {
    const int64_t A = SomeId(), B = A + Between(0, 6);
    double D = Quarter(-5, 5);
    if (D == 0)
      D = 0.25;
    const int64_t G = Between(0, Groups - 1);
    const TArgs Args =
        S == sUpdateVal ? TArgs{{"d", D}, {"a", A}, {"b", B}} : TArgs{{"g", G}, {"a", A}, {"b", B}};
    if (!Has({S == sUpdateVal ? "val" : "grp"})) {
      Kept(S, Args, std::nullopt);
      return;
    }
    Kept(S, Args, CountIn(A, B));
    for (auto It = FRows.lower_bound(int32_t(A)); It != FRows.upper_bound(int32_t(B)); ++It) {
      TCell& Cell = It->second[S == sUpdateVal ? "val" : "grp"];
      if (S == sUpdateGrp)
        Cell = std::to_string(G);
      else if (Cell)
        Cell = FloatText(std::stod(*Cell) + D);
    }
  }

  // --- definition changes ----------------------------------------------------------------------

  // DDL from the other query: it must succeed whatever the kept statements hold.
  void DDL(const std::string& SQL) {
    FDDL->SetSQLText(SQL);
    const std::string Error = ErrorOf([&] { FDDL->ExecSQL(); });
    if (Error != "no error")
      ADD_FAILURE() << "refused between runs: " << SQL << "\n" << Error;
  }

  // Makes t with the columns in Order and refills it.
  void Create(const std::vector<std::string>& Order, bool Dense) {
    std::string SQL = "CREATE TABLE t (";
    FLayout.clear();
    for (const std::string& Name : Order) {
      SQL += (FLayout.empty() ? "" : ", ") + Name;
      if (Name == "id") {
        SQL += " INTEGER UNIQUE";
        FLayout.push_back({Name, TKind::Int, 0, std::nullopt});
      } else if (Name == "grp") {
        SQL += " INTEGER";
        FLayout.push_back({Name, TKind::Int, 0, std::nullopt});
      } else if (Name == "name") {
        SQL += " VARCHAR(30)";
        FLayout.push_back({Name, TKind::Text, 30, std::nullopt});
      } else {
        SQL += " FLOAT";
        FLayout.push_back({Name, TKind::Float, 0, std::nullopt});
      }
    }
    DDL(SQL + ")");
    DDL("CREATE INDEX ix_grp ON t (grp)");
    FPresent = true;
    FNameIndex = FUniqueName = false;
    FRows.clear();
    std::vector<TTestColumn> Columns;
    for (const TColumn& C : FLayout)
      Columns.push_back({C.Name,
                         C.Kind == TKind::Int     ? tftInteger
                         : C.Kind == TKind::Float ? tftDouble
                                                  : tftVarchar,
                         C.Size});
    std::vector<std::vector<TTestCell>> Cells;
    const int32_t Count = Dense ? FIdSpace / 2 : Between(FIdSpace / 4, FIdSpace / 2);
    for (int32_t I = 0; I < Count; ++I) {
      const int64_t Id = NewId(), Grp = Between(0, Groups - 1);
      const double Val = Quarter(-50, 50);
      const std::string Name = "n" + std::to_string(Id);
      std::vector<TTestCell> Cell;
      for (const TColumn& C : FLayout)
        if (C.Name == "id")
          Cell.emplace_back(Id);
        else if (C.Name == "grp")
          Cell.emplace_back(Grp);
        else if (C.Name == "name")
          Cell.emplace_back(Name);
        else
          Cell.emplace_back(Val);
      Cells.push_back(std::move(Cell));
      FRows[int32_t(Id)] = {{"id", std::to_string(Id)},
                            {"grp", std::to_string(Grp)},
                            {"name", Name},
                            {"val", FloatText(Val)}};
    }
    AppendMemoryRows("t", Columns, Cells);
    CheckTable();
  }

  void AddColumn(const TColumn& C, const std::string& SQLType) {
    DDL("ALTER TABLE t ADD (" + C.Name + " " + SQLType + ")");
    FLayout.push_back(C);
    for (auto& [Id, Row] : FRows)
      Row[C.Name] = C.Default;
  }

  void DropColumn(const std::string& Name) {
    DDL("ALTER TABLE t DROP " + Name);
    FLayout.erase(std::find_if(FLayout.begin(), FLayout.end(),
                               [&](const TColumn& C) { return C.Name == Name; }));
    for (auto& [Id, Row] : FRows)
      Row.erase(Name);
  }

  void DropNameIndexes() {
    if (FNameIndex)
      DDL("DROP INDEX t.ix_name");
    if (FUniqueName)
      DDL("DROP INDEX t.ux_name");
    FNameIndex = FUniqueName = false;
  }

  void DDLStep(int Step) {
    ++FSteps[Step];
    switch (Step) {
    case dToggleX:
      if (Column("x")) {
        DropColumn("x");
      } else {
        const int32_t K = Between(0, 9);
        AddColumn({"x", TKind::Int, 0, std::to_string(K)}, "INTEGER DEFAULT " + std::to_string(K));
      }
      break;
    case dToggleName:
      if (Column("name")) {
        DropNameIndexes();
        DropColumn("name");
      } else {
        AddColumn({"name", TKind::Text, 30, std::nullopt}, "VARCHAR(30)");
        // Half the time the names come back, else they stay null (and collide as keys).
        if (Chance(50)) {
          TComponentPtr<TTolvanQuery> Q =
              NewQuery("UPDATE t SET name = 'n' || CAST(id AS VARCHAR)");
          Q->ExecSQL();
          EXPECT_EQ(Q->RowsAffected64(), int64_t(FRows.size()));
          for (auto& [Id, Row] : FRows)
            Row["name"] = "n" + std::to_string(Id);
        }
      }
      break;
    case dToggleVal:
      if (Column("val"))
        DropColumn("val");
      else
        AddColumn({"val", TKind::Float, 0, FloatText(0)}, "FLOAT DEFAULT 0");
      break;
    case dResizeName:
      if (Column("name")) {
        const int32_t Sizes[] = {8, 12, 30, 40};
        int32_t Size = Column("name")->Size;
        while (Size == Column("name")->Size)
          Size = Sizes[Between(0, 3)];
        // Shorter than every stored name: the cut shows.
        if (Size == 8 && Chance(50))
          Size = 3;
        if (Size < 8 && FUniqueName)
          Size = 8;
        DDL("ALTER TABLE t MODIFY (name VARCHAR(" + std::to_string(Size) + "))");
        for (TColumn& C : FLayout)
          if (C.Name == "name")
            C.Size = Size;
        for (auto& [Id, Row] : FRows)
          if (Row["name"])
            Row["name"] = NameCell(*Row["name"]);
      }
      break;
    case dRetypeGrp:
      FGrpLarge = !FGrpLarge;
      DDL(std::string("ALTER TABLE t MODIFY (grp ") + (FGrpLarge ? "LARGEINT" : "INTEGER") + ")");
      break;
    case dToggleNameIndex:
      if (!Column("name"))
        break;
      DDL(FNameIndex ? "DROP INDEX t.ix_name" : "CREATE INDEX ix_name ON t (name)");
      FNameIndex = !FNameIndex;
      break;
    case dToggleUniqueName:
      if (!Column("name"))
        break;
      if (FUniqueName) {
        DDL("DROP INDEX t.ux_name");
        FUniqueName = false;
      } else if (NamesDistinct()) {
        DDL("CREATE UNIQUE INDEX ux_name ON t (name)");
        FUniqueName = true;
        // The INSERT prepared before the index must now be refused a taken name.
        const TCell Taken = FRows.empty() ? TCell() : FRows.rbegin()->second.at("name");
        if (Has({"val"}) && Taken) {
          const TOutcome O = Kept(
              sInsertNamed, {{"id", NewId()}, {"grp", int64_t(1)}, {"name", *Taken}, {"val", 1.0}},
              std::nullopt, ErrUniqueViolated);
          FDuplicateRefused += O.Error == "engine " + std::to_string(ErrUniqueViolated);
        }
      } else {
        // Names repeat: the index cannot be made, and nothing changes.
        TComponentPtr<TTolvanQuery> Q = NewQuery("CREATE UNIQUE INDEX ux_name ON t (name)");
        EXPECT_NE(ErrorOf([&] { Q->ExecSQL(); }), "no error");
      }
      CheckTable();
      break;
    case dRecreate:
      Recreate();
      break;
    }
    if (FPresent)
      CheckTable();
  }

  // Drops t or renames it away; every kept statement then fails as a new one does; t comes
  // back with its columns in another order.
  void Recreate() {
    if (Chance(50)) {
      DDL("DROP TABLE t");
    } else {
      DDL("DROP TABLE t_old");
      DDL("RENAME TABLE t TO t_old");
    }
    FPresent = false;
    for (int S = 0; S < sCount; ++S) {
      ++FMissingRuns;
      RunOne(S);
    }
    std::vector<std::string> Order = {"id", "grp", "name", "val"};
    std::shuffle(Order.begin(), Order.end(), FRandom);
    FGrpLarge = false;
    Create(Order, false);
  }

  std::mt19937 FRandom;
  int32_t FIdSpace;
  TComponentPtr<TTolvanQuery> FDDL;
  TComponentPtr<TTolvanQuery> FKept[sCount];
  std::vector<TColumn> FLayout;
  std::map<int32_t, TRow> FRows;
  bool FPresent = false;
  bool FNameIndex = false;
  bool FUniqueName = false;
  bool FGrpLarge = false;
  int32_t FRuns[sCount] = {};
  int32_t FSteps[dStepCount] = {};
  int32_t FDuplicateRefused = 0;
  int32_t FMissingRuns = 0;
};

// The SQL layer's hooks are process-wide and outlive the registries: what this suite registers
// is withdrawn after each test, so that later suites find the process as they would alone.
class KeptStatement : public AOTest {
protected:
  KeptStatement()
      : FSavedFactory(RegisterDerivedTableFactory(nullptr)),
        FSavedMaker(RegisterSQLProcessorMaker(nullptr)) {
    InitSQLLayer();
  }
  ~KeptStatement() override {
    RegisterDerivedTableFactory(std::move(FSavedFactory));
    RegisterSQLProcessorMaker(std::move(FSavedMaker));
  }

private:
  TTolvanDerivedTableFactory FSavedFactory;
  TTolvanSQLProcessorMaker FSavedMaker;
};

class KeptStatementSlow : public KeptStatement {};

TEST_F(KeptStatement, AnswersFollowDefinitionChanges) {
  TKeptRun Run(20261212, 240);
  Run.Start();
  Run.Run(300);
  if (!HasFailure())
    Run.ExpectCoverage();
}

TEST_F(KeptStatementSlow, ThousandsOfRunsFollowDefinitionChanges) {
  TKeptRun Run(7177, 400);
  Run.Start();
  Run.Run(4500);
  if (!HasFailure())
    Run.ExpectCoverage();
}

// Once a fault: a SELECT with parameters, prepared and closed, keeps its table open, so
// DDL that replaces the stored table fails while the statement waits for its next run:
//   q = "SELECT * FROM t WHERE id = :p", :p = 1; q.Open(); q.Close();
//   "ALTER TABLE t ADD (x INTEGER)" -> 30265 ... 30347 ... "Cannot delete table 't'. Table is
//   open by another dataset - Native error: 20017"; the same for DROP and MODIFY columns;
//   "DROP TABLE t" -> 30250 (20017 inside); "RENAME TABLE t TO u" -> 30265 (20017 inside).
// CREATE INDEX, DROP INDEX and kept INSERT, UPDATE and DELETE statements refuse nothing.
TEST_F(KeptStatement, PreparedSelectRefusesNoDDL) {
  const char* Steps[] = {"ALTER TABLE t ADD (x INTEGER)", "ALTER TABLE t DROP val",
                         "ALTER TABLE t MODIFY (name VARCHAR(40))", "RENAME TABLE t TO u",
                         "DROP TABLE t"};
  for (const char* Step : Steps) {
    SCOPED_TRACE(Step);
    NewQuery("DROP TABLE t; DROP TABLE u; CREATE TABLE t (id INTEGER UNIQUE, grp INTEGER, "
             "name VARCHAR(30), val FLOAT); INSERT INTO t VALUES (1, 2, 'a', 1.5)")
        ->ExecSQL();
    TComponentPtr<TTolvanQuery> Q = NewQuery("SELECT * FROM t WHERE id = :p");
    Q->ParamByName("p").SetAsInteger(1);
    Q->Open();
    Q->Close();
    ASSERT_TRUE(Q->Prepared());
    EXPECT_EQ(ErrorOf([&] { NewQuery(Step)->ExecSQL(); }), "no error");
  }
}

// Once a fault: a prepared SELECT does not see a column renamed between its runs. After
//   q = "SELECT * FROM t WHERE id = :p" (or "SELECT name FROM t WHERE id = :p"), run once;
//   "ALTER TABLE t RENAME COLUMN name TO nm";
// the next run of q still shows a field "name" (a new statement shows "nm"), and the kept
// "SELECT name ..." answers its row where a new one fails with 10305 "Cannot find field name";
// "SELECT id FROM t WHERE name = 'a' AND id = :p" answers where a new one fails with 30144.
// Kept INSERT and UPDATE statements fail with 11590 as new ones do.
TEST_F(KeptStatement, PreparedSelectSeesARenamedColumn) {
  NewQuery("CREATE TABLE t (id INTEGER UNIQUE, grp INTEGER, name VARCHAR(30), val FLOAT); "
           "INSERT INTO t VALUES (1, 2, 'a', 1.5)")
      ->ExecSQL();
  const char* Texts[] = {"SELECT * FROM t WHERE id = :p", "SELECT name FROM t WHERE id = :p",
                         "SELECT id FROM t WHERE name = 'a' AND id = :p"};
  std::vector<TComponentPtr<TTolvanQuery>> Kept;
  for (const char* Text : Texts) {
    Kept.push_back(NewQuery(Text));
    Kept.back()->ParamByName("p").SetAsInteger(1);
    ASSERT_EQ(RunOn(*Kept.back(), true).Error, "");
  }
  NewQuery("ALTER TABLE t RENAME COLUMN name TO nm")->ExecSQL();
  for (size_t I = 0; I < Kept.size(); ++I) {
    SCOPED_TRACE(Texts[I]);
    const TOutcome O = RunOn(*Kept[I], true);
    const TOutcome F = RunOn(*NewQuery(WithLiterals(Texts[I], {{"p", int64_t(1)}})), true);
    EXPECT_EQ(O.Error, F.Error) << O.Message << " / " << F.Message;
    EXPECT_EQ(O.Result, F.Result);
  }
}

// Once a fault: a kept INSERT whose column list it maps to field numbers at its first
// run keeps those numbers while they are in range (TTolvanSQLInsert::InsertValues), so:
//   t (a INTEGER, b INTEGER, c VARCHAR(10)); q = "INSERT INTO t (a, b) VALUES (:a, :b)", run;
//   "ALTER TABLE t DROP a"; q with :a = 3, :b = 4 stores b = 3, c = '4' where a new statement
//   fails with 11590 "Cannot find field a in table t" (the same after RENAME COLUMN a TO z);
//   t (a, b, c INTEGER); q = "INSERT INTO t (b, c) VALUES (:b, :c)", run; "ALTER TABLE t DROP b;
//   ALTER TABLE t ADD (b INTEGER)"; q with :b = 20, :c = 30 stores c = 20, b = 30, silently.
TEST_F(KeptStatement, KeptInsertFollowsMovedColumns) {
  struct TCase {
    const char* Create;
    const char* Insert;
    const char* Step;
  };
  const TCase Cases[] = {
      {"CREATE TABLE t (a INTEGER, b INTEGER, c VARCHAR(10))",
       "INSERT INTO t (a, b) VALUES (:a, :b)", "ALTER TABLE t DROP a"},
      {"CREATE TABLE t (a INTEGER, b INTEGER, c VARCHAR(10))",
       "INSERT INTO t (a, b) VALUES (:a, :b)", "ALTER TABLE t RENAME COLUMN a TO z"},
      {"CREATE TABLE t (a INTEGER, b INTEGER, c INTEGER)", "INSERT INTO t (b, c) VALUES (:b, :c)",
       "ALTER TABLE t DROP b; ALTER TABLE t ADD (b INTEGER)"},
      {"CREATE TABLE t (a INTEGER, b INTEGER, c INTEGER)", "INSERT INTO t (b, c) VALUES (:b, :c)",
       "DROP TABLE t; CREATE TABLE t (c INTEGER, b INTEGER, a INTEGER)"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Step);
    NewQuery(std::string("DROP TABLE t; ") + C.Create)->ExecSQL();
    TComponentPtr<TTolvanQuery> Q = NewQuery(C.Insert);
    Q->Params().Items(0).SetAsInteger(1);
    Q->Params().Items(1).SetAsInteger(2);
    ASSERT_EQ(RunOn(*Q, false).Error, "");
    NewQuery(C.Step)->ExecSQL();
    NewQuery("DELETE FROM t")->ExecSQL();
    const TArgs Args = {{Q->Params().Items(0).Name(), int64_t(20)},
                        {Q->Params().Items(1).Name(), int64_t(30)}};
    SetArgs(*Q, Args);
    const TOutcome Kept = RunOn(*Q, false);
    const std::string KeptRows = RunOn(*NewQuery("SELECT * FROM t"), true).Result;
    NewQuery("DELETE FROM t")->ExecSQL();
    const TOutcome Fresh = RunOn(*NewQuery(WithLiterals(C.Insert, Args)), false);
    const std::string FreshRows = RunOn(*NewQuery("SELECT * FROM t"), true).Result;
    EXPECT_EQ(Kept.Error, Fresh.Error) << Kept.Message << " / " << Fresh.Message;
    EXPECT_EQ(KeptRows, FreshRows);
  }
}

// Once a fault: a kept INSERT run after its table was dropped (or renamed away) makes
// the table again with its old definitions and stores the row:
//   t (a INTEGER, b INTEGER); q = "INSERT INTO t VALUES (:a, :b)" (or with a column list, or
//   with constants among the values), run; "DROP TABLE t" (or "RENAME TABLE t TO t_old");
//   q runs without error and t exists again holding q's row, where a new INSERT fails with
//   10025 "Error creating table - no fields were specified" and makes nothing.
TEST_F(KeptStatement, KeptInsertIntoADroppedTableFails) {
  const char* Inserts[] = {"INSERT INTO t VALUES (:a, :b)", "INSERT INTO t (a, b) VALUES (:a, :b)",
                           "INSERT INTO t VALUES (:a, 5)"};
  const char* Steps[] = {"DROP TABLE t", "RENAME TABLE t TO t_old"};
  for (const char* Insert : Inserts)
    for (const char* Step : Steps) {
      SCOPED_TRACE(std::string(Insert) + " / " + Step);
      NewQuery("DROP TABLE t; DROP TABLE t_old; CREATE TABLE t (a INTEGER, b INTEGER)")->ExecSQL();
      TComponentPtr<TTolvanQuery> Q = NewQuery(Insert);
      for (int32_t I = 0; I < Q->Params().Count(); ++I)
        Q->Params().Items(I).SetAsInteger(I + 1);
      ASSERT_EQ(RunOn(*Q, false).Error, "");
      NewQuery(Step)->ExecSQL();
      const TOutcome Fresh = RunOn(*NewQuery("INSERT INTO t VALUES (1, 2)"), false);
      EXPECT_EQ(Fresh.Error, "engine 10025") << Fresh.Message;
      const TOutcome Kept = RunOn(*Q, false);
      EXPECT_EQ(Kept.Error, Fresh.Error) << Kept.Message;
      EXPECT_EQ(RunOn(*NewQuery("SELECT * FROM t"), true).Error, "engine 11505");
    }
}

// A parameter's type may change from one run to the next: each run answers as a new statement
// with that run's values does. Once a fault: "val + :d", first run with :d a text (no row
// matched), then with :d = 4, joined the texts ("15" and "4" stored as 154) where a new
// statement adds (19).
TEST_F(KeptStatement, AParameterThatChangesItsTypeIsTakenAsItIsNow) {
  const char* Texts[] = {"UPDATE t SET val = val + :d WHERE id = :a",
                         "SELECT id, val + :d AS s FROM t WHERE id = :a",
                         "SELECT id FROM t WHERE val + :d > 16 AND id = :a"};
  const TArgs Runs[] = {{{"d", std::string("abc")}, {"a", int64_t(99)}},
                        {{"d", int64_t(4)}, {"a", int64_t(1)}},
                        {{"d", std::string("7")}, {"a", int64_t(1)}},
                        {{"d", 2.5}, {"a", int64_t(1)}}};
  for (const char* Text : Texts) {
    SCOPED_TRACE(Text);
    const bool Select = Text[0] == 'S';
    NewQuery("DROP TABLE t; CREATE TABLE t (id INTEGER, val FLOAT); INSERT INTO t VALUES (1, 15)")
        ->ExecSQL();
    TComponentPtr<TTolvanQuery> Q = NewQuery(Text);
    for (const TArgs& Args : Runs) {
      SetArgs(*Q, Args);
      const TOutcome Kept = RunOn(*Q, Select);
      const std::string KeptRows = RunOn(*NewQuery("SELECT * FROM t"), true).Result;
      NewQuery("DROP TABLE t; CREATE TABLE t (id INTEGER, val FLOAT); INSERT INTO t VALUES (1, 15)")
          ->ExecSQL();
      for (const TArgs& Before : Runs) {
        if (&Before == &Args)
          break;
        TComponentPtr<TTolvanQuery> Again = NewQuery(Text);
        SetArgs(*Again, Before);
        RunOn(*Again, Select);
      }
      TComponentPtr<TTolvanQuery> Fresh = NewQuery(Text);
      SetArgs(*Fresh, Args);
      const TOutcome New = RunOn(*Fresh, Select);
      EXPECT_EQ(Kept.Error, New.Error) << Kept.Message << " / " << New.Message;
      EXPECT_EQ(Kept.Result, New.Result);
      EXPECT_EQ(Kept.Rows, New.Rows);
      EXPECT_EQ(KeptRows, RunOn(*NewQuery("SELECT * FROM t"), true).Result);
    }
  }
}

using TParamKind = std::function<void(TParam&)>;

const TParamKind BasicKinds[] = {
    [](TParam& P) { P.Clear(); },
    [](TParam& P) { P.SetAsInteger(4); },
    [](TParam& P) { P.SetAsFloat(2.5); },
    [](TParam& P) { P.SetAsString("abc"); },
    [](TParam& P) { P.SetAsString("7"); },
    [](TParam& P) { P.SetAsString(""); },
    [](TParam& P) { P.SetAsBoolean(true); },
    [](TParam& P) { P.SetAsDateTime(45000.25); },
};

// Kinds the first matrix lacked: the other truth value and number types, the other text types,
// bytes, nulls that keep their type, a long text.
const TParamKind MoreKinds[] = {
    [](TParam& P) { P.SetAsBoolean(false); },
    [](TParam& P) { P.SetAsLargeInt(1); },
    [](TParam& P) { P.SetAsFloat(-1e12); },
    [](TParam& P) { P.SetAsWideString(u"ab"); },
    [](TParam& P) { P.SetAsMemo("m"); },
    [](TParam& P) { P.SetAsBlob("ab"); },
    [](TParam& P) { P.SetAsString("a longer text than any before"); },
    [](TParam& P) {
      P.SetAsBoolean(true);
      P.Clear();
    },
    [](TParam& P) {
      P.SetAsDateTime(1.5);
      P.Clear();
    },
};

// Texts whose parse reads the kind (a sum or a joined text, a condition, a date function, a
// comparison with a truth value).
const char* const KindTexts[] = {"SELECT val + :d AS x FROM t",
                                 "SELECT :d - val AS x FROM t",
                                 "SELECT val * :d AS x FROM t",
                                 "SELECT s || :d AS x FROM t",
                                 "SELECT :d AS x FROM t",
                                 "SELECT COALESCE(:d, 1) AS x FROM t",
                                 "SELECT UPPER(:d) AS x FROM t",
                                 "SELECT YEAR(:d) AS x FROM t",
                                 "SELECT id FROM t WHERE :d",
                                 "SELECT id FROM t WHERE :d IS NULL",
                                 "SELECT id FROM t WHERE :d = TRUE",
                                 "SELECT id FROM t WHERE val > :d",
                                 "SELECT id FROM t WHERE s = :d",
                                 "SELECT id FROM t WHERE :d IN (1, 2, 'abc')",
                                 "UPDATE t SET val = val + :d WHERE id = 1"};

// A parameter against a column, on either side, in every predicate and statement kind, on a
// table whose key answers the equality.
const char* const ColumnTexts[] = {"SELECT id FROM t WHERE :d = id",
                                   "SELECT id FROM t WHERE id = :d",
                                   "SELECT id FROM t WHERE :d <> s AND id > 0",
                                   "SELECT id FROM t WHERE :d BETWEEN 0 AND val",
                                   "SELECT id FROM t WHERE :d LIKE 'a%'",
                                   "SELECT id FROM t WHERE id IN (:d, 2)",
                                   "SELECT id, :d AS x FROM t WHERE id = 1",
                                   "SELECT id, s FROM t WHERE s < :d OR id = :d",
                                   "INSERT INTO t (id, val, s) VALUES (2, :d, :d)",
                                   "UPDATE t SET val = 0 WHERE :d = id",
                                   "DELETE FROM t WHERE :d = id"};

// Runs each text kept with a value of kind A, then of kind B, for every pair of the kinds: the
// second run must answer as a new statement with the value of kind B does (its error, its rows,
// the table it leaves).
void ExpectEveryKindAfterEveryOther(const std::vector<const char*>& Texts,
                                    const std::vector<TParamKind>& Kinds, const char* Table) {
  const std::string Make = std::string("DROP TABLE t; CREATE TABLE t ") + Table + "; ";
  NewQuery(Make + "INSERT INTO t VALUES (1, 15, 'ab')")->ExecSQL();
  const auto Reset = [] {
    NewQuery("DELETE FROM t; INSERT INTO t VALUES (1, 15, 'ab')")->ExecSQL();
  };
  for (const char* Text : Texts) {
    const bool Select = Text[0] == 'S';
    for (size_t A = 0; A < Kinds.size(); ++A)
      for (size_t B = 0; B < Kinds.size(); ++B) {
        if (A == B)
          continue;
        SCOPED_TRACE(::testing::Message() << Text << ", kind " << A << " then " << B);
        TComponentPtr<TTolvanQuery> Q = NewQuery(Text);
        Kinds[A](Q->ParamByName("d"));
        RunOn(*Q, Select);
        if (!Select)
          Reset();
        Kinds[B](Q->ParamByName("d"));
        const TOutcome Kept = RunOn(*Q, Select);
        const std::string KeptRows = RunOn(*NewQuery("SELECT * FROM t"), true).Result;
        if (!Select)
          Reset();
        TComponentPtr<TTolvanQuery> Fresh = NewQuery(Text);
        Kinds[B](Fresh->ParamByName("d"));
        const TOutcome New = RunOn(*Fresh, Select);
        EXPECT_EQ(Kept.Error, New.Error) << Kept.Message << " / " << New.Message;
        EXPECT_EQ(Kept.Result, New.Result);
        EXPECT_EQ(KeptRows, RunOn(*NewQuery("SELECT * FROM t"), true).Result);
        if (!Select)
          Reset();
      }
  }
}

const char* const PlainTable = "(id INTEGER, val FLOAT, s VARCHAR(10))";
const char* const KeyedTable = "(id INTEGER PRIMARY KEY, val FLOAT, s VARCHAR(10))";

// Each kind of parameter value after each other kind: the second run answers as a new statement
// with its value does. Once faults: a truth value, then NULL, as the whole WHERE; an empty text,
// then a number, in a sum; a text, then NULL, in an UPDATE's sum (a change is held to the row a
// new statement leaves: val stayed as it was where a new statement makes it NULL).
TEST_F(KeptStatement, EveryKindOfParameterAfterEveryOtherAnswersAsANewStatement) {
  ExpectEveryKindAfterEveryOther({std::begin(KindTexts), std::end(KindTexts)},
                                 {std::begin(BasicKinds), std::end(BasicKinds)}, PlainTable);
}

// Once a fault: a kept statement re-ran its tree for any value of the same broad kind as at its
// parse (any number alike, any text alike), though the tree keeps the type: after a text, a
// memo compared with a column failed with 30044 where a new statement fails with 10026, in every
// comparison, IN and BETWEEN. A truth value against a number is held here as well: ":d = id"
// refuses a truth value (30066) after an integer as it does new.
TEST_F(KeptStatement, ParameterTypeChangesAgainstColumnsAnswerAsANewStatement) {
  const TParamKind Kinds[] = {
      [](TParam& P) { P.SetAsInteger(1); },
      [](TParam& P) { P.SetAsLargeInt(1); },
      [](TParam& P) { P.SetAsFloat(1.0); },
      [](TParam& P) { P.SetAsString("ab"); },
      [](TParam& P) { P.SetAsMemo("ab"); },
      [](TParam& P) { P.SetAsBoolean(true); },
      [](TParam& P) { P.Clear(); },
  };
  ExpectEveryKindAfterEveryOther({"SELECT id FROM t WHERE :d = id", "SELECT id FROM t WHERE id = :d",
                                  "SELECT id FROM t WHERE :d BETWEEN 0 AND val",
                                  "DELETE FROM t WHERE :d = id"},
                                 {std::begin(Kinds), std::end(Kinds)}, KeyedTable);
}

// Every kind of both lists after every other, in every text of both lists, on a table with a key
// and one without.
TEST_F(KeptStatementSlow, EveryKindAfterEveryOtherInEveryText) {
  std::vector<const char*> Texts(std::begin(KindTexts), std::end(KindTexts));
  Texts.insert(Texts.end(), std::begin(ColumnTexts), std::end(ColumnTexts));
  std::vector<TParamKind> Kinds(std::begin(BasicKinds), std::end(BasicKinds));
  Kinds.insert(Kinds.end(), std::begin(MoreKinds), std::end(MoreKinds));
  for (const char* Table : {PlainTable, KeyedTable}) {
    SCOPED_TRACE(Table);
    ExpectEveryKindAfterEveryOther(Texts, Kinds, Table);
  }
}

} // namespace
} // namespace tolvan::test
