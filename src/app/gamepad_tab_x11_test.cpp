// The Gamepad tab of the Input Testing window as the program runs it, on Xvfb with the real
// toolkit: a real application object whose device server listens on loopback, a device played by
// the device simulator in gamepad mode, and the game-controller monitor over a directory of FIFO
// joystick nodes (which answer no joystick request: a stand-in gives the counts). What the window
// shows is read back from the X server's pixels.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "src/app/app.h"
#include "src/app/desktop_services.h"
#include "src/app/gamepad_tab_pixels_testing.h"
#include "src/app/main_window.h"
#include "src/app/server_control.h"
#include "src/app/window_runner.h"
#include "src/app/window_ui.h"
#include "src/config/config.h"
#include "src/gamepadmon/gamepadmon.h"
#include "src/server/server.h"
#include "src/ui/gamepad_art.h"
#include "src/ui/theme.h"
#include "testing/device_sim/device_sim.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "testing/window_fixture.h"
#include "testing/x11_user.h"

namespace zorvik::app::gamepadtabx11test {
namespace {

namespace tapp = teglo::app;
namespace wire = device_sim::wire;
using namespace std::chrono_literals;
using teglo::image::NRGBA;
using testing::WaitFor;
using testing::X11User;
namespace gp = gamepad_pixels;
using gp::ArtPlace;
using gp::PartIs;
using teglo::image::RGBAImage;

constexpr const char* kTitle = "Input Testing";
// The joystick requests a FIFO cannot answer: counts only, no name and no maps, so the program
// names the axes and buttons itself.
class CountsOnly final : public gamepadmon::JoystickQueries {
 public:
  Result<std::array<char, 128>> Name(int) override { return Fail("ENOTTY"); }
  Result<uint8_t> Axes(int) override { return 3; }
  Result<uint8_t> Buttons(int) override { return 4; }
  Result<std::array<uint8_t, 64>> AxisMap(int) override { return Fail("ENOTTY"); }
  Result<std::array<uint16_t, 512>> ButtonMap(int) override { return Fail("ENOTTY"); }
};

// Joystick nodes as FIFOs, each with a write end the test keeps, so the monitor's reader blocks
// until the test sends an event.
class Pads {
 public:
  ~Pads() {
    for (auto& [name, fd] : writers_) ::close(fd);
  }
  std::string dir() const { return dir_.path().string(); }
  void Plug(const std::string& name) {
    const auto p = dir_.path() / name;
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    writers_[name] = fd;
  }
  void Unplug(const std::string& name) {
    std::filesystem::remove(dir_.path() / name);
    ::close(writers_.at(name));
    writers_.erase(name);
  }
  // One js_event: time, value, type (1 button, 2 axis), number.
  void Send(const std::string& name, uint8_t type, uint8_t number, int16_t value) {
    unsigned char ev[8] = {0,
                           0,
                           0,
                           0,
                           static_cast<unsigned char>(value & 0xff),
                           static_cast<unsigned char>((value >> 8) & 0xff),
                           type,
                           number};
    ASSERT_EQ(::write(writers_.at(name), ev, sizeof ev), 8);
  }

 private:
  testing::TempDir dir_;
  std::map<std::string, int> writers_;
};

class GamepadTabX11Test : public testing::InputTestingWindowTest {
 protected:
  // The monitor of the program over the FIFO directory, scanning often so a node shows soon.
  void MoreDeps(AppDeps& deps) override {
    deps.new_gamepad_monitor = [this](std::string, Duration, gamepadmon::Callbacks cb) {
      return std::make_unique<gamepadmon::Monitor>(pads_.dir(), 20ms, std::move(cb),
                                                   std::make_shared<CountsOnly>());
    };
  }

  std::unique_ptr<device_sim::DeviceSim> ConnectGamepadSim(const std::string& addr) {
    return ConnectInMode(2, addr);
  }

