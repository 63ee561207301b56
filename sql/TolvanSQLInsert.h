// TolvanSQLInsert.h: TTolvanSQLInsert, the INSERT statement, and StoreVariantInField, which
// writes an engine value into a field of a dataset's current record.
//
// Grammar (release 4.00; the target and the query part are the release's, TolvanSQLGrammar.h):
//   INSERT INTO [MEMORY] [database .] table [(name {, name})]
//          [VALUES (value {, value}) | query expression]
// Nothing may follow the value list, the query, the column list, or (when neither VALUES nor a
// query comes) the table name; a bare INSERT INTO t posts one record of defaults. Values are
// written by name when the column list has as many names as there are values, by position
// otherwise (INSERT INTO t (a) VALUES (1, 2) writes the first two fields). A query's columns go
// to the listed fields by position (as many columns as names, else 30402), or without a list to
// the fields of their names; a column with no field to go to raises 11590 before any row is
// copied. There are no transactions: a query whose rows partly fail keeps the rows that were
// copied and raises 11350.
//
// A kept command (the text has parameters) makes its target table component once and maps
// each value to its field under the table's definition stamp, mapping again whenever the stamp
// changes (a column dropped and another added must not inherit the old numbers). The table is
// opened for every execution and closed after it, so a prepared INSERT never blocks DDL on its
// table between runs. A VALUES row goes in through an engine cursor of the command's own
// (TTolvanCursorInsert), whose copies of the definitions survive between runs while the stamp
// stays; where that route cannot promise what the component gives (record events, a value
// only the dataset's field write can judge, a missing table, ...) the row goes through the
// component as it always did, with the values already computed. Sub-queries in the values are
// reset and run before every execution, so a re-run reads current data.
//
// Ownership: the command owns its column names, value expressions, query part and target
// table component. The target is closed (a pending insert cancelled first) on every path.
//
// Threads: a command serves one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/Components.h"
#include "classlib/StringList.h"
#include "sql/TolvanSQLCommand.h"

namespace tolvan {

class TDataSet;
class TField;
class TTolvanCursorInsert;
class TTolvanExpression;
class TTolvanSQLUnion;
class TTolvanTable;
class TTolvanVariant;

inline constexpr int32_t ErrInsertUnexpectedEndAfterInsert = 30205;
inline constexpr int32_t ErrInsertIntoExpected = 30206;
inline constexpr int32_t ErrInsertFieldNameExpected = 2156;
inline constexpr int32_t ErrInsertParenOrCommaExpected = 30212;
inline constexpr int32_t ErrInsertUnexpectedEndAfterColumns = 30213;
inline constexpr int32_t ErrInsertOpenParenExpected = 30214;
inline constexpr int32_t ErrInsertUnexpectedEndInValues = 30203;
inline constexpr int32_t ErrInsertUnexpectedToken = 30246;
inline constexpr int32_t ErrInsertBadValue = 30357;
inline constexpr int32_t ErrInsertValueUndefined = 30356;
inline constexpr int32_t ErrInsertFromSelectFailed = 11350;
inline constexpr int32_t ErrInsertFieldNotFound = 11590;
inline constexpr int32_t ErrStoreValueIsNull = 30359;
// More values than the table has fields, or a column list whose count is not that of the
// values or the query's columns.
inline constexpr int32_t ErrInsertTooManyValues = 30402;
inline constexpr std::string_view SInsertTooManyValues =
    "Error - INSERT has %d values, but table '%s' has only %d fields";
// A column list and a query that disagree in their counts.
inline constexpr std::string_view SInsertColumnCountDiffers =
    "Error - INSERT names %d columns, but its query gives %d";
// A column list and a VALUES list that disagree in their counts.
inline constexpr std::string_view SInsertColumnValueCountDiffers =
    "Error - INSERT names %d columns, but has %d values";

// Writes Value into Field of the current record of Field's dataset. Nil raises 30359 "Value is
// Null"; a null value clears the field. BLOB fields are written through a BLOB stream closed
// before this returns.
void StoreVariantInField(const TTolvanVariant* Value, TField& Field);

class TTolvanSQLInsert : public TTolvanSQLCommand {
public:
  TTolvanSQLInsert(TTolvanLexer& Lexer, TTolvanQuery& Query);
  ~TTolvanSQLInsert() override;

  void Parse() override;
  void Execute(TTolvanQuery& Query, bool IsRoot, bool RequestLive, bool& ReadOnly) override;
  void BindParams(const TTolvanSQLParams& Params) override;
  void Close() override;

  const TStringList* ColumnNames() const noexcept { return FColumnNames.get(); }
  size_t ValueCount() const noexcept { return FValues.size(); }
  TTolvanSQLUnion* QueryPart() const noexcept { return FQueryPart.get(); }
  // Read with the target where the grammar has one; the execution does not use it.
  const AnsiString& Password() const noexcept { return FPassword; }
  void SetPassword(const AnsiString& Value) { FPassword = Value; }

private:
  // --- grammar: each step one function, so a release's variant can replace it -------------------
  void ParseColumnList();
  // After the column list a further token is required.
  void RequireTokenAfterColumns();
  void ParseValueList();
  void ParseQueryPart();
  // The statement must end at the current token.
  void RequireEnd();

  // --- execution
  // ----------------------------------------------------------------------------------
  void OpenTarget(TTolvanQuery& Query);
  void CopyFromQuery(TTolvanQuery& Query, bool IsRoot, bool& ReadOnly);
  // The copy of CopyTableData below the datasets (TolvanSQLInsertCopy.cpp), with its log; false,
  // with nothing read or stored, where the rows must take CopyTableData's way.
  bool CopyRows(TDataSet& Source, const std::vector<int32_t>& TargetFields, std::string& Log);
  // Through the component; the first values come from FEvaluated when the cursor's route
  // computed them before it gave way.
  void InsertValues(TTolvanQuery& Query);
  // Through the command's cursor: false (nothing stored, the table let go) where the row must
  // take the component's way.
  bool InsertDirect(bool Kept);
  // Field number of each value among FieldCount fields named by NameOf. A mismatch raises, or
  // with Raise off answers false.
  template <class TNameOf> bool MapValues(int32_t FieldCount, TNameOf&& NameOf, bool Raise);
  // Field number of each value, resolved against the open target.
  void MapValuesToFields();
  // The target field of each column of the query's result, resolved against the open target.
  std::vector<int32_t> MapQueryColumns(TDataSet& Source) const;
  // The open target's field of that name (ignoring case), or -1.
  int32_t TargetFieldNo(std::string_view Name) const;

  AnsiString FPassword;
  std::unique_ptr<TStringList> FColumnNames;
  std::vector<std::unique_ptr<TTolvanExpression>> FValues;
  std::unique_ptr<TTolvanSQLUnion> FQueryPart;
  TComponentPtr<TTolvanTable> FTable;
  // Declared after FTable, so destroyed before the table it refers to.
  std::unique_ptr<TTolvanCursorInsert> FDirect;
  std::vector<int32_t> FFieldNos;
  // The target's definition stamp FFieldNos was made under.
  uint64_t FMapStamp = 0;
  bool FMapped = false;
  // The values of the current execution evaluated so far, each owned by its expression.
  std::vector<const TTolvanVariant*> FEvaluated;
};

} // namespace tolvan
