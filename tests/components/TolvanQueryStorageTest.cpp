// The query's stored properties: its SQL text, parameters and stored data saved and loaded
// through the property filer, the ancestor rule, and damaged streams that change nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "classlib/Filer.h"
#include "components/TolvanQuery.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanStreams.h"
#include "tests/components/ComponentTestSupport.h"
#include "tests/components/support/FakeSQLProcessor.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

const char* const SQLText = "SELECT *\r\nFROM T\r\nWHERE N = :N AND S = :S AND D < :D AND F > :F";
const std::string DataBytes("design\0data\xFF", 12);

class QueryStorageTest : public ComponentTest {
protected:
  TFakeSQLLog Log;
  TScopedFakeSQLProcessor Fake{Log};

  static TComponentPtr<TTolvanQuery> Filled() {
    auto Q = MakeComponent<TTolvanQuery>();
    Q->SetSQLText(SQLText);
    Q->ParamByName("N").SetAsInteger(-42);
    Q->ParamByName("S").SetAsString("it's");
    Q->ParamByName("D").SetAsDateTime(45000.25);
    Q->ParamByName("F").SetAsFloat(0.1);
    Q->SetStoredData(DataBytes);
    return Q;
  }

  // A query in another state than Filled's, to see that a refused load changes nothing.
  static TComponentPtr<TTolvanQuery> Previous() {
    auto Q = MakeComponent<TTolvanQuery>();
    Q->SetSQLText("SELECT 1 FROM X WHERE Y = :Old");
    Q->ParamByName("Old").SetAsCurrency(Currency::FromScaled(15000));
    Q->SetStoredData("old");
    return Q;
  }

  static std::string Save(TTolvanQuery& Q, const TComponent* Ancestor = nullptr) {
    TTolvanMemoryStream S;
    Q.WriteProperties(S, Ancestor);
    std::string Bytes(static_cast<size_t>(S.Size()), '\0');
    S.SetPosition(0);
    S.ReadBuffer(Bytes.data(), int64_t(Bytes.size()));
    return Bytes;
  }

  static void Load(TTolvanQuery& Q, const std::string& Bytes) {
    TTolvanMemoryStream S;
    S.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
    S.SetPosition(0);
    Q.ReadProperties(S);
  }

  // SQL lines, parameters with their types, Bound flags and values, and the stored data.
  static void ExpectSame(const TTolvanQuery& A, const TTolvanQuery& B) {
    EXPECT_EQ(A.SQL().Text(), B.SQL().Text());
    EXPECT_EQ(A.SQL().Count(), B.SQL().Count());
    EXPECT_TRUE(A.Params().SameAs(B.Params()));
    EXPECT_EQ(A.HasStoredData(), B.HasStoredData());
    EXPECT_EQ(A.StoredData(), B.StoredData());
  }
};

} // namespace

TEST_F(QueryStorageTest, SavedAndLoadedQueryIsEqual) {
  auto Q = Filled();
  const std::string Bytes = Save(*Q);
  auto Back = MakeComponent<TTolvanQuery>();
  Load(*Back, Bytes);
  ExpectSame(*Q, *Back);
  ASSERT_EQ(Back->Params().Count(), 4);
  EXPECT_EQ(Back->ParamByName("N").DataType(), ftInteger);
  EXPECT_EQ(Back->ParamByName("N").AsInteger(), -42);
  EXPECT_EQ(Back->ParamByName("S").DataType(), ftString);
  EXPECT_EQ(Back->ParamByName("S").AsString(), "it's");
  EXPECT_EQ(Back->ParamByName("D").DataType(), ftDateTime);
  EXPECT_EQ(Back->ParamByName("D").Value().VarType(), varDate);
  EXPECT_EQ(Back->ParamByName("D").AsDateTime(), 45000.25);
  EXPECT_EQ(Back->ParamByName("F").DataType(), ftFloat);
  EXPECT_EQ(Back->ParamByName("F").AsFloat(), 0.1);
  EXPECT_EQ(Back->StoredData(), DataBytes);
  // Loading over a query in another state gives the same.
  auto Over = Previous();
  Load(*Over, Bytes);
  ExpectSame(*Q, *Over);
  EXPECT_EQ(Save(*Over), Bytes);
}

