// The tool end to end on this machine: the real process, main queue, audio
// and recognizer, listening to the virtual microphone that the CTest fixture
// brings up (scripts/virtual-mic.sh), with a Russian phrase spoken into it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "events/vocabulary.h"
#include "platform/linux/testing/private_rig.h"
#include "platform/linux/testing/test_support.h"
#include "testing/child_process.h"
#include "testing/english_speech.h"
#include "testing/wire.h"

namespace voice_input::linux_backend {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::unique_ptr<Child> run(const char* binary, std::vector<std::string> arguments,
                           std::vector<std::string> environment = {}) {
  arguments.insert(arguments.begin(), binary);
  return std::make_unique<Child>(std::move(arguments), Sink::kPipe, nullptr,
                                 std::move(environment));
}

// The rig's folder, from the server address the fixture hands over
// ("unix:DIR/native"); empty, with a failure, when the fixture did not run.
std::string rigFolder(const char* variable) {
  const char* server = std::getenv(variable);
  if (server == nullptr || std::string_view(server).substr(0, 5) != "unix:") {
    ADD_FAILURE() << variable << " is not set: the virtual microphone fixture did not run "
                  << "(run the tests with ctest; the rig needs pulseaudio and pulseaudio-utils)";
    return {};
  }
  return fs::path(std::string(server).substr(5)).parent_path().string();
}

// Runs a shell command; false, with its status in the failure, when it fails.
bool shell(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status != 0) ADD_FAILURE() << command << ": status " << status;
  return status == 0;
}

