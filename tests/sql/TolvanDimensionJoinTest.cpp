// Joins of a large table to a small one on a column of each (the small one keyed or not, the
// key named or not), in every way a statement can write them, against a plain nested reading of
// the same rows: the larger side may drive with a hash of the smaller, or the smaller may probe
// the larger's index, and either must give the same rows. The rows hold nulls in the join
// column, duplicates on the large side, keys of the small side that match nothing, and values
// of the large side that no key matches.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "classlib/DBFields.h"
#include "components/TolvanQuery.h"
#include "sql/TolvanSQLStartup.h"
#include "storage/local/TolvanLocalCursor.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

struct TBig {
  int32_t Id;
  std::optional<int32_t> Grp;
  int32_t Val;
};

struct TSmall {
  std::optional<int32_t> Grp;
  std::string Label;
};

class DimensionJoin : public AOTest {
protected:
  DimensionJoin() { InitSQLLayer(); }

  static void Exec(const std::string& Sql) {
    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
    Q->SetInMemory(true);
    Q->SetSQLText(Sql);
    Q->ExecSQL();
  }

  static std::string Text(const std::optional<int32_t>& V) {
    return V ? std::to_string(*V) : std::string("NULL");
  }

  // The rows of Sql (two columns), sorted, each "a|b" with "-" for null.
  static std::vector<std::string> Rows(const std::string& Sql) {
    std::vector<std::string> Out;
    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
    Q->SetInMemory(true);
    Q->SetSQLText(Sql);
    Q->Open();
    for (Q->First(); !Q->Eof(); Q->Next()) {
      const TField& A = Q->Fields()[0];
      const TField& B = Q->Fields()[1];
      Out.push_back((A.IsNull() ? std::string("-") : std::string(A.AsString())) + "|" +
                    (B.IsNull() ? std::string("-") : std::string(B.AsString())));
    }
    Q->Close();
    std::sort(Out.begin(), Out.end());
    return Out;
  }

  void MakeBig(int32_t Rows, int32_t Lo, int32_t Hi, uint32_t Seed) {
    Exec("CREATE TABLE big (id INTEGER, grp INTEGER, val INTEGER)");
    Exec("CREATE INDEX big_grp ON big (grp)");
    std::mt19937 Rng(Seed);
    Big.clear();
    for (int32_t I = 1; I <= Rows; ++I) {
      TBig R{I, std::nullopt, int32_t(Rng() % 100)};
      if (Rng() % 10 != 0)
        R.Grp = Lo + int32_t(Rng() % uint32_t(Hi - Lo + 1));
      Big.push_back(R);
      Exec("INSERT INTO big VALUES (" + std::to_string(I) + ", " + Text(R.Grp) + ", " +
           std::to_string(R.Val) + ")");
    }
  }

  // Keys First .. First + Count - 1, each Copies times; a null key when WithNull.
  void MakeSmall(const std::string& Create, int32_t First, int32_t Count, int32_t Copies,
                 bool WithNull) {
    Exec("DROP TABLE small");
    Exec(Create);
    Small.clear();
    for (int32_t C = 0; C < Copies; ++C)
      for (int32_t K = First; K < First + Count; ++K)
        Small.push_back({K, "l" + std::to_string(K) + "_" + std::to_string(C)});
    if (WithNull)
      Small.push_back({std::nullopt, "lnull"});
    for (const TSmall& S : Small)
      Exec("INSERT INTO small VALUES (" + Text(S.Grp) + ", '" + S.Label + "')");
  }

  // The nested reading: every pair of rows with equal, non-null keys passing Keep.
  template <class F> std::vector<std::string> Model(F&& Keep) const {
    std::vector<std::string> Out;
    for (const TBig& B : Big)
      for (const TSmall& S : Small)
        if (B.Grp && S.Grp && *B.Grp == *S.Grp && Keep(B, S))
          Out.push_back(std::to_string(B.Id) + "|" + S.Label);
    std::sort(Out.begin(), Out.end());
    return Out;
  }

  std::vector<TBig> Big;
  std::vector<TSmall> Small;
};

