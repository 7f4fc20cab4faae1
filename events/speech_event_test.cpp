#include "events/speech_event.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "events/vocabulary.h"
#include "platform/fake/fake_platform.h"

namespace voice_input {
namespace {

struct EncodingCase {
  SpeechEvent event;
  std::string line;
};

TEST(SpeechEventJson, EachEventIsOneCompactLineWithOnlyItsMembers) {
  const EncodingCase cases[] = {
      {SpeechEvent::ready(), R"({"type":"ready"})"},
      {SpeechEvent::partial("привет"), R"({"type":"partial","text":"привет"})"},
      {SpeechEvent::final("да"), R"({"type":"final","text":"да"})"},
      {SpeechEvent::error("no-speech", message::kNoSpeech),
       R"({"type":"error","code":"no-speech","message":"Речь не распознана."})"},
      {SpeechEvent::status("authorized", "on-device"),
       R"({"type":"status","code":"authorized","message":"on-device"})"},
      // Quotes, backslashes and control characters are escaped; the line stays one line.
      {SpeechEvent::partial("a\"b\\c\td\re\nf\x01"),
       R"({"type":"partial","text":"a\"b\\c\td\re\nf\u0001"})"},
      // An empty optional member is still written; an absent one never is.
      {SpeechEvent("final", std::string(), std::nullopt, std::nullopt),
       R"({"type":"final","text":""})"},
      {SpeechEvent("x", std::nullopt, std::nullopt, "m"), R"({"type":"x","message":"m"})"},
      // Ill-formed UTF-8 from a platform string is repaired, not dropped.
      {SpeechEvent::error("recognition", "сбой\xC0\xAF"),
       "{\"type\":\"error\",\"code\":\"recognition\",\"message\":\"сбой\uFFFD\uFFFD\"}"},
      // Solidus and emoji pass as they are.
      {SpeechEvent::partial("1/2 👍🏽"), R"({"type":"partial","text":"1/2 👍🏽"})"},
      // Unicode's own line ends would split the line for a host that reads
      // lines the Unicode way; their neighbours stay raw.
      {SpeechEvent::partial("a\u2028b\u2029c\u0085d"),
       R"({"type":"partial","text":"a\u2028b\u2029c\u0085d"})"},
      {SpeechEvent::error("\u2029", "\u2028\u2028"),
       R"({"type":"error","code":"\u2029","message":"\u2028\u2028"})"},
      {SpeechEvent::partial("\u2027\u202A\u0084\u00A0\u20AC"),
       "{\"type\":\"partial\",\"text\":\"\u2027\u202A\u0084\u00A0\u20AC\"}"},
  };
  for (const auto& c : cases) {
    const auto json = encodeJson(c.event);
    ASSERT_TRUE(json.has_value()) << c.line;
    EXPECT_EQ(*json, c.line);
    EXPECT_EQ(json->find('\n'), std::string::npos);
  }
}

// nlohmann's encoding, with the three Unicode line ends escaped as well.
std::string referenceEncoding(const nlohmann::ordered_json& object) {
  std::string json = object.dump();
  for (const auto& [raw, escaped] : {std::pair{"\u0085", "\\u0085"}, std::pair{"\u2028", "\\u2028"},
                                     std::pair{"\u2029", "\\u2029"}}) {
    for (std::size_t at = json.find(raw); at != std::string::npos; at = json.find(raw, at)) {
      json.replace(at, std::string_view(raw).size(), escaped);
    }
  }
  return json;
}

// Every byte that needs an escape, and near misses that share a lead byte
// with the line ends, at every offset of an eight-byte word.
TEST(SpeechEventJson, EncodesTextAsNlohmannDoesAtEveryOffset) {
  std::vector<std::string> specials = {
      "\"",     "\\",     "/",      "\x7F",   "\u0084", "\u0085", "\u0086",
      "\u00AB", "\u2027", "\u2028", "\u2029", "\u202F", "\u200D", "\U0001F468\u200D\U0001F469"};
  for (char c = 0; c < 0x20; ++c) specials.emplace_back(1, c);
  for (const std::string& special : specials) {
    for (std::size_t offset = 0; offset <= 9; ++offset) {
      const std::string text = std::string("абвгд").substr(0, offset & ~std::size_t{1}) +
                               std::string(offset & 1, 'x') + special + "еёжзий" + special;
      const auto json = encodeJson(SpeechEvent::partial(text));
      ASSERT_TRUE(json.has_value());
      EXPECT_EQ(*json, referenceEncoding({{"type", "partial"}, {"text", text}}))
          << "offset " << offset;
    }
  }
}

TEST(SpeechEventJson, EscapedLineSeparatorsDecodeToTheSameText) {
  const std::string text = "\u2028начало\u0085\u2029конец\u2028";
  const auto json = encodeJson(SpeechEvent::final(text));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(nlohmann::json::parse(*json)["text"], text);
}

TEST(Emit, WritesTheJsonThenASeparateLineFeed) {
  fake::FakePlatform fake;
  emit(SpeechEvent::partial("раз\nдва"), fake.output);
  emit(SpeechEvent::ready(), fake.output);
  const std::vector<std::string> writes{R"({"type":"partial","text":"раз\nдва"})", "\n",
                                        R"({"type":"ready"})", "\n"};
  EXPECT_EQ(fake.output.writes(), writes);
}

}  // namespace
}  // namespace voice_input
