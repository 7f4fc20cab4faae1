#include "platform/posix/posix_output.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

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
    if (n <= 0) {
      broken_ = true;
      lines_.clear();
      return;
    }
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
    while (!lines_.empty()) {
      Line& line = lines_.front();
      const bool written = writeFully(fd_, std::string_view(line.bytes).substr(line.written));
      lines_.pop_front();
      if (!written) {
        broken_ = true;
        lines_.clear();
      }
    }
  }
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
    if (!written) {
      broken_ = true;
      lines_.clear();
    }
  }
}

void LineWriter::exitWhenWritten(int status) {
  const MutexLock lock(mutex_);
  if (idle()) std::_Exit(status);
  exitStatus_ = status;
  if (grace_) armExitDeadline();
  changed_.notifyAll();
}

void LineWriter::limitExitWait(std::chrono::steady_clock::duration grace) {
  const MutexLock lock(mutex_);
  grace_ = grace;
  if (exitStatus_) armExitDeadline();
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
    // No thread for the wait: a host that has given up gets the end now.
    std::_Exit(status);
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
