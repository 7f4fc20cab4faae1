#include "platform/linux/model_check.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

namespace voice_input::linux_backend {
namespace {

namespace fs = std::filesystem;

// The first problem found. A check stops there, so each reads straight down
// its file's layout and throws this where the layout breaks.
struct Damage {
  std::string what;
};

constexpr std::uint64_t kTooLarge = std::numeric_limits<std::uint64_t>::max();

// Sizes are worked out in 64 bits from counts the files give in 32; one that
// does not fit describes no file there is.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kTooLarge : product;
}
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kTooLarge : sum;
}

std::uint32_t swapped(std::uint32_t value) { return __builtin_bswap32(value); }

std::string reason(int error) { return std::generic_category().message(error); }

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of another kind";
}

// A descriptor closed with its owner, constructor failures included.
struct Descriptor {
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

// Reads `n` bytes at `offset` of `fd`, fewer only where the file ends.
// Returns false, with errno, on an error.
bool readAt(int fd, char* into, std::size_t n, std::uint64_t offset, std::size_t& got) {
  got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, into + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

// One file of the model as the check found it: its descriptor, the size it
// had, and, when the check read it whole, the bytes it read. Shared with the
// streams the library reads it through, which outlive the check.
struct PinnedFile {
  // Bytes read whole, in pages of their own that one call faults in: mdef's
  // three megabytes cost a page fault each otherwise, which was most of the
  // check's time.
  class Bytes {
   public:
    explicit Bytes(std::size_t size) : size_(size) {
      void* pages = ::mmap(nullptr, std::max<std::size_t>(size, 1), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (pages == MAP_FAILED) throw std::bad_alloc();
      data_ = static_cast<char*>(pages);
    }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() { ::munmap(data_, std::max<std::size_t>(size_, 1)); }
    char* data() const { return data_; }
    std::string_view view() const { return {data_, size_}; }

   private:
    char* data_ = nullptr;
    std::size_t size_;
  };

  Descriptor fd;
  std::uint64_t size = 0;
  std::string label;
  std::unique_ptr<const Bytes> whole;
};

namespace {

// One file of the model, open for reading its header. Only a regular file is
// opened: a FIFO blocks the library's open until some writer comes, a device
// never ends. Opened without blocking, and looked at again once open, so a
// FIFO that takes a file's place in between is refused too; and read no
// further than its size, so a file that reads on past it (one of /proc) is
// refused as well.
class ModelFile {
 public:
  // `name` in the folder `dir` (AT_FDCWD for a full path), which `seen`
  // describes.
  ModelFile(int dir, const char* name, std::string label, const struct stat& seen)
      : file_(std::make_shared<PinnedFile>()) {
    file_->label = std::move(label);
    refuseUnlessRegular(seen);
    struct stat info {};
    file_->fd.fd = ::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd() < 0) damaged("cannot be read: " + reason(errno));
    if (::fstat(fd(), &info) != 0) damaged("cannot be read: " + reason(errno));
    refuseUnlessRegular(info);
    file_->size = static_cast<std::uint64_t>(info.st_size);
    // Eight bytes: some endless files read only in words of eight.
    std::array<char, 8> past{};
    std::size_t got = 0;
    if (!readAt(fd(), past.data(), past.size(), size(), got)) {
      damaged("cannot be read: " + reason(errno));
    }
    if (got != 0) {
      damaged("does not end at its size: it reads on past its " + std::to_string(size()) +
              " bytes");
    }
    start_ = readFromFile(0, kStart);
  }
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  std::uint64_t size() const { return file_->size; }
  const std::shared_ptr<PinnedFile>& pinned() const { return file_; }

  [[noreturn]] void damaged(const std::string& what) const {
    throw Damage{file_->label + " " + what};
  }
  void damagedHeader(const std::string& what) const { damaged("has a damaged header: " + what); }

  // The whole file, read once and kept: what the library is then given.
  std::string_view whole() const {
    if (!file_->whole) {
      if (size() > kWholeLimit) damaged("is larger than " + std::to_string(kWholeLimit) + " bytes");
      auto bytes = std::make_unique<PinnedFile::Bytes>(static_cast<std::size_t>(size()));
      std::size_t got = 0;
      if (!readAt(fd(), bytes->data(), static_cast<std::size_t>(size()), 0, got)) {
        damaged("cannot be read: " + reason(errno));
      }
      if (got != size()) damaged("changed while it was read");
      file_->whole = std::move(bytes);
    }
    return file_->whole->view();
  }

  // Up to `n` bytes at `offset`, fewer where the file ends.
  std::string readUpTo(std::uint64_t offset, std::size_t n) const {
    if (file_->whole) {
      return offset <= size() ? std::string(file_->whole->view().substr(offset, n)) : std::string();
    }
    if (plus(offset, n) <= start_.size() || (start_.size() == size() && offset <= size())) {
      return start_.substr(offset, n);
    }
    return readFromFile(offset, n);
  }

  // `n` bytes of the header at `offset`.
  void read(std::uint64_t offset, void* into, std::size_t n) const {
    if (plus(offset, n) > size()) {
      damaged("is cut short: its " + std::to_string(size()) + " bytes end within its header");
    }
    const std::string bytes = readUpTo(offset, n);
    if (bytes.size() != n) damaged("changed while it was read");
    std::memcpy(into, bytes.data(), n);
  }

  // The file holds `bytes`, all that its header describes.
  void holds(std::uint64_t bytes) const {
    if (bytes == kTooLarge) damagedHeader("its counts describe more bytes than any file holds");
    if (bytes > size()) {
      damaged("is cut short: the file has " + std::to_string(size()) +
              " bytes, its header describes at least " + std::to_string(bytes));
    }
  }

 private:
  // The headers fit in the first read, one system call per file.
  static constexpr std::size_t kStart = 4096;
  // mdef, the largest file read whole, has a few megabytes.
  static constexpr std::uint64_t kWholeLimit = std::uint64_t{256} << 20;

  int fd() const { return file_->fd.fd; }

  // Never past the size the file had when it was opened.
  std::string readFromFile(std::uint64_t offset, std::size_t n) const {
    if (offset >= size()) return {};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size() - offset));
    std::string bytes(n, '\0');
    std::size_t got = 0;
    if (!readAt(fd(), bytes.data(), n, offset, got)) damaged("cannot be read: " + reason(errno));
    bytes.resize(got);
    return bytes;
  }

  void refuseUnlessRegular(const struct stat& info) const {
    if (!S_ISREG(info.st_mode))
      damaged(std::string("is not a regular file: it is ") + kindOf(info.st_mode));
  }

  const std::shared_ptr<PinnedFile> file_;
  std::string start_;
};

// The 32-bit fields of a header, one after another, in the file's byte order.
class Fields {
 public:
  Fields(const ModelFile& file, std::uint64_t offset, bool swap)
      : file_(file), offset_(offset), swap_(swap) {}

