#include "platform/linux/fatal_trap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/linux/sphinx_log.h"

namespace voice_input::linux_backend {
namespace {

thread_local FatalTrap* current = nullptr;
// Kept without allocating, on every open the libraries make.
thread_local std::array<char, 4096> lastOpened{};

// Given back to the first trap that springs. More than the 1 MiB the
// allocator maps at once when it cannot grow its main heap.
constexpr std::size_t kReserveBytes = std::size_t{2} << 20;
std::atomic<void*> reserve{nullptr};

void releaseReserve() {
  if (void* block = reserve.exchange(nullptr)) ::munmap(block, kReserveBytes);
}

}  // namespace

void FatalTrap::holdReserve() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    // Address space only: nothing is ever written there.
    void* block = ::mmap(nullptr, kReserveBytes, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block != MAP_FAILED) reserve.store(block);
  });
}

FatalTrap::FatalTrap(std::function<void(const LibraryFatal&)> onFatal)
    : onFatal_(std::move(onFatal)), previous_(current) {
  current = this;
  lastOpened[0] = '\0';
}

FatalTrap::~FatalTrap() { current = previous_; }

void FatalTrap::noteOpened(const char* path) noexcept {
  if (current == nullptr || path == nullptr) return;
  std::snprintf(lastOpened.data(), lastOpened.size(), "%s", path);
}

void FatalTrap::springIfSet(const char* reason, bool aboutFile) noexcept {
  FatalTrap* const trap = current;
  if (trap == nullptr) return;
  // Once: a fatal path taken while reporting one must not report again.
  current = nullptr;
  releaseReserve();
  try {
    trap->onFatal_(LibraryFatal{reason, aboutFile ? lastOpened.data() : ""});
  } catch (...) {
    // Out of memory even so: nothing is reported, and the session ends at
    // its deadline instead.
  }
  for (;;) ::pause();
}

}  // namespace voice_input::linux_backend

namespace {

using voice_input::linux_backend::FatalTrap;

// What an exit of the libraries means, in words composed without allocating:
// memory may be what ran out.
void springForExit(int status) noexcept {
  const std::string_view fatal = voice_input::linux_backend::fatalError();
  // ckd_alloc's failure path is the only one that exits with -1, and it
  // writes its message to standard error only. Which file was open last
  // says nothing about it.
  if (fatal.empty() && status == -1) return FatalTrap::springIfSet("out of memory", false);
  std::array<char, 600> reason{};
  if (!fatal.empty()) {
    std::snprintf(reason.data(), reason.size(), "%.*s", static_cast<int>(fatal.size()),
                  fatal.data());
  } else {
    std::snprintf(reason.data(), reason.size(), "the decoder library stopped with status %d",
                  status);
  }
  FatalTrap::springIfSet(reason.data());
}

}  // namespace

// The names the linker gives the redirected calls (--wrap).
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {

std::FILE* __real_fopen(const char* path, const char* mode);
[[noreturn]] void __real_exit(int status);
[[noreturn]] void __real___assert_fail(const char* assertion, const char* file, unsigned int line,
                                       const char* function) noexcept;

std::FILE* __wrap_fopen(const char* path, const char* mode) {
  FatalTrap::noteOpened(path);
  return __real_fopen(path, mode);
}

[[noreturn]] void __wrap_exit(int status) {
  springForExit(status);
  __real_exit(status);
}

[[noreturn]] void __wrap___assert_fail(const char* assertion, const char* file, unsigned int line,
                                       const char* function) noexcept {
  std::array<char, 600> reason{};
  const char* slash = std::strrchr(file, '/');
  std::snprintf(reason.data(), reason.size(), "internal check '%s' failed (%s, line %u)", assertion,
                slash != nullptr ? slash + 1 : file, line);
  FatalTrap::springIfSet(reason.data());
  __real___assert_fail(assertion, file, line, function);
}
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
