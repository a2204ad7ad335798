// The Settings window's changes, applied at once and stored; the theme that follows the desktop's
// colour scheme; the login autostart entry brought in line with the setting at start-up.
//
//   SettingsActions settings(cfg, ui, std::move(env));
//   settings.WatchSystemTheme();        // start-up
//   settings.ReconcileAutoStart(cfg.Get().auto_start);
//   settings.SetThemeMode(ui::ThemeMode::kLight);   // from the Settings window
//   settings.CloseSystemTheme();        // shutdown
//
// The theme mode and the desktop's dark flag live in the UiModel (under its lock); saving,
// notifying and redrawing happen outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "src/app/ui_model.h"
#include "src/autostart/autostart.h"
#include "src/config/config.h"
#include "src/systheme/systheme.h"
#include "src/ui/theme_mode.h"

namespace zorvik::app {

struct SettingsEnv {
  // Desktop notification (summary, body); empty: none.
  std::function<void(const std::string&, const std::string&)> notify;
  // Redraws every open window; empty: none.
  std::function<void()> redraw;
  // The colour-scheme detector; empty: systheme::New().
  std::function<std::unique_ptr<systheme::Detector>()> new_detector;
  // The login autostart entry; null: there is none to manage.
  std::unique_ptr<autostart::Manager> autostart;
  // The desktop's on-screen keyboard off / back; empty: nothing.
  std::function<void()> suppress_vkb;
  std::function<void()> restore_vkb;
};

class SettingsActions {
 public:
  SettingsActions(config::Manager& cfg, UiModel& ui, SettingsEnv env);
  ~SettingsActions();  // CloseSystemTheme
  SettingsActions(const SettingsActions&) = delete;
  SettingsActions& operator=(const SettingsActions&) = delete;

  // The picked theme: stored (a failed save notifies and keeps the mode for this run) and drawn.
  void SetThemeMode(ui::ThemeMode mode);
  void ApplyTheme();
  // Follows the desktop's scheme: a change redraws while the mode follows the desktop. Asks the
  // desktop (see systheme::New) on the calling thread; after CloseSystemTheme it watches nothing.
  void WatchSystemTheme();
  void CloseSystemTheme();

  void ToggleAutoStart();
  // Whether there is a login autostart entry to manage (the Settings window's row shows only then).
  bool HasAutoStart() const { return env_.autostart != nullptr; }
  void SetMaxConnections(int64_t n);
  void ToggleUpdateCheck();
  void ToggleUpdateAutoApply();
  // Flips the stored setting and suppresses or restores the desktop's on-screen keyboard to match;
  // a failed save is logged and told, and the keyboard follows the new value for this run.
  void ToggleSuppressNativeVkb();
  // Start-up: writes, rewrites or removes the entry so it matches the stored setting.
  void ReconcileAutoStart(bool wanted);

 private:
  config::Manager& cfg_;
  UiModel& ui_;
  SettingsEnv env_;
  std::mutex detector_mu_;
  std::unique_ptr<systheme::Detector> detector_;
  bool theme_closed_ = false;  // guarded by detector_mu_
};

}  // namespace zorvik::app
