/*
 * Tests the local cursor over in-memory sessions: opening and creating a table, how record writes
 * report errors, BLOB streams and their owners, projections, filters with sub-queries, ranges,
 * indexes, saved records, direct attachment, auto-increment values, Locate and key seeks, kept
 * definitions, and a long seek run checked against a multiset model. Each test runs on the
 * fixture's session, connected to the database "MEMORY", and most of them open table T through
 * OpenT, which creates T. Reads go through TOpenCursor::Walk, which returns the IDs in cursor
 * order. Raised errors are captured by RaisedBy as a code and a message, and each message is
 * compared with EngineMessage of the expected text and code.
 */
#include "storage/local/TolvanLocalCursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/TolvanMessages.h"
#include "schema/expr/TolvanExpression.h"
#include "storage/TolvanConstraintManager.h"
#include "tests/schema/support/FakeExprServices.h"
#include "tests/storage/FakeIndex.h"
#include "tests/storage/LocalStorageTestSupport.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

// Column numbers in the order TTableDefs adds the fields: ID is 0, Name is 1 and Data is 2.
constexpr int32_t IDField = 0;
constexpr int32_t NameField = 1;
constexpr int32_t DataField = 2;

// Table T: ID Integer, Name Varchar(10), Data BLOB; unique index IX on ID with its constraint.
struct TTableDefs {
  // The unique constraint IX sits on the index of the same name over ID. A second record with a
  // taken ID is therefore refused with the constraint's text and code -8, as
  // RecordWritesReportThroughTheLastErrorAndNeverRaise checks.
  TTableDefs() {
    AddField(Fields, "ID", tftInteger);
    AddField(Fields, "Name", tftVarchar, 10);
    AddField(Fields, "Data", tftBLOB);
    AddIndexDef(Indexes, "IX", {"ID"}, true);
    auto& Unique = Constraints.AddUnique();
    Unique.SetName("IX");
    Unique.Index().SetName("IX");
    Unique.Columns().emplace_back("ID", 0);
  }
  TTolvanFieldDefs Fields;
  TTolvanIndexDefs Indexes;
  TTolvanConstraintDefs Constraints;
};

// Storage is declared before Session, so the session is destroyed first and Storage last, since
// members are destroyed in reverse order of declaration.
class LocalCursor : public ::testing::Test {
protected:
  // Opens a cursor of Session on T, creating the table.
  std::unique_ptr<TOpenCursor> OpenT(TTolvanLocalSession& On, bool InMemory = true,
                                     bool Temporary = false) {
    // A fresh TTableDefs is built for every call, so each cursor gets definitions of its own to
    // open with.
    auto C = std::make_unique<TOpenCursor>(On, "T", InMemory, Temporary);
    TTableDefs Defs;
    // Passing the definitions lets an in-memory cursor create T when the table is missing. The
    // cases below show that cursors which are not in memory, and temporary ones, fail instead.
    C->Open(&Defs.Fields, &Defs.Indexes, &Defs.Constraints);
    return C;
  }

  TLocalStorage Storage;
  std::unique_ptr<TTolvanLocalSession> Session = TLocalStorage::Connected("MEMORY");
};

TEST_F(LocalCursor, OpenCreatesOnlyInMemoryTablesAndLeavesNothingWhenCreationFails) {
  auto C = OpenT(*Session);
  EXPECT_TRUE(C->Cursor.Opened());
  EXPECT_TRUE(C->Cursor.IsMemoryTable());
  EXPECT_FALSE(C->Cursor.IsTemporaryTable());
  EXPECT_FALSE(C->Cursor.DirectTableData());
  EXPECT_TRUE(Session->TableExists("T"));
  EXPECT_EQ(C->Cursor.FieldDefs().Count(), 3);
  EXPECT_EQ(C->Cursor.IndexDefs().Count(), 1);
  // The record size is checked against the record-ID offset, so a change to the record layout of
  // these three fields shows up here.
  EXPECT_EQ(C->Cursor.RecordSize(), C->Cursor.RecordIDOffset() + 7);

  // A second session for the temporary case. OpenT is not used on it here, so table "Missing" is
  // never made in it.
  auto Temp = TLocalStorage::Connected("TEMP", false, true);
  struct TCase {
    const char* What;
    TTolvanLocalSession* On;
    bool InMemory;
    bool Temporary;
    bool Duplicate;
    int32_t Code;
    std::string Text;
  };
  // The first two cases fail with 10028 because their cursors do not create a missing table. The
  // third cursor would create one, but it adds "id" beside "ID", which creation refuses as a
  // duplicate with 11430, so field names clash whatever their letter case.
  const TCase Cases[] = {
      {"not in memory", Session.get(), false, false, false, 10028,
       "Table not found, table name = Missing"},
      {"temporary", Temp.get(), false, true, false, 10028, "Table not found, table name = Missing"},
      {"refused definitions", Session.get(), true, false, true, 11430,
       "Cannot create table 'Missing'. Duplicate field name 'ID'"},
  };
  for (const TCase& Case : Cases) {
    TOpenCursor Other(*Case.On, "Missing", Case.InMemory, Case.Temporary);
    TTableDefs Defs;
    if (Case.Duplicate)
      AddField(Defs.Fields, "id", tftInteger);
    const TRaised R = RaisedBy([&] { Other.Open(&Defs.Fields, &Defs.Indexes, &Defs.Constraints); });
    EXPECT_EQ(R.Code, Case.Code) << Case.What;
    EXPECT_EQ(R.Message, EngineMessage(Case.Text, Case.Code)) << Case.What;
    EXPECT_FALSE(Other.Cursor.Opened()) << Case.What;
    // Whatever the failure, no half-made table named Missing is left behind.
    EXPECT_FALSE(Case.On->TableExists("Missing")) << Case.What;
  }
}

