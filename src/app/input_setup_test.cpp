// The /dev/uinput set-up flow over a stand-in diagnosis, elevation and back-end: the start page,
// the answers to each step, the quiet exits and the fatal ones. The wizard's window is real: the
// toolkit's X11 driver on Xvfb with EGL on llvmpipe, driven as a user would (XTest clicks,
// xdotool keys, the window manager's close), and read back as a user sees it (the window's size,
// its pixels, the CLIPBOARD). The fixes run the real access code with a recording stand-in for
// the privileged runner.
#include "src/app/input_setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/app/desktop_ui.h"
#include "src/app/entry.h"
#include "src/app/window_ui.h"
#include "src/elevate/elevate.h"
#include "src/ui/theme.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/recording_backend.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "testing/window_fixture.h"
#include "testing/x11_user.h"

namespace zorvik::app {
namespace {

namespace uinput = input::uinput;
using Phase = ui::UinputSetupPhase;
using testing::WaitFor;
using testing::X11User;
using namespace std::chrono_literals;

uinput::PermissionDiagnosis Diag(std::string group) {
  uinput::PermissionDiagnosis d;
  d.device_group = std::move(group);
  return d;
}

TEST(InputSetupStartTest, TheDiagnosisPicksTheFirstPage) {
  struct Case {
    const char* name;
    uinput::PermissionDiagnosis d;
    std::optional<Phase> want;
  };
  auto with = [](auto f) {
    uinput::PermissionDiagnosis d = Diag("zvk");
    f(d);
    return d;
  };
  const Case cases[] = {
      {"kernel update first",
       with([](auto& d) { d.kernel_update_pending = d.local_seat = d.needs_udev_rule = true; }),
       Phase::kKernelRestart},
      {"then a local seat", with([](auto& d) { d.local_seat = d.needs_udev_rule = d.group_active = true; }),
       Phase::kAllow},
      {"active group: try again first", with([](auto& d) { d.group_active = d.needs_udev_rule = true; }),
       std::nullopt},
      {"no rule yet", with([](auto& d) { d.needs_udev_rule = d.user_in_group = true; }), Phase::kDeviceGroup},
      {"in the group, not active", with([](auto& d) { d.user_in_group = true; }), Phase::kLogout},
      {"not in the group", Diag("zvk"), Phase::kGroupMember},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseStartPhase(c.d), c.want) << c.name;
}

TEST(InputSetupStartTest, TheHandRunCommandFitsThePage) {
  uinput::PermissionDiagnosis d = Diag("zvk");
  d.needs_module_load = true;
  const auto text = [&](Phase p) { return ManualCommandFor(p, d).value_or("(none)"); };
  EXPECT_EQ(text(Phase::kDeviceGroup), *uinput::ManualSetupCommand("input", true));
  EXPECT_EQ(text(Phase::kAclConflict), *uinput::ManualAclCommand("zvk"));
  EXPECT_EQ(text(Phase::kAllow), uinput::ManualUaccessCommand(true));
  for (Phase p : {Phase::kGroupMember, Phase::kLogout})
    EXPECT_EQ(text(p), *uinput::ManualGroupCommand("zvk"));
  EXPECT_NE(text(Phase::kDeviceGroup).find("input"), std::string::npos);
  // A group name the access code refuses gives no command.
  EXPECT_FALSE(ManualCommandFor(Phase::kGroupMember, Diag("bad name")));
}

TEST(InputSetupExitTest, WizardExitErrorByPageQuitAndBusy) {
  struct Case {
    Phase phase;
    bool quit, busy;
    const ErrorKind* want;
  };
  const Case cases[] = {
      {Phase::kLogout, false, false, &kErrSetupNeedsRestart},
      {Phase::kKernelRestart, false, false, &kErrSetupNeedsRestart},
      {Phase::kManual, false, false, &kErrSetupManual},
      {Phase::kManual, true, false, &kErrSetupCancelled},
      {Phase::kLogout, false, true, &kErrSetupCancelled},
      {Phase::kManual, false, true, &kErrSetupCancelled},
      {Phase::kGroupMember, false, false, &kErrSetupCancelled},
      {Phase::kError, true, false, &kErrSetupCancelled},
      {Phase::kDeviceGroup, false, true, &kErrSetupCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << static_cast<int>(c.phase) << " quit=" << c.quit << " busy=" << c.busy);
    ui::UinputSetupState st(Phase::kGroupMember, "zvk", false);
    st.SetManual("why", "sudo sh -c 'x'");
    if (c.phase != Phase::kManual) st.SetPhase(c.phase);
    if (c.quit) {
      // Quit is a click (on the manual and error pages); the state has no setter for it.
      st.QuitClick.Click();
      teglo::op::Ops ops;
      st.Update(teglo::layout::Context{.Ops = &ops});
      ASSERT_TRUE(st.Quit());
    }
    st.SetBusy(c.busy);
    const Error e = WizardExitError(st, std::nullopt);
    EXPECT_TRUE(e.Is(*c.want)) << e.Text();
    EXPECT_TRUE(IsSetupExit(e));
    if (c.want == &kErrSetupManual) {
      EXPECT_EQ(e.Text(), "input setup must be completed by hand: sudo sh -c 'x'");
    }
  }
  ui::UinputSetupState st(Phase::kLogout, "zvk", false);
  const Error e = WizardExitError(st, Error("no display"));
  EXPECT_EQ(e.Text(), "uinput setup window: no display");
  EXPECT_FALSE(IsSetupExit(e));
}

// The message dialogs the flow shows, recorded; they close at once.
class RecordingUi final : public DesktopUi {
 public:
  void OpenMainWindow() override {}
  void ShowMessage(const MessageDialog& d) override {
    std::lock_guard l(mu_);
    shown_.push_back(d);
  }
  bool TrayAvailable() override { return false; }
  std::unique_ptr<SchemeDetector> NewSchemeDetector() override { return nullptr; }
  std::vector<MessageDialog> Shown() {
    std::lock_guard l(mu_);
    return shown_;
  }

