/*
 * Checks the expression parser by parsing condition and value texts, then comparing the result
 * with an expected tree dump, error message, node field or token list. TParserFixture builds fake
 * expression services, installs them through a scope, and defines a few typed named parameters.
 * Its Run method lexes a text, parses it with ParseCondition or ParseValue, and returns the dump,
 * "nil" or the exception's message. Tests that depend on the release build a TSelectedRelease
 * inside each loop pass, and Is390 and Release() read that selection. The other tests check cost
 * limits, depth limits, integer lists, options, parameters, sub-query text, handle cleanup and
 * type names.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/TolvanExcept.h"
#include "foundation/TolvanTypesRoutines.h"
#include "schema/TolvanSQLParams.h"
#include "schema/expr/TolvanExprDump.h"
#include "schema/expr/TolvanExprFunctions.h"
#include "schema/expr/TolvanExprParser.h"
#include "tests/foundation/TestSupport.h"
#include "tests/schema/support/FakeExprServices.h"
#include "tests/schema/support/SelectedRelease.h"

namespace tolvan::test {
namespace {

// Selects which parser entry point Run calls: ParseCondition for gCondition, ParseValue for
// gValue.
enum TGrammar { gCondition, gValue };

// One row of the Table test; the rows come from parser_cases.inc, which is included into a vector
// there.
struct TParse {
  TGrammar Grammar;
  std::string Text;
  std::string Expected;      // the dump, "nil", or the full message of the raise
  std::string Expected390{}; // the same in release 3.90; empty: as in 4.00
};

struct TParserFixture {
  // Services is declared before Scope, so it is already constructed when its address is passed to
  // Scope.
  TParserFixture() : Scope(&Services) {
    // Registers table t, field f as auto-increment, the pair that the LASTAUTOINC texts in these
    // tests name.
    Services.SetAutoInc("t", "f", tftAutoInc, 1);
    // Appends a parameter, names it and clears it to type T, then returns a reference so the
    // caller can chain a value setter onto it.
    auto Add = [&](const char* Name, TTolvanValueType T) -> TTolvanSQLParam& {
      TTolvanSQLParam& P = Params.Add();
      P.SetName(Name);
      P.Clear(T);
      return P;
    };
    Add("s", tvtString).SetAsString("ab*");
    Add("n", tvtInteger).SetAsLargeInt(7);
    Add("b", tvtLogical).SetAsBoolean(true);
    Add("d", tvtDate).SetAsDate(45000);
    // "my p" gets a type but no value; the sub-query test reaches it through the quoted forms :`my
    // p` and :"my p".
    Add("my p", tvtInteger);
  }

  // With WithParams false the lexer gets no parameter list, which is how
  // ParameterWithoutValueRaises triggers its 30358 message.
  std::string Run(TGrammar Grammar, std::string_view Text, bool WithParams = true,
                  TTolvanExprParserOptions Options = {}) {
    try {
      TTolvanLexer Lexer(Text, WithParams ? &Params : nullptr);
      // Each test here calls NextStatement on the lexer before constructing a parser over it.
      Lexer.NextStatement();
      TTolvanExprParser Parser(Lexer, Options);
      TTolvanExprNodePtr Node =
          Grammar == gCondition ? Parser.ParseCondition() : Parser.ParseValue();
      // This is set only when parsing returns normally, so after a raise LastAttempts keeps the
      // previous parse's count.
      LastAttempts = Parser.AttemptCount();
      return Node ? DumpExprTree(Node.get()) : "nil";
    } catch (const ETolvanException& E) {
      return E.Message();
    }
  }

  TFakeExprServices Services;
  TScopedExprServices Scope;
  TTolvanSQLParams Params;
  int64_t LastAttempts = 0;
};

// Every row runs under both releases.
TEST(ExprParser, Table) {
  // One fixture serves every release and row, so any parameter or service state carries over
  // between rows.
  TParserFixture F;
  const std::vector<TParse> Cases = {
#include "fixtures/parser_cases.inc"
  };
  for (TTolvanReleaseId R : TestedReleases) {
    TSelectedRelease Selected(R);
    for (const TParse& C : Cases)
      EXPECT_EQ(F.Run(C.Grammar, C.Text),
                Is390() && !C.Expected390.empty() ? C.Expected390 : C.Expected)
          << C.Text << " (" << Release().Name << ")";
  }
}

// The LASTAUTOINC node carries what the target binding needs: the expression's database and
// session, the table and field, and the in-memory flag of the expression or the MEMORY keyword.
// Only 4.00 names a database in the call.
TEST(ExprParser, LastAutoIncTarget) {
  TParserFixture F;
  // Adds "select" as a table so that a keyword can be tested as the table name after MEMORY.
  F.Services.SetAutoInc("select", "f", tftAutoInc, 1);
  struct TRow {
    const char* Text;
    bool InMemory;      // the expression's flag
    const char* Target; // "database session table.field memory|disk", or the raise's code
    const char* Target390 = nullptr;
  };
  const TRow Rows[] = {
      {"LASTAUTOINC(t, f)", false, "db0 s0 t.f disk"},
      {"LASTAUTOINC(t, f)", true, "db0 s0 t.f memory"},
      {"LASTAUTOINC(MEMORY t, f)", false, "db0 s0 t.f memory"},
      {"LASTAUTOINC(MEMORY select, [f])", false, "db0 s0 select.f memory"},
      {"LASTAUTOINC(db t, f)", false, "db s0 t.f disk", "30334"},
      {"LASTAUTOINC(MEMORY db t, f)", false, "db s0 t.f memory", "30334"},
  };
  // Each row reads its options afresh, so the InMemory flag of one row never leaks into the next.
  for (TTolvanReleaseId R : TestedReleases) {
    TSelectedRelease Selected(R);
    for (const TRow& Row : Rows) {
      TTolvanExprParserOptions Options;
      Options.DatabaseName = "db0";
      Options.SessionName = "s0";
      Options.InMemory = Row.InMemory;
      std::string Got;
      try {
        TTolvanLexer Lexer(Row.Text, nullptr);
        Lexer.NextStatement();
        TTolvanExprParser Parser(Lexer, Options);
        TTolvanExprNodePtr Node = Parser.ParseValue();
        ASSERT_TRUE(Node) << Row.Text;
        ASSERT_EQ(Node->Kind(), enkSystem) << Row.Text;
        // This cast is valid only because the line above asserted the enkSystem kind.
        const auto& S = static_cast<const TTolvanExprNodeSystem&>(*Node);
        EXPECT_EQ(S.Operator(), eoLastAutoInc);
        Got = S.DatabaseName() + " " + S.SessionName() + " " + S.TableName() + "." + S.FieldName() +
              (S.InMemory() ? " memory" : " disk");
      } catch (const ETolvanException& E) {
        // On a raise only the native code is kept, so the "30334" targets compare the error code
        // alone.
        Got = std::to_string(E.NativeError());
      }
      EXPECT_EQ(Got, Is390() && Row.Target390 ? Row.Target390 : Row.Target)
          << Row.Text << " (" << Release().Name << ")";
    }
  }
}

// Builds Depth copies of Open, then Inner, then Depth copies of Close; for example Nest(2, "(",
// "1", ")") gives "((1))".
std::string Nest(int Depth, const std::string& Open, const std::string& Inner,
                 const std::string& Close) {
  std::string S;
  for (int I = 0; I < Depth; ++I)
    S += Open;
  S += Inner;
  for (int I = 0; I < Depth; ++I)
    S += Close;
  return S;
}

// Each shape is parsed at depths 5 to 40 with an attempt budget of 20 * Depth * Depth, which at
// depth 40 is 32000. At depth 300 it must raise 30072.
TEST(ExprParser, NestingCostsNoMoreThanTheSquareOfTheDepth) {
  TParserFixture F;
  struct TShape {
    TGrammar Grammar;
    std::string Prefix, Open, Inner, Close;
  } Shapes[] = {{gValue, "", "(", "'a'", ")"},
                {gValue, "", "UPPER(", "'a'", ")"},
                {gCondition, "x = ", "(", "1", ")"}};
  for (const TShape& S : Shapes) {
    for (int Depth : {5, 10, 20, 40}) {
      const std::string Text = S.Prefix + Nest(Depth, S.Open, S.Inner, S.Close);
      const std::string Dump = F.Run(S.Grammar, Text);
      // Run returns the message on a raise, so the absence of "Native error" means the parse
      // succeeded.
      EXPECT_EQ(Dump.find("Native error"), std::string::npos) << Text << " " << Dump;
      EXPECT_LE(F.LastAttempts, 20 * Depth * Depth) << Text;
    }
    const std::string Deep = F.Run(S.Grammar, S.Prefix + Nest(300, S.Open, S.Inner, S.Close));
    EXPECT_NE(Deep.find("Expression is too deeply nested at line 1, column "), std::string::npos)
        << Deep;
    EXPECT_NE(Deep.find("Native error: 30072"), std::string::npos) << Deep;
  }
  // A long operator chain is as deep as its length.
  std::string Chain = "1";
  for (int I = 0; I < 300; ++I)
    Chain += " * 1";
  EXPECT_NE(F.Run(gValue, Chain).find("30072"), std::string::npos);
  // Deeply nested conditions too.
  EXPECT_NE(F.Run(gCondition, Nest(300, "(", "a = 1", ")")).find("30072"), std::string::npos);
}

// Unlike the 300-long "*" chain, 5000 OR terms must parse into a single eoOr node with 5000
// children, so the chain does not count against the depth limit.
TEST(ExprParser, LongOrChainIsOneNode) {
  TParserFixture F;
  std::string Text = "a = 0";
  for (int I = 1; I < 5000; ++I)
    Text += " OR a = " + std::to_string(I);
  TTolvanLexer Lexer(Text, nullptr);
  Lexer.NextStatement();
  TTolvanExprParserOptions Options;
  TTolvanExprParser Parser(Lexer, Options);
  TTolvanExprNodePtr Node = Parser.ParseCondition();
  ASSERT_TRUE(Node);
  EXPECT_EQ(Node->Operator(), eoOr);
  EXPECT_EQ(Node->ChildCount(), 5000);
}

// A list of integer literals long enough is held as values rather than nodes. Written with "+"
// before its last member, the same list is parsed member by member into nodes: the two must dump
// alike (also as copies) and answer alike for every tested value, NOT IN too.
TEST(ExprParser, IntegerListsHeldAsValuesAnswerAsTheirNodes) {
  TParserFixture F;
  // Parses Text and checks that a clone dumps the same as the original. It then evaluates twice
  // and returns one word per evaluation. On a raise it clears Dump and returns the message, so an
  // error form is equal only to one that raises the same message.
  auto Answer = [&](const std::string& Text, std::string& Dump) {
    try {
      TTolvanLexer Lexer(Text, &F.Params);
      Lexer.NextStatement();
      TTolvanExprParserOptions Options;
      TTolvanExprParser Parser(Lexer, Options);
      TTolvanExprNodePtr Node = Parser.ParseCondition();
      Dump = DumpExprTree(Node.get());
      EXPECT_EQ(DumpExprTree(Node->Clone().get()), Dump) << Text;
      std::string Out;
      for (int Row = 0; Row < 2; ++Row) { // the first evaluation builds the hashed set
        const TTolvanVariant& V = Node->GetValue();
        Out += V.IsNull() ? "null " : V.GetAsBoolean() ? "true " : "false ";
      }
      return Out;
    } catch (const ETolvanException& E) {
      Dump.clear();
      return std::string(E.Message());
    }
  };
  std::vector<std::string> Counts;
  for (int Count : {1, 15, 16, 17, 40}) {
    std::string List;
    for (int I = 1; I <= Count; ++I)
      List += (I > 1 ? ", " : "") + std::to_string(I * 3 % 50);
    Counts.push_back(List);
  }
  const std::vector<std::string> Lists = {
      Counts[0], Counts[1], Counts[2], Counts[3], Counts[4],
      Counts[4] + ", 9223372036854775807, 0, 0, $1F",
      Counts[4] + ", -7, 8",                 // a negative member keeps the nodes
      Counts[4] + ", 1.5, 8",                // so does a float
      Counts[4] + ", NULL, 8",               // and a null
      Counts[4] + ", :n, 8",                 // and a parameter among constants
      Counts[4] + ", 2 * 3, 8",              // and an expression
      Counts[4] + ", 12a, 8",                // an integer that does not convert raises
      Counts[4] + ", 9223372036854775808, 8", // so does one too large
  };
  const char* Tested[] = {"3",     "4",      "7",   "31",   "9223372036854775807",
                          "3.0",   "3.5",    "1.5", "NULL", "-7",
                          "'3'",   "'abc'",  ":n",  ":s",   "(1 = 1)"};
  for (const std::string& List : Lists) {
    // Inserts "+" before the last member, so "3, 6, 9" becomes "3, 6, +9" and a single "3" becomes
    // "+3"; per the comment above, this makes the list parse member by member into nodes.
    const size_t Last = List.rfind(", ");
    const std::string AsNodes =
        Last == std::string::npos ? "+" + List : List.substr(0, Last + 2) + "+" + List.substr(Last + 2);
    for (const char* Value : Tested)
      for (const char* Op : {" IN (", " NOT IN ("}) {
        std::string Dump, NodeDump;
        const std::string Text = std::string(Value) + Op + List + ")";
        const std::string Got = Answer(Text, Dump);
        // Both the evaluation results and the dumps of the two forms must agree.
        EXPECT_EQ(Got, Answer(std::string(Value) + Op + AsNodes + ")", NodeDump)) << Text;
        EXPECT_EQ(Dump, NodeDump) << Text;
      }
  }
}

TEST(ExprParser, OptionsReachTheNodes) {
  TParserFixture F;
  TTolvanExprParserOptions Options;
  // The expected dumps show a trailing '*' stripped and marked [p] on "=", in a constant or a
  // parameter (:s holds "ab*"). Text without '*' keeps a plain "=", and LIKE is marked [p].
  Options.PartialCompare = true;
  Options.CaseInsensitive = false;
  Options.KeepNullCodes = false;
  const std::pair<std::string, std::string> Cases[] = {
      {"name = 'Jo*'", "(=[p] (FIELD[i] name) (CONST[i] STRING 'Jo'))"},
      {"name = :s", "(=[p] (FIELD[i] name) (PARAM[i] :s STRING 'ab'))"},
      {"name = 'Jo'", "(= (FIELD[i] name) (CONST[i] STRING 'Jo'))"},
      {"name LIKE 'J%'", "(LIKE[p] (FIELD[i] name) (CONST[i] STRING 'J%'))"},
  };
  for (const auto& [Text, Expected] : Cases)
    EXPECT_EQ(F.Run(gCondition, Text, true, Options), Expected) << Text;
}

TEST(ExprParser, ParameterWithoutValueRaises) {
  TParserFixture F;
  // The expected message takes the name after ':', so "a = :n" expects the parameter 'n'.
  for (const char* Text : {"a = :n", ":b", "d = :d"})
    EXPECT_EQ(F.Run(gCondition, Text, false), std::string("Value for parameter '") +
                                                  (std::strchr(Text, ':') + 1) +
                                                  "' not found - Native error: 30358")
        << Text;
}

// The rebuilt text of a sub-query must tokenize to the tokens it was built from.
TEST(ExprParser, SubQueryTextKeepsItsTokens) {
  TParserFixture F;
  // A fixed seed makes the 200 random rounds repeat identically on each run.
  std::mt19937 Random(18);
  // The pieces mix quoted identifiers with doubled closing characters, quoted parameter names,
  // strings with doubled quotes, hex and decimal forms, the keyword select, and empty quoted
  // forms.
  const std::vector<std::string> Pieces = {"a",
                                           "[x]]y]",
                                           "`b``c`",
                                           "[with blank]",
                                           ":`my p`",
                                           ":n",
                                           "'it''s'",
                                           "\"q\"\"d\"",
                                           "1.5",
                                           "t.c",
                                           "=",
                                           "<>",
                                           "(",
                                           ")",
                                           ",",
                                           "*",
                                           ".",
                                           "1",
                                           ".5",
                                           "$1E",
                                           "$FFFFFFFFFFFFFFFF",
                                           ":\"my p\"",
                                           "select",
                                           "[]",
                                           "''",
                                           "`x y`"};
  for (int Round = 0; Round < 200; ++Round) {
    std::string Inner = "SELECT";
    int Open = 0;
    const int Length = 1 + int(Random() % 12);
    for (int I = 0; I < Length; ++I) {
      std::string P = Pieces[Random() % Pieces.size()];
      // A ")" with nothing open becomes "a", and the loop after this one closes any groups still
      // open, so the parentheses always balance.
      if (P == ")" && Open == 0)
        P = "a";
      Open += P == "(" ? 1 : P == ")" ? -1 : 0;
      Inner += " " + P;
    }
    while (Open-- > 0)
      Inner += " )";
    // Wrapping the text in parentheses makes ParseValue return the sub-query node that the cast
    // below relies on; the assert only checks that a node was returned.
    TTolvanLexer Lexer("(" + Inner + ")", &F.Params);
    Lexer.NextStatement();
    TTolvanExprParserOptions Options;
    TTolvanExprParser Parser(Lexer, Options);
    TTolvanExprNodePtr Node = Parser.ParseValue();
    ASSERT_TRUE(Node) << Inner;
    const AnsiString SQL = static_cast<TTolvanExprNodeSubQuery&>(*Node).SQL();
    // The original and rebuilt texts are lexed separately, and their tokens are compared by count,
    // then kind and text at each position.
    TTolvanLexer Original(Inner, &F.Params), Rebuilt(SQL, &F.Params);
    ASSERT_TRUE(Original.NextStatement());
    ASSERT_TRUE(Rebuilt.NextStatement()) << SQL;
    ASSERT_EQ(Original.TokenCount(), Rebuilt.TokenCount()) << Inner << " / " << SQL;
    for (int32_t I = 0; I < Original.TokenCount(); ++I) {
      EXPECT_EQ(Original.Tokens()[I].Kind, Rebuilt.Tokens()[I].Kind) << Inner << " / " << SQL;
      EXPECT_EQ(Original.Tokens()[I].Text, Rebuilt.Tokens()[I].Text) << Inner << " / " << SQL;
    }
  }
}

TEST(ExprParser, FailedParsesLeaveNoHandles) {
  TParserFixture F;
  // Each text opens a sub-query or a LASTAUTOINC before its syntax error, and after the raise the
  // services must report no open handles.
  for (const char* Text : {"x IN (SELECT a FROM t) AND LASTAUTOINC(t, f) = 1 +",
                           "(SELECT a FROM t) = LASTAUTOINC(t, f) OR (SELECT b FROM t) = (1 x)",
                           "COUNT(DISTINCT a) = (SELECT a FROM t) AND UPPER()"}) {
    EXPECT_NE(F.Run(gCondition, Text).find("Native error"), std::string::npos) << Text;
    EXPECT_EQ(F.Services.OpenHandleCount(), 0) << Text;
  }
}

TEST(ExprParser, TypeNames) {
  EXPECT_EQ(FieldTypeFromName("varchar"), tftVarchar);
  // "Integer" resolves despite its mixed case, and an unknown name yields tftNone, whose name is
  // empty.
  EXPECT_EQ(FieldTypeFromName("Integer"), tftInteger);
  EXPECT_EQ(FieldTypeFromName("nonsense"), tftNone);
  EXPECT_EQ(FieldTypeName(tftVarchar), "STRING");
  EXPECT_EQ(FieldTypeName(tftLargeInt), "SIGNEDINT64");
  EXPECT_EQ(FieldTypeName(tftNone), "");
  // Round-trips every SQL name. It compares printed names rather than enum values, so it passes
  // whenever the type the name maps back to prints the same as the row's type.
  for (const TSQLFieldType& R : TSQLFieldTypes)
    EXPECT_EQ(FieldTypeName(FieldTypeFromName(R.SQLName)), FieldTypeName(R.FieldType));
}

} // namespace
} // namespace tolvan::test
