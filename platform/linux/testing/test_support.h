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

// ---- damage at random, by a seed -------------------------------------------

// Where mdef's tables start: after its counts and the phone names, on a
// multiple of four.
inline std::size_t mdefTables(const std::vector<char>& bytes) {
  const auto int32At = [&bytes](std::size_t offset) {
    std::int32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  };
  const std::size_t counts = 12 + static_cast<std::size_t>(int32At(8));
  const std::int32_t ciPhones = int32At(counts);
  std::size_t at = counts + 10 * 4;
  for (std::int32_t i = 0; i < ciPhones; ++i) at = std::strlen(bytes.data() + at) + at + 1;
  return (at - (counts + 40) + 3) / 4 * 4 + counts + 40;
}

// `count` random bytes at random places of mdef's tables (`seed` says which).
inline void sprinkleMdefTables(const std::filesystem::path& mdef, std::size_t count,
                               unsigned seed) {
  std::vector<char> bytes = readAll(mdef);
  const std::size_t tables = mdefTables(bytes);
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> where(tables, bytes.size() - 1);
  for (std::size_t i = 0; i < count; ++i) bytes[where(random)] = static_cast<char>(random());
  writeAll(mdef, bytes);
}

// `count` random bytes in one block, somewhere from 1 % to 60 % into `file`:
// within a binary language model's n-gram tables.
inline void scrambleBlock(const std::filesystem::path& file, std::size_t count, unsigned seed) {
  std::vector<char> bytes = readAll(file);
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> where(bytes.size() / 100, bytes.size() * 60 / 100);
  const std::size_t start = where(random);
  for (std::size_t i = start; i < std::min(bytes.size(), start + count); ++i) {
    bytes[i] = static_cast<char>(random());
  }
  writeAll(file, bytes);
}

// One value of `feat.params` (a whitespace-separated name-value list) put in
// another's place: a small number, zero, a negative or a large one, a
// fraction, another setting's value, a word, or random bytes.
inline void replaceFeatureValue(const std::filesystem::path& file, unsigned seed) {
  const std::vector<char> bytes = readAll(file);
  std::vector<std::string> words;
  std::string word;
  for (const char c : bytes) {
    if (c == ' ' || c == '\n' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  std::mt19937 random(seed);
  const std::size_t values = words.size() / 2;
  const std::size_t which = 2 * (random() % values) + 1;
  const int n = static_cast<int>(random() % 64);
  switch (random() % 8) {
    case 0:
      words[which] = std::to_string(n % 4);
      break;
    case 1:
      words[which] = "0";
      break;
    case 2:
      words[which] = "-" + std::to_string(n);
      break;
    case 3:
      words[which] = std::to_string(n * 1000 + 1);
      break;
    case 4:
      words[which] = std::to_string(n) + "." + std::to_string(random() % 100);
      break;
    case 5:
      words[which] = words[2 * (random() % values) + 1];
      break;
    case 6:
      words[which] = "x" + std::to_string(n);
      break;
    default: {
      std::string noise;
      for (int i = 0; i < 1 + n % 8; ++i) noise += static_cast<char>(33 + random() % 94);
      words[which] = noise;
    }
  }
  std::vector<char> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    out.insert(out.end(), words[i].begin(), words[i].end());
    out.push_back(i % 2 == 0 ? ' ' : '\n');
  }
  writeAll(file, out);
}

}  // namespace voice_input::test
