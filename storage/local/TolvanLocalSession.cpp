/*
 * Binds a session to one database of a process-wide registry, reaching the find, make and exists
 * routines through the release-selected SessionDatabases. Connect finds or makes the database
 * under the registry lock and attaches the session; it sets FDatabase and FConnected only after
 * the attach succeeds. Disconnect rolls back any open transaction, clears both fields, then
 * detaches and releases. Calls that need a database while disconnected look it up per call through
 * BindDatabase or WithBoundDatabase and never attach. FinishTransaction takes the open transaction
 * out of FTransaction before finishing it, so the session keeps no finished or failed transaction.
 */
#include "storage/local/TolvanLocalSession.h"

#include <exception>
#include <mutex>

#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "storage/TolvanDatabaseData.h"
#include "storage/local/TolvanTransaction.h"

namespace tolvan {

void TTolvanTransactionDeleter::operator()(TTolvanTransaction* Transaction) const noexcept {
  delete Transaction;
}

TTolvanLocalSession::TTolvanLocalSession() = default;

// SetConnected(false) does nothing for a session that is already disconnected, so only a session
// still attached is rolled back and detached here.
TTolvanLocalSession::~TTolvanLocalSession() {
  try {
    SetConnected(false);
  } catch (...) {
    // Destructors never raise; an owner that cares disconnects first.
  }
}

bool TTolvanLocalSession::IsConnected() { return FConnected; }

void TTolvanLocalSession::RaiseDatabaseNotFound() const {
  // Prefers the file name: with FileName "a.db" the message names "a.db"; with an empty file name
  // and DatabaseName "Main" it names "Main".
  throw ETolvanException::CreateFmt(ErrDatabaseNotFound, SDatabaseNotFound,
                                    FileName().empty() ? DatabaseName() : FileName());
}

TTolvanDatabaseData* TTolvanSessionDatabases400::FindDatabase(TTolvanLocalSession& Session) const {
  // There are no disk databases: a session that is neither in-memory nor temporary finds none,
  // not even a registered database whose name happens to equal its file name.
  if (!Session.InMemory() && !Session.IsTemp())
    return nullptr;
  // GetDatabaseData, Connect, CreateDatabase and WithBoundDatabase already hold the registry lock
  // when they call this, so this hold nests inside theirs.
  TTolvanDatabaseRegistry& Registry = DatabaseRegistry();
  std::lock_guard Hold(Registry.Lock());
  return Registry.Find(Session.InMemory(), Session.IsTemp(), Session.DatabaseName(), {});
}

TTolvanDatabaseData*
TTolvanSessionDatabases400::CreateDatabaseData(TTolvanLocalSession& Session) const {
  // Only an in-memory session may get a new database; any other session raises 10895 before the
  // registry is touched. A temporary session whose database is not registered therefore raises as
  // well.
  if (!Session.InMemory())
    Session.RaiseDatabaseNotFound();
  TTolvanDatabaseRegistry& Registry = DatabaseRegistry();
  std::lock_guard Hold(Registry.Lock());
  return Registry.Create(MemoryDatabaseName, Session.DatabaseName());
}

// A session that is not in-memory checks for the file by its narrow and wide names, so this can
// answer true for a file that FindDatabase still never returns.
bool TTolvanSessionDatabases400::DatabaseExists(TTolvanLocalSession& Session) const {
  if (Session.InMemory())
    return Session.FindDatabase() != nullptr;
  return FileExistsEx(Session.FileName(), Session.WideFileName());
}

namespace {
const TTolvanSessionDatabases400 SessionDatabases400;
} // namespace

// Sessions reach the routines only through this variant; SessionDatabases400 is the stateless
// instance registered under "SessionDatabases".
TTolvanReleaseVariant<TTolvanSessionDatabases> SessionDatabases("SessionDatabases",
                                                                SessionDatabases400);

TTolvanDatabaseData* TTolvanLocalSession::FindDatabase() {
  return SessionDatabases->FindDatabase(*this);
}

TTolvanDatabaseData* TTolvanLocalSession::CreateDatabaseData() {
  return SessionDatabases->CreateDatabaseData(*this);
}

TTolvanDatabaseData* TTolvanLocalSession::GetDatabaseData() {
  // One hold covers both the find and the make, so no other thread can register the same name
  // between them.
  TTolvanDatabaseRegistry& Registry = DatabaseRegistry();
  std::lock_guard Hold(Registry.Lock());
  if (TTolvanDatabaseData* Found = FindDatabase())
    return Found;
  return CreateDatabaseData();
}

TTolvanDatabaseData& TTolvanLocalSession::BindDatabase() {
  // An attached session uses FDatabase directly and takes no registry lock.
  if (FConnected)
    return *FDatabase;
  // A disconnected session keeps no pointer: the registry may free a database no session is
  // attached to, so it is looked up for every call.
  return *GetDatabaseData();
}

void TTolvanLocalSession::SetConnected(bool Value) {
  // Equal values return at once, so a disconnect after an explicit disconnect, as in the
  // destructor, does nothing.
  if (Value == FConnected)
    return;
  if (Value)
    Connect();
  else
    Disconnect();
}

void TTolvanLocalSession::Connect() {
  TTolvanDatabaseRegistry& Registry = DatabaseRegistry();
  std::lock_guard Hold(Registry.Lock());
  // Connecting always starts with no transaction.
  FTransaction.reset();
  TTolvanDatabaseData* Database = GetDatabaseData();
  // If the attach raises, the database obtained for it is released and neither field changes, so
  // the session stays disconnected.
  try {
    Database->AttachSession(*this);
  } catch (...) {
    Database->Release();
    throw;
  }
  FDatabase = Database;
  FConnected = true;
}

void TTolvanLocalSession::Disconnect() {
  TTolvanDatabaseRegistry& Registry = DatabaseRegistry();
  std::lock_guard Hold(Registry.Lock());
  // An open transaction is rolled back; the session detaches whatever the rollback raised, and
  // then passes its error on.
  std::exception_ptr RollbackError;
  // Runs only when a transaction is open. A rollback error is held back so that the detach below
  // still happens.
  if (FTransaction) {
    try {
      FinishTransaction(false, false);
    } catch (...) {
      RollbackError = std::current_exception();
    }
  }
  TTolvanDatabaseData* Database = FDatabase;
  // Both fields are cleared before the detach, so the session ends up disconnected even if
  // DetachSession raises.
  FDatabase = nullptr;
  FConnected = false;
  try {
    Database->DetachSession(*this);
  } catch (...) {
    Database->Release();
    throw;
  }
  Database->Release();
  // The rollback error is raised only after the session has fully detached and released its
  // database.
  if (RollbackError)
    std::rethrow_exception(RollbackError);
}

void TTolvanLocalSession::CreateDatabase() {
  TTolvanDatabaseRegistry& Registry = DatabaseRegistry();
  std::lock_guard Hold(Registry.Lock());
  // Any database already registered under the session's name raises 20092. A session that is not
  // in-memory instead gets 10895 from CreateDatabaseData.
  if (FindDatabase())
    throw ETolvanException::Create(ErrCreateDatabaseAlreadyOpen, SCannotCreateDatabaseAlreadyOpen);
  TTolvanDatabaseData* Database = CreateDatabaseData();
  // The new database is released on both paths and stays registered; the session itself remains
  // disconnected.
  try {
    Database->CreateDatabase();
  } catch (...) {
    Database->Release();
    throw;
  }
  Database->Release();
}

bool TTolvanLocalSession::DatabaseExists() { return SessionDatabases->DatabaseExists(*this); }

void TTolvanLocalSession::GetTableNames(TStringList& List) { BindDatabase().GetTableNames(List); }

bool TTolvanLocalSession::TableExists(std::string_view TableName) {
  return BindDatabase().TableExists(TableName);
}

void TTolvanLocalSession::CheckDatabaseStreams(const char* Operation) {
  // Raises, naming the operation, only under a release whose NoDatabaseStreams flag is set.
  if (Release().NoDatabaseStreams)
    RaiseNotInRelease(Operation);
}

void TTolvanLocalSession::LoadDatabaseFromStream(TStream& Stream) {
  CheckDatabaseStreams("LoadDatabaseFromStream");
  BindDatabase().LoadDatabaseFromStream(*this, Stream);
}

void TTolvanLocalSession::SaveDatabaseToStream(TStream& Stream) {
  // The plain overload passes no compression (caNone), with level 0 and value 0.
  SaveDatabaseToStream(Stream, caNone, 0, 0);
}

void TTolvanLocalSession::SaveDatabaseToStream(TStream& Stream,
                                               TTolvanCompressionAlgorithm Algorithm, uint8_t Level,
                                               int32_t Value) {
  CheckDatabaseStreams("SaveDatabaseToStream");
  BindDatabase().SaveDatabaseToStream(*this, Stream, Algorithm, Level, Value);
}

// Reflects only FTransaction; connection state plays no part.
bool TTolvanLocalSession::InTransaction() { return FTransaction != nullptr; }

void TTolvanLocalSession::StartTransaction() {
  TTolvanDatabaseRegistry& Registry = DatabaseRegistry();
  std::lock_guard Hold(Registry.Lock());
  // The checks run in this order: not connected (10813), already started (10814), then no page
  // manager (10831). The connection is checked first because FDatabase is null while disconnected.
  if (!FConnected)
    throw ETolvanException::Create(ErrStartTransactionNotConnected, SNilPointerOccurred);
  if (FTransaction)
    throw ETolvanException::CreateFmt(ErrStartTransactionStarted, STransactionAlreadyStarted,
                                      FDatabase->DatabaseName());
  // Only a page manager can undo the changes; a transaction without one would report a rollback
  // it did not do, whatever the database is called.
  if (!FDatabase->PageManager())
    throw ETolvanException::Create(ErrStartTransactionDiskOnly, STransactionDiskOnly);
  // FTransaction owns the new transaction until FinishTransaction takes it.
  FTransaction.reset(new TTolvanTransaction(*this, *FDatabase));
}

void TTolvanLocalSession::FinishTransaction(bool Commit, bool Flush) {
  // Freed on every path; a step that raised before finishing is followed by a rollback, so no
  // transaction is ever left half done.
  std::unique_ptr<TTolvanTransaction, TTolvanTransactionDeleter> Transaction =
      std::move(FTransaction);
  try {
    if (Commit)
      Transaction->Commit(Flush);
    else
      Transaction->Rollback();
  } catch (...) {
    // A commit that raised partway is rolled back. An error from that second rollback is swallowed
    // so that the first error is the one that propagates.
    if (!Transaction->Finished()) {
      try {
        Transaction->Rollback();
      } catch (...) {
      }
    }
    throw;
  }
  // Reached only when Commit or Rollback returned normally.
  Transaction->CheckFinished();
}

void TTolvanLocalSession::Commit() { Commit(false); }

void TTolvanLocalSession::Commit(bool Flush) {
  // The connection is checked before the transaction, so FDatabase is never dereferenced for the
  // message while it is null.
  if (!FConnected)
    throw ETolvanException::Create(ErrCommitNotConnected, SNilPointerOccurred);
  if (!FTransaction)
    throw ETolvanException::CreateFmt(ErrCommitNotStarted, STransactionNotStarted,
                                      FDatabase->DatabaseName());
  FinishTransaction(true, Flush);
}

void TTolvanLocalSession::Rollback() {
  if (!FConnected)
    throw ETolvanException::Create(ErrRollbackNotConnected, SNilPointerOccurred);
  if (!FTransaction)
    throw ETolvanException::CreateFmt(ErrRollbackNotStarted, STransactionNotStarted,
                                      FDatabase->DatabaseName());
  FinishTransaction(false, false);
}

// The lock is held for the whole Call. A disconnected session uses a registered database when one
// exists; otherwise it makes one only for this call. For example, with an unregistered in-memory
// name "X", X is made, Call runs, and TFreeMade removes X whether Call returns or raises.
// BindDatabase, by contrast, leaves a database it made registered.
template <class TCall> auto TTolvanLocalSession::WithBoundDatabase(TCall&& Call) {
  TTolvanDatabaseRegistry& Registry = DatabaseRegistry();
  std::lock_guard Hold(Registry.Lock());
  if (FConnected)
    return Call(*FDatabase);
  if (TTolvanDatabaseData* Found = FindDatabase())
    return Call(*Found);
  TTolvanDatabaseData* Made = CreateDatabaseData();
  // No session can attach meanwhile (the registry lock is held), so the database can go.
  struct TFreeMade {
    TTolvanDatabaseRegistry& Registry;
    TTolvanDatabaseData* Made;
    ~TFreeMade() { Registry.Remove(*Made); }
  } FreeMade{Registry, Made};
  return Call(*Made);
}

void TTolvanLocalSession::ReservedOperation5() {
  // Unlike slots 6 to 19, slot 5 never binds a database for the call; a disconnected session
  // raises 11235.
  if (!FConnected)
    throw ETolvanException::Create(ErrReservedNotConnected, SNilPointerOccurred);
  FDatabase->ReservedOperation11();
}

double TTolvanLocalSession::ReservedOperation6() {
  // Slots 6 to 8 go through BindDatabase, so a disconnected in-memory session may leave a newly
  // made database registered.
  return BindDatabase().ReservedOperation12(*this);
}

int32_t TTolvanLocalSession::ReservedOperation7() {
  return BindDatabase().ReservedOperation13(*this);
}

int32_t TTolvanLocalSession::ReservedOperation8() {
  return BindDatabase().ReservedOperation14(*this);
}

bool TTolvanLocalSession::ReservedOperation9() {
  return WithBoundDatabase([this](TTolvanDatabaseData& D) { return D.ReservedOperation15(*this); });
}

bool TTolvanLocalSession::ReservedOperation10() {
  return WithBoundDatabase([](TTolvanDatabaseData& D) { return D.ReservedOperation16(); });
}

bool TTolvanLocalSession::ReservedOperation11() {
  return WithBoundDatabase([](TTolvanDatabaseData& D) { return D.ReservedOperation17(); });
}

void TTolvanLocalSession::ReservedOperation17(std::string_view A, std::string_view B) {
  WithBoundDatabase([&](TTolvanDatabaseData& D) { D.ReservedOperation18(A, B); });
}

void TTolvanLocalSession::ReservedOperation18() {
  WithBoundDatabase([](TTolvanDatabaseData& D) { D.ReservedOperation19(); });
}

void TTolvanLocalSession::ReservedOperation19() {
  WithBoundDatabase([](TTolvanDatabaseData& D) { D.ReservedOperation20(); });
}

void TTolvanLocalSession::SessionHook() {
  // A disconnected session does nothing and raises nothing.
  if (FConnected)
    FDatabase->SessionHook(*this);
}

void TTolvanLocalSession::ClearPageCache() {
  // A disconnected session clears nothing.
  if (FConnected)
    ClearDatabasePageCache(*FDatabase);
}

} // namespace tolvan
