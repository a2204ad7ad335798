/*
 * Keeps one platform window alive behind a stable application-facing Window. The first Event call
 * tries the registered Wayland constructor, then the X11 one, and the winning driver reports back
 * through Callbacks into ProcessEvent, NextEvent and ProcessFrame. Driver events are folded into
 * single-slot coalesced_ fields that NextEvent hands out in a fixed priority, while frames are
 * wrapped in fallback decorations and drawn through a lazily made GPU context. Other threads'
 * options and actions are queued under mu_ in posted_ and run on the loop thread after a wake-up,
 * and a timer thread wakes the loop for frames scheduled later. A DestroyEvent retires the driver,
 * and the next Event call builds a new one.
 */
#include "teglo/app/window.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "teglo/base/fatal.h"
#include "teglo/base/utf8.h"
#include "teglo/debug/debug.h"
#include "teglo/io/key.h"
#include "teglo/layout/context.h"

namespace teglo::app {

namespace {

using io::system::Action;
namespace key = io::key;

// Every GPU frame is cleared to this colour in DrawFrame before the ops are drawn.
constexpr image::NRGBA kWhite{255, 255, 255, 255};

// Process-wide settings shared by all windows. Init copies the constructors and the bar factory
// under mu and calls them only after the lock is released.
struct Registry {
  std::mutex mu;
  DriverConstructor wayland;
  DriverConstructor x11;
  TitleBarFactory bar;
  std::string id;
};

Registry& Reg() {
  static Registry r;
  return r;
}

}  // namespace

void SetWaylandDriver(DriverConstructor ctor) {
  std::lock_guard l(Reg().mu);
  Reg().wayland = std::move(ctor);
}

void SetX11Driver(DriverConstructor ctor) {
  std::lock_guard l(Reg().mu);
  Reg().x11 = std::move(ctor);
}

void SetTitleBar(TitleBarFactory factory) {
  std::lock_guard l(Reg().mu);
  Reg().bar = std::move(factory);
}

void SetID(std::string id) {
  std::lock_guard l(Reg().mu);
  Reg().id = std::move(id);
}

// An id already set wins. Otherwise the id is the part after the last slash: "/usr/bin/demo" gives
// "demo", an argv0 without a slash is taken whole, and one ending in a slash gives an empty id.
void SetDefaultID(std::string_view argv0) {
  std::lock_guard l(Reg().mu);
  if (!Reg().id.empty()) return;
  const size_t slash = argv0.rfind('/');
  Reg().id = std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

std::string ID() {
  std::lock_guard l(Reg().mu);
  return Reg().id;
}

// Never returns. A spurious wake-up only loops back into the wait.
void Main() {
  // Nothing ever notifies this: the main thread only parks while the windows run on their own.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  for (;;) cv.wait(lk);
}

// Turns the four window-mode actions into Mode options and collects every other bit into the
// returned rest. For example, kMaximize|kClose yields {Mode(kMaximized)} and kClose.
std::pair<std::vector<app::Option>, Action> SplitActions(Action actions) {
  std::vector<app::Option> opts;
  auto bits = static_cast<uint64_t>(actions);
  uint64_t rest = 0;
  // Each handled bit is cleared from bits, so the loop ends after the highest set bit rather than
  // walking all 64.
  for (uint64_t bit = 1; bits != 0; bit <<= 1) {
    if ((bits & bit) == 0) continue;
    bits &= ~bit;
    switch (static_cast<Action>(bit)) {
      case Action::kMinimize:
        opts.push_back(Mode(WindowMode::kMinimized));
        break;
      case Action::kMaximize:
        opts.push_back(Mode(WindowMode::kMaximized));
        break;
      case Action::kUnmaximize:
        opts.push_back(Mode(WindowMode::kWindowed));
        break;
      case Action::kFullscreen:
        opts.push_back(Mode(WindowMode::kFullscreen));
        break;
      default:
        rest |= bit;
    }
  }
  return {std::move(opts), static_cast<Action>(rest)};
}

// The callbacks forward into the window.

void Callbacks::SetDriver(std::unique_ptr<Driver> d) {
  // A null driver is fatal rather than silently leaving the window without one.
  if (d == nullptr) Fatal("nil driver");
  std::lock_guard l(w_->mu_);
  w_->owned_driver_ = std::move(d);
  // driver_ is the raw alias that all other code tests and uses; ownership stays in owned_driver_.
  w_->driver_ = w_->owned_driver_.get();
}

void Callbacks::ProcessFrame(op::Ops& ops, const std::function<void()>& ack) { w_->ProcessFrame(ops, ack); }
bool Callbacks::ProcessEvent(const DriverEvent& e) { return w_->ProcessEvent(e); }
std::optional<app::Event> Callbacks::NextEvent() { return w_->NextEvent(); }

// Posted work runs first so that its options and actions reach the frame that is requested
// immediately after. The recorded wake-up makes NextEvent return a WakeupEvent if nothing outranks
// it.
void Callbacks::Invalidate() {
  w_->RunPosted();
  w_->SetNextFrame(Clock::TimePoint{});
  w_->UpdateAnimation();
  w_->ProcessEvent(WakeupEvent{});
}

std::optional<Action> Callbacks::ActionAt(f32::Point p) const { return w_->queue_.ActionAt(p); }
void Callbacks::EditorInsert(std::string_view text) { w_->EditorInsert(text); }
void Callbacks::EditorReplace(key::Range r, std::string_view text) { w_->EditorReplace(r, text); }
void Callbacks::SetEditorSelection(key::Range r) { w_->SetEditorSelection(r); }

// The window.

Window::Window() : Window(DefaultClock()) {}

// new_gpu_ defaults to gpu::New and is only called from ValidateAndProcess once a context exists.
Window::Window(Clock& clock) : clock_(&clock), new_gpu_([](const gpu::driver::API& api) { return gpu::New(api); }) {}

// The timer is stopped first so its thread cannot call WakeLoop into a driver that is going away.
// The GPU and context are released while the driver still exists, and the driver is destroyed only
// after mu_ is released.
Window::~Window() {
  StopTimer();
  if (driver_ != nullptr) DestroyGPU();
  std::unique_ptr<Driver> d;
  {
    std::lock_guard l(mu_);
    driver_ = nullptr;
    may_invalidate_ = false;
    d = std::move(owned_driver_);
  }
  d.reset();
  retired_driver_.reset();
}

app::Event Window::Event() {
  // OnLoopThread compares against this id, so whichever thread calls Event becomes the loop
  // thread.
  loop_thread_.store(std::this_thread::get_id());
  if (driver_ == nullptr) {
    // What the last platform window reported before it went (its view gone, then its
    // destruction) is delivered before a new one is made.
    if (std::optional<app::Event> e = NextEvent()) return std::move(*e);
    Init();
  }
  // Init can fail or leave no driver. In that case the DestroyEvent it queued is returned from
  // NextEvent below.
  if (driver_ != nullptr) {
    app::Event e = driver_->Event();
    // A driver that reported its destruction is dropped only once its Event has returned.
    retired_driver_.reset();
    return e;
  }
  std::optional<app::Event> e = NextEvent();
  if (!e) Fatal("window initialization failed without a DestroyEvent");
  return std::move(*e);
}

void Window::Init() {
  debug::Parse();
  TitleBarFactory bar_factory;
  DriverConstructor ctors[2];
  {
    std::lock_guard l(Reg().mu);
    bar_factory = Reg().bar;
    ctors[0] = Reg().wayland;
    ctors[1] = Reg().x11;
  }
  // Without a registered factory there is no bar and the decoration height is zero.
  deco_.bar = bar_factory ? bar_factory() : nullptr;
  deco_.height = deco_.bar ? deco_.bar->Measure() : unit::Dp(0);

  // Saved options from before creation are appended after these defaults, and both are handed to
  // the constructor.
  std::vector<app::Option> opts{Size(unit::Dp(800), unit::Dp(600)), Title("Teglo"), Decorated(true),
                                DecoHeightOption{deco_.height}};
  {
    std::lock_guard l(mu_);
    opts.insert(opts.end(), std::make_move_iterator(initial_opts_.begin()),
                std::make_move_iterator(initial_opts_.end()));
    initial_opts_.clear();
  }
  Config cnf;
  Apply(cnf, unit::Metric{}, opts);
  nocontext_ = cnf.CustomRenderer;
  TakeColors(cnf);
  deco_.enabled = cnf.Decorated;
  ime_.Compose = {-1, -1};

  std::optional<Error> first_err;
  bool created = false;
  // Wayland is tried before X11, and the first success ends the loop. Only the first failure's
  // error is kept for the DestroyEvent.
  for (DriverConstructor& ctor : ctors) {
    if (!ctor) continue;
    Status s = ctor(callbacks_, opts);
    if (s) {
      created = true;
      break;
    }
    if (!first_err) first_err = s.error();
    // A constructor that failed leaves no driver behind.
    std::lock_guard l(mu_);
    driver_ = nullptr;
    owned_driver_.reset();
  }
  if (!created) {
    // Queued through the normal destroy path, so Event delivers it from NextEvent.
    ProcessEvent(DestroyEvent{first_err ? first_err : Error("app: no window driver available")});
    return;
  }
  // A constructor that reported success without registering a driver leaves nothing to run;
  // Event stops on it.
  if (driver_ == nullptr) return;

  // Options and actions that other threads gave while the driver was being made, then the
  // actions kept for the creation: options first.
  std::vector<app::Option> late;
  std::vector<Action> actions;
  {
    std::lock_guard l(mu_);
    late = std::move(initial_opts_);
    initial_opts_.clear();
    actions = std::move(initial_actions_);
    initial_actions_.clear();
    // The new platform window is not on its way out unless a close is already waiting for it.
    const auto is_close = [](const auto& a) {
      const auto* action = std::get_if<Action>(&a);
      return action != nullptr && Any(*action, Action::kClose);
    };
    closing_.store(std::ranges::any_of(actions, [](Action a) { return Any(a, Action::kClose); }) ||
                   std::ranges::any_of(posted_, is_close));
  }
  // Late options are applied before the saved actions, so an action such as a maximize sees the
  // configuration it was given with.
  if (!late.empty()) ApplyOptions(std::move(late));
  for (Action a : actions) PerformNow(a);
}

// Takes the whole batch under mu_ and runs it unlocked, so posting threads are not blocked by the
// work. Anything posted meanwhile waits for the next wake-up.
void Window::RunPosted() {
  std::vector<Posted> work;
  {
    std::lock_guard l(mu_);
    work.swap(posted_);
  }
  for (Posted& p : work) {
    // A posted close can destroy the platform window in the middle of a batch. From then on the
    // remaining items go back to the initial lists instead of a null driver.
    if (driver_ == nullptr) {
      // The window closed meanwhile: keep the rest for the next creation.
      std::lock_guard l(mu_);
      if (auto* o = std::get_if<std::vector<app::Option>>(&p)) {
        initial_opts_.insert(initial_opts_.end(), o->begin(), o->end());
      } else {
        initial_actions_.push_back(std::get<Action>(p));
      }
      continue;
    }
    if (auto* o = std::get_if<std::vector<app::Option>>(&p)) {
      ApplyOptions(std::move(*o));
    } else {
      PerformNow(std::get<Action>(p));
    }
  }
}

std::optional<app::Event> Window::NextEvent() {
  // The wake-up flag is cleared on every return, including when another event is returned instead,
  // so a wake-up coalesced with a config or frame is not delivered separately.
  struct ClearWakeup {
    bool& w;
    ~ClearWakeup() { w = false; }
  } clear{coalesced_.wakeup};
  for (;;) {
    // ProcessFrame clears frame_pending, so the loop continues and returns the next event in
    // priority order.
    if (coalesced_.frame_pending) {
      // The application took a frame without drawing it: draw it empty before anything else.
      op::Ops empty;
      ProcessFrame(empty, nullptr);
    } else if (coalesced_.view) {
      auto v = std::move(*coalesced_.view);
      coalesced_.view.reset();
      return std::visit([](auto& e) -> app::Event { return e; }, v);
    } else if (coalesced_.destroy) {
      DestroyEvent d = std::move(*coalesced_.destroy);
      // A destroy discards every other pending slot, including an undrawn frame and a config.
      coalesced_ = Coalesced{};
      return d;
    } else if (coalesced_.cfg) {
      ConfigEvent c = std::move(*coalesced_.cfg);
      coalesced_.cfg.reset();
      return c;
    } else if (coalesced_.frame) {
      FrameEvent f = std::move(*coalesced_.frame);
      coalesced_.frame.reset();
      // Marks the frame as taken, so a later NextEvent without a Frame call draws it empty.
      coalesced_.frame_pending = true;
      // Input that came after the frame in the same dispatch is the application's to read in
      // this frame, and the bar's too: what nobody reads before the frame is drawn is dropped.
      if (last_frame_.bar_gtx) BarInput(*last_frame_.bar_gtx);
      return f;
    } else if (coalesced_.wakeup) {
      return WakeupEvent{};
    }
    std::lock_guard l(mu_);
    if (!posted_.empty() && driver_ != nullptr) {
      // Work other threads posted is run in the driver's answer to a wake-up, one batch per
      // dispatch step, so a thread that keeps posting cannot starve the platform's events. Work
      // posted while the loop was busy had no wake-up of its own: send one now.
      may_invalidate_ = false;
      driver_->Invalidate();
    } else {
      // Arms exactly one wake-up for the next Option, Perform or Invalidate from another thread,
      // but only when a driver exists to receive it.
      may_invalidate_ = driver_ != nullptr;
    }
    return std::nullopt;
  }
}

// Returns whether a frame became due for config and input events; all other kinds return true.
bool Window::ProcessEvent(const DriverEvent& e) {
  return std::visit(
      [&](const auto& ev) -> bool {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, DriverFrameEvent>) {
          return ProcessDriverFrame(ev);
        } else if constexpr (std::is_same_v<T, WakeupEvent>) {
          coalesced_.wakeup = true;
          return true;
        } else if constexpr (std::is_same_v<T, DestroyEvent>) {
          ProcessDestroy(ev);
          return true;
        } else if constexpr (std::is_same_v<T, ConfigEvent>) {
          return ProcessConfig(ev);
        } else if constexpr (std::is_same_v<T, X11ViewEvent> || std::is_same_v<T, WaylandViewEvent>) {
          // A lost view releases the GPU but keeps ctx_. This relies on ctx_ being non-null
          // whenever gpu_ is, which ValidateAndProcess ensures.
          if (!ev.Valid() && gpu_ != nullptr) {
            (void)ctx_->Lock();
            gpu_->Release();
            gpu_.reset();
            ctx_->Unlock();
          }
          coalesced_.view = ev;
          return true;
        } else {
          return ProcessInput(ev);
        }
      },
      e);
}

// Stores the frame in coalesced_.frame, where a newer driver frame replaces an older one not yet
// handed out.
bool Window::ProcessDriverFrame(DriverFrameEvent e) {
  FrameEvent& f = e.Frame;
  if (f.Size == image::Point{}) Fatal("internal error: zero-sized Draw");
  metric_ = f.Metric;
  has_next_frame_ = false;
  // The application's Frame call goes to FrameFromApp, which does nothing once the driver is gone.
  f.Frame = [this](op::Ops& o) { FrameFromApp(o); };
  f.Source = queue_.Source();
  // Insets are in dp and converted by the frame's metric. For a 800x600 frame whose metric maps a
  // 10dp top inset to 20px, the viewport is (0,20)-(800,600).
  const image::Rectangle viewport{
      {f.Metric.Dp(f.Insets.Left), f.Metric.Dp(f.Insets.Top)},
      {f.Size.X - f.Metric.Dp(f.Insets.Right), f.Size.Y - f.Metric.Dp(f.Insets.Bottom)}};
  // When the viewport shrinks on either axis, the router scrolls focus back into the new one.
  if (viewport.Dx() < viewport_.Dx() || viewport.Dy() < viewport_.Dy()) queue_.RevealFocus(viewport);
  viewport_ = viewport;
  deco_.ops.Reset();
  // Decorate records into a macro, so the bar is drawn only where ProcessFrame adds that macro.
  op::MacroOp m = op::Record(deco_.ops);
  const image::Point off = Decorate(f, deco_.ops);
  last_frame_.deco = m.Stop();
  last_frame_.size = f.Size;
  last_frame_.sync = e.Sync;
  last_frame_.off = off;
  // The application sees only the area below the bar. With a 30px bar, an 800x600 frame reports
  // 800x570.
  f.Size = f.Size.Sub(off);
  coalesced_.frame = std::move(f);
  return true;
}

// Reports the effective config, with the bar height taken off and Decorated folded in, instead of
// the platform's raw one.
bool Window::ProcessConfig(const ConfigEvent& e) {
  deco_.maximized = e.Config.Mode == WindowMode::kMaximized;
  const bool was_focused = deco_.config.Focused;
  deco_.config = e.Config;
  coalesced_.cfg = ConfigEvent{EffectiveConfig()};
  // Only a change of focus queues a FocusEvent, so repeated configs with the same focus add no
  // input.
  if (was_focused != e.Config.Focused) queue_.Queue(io::event::Event(key::FocusEvent{e.Config.Focused}));
  auto [t, due] = queue_.WakeupTime();
  if (due) {
    SetNextFrame(t);
    UpdateAnimation();
  }
  return due;
}

// A GPU failure that caused the close replaces the driver's own error as the reason given to the
// application.
void Window::ProcessDestroy(DestroyEvent e) {
  closing_.store(true);
  if (gpu_err_) {
    e.Err = std::move(gpu_err_);
    gpu_err_.reset();
  }
  DestroyGPU();
  {
    std::lock_guard l(mu_);
    may_invalidate_ = false;
    driver_ = nullptr;
    // ProcessDestroy runs inside the driver's own Event, so the driver is moved to retired_driver_
    // rather than destroyed here.
    retired_driver_ = std::move(owned_driver_);
    // Work posted for this platform window waits for the next one.
    for (Posted& p : posted_) {
      if (auto* o = std::get_if<std::vector<app::Option>>(&p)) {
        initial_opts_.insert(initial_opts_.end(), o->begin(), o->end());
      } else {
        initial_actions_.push_back(std::get<Action>(p));
      }
    }
    posted_.clear();
  }
  // With no driver there is nothing to animate or wake, and the next driver starts from animating_
  // false.
  StopTimer();
  animating_ = false;
  coalesced_.destroy = std::move(e);
}

// Only Tab with no modifiers, or with Shift alone, becomes a focus move. It is queued as a
// SystemEvent, and focus moves only if queuing it made no frame due.
bool Window::ProcessInput(const io::event::Event& e) {
  if (input_observer_) input_observer_(e);
  std::optional<key::FocusDirection> dir;
  if (const auto* k = std::get_if<key::Event>(&e); k != nullptr && k->State == key::State::kPress &&
                                                   k->Name == key::kNameTab) {
    if (k->Modifiers == key::Modifiers{}) {
      dir = key::FocusDirection::kForward;
    } else if (k->Modifiers == key::Modifiers::kShift) {
      dir = key::FocusDirection::kBackward;
    }
  }
  if (dir) {
    queue_.Queue(io::input::SystemEvent{e});
  } else {
    queue_.Queue(e);
  }
  auto [t, due] = queue_.WakeupTime();
  if (dir && !due) {
    MoveFocus(*dir);
    std::tie(t, due) = queue_.WakeupTime();
  }
  UpdateCursor();
  if (due) {
    SetNextFrame(t);
    UpdateAnimation();
  }
  return due;
}

// Reveals the newly focused area only when the move made a frame due.
void Window::MoveFocus(key::FocusDirection dir) {
  queue_.MoveFocus(dir);
  if (queue_.WakeupTime().second) queue_.RevealFocus(viewport_);
}

void Window::FrameFromApp(op::Ops& ops) {
  // A frame event kept past its window's destruction draws nothing.
  if (driver_ == nullptr) return;
  driver_->Frame(ops);
}

// The application's ops are called under the bar offset inside deco_.ops, and the recorded
// decoration is added after them. The combined list is drawn at the full frame size.
void Window::ProcessFrame(op::Ops& ops, const std::function<void()>& ack) {
  coalesced_.frame_pending = false;
  if (driver_ == nullptr) return;  // the platform window went away meanwhile
  op::Ops& wrapper = deco_.ops;
  op::TransformStack off = op::Offset(last_frame_.off).Push(wrapper);
  wrapper.AddCall(ops, op::PC{}, ops.PCFor());
  off.Pop();
  last_frame_.deco.Add(wrapper);
  Result<FrameOutcome> outcome = ValidateAndProcess(last_frame_.size, last_frame_.sync, wrapper, ack);
  // A failed frame stores its error for ProcessDestroy and asks the driver to close instead of
  // throwing it away.
  if (!outcome) {
    DestroyGPU();
    gpu_err_ = std::move(outcome).error();
    if (driver_ != nullptr) driver_->Perform(Action::kClose);
    return;
  }
  if (*outcome == FrameOutcome::kSkipped && driver_ != nullptr) driver_->FrameSkipped();
  UpdateState();
  UpdateCursor();
}

// Retries after device loss, or after an out-of-date draw, by looping back to rebuild the context
// or GPU. ack is called exactly once on every path, by signal() or by SignalOnReturn on return.
Result<Window::FrameOutcome> Window::ValidateAndProcess(image::Point size, bool sync, op::Ops& ops,
                                                        const std::function<void()>& ack) {
  bool signalled = false;
  auto signal = [&] {
    if (!signalled && ack) ack();
    signalled = true;
  };
  struct SignalOnReturn {
    decltype(signal)& s;
    ~SignalOnReturn() { s(); }
  } on_return{signal};
  // A refresh left over from a skipped frame or a failed present forces a surface refresh now.
  if (std::exchange(refresh_due_, false)) sync = true;
  for (;;) {
    // The context is made and locked lazily. A new context always gets a Refresh before its first
    // draw.
    if (gpu_ == nullptr && !nocontext_ && ctx_ == nullptr) {
      TEGLO_TRY_ASSIGN(ctx_, driver_->NewContext());
      if (Status s = ctx_->Lock(); !s) {
        DestroyGPU();
        return Fail(std::move(s).error());
      }
      sync = true;
    }
    if (sync && ctx_ != nullptr) {
      if (Status s = ctx_->Refresh(); !s) {
        if (s.error().Is(kErrOutOfDate)) {
          // The surface is still not ready for drawing (a window that never had one has no
          // output format yet): the next frame tries it first again.
          refresh_due_ = true;
          return FrameOutcome::kSkipped;
        }
        DestroyGPU();
        // Device loss tears everything down, and the next pass creates a new context.
        if (s.error().Is(gpu::kErrDeviceLost)) continue;
        return Fail(std::move(s).error());
      }
    }
    if (gpu_ == nullptr && !nocontext_) {
      // Only reached with a locked context, since nocontext_ is false and ctx_ was created above.
      Result<std::unique_ptr<gpu::GPU>> g = new_gpu_(ctx_->API());
      if (!g) {
        ctx_->Unlock();
        DestroyGPU();
        return std::unexpected(std::move(g).error());
      }
      gpu_ = std::move(*g);
    }
    if (gpu_ != nullptr) {
      if (Status s = DrawFrame(ops, size); !s) {
        ctx_->Unlock();
        if (s.error().Is(kErrOutOfDate)) {
          sync = true;
          continue;
        }
        DestroyGPU();
        if (s.error().Is(gpu::kErrDeviceLost)) continue;
        return Fail(std::move(s).error());
      }
    }
    // Router state is updated even when there is no GPU, as with a custom renderer. This happens
    // before present, so ack is not held up by the swap.
    queue_.Frame(ops);
    signal();
    // A custom renderer has nothing to present.
    if (gpu_ == nullptr) return FrameOutcome::kShown;
    Status presented = ctx_->Present();
    if (presented) return FrameOutcome::kShown;
    if (!presented.error().Is(kErrOutOfDate)) return Fail(std::move(presented).error());
    // The surface changed under the frame (a resize on its way): the frame is lost, not the window.
    // The next frame, wanted at once, rebuilds the surface before it draws.
    refresh_due_ = true;
    SetNextFrame(Clock::TimePoint{});
    return FrameOutcome::kSkipped;
  }
}

// size is the full frame including the bar area, because the ops were already offset.
Status Window::DrawFrame(op::Ops& ops, image::Point size) {
  gpu_->Clear(kWhite);
  gpu::driver::RenderTarget target = TEGLO_TRY(ctx_->RenderTarget());
  return gpu_->Frame(ops, target, size);
}

// The GPU is released with the context locked, and before the context itself, since it depends on
// it.
void Window::DestroyGPU() {
  if (gpu_ != nullptr) {
    (void)ctx_->Lock();
    gpu_->Release();
    ctx_->Unlock();
    gpu_.reset();
  }
  if (ctx_ != nullptr) {
    ctx_->Release();
    ctx_.reset();
  }
}

// Runs after each processed frame to push the router's outgoing requests to the driver: text
// input, hint, clipboard, editor state and the next wake-up time.
void Window::UpdateState() {
  switch (queue_.TextInputState()) {
    case io::input::TextInputState::kOpen:
      driver_->ShowTextInput(true);
      break;
    case io::input::TextInputState::kClose:
      driver_->ShowTextInput(false);
      break;
    case io::input::TextInputState::kKeep:
      break;
  }
  // The router answers whether the focused handler's hint differs from the last one asked for;
  // without a focus the platform keeps the last hint.
  if (auto [hint, changed] = queue_.TextInputHint(); changed) driver_->SetInputHint(hint);
  if (auto w = queue_.WriteClipboard()) driver_->WriteClipboard(std::move(w->mime), std::move(w->bytes));
  if (queue_.ClipboardRequested()) driver_->ReadClipboard();
  EditorState next = ime_;
  next.Editor = queue_.EditorState();
  // The driver gets both the old and new editor state, and only when they differ.
  if (next != ime_) {
    EditorState old = std::exchange(ime_, next);
    driver_->EditorStateChanged(old, ime_);
  }
  if (auto [t, due] = queue_.WakeupTime(); due) SetNextFrame(t);
  UpdateAnimation();
}

// Keeps the earliest pending time: with 5 pending, 3 replaces it and 7 is ignored. TimePoint{}
// means as soon as possible.
void Window::SetNextFrame(Clock::TimePoint t) {
  if (!has_next_frame_ || t < next_frame_) {
    has_next_frame_ = true;
    next_frame_ = t;
  }
}

// A future time arms the timer. A due time switches the driver to animating, and the driver is
// told only when that state changes.
void Window::UpdateAnimation() {
  if (driver_ == nullptr) return;
  bool animate = false;
  if (has_next_frame_) {
    if (next_frame_ > clock_->Now()) {
      ScheduleInvalidate(next_frame_);
    } else {
      animate = true;
    }
  }
  if (animate != animating_) {
    animating_ = animate;
    driver_->SetAnimating(animate);
  }
}

// Bumping timer_gen_ makes a waiting TimerLoop re-read the deadline. The thread is started once
// and reused.
void Window::ScheduleInvalidate(Clock::TimePoint t) {
  {
    std::lock_guard l(timer_mu_);
    timer_deadline_ = t;
    ++timer_gen_;
  }
  timer_cv_.notify_all();
  if (!timer_.joinable()) timer_ = std::jthread([this](std::stop_token st) { TimerLoop(st); });
}

// The deadline is cleared so a restarted timer does not fire a stale one.
void Window::StopTimer() {
  if (!timer_.joinable()) return;
  timer_.request_stop();
  timer_.join();
  timer_ = std::jthread();
  std::lock_guard l(timer_mu_);
  timer_deadline_.reset();
}

// Sleeps until the deadline or until a new deadline is set, then fires WakeLoop once and clears
// the deadline.
void Window::TimerLoop(std::stop_token st) {
  const Clock::Waiter me{&timer_mu_, &timer_cv_};
  clock_->Register(me);
  {
    std::unique_lock lk(timer_mu_);
    while (!st.stop_requested()) {
      const uint64_t gen = timer_gen_;
      if (!timer_deadline_) {
        clock_->WaitUntil(timer_cv_, lk, st, Clock::TimePoint::max(), [&] { return timer_gen_ != gen; });
        continue;
      }
      if (clock_->Now() >= *timer_deadline_) {
        timer_deadline_.reset();
        // timer_mu_ is released while WakeLoop takes mu_ and calls into the driver.
        lk.unlock();
        WakeLoop();
        lk.lock();
        continue;
      }
      clock_->WaitUntil(timer_cv_, lk, st, *timer_deadline_, [&] { return timer_gen_ != gen; });
    }
  }
  clock_->Unregister(me);
}

// Sends at most one wake-up per idle period. NextEvent re-arms may_invalidate_ only when the loop
// has nothing left to return.
void Window::Invalidate() {
  std::lock_guard l(mu_);
  if (!may_invalidate_) return;
  may_invalidate_ = false;
  driver_->Invalidate();
}

void Window::WakeLoop() {
  // Not subject to the coalescing of Invalidate: a due redraw that found the loop busy (a wake-up
  // already sent, the loop not yet idle again) would otherwise be lost until the next input. The
  // driver's one-slot queue keeps this to one wake-up.
  std::lock_guard l(mu_);
  if (driver_ == nullptr) return;
  may_invalidate_ = false;
  driver_->Invalidate();
}

// Without a driver, or off the loop thread, f runs directly on the calling thread.
void Window::Run(const std::function<void()>& f) {
  if (driver_ == nullptr || !OnLoopThread()) {
    f();
    return;
  }
  driver_->Run(f);
}

// Applied at once on the loop thread. Otherwise options are saved for the next creation when there
// is no driver, or posted with one wake-up when there is.
void Window::Option(std::vector<app::Option> options) {
  if (options.empty()) return;
  if (OnLoopThread() && driver_ != nullptr) {
    ApplyOptions(std::move(options));
    return;
  }
  std::lock_guard l(mu_);
  if (driver_ == nullptr) {
    initial_opts_.insert(initial_opts_.end(), std::make_move_iterator(options.begin()),
                         std::make_move_iterator(options.end()));
    return;
  }
  posted_.push_back(std::move(options));
  if (may_invalidate_) {
    may_invalidate_ = false;
    driver_->Invalidate();
  }
}

// Mode actions take the Option path. closing_ is set before posting, so other threads see the
// close as soon as it is requested.
void Window::Perform(Action actions) {
  auto [opts, rest] = SplitActions(actions);
  Option(std::move(opts));
  if (rest == Action{}) return;
  const bool close = Any(rest, Action::kClose);
  if (OnLoopThread() && driver_ != nullptr) {
    if (close) closing_.store(true);
    PerformNow(rest);
    return;
  }
  std::lock_guard l(mu_);
  if (close) closing_.store(true);
  if (driver_ == nullptr) {
    initial_actions_.push_back(rest);
    return;
  }
  posted_.push_back(rest);
  if (may_invalidate_) {
    may_invalidate_ = false;
    driver_->Invalidate();
  }
}

// Runs through driver_->Run, which requires a live driver_. Callers check for one before calling.
void Window::PerformNow(Action actions) {
  auto [opts, rest] = SplitActions(actions);
  if (!opts.empty()) ApplyOptions(std::move(opts));
  if (rest == Action{}) return;
  driver_->Run([&] { driver_->Perform(rest); });
}

// Decorated starts from the current state, so options that do not mention it keep it. The driver
// always receives the bar height, zero when undecorated.
void Window::ApplyOptions(std::vector<app::Option> options) {
  Config c;
  c.Decorated = deco_.enabled;
  Apply(c, metric_, options);
  deco_.enabled = c.Decorated;
  TakeColors(c);
  options.push_back(DecoHeightOption{deco_.enabled ? deco_.height : unit::Dp(0)});
  driver_->Run([&] { driver_->Configure(options); });
  SetNextFrame(Clock::TimePoint{});
  UpdateAnimation();
}

void Window::TakeColors(const Config& c) {
  if (c.DecoColors != nullptr && deco_.bar != nullptr) deco_.bar->SetColors(*c.DecoColors);
}

void Window::UpdateCursor() {
  const io::pointer::Cursor c = queue_.Cursor();
  if (c == cursor_) return;
  cursor_ = c;
  if (driver_ != nullptr) driver_->SetCursor(c);
}

// The window draws its own bar only when decoration is wanted, the platform gives none, the window
// is not fullscreen, the renderer is the built-in one and a bar exists.
bool Window::FallbackDecorate() const {
  return deco_.enabled && !deco_.config.Decorated && deco_.config.Mode != WindowMode::kFullscreen && !nocontext_ &&
         deco_.bar != nullptr;
}

// For example, an 800x600 config with a 30px bar reports 800x570.
Config Window::EffectiveConfig() const {
  Config c = deco_.config;
  c.Size.Y -= deco_.current_height;
  c.Decorated = deco_.enabled || c.Decorated;
  return c;
}

// Applies the bar's mode changes as driver options and its other actions directly.
void Window::BarInput(const layout::Context& gtx) {
  if (driver_ == nullptr) return;
  auto [opts, rest] = SplitActions(deco_.bar->Update(gtx));
  if (!opts.empty()) driver_->Configure(opts);
  if (rest != Action{}) driver_->Perform(rest);
}

// Returns the offset that pushes the application's content below the bar, or zero when no bar is
// drawn.
image::Point Window::Decorate(const FrameEvent& e, op::Ops& o) {
  last_frame_.bar_gtx.reset();
  if (!FallbackDecorate()) return {};
  constexpr Action kBarActions =
      Action::kMinimize | Action::kMaximize | Action::kUnmaximize | Action::kClose | Action::kMove;
  if (static_cast<uint8_t>(deco_.config.Mode) > 3) {
    Fatal(fmt::format("unknown WindowMode {}", static_cast<int>(deco_.config.Mode)));
  }
  layout::Context gtx;
  gtx.Ops = &o;
  gtx.Now = e.Now;
  gtx.Source = e.Source;
  gtx.Metric = e.Metric;
  gtx.Constraints = layout::Constraints::Exact(e.Size);
  BarInput(gtx);
  deco_.bar->Layout(gtx, kBarActions, deco_.config.Title, deco_.maximized);
  // The context is kept for NextEvent's second input read with Ops cleared.
  last_frame_.bar_gtx = gtx;
  last_frame_.bar_gtx->Ops = nullptr;  // reading input records nothing
  const int64_t height = e.Metric.Dp(deco_.config.DecoHeight);
  // A change in bar height changes the effective size, so a fresh config event is queued.
  if (height != deco_.current_height) {
    deco_.current_height = height;
    coalesced_.cfg = ConfigEvent{EffectiveConfig()};
  }
  return {0, height};
}

// The text-input bridge.

void Window::EditorInsert(std::string_view text) {
  // Replaces the selection and puts the caret after the inserted runes. For a selection 5..2 and a
  // five-rune text, the caret ends at 7.
  const key::Range sel = ime_.Editor.Selection.Range;
  EditorReplace(sel, text);
  const int64_t pos = std::min(sel.Start, sel.End) + static_cast<int64_t>(utf8::RuneCount(text));
  SetEditorSelection({pos, pos});
}

// The local editor state is updated even without a driver. The edit and the new snippet are fed to
// the driver as events only when one exists.
void Window::EditorReplace(key::Range r, std::string_view text) {
  ime_.Replace(r, text);
  if (driver_ == nullptr) return;
  driver_->ProcessEvent(io::event::Event(key::EditEvent{r, std::string(text)}));
  const key::Range s = ime_.Editor.Snippet.Range;
  driver_->ProcessEvent(io::event::Event(key::SnippetEvent{s.Start, s.End}));
}

void Window::SetEditorSelection(key::Range r) {
  ime_.Editor.Selection.Range = r;
  if (driver_ == nullptr) return;
  driver_->ProcessEvent(io::event::Event(key::SelectionEvent{r.Start, r.End}));
}

}  // namespace teglo::app
