// The PocketSphinx recognizer on the Russian test model, fed speech that
// espeak-ng makes at test time and sox turns into the format under test.
#include "platform/linux/pocketsphinx_recognizer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/testing/slowed_decoder.h"
#include "platform/linux/testing/test_support.h"
#include "session/parameters.h"
#include "testing/english_speech.h"
#include "testing/session_replay.h"

namespace voice_input::linux_backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kModelRoot = VOICE_INPUT_TEST_MODEL_ROOT;
const fs::path kModel = kModelRoot / "ru-RU";
// The stand-in for a real model: a large vocabulary, a trigram model.
const fs::path kLargeModel = fs::path(VOICE_INPUT_LARGE_MODEL_ROOT) / "ru-RU";

// Every phrase of the test model's grammar.
const char* const kPhrases[] = {
    "привет мир",      "добрый день",  "доброе утро", "как дела",
    "спасибо большое", "до свидания",  "открой окно", "закрой дверь",
    "включи свет",     "позвони маме", "который час", "сегодня хорошая погода",
};

// ---- speech made for the test ----------------------------------------------

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "cannot run: " + command;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  if (pclose(pipe) != 0) output = "failed: " + command + "\n" + output;
  return output;
}

// How sox should write the samples.
struct Format {
  double rate;
  std::uint32_t channels;
  SampleType type;
  bool interleaved;
  // Without dither, the silence around the speech is exact zeros.
  bool dither = true;
};

// Raw samples in a `Format`: one plane when interleaved, else one per channel.
struct Audio {
  Format format;
  std::uint32_t frames = 0;
  std::vector<std::vector<unsigned char>> planes;
};

class Speaker {
 public:
  Speaker() : dir_(fs::temp_directory_path() / ("voice-input-speech-" + std::to_string(getpid()))) {
    fs::create_directories(dir_);
  }
  ~Speaker() { fs::remove_all(dir_); }

  // `phrase` spoken by espeak-ng's Russian voice, or in `english` by
  // festival's HTS voice (the one the large model hears well), with half a
  // second of silence before it and `after` seconds after it. Fails the test
  // when the tools are missing.
  Audio speak(const std::string& phrase, const Format& format, double after = 1.5,
              bool english = false) {
    const std::lock_guard lock(mutex_);
    auto& wav = wavs_[phrase];
    if (wav.empty()) {
      wav = (dir_ / ("phrase-" + std::to_string(wavs_.size()) + ".wav")).string();
      const std::string failure = english ? run(test::festivalCommand(phrase, wav))
                                          : run("espeak-ng -v ru -w " + wav + " '" + phrase + "'");
      if (!failure.empty() || !fs::exists(wav)) {
        ADD_FAILURE() << "espeak-ng, festival and festvox-us-slt-hts (Debian packages) must be "
                         "installed to make test speech: "
                      << failure;
        wav.clear();
        return {};
      }
    }
    const bool isFloat = format.type == SampleType::kFloat32 || format.type == SampleType::kFloat64;
    const std::size_t bytes = bytesPerSample(format.type);
    const fs::path raw = dir_ / "out.raw";
    // -R: the same dither on every run, so a phrase the decoder hears once it
    // hears every time.
    const std::string failure =
        run(std::string("sox -R ") + (format.dither ? "" : "-D ") + wav + " -t raw -r " +
            std::to_string(format.rate) + " -c " + std::to_string(format.channels) + " -e " +
            (isFloat ? "floating-point" : "signed") + " -b " + std::to_string(bytes * 8) + " " +
            raw.string() + " pad 0.5 " + std::to_string(after));
    if (!failure.empty()) {
      ADD_FAILURE() << "sox (Debian package sox) must be installed to convert test speech: "
                    << failure;
      return {};
    }
    std::ifstream in(raw, std::ios::binary);
    std::vector<unsigned char> interleaved((std::istreambuf_iterator<char>(in)), {});
    Audio audio{
        format, static_cast<std::uint32_t>(interleaved.size() / bytes / format.channels), {}};
    if (format.interleaved) {
      audio.planes.push_back(std::move(interleaved));
      return audio;
    }
    audio.planes.assign(format.channels, std::vector<unsigned char>(audio.frames * bytes));
    for (std::uint32_t frame = 0; frame < audio.frames; ++frame) {
      for (std::uint32_t channel = 0; channel < format.channels; ++channel) {
        std::memcpy(&audio.planes[channel][frame * bytes],
                    &interleaved[(frame * format.channels + channel) * bytes], bytes);
      }
    }
    return audio;
  }

 private:
  const fs::path dir_;
  std::mutex mutex_;
  std::map<std::string, std::string> wavs_;
};

Speaker& speaker() {
  static Speaker instance;
  return instance;
}

const Format kMono16k{16000, 1, SampleType::kInt16, true};

