#include "platform/posix/posix_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "platform/system.h"

namespace voice_input::posix {
namespace {

TEST(WriteFully, DeliversEverythingThroughAPipeThatFillsUp) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Far more than a pipe holds, so the writer sees short writes and blocks.
  const std::string data(1 << 20, 'x');
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(writeFully(fds[1], data));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, data);
}

TEST(WriteFully, AClosedReaderIsAFailureNotASignal) {
  system::prepareProcess();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_FALSE(writeFully(fds[1], "{\"type\":\"ready\"}"));
  ::close(fds[1]);
}

TEST(WriteFully, AFullDeviceIsAFailure) {
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(writeFully(fd, "x"));
  ::close(fd);
}

}  // namespace
}  // namespace voice_input::posix
