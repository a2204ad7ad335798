// A steady frame allocates nothing: once a list, a path builder and a reader have seen a frame,
// resetting, writing the same frame again and reading it back takes no memory from the heap.
#include <gtest/gtest.h>

#include <memory>

#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/ops.h"
#include "teglo/op/paint/paint.h"
#include "teglo/op/reader.h"
#include "testing/counting_alloc.h"

namespace teglo::op {
namespace {

// Holds everything that must outlive a frame, so the second Draw can reuse what the first one
// grew. Only the frame list is reset; the cached path, the call and the image stay as they are.
struct Window {
  Ops frame;
  // Built once in the constructor. Each Draw reaches this path only through glyphs, so drawing a
  // frame records no new segments here.
  std::shared_ptr<Ops> cache = std::make_shared<Ops>();  // a path kept across frames
  CallOp glyphs;
  paint::ImageOp icon;
  Reader router;
  Reader renderer;
  int handler = 0;

  Window() {
    clip::Path p;
    p.Begin(*cache);
    p.MoveTo({0, 0});
    p.CubeTo({3, 9}, {6, -9}, {9, 0});
    p.End();
    // The recording starts after the path's End on the same list, so glyphs calls only the Fill
    // and not the path.
    MacroOp m = Record(*cache);
    paint::Fill(*cache, {0, 0, 0, 255});
    glyphs = m.Stop();
    icon = paint::NewImageOp(std::make_shared<image::RGBAImage>(image::Rect(0, 0, 16, 16)));
  }

  void Draw() {
    // Clears the list before the frame. The test expects the second frame to fit in what the first
    // frame already took.
    frame.Reset();
    TransformStack t = Offset({4, 4}).Push(frame);
    for (int row = 0; row < 20; ++row) {
      TransformStack rt = Offset({0, row * 24}).Push(frame);
      paint::FillShape(frame, {240, 240, 240, 255},
                       clip::UniformRRect(image::Rect(0, 0, 300, 22), 4).Op(frame));
      clip::Stack c = clip::Rect{image::Rect(0, 0, 300, 22)}.Push(frame);
      // The list hands back a span and the caller fills in the type byte at index 0, as every
      // hand-written operation here does.
      frame.Write1(kTypeInputLen, io::event::TagOf(&handler))[0] = static_cast<uint8_t>(OpType::kInput);
      frame.Write1String(kTypeSemanticLabelLen, "a label longer than the short-string buffer")[0] =
          static_cast<uint8_t>(OpType::kSemanticLabel);
      glyphs.Add(frame);
      icon.Add(frame);
      paint::PaintOp{}.Add(frame);
      c.Pop();
      clip::Path p;
      p.Begin(frame);
      p.MoveTo({1, 1});
      p.ArcTo({5, 5}, {7, 5}, 3.0f);
      p.Close();
      clip::Stack sc = clip::Stroke{p.End(), 1.5f}.Op().Push(frame);
      paint::LinearGradientOp{{0, 0}, {255, 0, 0, 255}, {10, 0}, {0, 0, 255, 255}}.Add(frame);
      paint::PaintOp{}.Add(frame);
      sc.Pop();
      frame.Write(kTypeDeferLen)[0] = static_cast<uint8_t>(OpType::kDefer);
      glyphs.Add(frame);
      rt.Pop();
    }
    t.Pop();
  }

  // Sums the data bytes and reference counts of every decoded operation. The test compares that
  // sum between frames, so it must come out the same for the same drawing.
  size_t Read(Reader& r) {
    size_t n = 0;
    r.Reset(frame);
    while (std::optional<EncodedOp> e = r.Decode()) n += e->data.size() + e->refs.size();
    return n;
  }
};

TEST(AllocTest, SteadyFrameAllocatesNothing) {
  Window w;
  w.Draw();
  size_t first = w.Read(w.router) + w.Read(w.renderer);

  // Created after the first frame, so only the second frame's drawing and reading are counted.
  zorvik::testing::AllocCounter count;
  w.Draw();
  size_t again = w.Read(w.router) + w.Read(w.renderer);
  EXPECT_EQ(count.Allocations(), 0u);
  EXPECT_EQ(again, first);
  EXPECT_GT(first, 0u);
}

// Checks the counter itself, so that a count of zero in the test above means something.
TEST(AllocTest, CounterSeesAllocations) {
  zorvik::testing::AllocCounter count;
  auto p = std::make_unique<int>(1);
  EXPECT_EQ(count.Allocations(), 1u);
}

}  // namespace
}  // namespace teglo::op
