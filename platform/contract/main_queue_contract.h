// The main queue's promises, checked against every backend that can run
// here: a backend's test file instantiates `MainQueueContract` with its
// backends (backend.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/contract/backend.h"
#include "platform/main_queue.h"

namespace voice_input::contract {

// How a test runs one backend's queue, in that backend's time (real or
// virtual).
class MainQueueDriver {
 public:
  virtual ~MainQueueDriver() = default;

  virtual MainQueue& queue() = 0;
  // The queue's own monotonic clock.
  virtual MainQueue::Duration now() = 0;
  // Runs the queue on this thread until `stop` is called from a work item, or
  // until `atMost` has passed on the queue's clock.
  virtual void runUntilStopped(MainQueue::Duration atMost) = 0;
  // Called from a work item: makes `runUntilStopped` return.
  virtual void stop() = 0;
};

using MainQueueBackend = Backend<MainQueueDriver>;

class MainQueueContract : public ::testing::TestWithParam<MainQueueBackend> {
 protected:
  void SetUp() override { driver_ = GetParam().make(); }
  std::unique_ptr<MainQueueDriver> driver_;
};

}  // namespace voice_input::contract