// Appends `audio` as the tap would, `chunkFrames` at a time.
void append(RecognitionRequest& request, const Audio& audio, std::uint32_t chunkFrames) {
  const std::size_t bytes = bytesPerSample(audio.format.type);
  const std::size_t frameBytes = audio.format.interleaved ? bytes * audio.format.channels : bytes;
  std::vector<const void*> planes(audio.planes.size());
  for (std::uint32_t start = 0; start < audio.frames; start += chunkFrames) {
    for (std::size_t p = 0; p < planes.size(); ++p)
      planes[p] = &audio.planes[p][start * frameBytes];
    const PcmView view{AudioFormat{audio.format.rate, audio.format.channels}, audio.format.type,
                       audio.format.interleaved, std::min(chunkFrames, audio.frames - start),
                       std::span<const void* const>(planes)};
    request.append(BorrowedAudioBuffer(view));
  }
}

// ---- what the handler saw ---------------------------------------------------

struct Call {
  std::optional<RecognitionResult> result;
  std::optional<RecognitionError> error;
  bool afterEndAudio = false;
};

// The handler's calls, recorded from the decoding thread.
class Recorder {
 public:
  ResultHandler handler() {
    return [state = state_](std::optional<RecognitionResult> result,
                            std::optional<RecognitionError> error) {
      const std::lock_guard lock(state->mutex);
      state->calls.push_back({std::move(result), std::move(error), state->ended});
      state->changed.notify_all();
    };
  }
  // Idle reports, for `DecodingOptions::onIdle`.
  std::function<void(std::size_t)> idleHandler() {
    return [state = state_](std::size_t buffers) {
      const std::lock_guard lock(state->mutex);
      state->buffersDecoded = buffers;
      state->changed.notify_all();
    };
  }

  void endAudio(RecognitionRequest& request) {
    {
      const std::lock_guard lock(state_->mutex);
      state_->ended = true;
    }
    request.endAudio();
  }

  // Waits for a final result or an error (a safety net of 20 s keeps a
  // broken build from hanging) and returns every call so far.
  std::vector<Call> waitForEnd() {
    return waitFor([](const State& s) {
      return !s.calls.empty() && (s.calls.back().error || s.calls.back().result->isFinal);
    });
  }
  // Waits until the decoder has taken `buffers` buffers and gone idle.
  std::vector<Call> waitForIdleAfter(std::size_t buffers,
                                     std::chrono::seconds limit = std::chrono::seconds(20)) {
    return waitFor([buffers](const State& s) { return s.buffersDecoded >= buffers; }, limit);
  }
  // The count of the last idle report.
  std::size_t buffersDecoded() {
    const std::lock_guard lock(state_->mutex);
    return state_->buffersDecoded;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    bool ended = false;
    std::size_t buffersDecoded = 0;
  };

