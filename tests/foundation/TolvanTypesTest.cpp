/*
 * Checks the foundation container types and free routines against standard-library models. The
 * types covered are a keyed hash set that can hold a fixed-size data part per key, a two-column
 * block-header array, and a bit array with its stream form. Also covered are the bit helpers, the
 * seeded random generator, unique-name generation and string wiping. Most tests run random
 * operation sequences beside std::unordered_set, std::unordered_map or std::vector<bool>, and read
 * refusals as the native code NativeCodeOf takes from a thrown exception. Several tests write one
 * byte past an allocation and expect code 30137 when the container next reallocates. Tests that
 * set the shared seed hold a TSeedKeeper so the draws of later tests do not change.
 */
#include "foundation/TolvanTypes.h"
#include "tests/foundation/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMemory.h"
#include "foundation/TolvanStreams.h"
#include "platform/TolvanPlatform.h"

using namespace tolvan;
using tolvan::test::NativeCodeOf;

namespace {

using tolvan::test::TVectorStream;
// Builds a bit array's stream form: the bit count and the set-bit count as raw 4-byte values in
// host byte order, then the packed bytes, so Form(3, 2, {0xFE}) is 9 bytes. Damaged forms come
// from counts that disagree with the bytes, or from cutting the result short.
std::vector<uint8_t> Form(int32_t BitCount, int32_t SetBitCount, std::vector<uint8_t> Bytes) {
  std::vector<uint8_t> F(8 + Bytes.size());
  std::memcpy(F.data(), &BitCount, 4);
  std::memcpy(F.data() + 4, &SetBitCount, 4);
  // An empty vector's data() may be null, and memcpy must not receive a null pointer even for zero
  // bytes.
  if (!Bytes.empty())
    std::memcpy(F.data() + 8, Bytes.data(), Bytes.size());
  return F;
}


// Restores the generator's seed so tests that set it do not change the others' draws.
class TSeedKeeper {
public:
  // The seed is read at construction and written back by the destructor, which also runs when a
  // failed ASSERT leaves the test early.
  TSeedKeeper() : FSeed(RandSeed()) {}
  ~TSeedKeeper() { SetRandSeed(FSeed); }

private:
  uint32_t FSeed;
};

} // namespace

// --- Hash array -------------------------------------------------------------------------------

