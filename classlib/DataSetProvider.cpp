// The framework's answers to a provider, for a dataset that overrides none of them.
//
// Key fields and index definitions come from the definitions as they stand: refreshing them may
// need the stored table, which only the dataset knows how to reach, so a dataset that can
// refresh does so in its own override before asking here.
#include "classlib/DataSet.h"

namespace tolvan {

namespace {

// The first definition having Option, or nil.
const TIndexDef* FirstWithOption(const TIndexDefs& Defs, TIndexOptions Option) {
  for (int32_t I = 0; I < Defs.Count(); ++I)
    if (Defs.Items(I).Options() & Option)
      return &Defs.Items(I);
  return nullptr;
}

} // namespace

void TDataSet::ProviderExecute() { DatabaseError(DBConsts::SProviderExecuteNotSupported, this); }

int32_t TDataSet::ProviderExecuteStatement(std::string_view SQL, const TParams* Params,
                                           TComponentPtr<TDataSet>* ResultSet) {
  (void)SQL;
  (void)Params;
  (void)ResultSet;
  DatabaseError(DBConsts::SProviderSQLNotSupported, this);
}

std::unique_ptr<TIndexDefs> TDataSet::ProviderGetIndexDefs(TIndexOptions IndexTypes) {
  auto Result = std::make_unique<TIndexDefs>(nullptr);
  const TIndexDefs* Defs = DataSetIndexDefs();
  if (!Defs)
    return Result;
  for (int32_t I = 0; I < Defs->Count(); ++I) {
    const TIndexDef& Def = Defs->Items(I);
    if (IndexTypes == 0 || (Def.Options() & IndexTypes) != 0)
      Result->AddIndexDef().Assign(Def);
  }
  return Result;
}

AnsiString TDataSet::ProviderGetKeyFields() {
  const TIndexDefs* Defs = DataSetIndexDefs();
  if (!Defs)
    return AnsiString();
  const TIndexDef* Key = FirstWithOption(*Defs, ixPrimary);
  if (!Key)
    Key = FirstWithOption(*Defs, ixUnique);
  return Key ? Key->Fields() : AnsiString();
}

std::exception_ptr TDataSet::ProviderGetUpdateException(std::exception_ptr E,
                                                        std::exception_ptr Prev) {
  (void)Prev;
  return E;
}

void TDataSet::ProviderSetParams(const TParams& Params) {
  if (Params.Count() > 0)
    DatabaseError(DBConsts::SProviderParamsNotSupported, this);
}

bool TDataSet::ProviderUpdateRecord(TUpdateKind UpdateKind, TDataSet& Delta) {
  (void)UpdateKind;
  (void)Delta;
  return false;
}

} // namespace tolvan
