// TolvanTestHook.h: a process-wide hook through which a test steps into an operation (to fail a
// step, or to run another session's write at a chosen moment). Production code leaves it empty.
//
// Threads: Set and Get may run on any threads; Get hands out a copy taken under the lock, so a
// concurrent Set never tears the hook being called. An empty hook costs its caller one relaxed
// atomic load.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace tolvan {

template <class F> class TTolvanTestHook {
public:
  void Set(F Hook) {
    std::lock_guard<std::mutex> Guard(FLock);
    FSet.store(bool(Hook), std::memory_order_relaxed);
    FHook = std::move(Hook);
  }

  // The hook, or an empty one.
  F Get() const {
    if (!FSet.load(std::memory_order_relaxed))
      return F();
    std::lock_guard<std::mutex> Guard(FLock);
    return FHook;
  }

private:
  mutable std::mutex FLock;
  F FHook;
  std::atomic<bool> FSet{false};
};

} // namespace tolvan
