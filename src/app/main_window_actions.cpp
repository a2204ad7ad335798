#include <string>
#include <string_view>

#include "src/app/about_window.h"
#include "src/app/device_dialogs.h"
#include "src/app/main_window.h"
#include "src/app/pairing.h"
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
  actions.add_device = [&runner, &app] { OpenAddDeviceWindow(runner, app); };
  actions.rename_server = [&runner, &app] { OpenRenameServerWindow(runner, app); };
  actions.rename_device = [&runner, &app](const std::string& id, const std::string& name) {
    OpenRenameDeviceWindow(runner, app, id, name);
  };
  actions.show_qr_for_device = [&runner, &app](const std::string& id) { ShowQRForDevice(runner, app, id); };
  actions.delete_device = [&runner, &app](const std::string& id, const std::string& name) {
    OpenDeleteDeviceWindow(runner, app, id, name);
  };
  (void)runner;
  (void)app;
  (void)updates;
  return actions;
}

}  // namespace zorvik::app
