#include "storage/memory/TolvanMemoryEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "classlib/ByteOrder.h"
#include "foundation/TolvanExcept.h"
#include "schema/TolvanRecordBuffer.h"
#include "storage/TolvanBlobBlocks.h"
#include "storage/TolvanPageStores.h"
#include "storage/btree/TolvanBTreeIndex.h"
#include "storage/memory/TolvanTableStream.h"
#include "tests/foundation/TestSupport.h"
#include "tests/storage/FakeIndex.h"
#include "tests/storage/MemoryEngineTestSupport.h"
#include "tests/storage/MemoryModelTestSupport.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

int32_t CodeOf(const std::function<void()>& Run) {
  try {
    Run();
  } catch (const ETolvanException& E) {
    return E.NativeError();
  }
  return 0;
}

// --- the database --------------------------------------------------------------------------

TEST(MemoryDatabase, SessionsAreNumberedFromZeroAndNeverReused) {
  TTolvanMemoryDatabaseData Db;
  EXPECT_TRUE(Db.InMemory());
  EXPECT_FALSE(Db.Temporary());
  EXPECT_EQ(Db.LastSessionID(), -1);
  TTestSession A(-7), B(-7), C(-7);
  Db.AttachSession(A);
  Db.AttachSession(B);
  EXPECT_EQ(A.SessionID(), 0);
  EXPECT_EQ(B.SessionID(), 1);
  Db.AttachSession(A); // attached already: keeps its number
  EXPECT_EQ(A.SessionID(), 0);
  Db.DetachSession(B);
  Db.AttachSession(C);
  EXPECT_EQ(C.SessionID(), 2);
  EXPECT_EQ(Db.SessionCount(), 2);
  Db.DetachSession(A);
  Db.DetachSession(C);
}

TEST(MemoryDatabase, StartupMakesTheStandingMemoryDatabase) {
  ASSERT_FALSE(StorageStarted());
  StorageStartup();
  TTolvanDatabaseData* M = FindDatabaseData(true, false, "MEMORY", u"");
  ASSERT_NE(M, nullptr);
  EXPECT_NE(dynamic_cast<TTolvanMemoryDatabaseData*>(M), nullptr);
  // Further in-memory databases come from the same engine.
  TTolvanDatabaseData* Other =
      DatabaseRegistry().FindOrCreate(MemoryDatabaseName, true, false, "Other", u"");
  EXPECT_NE(dynamic_cast<TTolvanMemoryDatabaseData*>(Other), nullptr);
  StorageShutdown();
}

class MemoryTables : public ::testing::Test {
protected:
  // Creates a table of one Integer column "ID" (or none) under Name; the code it raised, 0 if
  // none.
  int32_t
  CreateTable(std::string_view Name, bool WithFields = true,
              std::function<void(TTolvanFieldDefs&, TTolvanIndexDefs&, TTolvanConstraintDefs&)>
                  Adjust = {}) {
    TTolvanFieldDefs Fields;
    if (WithFields)
      AddField(Fields, "ID", tftInteger);
    TTolvanIndexDefs Indexes;
    TTolvanConstraintDefs Constraints;
    if (Adjust)
      Adjust(Fields, Indexes, Constraints);
    TTestCursor Maker(&Session, 0);
    Maker.SetTableName(Name);
    return CodeOf([&] {
      Db.GetTableData(
          Maker, [&](TTolvanTableData& T) { T.CreateTable(Maker, Fields, Indexes, Constraints); });
    });
  }

  void SetUp() override { Db.AttachSession(Session); }
  void TearDown() override { Db.DetachSession(Session); }

  TTolvanMemoryDatabaseData Db;
  TTestSession Session{-1};
};

TEST_F(MemoryTables, CreationChecksTheDefinitionsAndRegistersNothingOnFailure) {
  using TAdjust = std::function<void(TTolvanFieldDefs&, TTolvanIndexDefs&, TTolvanConstraintDefs&)>;
  struct TCase {
    const char* What;
    bool WithFields;
    TAdjust Adjust;
    int32_t Code;
  };
  const TCase Cases[] = {
      {"no fields", false, {}, ErrCreateTableNoFields},
      {"unnamed field", true, [](auto& F, auto&, auto&) { AddField(F, "", tftInteger); },
       ErrCreateTableUnnamedField},
      {"duplicate field", true, [](auto& F, auto&, auto&) { AddField(F, "id", tftInteger); },
       ErrCreateTableDuplicateField},
      {"unnamed index", true, [](auto&, auto& I, auto&) { AddIndexDef(I, "", {"ID"}); },
       ErrCreateTableUnnamedIndex},
      {"index without columns", true, [](auto&, auto& I, auto&) { AddIndexDef(I, "X", {}); },
       ErrCreateTableIndexWithoutFields},
      {"duplicate index", true,
       [](auto&, auto& I, auto&) {
         AddIndexDef(I, "X", {"ID"});
         AddIndexDef(I, "x", {"ID"});
       },
       ErrCreateTableDuplicateIndex},
      {"two primary indexes", true,
       [](auto&, auto& I, auto&) {
         AddIndexDef(I, "X", {"ID"}).SetPrimary(1);
         AddIndexDef(I, "Y", {"ID"}).SetPrimary(1);
       },
       ErrCreateTableMultiplePrimary},
      {"duplicate constraint", true,
       [](auto&, auto&, auto& C) {
         C.AddNotNull().SetName("N");
         C.AddNotNull().SetName("n");
       },
       ErrCreateTableDuplicateConstraint},
  };
  for (const TCase& Case : Cases) {
    EXPECT_EQ(CreateTable("T", Case.WithFields, Case.Adjust), Case.Code) << Case.What;
    EXPECT_EQ(Db.TableCount(), 0) << Case.What;
  }
  EXPECT_EQ(CreateTable("T"), 0);
  EXPECT_EQ(Db.TableCount(), 1);
  EXPECT_TRUE(Db.TableExists("t"));
}

TEST_F(MemoryTables, NamesRenamesAndLetterCase) {
  ASSERT_EQ(CreateTable("Alpha"), 0);
  ASSERT_EQ(CreateTable("Beta"), 0);
  TTolvanTableData* Alpha = Db.FindTableData("ALPHA");
  ASSERT_NE(Alpha, nullptr);
  // Another table's name is refused, whatever its letter case; the table's own in another case
  // is taken.
  EXPECT_EQ(CodeOf([&] { Alpha->RenameTable(nullptr, "BETA"); }), ErrRenameTableExists);
  EXPECT_EQ(Alpha->TableName(), "Alpha");
  Alpha->RenameTable(nullptr, "ALPHA");
  EXPECT_EQ(Alpha->TableName(), "ALPHA");
  Alpha->RenameTable(nullptr, "Gamma");
  EXPECT_EQ(Db.FindTableData("gamma"), Alpha);
  EXPECT_FALSE(Db.TableExists("Alpha"));
  // The latest cursor's letter case.
  TTestCursor C(&Session, Alpha->RecordSize() + RecordTrailerSize);
  C.SetTableName("gAMMA");
  Alpha->AttachCursor(C);
  EXPECT_EQ(Alpha->TableName(), "gAMMA");
  Alpha->DetachCursor(C);
}

TEST_F(MemoryTables, AutoIncValuesCheckTheFieldNumber) {
  ASSERT_EQ(CreateTable("A", true, [](auto& F, auto&, auto&) { AddField(F, "N", tftAutoInc); }), 0);
  TTolvanTableData& T = *Db.FindTableData("A");
  TTestCursor C(&Session, T.RecordSize() + RecordTrailerSize);
  EXPECT_EQ(CodeOf([&] { T.GetAutoIncValue(2, &Session); }), ErrGetAutoIncFieldNo);
  EXPECT_EQ(CodeOf([&] { T.SetAutoIncValue(2, C, 5); }), ErrSetAutoIncFieldNo);
  T.SetAutoIncValue(1, C, 41);
  EXPECT_EQ(T.SequenceManager()->GetSequence(T.FieldDefs()->Items(1).SequenceID()).CurrentValue(),
            41);
}

TEST_F(MemoryTables, RecordIdsAndCounts) {
  ASSERT_EQ(CreateTable("A"), 0);
  auto& T = static_cast<TTolvanMemoryTableData&>(*Db.FindTableData("A"));
  EXPECT_EQ(T.RecordIDToInt64({-5, 3}), -5);
  EXPECT_EQ(T.Int64ToRecordID(7).PageNo, 7);
  EXPECT_THROW(T.Int64ToRecordID(int64_t(1) << 31), ERangeError);
  EXPECT_EQ(T.CompareRecordIDs({3, 1}, {3, 9}), 0);
  EXPECT_EQ(T.CompareRecordIDs({4, 0}, {3, 9}), 1);
  EXPECT_EQ(T.CompareRecordIDs({2, 0}, {3, 0}), -1);
  EXPECT_EQ(T.GetTotalRecordCount(), 0);
}

// --- records ---------------------------------------------------------------------------------

TEST_F(MemoryRecords, InsertUpdateAndTheStoresAnswers) {
  TTestCursor& C = *F.Cursor;
  Fill(C, {1, 10, "one", 5});
  ASSERT_TRUE(Post(C, true));
  EXPECT_EQ(C.Position().PageNo, 0);
  EXPECT_FALSE(C.Bof() || C.Eof());
  Fill(C, {2, 10, "", 6}); // an empty string is stored as NULL
  ASSERT_TRUE(Post(C, true));
  const auto Rows = F.StoreRows();
  ASSERT_EQ(Rows.size(), 2u);
  EXPECT_TRUE(IsFieldNull(Rows.at(1).data(), 2));
  EXPECT_EQ(F.TableFaults(), "");
  // A duplicate unique key is refused by the check and changes nothing.
  Fill(C, {1, 0, "x", 0});
  EXPECT_THROW(Post(C, true), ETolvanException);
  EXPECT_EQ(F.StoreRows(), Rows);
  // An update of a record that is not stored answers false and touches nothing.
  Fill(C, {7, 7, "seven", 7});
  C.SetPosition({5, 0});
  EXPECT_FALSE(F.Table->UpdateRecord(C));
  EXPECT_EQ(F.StoreRows(), Rows);
  C.SetPosition({1, 0});
  ASSERT_TRUE(Post(C, false));
  EXPECT_EQ(Read(F.StoreRows().at(1).data()).S, "seven");
  EXPECT_EQ(F.TableFaults(), "");
}

TEST_F(MemoryRecords, UpdateOfAnEmptyStoreAnswersFalse) {
  TTestCursor& C = *F.Cursor;
  Fill(C, {1, 1, "a", 1});
  C.SetPosition({0, 0});
  EXPECT_FALSE(F.Table->UpdateRecord(C));
  EXPECT_EQ(F.Table->GetTotalRecordCount(), 0);
  EXPECT_EQ(F.TableFaults(), "");
}

TEST_F(MemoryRecords, StorePositionsAgreeWithTheDeletedMap) {
  std::mt19937 Random(7);
  TTestCursor& C = *F.Cursor;
  for (int32_t I = 0; I < 200; ++I) {
    Fill(C, {I, I % 7, "r", I});
    ASSERT_TRUE(F.Table->InsertRecord(C));
  }
  // Deleted straight from the store: the positions are the store's alone.
  for (int32_t I = 0; I < 120; ++I)
    F.Table->Records()->DeleteRecord({int32_t(Random() % 200), 0}, -1);
  const auto Rows = F.StoreRows();
  int64_t RecNo = 0;
  for (const auto& [Slot, Bytes] : Rows) {
    ++RecNo;
    C.SetPosition({Slot, 0});
    EXPECT_EQ(F.Table->GetRecNoPhysical(C), RecNo);
    C.SetPosition({-1, 0});
    F.Table->SetRecNoPhysical(C, RecNo);
    EXPECT_EQ(C.Position().PageNo, Slot);
  }
  C.SetPosition({3, 0});
  F.Table->SetRecNoPhysical(C, RecNo + 1); // outside: the cursor stays
  F.Table->SetRecNoPhysical(C, 0);
  EXPECT_EQ(C.Position().PageNo, 3);
}