  template <typename Done>
  std::vector<Call> waitFor(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(state_->mutex);
    const bool ok = state_->changed.wait_for(lock, limit, [&] { return done(*state_); });
    EXPECT_TRUE(ok) << "the recognizer never got there";
    return state_->calls;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string describe(const std::vector<Call>& calls) {
  std::string text;
  for (const Call& call : calls) {
    if (call.error) {
      text += "error: " + call.error->localizedDescription + "\n";
    } else {
      text +=
          (call.result->isFinal ? "final: " : "partial: ") + call.result->bestTranscription + "\n";
    }
  }
  return text;
}

// What every task's calls must look like once it ended with a result: texts
// only when they change, one final result, last, and only after endAudio.
void expectWellFormed(const std::vector<Call>& calls) {
  SCOPED_TRACE(describe(calls));
  ASSERT_FALSE(calls.empty());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ASSERT_TRUE(calls[i].result) << "an error in a task that heard its audio";
    const bool last = i + 1 == calls.size();
    EXPECT_EQ(calls[i].result->isFinal, last);
    if (calls[i].result->isFinal) {
      EXPECT_TRUE(calls[i].afterEndAudio);
    }
    if (!last) {
      EXPECT_FALSE(calls[i].result->bestTranscription.empty());
    }
    if (i > 0 && !last) {
      EXPECT_NE(calls[i].result->bestTranscription, calls[i - 1].result->bestTranscription);
    }
  }
}

std::string finalText(const std::vector<Call>& calls) {
  if (calls.empty() || !calls.back().result) return "(no result)";
  return calls.back().result->bestTranscription;
}

struct Started {
  std::shared_ptr<RecognitionRequest> request;
  std::shared_ptr<RecognitionTask> task;
};

// Time that passes only when the decoding thread sleeps on it, by the
// slowdown: results are stamped in the decoder's own time, whatever the
// machine's speed. The tasks of one recognizer share it.
class VirtualClock final : public test::DecodingClock {
 public:
  time_point now() override {
    return time_point(std::chrono::steady_clock::duration(ticks_.load()));
  }
  void sleepUntil(time_point when) override {
    auto ticks = ticks_.load();
    while (when.time_since_epoch().count() > ticks &&
           !ticks_.compare_exchange_weak(ticks, when.time_since_epoch().count())) {
    }
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> ticks_{0};
};

// ---- hearing speech ----------------------------------------------------------

TEST(PocketSphinxRecognizer, HearsEveryPhraseOfTheTestModelWithAndWithoutDither) {
  const auto recognizer = makePocketSphinxRecognizer(kModel);
  struct Run {
    std::string phrase;
    bool dither;
    Recorder recorder;
    Started started;
  };
  std::vector<Run> runs;
  for (const char* phrase : kPhrases) {
    for (const bool dither : {true, false}) runs.push_back({phrase, dither, {}, {}});
  }
  // All at once: each task has a decoder and a thread of its own.
  for (Run& r : runs) {
    Format format = kMono16k;
    format.dither = r.dither;
    r.started.request = recognizer->makeRequest();
    append(*r.started.request, speaker().speak(r.phrase, format), 1024);
    r.recorder.endAudio(*r.started.request);
    r.started.task = recognizer->startTask(r.started.request, r.recorder.handler(), nullptr);
  }
  for (Run& r : runs) {
    SCOPED_TRACE(r.phrase + (r.dither ? ", dithered" : ", exact-zero silence"));
    const auto calls = r.recorder.waitForEnd();
    expectWellFormed(calls);
    EXPECT_EQ(finalText(calls), r.phrase);
  }
}

TEST(PocketSphinxRecognizer, ConvertsWhateverFormatTheTapDelivers) {
  const struct {
    const char* name;
    Format format;
    std::uint32_t chunkFrames;
    const char* phrase;
    bool partials;
  } cases[] = {
      {"16 kHz mono int16", kMono16k, 1024, "добрый день", true},
      {"48 kHz stereo float interleaved, the microphone's",
       {48000, 2, SampleType::kFloat32, true},
       1024,
       "привет мир",
       true},
      {"48 kHz stereo float planar",
       {48000, 2, SampleType::kFloat32, false},
       4800,
       "спасибо большое",
       true},
      {"44.1 kHz stereo int16 interleaved",
       {44100, 2, SampleType::kInt16, true},
       2205,
       "позвони маме",
       true},
      {"22.05 kHz mono int32", {22050, 1, SampleType::kInt32, true}, 1500, "который час", true},
      {"48 kHz mono float64, without partial results",
       {48000, 1, SampleType::kFloat64, true},
       1024,
       "до свидания",
       false},
  };
  const auto recognizer = makePocketSphinxRecognizer(kModel);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    const auto request = recognizer->makeRequest();
    request->setShouldReportPartialResults(c.partials);
    const auto task = recognizer->startTask(request, recorder.handler(), nullptr);
    const Audio audio = speaker().speak(c.phrase, c.format);
    append(*request, audio, c.chunkFrames);
    EXPECT_EQ(framesAccepted(*request), audio.frames);
    recorder.endAudio(*request);
    const auto calls = recorder.waitForEnd();
    expectWellFormed(calls);
    EXPECT_EQ(finalText(calls), c.phrase);
    if (!c.partials) {
      EXPECT_EQ(calls.size(), 1U) << describe(calls);
    }
  }
}

TEST(PocketSphinxRecognizer, ReportsEachUtteranceWhileListeningAndTheFinalOnlyAfterEndAudio) {
  Recorder recorder;
  const auto recognizer = makePocketSphinxRecognizer(kModel, {.onIdle = recorder.idleHandler()});
  const auto request = recognizer->makeRequest();
  const std::uint32_t chunk = 1024;
  std::size_t buffers = 0;
  for (const char* phrase : {"включи свет", "как дела"}) {
    const Audio audio = speaker().speak(phrase, kMono16k);
    append(*request, audio, chunk);
    buffers += (audio.frames + chunk - 1) / chunk;
  }
  const auto task = recognizer->startTask(request, recorder.handler(), nullptr);

  // Everything decoded, the audio not ended: both utterances are closed and
  // reported, and nothing is final.
  const auto listening = recorder.waitForIdleAfter(buffers);
  SCOPED_TRACE(describe(listening));
  ASSERT_FALSE(listening.empty());
  for (const Call& call : listening) {
    ASSERT_TRUE(call.result);
    EXPECT_FALSE(call.result->isFinal);
  }
  EXPECT_EQ(listening.back().result->bestTranscription, "включи свет как дела");

  recorder.endAudio(*request);
  const auto calls = recorder.waitForEnd();
  expectWellFormed(calls);
  EXPECT_EQ(calls.size(), listening.size() + 1) << "the final result is the only new call";
  EXPECT_EQ(finalText(calls), "включи свет как дела");
}

// How many of the newest buffers, of `frames` each at 16 kHz, the queue keeps
// within `capacity`: those that fit, and always the last.
std::size_t buffersKept(const std::vector<std::uint32_t>& frames,
                        std::chrono::milliseconds capacity) {
  const std::uint64_t room = static_cast<std::uint64_t>(capacity.count()) * 16;
  std::uint64_t queued = 0;
  std::size_t kept = 0;
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    queued += *it;
    if (kept > 0 && queued > room) break;
    ++kept;
  }
  return kept;
}

