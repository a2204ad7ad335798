// A key-repeat timer that expires only when told to (tests and benchmarks): an eventfd counts
// the expirations Fire adds while the timer is armed, and Take reads them, as a timerfd does.
//
//   auto timer = std::make_shared<ManualRepeatTimer::Clock>();
//   SetRepeatTimerMaker([timer] { return ManualRepeatTimer::New(timer); });
//   ... a key repeats ...
//   timer->Fire(3);  // the delay and two periods have passed
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "teglo/app/wayland/key_repeat.h"

namespace teglo::app::wayland {

class ManualRepeatTimer final : public RepeatTimer {
 public:
  // What the test sees and moves; shared with the timer, which the display owns.
  struct Clock {
    Clock() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Clock() { close(fd); }
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    // n expirations, when armed; none otherwise.
    void Fire(uint64_t n) {
      if (!armed || n == 0) return;
      (void)!write(fd, &n, sizeof(n));
    }

    int fd;
    bool armed = false;
    int arms = 0;
    std::chrono::nanoseconds first{0};
    std::chrono::nanoseconds period{0};
  };

  static Result<std::unique_ptr<RepeatTimer>> New(std::shared_ptr<Clock> c) {
    return std::make_unique<ManualRepeatTimer>(std::move(c));
  }
  explicit ManualRepeatTimer(std::shared_ptr<Clock> c) : c_(std::move(c)) {}

  int Fd() const override { return c_->fd; }
  void Arm(std::chrono::nanoseconds first, std::chrono::nanoseconds period) override {
    c_->armed = true;
    ++c_->arms;
    c_->first = first;
    c_->period = period;
  }
  void Disarm() override {
    c_->armed = false;
    Take();
  }
  uint64_t Take() override {
    uint64_t n = 0;
    if (read(c_->fd, &n, sizeof(n)) != static_cast<ssize_t>(sizeof(n))) return 0;
    return n;
  }

 private:
  std::shared_ptr<Clock> c_;
};

}  // namespace teglo::app::wayland
