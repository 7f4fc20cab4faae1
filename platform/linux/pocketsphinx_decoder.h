// One recognition task's decoding: the model loaded on the task's own thread,
// the feed's audio resampled and decoded, and the results handed to the
// task's handler.
//
// Threading: `run` on the decoding thread, once; `cancel` from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/audio_feed.h"
#include "platform/linux/fatal_trap.h"
#include "platform/linux/pocketsphinx_recognizer.h"
#include "platform/linux/soxr_resampler.h"
#include "platform/speech.h"

namespace voice_input::linux_backend {

// A task's state and its decoding loop. The decoding thread shares it with
// the task, so a task dropped on that thread can let the thread finish alone.
//
// Only the decoding thread touches the members below `cancelled_`.
class Decoding {
 public:
  // Decodes what `feed` brings with the model in `modelDir` (the folder
  // `makePocketSphinxRecognizer` describes), and reports as that function
  // says; with a `refusal`, ends with that error instead. The test hooks of
  // `options` as they say.
  Decoding(std::filesystem::path modelDir, std::shared_ptr<Feed> feed,
           std::optional<std::string> refusal, ResultHandler handler,
           const PocketSphinxOptions& options);

  // Any thread. No handler call starts after this returns, except one that
  // was already on its way.
  void cancel();

  // Decoding thread.
  void run();

  // Decoding thread, after the library or this code gave up mid-call (out of
  // memory, a fatal error): ends the task with that error, as a failure to
  // load the model, naming the file it was reading, when the model had not
  // loaded yet.
  void failFatally(const LibraryFatal& fatal);

 private:
  class Decoder;

  std::unique_ptr<Decoder> load();
  bool decode(const Chunk& chunk);
  bool feedDecoder(bool all);
  bool closeUtterance(bool next = true);
  void finish();
  std::string transcript() const;
  void report(bool isFinal, std::size_t pendingSamples = 0);
  bool dueForRepeat(std::size_t pendingSamples);
  void fail(std::string description);

  const std::filesystem::path modelDir_;
  const std::shared_ptr<Feed> feed_;
  const std::optional<std::string> refusal_;
  const ResultHandler handler_;
  const std::function<void(std::size_t)> onIdle_;
  const double slowdown_;
  const std::shared_ptr<DecodingClock> clock_;
  std::atomic<bool> cancelled_{false};

  Decoder* decoder_ = nullptr;
  Resampler resampler_;
  std::vector<float> resampled_;
  std::vector<std::int16_t> pcm_;
  bool inSpeech_ = false;
  std::vector<std::string> closed_;
  std::string current_;
  std::string reported_;
  DecodingClock::time_point reportedAt_{};
  std::size_t buffersDecoded_ = 0;
};

}  // namespace voice_input::linux_backend
