/*
 * Draws the paired device list. With no devices it shows an empty state: a phone icon, a title, a
 * hint, an Add Device button and, when a code is available, a download QR block. Otherwise a
 * scrolling list shows one row per device, built from BuildRowInfo, with separators between rows.
 * DeviceListState keeps the state of each row (its click and hover areas) keyed by device id
 * through SyncRows. Sorting or reordering therefore keeps each device's widget state, and SyncRows
 * has to run on the same device list before Layout.
 */
#include "src/ui/device_list.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>
#include <utility>

#include "fmt/format.h"
#include "src/ui/download_qr.h"
#include "src/ui/qrcode/window.h"
#include "src/ui/relative_time.h"
#include "src/ui/widgets.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/material/label.h"
#include "teglo/material/list.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using teglo::image::Point;
using teglo::image::Rectangle;
using teglo::unit::Dp;

namespace {

constexpr Dp kPhoneIconSize{64};
constexpr Dp kEmptyHintWidth{280};
constexpr Dp kEmptyHintGap{24};
constexpr Dp kDownloadQRSide{132};

layout::Dimensions LayoutDownloadBlock(const layout::Context& gtx, const Theme& th,
                                       const teglo::op::paint::ImageOp* code) {
  // A missing code takes up no space at all.
  if (code == nullptr) return {};
  const auto image = [&](layout::Context g) {
    const int64_t side = g.Dp(kDownloadQRSide);
    // The QR image is forced to an exact square of 132 dp on each side.
    g.Constraints = {{side, side}, {side, side}};
    return qrcode::LayoutQRImage(g, code);
  };
  teglo::material::LabelStyle caption = teglo::material::Label(th.Material, TextSmall, "Download the App");
  caption.Color = th.Palette.TextSecondary;
  caption.Alignment = teglo::text::Alignment::kMiddle;
  return layout::Flex{.Axis = layout::Axis::kVertical, .Alignment = layout::Alignment::kMiddle}.Layout(
      gtx, {layout::Rigid(image), layout::Rigid([&](layout::Context g) {
              return layout::Inset{.Top = SpaceS}.Layout(g, caption);
            })});
}

layout::Dimensions LayoutEmptyState(const layout::Context& gtx, const Theme& th, DeviceListState& state,
                                    const teglo::op::paint::ImageOp* code) {
  const Palette& pal = th.Palette;
  teglo::material::LabelStyle title = teglo::material::Label(th.Material, TextTitle, "No Devices Paired");
  title.Font.Weight = teglo::font::Weight::kSemiBold;
  title.Color = pal.TitleText;
  title.Alignment = teglo::text::Alignment::kMiddle;
  teglo::material::LabelStyle hint = teglo::material::Label(
      th.Material, TextCaption, "Add a device and scan the QR code from the Zorvik app on your iPhone.");
  hint.Color = pal.TextSecondary;
  hint.Alignment = teglo::text::Alignment::kMiddle;
  const auto phone = [&](layout::Context g) {
    return layout::Inset{.Bottom = SpaceL}.Layout(
        g, [&](layout::Context g2) { return LayoutPhoneIcon(g2, kPhoneIconSize, pal.TextTertiary); });
  };
  const auto title_row = [&](layout::Context g) { return layout::Inset{.Bottom = SpaceS}.Layout(g, title); };
  const auto hint_row = [&](layout::Context g) {
    return layout::Inset{.Bottom = kEmptyHintGap}.Layout(g, [&](layout::Context g2) {
      // Caps the hint at 280 dp, or less if the parent allows less. Min is then lowered so that it
      // never exceeds Max when the parent asks for a wider minimum.
      g2.Constraints.Max.X = std::min(g2.Constraints.Max.X, g2.Dp(kEmptyHintWidth));
      g2.Constraints.Min.X = std::min(g2.Constraints.Min.X, g2.Constraints.Max.X);
      return hint.Layout(g2);
    });
  };
  const teglo::material::ButtonStyle add = PrimaryButton(th, state.AddClick, "Add Device");
  const auto download = [&](layout::Context g) {
    return layout::Inset{.Top = SpaceXL}.Layout(
        g, [&](layout::Context g2) { return LayoutDownloadBlock(g2, th, code); });
  };
  std::vector<layout::FlexChild> children = {layout::Rigid(phone), layout::Rigid(title_row), layout::Rigid(hint_row),
                                              layout::Rigid(add)};
  // Without a code the state ends with the button, centred as a whole without the code's gap.
  if (code != nullptr) children.push_back(layout::Rigid(download));
  return layout::Flex{.Axis = layout::Axis::kVertical, .Alignment = layout::Alignment::kMiddle}.Layout(gtx, children);
}

}  // namespace

// The rows are stacked vertically in one scrolling list.
DeviceListState::DeviceListState() { List.List.Axis = layout::Axis::kVertical; }

