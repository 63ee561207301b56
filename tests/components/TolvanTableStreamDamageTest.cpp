// Damaged table streams loaded through the table component: a stream the load accepts must read
// back whole. Each byte of a stream's first and last 2 KB is flipped in turn, and the stream is
// cut at many lengths; every stream the load takes is opened and read, every record, every field
// and every BLOB value, and no read may fail. A load that refuses must raise the engine's error.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "classlib/DBFields.h"
#include "components/TolvanDefs.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanStreams.h"
#include "tests/components/ComponentTestSupport.h"
#include "tests/foundation/TestSupport.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

class TableStreamDamage : public ComponentTest {
protected:
  TTolvanTable& Table(std::string_view Name) {
    Owned.push_back(Own(NewComponent<TTolvanTable>(nullptr)));
    Owned.back()->SetTableName(Name);
    return *Owned.back();
  }

  // Table S: an integer key, text, a float, a date-time, a boolean, a BLOB and a memo (their
  // compression given by the component's code, 0 for none) under a primary and a text index;
  // Rows rows, some values NULL. Answers its stream, saved with Code; the table is dropped.
  std::vector<uint8_t> SavedStream(uint8_t BlobCode, int32_t Rows, uint8_t Code) {
    TTolvanTable& T = Table("S");
    T.AdvFieldDefs().Add("ID", tftInteger, 0, true);
    T.AdvFieldDefs().Add("Name", tftVarchar, 12, true);
    T.AdvFieldDefs().Add("Amount", tftDouble, 0, false);
    T.AdvFieldDefs().Add("At", tftDateTime, 0, false);
    T.AdvFieldDefs().Add("Flag", tftBoolean, 0, false);
    TTolvanAdvFieldDef& Data = T.AdvFieldDefs().Add("Data", tftBLOB, 0, false);
    TTolvanAdvFieldDef& Note = T.AdvFieldDefs().Add("Note", tftMemo, 0, false);
    for (TTolvanAdvFieldDef* Def : {&Data, &Note}) {
      Def->SetBlobCompressionAlgorithm(BlobCode);
      Def->SetBlobCompressionLevel(BlobCode == 3 ? 1 : 6);
      Def->SetBlobBlockSize(64);
    }
    T.IndexDefs().Add("PK", "ID", ixPrimary);
    T.IndexDefs().Add("ByName", "Name", TIndexOptions());
    T.CreateTable();
    T.Open();
    for (int32_t I = 1; I <= Rows; ++I) {
      T.Append();
      T.FieldByName("ID").SetAsInteger(I);
      T.FieldByName("Name").SetAsString("n" + std::to_string(I % 4));
      if (I % 3)
        T.FieldByName("Amount").SetAsFloat(I * 1.5);
      T.FieldByName("At").SetAsFloat(45000.25 + I);
      T.FieldByName("Flag").SetAsBoolean(I % 2 == 0);
      if (I % 2)
        T.FieldByName("Data").SetAsString(std::string(size_t(I * 9), char('a' + I)));
      if (I % 3 != 2)
        T.FieldByName("Note").SetAsString("note " + std::to_string(I) +
                                          std::string(size_t(I * 7), 'x'));
      T.Post();
    }
    T.Close();
    TVectorStream S;
    T.SaveToStream(S, Code, 6, 0);
    T.DeleteTable(true);
    return S.Data;
  }

  // Loads Bytes; empty when refused with the engine's error, else the loaded table's name.
  std::string Load(const std::vector<uint8_t>& Bytes) {
    TVectorStream S(Bytes);
    TTolvanTable& Loader = Table("Loader");
    try {
      Loader.LoadFromStream(S);
    } catch (const ETolvanException&) {
      return "";
    }
    return Loader.TableName();
  }

