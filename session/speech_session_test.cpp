/*
 * Drives a speech session against a fake platform and checks what it writes, how it exits and the
 * order of its platform calls. Time is the fake queue's own clock: a test arranges the setup,
 * starts the session, feeds results, buffers or errors through the fakes, then runs the queue,
 * since the session acts on what it is told only there. Three parameterized suites cover failed
 * starts, lagging recognition and capture that stops before speech. The journal shared by the
 * fakes records calls, writes and the exit in one sequence, which is what lets the tests assert
 * order.
 */
#include "session/speech_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "events/vocabulary.h"
#include "testing/fake_checks.h"
#include "testing/wire.h"

namespace voice_input {
namespace {

using namespace std::chrono_literals;
using fake::FakePlatform;
using test::clusterCount;
using test::errorLine;
using test::expectSingleEnding;
using test::finalLine;
using test::lineTypes;
using test::parsedLines;
using test::partialLine;
using test::readyLine;
using test::repeated;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A session on `fake`, started as once authorization is granted, with what
// the start posted for now run.
std::shared_ptr<SpeechSession> startedSession(FakePlatform& fake) {
  // Whatever a test changes in `fake.setup` to affect the first start has to be in place before
  // this call; changes made afterwards reach only a later start, such as the one on a new engine.
  auto session = SpeechSession::create(fake.platform());
  session->start();
  fake.queue.runDue();
  return session;
}

// Common fixture for the tests that need one session on one platform. Nothing starts in the
// constructor, so a test can still change `fake_.setup` before it calls listen().
class SessionTest : public ::testing::Test {
 protected:
  void listen() { session_ = startedSession(fake_); }

  // Returns the task now in use: once the session has listened again on a new engine, this is the
  // new task, and a test that wants the old one must have kept its pointer.
  fake::FakeTask& task() {
    EXPECT_NE(fake_.task(), nullptr);
    return *fake_.task();
  }

  // Delivers a result as the recognizer's thread would, and lets the main
  // queue take it.
  void hear(std::string text, bool isFinal = false) {
    // Delivery alone changes nothing visible; the session takes the result when the queue runs.
    // The clock does not move here, so a result counts as heard at the current queue.now().
    task().deliverText(std::move(text), isFinal);
    fake_.queue.runDue();
  }

  // Judged by the recorded exit, not by the session's isFinished(): the two differ after a
  // refusal, where the run is over and the session is unfinished.
  bool ended() const { return !fake_.process.exitStatuses().empty(); }

  // lastLine() parses the JSON for checks on single fields, while lastWritten() gives the raw text
  // for exact comparison. Both take back(), so at least one line must have been written.
  nlohmann::json lastLine() const { return parsedLines(fake_).back(); }
  std::string lastWritten() const { return fake_.output.lines().back(); }

