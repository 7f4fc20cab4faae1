// The Linux request, task and engine with their own threads racing the main
// thread's calls, for ThreadSanitizer (the tsan preset) and AddressSanitizer
// to watch: appends against endAudio and cancel, tasks dropped while their
// decoder runs, taps removed while the engine captures. Tests that listen to
// the fixture's virtual microphone say "VirtualMic" in their names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/pocketsphinx_recognizer.h"
#include "platform/linux/pulse_audio.h"

namespace voice_input::linux_backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kModel = fs::path(VOICE_INPUT_TEST_MODEL_ROOT) / "ru-RU";
// A safety net only: a wait that should end at once fails after this.
constexpr auto kGiveUp = 20s;

// Noise at 16 kHz, 16-bit: the decoder works on every buffer, as it would on
// a room's sound.
class Noise {
 public:
  explicit Noise(std::uint32_t frames) : samples_(frames) {
    std::uint32_t state = 12345;
    for (auto& sample : samples_) {
      state = state * 1664525U + 1013904223U;
      sample = static_cast<std::int16_t>(static_cast<std::int32_t>(state >> 16) - 32768) / 8;
    }
  }
  BorrowedAudioBuffer buffer() const {
    return BorrowedAudioBuffer(PcmView{{16000, 1},
                                       SampleType::kInt16,
                                       true,
                                       static_cast<std::uint32_t>(samples_.size()),
                                       std::span(planes_)});
  }

 private:
  std::vector<std::int16_t> samples_;
  const void* planes_[1] = {samples_.data()};
};

// Handler calls, counted; `cancelled` marks those that began after `cancel`
// returned.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  int total = 0;
  int afterCancel = 0;
  bool cancelled = false;

  ResultHandler handler() {
    return [this](auto, auto) {
      const std::lock_guard lock(mutex);
      ++total;
      if (cancelled) ++afterCancel;
      changed.notify_all();
    };
  }
  void markCancelled() {
    const std::lock_guard lock(mutex);
    cancelled = true;
  }
};

// Appends `noise` from its own thread, as the engine's thread would, until
// told to stop; says when the request has taken some.
class Appender {
 public:
  Appender(std::shared_ptr<RecognitionRequest> request, const Noise& noise)
      : request_(request), thread_([this, &noise] {
          const BorrowedAudioBuffer buffer = noise.buffer();
          while (!stop_.load()) {
            request_->append(buffer);
            appended_.fetch_add(1);
          }
        }) {}
  ~Appender() { stop(); }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  // Waits until `more` buffers beyond the current count were appended.
  void waitForMore(int more) {
    const int target = appended_.load() + more;
    const auto limit = std::chrono::steady_clock::now() + kGiveUp;
    while (appended_.load() < target && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    EXPECT_GE(appended_.load(), target) << "the appending thread stalled";
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  const std::shared_ptr<RecognitionRequest> request_;
  std::atomic<bool> stop_{false};
  std::atomic<int> appended_{0};
  std::thread thread_;
};

// ---- the request and the task ------------------------------------------------

TEST(LinuxStress, AppendsRaceEndAudioAndCancelFromAnotherThread) {
  // Taking turns: a queue so short that nearly every append drops the oldest
  // buffer while the decoder takes the next, and the usual one.
  const std::shared_ptr<SpeechRecognizer> recognizers[] = {
      makePocketSphinxRecognizer(kModel, {.queueCapacity = 100ms, .onIdle = {}}),
      makePocketSphinxRecognizer(kModel)};
  const Noise noise(512);
  enum class Order { kEndThenCancel, kCancelThenEnd, kTogether };
  for (const Order order : {Order::kEndThenCancel, Order::kCancelThenEnd, Order::kTogether}) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE("order " + std::to_string(static_cast<int>(order)) + ", round " +
                   std::to_string(round) + (round % 2 == 0 ? ", short queue" : ""));
      const auto& recognizer = recognizers[round % 2];
      Calls calls;
      const auto request = recognizer->makeRequest();
      auto task = recognizer->startTask(request, calls.handler(), nullptr);
      Appender appender(request, noise);
      appender.waitForMore(50);

      // What the request had accepted when endAudio returned; nothing after.
      std::uint64_t atEnd = 0;
      const auto end = [&] {
        request->endAudio();
        atEnd = framesAccepted(*request);
      };
      const auto cancel = [&] {
        task->cancel();
        calls.markCancelled();
      };
      std::thread ender([&] {
        switch (order) {
          case Order::kEndThenCancel:
            end();
            cancel();
            break;
          case Order::kCancelThenEnd:
            cancel();
            end();
            break;
          case Order::kTogether: {
            std::thread other(cancel);
            end();
            other.join();
            break;
          }
        }
      });
      ender.join();
      appender.waitForMore(50);
      appender.stop();
      EXPECT_GT(atEnd, 0U);
      EXPECT_EQ(framesAccepted(*request), atEnd) << "audio kept after endAudio";

      // Dropping the task waits for its thread: nothing is left to call.
      task.reset();
      const std::lock_guard lock(calls.mutex);
      EXPECT_LE(calls.afterCancel, 1);
    }
  }
}

