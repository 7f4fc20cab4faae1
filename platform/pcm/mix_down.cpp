#include "platform/pcm/mix_down.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace voice_input::pcm {
namespace {

template <typename T>
float sampleValue(T sample) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isfinite(sample) ? static_cast<float>(sample) : 0.0F;
  } else {
    // Full scale: the most negative value maps to -1.
    return static_cast<float>(sample) / -static_cast<float>(std::numeric_limits<T>::min());
  }
}

// Any layout and sample type, channel by channel.
template <typename T>
void mixDownAs(const PcmView& view, float* mono) {
  const std::size_t channels = view.format.channelCount;
  const std::size_t frames = view.frameLength;
  const std::size_t stride = view.interleaved ? channels : 1;
  std::fill_n(mono, frames, 0.0F);
  for (std::size_t channel = 0; channel < channels; ++channel) {
    const T* samples = view.interleaved ? static_cast<const T*>(view.planes[0]) + channel
                                        : static_cast<const T*>(view.planes[channel]);
    for (std::size_t frame = 0; frame < frames; ++frame) {
      mono[frame] += sampleValue(samples[frame * stride]);
    }
  }
  if (channels > 1) {
    const float scale = 1.0F / static_cast<float>(channels);
    for (std::size_t frame = 0; frame < frames; ++frame) mono[frame] *= scale;
  }
}

// Interleaved float with one or two channels, what microphones deliver, in
// one pass without branches that the compiler vectorises: the values of
// `mixDownAs` while every sample is finite. False when one is not, for the
// general path to redo the buffer: a channel that is not finite makes the sum
// so, and `x - x` then not a number (0 otherwise), an exponent of all ones
// that the OR over the frames keeps.
bool mixDownFloat(std::size_t channels, const float* __restrict in, std::size_t frames,
                  float* __restrict mono) {
  std::uint32_t spoilt = 0;
  if (channels == 1) {
    for (std::size_t frame = 0; frame < frames; ++frame) {
      const float sample = in[frame];
      mono[frame] = sample;
      spoilt |= std::bit_cast<std::uint32_t>(sample - sample);
    }
  } else {
    for (std::size_t frame = 0; frame < frames; ++frame) {
      const float sample = (in[2 * frame] + in[2 * frame + 1]) * 0.5F;
      mono[frame] = sample;
      spoilt |= std::bit_cast<std::uint32_t>(sample - sample);
    }
  }
  return (spoilt & 0x7f800000U) != 0x7f800000U;
}

template <typename T>
std::size_t loudestChannelAs(const PcmView& view, float* mono) {
  const std::size_t channels = view.format.channelCount;
  const std::size_t frames = view.frameLength;
  const std::size_t stride = view.interleaved ? channels : 1;
  const auto samplesOf = [&](std::size_t channel) {
    return view.interleaved ? static_cast<const T*>(view.planes[0]) + channel
                            : static_cast<const T*>(view.planes[channel]);
  };
  std::size_t loudest = 0;
  double most = -1;
  for (std::size_t channel = 0; channel < channels; ++channel) {
    const T* samples = samplesOf(channel);
    double energy = 0;
    for (std::size_t frame = 0; frame < frames; ++frame) {
      const double value = sampleValue(samples[frame * stride]);
      energy += value * value;
    }
    if (energy > most) {
      most = energy;
      loudest = channel;
    }
  }
  const T* samples = samplesOf(loudest);
  for (std::size_t frame = 0; frame < frames; ++frame) mono[frame] = sampleValue(samples[frame * stride]);
  return loudest;
}

// Calls `f` with a value of the C++ type of `type`'s samples.
template <typename F>
auto withSampleType(SampleType type, F&& f) {
  switch (type) {
    case SampleType::kFloat64:
      return f(double{});
    case SampleType::kInt16:
      return f(std::int16_t{});
    case SampleType::kInt32:
      return f(std::int32_t{});
    case SampleType::kFloat32:
      break;
  }
  return f(float{});
}

}  // namespace

bool describesItsSamples(const PcmView& view) {
  const std::size_t channels = view.format.channelCount;
  if (!(view.format.sampleRate > 0) || !std::isfinite(view.format.sampleRate) || channels == 0 ||
      bytesPerSample(view.sampleType) == 0) {
    return false;
  }
  const std::size_t planes = view.interleaved ? 1 : channels;
  if (view.planes.size() < planes) return false;
  return std::none_of(view.planes.begin(),
                      view.planes.begin() + static_cast<std::ptrdiff_t>(planes),
                      [](const void* plane) { return plane == nullptr; });
}

void mixDownInto(const PcmView& view, float* mono) {
  const std::size_t channels = view.format.channelCount;
  if (view.sampleType == SampleType::kFloat32 && (view.interleaved || channels == 1)) {
    const auto* samples = static_cast<const float*>(view.planes[0]);
    if (channels <= 2 && mixDownFloat(channels, samples, view.frameLength, mono)) return;
  }
  withSampleType(view.sampleType, [&]<typename T>(T) { mixDownAs<T>(view, mono); });
}

std::size_t loudestChannelInto(const PcmView& view, float* mono) {
  return withSampleType(view.sampleType,
                        [&]<typename T>(T) { return loudestChannelAs<T>(view, mono); });
}

bool mixDown(const PcmView& view, std::vector<float>& out) {
  if (!describesItsSamples(view)) return false;
  const std::size_t start = out.size();
  out.resize(start + view.frameLength);
  mixDownInto(view, out.data() + start);
  return true;
}

}  // namespace voice_input::pcm
