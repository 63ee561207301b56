/*
 * Builds expression trees for filter conditions and values by recursive descent over a
 * TTolvanLexer's tokens, with backtracking: a rule either returns a node and leaves the lexer
 * after what it read, or returns null, and Attempt or Memoised rewinds the lexer to where the rule
 * began. ParseCondition and ParseValue are the entry points, and each clears the memo table of
 * (rule, position) results before and after its parse. The condition grammar (Or, And, Not,
 * TruthTest, Predicate) sits on the value grammar (sums, terms, string expressions and functions).
 * Once a construct is clearly recognised, errors are thrown as ETolvanException carrying the
 * current token's place. Depth is bounded twice: TOLVAN_NEST counts open parentheses and calls,
 * and Checked measures each built node's height.
 */
#include "schema/expr/TolvanExprParser.h"

#include <algorithm>
#include <cmath>
#include <cfloat>

#include "classlib/FloatText.h"
#include "classlib/SysUtils.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanRelease.h"
#include "foundation/TolvanTypesRoutines.h"

namespace tolvan {

namespace {

// Folds only the ASCII letters a-z; every other byte, non-ASCII ones included, passes through
// unchanged, so keyword matching does not depend on the C locale.
char UpperAscii(char C) { return (C >= 'a' && C <= 'z') ? char(C - 'a' + 'A') : C; }

// Case-insensitive equality for keywords: lengths are compared first, so "and" matches "AND" but
// never "ANDX", and nothing is folded when the sizes differ.
bool SameAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size())
    return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (UpperAscii(A[I]) != UpperAscii(B[I]))
      return false;
  return true;
}

// Height of a tree, counted no further than Limit + 1 so that the walk itself stays shallow.
int32_t BoundedHeight(const TTolvanExprNode& Node, int32_t Limit) {
  // Once the budget reaches zero the node counts as one level and its children are not visited, so
  // the result is at most Limit + 1: a chain of five nodes measured with Limit 2 yields 3, still
  // enough for Checked to see the limit was passed.
  if (Limit <= 0)
    return 1;
  int32_t Highest = 0;
  for (int32_t I = 0; I < Node.ChildCount(); ++I)
    if (const TTolvanExprNode* C = Node.Child(I))
      Highest = std::max(Highest, BoundedHeight(*C, Limit - 1));
  return Highest + 1;
}

bool IsNumberKind(TTokenType Kind) { return Kind == tktInt || Kind == tktFloat; }

const TFormatSettings& LiteralSettings() {
  static const TFormatSettings Settings; // decimal '.', whatever the program sets globally
  return Settings;
}

} // namespace

// The name is folded to ASCII uppercase before FieldTypeOfSQLName sees it, so "integer" and
// "INTEGER" lead to the same lookup.
TTolvanFieldType FieldTypeFromName(std::string_view Name) {
  std::string Upper(Name);
  for (char& C : Upper)
    C = UpperAscii(C);
  return FieldTypeOfSQLName(Upper);
}

// Linear scan of TSQLFieldTypes: the first entry with this field type gives the name, and a type
// with no entry gives an empty string.
AnsiString FieldTypeName(TTolvanFieldType FieldType) {
  for (const TSQLFieldType& R : TSQLFieldTypes)
    if (R.FieldType == FieldType)
      return AnsiString(R.SQLName);
  return AnsiString();
}

// The lexer is held by reference and must outlive the parser; FToken starts as the lexer's current
// token, so parsing begins wherever the lexer already stands.
TTolvanExprParser::TTolvanExprParser(TTolvanLexer& Lexer, const TTolvanExprParserOptions& Options)
    : FLexer(Lexer), FOptions(Options) {
  FLexer.CurrentToken(FToken);
}

// --- tokens -------------------------------------------------------------------------------

void TTolvanExprParser::Advance() { FLexer.NextToken(FToken); }

// SetPosition refills FToken as well, so position and current token stay in step after a rewind.
void TTolvanExprParser::Restore(int32_t Position) { FLexer.SetPosition(Position, FToken); }

// Moves first and checks afterwards. An empty Allowed list accepts any token; with Required false,
// the end of input or another kind returns false and leaves the lexer on that token, while with
// Required true those cases throw 30063 or 30064.
bool TTolvanExprParser::ReadNextToken(std::initializer_list<TTokenType> Allowed, bool Required) {
  Advance();
  if (AtEnd()) {
    if (Required)
      RaisePlace(30063, SUnexpectedEndOfSqlCommand);
    return false;
  }
  if (Allowed.size() == 0)
    return true;
  for (TTokenType K : Allowed)
    if (FToken.Kind == K)
      return true;
  if (Required)
    RaiseFound(30064, SUnexpectedTokenAtLine);
  return false;
}

// Only reserved-word tokens match, so a quoted, bracketed or back-quoted AND is never taken for
// the keyword.
bool TTolvanExprParser::Kw(std::string_view Word) const {
  return FToken.Kind == tktReservedWord && SameAscii(FToken.Text, Word);
}

// Operator symbols are words to the tokenizer; a quoted '+' is text, never an operator.
bool TTolvanExprParser::Sym(std::string_view Text) const {
  return FToken.Kind == tktString && FToken.Text == Text;
}

// Any word starting with one of the listed characters counts, which covers "<=", "||" and "!="
// alike, while "&", "&&", "%" and "^" are matched whole. FieldReference relies on this to keep
// operators from being read as field names.
bool TTolvanExprParser::IsSymbol() const {
  if (FToken.Kind != tktString || FToken.Text.empty())
    return false;
  const std::string_view T(FToken.Text);
  return std::string_view("=<>!+-*/|~:").find(T[0]) != std::string_view::npos || T == "&" ||
         T == "&&" || T == "%" || T == "^";
}

// Parameter tokens carry their bound value; one without a value raises 30358 naming it. The
// pointer belongs to the current token, and every caller here uses it before advancing.
const TTolvanVariant* TTolvanExprParser::ParamValue() const {
  if (!FToken.Value)
    throw ETolvanException::CreateFmt(30358, SParameterValueNotFound, FToken.Text);
  return FToken.Value.get();
}

// --- errors -------------------------------------------------------------------------------

namespace {
// The token a message names: the current one, or past the end the empty text at the last one.
void MessagePlace(const TTolvanLexer& Lexer, const TToken& Token, AnsiString& Text, int32_t& Line,
                  int32_t& Column) {
  // tktNone marks the position past the last token: the message then shows empty text at the final
  // token's line and column, or 0 and 0 when the lexer holds no tokens.
  if (Token.Kind != tktNone) {
    Text = Token.Text;
    Line = Token.Line;
    Column = Token.Column;
    return;
  }
  Text.clear();
  Line = Column = 0;
  auto& Tokens = const_cast<TTolvanLexer&>(Lexer).Tokens();
  if (!Tokens.empty()) {
    Line = Tokens.back().Line;
    Column = Tokens.back().Column;
  }
}
} // namespace

// The four raisers differ only in what the message receives: RaiseToken the expected text, found
// text and place; RaiseFound the found text and place; RaiseArgument the function name and place;
// RaisePlace line and column alone. Each always throws.
void TTolvanExprParser::RaiseToken(int32_t Code, std::string_view Expected) {
  AnsiString Text;
  int32_t Line, Column;
  MessagePlace(FLexer, FToken, Text, Line, Column);
  throw ETolvanException::CreateFmt(Code, STokenExpected, AnsiString(Expected), Text, Line, Column);
}

void TTolvanExprParser::RaiseFound(int32_t Code, std::string_view Message) {
  AnsiString Text;
  int32_t Line, Column;
  MessagePlace(FLexer, FToken, Text, Line, Column);
  throw ETolvanException::CreateFmt(Code, Message, Text, Line, Column);
}

