/*
 * Builds and tears down the component layer's process-wide state: the dataset registry behind an
 * atomic pointer, the storage layer, the session list with its default session, and the expression
 * services. Setup publishes the registry and session list only once the default session exists,
 * and undoes storage and the list if creating that session throws. Teardown runs in reverse and
 * rethrows its first failure after every step has run. Existence is judged by the session list
 * alone.
 */
#include "components/TolvanComponentStartup.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "classlib/Components.h"
#include "classlib/Format.h"
#include "classlib/SysUtils.h"
#include "components/TolvanComponentServices.h"
#include "components/TolvanDataSetRegistry.h"
#include "components/TolvanSession.h"
#include "foundation/TolvanRelease.h"
#include "storage/TolvanDatabaseData.h"

namespace tolvan {

namespace {

// Null outside start-up and shutdown, so RegisterDataSet and UnregisterDataSet do nothing then.
std::atomic<TTolvanDataSetRegistry*> DataSets{nullptr};

} // namespace

void TTolvanDataSetRegistry::Add(TTolvanDatabaseClient* DataSet) {
  std::lock_guard Guard(FLock);
  FDataSets.insert(DataSet);
}

void TTolvanDataSetRegistry::Remove(TTolvanDatabaseClient* DataSet) noexcept {
  std::lock_guard Guard(FLock);
  FDataSets.erase(DataSet);
}

int32_t TTolvanDataSetRegistry::Count() {
  std::lock_guard Guard(FLock);
  return int32_t(FDataSets.size());
}

TTolvanDataSetRegistry* DataSetRegistry() noexcept {
  // The acquire load pairs with the release store in InitComponentRegistries, so a caller sees the
  // registry fully built.
  return DataSets.load(std::memory_order_acquire);
}

void RegisterDataSet(TTolvanDatabaseClient* DataSet) {
  if (TTolvanDataSetRegistry* R = DataSetRegistry())
    R->Add(DataSet);
}

void UnregisterDataSet(TTolvanDatabaseClient* DataSet) noexcept {
  if (TTolvanDataSetRegistry* R = DataSetRegistry())
    R->Remove(DataSet);
}

bool ComponentRegistriesExist() noexcept { return SessionListExists(); }

void InitComponentRegistries() {
  if (ComponentRegistriesExist())
    return;
  // Made before anything is installed, so a failed allocation leaves nothing to undo.
  auto Registry = std::make_unique<TTolvanDataSetRegistry>();
  StorageStartup();
  auto List = std::make_unique<TTolvanSessionList>();
  InstallSessionList(List.get());
  try {
    TTolvanSession* Default = TTolvanSession::Create(nullptr);
    Default->SetSessionName(DefaultSessionName);
  } catch (...) {
    // The failed session may already sit in the list, so it is freed before the list is
    // uninstalled and deleted.
    if (TTolvanSession* Made = List->DefaultSession())
      Made->Free();
    InstallSessionList(nullptr);
    StorageShutdown();
    throw;
  }
  // Ownership is released only on success; on a throw, the unique_ptrs delete the list and the
  // registry.
  List.release();
  DataSets.store(Registry.release(), std::memory_order_release);
  RegisterExprServices(&ComponentServices());
}

void FreeComponentRegistries() {
  if (!ComponentRegistriesExist())
    return;
  // Expressions made later find no services rather than services over freed sessions.
  if (IExprServices* Previous = RegisterExprServices(nullptr);
      Previous && Previous != &ComponentServices())
    RegisterExprServices(Previous);
  std::exception_ptr Failure;
  TTolvanSessionList* List = &SessionList();
  // Keeps the first exception and carries on, so the later steps still release their objects.
  KeepFirstFailure(Failure, [&] { List->CloseAll(); });
  InstallSessionList(nullptr);
  delete List;
  {
    TSessionCriticalSectionHold Hold;
    FreeGlobalEngineContext();
  }
  StorageShutdown();
  // The exchange clears the pointer first, so DataSetRegistry answers null before the registry is
  // deleted.
  delete DataSets.exchange(nullptr, std::memory_order_acq_rel);
  if (Failure)
    std::rethrow_exception(Failure);
}

TComponentRegistriesScope::~TComponentRegistriesScope() {
  try {
    FreeComponentRegistries();
  } catch (...) {
    ApplicationHandleException(std::current_exception());
  }
}

AnsiString GetEngineVersion() {
  TFormatSettings Settings = FormatSettings();
  // A period whatever the locale, so release 3.9 gives "3.90 ".
  Settings.DecimalSeparator = '.';
  return FloatToStrF(Release().EngineVersion, TFloatFormat::ffFixed, 3, 2, Settings) + " ";
}

} // namespace tolvan
