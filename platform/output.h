// Standard output and process exit.
//
// Threading: main thread only. Backends: posix (macos and linux), fake.
#pragma once

#include <string_view>

namespace voice_input {

class Output {
 public:
  virtual ~Output() = default;

  // Writes `bytes` straight to standard output, unbuffered, in full. Never
  // reports failure: when the host has gone away the bytes are dropped.
  virtual void write(std::string_view bytes) = 0;
};

class Process {
 public:
  virtual ~Process() = default;

  // Ends the process with `status` at once. The real backend does not return;
  // the fake records the status and returns, so callers must do nothing after
  // it but return.
  virtual void exit(int status) = 0;
};

}  // namespace voice_input
