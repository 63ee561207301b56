// The foundation under release 3.90: the message catalogue without the database messages, and
// the variant type codes a value takes as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "classlib/Variants.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanRelease.h"
#include "foundation/TolvanVariant.h"
#include "tests/release390/support/ReleaseScope.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

// Shorthand for the release compared against in each pass over BothReleases, choosing which
// expectation applies.
constexpr TTolvanReleaseId R390 = TTolvanReleaseId::tr390;

TEST(Messages390, TheCatalogueLacksTheDatabaseMessages) {
  const std::string_view Absent[] = {"SCannotCreateDatabase", "SDatabaseUsedByOtherSessions",
                                     "SDatabaseNameOrMemoryExpected"};
  for (TTolvanReleaseId Id : BothReleases) {
    TReleaseScope Scope(Id, false);
    SCOPED_TRACE(Release().Name);
    const std::vector<TMessageEntry> Entries = ReleaseMessageCatalogue();
    // Under 3.90 the catalogue is exactly three entries short (the three names in Absent). Under
    // 4.00 it holds all MessageCatalogueCount entries.
    ASSERT_EQ(Entries.size(), size_t(MessageCatalogueCount) - (Id == R390 ? 3 : 0));
    // The others in catalogue order, with their texts.
    size_t At = 0;
    // Walks the full catalogue in order and skips the absent names only under 3.90. A reordered
    // entry, a changed text or a missing name in the release catalogue therefore fails at its own
    // position.
    for (const TMessageEntry& Entry : MessageCatalogue) {
      const bool Gone = std::find(std::begin(Absent), std::end(Absent), Entry.Name) !=
                        std::end(Absent);
      if (Gone && Id == R390)
        continue;
      // Checked before indexing, so that too few entries fail fatally instead of reading past the
      // end of Entries.
      ASSERT_LT(At, Entries.size());
      EXPECT_STREQ(Entries[At].Name, Entry.Name);
      EXPECT_EQ(Entries[At].Text, Entry.Text);
      ++At;
    }
    // Together with the size check, At landing exactly on the end shows the release catalogue
    // holds nothing beyond the expected entries.
    EXPECT_EQ(At, Entries.size());
  }
}

// Codes of text-bearing variants: 4.00 takes 72, 256, 257 and 272-2047 as text, 3.90 256-287;
// any other is 30113 "Unsupported Variant Type %s".
TEST(Variant390, TheCodesTakenAsTextAreTheReleases) {
  // One row per type code, with whether 4.00 and 3.90 each accept it as text. 258 and 271 lie
  // inside 3.90's 256-287 but outside 4.00's ranges. 72, 288 and 2047 are text only under 4.00.
  struct TCase {
    TVarType Code;
    bool Text400, Text390;
  } Cases[] = {
      {72, true, false},   {256, true, true},   {257, true, true},   {258, false, true},
      {271, false, true},  {272, true, true},   {287, true, true},   {288, true, false},
      {2047, true, false},
  };
  for (TTolvanReleaseId Id : BothReleases) {
    TReleaseScope Scope(Id, false);
    for (const TCase& C : Cases) {
      SCOPED_TRACE(std::string(Release().Name) + " code " + std::to_string(C.Code));
      const Variant V = C.Code == varString ? Variant("12.5") : Variant::OfTextType(C.Code, "12.5");
      ASSERT_EQ(V.VarType(), C.Code);
      // Starts holding "before", so an accepted SetAsVariant visibly replaces the text with
      // "12.5".
      TTolvanVariant Value(tvtString);
      Value.SetAsString("before");
      // Picks the column of the active release.
      if (Id == R390 ? C.Text390 : C.Text400) {
        Value.SetAsVariant(V);
        EXPECT_EQ(Value.GetAsString(), "12.5");
      } else {
        try {
          Value.SetAsVariant(V);
          // Reached only when SetAsVariant returns normally for a code the release should refuse.
          ADD_FAILURE() << "no exception";
        } catch (const ETolvanException& E) {
          EXPECT_EQ(E.NativeError(), 30113);
          // The catalogue text with %s replaced by the decimal code, followed by the native-error
          // suffix. For code 288 under 3.90 this is "Unsupported Variant Type 288 - Native error:
          // 30113".
          EXPECT_EQ(E.Message(),
                    "Unsupported Variant Type " + std::to_string(C.Code) + " - Native error: 30113");
        }
      }
    }
  }
}

} // namespace
