// A deterministic platform for tests and for voice-input-replay.
//
// Every fake reads its behaviour from `FakePlatform::setup` at the moment it
// is called, except a recognizer, which copies `setup.recognizer` when
// `makeRecognizer` makes it: a later change reaches only recognizers made
// after it. Every fake records what was done to it in plain fields and in one
// shared `Journal`, so a test can check both state and the order of calls.
// The fakes keep everything they hand out (requests, tasks, handlers, tap
// blocks, work items) alive, the way a real platform would, so tests can show
// that none of it keeps a session alive.
//
// Threading: the journal, the request's append/endAudio and the queue's `post`
// are safe from any thread; everything else is for the main (test) thread.
//
// A platform callback (result delivery, authorization answer) may only post
// to the main queue: any other fake call made on the delivering thread while
// it runs, a write above all, aborts the process with a message. The check is
// per thread, so work the real main queue runs meanwhile does not trip it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace voice_input::fake {

// `bytes` split at line feeds; a trailing line without one is kept, so an
// unfinished line shows in comparisons.
std::vector<std::string> splitLines(std::string_view bytes);

// The ordered record of platform calls, as short lines such as
// "engine.start" or "write:{\"type\":\"ready\"}".
class Journal {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;
  // The entries that start with `prefix`, in order.
  std::vector<std::string> entriesStartingWith(std::string_view prefix) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

struct RecognizerSetup {
  bool available = true;
  bool onDevice = true;

  bool operator==(const RecognizerSetup&) const = default;
};

struct Setup {
  AuthorizationStatus authorizationStatus = kAuthorized;
  // What `requestAuthorization` answers at once, on the calling thread; none
  // keeps the handler until `FakeSpeech::answerAuthorization`.
  std::optional<AuthorizationStatus> authorizationAnswer = kAuthorized;
  // None: no recognizer for any locale.
  std::optional<RecognizerSetup> recognizer = RecognizerSetup{};
  AudioFormat microphoneFormat{48000.0, 1};
  // What `formatError` says while `microphoneFormat` is unusable.
  std::optional<std::string> formatError;
  std::optional<std::string> engineStartError;
  // How many of the next engine starts stop the capture as they start, as a
  // Bluetooth headset switching profile does: the engine runs, then reports
  // capture stopped from within `start`.
  int startsThatStopCapture = 0;
  std::optional<std::string> tapInstallError;
  MicrophoneAccess microphoneAccess = MicrophoneAccess::kAuthorized;
  // What `requestMicrophoneAccess` answers at once, on the calling thread;
  // none keeps the handler until `FakeAudio::answerMicrophoneAccess`.
  std::optional<bool> microphoneAnswer = true;
};

// ---- permission requests -----------------------------------------------

// One kind of permission request, speech authorization or microphone access:
// how each is answered, and how many there were. Test thread only.
template <typename Answer>
class PermissionRequests {
 public:
  using Handler = std::function<void(Answer)>;

  // `name` names the handler in the message of one that does more than post.
  explicit PermissionRequests(const char* name) : name_(name) {}

  // Counts a request and answers it: hands `handler` to `hook` when that is
  // set; else answers `preset` at once, on the calling thread; else keeps
  // `handler` for `answer`.
  void request(Handler handler, const std::function<void(Handler)>& hook,
               const std::optional<Answer>& preset);

  // Answers the kept request on the calling thread; aborts if the handler
  // does anything but post. Returns false when there is none to answer.
  bool answer(Answer value);

  int count() const { return count_; }

 private:
  const char* name_;
  int count_ = 0;
  Handler kept_;
};

// ---- main queue --------------------------------------------------------

// Time stands still until the test moves it. `post` from any thread; the rest
// on the test thread.
class FakeMainQueue final : public MainQueue {
 public:
  explicit FakeMainQueue(Journal& journal) : journal_(journal) {}

  void post(std::function<void()> work) override;
  void postAfter(Duration delay, std::shared_ptr<WorkItem> item) override;
  std::optional<PlatformError> handleStopSignals(std::shared_ptr<WorkItem> item) override;
  // When not empty, `handleStopSignals` fails with this and takes no
  // signals. (A string, not an optional: GCC 12 at -O3 takes the optional's
  // string for one read uninitialized.)
  std::string stopSignalError;
  // Runs what is due now, then returns: a fake has no process to keep alive.
  // With `onRun` set, calls that instead.
  void run() override;

  // The loop's body for tests that run the whole program (`runEntry`): it
  // advances the clock and plays the platform's part, as the real loop runs
  // until the process exits, and returning from it is the loop returning.
  std::function<void()> onRun;

