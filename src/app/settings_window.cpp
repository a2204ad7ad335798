/*
 * Builds the Settings window and the two display pickers, each run on the window runner under its
 * own window kind. Each Settings frame lets the window state take its clicks, carries out the one
 * action they ask for through the App's settings and desktop operations, then reads the
 * configuration back to draw. The window's height is measured once, before it opens, from the rows
 * this desktop shows. A pick in either picker is acted on and closes that picker; the COSMIC
 * picker also asks the runner to redraw Settings.
 */
#include "src/app/settings_window.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/app/app.h"
#include "src/base/env.h"
#include "src/screen/cosmic.h"
#include "src/ui/display_picker.h"
#include "src/update/update.h"
#include "teglo/app/window.h"
#include "teglo/io/system.h"

namespace zorvik::app {

namespace {

// The match is exact, so any other value of XDG_CURRENT_DESKTOP hides the COSMIC row, including a
// list such as "COSMIC:GNOME".
bool OnCosmic() { return env::Get(env::kXdgCurrentDesktop) == "COSMIC"; }

// The rows this desktop has, and nothing else: what the window is measured with before it opens.
ui::SettingsData ShowFlags(App& app) {
  return {.ShowAutoStart = app.Settings().HasAutoStart(),
          .ShowSuppressVKB = true,
          .ShowTextInjection = app.Desktop().TextRoutes().Detect().ibus,
          .ShowCosmicDisplay = OnCosmic(),
          .ShowTypeKeyDelay = true};
}

}  // namespace

ui::SettingsData SettingsDataNow(App& app) {
  // One copy of the configuration, so every field of the result comes from the same moment.
  const config::Config c = app.Config().Get();
  ui::SettingsData d = ShowFlags(app);
  d.AutoStartEnabled = c.auto_start;
  // Unset optionals fall back differently: on-screen keyboard suppression and text injection count
  // as off, while an unset update check counts as on (see the value_or(true) below).
  d.SuppressNativeVKB = c.suppress_native_vkb.value_or(false);
  d.TextInjection = c.text_injection.value_or(false);
  d.CosmicDisplayMap = c.cosmic_display_map;
  d.ThemeMode = app.Ui().ThemeMode();
  d.MaxConnections = c.max_connections;
  // The effective delay from the config, not the stored optional, so the stepper starts from a
  // number even when nothing is stored.
  d.TypeKeyDelay = c.TypeKeyDelay();
  d.UpdateCheck = c.update_check.value_or(true);
  d.UpdateAutoApply = c.update_auto_apply;
  return d;
}

ui::SettingsData SettingsFrame(WindowRunner& runner, App& app, ui::SettingsWindowState& state,
                               const teglo::layout::Context& gtx) {
  // Update must come before Action, or this frame's clicks would not be seen until the next frame.
  state.Update(gtx);
  switch (state.Action()) {
    case ui::SettingsAction::kAutoStart:
      app.Settings().ToggleAutoStart();
      break;
    case ui::SettingsAction::kSuppressNativeVkb:
      app.Settings().ToggleSuppressNativeVkb();
      break;
    case ui::SettingsAction::kTextInjection:
      app.Desktop().ToggleTextInjection();
      break;
    case ui::SettingsAction::kCosmicDisplayMap:
      // The picker gets its own window on the runner; this frame does not wait for a pick.
      OpenCosmicDisplayPicker(runner, app);
      break;
    case ui::SettingsAction::kThemeMode:
      app.Settings().SetThemeMode(state.PickedTheme());
      break;
    case ui::SettingsAction::kMaxConnections:
      app.Settings().SetMaxConnections(state.PickedMaxConnections());
      break;
    case ui::SettingsAction::kTypeKeyDelay:
      app.Desktop().SetTypeKeyDelay(state.PickedTypeKeyDelay());
      break;
    case ui::SettingsAction::kUpdateCheck:
      app.Settings().ToggleUpdateCheck();
      break;
    // The capture-display and automatic-install rows are never shown on this platform (the window
    // knows no displays, and updates are not installed here), but their actions do what they say.
    case ui::SettingsAction::kCaptureDisplay:
      OpenCaptureDisplayPicker(runner, app);
      break;
    case ui::SettingsAction::kUpdateAutoApply:
      app.Settings().ToggleUpdateAutoApply();
      break;
    // The firewall row belongs to another platform and does nothing.
    case ui::SettingsAction::kFirewall:
    case ui::SettingsAction::kNone:
      break;
  }
  // Read even when there was no action, so a change made elsewhere also shows on the next frame.
  return SettingsDataNow(app);
}

void RunSettingsWindow(WindowRunner& runner, App& app) {
  // A copy of the kind's spec, so the height set below does not change the spec other openings
  // use.
  WindowSpec spec = *SpecOf(ui::WindowKind::kSettings);
  // Only the show flags decide the height, because the values inside the rows do not change which
  // rows are laid out.
  const float height = static_cast<float>(ui::SettingsWindowMinHeight(ShowFlags(app)));
  spec.size.height = height;
  spec.size.min_height = height;
  runner.RunWindow(spec, [&runner, &app](teglo::app::Window&) {
    // Shared so that every copy of the frame closure works on the same clicks and picks from frame
    // to frame.
    auto state = std::make_shared<ui::SettingsWindowState>();
    WindowBody body;
    body.frame = [&runner, &app, state](teglo::layout::Context gtx, ui::Theme& th) {
      const ui::SettingsData data = SettingsFrame(runner, app, *state, gtx);
      return ui::SettingsWindowStyle{
          .Theme = &th, .State = state.get(), .Data = data, .UpdateHost = update::UpdateHost()}
          .Layout(gtx);
    };
    return body;
  });
}

void OpenSettingsWindow(WindowRunner& runner, App& app) {
  runner.OpenWindow(ui::WindowKind::kSettings, [&runner, &app] { RunSettingsWindow(runner, app); });
}

void RunCosmicDisplayPicker(WindowRunner& runner, App& app) {
  runner.RunWindow(*SpecOf(ui::WindowKind::kCosmicDisplayPicker), [&runner, &app](teglo::app::Window& w) {
    // The outputs are read once, when the picker opens; an output connected later shows only in a
    // new picker.
    const std::vector<std::string> outputs = screen::ConnectedOutputs();
    auto state = std::make_shared<ui::DisplayPickerState>(ui::CosmicDisplayPickerOptions(outputs));
    // The mapping as it was when the picker opened; a later change shows in a new picker.
    const std::string current = app.Config().Get().cosmic_display_map;
    WindowBody body;
    body.frame = [&runner, &app, &w, state, current](teglo::layout::Context gtx, ui::Theme& th) {
      state->Update(gtx);
      // Selected holds a value only on the frame a row is picked.
      if (const std::optional<std::string>& v = state->Selected()) {
        app.Desktop().SetCosmicDisplayMap(*v);
        // The Settings window is asked for a frame so that its Display row shows the new mapping.
        runner.InvalidateSettings();
        w.Perform(teglo::io::system::Action::kClose);
      } else if (state->Cancelled()) {
        w.Perform(teglo::io::system::Action::kClose);
      }
      return ui::DisplayPickerStyle{.Theme = &th, .State = state.get(), .Current = current}.Layout(gtx);
    };
    return body;
  });
}

void OpenCosmicDisplayPicker(WindowRunner& runner, App& app) {
  runner.OpenWindow(ui::WindowKind::kCosmicDisplayPicker,
                    [&runner, &app] { RunCosmicDisplayPicker(runner, app); });
}

void RunCaptureDisplayPicker(WindowRunner& runner, App& app, std::vector<ui::DisplayPickerOption> displays) {
  runner.RunWindow(
      *SpecOf(ui::WindowKind::kCaptureDisplayPicker), [&runner, &app, &displays](teglo::app::Window& w) {
        auto state = std::make_shared<ui::DisplayPickerState>(std::move(displays));
        WindowBody body;
        body.frame = [&runner, &app, &w, state](teglo::layout::Context gtx, ui::Theme& th) {
          state->Update(gtx);
          if (const std::optional<std::string>& v = state->Selected()) {
            // Capturing another display may start a capture and wait for the desktop: not on the
            // picker's frame, and not holding up its closing.
            runner.StartTask([&app, display = *v] { (void)app.Desktop().SelectCaptureDisplay(display); });
            w.Perform(teglo::io::system::Action::kClose);
          } else if (state->Cancelled()) {
            w.Perform(teglo::io::system::Action::kClose);
          }
          // No Current is passed, so no row is ticked.
          return ui::DisplayPickerStyle{.Theme = &th, .State = state.get()}.Layout(gtx);
        };
        return body;
      });
}

void OpenCaptureDisplayPicker(WindowRunner& runner, App& app) {
  // Opened with the default, empty list of displays.
  runner.OpenWindow(ui::WindowKind::kCaptureDisplayPicker,
                    [&runner, &app] { RunCaptureDisplayPicker(runner, app); });
}

}  // namespace zorvik::app
