#include "src/app/window_ui.h"

#include <mutex>
#include <string>
#include <utility>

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

namespace zorvik::app {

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

ThemeSource ThemeSourceOf(const UiModel& model) {
  return {.current = [&model] { return model.Theme(); },
          .refresh = [&model](ui::Theme& th) { return model.RefreshTheme(th); }};
}

void OpenMainWindow(WindowRunner& runner, App& app, const MainWindowOptions& options) {
  runner.OpenWindow(ui::WindowKind::kConfig, [&runner, &app, options] { RunConfigWindow(runner, app, options); });
}

void WindowUi::Attach(App& app, MainWindowOptions options) {
  runner_.SetThemeSource(ThemeSourceOf(app.Ui()));
  options_ = std::move(options);
  options_.slot = &slot_;
  app_.store(&app);
}

void WindowUi::OpenMainWindow() {
  App* app = app_.load();
  if (app == nullptr) {
    log::Warn("the main window was asked for before the application was ready");
    return;
  }
  app::OpenMainWindow(runner_, *app, options_);
}

void WindowUi::ShowToast(const std::string& text, bool error) {
  if (slot_.ShowToast(text, error)) return;
  log::Info("main window toast", {{"text", text}, {"error", error}});
}

void WindowUi::ShowMessage(const MessageDialog& d) {
  const ui::Theme th = ui::NewThemeMode(d.theme);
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
