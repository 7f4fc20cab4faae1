// One randomized whole run of the program on the fake platform: the
// arguments, the platform's answers, and what the platform does when, on the
// virtual clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.h"

namespace voice_input::interleaving {

using Duration = MainQueue::Duration;

// One call of the task's result handler.
struct Delivery {
  std::optional<RecognitionResult> result;
  std::optional<RecognitionError> error;
};

enum class Action { kDeliver, kCapture, kAuthorize };

struct Step {
  Duration at{};
  Action action = Action::kDeliver;
  // kDeliver: handed to the result handler one after another, then the main
  // queue runs.
  std::vector<Delivery> deliveries;
  std::uint32_t buffers = 0;  // kCapture
};

struct Run {
  std::vector<std::string> arguments;
  // With `setup.authorizationAnswer` none the answer waits for a kAuthorize
  // step, and without one it never comes.
  fake::Setup setup;
  AuthorizationStatus answer = kAuthorized;
  // In time order. None for the probe, which runs no loop to play them in.
  std::vector<Step> steps;
};

// Whether the run is the status probe.
bool isProbe(const Run& run);

// The run `seed` names: arguments, the platform's answers (authorization,
// recognizer, microphone, start errors), results and errors with their
// texts, audio buffers, and the timing of all of it against the silence
// timer and the deadline.
Run generate(std::uint64_t seed);

// `d` in seconds, for messages.
std::string seconds(Duration d);

// The run step by step, for reading a failure.
std::string describe(const Run& run);

}  // namespace voice_input::interleaving
