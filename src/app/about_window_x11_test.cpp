// The About window as the program opens it, on Xvfb with the real toolkit and llvmpipe: its title,
// size and minimum; the update check it starts against a loopback HTTPS server, whose newer
// release appears in the open window; the links handed to an xdg-open stand-in first on PATH, and
// the warnings when xdg-open cannot run. Where things stand in the window comes from the same
// content laid out off-screen at the same size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/app/about_window.h"
#include "src/app/update_flow.h"
#include "src/app/window_runner.h"
#include "src/app/window_ui.h"
#include "src/base/env.h"
#include "src/config/config.h"
#include "src/ui/about.h"
#include "src/ui/about_testing.h"
#include "src/update/gated_source_testing.h"
#include "src/update/manifest_signer_testing.h"
#include "testing/https_server.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/screen_text.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "testing/window_fixture.h"
#include "testing/x11_user.h"

namespace zorvik::app {
namespace {

using namespace std::chrono_literals;
using teglo::image::Point;
using teglo::image::Rectangle;
using testing::WaitFor;
using testing::X11User;

constexpr char kVendor[] = "https://vendor.zorvik.invalid/";
constexpr char kNotes[] = "https://zorvik.invalid/notes/2.0.0";
// The build's version as the window is given it; the flow compares releases with its release part.
constexpr char kRunning[] = "1.1.0-rc1";
constexpr char kNoXdgOpen[] = "xdg-open: exec: \"xdg-open\": executable file not found in $PATH";
constexpr char kNotice[] = "Version 2.0.0 is a security update. ";
const WallTime kNow = WallTime(std::chrono::seconds(1772366400));

class AboutWindowX11Test : public testing::WindowTest {
 protected:
  AboutWindowX11Test() : WindowTest({.width = 1000, .height = 800}) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WindowTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(LoadXResources("Xft.dpi: 96\n"));

    auto m = config::Load({});
    ASSERT_TRUE(m) << m.error().Text();
    manager_ = std::move(*m);
    clock_.SetWall(kNow);
    server_ = testing::HttpTestServer::StartHttps(tmp_.path());
    client_ = update::NewHttpClient({.timeout = update::kRequestTimeout, .ca_file = server_->CaFile().string()});
    auto checker = std::make_shared<update::Checker>();
    checker->manifest_url = server_->Url("/version.json");
    checker->signature_url = server_->Url("/version.json.sig");
    checker->keys = {signer_.PublicKey()};
    checker->client = client_;
    checker->clock = &clock_;
    UpdateFlowOptions o;
    o.config = manager_.get();
    o.running_version = "1.1.0";
    gate_ = std::make_shared<update::testing::GatedSource>(checker);
    o.checker = gate_;  // the answer waits for the test
    o.notify = [](const std::string&, const std::string&) {};
    o.clock = &clock_;
    flow_ = std::make_unique<UpdateFlow>(o);

    // xdg-open: a stand-in that notes its argument, alone on PATH.
    std::filesystem::create_directories(bin_);
    old_path_ = env::Lookup("PATH");
    env::Set("PATH", bin_.string());
  }

  void TearDown() override {
    // Every loop has ended before what it reaches goes (the App, the display): a quit may leave
    // one running, as the process ends next, but the test goes on.
    runner_.CloseAndJoin();
    flow_.reset();  // its check's thread asks the runner for frames: it goes first
    old_path_ ? env::Set("PATH", *old_path_) : env::Unset("PATH");
    WindowTest::TearDown();
  }

