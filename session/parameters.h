// The fixed parameters of a listening session: the locale, the limits, the
// two delays and the tap. Never configurable. The message limit,
// `kMessageLimit`, is the "error" event's own, in events/speech_event.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "events/speech_event.h"
#include "platform/speech.h"

namespace voice_input {

inline constexpr std::string_view kLocaleIdentifier = "ru-RU";
inline constexpr std::size_t kTranscriptLimit = 4000;  // characters
inline constexpr std::chrono::milliseconds kSilenceDelay{900};
// A recognizer that counts its audio reports it often enough for the silence
// rule to be counted in decoded audio, and the rule's waiting for audio that
// is queued or late stays well within the delay.
static_assert(kReportInterval * 3 <= kSilenceDelay);
inline constexpr std::chrono::seconds kDeadlineDelay{30};
// Capture that delivers no buffer for this long, once it has delivered one,
// has stopped, whatever the engine says: a stalled sound server, a device
// that went quiet after sleep. Buffers come every 20 to 400 ms.
inline constexpr std::chrono::seconds kCaptureStallDelay{2};
// How often the capture watch counts buffers: a stall is noticed at most this
// long after kCaptureStallDelay.
inline constexpr std::chrono::milliseconds kCaptureWatchInterval{500};
inline constexpr int kInputBus = 0;
inline constexpr std::uint32_t kTapBufferFrames = 1024;

}  // namespace voice_input
