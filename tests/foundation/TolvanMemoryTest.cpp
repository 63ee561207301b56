#include "foundation/TolvanMemory.h"
#include "tests/foundation/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "foundation/TolvanConst.h"
#include "foundation/TolvanExcept.h"

using namespace tolvan;
using tolvan::test::NativeCodeOf;
using tolvan::test::Raised;

namespace {

uint32_t U32At(const void* P) {
  uint32_t V;
  std::memcpy(&V, P, 4);
  return V;
}

uint8_t* Bytes(void* P) { return static_cast<uint8_t*>(P); }

uint8_t MethodOf(void* P) { return Bytes(P)[-5]; }

} // namespace

TEST(TolvanMemory, BlockLayoutAroundTheCallersPointer) {
  void* P = MemoryManager.GetMem(10);
  EXPECT_EQ(MemoryManager.GetMemSize(P), 10);
  EXPECT_EQ(U32At(Bytes(P) - 9), 10u);
  EXPECT_EQ(MethodOf(P), amHeap);
  EXPECT_EQ(U32At(Bytes(P) - 4), 0xACCACCACu);
  EXPECT_EQ(U32At(Bytes(P) + 10), 0xACCEACCEu);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(P) % 16, 0u);
  MemoryManager.FreeAndNillMem(P);
  EXPECT_EQ(P, nullptr);
}

TEST(TolvanMemory, MethodFollowsTheSizeThresholds) {
  struct Case {
    int64_t Size;
    TTolvanAllocMethod Method;
  };
  const Case Cases[] = {
      {1, amHeap},     {713, amHeap},     {714, amGlobalMemory},     {64487, amGlobalMemory},
      {64488, amHeap}, {1048563, amHeap}, {1048564, amGlobalMemory}, {3000000, amGlobalMemory}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Size);
    EXPECT_EQ(MemoryManager.ChooseAllocMethod(C.Size + MemBlockOverhead), C.Method);
    uint8_t* P = static_cast<uint8_t*>(MemoryManager.GetMem(C.Size));
    EXPECT_EQ(MethodOf(P), C.Method);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(P) % 16, 0u);
    P[0] = 1;
    P[C.Size - 1] = 2; // the whole data area is usable
    EXPECT_EQ(U32At(P + C.Size), 0xACCEACCEu);
    MemoryManager.FreeAndNillMem(P);
    EXPECT_EQ(P, nullptr);
  }
}

TEST(TolvanMemory, AllocMemZeroFills) {
  for (int64_t Size : {1, 700, 5000, 200000}) {
    // Dirty the heap first so that reused memory would show.
    void* Dirty = MemoryManager.GetMem(Size);
    std::memset(Dirty, 0xA5, size_t(Size));
    MemoryManager.FreeAndNillMem(Dirty);
    uint8_t* P = static_cast<uint8_t*>(MemoryManager.AllocMem(Size));
    std::vector<uint8_t> Zero(size_t(Size), 0);
    EXPECT_EQ(std::memcmp(P, Zero.data(), size_t(Size)), 0) << Size;
    MemoryManager.FreeAndNillMem(P);
  }
}

TEST(TolvanMemory, BadSizesRaise) {
  ETolvanException E = Raised([] { MemoryManager.GetMem(0); });
  EXPECT_EQ(E.NativeError(), 30286);
  EXPECT_EQ(E.Message(), "Cannot alocate 0 bytes - Native error: 30286");
  EXPECT_EQ(Raised([] { MemoryManager.AllocMem(0); }).NativeError(), 30286);

  for (int64_t Size : {int64_t(-1), MemMaxBlockSize + 1, INT64_MAX}) {
    ETolvanException G = Raised([Size] { MemoryManager.GetMem(Size); });
    EXPECT_EQ(G.NativeError(), 30015);
    EXPECT_EQ(G.Message(), "GetMem error: Range check error - Native error: 30015");
    EXPECT_EQ(Raised([Size] { MemoryManager.AllocMem(Size); }).NativeError(), 30015);
  }
}

