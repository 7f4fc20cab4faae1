// A model folder's files, checked before the decoder library reads them.
//
// The library trusts what each binary file says about itself: a file shorter
// than its header describes, or with counts that disagree with another file's,
// makes it read past what it allocated or mapped (a crash, or a decoder that
// hears nothing), and a FIFO or a device in place of a file blocks it or feeds
// it without end. The check opens each file the library will open without
// waiting on it, refuses anything but a regular file, and holds each binary
// file's header against the file's size and against the counts of the files
// it goes with. It reads headers only, a few kilobytes in all (and the word
// list of a binary language model), never the arrays: what the arrays hold is
// the library's to judge, by their checksums where the files carry one.
//
// Threading: any thread; calls share nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace voice_input::linux_backend {

// The files of the model in `dir`, as the decoder is given them: the
// `acoustic/` folder, `dictionary.dict`, and the first of `language.lm.bin`,
// `language.lm` (n-gram models) and `grammar.jsgf` that is a regular file,
// or `grammar.jsgf` when none is, so that a load names its absence.
// `complete`: every one of them is there.
struct ModelFiles {
  std::filesystem::path acoustic;
  std::filesystem::path dictionary;
  std::filesystem::path language;
  bool isGrammar = true;
  bool complete = false;
};
ModelFiles findModelFiles(const std::filesystem::path& dir);

// What makes the model unsafe to hand to the library, in words that name the
// file ("acoustic/mdef is cut short: ..."), or none. `acoustic` is the
// acoustic model's folder, `dictionary` and `language` (a JSGF grammar, or an
// ARPA or binary language model) the files given beside it; names are
// relative to the folder that holds `acoustic`. A file that is missing is left
// to the library, which says which one it needed.
std::optional<std::string> findModelDamage(const std::filesystem::path& acoustic,
                                           const std::filesystem::path& dictionary,
                                           const std::filesystem::path& language);

}  // namespace voice_input::linux_backend