  // Declared before the session so that it is destroyed after it: members go in reverse order, and
  // the session is built on this platform.
  FakePlatform fake_;
  std::shared_ptr<SpeechSession> session_;
};

// Creating a session makes the recognizer and the engine and nothing else. ElementsAre matches the
// whole journal, so one more call, such as asking for the microphone's format, fails the test.
TEST_F(SessionTest, ConstructionAsksForNothingAndStartsNothing) {
  const auto session = SpeechSession::create(fake_.platform());
  EXPECT_THAT(fake_.journal.entries(),
              ElementsAre("speech.makeRecognizer ru-RU", "audio.makeEngine"));
  EXPECT_FALSE(session->isFinished());
  EXPECT_FALSE(session->isTapInstalled());
  EXPECT_THAT(session->transcript(), IsEmpty());
}

// The list is exact and shows the dependencies: the format is read before the tap that uses it,
// the tap and the task exist before the engine runs, and "ready" follows engine.start so that a
// client never sees it before a failed start. The 500 ms item is the first look of the capture
// watch; the 30000 ms item is the deadline, armed last.
TEST_F(SessionTest, StartsInTheFixedOrderAndWritesReadyAfterTheEngineRuns) {
  listen();
  EXPECT_THAT(
      fake_.journal.entries(),
      ElementsAre("speech.makeRecognizer ru-RU", "audio.makeEngine", "recognizer.isAvailable",
                  "recognizer.makeRequest", "request.setShouldReportPartialResults true",
                  "recognizer.supportsOnDeviceRecognition",
                  "request.setRequiresOnDeviceRecognition true", "input.outputFormat 0",
                  "input.installTap 0 1024 48000 1", "recognizer.startTask", "engine.prepare",
                  "engine.start", "queue.postAfter 500ms", "write:{\"type\":\"ready\"}", "write:\n",
                  "queue.postAfter 30000ms"));
  // The tap flag is set by the start and cleared by the tear-down, which uses it to remove the tap
  // once.
  EXPECT_TRUE(session_->isTapInstalled());
  EXPECT_FALSE(ended());
}

TEST_F(SessionTest, RecognizerWithoutOnDeviceSupportStillListensThroughTheService) {
  fake_.setup.recognizer = fake::RecognizerSetup{.available = true, .onDevice = false};
  listen();
  ASSERT_NE(fake_.request(), nullptr);
  EXPECT_EQ(fake_.request()->reportsPartialResults(), true);
  // std::nullopt means the setting was never touched, which is different from being set to false;
  // with on-device support the journal shows it set to true.
  EXPECT_EQ(fake_.request()->requiresOnDevice(), std::nullopt);
  EXPECT_THAT(lineTypes(fake_), ElementsAre("ready"));
}

TEST_F(SessionTest, TapHandsEachBufferToTheRequestUntilTornDown) {
  // capture() returns how many buffers reached a tap: 3 of 3 while listening, 0 of 1 after the
  // end. The request's count staying at 3 confirms that nothing was appended after the tear-down.
  listen();
  auto& input = fake_.engine()->input();
  EXPECT_EQ(input.capture(3), 3);
  EXPECT_EQ(fake_.request()->buffersAppended(), 3);

  hear("да", /*isFinal=*/true);
  EXPECT_EQ(input.capture(1), 0) << "tap still installed after the end";
  EXPECT_EQ(fake_.request()->buffersAppended(), 3);
}

// One way a start can fail, with how far it got before failing. The three flags follow the order
// of the start, except that the tap comes before the task, and the test derives the expected
// tear-down from them.
struct StartFailure {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture; longer texts they need
  // live at namespace scope, as kLongStartError does.
  void (*arrange)(fake::Setup&);
  std::string_view code;
  std::string message;
  bool requestMade;
  bool tapInstalled;
  bool taskStarted;
};

// Keeps test listings readable: the name, not the struct's bytes.
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

// Holds no platform of its own: the test body creates one, arranges the failure on it and only
// then starts the session.
class SessionStartFailureTest : public ::testing::TestWithParam<StartFailure> {};

// Runs for each row: one error line and exit status 2, nothing left on the queue, and exactly the
// parts that were set up taken down again.
TEST_P(SessionStartFailureTest, EndsWithItsLineAndTearsDown) {
  const StartFailure& c = GetParam();
  FakePlatform fake;
  c.arrange(fake.setup);
  const auto session = startedSession(fake);

  expectSingleEnding(fake, exit_status::kFailure);
  EXPECT_EQ(fake.output.lines(), std::vector<std::string>{errorLine(c.code, c.message)})
      << "one line, and no \"ready\" before a failed start";
  EXPECT_TRUE(session->isFinished());
  EXPECT_FALSE(session->isTapInstalled());
  EXPECT_TRUE(fake.queue.pendingDueTimes().empty()) << "no deadline after a failed start";

  if (c.requestMade) {
    ASSERT_NE(fake.request(), nullptr);
    EXPECT_EQ(fake.request()->endAudioCalls(), 1) << "request must hear that audio ended";
  } else {
    EXPECT_EQ(fake.request(), nullptr);
    // A missing or unavailable recognizer never opens the microphone.
    EXPECT_THAT(fake.journal.entriesStartingWith("input."), IsEmpty());
    EXPECT_THAT(fake.journal.entriesStartingWith("engine."), IsEmpty());
  }
  // The engine is made when the session is created, before the recognizer is checked, so it can be
  // asked here even in the rows where the start stopped at the recognizer.
  const auto& input = fake.engine()->input();
  EXPECT_EQ(input.tapInstalls().size(), c.tapInstalled ? 1U : 0U);
  EXPECT_EQ(input.tapRemovals().size(), c.tapInstalled ? 1U : 0U)
      << "a tap is removed exactly when one was installed";
  EXPECT_EQ(fake.task() != nullptr, c.taskStarted);
  if (c.taskStarted) {
    EXPECT_EQ(fake.task()->cancelCalls(), 1);
  }
  EXPECT_EQ(fake.engine()->stopCalls(), 0) << "an engine that never ran is not stopped";

  // Tear-down in its order, then the one line, then the exit, nothing else.
  std::vector<std::string> teardown;
  // Builds the expected tear-down from the row's flags in the order the session uses: task,
  // request, tap. For "EngineStartFails" that is all three; for "ZeroHertz" only request.endAudio;
  // for "NoRecognizer" nothing.
  if (c.taskStarted) teardown.push_back("task.cancel");
  if (c.requestMade) teardown.push_back("request.endAudio");
  if (c.tapInstalled) teardown.push_back("input.removeTap 0");
  const auto entries = fake.journal.entries();
  // The tear-down must stand directly before the first write, so the expected entries are compared
  // with the same number of entries ending there. Searching for them anywhere would let another
  // call slip in between.
  const auto firstWrite = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
    return e.rfind("write:", 0) == 0;
  });
  // Has to be an ASSERT: with fewer entries than expected, the subtraction below would move the
  // iterator in front of begin().
  ASSERT_GE(firstWrite - entries.begin(), static_cast<std::ptrdiff_t>(teardown.size()));
  EXPECT_EQ(std::vector<std::string>(firstWrite - static_cast<std::ptrdiff_t>(teardown.size()),
                                     firstWrite),
            teardown);
  // The three entries are the JSON text, its newline and the exit. A second line or any later call
  // would raise the count.
  EXPECT_EQ(entries.end() - firstWrite, 3) << "one line in two writes, then the exit";
  EXPECT_EQ(entries.back(), "exit 2");

  // A second tear-down is harmless: the tap is not removed twice.
  session->stopAudio();
  EXPECT_EQ(input.tapRemovals().size(), c.tapInstalled ? 1U : 0U);
}

// 600 letters of two bytes each in UTF-8, 1200 bytes in all. The cut to 500 characters therefore
// keeps 1000 bytes, which is the 500 * 2 in the expected message; a cut by bytes would keep too
// few letters.
const std::string kLongStartError = repeated("ё", 600);

