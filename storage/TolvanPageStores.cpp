/*
 * Implements two stores for the page manager. The memory store keeps each page number's bytes in a
 * block of PageSize bytes, marks allocated numbers in a bit map and grows its capacity GrowBy
 * slots at a time; pages borrow its blocks rather than copying them. The temporary store passes
 * numbers below its memory limit to an inner memory store and keeps higher numbers in a spill
 * stream, with its own map over all numbers. Each store saves its state as a fixed run of fields,
 * then its map and page bytes. Loading reads and checks the whole form into locals before it
 * replaces anything, so a refused form leaves the store unchanged.
 */
#include "storage/TolvanPageStores.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "classlib/SysUtils.h"
#include "foundation/TolvanConst.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanStreams.h"

namespace tolvan {

// SetPageSize takes a uint16_t, so a larger page size would be cut short by the casts in the
// constructors.
static_assert(MemoryPageSize <= UINT16_MAX && TemporaryPageSize <= UINT16_MAX,
              "the manager keeps its page size in 16 bits");
static_assert(std::endian::native == std::endian::little,
              "stream fields are written from the in-memory little-endian values");

namespace {

constexpr int32_t ErrMemoryNotReleased = 20023;
constexpr int32_t ErrTemporaryNotReleased = 20036;
constexpr int32_t ErrPageBitAlreadySet = 20037;
constexpr int32_t ErrNilPageBuffer = 20038;

constexpr int32_t ErrMemoryReadUnallocated = 10392;
constexpr int32_t ErrMemoryWriteUnallocated = 10393;
constexpr int32_t ErrTemporaryReadUnallocated = 10396;
constexpr int32_t ErrTemporaryWriteUnallocated = 10397;

constexpr int32_t ErrWriteCapacity = 10362;
constexpr int32_t ErrWriteHighestPageNo = 10363;
constexpr int32_t ErrWriteGrowBy = 10364;
constexpr int32_t ErrWriteMemoryPageSize = 10365;
constexpr int32_t ErrWriteMemoryReserved = 10366;
constexpr int32_t ErrWriteMemoryAllocatedCount = 10367;
constexpr int32_t ErrWriteBlock = 10368;
constexpr int32_t ErrReadCapacity = 10369;
constexpr int32_t ErrReadHighestPageNo = 10370;
constexpr int32_t ErrReadGrowBy = 10371;
constexpr int32_t ErrReadMemoryPageSize = 10372;
constexpr int32_t ErrReadMemoryReserved = 10373;
constexpr int32_t ErrReadMemoryAllocatedCount = 10374;
constexpr int32_t ErrReadBlock = 10375;

constexpr int32_t ErrWriteSlotCount = 11196;
constexpr int32_t ErrWriteMemoryLimit = 11197;
constexpr int32_t ErrWriteTemporaryPageSize = 11198;
constexpr int32_t ErrWriteTemporaryReserved = 11199;
constexpr int32_t ErrWriteTemporaryAllocatedCount = 11200;
constexpr int32_t ErrWriteSpillSize = 11201;
constexpr int32_t ErrReadSlotCount = 11202;
constexpr int32_t ErrReadMemoryLimit = 11203;
constexpr int32_t ErrReadTemporaryPageSize = 11204;
constexpr int32_t ErrReadTemporaryReserved = 11205;
constexpr int32_t ErrReadTemporaryAllocatedCount = 11206;
constexpr int32_t ErrReadSpillSize = 11207;

constexpr int32_t InitialGrowBy = 50;

// Reports a field read from a stream under its name, together with the value found, so the refusal
// shows what was wrong.
[[noreturn]] void RaiseField(int32_t Code, std::string_view Field, int64_t Value) {
  throw ETolvanException::CreateFmt(Code, SInvalidPageStoreField, Field, Value);
}

[[noreturn]] void RaiseNotReleased(int32_t Code) {
  throw ETolvanException::Create(Code, SIndexPagesNotReleased);
}

[[noreturn]] void RaiseUnallocated(int32_t Code) {
  throw ETolvanException::Create(Code, SNotReleasedPageAllocated);
}

[[noreturn]] void RaiseIntOverflow() { throw EIntOverflow(std::string(SysConst::SIntOverflow)); }

// Reads sizeof(T) raw bytes into a zero-initialised value and passes Code on to ReadStreamBuffer
// for its errors.
template <class T> T ReadField(TStream& Stream, int32_t Code) {
  T Value{};
  ReadStreamBuffer(&Value, sizeof Value, Stream, Code);
  return Value;
}

template <class T> void WriteField(TStream& Stream, T Value, int32_t Code) {
  WriteStreamBuffer(&Value, sizeof Value, Stream, Code);
}

// An index that is negative or past the bit count reads as clear, so callers can test any number,
// such as -1, without a range check of their own.
bool MapBit(const TTolvanBitsArray& Map, int32_t Index) noexcept {
  return Index >= 0 && Index < Map.BitCount() && GetBit(Index, Map.Bits());
}

// The highest set bit; -1 when none is set.
int32_t HighestSetBit(const TTolvanBitsArray& Map) noexcept {
  // An empty map is answered without a scan.
  if (Map.SetBitCount() == 0)
    return -1;
  // Scans bytes from the last one down and takes bit n as bit n % 8 of byte n / 8; for example
  // byte 3 holding 0x05 gives countl_zero 29, so 31 - 29 = 2 and the result is 3 * 8 + 2 = 26.
  for (int32_t Byte = (Map.BitCount() - 1) / 8; Byte >= 0; --Byte)
    if (const uint8_t B = Map.Bits()[Byte])
      return Byte * 8 + 31 - std::countl_zero(uint32_t(B));
  return -1;
}

} // namespace

// The blocks a loaded store reads into one allocation at most (16 MiB).
constexpr int32_t ImageChunkBlocks = 4096;

// --- TTolvanMemoryPageManager -------------------------------------------------------------------

TTolvanMemoryPageManager::TTolvanMemoryPageManager() : FGrowBy(InitialGrowBy) {
  SetPageSize(uint16_t(MemoryPageSize));
}

// The page objects go first (the base would free them later, but some borrow our blocks).
TTolvanMemoryPageManager::~TTolvanMemoryPageManager() { DiscardPages(); }

// Numbers outside the map, negative ones included, count as not allocated.
bool TTolvanMemoryPageManager::PageAllocated(int32_t PageNo) const {
  return MapBit(FAllocationMap, PageNo);
}

void TTolvanMemoryPageManager::AttachBuffer(TTolvanPage& Page) {
  const int32_t PageNo = Page.PageNo();
  // A number at or past the block count has no block to lend.
  if (PageNo < 0 || PageNo >= int32_t(FBlocks.size()))
    throw ETolvanException::Create(ErrInvalidNewPageNo, SInvalidPageNumber);
  // The page's buffer is the store block itself, so a change made through it lands in the store
  // without any WritePage.
  Page.BorrowBuffer(FBlocks[size_t(PageNo)]);
}

// Blocks first, then the map: each step is undone when the next fails, so Capacity, the map's
// bit count and the blocks always agree.
void TTolvanMemoryPageManager::Grow(int32_t NewCapacity) {
  // Both lengths are kept because a loaded store's blocks point into shared chunks, so the two
  // lists need not have the same length.
  const size_t OldBlocks = FBlocks.size();
  const size_t OldChunks = FChunks.size();
  try {
    // The lists grow geometrically: a store that grows by GrowBy slots at a time would
    // otherwise copy them whole at every step.
    auto Reserve = [](auto& List, size_t Need) {
      if (List.capacity() < Need)
        List.reserve(std::max(Need, List.capacity() * 2));
    };
    // Example: 100 slots needed with room for 64 reserves max(100, 128) = 128.
    Reserve(FBlocks, size_t(NewCapacity));
    // With both lists reserved, only AllocMem can fail inside the loop, and the catch then trims
    // both lists back to their old lengths, freeing the new blocks.
    Reserve(FChunks, OldChunks + (size_t(NewCapacity) - OldBlocks));
    while (FBlocks.size() < size_t(NewCapacity)) {
      // Each grown block is its own allocation, owned by FChunks; FBlocks holds the raw pointer by
      // page number.
      FChunks.emplace_back(static_cast<uint8_t*>(TTolvanMemoryManager::AllocMem(PageSize())));
      FBlocks.push_back(FChunks.back().get());
    }
    // The map grows last and FCapacity changes only after every step has succeeded.
    FAllocationMap.SetSize(NewCapacity);
  } catch (...) {
    FBlocks.resize(OldBlocks);
    FChunks.resize(OldChunks);
    throw;
  }
  FCapacity = NewCapacity;
}

void TTolvanMemoryPageManager::AllocatePage(TTolvanPage& Page) {
  int32_t PageNo;
  // Looks for a clear bit from FFreeHint on.
  if (!FAllocationMap.FindFirst(false, PageNo, FFreeHint)) {
    // The number after the highest one used; an empty store starts at 0, because FHighestPageNo is
    // also 0 when only page 0 was ever used. Example: highest 49 gives 50.
    const int64_t Next = FCapacity > 0 ? int64_t(FHighestPageNo) + 1 : 0;
    // Refusing INT32_MAX keeps PageNo + 1 below within int32_t.
    if (Next >= INT32_MAX)
      RaiseIntOverflow();
    PageNo = int32_t(Next);
  }
  if (MapBit(FAllocationMap, PageNo))
    throw ETolvanException::Create(ErrPageBitAlreadySet, SNotReleasedPageAllocated);
  // Grows to capacity + GrowBy, at least PageNo + 1 and at most INT32_MAX; for example capacity
  // 50, GrowBy 50 and PageNo 50 give 100.
  if (PageNo >= FCapacity)
    Grow(int32_t(std::min<int64_t>(std::max<int64_t>(int64_t(FCapacity) + FGrowBy, PageNo + 1),
                                   INT32_MAX)));
  Page.SetPageNo(PageNo);
  AttachBuffer(Page);
  // The bit is set and counted only once the page has its number and block, so a failed Grow
  // leaves the map unchanged.
  FAllocationMap.SetBit(PageNo, true);
  ++FAllocatedCount;
  // Every bit from the hint up to PageNo was set, or PageNo would have been found first.
  FFreeHint = PageNo + 1;
  FHighestPageNo = std::max(FHighestPageNo, PageNo);
}

// The block is kept: reallocating the number hands back the same block with its old bytes.
void TTolvanMemoryPageManager::FreePage(int32_t PageNo) {
  if (!PageAllocated(PageNo))
    throw ETolvanException::CreateFmt(ErrPageNotAllocated, SPageNotAllocated, PageNo);
  FAllocationMap.SetBit(PageNo, false);
  --FAllocatedCount;
  // Lowering the hint makes the freed number the next one found; for example hint 10 and a free of
  // 3 give hint 3.
  FFreeHint = std::min(FFreeHint, PageNo);
}

// Copies nothing; the page just borrows the number's block.
void TTolvanMemoryPageManager::ReadPage(TTolvanPage& Page) {
  if (!PageAllocated(Page.PageNo()))
    RaiseUnallocated(ErrMemoryReadUnallocated);
  AttachBuffer(Page);
}

void TTolvanMemoryPageManager::WritePage(TTolvanPage& Page) {
  if (!PageAllocated(Page.PageNo()))
    RaiseUnallocated(ErrMemoryWriteUnallocated);
  if (!Page.Buffer())
    throw ETolvanException::Create(ErrNilPageBuffer, SPageBufferIsNil);
  uint8_t* Block = FBlocks[size_t(Page.PageNo())];
  // Only a page with a buffer of its own is copied into the block; one that already borrows it has
  // written there directly.
  if (Page.Buffer() != Block) {
    std::memcpy(Block, Page.Buffer(), PageSize());
    // The committed page borrows its block again: a private copy (made for a split) would
    // otherwise be copied back at every later commit of the page.
    Page.BorrowBuffer(Block);
  }
}

// Swapping with an empty map frees the map's memory as well as clearing it.
void TTolvanMemoryPageManager::ReleaseStore() noexcept {
  FBlocks.clear();
  FBlocks.shrink_to_fit();
  FChunks.clear();
  FChunks.shrink_to_fit();
  TTolvanBitsArray Empty;
  FAllocationMap.Swap(Empty);
  FCapacity = 0;
  FHighestPageNo = 0;
  FFreeHint = 0;
  FAllocatedCount = 0;
}

// The store's own check comes first; the base Close then checks sessions and frees the page
// objects, some of which borrow blocks, before the blocks themselves are freed.
void TTolvanMemoryPageManager::Close() {
  if (FAllocatedCount > 0)
    RaiseNotReleased(ErrMemoryNotReleased);
  TTolvanPageManager::Close();
  ReleaseStore();
}

// Form: capacity, highest number, GrowBy, page size, a zero word, allocated count, map, then
// Capacity blocks of PageSize bytes in number order.
void TTolvanMemoryPageManager::SaveToStream(TStream& Stream) {
  WriteField<int32_t>(Stream, FCapacity, ErrWriteCapacity);
  WriteField<int32_t>(Stream, FHighestPageNo, ErrWriteHighestPageNo);
  WriteField<int32_t>(Stream, FGrowBy, ErrWriteGrowBy);
  WriteField<uint16_t>(Stream, PageSize(), ErrWriteMemoryPageSize);
  WriteField<uint16_t>(Stream, 0, ErrWriteMemoryReserved);
  WriteField<int32_t>(Stream, FAllocatedCount, ErrWriteMemoryAllocatedCount);
  FAllocationMap.SaveToStream(Stream);
  for (int32_t I = 0; I < FCapacity; ++I)
    WriteStreamBuffer(FBlocks[size_t(I)], PageSize(), Stream, ErrWriteBlock);
}

// Nothing read is trusted: every count is checked against what it can be, and the blocks against
// the bytes left before any is allocated. That last check waits for the blocks themselves, so a
// form cut short is reported by the field it was cut in; a damaged Capacity shows earlier, as a
// map of another size.
void TTolvanMemoryPageManager::ReadImage(TStream& Stream, TImage& Image) {
  const int32_t Capacity = ReadField<int32_t>(Stream, ErrReadCapacity);
  if (Capacity < 0)
    RaiseField(ErrReadCapacity, "Capacity", Capacity);
  const int32_t Highest = ReadField<int32_t>(Stream, ErrReadHighestPageNo);
  const int32_t GrowBy = ReadField<int32_t>(Stream, ErrReadGrowBy);
  if (GrowBy < 1 || GrowBy > MaxPageStoreGrowBy)
    RaiseField(ErrReadGrowBy, "GrowBy", GrowBy);
  const uint16_t PageSize = ReadField<uint16_t>(Stream, ErrReadMemoryPageSize);
  if (PageSize != MemoryPageSize)
    RaiseField(ErrReadMemoryPageSize, "PageSize", PageSize);
  // The reserved word is read and ignored.
  ReadField<uint16_t>(Stream, ErrReadMemoryReserved);
  const int32_t Allocated = ReadField<int32_t>(Stream, ErrReadMemoryAllocatedCount);

  // The counts that depend on one another are checked once the map is there, so that each
  // refusal names the field that disagrees with the map.
  Image.Map.LoadFromStream(Stream);
  if (Image.Map.BitCount() != Capacity)
    RaiseField(ErrReadCapacity, "Capacity", Capacity);
  // Highest lies between the highest set bit and Capacity - 1, and both bounds are 0 for an empty
  // store; for example Capacity 100 with bit 70 highest allows 70 to 99.
  if (Highest < std::max(HighestSetBit(Image.Map), 0) || Highest > std::max(Capacity - 1, 0))
    RaiseField(ErrReadHighestPageNo, "HighestPageNo", Highest);
  if (Allocated != Image.Map.SetBitCount())
    RaiseField(ErrReadMemoryAllocatedCount, "AllocatedCount", Allocated);

  // The product is taken in 64 bits, so a large Capacity cannot wrap before the comparison.
  if (int64_t(Capacity) * MemoryPageSize > StreamBytesLeft(Stream))
    RaiseStreamReadError(Stream, int64_t(Capacity) * MemoryPageSize, 0, ErrReadBlock);
  // The blocks lie one after another in the stream: they are read in runs, each into one
  // allocation (a few, not one per block, and not zero-filled first, as the read fills them).
  Image.Blocks.reserve(size_t(Capacity));
  for (int32_t First = 0; First < Capacity; First += ImageChunkBlocks) {
    // Example: Capacity 10000 reads runs of 4096, 4096 and 1808 blocks.
    const int32_t N = std::min(Capacity - First, ImageChunkBlocks);
    const int64_t Bytes = int64_t(N) * PageSize;
    Image.Chunks.emplace_back(static_cast<uint8_t*>(TTolvanMemoryManager::GetMem(Bytes)));
    uint8_t* Chunk = Image.Chunks.back().get();
    ReadStreamBuffer(Chunk, Bytes, Stream, ErrReadBlock);
    for (int32_t I = 0; I < N; ++I)
      Image.Blocks.push_back(Chunk + int64_t(I) * PageSize);
  }
  // The counts are stored only after every block has been read.
  Image.Capacity = Capacity;
  Image.HighestPageNo = Highest;
  Image.GrowBy = GrowBy;
  Image.AllocatedCount = Allocated;
}

// The old page objects go first because they may borrow blocks that the swaps hand to Image, and
// those are freed when Image goes. The free hint restarts at 0 for the new map.
void TTolvanMemoryPageManager::Adopt(TImage& Image) noexcept {
  DiscardPages();
  FAllocationMap.Swap(Image.Map);
  FBlocks.swap(Image.Blocks);
  FChunks.swap(Image.Chunks);
  FCapacity = Image.Capacity;
  FHighestPageNo = Image.HighestPageNo;
  FGrowBy = Image.GrowBy;
  FAllocatedCount = Image.AllocatedCount;
  FFreeHint = 0;
}

void TTolvanMemoryPageManager::LoadFromStream(TStream& Stream) {
  // Loading refuses while numbers are allocated or pages are in use, since page objects could
  // still borrow the blocks being replaced.
  if (FAllocatedCount > 0 || PagesInUse())
    RaiseNotReleased(ErrMemoryNotReleased);
  TImage Image;
  ReadImage(Stream, Image);
  Adopt(Image);
}

// --- TTolvanTemporaryPageManager ----------------------------------------------------------------

TTolvanTemporaryPageManager::TTolvanTemporaryPageManager()
    : FMemoryLimit(std::max(TempPageCacheSize.load(), 0)) {
  SetPageSize(uint16_t(TemporaryPageSize));
}

TTolvanTemporaryPageManager::~TTolvanTemporaryPageManager() { DiscardPages(); }

// Numbers from the limit upward map to consecutive slots from offset 0; for example limit 100 and
// PageNo 103 give 3 * PageSize.
int64_t TTolvanTemporaryPageManager::SpillOffset(int32_t PageNo) const noexcept {
  return (int64_t(PageNo) - FMemoryLimit) * PageSize();
}

bool TTolvanTemporaryPageManager::PageAllocated(int32_t PageNo) const {
  return MapBit(FAllocationMap, PageNo);
}

void TTolvanTemporaryPageManager::AttachBuffer(TTolvanPage& Page) {
  // Below the limit the page borrows the inner block; above it the page gets a buffer of its own.
  if (Page.PageNo() < FMemoryLimit)
    FInnerStore.AttachBuffer(Page);
  else
    Page.AllocBuffer();
}

void TTolvanTemporaryPageManager::AllocatePage(TTolvanPage& Page) {
  // Numbers come from the inner store until the slot count reaches the limit. After that every new
  // number is the next slot count, even when lower numbers have been freed.
  if (FSlotCount < FMemoryLimit) {
    FInnerStore.AllocatePage(Page);
    const int32_t PageNo = Page.PageNo();
    // The inner store may reuse a freed number below FSlotCount, for which the map is already
    // large enough.
    if (PageNo >= FSlotCount) {
      try {
        // When the map cannot grow, the inner allocation is undone and the page's number reset, so
        // the page and both stores are as before.
        FAllocationMap.SetSize(PageNo + 1);
      } catch (...) {
        FInnerStore.FreePage(PageNo);
        Page.FreeBuffer();
        Page.SetPageNo(-1);
        throw;
      }
      FSlotCount = PageNo + 1;
    }
    FAllocationMap.SetBit(PageNo, true);
    ++FAllocatedCount;
    return;
  }
  const int32_t PageNo = FSlotCount;
  // Keeps the spill slot within MaxSpillSlot and PageNo + 1 within int32_t.
  if (int64_t(PageNo) - FMemoryLimit > MaxSpillSlot || PageNo == INT32_MAX)
    RaiseIntOverflow();
  // The spill stream is created on the first spilled number.
  if (!FSpillStream)
    FSpillStream = std::make_unique<TTolvanTemporaryStream>();
  // A page that owns a buffer keeps it; one that borrows a block or has none gets its own.
  if (!(Page.OwnsBuffer() && Page.Buffer()))
    Page.AllocBuffer();
  FAllocationMap.SetSize(PageNo + 1);
  FSlotCount = PageNo + 1;
  FAllocationMap.SetBit(PageNo, true);
  ++FAllocatedCount;
  // Nothing is written to the spill stream here: a slot's bytes reach the stream only through
  // WritePage.
  Page.SetPageNo(PageNo);
}

void TTolvanTemporaryPageManager::FreePage(int32_t PageNo) {
  if (!PageAllocated(PageNo))
    throw ETolvanException::CreateFmt(ErrPageNotAllocated, SPageNotAllocated, PageNo);
  // Both maps are kept in step below the limit.
  if (PageNo < FMemoryLimit)
    FInnerStore.FreePage(PageNo);
  FAllocationMap.SetBit(PageNo, false);
  --FAllocatedCount;
}

void TTolvanTemporaryPageManager::ReadPage(TTolvanPage& Page) {
  const int32_t PageNo = Page.PageNo();
  if (!PageAllocated(PageNo))
    RaiseUnallocated(ErrTemporaryReadUnallocated);
  if (PageNo < FMemoryLimit) {
    FInnerStore.ReadPage(Page);
    return;
  }
  if (!(Page.OwnsBuffer() && Page.Buffer()))
    Page.AllocBuffer();
  // A spilled number with no spill stream cannot be read back.
  if (!FSpillStream)
    throw EReadError(std::string(SysConst::SReadError));
  FSpillStream->Seek(SpillOffset(PageNo), soBeginning);
  FSpillStream->ReadBuffer(Page.Buffer(), PageSize());
  Page.SetUnchecked(true);
}

void TTolvanTemporaryPageManager::WritePage(TTolvanPage& Page) {
  const int32_t PageNo = Page.PageNo();
  if (!PageAllocated(PageNo))
    RaiseUnallocated(ErrTemporaryWriteUnallocated);
  if (PageNo < FMemoryLimit) {
    FInnerStore.WritePage(Page);
    return;
  }
  if (!Page.Buffer())
    throw ETolvanException::Create(ErrNilPageBuffer, SPageBufferIsNil);
  if (!FSpillStream)
    FSpillStream = std::make_unique<TTolvanTemporaryStream>();
  FSpillStream->Seek(SpillOffset(PageNo), soBeginning);
  FSpillStream->WriteBuffer(Page.Buffer(), PageSize());
}

// The outer count covers the inner numbers too, so the inner Close runs only after the base checks
// and page teardown have passed.
void TTolvanTemporaryPageManager::Close() {
  if (FAllocatedCount > 0)
    RaiseNotReleased(ErrTemporaryNotReleased);
  TTolvanPageManager::Close();
  FInnerStore.Close();
  TTolvanBitsArray Empty;
  FAllocationMap.Swap(Empty);
  FSpillStream.reset();
  FSlotCount = 0;
}

// Form: the inner store's whole form, the outer map, slot count, limit, page size, a zero word,
// allocated count, spill size, then the spill bytes.
void TTolvanTemporaryPageManager::SaveToStream(TStream& Stream) {
  FInnerStore.SaveToStream(Stream);
  FAllocationMap.SaveToStream(Stream);
  WriteField<int32_t>(Stream, FSlotCount, ErrWriteSlotCount);
  WriteField<int32_t>(Stream, FMemoryLimit, ErrWriteMemoryLimit);
  WriteField<uint16_t>(Stream, PageSize(), ErrWriteTemporaryPageSize);
  WriteField<uint16_t>(Stream, 0, ErrWriteTemporaryReserved);
  WriteField<int32_t>(Stream, FAllocatedCount, ErrWriteTemporaryAllocatedCount);
  const int64_t SpillSize = FSpillStream ? FSpillStream->Size() : 0;
  WriteField<int64_t>(Stream, SpillSize, ErrWriteSpillSize);
  if (SpillSize > 0) {
    // The copy leaves Stream where it was; the next field follows the bytes.
    const int64_t Start = Stream.Position();
    FSpillStream->SaveToStream(Stream);
    SetStreamPosition(Stream, Start + SpillSize, ErrWriteSpillSize);
  }
}

void TTolvanTemporaryPageManager::LoadFromStream(TStream& Stream) {
  if (FAllocatedCount > 0 || PagesInUse())
    RaiseNotReleased(ErrTemporaryNotReleased);
  // The inner image is read and checked, but it is adopted only at the end.
  TTolvanMemoryPageManager::TImage Inner;
  TTolvanMemoryPageManager::ReadImage(Stream, Inner);
  TTolvanBitsArray Map;
  Map.LoadFromStream(Stream);

  const int32_t SlotCount = ReadField<int32_t>(Stream, ErrReadSlotCount);
  // The slot count must match the outer map's size.
  if (SlotCount < 0 || SlotCount != Map.BitCount())
    RaiseField(ErrReadSlotCount, "SlotCount", SlotCount);
  const int32_t MemoryLimit = ReadField<int32_t>(Stream, ErrReadMemoryLimit);
  // Slots above the limit; for example SlotCount 130 with limit 100 gives 30, and with limit 200
  // gives 0.
  const int64_t Spilled = std::max<int64_t>(int64_t(SlotCount) - MemoryLimit, 0);
  // Matches AllocatePage, which allows PageNo - limit up to MaxSpillSlot, so at most MaxSpillSlot
  // + 1 slots.
  if (MemoryLimit < 0 || Spilled > int64_t(MaxSpillSlot) + 1)
    RaiseField(ErrReadMemoryLimit, "MemoryLimit", MemoryLimit);
  // Below the limit both maps name the same numbers, and the inner one no others.
  const int32_t Shared = std::min(SlotCount, MemoryLimit);
  int32_t SharedSet = 0;
  for (int32_t I = 0; I < Shared; ++I) {
    const bool Outer = GetBit(I, Map.Bits());
    if (Outer != MapBit(Inner.Map, I))
      RaiseField(ErrReadMemoryLimit, "MemoryLimit", MemoryLimit);
    SharedSet += Outer;
  }
  // Any inner bit set outside the shared range shows up as a count that differs.
  if (Inner.Map.SetBitCount() != SharedSet)
    RaiseField(ErrReadMemoryLimit, "MemoryLimit", MemoryLimit);
  const uint16_t PageSize = ReadField<uint16_t>(Stream, ErrReadTemporaryPageSize);
  if (PageSize != TemporaryPageSize)
    RaiseField(ErrReadTemporaryPageSize, "PageSize", PageSize);
  ReadField<uint16_t>(Stream, ErrReadTemporaryReserved);
  const int32_t Allocated = ReadField<int32_t>(Stream, ErrReadTemporaryAllocatedCount);
  if (Allocated != Map.SetBitCount())
    RaiseField(ErrReadTemporaryAllocatedCount, "AllocatedCount", Allocated);
  const int64_t SpillSize = ReadField<int64_t>(Stream, ErrReadSpillSize);
  // A spill stream shorter than every slot is accepted, since slots are written only on WritePage.
  if (SpillSize < 0 || SpillSize > Spilled * TemporaryPageSize)
    RaiseField(ErrReadSpillSize, "N", SpillSize);
  // The bytes are checked to be present before the copy starts.
  if (SpillSize > StreamBytesLeft(Stream))
    RaiseStreamReadError(Stream, SpillSize, 0, ErrReadSpillSize);

  std::unique_ptr<TTolvanTemporaryStream> Spill;
  if (SpillSize > 0) {
    const int64_t Start = Stream.Position();
    Spill = std::make_unique<TTolvanTemporaryStream>();
    Spill->CopyFromStream(Stream, Start, SpillSize);
    SetStreamPosition(Stream, Start + SpillSize, ErrReadSpillSize);
  }

  // Every read and check is done; only from here is the store's state replaced.
  DiscardPages();
  FInnerStore.Adopt(Inner);
  FAllocationMap.Swap(Map);
  FSlotCount = SlotCount;
  FMemoryLimit = MemoryLimit;
  FAllocatedCount = Allocated;
  FSpillStream = std::move(Spill);
}

} // namespace tolvan
