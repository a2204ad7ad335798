/*
 * Checks both palettes, the named colours, the fixed text and spacing sizes, the mode texts and
 * their round trip, how NewThemeMode prepares the material theme, and how zooming and ScaleContext
 * change text but not dp sizes. Table rows carry a name that reaches each failure through
 * SCOPED_TRACE or a streamed message. LayOut lays a real label inside an inset, so the zoom test
 * compares shaped pixel sizes, not only the metric's numbers.
 */
#include "src/ui/theme.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "src/ui/palette.h"
#include "src/ui/theme_mode.h"
#include "teglo/layout/layout.h"
#include "teglo/material/label.h"
#include "teglo/op/ops.h"

namespace zorvik::ui {
namespace {

using teglo::image::NRGBA;
using teglo::unit::Dp;
using teglo::unit::Sp;

TEST(PaletteTest, BothColumns) {
  struct Row {
    const char* name;
    // A pointer to member lets one row name the field that is then read from both palettes.
    NRGBA Palette::*field;
    NRGBA light, dark;
  };
  const Row rows[] = {
      {"Primary", &Palette::Primary, {0, 104, 218, 255}, {0, 104, 218, 255}},
      {"Danger", &Palette::Danger, {216, 11, 0, 255}, {216, 11, 0, 255}},
      {"PrimaryText", &Palette::PrimaryText, {0, 104, 218, 255}, {64, 156, 255, 255}},
      {"DangerText", &Palette::DangerText, {216, 11, 0, 255}, {255, 105, 97, 255}},
      {"SuccessFill", &Palette::SuccessFill, {35, 134, 60, 255}, {35, 134, 60, 255}},
      {"Online", &Palette::Online, {52, 199, 89, 255}, {52, 199, 89, 255}},
      {"Offline", &Palette::Offline, {99, 99, 102, 255}, {176, 176, 181, 255}},
      {"TextPrimary", &Palette::TextPrimary, {28, 28, 30, 255}, {255, 255, 255, 255}},
      {"TextSecondary", &Palette::TextSecondary, {99, 99, 102, 255}, {176, 176, 181, 255}},
      {"TextTertiary", &Palette::TextTertiary, {174, 174, 178, 255}, {142, 142, 147, 255}},
      {"TitleText", &Palette::TitleText, {28, 28, 30, 255}, {255, 255, 255, 255}},
      {"Surface", &Palette::Surface, {255, 255, 255, 255}, {28, 28, 30, 255}},
      {"BgLight", &Palette::BgLight, {240, 240, 245, 255}, {44, 44, 46, 255}},
      {"BgLighter", &Palette::BgLighter, {240, 240, 245, 255}, {44, 44, 46, 255}},
      {"Separator", &Palette::Separator, {220, 220, 224, 255}, {63, 63, 66, 255}},
      {"SeparatorDark", &Palette::SeparatorDark, {220, 220, 224, 255}, {63, 63, 66, 255}},
      {"White", &Palette::White, {255, 255, 255, 255}, {255, 255, 255, 255}},
      {"TooltipBg", &Palette::TooltipBg, {28, 28, 30, 255}, {240, 240, 245, 255}},
      {"TooltipFg", &Palette::TooltipFg, {255, 255, 255, 255}, {28, 28, 30, 255}},
  };
  // Every field is in the table: a colour added to the palette without a row here fails.
  static_assert(sizeof(Palette) == std::size(rows) * sizeof(NRGBA));
  const Palette light = LightPalette(), dark = DarkPalette();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(light.*r.field, r.light);
    EXPECT_EQ(dark.*r.field, r.dark);
  }
  EXPECT_NE(light, dark);
}

TEST(PaletteTest, NamedColours) {
  struct Row {
    const char* name;
    NRGBA got, want;
  };
  const Row rows[] = {
      {"accent blue", kAccentBlue, {0, 104, 218, 255}},
      {"accent red", kAccentRed, {216, 11, 0, 255}},
      {"success green", kSuccessGreen, {35, 134, 60, 255}},
      {"ColorTransparent", ColorTransparent, {0, 0, 0, 0}},
      {"ColorDotMinimize", ColorDotMinimize, {254, 188, 46, 255}},
      {"ColorWarning", ColorWarning, {254, 188, 46, 255}},
  };
  // ColorDotMinimize and ColorWarning share a value, but each gets its own row so each stays
  // pinned on its own.
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

TEST(ThemeSizesTest, Table) {
  struct SpRow {
    const char* name;
    Sp got;
    float want;
  };
  const SpRow sp[] = {
      {"TextLarge", TextLarge, 21},     {"TextTitle", TextTitle, 20}, {"TextBody", TextBody, 17},
      {"TextButton", TextButton, 16},   {"TextCaption", TextCaption, 15}, {"TextSmall", TextSmall, 14},
      {"TextTiny", TextTiny, 13},       {"MenuTextSize", MenuTextSize, 17},
  };
  // Comparing .V checks the raw unit values, with no conversion to pixels involved.
  for (const SpRow& r : sp) EXPECT_EQ(r.got.V, r.want) << r.name;
  struct DpRow {
    const char* name;
    Dp got;
    float want;
  };
  const DpRow dp[] = {
      {"SpaceXS", SpaceXS, 4},
      {"SpaceS", SpaceS, 8},
      {"SpaceM", SpaceM, 14},
      {"SpaceL", SpaceL, 20},
      {"SpaceXL", SpaceXL, 28},
      {"SpaceXXL", SpaceXXL, 32},
      {"SettingsRowInsetV", SettingsRowInsetV, 14},
      {"ButtonRadius", ButtonRadius, 8},
      {"ButtonInsetV", ButtonInsetV, 11},
      {"InputRadius", InputRadius, 8},
      {"InputBorder", InputBorder, 1.5f},
      {"BadgeRadius", BadgeRadius, 4},
      {"DotSizeLarge", DotSizeLarge, 10},
      {"USBBadgeSize", USBBadgeSize, 14},
      {"RepairBadgeSize", RepairBadgeSize, 14},
      {"IconButtonSize", IconButtonSize, 20},
      {"IconButtonPad", IconButtonPad, 6},
      {"IconButtonGap", IconButtonGap, 4},
      {"CheckboxSize", CheckboxSize, 20},
      {"TickSize", TickSize, 18},
      {"StepperValueMinWidth", StepperValueMinWidth, 28},
      {"ChevronSize", ChevronSize, 14},
      {"DropdownChevronSize", DropdownChevronSize, 18},
  };
  for (const DpRow& r : dp) EXPECT_EQ(r.got.V, r.want) << r.name;
}

TEST(ThemeModeTest, TextsOrderAndDefault) {
  struct Row {
    ThemeMode mode;
    std::string_view string, label;
  };
  const Row rows[] = {
      {ThemeMode::kLight, "light", "Light"},
      {ThemeMode::kDark, "dark", "Dark"},
      {ThemeMode::kFollowDesktop, "system", "System Default"},
      {static_cast<ThemeMode>(7), "light", "Light"},
      {static_cast<ThemeMode>(-1), "light", "Light"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.mode));
    EXPECT_EQ(String(r.mode), r.string);
    EXPECT_EQ(Label(r.mode), r.label);
  }
  // The stored text reads back as the same mode.
  for (ThemeMode m : ThemeModes) EXPECT_EQ(ParseThemeMode(String(m)), m);
  // Pins the order the theme choice lists its modes in.
  EXPECT_EQ(ThemeModes, (std::array{ThemeMode::kLight, ThemeMode::kDark, ThemeMode::kFollowDesktop}));
  EXPECT_EQ(DefaultThemeMode, ThemeMode::kDark);
}

TEST(ThemeModeTest, PaletteForResolvesOnlyDarkToDark) {
  EXPECT_EQ(PaletteFor(ThemeMode::kDark), DarkPalette());
  EXPECT_EQ(PaletteFor(ThemeMode::kLight), LightPalette());
  // kFollowDesktop and out-of-range values get the light palette, because PaletteFor tests only
  // for kDark.
  EXPECT_EQ(PaletteFor(ThemeMode::kFollowDesktop), LightPalette());
  EXPECT_EQ(PaletteFor(static_cast<ThemeMode>(7)), LightPalette());
}

TEST(ThemeTest, NewThemeModePreparesTheMaterialTheme) {
  struct Row {
    ThemeMode mode;
    Palette palette;
  };
  const Row rows[] = {
      {ThemeMode::kLight, LightPalette()},
      {ThemeMode::kDark, DarkPalette()},
      {ThemeMode::kFollowDesktop, LightPalette()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.mode));
    const Theme th = NewThemeMode(r.mode);
    // kFollowDesktop stays kFollowDesktop in Mode even though its palette is the light one.
    EXPECT_EQ(th.Mode, r.mode) << "the mode stays as asked for";
    EXPECT_EQ(th.Palette, r.palette);
    EXPECT_EQ(th.FontScale, 1.0f);
    EXPECT_EQ(th.Material.Palette, (teglo::material::Palette{.Bg = r.palette.Surface,
                                                             .Fg = r.palette.TextPrimary,
                                                             .ContrastBg = r.palette.Primary,
                                                             .ContrastFg = r.palette.White}));
    EXPECT_EQ(th.Material.TextSize, TextBody);
    // What the material constructor set stays.
    const teglo::material::Theme plain = teglo::material::NewTheme();
    EXPECT_EQ(th.Material.FingerSize, plain.FingerSize);
    EXPECT_EQ(th.Material.Face, plain.Face);
    // A non-null checked-box icon shows that the material constructor's icons survived.
    EXPECT_NE(th.Material.Icon.CheckBoxChecked, nullptr);
    ASSERT_NE(th.Material.Shaper, nullptr);
  }
  // Every window's theme shapes with a shaper of its own.
  EXPECT_NE(NewThemeMode(ThemeMode::kDark).Material.Shaper, NewThemeMode(ThemeMode::kDark).Material.Shaper);
  const Theme dflt = NewTheme();
  EXPECT_EQ(dflt.Mode, ThemeMode::kDark);
  EXPECT_EQ(dflt.Palette, DarkPalette());
}

