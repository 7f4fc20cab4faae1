// The frame assembler on chunks as a record stream may hand them over: whole,
// cut inside a frame, smaller than one, misaligned, and with a hole.
#include "platform/linux/frame_assembler.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace voice_input::linux_backend {
namespace {

TEST(FrameAssembler, DeliversWholeAlignedFramesOfWhateverChunksArrive) {
  constexpr std::size_t kFrameBytes = 8;  // stereo float
  const struct {
    const char* name;
    std::vector<std::size_t> chunks;  // sizes; 0 is a hole of one frame
    std::size_t offset;               // of the first chunk from an aligned address
  } cases[] = {
      {"whole frames", {8, 64, 16}, 0},
      {"ends inside a frame", {12, 4, 20, 4}, 0},
      {"smaller than a frame", {3, 3, 2, 1, 7}, 0},
      {"misaligned", {16, 16}, 1},
      {"hole after part of a frame", {12, 0, 8}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> source(1024 + c.offset);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 7);
    std::vector<unsigned char> expected;
    std::vector<unsigned char> delivered;
    FrameAssembler assembler(kFrameBytes);
    std::size_t at = c.offset;
    std::size_t partial = 0;  // bytes of an unfinished frame, for `expected`
    for (const std::size_t size : c.chunks) {
      if (size == 0) {
        assembler.dropPartialFrame();
        expected.resize(expected.size() - partial);
        partial = 0;
        continue;
      }
      const unsigned char* chunk = source.data() + at;
      const bool passesThrough = partial == 0 && size % kFrameBytes == 0 && c.offset == 0;
      expected.insert(expected.end(), chunk, chunk + size);
      partial = (partial + size) % kFrameBytes;
      assembler.push(chunk, size, [&](const void* data, std::uint32_t frames) {
        ASSERT_GT(frames, 0U);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % alignof(float), 0U);
        if (passesThrough) {
          EXPECT_EQ(data, chunk) << "an aligned chunk is not copied";
        }
        const auto* bytes = static_cast<const unsigned char*>(data);
        delivered.insert(delivered.end(), bytes, bytes + frames * kFrameBytes);
      });
      at += size;
    }
    expected.resize(expected.size() - partial);
    EXPECT_EQ(delivered, expected);
  }
}

}  // namespace
}  // namespace voice_input::linux_backend
