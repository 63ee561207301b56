// table_component: tables without SQL, through the table component.
//
// A table is defined by its fields and indexes and created; records are appended through its
// fields. The current index orders the records and serves a key search (SetKey, GotoKey) and a
// range (SetRangeStart, SetRangeEnd, ApplyRange); Locate finds a record by any fields. Two tables
// make a master/detail pair: the detail shows the records of the master's current record.
#include <cstdio>
#include <string_view>

#include "Tolvan.h"

using namespace tolvan;

namespace {

TComponentPtr<TTolvanTable> NewTable(std::string_view Name) {
  TComponentPtr<TTolvanTable> Table = MakeComponent<TTolvanTable>();
  Table->SetDatabaseName("MEMORY");
  Table->SetTableName(Name);
  return Table;
}

void PrintProduct(TTolvanTable& Products) {
  std::printf("  %2d %-10s %-6s %4d\n", Products.FieldByName("id").AsInteger(),
              Products.FieldByName("name").AsString().c_str(),
              Products.FieldByName("category").AsString().c_str(),
              Products.FieldByName("price").AsInteger());
}

void PrintAll(TTolvanTable& Products, const char* Title) {
  std::printf("%s\n", Title);
  for (Products.First(); !Products.Eof(); Products.Next())
    PrintProduct(Products);
}

} // namespace

int main() {
  try {
    TTolvanEngineScope Engine;

    TComponentPtr<TTolvanTable> Categories = NewTable("category");
    Categories->FieldDefs().Add("code", ftString, 6, true);
    Categories->FieldDefs().Add("title", ftString, 20);
    Categories->IndexDefs().Add("pk", "code", ixPrimary);
    Categories->CreateTable();

    TComponentPtr<TTolvanTable> Products = NewTable("product");
    Products->FieldDefs().Add("id", ftInteger, 0, true);
    Products->FieldDefs().Add("name", ftString, 10, true);
    Products->FieldDefs().Add("category", ftString, 6);
    Products->FieldDefs().Add("price", ftInteger, 0);
    Products->IndexDefs().Add("pk", "id", ixPrimary);
    // Several products share a category: an index that is neither primary nor unique.
    Products->IndexDefs().Add("by_category", "category;price", 0);
    Products->CreateTable();

    Categories->Open();
    const char* const CategoryRows[][2] = {{"fruit", "Fruit"}, {"veg", "Vegetables"}};
    for (const auto& Row : CategoryRows) {
      Categories->Append();
      Categories->FieldByName("code").SetAsString(Row[0]);
      Categories->FieldByName("title").SetAsString(Row[1]);
      Categories->Post();
    }

    Products->SetIndexName("pk");
    Products->Open();
    const struct {
      int32_t Id;
      const char* Name;
      const char* Category;
      int32_t Price;
    } ProductRows[] = {{4, "Plum", "fruit", 30}, {1, "Apple", "fruit", 25}, {6, "Leek", "veg", 40},
                       {2, "Carrot", "veg", 12}, {5, "Pear", "fruit", 35},  {3, "Onion", "veg", 9}};
    for (const auto& Row : ProductRows) {
      Products->Append();
      Products->FieldByName("id").SetAsInteger(Row.Id);
      Products->FieldByName("name").SetAsString(Row.Name);
      Products->FieldByName("category").SetAsString(Row.Category);
      Products->FieldByName("price").SetAsInteger(Row.Price);
      Products->Post();
    }
    PrintAll(*Products, "by id:");

    // A key search on the current index: the key buffer takes the values of the index's fields.
    Products->SetKey();
    Products->FieldByName("id").SetAsInteger(5);
    if (Products->GotoKey()) {
      std::printf("key 5:\n");
      PrintProduct(*Products);
    }

    // A range on the second index: the vegetables from price 10 up.
    Products->SetIndexName("by_category");
    Products->SetRangeStart();
    Products->FieldByName("category").SetAsString("veg");
    Products->FieldByName("price").SetAsInteger(10);
    Products->SetRangeEnd();
    Products->FieldByName("category").SetAsString("veg");
    Products->FieldByName("price").SetAsInteger(1000);
    Products->ApplyRange();
    PrintAll(*Products, "vegetables from 10:");
    Products->CancelRange();

    // Locate needs no index; with loCaseInsensitive "PEAR" finds "Pear".
    if (Products->Locate("name", Variant("PEAR"), loCaseInsensitive)) {
      std::printf("located PEAR:\n");
      PrintProduct(*Products);
    }
    Products->Close();

    // Master/detail: the master fields (the master's "code") give the first fields of the
    // detail's current index (its "category"), and moving the master moves the detail's range.
    TComponentPtr<TDataSource> CategorySource = MakeComponent<TDataSource>();
    CategorySource->SetDataSet(Categories.get());
    Products->SetIndexName("by_category");
    Products->SetMasterSource(CategorySource.get());
    Products->SetMasterFields("code");
    Products->Open();
    for (Categories->First(); !Categories->Eof(); Categories->Next())
      PrintAll(*Products, Categories->FieldByName("title").AsString().c_str());
    Products->Close();
    Categories->Close();
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "table_component: %s\n", E.what());
    return 1;
  }
}
