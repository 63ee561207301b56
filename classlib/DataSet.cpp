/*
 * Implements the base dataset: its state machine, three record buffers, field creation and binding
 * against field definitions, navigation, editing, bookmarks, and event delivery to linked data
 * sources. A record is fetched into the spare buffer and swapped with the shown one only on
 * success, so a failed fetch keeps the shown record. Opening and closing call the engine steps in
 * a fixed order. When a step fails they still free the buffers and end inactive, reporting cleanup
 * failures or collecting them into an exception_ptr that is rethrown at the end. Default fields
 * made at open may be parked at close and reused at the next open while they still match their
 * definitions. The engine hooks here have default bodies that report no data, no records and no
 * matches.
 */
#include "classlib/DataSet.h"

#include <cstring>
#include <memory>

#include "classlib/ByteOrder.h"
#include "classlib/DataLinks.h"
#include "classlib/Format.h"
#include "classlib/Strings.h"

namespace tolvan {

TDataSet::TDataSet() : FFields(this), FFieldDefs(std::make_unique<TFieldDefs>(this)) {}

TDataSet::~TDataSet() {
  // Only after a teardown that could not finish: release without calling hooks or links.
  for (TDataSource* Source : FDataSources)
    Source->FDataSet = nullptr;
  FDataSources.clear();
  FFields.DetachAll();
}

void TDataSet::CheckInactive() const {
  if (Active())
    DatabaseError(DBConsts::SDataSetOpen, this);
}

void TDataSet::CheckActive() const {
  if (!Active())
    DatabaseError(DBConsts::SDataSetClosed, this);
}

// Default body: no field data is available, so the result is false and Buffer is untouched.
bool TDataSet::ReadFieldData(const TField& Field, void* Buffer) {
  (void)Field;
  (void)Buffer;
  return false;
}

// Refuses outside a state where fields may be written, then only validates the buffer; nothing is
// stored here.
void TDataSet::WriteFieldData(TField& Field, const void* Buffer) {
  if (!CanWriteFields(FState))
    DatabaseError(DBConsts::SNotEditing, this);
  Field.Validate(Buffer);
}

// With ToNative, the record form at Source becomes the native form at Dest; otherwise the native
// form at Source is converted back into the record form at Dest.
void TDataSet::ConvertFieldData(const TField& Field, const void* Source, void* Dest,
                                bool ToNative) {
  const TFieldType Type = Field.DataType();
  switch (Type) {
  case ftDate:
  case ftTime:
  case ftDateTime:
    // Date and time values sit in the record as a little-endian double and are converted through
    // DateTimeToNative and NativeToDateTime.
    if (ToNative)
      DateTimeToNative(Type, LoadLE<double>(Source), Dest);
    else
      StoreLE(Dest, NativeToDateTime(Type, Source));
    return;
  case ftWideString:
    // The native form points into the value, which outlives the write it is made for.
    if (ToNative) {
      StoreLE(Dest, static_cast<const WideString*>(Source)->c_str());
    } else {
      // A null pointer in the native form reads back as an empty string.
      const char16_t* Text = LoadLE<const char16_t*>(Source);
      static_cast<WideString*>(Dest)->assign(Text ? Text : u"");
    }
    return;
  default:
    // Every other type is a raw copy of exactly DataSize bytes in either direction.
    std::memcpy(Dest, Source, static_cast<size_t>(Field.DataSize()));
    return;
  }
}

std::unique_ptr<TStream> TDataSet::OpenBlobStream(TField& Field, TBlobStreamMode Mode) {
  (void)Mode;
  // The default has no BLOB support: it reports SNoBlobStream with the field's display name
  // through DatabaseError, whatever the mode.
  DatabaseError(Format(DBConsts::SNoBlobStream, Field.DisplayName()), this);
}

bool TDataSet::IsIndexField(const TField& Field) {
  (void)Field;
  return false;
}

// --- State -----------------------------------------------------------------------------------

void TDataSet::SetState(TDataSetState Value) {
  // Setting the current state again sends no event and keeps Modified. A real change clears
  // Modified before deUpdateState is sent.
  if (FState == Value)
    return;
  FState = Value;
  FModified = false;
  DataEvent(deUpdateState);
}

// Switches state without an event and without touching Modified. The old state is returned so the
// caller can put it back, as CalculateFields does.
TDataSetState TDataSet::SetTempState(TDataSetState Value) noexcept {
  const TDataSetState Old = FState;
  FState = Value;
  return Old;
}

void TDataSet::ReadFieldDefs() {
  // With a cursor already open, the definitions are loaded directly and nothing is opened or
  // closed.
  if (HasCursor()) {
    LoadFieldDefs();
    return;
  }
  // Only the definitions are wanted: open the cursor for them and close it again.
  try {
    OpenEngineCursor(true);
  } catch (...) {
    // A failing close is only reported, so the open failure is the one that propagates.
    try {
      CloseEngineCursor();
    } catch (...) {
      ReportException(std::current_exception());
    }
    throw;
  }
  CloseEngineCursor();
}

// --- Open and close ----------------------------------------------------------------------------

void TDataSet::SetActive(bool Value) {
  if (Value)
    DoOpen();
  else
    DoClose();
}

void TDataSet::DoOpen() {
  if (Active())
    return;
  Fire(FBeforeOpen);
  // Decided before the cursor opens: only a dataset with no persistent fields gets fields created
  // at open and destroyed at close.
  FDefaultFields = FFields.Count() == 0;
  try {
    OpenEngineCursor(false);
    // On this path neither AfterOpen nor deUpdateState fires and the state stays inactive.
    if (!HasCursor()) {
      // The dataset chose to stay closed without an error.
      CloseEngineCursor();
      std::exception_ptr Failure;
      FreeBuffers(Failure);
      if (Failure)
        std::rethrow_exception(Failure);
      return;
    }
    OpenBuffers();
    FState = dsBrowse;
    FModified = false;
    // The state is set to browse before the first fetch, so hooks called during MoveToFirst see an
    // open dataset.
    MoveToFirst();
  } catch (...) {
    std::exception_ptr Failure = std::current_exception();
    // The state returns to inactive first, so cleanup below runs against a closed dataset. Cleanup
    // failures are reported and the open failure is rethrown.
    FState = dsInactive;
    FModified = false;
    try {
      CloseEngineCursor();
    } catch (...) {
      ReportException(std::current_exception());
    }
    std::exception_ptr Leftover;
    FreeBuffers(Leftover);
    if (Leftover)
      ReportException(Leftover);
    SetEmpty();
    std::rethrow_exception(Failure);
  }
  DataEvent(deUpdateState);
  Fire(FAfterOpen);
}

void TDataSet::OpenBuffers() {
  // A negative size is refused. A size of 0 still yields real buffers, because NewRecordBuffer
  // allocates one byte more than the size.
  FRecordBufferSize = RecordBufferSize();
  if (FRecordBufferSize < 0)
    DatabaseError(DBConsts::SInvalidFieldSize, this);
  FShown = NewRecordBuffer();
  FSpare = NewRecordBuffer();
  FTemp = NewRecordBuffer();
}

void TDataSet::FreeBuffers(std::exception_ptr& Failure) noexcept {
  // Each slot is nulled before its buffer is disposed, so a throwing dispose leaves no dangling
  // pointer and a second call skips the slot.
  for (uint8_t** Slot : {&FTemp, &FSpare, &FShown}) {
    uint8_t* Buffer = *Slot;
    if (!Buffer)
      continue;
    *Slot = nullptr;
    KeepFirstFailure(Failure, [&] { DisposeRecordBuffer(Buffer); });
  }
  // FCalcBuffer may point into a buffer just freed, so it is cleared too.
  FCalcBuffer = nullptr;
}

void TDataSet::DoClose() {
  // FClosing stops a nested close, for example one started by a hook, from running the sequence
  // twice.
  if (!Active() || FClosing)
    return;
  // During destruction the BeforeClose and AfterClose handlers are skipped.
  const bool Destroying = (ComponentState() & csDestroying) != 0;
  if (!Destroying)
    Fire(FBeforeClose);
  FClosing = true;
  std::exception_ptr Failure;
  try {
    CloseEngineCursor();
  } catch (...) {
    Failure = std::current_exception();
  }
  // Buffers are freed even when the cursor failed to close. CloseEngineCursor already freed them
  // on success, so this call then finds empty slots.
  FreeBuffers(Failure);
  FClosing = false;
  SetEmpty();
  // SetState clears Modified and sends deUpdateState to the sources. A failure there is kept
  // rather than thrown.
  KeepFirstFailure(Failure, [&] { SetState(dsInactive); });
  // Ensures the state is inactive whatever SetState did.
  FState = dsInactive;
  if (!Destroying) {
    KeepFirstFailure(Failure, [&] { Fire(FAfterClose); });
  }
  if (Failure)
    std::rethrow_exception(Failure);
}

void TDataSet::SetEmpty() noexcept {
  // An empty position: no record, both BOF and EOF, and no engine record current.
  FHasRecord = false;
  FBof = true;
  FEof = true;
  FCurrentRecord = -1;
}

void TDataSet::OpenEngineCursor(bool InfoQuery) {
  if (InfoQuery)
    LoadFieldDefs();
  else
    OpenData();
}

void TDataSet::OpenData() {
  // The definitions are marked out of date so Update reloads them for this open.
  FFieldDefs->SetUpdated(false);
  FFieldDefs->Update();
  if (FDefaultFields)
    CreateFields();
  // Fields are bound after any default fields exist, so every field is mapped to its definition.
  BindFields(true);
}

void TDataSet::CloseEngineCursor() {
  std::exception_ptr Failure;
  try {
    // A CloseData failure is held until the buffers are freed, then rethrown.
    CloseData();
  } catch (...) {
    Failure = std::current_exception();
  }
  FreeBuffers(Failure);
  if (Failure)
    std::rethrow_exception(Failure);
}

void TDataSet::CloseData() {
  BindFields(false);
  if (FDefaultFields)
    DestroyFields();
}

void TDataSet::BeforeDestruction() {
  std::exception_ptr Failure;
  try {
    // SetActive(false) ends inactive even when it raises. The block below forces that if the
    // dataset is still active.
    SetActive(false);
  } catch (...) {
    Failure = std::current_exception();
  }
  // Close ends inactive even when it failed; make sure of it before the sources hear.
  if (Active()) {
    FreeBuffers(Failure);
    SetEmpty();
    FState = dsInactive;
  }
  // Each pass detaches the last source. The loop ends only when SetDataSet(nullptr) has taken
  // every source out of FDataSources.
  while (!FDataSources.empty()) {
    KeepFirstFailure(Failure, [&] { FDataSources.back()->SetDataSet(nullptr); });
  }
  KeepFirstFailure(Failure, [&] { TComponent::BeforeDestruction(); });
  if (Failure)
    std::rethrow_exception(Failure);
}

// --- Fields ------------------------------------------------------------------------------------

// The fields parked at the last close are the owner's last components again, in order, with
// what CreateField sets; false, with nothing changed, when any does not fit its definition or
// the owner would hear them come.
bool TDataSet::TakeBackFieldsAtOnce() {
  const size_t Count = size_t(FFieldDefs->Count());
  // Parked fields are taken back at once only if their count matches the definitions, the dataset
  // has no fields, and it is neither loading nor designing.
  if (Count == 0 || FParkedFields.size() != Count || FFields.Count() != 0 ||
      (ComponentState() & (csLoading | csDesigning)) != 0 || !FieldTransitQuiet())
    return false;
  // Every parked field is checked before any is moved, so a false result leaves the parked list
  // and the fields unchanged.
  for (size_t I = 0; I < Count; ++I) {
    const TFieldDef& Def = FFieldDefs->Items(int32_t(I));
    const TField* Field = FParkedFields[I].get();
    // A size to set takes the field-by-field way, which checks it.
    if (!Field || Field->DataType() != Def.DataType() || Field->FieldName() != Def.Name() ||
        (Field->Size() != Def.Size() && Field->HasSize()))
      return false;
  }
  // Storage is reserved before the first field moves, so the push_backs into FList below need no
  // new allocation.
  FFields.FList.reserve(Count);
  ReserveComponents(Count);
  for (size_t I = 0; I < Count; ++I) {
    const TFieldDef& Def = FFieldDefs->Items(int32_t(I));
    // Ownership passes from the parked list to the owner and the field list.
    TField* Field = FParkedFields[I].release();
    Field->SetRequired(Def.Required());
    Field->SetFieldNo(Def.FieldNo());
    Field->FDataSet = this;
    FFields.FList.push_back(Field);
    AdoptComponentQuietly(Field);
  }
  FParkedFields.clear();
  return true;
}

// Parks every field at once when all are default fields nobody changed and the owner's last
// components in list order, and the owner would not hear them go; false, with nothing changed,
// otherwise.
bool TDataSet::ParkFieldsAtOnce() noexcept {
  const size_t Count = FFields.FList.size();
  if (Count == 0 || !FieldTransitQuiet() || !ComponentsEndWith(FFields.FList))
    return false;
  for (const TField* Field : FFields.FList)
    if (Field->Owner() != this || !Field->Untouched())
      return false;
  FreeParkedFields();
  try {
    FParkedFields.reserve(Count);
  } catch (...) {
    return false;
  }
  ReleaseLastComponentsQuietly(Count);
  for (TField* Field : FFields.FList) {
    Field->FDataSet = nullptr;
    Field->FFieldNo = 0;
    FParkedFields.emplace_back(Field);
  }
  FFields.FList.clear();
  return true;
}

void TDataSet::CreateFields() {
  // Otherwise fields are made one by one. A parked field is reused only at the same position and
  // with the same type and name. For example, with three parked fields and four definitions where
  // the third no longer matches, fields 0 and 1 are reused, the third and fourth are newly
  // created, and the unused third parked field is freed when KeepStorage goes out of scope.
  if (TakeBackFieldsAtOnce())
    return;
  std::vector<TComponentPtr<TField>> Parked;
  Parked.swap(FParkedFields);
  // Whatever is not taken back is freed; the list's storage stays for the next close.
  struct TKeepStorage {
    std::vector<TComponentPtr<TField>>& Taken;
    std::vector<TComponentPtr<TField>>& Kept;
    ~TKeepStorage() {
      Taken.clear();
      if (Kept.empty())
        Kept.swap(Taken);
    }
  } KeepStorage{Parked, FParkedFields};
  for (int32_t I = 0; I < FFieldDefs->Count(); ++I) {
    const TFieldDef& Def = FFieldDefs->Items(I);
    TComponentPtr<TField>* Slot = size_t(I) < Parked.size() ? &Parked[size_t(I)] : nullptr;
    // A null slot is a gap left by DestroyFields where a field not owned by this dataset stood.
    if (!Slot || !*Slot || (*Slot)->DataType() != Def.DataType() ||
        (*Slot)->FieldName() != Def.Name()) {
      Def.CreateField(this);
      continue;
    }
    // The steps of CreateField, on the field it would have made; its name is the definition's
    // already.
    TField* Field = Slot->get();
    // InsertComponent runs before the release, so a throwing insert leaves the field in Parked,
    // and KeepStorage frees it.
    InsertComponent(Field);
    Slot->release();
    try {
      Field->SetSize(Def.Size());
      Field->SetRequired(Def.Required());
      Field->SetFieldNo(Def.FieldNo());
      Field->SetDataSet(this);
    } catch (...) {
      // The slot is already released, so the field is freed here exactly once.
      Field->Free();
      throw;
    }
  }
}

void TDataSet::DestroyFields() {
  // Nothing is parked while the dataset is being destroyed.
  bool Park = (ComponentState() & csDestroying) == 0;
  if (Park && ParkFieldsAtOnce())
    return;
  if (Park) {
    FreeParkedFields();
    try {
      FParkedFields.reserve(size_t(FFields.Count()));
    } catch (...) {
      // Without room for the parked list, every owned field is freed instead.
      Park = false;
    }
  }
  std::exception_ptr Failure;
  // From the end: each field leaves the list as it goes.
  while (FFields.Count() > 0) {
    TField& Field = FFields[FFields.Count() - 1];
    // A field owned by something else only leaves the list; it is neither freed nor parked.
    if (Field.Owner() != this) {
      Field.FDataSet = nullptr;
      FFields.Remove(&Field);
      continue;
    }
    if (!Park || !Field.Untouched()) {
      Field.Free();
      continue;
    }
    // As Free would: the owner hears the field leave, then it leaves the list.
    KeepFirstFailure(Failure, [&] { RemoveComponent(&Field); });
    FFields.Remove(&Field);
    Field.FDataSet = nullptr;
    Field.FFieldNo = 0;
    // The parked slot is the field's former list index. For example, with three fields, the last
    // (index 2) is removed, Count becomes 2, and it goes to slot 2. Field 1 then goes to slot 1,
    // so the parked order matches the list order.
    const size_t Position = size_t(FFields.Count());
    if (FParkedFields.size() <= Position)
      FParkedFields.resize(Position + 1);
    FParkedFields[Position].reset(&Field);
  }
  if (Failure)
    std::rethrow_exception(Failure);
}

void TDataSet::FreeParkedFields() noexcept { FParkedFields.clear(); }

void TDataSet::OwnerNotification(TComponent* Component, TOperation Operation) {
  // Fields owned by this dataset are handled here alone: a removal drops the free notification,
  // and the base class never sees them.
  if (Component && Component->Owner() == this && dynamic_cast<TField*>(Component)) {
    if (Operation == opRemove)
      RemoveFreeNotification(Component);
    return;
  }
  TComponent::OwnerNotification(Component, Operation);
}

void TDataSet::BindFields(bool Binding) {
  // The calculated-field area and the lookup count are rebuilt from zero on every binding.
  FCalcFieldsSize = 0;
  FLookupFieldCount = 0;
  int32_t CalcNo = 0;
  // Many fields find their definitions through an index of the names, not one search each.
  constexpr int32_t ShortList = 16;
  std::unique_ptr<TAnsiTextIndex> Names;
  // Made at the first search, so that a list bound as last time makes none.
  const auto Search = [&](std::string_view Name) {
    // The name index is built only when both lists exceed 16 entries; shorter lists search the
    // definitions one name at a time.
    if (!Names && FFields.Count() > ShortList && FFieldDefs->Count() > ShortList) {
      Names = std::make_unique<TAnsiTextIndex>(size_t(FFieldDefs->Count()));
      for (int32_t I = 0; I < FFieldDefs->Count(); ++I)
        Names->Add(FFieldDefs->Items(I).Name(), I);
    }
    return Names ? Names->Find(Name) : FFieldDefs->IndexOf(Name);
  };
  // Case-insensitive equality is an equivalence: a name equal to the definition found last time
  // for the slot finds, over the same definitions, that definition first again.
  const bool SameDefs = Binding && FieldDefsAsLastBound();
  if (Binding)
    FBoundFields.resize(size_t(FFields.Count()));
  for (int32_t I = 0; I < FFields.Count(); ++I) {
    TField& Field = FFields[I];
    if (!Binding) {
      // Unbinding only resets the offsets of non-data fields; FieldNo and the recorded bindings
      // stay.
      if (Field.FieldKind() != fkData)
        Field.SetOffset(0);
      continue;
    }
    TBoundField& Bound = FBoundFields[size_t(I)];
    if (Field.FieldKind() == fkData) {
      int32_t Index = -1;
      // The binding from last time is reused only if the slot still holds this field, the same
      // definition object at that index, and the exact name.
      if (SameDefs && Bound.Field == &Field && Bound.Index >= 0 &&
          Bound.Index < FFieldDefs->Count()) {
        const TFieldDef& Def = FFieldDefs->Items(Bound.Index);
        if (&Def == Bound.Def && Def.Name() == Field.FieldName())
          Index = Bound.Index;
      }
      if (Index < 0) {
        // The slot is cleared before the search, so a failing search leaves no stale binding
        // behind.
        Bound = TBoundField();
        Index = Search(Field.FieldName());
        if (Index < 0)
          DatabaseError(Format(DBConsts::SFieldNotFound, Field.FieldName()), this);
        Bound = {&Field, &FFieldDefs->Items(Index), Index};
      }
      // Data fields are numbered from 1 by definition index.
      Field.SetFieldNo(Index + 1);
    } else {
      Bound = TBoundField();
      // Non-data fields get -1, -2, and so on, each with an offset into the calculated area. For
      // example, fields with DataSize 4 and 8 get offsets 0 and 5, and FCalcFieldsSize ends at 14.
      Field.SetFieldNo(-++CalcNo);
      Field.SetOffset(FCalcFieldsSize);
      // A has-value byte, then the native data.
      FCalcFieldsSize += 1 + Field.DataSize();
    }
  }
  if (!Binding)
    return;
  // Lookup fields are checked only after every offset and number is set.
  for (int32_t I = 0; I < FFields.Count(); ++I)
    if (FFields[I].Lookup()) {
      CheckLookupField(FFields[I]);
      ++FLookupFieldCount;
    }
}

namespace {

// Counts the names that NextFieldName yields from a list of field names.
int32_t FieldNameCount(std::string_view Names) noexcept {
  size_t Pos = 0;
  std::string_view Name;
  int32_t Count = 0;
  while (NextFieldName(Names, Pos, Name))
    ++Count;
  return Count;
}

} // namespace

void TDataSet::CheckLookupField(const TField& Field) const {
  const TDataSet* Source = Field.LookupDataSet();
  // The lookup is refused unless it has a source, at least one key, as many lookup keys as keys,
  // exactly one result field, and a positive DataSize.
  const int32_t Keys = FieldNameCount(Field.KeyFields());
  // The value lives in the calculated-field area: a BLOB has no room there.
  if (!Source || Keys == 0 || Keys != FieldNameCount(Field.LookupKeyFields()) ||
      FieldNameCount(Field.LookupResultField()) != 1 || Field.DataSize() <= 0)
    DatabaseError(Format(DBConsts::SLookupInfoError, Field.DisplayName()), this);
  std::vector<TField*> KeyList;
  // The own key fields are resolved through FieldByName, as GetFieldList does for each name.
  GetFieldList(KeyList, Field.KeyFields());
  // A closed lookup dataset may not know its fields yet: its Lookup checks them later.
  if (Source != this && !Source->Active())
    return;
  // The lookup dataset searches its columns, which need no field of their own.
  size_t Pos = 0;
  std::string_view Name;
  while (NextFieldName(Field.LookupKeyFields(), Pos, Name))
    if (Source->FieldDefs().IndexOf(Name) < 0 && !Source->FindField(Name))
      DatabaseError(Format(DBConsts::SFieldNotFound, Name), Source);
  Pos = 0;
  // The single result name is resolved through FieldByName on the lookup dataset.
  NextFieldName(Field.LookupResultField(), Pos, Name);
  Source->FieldByName(Name);
}

// Names are appended to List, which is not cleared first.
void TDataSet::GetFieldList(std::vector<TField*>& List, std::string_view FieldNames) const {
  size_t Pos = 0;
  std::string_view Name;
  while (NextFieldName(FieldNames, Pos, Name))
    List.push_back(&FieldByName(Name));
}

// --- Buffers -----------------------------------------------------------------------------------

uint8_t* TDataSet::Buffers(int32_t Index) const {
  if (Index < 0 || Index >= BufferCount())
    DatabaseError(Format(DBConsts::SBufferIndex, Index), this);
  return FShown;
}

// The buffer is zero-filled and one byte longer than FRecordBufferSize.
uint8_t* TDataSet::NewRecordBuffer() {
  return new uint8_t[static_cast<size_t>(FRecordBufferSize) + 1]();
}

void TDataSet::DisposeRecordBuffer(uint8_t* Buffer) { delete[] Buffer; }

void TDataSet::InitRecordBuffer(uint8_t* Buffer) {
  // Only FRecordBufferSize bytes are zeroed, not the extra byte.
  std::memset(Buffer, 0, static_cast<size_t>(FRecordBufferSize));
}

TGetResult TDataSet::FetchRecord(uint8_t* Buffer, TGetMode Mode, bool DoCheck) {
  (void)Buffer;
  (void)DoCheck;
  // Default: there are no records, so reading backward reports BOF and any other mode reports EOF.
  return Mode == gmPrior ? grBOF : grEOF;
}

void TDataSet::ReadBookmark(const uint8_t* Buffer, uint8_t* Data) {
  (void)Buffer;
  (void)Data;
}

void TDataSet::WriteBookmark(uint8_t* Buffer, const uint8_t* Data) {
  (void)Buffer;
  (void)Data;
}

// Default: every buffer is treated as the current record.
TBookmarkFlag TDataSet::ReadBookmarkFlag(const uint8_t* Buffer) {
  (void)Buffer;
  return bfCurrent;
}

void TDataSet::WriteBookmarkFlag(uint8_t* Buffer, TBookmarkFlag Flag) {
  (void)Buffer;
  (void)Flag;
}

int32_t TDataSet::CompareBookmarkIDs(const uint8_t* A, const uint8_t* B) {
  // A missing bookmark sorts after a present one: null against non-null gives 1, non-null against
  // null gives -1, and two nulls give 0.
  if (!A || !B)
    return A == B ? 0 : A ? -1 : 1;
  const int R = std::memcmp(A, B, static_cast<size_t>(FBookmarkSize));
  return R < 0 ? -1 : R > 0 ? 1 : 0;
}

// --- Cursor position ---------------------------------------------------------------------------

TGetResult TDataSet::Fetch(TGetMode Mode, bool DoCheck) {
  // Whatever the answer, the cursor may have moved off the shown record.
  FCurrentRecord = -1;
  // The fetch writes into the spare buffer, so a failure leaves the shown record intact. On
  // success the buffers swap.
  const TGetResult Result = FetchRecord(FSpare, Mode, DoCheck);
  if (Result == grOK) {
    std::swap(FShown, FSpare);
    FHasRecord = true;
    FCurrentRecord = 0;
  }
  return Result;
}

void TDataSet::UpdateCursorPos() {
  // The engine is repositioned only when it may have left the shown record. An inserted record is
  // not in the engine, so it is skipped.
  if (FCurrentRecord == 0 || !FHasRecord || FState == dsInsert)
    return;
  PositionOnRecord(FShown);
  FCurrentRecord = 0;
}

void TDataSet::Resync(bool Exact, bool Center) {
  (void)Center;
  CheckActive();
  // The current record is tried first, then the next, then the prior. With Exact, a missing
  // current record raises instead.
  if (Fetch(gmCurrent, false) != grOK) {
    if (Exact)
      DatabaseError(DBConsts::SRecordNotFound, this);
    if (Fetch(gmNext, false) != grOK && Fetch(gmPrior, false) != grOK) {
      SetEmpty();
      DataEvent(deDataSetChange);
      return;
    }
  }
  FBof = false;
  FEof = false;
  DataEvent(deDataSetChange);
}

void TDataSet::CalculateFields(uint8_t* Buffer) {
  // Returns at once when the dataset has no calculated or lookup fields.
  if (FCalcFieldsSize <= 0)
    return;
  // Computing a record changes nothing the user edited: Modified stays as it was.
  struct TRestore {
    TDataSet& DataSet;
    TDataSetState State;
    uint8_t* Buffer;
    bool Modified;
    ~TRestore() {
      DataSet.FCalcBuffer = Buffer;
      DataSet.FState = State;
      DataSet.FModified = Modified;
    }
  } Restore{*this, SetTempState(dsCalcFields), FCalcBuffer, FModified};
  FCalcBuffer = Buffer;
  ClearCalculatedFields(Buffer);
  // Lookup values are filled before OnCalcFields runs, so the handler can read them.
  if (FLookupFieldCount > 0) {
    for (int32_t I = 0; I < FFields.Count(); ++I) {
      TField& Field = FFields[I];
      if (Field.Lookup())
        Field.SetValue(LookupFieldValue(Field));
    }
  }
  Fire(FOnCalcFields);
}

Variant TDataSet::LookupFieldValue(const TField& Field) {
  TDataSet* Source = Field.LookupDataSet();
  if (!Source || !Source->Active())
    return Variant::Null();
  // Any state but browse means the lookup dataset is in the middle of something a lookup
  // would disturb: its pending change would be posted, or its own calculation would start
  // again. Into this dataset, the calculation in progress is the caller's: what a nested
  // search computes is the dataset's LookupValues' business (the engine's computes nothing).
  if (Source != this && Source->State() != dsBrowse)
    return Variant::Null();
  std::vector<TField*> Keys;
  GetFieldList(Keys, Field.KeyFields());
  std::vector<Variant> Values;
  Values.reserve(Keys.size());
  for (const TField* Key : Keys) {
    Values.push_back(Key->Value());
    // A null key refers to no record.
    if (Values.back().IsNull())
      return Variant::Null();
  }
  // One key is passed as its own value, and several keys as an array. For example, KeyFields "A;B"
  // with values 1 and 2 pass [1, 2].
  const Variant KeyValues = Values.size() == 1 ? Values[0] : VarArrayOf(Values);
  return Source->Lookup(Field.LookupKeyFields(), KeyValues, Field.LookupResultField());
}

// --- Navigation --------------------------------------------------------------------------------

void TDataSet::MoveToFirst() {
  // On a record, this sets BOF true and EOF false; with no record, the dataset becomes empty.
  MoveToBegin();
  FCurrentRecord = -1;
  if (Fetch(gmNext, true) == grOK) {
    FBof = true;
    FEof = false;
  } else {
    SetEmpty();
  }
}

void TDataSet::MoveToLast() {
  // The mirror of MoveToFirst: on a record, EOF is true and BOF false.
  MoveToEnd();
  FCurrentRecord = -1;
  if (Fetch(gmPrior, true) == grOK) {
    FBof = false;
    FEof = true;
  } else {
    SetEmpty();
  }
}

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  MoveToFirst();
  DataEvent(deDataSetChange);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  MoveToLast();
  DataEvent(deDataSetChange);
  DoAfterScroll();
}