TEST_F(QueryStorageTest, WhatIsStoredFollowsTheAncestor) {
  auto Has = [](const std::string& Bytes, const std::string& Name) {
    return Bytes.find(char(Name.size()) + Name) != std::string::npos;
  };
  auto Q = Filled();
  auto Fresh = MakeComponent<TTolvanQuery>();
  EXPECT_FALSE(Has(Save(*Fresh), "SQL"));
  EXPECT_FALSE(Has(Save(*Fresh), "Data"));
  EXPECT_FALSE(Has(Save(*Fresh), "ParamData"));

  // Without ancestor: parameters not yet given a value are stored when there are any.
  auto Unbound = MakeComponent<TTolvanQuery>();
  Unbound->SetSQLText("SELECT :P");
  EXPECT_TRUE(Has(Save(*Unbound), "ParamData"));

  // With an equal ancestor, only the assigned data is stored; a differing value stores all the
  // parameters.
  auto Ancestor = Filled();
  std::string Bytes = Save(*Q, Ancestor.get());
  EXPECT_FALSE(Has(Bytes, "SQL"));
  EXPECT_TRUE(Has(Bytes, "Data"));
  EXPECT_FALSE(Has(Bytes, "ParamData"));
  Ancestor->ParamByName("S").SetAsString("other");
  Bytes = Save(*Q, Ancestor.get());
  EXPECT_TRUE(Has(Bytes, "ParamData"));
  EXPECT_FALSE(Has(Bytes, "SQL"));

  // Loading that block over the ancestor gives the query.
  Load(*Ancestor, Bytes);
  ExpectSame(*Q, *Ancestor);
}

TEST_F(QueryStorageTest, ChangedTextFreesTheStoredData) {
  auto Q = Filled();
  Q->SetSQLText(SQLText);
  EXPECT_TRUE(Q->HasStoredData()); // the same text is no change
  Q->SetSQLText("SELECT 2");
  EXPECT_FALSE(Q->HasStoredData());
  EXPECT_EQ(Q->StoredData(), "");
}

TEST_F(QueryStorageTest, LoadingDisconnectsFirst) {
  auto T = Own(NewComponent<TTolvanTable>(nullptr));
  T->SetTableName("ST");
  T->FieldDefs().Add("ID", ftInteger, 0);
  T->Open();
  auto Q = MakeComponent<TTolvanQuery>();
  Q->SetSQLText("SELECT * FROM ST WHERE ID = :ID");
  Q->ParamByName("ID").SetAsInteger(1);
  Q->Open();
  ASSERT_TRUE(Q->Prepared());
  // Only the parameters change: the statements prepared for the old ones must go.
  auto Same = MakeComponent<TTolvanQuery>();
  Same->SetSQLText("SELECT * FROM ST WHERE ID = :ID");
  Same->ParamByName("ID").SetAsInteger(2);
  Load(*Q, Save(*Same));
  EXPECT_FALSE(Q->Active());
  EXPECT_FALSE(Q->Prepared());
  EXPECT_EQ(Q->ParamByName("ID").AsInteger(), 2);
}

TEST_F(QueryStorageTest, CutOrFlippedStreamsLeaveTheQueryAsItWas) {
  const std::string Good = Save(*Filled());
  const std::string Before = Save(*Previous());
  for (size_t Cut = 0; Cut < Good.size(); ++Cut) {
    auto Q = Previous();
    EXPECT_THROW(Load(*Q, Good.substr(0, Cut)), EReadError) << Cut;
    EXPECT_EQ(Save(*Q), Before) << Cut;
  }
  const size_t Bits = Good.size() * 8;
  int Refused = 0;
  for (size_t I = 0; I < 500; ++I) {
    // Spread over the whole stream, every byte and every bit position met.
    const size_t Bit = (I * 7919) % Bits;
    std::string Bytes = Good;
    Bytes[Bit / 8] = char(Bytes[Bit / 8] ^ (1 << (Bit % 8)));
    auto Q = Previous();
    try {
      Load(*Q, Bytes);
    } catch (const EReadError&) {
      ++Refused;
      EXPECT_EQ(Save(*Q), Before) << Bit;
      continue;
    }
    // Read as a different valid block: the query is wholly what a fresh query reads from it.
    auto Fresh = MakeComponent<TTolvanQuery>();
    Load(*Fresh, Bytes);
    ExpectSame(*Q, *Fresh);
  }
  EXPECT_GT(Refused, 0);
}
