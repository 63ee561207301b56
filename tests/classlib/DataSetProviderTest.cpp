// The framework's answers to a provider for a dataset that overrides none of them, asked through
// TDataSet& as a provider asks.
#include <gtest/gtest.h>

#include <stdexcept>

#include "StandInDataSet.h"

namespace tolvan::test {
namespace {

class TIndexedStandIn : public TStandInDataSet {
public:
  TIndexDefs* DataSetIndexDefs() noexcept override { return &IndexDefs; }
};

TEST(DataSetProvider, NeutralAnswersAndRefusals) {
  auto Owned = MakeComponent<TStandInDataSet>();
  TDataSet& D = *Owned;
  EXPECT_FALSE(D.ProviderInTransaction());
  EXPECT_FALSE(D.ProviderIsSQLBased());
  EXPECT_FALSE(D.ProviderIsSQLSupported());
  EXPECT_EQ(D.ProviderGetQuoteChar(), "");
  EXPECT_EQ(D.ProviderGetTableName(), "");
  EXPECT_EQ(D.ProviderGetKeyFields(), "");
  EXPECT_EQ(D.ProviderGetDefaultOrder(), nullptr);
  EXPECT_EQ(D.ProviderGetParams(), nullptr);
  EXPECT_EQ(D.ProviderGetIndexDefs(0)->Count(), 0);
  EXPECT_FALSE(D.ProviderUpdateRecord(ukInsert, D));
  D.ProviderStartTransaction();
  D.ProviderEndTransaction();
  D.ProviderReset();
  D.ProviderSetCommandText("T");

  TProviderAttributes Attributes{{"kept", Variant(1)}};
  D.ProviderGetAttributes(Attributes);
  ASSERT_EQ(Attributes.size(), 1u);
  EXPECT_EQ(Attributes[0].Name, "kept");

  // The failure of an update reaches the resolver as it was raised.
  const std::exception_ptr E = std::make_exception_ptr(std::runtime_error("key violation"));
  const std::exception_ptr Prev = std::make_exception_ptr(std::runtime_error("before"));
  EXPECT_EQ(D.ProviderGetUpdateException(E, Prev), E);
  EXPECT_EQ(D.ProviderGetUpdateException(E, nullptr), E);

  // What the dataset cannot carry out is refused, not dropped.
  TParams None;
  D.ProviderSetParams(None);
  TParams Some;
  Some.CreateParam(ftInteger, "p").SetAsInteger(1);
  EXPECT_THROW(D.ProviderSetParams(Some), EDatabaseError);
  EXPECT_THROW(D.ProviderExecute(), EDatabaseError);
  EXPECT_THROW(D.ProviderExecuteStatement("DELETE FROM T", nullptr, nullptr), EDatabaseError);
}

TEST(DataSetProvider, KeyFieldsAndIndexDefsFromTheDefinitions) {
  auto Owned = MakeComponent<TIndexedStandIn>();
  TDataSet& D = *Owned;
  TIndexDefs& Defs = Owned->IndexDefs;
  Defs.Add("ByName", "Name", 0);
  EXPECT_EQ(D.ProviderGetKeyFields(), "");
  Defs.Add("UCode", "Code;Sub", ixUnique).SetDescFields("Sub");
  EXPECT_EQ(D.ProviderGetKeyFields(), "Code;Sub");
  // A primary index wins over a unique one listed before it.
  Defs.Add("PK", "ID", ixPrimary | ixUnique);
  EXPECT_EQ(D.ProviderGetKeyFields(), "ID");

  const struct {
    TIndexOptions Types;
    const char* Names;
  } Cases[] = {{0, "ByName;UCode;PK"},
               {ixUnique, "UCode;PK"},
               {ixPrimary, "PK"},
               {ixDescending, ""},
               {ixPrimary | ixDescending, "PK"}};
  for (const auto& C : Cases) {
    std::unique_ptr<TIndexDefs> Got = D.ProviderGetIndexDefs(C.Types);
    std::string Names;
    for (int32_t I = 0; I < Got->Count(); ++I)
      Names += (I ? ";" : "") + Got->Items(I).Name();
    EXPECT_EQ(Names, C.Names) << int(C.Types);
    EXPECT_EQ(Got->DataSet(), nullptr);
  }
  // Copies with both field lists, which the dataset's own definitions outlive changes to.
  std::unique_ptr<TIndexDefs> Unique = D.ProviderGetIndexDefs(ixUnique);
  EXPECT_EQ(Unique->Items(0).Fields(), "Code;Sub");
  EXPECT_EQ(Unique->Items(0).DescFields(), "Sub");
  Unique->Items(0).SetFields("X");
  EXPECT_EQ(Defs.Items(1).Fields(), "Code;Sub");
}

} // namespace
} // namespace tolvan::test