TEST(TolvanMemory, OverrunIsReportedAfterFreeing) {
  uint8_t* P = static_cast<uint8_t*>(MemoryManager.GetMem(10));
  P[10] = 0; // one byte past the data: the tail guard
  ETolvanException E = Raised([&] { MemoryManager.FreeAndNillMem(P); });
  EXPECT_EQ(E.NativeError(), 30137);
  EXPECT_EQ(E.Message(), "Memory overrun detected - Native error: 30137");
  EXPECT_EQ(P, nullptr); // freed: LeakSanitizer would report it otherwise
}

TEST(TolvanMemory, ForeignPointersAreRefusedAndNothingFreed) {
  uint8_t* P = static_cast<uint8_t*>(MemoryManager.GetMem(100));
  for (int Offset : {1, 5, 13, 50}) {
    uint8_t* Mid = P + Offset;
    ETolvanException E = Raised([&] { MemoryManager.FreeAndNillMem(Mid); });
    EXPECT_EQ(E.NativeError(), 30001);
    EXPECT_EQ(E.Message(), "Invalid pointer - Native error: 30001");
    EXPECT_EQ(Mid, P + Offset);
    EXPECT_EQ(Raised([&] { MemoryManager.GetMemSize(Mid); }).NativeError(), 30005);
  }
  // A header whose size was damaged is refused before the size is trusted: the tail check of
  // this one would read far past the block.
  std::memcpy(P + 32, P - 16, 16);
  uint8_t* Fake = P + 48;
  Fake[-9] = 0xF0;
  EXPECT_EQ(Raised([&] { MemoryManager.FreeAndNillMem(Fake); }).NativeError(), 30001);
  EXPECT_EQ(Raised([&] { MemoryManager.GetMemSize(Fake); }).NativeError(), 30005);

  uint8_t* Nil = nullptr;
  EXPECT_EQ(Raised([&] { MemoryManager.FreeAndNillMem(Nil); }).NativeError(), 30001);
  EXPECT_EQ(MemoryManager.GetMemSize(nullptr), 0);

  EXPECT_EQ(MemoryManager.GetMemSize(P), 100); // the block is still whole
  MemoryManager.FreeAndNillMem(P);
  EXPECT_EQ(P, nullptr);
}

TEST(TolvanMemory, ReallocKeepsContentsAndZeroesGrowth) {
  uint8_t* P = static_cast<uint8_t*>(MemoryManager.GetMem(10));
  std::iota(P, P + 10, uint8_t(1));
  MemoryManager.ReallocMemZeroed(P, 20);
  ASSERT_EQ(MemoryManager.GetMemSize(P), 20);
  for (int I = 0; I < 10; ++I)
    EXPECT_EQ(P[I], I + 1);
  for (int I = 10; I < 20; ++I)
    EXPECT_EQ(P[I], 0) << I;
  EXPECT_EQ(U32At(P + 20), 0xACCEACCEu);

  MemoryManager.ReallocMem(P, false, 10);
  EXPECT_EQ(MemoryManager.GetMemSize(P), 10);
  for (int I = 0; I < 10; ++I)
    EXPECT_EQ(P[I], I + 1);
  EXPECT_EQ(U32At(P + 10), 0xACCEACCEu);

  // Across the method thresholds the method byte follows the new size.
  MemoryManager.ReallocMemZeroed(P, 2000);
  EXPECT_EQ(MethodOf(P), amGlobalMemory);
  EXPECT_EQ(P[9], 10);
  EXPECT_EQ(P[1999], 0);
  MemoryManager.ReallocMemZeroed(P, 100000);
  EXPECT_EQ(MethodOf(P), amHeap);
  EXPECT_EQ(P[1999], 0);
  EXPECT_EQ(P[99999], 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(P) % 16, 0u);
  MemoryManager.FreeAndNillMem(P);
}

