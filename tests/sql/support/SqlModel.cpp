/*
 * Builds random SELECT statements over a random three-table database, and for each one a closure
 * that computes the model's result rows, so those rows can be compared with another result. TVal
 * holds one typed value that may be null, TTable holds a table's columns, indexes and rows, and
 * RandomTables fills the tables. TGenerator::TImpl assembles each statement from the bottom up.
 * Every FROM source, condition and select item carries both its SQL text and an evaluator over a
 * wide row, and lambdas that capture these by value join them together. Statement wraps a TSelect
 * as a TStatement whose Evaluate runs those lambdas against a given database and parameter map and
 * returns canonical strings.
 */
#include "tests/sql/support/SqlModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <sstream>

#include "classlib/DateUtils.h"
#include "classlib/Strings.h"
#include "foundation/TolvanVariant.h"
#include "foundation/TolvanVariantOps.h"

namespace tolvan::test::sqlmodel {

// --- values --------------------------------------------------------------------------------------

std::string TVal::Canonical() const {
  // A null of any type renders as the text NULL, so every null looks the same to the string-based
  // row comparisons further down.
  if (Null)
    return "NULL";
  char B[64];
  switch (Type) {
  case ctInt:
    // Integers are printed through a double with three decimals, so the integer 2 and the float
    // 2.0 both give "2.000" and count as one value in Distinct and in set operations.
    std::snprintf(B, sizeof B, "%.3f", double(I));
    return B;
  case ctFloat:
    // Zero and negative zero are one value to SQL: equal, and one row under DISTINCT.
    std::snprintf(B, sizeof B, "%.3f", F == 0 ? 0.0 : F);
    // The F == 0 test covers exact zeros only; a tiny negative such as -0.0004 still prints
    // "-0.000", and this second check folds that into "0.000" as well.
    return std::string(B) == "-0.000" ? "0.000" : B;
  case ctText:
    return S;
  case ctDate:
    return FormatDateTime("yyyy-mm-dd", TDateTime(I));
  }
  // Reached only when Type holds a value outside the four enumerators.
  return "?";
}

// Literal gives the form in which a constant is written into the generated SQL text, unlike
// Canonical, which gives the form used to compare results.
std::string TVal::Literal() const {
  if (Null)
    return "NULL";
  switch (Type) {
  case ctInt:
    // Plain decimal, with no fraction, unlike the Canonical form.
    return std::to_string(I);
  case ctFloat: {
    char B[32];
    // One decimal place is enough for every float in RandomValue's pool, so the literal written
    // into the SQL equals the value the model compares with.
    std::snprintf(B, sizeof B, "%.1f", F);
    return B;
  }
  default:
    // Text is quoted verbatim. The generator writes no date constants: Operand compares date
    // columns with other columns, and the IN and BETWEEN predicates exclude dates.
    return "'" + S + "'";
  }
}

namespace {

// A null leaves R in its default state. CompareValues returns early on nulls, so such a variant is
// never compared.
void SetVariant(TTolvanVariant& R, const TVal& V) {
  if (V.Null)
    return;
  switch (V.Type) {
  case ctInt:
    R.SetAsLargeInt(V.I);
    break;
  case ctFloat:
    R.SetAsDouble(V.F);
    break;
  case ctText:
    R.SetAsString(V.S);
    break;
  case ctDate:
    // A date is set from the stored day number, the same way Canonical formats it.
    R.SetAsDate(TDateTime(V.I));
    break;
  }
}

} // namespace

// Three-way comparison in which a null equals another null and sorts before every non-null value,
// which gives ORDER BY, grouping and MIN/MAX a definite answer. Non-null values are compared by
// TTolvanVariant::Compare, with IgnoreCase passed through.
int CompareValues(const TVal& A, const TVal& B, bool IgnoreCase) {
  if (A.Null || B.Null)
    return A.Null == B.Null ? 0 : A.Null ? -1 : 1;
  TTolvanVariant X, Y;
  SetVariant(X, A);
  SetVariant(Y, B);
  // Any result other than equal or less is treated as greater.
  const TTolvanCompareResult R = X.Compare(Y, false, IgnoreCase, false);
  return R == tcrEqual ? 0 : R == tcrLess ? -1 : 1;
}

// Looks up a column by name, ignoring case, and returns the index of the first match or -1 when
// there is none.
int TTable::Column(const std::string& N) const {
  for (size_t I = 0; I < Columns.size(); ++I)
    if (AnsiSameText(Columns[I].Name, N))
      return int(I);
  return -1;
}

// Produces readable text of the schema, the indexes and every row, for diagnostic output.
std::string TTable::Dump() const {
  // The array is indexed by TColType, so its order must follow the enum: integer, float, text,
  // date.
  static const char* const TypeName[] = {"INTEGER", "FLOAT", "VARCHAR(8)", "DATE"};
  std::ostringstream O;
  O << Name << " (";
  for (size_t I = 0; I < Columns.size(); ++I)
    O << (I ? ", " : "") << Columns[I].Name << " " << TypeName[Columns[I].Type];
  O << ")";
  for (const TIndex& X : Indexes)
    O << " index " << X.Name << (X.Unique ? " unique" : "") << " (" << X.Column
      << (X.Descending ? " DESC" : "") << (X.NoCase ? " NOCASE" : "") << ")";
  O << ":\n";
  for (const auto& Row : Rows) {
    O << " ";
    for (size_t I = 0; I < Row.size(); ++I)
      O << (I ? "\t" : "") << Row[I].Canonical();
    O << "\n";
  }
  return O.str();
}

// About one draw in six yields a typed null. Other values come from small pools, so duplicates and
// ties are common.
TVal RandomValue(std::mt19937& Random, TColType Type) {
  static const char* const Texts[] = {"ab", "Ab", "AB", "abc", "b", "x", "X", "a_b"};
  static const double Floats[] = {-1.5, -0.5, 0.5, 1, 1.5, 2.5, 3};
  if (Random() % 6 == 0)
    return TVal::NullOf(Type);
  switch (Type) {
  case ctInt:
    // Random() % 7 gives 0..6, so integers fall in -2..4.
    return TVal::Int(int(Random() % 7) - 2);
  case ctFloat:
    return TVal::Float(Floats[Random() % std::size(Floats)]);
  case ctText:
    return TVal::Text(Texts[Random() % std::size(Texts)]);
  case ctDate:
    // Five possible dates, 31 days apart from 2020-01-01. For example, a draw of 3 gives the start
    // plus 93 days.
    return TVal::Date(int64_t(EncodeDate(2020, 1, 1)) + int(Random() % 5) * 31);
  }
  // Reached only for a type outside the enum; it returns a default TVal.
  return {};
}

// All three tables, t0..t2, get the same seven columns, so every table has a column of every type.
// Later code relies on this when it looks for a column of a given type.
TDatabase RandomTables(std::mt19937& Random, int MaxRows) {
  TDatabase Db(3);
  for (int T = 0; T < 3; ++T) {
    TTable& Tab = Db[size_t(T)];
    Tab.Name = "t" + std::to_string(T);
    Tab.Columns = {{"id", ctInt}, {"a", ctInt},   {"b", ctInt}, {"v", ctText},
                   {"w", ctText}, {"f", ctFloat}, {"d", ctDate}};
    // One table in six is forced to be empty. Otherwise the row count is drawn from 0..MaxRows,
    // which is MaxRows+1 possible counts.
    const int Count = Random() % 6 == 0 ? 0 : int(Random() % uint32_t(MaxRows + 1));
    for (int R = 0; R < Count; ++R) {
      std::vector<TVal> Row;
      // About one row in five after the first copies the previous row's non-id values. This
      // produces exact duplicates for DISTINCT, GROUP BY and the set operations to work on.
      const bool Copy = R > 0 && Random() % 5 == 0;
      for (size_t C = 0; C < Tab.Columns.size(); ++C)
        Row.push_back(C == 0 ? TVal::Int(R + 1)
                      : Copy ? Tab.Rows.back()[C]
                             : RandomValue(Random, Tab.Columns[C].Type));
      Tab.Rows.push_back(std::move(Row));
    }
    // The index fields are name, column, unique, descending and nocase. Index choices show in
    // Dump, while the evaluators read only rows.
    if (Random() % 2)
      Tab.Indexes.push_back({"ix_id", "id", true, false, false});
    if (Random() % 2)
      Tab.Indexes.push_back({"ix_a", "a", false, Random() % 2 == 0, false});
    // About one table in three gets an index on v, and half of those are marked NOCASE.
    if (Random() % 3 == 0)
      Tab.Indexes.push_back({"ix_v", "v", false, false, Random() % 2 == 0});
  }
  return Db;
}

// Sorts canonical rows lexicographically so that results without a fixed order can be compared.
std::vector<std::vector<std::string>> Sorted(std::vector<std::vector<std::string>> Rows) {
  std::sort(Rows.begin(), Rows.end());
  return Rows;
}

// Rows become lines of tab-separated values; an empty set prints as a "(no rows)" line.
std::string RowsText(const std::vector<std::vector<std::string>>& Rows) {
  std::string S;
  for (const auto& R : Rows) {
    for (size_t I = 0; I < R.size(); ++I)
      S += (I ? "\t" : "") + R[I];
    S += "\n";
  }
  return S.empty() ? "(no rows)\n" : S;
}

// --- statements ----------------------------------------------------------------------------------

namespace {

using TRow = std::vector<TVal>;
using TRows = std::vector<TRow>;

// Everything an evaluator reads at run time. Both members are references, so closures built once
// can run against any database and parameter map.
struct TEnv {
  const TDatabase& Db;
  const TParamValues& Params;
};

// SQL's three-valued truth; callers keep a row only on tTrue.
enum TTri : uint8_t { tFalse, tTrue, tNull };

// A select item or comparison operand: its SQL text, its result type and an evaluator over the
// wide row of the enclosing FROM.
struct TExpr {
  std::string Sql;
  TColType Type = ctInt;
  std::function<TVal(const TRow&, const TEnv&)> Eval;
};

// A condition's SQL text together with its three-valued evaluator.
struct TCond {
  std::string Sql;
  std::function<TTri(const TRow&, const TEnv&)> Eval;
};

// A column visible in a FROM clause: its qualifier, name, type and position in the wide row.
struct TScopeCol {
  std::string Qual, Name;
  TColType Type;
  // Base-table columns keep their table index, derived-table columns restart at 0, and a join
  // shifts the right side by the width of the left.
  int Pos;
  std::string Ref() const { return Qual + "." + Name; }
};

struct TFrom {
  std::string Sql;
  std::vector<TScopeCol> Cols;
  // Produces wide rows whose values follow Cols in order, so a TScopeCol's Pos indexes them
  // directly.
  std::function<TRows(const TEnv&)> Rows;
};

// A query expression: SQL text, output columns, and its rows in the model's order.
struct TSelect {
  std::string Sql;
  std::vector<TColType> Types;
  std::function<TRows(const TEnv&)> Rows;
  // Set only when ORDER BY covers every output column, so that the row order is fixed and can be
  // compared row by row.
  bool Ordered = false;
  bool Leaf = true; // a single SELECT, not a set operation
};

// NOT of an unknown stays unknown; true and false swap.
TTri Not(TTri T) { return T == tNull ? tNull : T == tTrue ? tFalse : tTrue; }

// Recursive matcher in which % matches any run of characters, including none, _ matches exactly
// one character, and every other character must match exactly. There is no escape handling. For
// example, "_b%" against "ab": _ takes a, b matches b, and % matches the empty rest.
bool LikeMatch(std::string_view S, std::string_view P) {
  if (P.empty())
    return S.empty();
  if (P[0] == '%') {
    // Tries every split point, including I == S.size(), where % takes the whole remainder.
    for (size_t I = 0; I <= S.size(); ++I)
      if (LikeMatch(S.substr(I), P.substr(1)))
        return true;
    return false;
  }
  if (S.empty())
    return false;
  // Characters are compared byte by byte, so "Ab" does not match "a%".
  return (P[0] == '_' || P[0] == S[0]) && LikeMatch(S.substr(1), P.substr(1));
}

// "+" of numbers: null when either operand is null.
TVal AddValues(const TVal& A, const TVal& B) {
  // A null result is typed float when either side is float, which agrees with the type Item
  // computes for the expression.
  if (A.Null || B.Null)
    return TVal::NullOf(A.Type == ctFloat || B.Type == ctFloat ? ctFloat : ctInt);
  if (A.Type == ctFloat || B.Type == ctFloat)
    return TVal::Float((A.Type == ctFloat ? A.F : double(A.I)) +
                       (B.Type == ctFloat ? B.F : double(B.I)));
  // With the small value pools, integer sums stay far from overflow.
  return TVal::Int(A.I + B.I);
}

TVal MulValues(const TVal& A, const TVal& B) {
  // Uses the same typing rule as AddValues: float if either operand is float, otherwise integer,
  // and a null when either operand is null.
  const bool Float = A.Type == ctFloat || B.Type == ctFloat;
  if (A.Null || B.Null)
    return TVal::NullOf(Float ? ctFloat : ctInt);
  if (Float)
    return TVal::Float((A.Type == ctFloat ? A.F : double(A.I)) *
                       (B.Type == ctFloat ? B.F : double(B.I)));
  return TVal::Int(A.I * B.I);
}

// A row's canonical strings serve as its identity for Distinct and the set operations, and as the
// form in which results are returned.
std::vector<std::string> CanonicalRow(const TRow& R) {
  std::vector<std::string> Out;
  for (const TVal& V : R)
    Out.push_back(V.Canonical());
  return Out;
}

// Keeps the first row of each canonical form, in input order. Every null renders as "NULL", so
// nulls count as equal here.
TRows Distinct(const TRows& In) {
  std::set<std::vector<std::string>> Seen;
  TRows Out;
  for (const TRow& R : In)
    if (Seen.insert(CanonicalRow(R)).second)
      Out.push_back(R);
  return Out;
}

enum TAggKind : uint8_t { akCountStar, akCount, akSum, akAvg, akMin, akMax };

// Values holds the column's values within one group, and RowCount is the group size, which
// COUNT(*) and SUM's empty check use.
TVal Aggregate(TAggKind K, TColType Type, const std::vector<TVal>& Values, size_t RowCount) {
  switch (K) {
  case akCountStar:
    return TVal::Int(int64_t(RowCount));
  case akCount:
    // COUNT of a column counts its non-null values only.
    return TVal::Int(
        std::count_if(Values.begin(), Values.end(), [](const TVal& V) { return !V.Null; }));
  case akSum: {
    // An empty group yields a null of the column's type.
    if (RowCount == 0)
      return TVal::NullOf(Type);
    // The starting value takes the column type, so a float column's sum stays float through
    // AddValues.
    TVal S = Type == ctFloat ? TVal::Float(0) : TVal::Int(0);
    for (const TVal& V : Values)
      if (!V.Null)
        S = AddValues(S, V);
    return S;
  }
  case akAvg: {
    // Both an integer and a float running sum are kept, and only the one that matches Type is
    // used. Integer averages truncate: the values 1 and 2 give 3 / 2 = 1.
    int64_t N = 0, IS = 0;
    double FS = 0;
    for (const TVal& V : Values)
      if (!V.Null) {
        ++N;
        IS += V.I;
        FS += V.F;
      }
    if (N == 0)
      return TVal::NullOf(Type);
    return Type == ctFloat ? TVal::Float(FS / double(N)) : TVal::Int(IS / N);
  }
  case akMin:
  case akMax: {
    // Best points at the best non-null value seen so far, and ties keep the first. The comparison
    // ignores case, so among "ab" and "AB" whichever comes first wins.
    const TVal* Best = nullptr;
    for (const TVal& V : Values) {
      if (V.Null)
        continue;
      if (!Best ||
          (K == akMin ? CompareValues(V, *Best, true) < 0 : CompareValues(V, *Best, true) > 0))
        Best = &V;
    }
    // A group whose values are all null, or an empty group, gives a null of the column's type.
    return Best ? *Best : TVal::NullOf(Type);
  }
  }
  return {};
}

// Indexed by TAggKind. COUNT(*) and COUNT(column) share the name COUNT; the text for COUNT(*) is
// built separately.
const char* const AggName[] = {"COUNT", "COUNT", "SUM", "AVG", "MIN", "MAX"};

// The rows of In that Where accepts (all without it), each cut to the Chosen columns.
TRows WhereAndProject(const TRows& In, const std::optional<TCond>& Where,
                      const std::vector<TScopeCol>& Chosen, const TEnv& E) {
  // Rows for which Where gives false or unknown are dropped, and the rest are cut to the chosen
  // positions in order.
  TRows Out;
  for (const TRow& Row : In) {
    if (Where && Where->Eval(Row, E) != tTrue)
      continue;
    TRow O;
    for (const TScopeCol& C : Chosen)
      O.push_back(Row[size_t(C.Pos)]);
    Out.push_back(std::move(O));
  }
  return Out;
}

} // namespace

// Generator state. The database is held by reference and has to outlive the generator. The
// Mersenne twister is seeded, so one seed reproduces the same sequence of statements. WithParams
// is switched by Next and NextWithParams, and Derived numbers the aliases of derived tables.
struct TGenerator::TImpl {
  const TDatabase& Db;
  std::mt19937 R;
  bool WithParams = false;
  int Derived = 0;

