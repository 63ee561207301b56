#include "storage/memory/TolvanTableStream.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <utility>

#include "classlib/ByteOrder.h"
#include "classlib/SysUtils.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanRelease.h"
#include "foundation/TolvanStreams.h"
#include "storage/TolvanTableData.h"
#include "storage/btree/TolvanBTreeCheck.h"
#include "storage/btree/TolvanBTreeIndex.h"

namespace tolvan {

namespace {

constexpr char Signature[4] = {'A', 'C', 'S', '1'};
// The smallest sequence form (a name of length 0): base, id, type and the five values.
constexpr int64_t MinSequenceFormSize = 39;
constexpr int64_t MaxInt32 = std::numeric_limits<int32_t>::max();

[[noreturn]] void RaiseField(int32_t Code, std::string_view Field, int64_t Value) {
  throw ETolvanException::CreateFmt(Code, SInvalidTableStreamField, Field, Value);
}

// Frees a compression output block (run-time heap) on every path.
struct THeapHold {
  void* Block = nullptr;
  ~THeapHold() { std::free(Block); }
};

// A read-only stream over bytes someone else owns: the decompressed body.
class TSpanStream : public TStream {
public:
  TSpanStream(const uint8_t* Data, int64_t Size) : FData(Data), FSize(Size) {}
  int64_t GetSize() override { return FSize; }
  void SetSize(int64_t) override { throw EStreamError("The body stream cannot change size"); }
  int64_t Read(void* Buffer, int64_t Count) override {
    if (Count <= 0 || FPosition < 0 || FPosition >= FSize)
      return 0;
    const int64_t N = std::min(Count, FSize - FPosition);
    std::memcpy(Buffer, FData + FPosition, size_t(N));
    FPosition += N;
    return N;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    int64_t Target = 0;
    if (SeekTarget(FPosition, FSize, Offset, Origin, Target) && Target >= 0)
      FPosition = Target;
    return FPosition;
  }

private:
  const uint8_t* FData;
  int64_t FSize;
  int64_t FPosition = 0;
};

bool HasBlobColumns(const TTolvanFieldDefs& Defs) noexcept {
  for (int32_t I = 0; I < Defs.Count(); ++I)
    if (Defs.Items(I).IsBlob())
      return true;
  return false;
}

// The null bitmap and the columns: the last column's offset plus its size.
int32_t LayoutRecordSize(const TTolvanFieldDefs& Defs) noexcept {
  const int32_t N = Defs.Count();
  if (N == 0)
    return 0;
  const TTolvanFieldDef& Last = Defs.Items(N - 1);
  const int64_t Size = int64_t(Last.BufferOffset()) + Last.DataSize();
  return Size > MaxInt32 ? -1 : int32_t(Size);
}

// Frees an engine block on every path unless released.
struct TBlockHold {
  uint8_t* Block = nullptr;
  ~TBlockHold() {
    if (Block)
      TTolvanMemoryManager::FreeAndNillMemNoRaise(Block);
  }
  uint8_t* Release() noexcept { return std::exchange(Block, nullptr); }
};

void CheckVersion(double Version) {
  const double Max = Release().TableStreamMaxVersion;
  const double Written = Release().TableStreamVersion;
  int32_t Code = 0;
  if (!(Version <= Max))
    Code = ErrTableVersionTooHigh;
  else if (Version < 1.0001)
    Code = ErrTableVersionBelow10001;
  else if (Version < 1.010001)
    Code = ErrTableVersionBelow101;
  else if (Version < 1.020001)
    Code = ErrTableVersionBelow102;
  if (Code)
    throw ETolvanException::CreateFmt(Code, SInvalidVersionNumber, Version, Written);
}

} // namespace

// --- header
// ---------------------------------------------------------------------------------------

void WriteStreamHeader(TStream& Stream, const TTolvanTableStreamInfo& Info) {
  if (Info.Name.size() > size_t(MaxStoredNameLength))
    throw ERangeError(std::string(SysConst::SRangeError));
  uint8_t Header[TableStreamHeaderSize] = {};
  std::memcpy(Header, Signature, 4);
  StoreLE<double>(Header + 4, Info.Version != 0 ? Info.Version : Release().TableStreamVersion);
  StoreLE<int64_t>(Header + 12, Info.RecordCount);
  StoreLE<int64_t>(Header + 20, Info.UncompressedSize);
  StoreLE<int32_t>(Header + 36, Info.Value);
  Header[40] = Info.Algorithm;
  Header[41] = Info.Level == 0 ? 1 : Info.Level;
  Header[42] = uint8_t(Info.Name.size());
  WriteStreamBuffer(Header, TableStreamHeaderSize, Stream, ErrWriteTableHeader);
  if (!Info.Name.empty())
    WriteStreamBuffer(Info.Name.data(), int64_t(Info.Name.size()), Stream, ErrWriteTableName);
  WriteStreamValue<int64_t>(Stream, Info.ObjectIDCounter, ErrWriteTableObjectID);
}

void ReadStreamHeader(TStream& Stream, TTolvanTableStreamInfo& Info) {
  uint8_t Header[TableStreamHeaderSize];
  ReadStreamBuffer(Header, TableStreamHeaderSize, Stream, ErrReadTableHeader);
  if (std::memcmp(Header, Signature, 4) != 0) {
    const size_t N = size_t(std::find(Header, Header + 4, uint8_t(0)) - Header);
    throw ETolvanException::CreateFmt(ErrTableSignature, SInvalidSignature,
                                      AnsiString(reinterpret_cast<const char*>(Header), N),
                                      AnsiString(Signature, 4));
  }
  TTolvanTableStreamInfo Read;
  Read.Version = LoadLE<double>(Header + 4);
  CheckVersion(Read.Version);
  Read.RecordCount = LoadLE<int64_t>(Header + 12);
  if (Read.RecordCount < 0 || Read.RecordCount > MaxInt32)
    RaiseField(ErrTableStreamRecordCount, "RecordCount", Read.RecordCount);
  Read.UncompressedSize = LoadLE<int64_t>(Header + 20);
  Read.Value = LoadLE<int32_t>(Header + 36);
  Read.Algorithm = Header[40];
  if (Read.Algorithm > caPPM)
    RaiseField(ErrTableStreamAlgorithm, "Algorithm", Read.Algorithm);
  Read.Level = Header[41];
  const uint8_t NameLength = Header[42];
  Read.Name.resize(NameLength);
  if (NameLength)
    ReadStreamBuffer(Read.Name.data(), NameLength, Stream, ErrReadTableName);
  Read.ObjectIDCounter = ReadStreamValue<int64_t>(Stream, ErrReadTableObjectID);
  if (Read.ObjectIDCounter < 0 || Read.ObjectIDCounter > MaxInt32)
    RaiseField(ErrTableStreamObjectID, "ObjectID", Read.ObjectIDCounter);
  Read.BodyPosition = Stream.Position();
  Info = std::move(Read);
}

AnsiString ReadTableNameFromStream(TStream& Stream) {
  const int64_t Start = Stream.Position();
  AnsiString Name;
  try {
    uint8_t Header[TableStreamHeaderSize];
    ReadStreamBuffer(Header, TableStreamHeaderSize, Stream, ErrReadTableNameHeader);
    Name.resize(Header[42]);
    if (!Name.empty())
      ReadStreamBuffer(Name.data(), int64_t(Name.size()), Stream, ErrReadTableNameName);
  } catch (const Exception&) {
    Name.clear();
  }
  try {
    Stream.SetPosition(Start);
  } catch (const Exception&) {
  }
  return Name;
}

// --- records
// --------------------------------------------------------------------------------------

void CollectRecordBlobs(TTolvanBlobBlockTable& Blobs, const TTolvanFieldDefs& Defs,
                        int32_t RecordSize, uint8_t* Record, int64_t Position,
                        std::vector<int64_t>& Lengths) {
  Lengths.clear();
  int64_t Next = Position + RecordSize;
  const int32_t N = Defs.Count();
  for (int32_t I = 0; I < N; ++I) {
    const TTolvanFieldDef& Def = Defs.Items(I);
    if (!Def.IsBlob() || IsFieldNull(Record, I))
      continue;
    int64_t Length = -1;
    Blobs.Read(LoadBlobReference(Record, Def), [&](std::span<const uint8_t> Block) {
      Length = int64_t(Block.size()) - BlobBlockPrefixSize;
    });
    if (Length < 0)
      throw ETolvanException::Create(ErrTableStreamNilBlob, SNilPointerOccurred);
    StoreLE<int64_t>(Record + Def.BufferOffset(), Next);
    Lengths.push_back(Length);
    Next += TableStreamBlobHeaderSize + Length;
  }
}

void WriteRecord(TTolvanBlobBlockTable& Blobs, const TTolvanFieldDefs& Defs, int32_t RecordSize,
                 const uint8_t* Record, uint8_t* Scratch, TStream& Stream) {
  if (!HasBlobColumns(Defs)) {
    WriteStreamBuffer(Record, RecordSize, Stream, ErrWriteTableRecordNoBlobs);
    return;
  }
  std::memcpy(Scratch, Record, size_t(RecordSize));
  std::vector<int64_t> Lengths;
  CollectRecordBlobs(Blobs, Defs, RecordSize, Scratch, Stream.Position(), Lengths);
  WriteStreamBuffer(Scratch, RecordSize, Stream, ErrWriteTableRecord);
  const int32_t N = Defs.Count();
  for (int32_t I = 0; I < N; ++I) {
    const TTolvanFieldDef& Def = Defs.Items(I);
    if (!Def.IsBlob() || IsFieldNull(Record, I))
      continue;
    bool Written = false;
    bool Live = Blobs.Read(LoadBlobReference(Record, Def), [&](std::span<const uint8_t> Block) {
      uint8_t Header[TableStreamBlobHeaderSize];
      std::memcpy(Header, Block.data(), BlobBlockPrefixSize);
      StoreLE<int64_t>(Header + BlobBlockPrefixSize, int64_t(Block.size()) - BlobBlockPrefixSize);
      WriteStreamBuffer(Header, TableStreamBlobHeaderSize, Stream, ErrWriteTableBlobHeader);
      WriteStreamBuffer(Block.data() + BlobBlockPrefixSize,
                        int64_t(Block.size()) - BlobBlockPrefixSize, Stream, ErrWriteTableBlobData);
      Written = true;
    });
    if (!Live || !Written)
      throw ETolvanException::Create(ErrTableStreamNilBlob, SNilPointerOccurred);
  }
}

namespace {

// A stored value must read as its column reads it, and be what a writer leaves: the descriptor
// opens over its bytes (block headers that chain, a plain value the bytes hold), the bytes end
// where the value ends (a plain value's length, a compressed value's last block), the stored
// length is the value's, and, compressed, every block decompresses to its length and checksum.
// What a read would refuse later refuses the stream now, with the read's message; a value read
// as another (plain bytes taken for blocks) is refused too.
void CheckBlobValueReads(const TTolvanFieldDef& Def, const uint8_t* Block, int64_t Length) {
  try {
    const TTolvanBLOBDescriptor Descriptor = BlobValueDescriptor(Def, Block);
    TSpanStream Host(Block + BlobBlockPrefixSize, Length);
    TTolvanCompressedBLOBStream Value(Host, false, false, Descriptor);
    int64_t End = Value.UncompressedSize();
    if (Value.Compressed()) {
      const int64_t Blocks = Value.HeaderCount();
      End = Blocks > 0 ? Value.BlockPosition(Blocks - 1) + Value.BlockHeader(Blocks - 1).Span : 0;
    }
    if (End != Length)
      throw ETolvanException::CreateFmt(ErrBLOBDamaged, SInvalidStreamSize, End, Length);
    if (Value.UncompressedSize() != Descriptor.UncompressedSize)
      throw ETolvanException::CreateFmt(ErrBLOBDamaged, SInvalidStreamSize,
                                        Descriptor.UncompressedSize, Value.UncompressedSize());
    if (!Value.Compressed())
      return;
    uint8_t Scratch[4096];
    while (Value.Read(Scratch, sizeof Scratch) > 0) {
    }
  } catch (const ETolvanException& E) {
    throw ETolvanException::Create(ErrTableStreamDamaged, E.Message());
  }
}

} // namespace

void ReadBlobValue(TTolvanBlobBlockTable& Blobs, const TTolvanFieldDef& Def, uint8_t* Record,
                   int64_t Expected, TStream& Stream) {
  const int64_t Stored = LoadLE<int64_t>(Record + Def.BufferOffset());
  if (Stored != Expected)
    RaiseField(ErrTableStreamBlobPosition, "BlobPosition", Stored);
  SetStreamPosition(Stream, Stored, ErrReadTableBlobSeek);
  uint8_t Header[TableStreamBlobHeaderSize];
  ReadStreamBuffer(Header, TableStreamBlobHeaderSize, Stream, ErrReadTableBlobHeader);
  const int64_t Length = LoadLE<int64_t>(Header + BlobBlockPrefixSize);
  if (Length < 0 || Length > StreamBytesLeft(Stream) ||
      Length > int64_t(MemMaxBlockSize) - BlobBlockPrefixSize)
    RaiseField(ErrTableStreamBlobLength, "BlobLength", Length);
  TBlockHold Hold{TTolvanBlobBlockTable::NewBlock(Length)};
  std::memcpy(Hold.Block, Header, BlobBlockPrefixSize);
  ReadStreamBuffer(Hold.Block + BlobBlockPrefixSize, Length, Stream, ErrReadTableBlobData);
  CheckBlobValueReads(Def, Hold.Block, Length);
  TTolvanBlobReference Ref = Blobs.Add(Hold.Block);
  Hold.Release();
  Ref.Marker = BlobStoredMarker;
  StoreBlobReference(Record, Def, Ref);
}

void ReadRecord(TTolvanBlobBlockTable& Blobs, const TTolvanFieldDefs& Defs, int32_t RecordSize,
                uint8_t* Record, TStream& Stream) {
  const int64_t Start = Stream.Position();
  ReadStreamBuffer(Record, RecordSize, Stream, ErrReadTableRecord);
  // A null column's bytes are zero, also when an older writer left other bytes there; a null
  // BLOB column's would otherwise be read as a reference later.
  if (Defs.RecordBufferSize() <= RecordSize)
    ClearNullColumns(Record, Defs);
  if (!HasBlobColumns(Defs))
    return;
  int64_t Next = Start + RecordSize;
  const int32_t N = Defs.Count();
  int32_t Resolved = 0;
  try {
    for (int32_t I = 0; I < N; ++I) {
      const TTolvanFieldDef& Def = Defs.Items(I);
      if (!Def.IsBlob())
        continue;
      if (IsFieldNull(Record, I)) {
        std::memset(Record + Def.BufferOffset(), 0, BlobReferenceSize);
        continue;
      }
      ReadBlobValue(Blobs, Def, Record, Next, Stream);
      ++Resolved;
      Next = Stream.Position();
    }
  } catch (...) {
    // The blocks resolved so far belong to no stored record yet.
    for (int32_t I = 0; I < N && Resolved > 0; ++I) {
      const TTolvanFieldDef& Def = Defs.Items(I);
      if (Def.IsBlob() && !IsFieldNull(Record, I)) {
        Blobs.Free(LoadBlobReference(Record, Def));
        --Resolved;
      }
    }
    throw;
  }
}

void SaveRecords(TTolvanMemoryRecordManager& Records, TTolvanBlobBlockTable& Blobs,
                 const TTolvanFieldDefs& Defs, TStream& Stream) {
  if (Records.RecordCount() <= 0)
    return;
  Records.SaveToStream(Stream);
  const int32_t Size = Records.RecordSize();
  const uint8_t* Block = Records.RecordBlock();
  if (!HasBlobColumns(Defs)) {
    // A record is then written as it lies. (Writes of a record each measure no slower than
    // runs of records: a large copy may bypass the caches.)
    for (int32_t Slot = Records.MinID(); Slot <= Records.MaxID(); ++Slot)
      if (!Records.IsSlotDeleted(Slot))
        WriteStreamBuffer(Block + int64_t(Slot) * Size, Size, Stream, ErrWriteTableRecordNoBlobs);
    return;
  }
  std::vector<uint8_t> Scratch(static_cast<size_t>(Size));
  for (int32_t Slot = Records.MinID(); Slot <= Records.MaxID(); ++Slot) {
    if (Records.IsSlotDeleted(Slot))
      continue;
    WriteRecord(Blobs, Defs, Size, Block + int64_t(Slot) * Size, Scratch.data(), Stream);
  }
}

namespace {

// ClearNullColumns over many records of one layout: the columns' places are looked up once, and
// a record whose null bits are all clear costs a look at its bitmap.
class TNullColumnPlan {
public:
  TNullColumnPlan(const TTolvanFieldDefs& Defs, int32_t RecordSize)
      : FLaid(Defs.RecordBufferSize() <= RecordSize), FBitmapBytes((Defs.Count() + 7) / 8) {
    FColumns.resize(size_t(Defs.Count()));
    for (int32_t I = 0; I < Defs.Count(); ++I) {
      // As ClearNullColumns: only a column that lies inside the fields part is cleared.
      const TTolvanFieldDef& Def = Defs.Items(I);
      const int64_t Offset = Def.BufferOffset(), Size = Def.DataSize();
      if (Size > 0 && Offset >= Defs.NullBitmapSize() && Offset + Size <= Defs.RecordBufferSize())
        FColumns[size_t(I)] = {int32_t(Offset), int32_t(Size)};
    }
  }

