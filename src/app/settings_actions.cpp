/*
 * Each Settings change is written through cfg_, and a failed save is logged at Error. Theme and
 * keyboard changes stay in use for the run and tell the user. The desktop's colour-scheme detector
 * is made on the calling thread and handed over under detector_mu_. If CloseSystemTheme ran
 * meanwhile, the late detector is closed instead of kept. ToggleAutoStart changes the entry before
 * it stores the setting, while ReconcileAutoStart only moves the entry toward the stored setting.
 */
#include "src/app/settings_actions.h"

#include <utility>

#include "src/logging/log.h"
#include "src/ui/theme_mode.h"

namespace zorvik::app {

SettingsActions::SettingsActions(config::Manager& cfg, UiModel& ui, SettingsEnv env)
    : cfg_(cfg), ui_(ui), env_(std::move(env)) {
  // Filling the default here lets WatchSystemTheme call new_detector without checking it, though a
  // factory may still return null.
  if (!env_.new_detector) env_.new_detector = [] { return systheme::New(); };
}

SettingsActions::~SettingsActions() { CloseSystemTheme(); }

void SettingsActions::SetThemeMode(ui::ThemeMode mode) {
  // False means the mode was already in use: nothing is saved and nothing is redrawn, so picking
  // dark while dark leaves server.json untouched.
  if (!ui_.ExchangeThemeMode(mode)) return;
  const std::string text(ui::String(mode));
  if (auto st = cfg_.SetThemeMode(text); !st) {
    log::Error("could not save the theme selection", {{"theme", text}, {"error", st.error()}});
    if (env_.notify) {
      env_.notify("Zorvik could not save the theme",
                  "The theme you picked is in use now, but it will be forgotten when Zorvik restarts.");
    }
  }
  // Redraws even after a failed save, since the new mode is in use for this run.
  ApplyTheme();
}

void SettingsActions::ApplyTheme() {
  if (env_.redraw) env_.redraw();
}

void SettingsActions::WatchSystemTheme() {
  std::unique_ptr<systheme::Detector> detector = env_.new_detector();
  if (!detector) return;
  // The current scheme is recorded before watching and without a redraw, so follow mode resolves
  // correctly before the first change arrives.
  ui_.SetSysDark(detector->Scheme() == systheme::Scheme::kDark);
  detector->Watch([this](systheme::Scheme s) {
    // Runs on the detector's thread and captures this, which is why the destructor closes the
    // detector.
    if (ui_.SetSysDark(s == systheme::Scheme::kDark)) ApplyTheme();
  });
  {
    std::lock_guard lock(detector_mu_);
    // Checked under the same lock CloseSystemTheme takes, so either that close takes this detector
    // or this call sees the flag.
    if (!theme_closed_) {
      detector_ = std::move(detector);
      return;
    }
  }
  // Closed while the desktop was asked (the program quits): this one is not kept.
  (void)detector->Close();
}

void SettingsActions::CloseSystemTheme() {
  std::unique_ptr<systheme::Detector> detector;
  {
    std::lock_guard lock(detector_mu_);
    // The flag is set before the detector is taken, and Close runs outside the lock; a second call
    // finds nothing and closes nothing.
    theme_closed_ = true;
    detector = std::move(detector_);
  }
  if (detector) (void)detector->Close();
}

void SettingsActions::ToggleAutoStart() {
  // The entry is changed first and the setting saved only on success, so a failed Enable leaves
  // auto_start off.
  const bool wanted = !cfg_.Get().auto_start;
  if (!env_.autostart) {
    log::Warn("autostart toggle ignored: no autostart manager", {{"enabled", wanted}});
    return;
  }
  Status st = wanted ? env_.autostart->Enable() : env_.autostart->Disable();
  if (!st) {
    log::Error("autostart toggle failed", {{"enabled", wanted}, {"error", st.error()}});
    return;
  }
  if (auto saved = cfg_.SetAutoStart(wanted); !saved) {
    log::Error("autostart config save failed", {{"error", saved.error()}});
  }
}

void SettingsActions::SetMaxConnections(int64_t n) {
  // An unchanged limit is neither saved nor logged.
  if (n == cfg_.Get().max_connections) return;
  if (auto st = cfg_.SetMaxConnections(n); !st) {
    log::Error("max connections config save failed", {{"error", st.error()}, {"value", n}});
    return;
  }
  log::Info("max connections changed", {{"value", n}});
}

void SettingsActions::ToggleUpdateCheck() {
  // An unset value counts as on, so the first toggle stores false.
  if (auto st = cfg_.SetUpdateCheck(!cfg_.Get().update_check.value_or(true)); !st) {
    log::Error("update check config save failed", {{"error", st.error()}});
  }
}

void SettingsActions::ToggleUpdateAutoApply() {
  if (auto st = cfg_.SetUpdateAutoApply(!cfg_.Get().update_auto_apply); !st) {
    log::Error("update auto-apply config save failed", {{"error", st.error()}});
  }
}

void SettingsActions::ToggleSuppressNativeVkb() {
  const bool was = cfg_.Get().suppress_native_vkb.value_or(false);
  if (auto st = cfg_.SetSuppressNativeVkb(!was); !st) {
    log::Error("suppress VKB config save failed", {{"error", st.error()}});
    if (env_.notify) {
      env_.notify("Zorvik could not save the on-screen keyboard setting",
                  "The setting you picked is in use now, but it will be forgotten when Zorvik restarts.");
    }
  }
  // A failed save keeps the new value in the configuration, which Settings shows: the desktop's
  // keyboard follows it for this run all the same.
  const auto& change = was ? env_.restore_vkb : env_.suppress_vkb;
  if (change) change();
}

void SettingsActions::ReconcileAutoStart(bool wanted) {
  if (!env_.autostart) return;
  autostart::Manager& m = *env_.autostart;
  Status st;
  if (wanted) {
    // An entry that is enabled but not current (moved executable) is rewritten; a missing one is
    // written.
    if (m.IsCurrent()) return;
    if (m.IsEnabled()) {
      log::Info("autostart: rewriting entry (recorded path is not this executable)");
    } else {
      log::Info("autostart: re-enabling (entry was missing)");
    }
    st = m.Enable();
  } else {
    if (!m.IsEnabled()) return;
    log::Info("autostart: removing (config says off)");
    st = m.Disable();
  }
  // st is only read after Enable or Disable assigned it; the early returns skip it.
  if (!st) log::Warn("autostart reconciliation failed", {{"error", st.error()}});
}

}  // namespace zorvik::app
