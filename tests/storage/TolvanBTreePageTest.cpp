#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "classlib/SysUtils.h"
#include "tests/storage/BTreeTestSupport.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

std::string PageHex(TTolvanBTree& Tree, int32_t PageNo, size_t Bytes) {
  TTolvanBTreePage P = Tree.GetBTreePage(Session, PageNo);
  return Hex(P.Buffer(), Bytes);
}

bool ZeroFrom(TTolvanBTree& Tree, int32_t PageNo, size_t From) {
  TTolvanBTreePage P = Tree.GetBTreePage(Session, PageNo);
  for (size_t I = From; I < size_t(PS); ++I)
    if (P.Buffer()[I])
      return false;
  return true;
}

// Every page of the tree, level by level from the root, each level along its sibling links.
std::vector<int32_t> EveryPage(TTolvanBTree& Tree) {
  std::vector<int32_t> Pages;
  for (int32_t First = Tree.RootPageNo(); First != -1;) {
    int32_t Down = -1;
    for (int32_t PageNo = First; PageNo != -1;) {
      TTolvanBTreePage P = Tree.GetBTreePage(Session, PageNo);
      Pages.push_back(PageNo);
      if (Down == -1 && !P.IsLeaf())
        Down = P.ChildAt(0);
      PageNo = P.NextPageNo();
    }
    First = Down;
  }
  return Pages;
}

} // namespace

// A root leaf with Integer keys 7 (record {3,0}) and 300 (record {1,0}), byte for byte; the rest
// of the page is zero.
TEST(TolvanBTreePage, RootLeafBytes) {
  TTreeHarness H({{"N", tftInteger}});
  H.Insert(H.Key().Value<int32_t>(300), RID(1));
  H.Insert(H.Key().Value<int32_t>(7), RID(3));
  H.Commit();
  EXPECT_EQ(PageHex(H.Tree, H.Tree.RootPageNo(), 40), "0101ffffffffffffffff0100050002000000"
                                                      "0007000000030000000000"
                                                      "002c010000010000000000");
  EXPECT_TRUE(ZeroFrom(H.Tree, H.Tree.RootPageNo(), 40));
}

// The first split of a root leaf: the root keeps its number and holds a zero key for the left
// half and the right half's first key; the halves are chained.
TEST(TolvanBTreePage, FirstRootSplitBytes) {
  TTreeHarness H({{"N", tftInteger}});
  for (int32_t I = 0; I < 370; ++I) // (4096 - 18) / 11 = 370 entries fit
    H.Insert(H.Key().Value<int32_t>(I), RID(I));
  EXPECT_EQ(H.LevelWidths(), std::vector<int32_t>({1}));
  H.Insert(H.Key().Value<int32_t>(370), RID(370));
  H.Commit();
  ASSERT_EQ(H.Tree.RootPageNo(), 0);
  EXPECT_EQ(PageHex(H.Tree, 0, 36), "0100ffffffffffffffff0100050002000000"
                                    "00000000000100000000b900000002000000");
  EXPECT_TRUE(ZeroFrom(H.Tree, 0, 36));
  EXPECT_EQ(PageHex(H.Tree, 1, 18), "0001ffffffff0200000001000500b9000000");
  EXPECT_EQ(PageHex(H.Tree, 2, 18), "000101000000ffffffff01000500ba000000");
  EXPECT_TRUE(ZeroFrom(H.Tree, 1, 18 + 185 * 11));
  H.Check();
}

// With an entry size of 16 a page holds 254 entries; the 255th splits it into 127 and 128 and the
// right page's first key goes up.
TEST(TolvanBTreePage, SplitOf255thEntry) {
  TTreeHarness H({{"A", tftInteger}, {"B", tftInteger}});
  for (int32_t I = 0; I < 255; ++I)
    H.Insert(H.Key().Value<int32_t>(I).Value<int32_t>(-I), RID(I));
  TTolvanBTreePage Root = H.Tree.GetRoot(Session);
  ASSERT_FALSE(Root.IsLeaf());
  ASSERT_EQ(Root.EntryCount(), 2);
  TTolvanBTreePage L = H.Tree.GetBTreePage(Session, Root.ChildAt(0));
  TTolvanBTreePage R = H.Tree.GetBTreePage(Session, Root.ChildAt(1));
  EXPECT_EQ(L.EntrySize(), 16);
  EXPECT_EQ(L.EntryCount(), 127);
  EXPECT_EQ(R.EntryCount(), 128);
  EXPECT_EQ(std::memcmp(Root.EntryPtr(1), R.EntryPtr(0), 10), 0);
  EXPECT_EQ(LoadLE<int32_t>(R.EntryPtr(0) + 1), 127);
}

