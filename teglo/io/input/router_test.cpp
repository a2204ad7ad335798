// The input router driven through the frame harness: frames recorded with the real writers, events
// pulled by handlers during layout, commands and their deferral, focus, the window's questions,
// the clipboard queue and the data streams.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "teglo/io/event.h"
#include "teglo/io/input/router.h"
#include "teglo/io/key.h"
#include "teglo/io/pointer.h"
#include "teglo/io/semantic.h"
#include "teglo/io/system.h"
#include "teglo/io/transfer.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "testing/counting_alloc.h"
#include "testing/teglo_frame_harness.h"

namespace teglo::io::input {
namespace {

using image::Rect;
using pointer::Kind;
using teglo::testing::CountingStream;
using teglo::testing::FrameHarness;

// Handlers of the tests; a tag is the address of one.
struct Widget {
  char name;
};

class Widgets {
 public:
  static constexpr std::string_view kNames = "abcdefghijk";
  Widgets() {
    for (size_t i = 0; i < kNames.size(); ++i) w_[i].name = kNames[i];
  }
  event::Tag operator()(char n) const { return event::TagOf(&w_[kNames.find(n)]); }
  char Name(event::Tag t) const {
    for (const Widget& w : w_) {
      if (event::TagOf(&w) == t) return w.name;
    }
    return '-';
  }