void TTolvanExprParser::RaiseArgument(int32_t Code, std::string_view Function) {
  AnsiString Text;
  int32_t Line, Column;
  MessagePlace(FLexer, FToken, Text, Line, Column);
  throw ETolvanException::CreateFmt(Code, SArgumentExpectedForFunction, AnsiString(Function), Line,
                                    Column);
}

void TTolvanExprParser::RaisePlace(int32_t Code, std::string_view Message) {
  AnsiString Text;
  int32_t Line, Column;
  MessagePlace(FLexer, FToken, Text, Line, Column);
  throw ETolvanException::CreateFmt(Code, Message, Line, Column);
}

// Consumes the token only when it has the wanted kind; otherwise nothing is consumed and
// RaiseToken throws with Expected as the description.
void TTolvanExprParser::Expect(TTokenType Kind, int32_t Code, std::string_view Expected) {
  if (FToken.Kind != Kind)
    RaiseToken(Code, Expected);
  Advance();
}

// Applied to each composite node as it is built; since the height walk stops MaxExprDepth + 1
// levels down, its own recursion stays bounded however deep the tree is. A null node passes
// through.
TTolvanExprParser::TNode TTolvanExprParser::Checked(TNode Node) {
  if (Node && BoundedHeight(*Node, MaxExprDepth) > MaxExprDepth)
    RaisePlace(ErrExprTooDeep, SExpressionTooDeeplyNested);
  return Node;
}

// The counter is raised before the test, so MaxExprDepth levels are allowed and the next one
// throws.
void TTolvanExprParser::Enter() {
  if (++FNesting > MaxExprDepth)
    RaisePlace(ErrExprTooDeep, SExpressionTooDeeplyNested);
}

// The guard is declared once Enter has returned, and its destructor calls Leave on every exit from
// the scope, early null returns and exceptions included. Its names are fixed, so the macro fits
// once per scope.
#define TOLVAN_NEST()                                                                              \
  Enter();                                                                                         \
  struct TLeave {                                                                                  \
    TTolvanExprParser* P;                                                                          \
    ~TLeave() { P->Leave(); }                                                                      \
  } LeaveGuard{this}

// --- attempts -----------------------------------------------------------------------------

TTolvanExprParser::TNode TTolvanExprParser::Attempt(TRuleFn Fn) {
  ++FAttempts;
  const int32_t Start = FLexer.GetPosition();
  // A rule may consume tokens before giving up; rewinding to Start on null lets the next
  // alternative begin at the same token.
  TNode Node = (this->*Fn)();
  if (!Node)
    Restore(Start);
  return Node;
}

size_t TTolvanExprParser::TMemoTable::SlotOf(uint64_t Key) const noexcept {
  // Multiplies the key by a fixed odd 64-bit constant and keeps bits from 32 upward, so both the
  // rule in the high half and the position in the low half affect the slot; the mask works because
  // the slot count is always a power of two (16, then doubled).
  return size_t((Key * 0x9E3779B97F4A7C15ull) >> 32) & (FSlots.size() - 1);
}

// Linear probing. Entries are never removed singly (Clear resets all of them), so the first unused
// slot proves the key absent, and the loop ends because Get keeps the table at most half full.
// Before the first Get the vector is empty and nothing is found.
TTolvanExprParser::TMemo* TTolvanExprParser::TMemoTable::Find(uint64_t Key) noexcept {
  if (FSlots.empty())
    return nullptr;
  for (size_t I = SlotOf(Key);; I = (I + 1) & (FSlots.size() - 1)) {
    TSlot& Slot = FSlots[I];
    if (!Slot.Used)
      return nullptr;
    if (Slot.Key == Key)
      return &Slot.Memo;
  }
}

// Find-or-insert; the returned reference is good only until a later Get grows the table and moves
// every slot. Example: the first insert makes 16 slots; with 8 used, a ninth key gives (8 + 1) * 2
// = 18 > 16, so the table becomes 32 slots before the key is placed.
TTolvanExprParser::TMemo& TTolvanExprParser::TMemoTable::Get(uint64_t Key) {
  if (TMemo* Found = Find(Key))
    return *Found;
  // At most half full, so that every probe ends at a free slot soon.
  if ((FUsed + 1) * 2 > FSlots.size()) {
    std::vector<TSlot> Old = std::move(FSlots);
    FSlots = std::vector<TSlot>(std::max<size_t>(16, Old.size() * 2));
    FUsed = 0;
    // Old entries go back in through Get; the new table holds twice as many, so none of these
    // inserts grows it again.
    for (TSlot& Slot : Old)
      if (Slot.Used)
        Get(Slot.Key) = std::move(Slot.Memo);
  }
  size_t I = SlotOf(Key);
  while (FSlots[I].Used)
    I = (I + 1) & (FSlots.size() - 1);
  FSlots[I].Used = true;
  FSlots[I].Key = Key;
  ++FUsed;
  return FSlots[I].Memo;
}

// Keeps the allocated slots for the next parse and resets only the used ones, which is enough for
// Find to see them as free; an empty table returns at once.
void TTolvanExprParser::TMemoTable::Clear() noexcept {
  if (FUsed == 0)
    return;
  for (TSlot& Slot : FSlots)
    if (Slot.Used)
      Slot = TSlot();
  FUsed = 0;
}

// Example key: rule 3 at position 10 gives 3 * 2^32 + 10 = 12884901898. A recorded failure returns
// null without running the rule, a recorded match with a prototype jumps to the recorded end and
// returns a clone, and one without is built again below. If the rule throws, nothing is recorded.
TTolvanExprParser::TNode TTolvanExprParser::Memoised(TRule Rule, TRuleFn Fn) {
  ++FAttempts;
  const int32_t Start = FLexer.GetPosition();
  const uint64_t Key = (uint64_t(Rule) << 32) | uint32_t(Start);
  if (TMemo* Found = FMemo.Find(Key)) {
    if (!Found->Matched)
      return nullptr;
    if (Found->Prototype) {
      Restore(Found->End);
      return Found->Prototype->Clone();
    }
    // A leaf was not copied when first made (most are never asked for again): it is made again
    // from the same text at the nesting it was first made at, and copied from now on, so no
    // attempt runs more than twice.
    struct TNestingAs {
      int32_t& Nesting;
      const int32_t Saved;
      ~TNestingAs() { Nesting = Saved; }
    } NestingAs{FNesting, FNesting};
    // TNestingAs puts the caller's count back on every exit, a throw included, so rerunning at the
    // first nesting does not leak into the caller.
    FNesting = Found->Nesting;
    TNode Again = (this->*Fn)();
    if (!Again) {
      Restore(Start);
      return nullptr;
    }
    // Found may point into slots that a nested Get moved while the rule ran again, so the entry is
    // looked up afresh before the prototype is stored.
    FMemo.Get(Key).Prototype = Again->Clone();
    return Again;
  }
  const int32_t Nesting = FNesting;
  TNode Node = (this->*Fn)();
  // Taken only after the rule has run, since nested memoised rules may grow the table and leave an
  // earlier reference dangling. On failure the entry stays as Get made it, without Matched set, so
  // the next lookup at this key returns null at once.
  TMemo& Memo = FMemo.Get(Key);
  if (!Node) {
    Restore(Start);
    return nullptr;
  }
  Memo.Matched = true;
  Memo.End = FLexer.GetPosition();
  Memo.Nesting = Nesting;
  if (Node->Kind() != enkConst && Node->Kind() != enkField)
    Memo.Prototype = Node->Clone();
  return Node;
}

// --- entry points -------------------------------------------------------------------------