// An equal key takes its record id's place in the run, whatever order the ids come in.
TEST(TolvanBTreePage, EqualKeysTakeTheirRecordIDsPlace) {
  TTreeHarness H({{"N", tftInteger}});
  const TKey Five = H.Key().Value<int32_t>(5);
  for (int32_t I : {1, 2, 4, 3})
    H.Insert(Five, RID(I));
  H.Insert(Five, RID(2, 1));
  std::vector<std::pair<int32_t, int32_t>> Order;
  for (const auto& [K, ID] : H.Entries())
    Order.emplace_back(ID.PageNo, ID.PageItemNo);
  EXPECT_EQ(Order, (std::vector<std::pair<int32_t, int32_t>>{{1, 0}, {2, 0}, {2, 1}, {3, 0}, {4, 0}}));
}

TEST(TolvanBTreePage, HeaderAccessorsAndRanges) {
  TTreeHarness H({{"N", tftInteger}});
  H.Tree.CreateRoot(Session);
  TTolvanBTreePage P = H.Tree.GetRoot(Session);
  EXPECT_TRUE(P.IsRoot());
  EXPECT_TRUE(P.IsLeaf());
  EXPECT_EQ(P.Reserved(), 1);
  EXPECT_EQ(P.KeySize(), 5);
  EXPECT_EQ(P.HeaderSize(), 18);
  EXPECT_EQ(P.EntrySize(), 11);
  EXPECT_EQ(P.DataSize(), 6);
  EXPECT_THROW(P.SetEntryCount(65536), ERangeError);
  EXPECT_EQ(NativeCodeOf([&] { P.DeleteEntryAt(0); }), 20025);
  P.SetIsLeaf(false);
  EXPECT_EQ(P.EntrySize(), 9);
  P.ClearHeader();
  EXPECT_EQ(Hex(P.Buffer(), 18), "0000ffffffffffffffff0000000000000000");
  P.InitRoot();
}

TEST(TolvanKeyPath, LevelsCompareAndPosition) {
  TTolvanKeyPath P;
  for (int32_t I = 0; I < MaxKeyPathLevels; ++I)
    P.AddLevel(I, 0, 1);
  const ETolvanException E = Raised([&] { P.AddLevel(99, 1, 2); });
  EXPECT_EQ(E.NativeError(), 11660);
  EXPECT_NE(E.Message().find("invalid ItemNo = 32. PageNo = 99, EntryNo = 1, EntryCount = 2"),
            std::string::npos);
  EXPECT_TRUE(P.ContainsPage(31));
  EXPECT_FALSE(P.ContainsPage(32));
  EXPECT_EQ(CompareKeyPaths(P, P), 0);

  TTolvanKeyPath A, B;
  A.AddLevel(0, 1, 2);
  A.AddLevel(5, 2, 4);
  EXPECT_DOUBLE_EQ(A.ApproxPosition(), 0.75); // (1 x 4 + 2) / 8
  B.AddLevel(0, 1, 2);
  EXPECT_EQ(NativeCodeOf([&] { CompareKeyPaths(A, B); }), 20051);
  B.AddLevel(6, 0, 4);
  EXPECT_EQ(NativeCodeOf([&] { CompareKeyPaths(A, B); }), 20052); // same entry, other page
  B.Levels(0).EntryNo = 0;
  EXPECT_EQ(CompareKeyPaths(A, B), 1); // the first differing level decides; below it may differ
  EXPECT_EQ(CompareKeyPaths(B, A), -1);

  TTolvanKeyPath Leaf;
  Leaf.AddLevel(3, 2, 4);
  EXPECT_DOUBLE_EQ(Leaf.ApproxPosition(), 0.5);
  TTolvanKeyPath Copy = A;
  EXPECT_EQ(CompareKeyPaths(Copy, A), 0);
  Copy.RemoveLastLevel();
  EXPECT_EQ(Copy.Count(), 1);
  EXPECT_EQ(Copy.ItemNo(), 1);
  Copy.Clear();
  EXPECT_EQ(Copy.ApproxPosition(), 0);
}

