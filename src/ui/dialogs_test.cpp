// The small dialogs' states and frames: what a name may be, what submits and cancels, the flags
// of the confirmations and notices, the texts built from names, the pair of equal buttons and the
// off-screen heights, laid out through the frame harness with real input and the real shaper.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/ui/add_device.h"
#include "src/ui/app_notice.h"
#include "src/ui/background.h"
#include "src/ui/device_delete.h"
#include "src/ui/device_rename.h"
#include "src/ui/device_repairqr.h"
#include "src/ui/dialog_frame.h"
#include "src/ui/measure.h"
#include "src/ui/no_network.h"
#include "src/ui/rename_server.h"
#include "src/ui/screen_warning.h"
#include "src/ui/text_injection_consent.h"
#include "teglo/io/key.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"
#include "teglo/widget/widget_testing.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui::dialogstest {
namespace {

namespace layout = teglo::layout;
namespace widgettest = teglo::widgettest;
using teglo::image::NRGBA;
using teglo::image::Point;

// The window width for every rig. ClickButton aims at its quarters, and the confirm headings are
// measured at this width.
constexpr int64_t kWidth = 380;

// One dialog in a kWidth-wide window at one pixel per dp: each frame runs update, then layout,
// as the application does.
struct DialogRig {
  // A fresh harness per rig, so focus and pointer state start empty.
  teglo::testing::FrameHarness h;
  Theme th = NewTheme();
  // The content height from the latest Frame. ClickButton reads it, so a Frame must run before any
  // click.
  int64_t height = 0;
  // update and draw must both be set before the first Frame; NameRig and the AppNotice test set
  // them.
  std::function<void(const layout::Context&)> update;
  std::function<layout::Dimensions(const layout::Context&)> draw;

  // The window is kWidth by 800. Input queued before this call reaches update in this frame, then
  // draw records the new height.
  void Frame() {
    h.Layout({kWidth, 800}, {1, 1}, [&](layout::Context gtx) {
      update(gtx);
      const layout::Dimensions d = draw(gtx);
      height = d.Size.Y;
      return d;
    });
  }
  // A click on the left or right button of the bottom row, margin_v above the dialog's bottom.
  void ClickButton(bool right, int64_t margin_v) {
    // The middle of the left or right half: 95 or 285 at 380.
    const float x = right ? kWidth * 3 / 4.0f : kWidth / 4.0f;
    // 8 px above the bottom margin, which lands inside the button row. For example, height 300
    // with margin 28 aims at y 264.
    const float y = static_cast<float>(height - margin_v - 8);
    h.MouseMove({x, y});
    h.MousePress({x, y});
    h.MouseRelease({x, y});
  }
  // The name editors have Submit set (checked below), so Return in a focused field submits.
  void Enter() {
    h.KeyPress(std::string(teglo::io::key::kNameReturn));
    h.KeyRelease(std::string(teglo::io::key::kNameReturn));
  }
  void Key(std::string_view name) {
    h.KeyPress(std::string(name));
    h.KeyRelease(std::string(name));
  }
  // One step forward, from no focus to the first focusable widget.
  void FocusNext() { h.router().MoveFocus(teglo::io::key::FocusDirection::kForward); }
  // True if any paint in the last frame's ops uses colour c. The tests use it to see the confirm
  // button greyed (TextTertiary) or live (Primary).
  bool Painted(NRGBA c) { return !widgettest::PaintsOf(h.ops(), c).empty(); }
};

// Name() strips Unicode white space at both ends and keeps inner runs. CanGenerate is true exactly
// when the stripped name is non-empty.
TEST(NameDialog, NameTrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string typed, want;
  };
  const Case cases[] = {
      {"  My iPhone  ", "My iPhone"},
      {"\u00a0\t Ada's  iPad\u2003\n", "Ada's  iPad"},  // no-break and em spaces count; inner blanks stay
      {"", ""},
      {" \u3000 \t", ""},
  };
  for (const Case& c : cases) {
    // A fresh state for each case, so no earlier text is left behind.
    AddDeviceState s;
    s.NameInput.Editor.SetText(c.typed);
    EXPECT_EQ(s.Name(), c.want) << c.typed;
    EXPECT_EQ(s.CanGenerate(), !c.want.empty()) << c.typed;
  }
}

// The three name dialogs through one table: their confirm clickable, margin and preset.
struct NameDialogCase {
  std::string name;
  std::function<NameDialogState*()> make;
  std::function<void(NameDialogState*, const layout::Context&)> update;
  std::function<layout::Dimensions(const Theme&, NameDialogState*, const layout::Context&)> draw;
  int64_t margin_v;
};

