// voice-input-replay: the tool's own core on the fake platform, scripted by a
// scenario file, with the real main queue, standard output and exit, in real
// time. Usage: voice-input-replay SCENARIO.json [ARG ...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "app/entry.h"
#include "platform/fake/fake_platform.h"
#include "platform/os.h"
#include "replay/scenario.h"

namespace {

using namespace voice_input;

// Any wait past this is cut short: the session's deadline ends the process
// long before, and steady_clock arithmetic must not overflow.
constexpr std::chrono::milliseconds kLatest = std::chrono::hours(24);

constexpr int kUsageStatus = 64;

// On its own thread, as a recognizer would: each item at its time after
// `started`, whatever the session has done meanwhile.
void deliverResults(const std::shared_ptr<fake::FakeTask>& task,
                    const std::shared_ptr<const std::vector<replay::ScriptedResult>>& results,
                    std::chrono::steady_clock::time_point started) {
  for (const replay::ScriptedResult& item : *results) {
    std::this_thread::sleep_until(started + std::min(item.at, kLatest));
    std::optional<RecognitionResult> result;
    if (item.text) result = RecognitionResult{*item.text, item.isFinal};
    std::optional<RecognitionError> error;
    if (item.error) error = RecognitionError{*item.error};
    task->deliver(std::move(result), std::move(error));
  }
}

}  // namespace

int main(int argc, char** argv) {
  os::prepareProcess();
  if (argc < 2) {
    std::fputs(
        "voice-input-replay: no scenario; usage: voice-input-replay SCENARIO.json [ARG ...]\n",
        stderr);
    return kUsageStatus;
  }
  replay::ScenarioOrError read = replay::readScenario(argv[1]);
  if (!read.scenario) {
    std::fprintf(stderr, "voice-input-replay: %s: %s\n", argv[1], read.error.c_str());
    return kUsageStatus;
  }

  fake::FakePlatform fake;
  fake.setup = read.scenario->setup;
  // The answer comes from a thread of its own, not at once as the fake's
  // would. Threads are detached: the process ends by _Exit, whatever they are
  // doing.
  fake.speech.onAuthorizationRequested =
      [answer = fake.setup.authorizationAnswer](AuthorizationHandler handler) {
        if (!answer) return;  // none: never answered, as with the fake's own
        std::thread([handler = std::move(handler), answer = *answer] { handler(answer); }).detach();
      };
  fake.audio.onMicrophoneAccessRequested =
      [answer = fake.setup.microphoneAnswer](MicrophoneAccessHandler handler) {
        if (!answer) return;
        std::thread([handler = std::move(handler), answer = *answer] { handler(answer); }).detach();
      };
  const auto results = std::make_shared<const std::vector<replay::ScriptedResult>>(
      std::move(read.scenario->results));
  const auto captureStopsAt = read.scenario->captureStopsAt;
  fake.speech.onTaskStarted = [results, captureStopsAt,
                               &fake](const std::shared_ptr<fake::FakeTask>& task) {
    const auto started = std::chrono::steady_clock::now();
    std::thread(deliverResults, task, results, started).detach();
    if (!captureStopsAt) return;
    // The session's engine, made with the session, before any task.
    fake::FakeEngine* engine = fake.engine();
    std::thread([engine, started, at = std::min(*captureStopsAt, kLatest)] {
      std::this_thread::sleep_until(started + at);
      engine->stopCapture();
    }).detach();
  };

  const auto output = os::makeStandardOutput();
  const auto process = os::makeProcess();
  // The tool sees its own arguments only: the scenario path is not one.
  std::vector<std::string_view> arguments{argv[0]};
  arguments.insert(arguments.end(), argv + 2, argv + argc);
  return runMain(arguments, fake.speech, fake.audio, *output, *process, os::makeMainQueue,
                 os::waitForExit);
}
