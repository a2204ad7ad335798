// Scrollbar through the real router: a vertical bar 10 pixels wide and 100 long filling the
// window, its indicator over the viewport's part of the track, clicks and drags queued as a
// window queues them.
#include "teglo/widget/scrollbar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "teglo/op/clip/clip.h"
#include "testing/teglo_frame_harness.h"

namespace teglo::widget {
namespace {

using namespace std::chrono_literals;

struct Bar {
  Bar(float s, float e) : start(s), end(e) {}

  testing::FrameHarness h;
  Scrollbar bar;
  float start = 0;
  float end = 0;

  // One frame: Update, then the bar's areas; returns the distance, which moves the viewport as
  // the list scrolled by it would.
  float Frame() {
    h.Layout({10, 100}, {1, 1}, [&](layout::Context gtx) {
      bar.Update(gtx, layout::Axis::kVertical, start, end);
      op::clip::Stack track = op::clip::Rect{{{0, 0}, {10, 100}}}.Push(*gtx.Ops);
      bar.AddTrack(*gtx.Ops);
      bar.AddDrag(*gtx.Ops);
      op::clip::Stack ind = op::clip::Rect{image::Rect(0, static_cast<int64_t>(start * 100), 10,
                                                       static_cast<int64_t>(end * 100))}
                                .Push(*gtx.Ops);
      bar.AddIndicator(*gtx.Ops);
      ind.Pop();
      track.Pop();
      return layout::Dimensions{{10, 100}, 0};
    });
    start += bar.ScrollDistance();
    end += bar.ScrollDistance();
    return bar.ScrollDistance();
  }
  void ClickAt(float y) {
    h.MousePress({5, y});
    h.MouseRelease({5, y});
  }
};

// Track clicks centre the view on the clicked place, within the content's ends; clicks on the
// indicator, clicks with a modifier and the second click of a double click do nothing.
TEST(ScrollbarTest, TrackClicks) {
  struct Case {
    const char* name;
    float start, end;
    std::vector<float> clicks;  // 1 ms apart: a second click is a double click
    float want;
  };
  for (const Case& c : std::vector<Case>{
           {"past the end is held at the end", 0.25f, 0.5f, {90}, 0.5f},
           {"on the indicator", 0.25f, 0.5f, {30}, 0},
           {"towards the start", 0.5f, 0.7f, {20}, -0.4f},
           {"past the start is held at the start", 0.5f, 0.7f, {3}, -0.5f},
           {"a double click counts once", 0, 0.1f, {30, 30}, 0.25f},
       }) {
    SCOPED_TRACE(c.name);
    Bar b(c.start, c.end);
    EXPECT_EQ(b.Frame(), 0);
    for (float y : c.clicks) b.ClickAt(y);
    EXPECT_NEAR(b.Frame(), c.want, 1e-6);
    EXPECT_EQ(b.Frame(), 0);
  }
  Bar b(0, 0.1f);
  b.Frame();
  b.h.MousePress({5, 50});
  b.h.Queue(io::pointer::Event{.Kind = io::pointer::Kind::kRelease,
                               .Time = 10ms,
                               .Position = {5, 50},
                               .Modifiers = io::key::Modifiers::kShift});
  EXPECT_EQ(b.Frame(), 0);
}

// Dragging the indicator moves the view by the pointer's travel; a drag past an end is held
// there, and must be undone before the content moves again.
TEST(ScrollbarTest, DragPastTheStartMustBeUndone) {
  Bar b(0, 0.5f);
  b.Frame();
  b.h.MousePress({5, 25});
  EXPECT_EQ(b.Frame(), 0);
  b.h.MouseMove({5, 26});  // the drag begins on the indicator: nothing moves yet
  EXPECT_EQ(b.Frame(), 0);
  b.h.MouseMove({5, 16});  // up by 10 %: already at the start
  EXPECT_EQ(b.Frame(), 0);
  b.h.MouseMove({5, 26});  // down by 10 %: only undoes the overshoot
  EXPECT_EQ(b.Frame(), 0);
  b.h.MouseMove({5, 36});  // down by a further 10 %
  EXPECT_NEAR(b.Frame(), 0.1f, 1e-6);
  EXPECT_EQ(b.Frame(), 0);  // no input, no distance
  b.h.MouseRelease({5, 36});
  EXPECT_EQ(b.Frame(), 0);
}

TEST(ScrollbarTest, DragPastTheEndMustBeUndone) {
  Bar b(0.6f, 0.9f);
  b.Frame();
  b.h.MousePress({5, 70});
  b.h.MouseMove({5, 71});
  EXPECT_EQ(b.Frame(), 0);
  b.h.MouseMove({5, 91});  // down by 20 %, 10 % of it past the end
  EXPECT_NEAR(b.Frame(), 0.1f, 1e-6);
  b.h.MouseMove({5, 86});  // back by 5 %: still past it
  EXPECT_EQ(b.Frame(), 0);
  b.h.MouseMove({5, 76});  // back by another 10 %: 5 % of it moves the view
  EXPECT_NEAR(b.Frame(), -0.05f, 1e-6);
}

// A drag that starts on the track first centres the view on its first position.
TEST(ScrollbarTest, DragFromTheTrackCentresFirst) {
  Bar b(0, 0.2f);
  b.Frame();
  b.h.MousePress({5, 60});
  b.h.MouseMove({5, 61});
  EXPECT_NEAR(b.Frame(), 0.51f, 1e-6);
  b.h.MouseMove({5, 66});  // then follows the pointer
  EXPECT_NEAR(b.Frame(), 0.05f, 1e-6);
}

// The indicator's hover state is kept current although its events are dropped.
TEST(ScrollbarTest, IndicatorHover) {
  Bar b(0.2f, 0.4f);
  b.Frame();
  b.h.MouseMove({5, 30});
  b.Frame();
  EXPECT_TRUE(b.bar.IndicatorHovered());
  b.h.MouseMove({5, 80});
  b.Frame();
  EXPECT_FALSE(b.bar.IndicatorHovered());
}

// A bar of no length takes its input without producing a distance (no division by zero).
TEST(ScrollbarTest, ZeroLengthTrack) {
  testing::FrameHarness h;
  Scrollbar bar;
  h.Layout({10, 0}, {1, 1}, [&](layout::Context gtx) {
    bar.Update(gtx, layout::Axis::kVertical, 0, 0.5f);
    return layout::Dimensions{};
  });
  EXPECT_EQ(bar.ScrollDistance(), 0);
}

}  // namespace
}  // namespace teglo::widget
