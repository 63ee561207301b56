#include "sql/TolvanGroupTable.h"

#include <algorithm>
#include <cstring>

#include "foundation/TolvanVariantOps.h"
#include "schema/expr/TolvanExprServices.h"
#include "schema/expr/TolvanExprValues.h"

namespace tolvan {

TTolvanGroupTable::TTolvanGroupTable(int32_t KeyCount,
                                     std::vector<TTolvanExprNodeAggregated*> Aggregates)
    : FKeyCount(std::max(KeyCount, 1)), FAggregates(std::move(Aggregates)), FSlots(64, 0) {}

// The nodes may be gone by now (a run cut short by TOP frees them first); they keep whichever
// state they hold, which owns its own blocks.
TTolvanGroupTable::~TTolvanGroupTable() = default;

uint32_t TTolvanGroupTable::HashOf(const TTolvanVariant* Keys) const {
  uint32_t H = 0x811C9DC5u;
  for (int32_t K = 0; K < FKeyCount; ++K)
    H = (H ^ Keys[K].Hash()) * 0x01000193u;
  return H;
}

namespace {

// Types whose values are equal exactly when their bytes are.
bool EqualAsBytes(TTolvanValueType T) {
  return (T >= tvtSignedInt8 && T <= tvtUnsignedInt32) || (T >= tvtDate && T <= tvtDateTime);
}

// Size bytes at A and B alike. Keys are mostly numbers of up to 8 bytes: those are compared as
// words rather than through a call.
bool SameBytes(const void* A, const void* B, size_t Size) {
  if (Size <= 8) {
    uint64_t X = 0, Y = 0;
    std::memcpy(&X, A, Size);
    std::memcpy(&Y, B, Size);
    return X == Y;
  }
  return std::memcmp(A, B, Size) == 0;
}

} // namespace

bool TTolvanGroupTable::SameKey(uint32_t G, const TTolvanVariant* Keys) const {
  for (int32_t K = 0; K < FKeyCount; ++K) {
    const TTolvanVariant& A = Keys[K];
    const TTolvanVariant& B = Key(G, K);
    if (A.DataType() == B.DataType() && EqualAsBytes(A.DataType()) && !A.IsNull() &&
        !B.IsNull() && A.DataSize() == B.DataSize()) {
      if (!SameBytes(A.Data(), B.Data(), size_t(A.DataSize())))
        return false;
      continue;
    }
    if (A.Compare(B, false, false, false) != tcrEqual)
      return false;
  }
  return true;
}

void TTolvanGroupTable::KeepKey(uint32_t G, const TTolvanVariant* Keys, bool Fresh) {
  for (int32_t K = 0; K < FKeyCount; ++K) {
    const TTolvanVariant& Source = Keys[K];
    TTolvanVariant& Kept = KeysOf(G)[K];
    // Equal keys mostly have equal bytes; those that do not (-0 and 0, two NaNs) show the
    // last row's, as the ordered walk did.
    if (!Fresh && Source.IsNull() == Kept.IsNull() &&
        (Source.IsNull() || (Source.DataSize() == Kept.DataSize() &&
                             SameBytes(Source.Data(), Kept.Data(), size_t(Source.DataSize())))))
      continue;
    const int32_t Size = Source.DataSize();
    if (Source.IsNull() || !Source.Data() || Size <= 0) {
      Kept.Clear(Source.DataType());
      continue;
    }
    // The copy borrows the arena, which keeps every group's key bytes side by side instead of
    // a block of their own each. A text read from a record may be terminated just past its
    // size: the copy keeps a terminator.
    uint8_t* Copy = FKeyBytes.Allocate(Size + 2);
    std::memcpy(Copy, Source.Data(), size_t(Size));
    Copy[Size] = 0;
    Copy[Size + 1] = 0;
    Kept.SetBuffer(Copy, Size, Source.DataType(), false, false);
  }
}

void TTolvanGroupTable::Grow() {
  std::vector<uint32_t> Slots(FSlots.size() * 2, 0);
  const size_t Mask = Slots.size() - 1;
  for (uint32_t G = 0; G < FCount; ++G) {
    size_t I = (FHashes[G] * 0x9E3779B1u) & Mask;
    while (Slots[I] != 0)
      I = (I + 1) & Mask;
    Slots[I] = G + 1;
  }
  FSlots.swap(Slots);
}

uint32_t TTolvanGroupTable::AddGroup(const TTolvanVariant* Keys, uint32_t Hash) {
  const uint32_t G = FCount;
  // Each list gains its block only while it lacks one, so a failed allocation leaves them in step.
  if (FKeys.size() * GroupsPerBlock <= G)
    FKeys.push_back(std::make_unique<TTolvanVariant[]>(size_t(FKeyCount) * GroupsPerBlock));
  if (FStates.size() * GroupsPerBlock <= G)
    FStates.push_back(
        std::make_unique<TTolvanAggregateState[]>(FAggregates.size() * GroupsPerBlock));
  FHashes.push_back(Hash);
  ++FCount;
  KeepKey(G, Keys, true);
  return G;
}

uint32_t TTolvanGroupTable::GroupOfRow(const TTolvanVariant* Keys) {
  const uint32_t Hash = HashOf(Keys);
  const size_t Mask = FSlots.size() - 1;
  size_t I = (Hash * 0x9E3779B1u) & Mask;
  for (; FSlots[I] != 0; I = (I + 1) & Mask) {
    const uint32_t G = FSlots[I] - 1;
    if (FHashes[G] == Hash && SameKey(G, Keys)) {
      KeepKey(G, Keys, false);
      return G;
    }
  }
  const uint32_t G = AddGroup(Keys, Hash);
  FSlots[I] = G + 1;
  // The nodes make the new group's state, which goes straight back to its slot.
  const int64_t Selected = FSelected;
  Select(G);
  for (TTolvanExprNodeAggregated* Node : FAggregates)
    Node->ResetAggregates();
  Release();
  if (Selected >= 0)
    Select(uint32_t(Selected));
  // Half full at most, so that a probe ends soon.
  if (size_t(FCount) * 2 > FSlots.size())
    Grow();
  return G;
}

void TTolvanGroupTable::Feed(uint32_t G) {
  if (FSelected == int64_t(G)) {
    for (TTolvanExprNodeAggregated* Node : FAggregates)
      Node->Accumulate(1);
    return;
  }
  TTolvanAggregateState* States = StatesOf(G);
  for (size_t A = 0; A < FAggregates.size(); ++A)
    FAggregates[A]->AccumulateInto(States[A], 1);
}

void TTolvanGroupTable::SwapStates(uint32_t G) noexcept {
  TTolvanAggregateState* States = StatesOf(G);
  for (size_t A = 0; A < FAggregates.size(); ++A)
    FAggregates[A]->SwapState(States[A]);
}

void TTolvanGroupTable::Select(uint32_t G) {
  if (FSelected == int64_t(G))
    return;
  if (FSelected >= 0)
    SwapStates(uint32_t(FSelected));
  SwapStates(G);
  FSelected = G;
}

void TTolvanGroupTable::Prefetch(uint32_t G, bool Values) const noexcept {
  if (G >= FCount)
    return;
  const TTolvanVariant* Keys = KeysOf(G);
  const TTolvanAggregateState* States = StatesOf(G);
  if (!Values) {
    __builtin_prefetch(Keys);
    for (size_t A = 0; A < FAggregates.size(); ++A)
      __builtin_prefetch(&States[A]);
    return;
  }
  for (int32_t K = 0; K < FKeyCount; ++K)
    __builtin_prefetch(Keys[K].Data());
  for (size_t A = 0; A < FAggregates.size(); ++A) {
    __builtin_prefetch(States[A].Value.Data());
    __builtin_prefetch(States[A].Sum.Data());
  }
}

void TTolvanGroupTable::Release() noexcept {
  if (FSelected >= 0)
    SwapStates(uint32_t(FSelected));
  FSelected = -1;
}

std::vector<uint32_t> TTolvanGroupTable::SortedGroups() const {
  std::vector<uint32_t> Order(FCount);
  for (uint32_t G = 0; G < FCount; ++G)
    Order[G] = G;
  // Keys that are all integers or nulls sort as pairs (not null, value) of plain numbers, which
  // order as the comparison below does, without a variant compare per step.
  std::vector<int64_t> Plain;
  bool AllPlain = true;
  Plain.reserve(size_t(FCount) * size_t(FKeyCount) * 2);
  for (uint32_t G = 0; G < FCount && AllPlain; ++G)
    for (int32_t K = 0; K < FKeyCount; ++K) {
      const TTolvanVariant& V = Key(G, K);
      if (V.IsNull()) {
        Plain.push_back(0);
        Plain.push_back(0);
      } else if (V.IsInteger()) {
        Plain.push_back(1);
        Plain.push_back(V.GetAsLargeInt());
      } else {
        AllPlain = false;
        break;
      }
    }
  if (AllPlain) {
    const size_t Width = size_t(FKeyCount) * 2;
    std::sort(Order.begin(), Order.end(), [&](uint32_t A, uint32_t B) {
      const int64_t* KA = &Plain[size_t(A) * Width];
      const int64_t* KB = &Plain[size_t(B) * Width];
      return std::lexicographical_compare(KA, KA + Width, KB, KB + Width);
    });
    return Order;
  }
  std::sort(Order.begin(), Order.end(), [&](uint32_t A, uint32_t B) {
    for (int32_t K = 0; K < FKeyCount; ++K) {
      const TTolvanCompareResult R = Key(A, K).Compare(Key(B, K), false, false, false);
      if (R != tcrEqual)
        return R == tcrLess;
    }
    return false;
  });
  return Order;
}

} // namespace tolvan
