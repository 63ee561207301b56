// Lookup fields of table components: a detail shows its master's value per row, null where no
// master row matches or the master is closed, the new value after a refresh, and the value in
// a calculated field's handler, under a filter and while editing the key. Several key fields,
// a lookup into the table itself, and the definitions refused at open.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "classlib/DBFields.h"
#include "classlib/DataLinks.h"
#include "components/TolvanTable.h"
#include "tests/components/ComponentTestSupport.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

struct TColumn {
  const char* Name;
  TFieldType Type;
  int32_t Size;
};

class LookupFieldTest : public ComponentTest {
protected:
  // A memory table with Columns and a primary index on Key, made now, with a persistent field
  // per column.
  TComponentPtr<TTolvanTable> NewTable(std::string_view Name, std::initializer_list<TColumn> Columns,
                                       std::string_view Key) {
    auto T = Own(NewComponent<TTolvanTable>(nullptr));
    T->SetTableName(Name);
    for (const TColumn& C : Columns)
      T->FieldDefs().Add(C.Name, C.Type, C.Size);
    T->IndexDefs().Add("PK", Key, ixPrimary);
    T->SetIndexName("PK");
    T->Open();
    T->Close();
    for (int32_t K = 0; K < T->FieldDefs().Count(); ++K)
      T->FieldDefs().Items(K).CreateField(T.get());
    return T;
  }

  static void AddRow(TTolvanTable& T, std::initializer_list<Variant> Values) {
    T.Append();
    int32_t K = 0;
    for (const Variant& V : Values)
      T.Fields()[K++].SetValue(V);
    T.Post();
  }

  static TField* AddLookup(TTolvanTable& T, std::string_view Name, TDataSet* Source,
                           std::string_view KeyFields, std::string_view LookupKeyFields,
                           std::string_view Result, TField* Field = nullptr) {
    if (!Field) {
      auto* Text = NewComponent<TStringField>(&T);
      Text->SetSize(10);
      Field = Text;
    }
    Field->SetFieldName(Name);
    Field->SetFieldKind(fkLookup);
    Field->SetLookupDataSet(Source);
    Field->SetKeyFields(KeyFields);
    Field->SetLookupKeyFields(LookupKeyFields);
    Field->SetLookupResultField(Result);
    Field->SetDataSet(&T);
    return Field;
  }

  // Field's value on each row from the first, "null" for none.
  static std::vector<std::string> Column(TDataSet& D, std::string_view Field) {
    std::vector<std::string> Out;
    for (D.First(); !D.Eof(); D.Next()) {
      const TField& F = D.FieldByName(Field);
      Out.push_back(F.IsNull() ? "null" : std::string(F.AsString()));
    }
    return Out;
  }

  // Customers (ID, Name) 1 Ann, 2 Bob; Orders (OrderID, CustID, Qty) with the lookup field
  // CustName and a calculated field Label made from it.
  void MakeCustomersAndOrders() {
    Customers = NewTable("Customers", {{"ID", ftInteger, 0}, {"Name", ftString, 10}}, "ID");
    Orders = NewTable("Orders", {{"OrderID", ftInteger, 0}, {"CustID", ftInteger, 0},
                                 {"Qty", ftInteger, 0}},
                      "OrderID");
    Customers->Open();
    AddRow(*Customers, {Variant(1), Variant("Ann")});
    AddRow(*Customers, {Variant(2), Variant("Bob")});
    CustName = AddLookup(*Orders, "CustName", Customers.get(), "CustID", "ID", "Name");
    auto* Label = NewComponent<TStringField>(Orders.get());
    Label->SetSize(20);
    Label->SetFieldName("Label");
    Label->SetFieldKind(fkCalculated);
    Label->SetDataSet(Orders.get());
    Orders->SetOnCalcFields([this, Label](TDataSet&) {
      Label->SetAsString(CustName->IsNull() ? "-" : CustName->AsString() + "!");
    });
    Orders->Open();
    AddRow(*Orders, {Variant(100), Variant(1), Variant(5)});
    AddRow(*Orders, {Variant(101), Variant(2), Variant(6)});
    AddRow(*Orders, {Variant(102), Variant(9), Variant(7)});
    AddRow(*Orders, {Variant(103), Variant::Null(), Variant(8)});
  }

