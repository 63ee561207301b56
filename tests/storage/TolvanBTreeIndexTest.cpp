/*
 * Runs the same random inserts, updates and deletes on two copies of table "T", one over the fake
 * index and one over B-tree indexes, and checks that the B-tree side agrees on index order, record
 * numbers with and without a bitmap, uniqueness answers, range scans and estimates. TTable reads
 * an index's order back by stepping through the index manager, and Runs groups that order into
 * runs of equal keys with sorted ids, so the comparison ignores where equal keys sit among
 * themselves. The twin fixture keeps Live, the ids alive in both tables, in step; each record is
 * filled from one seed in both. The single-behaviour tests at the end drive one B-tree table
 * through ends, empty indexes, error codes, key-size limits, scans and FindFirst.
 */
#include "storage/btree/TolvanBTreeIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/btree/TolvanBTreeCheck.h"
#include "tests/foundation/TestSupport.h"
#include "tests/storage/FakeIndex.h"
#include "tests/storage/TableTestSupport.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

using TIDs = std::vector<TTolvanRecordID>;

// Orders by page number, then item number; used to sort runs and scan results so that two tables
// whose equal keys sit in different orders still compare equal.
bool IDLess(const TTolvanRecordID& A, const TTolvanRecordID& B) {
  return A.PageNo != B.PageNo ? A.PageNo < B.PageNo : A.PageItemNo < B.PageItemNo;
}

// Table "T" (ID Integer, NAME Char(400), AGE Integer) with ByAge (unique flag, not enforced by
// the test table) and ByNameAge (NAME case-insensitive, AGE descending). The long names make
// trees several levels deep with a few hundred records.
void DefineTable(TTolvanFieldDefs& Fields, TTolvanIndexDefs& Defs) {
  AddField(Fields, "ID", tftInteger);
  AddField(Fields, "NAME", tftChar, 400);
  AddField(Fields, "AGE", tftInteger);
  AddIndexDef(Defs, "ByAge", {"AGE"}, true);
  // Column 0 compares NAME case-insensitively and column 1 sorts AGE descending, so "anna" and
  // "ANNA" with one age form a single run of equal keys.
  TTolvanIndexDef& NameAge = AddIndexDef(Defs, "ByNameAge", {"NAME", "AGE"});
  NameAge.Columns(0).SetCaseInsensitive(true);
  NameAge.Columns(1).SetDescending(true);
}

// Builds table "T" in the constructor, so a fixture always has its indexes and a cursor whose
// buffer has the table's layout.
struct TTable : TTableFixture {
  explicit TTable(TTolvanIndexFactory Factory = {}) : TTableFixture(std::move(Factory)) {
    TTolvanFieldDefs Fields;
    TTolvanIndexDefs Defs;
    DefineTable(Fields, Defs);
    Create(Fields, Defs);
  }
  int32_t SID() const { return Session.SessionID(); }
  // The test record manager keys records by slot, and a record id's PageNo is that slot; a deleted
  // record gives empty bytes.
  std::vector<uint8_t> Stored(const TTolvanRecordID& ID) const {
    return Table.Records().Stored(ID.PageNo);
  }
  // The record ids in the index's order, read by next moves through the index manager.
  TIDs Walk(int32_t IndexID, bool Forward) {
    TIDs IDs;
    // Sized the same way Request sizes its buffer below: the record plus RecordTrailerSize more
    // bytes.
    std::vector<uint8_t> Buffer(size_t(Table.RecordSize() + RecordTrailerSize));
    TTolvanNavState S;
    S.SessionID = SID();
    S.Mode = Forward ? rmNext : rmPrior;
    S.IndexID = IndexID;
    S.Buffer = Buffer.data();
    (Forward ? S.AtBegin : S.AtEnd) = 1;
    for (;;) {
      Indexes().GetRecordViaIndex(SID(), S);
      if (S.Result != rrOK)
        break;
      IDs.push_back(S.RecordID);
    }
    return IDs;
  }
  // Runs of equal keys, each as its sorted ids: the order an index must agree on whatever
  // position equal keys take among themselves.
  std::vector<TIDs> Runs(int32_t IndexID, const TIDs& Order) {
    std::vector<TIDs> Result;
    TTolvanIndex& Index = Indexes().GetIndex(IndexID);
    std::vector<uint8_t> Last;
    for (const TTolvanRecordID& ID : Order) {
      std::vector<uint8_t> Record = Stored(ID);
      // A run starts at the first id and wherever the index's key comparison over all its columns
      // finds the record unequal to the one before; the empty check keeps Last.data() from being
      // read before Last holds a record. Example: ByNameAge records "anna"/5, "ANNA"/5, "bert"/5
      // give two runs.
      if (Result.empty() ||
          Index.CompareRecordKeys(Last.data(), Record.data(), Index.Def()->ColumnCount()) != 0)
        Result.emplace_back();
      Result.back().push_back(ID);
      Last = std::move(Record);
    }
    for (TIDs& Run : Result)
      std::sort(Run.begin(), Run.end(), IDLess);
    return Result;
  }
};

