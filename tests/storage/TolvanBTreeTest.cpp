#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/TolvanMemory.h"
#include "storage/TolvanPageStores.h"
#include "tests/foundation/TestSupport.h"
#include "tests/storage/BTreeTestSupport.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

TKey IntKey(TTreeHarness& H, int32_t V) { return H.Key().Value<int32_t>(V); }

// Key text "000042" in a Char(1351) column: the largest keys, three entries per page.
TKey LargeKey(TTreeHarness& H, int32_t V, const char* Suffix = "") {
  char B[32];
  std::snprintf(B, sizeof B, "%06d%s", V, Suffix);
  return H.Key().Text(B);
}

// A tree of Integer keys 1 .. N, record id = key.
void FillInts(TTreeHarness& H, int32_t N) {
  for (int32_t I = 1; I <= N; ++I)
    H.Insert(IntKey(H, I), RID(I));
}

std::vector<int32_t> Ids(const std::vector<TTolvanRecordID>& V) {
  std::vector<int32_t> R;
  for (const auto& ID : V)
    R.push_back(ID.PageNo);
  return R;
}

std::vector<int32_t> Range(int32_t From, int32_t To) {
  std::vector<int32_t> R;
  for (int32_t I = From; From <= To ? I <= To : I >= To; I += From <= To ? 1 : -1)
    R.push_back(I);
  return R;
}

// How many levels, from the leaf up, split when Key goes in.
int32_t SplitDepth(TTreeHarness& H, const TKey& Key) {
  std::vector<bool> Full;
  for (int32_t PageNo = H.Tree.RootPageNo();;) {
    TTolvanBTreePage P = H.Tree.GetBTreePage(Session, PageNo);
    Full.push_back(!P.HasRoomForOne());
    if (P.IsLeaf())
      break;
    const TTolvanBTreeSearch S = P.BinarySearch(Key.data(), 1, bsmAny);
    PageNo = P.ChildAt(S.Found() ? S.Position : S.Position - 1);
  }
  int32_t D = 0;
  for (auto It = Full.rbegin(); It != Full.rend() && *It; ++It)
    ++D;
  return D;
}

// How many levels merge when (Key, ID) goes, by the merge rules.
int32_t MergeDepth(TTreeHarness& H, const TKey& Key, const TTolvanRecordID& ID) {
  TTolvanKeyPath Path;
  EXPECT_TRUE(H.Tree.FindKeyPath(Session, Key.data(), ID, Path));
  int32_t D = 0;
  int32_t Count = Path.Last().EntryCount - 1;
  for (int32_t L = Path.Count() - 1; L > 0; --L) {
    TTolvanBTreePage P = H.Tree.GetBTreePage(Session, Path.Levels(L).PageNo);
    if (Count > 0 && !P.IsUnderflowingAt(Count))
      break;
    bool Merges = false;
    for (const int32_t Sibling : {P.PrevPageNo(), P.NextPageNo()})
      if (!Merges && Sibling != -1)
        Merges = Count == 0 || P.CanMergeWith(H.Tree.GetBTreePage(Session, Sibling), Count);
    if (!Merges)
      break;
    ++D;
    Count = Path.Levels(L - 1).EntryCount - 1;
  }
  return D;
}

// A page store whose AllocatePage fails at the FailAt-th call.
class TFailingStore : public TTolvanMemoryPageManager {
public:
  void AllocatePage(TTolvanPage& Page) override {
    if (FailAt > 0 && ++Calls == FailAt)
      throw ETolvanException::Create(10000, "test: no page");
    TTolvanMemoryPageManager::AllocatePage(Page);
  }
  int32_t FailAt = 0;
  int32_t Calls = 0;
};

using TEntries = std::vector<std::pair<TKey, TTolvanRecordID>>;

// Runs Op with the N-th failure armed by Arm, for N = 1, 2, ... until Op gets through. Each
// failed run must leave the tree as it was and the store's books straight; the number of runs
// is returned.
int32_t EveryFailure(TTreeHarness& H, const TTolvanMemoryPageManager& Store,
                     const std::function<void(int32_t)>& Arm, const std::function<void()>& Disarm,
                     const std::function<void()>& Op) {
  H.Commit();
  const TEntries Before = H.Entries();
  const bool HadFailure = ::testing::Test::HasFailure();
  for (int32_t N = 1; N < 100000; ++N) {
    bool Failed = false;
    H.Store.ClearCache(); // pages read afresh borrow the store's blocks: every copy is made anew
    Arm(N);
    try {
      Op();
    } catch (const ETolvanException&) {
      Failed = true;
    }
    Disarm();
    EXPECT_NO_THROW(H.Check()) << "failure " << N;
    if (!Failed)
      return N;
    EXPECT_EQ(H.Entries(), Before) << "failure " << N;
    H.Commit();
    EXPECT_EQ(PageAccountingFaults(Store), "") << "failure " << N;
    EXPECT_EQ(Store.AllocatedCount(), ReachablePages(H.Tree, H.Tree.RootPageNo()));
    if (!HadFailure && ::testing::Test::HasFailure())
      return N;
  }
  ADD_FAILURE() << "the operation never got through";
  return 0;
}

} // namespace

