// Runs of inner and comma joins written in any order. Whatever order the planner joins them in,
// a statement answers the rows of its written order (as a multiset), with the written order's
// columns, column order and names. Random chains of 3-6 tables, written in random order as
// comma lists, INNER JOIN ... ON chains or both, are checked against a brute-force model and
// against the same tables written as CROSS JOINs with every condition in WHERE (a form the
// planner leaves as written). Fixed cases check the plans, an outer join inside a run, a kept
// statement's re-runs and a refusal the written order gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "classlib/DBFields.h"
#include "components/TolvanQuery.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanExcept.h"
#include "schema/expr/TolvanLexer.h"
#include "sql/TolvanAOJoin.h"
#include "sql/TolvanSQLSelect.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

constexpr int MaxTables = 6;
const char* const Columns[] = {"id", "a", "b"};

// A cell of the model: -1 is null.
using TModelRow = std::vector<int>;
struct TModelTable {
  std::vector<TModelRow> Rows; // id, a, b
};

// A condition between columns of two tables (TableB < 0: "A.col >= 1" on one table).
struct TCondition {
  int TableA, ColumnA;
  int TableB, ColumnB;
  bool Equal;
  std::string Sql() const {
    const std::string L = "j" + std::to_string(TableA) + "." + Columns[ColumnA];
    if (TableB < 0)
      return L + " >= 1";
    return L + (Equal ? " = " : " < ") + "j" + std::to_string(TableB) + "." + Columns[ColumnB];
  }
  bool Holds(const std::vector<const TModelRow*>& Rows) const {
    const int X = (*Rows[size_t(TableA)])[size_t(ColumnA)];
    if (TableB < 0)
      return X >= 1;
    const int Y = (*Rows[size_t(TableB)])[size_t(ColumnB)];
    return X >= 0 && Y >= 0 && (Equal ? X == Y : X < Y);
  }
};

// A select item: a qualified column, all of a table's columns, or an unqualified column (the
// first written table's).
struct TItem {
  int Table;  // -1: unqualified
  int Column; // -1: all columns
};

using TRows = std::vector<std::vector<std::string>>;
struct TResult {
  std::vector<std::string> Names;
  TRows Rows; // sorted
  std::string Error;
};

std::string Text(const TRows& Rows) {
  std::string S;
  for (const auto& Row : Rows) {
    for (size_t C = 0; C < Row.size(); ++C)
      S += (C ? "," : "") + Row[C];
    S += "\n";
  }
  return S;
}

std::string Join(const std::vector<std::string>& Names) {
  std::string S;
  for (const std::string& N : Names)
    S += (S.empty() ? "" : ",") + N;
  return S;
}

class JoinOrder : public ::testing::Test {
protected:
  TComponentRegistriesScope Registries;
  JoinOrder() { InitSQLLayer(); }

  void MakeTables(std::mt19937& Random) {
    Model.assign(MaxTables, {});
    for (int T = 0; T < MaxTables; ++T) {
      std::vector<std::vector<TTestCell>> Rows;
      const int Count = int(Random() % 4);
      for (int R = 0; R < Count; ++R) {
        TModelRow Row{R + 1, int(Random() % 5) - 1, int(Random() % 5) - 1};
        std::vector<TTestCell>& Cells = Rows.emplace_back();
        for (int V : Row)
          Cells.push_back(V < 0 ? TTestCell() : TTestCell(int64_t(V)));
        Model[size_t(T)].Rows.push_back(std::move(Row));
      }
      MakeMemoryTable("j" + std::to_string(T), {{"id"}, {"a"}, {"b"}}, Rows);
    }
  }

  static TResult RunQuery(const std::string& Sql) {
    TResult R;
    try {
      TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
      Q->SetInMemory(true);
      Q->SetSQLText(Sql);
      Q->Open();
      Read(*Q, R);
      Q->Close();
    } catch (const ETolvanException& E) {
      R.Error = std::to_string(E.NativeError()) + ": " + E.Message();
    } catch (const Exception& E) {
      R.Error = E.Message();
    }
    return R;
  }

