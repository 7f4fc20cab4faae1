// The seam's contracts on the Linux services: the engine on the virtual
// microphone (the CTest fixture's 48 kHz stereo rig, through PULSE_SERVER),
// and requests and tasks on PocketSphinx with the Russian test model.
#include <cstdlib>

#include "platform/contract/audio_contract.h"
#include "platform/contract/speech_contract.h"
#include "platform/linux/pocketsphinx_recognizer.h"
#include "platform/linux/pulse_audio.h"

namespace voice_input::linux_backend {
namespace {

using contract::AudioEngineContract;
using contract::RecognitionContract;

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

 private:
  // The user's own server as libpulse finds it: here, the fixture's rig.
  std::unique_ptr<Audio> audio_ = makeAudio();
  std::unique_ptr<Audio> withoutServer_ =
      makeAudio(PulseOptions{.server = "unix:/nonexistent/voice-input/native"});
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