  TImpl(const TDatabase& D, uint32_t Seed) : Db(D), R(Seed) {}

  // Gives a value in 0..N-1; N must be positive.
  int Pick(int N) { return int(R() % uint32_t(N)); }
  // For example, Chance(30) is true when Pick(100) gives 0..29.
  bool Chance(int Percent) { return Pick(100) < Percent; }
  // V must not be empty; Pick(0) would divide by zero.
  template <class T> const T& PickOf(const std::vector<T>& V) {
    return V[size_t(Pick(int(V.size())))];
  }

  // --- sources -----------------------------------------------------------------------------------

  TFrom TableFrom(int T) {
    // Columns are qualified by the table name, and positions 0..6 follow the table. Rows are read
    // from E.Db when the closure runs; they are not captured at generation time.
    const TTable& Tab = Db[size_t(T)];
    TFrom F;
    F.Sql = Tab.Name;
    for (size_t C = 0; C < Tab.Columns.size(); ++C)
      F.Cols.push_back({Tab.Name, Tab.Columns[C].Name, Tab.Columns[C].Type, int(C)});
    F.Rows = [T](const TEnv& E) { return E.Db[size_t(T)].Rows; };
    return F;
  }

  // (SELECT c1 AS x1, ... FROM t [WHERE ...]) sN
  TFrom DerivedFrom(int T) {
    // The counter grows with each derived table, so two derived tables in one statement get
    // different aliases.
    const std::string Alias = "s" + std::to_string(++Derived);
    TFrom Inner = TableFrom(T);
    std::vector<TScopeCol> Chosen;
    const int N = 1 + Pick(3);
    for (int I = 0; I < N; ++I)
      Chosen.push_back(PickOf(Inner.Cols));
    std::string Sql = "(SELECT ";
    TFrom F;
    for (size_t I = 0; I < Chosen.size(); ++I) {
      const std::string Name = "x" + std::to_string(I + 1);
      Sql += (I ? ", " : "") + Chosen[I].Ref() + " AS " + Name;
      F.Cols.push_back({Alias, Name, Chosen[I].Type, int(I)});
    }
    Sql += " FROM " + Inner.Sql;
    std::optional<TCond> Where;
    if (Chance(60)) {
      // The inner WHERE ranges over the base table's columns, has depth 1 and contains no
      // subqueries.
      Where = Cond(Inner.Cols, 1, false);
      Sql += " WHERE " + Where->Sql;
    }
    F.Sql = Sql + ") " + Alias;
    auto Rows = Inner.Rows;
    // Evaluation filters the base rows with Where and then projects the chosen positions.
    F.Rows = [Rows, Chosen, Where](const TEnv& E) {
      return WhereAndProject(Rows(E), Where, Chosen, E);
    };
    return F;
  }

