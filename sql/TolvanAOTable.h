// TolvanAOTable.h: TTolvanAOTable, the leaf of an operator tree.
//
// A leaf opens a table (through a TTolvanTable) or a derived table (through the dataset the
// derived-table factory makes for its sub-query) and shows every column as a hidden output
// field read straight from that source dataset. The conditions of the operator's filter that
// name only this table become the source cursor's external filter, so the storage engine
// answers them, with an index where it can. Execute then either hands the source itself on as
// the result (projected to the select list, with an index for ORDER BY) or copies the rows into
// a result table like any operator; the copy reads the source's records and writes the result's
// at the cursor level, columns as bytes, where every column allows it (TolvanAOTableCopy.cpp).
//
// Ownership: the base owns the result dataset, which at creation is also the source (borrowed
// here). Before a copy replaces the result, the leaf takes the source over and frees it after
// the copy. A filter handed to the source cursor belongs to the cursor; a leaf kept for re-runs
// lends it instead and takes it back before the source closes, and again from the cursor of each
// run in place.
//
// Table use: LockSources begins a use on the source table (never on a temporary table) and
// UnlockSources ends it; a copying run ends it as soon as the rows are copied.
//
// Between runs of a kept tree the source is closed (CloseSourceBetweenRuns), so that nothing the
// statement keeps refuses another query's ALTER or DROP of the table. A root leaf that copied
// its rows keeps its result table, a TEMP table of its own, and re-runs in place (RerunInPlace):
// a cursor of its own opened on the table for the run, its definition stamp compared with the
// one the tree was built under, the result emptied and refilled record by record at the cursor
// level, the cursor closed again. Any difference (a changed or missing table) answers false and
// the statement builds its tree afresh.
//
// Threads: a tree serves one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "classlib/Components.h"
#include "classlib/DBParams.h"
#include "sql/TolvanAO.h"
#include "sql/TolvanRowCopy.h"

namespace tolvan {

class TTolvanLocalCursor;
class TTolvanTable;

inline constexpr int32_t ErrAOTableOpen = 10303;
inline constexpr int32_t ErrAOHiddenVisibleField = 11498;
inline constexpr int32_t ErrAOEmptyDisplayName = 11500;
inline constexpr int32_t ErrAOTableDoesNotExist = 11505;
inline constexpr int32_t ErrAOOrderIndexMissing = 11667;

class TTolvanAOTable : public TTolvanAO {
public:
  // Opens the table (or runs the sub-query); see the source for the steps. Params, when given,
  // is copied into a derived table's parameters. The password is accepted and not used.
  TTolvanAOTable(std::string_view DatabaseName, std::string_view SessionName,
                 std::string_view TableName, std::string_view Alias, std::string_view SubQuery,
                 const TParams* Params, bool InMemory, bool RequestLive, std::string_view Password);
  ~TTolvanAOTable() override;

  void LiveFirst() override;
  void LiveNext() override;
  bool LiveEof() override;
  int64_t LiveRecordCount() override;
  void CreateResultTable() override;
  void Execute() override;
  void LockSources() override;
  void UnlockSources() override;
  void CollectParams(std::vector<TTolvanExprNodeConst*>& List) override;
  void SaveFieldLinks() override;
  void ResetForReexecution() override;

  // The source's definitions and cursor, for expressions bound to this leaf.
  const TTolvanFieldDefs* TableFieldDefs() override;
  TTolvanCursor* TableCursor() override;

  // The table or derived table the leaf reads; nil once a copy freed it.
  TTolvanDataSet* SourceDataSet() const noexcept;
  // The result handed on is the source itself (no copy).
  bool ResultIsSource() const noexcept;
  // Conditions holding sub-queries go into the source's scan too, so that a statement that
  // changes the table's records gets the table itself rather than a copy (a live root result
  // does so without being asked).
  void SetSubQueryConditionsToSource(bool Value) noexcept { FSubQueryConditionsToSource = Value; }
  bool TableUseStarted() const noexcept;
  // The operator above reads the rows once in any order and must not meet another session's
  // write in the middle (a hash grouping): a shared table is then copied, a private one handed
  // on.
  void SetCopyShared(bool Value) noexcept { FCopyShared = Value; }

  // Closes a source table that nothing reads until the next run (the result is a copy, or the
  // leaf is below the root), taking its lent filter back first.
  void CloseSourceBetweenRuns() override;
  TTolvanAOTable* AsTableLeaf() noexcept override { return this; }
  // Whether the leaf, the root of a kept tree, can re-run with RerunInPlace.
  bool CanRerunInPlace() const;
  // Re-runs the kept root leaf with the current parameter values; false (nothing of the
  // result to be trusted) when the table is missing or its definitions changed, or when a
  // write into the result was refused.
  bool RerunInPlace();

protected:
  // Construction steps 2-3: names the source dataset's table (or sub-query), checks that a
  // table of an in-memory database exists. The names go through TargetBinding.
  void BindSource(std::string_view DatabaseName, std::string_view SessionName,
                  std::string_view TableName, bool InMemory, bool RequestLive,
                  const TParams* Params);