 private:
  std::mutex mu_;
  std::vector<MessageDialog> shown_;
};

// The back-end factory: each attempt takes the next answer (the last repeats).
struct Backends {
  std::vector<bool> answers = {false};
  std::atomic<int> attempts{0};
  std::function<Result<std::unique_ptr<input::Backend>>()> Factory() {
    return [this]() -> Result<std::unique_ptr<input::Backend>> {
      const int i = attempts++;
      const bool ok = answers[std::min<size_t>(i, answers.size() - 1)];
      if (ok) return std::make_unique<testing::RecordingBackend>();
      return Fail(Error("open mouse: open /dev/uinput: permission denied"));
    };
  }
};

// The privileged runner's stand-in: records each step's script and answers as told, optionally
// holding the step until released.
struct Elevation {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool released = false;
  std::vector<std::string> scripts;
  elevate::RunOutcome answer{"", {}};

  std::function<elevate::RunOutcome(const elevate::Op&)> Run() {
    return [this](const elevate::Op& op) {
      std::unique_lock l(mu);
      scripts.push_back(op.script);
      cv.notify_all();
      cv.wait(l, [&] { return !hold || released; });
      return answer;
    };
  }
  void Release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
  size_t Count() {
    std::lock_guard l(mu);
    return scripts.size();
  }
};

TEST(InputSetupFlowTest, ADiagnosisFailureIsFatalAfterTheMessage) {
  RecordingUi ui;
  Backends backends;
  InputSetupOptions o;
  o.ui = &ui;
  o.new_backend = backends.Factory();
  o.diagnose = [] {
    return Result<uinput::PermissionDiagnosis>(Fail(Error("stat /dev/uinput: no such file")));
  };
  auto r = ShowUinputSetupWizard(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "diagnose permissions: stat /dev/uinput: no such file");
  EXPECT_FALSE(IsSetupExit(r.error()));
  const auto shown = ui.Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Input Error");
  EXPECT_EQ(shown[0].text, "Failed to diagnose uinput permissions:\n\nstat /dev/uinput: no such file");
  EXPECT_EQ(shown[0].tone, MessageTone::kDanger);
  EXPECT_EQ(shown[0].theme, ui::ThemeMode::kDark);
  EXPECT_EQ(backends.attempts, 0);
}

// With the device's group already active the back-end is tried again first: a success opens no
// window at all; a refusal without an ACL conflict is fatal after a message.
TEST(InputSetupFlowTest, AnActiveGroupTriesTheBackendAgainFirst) {
  testing::LogCapture logs;
  {
    RecordingUi ui;
    Backends backends;
    backends.answers = {true};
    InputSetupOptions o;
    o.ui = &ui;
    o.new_backend = backends.Factory();
    o.diagnose = [] {
      uinput::PermissionDiagnosis d = Diag("zvk");
      d.user_in_group = d.group_active = true;
      return Result<uinput::PermissionDiagnosis>(d);
    };
    o.elevation_available = [] { return Status(Fail(Error("must not be asked"))); };
    auto r = ShowUinputSetupWizard(o);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_NE(r->get(), nullptr);
    EXPECT_EQ(backends.attempts, 1);
    EXPECT_TRUE(ui.Shown().empty());
    EXPECT_EQ(logs.Count("uinput setup"), 0u) << logs.Dump();
  }
  {
    RecordingUi ui;
    Backends backends;
    InputSetupOptions o;
    o.ui = &ui;
    o.new_backend = backends.Factory();
    o.diagnose = [] {
      uinput::PermissionDiagnosis d = Diag("zvk");
      d.user_in_group = d.group_active = true;
      return Result<uinput::PermissionDiagnosis>(d);
    };
    auto r = ShowUinputSetupWizard(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "uinput access denied with active group \"zvk\"");
    EXPECT_FALSE(IsSetupExit(r.error()));
    const auto shown = ui.Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "uinput access denied despite correct group membership.");
    EXPECT_EQ(backends.attempts, 1);
  }
}

// ---- The wizard's window on Xvfb

class WizardX11Test : public testing::WindowTest {
 protected:
  WizardX11Test() : WindowTest({.width = 1200, .height = 1000}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WindowTest::SetUp());
    // SetupUaccess waits for the node to become writable; this one already is.
    testing::WriteFile(dir_.path() / "uinput", "");
    opts_.ui = &ui_;
    opts_.new_backend = backends_.Factory();
    opts_.access.node = (dir_.path() / "uinput").string();
    opts_.access.run = elevation_.Run();
    opts_.steps = &steps_;
    opts_.elevation_available = [this] {
      ++availability_asked_;
      return available_;
    };
  }
  void TearDown() override {
    elevation_.Release();
    if (flow_.joinable()) {
      // A test that stopped early leaves the window open: close it as the user would.
      for (unsigned long w : user_->FindAll("Zorvik")) user_->Close(w);
      flow_.join();
    }
    WindowTest::TearDown();
  }

