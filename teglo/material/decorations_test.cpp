// The material title bar: its buttons and their order, the restore icon, ripples without a hover
// fill, the icons' geometry (op-list inspection through the toolkit's reader), and the bar as
// the window core's title bar over the scripted driver: when it is drawn, the application's
// smaller size, its colours, and clicks on its buttons through the window's own router.
#include "teglo/material/decorations.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "teglo/app/window.h"
#include "teglo/app/window_testing.h"
#include "teglo/io/pointer.h"
#include "teglo/io/semantic.h"
#include "teglo/material/material_testing.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"
#include "teglo/op/reader.h"
#include "teglo/widget/widget_testing.h"
#include "testing/teglo_frame_harness.h"
#include "testing/teglo_scripted_driver.h"

namespace teglo::material {
namespace {

using io::system::Action;
using widgettest::Painted;
using Strings = std::vector<std::string>;

constexpr Action kBarActions =
    Action::kMinimize | Action::kMaximize | Action::kUnmaximize | Action::kClose | Action::kMove;

using materialtest::BuiltinTheme;

// What one paint filled, with the innermost clip as the paint's own clip.
struct Shape {
  image::NRGBA color{};
  image::Rectangle clip{};
  float stroke = 0;
  widgettest::Lines lines;
};

std::vector<Shape> Shapes(const op::Ops& ops) {
  std::vector<Shape> out;
  for (Painted& p : widgettest::Paints(ops)) {
    if (!p.clips.empty()) out.push_back({p.color, p.clips.back(), p.stroke, std::move(p.lines)});
  }
  return out;
}

// The number of areas marked as buttons.
int Buttons(const op::Ops& ops) {
  op::Reader r;
  r.Reset(ops);
  int n = 0;
  while (std::optional<op::EncodedOp> e = r.Decode()) {
    if (static_cast<op::OpType>(e->data[0]) == op::OpType::kSemanticClass &&
        e->data[1] == static_cast<uint8_t>(io::semantic::ClassOp::kButton))
      ++n;
  }
  return n;
}

// A bar across a 400-pixel window at one pixel per dp, laid out as the window lays it out: the
// clicked actions first, then the bar with the window's exact constraints.
struct BarRig {
  Theme th = BuiltinTheme();
  testing::FrameHarness h;
  widget::Decorations deco;
  Action actions = kBarActions;
  Action clicked{};
  layout::Dimensions got{};