int32_t TDataSet::MoveBy(int32_t Distance) {
  CheckBrowseMode();
  // Moving toward an edge already reached, or moving 0, does nothing and fires no scroll events.
  if (Distance == 0 || (Distance > 0 && FEof) || (Distance < 0 && FBof))
    return 0;
  DoBeforeScroll();
  int32_t Moved = 0;
  const TGetMode Mode = Distance > 0 ? gmNext : gmPrior;
  const int32_t Step = Distance > 0 ? 1 : -1;
  // For example, Distance 3 with only one more record: the first fetch succeeds (Moved 1), the
  // second fails and sets EOF, and the result is 1.
  while (Moved != Distance) {
    if (Distance > 0)
      FBof = false;
    else
      FEof = false;
    UpdateCursorPos();
    if (Fetch(Mode, true) != grOK) {
      (Distance > 0 ? FEof : FBof) = true;
      break;
    }
    Moved += Step;
  }
  // deDataSetScroll is sent only when the cursor actually moved; AfterScroll fires in either case.
  if (Moved != 0)
    DataEvent(deDataSetScroll);
  DoAfterScroll();
  return Moved;
}

// --- Editing -----------------------------------------------------------------------------------

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode);
  switch (FState) {
  // A pending edit or insert is posted if anything changed and cancelled otherwise.
  case dsEdit:
  case dsInsert:
    if (FModified)
      Post();
    else
      Cancel();
    break;
  // Post returns at once in dsSetKey, leaving that state to the table.
  case dsSetKey:
    Post();
    break;
  default:
    break;
  }
}

