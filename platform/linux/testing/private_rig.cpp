/*
 * Runs a private PulseAudio daemon for one test by shelling out to a script. The constructor
 * brings it up in its own directory, and the destructor takes it down there before deleting that
 * directory. In between, the process id read from the directory lets a test stop, resume or kill
 * the daemon with signals.
 */
#include "platform/linux/testing/private_rig.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace voice_input::linux_backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether `pid` still runs; a zombie does not, and its sockets are closed.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // The command name sits in parentheses and may itself contain spaces or ")", so the search runs
  // from the end. In "42 (a) b) Z 1" the last ") " leads to Z. A vanished process gives an empty
  // line, hence npos and false.
  std::getline(stat, line);
  const auto state = line.rfind(") ");
  return state != std::string::npos && line.compare(state + 2, 1, "Z") != 0;
}

}  // namespace

bool runRigScript(const std::string& arguments) {
  const std::string command = "bash '" + std::string(VOICE_INPUT_SOURCE_DIR) +
                              "/scripts/virtual-mic.sh' " + arguments + " >/dev/null";
  // Tests only, before any thread of theirs reads the environment.
  return std::system(command.c_str()) == 0;  // NOLINT(concurrency-mt-unsafe)
}

PrivateRig::PrivateRig(const std::string& format) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  directory_ = fs::temp_directory_path() / ("voice-input-rig-" + std::to_string(::getpid()) + "-" +
                                            (test != nullptr ? test->name() : "outside-a-test"));
  // `format` stays unquoted so that the shell splits it: "44100 1 s16le" becomes three arguments.
  up_ = runRigScript("up '" + directory_.string() + "' " + format);
  EXPECT_TRUE(up_) << "the virtual microphone did not come up in " << directory_;
}

PrivateRig::~PrivateRig() {
  runRigScript("down '" + directory_.string() + "'");
  fs::remove_all(directory_);
}

pid_t PrivateRig::serverPid() const {
  // Stays 0 when the pid file cannot be opened.
  pid_t pid = 0;
  std::ifstream(directory_ / "runtime" / "pid") >> pid;
  return pid;
}

void PrivateRig::pauseServer() { EXPECT_EQ(::kill(serverPid(), SIGSTOP), 0); }
void PrivateRig::resumeServer() { EXPECT_EQ(::kill(serverPid(), SIGCONT), 0); }

bool PrivateRig::pactl(const std::string& arguments) const {
  const std::string command = "PULSE_SERVER='" + server() + "' pactl " + arguments + " >/dev/null";
  return std::system(command.c_str()) == 0;  // NOLINT(concurrency-mt-unsafe): tests only
}

void PrivateRig::killServer() {
  const pid_t pid = serverPid();
  // kill() with pid 0 would signal the test's own process group.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto limit = Clock::now() + 5s;
  while (alive(pid) && Clock::now() < limit) std::this_thread::sleep_for(5ms);
}

}  // namespace voice_input::linux_backend
