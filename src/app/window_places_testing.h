// For the tests that click the program's windows on a display: where the Settings window's rows
// and the consent window's buttons are, found by laying the same bodies out off-screen at 1 px per
// dp (every check, action and theme row paints its background rectangle, transparent at rest;
// the buttons are the lowest fills of their colours).
//
//   const RowMap rows = MapRows(SettingsDataNow(app));
//   user->Click(w, centre of rows.rows.at("Check for Updates"));
//   user->Click(consent, centre of FindConsentButtons().allow);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "src/ui/config_data.h"
#include "src/ui/config_window.h"
#include "src/ui/palette.h"
#include "src/ui/settings_window.h"
#include "src/ui/text_injection_consent.h"
#include "src/ui/theme.h"
#include "teglo/image/image.h"
#include "teglo/widget/widget_testing.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::app::placestest {

using teglo::image::Rectangle;

// Where the rows of the window drawn from data are, by label; the steppers by label too, as the
// rectangles of their minus and plus buttons.
struct RowMap {
  std::map<std::string, Rectangle> rows;
  std::map<std::string, std::pair<Rectangle, Rectangle>> steppers;
  int64_t height = 0;
  Rectangle theme_list;  // the open theme list in a window of exactly that height
};

inline RowMap MapRows(const ui::SettingsData& data) {
  teglo::testing::FrameHarness h;
  const ui::Theme th = ui::NewThemeMode(ui::ThemeMode::kLight);
  ui::SettingsWindowState state;
  RowMap m;
  h.Layout({ui::kSettingsWindowWidth, 4000}, {1, 1}, [&](teglo::layout::Context gtx) {
    const auto d = ui::SettingsWindowStyle{.Theme = &th, .State = &state, .Data = data}.Layout(gtx);
    m.height = d.Size.Y;
    return d;
  });
  std::vector<Rectangle> areas;
  for (const auto& p : teglo::widgettest::PaintsOf(h.ops(), ui::ColorTransparent)) {
    if (p.Area().Dx() == ui::kSettingsWindowWidth) areas.push_back(p.Area());
  }
  std::vector<std::string> labels;
  std::vector<std::string> steppers;
  for (const ui::SettingsRow& r : ui::SettingsRows(data, state, "")) {
    if (!r.Shown) continue;
    if (r.Kind == ui::SettingsRowKind::kCheck || r.Kind == ui::SettingsRowKind::kAction ||
        r.Kind == ui::SettingsRowKind::kTheme) {
      labels.push_back(r.Label);
    } else if (r.Kind == ui::SettingsRowKind::kStepper) {
      steppers.push_back(r.Label);
    }
  }
  EXPECT_EQ(areas.size(), labels.size());
  for (size_t i = 0; i < labels.size() && i < areas.size(); ++i) m.rows[labels[i]] = areas[i];
  // The stepper buttons' icons, enabled or not, are the strokes at the right end outside the
  // other rows (whose chevrons are strokes there too); each stepper row has a minus then a plus,
  // the rows in order.
  const auto in_a_row = [&](const Rectangle& r) {
    for (const Rectangle& a : areas) {
      if (!a.Intersect(r).Empty()) return true;
    }
    return false;
  };
  std::vector<Rectangle> icons;
  for (const auto& p : teglo::widgettest::Paints(h.ops())) {
    if (p.stroke > 0 && p.Area().Min.X > 280 && !in_a_row(p.Area()) &&
        (p.color == th.Palette.TextSecondary || p.color == th.Palette.TextTertiary)) {
      icons.push_back(p.Area());
    }
  }
  // The plus icon is two strokes: keep one rectangle per icon (the first of each box).
  std::vector<Rectangle> buttons;
  for (const Rectangle& r : icons) {
    if (!buttons.empty() && !buttons.back().Intersect(r).Empty()) continue;
    buttons.push_back(r);
  }
  EXPECT_EQ(buttons.size(), 2 * steppers.size());
  for (size_t i = 0; i < steppers.size() && 2 * i + 1 < buttons.size(); ++i) {
    m.steppers[steppers[i]] = {buttons[2 * i], buttons[2 * i + 1]};
  }
  // The theme list opened in a window as tall as the column: the list keeps inside the window, so
  // it may sit higher than the row's bottom edge. It is the Surface paint 190 dp wide.
  if (m.rows.count("Theme") == 0) return m;
  const Rectangle theme = m.rows.at("Theme");
  const auto frame = [&] {
    h.Layout({ui::kSettingsWindowWidth, m.height}, {1, 1}, [&](teglo::layout::Context gtx) {
      state.Update(gtx);
      return ui::SettingsWindowStyle{.Theme = &th, .State = &state, .Data = data}.Layout(gtx);
    });
  };
  frame();
  const teglo::f32::Point centre{200, static_cast<float>(theme.Min.Y + theme.Max.Y) / 2};
  h.MousePress(centre);
  h.MouseRelease(centre);
  frame();
  for (const auto& p : teglo::widgettest::PaintsOf(h.ops(), th.Palette.Surface)) {
    if (p.Area().Dx() == 190) m.theme_list = p.Area();
  }
  EXPECT_FALSE(m.theme_list.Empty());
  return m;
}

