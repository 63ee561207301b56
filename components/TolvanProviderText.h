// TolvanProviderText.h: the rewrite of a resolver's SQL text into the engine's dialect.
//
// A resolver quotes identifiers with the three characters " @ " on each side, and writes the
// text statement by statement. RewriteProviderParams turns each quoted name into a bracketed
// one and rebuilds every statement from its tokens, so that the engine reads the same tokens it
// would have read from the source, apart from the quoted names:
// - every token is followed by one blank, and every statement by ";" and CR LF;
// - each token outside a quoted name is written as the tokenizer reads it back (AppendTokenText):
//   strings in single quotes, a parameter as ":" and its back-quoted name, and so on;
// - a word "@", a token and another word "@" are one quoted name: "[", the token's text with "]"
//   doubled, "]". An "@" without its name and its closing "@" is an ordinary word.
// Comments and the source's spacing are gone. Tokenizer errors propagate.
//
// A provider also asks a query which table its records come from and in what order, so that it
// can write updates and keep records apart. Both answers read the tokens of the query's text and
// nothing else: a text that is not one SELECT the tokenizer reads answers empty or nil.
// - TableNameFromSQL: the table of a SELECT reading exactly one table, its name as the engine
//   looks it up (quotes and brackets removed, without a database qualifier). A join, several
//   FROM items, a derived table or a set operation (UNION, EXCEPT, MINUS, INTERSECT at the top
//   level) answer empty.
// - OrderIndexDefFromSQL: the ORDER BY of the top level as an unnamed index definition: the
//   columns in order (without a table qualifier), those with DESC in its descending list, those
//   with NOCASE in its case-insensitive one. Ordering by a column number, by an expression or by
//   an index (ORDER BY INDEX) gives nil, as does a text without ORDER BY.
//
// Threads: pure; any thread.
#pragma once

#include <memory>
#include <string_view>

#include "classlib/DBDefs.h"
#include "classlib/Strings.h"

namespace tolvan {

AnsiString RewriteProviderParams(std::string_view SQL);

AnsiString TableNameFromSQL(std::string_view SQL);
std::unique_ptr<TIndexDef> OrderIndexDefFromSQL(std::string_view SQL);

} // namespace tolvan