 private:
  Widget w_[kNames.size()];
};

void Area(op::Ops& o, image::Rectangle r, event::Tag t) {
  op::clip::Stack s = op::clip::Rect{r}.Push(o);
  event::Op(o, t);
  s.Pop();
}

std::string Describe(const event::Event& e) {
  if (const auto* p = std::get_if<pointer::Event>(&e)) {
    return fmt::format("{} {}", pointer::String(p->Kind), p->Position.String());
  }
  if (const auto* k = std::get_if<key::Event>(&e)) return fmt::format("key {} {}", k->Name, key::String(k->State));
  if (const auto* f = std::get_if<key::FocusEvent>(&e)) return fmt::format("focus {}", f->Focus);
  if (const auto* s = std::get_if<key::SnippetEvent>(&e)) return fmt::format("snippet {}..{}", s->Start, s->End);
  if (const auto* d = std::get_if<transfer::DataEvent>(&e)) return fmt::format("data {}", d->Type);
  if (std::holds_alternative<key::EditEvent>(e)) return "edit";
  return "other";
}

// Every event the filters give now, described.
std::vector<std::string> Drain(Source src, std::vector<event::Filter> filters) {
  std::vector<std::string> got;
  while (std::optional<event::Event> e = src.Event(std::span<const event::Filter>(filters))) got.push_back(Describe(*e));
  return got;
}

using Strings = std::vector<std::string>;

// The worked example: a key press and a pointer press wait in two changes; the button's fetch of
// its press collapses them, and the editor then takes the key press against the latest state.
TEST(RouterTest, ChangeListExample) {
  Widgets w;
  FrameHarness h;
  const auto editor_filters = [&] {
    return std::vector<event::Filter>{key::FocusFilter{w('e')}, key::Filter{.Focus = w('e'), .Name = "A"}};
  };
  auto record = [&](op::Ops& o, Source src) {
    Area(o, Rect(0, 0, 100, 20), w('e'));
    Area(o, Rect(0, 30, 100, 50), w('b'));
    Drain(src, editor_filters());
    Drain(src, {pointer::Filter{w('b'), Kind::kPress | Kind::kRelease}});
  };
  h.Frame(record);
  // The editor asks for its focus events in this period and finds nothing: the focus command
  // would make it miss one, so it waits for the frame.
  EXPECT_EQ(Drain(h.router().Source(), editor_filters()), Strings{});
  h.router().Source().Execute(key::FocusCmd{w('e')});
  EXPECT_TRUE(h.router().Deferring());
  h.Frame(record);
  EXPECT_EQ(h.TakeLog(), Strings{"keyboard: Close"});
  Source src = h.router().Source();
  EXPECT_TRUE(src.Focused(w('e')));
  EXPECT_EQ(Drain(src, editor_filters()), Strings{"focus true"});
  EXPECT_EQ(h.router().NumChanges(), 1u);

  h.KeyPress("A");
  h.MousePress({5, 35});
  EXPECT_EQ(h.router().NumChanges(), 3u);
  EXPECT_EQ(h.TakeLog(), (Strings{"wakeup: at once", "wakeup: at once"}));
  EXPECT_EQ(Drain(src, {pointer::Filter{w('b'), Kind::kPress | Kind::kRelease}}), Strings{"Press (5,35)"});
  EXPECT_EQ(h.router().NumChanges(), 1u);
  EXPECT_EQ(Drain(src, editor_filters()), Strings{"key A Press"});
  auto [at, wake] = h.router().WakeupTime();
  EXPECT_FALSE(wake);
}

TEST(RouterTest, HandlerLifetimeAndResetEvents) {
  Widgets w;
  FrameHarness h;
  Strings got;
  bool draw_a = true;
  bool ask_b = true;
  auto record = [&](op::Ops& o, Source src) {
    if (draw_a) Area(o, Rect(0, 0, 10, 10), w('a'));
    if (ask_b) {
      for (std::string& s : Drain(src, {key::FocusFilter{w('b')}, pointer::Filter{w('b'), Kind::kCancel}})) {
        got.push_back("b " + s);
      }
      for (std::string& s : Drain(src, {pointer::Filter{w('c'), Kind::kPress}})) got.push_back("c " + s);
    }
  };
  h.Frame(record);
  // Each reset event once: b's focus reset first (filter order), then its pointer reset; c's
  // filter lacks Cancel, so it gets none.
  EXPECT_EQ(got, (Strings{"b focus false", "b Cancel (0,0)"}));
  EXPECT_TRUE(h.router().Handlers().Find(w('c'))->pointer.setup);
  got.clear();
  h.Frame(record);
  EXPECT_EQ(got, Strings{});
  // a is only drawn, b and c only ask: all survive.
  EXPECT_EQ(h.router().Handlers().Size(), 3u);
  // Nobody names b and c in a period: they are gone at the next frame.
  ask_b = false;
  h.Frame(record);
  h.Frame(record);
  EXPECT_EQ(h.router().Handlers().Size(), 1u);
  EXPECT_EQ(h.router().Handlers().Find(w('b')), nullptr);
  draw_a = false;
  h.Frame(record);
  EXPECT_EQ(h.router().Handlers().Size(), 0u);
  // Re-created: the reset events come again.
  ask_b = true;
  h.Frame(record);
  EXPECT_EQ(got, (Strings{"b focus false", "b Cancel (0,0)"}));
}

TEST(RouterTest, KeyEventsAndTheSystemFlag) {
  Widgets w;
  FrameHarness h;
  auto any_key = std::vector<event::Filter>{key::Filter{}};
  auto tab = std::vector<event::Filter>{key::Filter{.Name = "Tab"}};
  h.Frame([&](op::Ops&, Source src) {
    Drain(src, any_key);
    Drain(src, {key::Filter{.Name = "X"}});
  });
  // No filter matches Q with Ctrl held (the empty-name filter allows no modifier): no change.
  h.KeyPress("Q", key::Modifiers::kCtrl);
  EXPECT_EQ(h.router().NumChanges(), 1u);
  EXPECT_EQ(h.TakeLog(), Strings{});
  Source src = h.router().Source();
  EXPECT_EQ(Drain(src, {key::Filter{.Required = key::Modifiers::kCtrl, .Name = "Q"}}), Strings{});
  // A system Tab: the empty-name filter does not catch it, so the window moves the focus.
  h.Tab();
  EXPECT_EQ(h.router().NumChanges(), 1u);
  EXPECT_EQ(h.TakeLog(), Strings{"window: focus forward"});
  // Plain, the same press is caught.
  h.KeyPress("Tab");
  EXPECT_EQ(Drain(src, any_key), Strings{"key Tab Press"});
  h.TakeLog();
  // A filter naming Tab catches the system press, and the window leaves it to the handler.
  h.Frame([&](op::Ops&, Source s) { Drain(s, tab); });
  h.Tab();
  EXPECT_EQ(h.TakeLog(), Strings{"wakeup: at once"});
  EXPECT_EQ(Drain(src, tab), Strings{"key Tab Press"});
}

TEST(RouterTest, KeyFilterMatching) {
  Widgets w;
  struct Row {
    const char* what;
    key::Filter f;
    key::Event e;
    bool system;
    bool want;
  };
  using M = key::Modifiers;
  const key::Filter undo{.Required = M::kCtrl, .Optional = M::kShift, .Name = "Z"};
  const Row rows[] = {
      {"Ctrl+Z", undo, {"Z", M::kCtrl}, false, true},
      {"Ctrl+Shift+Z", undo, {"Z", M::kCtrl | M::kShift}, false, true},
      {"Z alone", undo, {"Z", {}}, false, false},
      {"Ctrl+Alt+Z", undo, {"Z", M::kCtrl | M::kAlt}, false, false},
      {"Ctrl+Y", undo, {"Y", M::kCtrl}, false, false},
      {"a release too", undo, {"Z", M::kCtrl, key::State::kRelease}, false, true},
      {"system, named", undo, {"Z", M::kCtrl}, true, true},
      {"empty name, any key", key::Filter{}, {"Q", {}}, false, true},
      {"empty name, system key", key::Filter{}, {"Q", {}}, true, false},
      {"empty name, system key without a name", key::Filter{}, {"", {}}, true, true},
      {"empty name, a modifier not allowed", key::Filter{}, {"Q", M::kShift}, false, false},
      {"for the focus", key::Filter{.Focus = w('a'), .Name = "Q"}, {"Q", {}}, false, true},
      {"for another handler", key::Filter{.Focus = w('b'), .Name = "Q"}, {"Q", {}}, false, false},
  };
  for (const Row& r : rows) EXPECT_EQ(KeyFilterMatch(r.f, w('a'), r.e, r.system), r.want) << r.what;
  EXPECT_TRUE(KeyFilterMatches({key::Filter{.Name = "Y"}, undo}, w('a'), {"Z", M::kCtrl}, false));
  EXPECT_FALSE(KeyFilterMatches({}, w('a'), {"Z", M::kCtrl}, false));
  EXPECT_FALSE(KeyFilterMatch(key::Filter{.Name = "Q"}, event::Tag(), {"Q", {}}, false) == false);
}

// A later change fetched first collapses the earlier ones into the frame state; the events of the
// skipped changes stay.
TEST(RouterTest, CollapseKeepsSkippedEvents) {
  Widgets w;
  FrameHarness h;
  auto record = [&](op::Ops& o, Source src) {
    Area(o, Rect(0, 0, 10, 10), w('a'));
    Area(o, Rect(20, 0, 30, 10), w('b'));
    Drain(src, {pointer::Filter{w('a'), Kind::kPress | Kind::kRelease}});
    Drain(src, {pointer::Filter{w('b'), Kind::kPress | Kind::kRelease}});
  };
  h.Frame(record);
  h.MousePress({5, 5});
  h.MouseRelease({5, 5});
  h.MousePress({25, 5});
  EXPECT_EQ(h.router().NumChanges(), 4u);
  Source src = h.router().Source();
  EXPECT_EQ(Drain(src, {pointer::Filter{w('b'), Kind::kPress}}), Strings{"Press (25,5)"});
  EXPECT_EQ(h.router().NumChanges(), 1u);
  EXPECT_EQ(Drain(src, {pointer::Filter{w('a'), Kind::kPress | Kind::kRelease}}),
            (Strings{"Press (5,5)", "Release (5,5)"}));
}

TEST(RouterTest, SnippetWidening) {
  Widgets w;
  FrameHarness h;
  auto record = [&](op::Ops& o, Source src) {
    Area(o, Rect(0, 0, 10, 10), w('e'));
    Drain(src, {key::FocusFilter{w('e')}});
  };
  h.Frame(record);
  h.router().Source().Execute(key::FocusCmd{w('e')});
  h.Frame(record);
  h.router().Source().Execute(key::SnippetCmd{w('e'), {{10, 20}, "0123456789"}});
  struct Row {
    key::SnippetEvent in;
    std::string want;
  };
  const Row rows[] = {
      {{15, 30}, "snippet 10..30"},  // overlaps: widened
      {{5, 12}, "snippet 5..20"},
      {{30, 40}, "snippet 30..40"},  // apart: as asked
      {{20, 25}, "snippet 20..25"},  // touching the end only
      {{5, 10}, "snippet 5..20"},    // its end at the stored start
      {{20, 15}, "snippet 10..20"},  // reversed, inside
  };
  Source src = h.router().Source();
  for (const Row& r : rows) {
    h.Queue(r.in);
    EXPECT_EQ(Drain(src, {key::FocusFilter{w('e')}}), Strings{r.want}) << r.in.Start << ".." << r.in.End;
  }
}

// Three buttons in a row, a field below them, and two more rows: the reading order and every move.
TEST(RouterTest, FocusMoves) {
  Widgets w;
  FrameHarness h;
  // a b c in row 0; d (a wide field) in row 1; e starts above c's bottom, but its middle lies
  // below it: row 2 with f; g alone in row 3.
  auto record = [&](op::Ops& o, Source src) {
    Area(o, Rect(100, 0, 140, 20), w('b'));
    Area(o, Rect(0, 0, 40, 20), w('a'));
    Area(o, Rect(200, 2, 240, 22), w('c'));
    Area(o, Rect(0, 30, 300, 50), w('d'));
    Area(o, Rect(150, 48, 190, 70), w('f'));
    Area(o, Rect(10, 49, 50, 69), w('e'));
    Area(o, Rect(0, 80, 40, 100), w('g'));
    for (char c : std::string("abcdefg")) Drain(src, {key::FocusFilter{w(c)}});
  };
  h.Frame(record);
  h.Frame(record);
  using D = key::FocusDirection;
  // A move, and the focus events it gave, in order.
  auto move = [&](D d) {
    h.router().MoveFocus(d);
    std::vector<event::Filter> all;
    for (char c : std::string("abcdefg")) all.push_back(key::FocusFilter{w(c)});
    Strings got = Drain(h.router().Source(), all);
    h.Frame(record);
    return got;
  };
  auto focus = [&] {
    for (char c : std::string("abcdefg")) {
      if (h.router().Source().Focused(w(c))) return c;
    }
    return '-';
  };
  struct Row {
    D d;
    char want;
  };
  // From no focus, right focuses the first of the top row.
  EXPECT_EQ(move(D::kRight), Strings{"focus true"});
  const Row rows[] = {
      {D::kRight, 'b'}, {D::kRight, 'c'}, {D::kRight, 'c'},  // the end of the row
      {D::kDown, 'd'},  {D::kDown, 'f'},                     // d's centre (150) is nearest f's (170)
      {D::kLeft, 'e'},  {D::kLeft, 'e'},  {D::kUp, 'd'},    {D::kDown, 'f'},
      {D::kDown, 'g'},  {D::kDown, 'g'},  {D::kUp, 'e'},    // g's centre (20) nearest e's (30)
      {D::kUp, 'd'},    {D::kUp, 'b'},                       // from 150: b's 120 beats c's 220
      // Sequentially in recording order: b a c d f e g.
      {D::kForward, 'a'},   {D::kForward, 'c'}, {D::kBackward, 'a'},
  };
  for (const Row& r : rows) {
    move(r.d);
    EXPECT_EQ(focus(), r.want) << static_cast<int>(r.d);
  }
  // Forward from the last of the order wraps to the first, backward back; the old holder hears
  // first.
  h.router().Source().Execute(key::FocusCmd{w('g')});
  h.Frame(record);
  EXPECT_EQ(move(D::kForward), (Strings{"focus false", "focus true"}));
  EXPECT_EQ(focus(), 'b');
  EXPECT_EQ(move(D::kBackward), (Strings{"focus false", "focus true"}));
  EXPECT_EQ(focus(), 'g');
  // Clearing the focus, then backward focuses the last of the order.
  h.router().Source().Execute(key::FocusCmd{});
  h.Frame(record);
  EXPECT_EQ(focus(), '-');
  move(D::kBackward);
  EXPECT_EQ(focus(), 'g');
}

TEST(RouterTest, FocusWithOneOrNoHandler) {
  Widgets w;
  FrameHarness h;
  bool with_a = true;
  auto record = [&](op::Ops& o, Source src) {
    if (!with_a) return;
    Area(o, Rect(0, 0, 40, 20), w('a'));
    Drain(src, {key::FocusFilter{w('a')}});
  };
  h.Frame(record);
  h.Frame(record);
  h.router().MoveFocus(key::FocusDirection::kForward);
  h.Frame(record);
  EXPECT_TRUE(h.router().Source().Focused(w('a')));
  EXPECT_EQ(h.router().NumChanges(), 1u);
  for (key::FocusDirection d : {key::FocusDirection::kForward, key::FocusDirection::kBackward,
                                key::FocusDirection::kDown, key::FocusDirection::kLeft}) {
    h.router().MoveFocus(d);
    auto [at, pending] = h.router().WakeupTime();
    EXPECT_FALSE(pending) << static_cast<int>(d);
    EXPECT_TRUE(h.router().Source().Focused(w('a')));
  }
  // The focused handler vanishes: the focus clears without a focus event, the keyboard closes.
  h.TakeLog();
  with_a = false;
  h.Frame(record);
  EXPECT_FALSE(h.router().Source().Focused(w('a')));
  EXPECT_EQ(h.TakeLog(), Strings{"keyboard: Close"});
  EXPECT_EQ(h.router().NumChanges(), 1u);
  auto [at, pending] = h.router().WakeupTime();
  EXPECT_FALSE(pending);
  // With no focusable handler nothing moves.
  h.router().MoveFocus(key::FocusDirection::kForward);
  EXPECT_FALSE(h.router().WakeupTime().second);
}

TEST(RouterTest, SoftKeyboardHintAndEditorState) {
  Widgets w;
  FrameHarness h;
  auto record = [&](op::Ops& o, Source src) {
    op::TransformStack t = op::Offset({10, 20}).Push(o);
    Area(o, Rect(0, 0, 100, 20), w('a'));
    key::InputHintOp{w('a'), key::InputHint::kEmail}.Add(o);
    t.Pop();
    Area(o, Rect(0, 40, 100, 60), w('b'));
    Drain(src, {key::FocusFilter{w('a')}});
    Drain(src, {key::FocusFilter{w('b')}});
  };
  h.Frame(record);
  Source src = h.router().Source();
  // With no focus: a close request, reported once; selection and snippet change nothing.
  src.Execute(key::SoftKeyboardCmd{false});
  src.Execute(key::SelectionCmd{w('a'), {1, 2}, {}});
  h.Frame(record);
  EXPECT_EQ(h.TakeLog(), Strings{"keyboard: Close"});
  h.Frame(record);
  EXPECT_EQ(h.TakeLog(), Strings{});
  // Open, then focus a: the open request stays; the hint is reported once.
  src.Execute(key::SoftKeyboardCmd{true});
  src.Execute(key::FocusCmd{w('a')});
  h.Frame(record);
  EXPECT_EQ(h.TakeLog(), (Strings{"keyboard: Open", "hint: 3", "editor: selection [0,0) caret (0,0) snippet [0,0) "
                                                                  "\"\" at [[1 0 10] [0 1 20]]"}));
  h.Frame(record);
  EXPECT_EQ(h.TakeLog(), Strings{});
  // The editor's selection and snippet, only from the focus.
  src.Execute(key::SelectionCmd{w('a'), {3, 5}, {{7, 8}, 9, 2}});
  src.Execute(key::SnippetCmd{w('a'), {{0, 5}, "hello"}});
  src.Execute(key::SnippetCmd{w('b'), {{0, 3}, "bye"}});
  h.Frame(record);
  EXPECT_EQ(h.TakeLog(), Strings{"editor: selection [3,5) caret (7,8) snippet [0,5) \"hello\" at [[1 0 10] [0 1 20]]"});
  // Moving the focus with Keep pending closes the keyboard and clears the content.
  src.Execute(key::FocusCmd{w('b')});
  h.Frame(record);
  EXPECT_EQ(h.TakeLog(), (Strings{"keyboard: Close", "hint: 0",
                                  "editor: selection [0,0) caret (0,0) snippet [0,0) \"\" at [[1 0 0] [0 1 0]]"}));
}

// A focus command to a tag with no place in the frame: until the next frame the window's focus
// operations act as with no focus.
TEST(RouterTest, StaleFocus) {
  Widgets w;
  FrameHarness h;
  auto record = [&](op::Ops& o, Source src) {
    Area(o, Rect(0, 0, 100, 20), w('a'));
    Drain(src, {key::FocusFilter{w('a')}, pointer::Filter{w('a'), Kind::kPress | Kind::kScroll}});
  };
  h.Frame(record);
  h.Frame(record);
  Source src = h.router().Source();
  src.Execute(key::FocusCmd{w('k')});  // k is in no frame
  EXPECT_FALSE(h.router().Deferring());
  h.router().ClickFocus();
  h.router().ScrollFocus({0, 10});
  h.router().RevealFocus({{0, 0}, {10, 10}});
  EXPECT_EQ(h.router().NumChanges(), 1u);
  EXPECT_EQ(Drain(src, {pointer::Filter{w('a'), Kind::kPress | Kind::kScroll}}), Strings{});
  // MoveFocus starts as from no focus.
  h.router().MoveFocus(key::FocusDirection::kForward);
  EXPECT_EQ(Drain(src, {key::FocusFilter{w('a')}}), Strings{"focus true"});
  h.Frame(record);
  EXPECT_TRUE(src.Focused(w('a')));
}

TEST(RouterTest, WindowOperations) {
  Widgets w;
  FrameHarness h;
  auto record = [&](op::Ops& o, Source src) {
    // A title bar that moves the window, a scrolled panel with a clickable field.
    op::clip::Stack bar = op::clip::Rect{Rect(0, 0, 200, 20)}.Push(o);
    system::ActionInputOp{system::Action::kMove}.Add(o);
    pointer::Add(o, pointer::Cursor::kGrab);
    bar.Pop();
    op::clip::Stack panel = op::clip::Rect{Rect(0, 20, 200, 100)}.Push(o);
    event::Op(o, w('p'));
    Area(o, Rect(10, 120, 21, 131), w('a'));
    panel.Pop();
    Drain(src, {pointer::Filter{w('p'), Kind::kScroll, {}, {-1000, 1000}}});
    Drain(src, {key::FocusFilter{w('a')}, pointer::Filter{w('a'), Kind::kPress | Kind::kRelease}});
  };
  h.Frame(record);
  h.router().Source().Execute(key::FocusCmd{w('a')});
  h.Frame(record);
  EXPECT_EQ(h.router().ActionAt({50, 10}), system::Action::kMove);
  EXPECT_EQ(h.router().ActionAt({50, 50}), std::nullopt);
  h.MouseMove({50, 10});
  h.Frame(record);
  EXPECT_EQ(h.router().Cursor(), pointer::Cursor::kGrab);
  // Clicking the focus: press and release at the centre of its bounds.
  Source src = h.router().Source();
  h.router().ClickFocus();
  EXPECT_EQ(Drain(src, {pointer::Filter{w('a'), Kind::kPress | Kind::kRelease}}),
            (Strings{"Press (15,125)", "Release (15,125)"}));
  // Revealing it in the panel's viewport: it lies 31 pixels below, so the panel scrolls by 31.
  h.router().RevealFocus({{0, 0}, {200, 600}});
  EXPECT_EQ(Drain(src, {pointer::Filter{w('p'), Kind::kScroll, {}, {-1000, 1000}}}), Strings{"Scroll (0,0)"});
  h.router().ScrollFocus({0, -7});
  std::optional<event::Event> e = src.Event(pointer::Filter{w('p'), Kind::kScroll, {}, {-1000, 1000}});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(std::get<pointer::Event>(*e).Scroll, (f32::Point{0, -7}));
  // The semantic tree: the root, then the panel (it scrolls) and the field (it clicks).
  std::vector<SemanticNode> nodes;
  h.router().AppendSemantics(nodes);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].Children, (SemanticNode::Run{1, 2}));
  EXPECT_EQ(nodes[1].Desc.Gestures, SemanticGestures::kScroll);
  EXPECT_EQ(nodes[2].ParentID, nodes[1].ID);
  EXPECT_EQ(h.router().SemanticAt({50, 50}), nodes[1].ID);
}

