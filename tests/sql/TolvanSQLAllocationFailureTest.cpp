// Writes under memory exhaustion: each statement runs with its N-th allocation failing, for every
// N until it runs through. A statement either succeeds or raises an error that names the
// allocation failure (30015); every record it touched is wholly as before or wholly as after, its
// BLOB value included; every index agrees with the store; and the rows can be written again.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "classlib/DBFields.h"
#include "classlib/StringList.h"
#include "components/TolvanDatabase.h"
#include "components/TolvanQuery.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMemory.h"
#include "foundation/TolvanStreams.h"
#include "sql/TolvanSQLStartup.h"
#include "storage/TolvanDatabaseData.h"
#include "storage/memory/TolvanMemoryEngine.h"
#include "tests/foundation/TestSupport.h"
#include "tests/sql/support/TestAOTables.h"
#include "tests/storage/MemoryEngineTestSupport.h"

namespace tolvan::test {
namespace {

// A row as its columns' texts, keyed by the column that tells the records apart.
using TRows = std::map<std::string, std::string>;

struct TCase {
  const char* Sql;
  // The column that identifies a record across the statement (the statement leaves it alone).
  const char* Key = "id";
  // Record-event handlers make UPDATE and DELETE go record by record.
  bool ByRecord = false;
};

void PrintTo(const TCase& Case, std::ostream* Out) {
  *Out << Case.Sql << (Case.ByRecord ? " (record by record)" : "");
}

// Runs Sql in MEMORY with its N-th allocation failing; answers the message it raised, if any, and
// sets RanThrough when the statement needed fewer than N allocations.
std::optional<std::string> ExecFailingAt(const std::string& Sql, int64_t N, bool& RanThrough) {
  std::optional<std::string> Error;
  TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
  Q->SetInMemory(true);
  Q->SetSQLText(Sql);
  TAllocationFailure Failure(N);
  try {
    Q->ExecSQL();
  } catch (const Exception& E) {
    Error = E.Message();
  } catch (...) {
    Error = "not an Exception";
  }
  RanThrough = !Failure.Fired();
  return Error;
}

class SQLAllocationFailure : public AOTest, public ::testing::WithParamInterface<TCase> {
protected:
  SQLAllocationFailure() {
    InitSQLLayer();
    MakeMemoryTable("hold", {{"x", tftInteger}});
    FHolder = MakeComponent<TTolvanTable>();
    FHolder->SetInMemory(true);
    FHolder->SetDatabaseName("MEMORY");
    FHolder->SetTableName("hold");
    FHolder->Open();
  }

  ~SQLAllocationFailure() override {
    SetRecordHandlers(false);
    FHolder->Close();
  }

  static void Exec(std::string_view Sql) {
    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
    Q->SetInMemory(true);
    Q->SetSQLText(Sql);
    Q->ExecSQL();
  }

  // m with three rows (two share a name, so the name index holds a duplicate key).
  static void MakeFixture() {
    Exec("DROP TABLE m");
    Exec("CREATE TABLE m (id INTEGER PRIMARY KEY, name VARCHAR(40), v INTEGER, b BLOB)");
    Exec("CREATE INDEX m_name ON m (name)");
    Exec("INSERT INTO m VALUES (1, 'a', 1, 'x')");
    Exec("INSERT INTO m VALUES (2, 'a', 2, 'y')");
    Exec("INSERT INTO m VALUES (3, 'b', 3, NULL)");
  }

  // s, the source of INSERT ... SELECT.
  static void MakeSource() {
    Exec("CREATE TABLE s (id INTEGER, name VARCHAR(40), v INTEGER, b BLOB)");
    Exec("INSERT INTO s VALUES (4, 'c', 4, 'u')");
    Exec("INSERT INTO s VALUES (5, 'a', 5, 'w')");
  }

