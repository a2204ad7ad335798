// The set-up wizard's state: what each click does on each page, what the controller's answers
// change, the window heights and the explanation texts. Clicks are real pointer input through the
// frame harness on the page as drawn, found by the buttons' accessibility labels.
#include "src/ui/uinput_setup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/ui/theme.h"
#include "teglo/io/input/pointer_queue.h"
#include "teglo/io/key.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui {
namespace {

using teglo::image::Rectangle;
using teglo::layout::Context;
using Phase = UinputSetupPhase;

constexpr Phase kAllPhases[] = {Phase::kDeviceGroup,   Phase::kGroupMember, Phase::kAclConflict,
                                Phase::kLogout,        Phase::kManual,      Phase::kError,
                                Phase::kKernelRestart, Phase::kAllow};

// The clickable area around the text `label` in the last frame: the smallest area taking clicks
// that holds the text's origin.
std::optional<Rectangle> ClickableLabelled(teglo::testing::FrameHarness& h, std::string_view label) {
  std::vector<teglo::io::input::SemanticNode> nodes;
  h.router().AppendSemantics(nodes);
  std::optional<Rectangle> out;
  for (const auto& text : nodes) {
    if (text.Desc.Label != label) continue;
    for (const auto& n : nodes) {
      const bool clicks = (n.Desc.Gestures & teglo::io::input::SemanticGestures::kClick) ==
                          teglo::io::input::SemanticGestures::kClick;
      if (!clicks || !n.Desc.Bounds.In(text.Desc.Bounds.Min)) continue;
      if (!out || n.Desc.Bounds.Dx() * n.Desc.Bounds.Dy() < out->Dx() * out->Dy()) out = n.Desc.Bounds;
    }
  }
  return out;
}

// The wizard in a 460 dp window of its own height, one frame per call as the controller runs it:
// Update, then the page.
struct Rig {
  explicit Rig(Phase p, std::string group = "root", bool module = false) : st(p, std::move(group), module) {}

  void Frame(bool enabled = true) {
    const int64_t h = st.WindowHeight();
    harness.Layout({kUinputSetupWidth, h}, {1, 1}, [&](Context gtx) {
      if (!enabled) gtx = gtx.Disabled();
      st.Update(gtx);
      return UinputSetupStyle{.Theme = &th, .State = &st}.Layout(gtx);
    });
  }
  // The clickable area labelled `label` in the last frame.
  std::optional<Rectangle> Find(std::string_view label) { return ClickableLabelled(harness, label); }
  std::string Dump() {
    std::vector<teglo::io::input::SemanticNode> nodes;
    harness.router().AppendSemantics(nodes);
    std::string out;
    for (const auto& n : nodes) {
      out += "[" + std::string(teglo::io::semantic::String(n.Desc.Class)) + " '" + n.Desc.Label + "' " +
             n.Desc.Bounds.String() + "] ";
    }
    return out;
  }
  // Presses and releases on the button drawn in the last frame; the next frame handles it.
  void Press(std::string_view label) {
    const auto r = Find(label);
    ASSERT_TRUE(r) << "no button " << label << " in " << Dump();
    const teglo::f32::Point c{static_cast<float>(r->Min.X + r->Max.X) / 2,
                              static_cast<float>(r->Min.Y + r->Max.Y) / 2};
    harness.MousePress(c);
    harness.MouseRelease(c);
  }
  void Click(std::string_view label) {
    Press(label);
    Frame();
  }