void TDataSet::CheckEmptyForChange() {
  if (IsEmpty())
    DatabaseError(DBConsts::SDataSetEmpty, this);
  if (!CanModify())
    DatabaseError(DBConsts::SDataSetReadOnly, this);
}

void TDataSet::Insert() { BeginInsertAppend(false); }

void TDataSet::Append() { BeginInsertAppend(true); }

void TDataSet::BeginInsertAppend(bool Append) {
  CheckBrowseMode();
  if (!CanModify())
    DatabaseError(DBConsts::SDataSetReadOnly, this);
  Fire(FBeforeInsert);
  DoBeforeScroll();
  if (Append)
    MoveToLast();
  else
    UpdateCursorPos();
  // The position before the insert is saved so a cancel can restore it without re-reading.
  FInsertHadRecord = FHasRecord;
  FInsertBof = FBof;
  FInsertEof = FEof;
  // The shown record waits in the spare until the insert ends.
  std::swap(FShown, FSpare);
  try {
    // Only the setup steps are undone here, by swapping back; the state is still browse.
    InitNewRecord(FShown);
    if (Append)
      WriteBookmarkFlag(FShown, bfEOF);
    BeginInsertRecord();
  } catch (...) {
    std::swap(FShown, FSpare);
    throw;
  }
  FCurrentRecord = -1;
  FBof = false;
  FEof = false;
  SetState(dsInsert);
  try {
    FModified = false;
    NewRecordDefaults();
  } catch (...) {
    // Once in insert state, a failing default undoes everything: the record is cancelled, the
    // buffers swap back, and the flags and browse state are restored.
    std::exception_ptr Failure = std::current_exception();
    try {
      CancelRecord();
    } catch (...) {
      ReportException(std::current_exception());
    }
    std::swap(FShown, FSpare);
    FHasRecord = FInsertHadRecord;
    FBof = FInsertBof;
    FEof = FInsertEof;
    FState = dsBrowse;
    FModified = false;
    try {
      DataEvent(deUpdateState);
    } catch (...) {
      ReportException(std::current_exception());
    }
    std::rethrow_exception(Failure);
  }
  DataEvent(deDataSetChange);
  Fire(FAfterInsert);
  DoAfterScroll();
}

