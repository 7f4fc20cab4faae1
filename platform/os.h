// The real services of the OS the program was built for; `main` owns what
// the factories return.
//
// A backend is a folder under platform/ whose CMakeLists.txt, added by the
// top-level one on its OS, defines two targets and adds sources to no other:
//   voice_input_os        a library with every function below, all defined
//                         in the backend's os.cpp (os.mm) from its services
//                         and those of posix/ (the output, the exit and
//                         prepareProcess, for linux/ and macos/ alike); the
//                         executables link it and nothing else of the
//                         backend's.
//   voice_input_os_tests  with VOICE_INPUT_BUILD_TESTS, an executable with
//                         the backend's own tests, registered with CTest: the
//                         seam contracts of platform/contract/ run against
//                         its real services, and whatever else only that OS
//                         can run.
#pragma once

#include <memory>

#include "platform/audio.h"
#include "platform/main_queue.h"
#include "platform/output.h"
#include "platform/process.h"
#include "platform/speech.h"

namespace voice_input::os {

// Process-wide set-up before anything else runs: standard descriptors the host
// left closed are opened on /dev/null, so no file we open later takes their
// numbers; and a host that closes its end of our standard output must not
// kill us with SIGPIPE.
void prepareProcess();

// Points descriptor 2 at /dev/null, for good: whatever a library writes there
// (the Speech framework's log lines, libpulse's complaints), through stdio or
// straight to the descriptor, never reaches the host, whose protocol has no
// standard error. voice-input calls it after `prepareProcess`, except in the
// sanitizer builds, whose reports must be seen, and in a status probe that
// runs no library (`probeRunsLibraries`). Left as it is when /dev/null cannot
// be opened.
void discardStandardError();

// Whether the status probe calls into a library of the system's that may
// write to descriptor 2 (the Speech framework does; the Linux probe is a few
// stats of the tool's own).
bool probeRunsLibraries();

// Blocks the calling thread for good once `Process::exit` has been called:
// the process ends when standard output has taken its last line. What
// `main` does after the entry returns.
[[noreturn]] void waitForExit();

std::unique_ptr<Output> makeStandardOutput();
std::unique_ptr<Process> makeProcess();
// May throw std::system_error (no descriptor left for the event loop).
std::unique_ptr<MainQueue> makeMainQueue();
std::unique_ptr<Speech> makeSpeech();
std::unique_ptr<Audio> makeAudio();

}  // namespace voice_input::os
