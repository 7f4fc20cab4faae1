// The built tools as a host runs them, in what only Linux sets up: a
// descriptor limit, standard output on /dev/full, a 4 KiB pipe, the sound
// server's client settings, and /proc to tell when the tool takes signals. The rest of the process tests, which
// every system runs, are in app/process_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events/vocabulary.h"
#include "platform/linux/pulse_library.h"
#include "platform/linux/testing/private_rig.h"
#include "platform/sanitizers.h"
#include "session/parameters.h"
#include "testing/child_process.h"
#include "testing/tool_runs.h"
#include "testing/wire.h"

namespace voice_input {
namespace {

using namespace test;
using nlohmann::json;
namespace fs = std::filesystem;

// Whether `pid` is the tool by now, not the shell, and has a handler for
// `signal` (the SigCgt mask): a signal sent now cannot meet the default
// action.
bool catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  if (!std::getline(status, name) || name.find("voice-input") == std::string::npos) return false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (signal - 1) & 1U) != 0;
  }
  return false;
}

// Whether `pid` runs a thread whose name begins with `name` (the kernel keeps
// 15 characters of it).
bool runsThread(pid_t pid, std::string_view name) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (!comm.empty() && name.starts_with(comm)) return true;
  }
  return false;
}

// ---- a host that goes away ---------------------------------------------------

// Every write failing with ENOSPC, and the listening tool itself, which the
// test binary's environment points at a sound server that is not there (on
// macOS listening would ask the user).
TEST(ProcessHostGone, OnDevFullAndWhileListeningTheRunEndsWithItsOwnStatus) {
  std::vector<EndingRun> endings = endingRuns();
  const EndingRun listening{
      "voice-input listening", std::nullopt, {}, exit_status::kFailure, false};
  endings.push_back(listening);
  struct Run {
    std::string name;
    int status;
    std::unique_ptr<Child> child;
  };
  std::vector<Run> runs;
  const auto run = [&](const EndingRun& ending, Sink sink, std::string_view how) {
    runs.push_back({std::string(ending.name) + ", " + std::string(how), ending.status,
                    start(ending, VOICE_INPUT_BINARY, VOICE_INPUT_REPLAY_BINARY, sink)});
  };
  for (const EndingRun& ending : endings)
    run(ending, Sink::kDevFull, "standard output is /dev/full");
  run(listening, Sink::kClosedAtStart, "pipe closed before start");
  for (Run& r : runs) {
    SCOPED_TRACE(r.name);
    expectExit(r.child->finish(), r.status);
  }
}

// ---- a host that stops reading -----------------------------------------------

// A host that reads "ready" and then stops reading while the user speaks,
// over a 4 KiB pipe: the lines wait in the tool, the timers and stop signals
// still run, and the host that reads again gets whole lines, the newest
// partial and the terminal line last.
// `count` results of a little over `bytes` bytes each, `everyMs` apart from
// 100 ms on, each text new.
std::string longResults(int count = 20, std::size_t bytes = 3000, int everyMs = 20) {
  std::string words;
  while (words.size() < bytes) words += "слово ";
  std::string results;
  for (int i = 0; i < count; ++i) {
    if (i > 0) results += ", ";
    results += R"({"at_ms": )" + std::to_string(100 + everyMs * i) + R"(, "text": ")" + words +
               std::to_string(i) + "\"}";
  }
  return R"({"results": [)" + results + "]}";
}

std::unique_ptr<Child> replayOverASmallPipe(std::string_view scenario) {
  return startReplay(VOICE_INPUT_REPLAY_BINARY, scenario, {}, Sink::kSmallPipe);
}

