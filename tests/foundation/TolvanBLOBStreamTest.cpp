/*
 * Tests a stream that keeps one value inside a host stream from a start offset, either as plain
 * bytes or as a chain of compressed blocks, each behind a 20-byte header. The value is described
 * by a 32-byte descriptor that the caller stores and loads back. The helpers build sample data,
 * read the host's raw bytes and walk the header chain, so a test can check the stored layout
 * without the stream and damage chosen header or data bytes. Most tests write a value, reopen it
 * from the descriptor's stored form and read it back. A randomized test drives the stream and a
 * byte-vector model with the same calls and checks that they agree after every step.
 */
#include "foundation/TolvanBLOBStream.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "foundation/TolvanExcept.h"
#include "foundation/TolvanPPM.h"
#include "foundation/TolvanTempStreams.h"

using namespace tolvan;

namespace {

using TBytes = std::vector<uint8_t>;
using TBLOB = TTolvanCompressedBLOBStream;

// The native code of the ETolvanException that Fn raises; 0 when it raises none.
int32_t RaisedCode(const std::function<void()>& Fn) {
  // Only ETolvanException is caught, so any other exception still fails the test. A raised
  // exception whose native code is 0 looks the same as no exception at all.
  try {
    Fn();
  } catch (const ETolvanException& E) {
    return E.NativeError();
  }
  return 0;
}

// Text-like bytes: they compress, but not to nothing.
TBytes Sample(size_t N, uint32_t Seed) {
  // There are eight fragments, so X % 8 picks one evenly. The longest is 7 bytes, and one optional
  // extra byte follows it, which is why the reserve adds 8.
  static constexpr std::string_view Words[] = {"alpha ", "beta ",   "gamma ", "delta ",
                                               "x",      "record ", "0042;",  "\n"};
  TBytes R;
  R.reserve(N + 8);
  // Setting the low bit keeps the xorshift state nonzero; a state of 0 would stay 0 and repeat one
  // fragment forever.
  uint32_t X = Seed | 1;
  while (R.size() < N) {
    X ^= X << 13;
    X ^= X >> 17;
    X ^= X << 5;
    const std::string_view W = Words[X % std::size(Words)];
    R.insert(R.end(), W.begin(), W.end());
    // When bit 8 is set, a byte taken from the top of the state is mixed in, so the data is not
    // made only of the fragments and compresses less.
    if (X & 0x100)
      R.push_back(uint8_t(X >> 24));
  }
  // The last fragment can overshoot N, and this trims it to exactly N bytes.
  R.resize(N);
  return R;
}

// Reads the whole host from offset 0, including any prefix before the value's start offset. It
// leaves the host's position at its end.
TBytes HostBytes(TStream& Host) {
  TBytes R(size_t(Host.Size()));
  Host.SetPosition(0);
  EXPECT_EQ(Host.Read(R.data(), int64_t(R.size())), int64_t(R.size()));
  return R;
}

// Reads through the stream over its own size and leaves the stream's position at the end. Some
// later checks rely on that position.
TBytes ReadAll(TStream& S) {
  TBytes R(size_t(S.Size()));
  S.SetPosition(0);
  EXPECT_EQ(S.Read(R.data(), int64_t(R.size())), int64_t(R.size()));
  return R;
}

// A block size of 0 lets the stream choose the default for the mode, as the block-size test below
// shows. BlockCount and UncompressedSize are left as the descriptor constructs them.
TTolvanBLOBDescriptor Descriptor(TTolvanCompressionAlgorithm Algorithm, uint8_t Mode,
                                 int32_t BlockSize, int64_t StartOffset = 0) {
  TTolvanBLOBDescriptor D;
  D.Algorithm = Algorithm;
  D.Mode = Mode;
  D.BlockSize = BlockSize;
  D.StartOffset = StartOffset;
  return D;
}

// The descriptor as the caller stores it with the record and reads it back.
TTolvanBLOBDescriptor ThroughStoredForm(const TTolvanBLOBDescriptor& D) {
  // Store and Load go through the packed 32-byte form, so a reopened stream sees only what that
  // form keeps.
  uint8_t Raw[BLOBDescriptorSize];
  D.Store(Raw);
  return TTolvanBLOBDescriptor::Load(Raw);
}

// A block as found by walking the host's bytes from the start offset.
struct TStoredBlock {
  // This is the host offset of the header, not of the compressed data, which starts 20 bytes
  // later.
  int64_t Offset;
  int32_t CompressedSize;
  int32_t UncompressedSize;
  uint32_t Crc32;
  // Span is the distance to the next header, 20 + CompressedSize in an intact chain. WalkBlocks
  // trusts it, so a damaged span would lead the walk astray.
  int64_t Span;
};

// memcpy allows reads at any offset with no alignment needed. It takes the host's byte order as
// stored, which the packed-form test shows to be little-endian.
template <class T> T Get(const TBytes& B, int64_t At) {
  T V;
  std::memcpy(&V, B.data() + At, sizeof V);
  return V;
}

// Header fields sit at offsets 0, 4, 8 and 12 of each header. Count is taken from the descriptor
// and is not checked against the host's size, so it must be right.
std::vector<TStoredBlock> WalkBlocks(const TBytes& Host, int64_t Start, int64_t Count) {
  std::vector<TStoredBlock> R;
  int64_t At = Start;
  for (int64_t I = 0; I < Count; ++I) {
    TStoredBlock B{At, Get<int32_t>(Host, At), Get<int32_t>(Host, At + 4),
                   Get<uint32_t>(Host, At + 8), Get<int64_t>(Host, At + 12)};
    R.push_back(B);
    At += B.Span;
  }
  return R;
}

// Overwrites sizeof V bytes of the host in place. The damage cases use it to change single header
// fields.
template <class T> void Put(TStream& Host, int64_t At, T V) {
  Host.SetPosition(At);
  Host.WriteBuffer(&V, sizeof V);
}

// A compressed value of Data written in one call into a fresh memory host.
struct TStoredValue {
  TTolvanMemoryStream Host;
  TTolvanBLOBDescriptor D;
  TStoredValue(const TTolvanBLOBDescriptor& New, const TBytes& Data) {
    // The arguments are the host, whether a short host is allowed, whether this is a new value,
    // and the descriptor.
    TBLOB S(Host, false, true, New);
    EXPECT_EQ(S.Write(Data.data(), int64_t(Data.size())), int64_t(Data.size()));
    // The descriptor is taken while S is still open. The closing brace then destroys S before the
    // members are used.
    D = S.Descriptor();
  }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The descriptor

TEST(BLOBDescriptor, StoredFormIsPackedLittleEndian) {
  // Each field gets distinct byte values, so a wrong order or a wrong width shows up in the raw
  // bytes.
  TTolvanBLOBDescriptor D;
  D.BlockSize = 0x01020304;
  D.BlockCount = 0x1112131415161718;
  D.UncompressedSize = 0x2122232425262728;
  D.StartOffset = 0x3132333435363738;
  D.Algorithm = caBZip;
  D.Mode = 9;
  uint8_t Raw[BLOBDescriptorSize];
  // The buffer is first filled with 0xEE, so the expected two trailing zeros prove that Store
  // writes the padding bytes and does not leave them as they were.
  std::memset(Raw, 0xEE, sizeof Raw);
  D.Store(Raw);
  const uint8_t Expected[BLOBDescriptorSize] = {0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16, 0x15,
                                                0x14, 0x13, 0x12, 0x11, 0x28, 0x27, 0x26, 0x25,
                                                0x24, 0x23, 0x22, 0x21, 0x38, 0x37, 0x36, 0x35,
                                                0x34, 0x33, 0x32, 0x31, 0x02, 0x09, 0x00, 0x00};
  EXPECT_EQ(0, std::memcmp(Raw, Expected, sizeof Raw));
  EXPECT_EQ(TTolvanBLOBDescriptor::Load(Raw), D);

  // A negative compressed size checks that the sign survives the round trip: -2 is stored as FE FF
  // FF FF.
  const TBLOB::TBlockHeader H{-2, 0x41424344, 0xCAFEBABE, 0x5152535455565758};
  uint8_t HRaw[BLOBBlockHeaderSize];
  TBLOB::StoreBlockHeader(H, HRaw);
  const uint8_t HExpected[BLOBBlockHeaderSize] = {0xFE, 0xFF, 0xFF, 0xFF, 0x44, 0x43, 0x42,
                                                  0x41, 0xBE, 0xBA, 0xFE, 0xCA, 0x58, 0x57,
                                                  0x56, 0x55, 0x54, 0x53, 0x52, 0x51};
  EXPECT_EQ(0, std::memcmp(HRaw, HExpected, sizeof HRaw));
  const TBLOB::TBlockHeader Back = TBLOB::LoadBlockHeader(HRaw);
  EXPECT_EQ(int32_t(Back.CompressedSize), int32_t(H.CompressedSize));
  EXPECT_EQ(int32_t(Back.UncompressedSize), int32_t(H.UncompressedSize));
  EXPECT_EQ(uint32_t(Back.Crc32), uint32_t(H.Crc32));
  EXPECT_EQ(int64_t(Back.Span), int64_t(H.Span));
}

TEST(BLOBDescriptor, NewCompressedValueTakesTheBlockSizeOfItsMode) {
  const struct {
    uint8_t Mode;
    int32_t BlockSize;
  } Cases[] = {{0, 102400},  {1, 524288},  {3, 524288},  {4, 1048576},
               {6, 1048576}, {7, 1572864}, {9, 1572864}, {200, 1572864}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(int(C.Mode));
    EXPECT_EQ(DefaultBLOBBlockSize(C.Mode), C.BlockSize);
    TTolvanMemoryStream Host;
    TBLOB S(Host, false, true, Descriptor(caZlib, C.Mode, 0));
    EXPECT_EQ(S.Descriptor().BlockSize, C.BlockSize);
    EXPECT_EQ(S.BlockSize(), C.BlockSize);
    EXPECT_EQ(S.Descriptor().BlockCount, 0);
    EXPECT_EQ(S.Size(), 0);
  }
  // A block size the caller chose stays.
  TTolvanMemoryStream Host;
  // A nonzero block size in the descriptor is taken as given, without regard to the mode.
  TBLOB S(Host, false, true, Descriptor(caZlib, 6, 4096));
  EXPECT_EQ(S.Descriptor().BlockSize, 4096);
}

// ---------------------------------------------------------------------------------------------
// Compressed values

// The engine's own host: a temporary stream, which moves to a file when truncation sizes it
// beyond a mebibyte.
TEST(CompressedBLOBStream, DefaultBlocksOfALargeValueAndTheirTruncation) {
  // 2500000 bytes in blocks of 1048576 make 3 blocks: 1048576 + 1048576 + 402848.
  const TBytes Data = Sample(2500000, 7);
  TTolvanTemporaryStream Host;
  TTolvanBLOBDescriptor D;
  {
    TBLOB S(Host, false, true, Descriptor(caZlib, 6, 0));
    EXPECT_EQ(S.Write(Data.data(), int64_t(Data.size())), int64_t(Data.size()));
    D = S.Descriptor();
  }
  EXPECT_EQ(D.BlockSize, 1048576);
  EXPECT_EQ(D.BlockCount, 3);
  EXPECT_EQ(D.UncompressedSize, 2500000);

  // Every block checked against zlib itself and the CRC, and the spans chain to the host's end.
  const TBytes Raw = HostBytes(Host);
  const auto Blocks = WalkBlocks(Raw, 0, 3);
  const int32_t Sizes[] = {1048576, 1048576, 402848};
  for (int I = 0; I < 3; ++I) {
    SCOPED_TRACE(I);
    const TStoredBlock& B = Blocks[size_t(I)];
    EXPECT_EQ(B.UncompressedSize, Sizes[I]);
    EXPECT_EQ(B.Span, 20 + B.CompressedSize);
    TBytes Plain(size_t(B.UncompressedSize));
    uLongf PlainSize = uLongf(Plain.size());
    // The bytes after each header are decompressed with zlib's own uncompress, which proves that
    // the stored block is plain zlib data of exactly CompressedSize bytes.
    ASSERT_EQ(
        uncompress(Plain.data(), &PlainSize, Raw.data() + B.Offset + 20, uLong(B.CompressedSize)),
        Z_OK);
    ASSERT_EQ(PlainSize, Plain.size());
    EXPECT_TRUE(std::equal(Plain.begin(), Plain.end(), Data.begin() + I * 1048576));
    // The stored CRC is the CRC-32 of the uncompressed block, started from 0.
    EXPECT_EQ(B.Crc32, UpdateCrc32(0, Plain.data(), int64_t(Plain.size())));
  }
  // The spans must chain from offset 0 to exactly the host's end, with nothing left after the last
  // block.
  EXPECT_EQ(Blocks[2].Offset + Blocks[2].Span, int64_t(Raw.size()));

  // Reopened: reads in pieces that straddle the block boundaries.
  TBLOB S(Host, false, false, ThroughStoredForm(D));
  ASSERT_EQ(S.Size(), 2500000);
  TBytes Back(Data.size());
  // Pieces of 300001 bytes never line up with the 1048576-byte blocks, so several reads cross a
  // block boundary. The last piece is shorter than 300001.
  for (int64_t At = 0; At < S.Size(); At += 300001)
    ASSERT_EQ(S.Read(Back.data() + At, 300001), std::min<int64_t>(300001, S.Size() - At));
  EXPECT_EQ(Back, Data);
  // This reads 3 bytes from the end of block 0 and 3 from the start of block 1 in one call.
  S.SetPosition(1048576 - 3);
  uint8_t Across[6];
  ASSERT_EQ(S.Read(Across, 6), 6);
  EXPECT_EQ(0, std::memcmp(Across, Data.data() + 1048576 - 3, 6));

  // Cut exactly on a block boundary: two blocks, and the host ends behind the second.
  S.SetSize(2 * 1048576);
  EXPECT_EQ(S.Descriptor().BlockCount, 2);
  EXPECT_EQ(S.Descriptor().UncompressedSize, 2 * 1048576);
  EXPECT_EQ(Host.Size(), Blocks[1].Offset + Blocks[1].Span);
  // One byte more is a third, one-byte block, and nothing behind it.
  S.SetSize(2500000);
  S.SetSize(2 * 1048576 + 1);
  EXPECT_EQ(S.Descriptor().BlockCount, 3);
  EXPECT_EQ(S.BlockHeader(2).UncompressedSize, 1);
  EXPECT_EQ(S.BlockPosition(2), Blocks[2].Offset);
  EXPECT_EQ(Host.Size(), S.BlockPosition(2) + int64_t(S.BlockHeader(2).Span));

  // Reopening through the stored form proves that the host alone, with the new descriptor, still
  // holds the truncated value.
  TBLOB Again(Host, false, false, ThroughStoredForm(S.Descriptor()));
  const TBytes Kept = ReadAll(Again);
  ASSERT_EQ(Kept.size(), size_t(2 * 1048576 + 1));
  EXPECT_TRUE(std::equal(Kept.begin(), Kept.begin() + 2 * 1048576, Data.begin()));
  EXPECT_EQ(Kept.back(), 0); // the bytes past the first truncation came back as zeros
}

TEST(CompressedBLOBStream, AppendsRewriteOnlyTheLastPartialBlock) {
  TTolvanMemoryStream Host;
  TBLOB S(Host, false, true, Descriptor(caZlib, 6, 0));
  const TBytes Data = Sample(20, 3);
  // With mode 6's block size of 1048576, both 10-byte writes fall into block 0. The second write
  // makes the stream rewrite that same block at the same offset instead of adding a second one.
  EXPECT_EQ(S.Write(Data.data(), 10), 10);
  const int64_t FirstOffset = S.BlockPosition(0);
  EXPECT_EQ(S.Write(Data.data() + 10, 10), 10);
  EXPECT_EQ(S.Descriptor().BlockCount, 1);
  EXPECT_EQ(S.BlockHeader(0).UncompressedSize, 20);
  EXPECT_EQ(S.BlockPosition(0), FirstOffset);
  // The host holds exactly one header and its data, so nothing of the first 10-byte version is
  // left behind it.
  EXPECT_EQ(Host.Size(), 20 + S.BlockHeader(0).CompressedSize);
  EXPECT_EQ(ReadAll(S), Data);

  // Small appends across block boundaries: whole blocks stay where they are.
  TTolvanMemoryStream Host2;
  // Blocks of 100 bytes with 37-byte writes: most writes cross a block boundary, and 1000 bytes
  // end as 10 full blocks.
  TBLOB T(Host2, false, true, Descriptor(caZlib, 1, 100));
  const TBytes More = Sample(1000, 4);
  for (size_t At = 0; At < More.size(); At += 37)
    ASSERT_EQ(T.Write(More.data() + At, int64_t(std::min<size_t>(37, More.size() - At))),
              int64_t(std::min<size_t>(37, More.size() - At)));
  EXPECT_EQ(T.Descriptor().BlockCount, 10);
  EXPECT_EQ(T.Descriptor().UncompressedSize, 1000);
  EXPECT_EQ(ReadAll(T), More);
  EXPECT_EQ(Host2.Size(), T.BlockPosition(9) + int64_t(T.BlockHeader(9).Span));
}

// A value written a few bytes at a time is compressed block by block as it completes, the last
// one when the stream is flushed: the host holds exactly the bytes of one write, for every
// algorithm and for blocks the small writes straddle. A PPM model of the largest mode (order 16,
// 100 MiB) pays only for the short block it codes.
TEST(CompressedBLOBStream, SmallWritesStoreTheBytesOfOneWrite) {
  struct TCase {
    TTolvanCompressionAlgorithm Algorithm;
    uint8_t Mode;
    int32_t BlockSize;
    size_t Size, Piece;
  };
  // Each case uses an algorithm and mode, a block size (0 meaning the mode's default), the value's
  // length and the size of each write. With a piece of 1, 7 or 3 bytes against block sizes of 100
  // and 512, the writes straddle the block ends.
  const TCase Cases[] = {{caPPM, 9, 0, 67, 1},      {caPPM, 9, 100, 333, 7},
                         {caPPM, 1, 64, 256, 64},   {caZlib, 6, 100, 1000, 37},
                         {caBZip, 9, 512, 1500, 3}, {caZlib, 1, 0, 5, 2}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(::testing::Message() << int(C.Algorithm) << "/" << int(C.Mode) << " block "
                                      << C.BlockSize << ", " << C.Size << " by " << C.Piece);
    // Seeding by size keeps each case's data different but repeatable, so Whole and the piecewise
    // writes see the same bytes.
    const TBytes Data = Sample(C.Size, uint32_t(C.Size));
    TStoredValue Whole(Descriptor(C.Algorithm, C.Mode, C.BlockSize), Data);
    TTolvanMemoryStream Host;
    TTolvanBLOBDescriptor D;
    {
      TBLOB S(Host, false, true, Descriptor(C.Algorithm, C.Mode, C.BlockSize));
      for (size_t At = 0; At < Data.size(); At += C.Piece) {
        const int64_t N = int64_t(std::min(C.Piece, Data.size() - At));
        ASSERT_EQ(S.Write(Data.data() + At, N), N);
      }
      EXPECT_EQ(S.Size(), int64_t(Data.size()));
      D = S.Descriptor();
      // S is still open, but Size() and Descriptor() have been asked, and the host already matches
      // the one-call host byte for byte.
      EXPECT_EQ(HostBytes(Host), HostBytes(Whole.Host));
      if (C.Algorithm == caPPM && C.Mode == 9) {
        // PPMLastModelBytes is checked to stay under one MiB while coding the short block of the
        // mode-9 case.
        EXPECT_LT(PPMLastModelBytes(), int64_t(1) << 20);
      }
      EXPECT_EQ(ReadAll(S), Data);
    }
    EXPECT_EQ(D, Whole.D);
    TBLOB Again(Host, false, false, ThroughStoredForm(D));
    EXPECT_EQ(ReadAll(Again), Data);
  }
  // Left to its destructor, the last block still reaches the host.
  TTolvanMemoryStream Host;
  const TBytes Data = Sample(50, 9);
  {
    // PPM mode 9 with its default block size: the 50 bytes fill no block, so nothing is compressed
    // while S is open.
    TBLOB S(Host, false, true, Descriptor(caPPM, 9, 0));
    ASSERT_EQ(S.Write(Data.data(), 50), 50);
    EXPECT_EQ(Host.Size(), 0);
  }
  // The descriptor sets only the algorithm, mode, block size and a count of 1, not the value's
  // length. Reading back the 50 bytes shows that the length comes from the stored block header.
  TTolvanBLOBDescriptor D = Descriptor(caPPM, 9, DefaultBLOBBlockSize(9));
  D.BlockCount = 1;
  TBLOB Again(Host, false, false, D);
  EXPECT_EQ(ReadAll(Again), Data);
}

TEST(CompressedBLOBStream, WritesBeforeTheEndAndPastIt) {
  TTolvanMemoryStream Host;
  TBLOB S(Host, false, true, Descriptor(caZlib, 6, 64));
  const uint8_t One = 0x5A;
  // Seeking past the end is allowed. The write at 100 fills bytes 0 to 99 with zeros, and 101
  // bytes in blocks of 64 make 2 blocks.
  EXPECT_EQ(S.Seek(100, soBeginning), 100);
  EXPECT_EQ(S.Write(&One, 1), 1);
  EXPECT_EQ(S.Size(), 101);
  EXPECT_EQ(S.Position(), 101);
  EXPECT_EQ(S.Descriptor().UncompressedSize, 101);
  EXPECT_EQ(S.Descriptor().BlockCount, 2);
  TBytes Expected(101, 0);
  Expected[100] = One;
  EXPECT_EQ(ReadAll(S), Expected);

  // Before the end nothing is written; the host is not touched.
  const TBytes Before = HostBytes(Host);
  S.SetPosition(5);
  // A compressed value is only written at its end: a write at position 5 returns 0 and leaves both
  // the host and the position unchanged.
  EXPECT_EQ(S.Write(&One, 1), 0);
  EXPECT_EQ(S.Write(&One, 0), 0);
  EXPECT_EQ(S.Size(), 101);
  EXPECT_EQ(S.Position(), 5);
  EXPECT_EQ(HostBytes(Host), Before);

  // Seeks: below 0 gives 0, an offset that overflows is refused.
  EXPECT_EQ(S.Seek(-10, soCurrent), 0);
  // 7 bytes past the end of 101 gives 108.
  EXPECT_EQ(S.Seek(7, soEnd), 108);
  // 108 + INT64_MAX overflows, so the seek returns -1 and the position stays at 108.
  EXPECT_EQ(S.Seek(INT64_MAX, soCurrent), -1);
  EXPECT_EQ(S.Position(), 108);
  // A count of INT64_MAX at position 108 would overflow the end, and the write returns 0.
  EXPECT_EQ(S.Write(&One, INT64_MAX), 0);
}

TEST(CompressedBLOBStream, SetSizeToZeroStartsAgainAtTheStartOffset) {
  TTolvanMemoryStream Host;
  const TBytes Prefix = Sample(13, 9);
  Host.WriteBuffer(Prefix.data(), int64_t(Prefix.size()));
  // The 13 prefix bytes belong to the host, not to the value. A start offset of 13 puts block 0
  // right behind them, and 120 bytes in blocks of 50 make 3 blocks.
  TBLOB S(Host, false, true, Descriptor(caBZip, 1, 50, 13));
  const TBytes Data = Sample(120, 5);
  S.WriteBuffer(Data.data(), int64_t(Data.size()));
  EXPECT_EQ(S.BlockPosition(0), 13);
  // Size 0 cuts the host back to the start offset. The prefix survives and the next write starts
  // again at offset 13.
  S.SetSize(0);
  EXPECT_EQ(S.Descriptor().BlockCount, 0);
  EXPECT_EQ(S.Size(), 0);
  EXPECT_EQ(S.Position(), 0);
  EXPECT_EQ(Host.Size(), 13);
  S.WriteBuffer(Data.data(), 30);
  EXPECT_EQ(S.BlockPosition(0), 13);
  EXPECT_EQ(S.Descriptor().BlockCount, 1);
  TBytes Raw = HostBytes(Host);
  EXPECT_TRUE(std::equal(Prefix.begin(), Prefix.end(), Raw.begin()));

  // Growing keeps the position and reads back as zeros.
  S.SetPosition(10);
  // 75 bytes in blocks of 50 make 2 blocks. Bytes 30 to 74 read back as zeros, and position 10
  // stays inside the value.
  S.SetSize(75);
  EXPECT_EQ(S.Position(), 10);
  EXPECT_EQ(S.Descriptor().BlockCount, 2);
  TBytes Expected(Data.begin(), Data.begin() + 30);
  Expected.resize(75, 0);
  EXPECT_EQ(ReadAll(S), Expected);
}

TEST(CompressedBLOBStream, CompressionFailureRaisesOnTheFirstWrite) {
  for (const TTolvanCompressionAlgorithm A : {caBZip, caPPM}) {
    SCOPED_TRACE(int(A));
    TTolvanMemoryStream Host;
    // Mode 0 with BZip or PPM makes the first write raise ErrBLOBCompress. Afterwards the size,
    // the block count and the host are all still empty.
    TBLOB S(Host, false, true, Descriptor(A, 0, 0));
    const TBytes Data = Sample(10, 1);
    EXPECT_EQ(RaisedCode([&] { S.Write(Data.data(), 10); }), ErrBLOBCompress);
    EXPECT_EQ(S.Size(), 0);
    EXPECT_EQ(S.Descriptor().BlockCount, 0);
    EXPECT_EQ(Host.Size(), 0);
  }
}

// A block whose stored bytes were altered fails on the read that needs it; the others still
// read, and the position has passed only the blocks delivered.
class DamagedBLOBBlock : public testing::TestWithParam<TTolvanCompressionAlgorithm> {};

TEST_P(DamagedBLOBBlock, FailsOnReadAndLeavesTheStreamUsable) {
  const int32_t BS = 4096;
  // 3 * 4096 - 100 bytes make two full blocks and a third of 3996. Only block 1 is damaged.
  const TBytes Data = Sample(3 * BS - 100, 11);
  TStoredValue V(Descriptor(GetParam(), 1, BS), Data);
  const auto Blocks = WalkBlocks(HostBytes(V.Host), 0, 3);

  const struct {
    const char* What;
    int64_t At;
    bool CrcOnly;
  } Damages[] = {{"stored CRC", Blocks[1].Offset + 8, true},
                 {"first data byte", Blocks[1].Offset + 20, false},
                 {"middle data byte", Blocks[1].Offset + 20 + Blocks[1].CompressedSize / 2, false},
                 {"last data byte", Blocks[1].Offset + 20 + Blocks[1].CompressedSize - 1, false}};
  const TBytes Clean = HostBytes(V.Host);
  for (const auto& Dm : Damages) {
    SCOPED_TRACE(Dm.What);
    TTolvanMemoryStream Host;
    TBytes Raw = Clean;
    // XOR with 0x24 always changes the byte, whatever its value.
    Raw[size_t(Dm.At)] ^= 0x24;
    Host.WriteBuffer(Raw.data(), int64_t(Raw.size()));
    TBLOB S(Host, false, false, V.D);

    TBytes Buf(Data.size());
    // A 20-byte read from BS - 10 takes 10 bytes of the intact block 0 and then needs block 1.
    S.SetPosition(BS - 10);
    int64_t Got = 0;
    const int32_t Code = RaisedCode([&] { Got = S.Read(Buf.data(), 20); });
    // A changed CRC with intact data can only be caught by the checksum. Damaged data may fail in
    // the decompressor or in the CRC check.
    if (Dm.CrcOnly) {
      EXPECT_EQ(Code, ErrBLOBChecksum);
    } else if (Code == 0) {
      // A coder may never look at a trailing byte; then the block must still read true.
      EXPECT_EQ(Got, 20);
      EXPECT_TRUE(std::equal(Buf.begin(), Buf.begin() + 20, Data.begin() + BS - 10));
      continue;
    } else {
      EXPECT_TRUE(Code == ErrBLOBChecksum || Code == ErrBLOBDecompress) << Code;
    }
    // The read stops at the end of block 0, so the position has passed only the 10 bytes
    // delivered.
    EXPECT_EQ(S.Position(), BS);

    S.SetPosition(0);
    ASSERT_EQ(S.Read(Buf.data(), BS), BS);
    EXPECT_TRUE(std::equal(Buf.begin(), Buf.begin() + BS, Data.begin()));
    S.SetPosition(2 * BS);
    // A full-size request at block 2 gets only the 3996 bytes left in the value.
    ASSERT_EQ(S.Read(Buf.data(), BS), BS - 100);
    EXPECT_TRUE(std::equal(Buf.begin(), Buf.begin() + BS - 100, Data.begin() + 2 * BS));
    S.SetPosition(BS + 1);
    // Block 1 is read again and fails again, so a failed block is not remembered as read.
    EXPECT_NE(RaisedCode([&] { S.Read(Buf.data(), 1); }), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryAlgorithm, DamagedBLOBBlock, testing::Values(caZlib, caBZip, caPPM),
                         [](const auto& I) { return "Alg" + std::to_string(I.param); });

// Headers read from the host are checked before anything is read by them.
TEST(CompressedBLOBStream, DamagedHeadersAreRefusedWhenOpened) {
  const int32_t BS = 1000;
  // 2500 bytes in blocks of 1000 make 3 blocks, the last of 500 bytes. Each damage is checked when
  // the stream is constructed, before anything is read.
  TStoredValue V(Descriptor(caZlib, 6, BS), Sample(2500, 2));
  const TBytes Clean = HostBytes(V.Host);
  const auto Blocks = WalkBlocks(Clean, 0, 3);
  const int64_t B0 = Blocks[0].Offset, B2 = Blocks[2].Offset;

  const struct {
    const char* What;
    std::function<void(TStream&, TTolvanBLOBDescriptor&)> Damage;
  } Cases[] = {
      {"compressed size past the host",
       [&](TStream& H, TTolvanBLOBDescriptor&) { Put<int32_t>(H, B2, INT32_MAX); }},
      {"compressed size past the host, span agreeing",
       [&](TStream& H, TTolvanBLOBDescriptor&) {
         // The span is raised to agree with the larger size, so only the host's length can show
         // that the data runs past its end.
         Put<int32_t>(H, B2, Blocks[2].CompressedSize + 1);
         Put<int64_t>(H, B2 + 12, Blocks[2].Span + 1);
       }},
      {"negative compressed size",
       [&](TStream& H, TTolvanBLOBDescriptor&) {
         // The span is set to 0 along with the size, so the two no longer agree and the negative
         // size is still what is refused.
         Put<int32_t>(H, B0, -20);
         Put<int64_t>(H, B0 + 12, 0);
       }},
      {"zero compressed size",
       [&](TStream& H, TTolvanBLOBDescriptor&) {
         // 20 is the span that a compressed size of 0 implies, so the zero size itself must be
         // what is refused.
         Put<int32_t>(H, B0, 0);
         Put<int64_t>(H, B0 + 12, 20);
       }},
      {"span not 20 + compressed size",
       [&](TStream& H, TTolvanBLOBDescriptor&) { Put<int64_t>(H, B0 + 12, Blocks[0].Span - 1); }},
      {"span far out", [&](TStream& H, TTolvanBLOBDescriptor&) { Put<int64_t>(H, B0 + 12, -40); }},
      {"inner block short",
       [&](TStream& H, TTolvanBLOBDescriptor&) { Put<int32_t>(H, B0 + 4, BS - 1); }},
      {"last block empty", [&](TStream& H, TTolvanBLOBDescriptor&) { Put<int32_t>(H, B2 + 4, 0); }},
      {"last block negative",
       [&](TStream& H, TTolvanBLOBDescriptor&) { Put<int32_t>(H, B2 + 4, -1); }},
      {"last block over the block size",
       [&](TStream& H, TTolvanBLOBDescriptor&) { Put<int32_t>(H, B2 + 4, BS + 1); }},
      {"more blocks than the host holds",
       [&](TStream&, TTolvanBLOBDescriptor& D) { D.BlockCount = 4; }},
      {"block count far beyond the host",
       [&](TStream&, TTolvanBLOBDescriptor& D) { D.BlockCount = INT64_MAX; }},
      {"host cut inside a header", [&](TStream& H, TTolvanBLOBDescriptor&) { H.SetSize(B2 + 19); }},
      {"host cut inside the data", [&](TStream& H, TTolvanBLOBDescriptor&) { H.SetSize(B2 + 21); }},
      {"negative block count", [&](TStream&, TTolvanBLOBDescriptor& D) { D.BlockCount = -1; }},
      {"block size 0", [&](TStream&, TTolvanBLOBDescriptor& D) { D.BlockSize = 0; }},
      {"negative block size", [&](TStream&, TTolvanBLOBDescriptor& D) { D.BlockSize = -1000; }},
      {"other block size", [&](TStream&, TTolvanBLOBDescriptor& D) { D.BlockSize = 999; }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TTolvanMemoryStream Host;
    Host.WriteBuffer(Clean.data(), int64_t(Clean.size()));
    TTolvanBLOBDescriptor D = V.D;
    C.Damage(Host, D);
    EXPECT_EQ(RaisedCode([&] { TBLOB S(Host, false, false, D); }), ErrBLOBDamaged);
  }

  // With AllowShort a short host keeps the whole blocks before the gap.
  TTolvanMemoryStream Host;
  // The host ends one byte into block 2's data. With AllowShort set, the stream drops that block
  // and keeps 2 blocks of 1000.
  Host.WriteBuffer(Clean.data(), B2 + 21);
  TBLOB S(Host, true, false, V.D);
  EXPECT_EQ(S.Descriptor().BlockCount, 2);
  EXPECT_EQ(S.Size(), 2 * BS);
  const TBytes Kept = ReadAll(S);
  const TBytes Original = Sample(2500, 2);
  EXPECT_TRUE(std::equal(Kept.begin(), Kept.end(), Original.begin()));
}

TEST(CompressedBLOBStream, StartOffsetTheHostCannotReach) {
  TTolvanMemoryStream Host;
  // A negative start offset is refused even for a new value, and also for a plain one.
  EXPECT_EQ(RaisedCode([&] { TBLOB S(Host, false, true, Descriptor(caZlib, 1, 0, -1)); }),
            ErrBLOBStartPosition);
  EXPECT_EQ(RaisedCode([&] { TBLOB S(Host, false, true, Descriptor(caNone, 0, 0, -5)); }),
            ErrBLOBStartPosition);
  // A start past the host's end is refused before anything grows the host, new value or not,
  // whatever the flags; the end itself is where a new value starts.
  Host.WriteBuffer("0123456789", 10);
  // These starts are all past the host's end of 10, up to INT64_MAX, where adding to the start
  // would overflow.
  for (const int64_t Start : {int64_t(11), int64_t(1) << 40, INT64_MAX - 10, INT64_MAX})
    for (const TTolvanCompressionAlgorithm Algorithm : {caNone, caZlib})
      for (const bool IsNew : {false, true})
        for (const bool AllowShort : {false, true}) {
          TTolvanBLOBDescriptor D = Descriptor(Algorithm, 1, 1000, Start);
          D.BlockCount = 3;
          D.UncompressedSize = 5;
          EXPECT_EQ(RaisedCode([&] { TBLOB S(Host, AllowShort, IsNew, D); }), ErrBLOBStartPosition)
              << Start << " " << int(Algorithm) << IsNew << AllowShort;
        }
  // None of the refused constructions grew the host.
  EXPECT_EQ(Host.Size(), 10);
  // A start equal to the host's end is accepted, and the value is appended there.
  TBLOB S(Host, false, true, Descriptor(caZlib, 1, 0, 10));
  EXPECT_EQ(S.Write("ab", 2), 2);
  EXPECT_EQ(ReadAll(S), (TBytes{'a', 'b'}));
}

// A plain value allowed to be short is what the host holds, whatever length it claims: an
// append lands at the host's end, and positions near the top of the range read nothing and sum
// with the start without overflow.
TEST(PlainBLOBStream, HugeLengthAllowedShortIsWhatTheHostHolds) {
  TTolvanMemoryStream Host;
  Host.WriteBuffer("0123456789", 10);
  // With a start of 4 in a 10-byte host, 6 bytes are available. AllowShort shrinks the claimed
  // INT64_MAX to those 6 and rewrites the descriptor's length.
  TTolvanBLOBDescriptor D = Descriptor(caNone, 0, 0, 4);
  D.UncompressedSize = INT64_MAX;
  TBLOB S(Host, true, false, D);
  EXPECT_EQ(S.Size(), 6);
  EXPECT_EQ(S.Descriptor().UncompressedSize, 6);
  char Buf[8] = {};
  EXPECT_EQ(S.Read(Buf, 8), 6);
  EXPECT_EQ(std::string(Buf, 6), "456789");
  S.Seek(0, soEnd);
  // The append lands at the host's end, growing it from 10 to 12.
  EXPECT_EQ(S.Write("ab", 2), 2);
  EXPECT_EQ(Host.Size(), 12);
  // Position INT64_MAX - 2 plus the start of 4 would overflow, yet the read returns 0 bytes and
  // does not fail.
  EXPECT_EQ(S.Seek(INT64_MAX - 2, soBeginning), INT64_MAX - 2);
  EXPECT_EQ(S.Read(Buf, 1), 0);
}

// ---------------------------------------------------------------------------------------------
// Plain values

TEST(PlainBLOBStream, LiesUnchangedInTheHostBehindItsStartOffset) {
  TTolvanMemoryStream Host;
  Host.WriteBuffer("HEAD", 4);
  TBLOB S(Host, false, true, Descriptor(caNone, 0, 0, 4));
  // A plain value reports DefaultStreamBlockSize as its block size, even though the descriptor
  // gave 0.
  EXPECT_EQ(S.BlockSize(), DefaultStreamBlockSize);
  S.WriteBuffer("abcdef", 6);
  S.SetPosition(2);
  // Unlike a compressed value, a plain one can be overwritten in place. The host shows "cd"
  // replaced by "XY" behind "HEAD".
  S.WriteBuffer("XY", 2);
  EXPECT_EQ(S.Size(), 6);
  EXPECT_EQ(S.Descriptor().UncompressedSize, 6);
  const TBytes Raw = HostBytes(Host);
  EXPECT_EQ(std::string(Raw.begin(), Raw.end()), "HEADabXYef");

  // The host is cut to start + 3 = 7, and position 6 is clamped to the new end, 3.
  S.SetSize(3);
  EXPECT_EQ(Host.Size(), 7);
  EXPECT_EQ(S.Position(), 3);
  EXPECT_EQ(S.Descriptor().UncompressedSize, 3);

  TBLOB Again(Host, false, false, ThroughStoredForm(S.Descriptor()));
  const TBytes Back = ReadAll(Again);
  EXPECT_EQ(std::string(Back.begin(), Back.end()), "abX");
}

TEST(PlainBLOBStream, HostShorterThanTheValue) {
  TTolvanMemoryStream Host;
  Host.WriteBuffer("0123456789", 10);
  TTolvanBLOBDescriptor D = Descriptor(caNone, 0, 0, 4);
  D.UncompressedSize = 7;
  // The value claims 7 bytes but only 6 follow the start: ErrBLOBPlainHostTooSmall, both here and
  // for INT64_MAX. A negative length raises ErrBLOBDamaged instead.
  EXPECT_EQ(RaisedCode([&] { TBLOB S(Host, false, false, D); }), ErrBLOBPlainHostTooSmall);
  D.UncompressedSize = INT64_MAX;
  EXPECT_EQ(RaisedCode([&] { TBLOB S(Host, false, false, D); }), ErrBLOBPlainHostTooSmall);
  D.UncompressedSize = -1;
  EXPECT_EQ(RaisedCode([&] { TBLOB S(Host, false, false, D); }), ErrBLOBDamaged);

  D.UncompressedSize = 7;
  // With AllowShort set, the same descriptor opens and reads the 6 bytes that exist.
  TBLOB Short(Host, true, false, D);
  char Buf[8] = {};
  EXPECT_EQ(Short.Read(Buf, 8), 6);
  EXPECT_EQ(std::string(Buf, 6), "456789");
}

// ---------------------------------------------------------------------------------------------
// Against a byte-vector model, under random seeks, reads, writes and size changes

namespace {

struct TModelCase {
  TTolvanCompressionAlgorithm Algorithm;
  uint8_t Mode;
  int32_t BlockSize;
  int64_t StartOffset;
  // The number of random operations run for the case.
  int Steps;
};

// gtest calls this to print a case in failure messages.
void PrintTo(const TModelCase& C, std::ostream* Out) {
  *Out << "algorithm " << int(C.Algorithm) << ", mode " << int(C.Mode) << ", block size "
       << C.BlockSize << ", start " << C.StartOffset;
}

std::string CaseName(const testing::TestParamInfo<TModelCase>& I) {
  // The start offset is not in the name. The listed cases still get distinct names from algorithm,
  // mode and block size.
  return "Alg" + std::to_string(I.param.Algorithm) + "Mode" + std::to_string(I.param.Mode) +
         "Block" + std::to_string(I.param.BlockSize);
}

// The value's rules: a compressed value is written only at its end; a plain one anywhere.
struct TModel {
  // The expected contents of the value, without the host prefix.
  TBytes Bytes;
  int64_t Position = 0;
  // When set, writes before the end return 0, as the stream does for compressed values.
  bool Compressed;

  // A seek below 0 is clamped to 0 like the stream's. The model has no overflow check: the test's
  // offsets stay small enough not to need one.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) {
    const int64_t Base = Origin == soBeginning ? 0
                         : Origin == soCurrent ? Position
                                               : int64_t(Bytes.size());
    Position = std::max<int64_t>(0, Base + Offset);
    return Position;
  }
  int64_t Read(uint8_t* Out, int64_t Count) {
    // The count is clamped to 0 when the position is at or past the end, so a read there returns
    // nothing and does not move the position.
    const int64_t N = std::clamp<int64_t>(int64_t(Bytes.size()) - Position, 0, Count);
    std::copy_n(Bytes.begin() + Position, N, Out);
    Position += N;
    return N;
  }
  int64_t Write(const uint8_t* In, int64_t Count) {
    // A count below 1 writes nothing, for any algorithm.
    if (Count < 1 || (Compressed && Position < int64_t(Bytes.size())))
      return 0;
    // Writing past the end fills the gap with zeros, as the stream does.
    if (int64_t(Bytes.size()) < Position + Count)
      Bytes.resize(size_t(Position + Count), 0);
    std::copy_n(In, Count, Bytes.begin() + Position);
    Position += Count;
    return Count;
  }
  // Shrinking clamps the position to the new end, and growing leaves it where it was.
  void SetSize(int64_t N) {
    Bytes.resize(size_t(N), 0);
    Position = std::min(Position, N);
  }
};

} // namespace

class BLOBStreamModel : public testing::TestWithParam<TModelCase> {};

TEST_P(BLOBStreamModel, AgreesWithAByteVector) {
  const TModelCase& C = GetParam();
  // The seed depends on the algorithm and the block size, so each case runs a fixed but different
  // sequence of operations.
  std::mt19937 Rng(1234 + C.Algorithm * 31 + C.BlockSize);
  auto Pick = [&](int64_t Lo, int64_t Hi) {
    return std::uniform_int_distribution<int64_t>(Lo, Hi)(Rng);
  };
  const int64_t BS = C.BlockSize;
  // The prefix is as long as the start offset. It is checked at the end to be unchanged in the
  // host.
  const TBytes Prefix = Sample(size_t(C.StartOffset), 99);
  // 8 blocks plus 5000 bytes: enough that a write of up to 2 * BS can take a slice from anywhere.
  const TBytes Source = Sample(size_t(8 * BS + 5000), 17);

  TTolvanMemoryStream Host;
  Host.WriteBuffer(Prefix.data(), int64_t(Prefix.size()));
  auto S = std::make_unique<TBLOB>(Host, false, true,
                                   Descriptor(C.Algorithm, C.Mode, C.BlockSize, C.StartOffset));
  // Only caNone makes the model plain. Every other algorithm gets compressed rules.
  TModel M{{}, 0, C.Algorithm != caNone};
  TBytes Buf;

  auto CheckState = [&](int Step) {
    SCOPED_TRACE(Step);
    ASSERT_EQ(S->Size(), int64_t(M.Bytes.size()));
    ASSERT_EQ(S->Position(), M.Position);
    const TTolvanBLOBDescriptor& D = S->Descriptor();
    ASSERT_EQ(D.UncompressedSize, int64_t(M.Bytes.size()));
    // Nothing of earlier contents stays behind the value in the host.
    if (C.Algorithm == caNone) {
      // A plain value ends the host exactly at start + length, so a shrink must cut the host as
      // well.
      ASSERT_EQ(Host.Size(), C.StartOffset + int64_t(M.Bytes.size()));
    } else {
      // The block count is the length divided by the block size, rounded up: for example 101 bytes
      // in blocks of 64 give (101 + 63) / 64 = 2 blocks.
      ASSERT_EQ(D.BlockCount, (int64_t(M.Bytes.size()) + BS - 1) / BS);
      const auto Blocks = WalkBlocks(HostBytes(Host), C.StartOffset, D.BlockCount);
      // With no blocks the host must end at the start offset. Otherwise it ends behind the last
      // block's span.
      const int64_t End =
          Blocks.empty() ? C.StartOffset : Blocks.back().Offset + Blocks.back().Span;
      ASSERT_EQ(Host.Size(), End);
    }
  };

  for (int Step = 0; Step < C.Steps; ++Step) {
    const int64_t Size = int64_t(M.Bytes.size());
    switch (Pick(0, 9)) {
    case 0:
    case 1: { // seek
      const auto Origin = TSeekOrigin(Pick(0, 2));
      // Offsets reach from BS before the start to 2 * BS past the end. For current and end origins
      // they are shifted down by half the size, so seeks in both directions occur.
      const int64_t Offset = Pick(-BS, Size + 2 * BS) - (Origin == soBeginning ? 0 : Size / 2);
      ASSERT_EQ(S->Seek(Offset, Origin), M.Seek(Offset, Origin));
      break;
    }
    case 2:
    case 3:
    case 4: { // read
      const int64_t Count = Pick(0, 3 * BS);
      Buf.assign(size_t(Count), 0xCC);
      TBytes Expected(size_t(Count), 0xCC);
      ASSERT_EQ(S->Read(Buf.data(), Count), M.Read(Expected.data(), Count));
      ASSERT_EQ(Buf, Expected);
      break;
    }
    case 5:
    case 6:
    case 7: { // write, mostly at the end so that it appends
      if (Pick(0, 3) > 0)
        M.Seek(S->Seek(Pick(0, 3) == 0 ? Pick(1, BS) : 0, soEnd), soBeginning);
      const int64_t Count = Pick(0, 2 * BS);
      // From stays at most Source.size() - Count, so the slice never runs past Source.
      const int64_t From = Pick(0, int64_t(Source.size()) - Count);
      ASSERT_EQ(S->Write(Source.data() + From, Count), M.Write(Source.data() + From, Count));
      break;
    }
    case 8: { // size
      // In 1 of 4 size steps the value may grow by up to 2 * BS. Otherwise it shrinks or keeps its
      // size.
      const int64_t N = Pick(0, 3) == 0 ? Pick(0, Size + 2 * BS) : Pick(0, Size);
      S->SetSize(N);
      M.SetSize(N);
      break;
    }
    case 9: { // reopen from the stored descriptor
      const TTolvanBLOBDescriptor D = ThroughStoredForm(S->Descriptor());
      const int64_t Position = S->Position();
      S.reset();
      // The open stream is destroyed before the new one is built on the same host, so everything
      // it held back has reached the host first. The position is then carried over by hand.
      S = std::make_unique<TBLOB>(Host, false, false, D);
      S->SetPosition(Position);
      break;
    }
    }
    CheckState(Step);
    // An ASSERT inside CheckState returns only from that lambda, so the loop has to stop here
    // itself.
    if (testing::Test::HasFatalFailure())
      return;
  }
  EXPECT_EQ(ReadAll(*S), M.Bytes);
  const TBytes Raw = HostBytes(Host);
  EXPECT_TRUE(std::equal(Prefix.begin(), Prefix.end(), Raw.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    EveryAlgorithm, BLOBStreamModel,
    testing::Values(TModelCase{caNone, 0, 0, 0, 1000}, TModelCase{caNone, 0, 100, 9, 1000},
                    TModelCase{caZlib, 1, 1, 0, 1000}, TModelCase{caZlib, 6, 7, 3, 1000},
                    TModelCase{caZlib, 9, 300, 0, 1000}, TModelCase{caBZip, 1, 64, 5, 1000},
                    TModelCase{caBZip, 9, 1000, 0, 1000}, TModelCase{caPPM, 1, 50, 0, 1000},
                    TModelCase{caPPM, 2, 777, 11, 1000}),
    CaseName);
