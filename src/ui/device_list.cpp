#include "src/ui/device_list.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "src/ui/relative_time.h"
#include "fmt/format.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using teglo::image::Point;
using teglo::image::Rectangle;

DeviceListState::DeviceListState() { List.List.Axis = layout::Axis::kVertical; }

void DeviceListState::SyncRows(std::span<const ConfigDevice> devices) {
  const bool match = Rows.size() == devices.size() &&
                     std::equal(Rows.begin(), Rows.end(), devices.begin(),
                                [](const auto& row, const ConfigDevice& d) { return row->DeviceID == d.device_id; });
  if (match) return;
  std::unordered_map<std::string, std::unique_ptr<DeviceRowState>> by_id;
  by_id.reserve(Rows.size());
  for (auto& row : Rows) {
    std::string id = row->DeviceID;
    by_id.emplace(std::move(id), std::move(row));
  }
  std::vector<std::unique_ptr<DeviceRowState>> rows;
  rows.reserve(devices.size());
  for (const ConfigDevice& d : devices) {
    auto it = by_id.find(d.device_id);
    if (it != by_id.end() && it->second) {
      rows.push_back(std::move(it->second));
    } else {
      // A second device with the same id (a broken configuration) gets a row of its own.
      rows.push_back(std::make_unique<DeviceRowState>());
      rows.back()->DeviceID = d.device_id;
    }
  }
  Rows = std::move(rows);
}

DeviceRowInfo BuildRowInfo(WallTime now, const ConfigDevice& device) {
  DeviceRowInfo info;
  info.Name = device.name;
  info.Online = device.connected;
  info.NeedsRepair = device.needs_repair;
  if (device.connected) {
    info.Subtitle = "Connected";
    info.Latency = device.latency_us < 1000 ? std::string("< 1 ms") : fmt::format("{} ms", device.latency_us / 1000);
    info.InputMode = static_cast<uint8_t>(device.input_mode);
    info.ViaUSB = device.via_usb;
  } else if (!device.last_seen.IsZero()) {
    info.Subtitle = "Last seen " + FormatRelativeTime(device.last_seen, now);
  } else {
    info.Subtitle = "Never connected";
  }
  return info;
}

PhoneIconShapes PhoneIconGeometry(int64_t size_px) {
  const double s = static_cast<double>(size_px) / 64.0;
  const auto px = [s](double v) { return static_cast<int64_t>(v * s); };
  const int64_t l = px(18), r = px(46), t = px(4), rad = px(6), b = px(56), d = px(5), e = px(8);
  const int64_t w = std::max<int64_t>(px(2.5), 1);
  const int64_t h = std::max<int64_t>(px(1.5), 1);
  const int64_t c = (l + r) / 2;
  PhoneIconShapes p;
  p.top_cap = Rectangle{{l, t}, {r, t + w + rad}};
  p.bottom_cap = Rectangle{{l, b - w - rad}, {r, b}};
  p.left_side = Rectangle{{l, t + rad}, {l + w, b - rad}};
  p.right_side = Rectangle{{r - w, t + rad}, {r, b - rad}};
  p.cap_radius = rad;
  p.button_centre = Point{c, b - d};
  p.button_radius = w;
  const int64_t ex = c - e / 2;
  p.earpiece = Rectangle{{ex, 2 * t}, {ex + e, 2 * t + h}};
  p.earpiece_radius = h / 2;
  return p;
}

}  // namespace zorvik::ui