// Blocks of several MiB take another path through the heap (aligned, with the huge-page hint):
// the same contents, zeroing and guards as any block, on every way into and out of that size.
TEST(TolvanMemory, LargeBlocksBehaveLikeAnyOther) {
  constexpr int64_t Large = int64_t(5) << 20;
  uint8_t* Z = static_cast<uint8_t*>(MemoryManager.AllocMem(Large));
  EXPECT_EQ(MemoryManager.GetMemSize(Z), Large);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Z) % 16, 0u);
  for (int64_t I = 0; I < Large; I += 4093)
    ASSERT_EQ(Z[I], 0) << I;
  EXPECT_EQ(Z[Large - 1], 0);
  EXPECT_EQ(U32At(Z + Large), 0xACCEACCEu);
  MemoryManager.FreeAndNillMem(Z);

  // Small to large (a move), large to larger (in place or not), back to small.
  uint8_t* P = static_cast<uint8_t*>(MemoryManager.GetMem(3000));
  for (int I = 0; I < 3000; ++I)
    P[I] = uint8_t(I * 7);
  MemoryManager.ReallocMemZeroed(P, Large);
  for (int I = 0; I < 3000; ++I)
    ASSERT_EQ(P[I], uint8_t(I * 7)) << I;
  for (int64_t I = 3000; I < Large; I += 4093)
    ASSERT_EQ(P[I], 0) << I;
  EXPECT_EQ(U32At(P + Large), 0xACCEACCEu);
  P[Large - 1] = 0x5A;
  MemoryManager.ReallocMemZeroed(P, 2 * Large);
  EXPECT_EQ(P[2999], uint8_t(2999 * 7));
  EXPECT_EQ(P[Large - 1], 0x5A);
  EXPECT_EQ(P[2 * Large - 1], 0);
  MemoryManager.ReallocMem(P, false, 100);
  EXPECT_EQ(MemoryManager.GetMemSize(P), 100);
  EXPECT_EQ(P[99], uint8_t(99 * 7));
  EXPECT_EQ(U32At(P + 100), 0xACCEACCEu);

  // A refused move to the large size keeps the old block as it was.
  {
    TAllocationFailure Fail(1);
    EXPECT_EQ(Raised([&] { MemoryManager.ReallocMem(P, true, Large); }).NativeError(), 30014);
  }
  EXPECT_EQ(MemoryManager.GetMemSize(P), 100);
  EXPECT_EQ(P[99], uint8_t(99 * 7));

  // A damaged guard of a large block is still found when it is freed.
  MemoryManager.ReallocMem(P, false, Large);
  P[Large] = 0;
  EXPECT_EQ(Raised([&] { MemoryManager.FreeAndNillMem(P); }).NativeError(), 30137);
  EXPECT_EQ(P, nullptr);
}

TEST(TolvanMemory, ReallocFailuresAreWrappedAndKeepTheOldBlock) {
  uint8_t* P = static_cast<uint8_t*>(MemoryManager.GetMem(8));
  std::memset(P, 7, 8);
  uint8_t* const Old = P;

  ETolvanException E = Raised([&] { MemoryManager.ReallocMem(P, false, 0); });
  EXPECT_EQ(E.NativeError(), 30014);
  EXPECT_EQ(E.Message(), "ReallocMem error: Cannot alocate 0 bytes - Native error: 30286"
                         " - Native error: 30014");
  EXPECT_EQ(P, Old);

  E = Raised([&] { MemoryManager.ReallocMemZeroed(P, -5); });
  EXPECT_EQ(E.Message(), "ReallocMem error: GetMem error: Range check error - Native error: "
                         "30015 - Native error: 30014");
  EXPECT_EQ(P, Old);

  uint8_t* Mid = P + 2;
  E = Raised([&] { MemoryManager.ReallocMem(Mid, true, 20); });
  EXPECT_EQ(E.Message(), "ReallocMem error: Invalid pointer - Native error: 30002"
                         " - Native error: 30014");
  EXPECT_EQ(Mid, P + 2);
  void* Nil = nullptr;
  EXPECT_EQ(Raised([&] { MemoryManager.ReallocMem(Nil, true, 20); }).NativeError(), 30014);

  EXPECT_EQ(MemoryManager.GetMemSize(P), 8);
  EXPECT_EQ(P[7], 7);

  // A damaged guard loses the old block: it is freed and the variable is nil.
  P[8] = 0;
  E = Raised([&] { MemoryManager.ReallocMemZeroed(P, 100); });
  EXPECT_EQ(E.Message(), "ReallocMem error: Memory overrun detected - Native error: 30137"
                         " - Native error: 30014");
  EXPECT_EQ(P, nullptr);
}

