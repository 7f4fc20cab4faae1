// The built binaries as a host runs them: child processes whose standard
// output is read line by line. Only a real process shows these: exit
// statuses, lines arriving before the end, a host that goes away, and bytes
// exactly as written. What only Linux can set up (a descriptor limit,
// /dev/full, a 4 KiB pipe, /proc) is in platform/linux/process_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "events/vocabulary.h"
#include "session/parameters.h"
#include "testing/child_process.h"
#include "testing/tool_runs.h"
#include "testing/wire.h"

namespace voice_input {
namespace {

using namespace test;
using nlohmann::json;

std::unique_ptr<Child> replay(std::string_view scenario, std::vector<std::string> arguments = {},
                              Sink sink = Sink::kPipe) {
  return startReplay(VOICE_INPUT_REPLAY_BINARY, scenario, std::move(arguments), sink);
}

// ---- voice-input-replay: every way a run ends --------------------------------

TEST(ProcessReplay, EveryTerminalPathEndsWithItsLineAndStatus) {
  const std::string longError = repeated("и\u0306", 600);  // one character, two code points
  const struct {
    const char* name;
    std::string scenario;
    std::vector<std::string> arguments;
    std::vector<std::string> lines;
    int status;
  } cases[] = {
      {"final by silence",
       R"({"results": [{"at_ms": 300, "text": "привет"}, {"at_ms": 500, "text": "привет мир"}]})",
       {},
       {readyLine(), partialLine("привет"), partialLine("привет мир"), finalLine("привет мир")},
       exit_status::kSuccess},
      {"final by a final result, later items ignored",
       R"({"results": [{"at_ms": 200, "text": "раз"}, {"at_ms": 400, "text": "раз два", "final": true},
                       {"at_ms": 500, "text": "поздно"}, {"at_ms": 600, "error": "поздно"}]})",
       {"--verbose"},
       {readyLine(), partialLine("раз"), partialLine("раз два"), finalLine("раз два")},
       exit_status::kSuccess},
      {"a call with neither, then a result with an error beside it",
       R"({"results": [{"at_ms": 100}, {"at_ms": 200, "text": "да", "error": "не смотрится"}]})",
       {},
       {readyLine(), partialLine("да"), finalLine("да")},
       exit_status::kSuccess},
      {"no-speech by an empty final result",
       R"({"results": [{"at_ms": 200, "text": "", "final": true}]})",
       {},
       {readyLine(), errorLine(error_code::kNoSpeech, message::kNoSpeech)},
       exit_status::kFailure},
      {"recognition error before speech",
       R"({"results": [{"at_ms": 200, "error": "Распознавание прервано."}]})",
       {},
       {readyLine(), errorLine(error_code::kRecognition, "Распознавание прервано.")},
       exit_status::kFailure},
      {"recognition error after speech",
       R"({"results": [{"at_ms": 200, "text": "да"}, {"at_ms": 300, "error": "Распознавание прервано."}]})",
       {},
       {readyLine(), partialLine("да"), finalLine("да")},
       exit_status::kSuccess},
      {"microphone at 0 Hz",
       R"({"microphone": {"sample_rate": 0}})",
       {},
       {errorLine(error_code::kMicrophone, message::kNoMicrophoneStream)},
       exit_status::kFailure},
      {"microphone at NaN Hz",
       R"({"microphone": {"sample_rate": "nan"}})",
       {},
       {errorLine(error_code::kMicrophone, message::kNoMicrophoneStream)},
       exit_status::kFailure},
      {"microphone with no channels",
       R"({"microphone": {"channels": 0}})",
       {},
       {errorLine(error_code::kMicrophone, message::kNoMicrophoneStream)},
       exit_status::kFailure},
      {"engine start error of 600 characters",
       R"({"microphone": {"start_error": ")" + longError + R"("}})",
       {},
       {errorLine(error_code::kMicrophone, repeated("и\u0306", 500))},
       exit_status::kFailure},
      {"microphone denied",
       R"({"microphone": {"access": "denied"}})",
       {},
       {errorLine(error_code::kMicrophone, message::kNoMicrophoneStream)},
       exit_status::kFailure},
      {"microphone asked at the prompt and granted",
       R"({"microphone": {"access": "not-determined"}, "results": [{"at_ms": 100, "text": "да"}]})",
       {},
       {readyLine(), partialLine("да"), finalLine("да")},
       exit_status::kSuccess},
      {"capture stops by itself after speech",
       R"({"microphone": {"stops_at_ms": 300}, "results": [{"at_ms": 100, "text": "алло"}]})",
       {},
       {readyLine(), partialLine("алло"), finalLine("алло")},
       exit_status::kSuccess},
      {"capture stops by itself before speech",
       R"({"microphone": {"stops_at_ms": 200}})",
       {},
       {readyLine(), errorLine(error_code::kMicrophone, message::kNoMicrophoneStream)},
       exit_status::kFailure},
      {"no recognizer for the locale",
       R"({"recognizer": null})",
       {},
       {errorLine(error_code::kUnavailable, message::kNoRecognizerForLocale)},
       exit_status::kFailure},
      {"recognizer not available",
       R"({"recognizer": {"available": false}})",
       {},
       {errorLine(error_code::kUnavailable, message::kRecognizerUnavailable)},
       exit_status::kFailure},
      {"not determined, and the prompt is not answered yes",
       R"({"authorization": {"status": 0}})",
       {},
       {errorLine("not-determined", message::kNotAuthorized)},
       exit_status::kNotAuthorized},
      {"denied",
       R"({"authorization": {"answer": 1}})",
       {},
       {errorLine("denied", message::kNotAuthorized)},
       exit_status::kNotAuthorized},
      {"restricted",
       R"({"authorization": {"status": 2}})",
       {},
       {errorLine("restricted", message::kNotAuthorized)},
       exit_status::kNotAuthorized},
      {"an unknown answer",
       R"({"authorization": {"status": 0, "answer": -1}})",
       {},
       {errorLine("unknown", message::kNotAuthorized)},
       exit_status::kNotAuthorized},
      {"granted at the prompt",
       R"({"authorization": {"status": 0, "answer": 3}, "results": [{"at_ms": 100, "text": "ок"}]})",
       {},
       {readyLine(), partialLine("ок"), finalLine("ок")},
       exit_status::kSuccess},
      {"probe",
       "{}",
       {"--status"},
       {statusLine("authorized", recognition_mode::kOnDevice)},
       exit_status::kSuccess},
      {"probe among other arguments, asking nothing",
       R"({"authorization": {"status": 1, "answer": 3}, "recognizer": {"on_device": false}})",
       {"--lang", "--status", "x"},
       {statusLine("denied", recognition_mode::kService)},
       exit_status::kSuccess},
      {"probe without a recognizer",
       R"({"authorization": {"status": 0}, "recognizer": null})",
       {"--status"},
       {statusLine("not-determined", recognition_mode::kUnavailable)},
       exit_status::kSuccess},
      {"probe of an unavailable recognizer, unknown status",
       R"({"authorization": {"status": 42}, "recognizer": {"available": false}})",
       {"--status"},
       {statusLine("unknown", recognition_mode::kOnDevice)},
       exit_status::kSuccess},
  };
  // All at once: each takes about a second of real time.
  std::vector<std::unique_ptr<Child>> children;
  for (const auto& c : cases) children.push_back(replay(c.scenario, c.arguments));
  for (std::size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Child& child = children[i]->finish();
    expectExit(child, cases[i].status);
    EXPECT_EQ(child.lines(), cases[i].lines);
    EXPECT_TRUE(child.output().empty() || child.output().back() == '\n');
  }
}

