// A cancellable context with an optional deadline, chained to a parent: the C++ form of the
// cancellation tokens that long-running operations take. Err() says why it ended: kCanceled or
// kDeadlineExceeded. A default-constructed Context never ends.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "src/base/clock.h"
#include "src/base/error.h"

namespace zorvik {

class Context {
 public:
  // A context that never ends.
  Context();
  static Context Background() { return Context(); }

  // A child that ends when Cancel() is called on it or when the parent ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends at `deadline` on `clock`.
  static Context WithDeadline(const Context& parent, SteadyTime deadline, Clock& clock = RealClock());
  static Context WithTimeout(const Context& parent, Duration d, Clock& clock = RealClock());

  // Ends this context (and its children) with kCanceled. Safe to call more than once.
  void Cancel() const;
  bool Done() const;
  // Why the context ended, or nullopt while it runs.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const;
  // Ends when the context ends; use with std::stop_callback or condition_variable_any waits.
  std::stop_token Token() const;
  // Blocks until the context ends or `until` passes on its clock; true when it ended.
  bool WaitUntil(SteadyTime until) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zorvik
