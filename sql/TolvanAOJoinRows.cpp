// TTolvanAOJoin's record pass: an inner, left or right outer join of two tables whose probed side
// is small, joined at the cursor level. The probed side's records are read once into a hash on
// the bytes of their join key (TTolvanJoinImageTable, each record kept as its image); the driving
// side's records are then read in order, each key looked up, and every joined row written into a
// result record as bytes (TTolvanRowCopy): the driving record's columns and the matched image's.
//
// The pass gives what the walk of the datasets gives, row for row and in the same order: the
// driving side in its own order, and each driving row's matches in the probed side's order,
// which is how the walk's hash path reads them. It is taken only where the walk would probe the
// same way (its hash, or an index holding each key once, so one match either way) and where
// nothing but the pairs decides a match:
//   - no ON remainder, no WHERE left with the join, no DISTINCT, no INTO target;
//   - every result column is a plain column of one side's table, and every pair column too;
//   - each pair's two column types have a key form in which equal values have equal bytes:
//       integers of any width and sign, as 64-bit numbers (they compare by value);
//       SINGLE and FLOAT, and FLOAT with an integer of up to 32 bits, as doubles, -0 as 0 and
//       every NaN as one (they compare equal so);
//       narrow text with narrow text, wide with wide, as the code units before the terminator
//       and a terminator (with case, the collation calls two texts equal only when their code
//       units are);
//       DATE, TIME or DATETIME with the same type, as their bytes.
//     Any other pair (mixed dates, currency, an integer of 64 bits with a float, ...) keeps the
//     walk. A null never joins.
// Which side drives is chosen as the walk chooses it, the larger side of an inner join included
// (DrivesLargerSide), its sample read at the cursor level.
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "classlib/ByteOrder.h"
#include "components/TolvanDataSet.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanTypesRoutines.h"
#include "schema/TolvanCursor.h"
#include "schema/TolvanIndexDef.h"
#include "schema/TolvanRecordBuffer.h"
#include "sql/TolvanAOJoin.h"
#include "sql/TolvanRowCopy.h"

