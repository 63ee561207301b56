/*
 * Keeps a result's rows in memory in the order of their ORDER BY key, each as a slot holding the
 * key made from its record image followed by the image itself. Slots live in blocks that double in
 * size and are found by slot number through SlotOf, while FOrder keeps one entry per row with its
 * prefix, arrival number and slot. Without a limit, entries are appended and sorted once at the
 * end by Before. With a limit, they form a heap whose top is the worst row, and a better newcomer
 * overwrites that row in place.
 */
#include "sql/TolvanSortedRows.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "classlib/ByteOrder.h"
#include "classlib/Collation.h"

namespace tolvan {

namespace {

// Per narrow character, its rank among the collation's first-level classes (1 the lowest; 0 is
// left for the end of a text, which sorts before any character). Two characters share a class
// when a text with one sorts against a text with the other by what follows them only.
std::array<uint8_t, 256> MakeAnsiClassRanks() {
  // A same-class pair is decided by the trailing 'b' against 'a', so "Xb" is never below "Ya";
  // Less therefore holds only when X's class is strictly below Y's.
  auto Less = [](int X, int Y) {
    const std::string A{char(X), 'b'}, B{char(Y), 'a'};
    return CompareAnsi(A, B, false) < 0;
  };
  std::array<int, 255> Chars;
  for (int C = 1; C < 256; ++C)
    Chars[size_t(C - 1)] = C;
  // The stable sort keeps each class together, and the rank rises only where a character is
  // strictly above the one before it; byte 0 keeps rank 0 from the zero-filled array.
  std::stable_sort(Chars.begin(), Chars.end(), Less);
  std::array<uint8_t, 256> Ranks{};
  int Rank = 1;
  for (size_t I = 0; I < Chars.size(); ++I) {
    if (I > 0 && Less(Chars[I - 1], Chars[I]))
      ++Rank;
    Ranks[size_t(Chars[I])] = uint8_t(Rank);
  }
  return Ranks;
}

const std::array<uint8_t, 256>& AnsiClassRanks() {
  // Built on the first call only, and a function-local static is initialised once even when
  // threads race to it.
  static const std::array<uint8_t, 256> Ranks = MakeAnsiClassRanks();
  return Ranks;
}

// An order-keeping map of a signed value to the unsigned range.
uint64_t Biased(int64_t V) noexcept { return uint64_t(V) ^ (uint64_t(1) << 63); }

// Doubles by value: NaN lowest, -0 as 0.
uint64_t DoubleOrder(double X) noexcept {
  // NaN is the only value unequal to itself, and it maps to 0, below every other double.
  if (X != X)
    return 0;
  // Assigning 0 turns -0 into +0, so both get one prefix.
  if (X == 0)
    X = 0;
  const uint64_t Bits = std::bit_cast<uint64_t>(X);
  // Negative bits are inverted, which reverses their order; the others get the sign bit set and
  // rise above them. For example, 1.0 (0x3FF0…) maps to 0xBFF0…, and -1.0 (0xBFF0…) maps to
  // 0x400F….
  return (Bits >> 63) ? ~Bits : Bits | (uint64_t(1) << 63);
}

} // namespace

TTolvanSortedRows::TTolvanSortedRows(const TTolvanBTreeKeyRef& KeyRef, int32_t ImageSize,
                                     int64_t Limit)
    : FKeyRef(KeyRef), FKeySize(std::max(KeyRef.KeySize(), 1)), FImageSize(ImageSize),
      FSlotSize(size_t(FKeySize) + size_t(ImageSize)), FLimit(Limit),
      FSlotsPerBlock(uint32_t(std::max<int64_t>(BlockBytes / int64_t(FSlotSize), 1))),
      FKey(KeyRef.AllocKey()), FProbeKey(KeyRef.AllocKey()) {}

bool TTolvanSortedRows::WouldHold(const uint8_t* Image) const noexcept {
  if (FLimit == 0)
    return false;
  if (!Full())
    return true;
  // The key goes into FProbeKey so that FKey is left untouched; the test that follows is Add's
  // full-heap test, with FArrivals as this row's arrival.
  FKeyRef.MakeKey(Image, FProbeKey.get());
  const TEntry& Worst = FOrder.front();
  const uint64_t Prefix = PrefixOf(FProbeKey.get());
  if (Prefix != Worst.Prefix)
    return Prefix < Worst.Prefix;
  const int R = FKeyRef.CompareKeys(FProbeKey.get(), KeyOf(Worst));
  return R < 0 || (R == 0 && FArrivals < Worst.Arrival);
}

int64_t TTolvanSortedRows::BytesAtLimit() const noexcept {
  const int64_t Row = int64_t(FSlotSize) + int64_t(sizeof(TEntry));
  // With no limit, or when the product would overflow, the result is INT64_MAX; otherwise 40-byte
  // slots with 24-byte entries and a limit of 100 give 6400.
  if (FLimit < 0 || FLimit > INT64_MAX / Row)
    return INT64_MAX;
  return FLimit * Row;
}

int64_t TTolvanSortedRows::BytesUsed() const noexcept {
  return int64_t(FSlots) * int64_t(FSlotSize) +
         int64_t(FOrder.capacity() * sizeof(TEntry));
}

uint64_t TTolvanSortedRows::PrefixOf(const uint8_t* Key) const noexcept {
  // With no key columns every prefix is 0, and Before falls through to CompareKeys.
  if (FKeyRef.ColumnTotal() == 0)
    return 0;
  const TTolvanBTreeKeyColumn& C = FKeyRef.Columns(0);
  const uint8_t* P = Key + C.KeyOffset;
  const uint8_t* V = P + 1;
  // NULL is 0, below every value; a value's map is halved to leave that room.
  uint64_t R = 0;
  // A first byte of 0 marks a value; anything else leaves R at 0, the NULL prefix.
  if (P[0] == 0) {
    switch (C.DataType) {
    case tvtChar:
    case tvtString: {
      const std::array<uint8_t, 256>& Ranks = AnsiClassRanks();
      const int32_t N = std::min(C.Size - 1, 8);
      // Ranks fill from the top byte down and stop at a zero byte, so "ab" gives rank(a)<<56 |
      // rank(b)<<48 and sorts before "abc".
      for (int32_t I = 0; I < N && V[I] != 0; ++I)
        R |= uint64_t(Ranks[V[I]]) << (56 - 8 * I);
      break;
    }
    case tvtSignedInt8:
      R = Biased(LoadLE<int8_t>(V));
      break;
    case tvtSignedInt16:
      R = Biased(LoadLE<int16_t>(V));
      break;
    case tvtInteger:
    case tvtDate:
    case tvtTime:
      R = Biased(LoadLE<int32_t>(V));
      break;
    case tvtSignedInt64:
      R = Biased(LoadLE<int64_t>(V));
      break;
    case tvtUnsignedInt8:
      R = Biased(LoadLE<uint8_t>(V));
      break;
    case tvtUnsignedInt16:
      R = Biased(LoadLE<uint16_t>(V));
      break;
    case tvtUnsignedInt32:
      R = Biased(LoadLE<uint32_t>(V));
      break;
    case tvtSingle:
      R = DoubleOrder(double(LoadLE<float>(V)));
      break;
    case tvtFloat:
    case tvtCurrency:
      R = DoubleOrder(LoadLE<double>(V));
      break;
    // Other types get no value part: every non-NULL value has prefix 1, and the whole key decides.
    default:
      break;
    }
    // Halving drops the low bit, so values differing only there share a prefix and are settled by
    // CompareKeys; the +1 lifts every value above NULL's 0.
    R = (R >> 1) + 1;
  }
  return C.Descending ? ~R : R;
}

uint32_t TTolvanSortedRows::NewSlot() {
  if (FSlots == FSlotsAllocated) {
    const int64_t Full = int64_t(FSlotsPerBlock) << FBlocks.size();
    // A limit takes only the slots it can use.
    int64_t Slots = Full;
    // With 1000 slots per block and a limit of 1500, block 1 gets only 500 slots, yet
    // FSlotsAllocated grows by 2000 so that SlotOf's geometry holds.
    if (FLimit >= 0 && FLimit - int64_t(FSlots) < Slots)
      Slots = std::max<int64_t>(FLimit - int64_t(FSlots), 1);
    FBlocks.emplace_back(
        static_cast<uint8_t*>(TTolvanMemoryManager::GetMem(Slots * int64_t(FSlotSize))));
    FSlotsAllocated += uint64_t(Full);
  }
  return FSlots++;
}

bool TTolvanSortedRows::Add(const uint8_t* Image) {
  if (FLimit == 0)
    return false;
  // Every offered row takes an arrival number, whether it is held or not.
  const uint64_t Arrival = FDown ? FArrivals-- : FArrivals++;
  if (FLimit < 0 || Count() < FLimit) {
    const uint32_t Slot = NewSlot();
    uint8_t* P = SlotOf(Slot);
    FKeyRef.MakeKey(Image, P);
    std::memcpy(P + FKeySize, Image, size_t(FImageSize));
    FOrder.push_back({PrefixOf(P), Arrival, Slot});
    // Once the limit is reached the entries become a max-heap under Before, so front() is the
    // worst row held.
    if (Count() == FLimit)
      std::make_heap(FOrder.begin(), FOrder.end(),
                     [this](const TEntry& A, const TEntry& B) { return Before(A, B); });
    return true;
  }
  // Full: the newcomer must beat the worst held row, on a tie by having come first (it always
  // loses the tie when arrivals count up, always wins it when they count down).
  FKeyRef.MakeKey(Image, FKey.get());
  TEntry& Worst = FOrder.front();
  const uint64_t Prefix = PrefixOf(FKey.get());
  // A larger prefix means a later key, so the newcomer loses without its key being read.
  if (Prefix > Worst.Prefix)
    return false;
  if (Prefix == Worst.Prefix) {
    const int R = FKeyRef.CompareKeys(FKey.get(), KeyOf(Worst));
    if (R > 0 || (R == 0 && Arrival > Worst.Arrival))
      return false;
  }
  // The worst row's slot is reused in place, so a full heap allocates nothing more.
  uint8_t* P = SlotOf(Worst.Slot);
  std::memcpy(P, FKey.get(), size_t(FKeySize));
  std::memcpy(P + FKeySize, Image, size_t(FImageSize));
  Worst.Arrival = Arrival;
  Worst.Prefix = Prefix;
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
    // Take the later of the two children and lift it while the moving entry comes before it; the
    // moving entry is written once, into the final hole.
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
  // Rows offered after CountArrivalsDown have smaller numbers and so come first.
  std::sort(FOrder.begin(), FOrder.end(),
            [](const TEntry& A, const TEntry& B) { return A.Arrival < B.Arrival; });
}

} // namespace tolvan