  static void Read(TTolvanQuery& Q, TResult& R) {
    const int32_t Count = Q.Fields().Count();
    for (int32_t C = 0; C < Count; ++C)
      R.Names.push_back(Q.Fields()[C].FieldName());
    for (Q.First(); !Q.Eof(); Q.Next()) {
      std::vector<std::string>& Row = R.Rows.emplace_back();
      for (int32_t C = 0; C < Count; ++C)
        Row.push_back(Q.Fields()[C].IsNull() ? "-" : std::string(Q.Fields()[C].AsString()));
    }
    std::sort(R.Rows.begin(), R.Rows.end());
  }

  // The rows of the tables in Written order passing every condition, projected to Items.
  TRows ModelRows(const std::vector<int>& Written, const std::vector<TCondition>& Conditions,
                  const std::vector<TItem>& Items) const {
    TRows Rows;
    std::vector<const TModelRow*> Current(MaxTables, nullptr);
    std::function<void(size_t)> Walk = [&](size_t K) {
      if (K == Written.size()) {
        for (const TCondition& C : Conditions)
          if (!C.Holds(Current))
            return;
        std::vector<std::string>& Row = Rows.emplace_back();
        auto Add = [&](int Table, int Column) {
          const int V = (*Current[size_t(Table)])[size_t(Column)];
          Row.push_back(V < 0 ? "-" : std::to_string(V));
        };
        for (const TItem& I : Items) {
          const int Table = I.Table < 0 ? Written[0] : I.Table;
          for (int C = 0; C < 3; ++C)
            if (I.Column < 0 || I.Column == C)
              Add(Table, C);
        }
        return;
      }
      for (const TModelRow& R : Model[size_t(Written[K])].Rows) {
        Current[size_t(Written[K])] = &R;
        Walk(K + 1);
      }
    };
    Walk(0);
    std::sort(Rows.begin(), Rows.end());
    return Rows;
  }

  std::vector<TModelTable> Model;
};

std::string ItemsSql(const std::vector<TItem>& Items) {
  std::string S;
  for (const TItem& I : Items) {
    S += S.empty() ? "" : ", ";
    if (I.Table >= 0)
      S += "j" + std::to_string(I.Table) + ".";
    S += I.Column < 0 ? "*" : Columns[I.Column];
  }
  return S;
}

