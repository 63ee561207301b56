// The table component's answers to a provider: its order and key from its index definitions, its
// parameters as a key range.
#include "components/TolvanTable.h"
#include "schema/TolvanCursor.h"

#include <algorithm>

#include "classlib/ByteOrder.h"

namespace tolvan {

namespace {

// The first definition with any of Options whose fields pass Accept, or nil.
template <class TAccept>
const TIndexDef* FirstIndexWith(const TIndexDefs& Defs, TIndexOptions Options, TAccept Accept) {
  for (int32_t I = 0; I < Defs.Count(); ++I) {
    const TIndexDef& Def = Defs.Items(I);
    if ((Def.Options() & Options) != 0 && Accept(Def.Fields()))
      return &Def;
  }
  return nullptr;
}

} // namespace

void TTolvanTable::RefreshIndexDefsFromTable() {
  if (!IndexDefs().Updated() && Exists())
    IndexDefs().Update();
}

bool TTolvanTable::AreTableFields(std::string_view FieldNames) const {
  size_t Pos = 0;
  std::string_view Name;
  bool Any = false;
  while (NextFieldName(FieldNames, Pos, Name)) {
    if (!FindField(Name))
      return false;
    Any = true;
  }
  return Any;
}

std::unique_ptr<TIndexDef> TTolvanTable::ProviderGetDefaultOrder() {
  RefreshIndexDefsFromTable();
  const TIndexDefs& Defs = IndexDefs();
  const auto Accept = [this](std::string_view Fields) { return AreTableFields(Fields); };
  const TIndexDef* Chosen = nullptr;
  if (const AnsiString Name = IndexName(); !Name.empty()) {
    const int32_t I = Defs.IndexOf(Name);
    Chosen = I >= 0 ? &Defs.Items(I) : nullptr;
  } else if (const AnsiString Fields = IndexFieldNames(); !Fields.empty()) {
    Chosen = Defs.FindIndexForFields(Fields, false);
  }
  if (Chosen && !Accept(Chosen->Fields()))
    Chosen = nullptr;
  if (!Chosen)
    Chosen = FirstIndexWith(Defs, ixPrimary, Accept);
  if (!Chosen)
    Chosen = FirstIndexWith(Defs, ixUnique, Accept);
  if (!Chosen)
    return nullptr;
  auto Copy = std::make_unique<TIndexDef>();
  Copy->Assign(*Chosen);
  return Copy;
}

// Refreshed first, the framework's answer is the table's: a primary or unique index the stored
// table lacks is no key, and one it has is found also before the table was ever opened.
AnsiString TTolvanTable::ProviderGetKeyFields() {
  RefreshIndexDefsFromTable();
  return TTolvanDataSet::ProviderGetKeyFields();
}

std::unique_ptr<TIndexDefs> TTolvanTable::ProviderGetIndexDefs(TIndexOptions IndexTypes) {
  RefreshIndexDefsFromTable();
  return TTolvanDataSet::ProviderGetIndexDefs(IndexTypes);
}

void TTolvanTable::AssignRangeParams(const TParams& Params) {
  try {
    // The range compares as many leading index fields as the parameters reach; the rest of the
    // key stays null and must not take part, or no record would fall inside.
    int32_t Reached = 0;
    for (int32_t I = 0; I < Params.Count(); ++I) {
      const TParam& Param = Params.Items(I);
      TField& Field = Param.Name().empty() ? GetIndexField(I) : FieldByName(Param.Name());
      Field.SetValue(Param.Value());
      const std::vector<uint16_t>& Numbers = IndexFieldNumbers();
      const auto At = Field.FieldNo() > 0
                          ? std::find(Numbers.begin(), Numbers.end(), uint16_t(Field.FieldNo()))
                          : Numbers.end();
      if (At != Numbers.end())
        Reached = std::max(Reached, int32_t(At - Numbers.begin()) + 1);
    }
    StoreLE<int32_t>(EditedKeyBuffer() + Cursor()->RecordIDOffset() + KeyFieldCountOffset, Reached);
  } catch (...) {
    PostKeyBuffer(false);
    throw;
  }
}

void TTolvanTable::ProviderSetParams(const TParams& Params) {
  if (Params.Count() > 0) {
    Open();
    SetRangeStart();
    AssignRangeParams(Params);
    SetRangeEnd();
    AssignRangeParams(Params);
    ApplyRange();
  } else if (Active()) {
    CancelRange();
  }
  ProviderReset();
}

void TTolvanTable::ProviderSetCommandText(std::string_view Text) {
  if (!Text.empty())
    SetTableName(Text);
}

} // namespace tolvan
