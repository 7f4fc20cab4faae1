// The macOS speech services, on the Speech framework. Made by
// `os::makeSpeech` (os.mm).
#pragma once

#include <memory>

#include "platform/speech.h"

namespace voice_input::macos_backend {

std::unique_ptr<Speech> makeSpeech();

}  // namespace voice_input::macos_backend
