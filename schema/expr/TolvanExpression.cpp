#include "schema/expr/TolvanExpression.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "classlib/ByteOrder.h"
#include "classlib/Collation.h"
#include "classlib/StringList.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanVariantOps.h"
#include "schema/TolvanConstraintDef.h"
#include "schema/TolvanCursor.h"
#include "schema/TolvanIndexDef.h"
#include "schema/TolvanRecordBuffer.h"
#include "schema/expr/TolvanExprFunctions.h"
#include "schema/expr/TolvanExprParser.h"
#include "schema/expr/TolvanExprValues.h"
#include "schema/expr/TolvanLexer.h"

namespace tolvan {

namespace {

using TNode = TTolvanExprNodePtr;

bool IsAnd(const TTolvanExprNode* Node) {
  return Node && Node->Kind() == enkBoolean && Node->Operator() == eoAnd;
}

TNode NewAnd() { return std::make_unique<TTolvanExprNodeBoolean>(eoAnd, true, false); }

// Every child of Node, in order; Node is left without children. Released from the back, so the
// cost is linear in the number of children.
std::vector<TNode> TakeChildren(TTolvanExprNode& Node) {
  std::vector<TNode> Taken(size_t(Node.ChildCount()));
  for (int32_t I = Node.ChildCount() - 1; I >= 0; --I)
    Taken[size_t(I)] = Node.ReleaseChild(I);
  return Taken;
}

// The children of Node for which Flags is set, in order; the others stay in Node, in order.
// Linear in the number of children.
std::vector<TNode> TakeFlagged(TTolvanExprNode& Node, const std::vector<bool>& Flags) {
  std::vector<TNode> All = TakeChildren(Node);
  std::vector<TNode> Taken;
  for (size_t I = 0; I < All.size(); ++I) {
    if (Flags[I])
      Taken.push_back(std::move(All[I]));
    else
      Node.AddChild(std::move(All[I]));
  }
  return Taken;
}

// Undoes TakeFlagged: Taken goes back among Node's children where Flags says.
void PutBackFlagged(TTolvanExprNode& Node, const std::vector<bool>& Flags,
                    std::vector<TNode> Taken) {
  std::vector<TNode> Kept = TakeChildren(Node);
  size_t K = 0, T = 0;
  for (bool Flag : Flags)
    Node.AddChild(std::move(Flag ? Taken[T++] : Kept[K++]));
}

// Which children of Node satisfy Test; nothing changes, so a raise leaves the tree whole.
template <class F> std::vector<bool> FlagChildren(TTolvanExprNode& Node, F&& Test, bool& Any) {
  std::vector<bool> Flags(size_t(Node.ChildCount()));
  Any = false;
  for (int32_t I = 0; I < Node.ChildCount(); ++I)
    Any |= Flags[size_t(I)] = Test(*Node.Child(I));
  return Flags;
}

// The raise at the end of a text: the last token's place, or line 0, column 0 without tokens.
[[noreturn]] void RaiseEnd(TTolvanLexer& Lexer, int32_t Code) {
  int32_t Line = 0, Column = 0;
  if (Lexer.TokenCount() > 0) {
    const TToken& Last = Lexer.Tokens().back();
    Line = Last.Line;
    Column = Last.Column;
  }
  throw ETolvanException::CreateFmt(Code, SUnexpectedEndOfSqlCommand, Line, Column);
}

TTolvanExprNodeComparison* AsComparison(TTolvanExprNode* Node) {
  if (!Node || Node->Kind() != enkComparison || Node->Operator() < eoEqual ||
      Node->Operator() > eoLessOrEqual)
    return nullptr;
  return static_cast<TTolvanExprNodeComparison*>(Node);
}

// The field reference and the constant among a comparison's two operands, and whether the
// constant stands on the left.
struct TOperands {
  TTolvanExprNodeField* Field = nullptr;
  TTolvanExprNodeConst* Const = nullptr;
  bool ConstFirst = false;
};

TOperands OperandsOf(TTolvanExprNode& Comparison) {
  TOperands R;
  if (Comparison.ChildCount() != 2)
    return R;
  TTolvanExprNode* A = Comparison.Child(0);
  TTolvanExprNode* B = Comparison.Child(1);
  if (A->Kind() == enkField && B->Kind() == enkConst) {
    R.Field = static_cast<TTolvanExprNodeField*>(A);
    R.Const = static_cast<TTolvanExprNodeConst*>(B);
  } else if (A->Kind() == enkConst && B->Kind() == enkField) {
    R.Field = static_cast<TTolvanExprNodeField*>(B);
    R.Const = static_cast<TTolvanExprNodeConst*>(A);
    R.ConstFirst = true;
  }
  return R;
}

// The range of an integer value type.
bool IntegerRange(TTolvanValueType T, long double& Low, long double& High) {
  switch (T) {
  case tvtSignedInt8:
    Low = -128.0L;
    High = 127.0L;
    return true;
  case tvtSignedInt16:
    Low = -32768.0L;
    High = 32767.0L;
    return true;
  case tvtInteger:
    Low = -2147483648.0L;
    High = 2147483647.0L;
    return true;
  case tvtSignedInt64:
    Low = -9223372036854775808.0L;
    High = 9223372036854775807.0L;
    return true;
  case tvtUnsignedInt8:
    Low = 0;
    High = 255.0L;
    return true;
  case tvtUnsignedInt16:
    Low = 0;
    High = 65535.0L;
    return true;
  case tvtUnsignedInt32:
    Low = 0;
    High = 4294967295.0L;
    return true;
  default:
    return false;
  }
}

// Significant bits a value type keeps exactly: an integer's width, a float's mantissa.
int32_t ExactBits(TTolvanValueType T) {
  switch (T) {
  case tvtSignedInt8:
    return 8;
  case tvtSignedInt16:
    return 16;
  case tvtInteger:
    return 32;
  case tvtSignedInt64:
    return 64;
  case tvtUnsignedInt8:
    return 8;
  case tvtUnsignedInt16:
    return 16;
  case tvtUnsignedInt32:
    return 32;
  case tvtSingle:
    return 24;
  case tvtFloat:
    return 53;
  case tvtExtended:
    return 64;
  default:
    return 0;
  }
}

bool IsFloatType(TTolvanValueType T) { return T == tvtSingle || T == tvtFloat || T == tvtExtended; }

// Comparing in Common orders the values of a Column column as the column's index does.
bool ComparesInColumnOrder(TTolvanValueType Column, TTolvanValueType Common) {
  if (Common == Column)
    return true;
  if ((Column == tvtChar && Common == tvtString) || (Column == tvtString && Common == tvtChar) ||
      (Column == tvtWideChar && Common == tvtWideString) ||
      (Column == tvtWideString && Common == tvtWideChar))
    return true;
  long double ColumnLow, ColumnHigh;
  if (IntegerRange(Column, ColumnLow, ColumnHigh)) {
    long double Low, High;
    if (IntegerRange(Common, Low, High))
      return Low <= ColumnLow && ColumnHigh <= High;
    if (IsFloatType(Common))
      return ExactBits(Column) <= ExactBits(Common);
    return false;
  }
  if (IsFloatType(Column) && IsFloatType(Common))
    return ExactBits(Column) <= ExactBits(Common);
  return false;
}

// The column of a comparison's field, when it is bound to a cursor.
const TTolvanFieldDef* ColumnOf(const TTolvanExprNodeField& Field) {
  TTolvanCursor* Cursor = Field.Cursor();
  if (!Cursor || Field.FieldNo() < 0 || Field.FieldNo() >= Cursor->FieldDefs().Count())
    return nullptr;
  return &Cursor->FieldDefs().Items(Field.FieldNo());
}

bool UsableColumnType(TTolvanValueType T) {
  return T != tvtNone && !IsBlobValueType(T) && T != tvtBytes && T != tvtVarBytes;
}

// Everything of indexability that needs no key: shape, column, index column, options, types.
// The part of IndexableShape after the comparison's own checks, on its operands found already.
bool IndexableOperands(const TTolvanExprNodeComparison* Comparison, const TOperands& Ops,
                       const TTolvanIndexDef& IndexDef);

bool IndexableShape(TTolvanExprNode& Node, const TTolvanIndexDef& IndexDef) {
  TTolvanExprNodeComparison* Comparison = AsComparison(&Node);
  if (!Comparison || Comparison->Operator() == eoNotEqual || Comparison->Partial() ||
      IndexDef.ColumnCount() == 0)
    return false;
  return IndexableOperands(Comparison, OperandsOf(*Comparison), IndexDef);
}

bool IndexableOperands(const TTolvanExprNodeComparison* Comparison, const TOperands& Ops,
                       const TTolvanIndexDef& IndexDef) {
  if (!Ops.Field)
    return false;
  if (!AnsiSameText(Ops.Field->FieldName(), IndexDef.Columns(0).Name()))
    return false;
  const TTolvanFieldDef* Column = ColumnOf(*Ops.Field);
  if (!Column || !UsableColumnType(Column->BaseType()))
    return false;
  const TTolvanValueType ColumnType = Column->BaseType();
  if (IsStringValueType(ColumnType) &&
      (IndexDef.Columns(0).CaseInsensitive() != 0) != Comparison->CaseInsensitive())
    return false;
  const TTolvanVariant& Constant = Ops.Const->Value();
  if (Constant.IsNull())
    return !Comparison->KeepNullCodes();
  const TTolvanValueType Common = Ops.ConstFirst ? CommonValueType(Constant.DataType(), ColumnType)
                                                 : CommonValueType(ColumnType, Constant.DataType());
  return ComparesInColumnOrder(ColumnType, Common);
}

// A BETWEEN of a column and two constants, NOT BETWEEN excluded.
struct TRangeOperands {
  TTolvanExprNodeField* Field = nullptr;
  TTolvanExprNodeConst* Low = nullptr;
  TTolvanExprNodeConst* High = nullptr;
};

TRangeOperands RangeOperandsOf(TTolvanExprNode* Node) {
  if (!Node || Node->Kind() != enkBoolean || Node->Operator() != eoBetween ||
      Node->ChildCount() != 3 || Node->Child(0)->Kind() != enkField ||
      Node->Child(1)->Kind() != enkConst || Node->Child(2)->Kind() != enkConst)
    return {};
  return {static_cast<TTolvanExprNodeField*>(Node->Child(0)),
          static_cast<TTolvanExprNodeConst*>(Node->Child(1)),
          static_cast<TTolvanExprNodeConst*>(Node->Child(2))};
}

// BETWEEN is ">= low AND <= high" compared ignoring case and keeping null codes, and a null
// anywhere answers unknown. Over a number column with two non-null bounds neither option
// changes an answer, and the two key conditions together keep the nulls out in either index
// order; text columns are left to the evaluator (their case mode need not be the index's).
bool IndexableRangeShape(TTolvanExprNode& Node, const TTolvanIndexDef& IndexDef) {
  const TRangeOperands Ops = RangeOperandsOf(&Node);
  if (!Ops.Field || IndexDef.ColumnCount() == 0 ||
      !AnsiSameText(Ops.Field->FieldName(), IndexDef.Columns(0).Name()))
    return false;
  const TTolvanFieldDef* Column = ColumnOf(*Ops.Field);
  if (!Column)
    return false;
  const TTolvanValueType ColumnType = Column->BaseType();
  long double Low, High;
  if (!IntegerRange(ColumnType, Low, High) && !IsFloatType(ColumnType))
    return false;
  for (const TTolvanExprNodeConst* Bound : {Ops.Low, Ops.High}) {
    const TTolvanVariant& Constant = Bound->Value();
    if (Constant.IsNull() ||
        !ComparesInColumnOrder(ColumnType, CommonValueType(ColumnType, Constant.DataType())))
      return false;
  }
  return true;
}

// A LIKE (NOT LIKE excluded) of a column and a constant pattern, a parameter's included.
struct TLikeOperands {
  TTolvanExprNodeField* Field = nullptr;
  TTolvanExprNodeConst* Pattern = nullptr;
};

TLikeOperands LikeOperandsOf(TTolvanExprNode* Node) {
  if (!Node || Node->Kind() != enkBoolean || Node->Operator() != eoLike ||
      Node->ChildCount() != 2 || Node->Child(0)->Kind() != enkField ||
      Node->Child(1)->Kind() != enkConst)
    return {};
  return {static_cast<TTolvanExprNodeField*>(Node->Child(0)),
          static_cast<TTolvanExprNodeConst*>(Node->Child(1))};
}

bool IsInlineTextType(TTolvanValueType T) {
  return T == tvtChar || T == tvtString || T == tvtWideChar || T == tvtWideString;
}

// A LIKE whose column is a text column leading IndexDef; whether its pattern gives a range is
// seen at each search, as a parameter's value may change between runs.
bool IndexableLikeShape(TTolvanExprNode& Node, const TTolvanIndexDef& IndexDef) {
  const TLikeOperands Ops = LikeOperandsOf(&Node);
  if (!Ops.Field || IndexDef.ColumnCount() == 0 ||
      !AnsiSameText(Ops.Field->FieldName(), IndexDef.Columns(0).Name()))
    return false;
  const TTolvanFieldDef* Column = ColumnOf(*Ops.Field);
  return Column && IsInlineTextType(Column->BaseType());
}

// A number of an integer or binary floating type, read from its storage form.
struct TNumber {
  bool Integral = false;
  int64_t Integer = 0;
  long double Real = 0;
};

// A borrowed value may stand anywhere in a record buffer: read through LoadLE.
bool ReadNumber(const TTolvanVariant& V, TNumber& N) {
  const void* P = V.Data();
  const auto Int = [&](auto X) {
    N.Integral = true;
    N.Integer = int64_t(X);
    return true;
  };
  const auto Real = [&](auto X) {
    N.Real = (long double)X;
    return true;
  };
  if (!P || V.DataSize() != ValueTypeDataSize(V.DataType(), 0))
    return false;
  switch (V.DataType()) {
  case tvtSignedInt8:
    return Int(LoadLE<int8_t>(P));
  case tvtSignedInt16:
    return Int(LoadLE<int16_t>(P));
  case tvtInteger:
    return Int(LoadLE<int32_t>(P));
  case tvtSignedInt64:
    return Int(LoadLE<int64_t>(P));
  case tvtUnsignedInt8:
    return Int(LoadLE<uint8_t>(P));
  case tvtUnsignedInt16:
    return Int(LoadLE<uint16_t>(P));
  case tvtUnsignedInt32:
    return Int(LoadLE<uint32_t>(P));
  case tvtSingle:
    return Real(LoadLE<float>(P));
  case tvtFloat:
    return Real(LoadLE<double>(P));
  default:
    return false;
  }
}

// N in the storage form of T, into Out (8 bytes); false when T is not an integer or binary
// floating type, or N is not a whole number within T's range for an integer T.
bool WriteNumber(const TNumber& N, TTolvanValueType T, uint8_t* Out) {
  long double Low, High;
  if (IntegerRange(T, Low, High)) {
    int64_t I = N.Integer;
    if (!N.Integral) {
      if (!(N.Real >= Low && N.Real <= High) || N.Real != std::trunc(N.Real))
        return false;
      I = int64_t(N.Real);
    } else if ((long double)I < Low || (long double)I > High) {
      return false;
    }
    const auto Put = [&](auto X) {
      StoreLE(Out, X);
      return true;
    };
    switch (T) {
    case tvtSignedInt8:
      return Put(int8_t(I));
    case tvtSignedInt16:
      return Put(int16_t(I));
    case tvtInteger:
      return Put(int32_t(I));
    case tvtSignedInt64:
      return Put(int64_t(I));
    case tvtUnsignedInt8:
      return Put(uint8_t(I));
    case tvtUnsignedInt16:
      return Put(uint16_t(I));
    case tvtUnsignedInt32:
      return Put(uint32_t(I));
    default:
      return false;
    }
  }
  const long double R = N.Integral ? (long double)N.Integer : N.Real;
  if (T == tvtSingle) {
    StoreLE(Out, float(R));
    return true;
  }
  if (T == tvtFloat) {
    StoreLE(Out, double(R));
    return true;
  }
  return false;
}

// Value borrows the constant in the column's type without taking memory: the constant itself
// when its type is the column's or the other text type of the same width, a number converted
// into Scratch when both are integer or binary floating types. False when neither applies.
bool BorrowInColumnType(const TTolvanVariant& Constant, TTolvanValueType ColumnType,
                        TTolvanVariant& Value, uint8_t (&Scratch)[8]) {
  const TTolvanValueType T = Constant.DataType();
  const bool SameText =
      ((T == tvtChar || T == tvtString) && (ColumnType == tvtChar || ColumnType == tvtString)) ||
      ((T == tvtWideChar || T == tvtWideString) &&
       (ColumnType == tvtWideChar || ColumnType == tvtWideString));
  if (T == ColumnType || SameText) {
    if (IsBlobValueType(T))
      return false;
    // A borrowed value is cast by changing its type only.
    Value.SetBuffer(Constant.Data(), Constant.DataSize(), T, false, false);
    return true;
  }
  TNumber N;
  if (!ReadNumber(Constant, N) || !WriteNumber(N, ColumnType, Scratch))
    return false;
  Value.SetBuffer(Scratch, ValueTypeDataSize(ColumnType, 0), ColumnType, false, false);
  return true;
}

// A key for the comparison's constant at its column: a zero-filled, all-null record buffer of
// the field's cursor (a block of Blocks) with a converted copy of the constant written in. Nil
// when the constant does not convert, or does not read back equal to itself under the
// comparison's options: the index would then look up another value than the comparison
// compares with. Integers, binary floats and texts convert without taking memory.
uint8_t* ExactKeyOf(bool CaseInsensitive, TTolvanExprNodeField& Field,
                    const TTolvanVariant& Constant, bool ConstFirst,
                    TTolvanExtractedComparisons& Blocks) {
  TTolvanCursor& Cursor = *Field.Cursor();
  const int32_t FieldNo = Field.FieldNo();
  const int64_t Size = Cursor.RecordSize();
  struct TGuard {
    TTolvanExtractedComparisons& Blocks;
    uint8_t* Key;
    int64_t Size;
    ~TGuard() { Blocks.ReturnKeyBlock(Key, Size); }
  } Guard{Blocks, Blocks.TakeKeyBlock(Size), Size};
  uint8_t* const Key = Guard.Key;
  SetAllNull(Key, Cursor.FieldDefs().Count());
  TTolvanVariant Copy;
  uint8_t Scratch[8];
  try {
    const TTolvanFieldDef* Column = ColumnOf(Field);
    // An integer of the column's own type, for a column inside the cursor's layout, is the
    // column's bytes as they are: the write of any value would store just these, and they read
    // back as the integer itself.
    long double Low, High;
    if (Column && !Constant.IsNull() && Constant.DataType() == Column->BaseType() &&
        IntegerRange(Constant.DataType(), Low, High) && !Column->IsBlob() &&
        Constant.DataSize() == Column->DataSize() && Column->DataSize() > 0 &&
        Column->BufferOffset() >= Cursor.FieldsOffset() &&
        int64_t(Column->BufferOffset()) + Column->DataSize() <= Cursor.RecordIDOffset()) {
      std::memcpy(Key + Column->BufferOffset(), Constant.Data(), size_t(Column->DataSize()));
      SetFieldNull(Key, FieldNo, false);
      Guard.Key = nullptr;
      return Key;
    }
    const bool Borrowed = !Constant.IsNull() && Column &&
                          BorrowInColumnType(Constant, Column->BaseType(), Copy, Scratch);
    if (!Borrowed)
      Copy.Assign(Constant, true);
    Cursor.SetCursorFieldValue(Copy, FieldNo, Key, true);
    // An integer written into a column of its own type reads back as itself.
    if (Borrowed && Constant.DataType() == Column->BaseType() &&
        IntegerRange(Constant.DataType(), Low, High)) {
      Guard.Key = nullptr;
      return Key;
    }
    TTolvanVariant Back;
    uint8_t* Saved = Cursor.RecordBuffer();
    Cursor.SetRecordBuffer(Key);
    try {
      // Borrowed: the key outlives the comparison below.
      Cursor.GetFieldValue(Back, FieldNo, true, false);
    } catch (...) {
      Cursor.SetRecordBuffer(Saved);
      throw;
    }
    Cursor.SetRecordBuffer(Saved);
    const TTolvanCompareResult R = ConstFirst
                                       ? Constant.Compare(Back, false, CaseInsensitive, false)
                                       : Back.Compare(Constant, false, CaseInsensitive, false);
    if (FoldNullCodes(R) != tcrEqual)
      return nullptr;
  } catch (const Exception&) {
    return nullptr;
  }
  Guard.Key = nullptr;
  return Key;
}

uint8_t* ExactKey(bool CaseInsensitive, const TOperands& Ops, TTolvanExtractedComparisons& Blocks) {
  return ExactKeyOf(CaseInsensitive, *Ops.Field, Ops.Const->Value(), Ops.ConstFirst, Blocks);
}

// The key condition type of Comparison seen from the field's side on a column of that order.
uint8_t ConditionTypeOf(TTolvanExprOperator Operator, bool ConstFirst, bool Descending) {
  if (ConstFirst) {
    switch (Operator) {
    case eoGreater:
      Operator = eoLess;
      break;
    case eoLess:
      Operator = eoGreater;
      break;
    case eoGreaterOrEqual:
      Operator = eoLessOrEqual;
      break;
    case eoLessOrEqual:
      Operator = eoGreaterOrEqual;
      break;
    default:
      break;
    }
  }
  switch (Operator) {
  case eoGreater:
    return Descending ? sctLess : sctGreater;
  case eoLess:
    return Descending ? sctGreater : sctLess;
  case eoGreaterOrEqual:
    return Descending ? sctLessOrEqual : sctGreaterOrEqual;
  case eoLessOrEqual:
    return Descending ? sctGreaterOrEqual : sctLessOrEqual;
  default:
    return sctEqual;
  }
}

// The literal start of the pattern as LIKE reads it (up to its first "%" or "_"; there is no
// escape character), as wide text, at most Limit characters. False where LIKE would not compare
// the column's own text with it in the column's order: a null or non-text pattern, or a wide
// column that the comparison would narrow.
bool LiteralPrefix(const TTolvanVariant& Pattern, TTolvanValueType ColumnType, size_t Limit,
                   WideString& Prefix) {
  if (Pattern.IsNull() || !IsInlineTextType(Pattern.DataType()))
    return false;
  const TTolvanValueType Common = CommonValueType(ColumnType, Pattern.DataType());
  if (!IsStringValueType(Common) || (IsWideValueType(ColumnType) && !IsWideValueType(Common)))
    return false;
  if (IsWideValueType(Common)) {
    WideTextOf(Pattern, Prefix);
  } else {
    AnsiString Scratch;
    Prefix.clear();
    for (char C : AnsiTextOf(Pattern, Scratch))
      Prefix += AnsiCharToWide(static_cast<unsigned char>(C));
  }
  Prefix.resize(std::min({Prefix.find_first_of(u"%_"), Prefix.find(u'\0'), Limit, Prefix.size()}));
  return !Prefix.empty();
}

// The key range of a LIKE whose pattern starts with literal characters: every text the pattern
// can match starts with those characters (with or without regard to case), so its base letters
// start with theirs, and such texts lie together in any index of the column's collation, with
// or without case. The keys bound that run (AnsiPrefixBounds); the LIKE stays in its filter and
// still tests every record of the range. Its entry holds the keys only: nothing is taken out to
// be given back. False, with nothing appended, where the pattern gives no range.
bool AddLikeScanCondition(TTolvanExprNode& Like, const TTolvanIndexDef& IndexDef,
                          TTolvanScanSearchConditionArray& Conditions,
                          TTolvanExtractedComparisons& List) {
  const TLikeOperands Ops = LikeOperandsOf(&Like);
  const TTolvanFieldDef* Column = Ops.Field ? ColumnOf(*Ops.Field) : nullptr;
  if (!Column)
    return false;
  const TTolvanValueType ColumnType = Column->BaseType();
  // A longer literal start matches nothing the column holds; its first Size characters bound
  // the same texts and more.
  WideString Prefix;
  if (!LiteralPrefix(Ops.Pattern->Value(), ColumnType, size_t(std::max(Column->Size(), 0)), Prefix))
    return false;
  TTolvanVariant Low, High;
  bool HasHigh = false;
  if (IsWideValueType(ColumnType)) {
    WideString L, H;
    if (!WidePrefixBounds(Prefix, L, H, HasHigh))
      return false;
    Low.SetAsWideString(L);
    High.SetAsWideString(H);
  } else {
    AnsiString L, H;
    if (!AnsiPrefixBounds(Prefix, L, H, HasHigh))
      return false;
    Low.SetAsString(L);
    High.SetAsString(H);
  }
  const int64_t Size = Ops.Field->Cursor()->RecordSize();
  uint8_t* LowKey = ExactKeyOf(false, *Ops.Field, Low, false, List);
  if (!LowKey)
    return false;
  uint8_t* HighKey = nullptr;
  try {
    if (HasHigh) {
      HighKey = ExactKeyOf(false, *Ops.Field, High, false, List);
      if (!HighKey) {
        List.ReturnKeyBlock(LowKey, Size);
        return false;
      }
    }
    TTolvanExtractedComparison& Entry = List.Add();
    Entry.KeyBuffer = LowKey;
    Entry.KeyBufferSize = Size;
    Entry.NullBoundKey = HighKey;
    Entry.NullBoundKeySize = HighKey ? Size : 0;
  } catch (...) {
    List.ReturnKeyBlock(LowKey, Size);
    List.ReturnKeyBlock(HighKey, Size);
    throw;
  }
  const bool Descending = IndexDef.Columns(0).Descending() != 0;
  TTolvanScanSearchCondition Condition;
  Condition.KeyFieldCount = 1;
  Condition.IndexID = IndexDef.ObjectID();
  Condition.ConditionType = ConditionTypeOf(eoGreaterOrEqual, false, Descending);
  Condition.KeyBuffer = LowKey;
  Conditions.AddCondition(Condition);
  if (HighKey) {
    Condition.ConditionType = ConditionTypeOf(eoLess, false, Descending);
    Condition.KeyBuffer = HighKey;
    Conditions.AddCondition(Condition);
  }
  return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction and options
// ---------------------------------------------------------------------------------------------

TTolvanExpression::~TTolvanExpression() = default;

void TTolvanExpression::SetParams(const TParams* Value) {
  if (!Value) {
    FParams.reset();
    return;
  }
  if (Value == FParams.get())
    return;
  auto Copy = std::make_unique<TParams>();
  Copy->Assign(*Value);
  FParams = std::move(Copy);
}

void TTolvanExpression::AssignOptions(const TTolvanExpression& Other) {
  if (&Other == this)
    return;
  SetParams(Other.FParams.get());
  FLexer = Other.FLexer;
  FCaseInsensitive = Other.FCaseInsensitive;
  FPartialCompare = Other.FPartialCompare;
  FKeepNullCodes = Other.FKeepNullCodes;
}

std::unique_ptr<TTolvanExpression> TTolvanExpression::Clone() const {
  auto Copy = std::make_unique<TTolvanExpression>(FRoot ? FRoot->Clone() : nullptr);
  Copy->AssignOptions(*this);
  Copy->FCursor = FCursor;
  Copy->FInMemory = FInMemory;
  Copy->FDatabaseName = FDatabaseName;
  Copy->FSessionName = FSessionName;
  return Copy;
}

void TTolvanExpression::PrepareTree() {
  if (FRoot)
    FRoot->Prepare();
}

void TTolvanExpression::SetConjuncts(std::vector<TNode> Conjuncts) {
  if (Conjuncts.empty()) {
    FRoot.reset();
  } else if (Conjuncts.size() == 1) {
    FRoot = std::move(Conjuncts.front());
  } else {
    TNode And = NewAnd();
    for (TNode& C : Conjuncts)
      And->AddChild(std::move(C));
    FRoot = std::move(And);
  }
}

// ---------------------------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------------------------

void TTolvanExpression::BuildFromIndexKey(TTolvanCursor* Cursor, TTolvanCursor& SourceCursor,
                                          const TTolvanIndexDef& IndexDef,
                                          const TTolvanConstraintDefForeignKeyAction& ForeignKey) {
  Clear();
  FCursor = Cursor;
  FKeepNullCodes = false;
  FCaseInsensitive = false;
  FPartialCompare = false;
  std::vector<TNode> Conjuncts;
  const std::vector<TTolvanObjectRef>& Columns = ForeignKey.Columns();
  for (size_t I = 0; I < Columns.size(); ++I) {
    TTolvanVariant Value;
    SourceCursor.GetFieldValue(Value, SourceCursor.FieldDefs().IndexOfID(Columns[I].ObjectID()),
                               true, true);
    if (Value.IsNull())
      continue;
    auto Constant = std::make_unique<TTolvanExprNodeConst>(false, false);
    Constant->SetValue(Value);
    const TTolvanIndexColumn& Column = IndexDef.Columns(int32_t(I));
    auto Field = std::make_unique<TTolvanExprNodeField>(FCursor, Column.Name(), "");
    // Equal as the parent's key counts equal: the search finds what its index would.
    Conjuncts.push_back(std::make_unique<TTolvanExprNodeComparison>(
        eoEqual, std::move(Field), std::move(Constant), false, Column.CaseInsensitive() != 0,
        false));
  }
  SetConjuncts(std::move(Conjuncts));
  PrepareTree();
}

void TTolvanExpression::BuildFromKeyFields(TTolvanCursor* Cursor, TTolvanCursor& SourceCursor,
                                           const TTolvanIndexDef& IndexDef,
                                           const TTolvanConstraintDefForeignKeyAction& ForeignKey) {
  Clear();
  FCursor = Cursor;
  FKeepNullCodes = false;
  FCaseInsensitive = false;
  FPartialCompare = false;
  const bool Partial = ForeignKey.MatchType() == 2;
  std::vector<TNode> Conjuncts;
  TNode AnyNotNull = std::make_unique<TTolvanExprNodeBoolean>(eoOr, true, false);
  const std::vector<TTolvanObjectRef>& Columns = ForeignKey.Columns();
  for (size_t I = 0; I < Columns.size(); ++I) {
    TTolvanVariant Value;
    SourceCursor.GetFieldValue(
        Value, SourceCursor.FieldDefs().IndexOfName(IndexDef.Columns(int32_t(I)).Name()), true,
        true);
    if (Value.IsNull() && !Partial)
      continue;
    const auto FieldNode = [&] {
      return std::make_unique<TTolvanExprNodeField>(FCursor, Columns[I].Name(), "");
    };
    const auto NullTest = [&](TTolvanExprOperator Operator) {
      return std::make_unique<TTolvanExprNodeComparison>(Operator, FieldNode(), nullptr, false,
                                                         false, false);
    };
    // Under MATCH PARTIAL a child's null column agrees with any parent value; a null in the
    // parent's key is matched by a null only.
    if (Partial)
      AnyNotNull->AddChild(NullTest(eoIsNotNull));
    if (Value.IsNull()) {
      Conjuncts.push_back(NullTest(eoIsNull));
      continue;
    }
    auto Constant = std::make_unique<TTolvanExprNodeConst>(false, false);
    Constant->SetValue(Value);
    TNode Equal = std::make_unique<TTolvanExprNodeComparison>(
        eoEqual, FieldNode(), std::move(Constant), false,
        IndexDef.Columns(int32_t(I)).CaseInsensitive() != 0, false);
    if (Partial) {
      TNode Either = std::make_unique<TTolvanExprNodeBoolean>(eoOr, true, false);
      Either->AddChild(NullTest(eoIsNull));
      Either->AddChild(std::move(Equal));
      Equal = std::move(Either);
    }
    Conjuncts.push_back(std::move(Equal));
  }
  // A child whose columns are all null refers to no parent.
  if (Partial && !Conjuncts.empty())
    Conjuncts.push_back(std::move(AnyNotNull));
  SetConjuncts(std::move(Conjuncts));
  PrepareTree();
}

void TTolvanExpression::BuildLocate(TTolvanCursor* Cursor, std::string_view FieldNames,
                                    const Variant& KeyValues, bool CaseInsensitive,
                                    bool PartialKey) {
  Clear();
  FCursor = Cursor;
  FKeepNullCodes = false;
  TStringList Names;
  SplitNameList(Names, FieldNames);
  const bool IsArray = VarIsArray(KeyValues);
  const int64_t Low = IsArray ? VarArrayLowBound(KeyValues, 1) : 0;
  const int64_t ValueCount = IsArray ? int64_t(VarArrayHighBound(KeyValues, 1)) - Low + 1 : 1;
  if (ValueCount != Names.Count())
    throw ETolvanException::CreateFmt(ErrLocateCountMismatch, SFieldNamesKeyValuesCountMismatch,
                                      Names.Count(), ValueCount);
  std::vector<TNode> Conjuncts;
  for (int32_t I = 0; I < Names.Count(); ++I) {
    TTolvanVariant Value;
    if (IsArray)
      Value.SetAsVariant(VarArrayGet(KeyValues, {int32_t(Low + I)}));
    else
      Value.SetAsVariant(KeyValues);
    auto Constant = std::make_unique<TTolvanExprNodeConst>(CaseInsensitive, PartialKey);
    Constant->SetValue(Value);
    auto Field = std::make_unique<TTolvanExprNodeField>(FCursor, Names.Strings(I), "");
    Conjuncts.push_back(std::make_unique<TTolvanExprNodeComparison>(
        eoEqual, std::move(Field), std::move(Constant), false, CaseInsensitive, PartialKey));
  }
  SetConjuncts(std::move(Conjuncts));
  if (FCursor)
    PrepareTree();
}

// ---------------------------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------------------------

void TTolvanExpression::ParseFilter(TTolvanCursor* Cursor, std::string_view Text,
                                    bool CaseInsensitive, bool PartialCompare) {
  FCursor = Cursor;
  FCaseInsensitive = CaseInsensitive;
  FPartialCompare = PartialCompare;
  TTolvanLexer Lexer(Text, nullptr);
  if (!Lexer.NextStatement())
    throw ETolvanException::Create(ErrFilterBlank, SBlankSqlCommand);
  try {
    ParseCondition(Lexer);
  } catch (...) {
    FLexer = nullptr;
    throw;
  }
  // The lexer dies here; nothing may keep it.
  FLexer = nullptr;
}

namespace {

TTolvanExprParserOptions OptionsOf(const TTolvanExpression& E) {
  TTolvanExprParserOptions O;
  O.CaseInsensitive = E.CaseInsensitive();
  O.PartialCompare = E.PartialCompare();
  O.KeepNullCodes = E.KeepNullCodes();
  O.InMemory = E.InMemory();
  O.DatabaseName = E.DatabaseName();
  O.SessionName = E.SessionName();
  O.Params = E.Params();
  O.Cursor = E.Cursor();
  return O;
}

// Parses one condition or value at the lexer's token and leaves the lexer behind it; no token
// left raises EndCode.
template <class TParse>
TNode ParseAtToken(const TTolvanExpression& E, TTolvanLexer& Lexer, int32_t EndCode, TParse Parse) {
  TToken Token;
  if (!Lexer.CurrentToken(Token))
    RaiseEnd(Lexer, EndCode);
  const TTolvanExprParserOptions Options = OptionsOf(E);
  TTolvanExprParser Parser(Lexer, Options);
  TNode Root = (Parser.*Parse)();
  Lexer.SetPosition(Parser.Position(), Token);
  return Root;
}

} // namespace

void TTolvanExpression::ParseCondition(TTolvanLexer& Lexer) {
  Clear();
  FLexer = &Lexer;
  FRoot = ParseAtToken(*this, Lexer, ErrConditionEnd, &TTolvanExprParser::ParseCondition);
  FlattenAnd();
  if (FCursor)
    PrepareTree();
}

void TTolvanExpression::ParseValue(TTolvanLexer& Lexer) {
  FLexer = &Lexer;
  FRoot = ParseAtToken(*this, Lexer, ErrValueEnd, &TTolvanExprParser::ParseValue);
}

// ---------------------------------------------------------------------------------------------
// Evaluation and binding
// ---------------------------------------------------------------------------------------------

const TTolvanVariant* TTolvanExpression::Evaluate(bool KeepNull) {
  if (!FRoot)
    return nullptr;
  const TTolvanVariant& V = FRoot->GetValue();
  if (KeepNull || !V.IsNull())
    return &V;
  SetLogicalResult(FFalse, false);
  return &FFalse;
}

bool TTolvanExpression::EvaluateBoolean() {
  const TTolvanVariant* V = Evaluate(false);
  if (!V)
    throw ETolvanException::Create(ErrExpressionEmpty, SValueIsNull);
  return V->GetAsBoolean();
}

void TTolvanExpression::BindToAO(IExprRowSource* Source) {
  if (!FRoot)
    return;
  FRoot->BindToAO(Source);
  FRoot->Prepare();
}

void TTolvanExpression::BindToCursor(TTolvanCursor* Cursor) {
  if (!FRoot)
    return;
  FRoot->BindToCursor(Cursor);
  FRoot->Prepare();
}

void TTolvanExpression::SetRecordBuffer(uint8_t* Buffer) {
  if (!FRoot)
    return;
  FRoot->SetRecordBuffer(Buffer);
  FRoot->Prepare();
}

bool TTolvanExpression::HasAggregate() { return FRoot && FRoot->HasAggregate(); }

bool TTolvanExpression::HasCountStar() { return FRoot && FRoot->HasCountStar(); }

bool TTolvanExpression::IsCountStar() const noexcept {
  return FRoot && FRoot->Operator() == eoCountStar;
}

namespace {
bool OnlyCountStarBelow(const TTolvanExprNode& Node) noexcept {
  if (Node.Kind() == enkAggregated)
    return Node.Operator() == eoCountStar;
  for (int32_t I = 0; I < Node.ChildCount(); ++I)
    if (const TTolvanExprNode* C = Node.Child(I); C && !OnlyCountStarBelow(*C))
      return false;
  return true;
}
} // namespace

bool TTolvanExpression::OnlyCountStarAggregates() const noexcept {
  return !FRoot || OnlyCountStarBelow(*FRoot);
}

void TTolvanExpression::ResetAggregates() {
  if (FRoot)
    FRoot->ResetAggregates();
}

void TTolvanExpression::Accumulate(int32_t Weight) {
  if (FRoot)
    FRoot->Accumulate(Weight);
}

TTolvanFieldType TTolvanExpression::GetDataType() { return FRoot ? FRoot->GetDataType() : tftNone; }

int32_t TTolvanExpression::GetDataSize() { return FRoot ? FRoot->GetDataSize() : 0; }

int32_t TTolvanExpression::GetPrecision() { return FRoot ? FRoot->GetPrecision() : 0; }

bool TTolvanExpression::IsNullConstant() const noexcept {
  return FRoot && FRoot->Kind() == enkConst && FRoot->Value().IsNull();
}

bool TTolvanExpression::IsField() const noexcept { return FRoot && FRoot->Kind() == enkField; }

bool TTolvanExpression::IsConstant() const noexcept { return FRoot && FRoot->Kind() == enkConst; }

void TTolvanExpression::GetFieldName(AnsiString& FieldName, AnsiString& TableName) const {
  if (!IsField())
    throw ETolvanException::Create(ErrNodeIsNotField, SNodeIsNotField);
  const auto& Field = static_cast<const TTolvanExprNodeField&>(*FRoot);
  FieldName = Field.FieldName();
  TableName = Field.TableName();
}

void TTolvanExpression::ResolveSelectAliases(std::span<const TTolvanSelectListItem> Items,
                                             int32_t Highest) {
  if (FRoot)
    FRoot->ResolveSelectAliases(Items, Highest);
}

void TTolvanExpression::CollectParams(std::vector<TTolvanExprNodeConst*>& List) {
  if (FRoot)
    FRoot->CollectParams(List);
}

void TTolvanExpression::ResetSubQueries(const TParams* Params) {
  if (FRoot)
    FRoot->ResetSubQueries(Params);
}

void TTolvanExpression::RunSubQueries() {
  if (FRoot)
    FRoot->RunSubQueries();
}

namespace {

bool IsSubQuery(const TTolvanExprNode& Node) noexcept {
  const TTolvanExprNodeKind Kind = Node.Kind();
  return Kind == enkSubQuery || Kind == enkSubQueryIN || Kind == enkSubQueryExists;
}

void RaiseFailureIn(const TTolvanExprNode& Node) {
  if (IsSubQuery(Node))
    static_cast<const TTolvanExprNodeSubQuery&>(Node).RaiseFailure();
  for (int32_t I = 0; I < Node.ChildCount(); ++I)
    RaiseFailureIn(*Node.Child(I));
}

bool AnsweredIn(const TTolvanExprNode& Node) noexcept {
  if (IsSubQuery(Node) && !static_cast<const TTolvanExprNodeSubQuery&>(Node).Answered())
    return false;
  for (int32_t I = 0; I < Node.ChildCount(); ++I)
    if (!AnsweredIn(*Node.Child(I)))
      return false;
  return true;
}

} // namespace

bool TTolvanExpression::SubQueriesAnswered() const noexcept {
  return !FRoot || AnsweredIn(*FRoot);
}

void TTolvanExpression::RaiseSubQueryFailure() const {
  if (FRoot)
    RaiseFailureIn(*FRoot);
}

void TTolvanExpression::AddComparison(TNode Comparison) {
  if (!Comparison)
    return;
  if (!FRoot) {
    FRoot = std::move(Comparison);
  } else if (IsAnd(FRoot.get())) {
    FRoot->AddChild(std::move(Comparison));
  } else {
    TNode And = NewAnd();
    And->AddChild(std::move(FRoot));
    And->AddChild(std::move(Comparison));
    FRoot = std::move(And);
  }
}

// ---------------------------------------------------------------------------------------------
// Conjuncts and push-down
// ---------------------------------------------------------------------------------------------

// The root's children are walked in order; an AND child's children are queued at the end and
// the AND itself is dropped, so (a AND b) AND c gives c, a, b and a AND (b AND c) gives a, b, c.
// Linear in the size of the conjunct tree.
void TTolvanExpression::FlattenAnd() {
  if (!IsAnd(FRoot.get()))
    return;
  bool Nested = false;
  for (int32_t I = 0; I < FRoot->ChildCount() && !Nested; ++I)
    Nested = IsAnd(FRoot->Child(I));
  if (!Nested)
    return;
  std::vector<TNode> Queue = TakeChildren(*FRoot);
  std::vector<TNode> Flat;
  Flat.reserve(Queue.size());
  for (size_t I = 0; I < Queue.size(); ++I) {
    if (IsAnd(Queue[I].get())) {
      std::vector<TNode> Inner = TakeChildren(*Queue[I]);
      Queue[I].reset();
      for (TNode& C : Inner)
        Queue.push_back(std::move(C));
    } else {
      Flat.push_back(std::move(Queue[I]));
    }
  }
  for (TNode& C : Flat)
    FRoot->AddChild(std::move(C));
}

void TTolvanExpression::PushConditionsToAO(IExprRowSource* Operator, bool StayHere) {
  if (!Operator || !FRoot)
    return;
  if (!StayHere) {
    bool Left = true, Right = true;
    if (Operator->IsJoin()) {
      switch (Operator->JoinType()) {
      case jtLeftOuter:
        Right = false;
        break;
      case jtRightOuter:
        Left = false;
        break;
      case jtFullOuter:
        Left = Right = false;
        break;
      default:
        break;
      }
    }
    for (int32_t I = 0; I < Operator->InputCount() && FRoot; ++I) {
      const bool Allowed = !Operator->IsJoin() || (I == 0 ? Left : I == 1 ? Right : true);
      if (Allowed)
        PushConditionsToAO(Operator->Input(I), false);
    }
    if (!FRoot)
      return;
  }
  // The conjuncts this operator can evaluate leave the root, in order.
  std::vector<TNode> Taken;
  if (IsAnd(FRoot.get())) {
    bool Any;
    const std::vector<bool> Flags = FlagChildren(
        *FRoot, [&](TTolvanExprNode& C) { return C.AllFieldsIn(Operator); }, Any);
    if (Any)
      Taken = TakeFlagged(*FRoot, Flags);
    if (FRoot->ChildCount() == 0)
      FRoot.reset();
  } else if (FRoot->AllFieldsIn(Operator)) {
    Taken.push_back(std::move(FRoot));
  }
  if (Taken.empty())
    return;
  std::unique_ptr<TTolvanExpression>& Slot = Operator->Filter();
  TNode Combined = Slot ? Slot->ReleaseRoot() : nullptr;
  for (TNode& C : Taken) {
    if (!Combined) {
      Combined = std::move(C);
    } else if (IsAnd(Combined.get())) {
      Combined->AddChild(std::move(C));
    } else {
      TNode And = NewAnd();
      And->AddChild(std::move(Combined));
      And->AddChild(std::move(C));
      Combined = std::move(And);
    }
  }
  auto Filter = std::make_unique<TTolvanExpression>(std::move(Combined));
  Filter->AssignOptions(Slot ? *Slot : *this);
  Slot = std::move(Filter);
}

int32_t TTolvanExpression::ExtractJoinFields(IExprRowSource* Left, IExprRowSource* Right,
                                             std::vector<TTolvanSelectListItem>& First,
                                             std::vector<TTolvanSelectListItem>& Second) {
  if (!FRoot)
    return 0;
  auto Pair = [&](TTolvanExprNode& Node) {
    auto& A = static_cast<TTolvanExprNodeField&>(*Node.Child(0));
    auto& B = static_cast<TTolvanExprNodeField&>(*Node.Child(1));
    TTolvanSelectListItem ItemA, ItemB;
    ItemA.TableName = A.TableName();
    ItemA.FieldName = A.FieldName();
    ItemB.TableName = B.TableName();
    ItemB.FieldName = B.FieldName();
    First.push_back(std::move(ItemA));
    Second.push_back(std::move(ItemB));
  };
  int32_t Count = 0;
  if (IsAnd(FRoot.get())) {
    bool Any;
    const std::vector<bool> Flags = FlagChildren(
        *FRoot, [&](TTolvanExprNode& C) { return C.IsEquiJoin(Left, Right); }, Any);
    if (!Any)
      return 0;
    for (const TNode& C : TakeFlagged(*FRoot, Flags)) {
      Pair(*C);
      ++Count;
    }
    if (FRoot->ChildCount() == 0)
      FRoot.reset();
  } else if (FRoot->IsEquiJoin(Left, Right)) {
    Pair(*FRoot);
    FRoot.reset();
    Count = 1;
  }
  return Count;
}

namespace {

// RefersOnlyToTable, with a sub-query of every kind (scalar, IN, EXISTS, each negated or not)
// counted as answerable by the table's scan: it has run before the scan, so only the value it
// tests (IN) must come from the table.
bool RefersToTableOrSubQueries(TTolvanExprNode& Node, IExprRowSource* Table) {
  if (!IsSubQuery(Node) && Node.ChildCount() == 0)
    return Node.RefersOnlyToTable(Table);
  for (int32_t I = 0; I < Node.ChildCount(); ++I)
    if (!RefersToTableOrSubQueries(*Node.Child(I), Table))
      return false;
  return true;
}

} // namespace

std::unique_ptr<TTolvanExpression>
TTolvanExpression::ExtractTableConditions(TTolvanExpression& Expression, IExprRowSource* Table,
                                          bool WithSubQueries) {
  TTolvanExprNode* Root = Expression.FRoot.get();
  if (!Root || !Table)
    return nullptr;
  const auto Takes = [&](TTolvanExprNode& C) {
    return WithSubQueries ? RefersToTableOrSubQueries(C, Table) : C.RefersOnlyToTable(Table);
  };
  auto Result = std::make_unique<TTolvanExpression>();
  Result->AssignOptions(Expression);
  std::vector<bool> Flags;
  std::vector<TNode> Moved;
  const bool And = IsAnd(Root);
  if (And) {
    bool Any;
    Flags = FlagChildren(*Root, Takes, Any);
    if (!Any)
      return nullptr;
    Moved = TakeFlagged(*Root, Flags);
  } else {
    if (!Takes(*Root))
      return nullptr;
    Moved.push_back(std::move(Expression.FRoot));
  }
  const size_t MovedCount = Moved.size();
  try {
    Result->SetConjuncts(std::move(Moved));
    Result->BindToCursor(Table->TableCursor());
  } catch (...) {
    // Back where they were, bound to the operator again.
    std::vector<TNode> Back;
    if (Result->FRoot && MovedCount > 1)
      Back = TakeChildren(*Result->FRoot);
    else if (Result->FRoot)
      Back.push_back(std::move(Result->FRoot));
    for (TNode& N : Back) {
      try {
        N->BindToAO(Table);
      } catch (...) {
      }
    }
    if (Back.size() == MovedCount) {
      if (And)
        PutBackFlagged(*Root, Flags, std::move(Back));
      else
        Expression.FRoot = std::move(Back.front());
    }
    throw;
  }
  if (And && Root->ChildCount() == 0)
    Expression.FRoot.reset();
  return Result;
}

// ---------------------------------------------------------------------------------------------
// Index scan conditions
// ---------------------------------------------------------------------------------------------

bool TTolvanExpression::IsIndexableComparison(TTolvanExprNode& Comparison,
                                              const TTolvanIndexDef& IndexDef) {
  if (!IndexableShape(Comparison, IndexDef))
    return false;
  TTolvanExtractedComparisons Blocks;
  uint8_t* Key = ExactKey(Comparison.CaseInsensitive(), OperandsOf(Comparison), Blocks);
  if (!Key)
    return false;
  TTolvanCursor::FreeRecordBuffer(Key);
  return true;
}

int32_t TTolvanExpression::EqualityFieldNo(TTolvanExprNode& Node) {
  TTolvanExprNodeComparison* Comparison = AsComparison(&Node);
  if (!Comparison || Comparison->Operator() != eoEqual || Comparison->Partial())
    return -1;
  const TOperands Ops = OperandsOf(Node);
  return Ops.Field && Ops.Const ? Ops.Field->FieldNo() : -1;
}

uint8_t* TTolvanExpression::EqualityKey(TTolvanExprNode& Node, int32_t FieldNo,
                                        const TTolvanIndexDef& IndexDef,
                                        TTolvanExtractedComparisons& Blocks, int64_t& Size) {
  Size = 0;
  // EqualityFieldNo and IndexableShape, taking the comparison and its operands apart once: a
  // kept point query comes here on every run.
  TTolvanExprNodeComparison* Comparison = AsComparison(&Node);
  if (FieldNo < 0 || !Comparison || Comparison->Operator() != eoEqual || Comparison->Partial() ||
      IndexDef.ColumnCount() == 0)
    return nullptr;
  const TOperands Ops = OperandsOf(*Comparison);
  if (!Ops.Field || !Ops.Const || Ops.Field->FieldNo() != FieldNo ||
      !IndexableOperands(Comparison, Ops, IndexDef))
    return nullptr;
  if (!Ops.Field->Cursor() || !ColumnOf(*Ops.Field))
    return nullptr;
  uint8_t* Key = ExactKey(Comparison->CaseInsensitive(), Ops, Blocks);
  if (Key)
    Size = Ops.Field->Cursor()->RecordSize();
  return Key;
}

bool TTolvanExpression::IntegerInListValues(TTolvanExprNode& Node, const TTolvanCursor& Cursor,
                                            size_t MaxMembers, int32_t& FieldNo,
                                            std::vector<int64_t>& Values) {
  Values.clear();
  FieldNo = -1;
  if (Node.Kind() != enkBoolean || Node.Operator() != eoIn || Node.ChildCount() < 1 ||
      Node.Child(0)->Kind() != enkField)
    return false;
  const auto& Field = static_cast<const TTolvanExprNodeField&>(*Node.Child(0));
  const TTolvanFieldDef* Column = ColumnOf(Field);
  if (Field.Cursor() != &Cursor || !Column || !IsIntegerValueType(Column->BaseType()))
    return false;
  const auto& In = static_cast<const TTolvanExprNodeBoolean&>(Node);
  // Counted before anything is copied: a list held as its values may be very long.
  if (In.IntegerMembers().size() + size_t(Node.ChildCount() - 1) > MaxMembers)
    return false;
  Values = In.IntegerMembers();
  for (int32_t I = 1; I < Node.ChildCount(); ++I) {
    // A literal, a constant, or a literal's negation ("-5" is parsed as one).
    const TTolvanExprNode* Member = Node.Child(I);
    const bool Negated = Member->Kind() == enkArithmetic && Member->Operator() == eoNegate &&
                         Member->ChildCount() == 1;
    if (Negated)
      Member = Member->Child(0);
    if (Member->Kind() != enkConst)
      return false;
    const TTolvanVariant& Value = static_cast<const TTolvanExprNodeConst*>(Member)->Value();
    // A null member equals nothing, negated or not.
    if (Value.IsNull())
      continue;
    if (!Value.IsInteger())
      return false;
    const int64_t Integer = Value.GetAsLargeInt();
    if (Negated && Integer == std::numeric_limits<int64_t>::min())
      return false;
    Values.push_back(Negated ? -Integer : Integer);
  }
  std::sort(Values.begin(), Values.end());
  Values.erase(std::unique(Values.begin(), Values.end()), Values.end());
  FieldNo = Field.FieldNo();
  return true;
}

bool TTolvanExpression::WriteIntegerKey(const TTolvanCursor& Cursor, int32_t FieldNo, int64_t Value,
                                        uint8_t* Key) {
  if (FieldNo < 0 || FieldNo >= Cursor.FieldDefs().Count())
    return false;
  const TTolvanFieldDef& Column = Cursor.FieldDefs().Items(FieldNo);
  const TTolvanValueType Type = Column.BaseType();
  const int32_t Size = ValueTypeDataSize(Type, 0);
  if (!IsIntegerValueType(Type) || Column.DataSize() != Size ||
      Column.BufferOffset() < Cursor.FieldsOffset() ||
      int64_t(Column.BufferOffset()) + Size > Cursor.RecordIDOffset())
    return false;
  TNumber N;
  N.Integral = true;
  N.Integer = Value;
  // Refuses, writing nothing, a value outside the type's range.
  if (!WriteNumber(N, Type, Key + Column.BufferOffset()))
    return false;
  SetFieldNull(Key, FieldNo, false);
  return true;
}

bool TTolvanExpression::AddScanCondition(TTolvanExprNode& Node, const TTolvanIndexDef& IndexDef,
                                         TTolvanScanSearchConditionArray& Conditions,
                                         TTolvanExtractedComparisons& List) {
  const TOperands Ops = OperandsOf(Node);
  TTolvanExprNodeComparison* Comparison = AsComparison(&Node);
  if (!Ops.Field || !Comparison)
    throw ETolvanException::Create(ErrScanMissingOperand, SPointerIsNil);
  if (!Ops.Field->Cursor())
    throw ETolvanException::Create(ErrScanFieldNoCursor, SPointerIsNil);
  if (IndexDef.ColumnCount() == 0)
    throw ETolvanException::Create(ErrScanIndexNoColumns, SInvalidIndexForSearch);
  if (!ColumnOf(*Ops.Field))
    return false;
  uint8_t* Key = ExactKey(Comparison->CaseInsensitive(), Ops, List);
  if (!Key)
    return false;
  TTolvanExtractedComparison& Entry = List.Add();
  Entry.Expression = this;
  Entry.Node = &Node;
  Entry.KeyBuffer = Key;
  Entry.KeyBufferSize = Ops.Field->Cursor()->RecordSize();
  const bool Descending = IndexDef.Columns(0).Descending() != 0;
  TTolvanScanSearchCondition Condition;
  Condition.ConditionType = ConditionTypeOf(Comparison->Operator(), Ops.ConstFirst, Descending);
  Condition.KeyBuffer = Key;
  Condition.KeyFieldCount = 1;
  Condition.IndexID = IndexDef.ObjectID();
  // In index order the nulls come first (last on a descending column), so a range towards them
  // takes them in, while a comparison keeping null codes is false for a null.
  const uint8_t Type = Condition.ConditionType;
  const bool TowardsNulls = Descending ? (Type == sctGreater || Type == sctGreaterOrEqual)
                                       : (Type == sctLess || Type == sctLessOrEqual);
  const bool BoundNulls = Comparison->KeepNullCodes() && TowardsNulls;
  if (BoundNulls) {
    TTolvanCursor& Cursor = *Ops.Field->Cursor();
    Entry.NullBoundKey = List.TakeKeyBlock(Cursor.RecordSize());
    Entry.NullBoundKeySize = Cursor.RecordSize();
    SetAllNull(Entry.NullBoundKey, Cursor.FieldDefs().Count());
  }
  Conditions.AddCondition(Condition);
  if (BoundNulls) {
    Condition.ConditionType = Descending ? sctLess : sctGreater;
    Condition.KeyBuffer = Entry.NullBoundKey;
    Conditions.AddCondition(Condition);
  }
  return true;
}

bool TTolvanExpression::AddRangeScanCondition(TTolvanExprNode& Range,
                                              const TTolvanIndexDef& IndexDef,
                                              TTolvanScanSearchConditionArray& Conditions,
                                              TTolvanExtractedComparisons& List) {
  const TRangeOperands Ops = RangeOperandsOf(&Range);
  if (!Ops.Field || !Ops.Field->Cursor() || !ColumnOf(*Ops.Field))
    return false;
  const int64_t Size = Ops.Field->Cursor()->RecordSize();
  uint8_t* LowKey = ExactKey(false, {Ops.Field, Ops.Low, false}, List);
  if (!LowKey)
    return false;
  uint8_t* HighKey = nullptr;
  try {
    HighKey = ExactKey(false, {Ops.Field, Ops.High, false}, List);
    if (!HighKey) {
      List.ReturnKeyBlock(LowKey, Size);
      return false;
    }
    TTolvanExtractedComparison& Entry = List.Add();
    Entry.Expression = this;
    Entry.Node = &Range;
    Entry.KeyBuffer = LowKey;
    Entry.KeyBufferSize = Size;
    Entry.NullBoundKey = HighKey;
    Entry.NullBoundKeySize = Size;
  } catch (...) {
    List.ReturnKeyBlock(LowKey, Size);
    List.ReturnKeyBlock(HighKey, Size);
    throw;
  }
  // Adjacent and on one index: the search pairs them into one range.
  const bool Descending = IndexDef.Columns(0).Descending() != 0;
  TTolvanScanSearchCondition Condition;
  Condition.KeyFieldCount = 1;
  Condition.IndexID = IndexDef.ObjectID();
  Condition.ConditionType = ConditionTypeOf(eoGreaterOrEqual, false, Descending);
  Condition.KeyBuffer = LowKey;
  Conditions.AddCondition(Condition);
  Condition.ConditionType = ConditionTypeOf(eoLessOrEqual, false, Descending);
  Condition.KeyBuffer = HighKey;
  Conditions.AddCondition(Condition);
  return true;
}

void TTolvanExpression::BuildScanSearchConditions(const TTolvanIndexDefs& IndexDefs,
                                                  TTolvanScanSearchConditionArray& Conditions,
                                                  TTolvanExtractedComparisons& List) {
  if (!FRoot)
    return;
  // The list's scratch, taken for this call and handed back with its capacity.
  std::vector<TTolvanExprNode*> Candidates;
  Candidates.swap(List.CandidateScratch());
  Candidates.clear();
  struct THandBack {
    std::vector<TTolvanExprNode*>& Mine;
    std::vector<TTolvanExprNode*>& Scratch;
    ~THandBack() {
      if (Mine.capacity() > Scratch.capacity())
        Mine.swap(Scratch);
    }
  } HandBack{Candidates, List.CandidateScratch()};
  const auto IsCandidate = [](TTolvanExprNode* Node) {
    return AsComparison(Node) || RangeOperandsOf(Node).Field || LikeOperandsOf(Node).Field;
  };
  if (IsAnd(FRoot.get())) {
    for (int32_t I = 0; I < FRoot->ChildCount(); ++I)
      if (IsCandidate(FRoot->Child(I)))
        Candidates.push_back(FRoot->Child(I));
  } else if (IsCandidate(FRoot.get())) {
    Candidates.push_back(FRoot.get());
  }
  const int32_t Before = List.Count();
  for (TTolvanExprNode* Candidate : Candidates) {
    // The key depends on the column only, so the first index that fits decides.
    const bool Like = LikeOperandsOf(Candidate).Field != nullptr;
    const bool Range = !Like && !AsComparison(Candidate);
    for (int32_t I = 0; I < IndexDefs.Count(); ++I) {
      const TTolvanIndexDef& IndexDef = IndexDefs.Items(I);
      if (Like) {
        if (IndexableLikeShape(*Candidate, IndexDef)) {
          AddLikeScanCondition(*Candidate, IndexDef, Conditions, List);
          break;
        }
        continue;
      }
      if (Range && IndexableRangeShape(*Candidate, IndexDef)) {
        AddRangeScanCondition(*Candidate, IndexDef, Conditions, List);
        break;
      }
      if (!Range && IndexableShape(*Candidate, IndexDef)) {
        AddScanCondition(*Candidate, IndexDef, Conditions, List);
        break;
      }
    }
  }
  if (List.Count() > Before)
    RemoveUsedConditions(List);
}

void TTolvanExpression::RemoveUsedConditions(TTolvanExtractedComparisons& List) {
  for (int32_t I = 0; I < List.Count(); ++I) {
    TTolvanExtractedComparison& Entry = List.Items(I);
    if (Entry.Expression != this || Entry.Owned)
      continue;
    if (FRoot.get() == Entry.Node) {
      Entry.Owned = std::move(FRoot);
      Entry.Position = -1;
      continue;
    }
    const int32_t Position = FRoot ? FRoot->IndexOfChild(Entry.Node) : -1;
    if (!IsAnd(FRoot.get()) || Position < 0)
      throw ETolvanException::Create(ErrScanComparisonNotFound, SInvalidIndexNoIndexOf);
    Entry.Owned = FRoot->ReleaseChild(Position);
    Entry.Position = Position;
    if (FRoot->ChildCount() == 0)
      Entry.EmptiedRoot = std::move(FRoot);
  }
}

void TTolvanExpression::GiveBack(TTolvanExtractedComparison& Entry) noexcept {
  if (!Entry.Owned)
    return;
  if (Entry.EmptiedRoot && !FRoot)
    FRoot = std::move(Entry.EmptiedRoot);
  try {
    if (Entry.Position < 0 && !FRoot) {
      FRoot = std::move(Entry.Owned);
    } else if (Entry.Position >= 0 && IsAnd(FRoot.get())) {
      // The AND's children kept their room when the comparison left: this takes no memory.
      FRoot->InsertChild(std::min(Entry.Position, FRoot->ChildCount()), std::move(Entry.Owned));
    } else {
      AddComparison(std::move(Entry.Owned));
    }
  } catch (...) {
    // Only a tree changed behind the list's back can get here; the comparison is dropped.
  }
  Entry.Owned.reset();
  Entry.EmptiedRoot.reset();
}

bool TTolvanExpression::HasOversizedStringEquality() const {
  auto Oversized = [](TTolvanExprNode* Node) {
    TTolvanExprNodeComparison* Comparison = AsComparison(Node);
    if (!Comparison || Comparison->Operator() != eoEqual || Comparison->Partial())
      return false;
    const TOperands Ops = OperandsOf(*Comparison);
    if (!Ops.Field)
      return false;
    const TTolvanValueType ColumnType = Ops.Field->ValueType();
    const TTolvanVariant& Constant = Ops.Const->Value();
    if (ColumnType < tvtChar || ColumnType > tvtWideString || Constant.IsNull() ||
        Constant.DataType() < tvtChar || Constant.DataType() > tvtWideString)
      return false;
    const int32_t Size = Ops.Field->Size();
    const int64_t Capacity = IsWideValueType(ColumnType) ? Size / 2 - 1 : int64_t(Size) - 1;
    if (Capacity < 0)
      return false;
    int64_t Length = 0;
    const auto* Bytes = static_cast<const uint8_t*>(Constant.Data());
    if (Constant.IsWide()) {
      const int32_t Units = Constant.DataSize() / 2;
      while (Length < Units && (Bytes[2 * Length] | Bytes[2 * Length + 1]) != 0)
        ++Length;
    } else {
      const int32_t Count = Constant.DataSize();
      while (Length < Count && Bytes[Length] != 0)
        ++Length;
    }
    return Length > Capacity;
  };
  if (!FRoot)
    return false;
  if (IsAnd(FRoot.get())) {
    for (int32_t I = 0; I < FRoot->ChildCount(); ++I)
      if (Oversized(FRoot->Child(I)))
        return true;
    return false;
  }
  return Oversized(FRoot.get());
}

} // namespace tolvan