// An index of the fake kind that fails at its k-th key change.
class FaultyRecords : public MemoryRecords {
protected:
  FaultyRecords() : MemoryRecords(FakeIndexFactory(Hooks())) {}
  static std::shared_ptr<TFakeIndexHooks> Hooks() {
    static auto H = std::make_shared<TFakeIndexHooks>();
    return H;
  }
  void FailAt(int32_t Change) {
    Countdown = Change;
    Hooks()->BeforeOperation = [this](std::string_view Operation, int32_t) {
      if (Operation == "CompareRecordKeys" || Operation == "BuildKey" || Countdown <= 0)
        return;
      if (--Countdown == 0)
        throw ETolvanException::Create(1, "injected");
    };
  }
  void TearDown() override { Hooks()->BeforeOperation = nullptr; }
  int32_t Countdown = 0;
};

TEST_F(FaultyRecords, AFailingIndexLeavesStoreAndIndexesAsTheyWere) {
  TTestCursor& C = *F.Cursor;
  for (int32_t I = 0; I < 4; ++I) {
    Fill(C, {I, I, "v" + std::to_string(I), I});
    ASSERT_TRUE(Post(C, true));
  }
  const auto Rows = F.StoreRows();
  for (int32_t K = 1; K <= 5; ++K) {
    FailAt(K);
    C.SetPosition({1, 0});
    Fill(C, {9, 9, "new", 9});
    EXPECT_THROW(Post(C, true), ETolvanException) << "insert, change " << K;
    EXPECT_EQ(C.Position().PageNo, 1) << K;
    EXPECT_EQ(F.StoreRows(), Rows) << K;
    EXPECT_EQ(F.TableFaults(), "") << K;
    FailAt(K);
    C.SetPosition({2, 0});
    Fill(C, {2, 20, "changed", 20});
    EXPECT_THROW(Post(C, false), ETolvanException) << "update, change " << K;
    EXPECT_EQ(F.StoreRows(), Rows) << K;
    EXPECT_EQ(F.TableFaults(), "") << K;
  }
}

} // namespace

// --- the model-based random test -------------------------------------------------------------

TEST_F(MemoryModel, RandomWritesKeepStoreAndBTreeIndexesInStep) {
  Run(300);
  EXPECT_GT(Model.size(), 10u);
}

class MemoryModelSlow : public MemoryModel {};

TEST_F(MemoryModelSlow, ThousandsOfRandomWritesKeepStoreAndBTreeIndexesInStep) {
  Run(2500);
  EXPECT_GT(Refused, 0); // duplicate keys were met and refused
  EXPECT_GT(Model.size(), 10u);
}

class FaultyMemoryModel : public MemoryModel {
protected:
  FaultyMemoryModel() : MemoryModel(FakeIndexFactory(Hooks())) {}
  static std::shared_ptr<TFakeIndexHooks> Hooks() {
    static auto H = std::make_shared<TFakeIndexHooks>();
    return H;
  }
  void TearDown() override { Hooks()->BeforeOperation = nullptr; }
};

class FaultyMemoryModelSlow : public FaultyMemoryModel {};

TEST_F(FaultyMemoryModelSlow, InjectedIndexFailuresLeaveTheTableAsItWas) {
  int32_t Countdown = 0;
  Hooks()->BeforeOperation = [&](std::string_view Operation, int32_t) {
    if (Operation == "CompareRecordKeys" || Operation == "BuildKey" || Countdown <= 0)
      return;
    if (--Countdown == 0)
      throw ETolvanException::Create(1, "injected");
  };
  Run(800, [&] {
    Countdown = Random() % 4 == 0 ? int32_t(1 + Random() % 8) : 0;
    return false; // a fault past the step's last change never fires
  });
  EXPECT_GT(Refused, 50);
}