// The reserved slots: the hooks leave the cursor as it was, the predicates answer true.
TEST_F(LocalCursor, ReservedSlots) {
  auto C = OpenT(*Session);
  TTolvanLocalCursor& K = C->Cursor;
  // The hooks return nothing, so each lambda uses the comma operator to return true. That lets all
  // twelve slots share one list and one check loop.
  const std::pair<const char*, std::function<bool()>> Cases[] = {
      {"hook 1", [&] { return K.ReservedHook1(7), true; }},
      {"hook 2", [&] { return K.ReservedHook2(7), true; }},
      {"hook 3", [&] { return K.ReservedHook3(7), true; }},
      {"hook 4", [&] { return K.ReservedHook4(7), true; }},
      {"hook 5", [&] { return K.ReservedHook5(7), true; }},
      {"hook 6", [&] { return K.ReservedHook6(7), true; }},
      {"predicate 1", [&] { return K.ReservedPredicate1(); }},
      {"predicate 2", [&] { return K.ReservedPredicate2(); }},
      {"predicate 3", [&] { return K.ReservedPredicate3(); }},
      {"predicate 4", [&] { return K.ReservedPredicate4(); }},
      {"predicate 5", [&] { return K.ReservedPredicate5(); }},
      {"predicate 6", [&] { return K.ReservedPredicate6(); }},
  };
  for (const auto& [What, Call] : Cases) {
    EXPECT_TRUE(Call()) << What;
    EXPECT_TRUE(K.Opened()) << What;
    EXPECT_EQ(K.GetRecordCount(), 0) << What;
    // A use count of 0 after each call shows that no slot leaves a table use begun.
    EXPECT_EQ(K.TableData()->UseCount(), 0) << What;
  }
}

TEST_F(LocalCursor, RecordWritesReportThroughTheLastErrorAndNeverRaise) {
  auto C = OpenT(*Session);
  TTolvanLocalCursor& K = C->Cursor;
  ASSERT_EQ(C->Insert(1, "a"), 0);
  // After a post, the buffer carries the inserted bookmark flag and the record ID of the new
  // record, which equals the cursor's position.
  EXPECT_EQ(LoadBookmarkFlag(C->Buffer, K.RecordIDOffset()), bfInserted);
  EXPECT_TRUE(LoadRecordID(C->Buffer, K.RecordIDOffset()) == K.Position());
  ASSERT_EQ(C->Insert(2, "b"), 0);

  // A key taken: the constraint's message, no exception, nothing stored.
  EXPECT_EQ(C->Insert(1, "dup"), -8);
  ASSERT_EQ(K.ConstraintDefs().Count(), 1);
  const std::string Violated =
      EngineMessage("Constraint unique 'IX' violated. Duplicate found.", 30320);
  EXPECT_EQ(K.LastErrorText(), Violated);
  EXPECT_EQ(C->Walk(), (std::vector<int32_t>{1, 2}));

  // An update to a taken key is refused the same way; one to a free key goes through.
  K.SetRecNo(2);
  ASSERT_EQ(K.GetRecord(rmCurrent), rrOK);
  C->Edit();
  EXPECT_EQ(K.LastErrorCode(), 0);
  C->SetInteger(IDField, 1);
  K.PostRecord(false);
  EXPECT_EQ(K.LastErrorCode(), -8);
  EXPECT_EQ(K.LastErrorText(), Violated);
  // The refused post left the edit in progress, so the same buffer can take a free ID and post
  // again without another Edit.
  C->SetInteger(IDField, 3);
  K.PostRecord(false);
  EXPECT_EQ(K.LastErrorCode(), 0) << K.LastErrorText();
  EXPECT_EQ(K.LastErrorText(), "");
  EXPECT_EQ(C->Walk(), (std::vector<int32_t>{1, 3}));

  // A record that has gone: delete -3 with no text, update -2 with the fixed text.
  K.SetRecNo(1);
  ASSERT_EQ(K.GetRecord(rmCurrent), rrOK);
  const TTolvanRecordID Gone = LoadRecordID(C->Buffer, K.RecordIDOffset());
  K.DeleteRecord();
  ASSERT_EQ(K.LastErrorCode(), 0);
  StoreRecordID(C->Buffer, K.RecordIDOffset(), Gone);
  K.DeleteRecord();
  EXPECT_EQ(K.LastErrorCode(), -3);
  EXPECT_EQ(K.LastErrorText(), "");
  K.PostRecord(false);
  EXPECT_EQ(K.LastErrorCode(), -2);
  EXPECT_EQ(K.LastErrorText(), "Error updating record: ");
  EXPECT_EQ(C->Walk(), (std::vector<int32_t>{3}));
}

TEST_F(LocalCursor, AFailingInsertRaisesWhileUpdateAndDeleteReport) {
  // Once armed, the fake index throws on every operation except key comparison, so an index write
  // fails while keys can still be compared.
  auto Hooks = std::make_shared<TFakeIndexHooks>();
  bool Armed = false;
  Hooks->BeforeOperation = [&](std::string_view Operation, int32_t) {
    if (Armed && Operation != "CompareRecordKeys")
      throw ETolvanException(12345, "index failed");
  };
  auto OnF = TLocalStorage::Connected("F");
  // The factory is set on the database before T is created, so T's index is built through the fake
  // hooks.
  static_cast<TTolvanMemoryDatabaseData*>(OnF->Database())
      ->SetIndexFactory(FakeIndexFactory(Hooks));
  TOpenCursor C(*OnF, "T");
  TTolvanFieldDefs Fields;
  AddField(Fields, "ID", tftInteger);
  TTolvanIndexDefs Indexes;
  AddIndexDef(Indexes, "ByID", {"ID"});
  C.Open(&Fields, &Indexes);
  // Record 1 goes in while the hooks are unarmed. It is the record the failing update and delete
  // below aim at.
  ASSERT_EQ(C.Insert(1), 0);
  TTolvanLocalCursor& K = C.Cursor;
  K.SetRecNo(1);
  ASSERT_EQ(K.GetRecord(rmCurrent), rrOK);

  Armed = true;
  C.Edit();
  C.SetInteger(IDField, 2);
  // The failing update reports -2, with "Error updating record: " in front of the exception's
  // text. The failing delete reports -3 with the bare text. Neither raises.
  K.PostRecord(false);
  EXPECT_EQ(K.LastErrorCode(), -2);
  EXPECT_EQ(K.LastErrorText(), "Error updating record: index failed - Native error: 12345");
  K.DeleteRecord();
  EXPECT_EQ(K.LastErrorCode(), -3);
  EXPECT_EQ(K.LastErrorText(), "index failed - Native error: 12345");
  // An insert, unlike update and delete, lets the index exception out, with its code 12345.
  const TRaised Insert = RaisedBy([&] { C.Insert(3); });
  EXPECT_EQ(Insert.Code, 12345);
  // Disarmed before the walk so the scan can use the index. Only record 1 is left, unchanged by
  // the refused update.
  Armed = false;
  EXPECT_EQ(C.Walk(), (std::vector<int32_t>{1}));
}