// Random chains: a tree of equalities over the tables (sometimes a cycle, a one-table filter or
// a "<" between two tables too), the tables written in random order, each condition in WHERE or
// in the ON of the first join that has both its tables.
TEST_F(JoinOrder, ChainsInAnyWrittenOrderEqualTheModelAndTheWrittenCrossJoin) {
  int Disconnected = 0, Cases = 0;
  for (uint32_t Seed = 1; Seed <= 12; ++Seed) {
    std::mt19937 Random(Seed);
    MakeTables(Random);
    for (int Case = 0; Case < 12; ++Case, ++Cases) {
      const int N = 3 + int(Random() % 4);
      std::vector<int> Written(static_cast<size_t>(N));
      for (int T = 0; T < N; ++T)
        Written[size_t(T)] = T;
      std::shuffle(Written.begin(), Written.end(), Random);
      std::vector<TCondition> Conditions;
      for (int T = 1; T < N; ++T)
        Conditions.push_back(
            {int(Random() % uint32_t(T)), int(Random() % 3), T, int(Random() % 3), true});
      if (Random() % 3 == 0) {
        const int A = int(Random() % uint32_t(N)),
                  B = (A + 1 + int(Random() % uint32_t(N - 1))) % N;
        Conditions.push_back({A, int(Random() % 3), B, int(Random() % 3), Random() % 2 == 0});
      }
      if (Random() % 3 == 0)
        Conditions.push_back({int(Random() % uint32_t(N)), 1 + int(Random() % 2), -1, 0, false});
      std::shuffle(Conditions.begin(), Conditions.end(), Random);

      // The FROM text: 0 commas only, 1 joins wherever an ON has an equality, 2 either.
      const int Form = int(Random() % 3);
      std::vector<int> Position(MaxTables, -1);
      for (int K = 0; K < N; ++K)
        Position[size_t(Written[size_t(K)])] = K;
      std::vector<bool> Placed(Conditions.size(), false);
      std::string From = "j" + std::to_string(Written[0]), Where;
      auto AddWhere = [&](const TCondition& C) {
        Where += (Where.empty() ? " WHERE " : " AND ") + C.Sql();
      };
      int ItemStart = 0;
      bool Connected = true;
      for (int K = 1; K < N; ++K) {
        std::vector<size_t> New;
        bool HasEquality = false, Reaches = false;
        for (size_t I = 0; I < Conditions.size(); ++I) {
          const TCondition& C = Conditions[I];
          const int PA = Position[size_t(C.TableA)];
          const int PB = C.TableB < 0 ? PA : Position[size_t(C.TableB)];
          if (Placed[I] || std::max(PA, PB) != K)
            continue;
          Reaches = Reaches || (C.Equal && C.TableB >= 0);
          if (std::min(PA, PB) < ItemStart)
            continue;
          New.push_back(I);
          HasEquality = HasEquality || (C.Equal && C.TableB >= 0);
        }
        Connected = Connected && Reaches;
        const bool Joined = HasEquality && (Form == 1 || (Form == 2 && Random() % 2));
        const std::string Table = "j" + std::to_string(Written[size_t(K)]);
        if (!Joined) {
          From += ", " + Table;
          ItemStart = K;
          continue;
        }
        std::string On;
        for (size_t I : New) {
          const TCondition& C = Conditions[I];
          if (Form == 2 && !(C.Equal && C.TableB >= 0 && On.empty()) && Random() % 2)
            continue;
          On += (On.empty() ? "" : " AND ") + C.Sql();
          Placed[I] = true;
        }
        From += " JOIN " + Table + " ON " + On;
      }
      for (size_t I = 0; I < Conditions.size(); ++I)
        if (!Placed[I])
          AddWhere(Conditions[I]);
      std::string All;
      for (const TCondition& C : Conditions)
        All += (All.empty() ? " WHERE " : " AND ") + C.Sql();
      Disconnected += Connected ? 0 : 1;

      std::vector<TItem> Items;
      if (Random() % 5 >= 2) {
        const int Count = 1 + int(Random() % 4);
        for (int I = 0; I < Count; ++I) {
          const int Kind = int(Random() % 6);
          Items.push_back({Kind == 0 ? -1 : Written[Random() % uint32_t(N)],
                           Kind == 1 ? -1 : int(Random() % 3)});
        }
      }
      std::vector<TItem> Shown = Items;
      if (Shown.empty())
        for (int T : Written)
          Shown.push_back({T, -1});
      const std::string List = Items.empty() ? "*" : ItemsSql(Items);
      const std::string Sql = "SELECT " + List + " FROM " + From + Where;
      std::string Cross = "SELECT " + List + " FROM j" + std::to_string(Written[0]);
      for (int K = 1; K < N; ++K)
        Cross += " CROSS JOIN j" + std::to_string(Written[size_t(K)]);
      Cross += All;

      const TResult Got = RunQuery(Sql);
      const TResult Reference = RunQuery(Cross);
      const TRows Expected = ModelRows(Written, Conditions, Shown);
      ASSERT_EQ(Got.Error, "") << Sql;
      ASSERT_EQ(Reference.Error, "") << Cross;
      EXPECT_EQ(Join(Got.Names), Join(Reference.Names)) << "seed " << Seed << ": " << Sql;
      EXPECT_EQ(Text(Got.Rows), Text(Expected)) << "seed " << Seed << ": " << Sql;
      EXPECT_EQ(Text(Reference.Rows), Text(Expected)) << "seed " << Seed << ": " << Cross;
    }
  }
  // The written order of about half of them would cross an input with nothing before it.
  EXPECT_GT(Disconnected, Cases / 4);
}

