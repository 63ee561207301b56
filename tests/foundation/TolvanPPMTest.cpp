/*
 * Checks the PPM coder in TolvanPPM against reference coded streams and against damaged, cut, tiny
 * and concurrent input. Deterministic generators build the inputs, and their CRC-32 values are
 * pinned first, so a mismatch in a vector points at the coder and not at its input. Encode and
 * Decode wrap the buffer API by sizing the output, then trimming it to the length the coder
 * returned. Each TVector holds an input, an order, an arena size in MiB and the expected coded
 * bytes. CheckVector and CheckCutStreams are shared by the parameterized suites and by the slow
 * tests, which split the vector table by index.
 */
#include "foundation/TolvanPPM.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace tolvan;

namespace {

using Bytes = std::vector<uint8_t>;

// Table-driven reflected CRC-32 with polynomial 0xEDB88320, an initial value of all ones and a
// final inversion; the first test pins its standard check value for "123456789".
uint32_t Crc32(const uint8_t* p, size_t n) {
  // Built once, on first use; static initialization of a local is thread-safe, so the parallel
  // tests may call this at the same time.
  static const std::array<uint32_t, 256> Table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i)
    c = Table[(c ^ p[i]) & 255] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}
uint32_t Crc32(const Bytes& b) { return Crc32(b.data(), b.size()); }

// The inputs of the reference vectors.
Bytes Lcg(size_t n) {
  Bytes b(n);
  uint32_t x = 1;
  for (size_t k = 0; k < n; ++k) {
    // The state wraps modulo 2^32; the byte kept is bits 16 to 23 of each new state, because the
    // uint8_t conversion drops the higher bits.
    x = 1103515245u * x + 12345u;
    b[k] = uint8_t(x >> 16);
  }
  return b;
}
Bytes Seq() {
  Bytes b;
  // 16 runs of 0..255, 4096 bytes in all.
  for (int r = 0; r < 16; ++r)
    for (int i = 0; i < 256; ++i)
      b.push_back(uint8_t(i));
  return b;
}
Bytes Pairs() {
  Bytes b;
  // Every ordered pair of bytes once, 131072 bytes.
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 256; ++j) {
      b.push_back(uint8_t(i));
      b.push_back(uint8_t(j));
    }
  return b;
}
Bytes Numbers() {
  Bytes b;
  // Decimal numbers 0 to 199999, each followed by a space; 1288890 bytes in all, as the first test
  // checks.
  for (int i = 0; i < 200000; ++i) {
    for (char c : std::to_string(i))
      b.push_back(uint8_t(c));
    b.push_back(' ');
  }
  return b;
}
Bytes Words() {
  static const char* const Vocabulary[16] = {"the", "of", "and", "to",  "in",   "a",  "is", "that",
                                             "for", "it", "as",  "was", "with", "be", "by", "on"};
  Bytes b;
  uint32_t x = 1;
  // n counts words from 1; the loop stops once a word pushes the size to 1000000 or more, and the
  // resize below cuts it to exactly that.
  for (int n = 1; b.size() < 1000000; ++n) {
    x = 1103515245u * x + 12345u;
    const uint32_t v = (x >> 16) & 0xFFFF;
    // v has 16 bits, so v*v fits in 32 bits and its top 4 bits give an index 0..15 that favours
    // the early words; index 0 appears whenever v < 16384, a quarter of the time.
    for (const char* p = Vocabulary[(v * v) >> 28]; *p; ++p)
      b.push_back(uint8_t(*p));
    // Every 12th word ends in a newline, the others in a space.
    b.push_back(n % 12 == 0 ? 0x0A : 0x20);
  }
  b.resize(1000000);
  return b;
}
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

Bytes Encode(const Bytes& In, int Order, int MiB) {
  // The output starts at the size PPMEncodeCapacity allows, and after the call it shrinks to the
  // length returned; a 0 from the encoder gives an empty vector.
  Bytes Out(size_t(PPMEncodeCapacity(int64_t(In.size()))));
  const int32_t n =
      PPMEncodeBuffer(In.data(), int32_t(In.size()), Out.data(), Order, MiB, int32_t(Out.size()));
  Out.resize(size_t(n));
  return Out;
}