TEST_F(LocalCursor, WritesOnATemporaryTableAreRefusedByCode) {
  auto Temp = TLocalStorage::Connected("TEMP", false, true);
  // Made through an in-memory cursor: a temporary cursor does not create its table.
  auto C = OpenT(*Temp);
  ASSERT_TRUE(C->Cursor.IsTemporaryTable());
  ASSERT_EQ(C->Insert(1, "a"), 0);
  TTolvanLocalCursor& K = C->Cursor;
  K.SetRecNo(1);
  ASSERT_EQ(K.GetRecord(rmCurrent), rrOK);
  struct TCase {
    const char* What;
    std::function<void()> Call;
    int32_t Code;
  };
  // Each refused write on a temporary table gets its own code: edit -9, delete -10 and cancel -11.
  const TCase Cases[] = {
      {"edit", [&] { K.EditRecord(); }, -9},
      {"delete", [&] { K.DeleteRecord(); }, -10},
      {"cancel", [&] { K.CancelRecord(false); }, -11},
  };
  for (const TCase& Case : Cases) {
    // A stale text is set before each call, so every case starts from the same error state.
    K.SetLastErrorText("stale");
    Case.Call();
    EXPECT_EQ(K.LastErrorCode(), Case.Code) << Case.What;
  }
  // The refused calls changed nothing: the one record is still there.
  EXPECT_EQ(K.GetRecordCount(), 1);
  EXPECT_EQ(C->Walk(), (std::vector<int32_t>{1}));
}

TEST_F(LocalCursor, BlobStreams) {
  auto C = OpenT(*Session);
  TTolvanLocalCursor& K = C->Cursor;
  C->NewRecord();
  C->SetInteger(IDField, 1);
  // The writer stays open while the cases run, so it is the stream the second writer and the
  // read/write opener collide with.
  TTolvanStream* W = K.OpenBlob(true, DataField, tbmWrite);
  W->WriteBuffer("blob", 4);
  struct TCase {
    const char* What;
    std::function<void()> Call;
    int32_t Code;
    std::string Text;
  };
  // Any second opener beside a writer gets 10115. Field numbers outside 0 to 2 get 10110 from
  // OpenBlob and 10118 from CloseBlob. The field count in the message is 3.
  const TCase Cases[] = {
      {"second writer", [&] { K.OpenBlob(true, DataField, tbmWrite); }, 10115,
       "BLOB field already opened. FieldNo = 2, FieldName = Data"},
      {"read/write beside a writer", [&] { K.OpenBlob(true, DataField, tbmReadWrite); }, 10115,
       "BLOB field already opened. FieldNo = 2, FieldName = Data"},
      {"open past the fields", [&] { K.OpenBlob(true, 3, tbmRead); }, 10110,
       "Invalid field number - FieldNo = 3, FieldCount = 3"},
      {"open below the fields", [&] { K.OpenBlob(true, -1, tbmRead); }, 10110,
       "Invalid field number - FieldNo = -1, FieldCount = 3"},
      {"close past the fields", [&] { K.CloseBlob(7); }, 10118,
       "Invalid field number - FieldNo = 7, FieldCount = 3"},
  };
  for (const TCase& Case : Cases) {
    const TRaised R = RaisedBy(Case.Call);
    EXPECT_EQ(R.Code, Case.Code) << Case.What;
    EXPECT_EQ(R.Message, EngineMessage(Case.Text, Case.Code)) << Case.What;
  }
  // None of the refused opens added a stream: the first writer is still the only one.
  EXPECT_EQ(K.OpenBlobCount(), 1);
  K.CloseBlob(DataField);
  // The writer was closed through the cursor before the post, so "blob" is stored in record 1.
  K.PostRecord(true);
  ASSERT_EQ(K.LastErrorCode(), 0) << K.LastErrorText();
  // A writer left open without a dataset stream over it is dropped by the post, unstored.
  C->NewRecord();
  C->SetInteger(IDField, 2);
  K.OpenBlob(true, DataField, tbmWrite)->WriteBuffer("lost", 4);
  K.PostRecord(true);
  ASSERT_EQ(K.LastErrorCode(), 0) << K.LastErrorText();
  EXPECT_EQ(K.OpenBlobCount(), 0);
  EXPECT_TRUE(IsFieldNull(C->Buffer, DataField));

  K.SetRecNo(1);
  ASSERT_EQ(K.GetRecord(rmCurrent), rrOK);
  // Two readers of one field are separate streams, each with a position of its own.
  TTolvanStream* R1 = K.OpenBlob(false, DataField, tbmRead);
  TTolvanStream* R2 = K.OpenBlob(false, DataField, tbmRead);
  ASSERT_NE(R1, R2);
  char Bytes[4] = {};
  EXPECT_EQ(R2->Read(Bytes, 4), 4);
  EXPECT_EQ(std::string(Bytes, 4), "blob");
  // Writing through a stream opened for reading raises the same 10115 as a second writer.
  EXPECT_EQ(RaisedBy([&] { R1->WriteBuffer("x", 1); }).Code, 10115);
  // One CloseBlob on the field closes both readers, so the count drops to 0.
  K.CloseBlob(DataField);
  EXPECT_EQ(K.OpenBlobCount(), 0);

  // A closed cursor has no stream list (a projection keeps its visible fields).
  K.SetProjectionSet(true);
  // Once the table is closed, OpenBlob raises 10113 and CloseBlob 10119, even with the projection
  // flag set.
  K.CloseTable();
  const TRaised Open = RaisedBy([&] { K.OpenBlob(false, DataField, tbmRead); });
  EXPECT_EQ(Open.Code, 10113);
  EXPECT_EQ(Open.Message, EngineMessage("Nil pointer occured", 10113));
  EXPECT_EQ(RaisedBy([&] { K.CloseBlob(DataField); }).Code, 10119);
  K.SetProjectionSet(false);
}

TEST_F(LocalCursor, ProjectionChecksTheListsAndKeepsTheFieldsOnFailure) {
  auto C = OpenT(*Session);
  TTolvanLocalCursor& K = C->Cursor;
  const auto Lists = [](std::initializer_list<const char*> Items) {
    auto L = std::make_unique<TStringList>();
    for (const char* I : Items)
      L->Add(I);
    return L;
  };
  // An empty alias keeps the field's name, and "Key" renames ID. The visible fields follow the
  // name list's order, and each keeps its table field number.
  K.SetProjection(*Lists({"Name", "ID"}), *Lists({"", "Key"}));
  ASSERT_EQ(K.VisibleFieldDefs().Count(), 2);
  EXPECT_EQ(K.VisibleFieldDefs().Items(0).Name(), "Name");
  EXPECT_EQ(K.VisibleFieldDefs().Items(0).TableFieldNo(), 1);
  EXPECT_EQ(K.VisibleFieldDefs().Items(1).Name(), "Key");
  EXPECT_EQ(K.VisibleFieldDefs().Items(1).TableFieldNo(), 0);
  EXPECT_FALSE(K.ProjectionSet()); // the dataset sets it

  struct TCase {
    std::initializer_list<const char*> Names;
    std::initializer_list<const char*> Aliases;
    int32_t Code;
    std::string Text;
  };
  // The three refusals are lists of unequal length (10321), empty lists (10322) and an unknown
  // field (10323).
  const TCase Cases[] = {
      {{"ID", "Name"}, {""}, 10321, "Error - different lists length. L1 = 2, L2 = 1"},
      {{}, {}, 10322, "No fields were specified while setting projection"},
      {{"ID", "Nope"}, {"", ""}, 10323, "Cannot find field Nope"},
  };
  for (const TCase& Case : Cases) {
    const TRaised R = RaisedBy([&] { K.SetProjection(*Lists(Case.Names), *Lists(Case.Aliases)); });
    EXPECT_EQ(R.Code, Case.Code) << Case.Text;
    EXPECT_EQ(R.Message, EngineMessage(Case.Text, Case.Code));
    // After every refusal the projection set first, Name and Key, is still in place.
    EXPECT_EQ(K.VisibleFieldDefs().Count(), 2);
  }
}

