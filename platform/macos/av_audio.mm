// The audio engine on AVAudioEngine, and the microphone's permission on
// AVCaptureDevice. Taking the input node, reading its format, installing the
// tap and driving the engine can raise Objective-C exceptions instead of
// returning (no input hardware, some virtual devices, a format the hardware
// does not match, a second tap); each is caught here, so none unwinds into
// the core.
#import <AVFoundation/AVFoundation.h>
#import <Foundation/Foundation.h>

#include <atomic>

#include "platform/macos/av_audio.h"

#include "platform/macos/conversions.h"
#include "platform/macos/av_audio_buffer.h"
#include "platform/macos/ns_bridge.h"

namespace voice_input {
namespace macos_backend {

static_assert(AVAudioPCMFormatFloat32 == 1 && AVAudioPCMFormatFloat64 == 2 &&
                  AVAudioPCMFormatInt16 == 3 && AVAudioPCMFormatInt32 == 4,
              "sampleTypeFromCommonFormat reads AVAudioCommonFormat by these raw values");

MacAudioBuffer::MacAudioBuffer(AVAudioPCMBuffer* buffer) : buffer_(buffer) {
  AVAudioFormat* format = buffer.format;
  const AudioBufferList* list = buffer.audioBufferList;
  std::vector<NativePlane> native;
  native.reserve(list->mNumberBuffers);
  for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
    native.push_back(NativePlane{list->mBuffers[i].mData, list->mBuffers[i].mDataByteSize});
  }
  view_ = describePcm(AudioFormat{format.sampleRate, format.channelCount},
                      sampleTypeFromCommonFormat(static_cast<std::uint64_t>(format.commonFormat)),
                      [format isInterleaved], buffer.frameLength, native, planes_);
}

PcmView MacAudioBuffer::pcm() const { return view_; }

namespace {

AudioTime audioTime(AVAudioTime* when) {
  return AudioTime{[when isSampleTimeValid] ? when.sampleTime : 0,
                   [when isHostTimeValid] ? when.hostTime : 0};
}

class MacInputNode final : public AudioInputNode {
 public:
  explicit MacInputNode(AVAudioEngine* engine) : engine_(engine) {}

  // What the tap will get: the side of the node that chooseTapFormat picks
  // from the hardware's format and the output side's, or no format at all.
  AudioFormat outputFormat(int bus) override {
    native_ = nil;
    @try {
      AVAudioInputNode* input = engine_.inputNode;
      const auto nodeBus = static_cast<AVAudioNodeBus>(bus);
      AVAudioFormat* hardware = [input inputFormatForBus:nodeBus];
      AVAudioFormat* output = [input outputFormatForBus:nodeBus];
      const auto choice = chooseTapFormat(AudioFormat{hardware.sampleRate, hardware.channelCount},
                                          AudioFormat{output.sampleRate, output.channelCount});
      if (!choice) return AudioFormat{};
      native_ = *choice == TapFormat::kHardware ? hardware : output;
      return AudioFormat{native_.sampleRate, native_.channelCount};
    } @catch (NSException*) {
      // Raised instead of a format: there is no stream to open.
      return AudioFormat{};
    }
  }

  // The node's formats come with no error to give.
  std::optional<PlatformError> formatError() const override { return std::nullopt; }

  std::optional<PlatformError> installTap(int bus, std::uint32_t bufferSize,
                                          const AudioFormat&, TapBlock tap) override {
    // The size is a request; the engine delivers 100 to 400 ms per buffer.
    // Always in the format outputFormat chose: the node converts nothing, so
    // asking it for mono would raise on most multi-channel microphones; the
    // request takes one channel itself.
    if (native_ == nil) return PlatformError{"no input format was read"};
    AVAudioNodeTapBlock block = ^(AVAudioPCMBuffer* buffer, AVAudioTime* when) {
      // The engine's thread, which may never drain a pool.
      @autoreleasepool {
        const MacAudioBuffer wrapped(buffer);
        tap(wrapped, audioTime(when));
      }
    };
    @try {
      [engine_.inputNode installTapOnBus:static_cast<AVAudioNodeBus>(bus)
                              bufferSize:bufferSize
                                  format:native_
                                   block:block];
      return std::nullopt;
    } @catch (NSException* exception) {
      return errorFrom(exception);
    }
  }

