// The Linux main queue: one Asio io_context run on the main thread.
// Made by `os::makeMainQueue` (os.cpp); the class is visible for its tests.
#pragma once

#include <chrono>
#include <memory>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <optional>

#include "platform/main_queue.h"

namespace voice_input::linux_backend {

class AsioMainQueue final : public MainQueue {
 public:
  // What the io_context and the stop signals' pipe open between them: epoll,
  // the reactor's eventfd and timerfd, and the pipe's two ends.
  static constexpr int kDescriptorsNeeded = 5;

  // A queue, once that many descriptors are seen to be free; else throws
  // std::system_error (EMFILE). Asio itself, short of them, fails halfway
  // through registering its services, where it must not be called.
  static std::unique_ptr<AsioMainQueue> make();

  void post(std::function<void()> work) override;
  // The clock the timers run on.
  Duration now() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
  void postAfter(Duration delay, std::shared_ptr<WorkItem> item) override;
  std::optional<PlatformError> handleStopSignals(std::shared_ptr<WorkItem> item) override;
  void run() override;

  // Makes `run` return. Only tests use it: the program ends by exiting.
  void stop();

 private:
  // Not the one-thread hint (1): with it, a post made on the running thread
  // waits in that thread's private queue until the item returns, so a later
  // post from another thread would run first.
  asio::io_context context_;
  // Keeps `run` going while nothing is pending (waiting for authorization).
  asio::executor_work_guard<asio::io_context::executor_type> guard_{context_.get_executor()};
  // Made only when asked for, so the probe keeps the default dispositions.
  std::optional<asio::signal_set> stopSignals_;
  std::shared_ptr<WorkItem> stopItem_;

  void waitForStopSignal();
};

}  // namespace voice_input::linux_backend