// Random inserts and deletes against the model, checked after every operation, on keys whose
// pages hold many entries and on the largest keys (three entries a page, so that pages empty).
TEST(TolvanBTree, RandomChangesFollowTheModel) {
  for (const bool Large : {false, true}) {
    TTreeHarness H(Large ? std::vector<TColumnSpec>{{"T", tftChar, 1351}}
                         : std::vector<TColumnSpec>{{"N", tftInteger}});
    TModelTree M(H);
    std::mt19937 Rng(Large ? 7 : 8);
    const int32_t Ops = Large ? 600 : 2500, Distinct = Large ? 60 : 700;
    for (int32_t Op = 0; Op < Ops; ++Op) {
      const bool Grow = M.Model.size() < 20 || Rng() % 100 < (Op < Ops / 2 ? 65 : 35);
      if (Grow) {
        const int32_t V = int32_t(Rng() % Distinct);
        M.Insert(Large ? LargeKey(H, V) : IntKey(H, V));
      } else {
        M.DeleteAt(Rng() % M.Model.size());
      }
      if (Large || Op % 10 == 0)
        M.Verify();
      if (Op % 250 == 0)
        M.VerifyStore(H.OwnStore);
      ASSERT_FALSE(::testing::Test::HasFailure()) << "operation " << Op;
    }
    while (!M.Model.empty())
      M.DeleteAt(Rng() % M.Model.size());
    M.Verify();
    // One page per level is left, the leaf empty, and the tree takes keys again.
    const std::vector<int32_t> Widths = H.LevelWidths();
    EXPECT_EQ(std::count(Widths.begin(), Widths.end(), 1), int(Widths.size()));
    EXPECT_GT(Widths.size(), 1u);
    TTolvanKeyPath Path;
    EXPECT_FALSE(H.Tree.GoFirstPath(Session, Path));
    M.VerifyStore(H.OwnStore);
    M.Insert(Large ? LargeKey(H, 5) : IntKey(H, 5));
    M.Verify();
    M.VerifyStore(H.OwnStore);
  }
}

// A root leaf keeps its page when its last key goes; freeing the tree leaves no page.
TEST(TolvanBTree, EmptyRootAndFreePages) {
  TTreeHarness H({{"N", tftInteger}});
  EXPECT_FALSE(H.Delete(IntKey(H, 1), RID(1)));
  H.Insert(IntKey(H, 1), RID(1));
  const int32_t Root = H.Tree.RootPageNo();
  EXPECT_FALSE(H.Delete(IntKey(H, 1), RID(2)));
  EXPECT_TRUE(H.Delete(IntKey(H, 1), RID(1)));
  EXPECT_EQ(H.Tree.RootPageNo(), Root);
  H.Commit();
  EXPECT_EQ(H.OwnStore.AllocatedCount(), 1);
  H.Check();

  FillInts(H, 3000);
  H.Commit();
  EXPECT_GT(H.OwnStore.AllocatedCount(), 10);
  H.Tree.FreePages(Session);
  H.Commit();
  EXPECT_EQ(H.OwnStore.AllocatedCount(), 0);
  EXPECT_EQ(PageAccountingFaults(H.OwnStore), "");
  H.Tree.SetRootPageNo(-1);
}

// NULL parts compare equal, so a key of NULLs is found like any other.
TEST(TolvanBTree, NullKeysCollide) {
  TTreeHarness H({{"A", tftInteger}, {"B", tftChar, 4}});
  const TKey Nulls = H.Key().Null().Null();
  EXPECT_TRUE(H.Tree.IsKeyUnique(Session, Nulls.data())); // no root yet
  H.Insert(H.Key().Value<int32_t>(1).Text("x"), RID(1));
  EXPECT_TRUE(H.Tree.IsKeyUnique(Session, Nulls.data()));
  H.Insert(Nulls, RID(2));
  EXPECT_FALSE(H.Tree.IsKeyUnique(Session, H.Key().Null().Null().Key().data()));
  EXPECT_TRUE(H.Tree.IsKeyUnique(Session, H.Key().Null().Text("").Key().data()));
  const auto E = H.Entries();
  ASSERT_EQ(E.size(), 2u);
  EXPECT_EQ(E[0].second, RID(2)); // NULL first
}

