// An IN list of integers on a column that leads an index is answered by looking each member up
// in the index instead of testing every row. The answers must be the ones the test of every row
// gives: each statement is compared, rows and their order, with the same statement whose tested
// value is "column + 0", which no index serves. Lists of every length up to one member per eight
// rows, with repeated members, nulls, members outside the column type's range and members of
// other types; unique, plain and two-column indexes; further conjuncts, OR, NOT IN, parameters,
// and DELETE and UPDATE through the list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "classlib/DBFields.h"
#include "components/TolvanQuery.h"
#include "foundation/TolvanExcept.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

constexpr int32_t Rows = 600;

class InListProbe : public AOTest {
protected:
  InListProbe() { InitSQLLayer(); }

  static TComponentPtr<TTolvanQuery> NewQuery(const std::string& SQL) {
    return NewMemoryQuery(SQL);
  }
  static void Exec(const std::string& SQL) { NewQuery(SQL)->ExecSQL(); }
  static std::string Answer(TTolvanQuery& Q) { return QueryAnswerText(Q, false); }
  static std::string Fresh(const std::string& SQL) { return Answer(*NewQuery(SQL)); }

  // Table Name with Rows rows inserted in a shuffled order, every seventh id deleted again; id
  // is the primary key, grp has a plain index, s (SMALLINT) a unique one where not null, (a, b)
  // a two-column one.
  static void MakeTable(const std::string& Name) {
    Exec("CREATE TABLE " + Name +
         " (id INTEGER PRIMARY KEY, grp INTEGER, s SMALLINT, a INTEGER, b INTEGER, "
         "name VARCHAR(20))");
    Exec("CREATE INDEX " + Name + "_grp ON " + Name + " (grp)");
    Exec("CREATE INDEX " + Name + "_s ON " + Name + " (s)");
    Exec("CREATE INDEX " + Name + "_ab ON " + Name + " (a, b)");
    std::vector<int32_t> Ids(Rows);
    std::iota(Ids.begin(), Ids.end(), 1);
    std::shuffle(Ids.begin(), Ids.end(), std::mt19937(5));
    for (int32_t Id : Ids) {
      const std::string S = Id % 11 == 0 ? "NULL" : std::to_string(Id * 53 % 30000 - 15000);
      const std::string Grp = Id % 13 == 0 ? "NULL" : std::to_string(Id % 37);
      Exec("INSERT INTO " + Name + " VALUES (" + std::to_string(Id) + ", " + Grp + ", " + S + ", " +
           std::to_string(Id % 20) + ", " + std::to_string(Id) + ", 'n" + std::to_string(Id % 5) +
           "')");
    }
    Exec("DELETE FROM " + Name + " WHERE id + 0 IN (" + [] {
      std::string L;
      for (int32_t Id = 7; Id <= Rows; Id += 7)
        L += (L.empty() ? "" : ", ") + std::to_string(Id);
      return L;
    }() + ")");
  }

  // A list of Count members drawn around Span: repeats, and now and then a null, a member far
  // outside the SMALLINT and INTEGER ranges, or a negative one.
  static std::string List(std::mt19937& Random, int32_t Count, int32_t Span) {
    std::string L;
    for (int32_t I = 0; I < Count; ++I) {
      std::string M;
      switch (Random() % 16) {
      case 0:
        M = "NULL";
        break;
      case 1:
        M = "5000000000";
        break;
      case 2:
        M = "-" + std::to_string(Random() % Span);
        break;
      case 3:
        M = "40000";
        break;
      default:
        M = std::to_string(int64_t(Random() % uint32_t(Span)) - (Span > 1000 ? Span / 2 : 0));
      }
      L += (I ? ", " : "") + M;
    }
    return L;
  }

  // The statement with Column as written and with "Column + 0" answer alike.
  void ExpectAlike(const std::string& Head, const std::string& Column, const std::string& Tail) {
    const std::string Probed = Head + Column + Tail;
    const std::string Scanned = Head + Column + " + 0" + Tail;
    SCOPED_TRACE(Probed);
    const std::string Want = Fresh(Scanned);
    EXPECT_EQ(Fresh(Probed), Want);
    EXPECT_EQ(Want.rfind("error", 0), std::string::npos) << Want;
  }
};

