// The runner of the .test files; the format is described in SqlLogicRunner.h.
#include "tests/sql/support/SqlLogicRunner.h"

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "classlib/DBFields.h"
#include "classlib/DateUtils.h"
#include "classlib/Strings.h"
#include "components/TolvanComponentStartup.h"
#include "components/TolvanQuery.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanRelease.h"
#include "foundation/TolvanTypesRoutines.h"

namespace tolvan::test {
namespace {

// Strips only spaces, tabs and carriage returns from both ends, so " a\t\r" becomes "a"; other
// whitespace stays in the result.
std::string Trim(std::string_view S) {
  size_t B = 0, E = S.size();
  while (B < E && (S[B] == ' ' || S[B] == '\t' || S[B] == '\r'))
    ++B;
  while (E > B && (S[E - 1] == ' ' || S[E - 1] == '\t' || S[E - 1] == '\r'))
    --E;
  return std::string(S.substr(B, E - B));
}

// Keeps empty fields, so "a\t\tb" split at tabs gives {"a", "", "b"}, and an empty input gives one
// empty field; a fixture row therefore keeps its column positions.
std::vector<std::string> Split(std::string_view S, char By) {
  std::vector<std::string> Out;
  size_t Start = 0;
  for (size_t I = 0; I <= S.size(); ++I)
    if (I == S.size() || S[I] == By) {
      Out.emplace_back(S.substr(Start, I - Start));
      Start = I + 1;
    }
  return Out;
}

// Whitespace-separated tokens as read by operator>>; a blank input gives an empty vector.
std::vector<std::string> Words(std::string_view S) {
  std::vector<std::string> Out;
  std::istringstream In{std::string(S)};
  for (std::string W; In >> W;)
    Out.push_back(W);
  return Out;
}

// The class name of an exception without its namespace.
std::string ClassNameOf(const std::exception& E) {
  int Status = 0;
  // When demangling fails, the raw name from typeid is used instead; freeing a null result does
  // nothing.
  char* D = abi::__cxa_demangle(typeid(E).name(), nullptr, nullptr, &Status);
  std::string Name = Status == 0 && D ? D : typeid(E).name();
  std::free(D);
  // Keeps what follows the last "::", so "a::b::EFoo" becomes "EFoo".
  const size_t Colon = Name.rfind("::");
  return Colon == std::string::npos ? Name : Name.substr(Colon + 2);
}

// Writes each line break as the two characters backslash and n, so an error text fits on one line
// and can be compared with a "statement error" head. A CRLF pair is skipped at its CR, and the LF
// then adds one "\n"; a lone CR also becomes "\n". For example, "a\r\nb" gives "a\nb" with a
// literal backslash.
std::string EscapedLines(std::string_view S) {
  std::string Out;
  for (size_t I = 0; I < S.size(); ++I) {
    if (S[I] == '\r' && I + 1 < S.size() && S[I + 1] == '\n')
      continue;
    if (S[I] == '\n' || S[I] == '\r')
      Out += "\\n";
    else
      Out += S[I];
  }
  return Out;
}

// Each byte gives two upper-case hex digits, high half first, so the bytes 0x0A and 0xFF give
// "0AFF".
std::string Hex(std::string_view Bytes) {
  static const char* const Digits = "0123456789ABCDEF";
  std::string Out;
  for (unsigned char C : Bytes) {
    Out += Digits[C >> 4];
    Out += Digits[C & 15];
  }
  return Out;
}

// These type groups decide which fields each type letter of a query head accepts in ShowValue.
bool IsIntegerType(TFieldType T) {
  return T == ftSmallint || T == ftInteger || T == ftWord || T == ftAutoInc || T == ftLargeint;
}
bool IsFloatType(TFieldType T) {
  return T == ftFloat || T == ftCurrency || T == ftBCD || T == ftFMTBcd;
}
bool IsTextType(TFieldType T) {
  return T == ftString || T == ftFixedChar || T == ftWideString || T == ftMemo || T == ftFmtMemo;
}
bool IsDateType(TFieldType T) {
  return T == ftDate || T == ftTime || T == ftDateTime || T == ftTimeStamp;
}
bool IsBinaryType(TFieldType T) {
  return T == ftBytes || T == ftVarBytes || T == ftBlob || T == ftGraphic || T == ftTypedBinary;
}

// A value as the letter shows it; false (with a reason in Text) when the letter does not fit.
bool ShowValue(const TField& F, char Letter, std::string& Text) {
  const TFieldType T = F.DataType();
  bool Fits = false;
  // This first switch only checks that the letter fits the field type; an unknown letter stays
  // unfit and reaches the failure below.
  switch (Letter) {
  case 'I':
    Fits = IsIntegerType(T);
    break;
  case 'R':
    Fits = IsFloatType(T);
    break;
  case 'T':
    Fits = IsTextType(T);
    break;
  case 'D':
    Fits = IsDateType(T);
    break;
  case 'B':
    Fits = T == ftBoolean;
    break;
  case 'X':
    Fits = IsBinaryType(T);
    break;
  default:
    break;
  }
  // The fit check comes before the null check, so a wrong letter fails even on a row where the
  // value is NULL.
  if (!Fits) {
    Text = std::string("type letter ") + Letter + " does not fit column " + F.FieldName() +
           " of field type " + std::to_string(int(T));
    return false;
  }
  if (F.IsNull()) {
    Text = "NULL";
    return true;
  }
  switch (Letter) {
  case 'I':
    Text = std::to_string(F.AsLargeInt());
    break;
  case 'R': {
    char B[64];
    // Three decimals with printf rounding, so 2.5 shows as "2.500".
    std::snprintf(B, sizeof B, "%.3f", F.AsFloat());
    Text = B;
    break;
  }
  case 'T':
    Text = F.AsString();
    // Keeps an empty text apart from a missing field in a tab-separated row; SetCell turns
    // "(empty)" back into an empty string.
    if (Text.empty())
      Text = "(empty)";
    break;
  case 'D':
    Text = FormatDateTime("yyyy-mm-dd hh:nn:ss", F.AsDateTime());
    break;
  case 'B':
    Text = F.AsBoolean() ? "true" : "false";
    break;
  default:
    // Only 'X' gets here, because the fit check rejected every other letter.
    Text = Hex(F.AsString());
    break;
  }
  return true;
}

// One "param" line. Type is compared case-sensitively in SetParams, and Value is the rest of the
// line, so it may contain spaces.
struct TParamValue {
  std::string Name, Type, Value;
};

// Size stays 0 unless the type carries a "(n)" suffix.
struct TFixtureColumn {
  std::string Name;
  TTolvanFieldType Type = tftInteger;
  int32_t Size = 0;
};

// Fields, Desc and NoCase are semicolon-separated column lists built by ParseIndex. Options only
// gains ixUnique.
struct TFixtureIndex {
  std::string Name, Fields, Desc, NoCase;
  TIndexOptions Options = 0;
};

// A "table" record kept until the next statement or query. Line is used for failure messages, and
// Rows holds the raw cell texts.
struct TFixtureTable {
  std::string Name;
  std::vector<TFixtureColumn> Columns;
  std::vector<std::vector<std::string>> Rows;
  std::vector<TFixtureIndex> Indexes;
  int Line = 0;
};

// One runner per file. Table fixtures collect in FPending and are only created when a statement or
// query record flushes them.
class TRunner {
public:
  explicit TRunner(std::string Path) : FPath(std::move(Path)) {}

