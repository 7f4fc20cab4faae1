#include "events/speech_event.h"

#include <nlohmann/json.hpp>

#include "events/vocabulary.h"

namespace voice_input {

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

SpeechEvent SpeechEvent::status(std::string_view authorizationWord, std::string_view modeWord) {
  return {
      std::string(event_type::kStatus), {}, std::string(authorizationWord), std::string(modeWord)};
}

std::optional<std::string> encodeJson(const SpeechEvent& event) {
  try {
    nlohmann::ordered_json object;
    object["type"] = event.type();
    if (event.text()) object["text"] = *event.text();
    if (event.code()) object["code"] = *event.code();
    if (event.message()) object["message"] = *event.message();
    // Compact, UTF-8 kept as is; `replace` repairs ill-formed input instead of
    // throwing, so a terminal line is never lost to a bad platform string.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (...) {
    return std::nullopt;
  }
}

void emit(const SpeechEvent& event, Output& output) {
  const std::optional<std::string> json = encodeJson(event);
  if (!json) return;
  output.write(*json);
  output.write("\n");
}

}  // namespace voice_input
