/*
 * Supplies the default behaviour of the index base class and the manager that owns a table's index
 * definitions, opens index objects through its factory when they are needed, and applies each
 * record change to all indexes as one unit. InsertKeys, InsertKeysOfRecords, UpdateKeys and
 * DeleteKeys all go through ChangeAllOrNothing. It runs one change per index in definition order,
 * copies each index's root page back into the stored definition and clears key-path caches. When a
 * step fails, it undoes the indexes already done, in reverse order. Several paths briefly point
 * the cursor's record buffer and before image at other images so an index reads the one it needs;
 * TCursorImagesRestore puts them back on every exit. AddIndex and EmptyAll commit the session's
 * pending pages first, so a rollback after a failure takes back only the pages they made or freed.
 */
#include "storage/TolvanIndexManager.h"

#include <string>
#include <utility>

#include "classlib/SysUtils.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMemory.h"
#include "foundation/TolvanMessages.h"
#include "schema/TolvanRecordBuffer.h"
#include "storage/TolvanTableData.h"

namespace tolvan {

namespace {

// Gives a cursor back its record buffer and before image, which a key change borrows to show the
// indexes the other image, on every exit.
struct TCursorImagesRestore {
  // The pointers are the values captured when the guard is built, not when it is destroyed, so
  // callers build it before their first swap.
  TTolvanCursor& Cursor;
  uint8_t* RecordBuffer;
  uint8_t* BeforeImage;
  // Runs on normal return and during unwinding alike, so callers need no catch block just to
  // restore the two images.
  ~TCursorImagesRestore() {
    Cursor.SetRecordBuffer(RecordBuffer);
    Cursor.SetBeforeImage(BeforeImage);
  }
};

[[noreturn]] void RaiseInvalidPointer() {
  throw EInvalidPointer(std::string(SysConst::SInvalidPointer));
}

// Gives the manager's FPageManager reference its target; a table without a page manager raises
// here, so that reference is never bound to null.
TTolvanPageManager& PageManagerOf(TTolvanTableData& TableData) {
  TTolvanPageManager* Manager = TableData.GetPageManager();
  if (!Manager)
    RaiseInvalidPointer();
  return *Manager;
}

// Values of these types have no order a key could follow.
bool HasNoOrder(TTolvanValueType T) noexcept {
  // Any column of these kinds makes CheckIndexDef refuse the whole definition.
  return IsBlobValueType(T) || T == tvtBytes || T == tvtVarBytes;
}

// The session a cursor works for; an operation on behalf of no cursor uses -2.
uint8_t* RecordBufferOf(const TTolvanCursor& Cursor) {
  // Several callers use this only as a precondition and drop the result, so a cursor without a
  // buffer fails before any index is touched.
  uint8_t* Buffer = Cursor.RecordBuffer();
  if (!Buffer)
    RaiseInvalidPointer();
  return Buffer;
}

} // namespace

// --- TTolvanIndex -------------------------------------------------------------------------------

TTolvanIndex::~TTolvanIndex() = default;

void TTolvanIndex::InsertKeysOfRecords(TTolvanCursor& Cursor, std::span<uint8_t* const> Records,
                                       std::span<const TTolvanRecordID> IDs) {
  // The loop below overwrites the cursor's position for each record, so the caller's position is
  // kept here to be put back on both exits.
  const TTolvanRecordID Position = Cursor.Position();
  TCursorImagesRestore Restore{Cursor, Cursor.RecordBuffer(), Cursor.BeforeImage()};
  // Done counts the records whose key went in; it indexes both spans, so IDs must hold at least as
  // many entries as Records.
  size_t Done = 0;
  try {
    for (; Done < Records.size(); ++Done) {
      Cursor.SetRecordBuffer(Records[Done]);
      Cursor.SetPosition(IDs[Done]);
      InsertKey(Cursor);
    }
  } catch (...) {
    // Done is the failed record, whose key never went in, so the post-decrement deletes Done-1
    // down to 0: a failure at record 2 deletes records 1 and then 0. Delete errors are dropped so
    // the first error is the one rethrown.
    while (Done-- > 0) {
      try {
        Cursor.SetRecordBuffer(Records[Done]);
        Cursor.SetPosition(IDs[Done]);
        DeleteKey(Cursor);
      } catch (...) {
      }
    }
    // Only the position is put back by hand; the record buffer and before image come back through
    // Restore's destructor.
    Cursor.SetPosition(Position);
    throw;
  }
  Cursor.SetPosition(Position);
}

bool TTolvanIndex::FindFirst(int32_t SessionID, bool Forward,
                             const TTolvanScanSearchCondition& Condition,
                             TTolvanRecordID& RecordID) {
  // TFree frees the state when ScanNext returns and when it throws; an error from the free is
  // swallowed because a destructor may be running during unwinding.
  TTolvanIndexScanState* State = CreateScanState();
  struct TFree {
    TTolvanIndex& Index;
    TTolvanIndexScanState* State;
    ~TFree() {
      try {
        Index.FreeScanState(State);
      } catch (...) {
      }
    }
  } Free{*this, State};
  // Start is true with no end condition and no buffer, so this is exactly the first step of a
  // fresh scan.
  return ScanNext(SessionID, true, Forward, &Condition, nullptr, nullptr, RecordID, State);
}

// The cursor is ignored here; building the copy first leaves FDef unchanged if Assign throws.
void TTolvanIndex::BuildIndex(TTolvanCursor*, TTolvanIndexDef& Def) {
  auto Copy = std::make_unique<TTolvanIndexDef>();
  Copy->Assign(Def);
  FDef = std::move(Copy);
}

void TTolvanIndex::OpenIndex(const TTolvanIndexDef& Def) {
  auto Copy = std::make_unique<TTolvanIndexDef>();
  Copy->Assign(Def);
  FDef = std::move(Copy);
}

// --- definition checks --------------------------------------------------------------------------

void CheckIndexDef(const TTolvanIndexDef& Def, const TTolvanFieldDefs* FieldDefs) {
  // Without field definitions no column can be resolved, so every definition passes unchecked.
  if (!FieldDefs)
    return;
  // Sizes are summed in 64 bits; each column adds its data size plus one, so columns of 4 and 8
  // bytes give 14.
  int64_t KeySize = 0;
  for (int32_t I = 0; I < Def.ColumnCount(); ++I) {
    const TTolvanIndexColumn& Column = Def.Columns(I);
    const TTolvanFieldDef* Field = FieldDefs->FindByName(Column.Name());
    if (!Field)
      throw ETolvanException::CreateFmt(ErrIndexFieldNotFound, SCannotFindIndexField,
                                        Column.Name());
    if (HasNoOrder(Field->BaseType()))
      throw ETolvanException::CreateFmt(ErrIndexFieldWithoutOrder, SIndexFieldWithoutOrder,
                                        Def.Name(), Field->Name(),
                                        ValueTypeToSQLName(Field->BaseType()));
    KeySize += int64_t(Field->DataSize()) + 1;
  }
  // The size limit is tested only after every column resolved, so a missing field or unordered
  // type is reported first.
  if (KeySize > MaxIndexKeySize)
    throw ETolvanException::CreateFmt(ErrIndexKeyTooLarge, SIndexKeyTooLarge, Def.Name(), KeySize,
                                      MaxIndexKeySize);
}

void CheckIndexDefs(const TTolvanIndexDefs& Defs, const TTolvanFieldDefs* FieldDefs) {
  for (int32_t I = 0; I < Defs.Count(); ++I)
    CheckIndexDef(Defs.Items(I), FieldDefs);
}

// --- TTolvanBaseIndexManager --------------------------------------------------------------------

TTolvanBaseIndexManager::TTolvanBaseIndexManager(TTolvanTableData& TableData,
                                                 TTolvanIndexFactory Factory)
    : FTableData(TableData), FFactory(std::move(Factory)), FPageManager(PageManagerOf(TableData)),
      FIndexDefs(std::make_unique<TTolvanIndexDefs>()) {
  // PageManagerOf in the initializer list has already run, so a missing page manager is reported
  // before an empty factory.
  if (!FFactory)
    RaiseInvalidPointer();
}

// The given page store is used directly and the table's own page manager is never consulted.
TTolvanBaseIndexManager::TTolvanBaseIndexManager(TTolvanTableData& TableData,
                                                 TTolvanIndexFactory Factory,
                                                 TTolvanPageManager& Pages)
    : FTableData(TableData), FFactory(std::move(Factory)), FPageManager(Pages),
      FIndexDefs(std::make_unique<TTolvanIndexDefs>()) {
  if (!FFactory)
    RaiseInvalidPointer();
}

// Open index objects go before any member is destroyed, while the definitions and page manager
// they may use still exist.
TTolvanBaseIndexManager::~TTolvanBaseIndexManager() { CloseAll(); }

const TTolvanFieldDefs* TTolvanBaseIndexManager::FieldDefs() const noexcept {
  // An override set with SetFieldDefs wins over the table's field definitions.
  return FFieldDefs ? FFieldDefs : FTableData.FieldDefs();
}

TTolvanIndex* TTolvanBaseIndexManager::FindOpenIndex(int32_t IndexID) const noexcept {
  // Linear search by object id; index objects that have no definition yet are skipped.
  for (const auto& Index : FOpenIndexes)
    if (Index->Def() && Index->Def()->ObjectID() == IndexID)
      return Index.get();
  return nullptr;
}

// Pops from the back, so index objects are destroyed in the reverse of their opening order.
void TTolvanBaseIndexManager::CloseAll() noexcept {
  // The last opened first, as each would be closed by its id.
  while (!FOpenIndexes.empty())
    FOpenIndexes.pop_back();
}

// Definitions load into a local and are checked before anything changes, so a refused definition
// leaves the manager whole.
void TTolvanBaseIndexManager::LoadFromStream(TStream& Stream) {
  auto Defs = std::make_unique<TTolvanIndexDefs>();
  Defs->LoadFromStream(Stream);
  CheckIndexDefs(*Defs, FieldDefs());
  CloseAll();
  // The page store is replaced before roots are checked; a bad root then leaves the old
  // definitions with the new page store.
  FPageManager.LoadFromStream(Stream);
  for (int32_t I = 0; I < Defs->Count(); ++I) {
    const int32_t Root = Defs->Items(I).RootPageNo();
    // -1 means no pages; any other negative, or a page the loaded store has not allocated, raises
    // 10353. For example, root 7 passes only if page 7 is allocated.
    if (Root != -1 && (Root < 0 || !FPageManager.PageAllocated(Root)))
      RaiseStoredValueError(Stream, Root, ErrIndexRootPageNo);
  }
  FIndexDefs = std::move(Defs);
}

// Same order LoadFromStream reads: definitions first, then the page manager's block.
void TTolvanBaseIndexManager::SaveToStream(TStream& Stream) {
  FIndexDefs->SaveToStream(Stream);
  FPageManager.SaveToStream(Stream);
}

// Check and copy come before CloseAll, so a refusal or a failed copy leaves both the definitions
// and the open indexes as they were.
void TTolvanBaseIndexManager::AssignDefs(const TTolvanIndexDefs& Defs) {
  CheckIndexDefs(Defs, FieldDefs());
  auto Copy = std::make_unique<TTolvanIndexDefs>();
  Copy->Assign(Defs);
  CloseAll();
  FIndexDefs = std::move(Copy);
}

int32_t TTolvanBaseIndexManager::FindIndexForFields(const TStringList* FieldNames,
                                                    const TStringList* Orders,
                                                    const TStringList* CaseModes) const {
  return FIndexDefs->FindIndexForFields(FieldNames, Orders, CaseModes);
}

// Only indexes currently open have caches to clear; closed ones are not opened for this.
void TTolvanBaseIndexManager::ForgetSession(int32_t SessionID) {
  for (const auto& Index : FOpenIndexes)
    Index->ClearKeyPathCache(SessionID);
}

TTolvanIndex& TTolvanBaseIndexManager::GetIndex(int32_t IndexID) {
  // An index already open is returned as is; otherwise it is opened from the stored definition.
  if (TTolvanIndex* Open = FindOpenIndex(IndexID))
    return *Open;
  const TTolvanIndexDef* Def = static_cast<TTolvanIndexDef*>(FIndexDefs->FindByID(IndexID));
  if (!Def)
    throw ETolvanException::Create(ErrIndexNotFound, SIndexNotFound);
  // Room is reserved before the index is made and opened, so push_back need not allocate after
  // OpenIndex has succeeded.
  FOpenIndexes.reserve(FOpenIndexes.size() + 1);
  std::unique_ptr<TTolvanIndex> Index = FFactory(*this);
  Index->OpenIndex(*Def);
  FOpenIndexes.push_back(std::move(Index));
  return *FOpenIndexes.back();
}

// Destroys the first open index with that id; an id that is not open is ignored.
void TTolvanBaseIndexManager::CloseIndex(int32_t IndexID) noexcept {
  for (auto It = FOpenIndexes.begin(); It != FOpenIndexes.end(); ++It)
    if ((*It)->Def() && (*It)->Def()->ObjectID() == IndexID) {
      FOpenIndexes.erase(It);
      return;
    }
}

int32_t TTolvanBaseIndexManager::DefPosition(int32_t IndexID) const {
  // IndexOfID answers a negative position for an unknown id, which becomes 20018.
  const int32_t Position = FIndexDefs->IndexOfID(IndexID);
  if (Position < 0)
    throw ETolvanException::Create(ErrIndexNotFound, SIndexNotFound);
  return Position;
}

int32_t TTolvanBaseIndexManager::AddIndex(TTolvanCursor* Cursor, TTolvanIndexDef& Def) {
  // Checked before any page or definition changes.
  CheckIndexDef(Def, FieldDefs());
  const int32_t SessionID = SessionIDOf(Cursor);
  // A failed build rolls the session's pages back; nothing else of the session may go with them.
  FPageManager.Commit(SessionID);
  // The new id is written into the caller's Def, so the caller sees it even when the build later
  // fails.
  Def.SetObjectID(FTableData.Database().NextObjectID());
  // Stored is assigned before and after the build; the second copy picks up the root page number
  // BuildIndex writes into Def.
  TTolvanIndexDef& Stored = FIndexDefs->AddNew();
  try {
    Stored.Assign(Def);
    // This index object builds the pages only and is not kept open; it is freed when the try block
    // ends.
    std::unique_ptr<TTolvanIndex> Index = FFactory(*this);
    Index->BuildIndex(Cursor, Def);
    Stored.Assign(Def);
  } catch (...) {
    // The build touched only pages it allocated, so the rollback frees them all.
    try {
      FPageManager.Rollback(SessionID);
    } catch (...) {
    }
    // The entry is found again by id and removed if present.
    const int32_t Position = FIndexDefs->IndexOfID(Def.ObjectID());
    if (Position >= 0)
      FIndexDefs->Delete(Position);
    throw;
  }
  return Def.ObjectID();
}

void TTolvanBaseIndexManager::DropIndex(int32_t SessionID, int32_t IndexID) {
  // GetIndex inside EmptyIndex already raises 20018 for an unknown id, before anything is freed.
  EmptyIndex(SessionID, IndexID);
  FIndexDefs->Delete(DefPosition(IndexID));
}

void TTolvanBaseIndexManager::DropAll(int32_t SessionID) {
  // Each drop shifts the list, so item 0 is always the next one; a failure stops here with the
  // remaining definitions kept.
  while (FIndexDefs->Count() > 0)
    DropIndex(SessionID, FIndexDefs->Items(0).ObjectID());
}

void TTolvanBaseIndexManager::EmptyIndex(int32_t SessionID, int32_t IndexID) {
  TTolvanIndex& Index = GetIndex(IndexID);
  try {
    Index.DropIndex(SessionID);
  } catch (...) {
    CloseIndex(IndexID);
    throw;
  }
  // The root is reset only after the pages were freed.
  FIndexDefs->Items(DefPosition(IndexID)).SetRootPageNo(-1);
  CloseIndex(IndexID);
}

// Emptying an index only releases its page numbers to the session, so a rollback of the session
// gives every index emptied so far its pages back; their definitions take their roots back.
void TTolvanBaseIndexManager::EmptyAll(int32_t SessionID) {
  // Nothing else of the session may go with a rollback.
  FPageManager.Commit(SessionID);
  // The roots are captured before anything is emptied, so a rollback can give each definition its
  // root back.
  std::vector<int32_t> Roots;
  Roots.reserve(size_t(FIndexDefs->Count()));
  for (int32_t I = 0; I < FIndexDefs->Count(); ++I)
    Roots.push_back(FIndexDefs->Items(I).RootPageNo());
  try {
    // EmptyIndex closes each index it empties, so this loop leaves none of them open.
    for (int32_t I = 0; I < FIndexDefs->Count(); ++I)
      EmptyIndex(SessionID, FIndexDefs->Items(I).ObjectID());
  } catch (...) {
    try {
      FPageManager.Rollback(SessionID);
      for (int32_t I = 0; I < FIndexDefs->Count(); ++I) {
        // A later GetIndex reopens the index from the restored root; Roots lines up with the
        // definitions because emptying removes none.
        CloseIndex(FIndexDefs->Items(I).ObjectID());
        FIndexDefs->Items(I).SetRootPageNo(Roots[size_t(I)]);
      }
    } catch (...) {
      // The first error passes on.
    }
    throw;
  }
}

void TTolvanBaseIndexManager::SyncRootPageNo(TTolvanIndex& Index,
                                             TTolvanIndexDef& Stored) noexcept {
  // Writes only when the roots differ; an index without a definition leaves Stored alone.
  if (Index.Def() && Index.Def()->RootPageNo() != Stored.RootPageNo())
    Stored.SetRootPageNo(Index.Def()->RootPageNo());
}

// Runs Change on every index in definition order; Change answers whether it touched the index,
// and an untouched one keeps its root and key paths. When it fails at index k, Undo runs on
// indexes k-1 .. 0 (an untouched one must take that as a no-op), its own failures dropped, and
// the first error passes on.
template <class TChange, class TUndo>
void TTolvanBaseIndexManager::ChangeAllOrNothing(TChange&& Change, TUndo&& Undo) {
  // The count is read once; changes never add or remove definitions.
  const int32_t Count = FIndexDefs->Count();
  int32_t Done = 0;
  try {
    for (int32_t I = 0; I < Count; ++I) {
      TTolvanIndexDef& Stored = FIndexDefs->Items(I);
      TTolvanIndex& Index = GetIndex(Stored.ObjectID());
      bool Touched;
      try {
        Touched = Change(Index);
      } catch (...) {
        // A change that failed part way may still have given its index a new root, such as an
        // insert into an empty index, so the root is synced before the error moves on.
        SyncRootPageNo(Index, Stored);
        throw;
      }
      // Set before the untouched check, so untouched indexes are also handed to Undo, which must
      // then do nothing.
      Done = I + 1;
      if (!Touched)
        continue;
      SyncRootPageNo(Index, Stored);
      Index.ClearKeyPathCache(-1);
    }
  } catch (...) {
    // Index Done is the one that failed and is not undone; only its paths are forgotten. With 3
    // indexes and a failure at index 1, index 1 loses its paths and only index 0 is undone.
    if (Done < Count)
      ForgetPaths(FIndexDefs->Items(Done).ObjectID());
    for (int32_t I = Done - 1; I >= 0; --I) {
      try {
        TTolvanIndexDef& Stored = FIndexDefs->Items(I);
        TTolvanIndex& Index = GetIndex(Stored.ObjectID());
        Undo(Index);
        SyncRootPageNo(Index, Stored);
        Index.ClearKeyPathCache(-1);
      } catch (...) {
      }
    }
    throw;
  }
}

void TTolvanBaseIndexManager::ForgetPaths(int32_t IndexID) noexcept {
  // FindOpenIndex never opens an index, so a closed index has no paths to clear.
  try {
    if (TTolvanIndex* Index = FindOpenIndex(IndexID))
      Index->ClearKeyPathCache(-1);
  } catch (...) {
  }
}

void TTolvanBaseIndexManager::InsertKeys(TTolvanCursor& Cursor) {
  RecordBufferOf(Cursor);
  ChangeAllOrNothing(
      [&](TTolvanIndex& Index) {
        Index.InsertKey(Cursor);
        return true;
      },
      [&](TTolvanIndex& Index) { Index.DeleteKey(Cursor); });
}

void TTolvanBaseIndexManager::InsertKeysOfRecords(TTolvanCursor& Cursor,
                                                  std::span<uint8_t* const> Records,
                                                  std::span<const TTolvanRecordID> IDs) {
  // An empty batch returns before any index is opened.
  if (Records.empty())
    return;
  ChangeAllOrNothing(
      [&](TTolvanIndex& Index) {
        // Each index's own batch insert is all or none, so the index that fails has nothing left
        // for the manager to undo.
        Index.InsertKeysOfRecords(Cursor, Records, IDs);
        return true;
      },
      [&](TTolvanIndex& Index) {
        const TTolvanRecordID Position = Cursor.Position();
        TCursorImagesRestore Restore{Cursor, Cursor.RecordBuffer(), Cursor.BeforeImage()};
        // Every record's key is removed and each failure is dropped, so one missing entry does not
        // stop the rest.
        for (size_t I = 0; I < Records.size(); ++I) {
          try {
            Cursor.SetRecordBuffer(Records[I]);
            Cursor.SetPosition(IDs[I]);
            Index.DeleteKey(Cursor);
          } catch (...) {
          }
        }
        Cursor.SetPosition(Position);
      });
}

bool TTolvanBaseIndexManager::KeysDistinctInUniqueIndexes(std::span<uint8_t* const> Records) {
  for (int32_t I = 0; I < FIndexDefs->Count(); ++I) {
    const TTolvanIndexDef& Def = FIndexDefs->Items(I);
    // Unique and primary indexes only; the first one that cannot vouch for distinct keys ends the
    // check with false.
    if ((Def.Unique() || Def.Primary()) && !GetIndex(Def.ObjectID()).KeysDistinct(Records))
      return false;
  }
  return true;
}

void TTolvanBaseIndexManager::UpdateKeys(TTolvanCursor& Cursor, uint8_t* Stored) {
  // The cursor's buffer holds the new image and must exist before anything else is read.
  uint8_t* NewRecord = RecordBufferOf(Cursor);
  if (FIndexDefs->Count() == 0)
    return;
  uint8_t* OldRecord = Stored;
  // Without a caller's image the stored record is read into scratch; a record not stored leaves
  // every index untouched.
  if (!OldRecord) {
    OldRecord = ScratchRecord();
    if (!ReadStoredRecord(Cursor, OldRecord))
      return;
  }
  // The cursor's own old record may predate another cursor's update of the same record.
  TCursorImagesRestore Restore{Cursor, NewRecord, Cursor.BeforeImage()};
  // The indexes read the old key from the before image, so it is pointed at the stored image for
  // the whole change.
  Cursor.SetBeforeImage(OldRecord);
  // Most updates change columns no index holds: those indexes would only make two equal keys
  // and compare them. Undoing an untouched index is UpdateKey over equal keys, a no-op.
  ChangeAllOrNothing(
      [&](TTolvanIndex& Index) {
        // A skipped index reports false, so ChangeAllOrNothing neither syncs its root nor clears
        // its caches.
        if (Index.KeyColumnsSame(OldRecord, NewRecord))
          return false;
        Index.UpdateKey(Cursor);
        return true;
      },
      [&](TTolvanIndex& Index) {
        // Swapping the images makes UpdateKey move the entry from the new key back to the old.
        Cursor.SetRecordBuffer(OldRecord);
        Cursor.SetBeforeImage(NewRecord);
        try {
          Index.UpdateKey(Cursor);
        } catch (...) {
          // The forward arrangement is put back before the error reaches ChangeAllOrNothing, which
          // drops it and undoes the next index.
          Cursor.SetRecordBuffer(NewRecord);
          Cursor.SetBeforeImage(OldRecord);
          throw;
        }
        Cursor.SetRecordBuffer(NewRecord);
        Cursor.SetBeforeImage(OldRecord);
      });
}

void TTolvanBaseIndexManager::RestoreKeys(TTolvanCursor& Cursor) noexcept {
  uint8_t* NewRecord = Cursor.RecordBuffer();
  // Being noexcept, every failure below ends the call quietly instead of passing on.
  if (!NewRecord || FIndexDefs->Count() == 0)
    return;
  TCursorImagesRestore Restore{Cursor, NewRecord, Cursor.BeforeImage()};
  try {
    // If the stored image cannot be read, no entry is moved.
    uint8_t* Stored = ScratchRecord();
    if (!ReadStoredRecord(Cursor, Stored))
      return;
    // Each index moves its entry from the new key (now the "old" image) back to the stored one.
    Cursor.SetRecordBuffer(Stored);
    Cursor.SetBeforeImage(NewRecord);
  } catch (...) {
    return;
  }
  for (int32_t I = 0; I < FIndexDefs->Count(); ++I) {
    TTolvanIndexDef& Stored = FIndexDefs->Items(I);
    TTolvanIndex* Index = nullptr;
    // Each index is tried on its own; if GetIndex fails, Index stays null and no root is synced.
    try {
      Index = &GetIndex(Stored.ObjectID());
      Index->UpdateKey(Cursor);
    } catch (...) {
    }
    if (Index)
      SyncRootPageNo(*Index, Stored);
    // Paths are cleared whether or not that index's move succeeded.
    ForgetPaths(Stored.ObjectID());
  }
}

void TTolvanBaseIndexManager::DeleteKeys(TTolvanCursor& Cursor) {
  // The stored image goes into the cursor's own buffer, so the keys removed, and those re-inserted
  // on undo, are the stored ones.
  if (!ReadStoredRecord(Cursor, RecordBufferOf(Cursor)))
    return;
  ChangeAllOrNothing(
      [&](TTolvanIndex& Index) {
        Index.DeleteKey(Cursor);
        return true;
      },
      [&](TTolvanIndex& Index) { Index.InsertKey(Cursor); });
}

bool TTolvanBaseIndexManager::ReadStoredRecord(TTolvanCursor& Cursor, uint8_t* Buffer) {
  TTolvanBaseRecordManager* Records = FTableData.RecordManager();
  if (!Records)
    RaiseInvalidPointer();
  TTolvanNavState State;
  State.SessionID = SessionIDOf(&Cursor);
  State.Mode = rmCurrent;
  // Looks up the cursor's current record for its session; only rrOK counts as stored.
  State.RecordID = Cursor.Position();
  State.Buffer = Buffer;
  Records->GetRecord(State);
  return State.Result == rrOK;
}

uint8_t* TTolvanBaseIndexManager::ScratchRecord() {
  // One record plus its trailer; the buffer is replaced only when that size changes, so repeated
  // calls reuse it.
  const int32_t Size = FTableData.RecordSize() + RecordTrailerSize;
  if (!FScratch || FScratchSize != Size) {
    FScratch.reset(static_cast<uint8_t*>(TTolvanMemoryManager::AllocMem(Size)));
    FScratchSize = Size;
  }
  return FScratch.get();
}

void TTolvanBaseIndexManager::GetRecordViaIndex(int32_t SessionID, TTolvanNavState& State) {
  if (!State.AtBegin && !State.AtEnd) {
    TTolvanBaseRecordManager* Records = FTableData.RecordManager();
    if (!Records)
      RaiseInvalidPointer();
    // A copy is read so that, when the start record is missing, only Result of the caller's
    // request changes.
    TTolvanNavState Current = State;
    Current.Mode = rmCurrent;
    Current.Result = rrOK;
    Records->GetRecord(Current);
    if (Current.Result != rrOK) {
      State.Result = rrMissing;
      return;
    }
  }
  // The index serves the move; requests starting at an end skip the stored-record check.
  GetIndex(State.IndexID).GetRecord(SessionID, State);
}

int32_t TTolvanBaseIndexManager::CompareKeys(int32_t IndexID, const uint8_t* A, const uint8_t* B,
                                             int32_t ColumnCount) {
  // 0 means every key column, taken from the definition; an unknown id then raises 11497.
  if (ColumnCount == 0) {
    const auto* Def = static_cast<const TTolvanIndexDef*>(FIndexDefs->FindByID(IndexID));
    if (!Def)
      throw ETolvanException::CreateFmt(ErrCompareKeysIndexNotFound, SCannotFindIndexById, IndexID);
    ColumnCount = Def->ColumnCount();
  }
  // The index is closed when the compare returns or throws, even if it was already open before the
  // call.
  struct TCloser {
    TTolvanBaseIndexManager& Manager;
    int32_t IndexID;
    ~TCloser() { Manager.CloseIndex(IndexID); }
  } Closer{*this, IndexID};
  return GetIndex(IndexID).CompareRecordKeys(A, B, ColumnCount);
}

} // namespace tolvan
