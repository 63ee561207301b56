// TolvanAOGroupBy.h: TTolvanAOGroupBy, grouping and aggregation over one operator.
//
// Two ways to group. Hashed (the usual one): the child delivers its rows in any order; one pass
// feeds each row to its group's aggregate states in a TTolvanGroupTable (sql/TolvanGroupTable.h),
// and the groups come out in the order the group index would give, each showing its key. Where
// every column the pass reads (keys, aggregate arguments) is a plain column of the table the
// child's rows are in, the pass reads that table's records at the cursor level in the order the
// dataset would walk them (TolvanAOGroupByRows.cpp); a table leaf over a shared table then hands
// the table on instead of copying it, as the pass reads each record once, as the copy did. Walked
// (a key column of a type without a hash, such as a BLOB): the child delivers its rows ordered
// on the group fields and the group-by streams over them, one row per run of equal keys. Both
// take keys equal as TTolvanVariant::Compare does (nulls equal, case kept) and feed a group's
// rows in the child's order, so sums add in the same order. Without GROUP BY the whole input is
// one group, walked. The aggregates are the computed select items and the HAVING filter that hold
// one. SELECT COUNT(*) alone answers the child's record count without reading its rows, and MIN
// and MAX of indexed columns of a table answer from the ends of their indexes, COUNT(DISTINCT)
// of an indexed integer, date or time column from the index's keys.
//
// The aggregates are reset at the start of each group and fed once per row of it, with the child
// standing on that row; the child then stands on the group's last row while the output row is
// read, so group fields read that row. A column outside every aggregate must be a group field,
// in a plain select item, inside a computed one and in HAVING alike (10342): a group has no one
// value of any other. When every aggregate of the one select item and of HAVING is COUNT(*),
// the whole input is fed once at First with the child's record count as weight, and no row is
// read. With GROUP BY an empty input gives no row; without it the whole input is one group even
// when empty: one row of the aggregates' initial values, computed items evaluated over them
// (constants and parameters keep their values), plain fields null. DISTINCT, TOP and ORDER BY
// apply to the grouped rows, as to any operator's.
//
// Ownership: the group-by owns its child (base) and, walked, copies of the previous group's key
// values (a read borrows the record buffer), in buffers kept between groups, so a run allocates
// nothing per row once they have grown to the widest key; hashed, the group table, kept from
// the first row to the last group read, which allocates per group only.
//
// Threads: a tree serves one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sql/TolvanAO.h"
#include "sql/TolvanGroupTable.h"

namespace tolvan {

inline constexpr int32_t ErrAOGroupFieldNotFound = 10341;
inline constexpr int32_t ErrAOFieldNotInGroupBy = 10342;
inline constexpr int32_t ErrAOInvalidGroupField = 10343;

class TTolvanAOGroupBy : public TTolvanAO {
public:
  // GroupFields nil or empty: the whole input is one group.
  TTolvanAOGroupBy(std::unique_ptr<TTolvanAO> Child, const TTolvanFields* GroupFields);
  ~TTolvanAOGroupBy() override;

  void SetSelectList(std::span<TTolvanSelectListItem> Items, int32_t Highest,
                     bool Distinct) override;

  // While hashed groups are read: a key column reads the group's key.
  void GetFieldValue(TTolvanVariant& Value, int32_t FieldNo, bool ReadOption,
                     bool AllowHidden) override;

  void LiveFirst() override;
  void LiveNext() override;
  bool LiveEof() override;
  int64_t LiveRecordCount() override;

  bool WholeInput() const noexcept;
  bool SingleCount() const noexcept;
  bool CountStar() const noexcept;
  const TTolvanIntegerArray& GroupFields() const noexcept;
  // Groups through a hash of the keys instead of walking an ordered child.
  bool Hashed() const noexcept { return FHashed; }
  // Whether group-bys made from now on may hash (on by default). Tests turn it off to hold the
  // hashed answers against the walked ones; any thread may call it.
  static void SetHashGrouping(bool Enabled) noexcept;
  static bool HashGrouping() noexcept;
  // Whether COUNT(DISTINCT) over the whole input may count the records' bytes (on by default);
  // tests turn it off to hold those counts against the walk's set of values.
  static void SetRecordDistinct(bool Enabled) noexcept;
  static bool RecordDistinct() noexcept;

protected:
  bool IsGroupBy() const override { return true; }
  // A hashed grouping over a table leaf tells the leaf whether a shared table must be copied.
  void BeforeChildrenRun() override;

private:
  // Where a child field lies in the records of the pass. A column of a fixed width is read
  // straight from the record (its null bit, then its bytes), as the cursor's own read would;
  // any other through the cursor.
  struct TRowColumn {
    int32_t Visible = -1; // the cursor's visible field; -1: the pass cannot read it
    int32_t TableNo = -1; // the field of the record's null bits, for a direct read
    int32_t Offset = 0;
    int32_t Size = 0;
    TTolvanValueType Type = tvtNone;
    bool Direct = false;
  };

