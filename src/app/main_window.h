// The main window's side in the application: the windows its clicks open. Each later window
// fills its entry in BuildMainWindowActions; an entry still unbuilt only logs that it is missing.
#pragma once

#include <functional>
#include <string>

namespace zorvik::app {

class App;
class UpdateFlow;
class WindowRunner;

struct MainWindowActions {
  std::function<void()> about;
  std::function<void()> settings;
  std::function<void()> testing;
  std::function<void()> rename_server;
  std::function<void()> add_device;
  std::function<void(const std::string& device_id, const std::string& name)> rename_device;
  std::function<void(const std::string& device_id)> show_qr_for_device;
  std::function<void(const std::string& device_id, const std::string& name)> delete_device;
};

// Every entry logs Info "main window: <window> is not in this build yet".
MainWindowActions DefaultMainWindowActions();

// The program's actions: the defaults with every built window's opener in its place. `updates` is
// the program's one update flow (the About window checks through it); none in tests without one.
MainWindowActions BuildMainWindowActions(WindowRunner& runner, App& app, UpdateFlow* updates);

}  // namespace zorvik::app