  TFrom Source(bool AllowDerived) {
    // Gives a derived table 15% of the time when that is allowed, otherwise a base table; the
    // table index is uniform over the three.
    if (AllowDerived && Chance(15))
      return DerivedFrom(Pick(3));
    return TableFrom(Pick(3));
  }

  // Moves a right operand's positions past the width of the left, so that after concatenation each
  // Pos still points at the right operand's value.
  static TFrom Shifted(TFrom F, int By) {
    for (TScopeCol& C : F.Cols)
      C.Pos += By;
    return F;
  }

  // A pair of columns of one type, one from each side; false when the sides share no type.
  bool EquiPair(const std::vector<TScopeCol>& L, const std::vector<TScopeCol>& Rt, TScopeCol& A,
                TScopeCol& B) {
    // Makes up to 20 attempts. For a non-integer type each matching right column qualifies only
    // 30% of the time, so equalities on text, float or date are rarer than those on integers.
    for (int Try = 0; Try < 20; ++Try) {
      A = PickOf(L);
      std::vector<TScopeCol> Same;
      for (const TScopeCol& C : Rt)
        if (C.Type == A.Type && (A.Type == ctInt || Chance(30)))
          Same.push_back(C);
      if (!Same.empty()) {
        B = PickOf(Same);
        return true;
      }
    }
    return false;
  }