// A filter's sub-queries run when the filter is set, not at the first record a scan tests while
// it holds the table's lock. A failure waits for that record, so a scan that tests none passes.
TEST_F(LocalCursor, AFiltersSubQueriesRunWhenItIsSet) {
  TFakeExprServices Services;
  TScopedExprServices Scope(&Services);
  const char* const Text = " SELECT X FROM Q"; // as the parser rebuilds the sub-query
  // The sub-query " SELECT X FROM Q" answers the rows 2 and 4.
  for (int32_t X : {2, 4}) {
    TTolvanVariant V(tvtInteger);
    V.SetAsInteger(X);
    Services.AddSubQueryRow(Text, V);
  }
  auto C = OpenT(*Session);
  TTolvanLocalCursor& K = C->Cursor;

  // The open fails with 556 while the filter is set, yet nothing is raised then: RaisedBy reports
  // code 0.
  Services.Fail(TFakeExprServices::fpOpen, 556);
  EXPECT_EQ(RaisedBy([&] { K.SetFilter("EXISTS (SELECT X FROM Q)", false, false); }).Code, 0);
  Services.Fail(TFakeExprServices::fpOpen, 0);
  // The table is still empty, so the scan tests no record and the stored failure is never raised.
  EXPECT_EQ(RaisedBy([&] { EXPECT_TRUE(C->Walk().empty()); }).Code, 0);
  K.ClearFilter();
  for (int32_t I = 1; I <= 5; ++I)
    ASSERT_EQ(C->Insert(I), 0);
  // With five records the failure 557, stored when the filter was set, is raised at the first
  // record the walk tests.
  Services.Fail(TFakeExprServices::fpOpen, 557);
  K.SetFilter("EXISTS (SELECT X FROM Q)", false, false);
  Services.Fail(TFakeExprServices::fpOpen, 0);
  EXPECT_EQ(RaisedBy([&] { C->Walk(); }).Code, 557);

  TTolvanVariant Four(tvtInteger);
  Four.SetAsInteger(4);
  // The second sub-query answers 4, so the filter keeps ID in {2, 4} or ID = 4 + 1, which gives 2,
  // 4 and 5.
  Services.AddSubQueryRow(" SELECT X FROM Q WHERE X > 3", Four);
  const int32_t Opens = Services.OpenCount();
  K.SetFilter("ID IN (SELECT X FROM Q) OR ID = (SELECT X FROM Q WHERE X > 3) + 1", false, false);
  // Setting the filter opens each of its two sub-queries once. The walks that follow open none, as
  // the unchanged count after them shows.
  EXPECT_EQ(Services.OpenCount(), Opens + 2);
  EXPECT_EQ(C->Walk(), (std::vector<int32_t>{2, 4, 5}));
  EXPECT_EQ(C->Walk(), (std::vector<int32_t>{2, 4, 5}));
  EXPECT_EQ(Services.OpenCount(), Opens + 2);
  K.ClearFilter();
  // Clearing the filter releases every sub-query handle it held.
  EXPECT_EQ(Services.OpenHandleCount(), 0);
}

TEST_F(LocalCursor, FiltersRangesAndTheUnsupportedSlots) {
  auto C = OpenT(*Session);
  TTolvanLocalCursor& K = C->Cursor;
  for (int32_t I = 1; I <= 5; ++I)
    ASSERT_EQ(C->Insert(I), 0);

  K.SetFilter("ID > 2", false, false);
  EXPECT_EQ(C->Walk(), (std::vector<int32_t>{3, 4, 5}));
  // An external filter holds the filter in force against ClearFilter.
  auto External = std::make_unique<TTolvanExpression>();
  External->ParseFilter(&K, "ID < 5", false, false);
  K.SetExternalFilter(std::move(External));
  // The external filter applies on top of the cursor's own: ID > 2 and ID < 5 leave 3 and 4.
  EXPECT_EQ(C->Walk(), (std::vector<int32_t>{3, 4}));
  K.ClearFilter();
  EXPECT_NE(K.Filter(), nullptr);
  EXPECT_EQ(C->Walk(), (std::vector<int32_t>{3, 4}));
  // The walk after the release still shows ID > 2, so the ClearFilter call made while the external
  // filter was held left the cursor's own filter in place. Only the second ClearFilter drops it.
  ASSERT_NE(K.ReleaseExternalFilter(), nullptr);
  EXPECT_EQ(C->Walk(), (std::vector<int32_t>{3, 4, 5}));
  K.ClearFilter();
  EXPECT_EQ(K.Filter(), nullptr);
  EXPECT_EQ(K.GetRecordCount(), 5);

  // The range keys are the cursor's own copies: the caller's buffers may change or go.
  K.SetIndexName("IX");
  uint8_t* Low = K.AllocRecordBuffer();
  uint8_t* High = K.AllocRecordBuffer();
  // The low key carries ID 2 and the high key ID 4, each written into a record buffer through the
  // cursor.
  for (auto [Key, Value] : {std::pair{Low, 2}, std::pair{High, 4}}) {
    TTolvanVariant V;
    V.SetAsInteger(Value);
    K.SetCursorFieldValue(V, IDField, Key, true);
  }
  // With these arguments the range returns 2 and 3: the start key is included and the end key 4 is
  // left out.
  K.SetRange(Low, High, 1, 1, false, true);
  // The caller's buffers are overwritten and freed before the walk. The walk still follows the
  // range, which shows the cursor kept copies of both keys.
  std::memset(Low, 0xFF, size_t(K.RecordSize()));
  TTolvanCursor::FreeRecordBuffer(Low);
  TTolvanCursor::FreeRecordBuffer(High);
  EXPECT_EQ(C->Walk(), (std::vector<int32_t>{2, 3}));
  K.CancelRange();
  EXPECT_EQ(K.RangeStartKey(), nullptr);
  EXPECT_EQ(C->Walk(), (std::vector<int32_t>{1, 2, 3, 4, 5}));

  AnsiString Name;
  // Master fields and index creation for fields are refused with 11393 and 11394, both while the
  // table is open and after it is closed.
  for (bool Open : {true, false}) {
    if (!Open)
      K.CloseTable();
    const TRaised Master = RaisedBy([&] { K.SetMasterFields(nullptr, 1); });
    EXPECT_EQ(Master.Code, 11393);
    EXPECT_EQ(Master.Message, EngineMessage("Error - operation is not supported", 11393));
    const TRaised Create = RaisedBy([&] { K.CreateIndexForFields(nullptr, Name); });
    EXPECT_EQ(Create.Code, 11394);
    EXPECT_EQ(Create.Message, EngineMessage("Error - operation is not supported", 11394));
  }
}

