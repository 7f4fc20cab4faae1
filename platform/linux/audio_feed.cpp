#include "platform/linux/audio_feed.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace voice_input::linux_backend {

void Feed::push(Chunk& chunk) {
  const std::size_t frames = chunk.frames;
  bool wake = false;
  {
    const MutexLock lock(mutex_);
    if (ended_) return;
    queued_ += chunk.nanoseconds;
    std::optional<std::size_t> dropped;
    while (queued_ > capacity_ && count_ > 0) {
      queued_ -= slots_[head_].nanoseconds;
      dropped = head_;
      head_ = following(head_);
      --count_;
    }
    if (count_ == slots_.size()) grow();
    Chunk& slot = slots_[following(head_, count_)];
    // The pusher gets the storage of the chunk just dropped: a ring that
    // grew has slots without any, and a full queue then allocates nothing.
    if (dropped) slot.storage.swap(slots_[*dropped].storage);
    std::swap(slot, chunk);
    ++count_;
    // Written only under the lock: no read-modify-write needed.
    framesAccepted_.store(framesAccepted_.load(std::memory_order_relaxed) + frames,
                          std::memory_order_relaxed);
    wake = waiting_;
  }
  if (wake) wake_.notifyOne();
}

void Feed::end() {
  {
    const MutexLock lock(mutex_);
    ended_ = true;
  }
  wake_.notifyOne();
}

void Feed::interrupt() {
  {
    const MutexLock lock(mutex_);
    interrupted_ = true;
  }
  wake_.notifyOne();
}

void Feed::grow() {
  std::vector<Chunk> larger(std::max<std::size_t>(16, 2 * slots_.size()));
  for (std::size_t i = 0; i < count_; ++i) larger[i] = std::move(slots_[following(head_, i)]);
  slots_.swap(larger);
  head_ = 0;
}

}  // namespace voice_input::linux_backend
