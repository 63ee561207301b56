// TTolvanSQLCursorCommand, TTolvanQueryExprNode and TTolvanSQLUnion: running a statement's
// operator tree, and the grammar of query expressions.
#include "sql/TolvanSQLUnion.h"

#include <typeinfo>

#include "classlib/Strings.h"
#include "components/TolvanDataSet.h"
#include "components/TolvanQuery.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanStrUtils.h"
#include "schema/TolvanCursor.h"
#include "schema/expr/TolvanExprParser.h"
#include "sql/TolvanAO.h"
#include "sql/TolvanAOTable.h"
#include "sql/TolvanAOUnion.h"
#include "sql/TolvanSQLGrammar.h"
#include "sql/TolvanSQLProcessor.h"
#include "sql/TolvanSQLSelect.h"

namespace tolvan {

// --- TTolvanSQLCursorCommand -----------------------------------------------------------------

TTolvanSQLCursorCommand::TTolvanSQLCursorCommand(TTolvanLexer& Lexer, TTolvanQuery& Query)
    : TTolvanSQLCommand(Lexer, Query), FRequestLive(Query.RequestLive()) {}

TTolvanSQLCursorCommand::~TTolvanSQLCursorCommand() = default;

// Before any tree exists the base class binds the values; once a tree exists, the values are kept
// pending for Execute and also written straight into the tree's parameter nodes here.
void TTolvanSQLCursorCommand::BindParams(const TTolvanSQLParams& Params) {
  // Cleared first so a path that returns early never leaves a pointer from an earlier call.
  FParsedParamsPending = nullptr;
  if (!FRoot) {
    TTolvanSQLCommand::BindParams(Params);
    return;
  }
  FParsedParamsPending = &Params;
  // The root's list, read now: a rebuilt root has a list of its own.
  const std::vector<TTolvanExprNodeConst*>& Nodes = FRoot->ParamNodes();
  // FParamNameHashes is a cache indexed like the root's node list: it is cut to that length here
  // and grows one slot at a time at N == size below.
  if (FParamNameHashes.size() > Nodes.size())
    FParamNameHashes.resize(Nodes.size());
  for (size_t N = 0; N < Nodes.size(); ++N) {
    TTolvanExprNodeConst* Node = Nodes[N];
    const AnsiString& Name = Node->ParamName();
    if (N == FParamNameHashes.size())
      FParamNameHashes.push_back({nullptr, AnsiString(), 0});
    TParamNameHash& Known = FParamNameHashes[N];
    // The hash is made again only when this slot now holds another node or another name, as after
    // a rebuild; otherwise the cached hash serves.
    if (Known.Node != Node || Known.Name != Name) {
      Known.Hash = NameHash(Name);
      Known.Name = Name;
      Known.Node = Node;
    }
    // Params.IndexOfName, with the hash made once.
    for (int32_t I = 0; I < Params.Count(); ++I) {
      const TTolvanSQLParam& P = Params.Items(I);
      // The hash test rejects most names cheaply before the case-insensitive compare; the first
      // parameter that matches wins, and a node that matches none keeps its earlier value.
      if (P.NameHash() == Known.Hash && AnsiSameText(P.Name(), Name)) {
        Node->SetValue(P);
        break;
      }
    }
  }
}

void TTolvanSQLCursorCommand::RunTreeSubQueries(TTolvanAO& Tree, TTolvanQuery& Query) {
  // Sub-queries get the query's parameters only when it has any, else null.
  Tree.ResetSubQueries(Query.Params().Count() > 0 ? &Query.Params() : nullptr);
  Tree.RunSubQueries();
}

void TTolvanSQLCursorCommand::Execute(TTolvanQuery& Query, bool IsRoot, bool RequestLive,
                                      bool& ReadOnly) {
  FRowsAffected = 0;
  FRequestLive = RequestLive;
  FRunQuery = &Query;
  // The values are this run's only: a later run binds its own.
  struct TEndPending {
    const TTolvanSQLParams*& Pending;
    ~TEndPending() { Pending = nullptr; }
  } EndPending{FParsedParamsPending};
  // A re-execution of a kept tree without derived tables first tries the in-place re-run; when
  // that declines, Execute continues down its normal path.
  if (FReExecuting && FRoot && !HasDerivedTable() && RerunInPlace(Query, IsRoot, ReadOnly))
    return;
  // The pending values go into the parsed constants, whose values a newly built tree takes.
  if (FParsedParamsPending)
    TTolvanSQLCommand::BindParams(*FParsedParamsPending);
  // Only a root leaf re-runs in place: any other kept tree closed its sources after its run
  // and is built again, from the tables as they are now.
  if (!FReExecuting || !FRoot || HasDerivedTable() || FSourcesClosed) {
    FSourcesClosed = false;
    FRoot.reset();
    // Once a run has parameters the tree is kept for every later run as well.
    FKeepTree = FKeepTree || Query.Params().Count() > 0;
    // A statement without parameters runs once from its parse: the processor parses the text
    // again for the next run.
    FSpendParse = !FReExecuting && !FKeepTree;
    std::unique_ptr<TTolvanAO> Root = BuildAlgebra(Query);
    // Marked before the root is stored, so each operand built below it can be re-run.
    if (FKeepTree)
      Root->SetKeepForRerun();
    FRoot = std::move(Root);
  }
  FRoot->SetResultSessionName(Query.SessionName());
  // Every sub-query answers before any table of the tree is locked: none runs inside a scan.
  RunTreeSubQueries(*FRoot, Query);
  // A failed lock drops the tree, so the next Execute builds it again.
  try {
    FRoot->LockSources();
  } catch (...) {
    FRoot.reset();
    throw;
  }
  // Unlocks on every exit: the destructor swallows an unlock error so it cannot replace an
  // exception from Prepare, while Now, on the success path, lets that error propagate.
  struct TUnlock {
    TTolvanAO& Root;
    bool Done = false;
    void Now() {
      Done = true;
      Root.UnlockSources();
    }
    ~TUnlock() {
      if (!Done) {
        try {
          Root.UnlockSources();
        } catch (...) {
        }
      }
    }
  } Unlock{*FRoot};
  // An INTO clause makes the result a table of its own, with its target resolved by the grammar.
  if (!FIntoTableName.empty()) {
    bool InMemory = false;
    AnsiString Database;
    SQLGrammar->ResultTarget(*this, Query, InMemory, Database);
    FRoot->SetResultTarget(InMemory, FIntoTableName, Database);
  }
  FRoot->Prepare(IsRoot);
  // Only the statement's root sets read-only; nested commands leave ReadOnly as it is.
  if (IsRoot)
    SetReadOnly(RequestLive, ReadOnly);
  Unlock.Now();
  // A kept statement holds no table open between runs: another query may alter or drop it.
  if (FKeepTree) {
    // FSourcesClosed makes the next Execute rebuild the tree, because the condition above takes
    // its else branch only while the sources are still open.
    FRoot->CloseSourceBetweenRuns();
    FSourcesClosed = true;
  }
}

// Only a root whose whole tree is one table leaf that allows it can re-run; its sub-queries answer
// before the leaf re-runs, and a false return from either check leaves Execute to continue.
bool TTolvanSQLCursorCommand::RerunInPlace(TTolvanQuery& Query, bool IsRoot, bool& ReadOnly) {
  TTolvanAOTable* Leaf = FRoot->AsTableLeaf();
  if (!IsRoot || !Leaf || !Leaf->CanRerunInPlace())
    return false;
  RunTreeSubQueries(*FRoot, Query);
  if (!Leaf->RerunInPlace())
    return false;
  SetReadOnly(FRequestLive, ReadOnly);
  return true;
}

// Only a live request on a result that is a table of its own (the source itself, or the INTO
// target) may be edited.
void TTolvanSQLCursorCommand::SetReadOnly(bool RequestLive, bool& ReadOnly) {
  TTolvanCursor* C = GetCursor();
  // For example RequestLive true over a temporary-table cursor still gives ReadOnly true; with no
  // cursor, ReadOnly is true and nothing is set.
  ReadOnly = !RequestLive || !C || C->IsTemporaryTable();
  if (C)
    C->SetReadOnly(ReadOnly);
}

void TTolvanSQLCursorCommand::ReleaseTree() noexcept { FRoot.reset(); }

// Drops the kept tree only when its root is a table leaf whose result is the source itself; with
// FRoot null, the next Execute builds a new tree.
void TTolvanSQLCursorCommand::ReleaseLiveResult() noexcept {
  TTolvanAOTable* Leaf = FRoot ? FRoot->AsTableLeaf() : nullptr;
  if (FKeepTree && Leaf && Leaf->ResultIsSource())
    FRoot.reset();
}

TTolvanDataSet* TTolvanSQLCursorCommand::GetResultDataSet() {
  return FRoot ? FRoot->ResultDataSet() : nullptr;
}

TTolvanCursor* TTolvanSQLCursorCommand::GetCursor() {
  TTolvanDataSet* D = GetResultDataSet();
  return D ? D->Cursor() : nullptr;
}

// --- TTolvanQueryExprNode --------------------------------------------------------------------

TTolvanQueryExprNode::TTolvanQueryExprNode(std::unique_ptr<TTolvanSQLSelect> Select)
    : FSelect(std::move(Select)) {}

// Unlinking each left child before it is freed keeps destruction from recursing as deep as the
// chain; each right operand still goes through this same loop in its own destructor.
TTolvanQueryExprNode::~TTolvanQueryExprNode() {
  // The left spine goes one node at a time, each freed without a left child of its own.
  while (FLeft) {
    std::unique_ptr<TTolvanQueryExprNode> Next = std::move(FLeft->FLeft);
    FLeft = std::move(Next);
  }
}

// The node itself comes first and the deepest left node, the first SELECT written, comes last.
std::vector<const TTolvanQueryExprNode*> TTolvanQueryExprNode::LeftSpine() const {
  std::vector<const TTolvanQueryExprNode*> Spine;
  for (const TTolvanQueryExprNode* N = this; N; N = N->FLeft.get())
    Spine.push_back(N);
  return Spine;
}

// Turns this node into a set operation in place: a new left child takes over all its current
// state, including its ORDER BY and parenthesised flag, so in (A) UNION B the parentheses stay
// with A.
void TTolvanQueryExprNode::MakeSetNode(std::unique_ptr<TTolvanQueryExprNode> Right, TKind Kind,
                                       bool All, bool Corresponding,
                                       std::unique_ptr<TStringList> ByList) {
  auto Left = std::make_unique<TTolvanQueryExprNode>(std::move(FSelect));
  Left->FKind = FKind;
  Left->FLeft = std::move(FLeft);
  Left->FRight = std::move(FRight);
  Left->FAll = FAll;
  Left->FCorresponding = FCorresponding;
  Left->FByList = std::move(FByList);
  Left->FParenthesised = FParenthesised;
  Left->FOrderBy = std::move(FOrderBy);
  // A moved-from vector is not guaranteed empty: cleared so the set node starts with no ORDER BY.
  FOrderBy.clear();
  FParenthesised = false;
  FKind = Kind;
  FLeft = std::move(Left);
  FRight = std::move(Right);
  FAll = All;
  FCorresponding = Corresponding;
  FByList = std::move(ByList);
}

// Only the deepest spine node holds a SELECT, because MakeSetNode moves it away from every set
// node; the right operands are then searched from the innermost set node outward, which is written
// order.
TTolvanSQLSelect* TTolvanQueryExprNode::FindSelectWithInto() const {
  // Leaves left to right, as ForEachSelect walks them.
  const std::vector<const TTolvanQueryExprNode*> Spine = LeftSpine();
  for (const TTolvanQueryExprNode* N : Spine)
    if (N->FSelect && N->FSelect->HasInto())
      return N->FSelect.get();
  for (auto It = Spine.rbegin(); It != Spine.rend(); ++It)
    if ((*It)->FRight)
      if (TTolvanSQLSelect* S = (*It)->FRight->FindSelectWithInto())
        return S;
  return nullptr;
}

// The last SELECT written, reached down right children without crossing parentheses. For A UNION B
// INTERSECT C the root's right child is the INTERSECT node, whose right child is C, so C is
// returned; when a parenthesised operand ends the expression the result is null.
TTolvanSQLSelect* TTolvanQueryExprNode::TrailingSelect() const {
  if (FKind == qekSelect)
    return nullptr;
  const TTolvanQueryExprNode* N = FRight.get();
  while (N && !N->FParenthesised && N->FKind != qekSelect)
    N = N->FRight.get();
  return N && !N->FParenthesised ? N->FSelect.get() : nullptr;
}

// --- TTolvanSQLUnion: grammar ------------------------------------------------------------------

TTolvanSQLUnion::TTolvanSQLUnion(TTolvanLexer& Lexer, TTolvanQuery& Query)
    : TTolvanSQLCursorCommand(Lexer, Query) {}

TTolvanSQLUnion::~TTolvanSQLUnion() {
  // The tree reads the leaves' datasets and expressions: it goes first.
  FRoot.reset();
}

void TTolvanSQLUnion::Parse() {
  // -1 marks the derived-table answer as unknown, so HasDerivedTable computes it again for this
  // parse.
  FDerivedTable = -1;
  CurrentToken();
  // A single SELECT is read as one operand, without any set operators.
  if (FSingleSelect) {
    if (!AtWord("SELECT"))
      RaiseExpected(ErrSQLSelectExpected, "SELECT");
    FRootNode = ParsePrimary(0);
  } else {
    FRootNode = ParseExpression(0);
  }
  // The expression stops at the first token outside its grammar: the statement must end there.
  // A single SELECT's caller reads what follows it.
  CurrentToken();
  if (!FSingleSelect && FToken.Kind != tktNone)
    RaiseAtToken(ErrSQLQueryUnexpectedToken, SUnexpectedTokenAtLine2);
  TakeIntoTarget();
  // The parsed constants of every SELECT are gathered, so BindParams can reach them through the
  // root.
  FRootNode->ForEachSelect([this](TTolvanSQLSelect& S) { S.CollectParsedParams(FParamNodes); });
}

bool TTolvanSQLUnion::HasDerivedTable() const {
  // Computed once per parse over every SELECT and cached as 0 or 1.
  if (FDerivedTable < 0) {
    bool Any = false;
    FRootNode->ForEachSelect(
        [&Any](const TTolvanSQLSelect& S) { Any = Any || S.HasDerivedTable(); });
    FDerivedTable = Any ? 1 : 0;
  }
  return FDerivedTable == 1;
}

// UNION and EXCEPT (or MINUS) chain to the left, each right operand being a term, so INTERSECT
// binds tighter than they do.
std::unique_ptr<TTolvanQueryExprNode> TTolvanSQLUnion::ParseExpression(int32_t Depth) {
  std::unique_ptr<TTolvanQueryExprNode> Node = ParseTerm(Depth);
  for (;;) {
    TTolvanQueryExprNode::TKind Kind;
    if (AtWord("UNION"))
      Kind = TTolvanQueryExprNode::qekUnion;
    else if (AtWord("EXCEPT") || AtWord("MINUS"))
      Kind = TTolvanQueryExprNode::qekExcept;
    else
      break;
    ParseSetOperand(*Node, Kind, Depth, false);
  }
  // In A UNION B ORDER BY 1, B's own parse reads the ORDER BY; it is moved here so that it sorts
  // the whole expression instead of B.
  TakeTrailingOrderBy(*Node);
  // An ORDER still waiting here follows a parenthesised operand, which stops before it.
  if (AtWord("ORDER"))
    ParseOwnOrderBy(*Node);
  return Node;
}

std::unique_ptr<TTolvanQueryExprNode> TTolvanSQLUnion::ParseTerm(int32_t Depth) {
  std::unique_ptr<TTolvanQueryExprNode> Node = ParsePrimary(Depth);
  while (AtWord("INTERSECT"))
    ParseSetOperand(*Node, TTolvanQueryExprNode::qekIntersect, Depth, true);
  return Node;
}

void TTolvanSQLUnion::ParseSetOperand(TTolvanQueryExprNode& Node, TTolvanQueryExprNode::TKind Kind,
                                      int32_t Depth, bool Term) {
  // Skips the operator word; ALL and CORRESPONDING [BY (names)] are optional and come in that
  // order.
  ReadNextToken(0, ErrSQLUnexpectedEnd);
  bool All = false, Corresponding = false;
  std::unique_ptr<TStringList> By;
  if (AtWord("ALL")) {
    All = true;
    ReadNextToken(0, ErrSQLUnexpectedEnd);
  }
  if (AtWord("CORRESPONDING")) {
    Corresponding = true;
    ReadNextToken(0, ErrSQLUnexpectedEnd);
    if (AtWord("BY")) {
      ReadNextToken(0, ErrSQLUnexpectedEnd);
      if (FToken.Kind != tktLeftParenthesis)
        RaiseExpected(ErrSQLCorrespondingParenthesis, "(");
      ReadNextToken(0, ErrSQLUnexpectedEnd);
      ParseFieldNames(By);
      if (FToken.Kind == tktRightParenthesis)
        ReadNextToken(0, ErrSQLUnexpectedEnd);
    }
  }
  // An INTERSECT operand is a primary, but a UNION or EXCEPT operand is a term: A UNION B
  // INTERSECT C parses as A UNION (B INTERSECT C).
  std::unique_ptr<TTolvanQueryExprNode> Right = Term ? ParsePrimary(Depth) : ParseTerm(Depth);
  Node.MakeSetNode(std::move(Right), Kind, All, Corresponding, std::move(By));
}

std::unique_ptr<TTolvanQueryExprNode> TTolvanSQLUnion::ParsePrimary(int32_t Depth) {
  if (FToken.Kind == tktLeftParenthesis) {
    // The depth counts parenthesis levels only and is bounded by MaxExprDepth, so deep nesting
    // raises an error instead of exhausting the stack.
    if (Depth + 1 >= MaxExprDepth)
      throw ETolvanException::CreateFmt(ErrExprTooDeep, SExpressionTooDeeplyNested, FToken.Line,
                                        FToken.Column);
    ReadNextToken(0, ErrSQLUnexpectedEnd);
    std::unique_ptr<TTolvanQueryExprNode> Node = ParseExpression(Depth + 1);
    if (FToken.Kind == tktRightParenthesis)
      NextToken();
    // The flag stops TrailingSelect, so an ORDER BY inside parentheses stays with its own operand.
    Node->SetParenthesised(true);
    return Node;
  }
  if (FToken.Kind == tktNone)
    ReadNextToken(0, ErrSQLUnexpectedEnd);
  if (!AtWord("SELECT"))
    RaiseExpected(ErrSQLSelectExpected, "SELECT");
  auto Select = std::make_unique<TTolvanSQLSelect>(Lexer(), Query());
  // The SELECT reads its clauses from the shared lexer; CurrentToken then picks up where it
  // stopped.
  Select->ParseAndRelease();
  CurrentToken();
  return std::make_unique<TTolvanQueryExprNode>(std::move(Select));
}

// ORDER BY after a parenthesised operand: it sorts what the expression gives.
void TTolvanSQLUnion::ParseOwnOrderBy(TTolvanQueryExprNode& Node) {
  AnsiString IndexName;
  // A clause is read only into a node or SELECT that has no ORDER BY yet; if one exists, the
  // tokens stay unread.
  if (Node.Kind() != TTolvanQueryExprNode::qekSelect) {
    if (!Node.OrderBy().empty())
      return;
    ParseOrderByClause(*this, Node.OrderBy(), IndexName);
    return;
  }
  TTolvanSQLSelect& S = *Node.Select();
  if (!S.OrderBy().empty() || !S.OrderByIndexName().empty())
    return;
  ParseOrderByClause(*this, S.OrderBy(), IndexName);
  S.SetOrderByIndexName(IndexName);
}

void TTolvanSQLUnion::TakeTrailingOrderBy(TTolvanQueryExprNode& Node) {
  TTolvanSQLSelect* Last = Node.TrailingSelect();
  if (!Last || Last->OrderBy().empty())
    return;
  // The SELECT's clause becomes the node's, so the set operation sorts its combined result.
  Node.OrderBy() = std::move(Last->OrderBy());
  // Emptied explicitly, because a moved-from vector may still hold items.
  Last->OrderBy().clear();
}

void TTolvanSQLUnion::TakeIntoTarget() {
  // The grammar picks the SELECT whose INTO applies; its target is copied to the command, where
  // Execute reads it.
  const TTolvanSQLSelect* Into = SQLGrammar->IntoSelect(*FRootNode);
  if (!Into)
    return;
  FIntoTableName = Into->IntoTableName();
  FIntoDatabaseName = Into->IntoDatabaseName();
  FInMemory = Into->InMemory();
}

// --- TTolvanSQLUnion: the tree -----------------------------------------------------------------

void TTolvanSQLUnion::PrepareTempObjects() {
  if (FRootNode)
    FRootNode->ForEachSelect([](TTolvanSQLSelect& S) { S.PrepareTempObjects(); });
}

void TTolvanSQLUnion::FreeTempObjects() {
  if (FRootNode)
    FRootNode->ForEachSelect([](TTolvanSQLSelect& S) { S.FreeTempObjects(); });
}

std::unique_ptr<TTolvanAO> TTolvanSQLUnion::BuildAlgebra(TTolvanQuery& Query) {
  // Decided before any operand is built, so BuildSetNode marks every operand for re-runs.
  FKeepTree = FKeepTree || Query.Params().Count() > 0;
  return BuildNode(*FRootNode, Query);
}

std::unique_ptr<TTolvanAO> TTolvanSQLUnion::BuildNode(const TTolvanQueryExprNode& Node,
                                                      TTolvanQuery& Query) {
  // The left spine bottom up in a loop: a chain of set operations is as deep as it is long.
  const std::vector<const TTolvanQueryExprNode*> Spine = Node.LeftSpine();
  // The deepest spine node is the first SELECT written; it takes the command's live request and
  // parse-spending flags before building.
  TTolvanSQLSelect& S = *Spine.back()->Select();
  S.SetRequestLive(FRequestLive);
  S.SetSpendParse(FSpendParse);
  std::unique_ptr<TTolvanAO> Result = S.BuildAlgebra(Query);
  for (size_t I = Spine.size() - 1; I-- > 0;)
    Result = BuildSetNode(*Spine[I], std::move(Result), Query);
  return Result;
}

std::unique_ptr<TTolvanAO> TTolvanSQLUnion::BuildSetNode(const TTolvanQueryExprNode& Node,
                                                         std::unique_ptr<TTolvanAO> Left,
                                                         TTolvanQuery& Query) {
  // The right operand may itself be a whole expression, so it is built through BuildNode.
  std::unique_ptr<TTolvanAO> Right = BuildNode(*Node.Right(), Query);
  // The union runs its operands as it is made: they are marked for re-runs and their
  // sub-queries answer before that.
  for (TTolvanAO* Operand : {Left.get(), Right.get()}) {
    if (FKeepTree)
      Operand->SetKeepForRerun();
    RunTreeSubQueries(*Operand, Query);
  }
  TTolvanSetOperation Operation = tsoUnion;
  if (Node.Kind() == TTolvanQueryExprNode::qekExcept)
    Operation = tsoExcept;
  else if (Node.Kind() == TTolvanQueryExprNode::qekIntersect)
    Operation = tsoIntersect;
  std::unique_ptr<TTolvanFields> By;
  // CORRESPONDING BY names become fields carrying only a field name; with no BY list, By stays
  // null.
  if (const TStringList* List = Node.ByList()) {
    By = std::make_unique<TTolvanFields>();
    for (int32_t I = 0; I < List->Count(); ++I) {
      TTolvanSelectListItem Item;
      Item.FieldName = List->Strings(I);
      By->Add(std::move(Item));
    }
  }
  auto Union = std::make_unique<TTolvanAOUnion>(std::move(Left), std::move(Right), Operation,
                                                Node.Corresponding(), !Node.All(), By.get());
  if (!Node.OrderBy().empty()) {
    // Column numbers in this ORDER BY are checked against the union's visible columns, not those
    // of its operands.
    TTolvanSQLSelect::CheckSortNumbers(Node.OrderBy(), Union->VisibleFields().Count());
    Union->SetOrderBy(Node.OrderBy(), "");
  }
  return Union;
}

void RegisterSelectCommands() {
  RegisterSQLCommand(TTolvanSQLCommandKind::Select, CommandFactory<TTolvanSQLUnion>());
  RegisterReleaseResultHook([](TTolvanSQLProcessor& Processor) {
    // Asked at every close of a kept query: the exact class answers without a cast's search.
    auto* Local = typeid(Processor) == typeid(TTolvanLocalSQLProcessor)
                      ? static_cast<TTolvanLocalSQLProcessor*>(&Processor)
                      : dynamic_cast<TTolvanLocalSQLProcessor*>(&Processor);
    // Processors of any other class have no current command to release.
    if (!Local)
      return;
    if (TTolvanSQLCommand* Command = Local->CurrentCommand())
      Command->ReleaseLiveResult();
  });
}

} // namespace tolvan
