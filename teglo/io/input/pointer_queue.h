// The pointer side of the input router: where pointer input can go and what it does there.
//
// Spatially, a PointerCollector turns a frame's clip, pass-through, transform, input, cursor,
// semantic and window-action operations into a tree of areas and a list of hit nodes held by the
// PointerQueue. Until the next frame the queue answers which handlers lie under a window point and
// in which order (the later of two siblings covers the earlier; handlers in a pass-through scope
// let the point through; enclosing handlers see it too), which cursor to show, which window action
// a press starts, the clip-limited bounds of an area, and the semantic tree with identifiers that
// stay stable from frame to frame.
//
// In time, the queue keeps for every pointer (the mouse, each touch point, each pen) which
// handlers it is over and which it pressed on, and turns each platform pointer event into the
// events handlers receive: Enter and Leave, capture of a pressed pointer, Grabbed priority for a
// pointer one handler owns, scroll shared out from the innermost handler outward, grabs,
// re-hovering after a new frame, and drag-and-drop between handlers of the window.
//
//   input::PointerState s;
//   std::vector<input::TaggedEvent> events;
//   s = queue.Push(handlers, s, pointer_event, events);  // events in delivery order
//
// States are values: a state's pointer list never changes once returned; every step that changes
// a pointer returns a fresh list, so the router can keep earlier states in its history. Everything
// here runs on the window's event-loop task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "teglo/f32/f32.h"
#include "teglo/image/image.h"
#include "teglo/io/bits.h"
#include "teglo/io/event.h"
#include "teglo/io/input/handler.h"
#include "teglo/io/pointer.h"
#include "teglo/io/semantic.h"
#include "teglo/io/system.h"
#include "teglo/io/tag.h"
#include "teglo/io/transfer.h"
#include "teglo/op/reader.h"

namespace teglo::io::input {

// Semantic (accessibility) tree.

// Identifies a node of the semantic tree across frames; 0 is none.
using SemanticID = uint64_t;

// What a semantic node can be used for, a bit set.
enum class SemanticGestures : uint64_t {
  kClick = 1,
  kScroll = 2,
};
TEGLO_BIT_SET(SemanticGestures)

struct SemanticDesc {
  semantic::ClassOp Class = semantic::ClassOp::kUnknown;
  std::string Description{};
  std::string Label{};
  bool Selected = false;
  bool Disabled = false;
  SemanticGestures Gestures{};
  image::Rectangle Bounds{};  // in window pixels
  friend bool operator==(const SemanticDesc&, const SemanticDesc&) = default;
};

struct SemanticNode {
  SemanticID ID = 0;
  SemanticID ParentID = 0;
  // The node's direct children: the nodes [Start, End) of the same list.
  struct Run {
    size_t Start = 0;
    size_t End = 0;
    friend bool operator==(const Run&, const Run&) = default;
  } Children;
  SemanticDesc Desc{};
  int area_idx = 0;  // the area the node describes
};

// The hit tree.

enum class AreaKind : uint8_t { kRect = 0, kEllipse = 1 };

// The shape of an area in its own coordinates.
struct AreaOp {
  AreaKind kind = AreaKind::kRect;
  image::Rectangle rect{};

  // Whether p lies inside: a rectangle holds its lower edges and not its upper ones; an ellipse is
  // the one inscribed in rect, its outline included. Another kind stops with "invalid area kind".
  bool Hit(f32::Point p) const;
};

// What the semantic tree says about an area; the key under which its identifier is kept.
struct SemanticContent {
  event::Tag tag{};  // the last handler recorded in the area
  std::string label{};
  std::string desc{};
  semantic::ClassOp class_op = semantic::ClassOp::kUnknown;
  SemanticGestures gestures{};
  bool selected = false;
  bool disabled = false;
  friend bool operator==(const SemanticContent&, const SemanticContent&) = default;
};

// One clip area (or the root).
struct AreaNode {
  f32::Affine2D trans{};  // maps the area's coordinates to window coordinates
  AreaOp area{};
  pointer::Cursor cursor = pointer::Cursor::kDefault;  // kDefault: none set
  // Indices into the area list; -1 for none. Children are chained in recording order.
  int parent = -1;
  int first_child = -1;
  int last_child = -1;
  int sibling = -1;
  struct Semantic {
    bool valid = false;  // a node of the semantic tree
    SemanticID id = 0;
    SemanticContent content{};
  } semantic;
  system::Action action{};  // the window action a press starts; 0 for none

