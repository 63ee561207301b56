/*
 * Builds a SQL script that recreates a cursor's table. The script can hold an optional drop, a
 * create statement with its columns, primary keys and foreign keys, a create statement for each
 * non-primary index, and one insert per record. GenerateTableSQL drives a TScriptWriter, which
 * appends keywords from SQLKeywords, names and literals to one string; SQL is replaced only once
 * the whole script is built. Numbers and dates use fixed format settings, and floating values are
 * written so that reading the literal back yields the same double or single. The data pass walks
 * the table with a fresh record buffer while a guard restores the cursor's own position and
 * buffer.
 */
#include "storage/local/TolvanTableSQL.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "classlib/DateUtils.h"
#include "classlib/FloatText.h"
#include "classlib/SysUtils.h"
#include "foundation/TolvanCompression.h"
#include "foundation/TolvanConst.h"
#include "foundation/TolvanDecUtil.h"
#include "foundation/TolvanMemory.h"
#include "foundation/TolvanVariant.h"
#include "schema/expr/TolvanExprParser.h"

namespace tolvan {

namespace {

// Ids of the keywords the script uses: their positions in SQLKeywords.
enum TScriptKeyword : int16_t {
  kwAction = 1,
  kwCascade = 21,
  kwCreate = 45,
  kwDefault = 59,
  kwDelete = 62,
  kwDesc = 63,
  kwDrop = 71,
  kwExists = 80,
  kwForeign = 88,
  kwFull = 91,
  kwIf = 102,
  kwInsert = 110,
  kwInto = 115,
  kwKey = 120,
  kwMatch = 129,
  kwMemory = 131,
  kwMime64 = 132,
  kwNo = 143,
  kwNot = 145,
  kwNull = 146,
  kwOn = 151,
  kwPartial = 161,
  kwPrimary = 166,
  kwReferences = 173,
  kwSet = 187,
  kwTable = 200,
  kwUnique = 216,
  kwUpdate = 218,
  kwValues = 224,
  kwBlobBlockSize = 237,
  kwBlobCompressionMode = 238,
  kwBlobCompressionAlgorithm = 239,
  kwIndex = 243,
  kwNoCase = 244,
  kwToBlob = 251,
  kwToDate = 252,
  kwIncrement = 256,
  kwMaxValue = 258,
  kwMinValue = 259,
  kwCycled = 260,
  kwNoMaxValue = 261,
  kwNoMinValue = 262,
  kwNoCycled = 263,
  kwInitialValue = 264,
};

// Fixed settings for numbers and dates: the script must read back the same on every machine.
const TFormatSettings& ScriptSettings() {
  // Constructed once on first use and shared by every number, currency and float literal the
  // writer emits.
  static const TFormatSettings Settings;
  return Settings;
}

// A SQL number literal is read as a double (and a SINGLE column rounds that once more), so the text
// of a floating value must bring back the same double. FloatToStr's 15 digits do for most values
// and keep the script readable; where they do not, the shortest text that does is written, its
// exponent as FloatToStr writes one ("1E-7"). An EXTENDED value finer than a double cannot come
// back through a literal at all and keeps FloatToStr's text.
std::string FloatLiteral(const TTolvanVariant& V) {
  const long double X = V.GetAsExtended();
  const std::string Text = FloatToStr(X, ScriptSettings());
  const bool Single = V.DataType() == tvtSingle;
  // An EXTENDED value that a double cannot hold exactly keeps the FloatToStr text unchanged.
  if (!Single && static_cast<long double>(static_cast<double>(X)) != X)
    return Text;
  // The literal is read as a long double first and refused beyond the double range, so a text
  // rounded up past the largest double would not be read at all.
  long double Read = 0;
  if (TryStrToFloat(Text, Read, ScriptSettings()) && std::fabs(Read) <= DBL_MAX) {
    const double Back = static_cast<double>(Read);
    // A SINGLE value is compared after both sides are rounded to float, so text that lands on the
    // same float is accepted even though the doubles differ.
    if (Single ? static_cast<float>(Back) == static_cast<float>(X)
               : static_cast<long double>(Back) == X)
      return Text;
  }
  char Buffer[64];
  // Without a precision argument, to_chars emits the shortest text that reads back to the same
  // float or double.
  const std::to_chars_result R =
      Single ? std::to_chars(Buffer, Buffer + sizeof Buffer, static_cast<float>(X))
             : std::to_chars(Buffer, Buffer + sizeof Buffer, static_cast<double>(X));
  if (R.ec != std::errc())
    return Text;
  const std::string_view Digits(Buffer, static_cast<size_t>(R.ptr - Buffer));
  // The exponent is rewritten in FloatToStr's style: "1e-07" becomes "1E-7" and "1.5e+20" becomes
  // "1.5E20". A plus sign is dropped, and leading zeros are stripped while at least one digit
  // remains.
  const size_t E = Digits.find('e');
  if (E == std::string_view::npos)
    return std::string(Digits);
  std::string Shortest(Digits.substr(0, E));
  Shortest += 'E';
  size_t I = E + 1;
  if (Digits[I] == '-')
    Shortest += '-';
  if (Digits[I] == '-' || Digits[I] == '+')
    ++I;
  while (I + 1 < Digits.size() && Digits[I] == '0')
    ++I;
  Shortest += Digits.substr(I);
  return Shortest;
}

class TScriptWriter {
public:
  TScriptWriter(TTolvanCursor& Cursor, bool QuoteNames, AnsiString& SQL)
      : FCursor(Cursor), FQuoteNames(QuoteNames), FSQL(SQL) {
    // The table name is built once: for an in-memory cursor the kwMemory keyword and a blank come
    // before the name, which is bracketed when QuoteNames is set.
    if (Cursor.InMemory()) {
      FTableName.assign(SQLKeywords[kwMemory]);
      FTableName += ' ';
    }
    FTableName += QuotedName(Cursor.TableName());
  }

