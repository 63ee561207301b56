// INSERT through the query component where a .test file cannot reach: prepared statements run
// again with new values, the record events' sender, and StoreVariantInField by column type.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "classlib/DBFields.h"
#include "components/TolvanDataSetBlobStream.h"
#include "components/TolvanDatabase.h"
#include "components/TolvanQuery.h"
#include "foundation/TolvanVariant.h"
#include "sql/TolvanSQLInsert.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

// Readies the SQL layer once per test and hands out in-memory queries that are neither opened nor
// run; both the fixed cases below and the randomized model test build on it.
class SQLInsertBase : public AOTest {
protected:
  SQLInsertBase() { InitSQLLayer(); }

  static TComponentPtr<TTolvanQuery> NewQuery(std::string_view SQL) {
    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
    Q->SetInMemory(true);
    Q->SetSQLText(SQL);
    return Q;
  }
};

class SQLInsert : public SQLInsertBase {
protected:
  // Each test starts with an empty t of two integers and with u holding 1, 2 and 3 as a source for
  // copies.
  SQLInsert() {
    MakeMemoryTable("t", {{"a", tftInteger}, {"b", tftInteger}});
    MakeMemoryTable("u", {{"x", tftInteger}}, {{int64_t(1)}, {int64_t(2)}, {int64_t(3)}});
  }

  // "a:b" of every row of t, in the order of a and b.
  static std::vector<std::string> Rows() {
    // Ordering by a and then b makes the list independent of the order the rows were stored in.
    TComponentPtr<TTolvanQuery> Q = NewQuery("SELECT a, b FROM t ORDER BY a, b");
    Q->Open();
    std::vector<std::string> Out;
    for (; !Q->Eof(); Q->Next())
      Out.push_back(Q->Fields()[0].AsString() + ":" + Q->Fields()[1].AsString());
    Q->Close();
    return Out;
  }

  // An exclusive open only succeeds when nothing else holds the table, which the first test uses
  // to prove a run released its target; the caller must Close what it gets.
  static TComponentPtr<TTolvanTable> OpenTable(std::string_view Name, bool Exclusive = false) {
    TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
    T->SetInMemory(true);
    T->SetDatabaseName("MEMORY");
    T->SetTableName(Name);
    T->SetExclusive(Exclusive);
    T->Open();
    return T;
  }
};

TEST_F(SQLInsert, PreparedValuesRunAgainWithNewValuesAndReleaseTheTable) {
  // The column list names b before a, so values bind by name: run K stores a=K, b=10K, giving
  // 1:10, 2:20, 3:30.
  TComponentPtr<TTolvanQuery> Q = NewQuery("INSERT INTO t (b, a) VALUES (:b, :a)");
  for (int32_t K = 1; K <= 3; ++K) {
    Q->ParamByName("a").SetAsInteger(K);
    Q->ParamByName("b").SetAsInteger(10 * K);
    Q->ExecSQL();
    EXPECT_EQ(Q->RowsAffected64(), 1);
    // Between runs the target is closed: an exclusive open succeeds.
    EXPECT_EQ(ErrorOf([] { OpenTable("t", true)->Close(); }), "no error") << K;
  }
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1:10", "2:20", "3:30"}));
}

TEST_F(SQLInsert, SubQueryInValuesSeesCurrentDataOnEveryRun) {
  // The subquery counts t before this run's row goes in: run 1 sees 0 rows, run 2 sees 1 and run 3
  // sees 2, hence 1:0, 2:1, 3:2.
  TComponentPtr<TTolvanQuery> Q = NewQuery("INSERT INTO t VALUES (:a, (SELECT COUNT(*) FROM t))");
  for (int32_t K = 1; K <= 3; ++K) {
    Q->ParamByName("a").SetAsInteger(K);
    Q->ExecSQL();
  }
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1:0", "2:1", "3:2"}));
}

TEST_F(SQLInsert, PreparedInsertSelectCopiesCurrentRows) {
  // The first run (m=10, lo=1) copies x=2 and x=3 as 2:20 and 3:30; the second (m=100, lo=2)
  // copies only x=3 as 3:300.
  TComponentPtr<TTolvanQuery> Q =
      NewQuery("INSERT INTO t SELECT x AS a, x * :m AS b FROM u WHERE x > :lo");
  Q->ParamByName("m").SetAsInteger(10);
  Q->ParamByName("lo").SetAsInteger(1);
  Q->ExecSQL();
  EXPECT_EQ(Q->RowsAffected64(), 2);
  Q->ParamByName("m").SetAsInteger(100);
  Q->ParamByName("lo").SetAsInteger(2);
  Q->ExecSQL();
  EXPECT_EQ(Q->RowsAffected64(), 1);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"2:20", "3:30", "3:300"}));
}

