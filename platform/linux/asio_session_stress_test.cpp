// The session stress runs (testing/session_stress.h) on the real Asio queue,
// in real time: the platform's threads post onto it while the test thread
// runs it. The silence scenario takes 0.9 s of real time, so it runs once.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/entry.h"
#include "events/vocabulary.h"
#include "platform/linux/asio_main_queue.h"
#include "testing/session_stress.h"

namespace voice_input::linux_backend {
namespace {

using stress::EndingProcess;
using stress::Threads;

// Runs `body` with the queue running on this thread, and stops the queue
// with an item posted once every thread has posted its last, so everything
// they sent runs first.
template <typename Body>
void runUntilSettled(AsioMainQueue& queue, Threads& threads, EndingProcess& process, Body body) {
  std::thread closer([&] {
    threads.waitUntilSettled();
    queue.post([&] {
      process.loopReturned = true;
      queue.stop();
    });
  });
  body();
  closer.join();
  threads.join();
}

TEST(SessionStress, ThreadsRaceTheEndingOnTheAsioQueue) {
  for (const stress::Scenario& scenario : stress::listeningScenarios()) {
    const int rounds = scenario.endsBySilence ? 1 : stress::kRounds;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::string(scenario.name) + ", round " + std::to_string(round));
      fake::FakePlatform fake;
      AsioMainQueue queue;
      Threads threads(fake, scenario);
      EndingProcess process(fake, threads);
      const auto session = stress::startSession(
          Platform{fake.speech, fake.audio, queue, fake.output, process}, threads);
      runUntilSettled(queue, threads, process, [&] { queue.run(); });
      stress::expectKeptThePromise(fake, threads, scenario);
    }
  }
}

// The entry's refusal, answered on a platform thread, through the real queue.
TEST(RefusalStress, OnTheAsioQueue) {
  for (const stress::Scenario& scenario : stress::refusalScenarios()) {
    for (int round = 0; round < stress::kRounds; ++round) {
      SCOPED_TRACE(std::string(scenario.name) + ", round " + std::to_string(round));
      fake::FakePlatform fake;
      AsioMainQueue queue;
      Threads threads(fake, scenario);
      EndingProcess process(fake, threads);
      threads.startOnAuthorizationRequest();
      runUntilSettled(queue, threads, process, [&] {
        const std::string_view arguments[] = {"voice-input"};
        runEntry(arguments, Platform{fake.speech, fake.audio, queue, fake.output, process});
      });
      stress::expectKeptThePromise(fake, threads, scenario);
      EXPECT_EQ(process.afterLoop, std::vector<int>{exit_status::kFailure});
    }
  }
}

}  // namespace
}  // namespace voice_input::linux_backend
