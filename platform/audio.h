// The audio engine and its microphone input node.
//
// Threading: every call on the main thread; the tap block is called on the
// engine's own thread, the capture-stopped and access handlers on any thread.
// Backends: macos (AVAudioEngine, AVCaptureDevice), linux (PulseAudio; the
// microphone is always authorized), fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "platform/platform_error.h"

namespace voice_input {

// The stream format of a bus. Zero (or NaN) in either member means there is no
// usable stream.
struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
};

// How one sample is stored, in the machine's byte order.
enum class SampleType : std::uint8_t { kFloat32, kFloat64, kInt16, kInt32 };

constexpr std::size_t bytesPerSample(SampleType type) {
  switch (type) {
    case SampleType::kFloat32:
    case SampleType::kInt32:
      return 4;
    case SampleType::kFloat64:
      return 8;
    case SampleType::kInt16:
      return 2;
  }
  return 0;
}

// A read-only view of the samples of one buffer.
//
// Interleaved: `planes` holds one pointer to `frameLength * channelCount`
// samples, frame after frame. Otherwise it holds `channelCount` pointers, one
// per channel, to `frameLength` samples each. Integers are full scale; floats
// lie in [-1, 1].
struct PcmView {
  AudioFormat format;
  SampleType sampleType = SampleType::kFloat32;
  bool interleaved = true;
  std::uint32_t frameLength = 0;
  std::span<const void* const> planes;
};

// One captured buffer. The view, and the samples it points to, are valid as
// long as the buffer is; the tap block sees the buffer only during its call.
// A backend may keep its own object behind it (macOS wraps AVAudioPCMBuffer
// without copying), which only its own request looks for.
class AudioBuffer {
 public:
  virtual ~AudioBuffer() = default;
  virtual PcmView pcm() const = 0;
  std::uint32_t frameLength() const { return pcm().frameLength; }
};

// A buffer over samples that someone else owns and keeps alive.
class BorrowedAudioBuffer final : public AudioBuffer {
 public:
  explicit BorrowedAudioBuffer(const PcmView& view) : view_(view) {}
  PcmView pcm() const override { return view_; }

 private:
  PcmView view_;
};

// When a buffer was captured. Delivered with each buffer, not used by the
// program.
struct AudioTime {
  std::int64_t sampleTime = 0;
  std::uint64_t hostTime = 0;
};

// Called on the engine's thread with each captured buffer; the buffer is only
// valid during the call.
using TapBlock = std::function<void(const AudioBuffer& buffer, const AudioTime& when)>;

// Called, on any thread, when capture stops without `AudioEngine::stop`.
using CaptureStoppedHandler = std::function<void()>;

// Whether the user lets this program record from the microphone.
enum class MicrophoneAccess : std::uint8_t { kNotDetermined, kDenied, kRestricted, kAuthorized };

// Called once, on any thread, with the user's answer.
using MicrophoneAccessHandler = std::function<void(bool granted)>;

class AudioInputNode {
 public:
  virtual ~AudioInputNode() = default;

  // The microphone stream's format on `bus`. Reading it may connect to the
  // sound system; a format of 0 means there is no stream to open.
  virtual AudioFormat outputFormat(int bus) = 0;

  // Why the last `outputFormat` found no stream, when that was not the want
  // of a microphone: a sound system that did not answer in time, and at
  // which step. None otherwise.
  virtual std::optional<PlatformError> formatError() const = 0;

  // Installs `block` as the tap on `bus`, asking for buffers of `bufferSize`
  // frames; what arrives may be larger or smaller. An error means no tap was
  // installed.
  //
  // REQUIRES: `format` is what `outputFormat(bus)` returned. Backends that
  // need the stream's native description (macOS: the node's own
  // AVAudioFormat, which rate and channels alone cannot rebuild above two
  // channels) keep the one they reported and install with that.
  virtual std::optional<PlatformError> installTap(int bus, std::uint32_t bufferSize,
                                                  const AudioFormat& format, TapBlock block) = 0;

  // Removes the tap on `bus`; once it returns, the block is not called again
  // and the engine holds no copy of it that could run.
  virtual void removeTap(int bus) = 0;
};

class AudioEngine {
 public:
  virtual ~AudioEngine() = default;

  // The node of the default microphone; the same node each time, owned by the
  // engine.
  virtual AudioInputNode& inputNode() = 0;
  virtual void prepare() = 0;
  // Starts capturing; an error means the engine does not run.
  virtual std::optional<PlatformError> start() = 0;
  virtual bool isRunning() const = 0;
  virtual void stop() = 0;

  // Set before `start`. From `start` on, `handler` is called when capture
  // stops by itself, with no more buffers to come: the input device changed
  // or went away, the sound server died. At most once per start; never
  // because of `stop`. It may be called on any thread, even while `stop`
  // runs, so whoever handles it decides on the main queue whether it still
  // matters.
  virtual void setCaptureStoppedHandler(CaptureStoppedHandler handler) = 0;
};

class Audio {
 public:
  virtual ~Audio() = default;

  // A new engine, not running. Opens nothing yet.
  virtual std::unique_ptr<AudioEngine> makeEngine() = 0;

  // The user's current answer on the microphone. Asks nothing.
  virtual MicrophoneAccess microphoneAccess() = 0;

  // Asks the user for the microphone where the system has not asked yet (a
  // prompt); calls `handler` once, on any thread, with the answer.
  virtual void requestMicrophoneAccess(MicrophoneAccessHandler handler) = 0;
};

}  // namespace voice_input
