// The table's stored properties: field and index definitions saved and loaded through the
// property filer when StoreDefs is set, the ancestor rule, and damaged streams that change
// nothing.
#include <gtest/gtest.h>

#include <string>

#include "classlib/ByteOrder.h"
#include "classlib/Filer.h"
#include "components/TolvanTable.h"
#include "foundation/TolvanExcept.h"
#include "foundation/TolvanStreams.h"
#include "tests/components/ComponentTestSupport.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

class TableStorageTest : public ComponentTest {
protected:
  static TComponentPtr<TTolvanTable> Filled(std::string_view Name = "Stored") {
    auto T = Own(NewComponent<TTolvanTable>(nullptr));
    T->SetTableName(Name);
    T->FieldDefs().Add("ID", ftInteger, 0, true);
    T->FieldDefs().Add("Name", ftString, 20);
    T->FieldDefs().Add("Amount", ftFloat);
    T->FieldDefs().Add("Note", ftMemo);
    T->IndexDefs().Add("PK", "ID", ixPrimary | ixUnique);
    TIndexDef& ByName = T->IndexDefs().Add("ByName", "Name;ID", ixCaseInsensitive);
    ByName.SetDescFields("ID");
    ByName.SetCaseInsFields("Name");
    return T;
  }

  // Other definitions, to see a load replace them wholly or leave them as they were.
  static TComponentPtr<TTolvanTable> Previous() {
    auto T = Own(NewComponent<TTolvanTable>(nullptr));
    T->SetTableName("Prev");
    T->FieldDefs().Add("Code", ftString, 5);
    T->IndexDefs().Add("ByCode", "Code", ixUnique);
    return T;
  }

  static std::string Save(TTolvanTable& T, const TComponent* Ancestor = nullptr) {
    TTolvanMemoryStream S;
    T.WriteProperties(S, Ancestor);
    std::string Bytes(static_cast<size_t>(S.Size()), '\0');
    S.SetPosition(0);
    S.ReadBuffer(Bytes.data(), int64_t(Bytes.size()));
    return Bytes;
  }

  static void Load(TTolvanTable& T, const std::string& Bytes) {
    TTolvanMemoryStream S;
    S.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
    S.SetPosition(0);
    T.ReadProperties(S);
  }

  static bool Has(const std::string& Bytes, const std::string& Name) {
    return Bytes.find(char(Name.size()) + Name) != std::string::npos;
  }

  // Every stored part of both definition lists, and StoreDefs.
  static std::string Describe(const TTolvanTable& T) {
    std::string S = T.StoreDefs() ? "store" : "-";
    for (int32_t I = 0; I < T.FieldDefs().Count(); ++I) {
      const TFieldDef& F = T.FieldDefs().Items(I);
      S += "|F " + F.Name() + " " + std::to_string(F.DataType()) + " " +
           std::to_string(F.Size()) + (F.Required() ? " req" : "");
    }
    for (int32_t I = 0; I < T.IndexDefs().Count(); ++I) {
      const TIndexDef& X = T.IndexDefs().Items(I);
      S += "|I " + X.Name() + " " + X.Fields() + " " + std::to_string(X.Options()) + " " +
           X.DescFields() + " " + X.CaseInsFields();
    }
    return S;
  }

  // A block of one value record, Name := Payload (layout in classlib/Filer.h).
  static std::string Block(const std::string& Name, const std::string& Payload) {
    std::string Record(1, char(Name.size()));
    Record += Name;
    Record += char(0);
    char Size[4];
    StoreLE<int32_t>(Size, int32_t(Payload.size()));
    Record.append(Size, 4);
    Record += Payload;
    std::string Out("TLP1");
    StoreLE<int32_t>(Size, int32_t(Record.size()));
    Out.append(Size, 4);
    StoreLE<int32_t>(Size, 1);
    Out.append(Size, 4);
    return Out + Record;
  }
};

} // namespace

// The loaded definitions are the saved ones, and they make the same table when it opens.
TEST_F(TableStorageTest, SavedDefinitionsLoadAndMakeTheTable) {
  auto T = Filled();
  ASSERT_TRUE(T->StoreDefs()); // a user's change of the definitions sets it
  const std::string Bytes = Save(*T);
  EXPECT_TRUE(Has(Bytes, "FieldDefs"));
  EXPECT_TRUE(Has(Bytes, "IndexDefs"));

  auto Back = Previous();
  Back->Open(); // a load closes an open table before it replaces its definitions
  Load(*Back, Bytes);
  EXPECT_FALSE(Back->Active());
  EXPECT_EQ(Describe(*Back), Describe(*T));
  EXPECT_EQ(Save(*Back), Bytes);

  // "Loaded" does not exist: it is made from the loaded definitions, indexes and all.
  Back->SetTableName("Loaded");
  Back->Open();
  ASSERT_EQ(Back->Fields().Count(), 4);
  auto Add = [&](int32_t Id, const char* Name) {
    Back->Append();
    Back->FieldByName("ID").SetAsInteger(Id);
    Back->FieldByName("Name").SetAsString(Name);
    Back->Post();
  };
  Add(1, "b");
  Add(2, "A");
  EXPECT_THROW(Add(2, "c"), ETolvanException); // the primary index holds its key
  Back->Cancel();
  ASSERT_EQ(Back->IndexDefs().Count(), 2);
  EXPECT_EQ(Back->IndexDefs().Items(0).Name(), "PK");
  EXPECT_EQ(Back->IndexDefs().Items(1).Name(), "ByName");
  Back->SetIndexName("ByName");
  Back->First();
  EXPECT_EQ(Back->FieldByName("ID").AsInteger(), 2); // "A" before "b" ignoring case
  EXPECT_EQ(Back->FieldByName("Note").DataType(), ftMemo);
}

