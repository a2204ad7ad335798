// The window core against the scripted driver: options and creation, the coalesced event stream,
// the frame cycle's GPU paths (on a recording renderer), the title bar seam, window actions,
// focus movement with Tab, the cursor, and the threads that may call in.
#include "teglo/app/window.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include "teglo/app/window_testing.h"
#include "teglo/io/event.h"
#include "teglo/io/key.h"
#include "teglo/io/pointer.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"
#include "teglo/gpu/backends/backends.h"
#include "testing/teglo_headless_window_context.h"
#include "testing/teglo_frame_harness.h"
#include "testing/teglo_scripted_driver.h"

namespace teglo::app {
namespace {

using io::system::Action;
using testing::ScriptedPlatform;
using Strings = std::vector<std::string>;
namespace key = io::key;
namespace pointer = io::pointer;

std::string Name(const app::Event& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FrameEvent>) {
          return fmt::format("frame {}x{}", v.Size.X, v.Size.Y);
        } else if constexpr (std::is_same_v<T, ConfigEvent>) {
          return fmt::format("config {}x{} {} {}{}", v.Config.Size.X, v.Config.Size.Y, String(v.Config.Mode),
                             v.Config.Title, v.Config.Decorated ? " decorated" : "");
        } else if constexpr (std::is_same_v<T, DestroyEvent>) {
          return v.Err ? "destroy: " + v.Err->Text() : "destroy";
        } else if constexpr (std::is_same_v<T, WakeupEvent>) {
          return "wakeup";
        } else if constexpr (std::is_same_v<T, X11ViewEvent>) {
          return v.Valid() ? "x11 view" : "x11 view gone";
        } else {
          return v.Valid() ? "wayland view" : "wayland view gone";
        }
      },
      e);
}

// A renderer that draws nothing and logs what the window asks of it.
class LogGPU final : public gpu::GPU {
 public:
  explicit LogGPU(std::shared_ptr<Strings> log) : log_(std::move(log)) {}
  void Clear(image::NRGBA c) override { log_->push_back(fmt::format("gpu Clear {} {} {} {}", c.R, c.G, c.B, c.A)); }
  Status Frame(const op::Ops&, gpu::driver::RenderTarget, image::Point v) override {
    log_->push_back(fmt::format("gpu Frame {}x{}", v.X, v.Y));
    return {};
  }
  std::string Profile() override { return ""; }
  void Release() override { log_->push_back("gpu Release"); }

 private:
  std::shared_ptr<Strings> log_;
};

// A GPU context that logs its calls and fails those the test queued failures for; the others go
// to the inner context when there is one (the headless EGL context), else succeed.
class FaultyContext final : public GPUContext {
 public:
  FaultyContext(std::shared_ptr<Strings> log, std::shared_ptr<std::map<std::string, std::deque<Error>>> faults,
                std::unique_ptr<GPUContext> inner = nullptr)
      : log_(std::move(log)), faults_(std::move(faults)), inner_(std::move(inner)) {}
  gpu::driver::API API() override { return inner_ ? inner_->API() : gpu::driver::OpenGL{}; }
  Status Lock() override { return Call("Lock", &GPUContext::Lock); }
  Status Present() override { return Call("Present", &GPUContext::Present); }
  Status Refresh() override { return Call("Refresh", &GPUContext::Refresh); }
  void Release() override {
    log_->push_back("ctx Release");
    if (inner_) inner_->Release();
  }
  Result<gpu::driver::RenderTarget> RenderTarget() override {
    TEGLO_TRY(Call("RenderTarget", nullptr));
    if (inner_) return inner_->RenderTarget();
    return gpu::driver::OpenGLRenderTarget{};
  }
  void Unlock() override {
    log_->push_back("ctx Unlock");
    if (inner_) inner_->Unlock();
  }

 private:
  Status Call(const std::string& what, Status (GPUContext::*forward)()) {
    log_->push_back("ctx " + what);
    auto& q = (*faults_)[what];
    if (q.empty()) return inner_ && forward ? (inner_.get()->*forward)() : Status{};
    Error e = q.front();
    q.pop_front();
    return Fail(std::move(e));
  }
  std::shared_ptr<Strings> log_;
  std::shared_ptr<std::map<std::string, std::deque<Error>>> faults_;
  std::unique_ptr<GPUContext> inner_;
};

// A title bar of fixed height (in dp) with a close button area, whose clicks the test sets.
class TestBar final : public TitleBar {
 public:
  explicit TestBar(std::shared_ptr<Strings> log, float height = 20) : log_(std::move(log)), height_(height) {}
  unit::Dp Measure() override { return unit::Dp(height_); }
  void SetColors(const BarColors& c) override { log_->push_back(fmt::format("bar colors {}", c.Bg.R)); }
  Action Update(const layout::Context&) override { return std::exchange(clicked, Action{}); }
  layout::Dimensions Layout(const layout::Context& gtx, Action actions, std::string_view title,
                            bool maximized) override {
    log_->push_back(fmt::format("bar {} {} {}{}", gtx.Constraints.Max.X, static_cast<int>(actions), title,
                                maximized ? " maximized" : ""));
    const image::Point size{gtx.Constraints.Max.X, gtx.Dp(unit::Dp(height_))};
    op::paint::FillShape(*gtx.Ops, kBarColor, op::clip::Rect{{{0, 0}, size}}.Op());
    return {size};
  }
  static constexpr image::NRGBA kBarColor{0, 0, 255, 255};
  Action clicked{};

 private:
  std::shared_ptr<Strings> log_;
  float height_;
};

// The loop of an application: events until a frame, which record draws.
using Record = std::function<void(op::Ops&, io::input::Source)>;
Strings DrawNext(Window& w, op::Ops& ops, const Record& record);

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_->Install();
    SetTitleBar(nullptr);
  }
  void TearDown() override {
    ScriptedPlatform::Uninstall();
    SetTitleBar(nullptr);
  }

  // Makes the window draw on the logging context and renderer.
  void UseLoggingGPU(Window& w) {
    p_->new_context = [this]() -> Result<std::unique_ptr<GPUContext>> {
      return std::make_unique<FaultyContext>(gpu_log_, faults_);
    };
    WindowTesting::SetRenderer(w, [this](const gpu::driver::API&) -> Result<std::unique_ptr<gpu::GPU>> {
      gpu_log_->push_back("gpu New");
      if (!renderer_faults_.empty()) {
        Error e = renderer_faults_.front();
        renderer_faults_.pop_front();
        return Fail(std::move(e));
      }
      return std::make_unique<LogGPU>(gpu_log_);
    });
  }
  void UseBar(float height = 20) {
    SetTitleBar([this, height] {
      auto b = std::make_unique<TestBar>(gpu_log_, height);
      bar_ = b.get();
      return b;
    });
  }
  Strings TakeGpuLog() { return std::exchange(*gpu_log_, {}); }

  // A first frame (without a GPU) whose application asks to be drawn again 16 ms later.
  void AskRedrawIn16ms(Window& w, op::Ops& ops) {
    w.Option({CustomRenderer(true)});
    w.Event();
    p_->Post(p_->Frame({40, 30}));
    const auto due = clock_.Now() + std::chrono::milliseconds(16);
    DrawNext(w, ops, [&](op::Ops&, io::input::Source src) { src.Execute(op::InvalidateCmd{due}); });
  }

  // Events until (and with) the first one of kind T.
  template <class T>
  Strings EventsUntil(Window& w) {
    Strings got;
    for (;;) {
      app::Event e = w.Event();
      got.push_back(Name(e));
      if (std::holds_alternative<T>(e)) return got;
    }
  }

  std::shared_ptr<ScriptedPlatform> p_ = std::make_shared<ScriptedPlatform>();
  ManualClock clock_;
  std::shared_ptr<Strings> gpu_log_ = std::make_shared<Strings>();
  std::shared_ptr<std::map<std::string, std::deque<Error>>> faults_ =
      std::make_shared<std::map<std::string, std::deque<Error>>>();
  std::deque<Error> renderer_faults_;
  TestBar* bar_ = nullptr;
};

