// Eight bytes tested at once, for the scans of text that every result goes
// through (UTF-8 checks, the cut, JSON escapes).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace voice_input::word_bits {

inline constexpr std::uint64_t kEachByte = 0x0101010101010101;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080;

// The eight bytes at `p` as one word, the first in the lowest bits.
inline std::uint64_t load(const void* p) {
  std::uint64_t w = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&w, p, sizeof w);
  } else {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < 8; ++i) w |= std::uint64_t{bytes[i]} << (8 * i);
  }
  return w;
}

// Whether any of the eight bytes of `w` is zero.
constexpr bool anyZeroByte(std::uint64_t w) { return ((w - kEachByte) & ~w & kHighBits) != 0; }

// Whether any of the eight bytes of `w` is below `n` (at most 0x80).
constexpr bool anyByteBelow(std::uint64_t w, std::uint8_t n) {
  return ((w - kEachByte * n) & ~w & kHighBits) != 0;
}

}  // namespace voice_input::word_bits
