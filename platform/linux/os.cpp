// What Linux plugs into platform/os.h. The speech services are where another
// recognizer would be chosen.
#include "platform/os.h"

#include <pthread.h>

#include <cstddef>

#include "platform/linux/asio_main_queue.h"
#include "platform/linux/pocketsphinx_speech.h"
#include "platform/linux/pulse_audio.h"
#include "platform/posix/posix_output.h"
#include "platform/posix/posix_process.h"
#include "platform/sanitizers.h"

namespace voice_input::os {
namespace {

// Every thread's stack, ours and libpulse's alike. glibc would give each one
// RLIMIT_STACK's size: 8 MB of address space apiece under the usual limit,
// and under a low one too little to decode. With the large model the decoding
// thread touches about 40 KB, libpulse's about 32 KB (bench/stack_limits.py);
// the sanitizers' frames are several times larger.
constexpr std::size_t kThreadStackBytes = std::size_t{kSanitized ? 1024 : 256} * 1024;

void setThreadStacks() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  if (pthread_attr_setstacksize(&attributes, kThreadStackBytes) == 0) {
    pthread_setattr_default_np(&attributes);
  }
  pthread_attr_destroy(&attributes);
}

}  // namespace

void prepareProcess() {
  posix::prepareProcess();
  // Before any thread starts.
  setThreadStacks();
}
void discardStandardError() { posix::discardStandardError(); }
void waitForExit() { posix::waitForExit(); }
bool probeRunsLibraries() { return false; }

std::unique_ptr<Output> makeStandardOutput() { return posix::makeStandardOutput(); }
std::unique_ptr<Process> makeProcess() { return posix::makeProcess(); }
std::unique_ptr<MainQueue> makeMainQueue() {
  return linux_backend::AsioMainQueue::make();
}
// PocketSphinx, on the models of the folder the executable was linked with.
std::unique_ptr<Speech> makeSpeech() {
  return linux_backend::makeSpeech(linux_backend::kModelDirectory);
}
std::unique_ptr<Audio> makeAudio() { return linux_backend::makeAudio(); }

}  // namespace voice_input::os