TEST_F(WindowTest, CreationAppliesDefaultsThenEarlyOptions) {
  struct Row {
    std::vector<app::Option> early;
    std::string want;
  };
  // The platform's metric is 2 pixels per dp.
  const Row rows[] = {
      {{}, "config 1600x1200 windowed Teglo decorated"},
      {{Size(unit::Dp(400), unit::Dp(300))}, "config 800x600 windowed Teglo decorated"},
      {{Title("Devices")}, "config 1600x1200 windowed Devices decorated"},
      {{Mode(WindowMode::kMaximized)}, "config 1600x1200 maximized Teglo decorated"},
      // Size makes the window windowed again; a later mode wins over it.
      {{Mode(WindowMode::kMaximized), Size(unit::Dp(10), unit::Dp(20))}, "config 20x40 windowed Teglo decorated"},
      {{Size(unit::Dp(10), unit::Dp(20)), Mode(WindowMode::kFullscreen)}, "config 20x40 fullscreen Teglo decorated"},
      // Without the toolkit's bar and without the platform's, the window is undecorated.
      {{Decorated(false)}, "config 1600x1200 windowed Teglo"},
  };
  for (const Row& r : rows) {
    Window w(clock_);
    w.Option(r.early);
    EXPECT_EQ(Name(w.Event()), r.want);
    auto confs = p_->TakeConfigures();
    ASSERT_EQ(confs.size(), 1u);
    // The defaults come first, the decoration height among them, then the early options.
    ASSERT_EQ(confs[0].size(), 4 + r.early.size());
    EXPECT_TRUE(std::holds_alternative<SizeOption>(confs[0][0]));
    EXPECT_EQ(std::get<TitleOption>(confs[0][1]).Title, "Teglo");
    EXPECT_TRUE(std::get<DecoratedOption>(confs[0][2]).Enabled);
    EXPECT_EQ(std::get<DecoHeightOption>(confs[0][3]).H, unit::Dp(0));  // no bar registered
  }
}

TEST_F(WindowTest, OptionsOnAnOpenWindowReachTheDriverWithTheBarHeight) {
  UseBar(24);
  Window w(clock_);
  w.Option({Decorated(false)});
  w.Event();
  ASSERT_EQ(std::get<DecoHeightOption>(p_->TakeConfigures()[0][3]).H, unit::Dp(24));
  w.Option({Title("A")});
  EXPECT_EQ(Name(w.Event()), "config 1600x1200 windowed A");
  auto confs = p_->TakeConfigures();
  ASSERT_EQ(confs.size(), 1u);
  ASSERT_EQ(confs[0].size(), 2u);
  // The bar is off (Decorated(false)), so the driver is told its height is 0.
  EXPECT_EQ(std::get<DecoHeightOption>(confs[0][1]).H, unit::Dp(0));
  w.Option({Decorated(true), Title("B")});
  w.Event();
  EXPECT_EQ(std::get<DecoHeightOption>(p_->TakeConfigures()[0][2]).H, unit::Dp(24));
}

TEST_F(WindowTest, ReportsAreCoalescedAndDeliveredByPrecedence) {
  Window w(clock_);
  w.Option({CustomRenderer(true)});
  ASSERT_EQ(Name(w.Event()), "config 1600x1200 windowed Teglo decorated");
  // Two configurations and two frames in one dispatch: the latest of each, configuration first;
  // a wake-up beside them is no event of its own.
  p_->Post([&](Callbacks& cb) {
    Config c;
    c.Size = {10, 10};
    cb.ProcessEvent(p_->Frame({100, 100}));
    cb.ProcessEvent(ConfigEvent{c});
    c.Size = {20, 20};
    c.Title = "later";
    cb.ProcessEvent(ConfigEvent{c});
    cb.ProcessEvent(p_->Frame({300, 200}));
    cb.ProcessEvent(WakeupEvent{});
  });
  EXPECT_EQ(Name(w.Event()), "config 20x20 windowed later decorated");
  app::Event f = w.Event();
  EXPECT_EQ(Name(f), "frame 300x200");
  op::Ops drawn;
  std::get<FrameEvent>(f).Frame(drawn);
  // The wake-up was folded into the events delivered.
  p_->Post(ConfigEvent{});
  EXPECT_EQ(Name(w.Event()), "config 0x0 windowed  decorated");

  // A view comes before a destroy, which comes before everything else and discards it.
  p_->Post([&](Callbacks& cb) {
    cb.ProcessEvent(ConfigEvent{});
    cb.ProcessEvent(p_->Frame({50, 50}));
    cb.ProcessEvent(DestroyEvent{});
    cb.ProcessEvent(X11ViewEvent{});
    cb.ProcessEvent(WakeupEvent{});
  });
  EXPECT_EQ(Name(w.Event()), "x11 view gone");
  EXPECT_EQ(Name(w.Event()), "destroy");
  // The next Event makes a new platform window; nothing of the old one is left to deliver.
  EXPECT_EQ(Name(w.Event()), "config 1600x1200 windowed Teglo decorated");
}

TEST_F(WindowTest, AnUndrawnFrameIsDrawnEmptyBeforeTheNextEvent) {
  Window w(clock_);
  UseLoggingGPU(w);
  w.Event();
  p_->Post(p_->Frame({40, 30}));
  ASSERT_EQ(Name(w.Event()), "frame 40x30");
  EXPECT_EQ(TakeGpuLog(), Strings{});
  // The application asks again without drawing: the window draws an empty frame first.
  p_->Post(ConfigEvent{});
  EXPECT_EQ(Name(w.Event()), "config 0x0 windowed  decorated");
  EXPECT_EQ(TakeGpuLog(), (Strings{"ctx Lock", "ctx Refresh", "gpu New", "gpu Clear 255 255 255 255",
                                   "ctx RenderTarget", "gpu Frame 40x30", "ctx Present"}));
  // Drawn frames make no second empty one.
  p_->Post(p_->Frame({40, 30}));
  app::Event f = w.Event();
  op::Ops ops;
  std::get<FrameEvent>(f).Frame(ops);
  EXPECT_EQ(TakeGpuLog(), (Strings{"gpu Clear 255 255 255 255", "ctx RenderTarget", "gpu Frame 40x30", "ctx Present"}));
  p_->Post(WakeupEvent{});
  EXPECT_EQ(Name(w.Event()), "wakeup");
  EXPECT_EQ(TakeGpuLog(), Strings{});
}

