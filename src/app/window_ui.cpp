/*
 * Connects the application to the teglo windowing layer. It first registers the window drivers,
 * renderers and title bar once, then opens the main configuration window and dialogs through a
 * WindowRunner. WindowUi stores the App pointer atomically in Attach. Asking for the main window
 * or the consent window before Attach only logs a warning and returns. The theme source holds the
 * UI model by reference, so the model must outlive the runner.
 */
#include "src/app/window_ui.h"

#include <mutex>
#include <string>

#include "src/app/entry.h"
#include "src/app/text_injection.h"
#include "src/logging/log.h"
#include "src/ui/tray/tray.h"
#include "teglo/app/driver.h"
#include "teglo/app/vulkan/vulkan.h"
#include "teglo/app/wayland/window.h"
#include "teglo/app/x11/x11.h"
#include "teglo/gpu/backends/backends.h"
#include "teglo/material/decorations.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::app {

// std::call_once runs the registration only once, even when several threads call this at the same
// time.
void RegisterWindowSystem() {
  static std::once_flag once;
  std::call_once(once, [] {
    teglo::app::SetID(std::string(kWindowId));
    teglo::app::SetWaylandDriver(&teglo::app::wayland::NewWindow);
    teglo::app::SetX11Driver(&teglo::app::x11::NewWindow);
    // The renderers of both GPU interfaces; the windows' contexts pick one of them.
    teglo::gpu::driver::RegisterBackends();
    teglo::app::vulkan::RegisterContexts();
    teglo::material::RegisterTitleBar();
  });
}

// Both lambdas read or refresh the model's theme when they are called, so theme changes show up
// without copying anything.
ThemeSource ThemeSourceOf(const UiModel& model) {
  return {.current = [&model] { return model.Theme(); },
          .refresh = [&model](ui::Theme& th) { return model.RefreshTheme(th); }};
}

void OpenMainWindow(WindowRunner& runner, App& app) {
  runner.OpenWindow(ui::WindowKind::kConfig, [&runner, &app] {
    runner.RunWindow(*SpecOf(ui::WindowKind::kConfig), [&app](teglo::app::Window&) {
      WindowBody body;
      // The frame fills the whole area with the palette's Surface colour and takes up all the
      // space the constraints allow.
      body.frame = [](teglo::layout::Context gtx, ui::Theme& th) {
        teglo::op::paint::Fill(*gtx.Ops, th.Palette.Surface);
        return teglo::layout::Dimensions{.Size = gtx.Constraints.Max};
      };
      body.shown = [&app] { app.StartWindow().Release(); };
      // Quitting is requested only when NoTray() is true; otherwise the application keeps running
      // after this window closes.
      body.on_destroy = [&app] {
        if (app.NoTray()) app.RequestQuit();
      };
      return body;
    });
  });
}

void WindowUi::Attach(App& app) {
  // The theme source is set before app_ is published, so any caller that sees a non-null app_ also
  // finds the theme source in place.
  runner_.SetThemeSource(ThemeSourceOf(app.Ui()));
  app_.store(&app);
}

void WindowUi::OpenMainWindow() {
  App* app = app_.load();
  if (app == nullptr) {
    log::Warn("the main window was asked for before the application was ready");
    return;
  }
  app::OpenMainWindow(runner_, *app);
}

void WindowUi::ShowMessage(const MessageDialog& d) {
  const ui::Theme th = ui::NewThemeMode(d.theme);
  // Danger messages use DangerText, and every other tone uses TextPrimary.
  ShowDialog(th, d.title, d.text, d.tone == MessageTone::kDanger ? th.Palette.DangerText : th.Palette.TextPrimary);
}

void WindowUi::ShowTextInjectionConsent(input::textroute::Change change) {
  App* app = app_.load();
  if (app == nullptr) {
    log::Warn("the consent window was asked for before the application was ready");
    return;
  }
  RunTextInjectionConsent(runner_, app->Config(), change);
}

bool WindowUi::TrayAvailable() { return ui::tray::Available(); }

std::unique_ptr<SchemeDetector> WindowUi::NewSchemeDetector() { return systheme::New(); }

}  // namespace zorvik::app
