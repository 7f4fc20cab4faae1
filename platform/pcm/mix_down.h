// A tap's buffer, in any sample layout, as one channel of floats: what a
// backend that runs a recognizer of its own feeds it. No OS-specific code.
//
// Threading: no state; any thread, on a view whose samples it may read.
#pragma once

#include <vector>

#include "platform/audio.h"

namespace voice_input::pcm {

// Whether `view` describes its samples consistently: a rate, channels, a
// known sample type, and every plane it needs.
bool describesItsSamples(const PcmView& view);

// Writes the `view.frameLength` frames of `view` to `mono`, each the average
// of its channels as a float in [-1, 1]; a sample that is not finite counts
// as silence. Integers map at full scale: the most negative value to -1.
// REQUIRES: describesItsSamples(view), and room for the frames at `mono`.
void mixDownInto(const PcmView& view, float* mono);

// Appends the samples of `view`, mixed down as by `mixDownInto`, to `out`,
// and returns true; a view that does not describe its samples appends
// nothing and returns false.
bool mixDown(const PcmView& view, std::vector<float>& out);

}  // namespace voice_input::pcm
