// The PulseAudio engine against real servers: the two virtual microphones the
// CTest fixture keeps up (48 kHz stereo float, 16 kHz mono 16-bit), private
// ones a test brings up to kill, and none at all. Tests that need a fixture's
// rig say "VirtualMic" in their names; they fail, not skip, without it.
#include "platform/linux/pulse_audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/private_rig.h"
#include "platform/linux/pulse_library.h"
#include "testing/child_process.h"

namespace voice_input::linux_backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kScript = std::string(VOICE_INPUT_SOURCE_DIR) + "/scripts/virtual-mic.sh";

// The fixture rig's server address from `variable`, with a failure that says
// how to get one when it is missing or nothing listens there.
std::string rigServer(const char* variable) {
  const char* server = std::getenv(variable);
  if (server == nullptr || *server == '\0') {
    ADD_FAILURE() << variable
                  << " is not set: run this test through ctest, whose fixture brings the "
                     "virtual microphone up ("
                  << kScript << ")";
    return "unix:/nonexistent/native";
  }
  const std::string_view socket = std::string_view(server).substr(std::string_view("unix:").size());
  if (!fs::is_socket(socket)) {
    ADD_FAILURE() << variable << " names " << server << ", but no virtual microphone is up there ("
                  << kScript << " up)";
  }
  return server;
}

std::string rigDirectory(const std::string& server) {
  return fs::path(server.substr(std::string("unix:").size())).parent_path().string();
}

// Runs the rig script; its own message says what went wrong.
bool runScript(const std::string& arguments) {
  const std::string command = "bash '" + kScript + "' " + arguments + " >/dev/null";
  return std::system(command.c_str()) == 0;
}

// Standard error, caught for a scope.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() { release(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written since the capture began; ends the capture.
  std::string release() {
    if (saved_ < 0) return text_;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text_.append(buffer, n);
    std::fclose(file_);
    return text_;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

// What a tap saw, written on the engine's thread.
struct Captured {
  std::thread::id thread;
  PcmView view;
  AudioTime when;
  std::vector<float> samples;
};

// Every buffer a tap saw. Declared before the engine it listens to, so it
// outlives a tap still installed when a test ends.
class TapLog {
 public:
  TapBlock block() {
    return [this](const AudioBuffer& buffer, const AudioTime& when) {
      const PcmView view = buffer.pcm();
      Captured captured{std::this_thread::get_id(), view, when, {}};
      if (view.sampleType == SampleType::kFloat32 && view.planes.size() == 1) {
        const auto* first = static_cast<const float*>(view.planes[0]);
        captured.samples.assign(first,
                                first + std::size_t{view.frameLength} * view.format.channelCount);
      }
      std::lock_guard lock(mutex_);
      buffers_.push_back(std::move(captured));
      arrived_.notify_all();
    };
  }

  // Waits until `frames` frames have arrived; false after five seconds.
  bool waitForFrames(std::uint64_t frames) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 5s, [&] { return framesLocked() >= frames; });
  }

  std::vector<Captured> buffers() {
    std::lock_guard lock(mutex_);
    return buffers_;
  }

 private:
  std::uint64_t framesLocked() const {
    std::uint64_t frames = 0;
    for (const Captured& c : buffers_) frames += c.view.frameLength;
    return frames;
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Captured> buffers_;
};

std::unique_ptr<AudioEngine> engineAt(const std::string& server) {
  return makeAudio(PulseOptions{.server = server})->makeEngine();
}

// ---- the format --------------------------------------------------------------

struct RigCase {
  const char* variable;
  double sampleRate;
  std::uint32_t channelCount;
};

constexpr RigCase kRigs[] = {
    {"VOICE_INPUT_TEST_PULSE_SERVER", 48000, 2},
    {"VOICE_INPUT_TEST_PULSE_SERVER_16K", 16000, 1},
};