TEST(ProcessHostStopsReading, TheLinesWaitAndTheHostThatReadsAgainGetsTheNewestAndTheEnd) {
  auto child = replayOverASmallPipe(longResults());
  ASSERT_EQ(child->readLine(Clock::now() + kHang), readyLine());
  // Not reading, long past the silence that ends the session: the tool
  // waits with its terminal line, it does not drop it.
  std::this_thread::sleep_for(kSilenceDelay + std::chrono::milliseconds(1500));
  EXPECT_FALSE(child->hasExited()) << "exited before the host read its last line";
  expectExit(child->finish(), exit_status::kSuccess);
  std::vector<std::string> lines = child->lines();
  ASSERT_GE(lines.size(), 3U);
  lines.erase(lines.begin());  // "ready", read above
  // Every line whole, partials only, in the order given, then the final with
  // the newest text: superseded partials are gone, nothing else is.
  const std::vector<std::string> types = member(lines, "type");
  ASSERT_EQ(types.size(), lines.size()) << "a line is not a whole JSON object";
  for (std::size_t i = 0; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "partial") << i;
  EXPECT_LT(lines.size(), 21U) << "no partial was superseded";
  const std::vector<std::string> texts = member(lines, "text");
  ASSERT_EQ(texts.size(), lines.size());
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end(), [](const auto& a, const auto& b) {
    return std::stoi(a.substr(a.rfind(' ') + 1)) < std::stoi(b.substr(b.rfind(' ') + 1));
  }));
  EXPECT_EQ(lines.back(), finalLine(texts.back()));
  EXPECT_EQ(texts.back().substr(texts.back().rfind(' ') + 1), "19");
}

TEST(ProcessHostStopsReading, AStopSignalStillEndsTheRunWithItsStatus) {
  for (const bool finishedFirst : {false, true}) {
    SCOPED_TRACE(finishedFirst ? "the terminal line already queued" : "while listening");
    // The deadline keeps the session listening; a long silence ends it.
    const std::string scenario =
        finishedFirst ? longResults()
                      : R"({"results": [{"at_ms": 100, "text": ")" + std::string(3000, 'a') +
                            R"("}, {"at_ms": 500, "text": ")" + std::string(3000, 'b') +
                            R"("}, {"at_ms": 800, "text": ")" + std::string(3000, 'c') + R"("}]})";
    auto child = replayOverASmallPipe(scenario);
    ASSERT_EQ(child->readLine(Clock::now() + kHang), readyLine());
    std::this_thread::sleep_for(finishedFirst ? kSilenceDelay + std::chrono::milliseconds(1000)
                                              : std::chrono::milliseconds(700));
    EXPECT_FALSE(child->hasExited());
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    // Still not reading: the tool gives up on the host, not on its status.
    for (int i = 0; i < 300 && !child->hasExited(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(child->hasExited()) << "still waiting for a host that asked it to stop";
    expectExit(child->finish(), exit_status::kSuccess);
  }
}

// ---- a host that stalls the line writer ---------------------------------------

// Long partials, one every 50 ms for 2 s: the host that stops reading after
// "ready" has a partial begun and newer ones waiting when it signals.
std::string partialsEvery50Ms() { return longResults(40, 6000, 50); }

std::size_t threadsOf(pid_t pid) {
  std::error_code error;
  const std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  return error ? 0 : static_cast<std::size_t>(std::distance(tasks, {}));
}

