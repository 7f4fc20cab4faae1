#include "platform/posix/posix_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "platform/posix/posix_process.h"

namespace voice_input::posix {
namespace {

// A thread that appends everything read from `fd` to `into` until end of file.
std::thread readUntilEnd(int fd, std::string& into) {
  return std::thread([fd, &into] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    }
  });
}

TEST(WriteFully, DeliversEverythingThroughAPipeThatFillsUp) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Far more than a pipe holds, so the writer sees short writes and blocks.
  const std::string data(1 << 20, 'x');
  std::string received;
  std::thread reader = readUntilEnd(fds[0], received);
  EXPECT_TRUE(writeFully(fds[1], data));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, data);
}

TEST(WriteFully, RetriesAWriteInterruptedByASignal) {
  // A handler without SA_RESTART makes a write blocked on a full pipe return
  // EINTR instead of resuming.
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data(1 << 20, 'y');
  bool written = false;
  std::thread writer([&] { written = writeFully(fds[1], data); });
  // Interrupt the writer while it waits for room, before anyone reads.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::pthread_kill(writer.native_handle(), SIGUSR1);
  }
  std::string received;
  std::thread reader = readUntilEnd(fds[0], received);
  writer.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(written);
  EXPECT_EQ(received, data);
}

TEST(WriteFully, AClosedReaderIsAFailureNotASignal) {
  posix::prepareProcess();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_FALSE(writeFully(fds[1], "{\"type\":\"ready\"}"));
  ::close(fds[1]);
}

#ifdef __linux__
// macOS has no /dev/full; the closed reader above takes the same path there.
TEST(WriteFully, AFullDeviceIsAFailure) {
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(writeFully(fd, "x"));
  ::close(fd);
}
#endif

}  // namespace
}  // namespace voice_input::posix