TEST(PulseAudioOnVirtualMic, FormatIsTheDefaultSourcesOwnRateAndChannels) {
  for (const RigCase& rig : kRigs) {
    SCOPED_TRACE(rig.variable);
    const auto engine = engineAt(rigServer(rig.variable));
    const AudioFormat format = engine->inputNode().outputFormat(0);
    EXPECT_EQ(format.sampleRate, rig.sampleRate);
    EXPECT_EQ(format.channelCount, rig.channelCount);
    EXPECT_FALSE(engine->isRunning()) << "reading the format starts nothing";
  }
}

TEST(PulseAudio, WithoutAServerASourceOrTheLibraryThereIsNoStreamAndNothingOnStderr) {
  const std::string dead = "unix:" + (fs::temp_directory_path() / "voice-input-no-server").string();
  // A server whose only sink, and so its monitor, the only source, is gone.
  PrivateRig sourceless;
  ASSERT_TRUE(sourceless.up());
  ASSERT_EQ(std::system(
                ("PULSE_SERVER='" + sourceless.server() + "' pactl unload-module module-null-sink")
                    .c_str()),
            0);
  std::string missingLibraryError;
  ASSERT_EQ(PulseLibrary::open("libpulse-missing.so.0", &missingLibraryError), nullptr);
  const PulseLibrary* pulse = PulseLibrary::open(kPulseLibraryName);
  ASSERT_NE(pulse, nullptr);
  const struct {
    const char* name;
    PulseOptions options;
    std::optional<std::string> startError;  // none: any
  } cases[] = {
      {"no server", {.server = dead}, pulse->pa_strerror(PA_ERR_CONNECTIONREFUSED)},
      {"no source", {.server = sourceless.server()}, std::nullopt},
      {"no library", {.library = "libpulse-missing.so.0", .server = dead}, missingLibraryError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture stderrCapture;
    const auto engine = makeAudio(c.options)->makeEngine();
    const AudioFormat format = engine->inputNode().outputFormat(0);
    EXPECT_EQ(format.sampleRate, 0);
    EXPECT_EQ(format.channelCount, 0U);
    const auto error = engine->start();
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->localizedDescription.empty());
    if (c.startError) {
      EXPECT_EQ(error->localizedDescription, *c.startError);
    }
    EXPECT_FALSE(engine->isRunning());
    engine->stop();
    EXPECT_EQ(stderrCapture.release(), "");
  }
}

// ---- capture -----------------------------------------------------------------

TEST(PulseAudioOnVirtualMic, BuffersComeWholeAndInOrderInTheReportedFormatOnTheEnginesThread) {
  for (const RigCase& rig : kRigs) {
    SCOPED_TRACE(rig.variable);
    StderrCapture stderrCapture;
    TapLog log;
    const auto engine = engineAt(rigServer(rig.variable));
    AudioInputNode& input = engine->inputNode();
    const AudioFormat format = input.outputFormat(0);
    ASSERT_GT(format.sampleRate, 0);
    ASSERT_EQ(input.installTap(0, 1024, format, log.block()), std::nullopt);
    engine->prepare();
    ASSERT_EQ(engine->start(), std::nullopt);
    EXPECT_TRUE(engine->isRunning());
    // A fifth of a second: several fragments of 1024 frames at either rate.
    EXPECT_TRUE(log.waitForFrames(static_cast<std::uint64_t>(format.sampleRate / 5)));
    input.removeTap(0);
    engine->stop();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(stderrCapture.release(), "");

    const auto buffers = log.buffers();
    std::int64_t expectedTime = 0;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      SCOPED_TRACE(i);
      const Captured& c = buffers[i];
      EXPECT_NE(c.thread, std::this_thread::get_id());
      EXPECT_EQ(c.view.format.sampleRate, format.sampleRate);
      EXPECT_EQ(c.view.format.channelCount, format.channelCount);
      EXPECT_EQ(c.view.sampleType, SampleType::kFloat32);
      EXPECT_TRUE(c.view.interleaved);
      EXPECT_EQ(c.view.planes.size(), 1U);
      EXPECT_GT(c.view.frameLength, 0U);
      // The rig loses nothing, so the buffers follow each other exactly.
      EXPECT_EQ(c.when.sampleTime, expectedTime);
      expectedTime = c.when.sampleTime + c.view.frameLength;
      for (const float sample : c.samples) ASSERT_TRUE(std::abs(sample) <= 1) << sample;
    }
  }
}

