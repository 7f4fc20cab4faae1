// A tap's AVAudioPCMBuffer as the seam's AudioBuffer, read in place.
// Objective-C++: shared by the audio engine, which wraps each buffer, and the
// recognition request, which hands the wrapped buffer itself to
// appendAudioPCMBuffer:.
//
// Threading: made and read on the engine's thread, during the tap's call.
#pragma once

#import <AVFoundation/AVFoundation.h>

#include <vector>

#include "platform/audio.h"

namespace voice_input::macos_backend {

class MacAudioBuffer final : public AudioBuffer {
 public:
  // Holds `buffer` and describes its samples without copying them.
  explicit MacAudioBuffer(AVAudioPCMBuffer* buffer);
  // The view points into the object itself.
  MacAudioBuffer(const MacAudioBuffer&) = delete;
  MacAudioBuffer& operator=(const MacAudioBuffer&) = delete;

  PcmView pcm() const override;
  AVAudioPCMBuffer* native() const { return buffer_; }

 private:
  AVAudioPCMBuffer* buffer_;
  std::vector<const void*> planes_;  // the view's plane pointers
  PcmView view_;
};

}  // namespace voice_input::macos_backend
