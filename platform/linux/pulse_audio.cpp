#include "platform/linux/pulse_audio.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/linux/frame_assembler.h"
#include "platform/linux/pulse_library.h"
#include "platform/os.h"

namespace voice_input::linux_backend {
namespace {

// Points stdio's stderr at /dev/null, once. Descriptor 2 itself stays, so
// sanitizer reports still reach it. glibc lets the stream be replaced.
void muteStdioErrors() {
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(__GLIBC__)
    if (std::FILE* sink = std::fopen("/dev/null", "w")) stderr = sink;
#endif
  });
}

constexpr int kBus = 0;
constexpr const char* kClientName = "voice-input";
// The fragment asked for when no tap says otherwise: what the session's tap
// asks for.
constexpr std::uint32_t kDefaultFragmentFrames = 1024;

std::uint64_t monotonicNanoseconds() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// The engine is its own input node: one microphone, one record stream.
//
// The main thread makes every call; the mainloop's thread runs the callbacks,
// always with the mainloop's lock held. So whatever a callback touches (the
// context, the stream, the tap, the format, the assembler) changes only under
// that lock; `running_` alone is read without it.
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
    Lock lock(*this);
    captureStopped_ = std::move(handler);
  }

  AudioFormat outputFormat(int bus) override;
  std::optional<PlatformError> installTap(int bus, std::uint32_t bufferSize,
                                          const AudioFormat& format, TapBlock block) override;
  void removeTap(int bus) override;

 private:
  // Holds the mainloop's lock for a scope; a no-op before the mainloop exists.
  class Lock {
   public:
    explicit Lock(const PulseEngine& engine) : engine_(engine) {
      if (engine_.loop_ != nullptr) engine_.pa_->pa_threaded_mainloop_lock(engine_.loop_);
    }
    ~Lock() {
      if (engine_.loop_ != nullptr) engine_.pa_->pa_threaded_mainloop_unlock(engine_.loop_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    const PulseEngine& engine_;
  };

  bool loadLibrary();
  bool contextReady() const;
  PlatformError contextError() const;
  // A fresh connection, waited for; false when there is none to be had.
  // Starts the mainloop the first time, and takes its lock for the caller's
  // `Lock`, which found none to take. REQUIRES: the lock; no context.
  bool connect();
  // REQUIRES: the lock (the mainloop's lock is recursive, but waiting on it
  // releases one level only, so nothing here nests it).
  void disconnect();
  // Reads the default source's name and sample format; false when the server
  // names none or does not answer. REQUIRES: the lock; a ready context.
  bool readDefaultSource();
  // Waits for `operation` to finish, then releases it. REQUIRES: the lock.
  void finish(pa_operation* operation);
  // REQUIRES: the lock.
  void closeStream();
  void deliver(pa_stream* stream);

  // Wakes the main thread from `pa_threaded_mainloop_wait`.
  static void wake(void* engine) {
    auto& self = *static_cast<PulseEngine*>(engine);
    self.pa_->pa_threaded_mainloop_signal(self.loop_, 0);
  }
  static void onContextState(pa_context*, void* engine) { wake(engine); }
  static void onStreamState(pa_stream* stream, void* engine);
  static void onReadable(pa_stream* stream, std::size_t, void* engine) {
    static_cast<PulseEngine*>(engine)->deliver(stream);
  }

  const PulseOptions options_;
  const PulseLibrary* pa_ = nullptr;
  std::string loadError_;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  // The source the format was read from, recorded by `start`.
  std::string sourceName_;
  pa_sample_spec sourceFormat_{};
  pa_channel_map channelMap_{};
  pa_stream* stream_ = nullptr;
  TapBlock tap_;
  CaptureStoppedHandler captureStopped_;
  std::uint32_t tapFrames_ = kDefaultFragmentFrames;
  FrameAssembler assembler_{sizeof(float)};
  std::int64_t sampleTime_ = 0;
  std::atomic<bool> running_{false};
};

PulseEngine::~PulseEngine() {
  if (loop_ == nullptr) return;
  {
    Lock lock(*this);
    disconnect();
  }
  // Joins the mainloop's thread, which only ever waits in poll or runs the
  // short callbacks above.
  pa_->pa_threaded_mainloop_stop(loop_);
  pa_->pa_threaded_mainloop_free(loop_);
}

bool PulseEngine::loadLibrary() {
  if (options_.muteLibraryMessages) muteStdioErrors();
  if (pa_ == nullptr) pa_ = PulseLibrary::open(options_.library, &loadError_);
  return pa_ != nullptr;
}

bool PulseEngine::contextReady() const {
  return context_ != nullptr && pa_->pa_context_get_state(context_) == PA_CONTEXT_READY;
}

PlatformError PulseEngine::contextError() const {
  const int error =
      context_ != nullptr ? pa_->pa_context_errno(context_) : PA_ERR_CONNECTIONREFUSED;
  return PlatformError{pa_->pa_strerror(error != 0 ? error : PA_ERR_UNKNOWN)};
}

bool PulseEngine::connect() {
  if (loop_ == nullptr) {
    loop_ = pa_->pa_threaded_mainloop_new();
    if (loop_ == nullptr) return false;
    pa_->pa_threaded_mainloop_set_name(loop_, "voice-input-audio");
    if (pa_->pa_threaded_mainloop_start(loop_) < 0) {
      pa_->pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
      return false;
    }
    pa_->pa_threaded_mainloop_lock(loop_);
  }
  context_ = pa_->pa_context_new(pa_->pa_threaded_mainloop_get_api(loop_), kClientName);
  if (context_ == nullptr) return false;
  pa_->pa_context_set_state_callback(context_, &PulseEngine::onContextState, this);
  // Never spawn a daemon: no server means no microphone.
  const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
  if (pa_->pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  // libpulse bounds every step of the handshake with its own reply timeout.
  for (;;) {
    const pa_context_state_t state = pa_->pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return true;
    if (!PA_CONTEXT_IS_GOOD(state)) return false;
    pa_->pa_threaded_mainloop_wait(loop_);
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

void PulseEngine::finish(pa_operation* operation) {
  if (operation == nullptr) return;
  // A context that fails cancels its operations, and its state callback
  // wakes this wait.
  while (pa_->pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    pa_->pa_threaded_mainloop_wait(loop_);
  }
  pa_->pa_operation_unref(operation);
}

bool PulseEngine::readDefaultSource() {
  struct Answer {
    PulseEngine* engine = nullptr;
    std::optional<std::string> name;
    std::optional<std::pair<pa_sample_spec, pa_channel_map>> source;
  } answer{this, std::nullopt, std::nullopt};

  finish(pa_->pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto& a = *static_cast<Answer*>(data);
        if (info != nullptr && info->default_source_name != nullptr) {
          a.name = info->default_source_name;
        }
        wake(a.engine);
      },
      &answer));
  if (!answer.name || answer.name->empty()) return false;

  finish(pa_->pa_context_get_source_info_by_name(
      context_, answer.name->c_str(),
      [](pa_context*, const pa_source_info* info, int, void* data) {
        auto& a = *static_cast<Answer*>(data);
        // Called once per source, then once with none to end the list.
        if (info != nullptr) a.source.emplace(info->sample_spec, info->channel_map);
        wake(a.engine);
      },
      &answer));
  if (!answer.source || answer.source->first.rate == 0 || answer.source->first.channels == 0) {
    return false;
  }
  sourceName_ = *answer.name;
  sourceFormat_ = answer.source->first;
  channelMap_ = answer.source->second;
  return true;
}

AudioFormat PulseEngine::outputFormat(int bus) {
  if (bus != kBus || !loadLibrary()) return {};
  Lock lock(*this);
  // Each reading asks the server anew; a connection that failed since the
  // last one is replaced.
  if (!contextReady()) {
    disconnect();
    if (!connect()) return {};
  }
  sourceName_.clear();
  if (!readDefaultSource()) return {};
  return AudioFormat{static_cast<double>(sourceFormat_.rate), sourceFormat_.channels};
}

std::optional<PlatformError> PulseEngine::installTap(int bus, std::uint32_t bufferSize,
                                                     const AudioFormat&, TapBlock block) {
  if (bus != kBus) return PlatformError{"no input bus " + std::to_string(bus)};
  Lock lock(*this);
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
    Lock lock(*this);
    removed = std::move(tap_);
    tap_ = nullptr;
  }
  // Whatever the block holds is released outside the lock.
}

std::optional<PlatformError> PulseEngine::start() {
  if (isRunning()) return std::nullopt;
  if (!loadLibrary()) return PlatformError{loadError_};
  Lock lock(*this);
  // A connection made for the format is kept: if its server went away since,
  // that is the error, rather than a new server's different source.
  if (context_ == nullptr && !connect()) return contextError();
  if (!contextReady()) return contextError();
  if (sourceName_.empty() && !readDefaultSource()) {
    if (!contextReady()) return contextError();
    return PlatformError{"the sound server has no default source"};
  }

  pa_sample_spec streamFormat = sourceFormat_;
  // What the tap sees is exactly the reported format: the source's rate and
  // channels, as floats, so the server converts the sample type only.
  streamFormat.format = PA_SAMPLE_FLOAT32NE;
  closeStream();
  stream_ = pa_->pa_stream_new(context_, kClientName, &streamFormat, &channelMap_);
  if (stream_ == nullptr) return contextError();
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
    PlatformError error = contextError();
    closeStream();
    return error;
  }
  for (;;) {
    const pa_stream_state_t state = pa_->pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      PlatformError error = contextError();
      closeStream();
      return error;
    }
    pa_->pa_threaded_mainloop_wait(loop_);
  }
  running_.store(true, std::memory_order_release);
  return std::nullopt;
}

void PulseEngine::stop() {
  if (loop_ == nullptr) return;
  Lock lock(*this);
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
  const std::size_t frameBytes = std::size_t{sourceFormat_.channels} * sizeof(float);
  const std::uint64_t hostTime = monotonicNanoseconds();
  const AudioFormat format{static_cast<double>(sourceFormat_.rate), sourceFormat_.channels};
  const auto toTap = [&](const void* data, std::uint32_t frameLength) {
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

namespace voice_input::os {

std::unique_ptr<Audio> makeAudio() {
  linux_backend::PulseOptions options;
  options.muteLibraryMessages = true;
  return linux_backend::makeAudio(std::move(options));
}

}  // namespace voice_input::os

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VOICE_INPUT_THREAD_SANITIZER
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(VOICE_INPUT_THREAD_SANITIZER)
// libpulse is not built with ThreadSanitizer. It makes some mutexes on first
// use and hands them to its other threads through its own atomics, which TSan
// cannot see, so the first lock on another thread reads as a race inside
// pa_mutex_lock. Linked into every program that can load libpulse, tests and
// their children alike.
extern "C" const char* __tsan_default_suppressions() { return "race:pa_mutex_lock\n"; }
#endif