  std::int32_t next() {
    std::uint32_t raw = 0;
    file_.read(offset_, &raw, sizeof raw);
    offset_ += sizeof raw;
    return static_cast<std::int32_t>(swap_ ? swapped(raw) : raw);
  }
  // The next field, which must be at least `least`.
  std::int32_t next(const char* what, std::int32_t least = 1) {
    const std::int32_t value = next();
    if (value < least) file_.damagedHeader(std::string(what) + " is " + std::to_string(value));
    return value;
  }

  void skip(std::uint64_t bytes) { offset_ = plus(offset_, bytes); }
  std::uint64_t offset() const { return offset_; }

 private:
  const ModelFile& file_;
  std::uint64_t offset_;
  const bool swap_;
};

// ---- the formats ------------------------------------------------------------

// What the model definition says the other files must hold.
struct Definition {
  std::int32_t senones;
  std::int32_t emittingStates;  // 0 when phones differ
  std::int32_t transitionMatrices;
};

// What the Gaussians say the mixture weights must hold.
struct Gaussians {
  std::int32_t streams;
  std::int32_t densities;
};

// The header the library's binary parameter files share: "s3", name-value
// lines up to "endhdr" ("chksum0" promises a checksum after the data), then a
// byte-order mark; or, in older files, a version line and comments up to
// "*end_comment*", then the mark.
struct ParameterHeader {
  std::uint64_t dataStart;
  bool swap;
  bool checksum;
};

constexpr std::size_t kHeaderLimit = std::size_t{64} * 1024;
constexpr std::uint32_t kByteOrderMark = 0x11223344;

// The words of a header line as the library's sscanf("%s") takes them: the
// first two at most.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  while (found.size() < 2) {
    const auto start = line.find_first_not_of(kSpace);
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = std::min(line.find_first_of(kSpace), line.size());
    found.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return found;
}

ParameterHeader readParameterHeader(const ModelFile& file) {
  // Most headers are a few lines: the rest is read only for one that is not.
  std::string text = file.readUpTo(0, 1024);
  std::size_t at = 0;
  const auto line = [&]() -> std::string {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos && text.size() < kHeaderLimit) {
      text = file.readUpTo(0, kHeaderLimit);
      end = text.find('\n', at);
    }
    if (end == std::string::npos) {
      if (text.size() < kHeaderLimit) file.damaged("is cut short: its header never ends");
      file.damagedHeader("no end within its first " + std::to_string(kHeaderLimit) + " bytes");
    }
    std::string found = text.substr(at, end + 1 - at);
    at = end + 1;
    return found;
  };
  bool checksum = false;
  const std::string first = line();
  if (first == "s3\n") {
    for (;;) {
      const std::string current = line();
      const auto pair = words(current);
      if (pair.empty()) file.damagedHeader("a line without a name");
      if (pair[0] == "endhdr") break;
      if (pair[0].front() == '#') continue;
      if (pair.size() < 2) {
        std::string what(pair[0]);
        what += " has no value";
        file.damagedHeader(what);
      }
      if (pair[0] == "chksum0") checksum = true;
    }
  } else {
    if (words(first).empty()) file.damagedHeader("no version on its first line");
    while (line() != "*end_comment*\n") {
    }
  }
  std::uint32_t mark = 0;
  file.read(at, &mark, sizeof mark);
  if (mark != kByteOrderMark && swapped(mark) != kByteOrderMark) {
    file.damagedHeader("no byte-order mark after the text");
  }
  return {at + sizeof mark, mark != kByteOrderMark, checksum};
}

// `values` 32-bit values, and the checksum when the header promised one,
// from `offset` on.
void holdsValues(const ModelFile& file, const ParameterHeader& header, std::uint64_t offset,
                 std::int32_t values) {
  file.holds(
      plus(plus(offset, times(4, static_cast<std::uint64_t>(values))), header.checksum ? 4 : 0));
}

// The count that follows an array's dimensions must be their product.
void countMatches(const ModelFile& file, std::int32_t count, std::uint64_t product,
                  const std::string& dimensions) {
  if (count < 0 || static_cast<std::uint64_t>(count) != product) {
    file.damagedHeader(std::to_string(count) + " values for " + dimensions);
  }
}

std::string by(std::int64_t a, std::int64_t b, std::int64_t c) {
  return std::to_string(a) + " x " + std::to_string(b) + " x " + std::to_string(c);
}

// What mdef's tables are checked against: its counts.
struct Counts {
  std::int32_t ciPhones;
  std::int32_t phones;
  std::int32_t emittingStates;
  std::int32_t senones;
  std::int32_t matrices;
  std::int32_t sequences;
  std::int32_t treeNodes;
};

// Where mdef's tables start, and their byte order.
struct Tables {
  std::uint64_t tree;
  std::uint64_t senoneIds;
  bool swap;
};

// The most states a phone's HMM has in the decoder.
constexpr std::int32_t kMostStates = 5;

