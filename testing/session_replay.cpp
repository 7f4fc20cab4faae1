/*
 * Replays recorded recognizer reports into a session on a virtual clock and reads the JSON lines
 * it wrote. The clock is moved to each report's time first, so timers due before it fire before it
 * is handed over, and the queue is drained after it. The replay stops at the first exit status,
 * which leaves the clock at the moment of the ending.
 */
#include "testing/session_replay.h"

#include <nlohmann/json.hpp>

#include "platform/fake/fake_platform.h"
#include "session/parameters.h"
#include "session/speech_session.h"

namespace voice_input::test {

Replayed replayIntoSession(const std::vector<Told>& told) {
  fake::FakePlatform fake;
  const auto session = SpeechSession::create(fake.platform());
  session->start();
  fake.queue.runDue();
  fake::FakeTask& task = *fake.task();
  const auto ended = [&] { return !fake.process.exitStatuses().empty(); };
  for (const Told& t : told) {
    // A report stamped at or before the current time is delivered without moving the clock.
    if (t.at > fake.queue.now()) fake.queue.advance(t.at - fake.queue.now());
    // A timer fired by the advance may have ended the session; this report and the rest are then
    // dropped.
    if (ended()) break;
    task.undecoded = t.undecoded;
    if (t.result || t.error) {
      task.deliver(t.result, t.error);
    } else if (t.decoded) {
      task.reportDecoded(*t.decoded);
    }
    fake.queue.runDue();
    if (ended()) break;
  }
  // The deadline, counted from "ready" at zero, is the latest end.
  const MainQueue::Duration deadline = kDeadlineDelay;
  if (!ended() && fake.queue.now() < deadline) fake.queue.advance(deadline - fake.queue.now());
  return Replayed{fake.output.lines(), fake.queue.now()};
}

namespace {

// The line's event when it is one of `type`.
std::optional<nlohmann::json> eventOf(const std::string& line, const char* type) {
  // With exceptions off, a malformed line parses to a discarded value, which is not an object and
  // so counts as no event.
  auto event = nlohmann::json::parse(line, nullptr, false);
  if (!event.is_object() || event.value("type", "") != type) return std::nullopt;
  return event;
}

}  // namespace

std::optional<std::string> finalText(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (const auto event = eventOf(line, "final")) return event->value("text", "");
  }
  return std::nullopt;
}

bool repeatsAPartial(const std::vector<std::string>& lines) {
  std::optional<std::string> previous;
  for (const std::string& line : lines) {
    const auto event = eventOf(line, "partial");
    if (!event) continue;
    std::string text = event->value("text", "");
    // An unset `previous` equals no text, so the first partial never matches, not even an empty
    // one.
    if (previous == text) return true;
    previous = std::move(text);
  }
  return false;
}

}  // namespace voice_input::test
