/*
 * Builds handler filters and looks handlers up. Add folds one requested filter into a
 * PointerFilter, Merge combines two whole filters, and Matches sends each event alternative to a
 * kind, MIME or focus check. ClampScroll splits a scroll by a filter's ranges and leaves the rest
 * for handlers further out. HandlerTable pairs a vector of separately allocated entries, which
 * gives the order, with a tag index pointing into them.
 */
#include "teglo/io/input/handler.h"

#include <algorithm>

#include "teglo/base/fatal.h"

namespace teglo::io::input {

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Add keeps each type once; Merge appends without this check.
void AddOnce(std::vector<std::string>& list, const std::string& s) {
  if (!Contains(list, s)) list.push_back(s);
}

// One axis of a scroll against a range: (left, taken).
std::pair<float, float> Clamp(float v, pointer::ScrollRange r) {
  float min = static_cast<float>(r.Min);
  float max = static_cast<float>(r.Max);
  // Above the range, a v of 25 with max 10 leaves 15 and takes 10.
  if (v > max) return {v - max, max};
  if (v < min) return {v - min, min};
  // Inside the range the whole value is taken and nothing is left.
  return {0, v};
}

}  // namespace

void PointerFilter::Add(const event::Filter& f) {
  if (const auto* p = std::get_if<pointer::Filter>(&f)) {
    kinds |= p->Kinds;
    scroll_x = scroll_x.Union(p->ScrollX);
    scroll_y = scroll_y.Union(p->ScrollY);
  } else if (const auto* s = std::get_if<transfer::SourceFilter>(&f)) {
    AddOnce(source_mimes, s->Type);
  } else if (const auto* t = std::get_if<transfer::TargetFilter>(&f)) {
    AddOnce(target_mimes, t->Type);
  }
}

void PointerFilter::Merge(const PointerFilter& o) {
  kinds |= o.kinds;
  scroll_x = scroll_x.Union(o.scroll_x);
  scroll_y = scroll_y.Union(o.scroll_y);
  source_mimes.insert(source_mimes.end(), o.source_mimes.begin(), o.source_mimes.end());
  target_mimes.insert(target_mimes.end(), o.target_mimes.begin(), o.target_mimes.end());
}

namespace {

struct MatchVisitor {
  const PointerFilter& f;
  bool operator()(const pointer::Event& p) const { return f.Matches(p); }
  bool operator()(const transfer::DataEvent& d) const { return Contains(f.target_mimes, d.Type); }
  bool operator()(const transfer::RequestEvent& r) const { return Contains(f.source_mimes, r.Type); }
  bool operator()(const transfer::InitiateEvent&) const { return f.HasTypes(); }
  bool operator()(const transfer::CancelEvent&) const { return f.HasTypes(); }
  // Key events and any other alternative match no pointer filter.
  bool operator()(const auto&) const { return false; }
};

}  // namespace

bool PointerFilter::Matches(const event::Event& e) const { return std::visit(MatchVisitor{*this}, e); }

bool HandlerFilter::Matches(const event::Event& e) const {
  // These four are decided by focusable alone, never by the pointer filter.
  if (std::holds_alternative<key::FocusEvent>(e) || std::holds_alternative<key::EditEvent>(e) ||
      std::holds_alternative<key::SnippetEvent>(e) || std::holds_alternative<key::SelectionEvent>(e)) {
    return focusable;
  }
  return pointer.Matches(e);
}

PointerFilter::Clamped PointerFilter::ClampScroll(f32::Point scroll) const {
  auto [left_x, x] = Clamp(scroll.X, scroll_x);
  auto [left_y, y] = Clamp(scroll.Y, scroll_y);
  return {{left_x, left_y}, {x, y}};
}

bool PointerFilter::Accepts(const PointerFilter& source) const {
  // An empty target list accepts nothing.
  return std::any_of(target_mimes.begin(), target_mimes.end(),
                     [&](const std::string& t) { return Contains(source.source_mimes, t); });
}

void PointerFilter::Clear() {
  kinds = {};
  scroll_x = {};
  scroll_y = {};
  source_mimes.clear();
  target_mimes.clear();
}

std::optional<pointer::Event> PointerHandler::ResetEvent() {
  // Only the first call yields the Cancel; PointerHandler::Reset leaves setup set.
  if (setup) return std::nullopt;
  setup = true;
  return pointer::Event{.Kind = pointer::Kind::kCancel};
}

Handler* HandlerTable::Find(event::Tag tag) {
  auto it = index_.find(tag);
  return it == index_.end() ? nullptr : &it->second->handler;
}

const Handler* HandlerTable::Find(event::Tag tag) const {
  auto it = index_.find(tag);
  return it == index_.end() ? nullptr : &it->second->handler;
}

Handler& HandlerTable::Insert(event::Tag tag) {
  if (tag.IsNull()) Fatal("internal error: nil tag");
  // A null placeholder is emplaced first, and a new entry is made only when the tag was missing,
  // so a repeated Insert returns the same record.
  auto [it, inserted] = index_.try_emplace(tag, nullptr);
  if (inserted) {
    // Each entry is its own allocation, so the index's raw pointer and callers' references survive
    // vector growth and EraseIf's moves.
    entries_.push_back(std::make_unique<Entry>(Entry{tag, {}}));
    it->second = entries_.back().get();
  }
  return it->second->handler;
}

}  // namespace teglo::io::input