  // Starts the flow on a thread of its own, as start-up's work task runs it, and waits for its
  // window.
  unsigned long Start(uinput::PermissionDiagnosis d) {
    opts_.diagnose = [d] { return Result<uinput::PermissionDiagnosis>(d); };
    flow_ = std::thread([this] { result_.set_value(ShowUinputSetupWizard(opts_)); });
    const unsigned long w = user_->WaitForWindow("Zorvik");
    EXPECT_NE(w, 0u);
    return w;
  }
  Result<std::unique_ptr<input::Backend>> Outcome(std::chrono::milliseconds limit = 20s) {
    auto f = result_.get_future();
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the flow did not end";
      return Fail(Error("did not end"));
    }
    flow_.join();
    return f.get();
  }
  int Height(unsigned long w) { return user_->GeometryOf(w)->height; }
  bool WaitForHeight(unsigned long w, int h) {
    const bool ok = WaitFor([&] { return Height(w) == h; }, 10s);
    if (!ok) ADD_FAILURE() << "height " << Height(w) << ", not " << h;
    return ok;
  }
  // Centres of the action row's buttons in a window of height h (1 px per dp): one across the
  // width, or the left and right of two.
  static constexpr int kFullX = 230, kLeftX = 24 + 100, kRightX = 24 + 201 + 10 + 100;
  static int ActionY(int h) { return h - 28 - 20; }
  // Keys through XTest, as typed: without a window manager the keyboard follows the pointer, so
  // the pointer rests over the window first.
  void Keys(unsigned long w, const std::vector<std::string>& args) {
    user_->Move(w, 230, 60);
    Xdotool(args);
  }
  void Key(unsigned long w, const std::string& keys) { Keys(w, {"key", keys}); }
  // Pixels of the theme's Primary colour in the rows [y0, y1) of the window.
  int PrimaryPixels(unsigned long w, int y0, int y1) {
    return Pixels(w, ui::NewTheme().Palette.Primary, y0, y1);
  }
  int Pixels(unsigned long w, teglo::image::NRGBA primary, int y0, int y1) {
    auto img = user_->Grab(w);
    if (!img) return -1;
    int n = 0;
    for (int y = std::max(0, y0); y < std::min<int>(y1, img->Bounds().Max.Y); ++y) {
      for (int x = 0; x < img->Bounds().Max.X; ++x) {
        const auto c = img->At(x, y);
        if (std::abs(c.R - primary.R) <= 2 && std::abs(c.G - primary.G) <= 2 &&
            std::abs(c.B - primary.B) <= 2)
          ++n;
      }
    }
    return n;
  }
  // The centre of the help button: the Primary disc in the heading's band.
  std::optional<std::pair<int, int>> HelpButton(unsigned long w, teglo::image::NRGBA primary) {
    auto img = user_->Grab(w);
    if (!img) return std::nullopt;
    long sx = 0, sy = 0, n = 0;
    for (int y = 80; y < 130; ++y) {
      for (int x = 0; x < img->Bounds().Max.X; ++x) {
        const auto c = img->At(x, y);
        if (c.R == primary.R && c.G == primary.G && c.B == primary.B) {
          sx += x;
          sy += y;
          ++n;
        }
      }
    }
    if (n < 20) return std::nullopt;
    return std::pair<int, int>{static_cast<int>(sx / n), static_cast<int>(sy / n)};
  }

  testing::TempDir dir_;
  RecordingUi ui_;
  Backends backends_;
  Elevation elevation_;
  SetupStepThreads steps_;  // after elevation_: joined before it goes
  Status available_;
  std::atomic<int> availability_asked_{0};
  InputSetupOptions opts_;
  std::promise<Result<std::unique_ptr<input::Backend>>> result_;
  std::thread flow_;
};

