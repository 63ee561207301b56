#include "storage/btree/TolvanBTreeCheck.h"

#include <algorithm>
#include <bit>

#include "classlib/Collation.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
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

// --- the order of a leaf's neighbours
//
// Every pair of neighbouring entries is compared, so the comparison is the check's main cost. A
// key of one ascending integer or date-time column is compared as its rank, and one of narrow
// text from the first byte in which the two differ, as the page search does; each says exactly
// what CompareKeys says, which decides every other shape and every case the shortcut leaves open.

// Marks, a high bit per byte, the bytes of X that are not zero; exact, unlike the usual test.
inline uint64_t NonZeroBytes(uint64_t X) noexcept {
  constexpr uint64_t Low7 = 0x7F7F7F7F7F7F7F7FULL;
  return (((X & Low7) + Low7) | X) & ~Low7;
}

// A one-column narrow text key as the column's comparison orders it: decided here when the
// texts end together before differing, one of them ends where they differ, or the first
// differing bytes have different base letters; otherwise by CompareKeys.
int CompareTextKeys(const TTolvanBTreeKeyRef& K, const uint8_t* A, const uint8_t* B, int32_t Size,
                    bool Descending, const uint32_t* BaseWeights) noexcept {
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

// The first I whose entry is above entry I + 1, or -1; Unordered is set when two neighbours of
// equal keys have descending record ids.
template <class TCompare>
int32_t FirstOutOfOrderBy(const uint8_t* Entry, int32_t N, int32_t EntrySize, int32_t KeySize,
                          bool HasIDs, bool& Unordered, TCompare Compare) {
  for (int32_t I = 0; I + 1 < N; ++I, Entry += EntrySize) {
    const int R = Compare(Entry, Entry + EntrySize);
    if (R > 0)
      return I;
    if (R == 0 && HasIDs && !Unordered &&
        CompareStoredRecordIDs(Entry + KeySize, Entry + EntrySize + KeySize) > 0)
      Unordered = true;
  }
  return -1;
}

// The same over ranks: each entry's rank is taken once.
template <class TRankOf>
int32_t FirstOutOfRank(const uint8_t* Entry, int32_t N, int32_t EntrySize, int32_t KeySize,
                       bool HasIDs, bool& Unordered, TRankOf RankOf) {
  auto Prev = RankOf(Entry);
  for (int32_t I = 0; I + 1 < N; ++I, Entry += EntrySize) {
    const auto Next = RankOf(Entry + EntrySize);
    if (Next < Prev)
      return I;
    if (Next == Prev && HasIDs && !Unordered &&
        CompareStoredRecordIDs(Entry + KeySize, Entry + EntrySize + KeySize) > 0)
      Unordered = true;
    Prev = Next;
  }
  return -1;
}

} // namespace

int32_t FirstLeafEntryOutOfOrder(const TTolvanBTreeKeyRef& K, const uint8_t* First, int32_t N,
                                 int32_t EntrySize, int32_t KeySize, bool HasIDs, bool& Unordered) {
  if (K.HasInt32Rank())
    return FirstOutOfRank(First, N, EntrySize, KeySize, HasIDs, Unordered,
                          [&K](const uint8_t* E) { return K.Int32Rank(E); });
  if (K.HasRank())
    return FirstOutOfRank(First, N, EntrySize, KeySize, HasIDs, Unordered,
                          [&K](const uint8_t* E) { return K.Rank(E); });
  if (K.ColumnCount() == 1 &&
      (K.Columns(0).DataType == tvtChar || K.Columns(0).DataType == tvtString)) {
    static const uint32_t* const BaseWeights = AnsiBaseWeights();
    const int32_t Size = K.Columns(0).Size - 1;
    const bool Descending = K.Columns(0).Descending;
    return FirstOutOfOrderBy(First, N, EntrySize, KeySize, HasIDs, Unordered,
                             [&](const uint8_t* A, const uint8_t* B) {
                               return CompareTextKeys(K, A, B, Size, Descending, BaseWeights);
                             });
  }
  return FirstOutOfOrderBy(
      First, N, EntrySize, KeySize, HasIDs, Unordered,
      [&K](const uint8_t* A, const uint8_t* B) { return K.CompareKeys(A, B); });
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
  if (const int32_t I = FirstLeafEntryOutOfOrder(K, Page.EntryPtr(0), N, EntrySize, KeySize, HasIDs,
                                                 S.EqualKeysUnordered);
      I >= 0)
    Raise(ErrLeafOrder, No, I);
  if (S.Lower[Depth] && K.CompareKeys(Page.EntryPtr(0), S.Lower[Depth]) < 0)
    Raise(ErrBelowLowerBound, No, 0);
  if (S.Upper[Depth] && K.CompareKeys(Page.EntryPtr(N - 1), S.Upper[Depth]) > 0)
    Raise(ErrAboveUpperBound, No, N - 1);
  if (S.HasLastLeafKey) {
    const int R = K.CompareKeys(S.LastLeafEntry.data(), Page.EntryPtr(0));
    if (R > 0)
      Raise(ErrLeafOrder, No, 0);
    if (R == 0 && HasIDs && S.LastLeafEntry.size() == size_t(EntrySize) &&
        CompareStoredRecordIDs(S.LastLeafEntry.data() + KeySize, Page.EntryPtr(0) + KeySize) > 0)
      S.EqualKeysUnordered = true;
  }
  S.LastLeafEntry.assign(Page.EntryPtr(N - 1), Page.EntryPtr(N - 1) + EntrySize);
  S.HasLastLeafKey = true;
}

// An empty leaf (only a root alone) has no entries to show.
void ShowLeaf(TTolvanBTreeCheckState& S, const TTolvanBTreePage& Page) {
  if (S.OnLeaf && *S.OnLeaf && Page.EntryCount() > 0)
    (*S.OnLeaf)(Page);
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
  for (int32_t I = 0; I < N; ++I) {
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
    ShowLeaf(S, Page);
  } else
    CheckNode(W, Page, Path, Depth);
}

bool CheckTree(TTolvanBTree& Tree, int32_t SessionID, const TTolvanBTreeLeafVisitor& OnLeaf) {
  const int32_t RootNo = Tree.RootPageNo();
  if (RootNo == -1)
    return false;
  TTolvanPageManager& Pages = Tree.Pages();
  if (RootNo < 0 || !Pages.PageAllocated(RootNo) || Pages.PageReleased(RootNo))
    Raise(ErrReach, RootNo, -1);
  TTolvanBTreeCheckState S;
  std::fill(std::begin(S.LastPageNo), std::end(S.LastPageNo), -1);
  std::fill(std::begin(S.LastNext), std::end(S.LastNext), -1);
  Reached(S, RootNo);
  S.OnLeaf = &OnLeaf;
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