TEST(ThemeTest, ZoomStepsReachTheLimitsExactly) {
  // A default Theme starts at FontScale 1, so ten steps of 0.1 lead to the top.
  Theme th;
  for (int i = 0; i < 10; ++i) th.ZoomIn();
  // The exact comparison relies on the float sum of ten 0.1f steps from 1 meeting or passing 2.0f,
  // where std::min in ZoomIn pins it to the limit.
  EXPECT_EQ(th.FontScale, 2.0f);
  th.ZoomIn();
  th.ZoomIn();
  EXPECT_EQ(th.FontScale, 2.0f);
  th.ResetZoom();
  EXPECT_EQ(th.FontScale, 1.0f);
  th.ZoomOut();
  // One step down lands near 0.9; the range check avoids an exact float comparison.
  EXPECT_LT(th.FontScale, 1.0f);
  EXPECT_GT(th.FontScale, 0.85f);
  // Four more steps from about 0.9 reach the bottom, where std::max in ZoomOut holds 0.5.
  for (int i = 0; i < 4; ++i) th.ZoomOut();
  EXPECT_EQ(th.FontScale, 0.5f);
  th.ZoomOut();
  EXPECT_EQ(th.FontScale, 0.5f);
  // Back up from the bottom by running float sums, never past the top.
  for (int i = 0; i < 30; ++i) th.ZoomIn();
  EXPECT_EQ(th.FontScale, 2.0f);
}

