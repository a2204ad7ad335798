/*
 * Routes each device's pan/zoom gesture commands to a per-session driver chosen by the focused
 * application's profile. A begin phase releases any unfinished gesture, focuses the window under
 * the anchor (falling back to the last reported window), builds a driver that maps through the
 * pen, and syncs the input back-end's desktop size. Every later command goes to that driver under
 * the session lock. Each command that is neither end nor cancel re-arms an idle timer tagged with
 * the session's generation; the timer posts ReleaseStale to the releaser thread, which cancels the
 * gesture only if the generation is unchanged. Close marks the PanZoom closed, stops every timer
 * and then stops the releaser.
 */
#include "src/server/panzoom.h"

#include "src/logging/log.h"

namespace zorvik::server {

// Scales the 0..65535 anchor into the capture rectangle. For a capture at x 1920 and 1920 wide, ax
// 32767 gives 1920 + int(1920 × 0.49999) = 1920 + 959 = 2879. Returns nullopt when the screen
// back-end cannot report a capture position, or when that rectangle is unknown or empty.
std::optional<std::pair<int, int>> PanZoom::AnchorToGlobalPixels(uint16_t ax, uint16_t ay) const {
  const std::shared_ptr<screen::Backend> b = core_.screen.Get();
  auto* pos = dynamic_cast<screen::CapturePositioner*>(b.get());
  if (pos == nullptr) return std::nullopt;
  screen::DesktopRect cap = pos->CapturePosition();
  if (!cap.known || cap.width <= 0 || cap.height <= 0) return std::nullopt;
  int x = cap.x + static_cast<int>(cap.width * (static_cast<double>(ax) / 65535.0));
  int y = cap.y + static_cast<int>(cap.height * (static_cast<double>(ay) / 65535.0));
  return std::pair{x, y};
}

// Returns an empty app id whenever there is no focuser, no anchor position or a failed focus, so
// Handle falls back to the last reported window.
std::string PanZoom::FocusGestureWindow(const protocol::PanZoomCmd& cmd) const {
  auto* focuser = dynamic_cast<window::Focuser*>(deps_.window);
  if (focuser == nullptr) return {};
  auto at = AnchorToGlobalPixels(cmd.anchor_x, cmd.anchor_y);
  if (!at) return {};
  auto info = focuser->FocusAt(at->first, at->second);
  if (!info) {
    log::Debug("PANZOOM: focus failed", {{"x", at->first}, {"y", at->second}, {"error", info.error()}});
    return {};
  }
  return info->app_id;
}

// Needs both abilities; with unknown bounds the input back-end keeps its previous size.
void PanZoom::SyncInputDesktopSize() const {
  auto* sizer = dynamic_cast<input::DesktopSizer*>(core_.input);
  const std::shared_ptr<screen::Backend> held = core_.screen.Get();
  auto* bounds = dynamic_cast<screen::DesktopBounder*>(held.get());
  if (sizer == nullptr || bounds == nullptr) return;
  screen::DesktopRect b = bounds->DesktopBounds();
  if (b.known) sizer->SetDesktopSize(b.width, b.height);
}

void PanZoom::Handle(std::string_view device_id, const protocol::PanZoomCmd& cmd) {
  auto s = core_.sessions.Get(device_id);
  // The session lock is held across the whole command, so a stale release cannot interleave with a
  // gesture in progress.
  MutexLock lock(s->mu);
  if (cmd.phase == panzoom::kPhaseBegin) {
    // A gesture the device never ended still holds its button and modifiers: let go of them
    // before its driver is replaced (or dropped for an application without a profile).
    ReleaseLocked(*s, device_id);
    std::string app = FocusGestureWindow(cmd);
    if (app.empty()) app = core_.last_window.Get().app_id;
    panzoom::Profile profile = deps_.profiles ? deps_.profiles(app, kPanZoomOs) : panzoom::Profile{};
    // The previous driver was already moved out by ReleaseLocked, so after this return the session
    // has no driver and later commands of this gesture are dropped.
    if (!profile.Supported() || !deps_.drivers) {
      log::Debug("PANZOOM: no mapping for application", {{"device", device_id}, {"app", app}});
      return;
    }
    log::Debug("PANZOOM: gesture start", {{"device", device_id}, {"app", app}, {"profile", profile.name}});
    auto driver = deps_.drivers(panzoom::DriverSettings{
        core_.input, std::move(profile), [this](uint16_t x, uint16_t y) { return pen_.MapToDesktop(x, y); }});
    SyncInputDesktopSize();
    s->pan_zoom_driver = std::move(driver);
  }
  // Commands arriving without a successful begin are ignored.
  if (!s->pan_zoom_driver) return;
  if (auto r = s->pan_zoom_driver->Handle(cmd); !r) {
    log::Warn("PANZOOM apply error", {{"device", device_id}, {"error", r.error()}});
  }
  // Any other phase re-arms the idle timer, so a gesture is released kPanZoomIdleTimeout after its
  // latest command.
  if (cmd.phase == panzoom::kPhaseEnd || cmd.phase == panzoom::kPhaseCancel) {
    StopLocked(*s);
    s->pan_zoom_driver.reset();
  } else {
    ArmLocked(*s, device_id);
  }
}

void PanZoom::StopLocked(SessionState& s) {
  // The generation bump invalidates a timer that has already fired and posted its release:
  // ReleaseStale compares against it.
  s.pan_zoom_gen += 1;
  s.pan_zoom_timer.Stop();
  s.pan_zoom_timer = Timer();
}

void PanZoom::ArmLocked(SessionState& s, std::string_view device_id) {
  StopLocked(s);
  {
    MutexLock lock(mu_);
    // Once closed, no new timer is armed.
    if (closed_) return;
  }
  uint64_t gen = s.pan_zoom_gen;
  s.pan_zoom_timer = core_.clock.AfterFunc(
      kPanZoomIdleTimeout, [releaser = releaser_, this, id = std::string(device_id), gen] {
        // Only the releaser's thread runs the release, and Close joins it before `this` goes. A
        // post is refused only once Close has stopped the releaser.
        (void)releaser->Post([this, id, gen] { ReleaseStale(id, gen); });
      });
}

void PanZoom::ReleaseStale(const std::string& device_id, uint64_t gen) {
  {
    MutexLock lock(mu_);
    if (closed_) return;
  }
  auto s = core_.sessions.Lookup(device_id);
  if (!s) return;
  MutexLock lock(s->mu);
  // A mismatch means a newer command or a stop came after this timer was armed.
  if (gen == s->pan_zoom_gen) {
    log::Warn("PANZOOM gesture timed out, releasing", {{"device", device_id}});
    ReleaseLocked(*s, device_id);
  }
}

void PanZoom::Release(std::string_view device_id) {
  auto s = core_.sessions.Lookup(device_id);
  if (!s) return;
  MutexLock lock(s->mu);
  ReleaseLocked(*s, device_id);
}

void PanZoom::ReleaseLocked(SessionState& s, std::string_view device_id) {
  StopLocked(s);
  // The driver is moved out first, so the session ends up without a driver even if the cancel
  // fails; only an active driver is sent the cancel.
  std::unique_ptr<panzoom::Driver> driver = std::move(s.pan_zoom_driver);
  if (!driver || !driver->Active()) return;
  log::Debug("PANZOOM: releasing gesture", {{"device", device_id}});
  protocol::PanZoomCmd cancel;
  cancel.phase = panzoom::kPhaseCancel;
  if (auto r = driver->Handle(cancel); !r) {
    log::Warn("PANZOOM release error", {{"device", device_id}, {"error", r.error()}});
  }
}

void PanZoom::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Every session's timer is stopped before the releaser, so no new releases are posted after it
  // stops.
  for (const auto& [id, s] : core_.sessions.Snapshot()) {
    MutexLock lock(s->mu);
    StopLocked(*s);
  }
  // A release already taking its session lock finishes; queued ones find the PanZoom closed.
  releaser_->Stop();
}

}  // namespace zorvik::server