namespace tolvan {

namespace {

std::atomic<bool> GRecordJoins{true};
std::atomic<uint64_t> GRecordJoinRuns{0};

// The probed images may take this many bytes; a larger side keeps the walk.
constexpr int64_t ImageBudget = int64_t(64) << 20;

enum class TKeyForm : uint8_t { Integer, Real, Narrow, Wide, Bytes };

bool IsIntegerType(TTolvanValueType T) { return T >= tvtSignedInt8 && T <= tvtUnsignedInt32; }
bool IsRealType(TTolvanValueType T) { return T == tvtSingle || T == tvtFloat; }
bool IsNarrowText(TTolvanValueType T) { return T == tvtChar || T == tvtString; }
bool IsWideText(TTolvanValueType T) { return T == tvtWideChar || T == tvtWideString; }

int32_t IntegerWidth(TTolvanValueType T) {
  switch (T) {
  case tvtSignedInt8:
  case tvtUnsignedInt8:
    return 1;
  case tvtSignedInt16:
  case tvtUnsignedInt16:
    return 2;
  case tvtInteger:
  case tvtUnsignedInt32:
    return 4;
  default:
    return 8;
  }
}

// The form in which two columns of types A and B are keyed, or false when none is sound.
bool PairForm(TTolvanValueType A, TTolvanValueType B, TKeyForm& Form) {
  if (IsIntegerType(A) && IsIntegerType(B)) {
    Form = TKeyForm::Integer;
  } else if (IsRealType(A) && IsRealType(B)) {
    Form = TKeyForm::Real;
  } else if ((A == tvtFloat && IsIntegerType(B) && B != tvtSignedInt64) ||
             (B == tvtFloat && IsIntegerType(A) && A != tvtSignedInt64)) {
    Form = TKeyForm::Real;
  } else if (IsNarrowText(A) && IsNarrowText(B)) {
    Form = TKeyForm::Narrow;
  } else if (IsWideText(A) && IsWideText(B)) {
    Form = TKeyForm::Wide;
  } else if (A == B && (A == tvtDate || A == tvtTime || A == tvtDateTime)) {
    Form = TKeyForm::Bytes;
  } else {
    return false;
  }
  return true;
}

// Whether a column holds its value in the width its form reads.
bool FitsForm(TTolvanValueType T, int32_t Size, TKeyForm Form) {
  if (IsIntegerType(T) && (Form == TKeyForm::Integer || Form == TKeyForm::Real))
    return Size == IntegerWidth(T);
  if (T == tvtSingle)
    return Size == 4;
  if (T == tvtFloat)
    return Size == 8;
  return true;
}

int64_t LoadInteger(const uint8_t* P, TTolvanValueType T) {
  switch (T) {
  case tvtSignedInt8:
    return LoadLE<int8_t>(P);
  case tvtSignedInt16:
    return LoadLE<int16_t>(P);
  case tvtInteger:
    return LoadLE<int32_t>(P);
  case tvtSignedInt64:
    return LoadLE<int64_t>(P);
  case tvtUnsignedInt8:
    return LoadLE<uint8_t>(P);
  case tvtUnsignedInt16:
    return LoadLE<uint16_t>(P);
  default:
    return LoadLE<uint32_t>(P);
  }
}

// One pair column of one side: where it lies in the side's records and how it is keyed.
struct TKeyColumn {
  int32_t TableNo = -1;
  int32_t Offset = 0;
  int32_t Size = 0;
  TTolvanValueType Type = tvtNone;
  TKeyForm Form = TKeyForm::Bytes;
};

// The most bytes a key of Columns takes.
size_t KeyRoom(const std::vector<TKeyColumn>& Columns) {
  size_t Room = 0;
  for (const TKeyColumn& C : Columns)
    Room += size_t(C.Size) + 8;
  return Room;
}

// The key of Record, written at Key (KeyRoom bytes); nil when a pair column is null.
std::span<const uint8_t> ReadKey(const uint8_t* Record, const std::vector<TKeyColumn>& Columns,
                                 uint8_t* Key) {
  uint8_t* Out = Key;
  for (const TKeyColumn& C : Columns) {
    if (IsFieldNull(Record, C.TableNo))
      return {};
    const uint8_t* P = Record + C.Offset;
    switch (C.Form) {
    case TKeyForm::Integer: {
      const int64_t V = LoadInteger(P, C.Type);
      std::memcpy(Out, &V, sizeof V);
      Out += sizeof V;
      break;
    }
    case TKeyForm::Real: {
      double V = C.Type == tvtFloat    ? LoadLE<double>(P)
                 : C.Type == tvtSingle ? double(LoadLE<float>(P))
                                       : double(LoadInteger(P, C.Type));
      if (V == 0)
        V = 0;
      else if (std::isnan(V))
        V = std::numeric_limits<double>::quiet_NaN();
      std::memcpy(Out, &V, sizeof V);
      Out += sizeof V;
      break;
    }
    case TKeyForm::Narrow: {
      const size_t Length = strnlen(reinterpret_cast<const char*>(P), size_t(C.Size));
      std::memcpy(Out, P, Length);
      Out += Length;
      *Out++ = 0;
      break;
    }
    case TKeyForm::Wide: {
      size_t Units = 0;
      while (Units < size_t(C.Size) / 2 && (P[2 * Units] | P[2 * Units + 1]) != 0)
        ++Units;
      std::memcpy(Out, P, 2 * Units);
      Out += 2 * Units;
      *Out++ = 0;
      *Out++ = 0;
      break;
    }
    case TKeyForm::Bytes:
      std::memcpy(Out, P, size_t(C.Size));
      Out += C.Size;
      break;
    }
  }
  return {Key, size_t(Out - Key)};
}

// A cursor read at the cursor level into a record of the pass's own, its own record buffer and
// position back on every way out.
class TRecordWalk {
public:
  explicit TRecordWalk(TTolvanCursor& Cursor)
      : FCursor(Cursor), FKept(Cursor.RecordBuffer()), FPosition(Cursor.SavePosition()) {
    FRecord = Cursor.AllocRecordBuffer();
    Cursor.SetRecordBuffer(FRecord);
    Cursor.SetToBegin();
  }
  TRecordWalk(const TRecordWalk&) = delete;
  TRecordWalk& operator=(const TRecordWalk&) = delete;
  ~TRecordWalk() {
    FCursor.SetRecordBuffer(FKept);
    FCursor.RestorePosition(FPosition);
    TTolvanCursor::FreeRecordBuffer(FRecord);
  }
  // The next record, or nil at the end.
  const uint8_t* Next() { return FetchNextRecord(FCursor) == rrOK ? FRecord : nullptr; }

private:
  TTolvanCursor& FCursor;
  uint8_t* FKept;
  TTolvanCursorPosition FPosition;
  uint8_t* FRecord = nullptr;
};

} // namespace

struct TTolvanAOJoin::TRecordSide {
  TTolvanCursor* Cursor = nullptr;
  std::vector<TKeyColumn> Keys;
  // The result columns this side gives: (the cursor's visible field, the result's).
  std::vector<std::pair<int32_t, int32_t>> Columns;
  TTolvanRowCopy Copy;
};

void TTolvanAOJoin::SetRecordJoins(bool Enabled) noexcept { GRecordJoins = Enabled; }

bool TTolvanAOJoin::RecordJoins() noexcept { return GRecordJoins; }

uint64_t TTolvanAOJoin::RecordJoinRuns() noexcept { return GRecordJoinRuns; }

void TTolvanAOJoin::PumpRows() {
  if (PumpJoinedRecords())
    return;
  TTolvanAO::PumpRows();
}

bool TTolvanAOJoin::DescribeSide(const TSide& Side, TRecordSide& Out) {
  auto* Table = dynamic_cast<TTolvanTable*>(Side.DataSet);
  if (!Table || Table->ProjectionApplied() || Table->Filtered() || !Table->Cursor())
    return false;
  TTolvanCursor& Cursor = *Table->Cursor();
  Out.Cursor = &Cursor;
  const TTolvanFieldDefs& Defs = Cursor.FieldDefs();
  for (size_t K = 0; K < Side.Fields.size(); ++K) {
    const int32_t Column = PairColumn(Side, int32_t(K));
    if (Column < 0)
      return false;
    const TTolvanFieldDef& Def = Defs.Items(Column);
    if (Def.IsBlob() || Def.DataSize() <= 0 || Def.BufferOffset() < Cursor.FieldsOffset() ||
        int64_t(Def.BufferOffset()) + Def.DataSize() > Cursor.RecordIDOffset() ||
        ValueTypeOfFieldType(Side.Operator->GetFieldType(Side.Fields[K])) != Def.BaseType())
      return false;
    Out.Keys.push_back({Column, Def.BufferOffset(), Def.DataSize(), Def.BaseType()});
  }
  for (int32_t I = 0; I < FVisibleFields.Count(); ++I) {
    const TTolvanFieldLink& L = FFieldLinks[size_t(FVisibleFields[I])];
    if (L.SourceOperator != Side.Operator)
      continue;
    if (L.Computed || L.Expression || L.SourceDataSet || L.SourceFieldNo < 0 ||
        L.SourceFieldNo >= Side.Operator->FieldCount())
      return false;
    const TTolvanFieldLink& Source = Side.Operator->FieldLink(L.SourceFieldNo);
    if (Source.Computed || Source.Expression || Source.SourceDataSet != Side.DataSet ||
        Source.SourceFieldNo < 0)
      return false;
    Out.Columns.emplace_back(Source.SourceFieldNo, I);
  }
  return true;
}

bool TTolvanAOJoin::ProbedLikeHash() const {
  int32_t Pair = -1;
  const TTolvanIndexDef* Index = UsableIndex(FProbed, Pair);
  return !Index || (Index->ColumnCount() == 1 && (Index->Unique() || Index->Primary()));
}

bool TTolvanAOJoin::BuildImages(TRecordSide& Side) {
  TTolvanCursor& Cursor = *Side.Cursor;
  const int64_t Rows = Cursor.GetRecordCount();
  const int64_t ImageSize = Cursor.RecordIDOffset();
  if (Rows > LargerSideHashLimit || Rows * ImageSize > ImageBudget)
    return false;
  FImages.Clear(Rows, size_t(ImageSize));
  std::vector<uint8_t> Room(KeyRoom(Side.Keys));
  TRecordWalk Walk(Cursor);
  while (const uint8_t* Record = Walk.Next()) {
    const std::span<const uint8_t> Key = ReadKey(Record, Side.Keys, Room.data());
    if (!Key.empty())
      FImages.Add(HashKeyBytes(Key), Key, Record);
    // The count was an estimate: a side that turns out larger keeps the walk.
    if (FImages.Count() > LargerSideHashLimit)
      return false;
  }
  return true;
}

bool TTolvanAOJoin::MostlyMatch(TRecordSide& Side) {
  std::vector<uint8_t> Room(KeyRoom(Side.Keys));
  int32_t Sampled = 0, Hits = 0;
  TRecordWalk Walk(*Side.Cursor);
  while (Sampled < LargerSideSample) {
    const uint8_t* Record = Walk.Next();
    if (!Record)
      break;
    ++Sampled;
    const std::span<const uint8_t> Key = ReadKey(Record, Side.Keys, Room.data());
    if (!Key.empty() && FImages.Find(HashKeyBytes(Key), Key) >= 0)
      ++Hits;
  }
  return Hits * 2 > Sampled;
}

bool TTolvanAOJoin::PumpJoinedRecords() {
  FJoinedRecords = false;
  if (!RecordJoins() || !(FInner || FJoinType == jtLeftOuter || FJoinType == jtRightOuter))
    return false;
  if (FDistinct || (FFilter && !FFilter->IsEmpty()) || !FIntoTableName.empty() ||
      (FMatchCondition && !FMatchCondition->IsEmpty()))
    return false;
  TTolvanTable* ResultTab = ResultTable();
  TTolvanCursor* Result = ResultTab ? ResultTab->Cursor() : nullptr;
  if (!Result || !ResultTab->Temporary() ||
      Result->VisibleFieldDefs().Count() != FVisibleFields.Count())
    return false;
  for (TTolvanAO* Child : {FLeft.get(), FRight.get()})
    if (!Child || !Child->ResultDataSet() || !Child->ResultDataSet()->Cursor())
      return false;

  EndProbe();
  ChooseDrivingSide();
  SetCommonTypes();
  TRecordSide Driving, Probed;
  if (!DescribeSide(FDriving, Driving) || !DescribeSide(FProbed, Probed) ||
      Driving.Cursor == Probed.Cursor ||
      Driving.Columns.size() + Probed.Columns.size() != size_t(FVisibleFields.Count()))
    return false;
  for (size_t K = 0; K < Driving.Keys.size(); ++K) {
    TKeyForm Form;
    if (!PairForm(Driving.Keys[K].Type, Probed.Keys[K].Type, Form) ||
        !FitsForm(Driving.Keys[K].Type, Driving.Keys[K].Size, Form) ||
        !FitsForm(Probed.Keys[K].Type, Probed.Keys[K].Size, Form))
      return false;
    Driving.Keys[K].Form = Form;
    Probed.Keys[K].Form = Form;
  }
  if (!Driving.Copy.BuildPairs(*Driving.Cursor, Driving.Columns, *Result) ||
      !Probed.Copy.BuildPairs(*Probed.Cursor, Probed.Columns, *Result))
    return false;

  // The larger side of an inner join drives where the walk would let it (DrivesLargerSide).
  bool Built = false;
  if (FInner) {
    const int64_t Smaller = Driving.Cursor->GetRecordCount();
    const int64_t Larger = Probed.Cursor->GetRecordCount();
    if (Smaller > 0 && Smaller <= LargerSideHashLimit && Larger >= Smaller * LargerSideRatio) {
      // Images too large for the pass would leave the choice to the walk, which might still let
      // the larger side drive.
      if (!BuildImages(Driving))
        return false;
      if (MostlyMatch(Probed)) {
        SwapSides();
        std::swap(Driving, Probed);
        Built = true;
      }
    }
  }
  if (!Built) {
    if (!ProbedLikeHash())
      return false;
    Probed.Cursor->SetKeepScanOrder(true);
    if (!BuildImages(Probed))
      return false;
  }
  Probed.Cursor->SetKeepScanOrder(true);
  FPath = TProbePath::Hash;
  FJoinedRecords = true;
  ++GRecordJoinRuns;
  JoinRecords(Driving, Probed);
  // A tree that does not run again lets the images go now rather than with the tree.
  if (!Kept())
    FImages = TTolvanJoinImageTable();
  return true;
}

void TTolvanAOJoin::JoinRecords(TRecordSide& Driving, TRecordSide& Probed) {
  FRowCounter = 0;
  int64_t Inserted = 0;
  const bool Stops = FTopWhilePumping && FTopRowCount >= 0;
  const bool Skips = FTopWhilePumping && FTopStartRow >= 0;
  if (Stops && FTopRowCount <= 0)
    return;
  // Writes the row of Record and Image (nil: the probed side's columns stay null); answers
  // whether the pass goes on.
  const auto Emit = [&](const uint8_t* Record, const uint8_t* Image) {
    if (Skips && ++FRowCounter < FTopStartRow)
      return true;
    ++Inserted;
    uint8_t* Row = NewHeldImage();
    const bool Held = Row != nullptr;
    if (!Held) {
      // No in-memory sort, or it gave way to a result table with the index: the same columns.
      TTolvanCursor& Cursor = *ResultTable()->Cursor();
      if (!FResultWriter || &FResultWriter->Cursor() != &Cursor)
        FResultWriter = std::make_unique<TTolvanResultWriter>(Cursor, true);
      Row = FResultWriter->NewImage();
    }
    Driving.Copy.Copy(Record, Row);
    if (Image)
      Probed.Copy.Copy(Image, Row);
    if (Held)
      HoldImage();
    else
      FResultWriter->Post();
    return !(Stops && Inserted >= FTopRowCount);
  };
  std::vector<uint8_t> Room(KeyRoom(Driving.Keys));
  TRecordWalk Walk(*Driving.Cursor);
  while (const uint8_t* Record = Walk.Next()) {
    const std::span<const uint8_t> Key = ReadKey(Record, Driving.Keys, Room.data());
    const int32_t First = Key.empty() ? -1 : FImages.Find(HashKeyBytes(Key), Key);
    if (First < 0) {
      if (FOuter && !Emit(Record, nullptr))
        return;
      continue;
    }
    for (int32_t Entry = First; Entry >= 0; Entry = FImages.Next(Entry))
      if (!Emit(Record, FImages.Image(Entry)))
        return;
  }
}

} // namespace tolvan
