// voice-input: the tool on the real services of this system.
#include <memory>
#include <string_view>
#include <vector>

#include "app/entry.h"
#include "platform/os.h"
#include "platform/sanitizers.h"

namespace {

// The sanitizers report on descriptor 2, and their builds keep it.
constexpr bool kKeepStandardError = voice_input::kSanitized;

}  // namespace

int main(int argc, char** argv) {
  using namespace voice_input;
  os::prepareProcess();
  const std::vector<std::string_view> arguments(argv, argv + argc);
  // The probe is on a host's hot path, and the redirect costs it an open.
  const bool probe = chooseMode(arguments) == Mode::kStatusProbe;
  if (!kKeepStandardError && (!probe || os::probeRunsLibraries())) os::discardStandardError();
  const auto output = os::makeStandardOutput();
  const auto process = os::makeProcess();
  const auto speech = os::makeSpeech();
  const auto audio = os::makeAudio();
  return runMain(arguments, *speech, *audio, *output, *process, os::makeMainQueue,
                 os::waitForExit);
}
