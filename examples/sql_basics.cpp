// sql_basics: the engine through SQL alone.
//
// Two tables joined by a foreign key, rows inserted through one prepared statement with :named
// parameters, a join with GROUP BY read row by row, and the two errors a program meets first: a
// constraint the data breaks and a statement the parser refuses.
#include <cstdio>
#include <string_view>

#include "Tolvan.h"

using namespace tolvan;

namespace {

// A query on the in-memory database every program has, "MEMORY".
TComponentPtr<TTolvanQuery> NewQuery(std::string_view SQL) {
  TComponentPtr<TTolvanQuery> Query = MakeComponent<TTolvanQuery>();
  Query->SetDatabaseName("MEMORY");
  Query->SetSQLText(SQL);
  return Query;
}

void Exec(std::string_view SQL) { NewQuery(SQL)->ExecSQL(); }

// Runs SQL, which must fail, and prints what the engine said.
void ShowError(std::string_view SQL) {
  try {
    Exec(SQL);
    std::printf("no error from: %.*s\n", int(SQL.size()), SQL.data());
  } catch (const ETolvanException& E) {
    // The engine's own errors carry a native code; the message ends with it as well.
    std::printf("error %d: %s\n", int(E.NativeError()), E.what());
  }
}

} // namespace

int main() {
  try {
    TTolvanEngineScope Engine;

    Exec("CREATE TABLE customer (id INTEGER, name VARCHAR(20) NOT NULL, city VARCHAR(20), "
         "PRIMARY KEY pk_customer (id))");
    Exec("CREATE TABLE purchase (id AUTOINC(INTEGER), customer_id INTEGER, amount INTEGER, "
         "PRIMARY KEY pk_purchase (id), "
         "FOREIGN KEY fk_customer (customer_id) REFERENCES customer)");

    // A statement with parameters stays prepared: each ExecSQL binds the current values and runs
    // the statement again without parsing it.
    TComponentPtr<TTolvanQuery> AddCustomer =
        NewQuery("INSERT INTO customer (id, name, city) VALUES (:id, :name, :city)");
    const struct {
      int32_t Id;
      const char* Name;
      const char* City;
    } Customers[] = {{1, "Ada", "Oslo"}, {2, "Brita", "Bergen"}, {3, "Carl", "Oslo"}};
    for (const auto& C : Customers) {
      AddCustomer->ParamByName("id").SetAsInteger(C.Id);
      AddCustomer->ParamByName("name").SetAsString(C.Name);
      AddCustomer->ParamByName("city").SetAsString(C.City);
      AddCustomer->ExecSQL();
    }

    TComponentPtr<TTolvanQuery> AddPurchase =
        NewQuery("INSERT INTO purchase (customer_id, amount) VALUES (:customer, :amount)");
    const int32_t Purchases[][2] = {{1, 120}, {1, 80}, {2, 45}, {3, 300}, {3, 20}, {3, 5}};
    for (const auto& P : Purchases) {
      AddPurchase->ParamByName("customer").SetAsInteger(P[0]);
      AddPurchase->ParamByName("amount").SetAsInteger(P[1]);
      AddPurchase->ExecSQL();
    }

    TComponentPtr<TTolvanQuery> Raise = NewQuery("UPDATE purchase SET amount = amount + 1 "
                                                 "WHERE amount < 50");
    Raise->ExecSQL();
    std::printf("updated %d rows\n", Raise->RowsAffected());

    // Open runs a SELECT; the query's fields and records are its result.
    TComponentPtr<TTolvanQuery> Totals =
        NewQuery("SELECT c.city, COUNT(*) AS purchases, SUM(p.amount) AS total "
                 "FROM customer c JOIN purchase p ON p.customer_id = c.id "
                 "WHERE p.amount >= :least GROUP BY c.city ORDER BY c.city");
    Totals->ParamByName("least").SetAsInteger(10);
    Totals->Open();
    for (Totals->First(); !Totals->Eof(); Totals->Next())
      std::printf("%-8s %2d purchases %5lld\n", Totals->FieldByName("city").AsString().c_str(),
                  Totals->FieldByName("purchases").AsInteger(),
                  static_cast<long long>(Totals->FieldByName("total").AsLargeInt()));
    Totals->Close();

    // A purchase by a customer who does not exist breaks the foreign key; a second customer 1
    // breaks the primary key. Neither statement changes anything.
    ShowError("INSERT INTO purchase (customer_id, amount) VALUES (9, 10)");
    ShowError("INSERT INTO customer (id, name) VALUES (1, 'Dora')");
    ShowError("SELEC name FROM customer");
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "sql_basics: %s\n", E.what());
    return 1;
  }
}
