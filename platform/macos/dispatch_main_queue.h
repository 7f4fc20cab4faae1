// The macOS main queue: the main dispatch queue, served by the main run loop.
// Made by `os::makeMainQueue` (os.mm); the class is visible for its tests.
#pragma once

#include <chrono>

#include "platform/main_queue.h"

namespace voice_input::macos_backend {

class DispatchMainQueue final : public MainQueue {
 public:
  void post(std::function<void()> work) override;
  // steady_clock counts mach_absolute_time, as DISPATCH_TIME_NOW does.
  Duration now() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
  void postAfter(Duration delay, std::shared_ptr<WorkItem> item) override;
  std::optional<PlatformError> handleStopSignals(std::shared_ptr<WorkItem> item) override;
  // Runs the main run loop, which also serves the main operation queue where
  // the recognizer's handlers run. Never returns.
  void run() override;
};

}  // namespace voice_input::macos_backend
