/*
 * Three open-addressing tables with linear probing serve a hash join: record ids chained by row
 * hash, a set of record ids, and fixed-size row images chained by key bytes. Each table sizes its
 * slots as a power of two, at most half full, so a probe always reaches an empty slot. Clear must
 * come first to size a run, and it reuses the slot storage of an earlier, larger run; an Add or
 * Insert on a table never cleared clears it for zero rows. Entries of one group are linked oldest
 * first through Head, Tail and FNext.
 */
#include "sql/TolvanJoinHash.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "classlib/SysUtils.h"

namespace tolvan {

namespace {

// Spreads every input bit over the whole word, so the low bits the masks keep depend on all of
// them.
uint64_t Scramble(uint64_t X) noexcept {
  X ^= X >> 30;
  X *= 0xBF58476D1CE4E5B9ull;
  X ^= X >> 27;
  X *= 0x94D049BB133111EBull;
  X ^= X >> 31;
  return X;
}

// The slot count for Expected entries at most half full: a power of two, at least 16.
uint64_t SlotsFor(int64_t Expected) {
  uint64_t Slots = 16;
  // Example: 20 expected gives 40 wanted, so 16 doubles to 64; zero or negative gives 16. The cap
  // stops the doubling at 2^40 slots.
  const uint64_t Wanted = uint64_t(std::max<int64_t>(Expected, 0)) * 2;
  while (Slots < Wanted && Slots < (uint64_t(1) << 40))
    Slots <<= 1;
  return Slots;
}

} // namespace

uint64_t MixRowHash(uint64_t RowHash, uint32_t ValueHash) noexcept {
  // Adding the constant makes a value hash of 0 still change the row hash.
  return Scramble(RowHash ^ (uint64_t(ValueHash) + 0x9E3779B97F4A7C15ull));
}

// --- the table of probed rows ------------------------------------------------------------------

void TTolvanJoinHashTable::Clear(int64_t ExpectedRows) {
  FIDs.clear();
  FNext.clear();
  FGroups = 0;
  const uint64_t Slots = SlotsFor(ExpectedRows);
  if (FSlots.size() < Slots)
    FSlots.resize(Slots);
  // A table kept from a larger run stays that large; only its used part is walked again.
  FMask = uint64_t(FSlots.size()) - 1;
  // Only Head marks a slot as used, so the stale Hash and Tail of a reused slot do no harm.
  for (TSlot& S : FSlots)
    S.Head = -1;
  FIDs.reserve(size_t(std::max<int64_t>(ExpectedRows, 0)));
  FNext.reserve(size_t(std::max<int64_t>(ExpectedRows, 0)));
}

size_t TTolvanJoinHashTable::SlotOf(uint64_t Hash) const noexcept {
  size_t I = size_t(Hash & FMask);
  // Slots match on the hash alone: rows whose whole 64-bit hashes collide share one chain, and the
  // caller must compare their keys.
  while (FSlots[I].Head >= 0 && FSlots[I].Hash != Hash)
    I = (I + 1) & FMask;
  return I;
}

void TTolvanJoinHashTable::Add(uint64_t Hash, const TTolvanRecordID& ID) {
  // Entries are addressed by int32_t, so the count must stay below INT32_MAX.
  if (FIDs.size() >= size_t(INT32_MAX))
    throw EIntOverflow(std::string(SysConst::SIntOverflow));
  if (FSlots.empty())
    Clear(0);
  // Checked before placing: with 16 slots and 8 groups, (8 + 1) * 2 = 18 > 16 doubles to 32. A row
  // joining an existing chain may also trigger it.
  if (uint64_t(FGroups + 1) * 2 > FSlots.size())
    Grow();
  const int32_t Entry = int32_t(FIDs.size());
  FIDs.push_back(ID);
  FNext.push_back(-1);
  TSlot& S = FSlots[SlotOf(Hash)];
  if (S.Head < 0) {
    S = {Hash, Entry, Entry};
    ++FGroups;
  } else {
    FNext[size_t(S.Tail)] = Entry;
    S.Tail = Entry;
  }
}

// The chain's first entry, or -1; the rest follow through FNext.
int32_t TTolvanJoinHashTable::Find(uint64_t Hash) const noexcept {
  if (FSlots.empty())
    return -1;
  return FSlots[SlotOf(Hash)].Head;
}

void TTolvanJoinHashTable::Grow() {
  std::vector<TSlot> Old;
  Old.swap(FSlots);
  FSlots.assign(Old.size() * 2, TSlot{0, -1, -1});
  FMask = uint64_t(FSlots.size()) - 1;
  // Slot hashes are distinct, so SlotOf places each one in an empty slot of the new table.
  for (const TSlot& S : Old)
    if (S.Head >= 0)
      FSlots[SlotOf(S.Hash)] = S;
}

// --- the matched ids ---------------------------------------------------------------------------

void TTolvanRecordIDSet::Clear(int64_t ExpectedIDs) {
  FCount = 0;
  const uint64_t Slots = SlotsFor(ExpectedIDs);
  if (FSlots.size() < Slots)
    FSlots.resize(Slots);
  FMask = uint64_t(FSlots.size()) - 1;
  std::fill(FSlots.begin(), FSlots.end(), 0);
}

bool TTolvanRecordIDSet::Insert(const TTolvanRecordID& ID) {
  if (FSlots.empty())
    Clear(0);
  if (uint64_t(FCount + 1) * 2 > FSlots.size())
    Grow();
  const uint64_t Key = KeyOf(ID);
  size_t I = size_t(Scramble(Key) & FMask);
  // A slot holding 0 is empty; an equal key ends the insert with false, leaving the count
  // unchanged.
  while (FSlots[I] != 0) {
    if (FSlots[I] == Key)
      return false;
    I = (I + 1) & FMask;
  }
  FSlots[I] = Key;
  ++FCount;
  return true;
}

bool TTolvanRecordIDSet::Contains(const TTolvanRecordID& ID) const noexcept {
  if (FSlots.empty())
    return false;
  const uint64_t Key = KeyOf(ID);
  for (size_t I = size_t(Scramble(Key) & FMask); FSlots[I] != 0; I = (I + 1) & FMask)
    if (FSlots[I] == Key)
      return true;
  return false;
}

void TTolvanRecordIDSet::Grow() {
  std::vector<uint64_t> Old;
  Old.swap(FSlots);
  FSlots.assign(Old.size() * 2, 0);
  FMask = uint64_t(FSlots.size()) - 1;
  for (uint64_t Key : Old) {
    if (Key == 0)
      continue;
    size_t I = size_t(Scramble(Key) & FMask);
    while (FSlots[I] != 0)
      I = (I + 1) & FMask;
    FSlots[I] = Key;
  }
}

// --- the probed images by key ------------------------------------------------------------------

uint64_t HashKeyBytes(std::span<const uint8_t> Key) noexcept {
  // The length enters the seed, so {1} and {1, 0}, whose padded words agree, still hash apart.
  uint64_t H = 0x6A09E667F3BCC909ull ^ uint64_t(Key.size());
  size_t I = 0;
  for (; I + 8 <= Key.size(); I += 8) {
    uint64_t W;
    std::memcpy(&W, Key.data() + I, 8);
    H = (H ^ W) * 0x9E3779B97F4A7C15ull;
    H ^= H >> 32;
  }
  if (I < Key.size()) {
    uint64_t W = 0;
    // The tail of fewer than 8 bytes is read into a zeroed word.
    std::memcpy(&W, Key.data() + I, Key.size() - I);
    H = (H ^ W) * 0x9E3779B97F4A7C15ull;
  }
  return Scramble(H);
}

void TTolvanJoinImageTable::Clear(int64_t ExpectedRows, size_t ImageSize) {
  FKeys.clear();
  FImages.clear();
  FNext.clear();
  FGroups = 0;
  // Kept so that an Add before any sizing clears with the same image size.
  FImageSize = ImageSize;
  const uint64_t Slots = SlotsFor(ExpectedRows);
  if (FSlots.size() < Slots)
    FSlots.resize(Slots);
  FMask = uint64_t(FSlots.size()) - 1;
  for (TSlot& S : FSlots)
    S.Head = -1;
  const size_t Expected = size_t(std::max<int64_t>(ExpectedRows, 0));
  FNext.reserve(Expected);
  FImages.reserve(Expected * ImageSize);
}

void TTolvanJoinImageTable::Add(uint64_t Hash, std::span<const uint8_t> Key, const uint8_t* Image) {
  // Key bytes are addressed by uint32_t offset and length, so their total must fit.
  if (FNext.size() >= size_t(INT32_MAX) || FKeys.size() + Key.size() > size_t(UINT32_MAX))
    throw EIntOverflow(std::string(SysConst::SIntOverflow));
  if (FSlots.empty())
    Clear(0, FImageSize);
  if (uint64_t(FGroups + 1) * 2 > FSlots.size())
    Grow();
  const int32_t Entry = int32_t(FNext.size());
  // Images lie back to back: entry E starts at E * FImageSize.
  FImages.insert(FImages.end(), Image, Image + FImageSize);
  FNext.push_back(-1);
  TSlot& S = FSlots[SlotOf(Hash, Key)];
  if (S.Head < 0) {
    // A group's key bytes are stored once, when the group is made.
    S = {Hash, Head8Of(Key), Entry, Entry, uint32_t(FKeys.size()), uint32_t(Key.size())};
    FKeys.insert(FKeys.end(), Key.begin(), Key.end());
    ++FGroups;
  } else {
    FNext[size_t(S.Tail)] = Entry;
    S.Tail = Entry;
  }
}

void TTolvanJoinImageTable::Grow() {
  std::vector<TSlot> Old;
  Old.swap(FSlots);
  FSlots.assign(Old.size() * 2, TSlot{0, 0, -1, -1, 0, 0});
  FMask = uint64_t(FSlots.size()) - 1;
  // The groups' keys differ, so each goes to the first free slot of its probe.
  for (const TSlot& S : Old) {
    if (S.Head < 0)
      continue;
    size_t I = size_t(S.Hash & FMask);
    while (FSlots[I].Head >= 0)
      I = (I + 1) & FMask;
    FSlots[I] = S;
  }
}

} // namespace tolvan