  void SetRecordHandlers(bool On) {
    TTolvanDatabase& D = *FHolder->Database();
    if (!On) {
      D.SetBeforeUpdateRecord(nullptr);
      D.SetBeforeDeleteRecord(nullptr);
      return;
    }
    D.SetBeforeUpdateRecord([](TTolvanDataSet*, const AnsiString&, TTolvanArrayOfTTolvanVariant,
                               TTolvanArrayOfTTolvanVariant, bool&) {});
    D.SetBeforeDeleteRecord(
        [](TTolvanDataSet*, const AnsiString&, TTolvanArrayOfTTolvanVariant, bool&) {});
  }

  static TRows ReadRows(const std::string& Key) {
    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
    Q->SetInMemory(true);
    Q->SetSQLText("SELECT id, name, v, b FROM m");
    Q->Open();
    TRows Rows;
    for (; !Q->Eof(); Q->Next()) {
      std::string Row;
      for (const char* Name : {"id", "name", "v", "b"}) {
        const TField& F = Q->FieldByName(Name);
        Row += (F.IsNull() ? std::string("NULL") : F.AsString()) + "|";
      }
      const TField& K = Q->FieldByName(Key);
      Rows[K.IsNull() ? "NULL" : K.AsString()] = Row;
    }
    Q->Close();
    return Rows;
  }

  std::string IndexFaults() {
    TTolvanDatabaseData* Db = FindDatabaseData(true, false, "MEMORY", u"");
    auto* Table = Db ? dynamic_cast<TTolvanMemoryTableData*>(Db->FindTableData("m")) : nullptr;
    if (!Table)
      return "table m not found";
    return MemoryTableFaults(*Table, FHolder->Database()->EngineSession()->SessionID());
  }

  // Each row is found through each index by its own key, as a query asks for it.
  static std::string LookupFaults(const TRows& Rows) {
    std::string Faults;
    for (const auto& [Key, Row] : Rows) {
      const std::string Id = Row.substr(0, Row.find('|'));
      const std::string Name =
          Row.substr(Id.size() + 1, Row.find('|', Id.size() + 1) - Id.size() - 1);
      for (const std::string& Where :
           {"id = " + Id, Name == "NULL" ? "name IS NULL" : "name = '" + Name + "'"}) {
        TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
        Q->SetInMemory(true);
        Q->SetSQLText("SELECT COUNT(*) FROM m WHERE " + Where + " AND id = " + Id);
        Q->Open();
        if (Q->Fields()[0].AsInteger() != 1)
          Faults += "row " + Row + " not found by " + Where + "; ";
        Q->Close();
      }
    }
    return Faults;
  }

