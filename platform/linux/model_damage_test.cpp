// Models damaged at random, by seeds fixed here, each loaded for one task in
// a process of its own (voice-input-decode-once), fed the same speech: the
// damage no check sees at a bearable cost must end the task with an error
// (fatal_trap.h), never the process with a signal, and every other damage
// with an error that names it. Four kinds: random bytes in mdef's tables, in
// a binary language model's n-gram tables, a value of feat.params replaced,
// and files or the whole folder swapped while tasks load.
//
// CI runs a few seeds of each; VOICE_INPUT_DAMAGE_RUNS=200 runs 200 of each
// (bench/README.md).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/testing/test_support.h"
#include "testing/child_process.h"

namespace voice_input::linux_backend {
namespace {

namespace fs = std::filesystem;
using namespace test;

const fs::path kModel = fs::path(VOICE_INPUT_TEST_MODEL_ROOT) / "ru-RU";
const fs::path kLargeModel = fs::path(VOICE_INPUT_LARGE_MODEL_ROOT) / "ru-RU";

// The seeds of a kind: `ci`, or 1 to VOICE_INPUT_DAMAGE_RUNS when it is set.
std::vector<unsigned> seeds(std::vector<unsigned> ci) {
  const char* runs = std::getenv("VOICE_INPUT_DAMAGE_RUNS");  // NOLINT(concurrency-mt-unsafe)
  if (runs == nullptr) return ci;
  std::vector<unsigned> all(std::strtoul(runs, nullptr, 10));
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned>(i + 1);
  return all;
}

fs::path scratch(const std::string& what) {
  return fs::temp_directory_path() /
         ("voice-input-damage-" + what + "-" + std::to_string(getpid()));
}

// English speech, 16 kHz mono 16-bit, in a file removed with this.
class SpeechFile {
 public:
  explicit SpeechFile(const std::string& text)
      : path_(scratch("speech-" + std::to_string(count_++))) {
    const std::string wav = path_.string() + ".wav";
    const std::string command = "espeak-ng -v en-us -w '" + wav + "' '" + text + "' && sox '" +
                                wav + "' -t raw -r 16000 -c 1 -e signed -b 16 '" + path_.string() +
                                "'";
    if (std::system(command.c_str()) != 0) {  // NOLINT(concurrency-mt-unsafe)
      ADD_FAILURE() << "espeak-ng and sox (Debian packages) are needed: " << command;
    }
    fs::remove(wav);
  }
  SpeechFile(const SpeechFile&) = delete;
  SpeechFile& operator=(const SpeechFile&) = delete;
  ~SpeechFile() { fs::remove(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int count_ = 0;
  fs::path path_;
};

// How a run ended, for the failure message.
std::string describe(const Child& child) {
  const int status = child.status();
  if (child.hung()) return "hung";
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status)) + ": " + child.output();
}

// One task on `model`, fed the speech: it ends (an error or a final), and so
// does its process, by itself.
void expectTaskEnds(const fs::path& model, const SpeechFile* speech) {
  std::vector<std::string> arguments{VOICE_INPUT_DECODE_ONCE, model.string()};
  if (speech != nullptr) arguments.push_back(speech->path().string());
  Child child(arguments, Sink::kPipe);
  child.finish(std::chrono::seconds(90));
  const std::string output = child.output();
  EXPECT_TRUE(!child.hung() && WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0 &&
              (output.rfind("final: ", 0) == 0 || output.rfind("error: ", 0) == 0))
      << describe(child);
}

struct Kind {
  const char* name;
  const fs::path& model;
  const SpeechFile& speech;
  std::vector<unsigned> ciSeeds;
  std::function<void(const ModelCopy&, unsigned seed)> damage;
};

TEST(RandomModelDamage, NoSeedEndsTheProcessOrLeavesTheTaskWithoutAnEnd) {
  const SpeechFile phrase("the weather is nice today and we will walk to the station");
  // Long enough for the search to look up n-grams in most of the tables.
  const SpeechFile sentences(
      "please send the quarterly report to the finance team before friday. the weather "
      "forecast says it will rain tomorrow afternoon. we should schedule a meeting with the new "
      "customers next week. turn off the lights in the kitchen and lock the front door. my "
      "sister bought a small house near the river last summer. the train to boston leaves from "
      "the central station at nine.");
  const Kind kinds[] = {
      {"random bytes in mdef's tables",
       kModel,
       phrase,
       {1, 2, 3, 4},
       [](const ModelCopy& m, unsigned seed) {
         // 1, 16, 256 or 4096 bytes.
         sprinkleMdefTables(m / "acoustic/mdef", std::size_t{1} << (4 * (seed % 4)), seed);
       }},
      {"a value of feat.params replaced",
       kModel,
       phrase,
       {1, 2, 3, 4},
       [](const ModelCopy& m, unsigned seed) {
         replaceFeatureValue(m / "acoustic/feat.params", seed);
       }},
      // Seed 7 crashed the search, before faults were trapped.
      {"random bytes in the language model's tables",
       kLargeModel,
       sentences,
       {7},
       [](const ModelCopy& m, unsigned seed) {
         scrambleBlock(m / "language.lm.bin", seed % 2 == 0 ? 16 : 4096, seed);
       }},
  };
  for (const Kind& kind : kinds) {
    for (const unsigned seed : seeds(kind.ciSeeds)) {
      SCOPED_TRACE(std::string(kind.name) + ", seed " + std::to_string(seed));
      const ModelCopy model(kind.model, scratch("model"));
      kind.damage(model, seed);
      expectTaskEnds(model.dir(), &kind.speech);
    }
  }
}

// As a package upgrade replaces a model: a good mdef and one cut in half
// renamed into place over and over, and the whole folder swapped by a link,
// while tasks load. Each loads what it checked: the good model, or the half
// mdef refused.
TEST(RandomModelDamage, FilesAndFoldersSwappedWhileTasksLoadNeverEndTheProcess) {
  const ModelCopy good(kModel, scratch("good"));
  const ModelCopy cut(kModel, scratch("cut"));
  cutTo(cut / "acoustic/mdef", fs::file_size(cut / "acoustic/mdef") / 2);
  fs::copy_file(good / "acoustic/mdef", good / "acoustic/mdef.good");
  fs::copy_file(cut / "acoustic/mdef", good / "acoustic/mdef.cut");
  const fs::path link = scratch("link");
  fs::remove(link);
  fs::create_directory_symlink(good.dir(), link);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const fs::path mdef = good / "acoustic/mdef";
    const fs::path next = good / "acoustic/mdef.next";
    const fs::path nextLink = link.string() + ".next";
    for (unsigned i = 0; !done.load(); ++i) {
      std::error_code ec;
      fs::remove(next, ec);
      fs::create_hard_link(good / (i % 2 == 0 ? "acoustic/mdef.cut" : "acoustic/mdef.good"), next,
                           ec);
      fs::rename(next, mdef, ec);
      if (i % 3 == 0) {
        fs::remove(nextLink, ec);
        fs::create_directory_symlink(i % 2 == 0 ? cut.dir() : good.dir(), nextLink, ec);
        fs::rename(nextLink, link, ec);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (const unsigned run : seeds({1, 2, 3, 4, 5, 6, 7, 8})) {
    SCOPED_TRACE("run " + std::to_string(run));
    expectTaskEnds(link, nullptr);
  }
  done.store(true);
  swapper.join();
  fs::remove(link);
}

}  // namespace
}  // namespace voice_input::linux_backend
