#include "platform/posix/posix_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <chrono>

#include "platform/posix/posix_output.h"

namespace voice_input::posix {
namespace {

// How long a host that sent a stop signal still gets to read what is left:
// 0.5 s as the host counts it, less what the signal's delivery, the waking
// up and the process's end take (about a millisecond).
constexpr std::chrono::milliseconds kStopSignalGrace{490};

class PosixProcess final : public Process {
 public:
  // _Exit, from the writer once standard output has taken the last line:
  // platform threads (audio, recognizer) may still be running, so no
  // destructors or atexit handlers race with them.
  void exit(int status) override { standardOutputWriter().exitWhenWritten(status); }
  void stopRequested() override { standardOutputWriter().limitExitWait(kStopSignalGrace); }
};

// A host that starts us with 0, 1 or 2 closed would let the next file we open
// take that number: a sound-server socket or a model file would then receive
// the JSON. /dev/null holds the number instead.
void reopenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // The lowest free number is `fd` itself, as the lower ones are open by now.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

void prepareProcess() {
  reopenClosedStandardDescriptors();
  std::signal(SIGPIPE, SIG_IGN);
}

void discardStandardError() {
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (sink < 0) return;
  if (sink != STDERR_FILENO) {
    ::dup2(sink, STDERR_FILENO);
    ::close(sink);
  }
}

void waitForExit() {
  // The writer ends the process; a signal's handler, if any, returns here.
  while (true) ::pause();
}

std::unique_ptr<Process> makeProcess() { return std::make_unique<PosixProcess>(); }

}  // namespace voice_input::posix
