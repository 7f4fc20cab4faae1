#include "app/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "events/vocabulary.h"
#include "session/speech_session.h"
#include "testing/fake_checks.h"
#include "testing/session_stress.h"
#include "testing/wire.h"

namespace voice_input {
namespace {

using fake::FakePlatform;
using test::errorLine;
using test::expectSingleEnding;
using test::finalLine;
using test::partialLine;
using test::readyLine;
using test::statusLine;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

struct ModeCase {
  std::vector<std::string_view> arguments;
  Mode expected;
};

TEST(ChooseMode, OnlyTheWholeSwitchInAnyPositionSelectsTheProbe) {
  const ModeCase cases[] = {
      {{"voice-input"}, Mode::kListening},
      {{}, Mode::kListening},
      {{"voice-input", "--status"}, Mode::kStatusProbe},
      {{"--status"}, Mode::kStatusProbe},  // the program path counts too
      {{"voice-input", "--status", "extra"}, Mode::kStatusProbe},
      {{"voice-input", "a", "b", "--status"}, Mode::kStatusProbe},
      {{"voice-input", "--status", "--status"}, Mode::kStatusProbe},
      {{"voice-input", "--STATUS"}, Mode::kListening},
      {{"voice-input", "--status=1"}, Mode::kListening},
      {{"voice-input", "-status"}, Mode::kListening},
      {{"voice-input", "--status "}, Mode::kListening},
      {{"voice-input", ""}, Mode::kListening},
      {{"voice-input", "status"}, Mode::kListening},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseMode(c.arguments), c.expected) << ::testing::PrintToString(c.arguments);
  }
}

TEST(StatusProbe, ReportsAuthorizationAndRecognitionModeWithoutTouchingAnything) {
  const std::pair<AuthorizationStatus, std::string_view> statuses[] = {
      {0, "not-determined"}, {1, "denied"},  {2, "restricted"},
      {3, "authorized"},     {7, "unknown"}, {-1, "unknown"}};
  const std::pair<std::optional<fake::RecognizerSetup>, std::string_view> recognizers[] = {
      {std::nullopt, "unavailable"},
      {fake::RecognizerSetup{.available = true, .onDevice = true}, "on-device"},
      {fake::RecognizerSetup{.available = true, .onDevice = false}, "service"},
      // Availability right now is not consulted.
      {fake::RecognizerSetup{.available = false, .onDevice = true}, "on-device"},
  };
  for (const auto& [status, word] : statuses) {
    for (const auto& [recognizer, mode] : recognizers) {
      SCOPED_TRACE(::testing::Message() << "status " << status << ", mode " << mode);
      FakePlatform fake;
      fake.setup.authorizationStatus = status;
      fake.setup.recognizer = recognizer;
      const std::vector<std::string_view> args{"voice-input", "--status"};
      runEntry(args, fake.platform());

      expectSingleEnding(fake, exit_status::kSuccess);
      EXPECT_EQ(fake.output.lines(), std::vector<std::string>{statusLine(word, mode)});
      EXPECT_THAT(fake.journal.entriesStartingWith("speech.makeRecognizer"),
                  ::testing::ElementsAre("speech.makeRecognizer ru-RU"));
      EXPECT_EQ(fake.speech.authorizationRequests(), 0);
      EXPECT_THAT(fake.journal.entriesStartingWith("audio."), IsEmpty());
      EXPECT_THAT(fake.journal.entriesStartingWith("recognizer.isAvailable"), IsEmpty());

      // The recognizer, then the status, then the mode word from the recognizer.
      std::vector<std::string> order{"speech.makeRecognizer ru-RU", "speech.authorizationStatus"};
      if (recognizer) order.emplace_back("recognizer.supportsOnDeviceRecognition");
      order.push_back("write:" + fake.output.lines().front());
      order.insert(order.end(), {"write:\n", "exit 0"});
      EXPECT_EQ(fake.journal.entries(), order);
    }
  }
}

TEST(Authorization, EachRefusalEndsWithItsWordAndExit3WithoutTouchingTheSession) {
  const std::pair<AuthorizationStatus, std::string_view> refusals[] = {
      {0, "not-determined"}, {1, "denied"}, {2, "restricted"}, {4, "unknown"}, {-3, "unknown"}};
  for (const auto& [status, word] : refusals) {
    SCOPED_TRACE(word);
    FakePlatform fake;
    fake.setup.authorizationAnswer = status;
    const auto session = beginListening(fake.platform());
    fake.queue.runDue();

    expectSingleEnding(fake, exit_status::kNotAuthorized);
    EXPECT_EQ(fake.output.lines().back(), errorLine(word, message::kNotAuthorized));
    EXPECT_FALSE(session->isFinished());
    EXPECT_THAT(fake.journal.entriesStartingWith("recognizer."), IsEmpty());
    EXPECT_THAT(fake.journal.entriesStartingWith("input."), IsEmpty());
    EXPECT_THAT(fake.journal.entriesStartingWith("engine."), IsEmpty());
  }
}

TEST(Authorization, SessionExistsBeforeTheRequestAndStartsOnlyOnTheMainQueue) {
  FakePlatform fake;
  fake.setup.authorizationAnswer.reset();
  const auto session = beginListening(fake.platform());
  const auto entries = fake.journal.entries();
  ASSERT_GE(entries.size(), 3U);
  EXPECT_EQ(entries[0], "speech.makeRecognizer ru-RU");
  EXPECT_EQ(entries[2], "speech.requestAuthorization");

  // The answer comes on a thread of the platform's; it must only post.
  std::thread([&] { fake.speech.answerAuthorization(kAuthorized); }).join();
  EXPECT_THAT(fake.journal.entriesStartingWith("recognizer."), IsEmpty());
  EXPECT_THAT(fake.output.writes(), IsEmpty());

  fake.queue.runDue();
  EXPECT_EQ(fake.output.lines(), std::vector<std::string>{readyLine()});
  EXPECT_TRUE(fake.process.exitStatuses().empty());
  EXPECT_TRUE(session->isTapInstalled());
}

// Refused, the system hands the tap silence; not yet asked, its prompt
// would appear at the engine's start while the deadline runs.
TEST(MicrophoneAccess, IsAskedAfterSpeechAndBeforeStartAndARefusalIsTheMicrophoneError) {
  const std::string refused = errorLine(error_code::kMicrophone, message::kNoMicrophoneStream);
  const struct {
    const char* name;
    MicrophoneAccess access;
    std::optional<bool> answer;  // none: the prompt is still open
    int requests;
    std::vector<std::string> lines;
    std::optional<int> status;  // none: still listening
  } cases[] = {
      {"authorized", MicrophoneAccess::kAuthorized, true, 0, {readyLine()}, std::nullopt},
      {"asked and granted", MicrophoneAccess::kNotDetermined, true, 1, {readyLine()}, std::nullopt},
      {"asked and refused", MicrophoneAccess::kNotDetermined, false, 1, {refused},
       exit_status::kFailure},
      {"the prompt still open", MicrophoneAccess::kNotDetermined, std::nullopt, 1, {},
       std::nullopt},
      {"denied", MicrophoneAccess::kDenied, true, 0, {refused}, exit_status::kFailure},
      {"restricted", MicrophoneAccess::kRestricted, true, 0, {refused}, exit_status::kFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.setup.microphoneAccess = c.access;
    fake.setup.microphoneAnswer = c.answer;
    fake.setup.authorizationAnswer.reset();
    const auto session = beginListening(fake.platform());
    std::thread([&] { fake.speech.answerAuthorization(kAuthorized); }).join();
    fake.queue.runDue();

    EXPECT_EQ(fake.audio.microphoneRequests(), c.requests);
    EXPECT_EQ(fake.output.lines(), c.lines);
    if (c.status) {
      expectSingleEnding(fake, *c.status);
      EXPECT_THAT(fake.journal.entriesStartingWith("engine.start"), IsEmpty());
      EXPECT_THAT(fake.journal.entriesStartingWith("input.installTap"), IsEmpty());
    } else {
      EXPECT_TRUE(fake.process.exitStatuses().empty());
    }
    // Speech first: the microphone is never asked about before that answer.
    const auto entries = fake.journal.entries();
    const auto speech = std::find(entries.begin(), entries.end(), "speech.requestAuthorization");
    const auto microphone = std::find(entries.begin(), entries.end(), "audio.microphoneAccess");
    EXPECT_LT(speech, microphone);
  }
}

TEST(MicrophoneAccess, AnAnswerOnAPlatformThreadOnlyPostsAndStartsOnTheMainQueue) {
  FakePlatform fake;
  fake.setup.microphoneAccess = MicrophoneAccess::kNotDetermined;
  fake.setup.microphoneAnswer.reset();
  const auto session = beginListening(fake.platform());
  fake.queue.runDue();
  std::thread([&] { EXPECT_TRUE(fake.audio.answerMicrophoneAccess(true)); }).join();
  EXPECT_THAT(fake.journal.entriesStartingWith("recognizer.isAvailable"), IsEmpty());
  fake.queue.runDue();
  EXPECT_EQ(fake.output.lines(), std::vector<std::string>{readyLine()});
  // The deadline runs from "ready", not from the prompt.
  EXPECT_EQ(fake.queue.pendingDueTimes().back(), fake.queue.now() + 30s);
}

// A refusal answered on a platform thread while the audio and recognition
// threads run: the entry's one line, written on the main queue, touching
// nothing those threads use.
TEST(RefusalStress, OnTheFakeQueuePumpedByTheTestThread) {
  for (const stress::Scenario& scenario : stress::refusalScenarios()) {
    for (int round = 0; round < stress::kRounds; ++round) {
      SCOPED_TRACE(std::string(scenario.name) + ", round " + std::to_string(round));
      FakePlatform fake;
      stress::Threads threads(fake, scenario);
      stress::EndingProcess process(fake, threads);
      threads.startOnAuthorizationRequest();
      fake.queue.onRun = [&] {
        stress::pumpUntilSettled(fake.queue, threads);
        process.loopReturned = true;
      };
      const std::string_view arguments[] = {"voice-input"};
      runEntry(arguments, Platform{fake.speech, fake.audio, fake.queue, fake.output, process});
      threads.join();
      stress::expectKeptThePromise(fake, threads, scenario);
      EXPECT_EQ(process.afterLoop, std::vector<int>{exit_status::kFailure});
    }
  }
}

TEST(Entry, AMainLoopThatReturnsEndsWithStatus2NeverWithSuccess) {
  const struct {
    const char* name;
    void (*arrange)(fake::Setup&);
    std::vector<std::string> lines;
  } cases[] = {
      {"waiting for authorization", [](fake::Setup& s) { s.authorizationAnswer.reset(); }, {}},
      {"listening", [](fake::Setup&) {}, {readyLine()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    c.arrange(fake.setup);
    const std::vector<std::string_view> args{"voice-input"};
    // The fake loop returns once nothing is due, with the session still going.
    EXPECT_EQ(runEntry(args, fake.platform()), exit_status::kFailure);
    EXPECT_EQ(fake.process.exitStatuses(), std::vector<int>{exit_status::kFailure});
    EXPECT_EQ(fake.journal.entries().back(), "exit 2");
    EXPECT_EQ(fake.output.lines(), c.lines);
  }
}

// What an event loop out of descriptors throws.
const std::system_error kNoDescriptor(EMFILE, std::generic_category(), "epoll_create1");

// How many times a main queue was asked for.
int queuesAsked = 0;
std::unique_ptr<MainQueue> mainQueueThatCannotBeMade() {
  ++queuesAsked;
  throw kNoDescriptor;
}

// How many times `countWait` ran: the real wait never returns.
int waits = 0;
void countWait() { ++waits; }

TEST(Entry, AMainQueueThatCannotBeMadeEndsWithOneLineAndThenWaitsForTheExit) {
  const struct {
    const char* name;
    std::vector<std::string_view> arguments;
    std::string line;
    int status;
    int queuesAsked;
  } cases[] = {
      {"listening", {"voice-input"}, errorLine(error_code::kMicrophone, kNoDescriptor.what()),
       exit_status::kFailure, 1},
      // The probe needs no main queue, and does not ask for one.
      {"the probe", {"voice-input", "--status"}, statusLine("authorized", "on-device"),
       exit_status::kSuccess, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    waits = 0;
    queuesAsked = 0;
    EXPECT_EQ(runMain(c.arguments, fake.speech, fake.audio, fake.output, fake.process,
                      mainQueueThatCannotBeMade, countWait),
              c.status);
    expectSingleEnding(fake, c.status);
    EXPECT_EQ(fake.output.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(queuesAsked, c.queuesAsked);
    EXPECT_EQ(fake.speech.authorizationRequests(), 0);
  }
}

// ---- the host's stop signal ----------------------------------------------

std::string noSpeechLine() { return errorLine(error_code::kNoSpeech, message::kNoSpeech); }

void keepAuthorizationPending(fake::Setup& setup) { setup.authorizationAnswer.reset(); }
void asIs(fake::Setup&) {}
void nothing(FakePlatform&) {}

TEST(StopSignal, EndsAtOnceAsSilenceWouldAndNothingAddsALineAfterTheEnd) {
  const std::string ready = readyLine();
  const struct {
    const char* name;
    void (*arrange)(fake::Setup&);
    void (*before)(FakePlatform&);  // then the signal, twice, as an impatient host might
    void (*after)(FakePlatform&);   // what still arrives once it is handled
    std::vector<std::string> lines;
    int status;
  } cases[] = {
      {"waiting for authorization, granted after",
       keepAuthorizationPending,
       nothing,
       [](FakePlatform& f) { f.speech.answerAuthorization(kAuthorized); },
       {noSpeechLine()},
       exit_status::kFailure},
      {"waiting for authorization, refused after",
       keepAuthorizationPending,
       nothing,
       [](FakePlatform& f) { f.speech.answerAuthorization(1); },
       {noSpeechLine()},
       exit_status::kFailure},
      {"waiting for the microphone prompt, granted after",
       [](fake::Setup& s) {
         s.microphoneAccess = MicrophoneAccess::kNotDetermined;
         s.microphoneAnswer.reset();
       },
       nothing,
       [](FakePlatform& f) { f.audio.answerMicrophoneAccess(true); },
       {noSpeechLine()},
       exit_status::kFailure},
      {"listening, nothing heard",
       asIs,
       nothing,
       nothing,
       {ready, noSpeechLine()},
       exit_status::kFailure},
      {"listening, only whitespace heard",
       asIs,
       [](FakePlatform& f) { f.task()->deliverText(" \n "); },
       nothing,
       {ready, noSpeechLine()},
       exit_status::kFailure},
      {"listening, two results heard, the silence timer not yet due",
       asIs,
       [](FakePlatform& f) {
         f.task()->deliverText("привет");
         f.queue.advance(500ms);
         f.task()->deliverText(" привет мир ");
         f.queue.advance(500ms);
       },
       [](FakePlatform& f) { f.task()->deliverText("поздно", true); },
       {ready, partialLine("привет"), partialLine("привет мир"), finalLine("привет мир")},
       exit_status::kSuccess},
      {"after the final line",
       asIs,
       [](FakePlatform& f) {
         f.task()->deliverText("да");
         f.queue.advance(900ms);
       },
       nothing,
       {ready, partialLine("да"), finalLine("да")},
       exit_status::kSuccess},
      {"after a start failure",
       [](fake::Setup& s) { s.engineStartError = "занято"; },
       nothing,
       nothing,
       {errorLine(error_code::kMicrophone, "занято")},
       exit_status::kFailure},
      {"after a refusal",
       keepAuthorizationPending,
       [](FakePlatform& f) { f.speech.answerAuthorization(2); },
       nothing,
       {errorLine("restricted", message::kNotAuthorized)},
       exit_status::kNotAuthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    c.arrange(fake.setup);
    const auto session = beginListening(fake.platform());
    fake.queue.runDue();
    c.before(fake);
    fake.queue.runDue();

    ASSERT_TRUE(fake.queue.raiseStopSignal());
    ASSERT_TRUE(fake.queue.raiseStopSignal());
    fake.queue.runDue();
    // Ended by now, at the signal's own virtual time, not by a timer.
    EXPECT_EQ(fake.process.exitStatuses(), std::vector<int>{c.status});

    c.after(fake);
    fake.queue.advance(31s);
    expectSingleEnding(fake, c.status);
    EXPECT_EQ(fake.output.lines(), c.lines);
    // Torn down as on every ending; a session ended while waiting never starts.
    EXPECT_FALSE(session->isTapInstalled());
    EXPECT_TRUE(fake.engine() == nullptr || !fake.engine()->isRunning());
    if (c.arrange == keepAuthorizationPending) {
      EXPECT_THAT(fake.journal.entriesStartingWith("recognizer."), IsEmpty());
    }
  }
}

TEST(StopSignal, SignalsThatCannotBeTakenEndListeningWithTheMicrophoneErrorAndItsReason) {
  FakePlatform fake;
  fake.queue.stopSignalError = "signal_set_service pipe: Too many open files";
  const auto session = beginListening(fake.platform());
  fake.queue.runDue();
  expectSingleEnding(fake, exit_status::kFailure);
  EXPECT_EQ(fake.output.lines(),
            std::vector<std::string>{errorLine(error_code::kMicrophone,
                                               "signal_set_service pipe: Too many open files")});
  EXPECT_EQ(fake.speech.authorizationRequests(), 0) << "nothing is asked once set-up failed";
}

TEST(StopSignal, TheProbeLeavesTheSignalsAlone) {
  FakePlatform fake;
  const std::vector<std::string_view> args{"voice-input", "--status"};
  runEntry(args, fake.platform());
  EXPECT_FALSE(fake.queue.handlesStopSignals());
  EXPECT_FALSE(fake.queue.raiseStopSignal());
  expectSingleEnding(fake, exit_status::kSuccess);
}

TEST(StopSignal, TheListeningModeTakesThemBeforeItsLoopRuns) {
  FakePlatform fake;
  fake.setup.authorizationAnswer.reset();
  fake.queue.onRun = [&] {
    EXPECT_TRUE(fake.queue.raiseStopSignal());
    fake.queue.runDue();
  };
  const std::vector<std::string_view> args{"voice-input"};
  runEntry(args, fake.platform());
  ASSERT_FALSE(fake.process.exitStatuses().empty());
  EXPECT_EQ(fake.process.exitStatuses().front(), exit_status::kFailure);
  EXPECT_EQ(fake.output.lines(), std::vector<std::string>{noSpeechLine()});
}

}  // namespace
}  // namespace voice_input
