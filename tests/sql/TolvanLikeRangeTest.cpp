// A LIKE whose pattern starts with literal characters is answered through a key range of an
// index on its column. The range may only narrow what LIKE then tests: every statement answers
// on a table with indexes of every kind (case-sensitive, NOCASE, descending, two columns, narrow,
// fixed and wide text) exactly as on the same rows in a table without any index. Random texts
// (case, Windows-1252 diacritics, digits, punctuation, blanks, "%" and "_", prefixes of one
// another, empty, null) meet random patterns drawn from them and mutated, as literals, as
// parameters of kept statements re-run while the tables change, and in case-insensitive filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "classlib/Collation.h"
#include "classlib/DBFields.h"
#include "classlib/DBParams.h"
#include "components/TolvanQuery.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanExcept.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

struct TColumn {
  const char* Name;
  const char* Type;
  const char* Index; // the indexed table's index columns
  bool Wide;
};

// Six characters each, so that literal starts longer than the column occur.
const TColumn Columns[] = {
    {"cs", "VARCHAR(6)", "cs", false},
    {"ci", "VARCHAR(6)", "ci NOCASE", false},
    {"ds", "VARCHAR(6)", "ds DESC", false},
    {"two", "VARCHAR(6)", "two, k DESC", false},
    {"fc", "CHAR(6)", "fc", false},
    {"ws", "WIDESTRING(6)", "ws", true},
    {"wn", "WIDESTRING(6)", "wn NOCASE", true},
    {"wd", "WIDESTRING(6)", "wd DESC", true},
};
constexpr int Width = 6;

// The character of the highest base weight: a run of them has nothing after it.
template <class F> char16_t Highest(int Last, F Compare) {
  char16_t Top = 1;
  for (int C = 2; C <= Last; ++C)
    if (Compare(char16_t(C), Top))
      Top = char16_t(C);
  return Top;
}

class LikeRange : public AOTest {
protected:
  LikeRange() {
    InitSQLLayer();
    const char16_t NarrowTop = Highest(255, [](char16_t A, char16_t B) {
      return CompareAnsi(std::string{char(A), 'a'}, std::string{char(B), 'b'}, false) > 0;
    });
    const char16_t WideTop = Highest(65535, [](char16_t A, char16_t B) {
      return CompareWide(std::u16string{A, u'a'}, std::u16string{B, u'b'}, false) > 0;
    });
    FTop = AnsiCharToWide(static_cast<unsigned char>(NarrowTop));
    FAlphabet = u"aAaAbBbBeE\u00E9\u00C9\u00E8\u00EA\u00E0\u00C0\u00E4\u00C4\u00F6\u00DF\u00FF"
                u"\u0178\u0161\u0160\u0153\u0152\u00E6\u00C6\u00F1zZ\u00FE\u00DE09 -!.'%_"
                u"\u0436\u0416";
    FAlphabet += FTop;
    FAlphabet += FTop;
    FAlphabet += WideTop;
  }

  static void Exec(std::string_view SQL) { NewMemoryQuery(SQL)->ExecSQL(); }

  void MakeTables() {
    for (const char* T : {"li", "lp"}) {
      std::string Sql = std::string("CREATE TABLE ") + T + " (id INTEGER, k INTEGER";
      for (const TColumn& C : Columns)
        Sql += std::string(", ") + C.Name + " " + C.Type;
      Exec(Sql + ")");
    }
    for (const TColumn& C : Columns)
      Exec(std::string("CREATE INDEX li_") + C.Name + " ON li (" + C.Index + ")");
    std::string Sql = "INSERT INTO %t (id, k";
    std::string Values = "VALUES (:id, :k";
    for (const TColumn& C : Columns) {
      Sql += std::string(", ") + C.Name;
      Values += std::string(", :") + C.Name;
    }
    Sql += ") " + Values + ")";
    for (const char* T : {"li", "lp"})
      FInsert.push_back(NewMemoryQuery(std::string(Sql).replace(Sql.find("%t"), 2, T)));
  }

  WideString RandomText() {
    if (FRandom() % 12 == 0)
      return u"";
    WideString S;
    // Prefixes of one another: start from a text made before, cut or not.
    if (!FTexts.empty() && FRandom() % 2) {
      S = FTexts[FRandom() % FTexts.size()];
      S.resize(FRandom() % (S.size() + 1));
    }
    for (size_t N = FRandom() % (Width + 1); S.size() < N;)
      S += FAlphabet[FRandom() % FAlphabet.size()];
    FTexts.push_back(S);
    return S;
  }

