// Scrollbar: the state behind a scrollbar. It turns clicks on the track (centring the view on the
// clicked place) and drags of the indicator into a scroll distance, a fraction of the content
// length; the list style draws the bar and scrolls its list by that fraction.
//
//   bar.Update(gtx, layout::Axis::kVertical, first_visible, last_visible);   // fractions 0..1
//   list.ScrollBy(bar.ScrollDistance() * num_elements);
//   ... track clip: bar.AddTrack(ops); bar.AddDrag(ops); indicator clip: bar.AddIndicator(ops);
#pragma once

#include "teglo/gesture/gesture.h"
#include "teglo/layout/context.h"
#include "teglo/layout/list.h"
#include "teglo/op/ops.h"

namespace teglo::widget {

class Scrollbar {
 public:
  Scrollbar() = default;
  Scrollbar(const Scrollbar&) = delete;
  Scrollbar& operator=(const Scrollbar&) = delete;

  // Handles this frame's input on the bar; viewport_start and viewport_end are the visible part
  // as fractions of the content. The track is the constraints' maximum along axis.
  void Update(const layout::Context& gtx, layout::Axis axis, float viewport_start, float viewport_end);
  // The distance of the last Update, a fraction of the content (-1..1); 0 without input.
  float ScrollDistance() const { return delta_; }
  // Register the gestures for the current clip area: the track's clicks, the indicator's hover
  // and the drags (anywhere on the bar).
  void AddTrack(op::Ops& o) const { track_.Add(o); }
  void AddIndicator(op::Ops& o) const { indicator_.Add(o); }
  void AddDrag(op::Ops& o) const { drag_.Add(o); }
  bool IndicatorHovered() const { return indicator_.Hovered(); }

 private:
  gesture::Click track_;
  gesture::Click indicator_;
  gesture::Drag drag_;
  float delta_ = 0;
  bool dragging_ = false;
  // The previous drag position as a fraction of the track, held back at the ends so that a drag
  // past them must be undone before the content moves again.
  float old_drag_pos_ = 0;
};

// A scrolling list with its scrollbar: the state behind the material list style.
struct List {
  layout::List List;
  widget::Scrollbar Scrollbar;
};

}  // namespace teglo::widget
