/*
 * Tests an append-only temporary record store that keeps records in a memory block up to a record
 * limit and sends the rest through a write buffer to a spill file. Helpers build managers whose
 * limit is steered by overriding the reported available memory, append numbered records whose
 * bytes can be recomputed, navigate with a nav state and round-trip through a memory stream. The
 * tests cover id packing, navigation edges, the block's growth schedule, the spill file's
 * lifetime, failures to create the file or to allocate, the saved layout, refusal of inconsistent
 * saved blocks with the store left unchanged, and a cleared store refilled like a fresh one.
 */
#include "storage/temp/TolvanTempEngine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMemory.h"
#include "tests/foundation/TestSupport.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

using TBytes = std::vector<uint8_t>;
using TManager = TTolvanTemporaryRecordManager;

// A record of Size bytes that tells its number: the number's 8 bytes, repeated.
TBytes Rec(int32_t Size, int64_t Number) {
  TBytes R(static_cast<size_t>(Size));
  for (size_t I = 0; I < R.size(); ++I)
    R[I] = uint8_t((Number >> (8 * (I % 8))) ^ I);
  return R;
}

bool FileExists(const WideString& Name) {
  struct stat St;
  // An empty name stands for no spill file, so it is answered false before any stat call.
  return !Name.empty() && ::stat(WideToUtf8(Name).c_str(), &St) == 0;
}

TBytes FileBytes(const WideString& Name) {
  std::ifstream F(WideToUtf8(Name), std::ios::binary);
  // A file that cannot be opened reads as an empty vector.
  return TBytes(std::istreambuf_iterator<char>(F), {});
}

// Temporary files go to Directory while it lives.
struct TTempDirectoryOverride {
  // The previous directory is saved so the destructor restores it, even when an assertion leaves
  // the scope early.
  explicit TTempDirectoryOverride(const WideString& Directory) : Saved(TempDirectory()) {
    SetTempDirectory(Directory);
  }
  ~TTempDirectoryOverride() { SetTempDirectory(Saved); }
  WideString Saved;
};

// A manager of Size-byte records whose RecordLimit is Limit.
std::unique_ptr<TManager> Make(int32_t Size, int32_t Limit, int32_t GrowBy = 1000) {
  // The constructor derives its limit from this reported figure, which lasts only for the
  // construction; the EXPECT_EQ checks it came out as Limit, e.g. 2,500,000 bytes for Make(100,
  // 2500).
  TAvailableMemoryOverride Memory(int64_t(Limit) * Size * 10);
  // The 10 reappears in a saved block at offset 12, with 10 × Size at offset 16 as the write
  // buffer's bytes.
  auto M = std::make_unique<TManager>(Size, 10, GrowBy);
  EXPECT_EQ(M->RecordLimit(), Limit);
  return M;
}

void Fill(TManager& M, int64_t Count) {
  // Starting at the current count lets a later Fill append only the missing records; each record's
  // content encodes the number its id must carry, so append order and numbering are checked
  // together.
  for (int64_t N = M.RecordCount(); N < Count; ++N) {
    TTolvanRecordID ID{};
    ASSERT_TRUE(M.InsertRecord(Rec(M.RecordSize(), N).data(), ID, -1)) << N;
    ASSERT_EQ(TManager::RecordNumber(ID), N);
  }
}

TTolvanGetRecordResult Nav(TManager& M, TTolvanGetRecordMode Mode, int64_t From, bool AtBegin,
                           bool AtEnd, int64_t* Reached = nullptr, TBytes* Record = nullptr) {
  TBytes Buffer(size_t(M.RecordSize()));
  TTolvanNavState S;
  S.Mode = Mode;
  // The record number is packed into an id, so a number past the last record still makes a valid
  // state.
  S.RecordID = TManager::RecordIDOf(From);
  S.Buffer = Buffer.data();
  S.AtBegin = AtBegin;
  S.AtEnd = AtEnd;
  M.GetRecord(S);
  if (S.Result == rrOK) {
    // A found record must clear both boundary flags, or the next step would restart from an end.
    EXPECT_EQ(S.AtBegin, 0);
    EXPECT_EQ(S.AtEnd, 0);
  }
  if (Reached)
    *Reached = TManager::RecordNumber(S.RecordID);
  if (Record)
    *Record = Buffer;
  return S.Result;
}