namespace {

// The short path of an update (ReplaceRecord) serves a table without BLOB columns: it moves
// exactly the keys whose columns changed, refuses what a post refuses, and hands back, untouched,
// a record whose stored image is no longer the one the caller read.
class ReplacedRecords : public MemoryRecords {
protected:
  void SetUp() override {
    TTolvanFieldDefs Fields;
    TTolvanIndexDefs Indexes;
    TTolvanConstraintDefs Constraints;
    Definitions(Fields, Indexes, Constraints);
    TTolvanFieldDefs Plain;
    for (int32_t I = 0; I < 4; ++I)
      AddField(Plain, Fields.Items(I).Name(), Fields.Items(I).FieldType(), Fields.Items(I).Size());
    AddField(Plain, "V", tftInteger);
    F.Create(Plain, Indexes, Constraints);
  }
  // The stored image of slot Slot, with room for the cursor's trailer behind it.
  std::vector<uint8_t> Image(int32_t Slot) {
    std::vector<uint8_t> Bytes = F.StoreRows().at(Slot);
    Bytes.resize(Bytes.size() + 64, 0);
    return Bytes;
  }
  bool Replace(int32_t Slot, const std::vector<uint8_t>& Old, std::vector<uint8_t>& New) {
    TTestCursor& C = *F.Cursor;
    uint8_t* Own = C.RecordBuffer();
    C.SetRecordBuffer(New.data());
    C.SetPosition({Slot, 0});
    struct TBack {
      TTestCursor& C;
      uint8_t* Own;
      ~TBack() { C.SetRecordBuffer(Own); }
    } Back{C, Own};
    return F.Table->ReplaceRecord(C, Old.data());
  }
};

TEST_F(ReplacedRecords, KeysMoveAsTheirColumnsChangeAndRefusalsChangeNothing) {
  TTestCursor& C = *F.Cursor;
  for (int32_t I = 0; I < 12; ++I) {
    Fill(C, {I, I % 3, model::Texts[1 + I % 6] + std::to_string(I), 50 - I});
    ASSERT_TRUE(Post(C, true));
  }
  const TTolvanFieldDefs& Defs = F.Fields();
  struct TCase {
    const char* What;
    int32_t Slot;
    std::function<void(uint8_t*)> Change;
  };
  const auto SetInt = [&](int32_t Field, int32_t V) {
    return [&Defs, Field, V](uint8_t* R) { SetFieldData(Field, Defs, &V, R); };
  };
  const TCase Cases[] = {
      {"unindexed column", 3, SetInt(4, 77)},
      {"nothing at all", 4, [](uint8_t*) {}},
      {"first column of a compound key", 5, SetInt(1, 9)},
      {"descending key", 6, SetInt(3, -4)},
      {"case only, under a case-insensitive key", 7,
       [&](uint8_t* R) { SetFieldData(2, Defs, "abc7", R); }},
      {"unique key to a free value", 8, SetInt(0, 100)},
      {"to null", 9, [&](uint8_t* R) { SetFieldData(1, Defs, nullptr, R); }},
  };
  for (const TCase& K : Cases) {
    SCOPED_TRACE(K.What);
    const std::vector<uint8_t> Old = Image(K.Slot);
    std::vector<uint8_t> New = Old;
    K.Change(New.data());
    ASSERT_TRUE(Replace(K.Slot, Old, New));
    const std::vector<uint8_t> Stored = F.StoreRows().at(K.Slot);
    EXPECT_TRUE(std::equal(Stored.begin(), Stored.end(), New.begin()));
    EXPECT_EQ(F.TableFaults(), "");
  }
  const auto Rows = F.StoreRows();
  // A duplicate unique key raises the constraint's code; nothing changes.
  std::vector<uint8_t> Old = Image(2);
  std::vector<uint8_t> New = Old;
  SetInt(0, 100)(New.data());
  EXPECT_EQ(CodeOf([&] { Replace(2, Old, New); }), 30320);
  EXPECT_EQ(F.StoreRows(), Rows);
  // A record changed since it was read, or not stored at all, goes back to the caller.
  std::vector<uint8_t> Changed = Old;
  SetInt(4, 5)(Changed.data());
  ASSERT_TRUE(Replace(2, Old, Changed));
  const auto After = F.StoreRows();
  New = Old;
  SetInt(1, 8)(New.data());
  EXPECT_FALSE(Replace(2, Old, New));
  EXPECT_FALSE(Replace(40, Old, New));
  EXPECT_EQ(F.StoreRows(), After);
  EXPECT_EQ(F.TableFaults(), "");
}

TEST_F(MemoryRecords, ReplaceLeavesATableWithBlobColumnsToThePost) {
  TTestCursor& C = *F.Cursor;
  Fill(C, {1, 1, "a", 1});
  ASSERT_TRUE(Post(C, true));
  std::vector<uint8_t> Old = F.StoreRows().at(0);
  Old.resize(Old.size() + 64, 0);
  std::vector<uint8_t> New = Old;
  uint8_t* Own = C.RecordBuffer();
  C.SetRecordBuffer(New.data());
  C.SetPosition({0, 0});
  EXPECT_FALSE(F.Table->ReplaceRecord(C, Old.data()));
  C.SetRecordBuffer(Own);
}

TEST_F(MemoryRecords, DeleteMovesToTheNextThePriorOrTheBeginning) {
  TTestCursor& C = *F.Cursor;
  for (int32_t K : {1, 2, 3}) {
    Fill(C, TRow(K, K, "t", K));
    ASSERT_TRUE(Post(C, true));
  }
  C.SetPosition({1, 0});
  ASSERT_TRUE(F.Table->DeleteRecord(C));
  EXPECT_EQ(C.Position().PageNo, 2); // the middle one: on to the next
  EXPECT_FALSE(C.Bof() || C.Eof());
  ASSERT_TRUE(F.Table->DeleteRecord(C));
  EXPECT_EQ(C.Position().PageNo, 0); // the last one: back to the prior
  EXPECT_FALSE(F.Table->DeleteRecord(*[&] {
    F.Cursor2->SetPosition({2, 0}); // gone already
    return F.Cursor2.get();
  }()));
  ASSERT_TRUE(F.Table->DeleteRecord(C));
  EXPECT_TRUE(C.Bof());
  EXPECT_FALSE(C.Eof());
  // The emptied indexes are walked to their ends, and numbering starts again.
  EXPECT_EQ(F.TableFaults(), "");
  Fill(C, TRow(4, 4, "t", 4));
  ASSERT_TRUE(Post(C, true));
  EXPECT_EQ(C.Position().PageNo, 0);
}

// The storage tests' cursor with a result set of its own.
class TResultSetCursor : public TTestCursor {
public:
  TResultSetCursor(TTolvanTableData* Table, TTolvanBaseSession* Session, int32_t Size)
      : TTestCursor(Session, Size), FResultSet(Table) {}
  TTolvanRecordBitmap* ResultBitmap() const override { return &FResultSet; }

private:
  mutable TTolvanRecordBitmap FResultSet;
};

TEST_F(MemoryRecords, DeleteAllDropsTheStoreOrOnlyWhatAFilteredCursorSees) {
  TTestCursor& C = *F.Cursor;
  for (int32_t K = 0; K < 6; ++K) {
    TRow Row(K, K % 2, "t", K);
    Row.B[0] = "blob" + std::to_string(K);
    Fill(C, Row);
    ASSERT_TRUE(Post(C, true));
  }
  // A cursor that sees only the odd A values, through a result set not built yet.
  TResultSetCursor Filtered(F.Table, &F.Session, F.Table->RecordSize() + RecordTrailerSize);
  Filtered.SetTableName("M");
  F.Table->AttachCursor(Filtered);
  Filtered.SetOnFilterRecord([&](uint8_t* Buffer) { return Read(Buffer).A == 1; });
  F.Table->DeleteAllRecords(Filtered);
  EXPECT_TRUE(Filtered.Bof());
  F.Table->DetachCursor(Filtered);
  auto Rows = F.StoreRows();
  ASSERT_EQ(Rows.size(), 3u);
  for (const auto& [Slot, Bytes] : Rows)
    EXPECT_EQ(Read(Bytes.data()).A, 0);
  EXPECT_EQ(F.Table->BlobBlocks().LiveCount(), 3);
  EXPECT_EQ(F.TableFaults(), "");
  // Unfiltered: the store goes at once, with its blocks, and ids start again at 0.
  F.Table->DeleteAllRecords(C);
  EXPECT_EQ(F.Table->GetTotalRecordCount(), 0);
  EXPECT_EQ(F.Table->BlobBlocks().LiveCount(), 0);
  EXPECT_EQ(F.TableFaults(), "");
  Fill(C, TRow(9, 9, "t", 9));
  ASSERT_TRUE(Post(C, true));
  EXPECT_EQ(C.Position().PageNo, 0);
}

TEST_F(MemoryRecords, EmptyTableRefusesWhileReferencedWithADeleteAction) {
  TTestCursor& C = *F.Cursor;
  Fill(C, TRow(1, 1, "t", 1));
  ASSERT_TRUE(Post(C, true));
  auto& Action = F.Table->ConstraintManager()->ConstraintDefs().AddForeignKeyAction();
  Action.SetName("FKA");
  Action.SetOnDelete(tfaCascade);
  F.DetachCursors();
  EXPECT_EQ(CodeOf([&] { F.Table->EmptyTable(nullptr, false); }), ErrEmptyTableReferenced);
  EXPECT_EQ(F.Table->GetTotalRecordCount(), 1);
  F.Table->EmptyTable(nullptr, true);
  EXPECT_EQ(F.Table->GetTotalRecordCount(), 0);
  EXPECT_EQ(F.TableFaults(), "");
  F.AttachCursors();
}

// --- table streams ---------------------------------------------------------------------------

TEST_F(MemoryStreams, SaveLoadSaveGivesTheSameBytesAndTheSameSearches) {
  const auto Before = Walks();
  for (TTolvanCompressionAlgorithm Algorithm : {caNone, caZlib, caBZip, caPPM}) {
    SCOPED_TRACE(int(Algorithm));
    const TBytes First = Save(Algorithm);
    Load(First);
    EXPECT_EQ(F.TableFaults(), "");
    EXPECT_EQ(F.Table->TableName(), "M");
    EXPECT_EQ(F.Table->GetTotalRecordCount(), 32);
    EXPECT_EQ(Walks(), Before);
    EXPECT_EQ(Save(Algorithm), First);
  }
  // The loaded table takes writes: its indexes and store stay in step.
  F.Table->AttachCursor(*F.Cursor);
  Fill(*F.Cursor, TRow(99, 1, "new", 1));
  ASSERT_TRUE(Post(*F.Cursor, true));
  EXPECT_EQ(F.TableFaults(), "");
  F.Table->DetachCursor(*F.Cursor);
}

TEST_F(MemoryStreams, CursorsRefuseAndTheCounterIsMergedOnlyOnSuccess) {
  TBytes Good = Save(caNone);
  F.Table->AttachCursor(*F.Cursor);
  EXPECT_EQ(CodeOf([&] { Load(Good); }), ErrLoadTableWithCursors);
  EXPECT_EQ(CodeOf([&] { Save(caNone); }), ErrSaveTableWithCursors);
  TVectorStream S;
  F.Table->SaveToStream(S, caNone, 6, 0, true);
  EXPECT_EQ(S.Data, Good);
  F.Table->DetachCursor(*F.Cursor);
  // The counter follows the one-byte name "M" at offset 44.
  const int64_t Counter = F.Db.ObjectIDValue();
  TBytes Higher = Good;
  StoreLE<int64_t>(Higher.data() + 44, Counter + 100);
  EXPECT_NE(CodeOf([&] { Load(TBytes(Higher.begin(), Higher.end() - 1)); }), 0);
  EXPECT_EQ(F.Db.ObjectIDValue(), Counter);
  Load(Higher);
  EXPECT_EQ(F.Db.ObjectIDValue(), Counter + 100);
}

// A stream whose record no longer has the key its index entries hold, or whose index misses a
// record, is refused: the pages alone are sound.
TEST_F(MemoryStreams, AnIndexThatDisagreesWithTheRecordsIsRefused) {
  const TBytes Good = Save(caNone);
  const int32_t Size = F.Table->RecordSize();
  uint8_t* Slot1 = const_cast<uint8_t*>(F.Table->Records()->RecordBlock()) + Size;
  const std::vector<uint8_t> Kept(Slot1, Slot1 + Size);
  for (int32_t K : {2, 1000}) { // another record's key, and a key of none
    SetFieldData(0, F.Fields(), &K, Slot1);
    const TBytes Damaged = Save(caZlib);
    std::copy(Kept.begin(), Kept.end(), Slot1);
    EXPECT_EQ(CodeOf([&] { Load(Damaged); }), ErrTableStreamIndexEntry);
    EXPECT_EQ(Save(caNone), Good);
  }
  // A record whose index entries are gone.
  F.Table->AttachCursor(*F.Cursor);
  F.Cursor->SetPosition({1, 0});
  {
    TTolvanTableLock Lock(*F.Table);
    F.Table->IndexManager()->DeleteKeys(*F.Cursor);
  }
  F.Table->DetachCursor(*F.Cursor);
  const TBytes Missing = Save(caNone);
  Load(Good);
  EXPECT_EQ(CodeOf([&] { Load(Missing); }), ErrTableStreamIndexEntry);
  EXPECT_EQ(Save(caNone), Good);
  EXPECT_EQ(F.TableFaults(), "");
}

TEST_F(MemoryStreams, ADamagedStreamIsRefusedOrLoadsATableThatAgreesWithItself) {
  // A damaged counter that loads raises the database's counter, which later saves carry (after
  // the one-byte name, at offset 44); the rest of the bytes must stay.
  auto WithoutCounter = [](TBytes Bytes) {
    std::fill(Bytes.begin() + 44, Bytes.begin() + 52, uint8_t(0));
    return Bytes;
  };
  for (TTolvanCompressionAlgorithm Algorithm : {caNone, caZlib}) {
    SCOPED_TRACE(int(Algorithm));
    const TBytes Good = Save(Algorithm);
    auto Try = [&](const TBytes& Bytes) {
      try {
        Load(Bytes);
      } catch (const ETolvanException& E) {
        ASSERT_EQ(F.Table->TableName(), "M");
        ASSERT_EQ(WithoutCounter(Save(Algorithm)), WithoutCounter(Good));
        return;
      } catch (const Exception& E) {
        FAIL() << "not an engine error: " << E.Message();
      }
      ASSERT_EQ(F.TableFaults(), "");
      Load(Good);
    };
    std::mt19937 Random(26);
    const size_t Step = Good.size() / 25 + 1;
    for (size_t N = 0; N < Good.size(); N += 1 + Random() % Step)
      Try(TBytes(Good.begin(), Good.begin() + int64_t(N)));
    for (int32_t I = 0; I < 90; ++I) {
      TBytes Bytes = Good;
      // The header and name first, then anywhere.
      const size_t At = I < 45 ? size_t(I) : Random() % Bytes.size();
      Bytes[At] ^= uint8_t(1u << (Random() % 8));
      Try(Bytes);
    }
    // Each index's root given to another index.
    TTolvanIndexDefs& Defs = F.Table->IndexManager()->IndexDefs();
    for (int32_t I = 0; I < Defs.Count(); ++I)
      for (int32_t J = 0; J < Defs.Count(); ++J) {
        if (I == J)
          continue;
        const int32_t Kept = Defs.Items(I).RootPageNo();
        Defs.Items(I).SetRootPageNo(Defs.Items(J).RootPageNo());
        const TBytes Bytes = Save(Algorithm);
        Defs.Items(I).SetRootPageNo(Kept);
        Try(Bytes);
      }
    EXPECT_EQ(WithoutCounter(Save(Algorithm)), WithoutCounter(Good));
  }
}

// What a read of the loaded table relies on is checked by the load: a constraint naming a column
// the table lacks (opening the table would fail on it), a BLOB column whose stored values its own
// compression cannot read, and compressed BLOB data whose block fails its checksum. Each such
// stream is refused with 10471 and the table stays as it was.
TEST_F(MemoryStreams, AStreamThatALaterReadWouldRefuseIsRefused) {
  const TBytes Good = Save(caNone);
  TTolvanConstraintDefs& Constraints = F.Table->ConstraintManager()->ConstraintDefs();
  TTolvanFieldDef& B1 = F.Table->FieldManager()->FieldDefs().Items(BlobColumns[0]);
  auto WithConstraint = [&](bool NotNull) {
    if (NotNull)
      Constraints.AddNotNull().Column() = TTolvanObjectRef("GONE", 999);
    else
      Constraints.AddCheck().Column() = TTolvanObjectRef("GONE", 999);
    const TBytes Bytes = Save(caZlib);
    Constraints.Delete(Constraints.Count() - 1);
    return Bytes;
  };
  auto WithAlgorithm = [&](TTolvanCompressionAlgorithm Algorithm) {
    B1.SetBlobCompressionAlgorithm(Algorithm);
    const TBytes Bytes = Save(caNone);
    B1.SetBlobCompressionAlgorithm(caNone);
    return Bytes;
  };
  const TBytes Streams[] = {WithConstraint(true), WithConstraint(false), WithAlgorithm(caZlib),
                            WithAlgorithm(caPPM)};
  ASSERT_EQ(Save(caNone), Good);
  for (size_t I = 0; I < std::size(Streams); ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(CodeOf([&] { Load(Streams[I]); }), ErrTableStreamDamaged);
    EXPECT_EQ(Save(caNone), Good);
  }
  // A compressed value whose data is damaged: the table emptied, B1 compressed, one row whose B2
  // is NULL, so that the stream ends in B1's compressed block; a byte of it flipped.
  F.Table->EmptyTable(nullptr, true);
  B1.SetBlobCompressionAlgorithm(caZlib);
  B1.SetBlobCompressionMode(6);
  F.Table->AttachCursor(*F.Cursor);
  TRow Row(77, 1, "z", 1);
  Row.B[0] = std::string(300, 'q');
  Fill(*F.Cursor, Row);
  ASSERT_TRUE(Post(*F.Cursor, true));
  F.Table->DetachCursor(*F.Cursor);
  const TBytes Compressed = Save(caNone);
  TBytes Damaged = Compressed;
  Damaged[Damaged.size() - 3] ^= 0x10;
  EXPECT_EQ(CodeOf([&] { Load(Damaged); }), ErrTableStreamDamaged);
  EXPECT_EQ(Save(caNone), Compressed);
  Load(Compressed);
  EXPECT_EQ(F.TableFaults(), "");
  Load(Good);
}

// The definitions a stream holds name each other by object id: a key constraint its index and
// columns, a foreign key its columns, an auto-increment column its sequence. A reference that
// names nothing of the table would fail later writes (every insert, on a key's missing index or
// the column's missing sequence; a foreign key's check, on its missing column), so the load
// refuses it with 10471 and leaves the table as it was. The sound stream takes inserts, numbered
// on and checked by its unique key.
TEST(LoadedReferences, ADefinitionNamingWhatTheTableLacksIsRefused) {
  TMemoryTableFixture F;
  TTolvanFieldDefs Fields;
  TTolvanIndexDefs Indexes;
  TTolvanConstraintDefs Constraints;
  AddField(Fields, "ID", tftAutoInc);
  AddField(Fields, "K", tftInteger);
  AddIndexDef(Indexes, "PK", {"ID"}).SetPrimary(1);
  AddIndexDef(Indexes, "ByK", {"K"}, true);
  TTolvanConstraintDefUnique* Keys[] = {&Constraints.AddPrimary(), &Constraints.AddUnique()};
  for (const auto& [Key, Name, Column] : {std::tuple{Keys[0], "PK", "ID"}, {Keys[1], "ByK", "K"}}) {
    Key->SetName(Name);
    Key->Index().SetName(Name);
    Key->Columns().emplace_back(Column, 0);
  }
  F.Create(Fields, Indexes, Constraints);
  // An insert as a post makes it: defaults and the next number, the constraints, the store.
  auto Insert = [&](int32_t K) {
    return CodeOf([&] {
      TTestCursor& C = *F.Cursor;
      F.ClearRecord(C);
      TTolvanTableLock Lock(*F.Table);
      F.Table->ApplyDefaults(C, C.Record(), true);
      SetFieldData(1, F.Fields(), &K, C.Record());
      F.Table->CheckConstraints(C, C.Session()->SessionID(), C.Record(), nullptr, true,
                                C.Position(), false);
      F.Table->InsertRecord(C);
    });
  };
  for (int32_t K : {10, 20, 30})
    ASSERT_EQ(Insert(K), 0);
  F.DetachCursors();
  auto Save = [&] {
    TVectorStream S;
    F.Table->SaveToStream(S, caNone, 6, 0, false);
    return S.Data;
  };
  auto Load = [&](const std::vector<uint8_t>& Bytes) {
    TVectorStream S(Bytes);
    F.Table->LoadFromStream(nullptr, S);
  };
  const std::vector<uint8_t> Good = Save();
  TTolvanConstraintDefs& Defs = F.Table->ConstraintManager()->ConstraintDefs();
  auto& Primary = static_cast<TTolvanConstraintDefUnique&>(*Defs.FindByName("PK"));
  auto& Unique = static_cast<TTolvanConstraintDefUnique&>(*Defs.FindByName("ByK"));
  constexpr int32_t None = 9999; // the id of no definition of the table
  // The stream saved with one id changed for the moment.
  auto WithID = [&](TTolvanObjectRef& Ref) {
    const int32_t Kept = Ref.ObjectID();
    Ref.SetObjectID(None);
    std::vector<uint8_t> Bytes = Save();
    Ref.SetObjectID(Kept);
    return Bytes;
  };
  auto WithForeignKeyOn = [&](int32_t Column) {
    TTolvanConstraintDefForeignKey& Key = Defs.AddForeignKey();
    Key.SetName("FK");
    Key.Table() = TTolvanObjectRef("M", 0);
    Key.Columns().emplace_back("K", Column);
    std::vector<uint8_t> Bytes = Save();
    Defs.Delete(Defs.Count() - 1);
    return Bytes;
  };
  // The sequence block opens the body, after the header and the name "M" (51 + 1 bytes): its
  // count, then the one sequence's name and object id.
  const int32_t SequenceID = F.Fields().Items(0).SequenceID();
  const size_t SequenceIDAt =
      52 + 4 + 1 + F.Table->SequenceManager()->GetSequence(SequenceID).Name().size();
  ASSERT_EQ(LoadLE<int32_t>(Good.data() + SequenceIDAt), SequenceID);
  std::vector<uint8_t> OtherSequence = Good;
  StoreLE<int32_t>(OtherSequence.data() + SequenceIDAt, None);
  struct TCase {
    const char* What;
    std::vector<uint8_t> Stream;
  };
  const TCase Cases[] = {
      {"a unique key's column", WithID(Unique.Columns()[0])},
      {"a unique key's index", WithID(Unique.Index())},
      {"the primary key's index", WithID(Primary.Index())},
      {"a foreign key's column", WithForeignKeyOn(None)},
      {"the auto-increment column's sequence", OtherSequence},
  };
  const std::vector<uint8_t> SoundForeignKey = WithForeignKeyOn(F.Fields().Items(1).ObjectID());
  ASSERT_EQ(Save(), Good);
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    EXPECT_EQ(CodeOf([&] { Load(Case.Stream); }), ErrTableStreamDamaged);
    EXPECT_EQ(Save(), Good);
  }
  // A sound foreign key loads.
  Load(SoundForeignKey);
  Load(Good);
  F.AttachCursors();
  EXPECT_EQ(Insert(40), 0);
  EXPECT_EQ(Insert(20), ErrCheckUniqueDuplicate);
  EXPECT_EQ(F.Table->SequenceManager()->GetSequence(SequenceID).CurrentValue(), 5);
  EXPECT_EQ(F.TableFaults(), "");
}