  // Left [kind] JOIN Right ON equalities [AND a condition], or the comma form.
  TFrom JoinFrom(bool AllowDerived, int Depth) {
    // The left side may itself be a join, but only when Depth > 1; that inner join allows no
    // derived tables. Such a statement joins three sources.
    TFrom L = Depth > 1 && Chance(30) ? JoinFrom(false, Depth - 1) : Source(AllowDerived);
    TFrom Rt = Source(AllowDerived);
    // The same table twice would need aliases that the evaluator does not model.
    for (int Try = 0; Try < 10 && !Rt.Cols.empty() &&
                      std::any_of(L.Cols.begin(), L.Cols.end(),
                                  [&](const TScopeCol& C) { return C.Qual == Rt.Cols[0].Qual; });
         ++Try)
      Rt = Source(AllowDerived);
    // When every redraw collides, the join is dropped and the left side is returned alone.
    if (std::any_of(L.Cols.begin(), L.Cols.end(),
                    [&](const TScopeCol& C) { return C.Qual == Rt.Cols[0].Qual; }))
      return L;
    // The left width is fixed before the shift; Combine below uses it to pad a missing left side
    // with nulls.
    const int Width = int(L.Cols.size());
    Rt = Shifted(Rt, Width);
    static const char* const KindSql[] = {
        "JOIN",      "INNER JOIN",      "LEFT JOIN", "RIGHT OUTER JOIN",
        "FULL JOIN", "LEFT OUTER JOIN", "CROSS JOIN"};
    // 0,1 inner; 2,5 left; 3 right; 4 full; 6 cross
    const int Kind = Pick(100) < 8 ? 6 : Pick(6);
    const bool Left = Kind == 2 || Kind == 5, Right = Kind == 3, Full = Kind == 4;
    std::vector<std::pair<TScopeCol, TScopeCol>> Pairs;
    std::optional<TCond> Extra;
    TFrom F;
    // A join operand is parenthesised: a table reference followed by a join keyword takes that
    // join into itself, so "a CROSS JOIN b LEFT JOIN c ON ..." nests to the right.
    const bool LeftIsJoin = L.Cols.size() > 0 && L.Cols.front().Qual != L.Cols.back().Qual;
    F.Sql = (LeftIsJoin ? "(" + L.Sql + ")" : L.Sql) + " " + KindSql[Kind] + " " + Rt.Sql;
    if (Kind != 6) {
      TScopeCol A, B;
      // With no type shared between the sides, the join is dropped and the left side alone is
      // returned.
      if (!EquiPair(L.Cols, Rt.Cols, A, B))
        return L;
      Pairs.push_back({A, B});
      if (Chance(20) && EquiPair(L.Cols, Rt.Cols, A, B))
        Pairs.push_back({A, B});
      std::string On;
      // The operand order of each equality is random; the model treats the two orders the same.
      for (const auto& [X, Y] : Pairs)
        On += (On.empty() ? "" : " AND ") +
              (Chance(50) ? X.Ref() + " = " + Y.Ref() : Y.Ref() + " = " + X.Ref());
      if (Chance(25)) {
        // An ON remainder over one side: a match condition for outer joins.
        Extra = Cond(Chance(50) ? L.Cols : Rt.Cols, 1, false);
        // Extra is evaluated on the combined row, together with the key equalities. In an outer
        // join it decides only whether a pair matches; an unmatched row is still kept, padded with
        // nulls.
        On += " AND (" + Extra->Sql + ")";
      }
      F.Sql += " ON " + On;
    }
    F.Cols = L.Cols;
    F.Cols.insert(F.Cols.end(), Rt.Cols.begin(), Rt.Cols.end());
    // The lambda captures by value the column lists, Pairs, Extra and the row producers, so it
    // stays valid after this TFrom is gone.
    const size_t RightWidth = Rt.Cols.size();
    auto LRows = L.Rows, RRows = Rt.Rows;
    F.Rows = [=](const TEnv& E) {
      const TRows Ls = LRows(E), Rs = RRows(E);
      auto Combine = [&](const TRow* A, const TRow* B) {
        TRow C;
        // The missing side of an outer-join row is filled with nulls typed like its columns.
        for (int I = 0; I < Width; ++I)
          C.push_back(A ? (*A)[size_t(I)] : TVal::NullOf(L.Cols[size_t(I)].Type));
        for (size_t I = 0; I < RightWidth; ++I)
          C.push_back(B ? (*B)[I] : TVal::NullOf(Rt.Cols[I].Type));
        return C;
      };
      auto Match = [&](const TRow& C) {
        for (const auto& [X, Y] : Pairs) {
          const TVal &P = C[size_t(X.Pos)], &Q = C[size_t(Y.Pos)];
          // A null key never matches, not even another null.
          if (P.Null || Q.Null || CompareValues(P, Q) != 0)
            return false;
        }
        return !Extra || Extra->Eval(C, E) == tTrue;
      };
      TRows Out;
      std::vector<bool> Matched(Rs.size(), false);
      // A right join loops over the right rows on the outside, so matches are grouped by right
      // row; a right row without a match gets a null-padded left side.
      if (Right) {
        for (const TRow& B : Rs) {
          bool Any = false;
          for (const TRow& A : Ls) {
            TRow C = Combine(&A, &B);
            if (Match(C)) {
              Out.push_back(std::move(C));
              Any = true;
            }
          }
          if (!Any)
            Out.push_back(Combine(nullptr, &B));
        }
        return Out;
      }
      // Inner, left, full and cross joins loop over the left rows on the outside. Matched records
      // which right rows found a partner, so that a full join can add the rest afterwards.
      for (const TRow& A : Ls) {
        bool Any = false;
        for (size_t I = 0; I < Rs.size(); ++I) {
          TRow C = Combine(&A, &Rs[I]);
          if (Kind == 6 || Match(C)) {
            Out.push_back(std::move(C));
            Any = true;
            Matched[I] = true;
          }
        }
        // A left or full join keeps an unmatched left row with its right side padded with nulls.
        if (!Any && (Left || Full))
          Out.push_back(Combine(&A, nullptr));
      }
      // Right rows that never matched come last, padded with nulls on the left.
      if (Full)
        for (size_t I = 0; I < Rs.size(); ++I)
          if (!Matched[I])
            Out.push_back(Combine(nullptr, &Rs[I]));
      return Out;
    };
    return F;
  }

  // "t0, t1": a cross product; the caller's WHERE usually holds an equality between the two.
  TFrom CommaFrom(std::optional<TCond>& Equality) {
    // The comma form uses base tables only.
    TFrom L = TableFrom(Pick(3));
    TFrom Rt = TableFrom(Pick(3));
    // The same table twice would need aliases, so the statement falls back to a single table with
    // no equality.
    if (Rt.Cols[0].Qual == L.Cols[0].Qual)
      return L;
    const int Width = int(L.Cols.size());
    Rt = Shifted(Rt, Width);
    TFrom F;
    F.Sql = L.Sql + ", " + Rt.Sql;
    F.Cols = L.Cols;
    F.Cols.insert(F.Cols.end(), Rt.Cols.begin(), Rt.Cols.end());
    auto LRows = L.Rows, RRows = Rt.Rows;
    F.Rows = [=](const TEnv& E) {
      TRows Out;
      for (const TRow& A : LRows(E))
        for (const TRow& B : RRows(E)) {
          TRow C = A;
          C.insert(C.end(), B.begin(), B.end());
          Out.push_back(std::move(C));
        }
      return Out;
    };
    TScopeCol A, B;
    // 85% of comma forms get an equality between the sides. Without one, the caller's WHERE works
    // on the plain cross product.
    if (Chance(85) && EquiPair(L.Cols, Rt.Cols, A, B)) {
      const int PA = A.Pos, PB = B.Pos;
      Equality = TCond{A.Ref() + " = " + B.Ref(), [=](const TRow& Row, const TEnv&) {
                         const TVal &P = Row[size_t(PA)], &Q = Row[size_t(PB)];
                         // A null operand gives tFalse rather than tNull. Rows are kept only on
                         // tTrue, and PlainSelect only ANDs this condition with others, so the
                         // outcome is the same either way.
                         return !P.Null && !Q.Null && CompareValues(P, Q) == 0 ? tTrue : tFalse;
                       }};
    }
    return F;
  }

  TFrom AnyFrom(std::optional<TCond>& Equality) {
    // 55% a single source, 35% a join, 10% the comma form.
    const int K = Pick(100);
    if (K < 55)
      return Source(true);
    if (K < 90)
      return JoinFrom(true, 2);
    return CommaFrom(Equality);
  }

  // --- expressions and conditions ----------------------------------------------------------------

  TVal Constant(TColType T) {
    // Redraws until the value is not null; each draw has a five-in-six chance of being non-null.
    TVal V;
    do
      V = RandomValue(R, T);
    while (V.Null);
    return V;
  }

  TExpr Column(const TScopeCol& C) {
    const int P = C.Pos;
    // The evaluator reads position P of the wide row.
    return {C.Ref(), C.Type, [P](const TRow& Row, const TEnv&) { return Row[size_t(P)]; }};
  }

  // Picks uniformly among the columns of the listed types, or returns nullptr when there is none.
  const TScopeCol* ColumnOf(const std::vector<TScopeCol>& Cols,
                            std::initializer_list<TColType> Types) {
    std::vector<const TScopeCol*> Ok;
    for (const TScopeCol& C : Cols)
      if (std::find(Types.begin(), Types.end(), C.Type) != Types.end())
        Ok.push_back(&C);
    return Ok.empty() ? nullptr : Ok[size_t(Pick(int(Ok.size())))];
  }

  // The right side of a comparison with column C: a constant, another column of its type, or a
  // parameter.
  TExpr Operand(const std::vector<TScopeCol>& Cols, const TScopeCol& C) {
    // Parameters are integers named p1 or p2; a name missing from the map evaluates as a null.
    if (WithParams && C.Type == ctInt && Chance(50)) {
      const std::string Name = Chance(50) ? "p1" : "p2";
      return {":" + Name, ctInt, [Name](const TRow&, const TEnv& E) {
                auto It = E.Params.find(Name);
                return It == E.Params.end() ? TVal::NullOf(ctInt) : It->second;
              }};
    }
    // A date is always compared with another column, because the generator writes no date
    // literals. Integer and float columns can stand in for each other, while text and date match
    // only their own type. Same is never empty, because C itself is in Cols.
    if (C.Type == ctDate || Chance(25)) {
      std::vector<TScopeCol> Same;
      for (const TScopeCol& O : Cols)
        if (O.Type == C.Type ||
            (C.Type != ctText && C.Type != ctDate && O.Type != ctText && O.Type != ctDate))
          Same.push_back(O);
      return Column(PickOf(Same));
    }
    // The constant has the column's type and is written into the SQL through Literal.
    const TVal K = Constant(C.Type);
    return {K.Literal(), C.Type, [K](const TRow&, const TEnv&) { return K; }};
  }