  // The sub-queries of the conditions handed to the source cursor.
  void ResetOwnSubQueries(const TParams* Params) override;
  // The conditions handed to the source cursor: the cursor's, or the leaf's own between runs.
  TTolvanExpression* HandedFilter() const noexcept;
  void RunOwnSubQueries() override;

private:
  void OpenSource(std::string_view DatabaseName, std::string_view SessionName,
                  std::string_view SubQuery, bool InMemory);
  void AddSourceLinks();
  // Execute steps.
  void SelectOrderIndex();
  // Before the conditions go to the source (they matter only to a copy): where an index of the
  // source table gives the ORDER BY's order, the source reads through it. A private source walked
  // forwards gives the rows in order (FOrderGiven). A TOP window over any table is walked either
  // way by the record pump under one hold of the table's lock, so that no other session's write
  // comes between two of its reads; its rows still go through the sort, which the walk leaves
  // once no later row can enter the window (FWalk).
  void ChooseOrderWalk();
  // Gives up the TOP window's walk: the source reads in its own order again.
  void StopWalk();
  // The visible field the K-th ORDER BY item names, or -1.
  int32_t OrderItemFieldNo(int32_t K) const;
  bool MustCopy();
  // The source is a temporary table, which no other session writes.
  bool IsPrivateSource() const;
  void CopyRows();
  // The copy's rows (TolvanAOTableCopy.cpp): record by record where PumpRecords can, else the
  // base's pump through the source dataset.
  void PumpRows() override;
  // Copies the run's rows from the source cursor's records into result records as bytes, at the
  // cursor level; false, having read nothing, when a column or the run needs the value path.
  bool PumpRecords();
  void HandOnSource();
  // After a copy: the source takes the result's place again, as before the run.
  void RestoreSourceAsResult() noexcept;
  // Moves the filter's conjuncts that name only this table to the source cursor's external
  // filter, once per source; a leaf kept for re-runs keeps track of it to take it back.
  void PushTableConditions();
  // Takes a lent filter back from the source cursor (kept leaves), before the source closes;
  // also from the cursor of runs in place, which keeps it between runs.
  void TakeBackFilter() noexcept;
  void TakeBackRunFilter() noexcept;
  void EndNotedTableUse() noexcept;
  // The kept cursor of re-runs in place, set up for this run from the table's settings; null
  // where the table is not the local engine's.
  TTolvanLocalCursor* RunSourceCursor(TTolvanTable& Table);
  // A run in place whose last run left the source cursor a unique-equality plan: the one record
  // read without opening the cursor (TTolvanLocalCursor::ReadKeptPoint) and copied as bytes into
  // the emptied result. Nothing, with nothing changed, where the read is not answered that way;
  // else what RerunInPlace answers.
  std::optional<bool> RerunPoint(TTolvanLocalCursor& Source, TTolvanCursor& Result);
  // Empties the result of a run in place and posts the rows CopyNext makes in FCopyBuffer
  // (initialised, then copied; false when there is none left), the result's record buffer its
  // own again afterwards; false when the result refuses a row.
  // (Defined where it is used, in TolvanAOTable.cpp.)
  template <class TCopyNext> bool RefillResult(TTolvanCursor& Result, TCopyNext&& CopyNext);
  // The dataset the leaf reads: the source while it lives, else the result.
  TTolvanDataSet& ReadDataSet() const;

  // The source: borrowed from the base while it is the result; owned here after a copy took
  // the result's place.
  TTolvanDataSet* FSource = nullptr;
  TComponentPtr<TTolvanDataSet> FOwnedSource;
  // The dataset a table use was begun on, until it is ended.
  TTolvanDataSet* FTableUseDataSet = nullptr;
  // The table's columns; the source's definitions shrink to the select list once projected.
  int32_t FSourceFieldCount = 0;
  bool FResultIsSource = false;
  bool FConditionsPushed = false;
  bool FSubQueryConditionsToSource = false;
  // ChooseOrderWalk's walk of a TOP window for this run: 1 forwards, -1 backwards, 0 none.
  int8_t FWalk = 0;
  bool FCopyShared = false;
  // A kept leaf's pushed filter: attached to the source cursor (which holds it meanwhile) and
  // taken back into FLentFilterStore before the source closes. Runs in place lend it to
  // FRunSource, which keeps it from one completed run to the next.
  TTolvanExpression* FLentFilter = nullptr;
  std::unique_ptr<TTolvanExpression> FLentFilterStore;
  // The source cursor's external filter when the links were saved.
  TTolvanExpression* FSavedExternalFilter = nullptr;
  // The table's definition stamp when the source opened: what the links, the pushed filter and
  // the result's columns were made from.
  uint64_t FSourceStamp = 0;
  // The source was closed after a run and holds its database (a prepared query's use) for the
  // cursors of later runs.
  bool FSourceClosed = false;
  // The result record a re-run in place fills, kept for the result table's life.
  uint8_t* FCopyBuffer = nullptr;
  // Per result column, the source's field it copies.
  std::vector<int32_t> FCopyColumns;
  // The same columns as bytes, made on the first run in place (empty where a column needs the
  // value path); both layouts hold while FSourceStamp does.
  TTolvanRowCopy FRowCopy;
  bool FRowCopyTried = false;
  // A re-run in place's cursor on the source table, closed between runs, and its record: both
  // made under FSourceStamp, the only stamp a run goes on with.
  std::unique_ptr<TTolvanLocalCursor> FRunSource;
  uint8_t* FRunSourceBuffer = nullptr;
  uint64_t FRunSourceBufferStamp = 0;
};

} // namespace tolvan