// The main window's app menu entries, top to bottom (About, Testing, Settings, Quit), in a
// 520 × 600 main window showing a running server named name: the card laid out open off-screen,
// each entry's background rectangle (transparent at rest) inside the card's width.
inline std::vector<Rectangle> AppMenuEntries(const std::string& name) {
  teglo::testing::FrameHarness h;
  const ui::Theme th = ui::NewThemeMode(ui::ThemeMode::kDark);
  ui::ConfigWindowState state;
  ui::ConfigData data;
  data.server_name = name;
  data.port = 1;
  data.version = "1.0.0";
  data.server_running = true;
  state.AppMenu.Open = true;
  h.Layout({520, 600}, {1, 1}, [&](teglo::layout::Context gtx) {
    state.Update(data);
    return ui::ConfigWindowLayout(gtx, th, state, data);
  });
  std::vector<Rectangle> entries;
  const int64_t card = 250;  // MenuCardWidth at 1 px per dp
  for (const auto& p : teglo::widgettest::PaintsOf(h.ops(), ui::ColorTransparent)) {
    const Rectangle a = p.Area();
    if (a.Dx() >= card - 4 && a.Dx() <= card && a.Dy() > 20) entries.push_back(a);
  }
  EXPECT_EQ(entries.size(), 4u);
  return entries;
}

// The consent dialog's two buttons in its window (420 dp wide, as tall as it measures).
struct ConsentButtons {
  Rectangle allow, not_now;
};

inline ConsentButtons FindConsentButtons() {
  teglo::testing::FrameHarness h;
  const ui::Theme th = ui::NewThemeMode(ui::ThemeMode::kLight);
  ui::TextInjectionConsentState state(ui::TextInjectionChange::kRegisterInputMethod);
  const int64_t height = ui::TextInjectionConsentHeight(ui::TextInjectionChange::kRegisterInputMethod);
  h.Layout({420, height}, {1, 1}, [&](teglo::layout::Context gtx) {
    return ui::TextInjectionConsentStyle{.Theme = &th, .State = &state}.Layout(gtx);
  });
  ConsentButtons b;
  for (const auto& p : teglo::widgettest::PaintsOf(h.ops(), th.Palette.Primary)) {
    if (p.Area().Max.Y > b.allow.Max.Y) b.allow = p.Area();
  }
  for (const auto& p : teglo::widgettest::PaintsOf(h.ops(), th.Palette.BgLight)) {
    if (p.Area().Max.Y > b.not_now.Max.Y) b.not_now = p.Area();
  }
  EXPECT_GT(b.allow.Dx(), 60);
  EXPECT_GT(b.not_now.Dx(), 60);
  EXPECT_LT(b.not_now.Max.X, b.allow.Min.X);
  return b;
}

}  // namespace zorvik::app::placestest
