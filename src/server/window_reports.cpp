/*
 * Follows the focused window while the server listens and some connected device is in pencil mode.
 * UpdateWatcher decides from the tracker's snapshot whether a watcher should run, and starts it
 * through the spawner stored by SetListening, on a child of the listening context. Run restarts
 * the back-end's watch with a back-off, each reported window goes to last_window and every
 * device's writer, and SendLast replays the stored window to one new writer.
 */
#include "src/server/window_reports.h"

#include <algorithm>

#include "src/base/text.h"
#include "src/logging/log.h"
#include "src/protocol/messages.h"

namespace zorvik::server {

void WindowReports::SetListening(Context ctx, Spawner go) {
  MutexLock lock(mu_);
  parent_ = std::move(ctx);
  go_ = std::move(go);
}

bool WindowReports::WatcherRunning() const {
  MutexLock lock(mu_);
  return running_.has_value();
}

void WindowReports::UpdateWatcher() {
  if (backend_ == nullptr) return;
  bool pencil = false;
  for (const DeviceSnapshot& d : core_.tracker.Snapshot())
    pencil = pencil || d.input_mode == protocol::InputMode::kPencil;
  MutexLock lock(mu_);
  if (pencil && !running_) {
    if (parent_.Done() || !go_) {
      log::Debug("window: not starting watcher, server is not listening");
      return;
    }
    // Each start bumps gen_, so a finished older task whose gen no longer matches leaves the newer
    // watcher's running_ in place.
    Context child = Context::WithCancel(parent_);
    uint64_t gen = ++gen_;
    running_ = child;
    go_([this, child, gen] {
      Run(child);
      child.Cancel();
      MutexLock lock(mu_);
      if (gen_ == gen) running_.reset();
    });
    return;
  }
  if (!pencil && running_) {
    running_->Cancel();
    running_.reset();
  }
}

void WindowReports::Run(const Context& ctx) {
  Duration delay = kWindowWatchRetryMin;
  while (true) {
    log::Debug("window: watcher started (pencil mode)");
    SteadyTime start = core_.clock.Now();
    Status r = backend_->Watch(ctx, [this](const window::Info& info) { OnWindow(info); });
    if (ctx.Done()) break;
    // The delay resets before the sleep only after a watch that lasted at least
    // kWindowWatchStable; otherwise it runs 0.5 s, 1 s, 2 s, … 16 s, then caps at 30 s.
    if (core_.clock.Now() - start >= kWindowWatchStable) delay = kWindowWatchRetryMin;
    if (!r && !r.error().Is(kCanceled)) {
      log::Warn("window watcher stopped, restarting", {{"error", r.error()}, {"in", FormatDuration(delay)}});
    } else {
      log::Debug("window: watcher ended by itself, restarting", {{"in", FormatDuration(delay)}});
    }
    // A false return from the sleep on the context's token ends the loop instead of restarting.
    if (!core_.clock.SleepFor(delay, ctx.Token())) break;
    delay = std::min<Duration>(2 * delay, kWindowWatchRetryMax);
  }
  log::Debug("window: watcher stopped");
}

void WindowReports::OnWindow(const window::Info& info) {
  // Stored before the broadcast, so SendLast gives a device that connects afterwards this window.
  core_.last_window.Set(info);
  Broadcast(info);
  if (core_.events.OnActiveWindow) core_.events.OnActiveWindow(info);
}

void WindowReports::Broadcast(const window::Info& info) {
  auto msg = protocol::EncodeActiveWindow(info.title, info.app_id, info.version, kWindowOs);
  for (const DeviceSnapshot& d : core_.tracker.Snapshot()) {
    auto w = core_.tracker.GetWriter(d.device_id);
    if (!w) continue;
    if (auto r = w->Write(msg); r.err) {
      log::Debug("failed to send ACTIVE_WINDOW", {{"device", d.device_id}, {"error", *r.err}});
    }
  }
}

void WindowReports::SendLast(protocol::MessageWriter& writer) {
  if (backend_ == nullptr) return;
  window::Info info = core_.last_window.Get();
  // Nothing reported yet (or an entry with neither title nor app id) sends no message.
  if (info.title.empty() && info.app_id.empty()) return;
  auto msg = protocol::EncodeActiveWindow(info.title, info.app_id, info.version, kWindowOs);
  if (auto r = writer.Write(msg); r.err) log::Debug("failed to send initial ACTIVE_WINDOW", {{"error", *r.err}});
}

}  // namespace zorvik::server
