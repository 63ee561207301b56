// The table component: construction, names, opening (with auto-create) and the framework hooks.
#include "components/TolvanTable.h"

#include <memory>

#include "classlib/DBConsts.h"
#include "components/TolvanDatabase.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanTypes.h"
#include "storage/local/TolvanLocalCursor.h"

namespace tolvan {

namespace {

// Closes a cursor that may be half open and frees it; a failing close is dropped for the
// failure being reported.
void DiscardCursor(TTolvanCursor* Cursor) noexcept {
  if (!Cursor)
    return;
  try {
    Cursor->CloseTable();
  } catch (...) {
  }
  delete Cursor;
}

} // namespace

TTolvanTable::TTolvanTable() : FMasterLink(this) {
  FMasterLink.SetOnMasterChange([this] { MasterChanged(); });
  FMasterLink.SetOnMasterDisable([this] { MasterDisabled(); });
  FTableName = MakeUniqueName("Table");
}

TTolvanTable::~TTolvanTable() = default;

// --- names and flags ---------------------------------------------------------------------------

void TTolvanTable::SetTableName(std::string_view Value) {
  // While the component is loading or being designed, the name is stored with no activity check
  // and no property-change event. This lets streaming set it whatever the dataset's state, even
  // when the value is unchanged.
  if (ComponentState() & (csLoading | csDesigning)) {
    FTableName = Value;
    return;
  }
  // An equal name returns before CheckInactive, so assigning the current name to an open table
  // does not raise.
  if (FTableName == Value)
    return;
  CheckInactive();
  FTableName = Value;
  // The dePropertyChange event reaches HandleDataEvent, which marks the index definitions as not
  // updated.
  DataEvent(dePropertyChange);
}

void TTolvanTable::SetExclusive(bool Value) { FExclusive = Value; }

void TTolvanTable::CheckTableName() const {
  // Only a temporary table may have an empty name.
  if (FTableName.empty() && !Temporary())
    DatabaseError(SMissingTableName);
}

bool TTolvanTable::Exists() {
  // An open cursor proves the table exists, so no database lookup is needed.
  if (Cursor())
    return true;
  if (FTableName.empty())
    return false;
  TTolvanDatabase* Held = Database();
  if (Held)
    return Held->TableExists(FTableName);
  // With no database held, one is opened just for this check and closed on both paths. A failing
  // close during an error is dropped so that the TableExists failure is the one rethrown.
  TTolvanDatabase* Taken = OpenDatabase();
  if (!Taken)
    return false;
  bool Answer = false;
  try {
    Answer = Taken->TableExists(FTableName);
  } catch (...) {
    try {
      CloseDatabase(Taken);
    } catch (...) {
    }
    throw;
  }
  CloseDatabase(Taken);
  return Answer;
}

bool TTolvanTable::DoProgress(int32_t Progress, TTolvanTableOperation Operation) {
  bool Abort = false;
  if (FOnProgress)
    FOnProgress(*this, Progress, Operation, Abort);
  return Abort;
}

// --- opening -----------------------------------------------------------------------------------

TTolvanCursor* TTolvanTable::CreateTableCursor() {
  if (!Database()) {
    // While the component is being created, a missing database gives nil instead of an error, and
    // OpenTableCursor then also answers nil.
    if (IsBeingCreated())
      return nullptr;
    throw ETolvanException::Create(ErrTableNoDatabaseForCursor, SNilPointerOccurred);
  }
  // A database that does not use the local engine has no engine session a local cursor could
  // work in.
  if (!Database()->LocalDatabase())
    return nullptr;
  auto* Made = new TTolvanLocalCursor();
  Made->SetRepairMode(FRepairMark);
  Made->SetDesignState(DesignStateFlag());
  return Made;
}

TTolvanCursor* TTolvanTable::OpenTableCursor(bool DefsOnlyToCreate) {
  TTolvanCursor* Made = CreateTableCursor();
  if (!Made) {
    if (IsBeingCreated())
      return nullptr;
    throw ETolvanException::Create(ErrTableCannotCreateCursor, SCannotCreateCursor);
  }
  try {
    Made->SetSession(Database()->EngineSession());
    Made->SetTableName(FTableName);
    Made->SetExclusive(FExclusive);
    Made->SetReadOnly(ReadOnly());
    Made->SetInMemory(InMemory());
    Made->SetMemoryTableAllocBy(FMemoryTableAllocBy);
    Made->SetTemporary(Temporary());
    // When DefsOnlyToCreate is true, the definitions are built only if OpenTable calls the
    // before-create callback. Otherwise they are built before the open, so OpenTable always
    // receives current engine definitions.
    if (DefsOnlyToCreate)
      Made->SetBeforeCreateTable([this] { BuildEngineDefs(); });
    else
      BuildEngineDefs();
    Made->OpenTable(&EngineFieldDefs(), &EngineIndexDefs(), &EngineConstraintDefs());
    // Clearing the callback after the open means the cursor stops holding a lambda that captures
    // this table.
    Made->SetBeforeCreateTable(nullptr);
    // The cursor may open read-only even when the table did not ask for it, so the table takes the
    // cursor's flag.
    SetReadOnly(Made->ReadOnly());
  } catch (...) {
    DiscardCursor(Made);
    throw;
  }
  return Made;
}

void TTolvanTable::BuildEngineDefs() {
  // Persistent fields describe columns the definitions may not have yet.
  for (int32_t I = 0; I < Fields().Count(); ++I) {
    TField& Field = Fields().Fields(I);
    if (Field.FieldKind() == fkData && !FieldDefExists(FieldDefs(), Field.FieldName()))
      FieldDefs().Add(Field.FieldName(), Field.DataType(), Field.Size(), Field.Required());
  }
  // Engine field definitions and cleared constraints are only set up when there are field
  // definitions, counting the ones just added from persistent fields.
  const bool OwnDefs = FieldDefs().Count() > 0;
  if (OwnDefs) {
    FieldDefsToEngineFieldDefs(FieldDefs(), EngineFieldDefs());
    // Constraints read from another table name columns this one does not have; a table made
    // here takes the types, sizes and indexes only, and the keys its primary and unique
    // indexes stand for.
    EngineConstraintDefs().Clear();
  }
  if (IndexDefs().Count() > 0) {
    IndexDefsToEngineIndexDefs(IndexDefs(), EngineIndexDefs(), &FieldDefs(), &AdvFieldDefs());
    CopyIndexDefs(IndexDefs(), StoredIndexDefs());
    // Constraints are rebuilt from the index definitions only when they were cleared at the step
    // above.
    if (OwnDefs)
      for (int32_t I = 0; I < EngineIndexDefs().Count(); ++I)
        IndexDefToConstraint(EngineIndexDefs().Items(I), EngineConstraintDefs());
  }
}

TTolvanCursor* TTolvanTable::CreateCursor() {
  CheckTableName();
  // TOpening resets FOpeningCursor to nil when the scope ends, including on a throw. So
  // RefreshIndexDefs reads definitions from the opening cursor only while the index name is
  // resolved and set.
  struct TOpening {
    TTolvanCursor*& Slot;
    ~TOpening() { Slot = nullptr; }
  };
  // An external cursor is returned as it is, without OpenTableCursor. Only its index name is
  // applied here.
  if (TTolvanCursor* External = ExternalCursor()) {
    FOpeningCursor = External;
    TOpening Done{FOpeningCursor};
    const AnsiString Index = ResolveIndexName(FIndexSelector, FIndexByFields);
    if (!Index.empty())
      External->SetIndexName(Index);
    return External;
  }
  // The open reloads the definitions from the cursor (OpenData).
  TTolvanCursor* Made = OpenTableCursor(true);
  if (!Made)
    return nullptr;
  try {
    FOpeningCursor = Made;
    TOpening Done{FOpeningCursor};
    const AnsiString Index = ResolveIndexName(FIndexSelector, FIndexByFields);
    if (!Index.empty())
      Made->SetIndexName(Index);
  } catch (...) {
    DiscardCursor(Made);
    throw;
  }
  return Made;
}

void TTolvanTable::ReadStoredDefs() {
  // The DiscardCursor deleter closes and frees the cursor if ExchangeDefs throws.
  std::unique_ptr<TTolvanCursor, void (*)(TTolvanCursor*)> Made(
      OpenTableCursor(), [](TTolvanCursor* C) { DiscardCursor(C); });
  if (!Made)
    return;
  ExchangeDefs(*Made);
  // After the exchange, ownership moves to a plain deleter. A failing CloseTable then propagates,
  // and the cursor is still freed.
  TTolvanCursor* Done = Made.release();
  std::unique_ptr<TTolvanCursor> Owned(Done);
  Done->CloseTable();
}

void TTolvanTable::RefreshIndexDefs() {
  if (Cursor())
    return;
  if (FOpeningCursor) {
    LoadIndexDefsFromCursor(*FOpeningCursor);
    return;
  }
  // The index-operation use is released only if this call added it, so a caller that already held
  // it keeps it.
  const bool Held = HoldsReason(durIndexOperation);
  SetDatabaseUse(durIndexOperation, true);
  try {
    ReadStoredDefs();
  } catch (...) {
    if (!Held) {
      try {
        SetDatabaseUse(durIndexOperation, false);
      } catch (...) {
      }
    }
    throw;
  }
  if (!Held)
    SetDatabaseUse(durIndexOperation, false);
}

// --- framework hooks ---------------------------------------------------------------------------

void TTolvanTable::HandleDataEvent(TDataEvent Event, TField* Field) {
  if (Event == dePropertyChange)
    IndexDefs().SetUpdated(false);
  TTolvanDataSet::HandleDataEvent(Event, Field);
}

void TTolvanTable::DefinitionsChanged() { SetStoreDefs(true); }

void TTolvanTable::NewRecordDefaults() {
  if (FMasterLink.Active() && !FMasterLink.Fields().empty()) {
    const std::vector<TField*>& Master = FMasterLink.Fields();
    for (size_t I = 0; I < Master.size(); ++I)
      SetIndexField(int32_t(I), Master[I]);
  }
  TTolvanDataSet::NewRecordDefaults();
}

TDataSource* TTolvanTable::GetMasterSource() const { return FMasterLink.DataSource(); }

void TTolvanTable::SetMasterSource(TDataSource* Value) {
  // A source already linked to this table would make a cycle, so it is refused before the link
  // changes.
  if (Value && IsLinkedTo(Value))
    DatabaseError(SCircularDatalinks);
  FMasterLink.SetDataSource(Value);
}

void TTolvanTable::PostRecordAndKey() {
  TTolvanDataSet::PostRecordAndKey();
  // When the dataset is in dsSetKey state after the inherited post, the key buffer is posted as
  // well.
  if (State() == dsSetKey)
    PostKeyBuffer(true);
}

void TTolvanTable::PrepareCursor() { ApplyMasterRange(); }

} // namespace tolvan
