// The pointer hit tree: frames recorded with the real clip, transform and input writers, collected
// and asked where handlers lie, which cursor and window action apply, and what the semantic tree
// says.
#include <gtest/gtest.h>

#include <numbers>
#include <string>
#include <vector>

#include "teglo/io/event.h"
#include "teglo/io/input/pointer_queue.h"
#include "teglo/io/input/test_fixture.h"
#include "teglo/io/pointer.h"
#include "teglo/io/semantic.h"
#include "teglo/io/system.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "testing/counting_alloc.h"

namespace teglo::io::input {
namespace {

using image::Rect;
using op::clip::Ellipse;
using pointer::Kind;
using testing::Area;
using testing::Window;

// The handlers the hit test visits at p, topmost first.
std::string HandlersAt(const Window& w, f32::Point p) {
  std::string s;
  w.queue.HitTest(p, [&](const HitNode& n) {
    if (!n.tag.IsNull()) s += w.NameOf(n.tag);
    return true;
  });
  return s;
}

TEST(HitTreeTest, RectangleAndEllipseEdges) {
  Window w;
  w.Frame([](op::Ops& o, Window&) {
    op::clip::Rect{Rect(0, 0, 10, 10)}.Push(o).Pop();
    Ellipse{Rect(0, 0, 10, 20)}.Push(o).Pop();
  });
  ASSERT_EQ(w.queue.Areas().size(), 3u);
  EXPECT_EQ(w.queue.Areas()[1].area.kind, AreaKind::kRect);
  EXPECT_EQ(w.queue.Areas()[2].area.kind, AreaKind::kEllipse);
  struct Row {
    int area;
    f32::Point p;
    bool hit;
  };
  const Row rows[] = {
      {1, {0, 0}, true},   {1, {9.99f, 9.99f}, true}, {1, {10, 5}, false}, {1, {5, 10}, false},
      {1, {-0.01f, 5}, false}, {2, {5, 10}, true},   {2, {5, 0}, true},   {2, {0, 10}, true},
      {2, {0, 0}, false},  {2, {1, 1}, false},         {2, {5, 20.01f}, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(w.queue.Hit(r.area, r.p).first, r.hit) << r.area << " " << r.p.String();
  }
  // The root covers the plane far beyond any window.
  EXPECT_TRUE(w.queue.Hit(0, {-999999, 999999}).first);
  EXPECT_FALSE(w.queue.Hit(0, {1000000, 0}).first);
}

TEST(HitTreeTest, RotatedAreaAndItsBounds) {
  Window w;
  w.Frame([](op::Ops& o, Window& w) {
    // A quarter turn about the origin, then moved right by 100: (x, y) -> (100 - y, x).
    op::TransformStack t =
        op::Affine(f32::AffineId().Rotate({0, 0}, std::numbers::pi_v<float> / 2).Offset({100, 0})).Push(o);
    Area(o, w, Rect(0, 0, 40, 10), 'A');
    t.Pop();
  });
  // The area covers x in (90, 100], y in [0, 40) in the window.
  EXPECT_EQ(HandlersAt(w, {95, 30}), "A");
  EXPECT_EQ(HandlersAt(w, {95, 41}), "");
  EXPECT_EQ(HandlersAt(w, {85, 5}), "");
  // Only the two corners are transformed: (0,0) -> (100,0) and (40,10) -> (90,40).
  EXPECT_EQ(w.queue.Areas()[1].Bounds(), (image::Rectangle{{100, 0}, {90, 40}}));
  // A point maps into the area's own coordinates.
  f32::Point p = w.queue.InvTransform(1, {95, 30});
  EXPECT_NEAR(p.X, 30, 1e-4);
  EXPECT_NEAR(p.Y, 5, 1e-4);
  EXPECT_EQ(w.queue.InvTransform(-1, {95, 30}), (f32::Point{95, 30}));
}

TEST(HitTreeTest, WhichHandlersAPointReaches) {
  struct Row {
    const char* what;
    std::function<void(op::Ops&, Window&)> draw;
    f32::Point p;
    std::string want;
  };
  const Row rows[] = {
      {"a later sibling covers an earlier one",
       [](op::Ops& o, Window& w) {
         Area(o, w, Rect(0, 0, 20, 20), 'A');
         Area(o, w, Rect(10, 10, 30, 30), 'B');
       },
       {15, 15}, "B"},
      {"outside the overlap the earlier one is reached",
       [](op::Ops& o, Window& w) {
         Area(o, w, Rect(0, 0, 20, 20), 'A');
         Area(o, w, Rect(10, 10, 30, 30), 'B');
       },
       {5, 5}, "A"},
      {"a later sibling in a pass scope lets the point through, later first",
       [](op::Ops& o, Window& w) {
         Area(o, w, Rect(0, 0, 20, 20), 'A');
         pointer::PassStack pass = pointer::PassOp{}.Push(o);
         Area(o, w, Rect(10, 10, 30, 30), 'B');
         pass.Pop();
       },
       {15, 15}, "BA"},
      {"the pass scope ends at its pop",
       [](op::Ops& o, Window& w) {
         Area(o, w, Rect(0, 0, 20, 20), 'A');
         pointer::PassOp{}.Push(o).Pop();
         Area(o, w, Rect(10, 10, 30, 30), 'B');
       },
       {15, 15}, "B"},
      {"an enclosing handler is reached through the nested handler's chain",
       [](op::Ops& o, Window& w) {
         op::clip::Stack outer = op::clip::Rect{Rect(0, 0, 100, 100)}.Push(o);
         event::Op(o, w.T('A'));
         Area(o, w, Rect(10, 10, 20, 20), 'B');
         outer.Pop();
       },
       {15, 15}, "BA"},
      {"an earlier sibling of the enclosing area stays covered",
       [](op::Ops& o, Window& w) {
         Area(o, w, Rect(0, 0, 100, 100), 'C');
         op::clip::Stack outer = op::clip::Rect{Rect(0, 0, 100, 100)}.Push(o);
         event::Op(o, w.T('A'));
         Area(o, w, Rect(10, 10, 20, 20), 'B');
         outer.Pop();
       },
       {15, 15}, "BA"},
      {"two handlers of one area, the later first",
       [](op::Ops& o, Window& w) {
         op::clip::Stack s = op::clip::Rect{Rect(0, 0, 10, 10)}.Push(o);
         event::Op(o, w.T('A'));
         event::Op(o, w.T('B'));
         s.Pop();
       },
       {5, 5}, "BA"},
      {"a handler recorded after its area's nested clip still sees the nested area's points",
       [](op::Ops& o, Window& w) {
         op::clip::Stack outer = op::clip::Rect{Rect(0, 0, 100, 100)}.Push(o);
         Area(o, w, Rect(10, 10, 20, 20), 'B');
         event::Op(o, w.T('A'));
         outer.Pop();
       },
       {15, 15}, "A"},
      {"a nested area is cut by its parent",
       [](op::Ops& o, Window& w) {
         op::clip::Stack outer = op::clip::Rect{Rect(0, 0, 10, 10)}.Push(o);
         Area(o, w, Rect(0, 0, 50, 50), 'B');
         outer.Pop();
       },
       {30, 30}, ""},
      {"an ellipse's corner belongs to what lies beneath",
       [](op::Ops& o, Window& w) {
         Area(o, w, Rect(0, 0, 20, 20), 'A');
         op::clip::Stack s = Ellipse{Rect(0, 0, 20, 20)}.Push(o);
         event::Op(o, w.T('B'));
         s.Pop();
       },
       {1, 1}, "A"},
      {"a handler under a transform set after its clip keeps the clip's coordinates",
       [](op::Ops& o, Window& w) {
         op::clip::Stack s = op::clip::Rect{Rect(0, 0, 10, 10)}.Push(o);
         op::TransformStack t = op::Offset({50, 50}).Push(o);
         event::Op(o, w.T('A'));
         t.Pop();
         s.Pop();
       },
       {5, 5}, "A"},
  };
  for (const Row& r : rows) {
    Window w;
    w.Frame(r.draw);
    EXPECT_EQ(HandlersAt(w, r.p), r.want) << r.what;
  }
}

TEST(HitTreeTest, CursorActionAndClip) {
  Window w;
  w.Frame([](op::Ops& o, Window& w) {
    op::clip::Stack outer = op::clip::Rect{Rect(0, 0, 100, 100)}.Push(o);
    pointer::Add(o, pointer::Cursor::kText);
    system::ActionInputOp{system::Action::kMove}.Add(o);
    {
      // Sets no cursor: the enclosing one shows.
      op::clip::Stack s = op::clip::Rect{Rect(0, 0, 10, 10)}.Push(o);
      event::Op(o, w.T('A'));
      s.Pop();
    }
    {
      op::clip::Stack s = op::clip::Rect{Rect(20, 20, 40, 40)}.Push(o);
      event::Op(o, w.T('B'));
      pointer::Add(o, pointer::Cursor::kPointer);
      system::ActionInputOp{system::Action::kClose}.Add(o);
      op::clip::Stack inner = op::clip::Rect{Rect(30, 30, 200, 200)}.Push(o);
      pointer::Add(o, pointer::Cursor::kCrosshair);
      inner.Pop();
      s.Pop();
    }
    outer.Pop();
  });
  struct Row {
    f32::Point p;
    pointer::Cursor cursor;
    std::optional<system::Action> action;
  };
  const Row rows[] = {
      {{5, 5}, pointer::Cursor::kText, system::Action::kMove},
      {{50, 50}, pointer::Cursor::kText, system::Action::kMove},
      {{25, 25}, pointer::Cursor::kPointer, system::Action::kClose},
      {{35, 35}, pointer::Cursor::kCrosshair, system::Action::kClose},
      {{150, 5}, pointer::Cursor::kDefault, std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(w.queue.HitTest(r.p, [](const HitNode&) { return true; }), r.cursor) << r.p.String();
    EXPECT_EQ(w.queue.ActionAt(r.p), r.action) << r.p.String();
  }
  // The hit test reports the cursor and stops where asked.
  int visited = 0;
  w.queue.HitTest({25, 25}, [&](const HitNode&) { return ++visited < 2; });
  EXPECT_EQ(visited, 2);
  // Areas: 0 root, 1 outer, 2 A's, 3 B's, 4 inner.
  EXPECT_EQ(w.queue.Hit(4, {35, 35}), std::make_pair(true, pointer::Cursor::kCrosshair));
  EXPECT_EQ(w.queue.Hit(4, {25, 25}), std::make_pair(false, pointer::Cursor::kCrosshair));
  EXPECT_EQ(w.queue.Hit(2, {5, 5}), std::make_pair(true, pointer::Cursor::kText));

  // The visible part of an area: cut by its ancestors, not by itself.
  EXPECT_EQ(w.queue.ClipFor(2, Rect(50, 50, 200, 200)), Rect(50, 50, 100, 100));
  EXPECT_EQ(w.queue.ClipFor(4, Rect(0, 0, 300, 300)), Rect(20, 20, 40, 40));
  EXPECT_EQ(w.queue.ClipFor(0, Rect(0, 0, 300, 300)), Rect(0, 0, 300, 300));
}

TEST(HitTreeTest, CollectorStateAndHandlerAreas) {
  Window w;
  PointerCollector& c = w.collector;
  w.Frame([&](op::Ops& o, Window& w) {
    op::TransformStack t = op::Offset({10, 20}).Push(o);
    Area(o, w, Rect(0, 0, 5, 5), 'A');
    Area(o, w, Rect(0, 0, 5, 5), 'A');  // recorded twice: the later area wins
    t.Pop();
  });
  EXPECT_EQ(w.handlers.Find(w.T('A'))->pointer.area_plus_one, 3);
  // Both recordings are in the hit list.
  EXPECT_EQ(HandlersAt(w, {12, 22}), "A");
  size_t handler_nodes = 0;
  for (const HitNode& n : w.queue.HitTree()) handler_nodes += !n.tag.IsNull();
  EXPECT_EQ(handler_nodes, 2u);
  // The area's handler sees the point in the area's coordinates.
  EXPECT_EQ(w.queue.InvTransform(2, {12, 22}), (f32::Point{2, 2}));

  // The collector's own view while collecting.
  PointerQueue q;
  c.Reset(q);
  EXPECT_EQ(c.CurrentArea(), 0);
  EXPECT_EQ(c.CurrentAreaBounds(), Rect(-1000000, -1000000, 1000000, 1000000));
  c.SetTrans(f32::AffineId().Offset({1, 1}));
  c.PushArea(AreaKind::kRect, Rect(0, 0, 4, 4));
  EXPECT_EQ(c.CurrentArea(), 1);
  EXPECT_EQ(c.CurrentAreaBounds(), Rect(1, 1, 5, 5));
  c.Pass();
  EXPECT_EQ(c.PassDepth(), 1);
  c.ResetState();
  EXPECT_EQ(c.PassDepth(), 0);
  EXPECT_EQ(c.CurrentArea(), 0);
  EXPECT_EQ(c.Trans(), f32::AffineId());
  // A pop past the load leaves the root current.
  c.PopArea();
  EXPECT_EQ(c.CurrentArea(), 0);
}

// The semantic tree of a settings-like window.
void SemanticWindow(op::Ops& o, Window& w, std::string_view save_label) {
  op::clip::Stack panel = op::clip::Rect{Rect(0, 0, 200, 100)}.Push(o);  // transparent
  {
    op::clip::Stack s = op::clip::Rect{Rect(10, 10, 60, 30)}.Push(o);
    event::Op(o, w.T('A'));
    semantic::LabelOp{save_label}.Add(o);
    semantic::Add(o, semantic::ClassOp::kButton);
    s.Pop();
  }
  {
    op::clip::Stack list = op::clip::Rect{Rect(0, 40, 200, 100)}.Push(o);
    event::Op(o, w.T('B'));  // a scrolling list
    {
      op::clip::Stack row = op::clip::Rect{Rect(0, 40, 200, 60)}.Push(o);
      semantic::LabelOp{"Dark theme"}.Add(o);
      semantic::Add(o, semantic::ClassOp::kSwitch);
      semantic::SelectedOp{true}.Add(o);
      semantic::EnabledOp{false}.Add(o);
      semantic::DescriptionOp{"Follows the desktop"}.Add(o);
      row.Pop();
    }
    {
      // A hover area: a label but only Enter, Leave and Move, so no node.
      op::clip::Stack hover = op::clip::Rect{Rect(0, 60, 200, 80)}.Push(o);
      event::Op(o, w.T('C'));
      semantic::LabelOp{"Tooltip host"}.Add(o);
      {
        op::clip::Stack inner = op::clip::Rect{Rect(0, 60, 20, 80)}.Push(o);
        semantic::Add(o, semantic::ClassOp::kCheckBox);
        inner.Pop();
      }
      hover.Pop();
    }
    list.Pop();
  }
  panel.Pop();
}

TEST(HitTreeTest, SemanticTree) {
  Window w;
  w.Filter('A', Kind::kPress | Kind::kRelease);
  w.Filter('B', Kind::kScroll);
  w.Filter('C', Kind::kEnter | Kind::kLeave | Kind::kMove);
  w.Frame([](op::Ops& o, Window& w) { SemanticWindow(o, w, "Save"); });
  std::vector<SemanticNode> nodes;
  w.queue.AppendSemantics(nodes);
  // The root; its children: the button and the list (the panel is transparent); the list's
  // children: the switch row and the check box lifted out of the hover area.
  ASSERT_EQ(nodes.size(), 5u);
  struct Want {
    int area;
    SemanticNode::Run children;
    size_t parent;  // index of the parent node, or -1 for the root
    std::string label;
    semantic::ClassOp cls;
    SemanticGestures gestures;
  };
  const Want want[] = {
      {0, {1, 3}, size_t(-1), "", semantic::ClassOp::kUnknown, {}},
      {2, {3, 3}, 0, "Save", semantic::ClassOp::kButton, SemanticGestures::kClick},
      {3, {3, 5}, 0, "", semantic::ClassOp::kUnknown, SemanticGestures::kScroll},
      {4, {5, 5}, 2, "Dark theme", semantic::ClassOp::kSwitch, {}},
      {6, {5, 5}, 2, "", semantic::ClassOp::kCheckBox, {}},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    const SemanticNode& n = nodes[i];
    EXPECT_EQ(n.area_idx, want[i].area) << i;
    EXPECT_EQ(n.Children, want[i].children) << i;
    EXPECT_EQ(n.ParentID, want[i].parent == size_t(-1) ? 0 : nodes[want[i].parent].ID) << i;
    EXPECT_EQ(n.Desc.Label, want[i].label) << i;
    EXPECT_EQ(n.Desc.Class, want[i].cls) << i;
    EXPECT_EQ(n.Desc.Gestures, want[i].gestures) << i;
    EXPECT_NE(n.ID, 0u) << i;
  }
  EXPECT_EQ(nodes[3].Desc.Description, "Follows the desktop");
  EXPECT_TRUE(nodes[3].Desc.Selected);
  EXPECT_TRUE(nodes[3].Desc.Disabled);
  EXPECT_EQ(nodes[1].Desc.Bounds, Rect(10, 10, 60, 30));
  EXPECT_EQ(w.queue.SemanticAt({15, 15}), nodes[1].ID);
  EXPECT_EQ(w.queue.SemanticAt({5, 65}), nodes[4].ID);
  // The hover area is no node: the list's identifier answers there.
  EXPECT_EQ(w.queue.SemanticAt({100, 65}), nodes[2].ID);
  EXPECT_EQ(w.queue.SemanticAt({150, 5}), nodes[0].ID);
}

TEST(HitTreeTest, RootStaysASemanticNode) {
  // A handler taking only hovering, recorded in the root itself.
  Window w;
  w.Filter('A', Kind::kMove);
  w.Frame([](op::Ops& o, Window& w) {
    event::Op(o, w.T('A'));
    op::clip::Stack s = op::clip::Rect{Rect(0, 0, 10, 10)}.Push(o);
    semantic::LabelOp{"x"}.Add(o);
    s.Pop();
  });
  std::vector<SemanticNode> nodes;
  w.queue.AppendSemantics(nodes);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].area_idx, 0);
  EXPECT_EQ(nodes[0].Children, (SemanticNode::Run{1, 2}));
  EXPECT_EQ(nodes[1].ParentID, nodes[0].ID);

  // Before any frame the root is made on demand.
  PointerQueue fresh;
  fresh.AppendSemantics(nodes);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].ID, 1u);
}

