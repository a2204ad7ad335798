/*
 * Builds the settings window as one column of rows, and turns clicks on its controls into at most
 * one pending action per frame. SettingsRows turns SettingsData, plus the state's clickables and
 * hover areas, into a flat list of headers, separators, check, action, stepper and theme rows.
 * Layout drops the hidden rows, stacks the rest with LayoutColumn, and layers the theme list and
 * the tooltip above them. Layout also copies the stepper numbers into the state, and Update steps
 * from those copies. SettingsWindowMinHeight measures the window by laying it out off screen.
 */
#include "src/ui/settings_window.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "src/ui/background.h"
#include "src/ui/line_icons.h"
#include "src/ui/markers.h"
#include "src/ui/palette.h"
#include "src/ui/widgets.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/material/label.h"
#include "teglo/op/op.h"
#include "teglo/op/ops.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

namespace {

namespace layout = teglo::layout;
using layout::Context;
using layout::Dimensions;
using teglo::unit::Dp;
using teglo::widget::Clickable;

// These bounds narrow the data's 64-bit numbers to int; a value outside int is pinned to the
// nearest end instead of wrapping.
constexpr int kIntMin = std::numeric_limits<int>::min();
constexpr int kIntMax = std::numeric_limits<int>::max();

// The clamp happens in 64 bits before narrowing, so Clamp(5'000'000'000, 0, 10) gives 10 and never
// a wrapped int. lo must not exceed hi.
int Clamp(int64_t v, int lo, int hi) { return static_cast<int>(std::clamp<int64_t>(v, lo, hi)); }

// Gives the position of mode in ThemeModes. A mode not in the list falls back to index 0, the
// first entry.
int ThemeIndex(ThemeMode mode) {
  for (size_t i = 0; i < ThemeModes.size(); ++i) {
    if (ThemeModes[i] == mode) return static_cast<int>(i);
  }
  return 0;
}

// The labels come in ThemeModes order, so an index picked in the dropdown maps straight back
// through ThemeModes.
std::vector<std::string> ThemeLabels() {
  std::vector<std::string> labels;
  for (ThemeMode m : ThemeModes) labels.emplace_back(Label(m));
  return labels;
}

// A check or action row's frame: the whole row clicks, BgLight behind it while hovered, the
// content inset like every settings row.
Dimensions ClickableRow(const Context& gtx, const Theme& th, Clickable& click, layout::Widget content) {
  // The clickable wraps the background as well, so hovering anywhere inside the inset highlights
  // the row.
  return click.Layout(gtx, [&](Context g) {
    return LayoutBg(g, click.Hovered() ? th.Palette.BgLight : ColorTransparent, [&](Context g2) {
      return layout::Inset{
          .Top = SettingsRowInsetV, .Bottom = SettingsRowInsetV, .Left = SpaceL, .Right = SpaceL}
          .Layout(g2, content);
    });
  });
}

// Returns a label in the theme's face at the given size, with its colour replaced by color.
teglo::material::LabelStyle Text(const Theme& th, teglo::unit::Sp size, std::string text,
                                 teglo::image::NRGBA color) {
  teglo::material::LabelStyle l = teglo::material::Label(th.Material, size, std::move(text));
  l.Color = color;
  return l;
}

}  // namespace

// The theme dropdown gets one entry for each ThemeModes mode.
SettingsWindowState::SettingsWindowState() : Theme(ThemeModes.size()) {}

void SettingsWindowState::Update(const Context& gtx) {
  // The action is reset at the start of each frame, so it reports only this frame's clicks.
  action_ = SettingsAction::kNone;
  const std::pair<Clickable*, SettingsAction> rows[] = {
      {&UpdateCheckClick, SettingsAction::kUpdateCheck},
      {&UpdateAutoClick, SettingsAction::kUpdateAutoApply},
      {&AutoStartClick, SettingsAction::kAutoStart},
      {&SuppressVKBClick, SettingsAction::kSuppressNativeVkb},
      {&TextInjectionClick, SettingsAction::kTextInjection},
      {&FirewallClick, SettingsAction::kFirewall},
      {&CosmicDisplayClick, SettingsAction::kCosmicDisplayMap},
      {&CaptureDisplayClick, SettingsAction::kCaptureDisplay},
  };
  // Each click overwrites action_. If several register in one frame, the last one in this list
  // wins, and a theme or stepper change below overrides them all.
  for (const auto& [click, code] : rows) {
    if (click->Clicked(gtx)) action_ = code;
  }
  // An index outside ThemeModes is ignored and sets no action.
  if (std::optional<int> i = Theme.Update(gtx); i && static_cast<size_t>(*i) < ThemeModes.size()) {
    picked_theme_ = ThemeModes[static_cast<size_t>(*i)];
    action_ = SettingsAction::kThemeMode;
  }
  // The steppers step from the numbers that Layout last copied into max_conn_ and type_delay_.
  UpdateStepper(gtx, MaxConnDecClick, MaxConnIncClick, max_conn_, kMaxConnectionsMin, kMaxConnectionsMax,
                picked_max_conn_, SettingsAction::kMaxConnections);
  UpdateStepper(gtx, TypeDelayDecClick, TypeDelayIncClick, type_delay_, kTypeKeyDelayMin, kTypeKeyDelayMax,
                picked_type_delay_, SettingsAction::kTypeKeyDelay);
}

