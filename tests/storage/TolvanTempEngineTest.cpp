/*
 * Tests for the temporary-table engine, the append-only tables that spill past a record limit. The
 * fixture makes tables through the database's GetTableData with a create or load callback and owns
 * the cursors it attaches. Rows come from RowOf, so what a test reads back is checked against the
 * same function. A row reaches a table in a set order: Fill writes its BLOB values into the store
 * and their offsets into the cursor's buffer, then InsertRecord stores that buffer, and
 * IndexFaults checks every index against the records. A memory override held only around Create
 * fixes a small record limit, so tables spill to a file, and TempStreams saves and reloads such a
 * table, whole and damaged.
 */
#include "storage/temp/TolvanTempEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

#include "classlib/ByteOrder.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanTypes.h"
#include "schema/TolvanRecordBuffer.h"
#include "storage/local/TolvanLocalBLOBStream.h"
#include "storage/memory/TolvanTableStream.h"
#include "tests/foundation/TestSupport.h"
#include "tests/storage/FakeIndex.h"
#include "tests/storage/TableTestSupport.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

using TBytes = std::vector<uint8_t>;
using TTable = TTolvanTemporaryTableData;

// Gives the native code of an ETolvanException raised by Run, or 0 when Run returns; any other
// exception passes on to the test, so it fails rather than being reported as a code.
int32_t CodeOf(const std::function<void()>& Run) {
  try {
    Run();
  } catch (const ETolvanException& E) {
    return E.NativeError();
  }
  return 0;
}

// An empty name counts as no file without calling stat; the wide name is converted to UTF-8
// because stat takes a narrow path.
bool FileExists(const WideString& Name) {
  struct stat St;
  return !Name.empty() && ::stat(WideToUtf8(Name).c_str(), &St) == 0;
}

// Temporary files go to Directory while it lives.
struct TTempDirectoryOverride {
  // The current directory is saved before it is replaced and restored by the destructor, so nested
  // overrides unwind in scope order.
  explicit TTempDirectoryOverride(const WideString& Directory) : Saved(TempDirectory()) {
    SetTempDirectory(Directory);
  }
  ~TTempDirectoryOverride() { SetTempDirectory(Saved); }
  WideString Saved;
};

// K (unique), S (text, NOCASE), B1 (BLOB) and B2 (MEMO); indexes on K, on S and on (K
// descending, S).
void Definitions(TTolvanFieldDefs& Fields, TTolvanIndexDefs& Indexes, bool WithIndexes) {
  // The order of these calls fixes the field numbers used throughout: K is 0, S is 1, B1 is 2 and
  // B2 is 3.
  AddField(Fields, "K", tftInteger);
  AddField(Fields, "S", tftVarchar, 12);
  AddField(Fields, "B1", tftBLOB).SetBlobBlockSize(64);
  AddField(Fields, "B2", tftMemo).SetBlobBlockSize(512);
  // Without indexes the table has only the record store and the BLOB store.
  if (!WithIndexes)
    return;
  AddIndexDef(Indexes, "ByK", {"K"}, true);
  AddIndexDef(Indexes, "ByS", {"S"}).Columns(0).SetCaseInsensitive(1);
  AddIndexDef(Indexes, "ByKS", {"K", "S"}).Columns(0).SetDescending(1);
}

// An empty B1 or B2 stands for NULL both ways: Fill leaves the column NULL for an empty string and
// ReadValue gives "" for a NULL column, so equal rows compare equal after a round trip.
struct TRow {
  int32_t K = 0;
  std::string S;
  std::string B1; // "" for NULL
  std::string B2;
  bool operator==(const TRow&) const = default;
};

// For N = 5: K = 35, S = "s5", B1 = six 'f' characters (5 % 200 + 1 = 6, 'a' + 5 = 'f') and B2 =
// "memo 5". For N = 12 both BLOBs are NULL (12 % 3 = 0, 12 % 4 = 0). Since 7 and 1000 share no
// factor, K is distinct for N from 0 to 999, which keeps the unique ByK index satisfied.
TRow RowOf(int32_t N) {
  TRow Row;
  Row.K = N * 7 % 1000;
  Row.S = "s" + std::to_string(N % 13);
  if (N % 3)
    Row.B1 = std::string(size_t(N % 200 + 1), char('a' + N % 26));
  if (N % 4)
    Row.B2 = "memo " + std::to_string(N);
  return Row;
}

class TempTables : public ::testing::Test {
protected:
  // The session is attached before any table or cursor of the test uses it, and detached last in
  // TearDown.
  void SetUp() override { Db.AttachSession(Session); }
  void TearDown() override {
    // A cursor is detached only if its table is still the one the database finds under that name
    // and still lists it: tests that destroy a table, or detach a cursor themselves, would
    // otherwise make TearDown act on a table that is gone or detach a cursor twice.
    for (auto& [C, T] : Attached)
      if (Db.FindTableData(C->TableName()) == T &&
          std::find(T->Cursors().begin(), T->Cursors().end(), C.get()) != T->Cursors().end())
        T->DetachCursor(*C);
    Attached.clear();
    Db.DetachSession(Session);
  }