// Valid only for a table made with BTreeIndexFactory, whose indexes are B-tree indexes.
TTolvanBTreeIndex& BTreeOf(TTable& T, int32_t IndexID) {
  return static_cast<TTolvanBTreeIndex&>(T.Indexes().GetIndex(IndexID));
}

// The same operations on a table over the fake index and one over B-tree indexes.
class BTreeIndexTwin : public ::testing::Test {
public:
  TTable Fake;
  // Fake uses the default factory (the fake index); Tree uses B-tree indexes, and is the one every
  // check inspects.
  TTable Tree{BTreeIndexFactory()};
  // A fixed seed makes each run of the test repeat the same operations.
  std::mt19937 Rng{20240611};
  // Ids live in both tables; Insert asserts the two tables hand out the same id, so one list
  // serves both.
  std::vector<TTolvanRecordID> Live;

  // A value in 0 .. N - 1; N must be positive.
  int32_t Rand(int32_t N) { return int32_t(Rng() % uint32_t(N)); }

  // Few distinct names and ages, so runs of equal keys cross leaves; sometimes NULL.
  void Fill(TTable& T, uint32_t Seed) {
    // A local generator from Seed gives the same record bytes in both tables while Rng moves on
    // once per call.
    std::mt19937 R(Seed);
    T.ClearRecord(*T.Cursor);
    T.SetInt(*T.Cursor, 0, int32_t(R() % 100000));
    // NAME stays null one time in eight; otherwise one of eight names padded with 0, 150 or 300
    // 'x', at most 305 characters within Char(400), so keys are long and leaves hold few of them.
    if (R() % 8 != 0) {
      static const char* Names[] = {"anna", "ANNA", "bert", "Carl", "carl ", "d", "", "eve"};
      std::string Name = Names[R() % 8];
      Name.append(size_t(R() % 3) * 150, 'x');
      T.SetText(*T.Cursor, 1, Name.c_str());
    }
    // AGE stays null one time in ten, otherwise -20 .. 19, so equal ages are common.
    if (R() % 10 != 0)
      T.SetInt(*T.Cursor, 2, int32_t(R() % 40) - 20);
  }
  // One seed drawn here fills both tables, keeping Rng in step whatever Fill draws.
  void Insert() {
    const uint32_t Seed = Rng();
    Fill(Fake, Seed);
    Fill(Tree, Seed);
    const TTolvanRecordID A = Fake.Insert(*Fake.Cursor);
    const TTolvanRecordID B = Tree.Insert(*Tree.Cursor);
    ASSERT_EQ(A, B);
    Live.push_back(A);
  }
  // The record keeps its id, so Live needs no change; UpdateRecord takes the position and the new
  // bytes from the cursor.
  void Update(size_t At) {
    const uint32_t Seed = Rng();
    for (TTable* T : {&Fake, &Tree}) {
      Fill(*T, Seed);
      T->Cursor->SetPosition(Live[At]);
      ASSERT_TRUE(T->Table.UpdateRecord(*T->Cursor));
    }
  }
  // Deletes from both tables before Live forgets the id.
  void Delete(size_t At) {
    for (TTable* T : {&Fake, &Tree}) {
      T->Cursor->SetPosition(Live[At]);
      ASSERT_TRUE(T->Table.DeleteRecord(*T->Cursor));
    }
    Live.erase(Live.begin() + std::ptrdiff_t(At));
  }

  // Checks both defined indexes of the B-tree table; a fault CheckTree finds surfaces as an
  // exception.
  void CheckTrees() {
    for (int32_t I = 0; I < 2; ++I)
      ASSERT_NO_THROW(CheckTree(BTreeOf(Tree, Tree.IndexID(I)).Tree(), Tree.SID()));
  }

  // Order, record numbers with and without a bitmap, uniqueness, scans and estimates.
  void Compare() {
    for (int32_t I = 0; I < 2; ++I) {
      const int32_t ID = Tree.IndexID(I);
      // The backward walk reversed must give the forward order, and its runs must match the fake
      // index's.
      const TIDs Order = Tree.Walk(ID, true);
      TIDs Back = Tree.Walk(ID, false);
      std::reverse(Back.begin(), Back.end());
      ASSERT_EQ(Order, Back);
      ASSERT_EQ(Tree.Runs(ID, Order), Fake.Runs(ID, Fake.Keys(ID)));
      CheckRecordNumbers(ID, Order);
      CheckUniqueness(ID);
      CheckScans(ID);
    }
  }