// Every index in mdef's tables, within what it indexes: the library follows
// them as they are, building the maps from senones to base phones at load
// and walking the context tree for every triphone of the dictionary.
void checkTables(const ModelFile& file, const Counts& n, const Tables& at) {
  const std::string_view bytes = file.whole();
  const auto i16 = [&](std::uint64_t offset) {
    std::uint16_t raw = 0;
    std::memcpy(&raw, bytes.data() + offset, sizeof raw);
    return static_cast<std::int16_t>(at.swap ? __builtin_bswap16(raw) : raw);
  };
  const auto i32 = [&](std::uint64_t offset) {
    std::uint32_t raw = 0;
    std::memcpy(&raw, bytes.data() + offset, sizeof raw);
    return static_cast<std::int32_t>(at.swap ? swapped(raw) : raw);
  };
  const auto damaged = [&file](const std::string& what) {
    file.damaged("has a damaged table: " + what);
  };
  const auto of = [](std::int64_t value, std::int64_t count) {
    return std::to_string(value) + " of " + std::to_string(count);
  };
  // The context tree: its first four nodes are the word positions the
  // search starts from; a node is a leaf naming a phone (-1 for none) or
  // the parent of `n_down` nodes from `down` on.
  constexpr std::int32_t kWordPositions = 4;
  if (n.treeNodes < kWordPositions) {
    damaged("a context tree of " + std::to_string(n.treeNodes) + " nodes");
  }
  for (std::int32_t node = 0; node < n.treeNodes; ++node) {
    const std::uint64_t entry = at.tree + 8 * static_cast<std::uint64_t>(node);
    const std::int32_t below = i16(entry + 2);
    const std::int32_t link = i32(entry + 4);
    if (below < 0)
      damaged("context node " + std::to_string(node) + " has " + std::to_string(below) +
              " children");
    if (below == 0 && (link < -1 || link >= n.phones)) {
      damaged("context node " + std::to_string(node) + " names phone " + of(link, n.phones));
    }
    if (below > 0 && (link < 0 || std::int64_t{link} + below > n.treeNodes)) {
      damaged("context node " + std::to_string(node) + " has children " + std::to_string(link) +
              " to " + std::to_string(std::int64_t{link} + below - 1) + " of " +
              std::to_string(n.treeNodes));
    }
  }
  // Each phone: its senone sequence, its transition matrix, and for a
  // triphone its word position and its three base phones.
  const std::uint64_t phones = at.tree + 8 * static_cast<std::uint64_t>(n.treeNodes);
  for (std::int32_t phone = 0; phone < n.phones; ++phone) {
    const std::uint64_t entry = phones + 12 * static_cast<std::uint64_t>(phone);
    const auto which = [phone] { return "phone " + std::to_string(phone); };
    if (const std::int32_t s = i32(entry); s < 0 || s >= n.sequences) {
      damaged(which() + " has senone sequence " + of(s, n.sequences));
    }
    if (const std::int32_t m = i32(entry + 4); m < 0 || m >= n.matrices) {
      damaged(which() + " has transition matrix " + of(m, n.matrices));
    }
    if (phone < n.ciPhones) continue;
    if (const auto position = static_cast<std::uint8_t>(bytes[entry + 8]);
        position >= kWordPositions) {
      damaged(which() + " has word position " + std::to_string(position));
    }
    for (std::uint64_t k = 9; k < 12; ++k) {
      if (const auto base = static_cast<std::uint8_t>(bytes[entry + k]); base >= n.ciPhones) {
        damaged(which() + " has base phone " + of(base, n.ciPhones) + " in its context");
      }
    }
  }
  // The senone sequences: senone ids, then, when phones differ in their
  // states, each sequence's length.
  const auto ids = static_cast<std::uint64_t>(i32(at.senoneIds - 4));
  for (std::uint64_t k = 0; k < ids; ++k) {
    if (const std::int32_t s = i16(at.senoneIds + 2 * k); s < 0 || s >= n.senones) {
      damaged("senone id " + std::to_string(k) + " is " + of(s, n.senones));
    }
  }
  if (n.emittingStates > kMostStates) {
    file.damagedHeader(std::to_string(n.emittingStates) + " states a phone, more than " +
                       std::to_string(kMostStates));
  }
  if (n.emittingStates > 0) return;
  std::uint64_t total = 0;
  for (std::int32_t sequence = 0; sequence < n.sequences; ++sequence) {
    const auto length = static_cast<std::int8_t>(
        bytes[at.senoneIds + 2 * ids + static_cast<std::uint64_t>(sequence)]);
    if (length < 1 || length > kMostStates) {
      damaged("senone sequence " + std::to_string(sequence) + " has " + std::to_string(length) +
              " states");
    }
    total += static_cast<std::uint64_t>(length);
  }
  if (total > ids) {
    damaged("its senone sequences take " + std::to_string(total) + " senone ids, it has " +
            std::to_string(ids));
  }
}

// `mdef`, binary ("BMDF"): the counts, the phone names, then the context
// tree, the phones and the senone sequences, whose sizes the counts give.
// The library carves these out of one block read whole, without looking at
// where the file ended. A text definition is the library's to parse.
std::optional<Definition> checkDefinition(const ModelFile& file) {
  const std::string start = file.readUpTo(0, 4);
  if (start.rfind("0.3", 0) == 0 || start.rfind('#', 0) == 0) return std::nullopt;
  constexpr std::uint32_t kMagic = 0x46444d42;  // "BMDF" read as a little-endian number
  std::uint32_t magic = 0;
  file.read(0, &magic, sizeof magic);
  if (magic != kMagic && swapped(magic) != kMagic)
    file.damagedHeader("it does not begin with BMDF");
  Fields in(file, 4, magic != kMagic);
  if (const std::int32_t version = in.next(); version > 1) {
    file.damaged("is in format " + std::to_string(version) + ", newer than the decoder reads");
  }
  in.skip(static_cast<std::uint64_t>(in.next("the description's length", 0)));
  const std::int32_t ciPhones = in.next("the base phone count");
  const std::int32_t phones = in.next("the phone count", ciPhones);
  const std::int32_t emittingStates = in.next("the state count", 0);
  const std::int32_t ciSenones = in.next("the base senone count", 0);
  const std::int32_t senones = in.next("the senone count", std::max(ciSenones, 1));
  const std::int32_t matrices = in.next("the transition matrix count");
  const std::int32_t sequences = in.next("the senone sequence count");
  in.next("the context count", 0);
  const std::int32_t treeNodes = in.next("the context tree's size", 0);
  in.next();  // the silence phone, which the library looks up by name

  // The names end with NULs, and the tables start on a multiple of four
  // after them.
  constexpr std::size_t kNamesLimit = std::size_t{64} * 1024;
  const std::uint64_t namesStart = in.offset();
  std::string names = file.readUpTo(namesStart, 1024);
  std::size_t namesEnd = 0;
  for (std::int32_t i = 0; i < ciPhones; ++i) {
    std::size_t nul = names.find('\0', namesEnd);
    if (nul == std::string::npos && names.size() < kNamesLimit) {
      names = file.readUpTo(namesStart, kNamesLimit);
      nul = names.find('\0', namesEnd);
    }
    if (nul == std::string::npos) {
      if (names.size() < kNamesLimit) file.damaged("is cut short: its phone names never end");
      file.damagedHeader("phone names longer than " + std::to_string(kNamesLimit) + " bytes");
    }
    namesEnd = nul + 1;
  }
  const std::uint64_t tables = namesStart + ((namesEnd + 3) & ~std::uint64_t{3});
  const std::uint64_t sizeField = plus(tables, plus(times(8, static_cast<std::uint64_t>(treeNodes)),
                                                    times(12, static_cast<std::uint64_t>(phones))));
  file.holds(plus(sizeField, 4));
  Fields sequenceSize(file, sizeField, magic != kMagic);
  const std::int32_t senoneIds = sequenceSize.next("the senone sequences' length", 0);
  // With a fixed state count the library steps through the sequences by it.
  if (emittingStates > 0 &&
      static_cast<std::uint64_t>(senoneIds) != times(static_cast<std::uint64_t>(sequences),
                                                     static_cast<std::uint64_t>(emittingStates))) {
    file.damagedHeader(std::to_string(senoneIds) + " senone ids for " + std::to_string(sequences) +
                       " sequences of " + std::to_string(emittingStates) + " states");
  }
  std::uint64_t end = plus(sequenceSize.offset(), times(2, static_cast<std::uint64_t>(senoneIds)));
  if (emittingStates == 0) end = plus(end, static_cast<std::uint64_t>(sequences));
  file.holds(end);
  // The library measures the block in 32-bit signed arithmetic.
  if (file.size() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    file.damaged("is larger than 2 GiB");
  }
  const Counts counts{ciPhones, phones, emittingStates, senones, matrices, sequences, treeNodes};
  checkTables(file, counts, {tables, sizeField + 4, magic != kMagic});
  return Definition{senones, emittingStates, matrices};
}

