// The audio engine and its microphone input node.
//
// Threading: every call on the main thread; the tap block is called on the
// engine's own thread. Backends: macos (AVAudioEngine), linux (PulseAudio),
// fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace voice_input {

// The stream format of a bus. Zero (or NaN) in either member means there is no
// usable stream.
struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
};

// One captured buffer, in the backend's own representation. Only the request
// of the same backend looks inside; the program just hands it over.
class AudioBuffer {
 public:
  virtual ~AudioBuffer() = default;
  virtual std::uint32_t frameLength() const = 0;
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

// A platform failure, as the text shown to the user.
struct PlatformError {
  std::string localizedDescription;
};

class AudioInputNode {
 public:
  virtual ~AudioInputNode() = default;

  // The microphone stream's format on `bus`.
  virtual AudioFormat outputFormat(int bus) = 0;
  // Installs `block` as the tap on `bus`. An error means no tap was installed.
  virtual std::optional<PlatformError> installTap(int bus, std::uint32_t bufferSize,
                                                  const AudioFormat& format, TapBlock block) = 0;
  // Removes the tap on `bus`; once it returns, the block is not called again.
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
};

class Audio {
 public:
  virtual ~Audio() = default;

  // A new engine, not running. Opens nothing yet.
  virtual std::unique_ptr<AudioEngine> makeEngine() = 0;
};

}  // namespace voice_input
