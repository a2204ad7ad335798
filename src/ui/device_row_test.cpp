// The device row through the real router, material labels and shaper: frames laid out by the frame
// harness, geometry and colours by op-list inspection, the hover highlight also by pixel probes on
// llvmpipe.
#include "src/ui/device_row.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/ui/line_icons.h"
#include "src/ui/theme.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"
#include "teglo/widget/widget_testing.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui::rowtest {
namespace {

using teglo::image::NRGBA;
using teglo::image::Point;
using teglo::image::Rectangle;
using teglo::widgettest::Painted;
namespace widgettest = teglo::widgettest;

constexpr int64_t kRowWidth = 400;

DeviceRowInfo Pencil() {
  return {.Name = "iPad", .Subtitle = "Connected", .Online = true, .Latency = "12 ms", .InputMode = 3, .ViaUSB = true};
}
DeviceRowInfo OnlineNoUSB() {
  return {.Name = "iPhone", .Subtitle = "Connected", .Online = true, .Latency = "< 1 ms", .InputMode = 1};
}
DeviceRowInfo Offline() {
  DeviceRowInfo i;
  i.Name = "Old iPad";
  i.Subtitle = "Never connected";
  return i;
}
DeviceRowInfo UnknownMode() {
  return {.Name = "iPhone", .Subtitle = "Connected", .Online = true, .Latency = "3 ms", .InputMode = 9};
}
DeviceRowInfo Repair() {
  DeviceRowInfo i;
  i.Name = "The iPad Pro of the drawing studio on the second floor, by the window";
  i.Subtitle = "Last seen 2 days ago";
  i.NeedsRepair = true;
  return i;
}

// One row at the top of a kRowWidth-wide window, with its click tracker and re-pair hover area.
struct RowRig {
  teglo::testing::FrameHarness h;
  Theme theme = NewThemeMode(ThemeMode::kLight);
  DeviceRowClick click;
  HoverArea repair;
  teglo::layout::Dimensions got{};
  float px = 1;

