// Gestures: what widgets make of the raw pointer events the input router delivers. Click reports
// presses, clicks (with the number of clicks in a row) and cancels and tracks hovering; Scroll
// turns touch drags, mouse wheels and touchpads into a scroll distance along an axis and flings
// after a touch drag; Drag follows a pressed pointer until its release and grabs it once it has
// moved beyond the touch slop.
//
// Each gesture record is its own handler: Add records an input operation whose tag is the record,
// inside the clip area that should catch its events, and in the next frame Update drains the events
// addressed to it. A widget keeps its gesture as a member and calls both on the window's thread.
//
//   clip::Stack s = clip::Rect{{0, 0}, size}.Push(ops);
//   click.Add(ops);
//   s.Pop();
//   ... next frame:
//   while (std::optional<gesture::ClickEvent> e = click.Update(gtx.Source))
//     if (e->Kind == gesture::ClickKind::kClick) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "teglo/f32/f32.h"
#include "teglo/fling/fling.h"
#include "teglo/image/image.h"
#include "teglo/io/input/router.h"
#include "teglo/io/key.h"
#include "teglo/io/pointer.h"
#include "teglo/op/ops.h"
#include "teglo/unit/unit.h"

namespace teglo::gesture {

enum class Axis : uint8_t { kHorizontal = 0, kVertical = 1, kBoth = 2 };
// "Horizontal", "Vertical", "Both"; "Axis(n)" for any other value.
std::string String(Axis a);

enum class ClickKind : uint8_t {
  kPress = 0,   // a press that may become a click
  kClick = 1,   // a completed click
  kCancel = 2,  // the press ended without a click
};
// "KindPress", "KindClick", "KindCancel"; any other value stops with "invalid ClickKind".
std::string_view String(ClickKind k);

enum class ScrollState : uint8_t { kIdle = 0, kDragging = 1, kFlinging = 2 };
// "StateIdle", "StateDragging", "StateFlinging"; any other value stops with "unreachable".
std::string_view String(ScrollState s);

struct ClickEvent {
  ClickKind Kind = ClickKind::kPress;
  image::Point Position{};  // in the handler's coordinates, rounded to whole pixels
  io::pointer::Source Source = io::pointer::Source::kMouse;
  io::key::Modifiers Modifiers{};
  int NumClicks = 0;  // 1 for a single click, 2 for a double click, ...
  friend bool operator==(const ClickEvent&, const ClickEvent&) = default;
};

// The touch slop of scrolling and dragging: 3 dp in whole pixels.
int64_t TouchSlop(const unit::Metric& m);

class Click {
 public:
  // Presses at most this far apart count as one multi-click.
  static constexpr std::chrono::nanoseconds kDoubleClickDuration{200'000'000};

  // Records the input operation that routes the current clip area's pointer events here.
  void Add(op::Ops& o) const;
  // The next click event; nothing when no more are waiting.
  std::optional<ClickEvent> Update(const io::input::Source& q);
  bool Hovered() const { return hovered_; }
  bool Pressed() const { return pressed_; }

 private:
  std::chrono::nanoseconds clicked_at_{};  // the time stamp of the latest counted press
  int clicks_ = 0;
  bool pressed_ = false;
  bool hovered_ = false;
  bool entered_ = false;  // an Enter has been seen since the last cancel
  io::pointer::ID pid_ = 0;
};

class Scroll {
 public:
  using Clock = std::chrono::steady_clock;

  void Add(op::Ops& o) const;
  // Drains the waiting events and returns the distance scrolled since the previous call, in whole
  // pixels along axis (toward larger offsets when the finger moves toward smaller coordinates).
  // scrollx and scrolly tell the router how much wheel scrolling this gesture can take. While a
  // fling runs it asks for another frame.
  int Update(const unit::Metric& cfg, const io::input::Source& q, Clock::time_point t, Axis axis,
             io::pointer::ScrollRange scrollx, io::pointer::ScrollRange scrolly);
  // Ends a running fling at once.
  void Stop() { flinger_ = {}; }
  ScrollState State() const;

 private:
  bool dragging_ = false;
  fling::Extrapolation estimator_;
  fling::Animation flinger_;
  io::pointer::ID pid_ = 0;
  int last_ = 0;       // the last accepted drag position along the axis
  float scroll_ = 0;   // wheel scrolling not yet handed out
};

class Drag {
 public:
  void Add(op::Ops& o) const;
  // The next press, drag, release or cancel of the followed pointer; nothing when no more are
  // waiting. Drag events along one axis keep the press position's other coordinate.
  std::optional<io::pointer::Event> Update(const unit::Metric& cfg, const io::input::Source& q, Axis axis);
  bool Dragging() const { return dragging_; }
  bool Pressed() const { return pressed_; }

 private:
  bool dragging_ = false;
  bool pressed_ = false;
  io::pointer::ID pid_ = 0;
  f32::Point start_{};
};

}  // namespace teglo::gesture
