// A small window's content that offers a list of displays, one row each with a tick on the current
// choice, and a "Cancel" button under the list. A click on a row picks that display at once.
//
// The application makes one DisplayPickerState when the window opens (its options never change
// while it is open) and, every frame, reads the frame's pick or cancel before drawing:
//
//   ui::DisplayPickerState picker(ui::CosmicDisplayPickerOptions(screen::ConnectedOutputs()));
//   picker.Update(gtx);
//   if (picker.Cancelled()) Close();
//   if (std::optional<std::string> v = picker.Selected()) { Store(*v); Close(); }
//   ui::DisplayPickerStyle{.Theme = &th, .State = &picker, .Current = stored}.Layout(gtx);
//
// The picker draws no title; the window's title bar carries it. Used on the window's event-loop
// thread only.
#pragma once

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/ui/theme.h"
#include "teglo/layout/context.h"
#include "teglo/widget/clickable.h"
#include "teglo/widget/scrollbar.h"

namespace zorvik::ui {

struct DisplayPickerOption {
  std::string Value{};  // what a pick hands over: the display's stored identifier; empty: no display
  std::string Label{};
};

// The COSMIC tablet mapping's rows: "Disabled" (no mapping) first, then each output name as given.
std::vector<DisplayPickerOption> CosmicDisplayPickerOptions(std::span<const std::string> displays);

class DisplayPickerState {
 public:
  explicit DisplayPickerState(std::vector<DisplayPickerOption> options);
  DisplayPickerState(const DisplayPickerState&) = delete;
  DisplayPickerState& operator=(const DisplayPickerState&) = delete;

  teglo::widget::Clickable CancelClick;

  // The frame's Cancel and pick. Every row is asked, so of two rows clicked in one frame the later
  // one wins; a pick and Cancel in the same frame are both reported.
  void Update(const teglo::layout::Context& gtx);
  // The value picked in this frame.
  const std::optional<std::string>& Selected() const { return selected_; }
  // Whether Cancel was clicked in this frame.
  bool Cancelled() const { return cancelled_; }
  const std::vector<DisplayPickerOption>& Options() const { return options_; }

 private:
  friend struct DisplayPickerStyle;

  std::vector<DisplayPickerOption> options_;
  // One per option; a deque keeps every clickable (its input tag) where it was made.
  std::deque<teglo::widget::Clickable> option_clicks_;
  teglo::widget::List list_;
  bool cancelled_ = false;
  std::optional<std::string> selected_;
};

struct DisplayPickerStyle {
  const ui::Theme* Theme = nullptr;
  DisplayPickerState* State = nullptr;
  std::string Current{};  // the value of the current choice: its row is ticked

  // Fills the whole area with Surface: the rows in a scrolling list above the Cancel button.
  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;

 private:
  teglo::layout::Dimensions LayoutOptionRow(const teglo::layout::Context& gtx, size_t i) const;
  teglo::layout::Dimensions LayoutActions(const teglo::layout::Context& gtx) const;
};

}  // namespace zorvik::ui
