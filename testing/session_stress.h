// Real threads against one run: the audio thread captures into the request
// while the main queue ends the audio, results come from several threads
// before, during and after the ending, and the authorization answer comes
// from yet another thread. Shared by the runs on the fake queue and on the
// real ones; the tsan preset runs them under ThreadSanitizer.
//
// Threading: a `Threads` is made, started and checked on the test thread,
// which also runs the main queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "session/speech_session.h"

namespace voice_input::stress {

// Runs of each scenario on a queue whose clock the test moves.
constexpr int kRounds = 10;

struct Delivery {
  std::optional<RecognitionResult> result;
  std::optional<RecognitionError> error;
};

struct Scenario {
  const char* name;
  AuthorizationStatus answer;
  // What thread `thread` delivers as its `step`th result while listening.
  Delivery (*before)(int thread, int step);
  // The terminal line's type and code when the scenario fixes them; empty
  // when the race decides.
  std::string_view type;
  std::string_view code;
  // Ended by the silence timer: 0.9 s of real time on a real queue.
  bool endsBySilence = false;
};

// Granted at once: the session's own races.
std::span<const Scenario> listeningScenarios();
// Refused: the entry ends the run without the session while the platform's
// threads run.
std::span<const Scenario> refusalScenarios();

// The platform's threads of one run, and when the run may wind down: once the
// session has ended and every thread is done, so all they posted runs on the
// main queue before the loop returns. `fake` must outlive this.
class Threads {
 public:
  Threads(fake::FakePlatform& fake, const Scenario& scenario);
  ~Threads() { join(); }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  // Starts the audio thread on the engine made by now, the delivering
  // threads, and one that gives the scenario's authorization answer through
  // `answer`.
  void start(std::function<void(AuthorizationStatus)> answer);
  // Has the entry's authorization request start the threads, the answer
  // going to the handler the entry passed.
  void startOnAuthorizationRequest();

  // Main thread, from `Process::exit`.
  void markEnded();

  // Whether the session ended and every thread is done; true as well, with
  // `gaveUp`, once the run has taken too long.
  bool settled();
  void waitUntilSettled();
  // Whether every thread has sent its results for the listening phase: a
  // virtual clock stands still until then, so no timer cuts that phase short.
  bool listeningPhaseDone();

  void join();

  int buffersReached() const { return reached_.load(); }
  int buffersReachedAfterEnding() const { return reachedAfterEnding_.load(); }
  bool gaveUp() const { return gaveUp_; }

 private:
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  bool settledLocked();
  void leave();
  void capture(fake::FakeEngine& engine);
  void deliver(int index);

  fake::FakePlatform& fake_;
  const Scenario& scenario_;
  const std::chrono::steady_clock::time_point giveUpAt_;
  std::vector<std::thread> threads_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> flowing_{false};
  std::atomic<int> reached_{0};
  std::atomic<int> reachedAfterEnding_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<fake::FakeTask> task_;
  int deliverersListening_;
  int deliverersLeft_;
  int left_ = 0;
  bool gaveUp_ = false;
};

// Exit as the run's ending: the first call, recorded by the fake. Once the
// test has made the loop return, `runEntry`'s own exit for a returning loop
// is kept apart in `afterLoop`.
class EndingProcess final : public Process {
 public:
  EndingProcess(fake::FakePlatform& fake, Threads& threads) : fake_(fake), threads_(threads) {}
  void exit(int status) override;
  void stopRequested() override { fake_.process.stopRequested(); }

  bool loopReturned = false;
  std::vector<int> afterLoop;

 private:
  fake::FakePlatform& fake_;
  Threads& threads_;
};

// Makes the session on `platform` and starts `threads`; the answer thread
// grants, handing `start` to the main queue as the entry would.
std::shared_ptr<SpeechSession> startSession(const Platform& platform, Threads& threads);

// Runs the fake queue on this thread until `threads` have settled. Its clock
// moves only once the listening phase is over, so the timers end the run
// then, and only then.
void pumpUntilSettled(fake::FakeMainQueue& queue, Threads& threads);

// The checks every run must pass, whatever the race decided: the single
// ending, the scenario's terminal line, nothing from after the ending, and
// audio torn down.
void expectKeptThePromise(const fake::FakePlatform& fake, const Threads& threads,
                          const Scenario& scenario);

}  // namespace voice_input::stress