  void InsertRow() {
    const int32_t Id = ++FLastId;
    const bool Null = FRandom() % 15 == 0;
    const WideString Text = Null ? u"" : RandomText();
    const int32_t K = int32_t(FRandom() % 8);
    for (auto& Q : FInsert) {
      Q->ParamByName("id").SetAsInteger(Id);
      Q->ParamByName("k").SetAsInteger(K);
      for (const TColumn& C : Columns) {
        TParam& P = Q->ParamByName(C.Name);
        if (Null)
          P.Clear();
        else if (C.Wide)
          P.SetAsWideString(Text);
        else
          P.SetAsString(WideToAnsi(Text));
      }
      Q->ExecSQL();
    }
  }

  void DeleteRow() {
    const int32_t Id = 1 + int32_t(FRandom() % uint32_t(FLastId));
    for (const char* T : {"li", "lp"})
      Exec(std::string("DELETE FROM ") + T + " WHERE id = " + std::to_string(Id));
  }

  // A pattern from a text of the table: a literal start cut, lengthened past the column, with
  // case, diacritics and characters changed and wildcards put in, then a tail.
  WideString RandomPattern() {
    switch (FRandom() % 40) {
    case 0:
      return u"";
    case 1:
      return u"%";
    case 2:
      return WideString(1 + FRandom() % 3, FTop) + u"%";
    default:
      break;
    }
    WideString P = FTexts.empty() ? u"" : FTexts[FRandom() % FTexts.size()];
    P.resize(std::min<size_t>(P.size(), FRandom() % (Width + 3)));
    if (FRandom() % 5 == 0)
      for (int N = 1 + int(FRandom() % 3); N > 0; --N)
        P += FAlphabet[FRandom() % FAlphabet.size()];
    for (char16_t& C : P) {
      switch (FRandom() % 12) {
      case 0:
        C = WideUpperCase(WideString(1, C))[0];
        break;
      case 1:
        C = WideLowerCase(WideString(1, C))[0];
        break;
      case 2:
        C = FAlphabet[FRandom() % FAlphabet.size()];
        break;
      default:
        break;
      }
    }
    if (FRandom() % 6 == 0)
      P.insert(FRandom() % (P.size() + 1), 1, FRandom() % 2 ? u'_' : u'%');
    static const char16_t* const Tails[] = {u"%", u"%",   u"%",  u"_%", u"",
                                            u"_", u"%a%", u"%%", u"__"};
    return P + Tails[FRandom() % std::size(Tails)];
  }

  // Sorted ids, or the error raised, as text.
  static std::string Ids(TTolvanQuery& Q, bool Ordered) {
    std::vector<int64_t> Ids;
    try {
      Q.Open();
      for (Q.First(); !Q.Eof(); Q.Next())
        Ids.push_back(Q.Fields()[0].AsLargeInt());
      Q.Close();
    } catch (const Exception& E) {
      Q.Close();
      return "error " + E.Message();
    }
    if (!Ordered)
      std::sort(Ids.begin(), Ids.end());
    std::string S;
    for (int64_t Id : Ids)
      S += std::to_string(Id) + " ";
    return S;
  }

  static std::string Quoted(const AnsiString& Text) {
    std::string S = "'";
    for (char C : Text)
      S += C == '\'' ? std::string("''") : std::string(1, C);
    return S + "'";
  }

  // The statement on both tables ("%t" names the table) answers alike.
  void Compare(const std::string& Sql, bool Ordered = false) {
    std::string On[2];
    for (int I = 0; I < 2; ++I) {
      std::string Text = Sql;
      for (size_t At; (At = Text.find("%t")) != std::string::npos;)
        Text.replace(At, 2, I == 0 ? "li" : "lp");
      auto Q = NewMemoryQuery(Text);
      On[I] = Ids(*Q, Ordered);
    }
    ++FStatements;
    EXPECT_EQ(On[0], On[1]) << Sql;
  }

  // A dataset filter over each table, with and without regard to case; and on lp under an OR,
  // where the node evaluates the LIKE that the scan otherwise tests on the column's bytes.
  void CompareFilter(const std::string& Filter, bool IgnoreCase) {
    std::string On[3];
    for (int I = 0; I < 3; ++I) {
      TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
      T->SetInMemory(true);
      T->SetTableName(I == 0 ? "li" : "lp");
      T->SetFilter(I == 2 ? "(" + Filter + ") OR k < 0" : Filter);
      T->SetFilterOptions(IgnoreCase ? foCaseInsensitive : TFilterOptions(0));
      T->SetFiltered(true);
      std::vector<int64_t> Ids;
      T->Open();
      for (T->First(); !T->Eof(); T->Next())
        Ids.push_back(T->FieldByName("id").AsLargeInt());
      T->Close();
      std::sort(Ids.begin(), Ids.end());
      for (int64_t Id : Ids)
        On[I] += std::to_string(Id) + " ";
    }
    ++FStatements;
    EXPECT_EQ(On[0], On[1]) << Filter << (IgnoreCase ? " ignoring case" : "");
    EXPECT_EQ(On[2], On[1]) << Filter << (IgnoreCase ? " ignoring case" : "") << ", under an OR";
  }

