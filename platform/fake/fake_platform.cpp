/*
 * Plays a platform's speech, audio, queue, output and exit services in memory, so a test decides
 * when time moves, sound arrives and permissions are answered. Calls that matter to ordering go
 * into one shared Journal, and Journal::add is also where a call made from inside a platform
 * callback is caught. Callbacks are run through asPlatformCallback, which marks the thread; the
 * work they post waits in FakeMainQueue until runDue or advance takes it out in due order. Results
 * are read from the shared Setup, and objects handed out are also kept here, so their records can
 * be inspected afterwards.
 */
#include "platform/fake/fake_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace voice_input::fake {
namespace {

std::string boolWord(bool value) { return value ? "true" : "false"; }

// The platform callback this thread is inside, if any. A handler that did its
// work right there, on the platform's thread, would race with the main queue;
// on the fake it would pass unnoticed, as delivery and queue share a thread.
thread_local const char* callbackInProgress = nullptr;

// Runs `call` as the platform callback `name`.
template <typename Call>
void asPlatformCallback(const char* name, Call&& call) {
  // Callbacks can nest, for instance when a handler delivers another result. Restoring the outer
  // name rather than null keeps the rest of the outer handler under the check.
  const char* outer = callbackInProgress;
  callbackInProgress = name;
  call();
  callbackInProgress = outer;
}

// Journal::add calls this, so the check covers the calls that are journaled. The match is on the
// whole entry: "queue.post" passes, while "queue.postAfter 5ms" aborts.
void checkNotInCallback(const std::string& entry) {
  if (callbackInProgress == nullptr || entry == "queue.post") return;
  std::fprintf(stderr, "fake platform: the %s handler did \"%s\" instead of posting it\n",
               callbackInProgress, entry.c_str());
  std::abort();
}

// A stream prints a whole rate without decimals, so 48000.0 with one channel becomes "48000 1";
// std::to_string on a double would put "48000.000000" in the journal.
std::string formatWords(const AudioFormat& format) {
  std::ostringstream out;
  out << format.sampleRate << ' ' << format.channelCount;
  return out.str();
}

}  // namespace

// "a\nb" gives "a" and "b", "a\n" gives only "a", a lone "\n" gives one empty line, and empty
// input gives no lines.
std::vector<std::string> splitLines(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    lines.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

// ---- PermissionRequests ------------------------------------------------

template <typename Answer>
void PermissionRequests<Answer>::request(Handler handler, const std::function<void(Handler)>& hook,
                                         const std::optional<Answer>& preset) {
  ++count_;
  if (hook) {
    // The hook now owns the handler and chooses when and on which thread to answer. Nothing is
    // kept here, so a later `answer` finds no request from this call.
    hook(std::move(handler));
  } else if (preset) {
    asPlatformCallback(name_, [&] { handler(*preset); });
  } else {
    // There is room for one waiting handler: a second request left unanswered replaces the first,
    // though both are counted.
    kept_ = std::move(handler);
  }
}

template <typename Answer>
bool PermissionRequests<Answer>::answer(Answer value) {
  if (!kept_) return false;
  auto handler = std::move(kept_);
  // A moved-from std::function has an unspecified value, so only this assignment makes the next
  // `answer` return false. Clearing before the call also means the handler is already gone from
  // here while it runs.
  kept_ = nullptr;
  asPlatformCallback(name_, [&] { handler(value); });
  return true;
}

// The template's members are defined in this source file, so other files link against these two
// instantiations. A new Answer type needs its own line here.
template class PermissionRequests<AuthorizationStatus>;
template class PermissionRequests<bool>;

// ---- Journal -----------------------------------------------------------

void Journal::add(std::string entry) {
  // Checked before the entry is stored, so a forbidden call ends the process without being
  // recorded. Nothing is called out to while the mutex is held, so callers can add entries from
  // any thread.
  checkNotInCallback(entry);
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> Journal::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> Journal::entriesStartingWith(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> found;
  for (const auto& e : entries_) {
    // substr stops at the end of a short entry, which then compares unequal to a longer prefix. An
    // empty prefix matches every entry.
    if (std::string_view(e).substr(0, prefix.size()) == prefix) found.push_back(e);
  }
  return found;
}

// ---- FakeMainQueue -----------------------------------------------------

void FakeMainQueue::post(std::function<void()> work) {
  journal_.add("queue.post");
  std::lock_guard lock(mutex_);
  // Due at the current virtual time, so work posted by a running item still runs within the same
  // `runDue` or `advance`, after entries with an earlier sequence number.
  entries_.push_back(Entry{now_, nextSequence_++, std::move(work), nullptr});
}

void FakeMainQueue::postAfter(Duration delay, std::shared_ptr<WorkItem> item) {
  // The journal text drops any part of the delay below a millisecond; the due time uses the delay
  // unchanged.
  journal_.add(
      "queue.postAfter " +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) + "ms");
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{now_ + delay, nextSequence_++, nullptr, std::move(item)});
}

