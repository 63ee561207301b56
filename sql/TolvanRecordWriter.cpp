// TTolvanRecordWriter: reads, changes and posts records of a table through a cursor of its own.
#include "sql/TolvanRecordWriter.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "classlib/DBConsts.h"
#include "classlib/DBFields.h"
#include "classlib/SysUtils.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMemory.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanTypesRoutines.h"
#include "foundation/TolvanVariant.h"
#include "schema/TolvanRecordBuffer.h"
#include "sql/TolvanSQLInsert.h"
#include "storage/TolvanConstraintManager.h"
#include "storage/TolvanTableData.h"
#include "storage/local/TolvanRecordBudget.h"

namespace tolvan {

namespace {

bool IsFloatValue(TTolvanValueType Type) noexcept {
  return IsNumericValueType(Type) && !IsIntegerValueType(Type);
}

// Integers beyond this convert to double by rounding, which the field's own conversion might do
// differently; they are left to the field.
constexpr int64_t ExactDoubleLimit = int64_t(1) << 53;

std::unique_ptr<uint8_t, TTolvanMemDeleter> NewImage(size_t Size) {
  std::unique_ptr<uint8_t, TTolvanMemDeleter> Image(
      static_cast<uint8_t*>(TTolvanMemoryManager::AllocMem(int64_t(Size))));
  std::memset(Image.get(), 0, Size);
  return Image;
}

} // namespace

std::unique_ptr<TTolvanRecordWriter> TTolvanRecordWriter::Open(TTolvanCursor& Source) {
  std::unique_ptr<TTolvanSideCursor> Side;
  try {
    Side = OpenSideCursor(Source.Session(), Source.InMemory(), Source.TableName(), false);
  } catch (...) {
    // The dataset can still make the changes, with its own cursor.
    return nullptr;
  }
  TTolvanCursor& C = Side->Cursor();
  const uint64_t Stamp = Source.DefinitionStamp();
  const bool Same = Stamp != 0 && C.DefinitionStamp() == Stamp &&
                    C.RecordIDOffset() == Source.RecordIDOffset() &&
                    C.FieldDefs().Count() == Source.FieldDefs().Count();
  if (!Same) {
    try {
      Side->Close();
    } catch (...) {
    }
    return nullptr;
  }
  return std::unique_ptr<TTolvanRecordWriter>(new TTolvanRecordWriter(Source, std::move(Side)));
}

TTolvanRecordWriter::TTolvanRecordWriter(TTolvanCursor& Source,
                                         std::unique_ptr<TTolvanSideCursor> Side)
    : FSource(Source), FSide(std::move(Side)), FCursor(FSide->Cursor()) {
  // The source's records may be longer (its dataset's calculated fields); the expressions
  // evaluated over an image read through the source see its layout.
  FImageSize = size_t(std::max(FCursor.RecordSize(), FSource.RecordSize()));
  FOld = NewImage(FImageSize);
  FNew = NewImage(FImageSize);
  // A table whose posts need more than itself (actions, foreign keys, BLOB values) is not asked
  // for its short path; the table checks again at every record all the same.
  TTolvanTableData& Table = FSide->TableData();
  TTolvanTableLock Lock(Table);
  const TTolvanBaseConstraintManager* Constraints = Table.ConstraintManager();
  FTryReplace = !Table.IsTemporary() && !Table.HasBlobs() &&
                !(Constraints && (Constraints->ConstraintDefs().HasForeignKeys() ||
                                  Constraints->ConstraintDefs().HasActions()));
}

TTolvanRecordWriter::~TTolvanRecordWriter() {
  // The side cursor must not keep pointers to the images freed after it.
  FCursor.SetRecordBuffer(nullptr);
  FCursor.SetBeforeImage(nullptr);
}

void TTolvanRecordWriter::Close() {
  FCursor.SetBeforeImage(nullptr);
  FSide->Close();
}

TTolvanStoreKind TTolvanRecordWriter::StoreKindOf(const TTolvanCursor& Source,
                                                  const TField& Field) {
  if (Field.FieldNo() <= 0 || Field.Calculated() || Field.Lookup())
    return stNone;
  const int32_t No = Field.FieldNo() - 1;
  if (No >= Source.VisibleFieldDefs().Count())
    return stNone;
  const int32_t TableNo = Source.VisibleFieldDefs().Items(No).TableFieldNo();
  if (TableNo < 0 || TableNo >= Source.FieldDefs().Count())
    return stNone;
  const TTolvanFieldType Column = Source.FieldDefs().Items(TableNo).FieldType();
  switch (Field.DataType()) {
  case ftInteger:
    return Column == tftInteger ? stInteger : stNone;
  case ftLargeint:
    return Column == tftLargeInt ? stLargeInt : stNone;
  case ftFloat:
    return Column == tftDouble ? stFloat : stNone;
  case ftString:
  case ftFixedChar:
    return Column == tftVarchar || Column == tftChar ? stText : stNone;
  default:
    return stNone;
  }
}

void TTolvanRecordWriter::Prefetch(std::span<const TTolvanRecordID> IDs) {
  FSide->TableData().PrefetchRecords(IDs);
}

bool TTolvanRecordWriter::Read(const TTolvanRecordID& ID) {
  FCursor.SetRecordBuffer(FOld.get());
  FCursor.SetPosition(ID);
  FCursor.SetBof(false);
  FCursor.SetEof(false);
  if (FReadDirect) {
    // The cursor sees every record in store order, so its read is the table's stored image;
    // the table gives it without the cursor's layers, charged as the cursor's read would be.
    ChargeRecordBudget();
    const int32_t Read = FSide->TableData().ReadRecordImage(ID, FOld.get());
    if (Read == 0)
      return false;
    if (Read > 0) {
      StoreRecordTrailer(FOld.get(), FCursor.RecordIDOffset(), {ID, bfCurrent});
      std::memcpy(FNew.get(), FOld.get(), FImageSize);
      return true;
    }
    FReadDirect = false;
    if (const std::optional<int64_t> Left = RecordBudget())
      SetRecordBudget(*Left + 1);
  }
  if (FCursor.GetRecord(rmCurrent) != rrOK)
    return false;
  std::memcpy(FNew.get(), FOld.get(), FImageSize);
  return true;
}

// Each branch stores the column form that the dataset field's SetValue, and the dataset's
// field write after it, give for the same value (StoreVariantInField).
bool TTolvanRecordWriter::Store(TTolvanStoreKind Kind, const TField& Field,
                                const TTolvanVariant* Value) {
  if (!Value)
    throw ETolvanException::Create(ErrStoreValueIsNull, SValueIsNull);
  const int32_t No = Field.FieldNo() - 1;
  if (Value->IsNull()) {
    FSource.SetFieldNative(No, static_cast<const void*>(nullptr), FNew.get());
    return true;
  }
  const TTolvanValueType Type = Value->DataType();
  uint8_t Native[8];
  switch (Kind) {
  case stInteger: {
    if (!IsIntegerValueType(Type))
      return false;
    const int64_t V = Value->GetAsLargeInt();
    if (V < INT32_MIN || V > INT32_MAX)
      return false;
    StoreLE(Native, int32_t(V));
    break;
  }
  case stLargeInt:
    if (!IsIntegerValueType(Type))
      return false;
    StoreLE(Native, Value->GetAsLargeInt());
    break;
  case stFloat:
    if (IsFloatValue(Type)) {
      StoreLE(Native, Value->GetAsDouble());
    } else if (IsIntegerValueType(Type)) {
      const int64_t V = Value->GetAsLargeInt();
      if (V <= -ExactDoubleLimit || V >= ExactDoubleLimit)
        return false;
      StoreLE(Native, double(V));
    } else {
      return false;
    }
    break;
  case stText: {
    if (Type != tvtString)
      return false;
    // The field cuts the text to its size and clears the rest, terminator included.
    const int32_t Length =
        Value->Data() ? ValueByteLength(Value->Data(), Value->DataSize(), tftVarchar) : 0;
    const size_t Limit = size_t(std::max(Field.Size(), 0));
    const size_t Count = std::min(size_t(std::max(Length, 0)), Limit);
    FText.assign(Limit + 1, 0);
    if (Count > 0)
      std::memcpy(FText.data(), Value->Data(), Count);
    FSource.SetFieldNative(No, static_cast<const void*>(FText.data()), FNew.get());
    return true;
  }
  default:
    return false;
  }
  // A number fills its column whole: the bytes and the null flag are all the field's write does.
  const TNumberColumn& Column = NumberColumn(No, Kind == stInteger ? 4 : 8);
  if (Column.Width > 0) {
    std::memcpy(FNew.get() + Column.Offset, Native, size_t(Column.Width));
    SetFieldNull(FNew.get(), Column.TableNo, false);
    return true;
  }
  FSource.SetFieldNative(No, static_cast<const void*>(Native), FNew.get());
  return true;
}

const TTolvanRecordWriter::TNumberColumn& TTolvanRecordWriter::NumberColumn(int32_t No,
                                                                            int32_t Width) {
  if (No < 0)
    No = 0;
  if (size_t(No) >= FNumberColumns.size())
    FNumberColumns.resize(size_t(No) + 1);
  TNumberColumn& C = FNumberColumns[size_t(No)];
  if (C.Known)
    return C;
  C.Known = true;
  const TTolvanFieldDefs& Defs = FSource.FieldDefs();
  if (No >= FSource.VisibleFieldDefs().Count())
    return C;
  const int32_t TableNo = FSource.VisibleFieldDefs().Items(No).TableFieldNo();
  if (TableNo < 0 || TableNo >= Defs.Count())
    return C;
  const TTolvanFieldDef& Def = Defs.Items(TableNo);
  const int64_t Offset = Def.BufferOffset();
  if (Def.IsBlob() || Def.DataSize() != Width || Offset < Defs.NullBitmapSize() ||
      Offset + Width > Defs.RecordBufferSize() || Offset + Width > int64_t(FImageSize))
    return C;
  C.TableNo = TableNo;
  C.Offset = int32_t(Offset);
  C.Width = Width;
  return C;
}

void TTolvanRecordWriter::Post() {
  // The table's own short path first: the same checks and key upkeep under one hold of its lock.
  if (FTryReplace) {
    FCursor.SetRecordBuffer(FNew.get());
    // Charged before the change, as the cursor's post does; given back when the cursor posts.
    ChargeRecordBudget();
    bool Replaced;
    try {
      Replaced = FSide->TableData().ReplaceRecord(FCursor, FOld.get());
    } catch (const ETolvanException&) {
      throw;
    } catch (...) {
      DatabaseError("Error updating record: " + CurrentExceptionMessage());
    }
    if (Replaced)
      return;
    if (const std::optional<int64_t> Left = RecordBudget())
      SetRecordBudget(*Left + 1);
  }
  FCursor.SetRecordBuffer(FOld.get());
  FCursor.EditRecord();
  if (FCursor.LastErrorCode() == -9)
    DatabaseError("Cannot update record in temporary mode");
  FCursor.SetRecordBuffer(FNew.get());
  FCursor.SetBeforeImage(FOld.get());
  struct TForget {
    TTolvanCursor& Cursor;
    ~TForget() { Cursor.SetBeforeImage(nullptr); }
  } Forget{FCursor};
  try {
    FCursor.PostRecord(false);
  } catch (const ETolvanException&) {
    throw;
  } catch (...) {
    DatabaseError("Error updating record: " + CurrentExceptionMessage());
  }
  if (FCursor.LastErrorCode() == 0)
    return;
  if (FCursor.LastEngineError())
    std::rethrow_exception(FCursor.LastEngineError());
  DatabaseError(FCursor.LastErrorText());
}

} // namespace tolvan