  void Run() {
    std::ifstream In(FPath);
    ASSERT_TRUE(In) << "cannot read " << FPath;
    std::vector<std::string> Lines;
    for (std::string L; std::getline(In, L);)
      Lines.push_back(L.size() && L.back() == '\r' ? L.substr(0, L.size() - 1) : L);
    size_t I = 0;
    while (I < Lines.size()) {
      // Only a '#' in the first column makes a comment; an indented '#' line is record content.
      if (Trim(Lines[I]).empty() || Lines[I][0] == '#') {
        ++I;
        continue;
      }
      // A record runs to the next blank line; comment lines inside it are dropped.
      const int First = int(I) + 1;
      std::vector<std::string> Record;
      while (I < Lines.size() && !Trim(Lines[I]).empty()) {
        if (Lines[I][0] != '#')
          Record.push_back(Lines[I]);
        ++I;
      }
      // Records skipped by their release lines are still taken off the input, so the loop goes on
      // at the next record.
      if (ApplyReleaseLines(Record, First))
        Handle(Record, First);
    }
  }

private:
  std::string Where(int Line) const { return FPath + ":" + std::to_string(Line); }

  // Takes the release lines off the record's start; false when the record does not run under
  // the active release.
  bool ApplyReleaseLines(std::vector<std::string>& Record, int Line) const {
    const bool Is390 = Release390Active();
    bool Runs = true;
    std::string Head390;
    size_t N = 0;
    for (; N < Record.size(); ++N) {
      const std::vector<std::string> W = Words(Record[N]);
      // Several release lines are ANDed. "onlyif" runs only when 3.90 is active, and "skipif" only
      // when it is not: under 4.00, "onlyif 3.90" gives (true == false), so Runs becomes false.
      if (W.size() == 2 && (W[0] == "onlyif" || W[0] == "skipif") && W[1] == "3.90")
        Runs = Runs && (W[0] == "onlyif") == Is390;
      else if (W.size() >= 2 && W[0] == "3.90")
        Head390 = Trim(Trim(Record[N]).substr(4));
      else
        break;
    }
    // The release lines are removed even when the record will not run.
    Record.erase(Record.begin(), Record.begin() + std::ptrdiff_t(N));
    if (Record.empty()) {
      ADD_FAILURE() << Where(Line) << ": a record of release lines only";
      return false;
    }
    // The head is replaced only under 3.90; the SQL and row lines stay as written.
    if (Is390 && !Head390.empty())
      Record[0] = Head390;
    return Runs;
  }

