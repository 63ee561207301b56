/*
 * Tests the shared record cursor through a fake subclass: record layout and buffer allocation,
 * saved positions, index names, range/master/filter predicates, field-number checks, reading and
 * writing column values including BLOBs, base-class refusals and the write error codes. Most tests
 * build a TOpenCursor, which opens a cursor over the listed columns and binds T.Buffer as its
 * record buffer, so values written through the cursor can be inspected as raw bytes. The
 * parameterized CursorContract suite is also instantiated here, with a factory for the fake
 * cursor.
 */
#include "schema/TolvanCursor.h"
#include "tests/schema/SchemaTestSupport.h"
#include "tests/schema/support/CursorContract.h"
#include "tests/schema/support/FakeCursor.h"
#include "tests/schema/support/OpenCursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "classlib/DB.h"
#include "foundation/TolvanExcept.h"
#include "schema/expr/TolvanExpression.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

// Factory for the contract suite; each call returns a new fake cursor with a fixed table name, set
// to in-memory so it needs no stored table.
std::unique_ptr<TTolvanCursor> MakeFakeCursor() {
  auto Cursor = std::make_unique<TFakeCursor>();
  Cursor->SetTableName("Contract");
  Cursor->SetInMemory(true);
  return Cursor;
}

} // namespace

// Registers the CursorContract tests once, under the name "Fake", driving them with
// MakeFakeCursor.
INSTANTIATE_TEST_SUITE_P(Fake, CursorContract,
                         ::testing::Values(TCursorContractEnv{"Fake", &MakeFakeCursor}),
                         CursorContractName);