  void Frame() {
    got = h.Layout({400, 300}, {1, 1}, [&](layout::Context gtx) {
      clicked = deco.Update(gtx);
      return Decorations(th, deco, actions, "Devices").Layout(gtx);
    });
  }
  Action ClickAt(f32::Point p) {
    h.MousePress(p);
    h.MouseRelease(p);
    Frame();
    return clicked;
  }
};

TEST(DecorationsStyleTest, Defaults) {
  const Theme th = BuiltinTheme().WithPalette({.Fg = {1, 1, 1, 255}, .ContrastBg = {2, 2, 2, 255},
                                              .ContrastFg = {3, 3, 3, 255}});
  widget::Decorations deco;
  const DecorationsStyle d = Decorations(th, deco, Action::kClose, "T");
  EXPECT_EQ(d.Decorations, &deco);
  EXPECT_EQ(d.Actions, Action::kClose);
  EXPECT_EQ(d.Title.Text, "T");
  EXPECT_EQ(d.Title.TextSize, th.TextSize);
  EXPECT_EQ(d.Title.Color, (image::NRGBA{3, 3, 3, 255}));
  EXPECT_EQ(d.Background, (image::NRGBA{2, 2, 2, 255}));
  EXPECT_EQ(d.Foreground, (image::NRGBA{3, 3, 3, 255}));
}

// The buttons for the actions given, left to right: minimise, maximise, close, each a 40-pixel
// square at the right end; actions without a button add none.
TEST(DecorationsStyleTest, ButtonSetAndOrder) {
  struct Row {
    std::string name;
    Action actions;
    std::vector<Action> buttons;
  };
  const Row rows[] = {
      {"the window's set", kBarActions, {Action::kMinimize, Action::kMaximize, Action::kClose}},
      {"close only", Action::kClose, {Action::kClose}},
      {"minimise and close", Action::kMinimize | Action::kClose, {Action::kMinimize, Action::kClose}},
      {"no buttons", Action::kFullscreen | Action::kRaise | Action::kCenter | Action::kMove, {}},
      {"restore alone shares the maximise button", Action::kUnmaximize, {}},
      {"every bit", Action{0xff}, {Action::kMinimize, Action::kMaximize, Action::kClose}},
  };
  const int64_t line = [] {
    op::Ops ops;
    const Theme th = BuiltinTheme();
    return Body1(th, "Devices").Layout(widgettest::Ctx(ops, {400, 300})).Size.Y;
  }();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    BarRig b;
    b.actions = r.actions;
    b.Frame();
    const auto n = static_cast<int64_t>(r.buttons.size());
    EXPECT_EQ(b.got.Size, (image::Point{400, n > 0 ? std::max<int64_t>(40, line + 20) : line + 20}));
    EXPECT_EQ(Buttons(b.h.ops()), n);
    for (int64_t i = 0; i < n; ++i) {
      const float x = static_cast<float>(400 - 40 * (n - i) + 20);
      b.h.Advance(std::chrono::seconds(1));
      EXPECT_EQ(b.ClickAt({x, 20}), r.buttons[i]) << i;
    }
    // Left of the buttons lies the title's move area.
    b.h.Advance(std::chrono::seconds(1));
    EXPECT_EQ(b.ClickAt({static_cast<float>(400 - 40 * n - 5), 10}), Action{});
    EXPECT_EQ(b.h.router().ActionAt({static_cast<float>(400 - 40 * n - 5), 10}), Action::kMove);
    if (n > 0) {
      EXPECT_EQ(b.h.router().ActionAt({395, 10}), std::nullopt);
    }
  }
}

// While maximised the middle button shows two squares and reports restore.
TEST(DecorationsStyleTest, RestoreIconWhileMaximised) {
  BarRig b;
  b.Frame();
  auto icon_lines = [&] {
    std::vector<Shape> icon;
    for (Shape& s : Shapes(b.h.ops()))
      if (s.color == kDefaultPalette.ContrastFg && s.clip.Min.X >= 320 && s.clip.Max.X <= 360) icon.push_back(s);
    return icon;
  };
  // The square with its thick top edge: a stroke of four lines and a fill.
  std::vector<Shape> max = icon_lines();
  ASSERT_EQ(max.size(), 2u);
  EXPECT_EQ(max[0].lines.size(), 4u);
  EXPECT_TRUE(max[1].lines.empty());
  EXPECT_EQ(max[1].clip, (image::Rectangle{{334, 14}, {346, 18}}));
  b.deco.Maximized = true;
  b.Frame();
  std::vector<Shape> restore = icon_lines();
  ASSERT_EQ(restore.size(), 2u);
  EXPECT_EQ(restore[0].lines.size(), 4u);
  EXPECT_EQ(restore[1].lines.size(), 4u);
  EXPECT_EQ(b.ClickAt({340, 20}), Action::kUnmaximize);
}

// Pointer over a button draws nothing more; a press draws a ripple clipped to its square.
TEST(DecorationsStyleTest, RipplesClippedToTheButtonAndNoHoverFill) {
  BarRig b;
  b.Frame();
  const size_t idle = widgettest::Paints(b.h.ops()).size();
  b.h.MouseMove({380, 20});
  b.Frame();
  EXPECT_EQ(widgettest::Paints(b.h.ops()).size(), idle);
  b.h.MousePress({380, 20});
  b.Frame();
  std::vector<Painted> ink;
  for (const Painted& p : widgettest::Paints(b.h.ops()))
    if (!p.image && p.color.R == 204 && p.color.G == 204 && p.color.B == 204) ink.push_back(p);
  ASSERT_EQ(ink.size(), 1u);
  EXPECT_EQ(ink[0].clips.back().Dx(), 0);  // nothing grown yet
  b.h.Advance(std::chrono::milliseconds(250));
  b.Frame();
  ink.clear();
  for (const Painted& p : widgettest::Paints(b.h.ops()))
    if (!p.image && p.color.R == 204 && p.color.G == 204 && p.color.B == 204) ink.push_back(p);
  ASSERT_EQ(ink.size(), 1u);
  // Half grown, the disc reaches past the square: the square clips it.
  ASSERT_GE(ink[0].clips.size(), 2u);
  EXPECT_EQ(ink[0].clips[ink[0].clips.size() - 2], (image::Rectangle{{360, 0}, {400, 40}}));
  EXPECT_EQ(ink[0].Area(), (image::Rectangle{{360, 0}, {400, 40}}));
}

// At two pixels per dp each icon is 40 pixels square, drawn with 4-pixel lines 8 pixels in.
TEST(DecorationsStyleTest, IconGeometryAtTwoPixelsPerDp) {
  using widgettest::Lines;
  auto rect = [](float x0, float y0, float x1, float y1) {
    return Lines{{{x0, y0}, {x1, y0}}, {{x1, y0}, {x1, y1}}, {{x1, y1}, {x0, y1}}, {{x0, y1}, {x0, y0}}};
  };
  struct Row {
    std::string name;
    layout::Dimensions (*icon)(const layout::Context&);
    std::vector<Lines> strokes;  // per paint; an empty entry is a filled rectangle
    std::optional<image::Rectangle> fill;
  };
  const Row rows[] = {
      {"minimise", &MinimizeWindowIcon, {{{{8, 32}, {24, 32}}}}, std::nullopt},
      {"maximise", &MaximizeWindowIcon, {rect(8, 8, 32, 32), {}}, image::Rectangle{{8, 8}, {32, 16}}},
      {"restore", &MaximizedWindowIcon, {rect(8, 8, 24, 24), rect(16, 16, 32, 32)}, std::nullopt},
      {"close", &CloseWindowIcon, {{{{8, 8}, {32, 32}}, {{32, 8}, {8, 32}}}}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    op::Ops ops;
    const layout::Dimensions d = r.icon(widgettest::Ctx(ops, {100, 100}, {}, 2));
    EXPECT_EQ(d.Size, (image::Point{40, 40}));
    std::vector<Shape> got = Shapes(ops);
    ASSERT_EQ(got.size(), r.strokes.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      if (r.strokes[i].empty()) {
        EXPECT_EQ(got[i].stroke, 0);
        EXPECT_TRUE(got[i].lines.empty());
        EXPECT_EQ(got[i].clip, r.fill);
        continue;
      }
      EXPECT_EQ(got[i].stroke, 4);
      // A rectangle's outline may start at any corner: compare as a set.
      Lines want = r.strokes[i];
      for (const auto& l : got[i].lines) {
        auto it = std::find(want.begin(), want.end(), l);
        EXPECT_NE(it, want.end()) << l.first.String() << " " << l.second.String();
        if (it != want.end()) want.erase(it);
      }
      EXPECT_TRUE(want.empty());
    }
  }
}

// The bar as the window's title bar, over the scripted driver (2 pixels per dp) with a renderer
// that keeps what each frame filled.
class RecordingGPU final : public gpu::GPU {
 public:
  explicit RecordingGPU(std::vector<Shape>* frame) : frame_(frame) {}
  void Clear(image::NRGBA) override {}
  Status Frame(const op::Ops& ops, gpu::driver::RenderTarget, image::Point) override {
    *frame_ = Shapes(ops);
    return {};
  }
  std::string Profile() override { return ""; }
  void Release() override {}

 private:
  std::vector<Shape>* frame_;
};

class NullContext final : public app::GPUContext {
 public:
  gpu::driver::API API() override { return gpu::driver::OpenGL{}; }
  Status Lock() override { return {}; }
  Status Present() override { return {}; }
  Status Refresh() override { return {}; }
  void Release() override {}
  Result<gpu::driver::RenderTarget> RenderTarget() override { return gpu::driver::OpenGLRenderTarget{}; }
  void Unlock() override {}
};

class TitleBarWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_->Install();
    p_->new_context = []() -> Result<std::unique_ptr<app::GPUContext>> { return std::make_unique<NullContext>(); };
    RegisterTitleBar();
  }
  void TearDown() override {
    testing::ScriptedPlatform::Uninstall();
    app::SetTitleBar(nullptr);
  }
  void Record(app::Window& w) {
    app::WindowTesting::SetRenderer(w, [this](const gpu::driver::API&) -> Result<std::unique_ptr<gpu::GPU>> {
      return std::make_unique<RecordingGPU>(&frame_);
    });
  }
  // Events until a frame, which the application fills with a 10 × 10 red square at its origin;
  // the configurations seen on the way.
  app::FrameEvent Draw(app::Window& w, std::vector<app::Config>* configs = nullptr) {
    p_->Post(p_->Frame({400, 300}));
    for (;;) {
      app::Event e = w.Event();
      if (auto* c = std::get_if<app::ConfigEvent>(&e); c && configs) configs->push_back(c->Config);
      if (auto* f = std::get_if<app::FrameEvent>(&e)) {
        ops_.Reset();
        op::paint::FillShape(ops_, kRed, op::clip::Rect{{{0, 0}, {10, 10}}}.Op());
        f->Frame(ops_);
        return *f;
      }
    }
  }
  std::vector<Shape> Filled(image::NRGBA c) const {
    std::vector<Shape> out;
    for (const Shape& s : frame_)
      if (s.color == c) out.push_back(s);
    return out;
  }
  static int64_t BarDp() { return materialtest::BarDp(); }

