#include "events/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "events/word_bits.h"

namespace voice_input::text {
namespace {

constexpr std::int32_t kInvalid = -1;
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

const utf8proc_uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const utf8proc_uint8_t*>(s.data());
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Length of the well-formed sequence at `p` (`size` >= 1 bytes left), with its
// code point, or 0 when it is ill-formed. The same rules as utf8proc's (no
// overlongs, surrogates or code points past U+10FFFF), inline: every result
// passes every code point through here several times. Reads only the bytes of
// this one sequence.
[[gnu::always_inline]] inline std::size_t decodeAt(const unsigned char* p, std::size_t size,
                                                   std::int32_t& codePoint) {
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) {
    if (size < 2 || !isContinuation(p[1])) return 0;
    codePoint = ((lead & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (lead < 0xF0) {
    if (size < 3) return 0;
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;   // overlong below U+0800
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;  // surrogates
    if (!inRange(p[1], low, high) || !isContinuation(p[2])) return 0;
    codePoint = ((lead & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (lead < 0xF5) {
    if (size < 4) return 0;
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;   // overlong below U+10000
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;  // above U+10FFFF
    if (!inRange(p[1], low, high) || !isContinuation(p[2]) || !isContinuation(p[3])) return 0;
    codePoint =
        ((lead & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// Decodes the code point at the start of `s` (which must not be empty). An
// ill-formed sequence yields kInvalid and a length of one byte.
std::size_t decode(std::string_view s, std::int32_t& codePoint) {
  const std::size_t length = decodeAt(bytes(s), s.size(), codePoint);
  if (length == 0) {
    codePoint = kInvalid;
    return 1;
  }
  return length;
}

using word_bits::anyZeroByte;
using word_bits::kEachByte;
using word_bits::kHighBits;

// Skips whole words of ASCII and well-formed two-byte sequences from
// `position`, eight bytes at a time: Cyrillic and Latin text is nearly all
// such words. Stops before a word that could hold more code points than
// `limit` allows, so that a caller never reads past a cut. Returns how many
// code points it passed; `position` is left at the start of one.
std::size_t skipShortSequences(const unsigned char* p, std::size_t size, std::size_t& position,
                               std::size_t limit) {
  std::size_t count = 0;
  std::uint64_t carried = 0;  // the last word ended in a lead: 0x80 in byte 0
  while (size - position >= 8 && limit - count >= 8) {
    const std::uint64_t w = word_bits::load(p + position);
    const std::uint64_t top = w & kHighBits;
    if ((top | carried) == 0) {  // ASCII only: the commonest word of all
      count += 8;
      position += 8;
      continue;
    }
    const std::uint64_t bit6 = (w << 1) & kHighBits;
    const std::uint64_t bit5 = (w << 2) & kHighBits;
    const std::uint64_t continuation = top & ~bit6;  // 10xxxxxx
    const std::uint64_t lead = top & bit6 & ~bit5;   // 110xxxxx
    // 111xxxxx begins a longer sequence, C0 and C1 only overlongs, and every
    // continuation must follow a lead.
    if ((top & bit6 & bit5) != 0 || anyZeroByte((w & (kEachByte * 0xFE)) ^ (kEachByte * 0xC0)) ||
        continuation != ((lead << 8) | carried)) {
      break;
    }
    carried = (lead >> 56) & 0x80;
    // One bit per continuation, summed into the top byte: the baseline
    // instruction set has no popcount.
    count += 8 - static_cast<std::size_t>(((continuation >> 7) * kEachByte) >> 56);
    position += 8;
  }
  if (carried != 0) {
    // Leave the unfinished sequence to the caller.
    --position;
    --count;
  }
  return count;
}

// How many bytes to take code point by code point before words are tried
// again: a word's worth after words were skipped, and ever more while they
// fail, so that text of longer sequences (emoji, CJK) pays little for trying.
std::size_t nextGap(std::size_t skipped, std::size_t gap) {
  return skipped != 0 ? 8 : std::min<std::size_t>(gap * 2, 256);
}

// Length of the maximal subpart of the ill-formed sequence at the start of
// `s`: the longest prefix that could still begin a well-formed sequence
// (Unicode chapter 3, "U+FFFD Substitution of Maximal Subparts"). Browsers and
// most decoders do the same, so our output matches what users see elsewhere.
std::size_t maximalSubpart(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t sequenceLength = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    sequenceLength = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    sequenceLength = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    sequenceLength = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 1;
  }
  if (s.size() < 2 || static_cast<unsigned char>(s[1]) < low ||
      static_cast<unsigned char>(s[1]) > high) {
    return 1;
  }
  std::size_t length = 2;
  while (length < sequenceLength && length < s.size() &&
         isContinuation(static_cast<unsigned char>(s[length]))) {
    ++length;
  }
  return length;  // shorter than sequenceLength, or the sequence would be valid
}

// Position of the first ill-formed sequence in `s`, or s.size().
std::size_t firstInvalid(std::string_view s) {
  const unsigned char* p = bytes(s);
  std::size_t position = 0;
  std::size_t gap = 8;
  while (position < s.size()) {
    gap = nextGap(skipShortSequences(p, s.size(), position, SIZE_MAX), gap);
    for (const std::size_t until = position + gap; position < s.size() && position < until;) {
      std::int32_t codePoint = 0;
      const std::size_t length = decodeAt(p + position, s.size() - position, codePoint);
      if (length == 0) return position;
      position += length;
    }
  }
  return position;
}

// utf8proc's grapheme break classes of U+0000 to U+07FF (Latin, Greek,
// Cyrillic, Armenian, Hebrew, Arabic and their marks), copied once so that the
// cut of such text needs no call per code point.
constexpr std::int32_t kLowCodePoints = 0x800;
using LowBreakClasses = std::array<std::uint8_t, kLowCodePoints>;

const LowBreakClasses& lowBreakClasses() {
  static const LowBreakClasses classes = [] {
    LowBreakClasses table{};
    for (std::int32_t c = 0; c < kLowCodePoints; ++c) {
      table[static_cast<std::size_t>(c)] =
          static_cast<std::uint8_t>(utf8proc_get_property(c)->boundclass);
    }
    return table;
  }();
  return classes;
}

int breakClass(std::int32_t codePoint, const LowBreakClasses& low) {
  if (codePoint < kLowCodePoints) return low[static_cast<std::size_t>(codePoint)];
  return utf8proc_get_property(codePoint)->boundclass;
}

// Whether `s` decodes to at most `n` code points and bad bytes. Reads only
// what belongs to the first n + 1 of them: a word only while eight more fit.
bool atMostCodePoints(std::string_view s, std::size_t n) {
  const unsigned char* p = bytes(s);
  std::size_t count = 0;
  std::size_t position = 0;
  std::size_t gap = 8;
  while (position < s.size()) {
    const std::size_t skipped = skipShortSequences(p, s.size(), position, n - count);
    count += skipped;
    gap = nextGap(skipped, gap);
    for (const std::size_t until = position + gap; position < s.size() && position < until;) {
      if (count == n) return false;
      std::int32_t codePoint = 0;
      const std::size_t length = decodeAt(p + position, s.size() - position, codePoint);
      position += length == 0 ? 1 : length;
      ++count;
    }
  }
  return true;
}

}  // namespace

bool isValidUtf8(std::string_view s) { return firstInvalid(s) == s.size(); }

// One U+FFFD per maximal subpart, so a truncated sequence becomes one
// replacement while each stray byte gets its own.
std::string repairUtf8(std::string_view s) {
  std::size_t position = firstInvalid(s);
  if (position == s.size()) return std::string(s);

  std::string repaired;
  repaired.reserve(s.size() + 16);
  while (true) {
    repaired.append(s.substr(0, position));
    if (position == s.size()) return repaired;
    repaired.append(kReplacement);
    s.remove_prefix(position + maximalSubpart(s.substr(position)));
    position = firstInvalid(s);
  }
}

std::string_view firstCharacters(std::string_view s, std::size_t n) {
  if (n == 0) return s.substr(0, 0);
  // Every character takes at least one byte, and at least one code point:
  // nearly every transcript is whole, and needs no segmentation.
  if (s.size() <= n || atMostCodePoints(s, n)) return s;

  const LowBreakClasses& low = lowBreakClasses();
  const unsigned char* p = bytes(s);
  std::size_t count = 0;
  std::size_t position = 0;
  std::int32_t previous = kInvalid;
  int previousClass = UTF8PROC_BOUNDCLASS_START;
  std::int32_t state = 0;
  while (position < s.size()) {
    std::int32_t current = 0;
    std::size_t length = decodeAt(p + position, s.size() - position, current);
    bool boundary = true;
    if (length == 0) {
      current = kInvalid;
      length = 1;
    } else {
      const int currentClass = breakClass(current, low);
      if (previous == kInvalid || (previousClass == UTF8PROC_BOUNDCLASS_OTHER &&
                                   currentClass == UTF8PROC_BOUNDCLASS_OTHER)) {
        // A fresh cluster: at the start of the text, right after a bad byte,
        // or between two of class Other, which always break. Nothing before
        // such a break matters after it: utf8proc starts afresh from 0.
        state = 0;
      } else {
        boundary = utf8proc_grapheme_break_stateful(previous, current, &state);
      }
      previousClass = currentClass;
    }
    if (boundary) {
      // `current` is the one code point we had to read to see the cut.
      if (count == n) return s.substr(0, position);
      ++count;
    }
    previous = current;
    position += length;
  }
  return s;
}

bool isTrimmedSpace(char32_t codePoint) {
  if (codePoint < 0x80) {
    return codePoint == U' ' || (codePoint >= U'\t' && codePoint <= U'\r');
  }
  if (codePoint == 0x85) return true;
  if (codePoint > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(codePoint))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

std::string_view trimWhitespace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::int32_t codePoint = 0;
    const std::size_t length = decode(s.substr(begin), codePoint);
    if (codePoint == kInvalid || !isTrimmedSpace(static_cast<char32_t>(codePoint))) break;
    begin += length;
  }

  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the lead byte of the last code point (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           isContinuation(static_cast<unsigned char>(s[start]))) {
      --start;
    }
    std::int32_t codePoint = 0;
    const std::size_t length = decode(s.substr(start, end - start), codePoint);
    // A sequence that does not reach `end` means the last byte is stray.
    if (codePoint == kInvalid || start + length != end ||
        !isTrimmedSpace(static_cast<char32_t>(codePoint))) {
      break;
    }
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace voice_input::text
