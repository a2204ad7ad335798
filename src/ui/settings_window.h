// The Settings window: one column of rows under section headers (check rows, action rows that open
// a picker, two steppers and the theme dropdown), each with a one-line tooltip after a short hover.
//
// The window changes nothing itself. The application keeps one SettingsWindowState while the
// window is open and, every frame, asks it for the frame's one action, carries the action out,
// fills a fresh SettingsData from the stored configuration and only then draws:
//
//   state.Update(gtx);
//   switch (state.Action()) { case ui::SettingsAction::kThemeMode: Set(state.PickedTheme()); ... }
//   ui::SettingsWindowStyle{.Theme = &th, .State = &state, .Data = FreshData()}.Layout(gtx);
//
// So the frame that reports a change already shows its stored result. Everything here runs on the
// window's event-loop thread; SettingsWindowMinHeight makes a state and theme of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/ui/dropdown.h"
#include "src/ui/hover.h"
#include "src/ui/theme.h"
#include "src/ui/theme_mode.h"
#include "teglo/layout/context.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

// The change one frame asks for.
enum class SettingsAction : int {
  kNone = 0,
  kAutoStart = 1,
  kSuppressNativeVkb = 2,
  kTextInjection = 3,
  kCosmicDisplayMap = 4,  // open the COSMIC display picker
  kCaptureDisplay = 5,    // open the capture-display picker
  kThemeMode = 6,         // with PickedTheme
  kMaxConnections = 7,    // with PickedMaxConnections
  kTypeKeyDelay = 8,      // with PickedTypeKeyDelay
  kFirewall = 9,
  kUpdateCheck = 10,
  kUpdateAutoApply = 11,
};

// The steppers' bounds.
inline constexpr int kMaxConnectionsMin = 1;
inline constexpr int kMaxConnectionsMax = 16;
inline constexpr int kTypeKeyDelayMin = 1;
inline constexpr int kTypeKeyDelayMax = 50;

// The window's width in dp; SettingsWindowMinHeight measures at it.
inline constexpr int kSettingsWindowWidth = 420;

// What the window shows, filled anew every frame. A Show flag that is false hides its row.
struct SettingsData {
  bool ShowAutoStart = false;
  bool AutoStartEnabled = false;
  bool ShowSuppressVKB = false;
  bool SuppressNativeVKB = false;
  bool ShowTextInjection = false;
  bool TextInjection = false;
  bool ShowCosmicDisplay = false;
  std::string CosmicDisplayMap{};  // a connector name; empty: no mapping
  ui::ThemeMode ThemeMode = ui::ThemeMode::kLight;
  int64_t MaxConnections = 0;
  bool ShowTypeKeyDelay = false;
  int64_t TypeKeyDelay = 0;  // ms
  bool ShowUpdateAutoApply = false;
  bool UpdateCheck = false;
  bool UpdateAutoApply = false;
  bool ShowFirewall = false;
  bool FirewallBlocked = false;
  bool ShowCaptureDisplay = false;
  std::string CaptureDisplayName{};
};

class SettingsWindowState {
 public:
  SettingsWindowState();
  SettingsWindowState(const SettingsWindowState&) = delete;
  SettingsWindowState& operator=(const SettingsWindowState&) = delete;

  // The clickable rows.
  teglo::widget::Clickable AutoStartClick, UpdateCheckClick, UpdateAutoClick, SuppressVKBClick,
      TextInjectionClick, FirewallClick, CosmicDisplayClick, CaptureDisplayClick;
  // The steppers' minus and plus buttons.
  teglo::widget::Clickable MaxConnDecClick, MaxConnIncClick, TypeDelayDecClick, TypeDelayIncClick;
  DropdownState Theme;  // one option per entry of ThemeModes
  TooltipState Tooltip;
  // One per row with a tooltip.
  HoverArea AutoStartHover, UpdateCheckHover, UpdateAutoHover, SuppressVKBHover, TextInjectionHover,
      FirewallHover, MaxConnHover, TypeDelayHover, ThemeHover, CosmicDisplayHover, CaptureDisplayHover;

  // The frame's clicks into one action. Every control is asked, in the order update check, auto
  // install, start on login, on-screen keyboard, typing beyond the layout, firewall, COSMIC
  // display, capture display, theme, max connections, typing delay; the last that reports decides.
  void Update(const teglo::layout::Context& gtx);

