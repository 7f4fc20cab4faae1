// The scenario file of voice-input-replay: how the scripted platform behaves.
// Parsing only; nothing here prints or touches the platform.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fake/fake_platform.h"

namespace voice_input::replay {

// One call of the task's result handler.
struct ScriptedResult {
  // After the task was started.
  std::chrono::milliseconds at{0};
  // A result is made when `text` is present.
  std::optional<std::string> text;
  bool isFinal = false;
  std::optional<std::string> error;

  bool operator==(const ScriptedResult&) const = default;
};

struct Scenario {
  // The fake platform's answers: authorization status and answer, the
  // recognizer (none for the locale), the microphone's format (its rate may
  // be NaN), the engine's start error, and the microphone's permission with
  // the prompt's answer. The answers are always set; replay gives them from
  // threads of its own, as a real platform would.
  fake::Setup setup;
  // In delivery order: by `at`, ties in file order.
  std::vector<ScriptedResult> results;
  // When capture stops by itself, after the task was started; none: never.
  std::optional<std::chrono::milliseconds> captureStopsAt;
};

// Exactly one of the two is set. `error` is one line naming the problem.
struct ScenarioOrError {
  std::optional<Scenario> scenario;
  std::string error;
};

// Parses scenario JSON. Strings may hold any JSON string: an escaped
// surrogate that is not half of a pair (which the JSON grammar allows) stands
// for its three generalized-UTF-8 bytes, so a scenario can script platform
// text that is not valid UTF-8.
ScenarioOrError parseScenario(std::string_view json);

// Reads the file at `path` and parses it.
ScenarioOrError readScenario(const std::string& path);

}  // namespace voice_input::replay