  TComponentPtr<TTolvanTable> FHolder;
};

const TCase Cases[] = {
    {"INSERT INTO m VALUES (4, 'c', 4, 'new blob')"},
    {"INSERT INTO m (id, name, v) VALUES (4, 'a', 4)"},
    {"UPDATE m SET name = 'b', v = 2 WHERE id = 1"},
    {"UPDATE m SET v = 7 WHERE id = 2"},
    {"UPDATE m SET name = 'c', v = v + 1 WHERE id = 1"},
    {"UPDATE m SET b = 'replaced', v = 9 WHERE id = 2"},
    {"UPDATE m SET b = 'given', name = 'z' WHERE id = 3"},
    {"UPDATE m SET b = NULL, name = 'n' WHERE id = 1"},
    {"UPDATE m SET id = id + 10, name = 'k' WHERE id = 2", "v"},
    {"UPDATE m SET name = 'all', v = 3"},
    {"UPDATE m SET name = 'r', v = v * 10, b = 'each'"},
    {"UPDATE m SET name = 'q' WHERE name = 'a'"},
    {"DELETE FROM m WHERE id = 2"},
    {"DELETE FROM m WHERE name = 'a'"},
    {"DELETE FROM m"},
    {"INSERT INTO m SELECT * FROM s"},
    {"UPDATE m SET name = 'b', v = 2 WHERE id = 1", "id", true},
    {"UPDATE m SET name = 'all', b = NULL", "id", true},
    {"DELETE FROM m WHERE id = 2", "id", true},
    {"DELETE FROM m WHERE name = 'a'", "id", true},
};

TEST_P(SQLAllocationFailure, WriteIsWholeOrRaisesTheAllocationFailure) {
  const TCase& Case = GetParam();
  MakeSource();
  SetRecordHandlers(Case.ByRecord);
  MakeFixture();
  const TRows Before = ReadRows(Case.Key);
  Exec(Case.Sql);
  const TRows After = ReadRows(Case.Key);
  bool RanThrough = false;
  for (int64_t N = 1; !RanThrough && N < 5000; ++N) {
    SCOPED_TRACE("allocation " + std::to_string(N));
    MakeFixture();
    const std::optional<std::string> Error = ExecFailingAt(Case.Sql, N, RanThrough);
    if (Error) {
      EXPECT_NE(Error->find("30015"), std::string::npos) << *Error;
    }
    const TRows Now = ReadRows(Case.Key);
    if (!Error) {
      EXPECT_EQ(Now, After);
    } else {
      for (const auto& [Key, Row] : Now)
        EXPECT_TRUE((Before.count(Key) && Before.at(Key) == Row) ||
                    (After.count(Key) && After.at(Key) == Row))
            << "record " << Key << " is " << Row;
      for (const auto& [Key, Row] : Before)
        EXPECT_TRUE(Now.count(Key) || !After.count(Key)) << "record " << Key << " went";
    }
    EXPECT_EQ(IndexFaults(), "");
    EXPECT_EQ(LookupFaults(Now), "");
    // The rows take a later write, on the record path and on the batch path.
    EXPECT_NO_THROW(Exec("UPDATE m SET name = 'later', v = v + 1"));
    EXPECT_NO_THROW(Exec("UPDATE m SET name = 'last', b = NULL"));
    EXPECT_EQ(IndexFaults(), "");
    // One failing allocation is enough to read; the others would repeat it.
    if (HasFailure())
      return;
  }
  EXPECT_TRUE(RanThrough);
}

INSTANTIATE_TEST_SUITE_P(Statements, SQLAllocationFailure, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<TCase>& Info) {
                           return "Case" + std::to_string(Info.index);
                         });


// A write that checks a foreign key opens the parent table; memory that runs out on the way is
// the caller's to learn as such, not as a parent that cannot be opened.
class ForeignKeyAllocationFailure : public AOTest {
protected:
  ForeignKeyAllocationFailure() { InitSQLLayer(); }

  static void Exec(std::string_view Sql) {
    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
    Q->SetInMemory(true);
    Q->SetSQLText(Sql);
    Q->ExecSQL();
  }