// Range scans, estimates and record numbers over the keys 1 .. 1000.
TEST(TolvanBTree, ScansOverConditions) {
  TTreeHarness H({{"N", tftInteger}});
  FillInts(H, 1000);
  const TKey K10 = IntKey(H, 10), K20 = IntKey(H, 20), K5 = IntKey(H, 5), K12 = IntKey(H, 12);
  const TTolvanBTreeCondition Ge10{bctGreaterOrEqual, K10.data(), 1};
  const TTolvanBTreeCondition Lt20{bctLess, K20.data(), 1};
  auto Scan = [&](bool Forward, const TTolvanBTreeCondition* Start,
                  const TTolvanBTreeCondition* End, const TKey* ResumeKey = nullptr,
                  int32_t ResumeID = 0) {
    TTolvanBTreeScanState State;
    std::vector<TTolvanRecordID> Out;
    TTolvanRecordID ID = RID(ResumeID);
    bool First = !ResumeKey;
    while (H.Tree.ScanNext(Session, First, Forward, Start, End,
                           ResumeKey ? ResumeKey->data() : nullptr, ID, State)) {
      Out.push_back(ID);
      First = false;
    }
    return Ids(Out);
  };
  EXPECT_EQ(Scan(true, &Ge10, &Lt20), Range(10, 19));
  EXPECT_EQ(Scan(true, &Ge10, &Lt20, &K5, 5), Range(10, 19)); // resumed before the range
  EXPECT_EQ(Scan(true, &Ge10, &Lt20, &K12, 12), Range(13, 19));
  EXPECT_EQ(Scan(false, &Lt20, &Ge10), Range(19, 10));
  EXPECT_EQ(Scan(false, &Ge10, &Lt20), Range(1000, 1));
  const TKey K2000 = IntKey(H, 2000);
  const TTolvanBTreeCondition Gt2000{bctGreater, K2000.data(), 1};
  EXPECT_EQ(Scan(true, &Ge10, &Gt2000), std::vector<int32_t>());
  EXPECT_EQ(Scan(true, &Gt2000, nullptr), std::vector<int32_t>());
  EXPECT_EQ(Scan(false, nullptr, nullptr).size(), 1000u);
  EXPECT_EQ(Scan(true, nullptr, nullptr, &K12, 12), Range(13, 1000));

  // Estimates: two descents; never negative, never above the total.
  const TKey K100 = IntKey(H, 100), K201 = IntKey(H, 201);
  const TTolvanBTreeCondition Gt100{bctGreater, K100.data(), 1}, Lt201{bctLess, K201.data(), 1};
  const int64_t E = H.Tree.EstimateRangeCount(Session, Lt201, 1000, Gt100);
  EXPECT_GE(E, 90); // pages of 185 and 260 entries: positions are approximate
  EXPECT_LE(E, 110);
  EXPECT_EQ(H.Tree.EstimateRangeCount(Session, Gt100, 1000, Lt20), 0);
  EXPECT_EQ(H.Tree.EstimateRangeCount(Session, Gt2000, 1000, Lt201), 0);

  TTolvanBTreeScanState State;
  TTolvanRecordID ID{};
  ASSERT_TRUE(H.Tree.ScanNext(Session, true, true, &Ge10, &Lt20, nullptr, ID, State));
  EXPECT_EQ(
      NativeCodeOf([&] { H.Tree.ScanNext(Session, true, true, &Ge10, &Lt20, nullptr, ID, State); }),
      20078);

  EXPECT_EQ(TTolvanBTree::ConditionDirection(bctGreaterOrEqual), -1);
  EXPECT_EQ(TTolvanBTree::ConditionDirection(bctLessOrEqual), 1);
  EXPECT_EQ(TTolvanBTree::ConditionDirection(bctEqual), 0);
}

TEST(TolvanBTree, RecordNumbersAndDuplicates) {
  TTreeHarness H({{"N", tftInteger}});
  EXPECT_EQ(NativeCodeOf([&] { H.Tree.GetRecordIDByRecNo(Session, nullptr, 1); }), 20074);
  FillInts(H, 1000);
  EXPECT_EQ(H.Tree.GetRecNo(Session, IntKey(H, 1).data(), RID(1), nullptr), 1);
  EXPECT_EQ(H.Tree.GetRecNo(Session, IntKey(H, 700).data(), RID(700), nullptr), 700);
  EXPECT_EQ(H.Tree.GetRecNo(Session, IntKey(H, 700).data(), RID(1), nullptr), -1);
  EXPECT_EQ(H.Tree.GetRecordIDByRecNo(Session, nullptr, 1000), RID(1000));
  EXPECT_EQ(H.Tree.GetRecordIDByRecNo(Session, nullptr, 0), RID(1)); // below 1 counts as 1
  EXPECT_EQ(H.Tree.GetRecordIDByRecNo(Session, nullptr, -5), RID(1));
  EXPECT_EQ(NativeCodeOf([&] { H.Tree.GetRecordIDByRecNo(Session, nullptr, 1001); }), 20075);

  TSetFilter Odd; // the odd keys from 501 on
  for (int32_t I = 501; I <= 1000; I += 2)
    Odd.Add(RID(I));
  EXPECT_EQ(H.Tree.GetRecNo(Session, IntKey(H, 501).data(), RID(501), &Odd), 1);
  EXPECT_EQ(H.Tree.GetRecNo(Session, IntKey(H, 999).data(), RID(999), &Odd), 250);
  EXPECT_EQ(H.Tree.GetRecordIDByRecNo(Session, &Odd, 250), RID(999));
  EXPECT_EQ(NativeCodeOf([&] { H.Tree.GetRecordIDByRecNo(Session, &Odd, 251); }), 20075);

  // Keys 1 .. 1000 again with records 1001 .. 2000: each run keeps its first member in index
  // order.
  for (int32_t I = 1; I <= 1000; ++I)
    H.Insert(IntKey(H, I), RID(1000 + I));
  TSetFilter All;
  for (int32_t I = 1; I <= 2000; ++I)
    if (I != 3) // record 3 is not a member: record 1003 is the one kept for key 3
      All.Add(RID(I));
  H.Tree.RemoveDuplicateKeys(Session, All);
  ASSERT_EQ(All.Members.size(), 1000u);
  const auto E = H.Entries();
  for (int32_t I = 0; I < int32_t(E.size()); I += 2) {
    const TTolvanRecordID Kept =
        E[size_t(I)].second.PageNo == 3 ? E[size_t(I) + 1].second : E[size_t(I)].second;
    EXPECT_TRUE(All.AcceptRecord(Kept)) << I;
  }
}

