/*
 * Holds two fixed release profiles, 4.00 and 3.90, and an atomic pointer to the active one; it
 * starts at 4.00. Release() and Release390Active() read that pointer. SelectRelease changes it,
 * but only while the storage registry is not marked live through MarkStorageRegistryLive, so a
 * release must be chosen before the registry goes live. The two Raise helpers throw errors that
 * carry the active release's name.
 */
#include "foundation/TolvanRelease.h"

#include "foundation/TolvanExcept.h"

namespace tolvan {

namespace {

// 4.00 converts the OLE string argument, the ANSI string, "any" and every custom type; 3.90
// the codes from the ANSI string's on, up to 287.
constexpr TTolvanCodeRange VariantStringCodes400[] = {{72, 72}, {256, 257}, {272, 2047}};
constexpr TTolvanCodeRange VariantStringCodes390[] = {{256, 287}};
// 3.90 cannot create or drop a database, and its SQL names none.
constexpr std::string_view AbsentMessages390[] = {
    "SCannotCreateDatabase", "SDatabaseUsedByOtherSessions", "SDatabaseNameOrMemoryExpected"};

// 3.90 lacks the last four reserved words of 4.00: DATABASE, FILE, PAGESIZE, MAXSESSIONSCOUNT.
constexpr TTolvanReleaseProfile Profiles[] = {
    {
        .Id = TTolvanReleaseId::tr400,
        .Name = "4.00",
        .KeywordCount = 292,
        .TableStreamVersion = 4.0,
        .TableStreamMaxVersion = 4.0001,
        .EngineVersion = 4.0,
        .VariantStringCodes = VariantStringCodes400,
        .AbsentMessages = {},
        .TokenLineIsStatementNumber = false,
        .ComparisonKeepsNullOperand = false,
        .LastAutoIncWithoutDatabase = false,
        .MemoryStreamExactSize = false,
        .MemoryTableGrowsByAllocBy = false,
        .MemorySessionIdZero = false,
        .NoDatabaseStreams = false,
        .DeleteClosedDesignTables = false,
        .InMemoryByDatabaseName = false,
        .FetchPropagatesEngineErrors = false,
        .MemoryDatabaseNamesItself = false,
        .MemoryTableCloseChecksDeleteActions = false,
    },
    {
        .Id = TTolvanReleaseId::tr390,
        .Name = "3.90",
        .KeywordCount = 288,
        .TableStreamVersion = 3.9,
        .TableStreamMaxVersion = 3.9001,
        .EngineVersion = 3.9,
        .VariantStringCodes = VariantStringCodes390,
        .AbsentMessages = AbsentMessages390,
        .TokenLineIsStatementNumber = true,
        .ComparisonKeepsNullOperand = true,
        .LastAutoIncWithoutDatabase = true,
        .MemoryStreamExactSize = true,
        .MemoryTableGrowsByAllocBy = true,
        .MemorySessionIdZero = true,
        .NoDatabaseStreams = true,
        .DeleteClosedDesignTables = true,
        .InMemoryByDatabaseName = true,
        .FetchPropagatesEngineErrors = true,
        .MemoryDatabaseNamesItself = true,
        .MemoryTableCloseChecksDeleteActions = true,
    },
};

// Release stores pair with the acquire load in Release(), so a reader that sees the new pointer
// also sees a fully built profile.
std::atomic<const TTolvanReleaseProfile*> Active{&Profiles[0]};
// Set and cleared only by MarkStorageRegistryLive; while true, every SelectRelease call throws.
std::atomic<bool> RegistryLive{false};

} // namespace

const TTolvanReleaseProfile& Release() { return *Active.load(std::memory_order_acquire); }

bool Release390Active() { return Release().Id == TTolvanReleaseId::tr390; }

void SelectRelease(TTolvanReleaseId Id) {
  // Any Id other than tr390 selects the 4.00 profile, at index 0.
  const TTolvanReleaseProfile& Wanted = Profiles[Id == TTolvanReleaseId::tr390 ? 1 : 0];
  // The error names the wanted release, and the call throws even when that release is already
  // active.
  if (RegistryLive.load(std::memory_order_acquire))
    throw ETolvanException::CreateFmt(ErrReleaseSelectedWhileLive, SReleaseSelectedWhileLive,
                                      Wanted.Name);
  Active.store(&Wanted, std::memory_order_release);
}

// Only stores the flag; an already selected profile stays active.
void MarkStorageRegistryLive(bool Live) noexcept {
  RegistryLive.store(Live, std::memory_order_release);
}

// The error carries the active release's name and the slot name, in that order.
void RaiseReleaseSlotEmpty(const char* SlotName) {
  throw ETolvanException::CreateFmt(ErrReleaseSlotEmpty, SReleaseSlotEmpty, Release().Name,
                                    SlotName);
}

// The arguments go in the opposite order to RaiseReleaseSlotEmpty: the operation first, then the
// active release's name.
void RaiseNotInRelease(std::string_view Operation) {
  throw ETolvanException::CreateFmt(ErrNotInRelease, SNotInRelease, Operation, Release().Name);
}

} // namespace tolvan