  // A table component on the MEMORY table Name (none: to load one), not yet open.
  static TComponentPtr<TTolvanTable> MemoryTable(std::string_view Name = {}) {
    TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
    T->SetInMemory(true);
    T->SetDatabaseName("MEMORY");
    if (!Name.empty())
      T->SetTableName(Name);
    return T;
  }
};

TEST_F(ForeignKeyAllocationFailure, TheCheckKeepsTheAllocationFailure) {
  Exec("CREATE TABLE fp (id INTEGER PRIMARY KEY)");
  Exec("CREATE TABLE fc (id INTEGER PRIMARY KEY, pid INTEGER)");
  Exec("ALTER TABLE fc ADD FOREIGN KEY fk (pid) REFERENCES fp");
  Exec("INSERT INTO fp VALUES (1)");
  TComponentPtr<TTolvanTable> T = MemoryTable("fc");
  T->Open();
  bool RanThrough = false;
  int32_t Id = 0;
  for (int64_t N = 1; !RanThrough && N < 2000; ++N) {
    SCOPED_TRACE("allocation " + std::to_string(N));
    T->Append();
    T->FieldByName("id").SetAsInteger(++Id);
    T->FieldByName("pid").SetAsInteger(1);
    std::string Lost;
    {
      TAllocationFailure Failure(N);
      try {
        T->Post();
      } catch (const std::exception& E) {
        if (!IsAllocationFailure(E))
          Lost = std::string(typeid(E).name()) + ": " + E.what();
      }
      RanThrough = !Failure.Fired();
    }
    if (T->State() != dsBrowse)
      T->Cancel();
    EXPECT_EQ(Lost, "");
    if (HasFailure())
      break;
  }
  EXPECT_TRUE(RanThrough);
  T->Close();
}

// ALTER TABLE on a foreign key's parent, on its child (itself the parent of another) and on the
// last child, with the N-th allocation failing, for every N until it runs through. A restructure
// copies the table into a twin and swaps it in; a failure at any point leaves every table as it
// was (streams byte for byte, names, keys, and what the keys do), and the run that goes through
// leaves what a run without failures leaves.
struct TAlterCase {
  const char* Sql;
  // The tables' names once the statement ran.
  const char* Parent = "p";
  const char* Child = "c";
};

void PrintTo(const TAlterCase& Case, std::ostream* Out) { *Out << Case.Sql; }

class AlterAllocationFailure : public ForeignKeyAllocationFailure,
                               public ::testing::WithParamInterface<TAlterCase> {
protected:
  static TTolvanDatabaseData& Memory() { return *FindDatabaseData(true, false, "MEMORY", u""); }

  static std::vector<std::string> TableNames() {
    TStringList List;
    Memory().GetTableNames(List);
    std::vector<std::string> Names;
    for (int32_t I = 0; I < List.Count(); ++I)
      Names.push_back(List.Strings(I));
    std::sort(Names.begin(), Names.end());
    return Names;
  }

  // p (a primary key, an index on v) with two rows; c with one row per parent, its key to p
  // cascading; g with one row per c row, its key to c cascading deletes.
  static void MakeFixture() {
    for (const std::string& Name : TableNames())
      MemoryTable(Name)->DeleteTable(true);
    Exec("CREATE TABLE p (id INTEGER, v INTEGER, t VARCHAR(10), PRIMARY KEY pk_p (id))");
    Exec("CREATE INDEX p_v ON p (v)");
    Exec("INSERT INTO p VALUES (1, 10, 'a')");
    Exec("INSERT INTO p VALUES (2, 20, 'b')");
    Exec("CREATE TABLE c (id INTEGER, pid INTEGER, x INTEGER, PRIMARY KEY pk_c (id), FOREIGN KEY "
         "fk_c (pid) REFERENCES p ON DELETE CASCADE ON UPDATE CASCADE)");
    Exec("INSERT INTO c VALUES (1, 1, 7)");
    Exec("INSERT INTO c VALUES (2, 2, 8)");
    Exec("CREATE TABLE g (id INTEGER, cid INTEGER, PRIMARY KEY pk_g (id), FOREIGN KEY fk_g (cid) "
         "REFERENCES c ON DELETE CASCADE)");
    Exec("INSERT INTO g VALUES (1, 1)");
    Exec("INSERT INTO g VALUES (2, 2)");
  }

  // Every table's stream, the object-id counter left out (a failed run may have used ids).
  static std::map<std::string, std::vector<uint8_t>> Streams() {
    std::map<std::string, std::vector<uint8_t>> Out;
    for (const std::string& Name : TableNames()) {
      TVectorStream S;
      MemoryTable(Name)->SaveToStream(S, 0, 0, 0);
      const size_t Counter = 43 + S.Data.at(42);
      std::fill(S.Data.begin() + Counter, S.Data.begin() + Counter + 8, 0);
      Out[Name] = std::move(S.Data);
    }
    return Out;
  }

  static std::string Rows(std::string_view Table) {
    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
    Q->SetInMemory(true);
    Q->SetSQLText("SELECT * FROM " + std::string(Table) + " ORDER BY id");
    Q->Open();
    std::string Out;
    for (; !Q->Eof(); Q->Next()) {
      for (int32_t I = 0; I < Q->Fields().Count(); ++I)
        Out += (Q->Fields()[I].IsNull() ? std::string("NULL") : Q->Fields()[I].AsString()) + "|";
      Out += ";";
    }
    Q->Close();
    return Out;
  }

  // The tables' definitions and rows as text, then what the keys do: the primary key refuses a
  // duplicate and takes a new row, each child refuses an orphan, changing and deleting a parent
  // cascade. Object ids are left out, so two fixtures made apart compare equal.
  static std::string Behaviour(std::string_view Parent, std::string_view Child) {
    std::string Out;
    for (const std::string& Name : TableNames()) {
      TComponentPtr<TTolvanTable> T = MemoryTable(Name);
      T->Open();
      Out += Name + ":";
      for (int32_t I = 0; I < T->FieldDefs().Count(); ++I)
        Out += " " + T->FieldDefs().Items(I).Name() + "/" +
               std::to_string(T->FieldDefs().Items(I).DataType());
      for (int32_t I = 0; I < T->IndexDefs().Count(); ++I)
        Out += " ix " + T->IndexDefs().Items(I).Name() + "(" + T->IndexDefs().Items(I).Fields() +
               ")" + std::to_string(T->IndexDefs().Items(I).Options());
      for (int32_t I = 0; I < T->ForeignKeyDefs().Count(); ++I) {
        const TTolvanForeignKeyDef& K = *T->ForeignKeyDefs().Items(I);
        Out += " fk " + K.Name() + "(" + K.FieldList() + ")->" + K.ReferenceTableName();
      }
      // A key's action record made beside another of its name takes a drawn suffix.
      for (int32_t I = 0; I < T->EngineConstraintDefs().Count(); ++I)
        Out += " cn " + std::regex_replace(T->EngineConstraintDefs().Items(I).Name(),
                                           std::regex("_[0-9]+-[0-9]+$"), "_#");
      T->Close();
      Out += " rows " + Rows(Name) + "\n";
    }
    const std::string P(Parent);
    const std::string C(Child);
    for (const std::string& Sql : {"INSERT INTO " + P + " (id, v) VALUES (1, 0)",
                                   "INSERT INTO " + P + " (id, v) VALUES (3, 30)",
                                   "INSERT INTO " + C + " (id, pid) VALUES (9, 99)",
                                   std::string("INSERT INTO g (id, cid) VALUES (9, 99)"),
                                   "UPDATE " + P + " SET id = 5 WHERE id = 1",
                                   "DELETE FROM " + P + " WHERE id = 2",
                                   "DELETE FROM " + C + " WHERE id = 1"}) {
      Out += Sql + ": ";
      try {
        Exec(Sql);
        Out += "ok";
      } catch (const ETolvanException& E) {
        Out += std::to_string(E.NativeError());
      }
      Out += "\n";
    }
    for (const std::string& Name : {P, C, std::string("g")})
      Out += Name + " " + Rows(Name) + "\n";
    return Out;
  }

  void Run(const TAlterCase& Case) {
    MakeFixture();
    const std::string Before = Behaviour("p", "c");
    MakeFixture();
    Exec(Case.Sql);
    const std::string After = Behaviour(Case.Parent, Case.Child);
    bool RanThrough = false;
    for (int64_t N = 1; !RanThrough && N < 5000; ++N) {
      SCOPED_TRACE("allocation " + std::to_string(N));
      MakeFixture();
      const auto Stored = Streams();
      const std::optional<std::string> Error = ExecFailingAt(Case.Sql, N, RanThrough);
      if (Error) {
        EXPECT_NE(Error->find("30015"), std::string::npos) << *Error;
        EXPECT_TRUE(Streams() == Stored) << "the tables changed: " << *Error;
        EXPECT_EQ(Behaviour("p", "c"), Before) << *Error;
      } else {
        EXPECT_EQ(Behaviour(Case.Parent, Case.Child), After);
      }
      if (HasFailure())
        return;
    }
    EXPECT_TRUE(RanThrough);
  }
};

// Each restructure runs through some hundred allocations; the issue's own statement on either
// end of a key, and the renames, run with the fast tests.
class AlterAllocationFailureSlow : public AlterAllocationFailure {};

TEST_P(AlterAllocationFailure, AlterIsWholeOrLeavesEveryTableAsItWas) { Run(GetParam()); }
TEST_P(AlterAllocationFailureSlow, AlterIsWholeOrLeavesEveryTableAsItWas) { Run(GetParam()); }

const TAlterCase FastAlterCases[] = {
    {"ALTER TABLE p ADD (w INTEGER)"},
    {"ALTER TABLE c ADD (w INTEGER)"},
    {"ALTER TABLE p RENAME TO p2", "p2"},
    {"ALTER TABLE c RENAME TO c2", "p", "c2"},
    {"ALTER TABLE p RENAME COLUMN t TO t2"},
    {"ALTER TABLE c RENAME COLUMN x TO x2"},
};

const TAlterCase SlowAlterCases[] = {
    {"ALTER TABLE p ADD (w INTEGER DEFAULT 5)"}, {"ALTER TABLE p DROP t"},
    {"ALTER TABLE p MODIFY (v LARGEINT)"},       {"ALTER TABLE c ADD (w INTEGER DEFAULT 5)"},
    {"ALTER TABLE c DROP x"},                    {"ALTER TABLE c MODIFY (x LARGEINT)"},
    {"ALTER TABLE g ADD (w INTEGER)"},
};

std::string AlterCaseName(const ::testing::TestParamInfo<TAlterCase>& Info) {
  return "Case" + std::to_string(Info.index);
}

INSTANTIATE_TEST_SUITE_P(Statements, AlterAllocationFailure, ::testing::ValuesIn(FastAlterCases),
                         AlterCaseName);
INSTANTIATE_TEST_SUITE_P(Statements, AlterAllocationFailureSlow,
                         ::testing::ValuesIn(SlowAlterCases), AlterCaseName);

} // namespace
class StreamAllocationFailure : public ForeignKeyAllocationFailure {};

