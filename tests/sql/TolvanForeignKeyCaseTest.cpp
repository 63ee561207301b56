// A foreign key's text columns match their parent as the parent's primary key compares them: a
// child is accepted exactly when the parent's key finds a parent for it, and a parent's delete
// or key update finds its children by the same rule. Each case runs through SQL statements and
// through table components, and the two must agree with each other and with a model.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "classlib/DBFields.h"
#include "components/TolvanQuery.h"
#include "components/TolvanTable.h"
#include "sql/TolvanSQLStartup.h"
#include "tests/sql/support/TestAOTables.h"

namespace tolvan::test {
namespace {

// "ok", or the native code of the engine's error.
template <class F> std::string CodeOf(F&& Fn) {
  try {
    Fn();
  } catch (const ETolvanException& E) {
    return std::to_string(E.NativeError());
  } catch (const Exception& E) {
    return "class library: " + E.Message();
  }
  return "ok";
}

// The changes a case makes, written once and run through either path.
class TPath {
public:
  virtual ~TPath() = default;
  virtual void InsertChild(int Id, const std::string& Key) = 0;
  virtual void UpdateChild(int Id, const std::string& Key) = 0;
  virtual void DeleteParent(const std::string& Key) = 0;
  virtual void UpdateParent(const std::string& Key, const std::string& NewKey) = 0;
};

void Exec(const std::string& SQL) { NewMemoryQuery(SQL)->ExecSQL(); }

class TSQLPath : public TPath {
public:
  void InsertChild(int Id, const std::string& Key) override {
    Exec("INSERT INTO c VALUES (" + std::to_string(Id) + ", '" + Key + "')");
  }
  // "id = id" keeps the statement off the batch path: each record goes through the writer.
  void UpdateChild(int Id, const std::string& Key) override {
    Exec("UPDATE c SET k = '" + Key + "', id = id WHERE id = " + std::to_string(Id));
  }
  void DeleteParent(const std::string& Key) override {
    Exec("DELETE FROM p WHERE k = '" + Key + "'");
  }
  void UpdateParent(const std::string& Key, const std::string& NewKey) override {
    Exec("UPDATE p SET k = '" + NewKey + "' WHERE k = '" + Key + "'");
  }
};

class TComponentPath : public TPath {
public:
  void InsertChild(int Id, const std::string& Key) override {
    TComponentPtr<TTolvanTable> T = Open("c");
    T->Append();
    T->FieldByName("id").SetAsInteger(Id);
    T->FieldByName("k").SetAsString(Key);
    Post(*T);
  }
  void UpdateChild(int Id, const std::string& Key) override {
    TComponentPtr<TTolvanTable> T = Open("c");
    for (T->First(); !T->Eof() && T->FieldByName("id").AsInteger() != Id;)
      T->Next();
    T->Edit();
    T->FieldByName("k").SetAsString(Key);
    Post(*T);
  }
  void DeleteParent(const std::string& Key) override {
    TComponentPtr<TTolvanTable> T = Open("p");
    Find(*T, Key);
    T->Delete();
  }
  void UpdateParent(const std::string& Key, const std::string& NewKey) override {
    TComponentPtr<TTolvanTable> T = Open("p");
    Find(*T, Key);
    T->Edit();
    T->FieldByName("k").SetAsString(NewKey);
    Post(*T);
  }

private:
  static TComponentPtr<TTolvanTable> Open(const char* Name) {
    TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
    T->SetInMemory(true);
    T->SetTableName(Name);
    T->Open();
    return T;
  }
  // A refused post leaves the record in the editor: cancelled, so the table closes cleanly.
  static void Post(TTolvanTable& T) {
    try {
      T.Post();
    } catch (...) {
      T.Cancel();
      throw;
    }
  }
  static void Find(TTolvanTable& T, const std::string& Key) {
    for (T.First(); !T.Eof() && T.FieldByName("k").AsString() != Key;)
      T.Next();
  }
};

struct TOutcome {
  std::vector<std::string> Errors;
  std::string Parents;
  std::string Children;
  bool operator==(const TOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& Out, const TOutcome& O) {
  Out << "errors [";
  for (const std::string& E : O.Errors)
    Out << E << "; ";
  return Out << "] p [" << O.Parents << "] c [" << O.Children << "]";
}

class ForeignKeyCase : public AOTest {
protected:
  ForeignKeyCase() { InitSQLLayer(); }