  void DropTable();
  void CreateTable();
  void Indexes(bool AddDropIndexes);
  void InsertData(bool IncludeBlobs);

private:
  AnsiString QuotedName(std::string_view Name) const {
    if (!FQuoteNames)
      return AnsiString(Name);
    AnsiString S;
    S.reserve(Name.size() + 2);
    S += '[';
    S += Name;
    S += ']';
    return S;
  }
  // Appends no blank; callers add one with Blank or use Words.
  void Word(int16_t Keyword) { FSQL += SQLKeywords[Keyword]; }
  void Text(std::string_view S) { FSQL += S; }
  void Name(std::string_view S) {
    if (FQuoteNames)
      FSQL += '[';
    FSQL += S;
    if (FQuoteNames)
      FSQL += ']';
  }
  void Blank() { FSQL += ' '; }
  void Number(int64_t N) { FSQL += IntToStr(N); }
  // Blank, then each keyword with a blank between.
  void Words(std::initializer_list<int16_t> Keywords) {
    for (int16_t K : Keywords) {
      Blank();
      Word(K);
    }
  }

  void ColumnDefinition(const TTolvanFieldDef& Field);
  void ColumnConstraints(const TTolvanFieldDef& Field);
  void IndexColumn(const TTolvanIndexColumn& Column);
  void ForeignKey(const TTolvanConstraintDefForeignKeyAction& Key);
  void ForeignKeyAction(int16_t Event, TTolvanForeignKeyAction Action);
  void ColumnList(bool IncludeBlobs);
  void Value(const TTolvanVariant& V);
  void BinaryLiteral(const TTolvanVariant& V);
  void DateTimeLiteral(const TTolvanVariant& V);
  void QuotedString(std::string_view S);
  void InsertRecord(bool IncludeBlobs, TTolvanVariant& V);