// A WAV file of `phrase` spoken by espeak-ng in Russian, or in `english` by
// festival's HTS voice, which the large model hears well.
class SpokenPhrase {
 public:
  explicit SpokenPhrase(const std::string& phrase, bool english = false) {
    path_ = (fs::temp_directory_path() / ("voice-input-phrase-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(counter_++) + ".wav"))
                .string();
    shell(english ? festivalCommand(phrase, path_)
                  : "espeak-ng -v ru -w '" + path_ + "' '" + phrase + "'");
  }
  SpokenPhrase(const SpokenPhrase&) = delete;
  SpokenPhrase& operator=(const SpokenPhrase&) = delete;
  ~SpokenPhrase() { fs::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

// Russian words, single spaces between them: letters of the basic Cyrillic
// block only (U+0410 to U+044F and U+0401, U+0451, all two bytes in UTF-8).
bool isRussianWords(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte == ' ') {
      if (s[i + 1] == ' ') return false;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    const auto next = static_cast<unsigned char>(s[i + 1]);
    const bool letter = (byte == 0xD0 && (next == 0x81 || (next >= 0x90 && next <= 0xBF))) ||
                        (byte == 0xD1 && (next == 0x91 || (next >= 0x80 && next <= 0x8F)));
    if (!letter) return false;
    ++i;
  }
  return true;
}

std::string type(const std::string& line) {
  const auto json = nlohmann::json::parse(line, nullptr, false);
  return json.is_object() ? json.value("type", "") : "";
}
std::string text(const std::string& line) {
  return nlohmann::json::parse(line, nullptr, false).value("text", "");
}

// One of the test model's phrases.
constexpr const char* kPhrase = "сегодня хорошая погода";

TEST(EndToEnd, WithoutAModelTheProbeSaysUnavailableAndListeningEndsBeforeTheMicrophone) {
  const struct {
    std::vector<std::string> arguments;
    std::string line;
    int status;
  } cases[] = {
      {{"--status"},
       statusLine("authorized", recognition_mode::kUnavailable),
       exit_status::kSuccess},
      {{"--lang", "en", "--status"},
       statusLine("authorized", recognition_mode::kUnavailable),
       exit_status::kSuccess},
      {{},
       errorLine(error_code::kUnavailable, message::kNoRecognizerForLocale),
       exit_status::kFailure},
      {{"--verbose"},
       errorLine(error_code::kUnavailable, message::kNoRecognizerForLocale),
       exit_status::kFailure},
  };
  std::vector<std::unique_ptr<Child>> children;
  for (const auto& c : cases) children.push_back(run(VOICE_INPUT_WITHOUT_MODEL, c.arguments));
  for (std::size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(cases[i].arguments));
    Child& child = children[i]->finish();
    expectExit(child, cases[i].status);
    EXPECT_EQ(child.output(), cases[i].line + "\n");
  }
}

TEST(EndToEnd, WithTheTestModelTheProbeSaysOnDevice) {
  const auto child = run(VOICE_INPUT_WITH_TEST_MODEL, {"--status"});
  child->finish();
  expectExit(*child, exit_status::kSuccess);
  EXPECT_EQ(child->output(), statusLine("authorized", recognition_mode::kOnDevice) + "\n");
}

TEST(EndToEnd, WithoutASoundServerTheMicrophoneGivesNoStream) {
  // A socket nobody listens on; the tool must not start a server of its own.
  const auto child =
      run(VOICE_INPUT_WITH_TEST_MODEL, {}, {"PULSE_SERVER=unix:/nonexistent/voice-input/native"});
  child->finish();
  expectExit(*child, exit_status::kFailure);
  EXPECT_EQ(child->output(),
            errorLine(error_code::kMicrophone, message::kNoMicrophoneStream) + "\n");
}

// A phrase spoken after "ready" comes back as growing partials and one final
// line with the phrase, on sources of either shape.
TEST(EndToEnd, APhraseSpokenAfterReadyEndsWithItsTextAfterTheSilence) {
  const char* const rigs[] = {"VOICE_INPUT_TEST_PULSE_SERVER", "VOICE_INPUT_TEST_PULSE_SERVER_16K"};
  const std::string phrase = kPhrase;
  const SpokenPhrase spoken(phrase);
  for (const char* rig : rigs) {
    SCOPED_TRACE(rig);
    const std::string folder = rigFolder(rig);
    if (folder.empty()) continue;
    auto child = run(VOICE_INPUT_WITH_TEST_MODEL, {}, {"PULSE_SERVER=unix:" + folder + "/native"});
    const auto limit = Clock::now() + kHang;
    const auto first = child->readLine(limit);
    ASSERT_EQ(first, readyLine());
    // In the background: the lines must be read as they come, while the
    // phrase plays.
    ASSERT_TRUE(shell("bash '" VOICE_INPUT_SOURCE_DIR "/scripts/virtual-mic.sh' play '" + folder +
                      "' '" + spoken.path() + "' &"));

    std::vector<std::string> partials;
    std::optional<std::string> last;
    Clock::time_point lastPartialAt{};
    Clock::time_point endAt{};
    while (auto line = child->readLine(limit)) {
      if (type(*line) == "partial") {
        partials.push_back(text(*line));
        lastPartialAt = Clock::now();
      }
      last = line;
      endAt = Clock::now();
    }
    child->finish();
    expectExit(*child, exit_status::kSuccess);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, finalLine(phrase));
    ASSERT_FALSE(partials.empty());
    EXPECT_EQ(partials.back(), phrase);
    for (const std::string& partial : partials) EXPECT_TRUE(isRussianWords(partial)) << partial;
    // The silence rule, not the deadline, ended it.
    EXPECT_GE(endAt - lastPartialAt, 850ms);
    EXPECT_LT(endAt - lastPartialAt, 10s);
  }
}

// The stand-in for a real model (a 134,000-word dictionary, a trigram
// model), loading while the sentence already plays: the final has its words,
// but for the model's own slips (about 4 % of words, bench/README.md).
TEST(EndToEnd, WithALargeModelASentenceSpokenAtReadyEndsWithItsWords) {
  const std::string folder = rigFolder("VOICE_INPUT_TEST_PULSE_SERVER");
  if (folder.empty()) return;
  const std::string sentence = "please send the quarterly report to the finance team before friday";
  const SpokenPhrase spoken(sentence, /*english=*/true);
  auto child = run(VOICE_INPUT_WITH_LARGE_MODEL, {}, {"PULSE_SERVER=unix:" + folder + "/native"});
  const auto limit = Clock::now() + kHang;
  ASSERT_EQ(child->readLine(limit), readyLine());
  ASSERT_TRUE(shell("bash '" VOICE_INPUT_SOURCE_DIR "/scripts/virtual-mic.sh' play '" + folder +
                    "' '" + spoken.path() + "' &"));
  std::optional<std::string> last;
  while (auto line = child->readLine(limit)) last = line;
  child->finish();
  expectExit(*child, exit_status::kSuccess);
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(type(*last), "final") << *last;
  EXPECT_LE(wordErrors(sentence, text(*last)), 1U) << *last;
}

TEST(EndToEnd, SilenceAloneEndsWithNoSpeechAtTheDeadline) {
  const std::string folder = rigFolder("VOICE_INPUT_TEST_PULSE_SERVER");
  if (folder.empty()) return;
  auto child = run(VOICE_INPUT_WITH_TEST_MODEL, {}, {"PULSE_SERVER=unix:" + folder + "/native"});
  const auto started = Clock::now();
  child->finish(60s);
  const auto took = Clock::now() - started;
  expectExit(*child, exit_status::kFailure);
  EXPECT_EQ(child->output(),
            readyLine() + "\n" + errorLine(error_code::kNoSpeech, message::kNoSpeech) + "\n");
  EXPECT_GE(took, 29s);
}

// A damaged model ends the session with the recognition error right after
// "ready", the damage named, whether the check finds it before the library
// reads the file or the library's own check does (its exit caught and the
// decoding thread parked); where the tool used to crash, exit with the
// library's status, or listen with a decoder that hears nothing.
TEST(EndToEnd, ADamagedModelEndsWithTheRecognitionErrorThatNamesIt) {
  const std::string folder = rigFolder("VOICE_INPUT_TEST_PULSE_SERVER");
  if (folder.empty()) return;
  const struct {
    const char* name;
    std::function<void(const test::ModelCopy&)> damage;
    const char* says;
  } cases[] = {
      {"mdef cut in half",
       [](const test::ModelCopy& m) {
         test::cutTo(m / "acoustic/mdef", fs::file_size(m / "acoustic/mdef") / 2);
       },
       "acoustic/mdef is cut short"},
      {"the means' values scrambled",
       [](const test::ModelCopy& m) { test::scramble(m / "acoustic/means", 100); },
       "acoustic/means: Checksum error"},
      // Each of these crashed the tool, or ended it before "ready" or at its
      // deadline, before the check saw it.
      {"random bytes in mdef's tables",
       [](const test::ModelCopy& m) { test::sprinkleMdefTables(m / "acoustic/mdef", 16, 1); },
       "acoustic/mdef has a damaged table"},
      {"feat.params with no cepstra",
       [](const test::ModelCopy& m) {
         std::vector<char> bytes = test::readAll(m / "acoustic/feat.params");
         const std::string line = "-ncep 0\n";
         bytes.insert(bytes.end(), line.begin(), line.end());
         test::writeAll(m / "acoustic/feat.params", bytes);
       },
       "acoustic/feat.params has a setting the decoder does not take: -ncep '0'"},
      {"a FIFO as the dictionary",
       [](const test::ModelCopy& m) { test::replaceWithFifo(m / "dictionary.dict"); },
       "dictionary.dict is not a regular file: it is a FIFO"},
      {"a folder as the dictionary",
       [](const test::ModelCopy& m) {
         fs::remove(m / "dictionary.dict");
         fs::create_directory(m / "dictionary.dict");
       },
       "dictionary.dict is not a regular file: it is a folder"},
      {"a device as the grammar",
       [](const test::ModelCopy& m) { test::replaceWithLink(m / "grammar.jsgf", "/dev/zero"); },
       "grammar.jsgf is not a regular file: it is a device"},
      {"a dictionary that reads without end",
       [](const test::ModelCopy& m) {
         test::replaceWithLink(m / "dictionary.dict", "/proc/self/pagemap");
       },
       "dictionary.dict does not end at its size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder that voice-input-with-damaged-model was linked with.
    const test::ModelCopy model(fs::path(VOICE_INPUT_TEST_MODEL_ROOT) / "ru-RU",
                                fs::path(VOICE_INPUT_DAMAGED_MODEL_ROOT) / "ru-RU");
    c.damage(model);
    auto child =
        run(VOICE_INPUT_WITH_DAMAGED_MODEL, {}, {"PULSE_SERVER=unix:" + folder + "/native"});
    child->finish();
    expectExit(*child, exit_status::kFailure);
    const std::vector<std::string> lines = child->lines();
    ASSERT_EQ(lines.size(), 2U) << child->output();
    EXPECT_EQ(lines[0], readyLine());
    const auto error = nlohmann::json::parse(lines[1], nullptr, false);
    EXPECT_EQ(error.value("type", ""), "error");
    EXPECT_EQ(error.value("code", ""), error_code::kRecognition);
    const std::string message = error.value("message", "");
    EXPECT_EQ(
        message.rfind("Could not load the speech model in '" + model.dir().string() + "': ", 0), 0U)
        << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
  }
}

// The session's end as a host reads it: its terminal line, and whether the
// tool ended by itself with `status`.
void expectOneTerminalLine(Child& child, const std::vector<int>& statuses) {
  const std::vector<std::string> lines = child.lines();
  ASSERT_FALSE(lines.empty()) << child.output();
  EXPECT_EQ(lines.front(), readyLine());
  std::size_t terminal = 0;
  for (const std::string& line : lines) {
    if (type(line) == "final" || type(line) == "error") ++terminal;
  }
  EXPECT_EQ(terminal, 1U) << child.output();
  EXPECT_TRUE(type(lines.back()) == "final" || type(lines.back()) == "error") << child.output();
  ASSERT_TRUE(WIFEXITED(child.status())) << "ended by signal " << WTERMSIG(child.status());
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), WEXITSTATUS(child.status())),
            statuses.end())
      << WEXITSTATUS(child.status());
  EXPECT_EQ(child.errors(), "");
}