void TDataSet::Edit() {
  CheckActive();
  // Calling Edit while already editing or inserting does nothing.
  if (FState == dsEdit || FState == dsInsert)
    return;
  CheckBrowseMode();
  CheckEmptyForChange();
  Fire(FBeforeEdit);
  UpdateCursorPos();
  EditRecord();
  SetState(dsEdit);
  DataEvent(deRecordChange);
  Fire(FAfterEdit);
}

void TDataSet::Post() {
  CheckActive();
  PostRecordAndKey();
}

void TDataSet::PostRecordAndKey() {
  switch (FState) {
  case dsEdit:
  case dsInsert:
    break;
  case dsSetKey:
    // The key buffer is the table's: it leaves this state itself.
    return;
  default:
    DatabaseError(DBConsts::SNotEditing, this);
  }
  DataEvent(deCheckBrowseMode);
  Fire(FBeforePost);
  // Only an edited record has an engine position to restore. An inserted one has none.
  if (FState == dsEdit)
    UpdateCursorPos();
  PostRecord();
  SetState(dsBrowse);
  // The posted record is re-read non-exactly, so if it has gone the cursor lands on a neighbour.
  Resync(false);
  Fire(FAfterPost);
}

void TDataSet::Cancel() {
  CheckActive();
  if (FState != dsEdit && FState != dsInsert)
    return;
  DataEvent(deCheckBrowseMode);
  Fire(FBeforeCancel);
  DoCancel();
  Fire(FAfterCancel);
}