// Each entry downcasts to the concrete state its own make created. Swapping make between entries
// would break the static_casts.
std::vector<NameDialogCase> NameDialogs() {
  return {
      {"AddDevice", [] { return new AddDeviceState(); },
       [](NameDialogState* s, const layout::Context& g) { static_cast<AddDeviceState*>(s)->Update(g); },
       [](const Theme& th, NameDialogState* s, const layout::Context& g) {
         return AddDeviceStyle{&th, static_cast<AddDeviceState*>(s)}.Layout(g);
       },
       32},
      {"RenameDevice", [] { return new RenameDeviceState("dev-1", ""); },
       [](NameDialogState* s, const layout::Context& g) { static_cast<RenameDeviceState*>(s)->Update(g); },
       [](const Theme& th, NameDialogState* s, const layout::Context& g) {
         return RenameDeviceStyle{&th, static_cast<RenameDeviceState*>(s)}.Layout(g);
       },
       28},
      {"RenameServer", [] { return new RenameServerState(""); },
       [](NameDialogState* s, const layout::Context& g) { static_cast<RenameServerState*>(s)->Update(g); },
       [](const Theme& th, NameDialogState* s, const layout::Context& g) {
         return RenameServerStyle{&th, static_cast<RenameServerState*>(s)}.Layout(g);
       },
       28},
  };
}

// The rig owns the state through the base pointer, and its update and draw call the case's
// functions with it.
struct NameRig : DialogRig {
  std::unique_ptr<NameDialogState> s;
  // The lambdas capture this and a copy of c, so the case may go away after construction; the rig
  // itself must stay where it was built. The first frame lays out the field so it can take focus,
  // and the second applies that focus.
  explicit NameRig(const NameDialogCase& c) : s(c.make()) {
    update = [this, c](const layout::Context& g) { c.update(s.get(), g); };
    draw = [this, c](const layout::Context& g) { return c.draw(th, s.get(), g); };
    Frame();
    FocusNext();  // the field comes first in the focus order
    Frame();
  }
};

TEST(NameDialog, ABlankNameGreysConfirmAndEnterAndClicksDoNothing) {
  for (const NameDialogCase& c : NameDialogs()) {
    NameRig r(c);
    // Only white space, which strips to an empty name.
    r.s->NameInput.Editor.SetText(" \t ");
    r.Frame();
    // A TextTertiary paint is the greyed confirm button.
    EXPECT_TRUE(r.Painted(r.th.Palette.TextTertiary)) << c.name;
    // Return and the click are both queued, and the next Frame delivers them together.
    r.Enter();
    r.ClickButton(/*right=*/true, c.margin_v);
    r.Frame();
    EXPECT_FALSE(r.s->Submitted()) << c.name;
    // The dropped click and Enter do not count later, once a name is there.
    r.s->NameInput.Editor.SetText("Pad");
    r.Frame();
    r.Frame();
    EXPECT_FALSE(r.s->Submitted()) << c.name;
    EXPECT_FALSE(r.Painted(r.th.Palette.TextTertiary)) << c.name << ": the confirm button is live again";
    EXPECT_TRUE(r.Painted(r.th.Palette.Primary)) << c.name;
  }
}

// Submitted and Cancelled are set independently: both can be set in one frame, and neither is
// reset afterwards.
TEST(NameDialog, EnterOrConfirmSubmitsCancelCancelsAndTheFlagsStay) {
  struct Input {
    std::string name;
    bool enter, confirm, cancel;
    bool want_submitted, want_cancelled;
  };
  // The fields are name, enter, confirm, cancel, want_submitted, want_cancelled. So
  // CancelAndEnterInOneFrame sends Return and a Cancel click and expects both flags set.
  const Input inputs[] = {
      {"Enter", true, false, false, true, false},
      {"Confirm", false, true, false, true, false},
      {"EnterAndConfirmInOneFrame", true, true, false, true, false},
      {"Cancel", false, false, true, false, true},
      {"CancelAndEnterInOneFrame", true, false, true, true, true},
      {"CancelAndConfirmInOneFrame", false, true, true, true, true},
  };
  for (const NameDialogCase& c : NameDialogs()) {
    for (const Input& in : inputs) {
      NameRig r(c);
      // A name and one frame make the confirm button live before the inputs arrive.
      r.s->NameInput.Editor.SetText("Pad");
      r.Frame();
      if (in.enter) r.Enter();
      if (in.confirm) r.ClickButton(true, c.margin_v);
      if (in.cancel) r.ClickButton(false, c.margin_v);
      // A single frame handles every input queued above.
      r.Frame();
      EXPECT_EQ(r.s->Submitted(), in.want_submitted) << c.name << " " << in.name;
      EXPECT_EQ(r.s->Cancelled(), in.want_cancelled) << c.name << " " << in.name;
      // Blanking the name afterwards greys the button but leaves Submitted as it was.
      r.s->NameInput.Editor.SetText("");
      r.Frame();
      EXPECT_EQ(r.s->Submitted(), in.want_submitted) << c.name << " " << in.name << ": never cleared";
    }
  }
}