// `means`, `variances`: codebooks, streams, densities, each stream's vector
// length, the count of values, the values.
Gaussians checkGaussians(const ModelFile& file) {
  const ParameterHeader header = readParameterHeader(file);
  Fields in(file, header.dataStart, header.swap);
  const std::int32_t codebooks = in.next("the codebook count");
  const std::int32_t streams = in.next("the stream count");
  const std::int32_t densities = in.next("the density count");
  // A field per stream: a count the file cannot hold stops here rather than
  // at its end.
  std::uint32_t probe = 0;
  file.read(plus(in.offset(), times(4, static_cast<std::uint64_t>(streams) - 1)), &probe,
            sizeof probe);
  std::uint64_t length = 0;
  for (std::int32_t i = 0; i < streams; ++i) {
    length = plus(length, static_cast<std::uint64_t>(in.next("a stream's length")));
  }
  const std::int32_t values = in.next();
  countMatches(
      file, values,
      times(times(static_cast<std::uint64_t>(codebooks), static_cast<std::uint64_t>(densities)),
            length),
      by(codebooks, densities, static_cast<std::int64_t>(length)));
  holdsValues(file, header, in.offset(), values);
  return Gaussians{streams, densities};
}

// A three-dimensional parameter array: its dimensions, the count of values,
// the values. `what` names the dimensions.
std::array<std::int32_t, 3> checkArray(const ModelFile& file,
                                       const std::array<const char*, 3>& what) {
  const ParameterHeader header = readParameterHeader(file);
  Fields in(file, header.dataStart, header.swap);
  std::array<std::int32_t, 3> dimensions{};
  for (std::size_t i = 0; i < 3; ++i) dimensions[i] = in.next(what[i]);
  const std::int32_t values = in.next();
  countMatches(file, values,
               times(times(static_cast<std::uint64_t>(dimensions[0]),
                           static_cast<std::uint64_t>(dimensions[1])),
                     static_cast<std::uint64_t>(dimensions[2])),
               by(dimensions[0], dimensions[1], dimensions[2]));
  holdsValues(file, header, in.offset(), values);
  return dimensions;
}

void disagrees(const ModelFile& file, const std::string& what, std::int64_t has,
               const std::string& other, std::int64_t expected) {
  file.damaged("does not fit " + other + ": " + std::to_string(has) + " " + what + ", " + other +
               " has " + std::to_string(expected));
}

// `transition_matrices`: matrices, states, states + 1, values.
void checkTransitions(const ModelFile& file, const std::optional<Definition>& definition) {
  const auto [matrices, from, to] =
      checkArray(file, {"the matrix count", "the state count", "the state count"});
  if (to != from + 1) file.damagedHeader(by(matrices, from, to) + " matrices");
  if (!definition) return;
  // The phones index the matrices and step through their states.
  if (matrices < definition->transitionMatrices) {
    disagrees(file, "matrices", matrices, "mdef", definition->transitionMatrices);
  }
  if (definition->emittingStates > 0 && from != definition->emittingStates) {
    disagrees(file, "states", from, "mdef", definition->emittingStates);
  }
}

// `mixture_weights`: senones, streams, densities, values.
void checkMixtureWeights(const ModelFile& file, const std::optional<Definition>& definition,
                         const std::optional<Gaussians>& gaussians) {
  const auto [senones, streams, densities] =
      checkArray(file, {"the senone count", "the stream count", "the density count"});
  if (definition && senones != definition->senones) {
    disagrees(file, "senones", senones, "mdef", definition->senones);
  }
  if (gaussians && streams != gaussians->streams) {
    disagrees(file, "streams", streams, "means", gaussians->streams);
  }
  if (gaussians && densities != gaussians->densities) {
    disagrees(file, "densities", densities, "means", gaussians->densities);
  }
}