void TDataSet::DoCancel() {
  // Cancelling an insert restores the saved record and flags without touching the engine.
  if (FState == dsInsert) {
    CancelRecord();
    std::swap(FShown, FSpare);
    FHasRecord = FInsertHadRecord;
    FBof = FInsertBof;
    FEof = FInsertEof;
    FCurrentRecord = -1;
    SetState(dsBrowse);
    DataEvent(deDataSetChange);
    return;
  }
  // Cancelling an edit repositions on the record and re-reads it, discarding the changes.
  UpdateCursorPos();
  CancelRecord();
  SetState(dsBrowse);
  Resync(false);
}

void TDataSet::Delete() {
  CheckActive();
  // In insert or set-key state, Delete only cancels. A pending edit is cancelled before the record
  // is deleted.
  if (FState == dsInsert || FState == dsSetKey) {
    Cancel();
    return;
  }
  if (FState == dsEdit)
    Cancel();
  CheckEmptyForChange();
  DataEvent(deCheckBrowseMode);
  Fire(FBeforeDelete);
  DoBeforeScroll();
  UpdateCursorPos();
  DeleteRecord();
  // The deleted record is gone from under the cursor: Resync reads what follows it.
  Resync(false);
  Fire(FAfterDelete);
  DoAfterScroll();
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  UpdateCursorPos();
  RefreshRecords();
  Resync(false);
}

