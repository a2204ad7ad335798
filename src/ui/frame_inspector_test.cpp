// The frame inspector read against what it must agree with: a hand-made list whose window-space
// answers are known, the message window (one text, centred in its inset, nothing to click), and
// the main window, whose input areas must take the clicks the real router hands them and whose
// cursors must be the ones the router shows.
#include "testing/teglo_frame_inspector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/ui/config_window.h"
#include "src/ui/message_window.h"
#include "src/ui/theme.h"
#include "teglo/io/event.h"
#include "teglo/io/pointer.h"
#include "teglo/io/semantic.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"
#include "teglo/widget/label.h"
#include "teglo/widget/widget_testing.h"
#include "testing/manual_clock.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui {
namespace {

namespace op = teglo::op;
namespace io = teglo::io;
using teglo::f32::Point;
using teglo::image::NRGBA;
using teglo::image::Rectangle;
using teglo::testing::Centre;
using teglo::testing::Inspect;
using teglo::testing::InspectedFrame;

bool Inside(Rectangle inner, Rectangle outer) { return outer.Intersect(inner) == inner && !inner.Empty(); }

// A list with a known answer: an area under an offset, the same recorded text called at two
// places, a scaled clip, and a paint under two clips.
TEST(FrameInspectorTest, PutsWhatTransformsMacrosAndCallsRecordedInWindowPixels) {
  constexpr NRGBA kRed{200, 0, 0, 255}, kInk{10, 20, 30, 255};
  int button = 0, scaled = 0;
  op::Ops ops;
  {
    op::TransformStack t = op::Offset({100, 50}).Push(ops);
    op::clip::Stack s = op::clip::Rect{{{0, 0}, {40, 20}}}.Push(ops);
    io::event::Op(ops, io::event::TagOf(&button));
    io::pointer::Add(ops, io::pointer::Cursor::kPointer);
    io::semantic::Add(ops, io::semantic::ClassOp::kButton);
    op::paint::Fill(ops, kRed);
    s.Pop();
    t.Pop();
  }
  teglo::text::Shaper shaper = teglo::widgettest::BuiltinShaper();
  op::MacroOp m = op::Record(ops);
  teglo::widget::Label{}.Layout(teglo::widgettest::Ctx(ops, {300, 100}), shaper, {}, teglo::unit::Sp(20), "Hello",
                                teglo::widgettest::Material(ops, kInk));
  const op::CallOp hello = m.Stop();
  for (teglo::image::Point at : {teglo::image::Point{10, 200}, teglo::image::Point{210, 300}}) {
    op::TransformStack t = op::Offset(at).Push(ops);
    hello.Add(ops);
    t.Pop();
  }
  {
    op::TransformStack t =
        op::Affine(teglo::f32::AffineId().Scale({}, {2, 2}).Offset({5, 5})).Push(ops);
    op::clip::Stack s = op::clip::Rect{{{10, 10}, {20, 20}}}.Push(ops);
    io::event::Op(ops, io::event::TagOf(&scaled));
    s.Pop();
    t.Pop();
  }
  {
    op::clip::Stack a = op::clip::Rect{{{0, 400}, {100, 500}}}.Push(ops);
    op::clip::Stack b = op::clip::Rect{{{50, 450}, {300, 600}}}.Push(ops);
    op::paint::Fill(ops, kInk);
    b.Pop();
    a.Pop();
  }

  const InspectedFrame f = Inspect(ops, {800, 600});
  ASSERT_EQ(f.areas.size(), 2u);
  EXPECT_EQ(f.areas[0].bounds, (Rectangle{{100, 50}, {140, 70}}));
  EXPECT_EQ(f.areas[0].cursor, io::pointer::Cursor::kPointer);
  EXPECT_EQ(f.areas[0].semantic_class, io::semantic::ClassOp::kButton);
  EXPECT_EQ(f.areas[1].bounds, (Rectangle{{25, 25}, {45, 45}}));
  EXPECT_EQ(f.AreaOf(io::event::TagOf(&scaled)), &f.areas[1]);

  // Where the pointer lands: inside, on the lower edges (held) and on the upper ones (not).
  struct Probe {
    Point at;
    const int* handler;
    io::pointer::Cursor cursor;
  };
  for (const Probe& p : {Probe{{120, 60}, &button, io::pointer::Cursor::kPointer},
                         Probe{{100, 50}, &button, io::pointer::Cursor::kPointer},
                         Probe{{140, 60}, nullptr, io::pointer::Cursor::kDefault},
                         Probe{{30, 30}, &scaled, io::pointer::Cursor::kDefault},
                         Probe{{24.5f, 30}, nullptr, io::pointer::Cursor::kDefault}}) {
    SCOPED_TRACE(p.at.String());
    const teglo::testing::InspectedArea* a = f.InputAt(p.at);
    if (p.handler == nullptr) {
      EXPECT_EQ(a, nullptr);
    } else {
      ASSERT_NE(a, nullptr);
      EXPECT_TRUE(a->Takes(io::event::TagOf(p.handler)));
    }
    EXPECT_EQ(f.CursorAt(p.at), p.cursor);
  }

  // The recorded label, once per call, each where its call put it, in its material's colour.
  ASSERT_EQ(f.texts.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(f.texts[i].text, "Hello");
    EXPECT_EQ(f.texts[i].color, kInk);
  }
  const Rectangle a = f.texts[0].bounds, b = f.texts[1].bounds;
  ASSERT_FALSE(a.Empty());
  EXPECT_EQ(b, a.Add({200, 100})) << a.String() << " " << b.String();
  // 20 px glyphs from the call's origin: a few wide, about a line tall.
  EXPECT_GE(a.Min.X, 10);
  EXPECT_GE(a.Min.Y, 200);
  EXPECT_GT(a.Dx(), 40);
  EXPECT_LT(a.Dy(), 30);
  EXPECT_EQ(f.Text("Hello"), &f.texts[0]);
  EXPECT_EQ(f.TextsContaining("ell").size(), 2u);
  EXPECT_EQ(f.Text("Hell"), nullptr);

  // The fills: the red area, the glyph runs (shaped, under the text's clip), the two clips' overlap.
  std::vector<const teglo::testing::InspectedFill*> red, overlap;
  for (const auto& fill : f.fills) {
    if (fill.color == kRed) red.push_back(&fill);
    if (fill.color == kInk && !fill.shaped) overlap.push_back(&fill);
  }
  ASSERT_EQ(red.size(), 1u);
  EXPECT_EQ(red[0]->area, (Rectangle{{100, 50}, {140, 70}}));
  ASSERT_EQ(overlap.size(), 1u);
  EXPECT_EQ(overlap[0]->area, (Rectangle{{50, 450}, {100, 500}}));
  EXPECT_EQ(f.FillsAt({75, 475}).size(), 1u);
  EXPECT_TRUE(f.FillsAt({75, 420}).empty());
}

TEST(FrameInspectorTest, QuotesTextsOnOneLine) {
  EXPECT_EQ(teglo::testing::Quote("a \"b\"\\\nc"), R"("a \"b\"\\\nc")");
  InspectedFrame f;
  f.texts.push_back({.text = "Two\nlines", .bounds = {{1, 2}, {30, 40}}, .color = {0x20, 0x21, 0x24, 0xff}});
  EXPECT_EQ(f.DumpTexts(), "\"Two\\nlines\" 1,2-30,40 #202124ff\n");
}

TEST(FrameInspectorTest, TheMessageWindowShowsOneCentredTextAndTakesNoInput) {
  constexpr std::string_view kMessage =
      "Zorvik cannot listen on port 4444.\n\nAnother program is using that port. Zorvik will now close.";
  for (float px : {1.0f, 2.0f}) {
    SCOPED_TRACE(px);
    const Theme th = NewThemeMode(ThemeMode::kDark);
    const teglo::image::Point size{static_cast<int64_t>(400 * px), static_cast<int64_t>(200 * px)};
    teglo::testing::FrameHarness h;
    h.Layout(size, {px, px}, [&](teglo::layout::Context gtx) {
      return LayoutMessage(gtx, th, kMessage, th.Palette.DangerText);
    });
    const InspectedFrame f = h.Inspect();
    ASSERT_EQ(f.texts.size(), 1u) << f.DumpTexts();
    const teglo::testing::InspectedText& t = f.texts[0];
    EXPECT_EQ(t.text, kMessage);
    EXPECT_EQ(t.color, th.Palette.DangerText);
    const int64_t inset = static_cast<int64_t>(28 * px);
    EXPECT_TRUE(Inside(t.bounds, {{inset, inset}, size.Sub({inset, inset})})) << t.bounds.String();
    EXPECT_LE(std::abs(t.bounds.Min.X + t.bounds.Max.X - size.X), 4 * px) << t.bounds.String();
    EXPECT_LE(std::abs(t.bounds.Min.Y + t.bounds.Max.Y - size.Y), 8 * px) << t.bounds.String();
    // The Surface under everything, the glyphs over it; nothing takes input or sets a cursor.
    ASSERT_FALSE(f.fills.empty());
    EXPECT_EQ(f.fills[0].color, th.Palette.Surface);
    EXPECT_EQ(f.fills[0].area, (Rectangle{{0, 0}, size}));
    EXPECT_TRUE(f.areas.empty());
    EXPECT_EQ(f.InputAt(Centre(t.bounds)), nullptr);
  }
}

// The main window in the application's order, as its controller drives it.
struct MainWindow {
  MainWindow() {
    clock.SetWall(WallTime{} + std::chrono::seconds(1'760'000'000));
    state = std::make_unique<ConfigWindowState>(clock);
    data.server_name = "Studio PC";
    data.server_running = true;
  }
  void Frame() {
    ConfigData d = data;
    state->Update(d);
    h.Layout({520, 600}, {1, 1}, [&](teglo::layout::Context gtx) {
      state->AppMenu.Update(gtx);
      add_clicks += state->AddDeviceClick.Clicked(gtx) ? 1 : 0;
      add_clicks += state->DeviceList.AddClick.Clicked(gtx) ? 1 : 0;
      state->UpdateDeviceMenu(d.devices, gtx);
      state->DeviceMenu.Update(gtx);
      return ConfigWindowLayout(gtx, th, *state, d);
    });
  }
  void Click(Point p) {
    h.MouseMove(p);
    h.MousePress(p);
    h.MouseRelease(p);
    Frame();
  }

  zorvik::testing::ManualClock clock;
  teglo::testing::FrameHarness h;
  Theme th = NewThemeMode(ThemeMode::kLight);
  std::unique_ptr<ConfigWindowState> state;
  ConfigData data;
  int add_clicks = 0;
};

TEST(FrameInspectorTest, TheMainWindowsTextsAndAreasAreWhereTheRouterFindsThem) {
  MainWindow w;
  ConfigDevice pencil{.device_id = "p", .name = "iPad Pro", .connected = true};
  ConfigDevice never{.device_id = "n", .name = "Old iPad"};
  ConfigDevice seen{.device_id = "o", .name = "iPhone"};
  seen.last_seen = Timestamp::Utc(WallTime{} + std::chrono::seconds(1'760'000'000 - 3600));
  w.data.devices = {never, seen, pencil};
  w.Frame();
  const InspectedFrame f = w.h.Inspect();

  // The rows in display order: connected, then seen, then never seen.
  const auto* name = f.Text("Studio PC");
  const auto* a = f.Text("iPad Pro");
  const auto* b = f.Text("iPhone");
  const auto* c = f.Text("Old iPad");
  ASSERT_TRUE(name && a && b && c) << f.DumpTexts();
  EXPECT_LT(name->bounds.Max.Y, a->bounds.Min.Y);
  EXPECT_LT(a->bounds.Max.Y, b->bounds.Min.Y);
  EXPECT_LT(b->bounds.Max.Y, c->bounds.Min.Y);
  EXPECT_EQ(name->color, w.th.Palette.TextPrimary);

  // The add button's area is the one the router hands a click at its centre to.
  const teglo::testing::InspectedArea* add = f.AreaOf(io::event::TagOf(&w.state->AddDeviceClick));
  ASSERT_NE(add, nullptr);
  EXPECT_LT(add->bounds.Max.Y, a->bounds.Min.Y);
  EXPECT_EQ(f.InputAt(Centre(add->bounds)), add);
  w.Click(Centre(add->bounds));
  EXPECT_EQ(w.add_clicks, 1);

  // The cursor the inspector reads at each point is the one the router shows there.
  for (const Point p : {Centre(name->bounds), Centre(add->bounds), Centre(a->bounds), Point{5, 5}, Point{260, 590}}) {
    SCOPED_TRACE(p.String());
    w.h.MouseMove(p);
    w.Frame();
    EXPECT_EQ(w.h.Inspect().CursorAt(p), w.h.router().Cursor());
  }
  EXPECT_EQ(f.CursorAt(Centre(name->bounds)), io::pointer::Cursor::kText);
}

TEST(FrameInspectorTest, TheEmptyMainWindowsAddButtonTakesItsClick) {
  MainWindow w;
  w.Frame();
  const InspectedFrame f = w.h.Inspect();
  const teglo::testing::InspectedArea* add = f.AreaOf(io::event::TagOf(&w.state->DeviceList.AddClick));
  ASSERT_NE(add, nullptr) << f.DumpTexts();
  // Centred in the list area, under the header.
  EXPECT_NEAR(Centre(add->bounds).X, 260, 1);
  EXPECT_GT(add->bounds.Min.Y, f.Text("Studio PC")->bounds.Max.Y);
  // Its label lies on it.
  bool labelled = false;
  for (const auto& t : f.texts) labelled |= !t.bounds.Empty() && Inside(t.bounds, add->bounds);
  EXPECT_TRUE(labelled) << f.DumpTexts();
  w.Click(Centre(add->bounds));
  EXPECT_EQ(w.add_clicks, 1);
}

}  // namespace
}  // namespace zorvik::ui