TEST(TolvanKeyPath, Cache) {
  TTolvanKeyPathCache C;
  TTolvanKeyPath P, Got;
  P.AddLevel(4, 1, 3);
  EXPECT_EQ(NativeCodeOf([&] { C.StorePath(7, RID(1), P); }), 11630);
  C.GetPath(7, RID(1), false, Got); // first use: an entry and an empty path
  EXPECT_EQ(Got.Count(), 0);
  C.StorePath(7, RID(1, 2), P);
  C.GetPath(7, RID(1, 2), false, Got);
  EXPECT_EQ(Got.Count(), 1);
  EXPECT_EQ(Got.Levels(0).PageNo, 4);
  C.GetPath(7, RID(1, 3), false, Got); // another record: cleared
  EXPECT_EQ(Got.Count(), 0);
  C.StorePath(7, RID(1, 2), P);
  C.GetPath(7, RID(1, 2), true, Got); // reset
  EXPECT_EQ(Got.Count(), 0);
  C.GetPath(8, RID(0), false, Got);
  EXPECT_EQ(C.Count(), 2);
  C.RemoveSession(7);
  EXPECT_EQ(C.Count(), 1);
  const ETolvanException E = Raised([&] { C.StorePath(7, RID(9, 4), P); });
  EXPECT_NE(E.Message().find("SessionID = 7, RecordID.PageNo = 9, RecordID.PageItemNo = 4, "
                             "Items.Count = 1"),
            std::string::npos);
  C.RemoveSession(-1);
  EXPECT_EQ(C.Count(), 0);
}

// A page's searches, in all three modes and from entry 0 and 1, agree with the model order over
// every page of a tree, for the key kinds a search compares as plain numbers (with NULLs, the
// extremes and runs of equal keys) and, beside them, a descending one compared column by column.
TEST(TolvanBTreePage, SearchesFollowTheModelOrder) {
  const std::vector<TColumnSpec> Kinds[] = {{{"N", tftInteger}},
                                            {{"N", tftLargeInt}},
                                            {{"N", tftDateTime}},
                                            {{"N", tftInteger, 0, true}}};
  std::mt19937_64 Rng(54);
  for (const auto& Kind : Kinds) {
    TTreeHarness H(Kind);
    const TTolvanBTreeKeyColumn& C = H.KeyRef().Columns(0);
    const int32_t DS = C.Size - 1;
    auto RandomKey = [&]() -> TKey {
      const uint64_t R = Rng();
      if (R % 13 == 0)
        return H.Key().Null();
      uint8_t V[8] = {};
      for (int32_t I = 0; I < DS; ++I) // extremes, small values and a few runs
        V[I] = R % 7 == 0 ? uint8_t(Rng() % 2 ? 0xFF : 0x00)
               : R % 7 == 1 ? uint8_t(I == DS - 1 || (DS == 8 && I == 3) ? 0x80 : 0x00)
                            : uint8_t(Rng() % 4);
      return H.Key().Bytes(V, size_t(DS));
    };
    for (int32_t I = 0; I < 3000; ++I)
      H.Insert(RandomKey(), RID(I + 1));
    H.Check();
    auto Order = [&](const uint8_t* A, const uint8_t* B) {
      const int R = ModelCompareColumn(C, A, B);
      return C.Descending ? -R : R;
    };
    const std::vector<int32_t> Pages = EveryPage(H.Tree);
    ASSERT_GT(Pages.size(), 3u);
    for (int32_t Probe = 0; Probe < 300; ++Probe) {
      const TKey K = RandomKey();
      for (int32_t PageNo : Pages) {
        TTolvanBTreePage P = H.Tree.GetBTreePage(Session, PageNo);
        for (int32_t Low : {0, 1}) {
          if (Low == 0 && !P.IsLeaf())
            continue; // a node's entry 0 has no key to compare
          const int32_t N = P.EntryCount();
          int32_t Below = Low, NotAbove = Low;
          for (int32_t I = Low; I < N; ++I) {
            const int R = Order(P.EntryPtr(I), K.data());
            Below += R < 0;
            NotAbove += R <= 0;
          }
          const bool Equal = NotAbove > Below;
          const TTolvanBTreeSearch L = P.BinarySearch(K.data(), Low, bsmLeftmost);
          ASSERT_EQ(L.Position, Below) << PageNo << " " << Hex(K.data(), K.size());
          ASSERT_EQ(L.Found(), Equal);
          const TTolvanBTreeSearch R = P.BinarySearch(K.data(), Low, bsmRightmost);
          ASSERT_EQ(R.Position, Equal ? NotAbove - 1 : NotAbove);
          ASSERT_EQ(R.Found(), Equal);
          const TTolvanBTreeSearch A = P.BinarySearch(K.data(), Low, bsmAny);
          ASSERT_EQ(A.Found(), Equal);
          if (Equal)
            ASSERT_TRUE(A.Position >= Below && A.Position < NotAbove);
          else
            ASSERT_EQ(A.Position, Below);
        }
      }
    }
  }
}

