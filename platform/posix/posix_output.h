// Standard output as the host needs it: lines go out in order as soon as the
// host reads them, and neither a host that stops reading nor one that has
// gone holds up the main thread, raises SIGPIPE's default action or changes
// the exit status. Exposed for tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/mutex.h"
#include "platform/output.h"
#include "platform/thread_annotations.h"

namespace voice_input::posix {

// Writes all of `bytes` to `fd`, blocking, retrying on EINTR and after short
// writes, and waiting (poll) while a non-blocking `fd` has no room. Gives up
// silently on any other error. Returns whether everything was written.
bool writeFully(int fd, std::string_view bytes);

// How a descriptor may make a write wait (see LineWriter).
enum class DescriptorKind { kUnknown, kNeverBlocks, kPollable, kTerminal };

// Lines bound for `fd`, which it does not own. They wait in memory and go
// out in order as `fd` takes them. A descriptor that never blocks (a regular
// file, /dev/null) is written at once on the caller's thread. A pipe or
// socket is written on the caller's thread while poll says it takes bytes
// now, a pipe's atomic size at a time so that no write blocks; from the
// first time it does not, on a writer thread of its own, which blocks in
// write instead. A terminal goes through the writer thread from the first
// line: poll says a terminal is writable while it has any room at all, so
// a write there may block. `fd`'s own mode is left alone: O_NONBLOCK would
// change the host's open file too (a terminal, say). Once a write has
// failed, the reader is gone and nothing more is written, not even the rest
// of a line.
//
// When no thread can be made, lines are written on the caller's thread,
// blocking. A signal that interrupts such a write hands the thread back to
// the caller with the rest waiting, so that a stop signal is taken; from
// then on the rest goes out only once the exit's deadline bounds the wait.
//
// Threading: one caller thread (the main thread) for every member; the
// writer thread only ever touches what `mutex_` guards. Standard output's
// writer is never destroyed; another one may be once it is idle (tests).
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  // Stops the writer thread. REQUIRES: idle, or the thread could be blocked
  // in write for good.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `line` and a line feed (see Output::writeLine). After
  // `limitExitWait`, a supersedable line is dropped.
  void write(std::string_view line, bool supersedable);

  // Ends the process with `status` (std::_Exit) once every queued byte is
  // out or the reader is gone: at once when that is so already, otherwise
  // later from another thread, and returns.
  void exitWhenWritten(int status);

  // The host asked to stop: supersedable lines that have not begun are
  // dropped, and from now on an exit waits at most `grace` for the reader,
  // counted from the later of this call and `exitWhenWritten`.
  void limitExitWait(std::chrono::steady_clock::duration grace);

  // Tests: blocks until nothing waits to be written or the reader is gone.
  void waitUntilIdle();

 private:
  struct Line {
    std::string bytes;  // the line feed included
    bool supersedable = false;
    std::size_t written = 0;
    bool inFlight = false;  // the writer thread is writing it
  };

  // Writes while `fd_` takes bytes now; starts the writer thread when it does
  // not. REQUIRES: no writer thread.
  void writeWhileReady() REQUIRES(mutex_);
  // Starts the writer thread; without one, falls back to writeBlocking.
  void startThread() REQUIRES(mutex_);
  // No writer thread: writes on this thread, blocking, until everything is
  // out, the reader is gone, or a signal interrupts a write.
  void writeBlocking() REQUIRES(mutex_);
  void runThread() EXCLUDES(mutex_);
  bool idle() const REQUIRES(mutex_) { return broken_ || lines_.empty(); }
  void fail() REQUIRES(mutex_);
  void armExitDeadline() REQUIRES(mutex_);

  const int fd_;
  Mutex mutex_;
  CondVar changed_;
  // Shared with the writer thread.
  std::deque<Line> lines_ GUARDED_BY(mutex_);
  bool broken_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::optional<int> exitStatus_ GUARDED_BY(mutex_);
  // The caller's thread's alone, though some are read with the lock held.
  DescriptorKind kind_ = DescriptorKind::kUnknown;
  bool threadStarted_ = false;
  bool noThread_ = false;     // none could be made: writeBlocking
  bool nonBlocking_ = false;  // `fd_` has O_NONBLOCK (read once noThread_)
  bool interrupted_ = false;  // a signal cut a blocking write
  std::thread thread_;
  std::optional<std::chrono::steady_clock::duration> grace_;
  bool deadlineArmed_ = false;
};

// An `Output` over `writer`, which must outlive it.
std::unique_ptr<Output> makeLineOutput(LineWriter& writer);

// The process's one writer for standard output, made on first use and never
// destroyed: its thread may still be writing when the process ends.
LineWriter& standardOutputWriter();

// An `Output` over `standardOutputWriter()`: what both backends' roots hand
// out as standard output.
std::unique_ptr<Output> makeStandardOutput();

}  // namespace voice_input::posix