  Theme th = NewTheme();
  teglo::testing::FrameHarness harness;
  UinputSetupState st;
};

TEST(UinputSetupStateTest, ANewStateStartsOnItsPhase) {
  UinputSetupState st(Phase::kGroupMember, "plugdev", true);
  EXPECT_EQ(st.Phase(), Phase::kGroupMember);
  EXPECT_EQ(st.ActionPhase(), Phase::kGroupMember);
  EXPECT_EQ(st.TargetGroup(), "plugdev");
  EXPECT_TRUE(st.NeedsModuleLoad());
  EXPECT_FALSE(st.Busy() || st.ShowEli5() || st.ShowCustomInput() || st.Copied() || st.Dismissed() ||
               st.Quit());
  EXPECT_TRUE(st.ErrorMessage().empty() && st.ManualCommand().empty() && st.ManualReason().empty());
  EXPECT_TRUE(st.CustomInput.Editor.SingleLine);
  EXPECT_TRUE(st.CustomInput.Editor.Submit);
  EXPECT_EQ(st.List.Axis, teglo::layout::Axis::kVertical);
  EXPECT_FALSE(st.RequestAllow() || st.RequestFixUdev() || st.RequestFixGroup() || st.RequestFixACL());
}

// Each page's button raises its own request and nothing else; reading it clears it and makes the
// page the one "Try Again" returns to.
TEST(UinputSetupStateTest, EachPageButtonRaisesItsRequest) {
  struct Case {
    Phase phase;
    const char* button;
    int want;  // 0 allow, 1 fix udev, 2 fix group, 3 fix ACL
    const char* group_after;
  };
  const Case cases[] = {
      {Phase::kAllow, "Allow", 0, "root"},
      {Phase::kDeviceGroup, "Use input group", 1, "input"},
      {Phase::kGroupMember, "Add me to zvk", 2, "zvk"},
      {Phase::kAclConflict, "Fix permissions", 3, "zvk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    Rig r(c.phase, c.phase == Phase::kAllow || c.phase == Phase::kDeviceGroup ? "root" : "zvk");
    r.Frame();
    r.Click(c.button);
    EXPECT_EQ(r.st.Phase(), c.phase);
    EXPECT_EQ(r.st.TargetGroup(), c.group_after);
    // Another phase's answer moved the page meanwhile: the request's page is what counts.
    const bool got[] = {r.st.RequestAllow(), r.st.RequestFixUdev(), r.st.RequestFixGroup(),
                        r.st.RequestFixACL()};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], i == c.want) << i;
    EXPECT_EQ(r.st.ActionPhase(), c.phase);
    EXPECT_FALSE(r.st.RequestAllow() || r.st.RequestFixUdev() || r.st.RequestFixGroup() ||
                 r.st.RequestFixACL());
  }
}

TEST(UinputSetupStateTest, ReadingARequestSetsTheActionPhaseOnlyWhenRaised) {
  Rig r(Phase::kGroupMember, "zvk");
  r.Frame();
  r.Click("Add me to zvk");
  r.st.SetPhase(Phase::kAclConflict);  // not what the controller does; shows which phase is taken
  EXPECT_FALSE(r.st.RequestAllow());
  EXPECT_EQ(r.st.ActionPhase(), Phase::kGroupMember);
  EXPECT_TRUE(r.st.RequestFixGroup());
  EXPECT_EQ(r.st.ActionPhase(), Phase::kAclConflict);
}

// The controller's answers, each ending the busy spell.
TEST(UinputSetupStateTest, AnswersMoveThePageAndEndBusy) {
  UinputSetupState st(Phase::kGroupMember, "zvk", false);
  st.SetBusy(true);
  st.SetPhase(Phase::kLogout);
  EXPECT_EQ(st.Phase(), Phase::kLogout);
  EXPECT_FALSE(st.Busy());

  st.SetBusy(true);
  st.SetError("Failed to add user to group:\n\nboom");
  EXPECT_EQ(st.Phase(), Phase::kError);
  EXPECT_EQ(st.ErrorMessage(), "Failed to add user to group:\n\nboom");
  EXPECT_FALSE(st.Busy());

  st.SetBusy(true);
  st.SetManual("No agent.", "sudo sh -c 'x'");
  EXPECT_EQ(st.Phase(), Phase::kManual);
  EXPECT_EQ(st.ManualReason(), "No agent.");
  EXPECT_EQ(st.ManualCommand(), "sudo sh -c 'x'");
  EXPECT_FALSE(st.Busy());
}

