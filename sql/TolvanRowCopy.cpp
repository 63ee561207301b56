// TTolvanRowCopy: the column map and the byte copy.
#include "sql/TolvanRowCopy.h"

#include <cstring>

#include "foundation/TolvanTypesRoutines.h"
#include "schema/TolvanCursor.h"
#include "schema/TolvanRecordBuffer.h"

namespace tolvan {

bool TTolvanRowCopy::SameLayout(const TTolvanFieldDef& Source,
                                const TTolvanFieldDef& Target) noexcept {
  if (Source.IsBlob() || Target.IsBlob() || Source.BaseType() != Target.BaseType() ||
      Source.DataSize() != Target.DataSize() || Source.DataSize() <= 0)
    return false;
  if (Source.FieldType() == Target.FieldType())
    return true;
  // A result keeps an AUTOINC column as a plain column of its value type: the same bytes.
  return Source.IsAutoinc() && !Target.IsAutoinc() &&
         FieldTypeOfValueType(ValueTypeOfFieldType(Source.FieldType())) == Target.FieldType();
}

bool TTolvanRowCopy::Build(const TTolvanCursor& Source, std::span<const int32_t> Fields,
                           const TTolvanCursor& Target) {
  FColumns.clear();
  const TTolvanFieldDefs& SourceDefs = Source.FieldDefs();
  const TTolvanFieldDefs& TargetDefs = Target.FieldDefs();
  const TTolvanFieldDefs& Shown = Target.VisibleFieldDefs();
  if (int64_t(Fields.size()) != Shown.Count())
    return false;
  auto TableNo = [](const TTolvanFieldDefs& Visible, const TTolvanFieldDefs& Table, int32_t No) {
    if (No < 0 || No >= Visible.Count())
      return -1;
    const int32_t T = Visible.Items(No).TableFieldNo();
    return T >= 0 && T < Table.Count() ? T : -1;
  };
  std::vector<TColumn> Columns;
  Columns.reserve(Fields.size());
  for (size_t I = 0; I < Fields.size(); ++I) {
    const int32_t From = TableNo(Source.VisibleFieldDefs(), SourceDefs, Fields[I]);
    const int32_t To = TableNo(Shown, TargetDefs, int32_t(I));
    if (From < 0 || To < 0)
      return false;
    const TTolvanFieldDef& S = SourceDefs.Items(From);
    const TTolvanFieldDef& T = TargetDefs.Items(To);
    if (!SameLayout(S, T))
      return false;
    // A column outside either layout would carry the copy past a record.
    if (S.BufferOffset() < Source.FieldsOffset() ||
        int64_t(S.BufferOffset()) + S.DataSize() > Source.RecordIDOffset() ||
        T.BufferOffset() < Target.FieldsOffset() ||
        int64_t(T.BufferOffset()) + T.DataSize() > Target.RecordIDOffset())
      return false;
    Columns.push_back({From, To, S.BufferOffset(), T.BufferOffset(), S.DataSize()});
  }
  FColumns = std::move(Columns);
  return true;
}

void TTolvanRowCopy::Copy(const uint8_t* Source, uint8_t* Target) const noexcept {
  for (const TColumn& C : FColumns) {
    if (IsFieldNull(Source, C.SourceNo))
      continue;
    std::memcpy(Target + C.TargetOffset, Source + C.SourceOffset, size_t(C.Size));
    SetFieldNull(Target, C.TargetNo, false);
  }
}

} // namespace tolvan
