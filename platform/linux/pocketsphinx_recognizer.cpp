#include "platform/linux/pocketsphinx_recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/linux/soxr_library.h"

namespace voice_input::linux_backend {
namespace {

namespace fs = std::filesystem;

constexpr double kDecoderRate = 16000;
// The decoder is fed 20 ms at a time, whatever size the tap's buffers have,
// so that the end of an utterance is seen, and its refined text reported,
// within two frames of the detector noticing it.
constexpr std::size_t kPieceSamples = 320;

// ---- library logging -------------------------------------------------------

// The first error the libraries logged on this thread since `clearErrors`: a
// failing call returns only a null pointer or -1, the reason is in the log.
thread_local std::string firstError;

void clearErrors() { firstError.clear(); }

// "ERROR: \"acmod.c\", line 78: Folder ..." -> "Folder ...".
std::string withoutLocation(std::string_view line) {
  if (const auto at = line.find("\", line "); at != std::string_view::npos) {
    if (const auto colon = line.find(": ", at); colon != std::string_view::npos) {
      line.remove_prefix(colon + 2);
    }
  }
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
    line.remove_suffix(1);
  }
  return std::string(line);
}

void keepFirstError(void* /*userData*/, err_lvl_t level, const char* format, ...) {
  if (level < ERR_ERROR || !firstError.empty()) return;
  std::array<char, 1024> line{};
  va_list arguments;
  va_start(arguments, format);
  // The analyzer loses track of va_start when one run checks several files.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  std::vsnprintf(line.data(), line.size(), format, arguments);
  va_end(arguments);
  firstError = withoutLocation(line.data());
}

// Nothing the libraries log may reach standard error, the configuration dump
// of every `ps_init` included: the log file is switched off and every message
// goes to the hook above, which keeps errors and drops the rest. The setting
// is process-wide, so it is made once, before any other library call.
void silenceLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_logfp(nullptr);
    err_set_callback(keepFirstError, nullptr);
  });
}

std::string withReason(const std::string& what) {
  if (!firstError.empty()) return what + ": " + firstError;
  return what + ".";
}

// ---- audio -----------------------------------------------------------------

template <typename T>
float sampleValue(T sample) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isfinite(sample) ? static_cast<float>(sample) : 0.0F;
  } else {
    // Full scale: the most negative value maps to -1.
    return static_cast<float>(sample) / -static_cast<float>(std::numeric_limits<T>::min());
  }
}

// Any layout and sample type, channel by channel.
template <typename T>
void mixDownAs(const PcmView& view, float* mono) {
  const std::size_t channels = view.format.channelCount;
  const std::size_t frames = view.frameLength;
  const std::size_t stride = view.interleaved ? channels : 1;
  std::fill_n(mono, frames, 0.0F);
  for (std::size_t channel = 0; channel < channels; ++channel) {
    const T* samples = view.interleaved ? static_cast<const T*>(view.planes[0]) + channel
                                        : static_cast<const T*>(view.planes[channel]);
    for (std::size_t frame = 0; frame < frames; ++frame) {
      mono[frame] += sampleValue(samples[frame * stride]);
    }
  }
  if (channels > 1) {
    const float scale = 1.0F / static_cast<float>(channels);
    for (std::size_t frame = 0; frame < frames; ++frame) mono[frame] *= scale;
  }
}

// Interleaved float with one or two channels, what microphones deliver, in
// one pass without branches that the compiler vectorises: the values of
// `mixDownAs` while every sample is finite. False when one is not, for the
// general path to redo the buffer: a channel that is not finite makes the sum
// so, and `x - x` then not a number (0 otherwise), an exponent of all ones
// that the OR over the frames keeps.
bool mixDownFloat(std::size_t channels, const float* __restrict in, std::size_t frames,
                  float* __restrict mono) {
  std::uint32_t spoilt = 0;
  if (channels == 1) {
    for (std::size_t frame = 0; frame < frames; ++frame) {
      const float sample = in[frame];
      mono[frame] = sample;
      spoilt |= std::bit_cast<std::uint32_t>(sample - sample);
    }
  } else {
    for (std::size_t frame = 0; frame < frames; ++frame) {
      const float sample = (in[2 * frame] + in[2 * frame + 1]) * 0.5F;
      mono[frame] = sample;
      spoilt |= std::bit_cast<std::uint32_t>(sample - sample);
    }
  }
  return (spoilt & 0x7f800000U) != 0x7f800000U;
}

