// Speech recognition on PocketSphinx, for one installed model folder: a
// threaded recognizer (threaded_recognizer.h) over PocketSphinx's decoder
// (pocketsphinx_decoder.h). Reached through `makeSpeech`; visible for its
// tests and the benchmark.
#pragma once

#include <memory>
#include <string>

#include "platform/linux/threaded_recognizer.h"
#include "platform/speech.h"

namespace voice_input::linux_backend {

// A recognizer for the model in `modelDir`: `acoustic/`, `dictionary.dict`,
// and `language.lm.bin`, `language.lm` or `grammar.jsgf`, the first one found.
// Making it reads nothing: each task loads the model afresh on its own thread,
// and a model that fails to load ends that task with an error: a damaged one
// (model_check.h), or one whose loading runs out of memory or makes the
// library give up (fatal_trap.h), included. Its tasks report as
// threaded_recognizer.h says.
std::shared_ptr<SpeechRecognizer> makePocketSphinxRecognizer(std::string modelDir,
                                                             DecodingOptions options = {});

}  // namespace voice_input::linux_backend