void SettingsWindowState::UpdateStepper(const Context& gtx, Clickable& dec, Clickable& inc, int field, int lo,
                                        int hi, int& picked, SettingsAction code) {
  // Both buttons are read so that each click is consumed; if both register, plus wins.
  const bool minus = dec.Clicked(gtx);
  const bool plus = inc.Clicked(gtx);
  if (!minus && !plus) return;
  const int step = plus ? 1 : -1;
  // The stored value is clamped, stepped, then clamped again. With lo 1, hi 10 and a stored 15,
  // plus gives 10, which differs from 15 and so counts as a change. A stored 10 gives 10 again and
  // sets no action.
  const int next = Clamp(static_cast<int64_t>(Clamp(field, lo, hi)) + step, lo, hi);
  // A step at either end leaves picked and action_ untouched.
  if (next == field) return;
  picked = next;
  action_ = code;
}

std::string UpdateCheckTooltip(std::string_view update_host) {
  return "Ask " + std::string(update_host) + " whether a newer version exists";
}

// The list keeps hidden rows in place; Layout decides from Shown which rows appear. Every row
// points into s, so s must outlive the list.
std::vector<SettingsRow> SettingsRows(const SettingsData& d, SettingsWindowState& s,
                                      std::string_view update_host) {
  using K = SettingsRowKind;
  // Headers and separators default to shown, but a caller can tie them to the same flag as their
  // section.
  const auto header = [](std::string text, bool shown = true) {
    return SettingsRow{.Kind = K::kHeader, .Shown = shown, .Label = std::move(text)};
  };
  const auto separator = [](bool shown = true) { return SettingsRow{.Kind = K::kSeparator, .Shown = shown}; };
  // The theme row's Value and Selected both go through ThemeIndex, so an unlisted mode shows as
  // the first entry. Empty display names show as "Primary" and "Disabled".
  return {
      header("General"),
      {.Kind = K::kCheck,
       .Shown = d.ShowAutoStart,
       .Label = "Start on Login",
       .Tooltip = "Start the server when you log in",
       .Ticked = d.AutoStartEnabled,
       .Click = &s.AutoStartClick,
       .Hover = &s.AutoStartHover},
      {.Kind = K::kCheck,
       .Shown = d.ShowSuppressVKB,
       .Label = "Suppress On-Screen Keyboard",
       .Tooltip = "Stop the desktop's on-screen keyboard",
       .Ticked = d.SuppressNativeVKB,
       .Click = &s.SuppressVKBClick,
       .Hover = &s.SuppressVKBHover},
      {.Kind = K::kCheck,
       .Shown = d.ShowTextInjection,
       .Label = "Allow Typing Beyond Your Layout",
       .Tooltip = "Type characters your keyboard layout cannot",
       .Ticked = d.TextInjection,
       .Click = &s.TextInjectionClick,
       .Hover = &s.TextInjectionHover},
      {.Kind = K::kAction,
       .Shown = d.ShowFirewall,
       .Label = "Windows Firewall",
       .Tooltip = "Let devices on your network reach the server",
       .Value = d.FirewallBlocked ? "Blocked" : "Allowed",
       .Click = &s.FirewallClick,
       .Hover = &s.FirewallHover},
      {.Kind = K::kAction,
       .Shown = d.ShowCaptureDisplay,
       .Label = "Capture Display",
       .Tooltip = "The display pencil mode streams to the device",
       .Value = d.CaptureDisplayName.empty() ? "Primary" : d.CaptureDisplayName,
       .Click = &s.CaptureDisplayClick,
       .Hover = &s.CaptureDisplayHover},
      {.Kind = K::kStepper,
       .Label = "Max Connections",
       .Tooltip = "How many devices can connect at once",
       .Number = d.MaxConnections,
       .Min = kMaxConnectionsMin,
       .Max = kMaxConnectionsMax,
       .Click = &s.MaxConnDecClick,
       .Inc = &s.MaxConnIncClick,
       .Hover = &s.MaxConnHover},
      {.Kind = K::kStepper,
       .Shown = d.ShowTypeKeyDelay,
       .Label = "Typing Delay (ms)",
       .Tooltip = "Pause between keystrokes while typing",
       .Number = d.TypeKeyDelay,
       .Min = kTypeKeyDelayMin,
       .Max = kTypeKeyDelayMax,
       .Click = &s.TypeDelayDecClick,
       .Inc = &s.TypeDelayIncClick,
       .Hover = &s.TypeDelayHover},
      separator(),
      header("Updates"),
      {.Kind = K::kCheck,
       .Label = "Check for Updates",
       .Tooltip = UpdateCheckTooltip(update_host),
       .Ticked = d.UpdateCheck,
       .Click = &s.UpdateCheckClick,
       .Hover = &s.UpdateCheckHover},
      {.Kind = K::kCheck,
       .Shown = d.ShowUpdateAutoApply,
       .Label = "Install Updates Automatically",
       .Tooltip = "Download and install a newer version on its own",
       .Ticked = d.UpdateAutoApply,
       .Click = &s.UpdateAutoClick,
       .Hover = &s.UpdateAutoHover},
      separator(),
      header("Appearance"),
      {.Kind = K::kTheme,
       .Label = "Theme",
       .Tooltip = "Light, dark, or the desktop's setting",
       .Value = std::string(Label(ThemeModes[static_cast<size_t>(ThemeIndex(d.ThemeMode))])),
       .Selected = ThemeIndex(d.ThemeMode),
       .Hover = &s.ThemeHover},
      // On COSMIC the line above its section is two separators, one under the other.
      separator(),
      separator(d.ShowCosmicDisplay),
      header("COSMIC Tablet Mapping", d.ShowCosmicDisplay),
      {.Kind = K::kAction,
       .Shown = d.ShowCosmicDisplay,
       .Label = "Display",
       .Tooltip = "The display the tablet area maps to",
       .Value = d.CosmicDisplayMap.empty() ? "Disabled" : d.CosmicDisplayMap,
       .Click = &s.CosmicDisplayClick,
       .Hover = &s.CosmicDisplayHover},
  };
}