std::optional<PlatformError> FakeMainQueue::handleStopSignals(std::shared_ptr<WorkItem> item) {
  // Not journaled: taking the signals changes nothing a start-up order pins.
  if (!stopSignalError.empty()) return PlatformError{stopSignalError};
  std::lock_guard lock(mutex_);
  stopSignalItem_ = std::move(item);
  return std::nullopt;
}

bool FakeMainQueue::handlesStopSignals() const {
  std::lock_guard lock(mutex_);
  return stopSignalItem_ != nullptr;
}

bool FakeMainQueue::raiseStopSignal() {
  journal_.add("queue.stopSignal");
  std::lock_guard lock(mutex_);
  if (!stopSignalItem_) return false;
  // The item is shared, not moved out, so each further signal queues it again. If it has been
  // cancelled by the time it is due, `advance` skips it.
  entries_.push_back(Entry{now_, nextSequence_++, nullptr, stopSignalItem_});
  return true;
}

void FakeMainQueue::run() {
  if (onRun) return onRun();
  runDue();
}

MainQueue::Duration FakeMainQueue::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

// Removes one entry per call and releases the mutex before the caller runs it, so the work can
// post to this queue without deadlock.
std::optional<FakeMainQueue::Entry> FakeMainQueue::takeDue(Duration limit) {
  std::lock_guard lock(mutex_);
  auto earliest =
      std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        // Entries are stored in posting order, not due order. With due times 5, 2 and 2 ms and
        // sequences 0, 1 and 2, sequence 1 is taken first, then 2, then 0.
        return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
      });
  if (earliest == entries_.end() || earliest->due > limit) return std::nullopt;
  Entry entry = std::move(*earliest);
  entries_.erase(earliest);
  // Time moves to the item's due time before it runs, so what it posts is
  // measured from then.
  now_ = std::max(now_, entry.due);
  return entry;
}

std::size_t FakeMainQueue::runDue() { return advance(Duration::zero()); }

// The target is fixed before anything runs. From 0, advance(10ms) runs an item due at 4 ms; if
// that posts another after 3 ms, it runs at 7 ms in the same call, but one posted after 7 ms is
// due at 11 and stays queued. The clock ends at 10 ms.
std::size_t FakeMainQueue::advance(Duration delta) {
  const Duration target = now() + delta;
  std::size_t ran = 0;
  while (auto entry = takeDue(target)) {
    if (entry->work) {
      entry->work();
      // Cancellation is looked at only when an item comes due, so an earlier item in the same
      // advance can still cancel it. A cancelled entry leaves the queue without being counted.
      ++ran;
    } else if (!entry->item->isCancelled()) {
      entry->item->perform();
      ++ran;
    }
  }
  std::lock_guard lock(mutex_);
  now_ = target;
  return ran;
}

void FakeMainQueue::stall(Duration delta) {
  std::lock_guard lock(mutex_);
  // If the clock is stalled from 0 to 10 ms past an item due at 3, the next `runDue` runs it with
  // `now` still at 10, because takeDue never sets the clock back.
  now_ += delta;
}

std::size_t FakeMainQueue::pendingCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<MainQueue::Duration> FakeMainQueue::pendingDueTimes() const {
  std::lock_guard lock(mutex_);
  std::vector<Duration> times;
  for (const auto& e : entries_) {
    if (!e.item || !e.item->isCancelled()) times.push_back(e.due);
  }
  std::sort(times.begin(), times.end());
  return times;
}

// ---- FakeOutput, FakeProcess -------------------------------------------

