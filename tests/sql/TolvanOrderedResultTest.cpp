// ORDER BY and TOP over random rows with many ties, NULLs and texts differing only in case:
//   - every ordered result against a model: the rows stable-sorted by the engine's collation,
//     NULL first (last when descending), ties in the order the rows were stored;
//   - every TOP n [, s] against the same query's full result, rows s .. s + n - 1, for queries
//     whose order the model does not compute (DISTINCT, GROUP BY, expressions);
//   - the same with memory made scarce, so the in-memory sort gives way to the result's index
//     part way through the rows;
//   - the same with indexes on t whose order the ORDER BY takes, read forwards or backwards
//     (with and without case, descending, over two columns), with conditions the indexes serve
//     or not: the walk through an index answers exactly as the sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "classlib/Collation.h"
#include "classlib/DBFields.h"
#include "components/TolvanQuery.h"
#include "foundation/TolvanMemory.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

// A row of t(id, k, s, f): id 0 .. N-1 in stored order; k, s and f may be null.
struct TRow {
  int64_t Id = 0;
  bool KNull = false, SNull = false, FNull = false;
  int64_t K = 0;
  std::string S;
  double F = 0;
};

const std::vector<TTestColumn> Columns = {
    {"id"}, {"k"}, {"s", tftVarchar, 6}, {"f", tftDouble}};

std::vector<TRow> RandomRows(uint32_t Seed, int N) {
  std::mt19937 Rng(Seed);
  static const char* const Texts[] = {"a", "A", "b", "B", "ab", "aB", "Ab", "\xe9", "\xc9",
                                      "e",  "E", "b a", "-", "9", "z",  "Z",  "abc"};
  std::vector<TRow> Rows;
  for (int I = 0; I < N; ++I) {
    TRow R;
    R.Id = I;
    R.KNull = Rng() % 7 == 0;
    R.K = int64_t(Rng() % 5) - 2;
    R.SNull = Rng() % 9 == 0;
    R.S = Texts[Rng() % std::size(Texts)];
    R.FNull = Rng() % 8 == 0;
    R.F = double(int(Rng() % 7) - 3) / 4;
    Rows.push_back(R);
  }
  return Rows;
}

void Exec(const std::string& SQL) {
  auto Q = MakeComponent<TTolvanQuery>();
  Q->SetSQLText(SQL);
  Q->ExecSQL();
}

void MakeTable(const std::vector<TRow>& Rows) {
  std::vector<std::vector<TTestCell>> Cells;
  for (const TRow& R : Rows)
    Cells.push_back({R.Id, R.KNull ? TTestCell() : TTestCell(R.K),
                     R.SNull ? TTestCell() : TTestCell(R.S),
                     R.FNull ? TTestCell() : TTestCell(R.F)});
  MakeMemoryTable("t", Columns, Cells);
}

// The rows of SQL, each as its values joined by '|', NULL as "-".
std::vector<std::string> Select(const std::string& SQL) {
  auto Q = MakeComponent<TTolvanQuery>();
  Q->SetSQLText(SQL);
  Q->Open();
  std::vector<std::string> Out;
  for (Q->First(); !Q->Eof(); Q->Next()) {
    std::string Line;
    for (int32_t I = 0; I < Q->Fields().Count(); ++I) {
      const TField& F = Q->Fields()[I];
      Line += (I ? "|" : "") + (F.IsNull() ? std::string("-") : std::string(F.AsString()));
    }
    Out.push_back(Line);
  }
  Q->Close();
  return Out;
}

// One ORDER BY item of the model: a column of t, descending, ignoring case.
struct TItem {
  char Column;
  bool Desc = false;
  bool NoCase = false;
};

int CompareOn(const TRow& A, const TRow& B, const TItem& Item) {
  auto Order = [](auto X, auto Y) { return X < Y ? -1 : Y < X ? 1 : 0; };
  auto Nulls = [](bool NA, bool NB) { return NA == NB ? 0 : NA ? -1 : 1; };
  int R = 0;
  switch (Item.Column) {
  case 'k':
    R = A.KNull || B.KNull ? Nulls(A.KNull, B.KNull) : Order(A.K, B.K);
    break;
  case 's':
    R = A.SNull || B.SNull ? Nulls(A.SNull, B.SNull) : CompareAnsi(A.S, B.S, Item.NoCase);
    R = R < 0 ? -1 : R > 0 ? 1 : 0;
    break;
  case 'f':
    R = A.FNull || B.FNull ? Nulls(A.FNull, B.FNull) : Order(A.F, B.F);
    break;
  default:
    R = Order(A.Id, B.Id);
  }
  return Item.Desc ? -R : R;
}

