/*
 * The base session's default operations and its table of named sequence values. Each optional
 * operation left unoverridden raises a "not supported" error with its own code. The named values
 * live in a map that the session's lock guards; the free functions find, add or update entries
 * while holding that lock.
 */
#include "schema/TolvanSession.h"

#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"

namespace tolvan {

TTolvanBaseSession::~TTolvanBaseSession() = default;

void TTolvanBaseSession::CreateDatabase() {
  throw ETolvanException::Create(10888, SOperationNotSupported);
}

void TTolvanBaseSession::ReservedOperation3() {
  throw ETolvanException::Create(10889, SOperationNotSupported);
}

void TTolvanBaseSession::ReservedOperation4(std::string_view) {
  throw ETolvanException::Create(10890, SOperationNotSupported);
}

int32_t TTolvanBaseSession::NamedObjectCount() const {
  std::lock_guard<TPlatformLock> Guard(FNamedObjectsLock);
  return static_cast<int32_t>(FNamedObjects.size());
}

TTolvanSessionNamedObjectSequenceValue* FindSessionNamedObject(const TTolvanBaseSession& Session,
                                                               std::string_view Name) {
  // The pointer is returned after the lock is released. It stays usable because the map owns each
  // object through a unique_ptr, so inserting other names never moves it.
  std::lock_guard<TPlatformLock> Guard(Session.FNamedObjectsLock);
  auto It = Session.FNamedObjects.find(Name);
  return It == Session.FNamedObjects.end() ? nullptr : It->second.get();
}

void SetSessionSequenceValue(TTolvanBaseSession& Session, std::string_view Name, int64_t Value) {
  std::lock_guard<TPlatformLock> Guard(Session.FNamedObjectsLock);
  auto It = Session.FNamedObjects.find(Name);
  // An existing object is updated in place rather than replaced, so a pointer obtained earlier
  // sees the new value through the atomic.
  if (It != Session.FNamedObjects.end()) {
    It->second->SetValue(Value);
    return;
  }
  // The key is built as its own AnsiString because Name is only a view and may not outlive this
  // call.
  Session.FNamedObjects.emplace(
      AnsiString(Name), std::make_unique<TTolvanSessionNamedObjectSequenceValue>(Name, Value));
}

} // namespace tolvan
