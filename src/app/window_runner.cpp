#include "src/app/window_runner.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "src/base/error.h"
#include "src/logging/log.h"
#include "src/ui/message_window.h"
#include "src/ui/teglo_error.h"
#include "teglo/app/frame.h"
#include "teglo/io/system.h"
#include "teglo/op/ops.h"

namespace zorvik::app {

namespace tapp = teglo::app;
using teglo::unit::Dp;

std::optional<WindowSpec> SpecOf(ui::WindowKind kind) {
  for (const WindowSpec& s : kWindowKinds) {
    if (s.kind == kind) return s;
  }
  return std::nullopt;
}

std::vector<tapp::Option> WindowOptions(const WindowSpec& spec) {
  const WindowSize& z = spec.size;
  std::vector<tapp::Option> opts{tapp::Title(std::string(spec.title))};
  if (z.fixed) {
    opts.push_back(tapp::MaxSize(Dp(z.width), Dp(z.height)));
    opts.push_back(tapp::MinSize(Dp(z.width), Dp(z.height)));
    opts.push_back(tapp::Size(Dp(z.width), Dp(z.height)));
  } else {
    opts.push_back(tapp::Size(Dp(z.width), Dp(z.height)));
    opts.push_back(tapp::MinSize(Dp(z.min_width), Dp(z.min_height)));
  }
  return opts;
}

void FitDialogHeight(tapp::Window& w, int64_t content_px, float& last_dp, float width_dp,
                     const teglo::unit::Metric& metric) {
  if (content_px <= 0 || metric.PxPerDp <= 0) return;
  const float height = static_cast<float>(content_px) / metric.PxPerDp;
  if (height == last_dp) return;
  last_dp = height;
  w.Option({tapp::MinSize(Dp(width_dp), Dp(height)), tapp::MaxSize(Dp(width_dp), Dp(height)),
            tapp::Size(Dp(width_dp), Dp(height))});
}

void ResizeWindow(tapp::Window& w, float width_dp, float new_height_dp, float previous_height_dp) {
  const Dp width(width_dp), height(new_height_dp);
  if (new_height_dp > previous_height_dp) {
    w.Option({tapp::MaxSize(width, height), tapp::MinSize(width, height), tapp::Size(width, height)});
  } else {
    w.Option({tapp::MinSize(width, height), tapp::MaxSize(width, height), tapp::Size(width, height)});
  }
}

namespace {

// The runner and the number of the thread this is, on a thread a runner started (SpawnLocked).
thread_local const WindowRunner* spawned_by = nullptr;
thread_local uint64_t spawned_id = 0;

tapp::Option TitleBarColors(const ui::Theme& th) {
  return tapp::DecorationColors(th.Palette.BgLight, th.Palette.TextPrimary);
}

// A window that ends with an error (no display, no GPU context) is otherwise silent.
void LogFailure(const tapp::DestroyEvent& d, const log::Attr& which) {
  if (!d.Err) return;
  const Error err = ui::FromTeglo(*d.Err);
  log::Error("window failed", {which, {"error", err}});
}

}  // namespace

void ShowDialog(const ui::Theme& theme, std::string_view title, std::string_view message,
                teglo::image::NRGBA color, tapp::Clock* clock) {
  std::optional<tapp::Window> w;
  if (clock != nullptr) {
    w.emplace(*clock);
  } else {
    w.emplace();
  }
  w->Option({tapp::Title(std::string(title))});
  w->Option({tapp::Size(Dp(400), Dp(200))});
  w->Option({tapp::MinSize(Dp(400), Dp(100))});
  w->Option({TitleBarColors(theme)});
  teglo::op::Ops ops;
  for (;;) {
    tapp::Event e = w->Event();
    if (auto* f = std::get_if<tapp::FrameEvent>(&e)) {
      teglo::layout::Context gtx = tapp::NewContext(ops, *f);
      if (clock != nullptr) gtx.Now = clock->Now();
      ui::LayoutMessage(gtx, theme, message, color);
      f->Frame(ops);
    } else if (auto* d = std::get_if<tapp::DestroyEvent>(&e)) {
      LogFailure(*d, {"title", title});
      return;
    }
  }
}

WindowRunner::WindowRunner(Options options) : options_(std::move(options)), themes_(options_.themes) {}

WindowRunner::~WindowRunner() { CloseAndJoin(); }

void WindowRunner::SetThemeSource(ThemeSource themes) {
  std::lock_guard lock(mu_);
  themes_ = std::move(themes);
}

ui::Theme WindowRunner::CurrentTheme() const {
  std::function<ui::Theme()> current;
  {
    std::lock_guard lock(mu_);
    current = themes_.current;
  }
  return current ? current() : ui::NewTheme();
}

bool WindowRunner::RefreshTheme(ui::Theme& theme) const {
  std::function<bool(ui::Theme&)> refresh;
  {
    std::lock_guard lock(mu_);
    refresh = themes_.refresh;
  }
  return refresh && refresh(theme);
}

std::shared_ptr<tapp::Window> WindowRunner::NewWindow() const {
  if (options_.frame_clock != nullptr) return std::make_shared<tapp::Window>(*options_.frame_clock);
  return std::make_shared<tapp::Window>();
}

WindowRunner::KindHold& WindowRunner::KindHold::operator=(KindHold&& other) noexcept {
  if (this != &other) {
    Release();
    runner_ = std::exchange(other.runner_, nullptr);
    kind_ = other.kind_;
  }
  return *this;
}

void WindowRunner::KindHold::Release() {
  if (WindowRunner* r = std::exchange(runner_, nullptr)) r->ReleaseHold(kind_);
}

void WindowRunner::ReleaseHold(ui::WindowKind kind) {
  {
    std::lock_guard lock(mu_);
    held_.erase(kind);
  }
  kind_freed_.notify_all();
}

std::optional<WindowRunner::KindHold> WindowRunner::HoldKind(ui::WindowKind kind) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closing_ || held_.contains(kind)) return std::nullopt;
    const auto open = registry_.Get(kind);
    if (open == nullptr) {
      held_.insert(kind);
      return KindHold(this, kind);
    }
    if (!open->Closing()) return std::nullopt;
    kind_freed_.wait(lock);
  }
}

