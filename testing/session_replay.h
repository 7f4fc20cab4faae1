// A recognizer's reports, recorded on some clock, replayed into a session on
// the fake platform at the same times: what the session makes of a real
// recognizer's timing, on a virtual clock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/speech.h"

namespace voice_input::test {

// One thing a task told, or only a look at its backlog, stamped from the
// session's start.
struct Told {
  std::chrono::steady_clock::duration at{};
  std::optional<RecognitionResult> result = std::nullopt;
  std::optional<RecognitionError> error = std::nullopt;
  std::optional<AudioDuration> decoded = std::nullopt;
  // What waited undecoded then: the task answers this from now on.
  AudioDuration undecoded{};
};

struct Replayed {
  std::vector<std::string> lines;
  // When the session ended: at the last thing told before its end, or later.
  std::chrono::steady_clock::duration endedAt{};
};

// Starts a session ("ready" at time zero) and delivers `told`, in order, each
// at its time, as the task's handlers would, with the timers running between;
// then lets the deadline come.
Replayed replayIntoSession(const std::vector<Told>& told);

// The text of the "final" line among `lines`; none without one.
std::optional<std::string> finalText(const std::vector<std::string>& lines);

// Whether two "partial" lines in a row carry the same text.
bool repeatsAPartial(const std::vector<std::string>& lines);

}  // namespace voice_input::test