TBytes Save(TManager& M) {
  TTolvanMemoryStream S;
  M.SaveToStream(S);
  return TBytes(S.Memory(), S.Memory() + S.Size());
}

void Load(TManager& M, const TBytes& Bytes) {
  TTolvanMemoryStream S;
  S.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
  // Rewound before loading; the check below requires the load to consume exactly every byte
  // written.
  S.SetPosition(0);
  M.LoadFromStream(S);
  EXPECT_EQ(S.Position(), int64_t(Bytes.size()));
}

// Every record reads back as Rec gave it, forwards, backwards and by number.
void ExpectRecords(TManager& M, int64_t Count) {
  ASSERT_EQ(M.RecordCount(), Count);
  int64_t N = -1;
  TBytes R;
  // With AtBegin set the starting number -1 is ignored and the first rmNext lands on record 0.
  bool AtBegin = true;
  for (int64_t I = 0; I < Count; ++I) {
    ASSERT_EQ(Nav(M, rmNext, N, AtBegin, false, &N, &R), rrOK);
    AtBegin = false;
    ASSERT_EQ(N, I);
    ASSERT_EQ(R, Rec(M.RecordSize(), I)) << I;
  }
  // One step past the last record must report the end, not wrap around.
  EXPECT_EQ(Nav(M, rmNext, N, false, false), rrEndReached);
  bool AtEnd = true;
  for (int64_t I = Count - 1; I >= 0; --I) {
    ASSERT_EQ(Nav(M, rmPrior, N, false, AtEnd, &N, &R), rrOK);
    AtEnd = false;
    ASSERT_EQ(N, I);
    ASSERT_EQ(R, Rec(M.RecordSize(), I)) << I;
  }
  // A fixed seed keeps the 50 direct reads repeatable; the Count > 0 guard avoids a modulo by
  // zero.
  std::mt19937 Rng(7);
  for (int I = 0; I < 50 && Count > 0; ++I) {
    const int64_t K = int64_t(Rng() % uint64_t(Count));
    ASSERT_EQ(Nav(M, rmCurrent, K, false, false, nullptr, &R), rrOK);
    ASSERT_EQ(R, Rec(M.RecordSize(), K));
  }
}

TEST(TemporaryRecordManager, IdsAndNavigationEdges) {
  // A record size of 0 is refused with native code 10124.
  EXPECT_EQ(NativeCodeOf([] { TManager(0, 10, 1000); }), 10124);

  // 48-bit ids: PageNo the low 32 bits, PageItemNo the next 16.
  const TTolvanRecordID High = TManager::RecordIDOf((int64_t(3) << 32) | 0xFFFFFFF0);
  EXPECT_EQ(High.PageNo, int32_t(0xFFFFFFF0));
  EXPECT_EQ(High.PageItemNo, 3);
  // Rejoining must take PageNo as unsigned: the stored int32 is negative here, and sign extension
  // would corrupt the high part.
  EXPECT_EQ(TManager::RecordNumber(High), (int64_t(3) << 32) | 0xFFFFFFF0);

  auto M = Make(8, 100);
  EXPECT_EQ(Nav(*M, rmNext, 0, true, false), rrEndReached); // empty
  Fill(*M, 3);
  EXPECT_TRUE(M->RecordExists({0, 0}, -1));
  // Number 3 is one past the last of the three records.
  EXPECT_FALSE(M->RecordExists({3, 0}, -1));
  EXPECT_FALSE(M->RecordExists(High, -1));
  int64_t N = -1;
  EXPECT_EQ(Nav(*M, rmNext, 2, false, false), rrEndReached);
  EXPECT_EQ(Nav(*M, rmPrior, 0, false, false), rrBeginReached);
  // The AtBegin flag outweighs From: starting "from 2" still reaches record 0.
  EXPECT_EQ(Nav(*M, rmNext, 2, true, false, &N), rrOK);
  EXPECT_EQ(N, 0);
  EXPECT_EQ(Nav(*M, rmPrior, 0, false, true, &N), rrOK);
  EXPECT_EQ(N, 2);
  EXPECT_EQ(Nav(*M, rmPrior, 0, true, false), rrBeginReached);
  EXPECT_EQ(Nav(*M, rmNext, 0, false, true), rrEndReached);
  // At the begin position there is no current record, whatever From says.
  EXPECT_EQ(Nav(*M, rmCurrent, 0, true, false), rrMissing);
  EXPECT_EQ(Nav(*M, rmCurrent, 3, false, false), rrMissing);
  // Record number 1 answers 2, so the approximate number counts from one; an absent record answers
  // -1.
  EXPECT_EQ(M->GetApproxRecNo({1, 0}, -1), 2);
  EXPECT_EQ(M->GetApproxRecNo({3, 0}, -1), -1);
  // Code 0 means the call threw nothing.
  EXPECT_EQ(NativeCodeOf([&] { Nav(*M, rmCurrent, 1, false, false); }), 0);
  TTolvanNavState S;
  S.Mode = rmCurrent;
  // The state's buffer is left unset, which GetRecord refuses with 10127.
  EXPECT_EQ(NativeCodeOf([&] { M->GetRecord(S); }), 10127); // no buffer

  // Only appends: update and delete answer false and change nothing.
  const TBytes R = Rec(8, 99);
  EXPECT_FALSE(M->UpdateRecord(R.data(), {1, 0}, -1));
  EXPECT_FALSE(M->DeleteRecord({1, 0}, -1));
  ExpectRecords(*M, 3);
}

