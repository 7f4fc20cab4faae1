// Mono float audio at any rate to one fixed rate, with libsoxr.
//
// Threading: one thread per resampler (the decoding thread).
#pragma once

#include <soxr.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/soxr_library.h"

namespace voice_input::linux_backend {

// A new libsoxr resampler whenever the input rate changes, the old one
// flushed first; input already at the output rate passes through. libsoxr is
// loaded the first time another rate comes.
class Resampler {
 public:
  explicit Resampler(double outputRate) : outputRate_(outputRate) {}
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler();

  // Appends `in`, at `rate`, converted to `out`; an error text on failure.
  std::optional<std::string> convert(double rate, std::span<const float> in,
                                     std::vector<float>& out);

  // Appends what the resampler still holds.
  void flush(std::vector<float>& out);

 private:
  const double outputRate_;
  const SoxrLibrary* lib_ = nullptr;
  double rate_ = 0;
  soxr_t soxr_ = nullptr;
};

}  // namespace voice_input::linux_backend
