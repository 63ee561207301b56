// A memory table's load on arbitrary bytes, with its check of every index against the records.
// The first byte picks the table the stream is loaded into (even: K unique, A, S NOCASE, A+S,
// D descending, and two BLOB columns, whose records come in one at a time; odd: K unique, S
// NOCASE and L, no BLOB column, whose records come in by runs); the rest is the stream.
//
// Each input is loaded twice: by the full check alone, and with the hashes first, as a large
// table is. Both must answer alike: the same error and message, or the same table. A loaded
// table's indexes must agree with its records (one entry per live record, under its key, in key
// order), and it must save to bytes that load and save again to themselves; a refused stream must
// leave the table as it was (but for the database's object-id counter, which a load may raise).
//
// With TOLVAN_FUZZ_SEEDS set to a directory, the harness first writes each table's sound stream
// there, with its first byte, as seeds for the corpus.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "foundation/TolvanExcept.h"
#include "foundation/TolvanStreams.h"
#include "schema/TolvanRecordBuffer.h"
#include "storage/TolvanBlobBlocks.h"
#include "storage/memory/TolvanMemoryEngine.h"
#include "storage/memory/TolvanTableStream.h"
#include "tests/storage/MemoryEngineTestSupport.h"
#include "tests/storage/MemoryModelTestSupport.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

using TBytes = std::vector<uint8_t>;

void Require(bool Condition, const char* What) {
  if (!Condition) {
    std::fprintf(stderr, "memory table load fault: %s\n", What);
    std::abort();
  }
}

struct THarnessTable {
  TMemoryTableFixture F;
  TBytes Good;
};

TBytes Save(THarnessTable& T) {
  TTolvanMemoryStream S;
  T.F.Table->SaveToStream(S, caNone, 6, 0, false);
  return TBytes(S.Memory(), S.Memory() + S.Size());
}

void Load(THarnessTable& T, const uint8_t* Data, size_t Size) {
  TTolvanMemoryStream S;
  if (Size)
    WriteStreamBuffer(Data, int64_t(Size), S, 10197);
  S.SetPosition(0);
  T.F.Table->LoadFromStream(nullptr, S);
}

// The database's object-id counter follows the one-byte name "M" at offset 44.
TBytes WithoutCounter(TBytes Bytes) {
  if (Bytes.size() >= 52)
    std::fill(Bytes.begin() + 44, Bytes.begin() + 52, uint8_t(0));
  return Bytes;
}

// What a post does: the constraint check, then the store, under the table lock.
void Post(THarnessTable& T) {
  TTestCursor& C = *T.F.Cursor;
  TTolvanTableLock Lock(*T.F.Table);
  T.F.Table->CheckConstraints(C, C.Session()->SessionID(), C.Record(), nullptr, true, C.Position(),
                              false);
  Require(T.F.Table->InsertRecord(C), "seed insert");
}

void WriteBlob(THarnessTable& T, int32_t FieldNo, const std::string& Bytes) {
  TTestCursor& C = *T.F.Cursor;
  auto S =
      OpenBlobValue(T.F.Table->BlobBlocks(), nullptr, C.Record(), T.F.Fields(), FieldNo, tbmWrite);
  S->WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
  WriteBlobValue(T.F.Table->BlobBlocks(), C.Record(), T.F.Fields(), FieldNo, *S);
}

// Deletes every Step-th record from slot From below End, takes the cursors off and keeps the
// table's sound stream.
void Seal(THarnessTable& T, int32_t From, int32_t Step, int32_t End) {
  TTestCursor& C = *T.F.Cursor;
  for (int32_t I = From; I < End; I += Step) {
    C.SetPosition({I, 0});
    Require(T.F.Table->DeleteRecord(C), "seed delete");
  }
  T.F.DetachCursors();
  T.Good = Save(T);
}

