// The main queue's contract on dispatch and the main run loop, in real time.
#import <Foundation/Foundation.h>

#include "platform/contract/main_queue_contract.h"
#include "platform/macos/dispatch_main_queue.h"

namespace voice_input::macos_backend {
namespace {

using contract::MainQueueContract;

class DispatchQueueDriver final : public contract::MainQueueDriver {
 public:
  MainQueue& queue() override { return queue_; }
  MainQueue::Duration now() override { return std::chrono::steady_clock::now().time_since_epoch(); }

  // The queue's own run never returns, so the driver turns the main run loop
  // itself; each turn serves what the main queue has due.
  void runUntilStopped(MainQueue::Duration atMost) override {
    stopped_ = false;
    const auto limit = std::chrono::steady_clock::now() + atMost;
    while (!stopped_) {
      const std::chrono::duration<double> left = limit - std::chrono::steady_clock::now();
      if (left.count() <= 0) break;
      BOOL turned = NO;
      @autoreleasepool {
        turned =
            [[NSRunLoop mainRunLoop] runMode:NSDefaultRunLoopMode
                                  beforeDate:[NSDate dateWithTimeIntervalSinceNow:left.count()]];
      }
      if (!turned) break;
    }
  }
  void stop() override { stopped_ = true; }

 private:
  DispatchMainQueue queue_;
  bool stopped_ = false;
};

INSTANTIATE_TEST_SUITE_P(Dispatch, MainQueueContract,
                         ::testing::Values(contract::MainQueueBackend{
                             "RealTime", [] { return std::make_unique<DispatchQueueDriver>(); }}),
                         contract::BackendName());

}  // namespace
}  // namespace voice_input::macos_backend
