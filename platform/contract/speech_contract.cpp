/*
 * Holds a speech backend to two rules: frames appended after `endAudio` are not kept, and at most
 * one handler call follows a cancel. Each test takes a recognizer from the fixture's driver and
 * feeds a request with quiet samples. What the recognizer's own interface does not show, such as
 * the frames kept, it asks of the driver.
 */
#include "platform/contract/speech_contract.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace voice_input::contract {
namespace {

using namespace std::chrono_literals;

// GoogleTest reports a failure for a parameterized suite that nothing instantiates; this lets a
// test binary link these tests without supplying a speech backend.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RecognitionContract);

constexpr std::uint32_t kFrames = 1024;

// A microphone-like buffer: 48 kHz mono float, quiet noise.
class QuietBuffer {
 public:
  QuietBuffer() : samples_(kFrames) {
    for (std::uint32_t i = 0; i < kFrames; ++i) samples_[i] = (i % 7 == 0) ? 1e-3F : -1e-3F;
    plane_[0] = samples_.data();
  }
  // The view refers to `plane_`, which points into `samples_`, so this object must outlive the
  // buffer it returns.
  BorrowedAudioBuffer buffer() const {
    return BorrowedAudioBuffer(
        PcmView{AudioFormat{48000, 1}, SampleType::kFloat32, true, kFrames, std::span(plane_)});
  }

 private:
  std::vector<float> samples_;
  const void* plane_[1] = {};
};

TEST_P(RecognitionContract, AppendsAfterEndAudioAreDroppedAndAppendingIsSafeWhileItRuns) {
  const auto recognizer = driver_->makeRecognizer();
  ASSERT_NE(recognizer, nullptr);
  const auto request = recognizer->makeRequest();
  request->setShouldReportPartialResults(true);
  const auto task = recognizer->startTask(request, [](auto, auto) {}, nullptr);

  const QuietBuffer quiet;
  std::atomic<bool> stop{false};
  std::atomic<int> appended{0};
  // The engine's thread keeps appending while the main thread ends the audio.
  std::thread audio([&] {
    const BorrowedAudioBuffer buffer = quiet.buffer();
    while (!stop.load()) {
      request->append(buffer);
      appended.fetch_add(1);
      std::this_thread::sleep_for(100us);
    }
  });
  while (appended.load() < 20) std::this_thread::sleep_for(1ms);
  request->endAudio();
  const std::uint64_t atEnd = driver_->framesAccepted(*request);
  // Waiting for twenty more counted appends shows that the thread kept appending after the end; at
  // most one of them had begun before this read.
  const int appendedAtEnd = appended.load();
  while (appended.load() < appendedAtEnd + 20) std::this_thread::sleep_for(1ms);
  stop = true;
  audio.join();

  EXPECT_GT(atEnd, 0U);
  EXPECT_EQ(driver_->framesAccepted(*request), atEnd);
  request->append(quiet.buffer());
  request->endAudio();  // harmless to repeat
  EXPECT_EQ(driver_->framesAccepted(*request), atEnd);
  task->cancel();
}

TEST_P(RecognitionContract, AHandlerCallAfterCancelIsHarmless) {
  const auto recognizer = driver_->makeRecognizer();
  ASSERT_NE(recognizer, nullptr);
  auto request = recognizer->makeRequest();
  request->setShouldReportPartialResults(true);
  const auto calls = std::make_shared<std::atomic<int>>(0);
  auto task = recognizer->startTask(request, [calls](auto, auto) { calls->fetch_add(1); }, nullptr);
  const QuietBuffer quiet;
  for (int i = 0; i < 20; ++i) request->append(quiet.buffer());

  task->cancel();
  const int atCancel = calls->load();
  driver_->afterCancel(*task);
  // The session lets go of both as it ends; whatever still runs in the
  // platform must not need them.
  request.reset();
  task.reset();
  std::this_thread::sleep_for(300ms);
  // One late call is allowed, since a backend may still report the cancellation itself: with 5
  // calls at the cancel, 6 pass and 7 fail.
  EXPECT_LE(calls->load() - atCancel, 1);
}

}  // namespace
}  // namespace voice_input::contract
