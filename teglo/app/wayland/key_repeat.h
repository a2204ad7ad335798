// Client-side key repeat for a Wayland display connection. Compositors send only the repeat rate
// and delay; the client repeats a held key itself.
//
// There is no repeat thread: a timer descriptor in the window's poll set expires first after the
// delay and then once per period, and the dispatch step counts its expirations into the repeat
// clock (Advance) and produces every repeat that came due (Repeat). A late dispatch step still
// produces each due repeat, at once and in order, and repeats come only from the event loop.
//
//   KeyRepeat r(NewRepeatTimer());
//   r.SetInfo(25, 600);                 // the compositor's repeat information
//   r.Start(&window, keycode, press_time);
//   ... poll r.Fd(); r.Advance(); r.Repeat(keyboard);
//   r.Stop(release_time);               // the repeats due before the release stay due
//
// Used only on the window's event-loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "teglo/base/error.h"
#include "teglo/io/event.h"

namespace teglo::app::xkb {
class Context;
}

namespace teglo::app::wayland {

// The repeat clock's source: a descriptor that becomes readable when the timer expired, and the
// count of expirations since the last Take. A timerfd in production; tests drive a fake.
class RepeatTimer {
 public:
  virtual ~RepeatTimer() = default;
  // Polled for reading; -1 when there is none.
  virtual int Fd() const = 0;
  // The first expiration after `first`, then one every `period` (both positive).
  virtual void Arm(std::chrono::nanoseconds first, std::chrono::nanoseconds period) = 0;
  // No more expirations; the uncounted ones are dropped.
  virtual void Disarm() = 0;
  // The expirations since the last call, without blocking.
  virtual uint64_t Take() = 0;
};

// A CLOCK_MONOTONIC timerfd. Error: "wayland: timerfd_create failed: …".
Result<std::unique_ptr<RepeatTimer>> NewTimerfdRepeatTimer();

// What displays use to make their timer: the timerfd unless a test installed its own maker (an
// empty function puts the timerfd back). Any thread; takes effect for displays opened later.
using RepeatTimerMaker = std::function<Result<std::unique_ptr<RepeatTimer>>()>;
void SetRepeatTimerMaker(RepeatTimerMaker maker);
Result<std::unique_ptr<RepeatTimer>> NewRepeatTimer();

// Where repeated keys go: the window holding the keyboard focus.
class KeySink {
 public:
  virtual ~KeySink() = default;
  // The events of one key press or release, as the keyboard-map context made them.
  virtual void DeliverKeys(std::vector<io::event::Event>& events) = 0;
};

// The highest repeat rate followed; a faster compositor setting counts as this one, so the period
// is at least a millisecond.
inline constexpr int32_t kMaxRepeatRate = 1000;

class KeyRepeat {
 public:
  explicit KeyRepeat(std::unique_ptr<RepeatTimer> timer) : timer_(std::move(timer)) {}

  // The compositor's repeat information: repeats per second (0 or less: no repeating) and the
  // delay in milliseconds. Does not stop a running repeat (the caller stops first).
  void SetInfo(int32_t rate, int32_t delay_ms);
  // Repeats key (a keyboard-map key code) for sink, pressed at time (the compositor's clock).
  // Nothing while the rate is 0 or less.
  void Start(KeySink* sink, uint32_t key, std::chrono::nanoseconds time);
  // Stops the timer. The repeat clock is cut back to time (relative to the press) when it ran
  // past it: a release's time keeps the repeats due before the release; time 0 drops every due
  // repeat.
  void Stop(std::chrono::nanoseconds time);
  // Counts the timer's expirations into the repeat clock: the first one is the delay, each later
  // one a period.
  void Advance();
  // Delivers every repeat that came due on the clock, in order, each as a press of the key.
  void Repeat(xkb::Context& keyboard);
  // The sink goes away: its repeat stops and nothing more is delivered to it.
  void Forget(KeySink* sink);

  int Fd() const { return timer_->Fd(); }
  bool Running() const { return running_; }
  int32_t Rate() const { return rate_; }
  std::chrono::nanoseconds Delay() const { return delay_; }
  // 1 s divided by the rate (integer division), the rate taken as at most kMaxRepeatRate; 0 while
  // the rate is 0 or less.
  std::chrono::nanoseconds Period() const;

 private:
  std::unique_ptr<RepeatTimer> timer_;
  int32_t rate_ = 0;
  std::chrono::nanoseconds delay_{0};
  uint32_t key_ = 0;
  KeySink* sink_ = nullptr;
  bool running_ = false;
  // The press's time; the clock values below count from it.
  std::chrono::nanoseconds start_{0};
  // The clock value of the last repeat produced.
  std::chrono::nanoseconds last_{0};
  // The repeat clock.
  std::chrono::nanoseconds now_{0};
  // Expirations counted since Start.
  uint64_t ticks_ = 0;
};

}  // namespace teglo::app::wayland
