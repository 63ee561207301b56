// A key violation reaches the caller in one form, whatever path the write took: the engine's
// exception with its own code and text, from the table component's post, SQL INSERT and UPDATE
// record by record, and the batch update.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>

#include "classlib/DBFields.h"
#include "classlib/StringList.h"
#include "components/TolvanQuery.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanExcept.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

// Each test starts from table k, with a primary key on id and a unique index on n, holding rows
// (1,1) and (2,2), so writing 1 to either column collides with row 1.
class KeyViolation : public AOTest {
protected:
  KeyViolation() {
    InitSQLLayer();
    Exec("CREATE TABLE k (id INTEGER, n INTEGER)");
    // The names pk and kn appear in the expected messages, so renaming the key or the index
    // changes the text the test must see.
    Exec("ALTER TABLE k ADD PRIMARY KEY pk (id)");
    Exec("CREATE UNIQUE INDEX kn ON k (n)");
    Exec("INSERT INTO k VALUES (1, 1)");
    Exec("INSERT INTO k VALUES (2, 2)");
  }

  // Any exception from ExecSQL reaches the caller uncaught, which the SQL cases rely on to see the
  // violation.
  static void Exec(std::string_view SQL) {
    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
    Q->SetInMemory(true);
    Q->SetSQLText(SQL);
    Q->ExecSQL();
  }

  static TComponentPtr<TTolvanTable> OpenK() {
    TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
    T->SetInMemory(true);
    T->SetDatabaseName("MEMORY");
    T->SetTableName("k");
    T->Open();
    return T;
  }

  // "id:n" of every row, in the order of id.
  static std::string Rows() {
    // Ordering by id keeps the text stable: the starting rows read "1:1 2:2 ", with a space after
    // each row.
    TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
    Q->SetInMemory(true);
    Q->SetSQLText("SELECT id, n FROM k ORDER BY id");
    Q->Open();
    std::string Out;
    for (; !Q->Eof(); Q->Next())
      Out += Q->Fields()[0].AsString() + ":" + Q->Fields()[1].AsString() + " ";
    return Out;
  }
};

TEST_F(KeyViolation, EveryPathRaisesTheEnginesExceptionWithItsCode) {
  // The full expected message is this text followed by " - Native error: " and the code, for
  // example "...Duplicate found. - Native error: 30319".
  const std::string Primary = "Primary Key constraint 'pk' violated. Duplicate found.";
  const std::string Unique = "Constraint unique 'kn' violated. Duplicate found.";
  // Post through a table component: a new record, or row 2 edited.
  const auto Post = [](bool Insert, std::string_view Field, int32_t Value) {
    // The write is deferred so that each case runs it inside the try. An insert first fills in row
    // (7,7), so only Field's column collides; an edit changes row 2.
    return [=] {
      TComponentPtr<TTolvanTable> T = OpenK();
      if (Insert) {
        T->Append();
        T->FieldByName("id").SetAsInteger(7);
        T->FieldByName("n").SetAsInteger(7);
      } else {
        // ASSERT_TRUE returns only from this lambda, so if row 2 is not found the write is skipped
        // and the case reports "no violation".
        ASSERT_TRUE(T->Locate("id", Variant(2), {}));
        T->Edit();
      }
      T->FieldByName(Field).SetAsInteger(Value);
      T->Post();
    };
  };
  // The dataset's batch update of every record.
  const auto Batch = [](std::string_view Field) {
    // Every record gets 1 in Field, so row 2 collides with row 1, which already holds 1.
    return [=] {
      TComponentPtr<TTolvanTable> T = OpenK();
      TStringList Names;
      Names.Add(Field);
      TTolvanVariant One;
      One.SetAsInteger(1);
      TTolvanVariant* Values[] = {&One};
      T->UpdateAllRecords(Names, Values);
    };
  };
  const auto SQL = [](std::string_view Text) { return [=] { Exec(Text); }; };
  const struct {
    const char* Path;
    std::function<void()> Write;
    int32_t Code;
    // This member refers to Primary or Unique, which live until the end of the test, past the last
    // use of Cases.
    const std::string& Text;
  } Cases[] = {
      {"table insert, primary", Post(true, "id", 1), 30319, Primary},
      {"table insert, unique", Post(true, "n", 1), 30320, Unique},
      {"table edit, primary", Post(false, "id", 1), 30319, Primary},
      {"table edit, unique", Post(false, "n", 1), 30320, Unique},
      {"batch, primary", Batch("id"), 30319, Primary},
      {"batch, unique", Batch("n"), 30320, Unique},
      {"SQL INSERT, primary", SQL("INSERT INTO k VALUES (1, 7)"), 30319, Primary},
      {"SQL INSERT, unique", SQL("INSERT INTO k VALUES (7, 1)"), 30320, Unique},
      {"SQL UPDATE by record, primary", SQL("UPDATE k SET id = n - 1 WHERE id = 2"), 30319,
       Primary},
      {"SQL UPDATE by record, unique", SQL("UPDATE k SET n = id - 1 WHERE id = 2"), 30320, Unique},
      {"SQL UPDATE batch, primary", SQL("UPDATE k SET id = 1 WHERE id = 2"), 30319, Primary},
      {"SQL UPDATE batch, unique", SQL("UPDATE k SET n = 1 WHERE id = 2"), 30320, Unique},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Path);
    try {
      C.Write();
      ADD_FAILURE() << "no violation";
    } catch (const ETolvanException& E) {
      EXPECT_EQ(E.NativeError(), C.Code);
      EXPECT_EQ(E.Message(), C.Text + " - Native error: " + std::to_string(C.Code));
    } catch (const Exception& E) {
      ADD_FAILURE() << "raised as " << typeid(E).name() << ": " << E.Message();
    }
    // After each failed write the rows must still read "1:1 2:2 ": no path leaves a partial
    // change, and the next case starts from the same data.
    EXPECT_EQ(Rows(), "1:1 2:2 ");
  }
}

} // namespace
} // namespace tolvan::test
