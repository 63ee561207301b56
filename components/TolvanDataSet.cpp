#include "components/TolvanDataSet.h"

#include <cstring>

#include "classlib/ByteOrder.h"
#include "classlib/DBConsts.h"
#include "classlib/Format.h"
#include "components/TolvanComponentStartup.h"
#include "components/TolvanDefs.h"
#include "components/TolvanSession.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanRelease.h"
#include "storage/TolvanDatabaseData.h"

namespace tolvan {

namespace {

constexpr TTolvanDataSetUseReasons ReasonBit(TTolvanDataSetUseReason Reason) noexcept {
  return TTolvanDataSetUseReasons(1u << Reason);
}

} // namespace

// --- construction and destruction --------------------------------------------------------------

TTolvanDataSet::TTolvanDataSet()
    : FDatabaseName(MemoryDatabaseName),
      FEngineConstraintDefs(std::make_unique<TTolvanConstraintDefs>()), FEventSender(this),
      FIndexDefs(std::make_unique<TIndexDefs>(this)),
      FEngineFieldDefs(std::make_unique<TTolvanFieldDefs>()),
      FEngineIndexDefs(std::make_unique<TTolvanIndexDefs>()),
      FAdvFieldDefs(std::make_unique<TTolvanAdvFieldDefs>()),
      FForeignKeyDefs(std::make_unique<TTolvanForeignKeyDefs>()),
      FStoredIndexDefs(std::make_unique<TIndexDefs>(nullptr)),
      FStoredAdvFieldDefs(std::make_unique<TTolvanAdvFieldDefs>()),
      FStoredForeignKeyDefs(std::make_unique<TTolvanForeignKeyDefs>()) {
  RegisterDataSet(this);
}

TTolvanDataSet::~TTolvanDataSet() {
  UnregisterDataSet(this);
  FreeSpareBuffers();
  // Only after a teardown that could not finish: let go without raising.
  FreeEditCopy();
  FreeKeyBuffers();
  if (FDatabase) {
    FDatabase->RemoveDataSet(this);
    FDatabase = nullptr;
    FDatabaseUse = 0;
  }
  DestroyOwnCursorQuietly();
}

void TTolvanDataSet::BeforeDestruction() {
  std::exception_ptr Failure;
  FreeEditCopy();
  KeepFirstFailure(Failure, [&] { TDataSet::BeforeDestruction(); });
  // A reason other than the cursor's (an operation or provider transaction left open) would
  // leave this dataset in the database's list after it is gone.
  ReleaseAllUses(Failure);
  if (FCursor)
    KeepFirstFailure(Failure, [&] { DestroyCursor(); });
  if (Failure)
    std::rethrow_exception(Failure);
}

void TTolvanDataSet::OwnerNotification(TComponent* Component, TOperation Operation) {
  // What the base does for a field of its own, without asking the component's type: a query
  // makes and frees its fields on every open and close.
  if (FFieldsInTransit && Component && Component->Owner() == this &&
      (Operation == opInsert || Operation == opRemove)) {
    // Free notifications are linked both ways: none on the field means none to it.
    if (Operation == opRemove && Component->HasFreeNotifications())
      RemoveFreeNotification(Component);
    return;
  }
  TDataSet::OwnerNotification(Component, Operation);
  if (Component == this && Operation == opInsert)
    NoteDesignedOwner(Owner());
}

// --- properties --------------------------------------------------------------------------------

AnsiString TTolvanDataSet::CurrentVersion() const { return GetEngineVersion(); }

void TTolvanDataSet::SetDatabaseName(std::string_view Value) {
  if (ComponentState() & csLoading) {
    FDatabaseName = Value;
    UpdateInMemoryFlag();
    return;
  }
  if (Value == FDatabaseName)
    return;
  CheckInactive();
  if (FDatabase)
    DatabaseError(SDataSetDatabaseOpen, this);
  FDatabaseName = Value;
  UpdateInMemoryFlag();
  DataEvent(dePropertyChange);
}

void TTolvanDataSet::UpdateInMemoryFlag() {
  if (Release().InMemoryByDatabaseName)
    FInMemory = AnsiSameText(FDatabaseName, MemoryDatabaseName);
  else
    FInMemory = FindDatabaseData(true, false, FDatabaseName, std::u16string_view()) != nullptr;
}

void TTolvanDataSet::SetInMemory(bool Value) {
  CheckInactive();
  FInMemory = Value;
  if (Value)
    SetDatabaseName(MemoryDatabaseName);
}

void TTolvanDataSet::SetTemporary(bool Value) {
  CheckInactive();
  FTemporary = Value;
  if (Value)
    SetDatabaseName(TemporaryDatabaseName);
}

void TTolvanDataSet::SetSessionName(std::string_view Value) {
  CheckInactive();
  FSessionName = Value;
  DataEvent(dePropertyChange);
}

// --- the database ------------------------------------------------------------------------------

TTolvanDatabase* TTolvanDataSet::OpenDatabase() {
  TTolvanSession* Session = SessionList().GetSession(FSessionName);
  return Session->OpenDatabase(FDatabaseName, Owner());
}

void TTolvanDataSet::CloseDatabase(TTolvanDatabase* Database) {
  if (Database && Database->Session())
    Database->Session()->CloseDatabase(Database);
}

void TTolvanDataSet::RelinkDatabase() {
  if (FSessionName.empty() || FDatabaseName.empty())
    return;
  // The default session's databases serve other threads too: one found there may be released
  // and freed by its last user unless the lookup and the link are one step. Only a database
  // whose own SessionName names this dataset's session is linked: one bound for another
  // session belongs to that session's thread (its names may be changing right now), and
  // linking it would not give this dataset a database anyway.
  TSessionCriticalSectionHold Hold;
  TTolvanSession* Named = SessionList().FindSession(FSessionName);
  if (!Named || Named->IsDefault() || Named->FindDatabase(FDatabaseName, this))
    return;
  TTolvanSession* Default = DefaultSession();
  for (int32_t I = 0; I < Default->DatabaseCount(); ++I) {
    TTolvanDatabase* Found = Default->Databases(I);
    if (!Found->SessionName().empty() && AnsiSameText(Found->SessionName(), Named->SessionName()) &&
        !Found->DatabaseName().empty() && AnsiSameText(Found->DatabaseName(), FDatabaseName)) {
      Found->LinkSession(true);
      return;
    }
  }
}

void TTolvanDataSet::SetDatabaseUse(TTolvanDataSetUseReason Reason, bool On) {
  const TTolvanDataSetUseReasons Bit = ReasonBit(Reason);
  if (On) {
    if (FDatabaseUse & Bit)
      return;
    if (FDatabaseUse == 0) {
      TTolvanDatabase* Opened = nullptr;
      try {
        RelinkDatabase();
        Opened = OpenDatabase();
      } catch (...) {
        if (IsBeingCreated())
          return;
        throw;
      }
      if (!Opened) {
        if (IsBeingCreated())
          return;
        throw ETolvanException::CreateFmt(ErrCannotOpenDatabase, SCannotOpenDatabase,
                                          FDatabaseName);
      }
      try {
        Opened->AddDataSet(this);
      } catch (...) {
        CloseDatabase(Opened);
        throw;
      }
      FDatabase = Opened;
    }
    FDatabaseUse |= Bit;
    return;
  }
  if (!(FDatabaseUse & Bit))
    return;
  FDatabaseUse &= TTolvanDataSetUseReasons(~Bit);
  if (FDatabaseUse != 0)
    return;
  TTolvanDatabase* Held = FDatabase;
  FDatabase = nullptr;
  if (!Held)
    return;
  // Leaving the list and the release are one step for the other threads of the session.
  TSessionCriticalSectionHold Hold;
  Held->RemoveDataSet(this);
  CloseDatabase(Held);
}

void TTolvanDataSet::ReleaseAllUses(std::exception_ptr& Failure) noexcept {
  for (TTolvanDataSetUseReason Reason = 0; Reason < 16; ++Reason)
    if (FDatabaseUse & ReasonBit(Reason))
      KeepFirstFailure(Failure, [&] { SetDatabaseUse(Reason, false); });
  // A release that raised has already let the reference go; make sure no reason stays.
  FDatabaseUse = 0;
}

void TTolvanDataSet::Disconnect() {
  std::exception_ptr Failure;
  KeepFirstFailure(Failure, [&] { SetActive(false); });
  ReleaseAllUses(Failure);
  if (Failure)
    std::rethrow_exception(Failure);
}

void TTolvanDataSet::ForgetDatabase() noexcept {
  FDatabaseUse = 0;
  FDatabase = nullptr;
}

// --- open and close ----------------------------------------------------------------------------

namespace {

// Sets the flag for a scope; nested scopes leave it as they found it.
class TFieldsInTransit {
public:
  explicit TFieldsInTransit(bool& Flag) noexcept : FFlag(Flag), FWas(Flag) { FFlag = true; }
  ~TFieldsInTransit() { FFlag = FWas; }
  TFieldsInTransit(const TFieldsInTransit&) = delete;
  TFieldsInTransit& operator=(const TFieldsInTransit&) = delete;

private:
  bool& FFlag;
  bool FWas;
};

} // namespace

void TTolvanDataSet::SetActive(bool Value) {
  if (Value || !(State() == dsEdit || State() == dsInsert)) {
    TDataSet::SetActive(Value);
    return;
  }
  // The pending change goes before the cursor does; a failing cancel does not keep the
  // dataset open.
  std::exception_ptr Failure;
  KeepFirstFailure(Failure, [&] { CancelRecord(); });
  KeepFirstFailure(Failure, [&] { TDataSet::SetActive(false); });
  if (Failure)
    std::rethrow_exception(Failure);
}

void TTolvanDataSet::OpenEngineCursor(bool InfoQuery) {
  FPositionChanged = false;
  SetDatabaseUse(durCursorOpen, true);
  if (FDatabase) {
    if (FDatabase->ReadOnly())
      FReadOnly = true;
    if (!FCursor) {
      FCreatedCursorBorrowed = false;
      TTolvanCursor* Made = CreateCursor();
      if (Made && Made != FExternalCursor && !FCreatedCursorBorrowed)
        FOwnCursor.reset(Made);
      FCursor = Made;
    }
  }
  if (!FCursor) {
    if (IsBeingCreated())
      return;
    throw ETolvanException::Create(ErrCreatingTableHandle, SErrorCreatingTableHandle);
  }
  TDataSet::OpenEngineCursor(InfoQuery);
}

void TTolvanDataSet::OpenData() {
  try {
    // The record id and the flag byte.
    SetBookmarkSize(RecordIDSize + 1);
    FieldDefs().SetUpdated(false);
    FieldDefs().Update();
    if (!FDefsReused)
      FDirectReads.clear();
    BuildIndexFieldMap();
    FreeEditCopy();
    if (DefaultFields()) {
      const TFieldsInTransit Transit(FFieldsInTransit);
      CreateFields();
    }
    BindFields(true);
    if (CalcFieldsSize() > 0)
      FCursor->SetCalcFieldsSize(CalcFieldsSize());
  } catch (...) {
    // The open's own failure is the one to report; a failing close of the cursor is a side note.
    try {
      DestroyCursor();
    } catch (...) {
      ReportException(std::current_exception());
    }
    throw;
  }
  if (Filtered())
    ApplyFilterText();
  else
    ClearFilterText();
  AllocKeyBuffers();
  CancelRangeKeys();
  PrepareCursor();
  FRecordReady = false;
  FCursor->SetToBegin();
}

void TTolvanDataSet::CloseEngineCursor() {
  FPositionChanged = false;
  std::exception_ptr Failure;
  KeepFirstFailure(Failure, [&] { TDataSet::CloseEngineCursor(); });
  if (FCursor)
    KeepFirstFailure(Failure, [&] { DestroyCursor(); });
  KeepFirstFailure(Failure, [&] { SetDatabaseUse(durCursorOpen, false); });
  if (FLoadedDefsStamp == 0 || Failure) {
    FLoadedDefsStamp = 0;
    FAdvFieldDefs->Clear();
    KeepFirstFailure(Failure, [&] { FEngineIndexDefs->Clear(); });
  }
  if (Failure)
    std::rethrow_exception(Failure);
}

void TTolvanDataSet::CloseData() {
  // Kept definitions keep what is sized by them: the value arrays and the key buffers.
  if (FLoadedDefsStamp == 0) {
    FreeValueArrays();
    FreeKeyBuffers();
  } else {
    FKeyBuffer = nullptr;
  }
  FreeEditCopy();
  std::exception_ptr Failure;
  {
    const TFieldsInTransit Transit(FFieldsInTransit);
    KeepFirstFailure(Failure, [&] { TDataSet::CloseData(); });
  }
  ClearIndexFieldMap();
  FProjectionApplied = false;
  if (Failure)
    std::rethrow_exception(Failure);
}

void TTolvanDataSet::DestroyCursor() {
  TTolvanCursor* Cursor = FCursor;
  FCursor = nullptr;
  if (!Cursor)
    return;
  if (FOwnCursor.get() != Cursor) {
    // Borrowed: it outlives this dataset, so nothing of the dataset may stay reachable from it.
    Cursor->SetOnFilterRecord(nullptr);
    Cursor->SetRecordBuffer(nullptr);
    Cursor->SetBeforeImage(nullptr);
    return;
  }
  std::unique_ptr<TTolvanCursor> Own = std::move(FOwnCursor);
  Own->CloseTable();
}

void TTolvanDataSet::DestroyOwnCursorQuietly() noexcept {
  FCursor = nullptr;
  if (!FOwnCursor)
    return;
  try {
    FOwnCursor->CloseTable();
  } catch (...) {
  }
  FOwnCursor.reset();
}

void TTolvanDataSet::ReportException(std::exception_ptr Failure) noexcept {
  ApplicationHandleException(Failure);
}

// --- record buffers ----------------------------------------------------------------------------

uint8_t* TTolvanDataSet::CurrentRecordBuffer() const noexcept {
  switch (State()) {
  case dsBrowse:
    return IsEmpty() ? nullptr : ActiveBuffer();
  case dsEdit:
  case dsInsert:
    return ActiveBuffer();
  case dsSetKey:
    return FKeyBuffer;
  case dsCalcFields:
    return CalcBuffer();
  case dsFilter:
    return FFilterBuffer;
  default:
    return nullptr;
  }
}

int32_t TTolvanDataSet::RecordBufferSize() {
  if (!FCursor)
    RaiseNil(ErrRecordBufferSizeNil);
  const int32_t Size = FCursor->RecordSize();
  if (Size < 0 || Size >= MaxDataSetRecordBufferSize)
    DatabaseError(DBConsts::SInvalidFieldSize, this);
  return Size;
}

uint8_t* TTolvanDataSet::NewRecordBuffer() {
  if (!FCursor)
    RaiseNil(ErrNewRecordBufferNil);
  const int64_t Size = FCursor->RecordSize();
  for (TSpareBuffer& Spare : FSpareBuffers) {
    if (Spare.Buffer && Spare.Size == Size) {
      uint8_t* const Buffer = Spare.Buffer;
      Spare.Buffer = nullptr;
      // As the allocator hands out a new block.
      std::memset(Buffer, 0, size_t(Size));
      return Buffer;
    }
  }
  return FCursor->AllocRecordBuffer();
}

void TTolvanDataSet::DisposeRecordBuffer(uint8_t* Buffer) {
  if (!FCursor)
    RaiseNil(ErrDisposeRecordBufferNil);
  if (!Buffer)
    return;
  for (TSpareBuffer& Spare : FSpareBuffers) {
    if (!Spare.Buffer) {
      Spare.Size = TTolvanMemoryManager::GetMemSize(Buffer);
      Spare.Buffer = Buffer;
      return;
    }
  }
  TTolvanCursor::FreeRecordBuffer(Buffer);
}

void TTolvanDataSet::FreeSpareBuffers() noexcept {
  for (TSpareBuffer& Spare : FSpareBuffers)
    if (Spare.Buffer)
      TTolvanMemoryManager::FreeAndNillMemNoRaise(Spare.Buffer);
}

void TTolvanDataSet::InitRecordBuffer(uint8_t* Buffer) {
  if (!FCursor)
    RaiseNil(ErrInitRecordBufferNil);
  FCursor->InitRecord(Buffer, true);
}

void TTolvanDataSet::SetEditCopy(uint8_t* Buffer) noexcept {
  FreeEditCopy();
  FEditCopy = Buffer;
}

void TTolvanDataSet::FreeEditCopy() noexcept { TTolvanCursor::FreeRecordBuffer(FEditCopy); }

// --- key buffers -------------------------------------------------------------------------------

void TTolvanDataSet::AllocKeyBuffers() {
  if (!FCursor)
    RaiseNil(ErrAllocKeyBuffersNil);
  // Definitions read under the same stamp give the same bookmark record: the buffers of the
  // last open fit. Any other open drops them; KeyBuffer makes each again when first asked.
  if (FDefsReused) {
    if (FKeyBuffersLent) {
      for (uint8_t* Buffer : FKeyBuffers)
        if (Buffer)
          InitKeyBuffer(Buffer);
      FKeyBuffersLent = false;
    }
    return;
  }
  FreeKeyBuffers();
  FKeyBuffersLent = false;
}

void TTolvanDataSet::MakeKeyBuffer(uint8_t*& Buffer) {
  uint8_t* Made = FCursor->AllocBookmarkBuffer();
  try {
    InitKeyBuffer(Made);
  } catch (...) {
    TTolvanCursor::FreeRecordBuffer(Made);
    throw;
  }
  Buffer = Made;
}

void TTolvanDataSet::FreeKeyBuffers() noexcept {
  // Straight to the memory manager: a partial open may have lost its cursor already.
  for (uint8_t*& Buffer : FKeyBuffers)
    TTolvanCursor::FreeRecordBuffer(Buffer);
  FKeyBuffer = nullptr;
}

void TTolvanDataSet::InitKeyBuffer(uint8_t* Buffer) {
  if (!FCursor)
    RaiseNil(ErrInitKeyBufferNil);
  FCursor->ClearRecordBuffer(Buffer);
}

// --- index map, filter, range ------------------------------------------------------------------

void TTolvanDataSet::ClearIndexFieldMap() noexcept {
  FIndexFieldCount = 0;
  FIndexFieldNumbers.clear();
  FIndexKeySize = 0;
}

void TTolvanDataSet::BuildIndexFieldMap() {
  ClearIndexFieldMap();
  if (!FCursor || FCursor->IndexName().empty())
    return;
  TTolvanIndexDefs Indexes;
  FCursor->ReadIndexDefs(Indexes);
  const TTolvanIndexDef* Index = Indexes.FindByName(FCursor->IndexName());
  if (!Index)
    throw ETolvanException::CreateFmt(ErrBuildIndexFieldMapIndex, SCannotFindIndex,
                                      FCursor->IndexName());
  const TTolvanFieldDefs& Fields = FCursor->FieldDefs();
  std::vector<uint16_t> Numbers;
  Numbers.reserve(size_t(Index->ColumnCount()));
  int32_t KeySize = 0;
  for (int32_t C = 0; C < Index->ColumnCount(); ++C) {
    const AnsiString& Name = Index->Columns(C).Name();
    int32_t Position = -1;
    for (int32_t F = 0; F < Fields.Count(); ++F)
      if (AnsiSameText(Fields.Items(F).Name(), Name)) {
        Position = F;
        break;
      }
    if (Position < 0)
      throw ETolvanException::CreateFmt(ErrBuildIndexFieldMapIndex, SCannotFindIndexField, Name);
    Numbers.push_back(uint16_t(Position + 1));
    KeySize += Fields.Items(Position).DataSize();
  }
  FIndexFieldNumbers = std::move(Numbers);
  FIndexFieldCount = int32_t(FIndexFieldNumbers.size());
  FIndexKeySize = KeySize;
}

void TTolvanDataSet::ApplyFilterText() {
  if (!FCursor)
    RaiseNil(ErrApplyFilterTextNil);
  if (!Filter().empty())
    FCursor->SetFilter(Filter(), (FilterOptions() & foCaseInsensitive) != 0,
                       (FilterOptions() & foNoPartialCompare) == 0);
  else
    FCursor->ClearFilter();
  if (OnFilterRecord())
    FCursor->SetOnFilterRecord([this](uint8_t* Buffer) { return RunFilterEvent(Buffer); });
  else
    FCursor->SetOnFilterRecord(nullptr);
}

void TTolvanDataSet::ClearFilterText() {
  if (!FCursor)
    RaiseNil(ErrClearFilterTextNil);
  FCursor->ClearFilter();
}

bool TTolvanDataSet::CancelRangeKeys() {
  if (!FCursor)
    RaiseNil(ErrCancelRangeKeysNil);
  if (FCursor->ExternalFilter())
    return false;
  bool Cancelled = false;
  uint8_t* Start = FKeyBuffers[kiCurRangeStart];
  uint8_t* End = FKeyBuffers[kiCurRangeEnd];
  const int32_t E = FCursor->RecordIDOffset();
  const auto Modified = [E](const uint8_t* Key) {
    return Key && LoadLE<uint8_t>(Key + E + KeyModifiedOffset) != 0;
  };
  if (Modified(Start) || Modified(End)) {
    if (Start)
      InitKeyBuffer(Start);
    if (End)
      InitKeyBuffer(End);
    Cancelled = true;
  }
  FCursor->CancelRange();
  return Cancelled;
}

bool TTolvanDataSet::RunFilterEvent(uint8_t* Buffer) {
  if (!Filtered() || !OnFilterRecord())
    return true;
  const TDataSetState Saved = SetTempState(dsFilter);
  uint8_t* SavedBuffer = FFilterBuffer;
  // The engine's record may end right after the flag byte: no calculated fields there. Nor
  // could a lookup field be looked up here: the scan holds this table's lock, and the lock
  // order forbids taking another table's lock under it.
  const bool SavedFull = FFullFilterBuffer;
  FFilterBuffer = Buffer;
  FFullFilterBuffer = false;
  bool Accept = true;
  try {
    OnFilterRecord()(*this, Accept);
  } catch (...) {
    ReportException(std::current_exception());
  }
  FFullFilterBuffer = SavedFull;
  FFilterBuffer = SavedBuffer;
  RestoreState(Saved);
  return Accept;
}

// --- definitions and values --------------------------------------------------------------------

void TTolvanDataSet::LoadFieldDefs() {
  const bool Keeps = FCursor && KeepsDefinitionsAcrossClose() && !FCursor->ProjectionSet();
  // Read before the definitions it names.
  const uint64_t Stamp = Keeps ? FCursor->DefinitionStamp() : 0;
  if (Stamp != 0 && Stamp == FLoadedDefsStamp &&
      FAdvFieldDefs->Count() == FEngineFieldDefs->Count() &&
      FieldDefs().Count() == FEngineFieldDefs->Count()) {
    FieldDefs().SetUpdated(true);
    FIndexDefs->SetUpdated(true);
    FDefsReused = true;
    if (FOldValues.size() == size_t(FAdvFieldDefs->Count())) {
      // Values nobody set since the last clear are left as they are.
      const auto ClearValue = [](TTolvanVariant& V) {
        if (V.Data() || V.DataType() != tvtNone || V.DataSize() != 0 || V.IsBorrowed() ||
            V.NullFlag() != 0xFF)
          V.Clear();
      };
      for (size_t I = 0; I < FOldValues.size(); ++I) {
        ClearValue(*FOldValues[I]);
        ClearValue(*FNewValues[I]);
      }
    } else {
      AllocValueArrays();
    }
    return;
  }
  FDefsReused = false;
  FLoadedDefsStamp = 0;
  FieldDefs().Clear();
  if (!FCursor)
    return;
  ExchangeDefs(*FCursor);
  AllocValueArrays();
  FLoadedDefsStamp = Stamp;
}

void TTolvanDataSet::ExchangeDefs(TTolvanCursor& Cursor) {
  FEngineFieldDefs->Assign(Cursor.VisibleFieldDefs());
  EngineFieldDefsToFieldDefs(*FEngineFieldDefs, Cursor.ConstraintDefs(), FieldDefs());
  EngineFieldDefsToAdvFieldDefs(*FEngineFieldDefs, Cursor.FieldDefs(), Cursor.ConstraintDefs(),
                                *FAdvFieldDefs);
  LoadIndexDefsFromCursor(Cursor);
  // The constraints and foreign keys serve a restructure (and the definitions a table operation
  // builds for one): a dataset that never restructures keeps none of them.
  if (!FRestructureDefsUnused) {
    ConstraintsToForeignKeyDefs(Cursor.ConstraintDefs(), *FForeignKeyDefs);
    FEngineConstraintDefs->Assign(Cursor.ConstraintDefs());
    FStoredAdvFieldDefs->Assign(*FAdvFieldDefs);
    FStoredForeignKeyDefs->Assign(*FForeignKeyDefs);
  }
  FieldDefs().SetUpdated(true);
  FIndexDefs->SetUpdated(true);
}

void TTolvanDataSet::LoadIndexDefsFromCursor(TTolvanCursor& Cursor) {
  Cursor.ReadIndexDefs(*FEngineIndexDefs);
  EngineIndexDefsToIndexDefs(*FEngineIndexDefs, *FIndexDefs);
  if (!FRestructureDefsUnused)
    CopyIndexDefs(*FIndexDefs, *FStoredIndexDefs);
  FIndexDefs->SetUpdated(true);
}

void TTolvanDataSet::CopyIndexDefs(const TIndexDefs& Source, TIndexDefs& Dest) {
  Dest.Assign(Source);
  for (int32_t I = 0; I < Source.Count() && I < Dest.Count(); ++I) {
    Dest.Items(I).SetCaseInsFields(Source.Items(I).CaseInsFields());
    Dest.Items(I).SetDescFields(Source.Items(I).DescFields());
  }
}

void TTolvanDataSet::AllocValueArrays() {
  FreeValueArrays();
  const size_t Count = size_t(FAdvFieldDefs->Count());
  auto OldStore = std::make_unique<TTolvanVariant[]>(Count);
  auto NewStore = std::make_unique<TTolvanVariant[]>(Count);
  std::vector<TTolvanVariant*> Old(Count), New(Count);
  for (size_t I = 0; I < Count; ++I) {
    Old[I] = &OldStore[I];
    New[I] = &NewStore[I];
  }
  FOldValueStore = std::move(OldStore);
  FNewValueStore = std::move(NewStore);
  FOldValues = std::move(Old);
  FNewValues = std::move(New);
}

void TTolvanDataSet::FreeValueArrays() noexcept {
  FOldValues.clear();
  FNewValues.clear();
  FOldValueStore.reset();
  FNewValueStore.reset();
}

} // namespace tolvan