  // Record numbers run 1, 2, ... in index order. The bitmap holds every other id in id order, and
  // with it a record number counts only members up to that entry: if the first and third entries
  // are members they get 1 and 2. One past the count raises 20075.
  void CheckRecordNumbers(int32_t ID, const TIDs& Order) {
    TTolvanIndex& Index = Tree.Indexes().GetIndex(ID);
    TTolvanRecordBitmap Bitmap(&Tree.Table);
    TIDs Sorted = Order;
    std::sort(Sorted.begin(), Sorted.end(), IDLess);
    for (size_t K = 0; K < Sorted.size(); K += 2)
      Bitmap.Add(Sorted[K]);
    Bitmap.SetFilled(true);
    int64_t Members = 0;
    for (size_t K = 0; K < Order.size(); ++K) {
      const std::vector<uint8_t> Record = Tree.Stored(Order[K]);
      ASSERT_EQ(Index.GetRecNo(Tree.SID(), Order[K], Record.data(), nullptr), int64_t(K) + 1);
      TTolvanRecordID Back{-1, 0};
      Index.GetRecordIDByRecNo(Tree.SID(), nullptr, int64_t(K) + 1, Back);
      ASSERT_EQ(Back, Order[K]);
      if (Bitmap.AcceptRecord(Order[K])) {
        ++Members;
        ASSERT_EQ(Index.GetRecNo(Tree.SID(), Order[K], Record.data(), &Bitmap), Members);
        Index.GetRecordIDByRecNo(Tree.SID(), &Bitmap, Members, Back);
        ASSERT_EQ(Back, Order[K]);
      }
    }
    if (Order.empty())
      return;
    EXPECT_EQ(NativeCodeOf([&] {
                TTolvanRecordID Back;
                Index.GetRecordIDByRecNo(Tree.SID(), nullptr, int64_t(Order.size()) + 1, Back);
              }),
              20075);
  }

  // Draws a fresh random record into both cursors; both indexes must agree on whether its key is
  // already present.
  void CheckUniqueness(int32_t ID) {
    const uint32_t Seed = Rng();
    Fill(Fake, Seed);
    Fill(Tree, Seed);
    EXPECT_EQ(Tree.Indexes().GetIndex(ID).IsKeyUnique(Tree.SID(), Tree.Cursor->RecordBuffer()),
              Fake.Indexes().GetIndex(ID).IsKeyUnique(Fake.SID(), Fake.Cursor->RecordBuffer()));
  }

  // A scan from one random condition to another (or to the first's end), both directions.
  TIDs Scan(TTable& T, int32_t ID, const TTolvanScanSearchCondition* Start,
            const TTolvanScanSearchCondition* End, bool Forward) {
    // The first call passes First true, later ones false; RecordID is filled on each true result,
    // and the ids are sorted so the two tables' results compare whatever their order among equal
    // keys.
    TTolvanIndex& Index = T.Indexes().GetIndex(ID);
    TTolvanIndexScanState* State = Index.CreateScanState();
    TIDs IDs;
    TTolvanRecordID RecordID{0, 0};
    for (bool First = true;
         Index.ScanNext(T.SID(), First, Forward, Start, End, nullptr, RecordID, State);
         First = false)
      IDs.push_back(RecordID);
    Index.FreeScanState(State);
    std::sort(IDs.begin(), IDs.end(), IDLess);
    return IDs;
  }

