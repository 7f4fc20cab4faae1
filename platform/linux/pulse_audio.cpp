#include "platform/linux/pulse_audio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/linux/frame_assembler.h"
#include "platform/linux/pulse_library.h"
#include "platform/linux/pulse_server_probe.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace voice_input::linux_backend {
namespace {

constexpr int kBus = 0;
constexpr const char* kClientName = "voice-input";
// The fragment asked for when no tap says otherwise: what the session's tap
// asks for.
constexpr std::uint32_t kDefaultFragmentFrames = 1024;

using Clock = std::chrono::steady_clock;

std::uint64_t monotonicNanoseconds() {
  const auto now = Clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// What a wait on the server was for, which a timeout names.
constexpr const char* kStepThread = "starting the audio thread";
constexpr const char* kStepConfiguration = "reading the client configuration";
constexpr const char* kStepConnection = "connecting to the sound server";
constexpr const char* kStepSource = "asking for the default source";
constexpr const char* kStepStream = "starting the record stream";

// One attempt at a connection, made on the mainloop's thread: libpulse reads
// its client configuration (and its includes, and X11's) inside
// pa_context_new, and the cookie once the socket is connected, and either may
// block for good (a FIFO, /dev/zero). The main thread waits for the attempt
// on its own clock. One it gave up on is never freed, nor is its loop: the
// loop's thread may still be inside it, holding the loop's lock, and may come
// back to it at any time, during the exit too. So it holds a copy of the
// functions it calls, and stays reachable from `abandoned`.
struct ConnectionAttempt {
  ConnectionAttempt(const PulseLibrary& library, std::string serverName)
      : pa(library), server(std::move(serverName)) {}

  const PulseLibrary pa;
  const std::string server;  // empty: the user's own
  Mutex mutex;
  CondVar changed;
  pa_context* context GUARDED_BY(mutex) = nullptr;
  bool made GUARDED_BY(mutex) = false;     // pa_context_new returned
  bool settled GUARDED_BY(mutex) = false;  // ready, failed, or refused at once

  void settle() {
    const MutexLock lock(mutex);
    settled = true;
    changed.notifyAll();
  }

  // On the mainloop's thread, with its lock held.
  static void begin(pa_mainloop_api* api, void* data) {
    auto& self = *static_cast<ConnectionAttempt*>(data);
    pa_context* context = self.pa.pa_context_new(api, kClientName);
    {
      const MutexLock lock(self.mutex);
      self.context = context;
      self.made = true;
    }
    if (context == nullptr) return self.settle();
    self.pa.pa_context_set_state_callback(context, &ConnectionAttempt::onState, &self);
    // Never spawn a daemon: no server means no microphone. A refusal fails
    // here already.
    if (self.pa.pa_context_connect(context, self.server.empty() ? nullptr : self.server.c_str(),
                                   PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      self.settle();
    }
  }
  static void onState(pa_context* context, void* data) {
    auto& self = *static_cast<ConnectionAttempt*>(data);
    const pa_context_state_t state = self.pa.pa_context_get_state(context);
    if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) self.settle();
  }

  // Keeps `attempt` for the life of the process; never destroyed, so it
  // outlives the exit's destructors too.
  static void abandon(std::unique_ptr<ConnectionAttempt> attempt) {
    ConnectionAttempt* kept = attempt.release();
    kept->nextAbandoned = abandoned.load(std::memory_order_relaxed);
    while (!abandoned.compare_exchange_weak(kept->nextAbandoned, kept,
                                            std::memory_order_release)) {
    }
  }
  ConnectionAttempt* nextAbandoned = nullptr;
  static inline std::atomic<ConnectionAttempt*> abandoned{nullptr};
};

// The engine is its own input node: one microphone, one record stream.
//
// The main thread makes every call; the mainloop's thread runs the callbacks,
// always with the mainloop's lock held. So whatever a callback touches (the
// context, the stream, the tap, the formats, the assembler) changes only
// under that lock, and is GUARDED_BY it; `running_` alone is read without
// it. The rest is the main thread's alone.
//
// Every wait on the server is bounded: each public call that may talk to it
// sets a deadline, `serverTimeout` away. Making the connection is waited for
// on the main thread's clock (ConnectionAttempt); once connected, each wait
// on the mainloop arms a timer of the loop's own for it. A loop whose thread
// is lost to a wait is left to it (`loop_` is then null again), and the
// next call starts another.
class PulseEngine final : public AudioEngine, public AudioInputNode {
 public:
  explicit PulseEngine(PulseOptions options) : options_(std::move(options)) {}
  ~PulseEngine() override;
  PulseEngine(const PulseEngine&) = delete;
  PulseEngine& operator=(const PulseEngine&) = delete;

  AudioInputNode& inputNode() override { return *this; }
  // Nothing to get ready: the connection is made when the format is read.
  void prepare() override {}
  std::optional<PlatformError> start() override;
  bool isRunning() const override { return running_.load(std::memory_order_acquire); }
  void stop() override;
  void setCaptureStoppedHandler(CaptureStoppedHandler handler) override {
    const Lock lock(*this);
    captureStopped_ = std::move(handler);
  }

  AudioFormat outputFormat(int bus) override;
  std::optional<PlatformError> formatError() const override { return formatError_; }
  std::optional<PlatformError> installTap(int bus, std::uint32_t bufferSize,
                                          const AudioFormat& format, TapBlock block) override;
  void removeTap(int bus) override;

 private:
  // The mainloop's lock, as the thread-safety analysis sees it. Taking it is
  // a no-op before the mainloop exists: there is no other thread then.
  class CAPABILITY("mutex") MainloopLock {
   public:
    explicit MainloopLock(const PulseEngine& engine) : engine_(engine) {}
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

    void lock() const ACQUIRE() {
      if (engine_.loop_ != nullptr) engine_.pa_->pa_threaded_mainloop_lock(engine_.loop_);
    }
    void unlock() const RELEASE() {
      if (engine_.loop_ != nullptr) engine_.pa_->pa_threaded_mainloop_unlock(engine_.loop_);
    }
    // For the callbacks, which libpulse runs with the lock held.
    void assertHeld() const ASSERT_CAPABILITY(this) {}
    // Until the mainloop's thread signals; the lock is let go meanwhile.
    void wait() const REQUIRES(this) { engine_.pa_->pa_threaded_mainloop_wait(engine_.loop_); }

   private:
    const PulseEngine& engine_;
  };

  // Holds the mainloop's lock for a scope.
  class SCOPED_CAPABILITY Lock {
   public:
    explicit Lock(const PulseEngine& engine) ACQUIRE(engine.mainloop_)
        : mainloop_(engine.mainloop_) {
      mainloop_.lock();
    }
    ~Lock() RELEASE() { mainloop_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    const MainloopLock& mainloop_;
  };

  bool loadLibrary();
  // Starts the clock of a call that may wait on the server.
  void beginWaiting();
  bool contextReady() const REQUIRES(mainloop_);
  // Why the last wait on the server failed: its timeout, or the context's
  // error.
  PlatformError serverError() const REQUIRES(mainloop_);
  // A new mainloop whose thread is seen to run, locked: the caller's lock,
  // which had none to take, is then a real one. False when there is none to
  // be had. REQUIRES: no mainloop.
  bool startLoop() REQUIRES(mainloop_);
  // Whether `loop`'s thread runs a callback of ours by the deadline.
  bool loopAnswers(pa_threaded_mainloop* loop);
  // A fresh connection, waited for; false when there is none to be had. A
  // busy server is tried again (pulse_server_probe.h). Starts the mainloop
  // the first time (startLoop). A connection that timed out is closed.
  // REQUIRES: no context.
  bool connect() REQUIRES(mainloop_);
  // The mainloop's lock is recursive, but waiting on it releases one level
  // only, so nothing here nests it.
  void disconnect() REQUIRES(mainloop_);
  // Makes a context on the loop's thread and waits for it to be ready or to
  // fail, on this thread's clock; then it is `context_`. False at the
  // deadline, and the loop is then given up. REQUIRES: no context.
  bool attemptConnection() REQUIRES(mainloop_);
  // Waits on the mainloop until `done` holds, or until the deadline: false
  // then, and `timedOut_` is set, naming `step`. REQUIRES: a context.
  template <typename Done>
  bool waitUntil(const char* step, Done done) REQUIRES(mainloop_);
  // Reads the default source's name and sample format; false when the server
  // names none or does not answer. REQUIRES: a ready context.
  bool readDefaultSource() REQUIRES(mainloop_);
  // Waits for `operation` to finish, then releases it; false when it did not
  // by the deadline, and will then never call back.
  bool finish(const char* step, pa_operation* operation) REQUIRES(mainloop_);
  void closeStream() REQUIRES(mainloop_);
  void deliver(pa_stream* stream) REQUIRES(mainloop_);

  // Wakes the main thread from `pa_threaded_mainloop_wait`.
  static void wake(void* engine) {
    auto& self = *static_cast<PulseEngine*>(engine);
    self.pa_->pa_threaded_mainloop_signal(self.loop_, 0);
  }
  static void onContextState(pa_context*, void* engine) { wake(engine); }
  static void onStreamState(pa_stream* stream, void* engine);
  static void onReadable(pa_stream* stream, std::size_t, void* engine) {
    auto& self = *static_cast<PulseEngine*>(engine);
    self.mainloop_.assertHeld();
    self.deliver(stream);
  }

  const PulseOptions options_;
  const PulseLibrary* pa_ = nullptr;
  std::string loadError_;

  // Set before the first callback is registered, and read by them.
  pa_threaded_mainloop* loop_ = nullptr;
  const MainloopLock mainloop_{*this};
  pa_context* context_ GUARDED_BY(mainloop_) = nullptr;
  // The current call's: when it stops waiting on the server, and whether it
  // did so.
  Clock::time_point deadline_;
  bool timedOut_ = false;
  const char* timedOutStep_ = nullptr;
  // Why the last format reading found none: a server that did not answer in
  // time, at its step.
  std::optional<PlatformError> formatError_;
  // The source the format was read from, recorded by `start`.
  std::string sourceName_ GUARDED_BY(mainloop_);
  pa_sample_spec sourceFormat_ GUARDED_BY(mainloop_){};
  pa_channel_map channelMap_ GUARDED_BY(mainloop_){};
  pa_stream* stream_ GUARDED_BY(mainloop_) = nullptr;
  // The running stream's own format, which its buffers carry: a format read
  // since may be another source's.
  pa_sample_spec streamFormat_ GUARDED_BY(mainloop_){};
  TapBlock tap_ GUARDED_BY(mainloop_);
  CaptureStoppedHandler captureStopped_ GUARDED_BY(mainloop_);
  std::uint32_t tapFrames_ GUARDED_BY(mainloop_) = kDefaultFragmentFrames;
  FrameAssembler assembler_ GUARDED_BY(mainloop_){sizeof(float)};
  std::int64_t sampleTime_ GUARDED_BY(mainloop_) = 0;
  std::atomic<bool> running_{false};
};

PulseEngine::~PulseEngine() {
  if (loop_ == nullptr) return;
  {
    const Lock lock(*this);
    disconnect();
  }
  // Joins the mainloop's thread, which only ever waits in poll or runs the
  // short callbacks above.
  pa_->pa_threaded_mainloop_stop(loop_);
  pa_->pa_threaded_mainloop_free(loop_);
}

bool PulseEngine::loadLibrary() {
  if (pa_ == nullptr) pa_ = PulseLibrary::open(options_.library, &loadError_);
  return pa_ != nullptr;
}

void PulseEngine::beginWaiting() {
  deadline_ = Clock::now() + options_.serverTimeout;
  timedOut_ = false;
  timedOutStep_ = nullptr;
}

bool PulseEngine::contextReady() const {
  return context_ != nullptr && pa_->pa_context_get_state(context_) == PA_CONTEXT_READY;
}

PlatformError PulseEngine::serverError() const {
  if (timedOut_) {
    std::string message = pa_->pa_strerror(PA_ERR_TIMEOUT);
    if (timedOutStep_ != nullptr) message += std::string(" (") + timedOutStep_ + ")";
    return PlatformError{std::move(message)};
  }
  const int error =
      context_ != nullptr ? pa_->pa_context_errno(context_) : PA_ERR_CONNECTIONREFUSED;
  return PlatformError{pa_->pa_strerror(error != 0 ? error : PA_ERR_UNKNOWN)};
}

bool PulseEngine::startLoop() {
  pa_threaded_mainloop* loop = pa_->pa_threaded_mainloop_new();
  if (loop == nullptr) return false;
  pa_->pa_threaded_mainloop_set_name(loop, "voice-input-audio");
  if (pa_->pa_threaded_mainloop_start(loop) < 0) {
    pa_->pa_threaded_mainloop_free(loop);
    return false;
  }
  // libpulse takes pthread_create's error number for success (it checks for
  // a negative result), so a loop may have no thread at all: every wait on
  // it would last for ever, and stopping or freeing it would join a thread
  // that does not exist. Such a loop is left as it is, never touched again.
  if (!loopAnswers(loop)) {
    timedOut_ = true;
    timedOutStep_ = kStepThread;
    return false;
  }
  loop_ = loop;
  pa_->pa_threaded_mainloop_lock(loop_);
  return true;
}

bool PulseEngine::loopAnswers(pa_threaded_mainloop* loop) {
  struct Answer {
    Mutex mutex;
    CondVar answered;
    bool ran GUARDED_BY(mutex) = false;
  };
  const auto answer = std::make_shared<Answer>();
  // The callback holds a reference of its own: it may come after this wait
  // has given up on it.
  auto* held = new std::shared_ptr<Answer>(answer);
  pa_->pa_threaded_mainloop_lock(loop);
  pa_->pa_mainloop_api_once(
      pa_->pa_threaded_mainloop_get_api(loop),
      [](pa_mainloop_api*, void* data) {
        const std::unique_ptr<std::shared_ptr<Answer>> mine(
            static_cast<std::shared_ptr<Answer>*>(data));
        const MutexLock lock((*mine)->mutex);
        (*mine)->ran = true;
        (*mine)->answered.notifyAll();
      },
      held);
  pa_->pa_threaded_mainloop_unlock(loop);
  MutexLock lock(answer->mutex);
  while (!answer->ran) {
    if (!answer->answered.waitUntil(lock, deadline_)) return answer->ran;
  }
  return true;
}

bool PulseEngine::attemptConnection() {
  auto attempt = std::make_unique<ConnectionAttempt>(*pa_, options_.server);
  pa_->pa_mainloop_api_once(pa_->pa_threaded_mainloop_get_api(loop_), &ConnectionAttempt::begin,
                            attempt.get());
  bool settled = false;
  bool made = false;
  // The loop's thread takes the lock for every callback.
  mainloop_.unlock();
  {
    MutexLock lock(attempt->mutex);
    while (!attempt->settled && attempt->changed.waitUntil(lock, deadline_)) {
    }
    settled = attempt->settled;
    made = attempt->made;
  }
  if (!settled) {
    // The loop's thread may still be inside the attempt, or come back to it:
    // both are left to it, and the loop is never touched again.
    ConnectionAttempt::abandon(std::move(attempt));
    loop_ = nullptr;
    mainloop_.lock();
    timedOut_ = true;
    timedOutStep_ = made ? kStepConnection : kStepConfiguration;
    return false;
  }
  mainloop_.lock();
  // With the lock, the attempt's callbacks have returned; from here on the
  // engine's own one follows the context.
  pa_context* context = nullptr;
  {
    const MutexLock lock(attempt->mutex);
    context = attempt->context;
  }
  if (context != nullptr) {
    pa_->pa_context_set_state_callback(context, &PulseEngine::onContextState, this);
  }
  context_ = context;
  return true;
}

template <typename Done>
bool PulseEngine::waitUntil(const char* step, Done done) {
  if (done()) return true;
  struct Alarm {
    PulseEngine* engine = nullptr;
    bool rang = false;
  } alarm{this};
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      std::max(deadline_ - Clock::now(), Clock::duration::zero()));
  // On the loop's own monotonic clock.
  pa_time_event* timer = pa_->pa_context_rttime_new(
      context_, pa_->pa_rtclock_now() + static_cast<pa_usec_t>(left.count()),
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
        auto& a = *static_cast<Alarm*>(data);
        a.rang = true;
        wake(a.engine);
      },
      &alarm);
  // Without a timer the wait could not end at the deadline: it is not begun.
  while (timer != nullptr && !alarm.rang && !done()) mainloop_.wait();
  if (timer != nullptr) pa_->pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  if (done()) return true;
  timedOut_ = true;
  timedOutStep_ = step;
  return false;
}

bool PulseEngine::connect() {
  if (loop_ == nullptr && !startLoop()) return false;
  for (int attempt = 1;; ++attempt) {
    // A loop given up on holds whatever it was making.
    if (!attemptConnection()) return false;
    if (context_ == nullptr) return false;
    if (contextReady()) return true;
    // The context keeps its error for `serverError` when this is the end.
    const FailedConnection failure{pa_->pa_context_errno(context_),
                                   pa_->pa_context_get_server(context_), !options_.server.empty()};
    if (!retryConnection(failure, attempt, deadline_)) return false;
    disconnect();
    // Nothing of ours runs on the loop meanwhile.
    mainloop_.unlock();
    std::this_thread::sleep_for(kConnectRetryPause);
    mainloop_.lock();
  }
}

void PulseEngine::disconnect() {
  closeStream();
  if (context_ == nullptr) return;
  pa_->pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_->pa_context_disconnect(context_);
  pa_->pa_context_unref(context_);
  context_ = nullptr;
}

bool PulseEngine::finish(const char* step, pa_operation* operation) {
  if (operation == nullptr) return false;
  // A context that fails cancels its operations, and its state callback
  // wakes this wait.
  const bool finished = waitUntil(
      step, [&] { return pa_->pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
  // Its callback must not come later, to an answer that is gone.
  if (!finished) pa_->pa_operation_cancel(operation);
  pa_->pa_operation_unref(operation);
  return finished;
}

bool PulseEngine::readDefaultSource() {
  struct Answer {
    PulseEngine* engine = nullptr;
    std::optional<std::string> name;
    std::optional<std::pair<pa_sample_spec, pa_channel_map>> source;
  } answer{this, std::nullopt, std::nullopt};

  const bool named = finish(kStepSource, pa_->pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto& a = *static_cast<Answer*>(data);
        if (info != nullptr && info->default_source_name != nullptr) {
          a.name = info->default_source_name;
        }
        wake(a.engine);
      },
      &answer));
  if (!named || !answer.name || answer.name->empty()) return false;

  const bool described = finish(kStepSource, pa_->pa_context_get_source_info_by_name(
      context_, answer.name->c_str(),
      [](pa_context*, const pa_source_info* info, int, void* data) {
        auto& a = *static_cast<Answer*>(data);
        // Called once per source, then once with none to end the list.
        if (info != nullptr) a.source.emplace(info->sample_spec, info->channel_map);
        wake(a.engine);
      },
      &answer));
  if (!described || !answer.source || answer.source->first.rate == 0 ||
      answer.source->first.channels == 0) {
    return false;
  }
  sourceName_ = *answer.name;
  sourceFormat_ = answer.source->first;
  channelMap_ = answer.source->second;
  return true;
}

AudioFormat PulseEngine::outputFormat(int bus) {
  formatError_.reset();
  if (bus != kBus || !loadLibrary()) return {};
  const Lock lock(*this);
  beginWaiting();
  // No server, or one without a source, is no microphone; one that did not
  // answer in time is named, with the step it hung at.
  const auto none = [this]() REQUIRES(mainloop_) {
    if (timedOut_) formatError_ = serverError();
    return AudioFormat{};
  };
  // Each reading asks the server anew; a connection that failed since the
  // last one is replaced.
  if (!contextReady()) {
    disconnect();
    if (!connect()) return none();
  }
  sourceName_.clear();
  if (!readDefaultSource()) {
    // A server that stopped answering is not asked again; a running stream
    // is left to end by itself.
    if (timedOut_ && !isRunning()) disconnect();
    return none();
  }
  return AudioFormat{static_cast<double>(sourceFormat_.rate), sourceFormat_.channels};
}

std::optional<PlatformError> PulseEngine::installTap(int bus, std::uint32_t bufferSize,
                                                     const AudioFormat&, TapBlock block) {
  if (bus != kBus) return PlatformError{"no input bus " + std::to_string(bus)};
  const Lock lock(*this);
  if (tap_) return PlatformError{"a tap is already installed on bus 0"};
  tap_ = std::move(block);
  if (bufferSize > 0) tapFrames_ = bufferSize;
  return std::nullopt;
}

void PulseEngine::removeTap(int bus) {
  if (bus != kBus) return;
  TapBlock removed;
  {
    // Taken only between deliveries, so once this returns no block runs.
    const Lock lock(*this);
    removed = std::move(tap_);
    tap_ = nullptr;
  }
  // Whatever the block holds is released outside the lock.
}

std::optional<PlatformError> PulseEngine::start() {
  if (isRunning()) return std::nullopt;
  if (!loadLibrary()) return PlatformError{loadError_};
  const Lock lock(*this);
  beginWaiting();
  // Ends a start that failed: the error, and no connection to a server that
  // stopped answering.
  const auto fail = [this]() REQUIRES(mainloop_) {
    PlatformError error = serverError();
    if (timedOut_) {
      disconnect();
    } else {
      closeStream();
    }
    return error;
  };
  // A connection made for the format is kept: if its server went away since,
  // that is the error, rather than a new server's different source.
  if (context_ == nullptr && !connect()) return fail();
  if (!contextReady()) return fail();
  if (sourceName_.empty() && !readDefaultSource()) {
    if (timedOut_ || !contextReady()) return fail();
    return PlatformError{"the sound server has no default source"};
  }

  pa_sample_spec streamFormat = sourceFormat_;
  // What the tap sees is exactly the reported format: the source's rate and
  // channels, as floats, so the server converts the sample type only.
  streamFormat.format = PA_SAMPLE_FLOAT32NE;
  closeStream();
  stream_ = pa_->pa_stream_new(context_, kClientName, &streamFormat, &channelMap_);
  if (stream_ == nullptr) return fail();
  streamFormat_ = streamFormat;
  pa_->pa_stream_set_state_callback(stream_, &PulseEngine::onStreamState, this);
  pa_->pa_stream_set_read_callback(stream_, &PulseEngine::onReadable, this);
  const std::size_t frameBytes = std::size_t{streamFormat.channels} * sizeof(float);
  assembler_ = FrameAssembler(frameBytes);
  sampleTime_ = 0;
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(tapFrames_ * frameBytes);
  // Asks the source itself for a latency of one fragment, so a microphone
  // delivers every `tapFrames_` frames or so rather than in the server's
  // default bursts of seconds.
  if (pa_->pa_stream_connect_record(stream_, sourceName_.c_str(), &attributes,
                                    PA_STREAM_ADJUST_LATENCY) < 0) {
    return fail();
  }
  if (!waitUntil(kStepStream, [this]() REQUIRES(mainloop_) {
        const pa_stream_state_t state = pa_->pa_stream_get_state(stream_);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      }) ||
      pa_->pa_stream_get_state(stream_) != PA_STREAM_READY) {
    return fail();
  }
  running_.store(true, std::memory_order_release);
  return std::nullopt;
}

void PulseEngine::stop() {
  if (loop_ == nullptr) return;
  const Lock lock(*this);
  closeStream();
}

void PulseEngine::closeStream() {
  running_.store(false, std::memory_order_release);
  if (stream_ == nullptr) return;
  pa_->pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_->pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_->pa_stream_disconnect(stream_);
  pa_->pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseEngine::onStreamState(pa_stream* stream, void* engine) {
  auto& self = *static_cast<PulseEngine*>(engine);
  self.mainloop_.assertHeld();
  // A stream that fails while capturing (the server went away, the stream
  // was killed) no longer runs, and no buffer comes again. Our own stop
  // clears this callback first, so it never reports that.
  if (!PA_STREAM_IS_GOOD(self.pa_->pa_stream_get_state(stream)) &&
      self.running_.exchange(false, std::memory_order_acq_rel) && self.captureStopped_) {
    self.captureStopped_();
  }
  wake(engine);
}

void PulseEngine::deliver(pa_stream* stream) {
  const std::size_t frameBytes = std::size_t{streamFormat_.channels} * sizeof(float);
  const std::uint64_t hostTime = monotonicNanoseconds();
  const AudioFormat format{static_cast<double>(streamFormat_.rate), streamFormat_.channels};
  // Runs within this call, under the lock; the analysis checks a lambda on
  // its own.
  const auto toTap = [&](const void* data, std::uint32_t frameLength) {
    mainloop_.assertHeld();
    const void* const planes[] = {data};
    const AudioTime when{sampleTime_, hostTime};
    sampleTime_ += frameLength;
    if (!tap_) return;
    const BorrowedAudioBuffer buffer(
        PcmView{format, SampleType::kFloat32, true, frameLength, std::span(planes)});
    tap_(buffer, when);
  };
  // Everything readable now, chunk by chunk; a chunk may be a hole (no data),
  // and may end inside a frame.
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_->pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
    if (data != nullptr) {
      assembler_.push(data, bytes, toTap);
    } else {
      assembler_.dropPartialFrame();
      sampleTime_ += static_cast<std::int64_t>(bytes / frameBytes);
    }
    pa_->pa_stream_drop(stream);
  }
}

class PulseAudio final : public Audio {
 public:
  explicit PulseAudio(PulseOptions options) : options_(std::move(options)) {}
  std::unique_ptr<AudioEngine> makeEngine() override {
    return std::make_unique<PulseEngine>(options_);
  }
  // Linux asks no one for the microphone.
  MicrophoneAccess microphoneAccess() override { return MicrophoneAccess::kAuthorized; }
  void requestMicrophoneAccess(MicrophoneAccessHandler handler) override { handler(true); }

 private:
  PulseOptions options_;
};

}  // namespace

std::unique_ptr<Audio> makeAudio(PulseOptions options) {
  return std::make_unique<PulseAudio>(std::move(options));
}

}  // namespace voice_input::linux_backend