TEST(NameDialog, RenamesOpenWithTheCurrentNameAndClearingGreysSave) {
  RenameDeviceState dev("dev-1", "Ada's iPad");
  EXPECT_EQ(dev.NameInput.Editor.Text(), "Ada's iPad");
  EXPECT_EQ(dev.DeviceID(), "dev-1");
  EXPECT_TRUE(dev.CanSave());
  EXPECT_TRUE(dev.NameInput.Editor.SingleLine);
  EXPECT_TRUE(dev.NameInput.Editor.Submit);
  RenameServerState srv("Desk");
  EXPECT_EQ(srv.NameInput.Editor.Text(), "Desk");

  // Entry 2 is RenameServer. The next line keeps its update, draw and margin but presets the name
  // "Desk".
  const NameDialogCase c = NameDialogs()[2];
  NameRig r({c.name, [] { return new RenameServerState("Desk"); }, c.update, c.draw, c.margin_v});
  // After the rig's two frames the preset name keeps confirm live.
  EXPECT_FALSE(r.Painted(r.th.Palette.TextTertiary));
  r.s->NameInput.Editor.SetText("");
  r.Frame();
  EXPECT_TRUE(r.Painted(r.th.Palette.TextTertiary)) << "the check runs in every frame";
}

// Each button gets floor((avail - gap) / 2), clamped at 0, and the right one starts at width +
// gap. From the cases, the gap is 10 px at scale 1, giving (300 - 10) / 2 = 145 and a right edge
// start of 155. At scale 1.5 the gap is 15 px, giving 142 and 157.
TEST(ButtonPair, TwoEqualButtonsAndTheOddPixelStaysEmptyAtTheRight) {
  struct Case {
    int64_t avail;
    float px;
    int64_t want_w, want_right_x;
  };
  const Case cases[] = {
      {300, 1, 145, 155},
      {301, 1, 145, 155},     // 291 / 2: one pixel left over after the right button
      {300, 1.5f, 142, 157},  // the gap is 15 px
      {5, 1, 0, 0},           // narrower than the gap: no negative widths
  };
  for (const Case& c : cases) {
    teglo::op::Ops ops;
    // The last argument is the pixels per dp, which scales the gap.
    const layout::Context gtx = widgettest::Ctx(ops, {c.avail, 100}, {}, c.px);
    const NRGBA left_c{1, 2, 3, 255}, right_c{4, 5, 6, 255};
    // Records min and max width offered per call; equal values mean each button is given an exact
    // width.
    std::vector<std::pair<int64_t, int64_t>> got;  // min and max width offered
    // The inner lambda copies col because it outlives the outer lambda's parameter. It records its
    // constraints and paints a min-width, 10 px tall rectangle.
    const auto fill = [&](NRGBA col) {
      return [&, col](layout::Context g) {
        got.emplace_back(g.Constraints.Min.X, g.Constraints.Max.X);
        const Point sz{g.Constraints.Min.X, 10};
        teglo::op::paint::FillShape(*g.Ops, col, teglo::op::clip::Rect{{{0, 0}, sz}}.Op());
        return layout::Dimensions{.Size = sz};
      };
    };
    const auto l = fill(left_c);
    const auto r = fill(right_c);
    const layout::Dimensions d = LayoutButtonPair(gtx, l, r);
    // LayoutButtonPair calls each side exactly once.
    ASSERT_EQ(got.size(), 2u);
    for (const auto& [mn, mx] : got) {
      EXPECT_EQ(mn, c.want_w) << c.avail;
      EXPECT_EQ(mx, c.want_w) << c.avail;
    }
    // The exported width function agrees with what the layout offered.
    EXPECT_EQ(PairedButtonWidth(c.avail, gtx.Dp(kDialogButtonGap)), c.want_w);
    EXPECT_LE(d.Size.X, c.avail);
    // A zero width paints nothing, so there is no right rectangle to find.
    if (c.want_w == 0) continue;  // nothing painted to find
    const auto rp = widgettest::PaintsOf(ops, right_c);
    ASSERT_EQ(rp.size(), 1u);
    // The right button sits at width + gap and spans exactly width.
    EXPECT_EQ(rp[0].Area().Min.X, c.want_right_x) << c.avail;
    EXPECT_EQ(rp[0].Area().Max.X, c.want_right_x + c.want_w) << c.avail;
  }
}

