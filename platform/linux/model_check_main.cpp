// voice-input-check-model: the tool's own model checks, for the model
// installer, which lays a model out with shell tools and asks this program,
// before it swaps the model in, whether the tool will take it.
//
//   voice-input-check-model locale LOCALE   the tool accepts LOCALE as a name
//   voice-input-check-model model DIR       DIR is a locale folder the tool
//                                           finds complete and undamaged (its
//                                           name must pass the locale check)
//
// Exit 0 when it will, 1 with the reason on standard error when it will not,
// 64 on a wrong command line.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/linux/model_check.h"
#include "platform/linux/pocketsphinx_speech.h"

namespace {

namespace fs = std::filesystem;
using voice_input::linux_backend::findModelDamage;
using voice_input::linux_backend::findModelFiles;
using voice_input::linux_backend::hasModel;
using voice_input::linux_backend::isLocaleName;

int refuse(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

// A locale the tool would look up, by the tool's own rule.
int checkLocale(const std::string& locale) {
  if (isLocaleName(locale)) return 0;
  return refuse("'" + locale + "' is not a locale name voice-input looks up (letters, digits, "
                "'-' and '_', as in ru-RU)");
}

int checkModel(const fs::path& given) {
  const fs::path dir = given.lexically_normal();
  const fs::path parent = dir.parent_path().empty() ? fs::path(".") : dir.parent_path();
  const std::string name = (dir.has_filename() ? dir : dir.parent_path()).filename().string();
  if (!hasModel(parent, name)) {
    return refuse(dir.string() + " is not a complete model: voice-input needs acoustic/, "
                  "dictionary.dict and one of language.lm.bin, language.lm, grammar.jsgf, "
                  "each a regular file or folder");
  }
  const auto files = findModelFiles(dir);
  if (auto damage = findModelDamage(files.acoustic, files.dictionary, files.language)) {
    return refuse(*damage);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "locale") return checkLocale(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "model") return checkModel(argv[2]);
  std::fprintf(stderr, "usage: voice-input-check-model locale LOCALE | model DIR\n");
  return 64;
}
