// The table component's answers to a provider, asked through TDataSet& as a provider asks: its
// default order, key fields, table name and index definitions, its parameters as a key range,
// and its command text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classlib/DBFields.h"
#include "components/TolvanTable.h"
#include "tests/components/ComponentTestSupport.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

// A table that counts the resets its provider operations ask for.
class TResetCountingTable : public TTolvanTable {
public:
  int32_t Resets = 0;
  void ProviderReset() override {
    ++Resets;
    TTolvanTable::ProviderReset();
  }
};

class TableProviderTest : public ComponentTest {
protected:
  // "Orders": ID, Grp, Code, Name; the unique and plain indexes come before the primary one, so
  // that the primary one wins by its kind and not by its place.
  template <class T = TTolvanTable> TComponentPtr<T> OrdersTable(bool WithPrimary = true) {
    auto Table = Own(NewComponent<T>(nullptr));
    Table->SetTableName("Orders");
    Table->FieldDefs().Add("ID", ftInteger, 0, true);
    Table->FieldDefs().Add("Grp", ftInteger);
    Table->FieldDefs().Add("Code", ftString, 10);
    Table->FieldDefs().Add("Name", ftString, 20);
    Table->IndexDefs().Add("ByName", "Name", 0).SetDescFields("Name");
    Table->IndexDefs().Add("UCode", "Code", ixUnique).SetCaseInsFields("Code");
    Table->IndexDefs().Add("ByGrp", "Grp;ID", 0);
    if (WithPrimary)
      Table->IndexDefs().Add("PK", "ID", ixPrimary | ixUnique);
    return Table;
  }

  static void Fill(TTolvanTable& T) {
    for (int32_t I = 1; I <= 6; ++I) {
      T.Append();
      T.FieldByName("ID").SetAsInteger(I);
      T.FieldByName("Grp").SetAsInteger((I + 1) / 2); // 1 1 2 2 3 3
      T.FieldByName("Code").SetAsString("C" + std::to_string(I));
      T.FieldByName("Name").SetAsString("N" + std::to_string(7 - I));
      T.Post();
    }
  }

  static std::vector<int32_t> Ids(TDataSet& D) {
    std::vector<int32_t> Out;
    for (D.First(); !D.Eof(); D.Next())
      Out.push_back(D.FieldByName("ID").AsInteger());
    return Out;
  }

  static std::string Describe(const std::unique_ptr<TIndexDef>& Def) {
    if (!Def)
      return "none";
    return Def->Name() + "(" + Def->Fields() + " desc " + Def->DescFields() + " nocase " +
           Def->CaseInsFields() + " options " + std::to_string(int(Def->Options())) + ")";
  }
};

TEST_F(TableProviderTest, DefaultOrderByIndexNameFieldNamesPrimaryUniqueOrNone) {
  auto Owned = OrdersTable();
  TDataSet& D = *Owned;
  Owned->Open();
  const std::string PK = "PK(ID desc  nocase  options 3)";
  EXPECT_EQ(Describe(D.ProviderGetDefaultOrder()), PK);
  Owned->SetIndexName("ByName");
  EXPECT_EQ(Describe(D.ProviderGetDefaultOrder()), "ByName(Name desc Name nocase  options 0)");
  Owned->SetIndexFieldNames("Code");
  EXPECT_EQ(Describe(D.ProviderGetDefaultOrder()), "UCode(Code desc  nocase Code options 2)");
  Owned->SetIndexFieldNames("Grp");
  EXPECT_EQ(Describe(D.ProviderGetDefaultOrder()), "ByGrp(Grp;ID desc  nocase  options 0)");
  Owned->SetIndexFieldNames("");
  EXPECT_EQ(Describe(D.ProviderGetDefaultOrder()), PK);

  // The answer is the caller's: changing it leaves the table's definition alone.
  std::unique_ptr<TIndexDef> Order = D.ProviderGetDefaultOrder();
  EXPECT_EQ(Order->Collection(), nullptr);
  Order->SetFields("Name");
  EXPECT_EQ(Owned->IndexDefs().Find("PK").Fields(), "ID");
  Owned->Close();

  // Without a primary index the first unique one; without either none.
  auto NoPrimary = OrdersTable(false);
  NoPrimary->SetTableName("NoPrimary");
  NoPrimary->Open();
  EXPECT_EQ(Describe(static_cast<TDataSet&>(*NoPrimary).ProviderGetDefaultOrder()),
            "UCode(Code desc  nocase Code options 2)");
  NoPrimary->Close();
  NoPrimary->DeleteIndex("UCode");
  NoPrimary->Open();
  EXPECT_EQ(Describe(static_cast<TDataSet&>(*NoPrimary).ProviderGetDefaultOrder()), "none");
}

// An index is an order of the table's records only when the table shows all its fields.
TEST_F(TableProviderTest, DefaultOrderSkipsIndexesOverFieldsTheTableDoesNotShow) {
  OrdersTable()->CreateTable();
  auto Owned = Own(NewComponent<TTolvanTable>(nullptr));
  Owned->SetTableName("Orders");
  TField* Id = NewComponent<TIntegerField>(Owned.get());
  Id->SetFieldName("ID");
  Id->SetDataSet(Owned.get());
  TField* Name = NewComponent<TStringField>(Owned.get());
  Name->SetSize(20);
  Name->SetFieldName("Name");
  Name->SetDataSet(Owned.get());
  TDataSet& D = *Owned;
  Owned->Open();
  Owned->SetIndexName("UCode");
  EXPECT_EQ(Describe(D.ProviderGetDefaultOrder()), "PK(ID desc  nocase  options 3)");
  Owned->SetIndexName("ByName");
  EXPECT_EQ(Describe(D.ProviderGetDefaultOrder()), "ByName(Name desc Name nocase  options 0)");
  // A name no definition has falls back as well.
  Owned->Close();
  Owned->SetIndexName("Missing");
  EXPECT_EQ(Describe(D.ProviderGetDefaultOrder()), "PK(ID desc  nocase  options 3)");
}