TEST(TolvanHashArray, ConstructionRefusesBadParameters) {
  struct Case {
    int32_t DataSize, EntriesPerBucket, KeyShift, KeySize, Code;
  };
  // Each row gives the constructor arguments and the expected native code. KeySize 0, 32 and -3
  // give 11662, and shift -1 or 25 with 8 key bits gives 11663. DataSize -1 gives 11665, while
  // shift 24 with 8 key bits is accepted below.
  const Case Cases[] = {
      {0, 100, 0, 0, 11662},  {0, 100, 0, 32, 11662}, {0, 100, 0, -3, 11662},
      {0, 100, -1, 8, 11663}, {0, 100, 25, 8, 11663}, {-1, 100, 0, 8, 11665},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(NativeCodeOf([&] {
                TTolvanHashArray H(C.DataSize, C.EntriesPerBucket, C.KeyShift, C.KeySize);
              }),
              C.Code)
        << C.KeySize << " " << C.KeyShift;
  // Zero entries per bucket raises ERangeError, a different class, so only the type is checked.
  EXPECT_THROW(TTolvanHashArray(0, 0, 0, 8), ERangeError);
  // The message carries the rejected value and ends with the native code suffix.
  try {
    TTolvanHashArray H(0, 100, 0, 32);
  } catch (const ETolvanException& E) {
    EXPECT_STREQ(E.what(), "Error setting Key, invalid KeySize = 32. KeySize should be >= 0 and "
                           "< 32 - Native error: 11662");
  }
  // The extremes are accepted.
  TTolvanHashArray A(0, 1, 0, 31), B(0, 1, 24, 8);
  // A 31-bit key and the largest accepted shift can each still store a key.
  EXPECT_TRUE(A.AddIfAbsent(7));
  EXPECT_TRUE(B.AddIfAbsent(7));
}

TEST(TolvanHashArray, DerivedFieldsAndSharedSlots) {
  // With no data part and 8 key bits: EntrySize is the 4-byte key, BucketStep is 100 entries × 4 =
  // 400 bytes, and SlotMask is 2^8 - 1 = 255.
  TTolvanHashArray H(0, 100, 0, 8);
  EXPECT_EQ(H.EntrySize(), 4);
  EXPECT_EQ(H.BucketStep(), 400);
  EXPECT_EQ(H.SlotMask(), 255u);
  EXPECT_EQ(H.MaxBucketEntries(), int64_t(1) << 24);
  // 257 and 513 fall in the same directory slot; both are distinct keys.
  EXPECT_TRUE(H.AddIfAbsent(257));
  // 513 & 255 = 257 & 255 = 1, so this key enters a slot already in use and must still count as
  // new; the repeat of 257 is then refused.
  EXPECT_TRUE(H.AddIfAbsent(513));
  EXPECT_FALSE(H.AddIfAbsent(257));
  EXPECT_EQ(H.Count(), 2);

  // Shift 4 with 8 key bits moves the mask to bits 4 to 11: 0xFF << 4 = 0xFF0.
  TTolvanHashArray S(4, 10, 4, 8);
  EXPECT_EQ(S.KeyMask(), 0xFF0u);
}

// Random keys with many repeats, 0 included, against std::unordered_set; the spread of keys over
// a narrow range and over one directory slot (multiples of 256) both stay correct through
// several doublings of the table.
TEST(TolvanHashArray, AgreesWithUnorderedSet) {
  // The fixed seed makes each failing key reproducible.
  std::mt19937 Rng(1234);
  // Variant 0 keeps keys in 0..39999. Variant 1 shifts those values left by 8, so every key has
  // zero low bits and falls in directory slot 0. Variant 2 uses full 32-bit draws.
  for (int Variant = 0; Variant < 3; ++Variant) {
    TTolvanHashArray H(0, 100, 0, 8);
    std::unordered_set<uint32_t> Model;
    for (int I = 0; I < 60000; ++I) {
      uint32_t Key = Rng();
      if (Variant == 0)
        Key %= 40000;
      else if (Variant == 1)
        Key = (Key % 40000) << 8;
      const bool Added = Model.insert(Key).second;
      // ASSERT stops at the first divergence, since every later answer would then differ too.
      ASSERT_EQ(H.AddIfAbsent(Key), Added) << Variant << " " << Key;
    }
    EXPECT_EQ(H.Count(), int64_t(Model.size()));
    // Probes the first 1000 candidates, shifted the same way as variant 1's keys, so both present
    // and absent keys are checked.
    for (uint32_t Key = 0; Key < 1000; ++Key)
      EXPECT_EQ(H.Contains(Key << (Variant == 1 ? 8 : 0)),
                Model.count(Key << (Variant == 1 ? 8 : 0)) == 1);
  }
}

TEST(TolvanHashArray, KeepsTheFirstDataPart) {
  // 4 key bits give 16 slots, each key carrying 8 data bytes. Like AddIfAbsent, emplace keeps the
  // first value for a key and ignores later ones.
  TTolvanHashArray H(8, 10, 0, 4);
  std::unordered_map<uint32_t, uint64_t> Model;
  std::mt19937 Rng(99);
  for (int I = 0; I < 5000; ++I) {
    const uint32_t Key = Rng() % 3000;
    const uint64_t Data = (uint64_t(Rng()) << 32) | Rng();
    const bool Added = Model.emplace(Key, Data).second;
    ASSERT_EQ(H.AddIfAbsent(Key, &Data), Added);
  }
  for (const auto& [Key, Data] : Model) {
    // The data part is read through memcpy, so nothing depends on how the stored bytes are
    // aligned.
    const uint8_t* P = H.FindData(Key);
    ASSERT_NE(P, nullptr);
    uint64_t Stored;
    std::memcpy(&Stored, P, 8);
    EXPECT_EQ(Stored, Data) << Key;
  }
  // Every key added above is below 3000, so 5000 is absent and yields null.
  EXPECT_EQ(H.FindData(5000), nullptr);
  // Added without data, the data part is zero.
  EXPECT_TRUE(H.AddIfAbsent(7000));
  // Stored starts at 1, so reading 0 proves the zero came from the table.
  uint64_t Stored = 1;
  std::memcpy(&Stored, H.FindData(7000), 8);
  EXPECT_EQ(Stored, 0u);
}

TEST(TolvanHashArray, DataWithoutDataSizeIsRefusedBeforeAnyChange) {
  // The table has no data part, so passing a data pointer must fail with 11665.
  TTolvanHashArray H(0, 100, 0, 8);
  const uint32_t Data = 5;
  ASSERT_TRUE(H.AddIfAbsent(1));
  // A key of a new slot, a key sharing a slot, and the zero key.
  for (uint32_t Key : {2u, 257u, 0u}) {
    try {
      H.AddIfAbsent(Key, &Data);
      // ADD_FAILURE records the missing throw and lets the loop go on to the other keys.
      ADD_FAILURE() << Key;
    } catch (const ETolvanException& E) {
      EXPECT_EQ(E.NativeError(), 11665);
      EXPECT_STREQ(E.what(), "Invalid data size = 0 - Native error: 11665");
    }
    // None of the three keys may be stored, not even the zero key, so the refusal comes before any
    // insert.
    EXPECT_FALSE(H.Contains(Key));
  }
  EXPECT_EQ(H.Count(), 1);
}

// A write past the data block is reported when the growth of the table frees it.
TEST(TolvanHashArray, GrowthReportsAnOverrunOfTheOldBlock) {
  constexpr int32_t DataSize = 8;
  constexpr int64_t Places = 16; // 2^KeySize
  // The key whose data part opens the data block: the memory manager knows that pointer.
  uint32_t First = 0;
  // Looks for a key whose data part starts the data block. GetMemSize is taken as a match only
  // when it returns 16 × 8 = 128 bytes, and a throw counts as no match. Each probe uses a fresh
  // table holding just that key.
  for (uint32_t K = 1; K < 10000 && !First; ++K) {
    TTolvanHashArray Probe(DataSize, 10, 0, 4);
    Probe.AddIfAbsent(K);
    try {
      if (MemoryManager.GetMemSize(Probe.FindData(K)) == Places * DataSize)
        First = K;
    } catch (const ETolvanException&) {
    }
  }
  // Without such a key the guard below could not be placed, so the test stops.
  ASSERT_NE(First, 0u);
  TTolvanHashArray H(DataSize, 10, 0, 4);
  H.AddIfAbsent(First);
  // Writes one byte past the 128-byte block; the memory manager is expected to report it as 30137
  // when the block is freed.
  const_cast<uint8_t*>(H.FindData(First))[Places * DataSize] = 0; // the tail guard
  int32_t Code = 0;
  uint32_t Key = First;
  std::vector<uint32_t> Added{First};
  // Adds consecutive keys until one makes the table grow and free the old block. The cap of 100
  // ends the loop if no report comes.
  while (Code == 0 && Added.size() < 100) {
    ++Key;
    Code = NativeCodeOf([&] { H.AddIfAbsent(Key); });
    if (Code == 0)
      Added.push_back(Key);
  }
  // The add that raised the code is not in Added. The checks below show the keys before it
  // survived the move to the new table.
  EXPECT_EQ(Code, 30137);
  // The set stands intact in its new table and keeps working.
  for (uint32_t K : Added)
    EXPECT_TRUE(H.Contains(K)) << K;
  EXPECT_EQ(H.Count(), int64_t(Added.size()));
  // The key whose add raised 30137 was not kept, so adding it again succeeds.
  EXPECT_TRUE(H.AddIfAbsent(Key));
}

// --- Block-header array -----------------------------------------------------------------------

TEST(TolvanBlockHeadersArray, GrowsByTheArrayPolicyAndKeepsBothColumns) {
  // Holds block headers beside a column of 64-bit positions, both indexed by the same count.
  TTolvanCompressedStreamBlockHeadersArray A;
  EXPECT_EQ(A.Capacity(), 0);
  std::vector<int64_t> Capacities;
  for (int32_t I = 0; I < 400; ++I) {
    A.Add(TTolvanCompressedBlockHeader{I, I * 2, uint32_t(I) * 3u, int64_t(I) + 20}, int64_t(I)
                                                                                         << 33);
    // Records the capacity each time it changes, giving the growth steps.
    if (Capacities.empty() || Capacities.back() != A.Capacity())
      Capacities.push_back(A.Capacity());
  }
  // Each new capacity is twice the old plus 20: 2×20+20 = 60, 2×60+20 = 140, 2×140+20 = 300,
  // 2×300+20 = 620.
  EXPECT_EQ(Capacities, (std::vector<int64_t>{20, 60, 140, 300, 620}));
  for (int32_t I = 0; I < 400; ++I) {
    const TTolvanCompressedBlockHeader H = A.Headers()[I];
    ASSERT_EQ(int32_t(H.CompressedSize), I);
    ASSERT_EQ(int32_t(H.UncompressedSize), I * 2);
    ASSERT_EQ(uint32_t(H.Crc32), uint32_t(I) * 3u);
    ASSERT_EQ(int64_t(H.Span), int64_t(I) + 20);
    ASSERT_EQ(A.Positions()[I], int64_t(I) << 33);
  }

  // Cutting the count far below the capacity shrinks exactly; slots brought back are zero.
  A.SetCount(100);
  // Capacity follows the count exactly here, and ShrinkDelta reads 20.
  EXPECT_EQ(A.Capacity(), 100);
  EXPECT_EQ(A.ShrinkDelta(), 20);
  // Going down to 50 and back up to 60 brings back slots 50 to 59, which must read zero. Slot 49
  // keeps its Span of 49 + 20 = 69.
  A.SetCount(50);
  A.SetCount(60);
  EXPECT_EQ(A.Headers()[55].Span, 0);
  EXPECT_EQ(A.Positions()[55], 0);
  EXPECT_EQ(A.Headers()[49].Span, 69);

  // A zero count releases the storage, so Headers returns null.
  A.SetCount(0);
  EXPECT_EQ(A.Capacity(), 0);
  EXPECT_EQ(A.Headers(), nullptr);
  EXPECT_THROW(A.SetCount(-1), ERangeError);
}

TEST(TolvanBlockHeadersArray, GrowthReportsAnOverrunOfTheOldBlock) {
  TTolvanCompressedStreamBlockHeadersArray A;
  A.Add(TTolvanCompressedBlockHeader{1, 2, 3, 21}, 0);
  const int64_t Capacity = A.Capacity();
  // Each header takes 20 bytes, so this writes one byte past the header block of Capacity entries.
  reinterpret_cast<uint8_t*>(A.Headers())[Capacity * 20] = 0; // the tail guard
  // Fills the block to capacity without growth, so the guard is not checked yet.
  for (int64_t I = 1; I < Capacity; ++I)
    A.Add(TTolvanCompressedBlockHeader{}, I);
  // This add goes past capacity, so the block is reallocated and the guard byte is reported.
  EXPECT_EQ(NativeCodeOf([&] { A.Add(TTolvanCompressedBlockHeader{}, Capacity); }), 30137);
  // The failing add still took effect, and the old entries moved into the larger block.
  EXPECT_EQ(A.Count(), Capacity + 1);
  EXPECT_GT(A.Capacity(), Capacity);
  EXPECT_EQ(A.Headers()[0].Span, 21);
  EXPECT_EQ(A.Positions()[Capacity - 1], Capacity - 1);
}

// --- Bit array --------------------------------------------------------------------------------

TEST(TolvanBitsArray, SizesInWholeBytesAndZeroesNewBits) {
  TTolvanBitsArray B;
  EXPECT_EQ(B.Bits(), nullptr);
  // 10 bits need 2 whole bytes.
  B.SetSize(10);
  EXPECT_EQ(TTolvanMemoryManager::GetMemSize(B.Bits()), 2);
  B.SetBit(9, true);
  const uint8_t* Before = B.Bits();
  // 16 bits still fit in 2 bytes, so the block is not reallocated and the pointer is unchanged.
  B.SetSize(16);
  EXPECT_EQ(B.Bits(), Before);
  B.SetBit(15, true);
  // 17 bits need a third byte, which must start at zero.
  B.SetSize(17);
  EXPECT_EQ(TTolvanMemoryManager::GetMemSize(B.Bits()), 3);
  EXPECT_EQ(B.Bits()[2], 0);
  // The tracked count covers bits 9 and 15.
  EXPECT_EQ(B.SetBitCount(), 2);

  // Growing keeps the count; shrinking recounts, and the bits cut off stay 0 when the array
  // grows back into the same byte.
  B.SetSize(12);
  // Cutting to 12 bits drops bit 15, and the recount gives 1.
  EXPECT_EQ(B.SetBitCount(), 1);
  B.SetSize(16);
  EXPECT_FALSE(B.GetBit(15));
  EXPECT_EQ(B.SetBitCount(), 1);
  // CountSet counts from the bytes while SetBitCount is the tracked value; the two must agree.
  EXPECT_EQ(B.CountSet(), 1);

  B.SetSize(0);
  EXPECT_EQ(B.Bits(), nullptr);
  EXPECT_EQ(B.SetBitCount(), 0);
  EXPECT_THROW(B.SetSize(-1), ERangeError);
}

TEST(TolvanBitsArray, IndexOutsideTheBitsRaises) {
  TTolvanBitsArray B;
  B.SetSize(5);
  // Both ends are out of range: GetBit reports 10394 and SetBit 10395.
  EXPECT_EQ(NativeCodeOf([&] { B.GetBit(5); }), 10394);
  EXPECT_EQ(NativeCodeOf([&] { B.GetBit(-1); }), 10394);
  EXPECT_EQ(NativeCodeOf([&] { B.SetBit(5, true); }), 10395);
  try {
    // The message gives the bit number and the array's bit count.
    B.SetBit(7, true);
  } catch (const ETolvanException& E) {
    EXPECT_STREQ(E.what(), "Invalid bit no = 7, number of bits = 5 - Native error: 10395");
  }
  // The refused writes left the array unchanged.
  EXPECT_EQ(B.SetBitCount(), 0);
  TTolvanBitsArray Empty;
  int32_t Index = -1;
  // An empty array finds neither value and returns false.
  EXPECT_FALSE(Empty.FindFirst(false, Index));
  EXPECT_FALSE(Empty.FindFirst(true, Index));
}

// Random sizes, writes and searches against std::vector<bool>; the bit order is checked through
// the free GetBit on the array's bytes.
TEST(TolvanBitsArray, AgreesWithVectorBool) {
  std::mt19937 Rng(77);
  TTolvanBitsArray B;
  std::vector<bool> Model;
  int32_t ModelSet = 0;
  for (int Step = 0; Step < 20000; ++Step) {
    // Op below 2 resizes to 0..299 bits. Otherwise Op 2..59 writes true, 60..69 rewrites the
    // current value and 70..99 writes false, so set bits build up but do not fill the array.
    const unsigned Op = Rng() % 100;
    if (Op < 2) {
      const int32_t N = int32_t(Rng() % 300);
      B.SetSize(N);
      Model.resize(size_t(N), false);
      ModelSet = int32_t(std::count(Model.begin(), Model.end(), true));
    } else if (!Model.empty()) {
      const int32_t I = int32_t(Rng() % Model.size());
      const bool V = Op < 60 ? true : Op < 70 ? Model[size_t(I)] : false;
      B.SetBit(I, V);
      // The count changes by +1 for false to true, -1 for true to false and 0 otherwise.
      ModelSet += int32_t(V) - int32_t(Model[size_t(I)]);
      Model[size_t(I)] = V;
    }
    ASSERT_EQ(B.BitCount(), int32_t(Model.size()));
    ASSERT_EQ(B.SetBitCount(), ModelSet);
    // The full scan costs the whole array, so it runs only every 50 steps.
    if (Step % 50 == 0) {
      ASSERT_EQ(B.CountSet(), ModelSet);
      for (size_t I = 0; I < Model.size(); ++I)
        ASSERT_EQ(GetBit(int32_t(I), B.Bits()), Model[I]) << I;
    }
    for (bool V : {false, true}) {
      const auto It = std::find(Model.begin(), Model.end(), V);
      int32_t Index = -1;
      const bool Found = B.FindFirst(V, Index);
      ASSERT_EQ(Found, It != Model.end());
      if (Found) {
        ASSERT_EQ(Index, int32_t(It - Model.begin()));
      }
      // From a start inside the array, also one not on a byte boundary.
      const int32_t From = Model.empty() ? 0 : int32_t(Rng() % Model.size());
      const auto FromIt = std::find(Model.begin() + From, Model.end(), V);
      ASSERT_EQ(B.FindFirst(V, Index, From), FromIt != Model.end()) << From;
      if (FromIt != Model.end()) {
        ASSERT_EQ(Index, int32_t(FromIt - Model.begin())) << From;
      }
    }
  }
}

TEST(TolvanBitsArray, FindFirstSkipsThePaddingOfAFullArray) {
  // 13 and 70 leave padding bits in the last byte and 64 leaves none. The padding must never be
  // reported as a clear bit.
  for (int32_t N : {13, 64, 70}) {
    TTolvanBitsArray B;
    B.SetSize(N);
    for (int32_t I = 0; I < N; ++I)
      B.SetBit(I, true);
    int32_t Index = -1;
    EXPECT_FALSE(B.FindFirst(false, Index)) << N;
    B.SetBit(N - 1, false);
    EXPECT_TRUE(B.FindFirst(false, Index));
    EXPECT_EQ(Index, N - 1);
  }
}

TEST(TolvanBitsArray, StreamFormRoundTrips) {
  TTolvanBitsArray B;
  B.SetSize(19);
  for (int32_t I : {0, 3, 8, 18})
    B.SetBit(I, true);
  TTolvanMemoryStream S;
  B.SaveToStream(S);
  // Bits 0 and 3 give 0x09, bit 8 gives 0x01 and bit 18, bit 2 of byte 2, gives 0x04; 19 bits take
  // 3 bytes after the 8-byte header.
  const std::vector<uint8_t> Want = Form(19, 4, {0x09, 0x01, 0x04});
  ASSERT_EQ(S.Size(), int64_t(Want.size()));
  EXPECT_EQ(std::memcmp(S.Memory(), Want.data(), Want.size()), 0);

  S.SetPosition(0);
  TTolvanBitsArray C;
  // C starts with other content, so the load must replace its size as well as its bits.
  C.SetSize(3);
  C.LoadFromStream(S);
  EXPECT_EQ(C.BitCount(), 19);
  EXPECT_EQ(C.SetBitCount(), 4);
  EXPECT_EQ(std::memcmp(C.Bits(), B.Bits(), 3), 0);
  // 8 header bytes plus 3 bit bytes: the load read exactly the form and no further.
  EXPECT_EQ(S.Position(), 11);

  // An empty array is the 8-byte header alone and loads back empty.
  TTolvanBitsArray E;
  TTolvanMemoryStream ES;
  E.SaveToStream(ES);
  ASSERT_EQ(ES.Size(), 8);
  EXPECT_EQ(std::memcmp(ES.Memory(), Form(0, 0, {}).data(), 8), 0);
  ES.SetPosition(0);
  C.LoadFromStream(ES);
  EXPECT_EQ(C.BitCount(), 0);
  EXPECT_EQ(C.Bits(), nullptr);
}

// Forms saved while stale bits were kept past the count load with those bits cleared.
TEST(TolvanBitsArray, LoadClearsBitsPastTheCount) {
  // 0xFE sets bits 1 to 7, but only bits 1 and 2 lie inside the 3-bit count. They give 0x06 and
  // match the stored set-bit count of 2.
  TVectorStream S(Form(3, 2, {0xFE}));
  TTolvanBitsArray B;
  B.LoadFromStream(S);
  EXPECT_EQ(B.Bits()[0], 0x06);
  // After growing to 8 bits the cleared bits still read 0.
  B.SetSize(8);
  EXPECT_EQ(B.CountSet(), 2);
}

TEST(TolvanBitsArray, DamagedFormsAreRefusedAndTheArrayIsUnchanged) {
  struct Case {
    const char* What;
    std::vector<uint8_t> Bytes;
    int32_t Code;
  };
  // Cut to 6 bytes, the form keeps its whole bit count but only half of its set-bit count.
  std::vector<uint8_t> NoSetCount = Form(8, 0, {});
  NoSetCount.resize(6);
  // 17 bits need 3 bytes where 2 are given. INT32_MAX and -8 are refused by the same count check,
  // 10428. The bytes {1, 1} hold 2 set bits, so claims of 3, 1 or -1 fail with 10429.
  const Case Cases[] = {
      {"short bit count", {1, 0}, 10401},
      {"short set-bit count", NoSetCount, 10426},
      {"bits past the stream", Form(17, 1, {1, 0}), 10428},
      {"huge bit count", Form(INT32_MAX, 0, {}), 10428},
      {"negative bit count", Form(-8, 0, {}), 10428},
      {"set bits too many", Form(16, 3, {1, 1}), 10429},
      {"set bits too few", Form(16, 1, {1, 1}), 10429},
      {"negative set bits", Form(0, -1, {}), 10429},
  };
  for (const Case& C : Cases) {
    // Each case starts from 9 bits with bit 8 set, and the refusal must leave exactly that state.
    TTolvanBitsArray B;
    B.SetSize(9);
    B.SetBit(8, true);
    TVectorStream S(C.Bytes);
    EXPECT_EQ(NativeCodeOf([&] { B.LoadFromStream(S); }), C.Code) << C.What;
    EXPECT_EQ(B.BitCount(), 9) << C.What;
    EXPECT_EQ(B.SetBitCount(), 1) << C.What;
    EXPECT_TRUE(B.GetBit(8)) << C.What;
  }
  TVectorStream S(Form(17, 1, {1, 0}));
  TTolvanBitsArray B;
  try {
    B.LoadFromStream(S);
  } catch (const ETolvanException& E) {
    // The maximum of 16 is the 2 bytes left after the header, times 8.
    EXPECT_STREQ(E.what(), "Invalid count = 17, max count = 16 - Native error: 10428");
  }
}

// The room check must hold for any size a stream reports, a sparse file's of nearly 2^63
// bytes among them: the count is then bounded by the bytes actually read.
TEST(TolvanBitsArray, LoadFromAStreamOfHugeSize) {
  class THugeStream : public TVectorStream {
  public:
    using TVectorStream::TVectorStream;
    // The reported size ignores the content, so a size-based room check always passes.
    int64_t GetSize() override { return INT64_MAX; }
  };
  THugeStream Good(Form(16, 2, {1, 1}));
  TTolvanBitsArray B;
  B.LoadFromStream(Good);
  EXPECT_EQ(B.BitCount(), 16);
  EXPECT_EQ(B.SetBitCount(), 2);

  // The claimed size leaves room for 17 bits, so the shortfall only shows when the bytes are read,
  // giving 10402 rather than 10428.
  THugeStream Short(Form(17, 1, {1, 0}));
  EXPECT_EQ(NativeCodeOf([&] { B.LoadFromStream(Short); }), 10402);
  EXPECT_EQ(B.BitCount(), 16);
}

TEST(TolvanBitsArray, ShortWritesNameTheField) {
  TTolvanBitsArray B;
  B.SetSize(20);
  // 20 bits make an 11-byte form. A limit of 0 stops in the bit count (10398), 5 in the set-bit
  // count (10427) and 10 in the bit bytes (10400).
  const std::pair<int64_t, int32_t> Cases[] = {{0, 10398}, {5, 10427}, {10, 10400}};
  for (const auto& [Limit, Code] : Cases) {
    TVectorStream S;
    S.WriteLimit = Limit;
    EXPECT_EQ(NativeCodeOf([&] { B.SaveToStream(S); }), Code) << Limit;
  }
  TVectorStream S;
  // With 2 bytes accepted, the 4-byte bit count is only half written, as the message reports.
  S.WriteLimit = 2;
  try {
    B.SaveToStream(S);
  } catch (const ETolvanException& E) {
    EXPECT_STREQ(E.what(), "Cannot write to stream. Position = 0, Stream size = 2, Block size = "
                           "4, Bytes Write = 2 - Native error: 10398");
  }
}

// A write past the bits is reported when a reload frees them; the array holds what was loaded.
TEST(TolvanBitsArray, ReloadReportsAnOverrunOfTheOldBits) {
  TTolvanBitsArray B;
  B.SetSize(20);
  // 20 bits take 3 bytes, so index 3 is the first byte past them.
  const_cast<uint8_t*>(B.Bits())[3] = 0; // the tail guard past the 3 bytes
  TVectorStream S(Form(9, 2, {0x11, 0x00}));
  // The load replaces the bits and frees the old block, which brings the report. The new content
  // is already in place: 9 bits, with 0x11 setting bits 0 and 4.
  EXPECT_EQ(NativeCodeOf([&] { B.LoadFromStream(S); }), 30137);
  EXPECT_EQ(B.BitCount(), 9);
  EXPECT_EQ(B.SetBitCount(), 2);
  EXPECT_TRUE(B.GetBit(4));
  B.SetSize(0);
}

// --- Free routines ----------------------------------------------------------------------------

TEST(TolvanBitRoutines, BitsAreLeastSignificantFirst) {
  // Byte 2 starts at 0xFF, so clearing bit 23 shows it is the high bit of byte 2 (0x7F). Bit 9 is
  // bit 1 of byte 1 (0x02).
  uint8_t Buf[3] = {0, 0, 0xFF};
  SetBit(true, 0, Buf);
  SetBit(true, 9, Buf);
  SetBit(false, 23, Buf);
  EXPECT_EQ(Buf[0], 0x01);
  EXPECT_EQ(Buf[1], 0x02);
  EXPECT_EQ(Buf[2], 0x7F);
  EXPECT_TRUE(GetBit(9, Buf));
  EXPECT_FALSE(GetBit(8, Buf));
  EXPECT_FALSE(GetBit(23, Buf));
  EXPECT_TRUE(GetBit(22, Buf));
}

// Each call first advances the seed to Seed × 134775813 + 1 mod 2^32. It then returns the high 32
// bits of Seed × Range, or 0 for Range 0, which still advances the seed. From seed 0 the first
// draw is (1 × 2147483647) >> 32 = 0.
TEST(TolvanRandom, IsTheLinearCongruentialSequence) {
  TSeedKeeper Keep;
  SetRandSeed(0);
  uint32_t Seed = 0;
  for (int32_t Range : {2147483647, 100, 1, 7, 0, 65536}) {
    Seed = Seed * 134775813u + 1u;
    const int32_t Want = Range > 0 ? int32_t((uint64_t(Seed) * uint32_t(Range)) >> 32) : 0;
    EXPECT_EQ(Random(Range), Want) << Range;
  }
  EXPECT_EQ(RandSeed(), Seed);
  // Known start of the sequence from seed 0: seeds 1, 134775814.
  SetRandSeed(0);
  EXPECT_EQ(Random(2147483647), 0);
  EXPECT_EQ(Random(2147483647), int32_t((uint64_t(134775814u) * 2147483647u) >> 32));
}

TEST(TolvanMakeUniqueName, DrawsOnceAndNamesTheThread) {
  TSeedKeeper Keep;
  // A name is the prefix, a decimal number that fits in 32 bits, a dash and the current thread id.
  SetRandSeed(12345);
  const std::string A = MakeUniqueName("T");
  const std::string B = MakeUniqueName("T");
  const std::string Tid = "-" + std::to_string(GetCurrentThreadId());
  for (const std::string& N : {A, B}) {
    ASSERT_GT(N.size(), 1 + Tid.size());
    EXPECT_EQ(N[0], 'T');
    EXPECT_EQ(N.substr(N.size() - Tid.size()), Tid);
    const std::string Digits = N.substr(1, N.size() - 1 - Tid.size());
    EXPECT_EQ(Digits.find_first_not_of("0123456789"), std::string::npos) << N;
    EXPECT_LE(std::stoull(Digits), 0xFFFFFFFFull);
  }
  // The tick part is the same in both, so the numbers differ exactly as the two seeds do.
  const uint32_t S1 = 12345u * 134775813u + 1u;
  const uint32_t S2 = S1 * 134775813u + 1u;
  const auto Number = [&](const std::string& N) {
    return uint32_t(std::stoull(N.substr(1, N.size() - 1 - Tid.size())));
  };
  // With a shared part t, (t ^ S1) ^ (t ^ S2) = S1 ^ S2, so the XOR of the two numbers must equal
  // the XOR of the seeds.
  EXPECT_EQ(Number(A) ^ Number(B), S1 ^ S2);
  // Each name used exactly one draw.
  EXPECT_EQ(RandSeed(), S2);
}

TEST(TolvanMakeUniqueName, IsUniqueAcrossThreads) {
  // 80000 names in all, each of which must be distinct.
  constexpr int Threads = 8, Calls = 10000;
  std::vector<std::vector<std::string>> Names(Threads);
  std::vector<std::thread> Workers;
  for (int T = 0; T < Threads; ++T)
    Workers.emplace_back([&Names, T] {
      // Each thread writes only its own inner vector, and the outer vector is never resized while
      // the threads run.
      Names[size_t(T)].reserve(Calls);
      for (int I = 0; I < Calls; ++I)
        Names[size_t(T)].push_back(MakeUniqueName("TEMPORARY_TABLE_"));
    });
  for (auto& W : Workers)
    W.join();
  std::unordered_set<std::string> All;
  for (const auto& List : Names)
    for (const auto& N : List)
      All.insert(N);
  EXPECT_EQ(All.size(), size_t(Threads * Calls));
}

TEST(TolvanWipeString, LeavesOtherCopiesIntact) {
  AnsiString S = "secret password text that is long enough to live on the heap";
  // The copy is made before the wipe and must keep the text.
  AnsiString Copy = S;
  WipeString(S);
  EXPECT_TRUE(S.empty());
  EXPECT_EQ(Copy, "secret password text that is long enough to live on the heap");
  AnsiString Empty;
  WipeString(Empty);
  EXPECT_TRUE(Empty.empty());

  // The wide overload must behave the same way.
  WideString W = u"wide secret";
  WideString WCopy = W;
  WipeString(W);
  EXPECT_TRUE(W.empty());
  EXPECT_EQ(WCopy, u"wide secret");
}
