/*
 * Runs the real entry point against the fakes and scripts what the platform does from inside the
 * fake queue's loop. The wrappers stamp lines and exits with the virtual time before passing them
 * on. Counts taken as the loop finishes separate what the session did from what the entry adds
 * afterwards, and the totals are gathered from the fakes once the entry has returned.
 */
#include "testing/interleaving/player.h"

#include <chrono>
#include <string_view>

#include "app/entry.h"
#include "session/parameters.h"

namespace voice_input::interleaving {
namespace {

using namespace std::chrono_literals;

// Output and exit that note the virtual time, then hand over to the fakes,
// which journal them.
class StampedOutput final : public Output {
 public:
  explicit StampedOutput(fake::FakePlatform& fake) : fake_(fake) {}
  void writeLine(std::string_view line, bool supersedable) override {
    // A line makes two entries, its text and its line feed, so the write counts are twice the
    // number of lines.
    writes.push_back({fake_.queue.now(), std::string(line)});
    writes.push_back({fake_.queue.now(), "\n"});
    fake_.output.writeLine(line, supersedable);
  }
  std::vector<Stamped> writes;

 private:
  fake::FakePlatform& fake_;
};

class StampedProcess final : public Process {
 public:
  explicit StampedProcess(fake::FakePlatform& fake) : fake_(fake) {}
  void exit(int status) override {
    exits.emplace_back(fake_.queue.now(), status);
    fake_.process.exit(status);
  }
  void stopRequested() override { fake_.process.stopRequested(); }
  std::vector<std::pair<Duration, int>> exits;

 private:
  fake::FakePlatform& fake_;
};

}  // namespace

Observation play(const Run& run) {
  fake::FakePlatform fake;
  fake.setup = run.setup;
  StampedOutput output(fake);
  StampedProcess process(fake);
  Observation seen;
  // Steps that are not captures keep -1; a capture with no engine gets 0.
  seen.reached.assign(run.steps.size(), -1);

  fake.queue.onRun = [&] {
    seen.loopRan = true;
    fake.queue.runDue();
    for (std::size_t i = 0; i < run.steps.size(); ++i) {
      const Step& step = run.steps[i];
      // Step times are absolute and the queue advances by a difference: with the clock at 2 s, a
      // step at 5 s advances it by 3 s.
      fake.queue.advance(step.at - fake.queue.now());
      switch (step.action) {
        case Action::kAuthorize:
          fake.speech.answerAuthorization(run.answer);
          break;
        case Action::kCapture:
          // The engine is looked up at each capture, since a session that listens again makes
          // another.
          seen.reached[i] =
              fake.engine() ? fake.engine()->input().capture(static_cast<int>(step.buffers), 256)
                            : 0;
          break;
        case Action::kDeliver:
          if (fake::FakeTask* task = fake.task()) {
            // The step's deliveries all go in at one virtual time, before the loop next runs the
            // queue.
            for (const Delivery& d : step.deliveries) task->deliver(d.result, d.error);
          }
          break;
      }
      fake.queue.runDue();
    }
    // Even a session that began listening at the last step reaches its deadline within this wait.
    fake.queue.advance(kDeadlineDelay + 1s);
    seen.writesBeforeReturn = output.writes.size();
    seen.exitsBeforeReturn = process.exits.size();
    seen.journalBeforeReturn = fake.journal.entries().size();
  };

  const std::vector<std::string_view> arguments(run.arguments.begin(), run.arguments.end());
  seen.returned =
      runEntry(arguments, Platform{fake.speech, fake.audio, fake.queue, output, process});
  // Without a loop the callback never took the counts, so everything recorded counts as before the
  // return.
  if (!seen.loopRan) {
    seen.writesBeforeReturn = output.writes.size();
    seen.exitsBeforeReturn = process.exits.size();
    seen.journalBeforeReturn = fake.journal.entries().size();
  }
  seen.writes = std::move(output.writes);
  seen.exits = std::move(process.exits);
  seen.journal = fake.journal.entries();
  // A session that listened again has a second engine and request.
  if (const fake::FakeRecognizer* recognizer = fake.recognizer()) {
    for (const auto& request : recognizer->requests()) {
      seen.buffersAppended += request->buffersAppended();
      seen.buffersAfterEnd += request->buffersAfterEnd();
    }
  }
  for (const auto& engine : fake.audio.engines()) {
    seen.engines += 1;
    seen.tapInstalls += engine->input().tapInstalls().size();
    seen.tapRemovals += engine->input().tapRemovals().size();
  }
  return seen;
}

}  // namespace voice_input::interleaving
