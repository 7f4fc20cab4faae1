// The main queue's contract on Asio, in real time.
#include "platform/contract/main_queue_contract.h"
#include "platform/linux/asio_main_queue.h"

namespace voice_input::linux_backend {
namespace {

using contract::MainQueueContract;

class AsioQueueDriver final : public contract::MainQueueDriver {
 public:
  MainQueue& queue() override { return queue_; }
  MainQueue::Duration now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  void runUntilStopped(MainQueue::Duration atMost) override {
    queue_.postAfter(atMost, std::make_shared<WorkItem>([this] { queue_.stop(); }));
    queue_.run();
  }
  void stop() override { queue_.stop(); }

 private:
  AsioMainQueue queue_;
};

INSTANTIATE_TEST_SUITE_P(Asio, MainQueueContract,
                         ::testing::Values(contract::MainQueueBackend{
                             "RealTime", [] { return std::make_unique<AsioQueueDriver>(); }}),
                         contract::BackendName());

}  // namespace
}  // namespace voice_input::linux_backend