TEST(TemporaryRecordManager, MemoryGrowsToTheLimitThenRecordsSpill) {
  auto M = Make(100, 2500);
  std::vector<int32_t> Capacities;
  for (int64_t N = 0; N < 2500; ++N) {
    Fill(*M, N + 1);
    if (Capacities.empty() || Capacities.back() != M->MemoryCapacity())
      Capacities.push_back(M->MemoryCapacity());
  }
  // GrowBy 1000 gives 1000, then double to 2000, then the next step is capped at the limit 2500.
  EXPECT_EQ(Capacities, (std::vector<int32_t>{1000, 2000, 2500}));
  EXPECT_TRUE(M->SpillFileName().empty());

  Fill(*M, 2501);
  EXPECT_EQ(M->InMemoryCount(), 2500);
  ASSERT_FALSE(M->SpillFileName().empty());
  TBytes R(100);
  // Record 2500 is read back while it still sits in the write buffer, before any flush.
  M->ReadRecord(R.data(), 2500);
  EXPECT_EQ(R, Rec(100, 2500));
  M->FlushWriteBuffer();
  // After the flush the file holds exactly the one spilled record: 100 bytes, equal to Rec(100,
  // 2500).
  EXPECT_EQ(M->SpillFileSize(), 100);
  EXPECT_EQ(FileBytes(M->SpillFileName()), Rec(100, 2500));
}

// The block grows by at least GrowByRecords and at least doubles, so N records cost O(N)
// copying, and it stops at the limit.
TEST(TemporaryRecordManager, MemoryDoublesUpToTheLimit) {
  struct TCase {
    int32_t Limit, GrowBy;
    std::vector<int32_t> Capacities;
  };
  const TCase Cases[] = {
      {40000, 1000, {1000, 2000, 4000, 8000, 16000, 32000, 40000}},
      {64000, 1000, {1000, 2000, 4000, 8000, 16000, 32000, 64000}},
      {100, 30, {30, 60, 100}},
      {10, 1000, {10}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Limit);
    auto M = Make(8, Case.Limit, Case.GrowBy);
    std::vector<int32_t> Capacities;
    for (int64_t N = 0; N < Case.Limit; ++N) {
      Fill(*M, N + 1);
      if (Capacities.empty() || Capacities.back() != M->MemoryCapacity())
        Capacities.push_back(M->MemoryCapacity());
    }
    EXPECT_EQ(Capacities, Case.Capacities);
    EXPECT_TRUE(M->SpillFileName().empty());
    Fill(*M, Case.Limit + 1);
    EXPECT_EQ(M->MemoryCapacity(), Case.Limit);
    EXPECT_FALSE(M->SpillFileName().empty());
    // The read-back spans the block and the spill file.
    ExpectRecords(*M, Case.Limit + 1);
  }
}

