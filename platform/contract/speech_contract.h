// The recognizer's promises about requests and tasks, checked against every
// backend that can run here: a backend's test file instantiates
// `RecognitionContract` with its backends (backend.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "platform/contract/backend.h"
#include "platform/speech.h"

namespace voice_input::contract {

class SpeechDriver {
 public:
  virtual ~SpeechDriver() = default;

  // A working recognizer for the fixed locale.
  virtual std::shared_ptr<SpeechRecognizer> makeRecognizer() = 0;
  // How many frames `request` has kept of what was appended to it.
  virtual std::uint64_t framesAccepted(RecognitionRequest& request) = 0;
  // Whatever the platform does on its own after a task is cancelled (the
  // fake plays the late error call a real framework makes).
  virtual void afterCancel(RecognitionTask&) {}
};

using SpeechBackend = Backend<SpeechDriver>;

class RecognitionContract : public ::testing::TestWithParam<SpeechBackend> {
 protected:
  void SetUp() override { driver_ = GetParam().make(); }
  std::unique_ptr<SpeechDriver> driver_;
};

}  // namespace voice_input::contract
