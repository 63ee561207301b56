/*
 * Runs a database component: it names and joins a session, opens by borrowing a shared engine
 * handle or by making a local engine session, counts its uses, and closes by disconnecting its
 * listed datasets before releasing the engine session. Behaviour that depends on the release goes
 * through the DatabaseRoutines variant, here set to the 4.00 routines. Names, the dataset list,
 * the use count and the temporary flag are touched under the session critical section, while open
 * and create also hold the owning session's lock. Each failure during close, drop or destruction
 * is collected so that every later step still runs, and the first one is rethrown at the end.
 */
#include "components/TolvanDatabase.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "classlib/DBConsts.h"
#include "classlib/Format.h"
#include "components/TolvanDatabaseRoutines.h"
#include "components/TolvanSession.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanTypes.h"
#include "storage/TolvanDatabaseData.h"
#include "storage/local/TolvanLocalSession.h"

namespace tolvan {

namespace {

// Passed to MakeUniqueName when a database is built; the name it returns is thrown away.
constexpr std::string_view ConstructionNamePrefix = "TolvanTableDB_";

// Process-wide and one-way: NoteDesignedOwner only ever sets it, and only
// ResetDesignStateFlagForTests clears it.
std::atomic<bool> DesignState{false};

// Gives the operation's name for the SNotInRelease message that CheckOffered raises.
std::string_view OperationName(TTolvanDatabaseOperation Operation) noexcept {
  switch (Operation) {
  case TTolvanDatabaseOperation::SetInMemory:
    return "SetInMemory";
  case TTolvanDatabaseOperation::CreateDatabase:
    return "CreateDatabase";
  case TTolvanDatabaseOperation::DropDatabase:
    return "DropDatabase";
  case TTolvanDatabaseOperation::SetDatabaseFileNameAnsi:
    return "SetDatabaseFileNameAnsi";
  case TTolvanDatabaseOperation::SetDatabaseFileNameUnicode:
    return "SetDatabaseFileNameUnicode";
  case TTolvanDatabaseOperation::SetDatabaseFileName:
    return "SetDatabaseFileName";
  case TTolvanDatabaseOperation::SetLocalDatabase:
    return "SetLocalDatabase";
  case TTolvanDatabaseOperation::DatabaseExists:
    return "DatabaseExists";
  }
  // Reached only for a value that matches none of the cases, such as an integer cast to the enum.
  return "?";
}

} // namespace

// --- the design-state flag ---------------------------------------------------------------------

bool DesignStateFlag() noexcept { return DesignState.load(std::memory_order_acquire); }

// A null owner, or one not being designed, leaves the flag as it is.
void NoteDesignedOwner(const TComponent* Owner) noexcept {
  if (Owner && (Owner->ComponentState() & csDesigning))
    DesignState.store(true, std::memory_order_release);
}

void ResetDesignStateFlagForTests() noexcept {
  DesignState.store(false, std::memory_order_release);
}

// --- the release 4.00 routines -----------------------------------------------------------------

// The names are written inside the critical section: the default session's lookups read them
// from other threads while a new database passes through that session.
void TTolvanDatabaseRoutines::StoreDatabaseName(TTolvanDatabase& Database, std::string_view Value) {
  TSessionCriticalSectionHold Hold;
  Database.FDatabaseName = Value;
}

void TTolvanDatabaseRoutines::StoreSessionName(TTolvanDatabase& Database, std::string_view Value) {
  TSessionCriticalSectionHold Hold;
  Database.FSessionName = Value;
}

// Unlike the two name setters, this takes no critical section.
void TTolvanDatabaseRoutines::SetSessionPointer(TTolvanDatabase& Database,
                                                TTolvanSession* Session) noexcept {
  Database.FSession = Session;
}

// Offers only what IsInMemoryDatabaseOperation accepts, so every other operation fails
// CheckOffered with SNotInRelease.
class TTolvanDatabaseRoutines400 final : public TTolvanDatabaseRoutines {
public:
  bool Offers(TTolvanDatabaseOperation Operation) const override {
    return IsInMemoryDatabaseOperation(Operation);
  }