  SettingsAction Action() const { return action_; }
  // The values that go with actions 6, 7 and 8; each keeps its last pick.
  ui::ThemeMode PickedTheme() const { return picked_theme_; }
  int PickedMaxConnections() const { return picked_max_conn_; }
  int PickedTypeKeyDelay() const { return picked_type_delay_; }

 private:
  friend struct SettingsWindowStyle;

  // A stepper counts from the number the last Layout drew (field): minus then plus is asked, plus
  // wins, and a step that leaves the drawn number as it was reports nothing.
  void UpdateStepper(const teglo::layout::Context& gtx, teglo::widget::Clickable& dec,
                     teglo::widget::Clickable& inc, int field, int lo, int hi, int& picked,
                     SettingsAction code);

  SettingsAction action_ = SettingsAction::kNone;
  ui::ThemeMode picked_theme_ = ui::ThemeMode::kLight;
  int picked_max_conn_ = 0;
  int picked_type_delay_ = 0;
  int max_conn_ = 0;    // as the last Layout drew it
  int type_delay_ = 0;  // as the last Layout drew it
};

// One entry of the column, as the data asks for it.
enum class SettingsRowKind { kHeader, kSeparator, kCheck, kAction, kStepper, kTheme };

struct SettingsRow {
  SettingsRowKind Kind = SettingsRowKind::kHeader;
  bool Shown = true;
  std::string Label{};    // empty for a separator
  std::string Tooltip{};  // check, action, stepper and theme rows
  bool Ticked = false;    // check rows
  std::string Value{};    // action rows: the value shown; theme row: the selected mode's label
  int64_t Number = 0;     // steppers: the stored number, unclamped
  int Min = 0, Max = 0;   // steppers' bounds
  int Selected = 0;       // theme row: the index in ThemeModes
  teglo::widget::Clickable* Click = nullptr;  // check and action rows; a stepper's minus
  teglo::widget::Clickable* Inc = nullptr;    // a stepper's plus
  HoverArea* Hover = nullptr;
};

// The update-check row's tooltip: it names the host the check asks.
std::string UpdateCheckTooltip(std::string_view update_host);

// The column for data, hidden entries included (Shown false), in drawing order.
std::vector<SettingsRow> SettingsRows(const SettingsData& data, SettingsWindowState& state,
                                      std::string_view update_host);

struct SettingsWindowStyle {
  const ui::Theme* Theme = nullptr;
  SettingsWindowState* State = nullptr;
  SettingsData Data;
  std::string_view UpdateHost{};  // named by the update check's tooltip

  // The whole window: the column on Surface, the theme list over it while open and the tooltip on
  // top. Returns the full width by the column's height.
  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;

 private:
  teglo::layout::Dimensions LayoutRow(const teglo::layout::Context& gtx, int64_t top, const SettingsRow& row,
                                      const DropdownStyle& theme_choice) const;
  teglo::layout::Dimensions TipRow(const teglo::layout::Context& gtx, int64_t top, const SettingsRow& row,
                                   teglo::layout::Widget w) const;
  teglo::layout::Dimensions LayoutCheckRow(const teglo::layout::Context& gtx, const SettingsRow& row) const;
  teglo::layout::Dimensions LayoutActionRow(const teglo::layout::Context& gtx, const SettingsRow& row) const;
  teglo::layout::Dimensions LayoutStepperRow(const teglo::layout::Context& gtx, const SettingsRow& row) const;
  teglo::layout::Dimensions StepperButton(const teglo::layout::Context& gtx, teglo::widget::Clickable& click,
                                          bool minus, bool enabled) const;
};

// The height in dp the window needs to show data at kSettingsWindowWidth, without text zoom.
int SettingsWindowMinHeight(const SettingsData& data);

// Stacks rows top to bottom: each gets the full width, the height left below its top (at least 0)
// and that top; nothing clips or scrolls. Returns the widest row's width (at least the minimum) by
// the rows' total height.
using ColumnRow = std::function<teglo::layout::Dimensions(teglo::layout::Context, int64_t top)>;
teglo::layout::Dimensions LayoutColumn(const teglo::layout::Context& gtx, std::span<const ColumnRow> rows);

}  // namespace zorvik::ui
