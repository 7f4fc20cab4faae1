// Every word the program writes on the wire, and its exit statuses, in one
// place. Hosts match on these exact strings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/speech.h"

namespace voice_input {

namespace event_type {
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kPartial = "partial";
inline constexpr std::string_view kFinal = "final";
inline constexpr std::string_view kError = "error";
}  // namespace event_type

namespace error_code {
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kMicrophone = "microphone";
inline constexpr std::string_view kRecognition = "recognition";
inline constexpr std::string_view kNoSpeech = "no-speech";
}  // namespace error_code

namespace message {
inline constexpr std::string_view kNotAuthorized =
    "macOS не разрешила распознавание речи для Orvane.";
inline constexpr std::string_view kNoRecognizerForLocale =
    "Русское распознавание речи недоступно в этой версии macOS.";
inline constexpr std::string_view kRecognizerUnavailable =
    "Системное распознавание речи сейчас недоступно.";
inline constexpr std::string_view kNoMicrophoneStream =
    "macOS не предоставила аудиопоток микрофона.";
inline constexpr std::string_view kNoSpeech = "Речь не распознана.";
}  // namespace message

namespace recognition_mode {
inline constexpr std::string_view kOnDevice = "on-device";
inline constexpr std::string_view kService = "service";
inline constexpr std::string_view kUnavailable = "unavailable";
}  // namespace recognition_mode

// The authorization word for a raw status: "not-determined", "denied",
// "restricted", "authorized", or "unknown" for any other value.
std::string_view authorizationWord(AuthorizationStatus status);

namespace exit_status {
inline constexpr int kSuccess = 0;        // "final", "status"
inline constexpr int kFailure = 2;        // every session "error"
inline constexpr int kNotAuthorized = 3;  // the authorization refusal
}  // namespace exit_status

// Fixed, never configurable.
inline constexpr std::string_view kLocaleIdentifier = "ru-RU";
inline constexpr std::string_view kStatusSwitch = "--status";
inline constexpr std::size_t kTranscriptLimit = 4000;  // characters
inline constexpr std::size_t kMessageLimit = 500;      // characters
inline constexpr std::chrono::milliseconds kSilenceDelay{900};
inline constexpr std::chrono::seconds kDeadlineDelay{30};
inline constexpr int kInputBus = 0;
inline constexpr std::uint32_t kTapBufferFrames = 1024;

}  // namespace voice_input
