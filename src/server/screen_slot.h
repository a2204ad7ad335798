// The server's screen slot: the capture back-end in use (or none), its generation, and whether
// that back-end has pinned the virtual tablet to the captured output.
//
// The pen rules read it on every device's reading task while the application replaces the
// back-end from its own task; the slot's mutex is held only to read or change these fields,
// never across a call into the back-end. Get hands out a shared hold: a reader still inside a
// call on a back-end that was just replaced keeps it alive until that call returns, so whoever
// replaced it may let go at once.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "src/base/mutex.h"
#include "src/screen/screen.h"

namespace zorvik::server {

class ScreenSlot {
 public:
  explicit ScreenSlot(std::shared_ptr<screen::Backend> backend = nullptr) : backend_(std::move(backend)) {}

  std::shared_ptr<screen::Backend> Get() const {
    MutexLock lock(mu_);
    return backend_;
  }
  uint64_t Gen() const {
    MutexLock lock(mu_);
    return gen_;
  }
  // Installs a new back-end (none clears the slot): the generation moves on and the tablet is
  // no longer pinned. Returns the new generation.
  uint64_t Replace(std::shared_ptr<screen::Backend> backend) {
    std::shared_ptr<screen::Backend> old;  // let go outside the lock: it may be the last hold
    MutexLock lock(mu_);
    old = std::exchange(backend_, std::move(backend));
    tablet_pinned_ = false;
    return ++gen_;
  }
  bool TabletPinned() const {
    MutexLock lock(mu_);
    return tablet_pinned_;
  }
  // Records a successful pin, unless the back-end was replaced meanwhile.
  void MarkPinned(uint64_t gen) {
    MutexLock lock(mu_);
    if (gen == gen_) tablet_pinned_ = true;
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<screen::Backend> backend_ ZORVIK_GUARDED_BY(mu_);
  uint64_t gen_ ZORVIK_GUARDED_BY(mu_) = 0;
  bool tablet_pinned_ ZORVIK_GUARDED_BY(mu_) = false;
};

}  // namespace zorvik::server
