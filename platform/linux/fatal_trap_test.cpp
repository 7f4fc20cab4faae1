// The decoder libraries' own fatal paths, taken on a thread with a trap set:
// a fatal error, an allocation that fails, an assertion that fails. Each is
// reported with what went wrong and the thread goes no further; without a
// trap the process ends as the library meant.
#include "platform/linux/fatal_trap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sphinxbase/bio.h>
#include <sphinxbase/ckd_alloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/sphinx_log.h"
#include "platform/linux/testing/test_support.h"

namespace voice_input::linux_backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file of 32-bit words, removed with this.
class WordFile {
 public:
  explicit WordFile(const std::vector<std::uint32_t>& words)
      : path_(fs::temp_directory_path() / ("voice-input-fatal-trap-" + std::to_string(::getpid()) +
                                           "-" + std::to_string(counter_++))) {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    std::fwrite(words.data(), sizeof(std::uint32_t), words.size(), file);
    std::fclose(file);
  }
  WordFile(const WordFile&) = delete;
  WordFile& operator=(const WordFile&) = delete;
  ~WordFile() { fs::remove(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Deeper until the stack runs out, long before the limit, which no stack
// holds.
volatile int deepest = 1 << 30;
// NOLINTNEXTLINE(misc-no-recursion)
int recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth >= deepest) return frame[0];
  return recurse(depth + 1) + frame[0];
}

// Runs `call` on a thread of its own with a trap set, and returns what the
// trap reported (none within 20 s, or when the thread went on past `call`).
// A parked thread never ends: it is left behind.
std::optional<LibraryFatal> trapped(std::function<void()> call) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<LibraryFatal> reported;
    bool returned = false;
  };
  silenceLibraryLogs();
  const auto shared = std::make_shared<Shared>();
  std::thread([shared, call = std::move(call)] {
    {
      const FatalTrap trap([&shared](const LibraryFatal& fatal) {
        const std::lock_guard lock(shared->mutex);
        shared->reported = fatal;
        shared->changed.notify_all();
      });
      call();
    }
    const std::lock_guard lock(shared->mutex);
    shared->returned = true;
    shared->changed.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  shared->changed.wait_for(lock, 20s, [&] { return shared->reported || shared->returned; });
  EXPECT_FALSE(shared->returned) << "the thread went on past the fatal path";
  return shared->reported;
}

TEST(FatalTrap, AFatalErrorIsReportedWithTheFileOpenedLast) {
  // A checksum that is not the one computed.
  const WordFile file({0x12345678});
  const auto fatal = trapped([&file] {
    std::FILE* opened = std::fopen(file.path().c_str(), "rb");
    bio_verify_chksum(opened, 0, 0x9abcdef0);
  });
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->reason, "Checksum error; file-checksum 12345678, computed 9abcdef0");
  EXPECT_EQ(fatal->lastFileOpened, file.path().string());
}

TEST(FatalTrap, AFailedAllocationIsReportedAsOutOfMemory) {
  if (test::kSanitized)
    GTEST_SKIP() << "the sanitizers' allocators end the process on a failed allocation";
  const WordFile file({0});
  const auto fatal = trapped([&file] {
    std::fclose(std::fopen(file.path().c_str(), "rb"));
    ckd_malloc(std::numeric_limits<std::size_t>::max() / 2);
  });
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->reason, "out of memory");
  EXPECT_EQ(fatal->lastFileOpened, "") << "an open file says nothing about memory";
}

TEST(FatalTrap, AFailedAssertionIsReportedWithItsCondition) {
  // A 2 x 2 array whose data holds 3 values.
  const WordFile file({2, 2, 3, 0, 0, 0});
  const auto fatal = trapped([&file] {
    std::FILE* opened = std::fopen(file.path().c_str(), "rb");
    void** array = nullptr;
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    bio_fread_2d(&array, sizeof(float), &rows, &columns, opened, 0, nullptr);
  });
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->reason.rfind("internal check 'n == l_d1*l_d2' failed (bio.c, line ", 0), 0U)
      << fatal->reason;
}

// The faults the decoder library may take on damage no check sees, on a
// thread with a trap: each is reported with its signal, and the thread is
// parked in the handler, on the trap's own stack.
TEST(FatalTrap, AFaultIsReportedWithItsSignal) {
  FatalTrap::prepare();
  const long page = ::sysconf(_SC_PAGESIZE);
  const WordFile mappedFile(std::vector<std::uint32_t>(static_cast<std::size_t>(page) / 4));
  const struct {
    const char* name;
    std::function<void()> fault;
    const char* says;
  } cases[] = {
      {"memory it may not touch",
       [page] {
         void* none = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         static_cast<volatile char*>(none)[0] = 1;
       },
       "SIGSEGV"},
      {"a mapped file cut short",
       [page, &mappedFile] {
         const int fd = ::open(mappedFile.path().c_str(), O_RDWR | O_CLOEXEC);
         void* mapped =
             ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
         ::ftruncate(fd, 0);
         static_cast<volatile const char*>(mapped)[0];
       },
       "SIGBUS"},
      {"an arithmetic fault", [] { ::raise(SIGFPE); }, "SIGFPE"},
      {"a stack that overflowed", [] { recurse(0); }, "SIGSEGV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fatal = trapped(c.fault);
    ASSERT_TRUE(fatal);
    EXPECT_NE(fatal->reason.find(std::string("the decoder library crashed (") + c.says),
              std::string::npos)
        << fatal->reason;
  }
}

TEST(FatalTrap, AFaultWithoutATrapEndsTheProcessAsItWould) {
  if (test::kSanitized) GTEST_SKIP() << "the sanitizers report faults and exit themselves";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FatalTrap::prepare();
  EXPECT_EXIT(
      {
        void* none = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        static_cast<volatile char*>(none)[0] = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(::raise(SIGFPE), ::testing::KilledBySignal(SIGFPE), "");
}

TEST(FatalTrap, WithoutATrapTheLibraryEndsTheProcessAsItMeant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const WordFile file({0x12345678});
  EXPECT_EXIT(bio_verify_chksum(std::fopen(file.path().c_str(), "rb"), 0, 0),
              ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace voice_input::linux_backend
