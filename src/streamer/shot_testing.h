// Test-only: a frame captured from a test image as the frame source makes it, for the tests that
// feed a streamer frames by hand.
#pragma once

#include <memory>
#include <utility>

#include "src/streamer/frame_source.h"
#include "src/streamer/pyramid.h"
#include "testing/test_images.h"

namespace zorvik::streamer {

// A captured frame with the memory its views point into.
struct Shot {
  testimages::TestImage img;
  LevelBuffers bufs;
  std::shared_ptr<Frame> frame;
};

inline std::unique_ptr<Shot> Capture(testimages::TestImage img, int depth) {
  auto s = std::make_unique<Shot>();
  s->img = std::move(img);
  PyramidBuild b = BuildPyramidHashed(s->img.View(), kLevelLimit, depth, s->bufs, nullptr, {}, false);
  s->frame = std::make_shared<Frame>();
  s->frame->grids = b.pyramid.grids;
  s->frame->pyramid = std::move(b.pyramid);
  s->frame->hashes = b.hashes;
  s->frame->width = s->img.width;
  s->frame->height = s->img.height;
  return s;
}

}  // namespace zorvik::streamer
