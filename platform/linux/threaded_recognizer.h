// A recognizer that decodes each task on a thread of its own, with any
// streaming decoder (streaming_decoder.h): what a Linux recognizer needs
// around its library.
//
// The request hands the tap's buffers, mixed down to one channel
// (platform/pcm/mix_down.h), to the task's thread through a bounded queue
// (audio_feed.h); that thread loads the model, resamples the audio to the
// decoder's rate with libsoxr (soxr_resampler.h), feeds it to the decoder
// 20 ms at a time, and calls the result handler. A task that fails, the
// model's load included, ends with one error; so does one whose libraries
// give up for good (fatal_trap.h) or whose thread runs out of memory.
//
// A task reports its text, its utterances joined by spaces, each time it
// changes, and the audio it has decoded (speech.h): every kReportInterval of
// it, and right before each result. What waits undecoded is the feed's queue
// and what the decoding thread holds, so a silence rule can tell a decoder
// that lags from a user who paused.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/linux/decoding_options.h"
#include "platform/linux/streaming_decoder.h"
#include "platform/speech.h"

namespace voice_input::linux_backend {

// Making it loads nothing: each task loads `model` afresh on its own thread.
std::shared_ptr<SpeechRecognizer> makeThreadedRecognizer(std::shared_ptr<const DecoderModel> model,
                                                         DecodingOptions options = {});

// Frames of the tap's audio that `request` has accepted so far (0 for a
// request some other recognizer made). Any thread.
std::uint64_t framesAccepted(const RecognitionRequest& request);

}  // namespace voice_input::linux_backend