// The rows follow the start step by step: recognizer, availability, format, tap, engine. The task
// is started before the engine, so the engine rows are the ones with taskStarted set and a cancel
// to expect.
INSTANTIATE_TEST_SUITE_P(
    Step, SessionStartFailureTest,
    ::testing::Values(
        StartFailure{.name = "NoRecognizer",
                     .arrange = [](fake::Setup& s) { s.recognizer.reset(); },
                     .code = error_code::kUnavailable,
                     .message = std::string(message::kNoRecognizerForLocale),
                     .requestMade = false, .tapInstalled = false, .taskStarted = false},
        StartFailure{
            .name = "RecognizerUnavailable",
            .arrange =
                [](fake::Setup& s) { s.recognizer = fake::RecognizerSetup{.available = false}; },
            .code = error_code::kUnavailable,
            .message = std::string(message::kRecognizerUnavailable),
            .requestMade = false, .tapInstalled = false, .taskStarted = false},
        StartFailure{.name = "ZeroHertz",
                     .arrange = [](fake::Setup& s) { s.microphoneFormat = {0.0, 1}; },
                     .code = error_code::kMicrophone,
                     .message = std::string(message::kNoMicrophoneStream),
                     .requestMade = true, .tapInstalled = false, .taskStarted = false},
        StartFailure{.name = "NegativeRate",
                     .arrange = [](fake::Setup& s) { s.microphoneFormat = {-44100.0, 1}; },
                     .code = error_code::kMicrophone,
                     .message = std::string(message::kNoMicrophoneStream),
                     .requestMade = true, .tapInstalled = false, .taskStarted = false},
        StartFailure{.name = "NaNRate",
                     .arrange =
                         [](fake::Setup& s) {
                           // NaN compares false with everything, so a check written as `rate <= 0`
                           // would let it through; this row holds the session to a check that
                           // rejects it.
                           s.microphoneFormat = {std::numeric_limits<double>::quiet_NaN(), 1};
                         },
                     .code = error_code::kMicrophone,
                     .message = std::string(message::kNoMicrophoneStream),
                     .requestMade = true, .tapInstalled = false, .taskStarted = false},
        StartFailure{.name = "NoChannels",
                     .arrange = [](fake::Setup& s) { s.microphoneFormat = {48000.0, 0}; },
                     .code = error_code::kMicrophone,
                     .message = std::string(message::kNoMicrophoneStream),
                     .requestMade = true, .tapInstalled = false, .taskStarted = false},
        // A sound system that did not answer is not the want of a microphone.
        StartFailure{.name = "NoFormatWithAReason",
                     .arrange =
                         [](fake::Setup& s) {
                           // The same kind of unusable format as "ZeroHertz", but with a reason
                           // attached: the reason then becomes the message in place of
                           // kNoMicrophoneStream.
                           s.microphoneFormat = {0.0, 0};
                           s.formatError = "Timeout (connecting to the sound server)";
                         },
                     .code = error_code::kMicrophone,
                     .message = "Timeout (connecting to the sound server)",
                     .requestMade = true, .tapInstalled = false, .taskStarted = false},
        StartFailure{.name = "TapRefused",
                     .arrange = [](fake::Setup& s) { s.tapInstallError = "Формат не подходит"; },
                     .code = error_code::kMicrophone,
                     .message = "Формат не подходит",
                     .requestMade = true, .tapInstalled = false, .taskStarted = false},
        StartFailure{.name = "EngineStartFails",
                     .arrange = [](fake::Setup& s) { s.engineStartError = "Устройство занято."; },
                     .code = error_code::kMicrophone,
                     .message = "Устройство занято.",
                     .requestMade = true, .tapInstalled = true, .taskStarted = true},
        StartFailure{.name = "EngineStartErrorIsCutTo500Characters",
                     .arrange = [](fake::Setup& s) { s.engineStartError = kLongStartError; },
                     .code = error_code::kMicrophone,
                     .message = kLongStartError.substr(0, 500 * 2),
                     .requestMade = true, .tapInstalled = true, .taskStarted = true},
        // Unrepaired, the truncated E2 82 would count as two characters and
        // push the last one out.
        StartFailure{.name = "EngineStartErrorIsRepairedBeforeTheCut",
                     .arrange =
                         [](fake::Setup& s) {
                           // 498 letters, then a truncated sequence that becomes one U+FFFD, then
                           // "ж" make exactly 500 characters, so "ж" is kept and "з" is dropped.
                           s.engineStartError = kLongStartError.substr(0, 498 * 2) + "\xE2\x82жз";
                         },
                     .code = error_code::kMicrophone,
                     .message = kLongStartError.substr(0, 498 * 2) + "\uFFFDж",
                     .requestMade = true, .tapInstalled = true, .taskStarted = true}),
    [](const ::testing::TestParamInfo<StartFailure>& param) {
      // GoogleTest builds the test's name from this, so each row needs a name that is unique
      // within its suite and made of letters, digits or underscores.
      return std::string(param.param.name);
    });

// The last text comes at 500 ms and the blank result at 800 ms. Had the blank one restarted the
// timer, the end would come at 1700 ms; the test steps to 1399 ms, still listening, and then to
// 1400 ms, ended.
TEST_F(SessionTest, SilenceEndsTheSession900MillisecondsAfterTheLastNonEmptyResult) {
  listen();
  hear("привет");
  fake_.queue.advance(500ms);
  hear("привет мир");
  fake_.queue.advance(300ms);
  // The no-break space and the ideographic space count as white space too, so trimming must know
  // more than the ASCII blanks.
  hear(" \t\r\n\u00A0\u3000");  // nothing new: no line, and the timer stays where it was
  EXPECT_THAT(lineTypes(fake_), ElementsAre("ready", "partial", "partial"));

  fake_.queue.advance(599ms);
  EXPECT_FALSE(ended());
  fake_.queue.advance(1ms);
  expectSingleEnding(fake_, exit_status::kSuccess);
  EXPECT_EQ(lastWritten(), finalLine("привет мир"));
  EXPECT_EQ(fake_.queue.now(), 500ms + 900ms);
}

// A recognizer that lags: what it reports decoding, and what waits undecoded
// when the wall-clock silence item runs, decide. Each row, after "ready": a
// result at 1.0 s of audio decoded, then the script, then whether the
// session has ended and when.
struct LagCase {
  // The script moves the queue itself and may also run checks midway, so a row can show that the
  // session was still listening just before the step that ends it.
  const char* name;
  // Runs after the first result.
  void (*script)(fake::FakeTask& task, fake::FakeMainQueue& queue);
  bool ended;
  // Time on the queue's clock, which stands at zero when the script begins. Read only when `ended`
  // is true; rows that keep listening leave it at its default.
  std::chrono::milliseconds endedAt{};
};