// `sendump`: length-prefixed strings up to an empty one (a title, a
// description, "name value" settings), the rows and columns unless the
// weights are clustered, the cluster codebook, then one row of weights per
// stream and density, a column per senone. The library maps the file and
// points into it by these counts; it reads each string into a 1000-byte
// buffer.
void checkSenoneDump(const ModelFile& file, const std::optional<Definition>& definition,
                     const std::optional<Gaussians>& gaussians) {
  std::uint32_t first = 0;
  file.read(0, &first, sizeof first);
  // The byte order is guessed from the title's length.
  const auto plausible = [](std::uint32_t n) { return n >= 1 && n <= 999; };
  if (!plausible(first) && !plausible(swapped(first))) {
    file.damagedHeader("a title of " + std::to_string(static_cast<std::int32_t>(first)) + " bytes");
  }
  const bool swap = !plausible(first);
  Fields in(file, 0, swap);
  std::optional<std::int32_t> features;
  std::optional<std::int32_t> densities;
  std::optional<std::int32_t> senones;
  std::int32_t clusters = 0;
  std::int32_t bits = 8;
  for (int index = 0;; ++index) {
    const std::int32_t length = in.next();
    if (length == 0 && index >= 2) break;
    if (length < 1 || length > 1000) {
      file.damagedHeader("a string of " + std::to_string(length) + " bytes");
    }
    file.holds(plus(in.offset(), static_cast<std::uint64_t>(length)));
    std::string text = file.readUpTo(in.offset(), static_cast<std::size_t>(length));
    in.skip(static_cast<std::uint64_t>(length));
    text.resize(std::strlen(text.c_str()));
    const auto setting = [&text](std::string_view name) -> std::optional<std::int32_t> {
      if (text.rfind(name, 0) != 0) return std::nullopt;
      return static_cast<std::int32_t>(std::strtol(text.c_str() + name.size(), nullptr, 10));
    };
    if (auto v = setting("feature_count ")) features = v;
    if (auto v = setting("mixture_count ")) densities = v;
    if (auto v = setting("model_count ")) senones = v;
    if (auto v = setting("cluster_count ")) clusters = *v;
    if (auto v = setting("cluster_bits ")) bits = *v;
  }
  if (!features && gaussians) features = gaussians->streams;
  if (!densities && gaussians) densities = gaussians->densities;
  if (!senones && definition) senones = definition->senones;
  std::int32_t rows = densities.value_or(0);
  std::int32_t columns = senones.value_or(0);
  if (clusters == 0) {
    rows = in.next("the row count");
    columns = in.next("the column count");
  }
  // Without its companions the library stops before it gets here.
  if (!features || rows < 1 || columns < 1) return;
  if (*features < 1) file.damagedHeader("the stream count is " + std::to_string(*features));
  // The rows fill a table of as many densities as the Gaussians have, and
  // the scorer reads a column for each senone of the definition.
  if (gaussians && rows != gaussians->densities) {
    disagrees(file, "rows", rows, "means", gaussians->densities);
  }
  if (definition && columns != definition->senones) {
    disagrees(file, "columns", columns, "mdef", definition->senones);
  }
  const std::uint64_t codebook =
      clusters == 15 ? 16 : static_cast<std::uint64_t>(std::max(clusters, 0));
  const std::uint64_t rowBytes = bits == 4 ? (static_cast<std::uint64_t>(columns) + 1) / 2
                                           : static_cast<std::uint64_t>(columns);
  file.holds(plus(plus(in.offset(), codebook), times(times(static_cast<std::uint64_t>(*features),
                                                           static_cast<std::uint64_t>(rows)),
                                                     rowBytes)));
}

// `feature_transform`: transforms, and each one's rows and columns.
void checkTransform(const ModelFile& file) {
  checkArray(file, {"the transform count", "the row count", "the column count"});
}

// ---- feat.params -------------------------------------------------------------

// The settings the library takes from `feat.params`, each within the range
// that the front end and the feature code handle. Anything else in the file
// is refused: the library would take any of its front-end and feature
// options from there (`-lda` names a file to read), and several crash on a
// value out of range (`-ncep 0` on the first frame).
enum class Kind { kInteger, kNumber, kSwitch, kWord, kNumbers, kSubvectors };

struct Setting {
  std::string_view name;
  Kind kind;
  double least = 0;
  double most = 0;
  std::vector<std::string_view> words = {};
};

const std::vector<Setting>& knownSettings() {
  static const std::vector<Setting> settings{
      {"-alpha", Kind::kNumber, 0, 1},
      {"-samprate", Kind::kNumber, 8000, 48000},
      {"-frate", Kind::kInteger, 1, 1000},
      {"-wlen", Kind::kNumber, 0.001, 0.1},
      {"-nfft", Kind::kInteger, 64, 8192},
      {"-nfilt", Kind::kInteger, 1, 256},
      {"-lowerf", Kind::kNumber, 0, 24000},
      {"-upperf", Kind::kNumber, 1, 24000},
      {"-ncep", Kind::kInteger, 1, 256},
      {"-lifter", Kind::kInteger, 0, 1000},
      {"-transform", Kind::kWord, 0, 0, {"legacy", "dct", "htk"}},
      {"-logspec", Kind::kSwitch},
      {"-smoothspec", Kind::kSwitch},
      {"-unit_area", Kind::kSwitch},
      {"-round_filters", Kind::kSwitch},
      {"-doublebw", Kind::kSwitch},
      {"-dither", Kind::kSwitch},
      {"-seed", Kind::kInteger, -2147483648.0, 2147483647.0},
      {"-remove_dc", Kind::kSwitch},
      {"-remove_noise", Kind::kSwitch},
      {"-remove_silence", Kind::kSwitch},
      {"-verbose", Kind::kSwitch},
      {"-input_endian", Kind::kWord, 0, 0, {"little", "big"}},
      {"-vad_prespeech", Kind::kInteger, 0, 1000},
      {"-vad_startspeech", Kind::kInteger, 0, 1000},
      {"-vad_postspeech", Kind::kInteger, 0, 1000},
      {"-vad_threshold", Kind::kNumber, 0, 100},
      {"-feat",
       Kind::kWord,
       0,
       0,
       {"1s_c_d_dd", "1s_c_d_ld_dd", "1s_c_wd_dd", "1s_c_d", "1s_c_dd", "1s_c", "s3_1x39",
        "s2_4x"}},
      {"-ceplen", Kind::kInteger, 1, 256},
      {"-cmn", Kind::kWord, 0, 0, {"none", "batch", "live", "current", "prior"}},
      {"-cmninit", Kind::kNumbers, -1e6, 1e6},
      {"-varnorm", Kind::kSwitch},
      {"-agc", Kind::kWord, 0, 0, {"none", "max", "emax", "noise"}},
      {"-agcthresh", Kind::kNumber, 0, 1000},
      {"-ldadim", Kind::kInteger, 0, 256},
      {"-svspec", Kind::kSubvectors},
      // The trainer's note of the model's kind; the library ignores it.
      {"-model", Kind::kWord, 0, 0, {"ptm", "semi", "cont"}},
  };
  return settings;
}

std::optional<double> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || errno != 0 || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Without libm, which only the decoder loads (math_library.h).
bool isWhole(double value) {
  return value > -9e18 && value < 9e18 &&
         static_cast<double>(static_cast<std::int64_t>(value)) == value;
}

