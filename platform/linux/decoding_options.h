// The settings of a threaded recognizer (threaded_recognizer.h) that tests
// and benchmarks change.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/linux/streaming_decoder.h"

namespace voice_input::linux_backend {

// What a task decodes with instead of the decoder its model loaded, which
// it is given.
using DecoderWrapper =
    std::function<std::unique_ptr<StreamingDecoder>(std::unique_ptr<StreamingDecoder>)>;

struct DecodingOptions {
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
  // Tests and benchmarks: wraps each task's decoder (testing/slowed_decoder.h).
  DecoderWrapper wrapDecoder = nullptr;
};

}  // namespace voice_input::linux_backend