  bool Laid() const noexcept { return FLaid; }

  void Clear(uint8_t* Record) const noexcept {
    const int32_t N = int32_t(FColumns.size());
    for (int32_t Byte = 0; Byte < FBitmapBytes; ++Byte) {
      for (uint32_t Bits = Record[Byte]; Bits != 0; Bits &= Bits - 1) {
        const int32_t I = Byte * 8 + std::countr_zero(Bits);
        if (I >= N)
          break;
        const TColumn& C = FColumns[size_t(I)];
        if (C.Size > 0)
          std::memset(Record + C.Offset, 0, size_t(C.Size));
      }
    }
  }

private:
  struct TColumn {
    int32_t Offset = 0;
    int32_t Size = 0; // 0: not laid out, left alone
  };
  std::vector<TColumn> FColumns;
  bool FLaid;
  int32_t FBitmapBytes;
};

} // namespace

namespace {

using TKeyPlanColumn = TTolvanKeyPlanColumn;

std::vector<TKeyPlanColumn> KeyPlan(const TTolvanBTreeKeyRef& KeyRef) {
  std::vector<TKeyPlanColumn> Plan;
  for (int32_t I = 0; I < KeyRef.ColumnTotal(); ++I) {
    const TTolvanBTreeKeyColumn& C = KeyRef.Columns(I);
    Plan.push_back({C.KeyOffset, C.BufferOffset, C.FieldNo, C.Size - 1});
  }
  return Plan;
}

// --- the hashes of the quick acceptance (see CheckLoadedIndexes)

// Whether the index check takes its hashes first for a table of RecordCount records whose keys
// take Strides bytes together: while the full check's keys fit the caches, scattering them costs
// less than the hashes.
bool QuickCheckFits(int64_t RecordCount, int64_t Strides) {
  return RecordCount * Strides > LoadCheckQuickFromBytes.load();
}

// The secret the hashes are keyed by, drawn once per process: the first state of each hash, and
// the odd multiplier every word passes through.
struct TQuickHashKey {
  uint64_t Seed = 0;
  uint64_t Multiplier = 1;
};

const TQuickHashKey& QuickHashKey() {
  static const TQuickHashKey Key = [] {
    uint64_t S = uint64_t(reinterpret_cast<uintptr_t>(&Signature)) * 0x9E3779B97F4A7C15ULL;
    uint64_t M = 0;
    try {
      std::random_device Device;
      S ^= (uint64_t(Device()) << 32) ^ Device();
      M = (uint64_t(Device()) << 32) ^ Device();
    } catch (const std::exception&) {
      // No source of randomness: the address and the clock still vary between runs.
    }
    S ^= uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    // The multiplier also from the seed, through a mixer, where the device gave nothing.
    uint64_t Z = S + 0x9E3779B97F4A7C15ULL;
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBULL;
    return TQuickHashKey{S, (M ^ Z ^ (Z >> 31)) | 1};
  }();
  return Key;
}

// The 128-bit product of (H ^ W) and the secret multiplier, its halves folded. A 64-bit product
// followed by shifts would not do: it carries a change of the top bit alone through unchanged
// whatever the multiplier (2^63 times an odd number is 2^63 modulo 2^64), so that the top bit of
// one word changed with two bits of the next leaves the hash as it was, seed or not; and two
// entries whose last word's top bit changed move the sum by amounts that cancel half the time.
// The high half depends on every bit of the product's factors, the secret one among them.
inline uint64_t FoldWord(uint64_t H, uint64_t W, uint64_t M) noexcept {
  const unsigned __int128 P = static_cast<unsigned __int128>(H ^ W) * M;
  return uint64_t(P) ^ uint64_t(P >> 64);
}

// Folds a column: its null byte F and its N value bytes at P (nil: N zero bytes, a NULL column's),
// every byte in a place of its own. Values of up to seven bytes share one word with F; longer ones
// take whole words, and their last part (up to seven bytes) shares its word with F.
inline uint64_t FoldColumn(uint64_t H, uint8_t F, const uint8_t* P, int32_t N,
                           uint64_t M) noexcept {
  const uint64_t Flag = uint64_t(F) << 56;
  if (N == 4)
    return FoldWord(H, (P ? LoadLE<uint32_t>(P) : 0) | Flag, M);
  int32_t I = 0;
  for (; I + 8 <= N; I += 8)
    H = FoldWord(H, P ? LoadLE<uint64_t>(P + I) : 0, M);
  const int32_t Left = N - I;
  uint64_t W = 0;
  if (P && Left >= 4) {
    // Two overlapping reads put each byte at its own place.
    W = uint64_t(LoadLE<uint32_t>(P + I)) | uint64_t(LoadLE<uint32_t>(P + N - 4))
                                                << (8 * (Left - 4));
  } else if (P) {
    for (int32_t B = 0; B < Left; ++B)
      W |= uint64_t(P[I + B]) << (8 * B);
  }
  return FoldWord(H, W | Flag, M);
}

inline uint64_t NumberHash(const TQuickHashKey& Key, int64_t Number) noexcept {
  return FoldWord(Key.Seed, uint64_t(Number), Key.Multiplier);
}

// The hash of a stored key's bytes, column by column as KeyBytesMatch reads them.
inline uint64_t StoredKeyHash(const std::vector<TKeyPlanColumn>& Plan, const TQuickHashKey& Secret,
                              const uint8_t* Key, int64_t Number) noexcept {
  const uint64_t M = Secret.Multiplier;
  uint64_t H = NumberHash(Secret, Number);
  // The most common keys, one column of four or eight bytes, as FoldColumn folds them.
  if (Plan.size() == 1 && (Plan[0].DataSize == 4 || Plan[0].DataSize == 8)) {
    const uint8_t* P = Key + Plan[0].KeyOffset;
    const uint64_t Flag = uint64_t(P[0]) << 56;
    if (Plan[0].DataSize == 4)
      return FoldWord(H, LoadLE<uint32_t>(P + 1) | Flag, M);
    return FoldWord(FoldWord(H, LoadLE<uint64_t>(P + 1), M), Flag, M);
  }
  for (const TKeyPlanColumn& C : Plan) {
    const uint8_t* P = Key + C.KeyOffset;
    H = FoldColumn(H, P[0], P + 1, C.DataSize, M);
  }
  return H;
}

// The same of the bytes a record's key has: a null byte of 1 and zeros for a NULL column. H is
// the record's NumberHash, the same for every index, so that a record's indexes share it.
inline uint64_t RecordKeyHash(const std::vector<TKeyPlanColumn>& Plan, const TQuickHashKey& Secret,
                              const uint8_t* Record, uint64_t H) noexcept {
  const uint64_t M = Secret.Multiplier;
  if (Plan.size() == 1 && (Plan[0].DataSize == 4 || Plan[0].DataSize == 8)) {
    const TKeyPlanColumn& C = Plan[0];
    const bool Null = GetBit(C.FieldNo, Record);
    const uint8_t* P = Record + C.BufferOffset;
    if (C.DataSize == 4)
      return FoldWord(H, Null ? uint64_t(1) << 56 : LoadLE<uint32_t>(P), M);
    return FoldWord(FoldWord(H, Null ? 0 : LoadLE<uint64_t>(P), M), uint64_t(Null) << 56, M);
  }
  for (const TKeyPlanColumn& C : Plan) {
    const bool Null = GetBit(C.FieldNo, Record);
    H = FoldColumn(H, Null ? 1 : 0, Null ? nullptr : Record + C.BufferOffset, C.DataSize, M);
  }
  return H;
}

} // namespace

void LoadRecords(TTolvanMemoryRecordManager& Records, TTolvanBlobBlockTable& Blobs,
                 const TTolvanFieldDefs& Defs, int64_t RecordCount, TStream& Stream,
                 TTolvanLoadedKeySums* Sums) {
  if (RecordCount <= 0)
    return;
  // Every live slot gets its record below, or the load fails and the store is dropped.
  Records.LoadFromStream(Stream, RecordCount, true);
  const int32_t Size = Records.RecordSize();
  int32_t Position = -1;
  if (Sums)
    Sums->Sums.assign(Sums->Plans.size(), 0);
  const TQuickHashKey Secret = Sums ? QuickHashKey() : TQuickHashKey{};
  // Adds the hashes of the N records from First, numbered from Number on, a run of records at a
  // time: each record's number is hashed once for all its indexes, then each index takes the run.
  const auto Hash = [&](const uint8_t* First, int64_t Number, int32_t N) {
    constexpr int32_t Run = 256;
    uint64_t Numbers[Run];
    for (int32_t From = 0; From < N; From += Run) {
      const int32_t M = std::min(Run, N - From);
      for (int32_t I = 0; I < M; ++I)
        Numbers[I] = NumberHash(Secret, Number + From + I);
      const uint8_t* const Records = First + int64_t(From) * Size;
      for (size_t P = 0; P < Sums->Plans.size(); ++P) {
        uint64_t Sum = 0;
        for (int32_t I = 0; I < M; ++I)
          Sum += RecordKeyHash(Sums->Plans[P], Secret, Records + int64_t(I) * Size, Numbers[I]);
        Sums->Sums[P] += Sum;
      }
    }
  };

  if (!HasBlobColumns(Defs)) {
    // A stored record is then the record's bytes: they go straight into their slots, a batch at
    // a time, so that the null columns are cleared (and the keys hashed) while the batch is
    // still in the cache.
    const TNullColumnPlan Plan(Defs, Size);
    const int32_t Batch = std::max<int32_t>(1, int32_t((int64_t(64) << 10) / Size));
    const uint8_t* const Block = Records.RecordBlock();
    Records.AppendLoadedRecords(RecordCount, Position, [&](uint8_t* First, int32_t N) {
      for (int32_t Done = 0; Done < N; Done += Batch) {
        uint8_t* Part = First + int64_t(Done) * Size;
        const int32_t M = std::min(Batch, N - Done);
        ReadStreamBuffer(Part, int64_t(M) * Size, Stream, ErrReadTableRecord);
        for (int32_t I = 0; I < M && Plan.Laid(); ++I)
          Plan.Clear(Part + int64_t(I) * Size);
        if (Sums)
          Hash(Part, (Part - Block) / Size, M);
      }
    });
    return;
  }
  std::vector<uint8_t> Scratch(static_cast<size_t>(Size));
  for (int64_t I = 0; I < RecordCount; ++I) {
    ReadRecord(Blobs, Defs, Size, Scratch.data(), Stream);
    Records.AppendLoadedRecord(Scratch.data(), Position);
    if (Sums)
      Hash(Scratch.data(), Position, 1);
  }
}

// --- the whole table
// ------------------------------------------------------------------------------

namespace {

void WriteBody(TTolvanTableData& Table, TTolvanMemoryRecordManager* Records,
               TTolvanBlobBlockTable& Blobs, TStream& Body) {
  Table.SaveSequences(Body);
  if (Table.FieldManager())
    Table.FieldManager()->SaveToStream(Body);
  else
    TTolvanFieldDefs().SaveToStream(Body);
  if (Table.ConstraintManager())
    Table.ConstraintManager()->SaveToStream(Body);
  else
    TTolvanConstraintDefs().SaveToStream(Body);
  if (Table.IndexManager())
    Table.IndexManager()->SaveToStream(Body);
  else {
    TTolvanIndexDefs().SaveToStream(Body);
    TTolvanMemoryPageManager().SaveToStream(Body);
  }
  if (Records && Records->RecordCount() > 0 && Table.FieldDefs())
    SaveRecords(*Records, Blobs, *Table.FieldDefs(), Body);
}

// About the bytes WriteBody will write, so that a memory stream is grown once rather than piece
// by piece through the records and pages: the record slots and the page blocks, which are nearly
// all of it. BLOB values are left to ordinary growth.
void ReserveBody(TTolvanTableData& Table, TTolvanMemoryRecordManager* Records, TStream& Body) {
  auto* Memory = dynamic_cast<TTolvanMemoryStream*>(&Body);
  if (!Memory)
    return;
  int64_t Bytes = 4096;
  if (Records && Records->RecordCount() > 0)
    Bytes += Records->RecordCount() * int64_t(Records->RecordSize()) +
             (int64_t(Records->Capacity()) + 7) / 8;
  if (Table.IndexManager())
    if (auto* Pages =
            dynamic_cast<TTolvanMemoryPageManager*>(&Table.IndexManager()->GetPageManager()))
      Bytes += int64_t(Pages->Capacity()) * (Pages->PageSize() + 1);
  const int64_t Target = Memory->Position() + Bytes;
  if (Target > MemMaxBlockSize)
    return;
  // Memory that cannot be had ahead may still be had piece by piece; only a block found damaged
  // (and so gone) is an error of its own.
  const bool HadBlock = Memory->Memory() != nullptr;
  try {
    Memory->Reserve(Target);
  } catch (...) {
    if (HadBlock && !Memory->Memory())
      throw;
  }
}

} // namespace

void SaveTableToStream(TTolvanTableData& Table, TTolvanMemoryRecordManager* Records,
                       TTolvanBlobBlockTable& Blobs, TStream& Stream,
                       TTolvanCompressionAlgorithm Algorithm, uint8_t Level, int32_t Value,
                       int64_t ObjectIDCounter) {
  TTolvanTableStreamInfo Info;
  Info.RecordCount = Records ? Records->RecordCount() : 0;
  Info.Value = Value;
  Info.Algorithm = Algorithm;
  Info.Level = Level;
  Info.Name = Table.TableName();
  Info.ObjectIDCounter = ObjectIDCounter;
  if (Info.Name.size() > size_t(MaxStoredNameLength))
    throw ERangeError(std::string(SysConst::SRangeError));
  if (Algorithm > caPPM)
    RaiseField(ErrTableStreamAlgorithm, "Algorithm", Algorithm);

  const int64_t Start = Stream.Position();
  std::exception_ptr BodyError;
  try {
    WriteStreamHeader(Stream, Info);
    if (Algorithm == caNone) {
      ReserveBody(Table, Records, Stream);
      WriteBody(Table, Records, Blobs, Stream);
    } else {
      TTolvanMemoryStream Body;
      ReserveBody(Table, Records, Body);
      WriteBody(Table, Records, Blobs, Body);
      if (Body.Size() > MaxInt32)
        RaiseField(ErrTableStreamBodySize, "BodySize", Body.Size());
      void* Out = nullptr;
      int32_t OutSize = 0;
      if (!CompressBuffer(Algorithm, Level, Body.Memory(), int32_t(Body.Size()), Out, OutSize))
        throw ETolvanException::CreateFmt(ErrTableStreamCompress, SCompressBufferFailed,
                                          int32_t(Algorithm), int32_t(Level), int32_t(Body.Size()),
                                          OutSize);
      THeapHold Hold{Out};
      Info.UncompressedSize = Body.Size();
      Info.Value = OutSize;
      WriteStreamBuffer(Out, OutSize, Stream, ErrWriteTableRecord);
    }
  } catch (...) {
    BodyError = std::current_exception();
  }

  // The header at the start gets its final sizes on every path; when the body failed, a failure
  // here is dropped so that the body's error is the one reported.
  try {
    const int64_t End = Stream.Position();
    Stream.SetPosition(Start);
    if (Stream.Position() != Start)
      throw ETolvanException::CreateFmt(ErrTableStreamPosition, SCannotSetStreamPosition, Start,
                                        End, Stream.Position());
    WriteStreamHeader(Stream, Info);
    SetStreamPosition(Stream, End, ErrTableStreamPosition);
  } catch (...) {
    if (!BodyError)
      throw;
  }
  if (BodyError)
    std::rethrow_exception(BodyError);
}

namespace {

std::unique_ptr<TTolvanLoadedTable> LoadTableParts(TTolvanTableData& Table, TStream& Stream);

// Whether the index check will take its hashes for RecordCount records (QuickCheckFits); then
// the plans of Loaded's indexes are in its KeySums, so that the records' side is taken as they
// come in.
bool TakeKeyPlans(TTolvanLoadedTable& Loaded, int64_t RecordCount) {
  TTolvanLoadedKeySums& Sums = Loaded.KeySums;
  int64_t Strides = 0;
  try {
    for (int32_t I = 0; I < Loaded.IndexDefs.Count(); ++I) {
      TTolvanBTreeKeyRef KeyRef;
      KeyRef.Build(Loaded.IndexDefs.Items(I), &Loaded.FieldDefs);
      Sums.Plans.push_back(KeyPlan(KeyRef));
      Strides += std::max(KeyRef.KeySize(), 1);
    }
  } catch (const ETolvanException&) {
    // The check meets the definition again and decides.
    Sums.Plans.clear();
  }
  if (Sums.Plans.empty() || !QuickCheckFits(RecordCount, Strides)) {
    Sums.Plans.clear();
    return false;
  }
  return true;
}

// Every column a constraint of the table names (NOT NULL, check, primary or unique key, foreign
// key) is a field of the table: opening the table and checking a record look each one up by its
// id, and one the fields lack would fail every later open or write. A foreign-key action names
// the referencing table's columns, which this stream does not hold.
void CheckConstraintColumns(const TTolvanConstraintDefs& Constraints,
                            const TTolvanFieldDefs& Fields) {
  auto Require = [&Fields](const TTolvanObjectRef& Column) {
    if (!Fields.FindByID(Column.ObjectID()))
      throw ETolvanException::CreateFmt(ErrTableStreamDamaged, SFieldNumberNotFound,
                                        Column.ObjectID());
  };
  for (int32_t I = 0; I < Constraints.Count(); ++I) {
    const TTolvanConstraintDef& Def = Constraints.Items(I);
    switch (Def.ConstraintType()) {
    case tctNotNull:
      Require(static_cast<const TTolvanConstraintDefNotNull&>(Def).Column());
      break;
    case tctCheck:
      Require(static_cast<const TTolvanConstraintDefCheck&>(Def).Column());
      break;
    case tctPrimaryKey:
    case tctUnique:
      for (const TTolvanObjectRef& Column :
           static_cast<const TTolvanConstraintDefUnique&>(Def).Columns())
        Require(Column);
      break;
    case tctForeignKey:
      for (const TTolvanObjectRef& Column :
           static_cast<const TTolvanConstraintDefForeignKey&>(Def).Columns())
        Require(Column);
      break;
    default:
      break;
    }
  }
}

// The index of every primary and unique key is an index of the table: the key's check on a
// write finds it by its id.
void CheckKeyIndexes(const TTolvanConstraintDefs& Constraints, const TTolvanIndexDefs& Indexes) {
  for (int32_t I = 0; I < Constraints.Count(); ++I) {
    const TTolvanConstraintDef& Def = Constraints.Items(I);
    if (Def.ConstraintType() != tctPrimaryKey && Def.ConstraintType() != tctUnique)
      continue;
    const int32_t IndexID = static_cast<const TTolvanConstraintDefUnique&>(Def).Index().ObjectID();
    if (!Indexes.FindByID(IndexID))
      throw ETolvanException::CreateFmt(ErrTableStreamDamaged, SCannotFindIndexById, IndexID);
  }
}

// Every auto-increment column's sequence is among the stream's: an insert draws the column's
// value from it, and a save writes it.
void CheckAutoIncSequences(const TTolvanFieldDefs& Fields,
                           const std::vector<std::unique_ptr<TTolvanSequenceDef>>& Sequences) {
  for (int32_t I = 0; I < Fields.Count(); ++I) {
    const TTolvanFieldDef& Field = Fields.Items(I);
    if (!Field.IsAutoinc())
      continue;
    const int32_t ID = Field.SequenceID();
    if (std::none_of(Sequences.begin(), Sequences.end(),
                     [ID](const auto& Sequence) { return Sequence->ObjectID() == ID; }))
      throw ETolvanException::CreateFmt(ErrTableStreamDamaged, SSequenceNotFound, ID);
  }
}

void ReadBody(TTolvanTableData& Table, TStream& Body, TTolvanLoadedTable& Loaded) {
  const int32_t Count = ReadStreamValue<int32_t>(Body, ErrLoadSequencesCount);
  if (Count < 0 || int64_t(Count) * MinSequenceFormSize > StreamBytesLeft(Body))
    RaiseStoredValueError(Body, Count, ErrLoadSequencesCount);
  Loaded.Sequences.reserve(size_t(Count));
  for (int32_t I = 0; I < Count; ++I) {
    auto Sequence = std::make_unique<TTolvanSequenceDef>();
    Sequence->LoadFromStream(Body);
    Loaded.Sequences.push_back(std::move(Sequence));
  }
  Loaded.FieldDefs.LoadFromStream(Body);
  Loaded.FieldDefs.CalcLayout();
  CheckAutoIncSequences(Loaded.FieldDefs, Loaded.Sequences);
  Loaded.ConstraintDefs.LoadFromStream(Body);
  CheckConstraintColumns(Loaded.ConstraintDefs, Loaded.FieldDefs);
  Loaded.IndexDefs.LoadFromStream(Body);
  CheckIndexDefs(Loaded.IndexDefs, &Loaded.FieldDefs);
  CheckKeyIndexes(Loaded.ConstraintDefs, Loaded.IndexDefs);
  Loaded.PageStore = std::make_unique<TTolvanMemoryPageManager>();
  Loaded.PageStore->LoadFromStream(Body);
  for (int32_t I = 0; I < Loaded.IndexDefs.Count(); ++I) {
    const int32_t Root = Loaded.IndexDefs.Items(I).RootPageNo();
    if (Root != -1 && (Root < 0 || !Loaded.PageStore->PageAllocated(Root)))
      RaiseStoredValueError(Body, Root, ErrIndexRootPageNo);
  }
  Loaded.HasBlobs = HasBlobColumns(Loaded.FieldDefs);
  Loaded.Blobs = std::make_unique<TTolvanBlobBlockTable>();
  const int64_t RecordCount = Loaded.Header.RecordCount;
  if (RecordCount > 0) {
    const int32_t Size = LayoutRecordSize(Loaded.FieldDefs);
    if (Loaded.FieldDefs.Count() == 0 || Size <= 0 || RecordCount * Size > StreamBytesLeft(Body))
      RaiseField(ErrTableStreamLayout, "RecordSize", Size);
    Loaded.Records = std::make_unique<TTolvanMemoryRecordManager>(Table, Size, 0);
    const bool Hashes = TakeKeyPlans(Loaded, RecordCount);
    LoadRecords(*Loaded.Records, *Loaded.Blobs, Loaded.FieldDefs, RecordCount, Body,
                Hashes ? &Loaded.KeySums : nullptr);
  }
}

} // namespace

std::unique_ptr<TTolvanLoadedTable> LoadTableFromStream(TTolvanTableData& Table, TStream& Stream) {
  // The definitions' forms refuse some damage with the class library's errors (a range or
  // overflow check); a damaged table stream is reported as the engine's error throughout.
  try {
    return LoadTableParts(Table, Stream);
  } catch (const ETolvanException&) {
    throw;
  } catch (const Exception& E) {
    // Running out of memory is no damage of the stream: it reaches the caller as itself.
    if (IsAllocationFailure(E))
      throw;
    throw ETolvanException::Create(ErrTableStreamDamaged, E.Message());
  }
}

namespace {

std::unique_ptr<TTolvanLoadedTable> LoadTableParts(TTolvanTableData& Table, TStream& Stream) {
  auto Loaded = std::make_unique<TTolvanLoadedTable>();
  TTolvanLoadedTable& Fresh = *Loaded;
  ReadStreamHeader(Stream, Fresh.Header);
  if (Fresh.Header.Algorithm == caNone) {
    ReadBody(Table, Stream, Fresh);
  } else {
    const int32_t InSize = Fresh.Header.Value;
    if (InSize <= 0 || InSize > StreamBytesLeft(Stream))
      RaiseField(ErrTableStreamCompressedSize, "CompressedSize", InSize);
    const int64_t OutExpected = Fresh.Header.UncompressedSize;
    if (OutExpected <= 0 || OutExpected > MaxInt32)
      RaiseField(ErrTableStreamUncompressedSize, "UncompressedSize", OutExpected);
    TBlockHold In{static_cast<uint8_t*>(TTolvanMemoryManager::GetMem(InSize))};
    ReadStreamBuffer(In.Block, InSize, Stream, ErrReadTableRecord);
    void* Out = nullptr;
    int32_t OutSize = int32_t(OutExpected);
    if (!DecompressBuffer(Fresh.Header.Algorithm, In.Block, InSize, Out, OutSize))
      throw ETolvanException::CreateFmt(ErrTableStreamDecompress, SDecompressBufferFailed,
                                        int32_t(Fresh.Header.Algorithm), InSize, OutSize);
    THeapHold OutHold{Out};
    if (OutSize != OutExpected)
      RaiseField(ErrTableStreamUncompressedSize, "UncompressedSize", OutSize);
    TSpanStream Body(static_cast<const uint8_t*>(Out), OutSize);
    ReadBody(Table, Body, Fresh);
  }
  return Loaded;
}

} // namespace

// --- the check of loaded indexes -----------------------------------------------------------------

// The check reads memory in order. Following the entries in key order, each to its record, would
// read the record block at random: a cache miss or more per entry once the table outgrows the
// cache. So the check goes in two passes: the leaves of each index in key order, each entry's
// record number marked and its stored key put at that number's place in the index's key block
// (this pass is CheckTree's reader of each leaf, in the walk that checks the leaf's order); then
// the records in number order, a run the caches hold at a time, each run compared by one index
// after another with the stored key of each number the index marked, which reads the key blocks
// in order too. Only the marks and the keys' places are written at random, and they are far
// smaller than the records. The key blocks hold at most LoadCheckKeyWindowBytes together (the
// header); each further window of record numbers takes a walk of every leaf chain of its own.
//
// A unique or primary index must also hold no two entries of equal keys, "equal" being exactly
// what its insert refuses (IsKeyUnique: CompareKeys over every column is 0). So two NULL keys are
// equal, as are texts that differ only in case under a case-insensitive column or only behind
// their terminator; keys that a column's order tells apart (case under a case-sensitive column, a
// NULL column beside differing ones) are not. A sound table never holds such a pair, so no stream
// it saves is refused. The keys are in order by then, so equal keys are neighbours, and the walk
// that checks the order compares every pair of neighbours, across leaves too: it tells the entry
// pass, which refuses the pair as it refuses an entry named twice, at the second entry's record
// number in key order (the first of an equal run's entries is the one that may stand).
//
// A table is refused as if its indexes were checked one after another, each whole before the
// next: the first index in definition order that fails gives the error, and within an index a
// damaged tree comes before an entry out of bounds, named twice or of a key equal to the entry's
// before it in a unique index (the first such entry in key order), that before the lowest record
// number whose key disagrees, and that before a wrong entry count.

namespace {

// No session: the loaded pages are all committed.
constexpr int32_t LoadCheckSessionID = -2;

struct TKeyHold {
  uint8_t* Key = nullptr;
  ~TKeyHold() { TTolvanBTreeKeyRef::FreeKey(Key); }
};

[[noreturn]] void RaiseIndexEntry(const TTolvanIndexDef& Def, int64_t Number) {
  throw ETolvanException::CreateFmt(ErrTableStreamIndexEntry, SInvalidTableStreamField,
                                    "Index " + Def.Name(), Number);
}

// Copies a key of N bytes. Most keys are a few columns of a few bytes: two overlapping moves of
// a fixed width cost less than a call that must look at N first.
inline void CopyKey(uint8_t* To, const uint8_t* From, size_t N) noexcept {
  if (N > 16 && N <= 32) {
    std::memcpy(To, From, 16);
    std::memcpy(To + N - 16, From + N - 16, 16);
  } else if (N >= 8 && N <= 16) {
    std::memcpy(To, From, 8);
    std::memcpy(To + N - 8, From + N - 8, 8);
  } else if (N >= 4 && N < 8) {
    std::memcpy(To, From, 4);
    std::memcpy(To + N - 4, From + N - 4, 4);
  } else {
    std::memcpy(To, From, N);
  }
}

// Whether N bytes are equal; for the widths of most text keys, two overlapping words of a fixed
// width each, as CopyKey moves them.
inline bool SameBytes(const uint8_t* A, const uint8_t* B, size_t N) noexcept {
  if (N > 16 && N <= 32)
    return ((LoadLE<uint64_t>(A) ^ LoadLE<uint64_t>(B)) |
            (LoadLE<uint64_t>(A + 8) ^ LoadLE<uint64_t>(B + 8)) |
            (LoadLE<uint64_t>(A + N - 16) ^ LoadLE<uint64_t>(B + N - 16)) |
            (LoadLE<uint64_t>(A + N - 8) ^ LoadLE<uint64_t>(B + N - 8))) == 0;
  if (N >= 8 && N <= 16)
    return ((LoadLE<uint64_t>(A) ^ LoadLE<uint64_t>(B)) |
            (LoadLE<uint64_t>(A + N - 8) ^ LoadLE<uint64_t>(B + N - 8))) == 0;
  return std::memcmp(A, B, N) == 0;
}

// Whether Key holds exactly the bytes MakeKey would make of Record (a NULL column a null byte of
// 1 and zeros). Equal bytes compare equal under every column's order, so True settles an entry;
// False sends it to the comparison by the key's order, which may still find the two equal (text
// that differs only in case, bytes after a terminator).
bool KeyBytesMatch(const std::vector<TKeyPlanColumn>& Plan, const uint8_t* Key,
                   const uint8_t* Record) noexcept {
  for (const TKeyPlanColumn& C : Plan) {
    const uint8_t* P = Key + C.KeyOffset;
    if (GetBit(C.FieldNo, Record)) {
      if (P[0] != 1)
        return false;
      for (int32_t I = 1; I <= C.DataSize; ++I)
        if (P[I] != 0)
          return false;
      continue;
    }
    if (P[0] != 0)
      return false;
    const uint8_t* V = Record + C.BufferOffset;
    switch (C.DataSize) {
    case 4:
      if (LoadLE<uint32_t>(P + 1) != LoadLE<uint32_t>(V))
        return false;
      break;
    case 8:
      if (LoadLE<uint64_t>(P + 1) != LoadLE<uint64_t>(V))
        return false;
      break;
    default:
      if (!SameBytes(P + 1, V, size_t(C.DataSize)))
        return false;
    }
  }
  return true;
}

// One B-tree index under check: its marks, its window of stored keys and what it has found.
struct TIndexCheck {
  TTolvanBTreeIndex* Index = nullptr;
  const TTolvanIndexDef* Def = nullptr;
  int32_t DefNo = 0; // its place among the definitions
  std::vector<TKeyPlanColumn> Plan;
  int64_t Stride = 1;          // the key size, at least 1
  std::vector<uint64_t> Marks; // a bit per record number below the limit
  uint8_t* Keys = nullptr;     // the stored key of each marked number of the window, a key apart
  int64_t Entries = 0;
  bool Unique = false; // a unique or primary index: no two entries of equal keys
  bool Faulty = false; // an entry named a number out of bounds or named one twice, or a repeated
                       // key of a unique index
  int64_t Fault = 0;
  bool Failed = false; // a marked number named no record or a record of another key
  int64_t FailedAt = 0;
  bool Unordered = false; // a run of equal keys is out of record id order
  TKeyHold Made;          // the record's key, made when the bytes differ
};

// Whether the stored key of an index equals the key of Record.
bool KeyMatches(TIndexCheck& Check, const uint8_t* Stored, const uint8_t* Record) {
  if (KeyBytesMatch(Check.Plan, Stored, Record))
    return true;
  const TTolvanBTreeKeyRef& KeyRef = Check.Index->KeyRef();
  KeyRef.MakeKey(Record, Check.Made.Key);
  return KeyRef.CompareKeys(Stored, Check.Made.Key) == 0;
}

// The record numbers of the current window [Lo, Hi); the key of number Lo comes first in each
// index's key block.
struct TKeyWindow {
  int64_t Lo = 0;
  int64_t Hi = 0;
};

// The record number a memory table's leaf entry names: its id's PageNo. Every record of a memory
// table is item 0 of its slot, so an entry with another PageItemNo names none (-1, out of bounds):
// a search for the record's own entry, by its whole id, would never find it.
inline int64_t SlotNumberOf(const uint8_t* Entry, int32_t KeySize) noexcept {
  const int64_t Number = LoadLE<int32_t>(Entry + KeySize);
  return LoadLE<uint16_t>(Entry + KeySize + 4) == 0 ? Number : -1;
}

// The loaded records as the passes read them: in place when the reader says how, else through
// its functions.
class TRecordAccess {
public:
  explicit TRecordAccess(const TTolvanLoadedRecordReader& Reader)
      : FReader(Reader), FDirect(Reader.Direct && Reader.Block), FBlock(Reader.Block),
        FRecordSize(Reader.RecordSize), FLiveLo(Reader.LiveLo), FLiveHi(Reader.LiveHi),
        FDeletedMap(Reader.DeletedMap) {}

