// Clickable and Bool: the state behind every button, toggle, menu entry and device row. A
// Clickable turns pointer presses and releases over its area into clicks (with a count for double
// and triple clicks), keeps a short history of presses for press animations, takes clicks the
// program asks for, and lets Return or Space activate it while it holds the keyboard focus. A Bool
// flips its Value on every click of its inner Clickable.
//
// Immediate mode: the owner keeps the state across frames, reads the clicks of the frame with
// Update (or Clicked) and then lays the content out with Layout, which drains what is left unread
// and registers the area for the next frame's input.
//
//   while (std::optional<widget::Click> c = save.Update(gtx)) Save(c->NumClicks);
//   save.Layout(gtx, [&](layout::Context g) { return label.Layout(g); });
//
// A state's address is its input tag, so states are neither copied nor moved.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "teglo/base/function_ref.h"
#include "teglo/gesture/gesture.h"
#include "teglo/image/image.h"
#include "teglo/io/event.h"
#include "teglo/io/key.h"
#include "teglo/layout/context.h"

namespace teglo::widget {

// One press of the history.
struct Press {
  image::Point Position{};                        // where it landed, relative to the area
  std::chrono::steady_clock::time_point Start{};  // frame time it was taken in
  std::chrono::steady_clock::time_point End{};    // frame time it ended in; zero while it lasts
  bool Cancelled = false;                         // ended without a click
  friend bool operator==(const Press&, const Press&) = default;
};

// What Update reports.
struct Click {
  io::key::Modifiers Modifiers{};  // held at the release; none for a requested click
  int NumClicks = 0;  // 1, 2 for the second of a double click, ...; for requested clicks their number
  friend bool operator==(const Click&, const Click&) = default;
};

class Clickable {
 public:
  // Presses stay in the history this long after they ended.
  static constexpr std::chrono::seconds kHistoryKeep{1};

  Clickable() = default;
  Clickable(const Clickable&) = delete;
  Clickable& operator=(const Clickable&) = delete;

  // Asks for one click; the next Update reports it (several requests come out as one click).
  void Click() { ++request_clicks_; }
  // The next click since the last call, under the clickable's own tag; none when there is none.
  std::optional<widget::Click> Update(const layout::Context& gtx) {
    return UpdateAs(io::event::TagOf(this), gtx);
  }
  // Whether Update reported a click (its count and modifiers dropped).
  bool Clicked(const layout::Context& gtx) { return Update(gtx).has_value(); }
  bool Hovered() const { return click_.Hovered(); }
  bool Pressed() const { return click_.Pressed(); }
  // The live history, oldest first.
  const std::vector<Press>& History() const { return history_; }
  // Drains the unread input (those clicks are lost), then lays out w as the content of the area,
  // which is exactly the content's rectangle. Returns w's dimensions.
  layout::Dimensions Layout(const layout::Context& gtx, layout::Widget w) {
    return LayoutAs(io::event::TagOf(this), gtx, w, [](const layout::Context&) {});
  }

 private:
  friend class Bool;

  std::optional<widget::Click> UpdateAs(io::event::Tag tag, const layout::Context& gtx);
  // Before the content, inside the area, calls extra (the Bool's semantic flags).
  layout::Dimensions LayoutAs(io::event::Tag tag, const layout::Context& gtx, layout::Widget w,
                              FunctionRef<void(const layout::Context&)> extra);

  gesture::Click click_;
  std::vector<Press> history_;
  int request_clicks_ = 0;
  std::string pressed_key_;  // "⏎" or "Space" pressed while focused and not yet released
};

class Bool {
 public:
  bool Value = false;

  Bool() = default;
  Bool(const Bool&) = delete;
  Bool& operator=(const Bool&) = delete;

  // Takes every click of the frame, flipping Value once per click; whether there was one (two
  // clicks leave Value as it was and still return true).
  bool Update(const layout::Context& gtx);
  bool Hovered() const { return clk_.Hovered(); }
  bool Pressed() const { return clk_.Pressed(); }
  const std::vector<Press>& History() const { return clk_.History(); }
  // Update, then the clickable area under the Bool's tag, marked selected by Value and enabled by
  // the context, with w as its content.
  layout::Dimensions Layout(const layout::Context& gtx, layout::Widget w);

 private:
  Clickable clk_;
};

}  // namespace teglo::widget