// The load's quick acceptance by hashes, forced on this small table whose records (with BLOB
// values) come in one at a time, answers every stream as the full check does: the same error and
// message (index and record number), or the same loaded table. Streams: the sound one, records
// under another key or NULL, and single bits flipped anywhere.
TEST_F(MemoryStreams, TheHashesFirstAnswerEachStreamAsTheFullCheck) {
  struct TQuickScope {
    const int64_t Saved = LoadCheckQuickFromBytes;
    ~TQuickScope() { LoadCheckQuickFromBytes = Saved; }
  } QuickScope;
  const TBytes Good = Save(caNone);
  auto Outcome = [&](const TBytes& Bytes, bool Quick) {
    LoadCheckQuickFromBytes = Quick ? 0 : std::numeric_limits<int64_t>::max();
    try {
      Load(Bytes);
    } catch (const ETolvanException& E) {
      return std::to_string(E.NativeError()) + " " + E.Message();
    }
    const TBytes Loaded = Save(caNone);
    std::string Answer = "loaded " + F.TableFaults() + std::string(Loaded.begin(), Loaded.end());
    Load(Good);
    return Answer;
  };
  std::vector<TBytes> Streams{Good};
  const int32_t Size = F.Table->RecordSize();
  for (const int32_t Slot : {1, 23, 39}) {
    uint8_t* Record = const_cast<uint8_t*>(F.Table->Records()->RecordBlock()) + Slot * Size;
    const TBytes Kept(Record, Record + Size);
    for (const int32_t Field : {0, 1, 2, 3}) {
      const int32_t K = 7;
      SetFieldData(Field, F.Fields(), Field == 2 ? static_cast<const void*>("S1") : &K, Record);
      Streams.push_back(Save(caNone));
      SetFieldData(Field, F.Fields(), nullptr, Record);
      Streams.push_back(Save(caNone));
      std::copy(Kept.begin(), Kept.end(), Record);
    }
  }
  ASSERT_EQ(Save(caNone), Good);
  std::mt19937 Random(54);
  for (int32_t I = 0; I < 60; ++I) {
    TBytes Bytes = Good;
    Bytes[Random() % Bytes.size()] ^= uint8_t(1u << (Random() % 8));
    Streams.push_back(std::move(Bytes));
  }
  int32_t IndexErrors = 0;
  for (size_t I = 0; I < Streams.size(); ++I) {
    SCOPED_TRACE(::testing::Message() << "stream " << I);
    const std::string Full = Outcome(Streams[I], false);
    EXPECT_EQ(Outcome(Streams[I], true), Full);
    IndexErrors += Full.starts_with(std::to_string(ErrTableStreamIndexEntry));
  }
  // The sound stream is taken by its hashes, not by the full check behind them: the records' side,
  // hashed one record at a time as they come in, agrees with the trees'. (Outcome loads it twice:
  // the stream, then the table put back.)
  const int64_t Accepted = LoadCheckQuickAccepted;
  EXPECT_TRUE(Outcome(Good, true).starts_with("loaded "));
  EXPECT_EQ(LoadCheckQuickAccepted - Accepted, 2);
  EXPECT_GT(IndexErrors, 10);
  EXPECT_EQ(Save(caNone), Good);
}

// The loaded-index check over a table without BLOB columns (its records load run by run of live
// slots): 300 slots, every seventh deleted, K under a unique index and S (Char(12)) under a
// case-insensitive one. The key window can be lowered to a few words of marks (128 or 256 record
// numbers, as the store's capacity has it), so that a damage is met in every window.
class LoadedIndexes : public ::testing::Test {
protected:
  using TBytes = std::vector<uint8_t>;
  // Puts the load check's key window and its way to the hashes back as they were when the test
  // sets its own. Set(Quick) takes the hashes first, with the usual window; Set(Bytes) the full
  // check alone, with windows of Bytes.
  static constexpr int64_t Quick = -1;
  struct TKeyWindowScope {
    const int64_t Saved = LoadCheckKeyWindowBytes;
    const int64_t SavedQuick = LoadCheckQuickFromBytes;
    ~TKeyWindowScope() {
      LoadCheckKeyWindowBytes = Saved;
      LoadCheckQuickFromBytes = SavedQuick;
    }
    void Set(int64_t Bytes) const {
      LoadCheckKeyWindowBytes = Bytes == Quick ? Saved : Bytes;
      LoadCheckQuickFromBytes = Bytes == Quick ? 0 : std::numeric_limits<int64_t>::max();
    }
  };

  void SetUp() override {
    TTolvanFieldDefs Fields;
    TTolvanIndexDefs Indexes;
    TTolvanConstraintDefs Constraints;
    AddField(Fields, "K", tftInteger);
    AddField(Fields, "S", tftChar, 12);
    AddField(Fields, "L", tftLargeInt);
    AddIndexDef(Indexes, "ByK", {"K"}, true);
    AddIndexDef(Indexes, "ByS", {"S"}).Columns(0).SetCaseInsensitive(1);
    AddIndexDef(Indexes, "ByL", {"L"});
    F.Create(Fields, Indexes, Constraints);
    TTestCursor& C = *F.Cursor;
    for (int32_t I = 0; I < 300; ++I) {
      F.ClearRecord(C);
      SetFieldData(0, F.Fields(), &I, C.Record());
      const std::string S = "s" + std::to_string(I % 40);
      SetFieldData(1, F.Fields(), S.c_str(), C.Record());
      // L: 25 keys of eight bytes that differ in their high bytes, and NULL in every 11th.
      const int64_t L = int64_t(I % 25) << 40;
      SetFieldData(2, F.Fields(), I % 11 == 0 ? nullptr : &L, C.Record());
      TTolvanTableLock Lock(*F.Table);
      ASSERT_TRUE(F.Table->InsertRecord(C));
    }
    for (int32_t I = 3; I < 300; I += 7) {
      C.SetPosition({I, 0});
      ASSERT_TRUE(F.Table->DeleteRecord(C));
    }
    F.DetachCursors();
  }
  void TearDown() override { F.AttachCursors(); }