// Joining the group: the waiting line replaces the button while the step runs, the restart page
// follows, and its OK ends the program quietly for a restart.
TEST_F(WizardX11Test, JoiningTheGroupEndsOnTheRestartPage) {
  testing::LogCapture logs;
  elevation_.hold = true;
  const unsigned long w = Start(Diag("zvk"));
  EXPECT_EQ(user_->GeometryOf(w)->width, 460);
  EXPECT_EQ(Height(w), 280);
  const auto hints = user_->Hints(w);
  EXPECT_EQ(hints.min_width, 460);
  EXPECT_EQ(hints.max_height, 280);
  ASSERT_TRUE(WaitFor([&] { return PrimaryPixels(w, 280 - 28 - 41, 280 - 28) > 1000; }, 10s)) << "no button";
  user_->Click(w, kFullX, ActionY(280));
  ASSERT_TRUE(WaitFor([&] { return elevation_.Count() == 1; }, 10s));
  // Busy: no button left in the action area, the help button still works and resizes.
  ASSERT_TRUE(WaitFor([&] { return PrimaryPixels(w, 280 - 28 - 41, 280 - 28) == 0; }, 10s));
  auto help = HelpButton(w, ui::NewTheme().Palette.Primary);
  ASSERT_TRUE(help);
  user_->Click(w, help->first, help->second);
  ASSERT_TRUE(WaitForHeight(w, 380));
  ASSERT_TRUE(WaitFor([&] { return HelpButton(w, ui::NewTheme().Palette.PrimaryText).has_value(); }, 10s));
  help = HelpButton(w, ui::NewTheme().Palette.PrimaryText);  // "hide"
  user_->Click(w, help->first, help->second);
  ASSERT_TRUE(WaitForHeight(w, 280));
  elevation_.Release();
  ASSERT_TRUE(WaitFor([&] { return logs.Count("user added to group") == 1; }, 10s)) << logs.Dump();
  // The restart page: its OK button (the full-width Primary one) in place of the waiting line.
  ASSERT_TRUE(WaitFor([&] { return PrimaryPixels(w, 280 - 28 - 41, 280 - 28) > 1000; }, 10s));
  user_->Click(w, kFullX, ActionY(280));
  auto r = Outcome();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrSetupNeedsRestart)) << r.error().Text();
  EXPECT_NE(elevation_.scripts[0].find("zvk"), std::string::npos) << elevation_.scripts[0];
  const auto start = logs.Find("uinput setup");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->Attr("phase"), "1");
  EXPECT_EQ(start->Attr("device_group"), "zvk");
  EXPECT_EQ(logs.Count("adding user to group"), 1u);
  EXPECT_EQ(backends_.attempts, 0);
}

