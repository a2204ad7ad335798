// The QR code window end to end on Xvfb: a real toolkit window on the X11 driver, drawn with EGL on
// llvmpipe, run the way the application runs it (Update, close on Done, then the content from a
// holder that another pairing may replace). What the X server shows is grabbed and read back by
// zbarimg; xdotool clicks Done.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/base/base64.h"
#include "src/ui/qrcode/qrcode.h"
#include "src/ui/qrcode/window.h"
#include "src/ui/theme.h"
#include "teglo/app/window.h"
#include "testing/child_process.h"
#include "testing/device_sim/pairing_payload.h"
#include "testing/qr_decode.h"
#include "testing/teglo_x11_grab.h"
#include "testing/teglo_x11_window.h"

// Last: Xlib defines None, Status and Bool, which the headers above use as names.
// clang-format off
#include <X11/Xlib.h>
#undef None
#undef Status
#undef Bool
// clang-format on

namespace zorvik::ui::qrcode {
namespace {

namespace app = teglo::app;
namespace layout = teglo::layout;

std::string Tool(const std::vector<std::string>& argv) {
  testing::ChildOptions o;
  o.argv = argv;
  o.timeout = std::chrono::seconds(20);
  testing::ChildResult r = testing::RunChild(o);
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  return r.out;
}

// A pairing as the application makes one: a new identifier, a new key pair and a new token.
struct Pairing {
  std::string device_id;
  std::string public_key;
  std::string payload;
};

Pairing NewPairing(std::string_view name) {
  Pairing p;
  auto id = GenerateDeviceID();
  auto kp = GenerateEd25519KeyPair();
  auto server = GenerateEd25519KeyPair();
  std::vector<uint8_t> token(32);
  EXPECT_TRUE(id && kp && server && crypto::RandomBytes(token));
  p.device_id = *id;
  p.public_key = kp->public_key;
  auto payload = BuildPayloadV4("c2VydmVyLWlkLTE2Ynl0ZQ", name, *id, kp->seed.view(), server->public_key,
                                "127.0.0.1:4444", std::vector{Base64UrlEncode(token)});
  EXPECT_TRUE(payload.has_value());
  p.payload = std::string(payload->view());
  return p;
}

class QRCodeWindowX11Test : public teglo::testing::X11EglWindowTest {
 protected:
  // A screen that holds the whole window: X gives no picture of a window partly off screen.
  QRCodeWindowX11Test() : X11EglWindowTest({.width = 800, .height = 600}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(X11EglWindowTest::SetUp());
    dpy_ = XOpenDisplay(display_.server->display().c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    X11EglWindowTest::TearDown();
  }

  // What another pairing changes while the window is open, as the application's holder does.
  void Hold(std::string name, const std::string& payload) {
    auto img = GenerateQR(payload, 400);
    ASSERT_TRUE(img.has_value()) << img.error().Text();
    std::lock_guard lock(mu_);
    data_ = {std::move(name), *img};
  }
  QRCodeData Held() {
    std::lock_guard lock(mu_);
    return data_;
  }

  void DrawFrame(app::FrameEvent& f) override {
    layout::Context gtx = app::NewContext(ops_, f);
    state_.Update(gtx);
    if (state_.Done()) w_.Perform(teglo::io::system::Action::kClose);
    QRCodeData data = Held();
    drawn_.push_back(data.DeviceName);
    QRCodeStyle{&theme_, &state_, std::move(data)}.Layout(gtx);
    f.Frame(ops_);
    size_ = f.Size;
  }
  // The window's X id once the driver has reported it; 0 before.
  unsigned long Xid() const { return static_cast<unsigned long>(view_.Window); }
  // The text of the QR code the X server shows in the window, once it reads as want.
  bool Shows(const std::string& want) {
    return Pump([&] {
      if (Xid() == 0) return false;
      auto img = teglo::testing::GrabWindow(dpy_, Xid());
      if (!img) {
        last_read_ = img.error().Text();
        return false;
      }
      auto text = testing::DecodeQR(*img);
      last_read_ = text ? *text : text.error().Text();
      return text && *text == want;
    });
  }

  std::string Describe() const {
    return "frames " + std::to_string(drawn_.size()) + ", window " + std::to_string(Xid()) +
           ", read: " + last_read_ + (destroyed_ ? ", destroyed: " + destroy_err_ : "");
  }

  Display* dpy_ = nullptr;
  Theme theme_ = NewThemeMode(ThemeMode::kLight);
  QRCodeState state_;
  std::mutex mu_;
  QRCodeData data_;
  std::vector<std::string> drawn_;  // the name each frame drew
  teglo::image::Point size_{};
  std::string last_read_;
};

TEST_F(QRCodeWindowX11Test, ShowsTheCodeFollowsANewPairingAndClosesOnDone) {
  const Pairing first = NewPairing("Desk");
  Hold("Anna's iPhone", first.payload);
  w_.Option({app::Title("Scan from Zorvik App"), app::Size(teglo::unit::Dp(340), teglo::unit::Dp(500)),
             app::MinSize(teglo::unit::Dp(340), teglo::unit::Dp(500))});
  ASSERT_TRUE(Shows(first.payload)) << Describe();
  EXPECT_EQ(size_, (teglo::image::Point{340, 500}));
  EXPECT_NE(Tool({"xprop", "-display", display_.server->display(), "-id", std::to_string(Xid()), "WM_NAME"})
                .find("\"Scan from Zorvik App\""),
            std::string::npos);
  // What the camera reads pairs the device whose public key the server keeps.
  auto read = device_sim::ReadPairingPayload(first.payload);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->device.PublicKeyText(), first.public_key);
  EXPECT_EQ(read->device.id, first.device_id);

  // A second pairing while the window is open: the very next frame draws it.
  const Pairing second = NewPairing("Desk");
  Hold("Ben's iPad", second.payload);
  const size_t before = drawn_.size();
  w_.Invalidate();
  ASSERT_TRUE(Pump([&] { return drawn_.size() > before; }));
  EXPECT_EQ(drawn_[before], "Ben's iPad");
  ASSERT_TRUE(Shows(second.payload)) << Describe();
  EXPECT_FALSE(state_.Done());

  // Done, clicked in the middle of the button at the bottom of the content.
  Tool({"xdotool", "mousemove", "--window", std::to_string(Xid()), "170", std::to_string(500 - 28 - 15),
        "click", "1"});
  ASSERT_TRUE(Pump([&] { return destroyed_; }));
  EXPECT_TRUE(state_.Done());
  EXPECT_EQ(destroy_err_, "");
}

}  // namespace
}  // namespace zorvik::ui::qrcode
