// Linux audio on PulseAudio (PipeWire's Pulse server counts): the engine
// records the server's default source in that source's own rate and channel
// count, as interleaved 32-bit floats, on a libpulse threaded mainloop.
// Reached through `os::makeAudio`; the options are visible for their tests,
// the framing is in frame_assembler.h.
//
// Threading: as in platform/audio.h. The engine's thread is the mainloop's;
// it sleeps in poll until the server sends audio. The main thread's calls
// wait for the server, but never longer than `serverTimeout`.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/audio.h"

namespace voice_input::linux_backend {

struct PulseOptions {
  // The libpulse to load when the engine is first used; one that does not
  // load leaves the engine without a stream (format 0 Hz).
  std::string library = "libpulse.so.0";
  // The server, as libpulse spells it ("unix:/run/user/1000/pulse/native");
  // empty: the user's own (PULSE_SERVER, client.conf, the per-user socket).
  // No daemon is ever spawned.
  std::string server;
  // How long each reading of the format, and each start, waits on the server
  // in all: the loop's thread, the connection and its handshake, every
  // request. Past it the server counts as gone: no stream (format 0), or
  // start's timeout error. libpulse alone would wait 30 s for each reply.
  std::chrono::milliseconds serverTimeout = std::chrono::seconds(3);
};

std::unique_ptr<Audio> makeAudio(PulseOptions options = {});

}  // namespace voice_input::linux_backend
