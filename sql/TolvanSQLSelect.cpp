// TTolvanSQLSelect: the SELECT grammar and the operator tree built from it.
#include "sql/TolvanSQLSelect.h"

#include <climits>

#include "classlib/SysUtils.h"
#include "components/TolvanQuery.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "schema/expr/TolvanExprParser.h"
#include "sql/TolvanAO.h"
#include "sql/TolvanAOGroupBy.h"
#include "sql/TolvanAOJoin.h"
#include "sql/TolvanAOTable.h"
#include "sql/TolvanJoinOrder.h"
#include "sql/TolvanSQLGrammar.h"

namespace tolvan {

namespace {

// The value of an integer token when it is a whole number 0 .. Int32; false for anything else
// (a number the tokenizer took with letters, or one too large).
bool TokenInt32(const TToken& T, int32_t& Value) {
  // Only an integer token with some text can qualify; any other kind of token returns false and
  // leaves Value as it was.
  if (T.Kind != tktInt || T.Text.empty())
    return false;
  // V is 64-bit and is tested after every digit, so it never exceeds INT32_MAX * 10 + 9 and cannot
  // overflow before the test catches it.
  int64_t V = 0;
  for (char C : T.Text) {
    // Any non-digit character fails the whole token, so a number the tokenizer read together with
    // letters, such as "12x", is refused at the 'x'.
    if (C < '0' || C > '9')
      return false;
    V = V * 10 + (C - '0');
    // Example: "2147483647" passes, while "2147483648" reaches 2147483648 at its last digit and
    // returns false rather than wrapping to a negative count.
    if (V > INT32_MAX)
      return false;
  }
  // V is at most INT32_MAX here, so the cast keeps its value.
  Value = int32_t(V);
  return true;
}

std::unique_ptr<TTolvanExpression> CloneOrNil(const TTolvanExpression* E) {
  // An empty expression is treated like a missing one, so callers only have to test the result for
  // nil.
  return E && !E->IsEmpty() ? E->Clone() : nullptr;
}

// A join a run of inner joins takes apart: inner, with ON or its pairs in WHERE.
bool IsRunJoin(const TTolvanTableReference& Item) {
  // Natural, USING, outer and cross joins fail this test, so they are built one by one through
  // BuildJoin and never join a reordered run.
  return Item.Kind == trkJoin && Item.JoinType == jtInner && !Item.Natural && !Item.UsingColumns;
}

// Each item is moved out of Items, so the vector is left holding moved-from entries and is not
// read again by the callers.
TTolvanFields ToFields(std::vector<TTolvanSelectListItem>& Items) {
  TTolvanFields F;
  for (TTolvanSelectListItem& I : Items)
    F.Add(std::move(I));
  return F;
}

} // namespace

// --- TTolvanTableReference -------------------------------------------------------------------

void TTolvanTableReference::MakeJoin(std::unique_ptr<TTolvanTableReference> Right,
                                     TTolvanJoinType Type, bool IsNatural,
                                     std::unique_ptr<TStringList> Using,
                                     std::unique_ptr<TTolvanExpression> On) {
  // The node's present contents move into a new left child and the node itself becomes the join,
  // so "a JOIN b JOIN c" grows left-deep as ((a, b), c) around the same node.
  auto Left = std::make_unique<TTolvanTableReference>(std::move(*this));
  *this = TTolvanTableReference{};
  Kind = trkJoin;
  LeftItem = std::move(Left);
  RightItem = std::move(Right);
  JoinType = Type;
  Natural = IsNatural;
  UsingColumns = std::move(Using);
  OnCondition = std::move(On);
}

// --- construction --------------------------------------------------------------------------------

TTolvanSQLSelect::TTolvanSQLSelect(TTolvanLexer& Lexer, TTolvanQuery& Query)
    : TTolvanSQLCursorCommand(Lexer, Query) {}

TTolvanSQLSelect::~TTolvanSQLSelect() {
  // The temporary objects are released before the select-list items.
  FTempObjects.clear();
  FSelectItems.clear();
}

void TTolvanSQLSelect::FreeTempObjects() {
  // Objects are released last-added first; a nil entry raises ErrSQLNilTempObject once it has been
  // popped, and the entries added before it stay in the list.
  while (!FTempObjects.empty()) {
    std::shared_ptr<void> Object = std::move(FTempObjects.back());
    FTempObjects.pop_back();
    if (!Object)
      throw ETolvanException::Create(ErrSQLNilTempObject, SNilPointerOccurred);
  }
}

// Clearing the select list cannot throw, so this is usable during cleanup.
void TTolvanSQLSelect::FreeSelectExpressions() noexcept { FSelectItems.clear(); }

// --- token helpers
// --------------------------------------------------------------------------------

bool TTolvanSQLSelect::AtKw(const char* Word) const { return AtWord(Word); }

// Raises ErrSQLUnexpectedEnd at the current line and column when the text has run out before a
// required part.
void TTolvanSQLSelect::RequireToken() const {
  // Past the end the token keeps the last token's place.
  if (FToken.Kind == tktNone)
    throw ETolvanException::CreateFmt(ErrSQLUnexpectedEnd, SUnexpectedEndOfSqlCommand, FToken.Line,
                                      FToken.Column);
}

// Reads the next token of any kind; running out of text raises ErrSQLUnexpectedEnd.
void TTolvanSQLSelect::Advance() { ReadNextToken(0, ErrSQLUnexpectedEnd); }

std::unique_ptr<TTolvanExpression> TTolvanSQLSelect::ParseConditionHere() {
  // An end of text here is reported as an unexpected end, before the expression parser sees it.
  RequireToken();
  std::unique_ptr<TTolvanExpression> E = NewQueryExpression();
  // The expression parser reads straight from the lexer, so CurrentToken then brings FToken up to
  // the first token after the condition.
  E->ParseCondition(Lexer());
  CurrentToken();
  // Conditions may name select-list aliases; after SELECT * there are none, and the second
  // argument is the last index, -1 for an empty list.
  if (!FSelectStar)
    E->ResolveSelectAliases(FSelectItems, int32_t(FSelectItems.size()) - 1);
  return E;
}

// --- Parse
// ------------------------------------------------------------------------------------------

void TTolvanSQLSelect::Parse() {
  // Loads the SELECT keyword into FToken, which the Advance below steps over.
  CurrentToken();
  // SELECT
  Advance();
  // ALL is the default and only skipped; DISTINCT is the one word that changes the result.
  if (AtKw("ALL")) {
    Advance();
  } else if (AtKw("DISTINCT")) {
    FDistinct = true;
    Advance();
  }
  if (AtKw("TOP"))
    ParseTop();
  // The clauses are read in this fixed order; a clause written out of order stays as the current
  // token and is not read by this parser.
  ParseSelectList();
  if (AtKw("INTO"))
    ParseInto();
  ParseFrom();
  // After each clause a stray INTO is refused, so INTO is only read between the select list and
  // FROM.
  RefuseLateInto();
  if (AtKw("WHERE"))
    ParseWhere();
  RefuseLateInto();
  if (AtKw("GROUP"))
    ParseGroupBy();
  RefuseLateInto();
  // UPDATE and DELETE have no groups for a HAVING to test: it is left as a token after the
  // statement, which the change command refuses.
  if (AtKw("HAVING") && !FChangeTarget)
    ParseHaving();
  RefuseLateInto();
  if (AtKw("ORDER"))
    ParseOrderBy();
  RefuseLateInto();
  // Collected after the whole statement has been read, so the list holds every parameter of the
  // select list, the ON conditions, WHERE and HAVING, in that order.
  CollectParsedParams(FParamNodes);
}

void TTolvanSQLSelect::CollectParsedParams(std::vector<TTolvanExprNodeConst*>& List) {
  // Only expression items carry parameters; plain field items keep no expression.
  for (TTolvanSelectListItem& I : FSelectItems)
    if (I.Expression)
      I.Expression->CollectParams(List);
  for (std::unique_ptr<TTolvanTableReference>& Item : FFromItems)
    CollectOnParams(*Item, List);
  if (FWhere)
    FWhere->CollectParams(List);
  if (FHaving)
    FHaving->CollectParams(List);
}

// Walks the whole join tree, both sides at every level, so an ON of a join nested in parentheses
// is collected too.
void TTolvanSQLSelect::CollectOnParams(TTolvanTableReference& Item,
                                       std::vector<TTolvanExprNodeConst*>& List) {
  if (Item.OnCondition)
    Item.OnCondition->CollectParams(List);
  if (Item.LeftItem)
    CollectOnParams(*Item.LeftItem, List);
  if (Item.RightItem)
    CollectOnParams(*Item.RightItem, List);
}

bool TTolvanSQLSelect::HasDerivedTable() const {
  for (const std::unique_ptr<TTolvanTableReference>& Item : FFromItems)
    if (HoldsDerivedTable(*Item))
      return true;
  return false;
}

bool TTolvanSQLSelect::HoldsDerivedTable(const TTolvanTableReference& Item) {
  // True when a derived table sits anywhere in the reference's join tree, not only at its top.
  return Item.Kind == trkDerivedTable || (Item.LeftItem && HoldsDerivedTable(*Item.LeftItem)) ||
         (Item.RightItem && HoldsDerivedTable(*Item.RightItem));
}

// INTO anywhere after FROM would otherwise be left unread, and the rows not written.
void TTolvanSQLSelect::RefuseLateInto() const {
  if (AtKw("INTO"))
    throw ETolvanException::CreateFmt(ErrSQLIntoAfterFrom, SIntoBeforeFrom, FToken.Line,
                                      FToken.Column);
}

// Reads "TOP count" or "TOP count, start": "TOP 10, 5" sets FTopRowCount to 10 and FTopStartRow to
// 5, which BuildAlgebra passes to SetTop as start first, then count.
void TTolvanSQLSelect::ParseTop() {
  // Numbers outside Int32 are refused rather than wrapped into a count that means something
  // else.
  ReadNextToken(TokenKinds({tktInt}), ErrSQLTopCountExpected, SIntegerExpected);
  // ReadNextToken already demands an integer token; TokenInt32 also refuses digits beyond Int32
  // range and letters read into the number.
  if (!TokenInt32(FToken, FTopRowCount))
    RaiseAtToken(ErrSQLTopCountExpected, SIntegerExpected);
  Advance();
  // Without a comma only the count was given and FTopStartRow keeps its value.
  if (FToken.Kind != tktComma)
    return;
  ReadNextToken(TokenKinds({tktInt}), ErrSQLTopStartExpected, SIntegerExpected);
  if (!TokenInt32(FToken, FTopStartRow))
    RaiseAtToken(ErrSQLTopStartExpected, SIntegerExpected);
  Advance();
}

void TTolvanSQLSelect::ParseSelectList() {
  RequireToken();
  // A bare "*" ends the select list at once; a following comma is not read here and meets the FROM
  // check instead.
  if (FToken.Text == "*") {
    FSelectStar = true;
    NextToken();
    return;
  }
  // Items are separated by commas; the first token that is not a comma ends the list.
  for (;;) {
    ParseSelectItem();
    if (FToken.Kind != tktComma)
      return;
    Advance();
  }
}

bool TTolvanSQLSelect::ParseAllFieldsItem() {
  // Looks ahead for "name.*" by reading two tokens straight from the lexer; on any mismatch the
  // lexer and FToken are set back to where they were.
  if (!HasKind(NameOrKeywordKinds, FToken.Kind))
    return false;
  const int32_t Start = Lexer().GetPosition();
  TToken Dot;
  TToken Star;
  Lexer().NextToken(Dot);
  Lexer().NextToken(Star);
  if (Dot.Kind != tktDot || Star.Kind != tktString || Star.Text != "*") {
    Lexer().SetPosition(Start, FToken);
    return false;
  }
  TTolvanSelectListItem Item;
  Item.TableName = FToken.Text;
  // The item records "*" as its field name and AllFields, for "t.*" as written.
  Item.FieldName.push_back('*');
  Item.AllFields = true;
  FSelectItems.push_back(std::move(Item));
  // Steps past the "*" token, which the look-ahead consumed from the lexer but did not load into
  // FToken.
  NextToken();
  return true;
}

void TTolvanSQLSelect::ParseSelectItem() {
  RequireToken();
  if (ParseAllFieldsItem())
    return;
  std::unique_ptr<TTolvanExpression> E = NewQueryExpression();
  E->ParseValue(Lexer());
  CurrentToken();
  // An empty expression means nothing at the current token could start a value; RequireToken first
  // makes the end of the text report an unexpected end instead.
  if (E->IsEmpty()) {
    RequireToken();
    RaiseAtToken(ErrSQLExpressionExpected, SExpressionExpected);
  }
  TTolvanSelectListItem Item;
  // An alias is taken after AS, or as a bare name directly following the value.
  if (AtKw("AS")) {
    ReadNextToken(NameKinds, ErrSQLAliasExpected, SFieldPseudonymExpected);
    Item.Alias = FToken.Text;
    NextToken();
  } else if (HasKind(NameKinds, FToken.Kind)) {
    Item.Alias = FToken.Text;
    NextToken();
  }
  // A plain field reference keeps only its field and table names and the expression is dropped;
  // any other value keeps its expression and counts as an expression item.
  if (E->IsField()) {
    E->GetFieldName(Item.FieldName, Item.TableName);
    Item.AllFields = Item.FieldName == "*";
  } else {
    Item.IsExpression = true;
    Item.Expression = std::move(E);
  }
  FSelectItems.push_back(std::move(Item));
}

void TTolvanSQLSelect::ParseInto() { SQLGrammar->ParseSelectInto(*this); }

void TTolvanSQLSelect::ParseFrom() {
  RequireToken();
  if (!AtKw("FROM"))
    RaiseExpected(ErrSQLFromExpected, "FROM");
  // A FROM item may start with a name, a reserved word such as MEMORY, or a "(" for a derived
  // table or a parenthesised join.
  const TTokenKinds First = NameKinds | TokenKinds({tktReservedWord, tktLeftParenthesis});
  ReadNextToken(First, ErrSQLFromTableExpected, STableNameExpected);
  // Comma-separated items are kept apart in FFromItems; how they are joined is decided at build
  // time by CombineComma and the join order.
  for (;;) {
    auto Item = std::make_unique<TTolvanTableReference>();
    ParseTableReference(*Item, 0);
    FFromItems.push_back(std::move(Item));
    if (FToken.Kind != tktComma)
      return;
    ReadNextToken(First, ErrSQLNextTableExpected, STableNameExpected);
  }
}

void TTolvanSQLSelect::ParseWhere() {
  Advance();
  FWhere = ParseConditionHere();
}

void TTolvanSQLSelect::ParseGroupBy() {
  // NextToken then RequireToken makes an end of text right after GROUP report an unexpected end
  // before the missing BY is reported.
  NextToken();
  RequireToken();
  if (!AtKw("BY"))
    RaiseExpected(ErrSQLGroupByExpected, "BY");
  Advance();
  ParseFieldList(FGroupBy);
}

void TTolvanSQLSelect::ParseHaving() {
  Advance();
  FHaving = ParseConditionHere();
}

// The ORDER BY grammar is shared with other commands through ParseOrderByClause.
void TTolvanSQLSelect::ParseOrderBy() { ParseOrderByClause(*this, FOrderBy, FOrderByIndexName); }

namespace {

void ParseSortItem(TTolvanSQLCommand& C, std::vector<TTolvanSortSpecification>& Items) {
  // A sort item is a column name, a column number or a reserved word used as a name.
  if (!C.AtKind(NameKinds | TokenKinds({tktInt, tktReservedWord})))
    C.RaiseAtToken(ErrSQLSortFieldExpected, SFieldNameExpected);
  TTolvanSortSpecification S;
  if (C.Token().Kind == tktInt) {
    // Column 0 marks a number outside 1 .. Int32; the text stays for the message.
    int32_t N = 0;
    // A number outside 1 .. Int32 gets ColumnNumber 0: "ORDER BY 0" passes TokenInt32 with 0 and
    // also ends up as 0, with the text "0" kept.
    S.ColumnNumber = TokenInt32(C.Token(), N) ? N : 0;
    if (S.ColumnNumber == 0)
      S.FieldName = C.Token().Text;
    C.NextToken();
  } else {
    S.FieldName = C.Token().Text;
    C.NextToken();
    // A dot after the first name makes it the table qualifier, as in "t.f".
    if (C.Token().Kind == tktDot) {
      S.TableName = S.FieldName;
      C.ReadNextToken(NameOrKeywordKinds, ErrSQLSortFieldToken, SUnexpectedTokenAtLine);
      S.FieldName = C.Token().Text;
      C.NextToken();
    }
  }
  // ASC is the default and only skipped; NOCASE is read only after the direction, so "NOCASE DESC"
  // leaves DESC unread.
  if (C.AtWord("ASC")) {
    C.NextToken();
  } else if (C.AtWord("DESC")) {
    S.Descending = true;
    C.NextToken();
  }
  if (C.AtWord("NOCASE")) {
    S.CaseInsensitive = true;
    C.NextToken();
  }
  Items.push_back(std::move(S));
}

} // namespace

void ParseOrderByClause(TTolvanSQLCommand& C, std::vector<TTolvanSortSpecification>& Items,
                        AnsiString& IndexName) {
  // Steps past ORDER; an end of text here raises the unexpected-end error before BY is looked for.
  C.NextToken();
  if (C.Token().Kind == tktNone)
    throw ETolvanException::CreateFmt(ErrSQLUnexpectedEnd, SUnexpectedEndOfSqlCommand,
                                      C.Token().Line, C.Token().Column);
  if (!C.AtWord("BY"))
    C.RaiseExpected(ErrSQLOrderByExpected, "BY");
  C.ReadNextToken(0, ErrSQLUnexpectedEnd);
  // "ORDER BY INDEX name" takes only the index name and no sort items, and returns at once.
  if (C.AtWord("INDEX")) {
    C.ReadNextToken(NameKinds, ErrSQLOrderIndexToken, SUnexpectedTokenAtLine);
    IndexName = C.Token().Text;
    C.NextToken();
    return;
  }
  for (;;) {
    ParseSortItem(C, Items);
    if (C.Token().Kind != tktComma)
      return;
    // After a comma the next token must again be able to start a sort item.
    C.ReadNextToken(NameKinds | TokenKinds({tktInt, tktReservedWord}), ErrSQLSortItemToken,
                    SUnexpectedTokenAtLine);
  }
}

void TTolvanSQLSelect::CheckSortNumbers(std::span<const TTolvanSortSpecification> Items,
                                        int32_t Visible) {
  // The first item with column number 0 raises ErrAOOrderByFieldNo; the message gets the written
  // number minus one and the visible field count.
  for (const TTolvanSortSpecification& S : Items) {
    if (S.ColumnNumber != 0)
      continue;
    int64_t N = 0;
    // Example: "ORDER BY 0" reports field number -1, and "ORDER BY 99999999999" reports
    // 99999999998; a text that does not fit Int64 reports INT64_MAX.
    const int64_t FieldNo = TryStrToInt64(S.FieldName, N) ? N - 1 : INT64_MAX;
    throw ETolvanException::CreateFmt(ErrAOOrderByFieldNo, SInvalidOrderByFieldNumber, FieldNo,
                                      Visible);
  }
}

// --- FROM
// ---------------------------------------------------------------------------------------------

bool TTolvanSQLSelect::ParseTableReference(TTolvanTableReference& Item, int32_t Depth,
                                           bool WithJoins) {
  // False means no reference starts at this token, and the caller raises its own error.
  if (FToken.Kind == tktNone)
    return false;
  if (HasKind(NameOrKeywordKinds, FToken.Kind)) {
    ParseTable(Item);
  } else if (FToken.Kind == tktLeftParenthesis) {
    TToken Next;
    Lexer().PeekToken(Next);
    // A peek after "(" tells a derived table "(SELECT ...)" from a parenthesised join such as "(a
    // JOIN b ON ...)".
    if (IsKeyword(Next, KeywordIdOf("SELECT"))) {
      ParseDerivedTable(Item);
    } else {
      // Nesting is limited by MaxExprDepth and checked before the recursion, which raises
      // ErrExprTooDeep.
      if (Depth + 1 >= MaxExprDepth)
        throw ETolvanException::CreateFmt(ErrExprTooDeep, SExpressionTooDeeplyNested, FToken.Line,
                                          FToken.Column);
      Advance();
      if (!ParseTableReference(Item, Depth + 1))
        RaiseAtToken(ErrSQLParenthesisedReference, SFieldNameExpected);
      if (FToken.Kind == tktRightParenthesis)
        NextToken();
    }
  } else {
    return false;
  }
  // The right side of a join is read with WithJoins false, so further joins attach to the
  // left-deep tree in ParseJoins instead of nesting to the right.
  if (WithJoins)
    ParseJoins(Item, Depth);
  return true;
}

void TTolvanSQLSelect::ParseTable(TTolvanTableReference& Item) {
  // A leading MEMORY keyword is recorded and passed on to ApplyTableSource.
  const bool Memory = AtKw("MEMORY");
  if (Memory)
    Advance();
  Item.TableName = FToken.Text;
  NextToken();
  // "db.table" moves the first name into DatabaseName and takes the table name after the dot.
  if (FToken.Kind == tktDot) {
    Item.DatabaseName = Item.TableName;
    ReadNextToken(NameOrKeywordKinds, ErrSQLFromTableExpected, STableNameExpected);
    Item.TableName = FToken.Text;
    NextToken();
  }
  if (AtKw("AS")) {
    ReadNextToken(NameKinds, ErrSQLTableAliasExpected, SFieldPseudonymExpected);
    Item.Alias = FToken.Text;
    NextToken();
  } else if (HasKind(NameKinds, FToken.Kind)) {
    Item.Alias = FToken.Text;
    NextToken();
  }
  // PASSWORD must be followed by a quoted string.
  if (AtKw("PASSWORD")) {
    ReadNextToken(TokenKinds({tktQuotedString}), ErrSQLPasswordExpected, SQuotedPasswordExpected);
    Item.Password = FToken.Text;
    NextToken();
  }
  Item.Kind = trkTable;
  ApplyTableSource(Item, Memory);
}

void TTolvanSQLSelect::ApplyTableSource(TTolvanTableReference& Item, bool MemoryGiven) {
  // Where the table's data comes from is decided by the SQL grammar object, from the MEMORY
  // keyword and the query.
  SQLGrammar->ApplyTableSource(Item, MemoryGiven, Query());
}

void TTolvanSQLSelect::ParseDerivedTable(TTolvanTableReference& Item) {
  // "(" then SELECT: the statement is rebuilt from its tokens, each in the form the tokenizer
  // reads back as the same token, up to the ")" that closes the first "(".
  NextToken();
  // SQL begins with the SELECT keyword; the "(" just stepped over is not part of it.
  AnsiString SQL = FToken.Text;
  if (!NextToken())
    throw ETolvanException::CreateFmt(ErrSQLSubQueryEmpty, SErrorParsingSubquery, SQL);
  // Example: in "(SELECT a FROM (SELECT b FROM t) x)" the inner "(" raises Depth to 2 and its ")"
  // drops it to 1 and is kept, while the outer ")" drops it to 0 and is left out.
  int32_t Depth = 1;
  for (;;) {
    if (FToken.Kind == tktLeftParenthesis) {
      ++Depth;
    } else if (FToken.Kind == tktRightParenthesis && --Depth == 0) {
      break;
    }
    SQL += ' ';
    AppendTokenText(SQL, FToken);
    if (!NextToken())
      throw ETolvanException::CreateFmt(ErrSQLSubQueryUnclosed, SMissingClosingParenthesis,
                                        FToken.Line, FToken.Column);
  }
  // The position of the closing ")" is saved so that a text ending right after it reports
  // ErrSQLSubQueryEnd there.
  const int32_t Line = FToken.Line, Column = FToken.Column;
  if (!NextToken())
    throw ETolvanException::CreateFmt(ErrSQLSubQueryEnd, SMissingClosingParenthesis, Line, Column);
  TTolvanQuery& Q = Query();
  Item.Kind = trkDerivedTable;
  Item.SubQuery = std::move(SQL);
  // The derived table runs in the query's database and session and takes its in-memory setting.
  Item.DatabaseName = Q.DatabaseName();
  Item.SessionName = Q.SessionName();
  Item.InMemory = Q.InMemory();
  // The parameters are copied as they are at parse time; BuildLeaf still prefers the query's own
  // parameters whenever the query has any.
  if (Q.Params().Count() > 0) {
    Item.Params = std::make_unique<TParams>();
    Item.Params->Assign(Q.Params());
  }
  if (AtKw("AS")) {
    ReadNextToken(NameKinds, ErrSQLSubQueryAliasExpected, SFieldPseudonymExpected);
    Item.Alias = FToken.Text;
    NextToken();
  } else if (HasKind(NameKinds, FToken.Kind)) {
    Item.Alias = FToken.Text;
    NextToken();
  }
}

void TTolvanSQLSelect::ParseJoins(TTolvanTableReference& Item, int32_t Depth) {
  // Keyword records whether a join word was seen; a keyword that starts no join, such as WHERE,
  // ends the loop with the token left for the next clause.
  while (IsAnyKeyword(FToken)) {
    TTolvanJoinType Type = jtInner;
    bool Natural = false;
    bool Keyword = false;
    const TTokenKinds Word = TokenKinds({tktReservedWord});
    if (AtKw("CROSS")) {
      Type = jtCross;
      Keyword = true;
      ReadNextToken(Word, ErrSQLCrossToken, SUnexpectedTokenAtLine);
    } else {
      if (AtKw("NATURAL")) {
        Natural = Keyword = true;
        ReadNextToken(Word, ErrSQLNaturalToken, SUnexpectedTokenAtLine);
      }
      // OUTER is accepted only after INNER, LEFT, RIGHT or FULL: "NATURAL LEFT OUTER JOIN" reads
      // all four words, while "OUTER JOIN" alone stops at OUTER.
      bool Kind = true;
      if (AtKw("INNER")) {
        ReadNextToken(Word, ErrSQLInnerToken, SUnexpectedTokenAtLine);
      } else if (AtKw("LEFT")) {
        Type = jtLeftOuter;
        ReadNextToken(Word, ErrSQLLeftToken, SUnexpectedTokenAtLine);
      } else if (AtKw("RIGHT")) {
        Type = jtRightOuter;
        ReadNextToken(Word, ErrSQLRightToken, SUnexpectedTokenAtLine);
      } else if (AtKw("FULL")) {
        Type = jtFullOuter;
        ReadNextToken(Word, ErrSQLFullToken, SUnexpectedTokenAtLine);
      } else {
        Kind = false;
      }
      Keyword = Keyword || Kind;
      if (Kind && AtKw("OUTER"))
        ReadNextToken(Word, ErrSQLOuterToken, SUnexpectedTokenAtLine);
    }
    if (!AtKw("JOIN")) {
      // Join words without JOIN, as in "LEFT t", raise ErrSQLJoinExpected, while no join word at
      // all just ends the joins.
      if (!Keyword)
        return;
      RaiseExpected(ErrSQLJoinExpected, "JOIN");
    }
    Advance();
    auto Right = std::make_unique<TTolvanTableReference>();
    // The right side is a single table, derived table or parenthesised reference, without joins of
    // its own.
    if (!ParseTableReference(*Right, Depth, false))
      RaiseAtToken(ErrSQLJoinTableExpected, STableNameExpected);
    std::unique_ptr<TStringList> Using;
    std::unique_ptr<TTolvanExpression> On;
    // A join may take ON, USING, or neither; its pairs may then still come from WHERE when it is
    // built.
    if (AtKw("ON")) {
      Advance();
      On = ParseConditionHere();
    } else if (AtKw("USING")) {
      NextToken();
      RequireToken();
      if (FToken.Kind != tktLeftParenthesis)
        RaiseExpected(ErrSQLUsingParenthesis, "(");
      Advance();
      ParseFieldNames(Using);
      if (FToken.Kind == tktRightParenthesis)
        NextToken();
    }
    // The finished join replaces Item, whose previous contents become its left side.
    Item.MakeJoin(std::move(Right), Type, Natural, std::move(Using), std::move(On));
    // The loop goes on only while the next token is a join word.
    if (!(AtKw("CROSS") || AtKw("NATURAL") || AtKw("INNER") || AtKw("LEFT") || AtKw("RIGHT") ||
          AtKw("FULL") || AtKw("OUTER") || AtKw("JOIN")))
      return;
  }
}

// --- BuildAlgebra
// ---------------------------------------------------------------------------------------

struct TTolvanSQLSelect::TBuild {
  // The query whose parameters and database each leaf of the build takes.
  TTolvanQuery& Query;
  // The working copy of WHERE: join pairs and pushed conjuncts leave it.
  std::unique_ptr<TTolvanExpression> Where;
};

bool TTolvanSQLSelect::NeedsGrouping() {
  // HAVING without GROUP BY tests the whole input as one group.
  if (FGroupBy.Count() > 0 || (FHaving && !FHaving->IsEmpty()))
    return true;
  if (FSelectStar)
    return false;
  for (TTolvanSelectListItem& I : FSelectItems)
    if (I.Expression && I.Expression->HasAggregate())
      return true;
  return false;
}

std::unique_ptr<TTolvanAO> TTolvanSQLSelect::BuildLeaf(TBuild& B,
                                                       const TTolvanTableReference& Item) {
  // A derived table takes the query's parameters as they are now: a tree built again later
  // sees the values of that time, not those of the parse.
  const TParams* Params = B.Query.Params().Count() > 0 ? &B.Query.Params() : Item.Params.get();
  const AnsiString& Database =
      Item.DatabaseName.empty() ? B.Query.DatabaseName() : Item.DatabaseName;
  auto Leaf = std::make_unique<TTolvanAOTable>(Database, Item.SessionName, Item.TableName,
                                               Item.Alias, Item.SubQuery, Params, Item.InMemory,
                                               FRequestLive, Item.Password);
  Leaf->SetSubQueryConditionsToSource(FChangeTarget);
  return Leaf;
}

std::unique_ptr<TTolvanAO> TTolvanSQLSelect::BuildJoin(TBuild& B, const TTolvanTableReference& Item,
                                                       bool NullSupplying) {
  // NullSupplying is set below each side an outer join may fill with nulls, and it stays set for
  // everything nested inside that side.
  const TTolvanJoinType Type = Item.JoinType;
  // Each side that an outer join may fill with nulls keeps WHERE out of its own joins: WHERE
  // applies after the outer join.
  std::unique_ptr<TTolvanAO> Left =
      BuildFrom(B, *Item.LeftItem, NullSupplying || Type == jtRightOuter || Type == jtFullOuter);
  std::unique_ptr<TTolvanAO> Right =
      BuildFrom(B, *Item.RightItem, NullSupplying || Type == jtLeftOuter || Type == jtFullOuter);
  return CombineJoin(B, Item, std::move(Left), std::move(Right), NullSupplying);
}

std::unique_ptr<TTolvanAO> TTolvanSQLSelect::CombineJoin(TBuild& B,
                                                         const TTolvanTableReference& Item,
                                                         std::unique_ptr<TTolvanAO> Left,
                                                         std::unique_ptr<TTolvanAO> Right,
                                                         bool NullSupplying) {
  // Natural and cross joins take no pairs here; the natural flag is handed on to TTolvanAOJoin.
  const TTolvanJoinType Type = Item.JoinType;
  const bool Outer = Type == jtLeftOuter || Type == jtRightOuter || Type == jtFullOuter;
  std::unique_ptr<TTolvanExpression> On = CloneOrNil(Item.OnCondition.get());
  std::vector<TTolvanSelectListItem> First, Second;
  if (!Item.Natural && Type != jtCross) {
    // USING columns give one pair per column, each side qualified by its own reference's name.
    if (Item.UsingColumns) {
      for (int32_t I = 0; I < Item.UsingColumns->Count(); ++I) {
        const AnsiString& Column = Item.UsingColumns->Strings(I);
        TTolvanSelectListItem L, R;
        L.TableName = Item.LeftItem->QualifierName();
        L.FieldName = Column;
        R.TableName = Item.RightItem->QualifierName();
        R.FieldName = Column;
        First.push_back(std::move(L));
        Second.push_back(std::move(R));
      }
    } else {
      if (On)
        On->ExtractJoinFields(Left.get(), Right.get(), First, Second);
      // WHERE pairs are taken only for an inner join that no outer join can fill with nulls; the
      // pairs leave the WHERE working copy.
      if (Type == jtInner && !NullSupplying && B.Where)
        B.Where->ExtractJoinFields(Left.get(), Right.get(), First, Second);
    }
  }
  TTolvanFields LeftFields = ToFields(First);
  TTolvanFields RightFields = ToFields(Second);
  // Without pairs the join gets nil field lists instead of empty ones.
  const bool HasPairs = LeftFields.Count() > 0;
  auto Join = std::make_unique<TTolvanAOJoin>(std::move(Left), std::move(Right), Type, Item.Natural,
                                              HasPairs ? &LeftFields : nullptr,
                                              HasPairs ? &RightFields : nullptr);
  if (On && !On->IsEmpty()) {
    // An outer join's ON decides which rows match; pushed like WHERE it would drop rows of the
    // preserved side or the null-extended ones.
    if (Outer)
      Join->SetMatchCondition(std::move(On));
    else
      On->PushConditionsToAO(Join.get(), false);
    // An outer ON has been moved into the join and is nil here; an inner ON with a part the join
    // could not take raises ErrSQLSearchConditionNotApplicable.
    if (On && !On->IsEmpty())
      throw ETolvanException::Create(ErrSQLSearchConditionNotApplicable,
                                     SSearchConditionNotApplicable);
  }
  return Join;
}

std::unique_ptr<TTolvanAO> TTolvanSQLSelect::CombineComma(TBuild& B,
                                                          std::unique_ptr<TTolvanAO> Tree,
                                                          std::unique_ptr<TTolvanAO> Next) {
  // Comma-separated FROM items join on pairs found in WHERE, and become a cross join when WHERE
  // gives none.
  std::vector<TTolvanSelectListItem> First, Second;
  if (B.Where)
    B.Where->ExtractJoinFields(Tree.get(), Next.get(), First, Second);
  TTolvanFields LeftFields = ToFields(First);
  TTolvanFields RightFields = ToFields(Second);
  const bool HasPairs = LeftFields.Count() > 0;
  return std::make_unique<TTolvanAOJoin>(
      std::move(Tree), std::move(Next), HasPairs ? jtInner : jtCross, false,
      HasPairs ? &LeftFields : nullptr, HasPairs ? &RightFields : nullptr);
}

std::unique_ptr<TTolvanAO> TTolvanSQLSelect::BuildFrom(TBuild& B, const TTolvanTableReference& Item,
                                                       bool NullSupplying) {
  // A run join goes to BuildRun as a run of one, which collects its whole run of inner joins.
  if (IsRunJoin(Item)) {
    const TTolvanTableReference* const One[] = {&Item};
    return BuildRun(B, One, NullSupplying);
  }
  if (Item.Kind == trkJoin)
    return BuildJoin(B, Item, NullSupplying);
  return BuildLeaf(B, Item);
}

// --- runs of inner joins -------------------------------------------------------------------------

struct TTolvanSQLSelect::TRun {
  // The inputs in written order, and their operators until the run takes them.
  std::vector<const TTolvanTableReference*> Inputs;
  std::vector<std::unique_ptr<TTolvanAO>> Operators;
  // An inner join of the run and the written positions of its first and past-last inputs.
  struct TJoin {
    // First and Last index Inputs, Last being one past the join's last input.
    const TTolvanTableReference* Item;
    size_t First;
    size_t Last;
  };
  std::vector<TJoin> Joins;

