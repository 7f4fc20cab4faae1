// The queue between a threaded recognizer's request (threaded_recognizer.h),
// on the engine's thread, and its task's decoding thread.
//
// Threading: each method says which thread calls it; they may run at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace voice_input::linux_backend {

// One buffer of the tap, mixed down, at its own rate. Its storage goes round
// between the tap, the queue and the decoder, and is never given back: the
// first `frames` samples are the buffer's, the rest room for larger ones.
struct Chunk {
  double rate = 0;
  std::size_t frames = 0;
  // How long the frames last at the rate, for the queue's bound; whole
  // nanoseconds, so that what is added is taken away exactly.
  std::int64_t nanoseconds = 0;
  std::vector<float> storage;

  std::span<const float> samples() const { return {storage.data(), frames}; }
};

// What a request and its task share: the bounded hand-off from the engine's
// thread to the decoding thread, and the request's settings.
//
// The queue is a ring of chunks whose storage is reused: the pusher swaps its
// filled chunk for the storage of the oldest chunk dropped, or else for that
// of the free slot it fills (one the decoder gave back), and the decoder
// swaps its spent chunk for the next. Only a backlog longer than any before
// adds slots, and only the pusher allocates storage, for a slot that never
// had any or a buffer larger than any before.
//
// The lock is held only to move chunks (or drop one), never while mixing,
// resampling or decoding, so the engine's thread never waits for the
// decoder.
class Feed {
 public:
  explicit Feed(std::chrono::milliseconds capacity)
      : capacity_(std::chrono::nanoseconds(capacity).count()) {}

  // Engine's thread. Keeps `chunk` unless the audio has ended, and leaves it
  // holding storage to fill next; the oldest chunks give way while more than
  // the capacity is queued.
  void push(Chunk& chunk);

  // Any thread. No more audio is kept; the decoder finishes what it has.
  void end();

  // Any thread. The decoder takes nothing more and stops waiting.
  void interrupt();

  enum class Taken { kAudio, kEnded, kInterrupted };

  // Decoding thread. Waits, without polling, for audio, the end or an
  // interruption, and swaps the oldest queued chunk into `chunk`, whose
  // storage the queue keeps for later; kEnded only once the queue is empty.
  // `idle` is called, without the lock, before waiting.
  template <typename Idle>
  Taken take(Chunk& chunk, Idle&& idle);

  // Any thread. How long the queued audio lasts.
  std::chrono::nanoseconds queued() const {
    const MutexLock lock(mutex_);
    return std::chrono::nanoseconds(queued_);
  }

  // Any thread.
  std::uint64_t framesAccepted() const { return framesAccepted_.load(std::memory_order_relaxed); }

  std::atomic<bool> reportsPartialResults{true};

 private:
  // The slot `steps` after `slot`, round the ring.
  std::size_t following(std::size_t slot, std::size_t steps = 1) const REQUIRES(mutex_) {
    const std::size_t next = slot + steps;
    return next >= slots_.size() ? next - slots_.size() : next;
  }

  // A full ring, twice the size, its chunks in order from the first slot.
  void grow() REQUIRES(mutex_);

  const std::int64_t capacity_;
  mutable Mutex mutex_;
  CondVar wake_;
  std::vector<Chunk> slots_ GUARDED_BY(mutex_);
  std::size_t head_ GUARDED_BY(mutex_) = 0;
  std::size_t count_ GUARDED_BY(mutex_) = 0;
  std::int64_t queued_ GUARDED_BY(mutex_) = 0;
  bool ended_ GUARDED_BY(mutex_) = false;
  bool interrupted_ GUARDED_BY(mutex_) = false;
  // The decoder is waiting for `wake_`: a push need not notify otherwise.
  bool waiting_ GUARDED_BY(mutex_) = false;
  // Written with the lock held, read without.
  std::atomic<std::uint64_t> framesAccepted_{0};
};

template <typename Idle>
Feed::Taken Feed::take(Chunk& chunk, Idle&& idle) {
  MutexLock lock(mutex_);
  if (count_ == 0 && !ended_ && !interrupted_) {
    lock.unlock();
    idle();
    lock.lock();
    while (count_ == 0 && !ended_ && !interrupted_) {
      waiting_ = true;
      wake_.wait(lock);
      waiting_ = false;
    }
  }
  if (interrupted_) return Taken::kInterrupted;
  if (count_ == 0) return Taken::kEnded;
  std::swap(slots_[head_], chunk);
  queued_ -= chunk.nanoseconds;
  head_ = following(head_);
  --count_;
  return Taken::kAudio;
}

}  // namespace voice_input::linux_backend
