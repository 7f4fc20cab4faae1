#include "platform/posix/posix_output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <system_error>
#include <thread>
#include <vector>

namespace voice_input::posix {
namespace {

// Blocks until `fd` can take more bytes, or says why it cannot. A hung-up or
// failed descriptor also counts as ready: the next write reports the error.
bool waitUntilWritable(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  while (true) {
    const int n = ::poll(&entry, 1, -1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Whether `fd` takes bytes now, without waiting. An error or a hang-up also
// counts: the write that follows reports it.
bool writableNow(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  int n = 0;
  do {
    n = ::poll(&entry, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// What kind of waiting `fd` may do. A terminal counts by what it is, not by
// what poll says: poll calls it writable while it has any room at all.
// Character devices besides terminals (/dev/null, /dev/full) never block.
DescriptorKind kindOf(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return DescriptorKind::kPollable;  // the write says why
  if (S_ISREG(status.st_mode)) return DescriptorKind::kNeverBlocks;
  if (S_ISCHR(status.st_mode)) {
    return ::isatty(fd) ? DescriptorKind::kTerminal : DescriptorKind::kNeverBlocks;
  }
  return DescriptorKind::kPollable;
}

// `line` and its line feed in one write where possible, with no copy.
bool writeLineFully(int fd, std::string_view line) {
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()},
                    {const_cast<char*>("\n"), 1}};
  ssize_t n = 0;
  do {
    n = ::writev(fd, parts, 2);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  const std::size_t done = n < 0 ? 0 : static_cast<std::size_t>(n);
  if (done > line.size()) return true;
  return writeFully(fd, line.substr(done)) && writeFully(fd, "\n");
}

// The exit deadline's last resort, when no thread can wait for it.
volatile std::sig_atomic_t alarmStatus = 0;
extern "C" void exitOnAlarm(int) { ::_exit(alarmStatus); }

bool exitOnAlarmAfter(std::chrono::steady_clock::duration wait, int status) {
  alarmStatus = status;
  struct sigaction action {};
  action.sa_handler = exitOnAlarm;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGALRM, &action, nullptr) != 0) return false;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(us / 1'000'000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) timer.it_value.tv_usec = 1;
  return ::setitimer(ITIMER_REAL, &timer, nullptr) == 0;
}

class LineOutput final : public Output {
 public:
  explicit LineOutput(LineWriter& writer) : writer_(writer) {}
  void writeLine(std::string_view line, bool supersedable) override {
    writer_.write(line, supersedable);
  }

 private:
  LineWriter& writer_;
};

}  // namespace

bool writeFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A host may hand over its pipe in non-blocking mode: a full pipe is a
    // reader that is busy, not one that is gone.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitUntilWritable(fd)) return false;
      continue;
    }
    // EPIPE, ENOSPC, EBADF...: the host is not listening. A write of nothing
    // would only repeat forever.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

LineWriter::~LineWriter() {
  if (!thread_.joinable()) return;
  {
    const MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notifyAll();
  thread_.join();
}

void LineWriter::write(std::string_view line, bool supersedable) {
  const MutexLock lock(mutex_);
  if (broken_) return;
  // After a stop signal the host has given up on partials: no new one starts.
  if (supersedable && grace_) return;
  if (kind_ == DescriptorKind::kUnknown) kind_ = kindOf(fd_);
  // Nothing waits, and nothing here can: straight out, with no queue (the
  // probe's path).
  if (kind_ == DescriptorKind::kNeverBlocks && lines_.empty()) {
    if (!writeLineFully(fd_, line)) fail();
    return;
  }
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line).push_back('\n');
  // The newer transcript replaces an older one that nobody has seen a byte
  // of; one already going out is finished, never cut or repeated.
  if (supersedable && !lines_.empty()) {
    Line& last = lines_.back();
    if (last.supersedable && last.written == 0 && !last.inFlight) {
      last.bytes = std::move(bytes);
      return;
    }
  }
  lines_.push_back(Line{std::move(bytes), supersedable});
  if (threadStarted_) {
    changed_.notifyAll();
    return;
  }
  if (noThread_) return writeBlocking();
  // A write to a terminal may block whatever poll says: the timers must not
  // wait for it.
  if (kind_ == DescriptorKind::kTerminal) return startThread();
  writeWhileReady();
}

void LineWriter::writeWhileReady() {
  while (!lines_.empty()) {
    Line& line = lines_.front();
    if (!writableNow(fd_)) return startThread();
    // At most PIPE_BUF: a pipe that polls writable takes that much without
    // blocking, and so does every descriptor that never blocks.
    const std::size_t size = std::min<std::size_t>(line.bytes.size() - line.written, PIPE_BUF);
    const ssize_t n = ::write(fd_, line.bytes.data() + line.written, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return startThread();
    if (n <= 0) return fail();
    line.written += static_cast<std::size_t>(n);
    if (line.written == line.bytes.size()) lines_.pop_front();
  }
}

void LineWriter::startThread() {
  try {
    thread_ = std::thread([this] { runThread(); });
    threadStarted_ = true;
  } catch (const std::system_error&) {
    // No thread to be had: write here, blocking, as the last resort.
    noThread_ = true;
    const int flags = ::fcntl(fd_, F_GETFL);
    nonBlocking_ = flags != -1 && (flags & O_NONBLOCK) != 0;
    writeBlocking();
  }
}

void LineWriter::writeBlocking() {
  while (!lines_.empty()) {
    // Once a signal has cut a write, or a stop has come, nothing blocks here
    // but the exit, whose deadline bounds the wait: the loop may have other
    // work to run before it takes the signal, and that work writes too.
    if (!deadlineArmed_ && (grace_ || interrupted_)) return;
    Line& line = lines_.front();
    const ssize_t n =
        ::write(fd_, line.bytes.data() + line.written, line.bytes.size() - line.written);
    // The only handlers that return are the stop signals': a write they cut
    // hands the thread back, so that the loop takes the signal.
    if (n < 0 && errno == EINTR) {
      interrupted_ = true;
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd entry{fd_, POLLOUT, 0};
      if (::poll(&entry, 1, -1) < 0) {
        if (errno != EINTR) return fail();
        interrupted_ = true;
        return;
      }
      continue;
    }
    if (n <= 0) return fail();
    line.written += static_cast<std::size_t>(n);
    if (line.written == line.bytes.size()) {
      lines_.pop_front();
    } else if (!nonBlocking_) {
      // A blocking descriptor writes less than asked only when a signal
      // cut the write.
      interrupted_ = true;
      return;
    }
  }
}

void LineWriter::fail() {
  broken_ = true;
  lines_.clear();
}

void LineWriter::runThread() {
  MutexLock lock(mutex_);
  while (true) {
    changed_.notifyAll();  // for waitUntilIdle
    if (idle()) {
      if (exitStatus_) std::_Exit(*exitStatus_);
      if (stopping_) return;
      changed_.wait(lock);
      continue;
    }
    Line& line = lines_.front();
    line.inFlight = true;
    const std::string_view rest = std::string_view(line.bytes).substr(line.written);
    lock.unlock();
    // Only this thread touches the front line while it is in flight, and the
    // deque keeps its elements where they are as lines are added.
    const bool written = writeFully(fd_, rest);
    lock.lock();
    lines_.pop_front();
    if (!written) fail();
  }
}

void LineWriter::exitWhenWritten(int status) {
  const MutexLock lock(mutex_);
  if (idle()) std::_Exit(status);
  exitStatus_ = status;
  if (grace_) armExitDeadline();
  if (threadStarted_) {
    changed_.notifyAll();
    return;
  }
  // No writer thread: the rest goes out here. A stop signal that cuts a
  // write returns to the loop, whose stop arms the deadline and resumes.
  writeBlocking();
  if (idle()) std::_Exit(status);
}

void LineWriter::limitExitWait(std::chrono::steady_clock::duration grace) {
  const MutexLock lock(mutex_);
  grace_ = grace;
  // The host has given up on what it has not seen: a partial not begun
  // would only stand between it and the terminal line. Taken off the back,
  // so that the front line, which the writer thread may be writing from,
  // never moves.
  const auto notBegun = [](const Line& line) {
    return line.supersedable && line.written == 0 && !line.inFlight;
  };
  std::vector<Line> rest;
  while (lines_.size() > 1) {
    rest.push_back(std::move(lines_.back()));
    lines_.pop_back();
  }
  if (!lines_.empty() && notBegun(lines_.front())) lines_.pop_front();
  for (auto line = rest.rbegin(); line != rest.rend(); ++line) {
    if (!notBegun(*line)) lines_.push_back(std::move(*line));
  }
  if (!exitStatus_) return;
  armExitDeadline();
  if (threadStarted_) return;
  writeBlocking();
  if (idle()) std::_Exit(*exitStatus_);
}

void LineWriter::armExitDeadline() {
  if (deadlineArmed_) return;
  deadlineArmed_ = true;
  const int status = *exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + *grace_;
  try {
    std::thread([status, deadline] {
      std::this_thread::sleep_until(deadline);
      std::_Exit(status);
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the wait: a timer signal ends it, or failing that, the
    // host that has given up gets the end now.
    if (!exitOnAlarmAfter(*grace_, status)) std::_Exit(status);
  }
}

void LineWriter::waitUntilIdle() {
  MutexLock lock(mutex_);
  while (!idle()) changed_.wait(lock);
}

std::unique_ptr<Output> makeLineOutput(LineWriter& writer) {
  return std::make_unique<LineOutput>(writer);
}

LineWriter& standardOutputWriter() {
  static LineWriter* const writer = new LineWriter(STDOUT_FILENO);
  return *writer;
}

std::unique_ptr<Output> makeStandardOutput() { return makeLineOutput(standardOutputWriter()); }

}  // namespace voice_input::posix
