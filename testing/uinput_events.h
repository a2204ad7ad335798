// Helpers shared by the uinput back-end's tests, which run under the fake_uinput shim.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "testing/fake_uinput/fake_uinput_log.h"

namespace zorvik::input::uinput::test {

// Device numbers in the shim's log: the order in which New opens them.
inline constexpr int kMouse = 1;
inline constexpr int kKeyboard = 2;
inline constexpr int kGamepad = 3;
inline constexpr int kTablet = 4;
inline constexpr int kAbsMouse = 5;

inline const char* DevName(int dev) {
  static const char* const kNames[] = {"?", "mouse", "keyboard", "gamepad", "tablet", "absmouse"};
  return dev >= 1 && dev <= 5 ? kNames[dev] : "?";
}

// "tablet EV_ABS 0x18 500": one written event as the tests expect it.
inline std::string Ev(int dev, uint16_t type, uint16_t code, int32_t value) {
  return fmt::format("{} {}", DevName(dev), testing::DescribeEvent({type, code, value, 0, 0}));
}
inline std::string Syn(int dev) { return Ev(dev, EV_SYN, SYN_REPORT, 0); }

// Every event written, in order, as Ev strings.
inline std::vector<std::string> Written(const std::vector<testing::UinputCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c.call != "write") continue;
    for (const auto& e : c.events) out.push_back(Ev(c.dev, e.type, e.code, e.value));
  }
  return out;
}

// A clock whose sleeps return at once, moving time forward by the amount slept and noting it.
class StepClock final : public Clock {
 public:
  static constexpr int64_t kWallBase = 1'700'000'000;

  SteadyTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  WallTime WallNow() const override {
    std::lock_guard lock(mu_);
    return WallTime(std::chrono::seconds(kWallBase)) + (now_ - SteadyTime(std::chrono::hours(1)));
  }
  Timer Schedule(SteadyTime, std::function<void()>) override {
    ADD_FAILURE() << "the back-end schedules no timers";
    return Timer();
  }
  bool SleepUntil(SteadyTime when, std::stop_token) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(when - now_));
    if (when > now_) now_ = when;
    return true;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<std::chrono::milliseconds> TakeSleeps() {
    std::lock_guard lock(mu_);
    return std::exchange(sleeps_, {});
  }

 private:
  mutable std::mutex mu_;
  SteadyTime now_ = SteadyTime(std::chrono::hours(1));
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace zorvik::input::uinput::test