  TComponentPtr<TTolvanTable> Customers;
  TComponentPtr<TTolvanTable> Orders;
  TField* CustName = nullptr;
};

using TColumnValues = std::vector<std::string>;

TEST_F(LookupFieldTest, DetailShowsTheMastersValuePerRowAndFollowsItsChanges) {
  MakeCustomersAndOrders();
  EXPECT_EQ(Column(*Orders, "CustName"), (TColumnValues{"Ann", "Bob", "null", "null"}));
  // The calculated field's handler runs after the lookup and reads it.
  EXPECT_EQ(Column(*Orders, "Label"), (TColumnValues{"Ann!", "Bob!", "-", "-"}));
  Customers->First();
  Orders->Last();
  Orders->Prior();
  EXPECT_TRUE(CustName->IsNull());
  Orders->Prior();
  EXPECT_EQ(CustName->AsString(), "Bob");
  EXPECT_EQ(Customers->FieldByName("Name").AsString(), "Ann"); // the master did not move
  Customers->Next();
  EXPECT_EQ(Customers->FieldByName("Name").AsString(), "Bob");

  // A master change shows once the detail reads its record again.
  ASSERT_TRUE(Customers->Locate("ID", Variant(2), 0));
  Customers->Edit();
  Customers->FieldByName("Name").SetAsString("Bea");
  // While the master has a pending change a lookup would post it: the value is null meanwhile.
  Orders->Refresh();
  EXPECT_TRUE(CustName->IsNull());
  EXPECT_EQ(Customers->State(), dsEdit);
  Customers->Post();
  EXPECT_TRUE(CustName->IsNull());
  Orders->Refresh();
  EXPECT_EQ(CustName->AsString(), "Bea");
  EXPECT_EQ(Orders->FieldByName("Label").AsString(), "Bea!");
  AddRow(*Customers, {Variant(9), Variant("Ida")});
  EXPECT_EQ(Column(*Orders, "CustName"), (TColumnValues{"Ann", "Bea", "Ida", "null"}));

  // Editing the key recalculates the shown record at once.
  Orders->First();
  Orders->Edit();
  Orders->FieldByName("CustID").SetAsInteger(2);
  EXPECT_EQ(CustName->AsString(), "Bea");
  Orders->Cancel();
  EXPECT_EQ(CustName->AsString(), "Ann");

  // A closed lookup dataset gives null, not an error; reopened, the values come back.
  Customers->Close();
  EXPECT_EQ(Column(*Orders, "CustName"), (TColumnValues{"null", "null", "null", "null"}));
  Customers->Open();
  EXPECT_EQ(Column(*Orders, "CustName"), (TColumnValues{"Ann", "Bea", "Ida", "null"}));
}

// A filtered detail shows the lookup values of the rows it lets through. The filter event
// itself runs inside the scan, under the table's lock: the lookup field reads null there.
TEST_F(LookupFieldTest, FilteredDetailShowsLookupsAndTheFilterEventSeesNull) {
  MakeCustomersAndOrders();
  Orders->SetFilter("Qty >= 6");
  Orders->SetFiltered(true);
  EXPECT_EQ(Column(*Orders, "CustName"), (TColumnValues{"Bob", "null", "null"}));
  int32_t Calls = 0;
  bool SawValue = false;
  Orders->SetOnFilterRecord([&](TDataSet& D, bool& Accept) {
    ++Calls;
    SawValue = SawValue || !CustName->IsNull();
    Accept = D.FieldByName("CustID").AsInteger() != 9;
  });
  EXPECT_EQ(Column(*Orders, "CustName"), (TColumnValues{"Bob", "null"}));
  EXPECT_EQ(Column(*Orders, "Label"), (TColumnValues{"Bob!", "-"}));
  EXPECT_EQ(Orders->RecordCount(), 2);
  EXPECT_GT(Calls, 0);
  EXPECT_FALSE(SawValue);
  // The filtered view follows a master change once refreshed.
  ASSERT_TRUE(Customers->Locate("ID", Variant(2), 0));
  Customers->Edit();
  Customers->FieldByName("Name").SetAsString("Bea");
  Customers->Post();
  Orders->Refresh();
  EXPECT_EQ(Column(*Orders, "CustName"), (TColumnValues{"Bea", "null"}));
}

