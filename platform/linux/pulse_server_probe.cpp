#include "platform/linux/pulse_server_probe.h"

#include <pulse/def.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace voice_input::linux_backend {
namespace {

// The socket that libpulse tries first when no server is named (its last
// try is the system-wide one).
std::string perUserSocket() {
  // Nothing in this program changes its environment.
  // NOLINTBEGIN(concurrency-mt-unsafe)
  const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/native";
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/pulse/native";
  // NOLINTEND(concurrency-mt-unsafe)
  return {};
}

bool serverNamedInEnvironment() {
  const char* server = std::getenv("PULSE_SERVER");  // NOLINT(concurrency-mt-unsafe): as above
  return server != nullptr && *server != '\0';
}

// Whether the server that refused listens there all the same, too busy to
// take one more just now.
bool refusedForNow(const FailedConnection& failure) {
  if (failure.error != PA_ERR_CONNECTIONREFUSED) return false;
  if (failure.triedServer != nullptr && listensAt(unixSocketPath(failure.triedServer))) {
    return true;
  }
  return !failure.serverNamed && !serverNamedInEnvironment() && listensAt(perUserSocket());
}

}  // namespace

bool retryConnection(const FailedConnection& failure, int attempt,
                     std::chrono::steady_clock::time_point deadline) {
  return attempt < kConnectAttempts &&
         std::chrono::steady_clock::now() + kConnectRetryPause < deadline && refusedForNow(failure);
}

std::string_view unixSocketPath(std::string_view address) {
  if (address.starts_with('{')) {
    const auto end = address.find('}');
    if (end == std::string_view::npos) return {};
    address.remove_prefix(end + 1);
  }
  if (address.starts_with("unix:")) address.remove_prefix(std::string_view("unix:").size());
  return address.starts_with('/') ? address : std::string_view{};
}

bool listensAt(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The cast is the socket API's own.
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const bool listens = connected || errno == EAGAIN;
  ::close(fd);
  return listens;
}

}  // namespace voice_input::linux_backend
