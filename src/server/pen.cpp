/*
 * Implements the pen rules with one pattern throughout: a device's session fields are read and
 * changed under the session mutex, and the lock is dropped before any injection, log or sleep.
 * HandlePen does all of a sample's bookkeeping under one lock, then may warp the cursor, maps the
 * point onto the desktop when the pen spans it, and injects it. HandleMoveAbs and HandleModeSwitch
 * lift the pen out of proximity first; the move then runs the pending re-entry walk at the mapped
 * point before the move itself.
 */
#include "src/server/pen.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "src/base/env.h"
#include "src/base/text.h"
#include "src/logging/log.h"

namespace zorvik::server {
namespace {

std::string PointText(int x, int y) { return fmt::format("({},{})", x, y); }

// Clamps to 0..65535 and rounds half up, so 32767.5 becomes 32768.
uint16_t ScaleAxis(double n) {
  if (n <= 0) return 0;
  if (n >= 65535) return 65535;
  return static_cast<uint16_t>(n + 0.5);
}

}  // namespace

// Example: cap {1920,0,1920,1080} in box {0,0,3840,1080} with x=0 gives gx=1920,
// nx=1920/3840*65535=32767.5, returned as 32768; y keeps its scale because both heights match.
Point16 MapCapturedToBbox(uint16_t x, uint16_t y, const screen::DesktopRect& cap,
                          const screen::DesktopRect& box) {
  // Empty rectangles are rejected before they can be used as divisors.
  if (cap.width <= 0 || cap.height <= 0 || box.width <= 0 || box.height <= 0) return {x, y};
  // 64-bit sums: rectangles come from the capture back-end and may be anything.
  if (cap.x < box.x || cap.y < box.y || int64_t{cap.x} + cap.width > int64_t{box.x} + box.width ||
      int64_t{cap.y} + cap.height > int64_t{box.y} + box.height) {
    return {x, y};
  }
  double gx = cap.x + cap.width * (x / 65535.0);
  double gy = cap.y + cap.height * (y / 65535.0);
  double nx = (gx - box.x) / box.width * 65535;
  double ny = (gy - box.y) / box.height * 65535;
  return {ScaleAxis(nx), ScaleAxis(ny)};
}

// dynamic_cast yields null when the back-end lacks the span ability, and also when core.input is
// null.
Pen::Pen(Core& core) : core_(core), span_(dynamic_cast<input::DesktopSpanPen*>(core.input)) {}

void Pen::Reset(std::string_view device_id) {
  auto s = core_.sessions.Get(device_id);
  MutexLock lock(s->mu);
  s->pen_prev_flags = 0;
  s->pen_needs_warp = true;
}

void Pen::MarkWarpNeeded(std::string_view device_id) {
  auto s = core_.sessions.Get(device_id);
  MutexLock lock(s->mu);
  s->pen_needs_warp = true;
}

void Pen::MarkReentry(std::string_view device_id) {
  auto s = core_.sessions.Get(device_id);
  MutexLock lock(s->mu);
  s->ptr_needs_reentry = true;
}

bool Pen::ShouldWarp(std::string_view device_id, uint8_t flags) {
  auto s = core_.sessions.Get(device_id);
  MutexLock lock(s->mu);
  // Only a sample in range or touching uses up the pending warp; the previous flags are updated
  // for every sample.
  bool warp = s->pen_needs_warp && (flags & (kPenFlagInRange | kPenFlagTouching)) != 0;
  if (warp) s->pen_needs_warp = false;
  s->pen_prev_flags = flags;
  return warp;
}

namespace {

// The point a sample is injected at, updating the contact memory (session lock held).
Point16 ResolveLocked(PenPoint& p, uint8_t flags, uint16_t x, uint16_t y) {
  Point16 out{x, y};
  if ((flags & kPenFlagTouching) != 0) {
    p.touching = true;
    p.touch_x = x;
    p.touch_y = y;
  } else if (p.touching) {
    // The tip came up: lift it where it last touched, not where the hover already is.
    out = {p.touch_x, p.touch_y};
    p.touching = false;
  } else if ((flags & kPenFlagInRange) == 0 && p.seen) {
    out = {p.last_x, p.last_y};
  }
  // The memory holds the injected point, so after a lift at (200,200) a later out-of-range sample
  // also lands at (200,200).
  p.last_x = out.first;
  p.last_y = out.second;
  p.seen = true;
  return out;
}

}  // namespace

Point16 Pen::Resolve(std::string_view device_id, uint8_t flags, uint16_t x, uint16_t y) {
  auto s = core_.sessions.Get(device_id);
  MutexLock lock(s->mu);
  return ResolveLocked(s->pen_point, flags, x, y);
}

bool Pen::SpansDesktop() const { return span_ != nullptr && span_->PenSpansDesktop(); }

Point16 Pen::MapToDesktop(uint16_t x, uint16_t y) const {
  const std::shared_ptr<screen::Backend> b = core_.screen.Get();
  auto* pos = dynamic_cast<screen::CapturePositioner*>(b.get());
  auto* bounds = dynamic_cast<screen::DesktopBounder*>(b.get());
  // Any missing ability or unknown rectangle leaves the point on the captured screen's scale.
  if (pos == nullptr || bounds == nullptr) return {x, y};
  screen::DesktopRect cap = pos->CapturePosition();
  if (!cap.known) return {x, y};
  screen::DesktopRect box = bounds->DesktopBounds();
  if (!box.known) return {x, y};
  return MapCapturedToBbox(x, y, cap, box);
}

void Pen::WarpCursorToCapturedScreen() {
  const std::shared_ptr<screen::Backend> b = core_.screen.Get();
  auto* pos = dynamic_cast<screen::CapturePositioner*>(b.get());
  if (pos == nullptr) return;
  screen::DesktopRect r = pos->CapturePosition();
  // The size check comes before the known check, so an empty rectangle returns without the info
  // line.
  if (r.width <= 0 || r.height <= 0) return;
  if (!r.known) {
    log::Info("screen: capture origin unknown, not warping the cursor");
    return;
  }
  // Centre in capture-position pixels, reached by relative moves from the corner at (0,0).
  int64_t cx = int64_t{r.x} + r.width / 2;
  int64_t cy = int64_t{r.y} + r.height / 2;
  log::Info("screen: warping cursor to captured screen center", {{"x", cx}, {"y", cy}});
  input::Backend* in = core_.input;
  if (in == nullptr) return;
  // Relative moves are all the desktop honours everywhere: first into the top-left corner, which
  // is (0, 0) in capture-position pixels, then out to the centre.
  for (int i = 0; i < kWarpCornerMoves; ++i) {
    // Any failed move stops the warp; HandlePen still injects the sample afterwards.
    if (auto m = in->MoveMouse(-kWarpStep, -kWarpStep); !m) {
      log::Warn("screen: cursor warp slam failed", {{"error", m.error()}});
      return;
    }
  }
  int64_t dx = cx, dy = cy;
  // Steps of at most kWarpStep per axis. Example: a centre of (40000,540) takes (32767,540), then
  // (7233,0).
  while (dx != 0 || dy != 0) {
    auto sx = static_cast<int16_t>(std::clamp<int64_t>(dx, -kWarpStep, kWarpStep));
    auto sy = static_cast<int16_t>(std::clamp<int64_t>(dy, -kWarpStep, kWarpStep));
    if (auto m = in->MoveMouse(sx, sy); !m) {
      log::Warn("screen: cursor warp move failed", {{"error", m.error()}});
      return;
    }
    dx -= sx;
    dy -= sy;
  }
}

void Pen::PinTabletToScreen(uint64_t gen) {
  const std::shared_ptr<screen::Backend> b = core_.screen.Get();
  auto* pinner = dynamic_cast<screen::TabletPinner*>(b.get());
  if (pinner == nullptr) return;
  if (auto r = pinner->PinTablet(); !r) {
    log::Info("screen: tablet pin failed, will use cursor warp", {{"error", r.error()}});
    return;
  }
  // The slot generation goes along, so a pin made for a back-end that was replaced since does not
  // count for the new one.
  core_.screen.MarkPinned(gen);
}

void Pen::OnScreenReplaced(uint64_t gen) {
  for (const DeviceSnapshot& d : core_.tracker.Snapshot()) MarkWarpNeeded(d.device_id);
  PinTabletToScreen(gen);
}

void Pen::HandlePen(std::string_view device_id, const protocol::PenCmd& cmd) {
  const bool spans = SpansDesktop();
  bool warp = false;
  Point16 p;
  {
    // One look-up and one lock for the per-sample bookkeeping: the warp question (asked for
    // every sample), the pending re-entry and the point to inject. Only this device's reading
    // task changes these fields between its commands.
    auto s = core_.sessions.Get(device_id);
    MutexLock lock(s->mu);
    warp = s->pen_needs_warp && (cmd.flags & (kPenFlagInRange | kPenFlagTouching)) != 0;
    if (warp) s->pen_needs_warp = false;
    s->pen_prev_flags = cmd.flags;
    // Every pen sample makes the next absolute move walk the pointer.
    s->ptr_needs_reentry = true;
    p = ResolveLocked(s->pen_point, cmd.flags, cmd.x, cmd.y);
  }
  if (warp && !spans && !core_.screen.TabletPinned()) WarpCursorToCapturedScreen();
  // Only the injected point is mapped; the contact memory stays on the captured screen's scale.
  if (spans) p = MapToDesktop(p.first, p.second);
  if (core_.input == nullptr) return;
  if (auto r = core_.input->PenInput(cmd.flags, p.first, p.second, cmd.pressure, cmd.tilt_x, cmd.tilt_y,
                                     cmd.rotation);
      !r) {
    log::Warn("PenInput error", {{"device", device_id}, {"error", r.error()}});
  }
}

void Pen::HandleMoveAbs(std::string_view device_id, uint16_t x, uint16_t y) {
  ReleaseProximity(device_id);
  // The re-entry walk and the move both use the mapped point.
  auto [mx, my] = MapToDesktop(x, y);
  Reenter(device_id, mx, my);
  if (core_.input == nullptr) return;
  if (auto r = core_.input->MouseMoveAbsolute(mx, my); !r) {
    log::Warn("MouseMoveAbsolute error", {{"device", device_id}, {"error", r.error()}});
  }
}

void Pen::HandleModeSwitch(std::string_view device_id) {
  ReleaseProximity(device_id);
  MarkReentry(device_id);
}

void Pen::ReleaseProximity(std::string_view device_id) {
  // Lookup rather than Get: no session is created for an unknown device.
  auto s = core_.sessions.Lookup(device_id);
  if (!s) return;
  uint8_t prev = 0;
  uint16_t x = 0, y = 0;
  {
    MutexLock lock(s->mu);
    // Flags of 0 mean the last sample left nothing in proximity.
    if (s->pen_prev_flags == 0) return;
    prev = s->pen_prev_flags;
    s->pen_prev_flags = 0;
    PenPoint& p = s->pen_point;
    // Prefers the contact point, then the last point; with neither, the lift happens at (0,0). The
    // memory is updated so a later out-of-range sample lands at the lift point.
    if (p.touching) {
      x = p.touch_x;
      y = p.touch_y;
      p.touching = false;
    } else if (p.seen) {
      x = p.last_x;
      y = p.last_y;
    }
    p.last_x = x;
    p.last_y = y;
    p.seen = true;
  }
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug("lifting virtual tablet out of proximity",
               {{"device", device_id}, {"prev_flags", Hex8(prev)}});
  }
  if (core_.input == nullptr) return;
  // A sample with every flag clear takes the tool out of proximity.
  if (auto r = core_.input->PenInput(0, x, y, 0, 0, 0, 0); !r) {
    log::Warn("PenInput proximity lift error", {{"device", device_id}, {"error", r.error()}});
  }
}