void WindowRunner::RunWindow(const WindowSpec& spec, const Builder& build) {
  Run(spec, build, nullptr, AfterRegister::kKeepHold);
}

void WindowRunner::RunWindow(const WindowSpec& spec, const Builder& build, KindHold& hold,
                             AfterRegister after) {
  ZORVIK_CHECK(hold.runner_ == this && hold.kind_ == spec.kind, "a window run under a hold of another kind");
  Run(spec, build, &hold, after);
  // A window that was never registered (the runner is closing) ends the last hold all the same.
  if (after == AfterRegister::kEndHold) hold.Release();
}

class WindowRunner::WindowCode {
 public:
  explicit WindowCode(WindowRunner& r) : r_(r), entered_(r.EnterWindowCode()) {}
  ~WindowCode() {
    if (entered_) r_.LeaveWindowCode();
  }
  WindowCode(const WindowCode&) = delete;
  WindowCode& operator=(const WindowCode&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  WindowRunner& r_;
  const bool entered_;
};

bool WindowRunner::EnterWindowCode() {
  std::lock_guard lock(mu_);
  if (given_up_) return false;
  ++in_window_code_;
  return true;
}

void WindowRunner::LeaveWindowCode() {
  std::lock_guard lock(mu_);
  --in_window_code_;
}

void WindowRunner::CountRun(std::optional<uint64_t> own, int step) {
  {
    std::lock_guard lock(mu_);
    active_runs_ += step;
    if (!own) {
      callers_runs_ += step;
    } else if (auto t = threads_.find(*own); t != threads_.end()) {
      t->second.loops += step;
    }
  }
  if (step < 0) finished_cv_.notify_all();
}

void WindowRunner::Run(const WindowSpec& spec, const Builder& build, KindHold* hold, AfterRegister after) {
  const std::optional<uint64_t> own = spawned_by == this ? std::optional(spawned_id) : std::nullopt;
  CountRun(own, 1);
  struct RunEnded {
    WindowRunner& r;
    const std::optional<uint64_t> own;
    ~RunEnded() { r.CountRun(own, -1); }
  } run_ended{*this, own};
  std::optional<ui::Theme> theme;
  {
    WindowCode code(*this);
    if (!code) return;
    theme = CurrentTheme();
  }
  std::shared_ptr<tapp::Window> window = NewWindow();
  std::vector<tapp::Option> opts = WindowOptions(spec);
  opts.push_back(TitleBarColors(*theme));
  window->Option(std::move(opts));
  if (!RegisterWhenFree(spec.kind, window, hold, after)) return;
  WindowBody body;
  bool given_up = false;
  {
    WindowCode code(*this);
    if (code) {
      body = build(*window);
    } else {
      given_up = true;
    }
  }
  teglo::op::Ops ops;
  float fitted = 0;
  bool drawn = false;
  while (!given_up) {
    tapp::Event e = window->Event();
    if (auto* f = std::get_if<tapp::FrameEvent>(&e)) {
      teglo::layout::Context gtx = tapp::NewContext(ops, *f);
      bool recoloured = false;
      teglo::layout::Dimensions dims;
      {
        WindowCode code(*this);
        if (!code) {
          given_up = true;
          break;
        }
        recoloured = RefreshTheme(*theme);
        // The drivers stamp frames with the steady clock; a test's clock must win for timed redraws.
        if (options_.frame_clock != nullptr) gtx.Now = options_.frame_clock->Now();
        if (spec.scale) gtx = theme->ScaleContext(gtx);
        dims = body.frame ? body.frame(gtx, *theme) : teglo::layout::Dimensions{};
      }
      // The platform is told outside the window's code: a display that is slow to answer holds the
      // loop here, where a quit that gives up does not wait for it.
      if (recoloured) window->Option({TitleBarColors(*theme)});
      if (spec.fit_height) FitDialogHeight(*window, dims.Size.Y, fitted, spec.size.width, gtx.Metric);
      // The operations own what they draw: drawing them reaches nothing of the application.
      f->Frame(ops);
      if (!drawn) {
        drawn = true;
        log::Info("window shown", {{"kind", static_cast<int>(spec.kind)}});
        if (options_.on_shown) options_.on_shown(spec.kind);
        WindowCode code(*this);
        if (!code) {
          given_up = true;
          break;
        }
        if (body.shown) std::exchange(body.shown, nullptr)();
      }
    } else if (auto* d = std::get_if<tapp::DestroyEvent>(&e)) {
      LogFailure(*d, {"kind", static_cast<int>(spec.kind)});
      break;
    }
  }
  {
    std::lock_guard lock(mu_);
    registry_.Unregister(spec.kind);
  }
  kind_freed_.notify_all();
  if (given_up) return;
  WindowCode code(*this);
  if (!code) return;
  if (body.shown) std::exchange(body.shown, nullptr)();
  if (body.on_destroy) body.on_destroy();
}

bool WindowRunner::RegisterWhenFree(ui::WindowKind kind, const std::shared_ptr<tapp::Window>& window,
                                    KindHold* hold, AfterRegister after) {
  // Under mu_: CloseAll looks at the registry only after it set closing_, so a window registered
  // here before that is closed by it, and one that comes after gives up.
  std::unique_lock lock(mu_);
  const bool holder = hold != nullptr && hold->runner_ == this;
  for (;;) {
    if (closing_) return false;
    // Between a holder's windows the registry has none of the kind: the hold keeps it.
    if (!holder && held_.contains(kind)) return false;
    if (registry_.Register(kind, window)) {
      if (holder && after == AfterRegister::kEndHold) {
        held_.erase(kind);
        hold->runner_ = nullptr;
      }
      return true;
    }
    // A live window of the kind is the one window; one on its way out is waited for, so that a
    // request that came while it was closing still opens a window, and never two at once.
    const auto held = registry_.Get(kind);
    if (held != nullptr && !held->Closing()) return false;
    if (held != nullptr) kind_freed_.wait(lock);
  }
}

void WindowRunner::ReapLocked() {
  for (uint64_t id : finished_) threads_.erase(id);  // joins: the thread has left run
  finished_.clear();
}

bool WindowRunner::SpawnLocked(std::function<void()> fn, bool task) {
  ReapLocked();
  if (closing_) return false;
  const uint64_t id = next_thread_++;
  Spawned& s = threads_[id];
  s.task = task;
  s.thread = std::jthread([this, id, fn = std::move(fn)]() mutable {
    spawned_by = this;
    spawned_id = id;
    fn();
    fn = nullptr;  // what it holds goes while the runner is certainly there
    {
      std::lock_guard done(mu_);
      if (threads_.contains(id)) {
        finished_.push_back(id);
        finished_cv_.notify_all();
        return;
      }
    }
    // CloseAll let this thread go; the runner still owns it and joins it.
    std::unique_lock out(let_go_.mu);
    let_go_.done.push_back(id);
    // The process ends next, without joining this thread: waiting for that instead of finishing
    // leaves no finished thread unjoined behind.
    let_go_.process_end.wait(out, [&] { return !let_go_.process_ending; });
  });
  return true;
}

void WindowRunner::OpenWindow(ui::WindowKind kind, std::function<void()> run) {
  if (RaiseIfOpen(kind)) return;
  std::lock_guard lock(mu_);
  (void)SpawnLocked(std::move(run), /*task=*/false);
}

bool WindowRunner::StartTask(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  return SpawnLocked(std::move(fn), /*task=*/true);
}

std::shared_ptr<tapp::Window> WindowRunner::Live(ui::WindowKind kind) const {
  auto w = registry_.Get(kind);
  // A window that is closing is still registered until its loop has ended, but a raise no longer
  // reaches anything on the screen.
  if (w == nullptr || w->Closing()) return nullptr;
  return w;
}

bool WindowRunner::RaiseIfOpen(ui::WindowKind kind) {
  auto w = Live(kind);
  if (!w) return false;
  w->Perform(teglo::io::system::Action::kRaise);
  return true;
}

bool WindowRunner::RefreshIfOpen(ui::WindowKind kind) {
  auto w = Live(kind);
  if (!w) return false;
  w->Perform(teglo::io::system::Action::kRaise);
  w->Invalidate();
  return true;
}

void WindowRunner::Invalidate(ui::WindowKind kind) {
  if (auto w = registry_.Get(kind)) w->Invalidate();
}

bool WindowRunner::CloseAll(std::chrono::milliseconds wait) { return Close(wait); }

void WindowRunner::CloseAndJoin() {
  Close(std::nullopt);
  std::map<uint64_t, std::jthread> let_go;
  {
    std::lock_guard lock(let_go_.mu);
    let_go = std::move(let_go_.threads);
    let_go_.threads.clear();
    let_go_.done.clear();
  }
  let_go.clear();  // joins, each in its own time
}

void WindowRunner::JoinEndedBeforeExit() {
  std::vector<std::jthread> ended;
  {
    std::lock_guard lock(let_go_.mu);
    let_go_.process_ending = true;
    for (uint64_t id : let_go_.done) ended.push_back(std::move(let_go_.threads.extract(id).mapped()));
    let_go_.done.clear();
  }
  ended.clear();  // joins: each has left its run
}

bool WindowRunner::MayReachOwnerLocked() const {
  // A window's own code running now, a caller's loop (the caller goes on once it returns).
  if (in_window_code_ > 0 || callers_runs_ > 0) return true;
  for (const auto& [id, s] : threads_) {
    if (std::find(finished_.begin(), finished_.end(), id) != finished_.end()) continue;
    // A task goes on with its work; an opener outside its loop runs its own code around it. An
    // opener inside its loop runs none of its window's code from now on and returns with it.
    if (s.task || s.loops == 0) return true;
  }
  return false;
}

bool WindowRunner::Close(std::optional<std::chrono::milliseconds> wait) {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  kind_freed_.notify_all();  // a loop waiting for its kind to be free gives up
  for (int k = 0; k <= static_cast<int>(ui::WindowKind::kScreenPermission); ++k) {
    if (auto w = registry_.Get(static_cast<ui::WindowKind>(k))) w->Perform(teglo::io::system::Action::kClose);
  }
  std::map<uint64_t, Spawned> ended;
  std::unique_lock lock(mu_);
  const auto all_ended = [&] { return finished_.size() == threads_.size() && active_runs_ == 0; };
  if (!wait) {
    finished_cv_.wait(lock, all_ended);
  } else if (!finished_cv_.wait_for(lock, *wait, all_ended)) {
    log::Error("a window did not close in time; quitting without it",
               {{"open", threads_.size() - finished_.size()}, {"waited", *wait}});
    // From here on no loop runs its window's code: only what was running already, what runs on
    // other threads, and tasks may still reach what the owner has.
    given_up_ = true;
    if (MayReachOwnerLocked()) let_go_may_reach_ = true;
  }
  for (uint64_t id : finished_) ended.insert(threads_.extract(id));
  finished_.clear();
  {
    // Under mu_, where each of them looks whether it was let go.
    std::lock_guard out(let_go_.mu);
    for (auto& [id, s] : threads_) let_go_.threads.emplace(id, std::move(s.thread));
  }
  threads_.clear();
  const bool may_reach = let_go_may_reach_;
  lock.unlock();
  ended.clear();  // joins: each has left its run
  return !may_reach;
}

}  // namespace zorvik::app
