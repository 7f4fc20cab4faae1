// What macOS plugs into platform/os.h. The speech services are where another
// recognizer would be chosen.
#include "platform/os.h"

#include "platform/macos/av_audio.h"
#include "platform/macos/dispatch_main_queue.h"
#include "platform/macos/sf_speech.h"
#include "platform/posix/posix_output.h"
#include "platform/posix/posix_process.h"

namespace voice_input::os {

void prepareProcess() { posix::prepareProcess(); }
void discardStandardError() { posix::discardStandardError(); }
void waitForExit() { posix::waitForExit(); }
bool probeRunsLibraries() { return true; }

std::unique_ptr<Output> makeStandardOutput() { return posix::makeStandardOutput(); }
std::unique_ptr<Process> makeProcess() { return posix::makeProcess(); }
std::unique_ptr<MainQueue> makeMainQueue() {
  return std::make_unique<macos_backend::DispatchMainQueue>();
}
std::unique_ptr<Speech> makeSpeech() { return macos_backend::makeSpeech(); }
std::unique_ptr<Audio> makeAudio() { return macos_backend::makeAudio(); }

}  // namespace voice_input::os
