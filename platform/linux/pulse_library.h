// libpulse, opened at run time with dlopen rather than linked: linked, it
// loads the D-Bus and systemd libraries into every start of the process, and
// the status probe, which never opens the microphone, would pay for them.
//
// Threading: `open` may be called from any thread. The functions are
// libpulse's own and keep its rules: with a threaded mainloop running, every
// call but the mainloop's own start, stop and lock is made under its lock.
#pragma once

#include <pulse/pulseaudio.h>

#include <string>

#include "platform/linux/dynamic_library.h"

namespace voice_input::linux_backend {

// The versioned name, so a machine with only the development link gets no
// other ABI.
inline constexpr const char* kPulseLibraryName = "libpulse.so.0";

// Every function the audio engine calls: the table below is made from this
// list, each member of the real header's type so a mismatch fails to compile.
#define VOICE_INPUT_PULSE_FUNCTIONS(X)  \
  X(pa_strerror)                        \
  X(pa_rtclock_now)                     \
  X(pa_mainloop_api_once)               \
  X(pa_threaded_mainloop_new)           \
  X(pa_threaded_mainloop_free)          \
  X(pa_threaded_mainloop_start)         \
  X(pa_threaded_mainloop_stop)          \
  X(pa_threaded_mainloop_lock)          \
  X(pa_threaded_mainloop_unlock)        \
  X(pa_threaded_mainloop_wait)          \
  X(pa_threaded_mainloop_signal)        \
  X(pa_threaded_mainloop_get_api)       \
  X(pa_threaded_mainloop_set_name)      \
  X(pa_context_new)                     \
  X(pa_context_unref)                   \
  X(pa_context_set_state_callback)      \
  X(pa_context_connect)                 \
  X(pa_context_disconnect)              \
  X(pa_context_get_state)               \
  X(pa_context_errno)                   \
  X(pa_context_get_server)              \
  X(pa_context_rttime_new)              \
  X(pa_context_get_server_info)         \
  X(pa_context_get_source_info_by_name) \
  X(pa_operation_get_state)             \
  X(pa_operation_cancel)                \
  X(pa_operation_unref)                 \
  X(pa_stream_new)                      \
  X(pa_stream_unref)                    \
  X(pa_stream_set_state_callback)       \
  X(pa_stream_set_read_callback)        \
  X(pa_stream_connect_record)           \
  X(pa_stream_disconnect)               \
  X(pa_stream_get_state)                \
  X(pa_stream_peek)                     \
  X(pa_stream_drop)

struct PulseLibrary {
  VOICE_INPUT_FUNCTION_TABLE(VOICE_INPUT_PULSE_FUNCTIONS, VOICE_INPUT_DECLARED_FUNCTION)

  // The library called `name` with all of the functions above, or null when
  // it does not load or lacks one; then `error`, when given, says why. Each
  // name is opened once per process and never closed: libpulse's threads and
  // the libraries it loads keep state that must outlive every engine.
  static const PulseLibrary* open(const std::string& name, std::string* error = nullptr);
};

}  // namespace voice_input::linux_backend