  bool Direct() const noexcept { return FDirect; }

  int64_t NumberOf(const uint8_t* Entry, int32_t KeySize) const {
    if (FDirect)
      return SlotNumberOf(Entry, KeySize);
    return FReader.NumberOf(
        TTolvanRecordID{LoadLE<int32_t>(Entry + KeySize), LoadLE<uint16_t>(Entry + KeySize + 4)});
  }

  const uint8_t* RecordAt(int64_t Number) const {
    if (!FDirect)
      return FReader.RecordAt(Number);
    if (Number < FLiveLo || Number > FLiveHi)
      return nullptr;
    if (FDeletedMap && ((FDeletedMap[Number >> 3] >> (Number & 7)) & 1))
      return nullptr;
    return FBlock + Number * FRecordSize;
  }

private:
  const TTolvanLoadedRecordReader& FReader;
  const bool FDirect;
  const uint8_t* const FBlock;
  const int64_t FRecordSize;
  const int64_t FLiveLo;
  const int64_t FLiveHi;
  const uint8_t* const FDeletedMap;
};

// Pass one over one leaf of an index: each entry's key goes to its number's place when the number
// lies in the window. On the first walk (Marking) every number is also bounded by Limit and
// marked; the first one out of bounds or named twice is kept as the fault, and the walk marks
// nothing more.
struct TEntryPass {
  const TRecordAccess& Records;
  TIndexCheck& Check;
  int64_t Limit;
  const TKeyWindow& Window;
  bool Marking;