std::string IdsOf(const std::vector<TRow>& Rows) {
  std::string S;
  for (const TRow& R : Rows)
    S += std::to_string(R.Id) + " ";
  return S;
}

std::string IdsOf(const std::vector<std::string>& Lines) {
  std::string S;
  for (const std::string& L : Lines)
    S += L.substr(0, L.find('|')) + " ";
  return S;
}

std::string OrderText(const std::vector<TItem>& Items) {
  std::string S;
  for (const TItem& I : Items) {
    if (!S.empty())
      S += ", ";
    S += std::string(1, I.Column);
    if (I.Desc)
      S += " DESC";
    if (I.NoCase)
      S += " NOCASE";
  }
  return S;
}

std::vector<std::string> Window(const std::vector<std::string>& All, size_t Start, size_t Count) {
  std::vector<std::string> Out;
  for (size_t I = Start - 1; I < All.size() && Out.size() < Count; ++I)
    Out.push_back(All[I]);
  return Out;
}

class OrderedResult : public AOTest {
protected:
  OrderedResult() { InitSQLLayer(); }
  ~OrderedResult() override { SetAvailableMemoryOverride(-1); }

  // Every check over one table; Scarce makes the in-memory sort give way after a few rows;
  // Indexed gives t indexes that serve some of the orders.
  void CheckAll(uint32_t Seed, int N, bool Scarce, bool Indexed = false) {
    const std::vector<TRow> Rows = RandomRows(Seed, N);
    MakeTable(Rows);
    // Orders the model does not compute: the full result's window is the reference.
    const std::vector<std::string> Queries = {
        "SELECT DISTINCT s FROM t ORDER BY s NOCASE",
        "SELECT DISTINCT k, s FROM t ORDER BY 2 DESC, 1",
        "SELECT k, COUNT(*) AS n FROM t GROUP BY k ORDER BY n DESC",
        "SELECT s, SUM(f) AS total FROM t GROUP BY s ORDER BY total, s",
        "SELECT id, k * 3 - f AS e FROM t ORDER BY e DESC",
        "SELECT id, UPPER(s) AS u FROM t ORDER BY u, id DESC",
        "SELECT id, s FROM t WHERE k > 0 ORDER BY 2 NOCASE",
        "SELECT id, s FROM t WHERE k > 0 ORDER BY s",
        "SELECT id, k FROM t WHERE k >= 0 AND k < 2 ORDER BY k DESC",
        "SELECT id, k FROM t WHERE s >= 'a' ORDER BY k DESC",
        "SELECT id, s FROM t WHERE k IS NULL OR f > 0 ORDER BY s DESC",
        "SELECT id, f FROM t WHERE f IS NOT NULL ORDER BY f",
        "SELECT id AS s, s AS id FROM t ORDER BY s",
        "SELECT s AS x, id FROM t ORDER BY x DESC",
        "SELECT id, s FROM t WHERE UPPER(s) <> 'B' ORDER BY s DESC",
        "SELECT id, k FROM t ORDER BY k DESC, s DESC",
        // A derived table's result keeps its ORDER BY index: a private source walked whole.
        "SELECT x.id, x.s FROM (SELECT id, s FROM t ORDER BY s) x ORDER BY s",
        "SELECT x.id, x.k FROM (SELECT id, k FROM t ORDER BY k) x ORDER BY k DESC",
    };
    // Their results before any index, when the indexes are to change the way they are read.
    std::vector<std::vector<std::string>> Before;
    for (const std::string& Query : Queries)
      Before.push_back(Indexed ? Select(Query) : std::vector<std::string>());
    if (Indexed)
      for (const char* Index : {"CREATE INDEX ix_s ON t (s)", "CREATE INDEX ix_sn ON t (s NOCASE)",
                                "CREATE INDEX ix_fd ON t (f DESC)", "CREATE INDEX ix_ks ON t (k, s)",
                                "CREATE INDEX ix_k ON t (k)", "CREATE INDEX ix_id ON t (id)"})
        Exec(Index);
    if (Scarce)
      SetAvailableMemoryOverride(100000);
    const std::vector<std::vector<TItem>> Orders = {
        {{'s'}},
        {{'s', true}},
        {{'s', false, true}},
        {{'s', true, true}, {'k'}},
        {{'k', true}, {'s'}},
        {{'f'}, {'s', false, true}},
        {{'f', true}},
        {{'k'}, {'f', true}, {'s', true}},
        {{'k'}},
        {{'k', true}},
        {{'f'}},
        {{'k'}, {'s'}},
        {{'k', true}, {'s', true}},
        {{'k'}, {'s', true}},
        {{'s', false, true}, {'k'}},
        {{'i'}},
        {{'i', true}},
    };
    for (const std::vector<TItem>& Items : Orders) {
      std::vector<TRow> Model = Rows;
      std::stable_sort(Model.begin(), Model.end(), [&](const TRow& A, const TRow& B) {
        for (const TItem& I : Items)
          if (const int R = CompareOn(A, B, I))
            return R < 0;
        return false;
      });
      std::string Order = OrderText(Items);
      for (size_t At = Order.find('i'); At != std::string::npos; At = Order.find('i', At + 2))
        Order.replace(At, 1, "id");
      SCOPED_TRACE("seed " + std::to_string(Seed) + ", ORDER BY " + Order);
      const std::vector<std::string> Full = Select("SELECT id, k, s, f FROM t ORDER BY " + Order);
      EXPECT_EQ(IdsOf(Full), IdsOf(Model));
      // A column the order names but the list does not show.
      EXPECT_EQ(IdsOf(Select("SELECT id FROM t ORDER BY " + Order)), IdsOf(Model));
      // And a window of it: the rows show the id alone.
      std::vector<std::string> Ids;
      for (const std::string& Line : Window(Full, 5, 10))
        Ids.push_back(Line.substr(0, Line.find('|')));
      EXPECT_EQ(Select("SELECT TOP 10, 5 id FROM t ORDER BY " + Order), Ids);
      for (auto [Count, Start] : {std::pair<size_t, size_t>{1, 1}, {10, 1}, {37, 1}, {10, 5},
                                  {3, 40}, {0, 1}, {size_t(N) + 5, 1}, {7, size_t(N) - 2}}) {
        const std::string Top = "SELECT TOP " + std::to_string(Count) +
                                (Start > 1 ? ", " + std::to_string(Start) : "") +
                                " id, k, s, f FROM t ORDER BY " + Order;
        EXPECT_EQ(Select(Top), Window(Full, Start, Count)) << Top;
      }
    }
    for (size_t Q = 0; Q < Queries.size(); ++Q) {
      const std::string& Query = Queries[Q];
      const std::vector<std::string> Full = Select(Query);
      if (Indexed) {
        EXPECT_EQ(Full, Before[Q]) << Query;
      }
      for (auto [Count, Start] :
           {std::pair<size_t, size_t>{1, 1}, {4, 1}, {5, 3}, {1000, 2}, {2, 1000}}) {
        // TOP follows SELECT and any DISTINCT.
        std::string Top = Query;
        const size_t At = Top.rfind("DISTINCT", 7) == 7 ? 15 : 6;
        Top.insert(At, " TOP " + std::to_string(Count) +
                           (Start > 1 ? ", " + std::to_string(Start) : ""));
        SCOPED_TRACE("seed " + std::to_string(Seed) + ": " + Top);
        EXPECT_EQ(Select(Top), Window(Full, Start, Count));
      }
    }
    SetAvailableMemoryOverride(-1);
  }
};

