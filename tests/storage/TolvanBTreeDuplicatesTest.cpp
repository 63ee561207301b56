// Keys shared by thousands of records: a run of equal keys stays in record id order through
// inserts at any id, deletes and re-keys in random order, so that one record's entry is found by
// descent. Differential against a std::set ordered by the model's key order, then record id.
// A tree whose runs came in another order (as streams written before the order was kept bring
// them) is put in order once and then works like any other.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "tests/storage/BTreeTestSupport.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

bool IDLess(const TTolvanRecordID& A, const TTolvanRecordID& B) {
  return A.PageNo != B.PageNo ? A.PageNo < B.PageNo : A.PageItemNo < B.PageItemNo;
}

struct TEntryLess {
  const TTolvanBTreeKeyRef* KeyRef;
  bool operator()(const std::pair<TKey, TTolvanRecordID>& A,
                  const std::pair<TKey, TTolvanRecordID>& B) const {
    const int C = ModelCompare(*KeyRef, A.first.data(), B.first.data());
    return C != 0 ? C < 0 : IDLess(A.second, B.second);
  }
};

using TEntrySet = std::set<std::pair<TKey, TTolvanRecordID>, TEntryLess>;

// The tree holds exactly the model's entries in the model's order, each with its own key bytes.
void ExpectEntriesInOrder(TTreeHarness& H, const TEntrySet& Model) {
  const auto Entries = H.Entries();
  ASSERT_EQ(Entries.size(), Model.size());
  size_t I = 0;
  for (const auto& [Key, ID] : Model) {
    ASSERT_EQ(Entries[I].second, ID) << "entry " << I;
    ASSERT_EQ(Entries[I].first, Key) << "entry " << I;
    ++I;
  }
}

struct TDuplicateKind {
  const char* Name;
  std::vector<TColumnSpec> Columns;
  std::function<TKey(TTreeHarness&, std::mt19937&)> Make;
};

// Few distinct keys and many records each: an integer with three values (runs of thousands over
// many leaves), and a long case-insensitive text whose equal keys differ in their bytes (a tree
// of four levels, so that runs span nodes too).
const TDuplicateKind DuplicateKinds[] = {
    {"Integer, three values",
     {{"N", tftInteger}},
     [](TTreeHarness& H, std::mt19937& R) { return H.Key().Value<int32_t>(int32_t(R() % 3)); }},
    {"Char(200) case-insensitive, two values",
     {{"S", tftChar, 200, false, true}},
     [](TTreeHarness& H, std::mt19937& R) {
       static const char* Texts[] = {"abc", "ABC", "Abc", "xyz", "XYZ"};
       return H.Key().Text(Texts[R() % 5]);
     }},
};

class BTreeDuplicates : public ::testing::TestWithParam<int> {};