bool isSwitch(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "yes" || lower == "no" || lower == "true" || lower == "false" || lower == "1" ||
         lower == "0";
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The length of each feature stream's vector, by the feature type and the
// cepstrum's length; empty for the multistream type, which takes no
// subvectors.
std::int64_t featureLength(std::string_view type, std::int64_t ceplen) {
  if (type == "s2_4x") return 0;
  if (type == "s3_1x39") return 39;
  if (type == "1s_c") return ceplen;
  if (type == "1s_c_d" || type == "1s_c_dd") return 2 * ceplen;
  if (type == "1s_c_d_ld_dd") return 4 * ceplen;
  return 3 * ceplen;
}

// `feat.params`: whitespace-separated names and values, lines starting with
// '#' left out, as the library parses it.
void checkFeatureSettings(const ModelFile& file) {
  constexpr std::uint64_t kLimit = std::uint64_t{64} * 1024;
  if (file.size() > kLimit) file.damaged("is larger than " + std::to_string(kLimit) + " bytes");
  const std::string_view text = file.whole();
  std::vector<std::string_view> words;
  std::size_t at = 0;
  bool lineStart = true;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  while (at < text.size()) {
    const char c = text[at];
    if (kSpace.find(c) != std::string_view::npos) {
      lineStart = lineStart || c == '\n';
      ++at;
      continue;
    }
    if (c == '#' && lineStart) {
      at = std::min(text.find('\n', at), text.size());
      continue;
    }
    lineStart = false;
    const std::size_t end = std::min(text.find_first_of(kSpace, at), text.size());
    words.emplace_back(text.data() + at, end - at);
    at = end;
  }
  const auto refuse = [&file](std::string_view name, const std::string& what) {
    file.damaged("has a setting the decoder does not take: " + std::string(name) + " " + what);
  };
  std::map<std::string_view, std::string_view> values;
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string_view name = words[i];
    const auto& known = knownSettings();
    const auto setting =
        std::find_if(known.begin(), known.end(), [&](const Setting& s) { return s.name == name; });
    if (setting == known.end()) refuse(name, "(not a feature setting it knows)");
    if (i + 1 == words.size()) refuse(name, "without a value");
    const std::string_view value = words[i + 1];
    // Built by appending: GCC 12 warns wrongly (-Wrestrict) on the sums.
    std::string shown = "'";
    shown.append(value.substr(0, 40)).append("'");
    const auto inRange = [&](std::string_view part) {
      const auto v = number(part);
      return v && *v >= setting->least && *v <= setting->most &&
             (setting->kind != Kind::kInteger || isWhole(*v));
    };
    std::string range = "(";
    range.append(std::to_string(static_cast<std::int64_t>(setting->least)))
        .append(" to ")
        .append(std::to_string(static_cast<std::int64_t>(setting->most)))
        .append(")");
    switch (setting->kind) {
      case Kind::kInteger:
      case Kind::kNumber:
        if (!inRange(value))
          refuse(name, std::string(shown).append(", out of its range ").append(range));
        break;
      case Kind::kSwitch:
        if (!isSwitch(value)) refuse(name, shown + ", not yes or no");
        break;
      case Kind::kWord:
        if (std::find(setting->words.begin(), setting->words.end(), value) ==
            setting->words.end()) {
          refuse(name, shown + ", not a value it knows");
        }
        break;
      case Kind::kNumbers: {
        const auto parts = split(value, ',');
        if (parts.size() > 256 || !std::all_of(parts.begin(), parts.end(), inRange)) {
          refuse(name, std::string(shown).append(", not a list of numbers ").append(range));
        }
        break;
      }
      case Kind::kSubvectors:
        break;  // against the feature's length, below
    }
    values[name] = value;
  }
  const auto get = [&values](std::string_view name, double otherwise) {
    const auto found = values.find(name);
    return found == values.end() ? otherwise : *number(found->second);
  };
  // The library's defaults, where the file does not say.
  const double rate = get("-samprate", 16000);
  const double lower = get("-lowerf", 133.33334);
  const double upper = get("-upperf", 6855.4976);
  if (lower >= upper || upper > rate / 2) {
    file.damaged("has filters from " + std::to_string(lower) + " to " + std::to_string(upper) +
                 " Hz, not within 0 to half the sampling rate of " + std::to_string(rate) + " Hz");
  }
  const double filters = get("-nfilt", 40);
  const double cepstra = get("-ncep", 13);
  if (cepstra > filters) {
    file.damaged("has " + std::to_string(static_cast<int>(cepstra)) + " cepstra from " +
                 std::to_string(static_cast<int>(filters)) + " filters");
  }
  const double window = get("-wlen", 0.025625) * rate;
  const double fft = get("-nfft", 512);
  if (window > fft ||
      (static_cast<std::int64_t>(fft) & (static_cast<std::int64_t>(fft) - 1)) != 0) {
    file.damaged("has an FFT of " + std::to_string(static_cast<int>(fft)) +
                 " points, not a power of two of at least its window's " +
                 std::to_string(static_cast<int>(window)) + " samples");
  }
  const auto type = values.count("-feat") != 0 ? values["-feat"] : std::string_view("1s_c_d_dd");
  const auto ceplen = static_cast<std::int64_t>(get("-ceplen", 13));
  if ((type == "s3_1x39" || type == "s2_4x") && ceplen != 13) {
    file.damaged("has -feat " + std::string(type) + " with -ceplen " + std::to_string(ceplen));
  }
  const auto subvectors = values.find("-svspec");
  if (subvectors == values.end()) return;
  // "0-12/13-25/26-38": each subvector a comma-separated list of indices and
  // ranges into the feature vector, or of the reduced one with -ldadim.
  const auto reduced = static_cast<std::int64_t>(get("-ldadim", 0));
  const std::int64_t length = reduced > 0 ? reduced : featureLength(type, ceplen);
  const std::string shown = "'" + std::string(subvectors->second.substr(0, 40)) + "'";
  for (const std::string_view part : split(subvectors->second, '/')) {
    for (const std::string_view item : split(part, ',')) {
      const auto bounds = split(item, '-');
      const auto first = number(bounds.front());
      const auto last = number(bounds.back());
      if (bounds.size() > 2 || !first || !last || !isWhole(*first) || !isWhole(*last) ||
          *first < 0 || *first > *last || *last >= static_cast<double>(length)) {
        refuse("-svspec",
               shown + ", not subvectors of a feature of " + std::to_string(length) + " values");
      }
    }
  }
}