TEST(TolvanMemory, QuietFreeForDestructors) {
  uint8_t* P = static_cast<uint8_t*>(MemoryManager.GetMem(16));
  P[16] = 0;
  MemoryManager.FreeAndNillMemNoRaise(P); // damaged guard: freed without a word
  EXPECT_EQ(P, nullptr);
  MemoryManager.FreeAndNillMemNoRaise(P); // nil: nothing to do

  uint8_t* Q = static_cast<uint8_t*>(MemoryManager.GetMem(64));
  uint8_t* Mid = Q + 8;
  MemoryManager.FreeAndNillMemNoRaise(Mid); // not a block: left alone
  EXPECT_EQ(Mid, Q + 8);
  EXPECT_EQ(MemoryManager.GetMemSize(Q), 64);

  std::unique_ptr<uint8_t, TTolvanMemDeleter> Owned(Q);
  Owned.get()[64] = 0; // the owner's destructor must not throw on it either
}

// The live-block count follows every way a block comes and goes, the failing ones included.
TEST(TolvanMemory, LiveBlockCountFollowsEveryPath) {
  const int64_t Start = TTolvanMemoryManager::LiveBlockCount();
  auto Live = [Start] { return TTolvanMemoryManager::LiveBlockCount() - Start; };
  void* A = MemoryManager.GetMem(10);
  void* B = MemoryManager.AllocMem(20);
  EXPECT_EQ(Live(), 2);
  MemoryManager.ReallocMem(A, false, 1 << 22); // turns large: moved to a new allocation
  MemoryManager.ReallocMem(A, true, 16);
  EXPECT_EQ(Live(), 2);
  for (int Step = 0; Step < 2; ++Step) {
    TAllocationFailure Hook(1);
    if (Step == 0)
      EXPECT_THROW(MemoryManager.GetMem(8), ETolvanException);
    else
      EXPECT_THROW(MemoryManager.ReallocMem(B, false, 40), ETolvanException);
  }
  void* Mid = static_cast<uint8_t*>(B) + 4;
  EXPECT_THROW(MemoryManager.FreeAndNillMem(Mid), ETolvanException);
  EXPECT_EQ(Live(), 2);
  static_cast<uint8_t*>(B)[20] = 0; // damaged tail: freed, and reported
  EXPECT_THROW(MemoryManager.FreeAndNillMem(B), ETolvanException);
  EXPECT_EQ(Live(), 1);
  static_cast<uint8_t*>(A)[16] = 0; // damaged tail: a reallocation frees the block
  EXPECT_THROW(MemoryManager.ReallocMem(A, false, 32), ETolvanException);
  EXPECT_EQ(A, nullptr);
  EXPECT_EQ(Live(), 0);
  void* C = MemoryManager.GetMem(8);
  MemoryManager.FreeAndNillMemNoRaise(C);
  EXPECT_EQ(Live(), 0);
}

