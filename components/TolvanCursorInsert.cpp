#include "components/TolvanCursorInsert.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "classlib/ByteOrder.h"
#include "classlib/DBConsts.h"
#include "classlib/DBFields.h"
#include "classlib/SysUtils.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanConverts.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanTypesRoutines.h"
#include "foundation/TolvanVariant.h"
#include "schema/TolvanRecordBuffer.h"
#include "storage/local/TolvanLocalCursor.h"

namespace tolvan {

namespace {

// Integers a doubles holds exactly: the dataset's conversion and ours cannot differ on them.
constexpr int64_t ExactDoubleLimit = int64_t(1) << 53;

// The value of an integer variant, read from its stored form: a conversion would allocate a
// block per value. False for any other value.
bool IntegerOf(const TTolvanVariant& Value, int64_t& Out) {
  const void* Data = Value.Data();
  const int32_t Size = Value.DataSize();
  if (!Data)
    return false;
  switch (Value.DataType()) {
  case tvtSignedInt8:
    return Size >= 1 && (Out = LoadLE<int8_t>(Data), true);
  case tvtSignedInt16:
    return Size >= 2 && (Out = LoadLE<int16_t>(Data), true);
  case tvtInteger:
    return Size >= 4 && (Out = LoadLE<int32_t>(Data), true);
  case tvtSignedInt64:
    return Size >= 8 && (Out = LoadLE<int64_t>(Data), true);
  case tvtUnsignedInt8:
    return Size >= 1 && (Out = LoadLE<uint8_t>(Data), true);
  case tvtUnsignedInt16:
    return Size >= 2 && (Out = LoadLE<uint16_t>(Data), true);
  case tvtUnsignedInt32:
    return Size >= 4 && (Out = LoadLE<uint32_t>(Data), true);
  default:
    return false;
  }
}

} // namespace

TTolvanCursorInsert::TTolvanCursorInsert(TTolvanTable& Table) : FTable(Table) {}

TTolvanCursorInsert::~TTolvanCursorInsert() {
  Abandon();
  if (FCursor)
    FCursor->SetRecordBuffer(nullptr);
  FCursor.reset();
  TTolvanCursor::FreeRecordBuffer(FRecord);
}

bool TTolvanCursorInsert::Open() {
  if (FOpen)
    return true;
  // Only what the component's open would find without doing anything of its own.
  if (FTable.Temporary() || FTable.TableName().empty() || FTable.ReadOnly())
    return false;
  try {
    FTable.SetDatabaseUse(durTableOperation, true);
  } catch (...) {
    return false;
  }
  bool Opened = false;
  FStarted = false;
  FPosted = false;
  try {
    Opened = OpenCursor();
  } catch (...) {
    Opened = false;
  }
  FOpen = Opened;
  if (!Opened)
    Abandon();
  return Opened;
}

TTolvanLocalCursor* ReadyKeptCursor(TTolvanTable& Table, std::unique_ptr<TTolvanLocalCursor>& Kept,
                                    bool ReadOnly) {
  if (!Kept) {
    std::unique_ptr<TTolvanCursor> Made(Table.CreateTableCursor());
    auto* Local = dynamic_cast<TTolvanLocalCursor*>(Made.get());
    if (!Local)
      return nullptr;
    Made.release();
    Kept.reset(Local);
    Kept->SetKeepDefinitions(true);
  }
  TTolvanLocalCursor& Cursor = *Kept;
  Cursor.SetSession(Table.Database()->EngineSession());
  if (Cursor.TableName() != Table.TableName())
    Cursor.SetTableName(Table.TableName());
  Cursor.SetExclusive(Table.Exclusive());
  Cursor.SetReadOnly(ReadOnly);
  Cursor.SetInMemory(Table.InMemory());
  Cursor.SetMemoryTableAllocBy(Table.MemoryTableAllocBy());
  return &Cursor;
}

bool TTolvanCursorInsert::OpenCursor() {
  TTolvanDatabase* Database = FTable.Database();
  if (!Database || !Database->LocalDatabase())
    return false;
  // The record events hand the handlers the dataset and its values.
  if (FTable.HasBeforeInsertRecordEvent() || FTable.HasAfterInsertRecordEvent())
    return false;
  if (!ReadyKeptCursor(FTable, FCursor, false))
    return false;
  FCursor->SetTemporary(false);
  // A missing table is the component's to make (or to report).
  if (!FCursor->OpenExistingTable())
    return false;
  FOpen = true;
  if (FCursor->ReadOnly())
    return false;
  const uint64_t Stamp = FCursor->DefinitionStamp();
  if (Stamp == 0 || Stamp != FStamp) {
    const TTolvanFieldDefs& Defs = FCursor->FieldDefs();
    FAutoInc = false;
    for (int32_t I = 0; I < Defs.Count(); ++I)
      FAutoInc = FAutoInc || Defs.Items(I).IsAutoinc();
    FStamp = Stamp;
  }
  if (!FRecord || FRecordSize != FCursor->RecordSize()) {
    FCursor->SetRecordBuffer(nullptr);
    TTolvanCursor::FreeRecordBuffer(FRecord);
    FRecord = FCursor->AllocRecordBuffer();
    FRecordSize = FCursor->RecordSize();
  }
  FCursor->SetRecordBuffer(FRecord);
  FValues.clear();
  return true;
}

uint64_t TTolvanCursorInsert::DefinitionStamp() const noexcept {
  return FOpen && FCursor ? FCursor->DefinitionStamp() : 0;
}

const TTolvanFieldDefs& TTolvanCursorInsert::FieldDefs() const {
  return FCursor->VisibleFieldDefs();
}

// Each case follows the dataset's write of the same value through its field (TField::SetValue
// and friends, then TTolvanDataSet::WriteFieldData) to the bytes it stores; a value outside
// these cases, or one that field would refuse, is left to the field.
bool TTolvanCursorInsert::PrepareValue(int32_t FieldNo, const TTolvanVariant& Value) {
  if (!FOpen)
    return false;
  const TTolvanFieldDefs& Defs = FCursor->VisibleFieldDefs();
  if (FieldNo < 0 || FieldNo >= Defs.Count())
    return false;
  const TTolvanFieldDef& Def = Defs.Items(FieldNo);
  const TTolvanFieldType Type = Def.FieldType();
  switch (Type) {
  case tftSmallInt:
  case tftInteger:
  case tftLargeInt:
  case tftDouble:
  case tftChar:
  case tftVarchar:
  case tftDate:
    break;
  default:
    return false;
  }
  TValue Out;
  Out.FieldNo = FieldNo;
  bool Prepared = false;
  try {
    if (Value.IsNull())
      Prepared = true;
    else if (Type == tftChar || Type == tftVarchar)
      Prepared = PrepareText(Out, Def.Size(), Value);
    else if (Type == tftDate)
      Prepared = PrepareDate(Out, Value);
    else
      Prepared = PrepareNumber(Out, Type, Value);
  } catch (...) {
    // The dataset's conversion of the same value raises the same, or answers otherwise: it
    // decides.
    return false;
  }
  if (Prepared)
    FValues.push_back(Out);
  return Prepared;
}

bool TTolvanCursorInsert::PrepareNumber(TValue& Out, int32_t ColumnType,
                                        const TTolvanVariant& Value) {
  Out.Kind = TValue::Bytes;
  if (ColumnType == tftDouble) {
    double V;
    int64_t I = 0;
    if (Value.DataType() == tvtFloat && Value.DataSize() >= 8) {
      V = LoadLE<double>(Value.Data());
    } else if (IntegerOf(Value, I)) {
      if (I < -ExactDoubleLimit || I > ExactDoubleLimit)
        return false;
      V = double(I);
    } else {
      return false;
    }
    StoreLE(Out.Data, V);
    return true;
  }
  int64_t V = 0;
  if (!IntegerOf(Value, V))
    return false;
  switch (ColumnType) {
  case tftSmallInt:
    if (V < INT16_MIN || V > INT16_MAX)
      return false;
    StoreLE(Out.Data, int16_t(V));
    break;
  case tftInteger:
    if (V < INT32_MIN || V > INT32_MAX)
      return false;
    StoreLE(Out.Data, int32_t(V));
    break;
  default:
    StoreLE(Out.Data, V);
    break;
  }
  return true;
}

// The field cuts the text to its size and zero-fills the rest; the column writer then stops at
// the first zero byte, and stores an empty text as NULL.
bool TTolvanCursorInsert::PrepareText(TValue& Out, int32_t Size, const TTolvanVariant& Value) {
  if (Value.DataType() != tvtString && Value.DataType() != tvtChar)
    return false;
  if (Size <= 0)
    return false;
  const auto* Data = static_cast<const char*>(Value.Data());
  Out.Kind = TValue::Text;
  Out.Size = Size;
  Out.Chars = Data;
  Out.Length = Data ? strnlen(Data, size_t(std::max(Value.DataSize(), 0))) : 0;
  return true;
}

// The field takes the value's date, checks it is a date the native form holds, converts it to
// that form and back, and stores the result as the column's day number.
bool TTolvanCursorInsert::PrepareDate(TValue& Out, const TTolvanVariant& Value) {
  if (Value.DataType() != tvtDate && Value.DataType() != tvtDateTime)
    return false;
  // Both forms begin with the day number, which is all a date takes of a moment (what
  // GetAsDate reads, without the conversion block).
  if (!Value.Data() || Value.DataSize() < 4)
    return false;
  const TDateTime Date = StoredDateToDateTime(LoadLE<int32_t>(Value.Data()));
  uint8_t Native[16] = {};
  if (!TryDateTimeToNative(ftDate, Date, Native))
    return false;
  Out.Kind = TValue::Bytes;
  StoreLE(Out.Data, DateTimeToStoredDate(NativeToDateTime(ftDate, Native)));
  return true;
}

uint8_t* TTolvanCursorInsert::StartRecord() {
  FCursor->SetRecordBuffer(FRecord);
  FCursor->InsertRecordHook();
  FStarted = true;
  FPosted = false;
  FCursor->InitRecord(FRecord, true);
  StoreRecordID(FRecord, FCursor->RecordIDOffset(), NewRecordID);
  StoreBookmarkFlag(FRecord, FCursor->RecordIDOffset(), uint8_t(bfInserted));
  return FRecord;
}

void TTolvanCursorInsert::WriteRecord() {
  StartRecord();
  for (const TValue& V : FValues) {
    switch (V.Kind) {
    case TValue::Null:
      FCursor->SetFieldNative(V.FieldNo, nullptr, FRecord);
      break;
    case TValue::Bytes:
      FCursor->SetFieldNative(V.FieldNo, V.Data, FRecord);
      break;
    case TValue::Text:
      FText.assign(size_t(V.Size) + 1, '\0');
      if (V.Chars)
        std::memcpy(FText.data(), V.Chars, std::min(V.Length, size_t(V.Size)));
      FCursor->SetFieldNative(V.FieldNo, FText.data(), FRecord);
      break;
    }
  }
}

void TTolvanCursorInsert::Post() {
  FCursor->SetRecordBuffer(FRecord);
  try {
    FCursor->PostRecord(true);
  } catch (const ETolvanException&) {
    throw;
  } catch (...) {
    DatabaseError("Error inserting record: " + CurrentExceptionMessage());
  }
  if (FCursor->LastErrorCode() != 0) {
    if (FCursor->LastEngineError())
      std::rethrow_exception(FCursor->LastEngineError());
    DatabaseError(FCursor->LastErrorText());
  }
  FPosted = true;
}

uint8_t* TTolvanCursorInsert::ResumeRecord() noexcept {
  FStarted = true;
  FPosted = false;
  return FRecord;
}

int64_t TTolvanCursorInsert::PostRecords(std::span<uint8_t* const> Records) {
  const int64_t Stored = FCursor->PostRecords(Records);
  if (Stored > 0) {
    FStarted = false;
    FPosted = true;
  }
  return Stored;
}

void TTolvanCursorInsert::CancelRecord() noexcept {
  if (!FOpen || !FStarted || FPosted)
    return;
  FStarted = false;
  try {
    FCursor->SetRecordBuffer(FRecord);
    FCursor->CancelRecord(true);
  } catch (...) {
  }
}

void TTolvanCursorInsert::Close() {
  if (!FOpen || (FStarted && !FPosted)) {
    Abandon();
    return;
  }
  FOpen = false;
  FStarted = false;
  FPosted = false;
  std::exception_ptr Failure;
  try {
    FCursor->CloseTable();
  } catch (...) {
    Failure = std::current_exception();
  }
  // The session may go with its database before the next run sets it again.
  FCursor->SetSession(nullptr);
  try {
    FTable.SetDatabaseUse(durTableOperation, false);
  } catch (...) {
    if (!Failure)
      Failure = std::current_exception();
  }
  if (Failure)
    std::rethrow_exception(Failure);
}

void TTolvanCursorInsert::Abandon() noexcept {
  if (FCursor && FCursor->Opened()) {
    if (FStarted && !FPosted) {
      try {
        FCursor->SetRecordBuffer(FRecord);
        FCursor->CancelRecord(true);
      } catch (...) {
      }
    }
    try {
      FCursor->CloseTable();
    } catch (...) {
    }
  }
  if (FCursor)
    FCursor->SetSession(nullptr);
  FOpen = false;
  FStarted = false;
  FPosted = false;
  try {
    FTable.SetDatabaseUse(durTableOperation, false);
  } catch (...) {
  }
}

} // namespace tolvan
