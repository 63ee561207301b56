// TolvanBTreeCheck.h: the structural check of a whole B-tree, for trees whose pages come from a
// stream and so cannot be trusted.
//
// CheckTree walks the tree depth first, reads nothing outside a page, and raises unless (it
// checks every header itself: the tree's other operations rely on its having done so for the
// pages a stream brought in):
//
//   code   the tree holds that
//   20028  every header matches the layout (IsRoot exactly at the root, IsLeaf 0 or 1, reserved
//          1, no extra data or header bytes, the layout's key size, n x ES + H <= the page);
//          no node is empty, and no leaf but the root or one alone on its level; keys ascend
//          within each leaf and from each leaf to the next
//   20029  separators 1 .. n - 1 ascend within each node
//   20030  no key below a child is above the separator after the child
//   20031  no key below a child is below the child's own separator
//   20032  every child is an allocated page reached once; all leaves lie at one depth, at most
//          32 levels down
//   20033  each page's PrevPageNo names the page before it on its level, in key order across
//          parents (-1 for the first)
//   20034  each page's NextPageNo names the page after it (-1 for the last)
//
// The message names the page and the entry at fault (-1 for the page as a whole).
//
// Threads: as the tree; the check changes nothing.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

#include "classlib/ByteOrder.h"
#include "classlib/Collation.h"
#include "storage/btree/TolvanBTreeControllers.h"