// A damage no check sees: random bytes in the tables of the large model's
// language model (the seed crashed the search offline), while the user
// speaks. The decoder's fault is trapped: one terminal line, what was heard
// or the recognition error.
TEST(EndToEnd, ALanguageModelDamagedPastTheChecksStillEndsWithOneLine) {
  const std::string folder = rigFolder("VOICE_INPUT_TEST_PULSE_SERVER");
  if (folder.empty()) return;
  const test::ModelCopy model(fs::path(VOICE_INPUT_LARGE_MODEL_ROOT) / "ru-RU",
                              fs::path(VOICE_INPUT_DAMAGED_MODEL_ROOT) / "ru-RU");
  test::scrambleBlock(model / "language.lm.bin", 4096, 7);
  // Two sentences in espeak-ng's voice: before faults were trapped, the tool
  // died by SIGSEGV on every run.
  const fs::path wav = fs::path(VOICE_INPUT_DAMAGED_MODEL_ROOT) / "speech.wav";
  ASSERT_TRUE(shell("espeak-ng -v en-us -w '" + wav.string() +
                    "' 'please send the quarterly report to the finance team before friday. the "
                    "weather forecast says it will rain tomorrow afternoon.'"));
  Child child({VOICE_INPUT_WITH_DAMAGED_MODEL}, Sink::kPipe, nullptr,
              {"PULSE_SERVER=unix:" + folder + "/native"});
  ASSERT_EQ(child.readLine(Clock::now() + kHang), readyLine());
  ASSERT_TRUE(shell("bash '" VOICE_INPUT_SOURCE_DIR "/scripts/virtual-mic.sh' play '" + folder +
                    "' '" + wav.string() + "'"));
  child.finish(std::chrono::seconds(45));
  fs::remove(wav);
  expectOneTerminalLine(child, {exit_status::kSuccess, exit_status::kFailure});
}