TEST(ProcessReplay, AScenarioProblemIsOneLineOnStandardErrorAndStatus64) {
  const auto invalid = std::make_shared<const ScenarioFile>(R"({"results": [{"at_ms": 1.5}]})");
  const auto notJson = std::make_shared<const ScenarioFile>("{\"results\": [}\n");
  const std::string directory = std::filesystem::temp_directory_path().string();
  const std::string missing = directory + "/voice-input-no-such-scenario.json";
  const std::vector<std::vector<std::string>> cases = {
      {VOICE_INPUT_REPLAY_BINARY},
      {VOICE_INPUT_REPLAY_BINARY, missing},
      {VOICE_INPUT_REPLAY_BINARY, missing, "--status"},
      {VOICE_INPUT_REPLAY_BINARY, directory},
      {VOICE_INPUT_REPLAY_BINARY, invalid->path()},
      {VOICE_INPUT_REPLAY_BINARY, notJson->path(), "--status"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    Child child(arguments, Sink::kPipe);
    child.finish();
    EXPECT_FALSE(child.hung());
    ASSERT_TRUE(WIFEXITED(child.status()));
    EXPECT_EQ(WEXITSTATUS(child.status()), 64);
    EXPECT_EQ(child.output(), "");
    const std::string& err = child.errors();
    EXPECT_GT(err.size(), 1U);
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    if (arguments.size() > 1) {
      EXPECT_NE(err.find(arguments[1]), std::string::npos) << err;
    }
  }
}

// Lines reach the host as they happen, not at exit; silence ends the run (the
// deadline itself is covered on the virtual clock).
TEST(ProcessReplay, LinesStreamWhileRunningUntilSilenceEndsIt) {
  // Words every 0.3 s until 1.5 s: the silence timer ends the run at 2.4 s.
  json results = json::array();
  std::string text = "слово";
  for (int at = 300; at <= 1500; at += 300, text += " слово") {
    results.push_back({{"at_ms", at}, {"text", text}});
  }
  auto talkative = replay(json{{"results", results}}.dump());
  const auto limit = Clock::now() + kHang;
  EXPECT_EQ(talkative->readLine(limit), readyLine());
  EXPECT_FALSE(talkative->hasExited());
  EXPECT_EQ(talkative->readLine(limit), partialLine("слово"));
  EXPECT_FALSE(talkative->hasExited());

  talkative->finish();
  expectExit(*talkative, exit_status::kSuccess);
  const std::vector<std::string> lines = talkative->lines();
  ASSERT_EQ(lines.size(), 7U);  // ready, five partials, final
  const std::vector<std::string> texts = member(lines, "text");
  ASSERT_EQ(texts.size(), 6U);
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], partialLine(texts[i - 1]));
  EXPECT_EQ(lines.back(), finalLine(texts[4]));
}