TEST(PocketSphinxRecognizer, OnOverflowTheOldestAudioIsDroppedWithoutBlocking) {
  // Exact-zero silence: the decoder's voice detector, having learnt a floor
  // of zeros, would take the dither left of the first phrase for speech.
  const Format format{16000, 1, SampleType::kInt16, true, /*dither=*/false};
  const Audio first = speaker().speak("открой окно", format);
  const Audio second = speaker().speak("сегодня хорошая погода", format);
  // Room for the second phrase and the end of the silence after the first.
  const auto capacity = std::chrono::milliseconds(second.frames / 16 + 1000);
  // The buffer size may change while the queue is full: smaller buffers need
  // more of the queue's slots than it had when it began dropping, larger ones
  // more room than the storage of the buffers they replace.
  const struct {
    const char* name;
    std::uint32_t firstChunk;
    std::uint32_t secondChunk;
  } cases[] = {
      {"one size", 1024, 1024},
      {"smaller buffers once full", 4800, 256},
      {"larger buffers once full", 256, 4800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    const auto recognizer =
        makePocketSphinxRecognizer(kModel, {.queueCapacity = capacity, .onIdle = recorder.idleHandler()});
    const auto request = recognizer->makeRequest();
    // Nothing takes audio yet: an append that waited for room would never
    // return.
    std::vector<std::uint32_t> frames;
    const std::pair<const Audio*, std::uint32_t> parts[] = {{&first, c.firstChunk},
                                                            {&second, c.secondChunk}};
    for (const auto& [audio, chunk] : parts) {
      append(*request, *audio, chunk);
      for (std::uint32_t start = 0; start < audio->frames; start += chunk) {
        frames.push_back(std::min(chunk, audio->frames - start));
      }
    }
    EXPECT_EQ(framesAccepted(*request), first.frames + second.frames);

    const auto task = recognizer->startTask(request, recorder.handler(), nullptr);
    // The first wait for more audio comes once everything kept was decoded.
    recorder.waitForIdleAfter(1);
    EXPECT_EQ(recorder.buffersDecoded(), buffersKept(frames, capacity));
    recorder.endAudio(*request);
    const auto calls = recorder.waitForEnd();
    expectWellFormed(calls);
    EXPECT_EQ(finalText(calls), "сегодня хорошая погода");
  }
}

TEST(PocketSphinxRecognizer, AudioAfterEndAudioIsDropped) {
  const auto recognizer = makePocketSphinxRecognizer(kModel);
  const auto request = recognizer->makeRequest();
  Recorder recorder;
  const auto task = recognizer->startTask(request, recorder.handler(), nullptr);
  const Audio heard = speaker().speak("доброе утро", kMono16k);
  append(*request, heard, 4800);
  recorder.endAudio(*request);
  append(*request, speaker().speak("закрой дверь", kMono16k), 4800);
  request->endAudio();

  EXPECT_EQ(framesAccepted(*request), heard.frames);
  const auto calls = recorder.waitForEnd();
  expectWellFormed(calls);
  EXPECT_EQ(finalText(calls), "доброе утро");
}

// ---- the session's silence rule on the decoder's own time ------------------

// Audio as a microphone gives it, on decoder time that runs on while the
// decoder waits: each tap buffer arrives once its last frame has been
// captured, and the audio ends after the last one. Everything happens on the
// decoding thread (the slowed decoder sleeps on the clock, the task's idle
// hook moves it on), so a run is the same on any machine.
class CaptureClock final : public test::DecodingClock {
 public:
  // Recording stops at `until`, or when the task ends.
  CaptureClock(Audio audio, std::chrono::steady_clock::duration until)
      : audio_(std::move(audio)), until_(until) {}

  // Runs `recognizer` on the audio, `slowdown` times slower than real time.
  static std::vector<test::Told> record(const fs::path& model, Audio audio, double slowdown,
                                  std::chrono::steady_clock::duration until = 40s) {
    const auto clock = std::make_shared<CaptureClock>(std::move(audio), until);
    const auto recognizer = makePocketSphinxRecognizer(
        model, {.onIdle = [clock](std::size_t) { clock->idle(); },
                .wrapDecoder = test::slowedBy(slowdown, clock)});
    const auto request = recognizer->makeRequest();
    clock->request_ = request.get();
    const auto task = recognizer->startTask(
        request,
        [clock](std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
          const bool ends = error || (result && result->isFinal);
          clock->tell({.result = std::move(result), .error = std::move(error)}, ends);
        },
        [clock](AudioDuration decoded) { clock->tell({.decoded = decoded}); });
    clock->started(task.get());
    clock->waitDone();
    task->cancel();
    return clock->told();
  }

  time_point now() override {
    const std::lock_guard lock(mutex_);
    return time_point(ticks_);
  }
  void sleepUntil(time_point when) override { moveTo(when.time_since_epoch()); }

 private:
  static constexpr std::uint32_t kBufferFrames = 1024;

  // The arrival of buffer `i`: when its last frame was captured.
  std::chrono::steady_clock::duration arrival(std::uint32_t i) const {
    const std::uint32_t end = std::min(audio_.frames, (i + 1) * kBufferFrames);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(end / audio_.format.rate));
  }
  std::uint32_t bufferCount() const { return (audio_.frames + kBufferFrames - 1) / kBufferFrames; }

  // All that came is decoded: time runs on to the next buffer.
  void idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return task_ != nullptr; });
    const auto next = next_ < bufferCount() ? arrival(next_) : ticks_;
    lock.unlock();
    moveTo(next);
  }

  void moveTo(std::chrono::steady_clock::duration when) {
    std::unique_lock lock(mutex_);
    ticks_ = std::max(ticks_, when);
    while (next_ < bufferCount() && arrival(next_) <= ticks_) {
      const std::uint32_t first = next_ * kBufferFrames;
      Audio piece{audio_.format, std::min(kBufferFrames, audio_.frames - first), {}};
      piece.planes.emplace_back(audio_.planes[0].begin() + first * 2,
                                audio_.planes[0].begin() + (first + piece.frames) * 2);
      ++next_;
      append(*request_, piece, kBufferFrames);
    }
    if (next_ == bufferCount() && !ended_) {
      ended_ = true;
      request_->endAudio();
    }
    if (ticks_ >= until_) done_ = true;
    told_.push_back({.at = ticks_, .undecoded = task_ ? task_->undecodedAudio() : AudioDuration{}});
    changed_.notify_all();
  }

  void tell(test::Told told, bool ends = false) {
    const std::lock_guard lock(mutex_);
    told.at = ticks_;
    told.undecoded = task_ ? task_->undecodedAudio() : AudioDuration{};
    told_.push_back(std::move(told));
    if (ends) done_ = true;
    changed_.notify_all();
  }

  void started(RecognitionTask* task) {
    const std::lock_guard lock(mutex_);
    task_ = task;
    changed_.notify_all();
  }

  void waitDone() {
    std::unique_lock lock(mutex_);
    // A safety net: a broken build must not hang the suite.
    changed_.wait_for(lock, 120s, [this] { return done_; });
  }

  std::vector<test::Told> told() {
    const std::lock_guard lock(mutex_);
    return told_;
  }

  const Audio audio_;
  const std::chrono::steady_clock::duration until_;
  RecognitionRequest* request_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  RecognitionTask* task_ = nullptr;
  std::chrono::steady_clock::duration ticks_{};
  std::uint32_t next_ = 0;
  bool ended_ = false;
  bool done_ = false;
  std::vector<test::Told> told_;
};