  void removeTap(int bus) override {
    @try {
      [engine_.inputNode removeTapOnBus:static_cast<AVAudioNodeBus>(bus)];
    } @catch (NSException*) {
      // Tearing down goes on; there is nobody left to tell.
    }
  }

 private:
  AVAudioEngine* engine_;
  AVAudioFormat* native_ = nil;  // what outputFormat chose
};

class MacAudioEngine final : public AudioEngine {
 public:
  MacAudioEngine() : engine_([[AVAudioEngine alloc] init]), input_(engine_) {}

  ~MacAudioEngine() override {
    if (observer_ != nil) [[NSNotificationCenter defaultCenter] removeObserver:observer_];
  }

  AudioInputNode& inputNode() override { return input_; }

  void prepare() override {
    @try {
      [engine_ prepare];
    } @catch (NSException*) {
      // Starting prepares again and reports what stands in the way.
    }
  }

  std::optional<PlatformError> start() override {
    // Live before the call: a headset that switches profile as the engine
    // starts posts its change during the start, and that change must count.
    started_.store(true, std::memory_order_release);
    @try {
      NSError* error = nil;
      if ([engine_ startAndReturnError:&error]) return std::nullopt;
      started_.store(false, std::memory_order_release);
      return PlatformError{utf8Copy(error.localizedDescription)};
    } @catch (NSException* exception) {
      started_.store(false, std::memory_order_release);
      return errorFrom(exception);
    }
  }

  bool isRunning() const override { return [engine_ isRunning]; }

  void stop() override {
    // First, so a change that the stop itself causes is not taken for one
    // that stopped the capture.
    started_.store(false, std::memory_order_release);
    @try {
      [engine_ stop];
    } @catch (NSException*) {
      // As with removeTap: tearing down goes on.
    }
  }

  void setCaptureStoppedHandler(CaptureStoppedHandler handler) override {
    // A device change stops the engine and uninitialises it, then posts this
    // for the engine; no buffer comes again. A nil queue runs the block on
    // the posting thread, which is all the handler needs.
    auto* started = &started_;
    __weak AVAudioEngine* engine = engine_;
    observer_ = [[NSNotificationCenter defaultCenter]
        addObserverForName:AVAudioEngineConfigurationChangeNotification
                    object:engine_
                     queue:nil
                usingBlock:^(NSNotification*) {
                  // Only what stopped a capture of ours, and once: the flag
                  // is taken.
                  if ([engine isRunning]) return;
                  if (started->exchange(false, std::memory_order_acq_rel)) handler();
                }];
  }

 private:
  AVAudioEngine* engine_;
  MacInputNode input_;
  id<NSObject> observer_ = nil;
  // From the call to start until stop, a failed start, or a reported change.
  std::atomic<bool> started_{false};
};

class MacAudio final : public Audio {
 public:
  std::unique_ptr<AudioEngine> makeEngine() override { return std::make_unique<MacAudioEngine>(); }

  MicrophoneAccess microphoneAccess() override {
    return microphoneAccessFromAuthorizationStatus(
        static_cast<std::int64_t>([AVCaptureDevice authorizationStatusForMediaType:AVMediaTypeAudio]));
  }

  void requestMicrophoneAccess(MicrophoneAccessHandler handler) override {
    // The answer comes on a queue of the framework's choosing, after the
    // user has answered the prompt.
    [AVCaptureDevice requestAccessForMediaType:AVMediaTypeAudio
                             completionHandler:^(BOOL granted) {
                               handler(static_cast<bool>(granted));
                             }];
  }
};

}  // namespace

std::unique_ptr<Audio> makeAudio() { return std::make_unique<MacAudio>(); }

}  // namespace macos_backend
}  // namespace voice_input