  // A table made as a cursor's create does: named by the database, then set up.
  TTable* Create(bool WithIndexes = true,
                 const std::function<void(TTolvanFieldDefs&, TTolvanIndexDefs&,
                                          TTolvanConstraintDefs&)>& Adjust = {}) {
    TTolvanFieldDefs Fields;
    TTolvanIndexDefs Indexes;
    TTolvanConstraintDefs Constraints;
    Definitions(Fields, Indexes, WithIndexes);
    if (Adjust)
      Adjust(Fields, Indexes, Constraints);
    // The maker cursor has no record buffer and is marked to keep the table, so the new table
    // outlives this call.
    TTestCursor Maker(&Session, 0);
    Maker.SetKeepTemporaryTable(true);
    return static_cast<TTable*>(Db.GetTableData(
        Maker, [&](TTolvanTableData& T) { T.CreateTable(Maker, Fields, Indexes, Constraints); }));
  }
  // A cursor attached to T; Keep makes it one that keeps the table when it detaches last.
  TTestCursor& Open(TTable& T, bool Keep = true) {
    // The buffer holds a record plus its trailer. Attached owns the cursor, and moving the
    // unique_ptr does not move the cursor, so the returned reference stays valid until TearDown.
    auto C = std::make_unique<TTestCursor>(&Session, T.RecordSize() + RecordTrailerSize);
    C->SetTableName(T.TableName());
    C->SetKeepTemporaryTable(Keep);
    T.AttachCursor(*C);
    TTestCursor& Result = *C;
    Attached.emplace_back(std::move(C), &T);
    return Result;
  }

  void WriteValue(TTable& T, TTestCursor& C, int32_t FieldNo, const std::string& Bytes) {
    // The true flag opens a new value rather than the one the column names; WriteBlob then records
    // the value in the cursor's buffer. As the BLOB test shows, the column then names the newly
    // appended value.
    std::unique_ptr<TTolvanStream> S = T.OpenBlob(C, true, FieldNo, tbmWrite);
    S->WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
    // WriteBlob takes the local stream type, so the stream from OpenBlob is cast to it.
    T.WriteBlob(C, FieldNo, static_cast<TTolvanLocalBLOBStream&>(*S));
  }
  std::string ReadValue(TTable& T, TTestCursor& C, int32_t FieldNo) {
    // A NULL column gives "" without opening a stream.
    if (IsFieldNull(C.Record(), FieldNo))
      return "";
    std::unique_ptr<TTolvanStream> S = T.OpenBlob(C, false, FieldNo, tbmRead);
    std::string Bytes(size_t(S->GetSize()), '\0');
    S->ReadBuffer(Bytes.data(), int64_t(Bytes.size()));
    return Bytes;
  }
  void Fill(TTable& T, TTestCursor& C, const TRow& Row) {
    // The whole buffer, trailer included, is zeroed and every field set NULL, so no byte from the
    // previous row survives into this one.
    std::fill(C.RecordBytes().begin(), C.RecordBytes().end(), 0);
    SetAllNull(C.Record(), T.FieldDefs()->Count());
    SetFieldData(0, *T.FieldDefs(), &Row.K, C.Record());
    SetFieldData(1, *T.FieldDefs(), Row.S.c_str(), C.Record());
    // BLOB values are written before the insert because their offsets live in the record buffer;
    // an empty string is skipped and leaves the column NULL.
    if (!Row.B1.empty())
      WriteValue(T, C, 2, Row.B1);
    if (!Row.B2.empty())
      WriteValue(T, C, 3, Row.B2);
  }
  // Record Number read into the cursor's record buffer.
  TRow Read(TTable& T, TTestCursor& C, int64_t Number) {
    // Record numbers address the store directly, not through the cursor's position.
    T.Records()->ReadRecord(C.Record(), Number);
    TRow Row;
    GetFieldData(0, *T.FieldDefs(), &Row.K, C.Record());
    // Twelve bytes for the varchar's length of 12 and one for the terminator; S stays empty when
    // GetFieldData reports the column NULL.
    char Text[13] = {};
    if (GetFieldData(1, *T.FieldDefs(), Text, C.Record()))
      Row.S = Text;
    Row.B1 = ReadValue(T, C, 2);
    Row.B2 = ReadValue(T, C, 3);
    return Row;
  }
  void Insert(TTable& T, TTestCursor& C, int32_t From, int32_t To) {
    for (int32_t N = From; N < To; ++N) {
      Fill(T, C, RowOf(N));
      ASSERT_TRUE(T.InsertRecord(C)) << N;
      // Each insert must get the next number, so callers pass From equal to the current record
      // count and numbers stay dense from 0.
      ASSERT_EQ(TTolvanTemporaryRecordManager::RecordNumber(C.Position()), N);
    }
  }
  // Every index walked in its order: each record once, keys never descending; "" when all agree.
  std::string IndexFaults(TTable& T) {
    // Each index is walked forward from its start: each call fills Buffer with the next record and
    // State.RecordID with its id, until Result is no longer rrOK. Only the first fault found is
    // returned.
    TTolvanBaseIndexManager& Indexes = *T.IndexManager();
    const int64_t Count = T.GetTotalRecordCount();
    for (int32_t I = 0; I < Indexes.IndexDefs().Count(); ++I) {
      const TTolvanIndexDef& Def = Indexes.IndexDefs().Items(I);
      // Previous starts empty, so the first record has nothing to be compared with.
      TBytes Buffer(size_t(T.RecordSize())), Previous;
      std::set<int64_t> Seen;
      TTolvanNavState State;
      State.SessionID = Session.SessionID();
      State.Mode = rmNext;
      State.IndexID = Def.ObjectID();
      State.AtBegin = 1;
      State.Buffer = Buffer.data();
      for (;;) {
        Indexes.GetRecordViaIndex(State.SessionID, State);
        if (State.Result != rrOK)
          break;
        // AtBegin is cleared after the first record so that later calls move on instead of
        // starting over.
        State.AtBegin = 0;
        if (!Seen.insert(TTolvanTemporaryRecordManager::RecordNumber(State.RecordID)).second)
          return Def.Name() + ": a record twice";
        // A comparison above 0 means the previous record's keys sort after the current one's.
        if (!Previous.empty() &&
            Indexes.GetIndex(Def.ObjectID()).CompareRecordKeys(Previous.data(), Buffer.data(), 0) >
                0)
          return Def.Name() + ": keys out of order";
        Previous = Buffer;
      }
      // A record that the index never reaches shows up here as a count below the table's total.
      if (int64_t(Seen.size()) != Count)
        return Def.Name() + ": " + std::to_string(Seen.size()) + " of " + std::to_string(Count);
    }
    return "";
  }
  TBytes Save(TTable& T) {
    TVectorStream S;
    T.SaveToStream(S, caNone, 0, 0, true);
    // The position must be at the end of the data, so the save leaves nothing unwritten behind its
    // final position.
    EXPECT_EQ(S.Pos, int64_t(S.Data.size()));
    return S.Data;
  }
  // A new table loaded from Bytes, as a cursor's load does.
  TTable* LoadNew(const TBytes& Bytes) {
    TTestCursor Maker(&Session, 0);
    Maker.SetKeepTemporaryTable(true);
    // The same path as Create, but the callback loads the table from the bytes; the whole stream
    // must be consumed.
    return static_cast<TTable*>(Db.GetTableData(Maker, [&](TTolvanTableData& T) {
      TVectorStream S(Bytes);
      T.LoadFromStream(&Maker, S);
      EXPECT_EQ(S.Pos, int64_t(Bytes.size()));
    }));
  }