TEST(TolvanMemory, MoveOverlappingMatchesACopyThroughATemporary) {
  constexpr int N = 64;
  for (int Src : {10, 20, 30}) {
    for (int Dst = 0; Dst + 20 <= N; ++Dst) {
      for (int Count : {-1, 0, 1, 3, 5, 20}) {
        uint8_t Buf[N];
        std::iota(Buf, Buf + N, uint8_t(100));
        uint8_t Want[N];
        std::memcpy(Want, Buf, N);
        if (Count > 0) {
          std::vector<uint8_t> Tmp(Buf + Src, Buf + Src + Count);
          std::memcpy(Want + Dst, Tmp.data(), size_t(Count));
        }
        MemoryManager.MoveOverlapping(Buf + Src, Buf + Dst, Count);
        ASSERT_EQ(std::memcmp(Buf, Want, N), 0) << Src << " " << Dst << " " << Count;
      }
    }
  }
  // The shift by one of five bytes does not smear the first byte over the rest.
  uint8_t B[6] = {1, 2, 3, 4, 5, 0};
  MemoryManager.MoveOverlapping(B, B + 1, 5);
  const uint8_t Shifted[6] = {1, 1, 2, 3, 4, 5};
  EXPECT_EQ(std::memcmp(B, Shifted, 6), 0);
}

TEST(TolvanMemory, SizeClassQuantumAtTheClassBorders) {
  const std::pair<int64_t, int64_t> Cases[] = {{0, 1024},
                                               {10240, 1024},
                                               {10241, 10240},
                                               {102400, 10240},
                                               {102401, 102400},
                                               {1048576, 102400},
                                               {1048577, 1048576},
                                               {10485760, 1048576},
                                               {10485761, 2097152},
                                               {104857600, 2097152},
                                               {104857601, 10485760},
                                               {1073741824, 10485760},
                                               {1073741825, 104857600},
                                               {INT64_MAX, 104857600}};
  for (auto [Size, Step] : Cases)
    EXPECT_EQ(MemoryManager.SizeClassQuantum(Size), Step) << Size;
}

TEST(TolvanMemory, ChooseAllocMethodBorders) {
  const std::pair<int64_t, TTolvanAllocMethod> Cases[] = {
      {14, amHeap},    {726, amHeap},     {727, amGlobalMemory},    {64500, amGlobalMemory},
      {64501, amHeap}, {1048576, amHeap}, {1048577, amGlobalMemory}};
  for (auto [Total, Method] : Cases)
    EXPECT_EQ(MemoryManager.ChooseAllocMethod(Total), Method) << Total;
}

TEST(TolvanMemory, AvailableMemoryAndTempPageCache) {
  const int64_t Real = MemoryManager.GetAvailableMemory();
  EXPECT_GT(Real, 0);
  EXPECT_LE(Real, MemAvailableCap);
  // Start-up derived the page cache from it (the figure moves, so only its bounds are fixed).
  EXPECT_GT(TempPageCacheSize.load(), 0);
  EXPECT_LE(TempPageCacheSize.load(), 52428);

  {
    TAvailableMemoryOverride Small(40960000);
    EXPECT_EQ(MemoryManager.GetAvailableMemory(), 40960000);
    EXPECT_EQ(TempPageCacheSize.load(), 1000);
    {
      TAvailableMemoryOverride Huge(int64_t(64) << 30);
      EXPECT_EQ(MemoryManager.GetAvailableMemory(), 2147483647);
      EXPECT_EQ(TempPageCacheSize.load(), 52428);
    }
    EXPECT_EQ(TempPageCacheSize.load(), 1000);
    SetAvailableMemoryOverride(409600);
    EXPECT_EQ(TempPageCacheSize.load(), 10);
    SetAvailableMemoryOverride(0);
    EXPECT_EQ(TempPageCacheSize.load(), 0);
  }
  EXPECT_EQ(TempPageCacheSize.load(), ComputeTempPageCacheSize());
  EXPECT_GT(MemoryManager.GetAvailableMemory(), 0);
}