namespace tolvan {

class TTolvanMemoryPageManager;

// Reads each leaf for CheckTree while the page is at hand, in key order, and checks the order of
// the leaf's neighbouring entries on the way: it answers what FirstLeafEntryOutOfOrder answers
// for the leaf (ForEachLeafEntryInOrder does both in one walk), and CheckTree refuses the leaf
// when that is not -1. FirstEqualsLast: the leaf's first key equals the last key of the leaf
// before it (compared over every column, as the order check compares them), so that a reader
// that refuses equal keys meets every pair of equal neighbours in order. The tree beyond the leaf
// is not checked yet.
using TTolvanBTreeLeafReader =
    std::function<int32_t(const TTolvanBTreePage& Leaf, bool FirstEqualsLast, bool& Unordered)>;

// What the walk has seen so far; the controllers' CheckIntegrity works on it.
struct TTolvanBTreeCheckState {
  // Bounds of the keys below the page being checked at each depth (nil: none); they point into
  // the ancestors, which the walk holds.
  const uint8_t* Lower[MaxKeyPathLevels + 1] = {};
  const uint8_t* Upper[MaxKeyPathLevels + 1] = {};
  // The page met last on each level and its NextPageNo.
  int32_t LastPageNo[MaxKeyPathLevels];
  int32_t LastNext[MaxKeyPathLevels];
  int32_t Levels = 0;
  int32_t LeafDepth = -1;
  std::vector<bool> Reached;          // by page number
  std::vector<uint8_t> LastLeafEntry; // the last entry of the last leaf met, its record id too
  bool HasLastLeafKey = false;
  bool EqualKeysUnordered = false; // two neighbours of equal keys have descending record ids
  const TTolvanBTreeLeafReader* OnLeaf = nullptr;
  // The tree's pages when they lie in memory: a node's next children are asked for ahead.
  const TTolvanMemoryPageManager* MemoryPages = nullptr;
};

// True when some run of equal keys is not in record id order (TTolvanBTree::OrderEqualKeyRuns
// puts it so); the order check compares every pair of neighbours anyway. Trees that share one
// page store are checked against each other by passing the same Taken to each: it holds, by page
// number, the pages the trees checked before reached, and a page one of them reached is refused
// here as a page reached twice (20032); the tree's own pages are added.
bool CheckTree(TTolvanBTree& Tree, int32_t SessionID, const TTolvanBTreeLeafReader& OnLeaf = {},
               std::vector<bool>* Taken = nullptr);

// The first I whose entry is above entry I + 1 among the N leaf entries from First (EntrySize
// apart, the key first), or -1; Unordered is set when two neighbours of equal keys have
// descending record ids (HasIDs: the entries carry them). Orders exactly as K.CompareKeys, by a
// cheaper comparison where the key's shape has one. CheckTree runs it over every leaf.
int32_t FirstLeafEntryOutOfOrder(const TTolvanBTreeKeyRef& K, const uint8_t* First, int32_t N,
                                 int32_t EntrySize, int32_t KeySize, bool HasIDs, bool& Unordered);

namespace btree_order {

// Marks, a high bit per byte, the bytes of X that are not zero; exact, unlike the usual test.
inline uint64_t NonZeroBytes(uint64_t X) noexcept {
  constexpr uint64_t Low7 = 0x7F7F7F7F7F7F7F7FULL;
  return (((X & Low7) + Low7) | X) & ~Low7;
}

// A one-column narrow text key as the column's comparison orders it: decided here when the
// texts end together before differing, one of them ends where they differ, or the first
// differing bytes have different base letters; otherwise by CompareKeys.
inline int CompareTextKeys(const TTolvanBTreeKeyRef& K, const uint8_t* A, const uint8_t* B,
                           int32_t Size, bool Descending, const uint32_t* BaseWeights) noexcept {
  if ((A[0] | B[0]) != 0)
    return K.CompareKeys(A, B);
  const uint8_t* TA = A + 1;
  const uint8_t* TB = B + 1;
  int32_t I = 0;
  for (; I + 8 <= Size; I += 8) {
    const uint64_t X = LoadLE<uint64_t>(TA + I), Y = LoadLE<uint64_t>(TB + I);
    // A byte that differs, or a terminator both share, ends the common prefix.
    const uint64_t Stop = NonZeroBytes(X ^ Y) | (~NonZeroBytes(X) & 0x8080808080808080ULL);
    if (Stop != 0) {
      I += std::countr_zero(Stop) / 8;
      break;
    }
  }
  while (I < Size && TA[I] == TB[I] && TA[I] != 0)
    ++I;
  if (I >= Size || TA[I] == TB[I])
    return 0;
  int R;
  if (TA[I] == 0 || TB[I] == 0)
    R = TA[I] == 0 ? -1 : 1;
  else if (const uint32_t WA = BaseWeights[TA[I]], WB = BaseWeights[TB[I]]; WA != WB)
    R = WA < WB ? -1 : 1;
  else
    return K.CompareKeys(A, B);
  return Descending ? -R : R;
}

// Shows Take an entry, and whether its key equals the one before it in the leaf when Take asks
// (Take(const uint8_t* Entry, bool EqualsPrevious)); the walk has compared the two anyway.
template <class TTake>
inline void TakeEntry(TTake& Take, const uint8_t* Entry, bool EqualsPrevious) {
  if constexpr (std::is_invocable_v<TTake&, const uint8_t*, bool>)
    Take(Entry, EqualsPrevious);
  else
    Take(Entry);
}

// The walk of ForEachLeafEntryInOrder by a comparison of two keys.
template <class TCompare, class TTake>
int32_t ByComparison(const uint8_t* Entry, int32_t N, int32_t EntrySize, int32_t KeySize,
                     bool HasIDs, bool& Unordered, TCompare Compare, TTake& Take) {
  TakeEntry(Take, Entry, false);
  for (int32_t I = 0; I + 1 < N; ++I, Entry += EntrySize) {
    const int R = Compare(Entry, Entry + EntrySize);
    if (R > 0)
      return I;
    if (R == 0 && HasIDs && !Unordered &&
        CompareStoredRecordIDs(Entry + KeySize, Entry + EntrySize + KeySize) > 0)
      Unordered = true;
    TakeEntry(Take, Entry + EntrySize, R == 0);
  }
  return -1;
}

// The same over ranks: each entry's rank is taken once.
template <class TRankOf, class TTake>
int32_t ByRank(const uint8_t* Entry, int32_t N, int32_t EntrySize, int32_t KeySize, bool HasIDs,
               bool& Unordered, TRankOf RankOf, TTake& Take) {
  auto Prev = RankOf(Entry);
  TakeEntry(Take, Entry, false);
  for (int32_t I = 0; I + 1 < N; ++I, Entry += EntrySize) {
    const auto Next = RankOf(Entry + EntrySize);
    if (Next < Prev)
      return I;
    if (Next == Prev && HasIDs && !Unordered &&
        CompareStoredRecordIDs(Entry + KeySize, Entry + EntrySize + KeySize) > 0)
      Unordered = true;
    TakeEntry(Take, Entry + EntrySize, Next == Prev);
    Prev = Next;
  }
  return -1;
}

} // namespace btree_order

// FirstLeafEntryOutOfOrder's walk, showing Take each entry (Take(const uint8_t* Entry)) in order
// as it goes, so that a caller reads the entries in the same walk: every entry when the answer
// is -1; otherwise entries up to the fault. A Take of (const uint8_t* Entry, bool EqualsPrevious)
// also learns whether the entry's key equals the one before it in the leaf (false for the first):
// exactly CompareKeys == 0, which is what a unique index's insert refuses.
template <class TTake>
int32_t ForEachLeafEntryInOrder(const TTolvanBTreeKeyRef& K, const uint8_t* First, int32_t N,
                                int32_t EntrySize, int32_t KeySize, bool HasIDs, bool& Unordered,
                                TTake&& Take) {
  using namespace btree_order;
  if (N <= 0)
    return -1;
  if (K.HasInt32Rank())
    return ByRank(
        First, N, EntrySize, KeySize, HasIDs, Unordered,
        [&K](const uint8_t* E) { return K.Int32Rank(E); }, Take);
  if (K.HasRank())
    return ByRank(
        First, N, EntrySize, KeySize, HasIDs, Unordered,
        [&K](const uint8_t* E) { return K.Rank(E); }, Take);
  if (K.ColumnCount() == 1 &&
      (K.Columns(0).DataType == tvtChar || K.Columns(0).DataType == tvtString)) {
    const uint32_t* const BaseWeights = AnsiBaseWeights();
    const int32_t Size = K.Columns(0).Size - 1;
    const bool Descending = K.Columns(0).Descending;
    return ByComparison(
        First, N, EntrySize, KeySize, HasIDs, Unordered,
        [&](const uint8_t* A, const uint8_t* B) {
          return CompareTextKeys(K, A, B, Size, Descending, BaseWeights);
        },
        Take);
  }
  return ByComparison(
      First, N, EntrySize, KeySize, HasIDs, Unordered,
      [&K](const uint8_t* A, const uint8_t* B) { return K.CompareKeys(A, B); }, Take);
}

// One page of the walk: its own checks, then its children through their controllers.
void CheckTreePage(TTolvanBTreeWork& W, TTolvanBTreePage& Page, TTolvanKeyPath& Path);

} // namespace tolvan
