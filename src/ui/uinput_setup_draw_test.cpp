// The set-up wizard's pages as drawn: the frame's geometry by op-list and accessibility
// inspection (the action row's exact widths, the body's insets, the empty page of an unknown
// phase), and every page against its golden, rendered on llvmpipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "src/ui/theme.h"
#include "src/ui/uinput_setup.h"
#include "teglo/io/input/pointer_queue.h"
#include "teglo/widget/widget_testing.h"
#include "testing/gpu/images.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui {
namespace {

namespace layout = teglo::layout;
namespace widgettest = teglo::widgettest;
using teglo::image::Rectangle;
using Phase = UinputSetupPhase;

// The clickable area around the text `label`: the smallest area taking clicks that holds the
// text's origin.
std::optional<Rectangle> SetupButtonArea(teglo::testing::FrameHarness& h, std::string_view label) {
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

// Every text the page shows, in drawing order.
std::vector<std::string> SetupTexts(teglo::testing::FrameHarness& h) {
  std::vector<teglo::io::input::SemanticNode> nodes;
  h.router().AppendSemantics(nodes);
  std::vector<std::string> out;
  for (const auto& n : nodes) {
    if (!n.Desc.Label.empty()) out.push_back(n.Desc.Label);
  }
  return out;
}

// Two buttons side by side are exactly (W - gap) / 2 pixels wide each with the gap between them;
// a single action spans the whole action area. W is the window less 24 dp at each side.
TEST(UinputSetupDrawTest, ActionRowsSplitTheWidthExactly) {
  struct Case {
    Phase phase;
    bool custom;
    std::vector<std::string> labels;
  };
  const Case cases[] = {{Phase::kDeviceGroup, false, {"Use input group", "Choose a different group"}},
                        {Phase::kDeviceGroup, true, {"Apply", "Back"}},
                        {Phase::kManual, false, {"Copy command", "Quit"}},
                        {Phase::kError, false, {"Try Again", "Quit"}},
                        {Phase::kGroupMember, false, {"Add me to plugdev"}},
                        {Phase::kAllow, false, {"Allow"}},
                        {Phase::kLogout, false, {"OK"}}};
  for (float px : {1.0f, 1.5f}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << px << " " << c.labels[0]);
      const Theme th = NewTheme();
      UinputSetupState st(c.phase, "plugdev", false);
      if (c.custom) st.CustomClick.Click();
      teglo::testing::FrameHarness h;
      const int64_t w = static_cast<int64_t>(460 * px), hgt = static_cast<int64_t>(st.WindowHeight() * px);
      const auto frame = [&] {
        h.Layout({w, hgt}, {px, px}, [&](layout::Context gtx) {
          st.Update(gtx);
          return UinputSetupStyle{.Theme = &th, .State = &st}.Layout(gtx);
        });
      };
      frame();
      ASSERT_EQ(st.ShowCustomInput(), c.custom);
      const int64_t side = static_cast<int64_t>(24 * px), gap = static_cast<int64_t>(10 * px);
      const int64_t area = w - 2 * side;
      std::vector<Rectangle> got;
      for (const std::string& l : c.labels) {
        auto r = SetupButtonArea(h, l);
        ASSERT_TRUE(r) << l;
        got.push_back(*r);
      }
      if (got.size() == 1) {
        EXPECT_EQ(got[0].Min.X, side);
        EXPECT_EQ(got[0].Dx(), area);
      } else {
        EXPECT_EQ(got[0].Min.X, side);
        EXPECT_EQ(got[0].Dx(), (area - gap) / 2);
        EXPECT_EQ(got[1].Min.X, got[0].Max.X + gap);
        EXPECT_EQ(got[1].Dx(), (area - gap) / 2);
        EXPECT_EQ(got[0].Min.Y, got[1].Min.Y);
      }
      // The action row ends 28 dp above the window's bottom edge.
      EXPECT_EQ(got[0].Max.Y, hgt - static_cast<int64_t>(28 * px));
    }
  }
}