TEST_F(LocalCursor, IndexesThroughTheCursor) {
  auto C = OpenT(*Session);
  TTolvanLocalCursor& K = C->Cursor;
  ASSERT_EQ(C->Insert(2, "b"), 0);
  ASSERT_EQ(C->Insert(1, "a"), 0);
  TTolvanIndexDefs Defs;
  TTolvanIndexDef& ByName = AddIndexDef(Defs, "ByName", {"Name"});
  // T now has two indexes: IX from its definitions and ByName.
  K.AddIndex(ByName);
  EXPECT_EQ(K.IndexDefs().Count(), 2);

  const auto Names = [](std::initializer_list<const char*> Items) {
    TStringList L;
    for (const char* I : Items)
      L.Add(I);
    return L;
  };
  // The field is asked for as "name" and still matches ByName over "Name", so the lookup ignores
  // letter case.
  const TStringList Fields = Names({"name"}), Orders = Names({""}), Cases = Names({""});
  AnsiString Found;
  K.FindIndexForFields(&Fields, &Orders, &Cases, Found);
  EXPECT_EQ(Found, "ByName");
  const TStringList None = Names({"Data"});
  // No index covers Data, so the found name comes back empty.
  K.FindIndexForFields(&None, &Orders, &Cases, Found);
  EXPECT_EQ(Found, "");

  const TRaised Twice = RaisedBy([&] { K.AddIndex(ByName); });
  EXPECT_EQ(Twice.Code, 20022);
  EXPECT_EQ(Twice.Message,
            EngineMessage("Cannot create index 'ByName'. Index already exists", 20022));
  K.SetIndexName("ByName");
  // ByName orders the records by Name, "a" before "b", which gives the IDs 1 and 2.
  EXPECT_EQ(C->Walk(), (std::vector<int32_t>{1, 2}));
  K.DeleteIndex("ByName");
  EXPECT_EQ(K.IndexDefs().Count(), 1);
  EXPECT_EQ(K.IndexID(), -1); // the current index has gone
  const TRaised Missing = RaisedBy([&] { K.DeleteIndex("ByName"); });
  EXPECT_EQ(Missing.Code, 20021);
  EXPECT_EQ(Missing.Message, EngineMessage("Cannot delete index 'ByName'. Index not found", 20021));
  // DeleteAllIndexes removes IX as well, which is why a duplicate ID is taken right after.
  K.DeleteAllIndexes();
  EXPECT_EQ(K.IndexDefs().Count(), 0);
  // The unique constraint went with its index.
  EXPECT_EQ(C->Insert(1, "again"), 0);
}

TEST_F(LocalCursor, SavedRecordAndDirectAttachment) {
  auto C = OpenT(*Session);
  TTolvanLocalCursor& K = C->Cursor;
  ASSERT_EQ(C->Insert(1, "a"), 0);
  ASSERT_EQ(C->Insert(2, "b"), 0);
  K.SetRecNo(1);
  ASSERT_EQ(K.GetRecord(rmCurrent), rrOK);
  // The saved state is record 1. The read that follows moves the cursor and the buffer on to
  // record 2.
  K.SaveCurrentRecord();
  ASSERT_EQ(K.GetRecord(rmNext), rrOK);
  EXPECT_EQ(C->Integer(IDField), 2);
  // Restoring brings back both the buffer contents and the cursor position. The next read shows
  // the position.
  K.RestoreCurrentRecord();
  EXPECT_EQ(C->Integer(IDField), 1);
  EXPECT_FALSE(K.Bof());
  ASSERT_EQ(K.GetRecord(rmNext), rrOK); // back at record 1, so next is 2
  EXPECT_EQ(C->Integer(IDField), 2);
  K.RestoreCurrentRecord(); // nothing saved any more: nothing
  EXPECT_EQ(C->Integer(IDField), 2);

  // Saved without a buffer, restored as none.
  K.SetRecordBuffer(nullptr);
  K.SaveCurrentRecord();
  K.SetRecordBuffer(C->Buffer);
  K.RestoreCurrentRecord();
  // The state was saved with no buffer attached, so restoring it detaches the buffer again.
  EXPECT_EQ(K.RecordBuffer(), nullptr);
  K.SetRecordBuffer(C->Buffer);

  // A cursor attached directly reads the table without being listed there.
  TTolvanLocalCursor Direct;
  Direct.SetSession(Session.get());
  // The direct cursor shares T's table data but is not added to its cursor list. The list keeps
  // only K, both while Direct is open and after it closes.
  Direct.AttachToTableData(*K.TableData());
  EXPECT_TRUE(Direct.Opened());
  EXPECT_TRUE(Direct.DirectTableData());
  EXPECT_EQ(K.TableData()->Cursors().size(), 1u);
  EXPECT_EQ(Direct.GetRecordCount(), 2);
  EXPECT_EQ(Direct.FieldDefs().Count(), 3);
  Direct.CloseTable();
  EXPECT_EQ(K.TableData()->Cursors().size(), 1u);
}