  // Dispatches on the head's first word. Only statement and query records flush the pending
  // fixtures, so a table and its index records must come before the first statement or query that
  // uses them.
  void Handle(const std::vector<std::string>& Record, int Line) {
    const std::vector<std::string> Head = Words(Record[0]);
    if (Head[0] == "table")
      ParseTable(Record, Line);
    else if (Head[0] == "index")
      ParseIndex(Record[0], Line);
    else if (Head[0] == "statement")
      Statement(Head, Record, Line);
    else if (Head[0] == "query")
      Query(Head, Record, Line);
    else
      ADD_FAILURE() << Where(Line) << ": unknown record '" << Record[0] << "'";
  }

  // --- fixtures ----------------------------------------------------------------------------------

  void ParseTable(const std::vector<std::string>& Record, int Line) {
    const std::string& H = Record[0];
    const size_t Open = H.find('('), Close = H.rfind(')');
    if (Open == std::string::npos || Close == std::string::npos || Close < Open) {
      ADD_FAILURE() << Where(Line) << ": bad table line";
      return;
    }
    TFixtureTable T;
    T.Line = Line;
    // 5 is the length of "table", so the name is the text between that word and the opening
    // parenthesis.
    T.Name = Trim(H.substr(5, Open - 5));
    // Columns: split at commas outside parentheses.
    std::string Body = H.substr(Open + 1, Close - Open - 1);
    // Depth counts parentheses, so a comma inside "(...)" stays part of the column spec, and "a
    // INTEGER, b VARCHAR(20)" gives two specs.
    int Depth = 0;
    std::string Cur;
    std::vector<std::string> Specs;
    for (char C : Body) {
      Depth += C == '(' ? 1 : C == ')' ? -1 : 0;
      if (C == ',' && Depth == 0) {
        Specs.push_back(Cur);
        Cur.clear();
      } else {
        Cur += C;
      }
    }
    Specs.push_back(Cur);
    for (const std::string& S : Specs) {
      const std::vector<std::string> W = Words(S);
      if (W.size() < 2) {
        ADD_FAILURE() << Where(Line) << ": bad column '" << S << "'";
        return;
      }
      TFixtureColumn C;
      C.Name = W[0];
      std::string Type = W[1];
      // The words after the name are joined without blanks, so "VARCHAR (20)" becomes
      // "VARCHAR(20)" and "DOUBLE PRECISION" becomes "DOUBLEPRECISION".
      for (size_t K = 2; K < W.size(); ++K)
        Type += W[K];
      if (const size_t P = Type.find('('); P != std::string::npos) {
        // stoi reads the leading digits after '(', so "(20)" gives 20.
        C.Size = std::stoi(Type.substr(P + 1));
        Type = Type.substr(0, P);
      }
      bool Found = false;
      // The type name is looked up case-insensitively among TSQLFieldTypes' SQL names, and the
      // first match is taken.
      for (const TSQLFieldType& F : TSQLFieldTypes)
        if (AnsiSameText(F.SQLName, Type)) {
          C.Type = F.FieldType;
          Found = true;
          break;
        }
      if (!Found) {
        ADD_FAILURE() << Where(Line) << ": unknown type '" << Type << "'";
        return;
      }
      T.Columns.push_back(C);
    }
    for (size_t R = 1; R < Record.size(); ++R)
      T.Rows.push_back(Split(Record[R], '\t'));
    // The table is not created here; FlushFixtures creates it together with any index records that
    // follow.
    FPending.push_back(std::move(T));
  }