  // Db owns every table made here; Attached pairs each cursor with the table it was attached to,
  // for TearDown.
  TTolvanTemporaryDatabaseData Db;
  TTestSession Session{3};
  std::vector<std::pair<std::unique_ptr<TTestCursor>, TTable*>> Attached;
};

// --- the database -------------------------------------------------------------------------------

TEST(TemporaryDatabase, StartupMakesTheStandingTemporaryDatabase) {
  // Storage must not already be running, since this test starts it and shuts it down itself.
  ASSERT_FALSE(StorageStarted());
  StorageStartup();
  // The TEMP database exists right after startup and is found only with this pair of flags, not
  // the reversed pair.
  TTolvanDatabaseData* T = FindDatabaseData(false, true, "TEMP", u"");
  ASSERT_NE(dynamic_cast<TTolvanTemporaryDatabaseData*>(T), nullptr);
  EXPECT_TRUE(T->Temporary());
  EXPECT_FALSE(T->InMemory());
  EXPECT_EQ(FindDatabaseData(true, false, "TEMP", u""), nullptr);
  TTestSession S{1};
  TVectorStream Stream;
  EXPECT_EQ(CodeOf([&] { T->SaveDatabaseToStream(S, Stream); }), 11394);
  StorageShutdown();
}

TEST_F(TempTables, NamesAreGeneratedUniqueAndComparedAsNames) {
  TTable* A = Create();
  TTable* B = Create();
  EXPECT_NE(A->TableName(), B->TableName());
  for (TTable* T : {A, B})
    EXPECT_EQ(T->TableName().rfind("TEMPORARY_TABLE_", 0), 0u) << T->TableName();
  EXPECT_EQ(Db.TableCount(), 2);
  EXPECT_TRUE(A->IsTemporary());
  EXPECT_FALSE(A->IsMemory());

  // The generator replayed gives a name that is taken: the next one is chosen, at creation and
  // at a load.
  const uint32_t Seed = RandSeed();
  TTable* C = Create();
  SetRandSeed(Seed);
  TTable* D = Create();
  EXPECT_NE(C->TableName(), D->TableName());
  const TBytes Bytes = Save(*C);
  SetRandSeed(Seed);
  TTable* E = LoadNew(Bytes);
  EXPECT_NE(E->TableName(), C->TableName());
  EXPECT_NE(E->TableName(), D->TableName());
  // A, B, C, D and E make five tables.
  EXPECT_EQ(Db.TableCount(), 5);

  // A cursor's name is taken; another table's is refused.
  TTestCursor Other(&Session, A->RecordSize() + RecordTrailerSize);
  Other.SetTableName(B->TableName());
  // A name that belongs to another table is refused; an unused one renames A, and the lookup in
  // upper case still finds it.
  EXPECT_EQ(CodeOf([&] { A->AttachCursor(Other); }), ErrRenameTableExists);
  Other.SetTableName("Result1");
  A->AttachCursor(Other);
  EXPECT_EQ(Db.FindTableData("RESULT1"), A);
  A->DetachCursor(Other); // keeps nothing: the last cursor drops the table
  EXPECT_TRUE(A->DropPending());
  // A dropped table stays counted until the database destroys it: the count goes from 5 to 4 only
  // here.
  Db.DestroyTable(*A);
  EXPECT_EQ(Db.TableCount(), 4);
}

TEST_F(TempTables, CreationRefusesNoFieldsAndForeignKeys) {
  TTestCursor Maker(&Session, 0);
  TTolvanFieldDefs None;
  TTolvanIndexDefs Indexes;
  TTolvanConstraintDefs Constraints;
  EXPECT_EQ(CodeOf([&] {
              Db.GetTableData(Maker, [&](TTolvanTableData& T) {
                T.CreateTable(Maker, None, Indexes, Constraints);
              });
            }),
            ErrTempCreateNoFields);
  EXPECT_EQ(CodeOf([&] {
              Create(true, [](auto&, auto&, auto& C) {
                auto& Key = C.AddForeignKey();
                Key.SetName("FK");
                Key.Table().SetName("P");
                Key.Columns().emplace_back("K", 0);
              });
            }),
            ErrTempForeignKey);
  // Neither refused creation leaves a table behind.
  EXPECT_EQ(Db.TableCount(), 0);
}