// Without elevation the wizard opens on the hand-run command for its page; the copy button puts
// exactly that command on the CLIPBOARD; Quit ends quietly as cancelled.
TEST_F(WizardX11Test, WithoutElevationTheManualPageOffersTheCommand) {
  testing::LogCapture logs;
  available_ = Fail(elevate::MakeUnavailable(std::string(elevate::kReasonNoPkexec)));
  uinput::PermissionDiagnosis d = Diag("root");
  d.needs_udev_rule = true;
  const unsigned long w = Start(d);
  EXPECT_EQ(Height(w), 500);
  const auto warn = logs.Find("cannot elevate, showing manual command");
  ASSERT_TRUE(warn) << logs.Dump();
  const std::string want = *uinput::ManualSetupCommand("input", false);
  EXPECT_EQ(warn->Attr("command"), want);
  EXPECT_EQ(warn->Attr("flatpak"), "false");
  ASSERT_TRUE(WaitFor([&] { return PrimaryPixels(w, 500 - 28 - 41, 500 - 28) > 500; }, 10s));
  user_->Click(w, kLeftX, ActionY(500));
  ASSERT_TRUE(WaitFor([&] { return user_->Clipboard() == want; }, 10s))
      << user_->Clipboard().value_or("(none)");
  user_->Click(w, kRightX, ActionY(500));
  auto r = Outcome();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrSetupCancelled)) << r.error().Text();
  EXPECT_EQ(elevation_.Count(), 0u);
  EXPECT_EQ(backends_.attempts, 0);
}

// A step that finds no authentication agent moves to the manual page with that step's command;
// closing the window there ends quietly with the command in the reason.
TEST_F(WizardX11Test, AStepWithoutAnAgentTurnsToTheManualPage) {
  testing::LogCapture logs;
  elevation_.answer = {"Error: no authentication agent found.",
                       Fail(elevate::MakeUnavailable(std::string(elevate::kReasonNoAgent)))};
  const unsigned long w = Start(Diag("zvk"));
  ASSERT_TRUE(WaitFor([&] { return PrimaryPixels(w, 280 - 28 - 41, 280 - 28) > 1000; }, 10s));
  user_->Click(w, kFullX, ActionY(280));
  ASSERT_TRUE(WaitForHeight(w, 500)) << logs.Dump();
  user_->Close(w);
  auto r = Outcome();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrSetupManual)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "input setup must be completed by hand: " + *uinput::ManualGroupCommand("zvk"));
  EXPECT_EQ(logs.Count("group add failed"), 1u);
}

// Any other failure shows the error page; Try Again returns to the page; a close there tries the
// back-end once more before giving up quietly.
TEST_F(WizardX11Test, AFailedStepShowsTheErrorAndTryAgainReturns) {
  elevation_.answer = {"", Fail(Error("pkexec: exit status 1"))};
  const unsigned long w = Start(Diag("zvk"));
  ASSERT_TRUE(WaitFor([&] { return PrimaryPixels(w, 280 - 28 - 41, 280 - 28) > 1000; }, 10s));
  user_->Click(w, kFullX, ActionY(280));
  // "Failed to add user to group:", an empty line and the error: 255 dp by the error page's table,
  // a height the window holds for one frame only, since the body needs 15 dp more at this font
  // and the next frame grows the window to fit it.
  ASSERT_TRUE(WaitForHeight(w, 270));
  ASSERT_TRUE(WaitFor([&] { return PrimaryPixels(w, 270 - 28 - 41, 270 - 28) > 500; }, 10s));
  user_->Click(w, kLeftX, ActionY(270));
  ASSERT_TRUE(WaitForHeight(w, 280));
  backends_.answers = {true};  // nothing has asked for it yet
  user_->Close(w);
  auto r = Outcome();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(backends_.attempts, 1);
  EXPECT_EQ(elevation_.Count(), 1u);
}

