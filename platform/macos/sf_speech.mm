// Speech recognition on the Speech framework. The framework's handlers only
// copy what they are given into the seam's values and hand them on; the core
// posts them to the main queue.
#import <Foundation/Foundation.h>
#import <Speech/Speech.h>

#include <atomic>

#include "platform/macos/sf_speech.h"

#include "platform/macos/av_audio_buffer.h"
#include "platform/macos/ns_bridge.h"
#include "platform/pcm/mix_down.h"

namespace voice_input {
namespace macos_backend {
namespace {

std::optional<RecognitionResult> copyResult(SFSpeechRecognitionResult* result) {
  if (result == nil) return std::nullopt;
  return RecognitionResult{utf8Copy(result.bestTranscription.formattedString),
                           static_cast<bool>([result isFinal])};
}

std::optional<RecognitionError> copyError(NSError* error) {
  if (error == nil) return std::nullopt;
  return RecognitionError{utf8Copy(error.localizedDescription)};
}

class MacRequest final : public RecognitionRequest {
 public:
  MacRequest() : request_([[SFSpeechAudioBufferRecognitionRequest alloc] init]) {}

  void setShouldReportPartialResults(bool value) override {
    request_.shouldReportPartialResults = value;
  }
  void setRequiresOnDeviceRecognition(bool value) override {
    request_.requiresOnDeviceRecognition = value;
  }

  void append(const AudioBuffer& buffer) override {
    // Only this backend's tap buffers carry an AVAudioPCMBuffer to hand on.
    const auto* tapped = dynamic_cast<const MacAudioBuffer*>(&buffer);
    if (tapped == nullptr || ended_.load(std::memory_order_acquire)) return;
    const PcmView view = tapped->pcm();
    if (view.format.channelCount <= 1) {
      [request_ appendAudioPCMBuffer:tapped->native()];
      return;
    }
    // The tap fell back on the node's own format, the engine having refused
    // to mix down: the recognizer hears nothing in some multi-channel
    // buffers, so it gets one channel, the loudest.
    if (AVAudioPCMBuffer* mono = monoCopy(view)) [request_ appendAudioPCMBuffer:mono];
  }

  void endAudio() override {
    // Later buffers stop here; one already past the flag meets the
    // framework's own handling of audio after the end.
    ended_.store(true, std::memory_order_release);
    [request_ endAudio];
  }

  SFSpeechAudioBufferRecognitionRequest* native() const { return request_; }

 private:
  // The engine's thread only. A new buffer each time: the request may keep
  // the ones it is given.
  AVAudioPCMBuffer* monoCopy(const PcmView& view) {
    if (!pcm::describesItsSamples(view) || view.frameLength == 0) return nil;
    if (monoFormat_ == nil || monoFormat_.sampleRate != view.format.sampleRate) {
      monoFormat_ = [[AVAudioFormat alloc] initWithCommonFormat:AVAudioPCMFormatFloat32
                                                     sampleRate:view.format.sampleRate
                                                       channels:1
                                                    interleaved:NO];
    }
    if (monoFormat_ == nil) return nil;
    AVAudioPCMBuffer* mono = [[AVAudioPCMBuffer alloc] initWithPCMFormat:monoFormat_
                                                           frameCapacity:view.frameLength];
    if (mono == nil || mono.floatChannelData == nullptr) return nil;
    pcm::loudestChannelInto(view, mono.floatChannelData[0]);
    mono.frameLength = view.frameLength;
    return mono;
  }

  SFSpeechAudioBufferRecognitionRequest* request_;
  std::atomic<bool> ended_{false};
  AVAudioFormat* monoFormat_ = nil;
};

class MacTask final : public RecognitionTask {
 public:
  explicit MacTask(SFSpeechRecognitionTask* task) : task_(task) {}

  // The framework then calls the handler once more, with an error; the
  // session has finished by then and ignores it.
  void cancel() override { [task_ cancel]; }
  // The framework tells nothing of what it has yet to decode.
  AudioDuration undecodedAudio() const override { return AudioDuration::zero(); }

 private:
  SFSpeechRecognitionTask* task_;
};

class MacRecognizer final : public SpeechRecognizer {
 public:
  explicit MacRecognizer(SFSpeechRecognizer* recognizer) : recognizer_(recognizer) {}

  bool isAvailable() const override { return [recognizer_ isAvailable]; }
  bool supportsOnDeviceRecognition() const override {
    return recognizer_.supportsOnDeviceRecognition;
  }

  std::shared_ptr<RecognitionRequest> makeRequest() override {
    return std::make_shared<MacRequest>();
  }

  // The framework reports no decoded audio: `decoded` is never called.
  std::shared_ptr<RecognitionTask> startTask(std::shared_ptr<RecognitionRequest> request,
                                             ResultHandler handler,
                                             DecodedAudioHandler /*decoded*/) override {
    // REQUIRES (speech.h): `request` came from makeRequest above.
    auto& own = static_cast<MacRequest&>(*request);
    // Called on the recognizer's queue, the main operation queue by default,
    // so the main run loop must be running for results to arrive.
    SFSpeechRecognitionTask* task = [recognizer_
        recognitionTaskWithRequest:own.native()
                     resultHandler:^(SFSpeechRecognitionResult* result, NSError* error) {
                       handler(copyResult(result), copyError(error));
                     }];
    return std::make_shared<MacTask>(task);
  }

 private:
  SFSpeechRecognizer* recognizer_;
};

class MacSpeech final : public Speech {
 public:
  AuthorizationStatus authorizationStatus() override {
    return static_cast<AuthorizationStatus>([SFSpeechRecognizer authorizationStatus]);
  }

  void requestAuthorization(AuthorizationHandler handler) override {
    // The answer comes on a queue of the framework's choosing.
    [SFSpeechRecognizer requestAuthorization:^(SFSpeechRecognizerAuthorizationStatus status) {
      handler(static_cast<AuthorizationStatus>(status));
    }];
  }

  std::shared_ptr<SpeechRecognizer> makeRecognizer(std::string_view localeIdentifier) override {
    NSString* identifier = [[NSString alloc] initWithBytes:localeIdentifier.data()
                                                    length:localeIdentifier.size()
                                                  encoding:NSUTF8StringEncoding];
    if (identifier == nil) return nullptr;
    SFSpeechRecognizer* recognizer = [[SFSpeechRecognizer alloc]
        initWithLocale:[[NSLocale alloc] initWithLocaleIdentifier:identifier]];
    if (recognizer == nil) return nullptr;
    return std::make_shared<MacRecognizer>(recognizer);
  }
};

}  // namespace

std::unique_ptr<Speech> makeSpeech() { return std::make_unique<MacSpeech>(); }

}  // namespace macos_backend
}  // namespace voice_input
