#include "app/entry.h"

#include <algorithm>
#include <exception>

#include "events/speech_event.h"
#include "events/vocabulary.h"
#include "session/parameters.h"
#include "session/speech_session.h"

namespace voice_input {

Mode chooseMode(std::span<const std::string_view> arguments) {
  const bool probe =
      std::find(arguments.begin(), arguments.end(), kStatusSwitch) != arguments.end();
  return probe ? Mode::kStatusProbe : Mode::kListening;
}

void runStatusProbe(const Platform& platform) {
  runStatusProbe(platform.speech, platform.output, platform.process);
}

void runStatusProbe(Speech& speech, Output& output, Process& process) {
  std::string_view authorization;
  std::string_view mode = recognition_mode::kUnavailable;
  {
    // The recognizer first, then the status, then the mode: the order the
    // listening mode meets them in. Released before the line is written;
    // availability is not consulted.
    const auto recognizer = speech.makeRecognizer(kLocaleIdentifier);
    authorization = authorizationWord(speech.authorizationStatus());
    if (recognizer) {
      mode = recognizer->supportsOnDeviceRecognition() ? recognition_mode::kOnDevice
                                                       : recognition_mode::kService;
    }
  }
  emitAndExit(SpeechEvent::status(authorization, mode), exit_status::kSuccess, output, process);
}

std::shared_ptr<SpeechSession> beginListening(const Platform& platform) {
  auto session = SpeechSession::create(platform);
  const std::weak_ptr<SpeechSession> weak = session;
  // A stop signal ends the session the way silence does: what was heard is
  // the answer, and before listening nothing was; after a refusal's line it
  // adds none. In every state, the host has given up on lines it has not
  // read yet.
  const auto stop = std::make_shared<WorkItem>([platform, weak] {
    platform.process.stopRequested();
    if (const auto alive = weak.lock()) alive->finishSuccess();
  });
  // Taken before asking, so a signal meets a session in every state. Without
  // them the process's set-up has failed: nothing can listen safely.
  if (auto error = platform.mainQueue.handleStopSignals(stop)) {
    session->finishFailure(error_code::kMicrophone, error->localizedDescription);
    return session;
  }
  // `Platform` is a handful of references: copied, so the caller's may be a
  // temporary.
  platform.speech.requestAuthorization([platform, weak](AuthorizationStatus status) {
    // Any thread: hand the answer to the main queue and nothing else.
    platform.mainQueue.post([platform, weak, status] {
      // The session lives as long as the process; a gone one means the
      // entry is being torn down and nothing may be written.
      if (const auto alive = weak.lock()) handleAuthorization(platform, alive, status);
    });
  });
  return session;
}

void startWithMicrophone(const Platform& platform, const std::shared_ptr<SpeechSession>& session) {
  switch (platform.audio.microphoneAccess()) {
    case MicrophoneAccess::kAuthorized:
      return session->start();
    case MicrophoneAccess::kNotDetermined: {
      // Asked now, not at the engine's start: the deadline must not run
      // while the user reads the prompt.
      const std::weak_ptr<SpeechSession> weak = session;
      platform.audio.requestMicrophoneAccess([platform, weak](bool granted) {
        // Any thread: hand the answer to the main queue and nothing else.
        platform.mainQueue.post([weak, granted] {
          const auto alive = weak.lock();
          // A stop signal may have ended the session while the prompt waited.
          if (!alive || alive->isFinished()) return;
          if (granted) return alive->start();
          alive->finishFailure(error_code::kMicrophone, message::kNoMicrophoneStream);
        });
      });
      return;
    }
    case MicrophoneAccess::kDenied:
    case MicrophoneAccess::kRestricted:
      // Refused, the system would hand the tap silence, and the session would
      // blame the user with "no-speech" after 30 s.
      return session->finishFailure(error_code::kMicrophone, message::kNoMicrophoneStream);
  }
}

void handleAuthorization(const Platform& platform, const std::shared_ptr<SpeechSession>& session,
                         AuthorizationStatus status) {
  // A stop signal that came first has ended the session already.
  if (session->isFinished()) return;
  if (status == kAuthorized) return startWithMicrophone(platform, session);
  session->finishRefused(status);
}

int runEntry(std::span<const std::string_view> arguments, const Platform& platform) {
  if (chooseMode(arguments) == Mode::kStatusProbe) {
    runStatusProbe(platform);
    return exit_status::kSuccess;
  }
  // The one session, held here for the life of the process.
  const std::shared_ptr<SpeechSession> session = beginListening(platform);
  platform.mainQueue.run();
  // The real loops never return. Should one ever do, that is a failure and
  // must not read as success; and returning would run destructors while
  // platform threads still hold references into what they destroy.
  platform.process.exit(exit_status::kFailure);
  return exit_status::kFailure;
}

int runMain(std::span<const std::string_view> arguments, Speech& speech, Audio& audio,
            Output& output, Process& process, MainQueueFactory makeMainQueue,
            void (*waitForExit)()) {
  // The probe needs no loop, and the host pays for every step of its start.
  if (chooseMode(arguments) == Mode::kStatusProbe) {
    runStatusProbe(speech, output, process);
    waitForExit();
    return exit_status::kSuccess;
  }
  std::unique_ptr<MainQueue> queue;
  try {
    queue = makeMainQueue();
  } catch (const std::exception& error) {
    // Out of descriptors, say: one line all the same, never std::terminate.
    // No session to end: what the listening machinery needs is not there.
    emitAndExit(SpeechEvent::platformError(error_code::kMicrophone, error.what()),
                exit_status::kFailure, output, process);
    waitForExit();
    return exit_status::kFailure;
  }
  // The queue lives on while the exit is waited for: platform threads may
  // still hold references into it.
  const int status = runEntry(arguments, Platform{speech, audio, *queue, output, process});
  waitForExit();
  return status;
}

}  // namespace voice_input
