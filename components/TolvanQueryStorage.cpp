// The query's stored properties: its SQL text, its stored data and its parameters, saved and
// loaded through the class library's property filer (classlib/Filer.h).
#include <memory>

#include "classlib/Filer.h"
#include "components/TolvanQuery.h"

namespace tolvan {

namespace {

// Line count, then each line as text (4 bytes at the least).
constexpr size_t MinStoredLineSize = 4;

} // namespace

void TTolvanQuery::DefineStoredProperties(TFiler& Filer) {
  TTolvanDataSet::DefineStoredProperties(Filer);
  const auto* Ancestor = dynamic_cast<const TTolvanQuery*>(Filer.Ancestor());

  // New values may change the parameters the prepared statements refer to.
  Filer.BeforeApply([this] { Disconnect(); });

  // The text is published, and published properties have no streaming of their own here: it
  // goes first, so that its change (which frees the stored data and parses the parameters) comes
  // before the values saved with it.
  Filer.DefineProperty(
      "SQL",
      [this](TFilerReader& Reader) -> TPropertyApply {
        auto Lines = std::make_shared<TStringList>();
        const int32_t Count = Reader.ReadCount(MinStoredLineSize);
        for (int32_t I = 0; I < Count; ++I)
          Lines->Add(Reader.ReadString());
        return [this, Lines] { SetSQL(*Lines); };
      },
      [this](TFilerWriter& Writer) {
        Writer.WriteCount(size_t(FSQL->Count()));
        for (int32_t I = 0; I < FSQL->Count(); ++I)
          Writer.WriteString(FSQL->Strings(I));
      },
      Ancestor ? Ancestor->SQL().Text() != FSQL->Text() : FSQL->Count() > 0);

  Filer.DefineBinaryProperty(
      "Data",
      [this](std::string_view Bytes) -> TPropertyApply {
        auto Data = std::make_shared<AnsiString>(Bytes);
        return [this, Data] {
          FStoredData = std::move(*Data);
          FHasStoredData = true;
        };
      },
      [this](std::string& Bytes) { Bytes = StoredData(); }, FHasStoredData);

  Filer.DefineProperty(
      "ParamData",
      [this](TFilerReader& Reader) -> TPropertyApply {
        auto Params = std::make_shared<std::unique_ptr<TParams>>(std::make_unique<TParams>());
        (*Params)->ReadFrom(Reader);
        return [this, Params] { FParams = std::move(*Params); };
      },
      [this](TFilerWriter& Writer) { FParams->WriteTo(Writer); },
      Ancestor ? !FParams->SameAs(Ancestor->Params()) : FParams->Count() > 0);
}

} // namespace tolvan
