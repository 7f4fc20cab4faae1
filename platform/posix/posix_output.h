// Writing to a file descriptor the way standard output needs it: in full,
// unbuffered, surviving EINTR and short writes, never raising SIGPIPE's
// default action and never reporting failure. Exposed for tests.
#pragma once

#include <string_view>

namespace voice_input::posix {

// Writes all of `bytes` to `fd`, retrying on EINTR and after short writes.
// Gives up silently on any other error. Returns whether everything was written.
bool writeFully(int fd, std::string_view bytes);

}  // namespace voice_input::posix
