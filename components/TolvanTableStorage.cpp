// The table's stored properties: its field and index definitions, saved and loaded through the
// class library's property filer (classlib/Filer.h) when StoreDefs is set.
//
// Payloads (value forms of classlib/Filer.h):
//
//   FieldDefs   count, then per definition: name (text), data type (1 byte, a TFieldType),
//               size (Int32, >= 0), required (Boolean)
//   IndexDefs   count, then per definition: name, fields (text), options (1 byte, TIndexOptions
//               bits only), descending fields, case-insensitive fields (text)
#include <memory>

#include "classlib/Filer.h"
#include "classlib/Format.h"
#include "components/TolvanTable.h"

namespace tolvan {

namespace {

// Name, type, size, required.
constexpr size_t MinStoredFieldDefSize = 4 + 1 + 4 + 1;
// Four texts and the options.
constexpr size_t MinStoredIndexDefSize = 4 * 4 + 1;
constexpr TIndexOptions KnownIndexOptions =
    ixPrimary | ixUnique | ixDescending | ixCaseInsensitive | ixExpression | ixNonMaintained;

[[noreturn]] void BadValue(std::string_view Property) {
  throw EReadError(Format(SysConst::SInvalidPropertyValue, Property));
}

bool SameFieldDefs(const TFieldDefs& A, const TFieldDefs& B) {
  if (A.Count() != B.Count())
    return false;
  for (int32_t I = 0; I < A.Count(); ++I) {
    const TFieldDef& X = A.Items(I);
    const TFieldDef& Y = B.Items(I);
    if (X.Name() != Y.Name() || X.DataType() != Y.DataType() || X.Size() != Y.Size() ||
        X.Required() != Y.Required())
      return false;
  }
  return true;
}

bool SameIndexDefs(const TIndexDefs& A, const TIndexDefs& B) {
  if (A.Count() != B.Count())
    return false;
  for (int32_t I = 0; I < A.Count(); ++I) {
    const TIndexDef& X = A.Items(I);
    const TIndexDef& Y = B.Items(I);
    if (X.Name() != Y.Name() || X.Fields() != Y.Fields() || X.Options() != Y.Options() ||
        X.DescFields() != Y.DescFields() || X.CaseInsFields() != Y.CaseInsFields())
      return false;
  }
  return true;
}

} // namespace

void TTolvanTable::DefineStoredProperties(TFiler& Filer) {
  TTolvanDataSet::DefineStoredProperties(Filer);
  const auto* Ancestor = dynamic_cast<const TTolvanTable*>(Filer.Ancestor());

  // The definitions describe how the table opens: an open table must not keep fields made from
  // the ones they replace.
  Filer.BeforeApply([this] { Close(); });

  Filer.DefineProperty(
      "FieldDefs",
      [this](TFilerReader& Reader) -> TPropertyApply {
        // Decoded into definitions of no dataset, so that nothing hears of them before they apply.
        auto Defs = std::make_shared<TFieldDefs>(nullptr);
        const int32_t Count = Reader.ReadCount(MinStoredFieldDefSize);
        for (int32_t I = 0; I < Count; ++I) {
          TFieldDef& Def = Defs->AddFieldDef();
          Def.SetName(Reader.ReadString());
          const uint8_t Type = Reader.ReadByte();
          if (Type > ftFMTBcd)
            BadValue("FieldDefs");
          Def.SetDataType(static_cast<TFieldType>(Type));
          const int32_t Size = Reader.ReadInt32();
          if (Size < 0)
            BadValue("FieldDefs");
          Def.SetSize(Size);
          Def.SetRequired(Reader.ReadBoolean());
        }
        return [this, Defs] { FieldDefs().Assign(*Defs); };
      },
      [this](TFilerWriter& Writer) {
        const TFieldDefs& Defs = FieldDefs();
        Writer.WriteCount(size_t(Defs.Count()));
        for (int32_t I = 0; I < Defs.Count(); ++I) {
          const TFieldDef& Def = Defs.Items(I);
          Writer.WriteString(Def.Name());
          Writer.WriteByte(Def.DataType());
          Writer.WriteInt32(Def.Size());
          Writer.WriteBoolean(Def.Required());
        }
      },
      StoreDefs() && FieldDefs().Count() > 0 &&
          !(Ancestor && SameFieldDefs(Ancestor->FieldDefs(), FieldDefs())));

  Filer.DefineProperty(
      "IndexDefs",
      [this](TFilerReader& Reader) -> TPropertyApply {
        auto Defs = std::make_shared<TIndexDefs>(nullptr);
        const int32_t Count = Reader.ReadCount(MinStoredIndexDefSize);
        for (int32_t I = 0; I < Count; ++I) {
          TIndexDef& Def = Defs->AddIndexDef();
          Def.SetName(Reader.ReadString());
          Def.SetFields(Reader.ReadString());
          const uint8_t Options = Reader.ReadByte();
          if ((Options & ~KnownIndexOptions) != 0)
            BadValue("IndexDefs");
          Def.SetOptions(Options);
          Def.SetDescFields(Reader.ReadString());
          Def.SetCaseInsFields(Reader.ReadString());
        }
        return [this, Defs] { CopyIndexDefs(*Defs, IndexDefs()); };
      },
      [this](TFilerWriter& Writer) {
        const TIndexDefs& Defs = IndexDefs();
        Writer.WriteCount(size_t(Defs.Count()));
        for (int32_t I = 0; I < Defs.Count(); ++I) {
          const TIndexDef& Def = Defs.Items(I);
          Writer.WriteString(Def.Name());
          Writer.WriteString(Def.Fields());
          Writer.WriteByte(Def.Options());
          Writer.WriteString(Def.DescFields());
          Writer.WriteString(Def.CaseInsFields());
        }
      },
      StoreDefs() && IndexDefs().Count() > 0 &&
          !(Ancestor && SameIndexDefs(Ancestor->IndexDefs(), IndexDefs())));
}

} // namespace tolvan
