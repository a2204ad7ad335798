// The Mouse tab of the Input Testing window: how the pointer reaches this very window. Over the
// canvas the pointer leaves a fading rainbow trail and a ring follows it; a mouse seen from above
// lights the buttons that are down, an arrow shows the way of recent scrolling, and a chart plots
// the pointer updates per second. The state lives and dies with the window, on its thread alone.
//
//   state.Update(gtx);                                         // the frame's pointer events
//   MouseTabStyle{.Theme = &th, .State = &state}.Layout(gtx);
#pragma once

#include <chrono>
#include <vector>

#include "src/ui/graph_buffer.h"
#include "src/ui/theme.h"
#include "teglo/f32/f32.h"
#include "teglo/image/image.h"
#include "teglo/io/tag.h"
#include "teglo/layout/context.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

inline constexpr teglo::image::NRGBA kColorHoverFill{0, 122, 255, 48};
inline constexpr teglo::image::NRGBA kColorHoverStroke{0, 122, 255, 96};
inline constexpr teglo::image::NRGBA kColorLitButton{0, 122, 255, 80};
inline constexpr const char* kMouseCanvasHint = "Click and scroll inside the window";

// The rainbow of the trails: t's fraction around the hue wheel, fully opaque.
teglo::image::NRGBA RainbowColor(double t);

class MouseTestState {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kPressLinger{50};
  static constexpr std::chrono::milliseconds kScrollWindow{500};
  static constexpr std::chrono::seconds kTrailAge{1};

  struct TrailSample {
    teglo::f32::Point pos;
    TimePoint t;
  };
  struct ScrollSample {
    teglo::f32::Point scroll;
    TimePoint t;
  };
  struct TrailStatsResult {
    double UpdatesPerSec = 0;
  };

  // The frame's pointer events, then the scroll direction and the trail at the frame time.
  void Update(const teglo::layout::Context& gtx);

  void SetHover(teglo::f32::Point p) {
    Hovering = true;
    HoverPos = p;
  }
  void ClearHover();
  void Press(TimePoint now);
  void RecordTrail(teglo::f32::Point p, TimePoint t) { trail_.push_back({p, t}); }
  void RecordScroll(teglo::f32::Point s, TimePoint t) { scroll_history_.push_back({s, t}); }
  bool InsideCanvas(teglo::f32::Point p) const;
  bool AnyButtonPressed() const { return LeftPressed || RightPressed || MiddlePressed; }
  bool VisualPressed(TimePoint now) const { return AnyButtonPressed() || now < pressed_until_; }
  bool VisualLeftPressed(TimePoint now) const {
    return LeftPressed || (linger_left_ && now < pressed_until_);
  }
  bool VisualRightPressed(TimePoint now) const {
    return RightPressed || (linger_right_ && now < pressed_until_);
  }
  bool VisualMiddlePressed(TimePoint now) const {
    return MiddlePressed || (linger_middle_ && now < pressed_until_);
  }
  void UpdateScrollDir(TimePoint now);
  void PruneTrail(TimePoint now);
  void SampleGraph(TimePoint now);
  TrailStatsResult TrailStats() const;

  const std::vector<TrailSample>& Trail() const { return trail_; }
  const GraphBuffer<GraphSample>& Graph() const { return graph_; }
  GraphBuffer<GraphSample>& Graph() { return graph_; }
  teglo::image::Point Canvas() const { return canvas_; }
  void SetCanvas(teglo::image::Point c) { canvas_ = c; }
  teglo::io::event::Tag Tag() const { return teglo::io::event::TagOf(&tag_); }

  bool Hovering = false;
  teglo::f32::Point HoverPos{};
  bool LeftPressed = false;
  bool RightPressed = false;
  bool MiddlePressed = false;
  teglo::f32::Point ScrollDir{};
  teglo::widget::Clickable ClearClick;

 private:
  std::vector<ScrollSample> scroll_history_;
  std::vector<TrailSample> trail_;
  GraphBuffer<GraphSample> graph_;
  teglo::image::Point canvas_{};
  TimePoint pressed_until_{};
  bool linger_left_ = false;
  bool linger_right_ = false;
  bool linger_middle_ = false;
  const bool tag_ = false;
};

struct MouseTabStyle {
  const ui::Theme* Theme = nullptr;
  MouseTestState* State = nullptr;

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

}  // namespace zorvik::ui
