/*
 * Wraps one session's table locks, table notifications and saved cursor positions around the page
 * manager's commit and rollback for that session. The constructor copies the locks the database
 * already reports for the session into this object's own records. Commit first raises locks on
 * tables with counter index 3 set, then tells the tables, then commits the pages. Rollback runs
 * each of its steps even when an earlier one raises, and passes on the first error. Both unlock
 * through UnlockAll, which empties the record list before it unlocks anything.
 */
#include "storage/local/TolvanTransaction.h"

#include <exception>

#include "classlib/Strings.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "storage/local/TolvanLocalCursor.h"
#include "storage/local/TolvanLocalSession.h"

namespace tolvan {

namespace {

// A 300-character name keeps only its first 255 upper-cased characters, so names that agree up to
// there share one lock record.
constexpr size_t MaxLockTableName = 255;

// Keeps a table from being freed while a hook runs on it outside the database lock.
class TTableUse {
public:
  explicit TTableUse(TTolvanTableData& Table) : FTable(&Table) { FTable->BeginTableUse(); }
  ~TTableUse() {
    if (FTable)
      FTable->EndTableUse();
  }
  // Lets std::vector<TTableUse> grow: the moved-from object holds null, so its destructor ends no
  // use, and each table's use ends exactly once.
  TTableUse(TTableUse&& Other) noexcept : FTable(Other.FTable) { Other.FTable = nullptr; }
  TTableUse(const TTableUse&) = delete;
  TTableUse& operator=(const TTableUse&) = delete;
  TTableUse& operator=(TTableUse&&) = delete;
  TTolvanTableData& Table() const noexcept { return *FTable; }

private:
  TTolvanTableData* FTable;
};

AnsiString LockName(std::string_view TableName) {
  AnsiString Name = AnsiUpperCase(TableName);
  if (Name.size() > MaxLockTableName)
    Name.resize(MaxLockTableName);
  return Name;
}

// Keeps the first error of a sequence of steps that must all run.
void KeepFirst(std::exception_ptr& First) noexcept {
  // Must run inside a catch block, where current_exception names the active error; any later error
  // is dropped.
  if (!First)
    First = std::current_exception();
}

} // namespace

TTolvanTransaction::TTolvanTransaction(TTolvanLocalSession& Session, TTolvanDatabaseData& Database)
    : FSessionID(Session.SessionID()), FDatabase(Database) {
  try {
    // The locks are taken over before the tables hear of the start and before the cursors are
    // saved.
    std::vector<TTolvanTableLockRecord> Held;
    FDatabase.GetSessionTableLocks(FSessionID, Held);
    for (const TTolvanTableLockRecord& Lock : Held)
      TakeOverLock(Lock);
    NotifySessionTables(&TTolvanTableData::TransactionStarted);
    SaveSessionCursors();
  } catch (...) {
    // A start that fails leaves the session holding nothing it took over here.
    ReleaseLocks();
    // The locks are released first, so the rethrown error leaves no record behind.
    throw;
  }
}

TTolvanTransaction::~TTolvanTransaction() { ReleaseLocks(); }

void TTolvanTransaction::CheckFinished() const {
  if (!FFinished)
    throw ETolvanException::Create(ErrTransactionNotFinished, STransactionNotFinished);
}

void TTolvanTransaction::TakeOverLock(const TTolvanTableLockRecord& Lock) {
  const int32_t* C = Lock.LockCounters.Counters;
  // A held lock with any of counters 2 to 4 positive, or with its flag set, cannot be taken over.
  if (C[2] > 0 || C[3] > 0 || C[4] > 0 || Lock.LockCounters.Flag)
    throw ETolvanException::CreateFmt(ErrTransactionTableLocks, SCannotStartTransactionTableLocks,
                                      Lock.TableName);
  // Counter 0 positive is taken again as exclusive; otherwise it is taken as the intention-shared
  // and intention read/write pair.
  LockTable(Lock.TableName, C[0] > 0);
}

void TTolvanTransaction::LockTable(std::string_view TableName, bool Exclusive) {
  const AnsiString Name = LockName(TableName);
  TTolvanTableLockRecord* Record = nullptr;
  // Names are compared after LockName, so "Orders" and "ORDERS" find the same record.
  for (TTolvanTableLockRecord& Existing : FLockRecords)
    if (Existing.TableName == Name) {
      Record = &Existing;
      break;
    }
  if (!Record) {
    FLockRecords.push_back({Name, {}});
    Record = &FLockRecords.back();
  }
  const auto Refused = [&](int32_t Code, std::string_view Mode) {
    return ETolvanException::CreateFmt(Code, SCannotLockTable, Mode, TableName, FSessionID);
  };
  if (Exclusive) {
    if (!FDatabase.LockTable(TableName, FSessionID, tlmExclusive, Record->LockCounters))
      throw Refused(ErrTransactionLockExclusive, "X");
    return;
  }
  // Intention-shared comes first; intention read/write is asked for only once it is granted.
  if (!FDatabase.LockTable(TableName, FSessionID, tlmIntentionShared, Record->LockCounters))
    throw Refused(ErrTransactionLockShared, "IS");
  if (!FDatabase.LockTable(TableName, FSessionID, tlmIntentionReadWrite, Record->LockCounters))
    throw Refused(ErrTransactionLockReadWrite, "IRW");
}

bool TTolvanTransaction::UpgradeLocks() {
  // Stops at the first refusal; upgrades granted before it stay held until Rollback unlocks every
  // record.
  for (TTolvanTableLockRecord& Record : FLockRecords)
    if (Record.LockCounters.Counters[3] > 0 &&
        !FDatabase.LockTable(Record.TableName, FSessionID, tlmCommitWrite, Record.LockCounters))
      return false;
  return true;
}

void TTolvanTransaction::Commit(bool Flush) {
  if (!UpgradeLocks()) {
    // The rollback's own failure would hide why the commit failed.
    try {
      Rollback();
    } catch (...) {
    }
    throw ETolvanException::Create(ErrTransactionCommitLocked, SCommitFailedTablesLocked);
  }
  // With no page manager, Commit only notifies, finishes and unlocks.
  NotifySessionTables(&TTolvanTableData::TransactionCommitted);
  if (TTolvanPageManager* Pages = FDatabase.PageManager()) {
    try {
      Pages->Commit(FSessionID);
      if (Flush)
        Pages->Flush();
    } catch (...) {
      // Never leave a half-committed transaction: undo what the page manager still holds.
      try {
        Rollback();
      } catch (...) {
      }
      throw;
    }
  }
  // Set before ReleaseLocks, which never raises, so a commit that gets this far always ends
  // finished.
  FFinished = true;
  ReleaseLocks();
}

void TTolvanTransaction::Rollback() {
  std::exception_ptr First;
  if (TTolvanPageManager* Pages = FDatabase.PageManager()) {
    try {
      Pages->Rollback(FSessionID);
    } catch (...) {
      KeepFirst(First);
    }
  }
  try {
    NotifySessionTables(&TTolvanTableData::TransactionRolledBack);
  } catch (...) {
    KeepFirst(First);
  }
  try {
    RestoreSessionCursors();
  } catch (...) {
    KeepFirst(First);
  }
  // Set before UnlockAll, so a refused unlock still leaves the transaction finished.
  FFinished = true;
  try {
    UnlockAll();
  } catch (...) {
    KeepFirst(First);
  }
  if (First)
    std::rethrow_exception(First);
}

void TTolvanTransaction::UnlockAll() {
  std::vector<TTolvanTableLockRecord> Records;
  // The member list is empty before the first unlock, so each record is tried once. With three
  // records and the second refused, the third is still unlocked, and 10825 for the second is
  // raised after the loop.
  Records.swap(FLockRecords);
  std::exception_ptr First;
  for (TTolvanTableLockRecord& Record : Records) {
    try {
      if (!FDatabase.UnlockTable(Record.TableName, FSessionID, Record.LockCounters))
        throw ETolvanException::CreateFmt(ErrTransactionUnlockTable,
                                          SCannotUnlockTableInTransaction, Record.TableName,
                                          FSessionID);
    } catch (...) {
      KeepFirst(First);
    }
  }
  if (First)
    std::rethrow_exception(First);
}

void TTolvanTransaction::ReleaseLocks() noexcept {
  try {
    UnlockAll();
  } catch (...) {
  }
  FLockRecords.clear();
}

bool TTolvanTransaction::OwnsCursor(const TTolvanCursor* Cursor) const noexcept {
  // A cursor belongs to this transaction when its session has the same ID; a null cursor or a
  // cursor with no session does not.
  return Cursor && Cursor->Session() && Cursor->Session()->SessionID() == FSessionID;
}

void TTolvanTransaction::NotifySessionTables(TTableHook Hook) {
  std::vector<TTableUse> InUse;
  {
    // Lock order: the shared database lock is taken before each table's cursor-list lock.
    TTolvanDatabaseLock Hold(FDatabase, false);
    for (const auto& Table : FDatabase.Tables()) {
      bool Used = false;
      {
        TReadAccess Cursors(Table->CursorListLock());
        for (const TTolvanCursor* Cursor : Table->Cursors())
          if (OwnsCursor(Cursor)) {
            Used = true;
            break;
          }
      }
      // The TTableUse keeps the table alive after the database lock is left below.
      if (Used)
        InUse.emplace_back(*Table);
    }
  }
  // A hook may take the table's locks or open other tables: it runs outside the database lock.
  for (const TTableUse& Use : InUse) {
    // A hook that raises does not stop the other tables from being told.
    try {
      (Use.Table().*Hook)(FSessionID);
    } catch (...) {
    }
  }
}

std::vector<TTolvanLocalCursor*> TTolvanTransaction::LockedSessionCursors() const {
  std::vector<TTolvanLocalCursor*> Found;
  for (const auto& Table : FDatabase.Tables()) {
    TReadAccess Cursors(Table->CursorListLock());
    for (TTolvanCursor* Cursor : Table->Cursors())
      if (OwnsCursor(Cursor))
        if (auto* Local = dynamic_cast<TTolvanLocalCursor*>(Cursor))
          Found.push_back(Local);
  }
  return Found;
}

void TTolvanTransaction::SaveSessionCursors() {
  TTolvanDatabaseLock Hold(FDatabase, false);
  for (TTolvanLocalCursor* Cursor : LockedSessionCursors())
    Cursor->SaveCurrentRecord();
}

void TTolvanTransaction::RestoreSessionCursors() {
  std::vector<TTolvanLocalCursor*> Cursors;
  {
    TTolvanDatabaseLock Hold(FDatabase, false);
    // The cursor list is copied under the lock; the lock is left before any record is read.
    Cursors = LockedSessionCursors();
  }
  // Each cursor reads its record again under its table's lock, outside the database lock: a
  // writer holding a table lock may wait for the database lock (a foreign-key side cursor). The
  // cursors are the session's own and stay attached, so their tables stay too. Every cursor is
  // restored, whichever fails.
  std::exception_ptr First;
  for (TTolvanLocalCursor* Cursor : Cursors) {
    try {
      Cursor->RestoreCurrentRecord();
    } catch (...) {
      KeepFirst(First);
    }
  }
  if (First)
    std::rethrow_exception(First);
}

} // namespace tolvan
