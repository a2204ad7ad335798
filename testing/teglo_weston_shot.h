// Screenshots of weston's output (weston-screenshooter, which needs weston's --debug protocols)
// for the Wayland window tests: whether a window's frame of one colour shows.
#pragma once

#include <cstdint>

#include "teglo/image/image.h"

namespace zorvik::testing {
class WestonServer;
}

namespace teglo::testing {

// Takes pictures of the output until one holds at least `want` pixels of the colour (each channel
// within 2 of it), for at most 20 s; returns that picture's count, or the last one's.
int64_t ShownPixels(const zorvik::testing::WestonServer& weston, image::NRGBA colour, int64_t want);

}  // namespace teglo::testing