  TCond Comparison(const std::vector<TScopeCol>& Cols) {
    static const char* const Ops[] = {"=", "<>", "<", ">", "<=", ">="};
    const TScopeCol& C = PickOf(Cols);
    const int Op = Pick(6);
    TExpr A = Column(C), B = Operand(Cols, C);
    auto EA = A.Eval, EB = B.Eval;
    // The closure captures the operator index and both evaluators by value.
    return {A.Sql + " " + Ops[Op] + " " + B.Sql, [=](const TRow& Row, const TEnv& E) {
              const TVal X = EA(Row, E), Y = EB(Row, E);
              if (X.Null || Y.Null)
                return Op == 1 ? tTrue : tFalse;
              const int Cmp = CompareValues(X, Y);
              bool V = false;
              // Op indexes Ops: =, <>, <, >, <=, >=.
              switch (Op) {
              case 0:
                V = Cmp == 0;
                break;
              case 1:
                V = Cmp != 0;
                break;
              case 2:
                V = Cmp < 0;
                break;
              case 3:
                V = Cmp > 0;
                break;
              case 4:
                V = Cmp <= 0;
                break;
              default:
                V = Cmp >= 0;
                break;
              }
              return V ? tTrue : tFalse;
            }};
  }

  TCond Predicate(const std::vector<TScopeCol>& Cols, bool AllowSubQuery) {
    const int K = Pick(100);
    // 45% a comparison, 10% IS [NOT] NULL, 10% an IN list, 8% BETWEEN, 7% LIKE. The remaining 20%
    // is a subquery when allowed, otherwise a comparison. Branches that find no suitable column
    // fall back to a comparison.
    if (K < 45)
      return Comparison(Cols);
    if (K < 55) {
      const TScopeCol& C = PickOf(Cols);
      const bool Not = Chance(50);
      const int P = C.Pos;
      return {C.Ref() + (Not ? " IS NOT NULL" : " IS NULL"), [=](const TRow& Row, const TEnv&) {
                // The result is true when the value's nullness differs from Not. For example, IS
                // NOT NULL on a null gives false.
                return Row[size_t(P)].Null != Not ? tTrue : tFalse;
              }};
    }
    if (K < 65) {
      const TScopeCol* C = ColumnOf(Cols, {ctInt, ctFloat, ctText});
      if (!C)
        return Comparison(Cols);
      std::vector<TVal> Members;
      const int N = 1 + Pick(3);
      // A member is NULL 15% of the time. Such a member never matches, so a miss gives false
      // rather than unknown.
      for (int I = 0; I < N; ++I)
        Members.push_back(Chance(15) ? TVal::NullOf(C->Type) : Constant(C->Type));
      const bool Not = Chance(30);
      std::string Sql = C->Ref() + (Not ? " NOT IN (" : " IN (");
      for (size_t I = 0; I < Members.size(); ++I)
        Sql += (I ? ", " : "") + Members[I].Literal();
      const int P = C->Pos;
      return {Sql + ")", [=](const TRow& Row, const TEnv&) {
                const TVal& V = Row[size_t(P)];
                // A null tested value makes the whole IN unknown, and likewise for NOT IN.
                if (V.Null)
                  return tNull;
                bool Found = false;
                // Membership ignores case, so 'ab' IN ('AB') is true.
                for (const TVal& M : Members)
                  Found = Found || (!M.Null && CompareValues(V, M, true) == 0);
                return Found != Not ? tTrue : tFalse;
              }};
    }
    if (K < 73) {
      const TScopeCol* C = ColumnOf(Cols, {ctInt, ctFloat, ctText});
      if (!C)
        return Comparison(Cols);
      TVal Lo = Constant(C->Type), Hi = Constant(C->Type);
      // Reversed bounds are swapped 80% of the time. Otherwise Lo > Hi stays, and BETWEEN is then
      // false for every non-null value.
      if (CompareValues(Lo, Hi, true) > 0 && Chance(80))
        std::swap(Lo, Hi);
      const bool Not = Chance(25);
      const int P = C->Pos;
      return {C->Ref() + (Not ? " NOT BETWEEN " : " BETWEEN ") + Lo.Literal() + " AND " +
                  Hi.Literal(),
              [=](const TRow& Row, const TEnv&) {
                const TVal& V = Row[size_t(P)];
                if (V.Null)
                  return tNull;
                // Both bounds are inclusive and the comparison ignores case.
                const bool In = CompareValues(V, Lo, true) >= 0 && CompareValues(V, Hi, true) <= 0;
                return In != Not ? tTrue : tFalse;
              }};
    }
    if (K < 80) {
      const TScopeCol* C = ColumnOf(Cols, {ctText});
      if (!C)
        return Comparison(Cols);
      // The one escaped pattern, "a\\_b", is thrown out just below, because LikeMatch has no
      // escape handling.
      static const char* const Patterns[] = {"a%", "A%", "%b", "_b%", "a\\_b", "%", "x", "a_"};
      const std::string Pat = Patterns[Pick(int(std::size(Patterns)))];
      if (Pat.find('\\') != std::string::npos)
        return Comparison(Cols);
      const bool Not = Chance(25);
      const int P = C->Pos;
      return {C->Ref() + (Not ? " NOT LIKE '" : " LIKE '") + Pat + "'",
              [=](const TRow& Row, const TEnv&) {
                const TVal& V = Row[size_t(P)];
                if (V.Null)
                  return tNull;
                // Unlike IN and BETWEEN, LIKE here is case-sensitive.
                return LikeMatch(V.S, Pat) != Not ? tTrue : tFalse;
              }};
    }
    if (AllowSubQuery)
      return SubQueryPredicate(Cols);
    return Comparison(Cols);
  }

  // Uncorrelated: x [NOT] IN (SELECT ...), [NOT] EXISTS (SELECT ...), x op (SELECT MAX(...)).
  TCond SubQueryPredicate(const std::vector<TScopeCol>& Cols) {
    // The inner query does not depend on the outer row; InnerRows is still recomputed on each
    // evaluation.
    const int T = Pick(3);
    TFrom Inner = TableFrom(T);
    std::optional<TCond> Where;
    std::string WhereSql;
    if (Chance(60)) {
      Where = Cond(Inner.Cols, 1, false);
      WhereSql = " WHERE " + Where->Sql;
    }
    // Filters the inner table's rows by its optional WHERE.
    auto InnerRows = [Rows = Inner.Rows, Where](const TEnv& E) {
      TRows Out;
      for (const TRow& Row : Rows(E))
        if (!Where || Where->Eval(Row, E) == tTrue)
          Out.push_back(Row);
      return Out;
    };
    const int K = Pick(3);
    if (K == 0) {
      // IC is found because every table has both integer and text columns.
      const TScopeCol* C = ColumnOf(Cols, {ctInt, ctText});
      if (!C)
        return Comparison(Cols);
      const TScopeCol* IC = ColumnOf(Inner.Cols, {C->Type});
      const bool Not = Chance(30);
      const int P = C->Pos, IP = IC->Pos;
      return {C->Ref() + (Not ? " NOT IN (SELECT " : " IN (SELECT ") + IC->Ref() + " FROM " +
                  Inner.Sql + WhereSql + ")",
              [=](const TRow& Row, const TEnv& E) {
                // A case-sensitive search over whole values in which a null finds a null.
                const TVal& V = Row[size_t(P)];
                bool Found = false;
                for (const TRow& I : InnerRows(E))
                  Found = Found ||
                          (V.Null ? I[size_t(IP)].Null
                                  : !I[size_t(IP)].Null && CompareValues(V, I[size_t(IP)]) == 0);
                // The result is tTrue or tFalse; a null tested value gives no unknown here.
                return Found != Not ? tTrue : tFalse;
              }};
    }
    if (K == 1) {
      const bool Not = Chance(30);
      // EXISTS is true when the filtered inner rows are not empty, and NOT EXISTS when they are.
      return {
          std::string(Not ? "NOT " : "") + "EXISTS (SELECT * FROM " + Inner.Sql + WhereSql + ")",
          [=](const TRow&, const TEnv& E) { return InnerRows(E).empty() == Not ? tTrue : tFalse; }};
    }
    const TScopeCol* C = ColumnOf(Cols, {ctInt, ctFloat});
    if (!C)
      return Comparison(Cols);
    // Every table has integer and float columns, so IC is found.
    const TScopeCol* IC = ColumnOf(Inner.Cols, {ctInt, ctFloat});
    const bool Max = Chance(50);
    const int P = C->Pos, IP = IC->Pos;
    const TColType IT = IC->Type;
    // "x < MAX" tests whether x is below the largest inner value, and "x > MIN" whether it is
    // above the smallest.
    return {C->Ref() + (Max ? " < (SELECT MAX(" : " > (SELECT MIN(") + IC->Ref() + ") FROM " +
                Inner.Sql + WhereSql + ")",
            [=](const TRow& Row, const TEnv& E) {
              std::vector<TVal> Vs;
              const TRows Rs = InnerRows(E);
              for (const TRow& I : Rs)
                Vs.push_back(I[size_t(IP)]);
              // An empty inner result, or an inner column that is all null, gives a null
              // aggregate, and the predicate is then false.
              const TVal A = Aggregate(Max ? akMax : akMin, IT, Vs, Rs.size());
              const TVal& V = Row[size_t(P)];
              if (V.Null || A.Null)
                return tFalse;
              const int Cmp = CompareValues(V, A);
              return (Max ? Cmp < 0 : Cmp > 0) ? tTrue : tFalse;
            }};
  }