// Whether `view` describes its samples consistently: a rate, channels, a
// known sample type, and every plane it needs.
bool describesItsSamples(const PcmView& view) {
  const std::size_t channels = view.format.channelCount;
  if (!(view.format.sampleRate > 0) || !std::isfinite(view.format.sampleRate) || channels == 0 ||
      bytesPerSample(view.sampleType) == 0) {
    return false;
  }
  const std::size_t planes = view.interleaved ? 1 : channels;
  if (view.planes.size() < planes) return false;
  return std::none_of(view.planes.begin(),
                      view.planes.begin() + static_cast<std::ptrdiff_t>(planes),
                      [](const void* plane) { return plane == nullptr; });
}

// Writes the frames of `view`, which describes its samples, mixed down to
// `mono`.
void mixDownInto(const PcmView& view, float* mono) {
  const std::size_t channels = view.format.channelCount;
  if (view.sampleType == SampleType::kFloat32 && (view.interleaved || channels == 1)) {
    const auto* samples = static_cast<const float*>(view.planes[0]);
    if (channels <= 2 && mixDownFloat(channels, samples, view.frameLength, mono)) return;
  }
  switch (view.sampleType) {
    case SampleType::kFloat32:
      return mixDownAs<float>(view, mono);
    case SampleType::kFloat64:
      return mixDownAs<double>(view, mono);
    case SampleType::kInt16:
      return mixDownAs<std::int16_t>(view, mono);
    case SampleType::kInt32:
      return mixDownAs<std::int32_t>(view, mono);
  }
}

// 16-bit as the decoder wants it; the inverse of `sampleValue`, so 16-bit
// input, its silence included, comes through unchanged.
void appendInt16(std::span<const float> in, std::vector<std::int16_t>& out) {
  out.reserve(out.size() + in.size());
  for (const float sample : in) {
    out.push_back(
        static_cast<std::int16_t>(std::lrint(std::clamp(sample * 32768.0F, -32768.0F, 32767.0F))));
  }
}

// One buffer of the tap, mixed down, at its own rate. Its storage goes round
// between the tap, the queue and the decoder, and is never given back: the
// first `frames` samples are the buffer's, the rest room for larger ones.
struct Chunk {
  double rate = 0;
  std::size_t frames = 0;
  // How long the frames last at the rate, for the queue's bound; whole
  // nanoseconds, so that what is added is taken away exactly.
  std::int64_t nanoseconds = 0;
  std::vector<float> storage;

  std::span<const float> samples() const { return {storage.data(), frames}; }
};

// What a request and its task share: the bounded hand-off from the engine's
// thread to the decoding thread, and the request's settings.
//
// The queue is a ring of chunks whose storage is reused: the pusher swaps its
// filled chunk for the storage of the oldest chunk dropped, or else for that
// of the free slot it fills (one the decoder gave back), and the decoder
// swaps its spent chunk for the next. Only a backlog longer than any before
// adds slots, and only the pusher allocates storage, for a slot that never
// had any or a buffer larger than any before.
//
// The lock is held only to move chunks (or drop one), never while mixing,
// resampling or decoding, so the engine's thread never waits for the
// decoder.
class Feed {
 public:
  explicit Feed(std::chrono::milliseconds capacity)
      : capacity_(std::chrono::nanoseconds(capacity).count()) {}