// --- records ------------------------------------------------------------------------------------

TEST_F(TempTables, RecordsOnlyAppendAndKeepTheirNumbers) {
  TTable& T = *Create();
  TTestCursor& C = Open(T);
  Fill(T, C, RowOf(0));
  ASSERT_TRUE(T.InsertRecord(C));
  // The first record is at page 0, item 0; the record number is kept in the page part of the id.
  EXPECT_EQ(C.Position().PageNo, 0);
  EXPECT_EQ(C.Position().PageItemNo, 0);
  EXPECT_TRUE(T.Records()->RecordExists({0, 0}, -1));
  EXPECT_FALSE(T.Records()->RecordExists({1, 0}, -1));
  Insert(T, C, 1, 30);
  EXPECT_EQ(T.GetTotalRecordCount(), 30);
  // The cursor's walks in store order, both ways, and in an index's order.
  C.IndexDefs().Assign(T.IndexManager()->IndexDefs());
  // The backward walk without an index starts at record 29, the last one. ByK forward starts at
  // record 0 because K = 0 is the smallest key. ByKS has K descending, so walking it backward
  // gives K ascending and also starts at record 0.
  for (const auto& [Mode, Index, First] :
       std::vector<std::tuple<TTolvanGetRecordMode, std::string, int64_t>>{
           {rmNext, "", 0}, {rmPrior, "", 29}, {rmNext, "ByK", 0}, {rmPrior, "ByKS", 0}}) {
    C.SetIndexName(Index);
    // IndexID is -1 exactly when no index is named.
    ASSERT_EQ(C.IndexID() != -1, !Index.empty());
    if (Mode == rmNext)
      C.SetToBegin();
    else
      C.SetCursorToEnd();
    int64_t Seen = 0;
    while (T.GetRecord(C, Mode) == rrOK) {
      if (Seen++ == 0) {
        EXPECT_EQ(T.RecordIDToInt64(C.Position()), First) << Mode << " " << Index;
      }
    }
    EXPECT_EQ(Seen, 30) << Mode << " " << Index;
  }
  C.SetIndexName("");

  // Append only: single writes answer false and change nothing, a bulk delete raises.
  C.SetPosition({4, 0});
  // RowOf(99) in the buffer gives the refused update something to change; reading record 4
  // afterwards proves it did not.
  Fill(T, C, RowOf(99));
  EXPECT_FALSE(T.UpdateRecord(C));
  EXPECT_FALSE(T.DeleteRecord(C));
  EXPECT_EQ(CodeOf([&] { T.DeleteAllRecords(C); }), ErrTempDeleteAll);
  EXPECT_EQ(T.GetTotalRecordCount(), 30);
  EXPECT_EQ(Read(T, C, 4), RowOf(4));
  EXPECT_EQ(IndexFaults(T), "");

  // Ids as 48-bit numbers; physical record numbers from 1.
  const int64_t Big = (int64_t(1) << 40) + 5;
  EXPECT_EQ(T.RecordIDToInt64(T.Int64ToRecordID(Big)), Big);
  // A page number of -1 converts to 4294967295, so the page part is read as unsigned 32 bits, and
  // Big compares above it.
  EXPECT_EQ(T.RecordIDToInt64({-1, 0}), int64_t(UINT32_MAX));
  EXPECT_EQ(T.CompareRecordIDs(T.Int64ToRecordID(Big), {-1, 0}), 1);
  EXPECT_EQ(T.CompareRecordIDs({3, 0}, {3, 0}), 0);
  EXPECT_EQ(T.CompareRecordIDs({2, 0}, {3, 0}), -1);
  for (const auto& [Set, Position] : std::vector<std::pair<int64_t, int64_t>>{
           {-7, 0}, {1, 0}, {2, 1}, {30, 29}, {Big, Big - 1}}) {
    // Physical numbers count from 1: -7 and 1 both land on position 0, 2 on 1, and Big on Big - 1
    // though only 30 records exist, so there is no clamp at the count.
    T.SetRecNoPhysical(C, Set);
    EXPECT_EQ(T.RecordIDToInt64(C.Position()), Position) << Set;
    EXPECT_EQ(T.GetRecNoPhysical(C), Position + 1) << Set;
  }

  // A table not set up has no record store.
  TTable Bare(Db, 10, 1000);
  EXPECT_EQ(CodeOf([&] { Bare.GetTotalRecordCount(); }), ErrTempTotalCountNoRecords);
  EXPECT_EQ(CodeOf([&] { Bare.InsertRecord(C); }), ErrTempInsertNoRecords);
  EXPECT_EQ(CodeOf([&] { Bare.SetRecNoPhysical(C, 1); }), ErrTempSetRecNoNoRecords);
  EXPECT_EQ(CodeOf([&] { Bare.GetRecNoPhysical(C); }), ErrTempGetRecNoNoRecords);
  EXPECT_EQ(CodeOf([&] { Bare.OpenBlob(C, true, 2, tbmWrite); }), ErrTempOpenBlobNoStore);
  TTestCursor NoBuffer(&Session, 0);
  NoBuffer.SetRecordBuffer(nullptr);
  EXPECT_EQ(CodeOf([&] { T.InsertRecord(NoBuffer); }), ErrTempInsertNoBuffer);
}

