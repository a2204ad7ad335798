// A dropdown: a clickable settings row showing a label, the current choice and a chevron; a click
// opens a floating list of the choices over the window, with the current one ticked. The row and
// the list are drawn by two calls, because the list must come after everything else in the
// window to lie on top.
//
//   ui::DropdownState theme_choice(3);                        // kept across frames
//   if (std::optional<int> i = theme_choice.Update(gtx)) SetThemeMode(*i);
//   theme_choice.Anchor = {gtx.Dp(ui::SpaceL), row_bottom};
//   auto dd = ui::Dropdown(theme, theme_choice, "Theme", {"Light", "Dark", "System Default"}, current);
//   dd.LayoutRow(gtx);                                        // in the flow of rows
//   ...
//   dd.LayoutOverlay(window_gtx);                             // last, over the whole window
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "src/ui/theme.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

// The width of the floating list, whatever its texts.
inline constexpr teglo::unit::Dp DropdownListWidth{190};

class DropdownState {
 public:
  // A closed dropdown of num_options choices.
  explicit DropdownState(size_t num_options);
  DropdownState(const DropdownState&) = delete;
  DropdownState& operator=(const DropdownState&) = delete;

  // The frame's clicks, once per frame before the window is laid out: a row click opens or closes
  // the list; with the list open, the first choice clicked (in list order) is picked and closes
  // it, later choices are not asked; otherwise a click beside the list closes it. Returns the
  // index picked in this frame.
  std::optional<int> Update(const teglo::layout::Context& gtx);

  // Whether the list is shown.
  bool Open = false;
  // Where the list's top-left corner goes, in the pixels of the context given to LayoutOverlay;
  // the caller sets it every frame.
  teglo::image::Point Anchor{};

  // The choice picked last; -1 before any.
  int Selected() const { return selected_; }
  // Whether the last Update picked one.
  bool Picked() const { return picked_; }

 private:
  friend struct DropdownStyle;

  teglo::widget::Clickable row_click_;
  // One per choice; a deque keeps every clickable (and so its input tag) where it was made.
  std::deque<teglo::widget::Clickable> option_clicks_;
  teglo::widget::Clickable dismiss_click_;
  int selected_ = -1;
  bool picked_ = false;
};

struct DropdownStyle {
  const ui::Theme* Theme = nullptr;
  DropdownState* State = nullptr;
  std::string Label;
  std::vector<std::string> Options;
  int Selected = -1;  // the current choice; a value outside Options selects nothing

  // The row in the window's flow of rows; the whole row is the click target.
  teglo::layout::Dimensions LayoutRow(const teglo::layout::Context& gtx) const;
  // While open: a layer over the whole context that closes the list when clicked, and the list
  // at the anchor, moved to stay inside the context. Closed: nothing, and zero dimensions.
  teglo::layout::Dimensions LayoutOverlay(const teglo::layout::Context& gtx) const;

 private:
  teglo::layout::Dimensions LayoutOptions(const teglo::layout::Context& gtx) const;
  teglo::layout::Dimensions LayoutOption(const teglo::layout::Context& gtx, size_t i) const;
};

DropdownStyle Dropdown(const Theme& th, DropdownState& state, std::string label, std::vector<std::string> options,
                       int selected);

}  // namespace zorvik::ui
