// TolvanJoinHash.h: the flat hash structures of a join run.
//
//   TTolvanJoinHashTable  the probed rows' record ids grouped by the 64-bit hash of their pair
//                         values. A group lists its ids in the order they were added (the
//                         probed dataset's order). The hash only finds candidates: rows whose
//                         values collide share a group, and the join confirms each candidate
//                         with the comparison.
//   TTolvanRecordIDSet    the record ids a full join has matched.
//   TTolvanJoinImageTable the probed side's record images grouped by the exact bytes of their
//                         key (a form of the pair values in which equal values have equal
//                         bytes, made by the caller). A group holds one key and lists its
//                         images in the order they were added, so a probe needs no comparison
//                         beyond finding its group.
//
// All are open addressing over power-of-two slot arrays, grown to keep them at most half full.
// Clear keeps the storage, so a join that runs again allocates nothing once the sizes are
// reached; adding and looking up never allocate except when a structure grows.
//
// Threads: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "foundation/TolvanArrays.h"

namespace tolvan {

// Mixes a value hash into a running row hash; the row hash of no values is RowHashStart.
inline constexpr uint64_t RowHashStart = 0x6A09E667F3BCC909ull;
uint64_t MixRowHash(uint64_t RowHash, uint32_t ValueHash) noexcept;

class TTolvanJoinHashTable {
public:
  // Empties the table, sized for about ExpectedRows ids.
  void Clear(int64_t ExpectedRows);
  // Appends ID to the group of Hash. More than INT32_MAX ids raise EIntOverflow.
  void Add(uint64_t Hash, const TTolvanRecordID& ID);
  // The first entry of Hash's group, -1 when there is none.
  int32_t Find(uint64_t Hash) const noexcept;
  // The entry after Entry in its group, -1 after the last.
  int32_t Next(int32_t Entry) const noexcept { return FNext[size_t(Entry)]; }
  const TTolvanRecordID& ID(int32_t Entry) const noexcept { return FIDs[size_t(Entry)]; }
  int64_t Count() const noexcept { return int64_t(FIDs.size()); }

private:
  struct TSlot {
    uint64_t Hash;
    int32_t Head; // -1: free
    int32_t Tail;
  };
  void Grow();
  size_t SlotOf(uint64_t Hash) const noexcept;

  std::vector<TSlot> FSlots;
  uint64_t FMask = 0;
  int64_t FGroups = 0;
  std::vector<TTolvanRecordID> FIDs;
  std::vector<int32_t> FNext;
};

class TTolvanRecordIDSet {
public:
  // Empties the set, sized for about ExpectedIDs ids.
  void Clear(int64_t ExpectedIDs);
  // Adds ID; false when it was there already.
  bool Insert(const TTolvanRecordID& ID);
  bool Contains(const TTolvanRecordID& ID) const noexcept;
  int64_t Count() const noexcept { return FCount; }

private:
  // An id as a non-zero key: zero marks a free slot.
  static uint64_t KeyOf(const TTolvanRecordID& ID) noexcept {
    return (uint64_t(uint32_t(ID.PageNo)) | (uint64_t(ID.PageItemNo) << 32)) + 1;
  }
  void Grow();

  std::vector<uint64_t> FSlots;
  uint64_t FMask = 0;
  int64_t FCount = 0;
};

// The hash of a key's bytes, for TTolvanJoinImageTable.
uint64_t HashKeyBytes(std::span<const uint8_t> Key) noexcept;

class TTolvanJoinImageTable {
public:
  // Empties the table for images of ImageSize bytes, sized for about ExpectedRows of them.
  void Clear(int64_t ExpectedRows, size_t ImageSize);
  // Appends a copy of Image to the group of Key (Hash is HashKeyBytes(Key)). More than
  // INT32_MAX images, or keys beyond 4 GB, raise EIntOverflow.
  void Add(uint64_t Hash, std::span<const uint8_t> Key, const uint8_t* Image);
  // The first entry of Key's group, -1 when there is none.
  int32_t Find(uint64_t Hash, std::span<const uint8_t> Key) const noexcept {
    if (FSlots.empty())
      return -1;
    return FSlots[SlotOf(Hash, Key)].Head;
  }
  // The entry after Entry in its group, -1 after the last.
  int32_t Next(int32_t Entry) const noexcept { return FNext[size_t(Entry)]; }
  const uint8_t* Image(int32_t Entry) const noexcept {
    return FImages.data() + size_t(Entry) * FImageSize;
  }
  int64_t Count() const noexcept { return int64_t(FNext.size()); }

private:
  struct TSlot {
    uint64_t Hash;
    // The key's first 8 bytes, zero-filled: a key of up to 8 bytes is compared here alone.
    uint64_t Head8;
    int32_t Head; // -1: free
    int32_t Tail;
    uint32_t KeyOffset;
    uint32_t KeySize;
  };
  static uint64_t Head8Of(std::span<const uint8_t> Key) noexcept {
    uint64_t W = 0;
    if (!Key.empty())
      std::memcpy(&W, Key.data(), Key.size() < 8 ? Key.size() : 8);
    return W;
  }
  size_t SlotOf(uint64_t Hash, std::span<const uint8_t> Key) const noexcept {
    const uint64_t Head8 = Head8Of(Key);
    for (size_t I = size_t(Hash & FMask);; I = (I + 1) & FMask) {
      const TSlot& S = FSlots[I];
      if (S.Head < 0)
        return I;
      if (S.Hash == Hash && S.Head8 == Head8 && S.KeySize == Key.size() &&
          (Key.size() <= 8 ||
           std::memcmp(FKeys.data() + S.KeyOffset + 8, Key.data() + 8, Key.size() - 8) == 0))
        return I;
    }
  }
  void Grow();

  std::vector<TSlot> FSlots;
  uint64_t FMask = 0;
  int64_t FGroups = 0;
  size_t FImageSize = 0;
  std::vector<uint8_t> FKeys;
  std::vector<uint8_t> FImages;
  std::vector<int32_t> FNext;
};

} // namespace tolvan