// The hook fails exactly the N-th allocation of any kind and leaves a reallocated block intact.
TEST(TolvanMemory, AllocationFailureHook) {
  void* Block = MemoryManager.AllocMem(16);
  {
    TAllocationFailure Hook(3);
    void* A = MemoryManager.GetMem(8);
    void* B = MemoryManager.AllocMem(8);
    EXPECT_FALSE(Hook.Fired());
    EXPECT_EQ(NativeCodeOf([&] { MemoryManager.ReallocMem(Block, true, 4096); }), 30014);
    EXPECT_TRUE(Hook.Fired());
    EXPECT_EQ(MemoryManager.GetMemSize(Block), 16); // the old block stays
    void* C = MemoryManager.GetMem(8);              // only the third failed
    EXPECT_EQ(Hook.Count(), 4);
    for (void* P : {A, B, C})
      MemoryManager.FreeAndNillMemNoRaise(P);
  }
  {
    TAllocationFailure Hook(1);
    EXPECT_EQ(NativeCodeOf([] { MemoryManager.AllocMem(8); }), 30015);
  }
  void* D = MemoryManager.GetMem(8); // the hook ended with its scope
  MemoryManager.FreeAndNillMem(D);
  MemoryManager.FreeAndNillMem(Block);
}

// --- kept freed blocks -------------------------------------------------------------------------

namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

// Starts each test with no kept block and the machine's budget, and leaves it so.
class TolvanMemoryKept : public ::testing::Test {
protected:
  void SetUp() override { MemoryManager.SetKeptBlockBudget(-1); }
  void TearDown() override { MemoryManager.SetKeptBlockBudget(-1); }

  static void* Freed(int64_t Size) {
    void* P = MemoryManager.GetMem(Size);
    std::memset(P, 0xAB, size_t(Size));
    void* Address = P;
    MemoryManager.FreeAndNillMem(P);
    return Address;
  }
};

bool AllZero(const uint8_t* P, int64_t Size) {
  for (int64_t I = 0; I < Size; ++I)
    if (P[I] != 0)
      return false;
  return true;
}

} // namespace

// A freed block comes back to a request it fits (up to twice the request) with the request's
// size and guards, zero where AllocMem promises it, and large blocks on their huge-page boundary.
TEST_F(TolvanMemoryKept, ReuseKeepsTheBlockContract) {
  struct TCase {
    int64_t Freed, Asked;
    bool Zeroed, Reused;
  } Cases[] = {
      {1 * MiB, 700 * KiB, true, true},    // fits
      {1 * MiB, 1 * MiB, false, true},     // the same size
      {1 * MiB, 300 * KiB, true, false},   // over twice the request: left kept
      {1 * MiB, 1 * MiB + 1, true, false}, // too small
      {5 * MiB, 9 * MiB / 2, true, true},  // large: aligned
      {5 * MiB, 9 * MiB / 2, false, true}, // large, contents undefined
      {100 * KiB, 100 * KiB, true, false}, // below the kept size: the heap's
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Freed << " -> " << C.Asked);
    MemoryManager.ReleaseKeptBlocks();
    void* Old = Freed(C.Freed);
    const bool Kept = C.Freed >= 256 * KiB;
    EXPECT_EQ(MemoryManager.KeptBlockStatus().Blocks, Kept ? 1 : 0);
    uint8_t* P = static_cast<uint8_t*>(C.Zeroed ? MemoryManager.AllocMem(C.Asked)
                                                : MemoryManager.GetMem(C.Asked));
    if (Kept) { // a block freed to the heap may come back from it at the same address
      EXPECT_EQ(P == Old, C.Reused);
    }
    EXPECT_EQ(MemoryManager.GetMemSize(P), C.Asked);
    EXPECT_EQ(U32At(P + C.Asked), 0xACCEACCEu);
    EXPECT_EQ(U32At(P - 4), 0xACCACCACu);
    if (C.Zeroed) {
      EXPECT_TRUE(AllZero(P, C.Asked));
    }
    if (C.Asked >= 4 * MiB) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(P - 16) % (2 * MiB), 0u);
    }
    if (C.Reused) {
      EXPECT_EQ(MemoryManager.KeptBlockStatus().Blocks, 0);
    }
    std::memset(P, 0x5C, size_t(C.Asked));
    MemoryManager.FreeAndNillMem(P);
  }
  MemoryManager.ReleaseKeptBlocks();
  const TTolvanKeptBlockStatus S = MemoryManager.KeptBlockStatus();
  EXPECT_EQ(S.Blocks, 0);
  EXPECT_EQ(S.Bytes, 0);
}