TTolvanExprNodePtr TTolvanExprParser::ParseCondition() {
  // Keys are token positions, so entries from an earlier parse would not fit this one; clearing
  // again afterwards drops the stored prototypes.
  FMemo.Clear();
  TNode Node = Or();
  // A filter is its leading condition; text that can only continue it must not be dropped.
  if (Sym("+") || Sym("-") || Sym("*") || Sym("/") || Sym("%") || Sym("||") || Sym("&") ||
      Sym("|") || Sym("<<") || Sym(">>") || Sym("^") || Sym("&&") ||
      ParseComparisonOperator() != eoNone || Kw("AND") || Kw("OR") || Kw("MOD") || Kw("SHL") ||
      Kw("SHR") || Kw("XOR"))
    RaiseFound(30066, SBooleanExpressionExpected);
  FMemo.Clear();
  return Node;
}

TTolvanExprNodePtr TTolvanExprParser::ParseValue() {
  FMemo.Clear();
  // On failure the lexer returns to where the caller left it, so the caller can try something else
  // from the same token.
  const int32_t Start = FLexer.GetPosition();
  TNode Node = Value();
  if (!Node)
    Restore(Start);
  FMemo.Clear();
  return Node;
}

// --- condition grammar --------------------------------------------------------------------

// OR chains become one node with every operand in order: evaluation stops at the first true
// operand all the same, and long generated filters stay shallow.
TTolvanExprParser::TNode TTolvanExprParser::Or() {
  // The first operand reports a missing condition with 30066 and those after OR with 30070; the
  // code travels down to Parenthesized, which raises it. A lone operand is returned without a
  // wrapping node.
  TNode First = And(30066);
  if (!Kw("OR"))
    return First;
  auto Node = std::make_unique<TTolvanExprNodeBoolean>(eoOr, true, false);
  Node->AddChild(std::move(First));
  while (Kw("OR")) {
    Advance();
    Node->AddChild(And(30070));
  }
  return Checked(std::move(Node));
}

TTolvanExprParser::TNode TTolvanExprParser::And(int32_t MissingCode) {
  TNode First = Not(MissingCode);
  // && is read as AND. Only the first operand receives the caller's code; operands after AND use
  // 30069.
  if (!Kw("AND") && !Sym("&&"))
    return First;
  auto Node = std::make_unique<TTolvanExprNodeBoolean>(eoAnd, true, false);
  Node->AddChild(std::move(First));
  while (Kw("AND") || Sym("&&")) {
    Advance();
    Node->AddChild(Not(30069));
  }
  return Checked(std::move(Node));
}

TTolvanExprParser::TNode TTolvanExprParser::Not(int32_t MissingCode) {
  // Exists is tried first because it reads a leading NOT itself: "NOT EXISTS (SELECT ...)" becomes
  // one negated subquery node. When EXISTS does not follow, Attempt rewinds and the NOT is read
  // below as plain negation.
  if (TNode E = Attempt(&TTolvanExprParser::Exists))
    return E;
  const bool Negated = Kw("NOT") || Sym("!");
  if (Negated) {
    Advance();
    MissingCode = 30068;
  }
  TNode Node = TruthTest(MissingCode);
  if (Negated)
    Node = Checked(std::make_unique<TTolvanExprNodeBoolean>(eoNot, std::move(Node), true, false));
  return Node;
}

TTolvanExprParser::TNode TTolvanExprParser::TruthTest(int32_t MissingCode) {
  TNode Node;
  if (Kw("ISNULL")) {
    // ISNULL(x, y) > 5 is a predicate; only a bare ISNULL(x) is the truth test.
    Node = Attempt(&TTolvanExprParser::Predicate);
    if (!Node)
      Node = IsNullFunction();
  } else {
    Node = Parenthesized(MissingCode);
  }
  if (!Kw("IS"))
    return Node;
  // Moves past IS without requiring anything; at the end of input every check below fails and
  // RaiseToken reports the expected words at the last token.
  ReadNextToken({}, false);
  bool Negated = false;
  if (Kw("NOT") || Sym("!")) {
    Negated = true;
    Advance();
  }
  TTolvanExprOperator Op;
  // "x IS TRUE" and "x IS NOT FALSE" return x itself, "x IS FALSE" and "x IS NOT TRUE" wrap it in
  // NOT, and "x IS UNKNOWN" or "x IS NOT UNKNOWN" test it for null.
  if (Kw("TRUE"))
    Op = Negated ? eoNot : eoNone;
  else if (Kw("FALSE"))
    Op = Negated ? eoNone : eoNot;
  else if (Kw("UNKNOWN"))
    Op = Negated ? eoIsNotNull : eoIsNull;
  else
    RaiseToken(30067, "TRUE, FALSE or UNKNOWN");
  Advance();
  if (Op == eoNone)
    return Node;
  return Checked(std::make_unique<TTolvanExprNodeBoolean>(Op, std::move(Node), true, false));
}

TTolvanExprParser::TNode TTolvanExprParser::Parenthesized(int32_t MissingCode) {
  // Only a leading parenthesis opens a nested condition; anything else must be a predicate, and
  // finding none is an error with the code passed down, not a backtrack.
  if (FToken.Kind != tktLeftParenthesis) {
    TNode Node = Predicate();
    if (!Node)
      RaiseFound(MissingCode, SBooleanExpressionExpected);
    return Node;
  }
  TOLVAN_NEST();
  Advance();
  TNode Node = Or();
  ExpectClose(30065);
  return Node;
}

TTolvanExprParser::TNode TTolvanExprParser::Predicate() {
  // Tried in order, each rewound on failure. Most alternatives open with a value, so "a LIKE 'x'"
  // is first read up to "a" by Comparison, which fails at LIKE and is rewound before Like takes
  // the same text.
  static constexpr TRuleFn Alternatives[] = {
      &TTolvanExprParser::BooleanConstant, &TTolvanExprParser::Comparison,
      &TTolvanExprParser::Like,            &TTolvanExprParser::IsNullPredicate,
      &TTolvanExprParser::Between,         &TTolvanExprParser::In,
      &TTolvanExprParser::Exists};
  for (TRuleFn Fn : Alternatives)
    if (TNode Node = Attempt(Fn))
      return Node;
  return nullptr;
}

TTolvanExprParser::TNode TTolvanExprParser::BooleanConstant() {
  if (Kw("TRUE") || Kw("FALSE")) {
    auto Node = std::make_unique<TTolvanExprNodeConst>(true, false);
    TTolvanVariant V(tvtLogical);
    V.SetAsBoolean(Kw("TRUE"));
    Node->SetValue(V);
    Advance();
    return Node;
  }
  // A parameter counts only when its bound value is logical; any other is left for Literal or
  // DateFunction.
  if (FToken.Kind == tktParameter) {
    const TTolvanVariant* V = ParamValue();
    if (V->DataType() == tvtLogical)
      return ParamConstant(*V);
  }
  return nullptr;
}

// Does not consume the token. Each operator arrives as one word, so ">=" never matches the test
// for ">".
TTolvanExprOperator TTolvanExprParser::ParseComparisonOperator() {
  if (Sym("=") || Sym("=="))
    return eoEqual;
  if (Sym("<>") || Sym("!="))
    return eoNotEqual;
  if (Sym(">"))
    return eoGreater;
  if (Sym("<"))
    return eoLess;
  if (Sym(">="))
    return eoGreaterOrEqual;
  if (Sym("<="))
    return eoLessOrEqual;
  return eoNone;
}