TEST_F(TableProviderTest, KeyFields) {
  auto Owned = OrdersTable();
  TDataSet& D = *Owned;
  // The component's own definitions answer; without them, a table that does not exist yet has
  // none to read.
  EXPECT_EQ(D.ProviderGetKeyFields(), "ID");
  Owned->IndexDefs().Clear();
  EXPECT_EQ(D.ProviderGetKeyFields(), "");

  auto Maker = OrdersTable();
  Maker->CreateTable();
  // A new component over the stored table has read no definitions yet: the table's own ones
  // answer, also without fields.
  auto Fresh = Own(NewComponent<TTolvanTable>(nullptr));
  Fresh->SetTableName("Orders");
  EXPECT_EQ(static_cast<TDataSet&>(*Fresh).ProviderGetKeyFields(), "ID");
  Fresh->Open();
  EXPECT_EQ(static_cast<TDataSet&>(*Fresh).ProviderGetKeyFields(), "ID");
  Fresh->Close();
  Fresh->DeleteIndex("PK");
  EXPECT_EQ(static_cast<TDataSet&>(*Fresh).ProviderGetKeyFields(), "Code");
  Fresh->DeleteIndex("UCode");
  EXPECT_EQ(static_cast<TDataSet&>(*Fresh).ProviderGetKeyFields(), "");
}

TEST_F(TableProviderTest, TableNameIndexDefsAndCommandText) {
  auto Owned = OrdersTable();
  TDataSet& D = *Owned;
  EXPECT_EQ(D.ProviderGetTableName(), "Orders");
  EXPECT_TRUE(D.ProviderIsSQLBased());
  EXPECT_EQ(D.ProviderGetQuoteChar(), " @ ");
  Owned->Open();
  const auto Names = [&](TIndexOptions Types) {
    std::unique_ptr<TIndexDefs> Defs = D.ProviderGetIndexDefs(Types);
    std::string Out;
    for (int32_t I = 0; I < Defs->Count(); ++I)
      Out += (I ? ";" : "") + Defs->Items(I).Name();
    return Out;
  };
  EXPECT_EQ(Names(0), "ByName;UCode;ByGrp;PK");
  EXPECT_EQ(Names(ixUnique), "UCode;PK");
  EXPECT_EQ(Names(ixPrimary), "PK");
  Owned->Close();

  // An empty text keeps the table; any other names it.
  D.ProviderSetCommandText("");
  EXPECT_EQ(Owned->TableName(), "Orders");
  D.ProviderSetCommandText("Other Orders");
  EXPECT_EQ(Owned->TableName(), "Other Orders");
  EXPECT_EQ(D.ProviderGetTableName(), "Other Orders");
}

TEST_F(TableProviderTest, SetParamsAppliesAndCancelsARange) {
  auto Owned = OrdersTable<TResetCountingTable>();
  Owned->Open();
  Fill(*Owned);
  Owned->Close();
  TDataSet& D = *Owned;

  // Named: the table opens and shows the records of that key.
  Owned->SetIndexName("PK");
  TParams Named;
  Named.CreateParam(ftInteger, "ID").SetAsInteger(4);
  D.ProviderSetParams(Named);
  EXPECT_TRUE(Owned->Active());
  EXPECT_EQ(Ids(D), (std::vector<int32_t>{4}));
  EXPECT_EQ(Owned->Resets, 1);

  // Unnamed: by position in the index; fewer than its fields range over the leading ones.
  Owned->SetIndexName("ByGrp");
  TParams Unnamed;
  Unnamed.CreateParam(ftInteger, "").SetAsInteger(2);
  D.ProviderSetParams(Unnamed);
  EXPECT_EQ(Ids(D), (std::vector<int32_t>{3, 4}));
  Unnamed.CreateParam(ftInteger, "").SetAsInteger(4);
  D.ProviderSetParams(Unnamed);
  EXPECT_EQ(Ids(D), (std::vector<int32_t>{4}));
  TParams ByName;
  ByName.CreateParam(ftInteger, "Grp").SetAsInteger(3);
  D.ProviderSetParams(ByName);
  EXPECT_EQ(Ids(D), (std::vector<int32_t>{5, 6}));

  // A parameter naming no field fails and leaves the range in force, the table browsing.
  TParams Bad;
  Bad.CreateParam(ftInteger, "Grp").SetAsInteger(1);
  Bad.CreateParam(ftInteger, "Nope").SetAsInteger(1);
  EXPECT_THROW(D.ProviderSetParams(Bad), EDatabaseError);
  EXPECT_EQ(Owned->State(), dsBrowse);
  EXPECT_EQ(Ids(D), (std::vector<int32_t>{5, 6}));

  // None: the range goes.
  const int32_t Resets = Owned->Resets;
  TParams None;
  D.ProviderSetParams(None);
  EXPECT_EQ(Ids(D), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Owned->Resets, Resets + 1);
  // A closed table stays closed.
  Owned->Close();
  D.ProviderSetParams(None);
  EXPECT_FALSE(Owned->Active());
  EXPECT_EQ(Owned->Resets, Resets + 2);
}

} // namespace
