#include "platform/linux/sphinx_log.h"

#include <sphinxbase/err.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

namespace voice_input::linux_backend {
namespace {

// The first error the libraries logged on this thread since `clearErrors`,
// and the last fatal one, which the libraries' exit follows. Fixed buffers:
// nothing to allocate when memory is what ran out, and no destructor, which
// the C library would have to register, allocating, on each new thread.
using Message = std::array<char, 512>;
thread_local Message firstError{};
thread_local Message lastFatal{};

void keep(Message& message, std::string_view text) {
  const std::size_t n = std::min(text.size(), message.size() - 1);
  std::memcpy(message.data(), text.data(), n);
  message[n] = '\0';
}

// "ERROR: \"acmod.c\", line 78: Folder ..." -> "Folder ...".
std::string_view withoutLocation(std::string_view line) {
  if (const auto at = line.find("\", line "); at != std::string_view::npos) {
    if (const auto colon = line.find(": ", at); colon != std::string_view::npos) {
      line.remove_prefix(colon + 2);
    }
  }
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
    line.remove_suffix(1);
  }
  return line;
}

// Called from C: nothing may be thrown back through the libraries.
void keepErrors(void* /*userData*/, err_lvl_t level, const char* format, ...) noexcept {
  if (level < ERR_ERROR || (level != ERR_FATAL && firstError[0] != '\0')) return;
  std::array<char, 1024> line{};
  va_list arguments;
  va_start(arguments, format);
  // The analyzer loses track of va_start when one run checks several files.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  std::vsnprintf(line.data(), line.size(), format, arguments);
  va_end(arguments);
  const std::string_view message = withoutLocation(line.data());
  if (level == ERR_FATAL) keep(lastFatal, message);
  if (firstError[0] == '\0') keep(firstError, message);
}

}  // namespace

void clearErrors() {
  firstError[0] = '\0';
  lastFatal[0] = '\0';
}

std::string_view fatalError() { return lastFatal.data(); }

// Nothing the libraries log may reach standard error, the configuration dump
// of every `ps_init` included: the log file is switched off and every message
// goes to the hook above, which keeps errors and drops the rest. The setting
// is process-wide, so it is made once.
void silenceLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_logfp(nullptr);
    err_set_callback(keepErrors, nullptr);
  });
}

std::string withReason(const std::string& what) {
  if (firstError[0] != '\0') return what + ": " + firstError.data();
  return what + ".";
}

}  // namespace voice_input::linux_backend
