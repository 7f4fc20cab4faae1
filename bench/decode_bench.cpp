// Decoding with the Russian test model: real-time factor, task start-up, and
// how soon after the end of speech the text stops changing. The speech is
// made by espeak-ng and converted by sox when the benchmark starts.
//
// And with the stand-in large model: the real-time factor and word error rate
// of the built-in settings against the library's defaults on the same
// recordings (festival's HTS voice saying bench/english_sentences.txt), the
// model's load, and a session's words when decoding lags three times behind
// the voice.
#include <benchmark/benchmark.h>
#include <pocketsphinx.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/linux/pocketsphinx_recognizer.h"
#include "platform/linux/testing/slowed_decoder.h"
#include "testing/english_speech.h"
#include "testing/session_replay.h"

namespace {

using namespace voice_input;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kModel = fs::path(VOICE_INPUT_TEST_MODEL_ROOT) / "ru-RU";
const fs::path kLargeModel = fs::path(VOICE_INPUT_LARGE_MODEL_ROOT) / "ru-RU";

const char* const kPhrases[] = {
    "привет мир",      "добрый день",  "доброе утро", "как дела",
    "спасибо большое", "до свидания",  "открой окно", "закрой дверь",
    "включи свет",     "позвони маме", "который час", "сегодня хорошая погода",
};

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed (are espeak-ng and sox installed?): " + command);
  }
}

// Interleaved samples of one phrase with 0.5 s of silence before it and 1.5 s
// after, and where its speech ends.
template <typename Sample>
struct Speech {
  double rate;
  std::uint32_t channels;
  std::vector<Sample> samples;
  double speechEnd;  // seconds
  double seconds() const { return static_cast<double>(samples.size()) / channels / rate; }
};

