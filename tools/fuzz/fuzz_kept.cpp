// Kept statements against fresh ones. The input is a list of statements, one per line (at most 24
// lines of at most 300 bytes). Two in-memory databases, MEMORY and KEPTTWIN, start with the same
// tables t (id unique, grp indexed, name, val) and u (id, t_id, s). The list runs three times over;
// each line runs in MEMORY through a query kept for its text (so that a text with parameters
// re-runs its kept commands, across whatever DDL the other lines do) and in KEPTTWIN through a
// query made for this run alone, both with the same parameter values. The two answers must be
// equal: a SELECT's field names and its rows (as a sorted multiset: the two databases may lay
// their records out differently after other changes, so the order of ties may differ), or the
// rows another statement affected, or the engine's error code; and after each statement that is
// no SELECT, the two databases' tables t and u must hold the same rows. A difference aborts with
// the line and both answers.
//
// A line that names a database or a session, or reads the clock or a random number, is skipped,
// as is any input over 4 KB. With TOLVAN_FUZZ_SEEDS set to a directory, the harness first writes
// a few scripts there as seeds for the corpus.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/Components.h"
#include "classlib/DBFields.h"
#include "classlib/DBParams.h"
#include "classlib/SysUtils.h"
#include "components/TolvanComponentStartup.h"
#include "components/TolvanQuery.h"
#include "foundation/TolvanExcept.h"
#include "sql/TolvanSQLStartup.h"
#include "storage/TolvanDatabaseData.h"

using namespace tolvan;