  Duration now() const override;
  // Runs every item due at the current time, including those that running
  // items post for now. Returns how many ran (cancelled ones do not count).
  std::size_t runDue();
  // Moves the clock forward by `delta`, stopping at each due time on the way
  // to run what is due then. Returns how many items ran.
  std::size_t advance(Duration delta);
  // Moves the clock forward by `delta` and runs nothing, as for a process that
  // was stopped and continued: what came due meanwhile runs late, at the next
  // `runDue` or `advance`.
  void stall(Duration delta);
  // Items waiting to run or to be skipped, cancelled ones included.
  std::size_t pendingCount() const;
  // The due time of each pending item that is not cancelled, earliest first.
  std::vector<Duration> pendingDueTimes() const;

  // Whether `handleStopSignals` was called.
  bool handlesStopSignals() const;
  // Any thread. A stop signal from the host: queues the handling item for
  // now, as a real queue would on delivery. False when nothing handles stop
  // signals, where a real process would have been killed.
  bool raiseStopSignal();

 private:
  struct Entry {
    Duration due;
    std::uint64_t sequence;
    std::function<void()> work;      // for `post`
    std::shared_ptr<WorkItem> item;  // for `postAfter`
  };
  // Takes the earliest entry due at or before `limit`, if any.
  std::optional<Entry> takeDue(Duration limit);

  Journal& journal_;
  mutable std::mutex mutex_;
  Duration now_{};
  std::uint64_t nextSequence_ = 0;
  std::vector<Entry> entries_;
  std::shared_ptr<WorkItem> stopSignalItem_;
};

// ---- output and exit ---------------------------------------------------

class FakeOutput final : public Output {
 public:
  explicit FakeOutput(Journal& journal) : journal_(journal) {}
  // Writes at once, as a host that reads at once would see it: the line,
  // then the line feed, each a write of its own in `writes` and the journal.
  void writeLine(std::string_view line, bool supersedable) override;

  // Every write, as made: a line, then its line feed.
  const std::vector<std::string>& writes() const { return writes_; }
  // For each line, whether it was handed over as supersedable.
  const std::vector<bool>& supersedable() const { return supersedable_; }
  // All bytes written, split at line feeds; a trailing partial line is kept.
  std::vector<std::string> lines() const;

 private:
  Journal& journal_;
  std::vector<std::string> writes_;
  std::vector<bool> supersedable_;
};

class FakeProcess final : public Process {
 public:
  explicit FakeProcess(Journal& journal) : journal_(journal) {}
  void exit(int status) override;
  void stopRequested() override;

  const std::vector<int>& exitStatuses() const { return exitStatuses_; }
  int stopRequests() const { return stopRequests_; }

 private:
  Journal& journal_;
  std::vector<int> exitStatuses_;
  int stopRequests_ = 0;
};

// ---- speech ------------------------------------------------------------

class FakeRequest final : public RecognitionRequest {
 public:
  explicit FakeRequest(Journal& journal) : journal_(journal) {}

  void setShouldReportPartialResults(bool value) override;
  void setRequiresOnDeviceRecognition(bool value) override;
  void append(const AudioBuffer& buffer) override;
  void endAudio() override;

  std::optional<bool> reportsPartialResults() const { return partialResults_; }
  std::optional<bool> requiresOnDevice() const { return onDevice_; }
  int buffersAppended() const;
  // Frames of the buffers kept (those appended before `endAudio`).
  std::uint64_t framesAppended() const;
  int buffersAfterEnd() const;
  int endAudioCalls() const;

 private:
  Journal& journal_;
  std::optional<bool> partialResults_;
  std::optional<bool> onDevice_;
  mutable std::mutex mutex_;
  int appended_ = 0;
  std::uint64_t framesAppended_ = 0;
  int afterEnd_ = 0;
  int endAudioCalls_ = 0;
};

class FakeTask final : public RecognitionTask {
 public:
  FakeTask(Journal& journal, std::shared_ptr<RecognitionRequest> request, ResultHandler handler,
           DecodedAudioHandler decoded)
      : journal_(journal),
        request_(std::move(request)),
        handler_(std::move(handler)),
        decoded_(std::move(decoded)) {}

  void cancel() override;
  // What `undecoded` says.
  AudioDuration undecodedAudio() const override { return undecoded.load(); }

  // Any thread. The audio a test says waits undecoded.
  std::atomic<AudioDuration> undecoded{AudioDuration::zero()};
  // Calls the decoded-audio handler with `total`, as a recognizer that counts
  // would, on the calling thread; aborts if it does anything but post.
  void reportDecoded(AudioDuration total);

