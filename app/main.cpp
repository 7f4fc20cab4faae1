// voice-input: the tool on the real services of this system.
#include <string_view>
#include <vector>

#include "app/entry.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  using namespace voice_input;
  system::prepareProcess();
  const auto output = system::makeStandardOutput();
  const auto process = system::makeProcess();
  const auto queue = system::makeMainQueue();
  const auto speech = system::makeSpeech();
  const auto audio = system::makeAudio();
  const std::vector<std::string_view> arguments(argv, argv + argc);
  return runEntry(arguments, Platform{*speech, *audio, *queue, *output, *process});
}
