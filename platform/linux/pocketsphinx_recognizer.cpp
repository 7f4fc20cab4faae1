#include "platform/linux/pocketsphinx_recognizer.h"

#include <utility>

#include "platform/linux/pocketsphinx_decoder.h"

namespace voice_input::linux_backend {

std::shared_ptr<SpeechRecognizer> makePocketSphinxRecognizer(std::string modelDir,
                                                             DecodingOptions options) {
  return makeThreadedRecognizer(makePocketSphinxModel(std::move(modelDir)), std::move(options));
}

}  // namespace voice_input::linux_backend
