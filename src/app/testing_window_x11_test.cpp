// The Input Testing window as the program opens it, on Xvfb with the real toolkit: the main
// window's Testing action over a real application object whose device server listens on
// loopback, devices played by the device simulator. What the window shows is read back from the
// X server's pixels; pointer input comes through XTest. Frames take their time from a manual
// clock, so a trail drawn from real motion does not fade before it is read.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/app/app.h"
#include "src/app/main_window.h"
#include "src/app/server_control.h"
#include "src/app/window_runner.h"
#include "src/app/window_ui.h"
#include "src/config/config.h"
#include "src/server/server.h"
#include "src/ui/keys_tab.h"
#include "src/ui/theme.h"
#include "teglo/app/clock.h"
#include "testing/device_sim/device_sim.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "testing/window_fixture.h"
#include "testing/x11_user.h"

namespace zorvik::app {
namespace {

namespace tapp = teglo::app;
namespace wire = device_sim::wire;
using namespace std::chrono_literals;
using teglo::image::NRGBA;
using testing::WaitFor;
using testing::X11User;

// How long a window may take to show what a step changed, on a machine busy with other builds.
constexpr std::chrono::seconds kPatience{15};

constexpr const char* kTitle = "Input Testing";
constexpr int kWidth = 780;
constexpr int kHeight = 660;

// The window's pixels are opaque: the premultiplied value is the colour.
NRGBA At(const teglo::image::RGBAImage& img, int x, int y) {
  const teglo::image::RGBA c = img.At(x, y);
  return {c.R, c.G, c.B, c.A};
}

// Whether any pixel of the rectangle satisfies pred.
bool AnyPixel(const teglo::image::RGBAImage& img, int x0, int y0, int x1, int y1,
              const std::function<bool(NRGBA)>& pred) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      if (pred(At(img, x, y))) return true;
    }
  }
  return false;
}

bool Near(NRGBA a, NRGBA b) {
  const auto d = [](uint8_t p, uint8_t q) { return std::abs(static_cast<int>(p) - static_cast<int>(q)); };
  return d(a.R, b.R) <= 3 && d(a.G, b.G) <= 3 && d(a.B, b.B) <= 3;
}

class TestingWindowX11Test : public testing::InputTestingWindowTest {
 protected:
  std::unique_ptr<device_sim::DeviceSim> ConnectSim(uint8_t mode) {
    return ConnectInMode(mode, "127.0.7." + std::to_string(++sims_), kPatience);
  }

  // Opens the window through the main window's action (the last one closed); its X id once it
  // has drawn.
  unsigned long Open() {
    actions_.testing();
    const unsigned long w = WaitForShown(ui::WindowKind::kTesting, ++opens_);
    if (w == 0) return 0;
    user_->MoveWindow(w, 0, 0);
    // The first frame has come once the tab bar shows.
    EXPECT_TRUE(WaitFor([&] { return ActiveTab(w).has_value(); }, kPatience));
    return w;
  }
  void Close(unsigned long w) {
    user_->Close(w);
    ASSERT_TRUE(user_->WaitForNoWindow(kTitle));
    ASSERT_TRUE(WaitFor([&] { return !runner_.Registry().IsOpen(ui::WindowKind::kTesting); }, kPatience));
  }

  std::optional<teglo::image::RGBAImage> Grab(unsigned long w) {
    auto img = user_->Grab(w);
    if (!img) return std::nullopt;
    return std::move(*img);
  }
  // The tab whose indicator (a Primary bar under its caption) is drawn; none before a frame.
  std::optional<int> ActiveTab(unsigned long w) {
    auto img = Grab(w);
    if (!img || img->Bounds().Dx() < kWidth) return std::nullopt;
    std::optional<int> found;
    for (int i = 0; i < 4; ++i) {
      const int x = 8 + (kWidth - 16) * (2 * i + 1) / 8;
      if (AnyPixel(*img, x, 20, x + 1, 60, [&](NRGBA p) { return Near(p, th_.Palette.Primary); })) {
        if (found) return std::nullopt;
        found = i;
      }
    }
    return found;
  }

  const ui::Theme th_ = ui::NewTheme();
  int sims_ = 0;
  int opens_ = 0;  // windows Open has opened
};

TEST_F(TestingWindowX11Test, OpensOnceAtItsSizeOnMouseWhereMotionLeavesATrail) {
  const unsigned long w = Open();
  ASSERT_NE(w, 0u);
  EXPECT_EQ(user_->Hints(w), (X11User::SizeHints{kWidth, kHeight, kWidth, kHeight}));
  EXPECT_EQ(ActiveTab(w), 0);
  // A second pick raises the window instead of opening another.
  actions_.testing();
  EXPECT_EQ(user_->FindAll(kTitle).size(), 1u);

  const auto rainbow = [](NRGBA p) {
    return (p.R > 200 && p.B < 60) || (p.G > 200 && p.R < 60 && p.B < 120);
  };
  auto before = Grab(w);
  ASSERT_TRUE(before);
  EXPECT_FALSE(AnyPixel(*before, 0, 300, kWidth, kHeight, rainbow));
  for (int i = 0; i <= 20; ++i) user_->Move(w, 150 + 20 * i, 560 - 5 * i);
  ASSERT_TRUE(WaitFor(
      [&] {
        auto img = Grab(w);
        return img && AnyPixel(*img, 0, 300, kWidth, kHeight, rainbow);
      },
      kPatience))
      << "no trail over the canvas";
  Close(w);
}