  TCond Cond(const std::vector<TScopeCol>& Cols, int Depth, bool AllowSubQuery) {
    const int K = Pick(100);
    // At depth 0, or 55% of the time, the result is a single predicate. Subqueries are then
    // allowed in only 40% of the cases where the caller allows them.
    if (Depth <= 0 || K < 55)
      return Predicate(Cols, AllowSubQuery && Chance(40));
    if (K < 85) {
      const bool And = Chance(55);
      TCond A = Cond(Cols, Depth - 1, AllowSubQuery), B = Cond(Cols, Depth - 1, AllowSubQuery);
      auto EA = A.Eval, EB = B.Eval;
      // Three-valued AND and OR: tNull AND tFalse is tFalse, and tNull OR tFalse is tNull.
      return {"(" + A.Sql + (And ? " AND " : " OR ") + B.Sql + ")",
              [=](const TRow& Row, const TEnv& E) {
                const TTri X = EA(Row, E), Y = EB(Row, E);
                if (And) {
                  if (X == tFalse || Y == tFalse)
                    return tFalse;
                  return X == tNull || Y == tNull ? tNull : tTrue;
                }
                if (X == tTrue || Y == tTrue)
                  return tTrue;
                return X == tNull || Y == tNull ? tNull : tFalse;
              }};
    }
    TCond A = Cond(Cols, Depth - 1, AllowSubQuery);
    auto EA = A.Eval;
    // The operand is parenthesised, so NOT applies to the whole of it.
    return {"NOT (" + A.Sql + ")", [=](const TRow& Row, const TEnv& E) { return Not(EA(Row, E)); }};
  }

  // --- select items ------------------------------------------------------------------------------

  TExpr Item(const std::vector<TScopeCol>& Cols) {
    // 75% of items are plain columns; the rest are + or * over numeric columns.
    if (Chance(75))
      return Column(PickOf(Cols));
    const TScopeCol* A = ColumnOf(Cols, {ctInt, ctFloat});
    if (!A)
      return Column(PickOf(Cols));
    TExpr X = Column(*A);
    TExpr Y;
    if (Chance(50)) {
      // B is found because A itself is a numeric column in Cols.
      const TScopeCol* B = ColumnOf(Cols, {ctInt, ctFloat});
      Y = Column(*B);
    } else {
      // An integer literal from 1..3.
      const TVal K = TVal::Int(1 + Pick(3));
      Y = {K.Literal(), ctInt, [K](const TRow&, const TEnv&) { return K; }};
    }
    const bool Mul = Chance(40);
    // The result is float if either operand is float.
    const TColType T = X.Type == ctFloat || Y.Type == ctFloat ? ctFloat : ctInt;
    auto EX = X.Eval, EY = Y.Eval;
    return {X.Sql + (Mul ? " * " : " + ") + Y.Sql, T, [=](const TRow& Row, const TEnv& E) {
              return Mul ? MulValues(EX(Row, E), EY(Row, E)) : AddValues(EX(Row, E), EY(Row, E));
            }};
  }

  // --- statements --------------------------------------------------------------------------------

  // SELECT [DISTINCT] [TOP n[, s]] items FROM ... [WHERE ...] [ORDER BY ...]
  TSelect PlainSelect(bool Top) {
    // Only the comma form of AnyFrom sets Equality.
    std::optional<TCond> Equality;
    TFrom F = AnyFrom(Equality);
    std::vector<TExpr> Items;
    std::string ItemSql;
    // * expands to every column in scope, in wide-row order.
    bool Star = Chance(10);
    if (Star) {
      for (const TScopeCol& C : F.Cols)
        Items.push_back(Column(C));
      ItemSql = "*";
    } else {
      const int N = 1 + Pick(4);
      for (int I = 0; I < N; ++I) {
        Items.push_back(Item(F.Cols));
        ItemSql += (I ? ", " : "") + Items.back().Sql;
      }
    }
    const bool Dist = Chance(20);
    std::optional<TCond> Where;
    // With an equality: 40% it is the whole WHERE, otherwise 70% it is ANDed with a random
    // condition, and otherwise it stands alone. Without one: 70% a random condition, else no
    // WHERE.
    if (Equality && Chance(40))
      Where = Equality;
    else if (Chance(70)) {
      Where = Cond(F.Cols, 2, true);
      if (Equality) {
        auto EA = Equality->Eval, EB = Where->Eval;
        // The same three-valued AND as in Cond.
        Where = TCond{Equality->Sql + " AND " + Where->Sql, [=](const TRow& Row, const TEnv& E) {
                        const TTri X = EA(Row, E), Y = EB(Row, E);
                        if (X == tFalse || Y == tFalse)
                          return tFalse;
                        return X == tNull || Y == tNull ? tNull : tTrue;
                      }};
      }
    } else if (Equality) {
      Where = Equality;
    }
    // ORDER BY: every column in some order (a total order), or a few of them.
    std::vector<int> Order;
    std::vector<bool> Desc;
    // TOP forces a total order, so that the rows it keeps are determined.
    const bool Total = Top || Chance(40);
    if (Total || Chance(30)) {
      for (size_t I = 0; I < Items.size(); ++I)
        Order.push_back(int(I));
      std::shuffle(Order.begin(), Order.end(), R);
      // A partial ORDER BY keeps the first 1..n entries of the shuffled order.
      if (!Total)
        Order.resize(size_t(1 + Pick(int(Order.size()))));
      for (size_t I = 0; I < Order.size(); ++I)
        Desc.push_back(Chance(35));
    }
    // With *, every expanded column counts as an item, so a total order covers all of them.
    const bool Ordered = Total && !Order.empty() && Order.size() == Items.size();
    int TopCount = -1, TopStart = -1;
    // TopCount is 0..7 and the optional start is 1..6; both are used only when the order is total.
    if (Top && Ordered) {
      TopCount = Pick(8);
      if (Chance(50))
        TopStart = 1 + Pick(6);
    }
    std::string Sql = "SELECT ";
    if (Dist)
      Sql += "DISTINCT ";
    if (TopCount >= 0)
      Sql += "TOP " + std::to_string(TopCount) +
             (TopStart >= 0 ? ", " + std::to_string(TopStart) : "") + " ";
    Sql += ItemSql + " FROM " + F.Sql;
    if (Where)
      Sql += " WHERE " + Where->Sql;
    if (!Order.empty()) {
      Sql += " ORDER BY ";
      // ORDER BY refers to items by 1-based position.
      for (size_t I = 0; I < Order.size(); ++I)
        Sql += (I ? ", " : "") + std::to_string(Order[I] + 1) + (Desc[I] ? " DESC" : "");
    }
    TSelect S;
    S.Sql = Sql;
    for (const TExpr& E : Items)
      S.Types.push_back(E.Type);
    S.Ordered = Ordered;
    auto Rows = F.Rows;
    // Evaluation runs in SQL's logical order: filter, project, DISTINCT, sort, then the TOP
    // window.
    S.Rows = [=](const TEnv& E) {
      TRows Out;
      for (const TRow& Row : Rows(E)) {
        if (Where && Where->Eval(Row, E) != tTrue)
          continue;
        TRow O;
        for (const TExpr& X : Items)
          O.push_back(X.Eval(Row, E));
        Out.push_back(std::move(O));
      }
      if (Dist)
        Out = Distinct(Out);
      if (!Order.empty())
        std::stable_sort(Out.begin(), Out.end(), [&](const TRow& A, const TRow& B) {
          for (size_t I = 0; I < Order.size(); ++I) {
            const int C = CompareValues(A[size_t(Order[I])], B[size_t(Order[I])]);
            if (C != 0)
              return Desc[I] ? C > 0 : C < 0;
          }
          return false;
        });
      if (TopCount >= 0) {
        // The start is 1-based, and no start means 1. For example, TOP 3, 2 over five rows keeps
        // rows 2..4, which are indices 1..3.
        const size_t Start = size_t(std::max(TopStart, 1) - 1);
        TRows W;
        for (size_t I = Start; I < Out.size() && W.size() < size_t(TopCount); ++I)
          W.push_back(Out[I]);
        Out = std::move(W);
      }
      return Out;
    };
    return S;
  }

