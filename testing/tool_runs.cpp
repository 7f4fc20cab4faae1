/*
 * Starts the tools as child processes, with or without a scenario, and picks values out of the
 * JSON lines they print. A scenario is written to a file whose path is the replay tool's first
 * argument; the Child receives a share of that file object, so it outlives the function that made
 * it.
 */
#include "testing/tool_runs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "events/vocabulary.h"

namespace voice_input::test {

std::unique_ptr<Child> startReplay(const std::string& binary, std::string_view scenario,
                                   std::vector<std::string> arguments, Sink sink) {
  auto file = std::make_shared<const ScenarioFile>(scenario);
  // Goes ahead of the caller's arguments: "--status" becomes the binary, the scenario's path, then
  // "--status".
  arguments.insert(arguments.begin(), {binary, file->path()});
  return std::make_unique<Child>(std::move(arguments), sink, std::move(file));
}

SignalledRun startReplayWithId(const std::string& binary, std::string_view scenario) {
  auto file = std::make_shared<const ScenarioFile>(scenario);
  // The shell prints its own process id, then exec puts the tool in that same process, so the id
  // is the tool's. The two arguments after the script become $0 and $1.
  std::vector<std::string> arguments{"/bin/sh", "-c", R"(echo $$ && exec "$0" "$1")", binary,
                                     file->path()};
  SignalledRun run{std::make_unique<Child>(std::move(arguments), Sink::kPipe, std::move(file))};
  // Taking the id line here leaves only the tool's own output for later reads.
  const std::optional<std::string> id = run.child->readLine(Clock::now() + kHang);
  EXPECT_TRUE(id.has_value());
  if (id) run.pid = static_cast<pid_t>(std::stol(*id));
  return run;
}

// Lines without the member are skipped, so the result can be shorter than `lines`. A member that
// is present must be a string, or get() throws.
std::vector<std::string> member(const std::vector<std::string>& lines, const char* name) {
  using nlohmann::json;
  std::vector<std::string> values;
  for (const std::string& line : lines) {
    const json object = json::parse(line, nullptr, false);
    EXPECT_TRUE(object.is_object()) << line.substr(0, 200);
    if (object.is_object() && object.contains(name))
      values.push_back(object[name].get<std::string>());
  }
  return values;
}

std::vector<EndingRun> endingRuns() {
  const std::string bySilence = R"({"results": [{"at_ms": 500, "text": "привет"}]})";
  const std::string byError =
      R"({"results": [{"at_ms": 500, "error": "Распознавание прервано."}]})";
  const std::string byFinal = R"({"results": [{"at_ms": 500, "text": "да", "final": true}]})";
  return {
      {"voice-input probe", std::nullopt, {"--status"}, exit_status::kSuccess, false},
      {"final by silence", bySilence, {}, exit_status::kSuccess, true},
      {"final by a final result", byFinal, {}, exit_status::kSuccess, true},
      {"recognition error", byError, {}, exit_status::kFailure, true},
      {"microphone error", R"({"microphone": {"channels": 0}})", {}, exit_status::kFailure, false},
      {"refusal", R"({"authorization": {"answer": 1}})", {}, exit_status::kNotAuthorized, false},
      {"probe", "{}", {"--status"}, exit_status::kSuccess, false},
  };
}

std::unique_ptr<Child> start(const EndingRun& run, const std::string& tool,
                             const std::string& replay, Sink sink) {
  // An absent scenario selects the tool itself; "{}" is still a scenario and goes to the replay.
  if (run.scenario) return startReplay(replay, *run.scenario, run.arguments, sink);
  std::vector<std::string> arguments = run.arguments;
  arguments.insert(arguments.begin(), tool);
  return std::make_unique<Child>(std::move(arguments), sink);
}

}  // namespace voice_input::test