TEST_F(LocalCursor, LocateGotoKeyAutoIncrementAndTableUse) {
  TOpenCursor C(*Session, "A");
  TTolvanFieldDefs Fields;
  AddField(Fields, "ID", tftInteger);
  AddField(Fields, "N", tftAutoIncInteger);
  TTolvanIndexDefs Indexes;
  AddIndexDef(Indexes, "ByID", {"ID"});
  C.Open(&Fields, &Indexes);
  TTolvanLocalCursor& K = C.Cursor;
  for (int32_t ID : {30, 10, 20})
    ASSERT_EQ(C.Insert(ID), 0);
  // The three inserts gave N the values 1, 2 and 3. After the counter is set to 100, the next
  // insert takes 101.
  EXPECT_EQ(K.GetAutoIncValue(1), 3);
  K.SetAutoIncValue(1, 100);
  ASSERT_EQ(C.Insert(40), 0);
  EXPECT_EQ(C.Integer(1), 101);

  EXPECT_TRUE(K.Locate("ID", Variant(20), false, false));
  // ID 20 was the third record inserted, so its N is 3.
  EXPECT_EQ(C.Integer(1), 3);
  EXPECT_FALSE(K.Locate("ID", Variant(25), false, false));
  EXPECT_EQ(C.Integer(IDField), 20); // a failed search keeps the record
  // The buffer names the located record: a delete right after removes it, not the one read before.
  K.SetRecNo(1);
  ASSERT_EQ(K.GetRecord(rmCurrent), rrOK);
  // Makes sure the buffer holds a record other than 40 before Locate moves to 40. Otherwise the
  // delete could not tell the two apart.
  ASSERT_NE(C.Integer(IDField), 40);
  ASSERT_TRUE(K.Locate("ID", Variant(40), false, false));
  K.DeleteRecord();
  EXPECT_FALSE(K.Locate("ID", Variant(40), false, false));
  EXPECT_TRUE(K.Locate("ID", Variant(30), false, false));
  EXPECT_TRUE(K.Locate("ID", Variant(20), false, false));

  K.SetIndexName("ByID");
  uint8_t* Key = K.AllocRecordBuffer();
  TTolvanVariant V;
  V.SetAsInteger(15);
  K.SetCursorFieldValue(V, IDField, Key, true);
  K.SetSearchKey(Key);
  K.SetSearchKeyFieldCount(1);
  EXPECT_TRUE(K.GotoKey(5)); // first key >= 15
  ASSERT_EQ(K.GetRecord(rmCurrent), rrOK);
  EXPECT_EQ(C.Integer(IDField), 20);
  EXPECT_FALSE(K.GotoKey(1)); // none equals 15
  // The search key is cleared before its buffer is freed, so the cursor is left holding no pointer
  // to freed memory.
  K.SetSearchKey(nullptr);
  TTolvanCursor::FreeRecordBuffer(Key);

  // BeginTableUse and EndTableUse change the table's use count by one each. They are measured
  // against the count before, not against 0.
  const int32_t Uses = K.TableData()->UseCount();
  K.BeginTableUse();
  EXPECT_EQ(K.TableData()->UseCount(), Uses + 1);
  K.EndTableUse();
  EXPECT_EQ(K.TableData()->UseCount(), Uses);
}

// The dataset's stream over a cursor's BLOB stream: let go by the engine, it closes the field
// through the cursor, which stores what was written.
class TOwnerStream : public ITolvanBlobStreamOwner {
public:
  TOwnerStream(TTolvanCursor& Cursor, int32_t FieldNo, int32_t& Freed)
      : FCursor(Cursor), FFieldNo(FieldNo), FFreed(Freed) {}
  // Counts the call in the test's counter, then closes the field through the cursor, which stores
  // what the stream wrote.
  void CloseFromEngine() noexcept override {
    ++FFreed;
    FCursor.CloseBlob(FFieldNo);
  }

private:
  TTolvanCursor& FCursor;
  int32_t FFieldNo;
  // A reference to the test's counter, so the test sees how many owners the engine let go.
  int32_t& FFreed;
};

TEST_F(LocalCursor, APostClosesOwnedWritersThroughTheirOwnersAndCloseFreesTheRest) {
  auto C = OpenT(*Session);
  TTolvanLocalCursor& K = C->Cursor;
  int32_t Freed = 0;
  C->NewRecord();
  C->SetInteger(IDField, 1);
  // The cast lets the test attach an owner to the local stream.
  auto* Writer = static_cast<TTolvanLocalBLOBStream*>(K.OpenBlob(true, DataField, tbmWrite));
  Writer->WriteBuffer("kept", 4);
  TOwnerStream WriterOwner(K, DataField, Freed);
  Writer->SetOwner(&WriterOwner);
  // The post closes the owned writer through its owner: the counter goes to 1, no stream stays
  // open, and "kept" is stored in Data.
  K.PostRecord(true);
  ASSERT_EQ(K.LastErrorCode(), 0) << K.LastErrorText();
  EXPECT_EQ(Freed, 1);
  EXPECT_EQ(K.OpenBlobCount(), 0);
  TTolvanVariant V;
  K.GetFieldValue(V, DataField, true, false);
  ASSERT_FALSE(V.IsNull());
  EXPECT_EQ(std::string(static_cast<const char*>(V.Data()), size_t(V.DataSize())), "kept");
  // A reader stays open across a post and goes with its owner when the cursor closes.
  auto* Reader = static_cast<TTolvanLocalBLOBStream*>(K.OpenBlob(false, DataField, tbmRead));
  TOwnerStream ReaderOwner(K, DataField, Freed);
  Reader->SetOwner(&ReaderOwner);
  // A post leaves the reader open: its owner is not called, and the counter stays at 1.
  ASSERT_EQ(C->Insert(2), 0);
  EXPECT_EQ(K.OpenBlobCount(), 1);
  EXPECT_EQ(Freed, 1);
  // Closing the table lets go of the remaining reader through its owner, which raises the counter
  // to 2.
  K.CloseTable();
  EXPECT_EQ(Freed, 2);
  EXPECT_EQ(K.OpenBlobCount(), 0);
}

TEST_F(LocalCursor, ClosingATemporaryCursorFreesTheSessionItOwns) {
  auto Temp = TLocalStorage::Connected("TEMP", false, true);
  auto Maker = OpenT(*Temp); // an in-memory cursor makes the temporary table
  for (bool Temporary : {false, true}) {
    TTolvanLocalCursor K;
    // The cursor takes ownership of a new session connected like Temp, on the database where Maker
    // made T.
    K.AdoptSession(TLocalStorage::Connected("TEMP", false, true));
    K.SetTableName("T");
    K.SetTemporary(Temporary);
    K.OpenTable(nullptr, nullptr, nullptr);
    EXPECT_TRUE(K.IsTemporaryTable());
    K.CloseTable();
    // Closing a temporary cursor frees the session it owns, so it no longer owns one and has none.
    // A cursor that is not temporary keeps its session.
    EXPECT_EQ(K.OwnsSession(), !Temporary) << Temporary;
    EXPECT_EQ(K.Session() == nullptr, Temporary) << Temporary;
  }
}