// ---- a host that goes away ---------------------------------------------------

// Closed pipes here; /dev/full and the listening tool in the Linux process
// tests.
TEST(ProcessHostGone, TheRunEndsWithItsOwnStatusNotASignal) {
  struct Run {
    const char* name;
    const char* how;
    int status;
    std::unique_ptr<Child> child;
  };
  std::vector<Run> runs;
  for (const EndingRun& c : endingRuns()) {
    const auto run = [&](Sink sink) {
      return start(c, VOICE_INPUT_BINARY, VOICE_INPUT_REPLAY_BINARY, sink);
    };
    runs.push_back({c.name, "pipe closed before start", c.status, run(Sink::kClosedAtStart)});
    if (c.listens) runs.push_back({c.name, "pipe closed after ready", c.status, run(Sink::kPipe)});
  }
  for (Run& run : runs) {
    SCOPED_TRACE(std::string(run.name) + ", " + run.how);
    if (std::string_view(run.how) == "pipe closed after ready") {
      EXPECT_EQ(run.child->readLine(Clock::now() + kHang), readyLine());
      run.child->closeOutput();
    }
    expectExit(run.child->finish(), run.status);
  }
}

// ---- a host on a terminal -----------------------------------------------------

// A host that runs the tool on a pty (a terminal emulator, a pty-based
// process library), reads "ready" and then nothing, long past the silence,
// while long partials fill the terminal: the timers still run. The silence
// ends the session with what was heard by then, a later result changes
// nothing, and the host that reads again gets the newest partial and the
// final, not every partial.
TEST(ProcessHostOnATerminal, AStalledTerminalHoldsUpNoTimer) {
  std::string words;
  while (words.size() < 6000) words += "слово ";
  std::string results;
  constexpr int kResults = 40;
  for (int i = 0; i < kResults; ++i) {
    results += R"({"at_ms": )" + std::to_string(100 + 20 * i) + R"(, "text": ")" + words +
               std::to_string(i) + "\"}, ";
  }
  // Long after the silence that follows the last of them.
  results += R"({"at_ms": 3500, "text": "поздно"})";
  auto child = replay(R"({"results": [)" + results + "]}", {}, Sink::kTerminal);
  ASSERT_EQ(child->readLine(Clock::now() + kHang), readyLine());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  expectExit(child->finish(), exit_status::kSuccess);
  const std::vector<std::string> lines = child->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back() == finalLine(words + std::to_string(kResults - 1)))
      << "not the text heard by the silence: ..." << lines.back().substr(lines.back().size() - 30);
  EXPECT_LT(lines.size(), static_cast<std::size_t>(kResults)) << "no partial was superseded";
}

