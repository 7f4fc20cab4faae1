// Scenario files of voice-input-replay: what each form means, and that every
// form outside the documented one is refused with a one-line reason.
#include "replay/scenario.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "events/text.h"

namespace voice_input::replay {
namespace {

using std::chrono::milliseconds;

// A refused document is reported with its error, yet the test goes on: the function returns a
// value, so ASSERT cannot be used here, and a default scenario is returned in place of the one
// that is not there.
Scenario parsed(std::string_view json) {
  ScenarioOrError result = parseScenario(json);
  EXPECT_TRUE(result.scenario.has_value()) << json << "\n" << result.error;
  return result.scenario.value_or(Scenario{});
}

// Compares field by field rather than whole setups, because an expected NaN rate never equals
// itself and needs its own test.
void expectSame(const Scenario& actual, const Scenario& expected) {
  const fake::Setup& a = actual.setup;
  const fake::Setup& e = expected.setup;
  EXPECT_EQ(a.authorizationStatus, e.authorizationStatus);
  EXPECT_EQ(a.authorizationAnswer, e.authorizationAnswer);
  EXPECT_EQ(a.recognizer, e.recognizer);
  if (std::isnan(e.microphoneFormat.sampleRate)) {
    EXPECT_TRUE(std::isnan(a.microphoneFormat.sampleRate));
  } else {
    EXPECT_EQ(a.microphoneFormat.sampleRate, e.microphoneFormat.sampleRate);
  }
  EXPECT_EQ(a.microphoneFormat.channelCount, e.microphoneFormat.channelCount);
  EXPECT_EQ(a.engineStartError, e.engineStartError);
  // No scenario member sets this one, so it checks that the reader leaves the field at its
  // default.
  EXPECT_EQ(a.tapInstallError, e.tapInstallError);
  EXPECT_EQ(a.microphoneAccess, e.microphoneAccess);
  EXPECT_EQ(a.microphoneAnswer, e.microphoneAnswer);
  EXPECT_EQ(actual.results, expected.results);
  EXPECT_EQ(actual.captureStopsAt, expected.captureStopsAt);
}

// Describes the expected scenario as edits to a default one. What a case does not edit is thereby
// checked too: a reader that disturbed an unrelated field would fail expectSame.
struct Accepted {
  const char* json;
  std::function<void(Scenario&)> change;  // from the defaults
};

// Runs accepted documents through parseScenario and compares the whole result. The cases sit on
// the edges: empty sections, null against absent, the largest accepted integers, and result lists
// that are out of order in the file.
TEST(ReplayScenario, ReadsEachFormWithItsDefaults) {
  const Accepted cases[] = {
      {"{}", [](Scenario&) {}},
      {R"({"authorization": {}, "recognizer": {}, "microphone": {}, "results": []})",
       [](Scenario&) {}},
      // The answer follows the status unless given.
      {R"({"authorization": {"status": 0}})",
       [](Scenario& s) {
         s.setup.authorizationStatus = 0;
         s.setup.authorizationAnswer = 0;
       }},
      {R"({"authorization": {"answer": 1}})", [](Scenario& s) { s.setup.authorizationAnswer = 1; }},
      {R"({"authorization": {"status": -7, "answer": 9223372036854775807}})",
       [](Scenario& s) {
         s.setup.authorizationStatus = -7;
         // The largest int64 passes; one more is refused in the test of bad forms below.
         s.setup.authorizationAnswer = 9223372036854775807;
       }},
      {R"({"recognizer": null})", [](Scenario& s) { s.setup.recognizer.reset(); }},
      {R"({"recognizer": {"available": false}})",
       [](Scenario& s) {
         // The fields are available, then onDevice. The second is absent from the JSON, so true
         // here is the default it should keep.
         s.setup.recognizer = fake::RecognizerSetup{false, true};
       }},
      {R"({"recognizer": {"on_device": false, "available": true}})",
       [](Scenario& s) {
         s.setup.recognizer = fake::RecognizerSetup{true, false};
       }},
      {R"({"microphone": {"sample_rate": "nan"}})",
       [](Scenario& s) { s.setup.microphoneFormat.sampleRate = std::nan(""); }},
      {R"({"microphone": {"sample_rate": -0.5, "channels": 0, "start_error": "занято"}})",
       [](Scenario& s) {
         // A negative rate is stored as written. The reader judges the type of the number, not
         // whether a microphone could have it.
         s.setup.microphoneFormat.sampleRate = -0.5;
         s.setup.microphoneFormat.channelCount = 0;
         s.setup.engineStartError = "занято";
       }},
      {R"({"microphone": {"sample_rate": 0, "channels": 4294967295, "start_error": null}})",
       [](Scenario& s) {
         s.setup.microphoneFormat.sampleRate = 0;
         s.setup.microphoneFormat.channelCount = 4294967295;
       }},
      {R"({"microphone": {"access": "not-determined", "answer": false, "stops_at_ms": 1500}})",
       [](Scenario& s) {
         s.setup.microphoneAccess = MicrophoneAccess::kNotDetermined;
         s.setup.microphoneAnswer = false;
         s.captureStopsAt = milliseconds(1500);
       }},
      {R"({"microphone": {"access": "denied", "stops_at_ms": null}})",
       [](Scenario& s) { s.setup.microphoneAccess = MicrophoneAccess::kDenied; }},
      {R"({"microphone": {"access": "restricted"}})",
       [](Scenario& s) { s.setup.microphoneAccess = MicrophoneAccess::kRestricted; }},
      // The example host teams start from, item by item.
      {R"({"results": [
          {"at_ms": 300, "text": "привет", "final": false},
          {"at_ms": 1200, "error": "Распознавание прервано."},
          {"at_ms": 1300, "text": "привет мир", "error": "late"},
          {"at_ms": 1400},
          {"text": "", "final": true}]})",
       [](Scenario& s) {
         // The last item of the file has no at_ms, so it counts as 0 and sorts to the front. Its
         // empty text is present, which is different from the nullopt of the items without text.
         s.results = {{milliseconds(0), "", true, std::nullopt},
                      {milliseconds(300), "привет", false, std::nullopt},
                      {milliseconds(1200), std::nullopt, false, "Распознавание прервано."},
                      {milliseconds(1300), "привет мир", false, "late"},
                      {milliseconds(1400), std::nullopt, false, std::nullopt}};
       }},
      // A final mark with no text is accepted and marks nothing.
      {R"({"results": [{"at_ms": 7, "error": "e", "final": true}]})",
       [](Scenario& s) {
         s.results = {{milliseconds(7), std::nullopt, true, "e"}};
       }},
      // Delivery order: by time, ties as in the file.
      {R"({"results": [{"at_ms": 5, "text": "b"}, {"at_ms": 1, "text": "a"},
                       {"at_ms": 5, "text": "c"}, {"at_ms": 2, "error": "e"}]})",
       [](Scenario& s) {
         // b and c share 5 ms and must stay in file order, while a and e move ahead of them.
         s.results = {{milliseconds(1), "a", false, std::nullopt},
                      {milliseconds(2), std::nullopt, false, "e"},
                      {milliseconds(5), "b", false, std::nullopt},
                      {milliseconds(5), "c", false, std::nullopt}};
       }},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.json);
    Scenario expected;
    c.change(expected);
    expectSame(parsed(c.json), expected);
  }
}

