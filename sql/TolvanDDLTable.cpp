/*
 * Parses the CREATE TABLE, DROP TABLE, ALTER TABLE and RENAME TABLE statements token by token,
 * then carries them out through a table component. The parse methods fill shared state that
 * execution reads later: the column definitions (FColumns), the primary-key fields and name, the
 * UNIQUE columns and the foreign-key definitions, so Parse must run before Execute. BuildTable
 * makes a component holding one field definition per parsed column; ApplyColumnDef copies only the
 * properties a statement gave. CREATE adds the generated indexes to the component's index list and
 * creates the table, while ALTER adds them to the stored lists and restructures. A TTableGuard
 * frees the component on every path, and failures are rethrown under a statement-specific error
 * code.
 */
#include "sql/TolvanDDLTable.h"

#include <charconv>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "classlib/DB.h"
#include "classlib/DBConsts.h"
#include "classlib/DBDefs.h"
#include "classlib/Format.h"
#include "classlib/SysUtils.h"
#include "components/TolvanDefs.h"
#include "components/TolvanQuery.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanTypes.h"
#include "schema/expr/TolvanExprParser.h"
#include "schema/expr/TolvanExpression.h"
#include "sql/TolvanSQLGrammar.h"

namespace tolvan {

namespace {

// The longest suffix MakeUniqueName appends: two 32-bit decimals and "-".
constexpr size_t UniqueSuffixMax = 21;
// With UniqueSuffixMax this leaves 234 characters for a generated name's prefix and columns, so
// prefix, columns and suffix together stay within 255.
constexpr size_t MaxObjectName = 255;

// The tokens that may follow a column's type or one of its attributes: the next attribute word, or
// the ',' or ')' that ends the column.
constexpr TTokenKinds AttributeKinds =
    NameOrKeywordKinds | TokenKinds({tktRightParenthesis, tktComma});
constexpr TTokenKinds TypeKinds =
    TokenKinds({tktString, tktBracketedString, tktReservedWord, tktBackQuotedString});
// The names a foreign key's columns and referenced table may be.
constexpr TTokenKinds PlainNameKinds =
    TokenKinds({tktString, tktBracketedString, tktBackQuotedString});

// The width an AUTOINC column takes from a type name among its options; tftNone for a name
// that chooses none.
TTolvanFieldType AutoIncWidth(TTolvanFieldType Named) {
  // A plain integer type name maps to its AUTOINC variant, for example tftSmallInt to
  // tftAutoIncSmallInt. A name that is already an AUTOINC type maps to itself, and any other name
  // gives tftNone, which the caller reports as an unsupported type.
  switch (Named) {
  case tftShortInt:
    return tftAutoIncShortInt;
  case tftSmallInt:
    return tftAutoIncSmallInt;
  case tftInteger:
    return tftAutoInc;
  case tftLargeInt:
    return tftAutoIncLargeInt;
  case tftByte:
    return tftAutoIncByte;
  case tftWord:
    return tftAutoIncWord;
  case tftCardinal:
    return tftAutoIncCardinal;
  default:
    return IsAutoIncFieldType(Named) ? Named : tftNone;
  }
}

// Succeeds only when the whole text is one decimal int64. "-42" gives -42, while "12a" fails
// because the parse stops before the end, and a value beyond the int64 range fails on the error
// code. Empty text is refused before from_chars runs.
bool ParseInt64Text(std::string_view Text, int64_t& Value) {
  if (Text.empty())
    return false;
  const char* End = Text.data() + Text.size();
  const auto Result = std::from_chars(Text.data(), End, Value);
  return Result.ec == std::errc() && Result.ptr == End;
}

// Frees the statement's table component on every path. Release frees it and lets a failure
// through; the destructor drops one.
class TTableGuard {
public:
  explicit TTableGuard(TTolvanTable* Table) noexcept : FTable(Table) {}
  // Failures are swallowed here because an exception leaving a destructor during stack unwinding
  // would terminate the program. Call Release to have a failure reported.
  ~TTableGuard() {
    try {
      Release();
    } catch (...) {
    }
  }
  TTableGuard(const TTableGuard&) = delete;
  TTableGuard& operator=(const TTableGuard&) = delete;

