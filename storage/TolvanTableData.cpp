/*
 * Keeps one table's definitions and the managers that act on them: fields, sequences, indexes,
 * records and constraints. Every method that changes definitions holds a TDefinitionChange, so the
 * table's stamp is renewed at both ends of the change, and AttachCursor compares that stamp to
 * decide when the record extent must be checked again. Cursors attach and detach under the table
 * lock and then the cursor-list lock, and they share one scratch record buffer. Work on another
 * table, such as foreign keys, goes through a side cursor made by a registered factory and through
 * process-wide foreign-key routines; the database write gate is taken before the table lock, and
 * the parent's lock after this table's. Index changes run inside CommittingPages, so the page
 * manager commits for the session whether the change succeeds or fails.
 */
#include "storage/TolvanTableData.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "classlib/SysUtils.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanStrUtils.h"
#include "foundation/TolvanStreams.h"
#include "storage/btree/TolvanBTreeIndex.h"

namespace tolvan {

namespace {

constexpr int32_t ErrNotSupported = 11394;

// The shortest sequence form: an empty name (1), ObjectID (4), DataType (1), four Int64 (32),
// Cycled (1).
constexpr int64_t MinSequenceFormSize = 39;

} // namespace

// An empty factory falls back to BTreeIndexFactory(). The table lock is bound to the database's
// write gate, and the three locks get distinct levels. The first stamp renewal gives a new table a
// stamp that differs from every other table's.
TTolvanTableData::TTolvanTableData(TTolvanTableOwner& Database, TTolvanIndexFactory Factory)
    : FDatabase(Database), FIndexFactory(Factory ? std::move(Factory) : BTreeIndexFactory()) {
  FTableLock.SetLockLevel(tllTable);
  FTableLock.SetLockGate(&Database.WriteGate());
  FCursorListLock.SetLockLevel(tllCursorList);
  FUseCountLock.SetLockLevel(tllUseCount);
  RenewDefinitionStamp();
}

namespace {

// Renews the stamp when the change is over, whether it succeeded or not: a holder reads the stamp
// before the definitions, so a stamp renewed only first could be kept with definitions read
// before the change. It is renewed when the change starts as well: the change may take the
// table's lock after the guard is made and leave it before the guard ends, and between those a
// holder checking its kept work under the lock must not find the stamp that work was made under.
struct TDefinitionChange {
  explicit TDefinitionChange(TTolvanTableData& T) noexcept : Table(T) {
    Table.RenewDefinitionStamp();
  }
  TDefinitionChange(const TDefinitionChange&) = delete;
  TDefinitionChange& operator=(const TDefinitionChange&) = delete;
  TTolvanTableData& Table;
  ~TDefinitionChange() { Table.RenewDefinitionStamp(); }
};

} // namespace

void TTolvanTableData::RenewDefinitionStamp() noexcept {
  // One counter serves every table, so no two stamps handed out are equal, whichever tables they
  // go to, and counting starts at 1. The relaxed add only makes the number unique; the release
  // store publishes it.
  static std::atomic<uint64_t> Last{0};
  FDefinitionStamp.store(Last.fetch_add(1, std::memory_order_relaxed) + 1,
                         std::memory_order_release);
}

TTolvanTableData::~TTolvanTableData() { FreeManagers(); }

// The index manager goes first and the sequence manager last. The field manager holds a plain
// pointer to the sequence manager (passed in SetFieldDefs and CreateSequenceManager), so the
// sequence manager outlives it.
void TTolvanTableData::FreeManagers() noexcept {
  FIndexManager.reset();
  FConstraintManager.reset();
  FRecordManager.reset();
  FFieldManager.reset();
  FSequenceManager.reset();
}

// Exchanges every part with Parts under one definition change, so Parts leaves holding the table's
// former name and managers, and whoever owns Parts frees them. The hash is recomputed from the
// name just taken. Parts.BlobBlocks must not be null.
void TTolvanTableData::SwapParts(TTolvanTableParts& Parts) noexcept {
  const TDefinitionChange Change(*this);
  std::swap(FTableName, Parts.TableName);
  FTableNameHash = NameHash(FTableName);
  std::swap(FSequenceManager, Parts.SequenceManager);
  std::swap(FFieldManager, Parts.FieldManager);
  std::swap(FIndexManager, Parts.IndexManager);
  std::swap(FRecordManager, Parts.RecordManager);
  std::swap(FConstraintManager, Parts.ConstraintManager);
  FBlobBlocks.Swap(*Parts.BlobBlocks);
  std::swap(FHasBlobs, Parts.HasBlobs);
}

void TTolvanTableData::RaiseNotSupported() {
  throw ETolvanException::Create(ErrNotSupported, SOperationNotSupported);
}

// --- registrations ------------------------------------------------------------------------------

namespace {

std::mutex RegistrationLock;
std::shared_ptr<const TTolvanSideCursorFactory> RegisteredSideCursorFactory;
std::atomic<TTolvanForeignKeyRoutines*> RegisteredForeignKeyRoutines{nullptr};

} // namespace

// The new factory is wrapped before the lock is taken, so the allocation happens outside it. The
// previous factory is returned, or an empty one when none was registered; an empty Factory
// unregisters.
TTolvanSideCursorFactory RegisterSideCursorFactory(TTolvanSideCursorFactory Factory) {
  auto Next =
      Factory ? std::make_shared<const TTolvanSideCursorFactory>(std::move(Factory)) : nullptr;
  std::lock_guard Hold(RegistrationLock);
  std::swap(Next, RegisteredSideCursorFactory);
  return Next ? *Next : TTolvanSideCursorFactory();
}

std::unique_ptr<TTolvanSideCursor> OpenSideCursor(TTolvanBaseSession* Session, bool InMemory,
                                                  std::string_view Name, bool Exclusive) {
  // A copy of the shared pointer is taken under the lock and called outside it. A registration
  // made meanwhile cannot free the factory while it runs, and the lock is not held during the
  // open.
  std::shared_ptr<const TTolvanSideCursorFactory> Factory;
  {
    std::lock_guard Hold(RegistrationLock);
    Factory = RegisteredSideCursorFactory;
  }
  if (!Factory)
    throw ETolvanException::Create(ErrNotSupported, SOperationNotSupported);
  std::unique_ptr<TTolvanSideCursor> Side = (*Factory)(Session, InMemory, Name, Exclusive);
  // A factory that returns no cursor is turned into an error, so callers get a cursor or an
  // exception.
  if (!Side)
    throw ETolvanException::Create(ErrDetachWithoutSession, SNilPointerOccurred);
  return Side;
}

TTolvanForeignKeyRoutines*
RegisterForeignKeyRoutines(TTolvanForeignKeyRoutines* Routines) noexcept {
  // Returns the routines registered before. Nothing here deletes either pointer, so the caller
  // keeps ownership of both.
  return RegisteredForeignKeyRoutines.exchange(Routines, std::memory_order_acq_rel);
}

TTolvanForeignKeyRoutines& ForeignKeyRoutines() {
  // The acquire load pairs with the acq_rel exchange, so a caller sees the routines as they were
  // when registered. Foreign-key work attempted before any registration throws the not-supported
  // error.
  TTolvanForeignKeyRoutines* Routines =
      RegisteredForeignKeyRoutines.load(std::memory_order_acquire);
  if (!Routines)
    throw ETolvanException::Create(ErrNotSupported, SOperationNotSupported);
  return *Routines;
}

namespace {

// Closes a side cursor when the scope ends; Close() closes it earlier and lets its error pass.
class TSideCursorHold {
public:
  explicit TSideCursorHold(std::unique_ptr<TTolvanSideCursor> Side) : FSide(std::move(Side)) {}
  ~TSideCursorHold() {
    if (!FSide)
      return;
    try {
      FSide->Close();
    } catch (...) {
      // Closing after a failure: the first error is the one that passes on.
    }
  }
  TSideCursorHold(const TSideCursorHold&) = delete;
  TSideCursorHold& operator=(const TSideCursorHold&) = delete;

