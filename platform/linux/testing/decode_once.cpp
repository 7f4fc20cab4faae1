// One task on a model folder, as the tool runs it, in a process of its own:
// for the tests that damage models at random, where a damage that kills the
// process must not take the test binary with it.
//
//   voice-input-decode-once MODEL_DIR [SPEECH.raw]
//
// Loads the model in MODEL_DIR for a task of a PocketSphinx recognizer, feeds
// it SPEECH.raw (16 kHz mono 16-bit samples) 1024 frames at a time, ends the
// audio, and writes how the task ended on standard output: "final: <text>" or
// "error: <description>". Exits 0 once it ended, 1 when it did not within
// 60 s.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/pocketsphinx_recognizer.h"

int main(int argc, char** argv) {
  using namespace voice_input;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL_DIR [SPEECH.raw]\n", argv[0]);
    return 64;
  }
  std::vector<std::int16_t> samples;
  if (argc > 2) {
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    samples.resize(bytes.size() / sizeof(std::int16_t));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(std::int16_t));
  }
  const auto recognizer = linux_backend::makePocketSphinxRecognizer(argv[1]);
  const auto request = recognizer->makeRequest();
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<std::string> outcome;
  const auto task = recognizer->startTask(
      request, [&](std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
        const std::lock_guard lock(mutex);
        if (outcome) return;
        if (error) {
          outcome = "error: " + error->localizedDescription;
        } else if (result->isFinal) {
          outcome = "final: " + result->bestTranscription;
        }
        if (outcome) ended.notify_all();
      },
      nullptr);
  if (!task) return 1;
  constexpr std::uint32_t kChunk = 1024;
  for (std::size_t start = 0; start < samples.size(); start += kChunk) {
    const void* plane = samples.data() + start;
    const PcmView view{
        AudioFormat{16000, 1}, SampleType::kInt16, true,
        static_cast<std::uint32_t>(std::min<std::size_t>(kChunk, samples.size() - start)),
        std::span<const void* const>(&plane, 1)};
    request->append(BorrowedAudioBuffer(view));
  }
  request->endAudio();
  std::unique_lock lock(mutex);
  if (!ended.wait_for(lock, std::chrono::seconds(60), [&] { return outcome.has_value(); })) {
    std::printf("no end\n");
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::printf("%s\n", outcome->c_str());
  std::fflush(stdout);
  // A task whose thread is parked for good is never destroyed.
  std::_Exit(0);
}