  static constexpr image::NRGBA kRed{255, 0, 0, 255};
  std::shared_ptr<testing::ScriptedPlatform> p_ = std::make_shared<testing::ScriptedPlatform>();
  std::vector<Shape> frame_;
  op::Ops ops_;
};

TEST_F(TitleBarWindowTest, MeasuredAtCreationAndDrawnOnlyWhenThePlatformDrawsNone) {
  struct Row {
    std::string name;
    std::vector<app::Option> opts;
    bool server_decorated;
    bool bar;
  };
  const Row rows[] = {
      {"client side", {}, false, true},
      {"server side", {}, true, false},
      {"not allowed", {app::Decorated(false)}, false, false},
      {"fullscreen", {app::Mode(app::WindowMode::kFullscreen)}, false, false},
  };
  const int64_t bar = BarDp() * 2;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    p_->server_decorated = r.server_decorated;
    app::Window w;
    Record(w);
    w.Option(r.opts);
    w.Event();
    const std::vector<std::vector<app::Option>> confs = p_->TakeConfigures();
    ASSERT_FALSE(confs.empty());
    EXPECT_EQ(std::get<app::DecoHeightOption>(confs[0][3]).H, unit::Dp(static_cast<float>(BarDp())));
    std::vector<app::Config> configs;
    const app::FrameEvent f = Draw(w, &configs);
    std::vector<Shape> bg = Filled(kDefaultPalette.ContrastBg);
    std::vector<Shape> red = Filled(kRed);
    ASSERT_EQ(red.size(), 1u);
    if (!r.bar) {
      EXPECT_TRUE(bg.empty());
      EXPECT_EQ(f.Size, (image::Point{400, 300}));
      EXPECT_EQ(red[0].clip, (image::Rectangle{{0, 0}, {10, 10}}));
      continue;
    }
    // The bar across the top; the application is told (and given) the rest, and draws below it.
    ASSERT_EQ(bg.size(), 1u);
    EXPECT_EQ(bg[0].clip.Min, (image::Point{0, 0}));
    EXPECT_EQ(bg[0].clip.Max.X, 400);
    EXPECT_EQ(bg[0].clip.Max.Y, bar);  // exactly the space kept for it
    ASSERT_FALSE(configs.empty());
    EXPECT_EQ(configs.back().Size, (image::Point{1600 / 1, 1200 - bar}));
    EXPECT_EQ(f.Size, (image::Point{400, 300 - bar}));
    EXPECT_EQ(red[0].clip, (image::Rectangle{{0, bar}, {10, bar + 10}}));
    // The title's glyphs and the four paints of the icons of minimise, maximise and close.
    EXPECT_GE(Filled(kDefaultPalette.ContrastFg).size(), 5u);
  }
}

