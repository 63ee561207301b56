/*
 * Serializes session work through one process-wide critical section with a per-thread entry depth,
 * keeps the default session's engine context and the current one, and holds the installed session
 * list, which registers sessions, names and numbers them and tears them down. The list's own lock
 * guards its sessions and default, while the critical section guards each session's databases, the
 * auto numbers and the global context. A session activates by creating an engine context, with the
 * default session owning the global one and any other session activating the default first and
 * making its own. Deactivation disconnects leading datasets before any database closes or is
 * freed, and the default session first does so for every other session.
 */
#include "components/TolvanSession.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>

#include "classlib/DBConsts.h"
#include "classlib/Format.h"
#include "classlib/SysUtils.h"
#include "components/TolvanDatabase.h"
#include "components/TolvanDatabaseRoutines.h"
#include "foundation/TolvanCriticalSection.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanLockOrder.h"
#include "foundation/TolvanMessages.h"
#include "platform/TolvanPlatform.h"
#include "schema/TolvanSession.h"

namespace tolvan {

// --- the critical section ------------------------------------------------------------------------

namespace {

// Constructed on first use in static storage and never destroyed: a thread still leaving the
// section during process exit finds it intact.
alignas(TTolvanReadWriteThreadSyncBySingleCriticalSection) unsigned char SectionStorage[sizeof(
    TTolvanReadWriteThreadSyncBySingleCriticalSection)];

// Counts this thread's nested entries into the section; zero means the thread is outside it.
thread_local int32_t SectionDepth = 0;

} // namespace

TTolvanReadWriteThreadSyncBySingleCriticalSection& SessionCriticalSection() noexcept {
  // Placement new into the static buffer, with no matching destructor call, keeps the section
  // alive past static destruction.
  static TTolvanReadWriteThreadSyncBySingleCriticalSection* const Section =
      new (SectionStorage) TTolvanReadWriteThreadSyncBySingleCriticalSection();
  return *Section;
}

int32_t SessionCriticalSectionDepth() noexcept { return SectionDepth; }

void EnterSessionCriticalSection() {
  // The lock-order check runs only on the outermost entry, so nested entries by the same thread
  // pass without it.
  if (SectionDepth == 0)
    LockOrderCheckOuter("sessions' critical section");
  SessionCriticalSection().BeginWrite();
  // Raised after BeginWrite returns, so a failing BeginWrite leaves the depth unchanged.
  ++SectionDepth;
}

void LeaveSessionCriticalSection() {
  SessionCriticalSection().EndAccess();
  --SectionDepth;
}

// --- engine contexts
// ------------------------------------------------------------------------------

namespace {

// Written only by the create and free functions; readers check GlobalContextFlag first.
TTolvanEngineContext GlobalContext; // guarded by the critical section
std::atomic<bool> GlobalContextFlag{false};
std::atomic<TTolvanSessionComponentManager*> CurrentContext{nullptr};

// The compare-exchange clears the current context only while it still points at Context, so a
// context made current by someone else is left alone.
void ForgetCurrent(const TTolvanSessionComponentManager* Context) noexcept {
  TTolvanSessionComponentManager* Expected = const_cast<TTolvanSessionComponentManager*>(Context);
  CurrentContext.compare_exchange_strong(Expected, nullptr, std::memory_order_acq_rel);
}

std::atomic<TTolvanSessionList*> InstalledList{nullptr};

[[noreturn]] void RaiseNotInitialized() {
  throw ETolvanException::Create(ErrEngineNotInitialized, SEngineNotInitialized);
}

} // namespace

void CreateGlobalEngineContext() {
  // Idempotent: a second call while the flag is set keeps the existing context.
  if (GlobalContextFlag.load(std::memory_order_acquire))
    return;
  GlobalContext = std::make_unique<TTolvanSessionComponentManager>();
  GlobalContextFlag.store(true, std::memory_order_release);
}

void FreeGlobalEngineContext() noexcept {
  if (!GlobalContextFlag.load(std::memory_order_acquire))
    return;
  // The flag drops before the context is freed, so GetEngineContext raises rather than handing out
  // a pointer about to dangle.
  GlobalContextFlag.store(false, std::memory_order_release);
  ForgetCurrent(GlobalContext.get());
  GlobalContext.reset();
}

TTolvanSessionComponentManager* GetEngineContext() {
  if (!GlobalContextFlag.load(std::memory_order_acquire))
    RaiseNotInitialized();
  return GlobalContext.get();
}

bool GlobalEngineContextExists() noexcept {
  return GlobalContextFlag.load(std::memory_order_acquire);
}

// Each call makes a fresh context that the caller owns; it is not made current.
TTolvanEngineContext CreateEngineContext() {
  return std::make_unique<TTolvanSessionComponentManager>();
}

void FreeEngineContext(TTolvanEngineContext& Context) noexcept {
  ForgetCurrent(Context.get());
  Context.reset();
}

void SetCurrentEngineContext(TTolvanSessionComponentManager* Context) noexcept {
  CurrentContext.store(Context, std::memory_order_release);
}

TTolvanSessionComponentManager* CurrentEngineContext() noexcept {
  return CurrentContext.load(std::memory_order_acquire);
}

// --- the session list
// -----------------------------------------------------------------------------

TTolvanSessionList& SessionList() {
  TTolvanSessionList* L = InstalledList.load(std::memory_order_acquire);
  if (!L)
    RaiseNotInitialized();
  return *L;
}

TTolvanSession* DefaultSession() {
  TTolvanSession* S = SessionList().DefaultSession();
  if (!S)
    RaiseNotInitialized();
  return S;
}

bool SessionListExists() noexcept {
  return InstalledList.load(std::memory_order_acquire) != nullptr;
}

// Returns the list installed before, which the caller then owns; passing null uninstalls.
TTolvanSessionList* InstallSessionList(TTolvanSessionList* List) noexcept {
  return InstalledList.exchange(List, std::memory_order_acq_rel);
}

TTolvanSessionList::TTolvanSessionList() : FLock(std::make_unique<TPlatformLock>()) {}

TTolvanSessionList::~TTolvanSessionList() = default;

void TTolvanSessionList::Add(TTolvanSession* Session) {
  std::lock_guard Guard(*FLock);
  FSessions.push_back(Session);
  Session->FListed = true;
  // Only the first session ever added becomes default: FHadSession stays true, so after the
  // default is removed no later session takes its place.
  if (!FHadSession) {
    FHadSession = true;
    FDefault = Session;
    Session->FIsDefault = true;
  }
}

void TTolvanSessionList::Remove(TTolvanSession* Session) noexcept {
  std::lock_guard Guard(*FLock);
  const auto It = std::find(FSessions.begin(), FSessions.end(), Session);
  if (It != FSessions.end())
    FSessions.erase(It);
  Session->FListed = false;
  // FIsDefault on the removed session is left as it was; only the list's pointer is cleared.
  if (FDefault == Session)
    FDefault = nullptr;
}

TTolvanSession* TTolvanSessionList::FindSession(std::string_view Name) {
  std::lock_guard Guard(*FLock);
  // An empty name answers the default session, which may be null once it has been removed.
  if (Name.empty())
    return FDefault;
  for (TTolvanSession* S : FSessions)
    if (AnsiSameText(S->FSessionName, Name))
      return S;
  return nullptr;
}

TTolvanSession* TTolvanSessionList::GetSession(std::string_view Name) {
  TTolvanSession* S = FindSession(Name);
  if (!S)
    throw ETolvanException::CreateFmt(ErrInvalidSessionName, SInvalidSessionName, Name);
  return S;
}

void TTolvanSessionList::CloseAll() {
  std::vector<TTolvanSession*> Taken;
  TTolvanSession* Default;
  {
    std::lock_guard Guard(*FLock);
    // Swapping under the lock empties the list at once, so later adds or finds see no session
    // while the teardown runs outside the lock.
    Taken.swap(FSessions);
    Default = FDefault;
    FDefault = nullptr;
    for (TTolvanSession* S : Taken)
      S->FListed = false;
  }
  std::exception_ptr Failure;
  // A query's statement may hold datasets in another session's databases (a result table in
  // the default session's): every query goes before any database closes.
  for (auto It = Taken.rbegin(); It != Taken.rend(); ++It)
    KeepFirstFailure(Failure, [&] { (*It)->DisconnectLeadingDataSets(); });
  // Each step keeps only the first failure and goes on, so one session's error does not leave the
  // others connected.
  if (Default)
    KeepFirstFailure(Failure, [&] { Default->DisconnectLeadingDataSets(); });
  for (auto It = Taken.rbegin(); It != Taken.rend(); ++It)
    KeepFirstFailure(Failure, [&] { (*It)->SetActive(false); });
  // Not wrapped: DetachForShutdown is noexcept.
  for (auto It = Taken.rbegin(); It != Taken.rend(); ++It)
    (*It)->DetachForShutdown();
  if (Default)
    KeepFirstFailure(Failure, [&] { Default->Free(); });
  if (Failure)
    std::rethrow_exception(Failure);
}

int32_t TTolvanSessionList::Count() {
  std::lock_guard Guard(*FLock);
  return int32_t(FSessions.size());
}

TTolvanSession* TTolvanSessionList::Sessions(int32_t I) {
  std::lock_guard Guard(*FLock);
  if (I < 0 || I >= int32_t(FSessions.size()))
    throw EListError(Format(SysConst::SListIndexError, I));
  return FSessions[size_t(I)];
}

// Reuses the lowest free number before growing; with slots [true, false, true] it answers 1, and
// with no slots it appends one and answers 0.
int32_t TTolvanSessionList::TakeAutoNumber() {
  TSessionCriticalSectionHold Hold;
  const auto It = std::find(FAutoNumbers.begin(), FAutoNumbers.end(), false);
  const size_t N = size_t(It - FAutoNumbers.begin());
  if (It == FAutoNumbers.end())
    FAutoNumbers.push_back(true);
  else
    *It = true;
  return int32_t(N);
}

// Negative numbers (none taken) and numbers past the table are ignored.
void TTolvanSessionList::GiveBackAutoNumber(int32_t Number) noexcept {
  if (Number < 0)
    return;
  TSessionCriticalSectionHold Hold;
  if (size_t(Number) < FAutoNumbers.size())
    FAutoNumbers[size_t(Number)] = false;
}

int32_t TTolvanSessionList::AutoNumbersInUse() {
  TSessionCriticalSectionHold Hold;
  return int32_t(std::count(FAutoNumbers.begin(), FAutoNumbers.end(), true));
}

void TTolvanSessionList::StoreSessionName(TTolvanSession& Session, std::string_view Name) {
  std::lock_guard Guard(*FLock);
  // Names are compared without case and the session itself is skipped; an empty name is stored
  // without any check.
  if (!Name.empty())
    for (TTolvanSession* S : FSessions)
      if (S != &Session && AnsiSameText(S->FSessionName, Name))
        DatabaseError(Format(SDuplicateSessionName, Name), &Session);
  Session.FSessionName = Name;
}

// --- the session component
// ------------------------------------------------------------------------

TTolvanSession* TTolvanSession::Create(TComponent* Owner) {
  return NewComponent<TTolvanSession>(Owner, Owner);
}

TTolvanSession::TTolvanSession(TComponent* Owner) {
  // Refuses a new session beside a session of the same owner that uses an automatic name.
  CheckAutoSessionNameAllowed(Owner, false, nullptr);
  SessionList().Add(this);
}

void TTolvanSession::CheckAutoSessionNameAllowed(TComponent* Owner, bool Enabling,
                                                 const TTolvanSession* Self) {
  if (!Owner)
    return;
  for (int32_t I = 0; I < Owner->ComponentCount(); ++I) {
    auto* Other = dynamic_cast<TTolvanSession*>(Owner->Components(I));
    if (!Other || Other == Self)
      continue;
    // While enabling, any other session on the owner refuses it; otherwise only one with an
    // automatic name does.
    if (Enabling)
      DatabaseError(SCannotEnableAutoSessionName, Self);
    if (Other->FAutoSessionName)
      DatabaseError(Format(SCannotAddSessionAutoSessionName, Other->Name()), Self);
  }
}

void TTolvanSession::CheckInactive() {
  if (Active())
    DatabaseError(SOperationOnActiveSession, this);
}

// --- locks

void TTolvanSession::Lock() {
  EnterSessionCriticalSection();
  ++FLockDepth;
  // An active session only becomes the current context; an inactive one is activated while the
  // section is already held.
  if (FEngineContext) {
    SetCurrentEngineContext(FEngineContext);
    return;
  }
  try {
    SetActive(true);
  } catch (...) {
    // Unlock undoes both the depth and the section entry taken above before the error goes on.
    Unlock();
    throw;
  }
}

void TTolvanSession::Unlock() {
  // The depth is read only by a thread inside the section.
  if (SectionDepth == 0 || FLockDepth <= 0)
    throw ETolvanException::CreateFmt(ErrSessionUnlock, SInvalidItemNumber,
                                      int32_t(GetCurrentThreadId()), SectionDepth);
  --FLockDepth;
  LeaveSessionCriticalSection();
}

void TTolvanSession::EnterGlobalLock() { EnterSessionCriticalSection(); }

void TTolvanSession::LeaveGlobalLock() { LeaveSessionCriticalSection(); }

// --- activation

void TTolvanSession::SetActive(bool Value) {
  if (ComponentState() & csLoading) {
    // While loading, the value is kept and applied by AfterLoading once the properties are read.
    FStreamedActive = Value;
    return;
  }
  TSessionCriticalSectionHold Hold;
  if (Value != Active())
    ChangeActiveState(Value);
}

void TTolvanSession::ChangeActiveState(bool Value) {
  if (Value) {
    // The startup handler runs before the name check, so it may still supply the session name.
    if (FOnStartup)
      FOnStartup(this);
    if (FSessionName.empty())
      DatabaseError(SSessionNameMissing, this);
    if (!FIsDefault) {
      // A non-default session needs the default active first, then works in an engine context of
      // its own.
      DefaultSession()->SetActive(true);
      FOwnContext = CreateEngineContext();
      FEngineContext = FOwnContext.get();
    } else {
      CreateGlobalEngineContext();
      FEngineContext = GetEngineContext();
    }
    return;
  }
  // Every database is visited even when one fails; the session ends inactive either way.
  SetCurrentEngineContext(FEngineContext);
  std::exception_ptr Failure;
  // Every session's statements keep their results in the default session's databases: when it
  // goes, the queries of every session go first, with their statements' datasets.
  if (IsDefault()) {
    TTolvanSessionList& List = SessionList();
    for (int32_t I = List.Count() - 1; I >= 0; --I)
      if (TTolvanSession* S = List.Sessions(I); S != this)
        KeepFirstFailure(Failure, [&] { S->DisconnectLeadingDataSets(); });
  }
  KeepFirstFailure(Failure, [&] { DisconnectLeadingDataSets(); });
  // The walk goes over a copy and skips databases that left the live list meanwhile, as freeing
  // one database can remove others.
  const std::vector<TTolvanDatabase*> Snapshot = FDatabases;
  for (auto It = Snapshot.rbegin(); It != Snapshot.rend(); ++It) {
    TTolvanDatabase* D = *It;
    if (std::find(FDatabases.begin(), FDatabases.end(), D) == FDatabases.end())
      continue;
    if (D->Temporary())
      KeepFirstFailure(Failure, [&] {
        // A database already being destroyed is not freed a second time.
        if (!(D->ComponentState() & csDestroying))
          D->Free();
      });
    else
      KeepFirstFailure(Failure, [&] { D->Close(); });
  }
  if (FIsDefault) {
    FreeGlobalEngineContext();
  } else {
    FreeEngineContext(FOwnContext);
    TTolvanSession* Default = SessionListExists() ? SessionList().DefaultSession() : nullptr;
    // A non-default session hands the current context back to the default session, or to none when
    // no list or default exists.
    SetCurrentEngineContext(Default ? Default->EngineContext() : nullptr);
  }
  FEngineContext = nullptr;
  if (Failure)
    std::rethrow_exception(Failure);
}

void TTolvanSession::AfterLoading() {
  TComponent::AfterLoading();
  if (FAutoSessionName)
    PropagateSessionName();
  if (FStreamedActive)
    SetActive(true);
}

// --- names

void TTolvanSession::SetSessionName(std::string_view Value) {
  // With an automatic name only UpdateAutoSessionName, through FRenaming, may set the name.
  if (FAutoSessionName && !FRenaming)
    DatabaseError(SCannotModifySessionName, this);
  CheckInactive();
  SessionList().StoreSessionName(*this, Value);
}

void TTolvanSession::SetAutoSessionName(bool Value) {
  if (Value == FAutoSessionName)
    return;
  if (Value) {
    CheckInactive();
    CheckAutoSessionNameAllowed(Owner(), true, this);
    // Cleared first, so a failing TakeAutoNumber leaves no number to give back.
    FAutoNumber = -1;
    FAutoNumber = SessionList().TakeAutoNumber();
    try {
      UpdateAutoSessionName();
    } catch (...) {
      SessionList().GiveBackAutoNumber(FAutoNumber);
      FAutoNumber = -1;
      throw;
    }
  } else {
    if (SessionListExists())
      SessionList().GiveBackAutoNumber(FAutoNumber);
    FAutoNumber = -1;
  }
  FAutoSessionName = Value;
}

void TTolvanSession::UpdateAutoSessionName() {
  FRenaming = true;
  try {
    // Numbers are shown from one: a component named Session1 with number 0 gets Session1_1.
    SetSessionName(Format("%s_%d", Name(), FAutoNumber + 1));
  } catch (...) {
    FRenaming = false;
    throw;
  }
  FRenaming = false;
  PropagateSessionName();
}

void TTolvanSession::Rename(const AnsiString& NewName) {
  TComponent::Rename(NewName);
  if (FAutoSessionName)
    UpdateAutoSessionName();
}

// Owned database clients and databases whose session name differs, ignoring case, are given this
// session's name.
void TTolvanSession::PropagateSessionName() {
  TComponent* O = Owner();
  if (!O)
    return;
  for (int32_t I = 0; I < O->ComponentCount(); ++I) {
    TComponent* C = O->Components(I);
    if (auto* Client = dynamic_cast<TTolvanDatabaseClient*>(C)) {
      if (!AnsiSameText(Client->SessionName(), FSessionName))
        Client->SetSessionName(FSessionName);
    } else if (auto* D = dynamic_cast<TTolvanDatabase*>(C)) {
      if (!AnsiSameText(D->SessionName(), FSessionName))
        D->SetSessionName(FSessionName);
    }
  }
}

void TTolvanSession::OwnerNotification(TComponent* Component, TOperation Operation) {
  TComponent::OwnerNotification(Component, Operation);
  if (Component == this)
    return;
  // A removed database leaves the list; insertions are handled below only for an automatic name
  // and the same owner.
  if (Operation == opRemove) {
    if (auto* D = dynamic_cast<TTolvanDatabase*>(Component))
      RemoveDatabase(D);
    return;
  }
  if (!FAutoSessionName || !Owner() || Component->Owner() != Owner())
    return;
  if (auto* Client = dynamic_cast<TTolvanDatabaseClient*>(Component))
    Client->SetSessionName(FSessionName);
  else if (auto* D = dynamic_cast<TTolvanDatabase*>(Component))
    D->JoinSession(this, false); // a new database is "MEMORY" beside any other
}

// --- databases

TTolvanDatabase* TTolvanSession::OpenDatabase(std::string_view Name, TComponent* Owner) {
  // The session stays locked while the database is found, or made, and opened.
  TSessionLockHold Hold(*this);
  return DatabaseRoutines->OpenFoundOrNew(*this, FindDatabase(Name, Owner), Name);
}

void TTolvanSession::CloseDatabase(TTolvanDatabase* Database) {
  if (!Database)
    return;
  TSessionCriticalSectionHold Hold;
  // Each open counts one use; only the last close acts, and not for a database kept connected or
  // already closing.
  if (Database->FUseCount > 0)
    --Database->FUseCount;
  if (Database->FUseCount > 0 || Database->FKeepConnection || Database->FClosing)
    return;
  if (!Database->FTemporary)
    Database->Close();
  else if (!(Database->ComponentState() & csDestroying))
    Database->Free();
}

namespace {

// Whether the session's lookups see D. A new database joins the default session until it links
// to the session it names; while it names another, the default session's datasets and
// databases, on whatever thread, neither find it nor clash with its name: it belongs to that
// other session and its thread. Inside the critical section, which guards the names.
bool Keeps(const TTolvanSession& Session, const TTolvanDatabase& D) noexcept {
  // A non-default session sees all its databases; the default sees only those naming no session or
  // naming it.
  return !Session.IsDefault() || D.SessionName().empty() ||
         AnsiSameText(D.SessionName(), Session.SessionName());
}

} // namespace

TTolvanDatabase* TTolvanSession::FindDatabaseByName(std::string_view Name) {
  TSessionCriticalSectionHold Hold;
  for (TTolvanDatabase* D : FDatabases)
    if (Keeps(*this, *D) && (!D->FDatabaseName.empty() || D->FTemporary) &&
        AnsiSameText(D->FDatabaseName, Name))
      return D;
  return nullptr;
}

TTolvanDatabase* TTolvanSession::FindDatabase(std::string_view Name, TComponent* Component) {
  TSessionCriticalSectionHold Hold;
  // A database of the given owner that shares its handle wins; otherwise the search by name runs,
  // its hold nesting in this one.
  if (Component)
    for (TTolvanDatabase* D : FDatabases)
      if (Keeps(*this, *D) && D->Owner() == Component && D->FHandleShared &&
          AnsiSameText(D->FDatabaseName, Name))
        return D;
  return FindDatabaseByName(Name);
}

std::shared_ptr<TTolvanBaseSession> TTolvanSession::FindSharedHandle(std::string_view Name) {
  TSessionCriticalSectionHold Hold;
  for (TTolvanDatabase* D : FDatabases)
    if (Keeps(*this, *D) && D->Connected() && D->FHandleShared &&
        AnsiSameText(D->FDatabaseName, Name))
      return D->FEngineSession;
  return nullptr;
}

void TTolvanSession::AddDatabase(TTolvanDatabase* Database) {
  TSessionCriticalSectionHold Hold;
  // Adding a database already listed does nothing.
  if (std::find(FDatabases.begin(), FDatabases.end(), Database) == FDatabases.end())
    FDatabases.push_back(Database);
}

void TTolvanSession::RemoveDatabase(TTolvanDatabase* Database) noexcept {
  TSessionCriticalSectionHold Hold;
  const auto It = std::find(FDatabases.begin(), FDatabases.end(), Database);
  if (It != FDatabases.end())
    FDatabases.erase(It);
}

int32_t TTolvanSession::DatabaseCount() {
  TSessionCriticalSectionHold Hold;
  return int32_t(FDatabases.size());
}

TTolvanDatabase* TTolvanSession::Databases(int32_t I) {
  TSessionCriticalSectionHold Hold;
  if (I < 0 || I >= int32_t(FDatabases.size()))
    throw EListError(Format(SysConst::SListIndexError, I));
  return FDatabases[size_t(I)];
}

// --- teardown

void TTolvanSession::DisconnectLeadingDataSets() {
  TSessionCriticalSectionHold Hold;
  std::exception_ptr Failure;
  const std::vector<TTolvanDatabase*> Snapshot = FDatabases;
  // Reverse order over a copy, skipping databases removed by an earlier step; the first failure is
  // rethrown after all are visited.
  for (auto It = Snapshot.rbegin(); It != Snapshot.rend(); ++It)
    if (std::find(FDatabases.begin(), FDatabases.end(), *It) != FDatabases.end())
      KeepFirstFailure(Failure, [&] { (*It)->DisconnectLeadingDataSets(); });
  if (Failure)
    std::rethrow_exception(Failure);
}

void TTolvanSession::DetachForShutdown() noexcept {
  TSessionCriticalSectionHold Hold;
  const std::vector<TTolvanDatabase*> Attached = std::move(FDatabases);
  // Clearing after the move leaves the member surely empty rather than in a moved-from state.
  FDatabases.clear();
  for (TTolvanDatabase* D : Attached)
    D->ForgetSession(false);
  FListed = false;
}

void TTolvanSession::BeforeDestruction() {
  std::exception_ptr Failure;
  KeepFirstFailure(Failure, [&] { SetActive(false); });
  // Only a session still listed, while a list exists, is removed and gives back its number.
  if (FListed && SessionListExists()) {
    SessionList().Remove(this);
    SessionList().GiveBackAutoNumber(FAutoNumber);
  }
  FAutoNumber = -1;
  // Databases that stay attached forget this session; those it owns go with it.
  {
    TSessionCriticalSectionHold Hold;
    const std::vector<TTolvanDatabase*> Attached = std::move(FDatabases);
    // Clearing after the move leaves the member surely empty rather than in a moved-from state.
    FDatabases.clear();
    for (TTolvanDatabase* D : Attached)
      if (D->Owner() != this)
        DatabaseRoutines->SessionDestroyed(*D);
  }
  KeepFirstFailure(Failure, [&] { TComponent::BeforeDestruction(); });
  if (Failure)
    std::rethrow_exception(Failure);
}

} // namespace tolvan