TEST_F(LocalCursor, SideCursorsAreLocalCursors) {
  auto C = OpenT(*Session);
  ASSERT_EQ(C->Insert(7), 0);
  // The side cursor is opened by the name "t" and finds T's table data, so the name lookup ignores
  // letter case.
  std::unique_ptr<TTolvanSideCursor> Side = OpenSideCursor(Session.get(), true, "t", true);
  ASSERT_NE(dynamic_cast<TTolvanLocalCursor*>(&Side->Cursor()), nullptr);
  EXPECT_EQ(&Side->TableData(), C->Cursor.TableData());
  EXPECT_TRUE(Side->Cursor().Bof());
  ASSERT_EQ(Side->Cursor().GetRecord(rmNext), rrOK);
  // While open, the side cursor is listed in the table's cursors beside the test's cursor, and
  // closing it removes it from the list.
  EXPECT_EQ(C->Cursor.TableData()->Cursors().size(), 2u);
  Side->Close();
  EXPECT_EQ(C->Cursor.TableData()->Cursors().size(), 1u);
  // A side cursor never creates its table.
  EXPECT_EQ(RaisedBy([&] { OpenSideCursor(Session.get(), true, "Nope", false); }).Code, 10028);
  EXPECT_FALSE(Session->TableExists("Nope"));
}

} // namespace

namespace {

// A cursor closed and opened again on one table keeps its copies of the definitions only while
// the table's definition stamp holds; every change made by another cursor in between shows.
TEST_F(LocalCursor, KeptDefinitionsAreReusedOnlyUnderTheSameStamp) {
  auto Other = OpenT(*Session);
  TOpenCursor Kept(*Session, "T");
  // The setting is made before the first open, so the definitions copied then can be kept over a
  // close.
  Kept.Cursor.SetKeepDefinitions(true);
  ASSERT_TRUE(Kept.Cursor.OpenExistingTable());
  const uint64_t Stamp = Kept.Cursor.DefinitionStamp();
  // The address of the first field definition is kept so that the reopen can show the same object
  // was taken again.
  const TTolvanFieldDef* First = &Kept.Cursor.FieldDefs().Items(0);
  Kept.Cursor.CloseTable();
  // With the setting on, the closed cursor still holds its three field definitions.
  EXPECT_EQ(Kept.Cursor.FieldDefs().Count(), 3);
  ASSERT_TRUE(Kept.Cursor.OpenExistingTable());
  EXPECT_EQ(Kept.Cursor.DefinitionStamp(), Stamp);
  EXPECT_EQ(&Kept.Cursor.FieldDefs().Items(0), First); // taken, not copied again
  Kept.Cursor.CloseTable();

  TTolvanIndexDefs Defs;
  // Another cursor adds an index between two opens. That renews the table's stamp, so the reopen
  // takes fresh definitions that include ByName.
  Other->Cursor.AddIndex(AddIndexDef(Defs, "ByName", {"Name"}));
  ASSERT_TRUE(Kept.Cursor.OpenExistingTable());
  EXPECT_NE(Kept.Cursor.DefinitionStamp(), Stamp);
  EXPECT_EQ(Kept.Cursor.IndexDefs().Count(), 2);
  EXPECT_NE(Kept.Cursor.IndexDefs().FindByName("ByName"), nullptr);
  Kept.Cursor.CloseTable();
  // A deletion by the other cursor shows too: the next reopen copies the definitions again,
  // without ByName.
  Other->Cursor.DeleteIndex("ByName");
  ASSERT_TRUE(Kept.Cursor.OpenExistingTable());
  EXPECT_EQ(Kept.Cursor.IndexDefs().FindByName("ByName"), nullptr);
  EXPECT_EQ(Kept.Cursor.IndexDefs().Count(), 1);
  EXPECT_EQ(Kept.Cursor.ConstraintDefs().Count(), Other->Cursor.ConstraintDefs().Count());
  Kept.Cursor.CloseTable();

  // Without the setting a closed cursor holds no definitions.
  TOpenCursor Plain(*Session, "T");
  ASSERT_TRUE(Plain.Cursor.OpenExistingTable());
  Plain.Cursor.CloseTable();
  EXPECT_EQ(Plain.Cursor.FieldDefs().Count(), 0);
  EXPECT_EQ(Plain.Cursor.IndexDefs().Count(), 0);
}

// Another cursor's index change leaves this cursor's copy of the definitions as it is (the
// cursor's own thread may be reading it: once a use after free beside another session's DROP
// INDEX) and renews only the id of this cursor's index, looked up by its name; the copy is taken
// again where the definitions are asked for as they are now.
TEST_F(LocalCursor, IndexChangesOfAnotherCursorRenewOnlyTheIndexID) {
  auto Other = OpenT(*Session);
  auto Mine = OpenT(*Session);
  TTolvanIndexDefs Defs;
  // Mine's copy of the definitions still counts one index after the other cursor adds ByName.
  Other->Cursor.AddIndex(AddIndexDef(Defs, "ByName", {"Name"}));
  EXPECT_EQ(Mine->Cursor.IndexDefs().Count(), 1);
  // SetIndexName looks the name up in definitions as they are now, which renews Mine's copy to two
  // indexes and gives a valid index id.
  Mine->Cursor.SetIndexName("ByName");
  const int32_t Made = Mine->Cursor.IndexID();
  EXPECT_NE(Made, -1);
  EXPECT_EQ(Mine->Cursor.IndexDefs().Count(), 2);

  // After the other cursor's delete, only Mine's index id is reset. Its copy still lists two
  // indexes and the index name is kept, while GetIndexDefs reads the current single index.
  Other->Cursor.DeleteIndex("ByName");
  EXPECT_EQ(Mine->Cursor.IndexID(), -1);
  EXPECT_EQ(Mine->Cursor.IndexDefs().Count(), 2);
  EXPECT_EQ(Mine->Cursor.GetIndexDefs().Count(), 1);
  EXPECT_EQ(Mine->Cursor.IndexName(), "ByName");

  TTolvanIndexDefs Again;
  // The re-added ByName gets Mine a new index id, looked up by the kept name and different from
  // the first. The copy renewed by GetIndexDefs still counts one index.
  Other->Cursor.AddIndex(AddIndexDef(Again, "ByName", {"Name"}));
  EXPECT_NE(Mine->Cursor.IndexID(), -1);
  EXPECT_NE(Mine->Cursor.IndexID(), Made);
  EXPECT_EQ(Mine->Cursor.IndexDefs().Count(), 1);
  // Its own index operations look the name up in a renewed copy.
  Mine->Cursor.DeleteIndex("ByName");
  EXPECT_EQ(Other->Cursor.IndexID(), -1);
  EXPECT_EQ(Mine->Cursor.IndexDefs().Count(), 1);
}

TEST_F(LocalCursor, OpenExistingTableNeverMakesOne) {
  TOpenCursor Missing(*Session, "Nowhere");
  // A missing table makes OpenExistingTable return false, leaving the cursor closed and no table
  // created.
  EXPECT_FALSE(Missing.Cursor.OpenExistingTable());
  EXPECT_FALSE(Missing.Cursor.Opened());
  EXPECT_FALSE(Session->TableExists("Nowhere"));
}

} // namespace

