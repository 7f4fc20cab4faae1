// Standard output's line writer as hosts hand the descriptor over: a host
// that reads at once, one that is busy or stops reading (a full pipe, in
// blocking or non-blocking mode), one that is gone, and the exit that waits
// for the host, or for a host that asked to stop, at most half a second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "events/speech_event.h"
#include "platform/posix/posix_output.h"
#include "platform/posix/posix_process.h"

namespace voice_input::posix {
namespace {

using namespace std::chrono_literals;

std::string readUntilEnd(int fd) {
  std::string all;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    all.append(buffer, static_cast<std::size_t>(n));
  return all;
}

std::string lineOf(const SpeechEvent& event) { return encodeJson(event).value() + "\n"; }

// A pipe as small as Linux makes it for a user over the pipe quota, filled
// before the first line: the host has read nothing yet.
struct FullPipe {
  int read = -1;
  int write = -1;
  std::string filler;  // what is already in it

  explicit FullPipe(bool nonBlocking) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
#ifdef F_SETPIPE_SZ
    ::fcntl(write, F_SETPIPE_SZ, 4096);
#endif
    const int flags = ::fcntl(write, F_GETFL);
    ::fcntl(write, F_SETFL, flags | O_NONBLOCK);
    const char bytes[256] = {};
    while (::write(write, bytes, sizeof bytes) > 0) filler.append(bytes, sizeof bytes);
    EXPECT_EQ(errno, EAGAIN);
    if (!nonBlocking) ::fcntl(write, F_SETFL, flags);
  }
  ~FullPipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// The host reads at last: everything `writer` has for `pipe`, to its end.
std::string drain(FullPipe& pipe, LineWriter& writer) {
  std::string received;
  std::thread host([&] { received = readUntilEnd(pipe.read); });
  writer.waitUntilIdle();
  ::close(pipe.write);
  pipe.write = -1;
  host.join();
  return received;
}

TEST(LineWriter, AHostBusyWithAFullPipeNeverHoldsUpTheWriterAndGetsEveryLineWhole) {
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking descriptor" : "blocking descriptor");
    FullPipe pipe(nonBlocking);
    // Longer than any pipe, so the line itself is cut by the full pipe too.
    std::string words;
    while (words.size() < 200'000) words += "слово ";
    const SpeechEvent first = SpeechEvent::partial(words);
    const SpeechEvent final = SpeechEvent::final("конец");

    LineWriter writer(pipe.write);
    const auto output = makeLineOutput(writer);
    // Returns with the pipe still full: nothing here waits for the host.
    emit(first, *output);
    emit(final, *output);

    // The descriptor's mode is the host's, untouched.
    EXPECT_EQ((::fcntl(pipe.write, F_GETFL) & O_NONBLOCK) != 0, nonBlocking);
    const std::string received = drain(pipe, writer);
    EXPECT_TRUE(received == pipe.filler + lineOf(first) + lineOf(final)) << "lines lost or cut";
  }
}

TEST(LineWriter, APartialNotYetBegunGivesWayToTheNextAndNoOtherLineIsDropped) {
  FullPipe pipe(/*nonBlocking=*/false);
  LineWriter writer(pipe.write);
  const auto output = makeLineOutput(writer);
  // The first partial begins to go out, as far as the pipe takes it; the
  // next two wait, and the later replaces the earlier. "ready" and "final"
  // are never replaced, nor is a partial after "ready" by the final.
  emit(SpeechEvent::ready(), *output);
  emit(SpeechEvent::partial("раз"), *output);
  emit(SpeechEvent::partial("раз два"), *output);
  emit(SpeechEvent::partial("раз два три"), *output);
  emit(SpeechEvent::final("раз два три"), *output);

  const std::string received = drain(pipe, writer);
  // "ready" could not even begin: the first partial waits behind it and is
  // replaced; the last one is kept.
  EXPECT_EQ(received, pipe.filler + lineOf(SpeechEvent::ready()) +
                          lineOf(SpeechEvent::partial("раз два три")) +
                          lineOf(SpeechEvent::final("раз два три")));
}

TEST(LineWriter, WritesNothingMoreOnceAWriteHasFailed) {
  posix::prepareProcess();  // a write to a closed reader fails instead of raising SIGPIPE
  int gone[2];
  ASSERT_EQ(::pipe(gone), 0);
  ::close(gone[0]);
  const int fd = gone[1];
  LineWriter writer(fd);
  writer.write(R"({"type":"partial","text":"раз"})", true);

  // The same descriptor number now leads to a reader: anything written from
  // here on would reach it as a line after a lost one.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::dup2(fds[1], fd), fd);
  ::close(fds[1]);
  const auto output = makeLineOutput(writer);
  emit(SpeechEvent::final("раз"), *output);
  writer.waitUntilIdle();
  ::close(fd);
  EXPECT_EQ(readUntilEnd(fds[0]), "");
  ::close(fds[0]);
}

// In a child, which the exit ends: `act` on a writer over a full pipe that
// the parent reads only after `readAfter`, or never. Returns the child's
// exit status (-1 when it did not exit by itself) and what the parent read.
struct Exited {
  int status = -1;
  std::string received;
  std::string filler;
};
Exited runChild(void (*act)(LineWriter&), std::chrono::milliseconds readAfter, bool read) {
  FullPipe pipe(/*nonBlocking=*/false);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe.read);
    LineWriter writer(pipe.write);
    act(writer);
    // Still here: the writer took over, and the main thread is free.
    while (true) std::this_thread::sleep_for(1h);
  }
  ::close(pipe.write);
  pipe.write = -1;
  Exited exited;
  exited.filler = pipe.filler;
  std::this_thread::sleep_for(readAfter);
  if (read) exited.received = readUntilEnd(pipe.read);
  // A child that does not end by itself is killed, so a failing test ends.
  int status = 0;
  for (int i = 0; i < 500 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return exited;
  }
  exited.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exited;
}

TEST(LineWriterExit, WaitsForTheHostToReadTheLastLineThenExitsWithItsStatus) {
  const Exited exited = runChild(
      [](LineWriter& writer) {
        writer.write(R"({"type":"final","text":"да"})", false);
        writer.exitWhenWritten(7);
      },
      200ms, /*read=*/true);
  EXPECT_EQ(exited.status, 7);
  EXPECT_EQ(exited.received, exited.filler + "{\"type\":\"final\",\"text\":\"да\"}\n");
}

TEST(LineWriterExit, AfterAStopSignalAHostThatDoesNotReadIsWaitedForHalfASecondAtMost) {
  // The signal before the exit, and after it: either way the process ends
  // with its status, the pipe never read.
  for (const auto act : {+[](LineWriter& writer) {
                           writer.limitExitWait(500ms);
                           writer.write(R"({"type":"final","text":"да"})", false);
                           writer.exitWhenWritten(3);
                         },
                         +[](LineWriter& writer) {
                           writer.write(R"({"type":"final","text":"да"})", false);
                           writer.exitWhenWritten(3);
                           writer.limitExitWait(500ms);
                         }}) {
    EXPECT_EQ(runChild(act, 0ms, /*read=*/false).status, 3);
  }
}

TEST(LineWriterExit, WithNothingToWriteOrNobodyToReadItExitsAtOnce) {
  EXPECT_EQ(runChild([](LineWriter& writer) { writer.exitWhenWritten(2); }, 0ms, false).status, 2);
}

}  // namespace
}  // namespace voice_input::posix