TEST_F(OrderedResult, TopAndFullOrderAgreeWithTheModel) {
  for (uint32_t Seed : {1u, 2u, 3u})
    CheckAll(Seed, 120 + 40 * int(Seed), false);
}

TEST_F(OrderedResult, ScarceMemoryGivesTheSameRows) {
  for (uint32_t Seed : {4u, 5u})
    CheckAll(Seed, 400, true);
}

TEST_F(OrderedResult, AnIndexWalkGivesTheSameRows) {
  for (uint32_t Seed : {6u, 7u})
    CheckAll(Seed, 150 + 100 * int(Seed - 6), false, true);
}

TEST_F(OrderedResult, AnIndexWalkWithScarceMemoryGivesTheSameRows) { CheckAll(8u, 400, true, true); }

// A kept statement that walks an index answers every run as the same statement over a copy of
// the table without indexes, also after the table changed between runs.
TEST_F(OrderedResult, AKeptIndexWalkFollowsTheTable) {
  const std::vector<TRow> Rows = RandomRows(9u, 300);
  MakeTable(Rows);
  Exec("SELECT * INTO u FROM t");
  Exec("CREATE INDEX ix_s ON t (s)");
  Exec("CREATE INDEX ix_k ON t (k DESC)");
  const std::vector<std::string> Texts = {
      "SELECT TOP 6 id, s FROM %T WHERE k = :p ORDER BY s DESC",
      "SELECT TOP 4, 3 id, s FROM %T WHERE k >= :p ORDER BY s",
      "SELECT TOP 9 id, k FROM %T WHERE s > 'a' AND k <> :p ORDER BY k",
      "SELECT TOP 5 id, k FROM %T WHERE id > :p * 20 ORDER BY k DESC",
  };
  auto On = [](std::string Text, const char* Table) {
    Text.replace(Text.find("%T"), 2, Table);
    return Text;
  };
  auto Run = [](TTolvanQuery& Q, int P) {
    Q.Close();
    Q.ParamByName("p").SetAsInteger(P);
    Q.Open();
    std::vector<std::string> Out;
    for (Q.First(); !Q.Eof(); Q.Next())
      Out.push_back(std::string(Q.Fields()[0].AsString()) + "|" +
                    (Q.Fields()[1].IsNull() ? "-" : std::string(Q.Fields()[1].AsString())));
    return Out;
  };
  for (const std::string& Text : Texts) {
    SCOPED_TRACE(Text);
    auto Kept = MakeComponent<TTolvanQuery>();
    Kept->SetSQLText(On(Text, "t"));
    auto Plain = MakeComponent<TTolvanQuery>();
    Plain->SetSQLText(On(Text, "u"));
    for (int Step = 0; Step < 8; ++Step) {
      const int P = Step % 4 - 1;
      EXPECT_EQ(Run(*Kept, P), Run(*Plain, P)) << "p = " << P;
      Kept->Close();
      Plain->Close();
      // The same change on both tables between runs.
      const std::string Change =
          Step % 2 ? "UPDATE %T SET s = 'b', k = 1 WHERE id % 7 = " + std::to_string(Step)
                   : "DELETE FROM %T WHERE id % 11 = " + std::to_string(Step);
      Exec(On(Change, "t"));
      Exec(On(Change, "u"));
    }
  }
}