// Decodes with an output limit; the result has the length the decoder reported.
Bytes Decode(const uint8_t* In, size_t InSize, size_t Limit) {
  // One byte more than the limit keeps data() valid and non-null when Limit is 0; the result is
  // trimmed to the decoder's count, so a refusal gives an empty vector.
  Bytes Out(Limit + 1);
  const int32_t n = PPMDecodeBuffer(In, int32_t(InSize), Out.data(), int32_t(Limit));
  Out.resize(size_t(n));
  return Out;
}
Bytes Decode(const Bytes& In, size_t Limit) { return Decode(In.data(), In.size(), Limit); }

struct TVector {
  const char* Id;
  Bytes (*Input)();
  int Order;
  int MiB;
  // CodedCrc 0 means the CRC is not checked; see CheckVector.
  size_t CodedSize; // without the info word
  uint32_t CodedCrc;
  // Compared against the bytes after the 4-byte info word; an empty vector checks nothing.
  std::vector<uint8_t> Head, Tail; // known bytes at either end of the coded data
};

// Indices 0..6 (V1..V7) feed PPMSmallVector, 0..14 feed PPMVector, 7..14 the slow cut test, and
// V16 only LargestVector, so adding or reordering entries changes which tests see them.
const TVector Vectors[] = {
    {"V1", [] { return Bytes(); }, 2, 2, 5, 0, {0xFF, 0x28, 0x2C, 0x1B, 0x00}, {}},
    {"V2", [] { return Bytes(); }, 16, 100, 5, 0, {0xFF, 0x86, 0x07, 0x8D, 0x00}, {}},
    {"V3", [] { return Bytes{0x41}; }, 2, 2, 5, 0, {0x5F, 0x27, 0xA8, 0x2D, 0x00}, {}},
    {"V4",
     [] { return Text("abracadabra"); },
     4,
     7,
     12,
     0,
     {0xB4, 0x1C, 0x9A, 0xFB, 0x0E, 0x53, 0x81, 0x47, 0x59, 0xAE, 0x31, 0x00},
     {}},
    {"V5",
     [] { return Text("abracadabra"); },
     2,
     2,
     12,
     0,
     {0x79, 0x98, 0x02, 0xB5, 0x18, 0x3F, 0xA9, 0xE0, 0x66, 0xC4, 0x70, 0x00},
     {}},
    {"V6",
     [] { return Bytes(1000000, 0x61); },
     2,
     2,
     374,
     0x88384874,
     {0x79, 0x93, 0x7F, 0xD7, 0x00, 0x00},
     {0x04, 0x2D, 0xFD, 0xE9, 0x00}},
    {"V7", Seq, 3, 3, 333, 0xEF4545E3, {}, {}},
    {"V8", Pairs, 2, 16, 123496, 0xC3513D9C, {}, {}},
    {"V9", Words, 5, 2, 149457, 0x4C717759, {}, {}},
    {"V10", Numbers, 7, 30, 352249, 0x0C97180D, {}, {}},
    {"V11", Numbers, 16, 2, 324990, 0xC89D07E7, {}, {}},
    {"V12", Words, 16, 2, 171730, 0x1D41373B, {}, {}},
    {"V13", [] { return Lcg(300000); }, 2, 2, 306908, 0xBF7FFDA1, {}, {}},
    {"V14", [] { return Lcg(300000); }, 8, 2, 306747, 0x4F36B252, {}, {}},
    {"V15", Pairs, 2, 2, 115324, 0x68829C60, {}, {}},
    {"V16", [] { return Lcg(3000000); }, 2, 6, 3086128, 0xF985873D, {}, {}},
};

// Lets gtest print a parameter by its Id rather than by its raw bytes.
void PrintTo(const TVector& V, std::ostream* os) { *os << V.Id; }

const TVector& VectorById(const char* Id) {
  for (const TVector& V : Vectors)
    if (std::strcmp(V.Id, Id) == 0)
      return V;
  // An unknown Id throws, so a renamed vector fails loudly rather than testing a default.
  throw std::invalid_argument(Id);
}

