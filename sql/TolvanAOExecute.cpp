// TTolvanAO's materialisation: the result table's definition, the row pump with the filter,
// DISTINCT and the TOP window, the ORDER BY index, and what an operator lets go of afterwards.
#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "classlib/DBDefs.h"
#include "classlib/Strings.h"
#include "classlib/SysUtils.h"
#include "components/TolvanDataSet.h"
#include "components/TolvanDefs.h"
#include "components/TolvanTable.h"
#include "components/TolvanTargetBinding.h"
#include "classlib/DBConsts.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMemory.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanTypes.h"
#include "schema/TolvanCursor.h"
#include "schema/TolvanIndexDef.h"
#include "sql/TolvanAO.h"
#include "sql/TolvanNameHash.h"
#include "sql/TolvanRowSet.h"
#include "sql/TolvanSortedRows.h"
#include "storage/btree/TolvanBTreeKey.h"

namespace tolvan {

namespace {

void AppendName(AnsiString& Text, std::string_view Name) {
  if (!Text.empty())
    Text += ';';
  Text += Name;
}

// A table whose definitions are empty, ready to be defined as a result.
void ClearDefinitions(TTolvanDataSet& DataSet) {
  DataSet.FieldDefs().Clear();
  DataSet.IndexDefs().Clear();
  DataSet.AdvFieldDefs().Clear();
  DataSet.EngineIndexDefs().Clear();
  DataSet.ForeignKeyDefs().Clear();
}

} // namespace

// The in-memory ORDER BY of one run: the rows in the order the result's index would give, held
// until the pump ends and then written in that order into a result table without the index,
// whose reads follow insertion order. A record image is made once per row from a template
// initialised as the dataset's insert initialises its buffer, and written by the same column
// writer the dataset's field write uses, so the bytes, and the key made of them, are the ones
// the index would have seen.
struct TTolvanOrderRun {
  TTolvanBTreeKeyRef Key;
  std::unique_ptr<TTolvanSortedRows> Rows;
  TTolvanCursor* Cursor = nullptr;
  uint8_t* Template = nullptr;
  uint8_t* Image = nullptr;
  int32_t RecordSize = 0;
  // Rows of the TOP window to pass over, and bytes the held rows may take before the sort
  // gives way to the index.
  int64_t Skip = 0;
  int64_t Budget = 0;
  // With a full TOP heap a row's key columns are read first, and the rest only for a row that
  // gets in: the result columns of the key, when no column is computed (whose evaluation may
  // fail for any row) and no DISTINCT needs every value.
  std::vector<int32_t> KeyColumns;