// When the ids already match position by position, nothing is rebuilt. Otherwise existing rows are
// moved into a map by id and handed out again in the new order. New ids get fresh rows, and rows
// whose id is gone are destroyed with the map. If Rows held a repeated id, only the first of those
// rows is kept.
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
    // After a row is moved out, the map's pointer is null, which is what sends a repeated id to
    // the else branch.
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
    // Latency is stored in microseconds and shown in whole milliseconds, rounded down. For
    // example, 2500 shows as "2 ms", and anything under 1000 shows as "< 1 ms".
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

// The shapes are laid out on a 64-unit grid scaled to size_px, with each coordinate truncated. At
// 64 pixels: sides at x 18 and 46, top 4, bottom 56, corner radius 6, stroke 2 and centre 32. The
// caps reach w beyond the sides' ends, so the outline has no gaps. The max with 1 keeps the stroke
// and the earpiece at least one pixel thick at small sizes.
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
  // The earpiece starts at twice the top inset. At 64 pixels that is {28, 8}–{36, 9}, with a
  // radius of 0.
  p.earpiece = Rectangle{{ex, 2 * t}, {ex + e, 2 * t + h}};
  p.earpiece_radius = h / 2;
  return p;
}

// Fills the outline pieces, the button and the earpiece in one colour. It always reports a square
// of the requested size and ignores the constraints.
layout::Dimensions LayoutPhoneIcon(const layout::Context& gtx, Dp size, teglo::image::NRGBA color) {
  const int64_t px = gtx.Dp(size);
  const PhoneIconShapes p = PhoneIconGeometry(px);
  teglo::op::Ops& ops = *gtx.Ops;
  namespace clip = teglo::op::clip;
  teglo::op::paint::FillShape(ops, color, clip::UniformRRect(p.top_cap, p.cap_radius).Op(ops));
  teglo::op::paint::FillShape(ops, color, clip::UniformRRect(p.bottom_cap, p.cap_radius).Op(ops));
  teglo::op::paint::FillShape(ops, color, clip::Rect{p.left_side}.Op());
  teglo::op::paint::FillShape(ops, color, clip::Rect{p.right_side}.Op());
  const Point c = p.button_centre;
  const int64_t r = p.button_radius;
  // The circle is drawn as an ellipse in the button's bounding square.
  teglo::op::paint::FillShape(ops, color, clip::Ellipse{{{c.X - r, c.Y - r}, {c.X + r, c.Y + r}}}.Op(ops));
  teglo::op::paint::FillShape(ops, color, clip::UniformRRect(p.earpiece, p.earpiece_radius).Op(ops));
  return {.Size = {px, px}};
}

layout::Dimensions DeviceListStyle::Layout(const layout::Context& gtx) const {
  if (Devices.empty()) {
    return layout::Direction(layout::Direction::kCenter).Layout(gtx, [&](layout::Context g) {
      // DownloadCode is called only when the list is empty and the callable is set.
      return LayoutEmptyState(g, *Theme, *State, DownloadCode != nullptr ? DownloadCode() : nullptr);
    });
  }
  return State->Cursor.Layout(gtx, [&](layout::Context g) {
    // Draws only as many rows as both lists have, so rows that lag behind Devices are not indexed
    // past their end.
    const size_t n = std::min(Devices.size(), State->Rows.size());
    return teglo::material::List(Theme->Material, State->List)
        .Layout(g, static_cast<int64_t>(n), [&](layout::Context gi, int64_t index) {
          const size_t i = static_cast<size_t>(index);
          DeviceRowState& row = *State->Rows[i];
          DeviceRowStyle style = DeviceRow(*Theme, BuildRowInfo(Now, Devices[i]), row.ActionClick);
          style.RepairHover = &row.RepairHover;
          const auto separator = [&](layout::Context g2) {
            return layout::Inset{.Left = SpaceL, .Right = SpaceL}.Layout(
                g2, [&](layout::Context g3) { return Separator(g3, Theme->Palette.Separator); });
          };
          const auto row_widget = [&](layout::Context g2) { return style.Layout(g2); };
          std::vector<layout::FlexChild> children{layout::Rigid(row_widget)};
          // Every row except the last is followed by an inset separator.
          if (i + 1 < n) children.push_back(layout::Rigid(separator));
          const layout::Dimensions d = layout::Flex{.Axis = layout::Axis::kVertical}.Layout(gi, children);
          // While a device needing repair has its repair area hovered, the tooltip is shown again
          // on every frame. It is placed at the pointer position given by the list's cursor area,
          // moved down by OriginY.
          if (Tooltip != nullptr && Devices[i].needs_repair && row.RepairHover.Hovered()) {
            const Point at = State->Cursor.Pos();
            Tooltip->Show(kRepairTooltip, {at.X, OriginY + at.Y}, gi.Now);
          }
          return d;
        });
  });
}

}  // namespace zorvik::ui
