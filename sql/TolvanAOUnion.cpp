/*
 * Combines two operator results as a set operation: a union appends the right's rows after the
 * left's, while intersect and except walk one operand (the driving one) and keep each row whose
 * paired values are, or are not, found among the other's rows. The constructor pairs the operands'
 * result columns by position, by name, or by a BY list, and each pair becomes one output field
 * link. Reading is live: LiveFirst, LiveNext and LiveEof point those links at whichever operand's
 * result is being read. A plain union over a materialised left union may adopt that left's result
 * table and read only the right.
 */
#include "sql/TolvanAOUnion.h"

#include <algorithm>

#include "classlib/Strings.h"
#include "classlib/SysUtils.h"
#include "components/TolvanDataSet.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanMessages.h"
#include "foundation/TolvanVariantOps.h"
#include "schema/TolvanCursor.h"
#include "sql/TolvanRowSet.h"

namespace tolvan {

// One operand result column as ResultColumns gathers it: its definition, plus the table name,
// alias and precision of the operand's visible field at the same position.
struct TTolvanAOUnion::TColumnInfo {
  AnsiString Name;
  AnsiString TableName;
  AnsiString TableAlias;
  TTolvanFieldType FieldType = tftNone;
  int32_t Size = 0;
  int32_t Precision = 0;
  uint8_t BlobCompressionAlgorithm = 0;
  uint8_t BlobCompressionLevel = 0;
  int32_t BlobBlockSize = 0;
};

namespace {

// The columns of Operand's result table, in its visible order, with the table name, alias and
// precision of the operand's visible field at the same position.
template <class TInfo> std::vector<TInfo> ResultColumns(TTolvanAO& Operand) {
  TTolvanDataSet* DataSet = Operand.ResultDataSet();
  TTolvanCursor* Cursor = DataSet ? DataSet->Cursor() : nullptr;
  // An operand without a result cursor cannot be paired and fails the construction.
  if (!Cursor)
    throw ETolvanException::Create(ErrAODerivedTableUnsupported, SOperationNotSupported);
  const TTolvanFieldDefs& Defs = Cursor->VisibleFieldDefs();
  const TTolvanIntegerArray& Visible = Operand.VisibleFields();
  std::vector<TInfo> Columns(size_t(Defs.Count()));
  for (int32_t I = 0; I < Defs.Count(); ++I) {
    const TTolvanFieldDef& D = Defs.Items(I);
    TInfo& C = Columns[size_t(I)];
    C.Name = D.Name();
    C.FieldType = D.FieldType();
    C.Size = D.Size();
    C.BlobCompressionAlgorithm = uint8_t(D.BlobCompressionAlgorithm());
    C.BlobCompressionLevel = D.BlobCompressionMode();
    C.BlobBlockSize = D.BlobBlockSize();
    if (I < Visible.Count()) {
      const TTolvanFieldLink& L = Operand.FieldLink(Visible[I]);
      C.TableName = L.TableName;
      C.TableAlias = L.TableAlias;
      C.Precision = L.Precision;
    } else {
      // A column past the operand's visible fields has no link of its own, so it takes the
      // operand's own table name and alias and keeps precision 0.
      C.TableName = Operand.TableName();
      C.TableAlias = Operand.Alias();
    }
  }
  return Columns;
}

// The first column named Name, ignoring case; -1 when none is.
template <class TInfo>
int32_t ColumnNamed(const std::vector<TInfo>& Columns, std::string_view Name) {
  for (size_t I = 0; I < Columns.size(); ++I)
    if (AnsiSameText(Columns[I].Name, Name))
      return int32_t(I);
  // ResultColumns always fills Name from the definition, so a miss here means the other operand
  // has no column of that name.
  return -1;
}

// Characters a date or time format can give: no format element is more than three times as long
// written out as in the format ("d" -> "31", "dddd" -> "Wednesday", "MMM" -> "Sep").
int32_t FormattedWidth(const std::string& Format) { return int32_t(3 * Format.size() + 8); }

// The longest text a value of the type converts to, or the size of a text or byte column.
int32_t TextWidth(TTolvanFieldType FieldType, int32_t Size) {
  switch (ValueTypeOfFieldType(FieldType)) {
  case tvtSignedInt8:
    return 4; // -128
  case tvtSignedInt16:
    return 6;
  case tvtInteger:
    return 11;
  case tvtSignedInt64:
    return 20;
  case tvtUnsignedInt8:
    return 3;
  case tvtUnsignedInt16:
    return 5;
  case tvtUnsignedInt32:
    return 10;
  case tvtSingle:
  case tvtFloat:
  case tvtExtended:
    return 28; // sign, 18 digits, point, exponent of up to 5 characters with its sign
  case tvtCurrency:
    return 24;
  case tvtLogical:
    return 5;
  case tvtDate:
    return FormattedWidth(FormatSettings().ShortDateFormat);
  case tvtTime:
    return FormattedWidth(FormatSettings().LongTimeFormat);
  case tvtDateTime:
    return FormattedWidth(FormatSettings().ShortDateFormat) + 1 +
           FormattedWidth(FormatSettings().LongTimeFormat);
  default:
    // Text, byte and other types outside the list keep their declared size.
    return Size;
  }
}

// The type a pair's output column takes, or tftNone when the pair drops.
TTolvanFieldType PairType(TTolvanFieldType Left, TTolvanFieldType Right, bool KeepNonScalar) {
  const TTolvanValueType LV = ValueTypeOfFieldType(Left), RV = ValueTypeOfFieldType(Right);
  // A side whose type has no value type drops the pair whatever the other side is.
  if (LV == tvtNone || RV == tvtNone)
    return tftNone;
  if (IsScalarFieldType(Left) && IsScalarFieldType(Right))
    return CommonFieldType(Left, Right);
  // Non-scalar pairs survive only when the caller allows it; AddPair allows this for a union only,
  // so an intersect or except drops them.
  if (!KeepNonScalar)
    return tftNone;
  // Equal value types keep the left's field type as it stands.
  if (LV == RV)
    return Left;
  // A memo beside text of either kind holds both sides' texts whole.
  if (IsStringValueType(LV) && IsStringValueType(RV))
    return IsWideValueType(LV) || IsWideValueType(RV) ? tftWideMemo : tftMemo;
  return tftNone;
}

} // namespace

// --- construction ------------------------------------------------------------------------------

TTolvanAOUnion::TTolvanAOUnion(std::unique_ptr<TTolvanAO> Left, std::unique_ptr<TTolvanAO> Right,
                               TTolvanSetOperation Operation, bool Corresponding, bool Distinct,
                               const TTolvanFields* ByFields)
    : TTolvanAO(std::move(Left), std::move(Right), "", "", ""), FOperation(Operation),
      FLeftColumns(0, 16, 1024), FRightColumns(0, 16, 1024) {
  // Reading starts on the left; LiveFirst sets the side again on every run.
  FLeftNull = false;
  FRightNull = false;
  FReadingLeft = true;
  if (!FLeft || !FRight)
    throw ETolvanException::CreateFmt(ErrAOUnionNoPair, SEmptyFieldList, 0);
  // INTERSECT without ALL may walk either side, and walks the right unless the left is a table
  // leaf; with ALL each qualifying left row counts, so the left drives.
  FLeftDrives = FOperation != tsoIntersect || !Distinct || FLeft->IsTableLeaf();
  // A leaf ends only a table use it noted, so unlocking both sides after a failure anywhere
  // here, the locking included, restores every use count.
  try {
    // Sources are locked before the operands prepare, so the table uses are in place while column
    // definitions are read.
    LockSources();
    FLeft->Prepare(false);
    FRight->Prepare(false);
    PairColumns(Corresponding, ByFields);
  } catch (...) {
    try {
      UnlockSources();
    } catch (...) {
    }
    throw;
  }
  // Distinct is requested only after the pairs exist, so it covers the paired fields.
  if (Distinct)
    RequestDistinct();
  // Counted before any later field links are added; CanTakeLeftResult refuses a union whose
  // visible count has grown past this.
  FSelectedCount = FVisibleFields.Count();
}

TTolvanAOUnion::~TTolvanAOUnion() = default;

void TTolvanAOUnion::PairColumns(bool Corresponding, const TTolvanFields* ByFields) {
  const std::vector<TColumnInfo> L = ResultColumns<TColumnInfo>(*FLeft);
  const std::vector<TColumnInfo> R = ResultColumns<TColumnInfo>(*FRight);
  if (ByFields) {
    // An explicit BY list with no names is refused here instead of falling through to the no-pair
    // error below.
    if (ByFields->Count() == 0)
      throw ETolvanException::CreateFmt(ErrAOUnionEmptyByList, SEmptyFieldList, ByFields->Count());
    for (int32_t K = 0; K < ByFields->Count(); ++K) {
      const AnsiString& Name = ByFields->Items(K).FieldName;
      const int32_t I = ColumnNamed(L, Name), J = ColumnNamed(R, Name);
      // A BY name missing from either side is skipped silently; only an empty result of pairing
      // raises an error.
      if (I >= 0 && J >= 0)
        AddPair(L[size_t(I)], R[size_t(J)], I, J);
    }
  } else {
    for (int32_t I = 0; I < int32_t(L.size()); ++I) {
      const int32_t J =
          Corresponding ? ColumnNamed(R, L[size_t(I)].Name) : (I < int32_t(R.size()) ? I : -1);
      if (J >= 0)
        AddPair(L[size_t(I)], R[size_t(J)], I, J);
    }
  }
  if (FLeftColumns.Count() != FRightColumns.Count())
    throw ETolvanException::CreateFmt(ErrAOUnionListsLength, SDifferentListsLength,
                                      FLeftColumns.Count(), FRightColumns.Count());
  // Pairs that PairType dropped count as missing here, so all-incompatible columns end in this
  // error.
  if (FLeftColumns.Count() == 0)
    throw ETolvanException::CreateFmt(ErrAOUnionNoPair, SEmptyFieldList, 0);
}

void TTolvanAOUnion::AddPair(const TColumnInfo& L, const TColumnInfo& R, int32_t LeftNo,
                             int32_t RightNo) {
  const TTolvanFieldType Type = PairType(L.FieldType, R.FieldType, FOperation == tsoUnion);
  // A dropped pair adds nothing to either column list, which keeps FLeftColumns, FRightColumns,
  // the links and FPairValues in step.
  if (Type == tftNone)
    return;
  TTolvanFieldLink Link;
  Link.Name = L.Name;
  Link.DisplayName = L.Name;
  Link.SourceFieldName = L.Name;
  Link.TableName = L.TableName;
  Link.TableAlias = L.TableAlias;
  Link.FieldType = Type;
  Link.Size = std::max(L.Size, R.Size);
  // When the pair becomes plain text, the width must hold either side converted to text. For
  // example, an integer column (11) paired with text of size 8 gives size 11.
  if (IsPlainStringValueType(ValueTypeOfFieldType(Type)))
    Link.Size = std::max(TextWidth(L.FieldType, L.Size), TextWidth(R.FieldType, R.Size));
  Link.Precision = std::max(L.Precision, R.Precision);
  // Compression settings follow the left column; only the block size takes the larger of the two.
  Link.BlobCompressionAlgorithm = L.BlobCompressionAlgorithm;
  Link.BlobCompressionLevel = L.BlobCompressionLevel;
  Link.BlobBlockSize = std::max(L.BlobBlockSize, R.BlobBlockSize);
  // Starts out bound to the left's result; PointFieldsAt and Execute rebind it later.
  Link.SourceDataSet = FLeft->ResultDataSet();
  Link.SourceFieldNo = LeftNo;
  FLeftColumns.Add(LeftNo);
  FRightColumns.Add(RightNo);
  FVisibleFields.Add(AddFieldLink(Link));
  // One value holder per pair, at the pair's index, reused by BuildLookupSet and
  // DrivingRowQualifies for each row.
  FPairValues.push_back(std::make_unique<TTolvanVariant>());
}

// --- accessors ---------------------------------------------------------------------------------

TTolvanSetOperation TTolvanAOUnion::Operation() const noexcept { return FOperation; }
const TTolvanIntegerArray& TTolvanAOUnion::LeftColumns() const noexcept { return FLeftColumns; }
const TTolvanIntegerArray& TTolvanAOUnion::RightColumns() const noexcept { return FRightColumns; }

TTolvanAO* TTolvanAOUnion::DrivingOperand() const noexcept {
  // A union has no driving operand: it reads both sides in turn.
  if (FOperation == tsoUnion)
    return nullptr;
  return FLeftDrives ? FLeft.get() : FRight.get();
}

TTolvanAO* TTolvanAOUnion::LookupOperand() const noexcept {
  if (FOperation == tsoUnion)
    return nullptr;
  return FLeftDrives ? FRight.get() : FLeft.get();
}

// --- running -----------------------------------------------------------------------------------

void TTolvanAOUnion::Execute() {
  // Frees the lookup set and clears the pair values on every way out of Execute, exceptions
  // included.
  struct TRelease {
    TTolvanAOUnion& Self;
    ~TRelease() {
      Self.FLookupSet.reset();
      for (auto& V : Self.FPairValues)
        V->Clear();
    }
  } Release{*this};
  TTolvanAO::Execute();
  if (!Materialised())
    return;
  for (int32_t I = 0; I < FVisibleFields.Count(); ++I) {
    TTolvanFieldLink& L = MutableFieldLink(FVisibleFields[I]);
    L.SourceOperator = nullptr;
    L.SourceDataSet = FResultDataSet.get();
    L.SourceFieldNo = I;
  }
}

bool TTolvanAOUnion::CanTakeLeftResult() const {
  // Adoption is limited to a plain union whose result would have exactly the left's layout and no
  // post-processing of its own.
  if (FOperation != tsoUnion || FDistinct || Kept() || HasTop() || FOrderByFields || FFilter ||
      !FIntoTableName.empty() || FSelectedCount != FVisibleFields.Count())
    return false;
  const auto* Left = dynamic_cast<const TTolvanAOUnion*>(FLeft.get());
  if (!Left || !Left->Materialised() || Left->Kept() || !Left->FIntoTableName.empty() ||
      Left->FSelectedCount != Left->FVisibleFields.Count())
    return false;
  TTolvanTable* Table = Left->ResultTable();
  TTolvanCursor* Cursor = Table ? Table->Cursor() : nullptr;
  // A left result table with indexes is refused.
  if (!Cursor || Table->IndexDefs().Count() != 0)
    return false;
  // The table this union would make must be the left's, column by column.
  const TTolvanFieldDefs& Defs = Cursor->VisibleFieldDefs();
  const int32_t Count = FVisibleFields.Count();
  if (Defs.Count() != Count || Left->FResultNames.size() != size_t(Count) ||
      FLeftColumns.Count() != Count)
    return false;
  for (int32_t K = 0; K < Count; ++K) {
    const TTolvanFieldLink& L = FieldLink(FVisibleFields[K]);
    const TTolvanFieldDef& D = Defs.Items(K);
    TTolvanFieldType Type = L.FieldType;
    if (IsAutoIncFieldType(Type))
      Type = FieldTypeOfValueType(ValueTypeOfFieldType(Type));
    if (FLeftColumns[K] != K || D.FieldType() != Type || D.Size() != L.Size ||
        uint8_t(D.BlobCompressionAlgorithm()) != L.BlobCompressionAlgorithm ||
        D.BlobCompressionMode() != L.BlobCompressionLevel || D.BlobBlockSize() != L.BlobBlockSize ||
        CutShortString(L.DisplayName.empty() ? L.Name : L.DisplayName) !=
            Left->FResultNames[size_t(K)])
      return false;
  }
  return true;
}

void TTolvanAOUnion::CreateResultTable() {
  // Decided anew on every run; ResetForReexecution clears the flag first.
  FTookLeftResult = CanTakeLeftResult();
  if (!FTookLeftResult) {
    TTolvanAO::CreateResultTable();
    return;
  }
  auto& Left = static_cast<TTolvanAOUnion&>(*FLeft);
  // Both operators drop the dataset from their sources before the left's dataset changes owner, so
  // neither keeps a reference to it.
  ForgetSource(FResultDataSet.get());
  Left.ForgetSource(Left.FResultDataSet.get());
  // The left is read no more and goes with the inputs once the right's rows are in.
  FResultDataSet = std::move(Left.FResultDataSet);
  FResultNames = Left.FResultNames;
}

void TTolvanAOUnion::ResetForReexecution() {
  // Cleared so the next CreateResultTable decides again instead of assuming the last run's
  // adoption.
  FTookLeftResult = false;
  TTolvanAO::ResetForReexecution();
  // The saved links name the operands' tables of the last run, which their own re-runs replace;
  // LiveFirst points the fields at the new ones.
  for (int32_t I = 0; I < FieldCount(); ++I)
    MutableFieldLink(I).SourceDataSet = nullptr;
}

// Reads link K as pair K's link; this relies on AddPair adding links in pair order.
void TTolvanAOUnion::PointFieldsAt(bool AtLeft) {
  TTolvanDataSet* Source = (AtLeft ? FLeft : FRight)->ResultDataSet();
  const TTolvanIntegerArray& Columns = AtLeft ? FLeftColumns : FRightColumns;
  for (int32_t K = 0; K < Columns.Count(); ++K) {
    TTolvanFieldLink& L = MutableFieldLink(K);
    L.SourceOperator = nullptr;
    L.SourceDataSet = Source;
    L.SourceFieldNo = Columns[K];
  }
}

void TTolvanAOUnion::BuildLookupSet() {
  TTolvanAO& Lookup = *LookupOperand();
  // The lookup side's own column numbers; the hashes use each pair's output type and size.
  const TTolvanIntegerArray& Columns = FLeftDrives ? FRightColumns : FLeftColumns;
  std::vector<TTolvanRowColumn> Types(size_t(Columns.Count()));
  for (int32_t K = 0; K < Columns.Count(); ++K)
    Types[size_t(K)] = {FieldLink(K).FieldType, FieldLink(K).Size};
  FLookupSet.reset();
  // Sized from the lookup operand's row count and rebuilt on every LiveFirst, so a re-run sees
  // that run's rows.
  FLookupSet = std::make_unique<TTolvanRecordComparison>(Types, Lookup.RecordCount());
  TTolvanDataSet& Source = *Lookup.ResultDataSet();
  for (Lookup.First(); !Lookup.Eof(); Lookup.Next()) {
    for (int32_t K = 0; K < Columns.Count(); ++K) {
      TTolvanVariant& V = *FPairValues[size_t(K)];
      Source.GetFieldValue(V, Columns[K], false, false);
      FLookupSet->SetColumnHash(V, K);
    }
    // Closes the row whose column hashes were just set.
    FLookupSet->IsNewRow();
  }
}

bool TTolvanAOUnion::DrivingRowQualifies() {
  const bool Intersect = FOperation == tsoIntersect;
  // With an empty lookup side, intersect keeps nothing and except keeps every driving row.
  if (FLookupSet->Count() == 0)
    return !Intersect;
  TTolvanDataSet& Source = *DrivingOperand()->ResultDataSet();
  const TTolvanIntegerArray& Columns = FLeftDrives ? FLeftColumns : FRightColumns;
  for (int32_t K = 0; K < Columns.Count(); ++K) {
    TTolvanVariant& V = *FPairValues[size_t(K)];
    Source.GetFieldValue(V, Columns[K], false, false);
    FLookupSet->SetColumnHash(V, K);
  }
  // Intersect keeps a row that is found, except a row that is not. For example, with the left row
  // (1,'a') also on the right, intersect answers true and except answers false.
  return FLookupSet->ContainsRow() == Intersect;
}

void TTolvanAOUnion::SkipToQualifyingRow() {
  TTolvanAO& Driving = *DrivingOperand();
  // Stops at Eof without testing, so LiveEof ends the read.
  while (!Driving.Eof() && !DrivingRowQualifies())
    Driving.Next();
}

void TTolvanAOUnion::LiveFirst() {
  if (FOperation != tsoUnion) {
    // Intersect and except read only the driving operand, with the fields pointed at its columns.
    BuildLookupSet();
    PointFieldsAt(FLeftDrives);
    DrivingOperand()->First();
    SkipToQualifyingRow();
    return;
  }
  if (FTookLeftResult) {
    FReadingLeft = false;
    // The adopted table already holds the left's rows, so only the right is read.
    PointFieldsAt(false);
    FRight->First();
    return;
  }
  // A re-run starts on the left whatever side the last run ended on.
  FReadingLeft = true;
  PointFieldsAt(true);
  FLeft->First();
  FRight->First();
  // An empty left switches straight to the right; if both are empty the read stays on the left and
  // LiveEof answers true.
  if (FLeft->Eof() && !FRight->Eof()) {
    PointFieldsAt(false);
    FReadingLeft = false;
  }
}

void TTolvanAOUnion::LiveNext() {
  if (FOperation != tsoUnion) {
    DrivingOperand()->Next();
    SkipToQualifyingRow();
    return;
  }
  if (!FReadingLeft) {
    FRight->Next();
    return;
  }
  FLeft->Next();
  // The switch happens on the call that exhausts the left, so the next row read is the right's
  // first.
  if (FLeft->Eof() && !FRight->Eof()) {
    PointFieldsAt(false);
    FReadingLeft = false;
  }
}

bool TTolvanAOUnion::LiveEof() {
  if (FOperation != tsoUnion)
    return DrivingOperand()->Eof();
  // The left's Eof does not count here, since the left is not read when its result was adopted.
  if (FTookLeftResult)
    return FRight->Eof();
  return FLeft->Eof() && FRight->Eof();
}

} // namespace tolvan
