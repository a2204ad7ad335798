// A top-level window: the application's handle on one platform window.
//
//   app::Window w;
//   w.Option({app::Title("Devices"), app::Size(unit::Dp(400), unit::Dp(300))});
//   op::Ops ops;
//   for (;;) {
//     app::Event e = w.Event();                       // the first call opens the window
//     if (auto* f = std::get_if<app::FrameEvent>(&e)) {
//       layout::Context gtx = app::NewContext(ops, *f);
//       Root(gtx);
//       f->Frame(ops);                                 // draw, route input, present
//     } else if (std::holds_alternative<app::DestroyEvent>(e)) {
//       break;
//     }
//   }
//
// The thread that calls Event is the window's event-loop thread: it runs the platform dispatch,
// draws the frames and receives every driver callback. Other threads may call Invalidate (one
// wake-up until the loop has gone idle again), Option and Perform: from them those two are queued
// and carried out by the loop thread after a wake-up, or kept for the next creation when the
// window has no platform window.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include "teglo/app/clock.h"
#include "teglo/app/config.h"
#include "teglo/app/driver.h"
#include "teglo/app/frame.h"
#include "teglo/app/titlebar.h"
#include "teglo/gpu/gpu.h"
#include "teglo/image/image.h"
#include "teglo/io/input/router.h"
#include "teglo/io/system.h"
#include "teglo/op/op.h"
#include "teglo/op/ops.h"
#include "teglo/unit/unit.h"

namespace teglo::app {

class WindowTesting;

class Window {
 public:
  Window();
  // A window whose redraw timer runs on clock.
  explicit Window(Clock& clock);
  // Ends the redraw timer and drops a driver that is still open, with its GPU resources.
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Blocks until the next event. The first call (and the first after a DestroyEvent) creates the
  // platform window.
  app::Event Event();
  // Applies the options at once on the loop thread with a platform window; otherwise see above.
  void Option(std::vector<app::Option> options);
  void Option(std::initializer_list<app::Option> options) { Option(std::vector<app::Option>(options)); }
  // Window actions: the mode actions become options, the rest go to the platform.
  void Perform(io::system::Action actions);
  // Asks for a new frame; any thread.
  void Invalidate();
  // Runs f in the driver's context (at once without one).
  void Run(const std::function<void()>& f);
  // True, from any thread, once the window is on its way out: a close was asked for (Perform with
  // Close), or the platform window reported its destruction, which comes before it leaves the
  // screen. A raise or a redraw asked of such a window reaches nothing. False again once a new
  // platform window is made, unless a close is waiting for it.
  bool Closing() const { return closing_.load(); }

 private:
  friend class Callbacks;
  friend class WindowTesting;

  // Work that another thread handed the loop thread.
  using Posted = std::variant<std::vector<app::Option>, io::system::Action>;

  struct Coalesced {
    bool wakeup = false;
    std::optional<ConfigEvent> cfg;
    std::optional<std::variant<X11ViewEvent, WaylandViewEvent>> view;
    std::optional<FrameEvent> frame;
    bool frame_pending = false;
    std::optional<DestroyEvent> destroy;
  };

  struct Decorations {
    op::Ops ops;  // each frame: the bar's recording, then the application's list wrapped
    bool enabled = false;
    Config config;  // the platform's view, as last reported
    unit::Dp height{};
    int64_t current_height = 0;
    bool maximized = false;
    std::unique_ptr<TitleBar> bar;
  };

  struct LastFrame {
    bool sync = false;
    image::Point size{};
    image::Point off{};
    op::CallOp deco{};
    // The bar's context when this frame drew it: its input is read again when the frame is handed
    // to the application (BarInput).
    std::optional<layout::Context> bar_gtx;
  };

