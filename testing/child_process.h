// Built binaries run as children, the way a host runs them, with their
// standard output read line by line and their exit status reaped.
//
// Threading: one test thread starts and reads all children; children are
// started from that thread only, so none inherits another's pipe ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sanitizers.h"

namespace voice_input::test {

using Clock = std::chrono::steady_clock;

// A child still running after this has hung. The sanitizers' builds run
// several times slower, and a loaded CI machine slower again.
constexpr auto kHang = std::chrono::seconds(kSanitized ? 60 : 20);

// A scenario for voice-input-replay in a temporary file, removed with this.
class ScenarioFile {
 public:
  explicit ScenarioFile(std::string_view content);
  ScenarioFile(const ScenarioFile&) = delete;
  ScenarioFile& operator=(const ScenarioFile&) = delete;
  ~ScenarioFile();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Where the child's standard output goes.
enum class Sink {
  kPipe,           // read by the test
  kClosedAtStart,  // a pipe whose reading end is closed before the child starts
  kTerminal,       // a pty in its default mode, read by the test (its "\r\n" read as "\n")
#ifdef __linux__
  kDevFull,    // every write fails with ENOSPC (macOS has no such device)
  kSmallPipe,  // a 4 KiB pipe read by the test (macOS cannot size a pipe)
#endif
};

// A running child; killed and reaped on destruction if it has not ended.
class Child {
 public:
  // `arguments[0]` is the binary's path. `scenario`, when given, is kept
  // until the child is gone, since the child reads it at start.
  // `environment`: extra NAME=value entries on top of this process's own.
  Child(std::vector<std::string> arguments, Sink sink,
        std::shared_ptr<const ScenarioFile> scenario = nullptr,
        std::vector<std::string> environment = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The next line of standard output without its line feed; none at the end
  // of the output or at `limit`.
  std::optional<std::string> readLine(Clock::time_point limit);

  // Whether the process has ended; a zombie has.
  bool hasExited();

  // Closes the reading end of standard output, as a host that goes away.
  void closeOutput();

  // Reads both streams to their end and reaps the child; one that has not
  // ended within `timeout` is killed and counts as hung.
  Child& finish(Clock::duration timeout = kHang);

  // Every line written, after `finish`. A last line without its line feed
  // is kept, so it shows in comparisons.
  std::vector<std::string> lines() const;

  const std::string& output() const { return out_; }
  const std::string& errors() const { return err_; }
  pid_t pid() const { return pid_; }
  // The raw wait status, after `finish`.
  int status() const { return status_; }
  bool hung() const { return hung_; }

 private:
  // Reads what either stream has, waiting until `limit` at most. False when
  // both are closed or the time is up.
  bool pump(Clock::time_point limit);

  std::vector<std::string> arguments_;
  std::shared_ptr<const ScenarioFile> scenario_;
  std::vector<std::string> environment_;
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::size_t consumed_ = 0;
  std::string err_;
  bool terminal_ = false;
  int status_ = -1;
  bool exited_ = false;
  bool hung_ = false;
};

// Ended by itself with `expected`, not by a signal, and said nothing on
// standard error; a test failure otherwise.
void expectExit(Child& child, int expected);

}  // namespace voice_input::test
