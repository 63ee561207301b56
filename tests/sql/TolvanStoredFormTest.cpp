// What a table stores, through SQL and the table component: names that its stream can hold,
// null columns without another row's bytes, and records a cursor can hold. Each is settled
// where the definition or the value is made, never left for the save or the open to find.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "classlib/ByteOrder.h"
#include "classlib/DBFields.h"
#include "classlib/StringList.h"
#include "components/TolvanDatabase.h"
#include "components/TolvanQuery.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanExcept.h"
#include "sql/TolvanSQLStartup.h"
#include "storage/TolvanDatabaseData.h"
#include "storage/TolvanTableData.h"
#include "storage/memory/TolvanTableStream.h"
#include "tests/foundation/TestSupport.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

class StoredForm : public AOTest {
protected:
  void LoadAndChangeDupsBeforeRecordOrder(bool ByHashes);
  StoredForm() { InitSQLLayer(); }

  static void Exec(std::string_view SQL) {
    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
    Q->SetDatabaseName("MEMORY");
    Q->SetSQLText(SQL);
    Q->ExecSQL();
  }

  static std::vector<std::string> Rows(std::string_view SQL) {
    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
    Q->SetDatabaseName("MEMORY");
    Q->SetSQLText(SQL);
    Q->Open();
    std::vector<std::string> Out;
    for (; !Q->Eof(); Q->Next()) {
      std::string Row;
      for (int32_t I = 0; I < Q->Fields().Count(); ++I)
        Row += (I ? "," : "") + (Q->Fields()[I].IsNull() ? "NULL" : Q->Fields()[I].AsString());
      Out.push_back(Row);
    }
    Q->Close();
    return Out;
  }

  static TComponentPtr<TTolvanTable> Table(std::string_view Name) {
    TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
    T->SetInMemory(true);
    T->SetTableName(Name);
    return T;
  }

  static TTolvanDatabaseData& Memory() {
    TTolvanDatabaseData* Db = FindDatabaseData(true, false, "MEMORY", u"");
    if (!Db)
      throw ETolvanException(0, "no MEMORY database");
    return *Db;
  }

  static std::vector<std::string> TableNames() {
    TStringList List;
    Memory().GetTableNames(List);
    std::vector<std::string> Out;
    for (int32_t I = 0; I < List.Count(); ++I)
      Out.push_back(List.Strings(I));
    std::sort(Out.begin(), Out.end());
    return Out;
  }

  static std::vector<uint8_t> SaveTable(std::string_view Name) {
    TVectorStream S;
    Table(Name)->SaveToStream(S, 0, 0, 0);
    return S.Data;
  }

  // Every table of the MEMORY database, through a session of a table component on Name.
  static std::vector<uint8_t> SaveDatabase(std::string_view Name) {
    TComponentPtr<TTolvanTable> T = Table(Name);
    T->Open();
    TVectorStream S;
    Memory().SaveDatabaseToStream(*T->Database()->EngineSession(), S);
    T->Close();
    return S.Data;
  }
};

size_t Occurrences(const std::vector<uint8_t>& Bytes, std::string_view Text) {
  size_t Count = 0;
  for (auto At = Bytes.begin();;) {
    At = std::search(At, Bytes.end(), Text.begin(), Text.end());
    if (At == Bytes.end())
      return Count;
    ++Count;
    ++At;
  }
}

// --- names ---------------------------------------------------------------------------------------

// Each kind of stored name, made by SQL, at its limit and one byte over. {N} is the long name,
// {T} and {P} the case's own tables; Saved is the table the case's name lands in.
struct TNameCase {
  const char* Kind;
  const char* Setup;
  const char* Statement;
  const char* Saved;
  size_t Limit;
};

