/*
 * Registers this layer's implementations with the hooks the lower layers call: a maker that gives
 * each query a local SQL processor, a factory that turns a derived table's text into a query, the
 * SELECT commands with their release hook, and one command factory per statement kind built here.
 * Nothing here runs SQL; the hooks are read later, when a query prepares or a table leaf opens its
 * derived table.
 */
#include "sql/TolvanSQLStartup.h"

#include "components/TolvanQuery.h"
#include "sql/TolvanAO.h"
#include "sql/TolvanDDLIndex.h"
#include "sql/TolvanDDLTable.h"
#include "sql/TolvanSQLDatabase.h"
#include "sql/TolvanSQLInsert.h"
#include "sql/TolvanSQLProcessor.h"
#include "sql/TolvanSQLTransaction.h"
#include "sql/TolvanSQLUnion.h"
#include "sql/TolvanSQLUpdate.h"

namespace tolvan {

void InitSQLLayer() {
  RegisterSQLProcessorMaker([](TTolvanQuery& Query) -> std::unique_ptr<TTolvanSQLProcessor> {
    return std::make_unique<TTolvanLocalSQLProcessor>(Query);
  });
  // A derived table is an ownerless query over its text; the table leaf gives it the
  // database, session, parameters and RequestLive of the statement before it opens.
  RegisterDerivedTableFactory([](std::string_view SQL) -> TComponentPtr<TTolvanDataSet> {
    // The query has no owner: release hands it to the caller as a dataset pointer of the base
    // type.
    TComponentPtr<TTolvanQuery> Query = MakeComponent<TTolvanQuery>();
    // Flagged as part of a statement before its text is set.
    Query->SetPartOfStatement(true);
    Query->SetSQLText(SQL);
    return TComponentPtr<TTolvanDataSet>(Query.release());
  });
  // SELECT and set expressions both go to TTolvanSQLUnion; this also installs the hook that drops
  // a kept live result at close.
  RegisterSelectCommands();
  RegisterSQLCommand(TTolvanSQLCommandKind::Insert, CommandFactory<TTolvanSQLInsert>());
  RegisterSQLCommand(TTolvanSQLCommandKind::Update, CommandFactory<TTolvanSQLUpdate>());
  RegisterSQLCommand(TTolvanSQLCommandKind::Delete, CommandFactory<TTolvanSQLDelete>());
  RegisterSQLCommand(TTolvanSQLCommandKind::CreateTable, CommandFactory<TTolvanDDLCreateTable>());
  RegisterSQLCommand(TTolvanSQLCommandKind::DropTable, CommandFactory<TTolvanDDLDropTable>());
  RegisterSQLCommand(TTolvanSQLCommandKind::AlterTable, CommandFactory<TTolvanDDLAlterTable>());
  RegisterSQLCommand(TTolvanSQLCommandKind::RenameTable, CommandFactory<TTolvanDDLRenameTable>());
  RegisterSQLCommand(TTolvanSQLCommandKind::CreateIndex, CommandFactory<TTolvanDDLCreateIndex>());
  RegisterSQLCommand(TTolvanSQLCommandKind::DropIndex, CommandFactory<TTolvanDDLDropIndex>());
  // Database statements are registered by their own function.
  RegisterDatabaseCommands();
  RegisterSQLCommand(TTolvanSQLCommandKind::StartTransaction,
                     CommandFactory<TTolvanStartTransaction>());
  RegisterSQLCommand(TTolvanSQLCommandKind::Commit, CommandFactory<TTolvanCommit>());
  RegisterSQLCommand(TTolvanSQLCommandKind::Rollback, CommandFactory<TTolvanRollback>());
}

} // namespace tolvan
