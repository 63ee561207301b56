#include "components/TolvanProviderText.h"

#include <vector>

#include "classlib/SysUtils.h"
#include "schema/expr/TolvanLexer.h"

namespace tolvan {

namespace {

bool IsAt(const TToken& T) { return T.Kind == tktString && T.Text == "@"; }

using TTokens = std::vector<TToken>;

// A word of the grammar, whether the active release reserves it or not.
bool IsWord(const TToken& T, std::string_view Word) {
  return (T.Kind == tktString || T.Kind == tktReservedWord) && SameText(T.Text, Word);
}

bool IsWordOf(const TToken& T, std::initializer_list<std::string_view> Words) {
  for (std::string_view W : Words)
    if (IsWord(T, W))
      return true;
  return false;
}

// Words that end a table reference or join it to the next; none of them is an alias.
bool EndsTableReference(const TToken& T) {
  return IsWordOf(T, {"WHERE", "GROUP", "HAVING", "ORDER", "JOIN", "INNER", "LEFT", "RIGHT", "FULL",
                      "OUTER", "CROSS", "NATURAL", "PASSWORD", "UNION", "EXCEPT", "MINUS",
                      "INTERSECT", "INTO"});
}

// A word the tokenizer made of operator characters ("+", "<=", "*") names nothing.
bool IsOperatorWord(const TToken& T) {
  static constexpr std::string_view Operators = "<>=!|&+-*/%^~";
  return T.Kind == tktString && !T.Text.empty() &&
         Operators.find(T.Text[0]) != std::string_view::npos;
}

// A table or column name: a word (reserved or not), or quoted, bracketed or back-quoted text.
bool IsName(const TToken& T) {
  switch (T.Kind) {
  case tktString:
    return !IsOperatorWord(T);
  case tktQuotedString:
  case tktBracketedString:
  case tktBackQuotedString:
  case tktReservedWord:
    return true;
  default:
    return false;
  }
}

bool IsAlias(const TToken& T) {
  return T.Kind != tktReservedWord && IsName(T) && !EndsTableReference(T);
}

// The tokens of SQL when it is one statement that the tokenizer reads; false otherwise.
bool ReadOneStatement(std::string_view SQL, TTokens& Tokens) {
  try {
    TTolvanLexer Lexer(SQL, nullptr);
    if (!Lexer.NextStatement())
      return false;
    Tokens = Lexer.Tokens();
    return !Lexer.NextStatement();
  } catch (const Exception&) {
    return false;
  }
}

// The parenthesis depth before each token, and whether the statement is a query at all.
bool TopLevel(const TTokens& Tokens, std::vector<int32_t>& Depths) {
  if (Tokens.empty() || !(IsWord(Tokens[0], "SELECT") || Tokens[0].Kind == tktLeftParenthesis))
    return false;
  Depths.resize(Tokens.size());
  int32_t Depth = 0;
  for (size_t I = 0; I < Tokens.size(); ++I) {
    if (Tokens[I].Kind == tktRightParenthesis)
      --Depth;
    Depths[I] = Depth;
    if (Tokens[I].Kind == tktLeftParenthesis)
      ++Depth;
  }
  return true;
}

bool IsSetOperator(const TToken& T) {
  return IsWordOf(T, {"UNION", "EXCEPT", "MINUS", "INTERSECT"});
}

// Reads a name with an optional qualifier ("db.t", "t.c") at I; the last part, or false.
bool ReadQualifiedName(const TTokens& T, size_t& I, AnsiString& Name) {
  if (I >= T.size() || !IsName(T[I]))
    return false;
  Name = T[I++].Text;
  if (I < T.size() && T[I].Kind == tktDot) {
    if (I + 1 >= T.size() || !IsName(T[I + 1]))
      return false;
    Name = T[I + 1].Text;
    I += 2;
  }
  return true;
}

} // namespace

AnsiString TableNameFromSQL(std::string_view SQL) {
  TTokens T;
  std::vector<int32_t> Depths;
  if (!ReadOneStatement(SQL, T) || !TopLevel(T, Depths) || !IsWord(T[0], "SELECT"))
    return AnsiString();
  size_t From = T.size();
  for (size_t I = 0; I < T.size(); ++I) {
    if (Depths[I] != 0)
      continue;
    if (IsSetOperator(T[I]))
      return AnsiString();
    if (From == T.size() && IsWord(T[I], "FROM"))
      From = I;
  }
  size_t I = From + 1;
  if (I < T.size() && T[I].Kind == tktReservedWord && IsWord(T[I], "MEMORY"))
    ++I;
  // A parenthesis here opens a derived table or a nested join.
  AnsiString Name;
  if (!ReadQualifiedName(T, I, Name))
    return AnsiString();
  if (I < T.size() && IsWord(T[I], "AS")) {
    if (I + 1 >= T.size() || !IsAlias(T[I + 1]))
      return AnsiString();
    I += 2;
  } else if (I < T.size() && IsAlias(T[I])) {
    ++I;
  }
  if (I < T.size() && IsWord(T[I], "PASSWORD")) {
    if (I + 1 >= T.size() || T[I + 1].Kind != tktQuotedString)
      return AnsiString();
    I += 2;
  }
  // What follows must be a clause of the same SELECT: a comma or a join reads a second table.
  if (I == T.size() || IsWordOf(T[I], {"WHERE", "GROUP", "HAVING", "ORDER"}))
    return Name;
  return AnsiString();
}

std::unique_ptr<TIndexDef> OrderIndexDefFromSQL(std::string_view SQL) {
  TTokens T;
  std::vector<int32_t> Depths;
  if (!ReadOneStatement(SQL, T) || !TopLevel(T, Depths))
    return nullptr;
  size_t I = 0;
  while (I + 1 < T.size() && !(Depths[I] == 0 && IsWord(T[I], "ORDER") && IsWord(T[I + 1], "BY")))
    ++I;
  I += 2;
  if (I >= T.size() || IsWord(T[I], "INDEX"))
    return nullptr;
  AnsiString Fields, DescFields, CaseInsFields;
  auto Append = [](AnsiString& List, const AnsiString& Name) {
    if (!List.empty())
      List += ';';
    List += Name;
  };
  for (;;) {
    AnsiString Name;
    // A number orders by position; anything else that is no name starts an expression.
    if (!ReadQualifiedName(T, I, Name))
      return nullptr;
    Append(Fields, Name);
    if (I < T.size() && IsWord(T[I], "ASC")) {
      ++I;
    } else if (I < T.size() && IsWord(T[I], "DESC")) {
      Append(DescFields, Name);
      ++I;
    }
    if (I < T.size() && IsWord(T[I], "NOCASE")) {
      Append(CaseInsFields, Name);
      ++I;
    }
    if (I == T.size())
      break;
    // An operator, a parenthesis or any other token continues an expression.
    if (T[I].Kind != tktComma)
      return nullptr;
    ++I;
  }
  auto Def = std::make_unique<TIndexDef>();
  Def->SetFields(Fields);
  Def->SetDescFields(DescFields);
  Def->SetCaseInsFields(CaseInsFields);
  return Def;
}

AnsiString RewriteProviderParams(std::string_view SQL) {
  TTolvanLexer Lexer(SQL, nullptr);
  AnsiString Out;
  Out.reserve(SQL.size() + SQL.size() / 4 + 16);
  while (Lexer.NextStatement()) {
    const std::vector<TToken>& Tokens = Lexer.Tokens();
    const size_t Count = Tokens.size();
    for (size_t I = 0; I < Count; ++I) {
      const TToken& T = Tokens[I];
      // A quoted name needs its name and its closing "@"; a lone "@" stays a word, so that a
      // cut-off statement is passed on as written instead of being completed by guesswork.
      if (IsAt(T) && Count - I > 2 && IsAt(Tokens[I + 2])) {
        AppendQuoted(Out, Tokens[I + 1].Text, '[', ']');
        Out += ' ';
        I += 2;
        continue;
      }
      AppendTokenText(Out, T);
      Out += ' ';
    }
    Out += ";\r\n";
  }
  return Out;
}

} // namespace tolvan
