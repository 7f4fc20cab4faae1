// The fixed parameters of a listening session: the locale, the limits, the
// two delays and the tap. Never configurable. The message limit,
// `kMessageLimit`, is the "error" event's own, in events/speech_event.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "events/speech_event.h"

namespace voice_input {

inline constexpr std::string_view kLocaleIdentifier = "ru-RU";
inline constexpr std::size_t kTranscriptLimit = 4000;  // characters
inline constexpr std::chrono::milliseconds kSilenceDelay{900};
inline constexpr std::chrono::seconds kDeadlineDelay{30};
inline constexpr int kInputBus = 0;
inline constexpr std::uint32_t kTapBufferFrames = 1024;

}  // namespace voice_input
