#include "session/speech_session.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "events/speech_event.h"
#include "events/text.h"
#include "events/vocabulary.h"
#include "session/parameters.h"

namespace voice_input {

std::shared_ptr<SpeechSession> SpeechSession::create(const Platform& platform) {
  // The constructor is private so that every session lives in a shared_ptr:
  // the weak references handed to the platform depend on it.
  return std::shared_ptr<SpeechSession>(new SpeechSession(platform));
}

SpeechSession::SpeechSession(const Platform& platform)
    : platform_(platform),
      recognizer_(platform.speech.makeRecognizer(kLocaleIdentifier)),
      engine_(platform.audio.makeEngine()) {}

std::shared_ptr<WorkItem> SpeechSession::makeWorkItem(void (*action)(SpeechSession&)) {
  return std::make_shared<WorkItem>([weak = weak_from_this(), action] {
    if (const auto self = weak.lock()) action(*self);
  });
}

void SpeechSession::start() {
  if (!recognizer_) return finishFailure(error_code::kUnavailable, message::kNoRecognizerForLocale);
  if (!recognizer_->isAvailable()) {
    return finishFailure(error_code::kUnavailable, message::kRecognizerUnavailable);
  }
  if (!listen()) return;

  emit(SpeechEvent::ready(), platform_.output);

  deadline_ = makeWorkItem([](SpeechSession& self) { self.handleDeadline(); });
  platform_.mainQueue.postAfter(kDeadlineDelay, deadline_);
}

bool SpeechSession::listen() {
  // What the platform reports for this engine and task, and not for those of
  // an earlier start, reaches the session.
  const std::uint64_t generation = ++generation_;

  request_ = recognizer_->makeRequest();
  request_->setShouldReportPartialResults(true);
  // Left at its default otherwise, which lets the recognition service be used.
  if (recognizer_->supportsOnDeviceRecognition()) request_->setRequiresOnDeviceRecognition(true);

  AudioInputNode& input = engine_->inputNode();
  const AudioFormat format = input.outputFormat(kInputBus);
  // `!(x > 0)` also catches NaN. The channel count is read only once the rate
  // has passed.
  if (!(format.sampleRate > 0) || format.channelCount == 0) {
    const auto why = input.formatError();
    finishFailure(error_code::kMicrophone,
                  why ? std::string_view(why->localizedDescription) : message::kNoMicrophoneStream);
    return false;
  }

  // The tap runs on the engine's thread: it touches nothing but the request,
  // held weakly, and the count of buffers the capture watch reads.
  const std::weak_ptr<RecognitionRequest> weakRequest = request_;
  buffersCaptured_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  const TapBlock tap = [weakRequest, captured = buffersCaptured_](const AudioBuffer& buffer,
                                                                  const AudioTime&) {
    captured->fetch_add(1, std::memory_order_relaxed);
    if (const auto request = weakRequest.lock()) request->append(buffer);
  };
  if (auto error = input.installTap(kInputBus, kTapBufferFrames, format, tap)) {
    finishFailure(error_code::kMicrophone, error->localizedDescription);
    return false;
  }
  tapInstalled_ = true;

  MainQueue& queue = platform_.mainQueue;
  task_ = recognizer_->startTask(
      request_,
      [weak = weak_from_this(), &queue, generation](std::optional<RecognitionResult> result,
                                                    std::optional<RecognitionError> error) {
        // Any thread: hand over and nothing else. The session is looked up on
        // the main queue, where it may have ended in the meantime.
        queue.post([weak, generation, result = std::move(result),
                    error = std::move(error)]() mutable {
          const auto self = weak.lock();
          if (self && self->generation_ == generation) {
            self->handleResult(std::move(result), std::move(error));
          }
        });
      },
      [weak = weak_from_this(), &queue, generation](AudioDuration decoded) {
        // The same thread as the results, so the two keep their order here.
        queue.post([weak, generation, decoded] {
          const auto self = weak.lock();
          if (self && self->generation_ == generation) self->handleDecodedAudio(decoded);
        });
      });

  // Capture that stops by itself (a device change, a dead sound server) would
  // otherwise leave the session listening to nothing until its deadline.
  engine_->setCaptureStoppedHandler([weak = weak_from_this(), &queue, generation] {
    // Any thread: hand over and nothing else.
    queue.post([weak, generation] {
      const auto self = weak.lock();
      if (self && self->generation_ == generation) self->handleCaptureStopped();
    });
  });

  engine_->prepare();
  if (auto error = engine_->start()) {
    finishFailure(error_code::kMicrophone, error->localizedDescription);
    return false;
  }
  armCaptureWatch(0, queue.now());
  return true;
}

void SpeechSession::listenAgain() {
  // Nothing was heard, so nothing is lost: the old request and task end
  // quietly (what they still deliver is dropped), and the new engine may
  // have another input and another format.
  stopCapture();
  decoded_ = AudioDuration::zero();
  decodedAtResult_.reset();
  engine_ = platform_.audio.makeEngine();
  listen();
}

void SpeechSession::armCaptureWatch(std::uint64_t seen, MainQueue::Duration since) {
  if (captureWatch_) captureWatch_->cancel();
  MainQueue& queue = platform_.mainQueue;
  const MainQueue::Duration due = queue.now() + kCaptureWatchInterval;
  // It carries what the last look saw, since when, and when it is due.
  captureWatch_ = std::make_shared<WorkItem>([weak = weak_from_this(), seen, since, due] {
    if (const auto self = weak.lock()) self->handleCaptureWatch(seen, since, due);
  });
  queue.postAfter(kCaptureWatchInterval, captureWatch_);
}

void SpeechSession::handleCaptureWatch(std::uint64_t seen, MainQueue::Duration since,
                                       MainQueue::Duration due) {
  if (ending_ != Ending::kNone) return;
  const std::uint64_t count = buffersCaptured_->load(std::memory_order_relaxed);
  const MainQueue::Duration now = platform_.mainQueue.now();
  // Late, the process itself was held up: buffers may be on their way, so
  // the quiet is counted again from here.
  const bool late = now - due > kReportInterval;
  if (late || count != seen || count == 0) return armCaptureWatch(count, now);
  if (now - since < kCaptureStallDelay) return armCaptureWatch(seen, since);
  handleCaptureStopped();
}

void SpeechSession::handleDeadline() {
  if (!transcript_.empty()) return finishSuccess();
  finishFailure(error_code::kNoSpeech, message::kNoSpeech);
}

void SpeechSession::handleResult(std::optional<RecognitionResult> result,
                                 std::optional<RecognitionError> error) {
  if (ending_ != Ending::kNone) return;

  if (result) {
    const std::string repaired = text::repairUtf8(result->bestTranscription);
    const std::string_view trimmed = text::trimWhitespace(repaired);
    if (!trimmed.empty()) {
      transcript_ = text::firstCharacters(trimmed, kTranscriptLimit);
      emit(SpeechEvent::partial(transcript_), platform_.output);
      decodedAtResult_ = decoded_;
      armSilenceTimer();
    }
    if (result->isFinal) finishSuccess();
    // An error that came with a result is not looked at.
    return;
  }

  if (error) {
    // What was heard before the error is the answer.
    if (!transcript_.empty()) return finishSuccess();
    finishFailure(error_code::kRecognition, error->localizedDescription);
  }
}

void SpeechSession::handleCaptureStopped() {
  if (ending_ != Ending::kNone) return;
  // What the recognizer reported so far is the answer; audio it has not
  // decoded yet is not waited for.
  if (!transcript_.empty()) return finishSuccess();
  // Nothing heard yet, and no more audio waiting to be decoded than the
  // silence rule lets pass: listen again, once. A Bluetooth headset switches
  // to its hands-free profile as capture starts, which stops the engine
  // right after every start.
  const bool nothingWaits = !task_ || task_->undecodedAudio() <= kReportInterval;
  if (!listenedAgain_ && nothingWaits) {
    listenedAgain_ = true;
    return listenAgain();
  }
  finishFailure(error_code::kMicrophone, message::kNoMicrophoneStream);
}

void SpeechSession::handleDecodedAudio(AudioDuration decoded) {
  if (ending_ != Ending::kNone) return;
  decoded_ = std::max(decoded_, decoded);
  // Before the first result there is no silence to count.
  if (decodedAtResult_ && decoded_ - *decodedAtResult_ >= kSilenceDelay) finishSuccess();
}

void SpeechSession::armSilenceTimer() {
  if (silence_) silence_->cancel();
  silence_ = makeWorkItem([](SpeechSession& self) { self.handleSilence(); });
  MainQueue& queue = platform_.mainQueue;
  silenceDue_ = queue.now() + kSilenceDelay;
  queue.postAfter(kSilenceDelay, silence_);
}

void SpeechSession::handleSilence() {
  // Speech may still wait to be decoded: in the recognizer's queue, or, when
  // this item runs late (the process was stopped, the machine starved us),
  // in the engine or the sound server, where no recognizer sees it. Then the
  // silence is counted again, and the decoded audio, as it comes, decides.
  const bool late = platform_.mainQueue.now() - silenceDue_ > kReportInterval;
  if (late || (task_ && task_->undecodedAudio() > kReportInterval)) return armSilenceTimer();
  finishSuccess();
}

void SpeechSession::stopAudio() {
  if (deadline_) deadline_->cancel();
  stopCapture();
}

void SpeechSession::stopCapture() {
  if (silence_) silence_->cancel();
  if (captureWatch_) captureWatch_->cancel();
  if (task_) task_->cancel();
  if (request_) request_->endAudio();
  if (engine_->isRunning()) engine_->stop();
  if (tapInstalled_) {
    engine_->inputNode().removeTap(kInputBus);
    tapInstalled_ = false;
  }
}

bool SpeechSession::beginEnding(Ending how) {
  if (ending_ != Ending::kNone) return false;
  ending_ = how;
  return true;
}

void SpeechSession::finishSuccess() {
  if (!beginEnding(Ending::kFinished)) return;
  stopAudio();
  if (!transcript_.empty()) {
    return emitAndExit(SpeechEvent::final(transcript_), exit_status::kSuccess, platform_.output,
                       platform_.process);
  }
  emitAndExit(SpeechEvent::error(error_code::kNoSpeech, message::kNoSpeech),
              exit_status::kFailure, platform_.output, platform_.process);
}

void SpeechSession::finishFailure(std::string_view code, std::string_view message) {
  if (!beginEnding(Ending::kFinished)) return;
  stopAudio();
  emitAndExit(SpeechEvent::platformError(code, message), exit_status::kFailure, platform_.output,
              platform_.process);
}

void SpeechSession::finishRefused(AuthorizationStatus status) {
  // Nothing has started: there is nothing to tear down.
  if (!beginEnding(Ending::kRefused)) return;
  emitAndExit(SpeechEvent::error(authorizationWord(status), message::kNotAuthorized),
              exit_status::kNotAuthorized, platform_.output, platform_.process);
}

}  // namespace voice_input
