// A SELECT with parameters, prepared once and opened many times, answers as a fresh statement
// would while its table's definitions change between runs from another query (columns added and
// dropped, indexes made and dropped, the table dropped and made again), never holds anything
// that refuses that DDL, and shows its rows as they were when it ran.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "classlib/DBFields.h"
#include "components/TolvanQuery.h"
#include "foundation/TolvanExcept.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

// "name,name: v,v v,v" of a dataset's rows from the first; "-" is a null.
std::string RowsOf(TDataSet& D) { return DataSetText(D, true); }

class KeptSelect : public AOTest {
protected:
  KeptSelect() { InitSQLLayer(); }

  static TComponentPtr<TTolvanQuery> NewQuery(std::string_view SQL) { return NewMemoryQuery(SQL); }

  static void Exec(std::string_view SQL) {
    auto Q = NewQuery(SQL);
    Q->ExecSQL();
  }

  // The rows of SQL, or the error it raised, as text.
  static std::string Answer(TTolvanQuery& Q) { return QueryAnswerText(Q, true); }

  static std::string Fresh(std::string_view SQL) {
    auto Q = NewQuery(SQL);
    return Answer(*Q);
  }

  // t as the test starts and as it is made again: the column order is the second form's when
  // Reordered.
  static void MakeT(bool Reordered, int32_t Rows) {
    Exec(Reordered ? "CREATE TABLE t (name VARCHAR(30), val FLOAT, grp INTEGER, id INTEGER)"
                   : "CREATE TABLE t (id INTEGER, grp INTEGER, name VARCHAR(30), val FLOAT)");
    Exec("CREATE UNIQUE INDEX t_id ON t (id)");
    Exec("CREATE INDEX t_grp ON t (grp)");
    auto Insert = NewQuery("INSERT INTO t (id, grp, name, val) VALUES (:id, :grp, :name, :val)");
    for (int32_t I = 1; I <= Rows; ++I) {
      Insert->ParamByName("id").SetAsInteger(I);
      Insert->ParamByName("grp").SetAsInteger(I % 7);
      Insert->ParamByName("name").SetAsString("n" + std::to_string(I * 13 % 101));
      Insert->ParamByName("val").SetAsFloat(I * 0.5);
      Insert->ExecSQL();
    }
  }
};

// Every kept statement runs after every change, each answer compared with the same text with
// the parameter written as a literal, run by a new query.
TEST_F(KeptSelect, AnswersAsFreshStatementsAcrossDefinitionChanges) {
  constexpr int32_t Rows = 60;
  MakeT(false, Rows);
  struct TKept {
    const char* Text; // "%" stands for the parameter
    TComponentPtr<TTolvanQuery> Query;
  };
  TKept Kept[] = {
      {"SELECT * FROM t WHERE id = %", {}},
      {"SELECT id, name, val FROM t WHERE id = %", {}},
      {"SELECT name, id FROM t WHERE id >= % AND id <= % + 3 ORDER BY id DESC", {}},
      {"SELECT id, val FROM t WHERE grp = % ORDER BY id", {}},
      // Trees that are built again for every run.
      {"SELECT grp, COUNT(*) AS n FROM t WHERE id <= % GROUP BY grp", {}},
      {"SELECT DISTINCT grp FROM t WHERE id < % ORDER BY grp", {}},
      {"SELECT a.id, b.name FROM t a JOIN t b ON a.id = b.id + 1 WHERE a.id = %", {}},
  };
  auto Text = [](const char* Pattern, const std::string& Value) {
    std::string Out;
    for (const char* P = Pattern; *P; ++P)
      Out += *P == '%' ? Value : std::string(1, *P);
    return Out;
  };
  for (TKept& K : Kept)
    K.Query = NewQuery(Text(K.Text, ":p"));
  const char* const Changes[] = {
      "ALTER TABLE t ADD (extra INTEGER DEFAULT 5)",
      "CREATE INDEX t_name ON t (name)",
      "DROP INDEX t.t_grp",
      "ALTER TABLE t DROP grp",
      "ALTER TABLE t ADD (grp INTEGER)",
      "DROP INDEX t.t_name",
      "ALTER TABLE t MODIFY (name VARCHAR(2))",
      "DROP INDEX t.t_id",
      "ALTER TABLE t DROP extra",
      "DROP TABLE t",
      "remake",
      "CREATE INDEX t_val ON t (val DESC)",
      "DROP TABLE t",
      "remake",
  };
  std::mt19937 Random(7);
  int32_t Runs = 0;
  auto RunAll = [&](const std::string& Step) {
    for (int Repeat = 0; Repeat < 3; ++Repeat)
      for (TKept& K : Kept) {
        const int32_t P = int32_t(Random() % uint32_t(Rows + 4)) - 1;
        K.Query->ParamByName("p").SetAsInteger(P);
        const std::string Got = Answer(*K.Query);
        EXPECT_EQ(Got, Fresh(Text(K.Text, std::to_string(P)))) << Step << ": " << K.Text;
        ++Runs;
      }
  };
  RunAll("start");
  bool Reordered = false;
  for (const char* Change : Changes) {
    const std::string Step = Change;
    if (Step == "remake") {
      Reordered = !Reordered;
      MakeT(Reordered, Rows);
    } else {
      // The kept statements are prepared and hold nothing that refuses the change.
      EXPECT_EQ(ErrorOf([&] { Exec(Change); }), "no error") << Step;
    }
    RunAll(Step);
  }
  EXPECT_GT(Runs, 100);
  // With the table gone the kept statement fails as a fresh one does.
  Exec("DROP TABLE t");
  Kept[0].Query->ParamByName("p").SetAsInteger(1);
  const std::string Missing = Answer(*Kept[0].Query);
  EXPECT_EQ(Missing, Fresh("SELECT * FROM t WHERE id = 1"));
  EXPECT_EQ(Missing.rfind("error ", 0), 0u) << Missing;
}

