// The process entry: mode choice, the status probe, the listening mode with
// its authorization request and main loop, and what both `main`s run.
//
// Threading: main thread. `platform` must outlive every call.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "platform/platform.h"
#include "platform/speech.h"

namespace voice_input {

class SpeechSession;

enum class Mode { kStatusProbe, kListening };

// The probe when any argument, the program path included, is exactly
// "--status"; listening otherwise.
Mode chooseMode(std::span<const std::string_view> arguments);

// Makes the recognizer, reads the authorization status, then writes one
// "status" line and exits 0. Asks nothing, opens nothing.
void runStatusProbe(const Platform& platform);
void runStatusProbe(Speech& speech, Output& output, Process& process);

// Creates the session, asks for authorization and has the host's stop
// signals end the session as silence would; the answer and the signals are
// handled on the main queue. Returns the session, which the caller must hold
// for the life of the process.
std::shared_ptr<SpeechSession> beginListening(const Platform& platform);

// The authorization answer, on the main queue: starts `session` once the
// microphone is granted (asking for it where the system has not asked yet;
// refused, the session ends with the fixed "microphone" error), or ends the
// run with the refusal line and exit 3 (`SpeechSession::finishRefused`),
// leaving the session unstarted; does nothing once the session has finished.
void handleAuthorization(const Platform& platform, const std::shared_ptr<SpeechSession>& session,
                         AuthorizationStatus status);

// Main queue, speech authorized: starts `session` when the microphone is
// granted, asks for it first when not determined, and ends the session with
// the "microphone" error when it is refused.
void startWithMicrophone(const Platform& platform, const std::shared_ptr<SpeechSession>& session);

// The whole program: chooses the mode and runs it. Every end goes through
// `Process::exit`; should the main loop ever return, that end is status 2,
// which is also returned.
int runEntry(std::span<const std::string_view> arguments, const Platform& platform);

// Makes the main queue; may throw (std::system_error: no descriptor left for
// the event loop).
using MainQueueFactory = std::unique_ptr<MainQueue> (*)();

// What a `main` runs once its other services are made: the probe straight,
// with no main queue; else the main queue from `makeMainQueue`, then
// `runEntry` on it. When the queue cannot be made, listening ends with the
// "microphone" error, the exception's text (cut to 500 characters) its
// message, exit 2. Either way then `waitForExit`, with the queue still alive,
// and the status the run returned, should that ever return.
int runMain(std::span<const std::string_view> arguments, Speech& speech, Audio& audio,
            Output& output, Process& process, MainQueueFactory makeMainQueue,
            void (*waitForExit)());

}  // namespace voice_input