// `phrase` in Russian by espeak-ng, or in `english` by festival's HTS voice.
template <typename Sample>
Speech<Sample> speak(const std::string& phrase, double rate, std::uint32_t channels,
                     bool english = false) {
  const fs::path dir =
      fs::temp_directory_path() / ("voice-input-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path wav = dir / "phrase.wav";
  const fs::path raw = dir / "phrase.raw";
  constexpr bool isFloat = std::is_floating_point_v<Sample>;
  run(english ? test::festivalCommand(phrase, wav.string())
              : "espeak-ng -v ru -w " + wav.string() + " '" + phrase + "'");
  run("sox " + wav.string() + " -t raw -r " + std::to_string(rate) + " -c " +
      std::to_string(channels) + (isFloat ? " -e floating-point -b 32 " : " -e signed -b 16 ") +
      raw.string() + " pad 0.5 1.5");
  std::ifstream in(raw, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  fs::remove_all(dir);
  Speech<Sample> speech{rate, channels, std::vector<Sample>(bytes.size() / sizeof(Sample)), 0};
  std::memcpy(speech.samples.data(), bytes.data(), speech.samples.size() * sizeof(Sample));
  // The last sample louder than -40 dB ends the speech.
  const double fullScale = isFloat ? 1.0 : 32768.0;
  for (std::size_t i = speech.samples.size(); i-- > 0;) {
    if (std::abs(static_cast<double>(speech.samples[i])) / fullScale > 0.01) {
      speech.speechEnd = static_cast<double>(i / channels) / rate;
      break;
    }
  }
  return speech;
}

template <typename Sample>
PcmView view(const Speech<Sample>& speech, std::uint32_t frames, const void* const (&plane)[1]) {
  return PcmView{AudioFormat{speech.rate, speech.channels},
                 std::is_floating_point_v<Sample> ? SampleType::kFloat32 : SampleType::kInt16, true,
                 frames, plane};
}

// Appends `speech` to `request` in buffers of `chunk` frames; returns how
// many.
template <typename Sample>
std::size_t append(RecognitionRequest& request, const Speech<Sample>& speech, std::uint32_t chunk) {
  const std::size_t frames = speech.samples.size() / speech.channels;
  std::size_t buffers = 0;
  for (std::size_t frame = 0; frame < frames; frame += chunk, ++buffers) {
    const void* const plane[1] = {&speech.samples[frame * speech.channels]};
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(chunk, frames - frame));
    request.append(BorrowedAudioBuffer(view(speech, n, plane)));
  }
  return buffers;
}

// The handler's and the idle hook's reports, for waiting on.
struct Observer {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t buffersDecoded = 0;
  bool idle = false;
  bool ended = false;
  std::string text;
  int changes = 0;

  linux_backend::DecodingOptions options() {
    return {.queueCapacity = 60s, .onIdle = [this](std::size_t buffers) {
              const std::lock_guard lock(mutex);
              buffersDecoded = buffers;
              idle = true;
              changed.notify_all();
            }};
  }
  ResultHandler handler() {
    return [this](std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
      const std::lock_guard lock(mutex);
      if (result) {
        text = result->bestTranscription;
        ++changes;
      }
      if (error || (result && result->isFinal)) ended = true;
      changed.notify_all();
    };
  }
  template <typename Done>
  void wait(Done done) {
    std::unique_lock lock(mutex);
    changed.wait(lock, done);
  }
};

// Each of the twelve phrases through a task of its own, as each session gets:
// the real-time factor is the time from `startTask` to the final result over
// the length of the audio, the task's start-up included.
template <typename Sample>
void decodeRealTimeFactor(benchmark::State& state, double rate, std::uint32_t channels,
                          std::uint32_t chunk) {
  std::vector<Speech<Sample>> phrases;
  double seconds = 0;
  for (const char* phrase : kPhrases) {
    phrases.push_back(speak<Sample>(phrase, rate, channels));
    seconds += phrases.back().seconds();
  }
  const auto recognizer = linux_backend::makePocketSphinxRecognizer(kModel);
  int exact = 0;
  for (auto _ : state) {
    exact = 0;
    double elapsed = 0;
    for (std::size_t p = 0; p < phrases.size(); ++p) {
      Observer observer;
      const auto request = recognizer->makeRequest();
      append(*request, phrases[p], chunk);
      request->endAudio();
      const auto started = std::chrono::steady_clock::now();
      const auto task = recognizer->startTask(request, observer.handler(), nullptr);
      observer.wait([&] { return observer.ended; });
      elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (observer.text == kPhrases[p]) ++exact;
    }
    state.SetIterationTime(elapsed);
    state.counters["rtf"] += elapsed / seconds;
  }
  state.counters["rtf"] =
      benchmark::Counter(state.counters["rtf"], benchmark::Counter::kAvgIterations);
  state.counters["audio_s"] = seconds;
  state.counters["exact"] = exact;
}
void BM_DecodeMono16kInt16(benchmark::State& state) {
  decodeRealTimeFactor<std::int16_t>(state, 16000, 1, 1024);
}
BENCHMARK(BM_DecodeMono16kInt16)->UseManualTime()->Unit(benchmark::kMillisecond);

// The microphone's usual format: the resampler's share is included.
void BM_DecodeStereo48kFloat(benchmark::State& state) {
  decodeRealTimeFactor<float>(state, 48000, 2, 4800);
}
BENCHMARK(BM_DecodeStereo48kFloat)->UseManualTime()->Unit(benchmark::kMillisecond);

// From `startTask` until its decoder is loaded and waits for audio: a thread,
// `ps_init` of the test model, the first utterance started.
void BM_TaskStartUp(benchmark::State& state) {
  for (auto _ : state) {
    Observer observer;
    const auto recognizer = linux_backend::makePocketSphinxRecognizer(kModel, observer.options());
    const auto request = recognizer->makeRequest();
    const auto started = std::chrono::steady_clock::now();
    const auto task = recognizer->startTask(request, observer.handler(), nullptr);
    observer.wait([&] { return observer.idle; });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
}
BENCHMARK(BM_TaskStartUp)->UseManualTime()->Unit(benchmark::kMillisecond);

// How long after the end of speech, in audio time, the text last changes,
// with 16 kHz audio fed and decoded one buffer at a time as a microphone
// would: 1024 frames, and 1600 (the length of 4800 frames at 48 kHz). The
// session's silence rule runs from that moment.
void BM_SettleAfterSpeech(benchmark::State& state) {
  const auto chunk = static_cast<std::uint32_t>(state.range(0));
  std::vector<Speech<std::int16_t>> phrases;
  for (const char* phrase : kPhrases) phrases.push_back(speak<std::int16_t>(phrase, 16000, 1));
  std::vector<double> settle;
  int exact = 0;
  for (auto _ : state) {
    settle.clear();
    exact = 0;
    for (std::size_t p = 0; p < phrases.size(); ++p) {
      const auto& speech = phrases[p];
      Observer observer;
      const auto recognizer = linux_backend::makePocketSphinxRecognizer(kModel, observer.options());
      const auto request = recognizer->makeRequest();
      const auto task = recognizer->startTask(request, observer.handler(), nullptr);
      double lastChange = 0;
      int changes = 0;
      const std::size_t frames = speech.samples.size();
      std::size_t buffers = 0;
      for (std::size_t frame = 0; frame < frames; frame += chunk) {
        const void* const plane[1] = {&speech.samples[frame]};
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(chunk, frames - frame));
        request->append(BorrowedAudioBuffer(view(speech, n, plane)));
        ++buffers;
        observer.wait([&] { return observer.buffersDecoded >= buffers; });
        const std::lock_guard lock(observer.mutex);
        if (observer.changes != changes) {
          changes = observer.changes;
          lastChange = static_cast<double>(frame + n) / speech.rate;
        }
      }
      settle.push_back(lastChange - speech.speechEnd);
      {
        const std::lock_guard lock(observer.mutex);
        if (observer.text == kPhrases[p]) ++exact;
      }
      request->endAudio();
      observer.wait([&] { return observer.ended; });
    }
  }
  std::sort(settle.begin(), settle.end());
  state.counters["median_s"] = settle[settle.size() / 2];
  state.counters["max_s"] = settle.back();
  state.counters["exact_before_end"] = exact;
}
BENCHMARK(BM_SettleAfterSpeech)->Arg(1024)->Arg(1600)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- the stand-in large model -----------------------------------------------

std::vector<std::string> englishSentences() {
  std::ifstream in(fs::path(VOICE_INPUT_SOURCE_DIR) / "bench" / "english_sentences.txt");
  std::vector<std::string> sentences;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) sentences.push_back(line);
  }
  return sentences;
}

