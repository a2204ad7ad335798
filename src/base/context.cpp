/*
 * Each Context shares one State; ending it is a first-wins swap of the reason pointer followed by
 * request_stop on its stop_source. A child registers a stop_callback on its parent's token that
 * ends the child with the parent's reason, so cancellation flows down but never up. A deadline is
 * a clock timer holding only a weak pointer to the state.
 */
#include "src/base/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace zorvik {

struct Context::State {
  std::stop_source source;
  // Points to a static ErrorKind; null while the context runs.
  std::atomic<const ErrorKind*> reason{nullptr};
  std::optional<SteadyTime> deadline;
  Clock* clock = &RealClock();
  // Keeps the parent (and its deadline timer) alive as long as a child needs it.
  std::shared_ptr<State> parent;
  // A stop_callback runs at once when the parent has already stopped, so a child of an ended
  // parent is born ended.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  Timer deadline_timer;

  ~State() { deadline_timer.Stop(); }

  void End(const ErrorKind& why) {
    const ErrorKind* expected = nullptr;
    // Only the first reason sticks: a Cancel after the deadline fired still reports
    // kDeadlineExceeded.
    if (reason.compare_exchange_strong(expected, &why)) source.request_stop();
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.state_->deadline;
  s->clock = parent.state_->clock;
  s->parent = parent.state_;
  std::weak_ptr<State> weak = s;
  std::weak_ptr<State> weak_parent = parent.state_;
  // Weak pointers, because the child owns this callback and a strong capture would keep it alive
  // through itself.
  s->parent_link.emplace(parent.state_->source.get_token(), std::function<void()>([weak, weak_parent] {
    auto child = weak.lock();
    auto p = weak_parent.lock();
    // The parent sets its reason before requesting stop, so the child inherits kDeadlineExceeded
    // instead of always kCanceled.
    if (child) child->End(p && p->reason.load() ? *p->reason.load() : kCanceled);
  }));
  return Context(std::move(s));
}

Context Context::WithDeadline(const Context& parent, SteadyTime deadline, Clock& clock) {
  Context c = WithCancel(parent);
  auto& s = *c.state_;
  // Keeps the parent's deadline and clock with no timer of its own.
  if (s.deadline && *s.deadline <= deadline) return c;  // the parent ends first anyway
  s.deadline = deadline;
  s.clock = &clock;
  // Already past: ends now rather than scheduling a timer.
  if (clock.Now() >= deadline) {
    s.End(kDeadlineExceeded);
    return c;
  }
  std::weak_ptr<State> weak = c.state_;
  s.deadline_timer = clock.Schedule(deadline, [weak] {
    if (auto st = weak.lock()) st->End(kDeadlineExceeded);
  });
  return c;
}

Context Context::WithTimeout(const Context& parent, Duration d, Clock& clock) {
  return WithDeadline(parent, clock.Now() + d, clock);
}

void Context::Cancel() const { state_->End(kCanceled); }

bool Context::Done() const { return state_->reason.load() != nullptr; }

std::optional<Error> Context::Err() const {
  const ErrorKind* why = state_->reason.load();
  if (why == nullptr) return std::nullopt;
  return Error(*why);
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::Token() const { return state_->source.get_token(); }

bool Context::WaitUntil(SteadyTime until) const {
  if (Done()) return true;
  // SleepUntil wakes on the deadline or on the token; Done() alone decides the result.
  state_->clock->SleepUntil(until, Token());
  return Done();
}

}  // namespace zorvik