  void ParseIndex(const std::string& H, int Line) {
    const size_t Open = H.find('('), Close = H.rfind(')');
    // The words before '(' are "index", the table, the index name and an optional "unique", as in
    // "index t ix unique".
    const std::vector<std::string> W = Words(H.substr(0, Open));
    if (Open == std::string::npos || Close == std::string::npos || W.size() < 3) {
      ADD_FAILURE() << Where(Line) << ": bad index line";
      return;
    }
    TFixtureIndex X;
    X.Name = W[2];
    if (W.size() > 3 && AnsiSameText(W[3], "unique"))
      X.Options |= ixUnique;
    // For "(a DESC, b NOCASE)", Fields becomes "a;b", Desc becomes "a" and NoCase becomes "b".
    for (const std::string& Part : Split(H.substr(Open + 1, Close - Open - 1), ',')) {
      const std::vector<std::string> P = Words(Part);
      if (P.empty())
        continue;
      auto Append = [](std::string& List, const std::string& N) {
        List += (List.empty() ? "" : ";") + N;
      };
      Append(X.Fields, P[0]);
      for (size_t K = 1; K < P.size(); ++K) {
        if (AnsiSameText(P[K], "DESC"))
          Append(X.Desc, P[0]);
        else if (AnsiSameText(P[K], "NOCASE"))
          Append(X.NoCase, P[0]);
      }
    }
    // An index on a pending table is attached to its fixture (first name match, case-insensitive),
    // so the index is created together with the table.
    for (TFixtureTable& T : FPending)
      if (AnsiSameText(T.Name, W[1])) {
        T.Indexes.push_back(X);
        return;
      }
    // Otherwise the index is added to an existing in-memory table through a new component.
    try {
      TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
      T->SetInMemory(true);
      T->SetTableName(W[1]);
      T->AddIndex(X.Name, X.Fields, X.Options, X.Desc, X.NoCase);
    } catch (const std::exception& E) {
      ADD_FAILURE() << Where(Line) << ": index not added: " << E.what();
    }
  }

  void SetCell(TField& F, TTolvanFieldType Type, const std::string& V) {
    // Nothing is written for NULL, so the field keeps what Append left in it.
    if (V == "NULL")
      return;
    switch (Type) {
    case tftShortInt:
    case tftSmallInt:
    case tftInteger:
    case tftLargeInt:
    case tftByte:
    case tftWord:
    case tftCardinal:
      F.SetAsLargeInt(std::stoll(V));
      break;
    case tftSingle:
    case tftDouble:
    case tftExtended:
    case tftCurrency:
      F.SetAsFloat(std::stod(V));
      break;
    case tftBoolean:
      // Any text other than "true", "TRUE" or "1" stores false.
      F.SetAsBoolean(V == "true" || V == "TRUE" || V == "1");
      break;
    case tftDate:
    case tftTime:
    case tftDateTime:
    case tftTimeStamp: {
      int Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, S = 0;
      // Parts that sscanf does not find stay 0, so a date without a time encodes midnight.
      std::sscanf(V.c_str(), "%d-%d-%d %d:%d:%d", &Y, &Mo, &D, &H, &Mi, &S);
      F.SetAsDateTime(EncodeDate(Y, Mo, D) + EncodeTime(H, Mi, S, 0));
      break;
    }
    default:
      // Text and every type not listed above are set as strings; "(empty)" reverses ShowValue's
      // marker.
      F.SetAsString(V == "(empty)" ? std::string() : V);
      break;
    }
  }

