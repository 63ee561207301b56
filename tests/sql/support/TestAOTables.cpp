/*
 * Creates and fills MEMORY tables through a new table component each time, opens queries on the
 * MEMORY database, turns datasets and query outcomes into short texts, and parses SQL text into
 * expressions. MakeMemoryTable defines and creates the table, then passes any rows to
 * AppendMemoryRows, which opens its own component under the same name. QueryAnswerText folds an
 * open's success or failure into one string, so tests can compare both the same way.
 */
#include "tests/sql/support/TestAOTables.h"

#include "schema/expr/TolvanLexer.h"

#include "classlib/DBFields.h"
#include "components/TolvanDefs.h"

namespace tolvan::test {

void MakeMemoryTable(std::string_view Name, const std::vector<TTestColumn>& Columns,
                     const std::vector<std::vector<TTestCell>>& Rows) {
  TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
  T->SetInMemory(true);
  T->SetTableName(Name);
  for (const TTestColumn& C : Columns)
    T->AdvFieldDefs().Add(C.Name, C.Type, C.Size, false);
  T->CreateTable();
  if (!Rows.empty())
    AppendMemoryRows(Name, Columns, Rows);
}

void AppendMemoryRows(std::string_view Name, const std::vector<TTestColumn>& Columns,
                      const std::vector<std::vector<TTestCell>>& Rows) {
  TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
  T->SetInMemory(true);
  T->SetTableName(Name);
  T->Open();
  for (const auto& Row : Rows) {
    T->Append();
    // Cells past the column list are ignored; a short row, or a monostate cell, leaves those
    // fields unset.
    for (size_t I = 0; I < Row.size() && I < Columns.size(); ++I) {
      TField& F = T->FieldByName(Columns[I].Name);
      // The integer is narrowed to int32_t, so a value outside that range does not arrive
      // unchanged.
      if (const int64_t* N = std::get_if<int64_t>(&Row[I]))
        F.SetAsInteger(int32_t(*N));
      else if (const std::string* S = std::get_if<std::string>(&Row[I]))
        F.SetAsString(*S);
      else if (const double* D = std::get_if<double>(&Row[I]))
        F.SetAsFloat(*D);
    }
    T->Post();
  }
  T->Close();
}

TComponentPtr<TTolvanQuery> NewMemoryQuery(std::string_view SQL) {
  auto Q = MakeComponent<TTolvanQuery>();
  Q->SetDatabaseName("MEMORY");
  Q->SetSQLText(SQL);
  return Q;
}

std::string DataSetText(TDataSet& D, bool FieldNames) {
  std::string S;
  if (FieldNames) {
    // Field names come first, joined by commas and closed by a colon: fields A and B give "A,B:".
    for (int32_t I = 0; I < D.Fields().Count(); ++I)
      S += (I ? "," : "") + D.Fields()[I].FieldName();
    S += ":";
  }
  // Each row adds a leading space: rows (1,x) and (2,null) give " 1,x 2,-". An empty dataset adds
  // nothing.
  for (D.First(); !D.Eof(); D.Next()) {
    S += " ";
    for (int32_t I = 0; I < D.Fields().Count(); ++I) {
      const TField& F = D.Fields()[I];
      S += (I ? "," : "") + (F.IsNull() ? std::string("-") : std::string(F.AsString()));
    }
  }
  return S;
}

std::string QueryAnswerText(TTolvanQuery& Q, bool FieldNames) {
  std::string Out;
  // Open and rendering share one ErrorOf, so an error while reading rows also makes the answer
  // "error ..." and drops the partial text.
  const std::string Error = ErrorOf([&] {
    Q.Open();
    Out = DataSetText(Q, FieldNames);
  });
  // A failure on close is swallowed so it cannot replace the open's outcome.
  try {
    Q.Close();
  } catch (...) {
  }
  return Error == "no error" ? Out : "error " + Error;
}

std::unique_ptr<TTolvanExpression> ParsedValue(std::string_view Text,
                                               const TTolvanSQLParams* Params) {
  TTolvanLexer Lexer(Text, Params);
  // The lexer is moved to its first statement before the expression reads from it.
  Lexer.NextStatement();
  auto E = std::make_unique<TTolvanExpression>();
  E->ParseValue(Lexer);
  return E;
}

std::unique_ptr<TTolvanExpression> ParsedCondition(std::string_view Text,
                                                   const TTolvanSQLParams* Params) {
  TTolvanLexer Lexer(Text, Params);
  Lexer.NextStatement();
  auto E = std::make_unique<TTolvanExpression>();
  E->ParseCondition(Lexer);
  return E;
}

} // namespace tolvan::test
