// The audio engine on AVAudioEngine. Taking the input node, reading its
// format, installing the tap and driving the engine can raise Objective-C
// exceptions instead of returning (no input hardware, some virtual devices,
// a format the hardware does not match, a second tap); each is caught here,
// so none unwinds into the core.
#import <AVFoundation/AVFoundation.h>

#include "platform/macos/conversions.h"
#include "platform/macos/av_audio_buffer.h"
#include "platform/macos/ns_bridge.h"
#include "platform/os.h"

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

  AudioFormat outputFormat(int bus) override {
    @try {
      AVAudioFormat* format =
          [engine_.inputNode outputFormatForBus:static_cast<AVAudioNodeBus>(bus)];
      native_ = format;
      return AudioFormat{format.sampleRate, format.channelCount};
    } @catch (NSException*) {
      // Raised instead of a format: there is no stream to open.
      native_ = nil;
      return AudioFormat{};
    }
  }

  std::optional<PlatformError> installTap(int bus, std::uint32_t bufferSize, const AudioFormat&,
                                          TapBlock tap) override {
    // The node's own format, as it reported it: an AVAudioFormat rebuilt from
    // rate and channels is nil above two channels. The size is a request; the
    // engine delivers 100 to 400 ms per buffer.
    @try {
      [engine_.inputNode installTapOnBus:static_cast<AVAudioNodeBus>(bus)
                              bufferSize:bufferSize
                                  format:native_
                                   block:^(AVAudioPCMBuffer* buffer, AVAudioTime* when) {
                                     // The engine's thread, which may never drain a pool.
                                     @autoreleasepool {
                                       const MacAudioBuffer wrapped(buffer);
                                       tap(wrapped, audioTime(when));
                                     }
                                   }];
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
  AVAudioFormat* native_ = nil;  // what outputFormat reported
};

class MacAudioEngine final : public AudioEngine {
 public:
  MacAudioEngine() : engine_([[AVAudioEngine alloc] init]), input_(engine_) {}

  AudioInputNode& inputNode() override { return input_; }

  void prepare() override {
    @try {
      [engine_ prepare];
    } @catch (NSException*) {
      // Starting prepares again and reports what stands in the way.
    }
  }

  std::optional<PlatformError> start() override {
    @try {
      NSError* error = nil;
      if ([engine_ startAndReturnError:&error]) return std::nullopt;
      return PlatformError{utf8Copy(error.localizedDescription)};
    } @catch (NSException* exception) {
      return errorFrom(exception);
    }
  }

  bool isRunning() const override { return [engine_ isRunning]; }

  void stop() override {
    @try {
      [engine_ stop];
    } @catch (NSException*) {
      // As with removeTap: tearing down goes on.
    }
  }

 private:
  AVAudioEngine* engine_;
  MacInputNode input_;
};

class MacAudio final : public Audio {
 public:
  std::unique_ptr<AudioEngine> makeEngine() override { return std::make_unique<MacAudioEngine>(); }
};

}  // namespace
}  // namespace macos_backend

namespace os {
std::unique_ptr<Audio> makeAudio() { return std::make_unique<macos_backend::MacAudio>(); }
}  // namespace os

}  // namespace voice_input
