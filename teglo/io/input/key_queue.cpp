/*
 * Implements KeyQueue, which tracks keyboard focus order across one frame's collection. Reset
 * empties the lists, and each InputOp call appends a handler the first time its tag appears. Frame
 * then drops a focus that can no longer hold, sorts dir_order_ into rows and writes each handler's
 * index back into its dir_order field. MoveFocus and FocusEntry rely on those back-written
 * indices: FocusIndex accepts one only if the entry at that index still carries the focused tag.
 * Focus is the one place that emits FocusEvents and resets the editor content.
 */
#include "teglo/io/input/key_queue.h"

#include <cstdlib>

#include "teglo/base/fatal.h"

namespace teglo::io::input {

namespace {

// A stable insertion sort: the lists are short, mostly sorted already, and sorting them must not
// allocate.
template <class Less>
void StableSort(std::vector<DirFocusEntry>& v, size_t begin, size_t end, Less less) {
  // Each element is shifted left past strictly greater ones, so equal keys keep their relative
  // order.
  for (size_t i = begin + 1; i < end; ++i) {
    DirFocusEntry e = v[i];
    size_t j = i;
    for (; j > begin && less(e, v[j - 1]); --j) v[j] = v[j - 1];
    v[j] = e;
  }
}

// Integer division truncates, e.g. Min.X 1 and Max.X 4 give 2.
int64_t CentreX(const image::Rectangle& r) { return (r.Min.X + r.Max.X) / 2; }
int64_t CentreY(const image::Rectangle& r) { return (r.Min.Y + r.Max.Y) / 2; }

}  // namespace

std::string_view String(TextInputState s) {
  switch (s) {
    case TextInputState::kKeep:
      return "Keep";
    case TextInputState::kClose:
      return "Close";
    case TextInputState::kOpen:
      return "Open";
  }
  // Only a value outside the three enumerators gets here.
  Fatal("unexpected value");
}

std::pair<KeyState, TextInputState> KeyState::InputState() const {
  KeyState s = *this;
  // Clearing the request in the returned copy means it is reported only once.
  s.state = TextInputState::kKeep;
  return {std::move(s), state};
}

bool KeyFilterMatch(const key::Filter& f, event::Tag focus, const key::Event& e, bool system) {
  if (!f.Focus.IsNull() && f.Focus != focus) return false;
  // An empty name matches any key, but only for non-system events; system events need an exact
  // name.
  if (!((f.Name.empty() && !system) || f.Name == e.Name)) return false;
  if (!Contain(e.Modifiers, f.Required)) return false;
  // Any modifier outside Required and Optional rejects the event, e.g. Required Ctrl with Optional
  // Shift accepts Ctrl+Shift but not Ctrl+Alt.
  return (e.Modifiers & ~(f.Required | f.Optional)) == key::Modifiers{};
}

bool KeyFilterMatches(const std::vector<key::Filter>& list, event::Tag focus, const key::Event& e, bool system) {
  for (const key::Filter& f : list) {
    if (KeyFilterMatch(f, focus, e, system)) return true;
  }
  return false;
}

void KeyQueue::Reset() {
  // InputOp only appends, so this must run before each collection.
  order_.clear();
  dir_order_.clear();
}

void KeyQueue::InputOp(KeyHandler& h, event::Tag tag, int area, image::Rectangle bounds,
                       const f32::Affine2D& trans) {
  h.visible = true;
  if (h.order_plus_one == 0) {
    order_.push_back(tag);
    // The index is stored one-based so that 0 can mean no place yet; later operations on the same
    // tag only refresh its visibility and transform.
    h.order_plus_one = static_cast<int>(order_.size());
    dir_order_.push_back({tag, 0, area, bounds});
  }
  h.trans = trans;
}

KeyState KeyQueue::Frame(HandlerTable& handlers, const KeyState& state) {
  KeyState s = state;
  if (!s.focus.IsNull()) {
    const Handler* h = handlers.Find(s.focus);
    if (h == nullptr || !h->filter.focusable || !h->key.visible) {
      s.focus = {};
      s.state = TextInputState::kClose;
    }
  }
  // Rows from the top: an entry joins the row while the middle of its height is not below the
  // bottom of the row's first entry; each row then runs from left to right.
  StableSort(dir_order_, 0, dir_order_.size(),
             [](const DirFocusEntry& a, const DirFocusEntry& b) { return a.bounds.Min.Y < b.bounds.Min.Y; });
  // Example: A spans y 0..20 and starts row 0. B spans y 5..15, centre 10 ≤ 20, so it joins row 0.
  // C spans y 30..50, centre 40 > 20, so it starts row 1.
  int64_t row = 0;
  for (size_t start = 0; start < dir_order_.size(); ++row) {
    int64_t bottom = dir_order_[start].bounds.Max.Y;
    size_t end = start + 1;
    while (end < dir_order_.size() && CentreY(dir_order_[end].bounds) <= bottom) ++end;
    for (size_t i = start; i < end; ++i) dir_order_[i].row = row;
    StableSort(dir_order_, start, end,
               [](const DirFocusEntry& a, const DirFocusEntry& b) { return a.bounds.Min.X < b.bounds.Min.X; });
    start = end;
  }
  for (size_t i = 0; i < dir_order_.size(); ++i) {
    // This back-written index lets FocusIndex find the entry without a search.
    if (Handler* h = handlers.Find(dir_order_[i].tag)) h->key.dir_order = static_cast<int>(i);
  }
  return s;
}

KeyState KeyQueue::Focus(const HandlerTable&, event::Tag tag, const KeyState& state,
                         std::vector<TaggedEvent>& out) const {
  // Refocusing the same tag sends no events and keeps any pending request.
  if (tag == state.focus) return state;
  if (!state.focus.IsNull()) out.push_back({key::FocusEvent{false}, state.focus});
  if (!tag.IsNull()) out.push_back({key::FocusEvent{true}, tag});
  KeyState s;
  s.focus = tag;
  // A pending Open or Close survives only when a tag takes the focus; kKeep or a null tag becomes
  // kClose, and content starts empty.
  s.state = tag.IsNull() || state.state == TextInputState::kKeep ? TextInputState::kClose : state.state;
  return s;
}

int KeyQueue::FocusIndex(const HandlerTable& handlers, const KeyState& state) const {
  if (state.focus.IsNull()) return -1;
  const Handler* h = handlers.Find(state.focus);
  if (h == nullptr || !h->key.visible || !h->filter.focusable) return -1;
  int i = h->key.dir_order;
  // A handler whose index came from an earlier layout, or now points at another tag, counts as no
  // focus.
  if (i < 0 || static_cast<size_t>(i) >= dir_order_.size() || dir_order_[static_cast<size_t>(i)].tag != state.focus) {
    return -1;
  }
  return i;
}

const DirFocusEntry* KeyQueue::FocusEntry(const HandlerTable& handlers, const KeyState& state) const {
  int i = FocusIndex(handlers, state);
  return i < 0 ? nullptr : &dir_order_[static_cast<size_t>(i)];
}

KeyState KeyQueue::MoveFocus(const HandlerTable& handlers, key::FocusDirection dir, const KeyState& state,
                             std::vector<TaggedEvent>& out) const {
  if (dir_order_.empty()) return state;
  int focused = FocusIndex(handlers, state);
  bool has_focus = focused >= 0;
  int n = static_cast<int>(dir_order_.size());
  int i = has_focus ? focused : 0;
  const DirFocusEntry& f = dir_order_[static_cast<size_t>(i)];
  switch (dir) {
    case key::FocusDirection::kRight:
    case key::FocusDirection::kLeft: {
      if (has_focus) i += dir == key::FocusDirection::kRight ? 1 : -1;
      // Left and Right never leave the current row and never wrap.
      if (i < 0 || i >= n || dir_order_[static_cast<size_t>(i)].row != f.row) return state;
      return Focus(handlers, dir_order_[static_cast<size_t>(i)].tag, state, out);
    }
    case key::FocusDirection::kUp:
    case key::FocusDirection::kDown: {
      int step = dir == key::FocusDirection::kUp ? -1 : 1;
      int64_t target = has_focus ? f.row + step : 0;
      int64_t ref = CentreX(f.bounds);
      // No entry farther than this cap is ever picked.
      int64_t best = 1000000;
      int candidate = -1;
      // Within a row entries run by X, so distances fall and then rise. Example: reference 50 with
      // centres 10, 40, 70 gives 40, 10, 20; the scan stops at 70 and picks 40.
      for (int j = i; j >= 0 && j < n; j += step) {
        const DirFocusEntry& e = dir_order_[static_cast<size_t>(j)];
        if (e.row != target) {
          // Passing beyond the target row ends the scan; rows nearer than the target are skipped.
          if (e.row == target + step) break;
          continue;
        }
        int64_t dist = std::llabs(ref - CentreX(e.bounds));
        if (dist > best) break;
        // An equal distance replaces the candidate, so the later-scanned entry wins ties.
        best = dist;
        candidate = j;
      }
      if (candidate < 0) return state;
      return Focus(handlers, dir_order_[static_cast<size_t>(candidate)].tag, state, out);
    }
    case key::FocusDirection::kForward:
    case key::FocusDirection::kBackward: {
      if (order_.empty()) return state;
      int64_t len = static_cast<int64_t>(order_.size());
      int64_t next;
      if (has_focus) {
        int plus_one = handlers.Find(state.focus)->key.order_plus_one;
        // order_plus_one is one-based, so it is already the next index forward, and minus 2 is the
        // previous one. Example: with len 3 and focus at index 2, forward gives 3 and wraps to 0,
        // backward gives 1.
        next = dir == key::FocusDirection::kForward ? plus_one : plus_one - 2;
      } else {
        next = dir == key::FocusDirection::kForward ? 0 : -1;
      }
      // Adding len first keeps -1 from going negative, so it maps to len-1.
      return Focus(handlers, order_[static_cast<size_t>((next + len) % len)], state, out);
    }
  }
  return state;
}

std::pair<key::InputHint, bool> KeyQueue::InputHint(const HandlerTable& handlers, const KeyState& state) {
  const Handler* h = state.focus.IsNull() ? nullptr : handlers.Find(state.focus);
  // With no focus, hint_ stays as it was and no change is reported.
  if (h == nullptr) return {hint_, false};
  bool changed = h->key.hint != hint_;
  hint_ = h->key.hint;
  return {hint_, changed};
}

EditorState KeyQueue::EditorStateFor(const HandlerTable& handlers, const KeyState& state) const {
  EditorState e = state.content;
  // A stale focus leaves the content's own transform in place.
  if (FocusIndex(handlers, state) >= 0) e.Selection.Transform = handlers.Find(state.focus)->key.trans;
  return e;
}

}  // namespace teglo::io::input
