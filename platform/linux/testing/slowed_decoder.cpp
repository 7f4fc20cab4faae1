/*
 * Wraps a real decoder so that feeding it audio takes at least a chosen multiple of the audio's
 * length. A wrapper from `slowedBy` puts each decoder it is given inside a `SlowedDecoder`, and
 * these share one clock. Only `feed` waits; the other calls go straight through to the wrapped
 * decoder.
 */
#include "platform/linux/testing/slowed_decoder.h"

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace voice_input::test {
namespace {

using linux_backend::DecoderWrapper;
using linux_backend::StreamingDecoder;

class SteadyClock final : public DecodingClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleepUntil(time_point when) override { std::this_thread::sleep_until(when); }
};

class SlowedDecoder final : public StreamingDecoder {
 public:
  SlowedDecoder(std::unique_ptr<StreamingDecoder> decoder, double factor,
                std::shared_ptr<DecodingClock> clock)
      : decoder_(std::move(decoder)), factor_(factor), clock_(std::move(clock)) {}

  double sampleRate() const override { return decoder_->sampleRate(); }

  void feed(std::span<const float> samples) override {
    // Taken before the real decoding, so its time counts towards the total instead of adding to
    // it.
    const auto began = clock_->now();
    decoder_->feed(samples);
    // In seconds: 1600 samples at 16000 Hz with factor 2 last 0.2 s. If decoding took 0.05 s, the
    // sleep covers the other 0.15 s; if it took longer than 0.2 s, the steady clock's sleep
    // returns at once.
    const std::chrono::duration<double> lasts(static_cast<double>(samples.size()) * factor_ /
                                              decoder_->sampleRate());
    clock_->sleepUntil(began +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(lasts));
  }

  std::string_view hypothesis() override { return decoder_->hypothesis(); }
  bool inSpeech() override { return decoder_->inSpeech(); }
  std::string endUtterance() override { return decoder_->endUtterance(); }
  std::string finish() override { return decoder_->finish(); }

 private:
  const std::unique_ptr<StreamingDecoder> decoder_;
  const double factor_;
  const std::shared_ptr<DecodingClock> clock_;
};

}  // namespace

std::shared_ptr<DecodingClock> steadyDecodingClock() { return std::make_shared<SteadyClock>(); }

DecoderWrapper slowedBy(double factor, std::shared_ptr<DecodingClock> clock) {
  return [factor, clock = std::move(clock)](std::unique_ptr<StreamingDecoder> decoder)
             -> std::unique_ptr<StreamingDecoder> {
    // Copies `clock` rather than moving it, so the wrapper can serve further decoders.
    return std::make_unique<SlowedDecoder>(std::move(decoder), factor, clock);
  };
}

}  // namespace voice_input::test
