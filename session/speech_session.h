// One listening session: from start-up through recognition results and the
// two timers to its single end.
//
// Threading: every member function runs on the main queue. The platform calls
// back on other threads only through handlers that post here.
//
// Ownership: the session owns its recognizer, engine, request, task and work
// items. Nothing it hands to the platform keeps it alive: the result handler
// and both work items hold it weakly, the tap holds only the request, weakly.
// `platform` must outlive the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace voice_input {

class SpeechSession final : public std::enable_shared_from_this<SpeechSession> {
 public:
  // Makes the recognizer for the fixed locale (none when unsupported) and an
  // engine that is not running. Asks for nothing and starts nothing.
  static std::shared_ptr<SpeechSession> create(const Platform& platform);

  SpeechSession(const SpeechSession&) = delete;
  SpeechSession& operator=(const SpeechSession&) = delete;

  // Checks the recognizer and the microphone, connects them, starts the task
  // and the engine, writes "ready" and arms the deadline; or ends the session
  // with the first failure. Called once.
  void start();

  // One recognition callback, as posted by the task's result handler.
  void handleResult(std::optional<RecognitionResult> result, std::optional<RecognitionError> error);

  // A task's report of the audio it has decoded in all, as posted by its
  // handler. Once something was heard, the session ends when the audio
  // decoded since the last non-empty result reaches the silence delay: a
  // recognizer that lags has then truly heard silence.
  void handleDecodedAudio(AudioDuration decoded);

  // The engine's report that capture stopped by itself, as posted to the main
  // queue, or the capture watch's finding that no buffer came for
  // kCaptureStallDelay: ends the session at once with "final" when something
  // was heard. While nothing was heard and nothing waits to be decoded, it
  // listens again, once, on a new engine (no second "ready", the same
  // deadline); the second time, or when audio waits, it ends with the fixed
  // "microphone" error. Does nothing once finished.
  void handleCaptureStopped();

  // Tears down the timers, task, request, engine and tap. Harmless to repeat.
  void stopAudio();

  // Ends with "final" and the transcript (exit 0), or with "no-speech"
  // (exit 2) when nothing was heard. Does nothing once the run has ended.
  void finishSuccess();

  // Ends with an "error" line of `code` and `message`, a platform's text,
  // repaired and cut to its first 500 characters (exit 2). Does nothing once
  // the run has ended.
  void finishFailure(std::string_view code, std::string_view message);

  // Authorization was refused, before the session started: ends the run with
  // the refusal's line, `status`'s word and the fixed message (exit 3),
  // leaving the session as it is, not finished. Does nothing once the run
  // has ended.
  void finishRefused(AuthorizationStatus status);

  const std::string& transcript() const { return transcript_; }
  // Ended by a `finish` other than `finishRefused`.
  bool isFinished() const { return ending_ == Ending::kFinished; }
  bool isTapInstalled() const { return tapInstalled_; }

 private:
  // How the run ended, if it has: one line has then been written, and no
  // other may follow.
  enum class Ending { kNone, kFinished, kRefused };

  explicit SpeechSession(const Platform& platform);

  // A work item that runs `action` on the session if it still exists.
  std::shared_ptr<WorkItem> makeWorkItem(void (*action)(SpeechSession&));
  void handleDeadline();
  // Builds the request, checks the format, installs the tap, starts the task
  // and the engine, and arms the capture watch; or ends the session with the
  // first failure and returns false.
  bool listen();
  // Capture stopped before anything was heard: the old engine, request and
  // task go, quietly, and `listen` starts new ones.
  void listenAgain();
  // stopAudio without the deadline.
  void stopCapture();
  // Looks again in kCaptureWatchInterval whether buffers came since `seen`,
  // the count first seen at `since`.
  void armCaptureWatch(std::uint64_t seen, MainQueue::Duration since);
  void handleCaptureWatch(std::uint64_t seen, MainQueue::Duration since, MainQueue::Duration due);
  // (Re)starts the silence timer, on the wall clock.
  void armSilenceTimer();
  // The silence timer ran: ends the session, unless audio may still wait to
  // be decoded (more than kReportInterval queued in the recognizer, or the
  // timer itself that late), in which case it is armed again.
  void handleSilence();

  // Records that the run ends `how`; false, and nothing changed, when it had
  // ended already.
  bool beginEnding(Ending how);

  Platform platform_;

  std::shared_ptr<SpeechRecognizer> recognizer_;
  std::unique_ptr<AudioEngine> engine_;
  std::shared_ptr<RecognitionRequest> request_;
  std::shared_ptr<RecognitionTask> task_;
  std::shared_ptr<WorkItem> silence_;
  std::shared_ptr<WorkItem> deadline_;
  std::string transcript_;
  // The latest total the task reported, and what it was at the last
  // non-empty result: silence counted in decoded audio.
  AudioDuration decoded_{0};
  std::optional<AudioDuration> decodedAtResult_;
  // When the silence item is due, on the queue's clock.
  MainQueue::Duration silenceDue_{};
  // Counts the current tap's buffers; the tap holds it too.
  std::shared_ptr<std::atomic<std::uint64_t>> buffersCaptured_;
  std::shared_ptr<WorkItem> captureWatch_;
  // Which start the platform's callbacks belong to; older ones are dropped.
  std::uint64_t generation_ = 0;
  bool listenedAgain_ = false;
  Ending ending_ = Ending::kNone;
  bool tapInstalled_ = false;
};

}  // namespace voice_input