// A group name typed into the field goes to the access code unchanged; one it refuses reaches
// the error page without anything run.
TEST_F(WizardX11Test, ARefusedGroupNameReachesTheErrorPageWithNothingRun) {
  testing::LogCapture logs;
  uinput::PermissionDiagnosis d = Diag("root");
  d.needs_udev_rule = true;
  const unsigned long w = Start(d);
  ASSERT_TRUE(WaitFor([&] { return PrimaryPixels(w, 310 - 28 - 41, 310 - 28) > 500; }, 10s));
  user_->Click(w, kRightX, ActionY(310));  // "Choose a different group"
  // The field's border appears above the buttons; focus the field and type.
  const int field_bottom = 310 - 28 - 41 - 8;
  ASSERT_TRUE(WaitFor(
      [&] { return Pixels(w, ui::NewTheme().Palette.SeparatorDark, field_bottom - 50, field_bottom) > 200; },
      10s));
  user_->Click(w, kFullX, field_bottom - 22);
  // Focused, the field's border turns Primary; only then do keys reach it.
  ASSERT_TRUE(WaitFor([&] { return PrimaryPixels(w, field_bottom - 50, field_bottom) > 200; }, 10s));
  Keys(w, {"type", "bad name"});
  Key(w, "Return");
  ASSERT_TRUE(WaitFor([&] { return logs.Count("udev setup failed") == 1; }, 10s)) << logs.Dump();
  const auto asked = logs.Find("setting up udev rule and group");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->Attr("group"), "bad name");
  EXPECT_EQ(elevation_.Count(), 0u);
  const auto failed = logs.Find("udev setup failed");
  EXPECT_NE(failed->Attr("error").value_or("").find("invalid group name"), std::string::npos) << logs.Dump();
  // The error page: 255 dp by its table, grown to fit the text at this font.
  ASSERT_TRUE(WaitForHeight(w, 270));
  user_->Close(w);
  auto r = Outcome();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrSetupCancelled));
  EXPECT_EQ(backends_.attempts, 1) << "a close on the error page tries the back-end once more";
}

// Closing the window while a step waits for its password ends the flow at once; the step ends on
// its own later.
TEST_F(WizardX11Test, ClosingWhileAStepRunsCancelsAtOnce) {
  elevation_.hold = true;
  const unsigned long w = Start(Diag("zvk"));
  ASSERT_TRUE(WaitFor([&] { return PrimaryPixels(w, 280 - 28 - 41, 280 - 28) > 1000; }, 10s));
  user_->Click(w, kFullX, ActionY(280));
  ASSERT_TRUE(WaitFor([&] { return elevation_.Count() == 1; }, 10s));
  user_->Close(w);
  auto r = Outcome(10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrSetupCancelled)) << r.error().Text();
  EXPECT_EQ(backends_.attempts, 0) << "a close while busy does not try the back-end";
  // The step is still waiting for its password; it ends when released and wakes no window.
  elevation_.Release();
}

// The ACL page: the fix opens the back-end and the window closes on its own.
TEST_F(WizardX11Test, TheAclFixOpensTheBackend) {
  backends_.answers = {false, true};
  uinput::PermissionDiagnosis d = Diag("zvk");
  d.user_in_group = d.group_active = d.has_acl_conflict = true;
  const unsigned long w = Start(d);
  EXPECT_EQ(Height(w), 280);
  ASSERT_TRUE(WaitFor([&] { return PrimaryPixels(w, 280 - 28 - 41, 280 - 28) > 1000; }, 10s));
  user_->Click(w, kFullX, ActionY(280));
  auto r = Outcome();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(r->get(), nullptr);
  EXPECT_EQ(backends_.attempts, 2);
  EXPECT_TRUE(user_->WaitForNoWindow("Zorvik"));
  EXPECT_NE(elevation_.scripts.at(0).find("setfacl"), std::string::npos) << elevation_.scripts[0];
}

