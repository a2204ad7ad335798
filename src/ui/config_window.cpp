/*
 * Orders the paired devices, turns a frame's row clicks into the device menu, and draws the whole
 * window through WindowPainter, which is built afresh for each frame. The painter stacks a column
 * (header, section band, list area, update bar) under the app menu and tooltip overlays. Inside
 * the column, the header and band add their heights into list_origin_, so the list knows its
 * window y. The header is recorded before it is emitted, so its height can anchor the tooltip and
 * app menu first. Hovered buttons publish their tooltip while they are laid out. The pencil glyph
 * is drawn pixel by pixel from integer line walks.
 */
#include "src/ui/config_window.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "src/ui/background.h"
#include "src/ui/line_icons.h"
#include "src/ui/widgets.h"
#include "teglo/font/font.h"
#include "teglo/io/pointer.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/material/label.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using teglo::image::Point;
using teglo::unit::Dp;

namespace {

// The moment itself: the offset a time stamp is shown in does not make it earlier or later.
bool SeenLater(const Timestamp& a, const Timestamp& b) {
  // std::tie compares seconds first and nanos only on a tie: (100, 5) beats (100, 3), and (101, 0)
  // beats both.
  return std::tie(a.unix_seconds, a.nanos) > std::tie(b.unix_seconds, b.nanos);
}

// Returns true only when a must precede b, and false for any two equal keys, so stable_sort keeps
// their input order.
bool ComesFirst(const ConfigDevice& a, const ConfigDevice& b) {
  if (a.connected != b.connected) return a.connected;
  // Both are connected, so neither goes first.
  if (a.connected) return false;
  const bool a_seen = !a.last_seen.IsZero();
  const bool b_seen = !b.last_seen.IsZero();
  if (a_seen != b_seen) return a_seen;
  // Both are seen, so the later one goes first; if neither was seen this is false and they tie.
  return a_seen && SeenLater(a.last_seen, b.last_seen);
}

}  // namespace

void SortDevices(std::vector<ConfigDevice>& devices) { std::stable_sort(devices.begin(), devices.end(), ComesFirst); }

ConfigWindowState::ConfigWindowState(Clock& c) : Toast(c), clock(c) {}

void ConfigWindowState::Update(ConfigData& data) {
  // Sorting before the sync keeps row i paired with devices[i], which UpdateDeviceMenu relies on.
  SortDevices(data.devices);
  DeviceList.SyncRows(data.devices);
}

void ConfigWindowState::UpdateDeviceMenu(std::span<const ConfigDevice> devices, const layout::Context& gtx) {
  // Bounded by both sizes so that rows and devices of different counts never index past either
  // one.
  const size_t n = std::min(DeviceList.Rows.size(), devices.size());
  // The menu opens where the pointer was at the click, not where the last frame left it.
  DeviceList.Cursor.Update(gtx);
  for (size_t i = 0; i < n; ++i) {
    // There is no break, so every row's click tracker is drained this frame.
    if (!DeviceList.Rows[i]->ActionClick.Update(gtx)) continue;
    const ConfigDevice& d = devices[i];
    DeviceMenu.Show(d.device_id, d.name, d.connected, DeviceList.Cursor.Pos());
  }
}

int64_t HeaderButtonCentreX(int64_t right, int k, int64_t button_w, int64_t gap) {
  // With right 506, button_w 32 and gap 4: k = 0 gives 506 − 0 − 16 = 490, and k = 1 gives 506 −
  // 36 − 16 = 454.
  return right - k * (button_w + gap) - button_w / 2;
}

// An integer error term decides each step. From (2, 10) to (1, 13): dx 1, dy 3, err −2, giving
// (2,10), (2,11), (1,12), (1,13).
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
    // The end is checked before stepping, so both ends are pushed, and a zero-length line yields
    // one point.
    if (x == x1 && y == y1) break;
    const int64_t e2 = 2 * err;
    // Both branches may fire in one pass, which makes a diagonal step.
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
  // Thickness 1 gives h 0 and a 1 × 1 square; the max corner gets +1 because the rectangle's far
  // edge is exclusive.
  const int64_t h = thickness / 2;
  for (const Point& p : IconLinePixels(x0, y0, x1, y1)) {
    const teglo::op::clip::Rect square{{{p.X - h, p.Y - h}, {p.X + h + 1, p.Y + h + 1}}};
    // Each pixel is its own FillShape, so a line of n pixels makes n paints.
    teglo::op::paint::FillShape(ops, color, square.Op());
  }
}