// The name is quoted verbatim, so an empty name leaves empty quotes.
TEST(ConfirmDialogs, HeadingsFromEmptyAndLongNames) {
  EXPECT_EQ(DeleteDeviceState("id", "").DeleteHeading(), "Delete \"\"?");
  EXPECT_EQ(DeleteDeviceState("id", "Ada's iPad").DeleteHeading(), "Delete \"Ada's iPad\"?");
  EXPECT_EQ(RepairQRState("id", "").Heading(), "Re-pair \"\"?");
  RepairQRState rq("a", "Alpha");
  // SetDevice replaces both the id and the name shown in the heading.
  rq.SetDevice("b", "Beta");
  EXPECT_EQ(rq.DeviceID(), "b");
  EXPECT_EQ(rq.Heading(), "Re-pair \"Beta\"?");

  // A long name wraps inside the heading: the dialog grows by whole lines, its width stays.
  const Theme th = NewTheme();
  // Measures the whole Delete dialog at kWidth and checks each layout keeps exactly that width.
  const auto height = [&](const std::string& name) {
    DeleteDeviceState s("id", name);
    return MeasureDialogHeight(kWidth, [&](const layout::Context& g) {
      const layout::Dimensions d = DeleteDeviceStyle{&th, &s}.Layout(g);
      EXPECT_EQ(d.Size.X, kWidth);
      return d;
    });
  };
  // 120 W's wrap to extra lines, adding more than 40 px over a one-line name.
  EXPECT_GT(height(std::string(120, 'W')), height("Pad") + 40);
  // An empty heading still takes the same single line as a short name.
  EXPECT_EQ(height(""), height("Pad"));
}

// Click() requests a click, and the state sees it only at Update. A second Update with no new
// click shows the flags stay set.
TEST(ConfirmAndNoticeDialogs, EachButtonSetsItsFlagBothInOneFrameAndNoneIsCleared) {
  teglo::op::Ops ops;
  const layout::Context gtx = widgettest::Ctx(ops, {kWidth, 600});
  {
    DeleteDeviceState s("id", "n");
    // Two buttons clicked before one Update, so both flags come from the same frame.
    s.CancelClick.Click();
    s.DeleteClick.Click();
    s.Update(gtx);
    s.Update(gtx);
    EXPECT_TRUE(s.Cancelled());
    EXPECT_TRUE(s.Confirmed());
  }
  {
    RepairQRState s("id", "n");
    s.ContinueClick.Click();
    s.Update(gtx);
    EXPECT_TRUE(s.Confirmed());
    EXPECT_FALSE(s.Cancelled());
  }
  {
    ScreenWarningState s("m");
    s.TryAgainClick.Click();
    s.KeepClick.Click();
    s.Update(gtx);
    s.Update(gtx);
    EXPECT_TRUE(s.TryAgain());
    EXPECT_TRUE(s.KeepChosen());
  }
  for (const bool allow : {false, true}) {
    TextInjectionConsentState s(TextInjectionChange::kRegisterInputMethod);
    (allow ? s.AllowClick : s.DeclineClick).Click();
    // A requested click is not an answer until Update runs.
    EXPECT_FALSE(s.Answered());
    s.Update(gtx);
    s.Update(gtx);
    EXPECT_TRUE(s.Answered());
    EXPECT_EQ(s.Allowed(), allow);
  }
  {
    NoNetworkState n;
    ScreenDisclaimerState d;
    AppNoticeState a("App", "Do this.");
    n.OKClick.Click();
    d.OKClick.Click();
    a.CloseClick.Click();
    n.Update(gtx);
    d.Update(gtx);
    a.Update(gtx);
    // Only n gets a second Update, which shows its flag outlives a frame with no click.
    n.Update(gtx);
    EXPECT_TRUE(n.Dismissed());
    EXPECT_TRUE(d.Accepted());
    EXPECT_TRUE(a.Closed());
  }
}