TEST_F(TestingWindowX11Test, OpensOnTheTabOfTheOnlyConnectedDevice) {
  auto a = ConnectSim(3);
  ASSERT_TRUE(a);
  unsigned long w = Open();
  ASSERT_NE(w, 0u);
  EXPECT_EQ(ActiveTab(w), 3) << "pencil";
  // The dotted canvas below the band: Separator dots 20 px apart on a Surface row.
  auto img = Grab(w);
  ASSERT_TRUE(img);
  int dot_row = -1;
  for (int y = 300; y < kHeight && dot_row < 0; ++y) {
    if (Near(At(*img, 400, y), th_.Palette.Separator) && Near(At(*img, 410, y), th_.Palette.Surface))
      dot_row = y;
  }
  ASSERT_GE(dot_row, 0) << "no dot in the canvas";
  int dots = 0;
  for (int x = 20; x < kWidth - 20; x += 20)
    dots += Near(At(*img, x, dot_row), th_.Palette.Separator) ? 1 : 0;
  EXPECT_GE(dots, 30);
  // A mouse over the canvas is no pen: no trail and no updates.
  for (int i = 0; i <= 10; ++i) user_->Move(w, 200 + 30 * i, 450);
  user_->Click(w, 500, 450);
  // The window takes X events in order: once a later click on the Keys tab shows, the motion over
  // the canvas has been handled.
  user_->Click(w, 8 + (kWidth - 16) * 3 / 8, 20);
  ASSERT_TRUE(WaitFor([&] { return ActiveTab(w) == 1; }, kPatience));
  const ui::PencilSnapshot pen = app_->Ui().PencilTest().Snapshot();
  EXPECT_FALSE(pen.InRange);
  EXPECT_TRUE(pen.Trail.empty());
  EXPECT_TRUE(pen.GraphSamples.empty());
  EXPECT_EQ(app_->Ui().PencilTest().CumulativeUPS(), 0);
  Close(w);

  ASSERT_TRUE(a->Send(wire::ModeSwitch(2)));
  ASSERT_TRUE(WaitFor(
      [&] {
        auto s = app_->Control().Server()->Device(a->device().id);
        return s && s->input_mode == protocol::InputMode{2};
      },
      kPatience));
  w = Open();
  ASSERT_NE(w, 0u);
  EXPECT_EQ(ActiveTab(w), 2) << "gamepad";
  Close(w);

  auto b = ConnectSim(2);
  ASSERT_TRUE(b);
  w = Open();
  ASSERT_NE(w, 0u);
  EXPECT_EQ(ActiveTab(w), 0) << "two devices: mouse";
  Close(w);
}

TEST_F(TestingWindowX11Test, DeviceKeysShowAsPillsAndLogRowsAlsoWhileClosed) {
  auto sim = ConnectSim(0);
  ASSERT_TRUE(sim);
  unsigned long w = Open();
  ASSERT_NE(w, 0u);
  ASSERT_EQ(ActiveTab(w), 0);
  user_->Click(w, 8 + (kWidth - 16) * 3 / 8, 20);
  ASSERT_TRUE(WaitFor([&] { return ActiveTab(w) == 1; }, kPatience));

  const ui::KeysTabColors colors = ui::KeysColorsFor(th_);
  const auto pill_text = [&](NRGBA p) { return Near(p, colors.KeyText); };
  const auto press_arrow = [&](NRGBA p) { return Near(p, colors.ArrowPress); };
  const auto release_arrow = [&](NRGBA p) { return Near(p, colors.ArrowRelease); };
  auto img = Grab(w);
  ASSERT_TRUE(img);
  EXPECT_FALSE(AnyPixel(*img, 0, 40, kWidth, 115, pill_text));
  EXPECT_FALSE(AnyPixel(*img, 0, 115, 60, 600, press_arrow));

  // A press: its pill in the strip and a press row at the top of the log.
  ASSERT_TRUE(sim->Send(wire::Key(30, 1)));
  ASSERT_TRUE(WaitFor(
      [&] {
        auto i = Grab(w);
        return i && AnyPixel(*i, 0, 40, kWidth, 115, pill_text) && AnyPixel(*i, 0, 115, 60, 145, press_arrow);
      },
      kPatience))
      << "no pill and press row";
  // The release: a release row on top.
  ASSERT_TRUE(sim->Send(wire::Key(30, 0)));
  ASSERT_TRUE(WaitFor(
      [&] {
        auto i = Grab(w);
        return i && AnyPixel(*i, 0, 115, 60, 145, release_arrow) &&
               AnyPixel(*i, 0, 140, 60, 170, press_arrow);
      },
      kPatience))
      << "no release row above the press row";
  Close(w);

  // Keys sent while the window is closed are in the log when it opens again.
  ASSERT_TRUE(sim->Send(wire::Key(48, 1)));
  ASSERT_TRUE(sim->Send(wire::Key(48, 0)));
  ASSERT_TRUE(WaitFor([&] { return app_->Ui().KeysTest().Snapshot().TotalEvents == 4; }, kPatience));
  w = Open();
  ASSERT_NE(w, 0u);
  user_->Click(w, 8 + (kWidth - 16) * 3 / 8, 20);
  ASSERT_TRUE(WaitFor(
      [&] {
        auto i = Grab(w);
        // Four rows: release, press, release, press from the top.
        return i && AnyPixel(*i, 0, 115, 60, 145, release_arrow) &&
               AnyPixel(*i, 0, 184, 60, 212, press_arrow) && !AnyPixel(*i, 0, 212, 60, 600, press_arrow) &&
               !AnyPixel(*i, 0, 212, 60, 600, release_arrow);
      },
      kPatience))
      << "the closed window's keys are not in the log";
  Close(w);
}

}  // namespace
}  // namespace zorvik::app
