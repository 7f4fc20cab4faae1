#include "platform/linux/soxr_library.h"

#include "platform/linux/dynamic_library.h"

namespace voice_input::linux_backend {

const SoxrLibrary* SoxrLibrary::open(std::string* error) {
  // Loaded by the first caller; a function-local static is thread-safe.
  static const LoadedLibrary<SoxrLibrary> opened = loadLibrary<SoxrLibrary>(kSoxrLibraryName);
  if (error != nullptr) *error = opened.error;
  return opened.library ? &*opened.library : nullptr;
}

}  // namespace voice_input::linux_backend
