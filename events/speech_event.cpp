#include "events/speech_event.h"

#include <cstdint>
#include <string_view>

#include "events/text.h"
#include "events/vocabulary.h"
#include "events/word_bits.h"

namespace voice_input {
namespace {

using word_bits::anyZeroByte;
using word_bits::kEachByte;

// Whether any of eight bytes may need an escape: below 0x20, '"', '\\', or
// the lead byte of U+0085 (C2) or of U+2028 and U+2029 (E2). 0x02 and other
// C2 and E2 sequences are caught too and then let through byte by byte.
bool mayNeedEscape(const char* p) {
  const std::uint64_t w = word_bits::load(p);
  const std::uint64_t folded = w | (kEachByte * 0x20);  // C2 -> E2, 02 -> 22
  return word_bits::anyByteBelow(w, 0x20) || anyZeroByte(folded ^ (kEachByte * 0xE2)) ||
         anyZeroByte(folded ^ (kEachByte * 0x22)) || anyZeroByte(w ^ (kEachByte * 0x5C));
}

// What stands for the character at the start of `s`, and its byte length;
// no text when it goes as it is. Beyond what JSON requires, U+0085, U+2028 and
// U+2029 are escaped: readers that split lines the Unicode way take them for
// line ends.
struct Escape {
  std::string_view text;
  std::size_t length = 1;
};

Escape escapeFor(std::string_view s) {
  static constexpr std::string_view kControl[0x20] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  const auto byte = static_cast<unsigned char>(s[0]);
  if (byte < 0x20) return {kControl[byte]};
  if (byte == '"') return {"\\\""};
  if (byte == '\\') return {"\\\\"};
  if (s.starts_with("\xC2\x85")) return {"\\u0085", 2};
  if (s.starts_with("\xE2\x80\xA8")) return {"\\u2028", 3};
  if (s.starts_with("\xE2\x80\xA9")) return {"\\u2029", 3};
  return {};
}

// Whether a byte may begin something escaped (0x02 and any C2 or E2 lead
// included, as `mayNeedEscape` finds them).
bool mayBeginEscape(unsigned char byte) {
  return byte < 0x20 || byte == '"' || byte == '\\' || byte == 0xC2 || byte == 0xE2;
}

// `s` (valid UTF-8) as a JSON string, in quotes. Runs that need no escape,
// nearly all of a transcript, are found eight bytes at a time and copied whole.
void appendString(std::string& json, std::string_view s) {
  json += '"';
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at < s.size()) {
    if (s.size() - at >= 8 && !mayNeedEscape(s.data() + at)) {
      at += 8;
      continue;
    }
    if (!mayBeginEscape(static_cast<unsigned char>(s[at]))) {
      ++at;
      continue;
    }
    const Escape escape = escapeFor(s.substr(at));
    if (!escape.text.empty()) {
      json.append(s, copied, at - copied).append(escape.text);
      copied = at + escape.length;
    }
    at += escape.length;
  }
  json.append(s, copied).append(1, '"');
}

// `prefix` is what comes before the value: the name, in quotes, and a colon.
void appendMember(std::string& json, std::string_view prefix, const std::string& value) {
  json.append(prefix);
  if (text::isValidUtf8(value)) {
    appendString(json, value);
  } else {
    // A bad platform string is repaired, so a terminal line is never lost to it.
    appendString(json, text::repairUtf8(value));
  }
}

}  // namespace

SpeechEvent SpeechEvent::ready() { return {std::string(event_type::kReady), {}, {}, {}}; }

SpeechEvent SpeechEvent::partial(std::string_view text) {
  return {std::string(event_type::kPartial), std::string(text), {}, {}};
}

SpeechEvent SpeechEvent::final(std::string_view text) {
  return {std::string(event_type::kFinal), std::string(text), {}, {}};
}

SpeechEvent SpeechEvent::error(std::string_view code, std::string_view message) {
  return {std::string(event_type::kError), {}, std::string(code), std::string(message)};
}

SpeechEvent SpeechEvent::platformError(std::string_view code, std::string_view platformText) {
  // Repaired before the characters are counted: a bad byte cut apart from
  // its sequence would count as one more.
  const std::string repaired = text::repairUtf8(platformText);
  return error(code, text::firstCharacters(repaired, kMessageLimit));
}

SpeechEvent SpeechEvent::status(std::string_view authorizationWord, std::string_view modeWord) {
  return {
      std::string(event_type::kStatus), {}, std::string(authorizationWord), std::string(modeWord)};
}

std::optional<std::string> encodeJson(const SpeechEvent& event) {
  try {
    std::string json;
    std::size_t size = 64 + event.type().size();
    for (const auto* member : {&event.text(), &event.code(), &event.message()}) {
      if (*member) size += (*member)->size() + (*member)->size() / 8;
    }
    json.reserve(size);
    appendMember(json, R"({"type":)", event.type());
    if (event.text()) appendMember(json, R"(,"text":)", *event.text());
    if (event.code()) appendMember(json, R"(,"code":)", *event.code());
    if (event.message()) appendMember(json, R"(,"message":)", *event.message());
    json += '}';
    return json;
  } catch (...) {
    return std::nullopt;  // out of memory: the event is dropped whole
  }
}

void emit(const SpeechEvent& event, Output& output) {
  const std::optional<std::string> json = encodeJson(event);
  if (!json) return;
  // A partial carries the whole transcript so far: one the host has not
  // begun to read is worth nothing once a newer one is there.
  output.writeLine(*json, event.type() == event_type::kPartial);
}

void emitAndExit(const SpeechEvent& event, int status, Output& output, Process& process) {
  emit(event, output);
  process.exit(status);
}

}  // namespace voice_input
