#include "platform/linux/pocketsphinx_decoder.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/fatal_trap.h"
#include "platform/linux/model_check.h"
#include "platform/linux/sphinx_log.h"

namespace voice_input::linux_backend {
namespace {

namespace fs = std::filesystem;

constexpr double kDecoderRate = 16000;

// 16-bit as the decoder wants it; the inverse of the mix-down's scale for
// 16-bit samples, so 16-bit input, its silence included, comes through
// unchanged.
void toInt16(std::span<const float> in, std::vector<std::int16_t>& out) {
  out.clear();
  for (const float sample : in) {
    out.push_back(
        static_cast<std::int16_t>(std::lrint(std::clamp(sample * 32768.0F, -32768.0F, 32767.0F))));
  }
}

// A loaded decoder. An utterance left open when it is freed is ended first:
// the grammar search leaks what an open utterance holds.
class PocketSphinxDecoder final : public StreamingDecoder {
 public:
  explicit PocketSphinxDecoder(ps_decoder_t* decoder) : decoder_(decoder) {}
  PocketSphinxDecoder(const PocketSphinxDecoder&) = delete;
  PocketSphinxDecoder& operator=(const PocketSphinxDecoder&) = delete;
  ~PocketSphinxDecoder() override {
    if (inUtterance_) ps_end_utt(decoder_);
    ps_free(decoder_);
  }

  double sampleRate() const override { return kDecoderRate; }

  void feed(std::span<const float> samples) override {
    toInt16(samples, pcm_);
    clearErrors();
    if (ps_process_raw(decoder_, pcm_.data(), pcm_.size(), FALSE, FALSE) < 0) {
      throw DecodingFailure(withReason("Speech decoding failed"));
    }
  }

  std::string_view hypothesis() override {
    const char* hypothesis = ps_get_hyp(decoder_, nullptr);
    return hypothesis ? hypothesis : "";
  }

  bool inSpeech() override { return ps_get_in_speech(decoder_) != 0; }

  std::string endUtterance() override {
    std::string refined = finish();
    start("Speech decoding failed");
    return refined;
  }

  std::string finish() override {
    clearErrors();
    inUtterance_ = false;
    if (ps_end_utt(decoder_) < 0) throw DecodingFailure(withReason("Speech decoding failed"));
    return std::string(hypothesis());
  }

  // Begins an utterance, or fails with `what` and the library's reason.
  void start(const std::string& what) {
    clearErrors();
    inUtterance_ = ps_start_utt(decoder_) >= 0;
    if (!inUtterance_) throw DecodingFailure(withReason(what));
  }

 private:
  ps_decoder_t* const decoder_;
  bool inUtterance_ = false;
  std::vector<std::int16_t> pcm_;
};

class PocketSphinxModel final : public DecoderModel {
 public:
  // A string until a load: making the model costs the status probe no path.
  explicit PocketSphinxModel(std::string dir) : dir_(std::move(dir)) {}

  std::unique_ptr<StreamingDecoder> load() const override {
    silenceLibraryLogs();
    clearErrors();
    // The library trusts the files' headers, and blocks on a FIFO. It reads
    // the files the check read, through the descriptors the check opened, so
    // a file renamed into place since, or a folder swapped, is not what it
    // loads; one that changes in place is a fatal path for it.
    const CheckedModel model(dir_, [](const std::string& what) {
      FatalTrap::springIfSet(what.c_str(), /*aboutFile=*/false);
    });
    if (const auto& damage = model.damage()) {
      throw DecodingFailure("Could not load the speech model in '" + dir_ +
                            "': " + *damage);
    }
    const ModelFiles& files = model.files();
    const OpenRedirect checkedFiles(
        [&model](const char* path, const char* mode) { return model.open(path, mode); });
    // The search's limits, chosen on clean, synthetic, noisy and reverberant
    // speech with a 134,000-word dictionary and a trigram model
    // (bench/README.md): at most 5,000 HMMs and 5 word exits a frame instead
    // of 30,000 and all, which bounds the CPU on noisy speech, and no phone
    // lookahead, which wins back the words the limits lose. The flat second
    // pass stays: the old, tighter limits without it cost 4 to 6 points of
    // word errors on unclear speech. Its burst as speech ends is about 0.2 s
    // on clean speech. A grammar's search never comes near the HMM limit.
    // Read, not mapped: a mapping would open the files again by their names,
    // past the checked descriptors, and a file cut in place under a mapping
    // is a SIGBUS on the next page touched (bench/README.md has the cost).
    cmd_ln_t* config = cmd_ln_init(
        nullptr, ps_args(), TRUE, "-hmm", files.acoustic.c_str(), "-dict", files.dictionary.c_str(),
        files.isGrammar ? "-jsgf" : "-lm", files.language.c_str(), "-maxhmmpf", "5000", "-maxwpf",
        "5", "-pl_window", "0", "-mmap", "no", nullptr);
    if (config == nullptr) {
      throw DecodingFailure(
          withReason("Could not configure the speech model in '" + dir_ + "'"));
    }
    ps_decoder_t* decoder = ps_init(config);
    // The decoder keeps its own reference.
    cmd_ln_free_r(config);
    if (decoder == nullptr) {
      throw DecodingFailure(
          withReason("Could not load the speech model in '" + dir_ + "'"));
    }
    auto loaded = std::make_unique<PocketSphinxDecoder>(decoder);
    loaded->start("Speech decoding failed to start");
    return loaded;
  }

  // Names the file it was reading, relative to the folder when inside it.
  std::string describeLoadFatal(const LibraryFatal& fatal) const override {
    std::string file;
    if (!fatal.lastFileOpened.empty()) {
      const fs::path relative = fs::path(fatal.lastFileOpened).lexically_relative(fs::path(dir_));
      file = (relative.empty() || *relative.begin() == ".." ? fatal.lastFileOpened
                                                            : relative.string()) +
             ": ";
    }
    return "Could not load the speech model in '" + dir_ + "': " + file + fatal.reason;
  }

 private:
  const std::string dir_;
};

}  // namespace

std::shared_ptr<const DecoderModel> makePocketSphinxModel(std::string modelDir) {
  return std::make_shared<PocketSphinxModel>(std::move(modelDir));
}

}  // namespace voice_input::linux_backend
