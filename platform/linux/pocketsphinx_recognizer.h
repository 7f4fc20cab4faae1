// Speech recognition on PocketSphinx, for one installed model folder.
//
// The request hands the tap's buffers, mixed down to one channel
// (platform/pcm/mix_down.h), to the task's own thread through a bounded queue
// (audio_feed.h); that thread resamples them to 16 kHz 16-bit with libsoxr
// (soxr_resampler.h), decodes them with a decoder of its own
// (pocketsphinx_decoder.h), and calls the result handler. Reached through
// `makeSpeech`; visible for its tests and the benchmark.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/speech.h"

namespace voice_input::linux_backend {

// The decoding thread's clock: it times the repeated results of a decoder
// that lags (below) and the slowdown of PocketSphinxOptions. Tests pass one
// that moves only when it is slept on. Called on the decoding threads of the
// tasks that share it.
class DecodingClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~DecodingClock() = default;
  virtual time_point now() = 0;
  virtual void sleepUntil(time_point when) = 0;
};

struct PocketSphinxOptions {
  // Audio a request keeps for a decoder that falls behind (a large model
  // still loading, a busy machine); beyond it the oldest audio is dropped.
  // The default holds a whole session (30 s after `ready`), so a slow decoder
  // delays words but never loses them. The memory a backlog needed stays
  // with the request, for the next one.
  std::chrono::milliseconds queueCapacity = std::chrono::seconds(32);
  // Tests and benchmarks: called on the decoding thread each time it has
  // decoded everything queued so far and is about to wait for more, with the
  // number of buffers it has taken from the queue since the task started.
  std::function<void(std::size_t buffersDecoded)> onIdle;
  // Tests and benchmarks: decoding made this many times slower than real
  // time, as on a machine too slow for the model: each piece of audio is
  // done no sooner than this many times its length after it began. 0: as
  // fast as the machine goes.
  double decodingSlowdown = 0;
  // Tests: the clock; none means std::chrono::steady_clock and real sleeps.
  std::shared_ptr<DecodingClock> clock = nullptr;
};

// A recognizer for the model in `modelDir`: `acoustic/`, `dictionary.dict`,
// and `language.lm.bin`, `language.lm` or `grammar.jsgf`, the first one found.
// Making it reads nothing: each task loads the model afresh on its own thread,
// and a model that fails to load ends that task with an error: a damaged one
// (model_check.h), or one whose loading runs out of memory or makes the
// library give up (fatal_trap.h), included.
//
// A task reports its text each time it changes. While it lags behind the
// audio, with speech still waiting to be decoded (more than 0.3 s queued and
// the voice detector in speech at the last decoded frame), it also repeats
// its current non-empty text every 0.3 s, so that a silence rule counted from
// the last result does not take speech still queued for silence. The repeats
// stop once the detector closes the utterance.
std::shared_ptr<SpeechRecognizer> makePocketSphinxRecognizer(std::filesystem::path modelDir,
                                                             PocketSphinxOptions options = {});

// Frames of the tap's audio that `request` has accepted so far (0 for a
// request some other recognizer made). Any thread.
std::uint64_t framesAccepted(const RecognitionRequest& request);

}  // namespace voice_input::linux_backend