// Positioning by condition on a partial key: (text, Integer descending) searched by the text.
TEST(TolvanBTree, PartialKeyConditions) {
  TTreeHarness H({{"S", tftChar, 6}, {"N", tftInteger, 0, true}});
  const char* Texts[] = {"ant", "bee", "cat"};
  int32_t ID = 0;
  for (const char* T : Texts)
    for (int32_t N = 0; N < 200; ++N)
      H.Insert(H.Key().Text(T).Value<int32_t>(N), RID(++ID));
  H.Check();
  const TKey Bee = H.Key().Text("bee");
  auto Find = [&](bool First, uint8_t Type) {
    TTolvanKeyPath Path;
    if (!H.Tree.FindByCondition(Session, First, {Type, Bee.data(), 1}, Path))
      return -1;
    return H.Tree.ReadRecordIDAt(Session, Path).PageNo;
  };
  EXPECT_EQ(Find(true, bctEqual), 400); // bee 199 first: N descends
  EXPECT_EQ(Find(false, bctEqual), 201);
  EXPECT_EQ(Find(false, bctLess), 1);  // ant 0
  EXPECT_EQ(Find(true, bctLess), 200); // ant 199
  EXPECT_EQ(Find(true, bctGreater), 600);
  EXPECT_EQ(Find(false, bctGreater), 401);
  EXPECT_EQ(Find(true, bctLessOrEqual), 200);
  EXPECT_EQ(Find(false, bctLessOrEqual), 201);
  EXPECT_EQ(Find(true, bctGreaterOrEqual), 400);
  EXPECT_EQ(Find(false, bctGreaterOrEqual), 401);
  EXPECT_EQ(Find(true, bctNone), 200);
  EXPECT_EQ(H.KeyRef().ColumnCount(), 2);
  const TKey Cow = H.Key().Text("cow");
  TTolvanKeyPath Path;
  EXPECT_FALSE(H.Tree.FindByCondition(Session, true, {bctGreater, Cow.data(), 1}, Path));
  const TKey Aa = H.Key().Text("aa");
  EXPECT_FALSE(H.Tree.FindByCondition(Session, true, {bctLess, Aa.data(), 1}, Path));

  // Walking the paths entry by entry crosses leaves both ways.
  ASSERT_TRUE(H.Tree.GoFirstPath(Session, Path));
  int32_t Steps = 0;
  while (H.Tree.NextEntry(Session, Path))
    ++Steps;
  EXPECT_EQ(Steps, 599);
  EXPECT_EQ(H.Tree.ReadRecordIDAt(Session, Path).PageNo, 401);
  while (H.Tree.PriorEntry(Session, Path))
    --Steps;
  EXPECT_EQ(Steps, 0);
  Path.Clear();
  EXPECT_EQ(NativeCodeOf([&] { H.Tree.NextEntry(Session, Path); }), 20069);
  EXPECT_EQ(NativeCodeOf([&] { H.Tree.ReadRecordIDAt(Session, Path); }), 20068);
}

// After merges leave the root node with a single child, everything still runs through it.
TEST(TolvanBTree, RootNodeWithOneChild) {
  TTreeHarness H({{"T", tftChar, 1351}});
  TModelTree M(H);
  for (int32_t I = 0; I < 8; ++I)
    M.Insert(LargeKey(H, I));
  for (int32_t I = 0; I < 7; ++I)
    M.DeleteAt(0);
  M.Verify();
  TTolvanBTreePage Root = H.Tree.GetRoot(Session);
  EXPECT_FALSE(Root.IsLeaf());
  EXPECT_EQ(Root.EntryCount(), 1);
  Root.Release();
  for (int32_t I = 10; I < 14; ++I)
    M.Insert(LargeKey(H, I));
  M.DeleteAt(2);
  M.Verify();
  M.VerifyStore(H.OwnStore);
}

// Every allocation of an insert that splits three levels and of a merging delete fails in turn,
// as does every page the store is asked for: each failure leaves the tree as it was.
TEST(TolvanBTree, FailuresLeaveTheTreeAsItWas) {
  TFailingStore Store;
  TTreeHarness H({{"T", tftChar, 1351}}, &Store);
  TModelTree M(H);
  // Ascending keys keep the right edge of the tree full now and then: the first key after 16
  // whose insert splits three levels is the one to try.
  TKey Deep;
  for (int32_t I = 0; I < 4096 && Deep.empty(); ++I) {
    if (I >= 16 && SplitDepth(H, LargeKey(H, I)) >= 3)
      Deep = LargeKey(H, I);
    else
      M.Insert(LargeKey(H, I));
  }
  M.Verify();
  ASSERT_FALSE(Deep.empty());
  const int32_t NewID = M.NextID;
  auto InsertDeep = [&] { H.Insert(Deep, RID(NewID)); };

  std::unique_ptr<TAllocationFailure> Hook;
  const int32_t Runs = EveryFailure(
      H, Store, [&](int32_t N) { Hook = std::make_unique<TAllocationFailure>(N); },
      [&] { Hook.reset(); }, InsertDeep);
  EXPECT_GE(Runs, 3);
  ASSERT_TRUE(H.Delete(Deep, RID(NewID)));
  const int32_t PageRuns = EveryFailure(
      H, Store, [&](int32_t N) { Store.Calls = 0, Store.FailAt = N; }, [&] { Store.FailAt = 0; },
      InsertDeep);
  EXPECT_GE(PageRuns, 3);
  M.Model.emplace(Deep, RID(NewID));
  ++M.NextID;
  M.Verify();

  // A delete whose merges run two levels up.
  auto Victim = M.Model.end();
  for (auto It = M.Model.begin(); It != M.Model.end(); ++It)
    if (MergeDepth(H, It->first, It->second) >= 2) {
      Victim = It;
      break;
    }
  ASSERT_NE(Victim, M.Model.end());
  const TKey VictimKey = Victim->first;
  const TTolvanRecordID VictimID = Victim->second;
  const int32_t DeleteRuns = EveryFailure(
      H, Store, [&](int32_t N) { Hook = std::make_unique<TAllocationFailure>(N); },
      [&] { Hook.reset(); }, [&] { ASSERT_TRUE(H.Delete(VictimKey, VictimID)); });
  EXPECT_GT(DeleteRuns, 1);
  M.Model.erase(Victim);
  M.Verify();
  M.VerifyStore(Store);
}

