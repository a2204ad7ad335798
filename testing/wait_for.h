// Polls a condition in real time for tests that wait on other threads or processes.
#pragma once

#include <chrono>
#include <thread>

#include "src/base/clock.h"

namespace zorvik::testing {

// Calls pred every 2 ms until it holds; false once `limit` has passed.
template <class F>
bool WaitFor(F&& pred, Duration limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zorvik::testing
