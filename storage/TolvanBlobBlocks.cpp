/*
 * Keeps BLOB values as memory blocks owned by a table of slots, and moves values between those
 * blocks and the streams that edit them. The table hands out references made of a handle, a
 * generation and a marker. A slot's generation moves on whenever its block is freed, so an older
 * reference stops matching, and freed slots are chained for reuse, all under one lock.
 * Record-buffer functions keep a reference in each BLOB column. Opening copies a stored block into
 * a temporary host stream read through a compressed stream, and writing packs the host into a new
 * block behind a prefix holding the block count and the uncompressed size.
 */
#include "storage/TolvanBlobBlocks.h"

#include <string>

#include <exception>

#include "classlib/ByteOrder.h"
#include "classlib/SysUtils.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMemory.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanTempStreams.h"

namespace tolvan {

TTolvanBlobBlockTable::~TTolvanBlobBlockTable() { Clear(); }

void TTolvanBlobBlockTable::Swap(TTolvanBlobBlockTable& Other) noexcept {
  std::lock_guard<TPlatformLock> Guard(FLock);
  FSlots.swap(Other.FSlots);
  std::swap(FFreeHead, Other.FFreeHead);
  std::swap(FLiveCount, Other.FLiveCount);
}

uint8_t* TTolvanBlobBlockTable::NewBlock(int64_t DataSize) {
  // The prefix plus DataSize must stay within MemMaxBlockSize, and the caller owns the block until
  // Add takes it.
  if (DataSize < 0 || DataSize > MemMaxBlockSize - BlobBlockPrefixSize)
    throw ERangeError(std::string(SysConst::SRangeError));
  return static_cast<uint8_t*>(TTolvanMemoryManager::AllocMem(BlobBlockPrefixSize + DataSize));
}

TTolvanBlobReference TTolvanBlobBlockTable::Add(uint8_t* Block) {
  const int64_t Size = TTolvanMemoryManager::GetMemSize(Block);
  if (!Block || Size < BlobBlockPrefixSize)
    throw EInvalidPointer(std::string(SysConst::SInvalidPointer));
  std::lock_guard<TPlatformLock> Guard(FLock);
  // A handle is the slot index plus one, so 0 means none; a slot freed earlier is reused first,
  // with the generation Release moved on.
  uint32_t Handle = FFreeHead;
  if (Handle) {
    FFreeHead = FSlots[Handle - 1].NextFree;
  } else {
    if (FSlots.size() >= UINT32_MAX)
      throw EOutOfMemory(std::string(SysConst::SOutOfMemory));
    FSlots.emplace_back();
    Handle = uint32_t(FSlots.size());
  }
  TSlot& Slot = FSlots[Handle - 1];
  Slot.Block = Block;
  Slot.Size = Size;
  Slot.NextFree = 0;
  ++FLiveCount;
  // From here the table owns the block, and the reference carries the written marker.
  return {Handle, Slot.Generation, BlobWrittenMarker};
}

TTolvanBlobBlockTable::TSlot*
TTolvanBlobBlockTable::Live(const TTolvanBlobReference& Ref) noexcept {
  // The caller holds FLock. A reference taken at generation 5 no longer matches once a release has
  // made the slot's generation 6.
  if (Ref.Handle == 0 || Ref.Handle > FSlots.size())
    return nullptr;
  TSlot& Slot = FSlots[Ref.Handle - 1];
  return Slot.Block && Slot.Generation == Ref.Generation ? &Slot : nullptr;
}

bool TTolvanBlobBlockTable::Free(const TTolvanBlobReference& Ref) noexcept {
  std::lock_guard<TPlatformLock> Guard(FLock);
  TSlot* Slot = Live(Ref);
  // An unknown or stale reference returns false without throwing.
  if (!Slot)
    return false;
  Release(Ref.Handle);
  return true;
}

void TTolvanBlobBlockTable::Release(uint32_t Handle) noexcept {
  TSlot& Slot = FSlots[Handle - 1];
  // The caller holds FLock; the block pointer is left null, which is what Live tests.
  TTolvanMemoryManager::FreeAndNillMemNoRaise(Slot.Block);
  Slot.Size = 0;
  --FLiveCount;
  // A generation that came round again could make a long-stale reference match: the slot
  // retires instead (one slot per 65 535 reuses of it).
  if (Slot.Generation == UINT16_MAX)
    return;
  ++Slot.Generation;
  Slot.NextFree = FFreeHead;
  FFreeHead = Handle;
}

bool TTolvanBlobBlockTable::IsLive(const TTolvanBlobReference& Ref) {
  std::lock_guard<TPlatformLock> Guard(FLock);
  return Live(Ref) != nullptr;
}

int64_t TTolvanBlobBlockTable::LiveCount() {
  std::lock_guard<TPlatformLock> Guard(FLock);
  return FLiveCount;
}

void TTolvanBlobBlockTable::Clear() noexcept {
  std::lock_guard<TPlatformLock> Guard(FLock);
  // Slots stay, with their generations moved on, so no reference handed out matches again.
  for (size_t I = 0; I < FSlots.size(); ++I)
    if (FSlots[I].Block)
      Release(uint32_t(I + 1));
}

// --- values in record buffers ------------------------------------------------------------------

namespace {

const TTolvanFieldDef& BlobColumn(const TTolvanFieldDefs& Defs, int32_t FieldNo) {
  const TTolvanFieldDef& Def = Defs.Items(FieldNo);
  if (!Def.IsBlob())
    throw EInvalidCast(std::string(SysConst::SInvalidCast));
  return Def;
}

// The column's reference as a NULL column holds it: all zero.
void ClearBlobColumn(uint8_t* Buffer, const TTolvanFieldDef& Def, int32_t FieldNo) noexcept {
  StoreBlobReference(Buffer, Def, TTolvanBlobReference{});
  SetFieldNull(Buffer, FieldNo, true);
}

} // namespace

TTolvanBLOBDescriptor BlobValueDescriptor(const TTolvanFieldDef& Def, const uint8_t* Block) {
  // A zero block size is refused before any block is read.
  if (Def.BlobBlockSize() == 0)
    throw ETolvanException::Create(ErrOpenBlobBlockSizeZero, SStreamBlockSizeZero);
  TTolvanBLOBDescriptor Descriptor;
  Descriptor.BlockSize = Def.BlobBlockSize();
  Descriptor.Algorithm = Def.BlobCompressionAlgorithm();
  Descriptor.Mode = Def.BlobCompressionMode();
  if (Block) {
    // The prefix holds a 32-bit block count at byte 0 and the 64-bit uncompressed size at byte 4,
    // both little-endian; with no block, only the column's settings are filled in.
    Descriptor.BlockCount = LoadLE<int32_t>(Block);
    Descriptor.UncompressedSize = LoadLE<int64_t>(Block + 4);
  }
  return Descriptor;
}

std::unique_ptr<TTolvanLocalBLOBStream> OpenBlobValue(TTolvanBlobBlockTable& Blocks,
                                                      TTolvanCursor* Cursor, const uint8_t* Buffer,
                                                      const TTolvanFieldDefs& Defs, int32_t FieldNo,
                                                      TTolvanBlobOpenMode Mode) {
  const TTolvanFieldDef& Def = BlobColumn(Defs, FieldNo);
  TTolvanBLOBDescriptor Descriptor = BlobValueDescriptor(Def, nullptr);
  auto Host = std::make_unique<TTolvanTemporaryStream>();
  // A write, a missing buffer or a NULL column starts from an empty value, and nothing is copied.
  const bool IsNew = Mode == tbmWrite || !Buffer || IsFieldNull(Buffer, FieldNo);
  if (!IsNew) {
    // The bytes are copied while the block cannot be freed under us; the stream then works on
    // its own copy.
    const bool Found =
        Blocks.Read(LoadBlobReference(Buffer, Def), [&](std::span<const uint8_t> Bytes) {
          Descriptor = BlobValueDescriptor(Def, Bytes.data());
          Host->WriteBuffer(Bytes.data() + BlobBlockPrefixSize,
                            int64_t(Bytes.size()) - BlobBlockPrefixSize);
        });
    // A reference the table no longer knows makes the open fail.
    if (!Found)
      throw ETolvanException::Create(ErrOpenBlobNoBlock, SNilPointerOccurred);
    // Rewound so that the compressed stream reads from the start.
    Host->SetPosition(0);
  }
  // Blob keeps a reference to *Host; moving the unique_ptr afterwards does not move the stream, so
  // that reference stays valid.
  auto Blob = std::make_unique<TTolvanCompressedBLOBStream>(*Host, false, IsNew, Descriptor);
  return std::make_unique<TTolvanLocalBLOBStream>(std::move(Host), std::move(Blob), Cursor, Mode,
                                                  FieldNo);
}

void WriteBlobValue(TTolvanBlobBlockTable& Blocks, uint8_t* Buffer, const TTolvanFieldDefs& Defs,
                    int32_t FieldNo, TTolvanLocalBLOBStream& Stream) {
  const TTolvanFieldDef& Def = BlobColumn(Defs, FieldNo);
  // A stream never written or modified leaves the column unchanged.
  if (!Stream.Written() && !Stream.Modified())
    return;
  const bool HadValue = !IsFieldNull(Buffer, FieldNo);
  const TTolvanBlobReference Old =
      HadValue ? LoadBlobReference(Buffer, Def) : TTolvanBlobReference{};
  // Only a block of this edit is ours to free; the stored record's block stays with it.
  const bool FreeOld = HadValue && Old.Marker == BlobWrittenMarker;
  TTolvanCompressedBLOBStream& Blob = Stream.BlobStream();
  // The host is copied below: the last block goes in first.
  Blob.Flush();
  // An empty value is stored as NULL, with no block.
  if (Blob.UncompressedSize() == 0) {
    ClearBlobColumn(Buffer, Def, FieldNo);
    if (FreeOld)
      Blocks.Free(Old);
    return;
  }
  const int64_t BlockCount = Blob.Descriptor().BlockCount;
  // The count must fit the prefix's 32-bit field.
  if (BlockCount < 0 || BlockCount > INT32_MAX)
    throw ERangeError(std::string(SysConst::SRangeError));
  TStream& Host = Stream.Host();
  const int64_t HostSize = Host.GetSize();
  uint8_t* Block = TTolvanBlobBlockTable::NewBlock(HostSize);
  // Until Add has taken the block, the guard holds it, so a throw below leaves the column
  // unchanged.
  TTolvanBlockGuard Guard{Block};
  StoreLE<int32_t>(Block, int32_t(BlockCount));
  StoreLE<int64_t>(Block + 4, Blob.UncompressedSize());
  // The host's position is saved and restored so that the caller's stream ends up where it was.
  const int64_t Position = Host.Position();
  Host.SetPosition(0);
  int64_t Got = 0;
  // Read may return fewer bytes than asked for, so it repeats until the whole host is copied or
  // nothing more comes.
  while (Got < HostSize) {
    const int64_t N = Host.Read(Block + BlobBlockPrefixSize + Got, HostSize - Got);
    if (N <= 0)
      break;
    Got += N;
  }
  Host.SetPosition(Position);
  if (Got != HostSize)
    throw ETolvanException::CreateFmt(ErrWriteBlobShortRead, SCannotReadFromStream, int64_t(0),
                                      HostSize, HostSize, Got);
  const TTolvanBlobReference New = Blocks.Add(Block);
  // The guard is released only after Add has succeeded.
  Guard.Release();
  StoreBlobReference(Buffer, Def, New);
  SetFieldNull(Buffer, FieldNo, false);
  // The old block is freed last, once the column points at the new one, so an earlier failure
  // keeps the old value.
  if (FreeOld)
    Blocks.Free(Old);
}

void FreeBlobValue(TTolvanBlobBlockTable& Blocks, uint8_t* Buffer, const TTolvanFieldDefs& Defs,
                   int32_t FieldNo) {
  const TTolvanFieldDef& Def = BlobColumn(Defs, FieldNo);
  // A NULL column holds no block, so there is nothing to free.
  if (IsFieldNull(Buffer, FieldNo))
    return;
  // A refused reference throws before the column is cleared, so the column still holds it.
  if (!Blocks.Free(LoadBlobReference(Buffer, Def)))
    throw ETolvanException::Create(ErrFreeBlobNoBlock, SNilPointerOccurred);
  ClearBlobColumn(Buffer, Def, FieldNo);
}

namespace {

// Frees the chosen BLOB columns; a refused one does not keep the others from being freed, and
// the first failure passes on at the end.
template <class TChoose>
void FreeBlobColumns(TTolvanBlobBlockTable& Blocks, uint8_t* Buffer, const TTolvanFieldDefs& Defs,
                     TChoose&& Choose) {
  std::exception_ptr First;
  for (int32_t I = 0; I < Defs.Count(); ++I) {
    const TTolvanFieldDef& Def = Defs.Items(I);
    if (!Def.IsBlob() || IsFieldNull(Buffer, I) || !Choose(Def))
      continue;
    try {
      FreeBlobValue(Blocks, Buffer, Defs, I);
    } catch (...) {
      // Only the first failure is kept, and later columns are still freed.
      if (!First)
        First = std::current_exception();
    }
  }
  if (First)
    std::rethrow_exception(First);
}

} // namespace

void FreeAllBlobValues(TTolvanBlobBlockTable& Blocks, uint8_t* Buffer,
                       const TTolvanFieldDefs& Defs) {
  FreeBlobColumns(Blocks, Buffer, Defs, [](const TTolvanFieldDef&) { return true; });
}

void FreeWrittenBlobValues(TTolvanBlobBlockTable& Blocks, uint8_t* Buffer,
                           const TTolvanFieldDefs& Defs) {
  // Only blocks marked as written during this edit are freed; the stored record's blocks stay.
  FreeBlobColumns(Blocks, Buffer, Defs,
                  [&](const TTolvanFieldDef& Def) { return IsBlobWritten(Buffer, Def); });
}

void SetBlobMarks(bool Written, uint8_t* Buffer, const TTolvanFieldDefs& Defs) noexcept {
  for (int32_t I = 0; I < Defs.Count(); ++I) {
    const TTolvanFieldDef& Def = Defs.Items(I);
    if (Def.IsBlob() && !IsFieldNull(Buffer, I))
      SetBlobWritten(Written, Buffer, Def);
  }
}

} // namespace tolvan