  // Engine's thread. Keeps `chunk` unless the audio has ended, and leaves it
  // holding storage to fill next; the oldest chunks give way while more than
  // the capacity is queued.
  void push(Chunk& chunk) {
    const std::size_t frames = chunk.frames;
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      if (ended_) return;
      queued_ += chunk.nanoseconds;
      std::optional<std::size_t> dropped;
      while (queued_ > capacity_ && count_ > 0) {
        queued_ -= slots_[head_].nanoseconds;
        dropped = head_;
        head_ = following(head_);
        --count_;
      }
      if (count_ == slots_.size()) grow();
      Chunk& slot = slots_[following(head_, count_)];
      // The pusher gets the storage of the chunk just dropped: a ring that
      // grew has slots without any, and a full queue then allocates nothing.
      if (dropped) slot.storage.swap(slots_[*dropped].storage);
      std::swap(slot, chunk);
      ++count_;
      // Written only under the lock: no read-modify-write needed.
      framesAccepted_.store(framesAccepted_.load(std::memory_order_relaxed) + frames,
                            std::memory_order_relaxed);
      wake = waiting_;
    }
    if (wake) wake_.notify_one();
  }

  // Any thread. No more audio is kept; the decoder finishes what it has.
  void end() {
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    wake_.notify_one();
  }

  // Any thread. The decoder takes nothing more and stops waiting.
  void interrupt() {
    {
      const std::lock_guard lock(mutex_);
      interrupted_ = true;
    }
    wake_.notify_one();
  }

  enum class Taken { kAudio, kEnded, kInterrupted };

  // Decoding thread. Waits, without polling, for audio, the end or an
  // interruption, and swaps the oldest queued chunk into `chunk`, whose
  // storage the queue keeps for later; kEnded only once the queue is empty.
  // `idle` is called, without the lock, before waiting.
  template <typename Idle>
  Taken take(Chunk& chunk, Idle&& idle) {
    std::unique_lock lock(mutex_);
    if (count_ == 0 && !ended_ && !interrupted_) {
      lock.unlock();
      idle();
      lock.lock();
      while (count_ == 0 && !ended_ && !interrupted_) {
        waiting_ = true;
        wake_.wait(lock);
        waiting_ = false;
      }
    }
    if (interrupted_) return Taken::kInterrupted;
    if (count_ == 0) return Taken::kEnded;
    std::swap(slots_[head_], chunk);
    queued_ -= chunk.nanoseconds;
    head_ = following(head_);
    --count_;
    return Taken::kAudio;
  }

  std::uint64_t framesAccepted() const { return framesAccepted_.load(std::memory_order_relaxed); }

  std::atomic<bool> reportsPartialResults{true};

 private:
  // The slot `steps` after `slot`, round the ring.
  std::size_t following(std::size_t slot, std::size_t steps = 1) const {
    const std::size_t next = slot + steps;
    return next >= slots_.size() ? next - slots_.size() : next;
  }

  // A full ring, twice the size, its chunks in order from the first slot.
  void grow() {
    std::vector<Chunk> larger(std::max<std::size_t>(16, 2 * slots_.size()));
    for (std::size_t i = 0; i < count_; ++i) larger[i] = std::move(slots_[following(head_, i)]);
    slots_.swap(larger);
    head_ = 0;
  }

  const std::int64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Chunk> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::int64_t queued_ = 0;
  bool ended_ = false;
  bool interrupted_ = false;
  // The decoder is waiting for `wake_`: a push need not notify otherwise.
  bool waiting_ = false;
  std::atomic<std::uint64_t> framesAccepted_{0};
};

// Mono audio at any rate to the decoder's 16 kHz; a new resampler whenever
// the rate changes, the old one flushed first. libsoxr is loaded the first
// time a rate other than 16 kHz comes.
class Resampler {
 public:
  Resampler() = default;
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler() {
    if (soxr_ != nullptr) lib_->soxr_delete(soxr_);
  }

  // Appends `in`, at `rate`, converted to `out`; an error text on failure.
  std::optional<std::string> convert(double rate, std::span<const float> in,
                                     std::vector<float>& out) {
    if (rate != rate_) {
      flush(out);
      if (soxr_ != nullptr) lib_->soxr_delete(soxr_);
      soxr_ = nullptr;
      rate_ = rate;
      if (rate != kDecoderRate) {
        std::string loadError;
        if (lib_ == nullptr) lib_ = SoxrLibrary::open(&loadError);
        if (lib_ == nullptr) {
          rate_ = 0;
          return loadError;
        }
        const soxr_io_spec_t io = lib_->soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        // 16-bit quality: the decoder gets no more.
        const soxr_quality_spec_t quality = lib_->soxr_quality_spec(SOXR_MQ, 0);
        soxr_error_t error = nullptr;
        soxr_ = lib_->soxr_create(rate, kDecoderRate, 1, &error, &io, &quality, nullptr);
        if (error != nullptr) {
          soxr_ = nullptr;
          rate_ = 0;
          return error;
        }
      }
    }
    if (soxr_ == nullptr) {
      out.insert(out.end(), in.begin(), in.end());
      return std::nullopt;
    }
    std::size_t offset = 0;
    for (;;) {
      const auto room =
          static_cast<std::size_t>(static_cast<double>(in.size() - offset) * kDecoderRate / rate_) +
          64;
      const std::size_t start = out.size();
      out.resize(start + room);
      std::size_t used = 0;
      std::size_t made = 0;
      const soxr_error_t error = lib_->soxr_process(soxr_, in.data() + offset, in.size() - offset,
                                                    &used, out.data() + start, room, &made);
      out.resize(start + made);
      if (error != nullptr) return error;
      offset += used;
      if (offset >= in.size() && made < room) return std::nullopt;
    }
  }