// DecorationColors given at creation and changed later colour the background, the title and the
// icons.
TEST_F(TitleBarWindowTest, DecorationColorsColourTheBar) {
  app::Window w;
  Record(w);
  const image::NRGBA bg1{10, 20, 30, 255}, fg1{200, 210, 220, 255};
  const image::NRGBA bg2{40, 50, 60, 255}, fg2{230, 240, 250, 255};
  w.Option({app::DecorationColors(bg1, fg1)});
  w.Event();
  Draw(w);
  auto check = [&](image::NRGBA bg, image::NRGBA fg) {
    ASSERT_EQ(Filled(bg).size(), 1u);
    EXPECT_EQ(Filled(bg)[0].clip.Min, (image::Point{0, 0}));
    // The title's glyphs and the four paints of the three icons, in the bar.
    std::vector<Shape> fgs = Filled(fg);
    int icons = 0, glyphs = 0;
    for (const Shape& s : fgs) {
      EXPECT_LE(s.clip.Max.Y, Filled(bg)[0].clip.Max.Y);
      (s.clip.Min.X >= 400 - 3 * 80 ? icons : glyphs)++;
    }
    EXPECT_EQ(icons, 4);
    EXPECT_GE(glyphs, 1);
    EXPECT_TRUE(Filled(kDefaultPalette.ContrastBg).empty());
  };
  check(bg1, fg1);
  w.Option({app::DecorationColors(bg2, fg2)});
  Draw(w);
  check(bg2, fg2);
  EXPECT_TRUE(Filled(bg1).empty());
}