  // Runs from the constructor after FSession is set, so the session pointer is never null here.
  // Every new database starts in memory under MemoryDatabaseName.
  void NameNewDatabase(TTolvanDatabase& D) const override {
    D.FSessionName = D.FSession->SessionName();
    // The generated name is replaced at once, but its random draw is part of what a new
    // database costs the process's generator.
    (void)MakeUniqueName(ConstructionNamePrefix);
    D.FInMemory = true;
    D.FDatabaseName = MemoryDatabaseName;
  }

  // An unchanged name returns without closing. Otherwise, unless the database was dropped by SQL,
  // it is closed and, outside loading, the uniqueness check may free an idle temporary database
  // that holds the name. The name is stored last, so a failed check leaves the old name in place.
  void SetDatabaseName(TTolvanDatabase& D, std::string_view Value) const override {
    if (Value == D.FDatabaseName)
      return;
    if (!D.FDroppedBySQL) {
      if (D.Connected())
        D.Close();
      if (!(D.ComponentState() & csLoading)) {
        D.EnsureDisconnected();
        D.CheckUniqueName(Value);
      }
    }
    StoreDatabaseName(D, Value);
  }

  // Closes a connected database but, unlike SetDatabaseName, checks no names.
  void SetSessionName(TTolvanDatabase& D, std::string_view Value) const override {
    if (Value == D.FSessionName)
      return;
    if (D.Connected())
      D.Close();
    StoreSessionName(D, Value);
  }

  // A null result reaches three callers: Open raises SDatabaseOpenError, CreateDatabase raises
  // SCannotCreateDatabase, and DatabaseExists returns false.
  std::shared_ptr<TTolvanBaseSession> CreateEngineSession(const TTolvanDatabase& D) const override {
    if (!D.FLocalDatabase)
      return nullptr;
    auto Session = std::make_shared<TTolvanLocalSession>();
    // Example: a temporary database named TemporaryDatabaseName gets IsTemp true, InMemory false
    // and its own name as file name. A non-temporary in-memory one uses its name as file name, and
    // any other uses FFileName.
    const bool Temp = D.FTemporary && D.FDatabaseName == TemporaryDatabaseName;
    Session->SetInMemory(Temp ? false : D.FInMemory);
    Session->SetDatabaseName(D.FDatabaseName);
    Session->SetIsTemp(Temp);
    Session->SetFileName(D.FInMemory || Temp ? std::string_view(D.FDatabaseName)
                                             : std::string_view(D.FFileName));
    Session->SetWideFileName(D.FWideFileName);
    return Session;
  }

  // Reached from OwnerNotification when a non-default session that this database belongs to is
  // removed.
  void SessionDestroyed(TTolvanDatabase& D) const noexcept override {
    try {
      D.Close();
    } catch (...) {
      // The session's deactivation closed the database already; nothing may escape here.
    }
    D.ForgetSession(true);
  }