TEST(RouterTest, RevealFocusDistances) {
  Widgets w;
  struct Row {
    int64_t min_x, max_x;
    int64_t want;
  };
  const Row rows[] = {{120, 150, 50}, {-30, -10, -30}, {-20, 150, 0}, {10, 90, 0}};
  for (const Row& r : rows) {
    FrameHarness h;
    auto record = [&](op::Ops& o, Source src) {
      op::clip::Stack s = op::clip::Rect{Rect(-1000, 0, 1000, 100)}.Push(o);
      event::Op(o, w('p'));
      Area(o, Rect(static_cast<int>(r.min_x), 10, static_cast<int>(r.max_x), 20), w('a'));
      s.Pop();
      Drain(src, {pointer::Filter{w('p'), Kind::kScroll, {-1000, 1000}, {-1000, 1000}}});
      Drain(src, {key::FocusFilter{w('a')}});
    };
    h.Frame(record);
    h.router().Source().Execute(key::FocusCmd{w('a')});
    h.Frame(record);
    h.router().RevealFocus({{0, 0}, {100, 100}});
    Strings got = Drain(h.router().Source(), {pointer::Filter{w('p'), Kind::kScroll, {-1000, 1000}, {-1000, 1000}}});
    if (r.want == 0) {
      EXPECT_EQ(got, Strings{}) << r.min_x;
    } else {
      EXPECT_EQ(got.size(), 1u) << r.min_x;
    }
    h.router().ScrollFocus({0, 0});
  }
}