TEST_F(SQLInsert, RecordEventsNameTheQueryAndAnAbortPostsNothing) {
  // The open table keeps the database component alive, and the record event is assigned on that
  // database.
  TComponentPtr<TTolvanTable> Holder = OpenTable("t");
  TTolvanDatabase* Db = Holder->Database();
  ASSERT_NE(Db, nullptr);
  TComponentPtr<TTolvanQuery> Q = NewQuery("INSERT INTO t VALUES (1, 2)");
  std::vector<TTolvanDataSet*> Senders;
  Db->SetBeforeInsertRecord([&](TTolvanDataSet* Sender, const AnsiString&,
                                TTolvanArrayOfTTolvanVariant Values, bool& Abort) {
    Senders.push_back(Sender);
    // An abort for a first value of 9 makes the second statement fail without posting, so only the
    // row 1:2 remains.
    Abort = Values[0]->GetAsInteger() == 9;
  });
  Q->ExecSQL();
  ASSERT_EQ(Senders.size(), 1u);
  // The sender passed to the handler is the query component itself.
  EXPECT_EQ(Senders[0], Q.get());
  TComponentPtr<TTolvanQuery> Bad = NewQuery("INSERT INTO t VALUES (9, 9)");
  EXPECT_NE(ErrorOf([&] { Bad->ExecSQL(); }), "no error");
  Db->SetBeforeInsertRecord(nullptr);
  Holder->Close();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1:2"}));
}

TEST_F(SQLInsert, StoreVariantInFieldByColumnType) {
  MakeMemoryTable("v", {{"big", tftLargeInt},
                        {"memo", tftMemo},
                        {"blob", tftBLOB},
                        {"d", tftDate},
                        {"s", tftVarchar, 4}});
  TComponentPtr<TTolvanTable> T = OpenTable("v");
  // Insert opens a pending record; each StoreVariantInField writes into it, and nothing is stored
  // until Post.
  T->Insert();
  TTolvanVariant Big, Text, Bytes, Day, Null;
  Big.SetAsLargeInt(int64_t(1) << 40);
  Text.SetAsString("memo text");
  const uint8_t Raw[] = {0, 1, 2, 0, 255};
  // The bytes include zeros and 255, so the check below shows the blob keeps all five bytes and
  // none is taken as an end.
  Bytes.SetBuffer(const_cast<uint8_t*>(Raw), sizeof Raw, tvtBLOB, true, true);
  Day.SetAsStoredDate(738000);
  StoreVariantInField(&Big, T->FieldByName("big"));
  StoreVariantInField(&Text, T->FieldByName("memo"));
  StoreVariantInField(&Bytes, T->FieldByName("blob"));
  StoreVariantInField(&Day, T->FieldByName("d"));
  // The same nine-character text goes into a VARCHAR(4), and the check below expects it cut to
  // "memo".
  StoreVariantInField(&Text, T->FieldByName("s"));
  // A null variant pointer raises this exact message and leaves the field as it was, which is why
  // s still reads "memo" after Post.
  EXPECT_EQ(ErrorOf([&] { StoreVariantInField(nullptr, T->FieldByName("s")); }),
            "Value is Null - Native error: 30359");
  T->Post();
  EXPECT_EQ(T->FieldByName("big").AsLargeInt(), int64_t(1) << 40);
  EXPECT_EQ(T->FieldByName("memo").AsString(), "memo text");
  EXPECT_EQ(T->FieldByName("blob").AsString(), std::string(reinterpret_cast<const char*>(Raw), 5));
  EXPECT_EQ(T->FieldByName("s").AsString(), "memo");
  TTolvanVariant Back;
  // The date read back, turned into stored form again, must give the same day number that was
  // written.
  Back.SetAsDate(T->FieldByName("d").AsDateTime());
  EXPECT_EQ(Back.GetAsStoredDate(), 738000);
  // A null clears whatever the field held.
  T->Edit();
  StoreVariantInField(&Null, T->FieldByName("memo"));
  StoreVariantInField(&Null, T->FieldByName("big"));
  T->Post();
  EXPECT_TRUE(T->FieldByName("memo").IsNull());
  EXPECT_TRUE(T->FieldByName("big").IsNull());
  T->Close();
}

} // namespace
} // namespace tolvan::test

