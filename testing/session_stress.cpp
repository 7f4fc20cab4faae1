/*
 * Races a session against real threads and checks what it wrote. One thread captures audio, four
 * deliver results and one gives the authorization answer, while the test thread runs the main
 * queue. The deliverers wait for a task and flowing audio, send one batch, wait for the ending,
 * then send a late batch that must not be written. EndingProcess reports the ending through
 * markEnded(), and the run has settled once it has ended and all six threads have left. The counts
 * and the task are guarded by `mutex_`, and waits on `changed_` share one time limit.
 */
#include "testing/session_stress.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "events/vocabulary.h"
#include "testing/fake_checks.h"

namespace voice_input::stress {
namespace {

using namespace std::chrono_literals;

constexpr int kDeliverers = 4;
// Must equal the number of threads that call leave(): with a larger value the run settles only by
// giving up, with a smaller one it can miss the moment, since the count is compared for equality.
constexpr int kThreads = kDeliverers + 2;  // and the audio thread, and the answer's
// Results each delivering thread sends while the session listens, and after
// the terminal line.
constexpr int kBefore = 40;
constexpr int kAfter = 20;
// No result sent after the ending may show in the output.
constexpr std::string_view kLate = "поздно";
// A safety net only: a run that never ends fails instead of hanging.
constexpr auto kGiveUp = 20s;

Delivery text(std::string words, bool isFinal = false) {
  return {RecognitionResult{std::move(words), isFinal}, std::nullopt};
}
Delivery failure(std::string description) {
  return {std::nullopt, RecognitionError{std::move(description)}};
}

std::string word(int thread, int step) {
  return "слово" + std::to_string(thread) + "-" + std::to_string(step);
}

// After the ending, each thread cycles through a text, a final mark and an
// error, none of which may be written.
Delivery late(int step) {
  switch (step % 3) {
    case 0:
      return text(std::string(kLate));
    case 1:
      return text(std::string(kLate), /*isFinal=*/true);
    default:
      return failure(std::string(kLate));
  }
}

// What each thread delivers while listening, by scenario.
Delivery texts(int thread, int step) { return text(word(thread, step)); }
// Exactly one final mark, from thread 0 at step 20 of 40, so texts are sent on both sides of it.
Delivery textsWithOneFinalMark(int thread, int step) {
  return text(word(thread, step), thread == 0 && step == kBefore / 2);
}
Delivery textsAndOneError(int thread, int step) {
  return thread == 1 && step == 0 ? failure("сбой") : text(word(thread, step));
}
Delivery errors(int thread, int step) { return failure("сбой " + word(thread, step)); }
// Twenty blank results, alternately empty and whitespace only, then twenty errors from the same
// thread.
Delivery blanksThenErrors(int, int step) {
  return step < kBefore / 2 ? text(step % 2 == 0 ? "" : " \n\t") : failure("сбой");
}
Delivery blankFinalMarkAndErrors(int thread, int step) {
  return thread == 0 ? text(" ", step == 0) : failure("сбой");
}
Delivery neverHeard(int, int) { return text("никогда"); }

constexpr Scenario kListening[] = {
    {"texts from every thread, then silence", kAuthorized, texts, event_type::kFinal, "", true},
    {"a final mark races the texts", kAuthorized, textsWithOneFinalMark, event_type::kFinal, ""},
    {"an error races the texts", kAuthorized, textsAndOneError, "", ""},
    {"errors from every thread", kAuthorized, errors, event_type::kError, error_code::kRecognition},
    {"blank results, then errors", kAuthorized, blanksThenErrors, event_type::kError,
     error_code::kRecognition},
    // "no-speech" or "recognition", whichever comes first.
    {"a blank final mark races errors", kAuthorized, blankFinalMarkAndErrors, event_type::kError,
     ""},
};

constexpr Scenario kRefusals[] = {
    {"refused while the threads run", 1, neverHeard, event_type::kError, "denied"},
    {"a raw status outside 0 to 3", 7, neverHeard, event_type::kError, "unknown"},
};

}  // namespace

std::span<const Scenario> listeningScenarios() { return kListening; }
std::span<const Scenario> refusalScenarios() { return kRefusals; }

Threads::Threads(fake::FakePlatform& fake, const Scenario& scenario)
    : fake_(fake),
      scenario_(scenario),
      giveUpAt_(std::chrono::steady_clock::now() + kGiveUp),
      deliverersListening_(kDeliverers),
      deliverersLeft_(kDeliverers) {
  // Captures `this`, so this object must still exist whenever a task starts. The task is stored
  // under the lock because waiting deliverers read it.
  fake_.speech.onTaskStarted = [this](const std::shared_ptr<fake::FakeTask>& task) {
    const std::lock_guard lock(mutex_);
    task_ = task;
    changed_.notify_all();
  };
}

void Threads::start(std::function<void(AuthorizationStatus)> answer) {
  // The engine exists by now (the session makes it first); the answer races
  // with the capture and the results.
  fake::FakeEngine* engine = fake_.engine();
  threads_.emplace_back([this, engine] { capture(*engine); });
  for (int i = 0; i < kDeliverers; ++i) threads_.emplace_back([this, i] { deliver(i); });
  threads_.emplace_back([this, answer = std::move(answer)] {
    // The thread leaves only after the handler has returned, so what the handler posted is queued
    // before the run can settle.
    answer(scenario_.answer);
    leave();
  });
}

void Threads::startOnAuthorizationRequest() {
  fake_.speech.onAuthorizationRequested = [this](AuthorizationHandler handler) {
    start(std::move(handler));
  };
}

void Threads::markEnded() {
  ended_.store(true, std::memory_order_release);
  // A waiter holds the mutex from testing its condition until it sleeps. Taking it here, after the
  // store, keeps the notification from falling between the two and being lost.
  const std::lock_guard lock(mutex_);
  changed_.notify_all();
}

bool Threads::settled() {
  const std::lock_guard lock(mutex_);
  return settledLocked();
}

void Threads::waitUntilSettled() {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, giveUpAt_, [&] { return settledLocked(); });
  settledLocked();
}

