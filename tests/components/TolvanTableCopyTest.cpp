// Copying table data: refused records and fields, auto-increment values, progress and abort, and
// the source's position.
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "classlib/DBFields.h"
#include "components/TolvanTable.h"
#include "components/TolvanTableCopy.h"
#include "foundation/TolvanExcept.h"
#include "tests/components/ComponentTestSupport.h"
#include "tests/components/support/TestDataSet.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

// A table whose count answers 0, as the count does on an engine error.
class TCountlessTable : public TTolvanTable {
public:
  // Reporting no records makes the copy treat the source as having no total, so its progress goes
  // straight from 0 to 100 while every record is still copied.
  int32_t RecordCount() override { return 0; }
};

// Each table made here is opened under its own name, so tests that make several targets number
// them (Dst1, Dst2, …) to keep the names apart.
class TableCopyTest : public ComponentTest {
protected:
  // An open in-memory table "Name" made from its definitions: ID of IdType and Text string(20).
  template <class T = TTolvanTable>
  TComponentPtr<T> MakeTable(std::string_view Name, TFieldType IdType = ftInteger) {
    // The component is made without an owner and handed to Own, which keeps the returned pointer
    // for the test's use.
    auto Table = Own(NewComponent<T>(nullptr));
    Table->SetTableName(Name);
    // Only a string ID gets a size (10); for the numeric types the size is passed as 0.
    Table->FieldDefs().Add("ID", IdType, IdType == ftString ? 10 : 0, false);
    Table->FieldDefs().Add("Text", ftString, 20);
    Table->Open();
    return Table;
  }

  // An open table "Name" made by the engine with its primary key enforced: ID (auto-increment
  // when AutoInc, else integer) and Text varchar(20).
  static TComponentPtr<TTolvanTable> MakeKeyedTable(std::string_view Name, bool AutoInc) {
    // The definitions are built in engine terms and the table is created through MakeEngineTable,
    // so the component opened below reads its fields and key from the stored table rather than
    // from FieldDefs.
    TTolvanFieldDefs Fields;
    TTolvanFieldDef& Id = Fields.AddNew();
    Id.SetName("ID");
    Id.SetType(AutoInc ? tftAutoInc : tftInteger, 0);
    TTolvanFieldDef& Text = Fields.AddNew();
    Text.SetName("Text");
    Text.SetType(tftVarchar, 20);
    TTolvanIndexDefs Indexes;
    TTolvanIndexDef& Pk = Indexes.AddNew();
    Pk.SetName("PK");
    Pk.SetPrimary(1);
    Pk.SetUnique(1);
    Pk.SetColumnCount(1);
    Pk.Columns(0).SetName("ID");
    TTolvanConstraintDefs Constraints;
    // The primary constraint names the "PK" index over ID, so posting a second record with an
    // existing ID is refused by the engine.
    TTolvanConstraintDefUnique& Key = Constraints.AddPrimary();
    Key.SetName("PK");
    Key.Index().SetName("PK");
    Key.Columns().emplace_back("ID", 0);
    MakeEngineTable("MEMORY", Name, Fields, Indexes, Constraints);
    auto Table = Own(NewComponent<TTolvanTable>(nullptr));
    Table->SetTableName(Name);
    Table->Open();
    return Table;
  }

  // Rows are appended in the given order; with MakeTable's keyless tables, duplicate IDs are
  // accepted.
  static void AddRows(TTolvanTable& Table,
                      const std::vector<std::pair<int32_t, std::string>>& Rows) {
    for (const auto& [Id, Text] : Rows) {
      Table.Append();
      Table.FieldByName("ID").SetAsInteger(Id);
      Table.FieldByName("Text").SetAsString(Text);
      Table.Post();
    }
  }

  // Records get IDs 1 to Count, each with its number as Text; a Count of 0 or less adds nothing.
  static void AddNumbered(TTolvanTable& Table, int32_t Count) {
    for (int32_t I = 1; I <= Count; ++I) {
      Table.Append();
      Table.FieldByName("ID").SetAsInteger(I);
      Table.FieldByName("Text").SetAsString(std::to_string(I));
      Table.Post();
    }
  }

  // Walks from First to Eof, so the table's cursor is left past the last record.
  static std::vector<int32_t> Ids(TTolvanTable& Table) {
    std::vector<int32_t> Out;
    for (Table.First(); !Table.Eof(); Table.Next())
      Out.push_back(Table.FieldByName("ID").AsInteger());
    return Out;
  }

