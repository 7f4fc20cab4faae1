// The speech recognition service: authorization, recognizers, requests, tasks.
//
// Threading: every call on the main thread, except `RecognitionRequest::append`
// (the engine's thread, concurrently with `endAudio`). The authorization,
// result and decoded-audio handlers are called on threads of the backend's
// choosing.
// Backends: macos (Speech), linux (PocketSphinx), fake.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio.h"
#include "platform/platform_error.h"

namespace voice_input {

// The platform's authorization status by its raw value: 0 not determined,
// 1 denied, 2 restricted, 3 authorized; other values may appear.
using AuthorizationStatus = long;
inline constexpr AuthorizationStatus kAuthorized = 3;

using AuthorizationHandler = std::function<void(AuthorizationStatus)>;

// What a recognition callback carries, copied out of the platform's objects.
struct RecognitionResult {
  std::string bestTranscription;
  bool isFinal = false;
};
using RecognitionError = PlatformError;

// Called any number of times, on any thread, until the task ends.
using ResultHandler =
    std::function<void(std::optional<RecognitionResult>, std::optional<RecognitionError>)>;

// Audio, measured by how long it lasts.
using AudioDuration = std::chrono::microseconds;

// How often a task that counts what it decodes reports it, in audio decoded;
// also how much audio may wait undecoded before a silence rule waits for it.
// A silence rule counted in decoded audio must see several reports within
// its delay.
inline constexpr AudioDuration kReportInterval = std::chrono::milliseconds(300);

// A task's report of the audio it has decoded since it started, in total.
// Called on the thread that calls the result handler, in order with it: the
// report made before a result covers the audio that result was decoded from.
using DecodedAudioHandler = std::function<void(AudioDuration decoded)>;

// Audio to recognize, fed by the tap.
//
// REQUIRES (backends): the destructor never joins a thread or blocks. The tap
// holds the request weakly, so its last reference may be dropped on the
// engine's thread.
class RecognitionRequest {
 public:
  virtual ~RecognitionRequest() = default;

  virtual void setShouldReportPartialResults(bool value) = 0;
  virtual void setRequiresOnDeviceRecognition(bool value) = 0;
  // Engine's thread. Never blocks the engine's thread; must be safe against a
  // concurrent `endAudio`; buffers that arrive after it are dropped. The
  // buffer is only valid during the call.
  virtual void append(const AudioBuffer& buffer) = 0;
  // No more audio will come.
  virtual void endAudio() = 0;
};

class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;

  // Stops the task; later handler calls may still arrive.
  virtual void cancel() = 0;

  // How much of the audio given to the task waits to be decoded, from what
  // the task already counts; never blocks for long. Zero from a recognizer
  // that does not tell (macOS's).
  virtual AudioDuration undecodedAudio() const = 0;
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;

  // Whether it can work right now.
  virtual bool isAvailable() const = 0;
  // Whether it can run without the network service.
  virtual bool supportsOnDeviceRecognition() const = 0;
  // A new request that accepts audio buffers.
  virtual std::shared_ptr<RecognitionRequest> makeRequest() = 0;
  // Starts recognizing `request`; `handler` is called with each result, and
  // `decoded`, where the recognizer counts what it decodes, at least once
  // each `kReportInterval` of audio decoded and right before each result.
  // A recognizer that does not count never calls `decoded` (macOS's).
  //
  // REQUIRES: `request` came from this recognizer's `makeRequest` and has not
  // been given to another task.
  virtual std::shared_ptr<RecognitionTask> startTask(std::shared_ptr<RecognitionRequest> request,
                                                     ResultHandler handler,
                                                     DecodedAudioHandler decoded) = 0;
};

class Speech {
 public:
  virtual ~Speech() = default;

  // The current status; asks the user nothing.
  virtual AuthorizationStatus authorizationStatus() = 0;
  // Asks for permission; `handler` is called once, on any thread.
  virtual void requestAuthorization(AuthorizationHandler handler) = 0;
  // A recognizer for `localeIdentifier`, or none when the locale is not
  // supported.
  virtual std::shared_ptr<SpeechRecognizer> makeRecognizer(std::string_view localeIdentifier) = 0;
};

}  // namespace voice_input
