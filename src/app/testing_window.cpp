/*
 * Opens the Input Testing window through the runner, building one window state over the
 * application's Keys, Pencil and Gamepad test states and picking its first tab from the input
 * modes of the devices connected when the window starts.
 */
#include "src/app/testing_window.h"

#include <memory>

#include "src/app/app.h"
#include "src/app/server_control.h"
#include "src/app/window_runner.h"
#include "src/server/server.h"
#include "src/ui/testing_window.h"

namespace zorvik::app {

std::vector<uint8_t> ConnectedInputModes(App& app) {
  std::vector<uint8_t> modes;
  const server::Server* srv = app.Control().Server();
  // With no server there are no devices, so the empty list goes to InitialTestingTab.
  if (srv == nullptr) return modes;
  for (const server::DeviceSnapshot& d : srv->Devices()) {
    if (d.connected) modes.push_back(static_cast<uint8_t>(d.input_mode));
  }
  return modes;
}

void OpenTestingWindow(WindowRunner& runner, App& app) {
  runner.OpenWindow(ui::WindowKind::kTesting, [&runner, &app] {
    runner.RunWindow(*SpecOf(ui::WindowKind::kTesting), [&app](teglo::app::Window&) {
      // The window's state refers to the application's states; the runner joins this window
      // before the application goes.
      auto state = std::make_shared<ui::TestingWindowState>(app.Ui().KeysTest(), app.Ui().PencilTest(),
                                                            app.Ui().GamepadTest());
      // Read once per opening, so devices connecting later do not move the tab.
      const std::vector<uint8_t> modes = ConnectedInputModes(app);
      state->SetTab(ui::InitialTestingTab(modes));
      WindowBody body;
      // The lambda holds the shared state for as long as the body lives; Update runs before Layout
      // on every frame.
      body.frame = [state](teglo::layout::Context gtx, ui::Theme& th) {
        state->Update(gtx);
        return ui::TestingWindowStyle{.Theme = &th, .State = state.get()}.Layout(gtx);
      };
      return body;
    });
  });
}

}  // namespace zorvik::app