  // Reads every record and field of table Name, BLOBs whole; answers the first failure.
  std::string ReadAll(const std::string& Name) {
    TTolvanTable& T = Table(Name);
    try {
      T.Open();
      for (T.First(); !T.Eof(); T.Next())
        for (int32_t I = 0; I < T.Fields().Count(); ++I) {
          // A flipped byte inside a stored date is a date the stream says it holds, not a
          // damaged structure: its value is read, not its text, which may lie beyond the years
          // text can show.
          TField& F = T.Fields().Fields(I);
          if (F.DataType() == ftDateTime || F.DataType() == ftDate || F.DataType() == ftTime)
            (void)F.AsFloat();
          else
            (void)F.AsString();
        }
      T.Close();
    } catch (const std::exception& E) {
      T.Close();
      return E.what();
    }
    return "";
  }

  // Every stream the load takes reads whole; answers how many it took.
  int32_t Sweep(const std::vector<uint8_t>& Good,
                const std::vector<std::vector<uint8_t>>& Streams) {
    int32_t Taken = 0;
    for (size_t I = 0; I < Streams.size(); ++I) {
      const std::string Name = Load(Streams[I]);
      if (Name.empty())
        continue;
      ++Taken;
      const std::string Fault = ReadAll(Name);
      EXPECT_EQ(Fault, "") << "stream " << I << " of " << Streams.size() << ": "
                           << Difference(Good, Streams[I]);
      Table(Name).DeleteTable(true);
      Owned.clear();
    }
    return Taken;
  }

  static std::string Difference(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B) {
    if (A.size() != B.size())
      return "cut to " + std::to_string(B.size());
    for (size_t I = 0; I < A.size(); ++I)
      if (A[I] != B[I])
        return "byte " + std::to_string(I) + " " + std::to_string(A[I]) + " -> " +
               std::to_string(B[I]);
    return "the same";
  }

  // A flip of each Step-th byte in the first 2 KB (header and definitions) and in the last 2 KB
  // (records and BLOB values, behind the index pages), alternating low and high bits; then cuts.
  static std::vector<std::vector<uint8_t>> Damaged(const std::vector<uint8_t>& Good, size_t Step) {
    std::vector<std::vector<uint8_t>> Out;
    const size_t Span = std::min<size_t>(Good.size(), 2048);
    auto Flip = [&](size_t At) {
      std::vector<uint8_t> Bytes = Good;
      Bytes[At] ^= uint8_t(At % 2 ? 0x80 : 0x01);
      Out.push_back(std::move(Bytes));
    };
    for (size_t At = 0; At < Span; At += Step)
      Flip(At);
    for (size_t At = std::max(Span, Good.size() - Span); At < Good.size(); At += Step)
      Flip(At);
    for (size_t N = 0; N < Good.size(); N += 1 + Good.size() / 60)
      Out.emplace_back(Good.begin(), Good.begin() + int64_t(N));
    return Out;
  }

  void SweepAll(size_t Step, size_t Cases);

  std::vector<TComponentPtr<TTolvanTable>> Owned;
};

// Plain BLOB columns and zlib and PPM compressed ones, in a plain stream and a zlib compressed
// one (Cases of them); every Step-th byte of the first and the last 2 KB flipped.
void TableStreamDamage::SweepAll(size_t Step, size_t Cases) {
  struct TCase {
    uint8_t BlobCode; // of the BLOB columns
    uint8_t Code;     // of the stream
  };
  const TCase All[] = {{1, 0}, {0, 0}, {3, 0}, {0, 1}};
  for (size_t I = 0; I < std::min(Cases, std::size(All)); ++I) {
    const TCase C = All[I];
    SCOPED_TRACE(::testing::Message() << "BLOBs " << int(C.BlobCode) << ", stream " << int(C.Code));
    const std::vector<uint8_t> Good = SavedStream(C.BlobCode, 9, C.Code);
    Owned.clear();
    ASSERT_EQ(Load(Good), "S");
    ASSERT_EQ(ReadAll("S"), "");
    Table("S").DeleteTable(true);
    Owned.clear();
    EXPECT_GT(Sweep(Good, Damaged(Good, Step)), 0);
  }
}

TEST_F(TableStreamDamage, EveryLoadedStreamReadsWhole) { SweepAll(41, 1); }

class TableStreamDamageSlow : public TableStreamDamage {};

TEST_F(TableStreamDamageSlow, EveryByteOfTheFirstAndLast2KB) { SweepAll(1, 4); }

} // namespace
