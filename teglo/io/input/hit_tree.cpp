// The spatial half of the pointer queue: areas, hit nodes, hit tests and the semantic tree.
#include <algorithm>
#include <functional>

#include "teglo/base/fatal.h"
#include "teglo/base/saturate.h"
#include "teglo/io/input/pointer_queue.h"

namespace teglo::io::input {

namespace {

// The root area's box; since HitBox excludes the upper edges, a point hits it only when each
// coordinate lies in [-1000000, 1000000), so (-999999, 999999) hits and (1000000, 0) misses.
constexpr image::Rectangle kRootRect{{-1000000, -1000000}, {1000000, 1000000}};

// Folds v into h and mixes in shifted copies of h, so the order in which values are folded changes
// the result.
size_t HashCombine(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

// Whether p (in the area's coordinates) lies in a box with corner (min_x, min_y) and size (w, h):
// a rectangle holds its lower edges, an ellipse inscribed in the box its outline.
inline bool HitBox(AreaKind kind, float min_x, float min_y, float w, float h, f32::Point p) {
  // Offsets from the box corner; for a rectangle (0, 0, 10, 10), the point (10, 5) gives dx = 10,
  // which is not below w, so it misses.
  float dx = p.X - min_x;
  float dy = p.Y - min_y;
  if (kind == AreaKind::kRect) return 0 <= dx && dx < w && 0 <= dy && dy < h;
  // Any kind other than the two stops the program here.
  if (kind != AreaKind::kEllipse) Fatal("invalid area kind");
  float rx = w / 2;
  float ry = h / 2;
  float x = dx - rx;
  float y = dy - ry;
  // Normalised distance from the centre: a box of 10 by 20 gives rx = 5 and ry = 10; (5, 0) gives
  // 0 + 1 = 1 and hits, while the corner (0, 0) gives 1 + 1 = 2 and misses.
  return x * x / (rx * rx) + y * y / (ry * ry) <= 1;
}

}  // namespace

// p must already be in the area's own coordinates; the integer rectangle becomes the float box
// HitBox expects.
bool AreaOp::Hit(f32::Point p) const {
  return HitBox(kind, static_cast<float>(rect.Min.X), static_cast<float>(rect.Min.Y), static_cast<float>(rect.Dx()),
                static_cast<float>(rect.Dy()), p);
}

// Only the Min and Max corners are transformed, the first floored and the second ceiled, so under
// a rotation the result need not be ordered: a quarter turn plus an offset of 100 gives {{100, 0},
// {90, 40}}.
image::Rectangle AreaNode::Bounds() const {
  f32::Point min = trans.Transform(f32::FPt(area.rect.Min));
  f32::Point max = trans.Transform(f32::FPt(area.rect.Max));
  return {{FloorToInt<int64_t>(min.X), FloorToInt<int64_t>(min.Y)},
          {CeilToInt<int64_t>(max.X), CeilToInt<int64_t>(max.Y)}};
}

// Hashes the tag, both strings, the class, the gestures and the two flags, with selected and
// disabled packed into the two low bits.
size_t PointerQueue::ContentHash::operator()(const SemanticContent& c) const {
  size_t h = c.tag.Hash();
  h = HashCombine(h, std::hash<std::string>()(c.label));
  h = HashCombine(h, std::hash<std::string>()(c.desc));
  h = HashCombine(h, static_cast<size_t>(c.class_op));
  h = HashCombine(h, static_cast<size_t>(c.gestures));
  return HashCombine(h, size_t{c.selected} << 1 | size_t{c.disabled});
}

// Area storage is kept and only the count drops to zero, so AddArea can reuse the slots and their
// strings in the next frame.
void PointerQueue::Reset() {
  num_areas_ = 0;
  hit_tree_.clear();
  cursors_resolved_ = false;
  ids_assigned_ = false;
  // An identifier survives while its content is seen in every frame that assigns identifiers.
  for (auto it = content_ids_.begin(); it != content_ids_.end();) {
    std::vector<SemanticIDEntry>& ids = it->second;
    // Walking backwards lets an erase shift only entries already visited.
    for (size_t j = ids.size(); j-- > 0;) {
      if (ids[j].used) {
        // Clearing the flag means the entry must be claimed again by AssignSemanticIDs before the
        // next Reset, or that Reset drops it.
        ids[j].used = false;
      } else {
        ids.erase(ids.begin() + static_cast<ptrdiff_t>(j));
      }
    }
    // Contents left with no identifiers leave the map; erase hands back the next iterator.
    it = ids.empty() ? content_ids_.erase(it) : std::next(it);
  }
}

size_t PointerQueue::CheckedArea(int i) const {
  // Entries of areas_ beyond num_areas_ are left over from earlier frames and count as outside.
  if (i < 0 || static_cast<size_t>(i) >= num_areas_) Fatal("area outside the hit tree");
  return static_cast<size_t>(i);
}

int PointerQueue::AddArea(const f32::Affine2D& trans, AreaOp area, int parent) {
  int idx = static_cast<int>(num_areas_);
  // areas_ and shapes_ grow together, so the same index addresses both.
  if (num_areas_ == areas_.size()) {
    areas_.emplace_back();
    shapes_.emplace_back();
  }
  // The slot may still hold an area from an earlier frame, so every field is reset below.
  AreaNode& a = areas_[num_areas_];
  // Field by field, so the kept strings keep their storage.
  a.trans = trans;
  a.area = area;
  a.cursor = pointer::Cursor::kDefault;
  a.parent = parent;
  a.first_child = a.last_child = a.sibling = -1;
  a.semantic.valid = false;
  a.semantic.id = 0;
  SemanticContent& c = a.semantic.content;
  c.tag = {};
  c.label.clear();
  c.desc.clear();
  c.class_op = semantic::ClassOp::kUnknown;
  c.gestures = {};
  c.selected = c.disabled = false;
  a.action = {};
  // Hit tests read only this compact copy: the inverse transform maps a window point into the
  // area's coordinates, and the parent index lets them walk up without touching AreaNode.
  shapes_[num_areas_] = {trans.Invert().Elems(),
                         static_cast<float>(area.rect.Min.X),
                         static_cast<float>(area.rect.Min.Y),
                         static_cast<float>(area.rect.Dx()),
                         static_cast<float>(area.rect.Dy()),
                         parent,
                         area.kind};
  ++num_areas_;
  // The child joins the end of its parent's list through last_child, so children keep recording
  // order.
  if (parent >= 0) {
    AreaNode& p = AreaAt(parent);
    if (p.first_child == -1) p.first_child = idx;
    if (p.last_child != -1) AreaAt(p.last_child).sibling = idx;
    p.last_child = idx;
  }
  // A new area changes the cursor inheritance, so the resolved cursors must be rebuilt.
  cursors_resolved_ = false;
  return idx;
}

// Acts only on an empty queue, giving area 0 an identity transform and making its hit node parent
// -1, with no tag and pass set.
void PointerQueue::EnsureRoot() {
  if (num_areas_ != 0) return;
  AddArea({}, {AreaKind::kRect, kRootRect}, -1);
  areas_[0].semantic.valid = true;
  hit_tree_.push_back({-1, 0, {}, true});
}

void PointerQueue::BeginHitTest(f32::Point pos) const {
  test_pos_ = pos;
  // The resize keeps memo_ at least as long as the areas in use.
  if (memo_.size() < num_areas_) memo_.resize(areas_.size());
  // A memo entry holds generation << 1 plus a hit bit in 32 bits, so generations stay below 2^31.
  // On reaching it, every entry is zeroed, which no generation from 1 up matches, and counting
  // restarts at 1.
  if (++test_gen_ == 1u << 31) {
    std::fill(memo_.begin(), memo_.end(), 0);
    test_gen_ = 1;
  }
}

// An area hits only if it and every ancestor contain the point. For a chain 0 ← 1 ← 2, testing 2
// checks 2, 1 and 0 and marks all three, so a later test of another child of 1 stops at 1's memo.
bool PointerQueue::HitArea(int area) const {
  auto own = [&](const HitShape& s) { return HitBox(s.kind, s.min_x, s.min_y, s.w, s.h, s.Map(test_pos_)); };
  const HitShape& first = shapes_[static_cast<size_t>(area)];
  // Most areas a test meets miss by their own shape.
  if (!own(first)) {
    // Only this area learns the miss; its ancestors may still hold the point.
    memo_[static_cast<size_t>(area)] = test_gen_ << 1;
    return false;
  }
  // Walk up until an area whose answer this test already has, testing each area's own shape on the
  // way; a miss ends the walk. Every area walked through shares the answer.
  path_.clear();
  path_.push_back(area);
  bool hit = true;
  for (int i = first.parent; i >= 0; i = shapes_[static_cast<size_t>(i)].parent) {
    uint32_t m = memo_[static_cast<size_t>(i)];
    if ((m >> 1) == test_gen_) {
      hit = (m & 1) != 0;
      break;
    }
    path_.push_back(i);
    if (!own(shapes_[static_cast<size_t>(i)])) {
      hit = false;
      break;
    }
  }
  for (int i : path_) memo_[static_cast<size_t>(i)] = test_gen_ << 1 | uint32_t{hit};
  return hit;
}

// The single pass in index order reads a parent's resolved cursor, which was written earlier
// because AddArea gives each area an index above its parent's.
void PointerQueue::ResolveCursors() const {
  if (cursors_resolved_) return;
  cursors_.resize(num_areas_);
  for (size_t i = 0; i < num_areas_; ++i) {
    const AreaNode& a = areas_[i];
    pointer::Cursor c = a.cursor;
    if (c == pointer::Cursor::kDefault && a.parent >= 0) c = cursors_[static_cast<size_t>(a.parent)];
    cursors_[i] = c;
  }
  cursors_resolved_ = true;
}

// The cursor is the nearest non-default one met on the walk so far; in the test, Hit(4, {25, 25})
// misses at area 4 itself and still reports its crosshair.
std::pair<bool, pointer::Cursor> PointerQueue::Hit(int area, f32::Point p) const {
  pointer::Cursor cursor = pointer::Cursor::kDefault;
  for (int i = area; i >= 0; i = AreaAt(i).parent) {
    const AreaNode& a = AreaAt(i);
    if (cursor == pointer::Cursor::kDefault) cursor = a.cursor;
    if (!a.area.Hit(shapes_[static_cast<size_t>(i)].Map(p))) return {false, cursor};
  }
  return {true, cursor};
}

f32::Point PointerQueue::InvTransform(int area, f32::Point p) const {
  // A negative area means window coordinates, which pass through unchanged.
  if (area < 0) return p;
  return shapes_[CheckedArea(area)].Map(p);
}

// Takes the first hit node, in test order, whose area has a non-empty action; returning false ends
// the test there.
std::optional<system::Action> PointerQueue::ActionAt(f32::Point pos) const {
  std::optional<system::Action> action;
  HitTest(pos, [&](const HitNode& n) {
    system::Action a = AreaAt(n.area).action;
    if (a == system::Action{}) return true;
    action = a;
    return false;
  });
  return action;
}

// Identifiers are assigned first, so an id of 0 can mean only an area that is not a node; such
// areas are skipped.
std::optional<SemanticID> PointerQueue::SemanticAt(f32::Point pos) {
  AssignSemanticIDs();
  std::optional<SemanticID> id;
  HitTest(pos, [&](const HitNode& n) {
    SemanticID s = AreaAt(n.area).semantic.id;
    if (s == 0) return true;
    id = s;
    return false;
  });
  return id;
}

// Runs at most once between Resets. Each valid area, in index order, claims the first unclaimed
// identifier of equal content, so two "twin" areas keep their ids in area order. Otherwise it
// takes a new one from last_id_, which only grows, so a number is never handed out twice.
void PointerQueue::AssignSemanticIDs() {
  if (ids_assigned_) return;
  ids_assigned_ = true;
  for (size_t i = 0; i < num_areas_; ++i) {
    AreaNode::Semantic& s = areas_[i].semantic;
    if (!s.valid) continue;
    std::vector<SemanticIDEntry>& ids = content_ids_[s.content];
    auto free = std::find_if(ids.begin(), ids.end(), [](const SemanticIDEntry& e) { return !e.used; });
    if (free != ids.end()) {
      free->used = true;
      s.id = free->id;
    } else {
      ids.push_back({++last_id_, true});
      s.id = last_id_;
    }
  }
}

void PointerQueue::AppendSemantics(std::vector<SemanticNode>& nodes) {
  nodes.clear();
  EnsureRoot();
  AssignSemanticIDs();
  AppendChildren(nodes, 0);
  // Nothing to link when no node was made.
  if (nodes.empty()) return;
  // The first node gets parent identifier 0.
  AppendArea(nodes, 0, 0);
}

// Walks a sibling chain. An area without an identifier is transparent: its children are lifted to
// this level, as with the check box under the hover area.
void PointerQueue::AppendChildren(std::vector<SemanticNode>& nodes, int area) const {
  for (int i = area; i >= 0; i = AreaAt(i).sibling) {
    const AreaNode& a = AreaAt(i);
    if (a.semantic.id == 0) {
      AppendChildren(nodes, a.first_child);
      continue;
    }
    const SemanticContent& c = a.semantic.content;
    SemanticNode& n = nodes.emplace_back();
    n.ID = a.semantic.id;
    n.Desc.Class = c.class_op;
    n.Desc.Description = c.desc;
    n.Desc.Label = c.label;
    n.Desc.Selected = c.selected;
    n.Desc.Disabled = c.disabled;
    n.Desc.Gestures = c.gestures;
    n.Desc.Bounds = a.Bounds();
    n.area_idx = i;
  }
}

// The children of one node form the contiguous run [start, end), and each child's own descendants
// are appended after it.
void PointerQueue::AppendArea(std::vector<SemanticNode>& nodes, SemanticID parent, size_t node) const {
  const AreaNode& a = AreaAt(nodes[node].area_idx);
  size_t start = nodes.size();
  AppendChildren(nodes, a.first_child);
  size_t end = nodes.size();
  for (size_t k = start; k < end; ++k) AppendArea(nodes, a.semantic.id, k);
  // Written by index after the recursion, because appending may reallocate nodes and invalidate
  // any reference.
  nodes[node].ParentID = parent;
  nodes[node].Children = {start, end};
}

// Intersects r with the bounds of every ancestor but not of the area itself; in the test, area 4
// with (0, 0, 300, 300) gives (20, 20, 40, 40).
image::Rectangle PointerQueue::ClipFor(int area, image::Rectangle r) const {
  for (int i = AreaAt(area).parent; i >= 0; i = AreaAt(i).parent) r = r.Intersect(AreaAt(i).Bounds());
  return r;
}

void PointerQueue::MarkGestures(const HandlerTable& handlers) {
  for (const HandlerTable::Entry& e : handlers) {
    int area = e.handler.pointer.area_plus_one - 1;
    // Skips handlers with no area, where area_plus_one is 0, and areas not recorded this frame.
    if (area < 0 || static_cast<size_t>(area) >= num_areas_) continue;
    AreaNode::Semantic& s = AreaAt(area).semantic;
    pointer::Kind kinds = e.handler.filter.pointer.kinds;
    if (Any(kinds, pointer::Kind::kPress | pointer::Kind::kRelease)) s.content.gestures |= SemanticGestures::kClick;
    if (Any(kinds, pointer::Kind::kScroll)) s.content.gestures |= SemanticGestures::kScroll;
    // Replaces any validity set by semantic ops: a handled area is a node only if its handlers
    // gave it a gesture, so the labelled hover area drops out. Gestures accumulate, so a later
    // gesture-free handler keeps the flag.
    s.valid = s.content.gestures != SemanticGestures{};
  }
  // The root stays a node whatever its handlers take, so the semantic tree always starts with it.
  if (num_areas_ != 0) areas_[0].semantic.valid = true;
}

// The collector.

void PointerCollector::Reset(PointerQueue& q) {
  q_ = &q;
  q.Reset();
  t_ = {};
  node_plus_one_ = 0;
  pass_ = 0;
  node_stack_.clear();
  // With no current node, the root area gets parent -1, and its hit node gets parent -1 too;
  // node_stack_ records -1 for it.
  PushArea(AreaKind::kRect, kRootRect);
  q.areas_[0].semantic.valid = true;
}

void PointerCollector::Clip(const op::ClipOp& c) {
  // Every shape other than an ellipse becomes a rectangle area.
  PushArea(c.shape == op::Shape::kEllipse ? AreaKind::kEllipse : AreaKind::kRect, c.Bounds);
}

void PointerCollector::PushArea(AreaKind kind, image::Rectangle rect) {
  // The new area is a child of the current area under the current transform; the current node is
  // saved for PopArea before the new area node replaces it.
  int idx = q_->AddArea(t_, {kind, rect}, CurrentArea());
  node_stack_.push_back(node_plus_one_ - 1);
  AddNode(idx, {}, true);
}

void PointerCollector::PopArea() {
  if (node_stack_.empty()) {
    // A pop past a load: the root stays current.
    node_plus_one_ = q_->hit_tree_.empty() ? 0 : 1;
    return;
  }
  node_plus_one_ = node_stack_.back() + 1;
  node_stack_.pop_back();
}

void PointerCollector::ResetState() {
  t_ = {};
  pass_ = 0;
  node_stack_.clear();
  // Node 0 is the root's node, made first by Reset.
  node_plus_one_ = q_->hit_tree_.empty() ? 0 : 1;
}

int PointerCollector::AddNode(int area, event::Tag tag, bool pass) {
  // The new node's parent is the current node, and the new node then becomes current, so handlers
  // of one area chain and a later handler reaches earlier ones.
  q_->hit_tree_.push_back({node_plus_one_ - 1, area, tag, pass});
  node_plus_one_ = static_cast<int>(q_->hit_tree_.size());
  return node_plus_one_ - 1;
}

void PointerCollector::InputOp(event::Tag tag, PointerHandler& h) {
  // The last handler recorded in an area sets its tag.
  Current().semantic.content.tag = tag;
  int area = CurrentArea();
  AddNode(area, tag, pass_ > 0);
  // Stored plus one so that 0 means no area; a second recording of the same handler overwrites it.
  h.area_plus_one = area + 1;
}

void PointerCollector::SetCursor(pointer::Cursor c) {
  Current().cursor = c;
  q_->cursors_resolved_ = false;
}

// Each semantic op marks the area valid, though MarkGestures may later clear that flag for handled
// areas.
void PointerCollector::SemanticLabel(std::string_view label) {
  AreaNode& a = Current();
  a.semantic.content.label.assign(label);
  a.semantic.valid = true;
}

void PointerCollector::SemanticDescription(std::string_view desc) {
  AreaNode& a = Current();
  a.semantic.content.desc.assign(desc);
  a.semantic.valid = true;
}

void PointerCollector::SemanticClass(semantic::ClassOp c) {
  AreaNode& a = Current();
  a.semantic.content.class_op = c;
  a.semantic.valid = true;
}

void PointerCollector::SemanticSelected(bool selected) {
  AreaNode& a = Current();
  a.semantic.content.selected = selected;
  a.semantic.valid = true;
}

void PointerCollector::SemanticEnabled(bool enabled) {
  AreaNode& a = Current();
  a.semantic.content.disabled = !enabled;
  a.semantic.valid = true;
}

// Unlike the semantic ops, this leaves semantic validity unchanged.
void PointerCollector::ActionInputOp(system::Action a) { Current().action = a; }

bool PointerCollector::Apply(const op::EncodedOp& e) {
  // The first byte names the op; cursor, class, flag and action values come from the second byte,
  // and strings from the first reference.
  switch (static_cast<op::OpType>(e.data[0])) {
    case op::OpType::kClip:
      Clip(op::ClipOp::Decode(e.data));
      return true;
    case op::OpType::kPopClip:
      PopArea();
      return true;
    case op::OpType::kPass:
      Pass();
      return true;
    case op::OpType::kPopPass:
      PopPass();
      return true;
    case op::OpType::kCursor:
      SetCursor(static_cast<pointer::Cursor>(e.data[1]));
      return true;
    case op::OpType::kSemanticLabel:
      SemanticLabel(*std::get<const std::string*>(e.refs[0]));
      return true;
    case op::OpType::kSemanticDesc:
      SemanticDescription(*std::get<const std::string*>(e.refs[0]));
      return true;
    case op::OpType::kSemanticClass:
      SemanticClass(static_cast<semantic::ClassOp>(e.data[1]));
      return true;
    case op::OpType::kSemanticSelected:
      SemanticSelected(e.data[1] != 0);
      return true;
    case op::OpType::kSemanticEnabled:
      SemanticEnabled(e.data[1] != 0);
      return true;
    case op::OpType::kActionInput:
      ActionInputOp(static_cast<system::Action>(e.data[1]));
      return true;
    default:
      // Any other op type is left unapplied.
      return false;
  }
}

int PointerCollector::CurrentArea() const {
  // Gives -1 before Reset binds a queue, or with no current node.
  if (q_ == nullptr || node_plus_one_ == 0) return -1;
  return q_->hit_tree_[static_cast<size_t>(node_plus_one_ - 1)].area;
}

image::Rectangle PointerCollector::CurrentAreaBounds() const {
  int area = CurrentArea();
  if (area < 0) Fatal("no root area");
  return q_->AreaAt(area).Bounds();
}

// Stops with "no root area" when there is no current area.
AreaNode& PointerCollector::Current() {
  int area = CurrentArea();
  if (area < 0) Fatal("no root area");
  return q_->AreaAt(area);
}

}  // namespace teglo::io::input
