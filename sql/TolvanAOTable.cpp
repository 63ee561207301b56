// TTolvanAOTable: opening the source, the hand-over of table conditions to the storage engine,
// and the choice between handing the source on and copying its rows.
#include "sql/TolvanAOTable.h"

#include "components/TolvanQuery.h"

#include <algorithm>
#include <typeinfo>

#include "classlib/Strings.h"
#include "components/TolvanCursorInsert.h"
#include "components/TolvanDataSet.h"
#include "components/TolvanDefs.h"
#include "components/TolvanQuery.h"
#include "components/TolvanTable.h"
#include "components/TolvanTargetBinding.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanTypesRoutines.h"
#include "schema/TolvanCursor.h"
#include "schema/TolvanIndexDef.h"
#include "storage/TolvanRecordBitmap.h"
#include "storage/local/TolvanLocalCursor.h"

namespace tolvan {

// --- construction ------------------------------------------------------------------------------

TTolvanAOTable::TTolvanAOTable(std::string_view DatabaseName, std::string_view SessionName,
                               std::string_view TableName, std::string_view Alias,
                               std::string_view SubQuery, const TParams* Params, bool InMemory,
                               bool RequestLive, std::string_view)
    : TTolvanAO(nullptr, nullptr, SubQuery, Alias, TableName) {
  FIsTableLeaf = true;
  FRequestLive = RequestLive;
  FSource = FResultDataSet.get();
  // Nothing is begun on the source yet: a failure below leaves the base to free it.
  BindSource(DatabaseName, SessionName, TableName, InMemory, RequestLive, Params);
  OpenSource(DatabaseName, SessionName, SubQuery, InMemory);
  AddSourceLinks();
}

void TTolvanAOTable::BindSource(std::string_view DatabaseName, std::string_view SessionName,
                                std::string_view TableName, bool InMemory, bool RequestLive,
                                const TParams* Params) {
  // A derived table's dataset comes from the factory, which set its query text.
  TTolvanDataSet& S = *FSource;
  TTolvanTargetNames Names;
  const bool Derived = dynamic_cast<TTolvanQuery*>(&S) != nullptr;
  Names.Kind = Derived ? TTolvanTargetKind::DerivedTable : TTolvanTargetKind::FromTable;
  Names.DatabaseName = DatabaseName;
  Names.SessionName = SessionName;
  Names.TableName = TableName;
  Names.InMemory = InMemory;
  BindTarget(S, Names);
  if (auto* Query = dynamic_cast<TTolvanQuery*>(&S)) {
    Query->SetRequestLive(RequestLive);
    if (Params)
      Query->Params().AssignValues(*Params);
    return;
  }
  auto* Table = dynamic_cast<TTolvanTable*>(&S);
  if (!Table)
    return;
  if (S.InMemory() && !Table->Exists())
    throw ETolvanException::CreateFmt(ErrAOTableDoesNotExist, STableDoesNotExist, TableName);
}

void TTolvanAOTable::OpenSource(std::string_view DatabaseName, std::string_view SessionName,
                                std::string_view SubQuery, bool InMemory) {
  try {
    FSource->Open();
  } catch (const Exception& E) {
    throw ETolvanException::CreateFmt(ErrAOTableOpen, SCannotOpenTableOrSubquery, FTableName,
                                      DatabaseName, SessionName, int32_t(InMemory), SubQuery,
                                      E.Message());
  }
  // No definition changes while the cursor is attached (they need the table to themselves), so
  // the stamp read now names the definitions the open loaded.
  if (TTolvanCursor* C = FSource->Cursor())
    FSourceStamp = C->DefinitionStamp();
}

void TTolvanAOTable::AddSourceLinks() {
  const TTolvanAdvFieldDefs& Defs = FSource->AdvFieldDefs();
  for (int32_t I = 0; I < Defs.Count(); ++I) {
    const TTolvanAdvFieldDef& D = Defs.Items(I);
    TTolvanFieldLink L;
    L.Name = D.Name();
    L.TableName = FTableName;
    L.TableAlias = FAlias;
    L.FieldType = D.FieldType();
    L.Size = D.Size();
    L.BlobCompressionAlgorithm = D.BlobCompressionAlgorithm();
    L.BlobCompressionLevel = D.BlobCompressionLevel();
    L.BlobBlockSize = D.BlobBlockSize();
    L.SourceDataSet = FSource;
    L.SourceFieldNo = I;
    L.Hidden = true;
    AddFieldLink(L);
  }
  FSourceFieldCount = Defs.Count();
}

TTolvanAOTable::~TTolvanAOTable() {
  TTolvanCursor::FreeRecordBuffer(FCopyBuffer);
  TTolvanCursor::FreeRecordBuffer(FRunSourceBuffer);
  TakeBackRunFilter();
  FRunSource.reset();
  EndNotedTableUse();
  TakeBackFilter();
  if (FSource)
    ForgetSource(FSource);
  if (FOwnedSource) {
    FOwnedSource.reset();
  } else if (FSource) {
    // The base frees the result; closing here lets the cursor go while the leaf still stands.
    try {
      FSource->Close();
    } catch (...) {
    }
  }
  FSource = nullptr;
  FLentFilterStore.reset();
}

// --- iteration ---------------------------------------------------------------------------------

TTolvanDataSet& TTolvanAOTable::ReadDataSet() const {
  if (FSource)
    return *FSource;
  return *FResultDataSet;
}

void TTolvanAOTable::LiveFirst() { ReadDataSet().First(); }
void TTolvanAOTable::LiveNext() { ReadDataSet().Next(); }
bool TTolvanAOTable::LiveEof() { return ReadDataSet().Eof(); }

int64_t TTolvanAOTable::LiveRecordCount() {
  if (FMaterialised || !FSource)
    return FResultDataSet ? FResultDataSet->RecordCount() : 0;
  return FSource->RecordCount();
}

const TTolvanFieldDefs* TTolvanAOTable::TableFieldDefs() {
  TTolvanCursor* C = TableCursor();
  return C ? &C->FieldDefs() : nullptr;
}

TTolvanCursor* TTolvanAOTable::TableCursor() { return FSource ? FSource->Cursor() : nullptr; }
TTolvanDataSet* TTolvanAOTable::SourceDataSet() const noexcept { return FSource; }
bool TTolvanAOTable::ResultIsSource() const noexcept { return FResultIsSource; }
bool TTolvanAOTable::TableUseStarted() const noexcept { return FTableUseDataSet != nullptr; }

// --- conditions --------------------------------------------------------------------------------

void TTolvanAOTable::PushTableConditions() {
  if (FConditionsPushed || !FFilter || !FSource || !FSource->Cursor())
    return;
  // A live root result is the table itself wherever the cursor can answer the conditions, as
  // the source of a change is. Any other leaf has the scan test sub-queries that all answered
  // (run before the tables were locked, so a test reads the kept answer and runs nothing): only
  // the records that pass are read on; one that failed stays with the pump, which raises it
  // only where a row meets it.
  const bool WithSubQueries = FSubQueryConditionsToSource || (FIsRoot && FRequestLive) ||
                              FFilter->SubQueriesAnswered();
  std::unique_ptr<TTolvanExpression> Own =
      TTolvanExpression::ExtractTableConditions(*FFilter, this, WithSubQueries);
  FConditionsPushed = true;
  if (FFilter->IsEmpty())
    FFilter.reset();
  if (!Own)
    return;
  TTolvanExpression* Raw = Own.get();
  FSource->SetExternalFilter(std::move(Own));
  if (Kept())
    FLentFilter = Raw;
}

void TTolvanAOTable::TakeBackRunFilter() noexcept {
  if (!FRunSource || !FLentFilter || FRunSource->ExternalFilter() != FLentFilter)
    return;
  try {
    FLentFilterStore = FRunSource->ReleaseExternalFilter();
  } catch (...) {
  }
  FLentFilter = nullptr;
}

void TTolvanAOTable::TakeBackFilter() noexcept {
  TakeBackRunFilter();
  if (!FLentFilter)
    return;
  TTolvanCursor* C = FSource ? FSource->Cursor() : nullptr;
  if (C && C->ExternalFilter() == FLentFilter) {
    try {
      FLentFilterStore = C->ReleaseExternalFilter();
    } catch (...) {
    }
  }
  FLentFilter = nullptr;
}

void TTolvanAOTable::CreateResultTable() {
  TTolvanAO::CreateResultTable();
  // A kept leaf running again finds its conditions still with the source.
  PushTableConditions();
}

// --- Execute -----------------------------------------------------------------------------------

void TTolvanAOTable::Execute() {
  if (FMaterialised)
    return;
  SelectOrderIndex();
  // The walk's index is chosen while the source sees every record: switching the index of a
  // source whose conditions narrow it would gather the passing records at once.
  ChooseOrderWalk();
  // Conditions go to the cursor before the choice: one the cursor cannot answer needs the copy,
  // whose pump tests what stays with the operator.
  PushTableConditions();
  // Every sub-query has run before the tables were locked; one that failed (a correlated
  // reference, a scalar with two rows) is raised now, as the operator's pump would raise it,
  // not from inside the scan, where it would come out as a failed read.
  // A query's scan over a table without records meets no row, so nothing is raised there (a
  // kept statement whose sub-query fails only at a later run), as the pump raises nothing.
  if (TTolvanCursor* C = TableCursor())
    if (const TTolvanExpression* E = C->ExternalFilter()) {
      auto* Local = dynamic_cast<TTolvanLocalCursor*>(C);
      const bool NoRecords = Local && Local->TableData() &&
                             Local->TableData()->GetTotalRecordCount() == 0;
      if (FSubQueryConditionsToSource || (FIsRoot && FRequestLive) || !NoRecords)
        E->RaiseSubQueryFailure();
    }
  if (MustCopy())
    CopyRows();
  else
    HandOnSource();
}

void TTolvanAOTable::SelectOrderIndex() {
  if (FOrderByIndexName.empty() || !FSource)
    return;
  const TIndexDefs& Indexes = FSource->IndexDefs();
  bool Found = false;
  for (int32_t I = 0; I < Indexes.Count() && !Found; ++I)
    Found = AnsiSameText(Indexes.Items(I).Name(), FOrderByIndexName);
  if (!Found) {
    TTolvanCursor* C = FSource->Cursor();
    throw ETolvanException::CreateFmt(ErrAOOrderIndexMissing, SIndexDoesNotExistInTable,
                                      FOrderByIndexName, C ? C->TableName() : FTableName);
  }
  if (auto* Table = dynamic_cast<TTolvanTable*>(FSource))
    Table->SetIndexName(FOrderByIndexName);
}

bool TTolvanAOTable::MustCopy() {
  if (!FSource)
    return true;
  if ((FIsRoot && !FRequestLive) || FTopRowCount >= 0 || FTopStartRow > 1 ||
      FieldCount() > FSourceFieldCount || FHasComputedFields || FDistinctRequested ||
      !FIntoTableName.empty() || (FFilter && !FFilter->IsEmpty()))
    return true;
  if (FCopyShared && !FIsRoot && !IsPrivateSource())
    return true;
  if (!FOrderByFields || FOrderByFields->Count() == 0)
    return false;
  auto* Table = dynamic_cast<TTolvanTable*>(FSource);
  if (!Table)
    return true;
  // An operator above that reads a shared table in index order would meet other sessions'
  // writes in the middle of its walk: a record deleted where the walk stands ends it, one whose
  // key changes moves it (records then seen twice or never, a group split). The copy reads each
  // record once, as it is before or after any change, and orders a table of this query's own.
  // Only a live result, navigated by its user, walks the table itself.
  if (!FIsRoot && !IsPrivateSource())
    return true;
  const AnsiString Index = FSource->FindIndexForFields(
      FOrderByFields.get(), FOrderByDirections.get(), FOrderByCases.get());
  if (Index.empty())
    return true;
  Table->SetIndexName(Index);
  if (!Kept())
    FreeOrderByLists();
  return false;
}

bool TTolvanAOTable::IsPrivateSource() const {
  // A temporary table belongs to the one query that made it.
  if (auto* Table = dynamic_cast<TTolvanTable*>(FSource); Table && Table->Temporary())
    return true;
  TTolvanCursor* C = FSource ? FSource->Cursor() : nullptr;
  return C && C->IsTemporaryTable();
}

int32_t TTolvanAOTable::OrderItemFieldNo(int32_t K) const {
  const int32_t Items = FOrderByFields->Count();
  if (int32_t(FOrderByOutputFields.size()) == Items) {
    const int32_t FieldNo = FOrderByOutputFields[size_t(K)];
    return FVisibleFields.IndexOf(FieldNo) >= 0 ? FieldNo : -1;
  }
  // By name: one visible field only, or the result's own naming decides, which comes later.
  const AnsiString& Wanted = FOrderByFields->Strings(K);
  int32_t Found = -1;
  for (int32_t I = 0; I < FVisibleFields.Count(); ++I) {
    const int32_t FieldNo = FVisibleFields[I];
    const TTolvanFieldLink& L = FFieldLinks[size_t(FieldNo)];
    if (!AnsiSameText(L.Name, Wanted) && !AnsiSameText(L.DisplayName, Wanted))
      continue;
    if (Found >= 0 && Found != FieldNo)
      return -1;
    Found = FieldNo;
  }
  return Found;
}

void TTolvanAOTable::ChooseOrderWalk() {
  FOrderGiven = false;
  FWalk = 0;
  if (!FOrderByFields || FOrderByFields->Count() == 0 || !FOrderByIndexName.empty() ||
      !FIntoTableName.empty() || FDistinctRequested || FAggregateOnly)
    return;
  // A kept result refilled in place keeps its order through the result's index.
  if (Kept() && !HasTop())
    return;
  auto* Table = dynamic_cast<TTolvanTable*>(FSource);
  TTolvanCursor* C = Table ? Table->Cursor() : nullptr;
  if (!C)
    return;
  const TTolvanFieldDefs& Shown = C->VisibleFieldDefs();
  const int32_t Items = FOrderByFields->Count();
  std::vector<AnsiString> Names;
  std::vector<std::pair<bool, bool>> Modes;
  for (int32_t K = 0; K < Items; ++K) {
    const int32_t FieldNo = OrderItemFieldNo(K);
    if (FieldNo < 0)
      return;
    const TTolvanFieldLink& L = FFieldLinks[size_t(FieldNo)];
    if (L.Computed || L.Expression || L.SourceDataSet != FSource || L.SourceFieldNo < 0 ||
        L.SourceFieldNo >= Shown.Count() || IsBlobFieldType(L.FieldType))
      return;
    Names.push_back(Shown.Items(L.SourceFieldNo).Name());
    bool Desc = false, NoCase = false;
    OrderItemModes(K, Desc, NoCase);
    Modes.emplace_back(Desc, NoCase);
  }
  // An index of exactly these columns: equal keys then follow record ids, which is the order
  // the sort gives ties (the order the table's records are read in). Walked backwards, every
  // direction is reversed.
  // The copy the source took at its open, for this statement: asking for the definitions as
  // they are would copy them all again.
  const TTolvanIndexDefs& Indexes = C->IndexDefs();
  AnsiString Forward, Backward;
  for (int32_t I = 0; I < Indexes.Count(); ++I) {
    const TTolvanIndexDef& Index = Indexes.Items(I);
    if (Index.ColumnCount() != Items)
      continue;
    bool Same = true, Reversed = true;
    for (int32_t K = 0; K < Items && (Same || Reversed); ++K) {
      const TTolvanIndexColumn& Column = Index.Columns(K);
      if (!AnsiSameText(Column.Name(), Names[size_t(K)]) ||
          Column.CaseInsensitive() != Modes[size_t(K)].second) {
        Same = Reversed = false;
        break;
      }
      const bool Desc = Modes[size_t(K)].first;
      Same = Same && Column.Descending() == Desc;
      Reversed = Reversed && Column.Descending() != Desc;
    }
    if (Same && Forward.empty())
      Forward = Index.Name();
    if (Reversed && Backward.empty())
      Backward = Index.Name();
  }
  // A whole walk of a shared table would meet other sessions' writes between its reads (a record
  // whose key changes seen twice or never): only a private source gives its whole order so.
  if (!Forward.empty() && IsPrivateSource()) {
    Table->SetIndexName(Forward);
    FOrderGiven = true;
    return;
  }
  if (!HasTop() || FTopRowCount < 0 || (Forward.empty() && Backward.empty()))
    return;
  Table->SetIndexName(Forward.empty() ? Backward : Forward);
  FWalk = Forward.empty() ? -1 : 1;
}

void TTolvanAOTable::StopWalk() {
  FWalk = 0;
  if (auto* Table = dynamic_cast<TTolvanTable*>(FSource))
    Table->SetIndexName("");
}

void TTolvanAOTable::CopyRows() {
  // The source leaves the result's place; the base fills a new table from it.
  if (FSource && FSource == FResultDataSet.get()) {
    FOwnedSource = std::move(FResultDataSet);
    TComponentPtr<TTolvanTable> Result = MakeComponent<TTolvanTable>();
    Result->SetRestructureDefsUnused(true);
    FResultDataSet = TComponentPtr<TTolvanDataSet>(Result.release());
  }
  FResultIsSource = false;
  try {
    TTolvanAO::Execute();
  } catch (...) {
    RestoreSourceAsResult();
    throw;
  }
  if (FTableUseDataSet == FSource)
    EndNotedTableUse();
  if (Kept())
    return;
  // Nothing reads the source again: it goes with the filter the cursor holds.
  ForgetSource(FSource);
  FSource = nullptr;
  FOwnedSource.reset();
  FFilter.reset();
}

void TTolvanAOTable::HandOnSource() {
  // A leaf under another operator shows no fields of its own: it stays unprojected, so its
  // links keep the table's numbering.
  const int32_t Shown = FSelectedCount > 0 ? std::min(FSelectedCount, FVisibleFields.Count())
                                           : FVisibleFields.Count();
  if (Shown > 0) {
    TStringList Names, Aliases;
    for (int32_t I = 0; I < Shown; ++I) {
      const int32_t FieldNo = FVisibleFields[I];
      const TTolvanFieldLink& L = FieldLink(FieldNo);
      if (L.Hidden)
        throw ETolvanException::CreateFmt(ErrAOHiddenVisibleField, SCannotAccessHiddenField,
                                          FTableName, L.Name, L.DisplayName, FieldNo);
      if (L.DisplayName.empty())
        throw ETolvanException::CreateFmt(ErrAOEmptyDisplayName, SEmptyFieldDisplayName, FTableName,
                                          L.Name, FieldNo);
      Names.Add(L.Name);
      Aliases.Add(L.DisplayName);
    }
    FSource->First();
    FSource->SetProjection(Names, Aliases);
  }
  if (Kept() && !FLinksSaved)
    SaveFieldLinks();
  if (Shown > 0) {
    std::vector<int32_t> Position(FFieldLinks.size(), -1);
    for (int32_t I = 0; I < Shown; ++I)
      Position[size_t(FVisibleFields[I])] = I;
    for (size_t I = 0; I < FFieldLinks.size(); ++I) {
      TTolvanFieldLink& L = FFieldLinks[I];
      // A column the projection left out cannot be read through the result.
      L.SourceDataSet = Position[I] >= 0 ? FSource : nullptr;
      L.SourceFieldNo = Position[I];
    }
  }
  for (TTolvanFieldLink& L : FFieldLinks) {
    L.SourceOperator = nullptr;
    L.Computed = false;
  }
  FResultIsSource = true;
  FMaterialised = true;
}

void TTolvanAOTable::RestoreSourceAsResult() noexcept {
  if (!FOwnedSource)
    return;
  ForgetSource(FResultDataSet.get());
  FResultDataSet = std::move(FOwnedSource);
}

// --- table use ---------------------------------------------------------------------------------

void TTolvanAOTable::LockSources() {
  if (FTableUseDataSet)
    return;
  // The source while it lives: a kept leaf that copied still reads it on its next run, though
  // its result is a temporary copy by then.
  TTolvanDataSet* R = FSource ? FSource : FResultDataSet.get();
  if (!R || !R->Cursor() || R->Cursor()->IsTemporaryTable())
    return;
  R->BeginTableUse();
  FTableUseDataSet = R;
}

void TTolvanAOTable::UnlockSources() {
  TTolvanDataSet* D = FTableUseDataSet;
  FTableUseDataSet = nullptr;
  if (D && D->Cursor())
    D->EndTableUse();
}

void TTolvanAOTable::EndNotedTableUse() noexcept {
  try {
    UnlockSources();
  } catch (...) {
  }
}

// --- between runs -------------------------------------------------------------------------------

namespace {

// dynamic_cast, answered at once when the object is of class T itself: a re-run asks about the
// same components every time, and they are almost always of the class asked for.
template <class T, class S> T* CastTo(S* Object) {
  if (Object && typeid(*Object) == typeid(T))
    return static_cast<T*>(Object);
  return dynamic_cast<T*>(Object);
}

// The table the leaf reads, when it is a stored table of its own (not a derived table's query,
// not a temporary table).
TTolvanTable* StoredSourceTable(TTolvanDataSet* Source) {
  auto* Table = dynamic_cast<TTolvanTable*>(Source);
  if (!Table || Table->Temporary())
    return nullptr;
  TTolvanCursor* C = Table->Cursor();
  return C && C->IsTemporaryTable() ? nullptr : Table;
}

// A temporary table only appends, and empties only without a cursor: the result's own cursor
// steps off it (keeping the table, which would otherwise drop itself with its last cursor),
// empties it and attaches again, on the same index. A local cursor alone on the table does that
// without a close and an open; otherwise it closes and opens. Either way its definitions,
// unchanged by emptying, are kept across the step instead of copied again.
void EmptyResult(TTolvanCursor& Result) {
  const AnsiString Index = Result.IndexName();
  auto* Local = CastTo<TTolvanLocalCursor>(&Result);
  struct TKeep {
    TTolvanCursor& Cursor;
    TTolvanLocalCursor* Local;
    bool KeptDefinitions;
    ~TKeep() {
      Cursor.SetKeepTemporaryTable(false);
      if (Local)
        Local->SetKeepDefinitions(KeptDefinitions);
    }
  } Keep{Result, Local, Local && Local->KeepDefinitions()};
  Result.SetKeepTemporaryTable(true);
  if (Local)
    Local->SetKeepDefinitions(true);
  if (Local && Local->EmptyOwnTemporaryTable())
    return;
  Result.EmptyTable();
  Result.OpenTable(nullptr, nullptr, nullptr);
  if (!Index.empty() && Result.IndexName() != Index)
    Result.SetIndexName(Index);
}

} // namespace

void TTolvanAOTable::CloseSourceBetweenRuns() {
  // A root handing the source on is the result the query shows: it stays while that is open.
  if (FIsRoot && FResultIsSource)
    return;
  TTolvanTable* Table = StoredSourceTable(FSource);
  if (!Table || !Table->Active())
    return;
  EndNotedTableUse();
  TakeBackFilter();
  // The database stays held for the cursor a re-run in place opens.
  Table->SetDatabaseUse(durQueryPrepared, true);
  Table->Close();
  FSourceClosed = true;
}

bool TTolvanAOTable::CanRerunInPlace() const {
  if (!FIsRoot || !FSourceClosed || !FMaterialised || FResultIsSource || !FLinksSaved ||
      FSourceStamp == 0)
    return false;
  if (HasTop() || FDistinctRequested || FHasComputedFields || !FIntoTableName.empty() ||
      (FFilter && !FFilter->IsEmpty()) || FieldCount() != FSourceFieldCount)
    return false;
  // A projected result (ORDER BY a column not selected) is not refilled through its cursor.
  if (FSelectedCount > 0 && FSelectedCount != FVisibleFields.Count())
    return false;
  auto* Result = CastTo<TTolvanTable>(FResultDataSet.get());
  if (!Result || !Result->Active() || !Result->Cursor() || Result->ProjectionApplied())
    return false;
  if (Result->Cursor()->VisibleFieldDefs().Count() != FVisibleFields.Count())
    return false;
  for (int32_t I = 0; I < FVisibleFields.Count(); ++I) {
    const TTolvanFieldLink& L = FSavedFieldLinks.at(size_t(FVisibleFields[I]));
    // BLOB values are not written at the cursor level; a column read twice is a copy's case.
    if (L.SourceDataSet != FSource || L.SourceFieldNo < 0 || IsBlobFieldType(L.FieldType))
      return false;
  }
  return true;
}

TTolvanLocalCursor* TTolvanAOTable::RunSourceCursor(TTolvanTable& Table) {
  // Closed between runs, the cursor keeps its copies of the table's definitions under their
  // stamp: a re-open while they hold copies nothing.
  return ReadyKeptCursor(Table, FRunSource, true);
}

template <class TCopyNext>
bool TTolvanAOTable::RefillResult(TTolvanCursor& Result, TCopyNext&& CopyNext) {
  uint8_t* const Shown = Result.RecordBuffer();
  struct TRestore {
    TTolvanCursor& Cursor;
    uint8_t* Buffer;
    ~TRestore() { Cursor.SetRecordBuffer(Buffer); }
  } Restore{Result, Shown};
  Result.SetRecordBuffer(FCopyBuffer);
  EmptyResult(Result);
  while (CopyNext()) {
    Result.PostRecord(true);
    if (Result.LastErrorCode() != 0)
      return false;
  }
  Result.SetToBegin();
  return true;
}

std::optional<bool> TTolvanAOTable::RerunPoint(TTolvanLocalCursor& Source, TTolvanCursor& Result) {
  // The plan, the byte copy and both records come from a completed run in place under the
  // stamp; the lent filter is still bound to the cursor's columns.
  if (!FRowCopyTried || FRowCopy.Empty() || !FCopyBuffer || !FRunSourceBuffer ||
      FRunSourceBufferStamp != FSourceStamp || !FLentFilter ||
      FLentFilter != FSavedExternalFilter || Source.ExternalFilter() != FLentFilter)
    return std::nullopt;
  FLentFilter->PrepareTree();
  TTolvanPointRead Read = TTolvanPointRead::Unanswered;
  try {
    Read = Source.ReadKeptPoint(FSourceStamp, FRunSourceBuffer);
  } catch (const ETolvanAllocationError&) {
    throw;
  } catch (const Exception&) {
    // The open's way meets the same failure and answers it.
    return std::nullopt;
  }
  if (Read == TTolvanPointRead::Unanswered)
    return std::nullopt;
  bool Pending = Read == TTolvanPointRead::Found;
  return RefillResult(Result, [&] {
    if (!Pending)
      return false;
    Pending = false;
    Result.InitRecord(FCopyBuffer, false);
    FRowCopy.Copy(FRunSourceBuffer, FCopyBuffer);
    return true;
  });
}

bool TTolvanAOTable::RerunInPlace() {
  auto* Table = CastTo<TTolvanTable>(FSource);
  TTolvanCursor* Result = FResultDataSet->Cursor();
  if (!Table || !Table->Database() || !Table->Database()->EngineSession() || !Result)
    return false;
  // The cursor of this run: the table's own settings, and never a table made afresh in place of
  // one that is gone. It is kept, closed, from one run to the next, so that DDL between runs
  // finds the table free.
  TTolvanLocalCursor* Source = RunSourceCursor(*Table);
  if (!Source)
    return false;
  // A run that completes leaves the filter lent, bound to the cursor, for the next run (the
  // cursor keeps it while closed); any other end takes it back.
  Source->SetKeepExternalFilter(true);
  if (const std::optional<bool> Done = RerunPoint(*Source, *Result))
    return *Done;
  struct TCloseSource {
    TTolvanAOTable& Leaf;
    TTolvanLocalCursor& Cursor;
    bool Completed = false;
    ~TCloseSource() {
      if (!Completed && Cursor.ExternalFilter() && Cursor.ExternalFilter() == Leaf.FLentFilter) {
        Leaf.FLentFilterStore = Cursor.ReleaseExternalFilter();
        Leaf.FLentFilter = nullptr;
      }
      Cursor.SetRecordBuffer(nullptr);
      try {
        Cursor.CloseTable();
      } catch (...) {
      }
    }
  } Close{*this, *Source};
  try {
    if (!Source->OpenExistingTable())
      return false;
  } catch (const ETolvanAllocationError&) {
    throw;
  } catch (const Exception&) {
    // The statement built afresh meets the same failure and reports it as a first run would.
    return false;
  }
  if (Source->DefinitionStamp() != FSourceStamp)
    return false;
  if (FLentFilter && FLentFilter == FSavedExternalFilter &&
      Source->ExternalFilter() == FLentFilter) {
    // Lent by the last run and bound to this cursor's columns under the stamp just checked:
    // only what the comparisons prepare from their constants depends on this run's values.
    FLentFilter->PrepareTree();
  } else if (FLentFilterStore && FLentFilterStore.get() == FSavedExternalFilter) {
    Source->SetExternalFilter(std::move(FLentFilterStore));
    FLentFilter = FSavedExternalFilter;
  }
  if (FCopyColumns.empty()) {
    for (int32_t I = 0; I < FVisibleFields.Count(); ++I)
      FCopyColumns.push_back(FSavedFieldLinks.at(size_t(FVisibleFields[I])).SourceFieldNo);
  }
  if (!FCopyBuffer)
    FCopyBuffer = Result->AllocRecordBuffer();
  if (!FRunSourceBuffer || FRunSourceBufferStamp != FSourceStamp) {
    TTolvanCursor::FreeRecordBuffer(FRunSourceBuffer);
    FRunSourceBuffer = nullptr;
    FRunSourceBuffer = Source->AllocRecordBuffer();
    FRunSourceBufferStamp = FSourceStamp;
  }
  Source->SetRecordBuffer(FRunSourceBuffer);
  if (!FRowCopyTried) {
    FRowCopyTried = true;
    FRowCopy.Build(*Source, FCopyColumns, *Result);
  }
  TTolvanVariant Value;
  const int32_t Columns = int32_t(FCopyColumns.size());
  Source->SetToBegin();
  bool Last = false;
  const bool Refilled = RefillResult(*Result, [&] {
    if (Last || Source->GetRecord(rmNext) != rrOK)
      return false;
    Result->InitRecord(FCopyBuffer, false);
    if (!FRowCopy.Empty())
      FRowCopy.Copy(FRunSourceBuffer, FCopyBuffer);
    for (int32_t I = 0; I < Columns && FRowCopy.Empty(); ++I) {
      Source->GetFieldValue(Value, FCopyColumns[size_t(I)], false, false);
      if (!Value.IsNull())
        Result->SetCursorFieldValue(Value, I, FCopyBuffer, false);
      Value.Clear();
    }
    // A filtered cursor reads through its result set: when the search found one record (a
    // unique key's), the step to the end of the set would only take the table's lock again.
    const TTolvanRecordBitmap* Set = Source->ResultBitmap();
    Last = Set && Source->CursorIsFiltered() && Set->Filled() && Set->Count() == 1;
    return true;
  });
  Close.Completed = Refilled;
  return Refilled;
}

// --- parameters and re-runs --------------------------------------------------------------------

void TTolvanAOTable::CollectParams(std::vector<TTolvanExprNodeConst*>& List) {
  TTolvanAO::CollectParams(List);
  if (TTolvanCursor* C = TableCursor())
    if (TTolvanExpression* E = C->ExternalFilter())
      E->CollectParams(List);
}

void TTolvanAOTable::SaveFieldLinks() {
  TTolvanAO::SaveFieldLinks();
  TTolvanCursor* C = TableCursor();
  FSavedExternalFilter = C ? C->ExternalFilter() : nullptr;
}

void TTolvanAOTable::ResetForReexecution() {
  TakeBackRunFilter();
  TTolvanAO::ResetForReexecution();
  RestoreSourceAsResult();
  FResultIsSource = false;
  TTolvanCursor* C = TableCursor();
  if (!C)
    return;
  if (FSavedExternalFilter && C->ExternalFilter() != FSavedExternalFilter &&
      FLentFilterStore.get() == FSavedExternalFilter) {
    C->SetExternalFilter(std::move(FLentFilterStore));
    FLentFilter = FSavedExternalFilter;
  }
  C->ResetResultBitmap();
}

TTolvanExpression* TTolvanAOTable::HandedFilter() const noexcept {
  if (TTolvanCursor* C = FSource ? FSource->Cursor() : nullptr)
    if (TTolvanExpression* E = C->ExternalFilter())
      return E;
  // Between runs of a kept tree the filter lent to the cursor is back with the leaf, or lent to
  // the cursor of a run in place; its sub-queries answer the next run as well.
  return FLentFilterStore ? FLentFilterStore.get() : FLentFilter;
}

void TTolvanAOTable::ResetOwnSubQueries(const TParams* Params) {
  if (TTolvanExpression* E = HandedFilter())
    E->ResetSubQueries(Params);
}

void TTolvanAOTable::RunOwnSubQueries() {
  if (TTolvanExpression* E = HandedFilter())
    E->RunSubQueries();
}

} // namespace tolvan