// Strips one trailing '*' from a text constant in place and reports it: 'AB*' becomes 'AB' and
// gives true, while 'AB' or a null constant gives false. Blob and byte values are only checked for
// a final '*' and keep it.
bool TTolvanExprParser::MarkPartialPattern(TTolvanExprNode* Node) {
  if (!Node || Node->Kind() != enkConst)
    return false;
  TTolvanVariant& V = Node->Value();
  if (V.IsNull())
    return false;
  if (V.IsWide()) {
    WideString W = V.GetAsWideString();
    if (W.empty() || W.back() != u'*')
      return false;
    W.pop_back();
    V.SetAsWideString(W);
    return true;
  }
  if (V.IsString()) {
    AnsiString S = V.GetAsString();
    if (S.empty() || S.back() != '*')
      return false;
    S.pop_back();
    V.SetAsString(S);
    return true;
  }
  if (V.IsBlob() || V.DataType() == tvtBytes || V.DataType() == tvtVarBytes) {
    const int32_t Size = V.DataSize();
    return Size > 0 && static_cast<const char*>(V.Data())[Size - 1] == '*';
  }
  return false;
}

TTolvanExprParser::TNode TTolvanExprParser::Comparison() {
  TNode Left = ValueOrNull();
  if (!Left)
    return nullptr;
  TTolvanExprOperator Op = ParseComparisonOperator();
  if (Op == eoNone)
    return nullptr;
  Advance();
  // Unless the release keeps null operands, "= NULL" and "= ''" become IS NULL, and "<>" or "!="
  // with them IS NOT NULL; the right operand is still parsed and kept as the second child.
  if ((Op == eoEqual || Op == eoNotEqual) && !Release().ComparisonKeepsNullOperand &&
      (Kw("NULL") || IsEmptyQuotedString(FToken)))
    Op = Op == eoEqual ? eoIsNull : eoIsNotNull;
  TNode Right = ValueOrNull();
  if (!Right)
    return nullptr;
  bool Partial = false;
  if (FOptions.PartialCompare) {
    // Both sides are marked before being combined; writing A || B directly would leave the right
    // pattern's '*' whenever the left had one.
    const bool A = MarkPartialPattern(Left.get());
    const bool B = MarkPartialPattern(Right.get());
    Partial = A || B;
  }
  return Checked(std::make_unique<TTolvanExprNodeComparison>(
      Op, std::move(Left), std::move(Right), FOptions.KeepNullCodes, FOptions.CaseInsensitive,
      Partial));
}

TTolvanExprParser::TNode TTolvanExprParser::Exists() {
  // A NOT consumed here is given back by the caller's Attempt when EXISTS does not follow.
  const bool Negated = Kw("NOT") || Sym("!");
  if (Negated)
    Advance();
  if (!Kw("EXISTS"))
    return nullptr;
  Advance();
  return SubQuery(2, nullptr, Negated);
}

// A value, an optional NOT and Word: the common opening of LIKE, BETWEEN and IN. Nil when the
// text does not open that way; Word is consumed.
TTolvanExprParser::TNode TTolvanExprParser::ValueThenWord(std::string_view Word, bool& Negated) {
  TNode Value = ValueOrNull();
  if (!Value)
    return nullptr;
  // Negated reports a NOT even when the wanted word then fails to follow; callers ignore it
  // whenever the result is null.
  Negated = Kw("NOT");
  if (Negated)
    Advance();
  if (!Kw(Word))
    return nullptr;
  Advance();
  return Value;
}

TTolvanExprParser::TNode TTolvanExprParser::Like() {
  bool Negated = false;
  TNode Value = ValueThenWord("LIKE", Negated);
  if (!Value)
    return nullptr;
  TNode Pattern = ValueOrNull();
  if (!Pattern)
    return nullptr;
  return Checked(std::make_unique<TTolvanExprNodeBoolean>(
      Negated ? eoNotLike : eoLike, std::move(Value), std::move(Pattern), FOptions.CaseInsensitive,
      FOptions.PartialCompare));
}

TTolvanExprParser::TNode TTolvanExprParser::IsNullPredicate() {
  TNode Value = ValueOrNull();
  // After IS, anything but NULL or NOT NULL gives null, so "x IS TRUE" is rewound and left for
  // TruthTest; "!" reads like NOT.
  if (!Value || !Kw("IS"))
    return nullptr;
  Advance();
  const bool Negated = Kw("NOT") || Sym("!");
  if (Negated)
    Advance();
  if (!Kw("NULL"))
    return nullptr;
  Advance();
  return Checked(std::make_unique<TTolvanExprNodeBoolean>(Negated ? eoIsNotNull : eoIsNull,
                                                          std::move(Value), true, false));
}

TTolvanExprParser::TNode TTolvanExprParser::Between() {
  bool Negated = false;
  TNode Value = ValueThenWord("BETWEEN", Negated);
  if (!Value)
    return nullptr;
  // AND cannot continue a value, so in "x BETWEEN 1 AND 5" the low bound ends before AND, which is
  // consumed here instead of becoming a boolean AND.
  TNode Low = ValueOrNull();
  if (!Low || !Kw("AND"))
    return nullptr;
  Advance();
  TNode High = ValueOrNull();
  if (!High)
    return nullptr;
  return Checked(std::make_unique<TTolvanExprNodeBoolean>(Negated ? eoNotBetween : eoBetween,
                                                          std::move(Value), std::move(Low),
                                                          std::move(High), true, false));
}

TTolvanExprParser::TNode TTolvanExprParser::In() {
  bool Negated = false;
  TNode Value = ValueThenWord("IN", Negated);
  if (!Value)
    return nullptr;
  if (FToken.Kind != tktLeftParenthesis)
    return nullptr;
  TToken Next;
  FLexer.PeekToken(Next);
  // A SELECT right after the parenthesis makes this an IN subquery, which takes ownership of the
  // tested value.
  if (IsKeyword(Next, KeywordIdOf("SELECT")))
    return SubQuery(1, std::move(Value), Negated);
  TOLVAN_NEST();
  Advance();
  auto Node = std::make_unique<TTolvanExprNodeBoolean>(Negated ? eoNotIn : eoIn, true, false);
  Node->AddChild(std::move(Value));
  // Members are gathered as values while every one so far is an integer literal; the first that
  // is not turns them into the nodes they stand for. Below the node's hashed-set threshold the
  // nodes are made anyway, so short lists keep their plain tree.
  constexpr size_t MinValueMembers = 16;
  std::vector<int64_t> Integers;
  bool AllIntegers = true;
  // Turns the gathered integers into constant nodes in order, so "(1, 2, x)" gets 1 and 2 as nodes
  // before x, and stops further gathering.
  auto MakeNodes = [&] {
    for (int64_t X : Integers)
      Node->AddChild(IntegerConstant(X));
    Integers = {};
    AllIntegers = false;
  };
  for (;;) {
    int64_t X = 0;
    if (AllIntegers && ListInteger(X)) {
      // A list that has grown long likely takes the statement's rest: a member and a comma each.
      if (Integers.size() == MinValueMembers)
        Integers.reserve(
            std::max(size_t(MinValueMembers * 2),
                     size_t(std::max(FLexer.TokenCount() - FLexer.GetPosition(), 0)) / 2 + 1));
      Integers.push_back(X);
    } else {
      if (AllIntegers)
        MakeNodes();
      // A member that is neither a standalone number nor a value makes the whole IN fail, and the
      // caller rewinds.
      TNode Member = ListNumber();
      if (!Member)
        Member = TTolvanExprParser::Value();
      if (!Member)
        return nullptr;
      Node->AddChild(std::move(Member));
    }
    if (FToken.Kind == tktComma)
      Advance();
    if (FToken.Kind == tktRightParenthesis)
      break;
  }
  Advance();
  // Example: "(1, 2, 3)" ends with three gathered integers, fewer than 16, so they become constant
  // nodes; twenty plain integers stay one vector handed to the node.
  if (AllIntegers && Integers.size() < MinValueMembers)
    MakeNodes();
  if (AllIntegers)
    Node->SetIntegerMembers(std::move(Integers));
  return Checked(std::move(Node));
}

