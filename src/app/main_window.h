// The main window's side in the application: the windows its clicks open, the window's controller
// (what the window hands its pieces every frame and what follows each click), and the slot through
// which other threads reach the open window's toast. BuildMainWindowActions gives every click its
// window; tests that want other actions (recording ones) build their own.
//
//   MainWindowSlot slot;
//   runner.OpenWindow(ui::WindowKind::kConfig, [&] {
//     RunConfigWindow(runner, app, {.updates = &flow, .slot = &slot});
//   });
//   slot.ShowToast("Screen changed", false);   // any thread; false while no main window is open
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/base/clock.h"

namespace zorvik::ui {
struct ConfigWindowState;
}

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

// The program's actions: each entry opens its window through the runner. `updates` is the
// program's one update flow (the About window checks through it); none in tests without one.
MainWindowActions BuildMainWindowActions(WindowRunner& runner, App& app, UpdateFlow* updates);

// The open main window as other threads see it: its state while it is open, nothing otherwise.
// Its toast is the only thing they touch; a toast posted after the window closed goes nowhere.
class MainWindowSlot {
 public:
  // Publishes the window that has just opened; redraw asks it for a new frame (any thread).
  void Set(std::shared_ptr<ui::ConfigWindowState> state, std::function<void()> redraw);
  // Forgets the window, unless a newer one has taken its place meanwhile.
  void Clear(const ui::ConfigWindowState* state);
  bool Open() const;
  // Shows text on the open window's toast (red when error) and redraws it; false when none is open.
  bool ShowToast(const std::string& text, bool error);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ui::ConfigWindowState> state_;
  std::function<void()> redraw_;
};

struct MainWindowOptions {
  // The program's one update flow: the update bar's install request and its busy test. Null:
  // a request is logged and goes nowhere.
  UpdateFlow* updates = nullptr;
  // Where the open window is published for other threads; null: nowhere.
  MainWindowSlot* slot = nullptr;
  // Times the toast and gives the rows' wall time; null: the real clock.
  Clock* clock = nullptr;
  // The windows the clicks open; nullopt: BuildMainWindowActions(runner, app, updates).
  std::optional<MainWindowActions> actions;
};

// Runs the main window (kind 0) through the runner on the calling thread until it closes; returns
// at once when one is open already. The tasks its clicks start (the server switch, an update, a
// change of the shared screen) run on the runner and may outlast the window; the runner's
// CloseAll joins them.
void RunConfigWindow(WindowRunner& runner, App& app, const MainWindowOptions& options);

}  // namespace zorvik::app
