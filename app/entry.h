// The process entry: mode choice, the status probe, and the listening mode
// with its authorization request and main loop.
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
// refused, the session ends with the fixed "microphone" error), or writes
// the refusal line and exits 3 without touching the session; does nothing
// once the session has finished.
void handleAuthorization(const Platform& platform, const std::shared_ptr<SpeechSession>& session,
                         AuthorizationStatus status);

// The whole program: chooses the mode and runs it. Every end goes through
// `Process::exit`; should the main loop ever return, that end is status 2,
// which is also returned.
// Main queue, speech authorized: starts `session` when the microphone is
// granted, asks for it first when not determined, and ends the session with
// the "microphone" error when it is refused.
void startWithMicrophone(const Platform& platform, const std::shared_ptr<SpeechSession>& session);

int runEntry(std::span<const std::string_view> arguments, const Platform& platform);

// The whole program when the main queue could not be made, for `reason`: the
// probe, which needs none, still answers; listening ends with the
// "microphone" error, `reason` cut to 500 characters its message, exit 2.
int runWithoutMainQueue(std::span<const std::string_view> arguments, Speech& speech,
                        Output& output, Process& process, std::string_view reason);

}  // namespace voice_input