// A number stands alone only when a comma or closing parenthesis follows, so in "(1 + x, 2)" the 1
// is left to the value grammar.
bool TTolvanExprParser::NumberStandsAlone() const {
  if (FToken.Kind != tktInt && FToken.Kind != tktFloat)
    return false;
  const TTokenType Next = FLexer.PeekKind();
  return Next == tktComma || Next == tktRightParenthesis;
}

TTolvanExprParser::TNode TTolvanExprParser::ListNumber() {
  // A number standing alone between the list's separators is the literal the value grammar would
  // give; taking it here spares a long list the grammar's attempts and memo copies per member.
  return NumberStandsAlone() ? Literal() : nullptr;
}

// Only unsigned integer tokens qualify: "-5" opens with a '-' word, so it is read through Value as
// a negation.
bool TTolvanExprParser::ListInteger(int64_t& X) {
  if (FToken.Kind != tktInt || !NumberStandsAlone())
    return false;
  X = IntegerLiteralValue();
  Advance();
  return true;
}

// Every character must be a decimal digit before TryStrToInt64 is asked; empty text or anything it
// refuses raises 30051 naming SIGNEDINT64.
int64_t TTolvanExprParser::IntegerLiteralValue() const {
  int64_t X = 0;
  const std::string_view Text(FToken.Text);
  bool Ok = !Text.empty();
  for (char C : Text)
    Ok = Ok && C >= '0' && C <= '9';
  if (!Ok || !TryStrToInt64(Text, X))
    throw ETolvanException::CreateFmt(30051, SCannotCast, FToken.Text, AnsiString("SIGNEDINT64"));
  return X;
}

TTolvanExprParser::TNode TTolvanExprParser::IntegerConstant(int64_t X) {
  auto Node = std::make_unique<TTolvanExprNodeConst>(true, false);
  Node->Value().SetAsLargeInt(X);
  return Node;
}

// --- value grammar ------------------------------------------------------------------------

TTolvanExprParser::TNode TTolvanExprParser::ValueOrNull() {
  // NULL becomes a constant whose variant is built from tvtInteger alone, with no value set.
  if (Kw("NULL")) {
    Advance();
    auto Node = std::make_unique<TTolvanExprNodeConst>(true, false);
    Node->SetValue(TTolvanVariant(tvtInteger));
    return Node;
  }
  return Value();
}

TTolvanExprParser::TNode TTolvanExprParser::ValueBody() {
  // Order matters: Operand turns down text constants, so "'abc'" fails Sum and is read by
  // StringExpression, and a sum followed by || also fails so the string rule reads the
  // concatenation from its start.
  static constexpr TRuleFn Alternatives[] = {
      &TTolvanExprParser::Sum,         &TTolvanExprParser::StringExpression,
      &TTolvanExprParser::ToBlob,      &TTolvanExprParser::DateFunction,
      &TTolvanExprParser::BooleanConstant};
  for (TRuleFn Fn : Alternatives)
    if (TNode Node = Attempt(Fn))
      return Node;
  if (Kw("NULL"))
    return ValueOrNull();
  return nullptr;
}

TTolvanExprParser::TNode TTolvanExprParser::SumBody() {
  TNode First = Term();
  if (!First)
    return nullptr;
  TNode Result = std::move(First);
  // The loop does not advance past the sign: Term's Signed reads it, so "1 - 2 + 3" becomes one
  // eoAdd node with children 1, eoNegate(2) and 3.
  if (Sym("+") || Sym("-")) {
    auto Node = std::make_unique<TTolvanExprNodeArithmetic>(eoAdd, true, false);
    Node->AddChild(std::move(Result));
    while (Sym("+") || Sym("-")) {
      TNode Next = Term(); // its Signed reads the sign
      if (!Next)
        return nullptr;
      Node->AddChild(std::move(Next));
    }
    Result = Checked(std::move(Node));
  }
  // Example: "a + 1 || 'x'" fails here and is rewound, leaving the whole text to StringExpression.
  if (Sym("||"))
    return nullptr;
  return Result;
}

TTolvanExprParser::TNode TTolvanExprParser::TermBody() {
  // A leading ! or ~ covers one signed operand and ends the term at once, so "!a * b" is not read
  // as a product here.
  if (Sym("!") || Sym("~")) {
    const TTolvanExprOperator Op = Sym("!") ? eoNot : eoBitNot;
    Advance();
    TNode Operand = Signed();
    if (!Operand)
      return nullptr;
    if (Op == eoNot)
      return Checked(std::make_unique<TTolvanExprNodeBoolean>(Op, std::move(Operand), true, false));
    return Checked(std::make_unique<TTolvanExprNodeArithmetic>(Op, std::move(Operand), true, false));
  }
  TNode Result = Signed();
  if (!Result)
    return nullptr;
  // Multiplicative and bitwise operators share one level and group to the left: "8 / 4 / 2"
  // becomes (8 / 4) / 2. Words match whole, so "||" is never taken for the bitwise "|".
  for (;;) {
    TTolvanExprOperator Op;
    if (Sym("*"))
      Op = eoMultiply;
    else if (Sym("/"))
      Op = eoDivide;
    else if (Sym("%") || Kw("MOD"))
      Op = eoMod;
    else if (Sym("&"))
      Op = eoBitAnd;
    else if (Sym("|"))
      Op = eoBitOr;
    else if (Sym("<<") || Kw("SHL"))
      Op = eoShl;
    else if (Sym(">>") || Kw("SHR"))
      Op = eoShr;
    else if (Sym("^") || Kw("XOR"))
      Op = eoXor;
    else
      return Result;
    Advance();
    TNode Right = Signed();
    if (!Right)
      return nullptr;
    Result = Checked(std::make_unique<TTolvanExprNodeArithmetic>(Op, std::move(Result),
                                                                 std::move(Right), true, false));
  }
}

TTolvanExprParser::TNode TTolvanExprParser::Signed() {
  // At most one sign is read; '+' is dropped and '-' wraps the operand in eoNegate.
  const bool Negated = Sym("-");
  if (Negated || Sym("+"))
    Advance();
  TNode Node = Operand();
  if (Node && Negated)
    Node = Checked(std::make_unique<TTolvanExprNodeArithmetic>(eoNegate, std::move(Node), true, false));
  return Node;
}

// The start is kept so a rejected constant can be given back before integer functions are tried.
TTolvanExprParser::TNode TTolvanExprParser::Operand() {
  const int32_t Start = FLexer.GetPosition();
  if (TNode Node = PrimaryValue()) {
    const TTolvanVariant& V = Node->Value();
    // Text, logical and date constants belong to the string and date rules.
    if (Node->Kind() != enkConst || V.DataType() == tvtNone || V.IsNumeric())
      return Node;
    Restore(Start);
  }
  return Attempt(&TTolvanExprParser::IntegerFunction);
}

TTolvanExprParser::TNode TTolvanExprParser::PrimaryBody() {
  // Literal precedes FieldReference, and FieldReference refuses a name followed by "(", so calls
  // such as MAX(x) reach AggregateOrMath.
  static constexpr TRuleFn Alternatives[] = {
      &TTolvanExprParser::Literal,          &TTolvanExprParser::FieldReference,
      &TTolvanExprParser::ScalarSubQuery,   &TTolvanExprParser::AggregateOrMath,
      &TTolvanExprParser::ParenthesizedValue, &TTolvanExprParser::Cast};
  for (TRuleFn Fn : Alternatives)
    if (TNode Node = Attempt(Fn))
      return Node;
  return nullptr;
}

// Keeps the parameter's name on the node and consumes the parameter token.
TTolvanExprParser::TNode TTolvanExprParser::ParamConstant(const TTolvanVariant& Value) {
  auto Node = std::make_unique<TTolvanExprNodeConst>(true, false);
  Node->SetValue(Value);
  Node->SetParam(FToken.Text);
  Advance();
  return Node;
}