TEST(RouterTest, WakeupTime) {
  FrameHarness h;
  h.Frame([](op::Ops&, Source) {});
  EXPECT_FALSE(h.router().WakeupTime().second);
  auto t1 = h.Now() + std::chrono::milliseconds(16);
  auto t2 = h.Now() + std::chrono::milliseconds(40);
  for (bool later_first : {false, true}) {
    Source src = h.router().Source();
    src.Execute(op::InvalidateCmd{later_first ? t2 : t1});
    src.Execute(op::InvalidateCmd{later_first ? t1 : t2});
    EXPECT_EQ(h.router().WakeupTime(), std::make_pair(t1, true));
    EXPECT_EQ(h.router().WakeupTime(), std::make_pair(t1, false));
  }
}

TEST(RouterTest, ClipboardQueue) {
  Widgets w;
  FrameHarness h;
  h.SetClipboard("text/plain", "pasted");
  Strings got;
  auto record = [&](op::Ops& o, Source src) {
    Area(o, Rect(0, 0, 10, 10), w('a'));
    while (std::optional<event::Event> e = src.Event(transfer::TargetFilter{w('a'), "text/plain"})) {
      std::shared_ptr<ReadCloser> s = std::get<transfer::DataEvent>(*e).Open();
      got.push_back(*ReadAll(*s));
      (void)s->Close();
    }
  };
  h.Frame(record);
  Source src = h.router().Source();
  // Two reads by one tag: one receiver, one request. The harness serves it after the frame; a's
  // next layout reads it, once.
  src.Execute(clipboard::ReadCmd{w('a')});
  src.Execute(clipboard::ReadCmd{w('a')});
  h.Frame(record);
  EXPECT_EQ(h.TakeLog(), (Strings{"clipboard read", "wakeup: at once"}));
  h.Frame(record);
  EXPECT_EQ(got, Strings{"pasted"});
  ASSERT_EQ(h.ClipboardStreams().size(), 1u);
  EXPECT_EQ(h.ClipboardStreams()[0]->closes(), 1);
  // Asked twice: true, then false.
  src.Execute(clipboard::ReadCmd{w('a')});
  EXPECT_TRUE(h.router().ClipboardRequested());
  EXPECT_FALSE(h.router().ClipboardRequested());
  // A stale request with no receiver left answers false.
  src.Execute(clipboard::ReadCmd{w('a')});
  h.Queue(transfer::DataEvent{"text/plain", [] { return std::make_shared<BytesReader>("x"); }});
  EXPECT_FALSE(h.router().ClipboardRequested());
  // Writes: a later one replaces an unread one; each is reported once.
  auto one = std::make_shared<CountingStream>("one");
  auto two = std::make_shared<CountingStream>("two");
  src.Execute(clipboard::WriteCmd{"text/plain", one});
  src.Execute(clipboard::WriteCmd{"text/html", two});
  EXPECT_EQ(one->closes(), 1);
  EXPECT_EQ(two->closes(), 1);
  std::optional<Router::ClipboardWrite> wr = h.router().WriteClipboard();
  ASSERT_TRUE(wr.has_value());
  EXPECT_EQ(wr->mime, "text/html");
  EXPECT_EQ(wr->bytes, "two");
  EXPECT_FALSE(h.router().WriteClipboard().has_value());
  // An empty write is a write; a failing one is dropped and its stream closed all the same.
  auto empty = std::make_shared<CountingStream>("");
  src.Execute(clipboard::WriteCmd{"text/plain", empty});
  auto broken = std::make_shared<CountingStream>("abcdef", 3);
  src.Execute(clipboard::WriteCmd{"text/plain", broken});
  EXPECT_EQ(broken->closes(), 1);
  wr = h.router().WriteClipboard();
  ASSERT_TRUE(wr.has_value());
  EXPECT_EQ(wr->bytes, "");
}