  void Frame(const DeviceRowInfo& info) {
    h.Layout({kRowWidth, 300}, {px, px}, [&](teglo::layout::Context gtx) {
      gtx.Constraints.Min = {};
      DeviceRowStyle row = DeviceRow(theme, info, click);
      row.RepairHover = &repair;
      got = row.Layout(gtx);
      return got;
    });
  }
  std::vector<Painted> Of(NRGBA c) { return widgettest::PaintsOf(h.ops(), c); }
};

// Where a drawing put its origin: the translation its paints had, less the one they have when it is
// drawn alone at the origin (a drawing may transform itself).
Point OriginOf(const Painted& in_row, const Painted& alone) {
  return {std::lround(in_row.offset.X - alone.offset.X), std::lround(in_row.offset.Y - alone.offset.Y)};
}

Painted Alone(const std::function<void(teglo::layout::Context)>& draw) {
  teglo::op::Ops ops;
  draw(widgettest::Ctx(ops, {100, 100}));
  const std::vector<Painted> p = widgettest::Paints(ops);
  EXPECT_EQ(p.size(), 1u);
  return p.empty() ? Painted{} : p[0];
}

// The paints of colour c stroked width wide.
std::vector<Painted> Strokes(const std::vector<Painted>& paints, float width) {
  std::vector<Painted> out;
  for (const Painted& p : paints)
    if (std::abs(p.stroke - width) < 1e-4f) out.push_back(p);
  return out;
}

// The leftmost glyph origin of the text paints of colour c.
int64_t TextLeft(const std::vector<Painted>& text) {
  float left = 1e9f;
  for (const Painted& p : text) left = std::min(left, p.offset.X);
  return std::lround(left);
}

TEST(DeviceRow, ConnectedByUSBInPencilMode) {
  RowRig r;
  r.Frame(Pencil());
  const Palette& pal = r.theme.Palette;
  // The green dot 20 dp in, centred in the status column, which the 14 dp USB mark widens.
  const std::vector<Painted> dot = r.Of(pal.Online);
  ASSERT_EQ(dot.size(), 1u);
  const Rectangle d = dot[0].Area();
  EXPECT_EQ(d.Size(), (Point{10, 10}));
  EXPECT_EQ(d.Min.X, 22);
  // The USB mark 4 dp below the dot, in the secondary text colour.
  const float usb_width = std::max(2 * 14.0f / 24, 1.0f);
  const std::vector<Painted> usb = Strokes(r.Of(pal.TextSecondary), usb_width);
  ASSERT_EQ(usb.size(), 1u);
  const Painted usb_alone =
      Alone([&](teglo::layout::Context g) { LayoutUSBIcon(g, USBBadgeSize, pal.TextSecondary); });
  EXPECT_EQ(OriginOf(usb[0], usb_alone), (Point{20, d.Max.Y + 4}));
  // The pencil 14 dp after the column, stroked 2 grid units wide at 16 dp.
  const std::vector<Painted> pencil = Strokes(r.Of(pal.TextSecondary), 2 * 16.0f / 24);
  ASSERT_EQ(pencil.size(), 1u);
  EXPECT_EQ(std::lround(pencil[0].offset.X), 20 + 14 + 14);
  // The name after the icon and its gap; the badge's pill ends 8 dp before the right inset.
  EXPECT_EQ(TextLeft(r.Of(pal.TextPrimary)), 20 + 28 + 16 + 14);
  const std::vector<Painted> pill = r.Of(pal.BgLight);
  ASSERT_EQ(pill.size(), 1u);
  EXPECT_EQ(pill[0].Area().Max.X, kRowWidth - 20 - 8);
  // Nothing needs re-pairing; the row at rest has no background.
  EXPECT_TRUE(r.Of(ColorWarning).empty());
  EXPECT_FALSE(r.click.Hovered());
}

TEST(DeviceRow, WhatEachStateLeavesOut) {
  struct Want {
    std::string name;
    DeviceRowInfo info;
    bool usb, mode_icon, badge;
    int64_t name_x;
  };
  const Want wants[] = {
      {"OnlineWithoutUSB", OnlineNoUSB(), false, true, true, 20 + 24 + 16 + 14},
      {"Offline", Offline(), false, false, false, 20 + 24},
      {"ModeOutsideTheFour", UnknownMode(), false, false, true, 20 + 24},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    RowRig r;
    r.Frame(w.info);
    const Palette& pal = r.theme.Palette;
    EXPECT_EQ(r.Of(pal.Online).size(), w.info.Online ? 1u : 0u);
    // Light Offline and TextSecondary share their colour: count the dot by its shape.
    const std::vector<Painted> secondary = r.Of(pal.TextSecondary);
    EXPECT_EQ(Strokes(secondary, std::max(2 * 14.0f / 24, 1.0f)).size(), w.usb ? 1u : 0u);
    EXPECT_EQ(Strokes(secondary, 2 * 16.0f / 24).size(), w.mode_icon ? 1u : 0u);
    EXPECT_EQ(r.Of(pal.BgLight).size(), w.badge ? 1u : 0u);
    EXPECT_EQ(TextLeft(r.Of(pal.TextPrimary)), w.name_x);
  }
}

TEST(DeviceRow, ALongNameLeavesRoomForTheRepairMark) {
  RowRig r;
  // Narrow letters without a break fill every line to within a letter of the width allowed.
  DeviceRowInfo info = Repair();
  info.Name = std::string(150, 'l');
  r.Frame(info);
  const std::vector<Painted> mark = r.Of(ColorWarning);
  ASSERT_EQ(mark.size(), 1u);
  const Painted alone =
      Alone([](teglo::layout::Context g) { LayoutAlertTriangleIcon(g, RepairBadgeSize, ColorWarning); });
  const Point at = OriginOf(mark[0], alone);
  // The name wraps within the column less 22 dp; the mark follows it 8 dp on and stays inside the
  // row's right inset.
  const std::vector<Painted> name = r.Of(r.theme.Palette.TextPrimary);
  float right = 0, top = 1e9f, bottom = 0;
  for (const Painted& p : name) {
    right = std::max(right, p.offset.X);
    top = std::min(top, p.offset.Y);
    bottom = std::max(bottom, p.offset.Y);
  }
  EXPECT_GT(bottom, top) << "the long name takes more than one line";
  EXPECT_GT(at.X, right);
  // The text column runs from 44 to 380; the name gets 22 dp less, and the mark comes 8 dp after.
  EXPECT_LE(at.X, 44 + (336 - 22) + 8);
  EXPECT_GE(at.X, 44 + (336 - 22) + 8 - 6);
  EXPECT_LE(at.X + 14, kRowWidth - 20);
}

TEST(DeviceRow, TheRepairMarkReportsItsHover) {
  RowRig r;
  r.Frame(Repair());
  const Painted alone =
      Alone([](teglo::layout::Context g) { LayoutAlertTriangleIcon(g, RepairBadgeSize, ColorWarning); });
  const Point at = OriginOf(r.Of(ColorWarning)[0], alone);
  r.h.MouseMove({static_cast<float>(at.X) + 7.2f, static_cast<float>(at.Y) + 6.8f});
  r.Frame(Repair());
  EXPECT_TRUE(r.repair.Hovered());
  EXPECT_EQ(r.repair.Pos(), (Point{7, 7}));
  EXPECT_TRUE(r.click.Hovered()) << "the mark is part of the row";
  r.h.MouseMove({5, 5});
  r.Frame(Repair());
  EXPECT_FALSE(r.repair.Hovered());
  EXPECT_TRUE(r.click.Hovered());
}

TEST(DeviceRow, HoverAnywhereHighlightsTheWholeRow) {
  for (float px : {1.0f, 2.0f}) {
    SCOPED_TRACE(px);
    RowRig r;
    r.px = px;
    r.Frame(Pencil());
    const Rectangle row{{0, 0}, r.got.Size};
    EXPECT_EQ(row.Dx(), kRowWidth);
    // The corners of the insets count as the row.
    const teglo::f32::Point probes[] = {{0.5f, 0.5f},
                                        {kRowWidth - 0.5f, static_cast<float>(row.Dy()) - 0.5f},
                                        {kRowWidth / 2.0f, static_cast<float>(row.Dy()) / 2}};
    for (const teglo::f32::Point p : probes) {
      r.h.MouseMove(p);
      r.Frame(Pencil());
      const std::vector<Painted> bg = r.Of(r.theme.Palette.BgLight);
      ASSERT_GE(bg.size(), 1u);
      EXPECT_EQ(bg[0].Area(), row);
    }
    r.h.MouseMove({10, static_cast<float>(row.Dy()) + 3});
    r.Frame(Pencil());
    EXPECT_EQ(r.Of(r.theme.Palette.BgLight).size(), 1u) << "the badge's pill alone";
    EXPECT_EQ(r.Of(ColorTransparent).size(), 1u);
  }
}

TEST(DeviceRow, PixelsOfTheHighlight) {
  RowRig r;
  r.Frame(Offline());
  const int64_t h = r.got.Size.Y;
  widgettest::Renderer gpu;
  ASSERT_TRUE(gpu.Open(kRowWidth, static_cast<int>(h) + 10));
  const teglo::image::RGBAImage rest = gpu.Draw(r.h.ops());
  r.h.MouseMove({3, 3});
  r.Frame(Offline());
  const teglo::image::RGBAImage hovered = gpu.Draw(r.h.ops());
  const NRGBA bg = r.theme.Palette.BgLight;
  const teglo::image::RGBA want{bg.R, bg.G, bg.B, bg.A};
  const teglo::image::RGBA white{255, 255, 255, 255};
  for (const Point p : {Point{1, 1}, Point{kRowWidth - 2, h - 2}, Point{kRowWidth / 2, 2}}) {
    EXPECT_TRUE(widgettest::Near(hovered.At(p.X, p.Y), want)) << p.String();
    EXPECT_TRUE(widgettest::Near(rest.At(p.X, p.Y), white)) << p.String();
  }
  // Below the row nothing changes.
  EXPECT_TRUE(widgettest::Near(hovered.At(5, h + 5), white));
  // The dot is the offline colour.
  const NRGBA off = r.theme.Palette.Offline;
  EXPECT_TRUE(widgettest::Near(rest.At(25, h / 2), {off.R, off.G, off.B, off.A}));
}

}  // namespace
}  // namespace zorvik::ui::rowtest
