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

struct PocketSphinxOptions {
  // Audio a request keeps for a decoder that falls behind (a large model
  // still loading, a busy machine); beyond it the oldest audio is dropped.
  // The memory a backlog needed stays with the request, for the next one.
  std::chrono::milliseconds queueCapacity = std::chrono::seconds(20);
  // Tests and benchmarks: called on the decoding thread each time it has
  // decoded everything queued so far and is about to wait for more, with the
  // number of buffers it has taken from the queue since the task started.
  std::function<void(std::size_t buffersDecoded)> onIdle;
};

// A recognizer for the model in `modelDir`: `acoustic/`, `dictionary.dict`,
// and `language.lm.bin`, `language.lm` or `grammar.jsgf`, the first one found.
// Making it reads nothing: each task loads the model afresh on its own thread,
// and a model that fails to load ends that task with an error: a damaged one
// (model_check.h), or one whose loading runs out of memory or makes the
// library give up (fatal_trap.h), included.
std::shared_ptr<SpeechRecognizer> makePocketSphinxRecognizer(std::filesystem::path modelDir,
                                                             PocketSphinxOptions options = {});

// Frames of the tap's audio that `request` has accepted so far (0 for a
// request some other recognizer made). Any thread.
std::uint64_t framesAccepted(const RecognitionRequest& request);

}  // namespace voice_input::linux_backend
