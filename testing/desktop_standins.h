// Stand-ins for the desktop the device server follows, where this machine has none: a capture
// back-end whose optional abilities can be switched on, a window back-end whose Watch and
// focusing a test scripts, a pan/zoom profile table and a gesture driver that presses and
// releases its profile's button and modifiers through whatever input back-end it is given (so
// a gesture that is never released shows as a press without its release).
#pragma once

#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/panzoom/panzoom.h"
#include "src/screen/screen.h"
#include "src/window/window.h"

namespace zorvik::testing {

// A capture of `position` inside a desktop of `bounds`; each ability answers only while its
// flag is set.
class CaptureWithAbilities : public screen::Backend,
                             public screen::CapturePositioner,
                             public screen::DesktopBounder {
 public:
  screen::DesktopRect CapturePosition() override {
    return has_position ? position : screen::DesktopRect{};
  }
  screen::DesktopRect DesktopBounds() override { return has_bounds ? bounds : screen::DesktopRect{}; }

  bool has_position = true;
  bool has_bounds = true;
  screen::DesktopRect position{0, 0, 1920, 1080, true};
  screen::DesktopRect bounds{0, 0, 1920, 1080, true};
};

// A window back-end driven by the test. Each Watch call takes the next scripted outcome: block
// until the context ends (the default), or fail at once with an error. Emit() reports a window
// through the callback of the running watch.
class ScriptedWindow : public window::Backend {
 public:
  Status Close() override { return {}; }
  Status Watch(const Context& ctx, window::WatchCallback fn) override {
    std::optional<Error> fail;
    int mine = 0;
    {
      std::lock_guard lock(mu_);
      mine = ++watches_;
      if (!script_.empty()) {
        fail = std::move(script_.front());
        script_.pop_front();
      }
      callback_ = fn;
      if (!fail) ++running_;
    }
    cv_.notify_all();
    if (fail) return Fail(*fail);
    std::optional<Error> ended;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, ctx.Token(), [&] { return end_.has_value(); });
      ended = std::move(end_);
      end_.reset();
      // A cancelled watch may end after its successor began: it takes only its own state along.
      --running_;
      if (watches_ == mine) callback_ = nullptr;
    }
    cv_.notify_all();
    return Fail(ended ? *ended : *ctx.Err());
  }
  // Ends the running watch with this error.
  void EndRunning(Error err) {
    {
      std::lock_guard lock(mu_);
      end_ = std::move(err);
    }
    cv_.notify_all();
  }
  // The next Watch calls fail with these errors, in order.
  void FailNext(Error err) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(err));
  }
  bool Emit(const window::Info& info) {
    window::WatchCallback fn;
    {
      std::lock_guard lock(mu_);
      fn = callback_;
    }
    if (!fn) return false;
    fn(info);
    return true;
  }
  int Watches() const {
    std::lock_guard lock(mu_);
    return watches_;
  }
  bool Running() const {
    std::lock_guard lock(mu_);
    return running_ > 0;
  }
  // Waits (real time) until the running state is `running` and at least `n` watches began.
  bool WaitState(bool running, int n = 0, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return (running_ > 0) == running && watches_ >= n; });
  }

 protected:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Error> script_;
  std::optional<Error> end_;
  window::WatchCallback callback_;
  int watches_ = 0;
  int running_ = 0;  // watches in progress
};

// A window back-end that can also focus: FocusAt records the pixel and answers `focused`, or
// fails with `focus_error`.
class FocusingWindow : public ScriptedWindow, public window::Focuser {
 public:
  Result<window::Info> FocusAt(int x, int y) override {
    std::lock_guard lock(mu_);
    focused_at.emplace_back(x, y);
    if (focus_error) return Fail(*focus_error);
    return focused;
  }
  std::vector<std::pair<int, int>> focused_at;
  window::Info focused;
  std::optional<Error> focus_error;
};

// Profiles by application-id substring, the first match wins; the zero profile otherwise.
inline panzoom::ProfileLookup ProfileTable(std::vector<std::pair<std::string, panzoom::Profile>> table) {
  return [table = std::move(table)](std::string_view app, std::string_view) {
    auto lower = [](std::string_view s) {
      std::string out(s);
      for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return out;
    };
    std::string a = lower(app);
    for (const auto& [key, profile] : table) {
      if (!key.empty() && a.find(lower(key)) != std::string::npos) return profile;
    }
    return panzoom::Profile{};
  };
}

// Holds the profile's modifiers and button (of the intent) from begin until end or cancel; a
// change drags relatively. `fail` makes every Handle report an error after acting.
class PressingDriver : public panzoom::Driver {
 public:
  explicit PressingDriver(panzoom::DriverSettings s) : s_(std::move(s)) {}
  Status Handle(const protocol::PanZoomCmd& c) override {
    switch (c.phase) {
      case panzoom::kPhaseBegin:
        ReleaseAll();
        Grab(c.intent);
        break;
      case panzoom::kPhaseChange:
        if (active_) (void)s_.backend->MoveMouse(c.dx, c.dy);
        break;
      case panzoom::kPhaseEnd:
      case panzoom::kPhaseCancel:
        ReleaseAll();
        break;
      default:
        break;
    }
    if (fail) return Fail("driver failed");
    return {};
  }
  bool Active() const override { return active_; }

  static panzoom::DriverFactory Factory() {
    return [](panzoom::DriverSettings s) -> std::unique_ptr<panzoom::Driver> {
      return std::make_unique<PressingDriver>(std::move(s));
    };
  }
  bool fail = false;

 private:
  void Grab(uint8_t intent) {
    const auto& p = s_.profile;
    bool zoom = intent == panzoom::kIntentZoom;
    mods_ = zoom ? p.zoom_modifiers : p.pan_modifiers;
    button_ = zoom ? p.zoom_button : p.pan_button;
    for (uint16_t m : mods_) (void)s_.backend->KeyPress(m, true);
    if (button_ != 0) (void)s_.backend->MouseButton(button_, true);
    active_ = button_ != 0 || !mods_.empty();
  }
  void ReleaseAll() {
    if (!active_) return;
    if (button_ != 0) (void)s_.backend->MouseButton(button_, false);
    for (auto it = mods_.rbegin(); it != mods_.rend(); ++it) (void)s_.backend->KeyPress(*it, false);
    active_ = false;
  }
  panzoom::DriverSettings s_;
  std::vector<uint16_t> mods_;
  uint8_t button_ = 0;
  bool active_ = false;
};

}  // namespace zorvik::testing
