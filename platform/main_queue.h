// The main queue: the one thread on which all session state lives.
//
// Threading: `post` may be called from any thread; everything else only from
// the main thread. Work runs on the main thread, one item at a time, in the
// order posted for items that are due, whichever threads posted them: a post
// from a running item comes before any post made after it elsewhere. The
// host's stop signals are delivered here too, as work.
//
// Backends: linux (Asio), macos (dispatch + run loop), fake (virtual clock).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/platform_error.h"

namespace voice_input {

// A unit of delayed work that can be called off until it runs. Whoever holds
// the item may cancel it; the queue checks the flag right before running it,
// so a cancelled item never runs, even when it was already due.
class WorkItem final {
 public:
  explicit WorkItem(std::function<void()> work) : work_(std::move(work)) {}

  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool isCancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  // Called by queues only: runs the work unless cancelled.
  void perform() {
    if (!isCancelled()) work_();
  }

 private:
  std::function<void()> work_;
  std::atomic<bool> cancelled_{false};
};

class MainQueue {
 public:
  using Duration = std::chrono::steady_clock::duration;

  virtual ~MainQueue() = default;

  // Any thread. Runs `work` on the main thread as soon as it is its turn.
  virtual void post(std::function<void()> work) = 0;

  // Main thread. The monotonic clock that `postAfter` measures delays on,
  // from a start of the queue's choosing.
  virtual Duration now() const = 0;

  // Main thread. Runs `item` no earlier than `delay` from now, measured on a
  // monotonic clock, unless it is cancelled first. The queue keeps the item
  // alive until it has run or been skipped.
  virtual void postAfter(Duration delay, std::shared_ptr<WorkItem> item) = 0;

  // Main thread. From now on SIGINT, SIGTERM and SIGHUP no longer end the
  // process: each one that arrives runs `item` on the main thread, in turn
  // with other work, unless it is cancelled. Called at most once; the queue
  // keeps the item for the life of the process. An error (no descriptor
  // left for the signals' pipe, say) means the signals keep their default
  // action.
  virtual std::optional<PlatformError> handleStopSignals(std::shared_ptr<WorkItem> item) = 0;

  // Main thread. Runs posted work until the process exits; the real queues
  // never return.
  virtual void run() = 0;
};

}  // namespace voice_input
