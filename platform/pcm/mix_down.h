// A tap's buffer, in any sample layout, as one channel of floats: what a
// backend that runs a recognizer of its own feeds it. No OS-specific code.
//
// Threading: no state; any thread, on a view whose samples it may read.
#pragma once

#include <cstddef>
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

// Writes the `view.frameLength` frames of the channel of `view` with the most
// energy in this buffer to `mono`, as floats like `mixDownInto`'s, and
// returns that channel's index (the first of equals). Unlike an average it
// can neither cancel a voice that reaches the channels in opposite phase nor
// dilute one that only one input hears; the macOS request falls back on it
// when the engine will not mix down itself.
// REQUIRES: describesItsSamples(view), and room for the frames at `mono`.
std::size_t loudestChannelInto(const PcmView& view, float* mono);

// Appends the samples of `view`, mixed down as by `mixDownInto`, to `out`,
// and returns true; a view that does not describe its samples appends
// nothing and returns false.
bool mixDown(const PcmView& view, std::vector<float>& out);

}  // namespace voice_input::pcm