// A read the platform answers with nothing to paste ends the handler's wait like any answer: its
// next read asks the platform again, and a paste another handler asks for later is not handed to
// it too.
TEST(RouterTest, AReadAnsweredWithNothingEndsTheWait) {
  Widgets w;
  FrameHarness h;
  Strings got;
  auto record = [&](op::Ops& o, Source src) {
    for (char n : {'a', 'b'}) {
      Area(o, Rect(0, 0, 10, 10), w(n));
      while (std::optional<event::Event> e = src.Event(transfer::TargetFilter{w(n), "text/plain"})) {
        std::shared_ptr<ReadCloser> s = std::get<transfer::DataEvent>(*e).Open();
        Result<std::string> text = ReadAll(*s);
        (void)s->Close();
        got.push_back(fmt::format("{} {}", n, text ? *text : text.error().Text()));
      }
    }
  };
  h.Frame(record);
  Source src = h.router().Source();
  h.ClearClipboard();
  for (int i = 0; i < 2; ++i) {
    src.Execute(clipboard::ReadCmd{w('a')});
    h.Frame(record);
    h.Frame(record);
  }
  h.SetClipboard("text/plain", "pasted");
  src.Execute(clipboard::ReadCmd{w('b')});
  h.Frame(record);
  h.Frame(record);
  src.Execute(clipboard::ReadCmd{w('a')});
  h.Frame(record);
  h.Frame(record);
  EXPECT_EQ(got, (Strings{"a nothing to paste", "a nothing to paste", "b pasted", "a pasted"}));
  Strings reads;
  for (const std::string& l : h.TakeLog()) {
    if (l.starts_with("clipboard read")) reads.push_back(l);
  }
  EXPECT_EQ(reads, (Strings{"clipboard read: nothing", "clipboard read: nothing", "clipboard read",
                            "clipboard read"}));
}

