/*
 * Keeps an ordered index of keys with record IDs in pages from a page manager, and answers
 * inserts, deletes, ordered walks, condition searches, counts and record numbers over it. Changes
 * call Changed. A hint is used only while FChangeStamp, the page generation, FRootPageNo and the
 * session still equal the values it was made with. IsKeyUnique leaves FHint for the InsertKey that
 * follows it, and FAppending sends ascending inserts straight to the last leaf. A
 * TTolvanSeekHintScope lends a per-thread hint that the next starting scan takes, and ScanNext
 * steps paths with NextEntry and PriorEntry.
 */
#include "storage/btree/TolvanBTree.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "classlib/ByteOrder.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"

namespace tolvan {

namespace {

// Codes raised by this file's own checks; each site picks the one that names the direction or step
// that failed.
constexpr int32_t ErrBadPageHeader = 20028;
constexpr int32_t ErrReadEmptyPath = 20068;
constexpr int32_t ErrStepEmptyPath = 20069;
constexpr int32_t ErrNoNextPage = 20070;
constexpr int32_t ErrNoPriorPage = 20071;
constexpr int32_t ErrEmptyIndex = 20074;
constexpr int32_t ErrRecNoTooLarge = 20075;
constexpr int32_t ErrScanRestarted = 20078;

// A leaf entry's data is PageNo as a four-byte little-endian int32, then PageItemNo as a two-byte
// little-endian value at offset 4, whatever the host's byte order.
void PutRecordID(uint8_t* Data, const TTolvanRecordID& ID) noexcept {
  StoreLE<int32_t>(Data, ID.PageNo);
  StoreLE<uint16_t>(Data + 4, ID.PageItemNo);
}

// Walks a level's sibling chain, refusing to go round for ever in a damaged one: no chain is
// longer than the pages the store holds.
class TChainGuard {
public:
  // Starts with one step more than the allocated page count, and Step raises once that is used up.
  // With 3 pages allocated, FLeft starts at 4 and the fifth Step raises.
  TChainGuard(const TTolvanPageManager& Pages, int32_t Code)
      : FLeft(int64_t(Pages.GetAllocatedPageCount()) + 1), FCode(Code) {}
  void Step() {
    if (--FLeft < 0)
      throw ETolvanException::Create(FCode, SIndexInvalidPageNumber);
  }

private:
  int64_t FLeft;
  int32_t FCode;
};

// There is one slot per thread, so a hint lent on one thread is never taken on another.
thread_local TTolvanSeekHint* LentSeekHint = nullptr;

} // namespace

// --- Seek hints ---------------------------------------------------------------------------------

TTolvanSeekHintScope::TTolvanSeekHintScope(TTolvanSeekHint* Hint) noexcept
    : FOuter(LentSeekHint) {
  // The outer lent hint is saved and comes back in the destructor, so scopes nest.
  LentSeekHint = Hint;
}

TTolvanSeekHintScope::~TTolvanSeekHintScope() { LentSeekHint = FOuter; }

// The hint goes to one taker only: a second Take in the same scope gets null.
TTolvanSeekHint* TTolvanSeekHintScope::Take() noexcept {
  TTolvanSeekHint* Hint = LentSeekHint;
  LentSeekHint = nullptr;
  return Hint;
}

uint64_t TTolvanBTree::NewTreeID() noexcept {
  static std::atomic<uint64_t> Last{0};
  // The first ID is 1, so 0 never names a tree. Relaxed order is enough because only distinct
  // values are needed.
  return Last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// --- Pages --------------------------------------------------------------------------------------

TTolvanBTreePage TTolvanBTree::NewBTreePage(int32_t SessionID) {
  return TTolvanBTreePage(*FPages, FPages->NewPage(SessionID), *FKeyRef);
}

void TTolvanBTree::NewBTreePages(int32_t SessionID, int32_t Count, TTolvanBTreePage* Views) {
  // Count may be at most MaxKeyPathLevels + 1, the room this array has.
  TTolvanPage* Pages[MaxKeyPathLevels + 1];
  FPages->NewPages(SessionID, Count, Pages);
  for (int32_t I = 0; I < Count; ++I)
    Views[I] = TTolvanBTreePage(*FPages, Pages[I], *FKeyRef);
}

TTolvanBTreePage TTolvanBTree::GetBTreePage(int32_t SessionID, int32_t PageNo, bool CheckHeader) {
  TTolvanBTreePage View(*FPages, FPages->GetPage(SessionID, PageNo, FReloadCheck), *FKeyRef);
  TTolvanPage& Page = *View.Page();
  // The header is checked when asked for or when the page is marked unchecked. A page that passes
  // loses the mark, so later reads skip the check.
  if (CheckHeader || Page.Unchecked()) {
    if (!View.HeaderIsSound())
      throw ETolvanException::CreateFmt(ErrBadPageHeader, SIndexIntegrityViolated, PageNo, -1);
    Page.SetUnchecked(false);
  }
  return View;
}

void TTolvanBTree::RemoveBTreePage(int32_t SessionID, int32_t PageNo) {
  FPages->RemovePage(SessionID, PageNo);
}

// --- Changes ------------------------------------------------------------------------------------

void TTolvanBTree::CreateRoot(int32_t SessionID) {
  // Changed comes first, so hints stamped before the new root no longer match.
  Changed();
  TTolvanBTreePage Root = NewBTreePage(SessionID);
  Root.InitRoot();
  Root.SetDirty();
  FRootPageNo = Root.PageNo();
}

bool TTolvanBTree::InsertAtHint(int32_t SessionID, const uint8_t* Key, const uint8_t* Data,
                                bool& AtEnd) {
  const TInsertHint& H = FHint;
  // The hint applies only if nothing changed since it was set, the session is the same, and the
  // key bytes are exactly those it was made for.
  if (!H.Valid || H.Stamp != FChangeStamp || H.Generation != FPages->Generation() ||
      H.RootPageNo != FRootPageNo || H.SessionID != SessionID ||
      H.Key.size() != size_t(FKeyRef->KeySize()) ||
      !BytesEqual(H.Key.data(), Key, int32_t(H.Key.size())))
    return false;
  TTolvanBTreePage Leaf = GetBTreePage(SessionID, H.LeafPageNo);
  // A full leaf splits, and a split needs the whole path: that is the general insert's.
  if (!Leaf.IsLeaf() || !Leaf.HasRoomForOne() || H.Position > Leaf.EntryCount())
    return false;
  // AtEnd is true only for an entry after the last one of the last leaf; it makes the next insert
  // try the end first.
  AtEnd = H.Position == Leaf.EntryCount() && Leaf.NextPageNo() == -1;
  // The change is reserved before the leaf is touched.
  FPages->ReserveChange(SessionID, 1, nullptr, 0);
  Leaf.InsertEntryAt(Key, Data, H.Position);
  Leaf.SetDirty();
  return true;
}

bool TTolvanBTree::LastLeaf(int32_t SessionID, TTolvanBTreePage& Leaf) {
  int32_t PageNo = FRootPageNo;
  // The way down takes each node's last child. An empty node, a last leaf with a next page, or
  // more than MaxKeyPathLevels levels gives false and leaves Leaf untouched.
  for (int32_t Depth = 0; Depth < MaxKeyPathLevels && PageNo != -1; ++Depth) {
    TTolvanBTreePage Page = GetBTreePage(SessionID, PageNo);
    const int32_t N = Page.EntryCount();
    if (N == 0)
      return false;
    if (Page.IsLeaf()) {
      if (Page.NextPageNo() != -1)
        return false;
      Leaf = std::move(Page);
      return true;
    }
    PageNo = Page.ChildAt(N - 1);
  }
  return false;
}

bool TTolvanBTree::InsertBeyondLast(int32_t SessionID, const uint8_t* Key, const uint8_t* Data) {
  TTolvanBTreePage Leaf;
  if (!LastLeaf(SessionID, Leaf) || !Leaf.HasRoomForOne())
    return false;
  const int32_t N = Leaf.EntryCount();
  const uint8_t* Last = Leaf.EntryPtr(N - 1);
  TTolvanKeyColumnScope Columns(*FKeyRef, FKeyRef->ColumnTotal());
  // All key columns take part, and equal keys are ordered by record ID, so the entry must lie
  // strictly above the last one.
  int C = FKeyRef->CompareKeys(Key, Last);
  if (C == 0)
    C = CompareStoredRecordIDs(Data, Last + Leaf.KeySize());
  // An entry at or below the last, or a full last leaf, is left to the general insert.
  if (C <= 0)
    return false;
  FPages->ReserveChange(SessionID, 1, nullptr, 0);
  Leaf.InsertEntryAt(Key, Data, N);
  Leaf.SetDirty();
  return true;
}

void TTolvanBTree::InsertKey(int32_t SessionID, const uint8_t* Key, const TTolvanRecordID& ID) {
  uint8_t Data[BTreeLeafDataSize];
  PutRecordID(Data, ID);
  bool AtEnd = false;
  // The hint from IsKeyUnique is tried first; a stale hint or a full leaf falls through.
  if (FHint.Valid && InsertAtHint(SessionID, Key, Data, AtEnd)) {
    Changed();
    FAppending = AtEnd;
    return;
  }
  Changed();
  if (FRootPageNo == -1) {
    // A new root takes the entry at once: a failure leaves no root behind.
    TTolvanBTreePage Root = NewBTreePage(SessionID);
    Root.InitRoot();
    Root.InsertEntryAt(Key, Data, 0);
    Root.SetDirty();
    FRootPageNo = Root.PageNo();
    FAppending = true;
    return;
  }
  // After an insert at the end, the next one tries the end again before a full descent.
  if (FAppending && InsertBeyondLast(SessionID, Key, Data))
    return;
  TTolvanBTreeWork W(*this, SessionID);
  TTolvanKeyPath Path;
  TTolvanBTreePage Root = GetRoot(SessionID);
  // Cleared before the general insert, so a failure there leaves appending off.
  FAppending = false;
  Root.Controller().InsertEntry(W, Root, Key, Data, Path);
  // The general insert reports whether the entry went last.
  FAppending = W.InsertedLast;
}

void TTolvanBTree::InsertAscending(int32_t SessionID, const uint8_t* Keys,
                                   const TTolvanRecordID* IDs, size_t Count, size_t& Done) {
  // Keys lie back to back, KeySize bytes each, and pair with IDs by position; Done counts the
  // entries placed.
  const size_t KeySize = size_t(FKeyRef->KeySize());
  Done = 0;
  while (Done < Count) {
    const size_t Before = Done;
    // The end is looked at first, and again whenever an insert went there: entries that go
    // elsewhere (a table holding higher keys) take InsertKey without a second descent each.
    if (FRootPageNo != -1 && (Done == 0 || FAppending))
      AppendAscending(SessionID, Keys, IDs, Count, Done);
    // When the end took nothing, one entry goes through InsertKey, so the loop always advances.
    // For example, with 10 the highest key and keys 3, 11, 12 to insert: 3 goes through InsertKey
    // and turns appending off, 11 goes through InsertKey too, and if 11 landed last, 12 is
    // appended.
    if (Done < Count && Done == Before) {
      InsertKey(SessionID, Keys + Done * KeySize, IDs[Done]);
      ++Done;
    }
  }
}

void TTolvanBTree::AppendAscending(int32_t SessionID, const uint8_t* Keys,
                                   const TTolvanRecordID* IDs, size_t Count, size_t& Done) {
  // The way down the last child of every node, held while the entries go in.
  TTolvanBTreePage Way[MaxKeyPathLevels];
  int32_t Depth = 0;
  for (int32_t PageNo = FRootPageNo; PageNo != -1;) {
    // A tree deeper than MaxKeyPathLevels is left to InsertKey.
    if (Depth == MaxKeyPathLevels)
      return;
    Way[Depth] = GetBTreePage(SessionID, PageNo);
    TTolvanBTreePage& Page = Way[Depth++];
    const int32_t N = Page.EntryCount();
    if (Page.IsLeaf()) {
      // Only the last leaf of the chain can take appended entries, and it must have entries unless
      // it is the root.
      if (Page.NextPageNo() != -1 || (N == 0 && !Page.IsRoot()))
        return;
      break;
    }
    if (N == 0)
      return;
    PageNo = Page.ChildAt(N - 1);
  }
  // Nothing was read, or the walk stopped above the leaves: no append.
  if (Depth == 0 || !Way[Depth - 1].IsLeaf())
    return;
  Changed();
  const size_t KeySize = size_t(FKeyRef->KeySize());
  TTolvanKeyColumnScope Columns(*FKeyRef, FKeyRef->ColumnTotal());
  TTolvanBTreePage* Leaf = &Way[Depth - 1];
  // One reservation covers the inserts into one leaf; a new leaf comes with its own reservation.
  bool Reserved = false;
  for (; Done < Count; ++Done) {
    const uint8_t* Key = Keys + Done * KeySize;
    uint8_t Data[BTreeLeafDataSize];
    PutRecordID(Data, IDs[Done]);
    const int32_t N = Leaf->EntryCount();
    if (N > 0) {
      const uint8_t* Last = Leaf->EntryPtr(N - 1);
      int C = FKeyRef->CompareKeys(Key, Last);
      if (C == 0)
        C = CompareStoredRecordIDs(Data, Last + Leaf->KeySize());
      // The append stops at the first entry not strictly above the last one, and the caller places
      // that entry.
      if (C <= 0)
        break;
    }
    if (Leaf->HasRoomForOne()) {
      if (!Reserved) {
        FPages->ReserveChange(SessionID, 1, nullptr, 0);
        Reserved = true;
      }
      Leaf->InsertEntryAt(Key, Data, N);
      Leaf->SetDirty();
      FAppending = true;
      continue;
    }
    // A full last leaf: the entry begins a new last leaf, linked after it and added at the end
    // of their parent. A parent without room splits, which is InsertKey's.
    if (Depth < 2 || !Way[Depth - 2].HasRoomForOne())
      break;
    TTolvanBTreePage& Parent = Way[Depth - 2];
    // Room is reserved before the new page is taken. The new leaf, the old leaf and the parent are
    // the three pages changed below.
    FPages->ReserveChange(SessionID, 3, nullptr, 0);
    TTolvanBTreePage New[1];
    NewBTreePages(SessionID, 1, New);
    TTolvanBTreePage& Next = New[0];
    // From here on nothing allocates or raises.
    Next.CopyEntriesFrom(*Leaf, N, 0);
    Next.SetIsRoot(false);
    // The new leaf is linked after the old one and ends the chain.
    Next.SetPrevPageNo(Leaf->PageNo());
    Next.SetNextPageNo(-1);
    Next.InsertEntryAt(Key, Data, 0);
    Next.SetDirty();
    Leaf->SetNextPageNo(Next.PageNo());
    Leaf->SetDirty();
    uint8_t Child[4];
    StoreLE<int32_t>(Child, Next.PageNo());
    // The parent's new last entry carries the new leaf's first key and its page number, four bytes
    // little-endian.
    Parent.InsertEntryAt(Key, Child, Parent.EntryCount());
    Parent.SetDirty();
    *Leaf = std::move(Next);
    Reserved = true;
    FAppending = true;
  }
  // Changed runs again once the entries are in, so hints taken in between are stale too.
  Changed();
}

bool TTolvanBTree::DeleteKey(int32_t SessionID, const uint8_t* Key, const TTolvanRecordID& ID) {
  if (FRootPageNo == -1)
    return false;
  // Changed runs before the descent, so hints are stale even when the key is not found.
  Changed();
  uint8_t Data[BTreeLeafDataSize];
  PutRecordID(Data, ID);
  TTolvanBTreeWork W(*this, SessionID);
  TTolvanKeyPath Path;
  bool Found;
  {
    // The root view lives only inside this block, so nothing holds pages when the merged ones are
    // removed.
    TTolvanBTreePage Root = GetRoot(SessionID);
    Found = Root.Controller().DeleteEntry(W, Root, Key, Data, Path);
  }
  // The merged pages go once nothing holds them; the room was made before the merge began.
  for (int32_t I = 0; I < W.RemovedCount; ++I) {
    try {
      FPages->RemovePage(SessionID, W.RemovedPageNos[I]);
    } catch (...) {
      // Cannot happen after the reservation; at worst the page would stay allocated.
    }
  }
  return Found;
}

void TTolvanBTree::FreePages(int32_t SessionID) {
  if (FRootPageNo == -1)
    return;
  Changed();
  std::vector<int32_t> PageNos;
  TTolvanBTreeWork W(*this, SessionID);
  // The controller gathers the tree's page numbers into PageNos.
  W.FreedPageNos = &PageNos;
  {
    TTolvanBTreePage Root = GetRoot(SessionID);
    Root.Controller().FreePages(W, Root);
  }
  std::sort(PageNos.begin(), PageNos.end());
  // Sorted and made unique, so a number met twice is removed once.
  PageNos.erase(std::unique(PageNos.begin(), PageNos.end()), PageNos.end());
  // Every page is checked before any is removed. One that is unallocated or already released
  // raises with no page removed.
  for (int32_t PageNo : PageNos)
    if (!FPages->PageAllocated(PageNo) || FPages->PageReleased(PageNo))
      throw ETolvanException::CreateFmt(ErrPageNotAllocated, SPageNotAllocated, PageNo);
  // One reservation covers all the removals that follow.
  FPages->ReserveChange(SessionID, 0, PageNos.data(), int32_t(PageNos.size()));
  for (int32_t PageNo : PageNos)
    FPages->RemovePage(SessionID, PageNo);
}

// --- Order of equal keys ------------------------------------------------------------------------

namespace {

// A run of equal keys in the leaf level: where it starts and how many entries it has.
struct TKeyRun {
  int32_t PageNo;
  int32_t Entry;
  int64_t Length;
};

// Visits the Length entries of Run in leaf order with Visit(leaf view, entry number, ordinal).
template <class F>
void VisitRun(TTolvanBTree& Tree, int32_t SessionID, const TKeyRun& Run, F&& Visit) {
  int64_t Done = 0;
  // Entry starts at Run.Entry on the first leaf and at 0 on each later one. A chain that ends
  // before Length entries raises.
  for (int32_t PageNo = Run.PageNo, Entry = Run.Entry; Done < Run.Length; Entry = 0) {
    if (PageNo == -1)
      throw ETolvanException::Create(ErrNoNextPage, SIndexInvalidPageNumber);
    TTolvanBTreePage Leaf = Tree.GetBTreePage(SessionID, PageNo);
    for (; Entry < Leaf.EntryCount() && Done < Run.Length; ++Entry)
      Visit(Leaf, Entry, Done++);
    PageNo = Leaf.NextPageNo();
  }
}

void SortRun(TTolvanBTree& Tree, int32_t SessionID, const TKeyRun& Run, int32_t EntrySize,
             int32_t KeySize) {
  // The run's entries are copied out whole, key and data, in leaf order.
  std::vector<uint8_t> Entries(size_t(Run.Length) * size_t(EntrySize));
  VisitRun(Tree, SessionID, Run, [&](TTolvanBTreePage& Leaf, int32_t Entry, int64_t I) {
    std::memcpy(&Entries[size_t(I) * size_t(EntrySize)], Leaf.EntryPtr(Entry), size_t(EntrySize));
  });
  std::vector<int64_t> Order(size_t(Run.Length));
  for (size_t I = 0; I < Order.size(); ++I)
    Order[I] = int64_t(I);
  const auto IDOf = [&](int64_t I) { return &Entries[size_t(I) * size_t(EntrySize) + KeySize]; };
  // Only the order of indexes is sorted, by the record ID stored after each key. Keys in a run are
  // equal, so only the IDs change places.
  std::sort(Order.begin(), Order.end(),
            [&](int64_t A, int64_t B) { return CompareStoredRecordIDs(IDOf(A), IDOf(B)) < 0; });
  // A second pass writes the entries back, in sorted order, over the same slots and marks each
  // leaf dirty.
  VisitRun(Tree, SessionID, Run, [&](TTolvanBTreePage& Leaf, int32_t Entry, int64_t I) {
    std::memcpy(Leaf.EntryPtr(Entry), &Entries[size_t(Order[size_t(I)]) * size_t(EntrySize)],
                size_t(EntrySize));
    Leaf.SetDirty();
  });
}

} // namespace

bool TTolvanBTree::OrderEqualKeyRuns(int32_t SessionID) {
  TTolvanKeyPath Path;
  // An empty tree has nothing to order and gives false.
  if (!GoFirstPath(SessionID, Path))
    return false;
  // One walk over the leaves finds the runs out of order; only those are read again.
  std::vector<TKeyRun> Unordered;
  int32_t EntrySize = 0, KeySize = 0;
  {
    std::vector<uint8_t> Prev;
    TKeyRun Current{Path.Last().PageNo, 0, 0};
    bool CurrentUnordered = false;
    TChainGuard Guard(*FPages, ErrNoNextPage);
    for (int32_t PageNo = Current.PageNo; PageNo != -1;) {
      Guard.Step();
      TTolvanBTreePage Leaf = GetBTreePage(SessionID, PageNo);
      EntrySize = Leaf.EntrySize();
      KeySize = Leaf.KeySize();
      Prev.resize(size_t(EntrySize));
      for (int32_t I = 0; I < Leaf.EntryCount(); ++I) {
        const uint8_t* Entry = Leaf.EntryPtr(I);
        // A run goes on while an entry's key equals the previous one. This holds across leaf
        // borders, since Prev keeps the last entry of the previous leaf.
        if (Current.Length > 0 && FKeyRef->CompareKeys(Prev.data(), Entry) == 0) {
          // Any record ID lower than the one before marks the run for sorting. For IDs 4, 7, 5
          // under one key, the step from 7 to 5 marks it.
          if (CompareStoredRecordIDs(Prev.data() + KeySize, Entry + KeySize) > 0)
            CurrentUnordered = true;
          ++Current.Length;
        } else {
          // A new key closes the run, and only a marked run is kept.
          if (CurrentUnordered)
            Unordered.push_back(Current);
          Current = {PageNo, I, 1};
          CurrentUnordered = false;
        }
        std::memcpy(Prev.data(), Entry, size_t(EntrySize));
      }
      PageNo = Leaf.NextPageNo();
    }
    // The last run has no following key to close it.
    if (CurrentUnordered)
      Unordered.push_back(Current);
  }
  if (!Unordered.empty())
    Changed();
  for (const TKeyRun& Run : Unordered)
    SortRun(*this, SessionID, Run, EntrySize, KeySize);
  // With nothing out of order, there is no change and no commit.
  if (Unordered.empty())
    return false;
  // Only a changed tree commits the session's pages.
  FPages->Commit(SessionID);
  return true;
}

// --- Paths --------------------------------------------------------------------------------------

bool TTolvanBTree::FindKeyPath(int32_t SessionID, const uint8_t* Key, const TTolvanRecordID& ID,
                               TTolvanKeyPath& Path) {
  // The path is cleared first, so an empty tree returns false with an empty path.
  Path.Clear();
  if (FRootPageNo == -1)
    return false;
  uint8_t Data[BTreeLeafDataSize];
  PutRecordID(Data, ID);
  TTolvanBTreeWork W(*this, SessionID);
  TTolvanBTreePage Root = GetRoot(SessionID);
  return Root.Controller().FindEntry(W, Root, Key, Data, Path);
}

bool TTolvanBTree::GoFirstPath(int32_t SessionID, TTolvanKeyPath& Path) {
  Path.Clear();
  if (FRootPageNo == -1)
    return false;
  TTolvanBTreeWork W(*this, SessionID);
  TTolvanBTreePage Root = GetRoot(SessionID);
  return Root.Controller().GoFirst(W, Root, Path);
}

bool TTolvanBTree::GoLastPath(int32_t SessionID, TTolvanKeyPath& Path) {
  Path.Clear();
  if (FRootPageNo == -1)
    return false;
  TTolvanBTreeWork W(*this, SessionID);
  TTolvanBTreePage Root = GetRoot(SessionID);
  return Root.Controller().GoLast(W, Root, Path);
}

bool TTolvanBTree::NextEntry(int32_t SessionID, TTolvanKeyPath& Path) {
  if (Path.Count() == 0)
    throw ETolvanException::Create(ErrStepEmptyPath, SIndexInvalidPosition);
  int32_t D = Path.Count() - 1;
  // The deepest level with an entry to its right is the one that moves. With the root on entry 1
  // of 3 and the leaf on its last entry, the root moves to entry 2 and the leaf to entry 0 of the
  // next leaf.
  while (D >= 0 && Path.Levels(D).EntryNo >= Path.Levels(D).EntryCount - 1)
    --D;
  if (D < 0)
    return false;
  // The deeper levels move to their next pages; Path changes only once all of them are read.
  TTolvanKeyPathLevel Moved[MaxKeyPathLevels];
  // Each deeper level moves to its sibling page. The siblings are read into Moved first, so a
  // missing or empty sibling raises with Path unchanged.
  for (int32_t L = D + 1; L < Path.Count(); ++L) {
    int32_t Next;
    {
      TTolvanBTreePage Old = GetBTreePage(SessionID, Path.Levels(L).PageNo);
      Next = Old.NextPageNo();
    }
    if (Next == -1)
      throw ETolvanException::Create(ErrNoNextPage, SIndexInvalidPageNumber);
    TTolvanBTreePage New = GetBTreePage(SessionID, Next);
    if (New.EntryCount() == 0)
      throw ETolvanException::Create(ErrNoNextPage, SIndexInvalidPageNumber);
    Moved[L] = {Next, 0, New.EntryCount()};
  }
  ++Path.Levels(D).EntryNo;
  for (int32_t L = D + 1; L < Path.Count(); ++L)
    Path.Levels(L) = Moved[L];
  return true;
}

bool TTolvanBTree::PriorEntry(int32_t SessionID, TTolvanKeyPath& Path) {
  if (Path.Count() == 0)
    throw ETolvanException::Create(ErrStepEmptyPath, SIndexInvalidPosition);
  int32_t D = Path.Count() - 1;
  // The deepest level not on its first entry moves back, and the levels below land on the last
  // entry of their prior pages.
  while (D >= 0 && Path.Levels(D).EntryNo <= 0)
    --D;
  if (D < 0)
    return false;
  TTolvanKeyPathLevel Moved[MaxKeyPathLevels];
  for (int32_t L = D + 1; L < Path.Count(); ++L) {
    int32_t Prev;
    {
      TTolvanBTreePage Old = GetBTreePage(SessionID, Path.Levels(L).PageNo);
      Prev = Old.PrevPageNo();
    }
    if (Prev == -1)
      throw ETolvanException::Create(ErrNoPriorPage, SIndexInvalidPageNumber);
    TTolvanBTreePage New = GetBTreePage(SessionID, Prev);
    const int32_t N = New.EntryCount();
    if (N == 0)
      throw ETolvanException::Create(ErrNoPriorPage, SIndexInvalidPageNumber);
    Moved[L] = {Prev, N - 1, N};
  }
  --Path.Levels(D).EntryNo;
  for (int32_t L = D + 1; L < Path.Count(); ++L)
    Path.Levels(L) = Moved[L];
  return true;
}

bool TTolvanBTree::StepPath(int32_t SessionID, bool FromEnd, bool Forward, TTolvanKeyPath& Path) {
  // FromEnd starts over at the first or last entry; otherwise the path steps one entry.
  if (FromEnd)
    return Forward ? GoFirstPath(SessionID, Path) : GoLastPath(SessionID, Path);
  return Forward ? NextEntry(SessionID, Path) : PriorEntry(SessionID, Path);
}

TTolvanRecordID TTolvanBTree::ReadRecordIDAt(int32_t SessionID, const TTolvanKeyPath& Path) {
  return ReadEntryAt(SessionID, Path, nullptr);
}

TTolvanRecordID TTolvanBTree::ReadEntryAt(int32_t SessionID, const TTolvanKeyPath& Path,
                                          uint8_t* Key) {
  if (Path.Count() == 0)
    throw ETolvanException::Create(ErrReadEmptyPath, SIndexInvalidPosition);
  const TTolvanKeyPathLevel& L = Path.Last();
  TTolvanBTreePage Leaf = GetBTreePage(SessionID, L.PageNo);
  // The last level must be a leaf with its entry in range, or reading raises.
  if (!Leaf.IsLeaf() || L.EntryNo < 0 || L.EntryNo >= Leaf.EntryCount())
    throw ETolvanException::Create(ErrReadEmptyPath, SIndexInvalidPosition);
  // The key bytes are copied only when a buffer is given.
  if (Key)
    std::memcpy(Key, Leaf.EntryPtr(L.EntryNo), size_t(Leaf.KeySize()));
  return Leaf.RecordIDAt(L.EntryNo);
}

// A leaf of the tree holds a contiguous run of its entries. With its first entry below the key
// and its last above it (over the condition's columns), every entry before the leaf lies below
// the key and every entry after it above: the first entry at or above the key, the first above
// it, the last at or below it and the last below it all lie in the leaf, and an equal entry, if
// any, only there. Conditions that ask for the tree's first or last entry are not the leaf's.
bool TTolvanBTree::FindInHintLeaf(int32_t SessionID, bool First,
                                  const TTolvanBTreeCondition& Condition,
                                  const TTolvanSeekHint& Hint, TTolvanKeyPath& Path) {
  const uint8_t Type = Condition.ConditionType;
  // Equal and greater conditions are reached from below, equal and less ones from above. A first
  // search needs the former, a last search the latter.
  const bool FromBelow = Type == bctEqual || Type == bctGreater || Type == bctGreaterOrEqual;
  const bool FromAbove = Type == bctEqual || Type == bctLess || Type == bctLessOrEqual;
  if (!Condition.Key || !(First ? FromBelow : FromAbove))
    return false;
  // The hint must come from this tree, unchanged since, made through this session and holding a
  // path.
  if (!Hint.FValid || Hint.FTree != this || Hint.FTreeID != FTreeID ||
      Hint.FStamp != FChangeStamp || Hint.FGeneration != FPages->Generation() ||
      Hint.FRootPageNo != FRootPageNo || FRootPageNo == -1 || Hint.FSessionID != SessionID ||
      Hint.FPath.Count() == 0)
    return false;
  const TTolvanKeyPathLevel& Level = Hint.FPath.Last();
  TTolvanBTreePage Leaf = GetBTreePage(SessionID, Level.PageNo);
  const int32_t N = Leaf.EntryCount();
  // The leaf must still hold as many entries as the hint recorded, and at least two, so its first
  // and last entries differ.
  if (!Leaf.IsLeaf() || N < 2 || N != Level.EntryCount)
    return false;
  TTolvanKeyColumnScope Columns(*FKeyRef, Condition.KeyFieldCount);
  // The key must lie strictly between the leaf's first and last entries, over the condition's
  // columns.
  if (FKeyRef->CompareKeys(Leaf.EntryPtr(0), Condition.Key) >= 0 ||
      FKeyRef->CompareKeys(Condition.Key, Leaf.EntryPtr(N - 1)) >= 0)
    return false;
  // The path above the leaf comes from the hint; the leaf level is then found by the leaf's own
  // search.
  Path.Assign(Hint.FPath);
  Path.RemoveLastLevel();
  TTolvanBTreeWork W(*this, SessionID);
  return BTreeLeafController.FindByCondition(W, Leaf, First, Condition.Key, Type, Path);
}

bool TTolvanBTree::FindByCondition(int32_t SessionID, bool First,
                                   const TTolvanBTreeCondition& Condition, TTolvanKeyPath& Path,
                                   TTolvanSeekHint* Hint) {
  if (!Hint)
    return FindByCondition(SessionID, First, Condition, Path);
  // The hint leaf is tried first, and the full descent runs only when that leaf cannot answer.
  const bool Found = FindInHintLeaf(SessionID, First, Condition, *Hint, Path) ||
                     FindByCondition(SessionID, First, Condition, Path);
  // The hint stays valid only after an entry was found, and then holds this search's path.
  Hint->FValid = Found;
  if (Found) {
    Hint->FTree = this;
    Hint->FTreeID = FTreeID;
    Hint->FStamp = FChangeStamp;
    Hint->FGeneration = FPages->Generation();
    Hint->FRootPageNo = FRootPageNo;
    Hint->FSessionID = SessionID;
    Hint->FPath.Assign(Path);
  }
  return Found;
}

bool TTolvanBTree::FindByCondition(int32_t SessionID, bool First,
                                   const TTolvanBTreeCondition& Condition, TTolvanKeyPath& Path) {
  Path.Clear();
  if (FRootPageNo == -1)
    return false;
  // No key means no condition: the search takes the first or last entry.
  const uint8_t Type = Condition.Key ? Condition.ConditionType : uint8_t(bctNone);
  // Only the condition's first KeyFieldCount columns take part in comparisons.
  TTolvanKeyColumnScope Columns(*FKeyRef, Condition.KeyFieldCount);
  TTolvanBTreeWork W(*this, SessionID);
  TTolvanBTreePage Root = GetRoot(SessionID);
  return Root.Controller().FindByCondition(W, Root, First, Condition.Key, Type, Path);
}

// --- Questions ----------------------------------------------------------------------------------

int64_t TTolvanBTree::CountKeyRuns(int32_t SessionID, bool First,
                                   const TTolvanBTreeCondition& Start, int32_t Columns) {
  TTolvanKeyPath Path;
  // Counts distinct key values over Columns columns. It starts at the entry the start condition
  // finds, runs in First's direction, and stops at the first entry with a nonzero byte at
  // NullByte.
  if (!FindByCondition(SessionID, First, Start, Path))
    return 0;
  const TTolvanKeyBuffer Key(*FKeyRef);
  const int32_t KeySize = FKeyRef->KeySize();
  // The byte tested is at the key offset of the first column.
  const int32_t NullByte = FKeyRef->Columns(0).KeyOffset;
  TTolvanKeyColumnScope Scope(*FKeyRef, Columns);
  TTolvanBTreeWork W(*this, SessionID);
  const uint8_t Beyond = First ? uint8_t(bctGreater) : uint8_t(bctLess);
  int64_t Count = 0;
  for (;;) {
    TTolvanBTreePage Leaf = GetBTreePage(SessionID, Path.Last().PageNo);
    int32_t At = Path.Last().EntryNo;
    const int32_t N = Leaf.EntryCount();
    if (!Leaf.IsLeaf() || At < 0 || At >= N)
      throw ETolvanException::Create(ErrReadEmptyPath, SIndexInvalidPosition);
    // The keys that end within this leaf, each found by a search of the leaf alone.
    for (;;) {
      const uint8_t* Entry = Leaf.EntryPtr(At);
      if (Entry[NullByte] != 0)
        return Count;
      ++Count;
      std::memcpy(Key.Data(), Entry, size_t(KeySize));
      if (First) {
        // When the leaf's last entry equals the key, its run may go on into the next leaf, so the
        // next key is found by a descent.
        if (FKeyRef->CompareKeys(Leaf.EntryPtr(N - 1), Key.Data()) <= 0)
          break;
        // Otherwise the next key is the entry after the key's rightmost copy. For leaf keys A A B
        // B C starting at 0: A is counted and At becomes 2, B is counted and At becomes 4, C is
        // counted, then the last entry equals C and a descent seeks the first key above C.
        At = Leaf.BinarySearch(Key.Data(), At, bsmRightmost).Position + 1;
      } else {
        if (FKeyRef->CompareKeys(Leaf.EntryPtr(0), Key.Data()) >= 0)
          break;
        At = Leaf.BinarySearch(Key.Data(), 0, bsmLeftmost).Position - 1;
      }
    }
    // The key's run goes on past the leaf: the next key is one descent away.
    Path.Clear();
    TTolvanBTreePage Root = GetRoot(SessionID);
    // The descent finds the first key beyond the one counted; if there is none, the count is
    // complete.
    if (!Root.Controller().FindByCondition(W, Root, First, Key.Data(), Beyond, Path))
      return Count;
  }
}

void TTolvanBTree::SetHint(int32_t SessionID, const uint8_t* Key, int32_t LeafPageNo,
                           int32_t Position) {
  // The key is copied, so the caller's buffer may change afterwards. The stamps record the state
  // the hint is valid for.
  FHint.Key.resize(size_t(FKeyRef->KeySize()));
  std::memcpy(FHint.Key.data(), Key, FHint.Key.size());
  FHint.Stamp = FChangeStamp;
  FHint.Generation = FPages->Generation();
  FHint.RootPageNo = FRootPageNo;
  FHint.SessionID = SessionID;
  FHint.LeafPageNo = LeafPageNo;
  FHint.Position = Position;
  FHint.Valid = true;
}

bool TTolvanBTree::UniqueByOneWay(int32_t SessionID, const uint8_t* Key, bool& Unique) {
  int32_t PageNo = FRootPageNo;
  for (int32_t Depth = 0; Depth < MaxKeyPathLevels; ++Depth) {
    TTolvanBTreePage Page = GetBTreePage(SessionID, PageNo);
    if (Page.IsLeaf()) {
      // At the leaf, no equal entry means the key is unique, and the position where it would go
      // becomes the insert hint.
      const TTolvanBTreeSearch S = Page.BinarySearch(Key, 0, bsmLeftmost);
      Unique = !S.Found();
      if (Unique)
        SetHint(SessionID, Key, PageNo, S.Position);
      return true;
    }
    if (Page.EntryCount() == 0)
      return false;
    // Not met among the separators: exactly one child can hold the key, the one an insert of it
    // would choose too.
    const TTolvanBTreeSearch L = Page.BinarySearch(Key, 1, bsmLeftmost);
    // A key equal to a separator could lie on either side, so the full search decides.
    if (L.Found())
      return false;
    // Entry 0 is not searched; the child taken is the one before the first separator above the
    // key.
    PageNo = Page.ChildAt(L.Position - 1);
  }
  // Too many levels: the full search decides.
  return false;
}

// Above the last entry, the key is above every entry; an insert of it goes behind that entry,
// where the general insert would put it too.
bool TTolvanBTree::UniqueBeyondLast(int32_t SessionID, const uint8_t* Key) {
  TTolvanBTreePage Leaf;
  if (!LastLeaf(SessionID, Leaf))
    return false;
  const int32_t N = Leaf.EntryCount();
  // All key columns are compared; a key not strictly above the last entry is not proved unique
  // this way.
  if (FKeyRef->CompareKeys(Key, Leaf.EntryPtr(N - 1)) <= 0)
    return false;
  // The hint points at the end of the last leaf.
  SetHint(SessionID, Key, Leaf.PageNo(), N);
  return true;
}

bool TTolvanBTree::IsKeyUnique(int32_t SessionID, const uint8_t* Key) {
  // The old hint goes first, so a call that returns early never leaves a hint for another key.
  FHint.Valid = false;
  if (FRootPageNo == -1)
    return true;
  TTolvanKeyColumnScope Columns(*FKeyRef, FKeyRef->ColumnTotal());
  if (FAppending && UniqueBeyondLast(SessionID, Key))
    return true;
  bool Unique = false;
  if (UniqueByOneWay(SessionID, Key, Unique))
    return Unique;
  // The full search gives no insert position, so no hint is left.
  FHint.Valid = false;
  TTolvanKeyPath Path;
  return !FindByCondition(SessionID, true, {bctEqual, Key, FKeyRef->ColumnTotal()}, Path);
}

int64_t TTolvanBTree::GetRecNo(int32_t SessionID, const uint8_t* Key, const TTolvanRecordID& ID,
                               TTolvanBTreeRecordFilter* Filter) {
  TTolvanKeyPath Path;
  if (!FindKeyPath(SessionID, Key, ID, Path))
    return -1;
  TChainGuard Guard(*FPages, ErrNoPriorPage);
  int64_t Sum = 0;
  // The record number is one-based: the entries up to and including the found one, then every
  // entry of each earlier leaf. On entry 2 of a leaf preceded by leaves of 5 and 4 entries, the
  // number is 3 + 5 + 4 = 12.
  int32_t Upto = Path.Last().EntryNo;
  for (int32_t PageNo = Path.Last().PageNo; PageNo != -1; Upto = -1) {
    Guard.Step();
    TTolvanBTreePage Leaf = GetBTreePage(SessionID, PageNo);
    // Upto is clamped to the leaf's entries. It is -1 on every earlier leaf, so those leaves are
    // counted whole.
    const int32_t Last = Upto >= 0 ? std::min(Upto, Leaf.EntryCount() - 1) : Leaf.EntryCount() - 1;
    if (!Filter) {
      Sum += Last + 1;
    } else {
      // A filter counts only the entries it accepts.
      for (int32_t I = 0; I <= Last; ++I)
        Sum += Filter->AcceptRecord(Leaf.RecordIDAt(I)) ? 1 : 0;
    }
    PageNo = Leaf.PrevPageNo();
  }
  return Sum;
}

TTolvanRecordID TTolvanBTree::GetRecordIDByRecNo(int32_t SessionID,
                                                 TTolvanBTreeRecordFilter* Filter, int64_t RecNo) {
  // Numbers below 1 mean the first entry.
  if (RecNo < 1)
    RecNo = 1;
  TTolvanKeyPath Path;
  if (!GoFirstPath(SessionID, Path))
    throw ETolvanException::Create(ErrEmptyIndex, SCannotRetrieveFromEmptyIndex);
  TChainGuard Guard(*FPages, ErrNoNextPage);
  int64_t Counted = 0;
  for (int32_t PageNo = Path.Last().PageNo; PageNo != -1;) {
    Guard.Step();
    TTolvanBTreePage Leaf = GetBTreePage(SessionID, PageNo);
    const int32_t N = Leaf.EntryCount();
    if (Filter) {
      for (int32_t I = 0; I < N; ++I) {
        const TTolvanRecordID ID = Leaf.RecordIDAt(I);
        if (Filter->AcceptRecord(ID) && ++Counted == RecNo)
          return ID;
      }
    } else {
      // Without a filter, whole leaves are skipped. For leaves of 4 and 5 entries and RecNo 7, the
      // first leaf makes Counted 4, then entry 7 - 4 - 1 = 2 of the second leaf is returned.
      if (Counted + N >= RecNo)
        return Leaf.RecordIDAt(int32_t(RecNo - Counted - 1));
      Counted += N;
    }
    PageNo = Leaf.NextPageNo();
  }
  // A number beyond the last entry raises.
  throw ETolvanException::Create(ErrRecNoTooLarge, SRecNoGreaterThanRecordCount);
}

// In key order, the first accepted record of each key stays, and later accepted records with an
// equal key are removed from Filter. Records the filter rejects neither count nor separate keys.
void TTolvanBTree::RemoveDuplicateKeys(int32_t SessionID, TTolvanBTreeRecordFilter& Filter) {
  TTolvanKeyPath Path;
  if (!GoFirstPath(SessionID, Path))
    return;
  TTolvanKeyBuffer Kept(*FKeyRef);
  bool HasKept = false;
  TChainGuard Guard(*FPages, ErrNoNextPage);
  for (int32_t PageNo = Path.Last().PageNo; PageNo != -1;) {
    Guard.Step();
    TTolvanBTreePage Leaf = GetBTreePage(SessionID, PageNo);
    for (int32_t I = 0; I < Leaf.EntryCount(); ++I) {
      const TTolvanRecordID ID = Leaf.RecordIDAt(I);
      if (!Filter.AcceptRecord(ID))
        continue;
      if (HasKept && FKeyRef->CompareKeys(Kept.Data(), Leaf.EntryPtr(I)) == 0) {
        Filter.RemoveRecord(ID);
      } else {
        std::memcpy(Kept.Data(), Leaf.EntryPtr(I), size_t(FKeyRef->KeySize()));
        HasKept = true;
      }
    }
    PageNo = Leaf.NextPageNo();
  }
}

int TTolvanBTree::ConditionDirection(uint8_t ConditionType) noexcept {
  // Greater conditions give -1, a lower bound; less conditions give 1, an upper bound; the others
  // give 0.
  switch (ConditionType) {
  case bctGreater:
  case bctGreaterOrEqual:
    return -1;
  case bctLess:
  case bctLessOrEqual:
    return 1;
  default:
    return 0;
  }
}

int64_t TTolvanBTree::EstimateRangeCount(int32_t SessionID, const TTolvanBTreeCondition& A,
                                         int64_t Total, const TTolvanBTreeCondition& B) {
  if (FRootPageNo == -1)
    return 0;
  // A is the lower bound when it is a greater condition; otherwise B is.
  const bool ALower = ConditionDirection(A.ConditionType) == -1;
  const TTolvanBTreeCondition& Lower = ALower ? A : B;
  const TTolvanBTreeCondition& Upper = ALower ? B : A;
  TTolvanKeyPath Path;
  if (!FindByCondition(SessionID, true, Lower, Path))
    return 0;
  // The approximate position of the first entry meeting the lower bound; the second search takes
  // the last entry meeting the upper bound.
  const long double P1 = Path.ApproxPosition();
  if (!FindByCondition(SessionID, false, Upper, Path))
    return 0;
  const long double P2 = Path.ApproxPosition();
  const long double Estimate = (P2 - P1) * Total;
  // A negative or NaN estimate gives 0, and one at or above Total gives Total. For positions 0.25
  // and 0.75 and a Total of 1000, the estimate is 500.
  if (!(Estimate > 0))
    return 0;
  if (Estimate >= Total)
    return Total;
  return int64_t(std::nearbyint(Estimate)); // the default rounding: half to even
}

bool TTolvanBTree::ScanPosition(int32_t SessionID, bool Start, bool Forward,
                                const TTolvanBTreeCondition* StartCondition,
                                const uint8_t* ResumeKey, const TTolvanRecordID& ID,
                                TTolvanBTreeScanState& State, bool& Positioned) {
  State.Path.Clear();
  // Positioned true means State.Path already stands on the entry to return first; otherwise
  // ScanNext steps on from it.
  Positioned = Start;
  if (!StartCondition) {
    if (Start)
      return StepPath(SessionID, true, Forward, State.Path);
    // Without a condition, a resumed scan finds the record's own entry by key and ID, and the step
    // in ScanNext then passes over it.
    return ResumeKey && FindKeyPath(SessionID, ResumeKey, ID, State.Path);
  }
  // Only a starting scan takes the seek hint lent to this thread.
  if (!FindByCondition(SessionID, Forward, *StartCondition, State.Path,
                       Start ? TTolvanSeekHintScope::Take() : nullptr))
    return false;
  if (Start)
    return true;
  // Resumed after the record ID names: before the range start the scan begins at the start
  // itself; otherwise with the entry after the record's.
  TTolvanKeyPath Resume;
  if (!ResumeKey || !FindKeyPath(SessionID, ResumeKey, ID, Resume))
    return false;
  const int C = CompareKeyPaths(Resume, State.Path);
  // A resume point that lies before the range start, in the scan's direction, restarts the scan at
  // the start itself.
  if (Forward ? C < 0 : C > 0)
    Positioned = true;
  else
    State.Path.Assign(Resume);
  return true;
}

bool TTolvanBTree::ScanNext(int32_t SessionID, bool Start, bool Forward,
                            const TTolvanBTreeCondition* StartCondition,
                            const TTolvanBTreeCondition* EndCondition, const uint8_t* ResumeKey,
                            TTolvanRecordID& ID, TTolvanBTreeScanState& State) {
  // A state that has started cannot be started again.
  if (Start && State.Started)
    throw ETolvanException::Create(ErrScanRestarted, SIndexInvalidParams);
  // The first call fixes the direction; later Forward values are ignored.
  const bool Dir = State.Started ? State.Forward : Forward;
  bool Positioned = false;
  // Only the first call positions the scan.
  if (!State.Started &&
      !ScanPosition(SessionID, Start, Dir, StartCondition, ResumeKey, ID, State, Positioned))
    return false;
  if (!State.Started) {
    State.HasEndPath = false;
    State.EndPending = false;
    if (StartCondition) {
      if (!EndCondition && Positioned) {
        // The first entry meeting the condition from one side is not beyond the first from the
        // other: the end is needed only once the scan goes on.
        State.EndPending = true;
      } else {
        // The end is the last entry, in the scan's direction, that meets the end condition, or the
        // start condition when no end is given; it is found by a search from the other side.
        const TTolvanBTreeCondition& End = EndCondition ? *EndCondition : *StartCondition;
        if (!FindByCondition(SessionID, !Dir, End, State.EndPath))
          return false;
        State.HasEndPath = true;
      }
    }
  } else if (State.EndPending) {
    // The scan goes on with the start condition it began with; a caller that no longer names
    // one has no end to meet.
    State.EndPending = false;
    if (StartCondition) {
      if (!FindByCondition(SessionID, !Dir, *StartCondition, State.EndPath))
        return false;
      State.HasEndPath = true;
    }
  }
  // Unless it is already positioned on its first entry, the scan steps past the current one.
  if (!Positioned && !StepPath(SessionID, false, Dir, State.Path))
    return false;
  // An entry past the end path ends the scan.
  if (State.HasEndPath) {
    const int C = CompareKeyPaths(State.Path, State.EndPath);
    if (Dir ? C > 0 : C < 0)
      return false;
  }
  ID = ReadRecordIDAt(SessionID, State.Path);
  // The state counts as started only once an entry was read, so a first call that finds nothing
  // leaves it unstarted.
  if (!State.Started) {
    State.Forward = Dir;
    State.Started = true;
  }
  return true;
}

} // namespace tolvan