// The manual page tells the user to restart unless the fix was the seat rule.
TEST(UinputSetupStateTest, SetManualRestartsUnlessTheSeatRuleWasTheFix) {
  for (Phase p : kAllPhases) {
    SCOPED_TRACE(static_cast<int>(p));
    UinputSetupState st(p, "root", false);
    st.SetManual("r", "c");
    EXPECT_EQ(st.ManualRestart(), p != Phase::kAllow);
    const UinputSetupTexts t = UinputSetupTextsOf(st);
    EXPECT_EQ(
        t.body,
        p != Phase::kAllow
            ? "r\n\nOpen a terminal, run the command below, then restart your computer and re-launch Zorvik."
            : "r\n\nOpen a terminal, run the command below, then start Zorvik again.");
  }
  // An empty reason still leaves the empty line before the instruction.
  UinputSetupState st(Phase::kAllow, "root", false);
  st.SetManual("", "c");
  EXPECT_EQ(UinputSetupTextsOf(st).body,
            "\n\nOpen a terminal, run the command below, then start Zorvik again.");
  EXPECT_EQ(UinputSetupTextsOf(st).eli5,
            "Granting access to an input device needs administrator rights, which Zorvik normally requests "
            "through a "
            "password dialog. That route is not available here, so the change has to be made from a terminal "
            "instead. The command lets the user at this computer use /dev/uinput; it changes nothing else.");
  UinputSetupState restart(Phase::kDeviceGroup, "root", false);
  restart.SetManual("", "c");
  EXPECT_EQ(
      UinputSetupTextsOf(restart).eli5,
      "Granting access to an input device needs administrator rights, which Zorvik normally requests through "
      "a "
      "password dialog. That route is not available here, so the change has to be made from a terminal "
      "instead. The command sets who may use /dev/uinput; it changes nothing else. You will need to restart "
      "afterwards so your new group membership takes effect.");
}

TEST(UinputSetupStateTest, OkDismissesAndQuitQuitsForGood) {
  for (Phase p : {Phase::kLogout, Phase::kKernelRestart}) {
    Rig r(p);
    r.Frame();
    r.Click("OK");
    EXPECT_TRUE(r.st.Dismissed());
    EXPECT_FALSE(r.st.Quit());
    r.st.SetPhase(Phase::kDeviceGroup);
    r.Frame();
    EXPECT_TRUE(r.st.Dismissed());
  }
  for (Phase p : {Phase::kManual, Phase::kError}) {
    Rig r(p);
    r.Frame();
    r.Click("Quit");
    EXPECT_TRUE(r.st.Quit());
    EXPECT_FALSE(r.st.Dismissed());
    r.st.SetPhase(Phase::kGroupMember);
    r.Frame();
    EXPECT_TRUE(r.st.Quit());
  }
}

