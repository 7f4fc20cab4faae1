// Whether a connection that libpulse reports refused is worth another try.
// libpulse makes the connection itself and reports every refusal alike,
// PA_ERR_CONNECTIONREFUSED: nothing listening at the address (no socket
// file, or ECONNREFUSED), and a server whose queue of connections still to be
// accepted is full (EAGAIN, which a crowd of clients starting at once
// causes). So the socket is asked again here: only the second is worth
// another try.
//
// Threading: any thread. The environment is read, never changed.
#pragma once

#include <chrono>
#include <string_view>

namespace voice_input::linux_backend {

// A refused connection is tried this many times in all, this far apart:
// about 200 ms for a crowd of clients starting at once to be taken in.
inline constexpr int kConnectAttempts = 5;
inline constexpr std::chrono::milliseconds kConnectRetryPause{50};

// A connection attempt that failed, as its context reports it.
struct FailedConnection {
  int error = 0;                      // pa_context_errno
  const char* triedServer = nullptr;  // pa_context_get_server: the address tried last
  bool serverNamed = false;           // the caller named the server itself
};

// Whether attempt number `attempt` (1 is the first), which failed, is
// followed by another after `kConnectRetryPause`: attempts are left, the
// pause ends before `deadline`, and the server that refused listens all the
// same. With no server named, libpulse tried the per-user socket first, and
// that counts too.
bool retryConnection(const FailedConnection& failure, int attempt,
                     std::chrono::steady_clock::time_point deadline);

// The path of a Unix socket address as libpulse spells one ("unix:/path",
// "/path", either behind a "{machine id}"); empty for any other address.
std::string_view unixSocketPath(std::string_view address);

// Whether a server listens at the Unix socket `path`, whatever its queue of
// connections still to be accepted holds: full (EAGAIN), or with room again,
// when the connection made here is closed at once. False when nothing
// listens: no such file, or a socket nobody listens on (ECONNREFUSED).
bool listensAt(std::string_view path);

}  // namespace voice_input::linux_backend