// A binary language model in the trie format: the header, the order and the
// count of each order's n-grams, the quantization tables, the unigrams, the
// packed n-gram tables, then the words, each ending with a NUL. The library
// reads each part by those counts and never looks at what it got.
void checkTrieLanguageModel(const ModelFile& file) {
  constexpr std::string_view kHeader = "Trie Language Model";
  if (file.readUpTo(0, kHeader.size()) != kHeader)
    return;  // another format: the library's own checks
  std::uint8_t order = 0;
  file.read(kHeader.size(), &order, 1);
  // The library keeps the counts in an array of five on its stack.
  constexpr std::uint8_t kLongestOrder = 5;
  if (order < 1 || order > kLongestOrder) file.damagedHeader("order " + std::to_string(order));
  Fields in(file, kHeader.size() + 1, false);
  std::vector<std::uint64_t> counts;
  for (std::uint8_t i = 0; i < order; ++i) {
    counts.push_back(static_cast<std::uint32_t>(in.next()));
  }
  if (counts[0] == 0) file.damagedHeader("no words");
  // The library packs word ids and table pointers in 25 bits, and sizes the
  // tables in 32.
  constexpr std::uint64_t kIdLimit = std::uint64_t{1} << 25;
  const auto bitsFor = [](std::uint64_t n) {
    int bits = 0;
    for (; n != 0; n >>= 1) ++bits;
    return static_cast<std::uint64_t>(bits);
  };
  const auto tooMany = [&file](std::uint64_t n, const char* what) {
    file.damagedHeader(std::to_string(n) + " " + what + ", more than the decoder holds");
  };
  const auto tableBytes = [&](std::uint64_t entries, std::uint64_t otherBits) {
    const std::uint64_t bits = times(entries + 1, bitsFor(counts[0]) + otherBits);
    if (bits > std::numeric_limits<std::uint32_t>::max()) tooMany(entries, "n-grams of one order");
    return (bits + 7) / 8 + 8;
  };
  if (counts[0] >= kIdLimit) tooMany(counts[0], "words");
  std::uint64_t offset = in.offset();
  if (order > 1) {
    // A word that is unused, then a probability table for each order past
    // the first and a backoff table for each order between.
    constexpr std::uint64_t kTable = (std::uint64_t{1} << 16) * 4;
    offset += 4 + (order - std::uint64_t{2}) * 2 * kTable + kTable;
  }
  offset = plus(offset, times(12, counts[0] + 1));
  for (std::size_t i = 1; i + 1 < order; ++i) {
    if (counts[i] + 1 >= kIdLimit) tooMany(counts[i], "n-grams of one order");
    if (counts[i + 1] >= kIdLimit) tooMany(counts[i + 1], "n-grams of one order");
    offset = plus(offset, tableBytes(counts[i], 32 + bitsFor(counts[i + 1])));
  }
  if (order > 1) offset = plus(offset, tableBytes(counts[order - 1], 16));
  file.holds(plus(offset, 4));
  Fields words(file, offset, false);
  const std::int32_t length = words.next("the word list's length");
  file.holds(plus(words.offset(), static_cast<std::uint64_t>(length)));
  // The library walks the list by string length, once per word it counts.
  const std::string list = file.readUpTo(words.offset(), static_cast<std::size_t>(length));
  const auto found = static_cast<std::uint64_t>(std::count(list.begin(), list.end(), '\0'));
  if (found < counts[0]) {
    file.damaged("is damaged: its word list holds " + std::to_string(found) +
                 " words, its header counts " + std::to_string(counts[0]));
  }
}

// Where a part of the model is: `name` in the folder `dir` (AT_FDCWD for a
// full path), what the library calls it (`key`, its path), and what messages
// call it (`label`).
struct Place {
  int dir;
  std::string name;
  std::string key;
  std::string label;
};

// The files of the model, opened from their places and checked, and each
// checked file recorded under the path the library will give for it.
using Pins = std::map<std::string, std::shared_ptr<const PinnedFile>, std::less<>>;

void checkModel(const Place& acoustic, const Place& dictionary, const Place& language, Pins& pins) {
  // The file at `place`, or none when nothing is there (a dangling link
  // counts as nothing, as it does for the library).
  const auto open = [&pins](const Place& place) -> std::unique_ptr<ModelFile> {
    struct stat info {};
    if (::fstatat(place.dir, place.name.c_str(), &info, 0) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return nullptr;
      throw Damage{place.label + " cannot be read: " + reason(errno)};
    }
    auto file = std::make_unique<ModelFile>(place.dir, place.name.c_str(), place.label, info);
    pins[place.key] = file->pinned();
    return file;
  };
  // The acoustic model's files are looked up from its folder, not from the
  // root each time: the long paths cost more than reading the headers.
  Descriptor folder;
  folder.fd = ::openat(acoustic.dir, acoustic.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder.fd < 0 && errno == ENOTDIR) {
    struct stat info {};
    ::fstatat(acoustic.dir, acoustic.name.c_str(), &info, 0);
    throw Damage{acoustic.label + " is not a folder: it is " + kindOf(info.st_mode)};
  }
  const auto inAcoustic = [&](const char* name) -> std::unique_ptr<ModelFile> {
    // Without the folder there is no file in it either.
    if (folder.fd < 0) return nullptr;
    return open({folder.fd, name, acoustic.key + "/" + name, acoustic.label + "/" + name});
  };
  // In the order the library reads them.
  std::optional<Definition> definition;
  if (const auto file = inAcoustic("mdef")) definition = checkDefinition(*file);
  std::optional<Gaussians> gaussians;
  if (const auto file = inAcoustic("means")) gaussians = checkGaussians(*file);
  if (const auto file = inAcoustic("variances")) checkGaussians(*file);
  if (const auto file = inAcoustic("sendump")) checkSenoneDump(*file, definition, gaussians);
  if (const auto file = inAcoustic("mixture_weights")) {
    checkMixtureWeights(*file, definition, gaussians);
  }
  if (const auto file = inAcoustic("transition_matrices")) checkTransitions(*file, definition);
  if (const auto file = inAcoustic("feature_transform")) checkTransform(*file);
  if (const auto file = inAcoustic("feat.params")) checkFeatureSettings(*file);
  // Text, which the library parses with checks of its own.
  for (const char* name : {"noisedict", "senmgau"}) inAcoustic(name);
  open(dictionary);
  if (const auto file = open(language)) checkTrieLanguageModel(*file);
}

// ---- the library's reads ------------------------------------------------------

