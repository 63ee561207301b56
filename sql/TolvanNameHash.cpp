#include "sql/TolvanNameHash.h"

#include <array>
#include <bit>

namespace tolvan {

namespace {

// AnsiUpperChar as a table, made once.
const std::array<uint8_t, 256>& UpperTable() noexcept {
  static const std::array<uint8_t, 256> Table = [] {
    std::array<uint8_t, 256> T{};
    for (int32_t C = 0; C < 256; ++C)
      T[size_t(C)] = static_cast<uint8_t>(AnsiUpperChar(static_cast<char>(C)));
    return T;
  }();
  return Table;
}

} // namespace

uint64_t AnsiTextHash(std::string_view S) noexcept {
  // The upper-cased bytes eight at a time, each word mixed in by a multiply and a rotation: a
  // long name costs about a cycle a byte, where a byte-at-a-time hash would cost four.
  const std::array<uint8_t, 256>& T = UpperTable();
  const size_t N = S.size();
  const auto* P = reinterpret_cast<const unsigned char*>(S.data());
  constexpr uint64_t K = 0x9E3779B97F4A7C15ull;
  uint64_t H = uint64_t(N) * K;
  size_t I = 0;
  for (; I + 8 <= N; I += 8) {
    uint64_t W = 0;
    for (size_t B = 0; B < 8; ++B)
      W |= uint64_t(T[P[I + B]]) << (8 * B);
    H = (std::rotl(H, 23) ^ W) * K;
  }
  uint64_t W = 0;
  for (size_t B = 0; I + B < N; ++B)
    W |= uint64_t(T[P[I + B]]) << (8 * B);
  H = (std::rotl(H, 23) ^ W) * K;
  return H ^ (H >> 29);
}

} // namespace tolvan