TEST_P(BTreeDuplicates, RunsStayInRecordIDOrder) {
  const TDuplicateKind& Kind = DuplicateKinds[GetParam()];
  SCOPED_TRACE(Kind.Name);
  TTreeHarness H(Kind.Columns);
  TEntrySet Model(TEntryLess{&H.KeyRef()});
  std::mt19937 Rng(77u + uint32_t(GetParam()));
  std::set<std::pair<int32_t, uint16_t>> Used;
  // Ids in any order, several per page number, so that a new entry lands inside its run.
  auto NewID = [&] {
    for (;;) {
      const TTolvanRecordID ID = RID(int32_t(Rng() % 4000), uint16_t(Rng() % 3));
      if (Used.insert({ID.PageNo, ID.PageItemNo}).second)
        return ID;
    }
  };
  auto Pick = [&] { return std::next(Model.begin(), std::ptrdiff_t(Rng() % Model.size())); };

  for (int32_t Op = 0; Op < 6000 && !HasFailure(); ++Op) {
    const uint32_t Dice = Rng() % 100;
    if (Model.size() < 100 || Dice < 50) {
      const TKey Key = Kind.Make(H, Rng);
      const TTolvanRecordID ID = NewID();
      H.Insert(Key, ID);
      Model.emplace(Key, ID);
    } else if (Dice < 75) {
      const auto It = Pick();
      const auto [Key, ID] = *It;
      TTolvanKeyPath Path;
      ASSERT_TRUE(H.Tree.FindKeyPath(Session, Key.data(), ID, Path)) << "operation " << Op;
      ASSERT_EQ(H.Tree.ReadRecordIDAt(Session, Path), ID);
      ASSERT_TRUE(H.Delete(Key, ID)) << "operation " << Op;
      Model.erase(It);
      Used.erase({ID.PageNo, ID.PageItemNo});
      ASSERT_FALSE(H.Tree.FindKeyPath(Session, Key.data(), ID, Path));
      ASSERT_FALSE(H.Delete(Key, ID));
    } else if (Dice < 95) {
      // A re-key: the record keeps its id and takes its place in another run.
      const auto It = Pick();
      const auto [Old, ID] = *It;
      const TKey New = Kind.Make(H, Rng);
      ASSERT_TRUE(H.Delete(Old, ID)) << "operation " << Op;
      Model.erase(It);
      H.Insert(New, ID);
      Model.emplace(New, ID);
    } else {
      // An entry under an equal key but another id is not found.
      const auto It = Pick();
      TTolvanKeyPath Path;
      ASSERT_FALSE(H.Tree.FindKeyPath(Session, It->first.data(), RID(5000, 9), Path));
      ASSERT_FALSE(H.Delete(It->first, RID(5000, 9)));
    }
    if (Op % 500 == 0) {
      ASSERT_NO_THROW(H.Check()) << "operation " << Op;
      ExpectEntriesInOrder(H, Model);
      H.Commit();
    }
  }
  EXPECT_GE(H.LevelWidths().size(), 2u);
  ExpectEntriesInOrder(H, Model);
  while (!Model.empty() && !HasFailure()) {
    const auto It = Pick();
    ASSERT_TRUE(H.Delete(It->first, It->second));
    Model.erase(It);
  }
  ASSERT_NO_THROW(H.Check());
  EXPECT_TRUE(H.Entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, BTreeDuplicates,
                         ::testing::Range(0, int(std::size(DuplicateKinds))));

// A walk in record order through runs that span many leaves, as a DELETE or UPDATE over the
// table makes it: the search among a run's children starts where the last one in that run ended,
// and that guess goes stale as the walk merges leaves and moves separators, and when the walk
// turns round. Each entry is found where it is and deleted once; every id comes back in the
// opposite order; the tree matches the model throughout.
TEST(BTreeDuplicatesWalk, RecordOrderWalksFindEveryEntry) {
  TTreeHarness H({{"N", tftInteger}});
  TEntrySet Model(TEntryLess{&H.KeyRef()});
  std::mt19937 Rng(4242u);
  std::vector<std::pair<TKey, TTolvanRecordID>> Rows;
  for (int32_t Id = 0; Id < 12000; ++Id) {
    const TKey Key = H.Key().Value<int32_t>(int32_t(Rng() % 4));
    Rows.emplace_back(Key, RID(Id, uint16_t(Id % 2)));
    H.Insert(Key, Rows.back().second);
    Model.emplace(Rows.back());
  }
  H.Commit();
  ASSERT_GE(H.LevelWidths().size(), 2u);
  const auto Walk = [&](const std::vector<int32_t>& Order, bool Delete) {
    for (size_t N = 0; N < Order.size() && !::testing::Test::HasFailure(); ++N) {
      const int32_t I = Order[N];
      const auto& [Key, ID] = Rows[size_t(I)];
      TTolvanKeyPath Path;
      if (Delete) {
        ASSERT_TRUE(H.Tree.FindKeyPath(Session, Key.data(), ID, Path)) << "row " << I;
        ASSERT_EQ(H.Tree.ReadRecordIDAt(Session, Path), ID);
        ASSERT_TRUE(H.Delete(Key, ID)) << "row " << I;
        ASSERT_FALSE(H.Tree.FindKeyPath(Session, Key.data(), ID, Path)) << "row " << I;
        Model.erase({Key, ID});
      } else {
        H.Insert(Key, ID);
        Model.emplace(Key, ID);
        ASSERT_TRUE(H.Tree.FindKeyPath(Session, Key.data(), ID, Path)) << "row " << I;
      }
      if (N % 1000 == 0) {
        ASSERT_NO_THROW(H.Check()) << "row " << I;
        H.Commit();
      }
    }
    ASSERT_NO_THROW(H.Check());
    ExpectEntriesInOrder(H, Model);
    H.Commit();
  };
  std::vector<int32_t> Thirds, All;
  for (int32_t I = 0; I < int32_t(Rows.size()); ++I) {
    All.push_back(I);
    if (I % 3 == 0)
      Thirds.push_back(I);
  }
  Walk(Thirds, true);                                                // every third row, forward
  Walk(std::vector<int32_t>(Thirds.rbegin(), Thirds.rend()), false); // back, the other way
  Walk(std::vector<int32_t>(All.rbegin(), All.rend()), true);        // all of them, backward
  EXPECT_TRUE(H.Entries().empty());
}

// Runs brought in out of order (the record ids within each run shuffled in the leaf bytes, as a
// tree from before the order was kept has them) are put in order once; the tree's pages and keys
// stay, and afterwards every entry is found, deleted and inserted by descent.
TEST(BTreeDuplicatesOrder, RunsOutOfOrderAreOrderedOnce) {
  TTreeHarness H({{"N", tftInteger}});
  TEntrySet Model(TEntryLess{&H.KeyRef()});
  std::mt19937 Rng(5);
  for (int32_t I = 0; I < 3000; ++I) {
    const TKey Key = H.Key().Value<int32_t>(I < 2000 ? int32_t(Rng() % 4) : I);
    H.Insert(Key, RID(I));
    Model.emplace(Key, RID(I));
  }
  H.Commit();
  const std::vector<int32_t> Widths = H.LevelWidths();

  // Shuffle the ids inside each run of equal keys across the whole leaf level.
  auto Entries = H.Entries();
  std::vector<TTolvanRecordID> IDs;
  for (const auto& E : Entries)
    IDs.push_back(E.second);
  for (size_t I = 0; I < Entries.size();) {
    size_t J = I;
    while (J < Entries.size() && Entries[J].first == Entries[I].first)
      ++J;
    std::shuffle(IDs.begin() + std::ptrdiff_t(I), IDs.begin() + std::ptrdiff_t(J), Rng);
    I = J;
  }
  {
    TTolvanKeyPath Path;
    ASSERT_TRUE(H.Tree.GoFirstPath(Session, Path));
    size_t I = 0;
    for (int32_t PageNo = Path.Last().PageNo; PageNo != -1;) {
      TTolvanBTreePage Leaf = H.Tree.GetBTreePage(Session, PageNo);
      for (int32_t E = 0; E < Leaf.EntryCount(); ++E, ++I) {
        StoreLE<int32_t>(Leaf.DataPtr(E), IDs[I].PageNo);
        StoreLE<uint16_t>(Leaf.DataPtr(E) + 4, IDs[I].PageItemNo);
      }
      Leaf.SetDirty();
      PageNo = Leaf.NextPageNo();
    }
    H.Commit();
  }
  ASSERT_NE(H.Entries(), Entries);

  // The tree check tells whether there is anything to order.
  EXPECT_TRUE(CheckTree(H.Tree, Session));
  EXPECT_TRUE(H.Tree.OrderEqualKeyRuns(Session));
  ExpectEntriesInOrder(H, Model);
  EXPECT_EQ(H.LevelWidths(), Widths);
  EXPECT_FALSE(CheckTree(H.Tree, Session));
  EXPECT_FALSE(H.Tree.OrderEqualKeyRuns(Session));

  // Two equal keys out of order only across a leaf boundary.
  {
    TTolvanKeyPath Path;
    ASSERT_TRUE(H.Tree.GoFirstPath(Session, Path));
    bool Swapped = false;
    for (int32_t PageNo = Path.Last().PageNo; PageNo != -1 && !Swapped;) {
      TTolvanBTreePage Leaf = H.Tree.GetBTreePage(Session, PageNo);
      PageNo = Leaf.NextPageNo();
      if (PageNo == -1)
        break;
      TTolvanBTreePage Next = H.Tree.GetBTreePage(Session, PageNo);
      const int32_t Last = Leaf.EntryCount() - 1;
      if (H.KeyRef().CompareKeys(Leaf.EntryPtr(Last), Next.EntryPtr(0)) != 0)
        continue;
      uint8_t Kept[6];
      std::memcpy(Kept, Leaf.DataPtr(Last), 6);
      std::memcpy(Leaf.DataPtr(Last), Next.DataPtr(0), 6);
      std::memcpy(Next.DataPtr(0), Kept, 6);
      Leaf.SetDirty();
      Next.SetDirty();
      Swapped = true;
    }
    ASSERT_TRUE(Swapped);
    H.Commit();
  }
  EXPECT_TRUE(CheckTree(H.Tree, Session));
  EXPECT_TRUE(H.Tree.OrderEqualKeyRuns(Session));
  ExpectEntriesInOrder(H, Model);
  EXPECT_FALSE(CheckTree(H.Tree, Session));

  H.Insert(H.Key().Value<int32_t>(2), RID(1500, 1));
  Model.emplace(H.Key().Value<int32_t>(2), RID(1500, 1));
  ExpectEntriesInOrder(H, Model);
  for (const auto& [Key, ID] : Model)
    ASSERT_TRUE(H.Delete(Key, ID));
  EXPECT_TRUE(H.Entries().empty());
}

} // namespace
