// The About window's content drawn on llvmpipe: the header without and with a security notice and
// an unfolded entry against goldens in both palettes; the hand cursor over the links only; the
// unfolded text's background, the chevron's turn and the wheel by op-list inspection and pixel
// probes; a logo that is not blank and a broken one that leaves its square empty.
// TEGLO_UPDATE_GOLDEN=1 writes the pictures instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/ui/about.h"
#include "src/ui/about_testing.h"
#include "teglo/widget/widget_testing.h"
#include "testing/gpu/images.h"

namespace zorvik::ui::aboutdrawtest {
namespace {

using abouttest::AboutRig;
using abouttest::Centre;
using abouttest::SixteenRows;
using teglo::image::NRGBA;
using teglo::image::Point;
using teglo::image::Rectangle;
namespace widgettest = teglo::widgettest;

constexpr Point kWindow{420, 460};

bool SameColour(teglo::image::RGBA got, NRGBA want) {
  return widgettest::Near(got, teglo::image::Premultiply(want), 3);
}

// The bounding box of the paints in colour c whose area lies inside r.
Rectangle PaintBox(const teglo::op::Ops& ops, NRGBA c, Rectangle r) {
  Rectangle box{};
  for (const widgettest::Painted& p : widgettest::PaintsOf(ops, c)) {
    const Rectangle a = p.Area();
    if (a.Empty() || r.Intersect(a) != a) continue;
    box = box.Empty() ? a : box.Union(a);
  }
  return box;
}

TEST(AboutDraw, TheHandCursorOverBothLinksAndNowhereElse) {
  AboutRig rig(SixteenRows(), kWindow);
  rig.update = AboutUpdate{"2.0.0", false};
  rig.Frame();
  (void)rig.h.TakeLog();
  const Rectangle maker = *rig.LabelAt(kMakerName);
  const Rectangle notes = *rig.LabelAt(kWhatChanged);
  const Rectangle title = *rig.LabelAt(kAboutTitle);
  const Rectangle prefix = *rig.LabelAt(kMakerPrefix);
  struct Case {
    const char* what;
    Point at;
    bool hand;
  };
  const Case cases[] = {
      {"maker", Centre(maker), true},       {"title", Centre(title), false},
      {"what changed", Centre(notes), true}, {"maker prefix", Centre(prefix), false},
  };
  for (const Case& c : cases) {
    rig.h.MouseMove({static_cast<float>(c.at.X), static_cast<float>(c.at.Y)});
    rig.Frame();
    const std::vector<std::string> log = rig.h.TakeLog();
    const bool hand = std::find(log.begin(), log.end(), "cursor: Pointer") != log.end();
    const bool back = std::find(log.begin(), log.end(), "cursor: Default") != log.end();
    EXPECT_EQ(hand, c.hand) << c.what << ": " << ::testing::PrintToString(log);
    if (!c.hand) {
      EXPECT_TRUE(back) << c.what << ": " << ::testing::PrintToString(log);
    }
  }
}

TEST(AboutDraw, LinksReportTheirClicksAndTheNoticeOnlyWhileItShows) {
  AboutRig rig(SixteenRows(), kWindow);
  rig.update = AboutUpdate{"2.0.0", false};
  rig.Frame();
  const Point notes = Centre(*rig.LabelAt(kWhatChanged));
  const Point maker = Centre(*rig.LabelAt(kMakerName));
  const Point notice_text = Centre(*rig.LabelAt("Version 2.0.0 is available. "));
  bool company = false, update = false;
  const auto frame_reading = [&] {
    rig.h.Layout(kWindow, {1, 1}, [&](teglo::layout::Context gtx) {
      rig.state.Update(gtx);
      company = rig.state.CompanyClicked(gtx);
      update = rig.update && rig.state.UpdateClicked(gtx);
      return AboutStyle{.Theme = &rig.th, .State = &rig.state, .Version = "1.1.0",
                        .Update = rig.update ? &*rig.update : nullptr}
          .Layout(gtx);
    });
  };
  const auto click = [&](Point p) {
    const teglo::f32::Point at{static_cast<float>(p.X), static_cast<float>(p.Y)};
    rig.h.MouseMove(at);
    rig.h.MousePress(at);
    rig.h.MouseRelease(at);
    frame_reading();
  };
  click(notes);
  EXPECT_TRUE(update);
  EXPECT_FALSE(company);
  click(maker);
  EXPECT_TRUE(company);
  EXPECT_FALSE(update);
  // Without a release the line is gone: the maker's line moves up and a click where the link
  // stood is nobody's.
  rig.update.reset();
  frame_reading();
  EXPECT_LT(Centre(*rig.LabelAt(kMakerName)).Y, maker.Y);
  // The notice's text start now lies left of the maker's line; its link's place may be on it.
  click(notice_text);
  EXPECT_FALSE(company);
  click(notes);
  rig.update = AboutUpdate{"2.0.0", false};
  frame_reading();
  EXPECT_FALSE(update) << "a click without a notice was kept for later";
  EXPECT_EQ(rig.Expanded(), std::vector<bool>(16, false));
}

TEST(AboutDraw, AnUnfoldedEntryShowsItsTextOnBgLighterAndTheChevronTurnsDown) {
  widgettest::Renderer gpu;
  ASSERT_TRUE(gpu.Open(kWindow.X, kWindow.Y));
  AboutRig rig(AboutLicenses(), kWindow);
  rig.Frame();
  const Rectangle name = *rig.LabelAt("Teglo");
  // The row spans the list; the chevron sits at its right end, left of the scrollbar.
  const Rectangle row{{0, name.Min.Y - 10}, {kWindow.X, name.Max.Y + 30}};
  const Rectangle right = PaintBox(rig.h.ops(), rig.th.Palette.TextTertiary, row);
  ASSERT_FALSE(right.Empty());
  EXPECT_GT(right.Min.X, kWindow.X - 50);
  EXPECT_GT(right.Dy(), right.Dx()) << "a folded entry's chevron points right";
  const teglo::image::RGBAImage before = gpu.Draw(rig.h.ops());
  rig.Click(Centre(name));
  ASSERT_TRUE(rig.state.IsExpanded(0));
  const Rectangle down = PaintBox(rig.h.ops(), rig.th.Palette.TextTertiary, row);
  ASSERT_FALSE(down.Empty());
  EXPECT_GT(down.Dx(), down.Dy()) << "an unfolded entry's chevron points down";
  // The text's band under the row, on BgLighter where the window was Surface before.
  const std::optional<Rectangle> text = rig.LabelAt(SplitLicenseText(LicenseTextFor("Teglo")).front());
  ASSERT_TRUE(text.has_value());
  const Point probe{4, text->Min.Y + 2};
  const teglo::image::RGBAImage after = gpu.Draw(rig.h.ops());
  EXPECT_TRUE(SameColour(before.At(probe.X, probe.Y), rig.th.Palette.Surface));
  EXPECT_TRUE(SameColour(after.At(probe.X, probe.Y), rig.th.Palette.BgLighter));
}

TEST(AboutDraw, TheWheelScrollsTheListAndNotTheHeader) {
  AboutRig rig(AboutLicenses(), kWindow);
  rig.Frame();
  const Rectangle title = *rig.LabelAt(kAboutTitle);
  const Rectangle first = *rig.LabelAt("Teglo");
  rig.Scroll({210, 400}, 60);
  const std::optional<Rectangle> moved = rig.LabelAt("Teglo");
  ASSERT_TRUE(moved.has_value());
  EXPECT_LT(moved->Min.Y, first.Min.Y);
  EXPECT_EQ(*rig.LabelAt(kAboutTitle), title);
  // Far down the list the last band comes into view.
  const std::string last = std::string(AboutLicenses().back().Name);
  EXPECT_FALSE(rig.LabelAt(last).has_value());
  for (int i = 0; i < 60 && !rig.LabelAt(last); ++i) rig.Scroll({210, 400}, 200);
  EXPECT_TRUE(rig.LabelAt(last).has_value());
}

TEST(AboutDraw, TheLogoIsDrawnAndABrokenOneLeavesItsSquare) {
  widgettest::Renderer gpu;
  ASSERT_TRUE(gpu.Open(kWindow.X, kWindow.Y));
  // The square: 48 dp centred at the top, under the 28 dp inset.
  const Rectangle square{{210 - 24, 28}, {210 + 24, 28 + 48}};
  const auto not_surface = [&](const teglo::image::RGBAImage& img, NRGBA surface) {
    int n = 0;
    for (int64_t y = square.Min.Y; y < square.Max.Y; ++y) {
      for (int64_t x = square.Min.X; x < square.Max.X; ++x) n += SameColour(img.At(x, y), surface) ? 0 : 1;
    }
    return n;
  };
  AboutRig good(SixteenRows(), kWindow);
  good.Frame();
  const int drawn = not_surface(gpu.Draw(good.h.ops()), good.th.Palette.Surface);
  EXPECT_GT(drawn, 48 * 48 / 4);
  const unsigned char junk[] = {1, 2, 3};
  AboutRig broken(SixteenRows(), kWindow, ThemeMode::kLight, junk);
  broken.Frame();
  EXPECT_EQ(not_surface(gpu.Draw(broken.h.ops()), broken.th.Palette.Surface), 0);
  // The title keeps its place below the empty square.
  EXPECT_EQ(broken.LabelAt(kAboutTitle)->Min.Y, good.LabelAt(kAboutTitle)->Min.Y);
}

// The longest text unfolds in pieces of which only those in view are laid out; a click deep
// inside it folds the entry and brings its row back.
TEST(AboutDraw, ALongTextIsLaidOutOnlyWhereItShowsAndFoldsBackToItsRow) {
  AboutRig rig(AboutLicenses(), kWindow);
  rig.Frame();
  const std::string gcc = "GCC runtime libraries";
  const std::vector<std::string> pieces = SplitLicenseText(LicenseTextFor(gcc));
  ASSERT_GT(pieces.size(), 50u);
  for (int i = 0; i < 60 && !rig.LabelAt(gcc); ++i) rig.Scroll({210, 400}, 200);
  rig.Scroll({210, 400}, 200);  // the list's end: the last row wholly in view
  ASSERT_TRUE(rig.LabelAt(gcc).has_value());
  rig.Click(Centre(*rig.LabelAt(gcc)));
  ASSERT_TRUE(rig.state.IsExpanded(AboutLicenses().size() - 1));
  const auto shown = [&] {
    int n = 0;
    for (const std::string& p : pieces) n += rig.LabelAt(p).has_value() ? 1 : 0;
    return n;
  };
  EXPECT_GE(shown(), 1);
  // Further down, the row has scrolled away and a handful of pieces at most are in the frame.
  for (int i = 0; i < 5; ++i) rig.Scroll({210, 400}, 200);
  EXPECT_FALSE(rig.LabelAt(gcc).has_value());
  EXPECT_GE(shown(), 1);
  EXPECT_LE(shown(), 6);
  // A piece starting well inside the list: the highest may start above it, under the header,
  // the lowest at the window's foot.
  std::optional<Rectangle> piece;
  for (const std::string& p : pieces) {
    auto at = rig.LabelAt(p);
    if (at && at->Min.Y > 215 && at->Min.Y < 440) piece = at;
  }
  ASSERT_TRUE(piece.has_value());
  rig.Click(Centre(*piece));
  EXPECT_FALSE(rig.state.IsExpanded(AboutLicenses().size() - 1));
  EXPECT_TRUE(rig.LabelAt(gcc).has_value());
  EXPECT_EQ(shown(), 0);
}

struct PaletteCase {
  const char* name;
  ThemeMode mode;
};
void PrintTo(const PaletteCase& c, std::ostream* os) { *os << c.name; }

class AboutGolden : public ::testing::TestWithParam<PaletteCase> {
 protected:
  void Expect(AboutRig& rig, const std::string& what) {
    widgettest::Renderer gpu;
    ASSERT_TRUE(gpu.Open(kWindow.X, kWindow.Y));
    const teglo::image::RGBAImage img = gpu.Draw(rig.h.ops());
    EXPECT_TRUE(teglo::gputest::CompareGolden(
        img, std::string(ZORVIK_UI_GOLDEN_DIR) + "/about_" + what + "_" + GetParam().name + ".png"));
  }
};

TEST_P(AboutGolden, HeaderWithoutAndWithASecurityNoticeAndAnUnfoldedEntry) {
  AboutRig rig(AboutLicenses(), kWindow, GetParam().mode);
  rig.Frame();
  Expect(rig, "plain");
  rig.update = AboutUpdate{"2.0.0", true};
  rig.Frame();
  Expect(rig, "security");
  rig.Click(Centre(*rig.LabelAt("Tabler Icons")));
  ASSERT_TRUE(rig.state.IsExpanded(1));
  Expect(rig, "unfolded");
}

INSTANTIATE_TEST_SUITE_P(Palettes, AboutGolden,
                         ::testing::Values(PaletteCase{"light", ThemeMode::kLight},
                                           PaletteCase{"dark", ThemeMode::kDark}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvik::ui::aboutdrawtest