TEST(ReplayScenario, StringsHoldAnyJsonStringIncludingUnpairedSurrogates) {
  const struct {
    const char* json;  // the value of "text"
    // Where a plain b follows the last byte, the literal is split in two, because \x takes in as
    // many hex digits as follow and b is one.
    std::string bytes;
  } cases[] = {
      {R"(plain \"quoted\" \\ \/ \b\f\n\r\t \u00e9 é)", "plain \"quoted\" \\ / \b\f\n\r\t é é"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // a pair: one emoji
      // Unpaired: the surrogate's own three bytes, which are not valid UTF-8.
      {R"(a\udc80b)",
       "a\xED\xB2\x80"
       "b"},
      {R"(\ud800)", "\xED\xA0\x80"},
      {R"(\ud83d\ud83d\ude00\ude00)", "\xED\xA0\xBD\xF0\x9F\x98\x80\xED\xB8\x80"},
      // An escaped backslash: the rest is plain text, not an escape.
      {R"(\\ud800)", "\\ud800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Puts the same value in two places with other strings between. Counting from 0 in file order,
    // the first copy is string 2, "after" is 4 and the second copy is 7, so an index that drifted
    // between the two passes would restore the bytes in the wrong spot or not at all.
    const std::string json = std::string(R"({"results": [{"text": ")") + c.json +
                             R"("}, {"text": "after"}], "microphone": {"start_error": ")" + c.json +
                             R"("}})";
    const Scenario s = parsed(json);
    ASSERT_EQ(s.results.size(), 2U);
    EXPECT_EQ(s.results[0].text, c.bytes);
    // Each string is restored in its own place, not in a neighbour's.
    EXPECT_EQ(s.results[1].text, "after");
    EXPECT_EQ(s.setup.engineStartError, c.bytes);
  }
}

