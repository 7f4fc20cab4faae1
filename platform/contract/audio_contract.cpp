#include "platform/contract/audio_contract.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace voice_input::contract {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AudioEngineContract);

// Waits in real time until `done` or `limit`; true when done.
template <typename Predicate>
bool waitFor(Predicate done, Clock::duration limit = 5s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// What the tap saw, written on the engine's thread.
struct TapRecord {
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::vector<PcmView> views;  // pointers not kept valid: compared by shape only
  bool samplesReadable = true;

  TapBlock block() {
    return [this](const AudioBuffer& buffer, const AudioTime&) {
      const PcmView view = buffer.pcm();
      // Touch every sample, so a view that lies about its size shows under
      // the sanitizers.
      const std::size_t planeSamples =
          std::size_t{view.frameLength} * (view.interleaved ? view.format.channelCount : 1);
      double sum = 0;
      const std::size_t size = bytesPerSample(view.sampleType);
      for (const void* plane : view.planes) {
        const auto* bytes = static_cast<const unsigned char*>(plane);
        for (std::size_t i = 0; i < planeSamples * size; ++i) sum += bytes[i];
      }
      std::lock_guard lock(mutex);
      samplesReadable &= std::isfinite(sum);
      threads.push_back(std::this_thread::get_id());
      views.push_back(view);
      calls.fetch_add(1);
    };
  }
};

TEST_P(AudioEngineContract, BuffersComeInTheReportedFormatOnTheEnginesThread) {
  const auto engine = driver_->makeEngine();
  AudioInputNode& input = engine->inputNode();
  EXPECT_EQ(&input, &engine->inputNode()) << "the same node each time";
  const AudioFormat format = input.outputFormat(0);
  ASSERT_GT(format.sampleRate, 0);
  ASSERT_GT(format.channelCount, 0U);
  EXPECT_FALSE(engine->isRunning());

  TapRecord record;
  ASSERT_EQ(input.installTap(0, 1024, format, record.block()), std::nullopt);
  engine->prepare();
  ASSERT_EQ(engine->start(), std::nullopt);
  EXPECT_TRUE(engine->isRunning());
  EXPECT_TRUE(waitFor([&] { return record.calls.load() >= 5; }));
  input.removeTap(0);
  engine->stop();
  EXPECT_FALSE(engine->isRunning());
  engine->stop();  // harmless to repeat

  std::lock_guard lock(record.mutex);
  EXPECT_TRUE(record.samplesReadable);
  for (std::size_t i = 0; i < record.views.size(); ++i) {
    SCOPED_TRACE(i);
    const PcmView& view = record.views[i];
    EXPECT_EQ(view.format.sampleRate, format.sampleRate);
    EXPECT_EQ(view.format.channelCount, format.channelCount);
    EXPECT_GT(view.frameLength, 0U);
    EXPECT_EQ(view.planes.size(), view.interleaved ? 1U : format.channelCount);
    EXPECT_NE(record.threads[i], std::this_thread::get_id());
  }
}

TEST_P(AudioEngineContract, NoTapBlockRunsOnceRemoveTapHasReturned) {
  const auto engine = driver_->makeEngine();
  AudioInputNode& input = engine->inputNode();
  const AudioFormat format = input.outputFormat(0);
  ASSERT_GT(format.sampleRate, 0);

  std::atomic<bool> removed{false};
  std::atomic<int> calls{0};
  std::atomic<int> callsAfterRemoval{0};
  const TapBlock block = [&](const AudioBuffer&, const AudioTime&) {
    calls.fetch_add(1);
    if (removed.load()) callsAfterRemoval.fetch_add(1);
    // Slow enough that removal often meets a call in progress.
    std::this_thread::sleep_for(1ms);
  };
  ASSERT_EQ(input.installTap(0, 1024, format, block), std::nullopt);
  engine->prepare();
  ASSERT_EQ(engine->start(), std::nullopt);
  ASSERT_TRUE(waitFor([&] { return calls.load() >= 3; }));
  input.removeTap(0);
  removed = true;
  // The engine keeps running: audio still arrives, with nowhere to go.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(callsAfterRemoval.load(), 0);
  engine->stop();
}

TEST_P(AudioEngineContract, WithoutAStreamTheFormatIsZero) {
  const auto engine = driver_->makeEngineWithoutStream();
  const AudioFormat format = engine->inputNode().outputFormat(0);
  // What the session checks: no rate above zero, or no channels.
  EXPECT_FALSE(format.sampleRate > 0 && format.channelCount > 0)
      << format.sampleRate << " Hz, " << format.channelCount << " channels";
  engine->stop();  // tearing down an engine that never ran is harmless
}

TEST_P(AudioEngineContract, CaptureStoppedFromOutsideIsReportedOnceAndStopIsNot) {
  const auto engine = driver_->makeInterruptibleEngine();
  AudioInputNode& input = engine->inputNode();
  const AudioFormat format = input.outputFormat(0);
  ASSERT_GT(format.sampleRate, 0);
  std::atomic<int> reports{0};
  engine->setCaptureStoppedHandler([&] { reports.fetch_add(1); });
  std::atomic<int> calls{0};
  ASSERT_EQ(input.installTap(0, 1024, format,
                             [&](const AudioBuffer&, const AudioTime&) { calls.fetch_add(1); }),
            std::nullopt);
  engine->prepare();
  ASSERT_EQ(engine->start(), std::nullopt);
  ASSERT_TRUE(waitFor([&] { return calls.load() >= 2; }));

  driver_->interruptCapture();
  EXPECT_TRUE(waitFor([&] { return reports.load() > 0; }));
  EXPECT_FALSE(engine->isRunning());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reports.load(), 1);
  input.removeTap(0);
  engine->stop();

  // An engine we stop ourselves reports nothing.
  const auto second = driver_->makeEngine();
  std::atomic<int> secondReports{0};
  second->setCaptureStoppedHandler([&] { secondReports.fetch_add(1); });
  ASSERT_GT(second->inputNode().outputFormat(0).sampleRate, 0);
  ASSERT_EQ(second->inputNode().installTap(0, 1024, format, [](const AudioBuffer&, const AudioTime&) {}),
            std::nullopt);
  second->prepare();
  ASSERT_EQ(second->start(), std::nullopt);
  second->inputNode().removeTap(0);
  second->stop();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(secondReports.load(), 0);
}

}  // namespace
}  // namespace voice_input::contract
