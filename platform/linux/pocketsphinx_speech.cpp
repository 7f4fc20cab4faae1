#include "platform/linux/pocketsphinx_speech.h"

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/linux/model_check.h"
#include "platform/linux/pocketsphinx_recognizer.h"

namespace voice_input::linux_backend {
namespace {

// `root/<locale>`, as a path would join them.
std::string modelFolder(const std::string& root, std::string_view locale) {
  std::string folder = root;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  folder += locale;
  return folder;
}

class PocketSphinxSpeech final : public Speech {
 public:
  explicit PocketSphinxSpeech(std::string modelRoot) : modelRoot_(std::move(modelRoot)) {}

  AuthorizationStatus authorizationStatus() override { return kAuthorized; }

  void requestAuthorization(AuthorizationHandler handler) override {
    // Answered at once, but from another thread, as the handler's contract
    // allows: callers must not rely on being called back synchronously.
    // A process that cannot make one more thread answers on this one, which
    // the contract allows as well; an escaping exception would end it with
    // no line at all. Shared, since a thread that fails to start destroys
    // what it was given.
    auto answer = std::make_shared<AuthorizationHandler>(std::move(handler));
    try {
      std::thread([answer] { (*answer)(kAuthorized); }).detach();
    } catch (const std::system_error&) {
      (*answer)(kAuthorized);
    }
  }

  std::shared_ptr<SpeechRecognizer> makeRecognizer(std::string_view localeIdentifier) override {
    if (!hasModel(modelRoot_, localeIdentifier)) return nullptr;
    // Cheap: the model loads when a task starts, so the status probe reads
    // no more than the folder listing.
    return makePocketSphinxRecognizer(modelFolder(modelRoot_, localeIdentifier));
  }

 private:
  // Strings, not paths: all the probe does with them is a few stats.
  std::string modelRoot_;
};

}  // namespace

bool isLocaleName(std::string_view locale) {
  return !locale.empty() && std::all_of(locale.begin(), locale.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool hasModel(const std::string& modelRoot, std::string_view locale) {
  return isLocaleName(locale) && hasModelFiles(modelFolder(modelRoot, locale));
}

std::unique_ptr<Speech> makeSpeech(std::string modelRoot) {
  return std::make_unique<PocketSphinxSpeech>(std::move(modelRoot));
}

}  // namespace voice_input::linux_backend
