/*
 * Implements the scripted platform. Install registers a constructor in the X11 slot that gives
 * each window a ScriptedDriver and starts it by reporting a first configuration. Tests Post steps
 * into the Shared queue under its mutex and notify its condition variable. The driver's Event
 * calls Dispatch until the callbacks have an event; each Dispatch runs one whole batch on the loop
 * thread, then passes on a pending wake-up as Invalidate. The window's requests go to the shared
 * log, and option lists go to configures, for tests to take.
 */
#include "testing/teglo_scripted_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "teglo/base/fatal.h"

namespace teglo::testing {

namespace {

using io::system::Action;

class ScriptedDriver final : public app::Driver {
 public:
  ScriptedDriver(std::shared_ptr<ScriptedPlatform> p, app::Callbacks& cb) : p_(std::move(p)), cb_(cb) {}
  ~ScriptedDriver() override {
    // The window keeps a driver that reported its destruction until its Event has returned; one
    // dropped inside it would go on running on freed memory.
    if (in_event_) Fatal("scripted driver: destroyed while its Event runs");
  }

  // Runs right after the window holds the driver. It records the creation options, lets the
  // platform's decoration choice override the options and reports the first Config. With
  // auto_frames set, the frame a shown window gets is posted here.
  void Start(std::span<const app::Option> opts) {
    p_->Configured({opts.begin(), opts.end()});
    app::Apply(cfg_, p_->metric, opts);
    cfg_.Decorated = p_->server_decorated;
    cb_.ProcessEvent(app::ConfigEvent{cfg_});
    if (p_->auto_frames) PostFrame();
  }

  void Configure(std::span<const app::Option> opts) override {
    p_->Configured({opts.begin(), opts.end()});
    // Unlike Start, this keeps the decoration state the window already had, so options passed to
    // Configure cannot switch it.
    const bool decorated = cfg_.Decorated;
    app::Apply(cfg_, p_->metric, opts);
    cfg_.Decorated = decorated;
    p_->Log("Configure");
    cb_.ProcessEvent(app::ConfigEvent{cfg_});
  }
  void EditorStateChanged(const app::EditorState&, const app::EditorState& n) override {
    const auto& r = n.Editor.Selection.Range;
    p_->Log(fmt::format("EditorStateChanged sel ({}, {})", r.Start, r.End));
  }
  // Dispatches until the window's callbacks have an event to hand out. Leave resets in_event_ on
  // every way out, an exception from a step included.
  app::Event Event() override {
    in_event_ = true;
    struct Leave {
      bool& in;
      ~Leave() { in = false; }
    } leave{in_event_};
    for (;;) {
      if (std::optional<app::Event> e = cb_.NextEvent()) return std::move(*e);
      Dispatch();
    }
  }
  void Frame(op::Ops& ops) override {
    cb_.ProcessFrame(ops, nullptr);
    if (p_->auto_frames && animating_) PostFrame();
  }
  void FrameSkipped() override { p_->Log("FrameSkipped"); }
  void Invalidate() override {
    // May run on any thread: it sets the shared wake flag under the mutex and notifies, so a
    // Dispatch blocked in its wait returns.
    p_->wakeups_.fetch_add(1);
    auto& s = *p_->shared();
    {
      std::lock_guard l(s.mu);
      s.wake = true;
    }
    s.cv.notify_all();
  }
  Result<std::unique_ptr<app::GPUContext>> NewContext() override {
    p_->Log("NewContext");
    if (!p_->new_context) return Fail("no GPU here");
    return p_->new_context();
  }
  void Perform(Action a) override {
    p_->Log("Perform " + io::system::String(a));
    if (Any(a, Action::kClose) && !std::exchange(closing_, true)) {
      // The platform closes the window: its destruction arrives in a later dispatch, once
      // however many closes it is asked for on the way.
      p_->Post(app::DestroyEvent{});
    }
  }
  void ProcessEvent(const app::DriverEvent& e) override {
    if (const auto* ev = std::get_if<io::event::Event>(&e)) {
      if (const auto* x = std::get_if<io::key::EditEvent>(ev)) {
        p_->Log(fmt::format("edit ({}, {}) {}", x->Range.Start, x->Range.End, x->Text));
      } else if (const auto* x = std::get_if<io::key::SnippetEvent>(ev)) {
        p_->Log(fmt::format("snippet ({}, {})", x->Start, x->End));
      } else if (const auto* x = std::get_if<io::key::SelectionEvent>(ev)) {
        p_->Log(fmt::format("selection ({}, {})", x->Start, x->End));
      }
    }
    cb_.ProcessEvent(e);
  }
  void ReadClipboard() override { p_->Log("ReadClipboard"); }
  void Run(const std::function<void()>& f) override { f(); }
  void SetAnimating(bool on) override {
    p_->Log(fmt::format("SetAnimating {}", on));
    animating_ = on;
    if (p_->auto_frames && on) PostFrame();
  }
  void SetCursor(io::pointer::Cursor c) override { p_->Log(fmt::format("SetCursor {}", static_cast<int>(c))); }
  void SetInputHint(io::key::InputHint h) override { p_->Log(fmt::format("SetInputHint {}", static_cast<int>(h))); }
  void ShowTextInput(bool show) override { p_->Log(fmt::format("ShowTextInput {}", show)); }
  void WriteClipboard(std::string mime, std::string bytes) override {
    p_->Log(fmt::format("WriteClipboard {} {}", mime, bytes));
  }