namespace {

// Builds a TStringList in the given order; projections use it for column lists and alias lists.
TStringList List(std::initializer_list<std::string_view> Items) {
  TStringList L;
  for (std::string_view S : Items)
    L.Add(S);
  return L;
}

// An expression that counts its destruction.
class TCountedExpression : public TTolvanExpression {
public:
  // The counter is held by reference, so the int passed in must outlive the expression.
  explicit TCountedExpression(int& Freed) : FFreed(Freed) {}
  ~TCountedExpression() override { ++FFreed; }

private:
  // Incremented by the destructor, so a test can count how many times the expression was freed.
  int& FFreed;
};

// --- layout, buffers, positions -----------------------------------------------------------------

TEST(Cursor, GoldenLayoutsAndBuffers) {
  // Worked layout: one null-bitmap byte, then Char(10) and Varchar(10) take 11 bytes each and
  // Integer takes 4, so columns span bytes 1..26 and the record id starts at 1+11+11+4 = 27.
  TOpenCursor T({{"C", tftChar, 10}, {"V", tftVarchar, 10}, {"I", tftInteger}});
  TTolvanCursor& C = T.Cursor;
  EXPECT_EQ(C.FieldsOffset(), 1);
  EXPECT_EQ(C.RecordIDOffset(), 27);
  // RecordSize 34 is 27 plus the 7-byte DataSetBookmarkSize; calculated fields start right after,
  // at 34.
  EXPECT_EQ(C.RecordSize(), 34);
  EXPECT_EQ(C.CalcFieldsOffset(), 34);
  EXPECT_EQ(C.BookmarkRecordSize(), 33);
  EXPECT_EQ(DataSetBookmarkSize, 7);

  // Fresh buffers are zero; the first one also made the work buffer.
  ASSERT_NE(C.WorkBuffer(), nullptr);
  // A new record buffer is RecordSize bytes, all zero.
  uint8_t* Fresh = C.AllocRecordBuffer();
  EXPECT_EQ(TBytes(Fresh, Fresh + 34), TBytes(34, 0));
  TTolvanCursor::FreeRecordBuffer(Fresh);
  // FreeRecordBuffer takes the pointer by reference and sets the caller's variable to nullptr.
  EXPECT_EQ(Fresh, nullptr);
  uint8_t* Bookmark = C.AllocBookmarkBuffer();
  // A bookmark buffer is only BookmarkRecordSize bytes, which is 6 less than a full record.
  EXPECT_EQ(TTolvanMemoryManager::GetMemSize(Bookmark), 33);
  EXPECT_EQ(TBytes(Bookmark, Bookmark + 33), TBytes(33, 0));
  TTolvanCursor::FreeRecordBuffer(Bookmark);

  // ClearRecordBuffer leaves the record id 0 and every column null.
  StoreRecordTrailer(T.Buffer, 27, {NewRecordID, bfInserted});
  // Fills every column byte so the test can show that ClearRecordBuffer zeroes them.
  std::memset(T.Buffer + 1, 0x33, 26);
  C.ClearRecordBuffer(T.Buffer);
  EXPECT_EQ(T.Buffer[0], 0xFF);
  EXPECT_EQ(TBytes(T.Buffer + 1, T.Buffer + 33), TBytes(32, 0));
  // Byte 33 is outside the 33-byte bookmark record, so ClearRecordBuffer does not touch it.
  EXPECT_EQ(T.Buffer[33], bfInserted) << "the flag lies beyond the bookmark record";

  // With no columns there is no null bitmap, so fields and record id both start at 0 and the
  // record is just the 7 bytes after it.
  TOpenCursor Empty({});
  EXPECT_EQ(Empty.Cursor.RecordIDOffset(), 0);
  EXPECT_EQ(Empty.Cursor.RecordSize(), 7);
  EXPECT_EQ(Empty.Cursor.FieldsOffset(), 0);

  // Nine columns need two bitmap bytes, so the first column's data starts at byte 2.
  TOpenCursor Nine({{"A", tftByte},
                    {"B", tftByte},
                    {"C", tftByte},
                    {"D", tftByte},
                    {"E", tftByte},
                    {"F", tftByte},
                    {"G", tftByte},
                    {"H", tftByte},
                    {"I", tftByte}});
  std::memset(Nine.Buffer, 0, size_t(Nine.Cursor.RecordSize()));
  Nine.Cursor.InitRecord(Nine.Buffer, false);
  // InitRecord marks both bitmap bytes as all null and leaves the first column byte at zero.
  EXPECT_EQ(ToHex(TBytes(Nine.Buffer, Nine.Buffer + 3)), "FF FF 00");
}

TEST(Cursor, PositionsRoundTripAndIndexNames) {
  TOpenCursor T({{"I", tftInteger}});
  TTolvanCursor& C = T.Cursor;
  // Puts the cursor at the end first, so restoring the saved position must also bring back Eof =
  // true and Bof = false.
  C.SetCursorToEnd();
  C.SetPosition({5, 2});
  const TTolvanCursorPosition Saved = C.SavePosition();
  uint8_t Bytes[8];
  // The saved position is compared with its fixed little-endian byte form.
  StoreLE(Bytes, Saved);
  EXPECT_EQ(ToHex(TBytes(Bytes, Bytes + 8)), "00 01 05 00 00 00 02 00");
  C.SetToBegin();
  C.SetPosition({9, 9});
  // SetToBegin and a second SetPosition run before RestorePosition, so restoring must replace both
  // the flags and the record id.
  C.RestorePosition(Saved);
  EXPECT_FALSE(C.Bof());
  EXPECT_TRUE(C.Eof());
  EXPECT_TRUE((C.Position() == TTolvanRecordID{5, 2}));

  // Adding the index definition does not select it: CursorHasIndex stays false until SetIndexName.
  TTolvanIndexDef& I = C.IndexDefs().AddNew();
  I.SetName("ByName");
  I.SetObjectID(7);
  EXPECT_FALSE(C.CursorHasIndex());
  // The lookup ignores case ("BYNAME" finds "ByName"), keeps the name as it was given, and takes
  // the index's object id.
  C.SetIndexName("BYNAME");
  EXPECT_EQ(C.IndexName(), "BYNAME");
  EXPECT_EQ(C.IndexID(), 7);
  EXPECT_TRUE(C.CursorHasIndex());
  // An unknown name or an empty name leaves the id at -1 and no index selected.
  C.SetIndexName("nope");
  EXPECT_EQ(C.IndexID(), -1);
  C.SetIndexName("");
  EXPECT_EQ(C.IndexID(), -1);
  EXPECT_FALSE(C.CursorHasIndex());
}

TEST(Cursor, Predicates) {
  TOpenCursor T({{"I", tftInteger}});
  TFakeCursor& C = T.Cursor;
  EXPECT_FALSE(C.CursorIsFiltered());
  EXPECT_FALSE(C.CursorNeedsResultBitmap());

  uint8_t Key[4] = {};
  // A range with a start key alone is enough for CursorHasRange and also makes the cursor need a
  // result bitmap.
  C.SetRange(Key, nullptr, 1, 0, false, false);
  EXPECT_TRUE(C.CursorHasRange());
  EXPECT_TRUE(C.CursorNeedsResultBitmap());
  // A range with an end key alone also counts; the last argument makes the end exclusive.
  C.SetRange(nullptr, Key, 0, 1, false, true);
  EXPECT_TRUE(C.CursorHasRange());
  EXPECT_TRUE(C.RangeEndExclusive());
  C.CancelRange();
  EXPECT_FALSE(C.CursorHasRange());

  // One master key field is enough to link the cursor to a master and to need a result bitmap.
  C.SetMasterKeyFieldCount(1);
  EXPECT_TRUE(C.CursorHasMasterLink());
  EXPECT_TRUE(C.CursorNeedsResultBitmap());
  C.SetMasterKeyFieldCount(0);

  // The callback rejects every record, so the filter event returns false.
  C.SetOnFilterRecord([](uint8_t*) { return false; });
  EXPECT_TRUE(C.CursorIsFiltered());
  EXPECT_FALSE(C.CallCursorFilterEvent(T.Buffer));
  // With no callback left, the event accepts the record (returns true).
  C.SetOnFilterRecord(nullptr);
  EXPECT_TRUE(C.CallCursorFilterEvent(T.Buffer));

  // An external filter belongs to the cursor until it is taken back; ClearFilter leaves it.
  int Freed = 0;
  // The cursor takes ownership of the expression; Freed counts how often it is destroyed.
  C.SetExternalFilter(std::make_unique<TCountedExpression>(Freed));
  EXPECT_TRUE(C.CursorIsFiltered());
  C.ClearFilter();
  EXPECT_NE(C.ExternalFilter(), nullptr);
  std::unique_ptr<TTolvanExpression> Back = C.ReleaseExternalFilter();
  EXPECT_NE(Back, nullptr);
  EXPECT_EQ(C.ExternalFilter(), nullptr);
  EXPECT_FALSE(C.CursorIsFiltered());
  // The same expression is handed back to the cursor so that CloseTable is the only thing that
  // frees it.
  C.SetExternalFilter(std::move(Back));
  C.CloseTable();
  EXPECT_EQ(Freed, 1) << "closing frees the external filter";
  EXPECT_EQ(C.ExternalFilter(), nullptr);
}

// --- field numbers ------------------------------------------------------------------------------

TEST(Cursor, FieldNumbersAreCheckedAtBothEnds) {
  TOpenCursor T({{"A", tftInteger}, {"B", tftVarchar, 5}, {"C", tftInteger}});
  TFakeCursor& C = T.Cursor;
  // Projection of C then A: visible numbering has two columns and table numbering has three.
  C.SetProjection(List({"C", "A"}), List({"", ""}));
  ASSERT_EQ(C.VisibleFieldDefs().Count(), 2);

  TTolvanVariant V;
  V.SetAsInteger(1);
  int32_t Out = 0;
  struct TRoutine {
    const char* Name;
    int32_t Code;
    int32_t Count;
    std::function<void(int32_t)> Call;
  };
  // Each routine lists its expected native code and the column count its numbering is checked
  // against: 3 for table numbering and the free GetFieldData/SetFieldData helpers, 2 for visible
  // numbering and the native accessors.
  const TRoutine Routines[] = {
      {"GetFieldValue table", 10317, 3, [&](int32_t N) { C.GetFieldValue(V, N, true, false); }},
      {"GetFieldValue visible", 10737, 2, [&](int32_t N) { C.GetFieldValue(V, N, false, false); }},
      {"SetCursorFieldValue table", 10318, 3,
       [&](int32_t N) { C.SetCursorFieldValue(V, N, nullptr, true); }},
      {"SetCursorFieldValue visible", 10738, 2,
       [&](int32_t N) { C.SetCursorFieldValue(V, N, nullptr, false); }},
      {"GetFieldNative", 10005, 2, [&](int32_t N) { C.GetFieldNative(N, nullptr, &Out); }},
      {"SetFieldNative", 10006, 2, [&](int32_t N) { C.SetFieldNative(N, &Out, nullptr); }},
      {"GetFieldData", 10000, 3,
       [&](int32_t N) { GetFieldData(N, C.FieldDefs(), &Out, T.Buffer); }},
      {"SetFieldData", 10004, 3,
       [&](int32_t N) { SetFieldData(N, C.FieldDefs(), &Out, T.Buffer); }},
  };
  const TBytes Before = T.Record();
  for (const TRoutine& R : Routines) {
    // Tests both sides of the valid range: -1 just below it, Count just above it, and one further
    // value.
    for (int32_t No : {-1, R.Count, R.Count + 1}) {
      SCOPED_TRACE(std::string(R.Name) + " " + std::to_string(No));
      const ETolvanException E = Raised([&] { R.Call(No); });
      EXPECT_EQ(E.NativeError(), R.Code);
      char Code[8];
      // The message pads the code to five digits; Code is 8 bytes, which holds that plus the
      // terminator.
      std::snprintf(Code, sizeof Code, "%05d", R.Code);
      EXPECT_EQ(E.Message(), "Invalid field number - FieldNo = " + std::to_string(No) +
                                 ", FieldCount = " + std::to_string(R.Count) +
                                 " - Native error: " + Code);
    }
  }
  // None of the refused calls may change the record bytes.
  EXPECT_EQ(T.Record(), Before);

  // A visible field whose column is gone raises like a number out of range.
  C.VisibleFieldDefs().Items(0).SetTableFieldNo(7);
  // Table field 7 does not exist among 3 columns, so the visible path raises the same codes as a
  // bad visible number.
  EXPECT_EQ(NativeCodeOf([&] { C.GetFieldValue(V, 0, false, false); }), 10737);
  EXPECT_EQ(NativeCodeOf([&] { C.GetFieldNative(0, nullptr, &Out); }), 10005);
}

// --- reading ------------------------------------------------------------------------------------

TEST(Cursor, GetFieldValueBorrowsCopiesAndReadsUnderAProjection) {
  TOpenCursor T({{"A", tftInteger}, {"B", tftVarchar, 5}, {"C", tftSmallInt}});
  TFakeCursor& C = T.Cursor;
  TTolvanVariant V;
  V.SetAsInteger(11);
  // Table numbering: column 0 is A, column 1 is B.
  C.SetCursorFieldValue(V, 0, nullptr, true);
  V.Clear();
  V.SetAsString("xyz");
  C.SetCursorFieldValue(V, 1, nullptr, true);

  // A null column gives a null of its type.
  C.GetFieldValue(V, 2, true, false);
  // A null SmallInt column gives a null variant that still has type tvtSignedInt16.
  EXPECT_TRUE(V.IsNull());
  EXPECT_EQ(V.DataType(), tvtSignedInt16);

  // Borrowed: the value sees the buffer; copied: it keeps its bytes after the buffer is gone.
  TTolvanVariant Borrowed, Copied;
  // With the last argument false the variant points straight at the column bytes at the field's
  // BufferOffset instead of copying them.
  C.GetFieldValue(Borrowed, 1, true, false);
  EXPECT_TRUE(Borrowed.IsBorrowed());
  EXPECT_EQ(Borrowed.Data(), T.Buffer + C.FieldDefs().Items(1).BufferOffset());
  {
    // Other and its record buffer are destroyed at the end of this block, so Copied can only be
    // right if it holds its own bytes.
    TOpenCursor Other({{"S", tftVarchar, 5}});
    TTolvanVariant S;
    S.SetAsString("kept");
    Other.Cursor.SetCursorFieldValue(S, 0, nullptr, true);
    Other.Cursor.GetFieldValue(Copied, 0, true, true);
    EXPECT_FALSE(Copied.IsBorrowed());
  }
  EXPECT_EQ(Copied.GetAsString(), "kept");
  EXPECT_EQ(Copied.DataType(), tvtString);

  // Table numbering reads the column itself; visible numbering goes through the projection.
  C.SetProjection(List({"B", "A"}), List({"", "First"}));
  EXPECT_EQ(C.VisibleFieldDefs().Items(1).Name(), "First");
  C.GetFieldValue(V, 0, true, false);
  EXPECT_EQ(V.GetAsInteger(), 11);
  C.GetFieldValue(V, 0, false, false);
  EXPECT_EQ(V.GetAsString(), "xyz");
  C.GetFieldValue(V, 1, false, false);
  EXPECT_EQ(V.GetAsInteger(), 11);
  int32_t Native = 0;
  // Native access uses visible numbering, so index 1 is column A.
  EXPECT_TRUE(C.GetFieldNative(1, nullptr, &Native));
  EXPECT_EQ(Native, 11);

  // Without a record buffer there is nothing to read.
  C.SetRecordBuffer(nullptr);
  // Once the record buffer is nullptr, reading and writing by table number both raise
  // EDatabaseError.
  EXPECT_THROW(C.GetFieldValue(V, 0, true, false), EDatabaseError);
  EXPECT_THROW(C.SetCursorFieldValue(V, 0, nullptr, true), EDatabaseError);
}

TEST(Cursor, BlobValuesThroughTheFake) {
  TOpenCursor T({{"I", tftInteger}, {"B", tftBLOB}, {"W", tftWideMemo}, {"M", tftMemo}});
  TFakeCursor& C = T.Cursor;
  TTolvanVariant V;
  // Null and empty BLOBs give a null of the column's type.
  C.GetFieldValue(V, 1, true, false);
  EXPECT_TRUE(V.IsNull());
  EXPECT_EQ(V.DataType(), tvtBLOB);
  // Column 3 is the Memo; writing a byte and then truncating to size 0 leaves it empty.
  TTolvanStream* S = C.OpenBlob(true, 3, tbmWrite);
  S->WriteBuffer("x", 1);
  S->SetSize(0);
  C.CloseBlob(3);
  // Closing an empty BLOB writer leaves the column marked null.
  EXPECT_TRUE(IsFieldNull(T.Buffer, 3));
  C.GetFieldValue(V, 3, true, false);
  EXPECT_TRUE(V.IsNull());
  EXPECT_EQ(V.DataType(), tvtMemo);

  S = C.OpenBlob(true, 1, tbmWrite);
  S->WriteBuffer("12345", 5);
  C.CloseBlob(1);
  // Closing a non-empty writer marks the BLOB as written in the record.
  EXPECT_TRUE(IsBlobWritten(T.Buffer, C.FieldDefs().Items(1)));
  C.GetFieldValue(V, 1, true, false);
  ASSERT_EQ(V.DataSize(), 5);
  EXPECT_FALSE(V.IsBorrowed());
  // BLOB values are copied, never borrowed, and one zero byte follows the data: 5 bytes of data in
  // a 6-byte allocation.
  EXPECT_EQ(std::memcmp(V.Data(), "12345\0", 6), 0);
  EXPECT_EQ(TTolvanMemoryManager::GetMemSize(V.Data()), 6);

  S = C.OpenBlob(true, 2, tbmWrite);
  S->WriteBuffer(u"ab", 4);
  C.CloseBlob(2);
  C.GetFieldValue(V, 2, true, false);
  ASSERT_EQ(V.DataSize(), 4);
  // A wide memo gets a two-byte terminator: 4 bytes of data "ab", 6 allocated.
  EXPECT_EQ(TTolvanMemoryManager::GetMemSize(V.Data()), 6);
  EXPECT_EQ(std::memcmp(V.Data(), u"ab\0", 6), 0);
  EXPECT_EQ(V.GetAsWideString(), u"ab");

  // A reader never disturbs an open writer: the value read is the buffer's, and the writer
  // stores its own bytes when it closes.
  S = C.OpenBlob(true, 1, tbmWrite);
  S->WriteBuffer("new", 3);
  // The open writer has "new" pending, but the read still returns the 5 committed bytes "12345".
  C.GetFieldValue(V, 1, true, false);
  EXPECT_EQ(V.DataSize(), 5);
  EXPECT_EQ(C.OpenBlobCount(), 1);
  S->WriteBuffer("er", 2);
  C.CloseBlob(1);
  C.GetFieldValue(V, 1, true, false);
  ASSERT_EQ(V.DataSize(), 5);
  EXPECT_EQ(std::memcmp(V.Data(), "newer", 5), 0);
  // Left over are the blocks of column 1's new value and column 2's value; column 1's old block is
  // gone.
  EXPECT_EQ(C.BlobBlockCount(), 2) << "the value the writer replaced is freed";

  // Cancelling the insert frees what the edit wrote.
  C.CancelRecord(true);
  // Cancelling with true frees every block the edit wrote, and the BLOB column goes back to null.
  EXPECT_EQ(C.BlobBlockCount(), 0);
  EXPECT_TRUE(IsFieldNull(T.Buffer, 1));
}

// A BLOB reader that claims Size bytes and has none.
class TClaimingStream : public TTolvanStream {
public:
  // Size is only reported: every Read returns 0 bytes, so a cursor relying on GetSize finds the
  // stream short.
  explicit TClaimingStream(int64_t Size) : FSize(Size) {}
  int64_t GetSize() override { return FSize; }
  void SetSize(int64_t) override {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t) override { return 0; }
  // Seek just returns the requested offset.
  int64_t Seek(int64_t Offset, TSeekOrigin) override { return Offset; }

private:
  int64_t FSize;
};

// Fake cursor whose BLOB readers report Claim bytes but deliver none; a test sets Claim before
// each read.
class TClaimingCursor : public TFakeCursor {
public:
  int64_t Claim = 0;

protected:
  // Replaces the fake's reader for every field number with a claiming stream.
  std::unique_ptr<TTolvanStream> OpenBlobReader(int32_t) override {
    return std::make_unique<TClaimingStream>(Claim);
  }
};

// Builds the cursor by hand, since its BLOB reader must be replaced before the table opens.
TEST(Cursor, BlobReadsThatCannotBeHadLeaveTheValue) {
  TTolvanFieldDefs Fields;
  Fields.AddNew().SetName("M");
  Fields.Items(0).SetType(tftMemo, 0);
  TClaimingCursor C;
  C.SetInMemory(true);
  C.OpenTable(&Fields, nullptr, nullptr);
  TBytes Record(size_t(C.RecordSize()), 0);
  C.SetRecordBuffer(Record.data());
  TTolvanVariant V;
  V.SetAsString("kept");
  // A claimed size of INT32_MAX raises ERangeError.
  C.Claim = int64_t(INT32_MAX);
  EXPECT_THROW(C.GetFieldValue(V, 0, true, false), ERangeError);
  // A claimed 10 bytes with none readable raises native code 10117, and the variant still holds
  // "kept" afterwards.
  C.Claim = 10;
  EXPECT_EQ(NativeCodeOf([&] { C.GetFieldValue(V, 0, true, false); }), 10117);
  EXPECT_EQ(V.GetAsString(), "kept");
  // A zero size is read as an empty BLOB: a null of the column's type.
  C.Claim = 0;
  C.GetFieldValue(V, 0, true, false);
  EXPECT_TRUE(V.IsNull());
  EXPECT_EQ(V.DataType(), tvtMemo);
  C.CloseTable();
}

// --- writing ------------------------------------------------------------------------------------

TEST(Cursor, SetCursorFieldValueRefusalsLeaveTheBufferUnchanged) {
  // Columns: I (Integer), B (BLOB), V (Varchar(4)).
  TOpenCursor T({{"I", tftInteger}, {"B", tftBLOB}, {"V", tftVarchar, 4}});
  TFakeCursor& C = T.Cursor;
  C.SetTableName("Tab");
  TTolvanVariant V;
  V.SetAsInteger(5);
  C.SetCursorFieldValue(V, 0, nullptr, true);
  const TBytes Before = T.Record();

  V.Clear();
  V.SetAsString("blob");
  // A string into a BLOB column is refused with 11589 by table numbering; the message gives the
  // field number and the table name.
  const ETolvanException Table = Raised([&] { C.SetCursorFieldValue(V, 1, nullptr, true); });
  EXPECT_EQ(Table.NativeError(), 11589);
  EXPECT_EQ(Table.Message(), "Setting blob field value is not allowed in this method, FieldNo = "
                             "1, TableName = Tab - Native error: 11589");
  // The same refusal by visible numbering raises 11591.
  const ETolvanException Visible = Raised([&] { C.SetCursorFieldValue(V, 1, nullptr, false); });
  EXPECT_EQ(Visible.NativeError(), 11591);
  EXPECT_EQ(Visible.Message(), "Setting blob field value is not allowed in this method, FieldNo = "
                               "1, TableName = Tab - Native error: 11591");
  EXPECT_EQ(T.Record(), Before);

  // A failed conversion: neither the column nor its null bit changes.
  V.Clear();
  // "abc" cannot be converted to Integer, so the write throws before anything is stored.
  V.SetAsString("abc");
  EXPECT_THROW(C.SetCursorFieldValue(V, 0, nullptr, true), Exception);
  EXPECT_EQ(T.Record(), Before);
  EXPECT_EQ(V.DataType(), tvtString) << "a failed conversion leaves the value as it was";

  // NULL into a BLOB column sets its bit and zeroes its reference: a null column carries no
  // handle into a stored record (the stored value is released through the stored record).
  const TTolvanFieldDef& Blob = C.FieldDefs().Items(1);
  // Gives the BLOB column a stored reference and clears its null bit, so the null write below has
  // something to reset.
  StoreBlobReference(T.Buffer, Blob, {3, 4, BlobStoredMarker});
  SetFieldNull(T.Buffer, 1, false);
  const TBytes WithBlob = T.Record();
  V.Clear(tvtBLOB);
  C.SetCursorFieldValue(V, 1, nullptr, true);
  TBytes Expected = WithBlob;
  // Null bits are numbered by column in the first byte, so column 1 is mask 1 << 1 = 0x02.
  Expected[0] |= 0x02;
  // The reference bytes at the column's BufferOffset become zero.
  std::fill_n(Expected.begin() + Blob.BufferOffset(), BlobReferenceSize, 0);
  EXPECT_EQ(T.Record(), Expected);
}

TEST(Cursor, SetCursorFieldValueConvertsTheCallersValue) {
  TOpenCursor T({{"V", tftVarchar, 6}, {"S", tftSmallInt}, {"W", tftWideChar, 4}});
  TFakeCursor& C = T.Cursor;
  TTolvanVariant V;
  // The caller's variant is converted in place to the column's type: integer -42 becomes the
  // string "-42".
  V.SetAsInteger(-42);
  C.SetCursorFieldValue(V, 0, nullptr, true);
  EXPECT_EQ(V.DataType(), tvtString);
  EXPECT_EQ(V.GetAsString(), "-42");
  TTolvanVariant R;
  C.GetFieldValue(R, 0, true, false);
  EXPECT_EQ(R.GetAsString(), "-42");

  V.Clear();
  V.SetAsString("77");
  // "77" into a SmallInt leaves the variant as tvtSignedInt16.
  C.SetCursorFieldValue(V, 1, nullptr, true);
  EXPECT_EQ(V.DataType(), tvtSignedInt16);
  C.GetFieldValue(R, 1, true, false);
  EXPECT_EQ(R.GetAsSmallInt(), 77);

  V.Clear();
  V.SetAsString("too long text");
  // WideChar(4) keeps 4 characters, so "too long text" is stored as "too ".
  C.SetCursorFieldValue(V, 2, nullptr, true);
  WideString W;
  EXPECT_TRUE(GetFieldData(2, C.FieldDefs(), W, T.Buffer));
  EXPECT_EQ(W, u"too ");

  // An empty string is stored as NULL.
  V.Clear();
  V.SetAsString("");
  C.SetCursorFieldValue(V, 0, nullptr, true);
  EXPECT_TRUE(IsFieldNull(T.Buffer, 0));

  // A buffer of the caller's instead of RecordBuffer.
  TBytes Other(size_t(C.RecordSize()), 0);
  // The caller's buffer starts with all 3 columns null, so the check below shows that only column
  // 1 was set.
  SetAllNull(Other.data(), 3);
  V.Clear();
  V.SetAsInteger(9);
  // A non-null buffer argument is written instead of the cursor's record buffer; T.Buffer is not
  // touched.
  C.SetCursorFieldValue(V, 1, Other.data(), true);
  EXPECT_FALSE(IsFieldNull(Other.data(), 1));
  int16_t S = 0;
  EXPECT_TRUE(GetFieldData(1, C.FieldDefs(), &S, Other.data()));
  EXPECT_EQ(S, 9);

  // Native access with the typed wide form.
  C.SetFieldNative(2, std::u16string_view(u"wide"), nullptr);
  EXPECT_TRUE(C.GetFieldNative(2, nullptr, W));
  EXPECT_EQ(W, u"wide");
  // A null value pointer makes the column null, and GetFieldNative then returns false.
  C.SetFieldNative(2, nullptr, nullptr);
  EXPECT_FALSE(C.GetFieldNative(2, nullptr, W));
}

// --- operations with a base behaviour -----------------------------------------------------------

TEST(Cursor, RenameField) {
  TOpenCursor T({{"Alpha", tftInteger}, {"Beta", tftInteger}});
  TFakeCursor& C = T.Cursor;
  // An unknown old name raises 30345.
  const ETolvanException Missing = Raised([&] { C.RenameField("Gamma", "X"); });
  EXPECT_EQ(Missing.NativeError(), 30345);
  EXPECT_EQ(Missing.Message(), "Field 'Gamma' not found - Native error: 30345");
  // Names are compared without case: "alpha" finds Alpha, and "BETA" clashes with Beta, raising
  // 30346.
  const ETolvanException Taken = Raised([&] { C.RenameField("alpha", "BETA"); });
  EXPECT_EQ(Taken.NativeError(), 30346);
  EXPECT_EQ(Taken.Message(),
            "Cannot rename field 'alpha'. Field 'BETA' already exists - Native error: 30346");

  // Renaming a field to its own name in another case is allowed, because the only clash is with
  // itself.
  C.RenameField("ALPHA", "alpha");
  EXPECT_EQ(C.FieldDefs().Items(0).Name(), "alpha");
  const std::string Long(300, 'n');
  C.RenameField("alpha", Long);
  EXPECT_EQ(C.FieldDefs().Items(0).Name(), Long)
      << "kept whole; the table refuses what it cannot store";
  EXPECT_EQ(C.VisibleFieldDefs().Items(0).Name(), "Alpha") << "only FieldDefs changes";
}

// Base-class refusals use 11394 and 11393; the fake reuses 11394 for operations it does not
// implement.
TEST(Cursor, BaseRefusalsAndFakeRefusals) {
  TOpenCursor T({{"I", tftInteger}});
  TFakeCursor& C = T.Cursor;
  AnsiString Name;
  // CreateIndexForFields and SetMasterFields are refused before their arguments are used, so
  // nullptr is enough.
  const ETolvanException Create = Raised([&] { C.CreateIndexForFields(nullptr, Name); });
  EXPECT_EQ(Create.NativeError(), 11394);
  EXPECT_EQ(Create.Message(), "Error - operation is not supported - Native error: 11394");
  const ETolvanException Master = Raised([&] { C.SetMasterFields(nullptr, 1); });
  EXPECT_EQ(Master.NativeError(), 11393);
  EXPECT_EQ(Master.Message(), "Error - operation is not supported - Native error: 11393");

  EXPECT_EQ(NativeCodeOf([&] { C.SetFilter("I = 1", false, false); }), 11394);
  EXPECT_EQ(NativeCodeOf([&] { C.GotoKey(1); }), 11394);
  EXPECT_EQ(NativeCodeOf([&] { C.DeleteAllRecords(); }), 11394);

  // Projections refuse what the engine refuses.
  EXPECT_EQ(NativeCodeOf([&] { C.SetProjection(List({"I"}), List({})); }), 10321);
  // In order: alias list not the same length as the column list (10321), empty column list
  // (10322), unknown column (10323).
  EXPECT_EQ(NativeCodeOf([&] { C.SetProjection(List({}), List({})); }), 10322);
  EXPECT_EQ(NativeCodeOf([&] { C.SetProjection(List({"J"}), List({""})); }), 10323);

  // A cursor that never opens its table; OpenTable raises 10028 with the table name in the
  // message.
  TFakeCursor Missing;
  Missing.SetTableName("Nowhere");
  const ETolvanException NotFound = Raised([&] { Missing.OpenTable(nullptr, nullptr, nullptr); });
  EXPECT_EQ(NotFound.NativeError(), 10028);
  EXPECT_EQ(NotFound.Message(), "Table not found, table name = Nowhere - Native error: 10028");
}

TEST(Cursor, WritesReportThroughLastErrorCode) {
  TOpenCursor T({{"I", tftInteger}});
  TFakeCursor& C = T.Cursor;
  C.ClearRecordBuffer(T.Buffer);
  // Only the next check fails: PostRecord reports -8 through LastErrorCode and the given text
  // instead of throwing, and stores no row.
  C.FailNextCheck("Constraint violated");
  C.PostRecord(true);
  EXPECT_EQ(C.LastErrorCode(), -8);
  EXPECT_EQ(C.LastErrorText(), "Constraint violated");
  EXPECT_EQ(C.StoredRowCount(), 0);
  // The second post succeeds, stores one row and resets both the code and the text.
  C.PostRecord(true);
  EXPECT_EQ(C.LastErrorCode(), 0);
  EXPECT_EQ(C.LastErrorText(), "");

  // On a temporary cursor, edit, delete and cancel report -9, -10 and -11 in turn, and the stored
  // row is still there.
  C.SetTemporary(true);
  C.EditRecord();
  EXPECT_EQ(C.LastErrorCode(), -9);
  C.DeleteRecord();
  EXPECT_EQ(C.LastErrorCode(), -10);
  C.CancelRecord(false);
  EXPECT_EQ(C.LastErrorCode(), -11);
  EXPECT_EQ(C.StoredRowCount(), 1);
}

} // namespace