class SessionLagTest : public SessionTest, public ::testing::WithParamInterface<LagCase> {};

TEST_P(SessionLagTest, SilenceIsCountedInDecodedAudioWhileAudioWaits) {
  listen();
  // Reported before the result so that the result is placed at 1000 ms of decoded audio. Counted
  // in decoded audio, the silence is then complete at 1900 ms, the number the rows below work
  // with.
  task().reportDecoded(1000ms);
  hear("привет");
  GetParam().script(task(), fake_.queue);
  EXPECT_EQ(ended(), GetParam().ended);
  if (GetParam().ended) {
    expectSingleEnding(fake_, exit_status::kSuccess);
    EXPECT_EQ(lastLine()["type"], "final");
    EXPECT_EQ(fake_.queue.now(), GetParam().endedAt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionLagTest,
    ::testing::Values(
        LagCase{"NothingWaitsSoTheWallClockEnds",
                [](fake::FakeTask&, fake::FakeMainQueue& queue) { queue.advance(900ms); }, true, 900ms},
        LagCase{"ABacklogOfExactlyTheIntervalStillEnds",
                [](fake::FakeTask& task, fake::FakeMainQueue& queue) {
                  // The limit is exclusive: a backlog equal to the interval does not count as
                  // audio waiting, so the wall clock still decides at 900 ms.
                  task.undecoded = kReportInterval;
                  queue.advance(900ms);
                },
                true, 900ms},
        LagCase{"AudioWaitingKeepsItListening",
                [](fake::FakeTask& task, fake::FakeMainQueue& queue) {
                  // With 2 s undecoded and no progress reported, the silence item finds audio
                  // waiting each time it runs and arms itself again, so 5 s of wall time prove
                  // nothing about silence.
                  task.undecoded = 2s;
                  queue.advance(5s);
                },
                false},
        LagCase{"ItEndsOnceTheDecodedSilenceReachesTheDelay",
                [](fake::FakeTask& task, fake::FakeMainQueue& queue) {
                  // The wall-clock item has already run at 900 ms and waited, so the reports
                  // decide: 1899 - 1000 is 899 ms of decoded silence, one short, and 1900 - 1000
                  // is the full 900. The end comes at the report, with the clock still at 1500 ms.
                  task.undecoded = 2s;
                  queue.advance(1500ms);
                  task.reportDecoded(1899ms);
                  queue.runDue();
                  EXPECT_FALSE(queue.pendingDueTimes().empty());
                  task.reportDecoded(1900ms);
                  queue.runDue();
                },
                true, 1500ms},
        LagCase{"OrOnceTheBacklogIsGoneAndTheWallClockRunsOut",
                [](fake::FakeTask& task, fake::FakeMainQueue& queue) {
                  // The item runs at 900 ms, finds the backlog and is armed again for 1800 ms.
                  // Clearing the backlog at 1000 ms does not end the session by itself; the item
                  // does when it next runs.
                  task.undecoded = 2s;
                  queue.advance(1000ms);  // waited once, at 0.9 s
                  task.undecoded = AudioDuration::zero();
                  queue.advance(800ms);
                },
                true, 1800ms},
        LagCase{"ANewResultCountsTheSilenceFromItsOwnAudio",
                [](fake::FakeTask& task, fake::FakeMainQueue& queue) {
                  // The second result is placed at 1800 ms, so silence is complete at 2700 ms and
                  // not at the first result's 1900. The check at 2699 ms catches a count that was
                  // not moved on. The clock never advances, hence the expected end at 0 ms.
                  task.undecoded = 2s;
                  task.reportDecoded(1800ms);
                  task.deliverText("привет мир");
                  queue.runDue();
                  task.reportDecoded(2699ms);
                  queue.runDue();
                  EXPECT_FALSE(queue.pendingDueTimes().empty()) << "ended from the first result";
                  task.reportDecoded(2700ms);
                  queue.runDue();
                },
                true, 0ms},
        LagCase{"AReportThatGoesBackIsNotTakenForSilence",
                [](fake::FakeTask& task, fake::FakeMainQueue& queue) {
                  // The highest report is 800 ms past the result at 1000, short of 900. Measured
                  // from the report of 500 instead, 1800 would look like 1300 ms of silence and
                  // end the session.
                  task.undecoded = 2s;
                  task.reportDecoded(1500ms);
                  task.reportDecoded(500ms);
                  task.reportDecoded(1800ms);
                  queue.runDue();
                },
                false},
        LagCase{"AStoppedProcessListensAgainWhenItsSilenceItemRunsLate",
                [](fake::FakeTask&, fake::FakeMainQueue& queue) {
                  // The item due at 900 ms runs at 1500, 600 ms late and over the interval, so it
                  // proves nothing about silence: the process was not listening either. Armed
                  // afresh at 1500, it ends the session at 2400.
                  queue.stall(1500ms);  // SIGSTOP, then SIGCONT
                  queue.runDue();
                  EXPECT_FALSE(queue.pendingDueTimes().empty()) << "armed again";
                  queue.advance(900ms);
                },
                true, 2400ms},
        LagCase{"AnItemLateByTheIntervalAloneStillEnds",
                [](fake::FakeTask&, fake::FakeMainQueue& queue) {
                  // Late by exactly the interval, which is still accepted. The expected 1200 ms
                  // also shows the interval is 300 ms: 900 + 300.
                  queue.stall(900ms + kReportInterval);
                  queue.runDue();
                },
                true, 1200ms},
        LagCase{"TheDeadlineStaysWallTime",
                [](fake::FakeTask& task, fake::FakeMainQueue& queue) {
                  // The backlog holds off the silence item for the whole run, but the 30 s
                  // deadline ignores it, and since text was heard the session ends with a final.
                  task.undecoded = 10s;
                  queue.advance(30s);
                },
                true, 30s}),
    [](const ::testing::TestParamInfo<LagCase>& param) { return std::string(param.param.name); });

// Decoded silence needs a result to count from, and a blank result does not provide one. Otherwise
// the 10 s between the two reports would end a session in which nobody has spoken yet.
TEST_F(SessionTest, BeforeAnythingIsHeardAReportDecidesNothing) {
  listen();
  task().reportDecoded(10s);
  fake_.queue.runDue();
  hear("  ");
  task().reportDecoded(20s);
  fake_.queue.runDue();
  EXPECT_FALSE(ended());
  EXPECT_THAT(lineTypes(fake_), ElementsAre("ready")) << "no line for a report";
}

TEST_F(SessionTest, EndingSetsTheFlagTearsDownThenWritesOneLineAndExits) {
  listen();
  hear("раз");
  fake_.queue.advance(899ms);  // past the capture watch's look
  // Marks the journal just before the last millisecond, so the slice compared below holds the
  // ending alone.
  const std::size_t before = fake_.journal.entries().size();
  fake_.queue.advance(1ms);
  const auto entries = fake_.journal.entries();
  // Here engine.stop stands between request.endAudio and removing the tap, unlike a failed start,
  // where the engine never ran. The line is written only after the tear-down, and the exit comes
  // last.
  EXPECT_EQ(std::vector<std::string>(entries.begin() + static_cast<std::ptrdiff_t>(before),
                                     entries.end()),
            (std::vector<std::string>{
                "task.cancel", "request.endAudio", "engine.stop", "input.removeTap 0",
                "write:{\"type\":\"final\",\"text\":\"раз\"}", "write:\n", "exit 0"}));
  EXPECT_TRUE(session_->isFinished());
  EXPECT_FALSE(session_->isTapInstalled());
  EXPECT_TRUE(fake_.queue.pendingDueTimes().empty()) << "both timers cancelled";
}

TEST_F(SessionTest, EveryNonEmptyResultWritesAPartialAndIsTrimmed) {
  listen();
  hear("  да\n");
  hear("да");
  const auto lines = fake_.output.lines();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[1], partialLine("да"));
  // Repeats are not filtered out: each non-blank result gives a line, so a reader may see the same
  // partial twice in a row.
  EXPECT_EQ(lines[2], lines[1]) << "a repeated text is still written";
}

TEST_F(SessionTest, NothingHeardEndsWithNoSpeechAtTheDeadline) {
  listen();
  // A blank result must not arm the silence timer; if it did, the session would end at 900 ms
  // instead of at the deadline.
  hear("   ");
  fake_.queue.advance(30s - 1ms);
  EXPECT_FALSE(ended()) << "no pause ends a session before anything was heard";
  fake_.queue.advance(1ms);
  expectSingleEnding(fake_, exit_status::kFailure);
  EXPECT_EQ(lastWritten(), errorLine(error_code::kNoSpeech, message::kNoSpeech));
}

TEST_F(SessionTest, SpeechThatNeverPausesEndsWithFinalAtTheDeadline) {
  listen();
  std::string said;
  // Bounded: without a deadline the words would go on forever. 30 s at one
  // word per 0.5 s is 60 words.
  for (int i = 0; i < 100 && !ended(); ++i) {
    // Each result extends the text and arrives 500 ms after the one before, inside the 900 ms
    // delay, so silence never completes and only the deadline can end the session.
    said += "а";
    hear(said);
    fake_.queue.advance(500ms);
  }
  ASSERT_TRUE(ended()) << "no deadline after 50 s of speech";
  expectSingleEnding(fake_, exit_status::kSuccess);
  EXPECT_EQ(fake_.queue.now(), 30s) << "the silence timer must not move the deadline";
  EXPECT_EQ(lastLine()["type"], "final");
  // The last line is the final and the one before it the last partial, so the final has to repeat
  // the latest text heard.
  EXPECT_EQ(lastLine()["text"], parsedLines(fake_).end()[-2]["text"]);
}

TEST_F(SessionTest, FinalResultWithTextWritesPartialThenFinalAndCancelsSilence) {
  listen();
  hear("готово", /*isFinal=*/true);
  expectSingleEnding(fake_, exit_status::kSuccess);
  EXPECT_EQ(fake_.output.lines(),
            (std::vector<std::string>{readyLine(), partialLine("готово"), finalLine("готово")}));
  EXPECT_TRUE(fake_.queue.pendingDueTimes().empty()) << "silence and deadline must be cancelled";
  // 31 s reaches past the 30 s deadline, and still no item is found to run.
  EXPECT_EQ(fake_.queue.advance(31s), 0U);
}

// A final result without text says only that recognition is over. The outcome then depends on what
// was heard earlier: "раз" gives a final and success, nothing gives no-speech and failure.
TEST_F(SessionTest, EmptyFinalResultEndsWithWhatWasHeardOrNoSpeech) {
  listen();
  hear("раз");
  hear("", /*isFinal=*/true);
  expectSingleEnding(fake_, exit_status::kSuccess);
  EXPECT_EQ(lastWritten(), finalLine("раз"));

  // A second platform is needed because the first one has already recorded its exit.
  FakePlatform other;
  const auto session = startedSession(other);
  other.task()->deliverText(" ", /*isFinal=*/true);
  other.queue.runDue();
  expectSingleEnding(other, exit_status::kFailure);
  EXPECT_EQ(parsedLines(other).back()["code"], "no-speech");
}

// An error does not discard what was already heard: the session ends successfully with the last
// text, and the error's description is not written.
TEST_F(SessionTest, ErrorAfterSpeechEndsWithFinal) {
  listen();
  hear("почти");
  task().deliverError("Соединение потеряно.");
  fake_.queue.runDue();
  expectSingleEnding(fake_, exit_status::kSuccess);
  EXPECT_EQ(lastWritten(), finalLine("почти"));
}

TEST_F(SessionTest, ErrorBeforeSpeechEndsWithRecognitionCutTo500Characters) {
  listen();
  // 700 emoji of five code points each: the cut has to count whole visible characters. Counting
  // code points would keep 100 of them, and a cut at another place could leave half a family.
  std::string description;
  for (int i = 0; i < 700; ++i)
    description += "👩‍👩‍👧";  // one character, five code points
  task().deliverError(description);
  fake_.queue.runDue();
  expectSingleEnding(fake_, exit_status::kFailure);
  const auto line = lastLine();
  EXPECT_EQ(line["code"], "recognition");
  const std::string message = line["message"];
  EXPECT_EQ(clusterCount(message), 500U);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(description.rfind(message, 0), 0U) << "the cut keeps whole characters from the start";
}

// A device change or a dead sound server: no audio will come again, so the
// session ends at once instead of at its deadline.
TEST_F(SessionTest, CaptureThatStopsByItselfAfterSpeechEndsAtOnceWithWhatWasHeard) {
  listen();
  hear("привет");
  hear("привет мир");
  // Reported from another thread, handled on the main queue.
  std::thread([&] { EXPECT_TRUE(fake_.engine()->stopCapture()); }).join();
  // The thread has been joined, so its report is already on the queue; the session ends only when
  // the queue runs it, with the clock not having moved.
  EXPECT_FALSE(ended()) << "nothing happens off the main queue";
  fake_.queue.runDue();
  expectSingleEnding(fake_, exit_status::kSuccess);
  EXPECT_EQ(lastWritten(), finalLine("привет мир"));
  EXPECT_EQ(fake_.queue.pendingDueTimes(), std::vector<MainQueue::Duration>{})
      << "the timers are cancelled";
}

// Capture that stops before anything was heard (a Bluetooth headset switches
// to its hands-free profile as capture starts) listens again, once, on a new
// engine: one "ready", the first deadline; a second stop, or a start that
// fails, ends with the microphone error.
struct StopBeforeSpeech {
  const char* name;
  // Arranges the setup, then stops the capture somehow, after "ready".
  void (*arrange)(fake::Setup&);
  // Takes the whole platform because a row may need the engine, the current task or the setup for
  // the next start. Rows whose capture stops during the start leave it empty.
  void (*stop)(FakePlatform&);
  // After the stop: a second stop on the new engine, if any.
  bool stopAgain;
  std::optional<std::string> error;  // how the session then ends; none: it listens on
};

class SessionStopBeforeSpeechTest : public SessionTest,
                                    public ::testing::WithParamInterface<StopBeforeSpeech> {};

TEST_P(SessionStopBeforeSpeechTest, ListensAgainOnceOnANewEngine) {
  const StopBeforeSpeech& c = GetParam();
  c.arrange(fake_.setup);
  listen();
  // Both pointers are taken before the stop: afterwards fake_.engine() and fake_.task() lead to
  // the new ones, while the old are still held by the fakes' own lists.
  fake::FakeEngine* first = fake_.audio.engines().front().get();
  fake::FakeTask* firstTask = fake_.recognizer()->tasks().front().get();
  c.stop(fake_);
  fake_.queue.runDue();
  if (c.stopAgain) {
    fake_.engine()->stopCapture();
    fake_.queue.runDue();
  }
  if (c.error) {
    expectSingleEnding(fake_, exit_status::kFailure);
    EXPECT_EQ(lastWritten(), *c.error);
    // One "ready" even where a second engine was tried: listening again is not announced to the
    // client.
    EXPECT_THAT(lineTypes(fake_), ElementsAre("ready", "error"));
    return;
  }
  ASSERT_FALSE(ended());
  ASSERT_NE(fake_.engine(), first) << "a new engine";
  // The old engine is fully taken down before the new one counts: stopped, its tap on bus 0
  // removed once, its task cancelled once. Two running taps would otherwise both be capturing.
  EXPECT_FALSE(first->isRunning());
  EXPECT_THAT(first->input().tapRemovals(), ElementsAre(0));
  EXPECT_EQ(firstTask->cancelCalls(), 1);
  EXPECT_TRUE(fake_.engine()->isRunning());
  EXPECT_TRUE(fake_.engine()->input().hasTap());
  EXPECT_EQ(fake_.engine()->input().formatReads(), 1) << "the format read again";

  // What the old task still delivers is dropped; the new one is heard.
  firstTask->deliverText("эхо");
  fake_.queue.runDue();
  EXPECT_EQ(fake_.engine()->input().capture(2), 2);
  // Exactly the two buffers just captured: the new tap feeds the new request, which starts empty.
  EXPECT_EQ(fake_.request()->buffersAppended(), 2);
  hear("который час");
  fake_.queue.advance(900ms);
  expectSingleEnding(fake_, exit_status::kSuccess);
  EXPECT_THAT(fake_.output.lines(), ElementsAre(readyLine(), partialLine("который час"),
                                                finalLine("который час")));
}

const std::string kNoStream = errorLine(error_code::kMicrophone, message::kNoMicrophoneStream);

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionStopBeforeSpeechTest,
    ::testing::Values(
        StopBeforeSpeech{"DuringTheStart",
                         [](fake::Setup& setup) { setup.startsThatStopCapture = 1; },
                         [](FakePlatform&) {}, false, std::nullopt},
        StopBeforeSpeech{"RightAfterTheStart", [](fake::Setup&) {},
                         [](FakePlatform& fake) { fake.engine()->stopCapture(); }, false,
                         std::nullopt},
        StopBeforeSpeech{"AfterBuffersBeforeAnyResult", [](fake::Setup&) {},
                         [](FakePlatform& fake) {
                           // Buffers alone are not speech heard; only a result with text rules out
                           // listening again.
                           fake.engine()->input().capture(3);
                           fake.engine()->stopCapture();
                         },
                         false, std::nullopt},
        StopBeforeSpeech{"AgainOnTheNewEngine", [](fake::Setup&) {},
                         [](FakePlatform& fake) { fake.engine()->stopCapture(); }, true,
                         kNoStream},
        StopBeforeSpeech{"AtEachStart",
                         [](fake::Setup& setup) { setup.startsThatStopCapture = 2; },
                         [](FakePlatform&) {}, false, kNoStream},
        StopBeforeSpeech{"AndTheNewStartFails", [](fake::Setup&) {},
                         [](FakePlatform& fake) {
                           // Changed after "ready", so the first start has passed and only the one
                           // on the new engine fails. The session then ends with that engine's own
                           // message instead of the general one.
                           fake.setup.engineStartError = "Устройство занято";
                           fake.engine()->stopCapture();
                         },
                         false, errorLine(error_code::kMicrophone, "Устройство занято")},
        StopBeforeSpeech{"WhileAudioWaitsToBeDecoded", [](fake::Setup&) {},
                         [](FakePlatform& fake) {
                           // Audio already captured is still undecoded when the capture stops. In
                           // that case the session does not listen again, although nothing has
                           // been heard; it ends with the microphone error.
                           fake.task()->undecoded = 400ms;
                           fake.engine()->stopCapture();
                         },
                         false, kNoStream}),
    [](const ::testing::TestParamInfo<StopBeforeSpeech>& param) {
      return std::string(param.param.name);
    });

