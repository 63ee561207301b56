/*
 * Builds the message catalogue from TolvanMessages.def, one name/text pair per entry, and derives
 * the active release's catalogue by dropping the names its profile lists as absent.
 */
#include "foundation/TolvanMessages.h"

#include <algorithm>

#include "foundation/TolvanRelease.h"

namespace tolvan {

const TMessageEntry MessageCatalogue[MessageCatalogueCount] = {
#define TOLVAN_MSG(Name, Text) {#Name, Name},
#include "foundation/TolvanMessages.def"
#undef TOLVAN_MSG
};

std::vector<TMessageEntry> ReleaseMessageCatalogue() {
  const std::span<const std::string_view> Absent = Release().AbsentMessages;
  std::vector<TMessageEntry> Entries;
  Entries.reserve(MessageCatalogueCount);
  // Filtering keeps catalogue order, matching by entry name.
  for (const TMessageEntry& Entry : MessageCatalogue)
    if (std::find(Absent.begin(), Absent.end(), Entry.Name) == Absent.end())
      Entries.push_back(Entry);
  return Entries;
}

} // namespace tolvan