// Pages whose first and last ranks are as far apart as their entries: keys without a gap, and
// the near misses a guess from that distance must not trust (a repeated key balanced by a
// missing one, NULLs in front, a run across zero and at the type's low end). Every search of
// every page agrees with a count over its entries.
TEST(TolvanBTreePage, SearchesOfGaplessPagesFollowTheModelOrder) {
  struct TShape {
    const char* Name;
    int64_t From;
    int32_t Count;
    int32_t Missing;  // a value left out, or -1
    int32_t Repeated; // a value given twice, or -1
    int32_t Nulls;
  };
  const TShape Shapes[] = {
      {"gapless", 1, 1000, -1, -1, 0},
      {"repeated", 1, 1000, -1, 500, 0},
      {"repeat balances a gap", 1, 1000, 300, 700, 0},
      {"repeat balances a gap in one page", 1, 1000, 40, 41, 0},
      {"nulls first", 1, 1000, -1, -1, 3},
      {"across zero", -500, 1000, -1, -1, 0},
      {"low end", INT32_MIN, 1000, -1, -1, 0},
  };
  for (const char* Type : {"int", "largeint"}) {
    for (const TShape& S : Shapes) {
      const bool Large = Type[0] == 'l';
      TTreeHarness H({{"N", Large ? tftLargeInt : tftInteger}});
      auto KeyOf = [&](int64_t V) -> TKey {
        return Large ? H.Key().Value<int64_t>(V) : H.Key().Value<int32_t>(int32_t(V));
      };
      int32_t Record = 1;
      for (int32_t I = 0; I < S.Nulls; ++I)
        H.Insert(H.Key().Null(), RID(Record++));
      for (int32_t I = 0; I < S.Count; ++I) {
        if (I == S.Missing)
          continue;
        for (int32_t Copy = I == S.Repeated ? 2 : 1; Copy > 0; --Copy)
          H.Insert(KeyOf(S.From + I), RID(Record++));
      }
      H.Check();
      const std::vector<int32_t> Pages = EveryPage(H.Tree);
      std::vector<TKey> Probes{H.Key().Null()};
      for (int64_t V = S.From - 2; V < S.From + S.Count + 2; ++V)
        if (V >= INT32_MIN)
          Probes.push_back(KeyOf(V));
      const TTolvanBTreeKeyColumn& C = H.KeyRef().Columns(0);
      for (const TKey& K : Probes)
        for (int32_t PageNo : Pages) {
          TTolvanBTreePage P = H.Tree.GetBTreePage(Session, PageNo);
          const int32_t Low = P.IsLeaf() ? 0 : 1;
          int32_t Below = Low, NotAbove = Low;
          for (int32_t I = Low; I < P.EntryCount(); ++I) {
            const int R = ModelCompareColumn(C, P.EntryPtr(I), K.data());
            Below += R < 0;
            NotAbove += R <= 0;
          }
          const bool Equal = NotAbove > Below;
          const TTolvanBTreeSearch L = P.BinarySearch(K.data(), Low, bsmLeftmost);
          const TTolvanBTreeSearch R = P.BinarySearch(K.data(), Low, bsmRightmost);
          ASSERT_EQ(L.Position, Below) << Type << " " << S.Name << " " << Hex(K.data(), K.size());
          ASSERT_EQ(L.Found(), Equal);
          ASSERT_EQ(R.Position, Equal ? NotAbove - 1 : NotAbove)
              << Type << " " << S.Name << " " << Hex(K.data(), K.size());
          ASSERT_EQ(R.Found(), Equal);
        }
    }
  }
}
