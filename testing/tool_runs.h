// What the process tests of every test binary share: voice-input-replay
// started on a scenario, one run for each way a run ends, and the members of
// the JSON lines the tools write. Each test binary knows its tools' paths.
//
// Threading: as in child_process.h.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/child_process.h"

namespace voice_input::test {

// voice-input-replay at `binary` on `scenario`, whose file lives as long as
// the child.
std::unique_ptr<Child> startReplay(const std::string& binary, std::string_view scenario,
                                   std::vector<std::string> arguments = {},
                                   Sink sink = Sink::kPipe);

// voice-input-replay started through a shell that prints its own process id
// and then becomes the tool: the host's view, with an id to signal.
struct SignalledRun {
  std::unique_ptr<Child> child;
  pid_t pid = -1;
};
SignalledRun startReplayWithId(const std::string& binary, std::string_view scenario);

// The `name` member of each line that has one, each line being one JSON
// object (nlohmann also refuses ill-formed UTF-8); any other line fails the
// test.
std::vector<std::string> member(const std::vector<std::string>& lines, const char* name);

// A run that ends one way, for the tests of a host that goes away.
struct EndingRun {
  const char* name;
  std::optional<std::string> scenario;  // none: voice-input itself
  std::vector<std::string> arguments;
  int status;
  bool listens;  // writes "ready" first
};

// One run for each way a run ends that every system can run without asking
// the user anything.
std::vector<EndingRun> endingRuns();

// `run` started: voice-input at `tool`, or voice-input-replay at `replay` on
// its scenario.
std::unique_ptr<Child> start(const EndingRun& run, const std::string& tool,
                             const std::string& replay, Sink sink);

}  // namespace voice_input::test
