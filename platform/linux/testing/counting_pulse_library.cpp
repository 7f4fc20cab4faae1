// A libpulse for tests that counts connection attempts: loaded as
// `PulseOptions::library`, it defines pa_context_connect, counting each call
// and passing it on, and needs the real libpulse, so every other function the
// engine binds from it is libpulse's own. `voice_input_test_connect_calls`
// says how many calls this process made.
#include <dlfcn.h>
#include <pulse/context.h>

#include <atomic>

namespace {
std::atomic<int> connectCalls{0};
}  // namespace

extern "C" {

int pa_context_connect(pa_context* context, const char* server, pa_context_flags_t flags,
                       const pa_spawn_api* api) {
  connectCalls.fetch_add(1);
  // POSIX guarantees that a function's address survives the trip through
  // void*.
  static const auto real =
      reinterpret_cast<decltype(&pa_context_connect)>(dlsym(RTLD_NEXT, "pa_context_connect"));
  return real(context, server, flags, api);
}

int voice_input_test_connect_calls() { return connectCalls.load(); }

}  // extern "C"
