// A model folder's files, checked before the decoder library reads them, and
// handed to it as they were checked.
//
// The library trusts what each binary file says about itself: a file shorter
// than its header describes, or with counts that disagree with another file's,
// makes it read past what it allocated (a crash, or a decoder that hears
// nothing); an index in mdef's tables past the table it indexes writes or
// reads out of bounds; a feature setting out of its range (`-ncep 0`) crashes
// the front end; and a FIFO or a device in place of a file blocks it or feeds
// it without end. The check opens each file the library will open without
// waiting on it, refuses anything but a regular file that ends at its size,
// holds each binary file's header against the file's size and against the
// counts of the files it goes with, checks every index of mdef's tables, and
// takes from feat.params only the settings it knows, each within its range.
// It reads mdef and feat.params whole, the other headers only, a few
// kilobytes in all (and the word list of a binary language model): the other
// arrays are the library's to judge, by their checksums where the files carry
// one, and what no check sees is caught when it crashes (fatal_trap.h).
//
// A folder is opened once (`CheckedModel`), and every file is opened from it
// and checked through its descriptor; the library then reads those same
// descriptors (`CheckedModel::open`), so a file renamed into place or a
// folder swapped after the check is never what it loads.
//
// Threading: any thread; calls share nothing. A CheckedModel may be read from
// several threads at once.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace voice_input::linux_backend {

// The files of the model in `dir`, as the decoder is given them: the
// `acoustic/` folder, `dictionary.dict`, and the first of `language.lm.bin`,
// `language.lm` (n-gram models) and `grammar.jsgf` that is there, or
// `grammar.jsgf` when none is, so that a load names its absence. `complete`:
// every one of them is there, whatever it is (a FIFO where the dictionary
// belongs is damage the load reports, not a model that is missing). It looks
// at the names only (a stat each), never into the files.
struct ModelFiles {
  std::filesystem::path acoustic;
  std::filesystem::path dictionary;
  std::filesystem::path language;
  bool isGrammar = true;
  bool complete = false;
};
ModelFiles findModelFiles(const std::filesystem::path& dir);

// `findModelFiles(dir).complete`, a stat a name, with no path made: what the
// status probe asks.
bool hasModelFiles(std::string_view dir);

// What makes the model unsafe to hand to the library, in words that name the
// file ("acoustic/mdef is cut short: ..."), or none. `acoustic` is the
// acoustic model's folder, `dictionary` and `language` (a JSGF grammar, or an
// ARPA or binary language model) the files given beside it; names are
// relative to the folder that holds `acoustic`. A file that is missing is left
// to the library, which says which one it needed.
std::optional<std::string> findModelDamage(const std::filesystem::path& acoustic,
                                           const std::filesystem::path& dictionary,
                                           const std::filesystem::path& language);

// One checked file, open, and the streams the library has open on a model's
// files (model_check.cpp).
struct PinnedFile;
struct OpenStreams;

// The model in `dir`: the folder opened once, the files of `findModelFiles`
// opened from it and checked through their descriptors, and kept open for the
// library to read.
class CheckedModel {
 public:
  // Called on the thread that reads a file through `open` when the file no
  // longer reads as it did when it was checked (shorter, or longer than its
  // size then), with words that name it; it should not return (a fatal path,
  // fatal_trap.h). When it does, the read fails.
  using OnChanged = std::function<void(const std::string& what)>;

  explicit CheckedModel(const std::filesystem::path& dir, OnChanged onChanged = nullptr);
  CheckedModel(const CheckedModel&) = delete;
  CheckedModel& operator=(const CheckedModel&) = delete;
  ~CheckedModel();

  const ModelFiles& files() const { return files_; }
  // What makes the model unsafe to load, as findModelDamage says it; none for
  // a model that passed (or one with files missing, which the library names).
  const std::optional<std::string>& damage() const { return damage_; }

  // For the library's fopen: `path` as the library names a file of the model
  // (`files().acoustic / "mdef"`, `files().dictionary`, `files().language`),
  // opened for reading from the checked file, its reads ending at the size it
  // had when it was checked. Any other path, or one that was not there, gives
  // nullptr with ENOENT: the library reads nothing that was not checked.
  // Valid while this lives; a stream it returned stays readable after.
  std::FILE* open(const char* path, const char* mode) const;

 private:
  ModelFiles files_;
  std::optional<std::string> damage_;
  // By the path the library names, the files as checked; none for a file
  // that was not there.
  std::map<std::string, std::shared_ptr<const PinnedFile>, std::less<>> pinned_;
  OnChanged onChanged_;
  // Held here too, so that the streams of a load that never ends (a thread
  // parked by a fatal path, fatal_trap.h) stay reachable from its frame.
  std::shared_ptr<OpenStreams> streams_;
};

}  // namespace voice_input::linux_backend