// A page's header is checked where the page comes in rather than on every visit: a spilled
// page read back from a temporary store is checked on its next fetch, so a walk that never runs
// CheckTree still refuses one damaged in the spill, naming the page; repaired, it reads again.
TEST(TolvanBTree, ASpilledPageIsCheckedWhenItIsReadBack) {
  const int32_t SavedLimit = TempPageCacheSize;
  TempPageCacheSize = 1;
  TTolvanTemporaryPageManager Store;
  TempPageCacheSize = SavedLimit;
  TTreeHarness H({{"N", tftInteger}}, &Store);
  FillInts(H, 2000);
  H.Commit();
  Store.ClearCache();
  const auto Before = H.Entries();
  ASSERT_EQ(Before.size(), 2000u);
  int32_t Victim = -1;
  {
    TTolvanKeyPath Path;
    ASSERT_TRUE(H.Tree.GoLastPath(Session, Path));
    Victim = Path.Last().PageNo;
  }
  ASSERT_GE(Victim, Store.MemoryLimit());
  Store.ClearCache();
  TTolvanTemporaryStream& Spill = *Store.SpillStream();
  const int64_t KeySizeAt = int64_t(Victim - Store.MemoryLimit()) * Store.PageSize() + 12;
  uint8_t Kept[2];
  Spill.Seek(KeySizeAt, soBeginning);
  Spill.ReadBuffer(Kept, 2);
  const uint8_t Damage[2] = {6, 0};
  Spill.Seek(KeySizeAt, soBeginning);
  Spill.WriteBuffer(Damage, 2);
  const ETolvanException E = Raised([&] { H.Entries(); });
  EXPECT_EQ(E.NativeError(), 20028);
  EXPECT_NE(E.Message().find(std::to_string(Victim)), std::string::npos) << E.Message();
  Store.ClearCache();
  Spill.Seek(KeySizeAt, soBeginning);
  Spill.WriteBuffer(Kept, 2);
  EXPECT_EQ(H.Entries(), Before);
}

// CheckTree refuses each kind of damage, naming it by its code.
TEST(TolvanBTree, CheckTreeFindsDamage) {
  struct TDamage {
    const char* What;
    int32_t Code;
    std::function<void(TTreeHarness&, TTolvanBTreePage& Root,
                       std::vector<TTolvanBTreePage>& Leaves)>
        Do;
  };
  auto SetKeyInt = [](TTolvanBTreePage& P, int32_t I, int32_t V) {
    StoreLE<int32_t>(P.EntryPtr(I) + 1, V);
  };
  const TDamage Damages[] = {
      {"leaf keys out of order", 20028, [&](auto&, auto&, auto& L) { SetKeyInt(L[1], 5, 1); }},
      {"node keys out of order", 20029, [&](auto&, auto& R, auto&) { SetKeyInt(R, 2, 99999); }},
      {"key above the next separator", 20030,
       [&](auto&, auto& R, auto& L) {
         SetKeyInt(L[0], L[0].EntryCount() - 1, LoadLE<int32_t>(R.EntryPtr(1) + 1) + 1);
       }},
      {"key below its separator", 20031,
       [&](auto&, auto& R, auto& L) {
         SetKeyInt(L[1], 0, LoadLE<int32_t>(R.EntryPtr(1) + 1) - 1);
       }},
      {"child not allocated", 20032,
       [&](auto&, auto& R, auto&) { StoreLE<int32_t>(R.DataPtr(2), 4000); }},
      {"child reached twice", 20032,
       [&](auto&, auto& R, auto&) { StoreLE<int32_t>(R.DataPtr(2), R.ChildAt(1)); }},
      {"previous link", 20033, [&](auto&, auto&, auto& L) { L[2].SetPrevPageNo(L[0].PageNo()); }},
      {"next link", 20034, [&](auto&, auto&, auto& L) { L[1].SetNextPageNo(L[3].PageNo()); }},
      {"last next link", 20034,
       [&](auto&, auto&, auto& L) { L.back().SetNextPageNo(L[0].PageNo()); }},
      {"key size", 20028, [&](auto&, auto&, auto& L) { StoreLE<uint16_t>(L[1].Buffer() + 12, 6); }},
      {"entry count", 20028,
       [&](auto&, auto&, auto& L) { StoreLE<uint16_t>(L[1].Buffer() + 14, 400); }},
      {"root flag", 20028, [&](auto&, auto&, auto& L) { L[1].SetIsRoot(true); }},
      {"reserved byte", 20028, [&](auto&, auto&, auto& L) { L[1].SetReserved(0); }},
      {"extra data", 20028, [&](auto&, auto&, auto& L) { L[1].SetHasExtraData(true); }},
      {"empty leaf among others", 20028,
       [&](auto&, auto&, auto& L) { StoreLE<uint16_t>(L[1].Buffer() + 14, 0); }},
      {"empty root node", 20028,
       [&](auto&, auto& R, auto&) { StoreLE<uint16_t>(R.Buffer() + 14, 0); }},
      {"leaf kind in a node", 20028, [&](auto&, auto& R, auto&) { R.Buffer()[1] = 7; }},
  };
  for (const TDamage& D : Damages) {
    TTreeHarness H({{"N", tftInteger}});
    FillInts(H, 1000);
    H.Commit();
    ASSERT_NO_THROW(H.Check());
    {
      TTolvanBTreePage Root = H.Tree.GetRoot(Session);
      ASSERT_GE(Root.EntryCount(), 4);
      std::vector<TTolvanBTreePage> Leaves;
      for (int32_t I = 0; I < Root.EntryCount(); ++I)
        Leaves.push_back(H.Tree.GetBTreePage(Session, Root.ChildAt(I)));
      D.Do(H, Root, Leaves);
    }
    const ETolvanException E = Raised([&] { H.Check(); });
    EXPECT_EQ(E.NativeError(), D.Code) << D.What;
    if (D.Code == 20033 || D.Code == 20034) {
      EXPECT_NE(E.Message().find("Index integrity violated. Invlaid leaf link. PageNo="),
                std::string::npos);
    }
    H.Tree.SetRootPageNo(-1); // the damaged tree is not freed page by page
    H.Store.Rollback(Session);
    ReleaseAll(H.OwnStore, Session, 64);
  }
}