void FakeOutput::writeLine(std::string_view line, bool supersedable) {
  for (const std::string_view bytes : {line, std::string_view("\n")}) {
    journal_.add("write:" + std::string(bytes));
    writes_.emplace_back(bytes);
  }
  supersedable_.push_back(supersedable);
}

std::vector<std::string> FakeOutput::lines() const {
  // Joined before splitting because each line spans two writes; splitting write by write would
  // turn every lone line feed into an extra empty line.
  std::string all;
  for (const auto& w : writes_) all += w;
  return splitLines(all);
}

void FakeProcess::exit(int status) {
  journal_.add("exit " + std::to_string(status));
  // Unlike a real exit this returns, so the caller's following code runs and repeated exits each
  // leave a status.
  exitStatuses_.push_back(status);
}

void FakeProcess::stopRequested() {
  journal_.add("process.stopRequested");
  ++stopRequests_;
}

// ---- speech ------------------------------------------------------------

void FakeRequest::setShouldReportPartialResults(bool value) {
  journal_.add("request.setShouldReportPartialResults " + boolWord(value));
  partialResults_ = value;
}

void FakeRequest::setRequiresOnDeviceRecognition(bool value) {
  journal_.add("request.setRequiresOnDeviceRecognition " + boolWord(value));
  onDevice_ = value;
}

void FakeRequest::append(const AudioBuffer& buffer) {
  // Not journaled: it runs on the audio thread, possibly thousands of times.
  const std::uint32_t frames = buffer.frameLength();
  std::lock_guard lock(mutex_);
  // The test and the counters share one mutex with `endAudio`, so a racing buffer lands wholly on
  // one side. Append 480 frames, end, append 480 more: one buffer and 480 frames kept, one buffer
  // after the end.
  if (endAudioCalls_ > 0) {
    ++afterEnd_;
  } else {
    ++appended_;
    framesAppended_ += frames;
  }
}

void FakeRequest::endAudio() {
  journal_.add("request.endAudio");
  std::lock_guard lock(mutex_);
  ++endAudioCalls_;
}

int FakeRequest::buffersAppended() const {
  std::lock_guard lock(mutex_);
  return appended_;
}

std::uint64_t FakeRequest::framesAppended() const {
  std::lock_guard lock(mutex_);
  return framesAppended_;
}

int FakeRequest::buffersAfterEnd() const {
  std::lock_guard lock(mutex_);
  return afterEnd_;
}

int FakeRequest::endAudioCalls() const {
  std::lock_guard lock(mutex_);
  return endAudioCalls_;
}

void FakeTask::cancel() {
  journal_.add("task.cancel");
  // Cancelling only counts. The handlers stay in place, so a test can still deliver a late result
  // or error afterwards.
  ++cancelCalls_;
}

void FakeTask::deliver(std::optional<RecognitionResult> result,
                       std::optional<RecognitionError> error) {
  asPlatformCallback("result", [&] { handler_(std::move(result), std::move(error)); });
}

void FakeTask::reportDecoded(AudioDuration total) {
  // The decoded-audio handler may be empty; then the report goes nowhere.
  if (!decoded_) return;
  asPlatformCallback("decoded-audio", [&] { decoded_(total); });
}

void FakeTask::deliverText(std::string text, bool isFinal) {
  deliver(RecognitionResult{std::move(text), isFinal}, std::nullopt);
}

void FakeTask::deliverError(std::string description) {
  deliver(std::nullopt, RecognitionError{std::move(description)});
}

bool FakeRecognizer::isAvailable() const {
  journal_.add("recognizer.isAvailable");
  return setup_.available;
}

bool FakeRecognizer::supportsOnDeviceRecognition() const {
  journal_.add("recognizer.supportsOnDeviceRecognition");
  return setup_.onDevice;
}

std::shared_ptr<RecognitionRequest> FakeRecognizer::makeRequest() {
  journal_.add("recognizer.makeRequest");
  auto request = std::make_shared<FakeRequest>(journal_);
  requests_.push_back(request);
  return request;
}

std::shared_ptr<RecognitionTask> FakeRecognizer::startTask(
    std::shared_ptr<RecognitionRequest> request, ResultHandler handler,
    DecodedAudioHandler decoded) {
  journal_.add("recognizer.startTask");
  auto task = std::make_shared<FakeTask>(journal_, std::move(request), std::move(handler),
                                         std::move(decoded));
  tasks_.push_back(task);
  // The task is stored first, so the hook can already find it through `tasks`. The hook runs
  // before `startTask` returns, so results it delivers at once arrive before the caller holds the
  // task.
  if (onTaskStarted) onTaskStarted(task);
  return task;
}