// --- Bookmarks ---------------------------------------------------------------------------------

TBookmark TDataSet::GetBookmark() {
  TBookmark Result;
  // The bookmark is empty when there is no engine record to mark: inactive, no record, inserting,
  // no bookmark size, or a buffer flag other than bfCurrent.
  if (!Active() || !FHasRecord || FState == dsInsert || FBookmarkSize <= 0)
    return Result;
  if (ReadBookmarkFlag(FShown) != bfCurrent)
    return Result;
  Result.resize(static_cast<size_t>(FBookmarkSize));
  ReadBookmark(FShown, Result.data());
  return Result;
}

void TDataSet::GotoBookmark(const TBookmark& Bookmark) {
  // An empty bookmark is ignored. A bookmark of the wrong size raises SInvalidBookmark.
  if (Bookmark.empty())
    return;
  CheckBrowseMode();
  if (static_cast<int64_t>(Bookmark.size()) != FBookmarkSize)
    DatabaseError(DBConsts::SInvalidBookmark, this);
  DoBeforeScroll();
  CursorPosChanged();
  GotoBookmarkPosition(Bookmark.data());
  // Exact resync raises SRecordNotFound if the bookmarked record is gone.
  Resync(true, true);
  DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark& Bookmark) {
  if (!Active() || Bookmark.empty() || static_cast<int64_t>(Bookmark.size()) != FBookmarkSize)
    return false;
  CursorPosChanged();
  return IsBookmarkValid(Bookmark.data());
}

