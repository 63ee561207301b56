// Keeps docs/sql.md and the doc_*.test files in step: every example of the reference must be a
// record of one of those files, and the results the reference prints must be the ones the record
// expects (and so the ones the engine gives, since the record runs as a test of its own).
//
// An example is a run of lines of a ```sql block of the reference, ended by a blank line or the
// end of the block. Its lines are the SQL, except:
//   "--> a | b"     a result row (cells trimmed; "(empty)" and NULL as the runner writes them),
//   "--> (no rows)" an empty result,
//   "--> error N text" the error the statement raises,
//   "--: a | b"     the result's column names,
//   "-- ..."        a remark.
// An example without result lines need only match a record's SQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "sql/TolvanSQLStartup.h"
#include "tests/sql/support/SqlLogicRunner.h"

namespace tolvan::test {
namespace {

const std::filesystem::path TestDir = TOLVAN_SQL_TEST_DIR;

std::string Trimmed(const std::string& S) {
  const size_t B = S.find_first_not_of(" \t\r");
  if (B == std::string::npos)
    return {};
  return S.substr(B, S.find_last_not_of(" \t\r") - B + 1);
}

bool StartsWith(const std::string& S, std::string_view Prefix) { return S.rfind(Prefix, 0) == 0; }

std::vector<std::string> ReadLines(const std::filesystem::path& Path) {
  std::ifstream In(Path);
  std::vector<std::string> Lines;
  for (std::string L; std::getline(In, L);)
    Lines.push_back(L.size() && L.back() == '\r' ? L.substr(0, L.size() - 1) : L);
  return Lines;
}

// What a record of a .test file says about one statement.
struct TRecord {
  std::string Where;
  std::string Sql;
  std::vector<std::string> Names;
  std::vector<std::string> Rows; // cells joined by tabs
  std::string Error;             // "error N text" for a statement that must fail
  bool IsQuery = false;
  std::string Text; // the record as the file holds it, without its comment lines
};

std::vector<TRecord> ReadRecords(const std::filesystem::path& Path) {
  std::vector<TRecord> Out;
  const std::vector<std::string> Lines = ReadLines(Path);
  size_t I = 0;
  while (I < Lines.size()) {
    if (Trimmed(Lines[I]).empty()) {
      ++I;
      continue;
    }
    const size_t First = I;
    std::vector<std::string> R;
    for (; I < Lines.size() && !Trimmed(Lines[I]).empty(); ++I)
      if (Lines[I][0] != '#')
        R.push_back(Lines[I]);
    // Release lines: a record that runs only under 3.90 documents nothing here.
    bool Only390 = false;
    size_t H = 0;
    for (; H < R.size(); ++H) {
      if (R[H] == "onlyif 3.90")
        Only390 = true;
      else if (!(R[H] == "skipif 3.90" || StartsWith(R[H], "3.90 ")))
        break;
    }
    if (Only390 || H == R.size())
      continue;
    TRecord Rec;
    Rec.Where = Path.filename().string() + ":" + std::to_string(First + 1);
    for (const std::string& L : R)
      Rec.Text += L + "\n";
    std::istringstream Head(R[H]);
    std::string Kind, Word;
    Head >> Kind;
    if (Kind != "statement" && Kind != "query")
      continue;
    Rec.IsQuery = Kind == "query";
    if (Rec.IsQuery) {
      Head >> Word >> Word;
      while (Head >> Word)
        Rec.Names.push_back(Word);
    } else if (Head >> Word; Word == "error") {
      Rec.Error = "error " + Trimmed(R[H].substr(R[H].find("error") + 5));
    }
    size_t S = H + 1;
    while (S < R.size() && StartsWith(R[S], "param "))
      ++S;
    size_t Sep = S;
    while (Sep < R.size() && R[Sep] != "----")
      ++Sep;
    for (size_t K = S; K < Sep; ++K)
      Rec.Sql += (K > S ? "\n" : "") + R[K];
    for (size_t K = Sep + 1; K < R.size(); ++K)
      Rec.Rows.push_back(R[K]);
    Out.push_back(std::move(Rec));
  }
  return Out;
}

// One example of the reference.
struct TExample {
  int Line = 0;
  std::string Sql;
  std::vector<std::string> Names;
  std::vector<std::string> Rows;
  std::string Error;
  bool HasResult = false;
};

std::string JoinedCells(const std::string& Text) {
  std::string Out;
  size_t Start = 0;
  for (;;) {
    const size_t Bar = Text.find(" | ", Start);
    Out += Trimmed(Text.substr(Start, Bar == std::string::npos ? std::string::npos : Bar - Start));
    if (Bar == std::string::npos)
      return Out;
    Out += '\t';
    Start = Bar + 3;
  }
}

std::vector<TExample> ReadExamples(const std::filesystem::path& Path) {
  std::vector<TExample> Out;
  const std::vector<std::string> Lines = ReadLines(Path);
  bool InSql = false;
  TExample Cur;
  auto Close = [&] {
    if (!Cur.Sql.empty())
      Out.push_back(Cur);
    Cur = TExample{};
  };
  for (size_t I = 0; I < Lines.size(); ++I) {
    const std::string& L = Lines[I];
    if (StartsWith(Trimmed(L), "```")) {
      Close();
      InSql = !InSql && Trimmed(L) == "```sql";
      continue;
    }
    if (!InSql)
      continue;
    if (Trimmed(L).empty()) {
      Close();
    } else if (StartsWith(L, "--> ")) {
      Cur.HasResult = true;
      const std::string R = L.substr(4);
      if (StartsWith(R, "error "))
        Cur.Error = Trimmed(R);
      else if (R != "(no rows)")
        Cur.Rows.push_back(JoinedCells(R));
    } else if (StartsWith(L, "--: ")) {
      std::istringstream In(JoinedCells(L.substr(4)));
      for (std::string N; std::getline(In, N, '\t');)
        Cur.Names.push_back(N);
    } else if (!StartsWith(L, "--")) {
      if (Cur.Sql.empty())
        Cur.Line = int(I) + 1;
      Cur.Sql += (Cur.Sql.empty() ? "" : "\n") + L;
    }
  }
  Close();
  return Out;
}

bool Matches(const TExample& E, const TRecord& R) {
  if (E.Sql != R.Sql)
    return false;
  if (!E.Names.empty() && E.Names != R.Names)
    return false;
  if (!E.HasResult)
    return true;
  if (!E.Error.empty())
    return E.Error == R.Error;
  return R.IsQuery && E.Rows == R.Rows;
}

const std::filesystem::path Doc = TestDir / ".." / ".." / "docs" / "sql.md";

std::vector<TRecord> DocRecords() {
  std::vector<TRecord> Records;
  for (const auto& F : std::filesystem::directory_iterator(TestDir))
    if (F.path().extension() == ".test" && StartsWith(F.path().filename().string(), "doc_"))
      for (TRecord& R : ReadRecords(F.path()))
        Records.push_back(std::move(R));
  return Records;
}

TEST(SqlDocExamples, EveryExampleIsATestedRecord) {
  ASSERT_TRUE(std::filesystem::exists(Doc)) << Doc;
  const std::vector<TRecord> Records = DocRecords();
  ASSERT_FALSE(Records.empty());
  const std::vector<TExample> Examples = ReadExamples(Doc);
  ASSERT_FALSE(Examples.empty());
  for (const TExample& E : Examples) {
    const bool Found = std::any_of(Records.begin(), Records.end(),
                                   [&](const TRecord& R) { return Matches(E, R); });
    if (Found)
      continue;
    std::string Near;
    for (const TRecord& R : Records)
      if (R.Sql == E.Sql)
        Near += "\n  same SQL, other result: " + R.Where;
    ADD_FAILURE() << "docs/sql.md:" << E.Line << ": no doc_*.test record runs this example"
                  << (Near.empty() ? " (no record has its SQL)" : Near) << "\n"
                  << E.Sql;
  }
}

// A reader runs the examples one after the other in one database, from the sample tables on:
// each must give what the reference prints at its place, so every statement that changes data
// shows in the reference, and no example leans on a record the reference does not show.
TEST(SqlDocExamples, ExamplesGiveTheirResultsInTheReferencesOrder) {
  const std::vector<TRecord> Records = DocRecords();
  std::string Script = "# docs/sql.md, every example in its order\n";
  for (const TExample& E : ReadExamples(Doc)) {
    const auto R = std::find_if(Records.begin(), Records.end(),
                                [&](const TRecord& R) { return Matches(E, R); });
    if (R != Records.end())
      Script += "\n# docs/sql.md:" + std::to_string(E.Line) + "\n" + R->Text;
  }
  const std::filesystem::path File = std::filesystem::path(::testing::TempDir()) /
                                     ("sql_md_in_order." + std::to_string(::getpid()) + ".test");
  std::ofstream(File) << Script;
  TTolvanEngineScope Engine;
  RunSqlLogicPath(File.string());
  // A failure names a line of the file, which names the example above each record.
  if (!::testing::Test::HasFailure())
    std::filesystem::remove(File);
}

} // namespace
} // namespace tolvan::test
