// The PulseAudio engine against real servers: the two virtual microphones the
// CTest fixture keeps up (48 kHz stereo float, 16 kHz mono 16-bit), private
// ones a test brings up to kill, and none at all. Tests that need a fixture's
// rig say "VirtualMic" in their names; they fail, not skip, without it.
#include "platform/linux/pulse_audio.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

#include "events/vocabulary.h"
#include "platform/linux/pulse_library.h"
#include "platform/linux/pulse_server_probe.h"
#include "platform/linux/testing/private_rig.h"
#include "testing/child_process.h"
#include "testing/wire.h"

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

// A Unix socket of the test's own that is listened on and never answered:
// connections are queued or accepted, and then left silent.
class SilentServer {
 public:
  explicit SilentServer(int backlog = 16) {
    static int made = 0;
    path_ = (fs::temp_directory_path() /
             ("voice-input-silent-" + std::to_string(::getpid()) + "-" + std::to_string(made++)))
                .string();
    fs::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = socketAddress();
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
  }
  ~SilentServer() {
    stopListening();
    for (const int fd : held_) ::close(fd);
    fs::remove(path_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string address() const { return "unix:" + path_; }

  // Accepts one connection and keeps it, unanswered; false when none came
  // by `limit`.
  bool acceptOne(Clock::duration limit) {
    pollfd waiting{fd_, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (::poll(&waiting, 1, static_cast<int>(ms)) != 1) return false;
    const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return false;
    held_.push_back(accepted);
    return true;
  }

  // Fills the queue of connections waiting to be accepted: from now on every
  // connect fails with EAGAIN, as with a crowd of clients starting at once.
  void fillBacklog() {
    const sockaddr_un address = socketAddress();
    for (int i = 0; i < 1000; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        held_.push_back(fd);
        continue;
      }
      EXPECT_EQ(errno, EAGAIN);
      ::close(fd);
      return;
    }
    ADD_FAILURE() << "the queue of " << path_ << " never filled";
  }

  // Leaves the socket file with nobody listening: connecting is refused
  // (ECONNREFUSED).
  void stopListening() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // No socket file at all.
  void remove() {
    stopListening();
    fs::remove(path_);
  }

 private:
  sockaddr_un socketAddress() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
  }

  std::string path_;
  int fd_ = -1;
  std::vector<int> held_;
};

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
  EXPECT_TRUE(runRigScript("play '" + rigDirectory(server) + "' '" + tone.string() + "'"));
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

TEST(PulseAudio, ReadingTheFormatWhileCapturingLeavesTheRunningStreamInItsOwnFormat) {
  PrivateRig rig;
  ASSERT_TRUE(rig.up());
  TapLog log;
  const auto engine = engineAt(rig.server());
  AudioInputNode& input = engine->inputNode();
  const AudioFormat format = input.outputFormat(0);
  ASSERT_EQ(format.channelCount, 1U);
  ASSERT_EQ(input.installTap(0, 1024, format, log.block()), std::nullopt);
  ASSERT_EQ(engine->start(), std::nullopt);
  ASSERT_TRUE(log.waitForFrames(1024));

  // The default source becomes one of six channels, at another rate.
  ASSERT_TRUE(rig.pactl("load-module module-null-sink sink_name=surround channels=6 rate=48000"));
  ASSERT_TRUE(rig.pactl("set-default-source surround.monitor"));
  const AudioFormat now = input.outputFormat(0);
  EXPECT_EQ(now.sampleRate, 48000);
  EXPECT_EQ(now.channelCount, 6U);
  const std::size_t before = log.buffers().size();
  std::uint64_t frames = 0;
  for (const Captured& c : log.buffers()) frames += c.view.frameLength;
  ASSERT_TRUE(log.waitForFrames(frames + 4096));
  input.removeTap(0);
  engine->stop();

  const auto buffers = log.buffers();
  for (std::size_t i = before; i < buffers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(buffers[i].view.format.sampleRate, format.sampleRate);
    ASSERT_EQ(buffers[i].view.format.channelCount, format.channelCount);
  }
}

// ---- a server that does not answer ---------------------------------------------

// libpulse alone waits 30 s for each reply; the engine waits `serverTimeout`
// in all, and this much is far from either.
constexpr auto kLongPastTheBound = 10s;

// The "microphone" line of a server that did not answer in time at `step`.
std::string timeoutLine(const char* step) {
  const PulseLibrary* pulse = PulseLibrary::open(kPulseLibraryName);
  const std::string timeout = pulse != nullptr ? pulse->pa_strerror(PA_ERR_TIMEOUT) : "?";
  return test::errorLine(error_code::kMicrophone, timeout + " (" + step + ")");
}

TEST(PulseAudio, AServerThatDoesNotAnswerIsGivenUpOnAtTheBound) {
  const PulseLibrary* pulse = PulseLibrary::open(kPulseLibraryName);
  ASSERT_NE(pulse, nullptr);
  const std::string timeout = pulse->pa_strerror(PA_ERR_TIMEOUT);
  SilentServer silent;
  PrivateRig rig;
  ASSERT_TRUE(rig.up());
  const auto engineFor = [](const std::string& server) {
    return makeAudio(PulseOptions{.server = server, .serverTimeout = 1s})->makeEngine();
  };
  // Engines that read the format before the rig stops answering: one asks
  // for it again, one starts.
  const auto asksAgain = engineFor(rig.server());
  const auto starts = engineFor(rig.server());
  ASSERT_GT(asksAgain->inputNode().outputFormat(0).sampleRate, 0);
  ASSERT_GT(starts->inputNode().outputFormat(0).sampleRate, 0);
  rig.pauseServer();

  const auto measured = [](const char* what, auto call) {
    SCOPED_TRACE(what);
    const auto began = Clock::now();
    call();
    EXPECT_LT(Clock::now() - began, kLongPastTheBound);
  };
  // The handshake, unanswered.
  measured("format, silent server", [&] {
    const AudioFormat format = engineFor(silent.address())->inputNode().outputFormat(0);
    EXPECT_EQ(format.sampleRate, 0);
    EXPECT_EQ(format.channelCount, 0U);
  });
  measured("start, silent server", [&] {
    const auto error = engineFor(silent.address())->start();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->localizedDescription, timeout + " (connecting to the sound server)");
  });
  // A request, unanswered.
  measured("format, stopped server", [&] {
    const AudioFormat format = asksAgain->inputNode().outputFormat(0);
    EXPECT_EQ(format.sampleRate, 0);
    EXPECT_EQ(format.channelCount, 0U);
  });
  // The stream, never made.
  measured("start, stopped server", [&] {
    const auto error = starts->start();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->localizedDescription, timeout + " (starting the record stream)");
    EXPECT_FALSE(starts->isRunning());
  });
  rig.resumeServer();
}