// The result is a copy taken when the statement ran: a change of the table afterwards (rows,
// columns, the table itself) is not seen through it, and it cannot be edited.
TEST_F(KeptSelect, ResultShowsTheRowAsItWasWhenTheStatementRan) {
  MakeT(false, 10);
  auto Q = NewQuery("SELECT id, name, val FROM t WHERE id = :p");
  for (int32_t Id : {3, 4, 3}) {
    Q->ParamByName("p").SetAsInteger(Id);
    Q->Open();
    const std::string Before = RowsOf(*Q);
    EXPECT_EQ(Before, Fresh("SELECT id, name, val FROM t WHERE id = " + std::to_string(Id)));
    Exec("UPDATE t SET name = 'changed', val = val + 100 WHERE id = " + std::to_string(Id));
    EXPECT_EQ(RowsOf(*Q), Before);
    Exec("ALTER TABLE t ADD (more INTEGER)");
    EXPECT_EQ(RowsOf(*Q), Before);
    EXPECT_FALSE(Q->CanModify());
    EXPECT_THROW(Q->Edit(), Exception);
    Q->Close();
    Exec("ALTER TABLE t DROP more");
  }
  Q->Open();
  EXPECT_EQ(RowsOf(*Q), "id,name,val: 3,changed,201.5");
  Exec("DROP TABLE t");
  EXPECT_EQ(RowsOf(*Q), "id,name,val: 3,changed,201.5");
  Q->Close();
}

// An equality on a whole unique key finds its one row; on a leading part of a two-column
// unique key it finds every row of that part; a key deleted and written again is found anew.
TEST_F(KeptSelect, EqualityOnUniqueKeysFindsEveryMatchingRow) {
  Exec("CREATE TABLE u (a INTEGER, b INTEGER, c VARCHAR(10))");
  Exec("CREATE UNIQUE INDEX u_ab ON u (a, b)");
  Exec("CREATE UNIQUE INDEX u_c ON u (c)");
  for (int32_t A = 1; A <= 4; ++A)
    for (int32_t B = 1; B <= 3; ++B)
      Exec("INSERT INTO u VALUES (" + std::to_string(A) + ", " + std::to_string(B) + ", 'k" +
           std::to_string(A * 10 + B) + "')");
  auto Whole = NewQuery("SELECT a, b FROM u WHERE a = :a AND b = :b");
  auto Part = NewQuery("SELECT a, b FROM u WHERE a = :a");
  auto Text = NewQuery("SELECT a, b FROM u WHERE c = :c");
  for (int32_t Round = 0; Round < 2; ++Round) {
    for (int32_t A = 0; A <= 5; ++A) {
      Part->ParamByName("a").SetAsInteger(A);
      EXPECT_EQ(Answer(*Part), Fresh("SELECT a, b FROM u WHERE a = " + std::to_string(A)));
      Whole->ParamByName("a").SetAsInteger(A);
      Whole->ParamByName("b").SetAsInteger(2);
      EXPECT_EQ(Answer(*Whole),
                Fresh("SELECT a, b FROM u WHERE a = " + std::to_string(A) + " AND b = 2"));
      Text->ParamByName("c").SetAsString("k" + std::to_string(A * 10 + 2));
      EXPECT_EQ(Answer(*Text),
                Fresh("SELECT a, b FROM u WHERE c = 'k" + std::to_string(A * 10 + 2) + "'"));
    }
    Exec("DELETE FROM u WHERE b = 2");
    Exec("INSERT INTO u VALUES (1, 2, 'k12')");
    Exec("INSERT INTO u VALUES (3, 2, 'k32')");
  }
}

