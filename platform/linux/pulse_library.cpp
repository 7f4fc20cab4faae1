#include "platform/linux/pulse_library.h"

#include <map>
#include <mutex>

#include "platform/linux/dynamic_library.h"
// Under ThreadSanitizer, its suppression for libpulse's own mutexes, in
// every program that can load libpulse.
#include "platform/sanitizers.h"

namespace voice_input::linux_backend {

const PulseLibrary* PulseLibrary::open(const std::string& name, std::string* error) {
  static std::mutex mutex;
  static std::map<std::string, LoadedLibrary<PulseLibrary>> opened;
  std::lock_guard lock(mutex);
  auto [entry, added] = opened.try_emplace(name);
  if (added) entry->second = loadLibrary<PulseLibrary>(name);
  if (error != nullptr) *error = entry->second.error;
  return entry->second.library ? &*entry->second.library : nullptr;
}

}  // namespace voice_input::linux_backend