// Data streams: closed exactly once on every path.
TEST(RouterTest, DataStreamsClosedOnce) {
  Widgets w;
  FrameHarness h;
  bool take = false;
  bool open_twice = false;
  std::string second_error;
  auto record = [&](op::Ops& o, Source src) {
    Area(o, Rect(0, 0, 10, 10), w('a'));
    if (!take) {
      src.Event(pointer::Filter{w('a'), Kind::kPress});
      return;
    }
    while (std::optional<event::Event> e = src.Event(transfer::TargetFilter{w('a'), "text/plain"})) {
      auto& d = std::get<transfer::DataEvent>(*e);
      std::shared_ptr<ReadCloser> s = d.Open();
      (void)ReadAll(*s);
      (void)s->Close();
      if (open_twice) {
        std::shared_ptr<ReadCloser> again = d.Open();
        ASSERT_NE(again, nullptr);
        uint8_t b[4];
        Result<size_t> r = again->Read(b);
        second_error = r ? "read" : r.error().Text();
        (void)again->Close();
      }
    }
  };
  h.Frame(record);
  Source src = h.router().Source();
  // Never opened: closed at the next frame.
  src.Execute(clipboard::ReadCmd{w('a')});
  h.Frame(record);
  ASSERT_EQ(h.ClipboardStreams().size(), 1u);
  EXPECT_EQ(h.ClipboardStreams()[0]->closes(), 0);
  h.Frame(record);
  EXPECT_EQ(h.ClipboardStreams()[0]->closes(), 1);
  // Opened by the handler: it closes it; the frame does not again. A second Open fails clearly.
  take = true;
  open_twice = true;
  src.Execute(clipboard::ReadCmd{w('a')});
  h.Frame(record);
  h.Frame(record);
  h.Frame(record);
  ASSERT_EQ(h.ClipboardStreams().size(), 2u);
  EXPECT_EQ(h.ClipboardStreams()[1]->closes(), 1);
  EXPECT_EQ(second_error, "data already taken");
}