// ---- texts no host should have to guard against ------------------------------

TEST(ProcessReplay, HugeAndInvalidTextsComeOutAsValidLinesCutTo4000Characters) {
  // Mixed scripts and multi-code-point characters: combining marks, a ZWJ
  // family, a flag, a skin tone. About 10^6 characters.
  const std::string unit =
      "привет world 日本語 שָׁלוֹם e\u0301 👨\u200D👩\u200D👧 🇷🇺 "
      "👍🏽 "
      "ελληνικά "
      "한국어, ";
  const std::optional<std::size_t> unitCharacters = clusterCount(unit);
  ASSERT_GT(unitCharacters.value_or(0), 0U);
  const std::string huge = repeated(unit, 1'000'000 / *unitCharacters + 1) + "конец";
  const std::optional<std::vector<std::size_t>> hugeStarts = clusterStarts(huge);
  ASSERT_TRUE(hugeStarts.has_value());
  ASSERT_GE(hugeStarts->size(), 1'000'000U);
  const std::string expected = huge.substr(0, (*hugeStarts)[kTranscriptLimit]);

  json hugeResults = json::array();
  hugeResults.push_back({{"at_ms", 100}, {"text", huge}});
  hugeResults.push_back({{"at_ms", 200}, {"text", huge + " ещё"}, {"final", true}});
  auto hugeRun = replay(json{{"results", hugeResults}}.dump());

  // "\udc80" alone is not a character: the child gets its three raw bytes.
  const std::string broken = repeated(R"(жук\udc80 )", 2000);
  auto brokenText =
      replay(R"({"results": [{"at_ms": 100, "text": ")" + broken + R"(", "final": true}]})");
  auto brokenError = replay(R"({"results": [{"at_ms": 100, "error": ")" + broken + R"("}]})");
  auto brokenStart = replay(R"({"microphone": {"start_error": "сбой\udc80"}})");

  SCOPED_TRACE("huge");
  expectExit(hugeRun->finish(), exit_status::kSuccess);
  const std::vector<std::string> hugeLines = hugeRun->lines();
  ASSERT_EQ(hugeLines.size(), 4U);
  EXPECT_EQ(hugeLines[0], readyLine());
  for (const std::string& text : member(hugeLines, "text")) {
    EXPECT_EQ(clusterCount(text), kTranscriptLimit);
    EXPECT_TRUE(text == expected) << "not the first 4000 characters of the transcript";
  }
  EXPECT_EQ(hugeLines.back().rfind(R"({"type":"final")", 0), 0U);

  // Each bad byte becomes U+FFFD before the cut, so it counts as a character.
  const auto expectRepaired = [](const std::string& value, std::size_t characters) {
    EXPECT_EQ(clusterCount(value), characters);
    EXPECT_NE(value.find("\uFFFD"), std::string::npos);
  };
  SCOPED_TRACE("invalid text");
  expectExit(brokenText->finish(), exit_status::kSuccess);
  const std::vector<std::string> brokenLines = brokenText->lines();
  ASSERT_EQ(brokenLines.size(), 3U);
  for (const std::string& text : member(brokenLines, "text")) {
    expectRepaired(text, kTranscriptLimit);
    EXPECT_EQ(text.rfind("жук\uFFFD", 0), 0U);
  }
  SCOPED_TRACE("invalid error message");
  expectExit(brokenError->finish(), exit_status::kFailure);
  const std::vector<std::string> messages = member(brokenError->lines(), "message");
  ASSERT_EQ(messages.size(), 1U);
  expectRepaired(messages[0], kMessageLimit);
  SCOPED_TRACE("invalid start error");
  expectExit(brokenStart->finish(), exit_status::kFailure);
  const std::vector<std::string> startMessages = member(brokenStart->lines(), "message");
  ASSERT_EQ(startMessages.size(), 1U);
  EXPECT_EQ(startMessages[0].rfind("сбой\uFFFD", 0), 0U);
  EXPECT_GE(clusterCount(startMessages[0]), 1U);
}