  unsigned long Open() {
    actions_.testing();
    const unsigned long w = WaitForShown(ui::WindowKind::kTesting);
    if (w == 0) return 0;
    user_->MoveWindow(w, 0, 0);
    EXPECT_TRUE(WaitFor([&] {
      auto img = Grab(w);
      return img.has_value();
    }));
    return w;
  }
  std::optional<RGBAImage> Grab(unsigned long w) {
    auto img = user_->Grab(w);
    if (!img || img->Bounds().Dx() < gp::kWidth || img->Bounds().Dy() < gp::kHeight) return std::nullopt;
    return std::move(*img);
  }
  bool ShowsController(const RGBAImage& img) { return gp::ShowsController(img, th_); }
  bool ShowsEmptyMessage(const RGBAImage& img) { return gp::ShowsEmptyMessage(img, th_); }

  const ui::Theme th_ = ui::NewTheme();
  Pads pads_;
};

TEST_F(GamepadTabX11Test, ADeviceInGamepadModeLightsThePictureAndStaysAfterItLeaves) {
  auto sim = ConnectGamepadSim("127.0.7.1");
  ASSERT_TRUE(sim);
  const unsigned long w = Open();
  ASSERT_NE(w, 0u);
  // Opened on the Gamepad tab: nothing is listed before the device's first gamepad event.
  std::optional<RGBAImage> img;
  ASSERT_TRUE(WaitFor([&] {
    img = Grab(w);
    return img && ShowsEmptyMessage(*img);
  })) << "not on an empty Gamepad tab";

  ASSERT_TRUE(sim->Send(wire::GamepadBtn(0, 1)));  // A
  std::optional<ArtPlace> art;
  ASSERT_TRUE(WaitFor([&] {
    img = Grab(w);
    return img && ShowsController(*img) && (art = gp::FindArt(*img, th_)).has_value();
  })) << "the device is not listed";
  const auto snap = app_->Ui().GamepadTest().Snapshot();
  ASSERT_EQ(snap.Controllers.size(), 1u);
  const std::string name = cfg_->GetDevice(sim->device().id)->name;
  EXPECT_EQ(snap.Controllers[0].Name, name);
  // The name on the button: its ink as wide as the shaper writes it, less the side bearings and the
  // anti-aliased edges.
  const auto ink = gp::ButtonLabelInk(*img, th_);
  ASSERT_TRUE(ink.has_value());
  EXPECT_NEAR(ink->second - ink->first, gp::ButtonTextWidth(th_, name), 8);
  const NRGBA on = th_.Palette.Primary;
  const NRGBA rest = th_.Palette.Surface;  // a part's fill at rest
  EXPECT_TRUE(PartIs(*img, *art, gp::kA, on)) << "A";
  EXPECT_TRUE(PartIs(*img, *art, gp::kY, rest)) << "Y";
  EXPECT_EQ(gp::BarFill(*img, th_, *art, 0, gp::kWidth), 0) << "a bar is filled";

  // The device's button 2 is Y; its left stick's X axis moves the left cap right and fills the
  // right half of the first bar.
  ASSERT_TRUE(sim->Send(wire::GamepadBtn(2, 1)));
  ASSERT_TRUE(sim->Send(wire::GamepadAxis(0, 32767)));
  const auto [lx, ly] = gp::kLeftStick;
  ASSERT_TRUE(WaitFor([&] {
    img = Grab(w);
    return img && PartIs(*img, *art, gp::kY, on) && PartIs(*img, *art, {lx + 21.5, ly}, rest);
  })) << "Y is not lit or the left cap did not move";
  EXPECT_TRUE(PartIs(*img, *art, {lx - 15.5, ly}, ui::GamepadArtPalette(th_).Well));
  EXPECT_GT(gp::BarFill(*img, th_, *art, gp::kWidth / 2, gp::kWidth), 100);
  EXPECT_EQ(gp::BarFill(*img, th_, *art, 0, gp::kWidth / 2 - 10), 0);

  // A release darkens A again.
  ASSERT_TRUE(sim->Send(wire::GamepadBtn(0, 0)));
  ASSERT_TRUE(WaitFor([&] {
    img = Grab(w);
    return img && PartIs(*img, *art, gp::kA, rest);
  })) << "A stayed lit";

  // Gone from the server, the device stays listed with its last values.
  sim->CloseDtls();
  const std::string id = sim->device().id;
  ASSERT_TRUE(WaitFor([&] {
    auto d = app_->Control().Server()->Device(id);
    return !d || !d->connected;
  }));
  runner_.InvalidateTesting();
  ASSERT_TRUE(WaitFor([&] {
    img = Grab(w);
    return img && ShowsController(*img);
  }));
  EXPECT_TRUE(PartIs(*img, *art, gp::kY, on));
  EXPECT_GT(gp::BarFill(*img, th_, *art, gp::kWidth / 2, gp::kWidth), 100);
  EXPECT_EQ(app_->Ui().GamepadTest().Snapshot().Controllers.size(), 1u);
}

TEST_F(GamepadTabX11Test, LocalControllersComeAndGoUnderGenericNames) {
  app_->Desktop().StartGamepadMonitor(app_->MonitorCallbacks());
  const unsigned long w = Open();
  ASSERT_NE(w, 0u);
  // No device is connected: the window opens on Mouse; the Gamepad tab is the third.
  user_->Click(w, 8 + (gp::kWidth - 16) * 5 / 8, 20);
  std::optional<RGBAImage> img;
  ASSERT_TRUE(WaitFor([&] {
    img = Grab(w);
    return img && ShowsEmptyMessage(*img);
  })) << "not on an empty Gamepad tab";

  // A node appears: listed and selected under the names the program gives it.
  pads_.Plug("js0");
  const std::string js0 = pads_.dir() + "/js0";
  std::optional<ArtPlace> art;
  ASSERT_TRUE(WaitFor([&] {
    img = Grab(w);
    return img && ShowsController(*img) && (art = gp::FindArt(*img, th_)).has_value();
  })) << "the node is not listed";
  auto snap = app_->Ui().GamepadTest().Snapshot();
  ASSERT_EQ(snap.Controllers.size(), 1u);
  EXPECT_EQ(snap.SelectedID, js0);
  const auto ink = gp::ButtonLabelInk(*img, th_);
  ASSERT_TRUE(ink.has_value());
  EXPECT_NEAR(ink->second - ink->first, gp::ButtonTextWidth(th_, snap.Controllers[0].Name), 8);
  EXPECT_EQ(*snap.Controllers[0].AxisNames, (std::vector<std::string>{"Axis 0", "Axis 1", "Axis 2"}));
  EXPECT_EQ(*snap.Controllers[0].ButtonNames,
            (std::vector<std::string>{"Button 0", "Button 1", "Button 2", "Button 3"}));

  // Its events fill the bars but light nothing: generic names map onto no part.
  ASSERT_NO_FATAL_FAILURE(pads_.Send("js0", 2, 1, -32768));
  ASSERT_NO_FATAL_FAILURE(pads_.Send("js0", 1, 0, 1));
  ASSERT_TRUE(WaitFor([&] {
    img = Grab(w);
    return img && gp::BarFill(*img, th_, *art, 0, gp::kWidth / 2) > 100;
  })) << "the axis did not fill its bar";
  EXPECT_TRUE(PartIs(*img, *art, gp::kA, th_.Palette.Surface)) << "a generic button lit A";

  // A second node is listed after it; removing the selected one selects the second; removing
  // that one too leaves the empty message.
  pads_.Plug("js1");
  ASSERT_TRUE(WaitFor([&] { return app_->Ui().GamepadTest().Snapshot().Controllers.size() == 2; }));
  EXPECT_EQ(app_->Ui().GamepadTest().Snapshot().SelectedID, js0);
  pads_.Unplug("js0");
  ASSERT_TRUE(WaitFor([&] {
    snap = app_->Ui().GamepadTest().Snapshot();
    return snap.Controllers.size() == 1 && snap.SelectedID == pads_.dir() + "/js1";
  }));
  ASSERT_TRUE(WaitFor([&] {
    img = Grab(w);
    // js1 has sent nothing: its bars are empty.
    return img && ShowsController(*img) && gp::BarFill(*img, th_, *art, 0, gp::kWidth) == 0;
  })) << "the window still shows the removed controller's values";
  pads_.Unplug("js1");
  ASSERT_TRUE(WaitFor([&] {
    img = Grab(w);
    return img && ShowsEmptyMessage(*img);
  })) << "the last removal did not empty the tab";
}

}  // namespace
}  // namespace zorvik::app::gamepadtabx11test
