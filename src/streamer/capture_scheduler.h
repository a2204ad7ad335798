// When the frame source captures: the timing of its capture loop, without threads or clocks.
//
// Captures follow a ticker at the fastest subscriber's rate but never come before the due time;
// each capture moves the due time one interval on from the previous one (a late capture does not
// shift the cadence), yet never leaves it in the past, so missed ticks are dropped, never caught
// up. A pen report pulls the next capture to at most half an interval from now and wakes the
// loop; a report that comes during a capture is honoured when that capture ends.
//
// The frame source keeps one scheduler under its mutex and drives it from its loop:
//
//   sched.Start(now, interval);
//   for (;;) {
//     bool kicked = !clock.SleepUntil(sched.WakeAt(), kick_token);   // a kick ends the wait
//     CaptureScheduler::Turn t = sched.Wake(clock.Now(), kicked);
//     if (t.capture) CaptureOnce(t.event);         // calls AdvanceDeadline when it captures
//     sched.Settle(clock.Now(), t, interval);
//   }
//
// and from other threads: PullDeadline for pen reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "src/base/clock.h"

namespace zorvik::streamer {

class CaptureScheduler {
 public:
  enum class Event : uint8_t { kNone, kTick, kDeadline, kKick };
  // "tick", "deadline", "kick" (the trigger attribute of capture errors), "" for kNone.
  static std::string_view EventName(Event e);

  struct Turn {
    Event event = Event::kNone;  // the event this turn took
    bool capture = false;        // capture now, with the event as its trigger
  };

  // The loop starts: the ticker runs at `interval` from now; the due timer is not armed.
  void Start(SteadyTime now, Duration interval);
  // When the loop must wake next: the next tick, or the due timer when it is armed earlier.
  SteadyTime WakeAt() const;
  // The loop woke at `now`; `kicked` when a wake-up came. Takes one ready event (a kick first,
  // then the due timer, then the ticker) and says whether it asks for a capture now. A kick that
  // finds the capture not yet due arms the due timer for it instead.
  Turn Wake(SteadyTime now, bool kicked);
  // Ends the turn (after its capture, if any): a pull made meanwhile arms the due timer, and a
  // tick restarts the ticker when the interval changed.
  void Settle(SteadyTime now, Turn turn, Duration interval);

  // The due-time bookkeeping, shared with the capture cycle and pen reports.
  // Time left until the next capture is due; zero or less when due (at once before the first).
  Duration UntilDue(SteadyTime now) const;
  // A capture runs: the due time moves one interval on, but not into the past.
  void AdvanceDeadline(SteadyTime now, Duration interval);
  // A pen report: the next capture comes within half an interval, and the input window (one
  // interval) keeps unchanged captures polling at that pace.
  void PullDeadline(SteadyTime now, Duration interval);
  // An unchanged capture: polls again half an interval later while pen input is recent.
  void RepullPendingInput(SteadyTime now, Duration interval);

  SteadyTime NextDue() const { return next_due_; }
  Duration TickerPeriod() const { return period_; }
  std::optional<SteadyTime> DueTimer() const { return due_timer_; }

 private:
  void Pull(SteadyTime now, Duration interval);

  // Ticker and due timer of the loop.
  Duration period_{};
  SteadyTime next_tick_{};
  std::optional<SteadyTime> due_timer_;
  // The due time and pen input.
  SteadyTime next_due_{};     // zero: due at once
  bool pulled_ = false;       // a pull moved next_due_ since the last capture
  SteadyTime input_until_{};  // zero: no pen input yet
};

// The tick interval for the fastest frame rate asked for (already clamped to 10..60): one
// second divided by it, in whole nanoseconds.
Duration TickInterval(uint8_t fps);

}  // namespace zorvik::streamer
