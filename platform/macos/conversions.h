// The macOS backend's conversions that need no framework: Foundation's UTF-16
// text to bytes, a tap buffer's layout to the seam's PCM view, and an
// Objective-C exception to the seam's error. The .mm files feed them what
// they read from the framework objects; keeping them here lets every
// system's unit suite run them.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.h"
#include "platform/platform_error.h"

namespace voice_input::macos_backend {

// The UTF-8 form of the UTF-16 code units of an NSString. A surrogate that is
// not half of a pair keeps its own three-byte pattern, which is not valid
// UTF-8: the core repairs every platform string, in one place, the same way
// whichever backend it came from.
std::string utf8FromUtf16(std::span<const std::uint16_t> units);

// A sample type by AVAudioCommonFormat's raw value: 1 float32, 2 float64,
// 3 int16, 4 int32. None for any other format, packed or compressed ones
// included.
std::optional<SampleType> sampleTypeFromCommonFormat(std::uint64_t commonFormat);

// One AudioBuffer of an AudioBufferList: where its samples start and how many
// bytes of them are valid.
struct NativePlane {
  const void* data = nullptr;
  std::uint32_t byteSize = 0;
};

// The view of a buffer of `frameLength` frames in `format`, stored in `native`
// the way AVAudioPCMBuffer lays it out: one plane when interleaved, one per
// channel otherwise. `pointers` receives the plane pointers the view refers
// to; it must stay unchanged while the view is used.
//
// A layout that does not fit (an unknown sample type, no channels, a plane
// count other than the format's, a plane without data or with fewer bytes
// than the frames need) gives a view with no frames and no planes, so nothing
// is read past what the buffer holds.
PcmView describePcm(AudioFormat format, std::optional<SampleType> sampleType, bool interleaved,
                    std::uint32_t frameLength, std::span<const NativePlane> native,
                    std::vector<const void*>& pointers);

// The microphone's permission by AVAuthorizationStatus's raw value:
// 0 not determined, 1 restricted, 2 denied, 3 authorized. A value this build
// does not know counts as not determined, so the system is asked and its own
// answer decides.
MicrophoneAccess microphoneAccessFromAuthorizationStatus(std::int64_t status);

// Which of the input node's two formats the tap is installed in, from the
// hardware's (the node's input side) and the node's output side. While it
// renders from a device the node converts nothing, so the two must agree:
// where their rates differ, the hardware's, the only one the tap can be
// given samples in. A side of 0 Hz, not a number, or no channels means there
// is no input to open (a Mac with no microphone still reports a stereo
// output side): none. Never a format the engine would mix down; the request
// takes one channel itself.
enum class TapFormat : std::uint8_t { kOutputSide, kHardware };
std::optional<TapFormat> chooseTapFormat(const AudioFormat& hardware, const AudioFormat& output);

// The seam's error for an exception the framework raised: its reason, or its
// name when it gave no reason.
PlatformError exceptionError(std::string_view name, const std::optional<std::string>& reason);

}  // namespace voice_input::macos_backend
