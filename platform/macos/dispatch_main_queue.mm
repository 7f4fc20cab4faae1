#include "platform/macos/dispatch_main_queue.h"

#import <Foundation/Foundation.h>
#import <dispatch/dispatch.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <iterator>

namespace voice_input {
namespace macos_backend {
namespace {

// The signal sources, held for the life of the process: they are never
// cancelled.
dispatch_source_t stopSignalSources[3];

// How late a delayed item may run, at most, beyond its delay.
constexpr uint64_t kTimerLeewayNanoseconds = 1'000'000;

}  // namespace

void DispatchMainQueue::post(std::function<void()> work) {
  dispatch_async(dispatch_get_main_queue(), ^{
    work();
  });
}

void DispatchMainQueue::postAfter(Duration delay, std::shared_ptr<WorkItem> item) {
  // A strict one-shot timer source rather than dispatch_after, whose leeway
  // is a tenth of the delay: 90 ms late for the silence item, 3 s for the
  // deadline. DISPATCH_TIME_NOW counts on mach_absolute_time, a monotonic
  // clock, so a wall-clock change moves no deadline. The item's own flag
  // decides, as on every queue: one cancelled after it came due still does
  // not run.
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0,
                                                   DISPATCH_TIMER_STRICT, dispatch_get_main_queue());
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, nanoseconds),
                            DISPATCH_TIME_FOREVER, kTimerLeewayNanoseconds);
  // The handler holds the source, and the source its handler, until the
  // source is cancelled: it then lets go of the block, and with it of both.
  dispatch_source_set_event_handler(timer, ^{
    dispatch_source_cancel(timer);
    item->perform();
  });
  dispatch_resume(timer);
}

std::optional<PlatformError> DispatchMainQueue::handleStopSignals(std::shared_ptr<WorkItem> item) {
  const int numbers[] = {SIGINT, SIGTERM, SIGHUP};
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    dispatch_source_t source =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(numbers[i]), 0,
                               dispatch_get_main_queue());
    // Checked before the signal is ignored: a signal nobody watches must
    // keep its default action.
    if (source == nil) return PlatformError{"dispatch: no source for the stop signals"};
    // A signal source sees a signal even when it is ignored, and ignored it
    // no longer ends the process by its default action.
    signal(numbers[i], SIG_IGN);
    dispatch_source_set_event_handler(source, ^{
      item->perform();
    });
    dispatch_resume(source);
    stopSignalSources[i] = source;
  }
  return std::nullopt;
}

void DispatchMainQueue::run() { [[NSRunLoop mainRunLoop] run]; }

}  // namespace macos_backend
}  // namespace voice_input
