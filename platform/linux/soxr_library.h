// libsoxr, opened at run time with dlopen rather than linked: Debian ships it
// only as a shared library, and linked it (with the OpenMP runtime it brings)
// would load into every start of the process, the status probe included.
//
// Threading: `open` may be called from any thread; the functions are
// libsoxr's own, one resampler per thread.
#pragma once

#include <soxr.h>

#include <string>

#include "platform/linux/dynamic_library.h"

namespace voice_input::linux_backend {

inline constexpr const char* kSoxrLibraryName = "libsoxr.so.0";

// Every function the recognizer calls: the table below is made from this
// list, each member of the real header's type so a mismatch fails to compile.
#define VOICE_INPUT_SOXR_FUNCTIONS(X) \
  X(soxr_create)                      \
  X(soxr_process)                     \
  X(soxr_delete)                      \
  X(soxr_io_spec)                     \
  X(soxr_quality_spec)

struct SoxrLibrary {
  VOICE_INPUT_FUNCTION_TABLE(VOICE_INPUT_SOXR_FUNCTIONS, VOICE_INPUT_DECLARED_FUNCTION)

  // The library with all of the functions above, or null when it does not
  // load or lacks one; then `error`, when given, says why. Opened once per
  // process and never closed.
  static const SoxrLibrary* open(std::string* error = nullptr);
};

}  // namespace voice_input::linux_backend
