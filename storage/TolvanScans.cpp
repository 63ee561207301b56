#include "storage/TolvanScans.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classlib/SysUtils.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMemory.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanStrUtils.h"
#include "foundation/TolvanValueConvert.h"
#include "foundation/TolvanVariantOps.h"
#include "schema/TolvanCursor.h"
#include "schema/expr/TolvanExprNodes.h"
#include "schema/expr/TolvanExprValues.h"
#include "schema/expr/TolvanExpression.h"
#include "storage/TolvanIndexManager.h"
#include "storage/TolvanRecordBitmap.h"
#include "storage/TolvanRecordManager.h"
#include "storage/TolvanTableData.h"

namespace tolvan {

void LoadRecord(TTolvanTableData& Table, int32_t SessionID, TTolvanNavState& State) {
  if (!Table.RecordManager())
    throw ETolvanException::Create(ErrLoadRecordNoRecordManager, SNilPointerOccurred);
  if (!Table.IndexManager())
    throw ETolvanException::Create(ErrLoadRecordNoIndexManager, SNilPointerOccurred);
  if (!State.Buffer)
    throw ETolvanException::Create(ErrLoadRecordNoBuffer, SNilPointerOccurred);
  State.SessionID = SessionID;
  if (State.IndexID != -1 && (State.Mode == rmNext || State.Mode == rmPrior))
    Table.IndexManager()->GetRecordViaIndex(SessionID, State);
  else
    Table.RecordManager()->GetRecord(State);
}

bool KeyConditionHolds(TTolvanSearchIndexes& Indexes, const TTolvanScanSearchCondition& Condition,
                       const uint8_t* Record) {
  if (!Condition.KeyBuffer)
    return Condition.ConditionType >= sctEqual && Condition.ConditionType <= sctGreaterOrEqual;
  const int32_t Cmp = Indexes.CompareRecordKeys(Condition.IndexID, Record, Condition.KeyBuffer,
                                                Condition.KeyFieldCount);
  switch (Condition.ConditionType) {
  case sctEqual:
    return Cmp == 0;
  case sctLess:
    return Cmp < 0;
  case sctGreater:
    return Cmp > 0;
  case sctLessOrEqual:
    return Cmp <= 0;
  case sctGreaterOrEqual:
    return Cmp >= 0;
  default:
    return false;
  }
}

namespace {

bool IsDriving(const TTolvanDrivingConditions& D, int32_t I) noexcept {
  return I == D.First || I == D.Second;
}

// The stored record of the id, read into Record in store order.
bool ReadStored(TTolvanTableData& Table, int32_t SessionID, const TTolvanRecordID& ID,
                uint8_t* Record) {
  TTolvanNavState S;
  S.Mode = rmCurrent;
  S.RecordID = ID;
  S.Buffer = Record;
  LoadRecord(Table, SessionID, S);
  return S.Result == rrOK;
}

// A scan state of the driving index, freed on every way out.
class TScanState {
public:
  // Without Wanted the scan takes one step only (FindFirst), which needs no state.
  TScanState(TTolvanIndex& Index, bool Wanted)
      : FIndex(Index), FState(Wanted ? Index.CreateScanState() : nullptr) {}
  ~TScanState() {
    if (!FState)
      return;
    try {
      FIndex.FreeScanState(FState);
    } catch (...) {
    }
  }
  TScanState(const TScanState&) = delete;
  TScanState& operator=(const TScanState&) = delete;
  TTolvanIndexScanState* Get() const noexcept { return FState; }

private:
  TTolvanIndex& FIndex;
  TTolvanIndexScanState* FState;
};

// Key paths of one index, freed on every way out.
class TKeyPaths {
public:
  explicit TKeyPaths(TTolvanIndex& Index) : FIndex(Index) {}
  ~TKeyPaths() {
    for (TTolvanIndexKeyPath*& P : FPaths) {
      try {
        FIndex.FreeKeyPath(P);
      } catch (...) {
      }
    }
  }
  TKeyPaths(const TKeyPaths&) = delete;
  TKeyPaths& operator=(const TKeyPaths&) = delete;
  TTolvanIndexKeyPath* New() {
    FPaths.push_back(nullptr);
    FPaths.back() = FIndex.CreateKeyPath();
    return FPaths.back();
  }

private:
  TTolvanIndex& FIndex;
  std::vector<TTolvanIndexKeyPath*> FPaths;
};

// The driving conditions of a request, looked up once.
struct TDriving {
  TDriving(const TTolvanScanRequest& R)
      : Start(&ConditionAt(*R.Conditions, R.Driving.First)),
        End(R.Driving.Second == -1 ? nullptr : &ConditionAt(*R.Conditions, R.Driving.Second)) {}
  const TTolvanScanSearchCondition* Start;
  const TTolvanScanSearchCondition* End;
};

} // namespace

bool NeedsRecordCheck(const TTolvanScanRequest& R) {
  if (R.Hooks.FilterRecord && *R.Hooks.FilterRecord)
    return true;
  for (int32_t I = 0; I < ConditionCount(*R.Conditions); ++I) {
    if (IsDriving(R.Driving, I))
      continue;
    const TTolvanScanSearchCondition& C = ConditionAt(*R.Conditions, I);
    if (IsKeyCondition(C) || !C.Expression->IsEmpty())
      return true;
  }
  return false;
}

bool RecordPasses(TTolvanSearchIndexes& Indexes, const TTolvanScanRequest& R,
                  const TTolvanDrivingConditions& Driving) {
  for (int32_t I = 0; I < ConditionCount(*R.Conditions); ++I) {
    if (IsDriving(Driving, I))
      continue;
    const TTolvanScanSearchCondition& C = ConditionAt(*R.Conditions, I);
    if (IsKeyCondition(C)) {
      if (!KeyConditionHolds(Indexes, C, R.Record))
        return false;
    } else if (!C.Expression->IsEmpty() && !C.Expression->EvaluateBoolean()) {
      return false;
    }
  }
  return !R.Hooks.FilterRecord || !*R.Hooks.FilterRecord || (*R.Hooks.FilterRecord)(R.Record);
}

// --- column tests -------------------------------------------------------------------------------

namespace {

// A comparison of a column with a constant, decided on the record's bytes: the comparison the
// node makes of the value it would read from the column, without reading it into a value first.
// A constant of another type that the comparison would convert to the column's type for every
// record is converted once, here. A null column goes to the node, which knows what a null makes
// of each operator. Two more tests of a column are read the same way: [NOT] LIKE a constant
// pattern on a narrow text column (the column's text up to its terminator, matched as the node
// matches it), and [NOT] IN a sub-query that has run (the column's value borrowed from the
// record, looked up as the node looks up the value it reads).
struct TColumnTest {
  enum TKind : uint8_t { Compare, Like, InSubQuery };
  TKind Kind = Compare;
  TTolvanExprNode* Node = nullptr;
  // Like: the pattern's text; InSubQuery: the value borrowed from each record in turn.
  std::string Pattern;
  std::unique_ptr<TTolvanVariant> Borrowed;
  const void* Constant = nullptr;
  int32_t ConstantSize = 0;
  TTolvanValueType ConstantType = tvtNone;
  TTolvanExprOperator Operator = eoEqual;
  TTolvanValueType Type = tvtNone;
  int32_t FieldNo = -1;
  int32_t Offset = 0;
  int32_t Size = 0;
  bool ColumnFirst = true;
  bool IgnoreCase = false;
  bool KeepNullCodes = false;
  // The constant in the column's type when it had to be converted.
  std::vector<uint8_t> Converted;
};

// The constant's value in the type the comparison brings it to, when that is the column's own
// type and the conversion is the one every record's comparison would make. A constant that does
// not convert is left to the node, which raises what it raises as before (and nothing on a table
// without records).
bool ConvertConstant(const TTolvanVariant& Value, TColumnTest& Test) {
  // Two numbers compare without a conversion of their own.
  const TTolvanValueType From = Value.DataType();
  if (From == Test.Type || (IsNumericValueType(From) && IsNumericValueType(Test.Type)) ||
      CommonValueType(Test.Type, From) != Test.Type || SameStringFamily(Test.Type, From))
    return true;
  if (Value.DataSize() < 0 || !Value.Data())
    return false;
  int32_t Size = 0;
  void* P = nullptr;
  try {
    P = ConvertValueBuffer(Value.Data(), Value.DataSize(), From, Test.Type, Size);
  } catch (const Exception&) {
    return false;
  }
  if (!P)
    return false;
  Test.Converted.assign(static_cast<const uint8_t*>(P), static_cast<const uint8_t*>(P) + Size);
  MemoryManager.FreeAndNillMemNoRaise(P);
  Test.ConstantType = Test.Type;
  Test.ConstantSize = Size;
  return true;
}

// The column a field reference reads from Record, as the reference reads it: a column of the
// reference's cursor, neither a BLOB nor VARBYTES (whose values are not the column's bytes),
// within the record; nil otherwise.
const TTolvanFieldDef* RecordColumn(TTolvanExprNode* Node, const uint8_t* Record) {
  if (!Node || Node->Kind() != enkField)
    return nullptr;
  auto& Field = static_cast<TTolvanExprNodeField&>(*Node);
  TTolvanCursor* Cursor = Field.Cursor();
  const int32_t No = Field.FieldNo();
  if (!Cursor || Field.RecordBuffer() != Record || No < 0 || No >= Cursor->FieldDefs().Count())
    return nullptr;
  const TTolvanFieldDef& Def = Cursor->FieldDefs().Items(No);
  if (Def.IsBlob() || Def.BaseType() == tvtVarBytes || Def.DataSize() <= 0 ||
      Def.BufferOffset() < Cursor->FieldsOffset() ||
      int64_t(Def.BufferOffset()) + Def.DataSize() > Cursor->RecordIDOffset())
    return nullptr;
  return &Def;
}

void SetColumn(TColumnTest& Test, TTolvanExprNode& Field, const TTolvanFieldDef& Def) {
  Test.Type = Def.BaseType();
  Test.FieldNo = static_cast<TTolvanExprNodeField&>(Field).FieldNo();
  Test.Offset = Def.BufferOffset();
  Test.Size = Def.DataSize();
}

// [NOT] LIKE of a narrow text column and a constant (or parameter) narrow text that is not null:
// the node compares the column's text with the pattern's, both narrow.
bool MakeLikeTest(TTolvanExprNode* Node, const uint8_t* Record, TColumnTest& Test) {
  if (Node->ChildCount() != 2 || Node->Child(1)->Kind() != enkConst)
    return false;
  const TTolvanFieldDef* Def = RecordColumn(Node->Child(0), Record);
  if (!Def || (Def->BaseType() != tvtString && Def->BaseType() != tvtChar))
    return false;
  const TTolvanVariant& Pattern = static_cast<TTolvanExprNodeConst*>(Node->Child(1))->Value();
  if (Pattern.IsNull() || (Pattern.DataType() != tvtString && Pattern.DataType() != tvtChar))
    return false;
  const TTolvanValueType Common = CommonValueType(Def->BaseType(), Pattern.DataType());
  if (!IsStringValueType(Common) || IsWideValueType(Common))
    return false;
  Test.Kind = TColumnTest::Like;
  Test.Node = Node;
  Test.Operator = Node->Operator();
  Test.IgnoreCase = Node->CaseInsensitive();
  Test.Pattern.assign(NarrowTextOf(Pattern));
  SetColumn(Test, *Node->Child(0), *Def);
  return true;
}

// [NOT] IN a sub-query whose answer is at hand, of a column read from the record.
bool MakeInTest(TTolvanExprNode* Node, const uint8_t* Record, TColumnTest& Test) {
  auto& In = static_cast<TTolvanExprNodeSubQueryIN&>(*Node);
  if (!In.Answered() || !In.HasQuery())
    return false;
  const TTolvanFieldDef* Def = RecordColumn(In.InValue(), Record);
  if (!Def)
    return false;
  Test.Kind = TColumnTest::InSubQuery;
  Test.Node = Node;
  Test.Borrowed = std::make_unique<TTolvanVariant>();
  SetColumn(Test, *In.InValue(), *Def);
  return true;
}

// Whether Node is such a test over Record: a comparison of a column read as the field
// reference reads it against a constant (or parameter) that is not null, or one of the other
// two tests.
bool MakeColumnTest(TTolvanExprNode* Node, const uint8_t* Record, TColumnTest& Test) {
  if (Node && Node->Kind() == enkBoolean &&
      (Node->Operator() == eoLike || Node->Operator() == eoNotLike))
    return MakeLikeTest(Node, Record, Test);
  if (Node && Node->Kind() == enkSubQueryIN)
    return MakeInTest(Node, Record, Test);
  if (!Node || Node->Kind() != enkComparison || Node->ChildCount() != 2 || Node->Partial() ||
      Node->Operator() < eoEqual || Node->Operator() > eoLessOrEqual)
    return false;
  TTolvanExprNode* A = Node->Child(0);
  TTolvanExprNode* B = Node->Child(1);
  const bool ColumnFirst = A->Kind() == enkField && B->Kind() == enkConst;
  if (!ColumnFirst && !(A->Kind() == enkConst && B->Kind() == enkField))
    return false;
  auto& Constant = static_cast<TTolvanExprNodeConst&>(ColumnFirst ? *B : *A);
  const TTolvanFieldDef* Column = RecordColumn(ColumnFirst ? A : B, Record);
  if (!Column)
    return false;
  const TTolvanFieldDef& Def = *Column;
  const int32_t No = static_cast<TTolvanExprNodeField&>(ColumnFirst ? *A : *B).FieldNo();
  const TTolvanVariant& Value = Constant.Value();
  if (Value.IsNull() || IsBlobValueType(Value.DataType()))
    return false;
  Test.Node = Node;
  Test.Constant = Value.Data();
  Test.ConstantSize = Value.DataSize();
  Test.ConstantType = Value.DataType();
  Test.Operator = Node->Operator();
  Test.Type = Def.BaseType();
  Test.FieldNo = No;
  Test.Offset = Def.BufferOffset();
  Test.Size = Def.DataSize();
  Test.ColumnFirst = ColumnFirst;
  Test.IgnoreCase = Node->CaseInsensitive();
  Test.KeepNullCodes = static_cast<TTolvanExprNodeComparison*>(Node)->KeepNullCodes();
  if (!ConvertConstant(Value, Test))
    return false;
  if (!Test.Converted.empty())
    Test.Constant = Test.Converted.data();
  return true;
}

// The test on a column that is not null.
bool ColumnTestHolds(const TColumnTest& T, const uint8_t* Record) {
  const void* Column = Record + T.Offset;
  if (T.Kind == TColumnTest::Like) {
    const char* Text = static_cast<const char*>(Column);
    const void* End = std::memchr(Text, 0, size_t(T.Size - 1));
    const size_t Length = End ? size_t(static_cast<const char*>(End) - Text) : size_t(T.Size - 1);
    return MatchLike({Text, Length}, T.Pattern, T.IgnoreCase) != (T.Operator == eoNotLike);
  }
  if (T.Kind == TColumnTest::InSubQuery) {
    T.Borrowed->SetBuffer(const_cast<void*>(Column), T.Size, T.Type, false, false);
    return static_cast<TTolvanExprNodeSubQueryIN*>(T.Node)->Holds(*T.Borrowed);
  }
  TTolvanCompareResult R =
      T.ColumnFirst
          ? CompareValueBuffers(Column, T.Constant, T.Type, T.ConstantType, false, false, -1,
                                T.IgnoreCase, DefaultCompareLocale, T.Size, T.ConstantSize)
          : CompareValueBuffers(T.Constant, Column, T.ConstantType, T.Type, false, false, -1,
                                T.IgnoreCase, DefaultCompareLocale, T.ConstantSize, T.Size);
  if (!T.KeepNullCodes)
    R = FoldNullCodes(R);
  switch (T.Operator) {
  case eoEqual:
    return R == tcrEqual;
  case eoNotEqual:
    return R != tcrEqual;
  case eoGreater:
    return R == tcrGreater;
  case eoLess:
    return R == tcrLess;
  case eoGreaterOrEqual:
    return R == tcrEqual || R == tcrGreater;
  default:
    return R == tcrEqual || R == tcrLess;
  }
}

// One term of a filter's top AND (the whole filter when its root is no AND): a column test
// where the term is one, else the term's node, evaluated as the AND would evaluate it.
struct TTerm {
  TTolvanExprNode* Node = nullptr;
  bool IsTest = false;
  TColumnTest Test;
};

// The terms of Node's AND, nested ANDs flattened in their order of evaluation.
void CollectTerms(TTolvanExprNode* Node, const uint8_t* Record, std::vector<TTerm>& Terms) {
  if (Node->Kind() == enkBoolean && Node->Operator() == eoAnd) {
    for (int32_t I = 0; I < Node->ChildCount(); ++I)
      CollectTerms(Node->Child(I), Record, Terms);
    return;
  }
  TTerm T;
  T.Node = Node;
  T.IsTest = MakeColumnTest(Node, Record, T.Test);
  Terms.push_back(std::move(T));
}

// The terms in order, as the AND takes them: the first false term decides; a null one makes the
// whole null (a failing filter) unless a false one follows.
bool TermsHold(const std::vector<TTerm>& Terms, const uint8_t* Record) {
  bool SawNull = false;
  for (const TTerm& T : Terms) {
    if (T.IsTest && !IsFieldNull(Record, T.Test.FieldNo)) {
      if (!ColumnTestHolds(T.Test, Record))
        return false;
      continue;
    }
    const TTolvanVariant& V = T.Node->GetValue();
    if (V.IsNull())
      SawNull = true;
    else if (!V.GetAsBoolean())
      return false;
  }
  return !SawNull;
}

// The conditions of a scan besides the driving ones, each in the form it is tested in, in the
// order RecordPasses tests them.
class TRecordChecks {
public:
  TRecordChecks(const TTolvanScanRequest& R, const TTolvanDrivingConditions& Driving) {
    for (int32_t I = 0; I < ConditionCount(*R.Conditions); ++I) {
      if (IsDriving(Driving, I))
        continue;
      const TTolvanScanSearchCondition& C = ConditionAt(*R.Conditions, I);
      TCheck Check;
      Check.Condition = &C;
      if (!IsKeyCondition(C)) {
        if (C.Expression->IsEmpty())
          continue;
        CollectTerms(C.Expression->Root(), R.Record, Check.Terms);
        const bool AnyTest = std::any_of(Check.Terms.begin(), Check.Terms.end(),
                                         [](const TTerm& T) { return T.IsTest; });
        if (!AnyTest)
          Check.Terms.clear();
      }
      FChecks.push_back(std::move(Check));
    }
    FCallback = R.Hooks.FilterRecord && *R.Hooks.FilterRecord ? R.Hooks.FilterRecord : nullptr;
  }