// The help control sits 8 dp right of the heading; in its "hide" form it is a text button.
TEST(UinputSetupDrawTest, HelpControlBesideTheHeading) {
  const Theme th = NewTheme();
  UinputSetupState st(Phase::kGroupMember, "plugdev", false);
  teglo::testing::FrameHarness h;
  const auto frame = [&] {
    h.Layout({460, st.WindowHeight()}, {1, 1}, [&](layout::Context gtx) {
      st.Update(gtx);
      return UinputSetupStyle{.Theme = &th, .State = &st}.Layout(gtx);
    });
  };
  frame();
  auto help = SetupButtonArea(h, "?");
  ASSERT_TRUE(help);
  EXPECT_EQ(help->Dx(), 24);
  EXPECT_EQ(help->Dy(), 24);
  // Icon (48 + 12) below the 28 dp top inset: the heading row starts at 88.
  EXPECT_GE(help->Min.Y, 88);
  EXPECT_LT(help->Max.Y, 88 + 40);
  // The heading and the control are centred as a pair.
  st.HelpClick.Click();
  frame();
  EXPECT_TRUE(st.ShowEli5());
  EXPECT_FALSE(SetupButtonArea(h, "?"));
  EXPECT_TRUE(SetupButtonArea(h, "hide"));
}

// Each page draws exactly the texts it says it has: icon aside, the heading, the help mark, the
// body, the explanation while shown, and the action row's labels.
TEST(UinputSetupDrawTest, EveryPageDrawsItsTexts) {
  const Theme th = NewTheme();
  for (int v = 0; v <= 7; ++v) {
    for (bool eli5 : {false, true}) {
      SCOPED_TRACE(::testing::Message() << v << (eli5 ? " with help" : ""));
      UinputSetupState st(static_cast<Phase>(v), "plugdev", false);
      if (v == 4) {
        st.SetPhase(Phase::kGroupMember);
        st.SetManual("Why.", "sudo sh -c 'x'");
      }
      if (v == 5) st.SetError("Failed:\n\nboom");
      if (eli5) st.HelpClick.Click();
      teglo::testing::FrameHarness h;
      for (int frame = 0; frame < 2; ++frame) {
        h.Layout({460, st.WindowHeight()}, {1, 1}, [&](layout::Context gtx) {
          st.Update(gtx);
          return UinputSetupStyle{.Theme = &th, .State = &st}.Layout(gtx);
        });
      }
      const UinputSetupTexts t = UinputSetupTextsOf(st);
      std::vector<std::string> want = {t.heading};
      if (v != 5) want.push_back(eli5 ? "hide" : "?");
      want.push_back(t.body);
      if (v == 4) want.push_back("sudo sh -c 'x'");
      if (eli5 && v != 5) want.push_back(t.eli5);
      for (const std::string& a : t.actions) want.push_back(a);
      // The accessibility tree lists clickable areas apart from plain text: compare as sets.
      std::vector<std::string> got = SetupTexts(h);
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    }
  }
}

// A phase outside the named ones draws the Surface colour and nothing else.
TEST(UinputSetupDrawTest, AnUnknownPhaseDrawsOnlyTheBackground) {
  const Theme th = NewTheme();
  for (int v : {-1, 8, 42}) {
    UinputSetupState st(static_cast<Phase>(v), "root", false);
    teglo::op::Ops ops;
    const layout::Dimensions d =
        UinputSetupStyle{.Theme = &th, .State = &st}.Layout(widgettest::Ctx(ops, {460, 310}, {0, 0}));
    EXPECT_EQ(d.Size.X, 460);
    const auto paints = widgettest::Paints(ops);
    ASSERT_FALSE(paints.empty());
    for (const auto& p : paints) EXPECT_EQ(p.color, th.Palette.Surface);
  }
}

// The error text is drawn in DangerText, the body texts of other pages in TextSecondary.
TEST(UinputSetupDrawTest, TheErrorPageWritesItsTextInDangerText) {
  const Theme th = NewTheme();
  UinputSetupState st(Phase::kGroupMember, "root", false);
  teglo::op::Ops before;
  UinputSetupStyle{.Theme = &th, .State = &st}.Layout(widgettest::Ctx(before, {460, 280}, {0, 0}));
  EXPECT_TRUE(widgettest::PaintsOf(before, th.Palette.DangerText).empty());
  EXPECT_FALSE(widgettest::PaintsOf(before, th.Palette.TextSecondary).empty());
  st.SetError("Failed to add user to group:\n\nexit status 1");
  teglo::op::Ops after;
  UinputSetupStyle{.Theme = &th, .State = &st}.Layout(
      widgettest::Ctx(after, {460, st.WindowHeight()}, {0, 0}));
  EXPECT_FALSE(widgettest::PaintsOf(after, th.Palette.DangerText).empty());
  EXPECT_FALSE(widgettest::PaintsOf(after, th.Palette.Danger).empty());  // the error icon
}

