// TolvanGroupTable.h: TTolvanGroupTable, the open groups of a hash grouping and their aggregate
// states.
//
// A grouping that does not sort its input keeps one entry per distinct key: copies of the key
// values and, per aggregate node of the query, the node's running state for that group. Keys are
// equal as the grouping's key comparison has them (TTolvanVariant::Compare, case kept, nulls one
// group, -0 and 0 one number), which is also the equality of the group index an ordered input
// would come through; TTolvanVariant::Hash agrees with it. The groups come out in the order of
// that index: ascending on each key column, nulls first.
//
// A row is fed into its group's parked states in place (TTolvanExprNodeAggregated::AccumulateInto),
// so rows of different groups arriving mixed cost no exchange of states. To be read, a group is
// selected: Select hands the nodes its state and takes back the one they held, and reading a
// node reads the selected group. A group's shown key is its last row's, as a walk in index order
// stands on a group's last row when it is read.
//
// Ownership: the table owns the key copies (their bytes in one arena) and the parked states; the
// nodes are borrowed and must outlive every call but the destructor, which leaves them holding
// whichever state they hold.
//
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/TolvanVariant.h"
#include "schema/TolvanStoredValue.h"
#include "schema/expr/TolvanExprFunctions.h"

namespace tolvan {

class TTolvanGroupTable {
public:
  // KeyCount key columns per group (at least one); Aggregates: the nodes fed per row.
  TTolvanGroupTable(int32_t KeyCount, std::vector<TTolvanExprNodeAggregated*> Aggregates);
  ~TTolvanGroupTable();
  TTolvanGroupTable(const TTolvanGroupTable&) = delete;
  TTolvanGroupTable& operator=(const TTolvanGroupTable&) = delete;

  // The group of Keys (KeyCount values), made when new with its aggregates reset, which keeps
  // Keys as its shown key. The values are copied; Keys may borrow a record.
  uint32_t GroupOfRow(const TTolvanVariant* Keys);
  // Feeds the nodes' current row into group G's state, wherever that state is.
  void Feed(uint32_t G);
  // Makes group G's state the nodes' own.
  void Select(uint32_t G);
  // Asks the processor for group G's key and states ahead of a Select; with Values also for the
  // bytes they hold elsewhere (read from the states, so fetch those first).
  void Prefetch(uint32_t G, bool Values) const noexcept;
  // Gives the nodes back the state they held before the first Select.
  void Release() noexcept;

  uint32_t Count() const noexcept { return FCount; }
  const TTolvanVariant& Key(uint32_t G, int32_t K) const { return KeysOf(G)[K]; }
  // The groups in key order.
  std::vector<uint32_t> SortedGroups() const;

private:
  uint32_t HashOf(const TTolvanVariant* Keys) const;
  bool SameKey(uint32_t G, const TTolvanVariant* Keys) const;
  void SwapStates(uint32_t G) noexcept;
  // Keeps Keys as group G's shown key where a value's bytes differ from the kept one.
  void KeepKey(uint32_t G, const TTolvanVariant* Keys, bool Fresh);
  uint32_t AddGroup(const TTolvanVariant* Keys, uint32_t Hash);
  void Grow();

  // Groups are made in blocks of this many, so that a thousand groups cost a hundred
  // allocations rather than two thousand, and one group's neighbours share its cache lines.
  static constexpr uint32_t GroupsPerBlock = 16;
  TTolvanVariant* KeysOf(uint32_t G) const {
    return &FKeys[G / GroupsPerBlock][size_t(G % GroupsPerBlock) * size_t(FKeyCount)];
  }
  TTolvanAggregateState* StatesOf(uint32_t G) const {
    return &FStates[G / GroupsPerBlock][size_t(G % GroupsPerBlock) * FAggregates.size()];
  }

  const int32_t FKeyCount;
  const std::vector<TTolvanExprNodeAggregated*> FAggregates;
  uint32_t FCount = 0;
  // Per block of groups their key copies, KeyCount per group, borrowing their bytes from
  // FKeyBytes (declared first, so that it goes after them).
  TTolvanByteArena FKeyBytes;
  std::vector<std::unique_ptr<TTolvanVariant[]>> FKeys;
  // Per block of groups their aggregate states, one per node and group. While a group is
  // selected its slots hold the nodes' own states, which go back to the nodes when it is
  // deselected.
  std::vector<std::unique_ptr<TTolvanAggregateState[]>> FStates;
  std::vector<uint32_t> FHashes;
  // Open addressing: group number + 1, 0 for an empty slot; the size a power of two.
  std::vector<uint32_t> FSlots;
  // The group the nodes hold, or -1 for their own state.
  int64_t FSelected = -1;
};

} // namespace tolvan
