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

#include <cstdint>
#include <functional>
#include <vector>

#include "storage/btree/TolvanBTreeControllers.h"

namespace tolvan {

// Shown each leaf once CheckTree has checked it, in key order, so that a caller can read the
// entries while the page is at hand; the tree beyond the leaf is not checked yet.
using TTolvanBTreeLeafVisitor = std::function<void(const TTolvanBTreePage& Leaf)>;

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
  const TTolvanBTreeLeafVisitor* OnLeaf = nullptr;
};

// True when some run of equal keys is not in record id order (TTolvanBTree::OrderEqualKeyRuns
// puts it so); the order check compares every pair of neighbours anyway.
bool CheckTree(TTolvanBTree& Tree, int32_t SessionID, const TTolvanBTreeLeafVisitor& OnLeaf = {});

// The first I whose entry is above entry I + 1 among the N leaf entries from First (EntrySize
// apart, the key first), or -1; Unordered is set when two neighbours of equal keys have
// descending record ids (HasIDs: the entries carry them). Orders exactly as K.CompareKeys, by a
// cheaper comparison where the key's shape has one. CheckTree runs it over every leaf.
int32_t FirstLeafEntryOutOfOrder(const TTolvanBTreeKeyRef& K, const uint8_t* First, int32_t N,
                                 int32_t EntrySize, int32_t KeySize, bool HasIDs, bool& Unordered);

// One page of the walk: its own checks, then its children through their controllers.
void CheckTreePage(TTolvanBTreeWork& W, TTolvanBTreePage& Page, TTolvanKeyPath& Path);

} // namespace tolvan