TTolvanExprParser::TNode TTolvanExprParser::Literal() {
  auto Node = std::make_unique<TTolvanExprNodeConst>(true, false);
  switch (FToken.Kind) {
  case tktInt:
    Node->Value().SetAsLargeInt(IntegerLiteralValue());
    break;
  case tktFloat: {
    long double X = 0;
    // Read into a long double first so out-of-range text is caught: "1e400" parses but exceeds
    // DBL_MAX and raises 30051 naming FLOAT.
    if (!TryStrToFloat(FToken.Text, X, LiteralSettings()) || !std::isfinite(X) ||
        std::fabs(X) > DBL_MAX)
      throw ETolvanException::CreateFmt(30051, SCannotCast, FToken.Text, AnsiString("FLOAT"));
    TTolvanVariant V(tvtFloat);
    V.SetAsDouble(static_cast<double>(X));
    Node->SetValue(V);
    break;
  }
  case tktParameter: {
    const TTolvanVariant* V = ParamValue();
    const TTolvanValueType T = V->DataType();
    // Null, numeric, byte, string and blob parameters are taken here; any other, such as a logical
    // or date value, gives null for BooleanConstant or DateFunction.
    if (V->IsNull() || V->IsNumeric() || T == tvtBytes || V->IsString() || V->IsBlob())
      return ParamConstant(*V);
    return nullptr;
  }
  case tktQuotedString: {
    TTolvanVariant V(tvtString);
    V.SetAsString(FToken.Text);
    Node->SetValue(V);
    break;
  }
  default:
    return nullptr;
  }
  Advance();
  return Node;
}

TTolvanExprParser::TNode TTolvanExprParser::FieldReference() {
  // A name is a plain word that is not an operator, any keyword, or a bracketed or back-quoted
  // word.
  auto IsName = [this] {
    return (FToken.Kind == tktString && !IsSymbol()) || IsAnyKeyword(FToken) ||
           FToken.Kind == tktBracketedString || FToken.Kind == tktBackQuotedString;
  };
  if (!IsName())
    return nullptr;
  TToken Field = FToken;
  AnsiString Table;
  Advance();
  // A dot makes the first name the table: "t.c" gives table "t" and field "c".
  if (FToken.Kind == tktDot) {
    Advance();
    if (!IsName())
      return nullptr;
    Table = Field.Text;
    Field = FToken;
    Advance();
  }
  // A keyword may stand as the table but not as the field, and a name followed by "(" is left to
  // the function rules.
  if (IsAnyKeyword(Field) || FToken.Kind == tktLeftParenthesis)
    return nullptr;
  return std::make_unique<TTolvanExprNodeField>(FOptions.Cursor, Field.Text, Table);
}

// Kind: 0 scalar, 1 IN (owning InValue), 2 EXISTS.
TTolvanExprParser::TNode TTolvanExprParser::SubQuery(int Kind, TNode InValue, bool Negated) {
  if (FToken.Kind != tktLeftParenthesis)
    return nullptr;
  TToken Next;
  FLexer.PeekToken(Next);
  if (!IsKeyword(Next, KeywordIdOf("SELECT")))
    return nullptr;
  Advance();
  // One blank before each token, none on either side of a dot ("t.c"), unless a number stands
  // beside the dot: "1." and ".5" would read back as numbers.
  AnsiString SQL;
  // Depth tracks nested parentheses: in "(SELECT MAX(x) FROM t)" it goes 1, 2, 1 and reaches 0 at
  // the last ")", which is consumed after the loop and not copied into SQL.
  int32_t Depth = 1;
  TTokenType Previous = tktNone;
  for (;;) {
    // Input ending before the matching parenthesis gives null, and the caller rewinds.
    if (AtEnd())
      return nullptr;
    if (FToken.Kind == tktLeftParenthesis)
      ++Depth;
    else if (FToken.Kind == tktRightParenthesis && --Depth == 0)
      break;
    const bool Joined = (FToken.Kind == tktDot || Previous == tktDot) &&
                        !IsNumberKind(FToken.Kind) && !IsNumberKind(Previous);
    if (!Joined)
      SQL.push_back(' ');
    AppendTokenText(SQL, FToken);
    Previous = FToken.Kind;
    Advance();
  }
  Advance();
  const TParams* Params = FOptions.Params;
  // Only the IN form has a parsed child, so only it goes through Checked; the scalar form is never
  // negated.
  if (Kind == 1)
    return Checked(std::make_unique<TTolvanExprNodeSubQueryIN>(
        SQL, Params, FOptions.InMemory, FOptions.DatabaseName, FOptions.SessionName, Negated,
        std::move(InValue)));
  if (Kind == 2)
    return std::make_unique<TTolvanExprNodeSubQueryExists>(SQL, Params, FOptions.InMemory,
                                                           FOptions.DatabaseName,
                                                           FOptions.SessionName, Negated, nullptr);
  return std::make_unique<TTolvanExprNodeSubQuery>(SQL, Params, FOptions.InMemory,
                                                   FOptions.DatabaseName, FOptions.SessionName,
                                                   false, nullptr);
}

TTolvanExprParser::TNode TTolvanExprParser::ParenthesizedValue() {
  if (FToken.Kind != tktLeftParenthesis)
    return nullptr;
  TOLVAN_NEST();
  Advance();
  TNode Node = Value();
  if (!Node)
    return nullptr;
  ExpectClose(30071);
  return Node;
}

TTolvanExprParser::TNode TTolvanExprParser::AggregateOrMath() {
  // COUNT is first checked for "(*)" by reading ahead; any other continuation, such as
  // "COUNT(DISTINCT x)", rewinds to COUNT and is parsed below as eoCount.
  if (Kw("COUNT")) {
    const int32_t Start = FLexer.GetPosition();
    Advance();
    if (FToken.Kind == tktLeftParenthesis) {
      Advance();
      if (Sym("*")) {
        Advance();
        ExpectClose(30073);
        return std::make_unique<TTolvanExprNodeAggregated>(eoCountStar);
      }
    }
    Restore(Start);
  }
  TTolvanExprOperator Op = eoNone;
  if (Kw("COUNT"))
    Op = eoCount;
  else if (Kw("AVG"))
    Op = eoAvg;
  else if (Kw("MAX"))
    Op = eoMax;
  else if (Kw("MIN"))
    Op = eoMin;
  else if (Kw("SUM"))
    Op = eoSum;
  if (Op == eoNone)
    return MathFunction();
  Advance();
  // DISTINCT may stand before or just after the parenthesis: "COUNT DISTINCT (x)" and
  // "COUNT(DISTINCT x)" give the same node.
  bool Distinct = Kw("DISTINCT");
  if (Distinct)
    Advance();
  ExpectOpen(30074);
  TOLVAN_NEST();
  if (Kw("DISTINCT")) {
    Distinct = true;
    Advance();
  }
  TNode Argument = Value();
  // Once the parenthesis is open, a missing argument is an error, not a backtrack.
  if (!Argument)
    RaiseArgument(30102, OperatorToText(Op));
  ExpectClose(30075);
  return Checked(std::make_unique<TTolvanExprNodeAggregated>(Op, Distinct, std::move(Argument)));
}

TTolvanExprParser::TNode TTolvanExprParser::StringExprBody() {
  TNode First = StringFactor();
  // A lone factor is returned as it is; "+" joins strings just as || does, so "'a' + 'b'" is a
  // concatenation.
  if (!First || !(Sym("||") || Sym("+")))
    return First;
  auto Node = std::make_unique<TTolvanExprNodeStringFunction>(eoConcat, true, false);
  Node->AddChild(std::move(First));
  while (Sym("||") || Sym("+")) {
    // An operator without a string factor after it is left to the caller.
    const int32_t Before = FLexer.GetPosition();
    Advance();
    TNode Next = StringFactor();
    if (!Next) {
      Restore(Before);
      break;
    }
    Node->AddChild(std::move(Next));
  }
  return Checked(std::move(Node));
}