TEST_F(WindowTest, NoDriverOrFailingConstructorsEndInADestroyEvent) {
  {
    ScriptedPlatform::Uninstall();
    Window w(clock_);
    EXPECT_EQ(Name(w.Event()), "destroy: app: no window driver available");
  }
  {
    // Both constructors fail: the first error is reported.
    SetWaylandDriver([](Callbacks&, std::span<const app::Option>) -> Status { return Fail("wayland: no compositor"); });
    SetX11Driver([](Callbacks&, std::span<const app::Option>) -> Status { return Fail("x11: no display"); });
    Window w(clock_);
    EXPECT_EQ(Name(w.Event()), "destroy: wayland: no compositor");
  }
  {
    // Wayland fails, X11 opens.
    p_->Install();
    SetWaylandDriver([](Callbacks&, std::span<const app::Option>) -> Status { return Fail("wayland: no compositor"); });
    Window w(clock_);
    EXPECT_EQ(Name(w.Event()), "config 1600x1200 windowed Teglo decorated");
  }
}

TEST_F(WindowTest, SplitActionsTable) {
  struct Row {
    Action in;
    std::vector<WindowMode> modes;
    Action rest;
  };
  const Row rows[] = {
      {Action{}, {}, Action{}},
      {Action::kRaise, {}, Action::kRaise},
      {Action::kMaximize | Action::kRaise, {WindowMode::kMaximized}, Action::kRaise},
      {Action::kMinimize | Action::kFullscreen, {WindowMode::kMinimized, WindowMode::kFullscreen}, Action{}},
      {Action::kFullscreen | Action::kUnmaximize | Action::kMaximize | Action::kMinimize | Action::kClose |
           Action::kMove,
       {WindowMode::kMinimized, WindowMode::kMaximized, WindowMode::kWindowed, WindowMode::kFullscreen},
       Action::kClose | Action::kMove},
      {static_cast<Action>(1ull << 63), {}, static_cast<Action>(1ull << 63)},
  };
  for (const Row& r : rows) {
    auto [opts, rest] = SplitActions(r.in);
    std::vector<WindowMode> modes;
    for (const app::Option& o : opts) modes.push_back(std::get<ModeOption>(o).Mode);
    EXPECT_EQ(modes, r.modes) << io::system::String(r.in);
    EXPECT_EQ(rest, r.rest) << io::system::String(r.in);
  }
}

TEST_F(WindowTest, PerformAppliesModesAsOptionsThenPlatformActions) {
  Window w(clock_);
  w.Option({CustomRenderer(true)});
  // Before creation: kept; the modes join the options, the raise comes after the creation.
  w.Perform(Action::kMaximize | Action::kRaise);
  w.Perform(Action::kCenter);
  EXPECT_EQ(Name(w.Event()), "config 1600x1200 maximized Teglo decorated");
  EXPECT_EQ(p_->TakeLog(), (Strings{"Perform ActionRaise", "Perform ActionCenter"}));
  p_->TakeConfigures();
  // On the open window: the mode options in one Configure, then the platform action.
  w.Perform(Action::kMinimize | Action::kFullscreen | Action::kRaise);
  EXPECT_EQ(Name(w.Event()), "config 1600x1200 fullscreen Teglo decorated");
  EXPECT_EQ(p_->TakeLog(), (Strings{"Configure", "SetAnimating true", "Perform ActionRaise"}));
  auto confs = p_->TakeConfigures();
  ASSERT_EQ(confs.size(), 1u);
  ASSERT_EQ(confs[0].size(), 3u);  // Minimized, Fullscreen, the decoration height
  EXPECT_EQ(std::get<ModeOption>(confs[0][1]).Mode, WindowMode::kFullscreen);
  // Close: the platform's destruction follows.
  w.Perform(Action::kClose);
  EXPECT_EQ(EventsUntil<DestroyEvent>(w), Strings{"destroy"});
}

Strings DrawNext(Window& w, op::Ops& ops, const Record& record) {
  Strings got;
  for (;;) {
    app::Event e = w.Event();
    got.push_back(Name(e));
    if (auto* f = std::get_if<FrameEvent>(&e)) {
      ops.Reset();
      record(ops, f->Source);
      f->Frame(ops);
      return got;
    }
  }
}

void Area(op::Ops& o, image::Rectangle r, io::event::Tag t) {
  op::clip::Stack s = op::clip::Rect{r}.Push(o);
  io::event::Op(o, t);
  s.Pop();
}