  struct TAggItem {
    TAggKind Kind;
    // Pos stays -1 for COUNT(*), which reads no column.
    int Pos = -1;
    TColType Type = ctInt;
    std::string Sql;
  };

  TAggItem RandomAgg(const std::vector<TScopeCol>& Cols) {
    const int K = Pick(6);
    TAggItem A;
    A.Kind = TAggKind(K);
    if (A.Kind == akCountStar) {
      A.Sql = "COUNT(*)";
      return A;
    }
    // COUNT takes any column, MIN and MAX take numeric or date columns, and SUM and AVG take
    // numeric ones. With no fitting column, the item falls back to COUNT(*).
    const TScopeCol* C = A.Kind == akCount ? &PickOf(Cols)
                         : A.Kind == akMin || A.Kind == akMax
                             ? ColumnOf(Cols, {ctInt, ctFloat, ctDate})
                             : ColumnOf(Cols, {ctInt, ctFloat});
    if (!C) {
      A.Kind = akCountStar;
      A.Sql = "COUNT(*)";
      return A;
    }
    A.Pos = C->Pos;
    A.Type = C->Type;
    // K equals Kind here, because the fallback above returns earlier.
    A.Sql = std::string(AggName[K]) + "(" + C->Ref() + ")";
    return A;
  }

  // Collects the column's values for the group; COUNT(*) passes none and relies on the group size.
  static TVal AggOf(const TAggItem& A, const TRows& Group) {
    std::vector<TVal> Vs;
    if (A.Pos >= 0)
      for (const TRow& Row : Group)
        Vs.push_back(Row[size_t(A.Pos)]);
    return Aggregate(A.Kind, A.Type, Vs, Group.size());
  }

  // SELECT g..., aggregates FROM ... [WHERE] [GROUP BY g...] [HAVING aggregate op k]
  TSelect GroupSelect() {
    std::optional<TCond> Equality;
    // 70% a single source, where derived tables are allowed, otherwise one join without nesting or
    // derived operands.
    TFrom F = Chance(70) ? Source(true) : JoinFrom(false, 1);
    std::vector<TScopeCol> Keys;
    if (Chance(80)) {
      const int N = 1 + Pick(2);
      for (int I = 0; I < N; ++I) {
        const TScopeCol& C = PickOf(F.Cols);
        // A repeated pick is skipped, so there are one or two distinct keys.
        if (std::none_of(Keys.begin(), Keys.end(),
                         [&](const TScopeCol& K) { return K.Pos == C.Pos; }))
          Keys.push_back(C);
      }
    }
    // Items: some group columns, then aggregates.
    struct TOut {
      int Key = -1; // position in the row for a group column
      TAggItem Agg;
    };
    std::vector<TOut> Items;
    std::string ItemSql;
    for (const TScopeCol& K : Keys)
      if (Chance(80)) {
        // Each key is shown as an item 80% of the time; keys that are not shown still appear in
        // GROUP BY.
        Items.push_back({K.Pos, {}});
        ItemSql += (ItemSql.empty() ? "" : ", ") + K.Ref();
      }
    // At least one aggregate is added when no key is shown, plus 0..2 more.
    const int NA = (Items.empty() ? 1 : 0) + Pick(3);
    for (int I = 0; I < NA; ++I) {
      TOut O;
      O.Agg = RandomAgg(F.Cols);
      ItemSql += (ItemSql.empty() ? "" : ", ") + O.Agg.Sql;
      Items.push_back(O);
    }
    // True only when every item is a key, which happens when NA was 0; an aggregate is then added
    // so the item list has at least one.
    if (std::all_of(Items.begin(), Items.end(), [](const TOut& O) { return O.Key >= 0; })) {
      TOut O;
      O.Agg = RandomAgg(F.Cols);
      ItemSql += ", " + O.Agg.Sql;
      Items.push_back(O);
    }
    std::optional<TCond> Where;
    if (Chance(50))
      Where = Cond(F.Cols, 1, true);
    // HAVING only with GROUP BY: over the whole input its meaning depends on the item list.
    std::optional<TAggItem> HavingAgg;
    int HavingOp = 0;
    TVal HavingValue;
    std::string HavingSql;
    if (!Keys.empty() && Chance(40)) {
      HavingAgg = RandomAgg(F.Cols);
      // A date aggregate would be compared with an integer constant, so it is replaced by
      // COUNT(*).
      if (HavingAgg->Type == ctDate) {
        HavingAgg->Kind = akCountStar;
        HavingAgg->Pos = -1;
        HavingAgg->Type = ctInt;
        HavingAgg->Sql = "COUNT(*)";
      }
      HavingOp = Pick(3);
      // A null HavingValue marks the :p2 form, which is resolved from E.Params at evaluation time.
      HavingValue = WithParams && Chance(60) ? TVal::NullOf(ctInt) : TVal::Int(Pick(4));
      static const char* const Ops[] = {">", "<", ">="};
      HavingSql = " HAVING " + HavingAgg->Sql + " " + Ops[HavingOp] + " " +
                  (HavingValue.Null ? std::string(":p2") : HavingValue.Literal());
    }
    std::string Sql = "SELECT " + ItemSql + " FROM " + F.Sql;
    if (Where)
      Sql += " WHERE " + Where->Sql;
    for (size_t I = 0; I < Keys.size(); ++I)
      Sql += (I ? ", " : " GROUP BY ") + Keys[I].Ref();
    Sql += HavingSql;
    TSelect S;
    S.Sql = Sql;
    // Key items take their column's type, COUNT and COUNT(*) give integers, and every other
    // aggregate takes its column's type.
    for (const TOut& O : Items)
      S.Types.push_back(O.Key >= 0 ? F.Cols[size_t(O.Key)].Type
                        : O.Agg.Kind == akCountStar || O.Agg.Kind == akCount ? ctInt
                                                                             : O.Agg.Type);
    auto Rows = F.Rows;
    const std::vector<TScopeCol> Cols = F.Cols;
    S.Rows = [=](const TEnv& E) {
      TRows In;
      for (const TRow& Row : Rows(E))
        if (!Where || Where->Eval(Row, E) == tTrue)
          In.push_back(Row);
      // Without keys the whole input is one group, even an empty one; with them no row makes
      // no group.
      std::vector<TRows> Groups;
      if (Keys.empty()) {
        // Without keys the whole filtered input forms one group, even an empty one, so COUNT(*)
        // gives 0 and the other aggregates give null.
        Groups.push_back(In);
      } else {
        for (const TRow& Row : In) {
          // Keys are compared with CompareValues' default case setting, and two nulls compare
          // equal, so nulls form one group. Groups appear in first-seen order.
          auto Same = [&](const TRows& G) {
            for (const TScopeCol& K : Keys)
              if (CompareValues(G[0][size_t(K.Pos)], Row[size_t(K.Pos)]) != 0)
                return false;
            return true;
          };
          auto It = std::find_if(Groups.begin(), Groups.end(), Same);
          if (It == Groups.end())
            Groups.push_back({Row});
          else
            It->push_back(Row);
        }
      }
      TRows Out;
      for (const TRows& G : Groups) {
        if (HavingAgg) {
          const TVal A = AggOf(*HavingAgg, G);
          TVal K = HavingValue;
          if (K.Null) {
            auto It = E.Params.find("p2");
            if (It != E.Params.end())
              K = It->second;
          }
          // A null aggregate, or a :p2 that is missing or null, drops the group.
          if (A.Null || K.Null)
            continue;
          const int C = CompareValues(A, K);
          // HavingOp indexes Ops: 0 is >, 1 is <, 2 is >=.
          if (!(HavingOp == 0 ? C > 0 : HavingOp == 1 ? C < 0 : C >= 0))
            continue;
        }
        TRow O;
        // A key item takes its value from the group's last row.
        for (const TOut& I : Items)
          O.push_back(I.Key >= 0 ? (G.empty() ? TVal::NullOf(Cols[size_t(I.Key)].Type)
                                              : G.back()[size_t(I.Key)])
                                 : AggOf(I.Agg, G));
        Out.push_back(std::move(O));
      }
      return Out;
    };
    return S;
  }