  // Creates the pending tables with their indexes and rows.
  void FlushFixtures() {
    for (const TFixtureTable& Fx : FPending) {
      try {
        TComponentPtr<TTolvanTable> T = MakeComponent<TTolvanTable>();
        T->SetInMemory(true);
        T->SetTableName(Fx.Name);
        for (const TFixtureColumn& C : Fx.Columns)
          T->AdvFieldDefs().Add(C.Name, C.Type, C.Size, false);
        for (const TFixtureIndex& X : Fx.Indexes) {
          // Index definitions must be added before CreateTable so that the table is created with
          // them.
          TIndexDef& D = T->IndexDefs().Add(X.Name, X.Fields, X.Options);
          D.SetDescFields(X.Desc);
          D.SetCaseInsFields(X.NoCase);
        }
        T->CreateTable();
        T->Open();
        for (const std::vector<std::string>& Row : Fx.Rows) {
          T->Append();
          // Cells past the column count are ignored, and columns missing from a row get no value.
          for (size_t I = 0; I < Row.size() && I < Fx.Columns.size(); ++I)
            SetCell(T->FieldByName(Fx.Columns[I].Name), Fx.Columns[I].Type, Row[I]);
          T->Post();
        }
        T->Close();
      } catch (const std::exception& E) {
        ADD_FAILURE() << Where(Fx.Line) << ": table " << Fx.Name << " not made: " << E.what();
      }
    }
    // Cleared even after failures, so a later record does not try to create the same tables again.
    FPending.clear();
  }

  // --- statements and queries --------------------------------------------------------------------

  // The record's "param" lines, which stand between its head and its SQL; First becomes the
  // index of the SQL's first line.
  bool TakeParams(const std::vector<std::string>& Record, int Line, size_t& First,
                  std::vector<TParamValue>& Params) const {
    First = 1;
    for (; First < Record.size(); ++First) {
      std::istringstream In(Record[First]);
      std::string Word;
      // Stops at the first line that is not a param line, so params must come directly after the
      // head.
      if (!(In >> Word) || Word != "param")
        break;
      TParamValue P;
      In >> P.Name >> P.Type;
      std::getline(In, P.Value);
      P.Value = Trim(P.Value);
      // A param without a value fails the whole record.
      if (P.Value.empty()) {
        ADD_FAILURE() << Where(Line) << ": bad param line '" << Record[First] << "'";
        return false;
      }
      Params.push_back(std::move(P));
    }
    return true;
  }

  static void SetParams(TTolvanQuery& Q, const std::vector<TParamValue>& Params) {
    for (const TParamValue& P : Params) {
      TParam& Par = Q.ParamByName(P.Name);
      // NULL is checked before the type, so any type accepts NULL; the cleared parameter is still
      // marked as bound.
      if (P.Value == "NULL") {
        Par.Clear();
        Par.SetBound(true);
      } else if (P.Type == "INTEGER") {
        Par.SetAsInteger(std::stoi(P.Value));
      } else if (P.Type == "LARGEINT") {
        Par.SetAsLargeInt(std::stoll(P.Value));
      } else if (P.Type == "FLOAT") {
        Par.SetAsFloat(std::stod(P.Value));
      } else if (P.Type == "BOOLEAN") {
        // Only the lowercase "true" is true here, unlike SetCell, which also accepts "TRUE" and
        // "1".
        Par.SetAsBoolean(P.Value == "true");
      } else if (P.Type == "DATE" || P.Type == "DATETIME") {
        int Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, S = 0;
        std::sscanf(P.Value.c_str(), "%d-%d-%d %d:%d:%d", &Y, &Mo, &D, &H, &Mi, &S);
        Par.SetAsDateTime(EncodeDate(Y, Mo, D) + EncodeTime(H, Mi, S, 0));
      } else {
        // VARCHAR and any type not listed above are passed as strings.
        Par.SetAsString(P.Value);
      }
    }
  }

  // Joins Lines[From, To) with newlines and no trailing newline, so {"SELECT", "1"} gives
  // "SELECT\n1". An empty range gives "".
  static std::string Joined(const std::vector<std::string>& Lines, size_t From, size_t To) {
    std::string S;
    for (size_t I = From; I < To; ++I)
      S += (S.empty() ? "" : "\n") + Lines[I];
    return S;
  }