  // Appends what the resampler still holds.
  void flush(std::vector<float>& out) {
    if (soxr_ == nullptr) return;
    constexpr std::size_t kRoom = 1024;
    for (;;) {
      const std::size_t start = out.size();
      out.resize(start + kRoom);
      std::size_t made = 0;
      const soxr_error_t error =
          lib_->soxr_process(soxr_, nullptr, 0, nullptr, out.data() + start, kRoom, &made);
      out.resize(start + made);
      if (error != nullptr || made < kRoom) return;
    }
  }

 private:
  const SoxrLibrary* lib_ = nullptr;
  double rate_ = 0;
  soxr_t soxr_ = nullptr;
};

// ---- decoding --------------------------------------------------------------

struct ModelFiles {
  std::string acoustic;
  std::string dictionary;
  const char* languageOption = "-jsgf";
  std::string language;
};

ModelFiles modelFiles(const fs::path& dir) {
  // Without any, the grammar's absence is what the load failure names.
  ModelFiles files{(dir / "acoustic").string(), (dir / "dictionary.dict").string(), "-jsgf",
                   (dir / "grammar.jsgf").string()};
  const struct {
    const char* name;
    const char* option;
  } kinds[] = {{"language.lm.bin", "-lm"}, {"language.lm", "-lm"}, {"grammar.jsgf", "-jsgf"}};
  for (const auto& kind : kinds) {
    std::error_code ec;
    if (fs::is_regular_file(dir / kind.name, ec)) {
      files.languageOption = kind.option;
      files.language = (dir / kind.name).string();
      break;
    }
  }
  return files;
}

// A loaded decoder. An utterance left open when it is freed is ended first:
// the grammar search leaks what an open utterance holds.
class Decoder {
 public:
  explicit Decoder(ps_decoder_t* decoder) : decoder_(decoder) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() {
    if (inUtterance_) ps_end_utt(decoder_);
    ps_free(decoder_);
  }

  ps_decoder_t* get() const { return decoder_; }
  bool startUtterance() {
    inUtterance_ = ps_start_utt(decoder_) >= 0;
    return inUtterance_;
  }
  bool endUtterance() {
    inUtterance_ = false;
    return ps_end_utt(decoder_) >= 0;
  }

 private:
  ps_decoder_t* const decoder_;
  bool inUtterance_ = false;
};

// A task's state and its decoding loop. The decoding thread shares it with
// the task, so a task dropped on that thread can let the thread finish alone.
//
// Only the decoding thread touches the members below `cancelled_`.
class Decoding {
 public:
  Decoding(fs::path modelDir, std::shared_ptr<Feed> feed, std::optional<std::string> refusal,
           ResultHandler handler, std::function<void(std::size_t)> onIdle)
      : modelDir_(std::move(modelDir)),
        feed_(std::move(feed)),
        refusal_(std::move(refusal)),
        handler_(std::move(handler)),
        onIdle_(std::move(onIdle)) {}

  // Any thread. No handler call starts after this returns, except one that
  // was already on its way.
  void cancel() {
    cancelled_.store(true);
    if (feed_) feed_->interrupt();
  }

  // Decoding thread.
  void run() {
    if (refusal_) return fail(*refusal_);
    silenceLibraryLogs();
    const std::unique_ptr<Decoder> decoder = load();
    if (!decoder) return;
    decoder_ = decoder.get();
    clearErrors();
    if (!decoder_->startUtterance()) return fail(withReason("Speech decoding failed to start"));

    Chunk chunk;
    for (;;) {
      const Feed::Taken state = feed_->take(chunk, [this] {
        if (onIdle_) onIdle_(buffersDecoded_);
      });
      if (state == Feed::Taken::kInterrupted) return;
      if (state == Feed::Taken::kEnded) return finish();
      if (cancelled_.load()) return;
      ++buffersDecoded_;
      if (!decode(chunk)) return;
    }
  }