  // Whether an index's marks and keys outgrow the caches, so that the places a leaf's entries
  // write to are best asked for ahead.
  bool Scattered() const noexcept {
    return (Window.Hi - Window.Lo) * Check.Stride + Limit / 8 > (int64_t(1) << 20);
  }

  // The first walk over a leaf: its entries taken while its order is checked (CheckTree's
  // reader). Once an index has its fault, only the order is checked.
  int32_t FirstLeaf(const TTolvanBTreePage& Page, bool FirstEqualsLast, bool& Unordered) {
    const TTolvanBTreeKeyRef& K = Page.KeyRef();
    const int32_t KeySize = Page.KeySize();
    const int32_t EntrySize = Page.EntrySize();
    const int32_t N = Page.EntryCount();
    const uint8_t* First = Page.EntryPtr(0);
    const bool HasIDs = EntrySize - KeySize >= BTreeLeafDataSize;
    if (Check.Faulty)
      return FirstLeafEntryOutOfOrder(K, First, N, EntrySize, KeySize, HasIDs, Unordered);
    if (!Records.Direct()) {
      // The first entry whose key repeats the one before it, for a unique index.
      int32_t Repeated = -1;
      int32_t At = 0;
      const int32_t Fault = ForEachLeafEntryInOrder(
          K, First, N, EntrySize, KeySize, HasIDs, Unordered,
          [&](const uint8_t*, bool EqualsPrevious) {
            if (Repeated < 0 && Check.Unique && (EqualsPrevious || (At == 0 && FirstEqualsLast)))
              Repeated = At;
            ++At;
          });
      if (Fault < 0)
        Leaf(Page, Repeated);
      return Fault;
    }
    if (Scattered())
      AskAhead(First, N, EntrySize, KeySize);
    // The leaf is walked once for its order and its entries together.
    uint8_t* const Keys = Check.Keys;
    uint64_t* const Marks = Check.Marks.data();
    const int64_t Stride = Check.Stride, Lo = Window.Lo, Hi = Window.Hi, Bound = Limit;
    const bool Unique = Check.Unique;
    bool Pending = FirstEqualsLast; // the first entry repeats the last leaf's last key
    bool Fault = false;
    int64_t FaultNumber = 0;
    const int32_t OutOfOrder = ForEachLeafEntryInOrder(
        K, First, N, EntrySize, KeySize, HasIDs, Unordered,
        [&](const uint8_t* Entry, bool EqualsPrevious) {
          const int64_t Number = SlotNumberOf(Entry, KeySize);
          if (Fault)
            return;
          const uint64_t Bit = uint64_t(1) << (Number & 63);
          if (Number < 0 || Number >= Bound || (Marks[Number >> 6] & Bit) ||
              (Unique && (EqualsPrevious || std::exchange(Pending, false)))) {
            Fault = true;
            FaultNumber = Number;
            return;
          }
          Marks[Number >> 6] |= Bit;
          if (Number >= Lo && Number < Hi)
            CopyKey(Keys + (Number - Lo) * Stride, Entry, size_t(KeySize));
        });
    if (Fault) {
      Check.Faulty = true;
      Check.Fault = FaultNumber;
    } else
      Check.Entries += N;
    return OutOfOrder;
  }