// No writer thread to be had (the shim fails the replay tool's third thread:
// the permission answer's, the results', then the writer's), so lines are
// written on the main thread, blocking, while the host does not read. A stop
// signal still ends the run with its status, without the host reading.
TEST(ProcessLineWriterStalled, WithoutAWriterThreadAStopSignalStillEndsTheRun) {
#ifndef VOICE_INPUT_FAILING_THREAD_SHIM
  GTEST_SKIP() << "no thread-failing shim in this build: the sanitizers' runtime must be the "
                  "first library loaded";
#else
  for (const Sink sink : {Sink::kSmallPipe, Sink::kTerminal}) {
    SCOPED_TRACE(sink == Sink::kTerminal ? "a terminal" : "a 4 KiB pipe");
    const auto scenario = std::make_shared<const ScenarioFile>(partialsEvery50Ms());
    Child child({VOICE_INPUT_REPLAY_BINARY, scenario->path()}, sink, scenario,
                {"LD_PRELOAD=" VOICE_INPUT_FAILING_THREAD_SHIM, "VOICE_INPUT_TEST_FAILING_THREAD=3"});
    ASSERT_EQ(child.readLine(Clock::now() + kHang), readyLine());
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_FALSE(child.hasExited());
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    for (int i = 0; i < 500 && !child.hasExited(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(child.hasExited()) << "a write on the main thread held the stop signal up";
    expectExit(child.finish(), exit_status::kSuccess);
  }
#endif
}

// A host that stops reading while long partials come, then signals and reads
// again once the tool has taken the signal: it gets the rest of the partial
// that had begun and the final, never a partial that had not begun by then.
TEST(ProcessLineWriterStalled, AfterAStopSignalOnlyTheTerminalLineBegins) {
  auto child = replayOverASmallPipe(partialsEvery50Ms());
  ASSERT_EQ(child->readLine(Clock::now() + kHang), readyLine());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_FALSE(child->hasExited());
  // The stop taken shows as the exit's deadline thread; the results' thread
  // lives on until its last item.
  const std::size_t before = threadsOf(child->pid());
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  const auto limit = Clock::now() + kHang;
  while (threadsOf(child->pid()) <= before && !child->hasExited() && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  expectExit(child->finish(), exit_status::kSuccess);
  std::vector<std::string> lines = child->lines();
  ASSERT_GE(lines.size(), 2U);
  lines.erase(lines.begin());  // "ready", read above
  const std::vector<std::string> types = member(lines, "type");
  ASSERT_EQ(types.size(), lines.size()) << "a line is not a whole JSON object";
  EXPECT_EQ(types.back(), "final");
  EXPECT_LE(lines.size(), 2U) << "a partial began after the stop signal";
}

// ---- few descriptors -----------------------------------------------------------

// A host that starts the tool with almost no file descriptors to spare: the
// event loop or its signal pipe cannot be made (Asio's; dispatch needs none
// of ours, and listening on macOS would ask the user). Listening ends with one
// "microphone" line naming the reason; the probe, which needs neither,
// answers as usual. Never an abort, never a line on standard error.
//
// Under clang's undefined-behaviour sanitizer alone (the ubsan preset) the
// test runs too, from 5: its vptr check reads memory through a pipe of its
// own the first time it meets a type, and calls any object's vptr invalid
// when it cannot make one. So at 4, one descriptor free, every first virtual
// call is reported; from 5 on, a tool that lets Asio take the last
// descriptors is.
#if defined(__has_feature)
#if __has_feature(undefined_behavior_sanitizer)
#define VOICE_INPUT_UNDEFINED_SANITIZER 1
#endif
#endif
#ifdef VOICE_INPUT_UNDEFINED_SANITIZER
constexpr int kFewestDescriptors = 5;
#else
constexpr int kFewestDescriptors = 4;
#endif

TEST(ProcessFewDescriptors, EndWithOneLineNeverAnAbort) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtimes need descriptors of their own";
  const auto scenario = std::make_shared<const ScenarioFile>("{}");
  for (int limit = kFewestDescriptors; limit <= 7; ++limit) {
    for (const bool probe : {false, true}) {
      for (const bool replayTool : {false, true}) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit) + (probe ? ", probe" : ", listening") +
                     (replayTool ? ", replay" : ", voice-input"));
        // Descriptors the test runner left open would count against the
        // limit too, and the loader itself needs one: closed first.
        std::vector<std::string> command{"/bin/sh", "-c",
                                         "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n " +
                                             std::to_string(limit) + R"( && exec "$0" "$@")"};
        command.emplace_back(replayTool ? VOICE_INPUT_REPLAY_BINARY : VOICE_INPUT_BINARY);
        if (replayTool) command.push_back(scenario->path());
        if (probe) command.emplace_back("--status");
        Child child(command, Sink::kPipe, scenario);
        child.finish();
        const std::vector<std::string> lines = child.lines();
        ASSERT_EQ(lines.size(), 1U)
            << child.output() << " status " << child.status() << " " << child.errors();
        if (probe) {
          expectExit(child, exit_status::kSuccess);
          EXPECT_EQ(json::parse(lines[0])["type"], "status");
        } else {
          expectExit(child, exit_status::kFailure);
          const json line = json::parse(lines[0]);
          EXPECT_EQ(line["code"], error_code::kMicrophone);
          EXPECT_NE(line["message"].get<std::string>().find("Too many open files"),
                    std::string::npos)
              << lines[0];
        }
      }
    }
  }
}

