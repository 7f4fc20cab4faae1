// Which sanitizers watch this build, for the few places that must act
// otherwise under them, and what ThreadSanitizer is told to let pass. GCC
// says so with __SANITIZE_*__, clang with __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VOICE_INPUT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOICE_INPUT_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VOICE_INPUT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VOICE_INPUT_THREAD_SANITIZER 1
#endif
#endif

namespace voice_input {

// The sanitizers report on descriptor 2, need descriptors and address space
// of their own, must be the first library loaded, and end the process on an
// allocation that fails.
#if defined(VOICE_INPUT_ADDRESS_SANITIZER) || defined(VOICE_INPUT_THREAD_SANITIZER)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace voice_input

#if defined(VOICE_INPUT_THREAD_SANITIZER)
// libpulse is not built with ThreadSanitizer. It makes some mutexes on first
// use and hands them to its other threads through its own atomics, which TSan
// cannot see, so the first lock on another thread reads as a race inside
// pa_mutex_lock. Inline and kept, so every program that includes this header
// (the tool's main, the code that loads libpulse, the tests) carries one copy.
extern "C" inline __attribute__((used)) const char* __tsan_default_suppressions() {
  return "race:pa_mutex_lock\n";
}
#endif
