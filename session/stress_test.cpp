// Real threads against one session on the fake queue, pumped by the test
// thread (testing/session_stress.h): the capture, the results and the
// authorization answer race the session's ending. The same runs go through
// the real queues in their backends' tests.
#include <gtest/gtest.h>

#include <string>

#include "testing/session_stress.h"

namespace voice_input {
namespace {

using stress::EndingProcess;
using stress::Threads;

TEST(SessionStress, ThreadsRaceTheEndingOnTheFakeQueuePumpedByTheTestThread) {
  for (const stress::Scenario& scenario : stress::listeningScenarios()) {
    for (int round = 0; round < stress::kRounds; ++round) {
      SCOPED_TRACE(std::string(scenario.name) + ", round " + std::to_string(round));
      fake::FakePlatform fake;
      Threads threads(fake, scenario);
      EndingProcess process(fake, threads);
      const auto session = stress::startSession(
          Platform{fake.speech, fake.audio, fake.queue, fake.output, process}, threads);
      stress::pumpUntilSettled(fake.queue, threads);
      threads.join();
      stress::expectKeptThePromise(fake, threads, scenario);
    }
  }
}

}  // namespace
}  // namespace voice_input
