// SmallBlocks.h: a per-thread store of freed small blocks, for objects made and freed in bursts.
//
// Every open of a table copies its definitions (fields, indexes, constraints) several times and
// every close frees the copies: dozens of same-sized objects per statement. Taken from and given
// back to the general allocator one by one, each costs a search of its bins; here a freed block
// waits on its thread's list for the next object of its size class, which takes it in a few
// instructions. A class opts in with TOLVAN_SMALL_BLOCKS in its body (the operators see the
// object's full size through the virtual destructor).
//
// Size classes step by 16 bytes up to MaxSmallBlock; every block of a class is made at the class's
// full size, so any object of the class can take it later. Larger blocks go straight to the
// general allocator, as does every block freed on a thread whose store has already gone (at thread
// exit). A list keeps at most a fixed number of blocks, so what a thread holds is bounded. Under
// AddressSanitizer the store runs as in any other build, with the blocks it holds poisoned.
//
// Threads: each thread has its own store; a block made on one thread may be freed on another,
// where it joins that thread's store.
#pragma once

#include <cstddef>

namespace tolvan {

inline constexpr size_t MaxSmallBlock = 512;

void* AllocSmallBlock(size_t Size);
void FreeSmallBlock(void* Block, size_t Size) noexcept;

} // namespace tolvan

#define TOLVAN_SMALL_BLOCKS                                                                         \
  static void* operator new(std::size_t Size) { return ::tolvan::AllocSmallBlock(Size); }          \
  static void operator delete(void* Block, std::size_t Size) noexcept {                            \
    ::tolvan::FreeSmallBlock(Block, Size);                                                         \
  }