// Clicks on the bar's buttons through the window's router: maximise configures Maximized and,
// once the platform reports it, the button shows restore; close ends the window.
TEST_F(TitleBarWindowTest, ButtonsMaximiseRestoreAndClose) {
  app::Window w;
  Record(w);
  w.Event();
  Draw(w);
  p_->TakeConfigures();
  const float y = 40;  // 2 pixels per dp: the buttons are 80 pixels square
  auto click = [&](float x) {
    p_->Post(io::event::Event(io::pointer::Event{.Kind = io::pointer::Kind::kPress,
                                                 .Buttons = io::pointer::Buttons::kPrimary,
                                                 .Position = {x, y}}));
    p_->Post(io::event::Event(io::pointer::Event{.Kind = io::pointer::Kind::kRelease, .Position = {x, y}}));
  };
  auto restore_shown = [&] {
    int strokes = 0;
    for (const Shape& s : Filled(kDefaultPalette.ContrastFg))
      if (s.clip.Min.X >= 240 && s.clip.Max.X <= 320 && s.lines.size() == 4) ++strokes;
    return strokes == 2;
  };
  EXPECT_FALSE(restore_shown());
  click(280);
  Draw(w);
  std::vector<std::vector<app::Option>> confs = p_->TakeConfigures();
  ASSERT_FALSE(confs.empty());
  EXPECT_EQ(std::get<app::ModeOption>(confs.back()[0]).Mode, app::WindowMode::kMaximized);
  Draw(w);
  EXPECT_TRUE(restore_shown());
  click(280);
  Draw(w);
  confs = p_->TakeConfigures();
  ASSERT_FALSE(confs.empty());
  EXPECT_EQ(std::get<app::ModeOption>(confs.back()[0]).Mode, app::WindowMode::kWindowed);
  Draw(w);
  EXPECT_FALSE(restore_shown());
  p_->TakeLog();
  click(360);
  Draw(w);
  Strings log = p_->TakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "Perform ActionClose"), log.end()) << fmt::format("{}", fmt::join(log, "; "));
  for (;;) {
    app::Event e = w.Event();
    if (auto* d = std::get_if<app::DestroyEvent>(&e)) {
      EXPECT_FALSE(d->Err.has_value());
      break;
    }
  }
}

// A click that comes in the same dispatch as a frame, after it, reaches the bar: the window reads
// the bar's input again when it hands the frame to the application, before the frame is drawn
// (the router drops what nobody read by then).
TEST_F(TitleBarWindowTest, AClickAfterAFrameInOneDispatchReachesTheBar) {
  app::Window w;
  Record(w);
  w.Event();
  Draw(w);
  p_->TakeConfigures();
  auto ev = [](io::pointer::Kind k, io::pointer::Buttons b = {}) {
    // The maximise button, at 2 pixels per dp.
    return io::event::Event(io::pointer::Event{.Kind = k, .Buttons = b, .Position = {280, 40}});
  };
  const app::DriverEvent frame = p_->Frame({400, 300});
  p_->Post([&](app::Callbacks& cb) {
    cb.ProcessEvent(frame);
    cb.ProcessEvent(ev(io::pointer::Kind::kMove));
    cb.ProcessEvent(ev(io::pointer::Kind::kPress, io::pointer::Buttons::kPrimary));
    cb.ProcessEvent(ev(io::pointer::Kind::kRelease));
  });
  // That frame alone, drawn before any other dispatch.
  for (;;) {
    app::Event e = w.Event();
    if (auto* f = std::get_if<app::FrameEvent>(&e)) {
      ops_.Reset();
      f->Frame(ops_);
      break;
    }
  }
  std::vector<std::vector<app::Option>> confs = p_->TakeConfigures();
  ASSERT_FALSE(confs.empty());
  EXPECT_EQ(std::get<app::ModeOption>(confs.back()[0]).Mode, app::WindowMode::kMaximized);
}

}  // namespace
}  // namespace teglo::material