TEST_F(TempTables, RecordsSpillPastTheLimitAndReadBackEveryWay) {
  TTable* T = nullptr;
  {
    // The limit is fixed when the table is created; the override ends before any insert.
    TAvailableMemoryOverride Memory(4000);
    T = Create();
  }
  TTestCursor& C = Open(*T);
  const int32_t Limit = T->Records()->RecordLimit();
  ASSERT_GT(Limit, 2);
  ASSERT_LT(Limit, 100);
  // For a limit of 10 this is 37 records: the first 10 stay in memory and the other 27 go to the
  // spill file.
  const int32_t Count = 3 * Limit + 7;
  Insert(*T, C, 0, Count);
  EXPECT_EQ(T->Records()->InMemoryCount(), Limit);
  const WideString Spill = T->Records()->SpillFileName();
  EXPECT_TRUE(FileExists(Spill));
  for (int32_t N = 0; N < Count; ++N)
    ASSERT_EQ(Read(*T, C, N), RowOf(N)) << N;
  EXPECT_EQ(IndexFaults(*T), "");

  // An unwritable temporary directory: a record that needs a new spill file is refused.
  TTable* U = nullptr;
  {
    TAvailableMemoryOverride Memory(4000);
    U = Create();
  }
  TTestCursor& D = Open(*U);
  // Exactly the limit is inserted, so the next record is the first that needs a spill file.
  Insert(*U, D, 0, U->Records()->RecordLimit());
  {
    TTempDirectoryOverride Directory(u"/nonexistent-tolvan-dir/");
    Fill(*U, D, RowOf(1000));
    // Failing to create the spill file gives false rather than an exception, and leaves the count
    // and the indexes as they were.
    EXPECT_FALSE(U->InsertRecord(D));
  }
  EXPECT_EQ(U->GetTotalRecordCount(), U->Records()->RecordLimit());
  EXPECT_EQ(IndexFaults(*U), "");
}

// A failing index leaves no record behind: the number is given to the next record.
TEST_F(TempTables, AFailingIndexTakesTheRecordBack) {
  auto Hooks = std::make_shared<TFakeIndexHooks>();
  // The factory is set before Create so that the table's indexes are fakes whose hooks the test
  // controls.
  Db.SetIndexFactory(FakeIndexFactory(Hooks));
  TTable* T = nullptr;
  {
    TAvailableMemoryOverride Memory(4000);
    T = Create();
  }
  TTestCursor& C = Open(*T);
  const int32_t Limit = T->Records()->RecordLimit();
  // Once in memory, once in the write buffer.
  for (int32_t At : {2, Limit + 2}) {
    Insert(*T, C, int32_t(T->GetTotalRecordCount()), At);
    int32_t Calls = 0;
    // The second InsertKey call fails, so one index already holds the new key and taking the
    // record back must remove it too, as IndexFaults checks at the end.
    Hooks->BeforeOperation = [&](std::string_view Operation, int32_t) {
      if (Operation == "InsertKey" && ++Calls == 2)
        throw ETolvanException::Create(20027, "index failure");
    };
    Fill(*T, C, RowOf(At));
    EXPECT_EQ(CodeOf([&] { T->InsertRecord(C); }), 20027);
    // The hook captures Calls by reference, so it is cleared before Calls goes out of scope at the
    // end of the loop body.
    Hooks->BeforeOperation = nullptr;
    EXPECT_EQ(T->GetTotalRecordCount(), At);
    // Insert asserts that the next record gets number At, the number the failed record would have
    // had.
    Insert(*T, C, At, At + 1);
    EXPECT_EQ(Read(*T, C, At), RowOf(At));
  }
  EXPECT_EQ(IndexFaults(*T), "");
}

// --- BLOB values --------------------------------------------------------------------------------

TEST_F(TempTables, BlobValuesAreAppendedAndCheckedBeforeUse) {
  TTable& T = *Create(false);
  TTestCursor& C = Open(T);
  SetAllNull(C.Record(), 4);
  ASSERT_NE(T.BlobStore(), nullptr);
  WriteValue(T, C, 2, "first value");
  // The first value in an empty store sits at offset 0.
  const int64_t First = LoadLE<int64_t>(C.Record() + T.FieldDefs()->Items(2).BufferOffset());
  EXPECT_EQ(First, 0);
  // The store's size after the first value is where the second one is appended.
  const int64_t AfterFirst = T.BlobStore()->GetSize();
  WriteValue(T, C, 2, "second");
  // The first value's bytes stay; the column names the second, behind them.
  EXPECT_EQ(LoadLE<int64_t>(C.Record() + T.FieldDefs()->Items(2).BufferOffset()), AfterFirst);
  EXPECT_EQ(ReadValue(T, C, 2), "second");
  ASSERT_TRUE(T.InsertRecord(C));
  // What a post does after the store leaves the offsets alone, and there is nothing to cancel.
  T.SetBlobMarks(false, C);
  T.CancelRecord(C);
  EXPECT_EQ(ReadValue(T, C, 2), "second");
  // Pointing the column back at the first offset reads the old value, so overwriting a column
  // never removes bytes from the store.
  StoreLE<int64_t>(C.Record() + T.FieldDefs()->Items(2).BufferOffset(), First);
  EXPECT_EQ(ReadValue(T, C, 2), "first value");

  // An empty value makes the column NULL; an untouched stream changes nothing.
  {
    // Opening the existing value read-write and cutting it to 0 bytes turns the column NULL.
    std::unique_ptr<TTolvanStream> S = T.OpenBlob(C, false, 2, tbmReadWrite);
    S->SetSize(0);
    T.WriteBlob(C, 2, static_cast<TTolvanLocalBLOBStream&>(*S));
  }
  EXPECT_TRUE(IsFieldNull(C.Record(), 2));
  {
    // Column 3 is still NULL from SetAllNull, and a write stream with no bytes leaves it so.
    std::unique_ptr<TTolvanStream> S = T.OpenBlob(C, true, 3, tbmWrite);
    T.WriteBlob(C, 3, static_cast<TTolvanLocalBLOBStream&>(*S));
  }
  EXPECT_TRUE(IsFieldNull(C.Record(), 3));

  // Offsets and lengths that the store does not hold.
  const int64_t Size = T.BlobStore()->GetSize();
  SetFieldNull(C.Record(), 2, false);
  const auto OpenAt = [&](int64_t Offset) {
    return CodeOf([&] {
      StoreLE<int64_t>(C.Record() + T.FieldDefs()->Items(2).BufferOffset(), Offset);
      T.OpenBlob(C, false, 2, tbmRead);
    });
  };
  // Offsets below 0, past the end, or far outside the store are position errors; offsets inside
  // the store where no valid header can be read are header errors.
  EXPECT_EQ(OpenAt(-1), ErrTempBlobPosition);
  EXPECT_EQ(OpenAt(Size + 1), ErrTempBlobPosition);
  EXPECT_EQ(OpenAt(int64_t(0xF0F0) << 48), ErrTempBlobPosition);
  EXPECT_EQ(OpenAt(Size), ErrTempBlobHeader);
  EXPECT_EQ(OpenAt(Size - 19), ErrTempBlobHeader);
  EXPECT_EQ(OpenAt(3), ErrTempBlobHeader); // a header made of value bytes
  EXPECT_EQ(OpenAt(First), 0);
  // A NULL column, a new record and the write mode open a new, empty value.
  SetFieldNull(C.Record(), 2, true);
  // When the column is NULL, or the record is new (the true flag), its offset, even -1, is not
  // read; write mode on an existing value also starts empty.
  EXPECT_EQ(T.OpenBlob(C, false, 2, tbmRead)->GetSize(), 0);
  SetFieldNull(C.Record(), 2, false);
  StoreLE<int64_t>(C.Record() + T.FieldDefs()->Items(2).BufferOffset(), -1);
  EXPECT_EQ(T.OpenBlob(C, true, 2, tbmRead)->GetSize(), 0);
  EXPECT_EQ(T.OpenBlob(C, false, 2, tbmWrite)->GetSize(), 0);
  // Field 0 is the integer K, and opening it as a BLOB raises EInvalidCast.
  EXPECT_THROW(T.OpenBlob(C, false, 0, tbmRead), EInvalidCast);
}

