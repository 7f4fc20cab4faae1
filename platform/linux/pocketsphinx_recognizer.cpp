#include "platform/linux/pocketsphinx_recognizer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/audio_feed.h"
#include "platform/linux/fatal_trap.h"
#include "platform/linux/pocketsphinx_decoder.h"
#include "platform/pcm/mix_down.h"

namespace voice_input::linux_backend {
namespace {

namespace fs = std::filesystem;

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

// How a decoding thread ended: it returned, or it stays parked in the library
// for good (fatal_trap.h), which no join would ever see.
class ThreadEnd {
 public:
  // Decoding thread.
  void set(bool parked) {
    const std::lock_guard lock(mutex_);
    state_ = parked ? State::kParked : State::kReturned;
    changed_.notify_all();
  }
  // Any other thread: whether the thread parked, once it ended either way.
  bool waitParked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return state_ != State::kRunning; });
    return state_ == State::kParked;
  }

 private:
  enum class State { kRunning, kReturned, kParked };
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kRunning;
};

// The decoding thread's body. A fatal path of the library, or memory that
// runs out in this code, ends the task with an error like any other failure.
void decode(Decoding& decoding, ThreadEnd& end) {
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

class PocketSphinxTask final : public RecognitionTask {
 public:
  PocketSphinxTask(std::shared_ptr<Decoding> decoding, std::shared_ptr<ThreadEnd> end,
                   std::thread thread)
      : decoding_(std::move(decoding)), end_(std::move(end)), thread_(std::move(thread)) {}

  PocketSphinxTask(const PocketSphinxTask&) = delete;
  PocketSphinxTask& operator=(const PocketSphinxTask&) = delete;

  ~PocketSphinxTask() override {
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

 private:
  const std::shared_ptr<Decoding> decoding_;
  const std::shared_ptr<ThreadEnd> end_;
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
                                               handler, options_);
    auto end = std::make_shared<ThreadEnd>();
    FatalTrap::holdReserve();
    std::thread thread;
    try {
      thread = std::thread([decoding, end] { decode(*decoding, *end); });
    } catch (const std::system_error& error) {
      handler(std::nullopt,
              RecognitionError{std::string("Could not start speech decoding: ") + error.what()});
    }
    return std::make_shared<PocketSphinxTask>(std::move(decoding), std::move(end),
                                              std::move(thread));
  }

 private:
  const fs::path modelDir_;
  const PocketSphinxOptions options_;
};

}  // namespace

std::uint64_t framesAccepted(const RecognitionRequest& request) {
  const auto* own = dynamic_cast<const PocketSphinxRequest*>(&request);
  return own ? own->framesAccepted() : 0;
}

std::shared_ptr<SpeechRecognizer> makePocketSphinxRecognizer(fs::path modelDir,
                                                             PocketSphinxOptions options) {
  return std::make_shared<PocketSphinxRecognizer>(std::move(modelDir), std::move(options));
}

}  // namespace voice_input::linux_backend
