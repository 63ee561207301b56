#include "sql/TolvanSortedRows.h"

#include <algorithm>
#include <cstring>

namespace tolvan {

TTolvanSortedRows::TTolvanSortedRows(const TTolvanBTreeKeyRef& KeyRef, int32_t ImageSize,
                                     int64_t Limit)
    : FKeyRef(KeyRef), FKeySize(std::max(KeyRef.KeySize(), 1)), FImageSize(ImageSize),
      FSlotSize(size_t(FKeySize) + size_t(ImageSize)), FLimit(Limit),
      FKey(KeyRef.AllocKey()) {}

int64_t TTolvanSortedRows::BytesUsed() const noexcept {
  return int64_t(FBlocks.size()) * SlotsPerBlock * int64_t(FSlotSize) +
         int64_t(FOrder.capacity() * sizeof(TEntry));
}

uint32_t TTolvanSortedRows::NewSlot() {
  if (FSlots % SlotsPerBlock == 0) {
    // A limit below a block's slots takes only what it can use.
    int64_t Slots = SlotsPerBlock;
    if (FLimit >= 0 && FLimit < Slots)
      Slots = std::max<int64_t>(FLimit, 1);
    FBlocks.emplace_back(
        static_cast<uint8_t*>(TTolvanMemoryManager::GetMem(Slots * int64_t(FSlotSize))));
  }
  return FSlots++;
}

bool TTolvanSortedRows::Add(const uint8_t* Image) {
  if (FLimit == 0)
    return false;
  const uint64_t Arrival = FArrivals++;
  if (FLimit < 0 || Count() < FLimit) {
    const uint32_t Slot = NewSlot();
    uint8_t* P = SlotOf(Slot);
    FKeyRef.MakeKey(Image, P);
    std::memcpy(P + FKeySize, Image, size_t(FImageSize));
    FOrder.push_back({Slot, Arrival});
    if (Count() == FLimit)
      std::make_heap(FOrder.begin(), FOrder.end(),
                     [this](const TEntry& A, const TEntry& B) { return Before(A, B); });
    return true;
  }
  // Full: the newcomer loses every tie, so it must beat the worst held row outright.
  FKeyRef.MakeKey(Image, FKey.get());
  TEntry& Worst = FOrder.front();
  if (FKeyRef.CompareKeys(FKey.get(), KeyOf(Worst)) >= 0)
    return false;
  uint8_t* P = SlotOf(Worst.Slot);
  std::memcpy(P, FKey.get(), size_t(FKeySize));
  std::memcpy(P + FKeySize, Image, size_t(FImageSize));
  Worst.Arrival = Arrival;
  SiftDown();
  return true;
}

void TTolvanSortedRows::SiftDown() {
  const size_t N = FOrder.size();
  size_t I = 0;
  const TEntry Moving = FOrder[0];
  for (;;) {
    size_t Child = 2 * I + 1;
    if (Child >= N)
      break;
    if (Child + 1 < N && Before(FOrder[Child], FOrder[Child + 1]))
      ++Child;
    if (!Before(Moving, FOrder[Child]))
      break;
    FOrder[I] = FOrder[Child];
    I = Child;
  }
  FOrder[I] = Moving;
}

void TTolvanSortedRows::Sort() {
  std::sort(FOrder.begin(), FOrder.end(),
            [this](const TEntry& A, const TEntry& B) { return Before(A, B); });
}

void TTolvanSortedRows::ArrivalOrder() {
  std::sort(FOrder.begin(), FOrder.end(),
            [](const TEntry& A, const TEntry& B) { return A.Arrival < B.Arrival; });
}

} // namespace tolvan
