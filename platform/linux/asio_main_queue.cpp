#include "platform/linux/asio_main_queue.h"

#include <system_error>

#include <signal.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace voice_input::linux_backend {

void AsioMainQueue::post(std::function<void()> work) { asio::post(context_, std::move(work)); }

void AsioMainQueue::postAfter(Duration delay, std::shared_ptr<WorkItem> item) {
  // steady_timer: monotonic, so a wall-clock change moves no deadline.
  auto timer = std::make_shared<asio::steady_timer>(context_, delay);
  // The item's own flag decides, not timer cancellation: an item that became
  // due before `cancel` was called must still not run.
  timer->async_wait([timer, item = std::move(item)](const asio::error_code&) { item->perform(); });
}

std::optional<PlatformError> AsioMainQueue::handleStopSignals(std::shared_ptr<WorkItem> item) {
  stopItem_ = std::move(item);
  // The set catches the signals from here on and queues them until waited
  // for, so none is lost between two waits. Its service needs a pipe, which
  // a process out of descriptors cannot have.
  try {
    stopSignals_.emplace(context_, SIGINT, SIGTERM, SIGHUP);
  } catch (const std::system_error& error) {
    stopSignals_.reset();
    return PlatformError{error.what()};
  }
  waitForStopSignal();
  return std::nullopt;
}

void AsioMainQueue::waitForStopSignal() {
  stopSignals_->async_wait([this](const asio::error_code& error, int) {
    if (error) return;
    waitForStopSignal();
    stopItem_->perform();
  });
}

void AsioMainQueue::run() { context_.run(); }

void AsioMainQueue::stop() { context_.stop(); }

}  // namespace voice_input::linux_backend
