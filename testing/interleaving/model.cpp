#include "testing/interleaving/model.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "events/text.h"
#include "events/vocabulary.h"
#include "session/parameters.h"
#include "testing/wire.h"

namespace voice_input::interleaving {

using namespace test;

namespace {

// Written from the protocol's vocabulary, not from the entry's own mapping.
std::string_view authorizationWordOf(AuthorizationStatus status) {
  switch (status) {
    case 0:
      return "not-determined";
    case 1:
      return "denied";
    case 2:
      return "restricted";
    case 3:
      return "authorized";
    default:
      return "unknown";
  }
}

// The text helpers have their own tests and fuzzers; here they only shape
// what the model expects.
std::string transcriptOf(std::string_view said) {
  const std::string repaired = text::repairUtf8(said);
  return std::string(text::firstCharacters(text::trimWhitespace(repaired), kTranscriptLimit));
}
std::string messageOf(std::string_view description) {
  return std::string(text::firstCharacters(text::repairUtf8(description), kMessageLimit));
}

}  // namespace

Expectation expect(const Run& run) {
  Expectation e;
  const fake::Setup& setup = run.setup;
  if (isProbe(run)) {
    const std::string_view mode = !setup.recognizer            ? "unavailable"
                                  : setup.recognizer->onDevice ? "on-device"
                                                               : "service";
    e.ending = "probe";
    e.lines.push_back(statusLine(authorizationWordOf(setup.authorizationStatus), mode));
    e.status = exit_status::kSuccess;
    e.listening.assign(run.steps.size(), false);
    return e;
  }

  bool listening = false;
  bool ended = false;
  std::string transcript;
  // The session's timers, as the fake queue orders them: by due time, then
  // in the order they were posted.
  struct Timer {
    Duration due;
    std::uint64_t posted;
  };
  std::uint64_t posts = 0;
  std::optional<Timer> silence;
  std::optional<Timer> deadline;
  // The capture watch, what it saw last and since when, and the buffers the
  // current tap got.
  std::optional<Timer> watch;
  std::uint64_t watchSeen = 0;
  Duration watchSince{};
  std::uint64_t captured = 0;
  bool listenedAgain = false;
  const auto end = [&](std::string_view ending, std::string line, int status, Duration at) {
    e.ending = ending;
    e.lines.push_back(std::move(line));
    e.status = status;
    e.endedAt = at;
    ended = true;
  };
  const auto endWithTranscript = [&](std::string_view ending, Duration at) {
    if (transcript.empty()) {
      end(ending, errorLine("no-speech", message::kNoSpeech), exit_status::kFailure, at);
    } else {
      end(ending, finalLine(transcript), exit_status::kSuccess, at);
    }
  };
  const auto armWatch = [&](Duration at) { watch = Timer{at + kCaptureWatchInterval, posts++}; };
  const auto start = [&](Duration at) {
    const auto fail = [&](std::string_view code, std::string_view message) {
      end("start failure", errorLine(code, message), exit_status::kFailure, at);
    };
    const AudioFormat& format = setup.microphoneFormat;
    if (run.answer != kAuthorized) {
      end("refused", errorLine(authorizationWordOf(run.answer), message::kNotAuthorized),
          exit_status::kNotAuthorized, at);
    } else if (!setup.recognizer) {
      fail("unavailable", message::kNoRecognizerForLocale);
    } else if (!setup.recognizer->available) {
      fail("unavailable", message::kRecognizerUnavailable);
    } else if (std::isnan(format.sampleRate) || format.sampleRate <= 0 ||
               format.channelCount == 0) {
      fail("microphone", message::kNoMicrophoneStream);
    } else if (setup.tapInstallError) {
      fail("microphone", messageOf(*setup.tapInstallError));
    } else if (setup.engineStartError) {
      fail("microphone", messageOf(*setup.engineStartError));
    } else {
      e.lines.push_back(readyLine());
      listening = true;
      watchSince = at;
      armWatch(at);  // as the engine starts, before "ready"
      deadline = Timer{at + kDeadlineDelay, posts++};
    }
  };
  // No buffer for the stall delay: with something heard, the end;
  // else the first time a new engine (the same setup starts again), the
  // second the microphone error.
  const auto captureStopped = [&](Duration at) {
    if (!transcript.empty()) return endWithTranscript("capture stopped", at);
    if (listenedAgain) {
      return end("capture stopped", errorLine("microphone", message::kNoMicrophoneStream),
                 exit_status::kFailure, at);
    }
    listenedAgain = true;
    captured = 0;
    watchSeen = 0;
    watchSince = at;
    armWatch(at);
  };
  // Runs the timers due by `limit`, in the queue's order.
  const auto runTimers = [&](Duration limit) {
    while (listening && !ended) {
      std::optional<Timer>* next = nullptr;
      for (std::optional<Timer>* t : {&deadline, &silence, &watch}) {
        if (!*t || (*t)->due > limit) continue;
        if (next == nullptr || (*t)->due < (*next)->due ||
            ((*t)->due == (*next)->due && (*t)->posted < (*next)->posted)) {
          next = t;
        }
      }
      if (next == nullptr) return;
      const Duration due = (*next)->due;
      next->reset();
      if (next == &deadline) {
        endWithTranscript("deadline", due);
      } else if (next == &silence) {
        endWithTranscript("silence", due);
      } else if (captured != watchSeen || captured == 0) {
        watchSeen = captured;
        watchSince = due;
        armWatch(due);
      } else if (due - watchSince < kCaptureStallDelay) {
        armWatch(due);
      } else {
        captureStopped(due);
      }
    }
  };

  if (setup.authorizationAnswer) start(Duration::zero());
  for (const Step& step : run.steps) {
    runTimers(step.at);
    e.listening.push_back(listening && !ended);
    if (step.action == Action::kAuthorize) {
      start(step.at);
      continue;
    }
    if (step.action == Action::kCapture) {
      if (listening && !ended) captured += step.buffers;
      continue;
    }
    for (const Delivery& d : step.deliveries) {
      if (!listening || ended) break;
      if (d.result) {
        const std::string heard = transcriptOf(d.result->bestTranscription);
        if (!heard.empty()) {
          transcript = heard;
          e.lines.push_back(partialLine(transcript));
          silence = Timer{step.at + kSilenceDelay, posts++};
        }
        if (d.result->isFinal) endWithTranscript("final mark", step.at);
      } else if (d.error) {
        if (!transcript.empty()) {
          endWithTranscript("error", step.at);
        } else {
          end("error", errorLine("recognition", messageOf(d.error->localizedDescription)),
              exit_status::kFailure, step.at);
        }
      }
    }
  }
  runTimers(Duration::max());
  if (!ended) e.ending = "unanswered";
  return e;
}

// ---- what happens -----------------------------------------------------------

}  // namespace voice_input::interleaving
