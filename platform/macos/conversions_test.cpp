// The macOS backend's framework-free conversions, on every system.
#include "platform/macos/conversions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "events/text.h"

namespace voice_input::macos_backend {
namespace {

// --- utf8FromUtf16 ---------------------------------------------------------

TEST(MacosUtf8FromUtf16, AgreesWithAJsonDecoderOnEveryCodePoint) {
  // JSON's \u escapes are UTF-16 code units, so nlohmann is an independent
  // decoder of the same units, for every scalar value.
  std::vector<std::uint16_t> units;
  // One JSON string holds all the escapes, so a single parse decodes the same units that `units`
  // collects.
  std::string literal = "\"";
  const auto escape = [&](std::uint16_t unit) {
    units.push_back(unit);
    // An escape is six characters, a backslash, the letter u and four hex digits, so eight bytes
    // leave room for the terminator.
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04X", unit);
    literal += text;
  };
  // Starts at 1; the "NUL inside" case of the next test covers U+0000.
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values, and the JSON parser rejects them unpaired, which would
    // fail the whole literal. The next test covers them.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x10000) {
      escape(static_cast<std::uint16_t>(c));
    } else {
      // The inverse of the arithmetic under test: 0x1F600 less 0x10000 is 0xF600, whose upper bits
      // 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
      escape(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      escape(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  literal += "\"";
  const std::string expected = nlohmann::json::parse(literal).get<std::string>();
  // A plain truth check, because EXPECT_EQ would print both strings on a mismatch, and each is
  // several megabytes long.
  EXPECT_TRUE(utf8FromUtf16(units) == expected) << "differs from the JSON decoder";
}

// Each case pins both the raw bytes and their repaired form. An unpaired surrogate becomes three
// bytes, and the repair turns each of those bytes into its own U+FFFD, hence three marks per
// surrogate. In the last case the first high surrogate is followed by another high one, so it
// stands alone, and the second still pairs with the low one.
TEST(MacosUtf8FromUtf16, LoneSurrogatesKeepTheirBytesForTheCoreToRepair) {
  const struct {
    const char* name;
    std::vector<std::uint16_t> units;
    std::string bytes;
    std::string repaired;  // what the core then writes
  } cases[] = {
      {"empty", {}, "", ""},
      {"NUL inside", {0x61, 0x00, 0x62}, std::string("a\0b", 3), std::string("a\0b", 3)},
      // The same bytes voice-input-replay gives for "да\udc80".
      {"lone low", {0x0434, 0x0430, 0xDC80}, "да\xED\xB2\x80", "да\uFFFD\uFFFD\uFFFD"},
      {"lone high at the end", {0x61, 0xD83D}, "a\xED\xA0\xBD", "a\uFFFD\uFFFD\uFFFD"},
      {"high before a letter",
       {0xD83D, 0x41},
       "\xED\xA0\xBD"
       "A",
       "\uFFFD\uFFFD\uFFFDA"},
      {"pair in the wrong order",
       {0xDE00, 0xD83D},
       "\xED\xB8\x80\xED\xA0\xBD",
       "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"two highs, then a low",
       {0xD83D, 0xD83D, 0xDE00},
       "\xED\xA0\xBD\xF0\x9F\x98\x80",
       "\uFFFD\uFFFD\uFFFD\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = utf8FromUtf16(c.units);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(text::repairUtf8(bytes), c.repaired);
  }
}

// --- sampleTypeFromCommonFormat ----------------------------------------------

TEST(MacosSampleType, MapsTheFourPcmFormatsAndNothingElse) {
  EXPECT_EQ(sampleTypeFromCommonFormat(1), SampleType::kFloat32);
  EXPECT_EQ(sampleTypeFromCommonFormat(2), SampleType::kFloat64);
  EXPECT_EQ(sampleTypeFromCommonFormat(3), SampleType::kInt16);
  EXPECT_EQ(sampleTypeFromCommonFormat(4), SampleType::kInt32);
  // The values just outside 1 to 4, and the largest 64-bit one, which would show a raw value being
  // narrowed before the comparison.
  for (const std::uint64_t other : {0ULL, 5ULL, 0xFFFFFFFFFFFFFFFFULL}) {
    EXPECT_EQ(sampleTypeFromCommonFormat(other), std::nullopt) << other;
  }
}

// --- describePcm -----------------------------------------------------------

TEST(MacosDescribePcm, PointsIntoTheBuffersWhenTheLayoutFitsAndAtNothingOtherwise) {
  float left[256] = {};
  float right[256] = {};
  // 512 samples are 256 interleaved stereo frames: 1024 bytes, the same size as one of the float
  // planes above.
  std::int16_t pairs[512] = {};
  const std::uint32_t floatBytes = 256 * sizeof(float);
  const NativePlane stereoPlanes[] = {{left, floatBytes}, {right, floatBytes}};
  const NativePlane onePlane[] = {{pairs, sizeof pairs}};
  const AudioFormat stereo{48000, 2};
  const struct {
    const char* name;
    AudioFormat format;
    std::optional<SampleType> type;
    bool interleaved;
    std::uint32_t frames;
    std::vector<NativePlane> native;
    std::vector<const void*> planes;  // empty: a view with no frames
  } cases[] = {
      {"deinterleaved float, a plane per channel",
       stereo,
       SampleType::kFloat32,
       false,
       256,
       {stereoPlanes[0], stereoPlanes[1]},
       {left, right}},
      {"interleaved int16, one plane",
       stereo,
       SampleType::kInt16,
       true,
       256,
       {onePlane[0]},
       {pairs}},
      {"fewer frames than the planes hold",
       stereo,
       SampleType::kFloat32,
       false,
       100,
       {stereoPlanes[0], stereoPlanes[1]},
       {left, right}},
      {"float64 needs twice the bytes",
       stereo,
       SampleType::kFloat64,
       false,
       256,
       {stereoPlanes[0], stereoPlanes[1]},
       {}},
      {"an unknown sample type",
       stereo,
       std::nullopt,
       false,
       256,
       {stereoPlanes[0], stereoPlanes[1]},
       {}},
      {"no channels", AudioFormat{48000, 0}, SampleType::kFloat32, false, 256, {}, {}},
      {"one plane for two deinterleaved channels",
       stereo,
       SampleType::kFloat32,
       false,
       256,
       {stereoPlanes[0]},
       {}},
      {"two planes for interleaved samples",
       stereo,
       SampleType::kInt16,
       true,
       256,
       {onePlane[0], onePlane[0]},
       {}},
      {"a plane without data",
       stereo,
       SampleType::kFloat32,
       false,
       256,
       {stereoPlanes[0], NativePlane{nullptr, floatBytes}},
       {}},
      {"a plane one byte short",
       stereo,
       SampleType::kFloat32,
       false,
       256,
       {stereoPlanes[0], NativePlane{right, floatBytes - 1}},
       {}},
      {"frames times channels beyond 32 bits",
       AudioFormat{48000, 0x10000},
       SampleType::kInt32,
       true,
       0x10000,
       {NativePlane{pairs, 0xFFFFFFFF}},
       {}},
  };
  // The rejected sizes in numbers: 256 float64 frames need 2048 bytes per plane where 1024 are
  // there, and the short plane has 1023 of 1024. In the last case 0x10000 frames times 0x10000
  // channels times 4 bytes is 2^34, which 32-bit arithmetic would wrap to 0, letting the plane
  // pass. No case reads samples, so that plane's claimed size does no harm.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // If describePcm appended without clearing, this entry would come first in the view's planes
    // and the accepted cases would fail.
    std::vector<const void*> pointers = {&left};  // stale, from an earlier buffer
    const PcmView view = describePcm(c.format, c.type, c.interleaved, c.frames, c.native, pointers);
    // The format and the interleaving are passed through even when the layout is rejected; only
    // the frames and planes are dropped.
    EXPECT_EQ(view.format.sampleRate, c.format.sampleRate);
    EXPECT_EQ(view.format.channelCount, c.format.channelCount);
    EXPECT_EQ(view.interleaved, c.interleaved);
    EXPECT_EQ(std::vector<const void*>(view.planes.begin(), view.planes.end()), c.planes);
    EXPECT_EQ(view.frameLength, c.planes.empty() ? 0U : c.frames);
    // Checked only for accepted layouts: with an unknown type the view still has to hold some
    // sample type, and that value means nothing without frames.
    if (c.type && !c.planes.empty()) {
      EXPECT_EQ(view.sampleType, *c.type);
    }
    if (!view.planes.empty()) {
      // Compares addresses, not contents: a view over a copy of the pointers would pass the check
      // above but not this one.
      EXPECT_EQ(view.planes.data(), pointers.data()) << "the view refers to `pointers`";
    }
  }
}

// --- exceptionError ----------------------------------------------------------

TEST(MacosExceptionError, IsTheReasonOrElseTheName) {
  const std::string name = "com.apple.coreaudio.avfaudio";
  EXPECT_EQ(
      exceptionError(name, "required condition is false: format.sampleRate == hwFormat.sampleRate")
          .localizedDescription,
      "required condition is false: format.sampleRate == hwFormat.sampleRate");
  EXPECT_EQ(exceptionError(name, std::nullopt).localizedDescription, name);
  // An empty reason counts as none, so the error never ends up with blank text while a name is
  // available.
  EXPECT_EQ(exceptionError(name, "").localizedDescription, name);
}

// --- microphone access and the tap's format ----------------------------------

TEST(MacosMicrophoneAccess, MapsAVAuthorizationStatusAndAsksOnAnythingElse) {
  // Not SFSpeechRecognizerAuthorizationStatus's order: 1 is restricted here.
  const struct {
    std::int64_t raw;
    MicrophoneAccess access;
  } cases[] = {
      {0, MicrophoneAccess::kNotDetermined}, {1, MicrophoneAccess::kRestricted},
      {2, MicrophoneAccess::kDenied},        {3, MicrophoneAccess::kAuthorized},
      {4, MicrophoneAccess::kNotDetermined}, {-1, MicrophoneAccess::kNotDetermined},
  };
  // 4 and -1 lie just outside the known values on either side and must take the same path as 0.
  for (const auto& c : cases) {
    EXPECT_EQ(microphoneAccessFromAuthorizationStatus(c.raw), c.access) << c.raw;
  }
}

// The first three cases show that the channel count does not matter while the rates agree. The
// unusable sides are tried one at a time, since a check of only one side would let the other
// through.
TEST(MacosTapFormat, TheHardwaresWhereTheRatesDifferAndNoneWithoutAUsableSide) {
  // NaN equals nothing, so without the usability check a NaN rate would look like differing rates
  // and choose kHardware. The negative case is the opposite: its two rates are equal and would
  // choose kOutputSide.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    AudioFormat hardware;
    AudioFormat output;
    std::optional<TapFormat> tap;
  } cases[] = {
      {"one channel", {48000, 1}, {48000, 1}, TapFormat::kOutputSide},
      {"two channels", {48000, 2}, {48000, 2}, TapFormat::kOutputSide},
      {"six channels", {96000, 6}, {96000, 6}, TapFormat::kOutputSide},
      {"no microphone: the output side still says stereo", {0, 0}, {44100, 2}, std::nullopt},
      {"hardware at 0 Hz", {0, 2}, {48000, 2}, std::nullopt},
      {"hardware without channels", {48000, 0}, {48000, 2}, std::nullopt},
      {"hardware rate not a number", {kNaN, 1}, {48000, 1}, std::nullopt},
      {"output side at 0 Hz", {48000, 1}, {0, 1}, std::nullopt},
      {"output side rate not a number", {48000, 1}, {kNaN, 1}, std::nullopt},
      {"output side without channels", {48000, 1}, {48000, 0}, std::nullopt},
      {"negative rate", {-48000, 1}, {-48000, 1}, std::nullopt},
      {"rates differ", {16000, 1}, {48000, 1}, TapFormat::kHardware},
      {"rates and channels differ", {44100, 1}, {48000, 2}, TapFormat::kHardware},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseTapFormat(c.hardware, c.output), c.tap) << c.what;
  }
}

}  // namespace
}  // namespace voice_input::macos_backend
