// Runs a toolkit window's event loop from a test until a condition holds: the test takes each
// event itself (drawing frames, recording what arrives) while another thread wakes the loop now
// and then, so a condition nothing in the loop would wake for is still seen in time.
//
//   bool Pump(const std::function<bool()>& done) {
//     return teglo::testing::PumpWindow(w_, done, [this] { return Step(); }, {.tick = 20ms});
//   }
//   bool Step() {                      // one event; false once the window is gone
//     app::Event e = w_.Event();
//     ...
//   }
#pragma once

#include <chrono>
#include <functional>

#include "teglo/app/window.h"

namespace teglo::testing {

struct PumpLimits {
  // How often the waker invalidates the window; zero: never, so only what the platform sends (or
  // the window's own timeouts) wakes the loop.
  std::chrono::milliseconds tick{20};
  // How long done() is waited for.
  std::chrono::milliseconds limit{std::chrono::seconds(10)};
};

// Calls step() until done() holds, step() returns false (the window is gone: taking another event
// would open a new one) or the limit has passed. done() is asked again after the last step.
// Returns whether done() holds.
bool PumpWindow(app::Window& w, const std::function<bool()>& done, const std::function<bool()>& step,
                PumpLimits limits = {});

}  // namespace teglo::testing
