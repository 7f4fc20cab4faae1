// The audio engine's promises, checked against every backend that can run
// here: a backend's test file instantiates `AudioEngineContract` with its
// backends (backend.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/audio.h"
#include "platform/contract/backend.h"

namespace voice_input::contract {

class AudioDriver {
 public:
  virtual ~AudioDriver() = default;

  // A new engine on a microphone that delivers audio once started.
  virtual std::unique_ptr<AudioEngine> makeEngine() = 0;
  // A new engine on a system that has no microphone stream to give.
  virtual std::unique_ptr<AudioEngine> makeEngineWithoutStream() = 0;
  // A new engine like `makeEngine`'s, whose capture `interruptCapture` can
  // end from outside.
  virtual std::unique_ptr<AudioEngine> makeInterruptibleEngine() = 0;
  // Ends the capture of the last interruptible engine from outside, as a
  // device change or a dying sound server would.
  virtual void interruptCapture() = 0;
};

using AudioBackend = Backend<AudioDriver>;

class AudioEngineContract : public ::testing::TestWithParam<AudioBackend> {
 protected:
  void SetUp() override { driver_ = GetParam().make(); }
  std::unique_ptr<AudioDriver> driver_;
};

}  // namespace voice_input::contract