// While a step runs the help button still toggles the explanation and no other click counts,
// even one the user made on the page just before the step started.
TEST(UinputSetupStateTest, WhileBusyOnlyHelpWorks) {
  struct Case {
    Phase phase;
    const char* button;
  };
  const Case cases[] = {{Phase::kAllow, "Allow"},
                        {Phase::kDeviceGroup, "Use input group"},
                        {Phase::kGroupMember, "Add me to root"},
                        {Phase::kAclConflict, "Fix permissions"},
                        {Phase::kLogout, "OK"},
                        {Phase::kKernelRestart, "OK"},
                        {Phase::kManual, "Quit"},
                        {Phase::kError, "Quit"},
                        {Phase::kError, "Try Again"},
                        {Phase::kManual, "Copy command"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    Rig r(c.phase);
    r.st.SetManual("", "cmd");
    r.st.SetPhase(c.phase);
    if (c.phase == Phase::kError) r.st.SetError("e");
    r.Frame();
    r.Press(c.button);
    r.st.SetBusy(true);
    r.Frame();
    EXPECT_EQ(UinputSetupTextsOf(r.st).actions, std::vector<std::string>{"Waiting for your admin password…"});
    EXPECT_FALSE(r.st.RequestAllow() || r.st.RequestFixUdev() || r.st.RequestFixGroup() ||
                 r.st.RequestFixACL());
    EXPECT_FALSE(r.st.Dismissed() || r.st.Quit() || r.st.Copied());
    EXPECT_EQ(r.st.Phase(), c.phase);
    // Help works, both ways, while busy; and its toggle changes the height.
    if (c.phase == Phase::kError) continue;  // the error page has no help button
    const int before = r.st.WindowHeight();
    r.Click("?");
    EXPECT_TRUE(r.st.ShowEli5());
    EXPECT_GT(r.st.WindowHeight(), before);
    r.Click("hide");
    EXPECT_FALSE(r.st.ShowEli5());
    EXPECT_EQ(r.st.WindowHeight(), before);
  }
}

// Pages handle only their own buttons: a click on another page's button, made just before the
// page changed, does nothing.
TEST(UinputSetupStateTest, APageIgnoresTheButtonsOfOtherPages) {
  struct Case {
    Phase drawn;
    const char* button;
    Phase handled;
  };
  const Case cases[] = {{Phase::kGroupMember, "Add me to root", Phase::kLogout},
                        {Phase::kAllow, "Allow", Phase::kKernelRestart},
                        {Phase::kError, "Quit", Phase::kLogout},
                        {Phase::kLogout, "OK", Phase::kManual},
                        {Phase::kDeviceGroup, "Use input group", Phase::kAclConflict},
                        {Phase::kAclConflict, "Fix permissions", Phase::kDeviceGroup}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    Rig r(c.drawn);
    r.Frame();
    r.Press(c.button);
    r.st.SetPhase(c.handled);
    r.Frame();
    EXPECT_FALSE(r.st.RequestAllow() || r.st.RequestFixUdev() || r.st.RequestFixGroup() ||
                 r.st.RequestFixACL());
    EXPECT_FALSE(r.st.Dismissed() || r.st.Quit());
    EXPECT_EQ(r.st.TargetGroup(), "root");
  }
}

// The group-name field: Apply and Enter take the trimmed name, blanks do nothing, Back hides the
// field and keeps its text, and the field reopens with it.
TEST(UinputSetupStateTest, TheGroupFieldTrimsIgnoresBlanksAndKeepsItsText) {
  Rig r(Phase::kDeviceGroup);
  r.Frame();
  r.Click("Choose a different group");
  ASSERT_TRUE(r.st.ShowCustomInput());
  EXPECT_EQ(UinputSetupTextsOf(r.st).actions, (std::vector<std::string>{"Apply", "Back"}));

  r.st.CustomInput.Editor.SetText("   ");
  r.Frame();
  r.Click("Apply");
  EXPECT_FALSE(r.st.RequestFixUdev());
  EXPECT_EQ(r.st.TargetGroup(), "root");

  r.st.CustomInput.Editor.SetText("  plugdev \t");
  r.Frame();
  r.Click("Apply");
  EXPECT_EQ(r.st.TargetGroup(), "plugdev");
  EXPECT_TRUE(r.st.RequestFixUdev());
  EXPECT_EQ(r.st.ActionPhase(), Phase::kDeviceGroup);

  r.Click("Back");
  EXPECT_FALSE(r.st.ShowCustomInput());
  EXPECT_FALSE(r.st.RequestFixUdev());
  r.Click("Choose a different group");
  EXPECT_TRUE(r.st.ShowCustomInput());
  EXPECT_EQ(r.st.CustomInput.Editor.Text(), "  plugdev \t");
}

TEST(UinputSetupStateTest, EnterInTheFieldIsApply) {
  for (const char* typed : {" video ", "   "}) {
    SCOPED_TRACE(typed);
    Rig r(Phase::kDeviceGroup);
    r.Frame();
    r.Click("Choose a different group");
    // Focus the field by clicking into it, type, press Return.
    r.harness.MousePress({100, static_cast<float>(r.st.WindowHeight() - 97)});
    r.harness.MouseRelease({100, static_cast<float>(r.st.WindowHeight() - 97)});
    r.Frame();
    ASSERT_TRUE(r.harness.router().Source().Focused(teglo::io::event::TagOf(&r.st.CustomInput.Editor)));
    r.st.CustomInput.Editor.SetText(typed);
    r.Frame();
    r.harness.KeyPress(std::string(teglo::io::key::kNameReturn));
    r.Frame();
    const bool blank = std::string_view(typed).find_first_not_of(' ') == std::string_view::npos;
    EXPECT_EQ(r.st.RequestFixUdev(), !blank);
    EXPECT_EQ(r.st.TargetGroup(), blank ? "root" : "video");
  }
}

// "Try Again" returns to the page of the failed request with its state, as often as it fails.
TEST(UinputSetupStateTest, TryAgainReturnsToTheRequestsPageWithItsState) {
  Rig r(Phase::kDeviceGroup);
  r.Frame();
  r.Click("?");
  r.Click("Choose a different group");
  r.st.CustomInput.Editor.SetText("plugdev");
  r.Frame();
  r.Click("Apply");
  ASSERT_TRUE(r.st.RequestFixUdev());
  for (int round = 0; round < 2; ++round) {
    r.st.SetBusy(true);
    r.Frame();
    r.st.SetError("Failed to set up uinput access:\n\nboom");
    r.Frame();
    EXPECT_EQ(UinputSetupTextsOf(r.st).actions, (std::vector<std::string>{"Try Again", "Quit"}));
    EXPECT_FALSE(r.Find("?") || r.Find("hide")) << "the error page has no help control";
    r.Click("Try Again");
    EXPECT_EQ(r.st.Phase(), Phase::kDeviceGroup);
    EXPECT_TRUE(r.st.ErrorMessage().empty());
    EXPECT_TRUE(r.st.ShowEli5());
    EXPECT_TRUE(r.st.ShowCustomInput());
    EXPECT_EQ(r.st.CustomInput.Editor.Text(), "plugdev");
    EXPECT_EQ(r.st.TargetGroup(), "plugdev");
    r.Click("Apply");
    ASSERT_TRUE(r.st.RequestFixUdev());
  }
}

// Copying puts exactly the command on the clipboard and changes the label until the next manual
// command. A context without input (the toolkit drops the write) leaves the label alone.
TEST(UinputSetupStateTest, CopyWritesTheCommandAndOnlyThenSaysCopied) {
  Rig r(Phase::kDeviceGroup);
  r.st.SetManual("Why.", "sudo sh -c 'usermod -aG input \"$USER\"'");
  r.Frame();
  r.harness.TakeLog();
  // A click that reaches the button (a requested one: keyboard activation) in a frame whose
  // context takes no input: the write is dropped, so the label stays.
  r.st.CopyClick.Click();
  r.Frame(/*enabled=*/false);
  EXPECT_FALSE(r.st.Copied());
  EXPECT_EQ(UinputSetupTextsOf(r.st).actions[0], "Copy command");
  for (const std::string& line : r.harness.TakeLog())
    EXPECT_EQ(line.find("clipboard write"), std::string::npos);

  r.Frame();
  r.Click("Copy command");
  EXPECT_TRUE(r.st.Copied());
  EXPECT_EQ(UinputSetupTextsOf(r.st).actions[0], "Copied");
  const auto log = r.harness.TakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "clipboard write: application/text \"sudo sh -c 'usermod -aG input \"$USER\"'\""),
            log.end())
      << ::testing::PrintToString(log);
  EXPECT_TRUE(r.Find("Copied"));

  r.st.SetManual("Why.", "other");
  EXPECT_FALSE(r.st.Copied());
  r.Frame();
  EXPECT_TRUE(r.Find("Copy command"));
}