  TTolvanSideCursor* operator->() const noexcept { return FSide.get(); }
  void Close() {
    // Moving the cursor out first leaves FSide empty, so the destructor does not close it a second
    // time even when this Close throws. Close may run only once, because FSide is null afterwards.
    std::unique_ptr<TTolvanSideCursor> Side = std::move(FSide);
    Side->Close();
  }

private:
  std::unique_ptr<TTolvanSideCursor> FSide;
};

bool IsReference(const TTolvanConstraintDef& Def) noexcept {
  // Both halves of a reference count here: the key that AddForeignKey puts on the child and the
  // action it puts on the parent.
  return Def.ConstraintType() == tctForeignKey || Def.ConstraintType() == tctForeignKeyAction;
}

} // namespace

// --- what a table can store and open ------------------------------------------------------------

void CheckStoredName(std::string_view Kind, std::string_view Name, int32_t Limit) {
  // Compares the length of Name in bytes with Limit; a name exactly Limit long passes. The error
  // carries the kind, the name, its length and the limit.
  if (Name.size() > size_t(Limit))
    throw ETolvanException::CreateFmt(ErrStoredNameTooLong, SStoredNameTooLong, Kind, Name,
                                      int64_t(Name.size()), Limit);
}

void CheckIndexNames(const TTolvanIndexDef& Def) {
  // The index name and each column name are checked against the default limit.
  CheckStoredName("index", Def.Name());
  for (int32_t C = 0; C < Def.ColumnCount(); ++C)
    CheckStoredName("index column", Def.Columns(C).Name());
}

void CheckConstraintNames(std::string_view TableName, const TTolvanConstraintDef& Def) {
  CheckStoredName("constraint", Def.Name());
  auto Columns = [](const std::vector<TTolvanObjectRef>& Refs) {
    for (const TTolvanObjectRef& Ref : Refs)
      CheckStoredName("constraint column", Ref.Name());
  };
  // Constraint types not listed here get only the name check above.
  switch (Def.ConstraintType()) {
  case tctNotNull:
  case tctCheck: {
    // Both forms store the column's name, and the table's once the table takes the constraint,
    // behind a byte prefix.
    const TTolvanObjectRef& Column =
        Def.ConstraintType() == tctNotNull
            ? static_cast<const TTolvanConstraintDefNotNull&>(Def).Column()
            : static_cast<const TTolvanConstraintDefCheck&>(Def).Column();
    CheckStoredName("constraint column", Column.Name(), MaxReferenceNameLength);
    CheckStoredName("table", TableName, MaxReferenceNameLength);
    break;
  }
  case tctPrimaryKey:
  case tctUnique: {
    const auto& Unique = static_cast<const TTolvanConstraintDefUnique&>(Def);
    CheckStoredName("index", Unique.Index().Name());
    Columns(Unique.Columns());
    break;
  }
  case tctForeignKey:
  case tctForeignKeyAction: {
    // Both foreign-key types are read through the action type; each carries a table, a partner and
    // columns.
    const auto& Key = static_cast<const TTolvanConstraintDefForeignKeyAction&>(Def);
    CheckStoredName("table", Key.Table().Name());
    CheckStoredName("constraint", Key.Partner().Name());
    Columns(Key.Columns());
    break;
  }
  }
}

int64_t CursorRecordExtent(const TTolvanFieldDefs& Defs) noexcept {
  // Each size is below 2^31 and there are fewer than 2^31 of them: the sum stays in 64 bits.
  int64_t Size = Defs.NullBitmapSize() + int64_t(RecordTrailerSize);
  for (int32_t I = 0; I < Defs.Count(); ++I)
    Size += std::max<int64_t>(Defs.Items(I).DataSize(), 0);
  return Size;
}

void CheckRecordExtent(std::string_view TableName, const TTolvanFieldDefs& Defs) {
  const int64_t Size = CursorRecordExtent(Defs);
  // The limit itself is refused too: with a MaxRecordBufferSize of N, an extent of exactly N
  // throws.
  if (Size >= MaxRecordBufferSize)
    throw ETolvanException::CreateFmt(ErrRecordTooLarge, SRecordTooLarge, TableName, Size,
                                      MaxRecordBufferSize);
}

// --- set-up -------------------------------------------------------------------------------------

void TTolvanTableData::SetName(std::string_view Name) {
  const TDefinitionChange Change(*this);
  FTableName.assign(Name);
  // The hash follows the name, so lookups by hash match the new name.
  FTableNameHash = NameHash(Name);
}

void TTolvanTableData::AssignObjectIDs(TTolvanMetaObjectDefs& Defs) {
  // Each def gets a fresh ID from the database counter, replacing any ID it had.
  for (int32_t I = 0; I < Defs.Count(); ++I)
    Defs.Items(I).SetObjectID(FDatabase.NextObjectID());
}

const TTolvanFieldDefs* TTolvanTableData::FieldDefs() const noexcept {
  // Null until SetFieldDefs or SwapParts gives the table a field manager.
  return FFieldManager ? &FFieldManager->FieldDefs() : nullptr;
}

void TTolvanTableData::SetFieldDefs(TTolvanFieldDefs& Defs) {
  const TDefinitionChange Change(*this);
  bool Blobs = false;
  // Blob block sizes are checked before anything changes, so a refused set leaves Defs without new
  // IDs and the table's field manager as it was.
  for (int32_t I = 0; I < Defs.Count(); ++I) {
    const TTolvanFieldDef& Def = Defs.Items(I);
    if (!Def.IsBlob())
      continue;
    if (Def.BlobBlockSize() <= 0)
      throw ETolvanException::CreateFmt(ErrBlobBlockSizeZero, SBlobBlockSizeInvalid, Def.Name());
    Blobs = true;
  }
  AssignObjectIDs(Defs);
  // The sequence manager may still be null here; CreateSequenceManager hands the field manager a
  // new one later. The new manager replaces the old one only after Assign and CalcLayout succeed.
  auto Manager = std::make_unique<TTolvanBaseFieldManager>(this, FSequenceManager.get());
  Manager->FieldDefs().Assign(Defs);
  Manager->FieldDefs().CalcLayout();
  FFieldManager = std::move(Manager);
  FHasBlobs = Blobs;
}

int32_t TTolvanTableData::RecordSize() const {
  const TTolvanFieldDefs* Defs = FieldDefs();
  if (!Defs || Defs->Count() == 0)
    throw ETolvanException::Create(ErrNoFieldsSpecified, SNoFieldsSpecifiedForTable);
  // Takes the end of the last field as the record's size, relying on CalcLayout placing fields in
  // order. A last field at offset 120 with a DataSize of 8 gives 128.
  const TTolvanFieldDef& Last = Defs->Items(Defs->Count() - 1);
  const int64_t Size = int64_t(Last.BufferOffset()) + Last.DataSize();
  if (Size > std::numeric_limits<int32_t>::max())
    throw EIntOverflow(std::string(SysConst::SIntOverflow));
  return int32_t(Size);
}

// --- sequences ----------------------------------------------------------------------------------

void TTolvanTableData::CreateSequenceManager() {
  auto Manager = std::make_unique<TTolvanBaseSequenceManager>(&FDatabase);
  // The field manager is pointed at the new sequence manager before the move frees any old one, so
  // it never holds the old pointer after that point.
  if (FFieldManager)
    FFieldManager->SetSequenceManager(Manager.get());
  FSequenceManager = std::move(Manager);
}

void TTolvanTableData::CreateAutoIncSequences() {
  if (!FFieldManager)
    return;
  if (!FSequenceManager)
    CreateSequenceManager();
  TTolvanFieldDefs& Fields = FFieldManager->FieldDefs();
  for (int32_t I = 0; I < Fields.Count(); ++I) {
    TTolvanFieldDef& Field = Fields.Items(I);
    if (!Field.IsAutoinc())
      continue;
    // The name is made before the new def is added, so the collision search sees only the
    // sequences that already exist.
    const AnsiString Name = FSequenceManager->MakeSequenceName(Field.Name(), FTableName);
    TTolvanSequenceDef& Sequence = FSequenceManager->SequenceDefs().AddNew();
    Sequence.SetName(Name);
    Sequence.SetObjectID(FDatabase.NextObjectID());
    Sequence.SetDataType(Field.BaseType());
    Sequence.SetMinValue(Field.AutoincMinValue());
    Sequence.SetMaxValue(Field.AutoincMaxValue());
    Sequence.SetCurrentValue(Field.AutoincInitialValue());
    Sequence.SetIncrement(Field.AutoincIncrement());
    Sequence.SetCycled(Field.AutoincCycled());
    // The field keeps the sequence's object ID; SaveSequences and GetSequence find the sequence
    // again by that ID.
    Field.SetSequenceID(Sequence.ObjectID());
  }
}

void TTolvanTableData::SaveSequences(TStream& Stream) {
  // Each sequence once, in column order: the count is what follows.
  std::vector<const TTolvanSequenceDef*> Sequences;
  if (FFieldManager) {
    const TTolvanFieldDefs& Fields = FFieldManager->FieldDefs();
    for (int32_t I = 0; I < Fields.Count(); ++I) {
      const TTolvanFieldDef& Field = Fields.Items(I);
      if (!Field.IsAutoinc())
        continue;
      // An autoincrement field with no sequence manager throws the not-found error with that
      // field's sequence ID.
      if (!FSequenceManager)
        throw ETolvanException::CreateFmt(ErrGetSequenceNotFound, SSequenceNotFound,
                                          Field.SequenceID());
      const TTolvanSequenceDef* Sequence = &FSequenceManager->GetSequence(Field.SequenceID());
      // Fields that share a sequence write it once. A sequence that no autoincrement field points
      // at is not written.
      if (std::find(Sequences.begin(), Sequences.end(), Sequence) == Sequences.end())
        Sequences.push_back(Sequence);
    }
  }
  WriteStreamValue<int32_t>(Stream, int32_t(Sequences.size()), ErrSaveSequencesCount);
  for (const TTolvanSequenceDef* Sequence : Sequences)
    Sequence->SaveToStream(Stream);
}

void TTolvanTableData::LoadSequences(TStream& Stream) {
  const int32_t Count = ReadStreamValue<int32_t>(Stream, ErrLoadSequencesCount);
  const int64_t Left = Stream.Size() - Stream.Position();
  // Every stored sequence takes at least MinSequenceFormSize bytes, so a count that cannot fit in
  // what is left is refused before reserve: with 1000 bytes left, 26 sequences need 1014 and are
  // refused. The product is taken in 64 bits, so even the largest count cannot overflow.
  if (Count < 0 || int64_t(Count) * MinSequenceFormSize > Left)
    RaiseStoredValueError(Stream, Count, ErrLoadSequencesCount);
  std::vector<std::unique_ptr<TTolvanSequenceDef>> Loaded;
  Loaded.reserve(size_t(Count));
  // All sequences are read before anything is replaced, so a failed read leaves the current
  // definitions untouched.
  for (int32_t I = 0; I < Count; ++I) {
    auto Sequence = std::make_unique<TTolvanSequenceDef>();
    Sequence->LoadFromStream(Stream);
    Loaded.push_back(std::move(Sequence));
  }
  if (!FSequenceManager)
    CreateSequenceManager();
  TTolvanSequenceDefs& Defs = FSequenceManager->SequenceDefs();
  // The loaded set replaces every existing sequence.
  Defs.Clear();
  for (auto& Sequence : Loaded)
    Defs.Add(std::move(Sequence));
}

// --- slots the base implements ------------------------------------------------------------------

void TTolvanTableData::SetIndexDefs(TTolvanIndexDefs& Defs) {
  const TDefinitionChange Change(*this);
  // Checked against the current fields, which may be null when none are set.
  CheckIndexDefs(Defs, FieldDefs());
  AssignObjectIDs(Defs);
  auto Manager = std::make_unique<TTolvanBaseIndexManager>(*this, FIndexFactory);
  Manager->AssignDefs(Defs);
  FIndexManager = std::move(Manager);
}

int32_t TTolvanTableData::GetRecordLayout(int32_t& FieldsOffset, int32_t& Size) {
  // RecordSize throws when there are no fields, so FieldDefs() is not null on the next line. The
  // size is both returned and stored in Size.
  Size = RecordSize();
  FieldsOffset = FieldDefs()->NullBitmapSize();
  return Size;
}

void TTolvanTableData::Lock(bool Exclusive) {
  // Each Lock needs exactly one Unlock, which ends whichever access was begun.
  if (Exclusive)
    FTableLock.BeginWrite();
  else
    FTableLock.BeginRead();
}

void TTolvanTableData::Unlock() { FTableLock.EndAccess(); }

void TTolvanTableData::LoadFromStream(TTolvanCursor*, TStream&) {
  // Only the open-cursor refusal happens here; the stream is not read.
  if (HasCursors())
    throw ETolvanException::CreateFmt(ErrLoadTableWithCursors, SCannotLoadOpenTable, FTableName);
}

void TTolvanTableData::SaveToStream(TStream&, TTolvanCompressionAlgorithm, uint8_t, int32_t,
                                    bool AllowOpen) {
  // AllowOpen lets a table with attached cursors be saved.
  if (!AllowOpen && HasCursors())
    throw ETolvanException::CreateFmt(ErrSaveTableWithCursors, SCannotSaveOpenTable, FTableName);
}

void TTolvanTableData::ForeignKeyAdded(int32_t) {}

void TTolvanTableData::ApplyDefaults(TTolvanCursor& Cursor, uint8_t* Buffer, bool ApplyAutoInc) {
  // With no field manager, no defaults are applied.
  if (FFieldManager)
    FFieldManager->ApplyDefaults(Cursor.Session(), Buffer, ApplyAutoInc);
}

void TTolvanTableData::EditRecord(TTolvanCursor&) {}

int64_t TTolvanTableData::GetAutoIncValue(int32_t, TTolvanBaseSession*) { return 0; }

void TTolvanTableData::SetAutoIncValue(int32_t, TTolvanCursor&, int64_t) {}

void TTolvanTableData::BeginTableUse() {
  // Each BeginTableUse needs one EndTableUse. The count changes only under write access to
  // FUseCountLock.
  TWriteAccess Hold(FUseCountLock);
  FUseCount.fetch_add(1, std::memory_order_relaxed);
}

void TTolvanTableData::EndTableUse() {
  TWriteAccess Hold(FUseCountLock);
  FUseCount.fetch_sub(1, std::memory_order_relaxed);
}

void TTolvanTableData::TransactionStarted(int32_t) {}

void TTolvanTableData::TransactionCommitted(int32_t) {}

void TTolvanTableData::TransactionRolledBack(int32_t) {}

bool TTolvanTableData::PageNeedsReload(int32_t) { return false; }

void TTolvanTableData::SetRecordManager(std::unique_ptr<TTolvanBaseRecordManager> Value) noexcept {
  FRecordManager = std::move(Value);
}

// --- cursors -----------------------------------------------------------------------------------

bool TTolvanTableData::HasCursors() {
  TReadAccess Hold(FCursorListLock);
  return !FCursors.empty();
}

void TTolvanTableData::AttachCursor(TTolvanCursor& Cursor) {
  // The table lock comes before the cursor-list lock. Attaching the same cursor twice does nothing
  // the second time.
  TTolvanTableLock Table(*this);
  TWriteAccess List(FCursorListLock);
  if (std::find(FCursors.begin(), FCursors.end(), &Cursor) != FCursors.end())
    return;
  // A table stream may bring in columns no cursor can hold: refused before anything is made.
  // Layouts change only with a new set of definitions, under a new stamp.
  if (const TTolvanFieldDefs* Defs = FieldDefs()) {
    const uint64_t Stamp = DefinitionStamp();
    // The check runs only when the defs object or the stamp differs from those last checked;
    // otherwise the earlier result stands.
    if (Defs != FExtentCheckedDefs || Stamp != FExtentCheckedStamp) {
      CheckRecordExtent(FTableName, *Defs);
      FExtentCheckedDefs = Defs;
      FExtentCheckedStamp = Stamp;
    }
  }
  // A table has one scratch record, made for the first cursor. A spare kept from the last detach
  // is reused when its size still matches; otherwise a new one of RecordSize bytes is allocated.
  // With no fields, RecordSize throws before anything changes.
  const bool MadeScratch = !FScratchRecord;
  if (MadeScratch) {
    const int32_t Size = RecordSize();
    if (FSpareScratch && FSpareScratchSize == Size) {
      FScratchRecord = std::move(FSpareScratch);
    } else {
      FSpareScratch.reset();
      FScratchRecord.reset(static_cast<uint8_t*>(TTolvanMemoryManager::AllocMem(Size)));
      FSpareScratchSize = Size;
    }
  }
  FCursors.push_back(&Cursor);
  const bool WasOpened = Cursor.Opened();
  // If opening the cursor or reading its definitions fails, the opened flag, the cursor list and
  // the scratch record return to their former state and the error passes on. A scratch record made
  // for this cursor is kept as the spare.
  try {
    Cursor.SetOpened(true);
    Cursor.RefreshDefs();
  } catch (...) {
    Cursor.SetOpened(WasOpened);
    FCursors.pop_back();
    if (MadeScratch)
      FSpareScratch = std::move(FScratchRecord);
    throw;
  }
}

void TTolvanTableData::DetachCursor(TTolvanCursor& Cursor) {
  // A cursor without a session is refused before any lock is taken.
  if (!Cursor.Session())
    throw ETolvanException::Create(ErrDetachWithoutSession, SNilPointerOccurred);
  const int32_t SessionID = Cursor.Session()->SessionID();
  // The table lock first: forgetting key paths is index work, which other sessions do under it.
  TTolvanTableLock Table(*this);
  TWriteAccess List(FCursorListLock);
  const auto Found = std::find(FCursors.begin(), FCursors.end(), &Cursor);
  if (Found == FCursors.end())
    return;
  FCursors.erase(Found);
  // The session's index state is forgotten only once no other attached cursor belongs to that
  // session. With two cursors of session 7, detaching the first keeps the state. Nothing is
  // forgotten when the table has no indexes.
  if (FIndexManager && FIndexManager->IndexDefs().Count() > 0 &&
      std::none_of(FCursors.begin(), FCursors.end(), [&](const TTolvanCursor* Other) {
        return Other->Session() && Other->Session()->SessionID() == SessionID;
      }))
    FIndexManager->ForgetSession(SessionID);
  // When the last cursor goes, the scratch record becomes the spare for the next attach.
  if (FCursors.empty())
    FSpareScratch = std::move(FScratchRecord);
}

// --- helpers of the definition operations -------------------------------------------------------

template <class TBody> void TTolvanTableData::CommittingPages(int32_t SessionID, TBody&& Body) {
  // The body runs once, and the page manager commits for SessionID whether the body succeeds or
  // throws. On a throw, an error from the commit is dropped so the body's error passes on. Without
  // a page manager nothing is committed.
  try {
    Body();
  } catch (...) {
    try {
      if (TTolvanPageManager* Pages = GetPageManager())
        Pages->Commit(SessionID);
    } catch (...) {
      // The first error passes on.
    }
    throw;
  }
  if (TTolvanPageManager* Pages = GetPageManager())
    Pages->Commit(SessionID);
}

void TTolvanTableData::RenewCursorIndexIDs() {
  static const TTolvanIndexDefs None;
  // With no index manager, every cursor renews against an empty set of indexes.
  const TTolvanIndexDefs& Current = FIndexManager ? FIndexManager->IndexDefs() : None;
  TReadAccess List(FCursorListLock);
  for (TTolvanCursor* Cursor : FCursors)
    Cursor->RenewIndexID(Current);
}

TTolvanBaseConstraintManager& TTolvanTableData::EnsureConstraintManager() {
  // The stamp is renewed even when the manager already exists, because callers change definitions
  // through the manager returned.
  const TDefinitionChange Change(*this);
  if (!FConstraintManager)
    FConstraintManager = std::make_unique<TTolvanBaseConstraintManager>(*this);
  return *FConstraintManager;
}

void TTolvanTableData::DeleteConstraintAt(int32_t Position) {
  const TDefinitionChange Change(*this);
  // FConstraintManager must exist and Position must be valid. An empty set is marked as having no
  // constraints, so CheckConstraints then skips the manager.
  FConstraintManager->ConstraintDefs().Delete(Position);
  if (FConstraintManager->ConstraintDefs().Count() == 0)
    FConstraintManager->SetNoConstraints(true);
}

void TTolvanTableData::DeletePartner(TTolvanCursor* Cursor,
                                     const TTolvanConstraintDefForeignKeyAction& Def) {
  const AnsiString Other = Def.Table().Name();
  const AnsiString Partner = Def.Partner().Name();
  if (AnsiSameText(Other, FTableName)) {
    // A self-reference: both halves live here, and a side cursor on this table would only wait
    // for the lock this thread holds.
    const int32_t Position = FConstraintManager->ConstraintDefs().IndexOfName(Partner);
    // A partner missing from this table throws the not-found error.
    if (Position < 0)
      throw ETolvanException::CreateFmt(ErrDeleteConstraintNotFound, SConstraintDoesNotExist,
                                        Partner, FTableName);
    DeleteConstraintAt(Position);
    return;
  }
  // The other table is opened through an exclusive side cursor, in memory when either the cursor
  // or this table is. Partner is deleted there with NoCascade set, so that table does not turn
  // round and delete the half here.
  TSideCursorHold Side(OpenSideCursor(Cursor ? Cursor->Session() : nullptr,
                                      Cursor ? Cursor->InMemory() || FIsMemory : FIsMemory, Other,
                                      true));
  Side->TableData().DeleteConstraint(&Side->Cursor(), Partner, false, true);
  // Close lets its error pass. If DeleteConstraint throws, the hold closes the cursor and drops
  // any error from closing.
  Side.Close();
}

// --- constraints --------------------------------------------------------------------------------

void TTolvanTableData::SetConstraintDefs(TTolvanConstraintDefs& Defs) {
  const TDefinitionChange Change(*this);
  // Every type is checked before any ID is given, so one unknown type leaves all defs without new
  // IDs.
  for (int32_t I = 0; I < Defs.Count(); ++I)
    if (Defs.Items(I).ConstraintType() > tctForeignKeyAction)
      throw ETolvanException::Create(ErrSetConstraintsUnknownType, SNotImplementedYet);
  AssignObjectIDs(Defs);
  for (int32_t I = 0; I < Defs.Count(); ++I) {
    TTolvanConstraintDef& Def = Defs.Items(I);
    switch (Def.ConstraintType()) {
    case tctPrimaryKey:
    case tctUnique:
      // Key, unique, not-null and check defs get this table's name in Reserved2; both reference
      // types keep theirs.
      static_cast<TTolvanConstraintDefUnique&>(Def).Reserved2().SetName(FTableName);
      break;
    case tctNotNull:
      static_cast<TTolvanConstraintDefNotNull&>(Def).Reserved2().SetName(FTableName);
      break;
    case tctCheck:
      static_cast<TTolvanConstraintDefCheck&>(Def).Reserved2().SetName(FTableName);
      break;
    default:
      break;
    }
  }
  // Assign, resolve and auto-name run on a fresh manager, which replaces the current one only when
  // all three succeed.
  auto Manager = std::make_unique<TTolvanBaseConstraintManager>(*this);
  Manager->ConstraintDefs().Assign(Defs);
  Manager->ResolveAll();
  Manager->AutoName();
  FConstraintManager = std::move(Manager);
}

bool TTolvanTableData::HasColumnConstraints(int32_t FieldID) const noexcept {
  if (!FConstraintManager)
    return false;
  const TTolvanConstraintDefs& Defs = FConstraintManager->ConstraintDefs();
  for (int32_t I = 0; I < Defs.Count(); ++I) {
    const TTolvanConstraintDef& Def = Defs.Items(I);
    const TTolvanObjectRef* Column =
        Def.ConstraintType() == tctNotNull
            ? &static_cast<const TTolvanConstraintDefNotNull&>(Def).Column()
        : Def.ConstraintType() == tctCheck
            ? &static_cast<const TTolvanConstraintDefCheck&>(Def).Column()
            : nullptr;
    // A negative FieldID asks whether any column has a not-null or check constraint; RenameTable
    // passes -1.
    if (Column && (FieldID < 0 || Column->ObjectID() == FieldID))
      return true;
  }
  return false;
}

bool TTolvanTableData::DuplicateKeyExists(int32_t SessionID, int32_t IndexID, const uint8_t* Buffer,
                                          const uint8_t* OldBuffer, bool IsInsert,
                                          const TTolvanRecordID&) {
  // An empty table holds no duplicates, so no index is needed to answer.
  if (GetTotalRecordCount() == 0)
    return false;
  if (!FIndexManager)
    throw ETolvanException::Create(ErrIndexNotFound, SIndexNotFound);
  TTolvanIndex& Index = FIndexManager->GetIndex(IndexID);
  if (IsInsert)
    return !Index.IsKeyUnique(SessionID, Buffer);
  // An update needs the old record to compare keys.
  if (!OldBuffer)
    throw ETolvanException::Create(ErrDetachWithoutSession, SNilPointerOccurred);
  // Unchanged key columns make the keys equal, which IsKeyUniqueOnUpdate accepts after making
  // and comparing both.
  if (Index.KeyColumnsSame(OldBuffer, Buffer))
    return false;
  return !Index.IsKeyUniqueOnUpdate(SessionID, OldBuffer, Buffer);
}

void TTolvanTableData::CheckConstraints(TTolvanCursor& Cursor, int32_t SessionID, uint8_t* Buffer,
                                        uint8_t* OldBuffer, bool IsInsert,
                                        const TTolvanRecordID& ID, bool SkipForeignKeys) {
  TTolvanTableLock Table(*this);
  // Runs under the table lock, and the check is skipped when the manager is marked as having no
  // constraints.
  if (FConstraintManager && !FConstraintManager->NoConstraints())
    FConstraintManager->CheckRecord(Cursor, SessionID, Buffer, OldBuffer, IsInsert, ID,
                                    SkipForeignKeys);
}

// --- table operations ---------------------------------------------------------------------------

bool TTolvanTableData::DeleteTable(TTolvanBaseSession* Session, bool Force,
                                   bool IgnoreOpenCursors) {
  // The gate comes first, then the table lock, the same order as the other operations that take
  // both.
  TWriteGateHold Gate(FDatabase.WriteGate());
  TTolvanTableLock Table(*this);
  if (!IgnoreOpenCursors && HasCursors())
    throw ETolvanException::CreateFmt(ErrDeleteTableWithCursors, SCannotDeleteOpenTable,
                                      FTableName);
  if (!FConstraintManager)
    return false;
  TTolvanConstraintDefs& Defs = FConstraintManager->ConstraintDefs();
  // Force lets a table with foreign keys or actions be deleted; without it, either one refuses.
  if (!Force && (Defs.HasForeignKeys() || Defs.HasActions()))
    throw ETolvanException::CreateFmt(ErrDeleteTableReferenced,
                                      SCannotDeleteTableForeignKeyViolated, FTableName);
  // Without a session the other tables are not touched; only the reference flags here are cleared.
  if (Session) {
    // The other halves, named before any goes: deleting changes no definition here, but a
    // copy keeps the walk independent of what the other tables do.
    std::vector<std::pair<AnsiString, AnsiString>> Others;
    for (int32_t I = 0; I < Defs.Count(); ++I) {
      const TTolvanConstraintDef& Def = Defs.Items(I);
      if (!IsReference(Def))
        continue;
      const auto& Ref = static_cast<const TTolvanConstraintDefForeignKeyAction&>(Def);
      // Self-references are skipped, because both halves live in this table and go with it.
      if (!AnsiSameText(Ref.Table().Name(), FTableName))
        Others.emplace_back(Ref.Table().Name(), Ref.Partner().Name());
    }
    for (const auto& [Other, Partner] : Others) {
      auto Side = OpenSideCursor(Session, FIsMemory, Other, true);
      // Each partner is deleted with NoCascade, so the other table does not reach back into this
      // one while its lock is held.
      Side->TableData().DeleteConstraint(&Side->Cursor(), Partner, false, true);
      try {
        Side->Close();
      } catch (...) {
        // The table goes anyway; a side cursor that fails to close changes nothing of that.
      }
    }
  }
  Defs.ClearReferenceFlags();
  return false;
}

void TTolvanTableData::EmptyTable(TTolvanCursor* Cursor, bool) {
  TTolvanTableLock Table(*this);
  // Any attached cursor makes the table refuse to be emptied.
  if (HasCursors())
    throw ETolvanException::CreateFmt(ErrEmptyTableWithCursors, SCannotDeleteOpenTable2,
                                      FTableName);
  EmptyIndexes(Cursor);
}

void TTolvanTableData::EmptyIndexes(TTolvanCursor* Cursor) {
  const int32_t SessionID = SessionIDOf(Cursor);
  // Pages are committed for the cursor's session whether emptying succeeds or fails.
  CommittingPages(SessionID, [&] {
    if (FIndexManager)
      FIndexManager->EmptyAll(SessionID);
  });
}

void TTolvanTableData::RenameTable(TTolvanCursor* Cursor, std::string_view NewName) {
  TWriteGateHold Gate(FDatabase.WriteGate());
  TTolvanTableLock Table(*this);
  if (HasCursors())
    throw ETolvanException::CreateFmt(ErrRenameTableWithCursors, SCannotRenameOpenTable,
                                      FTableName);
  // The not-null and check constraints take the name when the table is next made from its
  // definitions (a restructure): it must fit them too.
  CheckStoredName("table", NewName,
                  HasColumnConstraints(-1) ? MaxReferenceNameLength : MaxStoredNameLength);
  // Other tables' references are renamed, given the old and new names, before this table's own
  // name changes.
  if (FConstraintManager && (FConstraintManager->ConstraintDefs().HasForeignKeys() ||
                             FConstraintManager->ConstraintDefs().HasActions()))
    ForeignKeyRoutines().RenameForeignKeyReferences(*this, Cursor, FTableName, NewName);
  // SetName also renews the definition stamp.
  SetName(NewName);
}

void TTolvanTableData::AddForeignKey(TTolvanCursor& Cursor, TTolvanConstraintDefForeignKey& Def) {
  TWriteGateHold Gate(FDatabase.WriteGate());
  TTolvanTableLock Table(*this);
  // A key on this same table uses the caller's cursor and this table as the parent. Otherwise an
  // exclusive side cursor opens the parent, in memory when either the cursor or this table is.
  const bool Self = AnsiSameText(Def.Table().Name(), FTableName);
  std::unique_ptr<TSideCursorHold> Side;
  if (!Self)
    Side = std::make_unique<TSideCursorHold>(
        OpenSideCursor(Cursor.Session(), Cursor.InMemory() || FIsMemory, Def.Table().Name(), true));
  TTolvanCursor& ParentCursor = Self ? Cursor : (*Side)->Cursor();
  TTolvanTableData& Parent = Self ? *this : (*Side)->TableData();
  // The parent's definitions change below: its lock, taken second, under the gate.
  TTolvanTableLock ParentLock(Parent);

  // Names are checked before any definition changes.
  CheckConstraintNames(FTableName, Def);
  TTolvanBaseConstraintManager& Constraints = EnsureConstraintManager();
  if (Constraints.ConstraintDefs().IndexOfName(Def.Name()) >= 0)
    throw ETolvanException::CreateFmt(ErrAddForeignKeyNameTaken, SForeignKeyNameAlreadyExists,
                                      Def.Name(), FTableName);
  const TTolvanFieldDefs* Fields = FieldDefs();
  std::vector<int32_t> ColumnIDs;
  ColumnIDs.reserve(Def.Columns().size());
  // Every column ID is found before any is written, so an unknown column leaves Def unchanged: for
  // columns (a, b) with b missing, a keeps its old ID too.
  for (const TTolvanObjectRef& Column : Def.Columns()) {
    const TTolvanFieldDef* Field = Fields ? Fields->FindByName(Column.Name()) : nullptr;
    if (!Field)
      throw ETolvanException::CreateFmt(ErrAddForeignKeyColumn, SForeignKeyColumnDoesNotExist,
                                        Def.Name(), Column.Name(), FTableName);
    ColumnIDs.push_back(Field->ObjectID());
  }
  for (size_t I = 0; I < ColumnIDs.size(); ++I)
    Def.Columns()[I].SetObjectID(ColumnIDs[I]);

  TTolvanForeignKeyRoutines& Routines = ForeignKeyRoutines();
  // Validation and the check of existing rows run before the key gets an ID or the parent gets an
  // action, so a refusal here adds no constraint to either table.
  Routines.ValidateForeignKey(*this, Def, ParentCursor);
  Routines.CheckExistingRows(*this, Cursor, ParentCursor, Def);

  Def.SetObjectID(FDatabase.NextObjectID());
  TTolvanBaseConstraintManager& ParentConstraints = Parent.EnsureConstraintManager();
  TTolvanConstraintDefForeignKeyAction& Action =
      TTolvanBaseConstraintManager::MakeForeignKeyAction(ParentConstraints, Def, FTableName, -1);
  const AnsiString ActionName = Action.Name();
  try {
    // The key records its partner, the action, by name and ID.
    Def.Partner() = TTolvanObjectRef(Action.Name(), Action.ObjectID());
    if (!Self)
      Parent.ForeignKeyAdded(SessionIDOf(&Cursor));
    // The table keeps a copy, and Def stays with the caller.
    auto Copy = std::make_unique<TTolvanConstraintDefForeignKey>();
    Copy->Assign(Def);
    Constraints.ConstraintDefs().Add(std::move(Copy));
  } catch (...) {
    // A refused key leaves no action record behind.
    const int32_t Position = ParentConstraints.ConstraintDefs().IndexOfName(ActionName);
    if (Position >= 0)
      ParentConstraints.ConstraintDefs().Delete(Position);
    throw;
  }
  // Marks that constraints exist again, so CheckConstraints checks records.
  Constraints.SetNoConstraints(false);
  // Closed on success, letting its error pass; on a throw the hold closes the cursor and drops any
  // close error.
  if (Side)
    Side->Close();
}

void TTolvanTableData::DeleteConstraint(TTolvanCursor* Cursor, std::string_view Name, bool Force,
                                        bool NoCascade) {
  TWriteGateHold Gate(FDatabase.WriteGate());
  TTolvanTableLock Table(*this);
  // Without a constraint manager, every name is reported as not found.
  const int32_t Position =
      FConstraintManager ? FConstraintManager->ConstraintDefs().IndexOfName(Name) : -1;
  if (Position < 0)
    throw ETolvanException::CreateFmt(ErrDeleteConstraintNotFound, SConstraintDoesNotExist, Name,
                                      FTableName);
  TTolvanConstraintDefs& Defs = FConstraintManager->ConstraintDefs();
  const TTolvanConstraintDef& Def = Defs.Items(Position);
  const AnsiString DefName = Def.Name();
  // Anything but a primary key is deleted at once, after its partner when it is a reference and
  // NoCascade is not set.
  if (Def.ConstraintType() != tctPrimaryKey) {
    if (IsReference(Def) && !NoCascade)
      DeletePartner(Cursor, static_cast<const TTolvanConstraintDefForeignKeyAction&>(Def));
    // The partner of a self-reference may have stood before it.
    const int32_t Now = Defs.IndexOfName(DefName);
    if (Now >= 0)
      DeleteConstraintAt(Now);
    return;
  }
  // Force lets a referenced primary key be deleted.
  if (Defs.HasActions() && !Force)
    throw ETolvanException::CreateFmt(ErrDeletePrimaryKeyReferenced,
                                      SCannotDeleteReferencedPrimaryKey, DefName, FTableName);
  const int32_t IndexID = static_cast<const TTolvanConstraintDefPrimary&>(Def).Index().ObjectID();
  // The action names are copied first because each deletion changes Defs and shifts positions.
  // Each name is looked up again, since an earlier cascade may have removed it, and each is
  // deleted with cascade, so the referencing key in the other table goes too.
  std::vector<AnsiString> Actions;
  for (int32_t I = 0; I < Defs.Count(); ++I)
    if (Defs.Items(I).ConstraintType() == tctForeignKeyAction)
      Actions.push_back(Defs.Items(I).Name());
  for (const AnsiString& Action : Actions)
    if (Defs.IndexOfName(Action) >= 0)
      DeleteConstraint(Cursor, Action, false, false);
  // Its index is dropped when still present; DeleteIndex also asks the constraint manager to
  // remove the constraints for that index.
  if (FIndexManager && FIndexManager->IndexDefs().IndexOfID(IndexID) >= 0)
    DeleteIndex(IndexID, Cursor);
  // Without an index (or a cursor) the constraint may still stand.
  const int32_t Left = Defs.IndexOfName(DefName);
  if (Left >= 0)
    DeleteConstraintAt(Left);
}

void TTolvanTableData::RenameReferencedTable(int32_t, std::string_view OldName,
                                             std::string_view NewName) {
  const TDefinitionChange Change(*this);
  TTolvanTableLock Table(*this);
  // Without constraints there are no references to rename.
  if (!FConstraintManager)
    return;
  TTolvanConstraintDefs& Defs = FConstraintManager->ConstraintDefs();
  struct TRename {
    TTolvanConstraintDefForeignKeyAction* Def;
    AnsiString Name;
    AnsiString Partner;
  };
  // Every new name first: a refused name changes nothing.
  std::vector<TRename> Renames;
  for (int32_t I = 0; I < Defs.Count(); ++I) {
    TTolvanConstraintDef& Def = Defs.Items(I);
    if (!IsReference(Def))
      continue;
    auto& Ref = static_cast<TTolvanConstraintDefForeignKeyAction&>(Def);
    if (!AnsiSameText(Ref.Table().Name(), OldName))
      continue;
    TTolvanForeignKeyRoutines& Routines = ForeignKeyRoutines();
    // Both new names are computed while the set is walked, and ForeignKeyRoutines throws when none
    // are registered, all before anything is renamed.
    Renames.push_back({&Ref, Routines.StripTemporaryFKName(Ref.Name()),
                       Routines.StripTemporaryFKName(Ref.Partner().Name())});
  }
  for (TRename& R : Renames) {
    R.Def->Table().SetName(NewName);
    R.Def->SetName(R.Name);
    R.Def->Partner().SetName(R.Partner);
  }
}

void TTolvanTableData::ApplyKeyChanges(TKeyChanges& Changes) noexcept {
  const TDefinitionChange Change(*this);
  if (!FConstraintManager)
    return;
  for (TKeyRename& R : Changes.Renames) {
    // Swapping rather than setting leaves the former names in Changes, so applying the same
    // renames again restores them.
    R.Def->Table().SwapName(R.Table);
    R.Def->SwapName(R.Name);
    R.Def->Partner().SwapName(R.Partner);
  }
  TTolvanConstraintDefs& Defs = FConstraintManager->ConstraintDefs();
  // Drops are matched by address, and a def that is not found is ignored. The inner loop stops
  // after each delete because positions shift.
  for (const TTolvanConstraintDef* Drop : Changes.Drops)
    for (int32_t I = 0; I < Defs.Count(); ++I)
      if (&Defs.Items(I) == Drop) {
        Defs.Delete(I);
        break;
      }
  // An emptied set is marked as having no constraints.
  if (Defs.Count() == 0)
    FConstraintManager->SetNoConstraints(true);
}

void TTolvanTableData::SwapName(AnsiString& Name, uint32_t Hash) noexcept {
  const TDefinitionChange Change(*this);
  // The caller supplies the hash, which must match Name; the old name is handed back in Name.
  FTableName.swap(Name);
  FTableNameHash = Hash;
}

void TTolvanTableData::RenameField(TTolvanCursor*, std::string_view OldName,
                                   std::string_view NewName) {
  const TDefinitionChange Change(*this);
  TTolvanTableLock Table(*this);
  // Checks run in order: the old name must exist, the new one must be free and fit its limit,
  // which is shorter when the field has a not-null or check constraint, and the field must be in
  // no index and no foreign key. Only then is the name set.
  TTolvanFieldDef* Field = FFieldManager ? FFieldManager->FieldDefs().FindByName(OldName) : nullptr;
  if (!Field)
    throw ETolvanException::CreateFmt(ErrRenameFieldOldMissing, SFieldNotFound, OldName);
  if (FFieldManager->FieldDefs().FindByName(NewName))
    throw ETolvanException::CreateFmt(ErrRenameFieldNewExists, SCannotRenameFieldAlreadyExists,
                                      OldName, NewName);
  CheckStoredName("field", NewName,
                  HasColumnConstraints(Field->ObjectID()) ? MaxReferenceNameLength
                                                          : MaxStoredNameLength);
  if (FIndexManager) {
    const TTolvanIndexDefs& Indexes = FIndexManager->IndexDefs();
    for (int32_t I = 0; I < Indexes.Count(); ++I) {
      const TTolvanIndexDef& Index = Indexes.Items(I);
      for (int32_t C = 0; C < Index.ColumnCount(); ++C)
        if (AnsiSameText(Index.Columns(C).Name(), OldName))
          throw ETolvanException::CreateFmt(ErrRenameFieldIndexed, SCannotRenameIndexedField,
                                            OldName, FTableName, Index.Name());
    }
  }
  const int32_t FieldID = Field->ObjectID();
  // Only searched when the set reports foreign keys.
  if (FConstraintManager && FConstraintManager->ConstraintDefs().HasForeignKeys()) {
    const TTolvanConstraintDefs& Defs = FConstraintManager->ConstraintDefs();
    for (int32_t I = 0; I < Defs.Count(); ++I) {
      const TTolvanConstraintDef& Def = Defs.Items(I);
      if (!IsReference(Def))
        continue;
      for (const TTolvanObjectRef& Column :
           static_cast<const TTolvanConstraintDefForeignKeyAction&>(Def).Columns())
        if (Column.ObjectID() == FieldID)
          throw ETolvanException::CreateFmt(ErrRenameFieldForeignKey, SCannotRenameForeignKeyField,
                                            OldName, FTableName, Def.Name());
    }
  }
  Field->SetName(NewName);
  // Not-null and check constraints bind their column by name when resolved again (a restructure
  // or a load): they follow the rename.
  if (FConstraintManager) {
    TTolvanConstraintDefs& Defs = FConstraintManager->ConstraintDefs();
    for (int32_t I = 0; I < Defs.Count(); ++I) {
      TTolvanConstraintDef& Def = Defs.Items(I);
      TTolvanObjectRef* Column = Def.ConstraintType() == tctNotNull
                                     ? &static_cast<TTolvanConstraintDefNotNull&>(Def).Column()
                                 : Def.ConstraintType() == tctCheck
                                     ? &static_cast<TTolvanConstraintDefCheck&>(Def).Column()
                                     : nullptr;
      if (Column && Column->ObjectID() == FieldID)
        Column->SetName(Field->Name());
    }
  }
}

// --- indexes ------------------------------------------------------------------------------------

void TTolvanTableData::AddIndex(TTolvanIndexDef& Def, TTolvanCursor* Cursor) {
  const TDefinitionChange Change(*this);
  if (!FIndexManager)
    throw ETolvanException::Create(ErrIndexNotFound, SIndexNotFound);
  // Names are checked before any lock is taken.
  CheckIndexNames(Def);
  TTolvanTableLock Table(*this);
  TWriteAccess List(FCursorListLock);
  const int32_t SessionID = SessionIDOf(Cursor);
  // The cursor's position is saved and restored around the change, since its index IDs are renewed
  // afterwards.
  const TTolvanCursorPosition Saved = Cursor ? Cursor->SavePosition() : TTolvanCursorPosition{};
  CommittingPages(SessionID, [&] {
    const int32_t IndexID = FIndexManager->AddIndex(Cursor, Def);
    // Temporary tables get no constraint for the index. If making the constraint fails, the new
    // index is dropped before the error passes on, and pages are committed in either case.
    if (!FIsTemporary) {
      try {
        TTolvanIndexDefs& Indexes = FIndexManager->IndexDefs();
        EnsureConstraintManager().AddForIndex(Indexes.Items(Indexes.IndexOfID(IndexID)));
      } catch (...) {
        FIndexManager->DropIndex(SessionID, IndexID);
        throw;
      }
    }
  });
  RenewCursorIndexIDs();
  if (Cursor)
    Cursor->RestorePosition(Saved);
}

void TTolvanTableData::DeleteIndex(int32_t IndexID, TTolvanCursor* Cursor) {
  const TDefinitionChange Change(*this);
  if (!FIndexManager)
    throw ETolvanException::Create(ErrIndexNotFound, SIndexNotFound);
  TTolvanTableLock Table(*this);
  TWriteAccess List(FCursorListLock);
  const int32_t SessionID = SessionIDOf(Cursor);
  CommittingPages(SessionID, [&] {
    FIndexManager->DropIndex(SessionID, IndexID);
    // Also without a cursor: a constraint whose index is gone would refuse every later write.
    if (FConstraintManager && !FIsTemporary)
      FConstraintManager->RemoveForIndex(IndexID);
  });
  RenewCursorIndexIDs();
}

void TTolvanTableData::EmptyIndex(int32_t IndexID, int32_t SessionID) {
  TTolvanTableLock Table(*this);
  if (FIndexManager)
    CommittingPages(SessionID, [&] { FIndexManager->EmptyIndex(SessionID, IndexID); });
}

void TTolvanTableData::DeleteAllIndexes(TTolvanCursor* Cursor) {
  TTolvanTableLock Table(*this);
  // Deletes the first index until none are left, so each pass sees the list as DeleteIndex left
  // it. Cursor index IDs are renewed after each deletion.
  while (FIndexManager && FIndexManager->IndexDefs().Count() > 0)
    DeleteIndex(FIndexManager->IndexDefs().Items(0).ObjectID(), Cursor);
}

void TTolvanTableData::EmptyAllIndexes(int32_t SessionID) {
  TTolvanTableLock Table(*this);
  if (FIndexManager)
    CommittingPages(SessionID, [&] { FIndexManager->EmptyAll(SessionID); });
}

AnsiString TTolvanTableData::FindIndexForForeignKey(TTolvanCursor&, const TStringList* FieldNames,
                                                    const TStringList* Orders,
                                                    const TStringList* CaseModes) {
  TTolvanTableLock Table(*this);
  if (!FIndexManager)
    return {};
  const int32_t ID = FIndexManager->FindIndexForFields(FieldNames, Orders, CaseModes);
  // -1 means no index covers the fields; an empty name is returned, the same as when there is no
  // index manager.
  if (ID == -1)
    return {};
  const TTolvanMetaObjectDef* Def = FIndexManager->IndexDefs().FindByID(ID);
  // An ID the manager found but that its defs lack throws.
  if (!Def)
    throw ETolvanException::CreateFmt(ErrFindIndexForForeignKey, SCannotFindIndexById, ID);
  return Def->Name();
}

// --- slots the base does not provide yet ---------------------------------------------------------

} // namespace tolvan
