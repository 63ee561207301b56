// The join order of a run of inner joins: its graph of equalities and the greedy order over it.
#include "sql/TolvanJoinOrder.h"

#include <algorithm>
#include <cstdint>

#include "schema/expr/TolvanExprNodes.h"
#include "sql/TolvanAO.h"

namespace tolvan {

namespace {

bool IsAndNode(const TTolvanExprNode* Node) {
  return Node && Node->Kind() == enkBoolean && Node->Operator() == eoAnd;
}

// The inputs answering a column reference: how many, and the last of them.
struct TAnswer {
  int32_t Inputs = 0;
  int32_t Input = -1;
};

// Counts every input whose FindFields finds the column and keeps the position of the last one;
// with no match the result stays Inputs 0 and Input -1.
TAnswer Answer(const TTolvanExprNodeField& Field, std::span<IExprRowSource* const> Inputs) {
  TAnswer A;
  for (size_t I = 0; I < Inputs.size(); ++I) {
    if (Inputs[I]->FindFields(Field.FieldName(), Field.TableName(), false, nullptr, true) > 0) {
      ++A.Inputs;
      A.Input = int32_t(I);
    }
  }
  return A;
}

void AddEdge(TTolvanExprNode& Conjunct, std::span<IExprRowSource* const> Inputs,
             TTolvanJoinRunGraph& Graph) {
  // Only a plain "=" between two column references can become an edge; any other conjunct leaves
  // the graph as it is.
  if (Conjunct.Kind() != enkComparison || Conjunct.Operator() != eoEqual ||
      Conjunct.ChildCount() != 2 || Conjunct.Child(0)->Kind() != enkField ||
      Conjunct.Child(1)->Kind() != enkField)
    return;
  const TAnswer A = Answer(static_cast<TTolvanExprNodeField&>(*Conjunct.Child(0)), Inputs);
  const TAnswer B = Answer(static_cast<TTolvanExprNodeField&>(*Conjunct.Child(1)), Inputs);
  // The ambiguity is recorded even when the conjunct yields no edge, so a name that two inputs
  // answer still keeps the written order.
  if (A.Inputs > 1 || B.Inputs > 1)
    Graph.Ambiguous = true;
  // A comparison within one input adds nothing. Stored as (smaller, larger), the second position
  // is always the later one, which WrittenOrderConnected relies on.
  if (A.Inputs == 1 && B.Inputs == 1 && A.Input != B.Input)
    Graph.Edges.emplace_back(std::min(A.Input, B.Input), std::max(A.Input, B.Input));
}

// Whether every column reference under Node is answered inside First .. Last - 1 only.
bool FieldsWithin(TTolvanExprNode& Node, std::span<IExprRowSource* const> Inputs, size_t First,
                  size_t Last) {
  // A column that no input answers leaves Inside false and counts as outside the range, just as
  // one answered outside it does.
  if (Node.Kind() == enkField) {
    auto& Field = static_cast<TTolvanExprNodeField&>(Node);
    bool Inside = false;
    for (size_t I = 0; I < Inputs.size(); ++I) {
      if (Inputs[I]->FindFields(Field.FieldName(), Field.TableName(), false, nullptr, true) == 0)
        continue;
      if (I < First || I >= Last)
        return false;
      Inside = true;
    }
    return Inside;
  }
  for (int32_t I = 0; I < Node.ChildCount(); ++I)
    if (!FieldsWithin(*Node.Child(I), Inputs, First, Last))
      return false;
  return true;
}

} // namespace

int64_t EstimatedRows(TTolvanAO& Input) {
  // A join's own estimate is no size (an outer join's is 0 when both sides have rows).
  if (!Input.IsJoin() || !Input.Left() || !Input.Right())
    return Input.RecordCount();
  const int64_t L = EstimatedRows(*Input.Left());
  const int64_t R = EstimatedRows(*Input.Right());
  // Any join other than cross takes the larger side: sides of 10 and 300 rows estimate 300.
  if (Input.JoinType() != jtCross)
    return std::max(L, R);
  // Saturates instead of overflowing: with L of 2^32 and R of 2^32, R exceeds INT64_MAX / L, so
  // the result is INT64_MAX. An L of 0 gives 0.
  return L > 0 && R > INT64_MAX / L ? INT64_MAX : L * R;
}

void CollectJoinEdges(const TTolvanExpression* Condition, std::span<IExprRowSource* const> Inputs,
                      TTolvanJoinRunGraph& Graph) {
  TTolvanExprNode* Root = Condition ? Condition->Root() : nullptr;
  if (!Root)
    return;
  // Only one level of AND is looked through; a nested AND child reaches AddEdge and is skipped
  // there.
  if (!IsAndNode(Root)) {
    AddEdge(*Root, Inputs, Graph);
    return;
  }
  for (int32_t I = 0; I < Root->ChildCount(); ++I)
    AddEdge(*Root->Child(I), Inputs, Graph);
}

bool ConditionWithin(const TTolvanExpression& Condition, std::span<IExprRowSource* const> Inputs,
                     size_t First, size_t Last) {
  return !Condition.Root() || FieldsWithin(*Condition.Root(), Inputs, First, Last);
}

bool WrittenOrderConnected(size_t Count, std::span<const TTolvanJoinEdge> Edges) {
  // An edge joins its later input to an earlier one, so each later end is connected.
  std::vector<bool> Connected(Count, false);
  // Each edge's later end is marked. Every position in Edges must be below Count.
  for (const TTolvanJoinEdge& E : Edges)
    Connected[size_t(E.second)] = true;
  for (size_t I = 1; I < Count; ++I)
    if (!Connected[I])
      return false;
  return true;
}

std::vector<int32_t> ChooseJoinOrder(std::span<const int64_t> Sizes,
                                     std::span<const TTolvanJoinEdge> Edges) {
  const size_t Count = Sizes.size();
  std::vector<std::vector<int32_t>> Neighbours(Count);
  for (const TTolvanJoinEdge& E : Edges) {
    Neighbours[size_t(E.first)].push_back(E.second);
    Neighbours[size_t(E.second)].push_back(E.first);
  }
  std::vector<bool> Joined(Count, false), Reached(Count, false);
  std::vector<int32_t> Order;
  Order.reserve(Count);
  auto Take = [&](size_t I) {
    Joined[I] = true;
    Order.push_back(int32_t(I));
    // Marks neighbours as reachable even when they are already joined; Smallest skips joined
    // inputs anyway.
    for (int32_t N : Neighbours[I])
      Reached[size_t(N)] = true;
  };
  // Strictly smaller wins, so the earliest written stays among equals.
  auto Smallest = [&](bool ReachedOnly) {
    size_t Best = Count;
    for (size_t I = 0; I < Count; ++I)
      if (!Joined[I] && (!ReachedOnly || Reached[I]) && (Best == Count || Sizes[I] < Sizes[Best]))
        Best = I;
    return Best;
  };
  if (Count > 0)
    Take(Smallest(false));
  while (Order.size() < Count) {
    size_t Next = Smallest(true);
    // No unjoined input has an edge to the joined ones, so the run takes a cross product with the
    // earliest written input left. The find cannot fail, because Order is still shorter than
    // Count. Example: Sizes {100, 5, 50} with edge (0,1) gives 1, then 0, then the fallback picks
    // 2.
    if (Next == Count)
      Next = size_t(std::find(Joined.begin(), Joined.end(), false) - Joined.begin());
    Take(Next);
  }
  return Order;
}

} // namespace tolvan