TEST_F(TableStorageTest, DefinitionsAreStoredOnlyWithStoreDefsAndWhenTheyDiffer) {
  auto T = Filled();
  T->SetStoreDefs(false);
  std::string Bytes = Save(*T);
  EXPECT_FALSE(Has(Bytes, "FieldDefs"));
  EXPECT_FALSE(Has(Bytes, "IndexDefs"));
  // A block without them leaves a table's definitions as they are.
  auto Other = Previous();
  const std::string Before = Describe(*Other);
  Load(*Other, Bytes);
  EXPECT_EQ(Describe(*Other), Before);

  // Empty lists are not stored, also with StoreDefs.
  auto Empty = Own(NewComponent<TTolvanTable>(nullptr));
  Empty->SetStoreDefs(true);
  Bytes = Save(*Empty);
  EXPECT_FALSE(Has(Bytes, "FieldDefs"));
  EXPECT_FALSE(Has(Bytes, "IndexDefs"));

  // An ancestor with equal definitions needs none stored; one differing index list is stored
  // alone, and loading it over the ancestor gives the table's definitions.
  T->SetStoreDefs(true);
  auto Ancestor = Filled();
  Bytes = Save(*T, Ancestor.get());
  EXPECT_FALSE(Has(Bytes, "FieldDefs"));
  EXPECT_FALSE(Has(Bytes, "IndexDefs"));
  Ancestor->IndexDefs().Items(1).SetDescFields("");
  Bytes = Save(*T, Ancestor.get());
  EXPECT_FALSE(Has(Bytes, "FieldDefs"));
  EXPECT_TRUE(Has(Bytes, "IndexDefs"));
  Load(*Ancestor, Bytes);
  EXPECT_EQ(Describe(*Ancestor), Describe(*T));
}

TEST_F(TableStorageTest, CutFlippedOrInvalidStreamsLeaveTheTableAsItWas) {
  const std::string Good = Save(*Filled());
  const std::string Before = Describe(*Previous());
  for (size_t Cut = 0; Cut < Good.size(); ++Cut) {
    auto T = Previous();
    EXPECT_THROW(Load(*T, Good.substr(0, Cut)), EReadError) << Cut;
    EXPECT_EQ(Describe(*T), Before) << Cut;
  }
  const size_t Bits = Good.size() * 8;
  int Refused = 0;
  for (size_t I = 0; I < 500; ++I) {
    const size_t Bit = (I * 7919) % Bits;
    std::string Bytes = Good;
    Bytes[Bit / 8] = char(Bytes[Bit / 8] ^ (1 << (Bit % 8)));
    auto T = Previous();
    try {
      Load(*T, Bytes);
    } catch (const EReadError&) {
      ++Refused;
      EXPECT_EQ(Describe(*T), Before) << Bit;
      continue;
    }
    // Read as another valid block: the table is wholly what a fresh table reads from it.
    auto Fresh = Own(NewComponent<TTolvanTable>(nullptr));
    Load(*Fresh, Bytes);
    EXPECT_EQ(Describe(*T), Describe(*Fresh)) << Bit;
  }
  EXPECT_GT(Refused, 0);

  // Values that are no definitions, beside a sound FieldDefs record. An open table stays open.
  TFilerWriter Fields;
  Fields.WriteCount(1);
  Fields.WriteString("X");
  const std::string Sound = Fields.Bytes();
  struct TCase {
    const char* What;
    std::string Name, Payload;
  } Cases[] = {
      {"unknown field type", "FieldDefs", Sound + char(ftFMTBcd + 1) + std::string(5, '\0')},
      {"negative size", "FieldDefs", Sound + char(ftString) + std::string("\xFF\xFF\xFF\xFF\0", 5)},
      {"required not 0/1", "FieldDefs", Sound + char(ftString) + std::string(4, '\0') + char(2)},
      {"unknown index option",
       "IndexDefs",
       Sound + std::string("\0\0\0\0", 4) + char(0x40) + std::string(8, '\0')},
      {"trailing bytes", "FieldDefs", Sound + char(ftString) + std::string(6, '\0')},
  };
  for (const TCase& C : Cases) {
    auto T = Previous();
    T->Open();
    EXPECT_THROW(Load(*T, Block(C.Name, C.Payload)), EReadError) << C.What;
    EXPECT_TRUE(T->Active()) << C.What;
    EXPECT_EQ(Describe(*T), Before) << C.What;
  }
  // The same framing with a sound value loads.
  auto T = Previous();
  Load(*T, Block("FieldDefs", Sound + char(ftString) + std::string(5, '\0')));
  EXPECT_EQ(Describe(*T), "store|F X 1 0|I ByCode Code 2  ");
}