// Each sentence at 16 kHz, made once for all the benchmarks below.
const std::vector<Speech<std::int16_t>>& englishSpeech() {
  static const auto speech = [] {
    std::vector<Speech<std::int16_t>> all;
    for (const std::string& sentence : englishSentences()) {
      all.push_back(speak<std::int16_t>(sentence, 16000, 1, /*english=*/true));
    }
    return all;
  }();
  return speech;
}

std::size_t wordCount(const std::string& text) {
  std::istringstream in(text);
  return static_cast<std::size_t>(std::distance(std::istream_iterator<std::string>(in), {}));
}

void reportAccuracy(benchmark::State& state, double cpu, double audio, std::size_t errors,
                    std::size_t words) {
  state.counters["rtf"] = cpu / audio;
  state.counters["audio_s"] = audio;
  state.counters["wer_percent"] = 100.0 * static_cast<double>(errors) / static_cast<double>(words);
  state.counters["words"] = static_cast<double>(words);
}

// CPU time of the whole process: while the benchmark's thread waits, that of
// the decoding thread.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The library alone, with its default settings: a fresh decoder for each
// sentence, as each session has, fed 20 ms at a time with a hypothesis asked
// for each time and utterances ended by the voice detector, as the recognizer
// does. The load is not counted.
void BM_LargeModelLibraryDefaults(benchmark::State& state) {
  const auto& speech = englishSpeech();
  const auto sentences = englishSentences();
  const std::string hmm = (kLargeModel / "acoustic").string();
  const std::string dict = (kLargeModel / "dictionary.dict").string();
  const std::string lm = (kLargeModel / "language.lm.bin").string();
  for (auto _ : state) {
    double cpu = 0;
    double audio = 0;
    std::size_t errors = 0;
    std::size_t words = 0;
    for (std::size_t i = 0; i < speech.size(); ++i) {
      cmd_ln_t* config =
          cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), "-lm",
                      lm.c_str(), "-logfn", "/dev/null", nullptr);
      ps_decoder_t* decoder = ps_init(config);
      cmd_ln_free_r(config);
      if (decoder == nullptr) {
        state.SkipWithError("the large model did not load");
        return;
      }
      const std::vector<std::int16_t>& samples = speech[i].samples;
      std::string heard;
      const auto endUtterance = [&] {
        ps_end_utt(decoder);
        const char* said = ps_get_hyp(decoder, nullptr);
        if (said == nullptr || *said == '\0') return;
        if (!heard.empty()) heard += ' ';
        heard += said;
      };
      const double started = cpuSeconds();
      ps_start_utt(decoder);
      bool inSpeech = false;
      for (std::size_t at = 0; at < samples.size(); at += 320) {
        ps_process_raw(decoder, samples.data() + at,
                       std::min<std::size_t>(320, samples.size() - at), FALSE, FALSE);
        ps_get_hyp(decoder, nullptr);
        // Utterances end where the voice detector says, as in the recognizer.
        const bool speaking = ps_get_in_speech(decoder) != 0;
        if (inSpeech && !speaking) {
          endUtterance();
          ps_start_utt(decoder);
        }
        inSpeech = speaking;
      }
      endUtterance();
      cpu += cpuSeconds() - started;
      audio += speech[i].seconds();
      errors += test::wordErrors(sentences[i], heard);
      words += wordCount(sentences[i]);
      ps_free(decoder);
    }
    state.SetIterationTime(cpu);
    reportAccuracy(state, cpu, audio, errors, words);
  }
}
BENCHMARK(BM_LargeModelLibraryDefaults)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The recognizer with its built-in settings, a task for each sentence: the
// CPU from the audio's arrival at a loaded decoder to the final result.
void BM_LargeModelBuiltInSettings(benchmark::State& state) {
  const auto& speech = englishSpeech();
  const auto sentences = englishSentences();
  for (auto _ : state) {
    double cpu = 0;
    double audio = 0;
    std::size_t errors = 0;
    std::size_t words = 0;
    for (std::size_t i = 0; i < speech.size(); ++i) {
      Observer observer;
      const auto recognizer =
          linux_backend::makePocketSphinxRecognizer(kLargeModel, observer.options());
      const auto request = recognizer->makeRequest();
      const auto task = recognizer->startTask(request, observer.handler(), nullptr);
      observer.wait([&] { return observer.idle; });
      const double started = cpuSeconds();
      append(*request, speech[i], 1024);
      request->endAudio();
      observer.wait([&] { return observer.ended; });
      cpu += cpuSeconds() - started;
      audio += speech[i].seconds();
      errors += test::wordErrors(sentences[i], observer.text);
      words += wordCount(sentences[i]);
    }
    state.SetIterationTime(cpu);
    reportAccuracy(state, cpu, audio, errors, words);
  }
}
BENCHMARK(BM_LargeModelBuiltInSettings)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// From `startTask` until the large model is loaded and the decoder waits for
// audio.
void BM_LargeModelTaskStartUp(benchmark::State& state) {
  for (auto _ : state) {
    Observer observer;
    const auto recognizer =
        linux_backend::makePocketSphinxRecognizer(kLargeModel, observer.options());
    const auto request = recognizer->makeRequest();
    const auto started = std::chrono::steady_clock::now();
    const auto task = recognizer->startTask(request, observer.handler(), nullptr);
    observer.wait([&] { return observer.idle; });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
}
BENCHMARK(BM_LargeModelTaskStartUp)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A 25 s utterance spoken in real time (buffers of 1024 frames at their
// pace) to a decoder made three times slower than real time; what the task
// told, stamped as it came, with what waited undecoded, is replayed into a
// session on the fake platform. Counts the words the decoder had produced by
// the session's deadline that the session's answer lacks, the partials sent
// twice in a row, and the audio the queue dropped.
void BM_LargeModelLaggingThreeTimes(benchmark::State& state) {
  const std::string sentence = test::kLongEnglishUtterance;
  const auto speech = speak<std::int16_t>(sentence, 16000, 1, /*english=*/true);
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    std::mutex mutex;
    std::vector<test::Told> told;
    std::shared_ptr<RecognitionTask> task;
    Clock::time_point started;
    // On the decoding thread, as each thing comes.
    const auto tell = [&](test::Told t) {
      const std::lock_guard lock(mutex);
      t.at = Clock::now() - started;
      t.undecoded = task ? task->undecodedAudio() : AudioDuration{};
      told.push_back(std::move(t));
    };
    auto options = linux_backend::DecodingOptions{};
    options.wrapDecoder = test::slowedBy(3, test::steadyDecodingClock());
    const auto recognizer = linux_backend::makePocketSphinxRecognizer(kLargeModel, options);
    const auto request = recognizer->makeRequest();
    {
      const std::lock_guard lock(mutex);
      started = Clock::now();
      task = recognizer->startTask(
          request,
          [&](std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
            tell({.result = std::move(result), .error = std::move(error)});
          },
          [&](AudioDuration decoded) { tell({.decoded = decoded}); });
    }
    const std::uint32_t chunk = 1024;
    const std::size_t frames = speech.samples.size();
    const auto deadline = started + std::chrono::seconds(30);
    for (std::size_t frame = 0; frame < frames && Clock::now() < deadline; frame += chunk) {
      std::this_thread::sleep_until(started + std::chrono::microseconds(frame * 1000000 / 16000));
      const void* const plane[1] = {&speech.samples[frame]};
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(chunk, frames - frame));
      request->append(BorrowedAudioBuffer(view(speech, n, plane)));
      tell({});  // what waits, every buffer
    }
    std::this_thread::sleep_until(deadline + std::chrono::milliseconds(100));
    task->cancel();
    const std::lock_guard lock(mutex);
    std::string byDeadline;
    for (const test::Told& t : told) {
      if (t.at > std::chrono::seconds(30)) break;
      if (t.result && !t.result->bestTranscription.empty()) byDeadline = t.result->bestTranscription;
    }
    const test::Replayed replayed = test::replayIntoSession(told);
    const std::string answer = test::finalText(replayed.lines).value_or("");
    state.counters["words_by_deadline"] = static_cast<double>(wordCount(byDeadline));
    state.counters["words_lost"] =
        static_cast<double>(wordCount(byDeadline)) - static_cast<double>(wordCount(answer));
    state.counters["partials_repeated"] = test::repeatsAPartial(replayed.lines) ? 1 : 0;
    state.counters["session_s"] = std::chrono::duration<double>(replayed.endedAt).count();
    state.counters["frames_dropped"] =
        static_cast<double>(frames) - static_cast<double>(linux_backend::framesAccepted(*request));
    state.counters["speech_s"] = speech.speechEnd;
  }
}
BENCHMARK(BM_LargeModelLaggingThreeTimes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
