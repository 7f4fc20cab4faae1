#include "platform/linux/sphinx_log.h"

#include <sphinxbase/err.h>

#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace voice_input::linux_backend {
namespace {

// The first error the libraries logged on this thread since `clearErrors`.
thread_local std::string firstError;

// "ERROR: \"acmod.c\", line 78: Folder ..." -> "Folder ...".
std::string withoutLocation(std::string_view line) {
  if (const auto at = line.find("\", line "); at != std::string_view::npos) {
    if (const auto colon = line.find(": ", at); colon != std::string_view::npos) {
      line.remove_prefix(colon + 2);
    }
  }
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
    line.remove_suffix(1);
  }
  return std::string(line);
}

void keepFirstError(void* /*userData*/, err_lvl_t level, const char* format, ...) {
  if (level < ERR_ERROR || !firstError.empty()) return;
  std::array<char, 1024> line{};
  va_list arguments;
  va_start(arguments, format);
  // The analyzer loses track of va_start when one run checks several files.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  std::vsnprintf(line.data(), line.size(), format, arguments);
  va_end(arguments);
  firstError = withoutLocation(line.data());
}

}  // namespace

void clearErrors() { firstError.clear(); }

// Nothing the libraries log may reach standard error, the configuration dump
// of every `ps_init` included: the log file is switched off and every message
// goes to the hook above, which keeps errors and drops the rest. The setting
// is process-wide, so it is made once.
void silenceLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_logfp(nullptr);
    err_set_callback(keepFirstError, nullptr);
  });
}

std::string withReason(const std::string& what) {
  if (!firstError.empty()) return what + ": " + firstError;
  return what + ".";
}

}  // namespace voice_input::linux_backend
