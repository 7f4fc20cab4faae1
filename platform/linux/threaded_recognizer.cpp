#include "platform/linux/threaded_recognizer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/audio_feed.h"
#include "platform/linux/fatal_trap.h"
#include "platform/linux/soxr_resampler.h"
#include "platform/mutex.h"
#include "platform/pcm/mix_down.h"
#include "platform/thread_annotations.h"

namespace voice_input::linux_backend {
namespace {

class ThreadedRequest final : public RecognitionRequest {
 public:
  explicit ThreadedRequest(std::chrono::milliseconds capacity)
      : feed_(std::make_shared<Feed>(capacity)) {}

  void setShouldReportPartialResults(bool value) override {
    feed_->reportsPartialResults.store(value);
  }
  // Always on the device.
  void setRequiresOnDeviceRecognition(bool) override {}

  // Calls never overlap (the engine's thread): `spare_` is the caller's.
  void append(const AudioBuffer& buffer) override {
    const PcmView view = buffer.pcm();
    if (view.frameLength == 0 || !pcm::describesItsSamples(view)) return;
    const std::size_t frames = view.frameLength;
    if (spare_.storage.size() < frames) {
      // To the largest buffer seen: each storage grows once for each new
      // largest size, and never in the steady state.
      largest_ = std::max(largest_, frames);
      spare_.storage = std::vector<float>(largest_);
    }
    pcm::mixDownInto(view, spare_.storage.data());
    spare_.rate = view.format.sampleRate;
    spare_.frames = frames;
    spare_.nanoseconds = static_cast<std::int64_t>(
        std::min(static_cast<double>(frames) * 1e9 / view.format.sampleRate, kLongestChunk));
    feed_->push(spare_);
  }

  void endAudio() override { feed_->end(); }

  // The feed for the one task this request may serve; none the second time.
  std::shared_ptr<Feed> claim() {
    if (claimed_.exchange(true)) return nullptr;
    return feed_;
  }

  std::uint64_t framesAccepted() const { return feed_->framesAccepted(); }

 private:
  // A day, in nanoseconds: the sum of what is queued cannot overflow at any
  // rate, and any chunk this long is kept alone.
  static constexpr double kLongestChunk = 86400e9;

  const std::shared_ptr<Feed> feed_;
  std::atomic<bool> claimed_{false};
  Chunk spare_;
  std::size_t largest_ = 0;
};

// A task's state and its decoding loop. The decoding thread shares it with
// the task, so a task dropped on that thread can let the thread finish alone.
//
// Threading: `run` and `failFatally` on the decoding thread, which alone
// touches the members below `cancelled_`; `cancel` from any thread.
class Decoding {
 public:
  // Decodes what `feed` brings with a decoder `model` loads, and reports as
  // threaded_recognizer.h says; with a `refusal`, ends with that error
  // instead.
  Decoding(std::shared_ptr<const DecoderModel> model, std::shared_ptr<Feed> feed,
           std::optional<std::string> refusal, ResultHandler handler,
           DecodedAudioHandler decoded, const DecodingOptions& options)
      : model_(std::move(model)),
        feed_(std::move(feed)),
        refusal_(std::move(refusal)),
        handler_(std::move(handler)),
        decodedHandler_(std::move(decoded)),
        onIdle_(options.onIdle),
        wrapDecoder_(options.wrapDecoder) {}

  // No handler call starts after this returns, except one that was already
  // on its way.
  void cancel() {
    cancelled_.store(true);
    if (feed_) feed_->interrupt();
  }

  void run();

  // Any thread: the audio queued and the audio this thread holds but has not
  // fed the decoder yet.
  AudioDuration undecoded() const {
    if (!feed_) return AudioDuration::zero();
    return std::chrono::duration_cast<AudioDuration>(
        feed_->queued() + std::chrono::nanoseconds(inHand_.load(std::memory_order_relaxed)));
  }