// The session's answer, or what its lines were.
std::string finalOf(const std::vector<std::string>& lines) {
  if (auto final = test::finalText(lines)) return *final;
  std::string all = "(no final)";
  for (const std::string& line : lines) all += "\n" + line;
  return all;
}

// The index just past the last sample of `audio` (16 kHz mono int16) above
// -40 dB, or of the first one, from the start.
std::uint32_t loudEdge(const Audio& audio, bool last) {
  const auto* samples = reinterpret_cast<const std::int16_t*>(audio.planes[0].data());
  const auto loud = [&](std::uint32_t i) { return std::abs(samples[i]) >= 328; };
  if (last) {
    std::uint32_t end = audio.frames;
    while (end > 0 && !loud(end - 1)) --end;
    return end;
  }
  std::uint32_t begin = 0;
  while (begin < audio.frames && !loud(begin)) ++begin;
  return begin;
}

// `first`'s speech, `pause` seconds of silence, then `second`'s speech and
// the silence after it.
Audio withPause(const Audio& first, double pause, const Audio& second) {
  const std::uint32_t end = loudEdge(first, /*last=*/true);
  const std::uint32_t begin = loudEdge(second, /*last=*/false);
  const auto silence = static_cast<std::uint32_t>(pause * first.format.rate);
  Audio joined{first.format, end + silence + (second.frames - begin), {{}}};
  auto& bytes = joined.planes[0];
  bytes.assign(first.planes[0].begin(), first.planes[0].begin() + end * 2);
  bytes.resize(bytes.size() + std::size_t{silence} * 2, 0);
  bytes.insert(bytes.end(), second.planes[0].begin() + begin * 2, second.planes[0].end());
  return joined;
}

// A pause between two phrases (from the last loud sample to the next, in
// exact silence), the decoder 1, 2 or 3 times slower than real time: a lag
// changes nothing, each session ends as it would with a decoder that keeps
// up. In real time the rule keeps a short pause and ends at a long one; in
// between, what it does depends on how soon the recognizer hears the second
// phrase (the test model: 0.5-0.7 s after its onset), the same at any speed.
TEST(PocketSphinxRecognizer, APauseEndsTheSessionOrNotAsItWouldWithoutALag) {
  const Audio first = speaker().speak("привет мир", kMono16k, 0);
  const Audio second = speaker().speak("который час", kMono16k, 1.5);
  const struct {
    double pause;
    std::optional<std::string> inRealTime;  // none: as the recognizer's latency has it
  } pauses[] = {
      {0.6, "привет мир который час"},
      {0.9, std::nullopt},
      {1.1, std::nullopt},
      {2.0, "привет мир"},
  };
  for (const auto& p : pauses) {
    std::optional<std::string> inRealTime;
    for (const double slowdown : {1.0, 2.0, 3.0}) {
      SCOPED_TRACE(std::to_string(slowdown) + "x slower, a pause of " + std::to_string(p.pause) +
                   " s");
      const test::Replayed replayed = test::replayIntoSession(
          CaptureClock::record(kModel, withPause(first, p.pause, second), slowdown));
      const std::string final = finalOf(replayed.lines);
      if (!inRealTime) {
        inRealTime = final;
        if (p.inRealTime) {
          EXPECT_EQ(final, *p.inRealTime);
        }
        EXPECT_THAT(final, ::testing::StartsWith("привет мир"));
      }
      EXPECT_EQ(final, *inRealTime) << "the lag changed the outcome";
      EXPECT_FALSE(test::repeatsAPartial(replayed.lines)) << "the same text sent twice";
    }
  }
}

