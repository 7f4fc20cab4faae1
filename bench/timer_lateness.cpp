// Lateness of delayed work on this system's real main queue (Asio on Linux,
// dispatch on macOS): how long after its delay, counted from when it was
// armed, an item runs. Items are armed a little apart, so many samples fit in
// one wait without firing together.
//
//   voice_input_timer_lateness [--no-deadline] [--json]
//
// The real queues never return from `run`, so the last sample prints the
// figures and ends the process. About 4 s for the 0.9 s item, 31 s more for
// the deadline.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/os.h"
#include "session/parameters.h"

namespace {

using namespace voice_input;
using Clock = std::chrono::steady_clock;

struct Series {
  const char* name;
  Clock::duration delay;
  std::size_t count;
  Clock::duration spacing;
  std::vector<double> lateMs;
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

void print(const std::vector<Series>& all, bool json) {
  if (json) std::printf("{");
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Series& s = all[i];
    const double p50 = percentile(s.lateMs, 0.50);
    const double p99 = percentile(s.lateMs, 0.99);
    const double max = *std::max_element(s.lateMs.begin(), s.lateMs.end());
    if (json) {
      std::printf("%s\"%s\": {\"samples\": %zu, \"p50_ms\": %.4f, \"p99_ms\": %.4f, \"max_ms\": %.4f}",
                  i == 0 ? "" : ", ", s.name, s.lateMs.size(), p50, p99, max);
    } else {
      std::printf("%-8s %4zu samples  p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", s.name,
                  s.lateMs.size(), p50, p99, max);
    }
  }
  if (json) std::printf("}\n");
  std::fflush(stdout);
}

class Measurement {
 public:
  Measurement(MainQueue& queue, std::vector<Series> series, bool json)
      : queue_(queue), series_(std::move(series)), json_(json) {}

  // Main queue: arms the samples of the current series.
  void armCurrent() {
    Series& s = series_[current_];
    for (std::size_t i = 0; i < s.count; ++i) {
      queue_.postAfter(s.spacing * static_cast<int>(i), std::make_shared<WorkItem>([this] {
                         const Clock::time_point due = Clock::now() + series_[current_].delay;
                         queue_.postAfter(series_[current_].delay,
                                          std::make_shared<WorkItem>([this, due] { record(due); }));
                       }));
    }
  }

 private:
  void record(Clock::time_point due) {
    Series& s = series_[current_];
    s.lateMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
    if (s.lateMs.size() < s.count) return;
    if (++current_ < series_.size()) return armCurrent();
    print(series_, json_);
    std::exit(0);
  }

  MainQueue& queue_;
  std::vector<Series> series_;
  bool json_;
  std::size_t current_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bool deadline = true;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--no-deadline") {
      deadline = false;
    } else if (argument == "--json") {
      json = true;
    } else {
      std::fprintf(stderr, "usage: %s [--no-deadline] [--json]\n", argv[0]);
      return 2;
    }
  }
  std::vector<Series> series{{"silence", kSilenceDelay, 300, std::chrono::milliseconds(10), {}}};
  if (deadline) series.push_back({"deadline", kDeadlineDelay, 10, std::chrono::milliseconds(100), {}});

  const auto queue = os::makeMainQueue();
  Measurement measurement(*queue, std::move(series), json);
  // postAfter is for the main thread while the queue runs: arming starts from
  // posted work.
  queue->post([&measurement] { measurement.armCurrent(); });
  queue->run();
  return 1;  // the real queues never return
}