  TTolvanOrderRun() = default;
  TTolvanOrderRun(const TTolvanOrderRun&) = delete;
  TTolvanOrderRun& operator=(const TTolvanOrderRun&) = delete;
  ~TTolvanOrderRun() {
    TTolvanCursor::FreeRecordBuffer(Template);
    TTolvanCursor::FreeRecordBuffer(Image);
  }
};

void TTolvanOrderRunDeleter::operator()(TTolvanOrderRun* Run) const noexcept { delete Run; }

TTolvanTable* TTolvanAO::ResultTable() const noexcept {
  return dynamic_cast<TTolvanTable*>(FResultDataSet.get());
}

// --- Prepare and Execute -----------------------------------------------------------------------

void TTolvanAO::Prepare(bool IsRoot) {
  FIsRoot = IsRoot;
  try {
    if (Kept() && FLinksSaved) {
      ResetForReexecution();
    } else {
      if (FFilter)
        FFilter->BindToAO(this);
      if (IsRoot)
        RootHook();
    }
    CollectOwnParams();
    BeforeChildrenRun();
    for (TTolvanAO* Child : {FLeft.get(), FRight.get()}) {
      if (!Child)
        continue;
      Child->Prepare(false);
      if (Child->HasParameters())
        FHasParameters = true;
    }
    if (IsRoot && !FLinksSaved) {
      GatherParams(FLeft.get(), FParamNodes);
      GatherParams(FRight.get(), FParamNodes);
    }
    if (FOrderOnAllColumns)
      OrderOnAllColumns();
    Execute();
  } catch (...) {
    if (!Kept())
      FreeOrderByLists();
    throw;
  }
  if (!Kept())
    FreeOrderByLists();
}

void TTolvanAO::Execute() {
  if (FMaterialised)
    return;
  try {
    PrepareExecution();
    CreateResultTable();
    PumpRows();
    FinishResultWrites();
    if (Kept() && !FLinksSaved)
      SaveFieldLinks();
    FinishResult();
  } catch (...) {
    FinishExecution();
    throw;
  }
  FinishExecution();
}

void TTolvanAO::PrepareExecution() {
  FDistinct = FDistinctRequested;
  // Without a select list the result shows exactly the fields that are not hidden, so a
  // relinked field's position among them is its result column.
  if (FSelectedCount == 0) {
    FVisibleFields.SetCount(0);
    for (int32_t I = 0; I < FieldCount(); ++I)
      if (!FFieldLinks[size_t(I)].Hidden)
        FVisibleFields.Add(I);
    // An input nobody reads a field of still gives the rows of a cross product their number:
    // its first field carries them, as a table cannot be made without columns.
    if (FVisibleFields.Count() == 0 && FieldCount() > 0) {
      FFieldLinks[0].Hidden = false;
      FVisibleFields.Add(0);
    }
  }
  const int32_t Visible = FVisibleFields.Count();
  FRowValues.clear();
  FRowValuePointers.clear();
  FRowValues.reserve(size_t(Visible));
  FRowValuePointers.reserve(size_t(Visible));
  for (int32_t I = 0; I < Visible; ++I) {
    FRowValues.push_back(std::make_unique<TTolvanVariant>());
    FRowValuePointers.push_back(FRowValues.back().get());
  }
  if (FDistinct) {
    std::vector<TTolvanRowColumn> Columns(FFieldLinks.size());
    for (size_t I = 0; I < FFieldLinks.size(); ++I)
      Columns[I] = {FFieldLinks[I].FieldType, FFieldLinks[I].Size};
    FRowSet = std::make_unique<TTolvanRecordComparison>(Columns, RecordCount());
  }
  FHasTopRun = HasTop();
  FTopWhilePumping = FHasTopRun && (!FOrderByFields || FOrderGiven);
  FCopyLater = !FIntoTableName.empty() && FOrderByFields;
}

void TTolvanAO::FinishExecution() noexcept {
  FResultWriter.reset();
  FResultWriterRefused = nullptr;
  FOrderRun.reset();
  FRowSet.reset();
  FRowValuePointers.clear();
  FRowValues.clear();
}

// --- the result table --------------------------------------------------------------------------

void TTolvanAO::CreateResultTable() {
  TTolvanTable* Table = ResultTable();
  if (!Table)
    throw ETolvanException::Create(ErrAODerivedTableUnsupported, SOperationNotSupported);
  ClearDefinitions(*Table);
  DefineResultFields();
  if (FIntoTableName.empty() || FCopyLater) {
    Table->SetTemporary(true);
  } else {
    Table->SetTemporary(false);
    BindIntoTarget(*Table);
  }
  FOrderRun.reset();
  const bool Sorts = FOrderByFields && !FOrderGiven;
  const bool InMemory = Sorts && CanSortInMemory();
  if (Sorts)
    AddOrderByIndex();
  if (InMemory)
    Table->IndexDefs().Clear();
  Table->CreateTable();
  Table->Open();
  if (InMemory)
    StartOrderRun();
}

void TTolvanAO::BindIntoTarget(TTolvanTable& Table) const {
  TTolvanTargetNames Names;
  Names.Kind = TTolvanTargetKind::IntoTable;
  Names.DatabaseName = FIntoDatabaseName;
  Names.TableName = FIntoTableName;
  Names.InMemory = FIntoInMemory;
  Names.QuerySessionName = FIntoSessionName;
  BindTarget(Table, Names);
}

void TTolvanAO::DefineResultFields() {
  TTolvanAdvFieldDefs& Defs = FResultDataSet->AdvFieldDefs();
  FResultNames.clear();
  // Reserved, so that the names do not move while Taken views them.
  FResultNames.reserve(size_t(FVisibleFields.Count()));
  // A short list is searched as it stands; a long one through a set of views of its names,
  // which keeps the naming linear in the columns.
  constexpr int32_t ShortList = 16;
  const bool Long = FVisibleFields.Count() > ShortList;
  std::unordered_set<std::string_view, TAnsiTextHasher, TAnsiTextEqual> Taken;
  // In a long list, per base name, the number its next search for a free name starts from:
  // names are only ever added, so the numbers tried before are still taken. Without it k columns
  // of one base name (names cut to the same first characters, say) would cost k squared tries.
  std::unordered_map<std::string_view, int32_t, TAnsiTextHasher, TAnsiTextEqual> NextNumber;
  const auto IsTaken = [&](std::string_view Name) {
    if (Long)
      return Taken.count(Name) > 0;
    for (const AnsiString& Made : FResultNames)
      if (AnsiSameText(Made, Name))
        return true;
    return false;
  };
  for (int32_t I = 0; I < FVisibleFields.Count(); ++I) {
    const TTolvanFieldLink& L = FFieldLinks[size_t(FVisibleFields[I])];
    // A result column's name is the engine's to make: it is kept within what a table stores,
    // its number included.
    const std::string_view Base = CutShortString(L.DisplayName.empty() ? L.Name : L.DisplayName);
    AnsiString Name(Base);
    if (IsTaken(Name)) {
      int32_t First = 1;
      int32_t& N = Long ? NextNumber.try_emplace(Base, 1).first->second : First;
      for (;; ++N) {
        AnsiString Suffix = "_";
        Suffix += IntToStr(N);
        Name = AnsiString(Base.substr(0, size_t(MaxShortStringLength) - Suffix.size())) + Suffix;
        if (!IsTaken(Name))
          break;
      }
      ++N;
    }
    FResultNames.push_back(std::move(Name));
    const AnsiString& Kept = FResultNames.back();
    if (Long)
      Taken.insert(std::string_view(Kept));
    TTolvanFieldType Type = L.FieldType;
    if (IsAutoIncFieldType(Type))
      Type = FieldTypeOfValueType(ValueTypeOfFieldType(Type));
    TTolvanAdvFieldDef& D = Defs.Add(Kept, Type, L.Size, false);
    D.SetBlobCompressionAlgorithm(L.BlobCompressionAlgorithm);
    D.SetBlobCompressionLevel(L.BlobCompressionLevel);
    D.SetBlobBlockSize(L.BlobBlockSize);
  }
}

void TTolvanAO::AddOrderByIndex() {
  // Each sort item names a visible field; the index takes that field's result column, so two
  // columns shown under one name still sort by the one the item meant.
  std::vector<int32_t> Columns;
  const int32_t Items = FOrderByFields->Count();
  if (int32_t(FOrderByOutputFields.size()) == Items) {
    for (int32_t FieldNo : FOrderByOutputFields)
      Columns.push_back(FVisibleFields.IndexOf(FieldNo));
  } else {
    for (int32_t K = 0; K < Items; ++K) {
      const AnsiString& Wanted = FOrderByFields->Strings(K);
      int32_t Found = -1;
      for (int32_t I = 0; I < int32_t(FResultNames.size()) && Found < 0; ++I)
        if (AnsiSameText(FResultNames[size_t(I)], Wanted))
          Found = I;
      for (int32_t I = 0; I < FVisibleFields.Count() && Found < 0; ++I) {
        const TTolvanFieldLink& L = FFieldLinks[size_t(FVisibleFields[I])];
        if (AnsiSameText(L.Name, Wanted) || AnsiSameText(L.DisplayName, Wanted))
          Found = I;
      }
      Columns.push_back(Found);
    }
  }
  AnsiString Fields, Descending, NoCase;
  for (int32_t K = 0; K < Items; ++K) {
    const int32_t C = Columns[size_t(K)];
    if (C < 0)
      throw ETolvanException::CreateFmt(ErrAOOrderByColumnNotFound, SOrderByColumnNotFound,
                                        FOrderByFields->Strings(K));
    const AnsiString& Name = FResultNames[size_t(C)];
    AppendName(Fields, Name);
    bool Desc = false, Insensitive = false;
    OrderItemModes(K, Desc, Insensitive);
    if (Desc)
      AppendName(Descending, Name);
    if (Insensitive)
      AppendName(NoCase, Name);
  }
  TIndexDefs& Indexes = FResultDataSet->IndexDefs();
  auto Exists = [&](const AnsiString& Name) {
    for (int32_t I = 0; I < Indexes.Count(); ++I)
      if (AnsiSameText(Indexes.Items(I).Name(), Name))
        return true;
    return false;
  };
  AnsiString IndexName;
  do
    IndexName = MakeUniqueName("TEMPORARY_TABLE_INDEX_");
  while (Exists(IndexName));
  TIndexDef& Def = Indexes.Add(IndexName, Fields, TIndexOptions());
  Def.SetDescFields(Descending);
  Def.SetCaseInsFields(NoCase);
  FOrderIndexName = IndexName;
  FOrderIndexFields = Fields;
  FOrderIndexDescending = Descending;
  FOrderIndexNoCase = NoCase;
}

void TTolvanAO::OrderItemModes(int32_t K, bool& Descending, bool& CaseInsensitive) const {
  const int32_t Items = FOrderByFields ? FOrderByFields->Count() : 0;
  if (int32_t(FOrderByItemModes.size()) == Items) {
    Descending = FOrderByItemModes[size_t(K)].first;
    CaseInsensitive = FOrderByItemModes[size_t(K)].second;
    return;
  }
  Descending = FOrderByDirections && K < FOrderByDirections->Count() &&
               FOrderByDirections->Strings(K) == OrderByDescending;
  CaseInsensitive =
      FOrderByCases && K < FOrderByCases->Count() && FOrderByCases->Strings(K) == OrderByNoCase;
}

// --- ORDER BY in memory ------------------------------------------------------------------------

bool TTolvanAO::CanSortInMemory() {
  if (!FOrderByFields || FOrderByFields->Count() == 0 || !ResultTable())
    return false;
  // Under another operator the result's index may serve it (a join probes it); a TOP window or
  // an INTO target is a copy without it.
  if (!FIsRoot && !FHasTopRun && !FCopyLater)
    return false;
  // A kept root leaf refills its result in place on a re-run, and the index keeps that in order.
  if (Kept() && FIsTableLeaf && FIsRoot && !FHasTopRun)
    return false;
  // BLOB values reach a record only through the cursor's streams.
  for (int32_t I = 0; I < FVisibleFields.Count(); ++I)
    if (IsBlobFieldType(FFieldLinks[size_t(FVisibleFields[I])].FieldType))
      return false;
  return true;
}

void TTolvanAO::StartOrderRun() {
  TTolvanTable& Table = *ResultTable();
  TTolvanCursor* Cursor = Table.Cursor();
  if (!Cursor)
    throw ETolvanException::Create(ErrAODerivedTableUnsupported, SOperationNotSupported);
  auto Run = std::unique_ptr<TTolvanOrderRun, TTolvanOrderRunDeleter>(new TTolvanOrderRun);
  // The index the table would have had, laid out over the table's own columns.
  TTolvanIndexDef Def;
  IndexDefToEngineIndexDef(Def, FOrderIndexName, FOrderIndexFields, TIndexOptions(),
                           FOrderIndexDescending, FOrderIndexNoCase, &Table.FieldDefs(),
                           &Table.AdvFieldDefs());
  Run->Key.Build(Def, &Cursor->FieldDefs());
  Run->Cursor = Cursor;
  Run->RecordSize = Cursor->RecordSize();
  Run->Template = Cursor->AllocRecordBuffer();
  Run->Image = Cursor->AllocRecordBuffer();
  Cursor->InitRecord(Run->Template, true);
  int64_t Limit = -1;
  if (FHasTopRun) {
    Run->Skip = std::max<int64_t>(FTopStartRow, 1) - 1;
    if (FTopRowCount >= 0 && FTopRowCount <= std::numeric_limits<int64_t>::max() - Run->Skip)
      Limit = FTopRowCount + Run->Skip;
  }
  Run->Rows = std::make_unique<TTolvanSortedRows>(Run->Key, Cursor->RecordIDOffset(), Limit);
  bool Plain = Limit >= 0 && !FDistinct;
  for (int32_t I = 0; I < FVisibleFields.Count() && Plain; ++I) {
    const TTolvanFieldLink& L = FFieldLinks[size_t(FVisibleFields[I])];
    Plain = !L.Computed && !L.Expression;
  }
  for (int32_t K = 0; K < Run->Key.ColumnTotal() && Plain; ++K) {
    const int32_t Column = Run->Key.Columns(K).FieldNo;
    Plain = Column >= 0 && Column < FVisibleFields.Count();
    Run->KeyColumns.push_back(Column);
  }
  if (!Plain)
    Run->KeyColumns.clear();
  Run->Budget = TTolvanMemoryManager::GetAvailableMemory() / 10;
  FOrderRun = std::move(Run);
}

void TTolvanAO::HoldResultRow() {
  TTolvanOrderRun& Run = *FOrderRun;
  NewHeldImage();
  for (size_t I = 0; I < FRowValues.size(); ++I)
    if (!FRowValues[I]->IsNull())
      Run.Cursor->SetCursorFieldValue(*FRowValues[I], int32_t(I), Run.Image, false);
  HoldImage();
}

uint8_t* TTolvanAO::NewHeldImage() noexcept {
  if (!FOrderRun)
    return nullptr;
  TTolvanOrderRun& Run = *FOrderRun;
  std::memcpy(Run.Image, Run.Template, size_t(Run.RecordSize));
  return Run.Image;
}

bool TTolvanAO::HeldWindowFits() const noexcept {
  return FOrderRun && FOrderRun->Rows->BytesAtLimit() <= FOrderRun->Budget / 2;
}

void TTolvanAO::CountHeldArrivalsDown() noexcept {
  if (FOrderRun)
    FOrderRun->Rows->CountArrivalsDown();
}

bool TTolvanAO::HeldWindowFull() const noexcept { return FOrderRun && FOrderRun->Rows->Full(); }

void TTolvanAO::CountHeldArrivalsOnward() noexcept {
  if (FOrderRun)
    FOrderRun->Rows->CountArrivalsOnward();
}

bool TTolvanAO::HeldWindowRefuses(const uint8_t* Image) const noexcept {
  return FOrderRun && FOrderRun->Rows->Full() && !FOrderRun->Rows->WouldHold(Image);
}

void TTolvanAO::HoldImage() {
  TTolvanOrderRun& Run = *FOrderRun;
  if (Run.Rows->Add(Run.Image) && Run.Rows->BytesUsed() > Run.Budget)
    SpillOrderRun();
}

void TTolvanAO::SpillOrderRun() {
  FinishResultWrites();
  std::unique_ptr<TTolvanOrderRun, TTolvanOrderRunDeleter> Run = std::move(FOrderRun);
  // The table made for the sort is still empty: a new one takes its place, with the index.
  ForgetSource(FResultDataSet.get());
  FResultDataSet.reset(MakeComponent<TTolvanTable>().release());
  TTolvanTable& Table = *ResultTable();
  Table.SetRestructureDefsUnused(true);
  ClearDefinitions(Table);
  DefineResultFields();
  Table.SetTemporary(true);
  AddOrderByIndex();
  Table.CreateTable();
  Table.Open();
  TTolvanCursor* Cursor = Table.Cursor();
  if (!Cursor || Cursor->RecordSize() != Run->RecordSize)
    throw ETolvanException::Create(ErrAODerivedTableUnsupported, SOperationNotSupported);
  // Rows a full TOP heap let go would never reach its window. The held ones go in the order they
  // came, so the index breaks their ties as it would have.
  Run->Rows->ArrivalOrder();
  Run->Cursor = Cursor;
  PostHeldRows(*Run, 0, Run->Rows->Count());
}

void TTolvanAO::PostHeldRows(TTolvanOrderRun& Run, int64_t First, int64_t Last) {
  TTolvanCursor& Cursor = *Run.Cursor;
  const int32_t ImageSize = Cursor.RecordIDOffset();
  struct TRestore {
    TTolvanCursor& Cursor;
    uint8_t* Buffer;
    ~TRestore() { Cursor.SetRecordBuffer(Buffer); }
  } Restore{Cursor, Cursor.RecordBuffer()};
  Cursor.SetRecordBuffer(Run.Image);
  for (int64_t I = First; I < Last; ++I) {
    std::memcpy(Run.Image, Run.Template, size_t(Run.RecordSize));
    std::memcpy(Run.Image, Run.Rows->Image(I), size_t(ImageSize));
    Cursor.PostRecord(true);
    if (Cursor.LastErrorCode() != 0) {
      if (Cursor.LastEngineError())
        std::rethrow_exception(Cursor.LastEngineError());
      DatabaseError(Cursor.LastErrorText());
    }
  }
  Cursor.SetToBegin();
}

void TTolvanAO::WriteOrderRun() {
  TTolvanOrderRun& Run = *FOrderRun;
  TTolvanSortedRows& Rows = *Run.Rows;
  Rows.Sort();
  const int64_t First = std::min(Run.Skip, Rows.Count());
  int64_t Last = Rows.Count();
  if (FHasTopRun && FTopRowCount >= 0 && FTopRowCount < Last - First)
    Last = First + FTopRowCount;
  PostHeldRows(Run, First, Last);
}

// --- the row pump ------------------------------------------------------------------------------

bool TTolvanAO::PassesFilter() {
  if (!FFilter || FFilter->IsEmpty())
    return true;
  const TTolvanVariant* V = FFilter->Evaluate(false);
  return V && !V->IsNull() && V->GetAsBoolean();
}

void TTolvanAO::PumpRows() {
  FRowCounter = 0;
  int64_t Inserted = 0;
  const bool Stops = FTopWhilePumping && FTopRowCount >= 0;
  for (First(); !Eof(); Next()) {
    if (Stops && Inserted >= FTopRowCount)
      break;
    if (PassesFilter() && InsertResultRow())
      ++Inserted;
  }
}

bool TTolvanAO::RowMissesTopWindow() {
  TTolvanOrderRun& Run = *FOrderRun;
  if (Run.KeyColumns.empty() || !Run.Rows->Full())
    return false;
  std::memcpy(Run.Image, Run.Template, size_t(Run.RecordSize));
  for (const int32_t I : Run.KeyColumns) {
    TTolvanVariant& Value = *FRowValues[size_t(I)];
    GetFieldValue(Value, FVisibleFields[I], false, true);
    if (!Value.IsNull())
      Run.Cursor->SetCursorFieldValue(Value, I, Run.Image, false);
  }
  const bool Misses = !Run.Rows->WouldHold(Run.Image);
  for (const int32_t I : Run.KeyColumns)
    FRowValues[size_t(I)]->SetNull();
  return Misses;
}

bool TTolvanAO::InsertResultRow() {
  if (FOrderRun && RowMissesTopWindow())
    return false;
  const int32_t Visible = FVisibleFields.Count();
  for (int32_t I = 0; I < Visible; ++I)
    GetFieldValue(*FRowValues[size_t(I)], FVisibleFields[I], false, true);
  bool Write = true;
  if (FDistinct) {
    // Only the selected columns decide; an operator without a select list compares all.
    const int32_t Hashed = FSelectedCount > 0 ? std::min(FSelectedCount, Visible) : Visible;
    for (int32_t I = 0; I < Hashed; ++I)
      FRowSet->SetColumnHash(*FRowValues[size_t(I)], FVisibleFields[I]);
    Write = FRowSet->IsNewRow();
  }
  // The TOP window counts rows that would be written; a skipped row stays in the DISTINCT set.
  if (Write && FTopWhilePumping && FTopStartRow >= 0 && ++FRowCounter < FTopStartRow)
    Write = false;
  if (Write && FOrderRun)
    HoldResultRow();
  else if (Write)
    WriteResultRow(FRowValuePointers);
  for (auto& V : FRowValues)
    V->SetNull();
  return Write;
}

void TTolvanAO::WriteResultRow(std::span<TTolvanVariant* const> Values) {
  if (WriteResultRowAtCursor(Values))
    return;
  TTolvanDataSet& Result = *FResultDataSet;
  Result.Append();
  try {
    for (size_t I = 0; I < Values.size(); ++I)
      if (!Values[I]->IsNull())
        Result.SetFieldValue(*Values[I], int32_t(I), false);
    Result.Post();
  } catch (...) {
    try {
      Result.Cancel();
    } catch (...) {
    }
    throw;
  }
}

bool TTolvanAO::WriteResultRowAtCursor(std::span<TTolvanVariant* const> Values) {
  TTolvanTable* Table = ResultTable();
  TTolvanCursor* Cursor = Table ? Table->Cursor() : nullptr;
  if (!Cursor || Cursor == FResultWriterRefused)
    return false;
  if (!FResultWriter || &FResultWriter->Cursor() != Cursor) {
    FResultWriter.reset();
    // An INTO target is the user's table, whose writes go through its dataset; a BLOB value
    // reaches a record only through the cursor's streams.
    bool Fits = Table->Temporary() && FIntoTableName.empty() &&
                Cursor->VisibleFieldDefs().Count() == int32_t(Values.size());
    for (int32_t I = 0; I < Cursor->FieldDefs().Count() && Fits; ++I)
      Fits = !Cursor->FieldDefs().Items(I).IsBlob();
    if (!Fits) {
      FResultWriterRefused = Cursor;
      return false;
    }
    FResultWriter = std::make_unique<TTolvanResultWriter>(*Cursor);
  }
  uint8_t* Image = FResultWriter->NewImage();
  for (size_t I = 0; I < Values.size(); ++I)
    if (!Values[I]->IsNull())
      Cursor->SetCursorFieldValue(*Values[I], int32_t(I), Image, false);
  FResultWriter->Post();
  return true;
}

void TTolvanAO::FinishResultWrites() {
  if (!FResultWriter)
    return;
  TTolvanCursor& Cursor = FResultWriter->Cursor();
  FResultWriter->Flush();
  FResultWriter.reset();
  Cursor.SetToBegin();
  // The dataset learns of the records as after its own posts: on a record, not at its end.
  if (FResultDataSet && FResultDataSet->Cursor() == &Cursor)
    FResultDataSet->First();
}

// --- after the pump ----------------------------------------------------------------------------

void TTolvanAO::FinishResult() {
  const bool SortedInMemory = FOrderRun != nullptr;
  if (SortedInMemory)
    WriteOrderRun();
  TTolvanTable* Table = ResultTable();
  if (FOrderByFields && !FOrderGiven && FUseOrderIndex && Table && !SortedInMemory) {
    if (Table->IndexDefs().Count() != 1)
      throw ETolvanException::CreateFmt(ErrAOResultIndexCount, SInvalidIndexCount,
                                        Table->IndexDefs().Count());
    Table->SetIndexName(Table->IndexDefs().Items(0).Name());
  }
  if (FSelectedCount > 0 && FSelectedCount < FVisibleFields.Count()) {
    TStringList Names;
    for (int32_t I = 0; I < FSelectedCount; ++I)
      Names.Add(FResultNames[size_t(I)]);
    FResultDataSet->SetProjection(Names, Names);
  }
  // Sorted in memory, the result holds the TOP window and nothing else, in order: it is the
  // answer as it stands (the projection hides the sort's own columns, as without TOP), and only
  // a result bound for a table of its own is copied there.
  const bool WindowWritten = FHasTopRun && !FTopWhilePumping && SortedInMemory;
  if (FCopyLater && (!FHasTopRun || WindowWritten))
    CopyTopWindow(1, -1);
  else if (FHasTopRun && !FTopWhilePumping && !SortedInMemory)
    CopyTopWindow(FTopStartRow, FTopRowCount);
  FMaterialised = true;
  ReleaseInputs(FSelectedCount <= 0);
}

void TTolvanAO::CopyTopWindow(int64_t Start, int64_t Count) {
  TComponentPtr<TTolvanTable> Copy = MakeComponent<TTolvanTable>();
  Copy->SetRestructureDefsUnused(true);
  if (FCopyLater) {
    BindIntoTarget(*Copy);
  } else {
    Copy->SetTemporary(true);
  }
  TTolvanDataSet& Source = *FResultDataSet;
  TTolvanCursor* Cursor = Source.Cursor();
  if (!Cursor)
    throw ETolvanException::Create(ErrAODerivedTableUnsupported, SOperationNotSupported);
  EngineFieldDefsToAdvFieldDefs(Cursor->VisibleFieldDefs(), Cursor->FieldDefs(),
                                Cursor->ConstraintDefs(), Copy->AdvFieldDefs());
  Copy->CreateTable();
  Copy->Open();
  const int32_t Fields = Cursor->VisibleFieldDefs().Count();
  TTolvanVariant Value;
  int64_t Passed = 0, Copied = 0;
  for (Source.First(); !Source.Eof() && (Count < 0 || Copied < Count); Source.Next()) {
    if (++Passed < Start)
      continue;
    Copy->Append();
    for (int32_t I = 0; I < Fields; ++I) {
      Source.GetFieldValue(Value, I, false, false);
      if (!Value.IsNull())
        Copy->SetFieldValue(Value, I, false);
      Value.Clear();
    }
    Copy->Post();
    ++Copied;
  }
  ForgetSource(FResultDataSet.get());
  FResultDataSet.reset(Copy.release());
}

void TTolvanAO::ReleaseInputs(bool Relink) {
  int32_t Position = 0;
  for (TTolvanFieldLink& L : FFieldLinks) {
    // A kept tree's expressions stay in the store for the next run; the links forget them.
    L.Expression = nullptr;
    if (Relink && !L.Hidden) {
      L.SourceOperator = nullptr;
      L.Computed = false;
      L.SourceDataSet = FResultDataSet.get();
      L.SourceFieldNo = Position++;
    }
  }
  if (Kept())
    return;
  FExpressions.clear();
  FreeChildren();
}

} // namespace tolvan