// Decoding three times slower than speech, as on a machine too slow for the
// large model, with 25 s of one utterance captured in real time: by the
// session's deadline the decoder is 20 s behind, and every result it gave
// comes before the session ends, at the deadline; it never ends early for
// silence that is only speech waiting, and no text is sent twice.
TEST(PocketSphinxRecognizer, ALaggingDecoderNeverEndsTheSessionBeforeItsDeadline) {
  const Audio audio = speaker().speak(test::kLongEnglishUtterance, kMono16k, 3, /*english=*/true);
  ASSERT_GT(audio.frames, 28U * 16000) << "25 s of speech or more";
  const auto told = CaptureClock::record(kLargeModel, audio, 3, kDeadlineDelay + 1s);
  const test::Replayed replayed = test::replayIntoSession(told);
  SCOPED_TRACE(replayed.lines.empty() ? "" : replayed.lines.back());
  EXPECT_GE(replayed.endedAt, std::chrono::steady_clock::duration(kDeadlineDelay))
      << "ended early";
  std::string lastBeforeDeadline;
  for (const test::Told& t : told) {
    if (t.at >= kDeadlineDelay) break;
    if (t.result && !t.result->bestTranscription.empty()) lastBeforeDeadline = t.result->bestTranscription;
  }
  EXPECT_THAT(lastBeforeDeadline, ::testing::HasSubstr(" the "));
  EXPECT_EQ(finalOf(replayed.lines), lastBeforeDeadline);
  EXPECT_FALSE(test::repeatsAPartial(replayed.lines)) << "the same text sent twice";
}

// ---- cancelling and letting go -----------------------------------------------

// A request with three phrases and the end of audio: without a cancel, a task
// on it makes several more calls after its first.
std::shared_ptr<RecognitionRequest> busyRequest(SpeechRecognizer& recognizer) {
  auto request = recognizer.makeRequest();
  for (const char* phrase : {"привет мир", "который час", "включи свет"}) {
    append(*request, speaker().speak(phrase, kMono16k, 0.8), 1024);
  }
  request->endAudio();
  return request;
}

TEST(PocketSphinxRecognizer, AfterCancelAtMostOneMoreCall) {
  const auto recognizer = makePocketSphinxRecognizer(kModel);
  for (const bool inHandler : {true, false}) {
    SCOPED_TRACE(inHandler ? "cancelled by the handler" : "cancelled on the test thread");
    struct Shared {
      std::mutex mutex;
      std::condition_variable changed;
      std::shared_ptr<RecognitionTask> task;
      int calls = 0;
      int callsBeforeCancel = -1;
      bool cancelled = false;
    };
    const auto shared = std::make_shared<Shared>();
    // Notes how many calls came before it, then cancels.
    const auto cancel = [](Shared& s) {
      std::shared_ptr<RecognitionTask> task;
      {
        const std::lock_guard lock(s.mutex);
        s.callsBeforeCancel = s.calls;
        task = s.task;
      }
      task->cancel();
      task.reset();
      const std::lock_guard lock(s.mutex);
      s.cancelled = true;
      s.changed.notify_all();
    };
    {
      // Held until the task is stored, so that the handler finds it.
      const std::lock_guard storing(shared->mutex);
      shared->task =
          recognizer->startTask(busyRequest(*recognizer), [shared, inHandler, cancel](auto, auto) {
            bool first = false;
            {
              const std::lock_guard lock(shared->mutex);
              first = ++shared->calls == 1;
              shared->changed.notify_all();
            }
            if (inHandler && first) cancel(*shared);
          }, nullptr);
    }
    {
      std::unique_lock lock(shared->mutex);
      ASSERT_TRUE(shared->changed.wait_for(
          lock, 20s, [&] { return inHandler ? shared->cancelled : shared->calls > 0; }));
    }
    if (!inHandler) cancel(*shared);

    // Dropping the task waits for its thread: nothing is left to call.
    std::shared_ptr<RecognitionTask> task;
    {
      const std::lock_guard lock(shared->mutex);
      task = std::move(shared->task);
    }
    task.reset();
    const std::lock_guard lock(shared->mutex);
    EXPECT_GE(shared->callsBeforeCancel, 1);
    EXPECT_LE(shared->calls - shared->callsBeforeCancel, 1);
  }
}

TEST(PocketSphinxRecognizer, ATaskDroppedOnItsOwnThreadLetsTheThreadFinishAlone) {
  const auto recognizer = makePocketSphinxRecognizer(kModel);
  const auto request = busyRequest(*recognizer);
  struct Shared {
    std::mutex mutex;
    std::condition_variable dropped;
    std::shared_ptr<RecognitionTask> task;
    bool done = false;
  };
  const auto shared = std::make_shared<Shared>();
  std::unique_lock lock(shared->mutex);
  shared->task = recognizer->startTask(request, [shared](auto, auto) {
    std::shared_ptr<RecognitionTask> last;
    {
      const std::lock_guard inner(shared->mutex);
      last = std::move(shared->task);
      shared->done = true;
    }
    // The last reference goes here, on the decoding thread: no join of
    // itself, nothing freed under it.
    last.reset();
    shared->dropped.notify_all();
  }, nullptr);
  EXPECT_TRUE(shared->dropped.wait_for(lock, 20s, [&] { return shared->done; }));
}