  void CheckScans(int32_t ID) {
    const uint32_t SeedA = Rng(), SeedB = Rng();
    // Random condition types 1 .. 5 for start and end, one or two key columns, a random direction,
    // and an end condition half the time.
    const uint8_t TypeA = uint8_t(1 + Rand(5)), TypeB = uint8_t(1 + Rand(5));
    const int32_t Columns = 1 + Rand(2);
    const bool Forward = Rand(2) == 0, WithEnd = Rand(2) == 0;
    TIDs Results[2];
    int64_t Estimate = 0;
    int32_t N = 0;
    for (TTable* T : {&Fake, &Tree}) {
      // Fill writes into T->Cursor, so each new cursor is swapped in, filled, and swapped back; A
      // and B then keep the key buffers the conditions point at.
      auto A = T->NewCursor(&T->Session), B = T->NewCursor(&T->Session);
      std::swap(T->Cursor, A);
      Fill(*T, SeedA);
      std::swap(T->Cursor, A);
      std::swap(T->Cursor, B);
      Fill(*T, SeedB);
      std::swap(T->Cursor, B);
      TTolvanScanSearchCondition CA, CB;
      CA.ConditionType = TypeA;
      CA.KeyBuffer = A->RecordBuffer();
      CA.KeyFieldCount = Columns;
      CB.ConditionType = TypeB;
      CB.KeyBuffer = B->RecordBuffer();
      CB.KeyFieldCount = Columns;
      Results[N++] = Scan(*T, ID, &CA, WithEnd ? &CB : nullptr, Forward);
      // Only the B-tree table is asked; its estimate must lie within 0 .. 1000.
      if (T == &Tree)
        Estimate = T->Indexes().GetIndex(ID).EstimateRangeCount(T->SID(), CA, 1000, CB);
    }
    EXPECT_EQ(Results[0], Results[1]);
    EXPECT_GE(Estimate, 0);
    EXPECT_LE(Estimate, 1000);
  }
};

// Insert half the time, and always when no record is alive; update three times in ten, delete
// twice. The trees are checked after every step, the full comparison runs every 25 steps and on
// the last nine, and then every record is deleted and the empty indexes compared.
TEST_F(BTreeIndexTwin, AgreesWithTheModelThroughTheIndexManager) {
  for (int32_t Step = 0; Step < 1500; ++Step) {
    const int32_t Op = Rand(10);
    if (Live.empty() || Op < 5)
      ASSERT_NO_FATAL_FAILURE(Insert());
    else if (Op < 8)
      ASSERT_NO_FATAL_FAILURE(Update(size_t(Rand(int32_t(Live.size())))));
    else
      ASSERT_NO_FATAL_FAILURE(Delete(size_t(Rand(int32_t(Live.size())))));
    ASSERT_NO_FATAL_FAILURE(CheckTrees());
    if (Step % 25 == 0 || Step > 1490) {
      ASSERT_NO_FATAL_FAILURE(Compare());
    }
  }
  while (!Live.empty())
    ASSERT_NO_FATAL_FAILURE(Delete(Live.size() - 1));
  ASSERT_NO_FATAL_FAILURE(CheckTrees());
  ASSERT_NO_FATAL_FAILURE(Compare());
}

TEST_F(BTreeIndexTwin, BuildIndexOverStoredRecordsMatchesTheModel) {
  for (int32_t I = 0; I < 250; ++I)
    ASSERT_NO_FATAL_FAILURE(Insert());
  // Leaves a deleted record among the stored ones, which the new index must leave out.
  Delete(10);
  int32_t IDs[2];
  int32_t N = 0;
  for (TTable* T : {&Fake, &Tree}) {
    TTolvanIndexDefs Defs;
    TTolvanIndexDef& Def = AddIndexDef(Defs, "ByAgeName", {"AGE", "NAME"});
    // Both owners hand out ids 1, 2, 3, ..., so after the same steps the new index gets the same
    // id in both tables.
    IDs[N++] = T->Indexes().AddIndex(T->Cursor.get(), Def);
    EXPECT_NE(Def.RootPageNo(), -1);
  }
  ASSERT_EQ(IDs[0], IDs[1]);
  ASSERT_NO_THROW(CheckTree(BTreeOf(Tree, IDs[1]).Tree(), Tree.SID()));
  const TIDs Order = Tree.Walk(IDs[1], true);
  EXPECT_EQ(Order.size(), Live.size());
  EXPECT_EQ(Tree.Runs(IDs[1], Order), Fake.Runs(IDs[0], Fake.Keys(IDs[0])));
}