const TNameCase NameCases[] = {
    {"table", "", "CREATE TABLE {N} (a INTEGER)", "{N}", 255},
    {"field", "", "CREATE TABLE {T} ({N} INTEGER)", "{T}", 255},
    {"index", "CREATE TABLE {T} (a INTEGER)", "CREATE INDEX {N} ON {T} (a)", "{T}", 255},
    {"primary key", "", "CREATE TABLE {T} (a INTEGER, PRIMARY KEY {N} (a))", "{T}", 255},
    {"foreign key", "CREATE TABLE {P} (id INTEGER PRIMARY KEY)",
     "CREATE TABLE {T} (pid INTEGER, FOREIGN KEY {N} (pid) REFERENCES {P})", "{T}", 255},
    {"added foreign key",
     "CREATE TABLE {P} (id INTEGER PRIMARY KEY); CREATE TABLE {T} (pid INTEGER)",
     "ALTER TABLE {T} ADD FOREIGN KEY {N} (pid) REFERENCES {P}", "{P}", 255},
    {"renamed table", "CREATE TABLE {T} (a INTEGER)", "RENAME TABLE {T} TO {N}", "{N}", 255},
    {"altered table name", "CREATE TABLE {T} (a INTEGER)", "ALTER TABLE {T} RENAME TO {N}", "{N}",
     255},
    {"renamed column", "CREATE TABLE {T} (a INTEGER)", "ALTER TABLE {T} RENAME COLUMN a TO {N}",
     "{T}", 255},
    {"added column", "CREATE TABLE {T} (a INTEGER)", "ALTER TABLE {T} ADD ({N} INTEGER)", "{T}",
     255},
    // Not-null constraints store their column's and their table's names behind a byte prefix.
    {"not-null column", "", "CREATE TABLE {T} ({N} INTEGER NOT NULL)", "{T}", 254},
    {"table of a not-null column", "", "CREATE TABLE {N} (a INTEGER NOT NULL)", "{N}", 254},
    {"renamed not-null column", "CREATE TABLE {T} (a INTEGER NOT NULL)",
     "ALTER TABLE {T} RENAME COLUMN a TO {N}", "{T}", 254},
    {"renamed table of a not-null column", "CREATE TABLE {T} (a INTEGER NOT NULL)",
     "RENAME TABLE {T} TO {N}", "{N}", 254},
};

std::string Expand(std::string Text, const std::string& N, const std::string& T,
                   const std::string& P) {
  for (const auto& [Key, Value] :
       {std::pair<std::string, std::string>{"{N}", N}, {"{T}", T}, {"{P}", P}})
    for (size_t At; (At = Text.find(Key)) != std::string::npos;)
      Text.replace(At, Key.size(), Value);
  return Text;
}

TEST_F(StoredForm, EachStoredNameFitsOrIsRefusedWhereItIsDefined) {
  int32_t Made = 0;
  for (const TNameCase& C : NameCases) {
    for (const size_t Length : {C.Limit, C.Limit + 1}) {
      SCOPED_TRACE(std::string(C.Kind) + " of " + std::to_string(Length) + " bytes");
      // Each run has tables of its own.
      const std::string Tag = std::to_string(++Made);
      std::string N = "n" + Tag + "_";
      N.resize(Length, 'x');
      const std::string T = "t" + Tag;
      const std::string P = "p" + Tag;
      const std::string Setup = Expand(C.Setup, N, T, P);
      for (size_t Begin = 0; Begin < Setup.size();) {
        const size_t End = std::min(Setup.find(';', Begin), Setup.size());
        Exec(Setup.substr(Begin, End - Begin));
        Begin = End + 1;
      }
      const std::vector<std::string> Before = TableNames();
      const std::string Error = ErrorOf([&] { Exec(Expand(C.Statement, N, T, P)); });
      if (Length == C.Limit) {
        EXPECT_EQ(Error, "no error");
        EXPECT_NO_THROW(SaveTable(Expand(C.Saved, N, T, P)));
      } else {
        EXPECT_NE(Error.find("Native error: 10491"), std::string::npos) << Error;
        EXPECT_NE(Error.find("at most " + std::to_string(C.Limit) + " bytes"), std::string::npos)
            << Error;
        EXPECT_EQ(TableNames(), Before);
      }
    }
  }
  // Whatever was made, the whole database saves.
  EXPECT_NO_THROW(SaveDatabase("t3"));
}

// The table component reaches the same checks: create, rename, a field's rename, a new index.
TEST_F(StoredForm, TheTableComponentIsRefusedANameItCouldNotSave) {
  const std::string Long(256, 'q');
  const std::string Longest(255, 'q');
  auto Made = [](std::string_view Name, std::string_view Field) {
    TComponentPtr<TTolvanTable> T = Table(Name);
    T->FieldDefs().Add(Field, ftInteger);
    T->CreateTable();
    return T;
  };
  EXPECT_EQ(NativeCodeOf([&] { Made(Long, "a"); }), 10491);
  EXPECT_EQ(NativeCodeOf([&] { Made("c1", Long); }), 10491);
  EXPECT_EQ(TableNames(), std::vector<std::string>{});

  TComponentPtr<TTolvanTable> T = Made("c2", "a");
  EXPECT_EQ(NativeCodeOf([&] { T->RenameTable(Long); }), 10491);
  EXPECT_EQ(NativeCodeOf([&] { T->RenameField("a", Long); }), 10491);
  EXPECT_EQ(NativeCodeOf([&] { T->AddIndex(Long, "a", {}); }), 10491);
  EXPECT_EQ(TableNames(), std::vector<std::string>{"c2"});
  T->RenameField("a", Longest);
  // A fresh component reads the renamed field.
  T = Table("c2");
  T->Open();
  T->Close();
  T->AddIndex(Longest, Longest, {});
  T->RenameTable(Longest);
  EXPECT_EQ(TableNames(), std::vector<std::string>{Longest});
  EXPECT_NO_THROW(SaveDatabase(Longest));
}

