// voice-input: the tool on the real services of this system.
#include <memory>
#include <string_view>
#include <vector>

#include "app/entry.h"
#include "platform/os.h"

namespace {

// The sanitizers report on descriptor 2, and their builds keep it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKeepStandardError = true;
#elif defined(__has_feature)
constexpr bool kKeepStandardError = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kKeepStandardError = false;
#endif

}  // namespace

int main(int argc, char** argv) {
  using namespace voice_input;
  os::prepareProcess();
  if (!kKeepStandardError) os::discardStandardError();
  const auto output = os::makeStandardOutput();
  const auto process = os::makeProcess();
  const auto speech = os::makeSpeech();
  const auto audio = os::makeAudio();
  const std::vector<std::string_view> arguments(argv, argv + argc);
  return runMain(arguments, *speech, *audio, *output, *process, os::makeMainQueue,
                 os::waitForExit);
}
