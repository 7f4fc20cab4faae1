// Whole frames out of the byte chunks a record stream hands over.
//
// Threading: one thread per assembler (the engine's mainloop thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace voice_input::linux_backend {

// Cuts the bytes a record stream hands over into whole frames of
// `frameBytes`, at an address fit for 32-bit samples: the server's chunks may
// end inside a frame and need not be aligned. Whole aligned chunks pass
// through without a copy; nothing allocates once the staging buffer has grown
// to the largest chunk.
class FrameAssembler {
 public:
  explicit FrameAssembler(std::size_t frameBytes) : frameBytes_(frameBytes) {}

  // Calls `deliver(const void* data, std::uint32_t frames)` with whole frames
  // only, for as many as `data` completes; `data` is valid during the call.
  template <typename Deliver>
  void push(const void* data, std::size_t bytes, Deliver&& deliver);

  // Forgets a frame begun but not finished: after samples were lost in
  // transfer, or when a new stream starts.
  void dropPartialFrame() { pendingBytes_ = 0; }

 private:
  // Appends to the staged bytes; returns how many whole frames they hold.
  std::size_t stage(const unsigned char* data, std::size_t bytes);
  // Drops the first `frames` staged frames, keeping what follows.
  void consume(std::size_t frames);

  std::size_t frameBytes_;
  // Bytes not yet delivered, in float storage so whole frames read aligned.
  std::vector<float> pending_;
  std::size_t pendingBytes_ = 0;
};

template <typename Deliver>
void FrameAssembler::push(const void* data, std::size_t bytes, Deliver&& deliver) {
  const auto* in = static_cast<const unsigned char*>(data);
  if (pendingBytes_ == 0 && reinterpret_cast<std::uintptr_t>(in) % alignof(float) == 0) {
    const std::size_t frames = bytes / frameBytes_;
    if (frames > 0) deliver(static_cast<const void*>(in), static_cast<std::uint32_t>(frames));
    in += frames * frameBytes_;
    bytes -= frames * frameBytes_;
  }
  if (bytes == 0) return;
  const std::size_t frames = stage(in, bytes);
  if (frames > 0) {
    deliver(static_cast<const void*>(pending_.data()), static_cast<std::uint32_t>(frames));
  }
  consume(frames);
}

}  // namespace voice_input::linux_backend