namespace tolvan::test {
namespace {

// Random INSERTs against a std::vector model of the engine's rules: the unique index on id
// (NULLs collide), text cut to its column, the empty string stored as NULL, a statement that
// fails changing nothing, and INSERT ... SELECT keeping the rows that could be copied.
class SQLInsertModel : public SQLInsertBase {};

// An empty optional stands for NULL; defaulted equality makes two NULL ids equal, which is how the
// model makes NULLs collide in the unique index.
struct TModelRow {
  std::optional<int32_t> Id, K;
  std::optional<std::string> S;
  bool operator==(const TModelRow&) const = default;
};

std::string Show(const TModelRow& R) {
  auto Num = [](const std::optional<int32_t>& V) { return V ? std::to_string(*V) : "NULL"; };
  return Num(R.Id) + "|" + Num(R.K) + "|" + (R.S ? *R.S : "NULL");
}

TEST_F(SQLInsertModel, RandomInsertsAgreeWithTheModel) {
  // A fixed seed makes every run draw the same statements; the trace below repeats it with the
  // step.
  const uint32_t Seed = 20261211;
  std::mt19937 Rng(Seed);
  MakeMemoryTable("m", {{"id", tftInteger}, {"k", tftInteger}, {"s", tftVarchar, 8}});
  {
    // The component is only used to add the unique index on id; it is never opened and goes away
    // at the end of the block.
    TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
    T->SetInMemory(true);
    T->SetTableName("m");
    T->AddIndex("mid", "id", ixUnique);
  }
  std::vector<TModelRow> Side;
  std::vector<std::vector<TTestCell>> SideCells;
  for (int32_t I = 0; I < 20; ++I) {
    // Side ids run 0 to 19 with k = id % 5, and the texts ("side0" to "side19") fit in s's 8
    // characters, so Stored leaves them whole.
    Side.push_back({I, I % 5, "side" + std::to_string(I)});
    SideCells.push_back({int64_t(I), int64_t(I % 5), "side" + std::to_string(I)});
  }
  MakeMemoryTable("side", {{"id", tftInteger}, {"k", tftInteger}, {"s", tftVarchar, 10}},
                  SideCells);
  std::vector<TModelRow> Model;
  // Indexed by statement kind; refused column lists are not counted, so only key collisions show
  // here.
  int32_t Failures[4] = {};
  auto Collides = [&](const std::optional<int32_t>& Id) {
    for (const TModelRow& R : Model)
      if (R.Id == Id)
        return true;
    return false;
  };
  // A quarter NULL, a quarter empty, half a prefix of 1 to 12 letters, so texts longer than 8
  // characters occur.
  auto Text = [&]() -> std::optional<std::string> {
    switch (Rng() % 4) {
    case 0:
      return std::nullopt;
    case 1:
      return std::string(); // stored as NULL
    default:
      return std::string("abcdefghijkl").substr(0, Rng() % 12 + 1);
    }
  };
  // Mirrors the engine: the empty string becomes NULL and longer text is cut to 8 characters.
  auto Stored = [](const std::optional<std::string>& S) -> std::optional<std::string> {
    if (!S || S->empty())
      return std::nullopt;
    return S->substr(0, 8);
  };
  auto Literal = [](const std::optional<std::string>& S) { return S ? "'" + *S + "'" : "NULL"; };
  auto Number = [](const std::optional<int32_t>& V) {
    return V ? std::to_string(*V) : std::string("NULL");
  };

  for (int32_t Step = 0; Step < 400; ++Step) {
    std::string SQL;
    std::vector<TModelRow> Adds;
    bool CopyFailsPartly = false;
    const uint32_t Kind = Rng() % 4;
    std::optional<int32_t> Id;
    // One id in ten is NULL, which collides with any NULL id already stored.
    if (Rng() % 10 != 0)
      Id = int32_t(Rng() % 200);
    const std::optional<int32_t> K = int32_t(Rng() % 7);
    const std::optional<std::string> S = Text();
    // A column list that does not fit the values: refused, nothing written.
    bool Refused = false;
    if (Kind == 0) { // by position, all fields; or a list of the wrong count
      if (Rng() % 2) {
        SQL = "INSERT INTO m VALUES (" + Number(Id) + ", " + Number(K) + ", " + Literal(S) + ")";
        Adds.push_back({Id, K, Stored(S)});
      } else {
        // Two values for a one-column list: the statement is refused and writes nothing.
        SQL = "INSERT INTO m (s) VALUES (" + Number(Id) + ", " + Number(K) + ")";
        Refused = true;
      }
    } else if (Kind == 1) { // by name, in another order
      // k is not named, so the model expects it NULL.
      SQL = "INSERT INTO m (s, id) VALUES (" + Literal(S) + ", " + Number(Id) + ")";
      Adds.push_back({Id, std::nullopt, Stored(S)});
    } else if (Kind == 2) { // a copy from the side table, shifted, by name or by position
      const int32_t Shift = int32_t(Rng() % 200);
      const int32_t Below = int32_t(Rng() % 6);
      // Either form copies id and s and leaves k NULL in the model.
      SQL = (Rng() % 2 ? "INSERT INTO m SELECT id + " + std::to_string(Shift) + " AS id"
                       : "INSERT INTO m (id, s) SELECT id + " + std::to_string(Shift)) +
            ", s FROM side WHERE k < " + std::to_string(Below);
      // Copied rows are pushed to Model at once, so a later row of the same copy collides with an
      // earlier one; e.g. Shift 0, Below 1 copies ids 0, 5, 10, 15 and skips any already there.
      for (const TModelRow& R : Side)
        if (*R.K < Below) {
          const std::optional<int32_t> NewId = *R.Id + Shift;
          if (Collides(NewId)) {
            CopyFailsPartly = true;
            continue;
          }
          Model.push_back({NewId, std::nullopt, Stored(R.S)});
          Adds.push_back(Model.back());
        }
      // Takes the trial rows back off, leaving Adds to be appended once below.
      Model.resize(Model.size() - Adds.size());
    } else { // a bare insert: defaults only
      SQL = "INSERT INTO m";
      // No defaults are declared, so the bare insert stores an all-NULL row, which fails whenever
      // a NULL id is already stored.
      Adds.push_back({});
    }
    // A copy fails when any row collided; the other kinds fail when their single row collides.
    const bool Fails = Refused || (Kind == 2 ? CopyFailsPartly : Collides(Adds[0].Id));
    TComponentPtr<TTolvanQuery> Q = NewQuery(SQL);
    const std::string Error = ErrorOf([&] { Q->ExecSQL(); });
    // A failing copy keeps the rows it got in before the failing one, while a failing single row
    // adds nothing.
    if (Kind == 2 || !Fails)
      Model.insert(Model.end(), Adds.begin(), Adds.end());
    SCOPED_TRACE("seed " + std::to_string(Seed) + " step " + std::to_string(Step) + ": " + SQL);
    Failures[Kind] += Fails && !Refused ? 1 : 0;
    if (Fails)
      EXPECT_NE(Error.find(Refused     ? "Native error: 30402"
                           : Kind == 2 ? "Native error: 11350"
                                       : "Native error: 30320"),
                std::string::npos)
          << Error;
    else {
      ASSERT_EQ(Error, "no error");
      // The count must equal the rows the model added, all of them when nothing failed.
      EXPECT_EQ(Q->RowsAffected64(), int64_t(Adds.size()));
    }
    // The whole table is compared every twentieth step (19, 39, … 399), so the last state is
    // checked too.
    if (Step % 20 != 19)
      continue;
    std::vector<std::string> Want, Got;
    std::vector<TModelRow> Sorted = Model;
    // Ids are unique, so no two rows tie, and an empty id sorts first, as the engine's ORDER BY id
    // is expected to place NULL.
    std::sort(Sorted.begin(), Sorted.end(),
              [](const TModelRow& A, const TModelRow& B) { return A.Id < B.Id; });
    for (const TModelRow& R : Sorted)
      Want.push_back(Show(R));
    TComponentPtr<TTolvanQuery> Read = NewQuery("SELECT id, k, s FROM m ORDER BY id");
    Read->Open();
    for (; !Read->Eof(); Read->Next()) {
      TModelRow R;
      if (!Read->Fields()[0].IsNull())
        R.Id = Read->Fields()[0].AsInteger();
      if (!Read->Fields()[1].IsNull())
        R.K = Read->Fields()[1].AsInteger();
      if (!Read->Fields()[2].IsNull())
        R.S = Read->Fields()[2].AsString();
      Got.push_back(Show(R));
    }
    Read->Close();
    ASSERT_EQ(Got, Want);
  }
  // The run reached both kinds of failure.
  EXPECT_GT(Failures[0] + Failures[1], 0);
  // The seeded run must have produced at least one partly failing copy.
  EXPECT_GT(Failures[2], 0);
}

} // namespace
} // namespace tolvan::test
