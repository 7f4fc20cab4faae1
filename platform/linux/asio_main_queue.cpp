#include "platform/linux/asio_main_queue.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace voice_input::linux_backend {
namespace {

// Whether `count` more descriptors can be opened now: each is taken, then
// given back. Descriptor 0 is open (posix::prepareProcess sees to it).
template <std::size_t kCount>
bool descriptorsFree() {
  std::array<int, kCount> taken{};
  std::size_t made = 0;
  while (made < kCount && (taken[made] = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)) >= 0) ++made;
  for (std::size_t i = 0; i < made; ++i) ::close(taken[i]);
  return made == kCount;
}

}  // namespace

std::unique_ptr<AsioMainQueue> AsioMainQueue::make() {
  if (!descriptorsFree<kDescriptorsNeeded>()) {
    throw std::system_error(EMFILE, std::system_category(), "event loop");
  }
  return std::make_unique<AsioMainQueue>();
}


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
