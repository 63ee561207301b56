/*
 * Exercises the dataset framework through TFakeDataSet, a fake whose hooks write their names to
 * Log while Logging is set and whose stored rows sit in Rows. Tests drive the public cursor and
 * editing calls, then compare the hook log, State(), the shown record and Bof/Eof against fixed
 * strings, a state table, a seeded model, or an injected fault at each hook. Fields cover the
 * default, persistent, calculated and lookup kinds. The data-link tests wire a TDataSource and
 * TMasterDataLink between two fakes to check change notices and what freeing either side does.
 * Each test builds its own datasets through MakeFake, so no state is shared.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "classlib/DataLinks.h"
#include "tests/classlib/FakeDataSet.h"

namespace tolvan::test {
namespace {

using TFakePtr = TComponentPtr<TFakeDataSet>;

// Builds an unopened fake whose storage holds one row per id, in the order given; with no ids the
// dataset opens empty.
TFakePtr MakeFake(std::initializer_list<int32_t> Ids = {}) {
  TFakePtr DS = MakeComponent<TFakeDataSet>();
  DS->Fill(Ids);
  return DS;
}

// The hooks called while Action runs, in order.
template <class F> std::string Logged(TFakeDataSet& DS, F&& Action) {
  // Log is cleared and Logging raised only around Action, so the returned string holds just the
  // hooks that Action caused, not those of earlier setup.
  DS.Log.clear();
  DS.Logging = true;
  Action();
  DS.Logging = false;
  return DS.Log;
}

// Reads the ids straight from the stored rows rather than through the cursor, so the result shows
// where Insert, Append and Delete really placed or removed rows.
std::vector<int32_t> Ids(const TFakeDataSet& DS) {
  std::vector<int32_t> R;
  for (const auto& Row : DS.Rows)
    R.push_back(TFakeDataSet::IdOf(Row));
  return R;
}

TEST(DataSet, PhaseOrder) {
  TFakePtr DS = MakeFake({1, 2, 3});
  std::string Events;
  DS->SetBeforeOpen([&](TDataSet&) { Events += "BO "; });
  DS->SetAfterOpen([&](TDataSet&) { Events += "AO "; });
  DS->SetBeforeClose([&](TDataSet&) { Events += "BC "; });
  DS->SetAfterClose([&](TDataSet&) { Events += "AC "; });
  // Open runs the engine hooks in a fixed order. The cursor and data open first, then the buffer
  // size is asked once, three record buffers are made, and the first record is fetched after
  // MoveToBegin.
  EXPECT_EQ(Logged(*DS, [&] { DS->Open(); }),
            "OpenEngineCursor OpenData RecordBufferSize NewRecordBuffer NewRecordBuffer "
            "NewRecordBuffer MoveToBegin FetchRecord");
  EXPECT_EQ(DS->State(), dsBrowse);
  EXPECT_EQ(DS->ShownId(), 1);
  // No persistent fields were created, so Open makes one default field per definition, three here,
  // and DefaultFields reports that.
  EXPECT_EQ(DS->Fields().Count(), 3);
  EXPECT_TRUE(DS->DefaultFields());
  EXPECT_EQ(DS->Live.size(), 3u);

  EXPECT_EQ(Logged(*DS, [&] { DS->Insert(); }),
            "InitNewRecord InitRecordBuffer BeginInsertRecord");
  DS->FieldByName("ID").SetAsInteger(9);
  // Insert placed the new row before the shown record 1, so after Post the storage reads 9, 1, 2,
  // 3 and the new row stays shown.
  EXPECT_EQ(Logged(*DS, [&] { DS->Post(); }), "PostRecord FetchRecord");
  EXPECT_EQ(Ids(*DS), (std::vector<int32_t>{9, 1, 2, 3}));
  EXPECT_EQ(DS->ShownId(), 9);

  DS->Next();
  EXPECT_EQ(Logged(*DS, [&] { DS->Edit(); }), "EditRecord");
  DS->FieldByName("V").SetAsInteger(77);
  // Cancel refetches the record, which is why the unposted 77 gives way to the stored 1.
  EXPECT_EQ(Logged(*DS, [&] { DS->Cancel(); }), "CancelRecord FetchRecord");
  EXPECT_EQ(DS->FieldByName("V").AsInteger(), 1);
  EXPECT_EQ(Logged(*DS, [&] { DS->Delete(); }), "DeleteRecord FetchRecord");
  EXPECT_EQ(Ids(*DS), (std::vector<int32_t>{9, 2, 3}));
  // Deleting the shown record 1 shows the next one, 2.
  EXPECT_EQ(DS->ShownId(), 2);

  // Inserting, posting, editing and deleting made no new buffers, so the three from Open are still
  // the only ones.
  EXPECT_EQ(DS->NewBuffers, 3);
  EXPECT_EQ(Logged(*DS, [&] { DS->Close(); }),
            "CloseEngineCursor CloseData DisposeRecordBuffer DisposeRecordBuffer "
            "DisposeRecordBuffer");
  EXPECT_TRUE(DS->Live.empty());
  // Only default fields are dropped at close. The CalculatedFields test shows persistent fields
  // staying.
  EXPECT_EQ(DS->Fields().Count(), 0); // default fields go with the close
  EXPECT_EQ(Events, "BO AO BC AC ");
  EXPECT_EQ(DS->ActiveBuffer(), nullptr);
}

TEST(DataSet, CloseDropsAPendingChangeWithoutCancelRecord) {
  TFakePtr DS = MakeFake({1});
  DS->Open();
  DS->Edit();
  DS->FieldByName("V").SetAsInteger(5);
  // Closing while in edit state must not call CancelRecord. The stored row still holds its old
  // value because the change was never posted.
  EXPECT_EQ(Logged(*DS, [&] { DS->Close(); }).find("CancelRecord"), std::string::npos);
  EXPECT_EQ(DS->Rows[0].Data[16], 1);
}

TEST(DataSet, OpenWithoutCursorStaysClosedQuietly) {
  TFakePtr DS = MakeFake({1});
  DS->NoCursor = true;
  // With no cursor, Open returns quietly after closing again. No BeforeOpen-style failure is
  // raised, no buffer is made and the dataset stays inactive.
  EXPECT_EQ(Logged(*DS, [&] { DS->Open(); }), "OpenEngineCursor CloseEngineCursor CloseData");
  EXPECT_FALSE(DS->Active());
  EXPECT_EQ(DS->NewBuffers, 0);
}

// Each operation in each state: the state it leaves, or 'E' for EDatabaseError.
TEST(DataSet, StateTable) {
  // Plain function pointers are enough here, since none of the lambdas captures anything.
  struct TOp {
    const char* Name;
    void (*Run)(TFakeDataSet&);
  };
  const TOp Ops[] = {
      {"Insert", [](TFakeDataSet& D) { D.Insert(); }},
      {"Append", [](TFakeDataSet& D) { D.Append(); }},
      {"Edit", [](TFakeDataSet& D) { D.Edit(); }},
      {"Post", [](TFakeDataSet& D) { D.Post(); }},
      {"Cancel", [](TFakeDataSet& D) { D.Cancel(); }},
      {"Delete", [](TFakeDataSet& D) { D.Delete(); }},
      {"Next", [](TFakeDataSet& D) { D.Next(); }},
      {"Refresh", [](TFakeDataSet& D) { D.Refresh(); }},
  };
  // Start states: closed, browse, edit (unmodified / modified), insert, empty browse.
  struct TCase {
    const char* Start;
    // Digits are '0' plus State(). Tracing "browse" gives Insert and Append 3, Edit 2, Post E, and
    // the rest 1, so the table expects browse as 1, edit as 2 and insert as 3.
    const char* Expected; // one character per operation: state number or E
  };
  const TCase Cases[] = {
      {"closed", "EEEEEEEE"}, {"browse", "332E1111"}, {"edit", "33211111"},
      {"editmod", "33211111"}, {"insert", "33311111"}, {"empty", "33EE1E11"},
  };
  for (const TCase& C : Cases) {
    for (size_t I = 0; I < std::size(Ops); ++I) {
      // A fresh dataset for every operation keeps one failed or state-changing call from leaking
      // into the next cell of the table.
      TFakePtr DS = MakeFake();
      if (std::string(C.Start) != "empty")
        DS->Fill({1, 2});
      const std::string S = C.Start;
      if (S != "closed")
        DS->Open();
      if (S == "edit" || S == "editmod")
        DS->Edit();
      if (S == "editmod")
        DS->FieldByName("V").SetAsInteger(8);
      if (S == "insert")
        DS->Insert();
      char Got;
      try {
        Ops[I].Run(*DS);
        // Only EDatabaseError counts as a refusal. Any other exception escapes and fails the test.
        Got = static_cast<char>('0' + DS->State());
      } catch (const EDatabaseError&) {
        Got = 'E';
      }
      EXPECT_EQ(Got, C.Expected[I]) << C.Start << " " << Ops[I].Name;
    }
  }
}

TEST(DataSet, FieldWritesFollowTheWriteStates) {
  TFakePtr DS = MakeFake({1});
  DS->Open();
  TField& V = DS->FieldByName("V");
  for (int S : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) {
    const auto State = static_cast<TDataSetState>(S);
    const TDataSetState Old = DS->SetTempState(State);
    // Writes are accepted in states 2 to 7 and 11 and refused in every other state from 0 to 11.
    // For example, state 1, browse, throws, while state 2, edit, takes the value.
    const bool Writable = (S >= 2 && S <= 7) || S == 11;
    if (Writable)
      EXPECT_NO_THROW(V.SetAsInteger(3)) << S;
    else
      EXPECT_THROW(V.SetAsInteger(3), EDatabaseError) << S;
    // Restoring the old state after each probe keeps every iteration starting from browse.
    DS->RestoreState(Old);
  }
}

TEST(DataSet, ModifiedAndOnChangeFollowTheState) {
  TFakePtr DS = MakeFake({1});
  DS->Open();
  int Changes = 0;
  DS->FieldByName("V").SetOnChange([&](TField&) { ++Changes; });
  DS->Edit();
  // Entering edit alone does not mark the record modified; only the field write does. That write
  // also fires OnChange once.
  EXPECT_FALSE(DS->Modified());
  DS->FieldByName("V").SetAsInteger(4);
  EXPECT_TRUE(DS->Modified());
  EXPECT_EQ(Changes, 1);
  DS->Post();
  EXPECT_FALSE(DS->Modified());
  EXPECT_EQ(DS->FieldByName("V").AsInteger(), 4);
  // A read-only dataset refuses changes before any hook runs.
  DS->ReadOnly = true;
  EXPECT_THROW(DS->Edit(), EDatabaseError);
  EXPECT_THROW(DS->Insert(), EDatabaseError);
  EXPECT_THROW(DS->Delete(), EDatabaseError);
  EXPECT_EQ(DS->State(), dsBrowse);
}

TEST(DataSet, EndsAndEdges) {
  TFakePtr DS = MakeFake({1, 2, 3});
  DS->Open();
  EXPECT_TRUE(DS->Bof());
  EXPECT_FALSE(DS->Eof());
  DS->Prior(); // nothing before the first
  EXPECT_TRUE(DS->Bof());
  EXPECT_EQ(DS->ShownId(), 1);
  // From the first of three records, only two moves are possible. MoveBy returns the count
  // actually moved, so it gives 2 and sets Eof.
  EXPECT_EQ(DS->MoveBy(5), 2);
  EXPECT_TRUE(DS->Eof());
  EXPECT_EQ(DS->ShownId(), 3); // the last record stays shown at the end
  DS->Prior();                 // back from the end: the record before the shown one
  EXPECT_EQ(DS->ShownId(), 2);
  EXPECT_FALSE(DS->Eof());
  DS->Last();
  EXPECT_TRUE(DS->Eof());
  EXPECT_FALSE(DS->Bof());
  EXPECT_EQ(DS->ShownId(), 3);

  // Insert then Cancel comes back to the shown record; Append alike, from the last.
  DS->First();
  DS->Next();
  DS->Insert();
  DS->FieldByName("ID").SetAsInteger(50);
  DS->Cancel();
  EXPECT_EQ(DS->ShownId(), 2);
  DS->Append();
  // Append starts with empty fields, not a copy of the shown record.
  EXPECT_TRUE(DS->FieldByName("ID").IsNull());
  DS->Cancel();
  EXPECT_EQ(DS->ShownId(), 3);
  EXPECT_TRUE(DS->Eof());
  DS->Append();
  DS->FieldByName("ID").SetAsInteger(4);
  DS->Post();
  EXPECT_EQ(Ids(*DS), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(DS->ShownId(), 4);

  // Deleting the last record shows the one before; deleting the only one empties.
  DS->Delete();
  EXPECT_EQ(DS->ShownId(), 3);
  DS->First();
  DS->Delete();
  DS->Delete();
  EXPECT_EQ(DS->ShownId(), 3);
  DS->Delete();
  EXPECT_TRUE(DS->IsEmpty());
  EXPECT_TRUE(DS->Bof() && DS->Eof());
  EXPECT_TRUE(DS->FieldByName("ID").IsNull());
  EXPECT_THROW(DS->Edit(), EDatabaseError);
  EXPECT_THROW(DS->Delete(), EDatabaseError);
  // Insert into the empty dataset, then Cancel: still empty.
  DS->Insert();
  EXPECT_FALSE(DS->IsEmpty());
  DS->Cancel();
  EXPECT_TRUE(DS->IsEmpty());
  DS->Insert();
  DS->FieldByName("ID").SetAsInteger(7);
  DS->Post();
  EXPECT_EQ(DS->ShownId(), 7);
  EXPECT_FALSE(DS->Bof() || DS->Eof());
}

TEST(DataSet, Bookmarks) {
  TFakePtr DS = MakeFake({1, 2, 3});
  DS->Open();
  DS->Next();
  const TBookmark B2 = DS->GetBookmark();
  // A bookmark is four bytes for this fake, and CompareBookmarks orders them by storage position.
  ASSERT_EQ(B2.size(), 4u);
  DS->Last();
  const TBookmark B3 = DS->GetBookmark();
  EXPECT_EQ(DS->CompareBookmarks(B2, B3), -1);
  EXPECT_EQ(DS->CompareBookmarks(B3, B2), 1);
  EXPECT_EQ(DS->CompareBookmarks(B2, B2), 0);
  // An empty bookmark sorts after a real one, and two empty ones compare equal. Bookmarks of
  // different sizes are refused rather than compared.
  EXPECT_EQ(DS->CompareBookmarks({}, B2), 1);
  EXPECT_EQ(DS->CompareBookmarks({}, {}), 0);
  EXPECT_THROW(DS->CompareBookmarks({1, 2}, B2), EDatabaseError);
  int Scrolls = 0;
  DS->SetAfterScroll([&](TDataSet&) { ++Scrolls; });
  // A jump by bookmark fires AfterScroll once.
  DS->GotoBookmark(B2);
  EXPECT_EQ(DS->ShownId(), 2);
  EXPECT_EQ(Scrolls, 1);
  DS->Insert();
  // While inserting, the new row has no bookmark yet.
  EXPECT_TRUE(DS->GetBookmark().empty());
  DS->Cancel();
  // After the Cancel, record 2 is shown again, so this Delete removes record 2 and invalidates B2
  // while B3 still names record 3.
  DS->Delete();
  EXPECT_FALSE(DS->BookmarkValid(B2));
  EXPECT_TRUE(DS->BookmarkValid(B3));
  EXPECT_THROW(DS->GotoBookmark(B2), EDatabaseError);
  EXPECT_EQ(DS->ShownId(), 3); // the shown record stays; the next move starts from it
  DS->Prior();
  EXPECT_EQ(DS->ShownId(), 1);
  EXPECT_THROW(DS->GotoBookmark({1}), EDatabaseError);
}

// A seeded walk against a model: the rows, the shown row, Bof and Eof after every step.
TEST(DataSet, RandomWalkMatchesModel) {
  // The fixed seed makes each run repeat the same 3000 operations, so a failing step number can be
  // replayed.
  std::mt19937 Rng(12345);
  TFakePtr DS = MakeFake({1, 2, 3, 4, 5});
  DS->Open();
  std::vector<int32_t> Model{1, 2, 3, 4, 5};
  // Cur, Bof and Eof mirror what the dataset should report. Each case below updates them to the
  // rule that operation should follow.
  int32_t Cur = 0; // index into Model, when not empty
  bool Bof = true, Eof = false;
  int32_t NextKey = 100;
  std::vector<std::pair<TBookmark, int32_t>> Marks;
  for (int Step = 0; Step < 3000; ++Step) {
    const int Op = static_cast<int>(Rng() % 11);
    const bool Empty = Model.empty();
    switch (Op) {
    case 0:
      DS->First();
      Cur = 0, Bof = true, Eof = Empty;
      break;
    case 1:
      DS->Last();
      // On an empty model Cur becomes -1, but it is never used to index until a row exists,
      // because ShownId is checked only when Model is not empty.
      Cur = static_cast<int32_t>(Model.size()) - 1, Eof = true, Bof = Empty;
      break;
    case 2:
      DS->Next();
      // At Eof, Next changes nothing. Otherwise it steps forward, or sets Eof on the last row
      // while leaving that row shown.
      if (!Eof) {
        Bof = false;
        if (Cur + 1 < static_cast<int32_t>(Model.size()))
          ++Cur;
        else
          Eof = true;
      }
      break;
    case 3:
      DS->Prior();
      // The mirror of Next: at Bof nothing changes, otherwise it steps back or sets Bof on the
      // first row.
      if (!Bof) {
        Eof = false;
        if (Cur > 0)
          --Cur;
        else
          Bof = true;
      }
      break;
    case 4:
    case 5: {
      const bool Append = Op == 5;
      Append ? DS->Append() : DS->Insert();
      DS->FieldByName("ID").SetAsInteger(NextKey);
      if (Rng() % 4 == 0) {
        DS->Cancel();
        // A cancelled Append leaves the cursor on the last row at Eof. A cancelled Insert returns
        // to the shown row, so the model is left as it was.
        if (Append && !Empty)
          Cur = static_cast<int32_t>(Model.size()) - 1, Eof = true, Bof = false;
        break;
      }
      DS->Post();
      // Insert lands at the shown position, Append at the end. On an empty dataset both land at 0,
      // which equals the size.
      const int32_t At = Append || Empty ? static_cast<int32_t>(Model.size()) : Cur;
      Model.insert(Model.begin() + At, NextKey++);
      Cur = At, Bof = Eof = false;
      break;
    }
    case 6:
      if (Empty) {
        EXPECT_THROW(DS->Edit(), EDatabaseError);
        break;
      }
      DS->Edit();
      DS->FieldByName("ID").SetAsInteger(NextKey);
      if (Rng() % 3 == 0) {
        DS->Cancel();
      } else {
        DS->Post();
        // A bookmark names the record, whatever its key becomes.
        for (auto& M : Marks)
          if (M.second == Model[static_cast<size_t>(Cur)])
            M.second = NextKey;
        Model[static_cast<size_t>(Cur)] = NextKey++;
      }
      // After Edit the record is shown in place, so Bof and Eof clear whether the change is posted
      // or cancelled.
      Bof = Eof = false;
      break;
    case 7:
      if (Empty) {
        EXPECT_THROW(DS->Delete(), EDatabaseError);
        break;
      }
      DS->Delete();
      Model.erase(Model.begin() + Cur);
      // Deleting the last row shows the one before it, so Cur steps back. Otherwise the row that
      // moved into Cur's slot is shown.
      if (Model.empty())
        Bof = Eof = true, Cur = 0;
      else if (Cur == static_cast<int32_t>(Model.size()))
        --Cur, Bof = Eof = false;
      else
        Bof = Eof = false;
      break;
    case 8:
      if (!Empty)
        Marks.emplace_back(DS->GetBookmark(), Model[static_cast<size_t>(Cur)]);
      break;
    case 9: {
      if (Marks.empty())
        break;
      const auto& [Mark, Key] = Marks[Rng() % Marks.size()];
      const auto It = std::find(Model.begin(), Model.end(), Key);
      // The bookmarked record was deleted, so the bookmark must be invalid and is not followed.
      if (It == Model.end()) {
        EXPECT_FALSE(DS->BookmarkValid(Mark));
        break;
      }
      DS->GotoBookmark(Mark);
      Cur = static_cast<int32_t>(It - Model.begin()), Bof = Eof = false;
      break;
    }
    case 10: {
      if (Empty)
        break;
      const int32_t Key = Model[Rng() % Model.size()];
      // Keys stay unique because NextKey only grows, so Locate finds exactly the row the model
      // picks.
      EXPECT_TRUE(DS->Locate("ID", Key, 0));
      Cur = static_cast<int32_t>(std::find(Model.begin(), Model.end(), Key) - Model.begin());
      Bof = Eof = false;
      break;
    }
    }
    ASSERT_EQ(Ids(*DS), Model) << "step " << Step;
    ASSERT_EQ(DS->IsEmpty(), Model.empty()) << "step " << Step;
    if (!Model.empty()) {
      ASSERT_EQ(DS->ShownId(), Model[static_cast<size_t>(Cur)]) << "step " << Step;
    }
    ASSERT_EQ(DS->Bof(), Bof) << "step " << Step << " op " << Op;
    ASSERT_EQ(DS->Eof(), Eof) << "step " << Step << " op " << Op;
  }
  // Thousands of steps still use only the three buffers made by Open.
  EXPECT_EQ(DS->NewBuffers, 3);
}

// Every hook call of a scripted run raises once: the dataset stays valid, a failed move keeps
// the shown record, a failed open ends closed after one CloseEngineCursor with no buffer left.
TEST(DataSet, FaultInjectionAtEveryHook) {
  // FailAt makes the K-th hook call raise TInjectedFault. The loop raises K until the whole script
  // runs with no fault, so every hook call of the script gets its turn to fail.
  int64_t K = 1;
  for (;; ++K) {
    TFakePtr DS = MakeFake({1, 2, 3});
    DS->FailAt = K;
    DS->Logging = true;
    bool Failed = false;
    std::string Step;
    int32_t Before = 0;
    auto Move = [&](const char* Name, auto&& Action) {
      Step = Name;
      // Before records the shown id ahead of each move, so a move that failed can be checked to
      // have left it unchanged.
      Before = DS->ShownId();
      Action();
    };
    try {
      Step = "open";
      DS->Open();
      Move("next", [&] { DS->Next(); });
      Move("last", [&] { DS->Last(); });
      Move("prior", [&] { DS->Prior(); });
      Step = "bookmark";
      const TBookmark B = DS->GetBookmark();
      Move("first", [&] { DS->First(); });
      Move("goto", [&] { DS->GotoBookmark(B); });
      Step = "insert";
      DS->Insert();
      DS->FieldByName("ID").SetAsInteger(10);
      DS->Post();
      Step = "edit";
      DS->Edit();
      DS->FieldByName("V").SetAsInteger(11);
      DS->Post();
      Step = "delete";
      DS->Delete();
      Move("locate", [&] { DS->Locate("ID", 3, 0); });
      Step = "close";
      DS->Close();
    } catch (const TInjectedFault&) {
      Failed = true;
    }
    if (!Failed)
      break;
    // Step names the last stage entered, so the checks below know which operation the fault
    // interrupted.
    SCOPED_TRACE("fault at hook " + std::to_string(K) + " during " + Step);
    if (Step == "open") {
      EXPECT_FALSE(DS->Active());
      size_t Closes = 0;
      for (size_t P = 0; (P = DS->Log.find("CloseEngineCursor", P)) != std::string::npos; ++P)
        ++Closes;
      // Exactly one CloseEngineCursor is expected when the log starts with OpenEngineCursor, and
      // none otherwise.
      EXPECT_EQ(Closes, DS->Log.find("OpenEngineCursor") == 0 ? 1u : 0u);
    }
    if (Step == "close") {
      EXPECT_FALSE(DS->Active());
    }
    // A dataset still active after the fault must keep its buffer and its three live buffers.
    // After turning faults off, it must close, reopen and read every stored row in storage order.
    if (DS->Active()) {
      EXPECT_NE(DS->ActiveBuffer(), nullptr);
      EXPECT_EQ(DS->Live.size(), 3u);
      if (Step == "next" || Step == "last" || Step == "prior" || Step == "first" ||
          Step == "goto" || Step == "locate") {
        EXPECT_EQ(DS->State(), dsBrowse);
        EXPECT_EQ(DS->ShownId(), Before);
      }
      // The dataset still works: close it and read everything again.
      DS->FailAt = 0;
      DS->Close();
      DS->Open();
      std::vector<int32_t> Seen;
      for (; !DS->Eof(); DS->Next())
        Seen.push_back(DS->ShownId());
      EXPECT_EQ(Seen, Ids(*DS));
    } else {
      // A dataset that ended inactive must hold no buffers at all.
      EXPECT_TRUE(DS->Live.empty());
      EXPECT_EQ(DS->ActiveBuffer(), nullptr);
    }
  }
  // The loop stops at the first K past the script's last hook call, so K above 30 means more than
  // 30 distinct hook calls were each made to fail.
  EXPECT_GT(K, 30);
}

TEST(DataSet, CalculatedFields) {
  TFakePtr DS = MakeFake({1, 2});
  auto* Id = NewComponent<TIntegerField>(DS.get());
  Id->SetFieldName("ID");
  Id->SetDataSet(DS.get());
  auto* V = NewComponent<TIntegerField>(DS.get());
  V->SetFieldName("V");
  V->SetDataSet(DS.get());
  auto* Twice = NewComponent<TIntegerField>(DS.get());
  Twice->SetFieldName("TWICE");
  // The field kind is set before SetDataSet, so the field joins as calculated.
  Twice->SetFieldKind(fkCalculated);
  Twice->SetDataSet(DS.get());
  auto* Tag = NewComponent<TStringField>(DS.get());
  Tag->SetFieldName("TAG");
  Tag->SetSize(4);
  Tag->SetFieldKind(fkCalculated);
  Tag->SetDataSet(DS.get());
  int Calcs = 0;
  DS->SetOnCalcFields([&](TDataSet& D) {
    ++Calcs;
    EXPECT_EQ(D.State(), dsCalcFields);
    Twice->SetAsInteger(V->AsInteger() * 2);
  });
  DS->Open();
  // The persistent fields suppress default ones, so only these four fields exist.
  EXPECT_FALSE(DS->DefaultFields());
  EXPECT_EQ(Twice->Offset(), 0);
  EXPECT_EQ(Tag->Offset(), 5);
  // Calculated fields get offsets in their own area, separate from record data. Twice starts at 0,
  // Tag at 5, and the area totals 11.
  EXPECT_EQ(DS->CalcFieldsSize(), 11);
  EXPECT_LT(Twice->FieldNo(), 0);
  // FieldNo follows the definition's position, not the field list. V is third among ID, NAME, V,
  // while calculated Twice gets a negative number.
  EXPECT_EQ(V->FieldNo(), 3);
  EXPECT_EQ(Calcs, 1);
  EXPECT_EQ(Twice->AsInteger(), 2);
  EXPECT_TRUE(Tag->IsNull());
  DS->Next();
  EXPECT_EQ(Calcs, 2);
  EXPECT_EQ(Twice->AsInteger(), 4);
  // Moving past the last record fetches nothing, so OnCalcFields does not run.
  DS->Next(); // no record: no calculation
  EXPECT_EQ(Calcs, 2);
  // A field change while editing recalculates the shown record.
  DS->Edit();
  V->SetAsInteger(21);
  EXPECT_EQ(Twice->AsInteger(), 42);
  // With AutoCalcFields off, a field write no longer recalculates, so Twice keeps 42 from V = 21.
  DS->SetAutoCalcFields(false);
  V->SetAsInteger(5);
  EXPECT_EQ(Twice->AsInteger(), 42);
  DS->Cancel();
  // Cancel refetches record 2, where V is 2, and recalculation gives 4.
  EXPECT_EQ(Twice->AsInteger(), 4);
  DS->Close();
  EXPECT_EQ(DS->Fields().Count(), 4); // persistent fields stay
}

// A lookup field is computed by the framework through its lookup dataset's Lookup, before
// OnCalcFields; the lookup dataset's state decides whether it is asked at all.
TEST(DataSet, LookupFields) {
  TFakePtr Master = MakeFake({1, 2, 3});
  TFakePtr Detail = MakeFake();
  Detail->Rows.push_back(Detail->MakeRow(10, "a", 2));
  Detail->Rows.push_back(Detail->MakeRow(11, "b", 7));
  Detail->Rows.push_back(Detail->MakeRow(12, "c", 0));
  Detail->Rows.back().Data[15] = 0; // V null
  // Only ID and V get persistent fields, and NAME gets none, so the lookup field below reads V
  // from the record.
  Detail->FieldDefs().Items(0).CreateField(Detail.get());
  Detail->FieldDefs().Items(2).CreateField(Detail.get());
  auto* Name = NewComponent<TStringField>(Detail.get());
  Name->SetFieldName("MNAME");
  Name->SetFieldKind(fkLookup);
  Name->SetLookupDataSet(Master.get());
  Name->SetKeyFields("V");
  Name->SetLookupKeyFields("ID");
  Name->SetLookupResultField("NAME");
  Name->SetDataSet(Detail.get());
  std::vector<std::string> Seen;
  Detail->SetOnCalcFields([&](TDataSet&) {
    Seen.push_back(Name->IsNull() ? "null" : std::string(Name->AsString()));
  });
  // Every fetch computes the record again.
  const auto Names = [&] {
    Seen.clear();
    for (Detail->First(); !Detail->Eof(); Detail->Next()) {
    }
    return Seen;
  };
  using TNames = std::vector<std::string>;

  // Open, the lookup dataset closed: null without asking it.
  Detail->Open();
  EXPECT_EQ(Name->Offset(), 0);
  EXPECT_EQ(Detail->LookupFieldCount(), 1);
  EXPECT_EQ(Names(), (TNames{"null", "null", "null"}));
  EXPECT_EQ(Master->Lookups, 0);
  Master->Open();
  // The missing key and the null key are never found; the null one is not even looked up.
  EXPECT_EQ(Names(), (TNames{"r2", "null", "null"}));
  EXPECT_EQ(Master->Lookups, 2);
  Master->Rows[1] = Master->MakeRow(2, "two", 2);
  // Lookups are redone on each fetch, so the renamed master row appears at once.
  EXPECT_EQ(Names(), (TNames{"two", "null", "null"}));
  // A pending change of the lookup dataset is left alone.
  Master->Edit();
  Master->FieldByName("V").SetAsInteger(5);
  Detail->First();
  EXPECT_TRUE(Name->IsNull());
  EXPECT_EQ(Master->State(), dsEdit);
  EXPECT_TRUE(Master->Modified());
  Master->Cancel();
  // A change of the key while editing looks up again.
  Detail->First();
  Detail->Edit();
  Detail->FieldByName("V").SetAsInteger(3);
  EXPECT_EQ(Name->AsString(), "r3");
  Detail->Cancel();
  EXPECT_EQ(Name->AsString(), "two");
  // The definitions are fixed while the dataset is open; a freed lookup dataset is forgotten.
  EXPECT_THROW(Name->SetLookupResultField("V"), EDatabaseError);
  EXPECT_THROW(Name->SetLookupDataSet(nullptr), EDatabaseError);
  // Freeing the master clears the lookup dataset of the field that pointed at it, and the lookup
  // then reads as null.
  Master.reset();
  EXPECT_EQ(Name->LookupDataSet(), nullptr);
  Detail->First();
  EXPECT_TRUE(Name->IsNull());
  Detail->Close();
  // A key field that names no field of the dataset is refused at open, naming it.
  Name->SetKeyFields("NOPE");
  Name->SetLookupDataSet(Detail.get());
  try {
    Detail->Open();
    ADD_FAILURE() << "opened";
  } catch (const EDatabaseError& E) {
    EXPECT_NE(E.Message().find("Field 'NOPE' not found"), std::string::npos) << E.Message();
  }
  EXPECT_FALSE(Detail->Active());
  EXPECT_TRUE(Detail->Live.empty());
}

// Members are built in declaration order, so Detail exists before Link takes it, and Link is
// destroyed before Source and both datasets. SetDataSource comes last in the constructor, after
// the callbacks are set.
struct TLinkFixture {
  TFakePtr Master = MakeFake({1, 2, 3});
  TFakePtr Detail = MakeFake({1});
  TComponentPtr<TDataSource> Source = MakeComponent<TDataSource>();
  TMasterDataLink Link{Detail.get()};
  int Changes = 0, Disables = 0;
  TLinkFixture() {
    Source->SetDataSet(Master.get());
    Detail->Open();
    Link.SetFieldNames("ID");
    Link.SetOnMasterChange([this] { ++Changes; });
    Link.SetOnMasterDisable([this] { ++Disables; });
    Link.SetDataSource(Source.get());
  }
};

TEST(DataLinks, MasterLinkFollowsTheMaster) {
  TLinkFixture F;
  EXPECT_FALSE(F.Link.Active());
  F.Master->Open();
  EXPECT_TRUE(F.Link.Active());
  ASSERT_EQ(F.Link.Fields().size(), 1u);
  EXPECT_EQ(F.Link.Fields()[0], &F.Master->FieldByName("ID"));
  // Activation counts as one master change, and so does each scroll after it.
  EXPECT_EQ(F.Changes, 1); // activation
  F.Master->Next();
  EXPECT_EQ(F.Changes, 2); // scroll
  F.Master->Edit();
  const int AfterEdit = F.Changes;
  F.Master->FieldByName("V").SetAsInteger(9); // not a link field
  // Changing a field that is not among the link fields sends no notice. Changing ID and posting
  // send one each.
  EXPECT_EQ(F.Changes, AfterEdit);
  F.Master->FieldByName("ID").SetAsInteger(9);
  EXPECT_EQ(F.Changes, AfterEdit + 1);
  F.Master->Post();
  EXPECT_EQ(F.Changes, AfterEdit + 2);

  // Several moves with controls disabled: one change afterwards.
  const int Before = F.Changes;
  F.Master->DisableControls();
  F.Master->First();
  F.Master->Next();
  F.Master->Next();
  EXPECT_EQ(F.Changes, Before);
  F.Master->EnableControls();
  // Moves made while controls are disabled are folded into one notice, sent by EnableControls.
  EXPECT_EQ(F.Changes, Before + 1);

  // Not while the master edits a key.
  F.Master->Enter(dsSetKey);
  // While the master is in the set-key state, a dataset change is not passed on.
  F.Master->DataEvent(deDataSetChange);
  EXPECT_EQ(F.Changes, Before + 1);
  F.Master->Enter(dsBrowse);

  // A disabled source: the link goes inactive.
  F.Source->SetEnabled(false);
  EXPECT_EQ(F.Disables, 1);
  F.Source->SetEnabled(true);
  EXPECT_EQ(F.Changes, Before + 2);
  F.Master->Close();
  EXPECT_FALSE(F.Link.Active());
  EXPECT_TRUE(F.Link.Fields().empty());
  EXPECT_EQ(F.Disables, 2);
  // An unknown field name refuses activation.
  F.Link.SetFieldNames("NOPE");
  // The bad name is only checked when the link activates, so the failure comes out of the master's
  // Open.
  EXPECT_THROW(F.Master->Open(), EDatabaseError);
}

TEST(DataLinks, IsLinkedToWalksMasterChains) {
  TFakePtr A = MakeFake(), B = MakeFake(), C = MakeFake(), X = MakeFake();
  auto SA = MakeComponent<TDataSource>(), SB = MakeComponent<TDataSource>();
  SA->SetDataSet(A.get());
  SB->SetDataSet(B.get());
  EXPECT_TRUE(A->IsLinkedTo(SA.get()));
  EXPECT_FALSE(B->IsLinkedTo(SA.get()));
  EXPECT_FALSE(A->IsLinkedTo(nullptr));
  B->MasterSource = SA.get(); // B is a detail of A
  // SB's dataset B has SA as master, whose dataset is A, so A counts as linked to SB through that
  // chain.
  EXPECT_TRUE(A->IsLinkedTo(SB.get()));
  EXPECT_FALSE(C->IsLinkedTo(SB.get()));
  A->MasterSource = SB.get(); // a cycle A -> B -> A
  // With A and B as each other's masters, X must still get false, so the walk stops on the cycle
  // instead of looping.
  EXPECT_FALSE(X->IsLinkedTo(SB.get()));
  EXPECT_TRUE(B->IsLinkedTo(SA.get()));
}

TEST(DataLinks, FreeingDetachesAndCloses) {
  TLinkFixture F;
  F.Master->Open();
  // Freeing an open dataset closes it without firing BeforeClose.
  F.Master->SetBeforeClose([](TDataSet&) { ADD_FAILURE() << "no BeforeClose while freeing"; });
  F.Master->Logging = true;
  TFakeDataSet* Raw = F.Master.get();
  std::string Log;
  // The hooks run on the dataset being freed; read its log before it goes.
  F.Master->SetAfterScroll(nullptr);
  // Raw is freed right after the callback, so its log is copied inside the callback, while it
  // still exists.
  F.Link.SetOnMasterDisable([&] {
    ++F.Disables;
    Log = Raw->Log;
  });
  F.Master.reset();
  EXPECT_EQ(F.Source->DataSet(), nullptr);
  EXPECT_FALSE(F.Link.Active());
  EXPECT_EQ(F.Disables, 1);
  // Logging was raised only just before the reset, so the first hook logged while freeing is
  // CloseEngineCursor, and the cursor is closed before the link hears of it.
  EXPECT_EQ(Log.find("CloseEngineCursor"), 0u);

  // A freed source leaves its links without one.
  F.Source.reset();
  EXPECT_EQ(F.Link.DataSource(), nullptr);

  // A link destroyed first leaves its source.
  auto S = MakeComponent<TDataSource>();
  {
    // L lives only in this block, so its destructor runs before the count is read again.
    TDataLink L;
    L.SetDataSource(S.get());
    EXPECT_EQ(S->LinkCount(), 1);
  }
  EXPECT_EQ(S->LinkCount(), 0);
}

TEST(DataSet, FreeingAFieldClosesTheDataSet) {
  TFakePtr DS = MakeFake({1});
  auto* Id = NewComponent<TIntegerField>(nullptr);
  Id->SetFieldName("ID");
  Id->SetDataSet(DS.get());
  DS->Open();
  // The freed field was the only persistent one. Losing it closes the dataset, clears its field
  // list and releases its buffers.
  Id->Free();
  EXPECT_FALSE(DS->Active());
  EXPECT_EQ(DS->Fields().Count(), 0);
  EXPECT_TRUE(DS->Live.empty());
}

// Counts the components it watches as they are freed.
class TFreeWatcher : public TComponent {
public:
  int32_t Freed = 0;

protected:
  void OwnerNotification(TComponent* Component, TOperation Operation) override {
    // Every removal notice except the watcher's own counts. The base call still runs so normal
    // component bookkeeping continues.
    if (Operation == opRemove && Component != this)
      ++Freed;
    TComponent::OwnerNotification(Component, Operation);
  }
};

// A closed dataset shows and owns no fields. The default fields of the next open are as new,
// whatever was set on the last ones, and a component watching one of those hears it go at the
// close. Definitions changed between opens give fields of their own types.
TEST(DataSet, DefaultFieldsAreNewAtEveryOpen) {
  struct TCase {
    const char* Name;
    std::function<void(TField&, TComponent&)> Touch;
  };
  const TCase Cases[] = {
      {"nothing", [](TField&, TComponent&) {}},
      {"label", [](TField& F, TComponent&) { F.SetDisplayLabel("Label"); }},
      {"on change", [](TField& F, TComponent&) { F.SetOnChange([](TField&) {}); }},
      {"on validate", [](TField& F, TComponent&) { F.SetOnValidate([](TField&) {}); }},
      {"name", [](TField& F, TComponent&) { F.SetName("NameField"); }},
      {"offset", [](TField& F, TComponent&) { F.SetOffset(3); }},
      {"required", [](TField& F, TComponent&) { F.SetRequired(true); }},
      {"watched", [](TField& F, TComponent& W) { F.FreeNotification(&W); }},
      {"owns", [](TField& F, TComponent&) { NewComponent<TFreeWatcher>(&F); }},
      {"label set and cleared",
       [](TField& F, TComponent&) {
         F.SetDisplayLabel("x");
         F.SetDisplayLabel("");
       }},
  };
  TFakePtr DS = MakeFake({1, 2});
  auto Watcher = MakeComponent<TFreeWatcher>();
  for (const TCase& C : Cases) {
    // Two rounds per case show whether what one round set on a field survives into the next open.
    for (int32_t Round = 0; Round < 2; ++Round) {
      DS->Open();
      TField& Name = DS->FieldByName("NAME");
      EXPECT_EQ(Name.DisplayLabel(), "") << C.Name;
      EXPECT_FALSE(Name.OnChange()) << C.Name;
      EXPECT_FALSE(Name.OnValidate()) << C.Name;
      EXPECT_EQ(Name.Name(), "") << C.Name;
      EXPECT_EQ(Name.Offset(), 0) << C.Name;
      EXPECT_FALSE(Name.Required()) << C.Name;
      EXPECT_EQ(Name.ComponentCount(), 0) << C.Name;
      EXPECT_EQ(Name.Owner(), DS.get()) << C.Name;
      EXPECT_EQ(Name.DataSet(), DS.get()) << C.Name;
      EXPECT_EQ(Name.Size(), 8) << C.Name;
      EXPECT_EQ(Name.FieldNo(), 2) << C.Name;
      EXPECT_EQ(Name.AsString(), "r1") << C.Name;
      // The three default fields are owned by the dataset, and Close frees all of them.
      EXPECT_EQ(DS->ComponentCount(), 3) << C.Name;
      EXPECT_EQ(DS->Fields()[2].FieldName(), "V") << C.Name;
      Watcher->Freed = 0;
      // Touch runs after the checks, so each change is tested on the next round's fresh field.
      C.Touch(Name, *Watcher);
      const bool Watched = std::string(C.Name) == "watched";
      DS->Close();
      EXPECT_EQ(DS->Fields().Count(), 0) << C.Name;
      EXPECT_EQ(DS->ComponentCount(), 0) << C.Name;
      // Only the case that asked for free notification hears the field go, and it hears it once,
      // at the close.
      EXPECT_EQ(Watcher->Freed, Watched ? 1 : 0) << C.Name;
    }
  }
  // Another type or name in a definition's place.
  DS->FieldDefs().Clear();
  DS->FieldDefs().Add("ID", ftInteger);
  DS->FieldDefs().Add("NAME", ftString, 6);
  DS->FieldDefs().Add("W", ftFloat);
  DS->Open();
  EXPECT_EQ(DS->FieldByName("NAME").Size(), 6);
  EXPECT_EQ(DS->Fields()[2].FieldName(), "W");
  EXPECT_NE(dynamic_cast<TFloatField*>(&DS->Fields()[2]), nullptr);
  EXPECT_EQ(DS->FieldByName("ID").AsInteger(), 1);
  DS->Close();
  // Freed with parked fields: nothing stays behind (the leak check).
}

} // namespace
} // namespace tolvan::test
