// PocketSphinx as a threaded recognizer's model and decoder
// (streaming_decoder.h): the model in one folder, checked (model_check.h) and
// loaded afresh for each task with this program's search limits; its decoder
// fed 16 kHz audio as 16-bit samples.
//
// Threading: as streaming_decoder.h says.
#pragma once

#include <memory>
#include <string>

#include "platform/linux/streaming_decoder.h"

namespace voice_input::linux_backend {

// The model in `modelDir`, whose files `findModelFiles` (model_check.h)
// names. Making it reads nothing.
std::shared_ptr<const DecoderModel> makePocketSphinxModel(std::string modelDir);

}  // namespace voice_input::linux_backend
