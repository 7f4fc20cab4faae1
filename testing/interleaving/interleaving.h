// Randomized whole runs of the program on the fake platform, through
// `runEntry`, on the virtual clock. A seed picks the arguments, the platform's
// answers, the recognizer's results and errors, audio buffers, and the
// timing of all of it (runs.h); each run is then held to the promise the tool
// makes its host, and to a small model of which lines the session should
// write, and when (judge.h, model.h).
//
// Seeds are portable: the generator is our own, so a seed names the same run
// with every compiler and standard library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace voice_input::interleaving {

struct Verdict {
  // How the model says the run ends: "probe", "refused", "start failure",
  // "final mark", "error", "silence", "deadline" or "unanswered".
  std::string ending;
  // Empty when the run kept every promise.
  std::vector<std::string> violations;
};

// Plays the run of `seed` and checks it.
Verdict check(std::uint64_t seed);

// The run of `seed`, step by step, for reading a failure.
std::string describe(std::uint64_t seed);

}  // namespace voice_input::interleaving