// Emptying a table in use is refused before anything goes; an emptied table takes BLOB values.
TEST_F(TempTables, EmptyTableChecksFirstAndKeepsABlobStore) {
  TTable* Made = nullptr;
  {
    TAvailableMemoryOverride Memory(4000);
    Made = Create();
  }
  TTable& T = *Made;
  TTestCursor& C = Open(T);
  const int32_t Count = T.Records()->RecordLimit() + 5;
  Insert(T, C, 0, Count);
  const WideString Spill = T.Records()->SpillFileName();
  // The check comes first: the count and every record are unchanged after the refusal.
  EXPECT_EQ(CodeOf([&] { T.EmptyTable(&C, false); }), ErrEmptyTableWithCursors);
  EXPECT_EQ(T.GetTotalRecordCount(), Count);
  for (int32_t N = 0; N < Count; ++N)
    EXPECT_EQ(Read(T, C, N), RowOf(N));

  // Open's default keeps the table, so detaching its only cursor does not drop it.
  T.DetachCursor(C); // keeps the table
  EXPECT_FALSE(T.DropPending());
  ASSERT_TRUE(FileExists(Spill));
  // Emptying removes the spill file and cuts the BLOB store to 0 bytes but keeps the store, so new
  // values can still be written.
  T.EmptyTable(nullptr, false);
  EXPECT_FALSE(FileExists(Spill));
  EXPECT_EQ(T.GetTotalRecordCount(), 0);
  ASSERT_NE(T.BlobStore(), nullptr);
  EXPECT_EQ(T.BlobStore()->GetSize(), 0);
  T.AttachCursor(C);
  EXPECT_EQ(IndexFaults(T), "");
  // Numbering starts again at 0 after emptying, as Insert asserts.
  Insert(T, C, 0, 5);
  for (int32_t N = 0; N < 5; ++N)
    EXPECT_EQ(Read(T, C, N), RowOf(N));
  EXPECT_EQ(IndexFaults(T), "");
}

// --- life cycle ---------------------------------------------------------------------------------

TEST_F(TempTables, TheLastDetachDropsTheTableAndItsSpillFile) {
  TTable* T = nullptr;
  {
    TAvailableMemoryOverride Memory(4000);
    T = Create();
  }
  // Neither cursor keeps the table, so only the second detach, the last, drops it.
  TTestCursor& A = Open(*T, false);
  TTestCursor& B = Open(*T, false);
  Insert(*T, A, 0, T->Records()->RecordLimit() + 20);
  const WideString Spill = T->Records()->SpillFileName();
  ASSERT_TRUE(FileExists(Spill));
  T->DetachCursor(A);
  EXPECT_FALSE(T->DropPending());
  EXPECT_TRUE(FileExists(Spill));
  T->DetachCursor(B);
  // A drop clears records, index definitions, the page allocation map and the spill file, but the
  // table stays counted in the database until DestroyTable.
  EXPECT_TRUE(T->DropPending());
  EXPECT_FALSE(FileExists(Spill));
  EXPECT_EQ(T->GetTotalRecordCount(), 0);
  EXPECT_EQ(T->IndexManager()->IndexDefs().Count(), 0);
  EXPECT_EQ(T->PageStore().AllocationMap().SetBitCount(), 0);
  EXPECT_EQ(Db.TableCount(), 1);
  Db.DestroyTable(*T);
  EXPECT_EQ(Db.TableCount(), 0);
}