// A kept point query whose parameter changes value and type from run to run answers each run as
// the same statement with a second condition, which is planned in full every time: integers in
// and out of the column's range, texts that do and do not read as numbers, fractions, booleans,
// null, and a text longer than its column. A unique index dropped and made again between runs
// is followed. (Both are parsed once, with the first value; a new query given a boolean as the
// first operand would refuse the text.)
TEST_F(KeptSelect, PointQueryFollowsItsParametersValuesAndTypes) {
  MakeT(false, 20);
  Exec("CREATE UNIQUE INDEX t_name ON t (name)");
  struct TValue {
    const char* Name;
    std::function<void(TParam&)> Set;
  };
  const TValue Values[] = {
      {"7", [](TParam& P) { P.SetAsInteger(7); }},
      {"8", [](TParam& P) { P.SetAsInteger(8); }},
      {"-1", [](TParam& P) { P.SetAsInteger(-1); }},
      {"large 9", [](TParam& P) { P.SetAsLargeInt(9); }},
      {"large 2^40", [](TParam& P) { P.SetAsLargeInt(int64_t(1) << 40); }},
      {"text 11", [](TParam& P) { P.SetAsString("11"); }},
      {"text n13", [](TParam& P) { P.SetAsString("n13"); }},
      {"text x", [](TParam& P) { P.SetAsString("x"); }},
      {"float 12", [](TParam& P) { P.SetAsFloat(12.0); }},
      {"float 12.5", [](TParam& P) { P.SetAsFloat(12.5); }},
      {"null", [](TParam& P) { P.Clear(); }},
      {"boolean", [](TParam& P) { P.SetAsBoolean(true); }},
      {"long text", [](TParam& P) { P.SetAsString("n13" + std::string(40, ' ')); }},
      {"text N13", [](TParam& P) { P.SetAsString("N13"); }},
  };
  struct TPair {
    const char* Kept;
    const char* Reference;
  };
  const TPair Pairs[] = {
      {"SELECT id, name FROM t WHERE id = :p",
       "SELECT id, name FROM t WHERE id = :p AND name IS NOT NULL"},
      {"SELECT id, name FROM t WHERE :p = id",
       "SELECT id, name FROM t WHERE :p = id AND name IS NOT NULL"},
      {"SELECT id, val FROM t WHERE name = :p",
       "SELECT id, val FROM t WHERE name = :p AND id IS NOT NULL"},
  };
  for (const TPair& Pair : Pairs) {
    auto Kept = NewQuery(Pair.Kept);
    auto Reference = NewQuery(Pair.Reference);
    for (int32_t Round = 0; Round < 3; ++Round) {
      for (const TValue& V : Values) {
        V.Set(Kept->ParamByName("p"));
        V.Set(Reference->ParamByName("p"));
        EXPECT_EQ(Answer(*Kept), Answer(*Reference))
            << Pair.Kept << ", " << V.Name << ", round " << Round;
      }
      // The index the kept plan drives is gone, then back, between two runs.
      if (Round < 2)
        Exec(Round == 0 ? "DROP INDEX t.t_id" : "CREATE UNIQUE INDEX t_id ON t (id)");
    }
  }
  auto Fresh7 = NewQuery("SELECT id, name FROM t WHERE id = 7");
  auto Kept = NewQuery("SELECT id, name FROM t WHERE id = :p");
  Kept->ParamByName("p").SetAsInteger(7);
  EXPECT_EQ(Answer(*Kept), Answer(*Fresh7));
  EXPECT_EQ(Answer(*Kept), "id,name: 7,n91");
}

