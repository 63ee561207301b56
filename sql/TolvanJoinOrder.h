// TolvanJoinOrder.h: the order in which a run of inner joins joins its inputs.
//
// A run is what comma lists and INNER JOIN ... ON make of their inputs (tables, derived tables,
// and outer, natural, USING or CROSS joins taken whole): every order of its inputs gives the
// same rows. Written as a left-deep chain, an input with no equality to the ones before it is a
// cross product, and the rows in between grow with every such input. The planner sees the run
// as a graph, inputs joined by the "=" conjuncts between their columns, and chooses an order in
// which each input meets an equality to the ones already joined wherever the graph allows.
//
// The written order stays whenever it is already connected left to right, and whenever a
// reference could read another input in another order (a name more than one input answers, an
// ON condition naming a column outside its join): only runs that would cross otherwise change.
//
// Ownership: the planner holds nothing; inputs and conditions are borrowed for the call.
//
// Threads: plain functions over the caller's objects.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "schema/expr/TolvanExprServices.h"
#include "schema/expr/TolvanExpression.h"

namespace tolvan {

class TTolvanAO;

// The rows an input of a run is expected to give: a table's or derived table's row count; for a
// join of them, the larger side's (the product for a cross join).
int64_t EstimatedRows(TTolvanAO& Input);

// Two inputs of a run an equality joins, by their written positions.
using TTolvanJoinEdge = std::pair<int32_t, int32_t>;

// What the planner knows of a run: its inputs in written order and their conditions.
struct TTolvanJoinRunGraph {
  std::vector<TTolvanJoinEdge> Edges;
  // A column reference of an "=" between columns that more than one input answers: another
  // order could bind it elsewhere.
  bool Ambiguous = false;
};

// Adds to Graph the equalities of Condition's conjuncts (the root, or the children of an AND
// root) between columns of two different Inputs. A nil condition adds nothing.
void CollectJoinEdges(const TTolvanExpression* Condition, std::span<IExprRowSource* const> Inputs,
                      TTolvanJoinRunGraph& Graph);

// Whether every column Condition names is answered by inputs First .. Last - 1 only, and by no
// other input of Inputs.
bool ConditionWithin(const TTolvanExpression& Condition, std::span<IExprRowSource* const> Inputs,
                     size_t First, size_t Last);

// Whether each input after the first has an edge to one before it.
bool WrittenOrderConnected(size_t Count, std::span<const TTolvanJoinEdge> Edges);

// The inputs' positions in join order: the smallest input first (the earliest written among
// equals), then repeatedly the smallest input with an edge to those joined (the earliest written
// among equals), or, when none has one, the earliest written input left.
std::vector<int32_t> ChooseJoinOrder(std::span<const int64_t> Sizes,
                                     std::span<const TTolvanJoinEdge> Edges);

} // namespace tolvan