  // Asks for the marks and key places of a leaf's entries ahead: the leaf's misses then overlap
  // rather than come one after another.
  void AskAhead(const uint8_t* Entry, int32_t N, int32_t EntrySize, int32_t KeySize) const {
    for (int32_t I = 0; I < N; ++I, Entry += EntrySize) {
      const int64_t Number = Records.NumberOf(Entry, KeySize);
      if (Marking && Number >= 0 && Number < Limit)
        __builtin_prefetch(&Check.Marks[size_t(Number / 64)], 1);
      if (Number >= Window.Lo && Number < Window.Hi)
        __builtin_prefetch(Check.Keys + (Number - Window.Lo) * Check.Stride, 1);
    }
  }

  // A walk over a leaf whose order is known: a later window's, or one through the reader's
  // functions. Repeated: the first entry whose key repeats the one before it in a unique index,
  // a fault as an entry named twice is (-1: none).
  void Leaf(const TTolvanBTreePage& Page, int32_t Repeated = -1) {
    if (Check.Faulty)
      return;
    const int32_t KeySize = Page.KeySize();
    const int32_t EntrySize = Page.EntrySize();
    const int32_t N = Page.EntryCount();
    const uint8_t* First = Page.EntryPtr(0);
    if (Scattered())
      AskAhead(First, N, EntrySize, KeySize);
    const uint8_t* Entry = First;
    for (int32_t I = 0; I < N; ++I, Entry += EntrySize) {
      const int64_t Number = Records.NumberOf(Entry, KeySize);
      if (I == Repeated) {
        Check.Faulty = true;
        Check.Fault = Number;
        return;
      }
      if (!Take(Number, Entry, KeySize))
        return;
    }
    if (Marking)
      Check.Entries += N;
  }

