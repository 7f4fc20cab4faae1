// Linux audio on PulseAudio (PipeWire's Pulse server counts): the engine
// records the server's default source in that source's own rate and channel
// count, as interleaved 32-bit floats, on a libpulse threaded mainloop.
// Reached through `os::makeAudio`; the options are visible for their tests,
// the framing is in frame_assembler.h.
//
// Threading: as in platform/audio.h. The engine's thread is the mainloop's;
// it sleeps in poll until the server sends audio.
#pragma once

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
  // libpulse reports its own trouble (a home folder it cannot use, a runtime
  // folder of another user) on stdio's stderr, where the tool must never
  // write. The tool sets this to point that stream, not descriptor 2, at
  // /dev/null before libpulse first runs; tests leave their stderr alone.
  bool muteLibraryMessages = false;
};

std::unique_ptr<Audio> makeAudio(PulseOptions options = {});

}  // namespace voice_input::linux_backend