  // SELECT cols FROM t [WHERE] over column types given by the first operand.
  TSelect SetOperand(const std::vector<TColType>& Types) {
    // Types come from Pool, and every table has a column of each of those types, so ColumnOf finds
    // one for each.
    TFrom F = TableFrom(Pick(3));
    std::vector<TScopeCol> Chosen;
    for (TColType T : Types)
      Chosen.push_back(*ColumnOf(F.Cols, {T}));
    std::optional<TCond> Where;
    std::string Sql = "SELECT ";
    for (size_t I = 0; I < Chosen.size(); ++I)
      Sql += (I ? ", " : "") + Chosen[I].Ref();
    Sql += " FROM " + F.Sql;
    if (Chance(60)) {
      Where = Cond(F.Cols, 1, false);
      Sql += " WHERE " + Where->Sql;
    }
    TSelect S;
    S.Sql = Sql;
    S.Types = Types;
    auto Rows = F.Rows;
    // The same filter-then-project as a derived table.
    S.Rows = [=](const TEnv& E) { return WhereAndProject(Rows(E), Where, Chosen, E); };
    return S;
  }

  enum TSetOpKind { sUnion, sExcept, sIntersect };

  // UNION concatenates the two results. EXCEPT and INTERSECT keep left rows whose canonical form
  // is absent from, or present in, the right side. Without ALL the result is made distinct. With
  // ALL every qualifying left duplicate is kept: left {1,1} INTERSECT ALL right {1} gives two
  // rows.
  static TSelect Combine(const TSelect& L, const TSelect& Rt, TSetOpKind Op, bool All,
                         const std::string& OpSql) {
    TSelect S;
    S.Sql = L.Sql + " " + OpSql + " " + Rt.Sql;
    // The result types come from the left operand; SetOperand gives every operand the same types.
    S.Types = L.Types;
    S.Leaf = false;
    auto LR = L.Rows, RR = Rt.Rows;
    S.Rows = [=](const TEnv& E) {
      const TRows A = LR(E), B = RR(E);
      TRows Out;
      if (Op == sUnion) {
        Out = A;
        Out.insert(Out.end(), B.begin(), B.end());
      } else {
        std::set<std::vector<std::string>> Lookup;
        for (const TRow& Row : B)
          Lookup.insert(CanonicalRow(Row));
        for (const TRow& Row : A)
          if ((Lookup.count(CanonicalRow(Row)) > 0) == (Op == sIntersect))
            Out.push_back(Row);
      }
      // Without ALL, duplicates are removed by canonical form, keeping first occurrences.
      return All ? Out : Distinct(Out);
    };
    return S;
  }

  TSelect SetSelect() {
    std::vector<TColType> Types;
    // Integer appears twice in the pool, so each column is an integer 2 times in 5.
    static const TColType Pool[] = {ctInt, ctInt, ctText, ctFloat, ctDate};
    const int N = 1 + Pick(2);
    for (int I = 0; I < N; ++I)
      Types.push_back(Pool[Pick(int(std::size(Pool)))]);
    auto OpOf = [&](TSetOpKind& Op, bool& All, bool LeftLeaf) {
      const int K = Pick(100);
      // 45% UNION, 30% EXCEPT, 25% INTERSECT.
      Op = K < 45 ? sUnion : K < 75 ? sExcept : sIntersect;
      // INTERSECT ALL is generated only when the left operand is a single SELECT.
      All = Op == sUnion ? Chance(50) : Op == sExcept ? Chance(20) : LeftLeaf && Chance(20);
      // EXCEPT is spelled MINUS 30% of the time; the model evaluates both spellings the same way.
      std::string S = Op == sUnion    ? "UNION"
                      : Op == sExcept ? (Chance(30) ? "MINUS" : "EXCEPT")
                                      : "INTERSECT";
      return All ? S + " ALL" : S;
    };
    TSelect A = SetOperand(Types);
    TSetOpKind Op1;
    bool All1;
    const std::string S1 = OpOf(Op1, All1, true);
    TSelect B = SetOperand(Types);
    if (Chance(30)) {
      // A third operand: INTERSECT binds tighter than UNION and EXCEPT.
      TSelect C = SetOperand(Types);
      const bool Parens = Chance(40);
      // With parentheses, or when the first operator is INTERSECT, the text means (A op1 B) op2 C,
      // and the model combines in that order.
      if (Parens || Op1 == sIntersect) {
        TSelect AB = Combine(A, B, Op1, All1, S1);
        if (Parens)
          AB.Sql = "(" + AB.Sql + ")";
        TSetOpKind Op2;
        bool All2;
        const std::string S2 = OpOf(Op2, All2, false);
        return Combine(AB, C, Op2, All2, S2);
      }
      // Otherwise op1 is UNION or EXCEPT, and C is joined to B by a distinct INTERSECT, so the
      // text evaluates as A op1 (B INTERSECT C).
      const bool All2 = Chance(20);
      TSelect BC = Combine(B, C, sIntersect, false, "INTERSECT");
      (void)All2;
      TSelect Out = Combine(A, BC, Op1, All1, S1);
      return Out;
    }
    return Combine(A, B, Op1, All1, S1);
  }
};

// The generator takes the database by reference, and the database must stay alive while statements
// are generated and evaluated.
TGenerator::TGenerator(const TDatabase& Db, uint32_t Seed)
    : FImpl(std::make_unique<TImpl>(Db, Seed)) {}

TGenerator::~TGenerator() = default;

namespace {

// Evaluate builds a TEnv on each call, so one statement can run against any database and parameter
// map; each row is returned as canonical strings.
TStatement Statement(const TSelect& S) {
  TStatement St;
  St.Sql = S.Sql;
  auto Rows = S.Rows;
  const bool Ordered = S.Ordered;
  St.Evaluate = [Rows, Ordered](const TDatabase& Db, const TParamValues& P) {
    TResult R;
    R.Ordered = Ordered;
    for (const TRow& Row : Rows(TEnv{Db, P}))
      R.Rows.push_back(CanonicalRow(Row));
    return R;
  };
  return St;
}

} // namespace

TStatement TGenerator::Next() {
  TImpl& G = *FImpl;
  // Parameters stay off, so that they appear only in statements from NextWithParams.
  G.WithParams = false;
  const int K = G.Pick(100);
  // 50% plain SELECT, 20% of them with TOP; 25% grouped; 25% set operation.
  if (K < 50)
    return Statement(G.PlainSelect(G.Chance(20)));
  if (K < 75)
    return Statement(G.GroupSelect());
  return Statement(G.SetSelect());
}

TStatement TGenerator::NextWithParams() {
  TImpl& G = *FImpl;
  G.WithParams = true;
  TStatement S;
  // Makes up to 50 attempts until the SQL text refers to a parameter; if none does, the last
  // attempt is returned without one.
  for (int Try = 0; Try < 50; ++Try) {
    S = G.Chance(35) ? Statement(G.GroupSelect()) : Statement(G.PlainSelect(false));
    if (S.Sql.find(":p") != std::string::npos)
      break;
  }
  // Parameters are switched off again so that a later Next gives no parameter operands.
  G.WithParams = false;
  return S;
}

} // namespace tolvan::test::sqlmodel
