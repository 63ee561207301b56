// The release profile, its slots and the guard on selecting while the engine runs.
#include <gtest/gtest.h>

#include "components/TolvanComponentStartup.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanRelease.h"
#include "release390/TolvanRelease390.h"
#include "storage/TolvanDatabaseData.h"
#include "tests/release390/support/ReleaseScope.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

// The slot test installs one implementation per release. Each answers its own release number, so
// the test can tell which object the slot handed back.
struct TProbe {
  virtual ~TProbe() = default;
  virtual int Answer() const = 0;
};
struct TProbe400 final : TProbe {
  int Answer() const override { return 400; }
};
struct TProbe390 final : TProbe {
  int Answer() const override { return 390; }
};
// Namespace-scope objects, so they outlive every slot and scope in the tests that point at them.
const TProbe400 Probe400;
const TProbe390 Probe390;

// Runs F and returns the native error of an ETolvanException it throws, or 0 if it returns
// normally. Exceptions of any other type pass through.
int32_t CodeOf(auto&& F) {
  try {
    F();
  } catch (const ETolvanException& E) {
    return E.NativeError();
  }
  return 0;
}

} // namespace

TEST(ReleaseProfile, BothProfiles) {
  // Expected profile per release. Switches is the single value that every behaviour flag checked
  // below must hold: false for 4.00, true for 3.90.
  struct TRow {
    TTolvanReleaseId Id;
    const char* Name;
    int16_t Keywords;
    double Written, MaxRead, Engine;
    bool Switches;
  };
  const TRow Rows[] = {
      {TTolvanReleaseId::tr400, "4.00", 292, 4.0, 4.0001, 4.0, false},
      {TTolvanReleaseId::tr390, "3.90", 288, 3.9, 3.9001, 3.9, true},
  };
  for (const TRow& R : Rows) {
    TReleaseScope Scope(R.Id, false);
    const TTolvanReleaseProfile& P = Release();
    EXPECT_STREQ(P.Name, R.Name);
    EXPECT_EQ(P.KeywordCount, R.Keywords);
    // The first id past the keyword table equals the keyword count, so it moves with the release:
    // 292 under 4.00, 288 under 3.90.
    EXPECT_EQ(NoKeywordId(), R.Keywords);
    EXPECT_EQ(P.TableStreamVersion, R.Written);
    EXPECT_EQ(P.TableStreamMaxVersion, R.MaxRead);
    EXPECT_EQ(P.EngineVersion, R.Engine);
    // Every listed flag is compared with the same expected value, so a flag left on under 4.00 or
    // off under 3.90 fails with the release name.
    for (bool Switch :
         {P.TokenLineIsStatementNumber, P.ComparisonKeepsNullOperand, P.LastAutoIncWithoutDatabase,
          P.MemoryStreamExactSize, P.MemoryTableGrowsByAllocBy, P.MemorySessionIdZero,
          P.NoDatabaseStreams, P.DeleteClosedDesignTables, P.InMemoryByDatabaseName,
          P.FetchPropagatesEngineErrors, P.MemoryDatabaseNamesItself,
          P.MemoryTableCloseChecksDeleteActions})
      EXPECT_EQ(Switch, R.Switches) << R.Name;
  }
  // Each scope restores the release active before it, and 4.00 was active when the test began.
  EXPECT_STREQ(Release().Name, "4.00") << "the scope restores 4.00";
}

TEST(ReleaseProfile, SelectingWhileTheRegistryLivesRaises) {
  // Keeps the component registries alive with storage started, the state in which SelectRelease
  // must refuse.
  TComponentRegistriesScope Running;
  ASSERT_TRUE(StorageStarted());
  EXPECT_EQ(CodeOf([] { SelectRelease(TTolvanReleaseId::tr390); }), ErrReleaseSelectedWhileLive);
  EXPECT_STREQ(Release().Name, "4.00");
  // Even selecting the active release is refused: the choice is fixed while the engine runs.
  EXPECT_EQ(CodeOf([] { SelectRelease(TTolvanReleaseId::tr400); }), ErrReleaseSelectedWhileLive);
  {
    // Constructed with no arguments, this scope may switch the release while the registries live:
    // it stops them first and restarts them under 3.90.
    TReleaseScope Scope; // stops, switches and restarts the registries
    EXPECT_STREQ(Release().Name, "3.90");
    EXPECT_TRUE(ComponentRegistriesExist());
  }
  EXPECT_STREQ(Release().Name, "4.00");
  EXPECT_TRUE(ComponentRegistriesExist()) << "what ran before the scope runs again";
  // Frees the registries first so the following SelectRelease is allowed, leaving 4.00 active for
  // later tests.
  FreeComponentRegistries();
  SelectRelease(TTolvanReleaseId::tr400);
}

TEST(ReleaseVariant, ActiveImplementationAndEmptySlot) {
  // The slot is named "Probe", the name the empty-slot message quotes. It starts with only the
  // 4.00 implementation.
  TTolvanReleaseVariant<TProbe> Slot("Probe", Probe400);
  EXPECT_EQ(Slot->Answer(), 400);
  {
    TReleaseScope Scope(TTolvanReleaseId::tr390, false);
    // Never a fall-back to 4.00 code.
    try {
      // With 3.90 active and nothing installed for it, Active raises ErrReleaseSlotEmpty instead
      // of returning the 4.00 object.
      Slot.Active();
      FAIL() << "an empty 3.90 slot answered";
    } catch (const ETolvanException& E) {
      EXPECT_EQ(E.NativeError(), ErrReleaseSlotEmpty);
      EXPECT_NE(E.Message().find("Release 3.90 has no implementation of 'Probe'"),
                std::string::npos)
          << E.Message();
    }
    // Fills the 3.90 side. While 3.90 is active, the arrow now reaches Probe390.
    Slot.Install390(&Probe390);
    EXPECT_EQ(Slot->Answer(), 390);
  }
  EXPECT_EQ(Slot->Answer(), 400) << "4.00 never reads the 3.90 slot";
}

TEST(ReleaseVariant, NotInReleaseNamesTheOperation) {
  TReleaseScope Scope(TTolvanReleaseId::tr390, false);
  try {
    // The message is built from the operation name and the active release's name, which is 3.90
    // inside this scope.
    RaiseNotInRelease("SaveDatabaseToStream");
    FAIL();
  } catch (const ETolvanException& E) {
    EXPECT_EQ(E.NativeError(), ErrNotInRelease);
    // Full text: the operation and release, then the native-error suffix.
    EXPECT_EQ(E.Message(), "Operation 'SaveDatabaseToStream' is not available in release 3.90 - "
                           "Native error: 30407");
  }
}