// Loading a table stream (compressed, so the decompressor allocates too) with the N-th allocation
// failing: every failure reaches the caller as an allocation failure, never as a damaged stream.
TEST_F(StreamAllocationFailure, ATableStreamLoadKeepsTheAllocationFailure) {
  Exec("CREATE TABLE ls (id INTEGER PRIMARY KEY, name VARCHAR(20), b BLOB)");
  Exec("CREATE INDEX ls_name ON ls (name)");
  for (int I = 1; I <= 20; ++I)
    Exec("INSERT INTO ls VALUES (" + std::to_string(I) + ", 'n" + std::to_string(I % 7) +
         "', 'blob " + std::to_string(I) + "')");
  TTolvanMemoryStream Saved;
  MemoryTable("ls")->SaveToStream(Saved, 1, 6, 0);
  bool RanThrough = false;
  for (int64_t N = 1; !RanThrough && N < 5000; ++N) {
    SCOPED_TRACE("allocation " + std::to_string(N));
    TComponentPtr<TTolvanTable> T = MemoryTable();
    Saved.Seek(0, soBeginning);
    std::string Lost;
    {
      TAllocationFailure Failure(N);
      try {
        T->LoadFromStream(Saved);
      } catch (const std::exception& E) {
        if (!IsAllocationFailure(E))
          Lost = std::string(typeid(E).name()) + ": " + E.what();
      }
      RanThrough = !Failure.Fired();
    }
    EXPECT_EQ(Lost, "");
    if (HasFailure())
      break;
  }
  EXPECT_TRUE(RanThrough);
}

} // namespace tolvan::test