TEST(UinputSetupStateTest, AnUnknownPhaseHandlesOnlyHelp) {
  UinputSetupState st(static_cast<Phase>(9), "root", false);
  EXPECT_EQ(st.WindowHeight(), 310);
  EXPECT_TRUE(UinputSetupTextsOf(st).heading.empty());
  EXPECT_TRUE(UinputSetupTextsOf(st).actions.empty());
  EXPECT_FALSE(IsKnownPhase(static_cast<Phase>(-1)));
  EXPECT_FALSE(IsKnownPhase(static_cast<Phase>(8)));
  for (Phase p : kAllPhases) EXPECT_TRUE(IsKnownPhase(p));
}

TEST(UinputSetupHeightTest, WindowHeightPerPhaseAndExplanation) {
  struct Case {
    Phase phase;
    int hidden, shown;
  };
  const Case cases[] = {
      {Phase::kDeviceGroup, 310, 420},   {Phase::kGroupMember, 280, 380}, {Phase::kAclConflict, 280, 400},
      {Phase::kLogout, 280, 420},        {Phase::kManual, 500, 650},      {Phase::kError, 235, 235},
      {Phase::kKernelRestart, 280, 370}, {Phase::kAllow, 275, 400},       {static_cast<Phase>(8), 310, 310}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.phase));
    Rig r(c.phase);
    EXPECT_EQ(r.st.WindowHeight(), c.hidden);
    r.Frame();
    if (c.phase == Phase::kError || !IsKnownPhase(c.phase)) continue;
    r.Click("?");
    EXPECT_EQ(r.st.WindowHeight(), c.shown);
  }
}

