// rowbench-phases: the rowbench phases timed repeatedly beside their floors (see
// RowBenchPhaseTable.cpp), and, when the build has SQLite, the insert phase beside the same rows
// put into SQLite in memory.
//
//   rowbench-phases [runs]      (default 10; a Release build gives the figures that matter)
#include "bench/RowBench.h"

#ifdef TOLVAN_BENCH_SQLITE
#include "bench/RowBenchSqlite.h"
#endif

int main(int Argc, char** Argv) {
#ifdef TOLVAN_BENCH_SQLITE
  return tolvan::bench::RowBenchPhasesMain(Argc, Argv, "rowbench-phases",
                                           tolvan::bench::SqliteInsertReference());
#else
  return tolvan::bench::RowBenchPhasesMain(Argc, Argv, "rowbench-phases");
#endif
}
