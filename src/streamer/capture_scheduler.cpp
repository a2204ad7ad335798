#include "src/streamer/capture_scheduler.h"

#include <algorithm>
#include <chrono>

namespace zorvik::streamer {

std::string_view CaptureScheduler::EventName(Event e) {
  switch (e) {
    case Event::kTick:
      return "tick";
    case Event::kDeadline:
      return "deadline";
    case Event::kKick:
      return "kick";
    case Event::kNone:
      break;
  }
  return "";
}

void CaptureScheduler::Start(SteadyTime now, Duration interval) {
  period_ = interval;
  next_tick_ = now + interval;
  due_timer_.reset();
}

SteadyTime CaptureScheduler::WakeAt() const {
  return due_timer_ ? std::min(*due_timer_, next_tick_) : next_tick_;
}

CaptureScheduler::Turn CaptureScheduler::Wake(SteadyTime now, bool kicked) {
  if (kicked) {
    const Duration wait = UntilDue(now);
    if (wait <= Duration::zero()) return {Event::kKick, true};
    due_timer_ = now + wait;
    return {Event::kKick, false};
  }
  if (due_timer_ && *due_timer_ <= now) {
    due_timer_.reset();
    return {Event::kDeadline, UntilDue(now) <= Duration::zero()};
  }
  if (next_tick_ <= now) {
    // Ticks the loop slept through are dropped: the next one keeps the cadence after now.
    const auto missed = (now - next_tick_) / period_;
    next_tick_ += period_ * (missed + 1);
    return {Event::kTick, UntilDue(now) <= Duration::zero()};
  }
  return {};
}

void CaptureScheduler::Settle(SteadyTime now, Turn turn, Duration interval) {
  if (turn.capture && pulled_) {
    const Duration wait = next_due_ - now;
    if (wait > Duration::zero()) due_timer_ = now + wait;
  }
  if (turn.event == Event::kTick && interval != period_) {
    period_ = interval;
    next_tick_ = now + interval;
  }
}

Duration CaptureScheduler::UntilDue(SteadyTime now) const {
  if (next_due_ == SteadyTime{}) return -std::chrono::hours(1);
  return next_due_ - now;
}

void CaptureScheduler::AdvanceDeadline(SteadyTime now, Duration interval) {
  pulled_ = false;
  // The first capture counts as due now, so the next one is due an interval later. (Taking the
  // unset due time as long past would leave every later due time one interval behind its tick:
  // always due, so a pen report right after a capture would capture at once instead of pulling
  // the next capture to half an interval.)
  const SteadyTime due = next_due_ == SteadyTime{} ? now : next_due_;
  next_due_ = std::max(due + interval, now);
}

void CaptureScheduler::Pull(SteadyTime now, Duration interval) {
  const SteadyTime candidate = now + interval / 2;
  if (candidate < next_due_) next_due_ = candidate;
  pulled_ = true;
}

void CaptureScheduler::PullDeadline(SteadyTime now, Duration interval) {
  input_until_ = now + interval;
  Pull(now, interval);
}

void CaptureScheduler::RepullPendingInput(SteadyTime now, Duration interval) {
  if (input_until_ != SteadyTime{} && now <= input_until_) Pull(now, interval);
}

Duration TickInterval(uint8_t fps) { return Duration(std::chrono::seconds(1)) / std::max<int>(fps, 1); }

}  // namespace zorvik::streamer
