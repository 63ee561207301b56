#include "classlib/Collation.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <vector>

namespace tolvan {

namespace detail {
extern const TCollationRun CollationRuns[];
extern const int CollationRunsCount;
extern const TWideCasePair CollationBases[];
extern const int CollationBasesCount;
} // namespace detail

namespace {

// Level 1 weight: class in the high half, base letter in the low half.
// Level 2 weight: the case-folded unit. Level 3: 0 for a lower-case unit, 1 otherwise.
struct TWeights {
  std::array<uint32_t, 65536> Primary;
  std::array<uint32_t, 256> AnsiPrimary;
  std::array<char16_t, 256> AnsiFolded;
  std::array<uint8_t, 256> AnsiCase;

  TWeights() {
    std::array<uint8_t, 65536> Group{};
    for (int R = 0; R < detail::CollationRunsCount; ++R) {
      int End = R + 1 < detail::CollationRunsCount ? detail::CollationRuns[R + 1].Start : 65536;
      for (int C = detail::CollationRuns[R].Start; C < End; ++C)
        Group[C] = detail::CollationRuns[R].Group;
    }
    std::array<char16_t, 65536> Base;
    for (int C = 0; C < 65536; ++C)
      Base[C] = static_cast<char16_t>(C);
    for (int I = 0; I < detail::CollationBasesCount; ++I)
      Base[detail::CollationBases[I].From] = detail::CollationBases[I].To;
    for (int C = 0; C < 65536; ++C) {
      char16_t B = Base[WideUpperChar(static_cast<char16_t>(C))];
      B = WideUpperChar(B);
      Primary[C] = (static_cast<uint32_t>(Group[B]) << 16) | B;
    }
    for (int C = 0; C < 256; ++C) {
      char16_t W = AnsiCharToWide(static_cast<unsigned char>(C));
      AnsiPrimary[C] = Primary[W];
      AnsiFolded[C] = WideUpperChar(W);
      AnsiCase[C] = WideUpperChar(W) != W ? 0 : 1;
    }
  }
};

const TWeights& Weights() {
  static const TWeights W;
  return W;
}

[[maybe_unused]] const TWeights& WeightsAtStart = Weights();

inline int Sign(int64_t D) { return (D > 0) - (D < 0); }

// One pass: level 1 decides at its first difference; the first differences of the lower levels
// are remembered on the way in case level 1 ties over the whole texts.
template <class Ch, class P1, class P2, class P3, class P4>
int CompareLevels(const Ch* A, size_t NA, const Ch* B, size_t NB, bool IgnoreCase, P1 L1, P2 L2,
                  P3 L3, P4 L4) {
  size_t N = NA < NB ? NA : NB;
  int D2 = 0, D3 = 0, D4 = 0;
  for (size_t I = 0; I < N; ++I) {
    Ch X = A[I], Y = B[I];
    if (X == Y)
      continue;
    uint32_t WX = L1(X), WY = L1(Y);
    if (WX != WY)
      return WX < WY ? -1 : 1;
    if (!D2)
      D2 = Sign(int64_t(L2(X)) - int64_t(L2(Y)));
    if (!D3)
      D3 = Sign(int64_t(L3(X)) - int64_t(L3(Y)));
    if (!D4)
      D4 = Sign(int64_t(L4(X)) - int64_t(L4(Y)));
  }
  if (NA != NB)
    return NA < NB ? -1 : 1;
  if (D2 || IgnoreCase)
    return D2;
  return D3 ? D3 : D4;
}

// The level-1 weights the characters of an alphabet have, ascending, each with its least
// character by the lower levels (folded form, then case, then code unit): a text made of least
// characters sorts at or before every text of the same weights in either case mode.
struct TWeightEntry {
  uint32_t Weight;
  char16_t Least; // a narrow alphabet's byte, or a wide one's code unit
};

std::vector<TWeightEntry> BuildAlphabet(bool Narrow) {
  const TWeights& W = Weights();
  struct TCandidate {
    uint32_t Weight;
    char16_t Folded;
    uint8_t Case;
    char16_t Unit, Char;
  };
  std::vector<TCandidate> All;
  const int Last = Narrow ? 255 : 65535;
  // 0 ends a text, so no text holds it.
  for (int C = 1; C <= Last; ++C) {
    const char16_t U = Narrow ? AnsiCharToWide(static_cast<unsigned char>(C)) : char16_t(C);
    const char16_t Folded = WideUpperChar(U);
    All.push_back({W.Primary[U], Folded, uint8_t(Folded != U ? 0 : 1), U, char16_t(C)});
  }
  std::sort(All.begin(), All.end(), [](const TCandidate& A, const TCandidate& B) {
    return std::tie(A.Weight, A.Folded, A.Case, A.Unit) <
           std::tie(B.Weight, B.Folded, B.Case, B.Unit);
  });
  std::vector<TWeightEntry> Alphabet;
  for (const TCandidate& C : All)
    if (Alphabet.empty() || Alphabet.back().Weight != C.Weight)
      Alphabet.push_back({C.Weight, C.Char});
  return Alphabet;
}

template <class Str>
bool PrefixBounds(const std::vector<TWeightEntry>& Alphabet, std::u16string_view Prefix, Str& Low,
                  Str& High, bool& HasHigh) {
  using Ch = typename Str::value_type;
  const TWeights& W = Weights();
  Low.clear();
  High.clear();
  HasHigh = false;
  // Where each character's weight stands in the alphabet.
  std::vector<size_t> Slots;
  for (char16_t C : Prefix) {
    const uint32_t Weight = W.Primary[C];
    const auto It =
        std::lower_bound(Alphabet.begin(), Alphabet.end(), Weight,
                         [](const TWeightEntry& E, uint32_t Wt) { return E.Weight < Wt; });
    if (It == Alphabet.end() || It->Weight != Weight)
      break;
    Slots.push_back(size_t(It - Alphabet.begin()));
    Low.push_back(static_cast<Ch>(It->Least));
  }
  if (Slots.empty())
    return false;
  // The run ends where the last character that has a next weight takes it.
  for (size_t I = Slots.size(); I-- > 0;) {
    if (Slots[I] + 1 < Alphabet.size()) {
      High.assign(Low, 0, I);
      High.push_back(static_cast<Ch>(Alphabet[Slots[I] + 1].Least));
      HasHigh = true;
      break;
    }
  }
  return true;
}

} // namespace

bool AnsiPrefixBounds(std::u16string_view Prefix, AnsiString& Low, AnsiString& High,
                      bool& HasHigh) {
  static const std::vector<TWeightEntry> Alphabet = BuildAlphabet(true);
  return PrefixBounds(Alphabet, Prefix, Low, High, HasHigh);
}

bool WidePrefixBounds(std::u16string_view Prefix, WideString& Low, WideString& High,
                      bool& HasHigh) {
  static const std::vector<TWeightEntry> Alphabet = BuildAlphabet(false);
  return PrefixBounds(Alphabet, Prefix, Low, High, HasHigh);
}

int CompareAnsi(std::string_view A, std::string_view B, bool IgnoreCase) {
  const TWeights& W = Weights();
  auto U = [](char C) { return static_cast<unsigned char>(C); };
  return CompareLevels(
      A.data(), A.size(), B.data(), B.size(), IgnoreCase, [&](char C) { return W.AnsiPrimary[U(C)]; },
      [&](char C) { return W.AnsiFolded[U(C)]; }, [&](char C) { return W.AnsiCase[U(C)]; },
      [&](char C) { return AnsiCharToWide(U(C)); });
}

int CompareWide(std::u16string_view A, std::u16string_view B, bool IgnoreCase) {
  const TWeights& W = Weights();
  return CompareLevels(
      A.data(), A.size(), B.data(), B.size(), IgnoreCase, [&](char16_t C) { return W.Primary[C]; },
      [](char16_t C) { return WideUpperChar(C); },
      [](char16_t C) { return WideUpperChar(C) != C ? 0 : 1; }, [](char16_t C) { return C; });
}

const uint32_t* AnsiBaseWeights() { return Weights().AnsiPrimary.data(); }

bool AnsiCharsEqualIgnoreCase(char A, char B) {
  const TWeights& W = Weights();
  return W.AnsiFolded[static_cast<unsigned char>(A)] == W.AnsiFolded[static_cast<unsigned char>(B)];
}

bool WideCharsEqualIgnoreCase(char16_t A, char16_t B) { return WideUpperChar(A) == WideUpperChar(B); }

} // namespace tolvan
