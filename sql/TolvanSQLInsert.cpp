#include "sql/TolvanSQLInsert.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "classlib/DBFields.h"
#include "components/TolvanCursorInsert.h"
#include "components/TolvanDataSetBlobStream.h"
#include "components/TolvanQuery.h"
#include "components/TolvanTable.h"
#include "components/TolvanTableCopy.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanTypesRoutines.h"
#include "foundation/TolvanVariant.h"
#include "schema/TolvanRecordBuffer.h"
#include "schema/expr/TolvanExpression.h"
#include "sql/TolvanSQLGrammar.h"
#include "sql/TolvanSQLUnion.h"

namespace tolvan {

// --- StoreVariantInField -------------------------------------------------------------------------

namespace {

bool IsBlobField(TFieldType Type) {
  return Type == ftBlob || Type == ftMemo || Type == ftGraphic || Type == ftFmtMemo;
}

// The value's bytes as a BLOB takes them: text up to its terminating zero, anything else whole.
void WriteBlob(const TTolvanVariant& Value, TField& Field) {
  const auto* Data = static_cast<const uint8_t*>(Value.Data());
  int32_t Length = Value.DataSize();
  if (!Value.IsBlob() && Value.IsString())
    Length = ValueByteLength(Data, Value.DataSize(), FieldTypeOfValueType(Value.DataType()));
  TTolvanBlobStream Stream(Field, bmWrite);
  if (Length > 0)
    Stream.Write(Data, Length);
  Stream.Close();
}

// Native bytes of a fixed-size byte column: the value's bytes, zero-filled to the column's
// size; a value longer than the column is cut, as text is.
void WriteBytes(const TTolvanVariant& Value, TField& Field) {
  std::vector<uint8_t> Buffer(static_cast<size_t>(std::max(Field.DataSize(), 0)), 0);
  const size_t Count = std::min(Buffer.size(), static_cast<size_t>(std::max(Value.DataSize(), 0)));
  if (Count > 0)
    std::memcpy(Buffer.data(), Value.Data(), Count);
  Field.SetData(Buffer.data(), true);
}

// A VARBYTES field takes a byte value's own bytes: a fixed BYTES value's up to its last non-zero
// byte (the rest is its padding), cut to the column as text is.
void WriteVarBytes(const TTolvanVariant& Value, TField& Field) {
  const auto* Data = static_cast<const uint8_t*>(Value.Data());
  int32_t Length = std::max(Value.DataSize(), 0);
  if (Value.DataType() == tvtBytes)
    Length = VarBytesLength(Data, Length);
  Length = std::min(Length, std::max(Field.Size(), 0));
  static_cast<TBinaryField&>(Field).SetAsBytes(std::span<const uint8_t>(Data, size_t(Length)));
}

} // namespace

void StoreVariantInField(const TTolvanVariant* Value, TField& Field) {
  if (!Value)
    throw ETolvanException::Create(ErrStoreValueIsNull, SValueIsNull);
  if (Value->IsNull()) {
    Field.Clear();
    return;
  }
  switch (Field.DataType()) {
  case ftDate:
    Field.SetAsDateTime(Value->GetAsDate());
    break;
  case ftTime:
    Field.SetAsDateTime(Value->GetAsTime());
    break;
  case ftDateTime:
  case ftTimeStamp:
    Field.SetAsDateTime(Value->GetAsDateTime());
    break;
  case ftBytes:
    WriteBytes(*Value, Field);
    break;
  case ftVarBytes:
    if (Value->DataType() == tvtBytes || Value->DataType() == tvtVarBytes)
      WriteVarBytes(*Value, Field);
    else
      Field.SetValue(Value->GetAsVariant());
    break;
  case ftLargeint:
    Field.SetAsLargeInt(Value->GetAsLargeInt());
    break;
  default:
    if (IsBlobField(Field.DataType()))
      WriteBlob(*Value, Field);
    else
      Field.SetValue(Value->GetAsVariant());
    break;
  }
}

// --- parsing -------------------------------------------------------------------------------------

TTolvanSQLInsert::TTolvanSQLInsert(TTolvanLexer& Lexer, TTolvanQuery& Query)
    : TTolvanSQLCommand(Lexer, Query) {}

TTolvanSQLInsert::~TTolvanSQLInsert() { FDirect.reset(); }

void TTolvanSQLInsert::Parse() {
  const int32_t Line = FToken.Line;
  const int32_t Column = FToken.Column;
  if (!NextToken())
    throw ETolvanException::CreateFmt(ErrInsertUnexpectedEndAfterInsert, SUnexpectedEndOfSqlCommand,
                                      Line, Column);
  if (!AtWord("INTO"))
    RaiseExpected(ErrInsertIntoExpected, "INTO");
  SQLGrammar->ParseInsertTarget(*this);
  if (FToken.Kind == tktNone)
    return; // INSERT INTO t: one record of defaults
  if (FToken.Kind == tktLeftParenthesis) {
    ParseColumnList();
    RequireTokenAfterColumns();
  }
  if (AtWord("VALUES")) {
    ParseValueList();
    NextToken();
    RequireEnd();
  } else if (AtWord("SELECT")) {
    ParseQueryPart();
  } else {
    RequireEnd();
  }
}

void TTolvanSQLInsert::ParseColumnList() {
  FColumnNames = std::make_unique<TStringList>();
  for (;;) {
    ReadNextToken(0, ErrInsertUnexpectedEndAfterColumns, SUnexpectedEndOfSqlCommand);
    if (!AtKind(NameOrKeywordKinds))
      RaiseAtToken(ErrInsertFieldNameExpected, SFieldNameExpected);
    FColumnNames->Add(FToken.Text);
    ReadNextToken(TokenKinds({tktRightParenthesis, tktComma}), ErrInsertParenOrCommaExpected,
                  SClosingParenthesisOrCommaExpected);
    if (FToken.Kind == tktRightParenthesis)
      return;
  }
}

void TTolvanSQLInsert::RequireTokenAfterColumns() {
  const int32_t Line = FToken.Line;
  const int32_t Column = FToken.Column;
  if (!NextToken())
    throw ETolvanException::CreateFmt(ErrInsertUnexpectedEndAfterColumns,
                                      SUnexpectedEndOfSqlCommand, Line, Column);
}

void TTolvanSQLInsert::ParseValueList() {
  ReadNextToken(TokenKinds({tktLeftParenthesis}), ErrInsertOpenParenExpected,
                SOpeningParenthesisExpected);
  TTolvanQuery& Q = Query();
  const bool HasParams = Q.Params().Count() > 0;
  for (;;) {
    const int32_t Line = FToken.Line;
    const int32_t Column = FToken.Column;
    if (!NextToken())
      throw ETolvanException::CreateFmt(ErrInsertUnexpectedEndInValues, SUnexpectedEndOfSqlCommand,
                                        Line, Column);
    std::unique_ptr<TTolvanExpression> Value = NewQueryExpression();
    Value->ParseValue(Lexer());
    if (Value->IsEmpty())
      RaiseAtToken(ErrInsertBadValue, SErrorParsingParameter);
    if (HasParams)
      Value->CollectParams(FParamNodes);
    FValues.push_back(std::move(Value));
    const int32_t LastLine = FToken.Line;
    const int32_t LastColumn = FToken.Column;
    if (!CurrentToken())
      throw ETolvanException::CreateFmt(ErrInsertUnexpectedEndInValues, SUnexpectedEndOfSqlCommand,
                                        LastLine, LastColumn);
    if (FToken.Kind == tktRightParenthesis)
      return;
    if (FToken.Kind != tktComma)
      RaiseAtToken(ErrInsertParenOrCommaExpected, SClosingParenthesisOrCommaExpected);
  }
}

void TTolvanSQLInsert::ParseQueryPart() { FQueryPart = SQLGrammar->ParseInsertQuery(*this); }

void TTolvanSQLInsert::RequireEnd() {
  if (FToken.Kind != tktNone)
    RaiseAtToken(ErrInsertUnexpectedToken, SUnexpectedTokenAtLine2);
}

void TTolvanSQLInsert::BindParams(const TTolvanSQLParams& Params) {
  TTolvanSQLCommand::BindParams(Params);
  if (FQueryPart)
    FQueryPart->BindParams(Params);
}

// --- execution -----------------------------------------------------------------------------------

namespace {

// Closes the target on every exit: a pending insert is cancelled first; failures while
// unwinding are dropped, so the first failure is the one reported.
struct TTargetGuard {
  TTolvanTable* Table;
  bool Free;
  TComponentPtr<TTolvanTable>& Owner;
  bool Done = false;