  TBytes Save() {
    TVectorStream S;
    F.Table->SaveToStream(S, caNone, 6, 0, false);
    return S.Data;
  }
  void Load(const TBytes& Bytes) {
    TVectorStream S(Bytes);
    F.Table->LoadFromStream(nullptr, S);
  }
  uint8_t* Slot(int32_t No) {
    return const_cast<uint8_t*>(F.Table->Records()->RecordBlock()) +
           int64_t(No) * F.Table->RecordSize();
  }
  // Puts an entry for slot No (with Record's key) into index Name, or takes it out; the entry
  // names the record with item number Item.
  void ChangeEntry(const char* Name, int32_t No, const uint8_t* Record, bool Insert,
                   uint16_t Item = 0) {
    TTolvanBaseIndexManager& Indexes = *F.Table->IndexManager();
    TTolvanIndex& Index = Indexes.GetIndex(Indexes.IndexDefs().FindByName(Name)->ObjectID());
    F.Table->AttachCursor(*F.Cursor);
    std::memcpy(F.Cursor->Record(), Record, size_t(F.Table->RecordSize()));
    F.Cursor->SetPosition({No, Item});
    {
      TTolvanTableLock Lock(*F.Table);
      if (Insert)
        Index.InsertKey(*F.Cursor);
      else
        Index.DeleteKey(*F.Cursor);
      Indexes.GetPageManager().Commit(F.Session.SessionID());
    }
    F.Table->DetachCursor(*F.Cursor);
  }
  TTolvanIndex& IndexNamed(const char* Name) {
    TTolvanBaseIndexManager& Indexes = *F.Table->IndexManager();
    return Indexes.GetIndex(Indexes.IndexDefs().FindByName(Name)->ObjectID());
  }
  // Re-keys slot No of index Name by Change, its entry with it, so that the stream stays sound but
  // for what the new key does to the index; answers that stream, the table put back as Good.
  TBytes Rekeyed(const TBytes& Good, const char* Name, int32_t No,
                 const std::function<void(uint8_t* Record)>& Change) {
    ChangeEntry(Name, No, Slot(No), false);
    Change(Slot(No));
    ChangeEntry(Name, No, Slot(No), true);
    TBytes Changed = Save();
    Load(Good);
    return Changed;
  }
  // Damaged is refused in every key window and with the hashes first, with 10472 naming index
  // Name and record Number; the table stays as Good.
  void ExpectRefusedAt(const TBytes& Good, const TBytes& Damaged, const std::string& Name,
                       int64_t Number) {
    const TKeyWindowScope Window;
    for (const int64_t Bytes : {int64_t(1), int64_t(2048), Window.Saved, Quick}) {
      Window.Set(Bytes);
      SCOPED_TRACE(::testing::Message() << "index " << Name << ", window " << Bytes);
      ExpectRefused(Good, Damaged, "Index " + Name + " = " + std::to_string(Number) + " ");
      EXPECT_EQ(Save(), Good);
    }
  }
  // Damaged is refused with 10472 and a message holding Part; should it load, Good is loaded
  // again for what follows.
  void ExpectRefused(const TBytes& Good, const TBytes& Damaged, const std::string& Part) {
    try {
      Load(Damaged);
      ADD_FAILURE() << "loaded";
      Load(Good);
    } catch (const ETolvanException& E) {
      EXPECT_EQ(E.NativeError(), ErrTableStreamIndexEntry);
      EXPECT_NE(E.Message().find(Part), std::string::npos) << E.Message();
    }
  }

  TMemoryTableFixture F;
};

// Each damage is refused with 10472 naming the index, wherever its record lies among the
// windows, and the table stays as it was; keys that compare equal load although their bytes
// differ.
TEST_F(LoadedIndexes, EachDamageIsRefusedInEveryWindowAndEqualKeysPass) {
  const TKeyWindowScope Window;
  const TBytes Good = Save();
  const int32_t Size = F.Table->RecordSize();
  struct TDamage {
    const char* What;
    const char* Index;
    std::function<void(int32_t No, uint8_t* Record)> Do;
  };
  const TDamage Damages[] = {
      {"a record under another key", "ByK",
       [&](int32_t, uint8_t* R) {
         const int32_t K = 100000;
         SetFieldData(0, F.Fields(), &K, R);
       }},
      {"a record under another text", "ByS",
       [&](int32_t, uint8_t* R) {
         char* S = reinterpret_cast<char*>(R + F.Fields().Items(1).BufferOffset());
         S[std::strlen(S)] = 'q';
       }},
      {"a record under another eight-byte key", "ByL",
       [&](int32_t, uint8_t* R) {
         const int64_t L = int64_t(7) << 56;
         SetFieldData(2, F.Fields(), &L, R);
       }},
      {"a NULL under a key, or a key under NULL", "ByL",
       [&](int32_t No, uint8_t* R) {
         const int64_t L = 0;
         SetFieldData(2, F.Fields(), No % 11 == 0 ? &L : nullptr, R);
       }},
      {"an entry named twice", "ByS",
       [&](int32_t No, uint8_t* R) { ChangeEntry("ByS", No, R, true); }},
      {"an entry for a deleted slot (past the last one for slot 299)", "ByK",
       [&](int32_t No, uint8_t* R) { ChangeEntry("ByK", No + (10 - No % 7) % 7, R, true); }},
      {"a record without an entry", "ByK",
       [&](int32_t No, uint8_t* R) { ChangeEntry("ByK", No, R, false); }},
      // A memory table's records are all item 0 of their slot: the entry names no record, and
      // the record's own entry could not be found by a delete or an update.
      {"an entry naming its record with another item number", "ByL",
       [&](int32_t No, uint8_t* R) {
         ChangeEntry("ByL", No, R, false);
         ChangeEntry("ByL", No, R, true, 7);
       }},
  };
  // The smallest windows; windows of a few hundred numbers; one window; the hashes first.
  for (const int64_t Bytes : {int64_t(1), int64_t(2048), Window.Saved, Quick})
    for (const TDamage& D : Damages)
      for (int32_t No : {0, 127, 128, 254, 256, 299}) {
        Window.Set(Bytes);
        SCOPED_TRACE(std::string(D.What) + " at slot " + std::to_string(No) + ", window " +
                     std::to_string(Bytes));
        uint8_t* Record = Slot(No);
        const TBytes Kept(Record, Record + Size);
        D.Do(No, Record);
        const TBytes Damaged = Save();
        std::copy(Kept.begin(), Kept.end(), Record);
        Load(Good);
        ASSERT_EQ(Save(), Good);
        try {
          Load(Damaged);
          ADD_FAILURE() << "loaded";
        } catch (const ETolvanException& E) {
          EXPECT_EQ(E.NativeError(), ErrTableStreamIndexEntry);
          EXPECT_NE(E.Message().find(std::string("Index ") + D.Index), std::string::npos)
              << E.Message();
        }
        EXPECT_EQ(Save(), Good);
      }
  // Case and the bytes behind a text's terminator do not count in ByS.
  for (int32_t No : {1, 64, 298}) {
    char* S = reinterpret_cast<char*>(Slot(No) + F.Fields().Items(1).BufferOffset());
    S[0] = 'S';
    S[10] = 'x';
  }
  const TBytes Equal = Save();
  for (const int64_t Bytes : {int64_t(1), int64_t(2048), Window.Saved, Quick}) {
    Window.Set(Bytes);
    Load(Good);
    EXPECT_NO_THROW(Load(Equal)) << "window " << Bytes;
    EXPECT_EQ(Save(), Equal);
  }
  EXPECT_EQ(F.TableFaults(), "");
}

// Several records under other keys in two indexes: the refusal names the first index in definition
// order and its lowest such record, in every window, although the other index fails lower down.
TEST_F(LoadedIndexes, TheFirstIndexAndItsLowestRecordAreNamed) {
  const TKeyWindowScope Window;
  const TBytes Good = Save();
  const int32_t Size = F.Table->RecordSize();
  std::vector<TBytes> Kept;
  for (int32_t No : {10, 40, 250})
    Kept.emplace_back(Slot(No), Slot(No) + Size);
  char* S = reinterpret_cast<char*>(Slot(10) + F.Fields().Items(1).BufferOffset());
  S[0] = 'z';
  for (int32_t No : {250, 40}) {
    const int32_t K = 100000 + No;
    SetFieldData(0, F.Fields(), &K, Slot(No));
  }
  const TBytes Damaged = Save();
  for (size_t I = 0; const int32_t No : {10, 40, 250}) {
    std::copy(Kept[I].begin(), Kept[I].end(), Slot(No));
    ++I;
  }
  Load(Good);
  for (const int64_t Bytes : {int64_t(1), int64_t(2048), Window.Saved, Quick}) {
    Window.Set(Bytes);
    try {
      Load(Damaged);
      ADD_FAILURE() << "loaded, window " << Bytes;
    } catch (const ETolvanException& E) {
      EXPECT_EQ(E.NativeError(), ErrTableStreamIndexEntry);
      EXPECT_NE(E.Message().find("Index ByK = 40"), std::string::npos) << E.Message();
    }
    EXPECT_EQ(Save(), Good);
  }
}

// Damage that a sum of hashes may miss: two entries whose stored keys change alike. For every pair
// of the nine ByL entries under L = 0, the two are moved to the front of that run and their null
// bytes set to 0x80, which the key's order takes as NULL: the tree stays in order, with runs of
// equal keys out of record id order. Each pair is refused naming ByL, with the hashes first and
// without; the run out of order alone loads, put back in order.
TEST_F(LoadedIndexes, PairsOfEntriesWithTheSameStoredChangeAreRefused) {
  const TKeyWindowScope Window;
  const TBytes Good = Save();
  // The places of the entries under L = 0 (not NULL): leaf page and offset in its block. A load
  // replaces the page store, so the blocks are looked up afresh each time.
  auto Pages = [&]() -> TTolvanMemoryPageManager& {
    return dynamic_cast<TTolvanMemoryPageManager&>(F.Table->IndexManager()->GetPageManager());
  };
  TTolvanBaseIndexManager& Indexes = *F.Table->IndexManager();
  TTolvanBTree& Tree = dynamic_cast<TTolvanBTreeIndex&>(
                           Indexes.GetIndex(Indexes.IndexDefs().FindByName("ByL")->ObjectID()))
                           .Tree();
  std::vector<std::pair<int32_t, int64_t>> Places;
  std::vector<TBytes> Entries; // as they are, in key order
  int32_t PageNo = Tree.RootPageNo();
  while (!Tree.GetBTreePage(-2, PageNo).IsLeaf())
    PageNo = Tree.GetBTreePage(-2, PageNo).ChildAt(0);
  for (; PageNo != -1; PageNo = Tree.GetBTreePage(-2, PageNo).NextPageNo()) {
    const TTolvanBTreePage Leaf = Tree.GetBTreePage(-2, PageNo);
    const uint8_t* Block = Pages().Block(PageNo);
    for (int32_t I = 0; I < Leaf.EntryCount(); ++I) {
      const uint8_t* Entry = Leaf.EntryPtr(I);
      ASSERT_TRUE(Entry >= Block && Entry + Leaf.EntrySize() <= Block + Leaf.PageSize());
      if (Entry[0] == 0 && LoadLE<int64_t>(Entry + 1) == 0) {
        Places.emplace_back(PageNo, Entry - Block);
        Entries.emplace_back(Entry, Entry + Leaf.EntrySize());
      }
    }
  }
  ASSERT_EQ(Places.size(), 9u);
  auto Put = [&](size_t Place, const TBytes& Entry) {
    std::copy(Entry.begin(), Entry.end(),
              Pages().Block(Places[Place].first) + Places[Place].second);
  };
  // The run reversed, keys kept: a sound stream whose equal keys are out of record id order loads
  // with the run put back in order, either way.
  for (size_t I = 0; I < Entries.size(); ++I)
    Put(I, Entries[Entries.size() - 1 - I]);
  const TBytes Reversed = Save();
  for (size_t I = 0; I < Entries.size(); ++I)
    Put(I, Entries[I]);
  ASSERT_NE(Reversed, Good);
  for (const int64_t Bytes : {Window.Saved, Quick}) {
    Window.Set(Bytes);
    Load(Reversed);
    EXPECT_EQ(F.TableFaults(), "") << "window " << Bytes;
    EXPECT_EQ(Save(), Good) << "window " << Bytes;
    Load(Good);
  }
  for (const int64_t Bytes : {Window.Saved, Quick})
    for (size_t A = 0; A < Places.size(); ++A)
      for (size_t B = A + 1; B < Places.size(); ++B) {
        SCOPED_TRACE(::testing::Message() << "entries " << A << ", " << B << ", window " << Bytes);
        Window.Set(Bytes);
        std::vector<size_t> Order{A, B};
        for (size_t I = 0; I < Entries.size(); ++I)
          if (I != A && I != B)
            Order.push_back(I);
        for (size_t I = 0; I < Order.size(); ++I) {
          TBytes Entry = Entries[Order[I]];
          Entry[0] = I < 2 ? 0x80 : 0;
          Put(I, Entry);
        }
        const TBytes Damaged = Save();
        for (size_t I = 0; I < Entries.size(); ++I)
          Put(I, Entries[I]);
        ASSERT_EQ(Save(), Good);
        ExpectRefused(Good, Damaged, "Index ByL");
      }
  EXPECT_EQ(Save(), Good);
}