// A stream over a checked file: its own position, its reads ending at the
// size the file had when it was checked, served from the bytes the check
// read where it read them whole.
struct Stream {
  std::shared_ptr<const PinnedFile> file;
  CheckedModel::OnChanged onChanged;
  std::shared_ptr<OpenStreams> open;
  std::uint64_t offset = 0;

  // The library reads on: the file is not what was checked.
  ssize_t changed(const std::string& what) const {
    if (onChanged) onChanged(file->label + " " + what);
    errno = EIO;
    return -1;
  }
};

ssize_t readStream(void* cookie, char* into, std::size_t n) {
  auto& stream = *static_cast<Stream*>(cookie);
  const PinnedFile& file = *stream.file;
  if (stream.offset >= file.size) {
    // A file of fixed size reads nothing past it.
    std::array<char, 8> past{};
    std::size_t got = 0;
    if (file.whole || !readAt(file.fd.fd, past.data(), past.size(), file.size, got) || got == 0) {
      return 0;
    }
    return stream.changed("changed while it was read: it grew past its " +
                          std::to_string(file.size) + " bytes");
  }
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, file.size - stream.offset));
  if (file.whole) {
    std::memcpy(into, file.whole->data() + stream.offset, n);
  } else {
    std::size_t got = 0;
    if (!readAt(file.fd.fd, into, n, stream.offset, got)) return -1;
    if (got < n) {
      return stream.changed("changed while it was read: it was cut to " +
                            std::to_string(stream.offset + got) + " of its " +
                            std::to_string(file.size) + " bytes");
    }
  }
  stream.offset += n;
  return static_cast<ssize_t>(n);
}

int seekStream(void* cookie, off64_t* offset, int whence) {
  auto& stream = *static_cast<Stream*>(cookie);
  std::int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<std::int64_t>(stream.offset);
  if (whence == SEEK_END) base = static_cast<std::int64_t>(stream.file->size);
  std::int64_t target = 0;
  if (__builtin_add_overflow(base, *offset, &target) || target < 0) {
    errno = EINVAL;
    return -1;
  }
  stream.offset = static_cast<std::uint64_t>(target);
  *offset = target;
  return 0;
}

int closeStream(void* cookie);

}  // namespace

struct OpenStreams {
  std::mutex mutex;
  std::set<Stream*> streams;
};

namespace {

int closeStream(void* cookie) {
  auto* stream = static_cast<Stream*>(cookie);
  {
    const std::lock_guard lock(stream->open->mutex);
    stream->open->streams.erase(stream);
  }
  delete stream;
  return 0;
}

// The language files a model folder may give the decoder, in the order it
// looks for them: the first one there is used.
constexpr struct {
  const char* name;
  bool isGrammar;
} kLanguageFiles[] = {{"language.lm.bin", false}, {"language.lm", false}, {"grammar.jsgf", true}};

// Which of a model folder's names the decoder is given, `there(name)` saying
// whether `name` is in the folder: the one rule of every way of looking.
struct ModelNames {
  const char* language = "grammar.jsgf";
  bool isGrammar = true;
  bool complete = false;
};
template <typename There>
ModelNames findModelNames(There there) {
  ModelNames names;
  for (const auto& kind : kLanguageFiles) {
    if (there(kind.name)) {
      names.language = kind.name;
      names.isGrammar = kind.isGrammar;
      names.complete = there("acoustic") && there("dictionary.dict");
      break;
    }
  }
  return names;
}

ModelFiles modelFiles(const fs::path& dir, const ModelNames& names) {
  return ModelFiles{dir / "acoustic", dir / "dictionary.dict", dir / names.language,
                    names.isGrammar, names.complete};
}

}  // namespace

ModelFiles findModelFiles(const fs::path& dir) {
  return modelFiles(dir, findModelNames([&dir](const char* name) {
                      std::error_code ec;
                      return fs::exists(dir / name, ec);
                    }));
}

bool hasModelFiles(std::string_view dir) {
  // One buffer, no path objects: this is all the status probe looks at.
  std::string path(dir);
  path += '/';
  const std::size_t folder = path.size();
  return findModelNames([&](const char* name) {
           path.resize(folder);
           path += name;
           struct stat info {};
           return ::stat(path.c_str(), &info) == 0;
         })
      .complete;
}

std::optional<std::string> findModelDamage(const fs::path& acoustic, const fs::path& dictionary,
                                           const fs::path& language) {
  const fs::path root = acoustic.parent_path();
  const auto place = [&root](const fs::path& path) {
    const fs::path relative = path.lexically_relative(root);
    return Place{AT_FDCWD, path.string(), path.string(),
                 relative.empty() || *relative.begin() == ".." ? path.string() : relative.string()};
  };
  Pins pins;
  try {
    checkModel(place(acoustic), place(dictionary), place(language), pins);
  } catch (const Damage& damage) {
    return damage.what;
  }
  return std::nullopt;
}

CheckedModel::CheckedModel(const fs::path& dir, OnChanged onChanged)
    : onChanged_(std::move(onChanged)), streams_(std::make_shared<OpenStreams>()) {
  // The folder once: whatever takes its place later (a new version swapped
  // in by a link) is not what this reads.
  Descriptor root;
  root.fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const auto names = findModelNames([&root](const char* name) {
    struct stat info {};
    return root.fd >= 0 && ::fstatat(root.fd, name, &info, 0) == 0;
  });
  files_ = modelFiles(dir, names);
  if (root.fd < 0) return;
  const auto place = [&root](const fs::path& path) {
    return Place{root.fd, path.filename().string(), path.string(), path.filename().string()};
  };
  try {
    checkModel(place(files_.acoustic), place(files_.dictionary), place(files_.language), pinned_);
  } catch (const Damage& damage) {
    damage_ = damage.what;
    pinned_.clear();
  }
}

CheckedModel::~CheckedModel() = default;

std::FILE* CheckedModel::open(const char* path, const char* mode) const {
  const auto found = pinned_.find(std::string_view(path));
  if (found == pinned_.end() || std::strpbrk(mode, "wa+") != nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  auto* stream = new Stream{found->second, onChanged_, streams_};
  std::FILE* opened = ::fopencookie(
      stream, "r", cookie_io_functions_t{readStream, nullptr, seekStream, closeStream});
  if (opened == nullptr) {
    delete stream;
    return nullptr;
  }
  const std::lock_guard lock(streams_->mutex);
  streams_->streams.insert(stream);
  return opened;
}

}  // namespace voice_input::linux_backend
