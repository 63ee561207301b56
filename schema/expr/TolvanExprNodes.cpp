/*
 * Holds the base expression node and the nodes for constants, field references, comparisons, logic
 * and predicates, ISNULL and sub-queries, together with the operator name tables. The base owns a
 * vector of children and walks it for every recursive question: preparing, binding, aggregates,
 * parameter collection, and resetting and running sub-queries. A derived node overrides only the
 * steps where it differs. A field reference binds either to a cursor's record buffer or to a row
 * source, and reads from whichever it was bound to last. IN builds its integer member set on first
 * use. Sub-query nodes run their statement at most once per reset and keep any failure so they can
 * rethrow it on later evaluations.
 */
#include "schema/expr/TolvanExprNodes.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "classlib/Format.h"
#include "classlib/Strings.h"
#include "classlib/SysUtils.h"
#include "foundation/TolvanArrays.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanStrUtils.h"
#include "foundation/TolvanTypes.h"
#include "foundation/TolvanVariantOps.h"
#include "schema/TolvanCursor.h"
#include "schema/expr/TolvanExprValues.h"

namespace tolvan {

// ---------------------------------------------------------------------------------------------
// Operator texts
// ---------------------------------------------------------------------------------------------

namespace {

// clang-format off
constexpr std::array<std::string_view, ExprOperatorCount> OperatorNames = {
  "NONE",
  "=", "<>", ">", "<", ">=", "<=",
  "NOT", "AND", "OR", "IN", "NOT IN", "BETWEEN", "NOT BETWEEN", "LIKE", "NOT LIKE",
  "ISNULL", "IS NULL", "IS NOT NULL", "", "",
  "+", "NEG", "*", "/",
  "||", "UPPER", "LOWER", "TRIM", "LTRIM", "RTRIM", "LENGTH", "POS", "SUBSTRING",
  "SUM", "AVG", "MIN", "MAX", "COUNT", "COUNT(*)",
  "NOW", "CURRENT_DATE", "CURRENT_TIME", "TODATE", "TOSTRING", "YEAR", "QUARTER", "MONTH",
  "DAY", "WEEKDAY", "DAYOFWEEK", "DAYNAME", "MONTHNAME", "HOUR", "MINUTE", "SECOND", "MSECOND",
  "ABS", "CEIL", "FLOOR", "MOD", "POWER", "RANDOM", "ROUND", "SIGN", "TRUNC",
  "BITNOT", "BITAND", "BITOR", "SHL", "SHR", "XOR", "HEX",
  "CAST", "LASTAUTOINC", "TOBLOB"};
// clang-format on

} // namespace

// OperatorNames is indexed by the operator itself, so its entries must follow the enum order. Only
// the comparison and predicate range, the "+" to RTRIM range and the aggregates have display text
// here. Every other operator, the date and numeric functions included, reads "unknown". Negate is
// shown as "-" rather than its table name "NEG".
std::string_view OperatorToText(uint8_t Operator) {
  if ((Operator >= eoEqual && Operator <= eoIsNotNull) ||
      (Operator >= eoAdd && Operator <= eoRTrim) || (Operator >= eoSum && Operator <= eoCountStar))
    return Operator == eoNegate ? std::string_view("-") : OperatorNames[Operator];
  return "unknown";
}

// Any operator inside the table whose entry is not empty gets its name. The two empty slots and
// values past the table get "?" followed by the number, e.g. 200 gives "?200".
std::string OperatorName(uint8_t Operator) {
  if (Operator < ExprOperatorCount && !OperatorNames[Operator].empty())
    return std::string(OperatorNames[Operator]);
  std::string Unknown = "?";
  Unknown += std::to_string(Operator);
  return Unknown;
}

// ---------------------------------------------------------------------------------------------
// The base
// ---------------------------------------------------------------------------------------------

TTolvanExprNode::TTolvanExprNode(bool CaseInsensitive, bool Partial)
    : FCaseInsensitive(CaseInsensitive), FPartial(Partial) {}

TTolvanExprNode::TTolvanExprNode(TTolvanExprOperator Operator, bool CaseInsensitive, bool Partial)
    : FOperator(Operator), FCaseInsensitive(CaseInsensitive), FPartial(Partial) {}

// AddChild ignores a null pointer, so a null Child leaves the node with no children.
TTolvanExprNode::TTolvanExprNode(TTolvanExprOperator Operator, TNodePtr Child, bool CaseInsensitive,
                                 bool Partial)
    : TTolvanExprNode(Operator, CaseInsensitive, Partial) {
  AddChild(std::move(Child));
}

// A null Second gives a node with one child, so later ChildCount checks see 1 and not 2.
TTolvanExprNode::TTolvanExprNode(TTolvanExprOperator Operator, TNodePtr First, TNodePtr Second,
                                 bool CaseInsensitive, bool Partial)
    : TTolvanExprNode(Operator, CaseInsensitive, Partial) {
  AddChild(std::move(First));
  AddChild(std::move(Second));
}

TTolvanExprNode::TTolvanExprNode(TTolvanExprOperator Operator, TNodePtr First, TNodePtr Second,
                                 TNodePtr Third, bool CaseInsensitive, bool Partial)
    : TTolvanExprNode(Operator, CaseInsensitive, Partial) {
  AddChild(std::move(First));
  AddChild(std::move(Second));
  AddChild(std::move(Third));
}

// Every child is deep-copied through its own Clone, so the copy owns a separate subtree. The
// base's evaluated value is not in this list and starts fresh.
TTolvanExprNode::TTolvanExprNode(const TTolvanExprNode& Source, TCloneTag)
    : FOperator(Source.FOperator), FCaseInsensitive(Source.FCaseInsensitive),
      FPartial(Source.FPartial), FIsParam(Source.FIsParam), FNameHash(Source.FNameHash) {
  FChildren.reserve(Source.FChildren.size());
  for (const TNodePtr& C : Source.FChildren)
    FChildren.push_back(C->Clone());
}

TTolvanExprNode::~TTolvanExprNode() = default;

// The index is checked against ChildCount, and EListError is raised for a negative or too-large
// index.
TTolvanExprNode* TTolvanExprNode::Child(int32_t Index) const {
  if (Index < 0 || Index >= ChildCount())
    throw EListError(Format(SysConst::SListIndexError, Index));
  return FChildren[size_t(Index)].get();
}

// Null nodes are dropped silently. This is what makes the multi-child constructors accept absent
// operands.
void TTolvanExprNode::AddChild(TNodePtr Node) {
  if (Node)
    FChildren.push_back(std::move(Node));
}

// Index may equal ChildCount, which appends. The range check comes before the null check, so a bad
// index throws even for a null node.
void TTolvanExprNode::InsertChild(int32_t Index, TNodePtr Node) {
  if (Index < 0 || Index > ChildCount())
    throw EListError(Format(SysConst::SListIndexError, Index));
  if (Node)
    FChildren.insert(FChildren.begin() + Index, std::move(Node));
}

// Ownership goes back to the caller, and the children after Index shift down by one.
TTolvanExprNode::TNodePtr TTolvanExprNode::ReleaseChild(int32_t Index) {
  if (Index < 0 || Index >= ChildCount())
    throw EListError(Format(SysConst::SListIndexError, Index));
  TNodePtr Node = std::move(FChildren[size_t(Index)]);
  FChildren.erase(FChildren.begin() + Index);
  return Node;
}

// Matches by pointer identity among direct children only; grandchildren give -1.
int32_t TTolvanExprNode::IndexOfChild(const TTolvanExprNode* Node) const noexcept {
  for (size_t I = 0; I < FChildren.size(); ++I)
    if (FChildren[I].get() == Node)
      return int32_t(I);
  return -1;
}

// Unlike Child, an index out of range is reported as a missing SQL function argument named after
// the operator, e.g. "SUBSTRING".
TTolvanExprNode& TTolvanExprNode::Arg(int32_t Index) const {
  if (Index < 0 || Index >= ChildCount())
    throw ETolvanException::CreateFmt(ErrMissingArgument, SArgumentExpectedInSqlFunction,
                                      OperatorName(FOperator));
  return *FChildren[size_t(Index)];
}

void TTolvanExprNode::Prepare() {
  for (const TNodePtr& C : FChildren)
    C->Prepare();
}

// all_of over no children is true, so a childless node such as a constant counts as referring only
// to Table.
bool TTolvanExprNode::RefersOnlyToTable(IExprRowSource* Table) {
  return std::all_of(FChildren.begin(), FChildren.end(),
                     [&](const TNodePtr& C) { return C->RefersOnlyToTable(Table); });
}

// any_of over no children is false, so a constant adds nothing to an any-field test.
bool TTolvanExprNode::AnyFieldIn(IExprRowSource* Source) {
  return std::any_of(FChildren.begin(), FChildren.end(),
                     [&](const TNodePtr& C) { return C->AnyFieldIn(Source); });
}

// As in RefersOnlyToTable, a childless node passes.
bool TTolvanExprNode::AllFieldsIn(IExprRowSource* Source) {
  return std::all_of(FChildren.begin(), FChildren.end(),
                     [&](const TNodePtr& C) { return C->AllFieldsIn(Source); });
}

bool TTolvanExprNode::HasAggregate() {
  return std::any_of(FChildren.begin(), FChildren.end(),
                     [](const TNodePtr& C) { return C->HasAggregate(); });
}

bool TTolvanExprNode::HasCountStar() {
  return std::any_of(FChildren.begin(), FChildren.end(),
                     [](const TNodePtr& C) { return C->HasCountStar(); });
}

void TTolvanExprNode::ResetAggregates() {
  for (const TNodePtr& C : FChildren)
    C->ResetAggregates();
}

void TTolvanExprNode::Accumulate(int32_t Weight) {
  for (const TNodePtr& C : FChildren)
    C->Accumulate(Weight);
}

void TTolvanExprNode::BindToAO(IExprRowSource* Source) {
  for (const TNodePtr& C : FChildren)
    C->BindToAO(Source);
}

void TTolvanExprNode::BindToCursor(TTolvanCursor* Cursor) {
  for (const TNodePtr& C : FChildren)
    C->BindToCursor(Cursor);
}

void TTolvanExprNode::SetRecordBuffer(uint8_t* Buffer) {
  for (const TNodePtr& C : FChildren)
    C->SetRecordBuffer(Buffer);
}

// Folds the children's types left to right with CommonFieldType, starting from the first child's
// type. A node with no children, or a fold that ends in tftNone, raises ErrExprTypeUnknown.
TTolvanFieldType TTolvanExprNode::GetDataType() {
  TTolvanFieldType T = tftNone;
  for (size_t I = 0; I < FChildren.size(); ++I) {
    const TTolvanFieldType C = FChildren[I]->GetDataType();
    T = I == 0 ? C : CommonFieldType(T, C);
  }
  if (T == tftNone)
    throw ETolvanException::Create(ErrExprTypeUnknown, SCannotDetermineExpressionType);
  return T;
}

namespace {

// Caps at INT32_MAX, so adding up many 1024-byte estimates in int64 cannot wrap the int32 result.
int32_t ClampSize(int64_t Size) { return int32_t(std::min<int64_t>(Size, INT32_MAX)); }

// The size of HEX's text: from its argument's type, plus the prefix its second argument asks.
int32_t HexTextSize(TTolvanExprNode& Node) {
  // With no first argument there is no type to size from, so the size is 0.
  TTolvanExprNode* Arg = Node.ChildCount() > 0 ? Node.Child(0) : nullptr;
  if (!Arg)
    return 0;
  int64_t Size;
  switch (Arg->GetDataType()) {
  case tftChar:
  case tftVarchar:
  case tftWideChar:
  case tftWideVarchar:
  case tftMemo:
  case tftFormattedMemo:
  case tftWideMemo: {
    const int32_t S = Arg->GetDataSize();
    // Text of known size S becomes 2*S+2, e.g. VARCHAR(10) gives 22. Text of unknown size (0 or
    // less) falls back to 1024.
    Size = S <= 0 ? 1024 : 2 * int64_t(S) + 2;
    break;
  }
  case tftShortInt:
  case tftByte:
  case tftAutoIncShortInt:
  case tftAutoIncByte:
    Size = 3;
    break;
  case tftSmallInt:
  case tftWord:
  case tftAutoIncSmallInt:
  case tftAutoIncWord:
    Size = 5;
    break;
  case tftInteger:
  case tftCardinal:
  case tftAutoInc:
  case tftAutoIncInteger:
  case tftAutoIncCardinal:
    Size = 9;
    break;
  case tftLargeInt:
  case tftAutoIncLargeInt:
    Size = 17;
    break;
  // Any other type, such as floating point or dates, gives 0.
  default:
    return 0;
  }
  // The second argument is read as its value stands. An integer 1 adds one character and 2 adds
  // two; a null, a non-integer or any other integer adds nothing.
  if (Node.ChildCount() > 1) {
    const TTolvanVariant& Prefix = Node.Child(1)->Value();
    if (!Prefix.IsNull() && Prefix.IsInteger()) {
      const int64_t Kind = IntegerOf(Prefix);
      Size += Kind == 2 ? 2 : Kind == 1 ? 1 : 0;
    }
  }
  return ClampSize(Size);
}

} // namespace

// Non-text results report size 0. Only "+", MIN, MAX, CAST and HEX report a text size; every other
// operator reports 0.
int32_t TTolvanExprNode::GetDataSize() {
  const TTolvanValueType T = ValueTypeOfFieldType(GetDataType());
  if (!IsStringValueType(T))
    return 0;
  switch (FOperator) {
  case eoAdd:
  case eoMin:
  case eoMax:
  case eoCast: {
    // STRING and WIDESTRING results count 1024 per child. Other text types add each child's own
    // text size, e.g. two CHAR children of 5 and 3 give 8.
    const bool Variable = T == tvtString || T == tvtWideString;
    int64_t Sum = 0;
    for (const TNodePtr& C : FChildren)
      Sum += Variable ? 1024 : TextSizeOf(*C);
    return ClampSize(Sum);
  }
  case eoHex:
    return HexTextSize(*this);
  default:
    return 0;
  }
}

// A child that is not text, or whose size is unknown (0 or less), counts as 1024.
int32_t TTolvanExprNode::TextSizeOf(TTolvanExprNode& Child) {
  const int32_t S = Child.GetDataSize();
  if (S <= 0 || !IsStringValueType(ValueTypeOfFieldType(Child.GetDataType())))
    return 1024;
  return S;
}

int32_t TTolvanExprNode::GetPrecision() { return 0; }

bool TTolvanExprNode::IsEquiJoin(IExprRowSource*, IExprRowSource*) { return false; }

void TTolvanExprNode::ResolveSelectAliases(std::span<const TTolvanSelectListItem> Items,
                                           int32_t Highest) {
  for (const TNodePtr& C : FChildren)
    C->ResolveSelectAliases(Items, Highest);
}

// Only the last child is asked, and a node without children gives -1.
int32_t TTolvanExprNode::FieldIndexIn(const TStringList& List) {
  return FChildren.empty() ? -1 : FChildren.back()->FieldIndexIn(List);
}

void TTolvanExprNode::CollectParams(std::vector<TTolvanExprNodeConst*>& List) {
  for (const TNodePtr& C : FChildren)
    C->CollectParams(List);
}

void TTolvanExprNode::ResetSubQueries(const TParams* Params) {
  for (const TNodePtr& C : FChildren)
    C->ResetSubQueries(Params);
}

void TTolvanExprNode::RunSubQueries() {
  for (const TNodePtr& C : FChildren)
    C->RunSubQueries();
}

// ---------------------------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------------------------

TTolvanExprNode::TNodePtr TTolvanExprNodeConst::Clone() const {
  // The parameter flag and name hash come through the base clone constructor. The value and the
  // parameter name are copied here.
  std::unique_ptr<TTolvanExprNodeConst> Copy(new TTolvanExprNodeConst(*this, TCloneTag{}));
  Copy->FValue.Assign(FValue, true);
  Copy->FParamName = FParamName;
  return Copy;
}

TTolvanFieldType TTolvanExprNodeConst::GetDataType() {
  return FieldTypeOfValueType(FValue.DataType());
}

// A null or non-text constant has size 0.
int32_t TTolvanExprNodeConst::GetDataSize() {
  if (FValue.IsNull() || !FValue.IsString())
    return 0;
  // A MEMO's size is its content already; text sizes count their terminator.
  if (FValue.IsBlob())
    return FValue.DataSize();
  // Text sizes include the terminator: 1 byte for narrow text, 2 for wide. So 'abc' with DataSize
  // 4 reports 3.
  return FValue.DataSize() - (FValue.IsWide() ? 2 : 1);
}

// Only constants marked by SetParam are collected; literals are skipped.
void TTolvanExprNodeConst::CollectParams(std::vector<TTolvanExprNodeConst*>& List) {
  if (FIsParam)
    List.push_back(this);
}

void TTolvanExprNodeConst::SetValue(const TTolvanVariant& Source) { FValue.Assign(Source, true); }

// The hash is computed once here, and the clone constructor carries it into copies.
void TTolvanExprNodeConst::SetParam(std::string_view Name) {
  FParamName = Name;
  FIsParam = true;
  FNameHash = int32_t(tolvan::NameHash(Name));
}

// ---------------------------------------------------------------------------------------------
// Field references
// ---------------------------------------------------------------------------------------------

namespace {

// Puts a buffer into a cursor for one read and the cursor's own back afterwards.
class TRecordBufferSwap {
public:
  // Scoped swap: the destructor puts the cursor's own buffer back even when the read in between
  // throws.
  TRecordBufferSwap(TTolvanCursor& Cursor, uint8_t* Buffer)
      : FCursor(Cursor), FSaved(Cursor.RecordBuffer()) {
    FCursor.SetRecordBuffer(Buffer);
  }
  ~TRecordBufferSwap() { FCursor.SetRecordBuffer(FSaved); }
  TRecordBufferSwap(const TRecordBufferSwap&) = delete;
  TRecordBufferSwap& operator=(const TRecordBufferSwap&) = delete;

private:
  TTolvanCursor& FCursor;
  uint8_t* FSaved;
};

} // namespace

// Starts case-insensitive and not partial. Without a cursor the reference stays unbound until
// BindToCursor or BindToAO is called.
TTolvanExprNodeField::TTolvanExprNodeField(TTolvanCursor* Cursor, std::string_view FieldName,
                                           std::string_view TableName)
    : TTolvanExprNode(true, false), FTableName(TableName), FFieldName(FieldName) {
  if (Cursor)
    BindToCursor(Cursor);
}

// The copy points to the same cursor, row source and buffer as its source. These pointers are
// shared, not owned.
TTolvanExprNodeField::TTolvanExprNodeField(const TTolvanExprNodeField& Source, TCloneTag)
    : TTolvanExprNode(Source, TCloneTag{}), FCursor(Source.FCursor), FAO(Source.FAO),
      FRecordBuffer(Source.FRecordBuffer), FTableName(Source.FTableName),
      FFieldName(Source.FFieldName), FFieldNo(Source.FFieldNo), FFieldType(Source.FFieldType),
      FValueType(Source.FValueType), FSize(Source.FSize) {}

TTolvanExprNode::TNodePtr TTolvanExprNodeField::Clone() const {
  return TNodePtr(new TTolvanExprNodeField(*this, TCloneTag{}));
}

void TTolvanExprNodeField::BindToCursor(TTolvanCursor* Cursor) {
  if (!Cursor)
    throw ETolvanException::Create(ErrFieldNilCursor, SValueIsNull);
  // Read before the definitions it guards. Bound to this cursor's table columns under the same
  // stamp, the name resolves to the same column again: a kept filter lent to its cursor on every
  // run of a statement only takes the cursor's buffer.
  const uint64_t Stamp = Cursor->DefinitionStamp();
  const TTolvanFieldDefs& Defs = Cursor->FieldDefs();
  // A stamp of 0 never takes the fast path, and neither does a binding through a row source or a
  // column index the definitions no longer hold.
  if (Stamp != 0 && Stamp == FBoundStamp && Cursor == FCursor && !FAO && FFieldNo >= 0 &&
      FFieldNo < Defs.Count()) {
    // The cursor's copies are checked too: the column still has the name, type and size.
    const TTolvanFieldDef& Kept = Defs.Items(FFieldNo);
    if (Kept.FieldType() == FFieldType && Kept.DataSize() == FSize &&
        AnsiSameText(Kept.Name(), FFieldName)) {
      FRecordBuffer = Cursor->RecordBuffer();
      return;
    }
  }
  // The name is resolved before anything changes, so a failure leaves the binding as it was.
  int32_t No = Defs.IndexOfName(FFieldName);
  const bool AmongColumns = No >= 0;
  if (No < 0) {
    const TTolvanFieldDefs& Visible = Cursor->VisibleFieldDefs();
    const int32_t V = Visible.IndexOfName(FFieldName);
    // A visible definition whose column is not in the table cannot be read.
    if (V >= 0 && Visible.Items(V).TableFieldNo() >= 0 &&
        Visible.Items(V).TableFieldNo() < Defs.Count())
      No = Visible.Items(V).TableFieldNo();
  }
  // The throw comes before any member is assigned, so a failed lookup leaves the earlier binding
  // intact.
  if (No < 0)
    throw ETolvanException::CreateFmt(ErrFieldNotInCursor, SFieldNotFound, FFieldName);
  const TTolvanFieldDef& Def = Defs.Items(No);
  FAO = nullptr;
  FCursor = Cursor;
  // A name found only through the visible definitions records stamp 0, which forces a full lookup
  // on the next bind.
  FBoundStamp = AmongColumns ? Stamp : 0;
  FFieldNo = No;
  FFieldType = Def.FieldType();
  FValueType = ValueTypeOfFieldType(FFieldType);
  FSize = Def.DataSize();
  FRecordBuffer = Cursor->RecordBuffer();
}

// Exactly one match counts. No match and an ambiguous match both give false.
bool TTolvanExprNodeField::FoundOnceIn(IExprRowSource* Source) {
  return Source && Source->FindFields(FFieldName, FTableName, false, nullptr, false) == 1;
}

void TTolvanExprNodeField::BindToAO(IExprRowSource* Source) {
  // A null source unbinds the cursor, buffer and row source but keeps the column number. GetValue
  // then finds no buffer and no row source and raises ErrFieldUnbound.
  if (!Source) {
    FCursor = nullptr;
    FRecordBuffer = nullptr;
    FAO = nullptr;
    return;
  }
  TTolvanIntegerArray Found(0, 1, 100);
  const int32_t Count = Source->FindFields(FFieldName, FTableName, true, &Found, true);
  // Both the returned count and the collected positions must be exactly one. The error names the
  // reference as "table.field", or ".field" when no table is written.
  if (Count != 1 || Found.Count() != 1)
    throw ETolvanException::CreateFmt(ErrFieldNotInAO, SFieldNotFound2,
                                      FTableName + "." + FFieldName);
  const int32_t No = Found[0];
  // Type and size are read before any member changes, so a throwing getter leaves the old binding
  // in place.
  const TTolvanFieldType Type = Source->GetFieldType(No);
  const int32_t Size = Source->GetFieldSize(No);
  FCursor = nullptr;
  FRecordBuffer = nullptr;
  FAO = Source;
  FBoundStamp = 0;
  FFieldNo = No;
  FFieldType = Type;
  FValueType = ValueTypeOfFieldType(Type);
  FSize = Size;
}

// Without a buffer the value comes through the row source. With a buffer, the null bit is checked
// first and the cursor then reads with that buffer swapped in.
const TTolvanVariant& TTolvanExprNodeField::GetValue() {
  if (!FRecordBuffer) {
    if (!FAO || FFieldNo == -1)
      throw ETolvanException::Create(ErrFieldUnbound, SDatasetAndAoNotAssigned);
    FAO->GetFieldValue(FValue, FFieldNo, true, true);
    return FValue;
  }
  // A buffer given to a reference that was never bound has no column to look at.
  if (FFieldNo < 0)
    throw ETolvanException::Create(ErrFieldUnbound, SDatasetAndAoNotAssigned);
  // Guards against the cursor's definitions having shrunk since binding.
  if (FCursor && FFieldNo >= FCursor->FieldDefs().Count())
    throw ETolvanException::CreateFmt(ErrGetFieldValueTableFieldNo, SInvalidFieldNumber, FFieldNo,
                                      FCursor->FieldDefs().Count());
  // The column's null bit in the buffer answers a null without asking the cursor, and the result
  // keeps the column's value type.
  if (GetBit(FFieldNo, FRecordBuffer)) {
    SetNullResult(FValue, FValueType);
    return FValue;
  }
  if (!FCursor)
    throw ETolvanException::Create(ErrFieldNoCursor, SNilPointerOccurred);
  TRecordBufferSwap Swap(*FCursor, FRecordBuffer);
  FCursor->GetFieldValue(FValue, FFieldNo, true, false);
  return FValue;
}

// The type is read from the cursor's current definitions on each call, or from the row source. An
// unbound reference raises ErrFieldTypeUnknown.
TTolvanFieldType TTolvanExprNodeField::GetDataType() {
  TTolvanFieldType T = tftNone;
  if (FCursor) {
    if (FFieldNo >= 0 && FFieldNo < FCursor->FieldDefs().Count())
      T = FCursor->FieldDefs().Items(FFieldNo).FieldType();
  } else if (FAO && FFieldNo >= 0) {
    T = FAO->GetFieldType(FFieldNo);
  }
  if (T == tftNone)
    throw ETolvanException::Create(ErrFieldTypeUnknown, SCannotDetermineExpressionType);
  return T;
}

bool TTolvanExprNodeField::RefersOnlyToTable(IExprRowSource* Table) {
  // True only when bound to this very source as a row source and the name is among that source's
  // table columns. A cursor binding gives false.
  if (!Table || FAO != Table)
    return false;
  const TTolvanFieldDefs* Defs = Table->TableFieldDefs();
  return Defs && Defs->IndexOfName(FFieldName) >= 0;
}

bool TTolvanExprNodeField::AnyFieldIn(IExprRowSource* Source) { return FoundOnceIn(Source); }

bool TTolvanExprNodeField::AllFieldsIn(IExprRowSource* Source) { return FoundOnceIn(Source); }

void TTolvanExprNodeField::ResolveSelectAliases(std::span<const TTolvanSelectListItem> Items,
                                                int32_t Highest) {
  // Items from 0 up to the smaller of Highest and the last index are considered. With Highest 5
  // and three items, items 0 to 2 are checked; a negative Highest checks none.
  const int64_t Last = std::min<int64_t>(Highest, int64_t(Items.size()) - 1);
  for (int64_t I = 0; I <= Last; ++I) {
    const TTolvanSelectListItem& Item = Items[size_t(I)];
    // Only unqualified references whose name equals a plain column item's alias, ignoring case,
    // are renamed. The loop does not stop, so a later matching item wins.
    if (!Item.IsExpression && FTableName.empty() &&
        AnsiUpperCase(FFieldName) == AnsiUpperCase(Item.Alias)) {
      FFieldName = Item.FieldName;
      FTableName = Item.TableName;
      // The new name must be resolved again, so the fast bind path is disabled.
      FBoundStamp = 0;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Comparisons
// ---------------------------------------------------------------------------------------------

TTolvanExprNodeComparison::TTolvanExprNodeComparison(TTolvanExprOperator Operator, TNodePtr Left,
                                                     TNodePtr Right, bool KeepNullCodes,
                                                     bool CaseInsensitive, bool Partial)
    : TTolvanExprNode(Operator, std::move(Left), std::move(Right), CaseInsensitive, Partial),
      FKeepNullCodes(KeepNullCodes) {}

TTolvanExprNodeComparison::TTolvanExprNodeComparison(const TTolvanExprNodeComparison& Source,
                                                     TCloneTag)
    : TTolvanExprNode(Source, TCloneTag{}), FKeepNullCodes(Source.FKeepNullCodes) {}

TTolvanExprNode::TNodePtr TTolvanExprNodeComparison::Clone() const {
  return TNodePtr(new TTolvanExprNodeComparison(*this, TCloneTag{}));
}

void TTolvanExprNodeComparison::Prepare() {
  // Only the first field reference and the first constant among the children are considered.
  TTolvanExprNodeField* Field = nullptr;
  TTolvanExprNodeConst* Const = nullptr;
  for (const TNodePtr& C : FChildren) {
    if (!Field && C->Kind() == enkField)
      Field = static_cast<TTolvanExprNodeField*>(C.get());
    else if (!Const && C->Kind() == enkConst)
      Const = static_cast<TTolvanExprNodeConst*>(C.get());
  }
  if (!Field || !Const)
    return;
  // The type the reference was bound with: an unbound one has none and changes nothing.
  const TTolvanFieldType FieldType = Field->FieldType();
  // Only a CHAR or VARCHAR column compared with a wide constant is affected.
  if (FieldType != tftChar && FieldType != tftVarchar)
    return;
  // Asked only now: the constant's type is looked up in the type table.
  const TTolvanFieldType ConstType = Const->GetDataType();
  if (ConstType != tftWideChar && ConstType != tftWideVarchar && ConstType != tftWideMemo)
    return;
  // Narrowing maps what the code page lacks to '?', which would then match other rows.
  TTolvanVariant& V = Const->Value();
  const WideString Wide = V.GetAsWideString();
  // The constant is narrowed in place, and for good, only when narrowing and widening it back
  // gives the same text. Otherwise it stays wide.
  if (AnsiToWide(WideToAnsi(Wide)) == Wide)
    V.CastTo(tvtString);
}

const TTolvanVariant& TTolvanExprNodeComparison::GetValue() {
  // IS NULL and IS NOT NULL read only the first child.
  if (FOperator == eoIsNull || FOperator == eoIsNotNull) {
    const bool Null = ArgValue(0).IsNull();
    SetLogicalResult(FValue, FOperator == eoIsNull ? Null : !Null);
    return FValue;
  }
  if (FOperator < eoEqual || FOperator > eoLessOrEqual)
    throw ETolvanException::CreateFmt(ErrComparisonOperator, SUnknownOperator,
                                      OperatorToText(FOperator));
  const TTolvanVariant& Left = ArgValue(0);
  const TTolvanVariant& Right = ArgValue(1);
  // Both operands are read before comparing, and the node's own null-code, case and partial
  // settings go to Compare.
  const TTolvanCompareResult R = Left.Compare(Right, FKeepNullCodes, FCaseInsensitive, FPartial);
  bool Result;
  switch (FOperator) {
  case eoEqual:
    Result = R == tcrEqual;
    break;
  case eoNotEqual:
    Result = R != tcrEqual;
    break;
  case eoGreater:
    Result = R == tcrGreater;
    break;
  case eoLess:
    Result = R == tcrLess;
    break;
  case eoGreaterOrEqual:
    Result = R == tcrEqual || R == tcrGreater;
    break;
  // The only operator left in the range is "<=", so it needs no case of its own.
  default:
    Result = R == tcrEqual || R == tcrLess;
    break;
  }
  SetLogicalResult(FValue, Result);
  return FValue;
}

// Only "=" between two field references can be an equi-join.
bool TTolvanExprNodeComparison::IsEquiJoin(IExprRowSource* First, IExprRowSource* Second) {
  if (FOperator != eoEqual || ChildCount() != 2 || FChildren[0]->Kind() != enkField ||
      FChildren[1]->Kind() != enkField)
    return false;
  // Where each reference is found: in the first operator, in the second.
  auto Matches = [&](TTolvanExprNode& Node, int32_t Code) {
    auto& F = static_cast<TTolvanExprNodeField&>(Node);
    const int32_t A =
        First ? First->FindFields(F.FieldName(), F.TableName(), false, nullptr, true) : 0;
    const int32_t B =
        Second ? Second->FindFields(F.FieldName(), F.TableName(), false, nullptr, true) : 0;
    // A reference found more than once across both sources raises the ambiguity error given by
    // Code. There are separate codes for the left and right side.
    if (int64_t(A) + B > 1)
      throw ETolvanException::CreateFmt(Code, SAmbiguousFieldReference, F.FieldName());
    return std::pair<int32_t, int32_t>(A, B);
  };
  const auto [LeftInFirst, LeftInSecond] = Matches(*FChildren[0], ErrEquiJoinFirstAmbiguous);
  const auto [RightInFirst, RightInSecond] = Matches(*FChildren[1], ErrEquiJoinSecondAmbiguous);
  // Each side must be found exactly once. The join holds only when the two sides are found in
  // different sources, e.g. left in First and right in Second.
  if (LeftInFirst + LeftInSecond != 1 || RightInFirst + RightInSecond != 1)
    return false;
  return (LeftInFirst == 1 && RightInSecond == 1) || (LeftInSecond == 1 && RightInFirst == 1);
}

// ---------------------------------------------------------------------------------------------
// Logic and predicates
// ---------------------------------------------------------------------------------------------

TTolvanExprNode::TNodePtr TTolvanExprNodeBoolean::Clone() const {
  return TNodePtr(new TTolvanExprNodeBoolean(*this, TCloneTag{}));
}

const TTolvanVariant& TTolvanExprNodeBoolean::GetValue() {
  switch (FOperator) {
  case eoNot: {
    const TTolvanVariant& V = ArgValue(0);
    // NOT of a null is a null logical value.
    if (V.IsNull())
      SetNullResult(FValue, tvtLogical);
    else
      SetLogicalResult(FValue, !V.GetAsBoolean());
    break;
  }
  case eoAnd:
  case eoOr: {
    // AND stops at the first false, OR at the first true; a null on the way makes the result
    // null unless such a value follows.
    const bool Stop = FOperator == eoOr;
    // Three-valued logic: AND over (null, false) is false and over (null, true) is null; OR over
    // (null, true) is true. Children after the deciding value are not evaluated.
    bool SawNull = false;
    for (const TNodePtr& C : FChildren) {
      const TTolvanVariant& V = C->GetValue();
      if (V.IsNull()) {
        SawNull = true;
      } else if (V.GetAsBoolean() == Stop) {
        SetLogicalResult(FValue, Stop);
        return FValue;
      }
    }
    if (SawNull)
      SetNullResult(FValue, tvtLogical);
    else
      SetLogicalResult(FValue, !Stop);
    break;
  }
  case eoIn:
  case eoNotIn:
    In();
    break;
  case eoBetween:
  case eoNotBetween:
    Between();
    break;
  case eoLike:
  case eoNotLike:
    Like();
    break;
  case eoIsNull:
  case eoIsNotNull: {
    const bool Null = ArgValue(0).IsNull();
    SetLogicalResult(FValue, FOperator == eoIsNull ? Null : !Null);
    // Returns directly so that the negation step below is not applied to IS NOT NULL.
    return FValue;
  }
  default:
    throw ETolvanException::CreateFmt(ErrBooleanOperator, SUnknownOperator,
                                      OperatorToText(FOperator));
  }
  // The NOT forms compute the positive result and invert it here. A null result stays null.
  if ((FOperator == eoNotIn || FOperator == eoNotBetween || FOperator == eoNotLike) &&
      !FValue.IsNull())
    SetLogicalResult(FValue, !FValue.GetAsBoolean());
  return FValue;
}

void TTolvanExprNodeBoolean::Prepare() {
  // Once the integer set is built, the members live in the set and only the tested value needs
  // preparing or a buffer.
  if (FInSet == TInSet::Integers)
    FChildren[0]->Prepare();
  else
    TTolvanExprNode::Prepare();
}

void TTolvanExprNodeBoolean::SetRecordBuffer(uint8_t* Buffer) {
  if (FInSet == TInSet::Integers)
    FChildren[0]->SetRecordBuffer(Buffer);
  else
    TTolvanExprNode::SetRecordBuffer(Buffer);
}

int32_t TTolvanExprNodeBoolean::FieldIndexIn(const TStringList& List) {
  // With members held outside the children, no single column index stands for the node.
  return FIntegerMembers.empty() ? TTolvanExprNode::FieldIndexIn(List) : -1;
}

void TTolvanExprNodeBoolean::SetIntegerMembers(std::vector<int64_t> Values) {
  FIntegerMembers = std::move(Values);
  // Marked Unknown so that the next IN evaluation rebuilds the set from the new members.
  FInSet = TInSet::Unknown;
}

void TTolvanExprNodeBoolean::PrepareInSet() {
  // Below this many members the plain comparisons cost no more than the search.
  constexpr size_t MinSetMembers = 16;
  // Set to None first, so every early return leaves plain comparisons and the set is not tried
  // again on each row.
  FInSet = TInSet::None;
  std::vector<int64_t> Gathered;
  if (FIntegerMembers.empty()) {
    // Members gathered from children need at least 17 children: the tested value plus 16 members.
    if (FChildren.size() < MinSetMembers + 1)
      return;
    Gathered.reserve(FChildren.size() - 1);
    for (size_t I = 1; I < FChildren.size(); ++I) {
      // A parameter changes between runs, and only a literal is known to keep its value.
      if (FChildren[I]->Kind() != enkConst)
        return;
      auto& Member = static_cast<TTolvanExprNodeConst&>(*FChildren[I]);
      const TTolvanVariant& Value = Member.GetValue();
      // Every member must be a non-parameter, non-null integer literal, or the set is not built.
      if (!Member.ParamName().empty() || Value.IsNull() || !Value.IsInteger())
        return;
      Gathered.push_back(Value.GetAsLargeInt());
    }
  }
  const std::vector<int64_t>& Values = FIntegerMembers.empty() ? Gathered : FIntegerMembers;
  FInIntegers.clear();
  FInBits.clear();
  // Members within a span of at most 64 per member (ids, mostly) are bits over the span: an
  // eighth of the table's bytes or less, so it stays in the cache where the table would miss it
  // on every row.
  const auto [Low, High] = std::minmax_element(Values.begin(), Values.end());
  // The span is taken in unsigned arithmetic, so members from INT64_MIN to INT64_MAX do not
  // overflow.
  const uint64_t Span = uint64_t(*High) - uint64_t(*Low);
  // E.g. 1000 members from 100 to 1099: Span 999, and 999/64 = 15 is no more than 1000, so 16
  // words of bits are used.
  if (Span / 64 <= Values.size()) {
    FInLow = *Low;
    FInSpan = Span;
    FInBits.assign(size_t(Span / 64) + 1, 0);
    for (int64_t Member : Values) {
      const uint64_t Bit = uint64_t(Member) - uint64_t(FInLow);
      FInBits[size_t(Bit / 64)] |= uint64_t(1) << (Bit % 64);
    }
    FInSet = TInSet::Integers;
    return;
  }
  // The empty mark is the smallest value that is no member. Of the Values.size() + 1 smallest
  // integers at least one is none, so only members among them need marking.
  const size_t Count = Values.size();
  std::vector<bool> Taken(Count + 1);
  // Only members at offsets 0 to Count from INT64_MIN can hide the mark. E.g. members INT64_MIN
  // and INT64_MIN+1 with Count 2 give the empty mark INT64_MIN+2.
  for (int64_t Member : Values)
    if (uint64_t(Member) - uint64_t(INT64_MIN) <= Count)
      Taken[size_t(uint64_t(Member) - uint64_t(INT64_MIN))] = true;
  size_t FirstFree = 0;
  while (Taken[FirstFree])
    ++FirstFree;
  FInEmpty = int64_t(uint64_t(INT64_MIN) + FirstFree);
  // At most half the slots are taken, so a probe ends within a few steps.
  int32_t Bits = 1;
  // Bits is the smallest width with 2^Bits >= 2*Count. E.g. Count 20 needs 40, so Bits is 6: 64
  // slots, with FInShift 58 keeping the top 6 bits of the product.
  while ((size_t(1) << Bits) < Count * 2)
    ++Bits;
  FInShift = 64 - Bits;
  FInIntegers.assign(size_t(1) << Bits, FInEmpty);
  const size_t Mask = (size_t(1) << Bits) - 1;
  for (int64_t Member : Values) {
    // The product's top Bits bits pick the first slot. Linear probing then goes on to the next
    // free slot, and a duplicate member stops on its own slot.
    size_t Slot = size_t((uint64_t(Member) * 0x9E3779B97F4A7C15ull) >> FInShift);
    while (FInIntegers[Slot] != FInEmpty && FInIntegers[Slot] != Member)
      Slot = (Slot + 1) & Mask;
    FInIntegers[Slot] = Member;
  }
  FInSet = TInSet::Integers;
}

bool TTolvanExprNodeBoolean::InIntegers(int64_t Value) const noexcept {
  if (!FInBits.empty()) {
    // A value below FInLow wraps to a huge offset and fails the span test, just as a value above
    // the span does.
    const uint64_t Bit = uint64_t(Value) - uint64_t(FInLow);
    return Bit <= FInSpan && (FInBits[size_t(Bit / 64)] >> (Bit % 64)) & 1;
  }
  // The mark is never a member, so it is answered at once. The probe loop always ends because at
  // least half the slots hold the mark.
  if (Value == FInEmpty)
    return false;
  const size_t Mask = FInIntegers.size() - 1;
  for (size_t Slot = size_t((uint64_t(Value) * 0x9E3779B97F4A7C15ull) >> FInShift);;
       Slot = (Slot + 1) & Mask) {
    const int64_t Member = FInIntegers[Slot];
    if (Member == Value)
      return true;
    if (Member == FInEmpty)
      return false;
  }
}

void TTolvanExprNodeBoolean::In() {
  const TTolvanVariant& V = ArgValue(0);
  // A null tested value gives a null result whatever the members are.
  if (V.IsNull()) {
    SetNullResult(FValue, tvtLogical);
    return;
  }
  if (FInSet == TInSet::Unknown)
    PrepareInSet();
  // Two integers compare by their values whatever their widths, so equality in the table is
  // the comparison's equality.
  if (FInSet == TInSet::Integers && V.IsInteger()) {
    SetLogicalResult(FValue, InIntegers(V.GetAsLargeInt()));
    return;
  }
  bool Found = false;
  // Members held outside the children are compared first, then the children from index 1. In both
  // cases Compare is called case-insensitive and not partial, and the search stops at the first
  // equal member.
  if (!FIntegerMembers.empty()) {
    // Compared as the literals' nodes would be: as SIGNEDINT64 constants, in written order.
    TTolvanVariant Member(tvtSignedInt64);
    for (size_t I = 0; I < FIntegerMembers.size() && !Found; ++I) {
      Member.SetAsLargeInt(FIntegerMembers[I]);
      Found = V.Compare(Member, true, true, false) == tcrEqual;
    }
  }
  for (size_t I = 1; I < FChildren.size() && !Found; ++I)
    Found = V.Compare(FChildren[I]->GetValue(), true, true, false) == tcrEqual;
  SetLogicalResult(FValue, Found);
}

void TTolvanExprNodeBoolean::Between() {
  const TTolvanVariant& V = ArgValue(0);
  const TTolvanVariant& Low = ArgValue(1);
  const TTolvanVariant& High = ArgValue(2);
  // A null value or a null bound gives a null result.
  if (V.IsNull() || Low.IsNull() || High.IsNull()) {
    SetNullResult(FValue, tvtLogical);
    return;
  }
  const TTolvanCompareResult A = V.Compare(Low, true, true, false);
  // The bounds are inclusive: 5 BETWEEN 1 AND 5 is true. A value below Low is false without
  // comparing it to High.
  if (A != tcrEqual && A != tcrGreater) {
    SetLogicalResult(FValue, false);
    return;
  }
  const TTolvanCompareResult B = V.Compare(High, true, true, false);
  SetLogicalResult(FValue, B == tcrEqual || B == tcrLess);
}

void TTolvanExprNodeBoolean::Like() {
  const TTolvanVariant& V = ArgValue(0);
  const TTolvanVariant& Pattern = ArgValue(1);
  if (V.IsNull() || Pattern.IsNull()) {
    SetNullResult(FValue, tvtLogical);
    return;
  }
  // Both operands must meet in a text type. If that common type is wide, both are matched as wide
  // text, which is kept in members between rows.
  const TTolvanValueType Common = CommonValueType(V.DataType(), Pattern.DataType());
  if (!IsStringValueType(Common))
    throw ETolvanException::CreateFmt(ErrLikeNotString, SNotStringArgumentInFunction, "LIKE");
  bool Match;
  if (IsWideValueType(Common)) {
    WideTextOf(V, FWideText);
    WideTextOf(Pattern, FWidePattern);
    Match = MatchLikeWide(FWideText, FWidePattern, FCaseInsensitive);
  } else {
    AnsiString TextScratch, PatternScratch;
    Match = MatchLike(AnsiTextOf(V, TextScratch), AnsiTextOf(Pattern, PatternScratch),
                      FCaseInsensitive);
  }
  SetLogicalResult(FValue, Match);
}

// ---------------------------------------------------------------------------------------------
// ISNULL
// ---------------------------------------------------------------------------------------------

TTolvanExprNodeIsNullFunction::TTolvanExprNodeIsNullFunction(TTolvanExprOperator Operator,
                                                             TNodePtr First, TNodePtr Second)
    : TTolvanExprNode(Operator, std::move(First), std::move(Second), true, false) {}

TTolvanExprNodeIsNullFunction::TTolvanExprNodeIsNullFunction(
    const TTolvanExprNodeIsNullFunction& Source, TCloneTag)
    : TTolvanExprNode(Source, TCloneTag{}), FFirstType(Source.FFirstType),
      FSecondType(Source.FSecondType) {}

TTolvanExprNode::TNodePtr TTolvanExprNodeIsNullFunction::Clone() const {
  return TNodePtr(new TTolvanExprNodeIsNullFunction(*this, TCloneTag{}));
}

const TTolvanVariant& TTolvanExprNodeIsNullFunction::GetValue() {
  // With one child, ISNULL is the IS NULL test.
  if (ChildCount() == 1) {
    SetLogicalResult(FValue, ArgValue(0).IsNull());
    return FValue;
  }
  if (ChildCount() != 2)
    return FValue;
  const TTolvanVariant& First = ArgValue(0);
  // A non-null first operand is the result as it is; the second is not evaluated.
  if (!First.IsNull()) {
    CopyResult(FValue, First);
    return FValue;
  }
  // Both child types are cached on the first null, so later rows skip the type lookup.
  if (FFirstType == tftNone)
    FFirstType = FChildren[0]->GetDataType();
  if (FSecondType == tftNone)
    FSecondType = FChildren[1]->GetDataType();
  // Different types are accepted only when both are scalar; otherwise ErrIsNullTypes names both
  // type numbers.
  if (FFirstType != FSecondType &&
      !(IsScalarFieldType(FFirstType) && IsScalarFieldType(FSecondType)))
    throw ETolvanException::CreateFmt(ErrIsNullTypes, STypesMismatchInSqlFunction, "ISNULL",
                                      int32_t(FFirstType), int32_t(FSecondType));
  const TTolvanVariant& Second = ArgValue(1);
  // The second operand is converted to the first operand's type, so the result's type does not
  // depend on which operand was chosen.
  const TTolvanValueType Target = ValueTypeOfFieldType(FFirstType);
  if (Second.DataType() == Target) {
    CopyResult(FValue, Second);
  } else {
    // The converted copy is the value's own; the child's bytes are only read.
    FValue.Assign(Second, false);
    FValue.CastTo(Target);
  }
  return FValue;
}

// One child gives BOOLEAN and two give the common type of both. Any other count gives tftNone.
TTolvanFieldType TTolvanExprNodeIsNullFunction::GetDataType() {
  switch (ChildCount()) {
  case 1:
    return tftBoolean;
  case 2:
    return TTolvanExprNode::GetDataType();
  default:
    return tftNone;
  }
}

int32_t TTolvanExprNodeIsNullFunction::GetDataSize() {
  if (ChildCount() != 2)
    return 0;
  // The result may come from either operand, so the larger size is reported.
  return std::max(FChildren[0]->GetDataSize(), FChildren[1]->GetDataSize());
}

// ---------------------------------------------------------------------------------------------
// Sub-queries
// ---------------------------------------------------------------------------------------------

TTolvanExprNodeSubQuery::TTolvanExprNodeSubQuery(std::string_view SQL, const TParams* Params,
                                                 bool InMemory, std::string_view DatabaseName,
                                                 std::string_view SessionName, bool Negated,
                                                 TNodePtr InValue)
    : TTolvanExprNode(true, false), FSQL(SQL), FInMemory(InMemory), FDatabaseName(DatabaseName),
      FSessionName(SessionName), FNegated(Negated) {
  // The parameters are copied, so the caller's list may go away after construction.
  if (Params) {
    FParams = std::make_unique<TParams>();
    FParams->Assign(*Params);
  }
  AddChild(std::move(InValue));
  FQuery =
      ExprServices().PrepareSubQuery(FSQL, FParams.get(), FInMemory, FDatabaseName, FSessionName);
  // The text is read with the statement that holds it, so that a mistake in it is refused
  // even when no row ever asks for the sub-query. A copy has its source's text: not again.
  FQuery->CheckText();
}

TTolvanExprNodeSubQuery::TTolvanExprNodeSubQuery(const TTolvanExprNodeSubQuery& Source, TCloneTag)
    : TTolvanExprNode(Source, TCloneTag{}), FSQL(Source.FSQL), FInMemory(Source.FInMemory),
      FDatabaseName(Source.FDatabaseName), FSessionName(Source.FSessionName),
      FNegated(Source.FNegated), FColumnType(Source.FColumnType), FColumnSize(Source.FColumnSize) {
  if (Source.FParams) {
    FParams = std::make_unique<TParams>();
    FParams->Assign(*Source.FParams);
  }
  // The copy prepares its own query. Its cached column type and size come from the source.
  FQuery =
      ExprServices().PrepareSubQuery(FSQL, FParams.get(), FInMemory, FDatabaseName, FSessionName);
}

TTolvanExprNodeSubQuery::~TTolvanExprNodeSubQuery() = default;

TTolvanExprNode::TNodePtr TTolvanExprNodeSubQuery::Clone() const {
  return TNodePtr(new TTolvanExprNodeSubQuery(*this, TCloneTag{}));
}

IExprSubQuery& TTolvanExprNodeSubQuery::OpenQuery() {
  // Prepares the query again after ReleaseQuery dropped it, then opens it.
  if (!FQuery)
    FQuery =
        ExprServices().PrepareSubQuery(FSQL, FParams.get(), FInMemory, FDatabaseName, FSessionName);
  FQuery->Open();
  return *FQuery;
}

void TTolvanExprNodeSubQuery::ReleaseQuery() noexcept { FQuery.reset(); }

void TTolvanExprNodeSubQuery::RunForEvaluation() {
  // A stored failure is rethrown on every evaluation until ResetSubQueries clears it.
  if (FFailure)
    std::rethrow_exception(FFailure);
  if (!NeedsRun())
    return;
  try {
    Run();
  } catch (...) {
    // The failure is kept so that later evaluations report the same error without running again.
    FFailure = std::current_exception();
    throw;
  }
}

const TTolvanVariant& TTolvanExprNodeSubQuery::GetValue() {
  RunForEvaluation();
  return FValue;
}

void TTolvanExprNodeSubQuery::RunSubQueries() {
  // Children run first. A failure here is stored but not thrown; the evaluation that needs the
  // value reports it.
  TTolvanExprNode::RunSubQueries();
  if (FFailure || !NeedsRun())
    return;
  try {
    Run();
  } catch (...) {
    FFailure = std::current_exception();
  }
}

TTolvanFieldType TTolvanExprNodeSubQuery::GetDataType() {
  // IN and EXISTS nodes take the base's type from their children.
  if (Kind() != enkSubQuery)
    return TTolvanExprNode::GetDataType();
  if (FColumnType == tftNone) {
    // The column type is learnt by running the query. A stored failure is rethrown only when the
    // type is still unknown afterwards.
    RunSubQueries();
    if (FColumnType == tftNone && FFailure)
      std::rethrow_exception(FFailure);
  }
  return FColumnType != tftNone ? FColumnType : TTolvanExprNode::GetDataType();
}

int32_t TTolvanExprNodeSubQuery::GetDataSize() {
  if (Kind() == enkSubQuery && GetDataType() != tftNone && FColumnSize > 0)
    return FColumnSize;
  return TTolvanExprNode::GetDataSize();
}

void TTolvanExprNodeSubQuery::Run() {
  // Set first, so the node counts as evaluated even when the run throws.
  FEvaluated = true;
  try {
    IExprSubQuery& Query = OpenQuery();
    FColumnType = Query.FirstFieldType();
    FColumnSize = Query.FirstFieldSize();
    const int64_t Count = Query.RecordCount();
    // Exactly one row is required: none raises ErrSubQueryNoRows and two or more raise
    // ErrSubQueryManyRows.
    if (Count <= 0)
      throw ETolvanException::Create(ErrSubQueryNoRows, SSubqueryReturnsNoRows);
    if (Count > 1)
      throw ETolvanException::Create(ErrSubQueryManyRows, SSubqueryReturnsMultipleRows);
    // The row may borrow from the query: the value takes its copy before the query goes.
    TTolvanVariant Row;
    Query.FirstFieldValue(Row);
    FValue.Assign(Row, true);
    Query.Close();
  } catch (...) {
    // On failure the query is dropped and the value left null before the error goes on.
    ReleaseQuery();
    FValue.SetNull();
    throw;
  }
  ReleaseQuery();
}

void TTolvanExprNodeSubQuery::ResetSubQueries(const TParams* Params) {
  // Clears the query, the evaluated mark, the stored failure and the value, so the next evaluation
  // runs afresh. Given parameters replace the kept copy, and one is created if there was none.
  ReleaseQuery();
  FEvaluated = false;
  FFailure = nullptr;
  FValue.SetNull();
  if (Params) {
    if (!FParams)
      FParams = std::make_unique<TParams>();
    FParams->Assign(*Params);
  }
  TTolvanExprNode::ResetSubQueries(Params);
}

TTolvanExprNode::TNodePtr TTolvanExprNodeSubQueryIN::Clone() const {
  return TNodePtr(new TTolvanExprNodeSubQueryIN(*this, TCloneTag{}));
}

// The query stays open after a successful run so that each row's value can be located in it. It is
// released only on failure.
void TTolvanExprNodeSubQueryIN::Run() {
  FEvaluated = true;
  try {
    OpenQuery();
  } catch (...) {
    ReleaseQuery();
    throw;
  }
}

const TTolvanVariant& TTolvanExprNodeSubQueryIN::GetValue() {
  RunForEvaluation();
  TTolvanExprNode* Tested = InValue();
  if (!Tested)
    throw ETolvanException::Create(ErrSubQueryInNoValue, SSubqueryInNoArgument);
  const TTolvanVariant& V = Tested->GetValue();
  // Found != FNegated inverts the answer for NOT IN and leaves it as is for IN.
  const bool Found = FQuery->LocateFirstValue(V);
  SetLogicalResult(FValue, Found != FNegated);
  return FValue;
}

// The same membership test as GetValue, for a value supplied by the caller rather than the node's
// child.
bool TTolvanExprNodeSubQueryIN::Holds(const TTolvanVariant& Value) {
  RunForEvaluation();
  return FQuery->LocateFirstValue(Value) != FNegated;
}

TTolvanExprNode::TNodePtr TTolvanExprNodeSubQueryExists::Clone() const {
  return TNodePtr(new TTolvanExprNodeSubQueryExists(*this, TCloneTag{}));
}

void TTolvanExprNodeSubQueryExists::Run() {
  FEvaluated = true;
  try {
    IExprSubQuery& Query = OpenQuery();
    // A query at end of file right after opening has no row.
    const bool HasRow = !Query.Eof();
    Query.Close();
    // Found != FNegated: a row makes EXISTS true and NOT EXISTS false. The query is then released
    // whether the run succeeded or failed.
    SetLogicalResult(FValue, HasRow != FNegated);
  } catch (...) {
    ReleaseQuery();
    FValue.SetNull();
    throw;
  }
  ReleaseQuery();
}

} // namespace tolvan