  void StandInXdgOpen() {
    const std::filesystem::path script = bin_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (tmp_ / "opened").string() << "'\n";
    ::chmod(script.c_str(), 0755);
  }
  std::vector<std::string> Opened() {
    std::ifstream in(tmp_ / "opened");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  void Publish(std::string_view version) {
    const std::string body =
        update::testing::ManifestJson(version, clock_.WallNow(), std::string(",\"security\":true,\"notes_url\":\"") + kNotes + "\"");
    server_->Route("/version.json", {.body = body});
    server_->Route("/version.json.sig", {.body = signer_.Sign(body) + "\n"});
  }

  AboutWindowOptions Options(UpdateFlow* updates) {
    AboutWindowOptions o;
    o.version = kRunning;
    o.vendor_url = kVendor;
    o.updates = updates;
    return o;
  }

  // Where a text of the content stands at 420 × 460 with or without a notice, from the same
  // content laid out off-screen in the runner's default theme.
  static Rectangle Where(const std::string& text, bool with_update) {
    ui::abouttest::AboutRig rig(ui::AboutLicenses(), {420, 460}, ui::DefaultThemeMode);
    if (with_update) rig.update = ui::AboutUpdate{"2.0.0", true};
    rig.Frame();
    const std::optional<Rectangle> at = rig.LabelAt(text);
    EXPECT_TRUE(at.has_value()) << text;
    return at.value_or(Rectangle{});
  }

  // Waits until the window shows ink of colour c at the start of the text whose label area is
  // label (the area runs on to the end of its space, so only its first 40 × 16 pixels count).
  // A click before the frame that draws it would land on the frame before.
  bool WaitForInk(unsigned long w, const Rectangle& label, teglo::image::NRGBA c) {
    const Rectangle start{label.Min, {label.Min.X + 40, label.Min.Y + 16}};
    const teglo::image::RGBA want = teglo::image::Premultiply(c);
    return WaitFor([&] {
      auto img = user_->Grab(w);
      if (!img) return false;
      for (int64_t y = start.Min.Y; y < start.Max.Y; ++y) {
        for (int64_t x = start.Min.X; x < start.Max.X; ++x) {
          const teglo::image::RGBA p = img->At(x, y);
          if (std::abs(p.R - want.R) <= 8 && std::abs(p.G - want.G) <= 8 && std::abs(p.B - want.B) <= 8) return true;
        }
      }
      return false;
    });
  }
  // The frame without a notice: the maker's link where the notice's tail would be.
  bool WaitForNoNotice(unsigned long w) {
    return WaitForInk(w, Where(ui::kMakerName, false), ui::NewTheme().Palette.PrimaryText);
  }
  // The frame with the notice: its text where the frame without one is empty.
  bool WaitForNotice(unsigned long w) {
    return WaitForInk(w, Where(kNotice, true), ui::NewTheme().Palette.TextSecondary);
  }
  void ClickOn(unsigned long w, const Rectangle& r) {
    const Point c = ui::abouttest::Centre(r);
    user_->Click(w, static_cast<int>(c.X), static_cast<int>(c.Y));
  }

  testing::ScopedHome home_;
  testing::TempDir tmp_;
  std::filesystem::path bin_ = tmp_ / "bin";
  std::optional<std::string> old_path_;
  testing::ManualClock clock_;
  std::unique_ptr<config::Manager> manager_;
  std::unique_ptr<testing::HttpTestServer> server_;
  std::shared_ptr<update::HttpClient> client_;
  update::testing::ManifestSigner signer_;
  WindowRunner runner_;
  std::shared_ptr<update::testing::GatedSource> gate_;
  std::unique_ptr<UpdateFlow> flow_;
};

TEST_F(AboutWindowX11Test, ANewerReleaseAppearsWhileOpenAndBothLinksOpen) {
  StandInXdgOpen();
  Publish("2.0.0");
  OpenAboutWindow(runner_, Options(flow_.get()));
  const unsigned long w = user_->WaitForWindow("About Zorvik");
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(WaitFor([&] {
    auto g = user_->GeometryOf(w);
    return g && g->width == 420 && g->height == 460;
  }));
  EXPECT_EQ(user_->Hints(w), (X11User::SizeHints{420, 460, 0, 0}));
  // Drawn while the check still waits for its answer: no notice yet.
  ASSERT_TRUE(WaitForNoNotice(w));
  EXPECT_FALSE(flow_->Available().has_value());
  EXPECT_TRUE(flow_->AboutCheckRunning());
  // The version line is the build's without its pre-release part: centred, it starts where the
  // off-screen "Version 1.1.0" starts, some way right of where "Version 1.1.0-rc1" would.
  const Rectangle want = Where("Version 1.1.0", false);
  auto img = user_->Grab(w);
  ASSERT_TRUE(img);
  const std::vector<testing::Box> lines = testing::TextLines(
      *img, ui::NewTheme().Palette.TextSecondary, {0, static_cast<int>(want.Min.Y), 420, static_cast<int>(want.Min.Y) + 18});
  ASSERT_FALSE(lines.empty());
  EXPECT_NEAR(lines[0].x0, want.Min.X, 3);
  EXPECT_NEAR(lines[0].x1 - lines[0].x0, 2 * (210 - want.Min.X), 6);
  // The answer arrives and the window redraws by itself with the notice.
  gate_->Open();
  ASSERT_TRUE(WaitForNotice(w));
  ASSERT_TRUE(flow_->Available().has_value());
  EXPECT_EQ(server_->Hits("/version.json"), 1);
  ClickOn(w, Where(ui::kWhatChanged, true));
  ASSERT_TRUE(WaitFor([&] { return Opened().size() == 1; })) << "the notes link did not open";
  EXPECT_EQ(Opened()[0], kNotes);
  ClickOn(w, Where(ui::kMakerName, true));
  ASSERT_TRUE(WaitFor([&] { return Opened().size() == 2; })) << "the maker's link did not open";
  EXPECT_EQ(Opened()[1], kVendor);
}

TEST_F(AboutWindowX11Test, WithoutXdgOpenEachLinkLogsItsWarning) {
  Publish("2.0.0");
  gate_->Open();
  testing::LogCapture logs;
  OpenAboutWindow(runner_, Options(flow_.get()));
  const unsigned long w = user_->WaitForWindow("About Zorvik");
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(WaitForNotice(w));
  ClickOn(w, Where(ui::kMakerName, true));
  ASSERT_TRUE(WaitFor([&] { return logs.Find(kCompanyLinkFailed).has_value(); })) << logs.Dump();
  auto company = logs.Find(kCompanyLinkFailed);
  EXPECT_EQ(company->level, log::Level::kWarn);
  EXPECT_EQ(company->Attr("url"), kVendor);
  EXPECT_EQ(company->Attr("error"), kNoXdgOpen);
  ClickOn(w, Where(ui::kWhatChanged, true));
  ASSERT_TRUE(WaitFor([&] { return logs.Find(kNotesLinkFailed).has_value(); })) << logs.Dump();
  auto rec = logs.Find(kNotesLinkFailed);
  EXPECT_EQ(rec->level, log::Level::kWarn);
  EXPECT_EQ(rec->Attr("url"), kNotes);
  EXPECT_EQ(rec->Attr("error"), kNoXdgOpen);
}

TEST_F(AboutWindowX11Test, WithoutTheFlowNoCheckAndARecentCheckAsksNothing) {
  StandInXdgOpen();
  Publish("2.0.0");
  gate_->Open();
  OpenAboutWindow(runner_, Options(nullptr));
  unsigned long w = user_->WaitForWindow("About Zorvik");
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(WaitForNoNotice(w));
  // A click where the notice's text would stand, and one on the maker's link after it: the second
  // opens once the first has been handled, so nothing opened before it means the first did nothing.
  ClickOn(w, Where(kNotice, true));
  ClickOn(w, Where(ui::kMakerName, false));
  ASSERT_TRUE(WaitFor([&] { return Opened().size() == 1; }));
  EXPECT_EQ(Opened(), std::vector<std::string>{kVendor});
  EXPECT_EQ(server_->Hits("/version.json"), 0);
  user_->Close(w);
  ASSERT_TRUE(user_->WaitForNoWindow("About Zorvik"));
  // Gone from the display is not yet gone from the runner: until the window's loop has ended,
  // opening the kind again only raises the closing window.
  ASSERT_TRUE(WaitFor([&] { return !runner_.Registry().IsOpen(ui::WindowKind::kAbout); }));

  // A check a minute ago: opening with the flow asks nothing either.
  ASSERT_TRUE(manager_->SetLastUpdateCheck(Timestamp::Utc(kNow - 1min)));
  OpenAboutWindow(runner_, Options(flow_.get()));
  w = user_->WaitForWindow("About Zorvik");
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(WaitForNoNotice(w));  // built, so its check has started
  ASSERT_TRUE(WaitFor([&] { return !flow_->AboutCheckRunning(); }));
  EXPECT_EQ(server_->Hits("/version.json"), 0);
}

}  // namespace
}  // namespace zorvik::app