  // One entry: False when it is the fault.
  bool Take(int64_t Number, const uint8_t* Entry, int32_t KeySize) {
    if (Marking) {
      uint64_t* Word = Number >= 0 && Number < Limit ? &Check.Marks[size_t(Number / 64)] : nullptr;
      const uint64_t Bit = uint64_t(1) << (Number & 63);
      if (!Word || (*Word & Bit)) {
        Check.Faulty = true;
        Check.Fault = Number;
        return false;
      }
      *Word |= Bit;
    }
    if (Number >= Window.Lo && Number < Window.Hi)
      CopyKey(Check.Keys + (Number - Window.Lo) * Check.Stride, Entry, size_t(KeySize));
    return true;
  }
};

// A later window's walk along the leaf chain of a tree CheckTree passed: it reaches every leaf
// once, in key order, and ends.
void WalkLeaves(TTolvanBTree& Tree, TEntryPass& Pass) {
  int32_t PageNo = Tree.RootPageNo();
  for (;;) {
    TTolvanBTreePage Page = Tree.GetBTreePage(LoadCheckSessionID, PageNo);
    if (Page.IsLeaf())
      break;
    PageNo = Page.ChildAt(0);
  }
  while (PageNo != -1) {
    TTolvanBTreePage Leaf = Tree.GetBTreePage(LoadCheckSessionID, PageNo);
    Pass.Leaf(Leaf);
    PageNo = Leaf.NextPageNo();
  }
}

// One index's share of pass two over the marks of words [From, To): each marked number names a
// stored record whose key equals the stored one. False, with the failure noted, at the first
// number that fails. Same (the key's bytes equal the record's, an exact but partial test) settles
// most entries without a call; KeyMatches decides the rest.
template <class TSame>
bool CompareMarked(const TRecordAccess& Records, TIndexCheck& Check, const TKeyWindow& Window,
                   int64_t From, int64_t To, TSame Same) {
  const uint64_t* const Marks = Check.Marks.data();
  const uint8_t* const Keys = Check.Keys;
  const int64_t Stride = Check.Stride, Lo = Window.Lo;
  for (int64_t W = From; W < To; ++W)
    for (uint64_t Bits = Marks[W]; Bits != 0; Bits &= Bits - 1) {
      const int64_t Number = W * 64 + std::countr_zero(Bits);
      const uint8_t* Record = Records.RecordAt(Number);
      const uint8_t* Stored = Keys + (Number - Lo) * Stride;
      if (Record && (Same(Stored, Record) || KeyMatches(Check, Stored, Record)))
        continue;
      Check.Failed = true;
      Check.FailedAt = Number;
      return false;
    }
  return true;
}

// CompareMarked for a key of one column, whose value in a record is not NULL and has Width bytes
// (0: C.DataSize).
template <int32_t Width>
bool CompareMarkedColumn(const TRecordAccess& Records, TIndexCheck& Check, const TKeyWindow& Window,
                         int64_t From, int64_t To) {
  const TKeyPlanColumn C = Check.Plan[0];
  const uint32_t NullByte = uint32_t(C.FieldNo) >> 3, NullBit = uint32_t(C.FieldNo) & 7;
  return CompareMarked(Records, Check, Window, From, To,
                       [&](const uint8_t* Stored, const uint8_t* Record) {
                         const uint8_t* P = Stored + C.KeyOffset;
                         const uint8_t* V = Record + C.BufferOffset;
                         if (P[0] != 0 || ((Record[NullByte] >> NullBit) & 1))
                           return false;
                         if constexpr (Width == 4)
                           return LoadLE<uint32_t>(P + 1) == LoadLE<uint32_t>(V);
                         else if constexpr (Width == 8)
                           return LoadLE<uint64_t>(P + 1) == LoadLE<uint64_t>(V);
                         else
                           return SameBytes(P + 1, V, size_t(C.DataSize));
                       });
}

bool CompareMarkedOf(const TRecordAccess& Records, TIndexCheck& Check, const TKeyWindow& Window,
                     int64_t From, int64_t To) {
  if (Check.Plan.size() == 1) {
    switch (Check.Plan[0].DataSize) {
    case 4:
      return CompareMarkedColumn<4>(Records, Check, Window, From, To);
    case 8:
      return CompareMarkedColumn<8>(Records, Check, Window, From, To);
    default:
      return CompareMarkedColumn<0>(Records, Check, Window, From, To);
    }
  }
  return CompareMarked(Records, Check, Window, From, To,
                       [](const uint8_t*, const uint8_t*) { return false; });
}

// Pass two through the reader's functions, which are asked for ascending numbers only: each
// record once, for all the indexes that marked it.
void CompareWindowRecordsInOrder(const TRecordAccess& Records, const TKeyWindow& Window,
                                 std::vector<TIndexCheck*>& Active) {
  for (int64_t W = Window.Lo / 64; W * 64 < Window.Hi && !Active.empty(); ++W) {
    uint64_t Any = 0;
    for (const TIndexCheck* Check : Active)
      Any |= Check->Marks[size_t(W)];
    for (; Any != 0; Any &= Any - 1) {
      const int64_t Number = W * 64 + std::countr_zero(Any);
      const uint8_t* Record = Records.RecordAt(Number);
      const uint64_t Bit = uint64_t(1) << (Number & 63);
      for (size_t I = 0; I < Active.size();) {
        TIndexCheck& Check = *Active[I];
        if ((Check.Marks[size_t(W)] & Bit) &&
            (!Record ||
             !KeyMatches(Check, Check.Keys + (Number - Window.Lo) * Check.Stride, Record))) {
          Check.Failed = true;
          Check.FailedAt = Number;
          Active.erase(Active.begin() + std::ptrdiff_t(I));
          continue;
        }
        ++I;
      }
    }
  }
}

// Pass two, over the records of the window in number order, for all the indexes in Active (those
// without a fault or a failure). Records that lie in place go by in runs the caches hold, each
// run read by one index after another, so that each index's comparison is one tight loop. An
// index that fails is noted and leaves Active.
void CompareWindowRecords(const TRecordAccess& Records, const TKeyWindow& Window,
                          std::vector<TIndexCheck*>& Active) {
  if (!Records.Direct()) {
    CompareWindowRecordsInOrder(Records, Window, Active);
    return;
  }
  // Words of marks per run: 512 records, which with their keys stay in the second-level cache.
  constexpr int64_t RunWords = 8;
  const int64_t End = (Window.Hi + 63) / 64;
  for (int64_t W = Window.Lo / 64; W < End && !Active.empty(); W += RunWords) {
    const int64_t To = std::min(W + RunWords, End);
    for (size_t I = 0; I < Active.size();) {
      if (!CompareMarkedOf(Records, *Active[I], Window, W, To)) {
        Active.erase(Active.begin() + std::ptrdiff_t(I));
        continue;
      }
      ++I;
    }
  }
}

// The error of the first index that failed, in the order a check of one index after another
// would have met it; nothing when all passed.
void RaiseFirstFailure(const std::vector<TIndexCheck>& Checks, size_t Count, int64_t RecordCount,
                       const std::exception_ptr& TreeError) {
  for (size_t I = 0; I < Count; ++I) {
    const TIndexCheck& Check = Checks[I];
    if (Check.Faulty)
      RaiseIndexEntry(*Check.Def, Check.Fault);
    if (Check.Failed)
      RaiseIndexEntry(*Check.Def, Check.FailedAt);
    if (Check.Entries != RecordCount)
      RaiseIndexEntry(*Check.Def, Check.Entries);
  }
  if (TreeError)
    std::rethrow_exception(TreeError);
}

// --- the quick acceptance
//
// Most streams are sound, and for them the check above does more than it must: it puts every
// stored key at its record's place, and that scatters writes over a block as large as all the
// keys. The quick pass proves the same of a sound stream without the block. It walks each tree as
// the first pass does (the structure, the order, each entry's number bounded and marked once) and
// adds up a hash of (number, key bytes) over the entries; then it walks the records in number
// order, requires each index's marks to be exactly the live records, and adds up the same hash of
// (number, the bytes the record's key would have) per index. Equal sums mean, but for a chance of
// about 2^-64 per index (the hash is keyed by a secret drawn once per process, so a stream cannot
// be made to meet it), that every entry holds its record's key bytes. Anything else (a damaged
// tree, a fault, a repeated key in a unique index, a difference in the sums, keys that compare
// equal though their bytes differ) sends the table to the full check, which decides and names
// the error, so both give the same answer for every stream.

// The live record numbers among [W * 64, W * 64 + 64), a bit each.
uint64_t LiveWord(const TTolvanLoadedRecordReader& Reader, int64_t W) noexcept {
  const int64_t First = W * 64, Last = First + 63;
  if (Last < Reader.LiveLo || First > Reader.LiveHi)
    return 0;
  uint64_t Live = ~uint64_t(0);
  if (First < Reader.LiveLo)
    Live &= ~uint64_t(0) << (Reader.LiveLo - First);
  if (Last > Reader.LiveHi)
    Live &= ~uint64_t(0) >> (Last - Reader.LiveHi);
  if (Reader.DeletedMap) {
    // Only the map's bytes up to the last live number's are read: the map reaches that far.
    uint64_t Deleted = 0;
    const int64_t Bytes = std::min<int64_t>(8, Reader.LiveHi / 8 - W * 8 + 1);
    for (int64_t B = 0; B < Bytes; ++B)
      Deleted |= uint64_t(Reader.DeletedMap[W * 8 + B]) << (8 * B);
    Live &= ~Deleted;
  }
  return Live;
}

struct TQuickSums {
  uint64_t Stored = 0;
  uint64_t Made = 0;
};

// True when the quick pass accepts every index; the checks' marks, counts and order flags are
// then those of the full check. False sends the table to the full check (after ResetChecks).
bool QuickCheckPasses(std::vector<TIndexCheck>& Checks, const TTolvanLoadedRecordReader& Reader,
                      int64_t RecordCount, int64_t Limit) {
  const TQuickHashKey& Secret = QuickHashKey();
  const int64_t Words = (Limit + 63) / 64;
  std::vector<TQuickSums> Sums(Checks.size());
  std::vector<bool> Pages; // of the trees walked so far: no two trees share one
  for (size_t I = 0; I < Checks.size(); ++I) {
    TIndexCheck& Check = Checks[I];
    Check.Marks.assign(size_t(Words), 0);
    uint64_t* const Marks = Check.Marks.data();
    uint64_t Sum = 0;
    bool Fault = false;
    try {
      Check.Unordered =
          CheckTree(Check.Index->Tree(), LoadCheckSessionID,
                    [&](const TTolvanBTreePage& Page, bool FirstEqualsLast, bool& Unordered) {
                      const int32_t KeySize = Page.KeySize();
                      const int32_t EntrySize = Page.EntrySize();
                      const int32_t N = Page.EntryCount();
                      const bool HasIDs = EntrySize - KeySize >= BTreeLeafDataSize;
                      const bool Unique = Check.Unique;
                      if (Fault || !HasIDs || (Unique && FirstEqualsLast)) {
                        Fault = true;
                        return FirstLeafEntryOutOfOrder(Page.KeyRef(), Page.EntryPtr(0), N,
                                                        EntrySize, KeySize, HasIDs, Unordered);
                      }
                      const int32_t OutOfOrder = ForEachLeafEntryInOrder(
                          Page.KeyRef(), Page.EntryPtr(0), N, EntrySize, KeySize, HasIDs, Unordered,
                          [&](const uint8_t* Entry, bool EqualsPrevious) {
                            const int64_t Number = SlotNumberOf(Entry, KeySize);
                            const uint64_t Bit = uint64_t(1) << (Number & 63);
                            if (Number < 0 || Number >= Limit || (Marks[Number >> 6] & Bit) ||
                                (Unique && EqualsPrevious)) {
                              Fault = true;
                              return;
                            }
                            Marks[Number >> 6] |= Bit;
                            Sum += StoredKeyHash(Check.Plan, Secret, Entry, Number);
                          });
                      Check.Entries += N;
                      return OutOfOrder;
                    },
                    &Pages);
    } catch (const ETolvanException&) {
      return false;
    }
    if (Fault || Check.Entries != RecordCount)
      return false;
    Sums[I].Stored = Sum;
  }
  // The records' side as the load took it, where it was taken by the same plans.
  const TTolvanLoadedKeySums* Taken = Reader.KeySums;
  if (Taken && Taken->Plans.size() == Taken->Sums.size() && !Taken->Plans.empty()) {
    bool Same = true;
    for (const TIndexCheck& Check : Checks)
      Same = Same && size_t(Check.DefNo) < Taken->Plans.size() &&
             Taken->Plans[size_t(Check.DefNo)] == Check.Plan;
    if (Same) {
      for (int64_t W = 0; W < Words; ++W) {
        const uint64_t Live = LiveWord(Reader, W);
        for (const TIndexCheck& Check : Checks)
          if (Check.Marks[size_t(W)] != Live)
            return false;
      }
      for (size_t I = 0; I < Checks.size(); ++I)
        if (Sums[I].Stored != Taken->Sums[size_t(Checks[I].DefNo)])
          return false;
      return true;
    }
  }
  // The records in runs of 512, each run read by one index after another while it is cached.
  constexpr int64_t RunWords = 8;
  uint64_t Live[RunWords];
  for (int64_t W = 0; W < Words; W += RunWords) {
    const int64_t To = std::min(W + RunWords, Words);
    for (int64_t V = W; V < To; ++V)
      Live[V - W] = LiveWord(Reader, V);
    for (size_t I = 0; I < Checks.size(); ++I) {
      const TIndexCheck& Check = Checks[I];
      uint64_t Made = 0;
      for (int64_t V = W; V < To; ++V) {
        if (Check.Marks[size_t(V)] != Live[V - W])
          return false;
        for (uint64_t Bits = Live[V - W]; Bits != 0; Bits &= Bits - 1) {
          const int64_t Number = V * 64 + std::countr_zero(Bits);
          Made += RecordKeyHash(Check.Plan, Secret, Reader.Block + Number * Reader.RecordSize,
                                NumberHash(Secret, Number));
        }
      }
      Sums[I].Made += Made;
    }
  }
  for (const TQuickSums& S : Sums)
    if (S.Stored != S.Made)
      return false;
  return true;
}

// A stream written before equal keys were kept in record id order brings them in any order.
void OrderEqualKeyRuns(std::vector<TIndexCheck>& Checks) {
  for (TIndexCheck& Check : Checks)
    if (Check.Unordered)
      Check.Index->Tree().OrderEqualKeyRuns(LoadCheckSessionID);
}

// Puts the checks back as the full check expects to find them.
void ResetChecks(std::vector<TIndexCheck>& Checks) {
  for (TIndexCheck& Check : Checks) {
    Check.Entries = 0;
    Check.Unordered = false;
  }
}

} // namespace

void CheckLoadedIndexes(TTolvanBaseIndexManager& Indexes, int64_t RecordCount, int64_t NumberLimit,
                        const TTolvanLoadedRecordReader& Reader) {
  TTolvanIndexDefs& Defs = Indexes.IndexDefs();
  std::vector<TIndexCheck> Checks;
  Checks.reserve(size_t(Defs.Count()));
  for (int32_t I = 0; I < Defs.Count(); ++I) {
    const TTolvanIndexDef& Def = Defs.Items(I);
    auto* Index = dynamic_cast<TTolvanBTreeIndex*>(&Indexes.GetIndex(Def.ObjectID()));
    if (!Index)
      continue;
    TIndexCheck& Check = Checks.emplace_back();
    Check.Index = Index;
    Check.Def = &Def;
    Check.DefNo = I;
    Check.Unique = Def.Unique() || Def.Primary();
    Check.Plan = KeyPlan(Index->KeyRef());
    Check.Stride = std::max(Index->KeyRef().KeySize(), 1);
    Check.Made.Key = Index->KeyRef().AllocKey();
  }
  if (Checks.empty())
    return;

  const TRecordAccess Records(Reader);
  const int64_t Limit = std::max<int64_t>(NumberLimit, 0);
  int64_t Strides = 0;
  for (const TIndexCheck& Check : Checks)
    Strides += Check.Stride;
  if (Records.Direct() && (Reader.KeySums || QuickCheckFits(RecordCount, Strides))) {
    if (QuickCheckPasses(Checks, Reader, RecordCount, Limit)) {
      LoadCheckQuickAccepted.fetch_add(1, std::memory_order_relaxed);
      OrderEqualKeyRuns(Checks);
      return;
    }
    ResetChecks(Checks);
  }
  // Whole words of marks per window, so that each window starts at a word. Each further window
  // walks every leaf again, so there are few however large the keys.
  const int64_t Words = (Limit + 63) / 64;
  const int64_t WindowBytes = std::max(LoadCheckKeyWindowBytes.load(), (Limit * Strides + 3) / 4);
  const int64_t Span =
      64 * std::clamp<int64_t>((WindowBytes / Strides + 63) / 64, 1, std::max<int64_t>(Words, 1));
  // One block for every index's keys; its bytes are never read before they are written.
  TKeyHold KeyBlock;
  KeyBlock.Key = static_cast<uint8_t*>(TTolvanMemoryManager::GetMem(Span * Strides));
  int64_t Offset = 0;
  for (TIndexCheck& Check : Checks) {
    Check.Marks.assign(size_t(Words), 0);
    Check.Keys = KeyBlock.Key + Offset;
    Offset += Span * Check.Stride;
  }

  TKeyWindow Window{0, std::min(Span, Limit)};
  // The trees and the first window's keys. A tree that fails its check ends this: the indexes
  // before it are checked to the end, and the tree's error stands only if they all pass.
  size_t Checked = 0;
  std::exception_ptr TreeError;
  // Every tree's pages are its own: a page an earlier tree reached fails the later tree.
  std::vector<bool> Taken;
  for (; Checked < Checks.size(); ++Checked) {
    TIndexCheck& Check = Checks[Checked];
    TEntryPass First{Records, Check, Limit, Window, true};
    try {
      Check.Unordered =
          CheckTree(Check.Index->Tree(), LoadCheckSessionID,
                    [&First](const TTolvanBTreePage& Leaf, bool FirstEqualsLast, bool& Unordered) {
                      return First.FirstLeaf(Leaf, FirstEqualsLast, Unordered);
                    },
                    &Taken);
    } catch (...) {
      TreeError = std::current_exception();
      break;
    }
  }

  std::vector<TIndexCheck*> Active;
  for (size_t I = 0; I < Checked; ++I)
    if (!Checks[I].Faulty && Checks[I].Index->Tree().RootPageNo() != -1)
      Active.push_back(&Checks[I]);
  for (;;) {
    CompareWindowRecords(Records, Window, Active);
    Window.Lo += Span;
    if (Window.Lo >= Limit || Active.empty())
      break;
    Window.Hi = std::min(Window.Lo + Span, Limit);
    for (TIndexCheck* Check : Active) {
      TEntryPass Later{Records, *Check, Limit, Window, false};
      WalkLeaves(Check->Index->Tree(), Later);
    }
  }
  RaiseFirstFailure(Checks, Checked, RecordCount, TreeError);
  OrderEqualKeyRuns(Checks);
}

} // namespace tolvan
