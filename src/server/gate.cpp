#include "src/server/gate.h"

namespace zorvik::server {

DispatchGate::Pass DispatchGate::Enter() {
  MutexLock lock(mu_);
  if (closed_) return Pass();
  busy_ = true;
  holder_ = std::this_thread::get_id();
  return Pass(this);
}

void DispatchGate::Leave() {
  {
    MutexLock lock(mu_);
    busy_ = false;
    holder_ = {};
  }
  idle_.notify_all();
}

void DispatchGate::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  if (busy_ && holder_ == std::this_thread::get_id()) return;
  lock.Wait(idle_, [&]() ZORVIK_REQUIRES(mu_) { return !busy_; });
}

bool DispatchGate::Closed() const {
  MutexLock lock(mu_);
  return closed_;
}

}  // namespace zorvik::server