  // Collect flattens a run in written order and records every join after its inputs: "(a JOIN b)
  // JOIN c" gives inputs a, b, c and joins (0, 2), then (0, 3).
  void Collect(const TTolvanTableReference& Item) {
    if (!IsRunJoin(Item)) {
      Inputs.push_back(&Item);
      return;
    }
    const size_t First = Inputs.size();
    Collect(*Item.LeftItem);
    Collect(*Item.RightItem);
    Joins.push_back({&Item, First, Inputs.size()});
  }
};

std::unique_ptr<TTolvanAO>
TTolvanSQLSelect::BuildRun(TBuild& B, std::span<const TTolvanTableReference* const> Items,
                           bool NullSupplying) {
  // Items is either the FROM list or one run join; the runs of all its items share one list of
  // inputs, so comma items may be reordered together.
  TRun Run;
  for (const TTolvanTableReference* Item : Items)
    Run.Collect(*Item);
  // Each input, a table, a derived table or a join outside the run, is built first, so its size
  // can be estimated before the order is chosen.
  for (const TTolvanTableReference* Input : Run.Inputs)
    Run.Operators.push_back(BuildFrom(B, *Input, NullSupplying));
  const std::vector<int32_t> Order = ReorderedRun(B, Run, NullSupplying);
  if (!Order.empty())
    return BuildRunInOrder(B, Run, Order, NullSupplying);
  // Next counts through Operators in the order Collect filled it, since BuildRunAsWritten walks
  // left before right, just as Collect does.
  size_t Next = 0;
  std::unique_ptr<TTolvanAO> Tree = BuildRunAsWritten(B, Run, *Items[0], Next, NullSupplying);
  for (size_t I = 1; I < Items.size(); ++I)
    Tree =
        CombineComma(B, std::move(Tree), BuildRunAsWritten(B, Run, *Items[I], Next, NullSupplying));
  return Tree;
}

std::unique_ptr<TTolvanAO> TTolvanSQLSelect::BuildRunAsWritten(TBuild& B, TRun& Run,
                                                               const TTolvanTableReference& Item,
                                                               size_t& Next, bool NullSupplying) {
  if (!IsRunJoin(Item))
    return std::move(Run.Operators[Next++]);
  std::unique_ptr<TTolvanAO> Left = BuildRunAsWritten(B, Run, *Item.LeftItem, Next, NullSupplying);
  std::unique_ptr<TTolvanAO> Right =
      BuildRunAsWritten(B, Run, *Item.RightItem, Next, NullSupplying);
  return CombineJoin(B, Item, std::move(Left), std::move(Right), NullSupplying);
}

std::vector<int32_t> TTolvanSQLSelect::ReorderedRun(TBuild& B, TRun& Run, bool NullSupplying) {
  const size_t Count = Run.Inputs.size();
  // Two inputs join the same way in either order.
  if (Count < 3)
    return {};
  std::vector<IExprRowSource*> Sources;
  std::vector<int64_t> Sizes;
  for (const std::unique_ptr<TTolvanAO>& Operator : Run.Operators) {
    Sources.push_back(Operator.get());
    Sizes.push_back(EstimatedRows(*Operator));
  }
  TTolvanJoinRunGraph Graph;
  for (const TRun::TJoin& J : Run.Joins)
    CollectJoinEdges(J.Item->OnCondition.get(), Sources, Graph);
  // Pairs in WHERE link inputs only where no outer join above can fill them with nulls.
  if (!NullSupplying)
    CollectJoinEdges(B.Where.get(), Sources, Graph);
  // A graph the collection marks ambiguous, or a written order that WrittenOrderConnected accepts,
  // keeps the written order.
  if (Graph.Ambiguous || WrittenOrderConnected(Count, Graph.Edges))
    return {};
  // An ON naming a column outside its join is refused where the join is built as written.
  for (const TRun::TJoin& J : Run.Joins)
    if (J.Item->OnCondition && !ConditionWithin(*J.Item->OnCondition, Sources, J.First, J.Last))
      return {};
  std::vector<int32_t> Order = ChooseJoinOrder(Sizes, Graph.Edges);
  // A chosen order identical to the written one is answered as empty, so the build as written is
  // used.
  for (size_t I = 0; I < Count; ++I)
    if (Order[I] != int32_t(I))
      return Order;
  return {};
}

std::unique_ptr<TTolvanAO> TTolvanSQLSelect::BuildRunInOrder(TBuild& B, TRun& Run,
                                                             std::span<const int32_t> Order,
                                                             bool NullSupplying) {
  // For inner joins ON and WHERE keep the same rows: every ON of the run may give the pairs of
  // any join in it, and its remainder goes where its columns are.
  std::vector<std::unique_ptr<TTolvanExpression>> Ons;
  for (const TRun::TJoin& J : Run.Joins)
    if (std::unique_ptr<TTolvanExpression> On = CloneOrNil(J.Item->OnCondition.get()))
      Ons.push_back(std::move(On));
  // The operators' addresses in written order are taken before the loop moves the operators out,
  // and are given to the finished join.
  std::vector<TTolvanAO*> Written;
  for (const std::unique_ptr<TTolvanAO>& Operator : Run.Operators)
    Written.push_back(Operator.get());
  std::unique_ptr<TTolvanAO> Tree = std::move(Run.Operators[size_t(Order[0])]);
  // Each step joins the tree built so far to the next input, on the pairs that any ON or WHERE
  // gives between the two; without pairs the step is a cross join.
  for (size_t K = 1; K < Order.size(); ++K) {
    std::unique_ptr<TTolvanAO> Next = std::move(Run.Operators[size_t(Order[K])]);
    std::vector<TTolvanSelectListItem> First, Second;
    for (std::unique_ptr<TTolvanExpression>& On : Ons)
      On->ExtractJoinFields(Tree.get(), Next.get(), First, Second);
    if (!NullSupplying && B.Where)
      B.Where->ExtractJoinFields(Tree.get(), Next.get(), First, Second);
    TTolvanFields LeftFields = ToFields(First);
    TTolvanFields RightFields = ToFields(Second);
    const bool HasPairs = LeftFields.Count() > 0;
    Tree = std::make_unique<TTolvanAOJoin>(
        std::move(Tree), std::move(Next), HasPairs ? jtInner : jtCross, false,
        HasPairs ? &LeftFields : nullptr, HasPairs ? &RightFields : nullptr);
  }
  // Order has at least three entries here, so the loop has run and Tree is a TTolvanAOJoin.
  static_cast<TTolvanAOJoin&>(*Tree).KeepWrittenOrder(std::move(Written));
  // What remains of each ON after its pairs is pushed to the whole tree; any part no operator
  // takes raises ErrSQLSearchConditionNotApplicable.
  for (std::unique_ptr<TTolvanExpression>& On : Ons) {
    On->PushConditionsToAO(Tree.get(), false);
    if (!On->IsEmpty())
      throw ETolvanException::Create(ErrSQLSearchConditionNotApplicable,
                                     SSearchConditionNotApplicable);
  }
  return Tree;
}

// The build consumes its condition. A parse built only once gives its own away, which saves
// copying a long one (an IN list of many thousand values); a later build of the same parse
// would have no condition, so it is refused instead of answering without one.
std::unique_ptr<TTolvanExpression> TTolvanSQLSelect::WhereForBuild() {
  // A second build of a parse whose WHERE was given away raises ErrSQLNilTempObject.
  if (FWhereSpent)
    throw ETolvanException::Create(ErrSQLNilTempObject, SNilPointerOccurred);
  // Without spending, or with no condition at all, the build gets a copy and FWhere stays.
  if (!FSpendParse || !FWhere || FWhere->IsEmpty())
    return CloneOrNil(FWhere.get());
  FWhereSpent = true;
  return std::move(FWhere);
}

std::unique_ptr<TTolvanAO> TTolvanSQLSelect::BuildAlgebra(TTolvanQuery& Query) {
  // WHERE is taken first, so the join building below can remove pairs from the working copy.
  TBuild B{Query, WhereForBuild()};
  // A statement with no FROM items raises ErrSQLFromTableExpected.
  if (FFromItems.empty())
    throw ETolvanException::CreateFmt(ErrSQLFromTableExpected, STableNameExpected, "", 0, 0);
  std::vector<const TTolvanTableReference*> From;
  for (const std::unique_ptr<TTolvanTableReference>& Item : FFromItems)
    From.push_back(Item.get());
  // The top level is never null-supplying, so every inner join here may take pairs from WHERE.
  std::unique_ptr<TTolvanAO> Tree = BuildRun(B, From, false);
  const bool Grouping = NeedsGrouping();
  // The rest of WHERE is pushed before grouping, so its conditions filter rows below any group.
  if (B.Where)
    B.Where->PushConditionsToAO(Tree.get(), false);
  if (Grouping)
    Tree = std::make_unique<TTolvanAOGroupBy>(std::move(Tree), &FGroupBy);
  // Any count TOP parsed passes this test, since TokenInt32 only gives 0 or more.
  if (FTopRowCount >= 0)
    Tree->SetTop(FTopStartRow, FTopRowCount);
  std::vector<TTolvanSelectListItem> Items;
  if (!FSelectStar) {
    Items.reserve(FSelectItems.size());
    for (const TTolvanSelectListItem& I : FSelectItems)
      Items.push_back(CopySelectListItem(I));
  }
  // The last index of the list is passed, -1 for SELECT *, where the list stays empty.
  Tree->SetSelectList(Items, FSelectStar ? -1 : int32_t(Items.size()) - 1, FDistinct);
  if (FHaving && !FHaving->IsEmpty()) {
    std::unique_ptr<TTolvanExpression> Having = FHaving->Clone();
    // HAVING is pushed with true and after the select list, against the grouped rows.
    Having->PushConditionsToAO(Tree.get(), true);
    if (!Having->IsEmpty())
      throw ETolvanException::Create(ErrSQLSearchConditionNotApplicable,
                                     SSearchConditionNotApplicable);
  }
  if (!FOrderBy.empty()) {
    // Sort numbers are checked against the visible fields of the built tree.
    CheckSortNumbers(FOrderBy, Tree->VisibleFields().Count());
    Tree->SetOrderBy(FOrderBy, "");
  } else if (!FOrderByIndexName.empty()) {
    Tree->SetOrderBy({}, FOrderByIndexName);
  }
  if (B.Where) {
    // What the first push left of WHERE is tried again once the select list and ordering are set;
    // a part still untaken raises ErrSQLSearchConditionNotApplicable.
    B.Where->PushConditionsToAO(Tree.get(), false);
    if (!B.Where->IsEmpty())
      throw ETolvanException::Create(ErrSQLSearchConditionNotApplicable,
                                     SSearchConditionNotApplicable);
  }
  return Tree;
}

} // namespace tolvan