// A TOP window walked backwards that ends inside a run of equal keys takes the run's first
// records (the sort keeps ties in stored order), wherever the window ends in the run: runs of one
// to seven records, every window up to past the run, with and without a condition, over an
// ascending index walked backwards and a descending one walked forwards, and with case folded.
TEST_F(OrderedResult, AWindowEndingInsideARunOfEqualKeysTakesItsFirstRecords) {
  for (int Run = 1; Run <= 7; ++Run) {
    // Two rows above the run, the run, then two below it; the run's rows interleaved with
    // others in store order.
    std::vector<std::vector<TTestCell>> Cells;
    int64_t Id = 0;
    for (int64_t K : {5, 5})
      Cells.push_back({Id++, K, std::string(Id % 2 ? "Q" : "q"), 0.0});
    for (int I = 0; I < Run; ++I) {
      Cells.push_back({Id++, int64_t(3), std::string(I % 2 ? "M" : "m"), 0.0});
      Cells.push_back({Id++, int64_t(1), std::string("a"), 0.0});
    }
    MakeMemoryTable("t", Columns, Cells);
    const std::vector<std::string> Queries = {
        "SELECT TOP %n id, k FROM t ORDER BY k DESC",
        "SELECT TOP %n id, k FROM t WHERE k > 0 ORDER BY k DESC",
        "SELECT TOP %n id, k FROM t WHERE f = 0 ORDER BY k DESC",
        "SELECT TOP %n id, s FROM t WHERE s > 'b' ORDER BY s DESC NOCASE",
    };
    auto WithTop = [](std::string Text, int N) {
      Text.replace(Text.find("%n"), 2, std::to_string(N));
      return Text;
    };
    std::vector<std::vector<std::string>> Before;
    for (const std::string& Query : Queries)
      for (int N = 1; N <= Run + 3; ++N)
        Before.push_back(Select(WithTop(Query, N)));
    for (const char* Indexes : {"ix_k ON t (k)", "ix_k ON t (k DESC)"}) {
      Exec(std::string("CREATE INDEX ") + Indexes);
      Exec("CREATE INDEX ix_sn ON t (s NOCASE)");
      size_t At = 0;
      for (const std::string& Query : Queries)
        for (int N = 1; N <= Run + 3; ++N) {
          const std::string Text = WithTop(Query, N);
          EXPECT_EQ(Select(Text), Before[At++]) << Text << " (" << Indexes << ", run " << Run << ")";
        }
      Exec("DROP INDEX t.ix_k");
      Exec("DROP INDEX t.ix_sn");
    }
  }
}

} // namespace
} // namespace tolvan::test