  // A null Database means no existing one was found: a temporary one is made without keeping its
  // connection, and Made tells OpenForDataSet to free it if the open fails.
  TTolvanDatabase* OpenFoundOrNew(TTolvanSession& Session, TTolvanDatabase* Database,
                                  std::string_view Name) const override {
    const bool Made = !Database;
    if (Made && !(Database = NewTemporaryDatabase(Session, Name, false)))
      return nullptr;
    return OpenForDataSet(Database, Made);
  }
};

const TTolvanDatabaseRoutines400 Routines400;

// Every DatabaseRoutines-> call in this code dispatches through this variant, which holds
// Routines400.
TTolvanReleaseVariant<TTolvanDatabaseRoutines> DatabaseRoutines("DatabaseRoutines", Routines400);

TTolvanDatabase* TTolvanDatabaseRoutines::NewTemporaryDatabase(TTolvanSession& Session,
                                                               std::string_view Name,
                                                               bool KeepConnection) {
  // The session is passed for both arguments, as Create does with its owner, so the constructor
  // finds a session owner and joins it.
  auto* Database = NewComponent<TTolvanDatabase>(&Session, &Session);
  try {
    Database->SetDatabaseName(Name);
    Database->SetKeepConnection(KeepConnection);
    // FTemporary is read under this hold by CheckUniqueName in other databases, so it is written
    // under it too.
    TSessionCriticalSectionHold Hold;
    Database->FTemporary = true;
  } catch (...) {
    // Apart from an allocation failure, which is rethrown, a failed set-up yields null instead of
    // an exception.
    Database->Free();
    if (IsAllocationFailure())
      throw;
    return nullptr;
  }
  return Database;
}

// On a failed open, a database made for the caller is freed and any error from Free is swallowed.
// Only an allocation failure is rethrown, and every other failure becomes null.
TTolvanDatabase* TTolvanDatabaseRoutines::OpenForDataSet(TTolvanDatabase* Database, bool Made) {
  try {
    Database->Open();
  } catch (...) {
    const bool OutOfMemory = IsAllocationFailure();
    if (Made)
      try {
        Database->Free();
      } catch (...) {
      }
    if (OutOfMemory)
      throw;
    return nullptr;
  }
  // An open dropped while the owner was still being created counts nothing.
  if (!Database->Connected()) {
    // Only a database this call made is freed; one that was found is left as it is.
    if (Made)
      Database->Free();
    return nullptr;
  }
  return Database;
}

TTolvanDatabase* TTolvanDatabase::Create(TComponent* Owner) {
  return NewComponent<TTolvanDatabase>(Owner, Owner);
}

// FSession must be set before NameNewDatabase reads its SessionName. The owner's session is used
// when the owner is one, and otherwise the default session.
TTolvanDatabase::TTolvanDatabase(TComponent* Owner) {
  auto* OwnerSession = dynamic_cast<TTolvanSession*>(Owner);
  FSession = OwnerSession ? OwnerSession : DefaultSession();
  NoteDesignedOwner(Owner);
  DatabaseRoutines->NameNewDatabase(*this);
  FSession->AddDatabase(this);
}

// --- connection
// ------------------------------------------------------------------------------------

void TTolvanDatabase::Open() {
  // Fast path: each further open of a connected database only counts one more use.
  if (Connected()) {
    TSessionCriticalSectionHold Hold;
    ++FUseCount;
    return;
  }
  // An empty name raises unless the database is temporary. Strict linking looks the session up by
  // name and activates it.
  CheckDatabaseName();
  LinkSession(true);
  TSessionLockHold Hold(*FSession);
  // Checked again under the session lock, because another thread may have connected between the
  // first check and taking the lock.
  if (Connected()) {
    ++FUseCount;
    return;
  }
  // A borrowed shared handle returns false, so no connect is attempted for it.
  if (PrepareEngineSession()) {
    try {
      FEngineSession->SetConnected(true);
    } catch (...) {
      try {
        FreeEngineSession();
      } catch (...) {
      }
      // During the owner's creation a failed connect returns quietly without counting a use, and
      // OpenForDataSet then sees the database still disconnected.
      if (IsBeingCreated())
        return;
      throw;
    }
  }
  ++FUseCount;
}

// With FHandleShared set, a session handle registered under the same database name is borrowed.
// Otherwise a new one is made, and an exception while making it is reported the same way as a null
// result.
bool TTolvanDatabase::PrepareEngineSession() {
  if (FHandleShared) {
    if (std::shared_ptr<TTolvanBaseSession> Shared = FSession->FindSharedHandle(FDatabaseName)) {
      FEngineSession = std::move(Shared);
      FBorrowed = true;
      return false;
    }
  }
  std::shared_ptr<TTolvanBaseSession> Made;
  try {
    Made = DatabaseRoutines->CreateEngineSession(*this);
  } catch (...) {
  }
  if (!Made)
    DatabaseError(SDatabaseOpenError, this);
  // The local engine keeps no read-only or exclusive mode of its own: ReadOnly stays as set.
  FEngineSession = std::move(Made);
  FBorrowed = false;
  return true;
}

void TTolvanDatabase::FreeEngineSession() {
  // The field is emptied before the release, so a failing release cannot leave a half-freed
  // session in the field.
  std::shared_ptr<TTolvanBaseSession> Session = std::move(FEngineSession);
  FEngineSession.reset();
  FBorrowed = false;
  ReleaseEngineSession(Session);
}

void TTolvanDatabase::ReleaseEngineSession(std::shared_ptr<TTolvanBaseSession>& Session) {
  if (!Session)
    return;
  TSessionCriticalSectionHold Hold;
  std::shared_ptr<TTolvanBaseSession> Last = std::move(Session);
  Session.reset();
  // Disconnects only when no other shared_ptr still holds the session. For example, a handle also
  // borrowed by a second database has a count of 2 and stays connected.
  if (Last.use_count() == 1 && Last->IsConnected())
    Last->SetConnected(false);
}

void TTolvanDatabase::Close() {
  if (!Connected())
    return;
  std::exception_ptr Failure;
  {
    // FClosing makes the dataset releases during CloseDataSets only count down. Both steps run
    // even if the first one fails.
    TSessionCriticalSectionHold Hold;
    FClosing = true;
    KeepFirstFailure(Failure, [&] { CloseDataSets(); });
    KeepFirstFailure(Failure, [&] { FreeEngineSession(); });
    // Resets the use count to zero, however many opens were counted.
    FUseCount = 0;
    FClosing = false;
  }
  if (Failure)
    std::rethrow_exception(Failure);
}

// A null or unlisted keeper gets a plain close.
void TTolvanDatabase::CloseKeeping(TTolvanDatabaseClient* Keeper) {
  TSessionCriticalSectionHold Hold;
  if (!Keeper || std::find(FDataSets.begin(), FDataSets.end(), Keeper) == FDataSets.end()) {
    Close();
    return;
  }
  std::vector<TTolvanDatabaseClient*> Kept;
  Kept.reserve(1);
  // The keeper is taken off the list first, so CloseDataSets neither disconnects it nor cuts it
  // loose.
  RemoveDataSet(Keeper);
  std::exception_ptr Failure;
  KeepFirstFailure(Failure, [&] { Close(); });
  Kept.push_back(Keeper);
  // The keeper goes back at the front. If Close had nothing to close, the other datasets are still
  // listed and follow it.
  Kept.insert(Kept.end(), FDataSets.begin(), FDataSets.end());
  FDataSets = std::move(Kept);
  // A single use stands for the keeper, even when Close did nothing.
  FUseCount = 1;
  if (Failure)
    std::rethrow_exception(Failure);
}

void TTolvanDatabase::SetConnected(bool Value) {
  // While loading, the value is only recorded, and AfterLoading opens the database from it.
  if (ComponentState() & csLoading) {
    FStreamedConnected = Value;
    return;
  }
  if (Value == Connected())
    return;
  try {
    if (Value)
      Open();
    else
      Close();
  } catch (...) {
    // At design time the failure goes to ApplicationHandleException instead of propagating.
    if (!(ComponentState() & csDesigning))
      throw;
    ApplicationHandleException(std::current_exception());
  }
}

// --- properties
// ---------------------------------------------------------------------------------------

void TTolvanDatabase::SetDatabaseName(std::string_view Value) {
  DatabaseRoutines->SetDatabaseName(*this, Value);
}

void TTolvanDatabase::SetInMemory(bool Value) {
  // Checked before the equality test, so an operation that is not offered fails even when the
  // value is unchanged.
  CheckOffered(TTolvanDatabaseOperation::SetInMemory);
  if (Value == FInMemory)
    return;
  if (Connected())
    Close();
  if (!(ComponentState() & csLoading)) {
    EnsureDisconnected();
    CheckUniqueName(FDatabaseName);
  }
  FInMemory = Value;
}

// Turning the flag off with no counted uses closes at once.
void TTolvanDatabase::SetKeepConnection(bool Value) {
  FKeepConnection = Value;
  if (!Value && FUseCount == 0)
    Close();
}

void TTolvanDatabase::SetSessionName(std::string_view Value) {
  DatabaseRoutines->SetSessionName(*this, Value);
}

void TTolvanDatabase::SetLocalDatabase(bool Value) {
  CheckOffered(TTolvanDatabaseOperation::SetLocalDatabase);
  FLocalDatabase = Value;
}

void TTolvanDatabase::SetDatabaseFileNameAnsi(std::string_view Value) {
  CheckOffered(TTolvanDatabaseOperation::SetDatabaseFileNameAnsi);
  StoreFileName(Value, std::u16string_view());
}

void TTolvanDatabase::SetDatabaseFileName(std::string_view Value) {
  CheckOffered(TTolvanDatabaseOperation::SetDatabaseFileName);
  StoreFileName(Value, std::u16string_view());
}

void TTolvanDatabase::SetDatabaseFileNameUnicode(std::u16string_view Value) {
  CheckOffered(TTolvanDatabaseOperation::SetDatabaseFileNameUnicode);
  StoreFileName(std::string_view(), Value);
}

void TTolvanDatabase::StoreFileName(std::string_view Ansi, std::u16string_view Wide) {
  // A connected database is bound to the file it opened: another file means another database.
  if (!(ComponentState() & csLoading) && (Ansi != FFileName || Wide != FWideFileName))
    SetConnected(false);
  // Setting one form of the file name empties the other.
  FFileName = Ansi;
  FWideFileName = Wide;
}

// --- operations
// -----------------------------------------------------------------------------------------

void TTolvanDatabase::CreateDatabase() {
  // Works on a throwaway engine session that is never stored in FEngineSession. The database must
  // be disconnected, and the new session is disconnected once the database is made.
  CheckOffered(TTolvanDatabaseOperation::CreateDatabase);
  CheckDatabaseName();
  LinkSession(true);
  CheckInactive();
  TSessionLockHold Hold(*FSession);
  std::shared_ptr<TTolvanBaseSession> Made = DatabaseRoutines->CreateEngineSession(*this);
  if (!Made)
    DatabaseError(SCannotCreateDatabase, this);
  Made->CreateDatabase();
  if (Made->IsConnected())
    Made->SetConnected(false);
}

void TTolvanDatabase::DropDatabase() {
  CheckOffered(TTolvanDatabaseOperation::DropDatabase);
  // A database dropped by SQL skips the name, session and inactivity checks.
  if (!FDroppedBySQL) {
    CheckDatabaseName();
    LinkSession(true);
    CheckInactive();
  }
  if (!FInMemory)
    DatabaseError(SDatabaseFileNameMissing, this);
  // If storage was never started, there is no data to drop.
  if (!StorageStarted())
    return;
  TTolvanDatabaseRegistry& Registry = DatabaseRegistry();
  std::unique_ptr<TTolvanDatabaseData> Dropped;
  {
    // Attaching holds the registry lock, so no session can attach between the check and the
    // removal; the data is destroyed after the lock is left.
    std::lock_guard Guard(Registry.Lock());
    TTolvanDatabaseData* Data = FindDatabaseData(true, false, FDatabaseName, u"");
    if (!Data)
      return;
    // Data that is still attached to a session is not dropped, and the error names the database.
    if (Data->SessionCount() > 0)
      throw ETolvanException::CreateFmt(ErrDatabaseUsedBySessions, SDatabaseUsedByOtherSessions,
                                        FDatabaseName);
    Dropped = Registry.Remove(*Data);
  }
  Dropped.reset();
}

bool TTolvanDatabase::DatabaseExists() {
  CheckOffered(TTolvanDatabaseOperation::DatabaseExists);
  // A connected database answers true without asking the engine. Otherwise a throwaway session is
  // asked.
  if (Connected())
    return true;
  if (!FLocalDatabase)
    return false;
  std::shared_ptr<TTolvanBaseSession> Asked = DatabaseRoutines->CreateEngineSession(*this);
  return Asked && Asked->DatabaseExists();
}

bool TTolvanDatabase::TableExists(std::string_view TableName) {
  // An empty name answers false without opening.
  if (TableName.empty())
    return false;
  const bool WasConnected = Connected();
  if (!WasConnected) {
    try {
      Open();
    } catch (...) {
      // No memory is no answer about the table.
      if (IsAllocationFailure())
        throw;
      return false;
    }
    // An open made during the owner's creation may return without connecting.
    if (!Connected())
      return false;
  }
  bool Exists = false;
  std::exception_ptr Failure;
  KeepFirstFailure(Failure, [&] { Exists = FEngineSession->TableExists(TableName); });
  // The database is closed again only if this call opened it, and the close runs even when the
  // query failed.
  if (!WasConnected)
    KeepFirstFailure(Failure, [&] { Close(); });
  if (Failure)
    std::rethrow_exception(Failure);
  return Exists;
}

// Opens temporarily as TableExists does, but here an open failure propagates.
void TTolvanDatabase::WithEngineSession(const std::function<void(TTolvanLocalSession&)>& Step) {
  const bool WasConnected = Connected();
  if (!WasConnected)
    Open();
  std::exception_ptr Failure;
  KeepFirstFailure(Failure, [&] {
    // Every engine session a database component makes is a local session.
    auto* Local = dynamic_cast<TTolvanLocalSession*>(FEngineSession.get());
    if (!Local)
      DatabaseError(SDatabaseOpenError, this);
    Step(*Local);
  });
  if (!WasConnected)
    KeepFirstFailure(Failure, [&] { Close(); });
  if (Failure)
    std::rethrow_exception(Failure);
}

void TTolvanDatabase::SaveDatabaseToStream(TStream& Stream, TTolvanCompressionAlgorithm Algorithm,
                                           uint8_t Level) {
  WithEngineSession([&](TTolvanLocalSession& Session) {
    Session.SaveDatabaseToStream(Stream, Algorithm, Level, 0);
  });
}

void TTolvanDatabase::LoadDatabaseFromStream(TStream& Stream) {
  WithEngineSession([&](TTolvanLocalSession& Session) { Session.LoadDatabaseFromStream(Stream); });
}

int32_t TTolvanDatabase::DataSetCount() {
  TSessionCriticalSectionHold Hold;
  return int32_t(FDataSets.size());
}

// The index must lie within 0 to DataSetCount() - 1, or EListError is raised.
TTolvanDatabaseClient* TTolvanDatabase::DataSets(int32_t Index) {
  TSessionCriticalSectionHold Hold;
  if (Index < 0 || Index >= int32_t(FDataSets.size()))
    throw EListError(Format(SysConst::SListIndexError, Index));
  return FDataSets[size_t(Index)];
}

// Duplicates are not checked, and RemoveDataSet takes out only the first match.
void TTolvanDatabase::AddDataSet(TTolvanDatabaseClient* DataSet) {
  TSessionCriticalSectionHold Hold;
  FDataSets.push_back(DataSet);
}

void TTolvanDatabase::RemoveDataSet(TTolvanDatabaseClient* DataSet) noexcept {
  TSessionCriticalSectionHold Hold;
  const auto It = std::find(FDataSets.begin(), FDataSets.end(), DataSet);
  if (It != FDataSets.end())
    FDataSets.erase(It);
}

void TTolvanDatabase::DisconnectDataSets(bool LeadingOnly, std::exception_ptr& Failure) {
  // A disconnect may free other listed datasets (a query frees its statement's): each one is
  // looked up again before it is touched.
  const std::vector<TTolvanDatabaseClient*> Snapshot = FDataSets;
  // Two passes go newest first: datasets with DisconnectsFirst are disconnected, then the rest.
  // Example: with the list [A lead, B, C lead], the order is C, A, then B. LeadingOnly stops after
  // the first pass.
  for (const bool Leading : {true, false}) {
    if (!Leading && LeadingOnly)
      break;
    for (auto It = Snapshot.rbegin(); It != Snapshot.rend(); ++It)
      if (std::find(FDataSets.begin(), FDataSets.end(), *It) != FDataSets.end() &&
          (*It)->DisconnectsFirst() == Leading)
        KeepFirstFailure(Failure, [&] { (*It)->Disconnect(); });
  }
}

void TTolvanDatabase::DisconnectLeadingDataSets() {
  TSessionCriticalSectionHold Hold;
  // FClosing is saved and restored, so a call nested inside Close leaves it true.
  const bool WasClosing = FClosing;
  FClosing = true;
  std::exception_ptr Failure;
  DisconnectDataSets(true, Failure);
  FClosing = WasClosing;
  if (Failure)
    std::rethrow_exception(Failure);
}

void TTolvanDatabase::CloseDataSets() {
  TSessionCriticalSectionHold Hold;
  // The releases of the disconnecting datasets only count down: none may close or free this
  // database under the loop.
  const bool WasClosing = FClosing;
  FClosing = true;
  std::exception_ptr Failure;
  DisconnectDataSets(false, Failure);
  // A dataset that stays listed (it still holds another use reason) would keep the database
  // pointer after the database went: it is cut loose without a release.
  const std::vector<TTolvanDatabaseClient*> Left = std::move(FDataSets);
  FDataSets.clear();
  // Newest datasets are cut loose first.
  for (auto It = Left.rbegin(); It != Left.rend(); ++It)
    (*It)->ForgetDatabase();
  FClosing = WasClosing;
  if (Failure)
    std::rethrow_exception(Failure);
}

void TTolvanDatabase::CheckOffered(TTolvanDatabaseOperation Operation) const {
  // The error names the operation and the current release.
  if (!DatabaseRoutines->Offers(Operation))
    DatabaseError(Format(SNotInRelease, OperationName(Operation), Release().Name), this);
}

void TTolvanDatabase::CheckInactive() {
  if (Connected())
    DatabaseError(SOperationOnOpenDatabase, this);
}

// At design time a connected database is closed quietly, and otherwise the call raises.
void TTolvanDatabase::EnsureDisconnected() {
  if (Connected() && (ComponentState() & csDesigning))
    Close();
  else
    CheckInactive();
}

// Only temporary databases may have an empty name.
void TTolvanDatabase::CheckDatabaseName() {
  if (FDatabaseName.empty() && !FTemporary)
    DatabaseError(SDatabaseNameMissing, this);
}

void TTolvanDatabase::CheckUniqueName(std::string_view Name) {
  // No check is made when the database was dropped by SQL, the name is empty or there is no
  // session.
  if (FDroppedBySQL || Name.empty() || !FSession)
    return;
  TSessionCriticalSectionHold Hold;
  TTolvanDatabase* Other = FSession->FindDatabaseByName(Name);
  // Two databases that both share handles may use the same name.
  if (!Other || Other == this || (Other->FHandleShared && FHandleShared))
    return;
  // An idle temporary database gives up the name by being freed. Any other holder of the name
  // raises SOperationOnOpenDatabase.
  if (Other->FTemporary && Other->FUseCount == 0) {
    Other->Free();
    return;
  }
  DatabaseError(SOperationOnOpenDatabase, this);
}

void TTolvanDatabase::LinkSession(bool Strict) {
  // A strict link uses GetSession and also activates the session. Otherwise FindSession is used,
  // and a null result keeps the current session.
  TTolvanSession* Found =
      Strict ? SessionList().GetSession(FSessionName) : SessionList().FindSession(FSessionName);
  if (Found && Found != FSession)
    JoinSession(Found, true);
  if (Strict && FSession)
    FSession->SetActive(true);
}

// The move between sessions happens under the critical section. The name check follows, and on a
// clash the database name is cleared before the rethrow.
void TTolvanDatabase::JoinSession(TTolvanSession* Session, bool CheckName) {
  if (Session == FSession)
    return;
  {
    TSessionCriticalSectionHold Hold;
    if (FSession)
      FSession->RemoveDatabase(this);
    FSession = Session;
    FSessionName = Session->SessionName();
    Session->AddDatabase(this);
  }
  if (!CheckName)
    return;
  try {
    CheckUniqueName(FDatabaseName);
  } catch (...) {
    FDatabaseName.clear();
    throw;
  }
}

// Drops the pointer without RemoveDatabase, for a session that is already going away.
void TTolvanDatabase::ForgetSession(bool ClearName) noexcept {
  FSession = nullptr;
  if (ClearName)
    FSessionName.clear();
}

void TTolvanDatabase::AfterLoading() {
  TComponent::AfterLoading();
  // Applies the connected state recorded while loading.
  if (FStreamedConnected)
    Open();
  else
    LinkSession(false);
}

void TTolvanDatabase::OwnerNotification(TComponent* Component, TOperation Operation) {
  TComponent::OwnerNotification(Component, Operation);
  // Reacts only to the removal of its own session, and never to the default session.
  if (Operation != opRemove || Component != FSession || !FSession || FSession->IsDefault())
    return;
  DatabaseRoutines->SessionDestroyed(*this);
}

void TTolvanDatabase::BeforeDestruction() {
  std::exception_ptr Failure;
  // A close failure is kept so that the datasets are still cut loose, the session is left and base
  // destruction runs.
  KeepFirstFailure(Failure, [&] { Close(); });
  {
    TSessionCriticalSectionHold Hold;
    const std::vector<TTolvanDatabaseClient*> Left = std::move(FDataSets);
    FDataSets.clear();
    for (TTolvanDatabaseClient* C : Left)
      C->ForgetDatabase();
  }
  if (FSession) {
    FSession->RemoveDatabase(this);
    FSession = nullptr;
  }
  KeepFirstFailure(Failure, [&] { TComponent::BeforeDestruction(); });
  if (Failure)
    std::rethrow_exception(Failure);
}

// --- events
// ---------------------------------------------------------------------------------------------

void TTolvanDatabase::FireBeforeInsertRecord(TTolvanDataSet* Sender, const AnsiString& TableName,
                                             TTolvanArrayOfTTolvanVariant Values, bool& Abort) {
  // Abort is reset first, so with no handler assigned the change goes ahead. The other Before
  // events do the same.
  Abort = false;
  if (FBeforeInsertRecord)
    FBeforeInsertRecord(Sender, TableName, Values, Abort);
}

// The After events call their handler only when one is assigned.
void TTolvanDatabase::FireAfterInsertRecord(TTolvanDataSet* Sender, const AnsiString& TableName,
                                            TTolvanArrayOfTTolvanVariant Values) {
  if (FAfterInsertRecord)
    FAfterInsertRecord(Sender, TableName, Values);
}

void TTolvanDatabase::FireBeforeUpdateRecord(TTolvanDataSet* Sender, const AnsiString& TableName,
                                             TTolvanArrayOfTTolvanVariant OldValues,
                                             TTolvanArrayOfTTolvanVariant NewValues, bool& Abort) {
  Abort = false;
  if (FBeforeUpdateRecord)
    FBeforeUpdateRecord(Sender, TableName, OldValues, NewValues, Abort);
}

void TTolvanDatabase::FireAfterUpdateRecord(TTolvanDataSet* Sender, const AnsiString& TableName,
                                            TTolvanArrayOfTTolvanVariant OldValues,
                                            TTolvanArrayOfTTolvanVariant NewValues) {
  if (FAfterUpdateRecord)
    FAfterUpdateRecord(Sender, TableName, OldValues, NewValues);
}

void TTolvanDatabase::FireBeforeDeleteRecord(TTolvanDataSet* Sender, const AnsiString& TableName,
                                             TTolvanArrayOfTTolvanVariant Values, bool& Abort) {
  Abort = false;
  if (FBeforeDeleteRecord)
    FBeforeDeleteRecord(Sender, TableName, Values, Abort);
}

void TTolvanDatabase::FireAfterDeleteRecord(TTolvanDataSet* Sender, const AnsiString& TableName,
                                            TTolvanArrayOfTTolvanVariant Values) {
  if (FAfterDeleteRecord)
    FAfterDeleteRecord(Sender, TableName, Values);
}

void TTolvanDatabase::FireBeforeExecuteSQL(TTolvanQuery* Sender, bool& Abort) {
  // Same reset as the record events: with no handler, the statement is not aborted.
  Abort = false;
  if (FBeforeExecuteSQL)
    FBeforeExecuteSQL(Sender, Abort);
}

void TTolvanDatabase::FireAfterExecuteSQL(TTolvanQuery* Sender) {
  if (FAfterExecuteSQL)
    FAfterExecuteSQL(Sender);
}

} // namespace tolvan