TEST(LinuxStress, TasksDroppedWhileTheirDecodersRunNeverCallAgain) {
  // Dropped while the model may still load, and while the decoder works
  // through a backlog after 1 or 5 buffers; each request fed by its own
  // thread up to and past the drop, which holds its last reference.
  const Noise noise(1024);
  for (const std::size_t decodedBeforeDrop : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
    SCOPED_TRACE("dropped after " + std::to_string(decodedBeforeDrop) + " buffers");
    struct Progress {
      std::mutex mutex;
      std::condition_variable changed;
      std::size_t decoded = 0;
    };
    constexpr int kTasks = 3;
    std::vector<std::unique_ptr<Progress>> progress;
    std::vector<std::unique_ptr<Calls>> calls;
    std::vector<std::shared_ptr<RecognitionTask>> tasks;
    std::vector<std::unique_ptr<Appender>> appenders;
    for (int i = 0; i < kTasks; ++i) {
      progress.push_back(std::make_unique<Progress>());
      calls.push_back(std::make_unique<Calls>());
      DecodingOptions options;
      options.onIdle = [p = progress.back().get()](std::size_t decoded) {
        const std::lock_guard lock(p->mutex);
        p->decoded = decoded;
        p->changed.notify_all();
      };
      const auto recognizer = makePocketSphinxRecognizer(kModel, options);
      auto request = recognizer->makeRequest();
      tasks.push_back(recognizer->startTask(request, calls.back()->handler(), nullptr));
      // The decoder goes idle only when it has caught up: the first buffers
      // are waited for, then a thread appends faster than it decodes.
      if (decodedBeforeDrop > 0) {
        const BorrowedAudioBuffer buffer = noise.buffer();
        for (std::size_t n = 0; n < decodedBeforeDrop; ++n) request->append(buffer);
        std::unique_lock lock(progress.back()->mutex);
        EXPECT_TRUE(progress.back()->changed.wait_for(
            lock, kGiveUp, [&] { return progress.back()->decoded >= decodedBeforeDrop; }));
      }
      appenders.push_back(std::make_unique<Appender>(std::move(request), noise));
    }
    for (int i = 0; i < kTasks; ++i) {
      appenders[i]->waitForMore(10);
      // Joins the decoding thread; the handler's state goes right after, so
      // a call still to come would touch freed memory.
      tasks[i].reset();
      calls[i].reset();
      appenders[i]->waitForMore(10);
    }
    appenders.clear();
  }
}

// ---- the engine ----------------------------------------------------------------

std::string rigServer() {
  const char* server = std::getenv("VOICE_INPUT_TEST_PULSE_SERVER");
  if (server == nullptr || *server == '\0') {
    ADD_FAILURE() << "VOICE_INPUT_TEST_PULSE_SERVER is not set: run this test through ctest, "
                     "whose fixture brings the virtual microphone up";
    return "unix:/nonexistent/native";
  }
  return server;
}

// A tap's calls, and any that came after its removal returned.
struct TapCalls {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool removed = false;
  int afterRemoval = 0;

  TapBlock block() {
    return [this](const AudioBuffer&, const AudioTime&) {
      const std::lock_guard lock(mutex);
      ++calls;
      if (removed) ++afterRemoval;
      changed.notify_all();
    };
  }
  bool waitForCalls(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kGiveUp, [&] { return calls >= n; });
  }
  void markRemoved() {
    const std::lock_guard lock(mutex);
    removed = true;
  }
};