// A live result is the table itself: edits reach it while the query shows it, and once the
// query is closed (or the statement ran without being shown) nothing holds the table.
TEST_F(KeptSelect, ALiveResultHoldsTheTableOnlyWhileItIsShown) {
  MakeT(false, 10);
  auto Q = NewQuery("SELECT * FROM t WHERE id = :p");
  Q->SetRequestLive(true);
  Q->ParamByName("p").SetAsInteger(2);
  Q->Open();
  ASSERT_TRUE(Q->CanModify());
  Q->Edit();
  Q->FieldByName("name").SetAsString("live");
  Q->Post();
  Q->Close();
  EXPECT_EQ(Fresh("SELECT name FROM t WHERE id = 2"), "name: live");
  EXPECT_EQ(ErrorOf([&] { Exec("ALTER TABLE t ADD (more INTEGER DEFAULT 1)"); }), "no error");
  Q->ParamByName("p").SetAsInteger(3);
  EXPECT_EQ(Answer(*Q), Fresh("SELECT * FROM t WHERE id = 3"));
  Q->ExecSQL();
  EXPECT_EQ(ErrorOf([&] { Exec("DROP INDEX t.t_grp"); }), "no error");
  EXPECT_EQ(ErrorOf([&] { Exec("DROP TABLE t"); }), "no error");
}

// Fields of the user's own find their columns by name at every run, also when the result's
// definitions are those of the run before: renamed between runs, they follow the new names.
TEST_F(KeptSelect, FieldsOfTheUsersOwnBindByNameOnEveryRun) {
  MakeT(false, 10);
  auto Q = NewQuery("SELECT id, grp FROM t WHERE id = :p");
  auto* A = NewComponent<TIntegerField>(Q.get());
  A->SetFieldName("id");
  A->SetDataSet(Q.get());
  auto* B = NewComponent<TIntegerField>(Q.get());
  B->SetFieldName("grp");
  B->SetDataSet(Q.get());
  struct TRun {
    const char* A;
    const char* B;
    int32_t Id;
    std::string Want;
  };
  // Row id has grp id % 7.
  const TRun Runs[] = {
      {"id", "grp", 10, "10,3"}, {"id", "grp", 9, "9,2"},        {"grp", "id", 9, "2,9"},
      {"GRP", "Id", 10, "3,10"}, {"id", "nothing", 10, "error"}, {"id", "grp", 8, "8,1"},
  };
  for (const TRun& R : Runs) {
    A->SetFieldName(R.A);
    B->SetFieldName(R.B);
    Q->ParamByName("p").SetAsInteger(R.Id);
    std::string Got;
    if (ErrorOf([&] {
          Q->Open();
          Got = std::to_string(A->AsInteger()) + "," + std::to_string(B->AsInteger());
        }) != "no error")
      Got = "error";
    Q->Close();
    EXPECT_EQ(Got, R.Want) << R.A << " " << R.B << " " << R.Id;
  }
}