class JoinOrderFixed : public JoinOrder {
protected:
  JoinOrderFixed() {
    // j0..j3 of ids 1..4, "a" pairs j0 and j1, "b" pairs j1 and j2, "c" pairs j2 and j3.
    MakeMemoryTable("j0", {{"id"}, {"a"}}, {{1, 1}, {2, 2}, {3, 3}});
    MakeMemoryTable("j1", {{"id"}, {"a"}, {"b"}}, {{1, 1, 10}, {2, 2, 20}, {3, 2, 30}});
    MakeMemoryTable("j2", {{"id"}, {"b"}, {"c"}}, {{1, 10, 7}, {2, 20, 8}, {3, 20, 9}});
    MakeMemoryTable("j3", {{"id"}, {"c"}}, {{1, 7}, {2, 9}, {3, 9}, {4, 5}});
  }

  std::unique_ptr<TTolvanAO> Plan(const char* Sql) {
    Query = MakeComponent<TTolvanQuery>();
    TTolvanLexer Lexer(Sql, nullptr);
    EXPECT_TRUE(Lexer.NextStatement());
    Select = std::make_unique<TTolvanSQLSelect>(Lexer, *Query);
    Select->ParseAndRelease();
    return Select->BuildAlgebra(*Query);
  }

  // The tables of a plan's leaves in order, "x" for each cross join: "(j0 (j1 j2))".
  static std::string Shape(const TTolvanAO& Op) {
    if (!Op.Left())
      return Op.TableName();
    const bool Cross = Op.IsJoin() && Op.JoinType() == jtCross;
    return std::string("(") + Shape(*Op.Left()) + (Cross ? " x " : " ") + Shape(*Op.Right()) + ")";
  }

  TComponentPtr<TTolvanQuery> Query;
  std::unique_ptr<TTolvanSQLSelect> Select;
};