// A detail linked to its master looks up the master's row as the master scrolls, and the
// master's new value once refreshed.
TEST_F(LookupFieldTest, LinkedDetailFollowsItsMaster) {
  auto Master = NewTable("Teams", {{"ID", ftInteger, 0}, {"Name", ftString, 10}}, "ID");
  auto Detail = NewTable("Players", {{"TeamID", ftInteger, 0}, {"No", ftInteger, 0}},
                         "TeamID;No");
  Master->Open();
  const std::pair<int32_t, const char*> Teams[] = {{1, "Ann"}, {2, "Bob"}, {3, "Cy"}};
  for (const auto& [Id, Name] : Teams)
    AddRow(*Master, {Variant(Id), Variant(Name)});
  AddLookup(*Detail, "Team", Master.get(), "TeamID", "ID", "Name");
  Detail->Open();
  const std::pair<int32_t, int32_t> Players[] = {{1, 1}, {1, 2}, {3, 1}, {3, 2}, {3, 3}};
  for (const auto& [Team, No] : Players)
    AddRow(*Detail, {Variant(Team), Variant(No)});
  Detail->Close();
  auto Source = Own(NewComponent<TDataSource>(nullptr));
  Source->SetDataSet(Master.get());
  Detail->SetMasterSource(Source.get());
  Detail->SetMasterFields("ID");
  Detail->Open();
  const TColumnValues Expected[] = {{"Ann", "Ann"}, {}, {"Cy", "Cy", "Cy"}};
  Master->First();
  for (const TColumnValues& Want : Expected) {
    SCOPED_TRACE(Master->FieldByName("Name").AsString());
    EXPECT_EQ(Detail->FieldByName("Team").IsNull(), Want.empty());
    EXPECT_EQ(Column(*Detail, "Team"), Want);
    Master->Next();
  }
  Master->Edit();
  Master->FieldByName("Name").SetAsString("Cyd");
  Master->Post();
  Detail->Refresh();
  EXPECT_EQ(Column(*Detail, "Team"), (TColumnValues{"Cyd", "Cyd", "Cyd"}));
  Detail->Close();
}

TEST_F(LookupFieldTest, SeveralKeyFieldsMatchAllOfThem) {
  auto Prices = NewTable("Prices", {{"Region", ftString, 4}, {"Code", ftInteger, 0},
                                    {"Price", ftFloat, 0}},
                         "Region;Code");
  auto Items = NewTable("Items", {{"ID", ftInteger, 0}, {"Region", ftString, 4},
                                  {"Code", ftInteger, 0}},
                        "ID");
  Prices->Open();
  AddRow(*Prices, {Variant("EU"), Variant(1), Variant(1.5)});
  AddRow(*Prices, {Variant("EU"), Variant(2), Variant(2.5)});
  AddRow(*Prices, {Variant("US"), Variant(1), Variant(3.5)});
  AddLookup(*Items, "Price", Prices.get(), "Region; Code", "Region;Code", "Price",
            NewComponent<TFloatField>(Items.get()));
  Items->Open();
  AddRow(*Items, {Variant(1), Variant("US"), Variant(1)});
  AddRow(*Items, {Variant(2), Variant("EU"), Variant(2)});
  AddRow(*Items, {Variant(3), Variant("US"), Variant(2)});
  AddRow(*Items, {Variant(4), Variant::Null(), Variant(1)});
  EXPECT_EQ(Column(*Items, "Price"), (TColumnValues{"3.5", "2.5", "null", "null"}));
}