  void CloseNow() {
    Done = true;
    Table->Close();
    if (Free)
      Owner.reset();
  }
  ~TTargetGuard() {
    if (Done)
      return;
    try {
      if (Table->State() == dsInsert || Table->State() == dsEdit)
        Table->Cancel();
    } catch (...) {
    }
    try {
      Table->Close();
    } catch (...) {
    }
    if (Free)
      Owner.reset();
  }
};

} // namespace

void TTolvanSQLInsert::OpenTarget(TTolvanQuery& Query) {
  if (!FTable) {
    FTable = MakeComponent<TTolvanTable>();
    SetupDataSet(FTable.get());
  }
  FTable->SetEventSender(&Query);
  try {
    FTable->Open();
  } catch (...) {
    FDirect.reset();
    FTable.reset();
    FMapped = false;
    throw;
  }
}

void TTolvanSQLInsert::Execute(TTolvanQuery& Query, bool IsRoot, bool /*RequestLive*/,
                               bool& ReadOnly) {
  FRowsAffected = 0;
  const bool Kept = Query.Params().Count() > 0;
  // Sub-queries answer before the target is opened, from current data.
  for (auto& Value : FValues) {
    Value->ResetSubQueries(Kept ? &Query.Params() : nullptr);
    Value->RunSubQueries();
  }
  FEvaluated.clear();
  if (!FQueryPart && InsertDirect(Kept))
    return;
  // The guard may free the target of a command run once; nothing may refer to it then.
  if (!Kept)
    FDirect.reset();
  OpenTarget(Query);
  TTargetGuard Guard{FTable.get(), !Kept, FTable};
  if (FQueryPart)
    CopyFromQuery(Query, IsRoot, ReadOnly);
  else
    InsertValues(Query);
  Guard.CloseNow();
  if (!Kept)
    FQueryPart.reset();
}

bool TTolvanSQLInsert::InsertDirect(bool Kept) {
  if (!FTable) {
    FTable = MakeComponent<TTolvanTable>();
    SetupDataSet(FTable.get());
  }
  if (!FDirect)
    FDirect = std::make_unique<TTolvanCursorInsert>(*FTable);
  // A command run once keeps nothing, as on the component's way.
  struct TOneShot {
    TTolvanSQLInsert& Command;
    bool Kept;
    bool Done = false;
    ~TOneShot() {
      if (Done && !Kept) {
        Command.FDirect.reset();
        Command.FTable.reset();
      }
    }
  } OneShot{*this, Kept};
  if (!FDirect->Open())
    return false;
  try {
    const uint64_t Stamp = FDirect->DefinitionStamp();
    if (!FMapped || !Kept || Stamp == 0 || Stamp != FMapStamp) {
      FMapped = false;
      const TTolvanFieldDefs& Defs = FDirect->FieldDefs();
      // A list that does not fit raises on the component's way, with its field count.
      if (!MapValues(
              Defs.Count(), [&](int32_t I) -> std::string_view { return Defs.Items(I).Name(); },
              false)) {
        FDirect->Abandon();
        return false;
      }
      FMapStamp = Stamp;
    }
    // The component's Insert starts the record before the values are computed, and starting
    // it draws auto-increment values, which a value may read (LASTAUTOINC). So values are
    // computed first only where that cannot show: without auto-increment columns, or where
    // every value is a constant or a parameter. Then a value this route cannot write gives way
    // to the component before anything happened that the component would do again.
    if (FDirect->HasAutoIncFields() &&
        !std::all_of(FValues.begin(), FValues.end(),
                     [](const auto& V) { return V->IsConstant(); })) {
      FDirect->Abandon();
      return false;
    }
    FDirect->ClearValues();
    for (size_t K = 0; K < FValues.size(); ++K) {
      const TTolvanVariant* Value = FValues[K]->Evaluate(true);
      FEvaluated.push_back(Value);
      if (!Value || !FDirect->PrepareValue(FFieldNos[K], *Value)) {
        FDirect->Abandon();
        return false;
      }
    }
    FDirect->WriteRecord();
    FDirect->Post();
    FDirect->Close();
  } catch (...) {
    OneShot.Done = true;
    FDirect->Abandon();
    throw;
  }
  OneShot.Done = true;
  FRowsAffected = 1;
  return true;
}

void TTolvanSQLInsert::CopyFromQuery(TTolvanQuery& Query, bool IsRoot, bool& ReadOnly) {
  bool SourceReadOnly = ReadOnly;
  if (FReExecuting)
    FQueryPart->ReExecute(Query, false, SourceReadOnly);
  else
    FQueryPart->Execute(Query, IsRoot, false, SourceReadOnly);
  TTolvanDataSet* Source = FQueryPart->GetResultDataSet();
  if (!Source)
    throw ETolvanException::Create(10681, SNilPointerOccurred);
  const std::vector<int32_t> Targets = MapQueryColumns(*Source);
  const int64_t Before = FTable->RecordCount();
  std::string Log;
  if (!CopyRows(*Source, Targets, Log))
    CopyTableData(*Source, *FTable, true, tbopCopy, Log, &Targets);
  FRowsAffected = int64_t(FTable->RecordCount()) - Before;
  if (!Log.empty())
    throw ETolvanException::CreateFmt(ErrInsertFromSelectFailed, SInsertFromSelectFailed,
                                      FTableName, Log);
}

std::vector<int32_t> TTolvanSQLInsert::MapQueryColumns(TDataSet& Source) const {
  // Every column must have a field to go to: a column dropped without a word is data lost.
  const TFields& Columns = Source.Fields();
  const int32_t ColumnCount = Columns.Count();
  const bool ByPosition = FColumnNames && FColumnNames->Count() > 0;
  if (ByPosition && FColumnNames->Count() != ColumnCount)
    throw ETolvanException::CreateFmt(ErrInsertTooManyValues, SInsertColumnCountDiffers,
                                      FColumnNames->Count(), ColumnCount);
  std::vector<int32_t> Targets;
  Targets.reserve(size_t(ColumnCount));
  for (int32_t I = 0; I < ColumnCount; ++I) {
    const AnsiString Name =
        ByPosition ? FColumnNames->Strings(I) : AnsiString(Columns.Fields(I).FieldName());
    const int32_t No = TargetFieldNo(Name);
    if (No < 0)
      throw ETolvanException::CreateFmt(ErrInsertFieldNotFound, SCannotFindFieldInTable, Name,
                                        FTableName);
    Targets.push_back(No);
  }
  return Targets;
}

int32_t TTolvanSQLInsert::TargetFieldNo(std::string_view Name) const {
  const int32_t FieldCount = FTable->Fields().Count();
  for (int32_t I = 0; I < FieldCount; ++I)
    if (AnsiSameText(FTable->Fields()[I].FieldName(), Name))
      return I;
  return -1;
}

template <class TNameOf>
bool TTolvanSQLInsert::MapValues(int32_t FieldCount, TNameOf&& NameOf, bool Raise) {
  FFieldNos.clear();
  const int32_t ValueCount = static_cast<int32_t>(FValues.size());
  // A column list says where each value goes; one that does not fit the values cannot be
  // followed, and writing by position instead would put values in fields nobody named.
  const bool ByName = FColumnNames && FColumnNames->Count() > 0;
  if (ByName && FColumnNames->Count() != ValueCount) {
    if (!Raise)
      return false;
    throw ETolvanException::CreateFmt(ErrInsertTooManyValues, SInsertColumnValueCountDiffers,
                                      FColumnNames->Count(), ValueCount);
  }
  if (!ByName && ValueCount > FieldCount) {
    if (!Raise)
      return false;
    throw ETolvanException::CreateFmt(ErrInsertTooManyValues, SInsertTooManyValues, ValueCount,
                                      FTableName, FieldCount);
  }
  FFieldNos.reserve(size_t(ValueCount));
  for (int32_t K = 0; K < ValueCount; ++K) {
    if (!ByName) {
      FFieldNos.push_back(K);
      continue;
    }
    const AnsiString& Name = FColumnNames->Strings(K);
    int32_t No = -1;
    for (int32_t I = 0; I < FieldCount && No < 0; ++I)
      if (AnsiSameText(NameOf(I), Name))
        No = I;
    if (No < 0) {
      if (!Raise)
        return false;
      throw ETolvanException::CreateFmt(ErrInsertFieldNotFound, SCannotFindFieldInTable, Name,
                                        FTableName);
    }
    FFieldNos.push_back(No);
  }
  FMapped = true;
  return true;
}

void TTolvanSQLInsert::MapValuesToFields() {
  const TFields& Fields = FTable->Fields();
  MapValues(
      Fields.Count(), [&](int32_t I) -> std::string_view { return Fields[I].FieldName(); }, true);
}

void TTolvanSQLInsert::InsertValues(TTolvanQuery& Query) {
  // A kept command maps again only when the table's definitions changed since its map.
  const TTolvanCursor* Cursor = FTable->Cursor();
  const uint64_t Stamp = Cursor ? Cursor->DefinitionStamp() : 0;
  if (!FMapped || Query.Params().Count() == 0 || Stamp == 0 || Stamp != FMapStamp) {
    FMapped = false;
    MapValuesToFields();
    FMapStamp = Stamp;
  }
  FTable->Insert();
  for (size_t K = 0; K < FValues.size(); ++K) {
    TField& Field = FTable->Fields()[FFieldNos[K]];
    const TTolvanVariant* Value =
        K < FEvaluated.size() ? FEvaluated[K] : FValues[K]->Evaluate(true);
    if (!Value) {
      const AnsiString Name = FColumnNames && int32_t(K) < FColumnNames->Count()
                                  ? FColumnNames->Strings(int32_t(K))
                                  : Field.FieldName();
      throw ETolvanException::CreateFmt(
          ErrInsertValueUndefined, SParameterValueUndefined, Name,
          FieldTypeToSQLName(FieldTypeOfDataSetType(Field.DataType())));
    }
    StoreVariantInField(Value, Field);
  }
  FTable->Post();
  FRowsAffected = 1;
}

void TTolvanSQLInsert::Close() {
  FQueryPart.reset();
  FDirect.reset();
  if (FTable) {
    FTable->Close();
    FTable.reset();
  }
  FMapped = false;
}

} // namespace tolvan