// --- null columns --------------------------------------------------------------------------------

// A null column is zero in the stored record whatever the record buffer held before: another
// row's text, a value the row held before an update, a BLOB handle. So the same rows save to
// the same bytes after any history.
TEST_F(StoredForm, NullColumnsSaveAsZeroes) {
  Exec("CREATE TABLE t (id INTEGER, s VARCHAR(20), b BLOB)");
  Exec("INSERT INTO t VALUES (1, 'zqxjkvbwpy', 'kqvmzxjwfb')");
  Exec("INSERT INTO t (id) VALUES (2)");
  const std::vector<uint8_t> Fresh = SaveTable("t");
  EXPECT_EQ(Occurrences(Fresh, "zqxjkvbwpy"), 1u);
  EXPECT_EQ(Occurrences(Fresh, "kqvmzxjwfb"), 1u);
  // Row 2: the bitmap (columns 1 and 2 null, the unused bits set), id 2, then 21 + 8 zeroes.
  std::vector<uint8_t> Row2 = {0xFE, 2, 0, 0, 0};
  Row2.resize(Row2.size() + 29, 0);
  EXPECT_EQ(std::search(Fresh.begin(), Fresh.end(), Row2.begin(), Row2.end()) == Fresh.end(),
            false);

  Exec("UPDATE t SET s = 'gone text', b = 'gone value' WHERE id = 2");
  Exec("UPDATE t SET s = NULL, b = NULL WHERE id = 2");
  EXPECT_EQ(SaveTable("t"), Fresh);
  Exec("UPDATE t SET s = '' WHERE id = 1");
  Exec("UPDATE t SET s = 'zqxjkvbwpy' WHERE id = 1");
  EXPECT_EQ(SaveTable("t"), Fresh);
}

// --- record size ---------------------------------------------------------------------------------

// A cursor's record (bitmap, columns, 7-byte trailer) stays below 65 536 bytes. VARCHAR(n) takes
// n + 1 bytes, so one such column fits up to n = 65 526.
TEST_F(StoredForm, ARecordNoCursorCouldHoldIsRefusedBeforeAnythingIsMade) {
  const std::string Refused = "Native error: 10492";
  for (const char* SQL : {"CREATE TABLE big (s VARCHAR(2000000000))",
                          "CREATE TABLE big (a VARCHAR(2000000000), b VARCHAR(2000000000), "
                          "c VARCHAR(2000000000))",
                          "CREATE TABLE big (a VARCHAR(65527))",
                          "CREATE TABLE big (a VARCHAR(40000), b VARCHAR(40000))"}) {
    SCOPED_TRACE(SQL);
    const std::string Error = ErrorOf([&] { Exec(SQL); });
    EXPECT_NE(Error.find(Refused), std::string::npos) << Error;
    EXPECT_NE(Error.find("Invalid field size"), std::string::npos) << Error;
  }
  EXPECT_EQ(TableNames(), std::vector<std::string>{});

  Exec("CREATE TABLE edge (a VARCHAR(65526))");
  Exec("INSERT INTO edge VALUES ('x')");
  EXPECT_EQ(Rows("SELECT * FROM edge"), std::vector<std::string>{"x"});
  // A column added past the limit leaves the table as it was.
  const std::string Error = ErrorOf([&] { Exec("ALTER TABLE edge ADD (b INTEGER)"); });
  EXPECT_NE(Error.find(Refused), std::string::npos) << Error;
  EXPECT_EQ(Rows("SELECT * FROM edge"), std::vector<std::string>{"x"});

  // The table component's create and restructure meet the same check.
  TComponentPtr<TTolvanTable> T = Table("wide");
  T->FieldDefs().Add("a", ftString, 70000);
  EXPECT_EQ(NativeCodeOf([&] { T->CreateTable(); }), 10492);
  EXPECT_EQ(TableNames(), std::vector<std::string>{"edge"});
}