// A unique index holding two records under one key (one record re-keyed to another's key, its
// entry with it, so that every other test passes) is refused at the second entry's record number
// in key order (equal keys go by record number), neighbours or not, in every window; that entry
// comes before a lower record whose key disagrees, as an entry named twice does.
TEST_F(LoadedIndexes, AUniqueIndexWithARepeatedKeyIsRefusedAtItsSecondEntry) {
  const TBytes Good = Save();
  struct TCase {
    int32_t Kept, Rekeyed;
    int32_t Disagreeing; // a lower record under another key, its entry left (-1: none)
  };
  const TCase Cases[] = {{0, 1, -1}, {128, 127, -1}, {299, 5, -1}, {254, 256, -1}, {200, 250, 20}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(::testing::Message() << "slot " << C.Rekeyed << " under slot " << C.Kept);
    const int32_t K = C.Kept;
    if (C.Disagreeing >= 0) {
      const int32_t Other = 100000;
      SetFieldData(0, F.Fields(), &Other, Slot(C.Disagreeing));
    }
    const TBytes Damaged = Rekeyed(
        Good, "ByK", C.Rekeyed, [&](uint8_t* Record) { SetFieldData(0, F.Fields(), &K, Record); });
    ASSERT_EQ(Save(), Good);
    ExpectRefusedAt(Good, Damaged, "ByK", std::max(C.Kept, C.Rekeyed));
  }
  EXPECT_EQ(F.TableFaults(), "");
}

// Unique indexes over several leaves: ByK (integer, its rank compared), ByS (text, case-
// insensitive), ByT (text, case-sensitive) and ByAB (A descending, B; NULL in every fifth A).
// Row 0 has a NULL K; T holds pairs that differ only in case ("t0", "T0", ...) up to row 999.
class LoadedUniqueKeys : public LoadedIndexes {
protected:
  static constexpr int32_t Rows = 1500;
  void SetUp() override {
    TTolvanFieldDefs Fields;
    TTolvanIndexDefs Indexes;
    TTolvanConstraintDefs Constraints;
    AddField(Fields, "K", tftInteger);
    AddField(Fields, "S", tftChar, 12);
    AddField(Fields, "T", tftChar, 12);
    AddField(Fields, "A", tftInteger);
    AddField(Fields, "B", tftInteger);
    AddIndexDef(Indexes, "ByK", {"K"}, true);
    AddIndexDef(Indexes, "ByS", {"S"}, true).Columns(0).SetCaseInsensitive(1);
    AddIndexDef(Indexes, "ByT", {"T"}, true);
    AddIndexDef(Indexes, "ByAB", {"A", "B"}, true).Columns(0).SetDescending(1);
    F.Create(Fields, Indexes, Constraints);
    TTestCursor& C = *F.Cursor;
    for (int32_t I = 0; I < Rows; ++I) {
      MakeRow(I, C.Record());
      TTolvanTableLock Lock(*F.Table);
      ASSERT_TRUE(F.Table->InsertRecord(C));
    }
    F.DetachCursors();
  }
  void MakeRow(int32_t I, uint8_t* Record) {
    std::memset(Record, 0, size_t(F.Table->RecordSize()));
    const std::string S = "s" + std::to_string(I);
    const std::string T =
        I < 1000 ? (I % 2 ? "T" : "t") + std::to_string(I / 2) : "t" + std::to_string(I);
    const int32_t A = I % 7, B = I / 2;
    SetFieldData(0, F.Fields(), I == 0 ? nullptr : &I, Record);
    SetFieldData(1, F.Fields(), S.c_str(), Record);
    SetFieldData(2, F.Fields(), T.c_str(), Record);
    SetFieldData(3, F.Fields(), I % 5 == 0 ? nullptr : &A, Record);
    SetFieldData(4, F.Fields(), &B, Record);
  }
  // The first leaf boundary of index Name: the last entry of the first leaf (its place, to be
  // written, and its record) and the first entry of the next (its bytes).
  struct TBoundary {
    uint8_t* Last = nullptr;
    int32_t LastNo = 0;
    std::vector<uint8_t> Next;
    int32_t NextNo = 0;
  };
  TBoundary FirstBoundary(const char* Name) {
    TTolvanBTree& Tree = dynamic_cast<TTolvanBTreeIndex&>(IndexNamed(Name)).Tree();
    auto& Pages =
        dynamic_cast<TTolvanMemoryPageManager&>(F.Table->IndexManager()->GetPageManager());
    int32_t PageNo = Tree.RootPageNo();
    while (!Tree.GetBTreePage(-2, PageNo).IsLeaf())
      PageNo = Tree.GetBTreePage(-2, PageNo).ChildAt(0);
    const TTolvanBTreePage First = Tree.GetBTreePage(-2, PageNo);
    const TTolvanBTreePage Second = Tree.GetBTreePage(-2, First.NextPageNo());
    const int32_t KeySize = First.KeySize();
    TBoundary B;
    const uint8_t* Last = First.EntryPtr(First.EntryCount() - 1);
    B.Last = Pages.Block(PageNo) + (Last - Pages.Block(PageNo));
    B.LastNo = LoadLE<int32_t>(Last + KeySize);
    B.Next.assign(Second.EntryPtr(0), Second.EntryPtr(0) + KeySize);
    B.NextNo = LoadLE<int32_t>(Second.EntryPtr(0) + KeySize);
    return B;
  }
};

// Keys that only look equal load: a NULL K beside values, NULL A beside differing Bs, and Ts that
// differ only in case under a case-sensitive index. What the insert's own test refuses (a second
// NULL K, (NULL, B) again, an S that differs only in case) is what a load calls repeated: such a
// record re-keyed into the stream is refused, within a leaf and across a leaf boundary.
TEST_F(LoadedUniqueKeys, RepeatedKeysAreRefusedAsTheInsertRefusesThem) {
  const TBytes Good = Save();
  {
    const TKeyWindowScope Window;
    for (const int64_t Bytes : {int64_t(1), int64_t(2048), Window.Saved, Quick}) {
      Window.Set(Bytes);
      EXPECT_NO_THROW(Load(Good)) << "window " << Bytes;
      EXPECT_EQ(Save(), Good);
    }
  }
  EXPECT_EQ(F.TableFaults(), "");
  for (const char* Name : {"ByK", "ByS", "ByT", "ByAB"}) {
    const TBoundary B = FirstBoundary(Name);
    EXPECT_NE(B.LastNo, B.NextNo) << Name << " has a single leaf";
  }
  // The insert's own test (IsKeyUnique, which the unique constraint asks): a second NULL K, a
  // second (NULL, 5) and "S7" beside "s7" repeat a key; "T1200" beside "t1200" under the
  // case-sensitive ByT and (NULL, 6) beside (5, 6) do not.
  std::vector<uint8_t> Record(size_t(F.Table->RecordSize()));
  const int32_t Session = F.Session.SessionID();
  const int32_t Six = 6;
  struct TProbe {
    const char* Index;
    int32_t Row; // made as this row, then changed by Change
    std::function<void(uint8_t*)> Change;
    bool Unique;
  };
  const TProbe Probes[] = {
      {"ByK", 0, [](uint8_t*) {}, false},
      {"ByAB", 10, [](uint8_t*) {}, false},
      {"ByS", 7, [&](uint8_t* R) { SetFieldData(1, F.Fields(), "S7", R); }, false},
      {"ByT", 1200, [&](uint8_t* R) { SetFieldData(2, F.Fields(), "T1200", R); }, true},
      {"ByAB", 10, [&](uint8_t* R) { SetFieldData(4, F.Fields(), &Six, R); }, true},
  };
  for (const TProbe& P : Probes) {
    MakeRow(P.Row, Record.data());
    P.Change(Record.data());
    EXPECT_EQ(IndexNamed(P.Index).IsKeyUnique(Session, Record.data()), P.Unique) << P.Index;
  }

  // Within a leaf: slot 1 under K NULL (slot 0's); slot 900 under "S11" (slot 11's "s11");
  // slot 400 under (NULL, 5) (slot 10's). The second of each pair in key order is the higher slot.
  struct TRekey {
    const char* Index;
    int32_t No;
    std::function<void(uint8_t*)> Change;
    int64_t At;
  };
  const int32_t B5 = 5;
  const TRekey Rekeys[] = {
      {"ByK", 1, [&](uint8_t* R) { SetFieldData(0, F.Fields(), nullptr, R); }, 1},
      {"ByS", 900, [&](uint8_t* R) { SetFieldData(1, F.Fields(), "S11", R); }, 900},
      {"ByAB", 400,
       [&](uint8_t* R) {
         SetFieldData(3, F.Fields(), nullptr, R);
         SetFieldData(4, F.Fields(), &B5, R);
       },
       400},
  };
  for (const TRekey& R : Rekeys) {
    const TBytes Damaged = Rekeyed(Good, R.Index, R.No, R.Change);
    ASSERT_EQ(Save(), Good);
    ExpectRefusedAt(Good, Damaged, R.Index, R.At);
  }

  // Across the first leaf boundary: the first leaf's last entry takes the next leaf's first key
  // (for ByS in upper case), and its record with it. The order and the separators still hold.
  for (const char* Name : {"ByK", "ByS"}) {
    TBoundary B = FirstBoundary(Name);
    const int32_t Field = std::string(Name) == "ByK" ? 0 : 1;
    if (Field == 1)
      B.Next[1] = uint8_t(std::toupper(B.Next[1]));
    std::copy(B.Next.begin(), B.Next.end(), B.Last);
    uint8_t* Record = Slot(B.LastNo);
    if (Field == 0) {
      const int32_t K = LoadLE<int32_t>(B.Next.data() + 1);
      SetFieldData(0, F.Fields(), &K, Record);
    } else {
      SetFieldData(1, F.Fields(), reinterpret_cast<const char*>(B.Next.data() + 1), Record);
    }
    const TBytes Damaged = Save();
    Load(Good);
    ExpectRefusedAt(Good, Damaged, Name, B.NextNo);
  }
  EXPECT_EQ(F.TableFaults(), "");
}