  // The failure of Fn as "<code> <text>" or "<class> <text>"; empty when it succeeds.
  template <class F> static std::string FailureOf(F&& Fn) {
    try {
      Fn();
    } catch (const ETolvanException& E) {
      // The message without the " - Native error: NNNNN" that every engine error ends with.
      std::string Text = E.Message();
      // rfind removes only from the last occurrence on.
      if (const size_t P = Text.rfind(" - Native error: "); P != std::string::npos)
        Text.resize(P);
      // The code comes first, so a "statement error <code>" head can be compared with the first
      // word alone.
      return std::to_string(E.NativeError()) + " " + EscapedLines(Text);
    } catch (const Exception& E) {
      return ClassNameOf(E) + " " + EscapedLines(E.Message());
    } catch (const std::exception& E) {
      return ClassNameOf(E) + " " + EscapedLines(E.what());
    }
    return {};
  }

  void Statement(const std::vector<std::string>& Head, const std::vector<std::string>& Record,
                 int Line) {
    // Pending fixtures are created before the SQL runs.
    FlushFixtures();
    size_t First = 1;
    std::vector<TParamValue> Params;
    if (!TakeParams(Record, Line, First, Params))
      return;
    // A query record whose head a release replaced by a statement: its rows are not read.
    size_t End = First;
    while (End < Record.size() && Record[End] != "----")
      ++End;
    const std::string Sql = Joined(Record, First, End);
    // Stays -1 when ExecSQL throws.
    int64_t Rows = -1;
    const std::string Failure = FailureOf([&] {
      TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
      Q->SetInMemory(true);
      Q->SetSQLText(Sql);
      SetParams(*Q, Params);
      Q->ExecSQL();
      Rows = Q->RowsAffected64();
    });
    // The row count is compared as decimal text with the head's third word.
    if (Head.size() >= 2 && Head[1] == "ok") {
      if (!Failure.empty())
        ADD_FAILURE() << Where(Line) << ": statement failed\nSQL: " << Sql
                      << "\nerror: " << Failure;
      else if (Head.size() >= 3 && std::to_string(Rows) != Head[2])
        ADD_FAILURE() << Where(Line) << ": rows affected " << Rows << ", expected " << Head[2]
                      << "\nSQL: " << Sql;
      return;
    }
    // statement error <code or class> [message]
    const std::string& H = Record[0];
    // Any second word other than "ok" reaches this point; everything after "error" is the
    // expectation.
    std::string Expected = Trim(H.substr(H.find("error") + 5));
    if (Failure.empty()) {
      ADD_FAILURE() << Where(Line) << ": statement succeeded\nSQL: " << Sql
                    << "\nexpected error: " << Expected;
      return;
    }
    // A blank in the expectation means a message was given, so the whole failure must match.
    // Otherwise only its first word, the code or class, is compared: the failure "123 Some text"
    // matches the expectation "123".
    const bool WithText = Expected.find(' ') != std::string::npos;
    const std::string Got = WithText ? Failure : Failure.substr(0, Failure.find(' '));
    if (Got != Expected)
      ADD_FAILURE() << Where(Line) << ": wrong error\nSQL: " << Sql << "\nexpected: " << Expected
                    << "\nactual:   " << Failure;
  }