  TTolvanCursor& FCursor;
  bool FQuoteNames;
  AnsiString& FSQL;
  AnsiString FTableName;
  std::string FBlobText;
};

void TScriptWriter::DropTable() {
  Word(kwDrop);
  // The result is the drop, table and cascade keywords, then the table name and a terminating
  // semicolon.
  Words({kwTable});
  Blank();
  Text(FTableName);
  Words({kwCascade});
  Text(";");
  Text(CRLF);
}

void TScriptWriter::CreateTable() {
  Word(kwCreate);
  Words({kwTable});
  Blank();
  Text(FTableName);
  Text(" (");
  Text(CRLF);
  const TTolvanFieldDefs& Fields = FCursor.FieldDefs();
  // Each column sits on its own tab-indented line, and every line but the first is preceded by a
  // comma.
  for (int32_t I = 0; I < Fields.Count(); ++I) {
    if (I > 0) {
      Text(",");
      Text(CRLF);
    }
    Text("\t");
    ColumnDefinition(Fields.Items(I));
  }
  TTolvanIndexDefs Indexes;
  FCursor.ReadIndexDefs(Indexes);
  for (int32_t I = 0; I < Indexes.Count(); ++I) {
    const TTolvanIndexDef& Index = Indexes.Items(I);
    // Only primary indexes are written here, as table constraints; Indexes later skips them so
    // that none is created twice.
    if (Index.Primary() == 0)
      continue;
    Text(",");
    Text(CRLF);
    Word(kwPrimary);
    Words({kwKey});
    Blank();
    Name(Index.Name());
    Text(" (");
    for (int32_t C = 0; C < Index.ColumnCount(); ++C) {
      if (C > 0)
        Text(", ");
      IndexColumn(Index.Columns(C));
    }
    Text(")");
  }
  const TTolvanConstraintDefs& Constraints = FCursor.ConstraintDefs();
  for (int32_t I = 0; I < Constraints.Count(); ++I) {
    const TTolvanConstraintDef& C = Constraints.Items(I);
    // ForeignKey writes its own leading comma and line break; constraints of any other kind are
    // written per column by ColumnConstraints.
    if (C.ConstraintType() == tctForeignKey)
      ForeignKey(static_cast<const TTolvanConstraintDefForeignKeyAction&>(C));
  }
  Text(CRLF);
  Text(");");
  Text(CRLF);
}

void TScriptWriter::ColumnDefinition(const TTolvanFieldDef& Field) {
  Name(Field.Name());
  const TTolvanFieldType Type = Field.FieldType();
  // An autoinc column names the autoinc type with its base type and bounds in parentheses. For
  // example, with initial value 1, increment 1, min 0, max INT64_MAX and no cycling, it writes the
  // initial value 1, the increment 1, then the no-min, no-max and no-cycle keywords.
  if (Field.IsAutoinc()) {
    Text("  ");
    Text(FieldTypeName(tftAutoInc));
    Text(" (");
    Text(FieldTypeName(Type));
    Words({kwInitialValue});
    Blank();
    Number(Field.AutoincInitialValue());
    Words({kwIncrement});
    Blank();
    Number(Field.AutoincIncrement());
    Blank();
    if (Field.AutoincMinValue() == 0) {
      Word(kwNoMinValue);
    } else {
      Word(kwMinValue);
      Blank();
      Number(Field.AutoincMinValue());
    }
    Blank();
    if (Field.AutoincMaxValue() == INT64_MAX) {
      Word(kwNoMaxValue);
    } else {
      Word(kwMaxValue);
      Blank();
      Number(Field.AutoincMaxValue());
    }
    Blank();
    Word(Field.AutoincCycled() != 0 ? kwCycled : kwNoCycled);
    Text(")");
  } else {
    Blank();
    Text(FieldTypeName(Type));
    // Only sized types carry a size, written as "(Size)".
    if (IsSizedFieldType(Type)) {
      Text(" (");
      Number(Field.Size());
      Text(")");
    }
  }
  // Blob columns also write their block size, the name of their compression algorithm, and their
  // compression mode.
  if (IsBlobFieldType(Type)) {
    Words({kwBlobBlockSize});
    Blank();
    Number(Field.BlobBlockSize());
    Words({kwBlobCompressionAlgorithm});
    Blank();
    Text(CompressionAlgorithmName(Field.BlobCompressionAlgorithm()));
    Words({kwBlobCompressionMode});
    Blank();
    Number(Field.BlobCompressionMode());
  }
  if (!Field.DefaultValue().IsNull()) {
    Words({kwDefault});
    Blank();
    Value(Field.DefaultValue());
  }
  ColumnConstraints(Field);
}

void TScriptWriter::ColumnConstraints(const TTolvanFieldDef& Field) {
  const TTolvanConstraintDefs& Constraints = FCursor.ConstraintDefs();
  // Every constraint is scanned for every column and matched by column name without regard to
  // case, so the cost grows with the number of columns times the number of constraints.
  for (int32_t I = 0; I < Constraints.Count(); ++I) {
    const TTolvanConstraintDef& C = Constraints.Items(I);
    if (C.ConstraintType() == tctNotNull) {
      const auto& N = static_cast<const TTolvanConstraintDefNotNull&>(C);
      if (AnsiSameText(N.Column().Name(), Field.Name()))
        Words({kwNot, kwNull});
    } else if (C.ConstraintType() == tctCheck) {
      const auto& K = static_cast<const TTolvanConstraintDefCheck&>(C);
      if (!AnsiSameText(K.Column().Name(), Field.Name()))
        continue;
      // A check constraint writes only the bounds that are not null, so a bound missing on one
      // side is left open.
      if (!K.CheckMinValue().IsNull()) {
        Words({kwMinValue});
        Blank();
        Value(K.CheckMinValue());
      }
      if (!K.CheckMaxValue().IsNull()) {
        Words({kwMaxValue});
        Blank();
        Value(K.CheckMaxValue());
      }
    }
  }
}

void TScriptWriter::IndexColumn(const TTolvanIndexColumn& Column) {
  Name(Column.Name());
  if (Column.Descending() != 0)
    Words({kwDesc});
  if (Column.CaseInsensitive() != 0)
    Words({kwNoCase});
}

void TScriptWriter::ForeignKey(const TTolvanConstraintDefForeignKeyAction& Key) {
  Text(",");
  Text(CRLF);
  Word(kwForeign);
  Words({kwKey});
  Blank();
  Name(Key.Name());
  Text(" (");
  for (size_t C = 0; C < Key.Columns().size(); ++C) {
    if (C > 0)
      Text(", ");
    Name(Key.Columns()[C].Name());
  }
  Text(")");
  Words({kwReferences});
  Blank();
  Name(Key.Table().Name());
  Blank();
  // A match type of 1 writes full and 2 writes partial; any other value writes no match clause.
  if (Key.MatchType() == 1) {
    Word(kwMatch);
    Words({kwFull});
  } else if (Key.MatchType() == 2) {
    Word(kwMatch);
    Words({kwPartial});
  }
  ForeignKeyAction(kwDelete, Key.OnDelete());
  ForeignKeyAction(kwUpdate, Key.OnUpdate());
}

void TScriptWriter::ForeignKeyAction(int16_t Event, TTolvanForeignKeyAction Action) {
  // Restrict writes nothing. For example, a cascade on delete writes the on, delete and cascade
  // keywords, and any action not listed writes no action.
  if (Action == tfaRestrict)
    return;
  Words({kwOn, Event});
  switch (Action) {
  case tfaCascade:
    Words({kwCascade});
    break;
  case tfaSetNull:
    Words({kwSet, kwNull});
    break;
  case tfaSetDefault:
    Words({kwSet, kwDefault});
    break;
  default:
    Words({kwNo, kwAction});
    break;
  }
}

void TScriptWriter::Indexes(bool AddDropIndexes) {
  TTolvanIndexDefs Indexes;
  FCursor.ReadIndexDefs(Indexes);
  for (int32_t I = 0; I < Indexes.Count(); ++I) {
    const TTolvanIndexDef& Index = Indexes.Items(I);
    // Primary indexes were already written inside the create statement.
    if (Index.Primary() != 0)
      continue;
    // The drop is qualified by the table name, as "Table.Index", and uses if exists, so the script
    // also runs where the index is missing.
    if (AddDropIndexes) {
      Word(kwDrop);
      Words({kwIndex, kwIf, kwExists});
      Blank();
      Text(FTableName);
      Text(".");
      Name(Index.Name());
      Text(";");
      Text(CRLF);
    }
    Word(kwCreate);
    if (Index.Unique() != 0)
      Words({kwUnique});
    Words({kwIndex});
    Blank();
    Name(Index.Name());
    Words({kwOn});
    Blank();
    Text(FTableName);
    Text(" (");
    Text(CRLF);
    for (int32_t C = 0; C < Index.ColumnCount(); ++C) {
      if (C > 0) {
        Text(",");
        Text(CRLF);
      }
      Text("\t");
      IndexColumn(Index.Columns(C));
    }
    Text(CRLF);
    Text(");");
    Text(CRLF);
  }
}

void TScriptWriter::QuotedString(std::string_view S) {
  FSQL += '\'';
  for (char C : S) {
    // Each quote is doubled, so O'Neil becomes 'O''Neil'.
    if (C == '\'')
      FSQL += '\'';
    FSQL += C;
  }
  FSQL += '\'';
}

// TODATE('M/D/YYYY H24:N:S:Z'), numbers without leading zeros.
void TScriptWriter::DateTimeLiteral(const TTolvanVariant& V) {
  int32_t StoredDate = 0;
  int32_t StoredTime = 0;
  switch (V.DataType()) {
  case tvtDate:
    StoredDate = V.GetAsStoredDate();
    break;
  case tvtTime:
    // A time-only value is placed on the stored date of day zero.
    StoredDate = DateTimeToStoredDate(0);
    StoredTime = V.GetAsStoredTime();
    break;
  default: {
    const TTolvanStoredDateTime D = V.GetAsStoredDateTime();
    StoredDate = D.Date;
    StoredTime = D.Time;
    break;
  }
  }
  if (StoredTime < 0) // no time of day
    StoredTime = 0;
  int Year = 0, Month = 0, Day = 0;
  DecodeDate(StoredDateToDateTime(StoredDate), Year, Month, Day);
  Text(SQLKeywords[kwToDate]);
  Text("('");
  Number(Month);
  Text("/");
  Number(Day);
  Text("/");
  Number(Year);
  Blank();
  // The stored time counts milliseconds: 45296789 gives 12, 754 % 60 = 34, 45296 % 60 = 56 and
  // 789, written as 12:34:56:789.
  Number(StoredTime / 3600000);
  Text(":");
  Number(StoredTime / 60000 % 60);
  Text(":");
  Number(StoredTime / 1000 % 60);
  Text(":");
  Number(StoredTime % 1000);
  Text("','M/D/YYYY H24:N:S:Z')");
}

void TScriptWriter::Value(const TTolvanVariant& V) {
  if (V.IsNull()) {
    Word(kwNull);
    return;
  }
  const TTolvanValueType Type = V.DataType();
  if (IsStringValueType(Type)) {
    QuotedString(V.GetAsString());
  } else if (IsDateTimeValueType(Type)) {
    DateTimeLiteral(V);
  } else if (Type == tvtSingle || Type == tvtFloat || Type == tvtExtended) {
    Text(FloatLiteral(V));
  } else if (Type == tvtBytes || Type == tvtVarBytes) {
    // Bytes have no text of their own; a BLOB literal is cast back to them byte for byte.
    BinaryLiteral(V);
  } else if (Type == tvtCurrency) {
    // The value is converted with FloatToCurr and written with the fixed settings, so the decimal
    // separator does not depend on the machine.
    Text(CurrToStr(FloatToCurr(V.GetAsCurrency()), ScriptSettings()));
  } else {
    // Any other type is written as its plain string form, without quotes.
    Text(V.GetAsString());
  }
}

void TScriptWriter::BinaryLiteral(const TTolvanVariant& V) {
  // FBlobText is reused for every binary literal; it is written inside the kwToBlob call with the
  // kwMime64 keyword.
  BlobToMime64Text(V.Data(), V.DataSize(), FBlobText);
  Word(kwToBlob);
  Text(" ('");
  Text(FBlobText);
  Text("',");
  Word(kwMime64);
  Text(")");
}

void TScriptWriter::ColumnList(bool IncludeBlobs) {
  const TTolvanFieldDefs& Fields = FCursor.FieldDefs();
  // A column list is written only when blobs are left out and the table has at least one blob. For
  // columns ID, Photo (a blob) and Name, this gives "(ID, Name) ". Otherwise the values follow the
  // column order of every column.
  if (IncludeBlobs)
    return;
  bool HasBlobs = false;
  for (int32_t I = 0; I < Fields.Count() && !HasBlobs; ++I)
    HasBlobs = Fields.Items(I).IsBlob();
  if (!HasBlobs)
    return;
  Text("(");
  bool First = true;
  for (int32_t I = 0; I < Fields.Count(); ++I) {
    const TTolvanFieldDef& F = Fields.Items(I);
    if (F.IsBlob())
      continue;
    if (!First)
      Text(", ");
    First = false;
    Name(F.Name());
  }
  Text(") ");
}

void TScriptWriter::InsertRecord(bool IncludeBlobs, TTolvanVariant& V) {
  Word(kwInsert);
  Words({kwInto});
  Blank();
  Text(FTableName);
  Blank();
  ColumnList(IncludeBlobs);
  Word(kwValues);
  Text(" (");
  Text(CRLF);
  const TTolvanFieldDefs& Fields = FCursor.FieldDefs();
  bool First = true;
  for (int32_t I = 0; I < Fields.Count(); ++I) {
    const TTolvanFieldDef& F = Fields.Items(I);
    if (F.IsBlob() && !IncludeBlobs)
      continue;
    if (!First) {
      Text(",");
      Text(CRLF);
    }
    First = false;
    Text("\t");
    FCursor.GetFieldValue(V, I, true, false);
    if (!F.IsBlob()) {
      Value(V);
    } else if (V.IsNull() || V.DataSize() == 0) {
      Word(kwNull);
    } else {
      BinaryLiteral(V);
    }
  }
  // The variant is reused for every field and record, and is cleared once the record is written.
  V.Clear();
  Text(CRLF);
  Text(");");
  Text(CRLF);
}

// Puts the cursor's position and record buffer back on every way out.
class TCursorStateGuard {
public:
  // Records the position and the record buffer pointer on construction, and sets both back in its
  // destructor whether the scan ends normally or raises.
  explicit TCursorStateGuard(TTolvanCursor& Cursor)
      : FCursor(Cursor), FPosition(Cursor.SavePosition()), FBuffer(Cursor.RecordBuffer()) {}
  ~TCursorStateGuard() {
    FCursor.SetRecordBuffer(FBuffer);
    FCursor.RestorePosition(FPosition);
  }
  TCursorStateGuard(const TCursorStateGuard&) = delete;
  TCursorStateGuard& operator=(const TCursorStateGuard&) = delete;

private:
  TTolvanCursor& FCursor;
  TTolvanCursorPosition FPosition;
  uint8_t* FBuffer;
};

// Owns the fresh buffer allocated for the scan and frees it on destruction.
struct TRecordBufferHolder {
  uint8_t* Buffer = nullptr;
  ~TRecordBufferHolder() { TTolvanCursor::FreeRecordBuffer(Buffer); }
};

void TScriptWriter::InsertData(bool IncludeBlobs) {
  TRecordBufferHolder Fresh;
  Fresh.Buffer = FCursor.AllocRecordBuffer();
  // Guard is declared after Fresh, so it is destroyed first: the cursor gets its own buffer back
  // before the fresh buffer is freed.
  TCursorStateGuard Guard(FCursor);
  FCursor.SetRecordBuffer(Fresh.Buffer);
  FCursor.SetToBegin();
  TTolvanVariant V;
  // Starting from the beginning, each record read with rmNext becomes one insert; the loop ends at
  // the first result other than rrOK.
  while (FCursor.GetRecord(rmNext) == rrOK)
    InsertRecord(IncludeBlobs, V);
}

} // namespace

void GenerateTableSQL(TTolvanCursor& Cursor, bool AddCreateTable, bool AddDropTable,
                      bool AddCreateIndexes, bool AddDropIndexes, bool AddInsertData,
                      bool IncludeBlobs, bool QuoteNames, AnsiString& SQL) {
  AnsiString Script;
  TScriptWriter Writer(Cursor, QuoteNames, Script);
  // The drop is written only together with the create; AddDropIndexes matters only when
  // AddCreateIndexes is set.
  if (AddCreateTable && AddDropTable)
    Writer.DropTable();
  if (AddCreateTable)
    Writer.CreateTable();
  if (AddCreateIndexes)
    Writer.Indexes(AddDropIndexes);
  if (AddInsertData)
    Writer.InsertData(IncludeBlobs);
  // The script is built in a local string and moved in at the end, so SQL keeps its old value if
  // any step raises.
  SQL = std::move(Script);
}

} // namespace tolvan
