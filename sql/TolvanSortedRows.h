// TolvanSortedRows.h: TTolvanSortedRows, a result's rows held in memory in the order its ORDER BY
// index would give them, so that the index need not be built.
//
// A row is held as its record image (the null bitmap and the columns, up to the record id) and
// the key the index would make of it. Rows order by TTolvanBTreeKeyRef::CompareKeys over that
// key, and equal keys by arrival: the index breaks ties by record id, which a result table gives
// out in insertion order. With a limit only the best Limit rows are held, in a heap whose top is
// the worst of them: a later row enters only when its key is strictly better, since it would
// lose every tie.
//
// Each held row also carries a 64-bit prefix of its first key column, ordered as that column
// is (never contradicting it, ties left to the whole key): most comparisons of a sort end
// there, without reading the keys. Text takes the collation's first-level classes of its first
// eight characters, numbers their value.
//
// Ownership: the rows' bytes live in blocks of the memory manager that this object owns; the key
// layout is borrowed and must outlive it.
//
// Threads: one thread at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/TolvanMemory.h"
#include "storage/btree/TolvanBTreeKey.h"

namespace tolvan {

class TTolvanSortedRows {
public:
  // ImageSize: bytes of a row's record image. Limit: the number of best rows held, or negative
  // for every row.
  TTolvanSortedRows(const TTolvanBTreeKeyRef& KeyRef, int32_t ImageSize, int64_t Limit);
  TTolvanSortedRows(const TTolvanSortedRows&) = delete;
  TTolvanSortedRows& operator=(const TTolvanSortedRows&) = delete;

  // Offers the row whose record image is Image; answers whether it is held.
  bool Add(const uint8_t* Image);
  // Whether a limit is reached: a row is then held only if it beats the worst one held.
  bool Full() const noexcept { return FLimit >= 0 && Count() >= FLimit; }
  // Whether Add would hold the row whose record image is Image; only its key columns are read.
  bool WouldHold(const uint8_t* Image) const noexcept;
  // Rows held.
  int64_t Count() const noexcept { return int64_t(FOrder.size()); }
  // Bytes the held rows take, their bookkeeping included (not the unused rest of the last block).
  int64_t BytesUsed() const noexcept;
  // Bytes the rows would take with the limit reached; the largest value without a limit.
  int64_t BytesAtLimit() const noexcept;

  // Puts the held rows in order: Image(0) is then the first.
  void Sort();
  // The I-th held row's record image: in order after Sort, by arrival with ArrivalOrder.
  const uint8_t* Image(int64_t I) const noexcept { return SlotOf(FOrder[size_t(I)].Slot) + FKeySize; }
  // Puts the held rows in the order they came.
  void ArrivalOrder();
  // From now on each row offered counts as having come before every row offered so far: of equal
  // keys the newcomer is held first, and with a limit reached it takes the worst one's place on a
  // tie. A walk that meets rows in the reverse of the order ties are to keep uses it.
  void CountArrivalsDown() noexcept {
    FArrivals = UINT64_MAX;
    FDown = true;
  }
  // From now on each row offered counts as having come before every row offered so far, and
  // after the rows offered since: a walk that met a run of equal keys from its end reads the
  // run's start in order. Only after CountArrivalsDown, with fewer rows offered since than
  // before.
  void CountArrivalsOnward() noexcept {
    FArrivals = 0;
    FDown = false;
  }

private:
  // A held row: its slot, and its arrival number, which breaks ties.
  struct TEntry {
    uint64_t Prefix;
    uint64_t Arrival;
    uint32_t Slot;
  };
  // The first block's size; each next block holds twice the slots of the one before, so that
  // a large sort works in a few blocks large enough for the memory manager to keep between runs
  // (it hands them to the next run with their pages mapped) and a small one in one small block.
  static constexpr int64_t BlockBytes = 60000;

  // Block k holds FSlotsPerBlock << k slots and starts at slot FSlotsPerBlock * (2^k - 1).
  uint8_t* SlotOf(uint32_t Slot) const noexcept {
    const uint64_t Q = Slot / FSlotsPerBlock + 1;
    const int K = std::bit_width(Q) - 1;
    const uint64_t First = uint64_t(FSlotsPerBlock) * ((uint64_t(1) << K) - 1);
    return FBlocks[size_t(K)].get() + size_t(Slot - First) * FSlotSize;
  }
  const uint8_t* KeyOf(const TEntry& E) const noexcept { return SlotOf(E.Slot); }
  // Orders A before B.
  bool Before(const TEntry& A, const TEntry& B) const noexcept {
    if (A.Prefix != B.Prefix)
      return A.Prefix < B.Prefix;
    const int R = FKeyRef.CompareKeys(KeyOf(A), KeyOf(B));
    return R != 0 ? R < 0 : A.Arrival < B.Arrival;
  }
  uint32_t NewSlot();
  uint64_t PrefixOf(const uint8_t* Key) const noexcept;
  void SiftDown();

  const TTolvanBTreeKeyRef& FKeyRef;
  const int32_t FKeySize;
  const int32_t FImageSize;
  const size_t FSlotSize;
  const int64_t FLimit;
  const uint32_t FSlotsPerBlock;
  uint64_t FArrivals = 0;
  bool FDown = false;
  uint32_t FSlots = 0;
  // Slots the blocks made so far stand for (a block cut short by a limit counts whole).
  uint64_t FSlotsAllocated = 0;
  std::vector<std::unique_ptr<uint8_t, TTolvanMemDeleter>> FBlocks;
  // Held rows: a heap (worst on top) while a limit is reached, else in arrival order until Sort.
  std::vector<TEntry> FOrder;
  // The key of the row being offered.
  std::unique_ptr<uint8_t, TTolvanMemDeleter> FKey;
  // The key of a row WouldHold looks at.
  std::unique_ptr<uint8_t, TTolvanMemDeleter> FProbeKey;
};

} // namespace tolvan
