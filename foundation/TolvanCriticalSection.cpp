/*
 * Keeps the read/write lock's bookkeeping under one guard mutex: a list of holder threads with
 * per-thread entry counts, and FState, which is the number of reading threads or -1 for a writer.
 * Each entry reports to the lock-order checker before it takes the guard. Each EndAccess reports
 * one release, whether or not it frees the lock. Blocked threads wait on FChanged, which the last
 * exit of a holder notifies.
 */
#include "foundation/TolvanCriticalSection.h"

#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"

namespace tolvan {

void TTolvanReadWriteThreadSync::SetOwner(const void* Owner, std::string_view OwnerClassName) {
  FOwner = Owner;
  FOwnerName = Owner ? std::string(OwnerClassName) : std::string("NULL Pointer");
}

int TTolvanReadWriteThreadSyncByCriticalSections::FindHolder(uint32_t Thread) const {
  for (size_t I = 0; I < FHolders.size(); ++I)
    if (FHolders[I].Thread == Thread)
      return static_cast<int>(I);
  return -1;
}

template <class P>
void TTolvanReadWriteThreadSyncByCriticalSections::WaitUntil(std::unique_lock<std::mutex>& G,
                                                             P Ready) {
  if (Ready())
    return;
  ++FWaiters;
  FChanged.wait(G, Ready);
  --FWaiters;
}

void TTolvanReadWriteThreadSyncByCriticalSections::BeginRead() {
  OrderAcquire();
  uint32_t T = GetCurrentThreadId();
  std::unique_lock G(FGuard);
  int H = FindHolder(T);
  if (H >= 0) {
    ++FHolders[H].Count;
    return;
  }
  // A new reader waits only while a writer holds the lock (FState -1); threads that are waiting to
  // write do not hold it back.
  WaitUntil(G, [&] { return FState >= 0; });
  FHolders.push_back({T, 1});
  ++FState;
}

void TTolvanReadWriteThreadSyncByCriticalSections::BeginWrite() {
  OrderAcquire();
  try {
    EnterWrite();
  } catch (...) {
    OrderRelease();
    throw;
  }
}

void TTolvanReadWriteThreadSyncByCriticalSections::EnterWrite() {
  uint32_t T = GetCurrentThreadId();
  std::unique_lock G(FGuard);
  int H = FindHolder(T);
  if (H >= 0) {
    if (FHolders.size() > 1) {
      // A reader that must wait for the others to leave. If another reader already waits for
      // the same, each would wait for the other for ever.
      if (FUpgrading != 0 && FUpgrading != T)
        throw ETolvanException::CreateFmt(11637, SLockUpgradeDeadlock, OwnerName());
      FUpgrading = T;
      WaitUntil(G, [&] { return FHolders.size() == 1; });
      FUpgrading = 0;
      // The other readers were erased while this thread waited, so its old index may now point
      // past the end or at another entry.
      H = FindHolder(T);
    }
    // The sole holder turns into the writer while keeping its count. FState returns to 0 only when
    // that count reaches zero, at its last EndAccess.
    FState = -1;
    ++FHolders[H].Count;
    return;
  }
  WaitUntil(G, [&] { return FState == 0; });
  FState = -1;
  FHolders.push_back({T, 1});
}

void TTolvanReadWriteThreadSyncByCriticalSections::EndAccess() {
  uint32_t T = GetCurrentThreadId();
  std::unique_lock G(FGuard);
  int H = FindHolder(T);
  if (H < 0)
    throw ETolvanException::CreateFmt(11638, SInvalidItemNumber, T, static_cast<int32_t>(FHolders.size()));
  // A nested exit keeps the thread listed; FState changes only when its count reaches zero.
  if (--FHolders[H].Count > 0) {
    OrderRelease();
    return;
  }
  FHolders.erase(FHolders.begin() + H);
  // A writer's -1 becomes 0 and a reader's count drops by one, so 3 readers become 2.
  if (FState <= 0)
    FState = 0;
  else
    --FState;
  const bool Wake = FWaiters > 0;
  // Unlocking before the notify lets woken threads take the guard at once instead of blocking on
  // it again.
  G.unlock();
  if (Wake)
    FChanged.notify_all();
  OrderRelease();
}

int32_t TTolvanReadWriteThreadSyncByCriticalSections::State() const {
  std::lock_guard G(FGuard);
  return FState;
}

int TTolvanReadWriteThreadSyncByCriticalSections::HolderCount() const {
  std::lock_guard G(FGuard);
  return static_cast<int>(FHolders.size());
}

void TTolvanReadWriteThreadSyncBySingleCriticalSection::EndAccess() {
  if (FHolder.load(std::memory_order_relaxed) != GetCurrentThreadId())
    throw ETolvanException::CreateFmt(11638, SInvalidItemNumber, GetCurrentThreadId(), 0);
  // The holder is cleared before Leave: once the lock is left, another thread may enter and store
  // its own id, which a later clear would wipe out.
  if (--FDepth == 0)
    FHolder.store(0, std::memory_order_relaxed);
  FLock.Leave();
  OrderRelease();
}

} // namespace tolvan