// Drag-and-drop offers through the router: an offer nobody receives is closed when the command's
// result is applied, never in a trial.
TEST(RouterTest, OfferStreams) {
  Widgets w;
  FrameHarness h;
  bool source_asked = false;
  auto record = [&](op::Ops& o, Source src) {
    Area(o, Rect(0, 0, 10, 10), w('a'));
    Area(o, Rect(20, 0, 30, 10), w('b'));
    Drain(src, {pointer::Filter{w('a'), Kind::kPress | Kind::kRelease | Kind::kDrag},
                transfer::SourceFilter{w('a'), "text/plain"}});
    if (source_asked) Drain(src, {transfer::TargetFilter{w('b'), "text/plain"}});
  };
  h.Frame(record);
  h.Frame(record);
  Source src = h.router().Source();
  // No transfer: the offer runs at once and its stream is closed as not handed on.
  auto early = std::make_shared<CountingStream>("x");
  src.Execute(transfer::OfferCmd{w('a'), "text/plain", early});
  EXPECT_EQ(early->closes(), 1);
  // A transfer that ends with the offer; the target already found nothing of its kind, so the
  // offer is deferred: the trial closes nothing, the run at the next frame hands it on.
  source_asked = true;
  h.Frame(record);
  h.MousePress({5, 5});
  h.MouseMove({6, 5});
  h.MouseMove({25, 5});
  h.MouseRelease({25, 5});
  EXPECT_EQ(Drain(src, {transfer::TargetFilter{w('b'), "text/plain"}}), Strings{"other"});  // Initiate
  EXPECT_EQ(Drain(src, {pointer::Filter{w('a'), Kind::kPress | Kind::kRelease | Kind::kDrag},
                        transfer::SourceFilter{w('a'), "text/plain"}}).back(),
            "other");  // the request
  auto data = std::make_shared<CountingStream>("dropped");
  src.Execute(transfer::OfferCmd{w('a'), "text/plain", data});
  EXPECT_TRUE(h.router().Deferring());
  EXPECT_EQ(data->closes(), 0);
  h.Frame(record);
  EXPECT_EQ(data->closes(), 0);
  // Nobody opened the dropped data in that frame: the next frame closes it.
  source_asked = false;
  h.Frame(record);
  EXPECT_EQ(data->closes(), 1);
  // An offer deferred behind another command, with no transfer when it runs: that run closes it.
  h.Frame(record);
  EXPECT_EQ(Drain(src, {key::FocusFilter{w('b')}}), Strings{"focus false"});  // b's reset event
  src.Execute(key::FocusCmd{w('b')});
  EXPECT_TRUE(h.router().Deferring());
  auto late = std::make_shared<CountingStream>("late");
  src.Execute(transfer::OfferCmd{w('a'), "text/plain", late});
  EXPECT_EQ(late->closes(), 0);
  h.Frame(record);
  EXPECT_EQ(late->closes(), 1);
}

