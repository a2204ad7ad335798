// A scripted window driver: stands in for a platform window in tests of teglo::app::Window. The
// test queues what the "platform" reports (configurations, frames, input, a close) into a
// Platform, and the driver hands each to the window in its dispatch step, one dispatch per queued
// batch, exactly as a real driver dispatches a display connection's events inside Window::Event.
// A close the window asks for destroys the window once, in a later dispatch, as a platform does.
// Everything the window asks of the driver is written to the platform's log.
//
//   auto p = std::make_shared<ScriptedPlatform>();
//   p->Install();                                 // registers the constructor (as X11)
//   app::Window w;
//   app::Event e = w.Event();                      // creates: the driver reports its Config
//   p->Post(p->Frame({800, 600}));                 // the platform asks for a frame
//
// The driver's dispatch blocks until something is posted or the window's driver is invalidated,
// like a real one waiting on its display connection and wake-up pipe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "teglo/app/driver.h"
#include "teglo/app/window.h"

namespace teglo::testing {

class ScriptedPlatform : public std::enable_shared_from_this<ScriptedPlatform> {
 public:
  // Something the platform does in one dispatch step, on the loop thread.
  using Step = std::function<void(app::Callbacks&)>;

  // Registers the constructor as the X11 driver and clears the Wayland one (until Uninstall).
  void Install();
  static void Uninstall();

  // Queued platform work; wakes the dispatch.
  void Post(Step s);
  void Post(app::DriverEvent e);
  // A frame of the whole window at the platform's metric, at now.
  app::DriverEvent Frame(image::Point size, bool sync = false) const;

  // The log of what the window asked the driver, taken (then emptied).
  std::vector<std::string> TakeLog();
  // Invalidate calls that reached the driver.
  int Wakeups() const { return wakeups_.load(); }
  // The options of every Configure call and of the creation.
  std::vector<std::vector<app::Option>> TakeConfigures();

  // Settings of the "platform".
  unit::Metric metric{2, 2};
  std::chrono::steady_clock::time_point now{};
  bool server_decorated = false;  // the platform draws decorations
  // Makes the GPU context at the first frame; without one NewContext fails with "no GPU here".
  std::function<Result<std::unique_ptr<app::GPUContext>>()> new_context;
  // When set, the constructor fails with this text.
  std::string fail_creation;
  // Frames by themselves, as a real platform makes them: one when the window is shown and, while
  // the window animates, one after each drawn frame. Off: only the frames the test posts.
  bool auto_frames = false;

  // The driver's state, for the driver.
  struct Shared;
  std::shared_ptr<Shared> shared() const { return shared_; }
  void Log(std::string line);
  void Configured(std::vector<app::Option> opts);
  std::atomic<int> wakeups_{0};

 private:
  friend class ScriptedDriver;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

struct ScriptedPlatform::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Step> steps;
  bool wake = false;
  std::vector<std::string> log;
  std::vector<std::vector<app::Option>> configures;
};

}  // namespace teglo::testing
