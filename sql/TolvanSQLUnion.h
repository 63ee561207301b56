// TolvanSQLUnion.h: the statements whose result is a cursor. TTolvanSQLCursorCommand builds a
// statement's relational operator tree, re-arms it for re-runs, applies the INTO target, runs
// it and decides whether the result may be edited; TTolvanSQLUnion is every statement that
// starts with SELECT or "(": a query expression (TTolvanQueryExprNode) of SELECTs combined with
// UNION, EXCEPT (also MINUS) and INTERSECT.
//
// Grammar, operators of one level associating to the left and INTERSECT binding tighter:
//   expression := term {(UNION | EXCEPT | MINUS) [ALL] [CORRESPONDING [BY (names)]] term}
//   term       := primary {INTERSECT [ALL] [CORRESPONDING [BY (names)]] primary}
//   primary    := "(" expression [")"] | SELECT ...
// Nothing may follow a complete expression but the end of the statement: a token left over
// raises 30246, so a misspelt clause is refused rather than dropped. An ORDER BY written after the last SELECT of
// a set operation (outside parentheses) sorts the set operation's result, not that SELECT's.
//
// Runs. Before every execution, and before the tree's tables are locked, each sub-query of
// the tree is reset with the query's current parameters and run, so that no statement runs
// inside a scan. A command the processor keeps (its text has parameters) marks its tree kept.
// A kept tree closes its table sources after each run, so that a prepared statement never
// refuses another query's DDL between runs; on the next run a root table leaf that copied its
// rows re-runs in place (the result table kept, emptied and refilled) when the table's
// definition stamp is the one the tree was built under, and every other kept tree is built
// again from the tables as they are then.
//
// Ownership: a cursor command owns its operator tree; the result dataset and cursor belong to
// the tree's root. The parameter constants are the root's: they are read from it at every
// binding, never copied. A union owns its expression nodes, each leaf its SELECT.
//
// Threads: a command serves one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "classlib/StringList.h"
#include "sql/TolvanFieldLinks.h"
#include "sql/TolvanSQLCommand.h"

namespace tolvan {

class TTolvanAO;
class TTolvanSQLSelect;

inline constexpr int32_t ErrSQLCorrespondingParenthesis = 30193;
inline constexpr int32_t ErrSQLSelectExpected = 30194;
inline constexpr int32_t ErrSQLQueryUnexpectedToken = 30246;

class TTolvanSQLCursorCommand : public TTolvanSQLCommand {
public:
  TTolvanSQLCursorCommand(TTolvanLexer& Lexer, TTolvanQuery& Query);
  ~TTolvanSQLCursorCommand() override;

  // Binds the root's parameter constants (read from the root every time), and the parsed
  // expressions' (the command's own list), from which a rebuilt tree is copied: those when this
  // run builds the tree, since a run in place never reads them.
  void BindParams(const TTolvanSQLParams& Params) override;
  void Execute(TTolvanQuery& Query, bool IsRoot, bool RequestLive, bool& ReadOnly) override;
  TTolvanCursor* GetCursor() override;
  TTolvanDataSet* GetResultDataSet() override;

  virtual void PrepareTempObjects() = 0;
  virtual void FreeTempObjects() = 0;
  // The operator tree of the statement, not yet prepared.
  virtual std::unique_ptr<TTolvanAO> BuildAlgebra(TTolvanQuery& Query) = 0;
  // A derived table's query cannot be re-armed under its leaf: such a tree is built again,
  // with the current values, for every run.
  virtual bool HasDerivedTable() const { return false; }

  TTolvanAO* Root() const noexcept { return FRoot.get(); }
  // Frees the operator tree and with it the tables it holds open; the next Execute builds it
  // again from the parse.
  void ReleaseTree() noexcept;
  // Frees a kept tree whose result is a table itself (a live root leaf) once the query no
  // longer shows it, so that the table is not held open until the next run.
  void ReleaseLiveResult() noexcept override;
  bool RequestLive() const noexcept { return FRequestLive; }
  void SetRequestLive(bool Value) noexcept { FRequestLive = Value; }
  // The tree is built to run again (the processor keeps the command).
  bool KeepTree() const noexcept { return FKeepTree; }
  void SetKeepTree(bool Value) noexcept { FKeepTree = Value; }
  // The next build is the parse's last (a statement run once): it may take the parsed
  // conditions instead of copying them.
  void SetSpendParse(bool Value) noexcept { FSpendParse = Value; }

protected:
  // Resets every sub-query of Tree with the query's current parameters, then runs them.
  static void RunTreeSubQueries(TTolvanAO& Tree, TTolvanQuery& Query);
  // A kept tree whose root is a table leaf that copied its rows runs again in place; false
  // when it cannot (the tree is then built again).
  bool RerunInPlace(TTolvanQuery& Query, bool IsRoot, bool& ReadOnly);
  std::unique_ptr<TTolvanAO> FRoot;
  TTolvanQuery* FRunQuery = nullptr;
  bool FRequestLive = false;
  bool FKeepTree = false;
  bool FSpendParse = false;
  // The kept tree closed its table sources after its last run.
  bool FSourcesClosed = false;
  // The values BindParams gave for this run, not yet bound to the parsed expressions; nil
  // outside a run.
  const TTolvanSQLParams* FParsedParamsPending = nullptr;
  // The name hash of each parameter constant of the root the last bind met, with the name it
  // was made from: a kept statement binds the same constants on every run.
  struct TParamNameHash {
    const TTolvanExprNodeConst* Node;
    AnsiString Name;
    uint32_t Hash;
  };
  std::vector<TParamNameHash> FParamNameHashes;

private:
  void SetReadOnly(bool RequestLive, bool& ReadOnly);
};

// One node of a query expression: a SELECT leaf or a set operation of two nodes.
class TTolvanQueryExprNode {
public:
  enum TKind : uint8_t { qekSelect = 0, qekUnion = 1, qekExcept = 2, qekIntersect = 3 };