// libpulse reads its client configuration while it makes a context, and the
// cookie once connected; a FIFO that nobody writes holds either for good. The
// engine gives up on that loop at the bound, and its error names the step.
TEST(PulseAudio, ASettingThatIsNeverReadIsGivenUpOnAtTheBoundAndNamed) {
  const PulseLibrary* pulse = PulseLibrary::open(kPulseLibraryName);
  ASSERT_NE(pulse, nullptr);
  PrivateRig rig;
  ASSERT_TRUE(rig.up());
  const fs::path fifo =
      fs::temp_directory_path() / ("voice-input-fifo-" + std::to_string(::getpid()));
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* variable;
    const char* step;
  } cases[] = {
      {"PULSE_CLIENTCONFIG", "reading the client configuration"},
      {"PULSE_COOKIE", "connecting to the sound server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // Each test runs in a process of its own, and no thread of this one reads
    // the environment meanwhile: the loops given up on wait in open().
    ASSERT_EQ(::setenv(c.variable, fifo.c_str(), 1), 0);  // NOLINT(concurrency-mt-unsafe)
    const auto engine =
        makeAudio(PulseOptions{.server = rig.server(), .serverTimeout = 1s})->makeEngine();
    const auto began = Clock::now();
    EXPECT_EQ(engine->inputNode().outputFormat(0).sampleRate, 0);
    const auto error = engine->start();
    EXPECT_LT(Clock::now() - began, kLongPastTheBound);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->localizedDescription,
              std::string(pulse->pa_strerror(PA_ERR_TIMEOUT)) + " (" + c.step + ")");
    EXPECT_FALSE(engine->isRunning());
    ASSERT_EQ(::unsetenv(c.variable), 0);  // NOLINT(concurrency-mt-unsafe)
  }
  fs::remove(fifo);
}

