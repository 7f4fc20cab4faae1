// Standard output.
//
// Threading: main thread only. Backends: posix (macos and linux), fake.
#pragma once

#include <string_view>

namespace voice_input {

class Output {
 public:
  virtual ~Output() = default;

  // Hands `line` over to be written, followed by a line feed, as soon as the
  // host reads; never waits for the host, never reports failure. When the
  // host has gone away the line is dropped. A `supersedable` line (a
  // "partial", which carries the whole transcript so far) that has not begun
  // to go out when the next supersedable one comes is replaced by it; no
  // other line is ever dropped.
  virtual void writeLine(std::string_view line, bool supersedable) = 0;
};

}  // namespace voice_input
