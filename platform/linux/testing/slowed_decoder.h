// Tests and benchmarks: decoding made slower than real time, as on a machine
// too slow for the model, to see what a task that lags does.
//
// Threading: as streaming_decoder.h says.
#pragma once

#include <chrono>
#include <memory>

#include "platform/linux/decoding_options.h"

namespace voice_input::test {

// The clock a slowed decoder keeps time by. Tests pass one that moves only
// when it is slept on. Called on the decoding threads of the tasks that
// share it.
class DecodingClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~DecodingClock() = default;
  virtual time_point now() = 0;
  virtual void sleepUntil(time_point when) = 0;
};

// std::chrono::steady_clock, and real sleeps.
std::shared_ptr<DecodingClock> steadyDecodingClock();

// For DecodingOptions::wrapDecoder: each task's decoder, each piece of audio
// it is fed done no sooner than `factor` times the piece's length after it
// began, on `clock`.
linux_backend::DecoderWrapper slowedBy(double factor, std::shared_ptr<DecodingClock> clock);

}  // namespace voice_input::test
