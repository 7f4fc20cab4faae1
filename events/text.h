// User-perceived characters: every length limit of the program counts
// extended grapheme clusters, never bytes or code points.
//
// All functions are pure and thread-safe. Input is expected to be valid UTF-8
// (see `repairUtf8`); on invalid input they still terminate and never read out
// of bounds, counting each bad byte as one character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace voice_input::text {

// Whether `s` is well-formed UTF-8 (no overlongs, surrogates or code points
// past U+10FFFF).
bool isValidUtf8(std::string_view s);

// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD. Returns the
// input unchanged (one copy) when it is already valid.
std::string repairUtf8(std::string_view s);

// The first `n` extended grapheme clusters of `s` (all of `s` when it has
// fewer). Reads at most one code point past the cut.
std::string_view firstCharacters(std::string_view s, std::size_t n);

// Whether `codePoint` is trimmed: general category Z, tab, U+000A to U+000D,
// or U+0085.
bool isTrimmedSpace(char32_t codePoint);

// `s` without trimmed spaces at either end.
std::string_view trimWhitespace(std::string_view s);

}  // namespace voice_input::text
