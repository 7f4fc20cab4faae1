// A mutex, its scoped lock and a condition variable that clang's
// thread-safety analysis can follow (thread_annotations.h). libstdc++'s
// std::mutex carries no annotations, so members GUARDED_BY one of its
// mutexes would never be checked. These are std::mutex,
// std::unique_lock<std::mutex> and std::condition_variable underneath, and
// cost nothing more.
//
// Threading: as the std types they wrap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace voice_input {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // Only tells the analysis the caller holds it; checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds `mutex` from construction to destruction, as std::unique_lock does,
// and may let go of it for a stretch (unlock, then lock again).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// Waits with a MutexLock. A wait lets go of the mutex and holds it again
// when it returns, which the analysis takes as held throughout. No wait
// takes a predicate: a lambda is checked on its own, without the lock, so
// callers write the loop themselves, where the lock is seen.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // May wake without a notification, as std::condition_variable may.
  void wait(MutexLock& lock) { changed_.wait(lock.lock_); }
  // False once `deadline` has passed.
  template <typename Clock, typename Duration>
  bool waitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return changed_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }

  void notifyOne() noexcept { changed_.notify_one(); }
  void notifyAll() noexcept { changed_.notify_all(); }

 private:
  std::condition_variable changed_;
};

}  // namespace voice_input
