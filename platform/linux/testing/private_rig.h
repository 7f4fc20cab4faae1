// A virtual microphone of a test's own (scripts/virtual-mic.sh), to be killed
// without disturbing the ones the CTest fixture keeps up. Tests only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace voice_input::linux_backend {

// Runs scripts/virtual-mic.sh with `arguments` (already quoted for the
// shell); false when it fails, its own message saying why.
bool runRigScript(const std::string& arguments);

class PrivateRig {
 public:
  // Brings a rig up in a fresh folder named for the running test, with the
  // source's format given as the script takes it.
  explicit PrivateRig(const std::string& format = "44100 1 s16le");
  ~PrivateRig();
  PrivateRig(const PrivateRig&) = delete;
  PrivateRig& operator=(const PrivateRig&) = delete;

  bool up() const { return up_; }
  // The address libpulse takes ("unix:<dir>/native").
  std::string server() const { return "unix:" + (directory_ / "native").string(); }

  // The daemon's process id, 0 when it has none.
  pid_t serverPid() const;

  // Kills the daemon outright, as a crash would, and waits until it is gone.
  void killServer();

  // Stops the daemon where it is, connections open and unanswered, until
  // `resumeServer`.
  void pauseServer();
  void resumeServer();

  // Ends every record stream on this server, as a device change would;
  // false when there was none or it failed.
  bool killCapture() const { return runRigScript("kill-capture '" + directory_.string() + "'"); }
  // Plays `wav` into the microphone and returns once it has played.
  bool play(const std::string& wav) const {
    return runRigScript("play '" + directory_.string() + "' '" + wav + "'");
  }

  // Runs `pactl arguments` on this server; false when it fails.
  bool pactl(const std::string& arguments) const;

 private:
  std::filesystem::path directory_;
  bool up_ = false;
};

}  // namespace voice_input::linux_backend