// Inserts that follow a uniqueness check go where the check's search ended. Against a model of
// the keys present: every check answers as the model does, a refused key is not inserted, and a
// check whose tree changed before the insert (a delete, another insert, another key checked)
// leaves the insert to its own search. One-column keys of the types compared in line, a
// descending one, text and two columns, with NULLs, -0 and NaN among the values.
TEST(TolvanBTree, UniqueChecksThenInsertsFollowTheModel) {
  const std::vector<std::vector<TColumnSpec>> Layouts = {
      {{"N", tftInteger}},
      {{"N", tftInteger, 0, true}},
      {{"B", tftLargeInt}},
      {{"F", tftDouble}},
      {{"D", tftDateTime}},
      {{"T", tftChar, 12}},
      {{"A", tftInteger}, {"T", tftChar, 6}},
  };
  for (size_t L = 0; L < Layouts.size(); ++L) {
    TTreeHarness H(Layouts[L]);
    std::mt19937 Rng(uint32_t(40 + L));
    const auto MakeKey = [&](int32_t V) -> TKey {
      TKeyWriter W = H.Key();
      if (V % 97 == 0)
        return W.Null();
      switch (L) {
      case 0:
      case 1:
        return W.Value<int32_t>(V);
      case 2:
        return W.Value<int64_t>(int64_t(V) * 3000000007LL);
      case 3:
        return W.Value<double>(V % 89 == 0 ? std::nan("") : V % 83 == 0 ? -0.0 : V * 0.5);
      case 4: { // date, then time
        uint8_t DateTime[8];
        StoreLE<int32_t>(DateTime, V / 7);
        StoreLE<int32_t>(DateTime + 4, V % 7 * 1000);
        return W.Bytes(DateTime, sizeof DateTime);
      }
      case 5:
        return W.Text("k" + std::to_string(V * 7919 % 1000));
      default:
        return W.Value<int32_t>(V / 5).Text(std::to_string(V % 5));
      }
    };
    TModelTree M(H);
    int32_t Refused = 0;
    for (int32_t Op = 0; Op < 3000; ++Op) {
      const TKey K = MakeKey(int32_t(Rng() % 900));
      const bool Unique = M.Model.count(K) == 0;
      ASSERT_EQ(H.Tree.IsKeyUnique(Session, K.data()), Unique) << "layout " << L << " op " << Op;
      if (!Unique) {
        ++Refused;
        if (!M.Model.empty() && Rng() % 2 == 0)
          M.DeleteAt(Rng() % M.Model.size());
        continue;
      }
      switch (Rng() % 8) {
      case 0: // the tree changes between the check and the insert
        if (!M.Model.empty())
          M.DeleteAt(Rng() % M.Model.size());
        break;
      case 1: { // another key is checked in between
        const TKey Other = MakeKey(int32_t(Rng() % 900));
        ASSERT_EQ(H.Tree.IsKeyUnique(Session, Other.data()), M.Model.count(Other) == 0);
        break;
      }
      case 2: // the pages are committed in between
        H.Commit();
        break;
      default:
        break;
      }
      M.Insert(K);
      if (Op % 100 == 0) {
        M.Verify();
        ASSERT_FALSE(::testing::Test::HasFailure()) << "layout " << L << " op " << Op;
      }
    }
    M.Verify();
    EXPECT_GT(Refused, 100) << "layout " << L;
    EXPECT_GT(H.LevelWidths().size(), 1u) << "layout " << L;
  }
}