namespace {

constexpr Dp kHeaderBottom{10};
// The largest square edge is 13 + 1 + 1 = 14, from (12, 4) at thickness 2, so the glyph fits its
// 14 × 14 size.
constexpr int64_t kPencilGlyphPx = 14;

// The pencil beside the server's name while the pointer is over it: device pixels, unscaled.
layout::Dimensions LayoutPencilGlyph(const layout::Context& gtx, const Palette& pal) {
  teglo::op::Ops& ops = *gtx.Ops;
  // The strokes are 9, 3 and 4 pixels long (2→10 diagonal, 10→12 diagonal, and the 4-pixel tip),
  // relative to the current offset.
  DrawIconLine(ops, 10, 2, 2, 10, pal.TextTertiary, 2);
  DrawIconLine(ops, 2, 10, 1, 13, pal.TextTertiary, 1);
  DrawIconLine(ops, 10, 2, 12, 4, pal.TextTertiary, 2);
  return {.Size = {kPencilGlyphPx, kPencilGlyphPx}};
}

// Holds only references plus one per-frame field, so it must not outlive the ConfigWindowLayout
// call that made it.
class WindowPainter {
 public:
  WindowPainter(const Theme& th, ConfigWindowState& state, const ConfigData& data)
      : th_(th), pal_(th.Palette), state_(state), data_(data) {}

  layout::Dimensions Layout(const layout::Context& gtx) {
    layout::Context g = gtx;
    // Makes the window fill the full width it is given.
    g.Constraints.Min.X = g.Constraints.Max.X;
    return LayoutBg(g, pal_.Surface, [&](layout::Context g2) { return LayoutContent(g2); });
  }

 private:
  layout::Dimensions LayoutContent(const layout::Context& gtx) {
    // Called before any widget of this frame publishes to the tooltip.
    state_.Tooltip.BeginFrame();
    // Reset so the header and band heights are summed anew each frame. The list area reads the sum
    // when it runs, so both must have been laid out first.
    list_origin_ = 0;
    const auto column = [&](layout::Context g) {
      g.Constraints.Min = g.Constraints.Max;
      const auto header = [&](layout::Context g2) {
        const layout::Dimensions d = LayoutServerHeader(g2);
        list_origin_ += d.Size.Y;
        return d;
      };
      const auto band = [&](layout::Context g2) {
        g2.Constraints.Min.X = g2.Constraints.Max.X;
        SectionHeaderStyle s = SectionHeader(th_, "PAIRED DEVICES");
        const layout::Dimensions d = s.Layout(g2);
        list_origin_ += d.Size.Y;
        return d;
      };
      const auto list_area = [&](layout::Context g2) { return LayoutListArea(g2); };
      const auto bar = [&](layout::Context g2) { return LayoutUpdateBar(g2, th_, state_.UpdateBar, data_.update); };
      // The list area takes whatever height the header, band and bar leave.
      return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
          g, {layout::Rigid(header), layout::Rigid(band), layout::Flexed(1, list_area), layout::Rigid(bar)});
    };
    const auto app_menu = [&](layout::Context g) { return AppMenuStyle{&th_, &state_.AppMenu}.LayoutOverlay(g); };
    const auto tooltip = [&](layout::Context g) {
      return TooltipStyle{.Theme = &th_, .State = &state_.Tooltip, .Now = g.Now}.Layout(g);
    };
    // Children paint in order, so the app menu and tooltip lie over the column.
    return layout::Stack{.Alignment = layout::Direction::kNW}.Layout(
        gtx, {layout::StackChild{.widget = column}, layout::StackChild{.expanded = true, .widget = app_menu},
              layout::StackChild{.expanded = true, .widget = tooltip}});
  }

