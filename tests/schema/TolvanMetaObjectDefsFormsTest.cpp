// The stored forms of every definition kind and collection block: short streams at every length,
// damaged lengths and counts, and random round trips.
#include "schema/TolvanMetaObjectDefs.h"
#include "tests/schema/SchemaTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "foundation/TolvanExcept.h"

using namespace tolvan;
using namespace tolvan::test;

namespace {

// One stored form: the object that writes it, a fresh reader, and its element table.
struct TGolden {
  // Name is only used to label failures, through SCOPED_TRACE and the stream operators on
  // expectations.
  std::string Name;
  // Save writes the one captured object each time it is called, so every test that calls it gets
  // the same bytes.
  std::function<void(TStream&)> Save;
  // Load builds a new default object on each call, so a read that failed at one cut leaves nothing
  // behind for the next cut.
  std::function<void(TStream&)> Load;
  // Each entry gives a width, a write code, a read code, and whether it is a length, prefix or
  // count that the damage test overwrites. The entries follow the form in order.
  TElements Elements;
};

template <class T> TGolden Golden(std::string Name, std::shared_ptr<T> Object, TElements Elements) {
  // The object is captured by shared_ptr, so it lives as long as the TGolden after Goldens
  // returns.
  return {std::move(Name), [Object](TStream& S) { Object->SaveToStream(S); },
          [](TStream& S) {
            T Fresh;
            Fresh.LoadFromStream(S);
          },
          std::move(Elements)};
}

// --- definitions and their element tables -------------------------------------------------------

TElements FieldHead(std::string_view Name) {
  // Every field form starts with the common head for its name, then two single bytes and a flagged
  // 4-byte element, before the type's own tail.
  return BaseElements(Name) +
         TElements{{1, 10170, 10187}, {1, 10171, 10188}, {4, 10172, 10189, true}};
}

// An Integer column with a default.
void FillIntegerField(TTolvanFieldDef& F) {
  F.SetName("ID");
  F.SetObjectID(5);
  F.SetType(tftInteger, 0);
  F.DefaultValue().SetAsInteger(7);
}
TElements IntegerFieldElements() {
  TTolvanFieldDef F;
  FillIntegerField(F);
  // The default value's elements come from ValueElements on an identically filled definition, so
  // this table follows whatever form that value writes.
  return FieldHead("ID") + ValueElements(F.DefaultValue());
}

void FillBlobField(TTolvanFieldDef& F) {
  F.SetName("B");
  F.SetObjectID(7);
  F.SetType(tftMemo, 0);
  F.SetBlobCompressionAlgorithm(caBZip);
  F.SetBlobCompressionMode(9);
}
TElements BlobFieldElements() {
  // After the head, the memo field adds five elements of 1, 1, 4, 1 and 1 bytes, 8 bytes in all.
  return FieldHead("B") + TElements{{1, 10175, 10192},
                                    {1, 10176, 10193},
                                    {4, 10177, 10194},
                                    {1, 10179, 10183},
                                    {1, 10180, 10184}};
}

void FillAutoincField(TTolvanFieldDef& F) {
  F.SetName("N");
  F.SetObjectID(2);
  F.SetType(tftAutoIncInteger, 0);
  F.SetSequenceID(3);
}
TElements AutoincFieldElements() {
  // The autoincrement tail is a 4-byte element, four 8-byte elements and one byte: 4 + 32 + 1 = 37
  // bytes after the head.
  return FieldHead("N") + TElements{{4, 10178, 10195}, {8, 10685, 10690}, {8, 10686, 10691},
                                    {8, 10687, 10692}, {8, 10688, 10693}, {1, 10689, 10694}};
}

TElements SequenceElements(std::string_view Name) {
  // A sequence has the same shape but starts with one byte instead of four: 1 + 32 + 1 = 34 bytes
  // after its head.
  return BaseElements(Name) + TElements{{1, 10206, 10212}, {8, 10207, 10213}, {8, 10208, 10214},
                                        {8, 10209, 10215}, {8, 10210, 10216}, {1, 10211, 10217}};
}

void FillPrimaryIndex(TTolvanIndexDef& I) {
  I.SetName("PK");
  I.SetObjectID(4);
  // No columns are set here, so this index's form in the index block ends with IndexHead("PK").
  I.SetUnique(1);
  I.SetPrimary(1);
}

// Columns of 7, 7 and 6 bytes. Until the stream holds 4 bytes per column after the root page
// number, the count itself is refused: through the name of the second column.
void FillColumnsIndex(TTolvanIndexDef& I) {
  I.SetName("IX");
  I.SetObjectID(6);
  I.SetRootPageNo(12);
  I.SetColumnCount(3);
  I.Columns(0).SetName("NAME");
  I.Columns(1).SetName("CITY");
  I.Columns(1).SetDescending(1);
  I.Columns(2).SetName("ZIP");
  I.Columns(2).SetCaseInsensitive(1);
}
TElements IndexHead(std::string_view Name) {
  // The head ends with two 4-byte elements. The first is the flagged count, whose read code 10352
  // the early column elements share.
  return BaseElements(Name) + TElements{{1, 10344, 10349},
                                        {1, 10345, 10350},
                                        {1, 10346, 10351},
                                        {4, 10347, 10352, true},
                                        {4, 10348, 10353}};
}
TElements ColumnsIndexElements() {
  // Worked through: NAME takes 1 + 4 + 1 + 1 = 7 bytes. The second column's prefix and four name
  // bytes reach 7 + 5 = 12 = 3 × 4. So every cut before that raises 10352, and later elements have
  // their own codes. ZIP has 3 name bytes, which gives 6.
  return IndexHead("IX") +
         TElements{{1, 10354, 10352, true}, {4, 10355, 10352},       {1, 10356, 10352},
                   {1, 10357, 10352},       {1, 10354, 10352, true}, {4, 10355, 10352},
                   {1, 10356, 10360},       {1, 10357, 10361},       {1, 10354, 10358, true},
                   {3, 10355, 10359},       {1, 10356, 10360},       {1, 10357, 10361}};
}

// A byte-prefixed short string: the prefix, the inner length byte, the name bytes.
TElements BytePrefixed(std::string_view Name, int32_t Write, int32_t Read) {
  // Both the prefix and the inner length byte are flagged, so the damage test overwrites each. An
  // empty name leaves only these two bytes.
  TElements E{{1, Write, Read, true}, {1, Write + 1, Read + 1, true}};
  if (!Name.empty())
    E.push_back({int32_t(Name.size()), Write + 1, Read + 1});
  return E;
}

void FillNotNull(TTolvanConstraintDefNotNull& N) {
  N.SetName("NN");
  N.Column() = TTolvanObjectRef("ID", 3);
}
TElements NotNullElements() {
  // Only the last of the three strings holds a name, "ID". The first two are empty and take two
  // bytes each.
  return BaseElements("NN") + TElements{{4, 10240, 10249}, {4, 10241, 10250}, {4, 10242, 10251}} +
         BytePrefixed("", 10243, 10252) + BytePrefixed("", 10245, 10254) +
         BytePrefixed("ID", 10247, 10256);
}

void FillCheck(TTolvanConstraintDefCheck& C) {
  C.SetName("C");
  C.SetObjectID(6);
  C.Column() = TTolvanObjectRef("Q", 2);
  C.CheckMinValue().SetAsString("lo");
}
TElements CheckElements() {
  // A filled object is built so that the maximum value, left at its default, adds whatever its own
  // form is.
  TTolvanConstraintDefCheck C;
  FillCheck(C);
  return BaseElements("C") + TElements{{4, 10227, 10230}, {4, 10228, 10231}, {4, 10229, 10232}} +
         BytePrefixed("", 10221, 10233) + BytePrefixed("", 10223, 10235) +
         BytePrefixed("Q", 10225, 10237) + ValueElements(C.CheckMinValue()) +
         ValueElements(C.CheckMaxValue());
}

// An Int32-prefixed short string.
TElements Int32PrefixedShort(std::string_view Name, int32_t PrefixWrite, int32_t PrefixRead,
                             int32_t BytesWrite, int32_t BytesRead) {
  // The name bytes keep the inner length byte's codes rather than moving to the next code as
  // BytePrefixed does.
  TElements E{{4, PrefixWrite, PrefixRead, true}, {1, BytesWrite, BytesRead, true}};
  if (!Name.empty())
    E.push_back({int32_t(Name.size()), BytesWrite, BytesRead});
  return E;
}

void FillUnique(TTolvanConstraintDefUnique& U) {
  U.SetName("U");
  U.SetObjectID(8);
  U.Index() = TTolvanObjectRef("IX", 4);
  U.Columns().emplace_back("ID", 3);
  U.Columns().emplace_back("", 5);
}
TElements UniqueElements() {
  // After the three strings come the flagged column count and then, for each column, a 4-byte
  // element and its name. The columns "ID" and "" give the last two tails.
  return BaseElements("U") + TElements{{4, 30313, 30303}, {4, 30314, 30304}, {4, 30318, 30317}} +
         Int32PrefixedShort("", 30315, 30305, 30316, 30306) +
         Int32PrefixedShort("", 30317, 30307, 30318, 30308) +
         Int32PrefixedShort("IX", 30400, 30396, 30401, 30398) +
         TElements{{4, 30394, 30309, true}, {4, 30395, 30310}} +
         Int32PrefixedShort("ID", 30397, 30311, 30399, 30312) + TElements{{4, 30395, 30310}} +
         Int32PrefixedShort("", 30397, 30311, 30399, 30312);
}

// Int32-prefixed characters.
TElements Int32PrefixedChars(std::string_view Name, int32_t Write, int32_t Read) {
  // A single flagged 4-byte length comes before the characters, which take the next write and read
  // codes.
  TElements E{{4, Write, Read, true}};
  if (!Name.empty())
    E.push_back({int32_t(Name.size()), Write + 1, Read + 1});
  return E;
}

void FillForeignKey(TTolvanConstraintDefForeignKeyAction& F) {
  F.SetName("FK");
  F.SetObjectID(9);
  F.Table() = TTolvanObjectRef("T", 1);
  F.Partner() = TTolvanObjectRef("P", 12);
  F.SetOnDelete(tfaCascade);
  F.Columns().emplace_back("ID", 3);
}
TElements ForeignKeyElements() {
  // Table and partner are each an int32-prefixed name followed by a 4-byte element. The column
  // list, behind its flagged count, closes the form.
  return BaseElements("FK") + Int32PrefixedChars("T", 11408, 11398) + TElements{{4, 11410, 11400}} +
         Int32PrefixedChars("P", 11436, 11439) +
         TElements{{4, 11438, 11441}, {1, 11412, 11402},       {1, 11413, 11403},
                   {1, 11411, 11401}, {4, 11414, 11404, true}, {4, 11415, 11405}} +
         Int32PrefixedChars("ID", 11416, 11406);
}

template <class T, class F> std::shared_ptr<T> Made(F Fill) {
  // Fill runs before the object is returned, so Golden captures an object that is already filled.
  auto D = std::make_shared<T>();
  Fill(*D);
  return D;
}

// Each collection block opens with this flagged 4-byte count.
TElements Count() { return {{4, 10158, 10159, true}}; }
// In the constraint block each constraint is preceded by this byte, which is read under code
// 10220.
TElements TypeByte() { return {{1, 10219, 10220}}; }

std::vector<TGolden> Goldens() {
  std::vector<TGolden> G;
  G.push_back(
      Golden("integer field", Made<TTolvanFieldDef>(FillIntegerField), IntegerFieldElements()));
  G.push_back(Golden("memo field", Made<TTolvanFieldDef>(FillBlobField), BlobFieldElements()));
  G.push_back(
      Golden("autoinc field", Made<TTolvanFieldDef>(FillAutoincField), AutoincFieldElements()));
  auto Sequence = std::make_shared<TTolvanSequenceDef>();
  Sequence->SetName("S_A");
  G.push_back(Golden("sequence", Sequence, SequenceElements("S_A")));
  G.push_back(Golden("index", Made<TTolvanIndexDef>(FillColumnsIndex), ColumnsIndexElements()));
  G.push_back(
      Golden("not null", Made<TTolvanConstraintDefNotNull>(FillNotNull), NotNullElements()));
  G.push_back(Golden("check", Made<TTolvanConstraintDefCheck>(FillCheck), CheckElements()));
  G.push_back(Golden("unique", Made<TTolvanConstraintDefUnique>(FillUnique), UniqueElements()));
  // Primary and unique are filled alike and expected to share one element table. Foreign key and
  // action do the same below.
  G.push_back(Golden("primary", Made<TTolvanConstraintDefPrimary>(FillUnique), UniqueElements()));
  G.push_back(Golden("foreign key", Made<TTolvanConstraintDefForeignKey>(FillForeignKey),
                     ForeignKeyElements()));
  G.push_back(Golden("action", Made<TTolvanConstraintDefForeignKeyAction>(FillForeignKey),
                     ForeignKeyElements()));

  auto Fields = std::make_shared<TTolvanFieldDefs>();
  FillIntegerField(Fields->AddNew());
  FillBlobField(Fields->AddNew());
  FillAutoincField(Fields->AddNew());
  // A block's form is its count followed by each item's form, in the order the items were added.
  G.push_back(
      Golden("field block", Fields,
             Count() + IntegerFieldElements() + BlobFieldElements() + AutoincFieldElements()));

  auto Indexes = std::make_shared<TTolvanIndexDefs>();
  FillPrimaryIndex(Indexes->AddNew());
  FillColumnsIndex(Indexes->AddNew());
  // PK has no columns, so it adds only its head.
  G.push_back(Golden("index block", Indexes, Count() + IndexHead("PK") + ColumnsIndexElements()));

  auto Constraints = std::make_shared<TTolvanConstraintDefs>();
  FillUnique(Constraints->AddPrimary());
  FillForeignKey(Constraints->AddForeignKey());
  FillUnique(Constraints->AddUnique());
  FillNotNull(Constraints->AddNotNull());
  FillCheck(Constraints->AddCheck());
  FillForeignKey(Constraints->AddForeignKeyAction());
  // Six constraints, each preceded by its type byte, in the order they were added.
  G.push_back(Golden("constraint block", Constraints,
                     Count() + TypeByte() + UniqueElements() + TypeByte() + ForeignKeyElements() +
                         TypeByte() + UniqueElements() + TypeByte() + NotNullElements() +
                         TypeByte() + CheckElements() + TypeByte() + ForeignKeyElements()));

  auto Empty = std::make_shared<TTolvanFieldDefs>();
  // An empty block is its 4-byte count alone.
  G.push_back(Golden("empty block", Empty, Count()));
  return G;
}

TBytes FormOf(const TGolden& G) {
  // The form is produced by a fresh Save each time it is asked for.
  TVectorStream S;
  G.Save(S);
  return S.Data;
}

// Every read code of the definition forms, the value form's size and type codes included.
std::set<int32_t> AllReadCodes() {
  // These are the codes that no range below covers. The cut test checks the difference in both
  // directions, so this set must match the codes raised exactly.
  std::set<int32_t> Codes = {10159, 10166, 10167, 10169, 10187, 10188, 10189, 10192,
                             10193, 10194, 10195, 10183, 10184, 10185, 10220};
  const auto Range = [&](int32_t From, int32_t To) {
    for (int32_t C = From; C <= To; ++C)
      Codes.insert(C);
  };
  Range(10690, 10694);
  Range(10212, 10217);
  Range(10349, 10353);
  Range(10358, 10361);
  Range(10249, 10257);
  Range(10230, 10238);
  Range(30303, 30312);
  Codes.insert({30317, 30396, 30398});
  Range(11398, 11407);
  Range(11439, 11441);
  return Codes;
}

// --- the loops ----------------------------------------------------------------------------------

TEST(DefinitionForms, ElementTablesDescribeTheWholeForm) {
  // Equal totals mean that ElementAt finds an element for every offset below the form's size.
  for (const TGolden& G : Goldens())
    EXPECT_EQ(int64_t(FormOf(G).size()), TotalWidth(G.Elements)) << G.Name;
}

// Reading the first L bytes of a form fails with the read code of the element that the cut
// falls in, for every L short of the whole form; the whole form reads back to the same bytes.
TEST(DefinitionForms, EveryCutRaisesTheCodeOfTheElementItFallsIn) {
  std::set<int32_t> Seen;
  for (const TGolden& G : Goldens()) {
    SCOPED_TRACE(G.Name);
    const TBytes Form = FormOf(G);
    // L = 0 falls in the first element, and L stops one byte short of the whole form.
    for (size_t L = 0; L < Form.size(); ++L) {
      TVectorStream S(TBytes(Form.begin(), Form.begin() + L));
      const int32_t Want = ElementAt(G.Elements, int64_t(L)).ReadCode;
      const ETolvanException E = Raised([&] { G.Load(S); });
      EXPECT_EQ(E.NativeError(), Want) << "cut at " << L;
      // rfind at position 0 can only match at the start, so this checks the message prefix.
      EXPECT_EQ(E.Message().rfind("Cannot read from stream.", 0), 0u) << E.Message();
      Seen.insert(E.NativeError());
    }
    TVectorStream Whole(Form);
    G.Load(Whole);
    // Ending exactly at the size shows that Load consumes the whole form and nothing past it.
    EXPECT_EQ(Whole.Pos, int64_t(Form.size()));
  }
  // Missing lists expected codes that no cut raised. Extra lists raised codes that are not in the
  // expected set.
  std::string Missing, Extra;
  for (int32_t C : AllReadCodes())
    if (!Seen.count(C))
      Missing += " " + std::to_string(C);
  for (int32_t C : Seen)
    if (!AllReadCodes().count(C))
      Extra += " " + std::to_string(C);
  EXPECT_EQ(Missing, "");
  EXPECT_EQ(Extra, "");
}

// A stream that takes only L bytes fails with the write code of the element at L.
TEST(DefinitionForms, EveryShortWriteRaisesTheCodeOfTheElementItFallsIn) {
  for (const TGolden& G : Goldens()) {
    SCOPED_TRACE(G.Name);
    const TBytes Form = FormOf(G);
    for (size_t L = 0; L < Form.size(); ++L) {
      TVectorStream S;
      // The stream accepts only L bytes, so the element that would cross the limit must raise its
      // write code.
      S.WriteLimit = int64_t(L);
      const ETolvanException E = Raised([&] { G.Save(S); });
      EXPECT_EQ(E.NativeError(), ElementAt(G.Elements, int64_t(L)).WriteCode) << "limit " << L;
      EXPECT_EQ(E.Message().rfind("Cannot write to stream.", 0), 0u) << E.Message();
    }
  }
}

// Every length, prefix and count replaced by values no writer produces: the reader either
// reads something it can write again or fails with a clean exception.
TEST(DefinitionForms, DamagedLengthsAndCountsFailCleanly) {
  // The values cover zero, small values, the sign edge and the extremes of a byte.
  const uint8_t ByteValues[] = {0x00, 0x01, 0x02, 0x7F, 0x80, 0xFE, 0xFF};
  const int32_t IntValues[] = {0, 1, 2, -1, -2, INT32_MIN, INT32_MAX, 255, 256, 257, 0x01000000};
  int Refused = 0, Tried = 0;
  for (const TGolden& G : Goldens()) {
    SCOPED_TRACE(G.Name);
    const TBytes Form = FormOf(G);
    int64_t Offset = 0;
    for (const TElement& E : G.Elements) {
      if (E.Length) {
        std::vector<TBytes> Damaged;
        if (E.Width == 1) {
          for (uint8_t V : ByteValues)
            Damaged.push_back(TBytes{V});
        } else {
          for (int32_t V : IntValues)
            Damaged.push_back(
                TBytes{uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(uint32_t(V) >> 24)});
        }
        for (const TBytes& Value : Damaged) {
          TBytes Bytes = Form;
          std::copy(Value.begin(), Value.end(), Bytes.begin() + Offset);
          // A value equal to the stored one, such as 1 over a length of 1, leaves the form
          // unchanged and is not counted.
          if (Bytes == Form)
            continue;
          ++Tried;
          TVectorStream S(Bytes);
          try {
            G.Load(S);
          } catch (const Exception&) {
            ++Refused;
          }
        }
      }
      // Offset advances for every element, flagged or not, so it always points at the element's
      // first byte.
      Offset += E.Width;
    }
  }
  // Most damage is caught; what is not read something whole (a shorter name, say).
  EXPECT_GT(Refused, Tried * 3 / 4) << Refused << " of " << Tried;
}

// --- random round trips -------------------------------------------------------------------------

template <class T> void ExpectRoundTrip(const T& Defs) {
  // The round trip needs equal definitions and identical bytes from both the reloaded copy and the
  // Assign copy.
  const TBytes Form = Saved(Defs);
  T Back;
  LoadAll(Back, Form);
  ExpectSameDefs(Defs, Back);
  EXPECT_EQ(Saved(Back), Form);
  T Copy;
  Copy.Assign(Defs);
  ExpectSameDefs(Defs, Copy);
  EXPECT_EQ(Saved(Copy), Form);
}

TEST(DefinitionForms, RandomDefinitionsRoundTrip) {
  // A fixed seed builds the same definitions on every run, so a failing round repeats.
  TRandomDefs R(20240611);
  for (int Round = 0; Round < 150; ++Round) {
    SCOPED_TRACE("round " + std::to_string(Round));
    TTolvanFieldDefs Fields;
    TTolvanIndexDefs Indexes;
    TTolvanConstraintDefs Constraints;
    // N can be 0, so empty collections are round-tripped too.
    const int32_t N = R.Int(0, 8);
    for (int32_t I = 0; I < N; ++I) {
      auto F = R.Field();
      // Names are unique within a collection, and stay within what a form holds.
      F->SetName(F->Name().substr(0, 250) + "#" + std::to_string(I));
      Fields.Add(std::move(F));
      auto X = R.Index();
      X->SetName(X->Name().substr(0, 250) + "#" + std::to_string(I));
      Indexes.Add(std::move(X));
      // This adds one random constraint to the collection per iteration.
      R.Constraint(Constraints);
    }
    ExpectRoundTrip(Fields);
    ExpectRoundTrip(Indexes);
    ExpectRoundTrip(Constraints);

    auto S = R.Sequence();
    TTolvanSequenceDef Back;
    // A sequence stands alone, so it is saved, loaded and compared by itself.
    LoadAll(Back, Saved(*S));
    ExpectSameDef(*S, Back);
    EXPECT_EQ(Saved(Back), Saved(*S));
  }
  // Every field type occurs.
  std::set<int> Types;
  // A separate generator keeps this check independent of the draws used by the rounds above.
  TRandomDefs T(1);
  for (int I = 0; I < 2000; ++I)
    Types.insert(T.Field()->FieldType());
  // The set holds distinct types, so its size equals the count only if every field type was drawn
  // at least once in 2000 tries.
  EXPECT_EQ(Types.size(), size_t(TolvanFieldTypeCount));
}

} // namespace