TEST(TemporaryRecordManager, SpilledRecordsReadEveryWayAndTheFileGoes) {
  const int32_t Limit = 40;
  auto M = Make(24, Limit, 16);
  // 127 records: 40 in memory and 87 spilled, i.e. 2088 file bytes once flushed.
  const int64_t Count = 3 * Limit + 7;
  Fill(*M, Count);
  EXPECT_EQ(M->MemoryCapacity(), Limit);
  EXPECT_LE(M->WriteBufferCount(), M->WriteBufferRecords());
  // Buffered records read back before they reach the file, and after.
  ExpectRecords(*M, Count);
  const WideString Name = M->SpillFileName();
  ASSERT_TRUE(FileExists(Name));
  M->FlushWriteBuffer();
  EXPECT_EQ(M->WriteBufferCount(), 0);
  EXPECT_EQ(M->SpillFileSize(), (Count - Limit) * 24);
  const TBytes File = FileBytes(Name);
  ASSERT_EQ(int64_t(File.size()), (Count - Limit) * 24);
  // Spilled records follow in append order from number Limit, so file record 9 is record 49.
  EXPECT_EQ(TBytes(File.begin() + 24 * 9, File.begin() + 24 * 10), Rec(24, Limit + 9));
  ExpectRecords(*M, Count);

  M->Clear(-1);
  // Clear deletes the spill file and drops the block; the next spill makes a new file.
  EXPECT_FALSE(FileExists(Name));
  EXPECT_EQ(M->RecordCount(), 0);
  EXPECT_EQ(M->MemoryCapacity(), 0);
  Fill(*M, Limit + 3);
  const WideString Second = M->SpillFileName();
  ASSERT_TRUE(FileExists(Second));
  ExpectRecords(*M, Limit + 3);
  M.reset();
  // Destroying the manager deletes its spill file.
  EXPECT_FALSE(FileExists(Second));
}

TEST(TemporaryRecordManager, NoSpillFileMeansTheInsertAnswersFalse) {
  auto M = Make(16, 5);
  Fill(*M, 5);
  {
    TTempDirectoryOverride Missing(u"/no/such/directory/");
    TTolvanRecordID ID{7, 7};
    // The sixth record needs a spill file in a missing directory: the insert answers false, leaves
    // ID as given and keeps the count at 5.
    EXPECT_FALSE(M->InsertRecord(Rec(16, 5).data(), ID, -1));
    EXPECT_EQ(ID.PageNo, 7);
    EXPECT_EQ(M->RecordCount(), 5);
    EXPECT_TRUE(M->SpillFileName().empty());
  }
  // With the directory restored, spilling works again on the same manager.
  Fill(*M, 8);
  ExpectRecords(*M, 8);

  // Memory that cannot be had for the block's growth: the allocation failure, nothing changed.
  auto G = Make(16, 50, 10);
  Fill(*G, 10);
  {
    TAllocationFailure Fail(1);
    TTolvanRecordID ID{};
    // The eleventh record needs the block to grow past 10; the failed allocation throws out of
    // InsertRecord.
    EXPECT_THROW(G->InsertRecord(Rec(16, 10).data(), ID, -1), ETolvanAllocationError);
    EXPECT_TRUE(Fail.Fired());
  }
  EXPECT_EQ(G->MemoryCapacity(), 10);
  Fill(*G, 12);
  ExpectRecords(*G, 12);
}