TEST_F(WindowTest, GpuFailurePaths) {
  const Error lost(gpu::kErrDeviceLost);
  const Error out_of_date(kErrOutOfDate);
  struct Row {
    std::string name;
    std::map<std::string, std::deque<Error>> faults;
    std::deque<Error> renderer;
    Strings want;  // the calls of the second frame
    std::string after;  // what the application sees next
  };
  const Strings draw{"gpu Clear 255 255 255 255", "ctx RenderTarget", "gpu Frame 40x30", "ctx Present"};
  auto cat = [](Strings a, const Strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Row rows[] = {
      {"ok", {}, {}, draw, ""},
      {"refresh out of date skips the frame", {{"Refresh", {out_of_date}}}, {}, {"ctx Refresh", "FrameSkipped"}, ""},
      {"drawing out of date refreshes and retries",
       {{"RenderTarget", {out_of_date}}},
       {},
       cat({"gpu Clear 255 255 255 255", "ctx RenderTarget", "ctx Unlock", "ctx Refresh"}, draw),
       ""},
      {"device lost while drawing: a new context and renderer",
       {{"RenderTarget", {lost}}},
       {},
       cat({"gpu Clear 255 255 255 255", "ctx RenderTarget", "ctx Unlock", "ctx Lock", "gpu Release", "ctx Unlock",
            "ctx Release", "NewContext", "ctx Lock", "ctx Refresh", "gpu New"},
           draw),
       ""},
      {"device lost on refresh: a new context and renderer",
       {{"Refresh", {lost}}},
       {},
       cat({"ctx Refresh", "ctx Lock", "gpu Release", "ctx Unlock", "ctx Release", "NewContext", "ctx Lock",
            "ctx Refresh", "gpu New"},
           draw),
       ""},
      {"present out of date: the frame is skipped, the window stays",
       {{"Present", {out_of_date}}},
       {},
       cat(draw, {"FrameSkipped"}),
       ""},
      {"present fails: close with the error",
       {{"Present", {Error("eglSwapBuffers failed (3003)")}}},
       {},
       {"gpu Clear 255 255 255 255", "ctx RenderTarget", "gpu Frame 40x30", "ctx Present", "ctx Lock",
        "gpu Release", "ctx Unlock", "ctx Release", "Perform ActionClose"},
       "destroy: eglSwapBuffers failed (3003)"},
      {"refresh fails: close with the error",
       {{"Refresh", {Error("surface gone")}}},
       {},
       {"ctx Refresh", "ctx Lock", "gpu Release", "ctx Unlock", "ctx Release", "Perform ActionClose"},
       "destroy: surface gone"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Window w(clock_);
    UseLoggingGPU(w);
    // Frames through the logs: the platform's calls join the GPU log.
    w.Event();
    p_->TakeLog();
    op::Ops ops;
    p_->Post(p_->Frame({40, 30}, true));
    DrawNext(w, ops, [](op::Ops&, io::input::Source) {});
    TakeGpuLog();
    *faults_ = r.faults;
    renderer_faults_ = r.renderer;
    p_->Post(p_->Frame({40, 30}, true));
    p_->Post([&](Callbacks&) {});
    app::Event f = w.Event();
    ASSERT_EQ(Name(f), "frame 40x30");
    // The driver's calls go into the same sequence.
    p_->new_context = [this]() -> Result<std::unique_ptr<GPUContext>> {
      gpu_log_->push_back("NewContext");
      return std::make_unique<FaultyContext>(gpu_log_, faults_);
    };
    std::get<FrameEvent>(f).Frame(ops);
    for (std::string& l : p_->TakeLog()) {
      if (l.starts_with("Perform") || l == "FrameSkipped") gpu_log_->push_back(l);
    }
    Strings want = cat({"ctx Refresh"}, r.want);
    if (r.want.front() == "ctx Refresh") want = r.want;
    EXPECT_EQ(TakeGpuLog(), want);
    if (!r.after.empty()) {
      EXPECT_EQ(EventsUntil<DestroyEvent>(w).back(), r.after);
    }
  }
}

// A presentation refused as out of date (the surface changed under the frame) loses the frame,
// not the window: the driver hears that nothing was shown, the window wants its next frame at
// once, and that frame rebuilds the surface before it draws, even though the platform did not ask
// for a refresh. The frame after it draws as usual.
TEST_F(WindowTest, AnOutOfDatePresentationRefreshesAtTheNextFrame) {
  Window w(clock_);
  UseLoggingGPU(w);
  w.Event();
  op::Ops ops;
  const Strings draw{"gpu Clear 255 255 255 255", "ctx RenderTarget", "gpu Frame 40x30", "ctx Present"};
  auto frame = [&] {
    p_->Post(p_->Frame({40, 30}));
    DrawNext(w, ops, [](op::Ops&, io::input::Source) {});
    Strings got = TakeGpuLog();
    for (std::string& l : p_->TakeLog()) {
      if (l.starts_with("Perform") || l == "FrameSkipped" || l.starts_with("SetAnimating")) got.push_back(l);
    }
    return got;
  };
  p_->Post(p_->Frame({40, 30}, true));
  DrawNext(w, ops, [](op::Ops&, io::input::Source) {});
  TakeGpuLog();
  p_->TakeLog();

  (*faults_)["Present"] = {Error(kErrOutOfDate)};
  Strings want = draw;
  want.insert(want.end(), {"FrameSkipped", "SetAnimating true"});
  EXPECT_EQ(frame(), want);
  want = {"ctx Refresh"};
  want.insert(want.end(), draw.begin(), draw.end());
  want.push_back("SetAnimating false");
  EXPECT_EQ(frame(), want);
  EXPECT_EQ(frame(), draw);
  p_->Post(DestroyEvent{});
  EXPECT_EQ(EventsUntil<DestroyEvent>(w).back(), "destroy");
}

// A surface not ready for the window's first frame (its refresh refused as out of date, as for a
// size beyond the surface's limits): nothing is drawn and no renderer made, since the surface has
// no output format yet. Every later frame, asked for as a refresh or not, tries the refresh first
// until it succeeds; then the renderer is made and the frame drawn, and the frame after draws as
// usual.
TEST_F(WindowTest, ARefusedRefreshIsTriedAgainBeforeAnyLaterFrameDraws) {
  Window w(clock_);
  UseLoggingGPU(w);
  w.Event();
  p_->TakeLog();
  op::Ops ops;
  auto frame = [&](bool sync) {
    p_->Post(p_->Frame({40, 30}, sync));
    DrawNext(w, ops, [](op::Ops&, io::input::Source) {});
    Strings got = TakeGpuLog();
    for (std::string& l : p_->TakeLog()) {
      if (l.starts_with("Perform") || l == "FrameSkipped") got.push_back(l);
    }
    return got;
  };
  (*faults_)["Refresh"] = {Error(kErrOutOfDate), Error(kErrOutOfDate)};
  EXPECT_EQ(frame(true), (Strings{"ctx Lock", "ctx Refresh", "FrameSkipped"}));
  EXPECT_EQ(frame(false), (Strings{"ctx Refresh", "FrameSkipped"}));
  const Strings draw{"gpu Clear 255 255 255 255", "ctx RenderTarget", "gpu Frame 40x30", "ctx Present"};
  Strings want{"ctx Refresh", "gpu New"};
  want.insert(want.end(), draw.begin(), draw.end());
  EXPECT_EQ(frame(false), want);
  EXPECT_EQ(frame(false), draw);
  p_->Post(DestroyEvent{});
  EXPECT_EQ(EventsUntil<DestroyEvent>(w).back(), "destroy");
}

TEST_F(WindowTest, ContextAndRendererCreationFailuresCloseTheWindow) {
  struct Row {
    std::string name;
    bool no_context;
    std::map<std::string, std::deque<Error>> faults;
    std::deque<Error> renderer;
    std::string want;
  };
  const Row rows[] = {
      {"no context", true, {}, {}, "destroy: no GPU here"},
      {"lock fails", false, {{"Lock", {Error("eglMakeCurrent error 0x3002")}}}, {}, "destroy: eglMakeCurrent error 0x3002"},
      {"renderer fails", false, {}, {Error("no available GPU driver")}, "destroy: no available GPU driver"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Window w(clock_);
    UseLoggingGPU(w);
    if (r.no_context) p_->new_context = nullptr;
    *faults_ = r.faults;
    renderer_faults_ = r.renderer;
    w.Event();
    op::Ops ops;
    p_->Post(p_->Frame({40, 30}));
    EXPECT_EQ(DrawNext(w, ops, [](op::Ops&, io::input::Source) {}), Strings{"frame 40x30"});
    EXPECT_EQ(EventsUntil<DestroyEvent>(w), Strings{r.want});
    // After the destroy a new platform window opens, with no error left over.
    *faults_ = {};
    p_->new_context = [this]() -> Result<std::unique_ptr<GPUContext>> {
      return std::make_unique<FaultyContext>(gpu_log_, faults_);
    };
    w.Event();
    p_->Post(p_->Frame({40, 30}));
    DrawNext(w, ops, [](op::Ops&, io::input::Source) {});
    p_->Post(DestroyEvent{});
    EXPECT_EQ(EventsUntil<DestroyEvent>(w), Strings{"destroy"});
  }
}

TEST_F(WindowTest, InvalidateFromManyThreadsWakesOnce) {
  Window w(clock_);
  // Neither before creation nor after destruction does it reach a driver.
  w.Invalidate();
  w.Option({CustomRenderer(true)});
  w.Event();
  EXPECT_EQ(p_->Wakeups(), 0);
  // Inside a dispatch step the loop is idle (it found nothing to deliver): eight threads, one
  // wake-up, delivered as one event.
  p_->Post([&](Callbacks&) {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { w.Invalidate(); });
  });
  EXPECT_EQ(Name(w.Event()), "wakeup");
  EXPECT_EQ(p_->Wakeups(), 1);
  // Until the loop has gone idle again nothing more reaches the driver.
  w.Invalidate();
  EXPECT_EQ(p_->Wakeups(), 1);
  // Idle in a dispatch step again: one more.
  p_->Post([&](Callbacks&) {
    w.Invalidate();
    w.Invalidate();
  });
  EXPECT_EQ(Name(w.Event()), "wakeup");
  EXPECT_EQ(p_->Wakeups(), 2);
  p_->Post(DestroyEvent{});
  EXPECT_EQ(Name(w.Event()), "destroy");
  w.Invalidate();
  EXPECT_EQ(p_->Wakeups(), 2);
}

TEST_F(WindowTest, ATimedRedrawComesByItselfOnTheClock) {
  Window w(clock_);
  op::Ops ops;
  AskRedrawIn16ms(w, ops);
  p_->TakeLog();
  // The time comes while the loop waits in its dispatch.
  std::jthread advance([&] { clock_.Advance(std::chrono::milliseconds(16)); });
  EXPECT_EQ(Name(w.Event()), "wakeup");
  EXPECT_EQ(p_->TakeLog(), Strings{"SetAnimating true"});
  EXPECT_EQ(p_->Wakeups(), 1);
}

TEST_F(WindowTest, ATimedRedrawDueWhileTheLoopIsBusyIsNotLost) {
  Window w(clock_);
  op::Ops ops;
  AskRedrawIn16ms(w, ops);
  // A wake-up sent and taken within one dispatch: the application gets it while the loop has not
  // gone idle since, so a plain Invalidate would not reach the driver now.
  p_->Post([&](Callbacks&) { w.Invalidate(); });
  EXPECT_EQ(Name(w.Event()), "wakeup");
  w.Invalidate();
  EXPECT_EQ(p_->Wakeups(), 1);
  // The redraw falls due while the application is busy (it has not asked for the next event):
  // the timer's wake-up still reaches the driver. (Waiting for it in real time, with a generous
  // limit: a lost wake-up never comes.)
  clock_.Advance(std::chrono::milliseconds(16));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (p_->Wakeups() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_EQ(p_->Wakeups(), 2);
  EXPECT_EQ(Name(w.Event()), "wakeup");
}

TEST_F(WindowTest, OptionAndPerformFromOtherThreadsAreRunByTheLoop) {
  Window w(clock_);
  w.Option({CustomRenderer(true)});
  w.Event();
  p_->TakeLog();
  p_->TakeConfigures();
  std::jthread other([&] {
    w.Option({Title("from elsewhere")});
    w.Perform(Action::kRaise);
  });
  other.join();
  // Nothing reached the driver from the other thread; the loop applies both after its wake-up.
  EXPECT_EQ(p_->TakeLog(), Strings{});
  EXPECT_EQ(Name(w.Event()), "config 1600x1200 windowed from elsewhere decorated");
  EXPECT_EQ(p_->TakeLog(), (Strings{"Configure", "SetAnimating true", "Perform ActionRaise"}));

  // Racing a close: whatever does not reach this platform window waits for the next one.
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::jthread raiser([&] {
    while (!stop.load()) {
      w.Perform(Action::kRaise);
      w.Option({Title("racing")});
      w.Invalidate();
      rounds.fetch_add(1);
    }
  });
  w.Perform(Action::kClose);
  EventsUntil<DestroyEvent>(w);
  // Two more rounds: at least one whole round gave its title after the destruction.
  for (const int at = rounds.load(); rounds.load() < at + 2;) std::this_thread::yield();
  stop = true;
  raiser.join();
  EXPECT_EQ(Name(w.Event()), "config 1600x1200 windowed racing decorated");
}

TEST_F(WindowTest, ClosingFromACloseRequestOrTheDestructionUntilTheNextCreation) {
  Window w(clock_);
  w.Option({CustomRenderer(true)});
  EXPECT_FALSE(w.Closing());
  w.Event();
  EXPECT_FALSE(w.Closing());
  w.Perform(Action::kRaise);
  EXPECT_FALSE(w.Closing());

  // Asked from another thread: closing at once, before the loop has carried the request out.
  std::jthread([&] { w.Perform(Action::kRaise | Action::kClose); }).join();
  EXPECT_TRUE(w.Closing());
  EventsUntil<DestroyEvent>(w);
  EXPECT_TRUE(w.Closing());
  // A new platform window is not closing.
  w.Event();
  EXPECT_FALSE(w.Closing());

  // The platform's report of the destruction makes it closing before the loop delivers it.
  std::optional<bool> in_the_report;
  p_->Post([&](Callbacks& cb) {
    cb.ProcessEvent(DestroyEvent{});
    in_the_report = w.Closing();
  });
  EXPECT_EQ(EventsUntil<DestroyEvent>(w).back(), "destroy");
  EXPECT_EQ(in_the_report, std::optional<bool>(true));

  // A close asked while there is no platform window waits for the next one, which is closing.
  w.Perform(Action::kClose);
  w.Event();
  EXPECT_TRUE(w.Closing());
  EventsUntil<DestroyEvent>(w);
}

TEST_F(WindowTest, TabMovesFocusCtrlTabIsAKey) {
  Window w(clock_);
  w.Option({CustomRenderer(true)});
  w.Event();
  int a = 0, b = 0;
  const io::event::Tag ta = io::event::TagOf(&a), tb = io::event::TagOf(&b);
  Strings seen;
  auto record = [&](op::Ops& o, io::input::Source src) {
    Area(o, {{0, 0}, {10, 10}}, ta);
    Area(o, {{0, 20}, {10, 30}}, tb);
    for (io::event::Tag t : {ta, tb}) {
      while (auto e = src.Event(key::FocusFilter{t}, key::Filter{.Focus = t, .Required = key::Modifiers::kCtrl,
                                                                   .Name = "Tab"})) {
        std::string who = t == ta ? "a" : "b";
        if (auto* f = std::get_if<key::FocusEvent>(&*e)) seen.push_back(who + (f->Focus ? " focus" : " blur"));
        if (auto* k = std::get_if<key::Event>(&*e)) seen.push_back(who + " key " + k->Name);
      }
    }
  };
  op::Ops ops;
  p_->Post(p_->Frame({40, 30}));
  DrawNext(w, ops, record);
  p_->Post(p_->Frame({40, 30}));
  DrawNext(w, ops, record);
  struct Step {
    key::Modifiers mods;
    Strings want;
  };
  const Step steps[] = {
      {key::Modifiers{}, {"a focus"}},
      {key::Modifiers{}, {"a blur", "b focus"}},
      {key::Modifiers::kShift, {"a focus", "b blur"}},
      // Ctrl+Tab is an ordinary key: the focused handler's filter takes it, the focus stays.
      {key::Modifiers::kCtrl, {"a key Tab"}},
      {key::Modifiers::kShift | key::Modifiers::kCtrl, {}},
  };
  for (const Step& s : steps) {
    seen.clear();
    p_->Post(io::event::Event(key::Event{"Tab", s.mods, key::State::kPress}));
    p_->Post(p_->Frame({40, 30}));
    DrawNext(w, ops, record);
    EXPECT_EQ(seen, s.want) << key::String(s.mods);
  }
}

TEST_F(WindowTest, CursorIsSentOnlyOnChange) {
  Window w(clock_);
  w.Option({CustomRenderer(true)});
  w.Event();
  int a = 0;
  auto record = [&](op::Ops& o, io::input::Source src) {
    op::clip::Stack s = op::clip::Rect{{{0, 0}, {10, 10}}}.Push(o);
    io::event::Op(o, io::event::TagOf(&a));
    pointer::Add(o, pointer::Cursor::kPointer);
    s.Pop();
    while (src.Event(pointer::Filter{io::event::TagOf(&a), pointer::Kind::kMove | pointer::Kind::kEnter})) {
    }
  };
  op::Ops ops;
  p_->Post(p_->Frame({40, 30}));
  DrawNext(w, ops, record);
  p_->TakeLog();
  auto move = [&](float x) {
    p_->Post(io::event::Event(pointer::Event{.Kind = pointer::Kind::kMove, .Position = {x, 5}}));
    p_->Post(p_->Frame({40, 30}));
    DrawNext(w, ops, record);
    Strings got;
    for (std::string& l : p_->TakeLog()) {
      if (l.starts_with("SetCursor")) got.push_back(l);
    }
    return got;
  };
  EXPECT_EQ(move(5), Strings{"SetCursor 4"});
  EXPECT_EQ(move(6), Strings{});
  EXPECT_EQ(move(20), Strings{"SetCursor 0"});
  EXPECT_EQ(move(21), Strings{});
}

TEST_F(WindowTest, FatalMisuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Window w(clock_);
        w.Event();
        p_->Post(p_->Frame({0, 0}));
        w.Event();
      },
      "internal error: zero-sized Draw");
  EXPECT_DEATH(
      {
        SetX11Driver([](Callbacks& cb, std::span<const app::Option>) -> Status {
          cb.SetDriver(nullptr);
          return {};
        });
        Window w(clock_);
        w.Event();
      },
      "nil driver");
  EXPECT_DEATH(
      {
        SetX11Driver([](Callbacks&, std::span<const app::Option>) -> Status { return {}; });
        Window w(clock_);
        w.Event();
      },
      "window initialization failed without a DestroyEvent");
  EXPECT_DEATH(
      {
        UseBar();
        Window w(clock_);
        UseLoggingGPU(w);
        w.Event();
        Config c;
        c.Mode = static_cast<WindowMode>(7);
        p_->Post(ConfigEvent{c});
        p_->Post(p_->Frame({40, 30}));
        for (;;) w.Event();
      },
      "unknown WindowMode 7");
}


TEST_F(WindowTest, TitleBarDrawnOnlyWhenThePlatformDrawsNone) {
  struct Row {
    std::string name;
    std::vector<app::Option> opts;
    bool server_decorated;
    Strings want;  // the creation's configuration, the events up to the frame, the bar's layout if drawn
  };
  // The platform's metric is 2: the 20 dp bar is 40 pixels tall. Its first frame makes the
  // application's area smaller, which is reported before the frame.
  const Row rows[] = {
      {"client side",
       {},
       false,
       {"config 1600x1200 windowed Teglo decorated", "config 1600x1160 windowed Teglo decorated", "frame 200x60",
        "bar 200 199 Teglo"}},
      {"server side", {}, true, {"config 1600x1200 windowed Teglo decorated", "frame 200x100"}},
      {"not allowed", {Decorated(false)}, false, {"config 1600x1200 windowed Teglo", "frame 200x100"}},
      {"fullscreen",
       {Mode(WindowMode::kFullscreen)},
       false,
       {"config 1600x1200 fullscreen Teglo decorated", "frame 200x100"}},
      {"custom renderer", {CustomRenderer(true)}, false, {"config 1600x1200 windowed Teglo decorated", "frame 200x100"}},
  };
  UseBar(20);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    p_->server_decorated = r.server_decorated;
    Window w(clock_);
    UseLoggingGPU(w);
    w.Option(r.opts);
    Strings got{Name(w.Event())};
    TakeGpuLog();
    p_->Post(p_->Frame({200, 100}));
    op::Ops ops;
    for (std::string& e : DrawNext(w, ops, [](op::Ops&, io::input::Source) {})) got.push_back(e);
    for (std::string& l : TakeGpuLog()) {
      if (l.starts_with("bar ")) got.push_back(l);
    }
    EXPECT_EQ(got, r.want);
  }
}