  bool Pass(TTolvanSearchIndexes& Indexes, uint8_t* Record) const {
    for (const TCheck& C : FChecks) {
      if (!C.Terms.empty()) {
        if (!TermsHold(C.Terms, Record))
          return false;
      } else if (IsKeyCondition(*C.Condition)) {
        if (!KeyConditionHolds(Indexes, *C.Condition, Record))
          return false;
      } else if (!C.Condition->Expression->EvaluateBoolean()) {
        return false;
      }
    }
    return !FCallback || (*FCallback)(Record);
  }

private:
  struct TCheck {
    const TTolvanScanSearchCondition* Condition = nullptr;
    // The expression's terms when any of them is a column test; empty otherwise.
    std::vector<TTerm> Terms;
  };
  std::vector<TCheck> FChecks;
  const std::function<bool(uint8_t*)>* FCallback = nullptr;
};

} // namespace

// --- full scan ----------------------------------------------------------------------------------

bool FullScan(TTolvanTableData& Table, TTolvanSearchIndexes& Indexes, const TTolvanScanRequest& R,
              TTolvanRecordID* Found) {
  const bool Callback = R.Hooks.FilterRecord && *R.Hooks.FilterRecord;
  if (R.ResultSet && ConditionCount(*R.Conditions) == 0 && !Callback)
    return false;
  TTolvanNavState S;
  S.IndexID = R.CursorIndexID;
  S.Buffer = R.Record;
  S.RecordID = R.CurrentRecordID;
  S.Mode = R.Forward ? rmNext : rmPrior;
  S.AtBegin = R.FromBeginning && R.Forward;
  S.AtEnd = R.FromBeginning && !R.Forward;
  const TTolvanDrivingConditions None;
  const TRecordChecks Checks(R, None);
  for (;;) {
    LoadRecord(Table, R.SessionID, S);
    if (S.Result != rrOK)
      return false;
    S.AtBegin = S.AtEnd = 0;
    if (!Checks.Pass(Indexes, R.Record))
      continue;
    if (R.Visit && !R.ResultSet) {
      if (!(*R.Visit)(S.RecordID))
        return true;
      continue;
    }
    if (!R.ResultSet) {
      if (Found)
        *Found = S.RecordID;
      return true;
    }
    R.ResultSet->Add(S.RecordID);
  }
}

// --- index-order scan ---------------------------------------------------------------------------

bool IndexOrderScan(TTolvanTableData& Table, TTolvanSearchIndexes& Indexes,
                    const TTolvanScanRequest& R, TTolvanRecordID* Found) {
  const TDriving D(R);
  TTolvanIndex& Index = Table.IndexManager()->GetIndex(D.Start->IndexID);
  const bool Check = NeedsRecordCheck(R);
  std::optional<TRecordChecks> Checks;
  if (Check)
    Checks.emplace(R, R.Driving);
  TScanState State(Index, true);
  TTolvanRecordID ID = R.CurrentRecordID;
  if (!R.FromBeginning && !ReadStored(Table, R.SessionID, ID, R.Record))
    return false;
  bool Start = R.FromBeginning;
  while (Index.ScanNext(R.SessionID, Start, R.Forward, D.Start, D.End, R.Record, ID, State.Get())) {
    Start = false;
    if (Check) {
      if (!ReadStored(Table, R.SessionID, ID, R.Record) || !Checks->Pass(Indexes, R.Record))
        continue;
    }
    if (R.Visit && !R.ResultSet) {
      if (!(*R.Visit)(ID))
        return true;
      continue;
    }
    if (!R.ResultSet) {
      if (Found)
        *Found = ID;
      return true;
    }
    R.ResultSet->Add(ID);
  }
  return false;
}

// --- store-order scan ---------------------------------------------------------------------------

// Null constants make no key condition, so a key filling every column of a unique (or primary)
// index names at most one entry a session sees.
bool IsWholeUniqueKey(TTolvanIndex& Index, const TTolvanScanSearchCondition& C) {
  if (C.ConditionType != sctEqual || !C.KeyBuffer)
    return false;
  const TTolvanIndexDef* Def = Index.Def();
  return Def && (Def->Unique() || Def->Primary()) && Def->ColumnCount() > 0 &&
         C.KeyFieldCount >= Def->ColumnCount();
}

bool StoreOrderScan(TTolvanTableData& Table, TTolvanSearchIndexes& Indexes,
                    const TTolvanScanRequest& R, TTolvanRecordID* Found) {
  const TDriving D(R);
  TTolvanIndex& Index = Table.IndexManager()->GetIndex(D.Start->IndexID);
  const bool Check = NeedsRecordCheck(R);
  std::optional<TRecordChecks> Checks;
  if (Check)
    Checks.emplace(R, R.Driving);
  const int64_t FirstAdded = R.ResultSet ? R.ResultSet->Count() : 0;
  TTolvanRecordID ID = R.CurrentRecordID;
  TTolvanRecordID Best{-1, 0};
  bool HaveBest = false;
  // Forward: the smallest id (after the current one); backward: the largest (before it).
  const int32_t Wanted = R.Forward ? 1 : -1;
  // An equality on a whole unique key has one entry at most: the walk ends with it instead of
  // descending again to find there is no second.
  const bool Single = !D.End && IsWholeUniqueKey(Index, *D.Start);
  TScanState State(Index, !Single);
  // A set filled from nothing and sorted afterwards takes the ids at once: adding them one by
  // one in key order would keep a hash of a set that is about to be sorted anyway.
  const bool Gather = R.ResultSet && FirstAdded == 0 && !R.KeepScanOrder && !Single;
  TTolvanRecordIDBuffer Gathered;
  bool Start = true;
  while ((Start || !Single) && (Single ? Index.FindFirst(R.SessionID, R.Forward, *D.Start, ID)
                                       : Index.ScanNext(R.SessionID, Start, R.Forward, D.Start,
                                                        D.End, R.Record, ID, State.Get()))) {
    Start = false;
    if (Check) {
      if (!ReadStored(Table, R.SessionID, ID, R.Record) || !Checks->Pass(Indexes, R.Record))
        continue;
    }
    if (R.FirstMatchOnly && !R.ResultSet) {
      if (Found)
        *Found = ID;
      return true;
    }
    if (Gather) {
      Gathered.Add(ID);
      continue;
    }
    if (R.ResultSet) {
      R.ResultSet->Add(ID);
      continue;
    }
    if (!R.FromBeginning && Table.CompareRecordIDs(ID, R.CurrentRecordID) != Wanted)
      continue;
    if (!HaveBest || Table.CompareRecordIDs(ID, Best) == -Wanted) {
      Best = ID;
      HaveBest = true;
    }
  }
  if (Gather) {
    R.ResultSet->AssignUnordered(Gathered.IDs());
    return false;
  }
  if (R.ResultSet) {
    if (!R.KeepScanOrder && R.ResultSet->Count() > FirstAdded)
      R.ResultSet->SortFrom(FirstAdded);
    return false;
  }
  if (HaveBest && Found)
    *Found = Best;
  return HaveBest;
}

void KeySetScan(TTolvanTableData& Table, TTolvanSearchIndexes& Indexes, const TTolvanScanRequest& R,
                const std::function<bool()>& NextKey) {
  if (!R.ResultSet)
    throw EInvalidPointer(std::string(SysConst::SInvalidPointer));
  const TDriving D(R);
  TTolvanIndex& Index = Table.IndexManager()->GetIndex(D.Start->IndexID);
  TTolvanRecordIDBuffer Gathered;
  const TRecordChecks Checks(R, R.Driving);
  while (NextKey()) {
    const bool Single = !D.End && IsWholeUniqueKey(Index, *D.Start);
    TScanState State(Index, !Single);
    TTolvanRecordID ID{-1, 0};
    bool Start = true;
    while ((Start || !Single) && (Single ? Index.FindFirst(R.SessionID, true, *D.Start, ID)
                                         : Index.ScanNext(R.SessionID, Start, true, D.Start, D.End,
                                                          R.Record, ID, State.Get()))) {
      Start = false;
      if (ReadStored(Table, R.SessionID, ID, R.Record) && Checks.Pass(Indexes, R.Record))
        Gathered.Add(ID);
    }
  }
  R.ResultSet->AssignUnordered(Gathered.IDs());
}

// --- reordered scan -----------------------------------------------------------------------------

namespace {

[[noreturn]] void RaisePosition(int32_t Code, int32_t IndexID, const TTolvanRecordID& ID) {
  throw ETolvanException::CreateFmt(Code, SCannotFindRecordPositionInIndex, IndexID, ID.PageNo,
                                    int32_t(ID.PageItemNo));
}

} // namespace

bool ReorderedScan(TTolvanTableData& Table, TTolvanSearchIndexes& Indexes,
                   const TTolvanScanRequest& R, TTolvanRecordID* Found) {
  const TDriving D(R);
  TTolvanBaseIndexManager& Manager = *Table.IndexManager();
  TTolvanIndex& Order = Manager.GetIndex(R.CursorIndexID);
  TTolvanIndex& Driver = Manager.GetIndex(D.Start->IndexID);
  const bool Check = NeedsRecordCheck(R);
  std::optional<TRecordChecks> Checks;
  if (Check)
    Checks.emplace(R, R.Driving);
  TKeyPaths Paths(Order);
  TScanState State(Driver, true);

  TTolvanIndexKeyPath* Current = nullptr;
  if (!R.FromBeginning) {
    Current = Paths.New();
    TTolvanNavState S;
    S.Mode = rmCurrent;
    S.RecordID = R.CurrentRecordID;
    S.Buffer = R.Record;
    LoadRecord(Table, R.SessionID, S);
    if (S.Result != rrOK)
      RaisePosition(ErrScanCurrentUnreadable, R.CursorIndexID, R.CurrentRecordID);
    if (Table.CompareRecordIDs(S.RecordID, R.CurrentRecordID) != 0)
      RaisePosition(ErrScanCurrentMoved, R.CursorIndexID, R.CurrentRecordID);
    if (!Order.FindKeyPath(R.SessionID, R.CurrentRecordID, R.Record, Current))
      RaisePosition(ErrScanCurrentNotInIndex, R.CursorIndexID, R.CurrentRecordID);
  }

  struct TCandidate {
    TTolvanRecordID ID;
    TTolvanIndexKeyPath* Path;
  };
  std::vector<TCandidate> Kept; // with a result set: every passing record and its path
  TTolvanIndexKeyPath* Best = nullptr;
  TTolvanRecordID BestID{-1, 0};
  TTolvanIndexKeyPath* Spare = nullptr; // a path not kept, reused for the next candidate
  const int32_t Wanted = R.Forward ? 1 : -1;
  TTolvanRecordID ID = R.CurrentRecordID;
  bool Start = true;
  while (
      Driver.ScanNext(R.SessionID, Start, R.Forward, D.Start, D.End, R.Record, ID, State.Get())) {
    Start = false;
    // The candidate's key is needed for its place in the cursor's order.
    if (!ReadStored(Table, R.SessionID, ID, R.Record))
      continue;
    if (Check && !Checks->Pass(Indexes, R.Record))
      continue;
    if (R.FirstMatchOnly && !R.ResultSet) {
      if (Found)
        *Found = ID;
      return true;
    }
    TTolvanIndexKeyPath* Path = Spare ? Spare : Paths.New();
    Spare = nullptr;
    if (!Order.FindKeyPath(R.SessionID, ID, R.Record, Path))
      RaisePosition(R.ResultSet ? ErrScanResultNotInIndex : ErrScanCandidateNotInIndex,
                    R.CursorIndexID, ID);
    if (R.ResultSet) {
      R.ResultSet->Add(ID);
      Kept.push_back({ID, Path});
      continue;
    }
    if (Current && Order.CompareKeyPaths(Path, Current) != Wanted) {
      Spare = Path;
      continue;
    }
    if (Best && Order.CompareKeyPaths(Path, Best) != -Wanted) {
      Spare = Path;
      continue;
    }
    Spare = Best;
    Best = Path;
    BestID = ID;
  }
  if (R.ResultSet) {
    if (!R.KeepScanOrder && !Kept.empty()) {
      std::sort(Kept.begin(), Kept.end(), [&](const TCandidate& A, const TCandidate& B) {
        return Order.CompareKeyPaths(A.Path, B.Path) < 0;
      });
      std::vector<TTolvanRecordID> IDs(Kept.size());
      for (size_t I = 0; I < Kept.size(); ++I)
        IDs[I] = Kept[I].ID;
      R.ResultSet->ReorderFrom(R.ResultSet->Count() - int64_t(Kept.size()), IDs);
    }
    return false;
  }
  if (Best && Found)
    *Found = BestID;
  return Best != nullptr;
}

// --- choice -------------------------------------------------------------------------------------

bool RunScan(TTolvanTableData& Table, TTolvanSearchIndexes& Indexes, const TTolvanScanRequest& R,
             TTolvanRecordID* Found) {
  const int32_t Count = ConditionCount(*R.Conditions);
  for (const int32_t P : {R.Driving.First, R.Driving.Second})
    if (P < -1 || P >= Count)
      throw ETolvanException::CreateFmt(10382, SInvalidConditionNumber, P, Count);
  if (R.Driving.First == -1) {
    if (R.Driving.Second != -1)
      throw ETolvanException::CreateFmt(10382, SInvalidConditionNumber, R.Driving.Second, Count);
    return FullScan(Table, Indexes, R, Found);
  }
  if (ConditionAt(*R.Conditions, R.Driving.First).IndexID == R.CursorIndexID)
    return IndexOrderScan(Table, Indexes, R, Found);
  const auto Scan = R.CursorIndexID == -1 ? StoreOrderScan : ReorderedScan;
  if (!R.Visit || R.ResultSet)
    return Scan(Table, Indexes, R, Found);
  // These scans find the nearest record after a position: a walk takes one after the other.
  TTolvanScanRequest Step = R;
  Step.Visit = nullptr;
  TTolvanRecordID Next{-1, 0};
  while (Scan(Table, Indexes, Step, &Next)) {
    if (!(*R.Visit)(Next))
      return true;
    Step.CurrentRecordID = Next;
    Step.FromBeginning = false;
  }
  return false;
}

} // namespace tolvan