  // The area's box in window pixels from its two transformed corners (exact for translations and
  // positive scales), widened to whole pixels and saturated.
  image::Rectangle Bounds() const;
};

// One entry of the hit list: an area, or a handler recorded in an area.
struct HitNode {
  int next = -1;   // the node that was current when this one was added
  int area = 0;    // the area it belongs to
  event::Tag tag{};  // the handler; null for the node of an area itself
  bool pass = false;  // a hit on it lets the test go on to what lies beneath
};

// Pointer state.

struct PointerInfo {
  pointer::ID id = 0;
  bool pressed = false;
  // The handlers that receive the pointer's events: while it is not pressed the handlers under
  // it, topmost first; while pressed the list fixed at the press (only grabs shorten it).
  std::vector<event::Tag> handlers{};
  pointer::Event last{};  // its latest event, with the kind as delivered, in window coordinates
  std::vector<event::Tag> entered{};  // have had Enter and not yet Leave
  event::Tag data_source{};  // the source of a drag-and-drop transfer in progress; null for none
  event::Tag data_target{};  // the target that asked for the data; null until the drop
  friend bool operator==(const PointerInfo&, const PointerInfo&) = default;
};

// The pointers of a state, in order of first appearance. Never changed once made; copies share it.
class PointerList {
 public:
  PointerList() = default;

  size_t size() const { return v_ ? v_->size() : 0; }
  bool empty() const { return size() == 0; }
  const PointerInfo& operator[](size_t i) const { return (*v_)[i]; }
  const PointerInfo* begin() const { return v_ ? v_->data() : nullptr; }
  const PointerInfo* end() const { return v_ ? v_->data() + v_->size() : nullptr; }

  // By contents.
  friend bool operator==(const PointerList& a, const PointerList& b);

 private:
  friend class PointerQueue;
  explicit PointerList(std::vector<PointerInfo> v);

  std::shared_ptr<const std::vector<PointerInfo>> v_;
};

struct PointerState {
  pointer::Cursor cursor = pointer::Cursor::kDefault;  // from the latest hit test
  PointerList pointers{};
  friend bool operator==(const PointerState&, const PointerState&) = default;
};

class PointerCollector;

class PointerQueue {
 public:
  using Events = std::vector<TaggedEvent>;

  PointerQueue() = default;
  PointerQueue(const PointerQueue&) = delete;
  PointerQueue& operator=(const PointerQueue&) = delete;

  // The hit tree of the last collection.
  std::span<const AreaNode> Areas() const { return {areas_.data(), num_areas_}; }
  std::span<const HitNode> HitTree() const { return hit_tree_; }

  // Adds the root area when there is none: (-1000000, -1000000)-(1000000, 1000000), a semantic
  // node.
  void EnsureRoot();

  // Visits the hit nodes under the window point pos, topmost first, until on_node(const HitNode&)
  // returns false, and returns the cursor of the first hit. While every node hit so far lets the
  // point through, the test goes on with the node recorded before; from the first hit handler
  // recorded outside a pass-through scope on, it follows only the chain of that handler's enclosing
  // handlers and areas.
  template <class F>
  pointer::Cursor HitTest(f32::Point pos, F&& on_node) const;
  // Whether p lies inside the area and all its ancestors, and the cursor of the innermost of
  // them that sets one.
  std::pair<bool, pointer::Cursor> Hit(int area, f32::Point p) const;
  // The window point p in the area's own coordinates; p itself for -1.
  f32::Point InvTransform(int area, f32::Point p) const;
  // The window action of the topmost hit area that has one.
  std::optional<system::Action> ActionAt(f32::Point pos) const;
  // The identifier of the topmost hit area that has one (assigning identifiers first).
  std::optional<SemanticID> SemanticAt(f32::Point pos);
  // Fills nodes (emptied first, its storage reused) with the semantic tree: the root, then the
  // run of its children, then recursively each child's run of children. Areas that are not
  // semantic nodes are transparent: their semantic descendants belong to the nearest semantic
  // ancestor.
  void AppendSemantics(std::vector<SemanticNode>& nodes);
  // r intersected with the bounds of every ancestor of the area (the area itself excluded).
  image::Rectangle ClipFor(int area, image::Rectangle r) const;