// A sound stream of this table, whose records come in batch by batch and are hashed there, is
// accepted by the hashes themselves (the full check would load it too, and hide a disagreement of
// the two sides); the same stream with one stored key changed is not, and the full check refuses
// it.
TEST_F(LoadedIndexes, ASoundStreamIsAcceptedByItsHashes) {
  const TKeyWindowScope Window;
  Window.Set(Quick);
  const TBytes Good = Save();
  const int64_t Accepted = LoadCheckQuickAccepted;
  Load(Good);
  EXPECT_EQ(LoadCheckQuickAccepted - Accepted, 1);
  EXPECT_EQ(Save(), Good);
  const int32_t K = 1000;
  SetFieldData(0, F.Fields(), &K, Slot(151)); // a live slot (every seventh from 3 is deleted)
  const TBytes Changed = Save();
  Load(Good);
  EXPECT_EQ(LoadCheckQuickAccepted - Accepted, 2);
  try {
    Load(Changed);
    ADD_FAILURE() << "a record under another key loaded";
  } catch (const ETolvanException& E) {
    EXPECT_EQ(E.NativeError(), ErrTableStreamIndexEntry);
  }
  EXPECT_EQ(LoadCheckQuickAccepted - Accepted, 2);
  EXPECT_EQ(Save(), Good);
}

// The check called on records in place without their hashes from a load (as the storage benchmark
// does) takes the records' side itself, run by run of the live map: forced to the hashes first,
// it answers as the full check over the loaded table, with records changed in place and slots of
// the deleted map flipped at both ends, in the middle and across a word of the map.
TEST_F(LoadedIndexes, TheHashesOverRecordsInPlaceAnswerAsTheFullCheck) {
  const TKeyWindowScope Window;
  const TTolvanMemoryRecordManager& Records = *F.Table->Records();
  uint8_t* Map = const_cast<uint8_t*>(Records.DeletedMap());
  const int32_t Size = F.Table->RecordSize();
  ASSERT_EQ(Records.MinID(), 0);
  ASSERT_EQ(Records.MaxID(), 299);
  auto Check = [&](int64_t Bytes) {
    Window.Set(Bytes);
    TTolvanLoadedRecordReader Reader;
    Reader.NumberOf = [](const TTolvanRecordID& ID) -> int64_t { return ID.PageNo; };
    Reader.RecordAt = [&](int64_t Number) { return Records.RecordBlock() + Number * Size; };
    Reader.Block = Records.RecordBlock();
    Reader.RecordSize = Size;
    Reader.Direct = true;
    Reader.LiveLo = Records.MinID();
    Reader.LiveHi = Records.MaxID();
    Reader.DeletedMap = Map;
    try {
      CheckLoadedIndexes(*F.Table->IndexManager(), Records.RecordCount(), Records.Capacity(),
                         Reader);
    } catch (const ETolvanException& E) {
      return std::to_string(E.NativeError()) + " " + E.Message();
    }
    return std::string("sound");
  };
  EXPECT_EQ(Check(Quick), "sound");
  int32_t Refused = 0;
  // Slots whose deleted bit flips: live ones at both ends and in the middle, deleted ones (3, 297)
  // and the last of a map word (63, 127).
  for (const int32_t No : {0, 1, 3, 63, 127, 150, 297, 298, 299}) {
    SCOPED_TRACE(::testing::Message() << "deleted bit of slot " << No);
    Map[No / 8] ^= uint8_t(1u << (No % 8));
    const std::string Full = Check(Window.Saved);
    EXPECT_EQ(Check(Quick), Full);
    Refused += Full != "sound";
    Map[No / 8] ^= uint8_t(1u << (No % 8));
  }
  // Records under another key, text in another case, NULL in an index's column.
  for (const int32_t No : {0, 64, 200, 299})
    for (const int32_t Field : {0, 1, 2}) {
      SCOPED_TRACE(::testing::Message() << "slot " << No << ", field " << Field);
      uint8_t* Record = Slot(No);
      const TBytes Kept(Record, Record + Size);
      const int64_t K = 100000; // as an integer or a large one
      if (Field == 1)
        Record[F.Fields().Items(1).BufferOffset()] ^= 0x20;
      else
        SetFieldData(Field, F.Fields(), No == 200 ? nullptr : &K, Record);
      const std::string Full = Check(Window.Saved);
      EXPECT_EQ(Check(Quick), Full);
      Refused += Full != "sound";
      std::copy(Kept.begin(), Kept.end(), Record);
    }
  EXPECT_EQ(Check(Quick), "sound");
  EXPECT_GT(Refused, 10);
}

// A page whose header does not match its index is refused as the load checks the tree, with the
// page's code, and the table stays as it was.
TEST_F(LoadedIndexes, ADamagedPageHeaderIsRefusedOnLoad) {
  const TBytes Good = Save();
  auto& Pages = dynamic_cast<TTolvanMemoryPageManager&>(F.Table->IndexManager()->GetPageManager());
  const int32_t Root = F.Table->IndexManager()->IndexDefs().FindByName("ByS")->RootPageNo();
  uint8_t* KeySize = Pages.Block(Root) + 12;
  ++*KeySize;
  const TBytes Damaged = Save();
  --*KeySize;
  EXPECT_EQ(CodeOf([&] { Load(Damaged); }), 20028);
  EXPECT_EQ(Save(), Good);
}

// A loaded store holds zeros in every slot no record fills: the deleted ones and those past the
// last record, as a store grown by inserts does.
TEST_F(LoadedIndexes, SlotsWithoutARecordLoadAsZeros) {
  Load(Save());
  const TTolvanMemoryRecordManager& Records = *F.Table->Records();
  const int32_t Size = F.Table->RecordSize();
  ASSERT_GT(Records.Capacity(), Records.MaxID() + 1);
  int32_t Empty = 0;
  for (int32_t No = 0; No < Records.Capacity(); ++No) {
    if (No >= Records.MinID() && No <= Records.MaxID() && !Records.IsSlotDeleted(No))
      continue;
    const uint8_t* Slot = Records.RecordBlock() + int64_t(No) * Size;
    EXPECT_TRUE(std::all_of(Slot, Slot + Size, [](uint8_t B) { return B == 0; })) << "slot " << No;
    ++Empty;
  }
  EXPECT_GT(Empty, 40);
}

// With two damaged indexes the first in definition order names the error, as if each index were
// checked whole before the next: a tree that fails its check comes after an earlier index whose
// entries disagree, and before a later one.
TEST_F(LoadedIndexes, TheFirstDamagedIndexGivesTheError) {
  const TBytes Good = Save();
  auto& Pages = dynamic_cast<TTolvanMemoryPageManager&>(F.Table->IndexManager()->GetPageManager());
  const TTolvanIndexDefs& Defs = F.Table->IndexManager()->IndexDefs();
  const int32_t Size = F.Table->RecordSize();
  auto DamagedStream = [&](bool TreeOfByK, bool TreeOfByS, bool RecordUnderAnotherK) {
    uint8_t* KeySizeOfK = Pages.Block(Defs.FindByName("ByK")->RootPageNo()) + 12;
    uint8_t* KeySizeOfS = Pages.Block(Defs.FindByName("ByS")->RootPageNo()) + 12;
    uint8_t* Record = Slot(200);
    const TBytes Kept(Record, Record + Size);
    *KeySizeOfK += TreeOfByK;
    *KeySizeOfS += TreeOfByS;
    if (RecordUnderAnotherK) {
      const int32_t K = -5;
      SetFieldData(0, F.Fields(), &K, Record);
    }
    const TBytes Damaged = Save();
    *KeySizeOfK -= TreeOfByK;
    *KeySizeOfS -= TreeOfByS;
    std::copy(Kept.begin(), Kept.end(), Record);
    return Damaged;
  };
  struct TCase {
    bool TreeOfByK, TreeOfByS, RecordUnderAnotherK;
    int32_t Code;
    const char* Named; // in the message of 10472
  };
  const TCase Cases[] = {
      {false, true, true, ErrTableStreamIndexEntry, "Index ByK"},
      {false, true, false, 20028, nullptr},
      {true, false, false, 20028, nullptr},
      {true, true, true, 20028, nullptr},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(::testing::Message() << C.TreeOfByK << C.TreeOfByS << C.RecordUnderAnotherK);
    const TBytes Damaged = DamagedStream(C.TreeOfByK, C.TreeOfByS, C.RecordUnderAnotherK);
    ASSERT_EQ(Save(), Good);
    try {
      Load(Damaged);
      ADD_FAILURE() << "loaded";
    } catch (const ETolvanException& E) {
      EXPECT_EQ(E.NativeError(), C.Code);
      if (C.Named) {
        EXPECT_NE(E.Message().find(C.Named), std::string::npos) << E.Message();
      }
    }
    EXPECT_EQ(Save(), Good);
  }
}