TEST(TemporaryRecordManager, StreamRoundTripAndLayout) {
  const int32_t Limit = 30;
  auto M = Make(12, Limit, 8);
  Fill(*M, Limit + 13); // 13 spilled, some of them still buffered
  const TBytes Bytes = Save(*M);
  // Layout: a 36-byte header, the 30 in-memory records of 12 bytes, an int64 count of spilled
  // bytes, then those bytes: 36 + 360 + 8 + 156 = 560.
  ASSERT_EQ(Bytes.size(), size_t(36 + Limit * 12 + 8 + 13 * 12));
  EXPECT_EQ(LoadLE<int32_t>(Bytes.data()), 12);
  EXPECT_EQ(LoadLE<int64_t>(Bytes.data() + 4), Limit + 13);
  EXPECT_EQ(LoadLE<int32_t>(Bytes.data() + 12), 10);
  EXPECT_EQ(LoadLE<int32_t>(Bytes.data() + 16), 120);
  EXPECT_EQ(LoadLE<int32_t>(Bytes.data() + 20), Limit);
  EXPECT_EQ(LoadLE<int32_t>(Bytes.data() + 24), Limit);
  EXPECT_EQ(LoadLE<int32_t>(Bytes.data() + 28), Limit);
  EXPECT_EQ(LoadLE<int32_t>(Bytes.data() + 32), 8);
  EXPECT_EQ(TBytes(Bytes.begin() + 36, Bytes.begin() + 48), Rec(12, 0));
  EXPECT_EQ(LoadLE<int64_t>(Bytes.data() + 36 + Limit * 12), 13 * 12);
  // The last 12 bytes are record 42, so records still in the write buffer are saved too.
  EXPECT_EQ(TBytes(Bytes.end() - 12, Bytes.end()), Rec(12, Limit + 12));

  // Loaded where the machine has other memory: the loaded limit holds, the bytes come back.
  // A spill file the store had before goes with the records it held.
  auto L = Make(12, 3);
  Fill(*L, 5);
  const WideString Old = L->SpillFileName();
  ASSERT_TRUE(FileExists(Old));
  Load(*L, Bytes);
  EXPECT_FALSE(FileExists(Old));
  EXPECT_TRUE(FileExists(L->SpillFileName()));
  // The limit comes from the stream, not from L's own memory figure of 3 records.
  EXPECT_EQ(L->RecordLimit(), Limit);
  EXPECT_EQ(L->GrowByRecords(), 8);
  ExpectRecords(*L, Limit + 13);
  // Saving the loaded store reproduces the block byte for byte.
  EXPECT_EQ(Save(*L), Bytes);
  Fill(*L, Limit + 20);
  ExpectRecords(*L, Limit + 20);

  // Only in memory, with room to spare; and empty.
  auto Small = Make(12, 100, 8);
  Fill(*Small, 5);
  const TBytes SmallBytes = Save(*Small);
  // Only the 5 records held are saved, not the capacity of 8, and the spilled-byte count is still
  // written as 0.
  EXPECT_EQ(SmallBytes.size(), size_t(36 + 5 * 12 + 8));
  auto LS = Make(12, 100);
  Load(*LS, SmallBytes);
  // The loaded capacity is the saved one, 8.
  EXPECT_EQ(LS->MemoryCapacity(), 8);
  EXPECT_EQ(Save(*LS), SmallBytes);
  Fill(*LS, 9);
  ExpectRecords(*LS, 9);
  auto Empty = Make(12, 100);
  const TBytes EmptyBytes = Save(*Empty);
  // An empty store still writes its header and a zero spilled-byte count: 44 bytes.
  EXPECT_EQ(EmptyBytes.size(), size_t(36 + 8));
  Load(*LS, EmptyBytes);
  ExpectRecords(*LS, 0);
  EXPECT_TRUE(LS->SpillFileName().empty());

  // Another record size is refused, naming the field.
  auto Other = Make(13, 100);
  // Record size 13 against a saved size of 12 is refused with 11217.
  EXPECT_EQ(NativeCodeOf([&] { Load(*Other, Bytes); }), 11217);
}

TEST(TemporaryRecordManager, BlocksThatDisagreeAreRefused) {
  auto M = Make(12, 100, 8);
  Fill(*M, 5); // capacity 8
  const TBytes Good = Save(*M);
  const auto Patch = [&](size_t Offset, int64_t Value, int Width) {
    TBytes B = Good;
    if (Width == 8)
      StoreLE<int64_t>(B.data() + Offset, Value);
    else
      StoreLE<int32_t>(B.data() + Offset, int32_t(Value));
    return B;
  };
  // Offset 96: the spilled-byte count after 5 records of 12 bytes.
  const size_t SField = 36 + 5 * 12;
  struct TCase {
    const char* What;
    TBytes Bytes;
    int32_t Code;
  } Cases[] = {
      {"negative count", Patch(4, -1, 8), 11218},
      {"count beyond 48 bits", Patch(4, int64_t(1) << 48, 8), 11218},
      {"count other than the records held", Patch(4, 6, 8), 11223},
      {"no write buffer", Patch(12, 0, 4), 11219},
      {"buffer bytes other than records x size", Patch(16, 121, 4), 11220},
      {"negative in-memory count", Patch(20, -1, 4), 11221},
      {"capacity below the records held", Patch(24, 4, 4), 11222},
      {"capacity beyond the available memory", Patch(24, INT32_MAX, 4), 11222},
      {"limit below the capacity", Patch(28, 7, 4), 11223},
      {"limit beyond a tenth of the largest memory", Patch(28, INT32_MAX / 120 + 1, 4), 11223},
      {"no growth step", Patch(32, 0, 4), 11224},
      {"more free slots than a step", Patch(32, 3, 4), 11224},
      {"spilled bytes without spilled records", Patch(SField, 12, 8), 11227},
      {"records cut", TBytes(Good.begin(), Good.begin() + 50), 11225},
  };
  for (const TCase& C : Cases) {
    auto L = Make(12, 100);
    Fill(*L, 2);
    const TBytes Before = Save(*L);
    EXPECT_EQ(NativeCodeOf([&] { Load(*L, C.Bytes); }), C.Code) << C.What;
    // A refused load must leave the target's saved bytes exactly as before.
    EXPECT_EQ(Save(*L), Before) << C.What;
  }
}