  // A platform pointer event: the new state, and the handlers' events appended to out in
  // delivery order. A Cancel reaches every handler and forgets every pointer. Any kind other than
  // Cancel, Press, Release, Move and Scroll stops with "unsupported pointer event type".
  PointerState Push(const HandlerTable& handlers, const PointerState& state, const pointer::Event& e,
                    Events& out) const;
  // After a frame's collection: marks the gestures of the semantic areas, ends the transfers whose
  // source has left, and re-runs every pointer's hover against the new hit tree.
  PointerState Frame(const HandlerTable& handlers, const PointerState& state, Events& out);
  // Gives cmd.Tag the pressed pointer cmd.ID alone; the pointer's other handlers get Cancel. A
  // grab by a tag the pointer does not hold, or of a pointer not pressed, changes nothing.
  PointerState Grab(const PointerState& state, const pointer::GrabCmd& cmd, Events& out) const;
  // A synthetic event at the area (the focused area clicked or scrolled from the keyboard): to
  // the area's innermost handler that takes it, a scroll shared out among its enclosing handlers.
  void Deliver(const HandlerTable& handlers, int area, const pointer::Event& e, Events& out) const;

  struct OfferResult {
    PointerState state{};
    // The offered stream was put into a DataEvent. When false nobody holds it but the caller,
    // which must close it once the offer is final (an offer may be tried and then run again, so
    // the queue never closes it).
    bool handed_on = false;
  };
  // The source's answer to a RequestEvent: the target gets a DataEvent that opens the offered
  // stream, then the transfer ends for everybody. An offer from a tag with no transfer in
  // progress changes nothing.
  OfferResult OfferData(const HandlerTable& handlers, const PointerState& state, const transfer::OfferCmd& cmd,
                        Events& out) const;

 private:
  friend class PointerCollector;

  struct SemanticIDEntry {
    SemanticID id{};
    bool used{};
  };
  struct ContentHash {
    size_t operator()(const SemanticContent& c) const;
  };
  struct HoverResult {
    pointer::Cursor cursor{};
    bool changed{};
  };

  // Empties the tree for a new collection (keeping storage) and recycles identifiers.
  void Reset();
  // Appends an area (reusing a kept element's storage) and returns its index.
  int AddArea(const f32::Affine2D& trans, AreaOp area, int parent);
  // The area i; an index outside the tree stops with "area outside the hit tree".
  AreaNode& AreaAt(int i) { return areas_[CheckedArea(i)]; }
  const AreaNode& AreaAt(int i) const { return areas_[CheckedArea(i)]; }
  size_t CheckedArea(int i) const;

  // What a hit test needs of an area, kept apart from the areas for a compact walk: the inverse
  // of its transform, its box as floats (corner and size), its parent and its kind.
  struct HitShape {
    // The inverse transform's elements (sx, hx, ox, hy, sy, oy), as Affine2D applies them.
    std::array<float, 6> inv{};
    float min_x = 0;
    float min_y = 0;
    float w = 0;
    float h = 0;
    int parent = -1;
    AreaKind kind = AreaKind::kRect;

    // p in the area's coordinates.
    f32::Point Map(f32::Point p) const {
      return {inv[0] * p.X + inv[1] * p.Y + inv[2], inv[3] * p.X + inv[4] * p.Y + inv[5]};
    }
  };

  // Hit testing with answers kept per area for the duration of one test.
  void BeginHitTest(f32::Point pos) const;
  // Whether the test's point lies in the area and its ancestors: the answer the test already has,
  // or a walk up the ancestors.
  bool HitAreaMemo(int area) const {
    size_t a = static_cast<size_t>(area);
    uint32_t m = memo_[a];
    if ((m >> 1) == test_gen_) return (m & 1) != 0;
    // Most areas a test meets are rectangles that miss by their own shape: answered here.
    const HitShape& s = shapes_[a];
    if (s.kind == AreaKind::kRect) {
      f32::Point q = s.Map(test_pos_);
      float dx = q.X - s.min_x;
      float dy = q.Y - s.min_y;
      // Without short cuts: whether a point lies beside an area or above it is hard to predict.
      if (!((0 <= dx) & (dx < s.w) & (0 <= dy) & (dy < s.h))) {
        memo_[a] = test_gen_ << 1;
        return false;
      }
    }
    return HitArea(area);
  }
  bool HitArea(int area) const;
  void ResolveCursors() const;

  void AssignSemanticIDs();
  void AppendChildren(std::vector<SemanticNode>& nodes, int area) const;
  void AppendArea(std::vector<SemanticNode>& nodes, SemanticID parent, size_t node) const;
  void MarkGestures(const HandlerTable& handlers);