bool Threads::listeningPhaseDone() {
  const std::lock_guard lock(mutex_);
  return deliverersListening_ == 0;
}

// Threads already joined are skipped, so a test may join early and the destructor can still call
// this.
void Threads::join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool Threads::settledLocked() {
  // Tested before the time limit, so a run that has finished does not count as given up however
  // late it is asked.
  if (ended() && left_ == kThreads) return true;
  if (std::chrono::steady_clock::now() < giveUpAt_) return false;
  gaveUp_ = true;
  return true;
}

void Threads::leave() {
  const std::lock_guard lock(mutex_);
  ++left_;
  changed_.notify_all();
}

// The audio thread: one buffer at a time until the run winds down.
void Threads::capture(fake::FakeEngine& engine) {
  for (;;) {
    // Read before the capture. Read after it, the flag could already be set for a buffer that got
    // through before the ending, and that buffer would be counted as late.
    const bool wasEnded = ended();
    {
      const std::lock_guard lock(mutex_);
      // Capturing goes on after the ending until the late batches are sent, so a tap still in
      // place would show up in the count.
      if (wasEnded && deliverersLeft_ == 0) break;
    }
    if (std::chrono::steady_clock::now() > giveUpAt_) break;
    const int n = engine.input().capture(1, 256);
    reached_ += n;
    // The tap is removed before the terminal line is written.
    if (wasEnded) reachedAfterEnding_ += n;
    // The exchange lets only the first buffer that gets through wake the deliverers.
    if (n > 0 && !flowing_.exchange(true)) {
      const std::lock_guard lock(mutex_);
      changed_.notify_all();
    }
    std::this_thread::yield();
  }
  leave();
}

// A recognition thread: its results once audio flows, then more after the
// ending.
void Threads::deliver(int index) {
  std::shared_ptr<fake::FakeTask> task;
  {
    std::unique_lock lock(mutex_);
    // A refused run may end without a task, and the wait may time out. `task` is then null and
    // both batches are skipped, but the counts below still go down.
    changed_.wait_until(lock, giveUpAt_, [&] { return (task_ && flowing_.load()) || ended(); });
    // The copied pointer lets the results be sent without the lock, so the deliverers really
    // overlap.
    task = task_;
  }
  if (task) {
    for (int step = 0; step < kBefore; ++step) {
      const Delivery d = scenario_.before(index, step);
      task->deliver(d.result, d.error);
    }
  }
  {
    std::unique_lock lock(mutex_);
    // Once all four have counted down, pumpUntilSettled() begins to move the virtual clock.
    --deliverersListening_;
    changed_.notify_all();
    changed_.wait_until(lock, giveUpAt_, [&] { return ended(); });
  }
  if (task) {
    for (int step = 0; step < kAfter; ++step) {
      // Adding the index staggers the cycle: at step 0 threads 0 and 3 send a text, thread 1 a
      // final mark and thread 2 an error.
      const Delivery d = late(index + step);
      task->deliver(d.result, d.error);
    }
  }
  {
    const std::lock_guard lock(mutex_);
    // The capture thread polls this count instead of waiting on `changed_`, so no notification is
    // needed.
    --deliverersLeft_;
  }
  leave();
}