// Ascending keys go behind the tree's last entry without a search. Mostly ascending inserts
// (unique ones checked first), with keys below the end, equal keys of a lower record id, deletes
// at and before the end and commits in between: the tree holds the model's entries, each run of
// equal keys in record id order, and the uniqueness answers are the model's.
TEST(TolvanBTree, AscendingInsertsFollowTheModel) {
  const std::vector<std::vector<TColumnSpec>> Layouts = {
      {{"N", tftInteger}},
      {{"N", tftInteger, 0, true}},
      {{"D", tftDateTime}},
      {{"T", tftChar, 24}},
  };
  for (size_t L = 0; L < Layouts.size(); ++L) {
    TTreeHarness H(Layouts[L]);
    std::mt19937 Rng(uint32_t(70 + L));
    const auto MakeKey = [&](int32_t V) -> TKey {
      TKeyWriter W = H.Key();
      switch (L) {
      case 0:
        return W.Value<int32_t>(V);
      case 1: // descending: the index's last entry is the smallest value
        return W.Value<int32_t>(-V);
      case 2: { // runs of equal times
        uint8_t DateTime[8];
        StoreLE<int32_t>(DateTime, V / 40);
        StoreLE<int32_t>(DateTime + 4, V / 5 % 8 * 1000);
        return W.Bytes(DateTime, sizeof DateTime);
      }
      default: {
        char B[32];
        std::snprintf(B, sizeof B, "Test_%09d", V);
        return W.Text(B);
      }
      }
    };
    TModelTree M(H);
    M.NextID = 1 << 20; // record ids from page 16 on, so that lower ones remain
    int32_t LowID = 0;
    int32_t Next = 100000;
    for (int32_t Op = 0; Op < 4000; ++Op) {
      const uint32_t R = Rng() % 100;
      if (R < 70 || M.Model.empty()) {
        const TKey K = MakeKey(Next += int32_t(Rng() % 3));
        if (L != 2) {
          ASSERT_EQ(H.Tree.IsKeyUnique(Session, K.data()), M.Model.count(K) == 0)
              << "layout " << L << " op " << Op;
        }
        M.Insert(K);
      } else if (R < 78) { // below the end
        M.Insert(MakeKey(int32_t(Rng() % uint32_t(Next))));
      } else if (R < 82) { // the last key again, under a lower record id
        const auto Last = std::prev(M.Model.end());
        const TTolvanRecordID ID = RID(0, uint16_t(LowID++));
        H.Insert(Last->first, ID);
        M.Model.emplace(Last->first, ID);
      } else if (R < 90) {
        M.DeleteAt(M.Model.size() - 1);
      } else if (R < 96) {
        M.DeleteAt(Rng() % M.Model.size());
      } else {
        H.Commit();
      }
      if (Op % 200 == 0 || Op == 3999) {
        M.Verify();
        // Each run of equal keys in record id order, as the inserts place them.
        const auto Entries = H.Entries();
        for (size_t I = 1; I < Entries.size(); ++I) {
          if (ModelCompare(H.KeyRef(), Entries[I - 1].first.data(), Entries[I].first.data()) == 0) {
            ASSERT_LT(TSetFilter::Pack(Entries[I - 1].second), TSetFilter::Pack(Entries[I].second))
                << "layout " << L << " entry " << I;
          }
        }
        ASSERT_FALSE(::testing::Test::HasFailure()) << "layout " << L << " op " << Op;
      }
    }
    EXPECT_GT(H.LevelWidths().size(), 1u) << "layout " << L;
  }
}

// Batches in index order through InsertAscending, against the model: runs beyond the tree's
// last entry (equal keys among them, over leaf ends), batches spread over the whole range that
// fall back to single inserts, on keys of many entries a page and on the largest keys, whose
// parents fill after three leaves. A run beyond the end leaves every leaf but the last full. A
// page refused midway leaves the batch's first Done entries in; taking them out again leaves
// the tree as it was.
TEST(TolvanBTree, InsertAscendingFollowsTheModel) {
  for (const bool Large : {false, true}) {
    TFailingStore Store;
    TTreeHarness H(Large ? std::vector<TColumnSpec>{{"T", tftChar, 1351}}
                         : std::vector<TColumnSpec>{{"N", tftInteger}},
                   &Store);
    TModelTree M(H);
    const auto MakeKey = [&](int32_t V) { return Large ? LargeKey(H, V) : IntKey(H, V); };
    std::mt19937 Rng(Large ? 7u : 70u);
    int32_t Next = 0;
    // A batch of Count entries in index order, spread over the keys so far or beyond them.
    const auto Batch = [&](int32_t Count, bool Beyond) {
      std::vector<std::pair<TKey, TTolvanRecordID>> B;
      for (int32_t I = 0; I < Count; ++I) {
        const int32_t V = Beyond ? (Next += int32_t(Rng() % 3)) : int32_t(Rng() % uint32_t(Next + 1));
        B.emplace_back(MakeKey(V), RID(M.NextID / 65536, uint16_t(M.NextID % 65536)));
        ++M.NextID;
      }
      std::stable_sort(B.begin(), B.end(), [&](const auto& A, const auto& C) {
        return ModelCompare(H.KeyRef(), A.first.data(), C.first.data()) < 0;
      });
      return B;
    };
    const auto Insert = [&](const std::vector<std::pair<TKey, TTolvanRecordID>>& B, size_t& Done) {
      std::vector<uint8_t> Keys;
      std::vector<TTolvanRecordID> IDs;
      for (const auto& [K, ID] : B) {
        Keys.insert(Keys.end(), K.begin(), K.end());
        IDs.push_back(ID);
      }
      H.Tree.InsertAscending(Session, Keys.data(), IDs.data(), B.size(), Done);
    };
    const auto Add = [&](const std::vector<std::pair<TKey, TTolvanRecordID>>& B) {
      size_t Done = 0;
      Insert(B, Done);
      ASSERT_EQ(Done, B.size());
      for (const auto& [K, ID] : B)
        M.Model.emplace(K, ID);
    };

    // From an empty tree: the leaves fill up; only a split of a full parent (or root) leaves
    // one behind half full.
    Add(Batch(Large ? 40 : 3000, true));
    M.Verify();
    {
      TTolvanKeyPath Path;
      ASSERT_TRUE(H.Tree.GoFirstPath(Session, Path));
      int32_t Leaves = 0, WithRoom = 0;
      for (int32_t PageNo = Path.Last().PageNo; PageNo != -1; ++Leaves) {
        TTolvanBTreePage Leaf = H.Tree.GetBTreePage(Session, PageNo);
        PageNo = Leaf.NextPageNo();
        WithRoom += PageNo != -1 && Leaf.HasRoomForOne() ? 1 : 0;
      }
      const std::vector<int32_t> Widths = H.LevelWidths();
      ASSERT_GE(Widths.size(), 2u);
      EXPECT_GT(Leaves, 3);
      EXPECT_LE(WithRoom, Widths[Widths.size() - 2]) << "large " << Large;
    }
    for (int32_t Round = 0; Round < 30; ++Round) {
      const uint32_t R = Rng() % 4;
      Add(Batch(1 + int32_t(Rng() % (Large ? 12 : 400)), R != 0));
      if (R == 1 && !M.Model.empty()) { // the last key again, under a higher record id
        Add({{std::prev(M.Model.end())->first, RID(M.NextID / 65536, uint16_t(M.NextID % 65536))}});
        ++M.NextID;
      }
      if (Round % 5 == 0)
        H.Commit();
      M.Verify();
      ASSERT_FALSE(::testing::Test::HasFailure()) << "large " << Large << " round " << Round;
    }
    if (Large) {
      EXPECT_GT(H.LevelWidths().size(), 2u);
    }

    // A page refused at each point of a batch beyond the end.
    H.Commit();
    const auto Before = H.Entries();
    const auto Failing = Batch(Large ? 12 : 1500, true);
    bool Through = false;
    for (int32_t N = 1; N < 1000 && !Through; ++N) {
      Store.Calls = 0;
      Store.FailAt = N;
      size_t Done = 0;
      try {
        Insert(Failing, Done);
        Through = true;
      } catch (const ETolvanException&) {
        while (Done-- > 0)
          ASSERT_TRUE(H.Delete(Failing[Done].first, Failing[Done].second));
        ASSERT_EQ(H.Entries(), Before) << "failure " << N;
      }
      Store.FailAt = 0;
      ASSERT_NO_THROW(H.Check()) << "failure " << N;
      if (!Through)
        H.Commit();
    }
    ASSERT_TRUE(Through);
    for (const auto& [K, ID] : Failing)
      M.Model.emplace(K, ID);
    M.Verify();
    M.VerifyStore(Store);
  }
}