TEST(LinuxStressOnVirtualMic, ATapRemovedWhileTheEngineCapturesIsNeverCalledAgain) {
  const auto engine = makeAudio(PulseOptions{.server = rigServer()})->makeEngine();
  AudioInputNode& input = engine->inputNode();
  const AudioFormat format = input.outputFormat(0);
  ASSERT_GT(format.sampleRate, 0);
  // Each round's tap outlives the engine's use of it only by the promise
  // under test; the next tap's buffers show that the engine went on
  // capturing past the removal.
  std::vector<std::unique_ptr<TapCalls>> taps;
  taps.push_back(std::make_unique<TapCalls>());
  ASSERT_FALSE(input.installTap(0, 256, format, taps.back()->block()));
  ASSERT_FALSE(engine->start());
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(taps.back()->waitForCalls(1 + round % 3));
    input.removeTap(0);
    taps.back()->markRemoved();
    // Every other round the stream goes too, and comes back.
    if (round % 2 == 1) {
      engine->stop();
      ASSERT_FALSE(engine->start());
    }
    taps.push_back(std::make_unique<TapCalls>());
    ASSERT_FALSE(input.installTap(0, 256, format, taps.back()->block()));
  }
  ASSERT_TRUE(taps.back()->waitForCalls(2));
  input.removeTap(0);
  taps.back()->markRemoved();
  engine->stop();
  for (const auto& tap : taps) {
    const std::lock_guard lock(tap->mutex);
    EXPECT_EQ(tap->afterRemoval, 0);
  }
}

TEST(LinuxStressOnVirtualMic, TheSessionsTearDownWhileAudioFlowsIntoADecodingTask) {
  // The session's wiring (the tap holds the request weakly) and its order of
  // tear-down, against the engine's thread and the decoder's; then the same
  // with the request and task dropped while the tap is still installed.
  for (const bool dropFirst : {false, true}) {
    SCOPED_TRACE(dropFirst ? "dropped before the tap is removed" : "the session's order");
    const auto recognizer = makePocketSphinxRecognizer(kModel);
    const auto engine = makeAudio(PulseOptions{.server = rigServer()})->makeEngine();
    AudioInputNode& input = engine->inputNode();
    const AudioFormat format = input.outputFormat(0);
    ASSERT_GT(format.sampleRate, 0);

    auto request = recognizer->makeRequest();
    Calls calls;
    auto task = recognizer->startTask(request, calls.handler(), nullptr);
    TapCalls tapCalls;
    const std::weak_ptr<RecognitionRequest> weakRequest = request;
    const TapBlock record = tapCalls.block();
    ASSERT_FALSE(input.installTap(0, 1024, format,
                                  [weakRequest, record](const AudioBuffer& b, const AudioTime& t) {
                                    if (const auto r = weakRequest.lock()) r->append(b);
                                    record(b, t);
                                  }));
    ASSERT_FALSE(engine->start());
    ASSERT_TRUE(tapCalls.waitForCalls(3));

    if (dropFirst) {
      task.reset();
      request.reset();
      int seen = 0;
      {
        const std::lock_guard lock(tapCalls.mutex);
        seen = tapCalls.calls;
      }
      ASSERT_TRUE(tapCalls.waitForCalls(seen + 2)) << "capture stopped with the request gone";
      input.removeTap(0);
      engine->stop();
      continue;
    }
    task->cancel();
    calls.markCancelled();
    request->endAudio();
    const std::uint64_t atEnd = framesAccepted(*request);
    {
      const std::lock_guard lock(tapCalls.mutex);
      tapCalls.calls = 0;
    }
    // Buffers still reach the tap, and are dropped by the request.
    ASSERT_TRUE(tapCalls.waitForCalls(2));
    engine->stop();
    input.removeTap(0);
    tapCalls.markRemoved();
    EXPECT_GT(atEnd, 0U);
    EXPECT_EQ(framesAccepted(*request), atEnd) << "audio kept after endAudio";
    task.reset();
    request.reset();
    {
      const std::lock_guard lock(tapCalls.mutex);
      EXPECT_EQ(tapCalls.afterRemoval, 0);
    }
    const std::lock_guard lock(calls.mutex);
    EXPECT_LE(calls.afterCancel, 1);
  }
}

}  // namespace
}  // namespace voice_input::linux_backend