void EndingProcess::exit(int status) {
  if (loopReturned) {
    afterLoop.push_back(status);
    return;
  }
  // The status is recorded before the ending is announced, so whoever is woken finds it there.
  fake_.process.exit(status);
  threads_.markEnded();
}

std::shared_ptr<SpeechSession> startSession(const Platform& platform, Threads& threads) {
  auto session = SpeechSession::create(platform);
  // The weak pointer keeps neither the thread nor the posted call from letting the session go; if
  // it is gone, start() is skipped. The queue is held by plain pointer and must outlive the
  // threads.
  threads.start([queue = &platform.mainQueue,
                 weak = std::weak_ptr<SpeechSession>(session)](AuthorizationStatus) {
    queue->post([weak] {
      if (const auto alive = weak.lock()) alive->start();
    });
  });
  return session;
}

void pumpUntilSettled(fake::FakeMainQueue& queue, Threads& threads) {
  while (!threads.settled()) {
    queue.runDue();
    // With no new results, the 0.9 s silence timer takes nine of these turns.
    if (threads.listeningPhaseDone()) queue.advance(100ms);
    std::this_thread::yield();
  }
  // Threads may have posted between the last drain and the moment the run settled.
  queue.runDue();
}

void expectKeptThePromise(const fake::FakePlatform& fake, const Threads& threads,
                          const Scenario& scenario) {
  // The fatal checks return from here, since a run without an ending or without lines has no last
  // line to examine.
  ASSERT_FALSE(threads.gaveUp()) << "the run did not end; lines: " << fake.output.lines().size();
  test::expectSingleEnding(fake);
  const auto lines = test::parsedLines(fake);
  ASSERT_FALSE(lines.empty());
  const nlohmann::json& last = lines.back();
  if (!scenario.type.empty()) {
    EXPECT_EQ(last.value("type", ""), scenario.type) << last;
  }
  if (!scenario.code.empty()) {
    EXPECT_EQ(last.value("code", ""), scenario.code) << last;
  }

  // A refusal touches nothing: its line is the only one.
  if (scenario.answer != kAuthorized) {
    EXPECT_EQ(lines.size(), 1U);
  }

  std::optional<std::string> lastPartial;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string type = lines[i].value("type", "");
    // Comparing two conditions checks both ways: a granted run starts with "ready", and no other
    // line may be one.
    EXPECT_EQ(type == event_type::kReady, i == 0 && scenario.answer == kAuthorized) << lines[i];
    if (type == event_type::kPartial) lastPartial = lines[i].value("text", "");
    EXPECT_EQ(lines[i].dump().find(kLate), std::string::npos) << "written after the ending";
  }
  if (last.value("type", "") == event_type::kFinal) {
    // A final must repeat the last partial, so one without any partial before it fails.
    ASSERT_TRUE(lastPartial.has_value());
    EXPECT_EQ(last.value("text", ""), *lastPartial);
  }

  EXPECT_EQ(threads.buffersReachedAfterEnding(), 0);
  if (fake::FakeEngine* engine = fake.engine()) {
    const fake::FakeInputNode& input = engine->input();
    EXPECT_EQ(input.tapRemovals().size(), input.tapInstalls().size());
  }
  if (const fake::FakeRequest* request = fake.request()) {
    EXPECT_EQ(request->endAudioCalls(), 1);
    // Every buffer that got through the tap must be accounted for once, before or after the
    // audio's end: 12 reached may be 9 appended and 3 late.
    EXPECT_EQ(request->buffersAppended() + request->buffersAfterEnd(), threads.buffersReached());
  }
}

}  // namespace voice_input::stress