  TTolvanTable& operator*() const noexcept { return *FTable; }
  TTolvanTable* operator->() const noexcept { return FTable; }
  // Frees any component already held before taking the new one, so replacing a component never
  // leaks the old one.
  void Reset(TTolvanTable* Table) {
    Release();
    FTable = Table;
  }
  // Hands the table on; the guard frees nothing.
  TTolvanTable* Detach() noexcept { return std::exchange(FTable, nullptr); }
  // The pointer is cleared before Free runs, so a Free that throws leaves nothing behind for the
  // destructor to free a second time.
  void Release() {
    if (TTolvanTable* Table = std::exchange(FTable, nullptr))
      Table->Free();
  }

private:
  TTolvanTable* FTable;
};

// Runs Step; any class-library or engine failure becomes Code with the failure's message.
template <class TStep> void Wrapped(int32_t Code, std::string_view Message, TStep&& Step) {
  try {
    Step();
  } catch (const Exception& E) {
    throw ETolvanException::CreateFmt(Code, Message, E.Message());
  }
}

// Joins the names of the fields that Take accepts. For example, with A (descending), B, and C
// (descending) and a Descending filter, the result is "A,C". The result is empty when no field is
// accepted.
AnsiString JoinNames(const std::vector<TTolvanIndexField>& Fields, char Separator,
                     bool (*Take)(const TTolvanIndexField&)) {
  AnsiString Text;
  for (const TTolvanIndexField& F : Fields) {
    if (!Take(F))
      continue;
    if (!Text.empty())
      Text += Separator;
    Text += F.Name;
  }
  return Text;
}

// CreateTable reads the component's index list, a restructure the stored one. A restructure
// also opens the table as it is through the component's list, so there an index over a column
// still to be added goes only into the stored list.
void AddIndexTo(TTolvanTable& Table, TDDLIndexTarget Target, const AnsiString& Name,
                const AnsiString& Fields, TIndexOptions Options, const AnsiString& Desc,
                const AnsiString& CaseIns) {
  // CreateTable reads the component's list and a restructure reads the stored list; see the
  // comment above this function.
  TIndexDefs& Defs =
      Target == TDDLIndexTarget::Create ? Table.IndexDefs() : Table.StoredIndexDefs();
  TIndexDef& Def = Defs.Add(Name, Fields, Options);
  Def.SetDescFields(Desc);
  Def.SetCaseInsFields(CaseIns);
}

// A generated name must be free in both lists, because either one may reach the engine.
bool HasIndexNamed(TTolvanTable& Table, std::string_view Name) {
  return Table.IndexDefs().IndexOf(Name) >= 0 || Table.StoredIndexDefs().IndexOf(Name) >= 0;
}

// Keeps drawing names until one is free in both index lists. The loop ends only because
// GeneratedName yields a fresh name on each call.
AnsiString UniqueIndexName(TTolvanTable& Table, std::string_view Prefix, std::string_view Columns) {
  AnsiString Name = TTolvanDDLTableManipulation::GeneratedName(Prefix, Columns);
  while (HasIndexNamed(Table, Name))
    Name = TTolvanDDLTableManipulation::GeneratedName(Prefix, Columns);
  return Name;
}

} // namespace

// --- TSQLFieldDefs -----------------------------------------------------------------------------

TSQLFieldDef& TSQLFieldDefs::Add() {
  // Each element is held by pointer, so the returned reference stays valid when later Adds make
  // the vector reallocate.
  FItems.push_back(std::make_unique<TSQLFieldDef>());
  return *FItems.back();
}

// --- TTolvanDDLTableManipulation: grammar -----------------------------------------------------

TTolvanDDLTableManipulation::TTolvanDDLTableManipulation(TTolvanLexer& Lexer, TTolvanQuery& Query)
    : TTolvanSQLCommand(Lexer, Query) {}

TTolvanDDLTableManipulation::~TTolvanDDLTableManipulation() = default;

// Each statement's Parse calls this last. Any token left after its grammar is reported with that
// token's line and column.
void TTolvanDDLTableManipulation::Parse() {
  TToken Next;
  if (Lexer().PeekToken(Next))
    throw ETolvanException::CreateFmt(ErrDDLUnexpectedToken, SUnexpectedTokenAtLine, Next.Text,
                                      Next.Line, Next.Column);
}

// The position is saved before moving on, so an unexpected end of input is reported at the last
// token that was read.
void TTolvanDDLTableManipulation::Advance(int32_t Code) {
  const int32_t Line = FToken.Line;
  const int32_t Column = FToken.Column;
  if (!NextToken())
    throw ETolvanException::CreateFmt(Code, SUnexpectedEndOfSqlCommand, Line, Column);
}

void TTolvanDDLTableManipulation::ParseDDLTableName() { SQLGrammar->ParseDDLTableName(*this); }

// A minus sign arrives as a separate "-" string token and is joined to the digits that follow. For
// example, "- 42" becomes the text "-42" and the value -42. A value outside the int64 range fails
// with ErrDDLBadInteger.
int64_t TTolvanDDLTableManipulation::ReadInt64() {
  ReadNextToken(0, ErrSQLUnexpectedEnd);
  AnsiString Text;
  if (FToken.Kind == tktString && FToken.Text == "-") {
    ReadNextToken(TokenKinds({tktInt}), ErrDDLIntegerExpected, SIntegerExpected);
    Text.push_back('-');
  } else if (FToken.Kind != tktInt) {
    RaiseAtToken(ErrDDLIntegerExpected, SIntegerExpected);
  }
  Text += FToken.Text;
  int64_t Value = 0;
  if (!ParseInt64Text(Text, Value))
    RaiseAtToken(ErrDDLBadInteger, SIntegerExpected);
  return Value;
}

// Each pass reads the first token of one element. Column and primary-key parsing both leave the
// ',' or ')' that ends the element as the current token, so the loop stops at the closing ')', or
// at tktNone when the input ends.
void TTolvanDDLTableManipulation::ParseElementList() {
  if (FToken.Kind != tktLeftParenthesis)
    RaiseExpected(ErrDDLOpenParenExpected, "(");
  while (FToken.Kind != tktNone && FToken.Kind != tktRightParenthesis) {
    ReadNextToken(NameOrKeywordKinds, ErrDDLFieldNameExpected, SFieldNameExpected);
    if (AtWord("PRIMARY"))
      ParseTablePrimaryKey();
    else if (AtWord("FOREIGN"))
      ParseForeignKey();
    else
      ParseColumn();
  }
}

void TTolvanDDLTableManipulation::ParseColumn() {
  // The column is added before its type is parsed, so a failure further on still leaves it in
  // FColumns; the exception ends the statement anyway.
  TSQLFieldDef& Column = FColumns.Add();
  Column.Name = FToken.Text;
  ReadNextToken(TypeKinds, ErrDDLFieldTypeExpected, SFieldTypeExpected);
  ParseType(Column);
  // After the type comes the first attribute, or the ',' or ')' that ends a column with no
  // attributes.
  ReadNextToken(AttributeKinds, ErrDDLAttributeToken, SClosingParenthesisOrCommaExpected);
  ParseColumnAttributes(Column);
}

void TTolvanDDLTableManipulation::ParseType(TSQLFieldDef& Column) {
  const TTolvanFieldType Type = FieldTypeFromName(FToken.Text);
  if (Type == tftNone)
    RaiseAtToken(ErrDDLUnknownFieldType, SUnknownFieldType);
  Column.FieldType = Type;
  // A sized type requires "(n)". n must fit in int32, so a size such as 3000000000 is refused with
  // ErrDDLSizeExpected.
  if (IsSizedFieldType(Type)) {
    ReadNextToken(TokenKinds({tktLeftParenthesis}), ErrDDLSizeOpenParen,
                  SOpeningParenthesisExpected);
    ReadNextToken(TokenKinds({tktInt}), ErrDDLSizeExpected, SDecimalConstantExpected);
    int64_t Size = 0;
    if (!ParseInt64Text(FToken.Text, Size) || Size > std::numeric_limits<int32_t>::max())
      RaiseAtToken(ErrDDLSizeExpected, SDecimalConstantExpected);
    Column.Size = static_cast<int32_t>(Size);
    ReadNextToken(TokenKinds({tktRightParenthesis}), ErrDDLSizeCloseParen,
                  SClosingParenthesisOrCommaExpected);
    return;
  }
  TToken Next;
  // The next token is only peeked at, so without a '(' the attribute parsing that follows still
  // sees that token.
  if (IsAutoIncFieldType(Type) && Lexer().PeekToken(Next) && Next.Kind == tktLeftParenthesis) {
    NextToken();
    ParseAutoIncOptions(Column);
  }
}

// Reads options until ')'. Commas are skipped, so the options may be separated by commas or
// written one after another. Each numeric option takes its value through ReadInt64, and a later
// option of the same name overwrites an earlier one.
void TTolvanDDLTableManipulation::ParseAutoIncOptions(TSQLFieldDef& Column) {
  for (;;) {
    Advance(ErrDDLAutoIncOptionsEnd);
    if (FToken.Kind == tktRightParenthesis)
      return;
    if (FToken.Kind == tktComma)
      continue;
    if (AtWord("INCREMENT")) {
      Column.Increment = ReadInt64();
    } else if (AtWord("INITIALVALUE")) {
      Column.InitialValue = ReadInt64();
    } else if (AtWord("MINVALUE")) {
      Column.SequenceMin = ReadInt64();
    } else if (AtWord("MAXVALUE")) {
      Column.SequenceMax = ReadInt64();
    } else if (AtWord("CYCLED")) {
      Column.Cycled = true;
    } else if (AtWord("NOCYCLED")) {
      Column.Cycled = false;
    } else if (AtWord("NOMAXVALUE")) {
      Column.SequenceMax = std::numeric_limits<int64_t>::max();
    } else if (AtWord("NOMINVALUE")) {
      Column.SequenceMin = 0;
    } else {
      // Any other token must name a width type, and only for a column declared as plain AUTOINC.
      // For example, AUTOINC(SMALLINT) gives tftAutoIncSmallInt. A quoted string is never taken as
      // a type name. Once a width other than tftAutoInc is set, a second type name is refused.
      const TTolvanFieldType Named =
          FToken.Kind == tktQuotedString ? tftNone : FieldTypeFromName(FToken.Text);
      if (Named == tftNone || *Column.FieldType != tftAutoInc)
        RaiseAtToken(ErrDDLAutoIncOptionToken, SUnexpectedTokenAtLine);
      const TTolvanFieldType Width = AutoIncWidth(Named);
      if (Width == tftNone)
        RaiseAtToken(ErrDDLAutoIncType, SUnsupportedAutoincDataType);
      Column.FieldType = Width;
    }
  }
}

// Loops until the ',' or ')' that ends the column. Each branch leaves the token after its
// attribute as the current token. A word that matches no attribute is skipped one token at a time.
void TTolvanDDLTableManipulation::ParseColumnAttributes(TSQLFieldDef& Column) {
  auto MoveOn = [this] {
    ReadNextToken(AttributeKinds, ErrDDLAttributeToken, SClosingParenthesisOrCommaExpected);
  };
  while (FToken.Kind != tktRightParenthesis && FToken.Kind != tktComma) {
    if (AtWord("NOT")) {
      Advance(ErrDDLNotNullEnd);
      if (!AtWord("NULL"))
        RaiseAtToken(ErrDDLNullExpected, SNullExpectedForNotNull);
      Column.Required = true;
      MoveOn();
    } else if (AtWord("NULL")) {
      Column.Required = false;
      MoveOn();
    } else if (AtWord("BLOBBLOCKSIZE")) {
      // A block size below 1 would be refused at every BLOB write, or worse.
      const int64_t Size = ReadInt64();
      // The block size must lie between 1 and the int32 maximum, because Column.BlobBlockSize is
      // an int32.
      if (Size < 1 || Size > std::numeric_limits<int32_t>::max())
        throw ERangeError(std::string(SysConst::SRangeError));
      Column.BlobBlockSize = static_cast<int32_t>(Size);
      MoveOn();
    } else if (AtWord("BLOBCOMPRESSIONMODE")) {
      const int64_t Level = ReadInt64();
      // The level must fit the uint8 that Column.CompressionLevel holds; 256 or a negative number
      // raises ERangeError.
      if (Level < 0 || Level > 255)
        throw ERangeError(std::string(SysConst::SRangeError));
      Column.CompressionLevel = static_cast<uint8_t>(Level);
      MoveOn();
    } else if (AtWord("BLOBCOMPRESSIONALGORITHM")) {
      ReadNextToken(0, ErrSQLUnexpectedEnd);
      Column.CompressionAlgorithm = CompressionAlgorithmFromName(FToken.Text);
      MoveOn();
    } else if (AtWord("DEFAULT")) {
      // ParseDefault positions the next token itself, so this branch has no MoveOn.
      ParseDefault(Column);
    } else if (AtWord("MINVALUE") || AtWord("NOMINVALUE")) {
      // MINVALUE reads a number. NOMINVALUE stores an empty value, which ApplyColumnDef still
      // assigns because the optional is set.
      ParseLimit(Column.MinValue, AtWord("MINVALUE"));
    } else if (AtWord("MAXVALUE") || AtWord("NOMAXVALUE")) {
      ParseLimit(Column.MaxValue, AtWord("MAXVALUE"));
    } else if (AtWord("PRIMARY")) {
      ParseColumnPrimaryKey(Column);
    } else if (AtWord("UNIQUE")) {
      // The flag marks the column, and the list entry is what AddUniqueIndexes later turns into an
      // index.
      Column.Unique = true;
      FUniqueFields.Add(Column.Name);
      MoveOn();
    } else {
      MoveOn();
    }
  }
}

void TTolvanDDLTableManipulation::ParseDefault(TSQLFieldDef& Column) {
  // Because DEFAULT NULL also sets the optional, a second DEFAULT after DEFAULT NULL is refused as
  // well.
  if (Column.DefaultValue)
    throw ETolvanException::CreateFmt(ErrDDLDefaultTwice, SDefaultValueDeclaredTwice, Column.Name);
  Advance(ErrDDLDefaultEnd);
  Column.DefaultValue.emplace();
  // DEFAULT NULL leaves the default-constructed value and moves past the NULL.
  if (AtWord("NULL")) {
    ReadNextToken(0, ErrSQLUnexpectedEnd);
    return;
  }
  // The expression is evaluated now, at parse time, with the query's in-memory, database and
  // session settings. Its value is then brought to the column's value type.
  TTolvanExpression Expression;
  Expression.SetInMemory(FQuery->InMemory());
  Expression.SetDatabaseName(FQuery->DatabaseName());
  Expression.SetSessionName(FQuery->SessionName());
  Expression.ParseValue(Lexer());
  if (Expression.IsEmpty())
    RaiseAtToken(ErrDDLUnexpectedToken, SUnexpectedTokenAtLine);
  const TTolvanVariant* Value = Expression.Evaluate(true);
  if (Value && !Value->IsNull()) {
    Column.DefaultValue->Assign(*Value, true);
    const TTolvanValueType Target = ValueTypeOfFieldType(*Column.FieldType);
    // Bytes have no literal of their own: a BLOB value (TOBLOB) gives them its bytes, as an
    // INSERT does, since no cast leads from BLOB to bytes.
    if ((Target == tvtBytes || Target == tvtVarBytes) && Value->DataType() == tvtBLOB)
      Column.DefaultValue->SetBuffer(Value->Data(), Value->DataSize(), Target, true, true);
    else if (Target != tvtNone && Target != Column.DefaultValue->DataType())
      Column.DefaultValue->CastTo(Target);
  }
  // The expression parser read from the lexer itself, so the current token is loaded again before
  // attribute parsing continues after the value.
  CurrentToken();
}

// For example, "MINVALUE - 10" arrives as a "-" token followed by an integer token, and stores -10
// as a large integer. Either way, the token after the limit becomes the current token.
void TTolvanDDLTableManipulation::ParseLimit(std::optional<TTolvanVariant>& Limit, bool Given) {
  Limit.emplace();
  if (Given) {
    Advance(ErrDDLLimitEnd);
    AnsiString Text;
    if (FToken.Kind == tktString && FToken.Text == "-") {
      Advance(ErrDDLLimitEnd);
      if (FToken.Kind != tktInt)
        RaiseAtToken(ErrDDLBadInteger, SIntegerExpected);
      Text.push_back('-');
    }
    Text += FToken.Text;
    int64_t Value = 0;
    if (!ParseInt64Text(Text, Value))
      RaiseAtToken(ErrDDLBadInteger, SIntegerExpected);
    Limit->SetAsLargeInt(Value);
  }
  ReadNextToken(0, ErrSQLUnexpectedEnd);
}

// Reads the modifiers after a key column. ASC and DESC set the sort direction; CASE makes the
// column case-sensitive and NOCASE case-insensitive. Parsing returns at the first other token,
// normally the ',' or ')', which stays current.
void TTolvanDDLTableManipulation::ParseKeyModifiers(TTolvanIndexField& Field) {
  Advance(ErrDDLKeyModifierEnd);
  for (;; Advance(ErrDDLKeyModifierEnd)) {
    if (AtWord("ASC"))
      Field.Descending = false;
    else if (AtWord("DESC"))
      Field.Descending = true;
    else if (AtWord("CASE"))
      Field.CaseInsensitive = false;
    else if (AtWord("NOCASE"))
      Field.CaseInsensitive = true;
    else
      return;
  }
}

// KEY after PRIMARY is optional and is only peeked at. If it is present, Advance moves onto it,
// and ParseKeyModifiers then advances past it. Either way, the token after any modifiers is
// current on return, as the attribute loop expects.
void TTolvanDDLTableManipulation::ParseColumnPrimaryKey(TSQLFieldDef& Column) {
  TTolvanIndexField Field;
  Field.Name = Column.Name;
  TToken Next;
  if (Lexer().PeekToken(Next) && IsWord(Next, "KEY"))
    Advance(ErrDDLKeyModifierEnd);
  ParseKeyModifiers(Field);
  Column.PrimaryKey = true;
  // Column-level and table-level keys append to the same list, so a statement that uses both
  // builds one composite primary key.
  FPrimaryKeyFields.push_back(std::move(Field));
}

void TTolvanDDLTableManipulation::ReadPrimaryKeyColumn() {
  ReadNextToken(SQLGrammar->PrimaryKeyColumnKinds(), ErrDDLPrimaryKeyFieldExpected,
                SFieldNameExpected);
}

// Parses PRIMARY KEY [name] (column [modifiers], ...). The name is taken only when a name token
// comes before the '('.
void TTolvanDDLTableManipulation::ParseTablePrimaryKey() {
  NextToken();
  if (AtWord("KEY"))
    NextToken();
  if (FToken.Kind != tktLeftParenthesis && AtKind(NameOrKeywordKinds)) {
    FPrimaryKeyName = FToken.Text;
    NextToken();
  }
  if (FToken.Kind != tktLeftParenthesis)
    RaiseAtToken(ErrDDLPrimaryKeyOpenParen, SOpeningParenthesisExpected);
  for (;;) {
    ReadPrimaryKeyColumn();
    TTolvanIndexField Field;
    Field.Name = FToken.Text;
    ParseKeyModifiers(Field);
    FPrimaryKeyFields.push_back(std::move(Field));
    if (FToken.Kind == tktRightParenthesis)
      break;
    if (FToken.Kind != tktComma)
      RaiseAtToken(ErrDDLPrimaryKeyListToken, SClosingParenthesisOrCommaExpected);
  }
  // Moves past the closing ')', so the ',' or ')' of the element list becomes the current token.
  NextToken();
}

// Parses FOREIGN KEY [name] (columns) REFERENCES table [MATCH FULL|PARTIAL] [ON UPDATE|DELETE
// action]. The columns are joined with ';', so (A, B) becomes the field list "A;B".
void TTolvanDDLTableManipulation::ParseForeignKey() {
  NextToken();
  if (!AtWord("KEY"))
    RaiseExpected(ErrFKKeyExpected, "KEY");
  NextToken();
  TTolvanForeignKeyDef Def;
  if (FToken.Kind != tktLeftParenthesis && AtKind(NameKinds)) {
    Def.SetName(FToken.Text);
    NextToken();
  }
  if (FToken.Kind != tktLeftParenthesis)
    RaiseAtToken(ErrFKOpenParen, SOpeningParenthesisExpected);
  AnsiString Columns;
  for (;;) {
    NextToken();
    if (!AtKind(PlainNameKinds))
      RaiseAtToken(ErrFKFieldName, SFieldNameExpected);
    if (!Columns.empty())
      Columns += ';';
    Columns += FToken.Text;
    NextToken();
    if (FToken.Kind == tktRightParenthesis)
      break;
    if (FToken.Kind != tktComma)
      RaiseAtToken(ErrFKListToken, SClosingParenthesisOrCommaExpected);
  }
  Def.SetFieldList(Columns);
  NextToken();
  if (!AtWord("REFERENCES"))
    RaiseExpected(ErrFKReferencesExpected, "REFERENCES");
  NextToken();
  if (!AtKind(PlainNameKinds))
    RaiseAtToken(ErrFKTableName, STableNameExpected);
  Def.SetReferenceTableName(FToken.Text);
  NextToken();
  if (AtWord("MATCH")) {
    NextToken();
    if (AtWord("FULL"))
      Def.SetMatchType(1);
    else if (AtWord("PARTIAL"))
      Def.SetMatchType(2);
    else
      RaiseExpected(ErrFKMatchKind, "FULL or PARTIAL");
    NextToken();
  }
  // ON UPDATE and ON DELETE, in either order, each at most once.
  int Ons = 0;
  bool SawUpdate = false;
  bool SawDelete = false;
  // The loop runs at most twice, and a repeated UPDATE or DELETE clause raises an error. The error
  // code tells a bad first clause from a bad second one.
  while (Ons < 2 && AtWord("ON")) {
    NextToken();
    const bool Update = AtWord("UPDATE");
    const bool Delete = AtWord("DELETE");
    if ((!Update && !Delete) || (Update && SawUpdate) || (Delete && SawDelete))
      RaiseExpected(Ons == 0 ? ErrFKOnKind : ErrFKSecondOnKind, "UPDATE or DELETE");
    NextToken();
    const TTolvanForeignKeyAction Action = ParseForeignKeyAction();
    if (Update) {
      SawUpdate = true;
      Def.SetUpdateAction(Action);
    } else {
      SawDelete = true;
      Def.SetDeleteAction(Action);
    }
    ++Ons;
  }
  // The list is created only when the first foreign key is parsed. Execution treats a null pointer
  // as a statement with no foreign keys.
  if (!FForeignKeyDefs)
    FForeignKeyDefs = std::make_unique<TTolvanForeignKeyDefs>();
  FForeignKeyDefs->Add().Assign(Def);
}

// The current token begins the action; the token after it is current on return.
TTolvanForeignKeyAction TTolvanDDLTableManipulation::ParseForeignKeyAction() {
  TTolvanForeignKeyAction Action = tfaRestrict;
  if (AtWord("CASCADE")) {
    Action = tfaCascade;
  } else if (AtWord("SET")) {
    NextToken();
    if (AtWord("NULL"))
      Action = tfaSetNull;
    else if (AtWord("DEFAULT"))
      Action = tfaSetDefault;
    else
      RaiseExpected(ErrFKSetAction, "NULL or DEFAULT");
  } else if (AtWord("NO")) {
    NextToken();
    if (!AtWord("ACTION"))
      RaiseExpected(ErrFKNoAction, "ACTION");
    Action = tfaNoAction;
  } else {
    RaiseExpected(ErrFKAction, "CASCADE or SET or NO");
  }
  NextToken();
  return Action;
}

// --- TTolvanDDLTableManipulation: definitions --------------------------------------------------

void TTolvanDDLTableManipulation::ApplyColumnDef(TTolvanAdvFieldDef& Def,
                                                 const TSQLFieldDef& Column) {
  // Only the properties the statement gave are copied, so ALTER COLUMN changes just those and
  // keeps the rest of the stored definition.
  Def.SetName(Column.Name);
  if (Column.FieldType)
    Def.SetFieldType(*Column.FieldType);
  if (Column.Size)
    Def.SetSize(*Column.Size);
  if (Column.Required)
    Def.SetRequired(*Column.Required);
  if (Column.Increment)
    Def.SetAutoincIncrement(*Column.Increment);
  if (Column.InitialValue)
    Def.SetAutoincInitialValue(*Column.InitialValue);
  if (Column.SequenceMin)
    Def.SetAutoincMinValue(*Column.SequenceMin);
  if (Column.SequenceMax)
    Def.SetAutoincMaxValue(*Column.SequenceMax);
  if (Column.Cycled)
    Def.SetAutoincCycled(*Column.Cycled);
  if (Column.BlobBlockSize)
    Def.SetBlobBlockSize(*Column.BlobBlockSize);
  if (Column.CompressionAlgorithm)
    Def.SetBlobCompressionAlgorithm(static_cast<uint8_t>(*Column.CompressionAlgorithm));
  if (Column.CompressionLevel)
    Def.SetBlobCompressionLevel(*Column.CompressionLevel);
  if (Column.DefaultValue)
    Def.DefaultValue().Assign(*Column.DefaultValue, true);
  if (Column.MinValue)
    Def.MinValue().Assign(*Column.MinValue, true);
  if (Column.MaxValue)
    Def.MaxValue().Assign(*Column.MaxValue, true);
}

// The component is owned by the query's owner and configured by SetupDataSet. Its field lists are
// cleared before one advanced definition is added per parsed column. The guard frees the component
// if anything throws, and Detach hands it to the caller otherwise.
TTolvanTable* TTolvanDDLTableManipulation::BuildTable(TTolvanQuery& Query) {
  TTableGuard Table(NewComponent<TTolvanTable>(Query.Owner()));
  SetupDataSet(&*Table);
  Table->FieldDefs().Clear();
  Table->AdvFieldDefs().Clear();
  for (int32_t I = 0; I < FColumns.Count(); ++I)
    ApplyColumnDef(Table->AdvFieldDefs().AddDef(), FColumns.Items(I));
  return Table.Detach();
}

AnsiString TTolvanDDLTableManipulation::GeneratedName(std::string_view Prefix,
                                                      std::string_view Columns) {
  // Room is 234. The prefix is cut to Room, and the columns to whatever Room leaves, which cannot
  // underflow. For example, a 9-character prefix leaves 225 characters for the columns.
  const size_t Room = MaxObjectName - UniqueSuffixMax;
  AnsiString Base(Prefix.substr(0, Room));
  Base.append(Columns.substr(0, Room - Base.size()));
  return MakeUniqueName(Base);
}

void TTolvanDDLTableManipulation::AddPrimaryKeyIndex(TTolvanTable& Table,
                                                     TDDLIndexTarget Target) const {
  if (FPrimaryKeyFields.empty())
    return;
  const AnsiString Fields =
      JoinNames(FPrimaryKeyFields, ',', [](const TTolvanIndexField&) { return true; });
  // A release that reads the modifiers without applying them makes the index ascending and
  // case-sensitive in every column.
  const bool Modifiers = SQLGrammar->AppliesPrimaryKeyModifiers();
  // For example, PRIMARY KEY (A DESC, B, C NOCASE) gives the fields "A,B,C", the descending list
  // "A" and the case-insensitive list "C".
  const AnsiString Desc = Modifiers
                              ? JoinNames(FPrimaryKeyFields, ',',
                                          [](const TTolvanIndexField& F) { return F.Descending; })
                              : AnsiString();
  const AnsiString CaseIns =
      Modifiers ? JoinNames(FPrimaryKeyFields, ',',
                            [](const TTolvanIndexField& F) { return F.CaseInsensitive; })
                : AnsiString();
  AnsiString Name = FPrimaryKeyName;
  // An unnamed key gets "C_PK" followed by '$' and each column, such as "C_PK$A$B" for (A, B),
  // before the unique suffix is added.
  if (Name.empty()) {
    AnsiString Columns(1, '$');
    Columns += JoinNames(FPrimaryKeyFields, '$', [](const TTolvanIndexField&) { return true; });
    Name = UniqueIndexName(Table, "C_PK", Columns);
  }
  AddIndexTo(Table, Target, Name, Fields, ixPrimary, Desc, CaseIns);
}

void TTolvanDDLTableManipulation::AddUniqueIndexes(TTolvanTable& Table,
                                                   TDDLIndexTarget Target) const {
  // Each UNIQUE column gets its own single-column index, named "C_Unique$" followed by the
  // column's name.
  for (int32_t I = 0; I < FUniqueFields.Count(); ++I) {
    const AnsiString& Column = FUniqueFields.Strings(I);
    const AnsiString Name = UniqueIndexName(Table, "C_Unique$", Column);
    AddIndexTo(Table, Target, Name, Column, ixUnique, AnsiString(), AnsiString());
  }
}

void TTolvanDDLTableManipulation::NameUnnamedForeignKeys(TTolvanTable& Table) {
  if (!FForeignKeyDefs)
    return;
  // A generated name must not clash with an engine constraint, a foreign key already on the table,
  // another key in this statement, or an index in either list.
  auto Taken = [&](const AnsiString& Name) {
    return Table.EngineConstraintDefs().IndexOfName(Name) >= 0 ||
           Table.ForeignKeyDefs().IndexOf(Name) >= 0 || FForeignKeyDefs->IndexOf(Name) >= 0 ||
           HasIndexNamed(Table, Name);
  };
  for (int32_t I = 0; I < FForeignKeyDefs->Count(); ++I) {
    TTolvanForeignKeyDef& Def = *FForeignKeyDefs->Items(I);
    if (!Def.Name().empty())
      continue;
    AnsiString Name = MakeUniqueName("FOREIGN_KEY_");
    while (Taken(Name))
      Name = MakeUniqueName("FOREIGN_KEY_");
    Def.SetName(Name);
  }
}

// --- CREATE TABLE ------------------------------------------------------------------------------

void TTolvanDDLCreateTable::Parse() {
  // An empty command is refused. Otherwise the table name comes first, then the parenthesised
  // elements, and finally the check that no tokens remain.
  if (!NextToken())
    throw ETolvanException::Create(ErrDDLCreateBlank, SBlankSqlCommand);
  ParseDDLTableName();
  ParseElementList();
  TTolvanDDLTableManipulation::Parse();
}

void TTolvanDDLCreateTable::Execute(TTolvanQuery& Query, bool /*IsRoot*/, bool /*RequestLive*/,
                                    bool& /*ReadOnly*/) {
  // The guard starts empty, so a failure inside BuildTable leaves nothing to free. Reset then
  // takes over the component.
  TTableGuard Table(nullptr);
  try {
    Table.Reset(BuildTable(Query));
    // The existence check comes before any index work, so an existing table is reported with its
    // own error code, which the handler below rethrows unchanged.
    if (Table->Exists())
      throw ETolvanException::CreateFmt(ErrDDLTableExists, SCannotCreateTableAlreadyExists,
                                        Table->TableName());
    AddPrimaryKeyIndex(*Table, TDDLIndexTarget::Create);
    AddUniqueIndexes(*Table, TDDLIndexTarget::Create);
    NameUnnamedForeignKeys(*Table);
    if (FForeignKeyDefs)
      Table->ForeignKeyDefs().Assign(*FForeignKeyDefs);
    // The engine checks again under its write gate: a table of the name made meanwhile by
    // another thread is refused, never replaced.
    Table->CreateTable(true);
    // The release happens inside the try, so a failure while freeing the component is also
    // reported as a create failure.
    Table.Release();
  } catch (const ETolvanException& E) {
    if (E.NativeError() == ErrDDLTableExists)
      throw;
    throw ETolvanException::CreateFmt(ErrDDLCreateFailed, SErrorCreatingTable, E.Message());
  } catch (const Exception& E) {
    throw ETolvanException::CreateFmt(ErrDDLCreateFailed, SErrorCreatingTable, E.Message());
  }
}

// --- DROP TABLE --------------------------------------------------------------------------------

void TTolvanDDLDropTable::Parse() {
  // RESTRICT is accepted and then ignored, so it behaves like giving neither word; only CASCADE
  // changes the drop.
  if (!NextToken())
    throw ETolvanException::Create(ErrDDLDropBlank, SBlankSqlCommand);
  ParseDDLTableName();
  if (AtWord("CASCADE")) {
    FCascade = true;
    NextToken();
  } else if (AtWord("RESTRICT")) {
    NextToken();
  }
  TTolvanDDLTableManipulation::Parse();
}

void TTolvanDDLDropTable::Execute(TTolvanQuery& Query, bool /*IsRoot*/, bool /*RequestLive*/,
                                  bool& /*ReadOnly*/) {
  Wrapped(ErrDDLDropFailed, SErrorDroppingTable, [&] {
    TTableGuard Table(BuildTable(Query));
    // A table that does not exist is passed over without an error.
    Table->SetExclusive(true);
    if (Table->Exists())
      Table->DeleteTable(FCascade);
    Table.Release();
  });
}

// --- ALTER TABLE -------------------------------------------------------------------------------

void TTolvanDDLAlterTable::Parse() {
  if (!NextToken())
    throw ETolvanException::Create(ErrDDLAlterBlank, SBlankSqlCommand);
  ParseDDLTableName();
  ParseAction();
}

// MODIFY is a synonym for ALTER, and the optional COLUMN word is accepted only after ALTER.
void TTolvanDDLAlterTable::ParseAction() {
  if (!IsAnyKeyword(FToken))
    RaiseAtToken(ErrDDLAlterActionExpected, SAddDropAlterExpected);
  if (AtWord("ADD")) {
    ParseAddAction();
  } else if (AtWord("ALTER") || AtWord("MODIFY")) {
    const bool Alter = AtWord("ALTER");
    NextToken();
    if (Alter && AtWord("COLUMN"))
      NextToken();
    FAction = taaAlterColumn;
    ParseElementList();
  } else if (AtWord("DROP")) {
    ParseDropAction();
  } else if (AtWord("RENAME")) {
    ParseRenameAction();
  } else {
    RaiseAtToken(ErrDDLAlterUnknownAction, SAddDropAlterExpected);
  }
}

// ParseElementList requires a '(', so columns are added as ADD [COLUMN] (name type ..., ...).
void TTolvanDDLAlterTable::ParseAddAction() {
  NextToken();
  if (AtWord("PRIMARY")) {
    FAction = taaAddPrimaryKey;
    ParseTablePrimaryKey();
  } else if (AtWord("FOREIGN")) {
    FAction = taaAddForeignKey;
    ParseForeignKey();
  } else {
    if (AtWord("COLUMN"))
      NextToken();
    FAction = taaAddColumn;
    ParseElementList();
  }
}

// DROP CONSTRAINT takes a name and an optional CASCADE or RESTRICT. Anything else drops columns:
// an optional COLUMN and an optional '(' come before the names.
void TTolvanDDLAlterTable::ParseDropAction() {
  NextToken();
  if (AtWord("CONSTRAINT")) {
    FAction = taaDropConstraint;
    NextToken();
    if (!AtKind(NameKinds))
      RaiseAtToken(ErrDDLConstraintName, SConstraintNameExpected);
    FConstraintName = FToken.Text;
    // When the name is the last token, the drop is not cascaded.
    if (!NextToken())
      return;
    if (AtWord("CASCADE"))
      FCascade = true;
    else if (!AtWord("RESTRICT"))
      RaiseExpected(ErrDDLConstraintOption, "CASCADE or RESTRICT");
    return;
  }
  FAction = taaDropColumn;
  if (AtWord("COLUMN"))
    NextToken();
  if (FToken.Kind == tktLeftParenthesis)
    NextToken();
  ParseFieldNames(FDropList);
}

// Parses either RENAME TO new, which renames the table, or RENAME [COLUMN] old TO new, which
// renames a column.
void TTolvanDDLAlterTable::ParseRenameAction() {
  NextToken();
  if (AtWord("TO")) {
    FAction = taaRenameTable;
    NextToken();
    FNewTableName = FToken.Text;
    return;
  }
  FAction = taaRenameColumn;
  if (AtWord("COLUMN"))
    NextToken();
  const AnsiString OldName = FToken.Text;
  NextToken();
  if (!AtWord("TO"))
    RaiseExpected(ErrDDLRenameColumnTo, "TO");
  NextToken();
  FRenameFrom.Add(OldName);
  FRenameTo.Add(FToken.Text);
}

// Returns true when the stored definitions were changed and a restructure must follow. Renames,
// dropping a constraint and adding foreign keys act on the table directly and return false.
bool TTolvanDDLAlterTable::ApplyAction(TTolvanTable& Table) {
  TTolvanAdvFieldDefs& Defs = Table.StoredAdvFieldDefs();
  switch (FAction) {
  case taaAddColumn:
    for (int32_t I = 0; I < FColumns.Count(); ++I) {
      const TSQLFieldDef& Column = FColumns.Items(I);
      if (Defs.Find(Column.Name))
        throw ETolvanException::CreateFmt(ErrDDLFieldExists, SFieldAlreadyExists, Column.Name);
      ApplyColumnDef(Defs.AddDef(), Column);
    }
    // The unique indexes of added columns go only into the stored list, because those columns do
    // not exist yet in the table as it is opened.
    AddUniqueIndexes(Table, TDDLIndexTarget::Restructure);
    return true;
  case taaDropColumn:
    // FDropList is checked on each pass, so a statement without a drop list drops nothing.
    for (int32_t I = 0; FDropList && I < FDropList->Count(); ++I)
      Defs.Delete(FDropList->Strings(I));
    return true;
  case taaAlterColumn:
    for (int32_t I = 0; I < FColumns.Count(); ++I) {
      const TSQLFieldDef& Column = FColumns.Items(I);
      TTolvanAdvFieldDef* Def = Defs.Find(Column.Name);
      if (!Def)
        throw ETolvanException::CreateFmt(ErrDDLAlterFieldNotFound, SFieldNotFound, Column.Name);
      ApplyColumnDef(*Def, Column);
    }
    return true;
  case taaRenameColumn:
    for (int32_t I = 0; I < FRenameFrom.Count(); ++I)
      Table.RenameField(FRenameFrom.Strings(I), FRenameTo.Strings(I));
    return false;
  case taaRenameTable:
    Table.RenameTable(FNewTableName);
    return false;
  case taaDropConstraint:
    Table.DropConstraint(FConstraintName, FCascade);
    return false;
  case taaAddPrimaryKey:
    AddPrimaryKeyIndex(Table, TDDLIndexTarget::Restructure);
    return true;
  case taaAddForeignKey:
    NameUnnamedForeignKeys(Table);
    for (int32_t I = 0; FForeignKeyDefs && I < FForeignKeyDefs->Count(); ++I)
      Table.AddForeignKey(*FForeignKeyDefs->Items(I));
    return false;
  }
  return false;
}

void TTolvanDDLAlterTable::Execute(TTolvanQuery& Query, bool /*IsRoot*/, bool /*RequestLive*/,
                                   bool& /*ReadOnly*/) {
  Wrapped(ErrDDLAlterFailed, SErrorAlteringTable, [&] {
    TTableGuard Table(NewComponent<TTolvanTable>(Query.Owner()));
    SetupDataSet(&*Table);
    Table->SetExclusive(true);
    // Opening a missing in-memory table would try to create it from no definitions.
    if (!Table->Exists())
      DatabaseError(Format(STableDoesNotExist, Table->TableName()));
    // Opening loads the stored definitions the action changes.
    Table->Open();
    // Closed again at once: the definitions that opening loaded remain for ApplyAction and the
    // restructure.
    Table->Close();
    if (ApplyAction(*Table)) {
      std::string Log;
      // Log receives the engine's report, which becomes the message of the error.
      if (!Table->RestructureTable(Log))
        throw ETolvanException::CreateFmt(ErrDDLRestructureFailed, SRestructureTableError, Log);
    }
    Table.Release();
  });
}

// --- RENAME TABLE ------------------------------------------------------------------------------

void TTolvanDDLRenameTable::Parse() {
  if (!CurrentToken())
    throw ETolvanException::Create(ErrDDLRenameBlank, SBlankSqlCommand);
  // Records the same action and new table name that ALTER TABLE ... RENAME TO does, so executing
  // the statement renames the table.
  FAction = taaRenameTable;
  ParseDDLTableName();
  if (!AtWord("TO"))
    RaiseExpected(ErrDDLRenameTableTo, "TO");
  NextToken();
  FNewTableName = FToken.Text;
}

} // namespace tolvan