namespace {

constexpr size_t MaxLines = 24;
constexpr size_t MaxLineBytes = 300;
constexpr int32_t MaxRowsRead = 200;
constexpr const char* Twin = "KEPTTWIN";

const bool Verbose = std::getenv("FUZZ_KEPT_VERBOSE") != nullptr;

TComponentPtr<TTolvanQuery> NewQuery(std::string_view Database, std::string_view Text) {
  TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
  Q->SetDatabaseName(Database);
  Q->SetSQLText(Text);
  return Q;
}

void Exec(std::string_view Database, std::string_view Text) { NewQuery(Database, Text)->ExecSQL(); }

// The same tables in both databases, made afresh for every input.
void MakeTables() {
  for (const char* Database : {"MEMORY", Twin}) {
    FindDatabaseData(true, false, Database, u"")->FreeAllTables();
    Exec(Database, "CREATE TABLE t (id INTEGER, grp INTEGER, name VARCHAR(12), val FLOAT)");
    Exec(Database, "CREATE UNIQUE INDEX t_id ON t (id)");
    Exec(Database, "CREATE INDEX t_grp ON t (grp)");
    Exec(Database, "CREATE TABLE u (id INTEGER, t_id INTEGER, s VARCHAR(8))");
    for (int32_t I = 1; I <= 12; ++I)
      Exec(Database, "INSERT INTO t VALUES (" + std::to_string(I) + ", " + std::to_string(I % 4) +
                         ", '" + (I % 3 ? "n" : "N") + std::to_string(I % 5) + "', " +
                         (I % 6 ? std::to_string(I * 1.5) : std::string("NULL")) + ")");
    for (int32_t I = 1; I <= 6; ++I)
      Exec(Database, "INSERT INTO u VALUES (" + std::to_string(I) + ", " + std::to_string(I * 2) +
                         ", 's" + std::to_string(I % 3) + "')");
  }
}

// The values of run Run, the same on both sides: integers around the tables' ids, texts, NULL,
// fractions, truth values, large integers and memos in turn, so that a kept statement meets a
// value of another type than at its parse.
void SetParams(TParams& Params, int32_t Run) {
  static const char* const Texts[] = {"n1", "N2", "s0", "", "abc"};
  for (int32_t I = 0; I < Params.Count(); ++I) {
    TParam& P = Params.Items(I);
    const int32_t K = Run * 7 + I * 3;
    switch ((Run + I) % 9) {
    case 0:
    case 1:
      P.SetAsInteger(K % 16 - 2);
      break;
    case 2:
      P.SetAsString(Texts[K % 5]);
      break;
    case 3:
      P.Clear();
      break;
    case 4:
      P.SetAsFloat(0.5 * (K % 9));
      break;
    case 5:
      P.SetAsBoolean(K % 2 == 0);
      break;
    case 6:
      P.SetAsLargeInt(K % 16 - 2);
      break;
    case 7:
      P.SetAsMemo(Texts[K % 5]);
      break;
    default:
      P.SetAsBoolean(true);
      P.Clear(); // a null that keeps its type
      break;
    }
  }
}

std::string Upper(std::string_view Text) {
  std::string U(Text);
  for (char& C : U)
    C = char(std::toupper(static_cast<unsigned char>(C)));
  return U;
}

bool IsSelect(std::string_view Text) {
  const std::string U = Upper(Text);
  const size_t At = U.find_first_not_of(" \t\r(");
  return At != std::string::npos && U.compare(At, 6, "SELECT") == 0;
}

bool Skipped(std::string_view Text) {
  const std::string U = Upper(Text);
  for (const char* Word : {"MEMORY", "KEPTTWIN", "DATABASE", "NOW", "SYSDATE", "CURRENT", "RAND",
                           "LASTAUTOINC", "TEMP", "SESSION"})
    if (U.find(Word) != std::string::npos)
      return true;
  return false;
}

// Whether a name with a database part ("x.y") may stand in the text.
bool HasDottedName(std::string_view Text) {
  const auto NameChar = [](char C) {
    return std::isalnum(static_cast<unsigned char>(C)) != 0 || C == '_' || C == ']' || C == '[';
  };
  for (size_t I = 1; I + 1 < Text.size(); ++I)
    if (Text[I] == '.' && NameChar(Text[I - 1]) && NameChar(Text[I + 1]))
      return true;
  return false;
}

std::string ErrorOf(const Exception& E) {
  if (const auto* T = dynamic_cast<const ETolvanException*>(&E))
    return "error " + std::to_string(T->NativeError());
  return "error (other)";
}

// A field's name; an unnamed expression's generated name ("Expr" and numbers that differ from
// one statement to the next) as "Expr".
std::string NameOf(const std::string& Name) {
  if (Name.size() > 4 && Name.compare(0, 4, "Expr") == 0 &&
      Name.find_first_not_of("0123456789-", 4) == std::string::npos)
    return "Expr";
  return Name;
}

// A SELECT's field names and its rows, sorted.
std::string ReadRows(TTolvanQuery& Q) {
  std::string Names;
  for (int32_t F = 0; F < Q.Fields().Count(); ++F)
    Names += NameOf(Q.Fields()[F].FieldName()) + "|";
  std::vector<std::string> Rows;
  int32_t Count = 0;
  for (Q.First(); !Q.Eof() && Count < MaxRowsRead; Q.Next(), ++Count) {
    std::string Row;
    for (int32_t F = 0; F < Q.Fields().Count(); ++F)
      Row += (Q.Fields()[F].IsNull() ? std::string("<null>") : Q.Fields()[F].AsString()) + "|";
    Rows.push_back(std::move(Row));
  }
  std::sort(Rows.begin(), Rows.end());
  std::string Answer = Names;
  for (const std::string& Row : Rows)
    Answer += "\n" + Row;
  return Answer;
}

std::string Run(TTolvanQuery& Q, bool Select) {
  try {
    if (Select) {
      Q.Open();
      std::string Answer = ReadRows(Q);
      Q.Close();
      return Answer;
    }
    Q.ExecSQL();
    return "rows " + std::to_string(Q.RowsAffected64());
  } catch (const Exception& E) {
    try {
      Q.Close();
    } catch (const Exception&) {
    }
    return ErrorOf(E);
  }
}

std::string Contents(std::string_view Database) {
  std::string Answer;
  for (const char* Table : {"t", "u"}) {
    TComponentPtr<TTolvanQuery> Q;
    try {
      Q = NewQuery(Database, std::string("SELECT * FROM ") + Table);
    } catch (const Exception& E) {
      Answer += ErrorOf(E);
      continue;
    }
    Answer += std::string(Table) + ": " + Run(*Q, true) + "\n";
  }
  return Answer;
}

[[noreturn]] void Differ(const std::string& Line, const std::string& Kept,
                         const std::string& Fresh) {
  std::fprintf(stderr, "kept and fresh differ on: %s\n--- kept:\n%s\n--- fresh:\n%s\n",
               Line.c_str(), Kept.c_str(), Fresh.c_str());
  std::abort();
}

void RunLines(const std::vector<std::string>& Lines) {
  std::map<std::string, TComponentPtr<TTolvanQuery>> Kept;
  int32_t Counter = 0;
  for (int32_t Round = 0; Round < 3; ++Round)
    for (const std::string& Line : Lines) {
      ++Counter;
      const bool Select = IsSelect(Line);
      TComponentPtr<TTolvanQuery>& K = Kept[Line];
      std::string KeptAnswer, FreshAnswer;
      try {
        if (!K)
          K = NewQuery("MEMORY", Line);
        SetParams(K->Params(), Counter);
        KeptAnswer = Run(*K, Select);
      } catch (const Exception& E) {
        KeptAnswer = ErrorOf(E);
      }
      try {
        TComponentPtr<TTolvanQuery> F = NewQuery(Twin, Line);
        SetParams(F->Params(), Counter);
        FreshAnswer = Run(*F, Select);
      } catch (const Exception& E) {
        FreshAnswer = ErrorOf(E);
      }
      if (Verbose) {
        std::string Values;
        if (K)
          for (int32_t I = 0; I < K->Params().Count(); ++I) {
            const TParam& P = K->Params().Items(I);
            Values += " " + P.Name() + "=" + (P.IsNull() ? std::string("NULL") : P.AsString());
          }
        std::fprintf(stderr, "%s\n  values:%s\n  kept: %s\n  fresh: %s\n", Line.c_str(),
                     Values.c_str(), KeptAnswer.c_str(), FreshAnswer.c_str());
      }
      // A name with a database part names another database from each side, so its refusal
      // may differ between them (a missing database from MEMORY, a missing table from the twin).
      const bool BothRefused = KeptAnswer.starts_with("error") && FreshAnswer.starts_with("error");
      if (KeptAnswer != FreshAnswer && !(BothRefused && HasDottedName(Line)))
        Differ(Line, KeptAnswer, FreshAnswer);
      if (!Select) {
        const std::string A = Contents("MEMORY"), B = Contents(Twin);
        if (A != B)
          Differ(Line + " (the tables after it)", A, B);
      }
    }
  for (auto& [Text, Q] : Kept)
    try {
      if (Q)
        Q->Unprepare();
    } catch (const Exception&) {
    }
}

// Seeds for the corpus: statements of the kinds kept statements meet, with DDL between them.
const char* const Seeds[] = {
    "INSERT INTO t (id, grp, name, val) VALUES (:id, :grp, :name, :val)\n"
    "UPDATE t SET val = val + :d WHERE id BETWEEN :a AND :b\n"
    "UPDATE t SET grp = :g WHERE id BETWEEN :a AND :b\n"
    "DELETE FROM t WHERE id BETWEEN :a AND :b\n"
    "SELECT * FROM t WHERE grp = :g ORDER BY id\n",
    "SELECT * FROM t WHERE id BETWEEN :a AND :b ORDER BY grp DESC, id\n"
    "DROP TABLE t\n"
    "SELECT * FROM t WHERE id BETWEEN :a AND :b ORDER BY grp DESC, id\n"
    "CREATE TABLE t (name VARCHAR(5), id INTEGER, val INTEGER, grp INTEGER)\n"
    "INSERT INTO t VALUES (:a, :b, :c, :d)\n",
    "SELECT TOP 5 id, grp, name FROM t WHERE grp = :g ORDER BY id DESC\n"
    "CREATE INDEX ix_name ON t (name)\n"
    "SELECT id FROM t WHERE name = :n\n"
    "DROP INDEX t.ix_name\n"
    "CREATE UNIQUE INDEX ux_name ON t (name)\n"
    "INSERT INTO t VALUES (:v1, :v2, :v3, :v4)\n",
    "SELECT t.id, u.s FROM t, u WHERE u.t_id = t.id AND t.id > :p\n"
    "SELECT grp, COUNT(*), SUM(val) FROM t WHERE id < :p GROUP BY grp\n"
    "ALTER TABLE t MODIFY (name VARCHAR(20))\n"
    "SELECT id FROM t WHERE id IN (SELECT t_id FROM u WHERE id <> :q)\n"
    "RENAME TABLE u TO u2\n"
    "SELECT * FROM u2 WHERE t_id = :p\n"
    "RENAME TABLE u2 TO u\n",
    "SELECT * FROM t WHERE id = :p\n"
    "SELECT id, name, val FROM t WHERE id = :p\n"
    "ALTER TABLE t ADD (x INTEGER)\n"
    "SELECT * FROM t WHERE id = :p\n"
    "ALTER TABLE t DROP x\n",
    "SELECT name FROM t WHERE id = :p\n"
    "ALTER TABLE t RENAME COLUMN name TO nm\n"
    "SELECT name FROM t WHERE id = :p\n"
    "SELECT id FROM t WHERE name = 'n1' AND id = :p\n"
    "UPDATE t SET nm = :n WHERE id = :p\n",
};

void WriteSeeds() {
  const char* Dir = std::getenv("TOLVAN_FUZZ_SEEDS");
  if (!Dir)
    return;
  for (size_t I = 0; I < std::size(Seeds); ++I) {
    std::ofstream Out(std::string(Dir) + "/kept_" + std::to_string(I), std::ios::binary);
    Out << Seeds[I];
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const bool Started = [] {
    WriteSeeds();
    InitComponentRegistries();
    InitSQLLayer();
    Exec("MEMORY", std::string("CREATE DATABASE ") + Twin);
    return true;
  }();
  (void)Started;
  if (Size > 4096)
    return 0;
  std::vector<std::string> Lines;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  for (size_t Start = 0; Start < Text.size() && Lines.size() < MaxLines;) {
    size_t End = Text.find('\n', Start);
    if (End == std::string_view::npos)
      End = Text.size();
    const std::string_view Line = Text.substr(Start, End - Start);
    if (!Line.empty() && Line.size() <= MaxLineBytes && Line.find('\0') == std::string_view::npos &&
        !Skipped(Line))
      Lines.emplace_back(Line);
    Start = End + 1;
  }
  if (Lines.empty())
    return 0;
  MakeTables();
  RunLines(Lines);
  return 0;
}
