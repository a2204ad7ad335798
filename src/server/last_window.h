// The last active window the window watcher reported: sent to devices as they connect and used
// for pan/zoom profiles when focusing at the anchor names no application. Never cleared.
#pragma once

#include "src/base/mutex.h"
#include "src/window/window.h"

namespace zorvik::server {

class LastWindow {
 public:
  window::Info Get() const {
    ReaderLock lock(mu_);
    return info_;
  }
  void Set(const window::Info& info) {
    WriterLock lock(mu_);
    info_ = info;
  }

 private:
  mutable SharedMutex mu_;
  window::Info info_ ZORVIK_GUARDED_BY(mu_);
};

}  // namespace zorvik::server
