// Hover tracking and the delayed tooltip. A HoverArea wraps any widget and remembers whether the
// pointer is over it and where. A window that offers tooltips keeps one TooltipState: during a
// frame the control under the pointer publishes its text and an anchor point, and at the end of
// the frame the window draws the tooltip over everything else, once the same text has been
// published for TooltipDelay.
//
//   tooltip.BeginFrame();                                   // before any control can publish
//   help.Layout(gtx, icon);
//   if (help.Hovered()) tooltip.Show("Restart the server", help.Pos() + origin, gtx.Now);
//   ...
//   ui::TooltipStyle{&theme, &tooltip, gtx.Now}.Layout(gtx);  // the top layer
//
// Times are the frame times the window hands its widgets (layout::Context::Now), the clock of the
// toolkit's timed redraws. Both belong to one window and are used on its event-loop thread only.
// A HoverArea's address is its input tag, so it is neither copied nor moved.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "src/ui/theme.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/unit/unit.h"

namespace zorvik::ui {

// How long a text must stay published before it shows.
inline constexpr std::chrono::milliseconds TooltipDelay{400};
// Between the anchor and the bubble, vertically.
inline constexpr teglo::unit::Dp TooltipGap{6};
// Around the text inside the bubble.
inline constexpr teglo::unit::Dp TooltipPadV{5};
inline constexpr teglo::unit::Dp TooltipPadH{9};
inline constexpr teglo::unit::Dp TooltipRound{6};

class HoverArea {
 public:
  HoverArea() = default;
  HoverArea(const HoverArea&) = delete;
  HoverArea& operator=(const HoverArea&) = delete;

  // As of the events delivered before the area was last laid out.
  bool Hovered() const { return hovered_; }
  // The last pointer position seen over the area, in its own pixels; kept when the pointer leaves.
  teglo::image::Point Pos() const { return pos_; }
  // Takes the pending pointer events, so that Hovered and Pos are current before the area is laid
  // out again (a click read before drawing wants the pointer where it was at the click).
  void Update(const teglo::layout::Context& gtx) { ProcessEvents(gtx); }
  // Takes the pending pointer events, then lays w out, clipped to its own size, as the area
  // whose enter, move, leave and cancel events the next frames deliver here.
  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx, teglo::layout::Widget w);

 private:
  void ProcessEvents(const teglo::layout::Context& gtx);

  bool hovered_ = false;
  teglo::image::Point pos_{};
};

class TooltipState {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Starts a frame: nothing is published yet.
  void BeginFrame() { published_ = false; }
  // Publishes text at anchor (pixels of the layer the tooltip is drawn in). A text other than the
  // one shown restarts the delay at now; the same text keeps it running. The last call of a frame
  // wins.
  void Show(std::string_view text, teglo::image::Point anchor, TimePoint now);
  // Moves the anchor vertically only: a header control's tooltip hangs from the header's edge.
  void SetAnchorY(int64_t y) { anchor_.Y = y; }
  // Whether there is a text and it has been published for at least TooltipDelay at now.
  bool Visible(TimePoint now) const;

  const std::string& Text() const { return text_; }
  teglo::image::Point Anchor() const { return anchor_; }
  TimePoint Since() const { return since_; }

 private:
  friend struct TooltipStyle;

  // Ends the frame's publishing: without a publication the tooltip goes, so the next one waits
  // for a fresh delay even with the same text. The anchor stays.
  void Settle();

  std::string text_;
  teglo::image::Point anchor_{};
  TimePoint since_{};
  bool published_ = false;
};

// The tooltip of a window, drawn as its top layer at the end of every frame. Settles the frame's
// publishing first; then, once the text has been shown for TooltipDelay at Now, draws it as one
// line in a rounded bubble centred under the anchor (above it when there is no room below and
// room above), kept inside the context's maximum width. Before that it draws nothing and asks for
// a frame when the delay ends.
struct TooltipStyle {
  const ui::Theme* Theme = nullptr;
  TooltipState* State = nullptr;
  TooltipState::TimePoint Now{};

  // The bubble's size with the text's baseline; zero when nothing is drawn.
  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

}  // namespace zorvik::ui