// Stacks the rows top to bottom. Each row gets the full max width and whatever height is left, and
// is told its own top. The result is as wide as the widest row, and never narrower than Min.X. Its
// height is the sum of the row heights.
Dimensions LayoutColumn(const Context& gtx, std::span<const ColumnRow> rows) {
  int64_t top = 0;
  int64_t width = gtx.Constraints.Min.X;
  const int64_t max_w = gtx.Constraints.Max.X;
  for (const ColumnRow& row : rows) {
    Context g = gtx;
    // The remaining height stays at zero or above, even after earlier rows have overrun.
    g.Constraints = {{max_w, 0}, {max_w, std::max<int64_t>(0, gtx.Constraints.Max.Y - top)}};
    // Each offset is popped before the next row, so every row's drawing and input areas start at
    // its own top.
    teglo::op::TransformStack t = teglo::op::Offset({0, top}).Push(*gtx.Ops);
    const Dimensions d = row(g, top);
    t.Pop();
    width = std::max(width, d.Size.X);
    top += d.Size.Y;
  }
  return {.Size = {width, top}};
}

Dimensions SettingsWindowStyle::Layout(const Context& gtx_in) const {
  Context gtx = gtx_in;
  // Every row fills the full width.
  gtx.Constraints.Min.X = gtx.Constraints.Max.X;
  // Copies the data's numbers into the state for Update's steppers, pinning any value beyond int
  // to its end.
  State->max_conn_ = Clamp(Data.MaxConnections, kIntMin, kIntMax);
  State->type_delay_ = Clamp(Data.TypeKeyDelay, kIntMin, kIntMax);
  // The tooltip frame begins before any row can call Show, so a tip shown now comes from this
  // frame's rows.
  State->Tooltip.BeginFrame();

  // The rows are rebuilt from Data on every frame, so they always reflect the current settings.
  const std::vector<SettingsRow> rows = SettingsRows(Data, *State, UpdateHost);
  const DropdownStyle theme_choice =
      Dropdown(*Theme, State->Theme, "Theme", ThemeLabels(), ThemeIndex(Data.ThemeMode));
  std::vector<ColumnRow> column;
  for (const SettingsRow& row : rows) {
    // A hidden row lays out nothing, so none of its controls can be hovered or clicked.
    if (!row.Shown) continue;
    // Each entry captures row and theme_choice by reference; both outlive the column, which is
    // used only inside this call.
    column.emplace_back([&](Context g, int64_t top) { return LayoutRow(g, top, row, theme_choice); });
  }

  // The whole window is Surface, also where it is taller than the column.
  teglo::op::paint::Fill(*gtx.Ops, Theme->Palette.Surface);
  // Min.Y is dropped so the column takes only its own height; the fill above already covers the
  // rest.
  gtx.Constraints.Min.Y = 0;
  const auto col = [&](Context g) { return LayoutColumn(g, column); };
  const auto overlay = [&](Context g) { return theme_choice.LayoutOverlay(g); };
  const auto tip = [&](Context g) { return TooltipStyle{Theme, &State->Tooltip, gtx.Now}.Layout(g); };
  // Children paint in order: the column first, then the dropdown list, then the tooltip. The last
  // two are expanded to the stack's size, so both draw over the rows.
  return layout::Stack{.Alignment = layout::Direction::kNW}.Layout(
      gtx, {layout::StackChild{.widget = col}, layout::StackChild{.expanded = true, .widget = overlay},
            layout::StackChild{.expanded = true, .widget = tip}});
}

