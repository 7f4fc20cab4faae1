/*
 * Bytes gather behind any unfinished frame; once the whole frames are delivered, the remainder
 * moves to the front.
 */
#include "platform/linux/frame_assembler.h"

#include <cstring>

namespace voice_input::linux_backend {

std::size_t FrameAssembler::stage(const unsigned char* data, std::size_t bytes) {
  const std::size_t total = pendingBytes_ + bytes;
  if (pending_.size() * sizeof(float) < total) {
    // Rounded up to whole floats: 13 bytes take 4. Bytes already staged survive the resize.
    pending_.resize((total + sizeof(float) - 1) / sizeof(float));
  }
  std::memcpy(reinterpret_cast<unsigned char*>(pending_.data()) + pendingBytes_, data, bytes);
  pendingBytes_ = total;
  return total / frameBytes_;
}

void FrameAssembler::consume(std::size_t frames) {
  auto* staged = reinterpret_cast<unsigned char*>(pending_.data());
  const std::size_t used = frames * frameBytes_;
  // With zero frames, source and destination coincide, which memcpy would not allow.
  std::memmove(staged, staged + used, pendingBytes_ - used);
  pendingBytes_ -= used;
}

}  // namespace voice_input::linux_backend