TEST(PulseAudioOnVirtualMic, WhatIsPlayedArrivesOnItsOwnChannel) {
  // A loud tone on the left, nothing on the right: a mixed or wrongly
  // interleaved stream shows on the right.
  const fs::path tone =
      fs::temp_directory_path() / ("voice-input-tone-" + std::to_string(::getpid()) + ".wav");
  const std::string make = "sox -q -n -r 48000 -c 2 -b 16 '" + tone.string() +
                           "' synth 0.3 sine 440 remix 1 0 >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const std::string server = rigServer("VOICE_INPUT_TEST_PULSE_SERVER");
  TapLog log;
  const auto engine = engineAt(server);
  AudioInputNode& input = engine->inputNode();
  const AudioFormat format = input.outputFormat(0);
  ASSERT_EQ(format.channelCount, 2U);
  ASSERT_EQ(input.installTap(0, 1024, format, log.block()), std::nullopt);
  ASSERT_EQ(engine->start(), std::nullopt);
  EXPECT_TRUE(runScript("play '" + rigDirectory(server) + "' '" + tone.string() + "'"));
  fs::remove(tone);
  input.removeTap(0);
  engine->stop();

  double left = 0;
  double right = 0;
  for (const Captured& c : log.buffers()) {
    for (std::size_t i = 0; i + 1 < c.samples.size(); i += 2) {
      left = std::max<double>(left, std::abs(c.samples[i]));
      right = std::max<double>(right, std::abs(c.samples[i + 1]));
    }
  }
  EXPECT_GT(left, 0.5);
  EXPECT_LT(right, 0.01);
}

TEST(PulseAudioOnVirtualMic, OnceRemoveTapReturnsTheBlockIsNeitherCalledNorKept) {
  const auto engine = engineAt(rigServer("VOICE_INPUT_TEST_PULSE_SERVER"));
  AudioInputNode& input = engine->inputNode();
  const AudioFormat format = input.outputFormat(0);
  ASSERT_GT(format.sampleRate, 0);
  ASSERT_EQ(engine->start(), std::nullopt);
  // Installed on a running engine, removed and installed again: each removal
  // must wait out a call in progress and let go of the block's state.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> removed{false};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    ASSERT_EQ(input.installTap(0, 1024, format,
                               [&, held = std::move(held)](const AudioBuffer&, const AudioTime&) {
                                 if (removed.load()) late.fetch_add(1);
                                 calls.fetch_add(1);
                                 std::this_thread::sleep_for(2ms);
                               }),
              std::nullopt);
    const auto limit = Clock::now() + 5s;
    while (calls.load() < 2 && Clock::now() < limit) std::this_thread::sleep_for(1ms);
    ASSERT_GE(calls.load(), 2);
    input.removeTap(0);
    removed = true;
    EXPECT_TRUE(watch.expired()) << "the engine still holds the block";
    std::this_thread::sleep_for(60ms);  // a few more fragments, with no tap
    EXPECT_EQ(late.load(), 0);
  }
  EXPECT_TRUE(engine->isRunning()) << "removing the tap does not stop capture";
  engine->stop();
}