TEST_F(InListProbe, AnswersAsTheTestOfEveryRow) {
  MakeTable("t");
  std::mt19937 Random(20261213);
  struct TCase {
    const char* Column;
    int32_t Span;
  };
  const TCase Cases[] = {{"id", Rows + 20}, {"grp", 45}, {"s", 30000}, {"a", 25}};
  for (int32_t Round = 0; Round < 12; ++Round)
    for (const TCase& C : Cases) {
      const int32_t Count = 1 + int32_t(Random() % (Round < 6 ? 8 : Rows / 8));
      const std::string In = " IN (" + List(Random, Count, C.Span) + ")";
      ExpectAlike("SELECT id, grp, s, a FROM t WHERE ", C.Column, In);
      ExpectAlike("SELECT id, name FROM t WHERE name <> 'n2' AND ", C.Column, In + " AND id > 40");
      ExpectAlike("SELECT id FROM t WHERE ", C.Column, In + " OR grp = 3");
      ExpectAlike("SELECT id FROM t WHERE ", C.Column, " NOT" + In);
      ExpectAlike("SELECT id, b FROM t WHERE ", C.Column, In + " ORDER BY b DESC");
      ExpectAlike("SELECT grp, COUNT(*) FROM t WHERE ", C.Column, In + " GROUP BY grp");
    }
  // Members of other types, and a list that is all nulls.
  for (const char* In : {" IN (3, 4.0, 5)", " IN (3, '4', 5)", " IN (NULL, NULL)", " IN (2.5)",
                         " IN (-2147483648, 2147483647, 9223372036854775807)"})
    ExpectAlike("SELECT id FROM t WHERE ", "id", In);
}

// A kept statement re-runs its list with new parameter values; DELETE and UPDATE take their rows
// through the list. A twin table, changed through "id + 0", must end the same.
TEST_F(InListProbe, ParametersAndChangesAnswerAsTheTestOfEveryRow) {
  MakeTable("t");
  MakeTable("u");
  auto Kept = NewQuery("SELECT id, grp FROM t WHERE id IN (:a, :b, :c) OR grp IN (:a, :d)");
  std::mt19937 Random(7);
  for (int32_t Run = 0; Run < 40; ++Run) {
    int64_t V[4];
    for (int64_t& X : V)
      X = int64_t(Random() % 700) - 50;
    const char* Names[] = {"a", "b", "c", "d"};
    for (int32_t I = 0; I < 4; ++I) {
      if (Run % 9 == 4 && I == 1)
        Kept->ParamByName(Names[I]).Clear();
      else
        Kept->ParamByName(Names[I]).SetAsInteger(int32_t(V[I]));
    }
    const std::string B = Run % 9 == 4 ? "NULL" : std::to_string(V[1]);
    EXPECT_EQ(Answer(*Kept),
              Fresh("SELECT id, grp FROM t WHERE id + 0 IN (" + std::to_string(V[0]) + ", " + B +
                    ", " + std::to_string(V[2]) + ") OR grp + 0 IN (" + std::to_string(V[0]) +
                    ", " + std::to_string(V[3]) + ")"))
        << "run " << Run;
  }
  for (int32_t Round = 0; Round < 8; ++Round) {
    const std::string In = " IN (" + List(Random, 1 + int32_t(Random() % 40), Rows) + ")";
    const std::string Statement = Round % 2 ? "DELETE FROM " : "UPDATE ";
    const std::string Set = Round % 2 ? "" : " SET name = 'r" + std::to_string(Round) + "'";
    auto Probed = NewQuery(Statement + "t" + Set + " WHERE id" + In);
    auto Scanned = NewQuery(Statement + "u" + Set + " WHERE id + 0" + In);
    Probed->ExecSQL();
    Scanned->ExecSQL();
    EXPECT_EQ(Probed->RowsAffected64(), Scanned->RowsAffected64()) << In;
    EXPECT_EQ(Fresh("SELECT * FROM t"), Fresh("SELECT * FROM u")) << In;
  }
}

} // namespace
} // namespace tolvan::test