// As a package upgrade replaces a model: a good mdef and one cut in half
// renamed into place over and over while sessions start. Each session loads
// the mdef it checked: the cut one ends with the recognition error, the good
// one listens until the host's SIGTERM.
TEST(EndToEnd, AModelFileSwappedWhileSessionsStartNeverKillsTheTool) {
  const std::string folder = rigFolder("VOICE_INPUT_TEST_PULSE_SERVER");
  if (folder.empty()) return;
  const test::ModelCopy model(fs::path(VOICE_INPUT_TEST_MODEL_ROOT) / "ru-RU",
                              fs::path(VOICE_INPUT_DAMAGED_MODEL_ROOT) / "ru-RU");
  const fs::path mdef = model / "acoustic/mdef";
  fs::copy_file(mdef, model / "good");
  fs::copy_file(mdef, model / "cut");
  test::cutTo(model / "cut", fs::file_size(mdef) / 2);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (unsigned i = 0; !done.load(); ++i) {
      std::error_code ec;
      fs::remove(model / "next", ec);
      fs::create_hard_link(model / (i % 2 == 0 ? "cut" : "good"), model / "next", ec);
      fs::rename(model / "next", mdef, ec);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int session = 0; session < 6; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    Child child({"/bin/sh", "-c", R"(echo $$ && exec "$0")", VOICE_INPUT_WITH_DAMAGED_MODEL},
                Sink::kPipe, nullptr, {"PULSE_SERVER=unix:" + folder + "/native"});
    const auto id = child.readLine(Clock::now() + kHang);
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(child.readLine(Clock::now() + kHang), readyLine());
    // The test model loads in well under this.
    const auto error = child.readLine(Clock::now() + 700ms);
    if (!error) ::kill(static_cast<pid_t>(std::stol(*id)), SIGTERM);
    child.finish();
    std::vector<std::string> lines = child.lines();
    ASSERT_GE(lines.size(), 3U) << child.output();
    ASSERT_TRUE(WIFEXITED(child.status())) << "ended by signal " << WTERMSIG(child.status());
    expectExit(child, exit_status::kFailure);
    const auto last = nlohmann::json::parse(lines.back(), nullptr, false);
    EXPECT_EQ(lines.size(), 3U) << child.output();
    EXPECT_TRUE(last.value("code", "") == error_code::kRecognition ||
                last.value("code", "") == error_code::kNoSpeech)
        << lines.back();
  }
  done.store(true);
  swapper.join();
}