int32_t TDataSet::CompareBookmarks(const TBookmark& A, const TBookmark& B) {
  const bool ASized = static_cast<int64_t>(A.size()) == FBookmarkSize && !A.empty();
  const bool BSized = static_cast<int64_t>(B.size()) == FBookmarkSize && !B.empty();
  // An empty bookmark compares as null; a non-empty one of the wrong size raises.
  if ((!A.empty() && !ASized) || (!B.empty() && !BSized))
    DatabaseError(DBConsts::SInvalidBookmark, this);
  return CompareBookmarkIDs(ASized ? A.data() : nullptr, BSized ? B.data() : nullptr);
}

// --- Searches ----------------------------------------------------------------------------------

bool TDataSet::SearchRecord(bool Restart, bool GoForward) {
  (void)Restart;
  (void)GoForward;
  // Default: no search support, so nothing is found.
  return false;
}

bool TDataSet::LocateRecord(std::string_view KeyFields, const Variant& KeyValues,
                            TLocateOptions Options) {
  (void)KeyFields;
  (void)KeyValues;
  (void)Options;
  return false;
}

Variant TDataSet::LookupValues(std::string_view KeyFields, const Variant& KeyValues,
                               std::string_view ResultFields) {
  (void)KeyFields;
  (void)KeyValues;
  (void)ResultFields;
  return Variant::Null();
}