uint16_t Pen::ReentryY() {
  std::optional<std::string> v = env::Lookup(env::kReentryY);
  if (!v || v->empty()) return kDefaultReentryY;
  uint16_t out = 0;
  const char* end = v->data() + v->size();
  // from_chars in base 10 rejects "+5", " 5" and "-1" for an unsigned type. It reports out of
  // range for 70000, and the end check rejects "5x".
  auto [ptr, ec] = std::from_chars(v->data(), end, out, 10);
  if (ec != std::errc{} || ptr != end) {
    log::Warn("ignoring malformed MAPLUME_REENTRY_Y", {{"value", *v}});
    return kDefaultReentryY;
  }
  return out;
}

void Pen::Reenter(std::string_view device_id, uint16_t x, uint16_t y) {
  auto s = core_.sessions.Lookup(device_id);
  if (!s) return;
  {
    MutexLock lock(s->mu);
    // Cleared before the walk, so an abandoned walk is not tried again.
    if (!s->ptr_needs_reentry) return;
    s->ptr_needs_reentry = false;
  }
  const int top = ReentryY();
  // Example with top 200: y=212 is skipped and y=213 walks. Because the walk only runs when y >
  // top+12, every step's height lies between top and y.
  if (y <= top + kReentrySkipMargin) {
    log::Debug("pointer re-entry skipped, already at the top of the screen",
               {{"device", device_id}, {"x", x}, {"y", y}});
    return;
  }
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug("pointer re-entry: walking the pointer out of the canvas", {{"device", device_id},
                                                                           {"from", PointText(x, y)},
                                                                           {"to", PointText(x, top)},
                                                                           {"steps", kReentrySteps},
                                                                           {"dwell", kReentryDwell}});
  }
  for (int i = 1; i <= kReentrySteps; ++i) {
    // Example: y=1400, top=200 gives 1400-1200*i/12 = 1400-100i, reaching 200 exactly at i=12.
    auto wy = static_cast<uint16_t>(y - (y - top) * i / kReentrySteps);
    if (core_.input != nullptr) {
      if (auto r = core_.input->MouseMoveAbsolute(x, wy); !r) {
        log::Warn("MouseMoveAbsolute re-entry error", {{"device", device_id}, {"error", r.error()}});
        // A failed step ends the walk without the dwell; HandleMoveAbs still makes the move.
        return;
      }
    }
    // Sleeps on the core's clock after every step, then dwells, so the caller's move comes 12*6+25
    // ms after the first step.
    core_.clock.SleepFor(kReentryStep);
  }
  core_.clock.SleepFor(kReentryDwell);
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug("pointer re-entry: returning into the canvas",
               {{"device", device_id}, {"to", PointText(x, y)}});
  }
}

}  // namespace zorvik::server
