#include "teglo/app/wayland/key_repeat.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "teglo/app/xkb/xkb.h"

namespace teglo::app::wayland {
namespace {

using std::chrono::nanoseconds;

timespec ToTimespec(nanoseconds d) {
  return {.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000),
          .tv_nsec = static_cast<long>(d.count() % 1'000'000'000)};
}

class TimerfdRepeatTimer final : public RepeatTimer {
 public:
  explicit TimerfdRepeatTimer(int fd) : fd_(fd) {}
  ~TimerfdRepeatTimer() override { close(fd_); }
  int Fd() const override { return fd_; }
  void Arm(nanoseconds first, nanoseconds period) override {
    itimerspec spec{.it_interval = ToTimespec(period), .it_value = ToTimespec(first)};
    timerfd_settime(fd_, 0, &spec, nullptr);
  }
  void Disarm() override {
    itimerspec off{};
    timerfd_settime(fd_, 0, &off, nullptr);
    // Setting the timer clears the count of expirations not yet read.
  }
  uint64_t Take() override {
    uint64_t n = 0;
    if (read(fd_, &n, sizeof(n)) != static_cast<ssize_t>(sizeof(n))) return 0;
    return n;
  }

 private:
  int fd_;
};

std::mutex maker_mu;
RepeatTimerMaker& Maker() {
  static RepeatTimerMaker m;
  return m;
}

}  // namespace

Result<std::unique_ptr<RepeatTimer>> NewTimerfdRepeatTimer() {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("wayland: timerfd_create failed: {}", std::strerror(errno)));
  return std::make_unique<TimerfdRepeatTimer>(fd);
}

void SetRepeatTimerMaker(RepeatTimerMaker maker) {
  std::lock_guard l(maker_mu);
  Maker() = std::move(maker);
}

Result<std::unique_ptr<RepeatTimer>> NewRepeatTimer() {
  RepeatTimerMaker m;
  {
    std::lock_guard l(maker_mu);
    m = Maker();
  }
  return m ? m() : NewTimerfdRepeatTimer();
}

void KeyRepeat::SetInfo(int32_t rate, int32_t delay_ms) {
  rate_ = rate;
  delay_ = std::chrono::milliseconds(delay_ms < 0 ? 0 : delay_ms);
}

nanoseconds KeyRepeat::Period() const {
  if (rate_ <= 0) return nanoseconds(0);
  // A rate above a thousand would make the period a fraction of a millisecond, at the extreme 0,
  // and the catch-up loop would never end.
  int32_t rate = rate_ > kMaxRepeatRate ? kMaxRepeatRate : rate_;
  return nanoseconds(1'000'000'000 / rate);
}

void KeyRepeat::Start(KeySink* sink, uint32_t key, nanoseconds time) {
  if (rate_ <= 0) return;
  if (running_) timer_->Disarm();
  start_ = time;
  last_ = nanoseconds(0);
  now_ = nanoseconds(0);
  ticks_ = 0;
  key_ = key;
  sink_ = sink;
  running_ = true;
  // A timer armed with 0 would never expire: a zero delay expires at once instead.
  timer_->Arm(delay_ > nanoseconds(0) ? delay_ : nanoseconds(1), Period());
}

void KeyRepeat::Advance() {
  if (!running_) return;
  uint64_t n = timer_->Take();
  if (n == 0) return;
  if (ticks_ == 0) {
    now_ += delay_;
    ++ticks_;
    --n;
  }
  now_ += Period() * static_cast<int64_t>(n);
  ticks_ += n;
}

void KeyRepeat::Stop(nanoseconds time) {
  if (!running_) return;
  // Expirations that happened but were not yet counted belong to the clock up to the stop.
  Advance();
  timer_->Disarm();
  running_ = false;
  if (time - start_ < now_) now_ = time - start_;
}

void KeyRepeat::Repeat(xkb::Context& keyboard) {
  if (rate_ <= 0 || sink_ == nullptr) return;
  const nanoseconds period = Period();
  for (;;) {
    nanoseconds interval = last_ < delay_ ? delay_ : period;
    if (now_ < last_ + interval) return;
    std::vector<io::event::Event> events = keyboard.DispatchKey(key_, io::key::State::kPress);
    sink_->DeliverKeys(events);
    last_ += interval;
  }
}

void KeyRepeat::Forget(KeySink* sink) {
  if (sink_ != sink) return;
  Stop(nanoseconds(0));
  sink_ = nullptr;
}

}  // namespace teglo::app::wayland
