/*
 * Implements the dataset's typed fields: each kind turns a Variant or typed accessor into the
 * bytes its dataset exchanges through ReadFieldData and WriteFieldData, and back. Reads run Value
 * or AsX into GetData, and writes run SetValue or SetAsX into SetData; for dates, times,
 * timestamps and wide strings, whose native form differs from the form fields handle, both pass
 * through the dataset's ConvertFieldData, and the helpers at the top read and write those native
 * forms. TField's generic accessors go through the virtual Value and SetValue, while each subclass
 * overrides those that suit its bytes, and conversion failures become access, value or range
 * errors naming the field. TFields is the dataset's list of its fields, joined through SetDataSet
 * and left through the field's destructor.
 */
#include "classlib/DBFields.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "classlib/ByteOrder.h"
#include "classlib/DataSet.h"
#include "classlib/DateUtils.h"
#include "classlib/FloatText.h"
#include "classlib/Format.h"

namespace tolvan {

namespace {

// The value's text for a message; never fails.
std::string VariantText(const Variant& V) {
  // VarToStr may throw for a Variant that has no text form, such as an array; the type name then
  // stands in, so building an error message never raises a second error.
  try {
    return VarToStr(V);
  } catch (const Exception&) {
    return VarTypeAsText(V.VarType());
  }
}

// DatabaseError is given the field itself, so the message is prefixed with the field's component
// name when it has one.
[[noreturn]] void AccessError(const TField& F, std::string_view TypeName) {
  DatabaseError(Format(DBConsts::SFieldAccessError, F.DisplayName(), TypeName), &F);
}

[[noreturn]] void ValueError(const TField& F, std::string_view Text) {
  DatabaseError(Format(DBConsts::SFieldValueError, Text, F.DisplayName()), &F);
}

[[noreturn]] void RangeError(const TField& F, std::string_view Text, std::string_view Min,
                             std::string_view Max) {
  DatabaseError(Format(DBConsts::SFieldRangeError, Text, F.DisplayName(), Min, Max), &F);
}

// Reads the field as Value and converts it with Variant's rules; null gives the zero value.
template <class Fn> auto ReadAs(const TField& F, std::string_view TypeName, Fn&& Convert) {
  // Goes through the virtual Value, so each field kind's own reading decides the Variant; for
  // example, TField::AsInteger on a string field whose text Variant cannot read as a number ends
  // in "Cannot access field '<name>' as type Integer".
  Variant V = F.Value();
  using R = decltype(Convert(V));
  // Null or empty gives the zero value of the result type (0, false or an empty string), so a
  // reader never fails on a null field.
  if (V.IsNull() || V.IsEmpty())
    return R{};
  try {
    return Convert(V);
  } catch (const EVariantError&) {
  } catch (const EConvertError&) {
  }
  // Reached only after one of the two conversion errors; any other exception from Convert
  // propagates unchanged.
  AccessError(F, TypeName);
}

// The integer range a write must keep to.
struct TRange {
  int64_t Min, Max;
};

[[noreturn]] void RangeError(const TField& F, std::string_view Text, TRange Range) {
  RangeError(F, Text, IntToStr(Range.Min), IntToStr(Range.Max));
}

// Converts V for a write with Variant's rules. Overflow of an integer target is a range error;
// anything else that fails is a value error.
template <class Fn>
auto WriteAs(const TField& F, const Variant& V, Fn&& Convert, const TRange* Range = nullptr) {
  // Only a writer that passes Range turns an overflow into a range error; without Range an
  // overflow is reported as a value error like any other failed conversion.
  try {
    return Convert(V);
  } catch (const EVariantOverflowError&) {
    if (Range)
      RangeError(F, VariantText(V), *Range);
  } catch (const EVariantError&) {
  } catch (const EConvertError&) {
  }
  ValueError(F, VariantText(V));
}

Variant ByteArray(const uint8_t* Data, size_t Count) {
  // Bounds run from 0 to Count-1, so Count 0 gives an array with bounds 0..-1, that is, an empty
  // one rather than null.
  Variant A = VarArrayCreate({0, static_cast<int32_t>(Count) - 1}, varByte);
  if (Count) {
    std::memcpy(VarArrayLock(A), Data, Count);
    VarArrayUnlock(A);
  }
  return A;
}

// The bytes of a one-dimensional byte array; false for any other Variant.
bool ArrayBytes(const Variant& V, std::vector<uint8_t>& Bytes) {
  // The type must be exactly a byte array: an array of any other element type, or of several
  // dimensions, is refused and the caller raises a value error.
  if (V.VarType() != (varArray | varByte) || VarArrayDimCount(V) != 1)
    return false;
  Variant Copy(V);
  // The count comes from the bounds, so bounds 1..4 give 4 bytes; the arithmetic is done in 64
  // bits so that it cannot overflow 32.
  const int64_t Count =
      int64_t(VarArrayHighBound(Copy, 1)) - int64_t(VarArrayLowBound(Copy, 1)) + 1;
  Bytes.resize(static_cast<size_t>(Count));
  if (Count) {
    std::memcpy(Bytes.data(), VarArrayLock(Copy), Bytes.size());
    VarArrayUnlock(Copy);
  }
  return true;
}

// The types a TBlobField keeps as its own; the constructor turns any other type into ftBlob.
bool IsBlobType(TFieldType T) {
  return T == ftBlob || T == ftMemo || T == ftGraphic || T == ftFmtMemo || T == ftParadoxOle ||
         T == ftDBaseOle || T == ftTypedBinary;
}

// Caps ReadAll, whose whole value has to fit one buffer.
constexpr int64_t MaxBlobBytes = INT32_MAX;

} // namespace

// ---------------------------------------------------------------------------------------------
// Native forms

TSQLTimeStamp LoadSQLTimeStamp(const void* P) noexcept {
  // The layout is 16 little-endian bytes: Year as int16 at 0, Month, Day, Hour, Minute and Second
  // as uint16 at 2 to 10, and Fractions as uint32 at 12.
  const auto* B = static_cast<const uint8_t*>(P);
  TSQLTimeStamp T;
  T.Year = LoadLE<int16_t>(B);
  T.Month = LoadLE<uint16_t>(B + 2);
  T.Day = LoadLE<uint16_t>(B + 4);
  T.Hour = LoadLE<uint16_t>(B + 6);
  T.Minute = LoadLE<uint16_t>(B + 8);
  T.Second = LoadLE<uint16_t>(B + 10);
  T.Fractions = LoadLE<uint32_t>(B + 12);
  return T;
}

// Writes the same layout LoadSQLTimeStamp reads, so a store followed by a load gives back every
// part unchanged.
void StoreSQLTimeStamp(void* P, const TSQLTimeStamp& T) noexcept {
  auto* B = static_cast<uint8_t*>(P);
  StoreLE(B, T.Year);
  StoreLE(B + 2, T.Month);
  StoreLE(B + 4, T.Day);
  StoreLE(B + 6, T.Hour);
  StoreLE(B + 8, T.Minute);
  StoreLE(B + 10, T.Second);
  StoreLE(B + 12, T.Fractions);
}

TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& T) {
  TDateTime Result;
  // Fractions is passed as the last, sub-second argument, which TryEncodeDateTime is given only up
  // to 999; larger values and impossible dates both raise the encode error.
  if (T.Fractions > 999 || !TryEncodeDateTime(T.Year, T.Month, T.Day, T.Hour, T.Minute, T.Second,
                                              static_cast<int>(T.Fractions), Result))
    throw EConvertError(std::string(SysConst::SDateEncodeError));
  return Result;
}

TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime Value) {
  int Year, Month, Day, Hour, Min, Sec, MSec;
  // DecodeDateTime raises for values it cannot split into parts; Year is narrowed to int16 as the
  // layout stores it.
  DecodeDateTime(Value, Year, Month, Day, Hour, Min, Sec, MSec);
  TSQLTimeStamp T;
  T.Year = static_cast<int16_t>(Year);
  T.Month = static_cast<uint16_t>(Month);
  T.Day = static_cast<uint16_t>(Day);
  T.Hour = static_cast<uint16_t>(Hour);
  T.Minute = static_cast<uint16_t>(Min);
  T.Second = static_cast<uint16_t>(Sec);
  T.Fractions = static_cast<uint32_t>(MSec);
  return T;
}

bool TryDateTimeToNative(TFieldType DataType, TDateTime Value, void* Native) noexcept {
  // NaN and infinities are refused before any arithmetic, so every case below works on a finite
  // value.
  if (!std::isfinite(Value))
    return false;
  const double Whole = std::trunc(Value);
  const double Day = Whole + DateDelta;
  // The day must fit int32, because ftDate stores it as int32 and NativeToDateTime refuses
  // ftDateTime day counts outside the same range.
  if (Day < INT32_MIN || Day > INT32_MAX)
    return false;
  // Before 1899-12-30 the fraction counts forward from the day's midnight all the same.
  long double Ms = 0;
  // The fraction is taken without its sign: for -1.25, Whole is -1 and the time part is a quarter
  // of a day, counted forward from midnight, as the comment above says.
  RoundHalfEven(static_cast<long double>(std::fabs(Value - Whole)) * MSecsPerDay, Ms);
  switch (DataType) {
  case ftDate:
    StoreLE(Native, static_cast<int32_t>(Day));
    return true;
  case ftTime:
    // Rounding a fraction just below a whole day can reach a full day; that case is stored as 0
    // rather than as a time outside the day.
    StoreLE(Native, Ms >= MSecsPerDay ? int32_t(0) : static_cast<int32_t>(Ms));
    return true;
  case ftDateTime:
    // The date-time native form is one double holding the day number times the day's length in
    // milliseconds, plus the time part.
    StoreLE(Native, Day * MSecsPerDay + static_cast<double>(Ms));
    return true;
  default:
    return false;
  }
}

void DateTimeToNative(TFieldType DataType, TDateTime Value, void* Native) {
  // The same checks as TryDateTimeToNative; a refusal becomes EConvertError with the encode
  // message.
  if (!TryDateTimeToNative(DataType, Value, Native))
    throw EConvertError(std::string(SysConst::SDateEncodeError));
}

TDateTime NativeToDateTime(TFieldType DataType, const void* Native) {
  switch (DataType) {
  case ftDate:
    // Undoes the DateDelta shift applied by TryDateTimeToNative.
    return static_cast<double>(LoadLE<int32_t>(Native)) - DateDelta;
  case ftTime:
    return static_cast<double>(LoadLE<int32_t>(Native)) / MSecsPerDay;
  case ftDateTime: {
    const double M = LoadLE<double>(Native);
    // The double is split back into a whole day and a remainder; a day outside int32, or a
    // non-finite value, falls through to the decode error.
    double Days = std::floor(M / MSecsPerDay);
    if (!std::isfinite(M) || Days < INT32_MIN || Days > INT32_MAX)
      break;
    double Ms = M - Days * MSecsPerDay;
    // Floating-point rounding in the division can leave the remainder just outside 0 up to a full
    // day; one day is moved across to bring it back into range.
    if (Ms < 0) {
      Days -= 1;
      Ms += MSecsPerDay;
    } else if (Ms >= MSecsPerDay) {
      Days += 1;
      Ms -= MSecsPerDay;
    }
    const double Date = Days - DateDelta;
    // For a negative date the time part is subtracted, mirroring the encoding: day -1 with a
    // quarter day of milliseconds gives -1.25, the value that was stored.
    return Date < 0 ? Date - Ms / MSecsPerDay : Date + Ms / MSecsPerDay;
  }
  default:
    break;
  }
  // Reached by an unsupported type or an ftDateTime value that cannot be decoded.
  throw EConvertError(std::string(SysConst::SDateDecodeError));
}

