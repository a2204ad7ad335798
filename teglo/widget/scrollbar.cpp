#include "teglo/widget/scrollbar.h"

#include <algorithm>

#include "teglo/base/saturate.h"

namespace teglo::widget {

void Scrollbar::Update(const layout::Context& gtx, layout::Axis axis, float viewport_start,
                       float viewport_end) {
  const bool horizontal = axis == layout::Axis::kHorizontal;
  const float track = static_cast<float>(horizontal ? gtx.Constraints.Max.X : gtx.Constraints.Max.Y);
  delta_ = 0;
  auto along = [&](f32::Point p) { return horizontal ? p.X : p.Y; };
  auto centre_on = [&](float pos) {
    const float target = pos - (viewport_end - viewport_start) / 2;
    delta_ += target - viewport_start;
    if (delta_ < -viewport_start) {
      delta_ = -viewport_start;
    } else if (delta_ > 1 - viewport_end) {
      delta_ = 1 - viewport_end;
    }
  };
  // A bar without length has no positions: its input is drained and moves nothing.
  const bool usable = track > 0;

  while (std::optional<gesture::ClickEvent> e = track_.Update(gtx.Source)) {
    if (!usable || e->Kind != gesture::ClickKind::kClick) continue;
    // Only plain single clicks: the second click of a double click would jump twice.
    if (e->Modifiers != io::key::Modifiers{} || e->NumClicks > 1) continue;
    const float pos = static_cast<float>(horizontal ? e->Position.X : e->Position.Y) / track;
    if (pos >= viewport_start && pos <= viewport_end) continue;  // on the indicator
    centre_on(pos);
  }

  const auto gaxis = horizontal ? gesture::Axis::kHorizontal : gesture::Axis::kVertical;
  while (std::optional<io::pointer::Event> e = drag_.Update(gtx.Metric, gtx.Source, gaxis)) {
    if (e->Kind == io::pointer::Kind::kRelease || e->Kind == io::pointer::Kind::kCancel) {
      dragging_ = false;
      continue;
    }
    if (!usable || e->Kind != io::pointer::Kind::kDrag) continue;
    const float pos = along(e->Position);
    float n = std::clamp(pos, 0.0f, track) / track;
    if (!dragging_) {
      dragging_ = true;
      old_drag_pos_ = n;
      // A drag that starts on the track, not on the indicator, first centres there.
      if (n < viewport_start || n > viewport_end)
        centre_on(static_cast<float>(SaturateCast<int64_t>(pos)) / track);
      continue;
    }
    delta_ += n - old_drag_pos_;
    if (viewport_start + delta_ < 0) {
      n -= viewport_start + delta_;
      delta_ = -viewport_start;
    } else if (viewport_end + delta_ > 1) {
      n += (1 - viewport_end) - delta_;
      delta_ = 1 - viewport_end;
    }
    old_drag_pos_ = n;
  }

  // Only the hover state of the indicator matters; its events are dropped.
  while (indicator_.Update(gtx.Source)) {
  }
}

}  // namespace teglo::widget