// ---- the sound server's client settings ------------------------------------------

// Settings libpulse reads and never finishes reading: a client configuration
// that never ends (/dev/zero, named or as the user's client.conf) or never
// opens (a FIFO nobody writes), and a cookie that never opens. The server
// itself is sound. Each run ends with the one "microphone" line, which names
// the step that hung, and exit 2, with and without a stop signal sent while
// the tool waits.
TEST(ProcessClientSettings, ASettingThatIsNeverReadEndsTheRunWithOneLine) {
  const linux_backend::PrivateRig rig;
  ASSERT_TRUE(rig.up());
  const fs::path folder =
      fs::temp_directory_path() / ("voice-input-settings-" + std::to_string(::getpid()));
  // The user's own settings, where libpulse looks for them.
  fs::create_directories(folder / ".config" / "pulse");
  // One each: libpulse opens a cookie for writing too, which would let a
  // reader of the same FIFO through.
  const fs::path fifo = folder / "fifo";
  const fs::path cookieFifo = folder / "cookie-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(cookieFifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", folder / ".config" / "pulse" / "client.conf");
  constexpr const char* kConfiguration = "reading the client configuration";
  const struct {
    const char* name;
    std::vector<std::string> environment;
    const char* step;
  } cases[] = {
      {"client configuration /dev/zero", {"PULSE_CLIENTCONFIG=/dev/zero"}, kConfiguration},
      {"client configuration a FIFO", {"PULSE_CLIENTCONFIG=" + fifo.string()}, kConfiguration},
      {"client.conf linked to /dev/zero",
       {"HOME=" + folder.string(), "XDG_CONFIG_HOME=" + (folder / ".config").string()},
       kConfiguration},
      {"cookie a FIFO", {"PULSE_COOKIE=" + cookieFifo.string()}, "connecting to the sound server"},
  };
  const linux_backend::PulseLibrary* pulse =
      linux_backend::PulseLibrary::open(linux_backend::kPulseLibraryName);
  ASSERT_NE(pulse, nullptr);
  struct Run {
    std::string name;
    std::unique_ptr<Child> child;
    bool signalled;
    std::string line;
  };
  std::vector<Run> runs;
  for (const auto& c : cases) {
    for (const bool signalled : {false, true}) {
      std::vector<std::string> environment = c.environment;
      environment.push_back("PULSE_SERVER=" + rig.server());
      runs.push_back({std::string(c.name) + (signalled ? ", SIGTERM while waiting" : ""),
                      std::make_unique<Child>(std::vector<std::string>{VOICE_INPUT_WITH_TEST_MODEL},
                                              Sink::kPipe, nullptr, environment),
                      signalled,
                      errorLine(error_code::kMicrophone, std::string(pulse->pa_strerror(
                                                             PA_ERR_TIMEOUT)) +
                                                             " (" + c.step + ")")});
    }
  }
  for (Run& run : runs) {
    if (!run.signalled) continue;
    // Once the audio thread runs, the session's start waits on it, and the
    // signal is taken.
    const auto limit = Clock::now() + kHang;
    while (!(runsThread(run.child->pid(), "voice-input-audio") &&
             catches(run.child->pid(), SIGTERM)) &&
           !run.child->hasExited() && Clock::now() < limit) {
    }
    EXPECT_EQ(::kill(run.child->pid(), SIGTERM), 0) << run.name;
  }
  for (Run& run : runs) {
    SCOPED_TRACE(run.name);
    expectExit(run.child->finish(), exit_status::kFailure);
    EXPECT_EQ(run.child->lines(), std::vector<std::string>{run.line});
  }
  fs::remove_all(folder);
}

