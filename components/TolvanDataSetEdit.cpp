// TolvanDataSetEdit.cpp: editing of TTolvanDataSet: the framework's insert, edit, post, cancel
// and delete carried to the cursor, with the database component's record events around them.
#include <cstring>
#include <exception>

#include "classlib/DBConsts.h"
#include "classlib/Format.h"
#include "classlib/SysUtils.h"
#include "components/TolvanDataSet.h"
#include "foundation/TolvanExcept.h"
#include "schema/TolvanRecordBuffer.h"
#include "storage/TolvanDatabaseData.h"

namespace tolvan {

namespace {

constexpr std::string_view SNotOpened = "Dataset is not opened";
constexpr std::string_view SNotInsertOrEdit = "Dataset is not in insert or edit mode";
constexpr std::string_view SReadOnly = "Dataset is in read only mode";

// Every dataset refusal that carries its own error code goes through here as an ETolvanException
// with that code and message.
[[noreturn]] void Raise(int32_t Code, std::string_view Message) {
  throw ETolvanException::Create(Code, Message);
}

// A write the cursor refused with the engine's own exception raises that exception, as the same
// refusal does on the batch path; any other refusal is the dataset's error with the cursor's text.
[[noreturn]] void RaiseCursorRefusal(const TTolvanCursor& Cursor, const std::string& Text) {
  // A stored engine exception wins over the text, so the caller sees the engine's own exception
  // type and message rather than a generic database error.
  if (Cursor.LastEngineError())
    std::rethrow_exception(Cursor.LastEngineError());
  DatabaseError(Text);
}

// Clears value arrays when the operation ends, however it ends.
class TValueRelease {
public:
  // The arrays are held by value, and each flag decides on its own whether that array's variants
  // are cleared, so one guard can cover new values, old values or both.
  TValueRelease(TTolvanArrayOfTTolvanVariant A, bool ReleaseA, TTolvanArrayOfTTolvanVariant B,
                bool ReleaseB) noexcept
      : FA(A), FB(B), FReleaseA(ReleaseA), FReleaseB(ReleaseB) {}
  // Runs on every exit from the enclosing scope: normal return, a DatabaseError raised by an
  // aborting Before handler, or a cursor exception. Captured values therefore never outlive the
  // operation.
  ~TValueRelease() {
    if (FReleaseA)
      for (TTolvanVariant* V : FA)
        V->Clear();
    if (FReleaseB)
      for (TTolvanVariant* V : FB)
        V->Clear();
  }
  TValueRelease(const TValueRelease&) = delete;
  TValueRelease& operator=(const TValueRelease&) = delete;

private:
  TTolvanArrayOfTTolvanVariant FA, FB;
  bool FReleaseA, FReleaseB;
};

} // namespace

// --- record events -----------------------------------------------------------------------------

bool TTolvanDataSet::HasBeforeInsertRecordEvent() const noexcept {
  // Each of these checks is true only when a database component is attached and it has the
  // matching handler. Callers use them to skip capturing values when no event will read them.
  return FDatabase && FDatabase->BeforeInsertRecord();
}
bool TTolvanDataSet::HasAfterInsertRecordEvent() const noexcept {
  return FDatabase && FDatabase->AfterInsertRecord();
}
bool TTolvanDataSet::HasBeforeUpdateRecordEvent() const noexcept {
  return FDatabase && FDatabase->BeforeUpdateRecord();
}
bool TTolvanDataSet::HasAfterUpdateRecordEvent() const noexcept {
  return FDatabase && FDatabase->AfterUpdateRecord();
}
bool TTolvanDataSet::HasBeforeDeleteRecordEvent() const noexcept {
  return FDatabase && FDatabase->BeforeDeleteRecord();
}
bool TTolvanDataSet::HasAfterDeleteRecordEvent() const noexcept {
  return FDatabase && FDatabase->AfterDeleteRecord();
}
bool TTolvanDataSet::HasBeforeExecuteSQLEvent() const noexcept {
  return FDatabase && FDatabase->BeforeExecuteSQL();
}
bool TTolvanDataSet::HasAfterExecuteSQLEvent() const noexcept {
  return FDatabase && FDatabase->AfterExecuteSQL();
}

// Events still get a name when no cursor is attached.
AnsiString TTolvanDataSet::EventTableName() const {
  return FCursor ? FCursor->TableName() : AnsiString("Unknown table");
}

// --- editing -----------------------------------------------------------------------------------

void TTolvanDataSet::InitNewRecord(uint8_t* Buffer) {
  // The record-id slot gets NewRecordID and the bookmark flag bfInserted, at the cursor's
  // record-id offset. Later code that loads the id from this buffer can then tell a new record
  // from a stored one.
  TDataSet::InitNewRecord(Buffer);
  StoreRecordID(Buffer, FCursor->RecordIDOffset(), NewRecordID);
  StoreBookmarkFlag(Buffer, FCursor->RecordIDOffset(), uint8_t(bfInserted));
}

void TTolvanDataSet::BeginInsertRecord() {
  // On a read-only dataset or with no cursor, this does nothing and raises nothing.
  if (!FReadOnly && FCursor)
    FCursor->InsertRecordHook();
}

void TTolvanDataSet::EditRecord() {
  // Read-only returns quietly here. PostRecord and DeleteRecord raise for the same condition.
  if (FReadOnly)
    return;
  if (!FCursor)
    RaiseNil(10065);
  uint8_t* Active = ActiveBuffer();
  if (!Active)
    RaiseNil(10067);
  // The cursor must hold the active buffer and be positioned on that record's stored id before the
  // engine edits it.
  FCursor->SetRecordBuffer(Active);
  FCursor->SetPosition(LoadRecordID(Active, FCursor->RecordIDOffset()));
  try {
    FCursor->EditRecord();
  } catch (...) {
    // Any exception from the cursor's edit becomes a database error that keeps the original
    // message.
    DatabaseError("Error editing record: " + CurrentExceptionMessage());
  }
  const int32_t Code = FCursor->LastErrorCode();
  if (Code == -9)
    DatabaseError("Cannot update record in temporary mode");
  // Any other non-zero code leaves without taking a snapshot or capturing old values.
  if (Code != 0)
    return;
  // The snapshot is RecordSize bytes of the active buffer. PostRecord hands it to the cursor as
  // the before image.
  uint8_t* Copy = FCursor->AllocRecordBuffer();
  std::memcpy(Copy, Active, size_t(FCursor->RecordSize()));
  // The cursor's before image is detached first if it is the edit copy about to be replaced.
  if (FCursor->BeforeImage() == FEditCopy)
    FCursor->SetBeforeImage(nullptr);
  SetEditCopy(Copy);
  // Old values are captured only when an update event will read them. CancelRecord, or
  // PostRecord's guard, clears them.
  if (HasBeforeUpdateRecordEvent() || HasAfterUpdateRecordEvent())
    CaptureValues(FOldValues);
}

void TTolvanDataSet::CancelRecord() {
  if (!FCursor)
    RaiseNil(10066);
  // Only an edit with update events captured old values, so only that case has any to release.
  if (State() == dsEdit && (HasBeforeUpdateRecordEvent() || HasAfterUpdateRecordEvent()))
    ReleaseValues(FOldValues);
  if (FEditCopy && FCursor->BeforeImage() == FEditCopy)
    FCursor->SetBeforeImage(nullptr);
  SetEditCopy(nullptr);
  FCursor->SetRecordBuffer(CurrentRecordBuffer());
  // The cursor is pointed at the current buffer first, so the cancel acts on the record being
  // shown.
  FCursor->CancelRecord(State() == dsInsert);
}

void TTolvanDataSet::PostRecord() {
  if (!Active())
    Raise(10029, SNotOpened);
  if (State() != dsInsert && State() != dsEdit)
    Raise(10030, SNotInsertOrEdit);
  if (FReadOnly)
    Raise(10032, SReadOnly);
  if (!FCursor)
    RaiseNil(10048);
  const bool Inserting = State() == dsInsert;
  const bool InsertEvent = HasBeforeInsertRecordEvent() || HasAfterInsertRecordEvent();
  const bool UpdateEvent = HasBeforeUpdateRecordEvent() || HasAfterUpdateRecordEvent();
  // For example, an insert whose only handler is AfterInsert clears FNewValues on exit and leaves
  // FOldValues alone. An update with either update handler clears both.
  TValueRelease Release(FNewValues, Inserting ? InsertEvent : UpdateEvent, FOldValues,
                        !Inserting && UpdateEvent);
  FCursor->SetRecordBuffer(CurrentRecordBuffer());
  // The cursor sees the pre-edit bytes through the edit copy. An insert has no copy.
  if (!Inserting)
    FCursor->SetBeforeImage(FEditCopy);
  if (Inserting ? InsertEvent : UpdateEvent)
    CaptureValues(FNewValues);
  bool Abort = false;
  // A Before handler can set Abort. The post then stops before anything is stored, and the guard
  // still clears the values.
  if (Inserting && HasBeforeInsertRecordEvent()) {
    FDatabase->FireBeforeInsertRecord(FEventSender, EventTableName(), FNewValues, Abort);
    if (Abort)
      DatabaseError("Insert record is blocked by database event", this);
  } else if (!Inserting && HasBeforeUpdateRecordEvent()) {
    FDatabase->FireBeforeUpdateRecord(FEventSender, EventTableName(), FOldValues, FNewValues,
                                      Abort);
    if (Abort)
      DatabaseError("Update record is blocked by database event", this);
  }
  // The handlers may have moved the cursor's buffer.
  FCursor->SetRecordBuffer(CurrentRecordBuffer());
  if (!Inserting)
    FCursor->SetBeforeImage(FEditCopy);
  try {
    FCursor->PostRecord(Inserting);
  } catch (const ETolvanException&) {
    // The engine's own exceptions pass through unchanged. Any other exception is wrapped with an
    // insert or update prefix.
    throw;
  } catch (...) {
    DatabaseError((Inserting ? "Error inserting record: " : "Error updating record: ") +
                  CurrentExceptionMessage());
  }
  const int32_t Code = FCursor->LastErrorCode();
  // On a refused update the edit copy is kept, so a retried post still has its before image.
  if (!Inserting && Code == 0) {
    // The cursor never keeps a buffer that is about to be freed.
    FCursor->SetBeforeImage(nullptr);
    SetEditCopy(nullptr);
  }
  if (Code != 0)
    RaiseCursorRefusal(*FCursor, FCursor->LastErrorText());
  FRecordReady = true;
  // The record is stored: a failing After event must not leave the dataset editing it, so its
  // exception waits until the framework has finished the post.
  try {
    if (Inserting && HasAfterInsertRecordEvent()) {
      // CaptureValues resets FModifiedValues, and field writes set it. A Before handler that
      // changed fields therefore makes the After event see the values actually stored.
      if (FModifiedValues)
        CaptureValues(FNewValues);
      FDatabase->FireAfterInsertRecord(FEventSender, EventTableName(), FNewValues);
    } else if (!Inserting && HasAfterUpdateRecordEvent()) {
      if (FModifiedValues)
        CaptureValues(FNewValues);
      FDatabase->FireAfterUpdateRecord(FEventSender, EventTableName(), FOldValues, FNewValues);
    }
  } catch (...) {
    // The exception is kept here and rethrown by PostRecordAndKey.
    FPostFailure = std::current_exception();
  }
}

void TTolvanDataSet::PostRecordAndKey() {
  // A failure left over from an earlier post is cleared first, so it can never be rethrown here.
  FPostFailure = nullptr;
  TDataSet::PostRecordAndKey();
  // std::exchange empties the member as it reads it, so each stored failure is rethrown at most
  // once.
  if (std::exception_ptr Failure = std::exchange(FPostFailure, nullptr))
    std::rethrow_exception(Failure);
}

void TTolvanDataSet::AddRecord(uint8_t* Buffer) {
  if (!Active())
    Raise(10075, SNotOpened);
  if (State() != dsInsert)
    Raise(10076, SNotInsertOrEdit);
  if (FReadOnly)
    Raise(10077, SReadOnly);
  if (!FCursor)
    RaiseNil(10078);
  const bool InsertEvent = HasBeforeInsertRecordEvent() || HasAfterInsertRecordEvent();
  // Only new values are captured here. Old values are never touched.
  TValueRelease Release(FNewValues, InsertEvent, FOldValues, false);
  FCursor->SetRecordBuffer(Buffer);
  if (InsertEvent)
    CaptureValues(FNewValues);
  if (HasBeforeInsertRecordEvent()) {
    bool Abort = false;
    FDatabase->FireBeforeInsertRecord(FEventSender, EventTableName(), FNewValues, Abort);
    if (Abort)
      DatabaseError("Insert record is blocked by database event", this);
    // The handler may have moved the buffer, so the cursor is given it again before the post.
    FCursor->SetRecordBuffer(Buffer);
  }
  // There is no try here: whatever the cursor's post throws reaches the caller unchanged.
  FCursor->PostRecord(true);
  const int32_t Code = FCursor->LastErrorCode();
  if (Code == -1)
    DatabaseError(Format("Error adding record, table name = %s, InMemory = %s, Temporary = %s",
                         FCursor->TableName(), FCursor->InMemory() ? "-1" : "0",
                         FCursor->Temporary() ? "-1" : "0"));
  // Any other refusal too: the row must not vanish unseen.
  if (Code != 0)
    RaiseCursorRefusal(*FCursor, FCursor->LastErrorText());
  FRecordReady = true;
  // Unlike PostRecord, an exception from this After handler propagates straight away, after the
  // row is stored.
  if (HasAfterInsertRecordEvent()) {
    if (FModifiedValues)
      CaptureValues(FNewValues);
    FDatabase->FireAfterInsertRecord(FEventSender, EventTableName(), FNewValues);
  }
}

void TTolvanDataSet::DeleteRecord() {
  if (!Active())
    Raise(10068, SNotOpened);
  if (FReadOnly)
    Raise(10069, SReadOnly);
  if (!FCursor)
    RaiseNil(10070);
  uint8_t* Active = ActiveBuffer();
  if (!Active)
    RaiseNil(10071);
  // A pending edit is cancelled first, so its snapshot and old values are released before the
  // stored row is deleted.
  if (State() == dsEdit)
    Cancel();
  const bool DeleteEvent = HasBeforeDeleteRecordEvent() || HasAfterDeleteRecordEvent();
  TValueRelease Release(FOldValues, DeleteEvent, FNewValues, false);
  FCursor->SetRecordBuffer(Active);
  if (DeleteEvent)
    CaptureValues(FOldValues);
  if (HasBeforeDeleteRecordEvent()) {
    bool Abort = false;
    FDatabase->FireBeforeDeleteRecord(FEventSender, EventTableName(), FOldValues, Abort);
    if (Abort)
      DatabaseError("Delete record is blocked by database event", this);
  }
  // The buffer is given again in case the Before handler moved it.
  FCursor->SetRecordBuffer(Active);
  try {
    FCursor->DeleteRecord();
  } catch (const ETolvanException&) {
    throw;
  } catch (...) {
    DatabaseError("Error deleting record: " + CurrentExceptionMessage());
  }
  // Each non-zero case raises, so no case falls through into the next. -3 adds a prefix to the
  // cursor's text and still prefers the engine's exception.
  switch (FCursor->LastErrorCode()) {
  case 0:
    break;
  case -10:
    DatabaseError("Cannot delete record in temporary mode");
  case -3:
    RaiseCursorRefusal(*FCursor, "Error deleting record: " + FCursor->LastErrorText());
  case -5:
    DatabaseError("Error deleting record - record was modified by other process");
  case -7:
    DatabaseError("Error deleting record - record was deleted by other process");
  default:
    RaiseCursorRefusal(*FCursor, FCursor->LastErrorText());
  }
  // Set only once the delete has succeeded, before the After event runs.
  FPositionChanged = true;
  if (HasAfterDeleteRecordEvent())
    FDatabase->FireAfterDeleteRecord(FEventSender, EventTableName(), FOldValues);
}

// --- whole-table operations --------------------------------------------------------------------

void TTolvanDataSet::EmptyTable() {
  if (!Active())
    Raise(11304, SNotOpened);
  if (FReadOnly)
    Raise(11305, SReadOnly);
  if (!FCursor)
    RaiseNil(11306);
  // The dataset moves to its first record, and the cursor is handed that buffer before every row
  // is deleted.
  First();
  FCursor->SetRecordBuffer(CurrentRecordBuffer());
  FCursor->DeleteAllRecords();
}

void TTolvanDataSet::UpdateAllRecords(const TStringList& FieldNames,
                                      std::span<TTolvanVariant* const> Values) {
  if (!Active())
    Raise(11463, SNotOpened);
  if (FReadOnly)
    Raise(11464, SReadOnly);
  if (!FCursor)
    RaiseNil(11465);
  // Same preparation as EmptyTable: first record, then the cursor gets the current buffer.
  First();
  FCursor->SetRecordBuffer(CurrentRecordBuffer());
  FCursor->UpdateAllRecords(FieldNames, Values, false);
}

void TTolvanDataSet::BeginTableUse() {
  // CheckActive raises on a closed dataset before the cursor is checked. These two share error
  // code 11306 with EmptyTable.
  CheckActive();
  if (!FCursor)
    RaiseNil(11306);
  FCursor->BeginTableUse();
}

void TTolvanDataSet::EndTableUse() {
  CheckActive();
  if (!FCursor)
    RaiseNil(11306);
  FCursor->EndTableUse();
}

} // namespace tolvan