// The seat rule installed but the node still refusing: the error page, not a loop.
TEST_F(WizardX11Test, TheSeatRuleWithTheNodeStillRefusingShowsTheError) {
  testing::LogCapture logs;
  uinput::PermissionDiagnosis d = Diag("root");
  d.local_seat = d.needs_udev_rule = true;
  const unsigned long w = Start(d);
  EXPECT_EQ(Height(w), 275);
  ASSERT_TRUE(WaitFor([&] { return PrimaryPixels(w, 275 - 28 - 41, 275 - 28) > 1000; }, 10s));
  user_->Click(w, kFullX, ActionY(275));
  ASSERT_TRUE(
      WaitFor([&] { return logs.Count("uaccess rule installed, but uinput still refuses") == 1; }, 10s))
      << logs.Dump();
  // "The access rule is in place, but /dev/uinput still refuses Zorvik:" (two counted lines), an
  // empty line and the error: 275 dp by the table, grown to fit the text at this font.
  EXPECT_TRUE(WaitForHeight(w, 288));
  user_->Close(w);
  auto r = Outcome();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrSetupCancelled));
  EXPECT_EQ(backends_.attempts, 2) << "one after the rule, one after the close";
}

// After a kernel update the restart page shows at once and elevation is never asked about.
TEST_F(WizardX11Test, AKernelUpdateShowsTheRestartPageWithoutAskingForElevation) {
  uinput::PermissionDiagnosis d = Diag("root");
  d.kernel_update_pending = d.needs_module_load = d.needs_udev_rule = true;
  available_ = Fail(elevate::MakeUnavailable(std::string(elevate::kReasonNoPkexec)));
  const unsigned long w = Start(d);
  // 280 dp by the table, grown by the 8 dp its text needs at this font.
  ASSERT_TRUE(WaitForHeight(w, 288));
  ASSERT_TRUE(WaitFor([&] { return PrimaryPixels(w, 288 - 28 - 41, 288 - 28) > 1000; }, 10s));
  user_->Click(w, kFullX, ActionY(288));
  auto r = Outcome();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrSetupNeedsRestart));
  EXPECT_EQ(availability_asked_, 0);
}

// The zoom keys: larger text grows the window to fit its body (the page at twice the text size
// needs 489 dp, and more presses change nothing), never past 650 dp; smaller text or the reset
// leave the window as it is.
TEST_F(WizardX11Test, ZoomKeysGrowTheWindowToFitTheLargestText) {
  const unsigned long w = Start(Diag("zvk"));
  ASSERT_TRUE(WaitFor([&] { return PrimaryPixels(w, 280 - 28 - 41, 280 - 28) > 1000; }, 10s));
  for (int i = 0; i < 15; ++i) Key(w, "ctrl+equal");
  ASSERT_TRUE(WaitForHeight(w, 489));
  for (int i = 0; i < 20; ++i) Key(w, "ctrl+minus");
  Key(w, "ctrl+0");
  Key(w, "ctrl+equal");
  EXPECT_TRUE(WaitForHeight(w, 489));
  user_->Close(w);
  auto r = Outcome();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrSetupCancelled));
}

TEST_F(WizardX11Test, ALargeManualPageGrowsOnlyToTheCap) {
  available_ = Fail(elevate::MakeUnavailable(std::string(elevate::kReasonNoAgent)));
  const unsigned long w = Start(Diag("zvk"));
  ASSERT_TRUE(WaitForHeight(w, 500));
  for (int i = 0; i < 10; ++i) Key(w, "ctrl+equal");
  ASSERT_TRUE(WaitForHeight(w, 650));
  user_->Close(w);
  auto r = Outcome();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrSetupManual));
}

}  // namespace
}  // namespace zorvik::app