// Each cut and each flipped bit of the fields either is refused, leaving the store as it was,
// or loads a store that reads back every record it counts.
TEST(TemporaryRecordManager, DamagedBlocksAreRefusedOrConsistent) {
  const int32_t Limit = 6;
  auto M = Make(4, Limit, 4);
  Fill(*M, Limit + 3);
  const TBytes Good = Save(*M);
  // Offset 60: the spilled-byte count after 6 in-memory records of 4 bytes.
  const size_t SpillField = 36 + Limit * 4;

  auto Target = Make(4, 50);
  Fill(*Target, 3);
  const TBytes Before = Save(*Target);
  int Refused = 0, Loaded = 0;
  const auto Try = [&](const TBytes& Bytes, const std::string& What) {
    try {
      Load(*Target, Bytes);
    } catch (const ETolvanException&) {
      ++Refused;
      EXPECT_EQ(Save(*Target), Before) << What;
      return;
    }
    // Loaded: every record it counts can be read, in memory and from the file.
    ++Loaded;
    const int64_t Count = Target->RecordCount();
    // A loaded store must keep its first min(count, limit) records in memory.
    EXPECT_EQ(Target->InMemoryCount(), std::min<int64_t>(Count, Target->RecordLimit())) << What;
    TBytes R(4);
    for (int64_t N = 0; N < Count; ++N)
      Target->ReadRecord(R.data(), N);
    // After a successful load the target is rebuilt, so every attempt starts from the same
    // 3-record store.
    Target = Make(4, 50);
    Fill(*Target, 3);
  };
  // Every prefix shorter than the whole block is tried, including the empty one.
  for (size_t Cut = 0; Cut < Good.size(); ++Cut)
    Try(TBytes(Good.begin(), Good.begin() + ptrdiff_t(Cut)), "cut at " + std::to_string(Cut));
  std::vector<size_t> Offsets;
  for (size_t I = 0; I < 36; ++I)
    Offsets.push_back(I);
  for (size_t I = SpillField; I < SpillField + 8; ++I)
    Offsets.push_back(I);
  for (size_t Byte : Offsets)
    for (int Bit = 0; Bit < 8; ++Bit) {
      TBytes B = Good;
      B[Byte] ^= uint8_t(1u << Bit);
      Try(B, "byte " + std::to_string(Byte) + " bit " + std::to_string(Bit));
    }
  // GrowByRecords may take other values.
  EXPECT_GT(Loaded, 0);
  // Both outcomes must occur at least once, so neither refusals nor loads go untested.
  EXPECT_GT(Refused, 0);
}

} // namespace

// Clear keeps a small block for the next records; what the store holds and saves must still be
// what a store that never held the earlier records would hold and save.
TEST(TemporaryRecordManager, RefilledAfterClearSavesAsAFreshStore) {
  struct TCase {
    int32_t Size, Before, After;
  };
  // Grow by 8: the kept block (room for 8, 24 or 56 records) is larger, as large or smaller than
  // the refill needs; 400 records of 200 bytes outgrow what Clear keeps.
  const TCase Cases[] = {{12, 20, 3}, {12, 20, 24}, {12, 3, 30}, {12, 50, 0}, {200, 400, 9},
                         {200, 9, 400}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Size << ": " << C.Before << " then " << C.After);
    // GrowBy 8 and a limit of 1000 match Fresh exactly, so any difference comes from the earlier
    // records.
    auto M = Make(C.Size, 1000, 8);
    Fill(*M, C.Before);
    M->Clear(-1);
    // Capacity reads 0 straight after Clear.
    EXPECT_EQ(M->MemoryCapacity(), 0);
    Fill(*M, C.After);
    auto Fresh = Make(C.Size, 1000, 8);
    Fill(*Fresh, C.After);
    EXPECT_EQ(M->MemoryCapacity(), Fresh->MemoryCapacity());
    ExpectRecords(*M, C.After);
    // The saved blocks must be byte-identical, header fields included.
    EXPECT_EQ(Save(*M), Save(*Fresh));
  }
}