  bool OnLoopThread() const { return loop_thread_.load() == std::this_thread::get_id(); }
  void Init();
  std::optional<app::Event> NextEvent();
  void RunPosted();
  bool ProcessEvent(const DriverEvent& e);
  bool ProcessDriverFrame(DriverFrameEvent e);
  bool ProcessConfig(const ConfigEvent& e);
  void ProcessDestroy(DestroyEvent e);
  bool ProcessInput(const io::event::Event& e);
  void ProcessFrame(op::Ops& ops, const std::function<void()>& ack);
  // What became of a frame that did not fail: shown (presented, or drawn by the application's own
  // renderer), or skipped with nothing presented because the surface was out of date.
  enum class FrameOutcome { kShown, kSkipped };
  Result<FrameOutcome> ValidateAndProcess(image::Point size, bool sync, op::Ops& ops,
                                          const std::function<void()>& ack);
  Status DrawFrame(op::Ops& ops, image::Point size);
  void DestroyGPU();
  void UpdateState();
  void SetNextFrame(Clock::TimePoint t);
  void UpdateAnimation();
  void ScheduleInvalidate(Clock::TimePoint t);
  void StopTimer();
  void TimerLoop(std::stop_token st);
  void WakeLoop();
  void ApplyOptions(std::vector<app::Option> options);
  void PerformNow(io::system::Action actions);
  void UpdateCursor();
  void MoveFocus(io::key::FocusDirection dir);
  image::Point Decorate(const FrameEvent& e, op::Ops& o);
  // The bar's clicks since it was laid out, acted on as Decorate acts on them.
  void BarInput(const layout::Context& gtx);
  bool FallbackDecorate() const;
  Config EffectiveConfig() const;
  void TakeColors(const Config& c);
  void EditorInsert(std::string_view text);
  void EditorReplace(io::key::Range r, std::string_view text);
  void SetEditorSelection(io::key::Range r);
  void FrameFromApp(op::Ops& ops);

  Clock* clock_;
  Callbacks callbacks_{this};
  std::atomic<std::thread::id> loop_thread_{};

  // The GPU side.
  std::unique_ptr<GPUContext> ctx_;
  std::unique_ptr<gpu::GPU> gpu_;
  std::function<Result<std::unique_ptr<gpu::GPU>>(const gpu::driver::API&)> new_gpu_;
  // Tests: sees every input event the driver hands over, before the router.
  std::function<void(const io::event::Event&)> input_observer_;
  std::optional<Error> gpu_err_;
  bool nocontext_ = false;
  // A presentation was refused as out of date: the next frame rebuilds the surface before drawing.
  bool refresh_due_ = false;

  // The redraw timer: its thread, the time it waits for and a count of changes to it.
  std::mutex timer_mu_;
  std::condition_variable_any timer_cv_;
  std::optional<Clock::TimePoint> timer_deadline_;
  uint64_t timer_gen_ = 0;
  std::jthread timer_;

  bool animating_ = false;
  bool has_next_frame_ = false;
  Clock::TimePoint next_frame_{};
  image::Rectangle viewport_{};
  unit::Metric metric_{};
  io::input::Router queue_;
  io::pointer::Cursor cursor_ = io::pointer::Cursor::kDefault;
  Decorations deco_;
  EditorState ime_;
  Coalesced coalesced_;
  LastFrame last_frame_;

  // Guards what other threads touch: the driver pointer, whether an Invalidate may reach it, and
  // the work kept for creation or posted to the loop thread.
  std::mutex mu_;
  Driver* driver_ = nullptr;  // owned by owned_driver_ while set
  std::unique_ptr<Driver> owned_driver_;
  bool may_invalidate_ = false;
  std::vector<app::Option> initial_opts_;
  std::vector<io::system::Action> initial_actions_;
  std::vector<Posted> posted_;
  // A driver that reported its destruction: kept until its Event has returned.
  std::unique_ptr<Driver> retired_driver_;
  // See Closing. Set by other threads under mu_, so that a creation, which clears it under mu_
  // from the close requests still pending, loses none.
  std::atomic<bool> closing_{false};
};

// The split of window actions: the mode actions as options (in the order Minimized, Maximized,
// Windowed, Fullscreen, so the last applied wins) and the platform actions left.
std::pair<std::vector<app::Option>, io::system::Action> SplitActions(io::system::Action actions);

}  // namespace teglo::app