// Every allocation of an update fails in turn: the update is all or nothing, the tree sound.
TEST_F(BTreeIndexTwin, AFailedUpdateLeavesTheOldEntry) {
  for (int32_t I = 0; I < 150; ++I)
    ASSERT_NO_FATAL_FAILURE(Insert());
  const int32_t ID = Tree.IndexID(1);
  TTolvanIndex& Index = Tree.Indexes().GetIndex(ID);
  int64_t Failures = 0;
  // Each round picks a live record, fills new values and retries UpdateKey with the Nth allocation
  // failing, for N = 1, 2, ..., until an update goes through.
  for (int32_t Round = 0; Round < 6; ++Round) {
    const TTolvanRecordID Target = Live[size_t(Rand(int32_t(Live.size())))];
    const std::vector<uint8_t> Old = Tree.Stored(Target);
    Fill(Tree, Rng());
    Tree.Cursor->SetPosition(Target);
    // UpdateKey reads the old key from this copy of the stored bytes and the new one from the
    // cursor's record.
    Tree.Cursor->SetBeforeImage(const_cast<uint8_t*>(Old.data()));
    for (int64_t N = 1;; ++N) {
      bool Failed = false;
      {
        TAllocationFailure Hook(N);
        try {
          Index.UpdateKey(*Tree.Cursor);
        } catch (...) {
          Failed = true;
          ASSERT_TRUE(Hook.Fired());
        }
      }
      // Cached key paths are dropped before each check and retry.
      Index.ClearKeyPathCache(-1);
      ASSERT_NO_THROW(CheckTree(BTreeOf(Tree, ID).Tree(), Tree.SID()));
      if (!Failed)
        break;
      ++Failures;
      // After a failed try the old key still finds the record and the index still holds one entry
      // per live record.
      ASSERT_NE(Index.GetRecNo(Tree.SID(), Target, Old.data(), nullptr), -1) << N;
      ASSERT_EQ(Tree.Walk(ID, true).size(), Live.size()) << N;
    }
    // After success the new key finds the record; the store is then written to match, and the
    // pages committed, so later rounds read the new bytes as the old ones.
    ASSERT_NE(Index.GetRecNo(Tree.SID(), Target, Tree.Cursor->RecordBuffer(), nullptr), -1);
    Tree.Cursor->SetBeforeImage(nullptr);
    ASSERT_TRUE(Tree.Table.Records().UpdateRecord(Tree.Cursor->RecordBuffer(), Target, -1));
    Tree.Indexes().GetPageManager().Commit(Tree.SID());
  }
  // At least one try must have failed, or no allocation was ever reached.
  EXPECT_GT(Failures, 0);
}

// --- single behaviours --------------------------------------------------------------------------

class BTreeIndex : public ::testing::Test, public TTable {
public:
  BTreeIndex() : TTable(BTreeIndexFactory()) {}

  // Only AGE is set; ID and NAME stay null.
  TTolvanRecordID Add(int32_t Age) {
    ClearRecord(*Cursor);
    SetInt(*Cursor, 2, Age);
    return Insert(*Cursor);
  }
  TTolvanNavState Request(int32_t IndexID, TTolvanGetRecordMode Mode, bool AtBegin, bool AtEnd,
                          std::vector<uint8_t>& Buffer) {
    // A zero-filled buffer of the record plus its trailer, for each request.
    Buffer.assign(size_t(Table.RecordSize() + RecordTrailerSize), 0);
    TTolvanNavState S;
    S.SessionID = SID();
    S.Mode = Mode;
    S.IndexID = IndexID;
    S.Buffer = Buffer.data();
    S.AtBegin = AtBegin;
    S.AtEnd = AtEnd;
    return S;
  }
};

// A table data made with an empty factory gets B-tree indexes, as does the fixture's own table.
TEST_F(BTreeIndex, TheTableDataMakesBTreeIndexesByDefault) {
  TTestOwner Owner2;
  TTestTableData Data(Owner2, {});
  TTolvanFieldDefs FieldDefs;
  TTolvanIndexDefs Defs;
  DefineTable(FieldDefs, Defs);
  TTolvanConstraintDefs Constraints;
  TTestCursor Maker(&Session, 0);
  Maker.SetTableName("U");
  Data.CreateTable(Maker, FieldDefs, Defs, Constraints);
  const int32_t First = Data.IndexManager()->IndexDefs().Items(0).ObjectID();
  EXPECT_NE(dynamic_cast<TTolvanBTreeIndex*>(&Data.IndexManager()->GetIndex(First)), nullptr);
  // Dropped before Data goes out of scope, so its store can close.
  Data.DropIndexesAndClose();
  EXPECT_NE(dynamic_cast<TTolvanBTreeIndex*>(&Indexes().GetIndex(IndexID(0))), nullptr);
}