// Seeks through one cursor, mostly near its last key so that they land in the leaf the last one
// ended in, between inserts and deletes through the same cursor and through another session's
// cursor that split, merge and free leaves of the index. Every seek answers as the model does.
TEST_F(LocalCursor, SeeksFollowTheModelBetweenChangesOfBothCursors) {
  TTolvanFieldDefs Fields;
  AddField(Fields, "ID", tftInteger);
  AddField(Fields, "N", tftInteger);
  TTolvanIndexDefs Indexes;
  AddIndexDef(Indexes, "ByID", {"ID"});
  // A creates S with an index on ID. B opens the same table from a second session without
  // definitions, so both cursors seek in one index.
  TOpenCursor A(*Session, "S");
  A.Open(&Fields, &Indexes);
  A.Cursor.SetIndexName("ByID");
  auto Other = TLocalStorage::Connected("MEMORY");
  TOpenCursor B(*Other, "S");
  B.Open();
  B.Cursor.SetIndexName("ByID");
  std::multiset<int32_t> Model;
  // A fixed seed makes every run take the same sequence of operations, so a failing op number can
  // be replayed.
  std::mt19937 Rng(5);
  const int32_t Distinct = 6000;
  // The 4000 values are drawn below 6000 and alternate between the two cursors. Repeats are
  // likely, which is why the model is a multiset.
  for (int32_t I = 0; I < 4000; ++I) {
    const int32_t V = int32_t(Rng() % Distinct);
    ASSERT_EQ((I % 2 ? A : B).Insert(V), 0);
    Model.insert(V);
  }
  // Each cursor gets a key buffer of its own, because the search key is written into the buffer of
  // the cursor that seeks.
  uint8_t* KeyA = A.Cursor.AllocRecordBuffer();
  uint8_t* KeyB = B.Cursor.AllocRecordBuffer();
  // Positions C on the first record of Type against V; -2 when there is none.
  const auto Seek = [](TOpenCursor& C, uint8_t* Key, uint8_t Type, int32_t V) {
    TTolvanVariant Value;
    Value.SetAsInteger(V);
    C.Cursor.SetCursorFieldValue(Value, 0, Key, true);
    C.Cursor.SetSearchKey(Key);
    C.Cursor.SetSearchKeyFieldCount(1);
    const bool Found = C.Cursor.GotoKey(Type);
    C.Cursor.SetSearchKey(nullptr);
    if (!Found)
      return -2;
    EXPECT_EQ(C.Cursor.GetRecord(rmCurrent), rrOK);
    return C.Integer(0);
  };
  // The model's answer for each seek type. For less-than types it is the lowest key if any key
  // passes. Example: with keys {3, 7} and V = 5, equal gives -2, greater and greater-or-equal give
  // 7, and less gives 3. With V = 3, less gives -2 and the default branch gives 3.
  const auto Expected = [&](uint8_t Type, int32_t V) {
    const auto Lowest = [&](bool Passes) { return Passes ? *Model.begin() : -2; };
    if (Model.empty())
      return -2;
    switch (Type) {
    case sctEqual:
      return Model.count(V) ? V : -2;
    case sctGreater:
      return Model.upper_bound(V) == Model.end() ? -2 : *Model.upper_bound(V);
    case sctGreaterOrEqual:
      return Model.lower_bound(V) == Model.end() ? -2 : *Model.lower_bound(V);
    case sctLess:
      return Lowest(*Model.begin() < V);
    default:
      return Lowest(*Model.begin() <= V);
    }
  };
  // Deletes up to Count keys from From upward, each found by an equal seek through C and then
  // removed from the model. An ASSERT inside the lambda leaves only the lambda, so the loop's
  // HasFailure check stops the run.
  const auto DeleteRun = [&](TOpenCursor& C, uint8_t* Key, int32_t From, int32_t Count) {
    for (auto It = Model.lower_bound(From); Count-- > 0 && It != Model.end();) {
      ASSERT_EQ(Seek(C, Key, sctEqual, *It), *It);
      C.Cursor.DeleteRecord();
      ASSERT_EQ(C.Cursor.LastErrorCode(), 0);
      It = Model.erase(It);
    }
  };
  int32_t Near = 0;
  for (int32_t Op = 0; Op < 6000; ++Op) {
    // Inserts take 8 percent of the ops, runs of deletes 2 percent and runs of 200 inserts 1
    // percent. The remaining 89 percent are seeks through A.
    const uint32_t R = Rng() % 100;
    const bool ByA = Rng() % 2 == 0;
    if (R < 8) {
      const int32_t V = int32_t(Rng() % Distinct);
      ASSERT_EQ((ByA ? A : B).Insert(V), 0);
      Model.insert(V);
    } else if (R < 10) {
      // A run of neighbours ahead of the seeks: leaves empty and merge.
      DeleteRun(ByA ? A : B, ByA ? KeyA : KeyB, Near, 1 + int32_t(Rng() % 250));
    } else if (R < 11) {
      // A run of new keys where the seeks go: leaves split.
      for (int32_t N = 0; N < 200; ++N) {
        const int32_t V = Near + int32_t(Rng() % 40);
        ASSERT_EQ((ByA ? A : B).Insert(V), 0);
        Model.insert(V);
      }
    } else {
      // One seek in eight jumps to a random key. The rest step 0 to 4 past the previous key,
      // wrapping at 6000, so most seeks land in the leaf the last one ended in.
      Near = Rng() % 8 == 0 ? int32_t(Rng() % Distinct) : (Near + int32_t(Rng() % 5)) % Distinct;
      // The seek type is drawn from 1 to 5, the values Expected handles.
      const uint8_t Type = uint8_t(1 + Rng() % 5);
      ASSERT_EQ(Seek(A, KeyA, Type, Near), Expected(Type, Near))
          << "op " << Op << " type " << int(Type) << " key " << Near;
    }
    ASSERT_FALSE(HasFailure()) << "op " << Op;
  }
  TTolvanCursor::FreeRecordBuffer(KeyA);
  TTolvanCursor::FreeRecordBuffer(KeyB);
}
