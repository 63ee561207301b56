// TolvanDataSetRegistry.h: the process-wide registry of datasets, which the component layer's
// start-up makes and its shutdown frees (DataSetRegistry() in TolvanComponentStartup.h).
//
// Threads: any thread may add, remove and count; the registry's lock is a leaf.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "components/TolvanComponentStartup.h"
#include "platform/TolvanPlatform.h"

namespace tolvan {

class TTolvanDatabaseClient;

// Every dataset in existence; nothing reads it but its count. Adding and removing are O(1), so
// datasets made and freed by the thousand cost nothing here.
class TTolvanDataSetRegistry {
public:
  void Add(TTolvanDatabaseClient* DataSet);
  // One not registered is ignored.
  void Remove(TTolvanDatabaseClient* DataSet) noexcept;
  int32_t Count();

private:
  TPlatformLock FLock;
  std::unordered_set<TTolvanDatabaseClient*> FDataSets;
};

} // namespace tolvan
