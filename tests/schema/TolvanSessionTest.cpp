/*
 * Tests for the session base class, through a stub whose abstract operations do nothing and whose
 * connection is a plain flag. They check a new session's defaults, and that CreateDatabase and
 * reserved slots 3 and 4 throw ETolvanException with fixed native errors and a fixed message
 * format. Later reserved slots and the two hooks must return quietly. The free functions
 * SetSessionSequenceValue and FindSessionNamedObject keep named 64-bit values on a session. Their
 * tests cover exact-name lookup, one object reused per name, long names kept whole, and concurrent
 * use from eight threads.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/TolvanExcept.h"
#include "schema/TolvanSession.h"

using namespace tolvan;

namespace {

class TTestSession : public TTolvanBaseSession {
public:
  ~TTestSession() override {
    // Exceptions are swallowed because one escaping a destructor would terminate the program.
    try {
      SetConnected(false);
    } catch (...) {
    }
  }
  // Connection state is only this flag, so nothing here can connect by side effect.
  bool IsConnected() override { return FConnected; }
  void SetConnected(bool Value) override { FConnected = Value; }
  bool DatabaseExists() override { return true; }
  void GetTableNames(TStringList& List) override { List.Add("t"); }
  bool TableExists(std::string_view Name) override { return Name == "t"; }
  void LoadDatabaseFromStream(TStream&) override {}
  void SaveDatabaseToStream(TStream&) override {}
  bool InTransaction() override { return false; }
  void StartTransaction() override {}
  void Commit() override {}
  void Rollback() override {}
  void ReservedOperation5() override {}
  double ReservedOperation6() override { return 0.0; }
  int32_t ReservedOperation7() override { return 0; }
  int32_t ReservedOperation8() override { return 0; }
  bool ReservedOperation9() override { return false; }
  bool ReservedOperation10() override { return true; }
  bool ReservedOperation11() override { return true; }
  void ReservedOperation17(std::string_view, std::string_view) override {}
  void ReservedOperation18() override {}
  void ReservedOperation19() override {}

private:
  bool FConnected = false;
};

} // namespace

TEST(Session, CreatedDisconnected) {
  TTestSession S;
  EXPECT_FALSE(S.IsConnected());
  EXPECT_EQ(S.SessionID(), -1);
  EXPECT_EQ(S.DatabaseName(), "");
  EXPECT_EQ(S.FileName(), "");
  EXPECT_EQ(S.WideFileName(), u"");
  EXPECT_FALSE(S.IsTemp());
  EXPECT_FALSE(S.InMemory());
  EXPECT_EQ(S.NamedObjectCount(), 0);
  try {
    // CreateDatabase is not overridden here, so this reaches the base, which refuses it.
    S.CreateDatabase();
    ADD_FAILURE() << "no exception";
  } catch (const ETolvanException& E) {
    EXPECT_EQ(E.NativeError(), 10888);
    EXPECT_EQ(E.Message(), "Error - operation is not supported - Native error: 10888");
  }
}

// The base's reserved slots: 3 and 4 refuse, the later ones do nothing.
TEST(Session, ReservedSlotsOfTheBase) {
  TTestSession S;
  // A Code of 0 means the call must return normally. Any other code is the native error its
  // exception must carry, and a call that returns instead fails the check against 0.
  struct TCase {
    const char* What;
    std::function<void()> Call;
    int32_t Code;
  } Cases[] = {
      {"3", [&] { S.ReservedOperation3(); }, 10889},
      {"4", [&] { S.ReservedOperation4("x"); }, 10890},
      {"24", [&] { S.ReservedOperation24(1, 2); }, 0},
      {"25", [&] { S.ReservedOperation25(); }, 0},
      {"26, session hook", [&] { S.SessionHook(); }, 0},
      {"27, page cache", [&] { S.ClearPageCache(); }, 0},
  };
  for (const TCase& C : Cases) {
    try {
      C.Call();
      EXPECT_EQ(C.Code, 0) << C.What;
    } catch (const ETolvanException& E) {
      EXPECT_EQ(E.NativeError(), C.Code) << C.What;
      EXPECT_EQ(E.Message(), "Error - operation is not supported - Native error: " +
                                 std::to_string(C.Code))
          << C.What;
    }
  }
  // None of the slots may connect the session or leave a named object behind.
  EXPECT_FALSE(S.IsConnected());
  EXPECT_EQ(S.NamedObjectCount(), 0);
}

TEST(Session, NamedValues) {
  TTestSession S;
  EXPECT_EQ(FindSessionNamedObject(S, "Name"), nullptr);
  // The first set creates the object; before it, lookup gives null.
  SetSessionSequenceValue(S, "Name", 7);
  auto* V = FindSessionNamedObject(S, "Name");
  ASSERT_NE(V, nullptr);
  EXPECT_EQ(V->Name(), "Name");
  EXPECT_EQ(V->Value(), 7);
  // The match is case-sensitive.
  EXPECT_EQ(FindSessionNamedObject(S, "NAME"), nullptr); // names match exactly

  // A second set on the same name updates the existing object in place, so the count stays 1 and V
  // stays valid.
  SetSessionSequenceValue(S, "Name", -9);
  EXPECT_EQ(S.NamedObjectCount(), 1);
  EXPECT_EQ(FindSessionNamedObject(S, "Name"), V); // the same object, the second value
  EXPECT_EQ(V->Value(), -9);

  // Long names are kept whole: a shortened name would never be found again.
  const std::string Long(300, 'q');
  // The extreme value is stored intact.
  SetSessionSequenceValue(S, Long, INT64_MAX);
  ASSERT_NE(FindSessionNamedObject(S, Long), nullptr);
  EXPECT_EQ(FindSessionNamedObject(S, Long)->Value(), INT64_MAX);
  EXPECT_EQ(FindSessionNamedObject(S, Long.substr(0, 255)), nullptr);
  EXPECT_EQ(S.NamedObjectCount(), 2);

  // An object built directly starts at 0.
  TTolvanSessionNamedObjectSequenceValue Fresh("x");
  EXPECT_EQ(Fresh.Value(), 0);
}

// Cursors of one session on several threads set and read the session's values together.
TEST(Session, NamedValuesFromThreads) {
  TTestSession S;
  // Each of the 8 threads writes its own name and the shared one for 500 rounds.
  constexpr int Threads = 8, Rounds = 500;
  std::vector<std::thread> Workers;
  for (int T = 0; T < Threads; ++T)
    Workers.emplace_back([&S, T] {
      const std::string Own = "seq" + std::to_string(T);
      for (int R = 1; R <= Rounds; ++R) {
        SetSessionSequenceValue(S, Own, R);
        SetSessionSequenceValue(S, "shared", R);
        auto* Mine = FindSessionNamedObject(S, Own);
        ASSERT_NE(Mine, nullptr);
        // Only this thread writes its own name, so it must read back exactly R.
        EXPECT_EQ(Mine->Value(), R);
        auto* Shared = FindSessionNamedObject(S, "shared");
        ASSERT_NE(Shared, nullptr);
        const int64_t Seen = Shared->Value();
        // Every thread writes "shared", so only the range 1..500 can be checked, not the exact
        // round.
        EXPECT_TRUE(Seen >= 1 && Seen <= Rounds);
        // The neighbour's name may not exist yet; the result is ignored, and the call only mixes
        // lookups with concurrent inserts.
        FindSessionNamedObject(S, "seq" + std::to_string((T + 1) % Threads));
      }
    });
  for (auto& W : Workers)
    W.join();
  // There are 8 own names plus "shared", 9 objects in all, so concurrent first sets created no
  // duplicates.
  EXPECT_EQ(S.NamedObjectCount(), Threads + 1);
  for (int T = 0; T < Threads; ++T)
    EXPECT_EQ(FindSessionNamedObject(S, "seq" + std::to_string(T))->Value(), Rounds);
  // Each thread's last write was round 500, so whichever came last leaves 500.
  EXPECT_EQ(FindSessionNamedObject(S, "shared")->Value(), Rounds);
}