  layout::Dimensions LayoutListArea(const layout::Context& gtx) {
    // This is the window y of the list's top, which lets the list report pointer positions in
    // window pixels.
    const int64_t origin = list_origin_;
    const auto list = [&](layout::Context g) {
      g.Constraints.Min = g.Constraints.Max;
      return DeviceListStyle{.Theme = &th_,
                             .State = &state_.DeviceList,
                             .Devices = data_.devices,
                             .Tooltip = &state_.Tooltip,
                             .OriginY = origin,
                             .Now = state_.clock.WallNow()}
          .Layout(g);
    };
    const auto toast = [&](layout::Context g) {
      // Puts the toast at the bottom of the list area.
      return layout::Direction(layout::Direction::kS).Layout(g, [&](layout::Context g2) {
        g2.Constraints.Min.X = g2.Constraints.Max.X;
        // The toast is timed on the state's clock, which Show read too.
        return ToastStyle{.Theme = &th_, .State = &state_.Toast, .Now = state_.clock.Now()}.Layout(g2);
      });
    };
    const auto menu = [&](layout::Context g) { return DeviceMenuStyle{&th_, &state_.DeviceMenu}.Layout(g); };
    // The device menu comes last, over the list and the toast.
    return layout::Stack{.Alignment = layout::Direction::kNW}.Layout(
        gtx, {layout::StackChild{.widget = list}, layout::StackChild{.expanded = true, .widget = toast},
              layout::StackChild{.expanded = true, .widget = menu}});
  }

  layout::Dimensions LayoutServerHeader(const layout::Context& gtx) {
    const layout::Inset inset{.Top = SpaceM, .Bottom = kHeaderBottom, .Left = SpaceL - IconButtonPad,
                              .Right = SpaceL - IconButtonPad};
    // The row's x offset in the window, in pixels, used below to turn row positions into window x.
    const int64_t left = gtx.Dp(inset.Left);
    // Recording lets the block's height set the anchors before its ops are emitted; the replay
    // then adds those ops at the flex child's position.
    teglo::op::MacroOp m = teglo::op::Record(*gtx.Ops);
    const layout::Dimensions block =
        inset.Layout(gtx, [&](layout::Context g) { return LayoutHeaderRow(g, left); });
    const teglo::op::CallOp recorded = m.Stop();
    // Header tooltips and the app menu hang from the header's lower edge.
    state_.AppMenu.Anchor.Y = block.Size.Y;
    state_.Tooltip.SetAnchorY(block.Size.Y);
    const auto replay = [&](layout::Context) {
      recorded.Add(*gtx.Ops);
      // Returns the measured size, so nothing is laid out twice.
      return block;
    };
    const auto line = [&](layout::Context g) { return Separator(g, pal_.Separator); };
    return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(gtx, {layout::Rigid(replay), layout::Rigid(line)});
  }

  void Publish(const char* text, int64_t centre_x, TooltipState::TimePoint now) {
    // The y is left 0; LayoutServerHeader calls SetAnchorY after the whole row has been laid out.
    state_.Tooltip.Show(text, {centre_x, 0}, now);
  }

