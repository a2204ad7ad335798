#include <string>
#include <string_view>

#include "src/app/about_window.h"
#include "src/app/main_window.h"
#include "src/app/settings_window.h"
#include "src/app/testing_window.h"
#include "src/logging/log.h"

namespace zorvik::app {
namespace {

void NotBuilt(std::string_view window) {
  log::Info("main window: " + std::string(window) + " is not in this build yet");
}

}  // namespace

MainWindowActions DefaultMainWindowActions() {
  return MainWindowActions{
      .about = [] { NotBuilt("about"); },
      .settings = [] { NotBuilt("settings"); },
      .testing = [] { NotBuilt("testing"); },
      .rename_server = [] { NotBuilt("rename server"); },
      .add_device = [] { NotBuilt("add device"); },
      .rename_device = [](const std::string&, const std::string&) { NotBuilt("rename device"); },
      .show_qr_for_device = [](const std::string&) { NotBuilt("regenerate QR code"); },
      .delete_device = [](const std::string&, const std::string&) { NotBuilt("delete device"); },
  };
}

MainWindowActions BuildMainWindowActions(WindowRunner& runner, App& app, UpdateFlow* updates) {
  MainWindowActions actions = DefaultMainWindowActions();
  // One line per built window, e.g. actions.about = [&runner, &app] { OpenAboutWindow(runner, app); };
  actions.about = [&runner, &app, updates] { OpenAboutWindow(runner, app, updates); };
  actions.settings = [&runner, &app] { OpenSettingsWindow(runner, app); };
  actions.testing = [&runner, &app] { OpenTestingWindow(runner, app); };
  (void)runner;
  (void)app;
  (void)updates;
  return actions;
}

}  // namespace zorvik::app