  explicit TTolvanQueryExprNode(std::unique_ptr<TTolvanSQLSelect> Select);
  ~TTolvanQueryExprNode();
  TTolvanQueryExprNode(const TTolvanQueryExprNode&) = delete;
  TTolvanQueryExprNode& operator=(const TTolvanQueryExprNode&) = delete;

  // Turns the node into a set operation in place: a copy of the node becomes the left child,
  // Right the right child.
  void MakeSetNode(std::unique_ptr<TTolvanQueryExprNode> Right, TKind Kind, bool All,
                   bool Corresponding, std::unique_ptr<TStringList> ByList);
  // The first SELECT with an INTO target: the own SELECT, then the left subtree, then the right.
  TTolvanSQLSelect* FindSelectWithInto() const;
  // The SELECT a trailing ORDER BY of this node was written after: the rightmost leaf reached
  // without entering parentheses; nil for a leaf.
  TTolvanSQLSelect* TrailingSelect() const;

  TKind Kind() const noexcept { return FKind; }
  bool All() const noexcept { return FAll; }
  bool Corresponding() const noexcept { return FCorresponding; }
  const TStringList* ByList() const noexcept { return FByList.get(); }
  TTolvanQueryExprNode* Left() const noexcept { return FLeft.get(); }
  TTolvanQueryExprNode* Right() const noexcept { return FRight.get(); }
  TTolvanSQLSelect* Select() const noexcept { return FSelect.get(); }
  bool Parenthesised() const noexcept { return FParenthesised; }
  void SetParenthesised(bool Value) noexcept { FParenthesised = Value; }
  // The ORDER BY of a set operation.
  std::vector<TTolvanSortSpecification>& OrderBy() noexcept { return FOrderBy; }
  const std::vector<TTolvanSortSpecification>& OrderBy() const noexcept { return FOrderBy; }
  // Calls Fn on every SELECT leaf, left to right. A chain of set operations is a left spine as
  // long as the statement has operands: it is walked in a loop, and only the right operands,
  // whose nesting the parser bounds, are entered by recursion.
  template <class F> void ForEachSelect(F&& Fn) const {
    const std::vector<const TTolvanQueryExprNode*> Spine = LeftSpine();
    if (Spine.back()->FSelect)
      Fn(*Spine.back()->FSelect);
    for (auto It = Spine.rbegin(); It != Spine.rend(); ++It)
      if ((*It)->FRight)
        (*It)->FRight->ForEachSelect(Fn);
  }
  // This node and its left descendants, top down: the last has no left child.
  std::vector<const TTolvanQueryExprNode*> LeftSpine() const;

private:
  TKind FKind = qekSelect;
  std::unique_ptr<TTolvanQueryExprNode> FLeft;
  std::unique_ptr<TTolvanQueryExprNode> FRight;
  bool FAll = false;
  bool FCorresponding = false;
  std::unique_ptr<TStringList> FByList;
  std::unique_ptr<TTolvanSQLSelect> FSelect;
  bool FParenthesised = false;
  std::vector<TTolvanSortSpecification> FOrderBy;
};

class TTolvanSQLUnion : public TTolvanSQLCursorCommand {
public:
  TTolvanSQLUnion(TTolvanLexer& Lexer, TTolvanQuery& Query);
  ~TTolvanSQLUnion() override;

  void Parse() override;
  void PrepareTempObjects() override;
  void FreeTempObjects() override;
  std::unique_ptr<TTolvanAO> BuildAlgebra(TTolvanQuery& Query) override;
  bool HasDerivedTable() const override;

  TTolvanQueryExprNode* RootNode() const noexcept { return FRootNode.get(); }
  // Set before the parse: the statement is one SELECT, and parsing stops after it; the caller
  // examines the token that follows.
  void SetSingleSelect(bool Value) noexcept { FSingleSelect = Value; }

private:
  std::unique_ptr<TTolvanQueryExprNode> ParseExpression(int32_t Depth);
  std::unique_ptr<TTolvanQueryExprNode> ParseTerm(int32_t Depth);
  std::unique_ptr<TTolvanQueryExprNode> ParsePrimary(int32_t Depth);
  // After a set operator: [ALL] [CORRESPONDING [BY (names)]], then the right operand.
  void ParseSetOperand(TTolvanQueryExprNode& Node, TTolvanQueryExprNode::TKind Kind, int32_t Depth,
                       bool Term);
  // A trailing ORDER BY of the last SELECT moves to the set operation Node.
  static void TakeTrailingOrderBy(TTolvanQueryExprNode& Node);
  void ParseOwnOrderBy(TTolvanQueryExprNode& Node);
  // The INTO target of the query expression, as the release's grammar picks it.
  void TakeIntoTarget();
  std::unique_ptr<TTolvanAO> BuildNode(const TTolvanQueryExprNode& Node, TTolvanQuery& Query);
  // The set operation of Node over Left, already built, and Node's right operand.
  std::unique_ptr<TTolvanAO> BuildSetNode(const TTolvanQueryExprNode& Node,
                                          std::unique_ptr<TTolvanAO> Left, TTolvanQuery& Query);

  std::unique_ptr<TTolvanQueryExprNode> FRootNode;
  bool FSingleSelect = false;
  // HasDerivedTable's answer for the parsed statement (asked on every run): -1 not known yet.
  mutable int8_t FDerivedTable = -1;
};

// Registers the factory of the statements that start with SELECT or "(".
void RegisterSelectCommands();

} // namespace tolvan
