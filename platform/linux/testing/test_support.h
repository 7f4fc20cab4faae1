// Support for the Linux backend's tests: whether a sanitizer watches the
// build, and copies of the Russian test model made at test time for a test to
// damage, with the ways its files get damaged. The acoustic model is copied
// file by file (the test model links to the installed one), so a damaged copy
// never touches the original.
//
// Threading: the test's thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/sanitizers.h"

namespace voice_input::test {

// Whether a sanitizer watches the build, which some faults cannot be shown
// under.
using voice_input::kSanitized;

// The model `source` (the layout makePocketSphinxRecognizer reads) copied to
// `dir`, which is removed with the copy.
class ModelCopy {
 public:
  ModelCopy(const std::filesystem::path& source, std::filesystem::path dir) : dir_(std::move(dir)) {
    namespace fs = std::filesystem;
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "acoustic");
    for (const auto& entry : fs::directory_iterator(source / "acoustic")) {
      fs::copy_file(entry.path(), dir_ / "acoustic" / entry.path().filename());
    }
    for (const auto& entry : fs::directory_iterator(source)) {
      if (entry.path().filename() != "acoustic") {
        fs::copy_file(entry.path(), dir_ / entry.path().filename());
      }
    }
  }
  ModelCopy(const ModelCopy&) = delete;
  ModelCopy& operator=(const ModelCopy&) = delete;
  ~ModelCopy() { std::filesystem::remove_all(dir_); }

  const std::filesystem::path& dir() const { return dir_; }
  // A file of the copy, by its name in the model folder ("acoustic/mdef").
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

inline std::vector<char> readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void writeAll(const std::filesystem::path& file, const std::vector<char>& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Cuts `file` to `size` bytes.
inline void cutTo(const std::filesystem::path& file, std::uintmax_t size) {
  std::filesystem::resize_file(file, size);
}

// Cuts `bytes` off the end of `file`.
inline void cutShort(const std::filesystem::path& file, std::uintmax_t bytes) {
  cutTo(file, std::filesystem::file_size(file) - bytes);
}

// Replaces every byte of `file` from `offset` on with noise of the same
// length (the same noise each run).
inline void scramble(const std::filesystem::path& file, std::size_t offset = 0) {
  std::vector<char> bytes = readAll(file);
  std::mt19937 noise(17);
  for (std::size_t i = offset; i < bytes.size(); ++i) bytes[i] = static_cast<char>(noise());
  writeAll(file, bytes);
}

// Overwrites the four bytes at `offset` with `value`, in this machine's
// byte order, as the model files have them.
inline void patch32(const std::filesystem::path& file, std::size_t offset, std::int32_t value) {
  std::vector<char> bytes = readAll(file);
  if (offset + sizeof value > bytes.size()) throw std::out_of_range("patch32 past the end");
  std::memcpy(bytes.data() + offset, &value, sizeof value);
  writeAll(file, bytes);
}

// Puts a FIFO where `file` was: opening it for reading blocks until a writer
// comes.
inline void replaceWithFifo(const std::filesystem::path& file) {
  std::filesystem::remove(file);
  ::mkfifo(file.c_str(), 0600);
}

// Lets a reader stuck opening the FIFO `file` go on, to its end, and leaves
// an empty file in its place for later opens: a test of a fault that blocks
// on the FIFO still ends.
inline void unblockFifo(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  const std::filesystem::path empty = file.string() + ".empty";
  std::ofstream{empty};
  std::filesystem::rename(empty, file);
  if (fd >= 0) ::close(fd);
}

// Puts a link to `target` where `file` was.
inline void replaceWithLink(const std::filesystem::path& file,
                            const std::filesystem::path& target) {
  std::filesystem::remove(file);
  std::filesystem::create_symlink(target, file);
}

}  // namespace voice_input::test