// ---- a low stack limit ------------------------------------------------------------

// `ulimit -s` sizes the main thread's stack, and glibc's default for every
// other thread: the decoder's, libpulse's. A session that listens (the
// decoder at work on silence) and is stopped, and the probe, at limits down to
// the floor the host guide states. Never a crash.
TEST(ProcessStackLimit, ASessionAndTheProbeRunAtALowLimit) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' frames and runtimes need more stack";
  const linux_backend::PrivateRig rig;
  ASSERT_TRUE(rig.up());
  const struct {
    int kilobytes;
    bool probe;
  } cases[] = {{40, false}, {24, false}, {20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("ulimit -s " + std::to_string(c.kilobytes) + (c.probe ? ", probe" : ""));
    // The shell keeps the last of two same-named variables, so the server is
    // set inside.
    std::vector<std::string> command{"/bin/sh", "-c",
                                     "ulimit -s " + std::to_string(c.kilobytes) +
                                         R"( && export PULSE_SERVER="$0" && exec "$@")",
                                     rig.server(), VOICE_INPUT_WITH_TEST_MODEL};
    if (c.probe) command.emplace_back("--status");
    Child child(command, Sink::kPipe);
    if (c.probe) {
      expectExit(child.finish(), exit_status::kSuccess);
      ASSERT_EQ(child.lines().size(), 1U) << child.output();
      EXPECT_EQ(json::parse(child.lines()[0])["type"], "status");
      continue;
    }
    ASSERT_EQ(child.readLine(Clock::now() + kHang), readyLine());
    // Long enough for the decoder to have taken a good part of the audio.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    expectExit(child.finish(), exit_status::kFailure);
    EXPECT_EQ(child.lines(),
              (std::vector<std::string>{readyLine(),
                                        errorLine(error_code::kNoSpeech, message::kNoSpeech)}));
  }
}

// ---- the host's stop signal ---------------------------------------------------

// As soon as the tool takes a stop signal, before or after "ready": it ends
// as silence would with nothing heard. The later moments are in
// app/process_test.cpp.
TEST(ProcessStopSignal, EachStopSignalAsSoonAsTheToolTakesItEndsTheRunAsSilenceWould) {
  const std::pair<int, const char*> signals[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  std::vector<SignalledRun> runs;
  for (std::size_t i = 0; i < std::size(signals); ++i) {
    runs.push_back(startReplayWithId(VOICE_INPUT_REPLAY_BINARY, "{}"));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& [signal, signalName] = signals[i];
    SCOPED_TRACE(signalName);
    Child& child = *runs[i].child;
    ASSERT_GT(runs[i].pid, 0);
    const auto limit = Clock::now() + kHang;
    while (!catches(runs[i].pid, signal) && !child.hasExited() && Clock::now() < limit) {
    }
    ASSERT_EQ(::kill(runs[i].pid, signal), 0);
    child.finish();

    std::vector<std::string> lines = child.lines();
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());  // the shell's process id
    expectExit(child, exit_status::kFailure);
    // The signal may be handled before "ready" or after it.
    std::vector<std::string> expected{errorLine(error_code::kNoSpeech, message::kNoSpeech)};
    if (!lines.empty() && lines.front() == readyLine())
      expected.insert(expected.begin(), readyLine());
    EXPECT_EQ(lines, expected);
  }
}

}  // namespace
}  // namespace voice_input
