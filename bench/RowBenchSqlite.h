// RowBenchSqlite.h: the rowbench insert phase on SQLite in memory, the reference rowbench-phases
// sets beside the engine's insert.
//
// Only programs built with SQLite compile it (bench/CMakeLists.txt defines TOLVAN_BENCH_SQLITE
// for them); the bench library itself never links SQLite.
//
// Threads: the insert draws from the process-wide generator, so it belongs to the one thread
// that runs the phases.
#pragma once

#include "bench/RowBench.h"

namespace tolvan::bench {

// A reference whose Insert makes a fresh in-memory SQLite table with the test table's 15
// columns and 5 indexes and puts RowCount rows into it in one transaction through one prepared
// statement. The rows hold what FillTestTable would post from the generator's current state:
// the same draws in the same order, text cut to the column's 20 characters.
TRowBenchReference SqliteInsertReference();

} // namespace tolvan::bench
