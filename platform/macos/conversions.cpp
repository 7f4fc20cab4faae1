/*
 * Turns raw values from the macOS frameworks into the program's own types: text, PCM views,
 * permissions, tap formats and errors. Nothing here throws on input it does not recognize; the
 * caller gets an empty optional, a view without frames, or a default value. An empty result of
 * sampleTypeFromCommonFormat can go straight into describePcm, which answers it with an empty
 * view.
 */
#include "platform/macos/conversions.h"

#include <utf8proc.h>

namespace voice_input::macos_backend {
namespace {

bool isHighSurrogate(std::uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(std::uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string utf8FromUtf16(std::span<const std::uint16_t> units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    utf8proc_int32_t codePoint = units[i];
    if (isHighSurrogate(units[i]) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
      // Each half carries ten bits above the first 0x10000 code points: 0xD83D 0xDE00 gives
      // 0x10000 + 0xF400 + 0x200 = 0x1F600.
      codePoint = 0x10000 + ((units[i] - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    // utf8proc encodes a lone surrogate in its three-byte pattern, as wanted.
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t length = utf8proc_encode_char(codePoint, encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
  }
  return out;
}

std::optional<SampleType> sampleTypeFromCommonFormat(std::uint64_t commonFormat) {
  switch (commonFormat) {
    case 1:
      return SampleType::kFloat32;
    case 2:
      return SampleType::kFloat64;
    case 3:
      return SampleType::kInt16;
    case 4:
      return SampleType::kInt32;
    default:
      return std::nullopt;
  }
}

PcmView describePcm(AudioFormat format, std::optional<SampleType> sampleType, bool interleaved,
                    std::uint32_t frameLength, std::span<const NativePlane> native,
                    std::vector<const void*>& pointers) {
  PcmView view{format, sampleType.value_or(SampleType::kFloat32), interleaved, 0, {}};
  // Cleared before any early return, so pointers from an earlier buffer never survive a rejected
  // one.
  pointers.clear();
  const std::uint32_t channels = format.channelCount;
  if (!sampleType || channels == 0) return view;
  const std::size_t planes = interleaved ? 1 : channels;
  if (native.size() != planes) return view;
  // 64 bits: frames times channels times sample size overflows 32.
  const std::uint64_t bytesNeeded =
      std::uint64_t{frameLength} * (interleaved ? channels : 1) * bytesPerSample(*sampleType);
  // Every plane is checked before any pointer is stored, so a bad second plane leaves `pointers`
  // empty rather than half filled. For 256 stereo float32 frames, each separate plane needs 1024
  // bytes.
  for (const NativePlane& plane : native) {
    if (plane.data == nullptr || plane.byteSize < bytesNeeded) return view;
  }
  for (const NativePlane& plane : native) pointers.push_back(plane.data);
  view.frameLength = frameLength;
  // Set only after the last push_back, which may move the vector's storage and leave an earlier
  // span dangling.
  view.planes = pointers;
  return view;
}

PlatformError exceptionError(std::string_view name, const std::optional<std::string>& reason) {
  if (reason && !reason->empty()) return PlatformError{*reason};
  return PlatformError{std::string(name)};
}

MicrophoneAccess microphoneAccessFromAuthorizationStatus(std::int64_t status) {
  switch (status) {
    case 1:
      return MicrophoneAccess::kRestricted;
    case 2:
      return MicrophoneAccess::kDenied;
    case 3:
      return MicrophoneAccess::kAuthorized;
    default:
      return MicrophoneAccess::kNotDetermined;
  }
}

std::optional<TapFormat> chooseTapFormat(const AudioFormat& hardware, const AudioFormat& output) {
  // `!(x > 0)` also catches NaN.
  const auto usable = [](const AudioFormat& f) { return f.sampleRate > 0 && f.channelCount > 0; };
  if (!usable(hardware) || !usable(output)) return std::nullopt;
  // Channel counts do not enter the choice; only the rates are compared, and exactly.
  return hardware.sampleRate == output.sampleRate ? TapFormat::kOutputSide : TapFormat::kHardware;
}

}  // namespace voice_input::macos_backend