// Two cursors' seek hints over one tree, against the full descent: every condition type from
// both ends, keys near the hint's last key (its leaf) and anywhere, between inserts and deletes
// that split, merge and free leaves. A hint trusted while stale answers
// from a leaf that no longer holds the key's neighbours and differs from the descent.
TEST(TolvanBTree, SeekHintsAnswerAsTheFullDescent) {
  for (const bool Large : {false, true}) {
    TTreeHarness H(Large ? std::vector<TColumnSpec>{{"T", tftChar, 1351}}
                         : std::vector<TColumnSpec>{{"N", tftInteger}});
    TModelTree M(H);
    const auto KeyOf = [&](int32_t V) { return Large ? LargeKey(H, V) : IntKey(H, V); };
    std::mt19937 Rng(Large ? 11 : 12);
    const int32_t Distinct = Large ? 90 : 3000;
    for (int32_t I = 0; I < (Large ? 60 : 2000); ++I)
      M.Insert(KeyOf(int32_t(Rng() % Distinct)));
    H.Commit();
    TTolvanSeekHint Hints[2];
    int32_t Near[2] = {0, Distinct / 2};
    int64_t Hinted = 0;
    const uint8_t Types[] = {bctEqual, bctLess, bctGreater, bctLessOrEqual, bctGreaterOrEqual};
    for (int32_t Op = 0; Op < (Large ? 1500 : 4000); ++Op) {
      const uint32_t R = Rng() % 100;
      if (R < 12) {
        M.Insert(KeyOf(int32_t(Rng() % Distinct)));
        H.Commit();
      } else if (R < 24 && !M.Model.empty()) {
        // Runs of neighbours go, so that leaves empty and merge.
        const size_t At = Rng() % M.Model.size();
        for (int32_t N = 1 + int32_t(Rng() % (Large ? 4 : 40)); N > 0 && At < M.Model.size(); --N)
          M.DeleteAt(At);
        H.Commit();
      } else {
        const int32_t C = int32_t(Rng() % 2);
        Near[C] = Rng() % 4 == 0 ? int32_t(Rng() % Distinct)
                                 : std::clamp(Near[C] + int32_t(Rng() % 7) - 2, 0, Distinct - 1);
        const TKey K = KeyOf(Near[C]);
        for (const uint8_t Type : Types) {
          for (const bool First : {true, false}) {
            const TTolvanBTreeCondition Cond{Type, K.data(), 1};
            TTolvanKeyPath Want, Got;
            const bool Found = H.Tree.FindByCondition(Session, First, Cond, Want);
            Hinted += Hints[C].Valid() ? 1 : 0;
            ASSERT_EQ(H.Tree.FindByCondition(Session, First, Cond, Got, &Hints[C]), Found)
                << "op " << Op << " type " << int(Type) << " first " << First;
            if (!Found)
              continue;
            ASSERT_EQ(Got.Count(), Want.Count()) << "op " << Op;
            for (int32_t L = 0; L < Want.Count(); ++L) {
              ASSERT_EQ(Got.Levels(L).PageNo, Want.Levels(L).PageNo) << "op " << Op;
              ASSERT_EQ(Got.Levels(L).EntryNo, Want.Levels(L).EntryNo) << "op " << Op;
              ASSERT_EQ(Got.Levels(L).EntryCount, Want.Levels(L).EntryCount) << "op " << Op;
            }
          }
        }
      }
    }
    M.Verify();
    EXPECT_GT(Hinted, 1000);
  }
}
