/*
 * Holds the schema's definition lists: a base list that owns its definitions through unique_ptr,
 * and typed lists for fields, indexes, constraints and sequences. Loading takes two steps: the
 * base LoadFromStream clears the list and reads the count into FPendingCount, then the typed list
 * reads that many definitions and appends each one through Add. Add, Insert and SetItem pass every
 * definition through CheckKind, and every change to the set of items calls ItemAdded or
 * ItemsRemoved, which the constraint list uses to keep its foreign-key and action flags. Assign
 * copies deeply through AddNew, and the field list derives the record layout from its fields'
 * widths.
 */
#include "schema/TolvanMetaObjectDefs.h"

#include "classlib/Strings.h"

#include <algorithm>
#include <optional>
#include <string>

#include "classlib/Format.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanStreams.h"
#include "schema/TolvanDefCast.h"

namespace tolvan {

namespace {

// Each code names one check below, so a caller can tell which list or which nil argument failed.
constexpr int32_t ErrDifferentOrderCount = 10276;
constexpr int32_t ErrDifferentCaseModeCount = 10277;
constexpr int32_t ErrNilFieldNames = 10389;
constexpr int32_t ErrNilOrders = 10390;
constexpr int32_t ErrNilCaseModes = 10391;
constexpr int32_t ErrDuplicateName = 10424;
constexpr int32_t ErrNotImplemented = 30035;
constexpr int32_t ErrUnknownConstraintType = 30316;
constexpr int32_t ErrMethodNotOverridden = 30339;

// Raised both for a definition of the wrong class and for a null definition given to Add, Insert
// or SetItem.
[[noreturn]] void RaiseInvalidCast() { throw EInvalidCast(std::string(SysConst::SInvalidCast)); }

// Refuses Def unless DefinitionAs<T> accepts it; the typed lists' static_casts rely on this check.
template <class T> void CheckClass(const TTolvanMetaObjectDef& Def) {
  if (!DefinitionAs<T>(Def))
    RaiseInvalidCast();
}

// Reads the announced definitions, appending each once it has been read whole.
template <class T> void LoadDefinitions(TTolvanMetaObjectDefs& Defs, TStream& Stream) {
  // PendingCount was set by the base LoadFromStream, which must run first. If a read throws, the
  // half-read Def is destroyed and the list keeps only the definitions read before it.
  for (int32_t I = 0; I < Defs.PendingCount(); ++I) {
    auto Def = std::make_unique<T>();
    Def->LoadFromStream(Stream);
    Defs.Add(std::move(Def));
  }
}

// Returns A+B, or raises EIntOverflow when the sum leaves int32_t; for example, 2147483600 + 100
// raises.
int32_t CheckedAdd(int32_t A, int32_t B) {
  int32_t Sum;
  if (__builtin_add_overflow(A, B, &Sum))
    throw EIntOverflow(std::string(SysConst::SIntOverflow));
  return Sum;
}

// A new, empty constraint of the stored type; nil for a type no class has.
std::unique_ptr<TTolvanConstraintDef> MakeConstraint(uint8_t Type) {
  // Returns nullptr for an unknown byte and lets each caller pick its error: Assign raises 30035,
  // LoadFromStream raises 30316.
  switch (Type) {
  case tctPrimaryKey:
    return std::make_unique<TTolvanConstraintDefPrimary>();
  case tctForeignKey:
    return std::make_unique<TTolvanConstraintDefForeignKey>();
  case tctUnique:
    return std::make_unique<TTolvanConstraintDefUnique>();
  case tctNotNull:
    return std::make_unique<TTolvanConstraintDefNotNull>();
  case tctCheck:
    return std::make_unique<TTolvanConstraintDefCheck>();
  case tctForeignKeyAction:
    return std::make_unique<TTolvanConstraintDefForeignKeyAction>();
  default:
    return nullptr;
  }
}

} // namespace

// --- TTolvanMetaObjectDefs ----------------------------------------------------------------------

void TTolvanMetaObjectDefs::CheckPosition(int32_t Position, int32_t Limit) const {
  // Limit is Count() for an existing position and Count()+1 for Insert, which may append at the
  // end.
  if (Position < 0 || Position >= Limit)
    throw EListError(Format(SysConst::SListIndexError, Position));
}

// The base list accepts any kind and keeps no per-item state; the typed lists override these
// hooks.
void TTolvanMetaObjectDefs::CheckKind(const TTolvanMetaObjectDef&) const {}
void TTolvanMetaObjectDefs::ItemAdded(const TTolvanMetaObjectDef&) {}
void TTolvanMetaObjectDefs::ItemsRemoved() {}

// A null or wrong-kind definition raises before push_back, so the list stays unchanged. The result
// is the new item's position.
int32_t TTolvanMetaObjectDefs::Add(std::unique_ptr<TTolvanMetaObjectDef> Def) {
  if (!Def)
    RaiseInvalidCast();
  CheckKind(*Def);
  FItems.push_back(std::move(Def));
  ItemAdded(*FItems.back());
  return Count() - 1;
}

// The base always raises 30339. Each typed list overrides AddNew, so only a typed list can Assign.
TTolvanMetaObjectDef& TTolvanMetaObjectDefs::AddNew() {
  throw ETolvanException::CreateFmt(ErrMethodNotOverridden, SMethodNotOverridden,
                                    "InternalAddCreated", ClassName());
}

// Clear comes first, and the pending count is reset so that a failed count read leaves nothing
// announced. A negative count is refused under 10159.
void TTolvanMetaObjectDefs::LoadFromStream(TStream& Stream) {
  Clear();
  FPendingCount = 0;
  const int32_t Count = ReadStreamValue<int32_t>(Stream, 10159);
  if (Count < 0)
    RaiseStoredValueError(Stream, Count, 10159);
  FPendingCount = Count;
}

// Writes only the count; the typed list writes the definitions after it.
void TTolvanMetaObjectDefs::SaveToStream(TStream& Stream) const {
  WriteStreamValue<int32_t>(Stream, Count(), 10158);
}

void TTolvanMetaObjectDefs::Assign(const TTolvanMetaObjectDefs& Source) {
  // Returning here matters: the Clear below would otherwise empty the source before it is read.
  if (&Source == this)
    return;
  Clear();
  // A long list is checked for repeated names through an index rather than one by one.
  constexpr size_t ShortList = 16;
  // With 17 items, repeats are found through an index sized 17. With 16 or fewer, each name is
  // looked up with IndexOfName among the copies already made.
  const bool Long = Source.FItems.size() > ShortList;
  std::optional<TAnsiTextIndex> Names;
  if (Long)
    Names.emplace(Source.FItems.size());
  FItems.reserve(Source.FItems.size());
  for (const auto& Def : Source.FItems) {
    // On a repeated name the list keeps the copies made before it, then raises 10424.
    const bool Repeated = Long ? !Names->Add(Def->Name(), 0) : IndexOfName(Def->Name()) >= 0;
    if (Repeated)
      throw ETolvanException::CreateFmt(ErrDuplicateName, SDuplicateFieldName, Def->Name());
    // AddNew appends an empty definition of the list's own class, which Assign then fills.
    TTolvanMetaObjectDef& Copy = AddNew();
    try {
      Copy.Assign(*Def);
    } catch (...) {
      // Drops the half-copied item and lets ItemsRemoved recompute any per-item flags.
      FItems.pop_back();
      ItemsRemoved();
      throw;
    }
  }
}

void TTolvanMetaObjectDefs::Delete(int32_t Position) {
  CheckPosition(Position, Count());
  // Erasing destroys the definition; ItemsRemoved then recomputes the flags it may have set.
  FItems.erase(FItems.begin() + Position);
  ItemsRemoved();
}

void TTolvanMetaObjectDefs::Insert(int32_t Position, std::unique_ptr<TTolvanMetaObjectDef> Def) {
  // Position may equal Count(), which appends.
  CheckPosition(Position, Count() + 1);
  if (!Def)
    RaiseInvalidCast();
  CheckKind(*Def);
  const auto It = FItems.insert(FItems.begin() + Position, std::move(Def));
  ItemAdded(**It);
}

void TTolvanMetaObjectDefs::Move(int32_t From, int32_t To) {
  CheckPosition(From, Count());
  CheckPosition(To, Count());
  const auto First = FItems.begin();
  // This rotate moves From to To and shifts the items between them. For example, From 1, To 3 on
  // [a,b,c,d] gives [a,c,d,b]; From 3, To 1 gives [a,d,b,c]; From equal to To changes nothing. No
  // hook runs, since the set of items is unchanged.
  if (From < To)
    std::rotate(First + From, First + From + 1, First + To + 1);
  else
    std::rotate(First + To, First + From, First + From + 1);
}

void TTolvanMetaObjectDefs::Clear() {
  FItems.clear();
  ItemsRemoved();
}

// The reference stays valid while the item remains in the list.
TTolvanMetaObjectDef& TTolvanMetaObjectDefs::Items(int32_t Position) const {
  CheckPosition(Position, Count());
  return *FItems[size_t(Position)];
}

void TTolvanMetaObjectDefs::SetItem(int32_t Position, std::unique_ptr<TTolvanMetaObjectDef> Def) {
  CheckPosition(Position, Count());
  if (!Def)
    RaiseInvalidCast();
  CheckKind(*Def);
  // The replaced definition is destroyed, so ItemsRemoved recomputes the flags rather than adding
  // to them.
  FItems[size_t(Position)] = std::move(Def);
  ItemsRemoved();
}

// Compares with AnsiSameText and returns the first match, or -1.
int32_t TTolvanMetaObjectDefs::IndexOfName(std::string_view Name) const {
  for (size_t I = 0; I < FItems.size(); ++I)
    if (AnsiSameText(FItems[I]->Name(), Name))
      return int32_t(I);
  return -1;
}

TTolvanMetaObjectDef* TTolvanMetaObjectDefs::FindByName(std::string_view Name) const {
  const int32_t I = IndexOfName(Name);
  return I < 0 ? nullptr : FItems[size_t(I)].get();
}

// Returns the first match. An unassigned definition has ObjectID -1, so IndexOfID(-1) finds the
// first such definition.
int32_t TTolvanMetaObjectDefs::IndexOfID(int32_t ObjectID) const {
  for (size_t I = 0; I < FItems.size(); ++I)
    if (FItems[I]->ObjectID() == ObjectID)
      return int32_t(I);
  return -1;
}

TTolvanMetaObjectDef* TTolvanMetaObjectDefs::FindByID(int32_t ObjectID) const {
  const int32_t I = IndexOfID(ObjectID);
  return I < 0 ? nullptr : FItems[size_t(I)].get();
}

// --- TTolvanFieldDefs ---------------------------------------------------------------------------

void TTolvanFieldDefs::CheckKind(const TTolvanMetaObjectDef& Def) const {
  CheckClass<TTolvanFieldDef>(Def);
}

TTolvanFieldDef& TTolvanFieldDefs::AddNew() {
  auto Def = std::make_unique<TTolvanFieldDef>();
  // The reference is taken before ownership moves into Add. It stays valid because the object
  // itself never moves.
  TTolvanFieldDef& Ref = *Def;
  Add(std::move(Def));
  return Ref;
}

void TTolvanFieldDefs::LoadFromStream(TStream& Stream) {
  TTolvanMetaObjectDefs::LoadFromStream(Stream);
  LoadDefinitions<TTolvanFieldDef>(*this, Stream);
}

void TTolvanFieldDefs::SaveToStream(TStream& Stream) const {
  TTolvanMetaObjectDefs::SaveToStream(Stream);
  for (const auto& Def : FItems)
    Def->SaveToStream(Stream);
}

TTolvanFieldDef* TTolvanFieldDefs::FindByName(std::string_view Name) const {
  // The static_cast relies on CheckKind having admitted only field definitions.
  return static_cast<TTolvanFieldDef*>(TTolvanMetaObjectDefs::FindByName(Name));
}

// Assigns offsets in list order, both starting after the null bitmap. Each field's DataSize and
// StoredSize must already be computed. For example, with a bitmap of 2, field A (5/5) and field B
// (11/6), A gets 2/2 and B gets 7/7, giving a buffer size of 18 and a stored size of 13.
void TTolvanFieldDefs::CalcLayout() {
  FHasExternalValues = false;
  FHasAutoincFields = false;
  FHasDefaults = false;
  int32_t BufferPosition = NullBitmapSize();
  int32_t StoredPosition = BufferPosition;
  for (const auto& Item : FItems) {
    auto& Def = static_cast<TTolvanFieldDef&>(*Item);
    const TTolvanValueType Base = Def.BaseType();
    // Var strings and BLOBs both mark the table as holding values outside the record.
    if (IsVarStringValueType(Base) || IsBlobValueType(Base))
      FHasExternalValues = true;
    if (Def.IsAutoinc())
      FHasAutoincFields = true;
    if (!Def.DefaultValue().IsNull())
      FHasDefaults = true;
    Def.SetBufferOffset(BufferPosition);
    Def.SetStoredOffset(StoredPosition);
    // An overflow raises here, before the two sizes are stored, so they keep their old values.
    BufferPosition = CheckedAdd(BufferPosition, Def.DataSize());
    StoredPosition = CheckedAdd(StoredPosition, Def.StoredSize());
  }
  FRecordBufferSize = BufferPosition;
  FStoredRecordSize = StoredPosition;
}

// --- TTolvanIndexDefs ---------------------------------------------------------------------------

void TTolvanIndexDefs::CheckKind(const TTolvanMetaObjectDef& Def) const {
  CheckClass<TTolvanIndexDef>(Def);
}

TTolvanIndexDef& TTolvanIndexDefs::AddNew() {
  auto Def = std::make_unique<TTolvanIndexDef>();
  TTolvanIndexDef& Ref = *Def;
  Add(std::move(Def));
  return Ref;
}

void TTolvanIndexDefs::LoadFromStream(TStream& Stream) {
  TTolvanMetaObjectDefs::LoadFromStream(Stream);
  LoadDefinitions<TTolvanIndexDef>(*this, Stream);
}

void TTolvanIndexDefs::SaveToStream(TStream& Stream) const {
  TTolvanMetaObjectDefs::SaveToStream(Stream);
  for (const auto& Def : FItems)
    Def->SaveToStream(Stream);
}

TTolvanIndexDef& TTolvanIndexDefs::Items(int32_t Position) const {
  return static_cast<TTolvanIndexDef&>(TTolvanMetaObjectDefs::Items(Position));
}

void TTolvanIndexDefs::SetItem(int32_t Position, std::unique_ptr<TTolvanIndexDef> Def) {
  TTolvanMetaObjectDefs::SetItem(Position, std::move(Def));
}

TTolvanIndexDef* TTolvanIndexDefs::FindByName(std::string_view Name) const {
  return static_cast<TTolvanIndexDef*>(TTolvanMetaObjectDefs::FindByName(Name));
}

// Returns the first index whose Primary() is true, or nullptr.
TTolvanIndexDef* TTolvanIndexDefs::FindPrimary() const {
  for (const auto& Item : FItems)
    if (static_cast<const TTolvanIndexDef&>(*Item).Primary())
      return static_cast<TTolvanIndexDef*>(Item.get());
  return nullptr;
}

// Nil lists raise 10389, 10390 or 10391, and differing counts raise 10276 or 10277. An index fits
// when its first N columns match in order; extra columns are allowed. Returns the index's
// ObjectID, not its position, or -1.
int32_t TTolvanIndexDefs::FindIndexForFields(const TStringList* FieldNames,
                                             const TStringList* Orders,
                                             const TStringList* CaseModes) const {
  if (!FieldNames)
    throw ETolvanException::Create(ErrNilFieldNames, SNilPointerOccurred);
  if (!Orders)
    throw ETolvanException::Create(ErrNilOrders, SNilPointerOccurred);
  if (!CaseModes)
    throw ETolvanException::Create(ErrNilCaseModes, SNilPointerOccurred);
  const int32_t N = FieldNames->Count();
  if (N != Orders->Count())
    throw ETolvanException::CreateFmt(ErrDifferentOrderCount, SDifferentListsLength, N,
                                      Orders->Count());
  if (N != CaseModes->Count())
    throw ETolvanException::CreateFmt(ErrDifferentCaseModeCount, SDifferentListsLength, N,
                                      CaseModes->Count());

  const auto Fits = [&](const TTolvanIndexDef& Index) {
    if (Index.ColumnCount() < N)
      return false;
    for (int32_t I = 0; I < N; ++I) {
      const TTolvanIndexColumn& Column = Index.Columns(I);
      if (!AnsiSameText(FieldNames->Strings(I), Column.Name()))
        return false;
      const AnsiString& Order = Orders->Strings(I);
      // The comparison is exact. Any order text other than ASC or DESC accepts either direction,
      // and any mode other than CASE or NO_CASE accepts either case mode.
      if ((Order == "ASC" && Column.Descending()) || (Order == "DESC" && !Column.Descending()))
        return false;
      const AnsiString& Mode = CaseModes->Strings(I);
      if ((Mode == "CASE" && Column.CaseInsensitive()) ||
          (Mode == "NO_CASE" && !Column.CaseInsensitive()))
        return false;
    }
    return true;
  };
  // With N = 0, the first index in the list fits.
  for (const auto& Item : FItems) {
    const auto& Index = static_cast<const TTolvanIndexDef&>(*Item);
    if (Fits(Index))
      return Index.ObjectID();
  }
  return -1;
}

// --- TTolvanConstraintDefs ----------------------------------------------------------------------

void TTolvanConstraintDefs::CheckKind(const TTolvanMetaObjectDef& Def) const {
  // A base class: no object is of exactly this one.
  if (!dynamic_cast<const TTolvanConstraintDef*>(&Def))
    RaiseInvalidCast();
}

// Only ever sets the flags. Clearing them is left to ItemsRemoved, which resets both and replays
// this hook over every remaining item.
void TTolvanConstraintDefs::ItemAdded(const TTolvanMetaObjectDef& Def) {
  const TTolvanConstraintType Type = static_cast<const TTolvanConstraintDef&>(Def).ConstraintType();
  if (Type == tctForeignKey)
    FHasForeignKeys = true;
  else if (Type == tctForeignKeyAction)
    FHasActions = true;
}

void TTolvanConstraintDefs::ItemsRemoved() {
  FHasForeignKeys = false;
  FHasActions = false;
  for (const auto& Def : FItems)
    ItemAdded(*Def);
}

template <class T> T& TTolvanConstraintDefs::AddConstraint() {
  auto Def = std::make_unique<T>();
  T& Ref = *Def;
  Add(std::move(Def));
  return Ref;
}

TTolvanConstraintDefNotNull& TTolvanConstraintDefs::AddNotNull() {
  return AddConstraint<TTolvanConstraintDefNotNull>();
}
TTolvanConstraintDefCheck& TTolvanConstraintDefs::AddCheck() {
  return AddConstraint<TTolvanConstraintDefCheck>();
}
TTolvanConstraintDefPrimary& TTolvanConstraintDefs::AddPrimary() {
  return AddConstraint<TTolvanConstraintDefPrimary>();
}
TTolvanConstraintDefUnique& TTolvanConstraintDefs::AddUnique() {
  return AddConstraint<TTolvanConstraintDefUnique>();
}
TTolvanConstraintDefForeignKey& TTolvanConstraintDefs::AddForeignKey() {
  return AddConstraint<TTolvanConstraintDefForeignKey>();
}
TTolvanConstraintDefForeignKeyAction& TTolvanConstraintDefs::AddForeignKeyAction() {
  return AddConstraint<TTolvanConstraintDefForeignKeyAction>();
}

// Each copy is made by MakeConstraint from the source's type, so it keeps its concrete class.
// Unlike the base Assign, repeated names are not checked. A source item that is not a constraint
// raises after the earlier copies were added.
void TTolvanConstraintDefs::Assign(const TTolvanMetaObjectDefs& Source) {
  if (&Source == this)
    return;
  Clear();
  FItems.reserve(size_t(Source.Count()));
  for (int32_t I = 0; I < Source.Count(); ++I) {
    const auto* Def = dynamic_cast<const TTolvanConstraintDef*>(&Source.Items(I));
    if (!Def)
      RaiseInvalidCast();
    std::unique_ptr<TTolvanConstraintDef> Copy = MakeConstraint(Def->ConstraintType());
    if (!Copy)
      throw ETolvanException::Create(ErrNotImplemented, SNotImplementedYet);
    Copy->Assign(*Def);
    Add(std::move(Copy));
  }
}

void TTolvanConstraintDefs::LoadFromStream(TStream& Stream) {
  TTolvanMetaObjectDefs::LoadFromStream(Stream);
  for (int32_t I = 0; I < FPendingCount; ++I) {
    // Each constraint is preceded by its type byte, which picks the class to read the rest into.
    const uint8_t Type = ReadStreamValue<uint8_t>(Stream, 10220);
    std::unique_ptr<TTolvanConstraintDef> Def = MakeConstraint(Type);
    if (!Def)
      throw ETolvanException::CreateFmt(ErrUnknownConstraintType, SUnknownConstraintType,
                                        int32_t(Type));
    Def->LoadFromStream(Stream);
    Add(std::move(Def));
  }
}

void TTolvanConstraintDefs::SaveToStream(TStream& Stream) const {
  TTolvanMetaObjectDefs::SaveToStream(Stream);
  for (const auto& Item : FItems) {
    const auto& Def = static_cast<const TTolvanConstraintDef&>(*Item);
    // The type byte goes before each definition so that LoadFromStream can choose the class.
    WriteStreamValue<uint8_t>(Stream, Def.ConstraintType(), 10219);
    Def.SaveToStream(Stream);
  }
}

TTolvanConstraintDef& TTolvanConstraintDefs::Items(int32_t Position) const {
  return static_cast<TTolvanConstraintDef&>(TTolvanMetaObjectDefs::Items(Position));
}

bool TTolvanConstraintDefs::HasUpdateActions() const {
  // The flag gives a quick exit. Otherwise the scan looks for an action whose OnUpdate is not
  // tfaNoAction.
  if (!FHasActions)
    return false;
  for (const auto& Item : FItems)
    if (const auto* Action = dynamic_cast<const TTolvanConstraintDefForeignKeyAction*>(Item.get()))
      if (Action->ConstraintType() == tctForeignKeyAction && Action->OnUpdate() != tfaNoAction)
        return true;
  return false;
}

bool TTolvanConstraintDefs::HasDeleteActions() const {
  // Same as HasUpdateActions, but tests OnDelete.
  if (!FHasActions)
    return false;
  for (const auto& Item : FItems)
    if (const auto* Action = dynamic_cast<const TTolvanConstraintDefForeignKeyAction*>(Item.get()))
      if (Action->ConstraintType() == tctForeignKeyAction && Action->OnDelete() != tfaNoAction)
        return true;
  return false;
}

// --- TTolvanSequenceDefs ------------------------------------------------------------------------

void TTolvanSequenceDefs::CheckKind(const TTolvanMetaObjectDef& Def) const {
  CheckClass<TTolvanSequenceDef>(Def);
}

// Same pattern as the field list's AddNew: keep the reference, then hand ownership to Add.
TTolvanSequenceDef& TTolvanSequenceDefs::AddNew() {
  auto Def = std::make_unique<TTolvanSequenceDef>();
  TTolvanSequenceDef& Ref = *Def;
  Add(std::move(Def));
  return Ref;
}

TTolvanSequenceDef& TTolvanSequenceDefs::Items(int32_t Position) const {
  return static_cast<TTolvanSequenceDef&>(TTolvanMetaObjectDefs::Items(Position));
}

} // namespace tolvan
