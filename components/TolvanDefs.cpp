// TolvanDefs.cpp: the component layer's definitions and the conversions between the framework's,
// the components' and the engine's descriptions of a table.
#include "components/TolvanDefs.h"

#include <algorithm>

#include "classlib/DBDefs.h"
#include "classlib/Format.h"
#include "classlib/Strings.h"
#include "classlib/SysUtils.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "schema/TolvanConstraintDef.h"
#include "schema/TolvanIndexDef.h"
#include "schema/TolvanMetaObjectDef.h"
#include "schema/TolvanMetaObjectDefs.h"

namespace tolvan {

namespace {

// Runs Body inside an update block of a framework collection, so its dataset hears of the
// change once. On a failure the block still ends, but the first failure is the one raised.
template <class F> void InUpdateBlock(TCollection& Collection, F&& Body) {
  // BeginUpdate comes before the try, so EndUpdate runs only for a block that really began, on
  // exactly one of the two paths.
  Collection.BeginUpdate();
  try {
    Body();
  } catch (...) {
    // A failure of EndUpdate here is swallowed, and the bare throw then rethrows Body's exception,
    // which is still the one being handled by the outer catch.
    try {
      Collection.EndUpdate();
    } catch (...) {
    }
    throw;
  }
  // Reached only when Body returned normally; a failure of EndUpdate on this path propagates
  // unchanged.
  Collection.EndUpdate();
}

// Linear, case-insensitive scan with AnsiSameText; an empty list answers false.
bool ListHasName(const TStringList& Names, std::string_view Name) {
  for (int32_t I = 0; I < Names.Count(); ++I)
    if (AnsiSameText(Names.Strings(I), Name))
      return true;
  return false;
}

} // namespace

// --- extended field definitions ------------------------------------------------------------------

void TTolvanAdvFieldDef::Assign(const TTolvanAdvFieldDef& Source) {
  // Self-assignment returns at once; otherwise every field is overwritten, the three values
  // through their own Assign and the rest by plain copy.
  if (&Source == this)
    return;
  FName = Source.FName;
  FFieldType = Source.FFieldType;
  FRequired = Source.FRequired;
  FSize = Source.FSize;
  FDefaultValue.Assign(Source.FDefaultValue, true);
  FMinValue.Assign(Source.FMinValue, true);
  FMaxValue.Assign(Source.FMaxValue, true);
  FAutoincIncrement = Source.FAutoincIncrement;
  FAutoincInitialValue = Source.FAutoincInitialValue;
  FAutoincMinValue = Source.FAutoincMinValue;
  FAutoincMaxValue = Source.FAutoincMaxValue;
  FAutoincCycled = Source.FAutoincCycled;
  FBlobCompressionAlgorithm = Source.FBlobCompressionAlgorithm;
  FBlobCompressionLevel = Source.FBlobCompressionLevel;
  FBlobBlockSize = Source.FBlobBlockSize;
}

// The returned reference is to the heap object the unique_ptr owns, so it survives later Adds that
// grow the vector, but not Delete, Assign or Clear.
TTolvanAdvFieldDef& TTolvanAdvFieldDefs::Add(std::string_view Name, TTolvanFieldType FieldType,
                                             int32_t Size, bool Required) {
  auto Def = std::make_unique<TTolvanAdvFieldDef>();
  Def->SetName(Name);
  Def->SetFieldType(FieldType);
  Def->SetSize(Size);
  Def->SetRequired(Required);
  FItems.push_back(std::move(Def));
  return *FItems.back();
}

TTolvanAdvFieldDef& TTolvanAdvFieldDefs::AddDef() {
  FItems.push_back(std::make_unique<TTolvanAdvFieldDef>());
  return *FItems.back();
}

// Out of range raises EListError, unlike the foreign-key list's Items, which answers nil.
TTolvanAdvFieldDef& TTolvanAdvFieldDefs::Items(int32_t Index) const {
  if (Index < 0 || Index >= Count())
    throw EListError(Format(SysConst::SListIndexError, Index));
  return *FItems[size_t(Index)];
}

// Matches names case-insensitively and returns the first hit, so with duplicate names the earlier
// definition wins; -1 when none matches.
int32_t TTolvanAdvFieldDefs::IndexOf(std::string_view Name) const {
  for (size_t I = 0; I < FItems.size(); ++I)
    if (AnsiSameText(FItems[I]->Name(), Name))
      return int32_t(I);
  return -1;
}

TTolvanAdvFieldDef* TTolvanAdvFieldDefs::Find(std::string_view Name) const {
  const int32_t Index = IndexOf(Name);
  return Index < 0 ? nullptr : FItems[size_t(Index)].get();
}

// Raises when the name is absent; with duplicates only the first match is erased.
void TTolvanAdvFieldDefs::Delete(std::string_view Name) {
  const int32_t Index = IndexOf(Name);
  if (Index < 0)
    throw ETolvanException::CreateFmt(ErrDefsAdvFieldNotFound, SFieldNotFound, Name);
  FItems.erase(FItems.begin() + Index);
}

void TTolvanAdvFieldDefs::Assign(const TTolvanAdvFieldDefs& Source) {
  if (&Source == this)
    return;
  // Copied aside first, so a failed copy leaves the definitions as they were.
  std::vector<std::unique_ptr<TTolvanAdvFieldDef>> Copies;
  Copies.reserve(Source.FItems.size());
  // FItems is replaced by move only after every copy is made; the move frees the old definitions.
  for (const auto& Def : Source.FItems) {
    Copies.push_back(std::make_unique<TTolvanAdvFieldDef>());
    Copies.back()->Assign(*Def);
  }
  FItems = std::move(Copies);
}

// True when any definition is tftVarchar or tftWideVarchar; an empty list answers false.
bool TTolvanAdvFieldDefs::HasVarcharFields() const noexcept {
  return std::any_of(FItems.begin(), FItems.end(), [](const auto& Def) {
    return Def->FieldType() == tftVarchar || Def->FieldType() == tftWideVarchar;
  });
}

// --- foreign-key definitions ---------------------------------------------------------------------

void TTolvanForeignKeyDef::Assign(const TPersistent& Source) {
  // A source of another class goes to the base TPersistent::Assign; assigning to itself does
  // nothing.
  const auto* From = dynamic_cast<const TTolvanForeignKeyDef*>(&Source);
  if (!From) {
    TPersistent::Assign(Source);
    return;
  }
  if (From == this)
    return;
  FName = From->FName;
  FMatchType = From->FMatchType;
  FDeleteAction = From->FDeleteAction;
  FUpdateAction = From->FUpdateAction;
  FReferenceTableName = From->FReferenceTableName;
  FFieldList = From->FFieldList;
}

TTolvanForeignKeyDef& TTolvanForeignKeyDefs::Add() {
  FItems.push_back(std::make_unique<TTolvanForeignKeyDef>());
  return *FItems.back();
}

// Out of range answers nil instead of raising, which is what lets Find pass IndexOf's -1 straight
// through.
TTolvanForeignKeyDef* TTolvanForeignKeyDefs::Items(int32_t Index) const noexcept {
  if (Index < 0 || Index >= Count())
    return nullptr;
  return FItems[size_t(Index)].get();
}

int32_t TTolvanForeignKeyDefs::IndexOf(std::string_view Name) const {
  for (size_t I = 0; I < FItems.size(); ++I)
    if (AnsiSameText(FItems[I]->Name(), Name))
      return int32_t(I);
  return -1;
}

// An unknown name gives IndexOf -1, and Items turns that into nil.
TTolvanForeignKeyDef* TTolvanForeignKeyDefs::Find(std::string_view Name) const {
  return Items(IndexOf(Name));
}

// Same copy-aside pattern as the field definitions: the list changes only after every copy
// succeeded.
void TTolvanForeignKeyDefs::Assign(const TPersistent& Source) {
  const auto* From = dynamic_cast<const TTolvanForeignKeyDefs*>(&Source);
  if (!From) {
    TPersistent::Assign(Source);
    return;
  }
  if (From == this)
    return;
  std::vector<std::unique_ptr<TTolvanForeignKeyDef>> Copies;
  Copies.reserve(From->FItems.size());
  for (const auto& Def : From->FItems) {
    Copies.push_back(std::make_unique<TTolvanForeignKeyDef>());
    Copies.back()->Assign(*Def);
  }
  FItems = std::move(Copies);
}

// --- field conversions ---------------------------------------------------------------------------

void FieldDefsToEngineFieldDefs(const TFieldDefs& FieldDefs, TTolvanFieldDefs& EngineDefs) {
  // Clears the target, then carries only the name and the mapped type with its size; Required is
  // not carried into the engine field definitions here.
  EngineDefs.Clear();
  for (int32_t I = 0; I < FieldDefs.Count(); ++I) {
    const TFieldDef& Def = FieldDefs.Items(I);
    TTolvanFieldDef& Field = EngineDefs.AddNew();
    Field.SetName(Def.Name());
    Field.SetType(FieldTypeOfDataSetType(Def.DataType()), Def.Size());
  }
}

// Carries Required as well, but no default, limits, autoinc or blob settings; those stay as a new
// definition has them.
void FieldDefsToAdvFieldDefs(const TFieldDefs& FieldDefs, TTolvanAdvFieldDefs& AdvDefs) {
  AdvDefs.Clear();
  for (int32_t I = 0; I < FieldDefs.Count(); ++I) {
    const TFieldDef& Def = FieldDefs.Items(I);
    AdvDefs.Add(Def.Name(), FieldTypeOfDataSetType(Def.DataType()), Def.Size(), Def.Required());
  }
}

// The framework list is cleared and refilled inside one update block, so its dataset hears of the
// whole change once.
void AdvFieldDefsToFieldDefs(const TTolvanAdvFieldDefs& AdvDefs, TFieldDefs& FieldDefs) {
  InUpdateBlock(FieldDefs, [&] {
    FieldDefs.Clear();
    for (int32_t I = 0; I < AdvDefs.Count(); ++I) {
      const TTolvanAdvFieldDef& Def = AdvDefs.Items(I);
      FieldDefs.Add(Def.Name(), DataSetTypeOfFieldType(Def.FieldType()), Def.Size(),
                    Def.Required());
    }
  });
}

// Both targets are cleared first; a first pass describes every field, and a second pass adds the
// constraints.
void AdvFieldDefsToEngineDefs(const TTolvanAdvFieldDefs& AdvDefs, TTolvanFieldDefs& EngineFieldDefs,
                              const TTolvanIndexDefs& EngineIndexDefs, bool Temporary,
                              TTolvanConstraintDefs& Constraints) {
  EngineFieldDefs.Clear();
  Constraints.Clear();
  for (int32_t I = 0; I < AdvDefs.Count(); ++I) {
    const TTolvanAdvFieldDef& Def = AdvDefs.Items(I);
    TTolvanFieldDef& Field = EngineFieldDefs.AddNew();
    Field.SetName(Def.Name());
    Field.SetType(Def.FieldType(), Def.Size());
    Field.SetAutoincIncrement(Def.AutoincIncrement());
    Field.SetAutoincInitialValue(Def.AutoincInitialValue());
    Field.SetAutoincMinValue(Def.AutoincMinValue());
    Field.SetAutoincMaxValue(Def.AutoincMaxValue());
    // The engine field stores the cycle flag as 1 or 0.
    Field.SetAutoincCycled(Def.AutoincCycled() ? 1 : 0);
    Field.DefaultValue().Assign(Def.DefaultValue(), true);
    // Codes outside the known algorithms reach the engine as caNone.
    Field.SetBlobCompressionAlgorithm(MapCompressionAlgorithm(Def.BlobCompressionAlgorithm()));
    Field.SetBlobCompressionMode(Def.BlobCompressionLevel());
    Field.SetBlobBlockSize(Def.BlobBlockSize());
  }
  // A temporary table enforces no constraint, so none is described for it.
  if (Temporary)
    return;
  // A Required field gives a not-null constraint; a field with either limit set gives one check
  // carrying both, e.g. MinValue 0 with a null MaxValue gives a check with min 0 and a null max.
  for (int32_t I = 0; I < AdvDefs.Count(); ++I) {
    const TTolvanAdvFieldDef& Def = AdvDefs.Items(I);
    if (Def.Required())
      Constraints.AddNotNull().Column().SetName(Def.Name());
    if (!Def.MinValue().IsNull() || !Def.MaxValue().IsNull()) {
      TTolvanConstraintDefCheck& Check = Constraints.AddCheck();
      Check.Column().SetName(Def.Name());
      Check.CheckMinValue().Assign(Def.MinValue(), true);
      Check.CheckMaxValue().Assign(Def.MaxValue(), true);
    }
  }
  // Only primary and unique indexes add a constraint; IndexDefToConstraint skips the others.
  for (int32_t I = 0; I < EngineIndexDefs.Count(); ++I)
    IndexDefToConstraint(EngineIndexDefs.Items(I), Constraints);
}

// Every field starts not required; required flags come only from the not-null constraints, matched
// by ObjectID and not by name.
void EngineFieldDefsToFieldDefs(const TTolvanFieldDefs& VisibleDefs,
                                const TTolvanConstraintDefs& Constraints, TFieldDefs& FieldDefs) {
  InUpdateBlock(FieldDefs, [&] {
    FieldDefs.Clear();
    for (int32_t I = 0; I < VisibleDefs.Count(); ++I) {
      const TTolvanFieldDef& Def = VisibleDefs.Items(I);
      FieldDefs.Add(Def.Name(), DataSetTypeOfFieldType(Def.FieldType()), Def.Size(), false);
    }
    for (int32_t C = 0; C < Constraints.Count(); ++C) {
      const TTolvanConstraintDef& Constraint = Constraints.Items(C);
      if (Constraint.ConstraintType() != tctNotNull)
        continue;
      const int32_t ColumnID =
          static_cast<const TTolvanConstraintDefNotNull&>(Constraint).Column().ObjectID();
      for (int32_t I = 0; I < VisibleDefs.Count(); ++I)
        if (VisibleDefs.Items(I).ObjectID() == ColumnID)
          FieldDefs.Items(I).SetRequired(true);
    }
  });
}

namespace {

// Every shown field that is the column ColumnID of the table; a column the table lacks raises
// Code.
template <class F>
void ForShownColumn(const TTolvanFieldDefs& VisibleDefs, const TTolvanFieldDefs& FullDefs,
                    int32_t ColumnID, int32_t Code, F&& Apply) {
  // A column the full table lacks raises Code; a column the table has but no visible field shows
  // is passed over without a call to Apply.
  if (!FullDefs.FindByID(ColumnID))
    throw ETolvanException::CreateFmt(Code, SFieldNumberNotFound, ColumnID);
  for (int32_t I = 0; I < VisibleDefs.Count(); ++I)
    if (VisibleDefs.Items(I).ObjectID() == ColumnID)
      Apply(I);
}

} // namespace

void EngineFieldDefsToAdvFieldDefs(const TTolvanFieldDefs& VisibleDefs,
                                   const TTolvanFieldDefs& FullDefs,
                                   const TTolvanConstraintDefs& Constraints,
                                   TTolvanAdvFieldDefs& AdvDefs) {
  AdvDefs.Clear();
  for (int32_t I = 0; I < VisibleDefs.Count(); ++I) {
    const TTolvanFieldDef& Field = VisibleDefs.Items(I);
    TTolvanAdvFieldDef& Def = AdvDefs.Add(Field.Name(), Field.FieldType(), Field.Size(), false);
    Def.SetAutoincIncrement(Field.AutoincIncrement());
    Def.SetAutoincInitialValue(Field.AutoincInitialValue());
    Def.SetAutoincMinValue(Field.AutoincMinValue());
    Def.SetAutoincMaxValue(Field.AutoincMaxValue());
    // Any nonzero engine value reads as cycled.
    Def.SetAutoincCycled(Field.AutoincCycled() != 0);
    Def.SetBlobCompressionAlgorithm(MapCompressionAlgorithm(Field.BlobCompressionAlgorithm()));
    Def.SetBlobCompressionLevel(Field.BlobCompressionMode());
    Def.SetBlobBlockSize(Field.BlobBlockSize());
    Def.DefaultValue().Assign(Field.DefaultValue(), true);
  }
  // Second pass: not-null and check constraints are folded back into the field definitions they
  // name.
  for (int32_t C = 0; C < Constraints.Count(); ++C) {
    const TTolvanConstraintDef& Constraint = Constraints.Items(C);
    switch (Constraint.ConstraintType()) {
    case tctNotNull: {
      const auto& NotNull = static_cast<const TTolvanConstraintDefNotNull&>(Constraint);
      ForShownColumn(VisibleDefs, FullDefs, NotNull.Column().ObjectID(),
                     ErrDefsNotNullColumnNotFound,
                     [&](int32_t I) { AdvDefs.Items(I).SetRequired(true); });
      break;
    }
    case tctCheck: {
      // A check on a column no field shows has no definition to carry its limits.
      const auto& Check = static_cast<const TTolvanConstraintDefCheck&>(Constraint);
      ForShownColumn(VisibleDefs, FullDefs, Check.Column().ObjectID(), ErrDefsCheckColumnNotFound,
                     [&](int32_t I) {
                       TTolvanAdvFieldDef& Def = AdvDefs.Items(I);
                       Def.MinValue().Assign(Check.CheckMinValue(), true);
                       Def.MaxValue().Assign(Check.CheckMaxValue(), true);
                     });
      break;
    }
    // These constraint types carry nothing a field definition holds; foreign keys are read by
    // ConstraintsToForeignKeyDefs.
    case tctPrimaryKey:
    case tctForeignKey:
    case tctUnique:
    case tctForeignKeyAction:
      break;
    // An unknown constraint type raises instead of being dropped.
    default:
      throw ETolvanException::Create(ErrDefsUnknownConstraintType, SNotImplementedYet);
    }
  }
}

// --- index conversions ---------------------------------------------------------------------------

void IndexDefToEngineIndexDef(TTolvanIndexDef& EngineDef, std::string_view Name,
                              std::string_view Fields, TIndexOptions Options,
                              std::string_view DescFields, std::string_view CaseInsFields,
                              const TFieldDefs* FieldDefs, const TTolvanAdvFieldDefs* AdvDefs) {
  // Only the empty name is refused here.
  if (Name.empty())
    throw ETolvanException::CreateFmt(ErrDefsInvalidIndexName, SInvalidIndexName, Name);
  TStringList FieldNames, DescNames, CaseInsNames;
  // SplitFieldList accepts commas as well as semicolons, so "A,B" and "A;B" give the same two
  // columns.
  SplitFieldList(Fields, FieldNames);
  // A list of separators names no column either: an index without a key is refused as an
  // empty list is.
  if (FieldNames.Count() == 0)
    throw ETolvanException::CreateFmt(ErrDefsIndexNoFields, SCannotFindIndexField, Fields);
  SplitFieldList(DescFields, DescNames);
  SplitFieldList(CaseInsFields, CaseInsNames);
  // The option flag without a name list applies to every column: Fields "A;B" with ixDescending
  // and DescFields "" makes both descending; with DescFields "B", only B is.
  const bool AllDescending = (Options & ixDescending) != 0 && DescNames.Count() == 0;
  const bool AllCaseInsensitive = (Options & ixCaseInsensitive) != 0 && CaseInsNames.Count() == 0;

  // Every field is checked before EngineDef changes, so a refused field leaves it as it was.
  std::vector<TTolvanIndexColumn> Columns(size_t(FieldNames.Count()));
  for (int32_t I = 0; I < FieldNames.Count(); ++I) {
    const AnsiString& Field = FieldNames.Strings(I);
    // A field counts as known when either description has it; with both pointers nil every field
    // is refused.
    const bool Known = (FieldDefs && FieldDefExists(*FieldDefs, Field)) ||
                       (AdvDefs && AdvDefs->Find(Field) != nullptr);
    if (!Known)
      throw ETolvanException::CreateFmt(ErrDefsIndexFieldNotFound, SCannotFindIndexField, Field);
    TTolvanIndexColumn& Column = Columns[size_t(I)];
    Column.SetName(Field);
    // Listed names count even without the option flag; names in the lists that are not key columns
    // are ignored.
    Column.SetDescending(AllDescending || ListHasName(DescNames, Field) ? 1 : 0);
    Column.SetCaseInsensitive(AllCaseInsensitive || ListHasName(CaseInsNames, Field) ? 1 : 0);
  }
  // EngineDef is written only after every column passed the check above.
  EngineDef.SetName(Name);
  EngineDef.SetIndexKind(0);
  EngineDef.SetUnique((Options & ixUnique) != 0 ? 1 : 0);
  EngineDef.SetPrimary((Options & ixPrimary) != 0 ? 1 : 0);
  EngineDef.SetColumnCount(int32_t(Columns.size()));
  for (int32_t I = 0; I < EngineDef.ColumnCount(); ++I)
    EngineDef.Columns(I) = Columns[size_t(I)];
}

// The target is cleared first, so a refused index raises with EngineDefs holding only the indexes
// converted before it.
void IndexDefsToEngineIndexDefs(const TIndexDefs& IndexDefs, TTolvanIndexDefs& EngineDefs,
                                const TFieldDefs* FieldDefs, const TTolvanAdvFieldDefs* AdvDefs) {
  EngineDefs.Clear();
  for (int32_t I = 0; I < IndexDefs.Count(); ++I) {
    const TIndexDef& Def = IndexDefs.Items(I);
    auto EngineDef = std::make_unique<TTolvanIndexDef>();
    IndexDefToEngineIndexDef(*EngineDef, Def.Name(), Def.Fields(), Def.Options(), Def.DescFields(),
                             Def.CaseInsFields(), FieldDefs, AdvDefs);
    EngineDefs.Add(std::move(EngineDef));
  }
}

// Reverses IndexDefToEngineIndexDef: columns A (descending) and B give Fields "A;B", DescFields
// "A" and CaseInsFields "".
void EngineIndexDefsToIndexDefs(const TTolvanIndexDefs& EngineDefs, TIndexDefs& IndexDefs) {
  InUpdateBlock(IndexDefs, [&] {
    IndexDefs.Clear();
    AnsiString Fields, DescFields, CaseInsFields;
    auto Append = [](AnsiString& List, const AnsiString& Name) {
      if (!List.empty())
        List += ';';
      List += Name;
    };
    for (int32_t I = 0; I < EngineDefs.Count(); ++I) {
      const TTolvanIndexDef& Def = EngineDefs.Items(I);
      // The three lists are reset for each index, so no names carry over from the previous one.
      Fields.clear();
      DescFields.clear();
      CaseInsFields.clear();
      for (int32_t C = 0; C < Def.ColumnCount(); ++C) {
        const TTolvanIndexColumn& Column = Def.Columns(C);
        Append(Fields, Column.Name());
        if (Column.Descending())
          Append(DescFields, Column.Name());
        if (Column.CaseInsensitive())
          Append(CaseInsFields, Column.Name());
      }
      // Only the primary and unique options are rebuilt; descending and case-insensitive columns
      // travel in the per-field lists instead.
      TIndexOptions Options = 0;
      if (Def.Primary())
        Options |= ixPrimary;
      if (Def.Unique())
        Options |= ixUnique;
      TIndexDef& Added = IndexDefs.Add(Def.Name(), Fields, Options);
      Added.SetDescFields(DescFields);
      Added.SetCaseInsFields(CaseInsFields);
    }
  });
}

// Indexes that are neither primary nor unique add nothing; one that is both adds a primary
// constraint only.
void IndexDefToConstraint(const TTolvanIndexDef& IndexDef, TTolvanConstraintDefs& Constraints) {
  if (!IndexDef.Primary() && !IndexDef.Unique())
    return;
  TTolvanConstraintDefUnique& Def =
      IndexDef.Primary() ? static_cast<TTolvanConstraintDefUnique&>(Constraints.AddPrimary())
                         : Constraints.AddUnique();
  Def.SetName(IndexDef.Name());
  // The constraint refers back to its index by both name and ObjectID; its columns are referred to
  // by name only.
  Def.Index() = TTolvanObjectRef(IndexDef.Name(), IndexDef.ObjectID());
  Def.Columns().reserve(size_t(IndexDef.ColumnCount()));
  for (int32_t I = 0; I < IndexDef.ColumnCount(); ++I)
    Def.Columns().emplace_back(IndexDef.Columns(I).Name(), 0);
}

// --- foreign-key conversions ---------------------------------------------------------------------

void ForeignKeyDefToConstraint(const TTolvanForeignKeyDef& Def,
                               TTolvanConstraintDefForeignKey& Constraint) {
  // A key with no columns raises, naming the key and its reference table.
  TStringList Names;
  SplitFieldList(Def.FieldList(), Names);
  if (Names.Count() == 0)
    throw ETolvanException::CreateFmt(ErrDefsForeignKeyNoColumns, SForeignKeyNoColumns, Def.Name(),
                                      Def.ReferenceTableName());
  std::vector<TTolvanObjectRef> Columns;
  Columns.reserve(size_t(Names.Count()));
  for (int32_t I = 0; I < Names.Count(); ++I)
    Columns.emplace_back(Names.Strings(I), -1);
  // The referenced table is set by name only; Constraints is not touched by this routine.
  Constraint.SetName(Def.Name());
  Constraint.SetObjectID(-1);
  Constraint.Table() = TTolvanObjectRef(Def.ReferenceTableName(), -1);
  Constraint.SetMatchType(Def.MatchType());
  Constraint.SetOnDelete(Def.DeleteAction());
  Constraint.SetOnUpdate(Def.UpdateAction());
  Constraint.Columns() = std::move(Columns);
}

// Every definition is converted before any is added, so a failure leaves Constraints unchanged;
// unlike the other converters this one appends and does not clear.
void ForeignKeyDefsToConstraints(const TTolvanForeignKeyDefs& Defs,
                                 TTolvanConstraintDefs& Constraints) {
  std::vector<std::unique_ptr<TTolvanConstraintDefForeignKey>> Made;
  Made.reserve(size_t(Defs.Count()));
  for (int32_t I = 0; I < Defs.Count(); ++I) {
    Made.push_back(std::make_unique<TTolvanConstraintDefForeignKey>());
    ForeignKeyDefToConstraint(*Defs.Items(I), *Made.back());
  }
  for (auto& Constraint : Made)
    Constraints.Add(std::move(Constraint));
}

// Clears Defs, then turns each foreign-key constraint into a definition whose field list joins the
// column names with ';'; other constraint types are skipped.
void ConstraintsToForeignKeyDefs(const TTolvanConstraintDefs& Constraints,
                                 TTolvanForeignKeyDefs& Defs) {
  Defs.Clear();
  AnsiString FieldList;
  for (int32_t C = 0; C < Constraints.Count(); ++C) {
    const TTolvanConstraintDef& Constraint = Constraints.Items(C);
    if (Constraint.ConstraintType() != tctForeignKey)
      continue;
    const auto& Key = static_cast<const TTolvanConstraintDefForeignKey&>(Constraint);
    FieldList.clear();
    for (const TTolvanObjectRef& Column : Key.Columns()) {
      if (!FieldList.empty())
        FieldList += ';';
      FieldList += Column.Name();
    }
    TTolvanForeignKeyDef& Def = Defs.Add();
    Def.SetName(Key.Name());
    Def.SetReferenceTableName(Key.Table().Name());
    Def.SetMatchType(Key.MatchType());
    Def.SetDeleteAction(Key.OnDelete());
    Def.SetUpdateAction(Key.OnUpdate());
    Def.SetFieldList(FieldList);
  }
}

// Only reference table names are compared, case-insensitively, and replaced; key names and field
// lists stay as they are.
void RenameForeignKeyReferences(std::string_view OldName, std::string_view NewName,
                                TTolvanForeignKeyDefs& Defs) {
  for (int32_t I = 0; I < Defs.Count(); ++I) {
    TTolvanForeignKeyDef& Def = *Defs.Items(I);
    if (AnsiSameText(Def.ReferenceTableName(), OldName))
      Def.SetReferenceTableName(NewName);
  }
}

// --- helpers ------------------------------------------------------------------------------------

void SplitFieldList(std::string_view Text, TStringList& Names) {
  // Commas become semicolons before GetFieldNames splits the list, so "A,B;C" is read as "A;B;C".
  AnsiString List(Text);
  std::replace(List.begin(), List.end(), ',', ';');
  GetFieldNames(List, Names);
}

bool FieldDefExists(const TFieldDefs& FieldDefs, std::string_view Name) {
  return FieldDefs.IndexOf(Name) >= 0;
}

// The known algorithm codes pass through unchanged; any other byte becomes caNone.
TTolvanCompressionAlgorithm MapCompressionAlgorithm(uint8_t Code) noexcept {
  switch (Code) {
  case caZlib:
  case caBZip:
  case caPPM:
    return Code;
  default:
    return caNone;
  }
}

} // namespace tolvan
