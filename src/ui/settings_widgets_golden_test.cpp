// Goldens of the device row, the dropdown, the tooltip and the toasts: each drawn in the real
// renderer on llvmpipe (built-in faces only) after real input put it in its state, stacked into
// one picture per palette and density, compared with the PNGs in testdata/.
// TEGLO_UPDATE_GOLDEN=1 writes the pictures instead.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/ui/device_row.h"
#include "src/ui/dropdown.h"
#include "src/ui/hover.h"
#include "src/ui/theme.h"
#include "src/ui/toast.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"
#include "teglo/widget/widget_testing.h"
#include "testing/gpu/images.h"
#include "testing/manual_clock.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui::goldentest {
namespace {

using namespace std::chrono_literals;
using teglo::image::Point;
using teglo::layout::Context;
using teglo::layout::Dimensions;
namespace widgettest = teglo::widgettest;

constexpr int64_t kSheetDp = 360;
constexpr int64_t kLayoutHeight = 8000;  // the frame the cells are laid out in: taller than any sheet

// One cell of a sheet: its own harness (so each cell has its own pointer), where it starts and
// how tall it is, in pixels.
struct Cell {
  std::unique_ptr<teglo::testing::FrameHarness> h = std::make_unique<teglo::testing::FrameHarness>();
  int64_t y = 0;
  int64_t height = 0;
};

class Sheet {
 public:
  Sheet(ThemeMode mode, float px) : theme_(NewThemeMode(mode)), px_(px), width_(std::lround(kSheetDp * px)) {}

  // A frame of cell c: the Surface behind the cell's area, content laid out at the cell's top
  // with at most max_h pixels (0: as tall as it likes); returns what content took.
  Dimensions Frame(Cell& c, int64_t max_h, const std::function<Dimensions(Context)>& content) {
    Dimensions got;
    c.h->Layout({width_, kLayoutHeight}, {px_, px_}, [&](Context gtx) {
      teglo::op::Ops& ops = *gtx.Ops;
      teglo::op::TransformStack t = teglo::op::Offset({0, c.y}).Push(ops);
      teglo::op::MacroOp m = teglo::op::Record(ops);
      Context g = gtx;
      g.Constraints = {{0, 0}, {width_, max_h > 0 ? max_h : kLayoutHeight - c.y}};
      got = content(g);
      const teglo::op::CallOp drawn = m.Stop();
      const int64_t h = max_h > 0 ? max_h : got.Size.Y;
      teglo::op::paint::FillShape(ops, theme_.Palette.Surface, teglo::op::clip::Rect{{{0, 0}, {width_, h}}}.Op());
      drawn.Add(ops);
      t.Pop();
      return Dimensions{.Size = {width_, kLayoutHeight}};
    });
    return got;
  }

  // A device row, at rest or with the pointer resting on its middle.
  void Row(const DeviceRowInfo& info, bool hovered) {
    Cell& c = Next();
    auto click = std::make_shared<DeviceRowClick>();
    auto repair = std::make_shared<HoverArea>();
    keep_.push_back(click);
    keep_.push_back(repair);
    const auto row = [&](Context g) {
      DeviceRowStyle s = DeviceRow(theme_, info, *click);
      s.RepairHover = repair.get();
      return s.Layout(g);
    };
    c.height = Frame(c, 0, row).Size.Y;
    if (hovered) {
      c.h->MouseMove({static_cast<float>(width_) / 2, static_cast<float>(c.y + c.height / 2)});
      Frame(c, 0, row);
    }
  }

  // The dropdown opened by a click on its row, its second choice current.
  void OpenDropdown() {
    Cell& c = Next();
    c.height = std::lround(210 * px_);
    auto state = std::make_shared<DropdownState>(3);
    keep_.push_back(state);
    const auto frame = [&] {
      Frame(c, c.height, [&](Context g) {
        state->Update(g);
        const DropdownStyle dd = Dropdown(theme_, *state, "Theme", {"Light", "Dark", "System Default"}, 1);
        Context row = g;
        const int64_t rh = dd.LayoutRow(row).Size.Y;
        state->Anchor = {g.Dp(SpaceL), rh};
        dd.LayoutOverlay(g);
        return Dimensions{.Size = g.Constraints.Max};
      });
    };
    frame();
    c.h->MousePress({10, static_cast<float>(c.y + 5)});
    c.h->MouseRelease({10, static_cast<float>(c.y + 5)});
    frame();
    frame();
  }

