/*
 * Builds the main window's click actions: each entry opens its window through the runner for the
 * given App. The lambdas hold runner and app by reference, so both must outlive the returned
 * actions.
 */
#include <string>

#include "src/app/about_window.h"
#include "src/app/device_dialogs.h"
#include "src/app/main_window.h"
#include "src/app/pairing.h"
#include "src/app/settings_window.h"
#include "src/app/testing_window.h"

namespace zorvik::app {

MainWindowActions BuildMainWindowActions(WindowRunner& runner, App& app, UpdateFlow* updates) {
  MainWindowActions actions;
  // Only About gets the update flow; its pointer is copied and may be null.
  actions.about = [&runner, &app, updates] { OpenAboutWindow(runner, app, updates); };
  actions.settings = [&runner, &app] { OpenSettingsWindow(runner, app); };
  actions.testing = [&runner, &app] { OpenTestingWindow(runner, app); };
  actions.add_device = [&runner, &app] { OpenAddDeviceWindow(runner, app); };
  actions.rename_server = [&runner, &app] { OpenRenameServerWindow(runner, app); };
  // The device entries pass the picked row's id, and its name where the dialog shows one, straight
  // through.
  actions.rename_device = [&runner, &app](const std::string& id, const std::string& name) {
    OpenRenameDeviceWindow(runner, app, id, name);
  };
  actions.show_qr_for_device = [&runner, &app](const std::string& id) { ShowQRForDevice(runner, app, id); };
  actions.delete_device = [&runner, &app](const std::string& id, const std::string& name) {
    OpenDeleteDeviceWindow(runner, app, id, name);
  };
  return actions;
}

}  // namespace zorvik::app