// These types have a native form that differs from the form their fields read and write, so
// GetData and SetData route them through ConvertFieldData.
bool FieldTypeNeedsConversion(TFieldType DataType) noexcept {
  switch (DataType) {
  case ftDate:
  case ftTime:
  case ftDateTime:
  case ftTimeStamp:
  case ftWideString:
    return true;
  default:
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// TField

TField::TField(TFieldType DataType, int32_t DefaultSize)
    : FDataType(DataType), FSize(DefaultSize) {}

// Takes the field out of its dataset's list so the list never keeps a freed pointer;
// TFields::DetachAll clears FDataSet first when the list goes before its fields.
TField::~TField() {
  if (FDataSet)
    FDataSet->Fields().Remove(this);
}

// Closing an active dataset may throw; Free rethrows the failure after the rest of the teardown.
// Closing() keeps a field freed during its dataset's own close from starting a second close.
void TField::BeforeDestruction() {
  if (FDataSet && FDataSet->Active() && !FDataSet->Closing())
    FDataSet->Close();
  TComponent::BeforeDestruction();
}

// True only when the field's kind is fkData and every setting checked here is still at its
// starting value: no label, offset, lookup or key settings, handlers, name, owned components, free
// notifications or component state.
bool TField::Untouched() const noexcept {
  return FFieldKind == fkData && FDisplayLabel.empty() && FOffset == 0 && !FValidating &&
         !FLookupDataSet && FLookupKeyFields.empty() && FLookupResultField.empty() &&
         FKeyFields.empty() && !FOnValidate && !FOnChange && Name().empty() &&
         ComponentCount() == 0 && !HasFreeNotifications() && ComponentState() == 0;
}

void TField::SetFieldName(std::string_view Value) {
  // The dataset's CheckInactive runs before the store, so a refusal leaves the name as it was.
  if (FDataSet)
    FDataSet->CheckInactive();
  FFieldName = Value;
}

void TField::SetFieldKind(TFieldKind Value) {
  // Returning before the inactive check lets setting the current kind succeed on an open dataset.
  if (Value == FFieldKind)
    return;
  if (FDataSet)
    FDataSet->CheckInactive();
  // The native form is a pointer to the field's own text: a calculated record buffer would
  // keep it beyond the text's life.
  if (Value != fkData && FDataType == ftWideString)
    DatabaseError(Format(DBConsts::SInvalidCalcType, DisplayName()), this);
  FFieldKind = Value;
}

void TField::SetLookupDataSet(TDataSet* Value) {
  if (Value == FLookupDataSet)
    return;
  if (FDataSet)
    FDataSet->CheckInactive();
  // Watch the new one before letting go of the old, so a failure changes nothing.
  if (Value)
    FreeNotification(Value);
  if (FLookupDataSet)
    RemoveFreeNotification(FLookupDataSet);
  FLookupDataSet = Value;
}

void TField::SetLookupKeyFields(std::string_view Value) {
  if (FDataSet)
    FDataSet->CheckInactive();
  FLookupKeyFields = Value;
}

void TField::SetLookupResultField(std::string_view Value) {
  if (FDataSet)
    FDataSet->CheckInactive();
  FLookupResultField = Value;
}

void TField::SetKeyFields(std::string_view Value) {
  if (FDataSet)
    FDataSet->CheckInactive();
  FKeyFields = Value;
}

void TField::OwnerNotification(TComponent* Component, TOperation Operation) {
  // SetLookupDataSet registered for this notification; clearing the pointer keeps a freed lookup
  // dataset from being used, and the base call passes the notification on to owned components.
  if (Operation == opRemove && Component && Component == FLookupDataSet)
    FLookupDataSet = nullptr;
  TComponent::OwnerNotification(Component, Operation);
}

void TField::SetSize(int32_t Value) {
  // Field kinds without a size ignore the call; an unchanged size returns before the inactive
  // check.
  if (!HasSize() || Value == FSize)
    return;
  if (FDataSet)
    FDataSet->CheckInactive();
  // Sizes run from 0 to MaxSize inclusive; anything else raises "Invalid field size" and keeps the
  // old size.
  if (Value < 0 || Value > MaxSize())
    DatabaseError(DBConsts::SInvalidFieldSize, this);
  FSize = Value;
  // Called after the new size is stored, so an override sees the new value.
  SizeChanged();
}

void TField::SetDataSet(TDataSet* Value) {
  if (Value == FDataSet)
    return;
  // Both datasets are checked before anything changes, and the field joins the new list before
  // leaving the old one, so a failed Add leaves it where it was.
  if (FDataSet)
    FDataSet->CheckInactive();
  if (Value) {
    Value->CheckInactive();
    Value->Fields().Add(this);
  }
  if (FDataSet)
    FDataSet->Fields().Remove(this);
  FDataSet = Value;
}

bool TField::IsIndexField() const { return FDataSet && FDataSet->IsIndexField(*this); }

// A field with no dataset raises "Field '<display name>' has no dataset" instead of reading
// through a null pointer.
TDataSet& TField::CheckDataSet() const {
  if (!FDataSet)
    DatabaseError(Format(DBConsts::SDataSetMissing, DisplayName()), this);
  return *FDataSet;
}

bool TField::GetData(void* Buffer, bool NativeFormat) const {
  TDataSet& DS = CheckDataSet();
  // Conversion is needed only for a real buffer in the non-native form of a type that has one; a
  // nil Buffer only asks whether the field holds a value.
  const bool Convert = Buffer && !NativeFormat && FieldTypeNeedsConversion(FDataType);
  // While Validate runs, reads see the buffer being validated rather than the record: a nil
  // validate buffer reads as null, and a non-converted read copies DataSize bytes.
  if (FValidating) {
    if (!FValidateBuffer)
      return false;
    if (Convert)
      DS.ConvertFieldData(*this, FValidateBuffer, Buffer, false);
    else if (Buffer)
      std::memcpy(Buffer, FValidateBuffer, static_cast<size_t>(DataSize()));
    return true;
  }
  // Without conversion the dataset reads straight into Buffer, which may be nil.
  if (!Convert)
    return DS.ReadFieldData(*this, Buffer);
  // 16 bytes hold the largest native form that is converted here, the timestamp layout that
  // LoadSQLTimeStamp reads.
  uint8_t Scratch[16] = {};
  if (!DS.ReadFieldData(*this, Scratch))
    return false;
  DS.ConvertFieldData(*this, Scratch, Buffer, false);
  return true;
}

void TField::SetData(const void* Buffer, bool NativeFormat) {
  TDataSet& DS = CheckDataSet();
  // A nil Buffer, a native-form write, or a type with no separate native form goes to the dataset
  // unchanged; only the rest is first converted into Scratch.
  if (!Buffer || NativeFormat || !FieldTypeNeedsConversion(FDataType)) {
    DS.WriteFieldData(*this, Buffer);
    return;
  }
  uint8_t Scratch[16] = {};
  DS.ConvertFieldData(*this, Buffer, Scratch, true);
  DS.WriteFieldData(*this, Scratch);
}

void TField::Validate(const void* Buffer) {
  if (!FOnValidate)
    return;
  // Puts back the previous validating state and buffer even when the handler throws, so a nested
  // Validate returns the outer one's buffer intact.
  struct TRestore {
    TField& F;
    bool Validating;
    const void* Buffer;
    ~TRestore() {
      F.FValidating = Validating;
      F.FValidateBuffer = Buffer;
    }
  } Restore{*this, FValidating, FValidateBuffer};
  FValidating = true;
  FValidateBuffer = Buffer;
  // The handler reads the proposed value through the field's getters, which GetData serves from
  // the validate buffer.
  FOnValidate(*this);
}

void TField::Change() {
  if (FOnChange)
    FOnChange(*this);
}

// A source that is not a field goes to the base, which refuses it with EConvertError; assigning a
// field to itself changes nothing.
void TField::Assign(const TPersistent& Source) {
  const auto* From = dynamic_cast<const TField*>(&Source);
  if (!From) {
    TComponent::Assign(Source);
    return;
  }
  if (From == this)
    return;
  // Bytes travel as bytes; a byte array would not convert into text.
  if (dynamic_cast<const TBlobField*>(From) || dynamic_cast<const TBinaryField*>(From)) {
    if (From->IsNull())
      Clear();
    else
      SetAsString(From->AsString());
    return;
  }
  // Goes through this field's own SetValue, so the source value is converted and range-checked by
  // the target's kind.
  SetValue(From->Value());
}

AnsiString TField::AsString() const {
  // Each generic reader goes through ReadAs: null gives the zero value, and a failed conversion
  // raises an access error naming the type.
  return ReadAs(*this, "String", [](const Variant& V) { return V.AsString(); });
}
WideString TField::AsWideString() const {
  return ReadAs(*this, "WideString", [](const Variant& V) { return V.AsWideString(); });
}
int32_t TField::AsInteger() const {
  return ReadAs(*this, "Integer", [](const Variant& V) { return V.AsInteger(); });
}
int64_t TField::AsLargeInt() const {
  return ReadAs(*this, "LargeInt", [](const Variant& V) { return V.AsInt64(); });
}
double TField::AsFloat() const {
  return ReadAs(*this, "Float", [](const Variant& V) { return V.AsDouble(); });
}
Currency TField::AsCurrency() const {
  return ReadAs(*this, "Currency", [](const Variant& V) { return V.AsCurrency(); });
}
TDateTime TField::AsDateTime() const {
  return ReadAs(*this, "DateTime", [](const Variant& V) { return V.AsDateTime(); });
}
bool TField::AsBoolean() const {
  return ReadAs(*this, "Boolean", [](const Variant& V) { return V.AsBoolean(); });
}

// Every generic writer wraps its value in a Variant and hands it to the virtual SetValue, so each
// field kind applies its own conversions and checks.
void TField::SetAsString(std::string_view Value) { SetValue(Variant(Value)); }
void TField::SetAsWideString(std::u16string_view Value) { SetValue(Variant(Value)); }
void TField::SetAsInteger(int32_t Value) { SetValue(Variant(Value)); }
void TField::SetAsLargeInt(int64_t Value) { SetValue(Variant(Value)); }
void TField::SetAsFloat(double Value) { SetValue(Variant(Value)); }
void TField::SetAsCurrency(Currency Value) { SetValue(Variant(Value)); }
// The value is marked as a date Variant rather than a plain double, so text conversions treat it
// as a moment.
void TField::SetAsDateTime(TDateTime Value) { SetValue(VarFromDateTime(Value)); }
void TField::SetAsBoolean(bool Value) { SetValue(Variant(Value)); }

// ---------------------------------------------------------------------------------------------
// Strings

TStringField::TStringField(TFieldType DataType)
    : TField(DataType == ftFixedChar ? ftFixedChar : ftString, 20) {}

// The buffer holds Size characters plus a terminator, and strnlen stops at Size: a field of size
// 20 reads at most 20 characters even when the stored bytes have no zero.
bool TStringField::ReadText(AnsiString& Text) const {
  const size_t Limit = static_cast<size_t>(Size());
  Text.assign(Limit + 1, '\0');
  if (!GetData(Text.data())) {
    Text.clear();
    return false;
  }
  // A failed read leaves Text empty and reports null to Value, which returns Null while AsString
  // returns an empty string.
  Text.resize(strnlen(Text.data(), Limit));
  return true;
}

Variant TStringField::Value() const {
  AnsiString Text;
  return ReadText(Text) ? Variant(std::move(Text)) : Variant::Null();
}

void TStringField::SetValue(const Variant& Value) {
  if (Value.IsNull() || Value.IsEmpty()) {
    Clear();
    return;
  }
  // Anything Variant can turn into text is accepted, and then truncated to Size by SetAsString.
  SetAsString(WriteAs(*this, Value, [](const Variant& V) { return V.AsString(); }));
}

AnsiString TStringField::AsString() const {
  AnsiString Text;
  ReadText(Text);
  return Text;
}

void TStringField::SetAsString(std::string_view Value) {
  const size_t Limit = static_cast<size_t>(Size());
  // Longer text is cut silently to Size: "abcdef" in a field of size 4 is stored as "abcd".
  const size_t Count = std::min(Value.size(), Limit);
  FWriteBuffer.resize(Limit + 1);
  std::memcpy(FWriteBuffer.data(), Value.data(), Count);
  // The tail is cleared so that the same text always gives the same bytes.
  std::memset(FWriteBuffer.data() + Count, 0, Limit + 1 - Count);
  // The buffer is a member, so it holds its bytes during the write and keeps its allocation for
  // the next write.
  SetData(FWriteBuffer.data());
}

WideString TStringField::AsWideString() const { return AnsiToWide(AsString()); }

void TStringField::SetAsWideString(std::u16string_view Value) { SetAsString(WideToAnsi(Value)); }

TWideStringField::TWideStringField() : TField(ftWideString, 20) {}

bool TWideStringField::ReadText(WideString& Text) const {
  Text.clear();
  // The non-native form of a wide string is a WideString object, so GetData converts straight into
  // Text through ConvertFieldData.
  return GetData(&Text, false);
}

Variant TWideStringField::Value() const {
  WideString Text;
  return ReadText(Text) ? Variant(std::move(Text)) : Variant::Null();
}

void TWideStringField::SetValue(const Variant& Value) {
  if (Value.IsNull() || Value.IsEmpty()) {
    Clear();
    return;
  }
  SetAsWideString(WriteAs(*this, Value, [](const Variant& V) { return V.AsWideString(); }));
}

WideString TWideStringField::AsWideString() const {
  WideString Text;
  ReadText(Text);
  return Text;
}

void TWideStringField::SetAsWideString(std::u16string_view Value) {
  // Truncates to Size UTF-16 code units, and keeps the text in a member because the native form
  // points to the field's own text.
  FWriteValue.assign(Value.substr(0, static_cast<size_t>(Size())));
  SetData(&FWriteValue, false);
}

AnsiString TWideStringField::AsString() const { return WideToAnsi(AsWideString()); }

void TWideStringField::SetAsString(std::string_view Value) { SetAsWideString(AnsiToWide(Value)); }

// ---------------------------------------------------------------------------------------------
// Integers

TIntegerField::TIntegerField() : TIntegerField(ftInteger, 4, INT32_MIN, INT32_MAX) {}

TIntegerField::TIntegerField(TFieldType DataType, int32_t Width, int32_t Min, int32_t Max)
    : TField(DataType), FWidth(Width), FMin(Min), FMax(Max) {}

TSmallintField::TSmallintField() : TIntegerField(ftSmallint, 2, INT16_MIN, INT16_MAX) {}
TWordField::TWordField() : TIntegerField(ftWord, 2, 0, UINT16_MAX) {}
TAutoIncField::TAutoIncField() : TIntegerField(ftAutoInc, 4, INT32_MIN, INT32_MAX) {}

bool TIntegerField::ReadInt(int32_t& Value) const {
  // Two-byte kinds decode by the sign of FMin: the bytes FF FF read as -1 in a Smallint field and
  // as 65535 in a Word field.
  uint8_t Native[4] = {};
  if (!GetData(Native)) {
    Value = 0;
    return false;
  }
  if (FWidth == 2)
    Value = FMin < 0 ? LoadLE<int16_t>(Native) : LoadLE<uint16_t>(Native);
  else
    Value = LoadLE<int32_t>(Native);
  return true;
}

// Checks against the kind's range, so 70000 raises a range error in a Smallint field, then stores
// 2 or 4 little-endian bytes by FWidth.
void TIntegerField::WriteChecked(int64_t Value) {
  if (Value < FMin || Value > FMax)
    RangeError(*this, IntToStr(Value), TRange{FMin, FMax});
  uint8_t Native[4];
  if (FWidth == 2)
    StoreLE(Native, static_cast<uint16_t>(Value));
  else
    StoreLE(Native, static_cast<int32_t>(Value));
  SetData(Native);
}

Variant TIntegerField::Value() const {
  int32_t V;
  return ReadInt(V) ? Variant(V) : Variant::Null();
}

void TIntegerField::SetValue(const Variant& Value) {
  if (Value.IsNull() || Value.IsEmpty()) {
    Clear();
    return;
  }
  const TRange Range{FMin, FMax};
  // A Variant conversion overflow becomes a range error through Range; a value that fits int64 but
  // not the kind's range is caught by the check below, whose message shows the Variant's own text.
  const int64_t V = WriteAs(
      *this, Value, [](const Variant& X) { return X.AsInt64(); }, &Range);
  if (V < FMin || V > FMax)
    RangeError(*this, VariantText(Value), Range);
  WriteChecked(V);
}

AnsiString TIntegerField::AsString() const {
  int32_t V;
  // A null field gives an empty string here but 0 through AsInteger, as ReadInt sets Value to 0.
  return ReadInt(V) ? IntToStr(V) : AnsiString();
}

int32_t TIntegerField::AsInteger() const {
  int32_t V;
  ReadInt(V);
  return V;
}

void TIntegerField::SetAsInteger(int32_t Value) { WriteChecked(Value); }

// Both read through AsInteger, so a null field gives 0.
int64_t TIntegerField::AsLargeInt() const { return AsInteger(); }

void TIntegerField::SetAsLargeInt(int64_t Value) { WriteChecked(Value); }

double TIntegerField::AsFloat() const { return AsInteger(); }

// The float is rounded to a whole number first; a rounding failure is a value error, and a result
// outside the range is a range error, as 40000.0 in a Smallint field shows.
void TIntegerField::SetAsFloat(double Value) {
  long double R;
  if (!RoundHalfEven(Value, R))
    ValueError(*this, FloatToStr(Value));
  if (R < FMin || R > FMax)
    RangeError(*this, FloatToStr(Value), TRange{FMin, FMax});
  WriteChecked(static_cast<int64_t>(R));
}

TLargeintField::TLargeintField() : TField(ftLargeint) {}

bool TLargeintField::ReadInt(int64_t& Value) const {
  uint8_t Native[8] = {};
  // Reads 8 little-endian bytes; a null field gives 0.
  const bool Has = GetData(Native);
  Value = Has ? LoadLE<int64_t>(Native) : 0;
  return Has;
}

void TLargeintField::Write(int64_t Value) {
  uint8_t Native[8];
  StoreLE(Native, Value);
  SetData(Native);
}

Variant TLargeintField::Value() const {
  int64_t V;
  return ReadInt(V) ? Variant(V) : Variant::Null();
}

void TLargeintField::SetValue(const Variant& Value) {
  if (Value.IsNull() || Value.IsEmpty()) {
    Clear();
    return;
  }
  // The full int64 range, so only a Variant conversion overflow raises a range error here.
  const TRange Range{INT64_MIN, INT64_MAX};
  Write(WriteAs(
      *this, Value, [](const Variant& X) { return X.AsInt64(); }, &Range));
}

AnsiString TLargeintField::AsString() const {
  int64_t V;
  return ReadInt(V) ? IntToStr(V) : AnsiString();
}

int32_t TLargeintField::AsInteger() const {
  int64_t V;
  ReadInt(V);
  // A value outside int32, such as 3000000000, raises an access error for type Integer instead of
  // being narrowed.
  if (V < INT32_MIN || V > INT32_MAX)
    AccessError(*this, "Integer");
  return static_cast<int32_t>(V);
}

int64_t TLargeintField::AsLargeInt() const {
  int64_t V;
  ReadInt(V);
  return V;
}

void TLargeintField::SetAsLargeInt(int64_t Value) { Write(Value); }

double TLargeintField::AsFloat() const { return static_cast<double>(AsLargeInt()); }

void TLargeintField::SetAsFloat(double Value) {
  long double R;
  if (!RoundHalfEven(Value, R))
    ValueError(*this, FloatToStr(Value));
  // 2^63 itself is excluded because it does not fit int64, and converting an out-of-range value to
  // an integer is undefined in C++; -2^63 fits and is allowed.
  if (R < -0x1p63L || R >= 0x1p63L)
    RangeError(*this, FloatToStr(Value), TRange{INT64_MIN, INT64_MAX});
  Write(static_cast<int64_t>(R));
}

// ---------------------------------------------------------------------------------------------
// Boolean, floats

TBooleanField::TBooleanField() : TField(ftBoolean) {}

Variant TBooleanField::Value() const {
  uint8_t Native[2] = {};
  // The native form is a 16-bit integer in which any nonzero value reads as true.
  return GetData(Native) ? Variant(LoadLE<int16_t>(Native) != 0) : Variant::Null();
}

void TBooleanField::SetValue(const Variant& Value) {
  if (Value.IsNull() || Value.IsEmpty()) {
    Clear();
    return;
  }
  SetAsBoolean(WriteAs(*this, Value, [](const Variant& V) { return V.AsBoolean(); }));
}

AnsiString TBooleanField::AsString() const {
  uint8_t Native[2] = {};
  if (!GetData(Native))
    return AnsiString();
  // Null gives an empty string; otherwise the text is "True" or "False".
  return LoadLE<int16_t>(Native) != 0 ? "True" : "False";
}

bool TBooleanField::AsBoolean() const {
  uint8_t Native[2] = {};
  return GetData(Native) && LoadLE<int16_t>(Native) != 0;
}

void TBooleanField::SetAsBoolean(bool Value) {
  uint8_t Native[2];
  // True is written as -1, that is, all bits set, and false as 0.
  StoreLE(Native, static_cast<int16_t>(Value ? -1 : 0));
  SetData(Native);
}

TFloatField::TFloatField() : TFloatField(ftFloat) {}
TFloatField::TFloatField(TFieldType DataType) : TField(DataType) {}
// A currency field keeps its value as the same 8-byte double as a float field.
TCurrencyField::TCurrencyField() : TFloatField(ftCurrency) {}

bool TFloatField::ReadFloat(double& Value) const {
  uint8_t Native[8] = {};
  const bool Has = GetData(Native);
  Value = Has ? LoadLE<double>(Native) : 0;
  return Has;
}

Variant TFloatField::Value() const {
  double V;
  return ReadFloat(V) ? Variant(V) : Variant::Null();
}

void TFloatField::SetValue(const Variant& Value) {
  if (Value.IsNull() || Value.IsEmpty()) {
    Clear();
    return;
  }
  SetAsFloat(WriteAs(*this, Value, [](const Variant& V) { return V.AsDouble(); }));
}

AnsiString TFloatField::AsString() const {
  double V;
  return ReadFloat(V) ? FloatToStr(V) : AnsiString();
}

double TFloatField::AsFloat() const {
  double V;
  ReadFloat(V);
  return V;
}

void TFloatField::SetAsFloat(double Value) {
  uint8_t Native[8];
  StoreLE(Native, Value);
  SetData(Native);
}

// ---------------------------------------------------------------------------------------------
// Dates and times

TDateTimeField::TDateTimeField() : TDateTimeField(ftDateTime) {}
TDateTimeField::TDateTimeField(TFieldType DataType) : TField(DataType) {}
TDateField::TDateField() : TDateTimeField(ftDate) {}
TTimeField::TTimeField() : TDateTimeField(ftTime) {}

bool TDateTimeField::ReadDateTime(TDateTime& Value) const {
  // The non-native form of all three date and time kinds is one 8-byte TDateTime double, which
  // GetData gets from the native form through ConvertFieldData.
  uint8_t Form[8] = {};
  bool Has;
  try {
    Has = GetData(Form, false);
  } catch (const EConvertError&) {
    AccessError(*this, "DateTime"); // a stored value that is no moment
  }
  Value = Has ? LoadLE<double>(Form) : 0;
  return Has;
}

Variant TDateTimeField::Value() const {
  TDateTime V;
  return ReadDateTime(V) ? VarFromDateTime(V) : Variant::Null();
}

void TDateTimeField::SetValue(const Variant& Value) {
  if (Value.IsNull() || Value.IsEmpty()) {
    Clear();
    return;
  }
  SetAsDateTime(WriteAs(*this, Value, [](const Variant& V) { return V.AsDateTime(); }));
}

AnsiString TDateTimeField::AsString() const {
  TDateTime V;
  if (!ReadDateTime(V))
    return AnsiString();
  try {
    // The field's type picks the text: date only, time only, or both.
    switch (DataType()) {
    case ftDate:
      return DateToStr(V);
    case ftTime:
      return TimeToStr(V);
    default:
      return DateTimeToStr(V);
    }
  } catch (const EConvertError&) {
    AccessError(*this, "String");
  }
}

TDateTime TDateTimeField::AsDateTime() const {
  TDateTime V;
  ReadDateTime(V);
  return V;
}

void TDateTimeField::SetAsDateTime(TDateTime Value) {
  uint8_t Native[8];
  // The value is first encoded into a native buffer that is then discarded, so a value that cannot
  // be stored raises a value error naming the field before anything is written.
  if (!TryDateTimeToNative(DataType(), Value, Native))
    ValueError(*this, FloatToStr(Value));
  uint8_t Form[8];
  StoreLE(Form, Value);
  // Writes the double form; SetData converts it to the native form.
  SetData(Form, false);
}

TSQLTimeStampField::TSQLTimeStampField() : TField(ftTimeStamp) {}

TSQLTimeStamp TSQLTimeStampField::AsSQLTimeStamp() const {
  // The non-native form of a timestamp is the TSQLTimeStamp layout, read as SQLTimeStampSize
  // bytes.
  uint8_t Form[SQLTimeStampSize] = {};
  return GetData(Form, false) ? LoadSQLTimeStamp(Form) : TSQLTimeStamp();
}

void TSQLTimeStampField::SetAsSQLTimeStamp(const TSQLTimeStamp& Value) {
  // Encoding the parts as a TDateTime checks them, so an impossible date or more than 999
  // fractions raises a value error showing the parts.
  try {
    (void)SQLTimeStampToDateTime(Value);
  } catch (const EConvertError&) {
    ValueError(*this, Format("%d-%d-%d %d:%d:%d.%d", Value.Year, Value.Month, Value.Day, Value.Hour,
                             Value.Minute, Value.Second, Value.Fractions));
  }
  uint8_t Form[SQLTimeStampSize];
  StoreSQLTimeStamp(Form, Value);
  SetData(Form, false);
}

Variant TSQLTimeStampField::Value() const {
  uint8_t Form[SQLTimeStampSize] = {};
  if (!GetData(Form, false))
    return Variant::Null();
  try {
    // A stored timestamp whose parts do not form a moment raises an access error instead of an
    // encode error.
    return VarFromDateTime(SQLTimeStampToDateTime(LoadSQLTimeStamp(Form)));
  } catch (const EConvertError&) {
    AccessError(*this, "DateTime");
  }
}

void TSQLTimeStampField::SetValue(const Variant& Value) {
  if (Value.IsNull() || Value.IsEmpty()) {
    Clear();
    return;
  }
  // Goes through SetAsDateTime, so Variant input is split into timestamp parts like any TDateTime.
  SetAsDateTime(WriteAs(*this, Value, [](const Variant& V) { return V.AsDateTime(); }));
}

AnsiString TSQLTimeStampField::AsString() const {
  Variant V = Value();
  // Both readers go through Value, so null gives an empty string or 0.
  return V.IsNull() ? AnsiString() : DateTimeToStr(VarToDateTime(V));
}

TDateTime TSQLTimeStampField::AsDateTime() const {
  Variant V = Value();
  return V.IsNull() ? 0 : VarToDateTime(V);
}

void TSQLTimeStampField::SetAsDateTime(TDateTime Value) {
  TSQLTimeStamp T;
  try {
    // DecodeDateTime's conversion error becomes a value error naming the field.
    T = DateTimeToSQLTimeStamp(Value);
  } catch (const EConvertError&) {
    ValueError(*this, FloatToStr(Value));
  }
  SetAsSQLTimeStamp(T);
}

// ---------------------------------------------------------------------------------------------
// Bytes

TBinaryField::TBinaryField(TFieldType DataType) : TField(DataType, 16) {}
TBytesField::TBytesField() : TBinaryField(ftBytes) {}
TVarBytesField::TVarBytesField() : TBinaryField(ftVarBytes) {}

bool TBinaryField::ReadBytes(std::vector<uint8_t>& Bytes) const {
  // Reads DataSize bytes, which for a kind with a length prefix hold the prefix followed by the
  // data.
  Bytes.assign(static_cast<size_t>(DataSize()), 0);
  if (!GetData(Bytes.data())) {
    Bytes.clear();
    return false;
  }
  // Kinds with a prefix keep a 16-bit little-endian length before the bytes; the prefix is dropped
  // and the bytes cut to that length.
  if (const int32_t Prefix = LengthPrefixSize()) {
    // A length beyond the field's size is not the field's to report: its bytes end at Size.
    const size_t Length = std::min<size_t>(LoadLE<uint16_t>(Bytes.data()), size_t(Size()));
    Bytes.erase(Bytes.begin(), Bytes.begin() + Prefix);
    Bytes.resize(Length);
  }
  return true;
}

std::vector<uint8_t> TBinaryField::AsBytes() const {
  std::vector<uint8_t> Bytes;
  ReadBytes(Bytes);
  return Bytes;
}

void TBinaryField::SetAsBytes(std::span<const uint8_t> Value) {
  const size_t Limit = static_cast<size_t>(Size());
  // An over-long value raises an error instead of being cut, unlike string fields.
  if (Value.size() > Limit)
    DatabaseError(
        Format(DBConsts::SFieldTooLong, static_cast<int64_t>(Value.size()), DisplayName(), Size()),
        this);
  const size_t Prefix = static_cast<size_t>(LengthPrefixSize());
  // One byte at least, so that an empty value is never taken for null.
  FWriteBuffer.assign(std::max<size_t>(Prefix + Limit, 1), 0);
  if (Prefix)
    StoreLE(FWriteBuffer.data(), static_cast<uint16_t>(Value.size()));
  if (!Value.empty())
    std::memcpy(FWriteBuffer.data() + Prefix, Value.data(), Value.size());
  SetData(FWriteBuffer.data());
}

Variant TBinaryField::Value() const {
  std::vector<uint8_t> Bytes;
  if (!ReadBytes(Bytes))
    return Variant::Null();
  return ByteArray(Bytes.data(), Bytes.size());
}

void TBinaryField::SetValue(const Variant& Value) {
  if (Value.IsNull() || Value.IsEmpty()) {
    Clear();
    return;
  }
  std::vector<uint8_t> Bytes;
  // A byte array is copied as bytes; any other array is a value error, and other Variants are
  // taken as text whose bytes become the value.
  if (Value.IsArray()) {
    if (!ArrayBytes(Value, Bytes))
      ValueError(*this, VariantText(Value));
    SetAsBytes(Bytes);
    return;
  }
  SetAsString(WriteAs(*this, Value, [](const Variant& V) { return V.AsString(); }));
}

AnsiString TBinaryField::AsString() const {
  std::vector<uint8_t> Bytes = AsBytes();
  // Each byte becomes one character of the string, zero bytes included.
  return AnsiString(Bytes.begin(), Bytes.end());
}

void TBinaryField::SetAsString(std::string_view Value) {
  SetAsBytes(std::span(reinterpret_cast<const uint8_t*>(Value.data()), Value.size()));
}

// ---------------------------------------------------------------------------------------------
// BLOBs

TBlobField::TBlobField(TFieldType DataType) : TField(IsBlobType(DataType) ? DataType : ftBlob) {}
TMemoField::TMemoField() : TBlobField(ftMemo) {}

std::unique_ptr<TStream> TBlobField::OpenStream(TBlobStreamMode Mode) const {
  // Reading needs no change of the field, but the dataset's stream may record into it.
  auto& Self = const_cast<TBlobField&>(*this);
  // The dataset supplies the stream; a nil stream raises "Field '<name>' has no BLOB stream".
  std::unique_ptr<TStream> Stream = CheckDataSet().OpenBlobStream(Self, Mode);
  if (!Stream)
    DatabaseError(Format(DBConsts::SNoBlobStream, DisplayName()), this);
  return Stream;
}

template <class Bytes> Bytes TBlobField::ReadAll() const {
  std::unique_ptr<TStream> Stream = OpenStream(bmRead);
  const int64_t Count = Stream->Size();
  // A negative size or one above MaxBlobBytes raises an error before the buffer is allocated.
  if (Count < 0 || Count > MaxBlobBytes)
    DatabaseError(Format(DBConsts::SBlobTooLarge, DisplayName(), Count), this);
  Bytes Data(static_cast<size_t>(Count), 0);
  Stream->ReadBuffer(Data.data(), Count);
  // Close is called only after a successful read; if the read throws, the unique_ptr releases the
  // stream without it.
  Stream->Close();
  return Data;
}

void TBlobField::WriteAll(const void* Data, size_t Count) {
  std::unique_ptr<TStream> Stream = OpenStream(bmWrite);
  Stream->WriteBuffer(Data, static_cast<int64_t>(Count));
  Stream->Close();
}

std::vector<uint8_t> TBlobField::AsBytes() const { return ReadAll<std::vector<uint8_t>>(); }

void TBlobField::SetAsBytes(std::span<const uint8_t> Value) {
  WriteAll(Value.data(), Value.size());
}

void TBlobField::LoadFromStream(TStream& Source) {
  std::unique_ptr<TStream> Stream = OpenStream(bmWrite);
  Stream->CopyFrom(Source, 0);
  Stream->Close();
}

void TBlobField::SaveToStream(TStream& Dest) const {
  std::unique_ptr<TStream> Stream = OpenStream(bmRead);
  Dest.CopyFrom(*Stream, 0);
  Stream->Close();
}

Variant TBlobField::Value() const {
  // IsNull is checked first so a null BLOB gives Null rather than an empty array; a memo returns
  // its text instead.
  if (IsNull())
    return Variant::Null();
  std::vector<uint8_t> Bytes = AsBytes();
  return ByteArray(Bytes.data(), Bytes.size());
}

Variant TMemoField::Value() const {
  if (IsNull())
    return Variant::Null();
  return Variant(AsString());
}

void TBlobField::SetValue(const Variant& Value) {
  if (Value.IsNull() || Value.IsEmpty()) {
    Clear();
    return;
  }
  if (Value.IsArray()) {
    std::vector<uint8_t> Bytes;
    if (!ArrayBytes(Value, Bytes))
      ValueError(*this, VariantText(Value));
    SetAsBytes(Bytes);
    return;
  }
  // Non-array values are stored as the bytes of their text.
  SetAsString(WriteAs(*this, Value, [](const Variant& V) { return V.AsString(); }));
}

AnsiString TBlobField::AsString() const { return ReadAll<AnsiString>(); }

void TBlobField::SetAsString(std::string_view Value) { WriteAll(Value.data(), Value.size()); }

WideString TBlobField::AsWideString() const { return AnsiToWide(AsString()); }

void TBlobField::SetAsWideString(std::u16string_view Value) { SetAsString(WideToAnsi(Value)); }

// Between BLOB fields the value travels as bytes through AsString; any other source goes to
// TField::Assign.
void TBlobField::Assign(const TPersistent& Source) {
  const auto* From = dynamic_cast<const TBlobField*>(&Source);
  if (!From) {
    TField::Assign(Source);
    return;
  }
  if (From == this)
    return;
  if (From->IsNull())
    Clear();
  else
    SetAsString(From->AsString());
}

// ---------------------------------------------------------------------------------------------

TField* NewFieldOfType(TFieldType DataType, TComponent* Owner) {
  // Owner may be nil, and the caller then frees the field; fixed-char and the BLOB kinds pass
  // their type on so the field keeps it.
  switch (DataType) {
  case ftString:
  case ftFixedChar:
    return NewComponent<TStringField>(Owner, DataType);
  case ftSmallint:
    return NewComponent<TSmallintField>(Owner);
  case ftInteger:
    return NewComponent<TIntegerField>(Owner);
  case ftWord:
    return NewComponent<TWordField>(Owner);
  case ftAutoInc:
    return NewComponent<TAutoIncField>(Owner);
  case ftLargeint:
    return NewComponent<TLargeintField>(Owner);
  case ftBoolean:
    return NewComponent<TBooleanField>(Owner);
  case ftFloat:
    return NewComponent<TFloatField>(Owner);
  case ftCurrency:
    return NewComponent<TCurrencyField>(Owner);
  case ftDate:
    return NewComponent<TDateField>(Owner);
  case ftTime:
    return NewComponent<TTimeField>(Owner);
  case ftDateTime:
    return NewComponent<TDateTimeField>(Owner);
  case ftTimeStamp:
    return NewComponent<TSQLTimeStampField>(Owner);
  case ftBytes:
    return NewComponent<TBytesField>(Owner);
  case ftVarBytes:
    return NewComponent<TVarBytesField>(Owner);
  case ftWideString:
    return NewComponent<TWideStringField>(Owner);
  case ftMemo:
    return NewComponent<TMemoField>(Owner);
  case ftBlob:
  case ftGraphic:
  case ftFmtMemo:
  case ftParadoxOle:
  case ftDBaseOle:
  case ftTypedBinary:
    return NewComponent<TBlobField>(Owner, DataType);
  default:
    // A type with no field kind here gives nil rather than an error.
    return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// TFields

void TFields::RaiseIndex(int32_t Index) {
  // The message shows the bad index and is raised as EListError.
  throw EListError(Format(SysConst::SListIndexError, Index));
}

TField* TFields::FindField(std::string_view FieldName) const {
  // Compares each field's FieldName, not its component name, ignoring case; the first match wins.
  for (TField* F : FList)
    if (AnsiSameText(F->FieldName(), FieldName))
      return F;
  return nullptr;
}

TField& TFields::FieldByName(std::string_view FieldName) const {
  TField* F = FindField(FieldName);
  // The error is prefixed with the dataset's name, not the field's.
  if (!F)
    DatabaseError(Format(DBConsts::SFieldNotFound, FieldName), FDataSet);
  return *F;
}

TField* TFields::FieldByNumber(int32_t FieldNo) const {
  // A linear search by FieldNo; the first match is returned, or nil.
  for (TField* F : FList)
    if (F->FieldNo() == FieldNo)
      return F;
  return nullptr;
}

int32_t TFields::IndexOf(const TField* Field) const {
  auto It = std::find(FList.begin(), FList.end(), Field);
  return It == FList.end() ? -1 : static_cast<int32_t>(It - FList.begin());
}

void TFields::Add(TField* Field) { FList.push_back(Field); }

void TFields::Remove(TField* Field) noexcept {
  // Fields leave in reverse order when their owner is freed: look from the end.
  auto It = std::find(FList.rbegin(), FList.rend(), Field);
  // A field not in the list is ignored.
  if (It != FList.rend())
    FList.erase(std::next(It).base());
}

// Clears each field's dataset pointer before the list is emptied, so a field freed later does not
// try to remove itself from the list.
void TFields::DetachAll() noexcept {
  for (TField* F : FList)
    F->FDataSet = nullptr;
  FList.clear();
}

} // namespace tolvan
