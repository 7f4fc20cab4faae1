// Tests and benchmarks: decoding made slower than real time, as on a machine
// too slow for the model, to see what a task that lags does.
//
// Threading: as streaming_decoder.h says; `clock` as decoding_options.h says.
#pragma once

#include <memory>

#include "platform/linux/decoding_options.h"

namespace voice_input::test {

// For DecodingOptions::wrapDecoder: each task's decoder, each piece of audio
// it is fed done no sooner than `factor` times the piece's length after it
// began, on `clock`.
linux_backend::DecoderWrapper slowedBy(double factor, std::shared_ptr<linux_backend::DecodingClock> clock);

}  // namespace voice_input::test
