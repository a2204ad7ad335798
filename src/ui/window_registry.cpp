/*
 * Keeps a mutex-guarded map from window kind to a shared window reference, with at most one window
 * per kind.
 */
#include "src/ui/window_registry.h"

#include <utility>
#include <vector>

#include "src/base/error.h"

namespace zorvik::ui {

bool WindowRegistry::Register(WindowKind kind, WindowPtr window) {
  ZORVIK_CHECK(window != nullptr, "registering no window");
  MutexLock lock(mu_);
  // try_emplace leaves a taken kind untouched, so the first window keeps its slot and false is
  // returned.
  return windows_.try_emplace(kind, std::move(window)).second;
}

void WindowRegistry::Unregister(WindowKind kind) {
  WindowPtr gone;
  {
    MutexLock lock(mu_);
    auto it = windows_.find(kind);
    if (it == windows_.end()) return;
    gone = std::move(it->second);
    windows_.erase(it);
  }
  // The last reference may go here: the window is destroyed outside the lock.
}

WindowRegistry::WindowPtr WindowRegistry::Get(WindowKind kind) const {
  MutexLock lock(mu_);
  auto it = windows_.find(kind);
  return it == windows_.end() ? nullptr : it->second;
}

bool WindowRegistry::IsOpen(WindowKind kind) const {
  MutexLock lock(mu_);
  return windows_.contains(kind);
}

void WindowRegistry::InvalidateAll() const {
  std::vector<WindowPtr> open;
  {
    MutexLock lock(mu_);
    open.reserve(windows_.size());
    // The copied references keep each window alive while Invalidate runs outside the lock.
    for (const auto& [kind, window] : windows_) open.push_back(window);
  }
  for (const WindowPtr& w : open) w->Invalidate();
}

}  // namespace zorvik::ui
