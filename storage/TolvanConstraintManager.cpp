/*
 * Keeps a table's constraint definitions, binds their column and index names to object ids, names
 * the unnamed ones and checks a record against them before it is stored. The field and index
 * definitions are reached through the table data, and every lookup that binds or checks a column
 * goes through Fields. AddForIndex and RemoveForIndex keep key constraints in step with the
 * table's indexes, and MakeForeignKeyAction writes into another table's manager. CheckRecord walks
 * the definitions in order and raises on the first violation, asking the table data about
 * duplicate keys and the registered foreign-key routines about parents. FNoConstraints is the flag
 * the table reads to skip the check, so each method that changes the set also sets or recomputes
 * it.
 */
#include "storage/TolvanConstraintManager.h"

#include <algorithm>
#include <string>

#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanTypes.h"
#include "foundation/TolvanVariantOps.h"
#include "schema/TolvanRecordBuffer.h"
#include "storage/TolvanTableData.h"

namespace tolvan {

namespace {

// Prefixes of generated names; ActionSuffix follows a foreign key's name to name its action record
// in the referenced table.
constexpr std::string_view NotNullPrefix = "C_NotNull";
constexpr std::string_view CheckPrefix = "C_Check";
constexpr std::string_view ForeignKeyPrefix = "FOREIGN_KEY_";
constexpr std::string_view ActionSuffix = "_Action";
// Random suffixes run 0 .. 65534: at most five digits.
constexpr int32_t RandomSuffixRange = 65535;
// The stem is cut by this many characters, so a random suffix of up to five digits still fits in a
// short string.
constexpr size_t RandomSuffixDigits = 5;
// After this many taken random suffixes the numbers are tried in order, which must end since a
// table has finitely many definitions.
constexpr int32_t RandomSuffixTries = 256;
// Room kept for the counter of the ordered fallback search, which uses a shorter stem than the
// random tries.
constexpr size_t OrderedSuffixDigits = 10;

// Builds "$Kind$Table$Column"; the three '$' separators are the + 3 reserved. For example, Kind
// C_NotNull, table Orders and column Qty give "$C_NotNull$Orders$Qty". The result is not cut here;
// FreeName cuts it to a short string.
AnsiString AutoNameOf(std::string_view Kind, const AnsiString& Table, const AnsiString& Column) {
  AnsiString Name;
  Name.reserve(Kind.size() + Table.size() + Column.size() + 3);
  Name += '$';
  Name += Kind;
  Name += '$';
  Name += Table;
  Name += '$';
  Name += Column;
  return Name;
}

} // namespace

// Holds a reference only, so the manager must not outlive the table data that owns it.
TTolvanBaseConstraintManager::TTolvanBaseConstraintManager(TTolvanTableData& TableData)
    : FTableData(TableData) {}

// Without field definitions this raises instead of dereferencing nil, so every bind and check that
// needs columns fails with ErrNoFieldsSpecified.
const TTolvanFieldDefs& TTolvanBaseConstraintManager::Fields() const {
  const TTolvanFieldDefs* Defs = FTableData.FieldDefs();
  if (!Defs)
    throw ETolvanException::Create(ErrNoFieldsSpecified, SNoFieldsSpecifiedForTable);
  return *Defs;
}

// --- stream form --------------------------------------------------------------------------------

void TTolvanBaseConstraintManager::LoadFromStream(TStream& Stream) {
  // Read into a temporary: if the read raises, FConstraintDefs is untouched, and Assign runs only
  // once the whole block has been read.
  TTolvanConstraintDefs Loaded;
  Loaded.LoadFromStream(Stream);
  FConstraintDefs.Assign(Loaded);
  // Only a non-empty load clears the flag; ResolveAll later recomputes it from the count.
  if (FConstraintDefs.Count() > 0)
    FNoConstraints = false;
}

void TTolvanBaseConstraintManager::SaveToStream(TStream& Stream) const {
  FConstraintDefs.SaveToStream(Stream);
}

// --- binding and naming -------------------------------------------------------------------------

void TTolvanBaseConstraintManager::ResolveKeyColumns(TTolvanConstraintDefUnique& Def,
                                                     int32_t IndexCode, int32_t FieldCode) {
  // A table without an index manager is treated like a missing index and raises IndexCode with the
  // index name.
  const TTolvanIndexDef* Index =
      FTableData.IndexManager()
          ? FTableData.IndexManager()->IndexDefs().FindByName(Def.Index().Name())
          : nullptr;
  if (!Index)
    throw ETolvanException::CreateFmt(IndexCode, SIndexNotFoundByName, Def.Index().Name());
  const TTolvanFieldDefs& Defs = Fields();
  // Looked up first, written after: a refused column leaves the definition as it was.
  std::vector<int32_t> IDs;
  IDs.reserve(Def.Columns().size());
  for (const TTolvanObjectRef& Column : Def.Columns()) {
    const TTolvanFieldDef* Field = Defs.FindByName(Column.Name());
    if (!Field)
      throw ETolvanException::CreateFmt(FieldCode, SFieldNotFound, Column.Name());
    IDs.push_back(Field->ObjectID());
  }
  // The index id is written only after every column was found, together with the column ids.
  Def.Index().SetObjectID(Index->ObjectID());
  for (size_t I = 0; I < IDs.size(); ++I)
    Def.Columns()[I].SetObjectID(IDs[I]);
}

// Primary and unique definitions bind their index and columns; a foreign key binds only its own
// columns here; an action record binds nothing. A type value outside the cases leaves the switch
// and raises ErrResolveUnknownType.
void TTolvanBaseConstraintManager::ResolveIDs(TTolvanConstraintDef& Def) {
  switch (Def.ConstraintType()) {
  case tctPrimaryKey:
    ResolveKeyColumns(static_cast<TTolvanConstraintDefUnique&>(Def), ErrResolvePrimaryIndex,
                      ErrResolvePrimaryField);
    return;
  case tctUnique:
    ResolveKeyColumns(static_cast<TTolvanConstraintDefUnique&>(Def), ErrResolveUniqueIndex,
                      ErrResolveUniqueField);
    return;
  case tctForeignKey: {
    auto& Key = static_cast<TTolvanConstraintDefForeignKey&>(Def);
    const TTolvanFieldDefs& Defs = Fields();
    // Same two-phase lookup as ResolveKeyColumns, so a missing column leaves every id of the key
    // as it was.
    std::vector<int32_t> IDs;
    IDs.reserve(Key.Columns().size());
    for (const TTolvanObjectRef& Column : Key.Columns()) {
      const TTolvanFieldDef* Field = Defs.FindByName(Column.Name());
      if (!Field)
        throw ETolvanException::CreateFmt(ErrResolveForeignKeyField, SFieldNotFound, Column.Name());
      IDs.push_back(Field->ObjectID());
    }
    for (size_t I = 0; I < IDs.size(); ++I)
      Key.Columns()[I].SetObjectID(IDs[I]);
    return;
  }
  case tctNotNull:
  case tctCheck: {
    // Not-null and check definitions each hold one column reference; the cast is chosen by type.
    TTolvanObjectRef& Column = Def.ConstraintType() == tctNotNull
                                   ? static_cast<TTolvanConstraintDefNotNull&>(Def).Column()
                                   : static_cast<TTolvanConstraintDefCheck&>(Def).Column();
    const TTolvanFieldDef* Field = Fields().FindByName(Column.Name());
    if (!Field)
      throw ETolvanException::CreateFmt(ErrResolveColumnNotFound, SFieldNotFound, Column.Name());
    Column.SetObjectID(Field->ObjectID());
    return;
  }
  case tctForeignKeyAction:
    return;
  }
  throw ETolvanException::Create(ErrResolveUnknownType, SNotImplementedYet);
}

// Stops at the first definition that fails to bind: the earlier ones stay bound and the flag keeps
// its old value, because the raise skips the recount.
bool TTolvanBaseConstraintManager::ResolveAll() {
  for (int32_t I = 0; I < FConstraintDefs.Count(); ++I)
    ResolveIDs(FConstraintDefs.Items(I));
  FNoConstraints = FConstraintDefs.Count() == 0;
  return FNoConstraints;
}

AnsiString TTolvanBaseConstraintManager::FreeName(const AnsiString& Whole) const {
  // Compared as it will be stored.
  const std::string_view Base = CutShortString(Whole);
  // A cut name that is still free is used as it is, without a number.
  if (FConstraintDefs.IndexOfName(Base) < 0)
    return AnsiString(Base);
  // Room for the number, so that the stored name keeps it and the search can end.
  const std::string_view Stem = Base.substr(0, MaxShortStringLength - RandomSuffixDigits);
  AnsiString Name;
  // Each try appends a random number below 65535 to the stem, for example the stem followed by
  // "4711"; the first name not taken is returned.
  for (int32_t Try = 0; Try < RandomSuffixTries; ++Try) {
    Name.assign(Stem);
    Name += std::to_string(Random(RandomSuffixRange));
    if (FConstraintDefs.IndexOfName(Name) < 0)
      return Name;
  }
  // After 256 taken tries, counts Short+"0", Short+"1" and so on, returning the first name not
  // taken.
  const std::string_view Short = Base.substr(0, MaxShortStringLength - OrderedSuffixDigits);
  for (int64_t N = 0;; ++N) {
    Name.assign(Short);
    Name += std::to_string(N);
    if (FConstraintDefs.IndexOfName(Name) < 0)
      return Name;
  }
}

// Only definitions with an empty name are named. Foreign keys and their actions start from a
// unique name made from the prefix; not-null and check definitions start from the table name held
// in Reserved2 and the column name. An unnamed primary-key or unique definition falls to default
// and raises.
void TTolvanBaseConstraintManager::AutoName() {
  for (int32_t I = 0; I < FConstraintDefs.Count(); ++I) {
    TTolvanConstraintDef& Def = FConstraintDefs.Items(I);
    if (!Def.Name().empty())
      continue;
    AnsiString Base;
    switch (Def.ConstraintType()) {
    case tctForeignKey:
    case tctForeignKeyAction:
      Base = MakeUniqueName(ForeignKeyPrefix);
      break;
    case tctNotNull: {
      const auto& N = static_cast<const TTolvanConstraintDefNotNull&>(Def);
      Base = AutoNameOf(NotNullPrefix, N.Reserved2().Name(), N.Column().Name());
      break;
    }
    case tctCheck: {
      const auto& C = static_cast<const TTolvanConstraintDefCheck&>(Def);
      Base = AutoNameOf(CheckPrefix, C.Reserved2().Name(), C.Column().Name());
      break;
    }
    default:
      throw ETolvanException::Create(ErrAutoNameUnknownType, SNotImplementedYet);
    }
    // Each name is set before the next definition is named, so later FreeName lookups already see
    // the names given earlier in this loop.
    Def.SetName(FreeName(Base));
  }
}

// --- constraints of indexes and foreign keys ----------------------------------------------------

void TTolvanBaseConstraintManager::AddForIndex(const TTolvanIndexDef& Index) {
  // A plain index gets no constraint and leaves the flag as it is.
  if (!Index.Primary() && !Index.Unique())
    return;
  // The definition is appended first and filled afterwards; Position remembers its slot, so if
  // filling it raises (an unknown column or index, or the id request) it is deleted again and the
  // set is as before.
  TTolvanConstraintDefUnique& Def =
      Index.Primary() ? static_cast<TTolvanConstraintDefUnique&>(FConstraintDefs.AddPrimary())
                      : FConstraintDefs.AddUnique();
  const int32_t Position = FConstraintDefs.Count() - 1;
  try {
    Def.SetName(Index.Name());
    Def.Reserved2().SetName(FTableData.TableName());
    Def.Index() = TTolvanObjectRef(Index.Name(), Index.ObjectID());
    Def.Columns().reserve(size_t(Index.ColumnCount()));
    for (int32_t I = 0; I < Index.ColumnCount(); ++I)
      Def.Columns().emplace_back(Index.Columns(I).Name(), 0);
    ResolveIDs(Def);
    // The object id is requested only after ResolveIDs has succeeded.
    Def.SetObjectID(FTableData.Database().NextObjectID());
  } catch (...) {
    FConstraintDefs.Delete(Position);
    throw;
  }
  FNoConstraints = false;
}

// Deletes at most the first key constraint backed by IndexID. The flag is recounted even when
// nothing matched, so true means the table has no definitions left.
bool TTolvanBaseConstraintManager::RemoveForIndex(int32_t IndexID) {
  for (int32_t I = 0; I < FConstraintDefs.Count(); ++I) {
    const TTolvanConstraintDef& Def = FConstraintDefs.Items(I);
    if (Def.ConstraintType() != tctPrimaryKey && Def.ConstraintType() != tctUnique)
      continue;
    if (static_cast<const TTolvanConstraintDefUnique&>(Def).Index().ObjectID() != IndexID)
      continue;
    FConstraintDefs.Delete(I);
    break;
  }
  FNoConstraints = FConstraintDefs.Count() == 0;
  return FNoConstraints;
}

TTolvanConstraintDefForeignKeyAction& TTolvanBaseConstraintManager::MakeForeignKeyAction(
    TTolvanBaseConstraintManager& Referenced, const TTolvanConstraintDefForeignKey& Key,
    std::string_view ReferencingTable, int32_t ReferencingTableID) {
  TTolvanConstraintDefs& Defs = Referenced.FConstraintDefs;
  // Key name + "_Action", cut to a short string. When that name is taken, a unique name is made
  // from the prefix "<key>_Action_", and if it is longer than a short string, FreeName cuts it and
  // finds a free name in the referenced set.
  AnsiString Name = Key.Name();
  Name += ActionSuffix;
  // A made name is stored like any other: it is kept within a short string.
  Name.resize(std::min(Name.size(), size_t(MaxShortStringLength)));
  if (Defs.IndexOfName(Name) >= 0) {
    AnsiString Prefix = Key.Name();
    Prefix += ActionSuffix;
    Prefix += '_';
    Name = MakeUniqueName(Prefix);
    if (Name.size() > size_t(MaxShortStringLength))
      Name = Referenced.FreeName(Name);
  }
  // The id is requested before the record is appended, so a raise here leaves the referenced set
  // unchanged.
  const int32_t ObjectID = Referenced.FTableData.Database().NextObjectID();
  TTolvanConstraintDefForeignKeyAction& Action = Defs.AddForeignKeyAction();
  Action.SetName(Name);
  Action.SetObjectID(ObjectID);
  Action.Table() = TTolvanObjectRef(ReferencingTable, ReferencingTableID);
  Action.Partner() = TTolvanObjectRef(Key.Name(), Key.ObjectID());
  // The columns are copied together with the ids bound on the key, along with its delete and
  // update rules and its match type.
  Action.Columns() = Key.Columns();
  Action.SetOnDelete(Key.OnDelete());
  Action.SetOnUpdate(Key.OnUpdate());
  Action.SetMatchType(Key.MatchType());
  return Action;
}

// --- the check ----------------------------------------------------------------------------------

void TTolvanBaseConstraintManager::CheckKey(const TTolvanConstraintDefUnique& Def,
                                            int32_t SessionID, const uint8_t* Buffer,
                                            const uint8_t* OldBuffer, bool IsInsert,
                                            const TTolvanRecordID& ID, bool KeysKept) {
  // A primary key also refuses NULL in any key column; this is checked before the duplicate
  // search, so a NULL key is reported as a not-null violation.
  const bool Primary = Def.ConstraintType() == tctPrimaryKey;
  if (Primary) {
    const TTolvanFieldDefs& Defs = Fields();
    for (const TTolvanObjectRef& Column : Def.Columns()) {
      const int32_t FieldNo = Defs.IndexOfID(Column.ObjectID());
      if (FieldNo < 0)
        throw ETolvanException::CreateFmt(ErrCheckPrimaryFieldID, SFieldNumberNotFound,
                                          Column.ObjectID());
      if (IsFieldNull(Buffer, FieldNo))
        throw ETolvanException::CreateFmt(ErrCheckPrimaryNull, SConstraintNotNullViolated,
                                          Def.Name(), Defs.Items(FieldNo).Name());
    }
  }
  // Equal key columns make equal keys, which DuplicateKeyExists accepts for an update.
  if (KeysKept && !IsInsert && OldBuffer)
    return;
  // The duplicate search runs on the backing index by its object id; the code raised depends on
  // whether the key is primary or unique.
  if (FTableData.DuplicateKeyExists(SessionID, Def.Index().ObjectID(), Buffer, OldBuffer, IsInsert,
                                    ID)) {
    if (Primary)
      throw ETolvanException::CreateFmt(ErrCheckPrimaryDuplicate, SPrimaryKeyViolated, Def.Name());
    throw ETolvanException::CreateFmt(ErrCheckUniqueDuplicate, SUniqueConstraintViolated,
                                      Def.Name());
  }
}

void TTolvanBaseConstraintManager::CheckRange(const TTolvanConstraintDefCheck& Def,
                                              const uint8_t* Buffer) {
  const TTolvanFieldDefs& Defs = Fields();
  const int32_t FieldNo = Defs.IndexOfID(Def.Column().ObjectID());
  if (FieldNo < 0)
    throw ETolvanException::CreateFmt(ErrCheckRangeFieldID, SFieldNumberNotFound,
                                      Def.Column().ObjectID());
  // A NULL value passes every range. The bounds are inclusive: Min is compared with the value, and
  // only Min greater than the value fails. For example, Min 10 and value 7 compare greater and
  // raise ErrCheckMinViolated, while a value of 10 compares equal and passes.
  if (IsFieldNull(Buffer, FieldNo))
    return;
  const TTolvanFieldDef& Field = Defs.Items(FieldNo);
  const uint8_t* Value = Buffer + Field.BufferOffset();
  const TTolvanVariant& Min = Def.CheckMinValue();
  if (!Min.IsNull() && CompareValueBuffers(Min.Data(), Value, Min.DataType(), Field.BaseType(),
                                           false, false, -1, false, DefaultCompareLocale,
                                           Min.DataSize(), Field.DataSize()) == tcrGreater)
    throw ETolvanException::CreateFmt(ErrCheckMinViolated, SConstraintMinValueViolated, Def.Name(),
                                      Field.Name(), Min.GetAsString());
  const TTolvanVariant& Max = Def.CheckMaxValue();
  // Max less than the value fails, for example Max 100 and value 120; a value equal to Max passes.
  if (!Max.IsNull() &&
      CompareValueBuffers(Max.Data(), Value, Max.DataType(), Field.BaseType(), false, false, -1,
                          false, DefaultCompareLocale, Max.DataSize(), Field.DataSize()) == tcrLess)
    throw ETolvanException::CreateFmt(ErrCheckMaxViolated, SConstraintMaxValueViolated, Def.Name(),
                                      Field.Name(), Max.GetAsString());
}

void TTolvanBaseConstraintManager::CheckRecord(TTolvanCursor& Cursor, int32_t SessionID,
                                               const uint8_t* Buffer, const uint8_t* OldBuffer,
                                               bool IsInsert, const TTolvanRecordID& ID,
                                               bool SkipForeignKeys, bool KeysKept) {
  // Definitions are checked in stored order, so the first violated one decides the code; action
  // records are not checked here.
  for (int32_t I = 0; I < FConstraintDefs.Count(); ++I) {
    const TTolvanConstraintDef& Def = FConstraintDefs.Items(I);
    switch (Def.ConstraintType()) {
    case tctPrimaryKey:
    case tctUnique:
      CheckKey(static_cast<const TTolvanConstraintDefUnique&>(Def), SessionID, Buffer, OldBuffer,
               IsInsert, ID, KeysKept);
      break;
    case tctForeignKey:
      if (SkipForeignKeys)
        break;
      // A true result from the registered routine raises with the constraint's name and this
      // table's name.
      if (ForeignKeyRoutines().CheckForeignKeyParent(
              FTableData, Cursor, SessionID,
              static_cast<const TTolvanConstraintDefForeignKey&>(Def), Buffer))
        throw ETolvanException::CreateFmt(ErrCheckForeignKeyViolated, SForeignKeyConstraintViolated,
                                          Def.Name(), FTableData.TableName());
      break;
    case tctNotNull: {
      const auto& N = static_cast<const TTolvanConstraintDefNotNull&>(Def);
      const TTolvanFieldDefs& Defs = Fields();
      const int32_t FieldNo = Defs.IndexOfID(N.Column().ObjectID());
      // The column is found by the object id bound by ResolveIDs; an unbound or stale id raises
      // ErrCheckNotNullFieldID instead of reading a wrong column.
      if (FieldNo < 0)
        throw ETolvanException::CreateFmt(ErrCheckNotNullFieldID, SFieldNumberNotFound,
                                          N.Column().ObjectID());
      if (IsFieldNull(Buffer, FieldNo))
        throw ETolvanException::CreateFmt(ErrCheckNotNullViolated, SConstraintNotNullViolated,
                                          Def.Name(), Defs.Items(FieldNo).Name());
      break;
    }
    case tctCheck:
      CheckRange(static_cast<const TTolvanConstraintDefCheck&>(Def), Buffer);
      break;
    case tctForeignKeyAction:
      break;
    default:
      throw ETolvanException::Create(ErrCheckUnknownType, SNotImplementedYet);
    }
  }
}

} // namespace tolvan
