// The last active window the window watcher reported: sent to devices as they connect and used
// for pan/zoom profiles when focusing at the anchor names no application. Never cleared.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "src/window/window.h"

namespace zorvik::server {

class LastWindow {
 public:
  window::Info Get() const {
    std::shared_lock lock(mu_);
    return info_;
  }
  void Set(const window::Info& info) {
    std::unique_lock lock(mu_);
    info_ = info;
  }

 private:
  mutable std::shared_mutex mu_;
  window::Info info_;
};

}  // namespace zorvik::server
