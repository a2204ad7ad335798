// The text-injection consent window on Xvfb over an App with a real configuration: text the
// layout cannot type goes to the process's text routes, whose probe finds IBus and no other route
// and whose IBus engine is a recorder; the App's consent gate opens the window through the hook the
// program fills.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/app/app.h"
#include "src/app/settings_window.h"
#include "src/app/text_injection.h"
#include "src/app/window_places_testing.h"
#include "src/app/window_runner.h"
#include "src/app/window_ui.h"
#include "src/config/config.h"
#include "src/input/textroute/textroute.h"
#include "src/ui/text_injection_consent.h"
#include "src/ui/theme.h"
#include "teglo/widget/widget_testing.h"
#include "testing/log_capture.h"
#include "testing/teglo_frame_harness.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "testing/window_fixture.h"
#include "testing/x11_user.h"

namespace zorvik::app {
namespace {

namespace tapp = teglo::app;
namespace textroute = input::textroute;
using teglo::image::Rectangle;
using testing::WaitFor;
using testing::X11User;
using namespace std::chrono_literals;
using placestest::ConsentButtons;
using placestest::FindConsentButtons;

constexpr char kEmoji[] = "\xF0\x9F\x98\x80";

// The IBus engine the routes open once consent is given: it keeps what it was asked to commit.
class RecordingEngine final : public textroute::IBusEngine {
 public:
  explicit RecordingEngine(std::shared_ptr<std::vector<std::string>> commits)
      : commits_(std::move(commits)) {}
  Result<void> Commit(std::string_view text) override {
    commits_->emplace_back(text);
    return {};
  }
  Result<void> Close() override { return {}; }

 private:
  std::shared_ptr<std::vector<std::string>> commits_;
};

class ConsentX11Test : public testing::AppWindowTest {
 protected:
  ConsentX11Test() : AppWindowTest({.width = 1000, .height = 800}) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AppWindowTest::SetUp());
    textroute::Options o;
    o.probe = [] { return textroute::Capabilities{.x11 = true, .ibus = true}; };
    // No typing helper exists: the input method is the only route.
    o.look_path = [](std::string_view name) -> Result<std::string> {
      return std::unexpected(Error("no " + std::string(name)));
    };
    o.open_ibus = [c = commits_]() -> Result<std::shared_ptr<textroute::IBusEngine>> {
      return std::make_shared<RecordingEngine>(c);
    };
    routes_ = std::make_shared<textroute::Routes>(std::move(o));
    AppDeps deps;
    deps.text_routes = routes_;
    deps.redraw_windows = [this] { runner_.InvalidateAll(); };
    deps.show_consent = [this](textroute::Change c) { window_ui_.ShowTextInjectionConsent(c); };
    ASSERT_NO_FATAL_FAILURE(StartApp(std::move(deps)));
    app_->Desktop().SetUpTextInjection();  // installs the consent gate
  }

  void TearDown() override {
    AppWindowTest::TearDown();  // the text routes' gate waits for its consent task as the App goes
    routes_.reset();
  }

  // Waits for the consent window's first frame (the Allow button's fill by its left end): a click
  // before it would land on nothing.
  bool Drawn(unsigned long w, const ConsentButtons& b) {
    const teglo::image::NRGBA primary = app_->Ui().Theme().Palette.Primary;
    const int x = static_cast<int>(b.allow.Min.X + 4),
              y = static_cast<int>(b.allow.Min.Y + b.allow.Max.Y) / 2;
    return WaitFor([&] { return Shows(w, x, y, primary); });
  }
  // Text the layout cannot type, as a device's reading thread hands it over.
  Result<void> Type() { return routes_->Type(kEmoji); }

  std::shared_ptr<std::vector<std::string>> commits_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<textroute::Routes> routes_;
};

TEST_F(ConsentX11Test, OpensOnceAndAllowIsStoredTickedAndTypes) {
  testing::LogCapture logs(log::Level::kInfo);
  const ConsentButtons buttons = FindConsentButtons();
  EXPECT_FALSE(Type());
  const unsigned long w = user_->WaitForWindow("Zorvik");
  ASSERT_NE(w, 0u) << logs.Dump();
  const auto height = ui::TextInjectionConsentHeight(ui::TextInjectionChange::kRegisterInputMethod);
  ASSERT_TRUE(WaitFor([&] {
    auto g = user_->GeometryOf(w);
    return g && g->width == 420 && g->height == height;
  }));
  EXPECT_EQ(user_->Hints(w).min_height, height);
  ASSERT_TRUE(Drawn(w, buttons));
  // More texts while the window is open fail too, and ask nothing more.
  EXPECT_FALSE(Type());
  EXPECT_FALSE(Type());
  EXPECT_FALSE(WaitFor([&] { return user_->FindAll("Zorvik").size() > 1; }, 300ms));
  EXPECT_EQ(logs.Count("text injection needs permission, asking the user"), 1u);
  EXPECT_EQ(Stored().text_injection, std::nullopt);

  ClickAt(w, buttons.allow);
  ASSERT_TRUE(user_->WaitForNoWindow("Zorvik"));
  EXPECT_EQ(Stored().text_injection, std::optional<bool>(true));
  EXPECT_TRUE(SettingsDataNow(*app_).TextInjection);
  EXPECT_EQ(logs.Count("text injection permission answered"), 1u);
  auto typed = Type();
  EXPECT_TRUE(typed) << typed.error().Text();
  EXPECT_EQ(*commits_, std::vector<std::string>{kEmoji});
}

TEST_F(ConsentX11Test, NotNowIsStoredAndLaterTextsFailWithoutAsking) {
  testing::LogCapture logs(log::Level::kInfo);
  const ConsentButtons buttons = FindConsentButtons();
  EXPECT_FALSE(Type());
  const unsigned long w = user_->WaitForWindow("Zorvik");
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(Drawn(w, buttons));
  ClickAt(w, buttons.not_now);
  ASSERT_TRUE(user_->WaitForNoWindow("Zorvik"));
  EXPECT_EQ(Stored().text_injection, std::optional<bool>(false));
  EXPECT_FALSE(Type());
  EXPECT_FALSE(user_->WaitForWindow("Zorvik", 300ms));
  EXPECT_EQ(logs.Count("text injection needs permission, asking the user"), 1u);
  EXPECT_TRUE(commits_->empty());
}

TEST_F(ConsentX11Test, ClosingWithoutAnAnswerStoresNothingAndTheNextTextAsksAgain) {
  testing::LogCapture logs(log::Level::kInfo);
  EXPECT_FALSE(Type());
  const unsigned long w = user_->WaitForWindow("Zorvik");
  ASSERT_NE(w, 0u);
  user_->Close(w);
  ASSERT_TRUE(user_->WaitForNoWindow("Zorvik"));
  EXPECT_EQ(Stored().text_injection, std::nullopt);
  // The gate clears its asking flag once its window has gone, on its own task.
  ASSERT_TRUE(WaitFor([&] {
    (void)Type();
    return logs.Count("text injection needs permission, asking the user") == 2;
  }));
  EXPECT_NE(user_->WaitForWindow("Zorvik"), 0u);
  EXPECT_EQ(logs.Count("text injection permission answered"), 0u);
}

}  // namespace
}  // namespace zorvik::app
