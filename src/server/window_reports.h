// Active-window reports: the watcher that follows the focused window while some connected device
// is in pencil mode and the server listens, the last window it reported, and the ACTIVE_WINDOW
// messages to every device (on each change) and to a newly connected one (right after
// SERVER_CAPS, when a window with a title or app id was reported).
//
// The watcher is one task of the listening period on a child context of the period's context; a
// watch that ends is restarted after a back-off on the server's clock (0.5 s doubling to 30 s,
// back to 0.5 s after a watch that lasted a minute). A stale watcher that ends after a newer one
// started never clears the newer one's cancel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/mutex.h"
#include "src/protocol/message_writer.h"
#include "src/server/core.h"
#include "src/server/last_window.h"
#include "src/window/window.h"

namespace zorvik::server {

inline constexpr Duration kWindowWatchRetryMin = std::chrono::milliseconds(500);
inline constexpr Duration kWindowWatchRetryMax = std::chrono::seconds(30);
inline constexpr Duration kWindowWatchStable = std::chrono::seconds(60);
inline constexpr std::string_view kWindowOs = "linux";

class WindowReports {
 public:
  // Starts a task of the listening period.
  using Spawner = std::function<void(std::function<void()>)>;

  // `backend` may be null: nothing is watched or sent.
  explicit WindowReports(Core& core, window::Backend* backend = nullptr) : core_(core), backend_(backend) {}

  // A listening period began: watchers run on children of `ctx`, as tasks started by `go`.
  // Before the first period the parent is an ended context.
  void SetListening(Context ctx, Spawner go);

  // Starts or stops the watcher after a device's input mode changed, a device left or listening
  // stopped.
  void UpdateWatcher();
  // Sends the last known active window to a newly connected device, if there is one.
  void SendLast(protocol::MessageWriter& writer);
  // Sends one window to every connected device.
  void Broadcast(const window::Info& info);

  bool WatcherRunning() const;

 private:
  void Run(const Context& ctx);
  void OnWindow(const window::Info& info);

  Core& core_;
  window::Backend* backend_;

  mutable Mutex mu_;
  Context parent_ ZORVIK_GUARDED_BY(mu_) = EndedContext();
  Spawner go_ ZORVIK_GUARDED_BY(mu_);
  std::optional<Context> running_ ZORVIK_GUARDED_BY(mu_);  // the running watcher's context (its cancel)
  uint64_t gen_ ZORVIK_GUARDED_BY(mu_) = 0;

  static Context EndedContext() {
    Context c = Context::WithCancel(Context::Background());
    c.Cancel();
    return c;
  }
};

}  // namespace zorvik::server