TEST_F(DimensionJoin, EveryWrittenShapeGivesTheNestedReadingsRows) {
  MakeBig(900, 0, 99, 5);
  const auto All = [](const TBig&, const TSmall&) { return true; };
  const auto Low = [](const TBig& B, const TSmall&) { return B.Val < 30; };
  const auto NotL5 = [](const TBig&, const TSmall& S) { return S.Label.rfind("l5", 0) != 0; };
  struct TSmallShape {
    const char* Create;
    int32_t First, Count, Copies;
    bool WithNull;
  } Shapes[] = {
      // A keyed dimension, a tenth of whose keys match nothing (the large side also has values
      // below the keys).
      {"CREATE TABLE small (grp INTEGER, label VARCHAR(10), PRIMARY KEY pk_small (grp))", 10,
       100, 1, false},
      {"CREATE TABLE small (grp INTEGER PRIMARY KEY, label VARCHAR(10))", 10, 100, 1, false},
      // No key: duplicates and a null on the small side.
      {"CREATE TABLE small (grp INTEGER, label VARCHAR(10))", 0, 100, 2, true},
      // Keys that most of the large side does not match: the small side keeps driving.
      {"CREATE TABLE small (grp INTEGER, label VARCHAR(10), PRIMARY KEY pk_small (grp))", 95,
       100, 1, false},
  };
  for (const TSmallShape& Shape : Shapes) {
    SCOPED_TRACE(std::string(Shape.Create) + " from " + std::to_string(Shape.First));
    MakeSmall(Shape.Create, Shape.First, Shape.Count, Shape.Copies, Shape.WithNull);
    const std::vector<std::string> Expected = Model(All);
    ASSERT_FALSE(Expected.empty());
    for (const char* Sql : {
             "SELECT big.id, small.label FROM big INNER JOIN small ON big.grp = small.grp",
             "SELECT big.id, small.label FROM small INNER JOIN big ON big.grp = small.grp",
             "SELECT big.id, small.label FROM big JOIN small ON small.grp = big.grp",
             "SELECT big.id, small.label FROM big, small WHERE big.grp = small.grp",
             "SELECT big.id, small.label FROM small, big WHERE small.grp = big.grp",
         })
      EXPECT_EQ(Rows(Sql), Expected) << Sql;
    EXPECT_EQ(Rows("SELECT big.id, small.label FROM big INNER JOIN small ON big.grp = small.grp "
                   "WHERE big.val < 30"),
              Model(Low));
    EXPECT_EQ(Rows("SELECT big.id, small.label FROM small, big WHERE small.grp = big.grp AND "
                   "big.val < 30"),
              Model(Low));
    EXPECT_EQ(Rows("SELECT big.id, small.label FROM big INNER JOIN small ON big.grp = small.grp "
                   "AND small.label NOT LIKE 'l5%'"),
              Model(NotL5));
  }
}

// An outer join of a large table with a small one that has no index probes a hash of the small
// one's rows, as an inner join does: its pairs' common types are chosen for every kind of join
// before its path (once they were chosen on the inner join's way only, and an outer join then
// compared every pair of rows, 40 times the time).
TEST_F(DimensionJoin, AnOuterJoinToAnUnindexedSmallTableReadsEachMatchOnce) {
  Exec("CREATE TABLE fact (id INTEGER, cid INTEGER)");
  Exec("CREATE TABLE city (cid INTEGER, cname VARCHAR(10))");
  for (int32_t I = 0; I < 200; ++I)
    Exec("INSERT INTO fact VALUES (" + std::to_string(I) + ", " + std::to_string(I % 25) + ")");
  for (int32_t C = 0; C < 20; ++C)
    Exec("INSERT INTO city VALUES (" + std::to_string(C) + ", 'c" + std::to_string(C) + "')");
  for (const char* Kind : {"LEFT OUTER JOIN", "INNER JOIN"}) {
    SCOPED_TRACE(Kind);
    int32_t CityReads = 0;
    TTolvanLocalCursor::SetBeforeReadHook([&](TTolvanLocalCursor& Cursor, TTolvanGetRecordMode) {
      if (SameText(Cursor.TableName(), "city"))
        ++CityReads;
    });
    const std::vector<std::string> Got = Rows(std::string("SELECT fact.id, city.cname FROM fact ") +
                                              Kind + " city ON fact.cid = city.cid");
    TTolvanLocalCursor::SetBeforeReadHook(nullptr);
    EXPECT_EQ(Got.size(), std::string(Kind) == "INNER JOIN" ? size_t(160) : size_t(200));
    // Each row of fact reads at most its one match; every pair would be 200 x 20 reads.
    EXPECT_LT(CityReads, 1000);
  }
}

} // namespace
} // namespace tolvan::test