AuthorizationStatus FakeSpeech::authorizationStatus() {
  journal_.add("speech.authorizationStatus");
  // Answering a request does not change this value; a test that expects a new status afterwards
  // has to set it in the setup.
  return setup_.authorizationStatus;
}

void FakeSpeech::requestAuthorization(AuthorizationHandler handler) {
  journal_.add("speech.requestAuthorization");
  authorization_.request(std::move(handler), onAuthorizationRequested,
                         setup_.authorizationAnswer);
}

bool FakeSpeech::answerAuthorization(AuthorizationStatus status) {
  return authorization_.answer(status);
}

std::shared_ptr<SpeechRecognizer> FakeSpeech::makeRecognizer(std::string_view localeIdentifier) {
  journal_.add("speech.makeRecognizer " + std::string(localeIdentifier));
  localesAsked_.emplace_back(localeIdentifier);
  if (!setup_.recognizer) return nullptr;
  auto recognizer = std::make_shared<FakeRecognizer>(journal_, *setup_.recognizer);
  // The hook is copied, so changing it on FakeSpeech later affects only recognizers made after the
  // change.
  recognizer->onTaskStarted = onTaskStarted;
  recognizers_.push_back(recognizer);
  return recognizer;
}

// ---- audio -------------------------------------------------------------

AudioFormat FakeInputNode::outputFormat(int bus) {
  journal_.add("input.outputFormat " + std::to_string(bus));
  ++formatReads_;
  return setup_.microphoneFormat;
}

std::optional<PlatformError> FakeInputNode::formatError() const {
  const AudioFormat& format = setup_.microphoneFormat;
  // An error needs both an unusable format and a text: 0 Hz with a text reports it, 0 Hz without
  // one reports nothing, and 48000 Hz with one channel reports nothing even if a text is set.
  if (!setup_.formatError || (format.sampleRate > 0 && format.channelCount > 0)) {
    return std::nullopt;
  }
  return PlatformError{*setup_.formatError};
}

std::optional<PlatformError> FakeInputNode::installTap(int bus, std::uint32_t bufferSize,
                                                       const AudioFormat& format, TapBlock block) {
  journal_.add("input.installTap " + std::to_string(bus) + ' ' + std::to_string(bufferSize) + ' ' +
               formatWords(format));
  // A refused install shows in the journal but not in `tapInstalls`, and leaves any tap already
  // there in place.
  if (setup_.tapInstallError) return PlatformError{*setup_.tapInstallError};
  tapInstalls_.push_back(TapInstall{bus, bufferSize, format});
  // Block and format change under one lock, so a capture on another thread never pairs a new block
  // with an old format.
  std::lock_guard lock(tapMutex_);
  tap_ = std::move(block);
  tapFormat_ = format;
  return std::nullopt;
}

void FakeInputNode::removeTap(int bus) {
  journal_.add("input.removeTap " + std::to_string(bus));
  tapRemovals_.push_back(bus);
  // Waits for a capture in progress, as a real engine does, so no block
  // runs once this returns.
  std::lock_guard lock(tapMutex_);
  if (tap_) retiredTaps_.push_back(std::move(tap_));
  tap_ = nullptr;
}

bool FakeInputNode::hasTap() const {
  std::lock_guard lock(tapMutex_);
  return static_cast<bool>(tap_);
}

int FakeInputNode::capture(int count, std::uint32_t frames) {
  // Held for the whole run of buffers, so a tap block must not install, remove or query the tap on
  // this node: the mutex is not recursive.
  std::lock_guard lock(tapMutex_);
  if (!tap_) return 0;
  const FakeAudioBuffer buffer(tapFormat_, frames);
  for (int i = 0; i < count; ++i) {
    // With 480 frames the positions are 0, 480, 960, starting from 0 again in each `capture` call.
    // The cast comes before the multiplication to keep it in 64 bits. The same buffer is passed
    // each time and is gone once `capture` returns.
    tap_(buffer, AudioTime{static_cast<std::int64_t>(i) * frames, 0});
  }
  return count;
}

void FakeEngine::prepare() {
  journal_.add("engine.prepare");
  ++prepareCalls_;
}