struct SetupGoldenCase {
  const char* name;
  Phase phase;
  bool eli5 = false;
  bool custom = false;
  bool busy = false;
  bool module = false;
};
void PrintTo(const SetupGoldenCase& c, std::ostream* os) { *os << c.name; }

class UinputSetupGoldenTest : public ::testing::TestWithParam<SetupGoldenCase> {};

TEST_P(UinputSetupGoldenTest, MatchesItsGolden) {
  const SetupGoldenCase& c = GetParam();
  const Theme th = NewTheme();
  UinputSetupState st(
      c.phase, c.phase == Phase::kDeviceGroup || c.phase == Phase::kAllow ? "root" : "plugdev", c.module);
  if (c.phase == Phase::kManual) {
    st.SetPhase(Phase::kGroupMember);
    st.SetManual(
        "No polkit authentication agent is running in this session, so Zorvik cannot ask for administrator "
        "rights on your behalf.",
        "sudo sh -c 'usermod -aG plugdev alice'");
  }
  if (c.phase == Phase::kError) st.SetError("Failed to add user to group:\n\npkexec: exit status 127");
  if (c.eli5) st.HelpClick.Click();
  if (c.custom) st.CustomClick.Click();
  teglo::testing::FrameHarness h;
  // The first frame handles the clicks, the second draws their outcome at the new height.
  h.Layout({460, st.WindowHeight()}, {1, 1}, [&](layout::Context gtx) {
    st.Update(gtx);
    return UinputSetupStyle{.Theme = &th, .State = &st}.Layout(gtx);
  });
  if (c.custom) st.CustomInput.Editor.SetText("plugdev");
  st.SetBusy(c.busy);
  // As the window shows it: at the page's height, grown to fit what did not.
  teglo::op::Ops first;
  UinputSetupStyle{.Theme = &th, .State = &st}.Layout(
      widgettest::Ctx(first, {460, st.WindowHeight()}, {0, 0}));
  const int height = st.FitHeight(st.WindowHeight(), {1, 1});
  widgettest::Renderer renderer;
  ASSERT_TRUE(renderer.Open(460, height));
  teglo::op::Ops ops;
  UinputSetupStyle{.Theme = &th, .State = &st}.Layout(widgettest::Ctx(ops, {460, height}, {0, 0}));
  EXPECT_EQ(st.BodyOverflow(), 0) << "the grown window still cuts the page off";
  const teglo::image::RGBAImage img = renderer.Draw(ops);
  EXPECT_TRUE(
      teglo::gputest::CompareGolden(img, std::string(ZORVIK_UI_TESTDATA "/uinput_setup_") + c.name + ".png"));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, UinputSetupGoldenTest,
    ::testing::Values(
        SetupGoldenCase{.name = "device_group", .phase = Phase::kDeviceGroup},
        SetupGoldenCase{.name = "device_group_field", .phase = Phase::kDeviceGroup, .custom = true},
        SetupGoldenCase{
            .name = "device_group_help_module", .phase = Phase::kDeviceGroup, .eli5 = true, .module = true},
        SetupGoldenCase{.name = "group_member", .phase = Phase::kGroupMember},
        SetupGoldenCase{.name = "acl_conflict", .phase = Phase::kAclConflict},
        SetupGoldenCase{.name = "logout", .phase = Phase::kLogout},
        SetupGoldenCase{.name = "manual", .phase = Phase::kManual},
        SetupGoldenCase{.name = "manual_help", .phase = Phase::kManual, .eli5 = true},
        SetupGoldenCase{.name = "error", .phase = Phase::kError},
        SetupGoldenCase{.name = "kernel_restart", .phase = Phase::kKernelRestart},
        SetupGoldenCase{.name = "allow", .phase = Phase::kAllow},
        SetupGoldenCase{.name = "allow_busy_help", .phase = Phase::kAllow, .eli5 = true, .busy = true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvik::ui