// A table stream may still bring such a column in: every open refuses it before it allocates the
// record, and the table can be dropped.
TEST_F(StoredForm, AnOpenRefusesALoadedRecordNoCursorCouldHold) {
  Exec("CREATE TABLE t (zzsizefield VARCHAR(10))");
  std::vector<uint8_t> Bytes = SaveTable("t");
  // The field's form: name, object id (4), base type (1), field type (1), then Size (4).
  const std::string Name = "zzsizefield";
  auto At = std::search(Bytes.begin(), Bytes.end(), Name.begin(), Name.end());
  ASSERT_NE(At, Bytes.end());
  const size_t SizeAt = size_t(At - Bytes.begin()) + Name.size() + 6;
  ASSERT_EQ(LoadLE<int32_t>(&Bytes[SizeAt]), 10);
  StoreLE<int32_t>(&Bytes[SizeAt], 2000000000);
  TVectorStream S;
  S.Data = Bytes;
  Table("t")->LoadFromStream(S);

  for (const char* SQL :
       {"SELECT * FROM t", "INSERT INTO t VALUES ('x')", "CREATE INDEX ix ON t (zzsizefield)"}) {
    SCOPED_TRACE(SQL);
    const std::string Error = ErrorOf([&] {
      if (SQL[0] == 'S')
        Rows(SQL);
      else
        Exec(SQL);
    });
    EXPECT_NE(Error.find("Native error: 10492"), std::string::npos) << Error;
  }
  Exec("DROP TABLE t");
  EXPECT_EQ(TableNames(), std::vector<std::string>{});
}

// A stream saved before runs of equal keys were kept in record id order (their entries stood in
// the order the inserts' searches left them): table dups (id primary, grp and name NOCASE
// indexed), ids 1..1200 less 400..450, grp id mod 3 but 1 for ids 900..960, name by id x 7 mod 5
// from alpha, ALPHA, Beta, beta, gamma. It loads, answers as its rows say, and its shared keys
// can be deleted and changed record by record; whether the load's index check compares the keys
// straight or accepts the table by hashes (as it does for large tables), since both must find the
// runs out of order.
void StoredForm::LoadAndChangeDupsBeforeRecordOrder(bool ByHashes) {
  const int64_t SavedQuick = LoadCheckQuickFromBytes;
  LoadCheckQuickFromBytes = ByHashes ? 0 : std::numeric_limits<int64_t>::max();
  struct TRestore {
    int64_t Value;
    ~TRestore() { LoadCheckQuickFromBytes = Value; }
  } Restore{SavedQuick};
  std::ifstream In(std::string(TOLVAN_TEST_FIXTURES) + "/dups_before_record_order.acs",
                   std::ios::binary);
  ASSERT_TRUE(In);
  TVectorStream S{std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {})};
  Table("dups")->LoadFromStream(S);

  std::vector<int32_t> Grp(1201, -1);
  for (int32_t Id = 1; Id <= 1200; ++Id)
    if (Id < 400 || Id > 450)
      Grp[size_t(Id)] = Id >= 900 && Id <= 960 ? 1 : Id % 3;
  auto Expect = [&](int32_t G) {
    int64_t Count = 0, Sum = 0;
    for (int32_t Id = 1; Id <= 1200; ++Id)
      if (Grp[size_t(Id)] == G) {
        ++Count;
        Sum += Id;
      }
    return std::vector<std::string>{std::to_string(Count) + "," +
                                    (Count ? std::to_string(Sum) : std::string("NULL"))};
  };
  auto Check = [&] {
    for (int32_t G = 0; G < 3; ++G)
      ASSERT_EQ(Rows("SELECT COUNT(*), SUM(id) FROM dups WHERE grp = " + std::to_string(G)),
                Expect(G))
          << "grp " << G;
  };
  Check();
  const char* Names[] = {"alpha", "ALPHA", "Beta", "beta", "gamma"};
  for (const char* Name : Names) {
    int32_t Count = 0;
    for (int32_t Id = 1; Id <= 1200; ++Id)
      Count += Grp[size_t(Id)] >= 0 && std::string(Names[Id * 7 % 5]) == Name;
    EXPECT_EQ(Rows(std::string("SELECT COUNT(*) FROM dups WHERE name = '") + Name + "'"),
              std::vector<std::string>{std::to_string(Count)})
        << Name;
  }

  Exec("DELETE FROM dups WHERE id BETWEEN 100 AND 700");
  Exec("UPDATE dups SET grp = 2, name = 'Gamma' WHERE grp = 0");
  for (int32_t Id = 1; Id <= 1200; ++Id) {
    if (Id >= 100 && Id <= 700)
      Grp[size_t(Id)] = -1;
    else if (Grp[size_t(Id)] == 0)
      Grp[size_t(Id)] = 2;
  }
  Check();
  Exec("DELETE FROM dups WHERE grp = 2");
  Exec("DELETE FROM dups WHERE name = 'alpha'");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM dups WHERE grp <> 1"), std::vector<std::string>{"0"});
}

TEST_F(StoredForm, AStreamWithEqualKeysInAnyOrderLoadsAndChanges) {
  LoadAndChangeDupsBeforeRecordOrder(false);
}

TEST_F(StoredForm, AStreamWithEqualKeysInAnyOrderLoadsAndChangesByHashes) {
  LoadAndChangeDupsBeforeRecordOrder(true);
}

} // namespace
} // namespace tolvan::test
