// Border draws a rounded outline around a widget; Decorations is the state behind a window's own
// title bar: the area by which the user moves the window, one Clickable per action button, and
// the window actions those buttons asked for.
//
//   widget::Border{.Color = line, .CornerRadius = unit::Dp(4), .Width = unit::Dp(1)}.Layout(gtx, field);
//
//   deco.LayoutMove(gtx, title);                           // dragging the title moves the window
//   deco.Clickable(system::Action::kClose).Layout(gtx, x);  // the close button
//   window.Perform(deco.Update(gtx));                       // next frame
#pragma once

#include <map>

#include "teglo/image/image.h"
#include "teglo/io/system.h"
#include "teglo/layout/context.h"
#include "teglo/unit/unit.h"
#include "teglo/widget/clickable.h"

namespace teglo::widget {

struct Border {
  image::NRGBA Color{};
  unit::Dp CornerRadius{};
  unit::Dp Width{};

  // Draws w, then the outline over it, inside w's rectangle; returns w's dimensions unchanged.
  layout::Dimensions Layout(const layout::Context& gtx, layout::Widget w) const;
};

class Decorations {
 public:
  // Set by the window from its mode: true exactly while it is maximised.
  bool Maximized = false;

  Decorations() = default;
  Decorations(const Decorations&) = delete;
  Decorations& operator=(const Decorations&) = delete;

  // Draws w and makes its rectangle the area that moves the window.
  layout::Dimensions LayoutMove(const layout::Context& gtx, layout::Widget w) const;
  // The button of one action, the same one every time; an action that is not exactly one bit
  // stops with "not a single action".
  widget::Clickable& Clickable(io::system::Action action);
  // The actions whose buttons were clicked since the last call. Maximise and restore follow the
  // window's state, so one button serves both. Each button is asked once per call: a second click
  // in the same frame waits.
  io::system::Action Update(const layout::Context& gtx);

 private:
  // Keyed by the action's bit index; map nodes keep their address, which is each button's tag.
  std::map<int, widget::Clickable> clicks_;
};

}  // namespace teglo::widget