TEST(UinputSetupHeightTest, ErrorMessageExtraHeightCountsBytesPerLine) {
  const std::string title_and_error = "Failed to add user to group:\n\nexit status 1";
  struct Case {
    std::string msg;
    int want;
  };
  const Case cases[] = {
      {"", 0},
      {title_and_error, 20},              // three pieces
      {std::string(51, 'a'), 0},          // one line
      {std::string(52, 'a'), 0},          // two lines
      {std::string(104, 'a'), 20},        // three lines
      {std::string(52, 'a') + "\n", 20},  // two lines and an empty piece
      {"\n\n", 20},                       // three empty pieces
      {std::string(18, '\n') + "", 260},  // nineteen pieces: capped
      {std::string(15, '\n'), 260},       // sixteen pieces
      {std::string(14, '\n'), 260},       // fifteen pieces: 20 × 15 − 40
      {std::string(13, '\n'), 240},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorMessageExtraHeight(c.msg), c.want) << ::testing::PrintToString(c.msg);
  }
  // Multi-byte characters count by bytes: 26 two-byte letters are 52 bytes, two lines.
  std::string wide;
  for (int i = 0; i < 26; ++i) wide += "é";
  EXPECT_EQ(ErrorMessageExtraHeight(wide + "\n"), 20);
  UinputSetupState st(Phase::kGroupMember, "root", false);
  st.SetError(title_and_error);
  EXPECT_EQ(st.WindowHeight(), 255);
  st.SetError(std::string(20, '\n'));
  EXPECT_EQ(st.WindowHeight(), 495);
}

// FitHeight grows by the body's overflow, rounded up to whole dp, never past 650 dp.
TEST(UinputSetupHeightTest, FitHeightGrowsByTheOverflow) {
  UinputSetupState st(Phase::kGroupMember, "root", false);
  // No layout yet: nothing overflows.
  EXPECT_EQ(st.BodyOverflow(), 0);
  EXPECT_EQ(st.FitHeight(280, {1.5f, 1.5f}), 280);
  struct Case {
    int64_t overflow;
    int cur;
    float px;
    int want;
  };
  const Case cases[] = {{45, 280, 1.5f, 310}, {1000, 280, 1.5f, 650}, {46, 280, 1.5f, 311},
                        {45, 650, 1.5f, 650}, {45, 700, 1, 700},      {45, 280, 0, 280},
                        {0, 280, 1, 280},     {1, 649, 2, 650}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.overflow);
    st.List.Position.Offset = 0;
    st.List.Position.OffsetLast = -c.overflow;
    EXPECT_EQ(st.BodyOverflow(), c.overflow);
    EXPECT_EQ(st.FitHeight(c.cur, {c.px, c.px}), c.want);
  }
  // Scrolled down, the overflow is the same; room to spare is no overflow.
  st.List.Position.Offset = 20;
  st.List.Position.OffsetLast = -25;
  EXPECT_EQ(st.BodyOverflow(), 45);
  st.List.Position.Offset = 0;
  st.List.Position.OffsetLast = 30;
  EXPECT_EQ(st.BodyOverflow(), 0);
}

// A body taller than its window: the laid-out list reports what did not fit, and FitHeight makes
// room for it.
TEST(UinputSetupHeightTest, ALongCommandOverflowsAndFitHeightShowsItAll) {
  Rig r(Phase::kDeviceGroup);
  std::string cmd = "sudo sh -c '";
  for (int i = 0; i < 40; ++i) cmd += "echo step-" + std::to_string(i) + "; ";
  r.st.SetManual("Reason.", cmd + "'");
  r.Frame();
  const int64_t over = r.st.BodyOverflow();
  EXPECT_GT(over, 0);
  const int fitted = r.st.FitHeight(500, {1, 1});
  EXPECT_EQ(fitted, std::min<int64_t>(650, 500 + over));
  // Laid out at the fitted height (the controller resizes), nothing is cut off any more.
  teglo::testing::FrameHarness h;
  h.Layout({kUinputSetupWidth, fitted}, {1, 1},
           [&](Context gtx) { return UinputSetupStyle{.Theme = &r.th, .State = &r.st}.Layout(gtx); });
  if (fitted < 650) {
    EXPECT_EQ(r.st.BodyOverflow(), 0);
  }
}

