#include "classlib/Collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace tolvan;

TEST(Collation, SortsMixedTextInTheDocumentedOrder) {
  // Blanks < punctuation < digits < letters; base letters first, then diacritics, then case.
  const std::vector<std::string> Want = {
      "",  " ", "!", "-a", "0", "10", "9", "a", "A", "ab", "aB", "Ab", "AB", "abc", "ABC", "abd",
      "e", "E", "\xE9", "\xC9", "ea", "\xE9" "b", "z", "\x9E", "\x8E"};
  std::vector<std::string> Got = Want;
  std::mt19937 Rng(7);
  std::shuffle(Got.begin(), Got.end(), Rng);
  std::sort(Got.begin(), Got.end(),
            [](const std::string& A, const std::string& B) { return AnsiCompareStr(A, B) < 0; });
  EXPECT_EQ(Got, Want);
}

TEST(Collation, IgnoringCaseEqualsExactlyTheFoldedForms) {
  EXPECT_EQ(AnsiCompareText("Hello", "hELLO"), 0);
  EXPECT_LT(AnsiCompareStr("hello", "Hello"), 0);
  EXPECT_NE(AnsiCompareText("e", "\xE9"), 0);
  EXPECT_EQ(AnsiCompareText("\xFF", "\x9F"), 0); // y with diaeresis in both cases
  EXPECT_EQ(WideCompareText(u"\u0436\u0416", u"\u0416\u0436"), 0);
  EXPECT_LT(WideCompareText(u"\u00E9a", u"Eb"), 0); // the accent only counts on a tie
  EXPECT_TRUE(AnsiCharsEqualIgnoreCase('\xE0', '\xC0'));
  EXPECT_FALSE(AnsiCharsEqualIgnoreCase('a', '\xE0'));
}

TEST(Collation, NarrowAndWideAgree) {
  std::mt19937 Rng(11);
  const std::string Alphabet = "aAbBeE\xE9\xC9\x9A\x8A\xDF 1-_zZ";
  for (int I = 0; I < 2000; ++I) {
    std::string A, B;
    for (int K = Rng() % 5; K > 0; --K)
      A += Alphabet[Rng() % Alphabet.size()];
    for (int K = Rng() % 5; K > 0; --K)
      B += Alphabet[Rng() % Alphabet.size()];
    for (bool Ic : {false, true})
      ASSERT_EQ(CompareAnsi(A, B, Ic), CompareWide(AnsiToWide(A), AnsiToWide(B), Ic)) << A << "|" << B;
  }
}

TEST(Collation, IsAStrictWeakOrderOnRandomText) {
  std::mt19937 Rng(3);
  const std::u16string Alphabet = u"aAeE\u00E9\u00C9\u00EA bB1!\u0436\u0416\u00DF";
  std::vector<std::u16string> Texts;
  for (int I = 0; I < 150; ++I) {
    std::u16string S;
    for (int K = Rng() % 4; K > 0; --K)
      S += Alphabet[Rng() % Alphabet.size()];
    Texts.push_back(S);
  }
  for (bool Ic : {false, true}) {
    auto Cmp = [Ic](const std::u16string& A, const std::u16string& B) { return CompareWide(A, B, Ic); };
    for (const auto& A : Texts)
      for (const auto& B : Texts) {
        int AB = Cmp(A, B);
        ASSERT_EQ(AB, -Cmp(B, A));
        if (Ic) {
          ASSERT_EQ(AB == 0, WideUpperCase(A) == WideUpperCase(B));
        } else {
          ASSERT_EQ(AB == 0, A == B);
        }
        for (const auto& C : Texts) {
          if (AB < 0 && Cmp(B, C) < 0) {
            ASSERT_LT(Cmp(A, C), 0);
          }
          if (AB == 0 && Cmp(B, C) == 0) {
            ASSERT_EQ(Cmp(A, C), 0);
          }
        }
      }
  }
}

// The first difference in characters of different base weights decides, whatever follows and
// in both modes; characters of equal weight leave it to the rest of the texts.
TEST(Collation, BaseWeightsDecideAtTheFirstDifference) {
  const uint32_t* W = AnsiBaseWeights();
  for (int A = 1; A < 256; ++A)
    for (int B = 1; B < 256; ++B) {
      const std::string TA = std::string("k") + char(A) + "zz", TB = std::string("k") + char(B) + "a";
      for (bool IgnoreCase : {false, true}) {
        const int R = CompareAnsi(TA, TB, IgnoreCase);
        if (W[A] != W[B])
          ASSERT_EQ(R < 0, W[A] < W[B]) << A << " " << B << " " << IgnoreCase;
        else
          ASSERT_GT(R, 0) << A << " " << B << " " << IgnoreCase; // "zz" after "a"
      }
    }
}