Dimensions SettingsWindowStyle::LayoutRow(const Context& gtx, int64_t top, const SettingsRow& row,
                                          const DropdownStyle& theme_choice) const {
  switch (row.Kind) {
    case SettingsRowKind::kHeader:
      return SectionHeader(*Theme, row.Label).Layout(gtx);
    case SettingsRowKind::kSeparator:
      return Separator(gtx, Theme->Palette.Separator);
    case SettingsRowKind::kCheck:
      return TipRow(gtx, top, row, [&](Context g) { return LayoutCheckRow(g, row); });
    case SettingsRowKind::kAction:
      return TipRow(gtx, top, row, [&](Context g) { return LayoutActionRow(g, row); });
    case SettingsRowKind::kStepper:
      return TipRow(gtx, top, row, [&](Context g) { return LayoutStepperRow(g, row); });
    case SettingsRowKind::kTheme: {
      const Dimensions d = TipRow(gtx, top, row, [&](Context g) { return theme_choice.LayoutRow(g); });
      // The list hangs from the row's bottom edge.
      State->Theme.Anchor = {gtx.Dp(SpaceL), top + d.Size.Y};
      return d;
    }
  }
  // Reached only for a Kind outside the enum; such a row lays out nothing.
  return {};
}

Dimensions SettingsWindowStyle::TipRow(const Context& gtx, int64_t top, const SettingsRow& row,
                                       layout::Widget w) const {
  // Every check, action, stepper and theme row must carry a Hover, because it is dereferenced
  // without a check.
  HoverArea& hover = *row.Hover;
  const Dimensions d = hover.Layout(gtx, w);
  // The open theme list covers the rows: no tooltip competes with it.
  if (hover.Hovered() && !State->Theme.Open) {
    // The tip sits at the hover position's x, just below the row; with top 120 and a 40-pixel row
    // it sits at y 160.
    State->Tooltip.Show(row.Tooltip, {hover.Pos().X, top + d.Size.Y}, gtx.Now);
  }
  return d;
}

// The checkbox sits at the left and the label takes the rest. A click anywhere on the row goes
// through row.Click, which Update maps to this row's action.
Dimensions SettingsWindowStyle::LayoutCheckRow(const Context& gtx, const SettingsRow& row) const {
  const Palette& pal = Theme->Palette;
  return ClickableRow(gtx, *Theme, *row.Click, [&](Context g) {
    return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
        g, {layout::Rigid([&](Context g2) {
              return layout::Inset{.Right = SpaceM}.Layout(g2, [&](Context g3) {
                return CheckboxStyle{.Theme = Theme, .Checked = row.Ticked}.Layout(g3);
              });
            }),
            layout::Flexed(1, Text(*Theme, TextBody, row.Label, pal.TextPrimary))});
  });
}