TEST_F(SessionTest, ListeningAgainKeepsTheFirstDeadline) {
  listen();
  // The second start comes at 10 s and the session still ends at 30 s. A deadline armed anew would
  // allow listening until 40 s.
  fake_.queue.advance(10s);
  fake_.engine()->stopCapture();
  fake_.queue.runDue();
  fake_.queue.advance(20s);
  expectSingleEnding(fake_, exit_status::kFailure);
  EXPECT_EQ(lastWritten(), errorLine(error_code::kNoSpeech, message::kNoSpeech));
  EXPECT_EQ(fake_.queue.now(), 30s);
}

// Capture that goes quiet (a stalled sound server, a device after sleep)
// counts as capture that stopped, once it has delivered a first buffer.
TEST_F(SessionTest, NoBufferFor2sAfterTheFirstIsCaptureThatStopped) {
  listen();
  // An engine may take its time to deliver at all: the quiet is counted from a first buffer, so 5
  // s without any leave the first engine in place.
  fake_.queue.advance(5s);
  EXPECT_EQ(fake_.audio.engines().size(), 1U) << "before any buffer, no stall";
  auto* first = fake_.engine();
  first->input().capture(1);
  fake_.queue.advance(1s);
  first->input().capture(1);
  // The last buffer at 6 s, right after a look: the next look, at 6.5 s,
  // counts the quiet from there, so it is noticed 2.5 s after the buffer.
  fake_.queue.advance(2499ms);
  EXPECT_EQ(fake_.audio.engines().size(), 1U);
  fake_.queue.advance(1ms);
  EXPECT_EQ(fake_.audio.engines().size(), 2U) << "listened again on a new engine at 8.5 s";
  EXPECT_FALSE(ended());

  // The new engine needs its own first buffer before the watch counts quiet on it, so one is
  // delivered here to have both the watch and the silence item pending during the stall.
  fake_.engine()->input().capture(1);
  hear("раз");
  fake_.queue.advance(500ms);
  EXPECT_FALSE(ended());
  // The clock goes from 9 s to 12 s, while the silence item was due at 9.4 s. Run that late, it
  // waits another 900 ms, and the session ends at 12.9 s.
  fake_.queue.stall(3s);  // the process was stopped: both items run late and wait again
  fake_.queue.runDue();
  EXPECT_FALSE(ended());
  fake_.queue.advance(900ms);
  expectSingleEnding(fake_, exit_status::kSuccess);
  EXPECT_EQ(lastWritten(), finalLine("раз"));
}