// Start-up stays synchronous: a stop signal that comes while the tool waits
// on the server is handled once the start has failed, and that failure is
// the one line.
TEST(PulseAudio, AStopSignalWhileTheServerDoesNotAnswerGetsTheStartsOwnFailureAlone) {
  SilentServer silent;
  // Through a shell that prints its process id and then becomes the tool.
  // The shell keeps the last of two same-named variables, so the server is
  // set inside.
  const auto child = std::make_unique<test::Child>(
      std::vector<std::string>{"/bin/sh", "-c",
                               R"(export PULSE_SERVER="$1" && echo $$ && exec "$0")",
                               VOICE_INPUT_WITH_TEST_MODEL, silent.address()},
      test::Sink::kPipe);
  const auto id = child->readLine(Clock::now() + test::kHang);
  ASSERT_TRUE(id.has_value());
  // Connected: the tool now waits for the handshake's answer.
  ASSERT_TRUE(silent.acceptOne(test::kHang));
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(*id)), SIGTERM), 0);
  child->finish(kLongPastTheBound);
  test::expectExit(*child, exit_status::kFailure);
  EXPECT_EQ(child->output(), *id + "\n" + timeoutLine("connecting to the sound server") + "\n");
}

// libpulse takes a thread it could not make for one that runs, and would then
// wait on it for ever.
TEST(PulseAudio, WhenItsAudioThreadCannotBeMadeTheToolEndsNamingIt) {
#ifndef VOICE_INPUT_FAILING_THREAD_SHIM
  GTEST_SKIP() << "no thread-failing shim in this build: the sanitizers' runtime must be the "
                  "first library loaded";
#else
  SilentServer silent;
  // The first thread is the authorization's, the second the mainloop's.
  test::Child child({VOICE_INPUT_WITH_TEST_MODEL}, test::Sink::kPipe, nullptr,
                    {"LD_PRELOAD=" VOICE_INPUT_FAILING_THREAD_SHIM,
                     "VOICE_INPUT_TEST_FAILING_THREAD=2", "PULSE_SERVER=" + silent.address()});
  child.finish(kLongPastTheBound);
  test::expectExit(child, exit_status::kFailure);
  EXPECT_EQ(child.output(), timeoutLine("starting the audio thread") + "\n");
#endif
}

// ---- a crowded server -----------------------------------------------------------

// How many connections the counting libpulse has been asked for so far.
int connectCalls() {
  void* library = dlopen(VOICE_INPUT_COUNTING_PULSE, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    ADD_FAILURE() << "cannot load " << VOICE_INPUT_COUNTING_PULSE;
    return -1;
  }
  const auto calls = reinterpret_cast<int (*)()>(dlsym(library, "voice_input_test_connect_calls"));
  const int count = calls != nullptr ? calls() : -1;
  dlclose(library);
  return count;
}