TEST_F(WindowTest, TitleBarClicksBecomeModesAndPlatformActions) {
  UseBar(20);
  Window w(clock_);
  UseLoggingGPU(w);
  w.Option({DecorationColors({9, 9, 9, 255}, {200, 200, 200, 255})});
  w.Event();
  EXPECT_EQ(TakeGpuLog(), Strings{"bar colors 9"});
  op::Ops ops;
  auto frame = [&] {
    p_->Post(p_->Frame({200, 100}));
    DrawNext(w, ops, [](op::Ops&, io::input::Source) {});
    Strings got;
    for (std::string& l : TakeGpuLog()) {
      if (l.starts_with("bar ")) got.push_back(l);
    }
    return got;
  };
  frame();
  // Maximise: an option to the driver, whose report turns the button into restore.
  // (This driver reports the change at once, so the frame of the click already shows it.)
  bar_->clicked = Action::kMaximize;
  EXPECT_EQ(frame(), Strings{"bar 200 199 Teglo maximized"});
  EXPECT_EQ(std::get<ModeOption>(p_->TakeConfigures().back()[0]).Mode, WindowMode::kMaximized);
  EXPECT_EQ(frame(), Strings{"bar 200 199 Teglo maximized"});
  bar_->clicked = Action::kUnmaximize;
  EXPECT_EQ(frame(), Strings{"bar 200 199 Teglo"});
  EXPECT_EQ(std::get<ModeOption>(p_->TakeConfigures().back()[0]).Mode, WindowMode::kWindowed);
  // Colours given to an open window reach the bar.
  w.Option({DecorationColors({7, 7, 7, 255}, {1, 1, 1, 255})});
  EXPECT_EQ(TakeGpuLog(), Strings{"bar colors 7"});
  // Close: the driver's Perform, then the platform's destruction.
  p_->TakeLog();
  bar_->clicked = Action::kClose;
  frame();
  EXPECT_EQ(p_->TakeLog().front(), "Perform ActionClose");
  EXPECT_EQ(EventsUntil<DestroyEvent>(w).back(), "destroy");
}

