// A library for tests to preload (LD_PRELOAD) into the tool: it stands in for
// pthread_create and fails one call with EAGAIN, as a process out of threads
// or memory sees it. VOICE_INPUT_TEST_FAILING_THREAD=N fails the Nth call of
// the process (1 is the first); every other call goes to the real one.
//
// Not for the sanitizer builds: their runtime must be the first library
// loaded, ahead of anything preloaded.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

long failingCall() {
  // Read once, before the process has threads that could change the
  // environment.
  const char* number = std::getenv(  // NOLINT(concurrency-mt-unsafe)
      "VOICE_INPUT_TEST_FAILING_THREAD");
  return number != nullptr ? std::strtol(number, nullptr, 10) : 0;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) noexcept {
  static std::atomic<long> calls{0};
  static const long failing = failingCall();
  // POSIX guarantees that a function's address survives the trip through
  // void*.
  static const auto real = reinterpret_cast<CreateThread>(dlsym(RTLD_NEXT, "pthread_create"));
  if (calls.fetch_add(1) + 1 == failing) return EAGAIN;
  return real(thread, attributes, start, argument);
}
