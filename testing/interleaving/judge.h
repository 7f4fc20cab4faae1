// Holds a played run to the promise the tool makes its host and to the
// model's expectation.
#pragma once

#include <string>
#include <vector>

#include "testing/interleaving/model.h"
#include "testing/interleaving/player.h"
#include "testing/interleaving/runs.h"

namespace voice_input::interleaving {

// Every check, in one list of what was broken; empty when the run kept every
// promise and matched the model.
std::vector<std::string> judge(const Run& run, const Expectation& expected,
                               const Observation& seen);

}  // namespace voice_input::interleaving