TEST_F(TempTables, ClosingTheDatabaseDeletesEverySpillFile) {
  WideString Spill;
  {
    // Other is declared first, so it is destroyed last, after C, Maker and the memory override;
    // its destruction must delete the spill file.
    TTolvanTemporaryDatabaseData Other;
    TAvailableMemoryOverride Memory(4000);
    TTestCursor Maker(&Session, 0);
    TTolvanFieldDefs Fields;
    TTolvanIndexDefs Indexes;
    TTolvanConstraintDefs Constraints;
    Definitions(Fields, Indexes, true);
    auto* T = static_cast<TTable*>(Other.GetTableData(Maker, [&](TTolvanTableData& Table) {
      Table.CreateTable(Maker, Fields, Indexes, Constraints);
    }));
    TTestCursor C(&Session, T->RecordSize() + RecordTrailerSize);
    // The cursor is never attached; it serves only as a record buffer for the inserts.
    Insert(*T, C, 0, T->Records()->RecordLimit() + 3);
    Spill = T->Records()->SpillFileName();
    ASSERT_TRUE(FileExists(Spill));
  }
  EXPECT_FALSE(FileExists(Spill));
}

// --- the temporary table stream -----------------------------------------------------------------

class TempStreams : public TempTables {
protected:
  void SetUp() override {
    TempTables::SetUp();
    // The override lasts until SetUp returns, so it covers both the creation and the inserts.
    TAvailableMemoryOverride Memory(4000);
    Source = Create();
    TTestCursor& C = Open(*Source);
    // Twice the limit plus 5 puts records both in memory and in the spill file.
    Insert(*Source, C, 0, 2 * Source->Records()->RecordLimit() + 5);
    // A value written twice: the first copy stays in the store, unreferenced.
    WriteValue(*Source, C, 2, "overwritten");
  }

  TTable* Source = nullptr;
};

TEST_F(TempStreams, SaveAndLoadKeepRecordsIndexesAndValuesUnderANewName) {
  const TBytes Bytes = Save(*Source);
  TTable* Loaded = nullptr;
  {
    // The loaded limit stands, whatever the memory now.
    TAvailableMemoryOverride Memory(int64_t(1) << 30);
    // A large memory size at load time still gives the source's limit, so the limit is taken from
    // the stream.
    Loaded = LoadNew(Bytes);
  }
  EXPECT_NE(Loaded->TableName(), Source->TableName());
  EXPECT_EQ(Loaded->TableName().rfind("TEMPORARY_TABLE_", 0), 0u);
  EXPECT_EQ(Loaded->Records()->RecordLimit(), Source->Records()->RecordLimit());
  const int64_t Count = Source->GetTotalRecordCount();
  ASSERT_EQ(Loaded->GetTotalRecordCount(), Count);
  TTestCursor& C = Open(*Loaded);
  for (int64_t N = 0; N < Count; ++N)
    ASSERT_EQ(Read(*Loaded, C, N), RowOf(int32_t(N))) << N;
  EXPECT_EQ(IndexFaults(*Loaded), "");
  // A save that matches the source byte for byte means the loaded store kept every byte, including
  // the value no record references.
  EXPECT_EQ(Save(*Loaded), Bytes);
  // The loaded table takes more records, spilled.
  Insert(*Loaded, C, int32_t(Count), int32_t(Count) + 12);
  EXPECT_EQ(IndexFaults(*Loaded), "");
  EXPECT_EQ(Read(*Loaded, C, Count + 11), RowOf(int32_t(Count) + 11));

  // Without BLOB columns nothing follows N = 0.
  TTable& Plain = *Create(true, [](TTolvanFieldDefs& F, auto&, auto&) {
    // Field 3 goes before field 2 so that index 2 still names B1 when it is deleted.
    F.Delete(3);
    F.Delete(2);
  });
  TTestCursor& P = Open(Plain);
  int32_t K = 5;
  SetAllNull(P.Record(), 2);
  SetFieldData(0, *Plain.FieldDefs(), &K, P.Record());
  ASSERT_TRUE(Plain.InsertRecord(P));
  EXPECT_EQ(Plain.BlobStore(), nullptr);
  const TBytes PlainBytes = Save(Plain);
  // The last 8 bytes hold the BLOB store's size, 0 for a table without a store.
  EXPECT_EQ(LoadLE<int64_t>(PlainBytes.data() + PlainBytes.size() - 8), 0);
  EXPECT_EQ(Save(*LoadNew(PlainBytes)), PlainBytes);
}

// A stream whose unique ByK holds two records under one key (a record inserted below the
// constraint's check) is refused, through the loaded records' functions, at the later one.
TEST_F(TempTables, AStreamWithARepeatedUniqueKeyIsRefused) {
  TTable& T = *Create();
  TTestCursor& C = Open(T);
  Insert(T, C, 0, 10);
  TRow Repeat = RowOf(10);
  // The repeat becomes record 10 and takes record 3's K, 21. Its insert succeeds here, so the
  // repeat is caught only when the stream is loaded.
  Repeat.K = RowOf(3).K;
  Fill(T, C, Repeat);
  ASSERT_TRUE(T.InsertRecord(C));
  const TBytes Bytes = Save(T);
  const ETolvanException E = Raised([&] { LoadNew(Bytes); });
  EXPECT_EQ(E.NativeError(), ErrTableStreamIndexEntry);
  EXPECT_NE(E.Message().find("Index ByK = 10 "), std::string::npos) << E.Message();
}