TEST_F(SessionTest, ACaptureWatchThatRunsLateLooksAgain) {
  listen();
  fake_.engine()->input().capture(1);
  // 5 s without a buffer exceed the 2 s limit, but the process was not running to receive any. The
  // late look begins the count again, so the new engine comes 2 s later.
  fake_.queue.stall(5s);  // stopped past two of its looks
  fake_.queue.runDue();
  EXPECT_EQ(fake_.audio.engines().size(), 1U) << "late: looked again instead";
  fake_.queue.advance(2s);
  EXPECT_EQ(fake_.audio.engines().size(), 2U);
}

TEST_F(SessionTest, CaptureStoppedAfterTheEndingChangesNothing) {
  listen();
  hear("да", /*isFinal=*/true);
  // Our own stop reports nothing; a report that raced it finds the session
  // finished.
  EXPECT_FALSE(fake_.engine()->stopCapture());
  // Called directly to stand for a report that was posted before the session stopped its engine
  // and runs afterwards.
  session_->handleCaptureStopped();
  fake_.queue.advance(31s);
  expectSingleEnding(fake_, exit_status::kSuccess);
  EXPECT_EQ(lastWritten(), finalLine("да"));
}

TEST_F(SessionTest, ErrorTogetherWithAResultIsIgnored) {
  listen();
  // An error counts only when it comes without a result, even a blank one; with neither, nothing
  // happens. Of the three deliveries, only the first writes a line.
  task().deliver(RecognitionResult{"слово", false}, RecognitionError{"late"});
  task().deliver(RecognitionResult{"   ", false}, RecognitionError{"late"});
  task().deliver(std::nullopt, std::nullopt);
  fake_.queue.runDue();
  EXPECT_FALSE(ended());
  EXPECT_THAT(lineTypes(fake_), ElementsAre("ready", "partial"));
}