// A host's SIGTERM ends the listening at once, as silence would: with what
// was heard, or with no-speech when nothing was.
TEST(EndToEnd, SigtermEndsListeningWithWhatWasHeard) {
  const std::string folder = rigFolder("VOICE_INPUT_TEST_PULSE_SERVER");
  if (folder.empty()) return;
  const SpokenPhrase spoken(kPhrase);
  for (const bool speak : {false, true}) {
    SCOPED_TRACE(speak ? "after a partial" : "right after ready");
    // Through a shell that prints its process id and then becomes the tool.
    Child child({"/bin/sh", "-c", R"(echo $$ && exec "$0")", VOICE_INPUT_WITH_TEST_MODEL},
                Sink::kPipe, nullptr, {"PULSE_SERVER=unix:" + folder + "/native"});
    const auto limit = Clock::now() + kHang;
    const auto id = child.readLine(limit);
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(child.readLine(limit), readyLine());
    std::vector<std::string> lines{readyLine()};
    if (speak) {
      ASSERT_TRUE(shell("bash '" VOICE_INPUT_SOURCE_DIR "/scripts/virtual-mic.sh' play '" + folder +
                        "' '" + spoken.path() + "' &"));
      const auto partial = child.readLine(limit);
      ASSERT_TRUE(partial.has_value());
      ASSERT_EQ(type(*partial), "partial");
      lines.push_back(*partial);
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(*id)), SIGTERM), 0);
    while (auto line = child.readLine(limit)) lines.push_back(*line);
    child.finish();

    if (!speak) {
      expectExit(child, exit_status::kFailure);
      EXPECT_EQ(lines, (std::vector<std::string>{
                           readyLine(), errorLine(error_code::kNoSpeech, message::kNoSpeech)}));
      continue;
    }
    expectExit(child, exit_status::kSuccess);
    // More partials may have come before the signal was handled; the last
    // one is the answer, and the phrase was not heard to its end.
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(lines.back(), finalLine(text(lines[lines.size() - 2])));
    EXPECT_TRUE(isRussianWords(text(lines.back()))) << lines.back();
  }
}