 private:
  // One dispatch step: waits for posted platform work or a wake-up and handles what is there,
  // the platform's work first, then a wake-up (also one that came while the work ran, as a
  // display connection's poll sees its wake-up pipe beside the events).
  void Dispatch() {
    auto& s = *p_->shared();
    std::deque<ScriptedPlatform::Step> steps;
    {
      std::unique_lock l(s.mu);
      s.cv.wait(l, [&] { return s.wake || !s.steps.empty(); });
      // The swap takes the whole batch at once and leaves the queue empty, so steps posted while
      // this batch runs wait for the next dispatch.
      steps.swap(s.steps);
    }
    for (auto& step : steps) step(cb_);
    bool wake = false;
    {
      std::lock_guard l(s.mu);
      wake = std::exchange(s.wake, false);
    }
    if (wake) cb_.Invalidate();
  }

  void PostFrame() {
    // Each side is clamped to at least 1, so a window configured with no size still gets a frame:
    // a Size of (0, 600) gives (1, 600).
    const image::Point size{std::max<int64_t>(cfg_.Size.X, 1), std::max<int64_t>(cfg_.Size.Y, 1)};
    p_->Post(p_->Frame(size));
  }

  std::shared_ptr<ScriptedPlatform> p_;
  app::Callbacks& cb_;
  app::Config cfg_;
  bool animating_ = false;
  bool closing_ = false;  // a close was asked for: the destruction is on its way
  bool in_event_ = false;
};

}  // namespace

void ScriptedPlatform::Install() {
  std::weak_ptr<ScriptedPlatform> weak = weak_from_this();
  app::SetWaylandDriver(nullptr);
  // The constructor holds only a weak pointer; once the platform is gone it fails with "scripted
  // platform gone" instead of keeping the platform alive.
  app::SetX11Driver([weak](app::Callbacks& cb, std::span<const app::Option> opts) -> Status {
    std::shared_ptr<ScriptedPlatform> p = weak.lock();
    if (p == nullptr) return Fail("scripted platform gone");
    if (!p->fail_creation.empty()) return Fail(p->fail_creation);
    auto d = std::make_unique<ScriptedDriver>(p, cb);
    ScriptedDriver* raw = d.get();
    cb.SetDriver(std::move(d));
    // Start runs after SetDriver, so the window already holds the driver when the first
    // ConfigEvent arrives; raw stays valid because ownership moved to the callbacks.
    raw->Start(opts);
    return {};
  });
}

void ScriptedPlatform::Uninstall() {
  app::SetWaylandDriver(nullptr);
  app::SetX11Driver(nullptr);
}

void ScriptedPlatform::Post(Step step) {
  {
    std::lock_guard l(shared_->mu);
    shared_->steps.push_back(std::move(step));
  }
  shared_->cv.notify_all();
}

// Wraps the event in a step that hands it to ProcessEvent in the next dispatch.
void ScriptedPlatform::Post(app::DriverEvent e) {
  Post([e = std::move(e)](app::Callbacks& cb) { cb.ProcessEvent(e); });
}

app::DriverEvent ScriptedPlatform::Frame(image::Point size, bool sync) const {
  return app::DriverFrameEvent::At(now, size, metric, sync);
}

std::vector<std::string> ScriptedPlatform::TakeLog() {
  std::lock_guard l(shared_->mu);
  // The exchange hands back the collected lines and leaves an empty log in one step under the
  // lock.
  return std::exchange(shared_->log, {});
}

std::vector<std::vector<app::Option>> ScriptedPlatform::TakeConfigures() {
  std::lock_guard l(shared_->mu);
  return std::exchange(shared_->configures, {});
}

void ScriptedPlatform::Log(std::string line) {
  std::lock_guard l(shared_->mu);
  shared_->log.push_back(std::move(line));
}

void ScriptedPlatform::Configured(std::vector<app::Option> opts) {
  std::lock_guard l(shared_->mu);
  shared_->configures.push_back(std::move(opts));
}

}  // namespace teglo::testing