// ---- the host's stop signal ---------------------------------------------------

TEST(ProcessStopSignal, EachStopSignalEndsTheRunAsSilenceWould) {
  // Words every 0.3 s for 15 s: neither silence nor the deadline ends this
  // run before the signal does.
  json talk = json::array();
  std::string text = "слово";
  for (int at = 300; at <= 15000; at += 300, text += " слово") {
    talk.push_back({{"at_ms", at}, {"text", text}});
  }
  const std::string talking = json{{"results", talk}}.dump();
  // As soon as the tool takes signals: in the Linux process tests.
  enum class When { kAfterReady, kAfterAPartial };
  const struct {
    const char* name;
    When when;
  } moments[] = {
      {"after ready, nothing heard", When::kAfterReady},
      {"after a partial", When::kAfterAPartial},
  };
  const std::pair<int, const char*> signals[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

  struct Run {
    std::string name;
    When when;
    SignalledRun run;
  };
  std::vector<Run> runs;
  for (const auto& [signal, signalName] : signals) {
    for (const auto& moment : moments) {
      runs.push_back({std::string(signalName) + ", " + moment.name, moment.when,
                      startReplayWithId(VOICE_INPUT_REPLAY_BINARY,
                                        moment.when == When::kAfterAPartial ? talking : "{}")});
    }
  }
  std::size_t i = 0;
  for (const auto& [signal, signalName] : signals) {
    for (std::size_t m = 0; m < std::size(moments); ++m, ++i) {
      Run& run = runs[i];
      SCOPED_TRACE(run.name);
      Child& child = *run.run.child;
      ASSERT_GT(run.run.pid, 0);
      const auto limit = Clock::now() + kHang;
      switch (run.when) {
        case When::kAfterReady:
          EXPECT_EQ(child.readLine(limit), readyLine());
          break;
        case When::kAfterAPartial:
          EXPECT_EQ(child.readLine(limit), readyLine());
          EXPECT_EQ(child.readLine(limit), partialLine("слово"));
          break;
      }
      ASSERT_EQ(::kill(run.run.pid, signal), 0);
      child.finish();

      std::vector<std::string> lines = child.lines();
      ASSERT_FALSE(lines.empty());
      lines.erase(lines.begin());  // the shell's process id
      if (run.when == When::kAfterAPartial) {
        expectExit(child, exit_status::kSuccess);
        // Whatever came last before the signal is the answer, long before
        // the talk would have ended.
        ASSERT_GE(lines.size(), 3U);
        const std::vector<std::string> texts = member(lines, "text");
        EXPECT_LT(texts.size(), 10U);
        EXPECT_EQ(lines.back(), finalLine(texts[texts.size() - 2]));
        for (std::size_t k = 1; k + 1 < lines.size(); ++k) {
          EXPECT_EQ(lines[k], partialLine(texts[k - 1]));
        }
      } else {
        expectExit(child, exit_status::kFailure);
        EXPECT_EQ(lines, (std::vector<std::string>{
                             readyLine(), errorLine(error_code::kNoSpeech, message::kNoSpeech)}));
      }
    }
  }
}

}  // namespace
}  // namespace voice_input