TEST_F(JoinOrderFixed, PlansJoinEachInputOnAnEqualityAndKeepConnectedWrittenOrders) {
  struct TCase {
    const char* Sql;
    const char* Shape;
  };
  const TCase Cases[] = {
      // Connected as written: the written plan.
      {"SELECT * FROM j0, j1, j2 WHERE j0.a = j1.a AND j1.b = j2.b", "((j0 j1) j2)"},
      {"SELECT * FROM j2 JOIN j1 ON j1.b = j2.b JOIN j0 ON j0.a = j1.a", "((j2 j1) j0)"},
      // Nothing joins j3: it comes last, as a cross join.
      {"SELECT * FROM j0, j3, j1 WHERE j0.a = j1.a", "((j0 j1) x j3)"},
      // The smallest first, then the smallest connected to those joined.
      {"SELECT * FROM j0, j2, j1 WHERE j0.a = j1.a AND j1.b = j2.b", "((j0 j1) j2)"},
      {"SELECT * FROM j3, j1, j2, j0 WHERE j0.a = j1.a AND j1.b = j2.b AND j2.c = j3.c",
       "(((j1 j2) j0) j3)"},
      {"SELECT * FROM j0 JOIN j1 ON j0.a = j1.a, j3, j2 WHERE j1.b = j2.b AND j2.c = j3.c",
       "(((j0 j1) j2) j3)"},
      // An outer join is one input, its sides where written.
      {"SELECT * FROM j0, j2 LEFT JOIN j3 ON j2.c = j3.c, j1 WHERE j0.a = j1.a AND j1.b = j2.b",
       "((j0 j1) (j2 j3))"},
      // Two inputs join the same way in either order.
      {"SELECT * FROM j3, j0", "(j3 x j0)"},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(Shape(*Plan(C.Sql)), C.Shape) << C.Sql;
}

TEST_F(JoinOrderFixed, ReorderedRunsAnswerAsWritten) {
  struct TCase {
    const char* Sql;
    const char* Cross; // the same, written as cross joins
  };
  const TCase Cases[] = {
      {"SELECT * FROM j3, j1, j2, j0 WHERE j0.a = j1.a AND j1.b = j2.b AND j2.c = j3.c",
       "SELECT * FROM j3 CROSS JOIN j1 CROSS JOIN j2 CROSS JOIN j0 "
       "WHERE j0.a = j1.a AND j1.b = j2.b AND j2.c = j3.c"},
      // Unqualified names read the first written table that has them; "id_1" and the like name
      // the written order's columns.
      {"SELECT id, c, b, id_1, id_12, j0.* FROM j3, j1, j2, j0 "
       "WHERE j0.a = j1.a AND j1.b = j2.b AND j2.c = j3.c ORDER BY id_123, id",
       "SELECT id, c, b, id_1, id_12, j0.* FROM j3 CROSS JOIN j1 CROSS JOIN j2 CROSS JOIN j0 "
       "WHERE j0.a = j1.a AND j1.b = j2.b AND j2.c = j3.c ORDER BY id_123, id"},
      {"SELECT * FROM j3 JOIN j2 ON j2.c = j3.c AND j3.id > 1, j0, j1 "
       "WHERE j0.a = j1.a AND j1.b = j2.b",
       "SELECT * FROM j3 CROSS JOIN j2 CROSS JOIN j0 CROSS JOIN j1 "
       "WHERE j2.c = j3.c AND j3.id > 1 AND j0.a = j1.a AND j1.b = j2.b"},
      {"SELECT * FROM j0, j2 LEFT JOIN j3 ON j2.c = j3.c, j1 WHERE j0.a = j1.a AND j1.b = j2.b",
       "SELECT * FROM j0 CROSS JOIN (j2 LEFT JOIN j3 ON j2.c = j3.c) CROSS JOIN j1 "
       "WHERE j0.a = j1.a AND j1.b = j2.b"},
      // A run on the side an outer join fills with nulls takes its pairs from its own ONs.
      {"SELECT * FROM j0 LEFT JOIN (j1 JOIN (j3 JOIN j2 ON j2.c = j3.c) ON j1.b = j2.b) "
       "ON j0.a = j1.a",
       "SELECT * FROM j0 LEFT JOIN (j1 CROSS JOIN j3 CROSS JOIN j2) ON j0.a = j1.a AND "
       "j2.c = j3.c AND j1.b = j2.b"},
  };
  for (const TCase& C : Cases) {
    const TResult Got = RunQuery(C.Sql), Reference = RunQuery(C.Cross);
    ASSERT_EQ(Got.Error, "") << C.Sql;
    ASSERT_EQ(Reference.Error, "") << C.Cross;
    EXPECT_EQ(Join(Got.Names), Join(Reference.Names)) << C.Sql;
    EXPECT_EQ(Text(Got.Rows), Text(Reference.Rows)) << C.Sql;
    EXPECT_FALSE(Got.Rows.empty()) << C.Sql;
  }
}

TEST_F(JoinOrderFixed, AKeptReorderedStatementRunsAgainWithNewValues) {
  TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
  Q->SetInMemory(true);
  Q->SetSQLText("SELECT j3.id, j0.id FROM j3, j1, j2, j0 WHERE j0.a = j1.a AND j1.b = j2.b "
                "AND j2.c = j3.c AND j0.id >= :p");
  for (int P : {1, 3, 2, 1}) {
    Q->Params().FindParam("p")->SetAsInteger(P);
    Q->Open();
    TResult Kept;
    Read(*Q, Kept);
    Q->Close();
    const TResult Fresh = RunQuery("SELECT j3.id, j0.id FROM j3 CROSS JOIN j1 CROSS JOIN j2 CROSS "
                                   "JOIN j0 WHERE j0.a = j1.a AND j1.b = j2.b AND j2.c = j3.c AND "
                                   "j0.id >= " +
                                   std::to_string(P));
    EXPECT_EQ(Join(Kept.Names), Join(Fresh.Names)) << P;
    EXPECT_EQ(Text(Kept.Rows), Text(Fresh.Rows)) << P;
  }
}

// An ON naming a table outside its join is refused as the written order refuses it, also where
// the run would otherwise be reordered.
TEST_F(JoinOrderFixed, AnOnConditionStillSeesOnlyItsOwnJoin) {
  EXPECT_EQ(RunQuery("SELECT * FROM j0 JOIN j2 ON j2.b = j1.b AND j0.id = j2.id, j3, j1 "
                     "WHERE j0.a = j1.a")
                .Error.substr(0, 5),
            "30144");
}

} // namespace
} // namespace tolvan::test