// The label takes the remaining width, while the value and a closed chevron keep their natural
// size at the right.
Dimensions SettingsWindowStyle::LayoutActionRow(const Context& gtx, const SettingsRow& row) const {
  const Palette& pal = Theme->Palette;
  return ClickableRow(gtx, *Theme, *row.Click, [&](Context g) {
    return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
        g, {layout::Flexed(1, Text(*Theme, TextBody, row.Label, pal.TextPrimary)),
            layout::Rigid(Text(*Theme, TextCaption, row.Value, pal.TextSecondary)),
            layout::Rigid([&](Context g2) {
              return layout::Inset{.Left = SpaceS}.Layout(
                  g2, [&](Context g3) { return LayoutChevron(g3, pal, /*expanded=*/false); });
            })});
  });
}

Dimensions SettingsWindowStyle::LayoutStepperRow(const Context& gtx, const SettingsRow& row) const {
  const Palette& pal = Theme->Palette;
  // The shown number is clamped to the row's range, and that also enables or disables each end.
  // With Min 1 and Number 1, the minus button is disabled.
  const int shown = Clamp(row.Number, row.Min, row.Max);
  // The buttons' own padding takes the place of part of the row's inset, so their icons line up
  // with the other rows' content.
  const layout::Inset inset{.Top = SettingsRowInsetV - IconButtonPad,
                            .Bottom = SettingsRowInsetV - IconButtonPad,
                            .Left = SpaceL,
                            .Right = SpaceL - IconButtonPad};
  return inset.Layout(gtx, [&](Context g) {
    return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
        g, {layout::Flexed(1, Text(*Theme, TextBody, row.Label, pal.TextPrimary)),
            layout::Rigid(
                [&](Context g2) { return StepperButton(g2, *row.Click, /*minus=*/true, shown > row.Min); }),
            layout::Rigid([&](Context g2) {
              const auto number = Text(*Theme, TextBody, std::to_string(shown), pal.TextPrimary);
              // The number is centred over a spacer of StepperValueMinWidth, so the buttons keep
              // their place as the digits change width.
              const auto box = [&](Context g3) {
                return layout::Spacer{.Width = StepperValueMinWidth}.Layout(g3);
              };
              const auto text = [&](Context g3) { return number.Layout(g3); };
              return layout::Stack{.Alignment = layout::Direction::kCenter}.Layout(
                  g2, {layout::StackChild{.widget = box}, layout::StackChild{.widget = text}});
            }),
            layout::Rigid(
                [&](Context g2) { return StepperButton(g2, *row.Inc, /*minus=*/false, shown < row.Max); })});
  });
}

Dimensions SettingsWindowStyle::StepperButton(const Context& gtx, Clickable& click, bool minus,
                                              bool enabled) const {
  const IconFunc icon = minus ? IconFunc(&LayoutMinusIcon) : IconFunc(&LayoutPlusIcon);
  // An enabled end is a real icon button in the secondary text colour.
  if (enabled) return IconButton(*Theme, click, Theme->Palette.TextSecondary, icon).Layout(gtx);
  // A disabled end has no clickable area at all: nothing can click it.
  return layout::Inset::Uniform(IconButtonPad).Layout(gtx, [&](Context g) {
    // A disabled end keeps the button's padding and icon size so the row does not shift, and is
    // drawn in the tertiary colour.
    return icon(g, IconButtonSize, Theme->Palette.TextTertiary);
  });
}

// Lays the window out once into throwaway ops to read its height. Which rows count depends on the
// Shown flags in data.
int SettingsWindowMinHeight(const SettingsData& data) {
  // Palettes do not change sizes; one pixel per dp and sp gives the height in dp.
  const ui::Theme th = NewThemeMode(ThemeMode::kDark);
  // A fresh state is used, so nothing is hovered, clicked or open during the measurement.
  SettingsWindowState state;
  teglo::op::Ops ops;
  Context gtx;
  gtx.Ops = &ops;
  gtx.Metric = {.PxPerDp = 1, .PxPerSp = 1};
  // The width is fixed at the window width, and the 4000 cap gives the column room to take its
  // natural height.
  gtx.Constraints = {{kSettingsWindowWidth, 0}, {kSettingsWindowWidth, 4000}};
  return static_cast<int>(
      SettingsWindowStyle{.Theme = &th, .State = &state, .Data = data}.Layout(gtx).Size.Y);
}

}  // namespace zorvik::ui