TEST_F(BTreeIndex, GetRecordAtTheEndsAndOnEmptyIndexes) {
  std::vector<uint8_t> Buffer;
  const int32_t ID = IndexID(0);
  // No root yet: the end is reached at once.
  TTolvanNavState S = Request(ID, rmNext, true, false, Buffer);
  Indexes().GetIndex(ID).GetRecord(SID(), S);
  EXPECT_EQ(S.Result, rrEndReached);
  S = Request(ID, rmCurrent, true, false, Buffer);
  EXPECT_EQ(NativeCodeOf([&] { Indexes().GetIndex(ID).GetRecord(SID(), S); }), 20053);

  const TTolvanRecordID Low = Add(1), High = Add(9);
  struct TCase {
    TTolvanGetRecordMode Mode;
    bool AtBegin, AtEnd;
    TTolvanGetRecordResult Result;
    TTolvanRecordID Reached;
  } Cases[] = {
      {rmNext, true, false, rrOK, Low},           {rmPrior, true, false, rrBeginReached, {}},
      {rmPrior, false, true, rrOK, High},         {rmNext, false, true, rrEndReached, {}},
  };
  for (const TCase& C : Cases) {
    S = Request(ID, C.Mode, C.AtBegin, C.AtEnd, Buffer);
    Indexes().GetIndex(ID).GetRecord(SID(), S);
    EXPECT_EQ(S.Result, C.Result);
    if (C.Result == rrOK)
      EXPECT_EQ(S.RecordID, C.Reached);
    else
      EXPECT_EQ(S.AtBegin, C.Result == rrBeginReached ? 1 : 0);
  }
  // From the last record next reaches the end; from the first prior the beginning.
  S = Request(ID, rmNext, false, false, Buffer);
  // A move from a given record: next from High and prior from Low pass the ends and set the flags.
  S.RecordID = High;
  Indexes().GetRecordViaIndex(SID(), S);
  EXPECT_EQ(S.Result, rrEndReached);
  EXPECT_EQ(S.AtEnd, 1);
  S = Request(ID, rmPrior, false, false, Buffer);
  S.RecordID = Low;
  Indexes().GetRecordViaIndex(SID(), S);
  EXPECT_EQ(S.Result, rrBeginReached);
  EXPECT_EQ(S.AtBegin, 1);

  // The root stays when the last key goes; a move from either end of the empty root leaf
  // passes the other end.
  for (const TTolvanRecordID& Gone : {Low, High}) {
    Cursor->SetPosition(Gone);
    ASSERT_TRUE(Table.DeleteRecord(*Cursor));
  }
  EXPECT_NE(Indexes().IndexDefs().Items(0).RootPageNo(), -1);
  S = Request(ID, rmNext, true, false, Buffer);
  Indexes().GetIndex(ID).GetRecord(SID(), S);
  EXPECT_EQ(S.Result, rrEndReached);
  EXPECT_EQ(S.AtEnd, 1);
  S = Request(ID, rmPrior, false, true, Buffer);
  Indexes().GetIndex(ID).GetRecord(SID(), S);
  EXPECT_EQ(S.Result, rrBeginReached);
  EXPECT_EQ(S.AtBegin, 1);
}

TEST_F(BTreeIndex, UpdateAndUniquenessFollowTheKeys) {
  // ByAge is unique: A has age 5 and another record 7.
  const TTolvanRecordID A = Add(5);
  Add(7);
  TTolvanIndex& Index = Indexes().GetIndex(IndexID(0));
  std::vector<uint8_t> Old = Stored(A);
  ClearRecord(*Cursor);
  SetInt(*Cursor, 2, 7);
  // Re-keying A to 7 collides, keeping 5 does not, and 6 is free.
  EXPECT_FALSE(Index.IsKeyUniqueOnUpdate(SID(), Old.data(), Cursor->RecordBuffer()));
  EXPECT_TRUE(Index.IsKeyUniqueOnUpdate(SID(), Old.data(), Old.data()));
  SetInt(*Cursor, 2, 6);
  EXPECT_TRUE(Index.IsKeyUniqueOnUpdate(SID(), Old.data(), Cursor->RecordBuffer()));
  // NULL keys collide in a unique index.
  ClearRecord(*Cursor);
  EXPECT_TRUE(Index.IsKeyUnique(SID(), Cursor->RecordBuffer()));
  // Stores a record with a null age, after which another null age is no longer unique.
  Insert(*Cursor);
  EXPECT_FALSE(Indexes().GetIndex(IndexID(0)).IsKeyUnique(SID(), Cursor->RecordBuffer()));

  // An update whose old entry is missing raises 20027 and changes nothing.
  TTolvanIndex& I0 = Indexes().GetIndex(IndexID(0));
  std::vector<uint8_t> Wrong = Stored(A);
  SetInt(*Cursor, 2, 99);
  // No record has this id, so the old entry under the before image is missing.
  Cursor->SetPosition({12345, 0});
  Cursor->SetBeforeImage(Wrong.data());
  EXPECT_EQ(NativeCodeOf([&] { I0.UpdateKey(*Cursor); }), 20027);
  EXPECT_EQ(NativeCodeOf([&] { I0.DeleteKey(*Cursor); }), 20027);
  Cursor->SetBeforeImage(nullptr);
  // The failed calls left all three entries: ages 5, 7 and null.
  EXPECT_EQ(Walk(IndexID(0), true).size(), 3u);

  TTolvanIndexKeyPath* Path = I0.CreateKeyPath();
  // A null first path raises 10384 and a null second one 10385.
  EXPECT_EQ(NativeCodeOf([&] { I0.CompareKeyPaths(nullptr, Path); }), 10384);
  EXPECT_EQ(NativeCodeOf([&] { I0.CompareKeyPaths(Path, nullptr); }), 10385);
  I0.FreeKeyPath(Path);
  // FreeKeyPath takes the pointer by reference and sets it to null.
  EXPECT_EQ(Path, nullptr);
}

