#include "platform/linux/pocketsphinx_decoder.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/linux/model_check.h"
#include "platform/linux/sphinx_log.h"

namespace voice_input::linux_backend {
namespace {

namespace fs = std::filesystem;

constexpr double kDecoderRate = 16000;
// The decoder is fed 20 ms at a time, whatever size the tap's buffers have,
// so that the end of an utterance is seen, and its refined text reported,
// within two frames of the detector noticing it.
constexpr std::size_t kPieceSamples = 320;

// A decoder that lags repeats its text this often, well within the session's
// 0.9 s silence rule, while more than `kLagging` of audio waits.
constexpr auto kRepeatInterval = std::chrono::milliseconds(300);
constexpr auto kLagging = std::chrono::milliseconds(300);

class SteadyClock final : public DecodingClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleepUntil(time_point when) override { std::this_thread::sleep_until(when); }
};

std::chrono::steady_clock::duration samplesLast(double samples) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(samples / kDecoderRate));
}

// 16-bit as the decoder wants it; the inverse of the mix-down's scale for
// 16-bit samples, so 16-bit input, its silence included, comes through
// unchanged.
void appendInt16(std::span<const float> in, std::vector<std::int16_t>& out) {
  out.reserve(out.size() + in.size());
  for (const float sample : in) {
    out.push_back(
        static_cast<std::int16_t>(std::lrint(std::clamp(sample * 32768.0F, -32768.0F, 32767.0F))));
  }
}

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

}  // namespace

// A loaded decoder. An utterance left open when it is freed is ended first:
// the grammar search leaks what an open utterance holds.
class Decoding::Decoder {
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

Decoding::Decoding(fs::path modelDir, std::shared_ptr<Feed> feed,
                   std::optional<std::string> refusal, ResultHandler handler,
                   const PocketSphinxOptions& options)
    : modelDir_(std::move(modelDir)),
      feed_(std::move(feed)),
      refusal_(std::move(refusal)),
      handler_(std::move(handler)),
      onIdle_(options.onIdle),
      slowdown_(options.decodingSlowdown),
      clock_(options.clock ? options.clock : std::make_shared<SteadyClock>()),
      resampler_(kDecoderRate) {}

void Decoding::cancel() {
  cancelled_.store(true);
  if (feed_) feed_->interrupt();
}

void Decoding::run() {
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

std::unique_ptr<Decoding::Decoder> Decoding::load() {
  clearErrors();
  const ModelFiles model = modelFiles(modelDir_);
  // The library trusts the files' headers, and blocks on a FIFO.
  if (auto damage = findModelDamage(model.acoustic, model.dictionary, model.language)) {
    fail("Could not load the speech model in '" + modelDir_.string() + "': " + *damage);
    return nullptr;
  }
  // The search's limits, measured on a 134,000-word dictionary with a trigram
  // model (bench/README.md): at most 3,000 HMMs and 5 word exits a frame
  // instead of 30,000 and all, a third less CPU for the same words; and no
  // second, flat pass over each utterance, which cost a fifth of the rest in
  // a burst as speech ends, held back the refined text, and saved 4 words in
  // 856. A grammar's search never comes near the HMM limit.
  cmd_ln_t* config =
      cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acoustic.c_str(), "-dict",
                  model.dictionary.c_str(), model.languageOption, model.language.c_str(),
                  "-maxhmmpf", "3000", "-maxwpf", "5", "-fwdflat", "no", nullptr);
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

bool Decoding::decode(const Chunk& chunk) {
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
// utterance as soon as the detector says speech ended; a partial piece waits
// for more, unless `all`.
bool Decoding::feedDecoder(bool all) {
  std::size_t offset = 0;
  while (pcm_.size() - offset >= kPieceSamples || (all && offset < pcm_.size())) {
    const std::size_t n = std::min(kPieceSamples, pcm_.size() - offset);
    const auto began = slowdown_ > 0 ? clock_->now() : DecodingClock::time_point{};
    clearErrors();
    if (ps_process_raw(decoder_->get(), pcm_.data() + offset, n, FALSE, FALSE) < 0) {
      fail(withReason("Speech decoding failed"));
      return false;
    }
    if (slowdown_ > 0) clock_->sleepUntil(began + samplesLast(static_cast<double>(n) * slowdown_));
    offset += n;
    // A flip to nothing is the decoder changing its mind, not a loss of what
    // was heard: keep the last words.
    if (const char* hypothesis = ps_get_hyp(decoder_->get(), nullptr); hypothesis && *hypothesis) {
      current_ = hypothesis;
    }
    const bool inSpeech = ps_get_in_speech(decoder_->get()) != 0;
    if (inSpeech_ && !inSpeech && !closeUtterance()) return false;
    inSpeech_ = inSpeech;
    report(/*isFinal=*/false, pcm_.size() - offset);
  }
  pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(offset));
  return true;
}

// Ends the utterance and keeps its refined text, or the last partial one when
// the refined search reached no end of the grammar; starts the next one if
// `next`.
bool Decoding::closeUtterance(bool next) {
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

void Decoding::finish() {
  resampled_.clear();
  resampler_.flush(resampled_);
  appendInt16(resampled_, pcm_);
  if (!feedDecoder(/*all=*/true) || !closeUtterance(/*next=*/false)) return;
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
// new speech; the same text again only while speech waits to be decoded
// (`pendingSamples` of it converted, the rest queued).
void Decoding::report(bool isFinal, std::size_t pendingSamples) {
  std::string text = transcript();
  if (!isFinal && (!feed_->reportsPartialResults.load() ||
                   (text == reported_ && !dueForRepeat(pendingSamples)))) {
    return;
  }
  reported_ = text;
  reportedAt_ = clock_->now();
  if (cancelled_.load()) return;
  handler_(RecognitionResult{std::move(text), isFinal}, std::nullopt);
}

// The cheap tests first: the queue's lock is taken a few times a second at
// most.
bool Decoding::dueForRepeat(std::size_t pendingSamples) {
  return !reported_.empty() && inSpeech_ && clock_->now() - reportedAt_ >= kRepeatInterval &&
         feed_->queued() + samplesLast(static_cast<double>(pendingSamples)) > kLagging;
}

void Decoding::failFatally(const LibraryFatal& fatal) {
  if (decoder_ != nullptr) return fail("Speech decoding failed: " + fatal.reason);
  std::string file;
  if (!fatal.lastFileOpened.empty()) {
    const fs::path relative = fs::path(fatal.lastFileOpened).lexically_relative(modelDir_);
    file =
        (relative.empty() || *relative.begin() == ".." ? fatal.lastFileOpened : relative.string()) +
        ": ";
  }
  fail("Could not load the speech model in '" + modelDir_.string() + "': " + file + fatal.reason);
}

void Decoding::fail(std::string description) {
  if (cancelled_.load()) return;
  handler_(std::nullopt, RecognitionError{std::move(description)});
}

}  // namespace voice_input::linux_backend
