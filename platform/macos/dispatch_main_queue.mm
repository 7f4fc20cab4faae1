#include "platform/macos/dispatch_main_queue.h"

#import <Foundation/Foundation.h>
#import <dispatch/dispatch.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <iterator>

namespace voice_input {
namespace macos_backend {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kStopSignalCount = std::size(kStopSignals);

// The signal sources, held for the life of the process: they are never
// cancelled.
dispatch_source_t stopSignalSources[kStopSignalCount];

// A stop signal that came before its source was registered: a source sees
// only signals raised after its kevent exists, which dispatch_resume makes
// asynchronously.
volatile std::sig_atomic_t stopSignalRecorded[kStopSignalCount];

void recordStopSignal(int number) {
  for (std::size_t i = 0; i < kStopSignalCount; ++i) {
    if (kStopSignals[i] == number) stopSignalRecorded[i] = 1;
  }
}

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
  for (std::size_t i = 0; i < kStopSignalCount; ++i) {
    const int number = kStopSignals[i];
    dispatch_source_t source = dispatch_source_create(
        DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(number), 0, dispatch_get_main_queue());
    // Checked before the signal's action changes: a signal nobody watches
    // must keep its default action.
    if (source == nil) return PlatformError{"dispatch: no source for the stop signals"};
    // Until the source is registered, a plain handler keeps the signal from
    // ending the process with no line, and records it.
    struct sigaction recording {};
    recording.sa_handler = recordStopSignal;
    sigemptyset(&recording.sa_mask);
    recording.sa_flags = SA_RESTART;
    sigaction(number, &recording, nullptr);
    dispatch_source_set_event_handler(source, ^{
      item->perform();
    });
    // On the main queue, once the source sees every signal: from then on
    // ignored, a signal no longer runs a handler, and the source still sees
    // it. One recorded before acts now; one that raced both at once runs the
    // item twice, which a stop handler takes as once.
    dispatch_source_set_registration_handler(source, ^{
      signal(number, SIG_IGN);
      if (stopSignalRecorded[i] != 0) item->perform();
    });
    dispatch_resume(source);
    stopSignalSources[i] = source;
  }
  return std::nullopt;
}

void DispatchMainQueue::run() { [[NSRunLoop mainRunLoop] run]; }

}  // namespace macos_backend
}  // namespace voice_input
