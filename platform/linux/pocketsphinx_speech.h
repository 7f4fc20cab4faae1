// Speech services on PocketSphinx models. There is no speech-recognition
// permission on Linux, so authorization is always granted; a recognizer
// exists for a locale when a PocketSphinx model for it is installed. Reached
// through `os::makeSpeech` (os.cpp), which reads the folder the executable
// was linked with (`kModelDirectory`); the rest is visible for its tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/speech.h"

namespace voice_input::linux_backend {

// Whether `locale` is a name the recognizer looks up: a plain identifier
// (letters, digits, '-', '_'), which cannot name another folder.
bool isLocaleName(std::string_view locale);

// Whether `modelRoot/<locale>/` holds every file of a model (`findModelFiles`
// in model_check.h), for a locale that `isLocaleName`.
bool hasModel(const std::string& modelRoot, std::string_view locale);

// Speech services reading models from `modelRoot`.
std::unique_ptr<Speech> makeSpeech(std::string modelRoot);

// The model folder, `<dir>/<locale>/`, fixed when the executable is linked:
// each executable links one definition (platform/linux/CMakeLists.txt), the
// installed folder or a test's. Nothing about models comes from the
// environment or the arguments.
extern const char kModelDirectory[];

}  // namespace voice_input::linux_backend