// The encoder reproduces the reference bytes, and the decoder gives the input back.
Bytes CheckVector(const TVector& V, const Bytes& In) {
  const Bytes Coded = Encode(In, V.Order, V.MiB);
  EXPECT_EQ(Coded.size(), 4 + V.CodedSize) << V.Id;
  // Stop before slicing Head and Tail, which would index outside a stream of the wrong length.
  if (Coded.size() != 4 + V.CodedSize)
    return Coded;
  // The info word packs Order-1 in bits 0..3, MiB-1 from bit 4 and 6 from bit 12, written low byte
  // first; order 7 with 30 MiB gives 6 | 29<<4 | 6<<12 = 0x61D6, the bytes D6 61 00 00 that
  // InfoWordOfMode5 expects.
  const uint32_t Info = uint32_t(V.Order - 1) | uint32_t(V.MiB - 1) << 4 | 6u << 12;
  EXPECT_EQ(Coded[0], uint8_t(Info));
  EXPECT_EQ(Coded[1], uint8_t(Info >> 8));
  EXPECT_EQ(Coded[2], 0);
  EXPECT_EQ(Coded[3], 0);
  const Bytes Data(Coded.begin() + 4, Coded.end());
  if (V.CodedCrc) {
    EXPECT_EQ(Crc32(Data), V.CodedCrc) << V.Id;
  }
  EXPECT_EQ(Bytes(Data.begin(), Data.begin() + V.Head.size()), V.Head);
  EXPECT_EQ(Bytes(Data.end() - V.Tail.size(), Data.end()), V.Tail);
  // Success also means the stream was read exactly to its end.
  EXPECT_TRUE(Decode(Coded, In.size()) == In) << V.Id;
  return Coded;
}

// A stream cut by 1 to 4 bytes is refused; the decodes run side by side to save time.
void CheckCutStreams(const TVector& V, const Bytes& In, const Bytes& Coded) {
  // Each thread writes only its own slot, and all are joined before any slot is read; Cut is
  // captured by value so every thread keeps its own amount.
  size_t Results[4];
  std::vector<std::thread> Threads;
  for (size_t Cut = 1; Cut <= 4; ++Cut)
    Threads.emplace_back([&, Cut] {
      Results[Cut - 1] = Decode(Coded.data(), Coded.size() - Cut, In.size()).size();
    });
  for (auto& T : Threads)
    T.join();
  for (size_t Cut = 1; Cut <= 4; ++Cut)
    EXPECT_EQ(Results[Cut - 1], 0u) << V.Id << " cut by " << Cut;
}

// Two suites over the same type let the small vectors also run the damage checks, which would be
// slow on the large ones.
class PPMVector : public testing::TestWithParam<TVector> {};
class PPMSmallVector : public testing::TestWithParam<TVector> {};

} // namespace