// The lower bound adds up to 280 dp: 28 + 48 + 16 + 20 + 8 + 60 + 8 + 24 + 40 + 28.
TEST(ConsentHeight, TheSameForEveryChangeAndNotCappedByTheBound) {
  const int64_t h0 = TextInjectionConsentHeight(TextInjectionChange::kNothing);
  const int64_t h1 = TextInjectionConsentHeight(TextInjectionChange::kRegisterInputMethod);
  EXPECT_EQ(h0, h1);
  // Icon, heading, two paragraphs of several lines and the buttons, between 28 dp margins.
  EXPECT_GT(h0, 28 + 48 + 16 + 20 + 8 + 4 * 15 + 8 + 24 + 40 + 28);
  EXPECT_LT(h0, 1000);
  // The measure's 4000 bounds the painted background only.
  EXPECT_EQ(MeasureDialogHeight(420,
                                [](const layout::Context& g) {
                                  EXPECT_EQ(g.Constraints.Max, (Point{420, 4000}));
                                  return LayoutBgFit(g, {}, [](layout::Context) {
                                    return layout::Dimensions{.Size = {420, 5000}};
                                  });
                                }),
            5000);
}

// Both texts insert the app name as given. An empty name leaves a leading space, or a double space
// inside the label.
TEST(AppNotice, TextsFromEmptyNamesAndAHeightThatGrowsWithTheRemedy) {
  EXPECT_EQ(AppNoticeHeading(""), " cannot see your pen");
  EXPECT_EQ(AppNoticeSuppressLabel(""), "Don't tell me about  again");
  EXPECT_EQ(AppNoticeHeading("Krita"), "Krita cannot see your pen");
  EXPECT_EQ(AppNoticeSuppressLabel("Krita"), "Don't tell me about Krita again");

  // Ten repeats of the remedy must add more than five 15 px lines to the height.
  const int64_t short_h = AppNoticeHeight("Krita", "Turn on tablet input.");
  std::string longer;
  for (int i = 0; i < 10; ++i) longer += "Open the settings and turn on tablet input. ";
  const int64_t long_h = AppNoticeHeight("Krita", longer);
  EXPECT_GT(long_h, short_h + 5 * 15);
  std::string huge;
  for (int i = 0; i < 200; ++i) huge += longer;
  // A very long remedy measures past 4000, so AppNoticeHeight does not clamp to the measure's
  // bound.
  EXPECT_GT(AppNoticeHeight("Krita", huge), 4000);
}

// Space toggles the check box while it has focus; Suppressed reports its value when Close is
// pressed. Untouched gives false, one toggle gives true, two give false.
TEST(AppNotice, OnlyTheCheckBoxValueAtClosingCounts) {
  struct Case {
    std::string name;
    int toggles;
    bool want;
  };
  const Case cases[] = {{"Untouched", 0, false}, {"Ticked", 1, true}, {"TickedAndUnticked", 2, false}};
  for (const Case& c : cases) {
    AppNoticeState s("Krita", "Turn on tablet input.");
    DialogRig r;
    r.update = [&](const layout::Context& g) { s.Update(g); };
    r.draw = [&](const layout::Context& g) { return AppNoticeStyle{&r.th, &s}.Layout(g); };
    r.Frame();
    // The first focus step lands on the check box.
    r.FocusNext();  // the check box, then "Close"
    r.Frame();
    for (int i = 0; i < c.toggles; ++i) {
      r.Key(teglo::io::key::kNameSpace);
      r.Frame();
    }
    EXPECT_FALSE(s.Closed()) << c.name;
    // The second step moves to Close, and Space then activates it.
    r.FocusNext();
    r.Frame();
    r.Key(teglo::io::key::kNameSpace);
    r.Frame();
    EXPECT_TRUE(s.Closed()) << c.name;
    EXPECT_EQ(s.Suppressed(), c.want) << c.name;
  }
}

TEST(ScreenWarning, ALongMessageWraps) {
  const Theme th = NewTheme();
  // Each message is measured in its own state at the warning's 460 width.
  const auto height = [&](const std::string& msg) {
    ScreenWarningState s(msg);
    return MeasureDialogHeight(460, [&](const layout::Context& g) {
      return ScreenWarningStyle{&th, &s}.Layout(g);
    });
  };
  std::string long_msg;
  for (int i = 0; i < 6; ++i) long_msg += "You appear to be sharing a region of your screen. ";
  // Six sentences wrap to more than four extra 15 px lines over a one-word message.
  EXPECT_GT(height(long_msg), height("Short.") + 4 * 15);
}

}  // namespace
}  // namespace zorvik::ui::dialogstest