TTolvanExprParser::TNode TTolvanExprParser::StringFactorBody() {
  // Unlike in Operand, text constants are accepted here; string functions are tried only after
  // every primary value fails.
  if (TNode Node = PrimaryValue())
    return Node;
  return Attempt(&TTolvanExprParser::StringFunction);
}

TTolvanExprParser::TNode TTolvanExprParser::Cast() {
  if (!Kw("CAST"))
    return nullptr;
  Advance();
  if (FToken.Kind != tktLeftParenthesis)
    return nullptr;
  TOLVAN_NEST();
  Advance();
  TNode Node = ValueOrNull();
  if (!Node)
    return nullptr;
  // "CAST(x AS INTEGER)" and "CAST(x, INTEGER)" are both accepted. Up to here a mismatch gives
  // null; from the type name on, problems raise errors.
  if (FToken.Kind != tktComma && !Kw("AS"))
    return nullptr;
  Advance();
  if (AtEnd())
    RaisePlace(30063, SUnexpectedEndOfSqlCommand);
  const TTolvanFieldType Type = FieldTypeFromName(FToken.Text);
  if (!IsScalarFieldType(Type))
    throw ETolvanException::CreateFmt(30077, SCannotConvertExpressionToType, FToken.Text);
  Advance();
  ExpectClose(30076);
  return Checked(std::make_unique<TTolvanExprNodeCast>(std::move(Node), Type));
}

TTolvanExprParser::TNode TTolvanExprParser::IntegerFunction() {
  // The two string arguments are separated by a comma or IN: "POS('a', s)" and "POS('a' IN s)"
  // both work. After the keyword every mismatch raises.
  if (Kw("POS") || Kw("POSITION")) {
    Advance();
    ExpectOpen(30078);
    TOLVAN_NEST();
    TNode Sub = StringExpression();
    if (!Sub)
      RaiseArgument(30079, "POS");
    if (FToken.Kind != tktComma && !Kw("IN"))
      RaiseToken(30080, ",' or 'IN");
    Advance();
    TNode Text = StringExpression();
    if (!Text)
      RaiseArgument(30081, "POS");
    ExpectClose(30082);
    return Checked(std::make_unique<TTolvanExprNodeStringFunction>(eoPos, std::move(Sub),
                                                                   std::move(Text), true, false));
  }
  if (Kw("LENGTH")) {
    Advance();
    ExpectOpen(30083);
    TOLVAN_NEST();
    TNode Text = StringExpression();
    if (!Text)
      RaiseArgument(30085, "LENGTH");
    ExpectClose(30084);
    return Checked(
        std::make_unique<TTolvanExprNodeStringFunction>(eoLength, std::move(Text), true, false));
  }
  if (Kw("LASTAUTOINC"))
    return ParseLastAutoInc();
  if (Kw("ISNULL"))
    return IsNullFunction();
  return nullptr;
}

// An optional MEMORY is joined with the in-memory option. When the first name is followed by a
// comma it is the table and the database comes from the options; otherwise it becomes the database
// and the next token the table, a form the release can refuse with 30334.
TTolvanExprParser::TNode TTolvanExprParser::ParseLastAutoInc() {
  Advance();
  ExpectOpen(30086);
  bool Memory = false;
  if (Kw("MEMORY")) {
    Memory = true;
    Advance();
  }
  auto TakeName = [this] {
    if (AtEnd())
      RaisePlace(30063, SUnexpectedEndOfSqlCommand);
    AnsiString Name = FToken.Text;
    Advance();
    return Name;
  };
  AnsiString Database = FOptions.DatabaseName;
  AnsiString Table = TakeName();
  if (FToken.Kind != tktComma) {
    if (Release().LastAutoIncWithoutDatabase)
      RaiseToken(30334, ",");
    Database = Table;
    Table = TakeName();
    if (FToken.Kind != tktComma)
      RaiseToken(30334, ",");
  }
  Advance();
  AnsiString Field = TakeName();
  ExpectClose(30089);
  return std::make_unique<TTolvanExprNodeSystem>(eoLastAutoInc, Table, Field,
                                                 FOptions.InMemory || Memory, FOptions.SessionName,
                                                 Database);
}

// Called with ISNULL current, which it consumes; one argument gives the one-operand node, two the
// two-operand one, and after the keyword every mismatch raises.
TTolvanExprParser::TNode TTolvanExprParser::IsNullFunction() {
  Advance();
  if (FToken.Kind != tktLeftParenthesis)
    RaiseFound(11597, SOpeningParenthesisExpected);
  Advance();
  TOLVAN_NEST();
  TNode First = Value();
  if (!First)
    RaiseArgument(11598, "ISNULL");
  TNode Second;
  if (FToken.Kind == tktComma) {
    Advance();
    Second = Value();
    if (!Second)
      RaiseArgument(11598, "ISNULL");
  }
  if (FToken.Kind != tktRightParenthesis)
    RaisePlace(11599, SMissingClosingParenthesis);
  Advance();
  if (!Second)
    return Checked(std::make_unique<TTolvanExprNodeIsNullFunction>(eoIsNullFunction,
                                                                   std::move(First), true, false));
  return Checked(std::make_unique<TTolvanExprNodeIsNullFunction>(eoIsNullFunction, std::move(First),
                                                                 std::move(Second)));
}

TTolvanExprParser::TNode TTolvanExprParser::StringFunction() {
  TTolvanExprOperator Op = eoNone;
  if (Kw("UPPER"))
    Op = eoUpper;
  else if (Kw("LOWER"))
    Op = eoLower;
  else if (Kw("TRIM"))
    Op = eoTrim;
  else if (Kw("LTRIM"))
    Op = eoLTrim;
  else if (Kw("RTRIM"))
    Op = eoRTrim;
  if (Op != eoNone) {
    Advance();
    ExpectOpen(30090);
    TOLVAN_NEST();
    // Example: in "UPPER()" no argument is found, the closing parenthesis is consumed by
    // ExpectClose, and 30092 then names ")" taken from this saved token.
    const TToken ArgumentToken = FToken;
    TNode Text = StringExpression();
    ExpectClose(30091);
    if (!Text) {
      // The message names what stood in the argument's place.
      AnsiString Found;
      int32_t Line, Column;
      MessagePlace(FLexer, ArgumentToken, Found, Line, Column);
      throw ETolvanException::CreateFmt(30092, SStringArgumentExpectedForFunction,
                                        AnsiString(OperatorToText(Op)), Found, Line, Column);
    }
    return Checked(
        std::make_unique<TTolvanExprNodeStringFunction>(Op, std::move(Text), true, false));
  }
  if (Kw("SUBSTRING")) {
    Advance();
    ExpectOpen(30098);
    TOLVAN_NEST();
    TNode Text = StringExpression();
    if (!Text)
      RaiseArgument(30099, "SUBSTRING");
    if (FToken.Kind != tktComma && !Kw("FROM"))
      RaiseToken(30100, ",' or 'from");
    Advance();
    // Besides commas, "SUBSTRING(s FROM 2 FOR 3)" is accepted; start and length are sums, not
    // general values.
    TNode Start = Sum();
    if (!Start)
      RaiseArgument(30101, "SUBSTRING");
    TNode Length;
    if (FToken.Kind == tktComma || Kw("FOR")) {
      Advance();
      Length = Sum();
      if (!Length)
        RaiseArgument(30101, "SUBSTRING");
      ExpectClose(30104);
    } else {
      // Either the end or a length may follow the start.
      Expect(tktRightParenthesis, 30103, ")' or ',' or 'FOR");
    }
    return Checked(std::make_unique<TTolvanExprNodeStringFunction>(
        eoSubstring, std::move(Text), std::move(Start), std::move(Length), true, false));
  }
  if (Kw("TOSTRING")) {
    Advance();
    ExpectOpen(30093);
    TOLVAN_NEST();
    TNode Date = Value();
    if (!Date)
      RaiseArgument(30094, "TOSTRING");
    if (FToken.Kind != tktComma && !Kw("FROM"))
      RaiseToken(30095, ",' or 'FROM");
    Advance();
    // The date format must be a quoted literal; an expression in its place raises 30096.
    if (FToken.Kind != tktQuotedString)
      RaiseFound(30096, SConstDateFormatExpected);
    const AnsiString Format = FToken.Text;
    Advance();
    ExpectClose(30097);
    return Checked(
        std::make_unique<TTolvanExprNodeDateFunction>(eoToString, std::move(Date), Format));
  }
  return nullptr;
}

