// growthbench: statements whose cost must grow no faster than their text. Each case is timed at
// the sizes given (or its own default sizes) and printed with its time per item, so that a step
// that is quadratic in the number of branches, statements, tables or columns shows as a time per
// item that rises with the size. Every case also checks its answer.
//
//   union-k    SELECT i FROM one UNION ALL ... : k branches over a one-row table (items: branches)
//   script     one text of n INSERT statements into an empty table (items: statements); also the
//              peak resident memory the run added
//   inserts    the same statements as script, each its own text: the memory the rows take
//   self-join  a 3-row table joined with itself: FROM s s1 JOIN s s2 ON s1.a = s2.a JOIN ...
//              (items: tables)
//   cascade    DELETE of the head of a self-referencing chain of n rows whose foreign key
//              cascades its deletes (items: rows)
//   distinct   SELECT DISTINCT over n columns of a 20-row table (items: columns)
//
// Usage: growthbench [case[,case...] [size...]]. The median of 3 runs per size (1 above 5 s).
//   cmake --build build/release --target growthbench && build/release/bench/growthbench
//   build/release/bench/growthbench script 100000 400000
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <string>
#include <vector>

#include "Tolvan.h"

using namespace tolvan;

namespace {

TComponentPtr<TTolvanQuery> NewQuery(std::string_view Sql) {
  TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
  Q->SetDatabaseName("MEMORY");
  Q->SetSQLText(Sql);
  return Q;
}

void Exec(std::string_view Sql) { NewQuery(Sql)->ExecSQL(); }

void DropIfThere(const std::string& Table) {
  try {
    Exec("DROP TABLE " + Table + " CASCADE");
  } catch (const Exception&) {
  }
}

// Runs a SELECT and answers its row count and the sum of its first column.
std::pair<int64_t, int64_t> Read(std::string_view Sql) {
  TComponentPtr<TTolvanQuery> Q = NewQuery(Sql);
  Q->Open();
  int64_t Rows = 0, Sum = 0;
  for (; !Q->Eof(); Q->Next()) {
    ++Rows;
    Sum += Q->Fields().FieldByNumber(1)->AsInteger();
  }
  Q->Close();
  return {Rows, Sum};
}

double StatusMb(const char* Key) {
  std::FILE* F = std::fopen("/proc/self/status", "r");
  if (!F)
    return 0;
  char Line[256];
  double Kb = 0;
  const size_t Len = std::strlen(Key);
  while (std::fgets(Line, sizeof Line, F))
    if (std::strncmp(Line, Key, Len) == 0 && Line[Len] == ':')
      Kb = std::atof(Line + Len + 1);
  std::fclose(F);
  return Kb / 1024;
}

void ResetPeak() {
  if (std::FILE* F = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", F);
    std::fclose(F);
  }
}

struct TCase {
  const char* Name;
  const char* Item;
  std::vector<int32_t> Sizes;
  // Makes what the case needs outside the timing and answers the text to time.
  std::function<std::string(int32_t)> Make;
  // Runs the text and answers "" or what is wrong with its answer. A statement that changes
  // data is checked after the timing, by Check.
  std::function<std::string(int32_t, const std::string&)> Run;
  std::function<std::string(int32_t)> Check = [](int32_t) { return std::string(); };
};

std::string Expect(int64_t Got, int64_t Want, const char* What) {
  if (Got == Want)
    return "";
  return std::string(What) + " " + std::to_string(Got) + ", expected " + std::to_string(Want);
}

std::vector<TCase> Cases() {
  std::vector<TCase> List;
  List.push_back(
      {"union-k", "branches", {250, 1000, 4000},
       [](int32_t K) {
         DropIfThere("one");
         Exec("CREATE TABLE one (a INTEGER)");
         Exec("INSERT INTO one VALUES (0)");
         std::string Sql;
         for (int32_t I = 1; I <= K; ++I)
           Sql += (I > 1 ? " UNION ALL SELECT a + " : "SELECT a + ") + std::to_string(I) +
                  " FROM one";
         return Sql;
       },
       [](int32_t K, const std::string& Sql) {
         const auto [Rows, Sum] = Read(Sql);
         const std::string E = Expect(Rows, K, "rows");
         return E.empty() ? Expect(Sum, int64_t(K) * (K + 1) / 2, "sum") : E;
       }});
  List.push_back({"script", "statements", {25000, 100000, 400000},
                  [](int32_t N) {
                    DropIfThere("ins");
                    Exec("CREATE TABLE ins (id INTEGER, name VARCHAR(20))");
                    std::string Sql;
                    Sql.reserve(size_t(N) * 48);
                    for (int32_t I = 1; I <= N; ++I)
                      Sql += "INSERT INTO ins VALUES (" + std::to_string(I) + ", 'name " +
                             std::to_string(I) + "');\n";
                    return Sql;
                  },
                  [](int32_t, const std::string& Sql) {
                    Exec(Sql);
                    return std::string();
                  },
                  [](int32_t N) {
                    const auto [Rows, Sum] = Read("SELECT id FROM ins");
                    const std::string E = Expect(Rows, N, "rows");
                    return E.empty() ? Expect(Sum, int64_t(N) * (N + 1) / 2, "sum") : E;
                  }});
  // The same rows as "script", one text per statement: the memory the rows themselves take,
  // against which the script's peak is read.
  List.push_back({"inserts", "statements", {25000, 100000, 400000},
                  [](int32_t N) {
                    DropIfThere("ins");
                    Exec("CREATE TABLE ins (id INTEGER, name VARCHAR(20))");
                    return std::to_string(N);
                  },
                  [](int32_t N, const std::string&) {
                    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
                    Q->SetDatabaseName("MEMORY");
                    for (int32_t I = 1; I <= N; ++I) {
                      Q->SetSQLText("INSERT INTO ins VALUES (" + std::to_string(I) + ", 'name " +
                                    std::to_string(I) + "')");
                      Q->ExecSQL();
                    }
                    return std::string();
                  },
                  [](int32_t N) {
                    const auto [Rows, Sum] = Read("SELECT id FROM ins");
                    const std::string E = Expect(Rows, N, "rows");
                    return E.empty() ? Expect(Sum, int64_t(N) * (N + 1) / 2, "sum") : E;
                  }});
  List.push_back({"self-join", "tables", {25, 100, 400},
                  [](int32_t K) {
                    DropIfThere("s");
                    Exec("CREATE TABLE s (a INTEGER)");
                    Exec("INSERT INTO s VALUES (1); INSERT INTO s VALUES (2); "
                         "INSERT INTO s VALUES (3)");
                    std::string Sql = "SELECT s1.a FROM s s1";
                    for (int32_t I = 2; I <= K; ++I)
                      Sql += " JOIN s s" + std::to_string(I) + " ON s" + std::to_string(I - 1) +
                             ".a = s" + std::to_string(I) + ".a";
                    return Sql;
                  },
                  [](int32_t, const std::string& Sql) {
                    const auto [Rows, Sum] = Read(Sql);
                    const std::string E = Expect(Rows, 3, "rows");
                    return E.empty() ? Expect(Sum, 6, "sum") : E;
                  }});
  List.push_back({"cascade", "rows", {2500, 10000, 40000},
                  [](int32_t N) {
                    DropIfThere("chain");
                    Exec("CREATE TABLE chain (id INTEGER, parent INTEGER, PRIMARY KEY (id), "
                         "FOREIGN KEY fk_parent (parent) REFERENCES chain ON DELETE CASCADE)");
                    TComponentPtr<TTolvanQuery> Add =
                        NewQuery("INSERT INTO chain VALUES (:id, :parent)");
                    for (int32_t I = 1; I <= N; ++I) {
                      Add->ParamByName("id").SetAsInteger(I);
                      if (I == 1)
                        Add->ParamByName("parent").Clear();
                      else
                        Add->ParamByName("parent").SetAsInteger(I - 1);
                      Add->ExecSQL();
                    }
                    return std::string("DELETE FROM chain WHERE id = 1");
                  },
                  [](int32_t, const std::string& Sql) {
                    Exec(Sql);
                    return std::string();
                  },
                  [](int32_t) {
                    return Expect(Read("SELECT id FROM chain").first, 0, "rows left");
                  }});
  List.push_back({"distinct", "columns", {250, 1000, 4000},
                  [](int32_t N) {
                    // N integer columns, 20 rows of which 10 are distinct.
                    DropIfThere("dn");
                    std::string Create = "CREATE TABLE dn (c0 INTEGER";
                    for (int32_t I = 1; I < N; ++I)
                      Create += ", c" + std::to_string(I) + " INTEGER";
                    Exec(Create + ")");
                    for (int32_t R = 0; R < 20; ++R) {
                      std::string Insert = "INSERT INTO dn VALUES (" + std::to_string(R % 10);
                      for (int32_t I = 1; I < N; ++I)
                        Insert += ", " + std::to_string((R % 10) * I);
                      Exec(Insert + ")");
                    }
                    return std::string("SELECT DISTINCT * FROM dn");
                  },
                  [](int32_t, const std::string& Sql) {
                    const auto [Rows, Sum] = Read(Sql);
                    const std::string E = Expect(Rows, 10, "rows");
                    return E.empty() ? Expect(Sum, 45, "sum") : E;
                  }});
  return List;
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

void RunCase(const TCase& C, const std::vector<int32_t>& Sizes) {
  double FirstPer = 0;
  for (int32_t Size : Sizes) {
    std::vector<double> Ms;
    double PeakMb = 0;
    std::string Wrong;
    for (int Run = 0; Run < 3; ++Run) {
      const std::string Sql = C.Make(Size);
      ::malloc_trim(0);
      const double Before = StatusMb("VmRSS");
      ResetPeak();
      const auto T0 = std::chrono::steady_clock::now();
      Wrong = C.Run(Size, Sql);
      const auto T1 = std::chrono::steady_clock::now();
      PeakMb = std::max(PeakMb, StatusMb("VmHWM") - Before);
      Ms.push_back(std::chrono::duration<double, std::milli>(T1 - T0).count());
      if (Wrong.empty())
        Wrong = C.Check(Size);
      if (!Wrong.empty() || Ms.back() > 5000)
        break;
    }
    const double M = Median(Ms);
    const double Per = M * 1000 / Size;
    if (FirstPer == 0)
      FirstPer = Per;
    std::printf("%-10s %8d %-10s | %10.1f ms | %9.2f us/item | x%.2f of the first size | peak +%.0f MB%s%s\n",
                C.Name, Size, C.Item, M, Per, Per / FirstPer, PeakMb,
                Wrong.empty() ? "" : " | WRONG: ", Wrong.c_str());
    std::fflush(stdout);
  }
}

} // namespace

int main(int argc, char** argv) {
  try {
    TTolvanEngineScope Engine;
    const std::vector<TCase> All = Cases();
    std::string Only = argc > 1 ? argv[1] : "";
    std::vector<int32_t> Sizes;
    for (int I = 2; I < argc; ++I)
      Sizes.push_back(std::atoi(argv[I]));
    for (const TCase& C : All) {
      if (!Only.empty() && ("," + Only + ",").find("," + std::string(C.Name) + ",") ==
                               std::string::npos)
        continue;
      RunCase(C, Sizes.empty() ? C.Sizes : Sizes);
    }
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "growthbench: %s\n", E.what());
    return 1;
  }
}