// A growing block moves into a kept block with its contents and zeroed growth, and the block it
// left is kept in its place; an overrun block is never kept.
TEST_F(TolvanMemoryKept, ReallocMovesIntoKeptBlocks) {
  void* Kept = Freed(2 * MiB);
  uint8_t* P = static_cast<uint8_t*>(MemoryManager.GetMem(600 * KiB));
  for (int64_t I = 0; I < 600 * KiB; ++I)
    P[I] = uint8_t(I * 13);
  MemoryManager.ReallocMemZeroed(P, 3 * MiB / 2);
  EXPECT_EQ(P, Kept);
  EXPECT_EQ(MemoryManager.GetMemSize(P), 3 * MiB / 2);
  for (int64_t I = 0; I < 600 * KiB; ++I)
    ASSERT_EQ(P[I], uint8_t(I * 13)) << I;
  EXPECT_TRUE(AllZero(P + 600 * KiB, 3 * MiB / 2 - 600 * KiB));
  EXPECT_EQ(U32At(P + 3 * MiB / 2), 0xACCEACCEu);
  TTolvanKeptBlockStatus S = MemoryManager.KeptBlockStatus();
  EXPECT_EQ(S.Blocks, 1); // the 600 KiB block
  EXPECT_GE(S.Bytes, 600 * KiB);
  EXPECT_LT(S.Bytes, 1 * MiB);

  // Growing into the kept block's spare capacity needs no move.
  P[0] = 0x11;
  MemoryManager.ReallocMemZeroed(P, 2 * MiB - 64);
  EXPECT_EQ(P, Kept);
  EXPECT_EQ(P[0], 0x11);
  EXPECT_TRUE(AllZero(P + 3 * MiB / 2, 2 * MiB - 64 - 3 * MiB / 2));

  MemoryManager.ReleaseKeptBlocks();
  P[2 * MiB - 64] = 0; // the tail guard
  EXPECT_EQ(NativeCodeOf([&] { MemoryManager.FreeAndNillMem(P); }), 30137);
  EXPECT_EQ(MemoryManager.KeptBlockStatus().Blocks, 0);
}

// A run that grows a large block the way a result table does finds its blocks again on the next
// run, wherever the heap placed them, instead of piling up new ones.
TEST_F(TolvanMemoryKept, RepeatedGrowthReusesItsBlocks) {
  for (int Run = 0; Run < 6; ++Run) {
    uint8_t* P = static_cast<uint8_t*>(MemoryManager.GetMem(5 * MiB));
    P[0] = 0x42;
    MemoryManager.ReallocMem(P, false, 9 * MiB);
    MemoryManager.ReallocMem(P, false, 17 * MiB);
    EXPECT_EQ(P[0], 0x42);
    MemoryManager.FreeAndNillMem(P);
  }
  EXPECT_LE(MemoryManager.KeptBlockStatus().Blocks, 3);
}