TEST_F(WindowTest, ContentIsDrawnBelowTheBarAndReceivesInputThere) {
  UseBar(20);
  Window w(clock_);
  UseLoggingGPU(w);
  w.Event();
  int a = 0;
  int presses = 0;
  auto record = [&](op::Ops& o, io::input::Source src) {
    Area(o, {{0, 0}, {10, 10}}, io::event::TagOf(&a));
    while (src.Event(pointer::Filter{io::event::TagOf(&a), pointer::Kind::kPress})) ++presses;
  };
  op::Ops ops;
  for (int i = 0; i < 2; ++i) {
    p_->Post(p_->Frame({200, 100}));
    DrawNext(w, ops, record);
  }
  // The bar covers window rows 0..39; the content's (5, 5) is the window's (5, 45).
  for (float y : {5.f, 45.f}) {
    p_->Post(io::event::Event(pointer::Event{.Kind = pointer::Kind::kPress, .Buttons = pointer::Buttons::kPrimary,
                                             .Position = {5, y}}));
    p_->Post(io::event::Event(pointer::Event{.Kind = pointer::Kind::kRelease, .Position = {5, y}}));
    p_->Post(p_->Frame({200, 100}));
    DrawNext(w, ops, record);
  }
  EXPECT_EQ(presses, 1);
}

