// The macOS audio services: AVAudioEngine for capture, AVCaptureDevice for
// the microphone's permission. Made by `os::makeAudio` (os.mm).
#pragma once

#include <memory>

#include "platform/audio.h"

namespace voice_input::macos_backend {

std::unique_ptr<Audio> makeAudio();

}  // namespace voice_input::macos_backend