namespace {

// The narrow and the wide side of the prefix bounds, seen through one interface: texts of the
// alphabet as wide text, compared as the column's index compares them.
struct TNarrowSide {
  static std::u16string Units() {
    std::u16string U;
    for (int C = 1; C < 256; ++C)
      U += AnsiCharToWide(static_cast<unsigned char>(C));
    return U;
  }
  static int Compare(const std::u16string& A, const std::u16string& B, bool Ic) {
    return CompareAnsi(WideToAnsi(A), WideToAnsi(B), Ic);
  }
  static bool Bounds(std::u16string_view P, std::u16string& Low, std::u16string& High,
                     bool& HasHigh) {
    AnsiString L, H;
    const bool Made = AnsiPrefixBounds(P, L, H, HasHigh);
    Low = AnsiToWide(L);
    High = AnsiToWide(H);
    return Made;
  }
};

struct TWideSide {
  static std::u16string Units() {
    std::u16string U;
    for (int C = 1; C < 65536; ++C)
      U += char16_t(C);
    return U;
  }
  static int Compare(const std::u16string& A, const std::u16string& B, bool Ic) {
    return CompareWide(A, B, Ic);
  }
  static bool Bounds(std::u16string_view P, std::u16string& Low, std::u16string& High,
                     bool& HasHigh) {
    return WidePrefixBounds(P, Low, High, HasHigh);
  }
};

// Two characters of one level-1 weight, read off the order itself: with equal weights the
// following characters decide, with different ones the first pair decides both ways alike.
template <class Side> bool SameWeight(char16_t X, char16_t Y) {
  return Side::Compare({X, u'a'}, {Y, u'b'}, false) < 0 &&
         Side::Compare({X, u'b'}, {Y, u'a'}, false) > 0;
}

// Every text whose level-1 form starts with the prefix's lies in [Low, High), and every other
// text outside: the bounds enclose the run exactly, in both case modes.
template <class Side> void CheckPrefixBounds(uint32_t Seed) {
  std::mt19937 Rng(Seed);
  const std::u16string All = Side::Units();
  // The character of the highest weight, where the run has no end of its own.
  char16_t Top = All[0];
  for (char16_t C : All)
    if (Side::Compare({C, u'a'}, {Top, u'b'}, false) > 0)
      Top = C;
  std::u16string Pool =
      u"aAbB\u00E0\u00C0\u00E1eE\u00E9\u00C9\u00EA zZ09!-_%.,\u00DF\u0161\u0160\u00FF\u0178";
  Pool += Top;
  if (All.size() > 255) {
    Pool += u"\u0436\u0416\u03B1\u0391\uFFFD";
    Pool += char16_t(0xD800); // a lone surrogate is a unit like any other
  }
  // Pool characters grouped by weight, so a text can take any character of a prefix's weight.
  std::vector<std::u16string> Like(Pool.size());
  for (size_t I = 0; I < Pool.size(); ++I)
    for (char16_t C : Pool)
      if (SameWeight<Side>(Pool[I], C))
        Like[I] += C;
  for (int Round = 0; Round < 400; ++Round) {
    std::u16string P;
    std::vector<size_t> At;
    for (int K = 1 + int(Rng() % 4); K > 0; --K) {
      At.push_back(Rng() % Pool.size());
      P += Pool[At.back()];
    }
    if (Rng() % 8 == 0) {
      P = std::u16string(1 + Rng() % 3, Top);
      At.clear();
    }
    std::u16string Low, High;
    bool HasHigh = false;
    ASSERT_TRUE(Side::Bounds(P, Low, High, HasHigh));
    ASSERT_EQ(Low.size(), P.size());
    for (size_t I = 0; I < Low.size(); ++I)
      ASSERT_TRUE(SameWeight<Side>(Low[I], P[I]));
    bool AllTop = true;
    for (char16_t C : P)
      AllTop = AllTop && SameWeight<Side>(C, Top);
    ASSERT_EQ(HasHigh, !AllTop);
    for (int T = 0; T < 60; ++T) {
      std::u16string Text;
      if (Rng() % 2) {
        // P's weights with other characters of them, then anything.
        for (size_t I = 0; I < P.size(); ++I) {
          const std::u16string& Same =
              At.size() == P.size() ? Like[At[I]] : std::u16string(1, P[I]);
          Text += Same[Rng() % Same.size()];
        }
        if (Rng() % 3 == 0)
          Text.resize(Rng() % (Text.size() + 1));
      }
      for (int K = int(Rng() % 3); K > 0; --K)
        Text += Rng() % 4 ? Pool[Rng() % Pool.size()] : All[Rng() % All.size()];
      bool InRun = Text.size() >= P.size();
      for (size_t I = 0; InRun && I < P.size(); ++I)
        InRun = SameWeight<Side>(Text[I], P[I]);
      for (bool Ic : {false, true}) {
        const bool Inside =
            Side::Compare(Low, Text, Ic) <= 0 && (!HasHigh || Side::Compare(Text, High, Ic) < 0);
        ASSERT_EQ(Inside, InRun) << Round << " " << T << " " << Ic;
      }
    }
  }
}

} // namespace

TEST(Collation, PrefixBoundsEncloseExactlyTheTextsOfThePrefixsWeights) {
  CheckPrefixBounds<TNarrowSide>(21);
  CheckPrefixBounds<TWideSide>(22);
}

TEST(Collation, PrefixBoundsStopWhereTheColumnCannotFollow) {
  AnsiString Low, High;
  bool HasHigh = false;
  // A character outside Windows-1252 whose weight no narrow character has.
  ASSERT_TRUE(AnsiPrefixBounds(u"Ab\u0436c", Low, High, HasHigh));
  EXPECT_EQ(Low, "ab"); // the least characters of the weights: lower case, no diacritic
  EXPECT_TRUE(HasHigh);
  EXPECT_FALSE(AnsiPrefixBounds(u"\u0436", Low, High, HasHigh));
  EXPECT_FALSE(AnsiPrefixBounds(u"", Low, High, HasHigh));
  WideString WLow, WHigh;
  ASSERT_TRUE(WidePrefixBounds(u"\u0416a", WLow, WHigh, HasHigh));
  EXPECT_EQ(WLow, u"\u0436a");
}