TEST_F(SessionTest, NothingIsWrittenAfterTheEnding) {
  listen();
  hear("конец", /*isFinal=*/true);
  // Each way to end or write is tried once more after the ending: a result, an error and both
  // finish calls, then the time past the deadline. Exactly one ending may remain, and the tap is
  // removed once.
  hear("ещё");
  task().deliverError("поздно");
  fake_.queue.runDue();
  session_->finishFailure("microphone", "второй конец");
  session_->finishSuccess();
  fake_.queue.advance(31s);
  expectSingleEnding(fake_, exit_status::kSuccess);
  EXPECT_EQ(fake_.engine()->input().tapRemovals().size(), 1U);
}

// A refusal comes before the session starts; the run is over, the session
// untouched.
TEST_F(SessionTest, ARefusalEndsTheRunWithItsLineAndLeavesTheSessionUnfinished) {
  session_ = SpeechSession::create(fake_.platform());
  // The first refusal decides. The second one and the finish calls must find the run over and
  // write nothing.
  session_->finishRefused(1);
  session_->finishRefused(2);
  session_->finishSuccess();
  session_->finishFailure("microphone", "второй конец");
  fake_.queue.advance(31s);
  expectSingleEnding(fake_, exit_status::kNotAuthorized);
  EXPECT_EQ(fake_.output.lines(),
            std::vector<std::string>{errorLine("denied", message::kNotAuthorized)});
  // No tear-down shows in the journal, only the line and the exit, because there was nothing
  // started to take down.
  EXPECT_FALSE(session_->isFinished());
  EXPECT_THAT(fake_.journal.entries(),
              ElementsAre("speech.makeRecognizer ru-RU", "audio.makeEngine",
                          "write:" + errorLine("denied", message::kNotAuthorized), "write:\n",
                          "exit 3"));
}