TEST(HitTreeTest, IdentifiersKeptAcrossFramesAndRecycled) {
  Window w;
  w.Filter('A', Kind::kPress);
  w.Filter('B', Kind::kScroll);
  auto ids = [&](std::string_view save_label) {
    w.Frame([&](op::Ops& o, Window& w) {
      SemanticWindow(o, w, save_label);
      // Two areas of equal content keep their identifiers in area order.
      for (int i = 0; i < 2; ++i) {
        op::clip::Stack s = op::clip::Rect{Rect(0, 0, 1, 1)}.Push(o);
        semantic::LabelOp{"twin"}.Add(o);
        s.Pop();
      }
    });
    std::vector<SemanticNode> nodes;
    w.queue.AppendSemantics(nodes);
    std::vector<SemanticID> v;
    for (const SemanticNode& n : nodes) v.push_back(n.ID);
    return v;
  };
  std::vector<SemanticID> f1 = ids("Save");
  ASSERT_EQ(f1.size(), 7u);
  std::vector<SemanticID> f2 = ids("Save");
  EXPECT_EQ(f2, f1);
  // The button's label changes: it alone gets a new identifier, never one handed out before.
  std::vector<SemanticID> f3 = ids("Save as");
  EXPECT_EQ(f3.size(), f1.size());
  for (size_t i = 0; i < f1.size(); ++i) {
    if (i == 1) {
      EXPECT_GT(f3[i], *std::max_element(f1.begin(), f1.end()));
    } else {
      EXPECT_EQ(f3[i], f1[i]) << i;
    }
  }
  // Back to the old label: its identifier was dropped at the reset after the frame that did not
  // use it, so a fresh one comes.
  std::vector<SemanticID> f4 = ids("Save");
  EXPECT_GT(f4[1], f3[1]);
  EXPECT_EQ(f4[2], f1[2]);
}

