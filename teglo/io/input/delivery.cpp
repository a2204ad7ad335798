// The temporal half of the pointer queue: hovering, capture, grabs and scroll sharing.
#include <algorithm>

#include "teglo/base/fatal.h"
#include "teglo/io/input/pointer_queue.h"

namespace teglo::io::input {

namespace {

using pointer::Kind;

bool Has(const std::vector<event::Tag>& tags, event::Tag t) {
  return std::find(tags.begin(), tags.end(), t) != tags.end();
}

void Remove(std::vector<event::Tag>& tags, event::Tag t) { std::erase(tags, t); }

// A Cancel with every other field zero.
pointer::Event CancelEvent() { return {.Kind = Kind::kCancel}; }

// PointerList holds a shared const vector, so every change is made on a copy that becomes a new
// list.
std::vector<PointerInfo> Copy(const PointerList& l) { return {l.begin(), l.end()}; }

}  // namespace

// An empty list holds no vector at all, so all empty lists hold the same null pointer.
PointerList::PointerList(std::vector<PointerInfo> v)
    : v_(v.empty() ? nullptr : std::make_shared<const std::vector<PointerInfo>>(std::move(v))) {}

bool operator==(const PointerList& a, const PointerList& b) {
  // Equal when both hold the same vector (two empty lists both hold null) or their elements
  // compare equal one by one.
  return a.v_ == b.v_ || std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void PointerQueue::Append(const Handler& h, event::Tag tag, pointer::Event e, Events& out) const {
  // The handler's area is stored one above its index; the position goes through InvTransform for
  // that area before the event is queued.
  e.Position = InvTransform(h.pointer.area_plus_one - 1, e.Position);
  out.push_back({std::move(e), tag});
}

PointerQueue::HoverResult PointerQueue::EnterLeave(const HandlerTable& handlers, PointerInfo& p,
                                                   const pointer::Event& e, pointer::Cursor cursor,
                                                   Events& out) const {
  // hits_ is scratch reused across calls: it is cleared here and copied into p.handlers and
  // p.entered, so nothing keeps a reference to it.
  std::vector<event::Tag>& hits = hits_;
  hits.clear();
  bool changed = false;
  // A touch point hovers over nothing: only its press finds what lies under it.
  if (!(e.Source == pointer::Source::kTouch && !p.pressed && e.Kind != Kind::kPress)) {
    const Handler* source = p.data_source.IsNull() ? nullptr : handlers.Find(p.data_source);
    cursor = HitTest(e.Position, [&](const HitNode& n) {
      if (n.tag.IsNull()) return true;
      const Handler* h = handlers.Find(n.tag);
      // Skipping tags already taken keeps each tag once in hits, in hit-test order.
      if (h == nullptr || Has(hits, n.tag)) return true;
      // A pressed pointer stays with the handlers it pressed on, and during a drag also meets the
      // handlers that accept what the source offers.
      bool take = !p.pressed || Has(p.handlers, n.tag) ||
                  (source != nullptr && h->filter.pointer.Accepts(source->filter.pointer));
      if (take) hits.push_back(n.tag);
      return true;
    });
    // Only an unpressed pointer retargets; while pressed, p.handlers stays as set when it was
    // pressed, so drags and the release go to those handlers.
    if (!p.pressed) {
      p.handlers = hits;
      changed = true;
    }
  }
  // Leaves go out before enters, only to handlers still in the table; changed is set even when the
  // filter drops the event.
  for (event::Tag t : p.entered) {
    if (Has(hits, t)) continue;
    const Handler* h = handlers.Find(t);
    if (h == nullptr) continue;
    changed = true;
    pointer::Event leave = e;
    leave.Kind = Kind::kLeave;
    if (h->filter.pointer.Matches(leave)) Append(*h, t, leave, out);
  }
  for (event::Tag t : hits) {
    if (Has(p.entered, t)) continue;
    const Handler* h = handlers.Find(t);
    if (h == nullptr) continue;
    changed = true;
    pointer::Event enter = e;
    enter.Kind = Kind::kEnter;
    if (h->filter.pointer.Matches(enter)) Append(*h, t, enter, out);
  }
  if (p.entered != hits) p.entered = hits;
  return {cursor, changed};
}

void PointerQueue::DeliverToPointer(const HandlerTable& handlers, const PointerInfo& p, const pointer::Event& e,
                                    Events& out) const {
  pointer::Event d = e;
  // A pressed pointer with one handler marks its events as grabbed for that handler.
  if (p.pressed && p.handlers.size() == 1) d.Priority = pointer::Priority::kGrabbed;
  f32::Point remaining = e.Scroll;
  for (event::Tag t : p.handlers) {
    const Handler* h = handlers.Find(t);
    if (h == nullptr || !h->filter.pointer.Matches(d)) continue;
    // Scroll is shared down the list: if ClampScroll turns (0,30) into scrolled (0,10) and left
    // (0,20), the next handler is offered (0,20), and once nothing is left the rest get nothing.
    if (d.Kind == Kind::kScroll) {
      if (remaining == f32::Point{}) break;
      PointerFilter::Clamped c = h->filter.pointer.ClampScroll(remaining);
      d.Scroll = c.scrolled;
      remaining = c.left;
    }
    Append(*h, t, d, out);
  }
}

PointerState PointerQueue::Push(const HandlerTable& handlers, const PointerState& state, const pointer::Event& e,
                                Events& out) const {
  // Every handler in the table gets a Cancel, and every pointer is forgotten while the cursor is
  // kept.
  if (e.Kind == Kind::kCancel) {
    for (const HandlerTable::Entry& entry : handlers) out.push_back({CancelEvent(), entry.tag});
    return {state.cursor, {}};
  }
  // Works on a copy of the shared list; a pointer ID not yet known gets a fresh record appended.
  std::vector<PointerInfo> ps = Copy(state.pointers);
  auto it = std::find_if(ps.begin(), ps.end(), [&](const PointerInfo& p) { return p.id == e.PointerID; });
  if (it == ps.end()) it = ps.insert(ps.end(), PointerInfo{.id = e.PointerID});
  PointerInfo& p = *it;
  pointer::Event ev = e;
  pointer::Cursor cursor = state.cursor;
  switch (e.Kind) {
    case Kind::kPress:
      // A dropped transfer whose source has still not offered its data when the pointer is
      // pressed again gets no answer any more: it ends for everybody, so this press can start a
      // drag of its own.
      if (!p.data_target.IsNull()) CancelTransfer(handlers, p, out);
      // Hover runs before pressed is set, so the press fixes p.handlers to what lies under it,
      // touch points included.
      cursor = EnterLeave(handlers, p, ev, cursor, out).cursor;
      p.pressed = true;
      DeliverToPointer(handlers, p, ev, out);
      break;
    case Kind::kRelease:
      // The release reaches the handlers pressed on first; only then does the now unpressed
      // pointer retarget and any drop go on.
      DeliverToPointer(handlers, p, ev, out);
      p.pressed = false;
      cursor = EnterLeave(handlers, p, ev, cursor, out).cursor;
      DropStep(handlers, p, out);
      break;
    case Kind::kMove:
      if (p.pressed) ev.Kind = Kind::kDrag;
      cursor = EnterLeave(handlers, p, ev, cursor, out).cursor;
      DeliverToPointer(handlers, p, ev, out);
      if (p.pressed) DragStep(handlers, p, out);
      break;
    case Kind::kScroll:
      cursor = EnterLeave(handlers, p, ev, cursor, out).cursor;
      DeliverToPointer(handlers, p, ev, out);
      break;
    default:
      Fatal("unsupported pointer event type");
  }
  // Kept so that Frame can redo hover with this event when the handlers change under a still
  // pointer.
  p.last = ev;
  // A pointer that is neither pressed nor over any handler is forgotten; one whose transfer still
  // waits for the source's data is kept, so that the transfer can still end for everybody.
  if (!p.pressed && p.entered.empty() && p.data_source.IsNull()) ps.erase(it);
  return {cursor, PointerList(std::move(ps))};
}

// Once a frame, redoes hover for each known pointer against the new handler table and ends
// transfers whose source handler is gone. The list is copied only at the first pointer that
// changes; a frame with no change returns the same shared list.
PointerState PointerQueue::Frame(const HandlerTable& handlers, const PointerState& state, Events& out) {
  MarkGestures(handlers);
  std::vector<PointerInfo> ps;
  bool copied = false;
  pointer::Cursor cursor = state.cursor;
  for (size_t i = 0; i < state.pointers.size(); ++i) {
    PointerInfo p = state.pointers[i];
    bool changed = false;
    if (!p.data_source.IsNull() && handlers.Find(p.data_source) == nullptr) {
      // The source left: its types are gone, so the transfer ends as a cancel with no types.
      CancelTransfer(handlers, p, out);
      changed = true;
    }
    // Replaying the last event gives Enter and Leave to handlers that appeared or vanished under a
    // pointer that did not move.
    HoverResult r = EnterLeave(handlers, p, p.last, cursor, out);
    cursor = r.cursor;
    if (!r.changed && !changed) continue;
    if (!copied) {
      ps = Copy(state.pointers);
      copied = true;
    }
    ps[i] = std::move(p);
  }
  return {cursor, copied ? PointerList(std::move(ps)) : state.pointers};
}

// Only a pressed pointer with that ID whose handlers include cmd.Tag is grabbed; otherwise the
// state comes back unchanged. Every other handler of it gets a Cancel and leaves the handler and
// entered lists of all pointers, so the grabber is left alone and later events of that pointer are
// marked grabbed.
PointerState PointerQueue::Grab(const PointerState& state, const pointer::GrabCmd& cmd, Events& out) const {
  auto it = std::find_if(state.pointers.begin(), state.pointers.end(), [&](const PointerInfo& p) {
    return p.pressed && p.id == cmd.ID && Has(p.handlers, cmd.Tag);
  });
  if (it == state.pointers.end()) return state;
  std::vector<PointerInfo> ps = Copy(state.pointers);
  std::vector<event::Tag> others = it->handlers;
  // Cancels are emitted from the last handler of the list to the first.
  for (size_t j = others.size(); j-- > 0;) {
    event::Tag t = others[j];
    if (t == cmd.Tag) continue;
    out.push_back({CancelEvent(), t});
    for (PointerInfo& p : ps) {
      Remove(p.handlers, t);
      Remove(p.entered, t);
    }
  }
  return {state.cursor, PointerList(std::move(ps))};
}

// Delivers to a clip area instead of a pointer: it starts at the last hit node of that area and
// follows next links. A non-scroll event stops at the first handler that matches; a scroll is
// shared down the chain as in DeliverToPointer. With no node of that area, idx ends at -1 and
// nothing is delivered.
void PointerQueue::Deliver(const HandlerTable& handlers, int area, const pointer::Event& e, Events& out) const {
  int idx = static_cast<int>(hit_tree_.size()) - 1;
  while (idx >= 0 && hit_tree_[static_cast<size_t>(idx)].area != area) --idx;
  f32::Point remaining = e.Scroll;
  for (; idx >= 0; idx = hit_tree_[static_cast<size_t>(idx)].next) {
    const HitNode& n = hit_tree_[static_cast<size_t>(idx)];
    if (n.tag.IsNull()) continue;
    const Handler* h = handlers.Find(n.tag);
    if (h == nullptr || !h->filter.pointer.Matches(e)) continue;
    pointer::Event d = e;
    if (e.Kind == Kind::kScroll) {
      if (remaining == f32::Point{}) break;
      PointerFilter::Clamped c = h->filter.pointer.ClampScroll(remaining);
      d.Scroll = c.scrolled;
      remaining = c.left;
    }
    Append(*h, n.tag, d, out);
    if (e.Kind != Kind::kScroll) break;
  }
}

}  // namespace teglo::io::input