TEST_F(WindowTest, TypedTextReachesTheFocusedEditorThroughTheBridge) {
  struct Row {
    std::string name;
    io::key::Range sel;
    io::key::Snippet snippet;
    Strings typed;
    Strings want;
    std::string snippet_after;
  };
  const io::key::Snippet hello{{0, 5}, "hello"};
  const Row rows[] = {
      {"two letters before a frame",
       {3, 3},
       hello,
       {"a", "b"},
       {"edit (3, 3) a", "snippet (0, 6)", "selection (4, 4)", "edit (4, 4) b", "snippet (0, 7)", "selection (5, 5)"},
       "helabl" "o"},
      {"over a selection", {2, 5}, hello, {"x"}, {"edit (2, 5) x", "snippet (0, 3)", "selection (3, 3)"}, "hex"},
      {"over a reversed selection", {5, 2}, hello, {"x"}, {"edit (5, 2) x", "snippet (0, 3)", "selection (3, 3)"}, "hex"},
      {"a letter of two bytes", {1, 1}, hello, {"é"}, {"edit (1, 1) é", "snippet (0, 6)", "selection (2, 2)"}, "héello"},
      {"inside multi-byte text", {2, 3}, {{0, 4}, "añé!"}, {"ü"}, {"edit (2, 3) ü", "snippet (0, 4)", "selection (3, 3)"},
       "añü!"},
      {"far from the snippet", {20, 20}, hello, {"z"}, {"edit (20, 20) z", "snippet (20, 21)", "selection (21, 21)"},
       "z"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Window w(clock_);
    w.Option({CustomRenderer(true)});
    w.Event();
    int ed = 0;
    const io::event::Tag t = io::event::TagOf(&ed);
    auto record = [&](op::Ops& o, io::input::Source src) {
      Area(o, {{0, 0}, {10, 10}}, t);
      while (src.Event(key::FocusFilter{t})) {
      }
      src.Execute(key::FocusCmd{t});
      src.Execute(key::SelectionCmd{t, r.sel, {}});
      src.Execute(key::SnippetCmd{t, r.snippet});
    };
    op::Ops ops;
    for (int i = 0; i < 2; ++i) {
      p_->Post(p_->Frame({40, 30}));
      DrawNext(w, ops, record);
    }
    ASSERT_EQ(WindowTesting::Ime(w).Editor.Selection.Range, r.sel);
    p_->TakeLog();
    p_->Post([&](Callbacks& cb) {
      for (const std::string& s : r.typed) cb.EditorInsert(s);
    });
    p_->Post(WakeupEvent{});
    EventsUntil<WakeupEvent>(w);
    Strings got;
    for (std::string& l : p_->TakeLog()) {
      if (!l.starts_with("SetAnimating")) got.push_back(l);
    }
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(WindowTesting::Ime(w).Editor.Snippet.Text, r.snippet_after);
  }
}

// Real frames: the renderer on llvmpipe through the headless EGL context, which the test's GPU
// context wraps to inject failures.
TEST_F(WindowTest, RealFramesAndGpuFailuresOnLlvmpipe) {
  gpu::driver::RegisterBackends();
  using testing::HeadlessWindowContext;
  const image::NRGBA red{255, 0, 0, 255}, green{0, 255, 0, 255}, white{255, 255, 255, 255};
  const Error lost(gpu::kErrDeviceLost);
  const Error out_of_date(kErrOutOfDate);
  struct Row {
    std::string name;
    std::map<std::string, std::deque<Error>> faults;
    image::NRGBA content;  // what the second frame shows in the content's square
    int contexts;
    std::string destroy;  // the error the window closes with, if it does
  };
  const Row rows[] = {
      {"drawn", {}, green, 1, ""},
      {"surface out of date on refresh: skipped", {{"Refresh", {out_of_date}}}, red, 1, ""},
      {"out of date while drawing: refreshed and drawn", {{"RenderTarget", {out_of_date}}}, green, 1, ""},
      {"device lost: a new context and renderer", {{"RenderTarget", {lost}}}, green, 2, ""},
      {"present fails: closed with the error", {{"Present", {Error("eglSwapBuffers failed (300d)")}}}, green, 1,
       "destroy: eglSwapBuffers failed (300d)"},
  };
  UseBar(10);
  p_->metric = {1, 1};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Window w(clock_);
    HeadlessWindowContext* current = nullptr;
    int contexts = 0;
    p_->new_context = [&]() -> Result<std::unique_ptr<GPUContext>> {
      ++contexts;
      std::unique_ptr<HeadlessWindowContext> c = TEGLO_TRY(HeadlessWindowContext::New(64, 48));
      current = c.get();
      return std::make_unique<FaultyContext>(gpu_log_, faults_, std::move(c));
    };
    w.Event();
    op::Ops ops;
    auto square = [](image::NRGBA c) {
      return [c](op::Ops& o, io::input::Source) {
        op::paint::FillShape(o, c, op::clip::Rect{{{0, 0}, {10, 10}}}.Op());
      };
    };
    p_->Post(p_->Frame({64, 48}, true));
    DrawNext(w, ops, square(red));
    current->Egl().ExpectNoErrors("first frame");
    auto at = [&](int x, int y) {
      const image::RGBA c = current->Egl().ReadSurface().At(x, y);
      return image::NRGBA{c.R, c.G, c.B, c.A};
    };
    // The bar across the top (10 pixels), the content below it, the white clear elsewhere.
    EXPECT_EQ(at(30, 5), TestBar::kBarColor);
    EXPECT_EQ(at(5, 15), red);
    EXPECT_EQ(at(5, 5), TestBar::kBarColor);
    EXPECT_EQ(at(30, 30), white);
    EXPECT_EQ(at(5, 20), white);

    *faults_ = r.faults;
    p_->Post(p_->Frame({64, 48}, true));
    DrawNext(w, ops, square(green));
    EXPECT_EQ(contexts, r.contexts);
    if (r.destroy.empty()) {
      EXPECT_EQ(at(5, 15), r.content);
      EXPECT_EQ(at(30, 5), TestBar::kBarColor);
      current->Egl().ExpectNoErrors("second frame");
      p_->Post(DestroyEvent{});
    }
    EXPECT_EQ(EventsUntil<DestroyEvent>(w).back(), r.destroy.empty() ? "destroy" : r.destroy);
  }
}

