/*
 * Implements the parameter list. TParam keeps a name, a field type, a Variant value and a Bound
 * flag, and TParams owns an ordered vector of them. Each typed read goes through one helper that
 * turns an empty or null value into the target type's default before converting. TParams finds
 * parameters by name ignoring case, copies whole lists or only the values whose names match, and
 * writes or reads a list through the filer classes. SameAs compares two lists by those written
 * bytes.
 */
#include "classlib/DBParams.h"

#include "classlib/DBFields.h"
#include "classlib/Filer.h"
#include "classlib/Format.h"

namespace tolvan {

namespace {

// Variant types with no case here map to ftUnknown, which SetValue leaves in place, so a later
// value can still fix the type.
TFieldType FieldTypeOfVarType(TVarType Type) {
  switch (Type) {
  case varSmallint:
  case varShortInt:
    return ftSmallint;
  case varByte:
  case varWord:
    return ftWord;
  case varInteger:
    return ftInteger;
  case varLongWord:
  case varInt64:
  case varUInt64:
    return ftLargeint;
  case varSingle:
  case varDouble:
    return ftFloat;
  case varCurrency:
    return ftCurrency;
  case varDate:
    return ftDateTime;
  case varBoolean:
    return ftBoolean;
  case varString:
    return ftString;
  case varOleStr:
    return ftWideString;
  default:
    return ftUnknown;
  }
}

} // namespace

// Only a type still ftUnknown is taken from the value. For example, a parameter made as ftString
// keeps ftString when given a varInteger value, while an ftUnknown one given varInteger becomes
// ftInteger.
void TParam::SetValue(const Variant& Value) {
  FValue = Value;
  if (FDataType == ftUnknown)
    FDataType = FieldTypeOfVarType(Value.VarType());
  FBound = true;
}

// Self-assignment returns early. Otherwise all four members are copied, so the name also takes
// Source's spelling.
void TParam::Assign(const TParam& Source) {
  if (&Source == this)
    return;
  FName = Source.FName;
  FDataType = Source.FDataType;
  FValue = Source.FValue;
  FBound = Source.FBound;
}

// The field's value is fetched before any member changes, so a throwing Value() leaves the
// parameter as it was.
void TParam::AssignField(const TField& Field) {
  Variant Value = Field.Value();
  FName = Field.FieldName();
  FDataType = Field.DataType();
  FValue = std::move(Value);
  FBound = true;
}

namespace {

// R is whatever Convert returns, so an empty or null value yields R{}: 0, false, an empty string,
// or a default Currency or TDateTime.
template <class Fn> auto ParamAs(const Variant& V, Fn&& Convert) {
  using R = decltype(Convert(V));
  return V.IsNull() || V.IsEmpty() ? R{} : Convert(V);
}

} // namespace

AnsiString TParam::AsString() const {
  return ParamAs(FValue, [](const Variant& V) { return V.AsString(); });
}
WideString TParam::AsWideString() const {
  return ParamAs(FValue, [](const Variant& V) { return V.AsWideString(); });
}
int32_t TParam::AsInteger() const {
  return ParamAs(FValue, [](const Variant& V) { return V.AsInteger(); });
}
int64_t TParam::AsLargeInt() const {
  return ParamAs(FValue, [](const Variant& V) { return V.AsInt64(); });
}
double TParam::AsFloat() const {
  return ParamAs(FValue, [](const Variant& V) { return V.AsDouble(); });
}
Currency TParam::AsCurrency() const {
  return ParamAs(FValue, [](const Variant& V) { return V.AsCurrency(); });
}
TDateTime TParam::AsDateTime() const {
  return ParamAs(FValue, [](const Variant& V) { return V.AsDateTime(); });
}
bool TParam::AsBoolean() const {
  return ParamAs(FValue, [](const Variant& V) { return V.AsBoolean(); });
}

// Index is checked against Count() before the cast to size_t, so a negative index raises instead
// of wrapping to a huge position.
TParam& TParams::Items(int32_t Index) const {
  if (Index < 0 || Index >= Count())
    throw EListError(Format(SysConst::SListIndexError, Index));
  return *FItems[static_cast<size_t>(Index)];
}

// The new parameter is appended even when one of the same name exists, and FindParam then keeps
// returning the earlier one.
TParam& TParams::CreateParam(TFieldType DataType, std::string_view Name) {
  return *FItems.emplace_back(std::make_unique<TParam>(DataType, Name));
}

// Linear search in list order: with duplicate names, only the first one is ever found.
TParam* TParams::FindParam(std::string_view Name) const {
  for (const auto& P : FItems)
    if (AnsiSameText(P->Name(), Name))
      return P.get();
  return nullptr;
}

TParam& TParams::ParamByName(std::string_view Name) const {
  TParam* P = FindParam(Name);
  if (!P)
    throw EDatabaseError(Format(DBConsts::SParameterNotFound, Name));
  return *P;
}

// Source is walked in order, so if Source holds a name twice the later one wins. Assign also
// copies the name, so the own parameter takes on Source's case.
void TParams::AssignValues(const TParams& Source) {
  for (const auto& S : Source.FItems)
    if (TParam* Own = FindParam(S->Name()))
      Own->Assign(*S);
}

// The copy is built in a separate vector and moved in at the end, so an allocation failure partway
// leaves this list unchanged.
void TParams::Assign(const TParams& Source) {
  if (&Source == this)
    return;
  std::vector<std::unique_ptr<TParam>> Copy;
  Copy.reserve(Source.FItems.size());
  for (const auto& S : Source.FItems) {
    auto P = std::make_unique<TParam>();
    P->Assign(*S);
    Copy.push_back(std::move(P));
  }
  FItems = std::move(Copy);
}

// Name (4 + 0), type, Bound and a value type code at the least.
constexpr size_t MinStoredParamSize = 8;

void TParams::WriteTo(TFilerWriter& Writer) const {
  Writer.WriteCount(FItems.size());
  for (const auto& P : FItems) {
    Writer.WriteString(P->Name());
    Writer.WriteByte(P->DataType());
    Writer.WriteBoolean(P->Bound());
    Writer.WriteVariant(P->Value());
  }
}

void TParams::ReadFrom(TFilerReader& Reader) {
  // Parameters are built in a local vector and swapped in only after all are read, so any read
  // error leaves the current list intact.
  std::vector<std::unique_ptr<TParam>> Items;
  const int32_t Count = Reader.ReadCount(MinStoredParamSize);
  Items.reserve(size_t(Count));
  for (int32_t I = 0; I < Count; ++I) {
    auto P = std::make_unique<TParam>();
    P->SetName(Reader.ReadString());
    const uint8_t DataType = Reader.ReadByte();
    // Any byte above ftFMTBcd is refused before the cast, so only codes up to it become a
    // TFieldType.
    if (DataType > ftFMTBcd)
      throw EReadError(Format(SysConst::SInvalidPropertyValue, P->Name()));
    const bool Bound = Reader.ReadBoolean();
    // SetValue runs before SetDataType and SetBound, so the stored type and flag overwrite
    // whatever SetValue derived or set. For example, a stored ftMemo with a string value stays
    // ftMemo, and a stored Bound of false stays false.
    P->SetValue(Reader.ReadVariant());
    P->SetDataType(static_cast<TFieldType>(DataType));
    P->SetBound(Bound);
    Items.push_back(std::move(P));
  }
  FItems.swap(Items);
}

// Both lists are written into fresh writers and the byte sequences compared, so names compare with
// their case and values by their stored form. Anything WriteTo raises propagates from here.
bool TParams::SameAs(const TParams& Other) const {
  TFilerWriter Mine, Theirs;
  WriteTo(Mine);
  Other.WriteTo(Theirs);
  return Mine.Bytes() == Theirs.Bytes();
}

} // namespace tolvan
