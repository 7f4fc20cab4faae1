// What Linux plugs into platform/os.h. The speech services are where another
// recognizer would be chosen.
#include "platform/os.h"

#include "platform/linux/asio_main_queue.h"
#include "platform/linux/pocketsphinx_speech.h"
#include "platform/linux/pulse_audio.h"
#include "platform/posix/posix_output.h"
#include "platform/posix/posix_process.h"

namespace voice_input::os {

void prepareProcess() { posix::prepareProcess(); }
void discardStandardError() { posix::discardStandardError(); }
void waitForExit() { posix::waitForExit(); }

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
