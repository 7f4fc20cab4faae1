// Process exit.
//
// Threading: main thread only. Backends: posix (macos and linux), fake.
#pragma once

namespace voice_input {

class Process {
 public:
  virtual ~Process() = default;

  // Ends the process with `status` once standard output has taken every line
  // handed to it, or at once when the host has stopped reading for good. The
  // real backend returns while the host has not read everything yet, and
  // ends the process later from a thread of its own; the fake records the
  // status and returns. So callers must do nothing after it but return.
  virtual void exit(int status) = 0;

  // A host's stop signal came: the host has given up on what it has not
  // read. From now on the process ends at most 0.5 s after `exit` (or after
  // this call, when `exit` came first), with its status, whatever is left
  // unwritten.
  virtual void stopRequested() = 0;
};

}  // namespace voice_input
