/*
 * Turns the pointer events that the input router queues for a handler into click, scroll and drag
 * results. Each gesture's Add records an input op tagged with the gesture object itself, and
 * Update later drains only the events addressed to that tag, filtered by the kinds that gesture
 * cares about. Click and Drag hand back one result per Update call and leave the rest queued, so
 * callers loop until nothing comes back. Scroll drains every waiting event in one call and adds in
 * any running fling's step.
 */
#include "teglo/gesture/gesture.h"

#include <cmath>
#include <variant>

#include "teglo/base/fatal.h"
#include "teglo/base/saturate.h"
#include "teglo/io/event.h"
#include "teglo/op/op.h"

namespace teglo::gesture {

using io::pointer::Kind;

namespace {

// Click needs Enter and Leave to track hovering but never sees Drag or Scroll; Scroll adds wheel
// events; Drag wants neither hover nor wheel events.
constexpr Kind kClickKinds = Kind::kCancel | Kind::kPress | Kind::kRelease | Kind::kEnter | Kind::kLeave;
constexpr Kind kScrollKinds = Kind::kCancel | Kind::kPress | Kind::kRelease | Kind::kDrag | Kind::kScroll;
constexpr Kind kDragKinds = Kind::kCancel | Kind::kPress | Kind::kRelease | Kind::kDrag;

// The next pointer event for tag; other events are skipped.
std::optional<io::pointer::Event> NextPointer(const io::input::Source& q, const io::pointer::Filter& f) {
  // Non-pointer events that pass the filter are dropped here, not left queued; nothing comes back
  // once the source has no matching event left.
  while (std::optional<io::event::Event> e = q.Event(f)) {
    if (auto* p = std::get_if<io::pointer::Event>(&*e)) return *p;
  }
  return std::nullopt;
}

// kBoth adds the two coordinates, so a point at (3, 4) gives 7; an out-of-range axis gives 0.
float ValueAlong(Axis a, f32::Point p) {
  switch (a) {
    case Axis::kHorizontal:
      return p.X;
    case Axis::kVertical:
      return p.Y;
    case Axis::kBoth:
      return p.X + p.Y;
  }
  return 0;
}

// Rounds to the nearest whole pixel, so drag distances are whole pixels measured between rounded
// positions.
int Whole(float v) { return RoundToInt<int>(v); }

}  // namespace

std::string String(Axis a) {
  switch (a) {
    case Axis::kHorizontal:
      return "Horizontal";
    case Axis::kVertical:
      return "Vertical";
    case Axis::kBoth:
      return "Both";
  }
  // Out-of-range values print their number, for example "Axis(7)", instead of stopping.
  return "Axis(" + std::to_string(static_cast<int>(a)) + ")";
}

std::string_view String(ClickKind k) {
  switch (k) {
    case ClickKind::kPress:
      return "KindPress";
    case ClickKind::kClick:
      return "KindClick";
    case ClickKind::kCancel:
      return "KindCancel";
  }
  // Unlike String(Axis), an out-of-range ClickKind stops the process.
  Fatal("invalid ClickKind");
}

std::string_view String(ScrollState s) {
  switch (s) {
    case ScrollState::kIdle:
      return "StateIdle";
    case ScrollState::kDragging:
      return "StateDragging";
    case ScrollState::kFlinging:
      return "StateFlinging";
  }
  Fatal("unreachable");
}

// With a metric that scales dp by 2, this is 6 px; with scale 1 it is 3 px.
int64_t TouchSlop(const unit::Metric& m) { return m.Dp(unit::Dp(3)); }

// Click.

void Click::Add(op::Ops& o) const { io::event::Op(o, io::event::TagOf(this)); }

// Returns as soon as one event yields a ClickEvent; events that change only hover or pressed state
// are consumed silently along the way.
std::optional<ClickEvent> Click::Update(const io::input::Source& q) {
  const io::pointer::Filter f{.Target = io::event::TagOf(this), .Kinds = kClickKinds};
  while (std::optional<io::pointer::Event> e = NextPointer(q, f)) {
    switch (e->Kind) {
      case Kind::kCancel: {
        // A cancel clears hover and entry as well, so a later release cannot count as a click; it
        // is reported only if a press was in progress.
        const bool was_pressed = pressed_;
        pressed_ = hovered_ = entered_ = false;
        if (was_pressed) return ClickEvent{.Kind = ClickKind::kCancel};
        break;
      }
      case Kind::kPress: {
        // A second press while one is held is ignored, so only the first pointer's release can end
        // it.
        if (pressed_) break;
        // A mouse press counts only when exactly the primary button is held; touch and pen presses
        // count whatever their buttons.
        if (e->Source == io::pointer::Source::kMouse && e->Buttons != io::pointer::Buttons::kPrimary) break;
        // While nothing hovers, whichever pointer presses becomes the followed one; while hovered,
        // only the hovering pointer's press counts.
        if (!hovered_) pid_ = e->PointerID;
        if (e->PointerID != pid_) break;
        pressed_ = true;
        // The gap is measured from the previous counted press: presses 199 ms apart give 2, and
        // presses 200 ms apart start over at 1.
        if (e->Time - clicked_at_ >= kDoubleClickDuration) {
          clicks_ = 1;
        } else {
          ++clicks_;
        }
        // Updated on every counted press, so a chain keeps growing while each gap stays short:
        // gaps of 150 ms then 199 ms give 1, 2, 3.
        clicked_at_ = e->Time;
        return ClickEvent{ClickKind::kPress, e->Position.Round(), e->Source, e->Modifiers, clicks_};
      }
      case Kind::kRelease:
        // Releases of other pointers, or releases with nothing pressed, are dropped without
        // changing any state.
        if (!pressed_ || e->PointerID != pid_) break;
        pressed_ = false;
        // Entered and left again before the release: the press ends elsewhere.
        if (entered_ && !hovered_) return ClickEvent{.Kind = ClickKind::kCancel};
        return ClickEvent{ClickKind::kClick, e->Position.Round(), e->Source, e->Modifiers, clicks_};
      case Kind::kEnter:
        // While not pressed, the entering pointer becomes the followed one; while pressed, only
        // the pressing pointer's Enter sets hover.
        if (!pressed_) pid_ = e->PointerID;
        if (e->PointerID == pid_) hovered_ = entered_ = true;
        break;
      case Kind::kLeave:
        if (!pressed_) pid_ = e->PointerID;
        // Leaving clears hovered_ but keeps entered_, which is what lets a release outside the
        // area become a cancel.
        if (e->PointerID == pid_) hovered_ = false;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// Scroll.

void Scroll::Add(op::Ops& o) const { io::event::Op(o, io::event::TagOf(this)); }

ScrollState Scroll::State() const {
  if (flinger_.Active()) return ScrollState::kFlinging;
  if (dragging_) return ScrollState::kDragging;
  return ScrollState::kIdle;
}

// Every waiting event is consumed before returning; wheel and drag distances from several events
// add up in total.
int Scroll::Update(const unit::Metric& cfg, const io::input::Source& q, Clock::time_point t, Axis axis,
                   io::pointer::ScrollRange scrollx, io::pointer::ScrollRange scrolly) {
  const io::event::Tag tag = io::event::TagOf(this);
  const io::pointer::Filter f{.Target = tag, .Kinds = kScrollKinds, .ScrollX = scrollx, .ScrollY = scrolly};
  const int64_t slop = TouchSlop(cfg);
  int total = 0;
  while (std::optional<io::pointer::Event> e = NextPointer(q, f)) {
    switch (e->Kind) {
      case Kind::kPress: {
        // Only touch drags scroll; mouse and pen presses belong to what lies beneath.
        if (dragging_ || e->Source != io::pointer::Source::kTouch) break;
        // A new touch ends any running fling and drops the old velocity samples.
        flinger_ = {};
        estimator_ = {};
        const float v = ValueAlong(axis, e->Position);
        // last_ holds the rounded press position along the axis, and it stays there until the grab
        // takes effect.
        last_ = Whole(v);
        estimator_.Sample(e->Time, v);
        dragging_ = true;
        pid_ = e->PointerID;
        break;
      }
      case Kind::kDrag: {
        if (!dragging_ || e->PointerID != pid_) break;
        const float v = ValueAlong(axis, e->Position);
        estimator_.Sample(e->Time, v);
        // Positive when the finger moves toward smaller coordinates: dragging up from Y 50 to Y 40
        // gives 10.
        const int dist = last_ - Whole(v);
        // Only grabbed drags move last_, so while the drag is shared, dist is always measured from
        // the press.
        if (e->Priority == io::pointer::Priority::kGrabbed) {
          last_ = Whole(v);
          // The check is symmetric: with a 6 px slop, a 5 px move asks for nothing and a 6 px move
          // in either direction asks for the grab.
          total += dist;
        } else if (dist >= slop || dist <= -slop) {
          // Nothing scrolls until the grab is in force; the first grabbed drag then hands out the
          // whole distance from the press, slop included.
          if (q.Enabled()) q.Execute(io::pointer::GrabCmd{.Tag = tag, .ID = e->PointerID});
        }
        break;
      }
      case Kind::kRelease: {
        // Unlike kDrag, a release is not checked against dragging_, so any release with the same
        // pointer id gets here.
        if (e->PointerID != pid_) break;
        const fling::Estimate est = estimator_.Estimate();
        // The samples belong to this touch alone: a later release of the same pointer id (a mouse
        // click after a touch fling) must not fling again from them.
        estimator_ = {};
        // A fling starts only if the estimated travel is strictly beyond the slop in either
        // direction; shorter flicks just stop.
        if (est.Distance < static_cast<float>(-slop) || est.Distance > static_cast<float>(slop)) {
          // The fling is started at the frame time t rather than the event's time, so the Tick
          // below on the same t does not move it yet.
          flinger_.Start(cfg, t, est.Velocity);
        }
        dragging_ = false;
        break;
      }
      case Kind::kCancel:
        // A cancel ends the drag but leaves any running fling alone.
        dragging_ = false;
        break;
      case Kind::kScroll: {
        // Wheel deltas are collected along the axis; kBoth sums both components, as ValueAlong
        // does for positions.
        switch (axis) {
          case Axis::kHorizontal:
            scroll_ += e->Scroll.X;
            break;
          case Axis::kVertical:
            scroll_ += e->Scroll.Y;
            break;
          case Axis::kBoth:
            scroll_ += e->Scroll.X + e->Scroll.Y;
            break;
        }
        // trunc rounds toward zero, so the leftover keeps its sign: -1.5 hands out -1 and carries
        // -0.5, and three steps of 0.4 give 0, 0, then 1.
        const float whole = std::trunc(scroll_);
        // Saturated so a huge accumulated delta cannot overflow the int result.
        total += SaturateCast<int>(whole);
        scroll_ -= whole;
        break;
      }
      default:
        break;
    }
  }
  // The fling advances once per Update, after the events, so its distance adds to any drag or
  // wheel distance from the same call.
  total += flinger_.Tick(t);
  // Each frame with an active fling asks for another; the tick that ends the fling asks for none,
  // so frames stop by themselves.
  if (flinger_.Active() && q.Enabled()) q.Execute(op::InvalidateCmd{});
  return total;
}

// Drag.

void Drag::Add(op::Ops& o) const { io::event::Op(o, io::event::TagOf(this)); }

// Returns one event at a time, in queue order; presses of other pointers and unwanted buttons are
// skipped.
std::optional<io::pointer::Event> Drag::Update(const unit::Metric& cfg, const io::input::Source& q, Axis axis) {
  const io::event::Tag tag = io::event::TagOf(this);
  const io::pointer::Filter f{.Target = tag, .Kinds = kDragKinds};
  while (std::optional<io::pointer::Event> e = NextPointer(q, f)) {
    switch (e->Kind) {
      case Kind::kPress:
        // Any touch press qualifies; mouse and pen presses qualify only when exactly the primary
        // button is held.
        if (e->Buttons != io::pointer::Buttons::kPrimary && e->Source != io::pointer::Source::kTouch) break;
        // pressed_ goes up even for a press that does not start a drag because one is already
        // running; such a press is not reported.
        pressed_ = true;
        if (dragging_) break;
        dragging_ = true;
        pid_ = e->PointerID;
        start_ = e->Position;
        return e;
      case Kind::kDrag: {
        if (!dragging_ || e->PointerID != pid_) break;
        // The returned event is rewritten in place: with a vertical lock, a move to (58, 54) from
        // a press at (50, 50) comes back as (50, 54).
        if (axis == Axis::kHorizontal) e->Position.Y = start_.Y;
        if (axis == Axis::kVertical) e->Position.X = start_.X;
        // The slop test uses the locked position and compares squared lengths, and only a move
        // strictly beyond the slop counts. With a 3 px slop, a move of 4 px gives 16 > 9 and asks
        // for the grab, while 2 px gives 4 and does not.
        if (e->Priority != io::pointer::Priority::kGrabbed) {
          const float dx = e->Position.X - start_.X;
          const float dy = e->Position.Y - start_.Y;
          const auto slop = static_cast<float>(TouchSlop(cfg));
          if (dx * dx + dy * dy > slop * slop && q.Enabled()) {
            q.Execute(io::pointer::GrabCmd{.Tag = tag, .ID = e->PointerID});
          }
        }
        // The event that asks for the grab still carries its shared priority; only later events
        // show kGrabbed.
        return e;
      }
      case Kind::kRelease:
      case Kind::kCancel:
        // Any release or cancel clears pressed_, even one from a pointer that is not being
        // followed; only the followed pointer's release or cancel ends the drag and is reported.
        pressed_ = false;
        if (!dragging_ || e->PointerID != pid_) break;
        dragging_ = false;
        return e;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace teglo::gesture
