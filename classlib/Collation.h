// Collation.h: the engine's text order.
//
// Index pages store keys in this order, so it must be the same on every run, version and
// machine: it depends on fixed tables only, never on the process locale. Texts compare on four
// levels, each consulted only where all earlier levels tie over the whole texts:
//   1. the base letters: blanks and controls < punctuation and symbols < digits < letters,
//      letters by their base letter without diacritic or case (e, E, é and É tie here);
//      a text that is a prefix of the other at this level sorts first;
//   2. the case-folded characters (so E < É);
//   3. case: lower case before upper case (abc < ABC < abd);
//   4. the code units themselves.
// Ignoring case stops after level 2: two texts are then equal exactly when their case-folded
// forms are equal. The order is a strict weak order in both modes. Narrow text is read as
// Windows-1252 and ordered like the same text in UTF-16.
//
// Threads: pure functions over tables built before main.
#pragma once

#include <cstdint>
#include <string_view>

#include "classlib/Strings.h"

namespace tolvan {

// Negative, zero or positive as A sorts before, with or after B.
int CompareAnsi(std::string_view A, std::string_view B, bool IgnoreCase);
int CompareWide(std::u16string_view A, std::u16string_view B, bool IgnoreCase);

inline int AnsiCompareStr(std::string_view A, std::string_view B) { return CompareAnsi(A, B, false); }
inline int AnsiCompareText(std::string_view A, std::string_view B) { return CompareAnsi(A, B, true); }
inline int WideCompareStr(std::u16string_view A, std::u16string_view B) { return CompareWide(A, B, false); }
inline int WideCompareText(std::u16string_view A, std::u16string_view B) { return CompareWide(A, B, true); }

// The level-1 weights of the 256 narrow characters, fixed for the life of the process. Where two
// texts first differ in characters of different weights, the lower weight's text sorts first.
const uint32_t* AnsiBaseWeights();

// Single characters equal under the collation ignoring case (their folded forms are equal).
bool AnsiCharsEqualIgnoreCase(char A, char B);
bool WideCharsEqualIgnoreCase(char16_t A, char16_t B);

// The bounds of a run of texts that an index over this order keeps together: every text whose
// first characters have, one for one, the level-1 weights of Prefix's characters. Low sorts at or
// before each of them and High after each of them, ignoring case or not. The bounds are made of
// characters a text of the column can hold: Windows-1252 for narrow columns, any code unit but 0
// for wide ones, so they can be written into the column as they are. Prefix is cut before its
// first character whose weight no such character has (no text of the column goes on from there).
// HasHigh is false when no text sorts after the run (its weights are the highest there are).
// False, with no bounds, when nothing of Prefix remains.
bool AnsiPrefixBounds(std::u16string_view Prefix, AnsiString& Low, AnsiString& High, bool& HasHigh);
bool WidePrefixBounds(std::u16string_view Prefix, WideString& Low, WideString& High, bool& HasHigh);

namespace detail {
struct TCollationRun {
  uint16_t Start;
  uint8_t Group;
};
} // namespace detail

} // namespace tolvan
