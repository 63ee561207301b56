/*
 * Implements a database's bookkeeping of sessions, tables and object ids, a name-keyed table of
 * database factories, and the process-wide registry of databases. Table lookups hash the name
 * once, then scan the list under the database lock, comparing hashes before text and ignoring
 * case. GetTableData takes the write gate before the exclusive lock; ReplaceTable expects its
 * caller to already hold the gate. Removed tables and databases leave their lists before they are
 * destroyed. StorageStartup fills any empty engine slots with the built-in engines, builds the
 * standing databases, and only then publishes the registry pointer that DatabaseRegistry and
 * FindDatabaseData read.
 */
#include "storage/TolvanDatabaseData.h"

#include <algorithm>
#include <string>

#include "classlib/DB.h"
#include "classlib/DBConsts.h"
#include "classlib/Format.h"
#include "classlib/SysUtils.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanRelease.h"
#include "foundation/TolvanStrUtils.h"
#include "storage/TolvanForeignKeys.h"
#include "storage/local/TolvanLocalCursor.h"
#include "storage/memory/TolvanMemoryEngine.h"
#include "storage/temp/TolvanTempEngine.h"

namespace tolvan {

namespace {

constexpr int32_t ErrNilPointer = 10009;

// Comparing the hashes first rejects most names cheaply. The text is compared, ignoring case, only
// when the hashes are equal, so two names that share a hash still stay apart.
bool SameName(uint32_t HashA, std::string_view A, uint32_t HashB, std::string_view B) noexcept {
  return HashA == HashB && AnsiSameText(A, B);
}

} // namespace

// Declared [[noreturn]], so callers such as GetTableData can treat a nil result as leaving the
// function.
void RaiseNil(int32_t Code) { throw ETolvanException::Create(Code, SNilPointerOccurred); }

// --- TTolvanDatabaseData
// --------------------------------------------------------------------------

TTolvanDatabaseData::TTolvanDatabaseData() {
  // Gives the lock its place (tllDatabase) in the lock order and links it with this database's
  // write gate.
  FLock.SetOwner(this, "TTolvanDatabaseData");
  FLock.SetLockLevel(tllDatabase);
  FLock.SetLockGate(&FWriteGate);
}

// In the base destructor, CloseTableData calls resolve to the base version, which does nothing.
TTolvanDatabaseData::~TTolvanDatabaseData() { FreeAllTables(); }

void TTolvanDatabaseData::Lock(bool Exclusive) {
  if (Exclusive)
    FLock.BeginWrite();
  else
    FLock.BeginRead();
}

void TTolvanDatabaseData::Unlock() { FLock.EndAccess(); }

void TTolvanDatabaseData::AttachSession(TTolvanBaseSession& Session) {
  TTolvanDatabaseLock Hold(*this, true);
  // Attaching a session twice leaves a single entry, so one DetachSession removes it completely.
  if (std::find(FSessions.begin(), FSessions.end(), &Session) == FSessions.end())
    FSessions.push_back(&Session);
}

void TTolvanDatabaseData::DetachSession(TTolvanBaseSession& Session) {
  TTolvanDatabaseLock Hold(*this, true);
  const auto It = std::find(FSessions.begin(), FSessions.end(), &Session);
  if (It != FSessions.end())
    FSessions.erase(It);
}

void TTolvanDatabaseData::Release() {}

int32_t TTolvanDatabaseData::SessionCount() {
  TTolvanDatabaseLock Hold(*this, false);
  return int32_t(FSessions.size());
}

void TTolvanDatabaseData::GetTableNames(TStringList& List) {
  TTolvanDatabaseLock Hold(*this, false);
  for (const auto& Table : FTables)
    List.Add(Table->TableName());
}

// A linear scan in list order that returns the first match; it takes no lock itself, so callers
// must hold the database lock in either mode.
TTolvanTableData* TTolvanDatabaseData::LockedFind(std::string_view Name,
                                                  uint32_t Hash) const noexcept {
  for (const auto& Table : FTables)
    if (SameName(Table->TableNameHash(), Table->TableName(), Hash, Name))
      return Table.get();
  return nullptr;
}

bool TTolvanDatabaseData::TableExists(std::string_view Name) {
  // An empty name returns here without hashing and without taking the lock.
  if (Name.empty())
    return false;
  return FindTableData(Name) != nullptr;
}

TTolvanTableData* TTolvanDatabaseData::FindTableData(std::string_view Name) {
  // The hash is computed before taking the lock, which keeps the locked section to the scan alone.
  const uint32_t Hash = NameHash(Name);
  TTolvanDatabaseLock Hold(*this, false);
  return LockedFind(Name, Hash);
}

TTolvanTableData* TTolvanDatabaseData::FindTableDataHeld(std::string_view Name) const {
  // A kept cursor re-opened run after run names the same table: the hash is made once per
  // thread and name. An empty name's hash is 0, as the empty start says.
  thread_local AnsiString LastName;
  thread_local uint32_t LastHash = 0;
  // Only a change of name refreshes the cache. With the same name on each call, the hash is
  // computed once and reused. Being thread_local, the cache needs no lock.
  if (Name != LastName) {
    const uint32_t Hash = NameHash(Name);
    LastName.assign(Name);
    LastHash = Hash;
  }
  return LockedFind(Name, LastHash);
}

TTolvanTableData* TTolvanDatabaseData::FindTableData(TTolvanCursor& Cursor) {
  return FindTableData(Cursor.TableName());
}

TTolvanTableData* TTolvanDatabaseData::GetTableData(TTolvanCursor& Cursor, const TTableSetup& Setup,
                                                    bool* Created) {
  const std::string_view Name = Cursor.TableName();
  const uint32_t Hash = NameHash(Name);
  if (Created)
    *Created = false;
  // A fast path under the shared lock. Most calls find the table here and never touch the gate or
  // the exclusive lock.
  if (TTolvanTableData* Found = FindTableData(Name))
    return Found;
  // A set-up may lock other tables of this database (foreign keys) while the database lock is
  // held, and record writers may look tables up under a table lock: the gate keeps the two apart.
  TWriteGateHold Gate(FWriteGate);
  TTolvanDatabaseLock Hold(*this, true);
  // Checked again under the exclusive lock, because another thread may have registered the table
  // between the shared lookup and this point. Without this check, AddTable would raise 30247 on
  // that race.
  if (TTolvanTableData* Found = LockedFind(Name, Hash))
    return Found;
  // Until AddTable takes it, the new table is owned by this unique_ptr. If CreateTableData or
  // Setup raises, the table is destroyed here and nothing is registered.
  std::unique_ptr<TTolvanTableData> Table = CreateTableData(Cursor);
  if (!Table)
    RaiseNil(ErrNilPointer);
  if (Setup)
    Setup(*Table);
  // AddTable enters the exclusive lock again, which the re-entrant lock allows. Its duplicate
  // check cannot fire, because the name was checked under this same hold.
  TTolvanTableData* Result = AddTable(std::move(Table));
  if (Created)
    *Created = true;
  return Result;
}

TTolvanTableData* TTolvanDatabaseData::AddTable(std::unique_ptr<TTolvanTableData> Table) {
  if (!Table)
    RaiseNil(ErrNilPointer);
  TTolvanDatabaseLock Hold(*this, true);
  // The argument is destroyed when this exception leaves the function, so a rejected table is
  // never registered or kept.
  if (LockedFind(Table->TableName(), Table->TableNameHash()))
    throw ETolvanException::CreateFmt(ErrTableAlreadyExists, SCannotCreateTableAlreadyExists,
                                      Table->TableName());
  FTables.push_back(std::move(Table));
  return FTables.back().get();
}

std::unique_ptr<TTolvanTableData> TTolvanDatabaseData::RemoveTable(TTolvanTableData& Table) {
  TTolvanDatabaseLock Hold(*this, true);
  const auto It = std::find_if(FTables.begin(), FTables.end(),
                               [&](const auto& T) { return T.get() == &Table; });
  if (It == FTables.end())
    return nullptr;
  // Moved out before the erase, so the entry leaves the list while the table stays alive for the
  // caller.
  std::unique_ptr<TTolvanTableData> Removed = std::move(*It);
  FTables.erase(It);
  return Removed;
}

void TTolvanDatabaseData::DestroyTable(TTolvanTableData& Table) noexcept {
  std::unique_ptr<TTolvanTableData> Removed;
  try {
    Removed = RemoveTable(Table);
  } catch (...) {
    // The lock itself failed: the table stays registered and alive.
    return;
  }
  // The removed table is closed and then destroyed after the database lock is released. A table
  // not registered here comes back as nil and is ignored.
  DestroyTable(std::move(Removed));
}

void TTolvanDatabaseData::DestroyTable(std::unique_ptr<TTolvanTableData> Table) noexcept {
  if (!Table)
    return;
  try {
    // The table is destroyed when the parameter goes out of scope, whether or not CloseTableData
    // raised.
    CloseTableData(*Table);
  } catch (...) {
    // Destroyed regardless: nothing refers to the table any more.
  }
}

void TTolvanDatabaseData::RenameTableData(TTolvanTableData& Table, std::string_view NewName) {
  const uint32_t Hash = NameHash(NewName);
  TTolvanDatabaseLock Hold(*this, true);
  TTolvanTableData* Other = LockedFind(NewName, Hash);
  // When the only match is the table itself, the rename goes ahead. Example: renaming "orders" to
  // "Orders" finds the same table, so only the letter case changes.
  if (Other && Other != &Table)
    throw ETolvanException::CreateFmt(ErrRenameTableExists, SCannotRenameTableAlreadyExists,
                                      Table.TableName(), NewName);
  Table.SetName(NewName);
}

namespace {

inline constexpr int32_t ErrReplaceTableNotFound = 10027;
inline constexpr int32_t ErrReplaceKeyNotFound = 11482;

bool IsKeyHalf(const TTolvanConstraintDef& Def) noexcept {
  return Def.ConstraintType() == tctForeignKey || Def.ConstraintType() == tctForeignKeyAction;
}

// A table ReplaceTable changes: held locked from the plan to the change.
struct TReplacedPart {
  TTolvanTableData* Table = nullptr;
  std::unique_ptr<TTolvanTableLock> Lock;
  TTolvanTableData::TKeyChanges Changes;
};

} // namespace

std::unique_ptr<TTolvanTableData> TTolvanDatabaseData::ReplaceTable(TTolvanTableData& Old,
                                                                    TTolvanTableData& New) {
  TTolvanDatabaseLock Hold(*this, true);
  const auto Slot = std::find_if(FTables.begin(), FTables.end(),
                                 [&](const auto& T) { return T.get() == &Old; });
  // Raises 10027 in three cases: Old is not in the list, Old and New are the same table, or no
  // table of New's name is registered.
  if (Slot == FTables.end() || &Old == &New || !LockedFind(New.TableName(), New.TableNameHash()))
    throw ETolvanException::CreateFmt(ErrReplaceTableNotFound, STableNotFound, Old.TableName());
  // The lock on Old and each part's lock are held until the function returns. The caller destroys
  // Old only after these locks are released.
  TTolvanTableLock OldLock(Old);
  if (Old.HasCursors())
    throw ETolvanException::CreateFmt(ErrDeleteTableWithCursors, SCannotDeleteOpenTable,
                                      Old.TableName());
  std::vector<TReplacedPart> Parts;
  // New is the first part, so that PartOf finds it by name instead of locking it a second time.
  Parts.push_back({&New, std::make_unique<TTolvanTableLock>(New), {}});
  if (New.HasCursors())
    throw ETolvanException::CreateFmt(ErrRenameTableWithCursors, SCannotRenameOpenTable,
                                      New.TableName());
  const AnsiString OldName = Old.TableName();
  const AnsiString CopyName = New.TableName();
  // The not-null and check constraints take the name when the table is next made from its
  // definitions: it must fit them too.
  CheckStoredName("table", OldName,
                  New.HasColumnConstraints(-1) ? MaxReferenceNameLength : MaxStoredNameLength);
  // The part of the table of that name, locked when first asked for.
  const auto PartOf = [&](std::string_view Name) -> TReplacedPart& {
    // Each table is locked at most once, whenever PartOf first meets its name.
    for (TReplacedPart& Part : Parts)
      if (AnsiSameText(Part.Table->TableName(), Name))
        return Part;
    TTolvanTableData* Table = LockedFind(Name, NameHash(Name));
    if (!Table)
      throw ETolvanException::CreateFmt(ErrReplaceTableNotFound, STableNotFound, Name);
    Parts.push_back({Table, std::make_unique<TTolvanTableLock>(*Table), {}});
    return Parts.back();
  };

  // The other halves of Old's keys go; those of a self-reference go with Old.
  if (const TTolvanBaseConstraintManager* Manager = Old.ConstraintManager()) {
    const TTolvanConstraintDefs& Defs = Manager->ConstraintDefs();
    for (int32_t I = 0; I < Defs.Count(); ++I) {
      if (!IsKeyHalf(Defs.Items(I)))
        continue;
      const auto& Key = static_cast<const TTolvanConstraintDefForeignKeyAction&>(Defs.Items(I));
      // A half that names Old itself is a self-reference. It leaves together with Old, so no other
      // table has to change.
      if (AnsiSameText(Key.Table().Name(), OldName))
        continue;
      TReplacedPart& Part = PartOf(Key.Table().Name());
      const TTolvanBaseConstraintManager* Other = Part.Table->ConstraintManager();
      // The partner half is looked up by name in the other table's definitions. If it is missing,
      // the call raises 11482 before anything has changed.
      const int32_t At = Other ? Other->ConstraintDefs().IndexOfName(Key.Partner().Name()) : -1;
      if (At < 0)
        throw ETolvanException::CreateFmt(ErrReplaceKeyNotFound, SConstraintDoesNotExist,
                                          Key.Partner().Name(), Part.Table->TableName());
      Part.Changes.Drops.push_back(&Other->ConstraintDefs().Items(At));
    }
  }
  // Every table New's keys name holds halves that name New.
  if (const TTolvanBaseConstraintManager* Manager = New.ConstraintManager()) {
    const TTolvanConstraintDefs& Defs = Manager->ConstraintDefs();
    for (int32_t I = 0; I < Defs.Count(); ++I) {
      if (!IsKeyHalf(Defs.Items(I)))
        continue;
      const AnsiString& Other =
          static_cast<const TTolvanConstraintDefForeignKeyAction&>(Defs.Items(I)).Table().Name();
      // This loop only locks the tables New's keys name. The halves in those tables that name New
      // are found in the rename pass below.
      if (!AnsiSameText(Other, CopyName) && !AnsiSameText(Other, OldName))
        PartOf(Other);
    }
  }
  // Halves naming New name Old's name; New's own halves lose their prefixes as well.
  for (TReplacedPart& Part : Parts) {
    TTolvanBaseConstraintManager* Manager = Part.Table->ConstraintManager();
    if (!Manager)
      continue;
    TTolvanConstraintDefs& Defs = Manager->ConstraintDefs();
    for (int32_t I = 0; I < Defs.Count(); ++I) {
      if (!IsKeyHalf(Defs.Items(I)))
        continue;
      auto& Key = static_cast<TTolvanConstraintDefForeignKeyAction&>(Defs.Items(I));
      const bool NamesNew = AnsiSameText(Key.Table().Name(), CopyName);
      // Skipped are: halves in other tables that do not name New, and New's own halves that name
      // Old. Example: in New, a half naming New is pointed at OldName, while a half naming a third
      // table keeps that name and only loses its prefixes.
      if (!NamesNew && (Part.Table != &New || AnsiSameText(Key.Table().Name(), OldName)))
        continue;
      Part.Changes.Renames.push_back({&Key, NamesNew ? OldName : Key.Table().Name(),
                                      StripTemporaryFKName(Key.Name()),
                                      StripTemporaryFKName(Key.Partner().Name())});
    }
  }
  // A modifiable copy, because SwapName receives a non-const string, while OldName is const.
  AnsiString Name = OldName;
  const uint32_t Hash = NameHash(Name);

  // Nothing below fails.
  for (TReplacedPart& Part : Parts)
    Part.Table->ApplyKeyChanges(Part.Changes);
  // Slot is still valid, because FTables has not changed since the find: PartOf only reads the
  // list, and the exclusive lock has been held throughout.
  std::unique_ptr<TTolvanTableData> Removed = std::move(*Slot);
  FTables.erase(Slot);
  New.SwapName(Name, Hash);
  return Removed;
}

int32_t TTolvanDatabaseData::TableCount() {
  TTolvanDatabaseLock Hold(*this, false);
  return int32_t(FTables.size());
}

void TTolvanDatabaseData::CloseTableData(TTolvanTableData&) {}

void TTolvanDatabaseData::FreeAllTables() noexcept {
  try {
    // Held once around the whole loop, so no lookup sees a partly emptied list.
    TTolvanDatabaseLock Hold(*this, true);
    // Last first, each out of the list before it goes, so the list never holds a dead table.
    while (!FTables.empty()) {
      std::unique_ptr<TTolvanTableData> Table = std::move(FTables.back());
      FTables.pop_back();
      if (!Table)
        continue;
      try {
        // The unique_ptr above destroys the table at the end of each pass, after the close and
        // still under the lock.
        CloseTableData(*Table);
      } catch (...) {
        // Freed regardless: the database is going.
      }
    }
  } catch (...) {
    // Only the lock itself can fail here; the tables then stay until the destructor.
  }
}

void TTolvanDatabaseData::CreateDatabase() {}

void TTolvanDatabaseData::GetSessionTableLocks(int32_t, std::vector<TTolvanTableLockRecord>&) {}

bool TTolvanDatabaseData::LockTable(std::string_view, int32_t, TTolvanLockMode,
                                    TTolvanTableLockCounters&) {
  return true;
}

bool TTolvanDatabaseData::UnlockTable(std::string_view, int32_t, TTolvanTableLockCounters&) {
  return true;
}

void TTolvanDatabaseData::SessionHook(TTolvanBaseSession&) {}

int32_t TTolvanDatabaseData::NextObjectID() {
  std::lock_guard Guard(FObjectIDLock);
  // The current value is kept so that an overflowing id can be given back.
  const int64_t Previous = FObjectIDGenerator.CurrentValue();
  const int64_t Next = FObjectIDGenerator.NextValue();
  // Example: with the counter at INT32_MAX, Next is INT32_MAX + 1. The counter is reset to
  // INT32_MAX and ERangeError is raised, so the value is never used up.
  if (Next > INT32_MAX || Next < INT32_MIN) {
    FObjectIDGenerator.SetCurrentValue(Previous);
    throw ERangeError(std::string(SysConst::SRangeError));
  }
  return int32_t(Next);
}

int64_t TTolvanDatabaseData::ObjectIDValue() {
  std::lock_guard Guard(FObjectIDLock);
  return FObjectIDGenerator.CurrentValue();
}

void TTolvanDatabaseData::MergeObjectIDValue(int64_t Value) noexcept {
  std::lock_guard Guard(FObjectIDLock);
  // Keeps the larger value. Example: with a counter of 7, a Value of 12 sets it to 12, while a
  // Value of 5 leaves it at 7.
  if (Value > FObjectIDGenerator.CurrentValue())
    FObjectIDGenerator.SetCurrentValue(Value);
}

void TTolvanDatabaseData::SetDatabaseName(std::string_view Value) {
  FDatabaseName.assign(Value);
  FDatabaseNameHash = NameHash(Value);
}

void TTolvanDatabaseData::SetFileName(std::u16string_view Value) {
  FFileName.assign(Value);
  // The 8-bit form and its hash are kept so that the registry's Find can compare file names
  // without converting them on every search.
  FNarrowFileName = WideToAnsi(Value);
  FFileNameHash = NameHash(FNarrowFileName);
}

// --- engines
// --------------------------------------------------------------------------------------

namespace {

struct TEngine {
  AnsiString Name;
  TTolvanDatabaseFactory Factory;
};

// Built on first use as a function-local static, so it already exists for any caller, even one
// that runs during static initialisation.
std::mutex& EngineLock() {
  static std::mutex M;
  return M;
}

std::vector<TEngine>& Engines() {
  static std::vector<TEngine> E;
  return E;
}

TTolvanDatabaseFactory EngineFactory(std::string_view Name) {
  std::lock_guard Guard(EngineLock());
  // The factory is returned as a copy, so callers such as Create call it after this mutex is
  // released.
  for (const TEngine& E : Engines())
    if (AnsiSameText(E.Name, Name))
      return E.Factory;
  return {};
}

} // namespace

TTolvanDatabaseFactory RegisterDatabaseEngine(std::string_view EngineName,
                                              TTolvanDatabaseFactory Factory) {
  std::lock_guard Guard(EngineLock());
  auto& List = Engines();
  const auto It = std::find_if(List.begin(), List.end(),
                               [&](const TEngine& E) { return AnsiSameText(E.Name, EngineName); });
  TTolvanDatabaseFactory Previous;
  // A name registered again first drops its old entry, so the table never holds two entries for
  // one name. A nil Factory stops after the removal.
  if (It != List.end()) {
    Previous = std::move(It->Factory);
    List.erase(It);
  }
  if (Factory)
    List.push_back({AnsiString(EngineName), std::move(Factory)});
  return Previous;
}

// --- TTolvanDatabaseRegistry
// ----------------------------------------------------------------------

TTolvanDatabaseRegistry::TTolvanDatabaseRegistry() = default;

TTolvanDatabaseRegistry::~TTolvanDatabaseRegistry() { FreeAll(); }

TTolvanDatabaseData* TTolvanDatabaseRegistry::Add(std::unique_ptr<TTolvanDatabaseData> Database) {
  if (!Database)
    RaiseNil(ErrNilPointer);
  std::lock_guard Guard(FLock);
  FDatabases.push_back(std::move(Database));
  return FDatabases.back().get();
}

TTolvanDatabaseData* TTolvanDatabaseRegistry::Find(bool InMemory, bool Temporary,
                                                   std::string_view DatabaseName,
                                                   std::u16string_view FileName) {
  if (InMemory && Temporary)
    return nullptr;
  // Example: with neither flag set and a file name given, the search uses the file name. With
  // InMemory set, it uses DatabaseName and looks only at in-memory databases.
  const bool ByFile = !InMemory && !Temporary && !FileName.empty();
  // Converted and hashed before taking the lock, so the loop below only compares.
  const AnsiString NarrowFile = ByFile ? WideToAnsi(FileName) : AnsiString();
  const std::string_view Key = ByFile ? std::string_view(NarrowFile) : DatabaseName;
  const uint32_t Hash = NameHash(Key);
  std::lock_guard Guard(FLock);
  for (const auto& D : FDatabases) {
    if ((InMemory && !D->InMemory()) || (Temporary && !D->Temporary()))
      continue;
    const bool Match = ByFile ? SameName(D->FileNameHash(), D->NarrowFileName(), Hash, Key)
                              : SameName(D->DatabaseNameHash(), D->DatabaseName(), Hash, Key);
    if (Match)
      return D.get();
  }
  return nullptr;
}

TTolvanDatabaseData* TTolvanDatabaseRegistry::Create(std::string_view EngineName,
                                                     std::string_view DatabaseName) {
  const TTolvanDatabaseFactory Factory = EngineFactory(EngineName);
  if (!Factory)
    DatabaseError(Format("Database engine '%s' is not registered", EngineName));
  // The factory is called outside the engine mutex, because EngineFactory released it before
  // returning the copy.
  std::unique_ptr<TTolvanDatabaseData> Database = Factory();
  if (!Database)
    RaiseNil(ErrNilPointer);
  Database->SetDatabaseName(DatabaseName);
  // The database name is also stored as its file name, so searches by file name match a database
  // made this way.
  Database->SetFileName(AnsiToWide(DatabaseName));
  return Add(std::move(Database));
}

TTolvanDatabaseData* TTolvanDatabaseRegistry::FindOrCreate(std::string_view EngineName,
                                                           bool InMemory, bool Temporary,
                                                           std::string_view DatabaseName,
                                                           std::u16string_view FileName,
                                                           bool* Created) {
  // The registry lock is re-entrant. Find, Create and Add enter it again inside this hold, so no
  // other thread can create the same database in between.
  std::lock_guard Guard(FLock);
  if (Created)
    *Created = false;
  if (TTolvanDatabaseData* Found = Find(InMemory, Temporary, DatabaseName, FileName))
    return Found;
  TTolvanDatabaseData* Database = Create(EngineName, DatabaseName);
  if (Created)
    *Created = true;
  return Database;
}

std::unique_ptr<TTolvanDatabaseData>
TTolvanDatabaseRegistry::Remove(TTolvanDatabaseData& Database) {
  std::lock_guard Guard(FLock);
  const auto It = std::find_if(FDatabases.begin(), FDatabases.end(),
                               [&](const auto& D) { return D.get() == &Database; });
  if (It == FDatabases.end())
    return nullptr;
  std::unique_ptr<TTolvanDatabaseData> Removed = std::move(*It);
  FDatabases.erase(It);
  return Removed;
}

void TTolvanDatabaseRegistry::Free(TTolvanDatabaseData& Database) {
  std::lock_guard Guard(FLock);
  // The count is checked and the database removed within one hold of the registry lock. This
  // registry lock comes before the database lock that SessionCount takes, as the lock order
  // requires.
  if (Database.SessionCount() > 0)
    throw ETolvanException::CreateFmt(ErrDatabaseUsedBySessions, SDatabaseUsedByOtherSessions,
                                      Database.DatabaseName());
  // The database, together with its tables, is destroyed here while the registry lock is still
  // held.
  Remove(Database).reset();
}

void TTolvanDatabaseRegistry::FreeAll() noexcept {
  std::lock_guard Guard(FLock);
  while (!FDatabases.empty()) {
    std::unique_ptr<TTolvanDatabaseData> First = std::move(FDatabases.front());
    // Each database leaves the list before it is destroyed at the end of the pass, so the list
    // never holds one that is being torn down.
    FDatabases.erase(FDatabases.begin());
  }
}

int32_t TTolvanDatabaseRegistry::Count() {
  std::lock_guard Guard(FLock);
  return int32_t(FDatabases.size());
}

TTolvanDatabaseData* TTolvanDatabaseRegistry::Items(int32_t I) {
  std::lock_guard Guard(FLock);
  // Example: with three databases, 0 to 2 are valid. Both -1 and 3 raise EListError.
  if (I < 0 || I >= int32_t(FDatabases.size()))
    throw EListError(Format(SysConst::SListIndexError, I));
  return FDatabases[size_t(I)].get();
}

// --- start-up
// -------------------------------------------------------------------------------------

namespace {

std::atomic<TTolvanDatabaseRegistry*> Registry{nullptr};

} // namespace

void StorageStartup() {
  // A second call after a successful start-up changes nothing.
  if (Registry.load())
    return;
  // The memory and temporary engines are built in; a program (or a test) may have put its own
  // in their place.
  if (!EngineFactory(MemoryDatabaseName))
    RegisterMemoryEngine();
  if (!EngineFactory(TemporaryDatabaseName))
    RegisterTemporaryEngine();
  // Side cursors are local cursors, unless a program (or a test) put its own maker in place.
  if (TTolvanSideCursorFactory Previous = RegisterLocalSideCursorFactory())
    RegisterSideCursorFactory(std::move(Previous));
  // So are the foreign-key routines.
  RegisterForeignKeys();
  // If a standing database fails to be made, this unique_ptr frees the registry and the pointer
  // stays nil, so StorageStarted remains false.
  auto New = std::make_unique<TTolvanDatabaseRegistry>();
  for (std::string_view Name : {MemoryDatabaseName, TemporaryDatabaseName})
    if (EngineFactory(Name))
      New->Create(Name, Name);
  // The release is fixed from here until the registry goes.
  MarkStorageRegistryLive(true);
  // The pointer is published only after the registry is complete, so readers of Registry never see
  // it half built.
  Registry.store(New.release());
}

void StorageShutdown() noexcept {
  // The pointer is cleared before the registry is destroyed, so from here on DatabaseRegistry
  // raises and FindDatabaseData returns nil.
  delete Registry.exchange(nullptr);
  MarkStorageRegistryLive(false);
}

bool StorageStarted() noexcept { return Registry.load() != nullptr; }

TTolvanDatabaseRegistry& DatabaseRegistry() {
  TTolvanDatabaseRegistry* R = Registry.load();
  if (!R)
    DatabaseError("The storage engine is not started");
  return *R;
}

TTolvanDatabaseData* FindDatabaseData(bool InMemory, bool Temporary, std::string_view DatabaseName,
                                      std::u16string_view FileName) {
  TTolvanDatabaseRegistry* R = Registry.load();
  return R ? R->Find(InMemory, Temporary, DatabaseName, FileName) : nullptr;
}

void ClearDatabasePageCache(TTolvanDatabaseData& Database) {
  // The base PageManager returns nil, in which case this call does nothing.
  if (TTolvanPageManager* Pages = Database.PageManager())
    Pages->ClearCache();
}

} // namespace tolvan
