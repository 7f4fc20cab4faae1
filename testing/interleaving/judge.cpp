#include "testing/interleaving/judge.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "events/text.h"
#include "events/vocabulary.h"
#include "session/parameters.h"
#include "testing/wire.h"

namespace voice_input::interleaving {
namespace {

using Json = nlohmann::ordered_json;
using test::shown;

// What each check found broken.
class Violations {
 public:
  // `what` is a text, or makes one: most checks pass, and their messages
  // would cost more than the checks.
  template <typename What>
  void require(bool ok, const What& what) {
    if (ok) return;
    if constexpr (std::is_invocable_v<What>) {
      list_.push_back(what());
    } else {
      list_.emplace_back(what);
    }
  }
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
};

// The lines written while the loop ran, each parsed (an object, empty for a
// line that is none), with the virtual time its JSON was written at.
struct Written {
  std::vector<Json> lines;
  std::vector<Duration> times;
};

Written writtenBeforeReturn(const Observation& seen) {
  Written written;
  std::string all;
  for (std::size_t i = 0; i < seen.writesBeforeReturn; ++i) {
    if (all.empty() || all.back() == '\n') written.times.push_back(seen.writes[i].at);
    all += seen.writes[i].bytes;
  }
  for (const std::string& line : fake::splitLines(all)) {
    Json parsed = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    written.lines.push_back(parsed.is_object() ? std::move(parsed) : Json::object());
  }
  return written;
}

std::string typeOf(const Json& line) { return line.value("type", std::string()); }

std::optional<std::size_t> journalIndex(const std::vector<std::string>& journal,
                                        std::string_view entry) {
  for (std::size_t i = 0; i < journal.size(); ++i) {
    if (journal[i] == entry) return i;
  }
  return std::nullopt;
}

// A run that ends has the one ending every run has; one whose authorization
// is never answered neither writes nor exits.
std::vector<std::string> endsOnce(const Expectation& expected, const Observation& seen) {
  const auto beforeReturn = std::span(seen.journal).first(seen.journalBeforeReturn);
  if (expected.status) return test::endingViolations(beforeReturn);
  Violations v;
  v.require(seen.writesBeforeReturn == 0 && seen.exitsBeforeReturn == 0,
            "wrote or exited though authorization was never answered");
  return v.take();
}

// A returning loop ends with status 2 and writes nothing; only the probe
// runs no loop.
std::vector<std::string> loopNeverReturnsQuietly(const Run& run, const Observation& seen) {
  Violations v;
  if (seen.loopRan) {
    v.require(seen.returned == exit_status::kFailure,
              [&] { return "runEntry returned " + std::to_string(seen.returned); });
    v.require(seen.exits.size() == seen.exitsBeforeReturn + 1 &&
                  seen.exits.back().second == exit_status::kFailure,
              "a returning loop did not end with exit 2");
    v.require(seen.writes.size() == seen.writesBeforeReturn, "written after the loop returned");
  } else {
    v.require(isProbe(run) && seen.returned == exit_status::kSuccess, "no loop, yet not the probe");
  }
  return v.take();
}

// "ready" only after the engine started, as the first line.
std::vector<std::string> readyFollowsTheEngine(const Run& run, const Observation& seen,
                                               const Written& written) {
  Violations v;
  if (const auto ready = journalIndex(seen.journal, R"(write:{"type":"ready"})")) {
    const auto started = journalIndex(seen.journal, "engine.start");
    v.require(started && *started < *ready && !run.setup.engineStartError,
              "\"ready\" before the engine ran");
    v.require(!written.lines.empty() && typeOf(written.lines.front()) == "ready",
              "\"ready\" is not the first line");
  }
  return v.take();
}

// Partials are non-empty, trimmed and within the cut; "final" repeats the
// last one.
std::vector<std::string> partialsAreTrimmedAndCut(const Written& written) {
  Violations v;
  const Json* lastPartial = nullptr;
  for (const Json& line : written.lines) {
    if (typeOf(line) != "partial") continue;
    const std::string text = line.value("text", std::string());
    v.require(!text.empty(), "an empty partial");
    v.require(text::trimWhitespace(text) == text,
              [&] { return "an untrimmed partial: " + shown(text); });
    const std::optional<std::size_t> characters = test::clusterCount(text);
    v.require(characters && *characters <= kTranscriptLimit, "a partial over 4000 characters");
    lastPartial = &line;
  }
  if (!written.lines.empty() && typeOf(written.lines.back()) == "final") {
    v.require(lastPartial != nullptr && written.lines.back()["text"] == (*lastPartial)["text"],
              "\"final\" is not the last partial's text");
  }
  return v.take();
}

// The tap is removed only when installed, and at most once an engine; no
// buffer reaches a request after its audio ended.
std::vector<std::string> tapIsRemovedOnce(const Observation& seen) {
  Violations v;
  v.require(seen.tapRemovals <= seen.tapInstalls && seen.tapRemovals <= seen.engines, [&] {
    return std::to_string(seen.tapRemovals) + " tap removals after " +
           std::to_string(seen.tapInstalls) + " installs";
  });
  v.require(seen.buffersAfterEnd == 0, "buffers appended after the end of audio");
  return v.take();
}

// Whatever the session set going is torn down before its terminal line.
std::vector<std::string> audioEndsBeforeTheTerminalLine(const Run& run, const Expectation& expected,
                                                        const Observation& seen,
                                                        const Written& written) {
  // A run whose ending is broken is reported by `endsOnce`; here the last
  // line stands for the terminal one.
  if (!expected.status || written.lines.empty() || expected.ending == "probe" ||
      expected.ending == "refused") {
    return {};
  }
  Violations v;
  std::size_t terminalWrite = 0;
  for (std::size_t i = 0, lineCount = 0; i < seen.journal.size(); ++i) {
    if (!seen.journal[i].starts_with("write:") || seen.journal[i] == "write:\n") continue;
    if (++lineCount == written.lines.size()) terminalWrite = i;
  }
  const auto before = [&](std::string_view entry) {
    const auto at = journalIndex(seen.journal, entry);
    return at && *at < terminalWrite;
  };
  const auto made = [&](std::string_view entry) {
    return journalIndex(seen.journal, entry).has_value();
  };
  if (seen.tapInstalls > 0)
    v.require(before("input.removeTap 0"), "tap still installed at the end");
  if (made("engine.start") && !run.setup.engineStartError) {
    v.require(before("engine.stop"), "engine still running at the end");
  }
  if (made("recognizer.makeRequest")) v.require(before("request.endAudio"), "audio not ended");
  if (made("recognizer.startTask")) v.require(before("task.cancel"), "task not cancelled");
  return v.take();
}

// Buffers reach the request exactly while the session listens.
std::vector<std::string> buffersFlowWhileListening(const Run& run, const Expectation& expected,
                                                   const Observation& seen) {
  Violations v;
  int reached = 0;
  for (std::size_t i = 0; i < run.steps.size(); ++i) {
    if (run.steps[i].action != Action::kCapture) continue;
    const int wanted = expected.listening[i] ? static_cast<int>(run.steps[i].buffers) : 0;
    v.require(seen.reached[i] == wanted, [&] {
      return "step " + std::to_string(i) + ": " + std::to_string(seen.reached[i]) +
             " buffers reached a tap, not " + std::to_string(wanted);
    });
    reached += std::max(seen.reached[i], 0);
  }
  v.require(seen.buffersAppended == reached, "buffers lost between the tap and the request");
  return v.take();
}

// Silence ends 0.9 s after the last non-empty result, on the virtual clock.
std::vector<std::string> silenceEndsOnTime(const Expectation& expected, const Written& written) {
  if (expected.ending != "silence" || written.times.size() != written.lines.size()) return {};
  std::optional<std::size_t> lastPartial;
  for (std::size_t i = 0; i < written.lines.size(); ++i) {
    if (typeOf(written.lines[i]) == "partial") lastPartial = i;
  }
  if (!lastPartial) return {};
  Violations v;
  v.require(written.times.back() == written.times[*lastPartial] + kSilenceDelay, [&] {
    return "silence ended at " + seconds(written.times.back()) + ", the last result came at " +
           seconds(written.times[*lastPartial]);
  });
  return v.take();
}

// The same lines, exit and time as the model.
std::vector<std::string> matchesTheModel(const Expectation& expected, const Observation& seen,
                                         const Written& written) {
  Violations v;
  std::vector<Json> lines;
  for (const std::string& line : expected.lines) lines.push_back(Json::parse(line));
  if (written.lines != lines) {
    std::string differ = "lines differ from the model; expected:";
    for (const Json& line : lines) differ += "\n    " + shown(line.dump());
    differ += "\n  written:";
    for (const Json& line : written.lines) differ += "\n    " + shown(line.dump());
    v.require(false, differ);
  }
  if (expected.status && !seen.exits.empty() && seen.exitsBeforeReturn > 0) {
    v.require(seen.exits.front().second == *expected.status, [&] {
      return "exit " + std::to_string(seen.exits.front().second) + ", the model says " +
             std::to_string(*expected.status);
    });
    v.require(seen.exits.front().first == expected.endedAt, [&] {
      return "ended at " + seconds(seen.exits.front().first) + ", the model says " +
             seconds(expected.endedAt) + " (" + expected.ending + ")";
    });
  }
  return v.take();
}

}  // namespace

std::vector<std::string> judge(const Run& run, const Expectation& expected,
                               const Observation& seen) {
  const Written written = writtenBeforeReturn(seen);
  std::vector<std::string> all;
  for (std::vector<std::string> found : {
           endsOnce(expected, seen),
           loopNeverReturnsQuietly(run, seen),
           readyFollowsTheEngine(run, seen, written),
           partialsAreTrimmedAndCut(written),
           tapIsRemovedOnce(seen),
           audioEndsBeforeTheTerminalLine(run, expected, seen, written),
           buffersFlowWhileListening(run, expected, seen),
           silenceEndsOnTime(expected, written),
           matchesTheModel(expected, seen, written),
       }) {
    all.insert(all.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  }
  return all;
}

}  // namespace voice_input::interleaving
