#include "events/text.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#if __has_include(<sys/mman.h>) && __has_include(<unistd.h>)
#include <sys/mman.h>
#include <unistd.h>
#define VOICE_INPUT_HAS_MMAP 1
#endif

#ifndef VOICE_INPUT_UNICODE_DIR
#define VOICE_INPUT_UNICODE_DIR "/usr/share/unicode"
#endif

namespace voice_input::text {
namespace {

std::string encode(char32_t codePoint) {
  utf8proc_uint8_t buffer[4];
  const auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(codePoint), buffer);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// utf8proc's own verdict, independent of the code under test.
bool utf8procAccepts(std::string_view s) {
  while (!s.empty()) {
    utf8proc_int32_t codePoint = 0;
    const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                         static_cast<utf8proc_ssize_t>(s.size()), &codePoint);
    if (length <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(length));
  }
  return true;
}

// Results must be views into the input, not copies that happen to compare equal.
::testing::AssertionResult isSubview(std::string_view outer, std::string_view inner) {
  if (inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "result does not point into the input";
}

std::ifstream openUnicodeFile(const std::string& name) {
  const std::string path = std::string(VOICE_INPUT_UNICODE_DIR) + "/" + name;
  std::ifstream file(path);
  EXPECT_TRUE(file.is_open()) << "missing " << path
                              << " (install unicode-data or set VOICE_INPUT_UNICODE_DIR)";
  return file;
}

// Two readable pages around an unreadable one. Text placed against the guard
// page proves which bytes a function touches: reading them would crash.
class GuardedPages {
 public:
  GuardedPages() {
#ifdef VOICE_INPUT_HAS_MMAP
    pageSize_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* memory =
        mmap(nullptr, 3 * pageSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    base_ = static_cast<char*>(memory);
    if (mprotect(base_ + pageSize_, pageSize_, PROT_NONE) != 0) {
      munmap(base_, 3 * pageSize_);
      base_ = nullptr;
    }
#endif
  }
  ~GuardedPages() {
#ifdef VOICE_INPUT_HAS_MMAP
    if (base_ != nullptr) munmap(base_, 3 * pageSize_);
#endif
  }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  bool ok() const { return base_ != nullptr; }
  std::size_t pageSize() const { return pageSize_; }
  // Copies `text` so that it ends right where the guard page begins.
  char* placeBeforeGuard(std::string_view text) {
    char* start = base_ + pageSize_ - text.size();
    text.copy(start, text.size());
    return start;
  }
  // Copies `text` so that it starts right after the guard page.
  char* placeAfterGuard(std::string_view text) {
    char* start = base_ + 2 * pageSize_;
    text.copy(start, text.size());
    return start;
  }

 private:
  char* base_ = nullptr;
  std::size_t pageSize_ = 0;
};

// --- firstCharacters -------------------------------------------------------

TEST(FirstCharactersTest, AgreesWithUnicodeGraphemeBreakTest) {
  std::ifstream file = openUnicodeFile("auxiliary/GraphemeBreakTest.txt");
  ASSERT_TRUE(file.is_open());

  const std::string breakMark = "\u00F7";
  const std::string joinMark = "\u00D7";
  int cases = 0;
  int lineNumber = 0;
  std::string line;
  while (std::getline(file, line)) {
    ++lineNumber;
    line = line.substr(0, line.find('#'));
    std::istringstream tokens(line);
    std::string text;
    std::vector<std::size_t> boundaries;
    bool encodable = true;
    for (std::string token; tokens >> token;) {
      if (token == breakMark) {
        boundaries.push_back(text.size());
      } else if (token != joinMark) {
        const auto codePoint = static_cast<char32_t>(std::stoul(token, nullptr, 16));
        encodable = encodable && utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(codePoint));
        text += encode(codePoint);
      }
    }
    if (boundaries.empty()) continue;
    // Lone surrogates have no UTF-8 form, so such lines cannot be fed to us.
    if (!encodable) continue;
    ASSERT_GE(boundaries.size(), 2u) << "line " << lineNumber;
    ++cases;

    const std::size_t clusters = boundaries.size() - 1;
    for (std::size_t n = 0; n <= clusters + 1; ++n) {
      const std::size_t expectedEnd = n == 0 ? 0 : boundaries[std::min(n, clusters)];
      const std::string_view cut = firstCharacters(text, n);
      EXPECT_EQ(cut.data(), text.data()) << "line " << lineNumber << ", n = " << n;
      EXPECT_EQ(cut.size(), expectedEnd) << "line " << lineNumber << ": " << line << ", n = " << n;
    }
  }
  EXPECT_GT(cases, 500) << "GraphemeBreakTest.txt looks truncated";
}

// 32 letters of two bytes each.
const std::string kCyrillicLetters = "абвгдежзийклмнопрстуфхцчшщъыьэюя";

struct CutCase {
  const char* name;
  std::string text;
  std::size_t n;
  std::string expected;
};

const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
const std::string kGermany = "\U0001F1E9\U0001F1EA";
const std::string kFrance = "\U0001F1EB\U0001F1F7";

TEST(FirstCharactersTest, CasesThatBite) {
  const std::vector<CutCase> cases = {
      {"zero", "abc", 0, ""},
      {"empty input", "", 3, ""},
      {"fewer than n", "abc", 10, "abc"},
      {"exactly n", "abc", 3, "abc"},
      {"combining accent", "e\u0301e\u0301x", 1, "e\u0301"},
      {"stacked combining marks", "a\u0308\u0301\u0323b", 1, "a\u0308\u0301\u0323"},
      {"family ZWJ sequence", kFamily + "x", 1, kFamily},
      {"emoji skin tone", "\U0001F44D\U0001F3FD!", 1, "\U0001F44D\U0001F3FD"},
      {"flags side by side, first", kGermany + kFrance, 1, kGermany},
      {"flags side by side, both", kGermany + kFrance + "x", 2, kGermany + kFrance},
      {"odd regional indicator", kGermany + "\U0001F1EB", 2, kGermany + "\U0001F1EB"},
      {"CRLF is one", "\r\nx", 1, "\r\n"},
      {"LFCR is two", "\n\rx", 1, "\n"},
      {"Cyrillic", "привет", 3, "при"},
      {"Hangul syllables", "한국어", 2, "한국"},
      {"Hangul conjoining jamo", "\u1112\u1161\u11AB\u1100\u1173", 1, "\u1112\u1161\u11AB"},
      {"bad byte is one",
       "\xFF"
       "ab",
       1, "\xFF"},
      {"bad byte after text", "a\xFF", 1, "a"},
      {"truncated sequence, byte by byte", "\xE2\x82", 1, "\xE2"},
      {"mark after bad byte starts a cluster", "e\xFF\u0301x", 3, "e\xFF\u0301"},
      {"bad byte ends an emoji ZWJ sequence", "\U0001F600\u200D\xFF\U0001F600\U0001F600", 3,
       "\U0001F600\u200D\xFF\U0001F600"},
      {"stray continuation bytes", "\x80\x80\x80", 2, "\x80\x80"},
      // Longer than n in code points, not in characters: whole.
      {"n characters of n + 1 code points", std::string(20, 'a') + "\u0301", 20,
       std::string(20, 'a') + "\u0301"},
      {"Cyrillic at odd alignment", std::string("a") + kCyrillicLetters.substr(0, 20), 10,
       std::string("a") + kCyrillicLetters.substr(0, 18)},
      {"stray continuations after ASCII words", std::string(16, 'a') + "\x80\x80", 17,
       std::string(16, 'a') + "\x80"},
      {"letter split by a word's end, then a mark", "abcdefg\u0438\u0306" + std::string(9, 'x'), 8,
       "abcdefg\u0438\u0306"},
  };
  for (const CutCase& c : cases) {
    const std::string_view cut = firstCharacters(c.text, c.n);
    EXPECT_EQ(cut, c.expected) << c.name;
    EXPECT_EQ(cut.data(), c.text.data()) << c.name;
  }
}

// Builds `clusters` user-perceived characters, each of several code points,
// and records where each one ends.
struct LongText {
  std::string text;
  std::vector<std::size_t> ends;
};

LongText longMultiCodePointText(std::size_t clusters) {
  const std::vector<std::string> pieces = {"e\u0301",
                                           kFamily,
                                           kGermany,
                                           kFrance,
                                           "\r\n",
                                           "\u0438\u0306",
                                           "\u1112\u1161\u11AB",
                                           "\U0001F44D\U0001F3FD"};
  LongText result;
  for (std::size_t i = 0; i < clusters; ++i) {
    result.text += pieces[i % pieces.size()];
    result.ends.push_back(result.text.size());
  }
  return result;
}

TEST(FirstCharactersTest, CutsLongTextAtExactClusterBoundaries) {
  const LongText long_text = longMultiCodePointText(5000);
  for (std::size_t n : {499u, 500u, 501u, 3999u, 4000u, 4001u}) {
    const std::string_view cut = firstCharacters(long_text.text, n);
    EXPECT_EQ(cut.data(), long_text.text.data());
    EXPECT_EQ(cut.size(), long_text.ends[n - 1]) << "n = " << n;
  }
  EXPECT_EQ(firstCharacters(long_text.text, 5000).size(), long_text.text.size());
}

TEST(FirstCharactersTest, ReadsAtMostOneCodePointPastTheCut) {
  GuardedPages pages;
  if (!pages.ok()) GTEST_SKIP() << "no guard pages on this platform";

  // Each text ends with the first code point of the next cluster; the claimed
  // size runs a page into unreadable memory.
  const std::vector<CutCase> cases = {
      {"ASCII", "ab", 1, "a"},
      {"after accent", "e\u0301\U0001F600", 1, "e\u0301"},
      {"after flag", kGermany + "\U0001F1EB", 1, kGermany},
      {"after family", kFamily + "\u0439", 1, kFamily},
      {"after CRLF", "\r\n\r", 1, "\r\n"},
      {"after bad byte", "\xFF\xE2\x82\xAC", 1, "\xFF"},
      // Long enough to be read a word at a time.
      {"after ASCII words", std::string(18, 'a'), 17, std::string(17, 'a')},
      {"after Cyrillic words", kCyrillicLetters.substr(0, 22), 10, kCyrillicLetters.substr(0, 20)},
  };
  for (const CutCase& c : cases) {
    const char* start = pages.placeBeforeGuard(c.text);
    const std::string_view guarded(start, c.text.size() + pages.pageSize());
    EXPECT_EQ(firstCharacters(guarded, c.n), c.expected) << c.name;
  }
  // n = 0 must not read at all.
  EXPECT_TRUE(firstCharacters(std::string_view(pages.placeBeforeGuard(""), 1), 0).empty());
}

TEST(FirstCharactersTest, MillionCharacterTextCutsLikeItsPrefix) {
  const LongText long_text = longMultiCodePointText(1'000'000);
  const std::string_view whole = long_text.text;
  const std::string_view cut = firstCharacters(whole, 4000);
  EXPECT_EQ(cut.size(), long_text.ends[3999]);
  // Only the cut and the next code point may matter.
  utf8proc_int32_t next = 0;
  const auto nextLength = utf8proc_iterate(
      reinterpret_cast<const utf8proc_uint8_t*>(whole.data() + cut.size()), 4, &next);
  ASSERT_GT(nextLength, 0);
  const std::string_view prefix =
      whole.substr(0, cut.size() + static_cast<std::size_t>(nextLength));
  EXPECT_EQ(firstCharacters(prefix, 4000), cut);
}

// --- isTrimmedSpace / trimWhitespace ---------------------------------------

TEST(IsTrimmedSpaceTest, MatchesUnicodeData) {
  std::ifstream file = openUnicodeFile("UnicodeData.txt");
  ASSERT_TRUE(file.is_open());

  std::vector<bool> expected(0x110000, false);
  int lines = 0;
  int spaces = 0;
  char32_t rangeFirst = 0;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string code, name, category;
    if (!std::getline(fields, code, ';') || !std::getline(fields, name, ';') ||
        !std::getline(fields, category, ';')) {
      continue;
    }
    ++lines;
    const auto codePoint = static_cast<char32_t>(std::stoul(code, nullptr, 16));
    char32_t first = codePoint;
    if (name.ends_with(", First>")) {
      rangeFirst = codePoint;
      continue;
    }
    if (name.ends_with(", Last>")) first = rangeFirst;
    const bool space = category[0] == 'Z' || codePoint == 0x09 ||
                       (codePoint >= 0x0A && codePoint <= 0x0D) || codePoint == 0x85;
    for (char32_t c = first; c <= codePoint; ++c) {
      expected[c] = space;
      spaces += space;
    }
  }
  EXPECT_GT(lines, 30000) << "UnicodeData.txt looks truncated";
  EXPECT_GE(spaces, 25);  // 17 Zs, Zl, Zp and the six controls in Unicode 15

  // Code points missing from the file are unassigned and never spaces.
  for (char32_t c = 0; c < 0x110000; ++c) {
    ASSERT_EQ(isTrimmedSpace(c), expected[c]) << std::hex << "U+" << static_cast<std::uint32_t>(c);
  }
  EXPECT_FALSE(isTrimmedSpace(0x110000));
  EXPECT_FALSE(isTrimmedSpace(0xFFFFFFFF));
}

TEST(TrimWhitespaceTest, TrimsBothEndsOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\f", ""},
      {"\u0085x\u0085", "x"},
      {"\u00A0x\u00A0", "x"},
      {"\u2028x\u2029", "x"},
      {"\u3000\u3000x\u3000", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is a format character
      {"\uFEFFx ", "\uFEFFx"},             // so is the byte order mark
      {"\u180Ex", "\u180Ex"},              // Mongolian vowel separator is no longer Zs
      {"\x01x\x1F", "\x01x\x1F"},          // other controls stay
      {" a \t b ", "a \t b"},              // inner spaces stay
      {"\t Привет, мир \u3000", "Привет, мир"},
      {"x\u3000", "x"},       // back scan must not overshoot a 3-byte space
      {"\u00E9 ", "\u00E9"},  // nor step back too far into a 2-byte letter
      {" \xFF ", "\xFF"},     // bad bytes are content
      {" \x80", "\x80"},
      {"a \x80", "a \x80"},            // a space followed by a stray byte is not at the end
      {"x\u3000\x80", "x\u3000\x80"},  // stray continuation at the end
      {"\xA0 ", "\xA0"},               // NBSP's second byte alone is not NBSP
      {" \xC2", "\xC2"},               // truncated NBSP is not NBSP
      {"\x80\x80\x80\x80\x80 ", "\x80\x80\x80\x80\x80"},
  };
  for (const Case& c : cases) {
    const std::string_view trimmed = trimWhitespace(c.text);
    EXPECT_EQ(trimmed, c.expected) << '"' << c.text << '"';
    EXPECT_TRUE(isSubview(c.text, trimmed)) << '"' << c.text << '"';
  }
}

TEST(TrimWhitespaceTest, ReadsOnlyTheEnds) {
  GuardedPages pages;
  if (!pages.ok()) GTEST_SKIP() << "no guard pages on this platform";
  // The middle of the text is unreadable; only the ends may be touched.
  const char* start = pages.placeBeforeGuard(" \u3000\u00E9");
  pages.placeAfterGuard("\u0439\t\u2029");
  const std::size_t size = std::string_view(" \u3000\u00E9").size() + pages.pageSize() +
                           std::string_view("\u0439\t\u2029").size();
  const std::string_view trimmed = trimWhitespace(std::string_view(start, size));
  EXPECT_EQ(trimmed.data(), start + 4);
  EXPECT_EQ(trimmed.size(), size - 4 - 4);
}

// --- repairUtf8 ------------------------------------------------------------

TEST(RepairUtf8Test, ReplacesMaximalSubparts) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::string r = "\uFFFD";
  const std::vector<Case> cases = {
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"two continuations", "\x80\xBF", r + r},
      {"truncated at end", "ab\xE2\x82", "ab" + r},
      {"truncated 4-byte at end", "\xF0\x9F\x98", r},
      {"truncated then ASCII", "\xE2\x82z", r + "z"},
      {"overlong slash", "\xC0\xAF", r + r},
      {"overlong 3-byte", "\xE0\x80\xAF", r + r + r},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", r + r + r + r},
      {"encoded surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"0xFF", "x\xFFy", "x" + r + "y"},
      {"0xFE and 0xF5", "\xFE\xF5", r + r},
      {"bad byte between emoji", "\U0001F600\xFF\U0001F600", "\U0001F600" + r + "\U0001F600"},
      // The worked examples from the Unicode Standard, chapter 3.
      {"non-shortest forms", "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41",
       r + r + r + r + r + r + r + r + "A"},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", r + r + r + r + r + r + r + r + "A"},
      {"other ill-formed", "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42",
       r + r + r + r + r + "A" + r + r + "B"},
      {"truncated sequences", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", r + r + r + r + "A"},
      {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repairUtf8(c.input), c.expected) << c.name;
  }
}

// Long text is checked eight bytes at a time: a bad sequence must be found at
// every alignment, in ASCII and in Cyrillic, and a good one let through.
TEST(RepairUtf8Test, FindsBadSequencesAtEveryAlignment) {
  struct Case {
    std::string sequence;
    std::size_t replacements;  // 0: well-formed
  };
  const std::vector<Case> cases = {
      {"\x80", 1},     {"\xBF\xBF", 2},     {"\xC0\xAF", 2},     {"\xC1\xBF", 2},   {"\xD0", 1},
      {"\xE2\x82", 1}, {"\xED\xA0\x80", 3}, {"\xF0\x9F\x98", 1}, {"\xF8\x88", 2},   {"\xFF", 1},
      {"\xC2\x80", 0}, {"\xDF\xBF", 0},     {"\u20AC", 0},       {"\U0001F600", 0}, {"\u0301", 0},
  };
  const std::string fillers[] = {"abcdefghijklmnopqrstuvwxyz", kCyrillicLetters,
                                 std::string("a") + kCyrillicLetters};
  for (const std::string& filler : fillers) {
    for (std::size_t split = 0; split <= 24; ++split) {
      // Only splits between code points.
      if (split < filler.size() && (static_cast<unsigned char>(filler[split]) & 0xC0) == 0x80) {
        continue;
      }
      const std::string before = filler.substr(0, split);
      const std::string after = filler.substr(split);
      for (const Case& c : cases) {
        std::string replaced;
        for (std::size_t i = 0; i < c.replacements; ++i) replaced += "\uFFFD";
        const std::string input = before + c.sequence + after;
        const std::string expected = before + (c.replacements == 0 ? c.sequence : replaced) + after;
        EXPECT_EQ(repairUtf8(input), expected) << split << " in " << filler;
        EXPECT_EQ(isValidUtf8(input), c.replacements == 0) << split << " in " << filler;
      }
    }
  }
}

TEST(RepairUtf8Test, KeepsValidTextUnchanged) {
  const std::string valid = std::string("plain ASCII, ") + "привет, 한국어, e\u0301, " + kFamily +
                            kGermany + ", \uFFFD, \U0010FFFF, \u07FF\u0800\uFFFF\U00010000" +
                            std::string(1, '\0') + "after NUL";
  EXPECT_EQ(repairUtf8(valid), valid);
  EXPECT_EQ(repairUtf8(""), "");
}

// --- all functions on arbitrary bytes --------------------------------------

TEST(TextTest, ArbitraryBytesStayInBoundsAndRepairToValidUtf8) {
  // utf8proc is not instrumented by sanitizers, so bounds are checked by
  // placing every input against a guard page, once on each side.
  GuardedPages pages;
  if (!pages.ok()) GTEST_SKIP() << "no guard pages on this platform";

  std::mt19937 random(20240601);
  // Bytes biased toward lead and continuation bytes, so sequences half form,
  // and toward pieces of multi-byte spaces.
  const std::string alphabet =
      "a \r\n\x80\x85\x8F\x90\x9F\xA0\xA9\xBF\xC2\xCC\xDF\xE0\xE2\xE3\xED\xEF\xF0\xF4\xF5\xFF";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes(length(random), '\0');
    for (char& byte : bytes) byte = alphabet[pick(random)];
    const bool valid = utf8procAccepts(bytes);

    for (const char* start : {pages.placeBeforeGuard(bytes), pages.placeAfterGuard(bytes)}) {
      const std::string_view s(start, bytes.size());
      const std::string repaired = repairUtf8(s);
      ASSERT_TRUE(utf8procAccepts(repaired)) << round;
      ASSERT_EQ(repairUtf8(repaired), repaired) << round;
      if (valid) {
        ASSERT_EQ(repaired, s) << round;
      }

      std::size_t previous = 0;
      for (std::size_t n = 0; n <= s.size() + 1; ++n) {
        const std::string_view cut = firstCharacters(s, n);
        ASSERT_EQ(cut.data(), s.data());
        // Every further character adds at least one byte until the text runs out.
        ASSERT_TRUE(n == 0 ? cut.empty() : cut.size() > previous || cut.size() == s.size())
            << round;
        previous = cut.size();
      }
      ASSERT_EQ(previous, s.size());
      ASSERT_TRUE(isSubview(s, trimWhitespace(s)));
    }
  }
}

}  // namespace
}  // namespace voice_input::text
