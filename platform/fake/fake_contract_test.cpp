// The seam's contracts on the fake backend: the fake must keep every promise
// the real backends keep, or session tests on it prove nothing.
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/contract/audio_contract.h"
#include "platform/contract/main_queue_contract.h"
#include "platform/contract/speech_contract.h"
#include "platform/fake/fake_platform.h"

namespace voice_input::fake {
namespace {

using contract::AudioEngineContract;
using contract::MainQueueContract;
using contract::RecognitionContract;

class FakeQueueDriver final : public contract::MainQueueDriver {
 public:
  MainQueue& queue() override { return queue_; }
  MainQueue::Duration now() override { return queue_.now(); }
  void runUntilStopped(MainQueue::Duration atMost) override {
    // Virtual time moves in small steps, and waits a little in real time
    // whenever nothing ran, so work posted from other threads is picked up.
    const MainQueue::Duration end = queue_.now() + atMost;
    while (!stopped_ && queue_.now() < end) {
      if (queue_.advance(std::chrono::milliseconds(1)) == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
  }
  void stop() override { stopped_ = true; }

 private:
  Journal journal_;
  FakeMainQueue queue_{journal_};
  bool stopped_ = false;
};

// The fake engine captures only when told to: a thread plays the engine's
// own, capturing every millisecond while the driver lives.
class FakeAudioDriver final : public contract::AudioDriver {
 public:
  FakeAudioDriver() {
    withoutStream_.setup.microphoneFormat = AudioFormat{0, 0};
    capturer_ = std::thread([this] {
      while (!done_.load()) {
        FakeEngine* engine = nullptr;
        {
          std::lock_guard lock(made_);
          engine = platform_.engine();
        }
        if (engine != nullptr && engine->isRunning()) engine->input().capture(1, 480);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~FakeAudioDriver() override {
    done_ = true;
    capturer_.join();
  }
  FakeAudioDriver(const FakeAudioDriver&) = delete;
  FakeAudioDriver& operator=(const FakeAudioDriver&) = delete;

  std::unique_ptr<AudioEngine> makeEngine() override {
    std::lock_guard lock(made_);  // the capturer reads the list of engines
    return platform_.audio.makeEngine();
  }
  std::unique_ptr<AudioEngine> makeEngineWithoutStream() override {
    return withoutStream_.audio.makeEngine();
  }
  std::unique_ptr<AudioEngine> makeInterruptibleEngine() override { return makeEngine(); }
  void interruptCapture() override {
    // The engine the test made last; the handle it holds forwards to it.
    FakeEngine* engine = nullptr;
    {
      std::lock_guard lock(made_);
      engine = platform_.engine();
    }
    // From another thread, as a device change is reported.
    std::thread([engine] { engine->stopCapture(); }).join();
  }

 private:
  FakePlatform platform_;
  FakePlatform withoutStream_;
  std::mutex made_;
  std::atomic<bool> done_{false};
  std::thread capturer_;
};

class FakeSpeechDriver final : public contract::SpeechDriver {
 public:
  std::shared_ptr<SpeechRecognizer> makeRecognizer() override {
    return platform_.speech.makeRecognizer("ru-RU");
  }
  std::uint64_t framesAccepted(RecognitionRequest& request) override {
    return dynamic_cast<FakeRequest&>(request).framesAppended();
  }
  void afterCancel(RecognitionTask& task) override {
    dynamic_cast<FakeTask&>(task).deliverError("cancelled");
  }

 private:
  FakePlatform platform_;
};

INSTANTIATE_TEST_SUITE_P(Fake, MainQueueContract,
                         ::testing::Values(contract::MainQueueBackend{
                             "VirtualClock", [] { return std::make_unique<FakeQueueDriver>(); }}),
                         contract::BackendName());
INSTANTIATE_TEST_SUITE_P(Fake, AudioEngineContract,
                         ::testing::Values(contract::AudioBackend{
                             "CapturingThread",
                             [] { return std::make_unique<FakeAudioDriver>(); }}),
                         contract::BackendName());
INSTANTIATE_TEST_SUITE_P(Fake, RecognitionContract,
                         ::testing::Values(contract::SpeechBackend{
                             "Scripted", [] { return std::make_unique<FakeSpeechDriver>(); }}),
                         contract::BackendName());

}  // namespace
}  // namespace voice_input::fake