// A lookup into the table itself: the nested search of the lookup computes no calculated
// fields, so it ends.
TEST_F(LookupFieldTest, LookupIntoItself) {
  auto Staff = NewTable("Staff", {{"ID", ftInteger, 0}, {"Name", ftString, 10},
                                  {"Boss", ftInteger, 0}},
                        "ID");
  AddLookup(*Staff, "BossName", Staff.get(), "Boss", "ID", "Name");
  Staff->Open();
  AddRow(*Staff, {Variant(1), Variant("Ann"), Variant::Null()});
  AddRow(*Staff, {Variant(2), Variant("Bob"), Variant(1)});
  AddRow(*Staff, {Variant(3), Variant("Cy"), Variant(2)});
  EXPECT_EQ(Column(*Staff, "BossName"), (TColumnValues{"null", "Ann", "Bob"}));
  EXPECT_EQ(VarToStr(Staff->Lookup("ID", Variant(3), "BossName")), "Bob");
  EXPECT_EQ(Staff->FieldByName("ID").AsInteger(), 3);
  // In the filter event the table is in the middle of a search: no lookup runs there.
  int32_t Calls = 0;
  Staff->SetOnFilterRecord([&](TDataSet& D, bool&) {
    ++Calls;
    EXPECT_TRUE(D.FieldByName("BossName").IsNull());
  });
  Staff->SetFiltered(true);
  EXPECT_EQ(Staff->RecordCount(), 3);
  EXPECT_GT(Calls, 0);
}

TEST_F(LookupFieldTest, DefinitionsRefusedAtOpen) {
  MakeCustomersAndOrders();
  Orders->Close();
  const auto OpenMessage = [&]() -> std::optional<std::string> {
    try {
      Orders->Open();
    } catch (const EDatabaseError& E) {
      EXPECT_FALSE(Orders->Active());
      EXPECT_EQ(Orders->DatabaseUse(), 0);
      return std::string(E.Message());
    }
    return std::nullopt;
  };
  struct TCase {
    const char* KeyFields;
    const char* LookupKeyFields;
    const char* Result;
    bool WithDataSet;
    const char* Expected; // part of the message
  };
  const TCase Cases[] = {
      {"CustNo", "ID", "Name", true, "Field 'CustNo' not found"},
      {"CustID;Nope", "ID;Name", "Name", true, "Field 'Nope' not found"},
      {"CustID", "ID", "Surname", true, "Field 'Surname' not found"},
      {"CustID", "CustNo", "Name", true, "Field 'CustNo' not found"},
      {"CustID", "ID;Name", "Name", true, "Lookup information for field 'CustName' is invalid"},
      {"CustID", "ID", "Name;ID", true, "Lookup information for field 'CustName' is invalid"},
      {"", "", "Name", true, "Lookup information for field 'CustName' is invalid"},
      {"CustID", "ID", "Name", false, "Lookup information for field 'CustName' is invalid"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Expected);
    CustName->SetKeyFields(C.KeyFields);
    CustName->SetLookupKeyFields(C.LookupKeyFields);
    CustName->SetLookupResultField(C.Result);
    CustName->SetLookupDataSet(C.WithDataSet ? Customers.get() : nullptr);
    const std::optional<std::string> Message = OpenMessage();
    ASSERT_TRUE(Message);
    EXPECT_NE(Message->find(C.Expected), std::string::npos) << *Message;
  }
  // A result field a closed lookup dataset may not have is its Lookup's business later.
  CustName->SetKeyFields("CustID");
  CustName->SetLookupKeyFields("ID");
  CustName->SetLookupResultField("Name");
  CustName->SetLookupDataSet(Customers.get());
  Customers->Close();
  EXPECT_FALSE(OpenMessage());
  EXPECT_THROW(CustName->SetKeyFields("Qty"), EDatabaseError);
  // The lookup dataset freed leaves the field without one.
  Customers.reset();
  EXPECT_EQ(CustName->LookupDataSet(), nullptr);
  EXPECT_EQ(Column(*Orders, "CustName"), (TColumnValues{"null", "null", "null", "null"}));
}

} // namespace
