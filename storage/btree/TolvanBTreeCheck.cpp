#include "storage/btree/TolvanBTreeCheck.h"

#include <algorithm>
#include <bit>

#include "classlib/Collation.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "storage/TolvanPageStores.h"
#include "storage/btree/TolvanBTree.h"

namespace tolvan {

namespace {

constexpr int32_t ErrLeafOrder = 20028;
constexpr int32_t ErrNodeOrder = 20029;
constexpr int32_t ErrAboveUpperBound = 20030;
constexpr int32_t ErrBelowLowerBound = 20031;
constexpr int32_t ErrReach = 20032;
constexpr int32_t ErrPrevLink = 20033;
constexpr int32_t ErrNextLink = 20034;

[[noreturn]] void Raise(int32_t Code, int32_t PageNo, int32_t EntryNo) {
  std::string_view Text = SIndexIntegrityViolated;
  if (Code == ErrReach)
    Text = SIndexCircularLinks;
  else if (Code == ErrPrevLink || Code == ErrNextLink)
    Text = SIndexInvalidLeafLink;
  throw ETolvanException::CreateFmt(Code, Text, PageNo, EntryNo);
}

bool Reached(TTolvanBTreeCheckState& S, int32_t PageNo) {
  if (size_t(PageNo) >= S.Reached.size())
    S.Reached.resize(std::max(size_t(PageNo) + 1, S.Reached.size() * 2));
  if (S.Reached[size_t(PageNo)])
    return true;
  S.Reached[size_t(PageNo)] = true;
  return false;
}

void CheckLevelChain(TTolvanBTreeCheckState& S, const TTolvanBTreePage& Page, int32_t Depth) {
  const int32_t No = Page.PageNo();
  if (Page.PrevPageNo() != S.LastPageNo[Depth])
    Raise(ErrPrevLink, No, -1);
  if (S.LastPageNo[Depth] != -1 && S.LastNext[Depth] != No)
    Raise(ErrNextLink, S.LastPageNo[Depth], -1);
  S.LastPageNo[Depth] = No;
  S.LastNext[Depth] = Page.NextPageNo();
  S.Levels = std::max(S.Levels, Depth + 1);
}

} // namespace

// Every pair of neighbouring entries is compared, so the comparison is the check's main cost. A
// key of one ascending integer or date-time column is compared as its rank, and one of narrow
// text from the first byte in which the two differ, as the page search does; each says exactly
// what CompareKeys says, which decides every other shape and every case the shortcut leaves open.
int32_t FirstLeafEntryOutOfOrder(const TTolvanBTreeKeyRef& K, const uint8_t* First, int32_t N,
                                 int32_t EntrySize, int32_t KeySize, bool HasIDs, bool& Unordered) {
  return ForEachLeafEntryInOrder(K, First, N, EntrySize, KeySize, HasIDs, Unordered,
                                 [](const uint8_t*) {});
}

namespace {

void CheckLeaf(TTolvanBTreeCheckState& S, const TTolvanBTreePage& Page, int32_t Depth) {
  const int32_t No = Page.PageNo();
  const int32_t N = Page.EntryCount();
  if (S.LeafDepth == -1)
    S.LeafDepth = Depth;
  else if (S.LeafDepth != Depth)
    Raise(ErrReach, No, -1);
  if (N == 0) {
    if (Depth > 0 && (Page.PrevPageNo() != -1 || Page.NextPageNo() != -1))
      Raise(ErrLeafOrder, No, -1);
    return;
  }
  const TTolvanBTreeKeyRef& K = Page.KeyRef();
  const int32_t KeySize = Page.KeySize();
  const int32_t EntrySize = Page.EntrySize();
  // The order of equal keys is noted on the way: each pair of neighbours is compared anyway.
  const bool HasIDs = EntrySize - KeySize >= BTreeLeafDataSize;
  // The last leaf's last key is compared first, so that the reader knows whether the leaf's
  // first key repeats it; the leaf is still refused in the order below.
  const int R = S.HasLastLeafKey ? K.CompareKeys(S.LastLeafEntry.data(), Page.EntryPtr(0)) : 1;
  const int32_t OutOfOrder =
      S.OnLeaf && *S.OnLeaf ? (*S.OnLeaf)(Page, S.HasLastLeafKey && R == 0, S.EqualKeysUnordered)
                            : FirstLeafEntryOutOfOrder(K, Page.EntryPtr(0), N, EntrySize, KeySize,
                                                       HasIDs, S.EqualKeysUnordered);
  if (OutOfOrder >= 0)
    Raise(ErrLeafOrder, No, OutOfOrder);
  if (S.Lower[Depth] && K.CompareKeys(Page.EntryPtr(0), S.Lower[Depth]) < 0)
    Raise(ErrBelowLowerBound, No, 0);
  if (S.Upper[Depth] && K.CompareKeys(Page.EntryPtr(N - 1), S.Upper[Depth]) > 0)
    Raise(ErrAboveUpperBound, No, N - 1);
  if (S.HasLastLeafKey) {
    if (R > 0)
      Raise(ErrLeafOrder, No, 0);
    if (R == 0 && HasIDs && S.LastLeafEntry.size() == size_t(EntrySize) &&
        CompareStoredRecordIDs(S.LastLeafEntry.data() + KeySize, Page.EntryPtr(0) + KeySize) > 0)
      S.EqualKeysUnordered = true;
  }
  S.LastLeafEntry.assign(Page.EntryPtr(N - 1), Page.EntryPtr(N - 1) + EntrySize);
  S.HasLastLeafKey = true;
}

// Asks for the start of child I's page ahead of its visit: the pages were copied in long before,
// in page number order, and a tree's walk reaches them in another.
void AskForChild(const TTolvanBTreeCheckState& S, const TTolvanBTreePage& Page, int32_t I) {
  if (!S.MemoryPages || I >= Page.EntryCount())
    return;
  const int32_t ChildNo = Page.ChildAt(I);
  if (ChildNo < 0 || ChildNo >= S.MemoryPages->Capacity())
    return;
  const uint8_t* Block = S.MemoryPages->Block(ChildNo);
  for (int32_t Line = 0; Line < 4; ++Line)
    __builtin_prefetch(Block + Line * 64);
}

void CheckNode(TTolvanBTreeWork& W, TTolvanBTreePage& Page, TTolvanKeyPath& Path, int32_t Depth) {
  TTolvanBTreeCheckState& S = *W.Check;
  const int32_t No = Page.PageNo();
  const int32_t N = Page.EntryCount();
  if (N == 0)
    Raise(ErrLeafOrder, No, -1);
  if (Depth + 1 >= MaxKeyPathLevels || (S.LeafDepth != -1 && Depth >= S.LeafDepth))
    Raise(ErrReach, No, -1);
  const TTolvanBTreeKeyRef& K = Page.KeyRef();
  for (int32_t I = 1; I + 1 < N; ++I)
    if (K.CompareKeys(Page.EntryPtr(I), Page.EntryPtr(I + 1)) > 0)
      Raise(ErrNodeOrder, No, I);
  TTolvanPageManager& Pages = W.Tree.Pages();
  AskForChild(S, Page, 0);
  for (int32_t I = 0; I < N; ++I) {
    AskForChild(S, Page, I + 1);
    const int32_t ChildNo = Page.ChildAt(I);
    if (ChildNo < 0 || !Pages.PageAllocated(ChildNo) || Pages.PageReleased(ChildNo) ||
        Reached(S, ChildNo))
      Raise(ErrReach, No, I);
    S.Lower[Depth + 1] = I > 0 ? Page.EntryPtr(I) : S.Lower[Depth];
    S.Upper[Depth + 1] = I < N - 1 ? Page.EntryPtr(I + 1) : S.Upper[Depth];
    Path.AddLevel(No, I, N);
    TTolvanBTreePage Child = W.Tree.GetBTreePage(W.SessionID, ChildNo, true);
    Child.Controller().CheckIntegrity(W, Child, Path);
    Path.RemoveLastLevel();
  }
}

} // namespace

void CheckTreePage(TTolvanBTreeWork& W, TTolvanBTreePage& Page, TTolvanKeyPath& Path) {
  TTolvanBTreeCheckState& S = *W.Check;
  const int32_t Depth = Path.Count();
  if (Page.IsRoot() != (Depth == 0) || Page.Reserved() != 1)
    Raise(ErrLeafOrder, Page.PageNo(), -1);
  CheckLevelChain(S, Page, Depth);
  if (Page.IsLeaf()) {
    CheckLeaf(S, Page, Depth);
  } else
    CheckNode(W, Page, Path, Depth);
}

bool CheckTree(TTolvanBTree& Tree, int32_t SessionID, const TTolvanBTreeLeafReader& OnLeaf,
               std::vector<bool>* Taken) {
  const int32_t RootNo = Tree.RootPageNo();
  if (RootNo == -1)
    return false;
  TTolvanPageManager& Pages = Tree.Pages();
  if (RootNo < 0 || !Pages.PageAllocated(RootNo) || Pages.PageReleased(RootNo))
    Raise(ErrReach, RootNo, -1);
  TTolvanBTreeCheckState S;
  std::fill(std::begin(S.LastPageNo), std::end(S.LastPageNo), -1);
  std::fill(std::begin(S.LastNext), std::end(S.LastNext), -1);
  // The walk marks its pages in Taken itself, and hands it back however it ends.
  struct TTakenHold {
    std::vector<bool>* Taken;
    std::vector<bool>& Reached;
    ~TTakenHold() {
      if (Taken)
        Taken->swap(Reached);
    }
  } Hold{Taken, S.Reached};
  if (Taken)
    S.Reached.swap(*Taken);
  if (Reached(S, RootNo))
    Raise(ErrReach, RootNo, -1);
  S.OnLeaf = &OnLeaf;
  S.MemoryPages = dynamic_cast<const TTolvanMemoryPageManager*>(&Pages);
  TTolvanKeyColumnScope AllColumns(Tree.KeyRef(), Tree.KeyRef().ColumnTotal());
  TTolvanBTreeWork W(Tree, SessionID);
  W.Check = &S;
  TTolvanKeyPath Path;
  {
    TTolvanBTreePage Root = Tree.GetBTreePage(SessionID, RootNo, true);
    Root.Controller().CheckIntegrity(W, Root, Path);
  }
  for (int32_t D = 0; D < S.Levels; ++D)
    if (S.LastNext[D] != -1)
      Raise(ErrNextLink, S.LastPageNo[D], -1);
  return S.EqualKeysUnordered;
}

} // namespace tolvan
