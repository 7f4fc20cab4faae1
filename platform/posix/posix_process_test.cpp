// The process set-up every main() runs first, checked in forked children so
// that this test binary keeps its own descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/posix/posix_process.h"

namespace voice_input {
namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// In the child: closes `closed`, runs the set-up and returns a bit per
// failure: 1 << fd for a standard descriptor that is not what it should be,
// 8 when the next file opened took a standard number.
int closeThenPrepare(const std::vector<int>& closed) {
  struct stat devNull {};
  if (::stat("/dev/null", &devNull) != 0) return 16;
  struct stat before[3] = {};
  bool open[3] = {};
  for (int fd = 0; fd < 3; ++fd) open[fd] = ::fstat(fd, &before[fd]) == 0;
  for (const int fd : closed) {
    ::close(fd);
    open[fd] = false;
  }

  posix::prepareProcess();

  int failures = 0;
  for (int fd = 0; fd < 3; ++fd) {
    struct stat now {};
    const bool ok = ::fstat(fd, &now) == 0 && sameFile(now, open[fd] ? before[fd] : devNull);
    if (!ok) failures |= 1 << fd;
  }
  const int next = ::open("/dev/null", O_RDONLY);
  if (next >= 0 && next <= STDERR_FILENO) failures |= 8;
  return failures;
}

TEST(PrepareProcess, ReopensClosedStandardDescriptorsOnDevNullAndLeavesOpenOnesAlone) {
  const struct {
    const char* name;
    std::vector<int> closed;
  } cases[] = {
      {"none", {}},
      {"stdin", {0}},
      {"stdout", {1}},
      {"stderr", {2}},
      {"stdin and stderr", {0, 2}},
      {"all three", {0, 1, 2}},
  };
  for (const auto& c : cases) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(closeThenPrepare(c.closed));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    // Bits 0-2: descriptors 0-2 wrong; 8: the next open took a standard number.
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
  }
}

// Libraries write to descriptor 2 both ways: through stdio and with write(2)
// itself, as CoreFoundation's log lines do.
TEST(DiscardStandardError, HoldsForStdioAndForDirectWritesToTheDescriptor) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    posix::prepareProcess();
    posix::discardStandardError();
    std::fputs("through stdio\n", stderr);
    std::fflush(stderr);
    constexpr char kDirect[] = "straight to the descriptor\n";
    const bool wrote = ::write(STDERR_FILENO, kDirect, sizeof kDirect - 1) > 0;
    // The descriptor still takes writes: nothing fails, the bytes go nowhere.
    ::_exit(wrote ? 0 : 1);
  }
  ::close(pipeFds[1]);
  std::string received;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(received, "");
}

}  // namespace
}  // namespace voice_input