 private:
  std::unique_ptr<Decoder> load() {
    clearErrors();
    const ModelFiles model = modelFiles(modelDir_);
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acoustic.c_str(),
                                   "-dict", model.dictionary.c_str(), model.languageOption,
                                   model.language.c_str(), nullptr);
    if (config == nullptr) {
      fail(withReason("Could not configure the speech model in '" + modelDir_.string() + "'"));
      return nullptr;
    }
    ps_decoder_t* decoder = ps_init(config);
    // The decoder keeps its own reference.
    cmd_ln_free_r(config);
    if (decoder == nullptr) {
      fail(withReason("Could not load the speech model in '" + modelDir_.string() + "'"));
      return nullptr;
    }
    return std::make_unique<Decoder>(decoder);
  }

  bool decode(const Chunk& chunk) {
    resampled_.clear();
    if (auto error = resampler_.convert(chunk.rate, chunk.samples(), resampled_)) {
      std::array<char, 32> rate{};
      std::snprintf(rate.data(), rate.size(), "%g", chunk.rate);
      fail("Could not convert audio at " + std::string(rate.data()) + " Hz: " + *error);
      return false;
    }
    appendInt16(resampled_, pcm_);
    return feedDecoder(/*all=*/false);
  }

  // Hands the converted audio to the decoder a piece at a time, closing an
  // utterance as soon as the detector says speech ended; a partial piece
  // waits for more, unless `all`.
  bool feedDecoder(bool all) {
    std::size_t offset = 0;
    while (pcm_.size() - offset >= kPieceSamples || (all && offset < pcm_.size())) {
      const std::size_t n = std::min(kPieceSamples, pcm_.size() - offset);
      clearErrors();
      if (ps_process_raw(decoder_->get(), pcm_.data() + offset, n, FALSE, FALSE) < 0) {
        fail(withReason("Speech decoding failed"));
        return false;
      }
      offset += n;
      // A flip to nothing is the decoder changing its mind, not a loss of
      // what was heard: keep the last words.
      if (const char* hypothesis = ps_get_hyp(decoder_->get(), nullptr);
          hypothesis && *hypothesis) {
        current_ = hypothesis;
      }
      const bool inSpeech = ps_get_in_speech(decoder_->get()) != 0;
      if (inSpeech_ && !inSpeech && !closeUtterance()) return false;
      inSpeech_ = inSpeech;
      report(/*isFinal=*/false);
    }
    pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
  }

  // Ends the utterance and keeps its refined text, or the last partial one
  // when the refined search reached no end of the grammar; starts the next
  // one if `next`.
  bool closeUtterance(bool next = true) {
    clearErrors();
    if (!decoder_->endUtterance()) {
      fail(withReason("Speech decoding failed"));
      return false;
    }
    if (const char* refined = ps_get_hyp(decoder_->get(), nullptr); refined && *refined) {
      current_ = refined;
    }
    if (!current_.empty()) closed_.push_back(std::move(current_));
    current_.clear();
    if (!next) return true;
    clearErrors();
    if (!decoder_->startUtterance()) {
      fail(withReason("Speech decoding failed"));
      return false;
    }
    return true;
  }

  void finish() {
    resampled_.clear();
    resampler_.flush(resampled_);
    appendInt16(resampled_, pcm_);
    if (!feedDecoder(/*all=*/true) || !closeUtterance(/*next=*/false)) return;
    report(/*isFinal=*/true);
  }

  std::string transcript() const {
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

  // A partial result only when the text changed: the session treats each as
  // new speech.
  void report(bool isFinal) {
    std::string text = transcript();
    if (!isFinal && (text == reported_ || !feed_->reportsPartialResults.load())) return;
    reported_ = text;
    if (cancelled_.load()) return;
    handler_(RecognitionResult{std::move(text), isFinal}, std::nullopt);
  }

  void fail(std::string description) {
    if (cancelled_.load()) return;
    handler_(std::nullopt, RecognitionError{std::move(description)});
  }

  const fs::path modelDir_;
  const std::shared_ptr<Feed> feed_;
  const std::optional<std::string> refusal_;
  const ResultHandler handler_;
  const std::function<void(std::size_t)> onIdle_;
  std::atomic<bool> cancelled_{false};

  Decoder* decoder_ = nullptr;
  Resampler resampler_;
  std::vector<float> resampled_;
  std::vector<std::int16_t> pcm_;
  bool inSpeech_ = false;
  std::vector<std::string> closed_;
  std::string current_;
  std::string reported_;
  std::size_t buffersDecoded_ = 0;
};