  void Query(const std::vector<std::string>& Head, const std::vector<std::string>& Record,
             int Line) {
    FlushFixtures();
    if (Head.size() < 3 || (Head[2] != "nosort" && Head[2] != "rowsort")) {
      ADD_FAILURE() << Where(Line) << ": query needs <types> <nosort|rowsort>";
      return;
    }
    const std::string Types = Head[1];
    const bool RowSort = Head[2] == "rowsort";
    // The words after the sort mode are the expected column names.
    const std::vector<std::string> Names(Head.begin() + 3, Head.end());
    size_t First = 1;
    std::vector<TParamValue> Params;
    if (!TakeParams(Record, Line, First, Params))
      return;
    size_t Sep = First;
    while (Sep < Record.size() && Record[Sep] != "----")
      ++Sep;
    const std::string Sql = Joined(Record, First, Sep);
    // With no "----" line, min() gives Record.size(), so the expected rows are empty.
    std::vector<std::string> Expected(Record.begin() + std::min(Sep + 1, Record.size()),
                                      Record.end());
    std::vector<std::string> Actual, ActualNames;
    std::string Problem;
    const std::string Failure = FailureOf([&] {
      TComponentPtr<TTolvanQuery> Q = MakeComponent<TTolvanQuery>();
      Q->SetInMemory(true);
      Q->SetSQLText(Sql);
      SetParams(*Q, Params);
      Q->Open();
      const int32_t Count = Q->Fields().Count();
      for (int32_t C = 0; C < Count; ++C)
        ActualNames.push_back(Q->Fields()[C].FieldName());
      // The type letters must match the result's column count one for one.
      if (size_t(Count) != Types.size()) {
        Problem = "the result has " + std::to_string(Count) + " columns, the types name " +
                  std::to_string(Types.size());
        return;
      }
      for (Q->First(); !Q->Eof(); Q->Next()) {
        std::string Row;
        for (int32_t C = 0; C < Count; ++C) {
          std::string Text;
          // The first cell whose letter does not fit stops the whole query, with the reason in
          // Problem.
          if (!ShowValue(Q->Fields()[C], Types[size_t(C)], Text)) {
            Problem = Text;
            return;
          }
          // Cells are joined with tabs, the same way as the expected row lines.
          Row += (C ? "\t" : "") + Text;
        }
        Actual.push_back(Row);
      }
      Q->Close();
    });
    // Indents each row for the failure message and marks an empty result as "(no rows)".
    auto Show = [](const std::vector<std::string>& Rows) {
      std::string S;
      for (const std::string& R : Rows)
        S += "  " + R + "\n";
      return S.empty() ? std::string("  (no rows)\n") : S;
    };
    // Both an exception and a Problem are reported with the expected rows, and no comparison is
    // made.
    if (!Failure.empty() || !Problem.empty()) {
      ADD_FAILURE() << Where(Line) << ": query failed\nSQL: " << Sql
                    << "\nerror: " << (Failure.empty() ? Problem : Failure) << "\nexpected:\n"
                    << Show(Expected);
      return;
    }
    if (RowSort) {
      // Sorting compares texts, so "10" sorts before "9". Both sides are sorted the same way, so
      // only the order of the rows is ignored.
      std::sort(Expected.begin(), Expected.end());
      std::sort(Actual.begin(), Actual.end());
    }
    std::string NameProblem;
    // Names are checked only when the head gives them; the check applies to the original column
    // order, whatever the sort mode.
    if (!Names.empty() && Names != ActualNames) {
      NameProblem = "\ncolumn names expected:";
      for (const std::string& N : Names)
        NameProblem += " " + N;
      NameProblem += "\ncolumn names actual:  ";
      for (const std::string& N : ActualNames)
        NameProblem += " " + N;
    }
    if (Expected != Actual || !NameProblem.empty())
      ADD_FAILURE() << Where(Line) << ": wrong result\nSQL: " << Sql << NameProblem
                    << "\nexpected:\n"
                    << Show(Expected) << "actual:\n"
                    << Show(Actual);
  }

  std::string FPath;
  std::vector<TFixtureTable> FPending;
};

} // namespace

// Lists TOLVAN_SQL_TEST_DIR without recursion and keeps the stems of files ending in ".test".
// Sorting gives a fixed order.
std::vector<std::string> SqlLogicTestFiles() {
  std::vector<std::string> Files;
  for (const auto& E : std::filesystem::directory_iterator(TOLVAN_SQL_TEST_DIR))
    if (E.path().extension() == ".test")
      Files.push_back(E.path().stem().string());
  std::sort(Files.begin(), Files.end());
  return Files;
}

// Builds the path as TOLVAN_SQL_TEST_DIR/<Stem>.test.
void RunSqlLogicFile(const std::string& Stem) {
  RunSqlLogicPath((std::filesystem::path(TOLVAN_SQL_TEST_DIR) / (Stem + ".test")).string());
}

// A new runner per call, so pending fixtures never carry over from one file to the next.
void RunSqlLogicPath(const std::string& Path) { TRunner(Path).Run(); }

} // namespace tolvan::test
