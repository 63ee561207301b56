// TolvanNameHash.h: hashing names the way the operators compare them.
//
// Names of fields and columns are equal when AnsiSameText holds them equal. AnsiTextHash hashes
// a name's upper-cased form without making it, so an unordered container of names (or of views
// of names) needs no upper-cased copy per name; TAnsiTextHasher and TAnsiTextEqual are the
// container's hash and equality, and take views, so a container keyed by AnsiString is searched
// without making a key.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "classlib/Strings.h"

namespace tolvan {

// Texts AnsiSameText holds equal hash alike.
uint64_t AnsiTextHash(std::string_view S) noexcept;

struct TAnsiTextHasher {
  using is_transparent = void;
  size_t operator()(std::string_view S) const noexcept { return size_t(AnsiTextHash(S)); }
};

struct TAnsiTextEqual {
  using is_transparent = void;
  bool operator()(std::string_view A, std::string_view B) const noexcept {
    return AnsiSameText(A, B);
  }
};

} // namespace tolvan
