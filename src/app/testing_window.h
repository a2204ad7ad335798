// The Input Testing window as the program runs it: a window of kind kTesting over the
// application's long-lived Keys, Pencil and Gamepad states and a Mouse state of its own, opened
// on the tab that fits the devices connected at that moment.
//
//   actions.testing = [&runner, &app] { OpenTestingWindow(runner, app); };
#pragma once

#include <cstdint>
#include <vector>

namespace zorvik::app {

class App;
class WindowRunner;

// Raises the open window, else opens one on a thread the runner owns.
void OpenTestingWindow(WindowRunner& runner, App& app);

// The input modes of the devices connected now, in the server's order; none without a server.
std::vector<uint8_t> ConnectedInputModes(App& app);

}  // namespace zorvik::app
