/*
 * Builds a memory database holding one table "M" with cursors from two sessions, and checks that a
 * memory table's record store, indexes and page bookkeeping agree. The constructor attaches both
 * sessions, Create makes the table and attaches both cursors, and the destructor detaches them
 * again; DetachCursors and AttachCursors toggle the cursors in between. MemoryTableFaults reads
 * the live slots through MemoryStoreRows, walks each index, looks each stored record up by its own
 * key, runs the tree check on each B-tree index with one shared page map, and ends with the page
 * accounting, answering the first fault as text.
 */
#include "tests/storage/MemoryEngineTestSupport.h"

#include <algorithm>
#include <set>

#include "foundation/TolvanExcept.h"
#include "schema/TolvanRecordBuffer.h"
#include "storage/btree/TolvanBTreeCheck.h"
#include "storage/btree/TolvanBTreeIndex.h"
#include "tests/storage/PageAccounting.h"

namespace tolvan::test {

// The factory is set before any table exists, so the table Create makes uses it.
TMemoryTableFixture::TMemoryTableFixture(TTolvanIndexFactory Factory) {
  Db.SetIndexFactory(std::move(Factory));
  Db.AttachSession(Session);
  Db.AttachSession(Session2);
}

TMemoryTableFixture::~TMemoryTableFixture() {
  // Cursor, Cursor2 and Table stay null until Create runs, so a fixture that never created its
  // table detaches no cursor.
  for (auto* C : {Cursor.get(), Cursor2.get()})
    if (C && Table)
      Table->DetachCursor(*C);
  Db.DetachSession(Session);
  Db.DetachSession(Session2);
}

void TMemoryTableFixture::Create(TTolvanFieldDefs& FieldDefs, TTolvanIndexDefs& IndexDefs,
                                 TTolvanConstraintDefs& Constraints) {
  // Maker only carries the session and table name into GetTableData and the create callback; its
  // record buffer has size 0.
  TTestCursor Maker(&Session, 0);
  Maker.SetTableName("M");
  bool Created = false;
  // The callback performs the create; Created is filled in but not read here.
  Table = static_cast<TTolvanMemoryTableData*>(Db.GetTableData(
      Maker, [&](TTolvanTableData& T) { T.CreateTable(Maker, FieldDefs, IndexDefs, Constraints); },
      &Created));
  Cursor = NewCursor(&Session);
  Cursor2 = NewCursor(&Session2);
  Table->AttachCursor(*Cursor);
  Table->AttachCursor(*Cursor2);
}

std::unique_ptr<TTestCursor> TMemoryTableFixture::NewCursor(TTolvanBaseSession* S) {
  // The buffer is the table's record plus RecordTrailerSize bytes; Table must be set, so Create
  // comes first.
  auto C = std::make_unique<TTestCursor>(S, Table->RecordSize() + RecordTrailerSize);
  C->SetTableName("M");
  ClearRecord(*C);
  return C;
}

void TMemoryTableFixture::ClearRecord(TTestCursor& C) {
  // The whole buffer, trailer included, is zeroed before every field is marked null, so nothing of
  // an earlier record stays.
  std::fill(C.RecordBytes().begin(), C.RecordBytes().end(), 0);
  SetAllNull(C.Record(), Fields().Count());
}

void TMemoryTableFixture::DetachCursors() {
  Table->DetachCursor(*Cursor);
  Table->DetachCursor(*Cursor2);
}

void TMemoryTableFixture::AttachCursors() {
  Table->AttachCursor(*Cursor);
  Table->AttachCursor(*Cursor2);
}

std::map<int32_t, std::vector<uint8_t>> TMemoryTableFixture::StoreRows() const {
  return MemoryStoreRows(*Table);
}

std::string TMemoryTableFixture::TableFaults() {
  return MemoryTableFaults(*Table, Session.SessionID());
}

std::map<int32_t, std::vector<uint8_t>> MemoryStoreRows(const TTolvanMemoryTableData& Table) {
  std::map<int32_t, std::vector<uint8_t>> Rows;
  const TTolvanMemoryRecordManager& Store = *Table.Records();
  const size_t Size = size_t(Table.RecordSize());
  // A slot is live only when the store holds records, the slot lies within MinID..MaxID and it is
  // not deleted; RecordSize bytes are copied, without the cursor trailer.
  for (int32_t Slot = 0; Slot < Store.Capacity(); ++Slot)
    if (Store.RecordCount() > 0 && Slot >= Store.MinID() && Slot <= Store.MaxID() &&
        !Store.IsSlotDeleted(Slot)) {
      const uint8_t* P = Store.RecordBlock() + size_t(Slot) * Size;
      Rows.emplace(Slot, std::vector<uint8_t>(P, P + Size));
    }
  return Rows;
}

std::string MemoryTableFaults(TTolvanMemoryTableData& Table, int32_t SessionID) {
  const auto Rows = MemoryStoreRows(Table);
  // First check: the table's total record count must equal the number of live slots.
  if (int64_t(Rows.size()) != Table.GetTotalRecordCount())
    return "record count " + std::to_string(Table.GetTotalRecordCount()) + " for " +
           std::to_string(Rows.size()) + " live slots";
  TTolvanBaseIndexManager& Indexes = *Table.IndexManager();
  for (int32_t I = 0; I < Indexes.IndexDefs().Count(); ++I) {
    const int32_t IndexID = Indexes.IndexDefs().Items(I).ObjectID();
    const std::string Name = Indexes.IndexDefs().Items(I).Name();
    // The walk in index order.
    std::vector<uint8_t> Buffer(size_t(Table.RecordSize()));
    std::vector<uint8_t> Previous;
    std::set<int32_t> Seen;
    TTolvanNavState State;
    State.SessionID = SessionID;
    State.Mode = rmNext;
    State.IndexID = IndexID;
    // AtBegin is set for the first call only and cleared after the first record.
    State.AtBegin = 1;
    State.Buffer = Buffer.data();
    TTolvanIndex& Index = Indexes.GetIndex(IndexID);
    for (;;) {
      Indexes.GetRecordViaIndex(SessionID, State);
      if (State.Result != rrOK)
        break;
      State.AtBegin = 0;
      // The slot number travels in RecordID.PageNo.
      const int32_t Slot = State.RecordID.PageNo;
      if (!Rows.count(Slot) || !Seen.insert(Slot).second)
        return Name + ": entry of slot " + std::to_string(Slot) + " is not one live record";
      // Only a key greater than its successor's, over the index's columns, is a fault; equal
      // neighbours pass, as non-unique indexes hold duplicates.
      if (!Previous.empty() &&
          Index.CompareRecordKeys(Previous.data(), Buffer.data(),
                                  Indexes.IndexDefs().Items(I).ColumnCount()) > 0)
        return Name + ": out of order at slot " + std::to_string(Slot);
      Previous = Buffer;
    }
    // Any stop other than rrEndReached is a fault, reported with its number.
    if (State.Result != rrEndReached)
      return Name + ": walk ended with " + std::to_string(int(State.Result));
    // With no dead or repeated slot seen, equal counts mean every live record was reached once.
    if (Seen.size() != Rows.size())
      return Name + ": " + std::to_string(Seen.size()) + " entries for " +
             std::to_string(Rows.size()) + " records";
    // Every entry sits under its stored record's key.
    TTolvanIndexKeyPath* Path = Index.CreateKeyPath();
    // The fault is kept rather than returned at once so the key path is freed first.
    std::string Fault;
    for (const auto& [Slot, Bytes] : Rows)
      if (!Index.FindKeyPath(SessionID, {Slot, 0}, Bytes.data(), Path)) {
        Fault = Name + ": no entry under the stored key of slot " + std::to_string(Slot);
        break;
      }
    Index.FreeKeyPath(Path);
    if (!Fault.empty())
      return Fault;
  }
  // Each B-tree is sound and no page belongs to two of them.
  std::vector<bool> Taken;
  for (int32_t I = 0; I < Indexes.IndexDefs().Count(); ++I) {
    // Indexes that are not B-tree indexes skip the tree check.
    auto* Index = dynamic_cast<TTolvanBTreeIndex*>(
        &Indexes.GetIndex(Indexes.IndexDefs().Items(I).ObjectID()));
    if (!Index)
      continue;
    try {
      // Taken is shared across the loop, so a page claimed by two trees is reported; a failed
      // check raises, and its message is prefixed with the index name.
      CheckTree(Index->Tree(), SessionID, {}, &Taken);
    } catch (const ETolvanException& E) {
      return Indexes.IndexDefs().Items(I).Name() + ": " + E.Message();
    }
  }
  // Last comes the page bookkeeping; its answer is returned, so "" means every check passed.
  return PageAccountingFaults(Table.Pages());
}

} // namespace tolvan::test