// Two indexes over the same column have trees of the same shape, each sound alone; a stream whose
// definitions give both (or an index and a page of no tree) the same root must not load, or a
// write through one index would change the other's pages. Refused with 20032 by the full check and
// with the hashes first, the table unchanged; a child link into the free pages is refused too.
TEST(LoadedIndexPages, APageReachedByTwoTreesOrFreeIsRefused) {
  struct TQuickScope {
    const int64_t Saved = LoadCheckQuickFromBytes;
    ~TQuickScope() { LoadCheckQuickFromBytes = Saved; }
  } QuickScope;
  TMemoryTableFixture F;
  TTolvanFieldDefs Fields;
  TTolvanIndexDefs Indexes;
  TTolvanConstraintDefs Constraints;
  AddField(Fields, "K", tftInteger);
  AddField(Fields, "L", tftInteger);
  AddIndexDef(Indexes, "ByK", {"K"}, true);
  AddIndexDef(Indexes, "ByL", {"L"});
  AddIndexDef(Indexes, "AlsoByK", {"K"});
  F.Create(Fields, Indexes, Constraints);
  TTestCursor& C = *F.Cursor;
  // Enough records for trees of two levels.
  for (int32_t I = 0; I < 1500; ++I) {
    F.ClearRecord(C);
    const int32_t L = I % 10;
    SetFieldData(0, F.Fields(), &I, C.Record());
    SetFieldData(1, F.Fields(), &L, C.Record());
    TTolvanTableLock Lock(*F.Table);
    ASSERT_TRUE(F.Table->InsertRecord(C));
  }
  F.DetachCursors();
  auto Save = [&] {
    TVectorStream S;
    F.Table->SaveToStream(S, caNone, 6, 0, false);
    return S.Data;
  };
  auto Load = [&](const std::vector<uint8_t>& Bytes) {
    TVectorStream S(Bytes);
    F.Table->LoadFromStream(nullptr, S);
  };
  const std::vector<uint8_t> Good = Save();
  TTolvanIndexDefs& Defs = F.Table->IndexManager()->IndexDefs();
  auto& Pages = dynamic_cast<TTolvanMemoryPageManager&>(F.Table->IndexManager()->GetPageManager());
  const int32_t RootOfK = Defs.FindByName("ByK")->RootPageNo();
  const int32_t RootOfAlso = Defs.FindByName("AlsoByK")->RootPageNo();
  ASSERT_EQ(Pages.Block(RootOfK)[1], 0) << "ByK's root is a node";
  // A stream with AlsoByK's root (or child 0 of ByK's root) set to another page.
  auto WithRoot = [&](const char* Name, int32_t Root) {
    TTolvanIndexDef& Def = *Defs.FindByName(Name);
    const int32_t Kept = Def.RootPageNo();
    Def.SetRootPageNo(Root);
    std::vector<uint8_t> Bytes = Save();
    Def.SetRootPageNo(Kept);
    return Bytes;
  };
  // The first child link of a node lies after the header and the entry's key.
  uint8_t* FirstChildOfK =
      Pages.Block(RootOfK) + BTreeHeaderSize + LoadLE<uint16_t>(Pages.Block(RootOfK) + 12);
  auto WithFirstChildOfK = [&](int32_t Child) {
    const int32_t Kept = LoadLE<int32_t>(FirstChildOfK);
    StoreLE<int32_t>(FirstChildOfK, Child);
    std::vector<uint8_t> Bytes = Save();
    StoreLE<int32_t>(FirstChildOfK, Kept);
    return Bytes;
  };
  int32_t Free = 0;
  while (Pages.PageAllocated(Free))
    ++Free;
  ASSERT_LT(Free, Pages.Capacity());
  struct TCase {
    const char* What;
    std::vector<uint8_t> Stream;
    int32_t Code;
  };
  const TCase Cases[] = {
      {"AlsoByK's root is ByK's", WithRoot("AlsoByK", RootOfK), 20032},
      {"ByK's root is AlsoByK's", WithRoot("ByK", RootOfAlso), 20032},
      {"a child of ByK is free", WithFirstChildOfK(Free), 20032},
  };
  ASSERT_EQ(Save(), Good);
  for (const TCase& Case : Cases)
    for (const bool Quick : {false, true}) {
      SCOPED_TRACE(::testing::Message() << Case.What << (Quick ? ", hashes first" : ""));
      LoadCheckQuickFromBytes = Quick ? 0 : std::numeric_limits<int64_t>::max();
      EXPECT_EQ(CodeOf([&] { Load(Case.Stream); }), Case.Code);
      EXPECT_EQ(Save(), Good);
    }
  Load(Good);
  EXPECT_EQ(F.TableFaults(), "");
  F.AttachCursors();
}

// The load compares an entry's key with its record's bytes column by column and, only where the
// bytes differ, by the key's order. Against the generic key maker and comparison over every
// ordered field type, text of widths around a word's (3 to 22 bytes), NULLs, and descending and
// case-insensitive columns: one byte or one null bit of a record changed (and, in a column of 16
// bytes or more, three bits that a weak hash of words may not tell apart) is refused exactly when
// the key made from the changed record compares unequal to the stored one, by the full check and
// with the hashes first.
TEST(LoadedKeyColumns, AChangedByteIsRefusedExactlyWhenItsKeyComparesUnequal) {
  struct TQuickScope {
    const int64_t Saved = LoadCheckQuickFromBytes;
    ~TQuickScope() { LoadCheckQuickFromBytes = Saved; }
  } QuickScope;
  TMemoryTableFixture F;
  TTolvanFieldDefs Fields;
  TTolvanIndexDefs Indexes;
  TTolvanConstraintDefs Constraints;
  const TTolvanFieldType Types[] = {tftInteger, tftShortInt, tftSmallInt, tftLargeInt, tftByte,
                                    tftWord,    tftCardinal, tftSingle,   tftDouble,   tftExtended,
                                    tftBoolean, tftCurrency, tftDate,     tftTime,     tftDateTime,
                                    tftChar,    tftVarchar,  tftWideChar, tftChar,     tftChar,
                                    tftChar,    tftChar,     tftChar,     tftWideChar};
  // Text of 5 letters, then long text (3, 7, 13, 16, 21 and 22 bytes) filled to its last letter.
  constexpr int32_t FirstLong = 18;
  const int32_t LongSizes[] = {2, 6, 12, 15, 20, 10};
  std::vector<std::string> Names;
  for (size_t I = 0; I < std::size(Types); ++I) {
    Names.push_back("C" + std::to_string(I));
    const bool Text = Types[I] == tftChar || Types[I] == tftVarchar || Types[I] == tftWideChar;
    const int32_t Length = int32_t(I) >= FirstLong ? LongSizes[I - FirstLong] : 5;
    AddField(Fields, Names.back(), Types[I], Text ? Length : 0);
  }
  // Every column in one key, every third descending and the narrow text ignoring case; and one
  // key of a single column, which compares as one number.
  TTolvanIndexDef& All = AddIndexDef(Indexes, "All", {});
  All.SetColumnCount(int32_t(Names.size()));
  for (size_t I = 0; I < Names.size(); ++I) {
    TTolvanIndexColumn& Column = All.Columns(int32_t(I));
    Column.SetName(Names[I]);
    Column.SetDescending(I % 3 == 2);
    Column.SetCaseInsensitive(Types[I] == tftChar || Types[I] == tftVarchar);
  }
  AddIndexDef(Indexes, "One", {"C3"});
  F.Create(Fields, Indexes, Constraints);
  const TTolvanFieldDefs& Defs = F.Fields();
  const int32_t Size = F.Table->RecordSize();

  // Row 0 all NULL; rows 1 and 2 values of every kind, text with bytes behind its terminator.
  TTestCursor& C = *F.Cursor;
  for (int32_t Row = 0; Row < 3; ++Row) {
    F.ClearRecord(C);
    for (int32_t Field = 0; Row > 0 && Field < Defs.Count(); ++Field) {
      const TTolvanFieldDef& Def = Defs.Items(Field);
      std::vector<uint8_t> Value(size_t(Def.DataSize()));
      for (size_t B = 0; B < Value.size(); ++B)
        Value[B] = uint8_t('a' + (Row * 7 + Field * 3 + int(B)) % 20);
      if (Types[Field] == tftBoolean)
        Value = {uint8_t(Row - 1), 0};
      if (Field >= FirstLong)
        Value[Value.size() - 1] = Value[Value.size() - 2] = 0;
      else if (Types[Field] == tftWideChar)
        Value[4] = Value[5] = 0;
      else if (Types[Field] == tftChar || Types[Field] == tftVarchar)
        Value[3] = 0;
      if (Types[Field] == tftDouble && Row == 2)
        std::fill(Value.begin(), Value.end(), uint8_t(0)); // 0.0, whose sign byte may turn it -0
      std::memcpy(C.Record() + Def.BufferOffset(), Value.data(), Value.size());
      SetFieldNull(C.Record(), Field, false);
    }
    TTolvanTableLock Lock(*F.Table);
    ASSERT_TRUE(F.Table->InsertRecord(C));
  }
  F.DetachCursors();

  // A load replaces the definitions and indexes: they are looked up afresh each time.
  auto KeyRefs = [&] {
    std::vector<const TTolvanBTreeKeyRef*> Keys;
    TTolvanBaseIndexManager& Manager = *F.Table->IndexManager();
    for (int32_t I = 0; I < Manager.IndexDefs().Count(); ++I)
      Keys.push_back(&dynamic_cast<TTolvanBTreeIndex&>(
                          Manager.GetIndex(Manager.IndexDefs().Items(I).ObjectID()))
                          .KeyRef());
    return Keys;
  };
  auto Save = [&] {
    TVectorStream S;
    F.Table->SaveToStream(S, caNone, 6, 0, false);
    return S.Data;
  };
  auto Load = [&](const std::vector<uint8_t>& Bytes) {
    TVectorStream S(Bytes);
    F.Table->LoadFromStream(nullptr, S);
  };
  // Whether the generic key maker and comparison take Changed for a record of Original's keys.
  auto KeysEqual = [&](const uint8_t* Original, std::vector<uint8_t> Changed) {
    ClearNullColumns(Changed.data(), F.Fields()); // as the load does
    for (const TTolvanBTreeKeyRef* Key : KeyRefs()) {
      TTolvanKeyBuffer A(*Key), B(*Key);
      Key->MakeKey(Original, A.Data());
      Key->MakeKey(Changed.data(), B.Data());
      if (Key->CompareKeys(A.Data(), B.Data()) != 0)
        return false;
    }
    return true;
  };

  const std::vector<uint8_t> Good = Save();
  int32_t Refused = 0, Loaded = 0;
  for (int32_t Row = 0; Row < 3; ++Row) {
    uint8_t* Record = const_cast<uint8_t*>(F.Table->Records()->RecordBlock()) + int64_t(Row) * Size;
    const std::vector<uint8_t> Kept(Record, Record + Size);
    // (offset, mask): each null bit, then the first two, the middle and the last byte of each
    // column (text's first letters, a number's low and sign bytes) with its low bit, its case bit
    // or its high bit, taking turns from byte to byte and row to row. A column of 16 bytes or more
    // also gets the top bit of its first word with the top bit and bit 34 of its second changed
    // together.
    std::vector<std::vector<std::pair<int32_t, uint8_t>>> Changes;
    const TTolvanFieldDefs& Layout = F.Fields();
    for (int32_t Field = 0; Field < Layout.Count(); ++Field)
      Changes.push_back({{Field / 8, uint8_t(1u << (Field % 8))}});
    constexpr uint8_t Masks[] = {0x01, 0x20, 0x80};
    for (int32_t Field = 0; Field < Layout.Count(); ++Field) {
      const int32_t N = Layout.Items(Field).DataSize();
      const int32_t At = Layout.Items(Field).BufferOffset();
      for (int32_t B : std::set<int32_t>{0, std::min(1, N - 1), N / 2, N - 1})
        Changes.push_back({{At + B, Masks[(Row + B) % 3]}});
      if (N >= 16)
        Changes.push_back({{At + 7, 0x80}, {At + 12, 0x04}, {At + 15, 0x80}});
    }
    for (const auto& Change : Changes) {
      ::testing::Message Trace;
      Trace << "row " << Row;
      for (const auto& [Offset, Mask] : Change) {
        Trace << ", byte " << Offset << " ^ " << int(Mask);
        Record[Offset] ^= Mask;
      }
      SCOPED_TRACE(Trace);
      const std::vector<uint8_t> Changed(Record, Record + Size);
      const std::vector<uint8_t> Damaged = Save();
      std::copy(Kept.begin(), Kept.end(), Record);
      const bool Equal = KeysEqual(Kept.data(), Changed);
      for (const bool Quick : {false, true}) {
        SCOPED_TRACE(Quick ? "hashes first" : "full check");
        LoadCheckQuickFromBytes = Quick ? 0 : std::numeric_limits<int64_t>::max();
        try {
          Load(Damaged);
          EXPECT_TRUE(Equal) << "loaded a record whose key differs";
          ++Loaded;
          Load(Good);
        } catch (const ETolvanException& E) {
          EXPECT_FALSE(Equal) << "refused a record of the same key";
          EXPECT_EQ(E.NativeError(), ErrTableStreamIndexEntry);
          ++Refused;
        }
      }
      Record = const_cast<uint8_t*>(F.Table->Records()->RecordBlock()) + int64_t(Row) * Size;
      ASSERT_EQ(Save(), Good);
    }
  }
  // Both outcomes met: NULL columns' bytes, text behind its terminator and case, -0 load.
  EXPECT_GT(Loaded, 20) << Refused;
  EXPECT_GT(Refused, 100);
  EXPECT_EQ(F.TableFaults(), "");
  F.AttachCursors();
}

} // namespace