  void Run(uint32_t Seed, int Rows, int Patterns) {
    FRandom.seed(Seed);
    MakeTables();
    for (int I = 0; I < Rows; ++I)
      InsertRow();
    // One kept statement per column, re-run with every pattern as its parameter.
    std::vector<TComponentPtr<TTolvanQuery>> Kept;
    for (const TColumn& C : Columns)
      Kept.push_back(
          NewMemoryQuery(std::string("SELECT id FROM li WHERE k >= 0 AND ") + C.Name + " LIKE :p"));
    for (int N = 0; N < Patterns && !HasFailure(); ++N) {
      if (FRandom() % 10 == 0)
        InsertRow();
      if (FRandom() % 20 == 0)
        DeleteRow();
      const WideString Pattern = RandomPattern();
      const AnsiString Narrow = WideToAnsi(Pattern);
      const size_t Which = FRandom() % std::size(Columns);
      const std::string Col = Columns[Which].Name;
      const std::string Like = Col + " LIKE " + Quoted(Narrow);
      Compare("SELECT id FROM %t WHERE " + Like);
      Compare("SELECT id FROM %t WHERE " + Col + " NOT LIKE " + Quoted(Narrow));
      Compare("SELECT id FROM %t WHERE k < 4 AND " + Like);
      Compare("SELECT id FROM %t WHERE " + Like + " OR k = 7");
      Compare("SELECT id FROM %t WHERE UPPER(" + Col + ") LIKE " + Quoted(Narrow));
      // A scan tests a LIKE standing alone or in an AND on the column's bytes; under an OR the
      // node evaluates it: both must agree.
      for (const std::string& Term : {Like, Col + " NOT LIKE " + Quoted(Narrow)}) {
        ++FStatements;
        auto Bytes = NewMemoryQuery("SELECT id FROM lp WHERE k >= 0 AND " + Term);
        auto Node = NewMemoryQuery("SELECT id FROM lp WHERE " + Term + " OR k < 0");
        EXPECT_EQ(Ids(*Bytes, false), Ids(*Node, false)) << Term;
      }
      Compare("SELECT id FROM %t WHERE " + Like + " ORDER BY " + Col + " DESC, id", true);
      if (N % 2 == 0)
        CompareFilter(Like, FRandom() % 3 != 0);
      // A change through the range (k leads nothing but the two-column index's second place).
      if (N % 8 == 4) {
        for (const char* T : {"li", "lp"})
          Exec(std::string("UPDATE ") + T + " SET k = k + 1 WHERE " + Like);
        Compare("SELECT id FROM %t ORDER BY k, id", true);
      }
      if (N % 8 == 0) {
        Compare("SELECT id FROM %t WHERE " + Col + " LIKE NULL");
        Compare("SELECT id FROM %t WHERE k LIKE '" + std::to_string(FRandom() % 8) + "%'");
      }
      // The parameter as narrow or wide text, or null; the kept statement against a fresh one
      // with the same value, itself compared above through the literal.
      TTolvanQuery& Q = *Kept[Which];
      const int Form = int(FRandom() % 8);
      TParam& P = Q.ParamByName("p");
      if (Form == 0)
        P.Clear();
      else if (Form < 4)
        P.SetAsWideString(Pattern);
      else
        P.SetAsString(Narrow);
      auto Fresh = NewMemoryQuery("SELECT id FROM lp WHERE k >= 0 AND " + Col + " LIKE :p");
      if (Form == 0)
        Fresh->ParamByName("p").Clear();
      else if (Form < 4)
        Fresh->ParamByName("p").SetAsWideString(Pattern);
      else
        Fresh->ParamByName("p").SetAsString(Narrow);
      ++FStatements;
      EXPECT_EQ(Ids(Q, false), Ids(*Fresh, false)) << Col << " LIKE :p, form " << Form;
    }
  }

  std::mt19937 FRandom;
  WideString FAlphabet;
  char16_t FTop = 0;
  std::vector<WideString> FTexts;
  std::vector<TComponentPtr<TTolvanQuery>> FInsert;
  int32_t FLastId = 0;
  int FStatements = 0;
};

TEST_F(LikeRange, AnswersAsWithoutIndexes) {
  Run(69, 200, 70);
  EXPECT_GT(FStatements, 450);
}

class LikeRangeSlow : public LikeRange {};

TEST_F(LikeRangeSlow, AnswersAsWithoutIndexesOverManySeeds) {
  for (uint32_t Seed = 1; Seed <= 6 && !HasFailure(); ++Seed) {
    FInsert.clear();
    if (Seed > 1)
      for (const char* T : {"li", "lp"})
        Exec(std::string("DROP TABLE ") + T);
    FTexts.clear();
    FLastId = 0;
    Run(Seed, 150 + 100 * int(Seed % 3), 400);
  }
}

} // namespace
} // namespace tolvan::test