  // The key of the child's current row, read into FReadKeys; true when it differs from the
  // previous key, which then becomes a copy of it.
  bool ReadKey();
  // Takes the group of the child's current row: the aggregates over all its rows, the child
  // left on its last row.
  void NextGroup();
  void CollectAggregates();
  void ResetAggregates();
  void Feed(int64_t Weight);
  void CheckPlainItem(const TTolvanSelectListItem& Item, TTolvanIntegerArray& Found);
  // Raises 10342 for a column reference of the tree, outside every aggregate, that reads an
  // input column other than a group key: a group has no one value of it.
  void CheckGroupedReferences(TTolvanExprNode& Node);
  bool IsGroupKey(int32_t FieldNo) const;
  // The select list is "*": every visible field must be a group field.
  void CheckAllFields();

  // Feeds every row of the child to its group in FGroups and orders the groups.
  void HashGroups();
  // Reads group FEmitted of the order, or ends.
  void EmitGroup();
  // The nodes of the aggregates collected for the run.
  std::vector<TTolvanExprNodeAggregated*> AggregateNodes() const;
  // The pass over the child's records at the cursor level (TolvanAOGroupByRows.cpp). RowCursor
  // answers the cursor of the table the child's rows come from when every column the pass reads
  // (the keys, the aggregates' arguments) is a plain column of it, and fills FRowColumns; else
  // nil, and the pass goes through the dataset.
  // DistinctCounts lets COUNT(DISTINCT) aggregates through (CountDistinctRecords reads them).
  TTolvanCursor* RowCursor(const std::vector<TTolvanExprNodeAggregated*>& Nodes,
                           bool DistinctCounts = false);
  // Whether every column the tree under Node reads is a child column the pass can read from a
  // record: Planned, before the child ran, asks only that it be a plain non-BLOB column of the
  // child; else that RowCursor found it in the cursor.
  bool ReadsChildColumns(TTolvanExprNode& Node, bool Planned) const;
  // Whether the aggregates of the run and the keys will let the pass read a table leaf's rows
  // at the cursor level (the leaf then need not copy a shared table for it).
  bool PlansRowPass();
  // The child field this operator's field FieldNo reads, or -1 for anything else.
  int32_t ChildFieldOf(int32_t FieldNo) const;
  // Where the pass reads this operator's field FieldNo, or nil.
  const TRowColumn* RowColumnOf(int32_t FieldNo) const;
  void HashRecords(TTolvanCursor& Cursor);
  // Without GROUP BY, where every aggregate is MIN, MAX or COUNT(DISTINCT) of a plain column of the table the
  // child hands on and an index serves each: feeds each its one record, the one the walk would
  // keep, found in the index (TolvanAOGroupByExtremes.cpp). False, with nothing fed, where the
  // rows must be walked.
  bool IndexedExtremes();
  // Without GROUP BY, where every aggregate is COUNT(DISTINCT) of a plain column the pass reads
  // from the records (an integer, date, time, floating or text column): counts each column's
  // distinct values in one pass over the records, by the bytes the record holds, and feeds each
  // aggregate once with its count. False, with nothing fed and the child not moved, where the
  // rows must be walked.
  bool CountDistinctRecords();

  bool FWholeInput = true;
  bool FHashed = false;
  // Per child field: its key column, or -1.
  std::vector<int32_t> FKeyOfChildField;
  std::unique_ptr<TTolvanGroupTable> FGroups;
  std::vector<uint32_t> FGroupOrder;
  void ReadRowColumn(TTolvanVariant& Value, const TRowColumn& Column) const;
  // While HashRecords runs: the cursor of the pass and the record buffer holding the child's
  // current row; per child field, where the pass reads it.
  TTolvanCursor* FRowCursor = nullptr;
  uint8_t* FRowRecord = nullptr;
  std::vector<TRowColumn> FRowColumns;
  // Ends a pass that feeds the aggregates records of Cursor: forgets the pass's cursor, record
  // and columns, and gives the cursor back the record buffer it had when the pass began.
  class TRowPassEnd {
  public:
    TRowPassEnd(TTolvanAOGroupBy& Owner, TTolvanCursor& Cursor) noexcept;
    ~TRowPassEnd();
    TRowPassEnd(const TRowPassEnd&) = delete;
    TRowPassEnd& operator=(const TRowPassEnd&) = delete;

  private:
    TTolvanAOGroupBy& FOwner;
    TTolvanCursor& FCursor;
    uint8_t* FKept;
  };
  size_t FEmitted = 0;
  bool FEmitting = false;
  TTolvanIntegerArray FGroupFields;
  // Per group field: the child's field it reads, the previous key (borrowing its buffer) and
  // the scratch a read fills.
  std::vector<int32_t> FChildKeyFields;
  std::unique_ptr<TTolvanVariant[]> FPreviousKeys;
  std::vector<std::vector<uint8_t>> FKeyBuffers;
  std::unique_ptr<TTolvanVariant[]> FReadKeys;
  bool FHasPreviousKey = false;
  bool FEndReached = false;
  // The select list is one item whose aggregates are all COUNT(*); single-count also asks that
  // of HAVING, which may come later.
  bool FSingleCountItem = false;
  bool FCountStar = false;
  // The expressions holding aggregates, for the run under way.
  std::vector<TTolvanExpression*> FAggregates;
};

} // namespace tolvan