// Covers refusals at each stage: invalid JSON, a wrong root, duplicate and unknown names, wrong
// types and values out of range. Some look valid at a glance: 3.0 and 1e3 are whole numbers but
// are parsed as floats, and 1e400 follows the grammar but overflows a double, so the parser itself
// rejects it.
TEST(ReplayScenario, RefusesWhatDoesNotMatchTheFormWithOneLineNamingIt) {
  const struct {
    std::string json;
    const char* named;  // a part of the message that points at the problem
  } cases[] = {
      {"", "not valid JSON"},
      {"{", "not valid JSON"},
      {"{} {}", "not valid JSON"},
      {"{\"results\": [{\"text\": \"a\xFF\"}]}", "not valid JSON"},  // raw bytes must be UTF-8
      {"\xD1", "not valid JSON"},
      {R"({"results": [{"text": "\ud800"}], })", "not valid JSON"},
      {"[]", "object"},
      {"null", "object"},
      {R"({"recogniser": null})", "\"recogniser\""},
      {R"({"recognizer": null, "recognizer": {}})", "\"recognizer\" appears twice"},
      {R"({"results": [{"text": "a", "text": "b"}]})", "\"text\" appears twice"},
      {R"({"authorization": {"status": 3, "answr": 3}})",
       "authorization: unknown member \"answr\""},
      {R"({"authorization": 3})", "authorization: must be an object"},
      {R"({"authorization": {"status": 3.0}})", "authorization.status"},
      {R"({"authorization": {"status": "3"}})", "authorization.status"},
      {R"({"authorization": {"answer": true}})", "authorization.answer"},
      {R"({"authorization": {"status": 9223372036854775808}})",
       "authorization.status: out of range"},
      {R"({"recognizer": true})", "recognizer: must be an object or null"},
      {R"({"recognizer": {"available": 1}})", "recognizer.available"},
      {R"({"recognizer": {"on_device": null}})", "recognizer.on_device"},
      {R"({"recognizer": {"onDevice": false}})", "recognizer: unknown member \"onDevice\""},
      {R"({"microphone": null})", "microphone: must be an object"},
      {R"({"microphone": {"sample_rate": "NaN"}})", "microphone.sample_rate"},
      {R"({"microphone": {"sample_rate": "48000"}})", "microphone.sample_rate"},
      {R"({"microphone": {"channels": -1}})", "microphone.channels"},
      {R"({"microphone": {"channels": 1.5}})", "microphone.channels"},
      {R"({"microphone": {"channels": 4294967296}})", "microphone.channels: out of range"},
      {R"({"microphone": {"start_error": 5}})", "microphone.start_error"},
      {R"({"microphone": {"access": 2}})", "microphone.access"},
      {R"({"microphone": {"access": "Denied"}})", "microphone.access"},
      {R"({"microphone": {"answer": "yes"}})", "microphone.answer"},
      {R"({"microphone": {"stops_at_ms": -5}})", "microphone.stops_at_ms"},
      {R"({"microphone": {"stops_at_ms": 2.5}})", "microphone.stops_at_ms"},
      {R"({"results": {}})", "results: must be an array"},
      {R"({"results": [{}, 5]})", "results[1]: must be an object"},
      {R"({"results": [{"at_ms": -1}]})", "results[0].at_ms"},
      {R"({"results": [{"at_ms": 1.5}]})", "results[0].at_ms"},
      {R"({"results": [{"at_ms": 1e3}]})", "results[0].at_ms"},
      {R"({"results": [{"at_ms": "300"}]})", "results[0].at_ms"},
      {R"({"results": [{"at_ms": 0, "txt": "привет"}]})", "results[0]: unknown member \"txt\""},
      {R"({"results": [{"text": null}]})", "results[0].text"},
      {R"({"results": [{"text": "a", "final": "yes"}]})", "results[0].final"},
      {R"({"results": [{"final": 1}]})", "results[0].final"},
      {R"({"microphone": {"sample_rate": 1e400}})", "not valid JSON"},
      {R"({"results": [{"error": {}}]})", "results[0].error"},
      // A name with a line break is still reported on one line.
      {R"({"results": [{"te\nxt": ""}]})", "unknown member \"te\\nxt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const ScenarioOrError result = parseScenario(c.json);
    EXPECT_FALSE(result.scenario.has_value());
    EXPECT_NE(result.error.find(c.named), std::string::npos) << result.error;
    // A decoded line break in a member name must come out escaped, or the message would span two
    // lines.
    EXPECT_EQ(result.error.find('\n'), std::string::npos) << result.error;
    // Repairing the message must change nothing, which shows that it held no broken bytes. Inputs
    // with a raw \xFF or \xD1 put this to the test, as the parser quotes what it stopped at.
    EXPECT_EQ(text::repairUtf8(result.error), result.error) << "not UTF-8";
  }
}

TEST(ReplayScenarioFile, ReadsTheFileAndSaysWhyOneCannotBeRead) {
  // The process id keeps test processes that run at the same time from sharing a directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("replay-scenario-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "ok.json") << R"({"authorization": {"status": 2}})"; }
  // The stream that wrote ok.json was a temporary in its own statement, so it is already flushed
  // and closed when the file is read.
  const ScenarioOrError ok = readScenario((dir / "ok.json").string());
  ASSERT_TRUE(ok.scenario.has_value()) << ok.error;
  EXPECT_EQ(ok.scenario->setup.authorizationStatus, 2);

  // fopen fails here, so the message carries the system's text for the errno it set.
  const ScenarioOrError missing = readScenario((dir / "missing.json").string());
  EXPECT_FALSE(missing.scenario.has_value());
  EXPECT_NE(missing.error.find("No such file"), std::string::npos) << missing.error;

  // On Linux a directory opens for reading and then fails in fread, which exercises the path
  // through ferror and the saved errno.
  const ScenarioOrError directory = readScenario(dir.string());
  EXPECT_FALSE(directory.scenario.has_value());
  EXPECT_NE(directory.error.find("directory"), std::string::npos) << directory.error;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace voice_input::replay