// ---- failures ----------------------------------------------------------------

class BrokenModel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("voice-input-broken-model-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The test model, with `grammar` for its grammar and an empty acoustic
  // model when `acoustic` is false.
  void make(const std::string& grammar, bool acoustic) {
    fs::create_directories(dir_);
    if (acoustic) {
      fs::create_directory_symlink(fs::read_symlink(kModel / "acoustic"), dir_ / "acoustic");
    } else {
      fs::create_directories(dir_ / "acoustic");
    }
    fs::copy_file(kModel / "dictionary.dict", dir_ / "dictionary.dict");
    std::ofstream(dir_ / "grammar.jsgf") << grammar;
  }

  fs::path dir_;
};

TEST_F(BrokenModel, EndsTheTaskWithAnErrorThatSaysWhatFailed) {
  const std::string good = "#JSGF V1.0;\ngrammar g;\npublic <p> = привет мир;\n";
  const struct {
    const char* name;
    std::string grammar;
    bool acoustic;
    const char* reason;
  } cases[] = {
      {"no acoustic model", good, false, "mdef"},
      {"a word missing from the dictionary",
       "#JSGF V1.0;\ngrammar g;\npublic <p> = привет незнакомец;\n", true,
       "'незнакомец' is missing in the dictionary"},
      // Not a syntax error: the grammar parser leaks on those.
      {"a grammar without a public rule", "#JSGF V1.0;\ngrammar g;\n<p> = привет мир;\n", true,
       "No public rules"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    make(c.grammar, c.acoustic);
    const auto recognizer = makePocketSphinxRecognizer(dir_);
    EXPECT_TRUE(recognizer->isAvailable()) << "nothing is loaded before a task starts";
    const auto request = recognizer->makeRequest();
    Recorder recorder;
    const auto task = recognizer->startTask(request, recorder.handler(), nullptr);
    const auto calls = recorder.waitForEnd();
    ASSERT_EQ(calls.size(), 1U) << describe(calls);
    ASSERT_TRUE(calls[0].error) << describe(calls);
    const std::string& description = calls[0].error->localizedDescription;
    EXPECT_NE(description.find("Could not load the speech model in '" + dir_.string() + "'"),
              std::string::npos)
        << description;
    EXPECT_NE(description.find(c.reason), std::string::npos) << description;
  }
}

// Damaged copies of the test model, of the kinds a full disk, a broken
// download or a packaging slip leave. The library reads model files without
// bounds checks and ends the process on what it does check: each of these
// crashed it, ended it, blocked its decoder, or left a decoder that heard
// nothing, where the task must end with one error that says what is wrong.
TEST(DamagedModel, EndsTheTaskWithOneErrorThatNamesTheDamage) {
  using namespace test;
  const fs::path languageModel =
      fs::read_symlink(kModel / "acoustic").parent_path() / "en-us-phone.lm.bin";
  const struct {
    const char* name;
    std::function<void(const ModelCopy&)> damage;
    const char* says;
  } cases[] = {
      {"mdef cut in half",
       [](const ModelCopy& m) {
         cutTo(m / "acoustic/mdef", fs::file_size(m / "acoustic/mdef") / 2);
       },
       "acoustic/mdef is cut short"},
      {"sendump cut in half",
       [](const ModelCopy& m) {
         cutTo(m / "acoustic/sendump", fs::file_size(m / "acoustic/sendump") / 2);
       },
       "acoustic/sendump is cut short"},
      {"transition_matrices cut short",
       [](const ModelCopy& m) { cutTo(m / "acoustic/transition_matrices", 1000); },
       "acoustic/transition_matrices is cut short"},
      {"the means' values scrambled, their header whole",
       [](const ModelCopy& m) { scramble(m / "acoustic/means", 100); },
       "acoustic/means: Checksum error"},
      {"means scrambled whole", [](const ModelCopy& m) { scramble(m / "acoustic/means"); },
       "acoustic/means has a damaged header"},
      {"/dev/zero as mdef",
       [](const ModelCopy& m) { replaceWithLink(m / "acoustic/mdef", "/dev/zero"); },
       "acoustic/mdef is not a regular file: it is a device"},
      {"a FIFO as mdef", [](const ModelCopy& m) { replaceWithFifo(m / "acoustic/mdef"); },
       "acoustic/mdef is not a regular file: it is a FIFO"},
      {"a binary language model cut short",
       [&languageModel](const ModelCopy& m) {
         fs::copy_file(languageModel, m / "language.lm.bin");
         cutShort(m / "language.lm.bin", 100);
       },
       "language.lm.bin is cut short"},
  };
  const Audio speech = speaker().speak("привет мир", kMono16k);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelCopy model(kModel, fs::temp_directory_path() /
                                      ("voice-input-damaged-model-" + std::to_string(getpid())));
    c.damage(model);
    const auto recognizer = makePocketSphinxRecognizer(model.dir());
    const auto request = recognizer->makeRequest();
    Recorder recorder;
    const auto task = recognizer->startTask(request, recorder.handler(), nullptr);
    append(*request, speech, 1024);
    recorder.endAudio(*request);
    const auto calls = recorder.waitForEnd();
    unblockFifo(model / "acoustic/mdef");
    ASSERT_EQ(calls.size(), 1U) << describe(calls);
    ASSERT_TRUE(calls[0].error) << describe(calls);
    const std::string& description = calls[0].error->localizedDescription;
    EXPECT_EQ(
        description.rfind("Could not load the speech model in '" + model.dir().string() + "': ", 0),
        0U)
        << description;
    EXPECT_NE(description.find(c.says), std::string::npos) << description;
  }
}