TEST_F(BTreeIndex, AddIndexRefusesLongKeysAndBlobColumns) {
  // The key of one Char column is its DataSize and the null byte.
  const int32_t Extra = Fields().Items(1).DataSize() - 400;
  // A key of exactly MaxIndexKeySize bytes is accepted (code 0, nothing raised), one byte more
  // raises 20041; an index over a BLOB column raises 20042 either way.
  struct TCase {
    int32_t KeySize;
    int32_t Code;
  } Cases[] = {{MaxIndexKeySize, 0}, {MaxIndexKeySize + 1, 20041}};
  for (const TCase& C : Cases) {
    TTableFixture T(BTreeIndexFactory());
    TTolvanFieldDefs FieldDefs;
    // Sized so that DataSize plus the null byte comes to KeySize, taking Extra from NAME's
    // Char(400).
    AddField(FieldDefs, "W", tftChar, C.KeySize - 1 - Extra);
    AddField(FieldDefs, "B", tftBLOB);
    TTolvanIndexDefs None;
    T.Create(FieldDefs, None);
    TTolvanIndexDefs Defs;
    TTolvanIndexDef& Def = AddIndexDef(Defs, "ByW", {"W"});
    EXPECT_EQ(NativeCodeOf([&] { T.Indexes().AddIndex(T.Cursor.get(), Def); }), C.Code)
        << C.KeySize;
    TTolvanIndexDef& Blob = AddIndexDef(Defs, "ByB", {"B"});
    EXPECT_EQ(NativeCodeOf([&] { T.Indexes().AddIndex(T.Cursor.get(), Blob); }), 20042);
    // Each fixture drops its indexes so its store can close before the next case.
    T.Table.DropIndexesAndClose();
  }
}