  // Parents 'AB' and 'cd' under a key that keeps or ignores case, and a child table whose key
  // acts with Action (restricts when empty); Steps run through Path, each step's CodeOf noted.
  static TOutcome Run(bool NoCase, const std::string& Action, TPath& Path,
                      const std::vector<std::function<void(TPath&)>>& Steps) {
    Exec("DROP TABLE c CASCADE");
    Exec("DROP TABLE p CASCADE");
    Exec(std::string("CREATE TABLE p (k VARCHAR(5), v INTEGER, PRIMARY KEY pk (k") +
         (NoCase ? " NOCASE" : "") + "))");
    Exec("INSERT INTO p VALUES ('AB', 1)");
    Exec("INSERT INTO p VALUES ('cd', 2)");
    Exec("CREATE TABLE c (id INTEGER, k VARCHAR(5), PRIMARY KEY (id), FOREIGN KEY fk (k) "
         "REFERENCES p" + (Action.empty() ? "" : " ON DELETE " + Action + " ON UPDATE " + Action) +
         ")");
    TOutcome Out;
    for (const auto& Step : Steps)
      Out.Errors.push_back(CodeOf([&] { Step(Path); }));
    auto Answer = [](const char* SQL) {
      TComponentPtr<TTolvanQuery> Q = NewMemoryQuery(SQL);
      return QueryAnswerText(*Q, false);
    };
    Out.Parents = Answer("SELECT k FROM p ORDER BY v");
    Out.Children = Answer("SELECT id, k FROM c ORDER BY id");
    return Out;
  }
};

TEST_F(ForeignKeyCase, ChildMatchesItsParentAsTheParentKeyCompares) {
  using TSteps = std::vector<std::function<void(TPath&)>>;
  const auto Insert = [](int Id, std::string Key) {
    return [=](TPath& P) { P.InsertChild(Id, Key); };
  };
  const auto Update = [](int Id, std::string Key) {
    return [=](TPath& P) { P.UpdateChild(Id, Key); };
  };
  const auto Delete = [](std::string Key) { return [=](TPath& P) { P.DeleteParent(Key); }; };
  const auto Rekey = [](std::string Key, std::string NewKey) {
    return [=](TPath& P) { P.UpdateParent(Key, NewKey); };
  };
  struct TCase {
    const char* Name;
    std::string Action;
    TSteps Steps;
    // The outcome under a key that keeps case, then under one that ignores it.
    TOutcome Sensitive, Insensitive;
  };
  const std::string Parents = " AB cd";
  const TCase Cases[] = {
      {"insert",
       "",
       {Insert(1, "AB"), Insert(2, "ab"), Insert(3, "CD"), Insert(4, "Cd"), Insert(5, "xy")},
       {{"ok", "11420", "11420", "11420", "11420"}, Parents, " 1,AB"},
       {{"ok", "ok", "ok", "ok", "11420"}, Parents, " 1,AB 2,ab 3,CD 4,Cd"}},
      {"update child",
       "",
       {Insert(1, "AB"), Update(1, "aB"), Update(1, "cD"), Update(1, "xy")},
       {{"ok", "11420", "11420", "11420"}, Parents, " 1,AB"},
       {{"ok", "ok", "ok", "11420"}, Parents, " 1,cD"}},
      {"delete refused",
       "",
       {Insert(1, "ab"), Delete("AB"), Delete("cd")},
       {{"11420", "ok", "ok"}, "", ""},
       {{"ok", "11455", "ok"}, " AB", " 1,ab"}},
      {"delete cascades",
       "CASCADE",
       {Insert(1, "ab"), Insert(2, "AB"), Insert(3, "Cd"), Delete("AB")},
       {{"11420", "ok", "11420", "ok"}, " cd", ""},
       {{"ok", "ok", "ok", "ok"}, " cd", " 3,Cd"}},
      {"set null",
       "SET NULL",
       {Insert(1, "ab"), Insert(2, "cd"), Delete("AB")},
       {{"11420", "ok", "ok"}, " cd", " 2,cd"},
       {{"ok", "ok", "ok"}, " cd", " 1,- 2,cd"}},
      {"key update cascades",
       "CASCADE",
       {Insert(1, "ab"), Insert(2, "AB"), Rekey("AB", "xy"), Rekey("cd", "CD")},
       {{"11420", "ok", "ok", "ok"}, " xy CD", " 2,xy"},
       // A key that only changes case is no change: the children keep their text.
       {{"ok", "ok", "ok", "ok"}, " xy CD", " 1,xy 2,xy"}},
  };
  for (const TCase& C : Cases) {
    for (const bool NoCase : {false, true}) {
      TSQLPath SQL;
      TComponentPath Component;
      const TOutcome BySQL = Run(NoCase, C.Action, SQL, C.Steps);
      const TOutcome ByComponent = Run(NoCase, C.Action, Component, C.Steps);
      const TOutcome& Want = NoCase ? C.Insensitive : C.Sensitive;
      EXPECT_EQ(BySQL, Want) << C.Name << (NoCase ? " NOCASE" : "") << " through SQL";
      EXPECT_EQ(ByComponent, BySQL) << C.Name << (NoCase ? " NOCASE" : "");
    }
  }
}

TEST_F(ForeignKeyCase, PartialMatchWeighsOtherParentsAndTheNewKeyAsTheKeyCompares) {
  // Under MATCH PARTIAL a child ('ab', NULL) refers to every parent whose first column equals
  // 'ab' ignoring case; a change acts on it only when no such parent is left.
  const auto Answer = [](const char* SQL) {
    TComponentPtr<TTolvanQuery> Q = NewMemoryQuery(SQL);
    return QueryAnswerText(*Q, false);
  };
  const auto Fresh = [](bool TwoParents) {
    Exec("DROP TABLE c CASCADE");
    Exec("DROP TABLE p CASCADE");
    Exec("CREATE TABLE p (k VARCHAR(5), n INTEGER, PRIMARY KEY pk (k NOCASE, n))");
    Exec("INSERT INTO p VALUES ('AB', 1)");
    if (TwoParents)
      Exec("INSERT INTO p VALUES ('aB', 2)");
    Exec("CREATE TABLE c (id INTEGER, k VARCHAR(5), n INTEGER, PRIMARY KEY (id), FOREIGN KEY "
         "fk (k, n) REFERENCES p MATCH PARTIAL ON DELETE CASCADE ON UPDATE CASCADE)");
    Exec("INSERT INTO c VALUES (1, 'ab', NULL)");
  };
  // Another parent stays: the child stays; with that one gone too, the cascade takes it.
  Fresh(true);
  Exec("DELETE FROM p WHERE n = 1");
  EXPECT_EQ(Answer("SELECT id, k FROM c"), " 1,ab");
  Exec("DELETE FROM p WHERE n = 2");
  EXPECT_EQ(Answer("SELECT id, k FROM c"), "");
  // A new key the child still agrees with leaves the child as it is.
  Fresh(false);
  Exec("UPDATE p SET n = 3 WHERE n = 1");
  EXPECT_EQ(Answer("SELECT id, k, n FROM c"), " 1,ab,-");
}

} // namespace
} // namespace tolvan::test