  // After the libraries or this code gave up mid-call (out of memory, a
  // fatal error): ends the task with that error, as the model's failure to
  // load when it had not loaded yet.
  void failFatally(const LibraryFatal& fatal) {
    if (decoder_ != nullptr) return fail("Speech decoding failed: " + fatal.reason);
    fail(model_->describeLoadFatal(fatal));
  }

 private:
  void decode(const Chunk& chunk);
  void feedDecoder(bool all);
  void keepUtterance(std::string refined);
  void finish();
  std::string transcript() const;
  void report(bool isFinal);
  void reportDecoded();
  std::int64_t samplesLast(double samples) const;
  void fail(std::string description) {
    if (cancelled_.load()) return;
    handler_(std::nullopt, RecognitionError{std::move(description)});
  }

  const std::shared_ptr<const DecoderModel> model_;
  const std::shared_ptr<Feed> feed_;
  const std::optional<std::string> refusal_;
  const ResultHandler handler_;
  const DecodedAudioHandler decodedHandler_;
  const std::function<void(std::size_t)> onIdle_;
  const DecoderWrapper wrapDecoder_;
  std::atomic<bool> cancelled_{false};
  // Nanoseconds of audio taken from the feed and not yet fed the decoder.
  std::atomic<std::int64_t> inHand_{0};