TEST(PulseAudio, ARefusedConnectionIsTriedAgainOnlyWhileAServerListensThere) {
  const PulseLibrary* pulse = PulseLibrary::open(kPulseLibraryName);
  ASSERT_NE(pulse, nullptr);
  const struct {
    const char* name;
    void (*prepare)(SilentServer&);
    bool retried;
  } cases[] = {
      // Its queue of connections to accept is full: EAGAIN, every time.
      {"busy", [](SilentServer& s) { s.fillBacklog(); }, true},
      {"nobody listening", [](SilentServer& s) { s.stopListening(); }, false},
      {"no socket", [](SilentServer& s) { s.remove(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentServer server(0);
    c.prepare(server);
    const auto engine =
        makeAudio(PulseOptions{.library = VOICE_INPUT_COUNTING_PULSE, .server = server.address()})
            ->makeEngine();
    const int before = connectCalls();
    const AudioFormat format = engine->inputNode().outputFormat(0);
    const int attempts = connectCalls() - before;
    EXPECT_EQ(format.sampleRate, 0);
    if (c.retried) {
      EXPECT_GT(attempts, 1);
      EXPECT_LE(attempts, 10);
    } else {
      EXPECT_EQ(attempts, 1);
    }
    const auto error = engine->start();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->localizedDescription, pulse->pa_strerror(PA_ERR_CONNECTIONREFUSED));
  }
}

TEST(PulseServerProbe, ASocketAddressIsReadAsLibpulseSpellsIt) {
  const struct {
    std::string_view address;
    std::string_view path;
  } cases[] = {
      {"unix:/run/pulse/native", "/run/pulse/native"},
      {"/run/pulse/native", "/run/pulse/native"},
      {"{0123abcd}unix:/run/pulse/native", "/run/pulse/native"},
      {"{0123abcd}/run/pulse/native", "/run/pulse/native"},
      {"{0123abcd", ""},
      {"unix:run/pulse/native", ""},
      {"tcp:localhost:4713", ""},
      {"localhost", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unixSocketPath(c.address), c.path) << c.address;
}

TEST(PulseServerProbe, ARefusalIsTriedAgainOnlyWithAttemptsAndTimeLeftAndAServerListening) {
  SilentServer busy(0);
  busy.fillBacklog();
  const SilentServer roomy;
  SilentServer deaf;
  deaf.stopListening();
  SilentServer gone;
  gone.remove();
  const std::string busyAt = busy.address();
  const std::string roomyAt = roomy.address();
  const std::string deafAt = deaf.address();
  const std::string goneAt = gone.address();
  const auto later = Clock::now() + 10s;
  const auto tooSoon = Clock::now() + kConnectRetryPause / 2;
  const struct {
    const char* name;
    int error;
    const char* server;
    int attempt;
    Clock::time_point deadline;
    bool retried;
  } cases[] = {
      {"busy", PA_ERR_CONNECTIONREFUSED, busyAt.c_str(), 1, later, true},
      {"room again", PA_ERR_CONNECTIONREFUSED, roomyAt.c_str(), 1, later, true},
      {"busy, one attempt left", PA_ERR_CONNECTIONREFUSED, busyAt.c_str(), kConnectAttempts - 1,
       later, true},
      {"busy, no attempt left", PA_ERR_CONNECTIONREFUSED, busyAt.c_str(), kConnectAttempts, later,
       false},
      {"busy, the deadline before the pause ends", PA_ERR_CONNECTIONREFUSED, busyAt.c_str(), 1,
       tooSoon, false},
      {"another error", PA_ERR_TIMEOUT, busyAt.c_str(), 1, later, false},
      {"nobody listening", PA_ERR_CONNECTIONREFUSED, deafAt.c_str(), 1, later, false},
      {"no socket", PA_ERR_CONNECTIONREFUSED, goneAt.c_str(), 1, later, false},
      {"no address", PA_ERR_CONNECTIONREFUSED, nullptr, 1, later, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retryConnection(FailedConnection{c.error, c.server, true}, c.attempt, c.deadline),
              c.retried);
  }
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