// The stream's own fields, each refused with its code before it is used; the table stays.
TEST_F(TempStreams, StoredSizesAndDefinitionsAreCheckedBeforeUse) {
  const TBytes Good = Save(*Source);
  TTable* Target = LoadNew(Good);
  const AnsiString Name = Target->TableName();
  const int64_t N = Source->BlobStore()->GetSize();
  // The stream ends with the store's size N as 8 bytes, then N bytes of store, so N sits 8 + N
  // bytes before the end.
  const size_t NAt = Good.size() - 8 - size_t(N);
  ASSERT_EQ(LoadLE<int64_t>(Good.data() + NAt), N);

  // The field block with one definition changed, before the rest of the stream.
  TVectorStream SourceFields;
  Source->FieldDefs()->SaveToStream(SourceFields);
  // The stream starts with the field block as FieldDefs::SaveToStream writes it; the changed block
  // replaces exactly the source block's length, and the rest of Good follows unchanged.
  const auto WithFields = [&](const std::function<void(TTolvanFieldDefs&)>& Change) {
    TTolvanFieldDefs Fields;
    Fields.Assign(*Source->FieldDefs());
    Change(Fields);
    TVectorStream S;
    Fields.SaveToStream(S);
    S.Data.insert(S.Data.end(), Good.begin() + int64_t(SourceFields.Data.size()), Good.end());
    return S.Data;
  };
  const auto WithN = [&](int64_t Value) {
    TBytes Bytes = Good;
    // Only the stored size N changes; the store bytes after it stay the same.
    StoreLE<int64_t>(Bytes.data() + NAt, Value);
    return Bytes;
  };
  struct TCase {
    const char* What;
    TBytes Bytes;
    int32_t Code;
  };
  const TCase Cases[] = {
      {"negative N", WithN(-1), ErrTempReadBlobStoreSize},
      {"N beyond the bytes left", WithN(N + 1), ErrTempReadBlobStoreSize},
      {"BLOB block size 0", WithFields([](TTolvanFieldDefs& F) { F.Items(3).SetBlobBlockSize(0); }),
       ErrTempBlobBlockSizeZero},
      {"another record size",
       WithFields([](TTolvanFieldDefs& F) { F.Items(1).SetType(tftVarchar, 20); }),
       ErrTempReadRecordSize},
      {"no fields", WithFields([](TTolvanFieldDefs& F) { F.Clear(); }), ErrTableStreamLayout},
  };
  // After each refusal the target keeps its name and saves to the same bytes as before.
  for (const TCase& Case : Cases) {
    TVectorStream S(Case.Bytes);
    EXPECT_EQ(CodeOf([&] { Target->LoadFromStream(nullptr, S); }), Case.Code) << Case.What;
    EXPECT_EQ(Target->TableName(), Name) << Case.What;
    EXPECT_EQ(Save(*Target), Good) << Case.What;
  }

  // BLOB bytes for a table without BLOB columns.
  TTable& Plain = *Create(true, [](TTolvanFieldDefs& F, auto&, auto&) {
    F.Delete(3);
    F.Delete(2);
  });
  TBytes PlainBytes = Save(Plain);
  // N = 4 with 4 bytes appended keeps the length consistent, so the refusal comes from the table
  // having no BLOB columns.
  StoreLE<int64_t>(PlainBytes.data() + PlainBytes.size() - 8, 4);
  PlainBytes.insert(PlainBytes.end(), 4, uint8_t(0));
  TVectorStream S(PlainBytes);
  EXPECT_EQ(CodeOf([&] { Plain.LoadFromStream(nullptr, S); }), ErrTempReadBlobStoreSize);
}

// Every cut and a flip of bits across the stream: refused with the engine's error and the table
// as it was, or loaded into a table whose indexes agree with its records.
TEST_F(TempStreams, ADamagedStreamIsRefusedOrLoadsATableThatAgreesWithItself) {
  const TBytes Good = Save(*Source);
  TTable* Target = LoadNew(Good);
  AnsiString Name = Target->TableName();
  TTestCursor& C = Open(*Target);
  // C is attached and detached at once: it only lends Read a buffer of the target's record size,
  // and its default of keeping the table means detaching it drops nothing.
  Target->DetachCursor(C);
  auto Try = [&](const TBytes& Bytes) {
    TVectorStream S(Bytes);
    try {
      Target->LoadFromStream(nullptr, S);
    } catch (const ETolvanException&) {
      ASSERT_EQ(Target->TableName(), Name);
      ASSERT_EQ(Save(*Target), Good);
      return;
    } catch (const Exception& E) {
      FAIL() << "not an engine error: " << E.Message();
    }
    ASSERT_EQ(IndexFaults(*Target), "");
    // Every record reads, or its damaged value is refused cleanly.
    for (int64_t N = 0; N < Target->GetTotalRecordCount(); ++N)
      CodeOf([&] { Read(*Target, C, N); });
    TVectorStream Back(Good);
    // The good bytes are loaded back before the next trial, and the name is read again because a
    // load can give the table another name.
    Target->LoadFromStream(nullptr, Back);
    Name = Target->TableName();
  };
  // A fixed seed gives the same cuts and flips on every run.
  std::mt19937 Random(117);
  // Steps of 1 to Step bytes give at least about sixty cut lengths spread over the whole stream.
  const size_t Step = Good.size() / 60 + 1;
  for (size_t N = 0; N < Good.size(); N += 1 + Random() % Step)
    Try(TBytes(Good.begin(), Good.begin() + int64_t(N)));
  // Each of the 150 copies has one random bit flipped at one random byte.
  for (int32_t I = 0; I < 150; ++I) {
    TBytes Bytes = Good;
    Bytes[Random() % Bytes.size()] ^= uint8_t(1u << (Random() % 8));
    Try(Bytes);
  }
  EXPECT_EQ(Save(*Target), Good);
}

} // namespace
