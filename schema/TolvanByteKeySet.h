// TolvanByteKeySet.h: a set of byte runs, for counting or probing distinct values by their bytes.
//
// Open addressing with linear probing over a table kept at most half full; the keys' copies live
// in an arena until the set goes. Callers hand in bytes already in a canonical form (equal values
// give equal bytes), so a set answers for values without comparing them as values.
//
// Threads: each object serves one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/TolvanMemory.h"
#include "schema/TolvanStoredValue.h"

namespace tolvan {

class TTolvanByteKeySet {
public:
  TTolvanByteKeySet() = default;
  ~TTolvanByteKeySet() { MemoryManager.FreeAndNillMemNoRaise(FSlots); }
  TTolvanByteKeySet(const TTolvanByteKeySet&) = delete;
  TTolvanByteKeySet& operator=(const TTolvanByteKeySet&) = delete;

  // Adds the key unless the set holds it; true when it was new.
  bool InsertIfNew(const uint8_t* Key, int32_t Size) {
    const uint64_t Hash = HashOf(Key, Size);
    if (FSlots && Find(Key, Size, Hash))
      return false;
    Add(Key, Size, Hash);
    return true;
  }

  int64_t Count() const noexcept { return FCount; }

private:
  struct TSlot {
    const uint8_t* Data; // nil: free
    int32_t Size;
    uint64_t Hash;
  };

  static uint64_t HashOf(const uint8_t* P, int32_t N) noexcept {
    uint64_t H = 1469598103934665603ull ^ uint64_t(N);
    int32_t I = 0;
    for (; I + 8 <= N; I += 8) {
      uint64_t W;
      std::memcpy(&W, P + I, 8);
      H = (H ^ W) * 0x9E3779B97F4A7C15ull;
      H ^= H >> 32;
    }
    for (; I < N; ++I)
      H = (H ^ P[I]) * 1099511628211ull;
    H ^= H >> 29;
    H *= 0xBF58476D1CE4E5B9ull;
    return H ^ (H >> 32);
  }

  bool Find(const uint8_t* Key, int32_t Size, uint64_t Hash) const noexcept {
    for (uint64_t I = Hash & FMask;; I = (I + 1) & FMask) {
      const TSlot& S = FSlots[I];
      if (!S.Data)
        return false;
      if (S.Hash == Hash && S.Size == Size && std::memcmp(S.Data, Key, size_t(Size)) == 0)
        return true;
    }
  }

  void Add(const uint8_t* Key, int32_t Size, uint64_t Hash) {
    if ((FCount + 1) * 2 > FCapacity)
      Grow();
    const uint8_t* Copy = FArena.Keep(Key, Size);
    uint64_t I = Hash & FMask;
    while (FSlots[I].Data)
      I = (I + 1) & FMask;
    FSlots[I] = {Copy, Size, Hash};
    ++FCount;
  }

  // AllocMem's bytes are zero: every new slot starts free.
  void Grow() {
    const int64_t NewCapacity = FCapacity ? FCapacity * 2 : 64;
    auto* NewSlots =
        static_cast<TSlot*>(MemoryManager.AllocMem(NewCapacity * int64_t(sizeof(TSlot))));
    const uint64_t NewMask = uint64_t(NewCapacity - 1);
    for (int64_t J = 0; J < FCapacity; ++J) {
      const TSlot& S = FSlots[J];
      if (!S.Data)
        continue;
      uint64_t I = S.Hash & NewMask;
      while (NewSlots[I].Data)
        I = (I + 1) & NewMask;
      NewSlots[I] = S;
    }
    MemoryManager.FreeAndNillMemNoRaise(FSlots);
    FSlots = NewSlots;
    FCapacity = NewCapacity;
    FMask = NewMask;
  }

  TTolvanByteArena FArena;
  TSlot* FSlots = nullptr;
  int64_t FCapacity = 0;
  uint64_t FMask = 0;
  int64_t FCount = 0;
};

} // namespace tolvan