TEST(PulseAudioOnVirtualMic, RunsWithoutATapAndStopsAndStartsAgain) {
  TapLog log;
  const auto engine = engineAt(rigServer("VOICE_INPUT_TEST_PULSE_SERVER"));
  AudioInputNode& input = engine->inputNode();
  const AudioFormat format = input.outputFormat(0);
  ASSERT_EQ(engine->start(), std::nullopt);
  EXPECT_EQ(engine->start(), std::nullopt) << "starting a running engine is harmless";
  EXPECT_TRUE(engine->isRunning());
  engine->stop();
  engine->stop();
  EXPECT_FALSE(engine->isRunning());

  ASSERT_EQ(input.installTap(0, 1024, format, log.block()), std::nullopt);
  EXPECT_NE(input.installTap(0, 1024, format, log.block()), std::nullopt)
      << "a second tap on the bus";
  ASSERT_EQ(engine->start(), std::nullopt);
  EXPECT_TRUE(log.waitForFrames(1024));
  ASSERT_FALSE(log.buffers().empty());
  EXPECT_EQ(log.buffers().front().when.sampleTime, 0) << "a new start counts anew";
  // Destroyed while running, with the tap still installed.
}

// ---- a server that goes away -------------------------------------------------

TEST(PulseAudio, AServerThatWentAwayFailsStartWithItsErrorAndEndsCapture) {
  PrivateRig rig;
  ASSERT_TRUE(rig.up());
  const PulseLibrary* pulse = PulseLibrary::open(kPulseLibraryName);
  ASSERT_NE(pulse, nullptr);
  StderrCapture stderrCapture;

  TapLog log;
  const auto capturing = engineAt(rig.server());
  const AudioFormat captured = capturing->inputNode().outputFormat(0);
  ASSERT_EQ(captured.sampleRate, 44100);
  ASSERT_EQ(capturing->inputNode().installTap(0, 1024, captured, log.block()), std::nullopt);
  ASSERT_EQ(capturing->start(), std::nullopt);
  ASSERT_TRUE(log.waitForFrames(1024));

  const auto waiting = engineAt(rig.server());
  const AudioFormat format = waiting->inputNode().outputFormat(0);
  ASSERT_EQ(format.sampleRate, 44100);
  rig.killServer();

  const auto error = waiting->start();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->localizedDescription, pulse->pa_strerror(PA_ERR_CONNECTIONTERMINATED));
  EXPECT_FALSE(waiting->isRunning());

  const auto limit = Clock::now() + 5s;
  while (capturing->isRunning() && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(capturing->isRunning()) << "the stream went with its server";
  capturing->inputNode().removeTap(0);
  capturing->stop();
  EXPECT_EQ(stderrCapture.release(), "");
}

// ---- loading -----------------------------------------------------------------

// The probe pays for neither audio nor resampling, even with a model there.
TEST(PulseAudio, TheStatusProbeLoadsNeitherLibpulseNorLibsoxr) {
  const fs::path trace =
      fs::temp_directory_path() / ("voice-input-ld-" + std::to_string(::getpid()));
  {
    test::Child child({VOICE_INPUT_WITH_TEST_MODEL, "--status"}, test::Sink::kPipe, nullptr,
                      {"LD_DEBUG=libs", "LD_DEBUG_OUTPUT=" + trace.string()});
    child.finish();
    test::expectExit(child, 0);
  }
  std::string loaded;
  for (const auto& entry : fs::directory_iterator(trace.parent_path())) {
    if (entry.path().filename().string().rfind(trace.filename().string() + ".", 0) != 0) continue;
    std::ifstream in(entry.path());
    loaded.append(std::istreambuf_iterator<char>(in), {});
    fs::remove(entry.path());
  }
  ASSERT_THAT(loaded, ::testing::HasSubstr("calling init")) << "the loader's trace is missing";
  EXPECT_THAT(loaded, ::testing::Not(::testing::HasSubstr("libpulse")));
  EXPECT_THAT(loaded, ::testing::Not(::testing::HasSubstr("libsoxr")));
  EXPECT_THAT(loaded, ::testing::Not(::testing::HasSubstr("libgomp")));
}

}  // namespace
}  // namespace voice_input::linux_backend
