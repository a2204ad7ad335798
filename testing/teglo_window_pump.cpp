/*
 * Runs a window's loop from a test. When tick is positive, a thread invalidates the window every
 * tick so that a step() blocked on Event() returns. The calling thread checks done(), then the
 * deadline, then runs one step(), until one of them ends the loop.
 */
#include "testing/teglo_window_pump.h"

#include <stop_token>
#include <thread>

namespace teglo::testing {

bool PumpWindow(app::Window& w, const std::function<bool()>& done, const std::function<bool()>& step,
                PumpLimits limits) {
  // Stopped and joined when the pump returns.
  std::jthread waker;
  if (limits.tick.count() > 0) {
    waker = std::jthread([&w, tick = limits.tick](std::stop_token st) {
      while (!st.stop_requested()) {
        std::this_thread::sleep_for(tick);
        w.Invalidate();
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + limits.limit;
  for (bool running = true;;) {
    if (done()) return true;
    if (!running || std::chrono::steady_clock::now() >= deadline) return false;
    running = step();
  }
}

}  // namespace teglo::testing