TEST(UinputSetupTextsTest, Eli5Builders) {
  EXPECT_EQ(UinputAllowEli5(false),
            "This makes one change: it creates /etc/udev/rules.d/70-zorvik-uinput.rules. With it, the user "
            "who sits at "
            "this computer can use /dev/uinput. A user who logs in over the network cannot.");
  EXPECT_EQ(UinputAllowEli5(true), UinputAllowEli5(false) + " It also loads the uinput kernel module now.");
  EXPECT_EQ(UinputDeviceGroupEli5(false),
            "This will make the following changes:\n\n"
            "• Create /etc/udev/rules.d/99-zorvik.rules\n"
            "• Add your user to the chosen device group");
  EXPECT_EQ(UinputDeviceGroupEli5(true),
            "This will make the following changes:\n\n"
            "• Load the uinput kernel module\n"
            "• Create /etc/udev/rules.d/99-zorvik.rules\n"
            "• Create /etc/modules-load.d/zorvik.conf\n"
            "• Add your user to the chosen device group");
}

TEST(UinputSetupTextsTest, EveryPageSaysItsTexts) {
  struct Case {
    Phase phase;
    const char* heading;
    const char* body;
    std::vector<std::string> actions;
  };
  const Case cases[] = {
      {Phase::kDeviceGroup,
       "Permission Required",
       "Zorvik needs access to /dev/uinput to create virtual input devices. Clicking below will ask for your "
       "admin "
       "password to set up device permissions.",
       {"Use input group", "Choose a different group"}},
      {Phase::kGroupMember,
       "Group Membership",
       "Your user account is not in the plugdev group. Clicking below will ask for your admin password to "
       "add you to "
       "this group.",
       {"Add me to plugdev"}},
      {Phase::kAclConflict,
       "Permission Override Detected",
       "Another program has set access controls on /dev/uinput that override the group permissions. Clicking "
       "below "
       "will ask for your admin password to fix this.",
       {"Fix permissions"}},
      {Phase::kLogout,
       "Almost Done",
       "You've been added to the plugdev group. Please restart your computer for the changes to take effect, "
       "then "
       "re-launch Zorvik.",
       {"OK"}},
      {Phase::kKernelRestart,
       "Restart Needed",
       "A system update installed a new Linux kernel. Zorvik can set up its input device only after the "
       "computer "
       "starts with that kernel. Restart your computer, then start Zorvik again.",
       {"OK"}},
      {Phase::kAllow,
       "Permission Required",
       "Zorvik needs access to /dev/uinput to create a virtual mouse, keyboard and pen. Click Allow and "
       "enter your "
       "password.",
       {"Allow"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading);
    UinputSetupState st(c.phase, "plugdev", true);
    const UinputSetupTexts t = UinputSetupTextsOf(st);
    EXPECT_EQ(t.heading, c.heading);
    EXPECT_EQ(t.body, c.body);
    EXPECT_EQ(t.actions, c.actions);
    EXPECT_FALSE(t.eli5.empty());
  }
  UinputSetupState group(Phase::kDeviceGroup, "root", true);
  EXPECT_EQ(UinputSetupTextsOf(group).eli5, UinputDeviceGroupEli5(true));
  UinputSetupState seat(Phase::kAllow, "root", true);
  EXPECT_EQ(UinputSetupTextsOf(seat).eli5, UinputAllowEli5(true));
  UinputSetupState error(Phase::kGroupMember, "root", false);
  error.SetError("Failed:\n\nx");
  EXPECT_EQ(UinputSetupTextsOf(error).heading, "Setup Failed");
  EXPECT_EQ(UinputSetupTextsOf(error).body, "Failed:\n\nx");
  EXPECT_TRUE(UinputSetupTextsOf(error).eli5.empty());
}

}  // namespace
}  // namespace zorvik::ui