// The kept bytes never pass the budget, nor the blocks their number.
TEST_F(TolvanMemoryKept, BudgetAndCountAreBounded) {
  MemoryManager.SetKeptBlockBudget(3 * MiB);
  std::vector<void*> Blocks;
  for (int I = 0; I < 4; ++I)
    Blocks.push_back(MemoryManager.GetMem(1 * MiB));
  for (void*& P : Blocks)
    MemoryManager.FreeAndNillMem(P);
  TTolvanKeptBlockStatus S = MemoryManager.KeptBlockStatus();
  EXPECT_EQ(S.Budget, 3 * MiB);
  EXPECT_LE(S.Bytes, 3 * MiB);
  EXPECT_EQ(S.Blocks, 2);
  Freed(4 * MiB); // over the budget alone: not kept, nothing evicted
  EXPECT_EQ(MemoryManager.KeptBlockStatus().Blocks, 2);

  MemoryManager.SetKeptBlockBudget(256 * MiB);
  Blocks.clear();
  for (int I = 0; I < 40; ++I)
    Blocks.push_back(MemoryManager.GetMem(300 * KiB));
  for (void*& P : Blocks)
    MemoryManager.FreeAndNillMem(P);
  EXPECT_EQ(MemoryManager.KeptBlockStatus().Blocks, 32);

  MemoryManager.SetKeptBlockBudget(0);
  EXPECT_EQ(MemoryManager.KeptBlockStatus().Blocks, 0);
  Freed(1 * MiB);
  EXPECT_EQ(MemoryManager.KeptBlockStatus().Blocks, 0);

  MemoryManager.SetKeptBlockBudget(-1);
  S = MemoryManager.KeptBlockStatus();
  EXPECT_GT(S.Budget, 0);
  EXPECT_LE(S.Budget, 256 * MiB);
}

// An allocation a kept block would serve still counts for the failure hook, and when it fails the
// kept block stays kept.
TEST_F(TolvanMemoryKept, FailureHookCountsReuse) {
  void* Kept = Freed(1 * MiB);
  void* Small = MemoryManager.GetMem(300 * KiB); // too small for the kept block
  {
    TAllocationFailure Hook(1);
    EXPECT_EQ(NativeCodeOf([] { MemoryManager.AllocMem(1 * MiB); }), 30015);
  }
  {
    TAllocationFailure Hook(1);
    EXPECT_EQ(NativeCodeOf([&] { MemoryManager.ReallocMem(Small, true, 1 * MiB); }), 30014);
  }
  EXPECT_EQ(MemoryManager.GetMemSize(Small), 300 * KiB);
  EXPECT_EQ(MemoryManager.KeptBlockStatus().Blocks, 1);
  {
    TAllocationFailure Hook(2);
    void* P = MemoryManager.GetMem(1 * MiB);
    EXPECT_EQ(P, Kept);
    EXPECT_EQ(Hook.Count(), 1);
    MemoryManager.FreeAndNillMem(P);
  }
  MemoryManager.FreeAndNillMem(Small);
}

// Threads allocating, growing and freeing blocks of the kept sizes at once each see only their
// own bytes, and every block is accounted for at the end.
TEST_F(TolvanMemoryKept, ConcurrentAllocateAndFree) {
  const int64_t LiveBefore = MemoryManager.LiveBlockCount();
  constexpr int64_t Sizes[] = {300 * KiB, 700 * KiB, 3 * MiB / 2, 9 * MiB / 2};
  std::vector<std::thread> Threads;
  std::atomic<int> Errors{0};
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([T, &Sizes, &Errors] {
      for (int I = 0; I < 60; ++I) {
        const int64_t Size = Sizes[(I + T) % 4];
        const bool Zeroed = (I & 1) != 0;
        uint8_t* P = static_cast<uint8_t*>(Zeroed ? MemoryManager.AllocMem(Size)
                                                  : MemoryManager.GetMem(Size));
        if (Zeroed && (P[0] != 0 || P[Size / 2] != 0 || P[Size - 1] != 0))
          ++Errors;
        const uint8_t Mark = uint8_t(T * 64 + I);
        std::memset(P, Mark, size_t(Size));
        MemoryManager.ReallocMemZeroed(P, Size * 3 / 2);
        if (P[0] != Mark || P[Size - 1] != Mark || P[Size] != 0 || P[Size * 3 / 2 - 1] != 0)
          ++Errors;
        MemoryManager.FreeAndNillMem(P);
      }
    });
  for (std::thread& T : Threads)
    T.join();
  EXPECT_EQ(Errors.load(), 0);
  EXPECT_EQ(MemoryManager.LiveBlockCount(), LiveBefore);
  EXPECT_LE(MemoryManager.KeptBlockStatus().Blocks, 32);
}
