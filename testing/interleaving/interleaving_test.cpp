// Randomized whole runs on the fake (see interleaving.h). A failing seed is
// printed with its steps; VOICE_INPUT_SEED=N runs that one seed alone.
#include "testing/interleaving/interleaving.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace voice_input::interleaving {
namespace {

constexpr std::uint64_t kSeeds = 2000;

TEST(Interleavings, EveryRandomRunKeepsThePromiseAndMatchesTheModel) {
  std::uint64_t first = 1;
  std::uint64_t count = kSeeds;
  if (const char* seed = std::getenv("VOICE_INPUT_SEED")) {
    first = std::strtoull(seed, nullptr, 10);
    count = 1;
  }
  std::map<std::string, int> endings;
  int shown = 0;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    const Verdict verdict = check(seed);
    ++endings[verdict.ending];
    if (verdict.violations.empty()) continue;
    std::string all;
    for (const std::string& violation : verdict.violations) all += "\n  " + violation;
    ADD_FAILURE() << "seed " << seed << " (replay: VOICE_INPUT_SEED=" << seed
                  << " voice_input_tests --gtest_filter='Interleavings.*'):" << all << "\n"
                  << (shown++ < 3 ? describe(seed) : "");
  }
  if (count == 1) return;
  // The seeds reach every way a run can end, so the checks are not passing
  // one path many times.
  for (const char* ending : {"probe", "refused", "start failure", "final mark", "error", "silence",
                             "deadline", "unanswered"}) {
    EXPECT_GE(endings[ending], 10) << ending;
  }
}

}  // namespace
}  // namespace voice_input::interleaving