  // A tooltip published under a point of the cell long enough to show.
  void Tooltip() {
    Cell& c = Next();
    c.height = std::lround(50 * px_);
    auto state = std::make_shared<TooltipState>();
    keep_.push_back(state);
    const auto frame = [&] {
      Frame(c, c.height, [&](Context g) {
        state->BeginFrame();
        state->Show("Cannot connect — re-pair this device", {g.Dp(teglo::unit::Dp{150}), g.Dp(teglo::unit::Dp{8})}, g.Now);
        return TooltipStyle{&theme_, state.get(), g.Now}.Layout(g);
      });
    };
    frame();
    c.h->Advance(TooltipDelay);
    frame();
  }

  // A toast at the bottom of its cell.
  void Toast(const std::string& text, bool is_error) {
    Cell& c = Next();
    c.height = std::lround(50 * px_);
    auto clock = std::make_shared<zorvik::testing::ManualClock>();
    auto state = std::make_shared<ToastState>(*clock);
    keep_.push_back(clock);
    keep_.push_back(state);
    state->Show(text, is_error);
    Frame(c, c.height, [&](Context g) {
      return teglo::layout::Direction(teglo::layout::Direction::kS).Layout(g, [&](Context t) {
        t.Constraints.Min.X = t.Constraints.Max.X;
        return ToastStyle{&theme_, state.get(), clock->Now()}.Layout(t);
      });
    });
  }

  // Every cell drawn and stacked.
  teglo::image::RGBAImage Draw() {
    const int64_t height = cells_.empty() ? 1 : cells_.back().y + cells_.back().height;
    teglo::image::RGBAImage sheet({{0, 0}, {width_, height}});
    widgettest::Renderer gpu;
    EXPECT_TRUE(gpu.Open(static_cast<int>(width_), static_cast<int>(height)));
    for (Cell& c : cells_) {
      const teglo::image::RGBAImage img = gpu.Draw(c.h->ops());
      for (int64_t y = c.y; y < c.y + c.height; ++y)
        for (int64_t x = 0; x < width_; ++x) sheet.Set(x, y, img.At(x, y));
    }
    return sheet;
  }

 private:
  Cell& Next() {
    const int64_t y = cells_.empty() ? 0 : cells_.back().y + cells_.back().height;
    cells_.emplace_back();
    cells_.back().y = y;
    return cells_.back();
  }

  Theme theme_;
  float px_;
  int64_t width_;
  std::vector<Cell> cells_;
  std::vector<std::shared_ptr<void>> keep_;  // the cells' states, alive until the sheet is drawn
};

std::vector<DeviceRowInfo> RowStates() {
  DeviceRowInfo pencil{.Name = "iPad Pro", .Subtitle = "Connected", .Online = true, .Latency = "12 ms",
                       .InputMode = 3, .ViaUSB = true, .NeedsRepair = false};
  DeviceRowInfo online{.Name = "iPhone", .Subtitle = "Connected", .Online = true, .Latency = "< 1 ms",
                       .InputMode = 0, .ViaUSB = false, .NeedsRepair = false};
  DeviceRowInfo offline{.Name = "Old iPad", .Subtitle = "Never connected", .Online = false, .Latency = "",
                        .InputMode = 0, .ViaUSB = false, .NeedsRepair = false};
  DeviceRowInfo unknown{.Name = "iPad mini", .Subtitle = "Connected", .Online = true, .Latency = "3 ms",
                        .InputMode = 7, .ViaUSB = false, .NeedsRepair = false};
  DeviceRowInfo repair{.Name = "The iPad of the drawing studio on the second floor", .Subtitle = "Last seen 2 days ago",
                       .Online = false, .Latency = "", .InputMode = 0, .ViaUSB = false, .NeedsRepair = true};
  return {pencil, online, offline, unknown, repair};
}

std::string GoldenPath(const std::string& name) { return std::string(ZORVIK_UI_GOLDEN_DIR) + "/" + name + ".png"; }

TEST(SettingsWidgetsGolden, RowsDropdownTooltipAndToasts) {
  for (ThemeMode mode : {ThemeMode::kLight, ThemeMode::kDark}) {
    for (float px : {1.0f, 2.0f}) {
      const std::string name = std::string("settings_widgets_") + std::string(String(mode)) + "_" +
                               std::to_string(static_cast<int>(px)) + "x";
      SCOPED_TRACE(name);
      Sheet s(mode, px);
      for (const DeviceRowInfo& info : RowStates()) {
        s.Row(info, false);
        s.Row(info, true);
      }
      s.OpenDropdown();
      s.Tooltip();
      s.Toast("Screen changed", false);
      s.Toast("Disconnect failed", true);
      EXPECT_TRUE(teglo::gputest::CompareGolden(s.Draw(), GoldenPath(name)));
    }
  }
}

}  // namespace
}  // namespace zorvik::ui::goldentest