  // Owned by `run`, whose frame a thread parked for good never leaves: a
  // decoder the libraries gave up in is never freed.
  StreamingDecoder* decoder_ = nullptr;
  double rate_ = 0;
  std::size_t pieceSamples_ = 0;
  std::optional<Resampler> resampler_;
  std::vector<float> resampled_;
  std::vector<float> pending_;  // at the decoder's rate, not yet fed
  bool inSpeech_ = false;
  std::vector<std::string> closed_;
  std::string current_;
  std::string reported_;
  std::size_t buffersDecoded_ = 0;
  // At the decoder's rate: fed to it in all, and at the last report of it.
  std::uint64_t samplesDecoded_ = 0;
  std::uint64_t samplesReported_ = 0;
  std::uint64_t reportInterval_ = 0;
};

void Decoding::run() {
  if (refusal_) return fail(*refusal_);
  std::unique_ptr<StreamingDecoder> decoder;
  try {
    decoder = model_->load();
    if (wrapDecoder_) decoder = wrapDecoder_(std::move(decoder));
    decoder_ = decoder.get();
    rate_ = decoder_->sampleRate();
    // 20 ms at a time, whatever size the tap's buffers have, so that the end
    // of an utterance is seen, and its refined text reported, within two
    // frames of the detector noticing it.
    pieceSamples_ = std::max<std::size_t>(1, static_cast<std::size_t>(rate_) / 50);
    reportInterval_ = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(rate_) * kReportInterval.count() / 1'000'000);
    resampler_.emplace(rate_);

    Chunk chunk;
    for (;;) {
      const Feed::Taken state = feed_->take(chunk, [this] {
        if (onIdle_) onIdle_(buffersDecoded_);
      });
      if (state == Feed::Taken::kInterrupted) return;
      if (state == Feed::Taken::kEnded) return finish();
      if (cancelled_.load()) return;
      ++buffersDecoded_;
      inHand_.store(chunk.nanoseconds + samplesLast(static_cast<double>(pending_.size())),
                    std::memory_order_relaxed);
      decode(chunk);
      inHand_.store(samplesLast(static_cast<double>(pending_.size())), std::memory_order_relaxed);
    }
  } catch (const DecodingFailure& failure) {
    fail(failure.what());
  }
}

void Decoding::decode(const Chunk& chunk) {
  resampled_.clear();
  if (auto error = resampler_->convert(chunk.rate, chunk.samples(), resampled_)) {
    std::array<char, 32> rate{};
    std::snprintf(rate.data(), rate.size(), "%g", chunk.rate);
    throw DecodingFailure("Could not convert audio at " + std::string(rate.data()) +
                          " Hz: " + *error);
  }
  pending_.insert(pending_.end(), resampled_.begin(), resampled_.end());
  feedDecoder(/*all=*/false);
}

// Hands the converted audio to the decoder a piece at a time, ending an
// utterance as soon as the detector says speech ended; a partial piece waits
// for more, unless `all`.
void Decoding::feedDecoder(bool all) {
  std::size_t offset = 0;
  while (pending_.size() - offset >= pieceSamples_ || (all && offset < pending_.size())) {
    const std::size_t n = std::min(pieceSamples_, pending_.size() - offset);
    decoder_->feed(std::span<const float>(pending_).subspan(offset, n));
    offset += n;
    // A flip to nothing is the decoder changing its mind, not a loss of what
    // was heard: keep the last words.
    if (const std::string_view hypothesis = decoder_->hypothesis(); !hypothesis.empty()) {
      current_.assign(hypothesis);
    }
    const bool inSpeech = decoder_->inSpeech();
    if (inSpeech_ && !inSpeech) keepUtterance(decoder_->endUtterance());
    inSpeech_ = inSpeech;
    samplesDecoded_ += n;
    report(/*isFinal=*/false);
    if (samplesDecoded_ - samplesReported_ >= reportInterval_) reportDecoded();
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Keeps an ended utterance's refined text, or its last partial one when the
// refined search found none.
void Decoding::keepUtterance(std::string refined) {
  if (!refined.empty()) current_ = std::move(refined);
  if (!current_.empty()) closed_.push_back(std::move(current_));
  current_.clear();
}

void Decoding::finish() {
  resampled_.clear();
  resampler_->flush(resampled_);
  pending_.insert(pending_.end(), resampled_.begin(), resampled_.end());
  feedDecoder(/*all=*/true);
  keepUtterance(decoder_->finish());
  report(/*isFinal=*/true);
}

std::string Decoding::transcript() const {
  std::string text;
  for (const std::string& words : closed_) {
    if (!text.empty()) text += ' ';
    text += words;
  }
  if (!current_.empty()) {
    if (!text.empty()) text += ' ';
    text += current_;
  }
  return text;
}

// A partial result when the text changed, since the session treats each as
// new speech, after the report of the audio it was decoded from.
void Decoding::report(bool isFinal) {
  std::string text = transcript();
  if (!isFinal && (!feed_->reportsPartialResults.load() || text == reported_)) return;
  reported_ = text;
  reportDecoded();
  if (cancelled_.load()) return;
  handler_(RecognitionResult{std::move(text), isFinal}, std::nullopt);
}

void Decoding::reportDecoded() {
  samplesReported_ = samplesDecoded_;
  if (cancelled_.load() || !decodedHandler_) return;
  decodedHandler_(std::chrono::duration_cast<AudioDuration>(
      std::chrono::nanoseconds(samplesLast(static_cast<double>(samplesDecoded_)))));
}

// Nanoseconds that `samples` at the decoder's rate last.
std::int64_t Decoding::samplesLast(double samples) const {
  return rate_ > 0 ? static_cast<std::int64_t>(samples * 1e9 / rate_) : 0;
}

// How a decoding thread ended: it returned, or it stays parked in the library
// for good (fatal_trap.h), which no join would ever see.
class ThreadEnd {
 public:
  // Decoding thread.
  void set(bool parked) {
    const MutexLock lock(mutex_);
    state_ = parked ? State::kParked : State::kReturned;
    changed_.notifyAll();
  }
  // Any other thread: whether the thread parked, once it ended either way.
  bool waitParked() {
    MutexLock lock(mutex_);
    while (state_ == State::kRunning) changed_.wait(lock);
    return state_ == State::kParked;
  }

 private:
  enum class State { kRunning, kReturned, kParked };
  Mutex mutex_;
  CondVar changed_;
  State state_ GUARDED_BY(mutex_) = State::kRunning;
};

// The decoding thread's body. A fatal path of the library, or memory that
// runs out in this code, ends the task with an error like any other failure.
void decodeOnThisThread(Decoding& decoding, ThreadEnd& end) {
  {
    const FatalTrap trap([&](const LibraryFatal& fatal) {
      // First: a task dropped while the handler runs must not wait for this
      // thread.
      end.set(/*parked=*/true);
      decoding.failFatally(fatal);
    });
    try {
      decoding.run();
    } catch (const std::bad_alloc&) {
      // Reported as the library's own failures are, with the same reserve.
      FatalTrap::springIfSet("out of memory", /*aboutFile=*/false);
    }
  }
  end.set(/*parked=*/false);
}

class ThreadedTask final : public RecognitionTask {
 public:
  ThreadedTask(std::shared_ptr<Decoding> decoding, std::shared_ptr<ThreadEnd> end,
               std::thread thread)
      : decoding_(std::move(decoding)), end_(std::move(end)), thread_(std::move(thread)) {}

  ThreadedTask(const ThreadedTask&) = delete;
  ThreadedTask& operator=(const ThreadedTask&) = delete;

  ~ThreadedTask() override {
    decoding_->cancel();
    if (!thread_.joinable()) return;
    // Once cancelled, the thread stops after its current step (or after
    // loading the model). Dropped by its own handler, it cannot wait for
    // itself: it finishes alone, on its share of the state; so does a
    // thread parked for good.
    if (thread_.get_id() == std::this_thread::get_id() || end_->waitParked()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void cancel() override { decoding_->cancel(); }
  AudioDuration undecodedAudio() const override { return decoding_->undecoded(); }

 private:
  const std::shared_ptr<Decoding> decoding_;
  const std::shared_ptr<ThreadEnd> end_;
  std::thread thread_;
};

class ThreadedRecognizer final : public SpeechRecognizer {
 public:
  ThreadedRecognizer(std::shared_ptr<const DecoderModel> model, DecodingOptions options)
      : model_(std::move(model)), options_(std::move(options)) {}

  // The model was found when the recognizer was made; whether it loads shows
  // when a task starts.
  bool isAvailable() const override { return true; }
  bool supportsOnDeviceRecognition() const override { return true; }

  std::shared_ptr<RecognitionRequest> makeRequest() override {
    return std::make_shared<ThreadedRequest>(options_.queueCapacity);
  }

  std::shared_ptr<RecognitionTask> startTask(std::shared_ptr<RecognitionRequest> request,
                                             ResultHandler handler,
                                             DecodedAudioHandler decoded) override {
    std::shared_ptr<Feed> feed;
    std::optional<std::string> refusal;
    if (auto* own = dynamic_cast<ThreadedRequest*>(request.get())) {
      feed = own->claim();
      if (!feed) refusal = "The recognition request already feeds another task.";
    } else {
      refusal = "The recognition request was not made by this recognizer.";
    }
    auto decoding = std::make_shared<Decoding>(model_, std::move(feed), std::move(refusal),
                                               handler, std::move(decoded), options_);
    auto end = std::make_shared<ThreadEnd>();
    FatalTrap::prepare();
    std::thread thread;
    try {
      thread = std::thread([decoding, end] { decodeOnThisThread(*decoding, *end); });
    } catch (const std::system_error& error) {
      handler(std::nullopt,
              RecognitionError{std::string("Could not start speech decoding: ") + error.what()});
    }
    return std::make_shared<ThreadedTask>(std::move(decoding), std::move(end), std::move(thread));
  }

 private:
  const std::shared_ptr<const DecoderModel> model_;
  const DecodingOptions options_;
};

}  // namespace

std::uint64_t framesAccepted(const RecognitionRequest& request) {
  const auto* own = dynamic_cast<const ThreadedRequest*>(&request);
  return own ? own->framesAccepted() : 0;
}

std::shared_ptr<SpeechRecognizer> makeThreadedRecognizer(std::shared_ptr<const DecoderModel> model,
                                                         DecodingOptions options) {
  return std::make_shared<ThreadedRecognizer>(std::move(model), std::move(options));
}

}  // namespace voice_input::linux_backend
