// What a run should do, by a small model of the protocol written apart from
// the session: which lines, which exit status, and when.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testing/interleaving/runs.h"

namespace voice_input::interleaving {

struct Expectation {
  // How the run ends: "probe", "refused", "start failure", "final mark",
  // "error", "silence", "deadline", "capture stopped" or "unanswered".
  std::string ending;
  std::vector<std::string> lines;  // without line feeds
  std::optional<int> status;       // none: the run never ends by itself
  Duration endedAt{};
  // Per step: whether the session was listening when it came.
  std::vector<bool> listening;
};

Expectation expect(const Run& run);

}  // namespace voice_input::interleaving
