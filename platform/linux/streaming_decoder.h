// What a threaded recognizer (threaded_recognizer.h) decodes with: a model,
// and a decoder of the model's for each task, fed that task's audio as it
// comes. PocketSphinx implements both (pocketsphinx_decoder.h); tests and
// benchmarks wrap its decoder (testing/slowed_decoder.h).
//
// Threading: a decoder is made, called and destroyed on its task's decoding
// thread only; a model is shared by the decoding threads of its tasks.
#pragma once

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/linux/fatal_trap.h"

namespace voice_input::linux_backend {

// What a decoder or a model throws when it fails: the task ends with
// `what()` as its error, and the decoder is called no more.
class DecodingFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One task's decoding, utterance after utterance; the first has begun when
// the model hands the decoder over.
class StreamingDecoder {
 public:
  virtual ~StreamingDecoder() = default;

  // The rate, in Hz, of the mono samples `feed` takes.
  virtual double sampleRate() const = 0;

  // Decodes `samples`, full scale ±1. They come a few milliseconds at a time,
  // so that `inSpeech` sees the end of an utterance soon after the voice ends.
  virtual void feed(std::span<const float> samples) = 0;

  // The current utterance's text so far, empty when there is none; valid
  // until the decoder is next called.
  virtual std::string_view hypothesis() = 0;

  // Whether the voice detector is in speech at the last sample fed: a change
  // to false ends the utterance.
  virtual bool inSpeech() = 0;

  // Ends the utterance and begins the next one; returns the ended one's
  // refined text, empty when the refined search found none.
  virtual std::string endUtterance() = 0;

  // Ends the last utterance, once the audio has ended; returns its refined
  // text, as `endUtterance` does.
  virtual std::string finish() = 0;
};

class DecoderModel {
 public:
  virtual ~DecoderModel() = default;

  // A task's decoder, with the model loaded (a fresh copy for each task).
  // Throws DecodingFailure for a model that does not load.
  virtual std::unique_ptr<StreamingDecoder> load() const = 0;

  // The task's error when the libraries gave up for good while `load` ran
  // (fatal_trap.h).
  virtual std::string describeLoadFatal(const LibraryFatal& fatal) const = 0;
};

}  // namespace voice_input::linux_backend