  layout::Dimensions LayoutHeaderRow(const layout::Context& gtx, int64_t left) {
    // At 520 wide with a 14 px inset, Max.X is 492, so right is 14 + 492 = 506.
    const int64_t right = left + gtx.Constraints.Max.X;
    state_.AppMenu.Anchor.X = right;
    const auto now = gtx.Now;
    // A whole button's width in pixels; its half gives the power button's centre (14 + 16 = 30 at
    // 32 wide).
    const int64_t w = gtx.Dp(IconButtonSize) + 2 * gtx.Dp(IconButtonPad);
    const auto power = [&](layout::Context g) {
      return layout::Inset{.Right = SpaceS}.Layout(g, [&](layout::Context g2) {
        IconButtonStyle b = IconButton(th_, state_.PowerClick, pal_.TextSecondary, &LayoutPowerIcon);
        if (data_.server_running) {
          b.Color = pal_.White;
          b.Fill = pal_.Online;
        }
        if (state_.PowerClick.Hovered()) {
          // The tip names what a click would do, not the current state.
          Publish(data_.server_running ? kStopServerTip : kStartServerTip, left + w / 2, now);
        }
        return b.Layout(g2);
      });
    };
    const auto name = [&](layout::Context g) { return LayoutNameBlock(g); };
    const auto actions = [&](layout::Context g) { return LayoutHeaderActions(g, right, w, now); };
    return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
        gtx, {layout::Rigid(power), layout::Flexed(1, name), layout::Rigid(actions)});
  }

  layout::Dimensions LayoutNameBlock(const layout::Context& gtx) {
    SectionLabelStyle label = SectionLabel(th_, "SERVER NAME");
    label.Color = pal_.PrimaryText;
    const auto label_w = [&](layout::Context g) { return label.Layout(g); };
    const auto name_w = [&](layout::Context g) { return LayoutServerName(g); };
    return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(gtx, {layout::Rigid(label_w), layout::Rigid(name_w)});
  }

  layout::Dimensions LayoutServerName(const layout::Context& gtx) {
    teglo::widget::Clickable& click = state_.ServerNameClick;
    // Recorded first, because the cursor's clip rectangle needs the size d before the block's ops
    // go in.
    teglo::op::MacroOp m = teglo::op::Record(*gtx.Ops);
    const layout::Dimensions d = click.Layout(gtx, [&](layout::Context g) {
      teglo::material::LabelStyle name = teglo::material::Label(th_.Material, TextTitle, data_.server_name);
      name.Font.Weight = teglo::font::Weight::kBold;
      name.Color = pal_.TextPrimary;
      const auto pencil = [&](layout::Context g2) {
        // Returns an empty size when not hovered, so the glyph takes no room.
        if (!click.Hovered()) return layout::Dimensions{};
        return layout::Inset{.Left = SpaceS}.Layout(g2, [&](layout::Context g3) { return LayoutPencilGlyph(g3, pal_); });
      };
      return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
          g, {layout::Rigid(name), layout::Rigid(pencil)});
    });
    const teglo::op::CallOp block = m.Stop();
    // The name reads as editable text: the text beam over its whole block.
    teglo::op::clip::Stack area = teglo::op::clip::Rect{{{0, 0}, d.Size}}.Push(*gtx.Ops);
    teglo::io::pointer::Add(*gtx.Ops, teglo::io::pointer::Cursor::kText);
    block.Add(*gtx.Ops);
    area.Pop();
    return d;
  }

  layout::Dimensions LayoutHeaderActions(const layout::Context& gtx, int64_t right, int64_t w,
                                         TooltipState::TimePoint now) {
    // The gap in pixels matches each button's IconButtonGap right inset, as HeaderButtonCentreX
    // assumes.
    const int64_t gap = gtx.Dp(IconButtonGap);
    const auto header_button = [&](layout::Context g, teglo::widget::Clickable& click, IconFunc icon,
                                   const char* tip, int k) {
      return layout::Inset{.Right = IconButtonGap}.Layout(g, [&](layout::Context g2) {
        if (click.Hovered()) Publish(tip, HeaderButtonCentreX(right, k, w, gap), now);
        return IconButton(th_, click, pal_.TextSecondary, std::move(icon)).Layout(g2);
      });
    };
    const auto screen = [&](layout::Context g) {
      return header_button(g, state_.ScreenShareClick, &LayoutScreenIcon, kChangeScreenTip, 2);
    };
    const auto add = [&](layout::Context g) {
      return header_button(g, state_.AddDeviceClick, &LayoutPlusIcon, kAddDeviceTip, 1);
    };
    const auto menu = [&](layout::Context g) {
      // No menu tip while the menu is open.
      if (state_.AppMenu.ButtonClick.Hovered() && !state_.AppMenu.Open) {
        Publish(kMenuTip, HeaderButtonCentreX(right, 0, w, gap), now);
      }
      return AppMenuStyle{&th_, &state_.AppMenu}.LayoutButton(g);
    };
    std::vector<layout::FlexChild> children;
    // The screen button is leftmost, so leaving it out does not change the k of add or menu.
    if (data_.can_reshare_screen) children.push_back(layout::Rigid(screen));
    children.push_back(layout::Rigid(add));
    children.push_back(layout::Rigid(menu));
    return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(gtx, children);
  }

  const Theme& th_;
  const Palette& pal_;
  ConfigWindowState& state_;
  const ConfigData& data_;
  // The window y where the list area starts, rebuilt from zero in every LayoutContent.
  int64_t list_origin_ = 0;
};

}  // namespace

layout::Dimensions ConfigWindowLayout(const layout::Context& gtx, const Theme& th, ConfigWindowState& state,
                                      const ConfigData& data) {
  // A temporary painter per call; nothing from it survives the frame except writes into state.
  return WindowPainter(th, state, data).Layout(gtx);
}

}  // namespace zorvik::ui