// Forty records with BLOB values (some NULL), every fifth deleted.
THarnessTable* BlobTable() {
  auto* T = new THarnessTable();
  TTolvanFieldDefs Fields;
  TTolvanIndexDefs Indexes;
  TTolvanConstraintDefs Constraints;
  Definitions(Fields, Indexes, Constraints); // the storage tests' table of the same shape
  T->F.Create(Fields, Indexes, Constraints);
  TTestCursor& C = *T->F.Cursor;
  for (int32_t I = 0; I < 40; ++I) {
    T->F.ClearRecord(C);
    const int32_t A = I % 7, D = 100 - I;
    const std::string S = (I % 2 ? "s" : "S") + std::to_string(I % 5);
    SetFieldData(0, T->F.Fields(), &I, C.Record());
    SetFieldData(1, T->F.Fields(), I % 9 == 0 ? nullptr : &A, C.Record());
    SetFieldData(2, T->F.Fields(), S.c_str(), C.Record());
    SetFieldData(3, T->F.Fields(), &D, C.Record());
    if (I % 3)
      WriteBlob(*T, 4, std::string(size_t(I * 5 + 1), char('a' + I % 26)));
    if (I % 4)
      WriteBlob(*T, 5, "memo " + std::to_string(I));
    Post(*T);
    T->F.Table->SetBlobMarks(false, C);
  }
  Seal(*T, 0, 5, 40);
  return T;
}

// 300 slots, every seventh from the third deleted; L has NULLs and keys that differ in their
// high bytes.
THarnessTable* PlainTable() {
  auto* T = new THarnessTable();
  TTolvanFieldDefs Fields;
  TTolvanIndexDefs Indexes;
  TTolvanConstraintDefs Constraints;
  AddField(Fields, "K", tftInteger);
  AddField(Fields, "S", tftChar, 12);
  AddField(Fields, "L", tftLargeInt);
  AddIndexDef(Indexes, "ByK", {"K"}, true);
  AddIndexDef(Indexes, "ByS", {"S"}).Columns(0).SetCaseInsensitive(1);
  AddIndexDef(Indexes, "ByL", {"L"});
  T->F.Create(Fields, Indexes, Constraints);
  TTestCursor& C = *T->F.Cursor;
  for (int32_t I = 0; I < 300; ++I) {
    T->F.ClearRecord(C);
    SetFieldData(0, T->F.Fields(), &I, C.Record());
    const std::string S = "s" + std::to_string(I % 40);
    SetFieldData(1, T->F.Fields(), S.c_str(), C.Record());
    const int64_t L = int64_t(I % 25) << 40;
    SetFieldData(2, T->F.Fields(), I % 11 == 0 ? nullptr : &L, C.Record());
    Post(*T);
  }
  Seal(*T, 3, 7, 300);
  return T;
}

THarnessTable& Table(int32_t Which) {
  static THarnessTable* Tables[2] = {BlobTable(), PlainTable()};
  return *Tables[Which];
}

// The load's answer: the error's code and message, or the table it made.
std::string Outcome(THarnessTable& T, const uint8_t* Data, size_t Size, bool Quick) {
  LoadCheckQuickFromBytes = Quick ? 0 : std::numeric_limits<int64_t>::max();
  try {
    Load(T, Data, Size);
  } catch (const ETolvanException& E) {
    Require(T.F.Table->TableName() == "M", "a refused stream renamed the table");
    Require(WithoutCounter(Save(T)) == WithoutCounter(T.Good),
            "a refused stream changed the table");
    return std::to_string(E.NativeError()) + " " + E.Message();
  }
  if (T.F.Table->Records()) {
    const std::string Faults = T.F.TableFaults();
    if (!Faults.empty())
      std::fprintf(stderr, "%s (%s)\n", Faults.c_str(), Quick ? "hashes" : "full check");
    Require(Faults.empty(), "the loaded indexes disagree with the records");
  }
  const TBytes Saved = Save(T);
  Load(T, Saved.data(), Saved.size());
  Require(Save(T) == Saved, "save, load and save again differ");
  Load(T, T.Good.data(), T.Good.size());
  return "loaded " + std::string(Saved.begin(), Saved.end());
}

void WriteSeeds() {
  const char* Dir = std::getenv("TOLVAN_FUZZ_SEEDS");
  if (!Dir)
    return;
  for (int32_t Which : {0, 1}) {
    std::ofstream Out(std::string(Dir) + "/memorytable_" + std::to_string(Which), std::ios::binary);
    const char First = char(Which);
    Out.write(&First, 1);
    Out.write(reinterpret_cast<const char*>(Table(Which).Good.data()),
              std::streamsize(Table(Which).Good.size()));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const bool Seeded = (WriteSeeds(), true);
  (void)Seeded;
  if (Size == 0)
    return 0;
  THarnessTable& T = Table(Data[0] & 1);
  const std::string Full = Outcome(T, Data + 1, Size - 1, false);
  Require(Outcome(T, Data + 1, Size - 1, true) == Full,
          "the hashes answered otherwise than the full check");
  return 0;
}
