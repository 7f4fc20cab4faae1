// The one record that leaves the process; `emit`, which writes it as one
// JSON line; and `emitAndExit`, which writes the run's last line and ends it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/output.h"
#include "platform/process.h"

namespace voice_input {

// The longest message an "error" line carries, in characters.
inline constexpr std::size_t kMessageLimit = 500;

// An immutable event: `type` always, the other three only where the event
// carries them. An absent member is never written, not even as null.
class SpeechEvent final {
 public:
  SpeechEvent(std::string type, std::optional<std::string> text, std::optional<std::string> code,
              std::optional<std::string> message)
      : type_(std::move(type)),
        text_(std::move(text)),
        code_(std::move(code)),
        message_(std::move(message)) {}

  static SpeechEvent ready();
  static SpeechEvent partial(std::string_view text);
  static SpeechEvent final(std::string_view text);
  static SpeechEvent error(std::string_view code, std::string_view message);
  // An "error" of `code` whose message is a platform's text, which arrives
  // unchecked: repaired to valid UTF-8, then cut to its first
  // `kMessageLimit` characters.
  static SpeechEvent platformError(std::string_view code, std::string_view platformText);
  static SpeechEvent status(std::string_view authorizationWord, std::string_view modeWord);

  const std::string& type() const { return type_; }
  const std::optional<std::string>& text() const { return text_; }
  const std::optional<std::string>& code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }

 private:
  std::string type_;
  std::optional<std::string> text_;
  std::optional<std::string> code_;
  std::optional<std::string> message_;
};

// The event as one line of JSON without the line feed: members in the order
// type, text, code, message; UTF-8 as is, except U+0085, U+2028 and U+2029,
// which are escaped; ill-formed UTF-8 repaired with U+FFFD. None when it
// cannot be encoded.
std::optional<std::string> encodeJson(const SpeechEvent& event);

// Hands the JSON over as one line (the output adds the line feed); a
// "partial" may be superseded by the next one before the host reads it. An
// event that cannot be encoded is dropped whole. Main thread only.
void emit(const SpeechEvent& event, Output& output);

// Writes `event`, the run's one terminal line, then ends the process with
// `status`. Every terminal line of the program goes through here, and the
// caller does nothing after it but return. Main thread only.
void emitAndExit(const SpeechEvent& event, int status, Output& output, Process& process);

}  // namespace voice_input
