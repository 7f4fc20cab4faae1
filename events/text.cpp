#include "events/text.h"

#include <utf8proc.h>

#include <cstdint>

namespace voice_input::text {
namespace {

constexpr std::int32_t kInvalid = -1;
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

const utf8proc_uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const utf8proc_uint8_t*>(s.data());
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the code point at the start of `s` (which must not be empty). An
// ill-formed sequence yields kInvalid and a length of one byte. utf8proc reads
// only the bytes of this one sequence and never past `s.size()`.
std::size_t decode(std::string_view s, std::int32_t& codePoint) {
  const utf8proc_ssize_t length =
      utf8proc_iterate(bytes(s), static_cast<utf8proc_ssize_t>(s.size()), &codePoint);
  if (length <= 0) {
    codePoint = kInvalid;
    return 1;
  }
  return static_cast<std::size_t>(length);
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
  std::size_t position = 0;
  while (position < s.size()) {
    if (static_cast<unsigned char>(s[position]) < 0x80) {
      ++position;
      continue;
    }
    std::int32_t codePoint = 0;
    const std::size_t length = decode(s.substr(position), codePoint);
    if (codePoint == kInvalid) return position;
    position += length;
  }
  return position;
}

}  // namespace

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

  std::size_t count = 0;
  std::size_t position = 0;
  std::int32_t previous = kInvalid;
  std::int32_t state = 0;
  while (position < s.size()) {
    std::int32_t current = 0;
    const std::size_t length = decode(s.substr(position), current);
    bool boundary = true;
    if (previous == kInvalid) {
      // Start of the text, or right after a bad byte: a fresh cluster.
      state = 0;
    } else if (current != kInvalid) {
      boundary = utf8proc_grapheme_break_stateful(previous, current, &state);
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
