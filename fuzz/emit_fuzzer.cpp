// Arbitrary bytes as an event's members, emitted into memory. Every event is
// exactly one line of valid JSON with nothing that could end a line early,
// and decodes to the repaired strings, members in their fixed order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "events/speech_event.h"
#include "events/text.h"
#include "fuzz/fuzz_check.h"

namespace {

using voice_input::SpeechEvent;
using voice_input::fuzz::isValidUtf8;

class MemoryOutput final : public voice_input::Output {
 public:
  void writeLine(std::string_view line, bool /*supersedable*/) override {
    written.append(line).push_back('\n');
  }
  std::string written;
};

SpeechEvent makeEvent(FuzzedDataProvider& in) {
  const int kind = in.ConsumeIntegralInRange(0, 5);
  const std::uint8_t present = in.ConsumeIntegral<std::uint8_t>();
  std::string a = in.ConsumeRandomLengthString();
  std::string b = in.ConsumeRandomLengthString();
  std::string c = in.ConsumeRemainingBytesAsString();
  switch (kind) {
    case 0:
      return SpeechEvent::partial(c);
    case 1:
      return SpeechEvent::final(c);
    case 2:
      return SpeechEvent::error(b, c);
    case 3:
      return SpeechEvent::status(b, c);
    case 4:
      return SpeechEvent::ready();
    default: {
      // Any type, any subset of members.
      const auto member = [present](int bit, std::string& s) {
        return (present >> bit) & 1 ? std::optional<std::string>(std::move(s)) : std::nullopt;
      };
      std::string text = c;
      return SpeechEvent(a, member(0, text), member(1, b), member(2, c));
    }
  }
}

bool hasLineBreakOrControl(std::string_view line) {
  for (const char byte : line) {
    if (static_cast<unsigned char>(byte) < 0x20) return true;
  }
  return line.find("\xC2\x85") != std::string_view::npos ||
         line.find("\xE2\x80\xA8") != std::string_view::npos ||
         line.find("\xE2\x80\xA9") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const SpeechEvent event = makeEvent(in);

  MemoryOutput output;
  voice_input::emit(event, output);
  const std::string& all = output.written;
  // Exactly one line, ended by its line feed.
  FUZZ_CHECK(!all.empty() && all.find('\n') == all.size() - 1);
  const std::string_view line(all.data(), all.size() - 1);
  FUZZ_CHECK(!hasLineBreakOrControl(line));
  FUZZ_CHECK(isValidUtf8(line));
  FUZZ_CHECK(voice_input::encodeJson(event) == std::string(line));

  const auto parsed = nlohmann::ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(parsed.is_object());
  std::vector<std::pair<std::string, std::string>> expected{
      {"type", voice_input::text::repairUtf8(event.type())}};
  if (event.text()) expected.emplace_back("text", voice_input::text::repairUtf8(*event.text()));
  if (event.code()) expected.emplace_back("code", voice_input::text::repairUtf8(*event.code()));
  if (event.message()) {
    expected.emplace_back("message", voice_input::text::repairUtf8(*event.message()));
  }
  FUZZ_CHECK(parsed.size() == expected.size());
  std::size_t i = 0;
  for (const auto& [key, value] : parsed.items()) {
    FUZZ_CHECK(key == expected[i].first);
    FUZZ_CHECK(value.is_string() && value.get<std::string>() == expected[i].second);
    ++i;
  }
  return 0;
}