  // The steps of delivery on one pointer p, which the caller owns (a copy made for the new state).
  HoverResult EnterLeave(const HandlerTable& handlers, PointerInfo& p, const pointer::Event& e,
                         pointer::Cursor cursor, Events& out) const;
  void DeliverToPointer(const HandlerTable& handlers, const PointerInfo& p, const pointer::Event& e,
                        Events& out) const;
  // One tagged copy of e in the handler's coordinates.
  void Append(const Handler& h, event::Tag tag, pointer::Event e, Events& out) const;
  // Drag-and-drop steps.
  void DragStep(const HandlerTable& handlers, PointerInfo& p, Events& out) const;
  void DropStep(const HandlerTable& handlers, PointerInfo& p, Events& out) const;
  void CancelTransfer(const HandlerTable& handlers, PointerInfo& p, Events& out) const;

  std::vector<AreaNode> areas_;  // elements past num_areas_ are kept for their storage
  size_t num_areas_ = 0;
  std::vector<HitShape> shapes_;  // one per area
  std::vector<HitNode> hit_tree_;
  bool ids_assigned_ = false;
  SemanticID last_id_ = 0;
  std::unordered_map<SemanticContent, std::vector<SemanticIDEntry>, ContentHash> content_ids_;

  // Scratch of hit tests: per area, the number of the test that last answered for it shifted
  // left by one, or'ed with its answer; the innermost cursor per area, resolved once per
  // collection.
  mutable f32::Point test_pos_;
  mutable uint32_t test_gen_ = 0;
  mutable std::vector<uint32_t> memo_;
  mutable std::vector<int> path_;
  mutable std::vector<pointer::Cursor> cursors_;
  mutable bool cursors_resolved_ = false;
  mutable std::vector<event::Tag> hits_;
};

// Fills a PointerQueue from the operations of one frame, as the router's collection pass reads
// them. Operation lists keep clips and pass scopes balanced; the collector trusts them.
class PointerCollector {
 public:
  // Binds the collector to q and starts a collection: empties q (recycling its identifiers),
  // clears the transform, the node stack and the pass depth, and adds the root area.
  void Reset(PointerQueue& q);

  // A clip operation: an area over its bounds, an ellipse for the ellipse shape and a rectangle
  // for every other; the clip's path plays no part in hit testing.
  void Clip(const op::ClipOp& c);
  void PushArea(AreaKind kind, image::Rectangle rect);
  void PopArea();
  void Pass() { ++pass_; }
  void PopPass() { --pass_; }
  int PassDepth() const { return pass_; }
  // The transform in force from here on.
  void SetTrans(const f32::Affine2D& t) { t_ = t; }
  const f32::Affine2D& Trans() const { return t_; }
  // A load of a saved state: the root becomes current, with no pass scope.
  void ResetState();

  // The current area belongs to the handler tag (whose pointer part is h).
  void InputOp(event::Tag tag, PointerHandler& h);
  void SetCursor(pointer::Cursor c);
  void SemanticLabel(std::string_view label);
  void SemanticDescription(std::string_view desc);
  void SemanticClass(semantic::ClassOp c);
  void SemanticSelected(bool selected);
  void SemanticEnabled(bool enabled);
  void ActionInputOp(system::Action a);

  // The operations that concern the collector alone (clips and their pops, pass scopes, cursors,
  // semantic values, window actions), applied; false for any other operation.
  bool Apply(const op::EncodedOp& e);

  // The current area's index, -1 for none.
  int CurrentArea() const;
  // The current area's bounds; with no current area stops with "no root area".
  image::Rectangle CurrentAreaBounds() const;

 private:
  AreaNode& Current();
  int AddNode(int area, event::Tag tag, bool pass);

  PointerQueue* q_ = nullptr;
  f32::Affine2D t_;
  int node_plus_one_ = 0;
  int pass_ = 0;
  std::vector<int> node_stack_;
};

template <class F>
pointer::Cursor PointerQueue::HitTest(f32::Point pos, F&& on_node) const {
  BeginHitTest(pos);
  pointer::Cursor cursor = pointer::Cursor::kDefault;
  bool pass = true;
  for (int idx = static_cast<int>(hit_tree_.size()) - 1; idx >= 0;) {
    const HitNode& n = hit_tree_[static_cast<size_t>(idx)];
    if (!HitAreaMemo(n.area)) {
      --idx;
      continue;
    }
    if (cursor == pointer::Cursor::kDefault) {
      ResolveCursors();
      cursor = cursors_[static_cast<size_t>(n.area)];
    }
    pass = pass && n.pass;
    idx = pass ? idx - 1 : n.next;
    if (!on_node(n)) break;
  }
  return cursor;
}

}  // namespace teglo::io::input