// Starts a task on the test model with the process's address space limited to
// what it uses plus `room` bytes, and ends the process once the task ends,
// with "ended with final: <text>" or "ended with error: <description>" on
// standard error. For a death test's child: a process that loaded models
// before reuses address space it holds already.
[[noreturn]] void endTaskUnderAddressSpaceLimit(std::uint64_t room) {
  const auto recognizer = makePocketSphinxRecognizer(kModel);
  const auto request = recognizer->makeRequest();
  request->endAudio();
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<std::string> outcome;
  std::uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlimit limit{pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + room,
                     RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &limit);
  const auto task = recognizer->startTask(
      request, [&](std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
        const std::lock_guard lock(mutex);
        outcome =
            error ? "error: " + error->localizedDescription : "final: " + result->bestTranscription;
        ended.notify_all();
      }, nullptr);
  std::unique_lock lock(mutex);
  if (ended.wait_for(lock, 20s, [&] { return outcome.has_value(); })) {
    std::fprintf(stderr, "\nended with %s\n", outcome->c_str());
  }
  ::_exit(0);
}

// Memory that runs out while the model loads, whatever room is left: the task
// ends with an error that says so, or with no thread to start, or it loads
// and ends as usual; never the process with it.
TEST(DamagedModel, MemoryThatRunsOutWhileLoadingEndsTheTaskWithAnError) {
  if (test::kSanitized)
    GTEST_SKIP() << "the sanitizers' shadow memory takes any address-space limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string outOfMemory =
      "error: Could not load the speech model in '" + kModel.string() + "': out of memory";
  int ranOut = 0;
  for (std::uint64_t mib = 0; mib <= 64; mib += 2) {
    std::string end = "(nothing)";
    const auto keepEnd = [&end](const std::string& errors) {
      constexpr std::string_view kMark = "\nended with ";
      if (const auto at = errors.rfind(kMark); at != std::string::npos) {
        end = errors.substr(at + kMark.size(), errors.find('\n', at + 1) - at - kMark.size());
      }
      return true;
    };
    EXPECT_EXIT(endTaskUnderAddressSpaceLimit(mib << 20), ::testing::ExitedWithCode(0),
                ::testing::Truly(keepEnd));
    SCOPED_TRACE(std::to_string(mib) + " MiB to spare: " + end);
    if (end == outOfMemory) {
      ++ranOut;
      continue;
    }
    EXPECT_TRUE(end == "final: " || end.rfind("error: Could not start speech decoding: ", 0) == 0);
  }
  EXPECT_GT(ranOut, 0) << "no limit made the model's loading run out of memory";
}

TEST(PocketSphinxRecognizer, ARequestFromElsewhereOrAlreadyInUseEndsWithAnError) {
  class ForeignRequest final : public RecognitionRequest {
   public:
    void setShouldReportPartialResults(bool) override {}
    void setRequiresOnDeviceRecognition(bool) override {}
    void append(const AudioBuffer&) override {}
    void endAudio() override {}
  };
  const auto recognizer = makePocketSphinxRecognizer(kModel);
  const auto used = recognizer->makeRequest();
  const auto first = recognizer->startTask(used, [](auto, auto) {}, nullptr);
  const struct {
    const char* name;
    std::shared_ptr<RecognitionRequest> request;
    const char* description;
  } cases[] = {
      {"another recognizer's request", std::make_shared<ForeignRequest>(),
       "The recognition request was not made by this recognizer."},
      {"a request already in use", used, "The recognition request already feeds another task."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    const auto task = recognizer->startTask(c.request, recorder.handler(), nullptr);
    const auto calls = recorder.waitForEnd();
    ASSERT_EQ(calls.size(), 1U) << describe(calls);
    ASSERT_TRUE(calls[0].error);
    EXPECT_EQ(calls[0].error->localizedDescription, c.description);
  }
}

// The libraries log their configuration, progress and errors; none of it may
// reach standard error.
TEST_F(BrokenModel, NothingReachesStandardError) {
  make("#JSGF V1.0;\ngrammar g;\npublic <p> = привет незнакомец;\n", true);
  const fs::path captured = dir_ / "stderr.txt";
  const int saved = dup(STDERR_FILENO);
  const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, STDERR_FILENO);
  close(file);
  for (const fs::path& model : {kModel, dir_}) {
    const auto recognizer = makePocketSphinxRecognizer(model);
    const auto request = recognizer->makeRequest();
    Recorder recorder;
    const auto task = recognizer->startTask(request, recorder.handler(), nullptr);
    append(*request, speaker().speak("как дела", kMono16k), 1024);
    recorder.endAudio(*request);
    recorder.waitForEnd();
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::ifstream in(captured);
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace voice_input::linux_backend