std::optional<PlatformError> FakeEngine::start() {
  journal_.add("engine.start");
  ++startCalls_;
  // A failed start is counted, but does not touch the running flag or use up one of
  // startsThatStopCapture.
  if (setup_.engineStartError) return PlatformError{*setup_.engineStartError};
  // Must be set before `stopCapture`, which does nothing on an engine that is not running. With
  // startsThatStopCapture at 2, two successful starts stop at once and still return success, and
  // the third keeps running; engines sharing the setup share the count.
  running_ = true;
  if (setup_.startsThatStopCapture > 0) {
    --setup_.startsThatStopCapture;
    stopCapture();
  }
  return std::nullopt;
}

void FakeEngine::stop() {
  journal_.add("engine.stop");
  ++stopCalls_;
  running_ = false;
}

void FakeEngine::setCaptureStoppedHandler(CaptureStoppedHandler handler) {
  const std::lock_guard lock(handlerMutex_);
  captureStopped_ = std::move(handler);
}

bool FakeEngine::stopCapture() {
  // Only a running engine stops by itself, and only once.
  if (!running_.exchange(false)) return false;
  journal_.add("engine.captureStopped");
  CaptureStoppedHandler handler;
  {
    // The handler is copied under the lock and called outside it, so setting a new handler
    // meanwhile cannot deadlock. One replaced at that moment may still get this call.
    const std::lock_guard lock(handlerMutex_);
    handler = captureStopped_;
  }
  if (handler) asPlatformCallback("capture stopped", [&] { handler(); });
  return true;
}

namespace {

// What the session owns; the record stays with the fake.
class EngineHandle final : public AudioEngine {
 public:
  // Ownership is shared with FakeAudio. Destroying the handle does not stop the engine or remove
  // its tap; the owner has to do that explicitly.
  explicit EngineHandle(std::shared_ptr<FakeEngine> engine) : engine_(std::move(engine)) {}
  AudioInputNode& inputNode() override { return engine_->inputNode(); }
  void prepare() override { engine_->prepare(); }
  std::optional<PlatformError> start() override { return engine_->start(); }
  bool isRunning() const override { return engine_->isRunning(); }
  void stop() override { engine_->stop(); }
  void setCaptureStoppedHandler(CaptureStoppedHandler handler) override {
    engine_->setCaptureStoppedHandler(std::move(handler));
  }

 private:
  std::shared_ptr<FakeEngine> engine_;
};

}  // namespace

std::unique_ptr<AudioEngine> FakeAudio::makeEngine() {
  journal_.add("audio.makeEngine");
  auto engine = std::make_shared<FakeEngine>(journal_, setup_);
  engines_.push_back(engine);
  return std::make_unique<EngineHandle>(engine);
}

MicrophoneAccess FakeAudio::microphoneAccess() {
  journal_.add("audio.microphoneAccess");
  return setup_.microphoneAccess;
}

void FakeAudio::requestMicrophoneAccess(MicrophoneAccessHandler handler) {
  journal_.add("audio.requestMicrophoneAccess");
  microphone_.request(std::move(handler), onMicrophoneAccessRequested, setup_.microphoneAnswer);
}

bool FakeAudio::answerMicrophoneAccess(bool granted) { return microphone_.answer(granted); }

// ---- FakePlatform ------------------------------------------------------

FakeRecognizer* FakePlatform::recognizer() const {
  const auto& all = speech.recognizers();
  return all.empty() ? nullptr : all.back().get();
}

FakeRequest* FakePlatform::request() const {
  const FakeRecognizer* r = recognizer();
  // Looks only at the latest recognizer: once a second one is made, this is null until that one
  // makes a request, even if the first made several.
  return r && !r->requests().empty() ? r->requests().back().get() : nullptr;
}

FakeTask* FakePlatform::task() const {
  const FakeRecognizer* r = recognizer();
  return r && !r->tasks().empty() ? r->tasks().back().get() : nullptr;
}

FakeEngine* FakePlatform::engine() const {
  // The list is read without a lock, so a caller on another thread must keep `makeEngine` from
  // running meanwhile. The pointer is not owning and stays valid while the platform lives.
  const auto& all = audio.engines();
  return all.empty() ? nullptr : all.back().get();
}

}  // namespace voice_input::fake
