// The mix-down on every sample layout, the vectorised float paths' edges
// included, and the views it refuses.
#include "platform/pcm/mix_down.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace voice_input::pcm {
namespace {

TEST(MixDown, AveragesTheChannelsOfEverySampleLayout) {
  const std::int16_t int16Interleaved[] = {-32768, 0, 16384, 16384};
  const std::int32_t left[] = {1 << 30, 0};
  const std::int32_t right[] = {1 << 30, -(1 << 30)};
  const float withNan[] = {0.25F, NAN, -1.0F};
  const double threeChannels[] = {0.3, 0.6, 0.9, -0.3, -0.6, -0.9};
  // Long enough for whole vectors and a remainder in the float paths.
  const float stereoFloat[] = {-1.0F,  1.0F,   -0.5F,  0.5F,   0.0F,    0.5F,  0.5F,  0.5F,
                               1.0F,   -1.0F,  0.25F,  0.25F,  -0.25F,  0.75F, 0.75F, 0.25F,
                               -0.75F, -0.25F, 0.125F, 0.375F, -0.125F, 0.125F};
  const float stereoNotFinite[] = {0.5F, 0.25F, NAN,  0.5F, 0.1F,      0.3F, -1.0F, -1.0F, 1.0F,
                                   0.0F, 0.2F,  0.2F, 0.4F, -INFINITY, 0.0F, 0.0F,  -0.5F, 0.5F};
  const float monoNotFinite[] = {0.25F, 0.5F, -1.0F, INFINITY, 0.5F, -INFINITY, NAN, 0.125F, 1.0F};
  const void* const interleaved16[] = {int16Interleaved};
  const void* const planar32[] = {left, right};
  const void* const mono[] = {withNan};
  const void* const three[] = {threeChannels};
  const void* const stereo[] = {stereoFloat};
  const void* const stereoSpoilt[] = {stereoNotFinite};
  const void* const monoSpoilt[] = {monoNotFinite};
  const struct {
    const char* name;
    PcmView view;
    std::vector<float> expected;
  } cases[] = {
      {"int16 interleaved stereo",
       {{44100, 2}, SampleType::kInt16, true, 2, interleaved16},
       {-0.5F, 0.5F}},
      {"int32 planar stereo", {{48000, 2}, SampleType::kInt32, false, 2, planar32}, {0.5F, -0.25F}},
      {"float mono, not a number as silence",
       {{16000, 1}, SampleType::kFloat32, true, 3, mono},
       {0.25F, 0.0F, -1.0F}},
      {"float64 three channels", {{8000, 3}, SampleType::kFloat64, true, 2, three}, {0.6F, -0.6F}},
      {"no frames", {{16000, 1}, SampleType::kFloat32, true, 0, mono}, {}},
      {"float interleaved stereo",
       {{48000, 2}, SampleType::kFloat32, true, 11, stereo},
       {0.0F, 0.0F, 0.25F, 0.5F, 0.0F, 0.25F, 0.25F, 0.5F, -0.5F, 0.25F, 0.0F}},
      {"float stereo, a channel not finite: only that sample is silence",
       {{48000, 2}, SampleType::kFloat32, true, 9, stereoSpoilt},
       {0.375F, 0.25F, 0.2F, -1.0F, 0.5F, 0.2F, 0.2F, 0.0F, 0.0F}},
      {"float planar mono, infinities and not a number as silence",
       {{48000, 1}, SampleType::kFloat32, false, 9, monoSpoilt},
       {0.25F, 0.5F, -1.0F, 0.0F, 0.5F, 0.0F, 0.0F, 0.125F, 1.0F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out = {9.0F};
    ASSERT_TRUE(mixDown(c.view, out));
    ASSERT_EQ(out.size(), c.expected.size() + 1);
    EXPECT_EQ(out[0], 9.0F) << "what was there is kept";
    for (std::size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_NEAR(out[i + 1], c.expected[i], 1e-6);
  }
}

TEST(LoudestChannel, CopiesTheChannelWithTheMostEnergyWhereAnAverageWouldLoseTheVoice) {
  // The voice in opposite phase on the two inputs: their average is silence.
  const float opposite[] = {0.5F, -0.5F, -0.25F, 0.25F, 0.75F, -0.75F};
  // A microphone on the second input of an interface; the first is silent.
  const std::int16_t secondInput[] = {0, 8192, 0, -16384, 0, 16384};
  // Planar, six channels, the loudest in the middle; a channel of spoilt
  // samples counts as silence, not as the loudest.
  const double c0[] = {0.1, -0.1};
  const double c1[] = {NAN, INFINITY};
  const double c2[] = {0.2, 0.2};
  const double c3[] = {-0.9, 0.8};
  const double c4[] = {0.0, 0.0};
  const double c5[] = {0.3, -0.3};
  const float equal[] = {0.5F, 0.5F, -0.5F, -0.5F};
  const void* const oppositePlanes[] = {opposite};
  const void* const secondPlanes[] = {secondInput};
  const void* const sixPlanes[] = {c0, c1, c2, c3, c4, c5};
  const void* const equalPlanes[] = {equal};
  const struct {
    const char* name;
    PcmView view;
    std::size_t channel;
    std::vector<float> expected;
  } cases[] = {
      {"opposite phase", {{48000, 2}, SampleType::kFloat32, true, 3, oppositePlanes}, 0,
       {0.5F, -0.25F, 0.75F}},
      {"the second input", {{44100, 2}, SampleType::kInt16, true, 3, secondPlanes}, 1,
       {0.25F, -0.5F, 0.5F}},
      {"six planar channels", {{96000, 6}, SampleType::kFloat64, false, 2, sixPlanes}, 3,
       {-0.9F, 0.8F}},
      {"equals: the first", {{48000, 2}, SampleType::kFloat32, true, 2, equalPlanes}, 0,
       {0.5F, -0.5F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(describesItsSamples(c.view));
    std::vector<float> out(c.view.frameLength, 9.0F);
    EXPECT_EQ(loudestChannelInto(c.view, out.data()), c.channel);
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-6);
  }
}

TEST(MixDown, RefusesViewsThatDoNotDescribeTheirSamples) {
  const float samples[] = {0.5F, 0.5F};
  const void* const one[] = {samples};
  const void* const withNull[] = {samples, nullptr};
  const struct {
    const char* name;
    PcmView view;
  } cases[] = {
      {"no rate", {{0, 1}, SampleType::kFloat32, true, 2, one}},
      {"rate not a number", {{NAN, 1}, SampleType::kFloat32, true, 2, one}},
      {"infinite rate", {{INFINITY, 1}, SampleType::kFloat32, true, 2, one}},
      {"no channels", {{16000, 0}, SampleType::kFloat32, true, 2, one}},
      {"no planes", {{16000, 1}, SampleType::kFloat32, true, 2, {}}},
      {"planar with a plane missing", {{16000, 2}, SampleType::kFloat32, false, 1, one}},
      {"planar with a null plane", {{16000, 2}, SampleType::kFloat32, false, 1, withNull}},
      {"an unknown sample type", {{16000, 1}, static_cast<SampleType>(9), true, 2, one}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out;
    EXPECT_FALSE(mixDown(c.view, out));
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace voice_input::pcm
