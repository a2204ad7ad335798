#include "src/server/gate.h"

namespace zorvik::server {

DispatchGate::Pass DispatchGate::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return Pass();
  busy_ = true;
  holder_ = std::this_thread::get_id();
  return Pass(this);
}

void DispatchGate::Leave() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    holder_ = {};
  }
  idle_.notify_all();
}

void DispatchGate::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  if (busy_ && holder_ == std::this_thread::get_id()) return;
  idle_.wait(lock, [&] { return !busy_; });
}

bool DispatchGate::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace zorvik::server
