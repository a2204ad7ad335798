/*
 * Records each input call with its time and calling thread under one mutex, and one condition
 * variable serves the waits: WaitCalls waits for a call count, WaitHeld for a held call, and a
 * held call waits for Release. Errors set by FailWith are returned only after the call is
 * recorded.
 */
#include "testing/recording_backend.h"

#include <unistd.h>

namespace zorvik::testing {

Result<void> RecordingBackend::Record(std::string_view op, std::vector<int64_t> args, std::string_view text) {
  std::unique_lock lock(mu_);
  SteadyTime at = stamp_clock_ != nullptr ? stamp_clock_->Now() : RealClock().Now();
  calls_.push_back(BackendCall{std::string(op), std::move(args), std::string(text), at, ::gettid()});
  cv_.notify_all();
  if (!hold_op_.empty() && op == hold_op_) {
    // Clearing the hold first means only this call blocks; a later call of the same op passes
    // unless Hold is called again.
    hold_op_.clear();
    holding_ = true;
    released_ = false;
    cv_.notify_all();
    // The wait releases mu_, so other calls are still recorded and Release can set released_
    // meanwhile.
    cv_.wait(lock, [&] { return released_; });
    holding_ = false;
  }
  // Checked after recording and after any hold, so a failing call still shows up in Calls.
  if (auto it = errors_.find(op); it != errors_.end()) return Fail(it->second);
  return {};
}

void RecordingBackend::StampWith(const Clock* clock) {
  std::lock_guard lock(mu_);
  stamp_clock_ = clock;
}

void RecordingBackend::FailWith(std::string_view op, std::optional<Error> err) {
  std::lock_guard lock(mu_);
  if (err) {
    errors_.insert_or_assign(std::string(op), *err);
  } else if (auto it = errors_.find(op); it != errors_.end()) {
    errors_.erase(it);
  }
}

void RecordingBackend::Hold(std::string_view op) {
  std::lock_guard lock(mu_);
  hold_op_ = std::string(op);
}

bool RecordingBackend::WaitHeld(Duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return holding_; });
}

void RecordingBackend::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

// Counts calls recorded since the last Clear, not only new ones.
bool RecordingBackend::WaitCalls(size_t n, Duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
}

std::vector<BackendCall> RecordingBackend::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> RecordingBackend::Ops() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.op);
  return out;
}

void RecordingBackend::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

}  // namespace zorvik::testing