// The tool stopped (SIGSTOP) at its first partial and continued 1.5 s later,
// while the phrase played on: its overdue silence item must not end the
// session before the audio that waited meanwhile is decoded.
TEST(EndToEnd, AToolStoppedAtItsFirstPartialHearsThePhraseToItsEnd) {
  const std::string folder = rigFolder("VOICE_INPUT_TEST_PULSE_SERVER");
  if (folder.empty()) return;
  const SpokenPhrase spoken(kPhrase);
  Child child({"/bin/sh", "-c", R"(echo $$ && exec "$0")", VOICE_INPUT_WITH_TEST_MODEL},
              Sink::kPipe, nullptr, {"PULSE_SERVER=unix:" + folder + "/native"});
  const auto limit = Clock::now() + kHang;
  const auto id = child.readLine(limit);
  ASSERT_TRUE(id.has_value());
  const auto pid = static_cast<pid_t>(std::stol(*id));
  ASSERT_EQ(child.readLine(limit), readyLine());
  ASSERT_TRUE(shell("bash '" VOICE_INPUT_SOURCE_DIR "/scripts/virtual-mic.sh' play '" + folder +
                    "' '" + spoken.path() + "' &"));
  const auto partial = child.readLine(limit);
  ASSERT_TRUE(partial.has_value());
  ASSERT_EQ(type(*partial), "partial");
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  std::optional<std::string> last;
  while (auto line = child.readLine(limit)) last = line;
  child.finish();
  expectExit(child, exit_status::kSuccess);
  EXPECT_EQ(last, finalLine(kPhrase));
}

// The record stream ended by the server before anything was heard, as a
// Bluetooth headset's profile switch does on macOS: the tool listens again,
// on a new stream (and, here, a model loaded again), and the phrase said
// afterwards ends as a final. No second "ready".
TEST(EndToEnd, CaptureEndedBeforeSpeechListensAgainAndHearsThePhrase) {
  PrivateRig rig;
  ASSERT_TRUE(rig.up());
  const SpokenPhrase spoken(kPhrase);
  Child child({VOICE_INPUT_WITH_TEST_MODEL}, Sink::kPipe, nullptr, {"PULSE_SERVER=" + rig.server()});
  const auto limit = Clock::now() + kHang;
  ASSERT_EQ(child.readLine(limit), readyLine());
  ASSERT_TRUE(rig.killCapture());
  // The new stream is up well within this; the phrase is then all heard.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(rig.play(spoken.path()));
  std::vector<std::string> lines;
  while (auto line = child.readLine(limit)) lines.push_back(*line);
  child.finish();
  expectExit(child, exit_status::kSuccess);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), finalLine(kPhrase));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), readyLine()), 0) << "a second ready";
}

// A sound server that stalls once the stream runs (stopped with SIGSTOP, its
// connections open and unanswered): no buffer for 2 s is capture that
// stopped. Nothing was heard, so the tool listens again, which the stalled
// server cannot answer either: the microphone error, not no-speech at 30 s.
TEST(EndToEnd, ASoundServerThatStallsEndsWithTheMicrophoneErrorNotNoSpeech) {
  PrivateRig rig;
  ASSERT_TRUE(rig.up());
  Child child({VOICE_INPUT_WITH_TEST_MODEL}, Sink::kPipe, nullptr, {"PULSE_SERVER=" + rig.server()});
  const auto limit = Clock::now() + kHang;
  ASSERT_EQ(child.readLine(limit), readyLine());
  std::this_thread::sleep_for(300ms);  // buffers have come
  rig.pauseServer();
  std::vector<std::string> lines;
  while (auto line = child.readLine(limit)) lines.push_back(*line);
  rig.resumeServer();
  child.finish();
  expectExit(child, exit_status::kFailure);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(type(lines[0]), "error");
  EXPECT_EQ(nlohmann::json::parse(lines[0]).value("code", ""), error_code::kMicrophone);
}

// The sound server dying mid-session: the tool says so at once instead of
// listening to nothing until its deadline.
TEST(EndToEnd, ASoundServerThatDiesWhileListeningEndsWithTheMicrophoneErrorAtOnce) {
  PrivateRig rig;
  ASSERT_TRUE(rig.up());
  Child child({VOICE_INPUT_WITH_TEST_MODEL}, Sink::kPipe, nullptr,
              {"PULSE_SERVER=" + rig.server()});
  const auto limit = Clock::now() + kHang;
  ASSERT_EQ(child.readLine(limit), readyLine());
  rig.killServer();
  std::vector<std::string> lines;
  while (auto line = child.readLine(limit)) lines.push_back(*line);
  child.finish();
  // The deadline would have said "no-speech".
  expectExit(child, exit_status::kFailure);
  EXPECT_EQ(lines, std::vector<std::string>{
                       errorLine(error_code::kMicrophone, message::kNoMicrophoneStream)});
}

}  // namespace
}  // namespace voice_input::linux_backend
