// The tap's per-buffer path on the engine's thread, in the session's shape: a
// TapBlock holding the request weakly, the lock, and `append`. Heap
// allocations per buffer are counted by the binary's operator new.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/counting_allocator.h"
#include "platform/audio.h"
#include "platform/fake/fake_platform.h"
#include "platform/speech.h"
#include "session/parameters.h"

#if defined(VOICE_INPUT_TEST_MODEL_ROOT)
#include <chrono>
#include <filesystem>

#include "platform/linux/pocketsphinx_recognizer.h"
#endif

namespace {

using namespace voice_input;

// Feeds `request` buffers of the session's size, 48 kHz stereo float, the
// microphone's usual format, through a tap made as the session makes it;
// `untimed` buffers go through first.
void tapPath(benchmark::State& state, const std::shared_ptr<RecognitionRequest>& request,
             std::size_t untimed = 0) {
  constexpr std::uint32_t kChannels = 2;
  const std::vector<float> samples(std::size_t{kTapBufferFrames} * kChannels, 0.25F);
  const void* const plane[1] = {samples.data()};
  const BorrowedAudioBuffer buffer(
      PcmView{AudioFormat{48000, kChannels}, SampleType::kFloat32, true, kTapBufferFrames, plane});
  const std::weak_ptr<RecognitionRequest> weakRequest = request;
  const TapBlock tap = [weakRequest](const AudioBuffer& b, const AudioTime&) {
    if (const auto r = weakRequest.lock()) r->append(b);
  };
  const AudioTime when{};
  for (std::size_t i = 0; i < untimed; ++i) tap(buffer, when);
  const std::uint64_t before = bench::allocations();
  for (auto _ : state) tap(buffer, when);
  const std::uint64_t allocations = bench::allocations() - before;
  state.counters["allocs_per_buffer"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_TapFakeRequest(benchmark::State& state) {
  fake::Journal journal;
  tapPath(state, std::make_shared<fake::FakeRequest>(journal));
}
BENCHMARK(BM_TapFakeRequest);

#if defined(VOICE_INPUT_TEST_MODEL_ROOT)
// No task takes the audio, as with a decoder that falls behind: the request's
// queue is filled to its capacity first (its storage is then all there), and
// drops its oldest buffer for each new one.
void BM_TapPocketSphinxRequest(benchmark::State& state) {
  const auto recognizer = linux_backend::makePocketSphinxRecognizer(
      std::filesystem::path(VOICE_INPUT_TEST_MODEL_ROOT) / "ru-RU");
  const double capacity =
      std::chrono::duration<double>(linux_backend::DecodingOptions{}.queueCapacity).count();
  tapPath(state, recognizer->makeRequest(),
          static_cast<std::size_t>(capacity * 48000 / kTapBufferFrames) + 1);
}
BENCHMARK(BM_TapPocketSphinxRequest);
#endif

}  // namespace
