#include "classlib/SmallBlocks.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace tolvan {
namespace {

struct TBlock {
  void* Data;
  size_t Size;
  uint8_t Fill;
};

void Fill(TBlock& B) { std::memset(B.Data, B.Fill, B.Size); }

bool Intact(const TBlock& B) {
  const auto* P = static_cast<const uint8_t*>(B.Data);
  for (size_t I = 0; I < B.Size; ++I)
    if (P[I] != B.Fill)
      return false;
  return true;
}

// Blocks of every size, freed and made again in turns: each keeps its bytes while it is held,
// whatever the store hands out around it.
TEST(SmallBlocksTest, BlocksHeldTogetherNeverShareBytes) {
  std::vector<TBlock> Held;
  uint8_t Next = 1;
  for (size_t Size = 1; Size <= MaxSmallBlock + 64; Size += 7) {
    Held.push_back({AllocSmallBlock(Size), Size, Next++});
    Fill(Held.back());
  }
  for (int Round = 0; Round < 3; ++Round) {
    for (size_t I = Round % 2; I < Held.size(); I += 2) {
      FreeSmallBlock(Held[I].Data, Held[I].Size);
      Held[I].Data = AllocSmallBlock(Held[I].Size);
      Held[I].Fill = Next++;
      Fill(Held[I]);
    }
    for (const TBlock& B : Held)
      ASSERT_TRUE(Intact(B)) << "size " << B.Size << " round " << Round;
  }
  for (TBlock& B : Held)
    FreeSmallBlock(B.Data, B.Size);
  FreeSmallBlock(nullptr, 16);
}

// More blocks of one size than a list keeps, made on one thread and freed on another, which
// then ends: what it kept goes back, and what it did not goes straight to the allocator.
TEST(SmallBlocksTest, FreedOnAnotherThread) {
  std::vector<void*> Made;
  for (int I = 0; I < 1000; ++I) {
    Made.push_back(AllocSmallBlock(40));
    std::memset(Made.back(), 0x5A, 40);
  }
  std::thread Other([&] {
    for (void* P : Made)
      FreeSmallBlock(P, 40);
    std::vector<void*> Again;
    for (int I = 0; I < 300; ++I) {
      Again.push_back(AllocSmallBlock(33));
      std::memset(Again.back(), 0x11, 33);
    }
    for (void* P : Again)
      FreeSmallBlock(P, 33);
  });
  Other.join();
}


// A block made while a thread ends (its store already gone) and freed on a thread whose store
// lives joins a list there, and the next object of its class takes it at the class's full size:
// it must have been made that large.
struct TMakesAtThreadEnd {
  void** Out = nullptr;
  ~TMakesAtThreadEnd() {
    if (Out)
      *Out = AllocSmallBlock(33);
  }
};

TEST(SmallBlocksTest, BlockMadeAtThreadEndServesItsWholeClass) {
  void* Made = nullptr;
  std::thread Ending([&] {
    // Made before the store, so it goes after it.
    thread_local TMakesAtThreadEnd Maker;
    Maker.Out = &Made;
    FreeSmallBlock(AllocSmallBlock(16), 16);
  });
  Ending.join();
  ASSERT_NE(Made, nullptr);
  FreeSmallBlock(Made, 33);
  std::vector<void*> Taken;
  for (int I = 0; I < 4; ++I) {
    Taken.push_back(AllocSmallBlock(48));
    EXPECT_GE(malloc_usable_size(Taken.back()), 48u);
    std::memset(Taken.back(), 0x77, 48);
  }
  for (void* P : Taken)
    FreeSmallBlock(P, 48);
}

} // namespace
} // namespace tolvan