TEST_F(SessionTest, LongTranscriptsReachTheWireCutTo4000WholeCharacters) {
  listen();
  std::string spoken;
  // Flags and letters with a combining accent alternate, two code points each, so 4000 characters
  // are 8000 code points. A cut that counted code points would stop at half the length.
  for (int i = 0; i < 4100; ++i) spoken += (i % 2 ? "е\u0301" : "🇷🇺");
  hear(spoken, /*isFinal=*/true);
  expectSingleEnding(fake_, exit_status::kSuccess);
  const auto lines = parsedLines(fake_);
  // lines[0] is "ready"; the partial and the final must both be cut, each to whole characters from
  // the start of what was spoken.
  for (const auto& line : {lines[1], lines[2]}) {
    const std::string text = line["text"];
    EXPECT_EQ(clusterCount(text), 4000U);
    EXPECT_EQ(spoken.rfind(text, 0), 0U);
  }
  // The stored transcript is already the cut text, not the full one shortened only when written.
  EXPECT_EQ(session_->transcript(), lines[2]["text"]);
}

TEST(SessionTranscript, IsRepairedAndTrimmedBeforeTheCut) {
  const struct {
    const char* name;
    std::string spoken;
    std::string expected;
  } cases[] = {
      // Cut first, the three spaces would take three of the 4000 characters.
      {"leading whitespace", "\u3000 \t" + repeated("а", 4100) + " ", repeated("а", 4000)},
      // Cut first, the truncated sequence would count as two characters.
      {"truncated sequence", repeated("а", 3998) + "\xE2\x82бв", repeated("а", 3998) + "\uFFFDб"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    const auto session = startedSession(fake);
    fake.task()->deliverText(c.spoken, /*isFinal=*/true);
    fake.queue.runDue();
    expectSingleEnding(fake, exit_status::kSuccess);
    const auto lines = parsedLines(fake);
    // Stops this test before lines[2] is read if a line is missing.
    ASSERT_EQ(lines.size(), 3U);
    // EXPECT_TRUE on the comparison keeps a failure short; EXPECT_EQ would print both texts of
    // 4000 characters.
    EXPECT_TRUE(lines[1]["text"] == c.expected) << "partial";
    EXPECT_TRUE(lines[2]["text"] == c.expected) << "final";
  }
}

TEST_F(SessionTest, TextThatIsNotUtf8IsRepairedNotDropped) {
  listen();
  // Neither byte can occur in UTF-8, so each becomes a U+FFFD of its own and the readable "да"
  // survives.
  hear("да\xff\xfe");
  hear("", /*isFinal=*/true);
  expectSingleEnding(fake_, exit_status::kSuccess);
  EXPECT_EQ(lastLine()["text"], "да\uFFFD\uFFFD");
}

TEST_F(SessionTest, PlatformCallbacksDoNotKeepTheSessionAlive) {
  listen();
  hear("слышу");  // a silence item is pending, and the deadline
  auto& input = fake_.engine()->input();
  ASSERT_TRUE(input.hasTap());
  // A weak pointer watches the session without keeping it alive, so expired() shows whether anyone
  // else still owns it.
  const std::weak_ptr<SpeechSession> weak = session_;
  const auto request = fake_.recognizer()->requests().back();

  session_.reset();
  EXPECT_TRUE(weak.expired()) << "the platform still holds the handler, the tap and the work items";
  // Left: the fake recognizer's record, the task, and this test. A tap that
  // held the request strongly would make it four.
  EXPECT_EQ(request.use_count(), 3);

  // Everything the platform still holds is now made to run: a late result, the silence item and
  // the deadline. Each has to notice that the session is gone and neither write nor exit.
  const auto writesBefore = fake_.output.writes().size();
  task().deliverText("никому");
  fake_.queue.advance(31s);
  EXPECT_EQ(input.capture(2), 2) << "the tap still runs: it only feeds the request";
  EXPECT_EQ(fake_.output.writes().size(), writesBefore);
  EXPECT_TRUE(fake_.process.exitStatuses().empty());
}

}  // namespace
}  // namespace voice_input