  // Calls the result handler, as the recognizer would, on the calling thread;
  // aborts if it does anything but post to the main queue.
  void deliver(std::optional<RecognitionResult> result, std::optional<RecognitionError> error);
  void deliverText(std::string text, bool isFinal = false);
  void deliverError(std::string description);

  int cancelCalls() const { return cancelCalls_.load(); }
  const std::shared_ptr<RecognitionRequest>& request() const { return request_; }

 private:
  Journal& journal_;
  std::shared_ptr<RecognitionRequest> request_;
  ResultHandler handler_;
  DecodedAudioHandler decoded_;
  std::atomic<int> cancelCalls_{0};
};

class FakeRecognizer final : public SpeechRecognizer {
 public:
  // Keeps a copy of `setup`: a recognizer is what it was made as.
  FakeRecognizer(Journal& journal, const RecognizerSetup& setup)
      : journal_(journal), setup_(setup) {}

  bool isAvailable() const override;
  bool supportsOnDeviceRecognition() const override;
  std::shared_ptr<RecognitionRequest> makeRequest() override;
  std::shared_ptr<RecognitionTask> startTask(std::shared_ptr<RecognitionRequest> request,
                                             ResultHandler handler,
                                             DecodedAudioHandler decoded) override;

  const std::vector<std::shared_ptr<FakeRequest>>& requests() const { return requests_; }
  const std::vector<std::shared_ptr<FakeTask>>& tasks() const { return tasks_; }

  // Called with each task as it starts; voice-input-replay uses it to script
  // results.
  std::function<void(const std::shared_ptr<FakeTask>&)> onTaskStarted;

 private:
  Journal& journal_;
  RecognizerSetup setup_;
  std::vector<std::shared_ptr<FakeRequest>> requests_;
  std::vector<std::shared_ptr<FakeTask>> tasks_;
};

class FakeSpeech final : public Speech {
 public:
  FakeSpeech(Journal& journal, const Setup& setup) : journal_(journal), setup_(setup) {}

  AuthorizationStatus authorizationStatus() override;
  void requestAuthorization(AuthorizationHandler handler) override;
  std::shared_ptr<SpeechRecognizer> makeRecognizer(std::string_view localeIdentifier) override;

  // Answers a request kept because `Setup::authorizationAnswer` was none, on
  // the calling thread; aborts if the handler does anything but post. Returns
  // false when there is none to answer.
  bool answerAuthorization(AuthorizationStatus status);

  int authorizationRequests() const { return authorization_.count(); }
  const std::vector<std::string>& localesAsked() const { return localesAsked_; }
  // The recognizers made, in order (the fake keeps them alive).
  const std::vector<std::shared_ptr<FakeRecognizer>>& recognizers() const { return recognizers_; }

  // When set, receives each authorization handler instead of the answer in
  // `Setup`; voice-input-replay answers from another thread with it.
  std::function<void(AuthorizationHandler)> onAuthorizationRequested;
  // Passed on to each recognizer made.
  std::function<void(const std::shared_ptr<FakeTask>&)> onTaskStarted;

 private:
  Journal& journal_;
  const Setup& setup_;
  PermissionRequests<AuthorizationStatus> authorization_{"authorization"};
  std::vector<std::string> localesAsked_;
  std::vector<std::shared_ptr<FakeRecognizer>> recognizers_;
};

// ---- audio -------------------------------------------------------------

// Interleaved float samples the buffer owns; silence unless given.
class FakeAudioBuffer final : public AudioBuffer {
 public:
  FakeAudioBuffer(AudioFormat format, std::uint32_t frames)
      : format_(format), samples_(std::size_t{frames} * format.channelCount), frames_(frames) {}
  FakeAudioBuffer(AudioFormat format, std::vector<float> interleaved)
      : format_(format),
        samples_(std::move(interleaved)),
        frames_(format.channelCount == 0
                    ? 0
                    : static_cast<std::uint32_t>(samples_.size() / format.channelCount)) {}
  // The view points into the buffer itself.
  FakeAudioBuffer(const FakeAudioBuffer&) = delete;
  FakeAudioBuffer& operator=(const FakeAudioBuffer&) = delete;

  PcmView pcm() const override {
    return PcmView{format_, SampleType::kFloat32, true, frames_, std::span(plane_)};
  }

 private:
  AudioFormat format_;
  std::vector<float> samples_;
  std::uint32_t frames_;
  const void* plane_[1] = {samples_.data()};
};

struct TapInstall {
  int bus = 0;
  std::uint32_t bufferSize = 0;
  AudioFormat format;
};

class FakeInputNode final : public AudioInputNode {
 public:
  FakeInputNode(Journal& journal, const Setup& setup) : journal_(journal), setup_(setup) {}