bool TDataSet::Locate(std::string_view KeyFields, const Variant& KeyValues,
                      TLocateOptions Options) {
  CheckBrowseMode();
  // FFound keeps the last search result; the Find methods below set it too.
  FFound = LocateRecord(KeyFields, KeyValues, Options);
  return FFound;
}

Variant TDataSet::Lookup(std::string_view KeyFields, const Variant& KeyValues,
                         std::string_view ResultFields) {
  CheckBrowseMode();
  return LookupValues(KeyFields, KeyValues, ResultFields);
}

bool TDataSet::FindFirst() { return FFound = SearchRecord(true, true); }
bool TDataSet::FindLast() { return FFound = SearchRecord(true, false); }
bool TDataSet::FindNext() { return FFound = SearchRecord(false, true); }
bool TDataSet::FindPrior() { return FFound = SearchRecord(false, false); }

// --- Events and links --------------------------------------------------------------------------

void TDataSet::HandleDataEvent(TDataEvent Event, TField* Field) {
  if (Event == deFieldChange) {
    if (!Field)
      return;
    // In calculation, filter and new-value states, a field change neither marks the record
    // modified nor calls Change.
    switch (FState) {
    case dsCalcFields:
    case dsFilter:
    case dsNewValue:
    case dsInternalCalc:
      return;
    default:
      break;
    }
    if (Field->FieldKind() == fkData) {
      FModified = true;
      // When AutoCalcFields is set, calculated fields are recomputed on every data-field change
      // during an edit or insert.
      if (FAutoCalcFields && FCalcFieldsSize > 0 && (FState == dsEdit || FState == dsInsert))
        CalculateFields(FShown);
    }
    Field->Change();
  }
  if (FDisableCount > 0)
    return;
  // Index loops: a link may leave its source while it hears the event.
  for (size_t I = 0; I < FDataSources.size(); ++I) {
    TDataSource* Source = FDataSources[I];
    if (Source->Enabled())
      Source->DataEvent(Event, Field);
  }
}

void TDataSet::DisableControls() {
  // Calls nest: only the outermost call records the state to compare against later.
  if (FDisableCount++ == 0)
    FDisableState = FState;
}

void TDataSet::EnableControls() {
  // An extra EnableControls is ignored. Only the outermost one sends events.
  if (FDisableCount == 0 || --FDisableCount > 0)
    return;
  // deUpdateState is sent only if the state changed while controls were disabled; deDataSetChange
  // is sent whenever the dataset is active.
  if (FDisableState != FState)
    DataEvent(deUpdateState);
  if (Active())
    DataEvent(deDataSetChange);
}

bool TDataSet::IsLinkedTo(const TDataSource* Source) {
  // Chains are short; a repeat means a cycle that does not hold this dataset.
  std::vector<const TDataSet*> Seen;
  const TDataSet* DataSet = Source ? Source->DataSet() : nullptr;
  // Walks master sources upward from Source's dataset. Seen stops the walk on a cycle that does
  // not include this dataset.
  while (DataSet) {
    if (DataSet == this)
      return true;
    for (const TDataSet* S : Seen)
      if (S == DataSet)
        return false;
    Seen.push_back(DataSet);
    const TDataSource* Master = DataSet->GetMasterSource();
    DataSet = Master ? Master->DataSet() : nullptr;
  }
  return false;
}

void TDataSet::ReportException(std::exception_ptr Failure) noexcept {
  // Hands the failure to the application's handler instead of throwing it.
  ApplicationHandleException(Failure);
}

} // namespace tolvan