// Distinct keys 1 .. 300 inserted in random order.
TEST_F(BTreeIndex, RangeScansStartResumeAndEndAtTheirConditions) {
  std::vector<int32_t> Ages(300);
  for (int32_t I = 0; I < 300; ++I)
    Ages[size_t(I)] = I + 1;
  // A fixed seed; ByAge maps each age 1 .. 300 to its record id, slot 0 unused.
  std::shuffle(Ages.begin(), Ages.end(), std::mt19937(7));
  std::vector<TTolvanRecordID> ByAge(301);
  for (int32_t Age : Ages)
    ByAge[size_t(Age)] = Add(Age);
  TTolvanIndex& Index = Indexes().GetIndex(IndexID(0));
  auto KeyOf = [&](int32_t Age) {
    // A new cursor swapped in so that SetInt writes its buffer, then swapped back; the returned
    // cursor owns the key buffer a condition points at.
    auto C = NewCursor(&Session);
    std::swap(Cursor, C);
    SetInt(*Cursor, 2, Age);
    std::swap(Cursor, C);
    return C;
  };
  auto Cond = [](uint8_t Type, TTestCursor& C) {
    TTolvanScanSearchCondition S;
    S.ConditionType = Type;
    S.KeyBuffer = C.RecordBuffer();
    S.KeyFieldCount = 1;
    return S;
  };
  const auto K10 = KeyOf(10), K20 = KeyOf(20), K500 = KeyOf(500);
  const TTolvanScanSearchCondition Ge10 = Cond(sctGreaterOrEqual, *K10),
                                   Lt20 = Cond(sctLess, *K20), Gt500 = Cond(sctGreater, *K500);
  // ResumeAfter 0: a fresh scan; otherwise resumed after the record of that age.
  auto Scan = [&](const TTolvanScanSearchCondition* Start, const TTolvanScanSearchCondition* End,
                  bool Forward, int32_t ResumeAfter) {
    std::vector<int32_t> Got;
    TTolvanIndexScanState* State = Index.CreateScanState();
    std::vector<uint8_t> Record;
    TTolvanRecordID ID{0, 0};
    bool First = true;
    // A resumed scan passes First false with the id and stored bytes of the record it last
    // returned, and continues after it.
    if (ResumeAfter > 0) {
      ID = ByAge[size_t(ResumeAfter)];
      Record = Stored(ID);
      First = false;
    }
    while (Index.ScanNext(SID(), First, Forward, Start, End, Record.empty() ? nullptr : Record.data(),
                          ID, State)) {
      Record = Stored(ID);
      Got.push_back(GetInt(Record.data(), 2));
      First = false;
    }
    Index.FreeScanState(State);
    return Got;
  };
  auto Range = [](int32_t From, int32_t To) {
    std::vector<int32_t> R;
    // Counts by one towards To, both ends included: Range(19, 10) is 19, 18, ..., 10.
    for (int32_t I = From; From <= To ? I <= To : I >= To; I += From <= To ? 1 : -1)
      R.push_back(I);
    return R;
  };
  EXPECT_EQ(Scan(&Ge10, &Lt20, true, 0), Range(10, 19));
  // Resuming after age 5, before the start condition, still begins at 10; resuming after 12 gives
  // 13 .. 19.
  EXPECT_EQ(Scan(&Ge10, &Lt20, true, 5), Range(10, 19));
  EXPECT_EQ(Scan(&Ge10, &Lt20, true, 12), Range(13, 19));
  // Backward, the start condition Lt20 and end Ge10 give 19 down to 10.
  EXPECT_EQ(Scan(&Lt20, &Ge10, false, 0), Range(19, 10));
  EXPECT_EQ(Scan(&Ge10, &Lt20, false, 0), Range(300, 1));
  EXPECT_TRUE(Scan(&Ge10, &Gt500, true, 0).empty());
  // With no conditions, a scan resumed after 295 gives the last five ages.
  EXPECT_EQ(Scan(nullptr, nullptr, true, 295), Range(296, 300));

  const auto K100 = KeyOf(100), K201 = KeyOf(201);
  // Ages 101 .. 200 lie strictly between the keys, 100 records; the estimate must land within 70
  // .. 130.
  const int64_t Estimate = Index.EstimateRangeCount(SID(), Cond(sctGreater, *K100), 300,
                                                    Cond(sctLess, *K201));
  EXPECT_GE(Estimate, 70);
  EXPECT_LE(Estimate, 130);
  // ScanNext with no scan state raises 20077.
  EXPECT_EQ(NativeCodeOf([&] {
              TTolvanRecordID ID;
              Index.ScanNext(SID(), true, true, &Ge10, nullptr, nullptr, ID, nullptr);
            }),
            20077);
}

// A lookup that wants one entry takes it without a scan state: it must answer what the first
// step of a scan from the same condition answers, keys present or absent, from either side.
TEST_F(BTreeIndex, FindFirstAnswersAsAScansFirstStep) {
  // Even ages 2 .. 2000, so odd probes are absent and 0 and 2001 lie beyond either end.
  std::vector<int32_t> Ages;
  for (int32_t Age = 2; Age <= 2000; Age += 2)
    Ages.push_back(Age);
  std::shuffle(Ages.begin(), Ages.end(), std::mt19937(11));
  for (int32_t Age : Ages)
    Add(Age);
  TTolvanIndex& Index = Indexes().GetIndex(IndexID(0));
  auto Key = NewCursor(&Session);
  for (const TTolvanSearchConditionType Type :
       {sctEqual, sctLess, sctGreater, sctLessOrEqual, sctGreaterOrEqual}) {
    for (const int32_t Age : {0, 2, 3, 1000, 1001, 2000, 2001}) {
      for (const bool Forward : {true, false}) {
        SCOPED_TRACE(testing::Message() << int(Type) << " " << Age << " " << Forward);
        SetInt(*Key, 2, Age);
        TTolvanScanSearchCondition C;
        C.ConditionType = Type;
        C.KeyBuffer = Key->RecordBuffer();
        C.KeyFieldCount = 1;
        TTolvanRecordID Scanned{-1, 0}, Found{-1, 0};
        TTolvanIndexScanState* State = Index.CreateScanState();
        const bool Stepped =
            Index.ScanNext(SID(), true, Forward, &C, nullptr, nullptr, Scanned, State);
        Index.FreeScanState(State);
        // FindFirst must agree with the scan's first step on whether anything is found and, if so,
        // on the record id.
        ASSERT_EQ(Index.FindFirst(SID(), Forward, C, Found), Stepped);
        if (Stepped) {
          EXPECT_EQ(Table.CompareRecordIDs(Found, Scanned), 0);
        }
      }
    }
  }
}

} // namespace
