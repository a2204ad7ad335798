// Test-only: the save loop of the hard-stop test (kill_test.cpp) and its subject
// (config_kill_subject.cpp). Step i (from 1) makes one change through config::Manager:
//
//   i % 4 == 1   add device "dev<i>" with one hello token
//   i % 4 == 2   refill the hello tokens of the device added by the step before (five tokens)
//   i % 4 == 3   set the friendly name "step <i>"
//   i % 4 == 0   remove the oldest device when more than four are paired, else as i % 4 == 3
//
// Everything but the refilled tokens' values follows from i, so the test can say which saved
// states the file may hold after a kill.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorvik::config::killtest {

inline constexpr const char* kHostName = "kill-test";

enum class Step { kAdd, kRefill, kName, kRemove };

// What a state is made of, as far as the steps decide it: the friendly name and every device
// with the number of hello tokens it holds.
struct State {
  std::string name = kHostName;
  std::vector<std::pair<std::string, size_t>> devices;
  friend bool operator==(const State&, const State&) = default;
};

inline std::string DeviceId(uint64_t i) { return "dev" + std::to_string(i); }

// The step i does, given the state before it.
inline Step StepOf(uint64_t i, const State& before) {
  switch (i % 4) {
    case 1:
      return Step::kAdd;
    case 2:
      return Step::kRefill;
    case 3:
      return Step::kName;
    default:
      return before.devices.size() > 4 ? Step::kRemove : Step::kName;
  }
}

inline void Apply(uint64_t i, State& s) {
  switch (StepOf(i, s)) {
    case Step::kAdd:
      s.devices.emplace_back(DeviceId(i), 1);
      break;
    case Step::kRefill:
      for (auto& [id, tokens] : s.devices) {
        if (id == DeviceId(i - 1)) tokens = 5;
      }
      break;
    case Step::kName:
      s.name = "step " + std::to_string(i);
      break;
    case Step::kRemove:
      s.devices.erase(s.devices.begin());
      break;
  }
}

// The state after steps 1..n of a fresh configuration.
inline State After(uint64_t n) {
  State s;
  for (uint64_t i = 1; i <= n; ++i) Apply(i, s);
  return s;
}

}  // namespace zorvik::config::killtest
