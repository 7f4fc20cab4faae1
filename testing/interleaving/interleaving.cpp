/*
 * Turns a seed into a run, has the model predict it, then judges the played run against that
 * prediction. The description stops short of playing.
 */
#include "testing/interleaving/interleaving.h"

#include "testing/interleaving/judge.h"
#include "testing/interleaving/model.h"
#include "testing/interleaving/player.h"
#include "testing/interleaving/runs.h"

namespace voice_input::interleaving {

Verdict check(std::uint64_t seed) {
  const Run run = generate(seed);
  const Expectation expected = expect(run);
  return Verdict{expected.ending, judge(run, expected, play(run))};
}

std::string describe(std::uint64_t seed) {
  const Run run = generate(seed);
  const Expectation expected = expect(run);
  std::string out =
      "seed " + std::to_string(seed) + "\n" + describe(run) + "  the model: " + expected.ending;
  // An unanswered run has no status, so its exit and time are left out.
  if (expected.status) {
    out += ", exit " + std::to_string(*expected.status) + " at " + seconds(expected.endedAt);
  }
  return out + "\n";
}

}  // namespace voice_input::interleaving