TEST(HitTreeTest, SteadyFrameAllocatesNothing) {
  Window w;
  w.Filter('A', Kind::kPress);
  w.Filter('B', Kind::kScroll);
  auto frame = [&] {
    w.Frame([](op::Ops& o, Window& w) {
      SemanticWindow(o, w, "a label longer than the short-string buffer");
    });
    w.queue.HitTest({15, 15}, [](const HitNode&) { return true; });
    return w.queue.SemanticAt({15, 65});
  };
  frame();
  frame();
  zorvik::testing::AllocCounter count;
  std::optional<SemanticID> id = frame();
  EXPECT_EQ(count.Allocations(), 0u);
  EXPECT_TRUE(id.has_value());
}

TEST(HitTreeTest, MisuseStops) {
  struct Row {
    const char* what;
    std::function<void()> misuse;
    const char* message;
  };
  const Row rows[] = {
      {"bounds with no current area", [] { PointerCollector().CurrentAreaBounds(); }, "no root area"},
      {"a cursor with no current area", [] { PointerCollector().SetCursor(pointer::Cursor::kText); },
       "no root area"},
      {"an area of no kind", [] { AreaOp{static_cast<AreaKind>(2), Rect(0, 0, 1, 1)}.Hit({0, 0}); },
       "invalid area kind"},
      {"a null tag as a handler", [] { HandlerTable().Insert(event::Tag()); }, "internal error: nil tag"},
      {"the clip of an area not in the tree", [] { PointerQueue().ClipFor(3, Rect(0, 0, 1, 1)); },
       "area outside the hit tree"},
      {"a point mapped into an area not in the tree", [] { PointerQueue().InvTransform(0, {1, 1}); },
       "area outside the hit tree"},
      {"a hit in an area not in the tree", [] { PointerQueue().Hit(2, {1, 1}); }, "area outside the hit tree"},
  };
  for (const Row& r : rows) EXPECT_DEATH(r.misuse(), std::string("^") + r.message + "\n") << r.what;
}

}  // namespace
}  // namespace teglo::io::input
