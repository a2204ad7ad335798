#include "src/ui/config_window.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using teglo::image::Point;

namespace {

// The moment itself: the offset a time stamp is shown in does not make it earlier or later.
bool SeenLater(const Timestamp& a, const Timestamp& b) {
  return std::tie(a.unix_seconds, a.nanos) > std::tie(b.unix_seconds, b.nanos);
}

bool ComesFirst(const ConfigDevice& a, const ConfigDevice& b) {
  if (a.connected != b.connected) return a.connected;
  if (a.connected) return false;
  const bool a_seen = !a.last_seen.IsZero();
  const bool b_seen = !b.last_seen.IsZero();
  if (a_seen != b_seen) return a_seen;
  return a_seen && SeenLater(a.last_seen, b.last_seen);
}

}  // namespace

void SortDevices(std::vector<ConfigDevice>& devices) { std::stable_sort(devices.begin(), devices.end(), ComesFirst); }

ConfigWindowState::ConfigWindowState(Clock& c) : Toast(c), clock(c) {}

void ConfigWindowState::Update(ConfigData& data) {
  SortDevices(data.devices);
  DeviceList.SyncRows(data.devices);
}

void ConfigWindowState::UpdateDeviceMenu(std::span<const ConfigDevice> devices, const layout::Context& gtx) {
  const size_t n = std::min(DeviceList.Rows.size(), devices.size());
  // The menu opens where the pointer was at the click, not where the last frame left it.
  DeviceList.Cursor.Update(gtx);
  for (size_t i = 0; i < n; ++i) {
    if (!DeviceList.Rows[i]->ActionClick.Update(gtx)) continue;
    const ConfigDevice& d = devices[i];
    DeviceMenu.Show(d.device_id, d.name, d.connected, DeviceList.Cursor.Pos());
  }
}

int64_t HeaderButtonCentreX(int64_t right, int k, int64_t button_w, int64_t gap) {
  return right - k * (button_w + gap) - button_w / 2;
}

std::vector<Point> IconLinePixels(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  std::vector<Point> out;
  const int64_t dx = std::abs(x1 - x0);
  const int64_t dy = std::abs(y1 - y0);
  const int64_t sx = x0 < x1 ? 1 : -1;
  const int64_t sy = y0 < y1 ? 1 : -1;
  int64_t err = dx - dy;
  int64_t x = x0;
  int64_t y = y0;
  for (;;) {
    out.push_back({x, y});
    if (x == x1 && y == y1) break;
    const int64_t e2 = 2 * err;
    if (e2 > -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 < dx) {
      err += dx;
      y += sy;
    }
  }
  return out;
}

void DrawIconLine(teglo::op::Ops& ops, int64_t x0, int64_t y0, int64_t x1, int64_t y1, teglo::image::NRGBA color,
                  int64_t thickness) {
  const int64_t h = thickness / 2;
  for (const Point& p : IconLinePixels(x0, y0, x1, y1)) {
    const teglo::op::clip::Rect square{{{p.X - h, p.Y - h}, {p.X + h + 1, p.Y + h + 1}}};
    teglo::op::paint::FillShape(ops, color, square.Op());
  }
}

}  // namespace zorvik::ui