TTolvanExprParser::TNode TTolvanExprParser::ToBlob() {
  if (!Kw("TOBLOB"))
    return nullptr;
  Advance();
  ExpectOpen(11345);
  // Only a quoted literal may follow the parenthesis; an optional HEX selects format 1, while
  // MIME64 or no word keeps 0.
  if (FToken.Kind != tktQuotedString)
    RaiseFound(11346, SConstBlobValueExpected);
  const AnsiString Text = FToken.Text;
  Advance();
  int32_t Format = 0; // MIME64
  if (FToken.Kind == tktComma) {
    Advance();
    if (Kw("HEX"))
      Format = 1;
    else if (!Kw("MIME64"))
      RaiseFound(11347, SBlobValueFormatExpected);
    Advance();
  }
  ExpectClose(11348);
  return std::make_unique<TTolvanExprNodeBLOBFunction>(eoToBlob, Text, Format);
}

TTolvanExprParser::TNode TTolvanExprParser::DateFunction() {
  // SYSDATE, NOW and CURRENT_TIMESTAMP all become eoNow; these words take no parentheses.
  if (Kw("SYSDATE") || Kw("NOW") || Kw("CURRENT_TIMESTAMP") || Kw("CURRENT_TIME") ||
      Kw("CURRENT_DATE")) {
    const TTolvanExprOperator Op =
        Kw("CURRENT_TIME") ? eoCurrentTime : Kw("CURRENT_DATE") ? eoCurrentDate : eoNow;
    Advance();
    return std::make_unique<TTolvanExprNodeDateFunction>(Op, true, false);
  }
  if (Kw("TODATE")) {
    Advance();
    ExpectOpen(30105);
    TOLVAN_NEST();
    TNode Text = StringExpression();
    if (!Text)
      RaiseArgument(30107, "ToDate");
    Expect(tktComma, 30108, ",");
    if (FToken.Kind != tktQuotedString)
      RaiseFound(30109, SConstDateFormatExpected);
    const AnsiString Format = FToken.Text;
    Advance();
    ExpectClose(30106);
    return Checked(std::make_unique<TTolvanExprNodeDateFunction>(eoToDate, std::move(Text), Format));
  }
  static constexpr struct {
    std::string_view Word;
    TTolvanExprOperator Op;
  } Parts[] = {{"YEAR", eoYear},           {"QUARTER", eoQuarter},   {"MONTH", eoMonth},
               {"DAY", eoDay},             {"WEEKDAY", eoWeekDay},   {"DAYOFWEEK", eoDayOfWeek},
               {"DAYNAME", eoDayName},     {"MONTHNAME", eoMonthName}, {"HOUR", eoHour},
               {"MINUTE", eoMinute},       {"SECOND", eoSecond},     {"MSECOND", eoMSecond}};
  auto PartOf = [&]() {
    for (const auto& P : Parts)
      if (Kw(P.Word))
        return P.Op;
    return eoNone;
  };
  TTolvanExprOperator Op = eoNone;
  // EXTRACT(part FROM date) and EXTRACT(part, date) name the part inside; the same parts also
  // stand as functions of their own, as in YEAR(date).
  if (Kw("EXTRACT")) {
    Advance();
    ExpectOpen(11601);
    TOLVAN_NEST();
    Op = PartOf();
    if (Op == eoNone)
      RaiseFound(30064, SUnexpectedTokenAtLine);
    Advance();
    if (FToken.Kind != tktComma && !Kw("FROM"))
      RaiseFound(11602, SFromOrCommaExpected);
    Advance();
    TNode Date = Value();
    if (!Date)
      RaiseArgument(11604, OperatorName(Op));
    ExpectClose(11605);
    return Checked(std::make_unique<TTolvanExprNodeDateFunction>(Op, std::move(Date), true, false));
  }
  Op = PartOf();
  if (Op != eoNone) {
    Advance();
    ExpectOpen(11603);
    TOLVAN_NEST();
    TNode Date = Value();
    if (!Date)
      RaiseArgument(11604, OperatorName(Op));
    ExpectClose(11605);
    return Checked(std::make_unique<TTolvanExprNodeDateFunction>(Op, std::move(Date), true, false));
  }
  // A parameter whose bound value is a date or time is taken here as a constant.
  if (FToken.Kind == tktParameter) {
    const TTolvanVariant* V = ParamValue();
    if (V->IsDateTime())
      return ParamConstant(*V);
  }
  return nullptr;
}

TTolvanExprParser::TNode TTolvanExprParser::MathFunction() {
  static constexpr struct {
    std::string_view Word;
    TTolvanExprOperator Op;
  } Functions[] = {{"ABS", eoAbs},       {"CEIL", eoCeil},     {"CEILING", eoCeil},
                   {"FLOOR", eoFloor},   {"MOD", eoMod},       {"POWER", eoPower},
                   {"POW", eoPower},     {"RANDOM", eoRandom}, {"RAND", eoRandom},
                   {"ROUND", eoRound},   {"SIGN", eoSign},     {"TRUNC", eoTrunc},
                   {"TRUNCATE", eoTrunc}, {"HEX", eoHex}};
  TTolvanExprOperator Op = eoNone;
  // The loop does not stop at a match; no word appears twice in the table, so at most one entry
  // matches.
  for (const auto& F : Functions)
    if (Kw(F.Word))
      Op = F.Op;
  if (Op == eoNone)
    return nullptr;
  const std::string Name = OperatorName(Op);
  Advance();
  // Only RANDOM may stand without parentheses; any other function word without "(" raises 11639.
  if (Op == eoRandom && FToken.Kind != tktLeftParenthesis)
    return std::make_unique<TTolvanExprNodeArithmetic>(Op, true, false);
  if (FToken.Kind != tktLeftParenthesis)
    RaiseFound(11639, SOpeningParenthesisExpected);
  Advance();
  TOLVAN_NEST();
  TNode First = Value();
  if (!First)
    RaiseArgument(11640, Name);
  TNode Second;
  // MOD and POWER need a second argument after a comma, ROUND, TRUNC and HEX take an optional one,
  // and the rest take exactly one.
  if (Op == eoMod || Op == eoPower) {
    if (FToken.Kind != tktComma)
      RaiseToken(11641, ",");
    Advance();
    Second = Value();
    if (!Second)
      RaiseArgument(11642, Name);
  } else if ((Op == eoRound || Op == eoTrunc || Op == eoHex) && FToken.Kind == tktComma) {
    Advance();
    Second = Value();
    if (!Second)
      RaiseArgument(11643, Name);
  }
  if (FToken.Kind != tktRightParenthesis)
    RaiseFound(11644, SClosingParenthesisExpected);
  Advance();
  return Checked(std::make_unique<TTolvanExprNodeArithmetic>(Op, std::move(First),
                                                             std::move(Second), true, false));
}

} // namespace tolvan