// A 17 sp label inside a 20 dp inset, laid out in ctx: its text height and the inset's offset.
struct Laid {
  // text_height and text_width come from the label alone; total_width also includes the inset on
  // both sides.
  int64_t text_height;
  int64_t total_width, text_width;
};
Laid LayOut(const Theme& th, teglo::layout::Context gtx) {
  teglo::op::Ops ops;
  // The label draws into this local op list, which is dropped on return; only the sizes are kept.
  gtx.Ops = &ops;
  teglo::layout::Dimensions inner{};
  const teglo::layout::Dimensions outer =
      teglo::layout::Inset::Uniform(SpaceL).Layout(gtx, [&](teglo::layout::Context g) {
        inner = teglo::material::Label(th.Material, TextBody, "Zoom").Layout(g);
        return inner;
      });
  // inner is captured inside the inset's callback because the inset returns only the outer size.
  return {inner.Size.Y, outer.Size.X, inner.Size.X};
}

TEST(ThemeTest, ScaleContextGrowsTextOnly) {
  Theme th = NewThemeMode(ThemeMode::kLight);
  // Runs at 1 and 2 pixels per dp to show that the zoom multiplies whatever density the metric
  // already has.
  for (float px : {1.0f, 2.0f}) {
    SCOPED_TRACE(px);
    teglo::layout::Context gtx;
    gtx.Constraints = {{0, 0}, {1000, 1000}};
    gtx.Metric = {px, px};
    th.FontScale = 1.5f;
    const teglo::layout::Context scaled = th.ScaleContext(gtx);
    EXPECT_EQ(scaled.Metric.PxPerDp, px);
    EXPECT_EQ(scaled.Metric.PxPerSp, 1.5f * px);
    EXPECT_EQ(scaled.Dp(SpaceL), gtx.Dp(SpaceL));
    // TextBody is 17 sp; at zoom 1.5 that is 25.5 px per unit of density, rounded to 26 at px 1
    // and exactly 51 at px 2.
    EXPECT_EQ(scaled.Sp(TextBody), std::lround(25.5 * px));
    EXPECT_EQ(scaled.Constraints, gtx.Constraints);

    // Both layouts use zoom 1 in the theme, so the larger text in big comes only from the scaled
    // context passed in.
    th.FontScale = 1;
    const Laid plain = LayOut(th, gtx);
    const Laid big = LayOut(th, scaled);
    // The inset around the text keeps its pixels; the text grows by half.
    EXPECT_EQ(plain.total_width - plain.text_width, 2 * gtx.Dp(SpaceL));
    EXPECT_EQ(big.total_width - big.text_width, 2 * gtx.Dp(SpaceL));
    // Shaped sizes are whole pixels, so the ratio is compared within 0.12 of 1.5 rather than
    // exactly.
    EXPECT_NEAR(static_cast<double>(big.text_height) / static_cast<double>(plain.text_height), 1.5, 0.12);
    EXPECT_NEAR(static_cast<double>(big.text_width) / static_cast<double>(plain.text_width), 1.5, 0.12);
  }
  // A window that has not learnt its scale yet (0, converted at 1) still zooms.
  teglo::layout::Context unset;
  th.FontScale = 2;
  // At zoom 2, 17 sp becomes 34 px from the fallback of 1 px per sp, while SpaceL stays 20 px
  // because dp sizes are not scaled.
  EXPECT_EQ(th.ScaleContext(unset).Sp(TextBody), 34);
  EXPECT_EQ(th.ScaleContext(unset).Dp(SpaceL), 20);
}

}  // namespace
}  // namespace zorvik::ui