  // The search restarts one character past each hit, so overlapping matches count: "aaa" holds
  // "aa" twice.
  static int32_t CountOf(const std::string& Text, std::string_view Part) {
    int32_t N = 0;
    for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1))
      ++N;
    return N;
  }
};

// The expected value is Done * 100 / Total rounded down (2 of 3 gives 66, not 67), capped at 100,
// and 0 when Total is not positive or Done is negative. The large cases need arithmetic that does
// not overflow: 21474837 * 100 exceeds the Int32 range, and INT64_MAX - 1 of INT64_MAX must still
// give 99.
TEST(TableCopyProgressTest, WholePercentCappedAndSafeForAnyCounts) {
  struct {
    int64_t Done, Total;
    int32_t Want;
  } const Cases[] = {
      {0, 10, 0},
      {1, 3, 33},
      {2, 3, 66},
      {3, 3, 100},
      {4, 3, 100}, // the source grew
      {5, 0, 0},   // no total
      {5, -1, 0},
      {-1, 10, 0},
      {21474837, 21474837 * 2, 50}, // Done * 100 beyond Int32
      {int64_t(1) << 40, int64_t(1) << 41, 50},
      {(int64_t(1) << 32) - 1, int64_t(1) << 32, 99},
      {INT64_MAX - 1, INT64_MAX, 99}, // Done * 100 beyond Int64
      {INT64_MAX / 100 * 37, INT64_MAX, 36},
      {INT64_MAX, INT64_MAX, 100},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(TableCopyProgress(C.Done, C.Total), C.Want) << C.Done << " of " << C.Total;
}

// The keyed target refuses the second record (a duplicate ID 1) and takes the other three. The
// source is left on its third record beforehand, so the test can check that the copy puts it back
// there.
TEST_F(TableCopyTest, RefusedRecordIsLeftOutAndTheRestCopiedWithSourceRestored) {
  auto Source = MakeTable("Src");
  AddRows(*Source, {{1, "a"}, {1, "dup"}, {2, "b"}, {3, "c"}});
  auto Target = MakeKeyedTable("Dst", false);
  Source->First();
  Source->Next();
  Source->Next();
  ASSERT_EQ(Source->FieldByName("Text").AsString(), "b");

  // The copy replaces the earlier text rather than appending to it: the result must start with the
  // error line, and "stale" does not survive.
  std::string Errors = "stale";
  CopyTableData(*Source, *Target, false, tbopCopy, Errors);

  EXPECT_EQ(Ids(*Target), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(CountOf(Errors, "was not imported"), 1) << Errors;
  EXPECT_EQ(Errors.rfind("Error copying table. Record #2 was not imported due to error: ", 0), 0u)
      << Errors;
  EXPECT_EQ(Errors.substr(Errors.size() - 2), "\r\n");
  EXPECT_EQ(Target->State(), dsBrowse);
  EXPECT_EQ(Source->FieldByName("Text").AsString(), "b");
  EXPECT_EQ(Source->RecNo(), 3);
}

// The source's ID is a string and the target's an integer, so "seven" cannot be converted. That
// record is still copied, with a null ID and its Text intact, and exactly one CRLF-ended line
// names the record and field.
TEST_F(TableCopyTest, UnconvertibleFieldIsCopiedAsNullWithItsLine) {
  auto Source = MakeTable("Src", ftString);
  for (const char* Id : {"7", "seven", "9"}) {
    Source->Append();
    Source->FieldByName("ID").SetAsString(Id);
    Source->FieldByName("Text").SetAsString(Id);
    Source->Post();
  }
  auto Target = MakeTable("Dst");

  std::string Errors;
  CopyTableData(*Source, *Target, false, tbopCopy, Errors);

  ASSERT_EQ(Target->RecordCount(), 3);
  std::vector<std::string> Got;
  for (Target->First(); !Target->Eof(); Target->Next())
    Got.push_back(Target->FieldByName("ID").IsNull()
                      ? "null:" + Target->FieldByName("Text").AsString()
                      : Target->FieldByName("ID").AsString());
  EXPECT_EQ(Got, (std::vector<std::string>{"7", "null:seven", "9"}));
  EXPECT_EQ(CountOf(Errors, "\r\n"), 1) << Errors;
  EXPECT_EQ(Errors.rfind("Error copying table. Record #2, field 'ID' was copied with Null value "
                         "due to error: ",
                         0),
            0u)
      << Errors;
}

// The failing scroll is counted from the copy's first move. Failing on scroll 1 (First) copies
// nothing and gives a line with no CRLF. Failing on scroll 3 stops after two records. In both
// cases the progress still ends at 100.
TEST_F(TableCopyTest, SourceThatCannotMoveEndsTheCopyWithItsLine) {
  struct {
    int32_t FailingScroll;
    std::string Errors;
    int32_t Copied;
  } const Cases[] = {
      {1, "Cannot retrieve first record", 0},
      {3, "\r\nCannot retieve record #3, operation aborted. 2 records were successfully copied\r\n",
       2},
  };
  auto Source = MakeTable("Src");
  AddNumbered(*Source, 5);
  int32_t Table = 0;
  for (const auto& C : Cases) {
    int32_t Scrolls = 0;
    // The handler is replaced for each case before that case's copy, so the counter it captures
    // starts again from 0.
    Source->SetAfterScroll([&](TDataSet&) {
      if (++Scrolls == C.FailingScroll)
        throw std::runtime_error("gone");
    });
    auto Target = MakeTable("Dst" + std::to_string(++Table));
    std::vector<int32_t> Trace;
    Target->SetOnProgress(
        [&](TTolvanTable&, int32_t P, TTolvanTableOperation, bool&) { Trace.push_back(P); });
    std::string Errors;
    CopyTableData(*Source, *Target, false, tbopCopy, Errors);
    EXPECT_EQ(Errors, C.Errors);
    EXPECT_EQ(Target->RecordCount(), C.Copied);
    EXPECT_EQ(Trace.back(), 100);
  }
}

// The source IDs are out of order (5, 57, 12), and the copy keeps them as given. Import,
// restructure and repair leave the counter after the highest value, so the next insert gets 58. A
// plain copy does not move the counter there.
TEST_F(TableCopyTest, AutoIncrementEndsAtTheHighestValueCopiedByTrackingOperations) {
  auto Source = MakeTable("Src");
  AddRows(*Source, {{5, "a"}, {57, "b"}, {12, "c"}});
  for (TTolvanTableOperation Operation : {tbopImport, tbopRestructure, tbopRepair, tbopCopy}) {
    SCOPED_TRACE(int(Operation));
    auto Target = MakeKeyedTable("Dst" + std::to_string(int(Operation)), true);
    std::string Errors;
    CopyTableData(*Source, *Target, false, Operation, Errors);
    EXPECT_EQ(Errors, "");
    EXPECT_EQ(Ids(*Target), (std::vector<int32_t>{5, 57, 12}));

    Target->Append();
    Target->FieldByName("Text").SetAsString("next");
    Target->Post();
    Target->Last();
    EXPECT_EQ(Target->FieldByName("Text").AsString(), "next");
    // A plain copy leaves the counter where the target's own inserts put it.
    if (Operation == tbopCopy)
      EXPECT_NE(Target->FieldByName("ID").AsInteger(), 58);
    else
      EXPECT_EQ(Target->FieldByName("ID").AsInteger(), 58);
  }
}

// With 250 records, each whole percent is reached at least once, and every value from 0 to 100
// must appear exactly once, in order.
TEST_F(TableCopyTest, ProgressRisesThroughEachPercentOnceAndEndsAtHundred) {
  auto Source = MakeTable("Src");
  AddNumbered(*Source, 250);
  auto Target = MakeTable("Dst");
  std::vector<int32_t> OnSource, OnTarget;
  Source->SetOnProgress([&](TTolvanTable& Sender, int32_t P, TTolvanTableOperation Op, bool&) {
    EXPECT_EQ(&Sender, Source.get());
    EXPECT_EQ(Op, tbopRestructure);
    OnSource.push_back(P);
  });
  Target->SetOnProgress(
      [&](TTolvanTable&, int32_t P, TTolvanTableOperation, bool&) { OnTarget.push_back(P); });

  std::string Errors;
  // Passing true sends the progress to the source's handler, with the operation passed through.
  // The target's handler is never called.
  CopyTableData(*Source, *Target, true, tbopRestructure, Errors);

  EXPECT_EQ(Errors, "");
  EXPECT_EQ(Target->RecordCount(), 250);
  EXPECT_TRUE(OnTarget.empty());
  std::vector<int32_t> Every;
  for (int32_t P = 0; P <= 100; ++P)
    Every.push_back(P);
  EXPECT_EQ(OnSource, Every);
}

// Setting Abort to true on the report of 37 stops the copy. Progress(92, 250) is 36 and
// Progress(93, 250) is 37, so 93 records are in the target. A final report of 100 still follows.
TEST_F(TableCopyTest, AbortStopsTheCopyAtTheChosenPercent) {
  auto Source = MakeTable("Src");
  AddNumbered(*Source, 250);
  auto Target = MakeTable("Dst");
  std::vector<int32_t> Trace;
  Target->SetOnProgress([&](TTolvanTable&, int32_t P, TTolvanTableOperation, bool& Abort) {
    Trace.push_back(P);
    Abort = P == 37;
  });

  std::string Errors;
  CopyTableData(*Source, *Target, false, tbopCopy, Errors);

  // The expected text starts with CRLF here, after records were copied, but not in the abort at 0
  // below.
  EXPECT_EQ(Errors, "\r\nOperation aborted");
  // 37% of 250 is first reached after record 93.
  EXPECT_EQ(Target->RecordCount(), 93);
  ASSERT_GE(Trace.size(), 2u);
  EXPECT_EQ(Trace[Trace.size() - 2], 37);
  EXPECT_EQ(Trace.back(), 100);

  // An abort at the start copies nothing.
  auto Untouched = MakeTable("Dst2");
  Untouched->SetOnProgress(
      [](TTolvanTable&, int32_t, TTolvanTableOperation, bool& Abort) { Abort = true; });
  // Errors still holds the first abort's text; the expected result shows it is replaced.
  CopyTableData(*Source, *Untouched, false, tbopCopy, Errors);
  EXPECT_EQ(Errors, "Operation aborted");
  EXPECT_EQ(Untouched->RecordCount(), 0);
}

// The empty table and the countless table both report a total of 0. Only the reports at 0 and 100
// come, yet all 20 records of the countless table are copied, so the copy runs until Eof rather
// than to the count.
TEST_F(TableCopyTest, NoTotalReportsOnlyStartAndEnd) {
  auto Empty = MakeTable("Empty");
  auto Countless = MakeTable<TCountlessTable>("Countless");
  AddNumbered(*Countless, 20);
  for (TTolvanTable* Source :
       {static_cast<TTolvanTable*>(Empty.get()), static_cast<TTolvanTable*>(Countless.get())}) {
    auto Target = MakeTable(Source == Empty.get() ? "Dst1" : "Dst2");
    std::vector<int32_t> Trace;
    Target->SetOnProgress(
        [&](TTolvanTable&, int32_t P, TTolvanTableOperation, bool&) { Trace.push_back(P); });
    std::string Errors;
    CopyTableData(*Source, *Target, false, tbopCopy, Errors);
    EXPECT_EQ(Errors, "");
    EXPECT_EQ(Trace, (std::vector<int32_t>{0, 100}));
    EXPECT_EQ(Ids(*Target).size(), Source == Empty.get() ? 0u : 20u);
  }
}

} // namespace

// The refusal is an ETolvanException thrown before any work starts. It applies whether the two
// components are one and the same or separate components on the same stored table, and in either
// order. Errors is not touched, no progress is reported, and the target stays in browse state with
// its three records.
TEST_F(TableCopyTest, CopyIntoItselfIsRefusedAtOnceByComponentOrByStoredTable) {
  auto Table = MakeTable("Self");
  AddNumbered(*Table, 3);
  Table->First();
  Table->Next();
  auto SameStored = Own(NewComponent<TTolvanTable>(nullptr));
  SameStored->SetTableName("Self");
  SameStored->Open();
  int32_t Reports = 0;
  // One counter is shared by both components, so any report from either one fails the final check.
  const auto Count = [&](TTolvanTable&, int32_t, TTolvanTableOperation, bool&) { ++Reports; };
  Table->SetOnProgress(Count);
  SameStored->SetOnProgress(Count);

  // Each pairing, either way round: the target's records never grow, nothing is reported.
  const std::pair<TTolvanTable*, TTolvanTable*> Pairs[] = {
      {Table.get(), Table.get()}, {SameStored.get(), Table.get()}, {Table.get(), SameStored.get()}};
  for (const auto& [Source, Target] : Pairs) {
    std::string Errors = "kept";
    try {
      CopyTableData(*Source, *Target, true, tbopImport, Errors);
      ADD_FAILURE() << "the copy was not refused";
    } catch (const ETolvanException& E) {
      EXPECT_EQ(E.NativeError(), ErrCopyTableIntoItself);
      EXPECT_EQ(E.Message(), "Error - cannot copy the data of table 'Self' into itself - Native "
                             "error: 11592");
    }
    EXPECT_EQ(Errors, "kept");
    EXPECT_EQ(Target->State(), dsBrowse);
  }
  EXPECT_EQ(Reports, 0);
  EXPECT_EQ(Ids(*Table), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(SameStored->RecordCount(), 3);
}
