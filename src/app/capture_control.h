// Screen capture as devices enter and leave pencil mode. Capture is costly (and on Wayland asks
// the user), so it starts only when a device switches to pencil mode and stops when none is left
// in it. A start runs on a thread of its own; a generation counter drops a back-end that finished
// starting after capture was stopped or replaced meanwhile (it is closed at once). A failed start
// waits 30 s before it is tried again, and then only while a device is in pencil mode. A stream
// that ends outside the program (the user stopped sharing) is cleaned up and, while a device
// still wants it, started again. The user can swap the screen and pick the capture display.
//
//   CaptureControl capture(cfg, {.new_backend = ..., .replace_screen = ..., .any_pencil = ...});
//   capture.Start();   // a device entered pencil mode
//   capture.Stop();    // no device left in pencil mode
//   capture.Close();   // shutdown, after the device server closed
//
// mu_ guards the capture state; it is never held while a back-end is created, closed, asked
// anything or handed to the device server. Back-ends are shared with the device server, which
// holds one while it may still call it: a closed back-end is destroyed when the last hold goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/config/config.h"
#include "src/screen/monitors.h"
#include "src/screen/screen.h"

namespace zorvik::app {

// How long a failed start keeps capture from being tried again, and the least time between the
// end of one warm-up and the start of the next.
inline constexpr Duration kCaptureCooldown = std::chrono::seconds(30);

// What the capture control reaches outside itself. Empty members take the real thing.
struct CaptureEnv {
  // Opens a back-end; empty: screen::New.
  std::function<Result<std::unique_ptr<screen::Backend>>(const screen::Options&)> new_backend;
  // Hands the device server a back-end, or none; empty: nothing to hand it to. The server keeps
  // its own hold for as long as it may still call the back-end.
  std::function<void(std::shared_ptr<screen::Backend>)> replace_screen;
  // Whether a connected device is in pencil mode now; empty: none is.
  std::function<bool()> any_pencil;
  Clock* clock = nullptr;  // null: RealClock()
  // The warm-up; empty: screen::Warm.
  std::function<Result<bool>()> warm;
  // The logical monitor sizes the chosen screen is checked against; empty: screen::LogicalMonitorSizes.
  std::function<std::vector<screen::MonitorSize>()> monitor_sizes;
  // The screen-selection warning with its message: true when the user wants to pick again.
  // Empty: the selection is kept.
  std::function<bool(const std::string& message)> warn_selection;
  // The main window's toast (text, error); empty: logged.
  std::function<void(const std::string&, bool)> toast;
  // Desktop notification (summary, body); empty: none.
  std::function<void(const std::string&, const std::string&)> notify;
  // Redraws of the Settings window; empty: none.
  std::function<void()> refresh_config;
  // Runs on a stream watcher that a death woke, before it claims the teardown; empty: nothing.
  // Tests hold it there to replace or stop the back-end first, the race it must lose gracefully.
  std::function<void()> death_seen;
};

class CaptureControl {
 public:
  CaptureControl(config::Manager& cfg, CaptureEnv env);
  // Close, without telling the device server (which may be gone by then).
  ~CaptureControl();
  CaptureControl(const CaptureControl&) = delete;
  CaptureControl& operator=(const CaptureControl&) = delete;

  // Does nothing while a back-end is published or a start runs; within the cooldown after a failed
  // start it only moves the retry; otherwise starts one.
  void Start();
  // Takes the published back-end out of use: the device server drops it, then it is closed. A
  // pending retry is dropped.
  void Stop();
  // Stop, then waits for every task of its own; nothing starts again afterwards.
  void Close();

  // Publishes `next` in place of the published back-end, which is closed once the device server
  // has switched. With `expected` given, only when that one is still the published back-end.
  bool Replace(const screen::Backend* expected, std::unique_ptr<screen::Backend> next);
  // Lets the user pick another screen of the published back-end (when it can), warning about a
  // region or several screens until the user keeps a choice.
  void CycleScreen();
  // The Capture Display picker's choice: while capturing, switches to a back-end for it at once.
  // False when that back-end could not be opened (the old one stays in use).
  bool SelectCaptureDisplay(const std::string& display);
  // Prepares capture ahead of use, at most one at a time and never within the cooldown of the last.
  void Warm();
  // Whether the published back-end can offer another screen now.
  bool CanReshare();

 private:
  struct Watch;
  struct RetryAnchor;
  // A task of its own; `done` is set as its last step, so joining it then never waits long.
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  static Task Spawn(std::function<void(std::stop_token)> fn);

  void RunStart(uint64_t gen);
  void ScheduleRetryLocked(Duration delay);
  void OnRetryDue();
  void Publish(const std::shared_ptr<screen::Backend>& backend, uint64_t gen);
  void WatchStream(const std::shared_ptr<screen::Backend>& backend, uint64_t gen);
  void RunWatch(std::stop_token st, std::shared_ptr<Watch> watch, std::shared_ptr<screen::Backend> backend);
  bool ClaimTeardown(const screen::Backend* backend);
  void HandToServer(std::shared_ptr<screen::Backend> backend);
  void StoreDisplay(const std::string& display);
  void RememberDisplay(screen::Backend& backend);
  bool SelectionRetry(screen::Backend& backend);
  bool ReplaceShared(const screen::Backend* expected, std::shared_ptr<screen::Backend> next);
  void CloseBackend(std::shared_ptr<screen::Backend> backend);
  // Joins finished tasks, except the calling one.
  void Reap();
  bool AnyPencil() const { return env_.any_pencil && env_.any_pencil(); }
  Clock& clock() const { return env_.clock ? *env_.clock : RealClock(); }

  config::Manager& cfg_;
  CaptureEnv env_;

  std::mutex mu_;
  std::shared_ptr<screen::Backend> screen_backend_;  // published
  bool screen_starting_ = false;
  uint64_t screen_gen_ = 0;
  std::optional<SteadyTime> screen_failed_at_;
  Timer screen_retry_;
  Task screen_watch_;  // the published back-end's stream watcher; request_stop cancels it
  bool resharing_ = false;
  bool closed_ = false;
  Task starter_;             // the last start task
  std::vector<Task> ended_;  // tasks taken out of use, joined by Reap or Close
  std::shared_ptr<RetryAnchor> anchor_;

  // Held while the device server is given a back-end or none: a publish that saw its generation
  // current finishes before a stop clears the slot and closes that back-end.
  std::mutex publish_mu_;

  std::mutex warm_mu_;
  bool warm_in_flight_ = false;
  std::optional<SteadyTime> warm_last_;
};

}  // namespace zorvik::app