  AudioFormat outputFormat(int bus) override;
  std::optional<PlatformError> formatError() const override;
  std::optional<PlatformError> installTap(int bus, std::uint32_t bufferSize,
                                          const AudioFormat& format, TapBlock block) override;
  void removeTap(int bus) override;

  const std::vector<TapInstall>& tapInstalls() const { return tapInstalls_; }
  const std::vector<int>& tapRemovals() const { return tapRemovals_; }
  int formatReads() const { return formatReads_; }
  bool hasTap() const;
  // Any thread. Calls the installed tap `count` times with silent buffers of
  // `frames` frames in the tap's format, on the calling thread, as the
  // engine's thread would. Returns how many buffers reached a tap.
  int capture(int count, std::uint32_t frames = 1024);

 private:
  Journal& journal_;
  const Setup& setup_;
  std::vector<TapInstall> tapInstalls_;
  std::vector<int> tapRemovals_;
  int formatReads_ = 0;
  mutable std::mutex tapMutex_;  // held while a capture calls the tap
  TapBlock tap_;
  AudioFormat tapFormat_;
  // Blocks of removed taps stay here, as a platform might keep them, so a
  // test can show they hold nothing strongly.
  std::vector<TapBlock> retiredTaps_;
};

class FakeEngine final : public AudioEngine {
 public:
  FakeEngine(Journal& journal, Setup& setup)
      : journal_(journal), setup_(setup), input_(journal, setup) {}

  AudioInputNode& inputNode() override { return input_; }
  void prepare() override;
  std::optional<PlatformError> start() override;
  bool isRunning() const override { return running_.load(); }
  void stop() override;
  void setCaptureStoppedHandler(CaptureStoppedHandler handler) override;

  // Any thread. Capture stops by itself, as a device change would: the
  // engine no longer runs and the handler is called on the calling thread
  // (it may do nothing but post). False when the engine was not capturing,
  // or had been stopped, where a real engine reports nothing.
  bool stopCapture();

  FakeInputNode& input() { return input_; }
  int prepareCalls() const { return prepareCalls_; }
  int startCalls() const { return startCalls_; }
  int stopCalls() const { return stopCalls_; }

 private:
  Journal& journal_;
  Setup& setup_;  // counts down startsThatStopCapture
  FakeInputNode input_;
  std::atomic<bool> running_{false};
  std::mutex handlerMutex_;
  CaptureStoppedHandler captureStopped_;
  int prepareCalls_ = 0;
  int startCalls_ = 0;
  int stopCalls_ = 0;
};

class FakeAudio final : public Audio {
 public:
  FakeAudio(Journal& journal, Setup& setup) : journal_(journal), setup_(setup) {}

  // The engine handed out forwards to one the fake keeps, so its record
  // outlives its owner.
  std::unique_ptr<AudioEngine> makeEngine() override;
  MicrophoneAccess microphoneAccess() override;
  void requestMicrophoneAccess(MicrophoneAccessHandler handler) override;

  const std::vector<std::shared_ptr<FakeEngine>>& engines() const { return engines_; }
  int microphoneRequests() const { return microphone_.count(); }

  // Answers a request kept because `Setup::microphoneAnswer` was none, on the
  // calling thread; aborts if the handler does anything but post. Returns
  // false when there is none to answer.
  bool answerMicrophoneAccess(bool granted);

  // When set, receives each microphone-access handler instead of the answer
  // in `Setup`; voice-input-replay answers from another thread with it.
  std::function<void(MicrophoneAccessHandler)> onMicrophoneAccessRequested;

 private:
  Journal& journal_;
  Setup& setup_;
  std::vector<std::shared_ptr<FakeEngine>> engines_;
  PermissionRequests<bool> microphone_{"microphone access"};
};

// ---- all of it ---------------------------------------------------------

// One fake of each service, wired to one journal and one setup. Change
// `setup` before the calls it should affect.
class FakePlatform {
 public:
  FakePlatform() = default;
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  Setup setup;
  Journal journal;
  FakeMainQueue queue{journal};
  FakeOutput output{journal};
  FakeProcess process{journal};
  FakeSpeech speech{journal, setup};
  FakeAudio audio{journal, setup};

  Platform platform() { return Platform{speech, audio, queue, output, process}; }

  // Shortcuts to the most recent objects; null when none was made.
  FakeRecognizer* recognizer() const;
  FakeRequest* request() const;
  FakeTask* task() const;
  FakeEngine* engine() const;
};

}  // namespace voice_input::fake
