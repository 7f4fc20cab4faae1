// The seam's contracts on the Linux services: the main queue on Asio in real
// time, the engine on the virtual microphone (the CTest fixture's 48 kHz
// stereo rig, through PULSE_SERVER), and requests and tasks on PocketSphinx
// with the Russian test model.
#include <cstdlib>

#include "platform/contract/audio_contract.h"
#include "platform/contract/main_queue_contract.h"
#include "platform/contract/speech_contract.h"
#include "platform/linux/asio_main_queue.h"
#include "platform/linux/pocketsphinx_recognizer.h"
#include "platform/linux/testing/private_rig.h"
#include "platform/linux/pulse_audio.h"

namespace voice_input::linux_backend {
namespace {

using contract::AudioEngineContract;
using contract::MainQueueContract;
using contract::RecognitionContract;

class AsioQueueDriver final : public contract::MainQueueDriver {
 public:
  MainQueue& queue() override { return queue_; }
  MainQueue::Duration now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  void runUntilStopped(MainQueue::Duration atMost) override {
    queue_.postAfter(atMost, std::make_shared<WorkItem>([this] { queue_.stop(); }));
    queue_.run();
  }
  void stop() override { queue_.stop(); }

 private:
  AsioMainQueue queue_;
};

class PulseDriver final : public contract::AudioDriver {
 public:
  std::unique_ptr<AudioEngine> makeEngine() override {
    if (std::getenv("VOICE_INPUT_TEST_PULSE_SERVER") == nullptr) {
      ADD_FAILURE() << "no virtual microphone: run these tests with ctest, whose fixture "
                       "brings it up (scripts/virtual-mic.sh)";
    }
    return audio_->makeEngine();
  }
  std::unique_ptr<AudioEngine> makeEngineWithoutStream() override {
    return withoutServer_->makeEngine();
  }
  std::unique_ptr<AudioEngine> makeInterruptibleEngine() override {
    // On a server of its own, which the test then kills as a crash would.
    rig_ = std::make_unique<PrivateRig>("48000 2 float32le");
    return makeAudio(PulseOptions{.server = rig_->server()})->makeEngine();
  }
  void interruptCapture() override { rig_->killServer(); }

 private:
  // The user's own server as libpulse finds it: here, the fixture's rig.
  std::unique_ptr<Audio> audio_ = makeAudio();
  std::unique_ptr<Audio> withoutServer_ =
      makeAudio(PulseOptions{.server = "unix:/nonexistent/voice-input/native"});
  std::unique_ptr<PrivateRig> rig_;
};

class PocketSphinxDriver final : public contract::SpeechDriver {
 public:
  std::shared_ptr<SpeechRecognizer> makeRecognizer() override {
    return makePocketSphinxRecognizer(VOICE_INPUT_TEST_MODEL_ROOT "/ru-RU");
  }
  std::uint64_t framesAccepted(RecognitionRequest& request) override {
    return linux_backend::framesAccepted(request);
  }
};

INSTANTIATE_TEST_SUITE_P(Asio, MainQueueContract,
                         ::testing::Values(contract::MainQueueBackend{
                             "RealTime", [] { return std::make_unique<AsioQueueDriver>(); }}),
                         contract::BackendName());
INSTANTIATE_TEST_SUITE_P(Linux, AudioEngineContract,
                         ::testing::Values(contract::AudioBackend{
                             "PulseAudio", [] { return std::make_unique<PulseDriver>(); }}),
                         contract::BackendName());
INSTANTIATE_TEST_SUITE_P(Linux, RecognitionContract,
                         ::testing::Values(contract::SpeechBackend{
                             "PocketSphinx",
                             [] { return std::make_unique<PocketSphinxDriver>(); }}),
                         contract::BackendName());

}  // namespace
}  // namespace voice_input::linux_backend
