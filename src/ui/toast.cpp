/*
 * Keeps the latest toast behind a mutex and draws it as a rounded, coloured bubble with white text
 * until it expires. Show replaces the stored toast and stamps it with the clock's time. Layout
 * copies the toast with Snapshot, draws nothing once Visible(Now) is false, and otherwise asks for
 * a redraw at the toast's expiry, so the bubble goes away without other input. ScheduleAnimation
 * asks for a frame one fixed interval after the current one.
 */
#include "src/ui/toast.h"

#include <utility>

#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/material/label.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

void ToastState::Show(std::string message, bool is_error) {
  MutexLock lock(mu_);
  // Read under the lock: of two racing toasts the one that stays is the one timed later.
  toast_ = Toast{.message = std::move(message), .is_error = is_error, .shown_at = clock_.Now()};
}

Toast ToastState::Snapshot() const {
  MutexLock lock(mu_);
  return toast_;
}

teglo::image::NRGBA ToastFill(const Palette& palette, bool is_error) {
  return is_error ? palette.Danger : palette.SuccessFill;
}

teglo::layout::Dimensions ToastStyle::Layout(const teglo::layout::Context& gtx) const {
  // Snapshot copies the toast under the lock, so Layout works on a value that a Show on another
  // thread cannot change mid-frame.
  const Toast t = State->Snapshot();
  if (!t.Visible(Now)) return {};
  if (gtx.Enabled()) gtx.Execute(teglo::op::InvalidateCmd{.At = t.Expiry()});
  const teglo::image::NRGBA fill = ToastFill(Theme->Palette, t.is_error);

  const auto bubble = [&](teglo::layout::Context g) {
    // As the expanded stack child, the bubble takes its minimum constraint as its size, which the
    // stack sets from the text child, so the fill sits exactly behind the text.
    const teglo::image::Point size = g.Constraints.Min;
    teglo::op::paint::FillShape(*g.Ops, fill,
                                teglo::op::clip::UniformRRect({{0, 0}, size}, g.Dp(teglo::unit::Dp{6})).Op(*g.Ops));
    return teglo::layout::Dimensions{.Size = size};
  };
  const auto text = [&](teglo::layout::Context g) {
    teglo::material::LabelStyle label = teglo::material::Label(Theme->Material, TextCaption, t.message);
    label.Color = Theme->Palette.White;
    return teglo::layout::Inset{.Top = SpaceS, .Bottom = SpaceS, .Left = SpaceM, .Right = SpaceM}.Layout(g, label);
  };
  return teglo::layout::Inset{.Top = teglo::unit::Dp{0}, .Bottom = SpaceS, .Left = SpaceL, .Right = SpaceL}.Layout(
      gtx, [&](teglo::layout::Context g) {
        return teglo::layout::Stack{.Alignment = teglo::layout::Direction::kNW}.Layout(
            g, {teglo::layout::StackChild{.expanded = true, .widget = bubble},
                teglo::layout::StackChild{.widget = text}});
      });
}

void ScheduleAnimation(const teglo::layout::Context& gtx) {
  if (!gtx.Enabled()) return;
  gtx.Execute(teglo::op::InvalidateCmd{.At = gtx.Now + TestingFrameInterval});
}

}  // namespace zorvik::ui