TEST(RouterTest, CommandDeferral) {
  Widgets w;
  FrameHarness h;
  const key::Filter any_k{.Name = "K"};
  const key::Filter a_k{.Focus = w('a'), .Name = "K"};
  // a and b can take the focus; c catches K whoever is focused, a only while focused.
  auto record = [&](op::Ops& o, Source src) {
    Area(o, Rect(0, 0, 10, 10), w('a'));
    Area(o, Rect(20, 0, 30, 10), w('b'));
    Drain(src, {key::FocusFilter{w('a')}});
    Drain(src, {key::FocusFilter{w('b')}});
    src.Event(any_k, a_k);
  };
  h.Frame(record);
  h.Frame(record);
  Source src = h.router().Source();
  // Neither holder asked in this period: the command runs at once, and the key press already
  // queued is routed again against the new focus, where a's own filter now catches it.
  h.KeyPress("K");
  ASSERT_EQ(h.router().NumChanges(), 2u);
  src.Execute(key::FocusCmd{w('a')});
  EXPECT_FALSE(h.router().Deferring());
  EXPECT_EQ(h.router().NumChanges(), 2u);
  EXPECT_EQ(Drain(src, {key::FocusFilter{w('a')}}), Strings{"focus true"});
  EXPECT_EQ(Drain(src, {a_k}), Strings{"key K Press"});
  // a has now found nothing of its focus events: focusing b would take one from it, so the
  // command waits, with everything after it.
  h.KeyPress("K");
  ASSERT_EQ(h.router().NumChanges(), 2u);
  src.Execute(key::FocusCmd{w('b')});
  EXPECT_TRUE(h.router().Deferring());
  auto soon = h.Now() + std::chrono::milliseconds(5);
  src.Execute(op::InvalidateCmd{soon});
  EXPECT_TRUE(src.Focused(w('a')));
  // Only the frame state is searched now: the key press waits.
  EXPECT_EQ(Drain(src, {a_k}), Strings{});
  EXPECT_EQ(h.router().WakeupTime(), std::make_pair(Router::Clock::time_point{}, true));
  // At the frame the focus moves first, then the key press is routed again: a no longer holds the
  // focus, so only c's filter catches it. The invalidation ran then too.
  h.Frame(record);
  EXPECT_FALSE(h.router().Deferring());
  EXPECT_TRUE(src.Focused(w('b')));
  EXPECT_EQ(Drain(src, {key::FocusFilter{w('a')}}), Strings{"focus false"});
  EXPECT_EQ(Drain(src, {key::FocusFilter{w('b')}}), Strings{"focus true"});
  EXPECT_EQ(Drain(src, {a_k}), Strings{});
  EXPECT_EQ(Drain(src, {any_k}), Strings{"key K Press"});
  EXPECT_EQ(h.router().WakeupTime(), std::make_pair(soon, true));
  // A command of no effect is accepted.
  src.Execute(pointer::GrabCmd{w('a'), 3});
  EXPECT_FALSE(h.router().Deferring());
}

// A trial of a deferred command leaves no trace.
TEST(RouterTest, TrialLeavesNoTrace) {
  Widgets w;
  FrameHarness h;
  auto record = [&](op::Ops& o, Source src) {
    Area(o, Rect(0, 0, 10, 10), w('a'));
    Drain(src, {key::FocusFilter{w('a')}, pointer::Filter{w('a'), Kind::kPress | Kind::kCancel}});
  };
  h.Frame(record);
  h.Frame(record);
  h.MousePress({5, 5});
  Source src = h.router().Source();
  EXPECT_EQ(Drain(src, {key::FocusFilter{w('a')}}), Strings{});
  ASSERT_EQ(h.router().NumChanges(), 2u);
  src.Execute(key::FocusCmd{w('a')});
  EXPECT_TRUE(h.router().Deferring());
  EXPECT_EQ(h.router().NumChanges(), 2u);
  EXPECT_FALSE(src.Focused(w('a')));
  EXPECT_EQ(h.router().EditorState(), EditorState{});
  // While deferring, only the frame state is searched: the press waits for the frame.
  EXPECT_EQ(Drain(src, {pointer::Filter{w('a'), Kind::kPress | Kind::kCancel}}), Strings{});
  h.Frame(record);
  EXPECT_TRUE(src.Focused(w('a')));
}

// A steady frame allocates nothing once warm: the same list, the same Event calls.
TEST(RouterTest, SteadyFrameAllocatesNothing) {
  Widgets w;
  Router r;
  op::Ops ops;
  const event::Filter filters[] = {
      pointer::Filter{w('a'), Kind::kPress | Kind::kRelease | Kind::kEnter | Kind::kLeave, {}, {-5, 5}},
      key::FocusFilter{w('a')},
      key::Filter{.Focus = w('a'), .Name = "A"},
      transfer::TargetFilter{w('a'), "text/plain"},
  };
  const event::Filter other[] = {key::FocusFilter{w('b')}, pointer::Filter{w('b'), Kind::kScroll}};
  auto frame = [&] {
    ops.Reset();
    Area(ops, Rect(0, 0, 10, 10), w('a'));
    key::InputHintOp{w('a'), key::InputHint::kText}.Add(ops);
    semantic::LabelOp{"field"}.Add(ops);
    Area(ops, Rect(0, 20, 10, 30), w('b'));
    r.Frame(ops);
    Source src = r.Source();
    while (src.Event(std::span<const event::Filter>(filters))) {
    }
    while (src.Event(std::span<const event::Filter>(other))) {
    }
    (void)r.TextInputState();
    (void)r.TextInputHint();
    (void)r.WakeupTime();
  };
  for (int i = 0; i < 4; ++i) frame();
  zorvik::testing::AllocCounter count;
  for (int i = 0; i < 8; ++i) frame();
  EXPECT_EQ(count.Allocations(), 0u);
}

TEST(RouterTest, MisuseStops) {
  EXPECT_DEATH(String(static_cast<TextInputState>(3)), "^unexpected value\n");
  EXPECT_DEATH(
      {
        Router r;
        r.Queue(transfer::InitiateEvent{});
      },
      "^unknown event type\n");
  EXPECT_DEATH(
      {
        Router r;
        op::Ops o;
        event::Op(o, event::Tag());
        r.Frame(o);
      },
      "^internal error: nil tag\n");
}

}  // namespace
}  // namespace teglo::io::input