// A closed query shows and owns no fields, however it closes; each open shows fields of the
// definitions it runs under, none carrying what was set on the last run's fields. Cases: plain
// re-runs, a field given a label, a component of the query's own made while it is open (so
// its fields are not its last components), and column changes between runs.
TEST_F(KeptSelect, AClosedQueryShowsNoFieldsAndEachRunShowsItsOwn) {
  MakeT(false, 10);
  auto Q = NewQuery("SELECT * FROM t WHERE id = :p");
  const int32_t Owned = Q->ComponentCount();
  auto ExpectClosed = [&](const std::string& Step) {
    EXPECT_EQ(Q->Fields().Count(), 0) << Step;
    EXPECT_EQ(Q->FindField("id"), nullptr) << Step;
    EXPECT_THROW(Q->Fields()[0], Exception) << Step;
    EXPECT_EQ(Q->ComponentCount(), Owned) << Step;
  };
  auto Run = [&](int32_t Id, const std::string& Step) {
    Q->ParamByName("p").SetAsInteger(Id);
    Q->Open();
    const std::string Got = RowsOf(*Q);
    EXPECT_EQ(Got, Fresh("SELECT * FROM t WHERE id = " + std::to_string(Id))) << Step;
    for (int32_t I = 0; I < Q->Fields().Count(); ++I) {
      TField& F = Q->Fields()[I];
      EXPECT_EQ(F.Owner(), Q.get()) << Step;
      EXPECT_EQ(F.DataSet(), Q.get()) << Step;
      EXPECT_EQ(F.FieldNo(), I + 1) << Step;
      EXPECT_EQ(F.DisplayLabel(), "") << Step;
    }
    EXPECT_EQ(Q->ComponentCount() - Owned, Q->Fields().Count()) << Step;
  };
  ExpectClosed("before");
  for (int32_t Id : {1, 2, 3}) {
    Run(Id, "re-run");
    Q->Close();
    ExpectClosed("re-run");
  }
  Run(4, "label");
  Q->FieldByName("name").SetDisplayLabel("Name");
  Q->Close();
  ExpectClosed("label");
  Run(5, "after label");
  auto* Own = NewComponent<TIntegerField>(Q.get());
  Q->Close();
  EXPECT_EQ(Q->Fields().Count(), 0);
  EXPECT_EQ(Q->ComponentCount(), Owned + 1);
  EXPECT_EQ(Q->Components(Owned), Own);
  Own->Free();
  ExpectClosed("own component");
  const char* const Changes[] = {"DROP INDEX t.t_grp", "ALTER TABLE t MODIFY (name VARCHAR(2))",
                                 "ALTER TABLE t ADD (extra INTEGER DEFAULT 5)",
                                 "ALTER TABLE t DROP extra", "ALTER TABLE t MODIFY (val INTEGER)"};
  for (const char* Change : Changes) {
    Run(6, Change);
    Q->Close();
    Exec(Change);
    Run(7, Change);
    EXPECT_EQ(Q->FieldByName("name").Size(), Change == Changes[0] ? 30 : 2) << Change;
    Q->Close();
    ExpectClosed(Change);
  }
}

// Between two runs of a kept point query its row is deleted, written again, changed, and the
// table's definitions change under it; each run answers as a fresh statement. Texts (wide ones
// too, which the comparison narrows) and integers take turns as the parameter.
TEST_F(KeptSelect, EachRunSeesTheRowsAsTheyAreThen) {
  MakeT(false, 10);
  auto Q = NewQuery("SELECT id, name FROM t WHERE id = :p");
  auto Names = NewQuery("SELECT id, grp FROM t WHERE name = :p");
  const char* const Steps[] = {
      "",
      "DELETE FROM t WHERE id = 3",
      "INSERT INTO t (id, grp, name, val) VALUES (3, 1, 'back', 1.5)",
      "UPDATE t SET name = 'again' WHERE id = 3",
      "CREATE INDEX t_name ON t (name)",
      "DELETE FROM t WHERE id = 3",
      "DROP INDEX t.t_name",
      "INSERT INTO t (id, grp, name, val) VALUES (3, 2, 'back', 2.5)",
  };
  for (const char* Step : Steps) {
    if (*Step)
      Exec(Step);
    for (int32_t Turn = 0; Turn < 3; ++Turn) {
      TParam& P = Q->ParamByName("p");
      if (Turn == 1)
        P.SetAsString("3");
      else
        P.SetAsInteger(Turn == 0 ? 3 : 4);
      EXPECT_EQ(Answer(*Q),
                Fresh(std::string("SELECT id, name FROM t WHERE id = ") + (Turn == 2 ? "4" : "3")))
          << Step << ", turn " << Turn;
      TParam& N = Names->ParamByName("p");
      if (Turn == 1)
        N.SetAsWideString(u"back");
      else
        N.SetAsString(Turn == 0 ? "again" : "n52");
      EXPECT_EQ(Answer(*Names), Fresh(std::string("SELECT id, grp FROM t WHERE name = '") +
                                      (Turn == 0   ? "again"
                                       : Turn == 1 ? "back"
                                                   : "n52") +
                                      "'"))
          << Step << ", turn " << Turn;
    }
  }
}

} // namespace
} // namespace tolvan::test