TEST(PPMCoder, GeneratedInputsMatchTheirChecksums) {
  EXPECT_EQ(Crc32(Text("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32(Lcg(300000)), 0x8AEE4BE9u);
  EXPECT_EQ(Crc32(Lcg(3000000)), 0xE2057078u);
  EXPECT_EQ(Crc32(Seq()), 0xA2912082u);
  EXPECT_EQ(Crc32(Pairs()), 0x1D0245CFu);
  const Bytes N = Numbers();
  EXPECT_EQ(N.size(), 1288890u);
  EXPECT_EQ(Crc32(N), 0x5A4CFF8Fu);
  const Bytes W = Words();
  // The 12 words take 28 letters plus 11 spaces, 39 bytes, so byte 39 is the separator after word
  // 12, which is a newline.
  EXPECT_EQ(std::string(W.begin(), W.begin() + 39), "of a the it on a was is for the the the");
  EXPECT_EQ(W[39], 0x0A);
  EXPECT_EQ(Crc32(W), 0x8C723DC0u);
  EXPECT_EQ(Crc32(Bytes(1000000, 0x61)), 0xDC25BFBCu);
}

TEST_P(PPMVector, CodesLikeTheReferenceAndDecodesBack) {
  const TVector& V = GetParam();
  CheckVector(V, V.Input());
}

// The names come from the vector Ids, so a failure reads as
// PPMCoder/PPMVector.CodesLikeTheReferenceAndDecodesBack/V4.
INSTANTIATE_TEST_SUITE_P(PPMCoder, PPMVector, testing::ValuesIn(Vectors, Vectors + 15),
                         [](const testing::TestParamInfo<TVector>& I) { return I.param.Id; });

// Cut streams are refused, and so is a stream that decodes past the caller's expected size.
TEST_P(PPMSmallVector, DamagedStreamsAreRefused) {
  const TVector& V = GetParam();
  const Bytes In = V.Input();
  const Bytes Coded = Encode(In, V.Order, V.MiB);
  ASSERT_EQ(Coded.size(), 4 + V.CodedSize);
  CheckCutStreams(V, In, Coded);
  // A limit one byte below the true size must make the decoder refuse rather than return a
  // shortened result; an empty input has no smaller limit to try.
  if (!In.empty()) {
    EXPECT_EQ(Decode(Coded, In.size() - 1).size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(PPMCoder, PPMSmallVector, testing::ValuesIn(Vectors, Vectors + 7),
                         [](const testing::TestParamInfo<TVector>& I) { return I.param.Id; });

TEST(PPMCoderSlow, LargeVectorsCutShortAreRefused) {
  // V8 to V15, which PPMSmallVector leaves out.
  for (const TVector* V = Vectors + 7; V != Vectors + 15; ++V) {
    const Bytes In = V->Input();
    CheckCutStreams(*V, In, Encode(In, V->Order, V->MiB));
  }
}

TEST(PPMCoderSlow, LargestVector) {
  const TVector& V = VectorById("V16");
  const Bytes In = V.Input();
  const Bytes Coded = CheckVector(V, In);
  CheckCutStreams(V, In, Coded);
}

TEST(PPMCoder, InfoWordOfMode5) {
  const Bytes Coded = Encode(Text("abc"), 7, 30);
  ASSERT_GE(Coded.size(), 4u);
  EXPECT_EQ(Bytes(Coded.begin(), Coded.begin() + 4), (Bytes{0xD6, 0x61, 0x00, 0x00}));
  EXPECT_EQ(Decode(Coded, 3), Text("abc"));
}

TEST(PPMCoder, DecoderRefusesForeignInfoWords) {
  const Bytes Good = Encode(Text("abracadabra"), 4, 7);
  ASSERT_EQ(Decode(Good, 11), Text("abracadabra"));
  struct {
    uint32_t Info;
    const char* Why;
  } const Cases[] = {
      {0x5063, "variant F"}, {0x16063, "bits 16-31 set"}, {0x6060, "order 1"},
      {0x6643, "101 MiB"},   {0x6FF3, "256 MiB"},
  };
  for (const auto& C : Cases) {
    Bytes Bad = Good;
    // memcpy writes the value in host byte order over the first four bytes, leaving the coded data
    // untouched.
    std::memcpy(Bad.data(), &C.Info, 4);
    EXPECT_EQ(Decode(Bad, 100).size(), 0u) << C.Why;
  }
  // Streams too short to hold a whole info word.
  for (size_t n = 0; n < 4; ++n)
    EXPECT_EQ(Decode(Good.data(), n, 100).size(), 0u) << n;
  EXPECT_EQ(Decode(Good.data(), 4, 100).size(), 0u) << "info word only";
}

TEST(PPMCoder, EncoderKeepsToItsParametersAndCapacity) {
  const Bytes In = Lcg(2000); // random data codes longer than it is
  Bytes Out(4000, 0xAA);
  // Order must lie in 2..16 and MiB in 1..100, the input size must not be negative, and a capacity
  // of 3 cannot hold the info word; each of these returns 0.
  EXPECT_EQ(PPMEncodeBuffer(In.data(), 2000, Out.data(), 1, 2, 4000), 0);
  EXPECT_EQ(PPMEncodeBuffer(In.data(), 2000, Out.data(), 17, 2, 4000), 0);
  EXPECT_EQ(PPMEncodeBuffer(In.data(), 2000, Out.data(), 2, 0, 4000), 0);
  EXPECT_EQ(PPMEncodeBuffer(In.data(), 2000, Out.data(), 2, 101, 4000), 0);
  EXPECT_EQ(PPMEncodeBuffer(In.data(), -1, Out.data(), 2, 2, 4000), 0);
  EXPECT_EQ(PPMEncodeBuffer(In.data(), 2000, Out.data(), 2, 2, 3), 0);

  const int32_t Need = PPMEncodeBuffer(In.data(), 2000, Out.data(), 2, 2, 4000);
  // Random input does not compress, so the coded stream is longer than the 2000 input bytes.
  ASSERT_GT(Need, 2000);
  const Bytes Full(Out.begin(), Out.begin() + Need);
  // Capacities from one byte short down to the info word alone; the 0xAA fill shows any byte
  // written at or past the capacity.
  for (int32_t Capacity : {Need - 1, Need - 5, 100, 4}) {
    std::fill(Out.begin(), Out.end(), 0xAA);
    EXPECT_EQ(PPMEncodeBuffer(In.data(), 2000, Out.data(), 2, 2, Capacity), 0) << Capacity;
    for (size_t i = size_t(Capacity); i < Out.size(); ++i)
      ASSERT_EQ(Out[i], 0xAA) << "written past the capacity at " << i;
  }
  // Encoding is deterministic: the exact capacity gives the same bytes as the roomier first call.
  EXPECT_EQ(PPMEncodeBuffer(In.data(), 2000, Out.data(), 2, 2, Need), Need);
  EXPECT_TRUE(Bytes(Out.begin(), Out.begin() + Need) == Full);
}

// Damaged and hostile streams end in 0 or in a result within the limit, never in a crash, a
// hang or a read past the input (the sanitizers watch the reads and writes).
TEST(PPMCoder, DamagedInputDecodesSafely) {
  std::mt19937 Rng(12345);
  const int Orders[] = {2, 3, 5, 8, 16};
  for (int Round = 0; Round < 300; ++Round) {
    const int Order = Orders[Round % 5];
    Bytes In(4 + Rng() % 3000);
    for (auto& b : In)
      b = uint8_t(Rng());
    // A valid info word (MiB 1 or 2) over random data gets the decoder past the header check into
    // the model itself.
    const uint32_t Info = uint32_t(Order - 1) | (uint32_t(1 + Round % 2) << 4) | 6u << 12;
    std::memcpy(In.data(), &Info, 4);
    // Limit can be 0, which Decode's extra output byte allows.
    const size_t Limit = Rng() % 5000;
    EXPECT_LE(Decode(In, Limit).size(), Limit);
  }
  // Single damaged bytes in good streams.
  const Bytes Text1 = Words();
  const Bytes Source(Text1.begin(), Text1.begin() + 20000);
  for (int Order : {2, 6, 16}) {
    const Bytes Good = Encode(Source, Order, 2);
    for (int Round = 0; Round < 40; ++Round) {
      Bytes Bad = Good;
      // The offset skips the info word, and XOR with 1..255 always changes the byte.
      Bad[4 + Rng() % (Bad.size() - 4)] ^= uint8_t(1 + Rng() % 255);
      EXPECT_LE(Decode(Bad, Source.size()).size(), Source.size());
    }
  }
}

TEST(PPMCoder, EmptyAndTinyBuffersRoundTrip) {
  for (int Order = 2; Order <= 16; ++Order) {
    for (const Bytes& In : {Bytes(), Bytes{0}, Bytes{0xFF, 0}, Text("aaaaaaaaaaaaaaaaaaaaab")}) {
      const Bytes Coded = Encode(In, Order, 1);
      // 4 bytes of info word plus at least 5 coded bytes, the size of the empty-input vectors V1
      // and V2.
      ASSERT_GE(Coded.size(), 9u);
      EXPECT_TRUE(Decode(Coded, In.size()) == In) << Order;
    }
  }
}

// A model pays for the part of its arena it reaches: a short input at the largest order and
// memory reaches a few pages, coding and decoding; a model that runs out (V13 restarts) reaches
// the whole of its 2 MiB; a long input without restarts lies in between.
TEST(PPMCoder, AModelCostsWhatItsInputReaches) {
  const Bytes Short = Text("a short value written to a BLOB, sixty-seven bytes long, once only.");
  const Bytes Coded = Encode(Short, 16, 100);
  // PPMLastModelBytes is read after each coding or decoding call; 256 << 10 is 256 KiB.
  EXPECT_LT(PPMLastModelBytes(), int64_t(256) << 10);
  EXPECT_TRUE(Decode(Coded, Short.size()) == Short);
  EXPECT_LT(PPMLastModelBytes(), int64_t(256) << 10);
  const TVector& V13 = VectorById("V13");
  Encode(V13.Input(), V13.Order, V13.MiB);
  EXPECT_GE(PPMLastModelBytes(), int64_t(2) << 20);
  // At least the whole 2 MiB arena, with at most 8 KiB more.
  EXPECT_LT(PPMLastModelBytes(), (int64_t(2) << 20) + 8192);
  const TVector& V10 = VectorById("V10");
  Encode(V10.Input(), V10.Order, V10.MiB);
  EXPECT_GT(PPMLastModelBytes(), int64_t(1) << 20);
  // Above 1 MiB, yet within the 30 MiB arena plus a page.
  EXPECT_LE(PPMLastModelBytes(), (int64_t(30) << 20) + 4096);
}

// Every call has its own model: coding at once gives the bytes of coding one after another.
TEST(PPMCoder, ThreadsCodeIndependently) {
  const Bytes W = Words(), N = Numbers();
  const Bytes Inputs[4] = {Bytes(W.begin(), W.begin() + 150000),
                           Bytes(N.begin(), N.begin() + 150000), Lcg(40000),
                           Bytes(W.begin() + 500000, W.begin() + 600000)};
  const int Orders[4] = {5, 16, 2, 7};
  const int MiBs[4] = {2, 3, 2, 30};
  Bytes Serial[4], Parallel[4], Back[4];
  // Serial results come first, on this thread alone, as the reference for the parallel run.
  for (int i = 0; i < 4; ++i)
    Serial[i] = Encode(Inputs[i], Orders[i], MiBs[i]);
  std::vector<std::thread> Threads;
  for (int i = 0; i < 4; ++i)
    Threads.emplace_back([&, i] {
      // Each thread both codes and decodes its own input, writing only to its own index of the
      // arrays.
      Parallel[i] = Encode(Inputs[i], Orders[i], MiBs[i]);
      Back[i] = Decode(Parallel[i], Inputs[i].size());
    });
  for (auto& T : Threads)
    T.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(Serial[i].empty());
    EXPECT_TRUE(Parallel[i] == Serial[i]) << i;
    EXPECT_TRUE(Back[i] == Inputs[i]) << i;
  }
}

// Speed on 1 MB of text at the orders and memory of modes 1, 5 and 9. Not part of the normal
// run: build without sanitizers and run with --gtest_also_run_disabled_tests.
TEST(PPMCoder, DISABLED_Benchmark) {
  const Bytes In = Words();
  struct {
    int Mode, Order, MiB;
  } const Modes[] = {{1, 2, 2}, {5, 7, 30}, {9, 16, 100}};
  for (const auto& M : Modes) {
    using Clock = std::chrono::steady_clock;
    // The best of three runs is kept, so the first run's warm-up does not count.
    double Enc = 1e9, Dec = 1e9;
    Bytes Coded, Back;
    for (int Rep = 0; Rep < 3; ++Rep) {
      auto t0 = Clock::now();
      Coded = Encode(In, M.Order, M.MiB);
      auto t1 = Clock::now();
      Back = Decode(Coded, In.size());
      auto t2 = Clock::now();
      Enc = std::min(Enc, std::chrono::duration<double>(t1 - t0).count());
      Dec = std::min(Dec, std::chrono::duration<double>(t2 - t1).count());
    }
    ASSERT_TRUE(Back == In);
    // MB/s is input bytes divided by the best seconds and by 10^6, for encoding and decoding
    // alike.
    std::printf(
        "mode %d (order %d, %d MiB): %zu -> %zu bytes, encode %.2f MB/s, decode %.2f MB/s\n",
        M.Mode, M.Order, M.MiB, In.size(), Coded.size(), In.size() / Enc / 1e6,
        In.size() / Dec / 1e6);
  }
}
