#include "testing/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/fake/fake_platform.h"

extern char** environ;

namespace voice_input::test {
namespace {

// pipe2 with O_CLOEXEC where there is one. macOS has only pipe, so the flag
// comes right after; children are started from one thread, so none can
// inherit the ends in between.
bool openPipe(int fds[2]) {
#ifdef __linux__
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  return ::pipe(fds) == 0 && ::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 &&
         ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0;
#endif
}

}  // namespace

ScenarioFile::ScenarioFile(std::string_view content) {
  path_ = (std::filesystem::temp_directory_path() / "voice-input-scenario-XXXXXX.json").string();
  const int fd = mkstemps(path_.data(), 5);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemps: " << std::generic_category().message(errno);
    return;
  }
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n <= 0) break;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

ScenarioFile::~ScenarioFile() { ::unlink(path_.c_str()); }

Child::Child(std::vector<std::string> arguments, Sink sink,
             std::shared_ptr<const ScenarioFile> scenario, std::vector<std::string> environment)
    : arguments_(std::move(arguments)),
      scenario_(std::move(scenario)),
      environment_(std::move(environment)) {
  // Until a child runs, there is nothing to kill or reap: pid -1 would
  // signal every process this user may signal.
  exited_ = true;
  int err[2];
  int out[2] = {-1, -1};
  if (!openPipe(err)) {
    ADD_FAILURE() << "pipe: " << std::generic_category().message(errno);
    return;
  }
#ifdef __linux__
  const bool toDevFull = sink == Sink::kDevFull;
#else
  const bool toDevFull = false;
#endif
  int target = -1;
  if (toDevFull) {
    target = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  } else if (sink == Sink::kTerminal) {
    // The child's standard output is the pty's terminal end; the test reads
    // the other, as a terminal emulator would.
    terminal_ = true;
    out[0] = ::posix_openpt(O_RDWR | O_NOCTTY);
    char name[128] = {};
    if (out[0] < 0 || ::fcntl(out[0], F_SETFD, FD_CLOEXEC) != 0 || ::grantpt(out[0]) != 0 ||
        ::unlockpt(out[0]) != 0 || ::ptsname_r(out[0], name, sizeof name) != 0 ||
        (target = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC)) < 0) {
      ADD_FAILURE() << "pty: " << std::generic_category().message(errno);
      if (out[0] >= 0) ::close(out[0]);
      ::close(err[0]);
      ::close(err[1]);
      return;
    }
  } else {
    if (!openPipe(out)) {
      ADD_FAILURE() << "pipe: " << std::generic_category().message(errno);
      ::close(err[0]);
      ::close(err[1]);
      return;
    }
    target = out[1];
#ifdef __linux__
    // The size Linux gives a user over the pipe quota: a host that stops
    // reading fills it within a line or two.
    if (sink == Sink::kSmallPipe) ::fcntl(out[1], F_SETPIPE_SZ, 4096);
#endif
    if (sink == Sink::kClosedAtStart) {
      ::close(out[0]);
      out[0] = -1;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, target, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // A SIGPIPE ignored here would be inherited and hide a child that does
  // not ignore it itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (std::string& a : arguments_) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : environment_) envp.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(target);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << arguments_[0] << ": " << std::generic_category().message(rc);
    pid_ = -1;
    return;
  }
  exited_ = false;
}

Child::~Child() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  closeOutput();
  if (errFd_ >= 0) ::close(errFd_);
}

std::optional<std::string> Child::readLine(Clock::time_point limit) {
  for (;;) {
    const std::size_t end = out_.find('\n', consumed_);
    if (end != std::string::npos) {
      std::string line = out_.substr(consumed_, end - consumed_);
      consumed_ = end + 1;
      return line;
    }
    if (outFd_ < 0 || !pump(limit)) return std::nullopt;
  }
}

bool Child::hasExited() {
  if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  return exited_;
}

void Child::closeOutput() {
  if (outFd_ >= 0) ::close(outFd_);
  outFd_ = -1;
}

Child& Child::finish(Clock::duration timeout) {
  const auto limit = Clock::now() + timeout;
  while ((outFd_ >= 0 || errFd_ >= 0) && pump(limit)) {
  }
  while (!hasExited() && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!exited_) {
    hung_ = true;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    exited_ = true;
  }
  return *this;
}

std::vector<std::string> Child::lines() const { return fake::splitLines(out_); }

bool Child::pump(Clock::time_point limit) {
  pollfd fds[2];
  nfds_t count = 0;
  if (outFd_ >= 0) fds[count++] = pollfd{outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[count++] = pollfd{errFd_, POLLIN, 0};
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
  if (count == 0 || left <= 0) return false;
  const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left, INT_MAX)));
  if (ready < 0) return errno == EINTR;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    const bool isOut = fds[i].fd == outFd_;
    char buffer[65536];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      std::string& into = isOut ? out_ : err_;
      const std::size_t before = into.size();
      into.append(buffer, static_cast<std::size_t>(n));
      // The terminal writes each line feed as "\r\n"; a JSON line holds no
      // bare carriage return.
      if (isOut && terminal_) {
        into.erase(std::remove(into.begin() + static_cast<std::ptrdiff_t>(before), into.end(), '\r'),
                   into.end());
      }
    } else if (n == 0 || errno != EINTR) {  // a pty whose other end has gone: EIO
      ::close(fds[i].fd);
      (isOut ? outFd_ : errFd_) = -1;
    }
  }
  return true;
}

void expectExit(Child& child, int expected) {
  EXPECT_FALSE(child.hung()) << "still running after " << kHang.count() << " s";
  const int status = child.status();
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "ended by signal " << WTERMSIG(status);
  } else {
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), expected);
  }
  EXPECT_EQ(child.errors(), "");
}

}  // namespace voice_input::test
