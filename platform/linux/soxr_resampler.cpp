/*
 * Resamples by growing the caller's vector, letting libsoxr write into the new tail, then trimming
 * it to the count made. `convert` compares each call's rate with the last one and rebuilds the
 * resampler on a change, so samples held at the old rate land in `out` before any at the new.
 */
#include "platform/linux/soxr_resampler.h"

#include <cstddef>

namespace voice_input::linux_backend {

Resampler::~Resampler() {
  if (soxr_ != nullptr) lib_->soxr_delete(soxr_);
}

std::optional<std::string> Resampler::convert(double rate, std::span<const float> in,
                                              std::vector<float>& out) {
  if (rate != rate_) {
    flush(out);
    if (soxr_ != nullptr) lib_->soxr_delete(soxr_);
    soxr_ = nullptr;
    rate_ = rate;
    if (rate != outputRate_) {
      std::string loadError;
      if (lib_ == nullptr) lib_ = SoxrLibrary::open(&loadError);
      if (lib_ == nullptr) {
        // Forgets the rate, so the next call tries again instead of finding it unchanged and
        // passing the input through unconverted.
        rate_ = 0;
        return loadError;
      }
      const soxr_io_spec_t io = lib_->soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
      // 16-bit quality: the decoder gets no more.
      const soxr_quality_spec_t quality = lib_->soxr_quality_spec(SOXR_MQ, 0);
      soxr_error_t error = nullptr;
      soxr_ = lib_->soxr_create(rate, outputRate_, 1, &error, &io, &quality, nullptr);
      if (error != nullptr) {
        soxr_ = nullptr;
        rate_ = 0;
        return error;
      }
    }
  }
  if (soxr_ == nullptr) {
    out.insert(out.end(), in.begin(), in.end());
    return std::nullopt;
  }
  std::size_t offset = 0;
  for (;;) {
    // Estimated output plus slack: 480 samples from 48000 to 16000 Hz give 160 + 64 = 224.
    const auto room =
        static_cast<std::size_t>(static_cast<double>(in.size() - offset) * outputRate_ / rate_) +
        64;
    const std::size_t start = out.size();
    out.resize(start + room);
    std::size_t used = 0;
    std::size_t made = 0;
    const soxr_error_t error = lib_->soxr_process(soxr_, in.data() + offset, in.size() - offset,
                                                  &used, out.data() + start, room, &made);
    out.resize(start + made);
    if (error != nullptr) return error;
    offset += used;
    // A full buffer may mean more output is waiting, so the loop goes round even with the input
    // used up.
    if (offset >= in.size() && made < room) return std::nullopt;
  }
}

void Resampler::flush(std::vector<float>& out) {
  if (soxr_ == nullptr) return;
  constexpr std::size_t kRoom = 1024;
  for (;;) {
    const std::size_t start = out.size();
    out.resize(start + kRoom);
    std::size_t made = 0;
    const soxr_error_t error =
        lib_->soxr_process(soxr_, nullptr, 0, nullptr, out.data() + start, kRoom, &made);
    out.resize(start + made);
    // Null input told libsoxr the audio has ended; a short block is its last.
    if (error != nullptr || made < kRoom) return;
  }
}

}  // namespace voice_input::linux_backend
