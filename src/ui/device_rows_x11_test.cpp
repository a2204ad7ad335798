// Two device rows and the tooltip layer in a real toolkit window on the X11 driver (EGL on
// llvmpipe, under Xvfb), driven by xdotool: the pointer over a row highlights it, a click is
// reported once, and resting on the re-pair mark shows the tooltip only after its delay. Grabs of
// the window compare with the goldens in testdata/.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/ui/device_row.h"
#include "src/ui/hover.h"
#include "src/ui/theme.h"
#include "teglo/app/window.h"
#include "teglo/layout/flex.h"
#include "teglo/widget/widget_testing.h"
#include "testing/child_process.h"
#include "testing/gpu/images.h"
#include "testing/teglo_x11_grab.h"
#include "testing/teglo_x11_window.h"

namespace zorvik::ui::rowsx11 {
namespace {

using namespace std::chrono_literals;
using teglo::image::NRGBA;
using teglo::image::Point;
using teglo::image::Rectangle;
using teglo::layout::Context;
using teglo::layout::Dimensions;
namespace widgettest = teglo::widgettest;

constexpr char kRepairText[] = "Cannot connect — re-pair this device";

bool Is(teglo::image::RGBA p, NRGBA c, int tol = 2) {
  return std::abs(p.R - c.R) <= tol && std::abs(p.G - c.G) <= tol && std::abs(p.B - c.B) <= tol;
}

class DeviceRowsX11Test : public teglo::testing::X11EglWindowTest {
 protected:
  void DrawFrame(teglo::app::FrameEvent& f) override {
    Context gtx = teglo::app::NewContext(ops_, f);
    Layout(gtx);
    f.Frame(ops_);
  }
  // The frame as the device list builds it: the rows stacked under a hover area that follows the
  // pointer, the tooltip published while the second row's mark is hovered, the tooltip layer last.
  void Layout(Context gtx) {
    tooltip_.BeginFrame();
    for (int i = 0; i < 2; ++i)
      if (clicks_[i].Update(gtx)) ++clicked_[i];
    teglo::layout::Context list = gtx;
    list.Constraints.Min = {};
    cursor_.Layout(list, [&](Context g) {
      return teglo::layout::Flex{.Axis = teglo::layout::Axis::kVertical}.Layout(
          g, {teglo::layout::Rigid([&](Context r) { return DeviceRow(th_, rows_[0], clicks_[0]).Layout(r); }),
              teglo::layout::Rigid([&](Context r) {
                DeviceRowStyle s = DeviceRow(th_, rows_[1], clicks_[1]);
                s.RepairHover = &repair_;
                return s.Layout(r);
              })});
    });
    if (repair_.Hovered()) tooltip_.Show(kRepairText, cursor_.Pos(), gtx.Now);
    shown_tooltip_ = TooltipStyle{&th_, &tooltip_, gtx.Now}.Layout(gtx).Size.X > 0;
    // What this frame shows, for the test's checks.
    hovered_[0] = clicks_[0].Hovered();
    repair_hovered_ = repair_.Hovered();
    frame_now_ = gtx.Now;
    const std::vector<widgettest::Painted> mark = widgettest::PaintsOf(ops_, ColorWarning);
    if (!mark.empty()) mark_ = mark[0].Area();
  }
  teglo::image::RGBAImage Grab() {
    auto img = teglo::testing::GrabWindow(static_cast<_XDisplay*>(view_.Display), view_.Window);
    EXPECT_TRUE(img.has_value()) << (img ? "" : img.error().Text());
    return img ? std::move(*img) : teglo::image::RGBAImage({{0, 0}, {1, 1}});
  }
  void Xdotool(std::vector<std::string> args) {
    zorvik::testing::ChildOptions o;
    o.argv = {"xdotool"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = 20s;
    const zorvik::testing::ChildResult res = zorvik::testing::RunChild(o);
    EXPECT_EQ(res.exit_code, 0) << res.err;
  }
  static std::string Golden(const std::string& name) { return std::string(ZORVIK_UI_GOLDEN_DIR) + "/" + name + ".png"; }

  Theme th_ = NewThemeMode(ThemeMode::kLight);
  DeviceRowInfo rows_[2] = {
      {.Name = "iPad Pro", .Subtitle = "Connected", .Online = true, .Latency = "12 ms", .InputMode = 3,
       .ViaUSB = true, .NeedsRepair = false},
      {.Name = "Old iPhone", .Subtitle = "Last seen 3 days ago", .Online = false, .Latency = "", .InputMode = 0,
       .ViaUSB = false, .NeedsRepair = true},
  };
  DeviceRowClick clicks_[2];
  HoverArea repair_;
  HoverArea cursor_;
  TooltipState tooltip_;
  int clicked_[2] = {0, 0};
  bool hovered_[2] = {false, false};
  bool repair_hovered_ = false;
  bool shown_tooltip_ = false;
  std::chrono::steady_clock::time_point frame_now_{};
  Rectangle mark_{};
};

TEST_F(DeviceRowsX11Test, HoverClickAndTheDelayedRepairTooltip) {
  w_.Option({teglo::app::Size(teglo::unit::Dp(360), teglo::unit::Dp(200))});
  ASSERT_TRUE(Pump([&] { return frames_ > 1 && view_.Valid(); }));
  ASSERT_FALSE(destroyed_) << destroy_err_;
  const teglo::image::RGBAImage rest = Grab();
  EXPECT_TRUE(Is(rest.At(3, 3), th_.Palette.Surface)) << "no background at rest";
  EXPECT_TRUE(teglo::gputest::CompareGolden(rest, Golden("device_rows_x11_rest")));

  // Onto the first row: the whole row, its inset included, turns BgLight.
  Xdotool({"mousemove", "180", "30"});
  ASSERT_TRUE(Pump([&] { return hovered_[0]; }));
  ASSERT_TRUE(Pump([&] { return Is(Grab().At(3, 3), th_.Palette.BgLight); }));
  EXPECT_TRUE(teglo::gputest::CompareGolden(Grab(), Golden("device_rows_x11_hovered")));

  // A click is reported once, whatever frames follow.
  Xdotool({"click", "1"});
  ASSERT_TRUE(Pump([&] { return clicked_[0] > 0; }));
  const int after = frames_;
  ASSERT_TRUE(Pump([&] { return frames_ >= after + 5; }));
  EXPECT_EQ(clicked_[0], 1);
  EXPECT_EQ(clicked_[1], 0);

  // Resting on the re-pair mark: no tooltip until the delay has passed since the first frame that
  // saw the mark hovered.
  ASSERT_FALSE(mark_.Empty());
  const Point on_mark{(mark_.Min.X + mark_.Max.X) / 2, (mark_.Min.Y + mark_.Max.Y) / 2};
  Xdotool({"mousemove", std::to_string(on_mark.X), std::to_string(on_mark.Y)});
  ASSERT_TRUE(Pump([&] { return repair_hovered_; }));
  EXPECT_FALSE(shown_tooltip_);
  const auto since = tooltip_.Since();
  EXPECT_EQ(tooltip_.Text(), kRepairText);
  EXPECT_EQ(tooltip_.Anchor(), on_mark);
  ASSERT_TRUE(Pump([&] { return shown_tooltip_; }));
  EXPECT_GE(frame_now_ - since, TooltipDelay);
  EXPECT_EQ(tooltip_.Since(), since) << "the same text keeps its delay";
  ASSERT_TRUE(Pump([&] { return Is(Grab().At(on_mark.X, on_mark.Y + 8), th_.Palette.TooltipBg, 4); }));
  EXPECT_TRUE(teglo::gputest::CompareGolden(Grab(), Golden("device_rows_x11_tooltip")));
  EXPECT_EQ(clicked_[1], 0);
}

}  // namespace
}  // namespace zorvik::ui::rowsx11
