#include "platform/linux/fatal_trap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/linux/sphinx_log.h"

namespace voice_input::linux_backend {
namespace {

thread_local FatalTrap* current = nullptr;

// Given back to the first trap that springs. More than the 1 MiB the
// allocator maps at once when it cannot grow its main heap.
constexpr std::size_t kReserveBytes = std::size_t{2} << 20;
std::atomic<void*> reserve{nullptr};

thread_local const OpenRedirect* redirect = nullptr;

void releaseReserve() {
  if (void* block = reserve.exchange(nullptr)) ::munmap(block, kReserveBytes);
}

// ---- faults -------------------------------------------------------------------

constexpr std::array<int, 3> kFaults = {SIGSEGV, SIGBUS, SIGFPE};
// The handlers that were there before, for faults on threads without a trap.
std::array<struct sigaction, kFaults.size()> before{};
// The pipe's end the handler writes to, once the watcher reads the other.
std::atomic<int> faultPipe{-1};

// What the handler hands the watcher, in one write (far below PIPE_BUF, so
// never split or mixed with another thread's).
struct Fault {
  FatalTrap* trap;
  int signal;
};

const char* describe(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "the decoder library crashed (SIGSEGV, an access to memory it does not have)";
    case SIGBUS:
      return "the decoder library crashed (SIGBUS, a mapped file that changed under it)";
    default:
      return "the decoder library crashed (SIGFPE, an arithmetic fault)";
  }
}

// Async-signal-safe throughout: a read of this thread's trap, a write, pause.
void onFault(int signal, siginfo_t* info, void* context) {
  FatalTrap* const trap = current;
  const int pipe = faultPipe.load(std::memory_order_acquire);
  if (trap != nullptr && pipe >= 0) {
    // Once: a fault while the report is made is not reported again.
    current = nullptr;
    const Fault fault{trap, signal};
    ssize_t written = 0;
    do {
      written = ::write(pipe, &fault, sizeof fault);
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(sizeof fault)) {
      // Parked for good, in the handler: returning would fault again.
      for (;;) ::pause();
    }
  }
  // Not a trapped thread's: what would have happened without this handler.
  const std::size_t index =
      static_cast<std::size_t>(std::find(kFaults.begin(), kFaults.end(), signal) - kFaults.begin());
  const struct sigaction& previous = before.at(index);
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // The default action: the faulting instruction runs again and meets it; a
  // signal that was sent is sent again, and arrives once this returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(signal);
}

// Reads the faults the handler writes, and reports each to its trap, whose
// thread stays parked.
void watchFaults(int pipe) {
  for (;;) {
    Fault fault{};
    const ssize_t got = ::read(pipe, &fault, sizeof fault);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof fault)) return;
    fault.trap->reportFault(describe(fault.signal));
  }
}

void prepareForFaults() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return;
  try {
    std::thread(watchFaults, ends[0]).detach();
  } catch (const std::system_error&) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  faultPipe.store(ends[1], std::memory_order_release);
  struct sigaction action {};
  action.sa_sigaction = onFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kFaults.size(); ++i)
    ::sigaction(kFaults.at(i), &action, &before.at(i));
}

// The handler's stack: its frame and what the C library's write needs, with
// room to spare; never less than the system asks for.
std::size_t alternateStackSize() {
  const long least = ::sysconf(_SC_MINSIGSTKSZ);
  return std::max<std::size_t>(std::size_t{64} << 10,
                               least > 0 ? static_cast<std::size_t>(least) * 4 : 0);
}

// The alternate stack in use on this thread before a trap set its own.
thread_local stack_t stackBefore{};

}  // namespace

void FatalTrap::prepare() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    // Address space only: nothing is ever written there.
    void* block = ::mmap(nullptr, kReserveBytes, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block != MAP_FAILED) reserve.store(block);
    prepareForFaults();
  });
}

FatalTrap::FatalTrap(std::function<void(const LibraryFatal&)> onFatal)
    : onFatal_(std::move(onFatal)), previous_(current) {
  current = this;
  // A stack of its own for the fault handler: a fault may come from a stack
  // that overflowed. An outer trap's stack serves this one too.
  if (previous_ != nullptr || faultPipe.load(std::memory_order_acquire) < 0) return;
  const std::size_t size = alternateStackSize();
  void* stack = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return;
  stack_t mine{};
  mine.ss_sp = stack;
  mine.ss_size = size;
  if (::sigaltstack(&mine, &stackBefore) != 0) {
    ::munmap(stack, size);
    return;
  }
  stack_ = stack;
  stackSize_ = size;
}

FatalTrap::~FatalTrap() {
  current = previous_;
  if (stack_ == nullptr) return;
  // The stack that was there before, or none.
  if ((stackBefore.ss_flags & SS_DISABLE) != 0 || stackBefore.ss_sp == nullptr) {
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    ::sigaltstack(&none, nullptr);
  } else {
    ::sigaltstack(&stackBefore, nullptr);
  }
  ::munmap(stack_, stackSize_);
}

void FatalTrap::reportFault(const char* reason) noexcept {
  releaseReserve();
  try {
    onFatal_(LibraryFatal{reason, lastOpened_.data()});
  } catch (...) {
    // As for a fatal path: the session ends at its deadline instead.
  }
}

OpenRedirect::OpenRedirect(std::function<std::FILE*(const char*, const char*)> open)
    : open_(std::move(open)) {
  redirect = this;
}

OpenRedirect::~OpenRedirect() { redirect = nullptr; }

const OpenRedirect* OpenRedirect::current() noexcept { return redirect; }

void FatalTrap::noteOpened(const char* path) noexcept {
  if (path == nullptr) return;
  // Every trap set on the thread: an outer one, once an inner one is gone,
  // still knows the file last opened.
  for (FatalTrap* trap = current; trap != nullptr; trap = trap->previous_) {
    std::snprintf(trap->lastOpened_.data(), trap->lastOpened_.size(), "%s", path);
  }
}

void FatalTrap::springIfSet(const char* reason, bool aboutFile) noexcept {
  FatalTrap* const trap = current;
  if (trap == nullptr) return;
  // Once: a fatal path taken while reporting one must not report again.
  current = nullptr;
  releaseReserve();
  try {
    trap->onFatal_(LibraryFatal{reason, aboutFile ? trap->lastOpened_.data() : ""});
  } catch (...) {
    // Out of memory even so: nothing is reported, and the session ends at
    // its deadline instead.
  }
  for (;;) ::pause();
}

}  // namespace voice_input::linux_backend

namespace {

using voice_input::linux_backend::FatalTrap;
using voice_input::linux_backend::OpenRedirect;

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
  if (const OpenRedirect* redirect = OpenRedirect::current()) return redirect->open(path, mode);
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