// ---- the seam --------------------------------------------------------------

class PocketSphinxRequest final : public RecognitionRequest {
 public:
  explicit PocketSphinxRequest(std::chrono::milliseconds capacity)
      : feed_(std::make_shared<Feed>(capacity)) {}

  void setShouldReportPartialResults(bool value) override {
    feed_->reportsPartialResults.store(value);
  }
  // Always on the device.
  void setRequiresOnDeviceRecognition(bool) override {}

  // Calls never overlap (the engine's thread): `spare_` is the caller's.
  void append(const AudioBuffer& buffer) override {
    const PcmView view = buffer.pcm();
    if (view.frameLength == 0 || !describesItsSamples(view)) return;
    const std::size_t frames = view.frameLength;
    if (spare_.storage.size() < frames) {
      // To the largest buffer seen: each storage grows once for each new
      // largest size, and never in the steady state.
      largest_ = std::max(largest_, frames);
      spare_.storage = std::vector<float>(largest_);
    }
    mixDownInto(view, spare_.storage.data());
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

class PocketSphinxTask final : public RecognitionTask {
 public:
  PocketSphinxTask(std::shared_ptr<Decoding> decoding, std::thread thread)
      : decoding_(std::move(decoding)), thread_(std::move(thread)) {}

  PocketSphinxTask(const PocketSphinxTask&) = delete;
  PocketSphinxTask& operator=(const PocketSphinxTask&) = delete;

  ~PocketSphinxTask() override {
    decoding_->cancel();
    if (!thread_.joinable()) return;
    // Once cancelled, the thread stops after its current step (or after
    // loading the model). Dropped by its own handler, it cannot wait for
    // itself: it finishes alone, on its share of the state.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void cancel() override { decoding_->cancel(); }

 private:
  const std::shared_ptr<Decoding> decoding_;
  std::thread thread_;
};

class PocketSphinxRecognizer final : public SpeechRecognizer {
 public:
  PocketSphinxRecognizer(fs::path modelDir, PocketSphinxOptions options)
      : modelDir_(std::move(modelDir)), options_(std::move(options)) {}

  // The model was found when the recognizer was made; whether it loads shows
  // when a task starts.
  bool isAvailable() const override { return true; }
  bool supportsOnDeviceRecognition() const override { return true; }

  std::shared_ptr<RecognitionRequest> makeRequest() override {
    return std::make_shared<PocketSphinxRequest>(options_.queueCapacity);
  }

  std::shared_ptr<RecognitionTask> startTask(std::shared_ptr<RecognitionRequest> request,
                                             ResultHandler handler) override {
    std::shared_ptr<Feed> feed;
    std::optional<std::string> refusal;
    if (auto* own = dynamic_cast<PocketSphinxRequest*>(request.get())) {
      feed = own->claim();
      if (!feed) refusal = "The recognition request already feeds another task.";
    } else {
      refusal = "The recognition request was not made by this recognizer.";
    }
    auto decoding = std::make_shared<Decoding>(modelDir_, std::move(feed), std::move(refusal),
                                               handler, options_.onIdle);
    std::thread thread;
    try {
      thread = std::thread([decoding] { decoding->run(); });
    } catch (const std::system_error& error) {
      handler(std::nullopt,
              RecognitionError{std::string("Could not start speech decoding: ") + error.what()});
    }
    return std::make_shared<PocketSphinxTask>(std::move(decoding), std::move(thread));
  }

 private:
  const fs::path modelDir_;
  const PocketSphinxOptions options_;
};

}  // namespace

bool mixDown(const PcmView& view, std::vector<float>& out) {
  if (!describesItsSamples(view)) return false;
  const std::size_t start = out.size();
  out.resize(start + view.frameLength);
  mixDownInto(view, out.data() + start);
  return true;
}

std::uint64_t framesAccepted(const RecognitionRequest& request) {
  const auto* own = dynamic_cast<const PocketSphinxRequest*>(&request);
  return own ? own->framesAccepted() : 0;
}

std::shared_ptr<SpeechRecognizer> makePocketSphinxRecognizer(fs::path modelDir,
                                                             PocketSphinxOptions options) {
  return std::make_shared<PocketSphinxRecognizer>(std::move(modelDir), std::move(options));
}

}  // namespace voice_input::linux_backend