TEST_F(WindowTest, AfterEachFrameTheHandlersRequestsReachTheDriver) {
  Window w(clock_);
  w.Option({CustomRenderer(true)});
  w.Event();
  int a = 0;
  const io::event::Tag t = io::event::TagOf(&a);
  std::function<void(io::input::Source)> commands = [](io::input::Source) {};
  auto record = [&](op::Ops& o, io::input::Source src) {
    Area(o, {{0, 0}, {10, 10}}, t);
    key::InputHintOp{t, key::InputHint::kEmail}.Add(o);
    while (src.Event(key::FocusFilter{t})) {
    }
    commands(src);
  };
  op::Ops ops;
  auto frame = [&] {
    p_->Post(p_->Frame({40, 30}));
    DrawNext(w, ops, record);
    Strings got;
    for (std::string& l : p_->TakeLog()) {
      if (!l.starts_with("SetAnimating")) got.push_back(l);
    }
    return got;
  };
  frame();
  auto copied = std::make_shared<testing::CountingStream>("copied");
  commands = [&](io::input::Source src) {
    src.Execute(key::SoftKeyboardCmd{true});
    src.Execute(key::FocusCmd{t});
    src.Execute(io::clipboard::WriteCmd{"text/plain", copied});
    src.Execute(io::clipboard::ReadCmd{t});
    src.Execute(key::SelectionCmd{t, {2, 4}, {}});
    commands = [](io::input::Source) {};
  };
  EXPECT_EQ(frame(), (Strings{"ShowTextInput true", "SetInputHint 3", "WriteClipboard text/plain copied",
                              "ReadClipboard", "EditorStateChanged sel (2, 4)"}));
  // Nothing new: nothing sent again.
  EXPECT_EQ(frame(), Strings{});
  commands = [&](io::input::Source src) {
    src.Execute(key::FocusCmd{});
    commands = [](io::input::Source) {};
  };
  // Without a focus the platform keeps the last hint.
  EXPECT_EQ(frame(), (Strings{"ShowTextInput false", "EditorStateChanged sel (0, 0)"}));
}

TEST_F(WindowTest, AViewThatGoesAwayDropsTheRendererButKeepsTheContext) {
  Window w(clock_);
  UseLoggingGPU(w);
  w.Event();
  op::Ops ops;
  p_->Post(p_->Frame({40, 30}));
  DrawNext(w, ops, [](op::Ops&, io::input::Source) {});
  TakeGpuLog();
  p_->Post(X11ViewEvent{.Display = &ops, .Window = 7});
  EXPECT_EQ(Name(w.Event()), "x11 view");
  EXPECT_EQ(TakeGpuLog(), Strings{});
  p_->Post(X11ViewEvent{});
  EXPECT_EQ(Name(w.Event()), "x11 view gone");
  EXPECT_EQ(TakeGpuLog(), (Strings{"ctx Lock", "gpu Release", "ctx Unlock"}));
  // The next frame makes a renderer on the same context.
  p_->Post(p_->Frame({40, 30}));
  DrawNext(w, ops, [](op::Ops&, io::input::Source) {});
  EXPECT_EQ(TakeGpuLog(), (Strings{"gpu New", "gpu Clear 255 255 255 255", "ctx RenderTarget", "gpu Frame 40x30",
                                   "ctx Present"}));
}

TEST_F(WindowTest, ShiftTabWithNothingFocusableChangesNothing) {
  Window w(clock_);
  w.Option({CustomRenderer(true)});
  w.Event();
  int a = 0;
  Strings seen;
  auto record = [&](op::Ops& o, io::input::Source src) {
    Area(o, {{0, 0}, {10, 10}}, io::event::TagOf(&a));
    while (auto e = src.Event(key::Filter{.Focus = io::event::TagOf(&a)})) seen.push_back("key");
  };
  op::Ops ops;
  p_->Post(p_->Frame({40, 30}));
  DrawNext(w, ops, record);
  p_->Post(io::event::Event(key::Event{"Tab", key::Modifiers::kShift, key::State::kPress}));
  p_->Post(p_->Frame({40, 30}));
  DrawNext(w, ops, record);
  EXPECT_EQ(seen, Strings{});
}

TEST_F(WindowTest, TheWindowsFocusReachesTheFocusedHandler) {
  Window w(clock_);
  w.Option({CustomRenderer(true)});
  w.Event();
  int a = 0;
  const io::event::Tag t = io::event::TagOf(&a);
  Strings seen;
  bool take_focus = true;
  auto record = [&](op::Ops& o, io::input::Source src) {
    Area(o, {{0, 0}, {10, 10}}, t);
    while (auto e = src.Event(key::FocusFilter{t})) {
      if (auto* f = std::get_if<key::FocusEvent>(&*e)) seen.push_back(f->Focus ? "focus" : "blur");
    }
    if (std::exchange(take_focus, false)) src.Execute(key::FocusCmd{t});
  };
  op::Ops ops;
  for (int i = 0; i < 2; ++i) {
    p_->Post(p_->Frame({40, 30}));
    DrawNext(w, ops, record);
  }
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back(), "focus");  // after the new handler's first (blur) event
  struct Step {
    bool focused;
    Strings want;
  };
  // Only a change of the window's focus is passed on.
  const Step steps[] = {{true, {"focus"}}, {true, {}}, {false, {"blur"}}, {false, {}}, {true, {"focus"}}};
  for (const Step& st : steps) {
    seen.clear();
    Config c;
    c.Focused = st.focused;
    p_->Post(ConfigEvent{c});
    p_->Post(p_->Frame({40, 30}));
    DrawNext(w, ops, record);
    EXPECT_EQ(seen, st.want) << st.focused;
  }
}

TEST(AppIDTest, TheProgramsIdentifierWinsOverThePathsBaseName) {
  SetID("");
  SetDefaultID("/usr/bin/zorvik-server");
  EXPECT_EQ(ID(), "zorvik-server");
  SetID("com.zorvik.Server");
  SetDefaultID("/usr/bin/other");
  EXPECT_EQ(ID(), "com.zorvik.Server");
  SetID("");
  SetDefaultID("plain");
  EXPECT_EQ(ID(), "plain");
  SetID("");
}
}  // namespace
}  // namespace teglo::app
