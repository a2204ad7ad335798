// The router's handlers: the table of every known handler, keyed by tag, and in each handler
// record its pointer part (where it was recorded this frame), its key part (its place in the
// focus order, its input hint and transform) and the filters it asked with: the kinds of pointer
// events it takes, the scroll it can absorb, its drag-and-drop MIME types and whether it can take
// the focus, for the current frame period, the next one, and the calls that found nothing.
//
// The table keeps its handlers in insertion order; that order is the one in which broadcasts (a
// platform Cancel, transfer initiations and cancellations) reach them, so results are the same on
// every run. A handler record stays at one address for as long as it is in the table.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "teglo/f32/f32.h"
#include "teglo/io/event.h"
#include "teglo/io/key.h"
#include "teglo/io/pointer.h"
#include "teglo/io/tag.h"

namespace teglo::io::input {

// An event for the handler tag.
struct TaggedEvent {
  event::Event event{};
  event::Tag tag{};
};

// The pointer part of a handler's filter: what its pointer, source and target filters asked for.
// A zero filter takes nothing and can absorb no scroll.
struct PointerFilter {
  pointer::Kind kinds{};
  pointer::ScrollRange scroll_x{};
  pointer::ScrollRange scroll_y{};
  std::vector<std::string> source_mimes{};  // it can be dragged with data of these types
  std::vector<std::string> target_mimes{};  // it accepts dropped data of these types

  // Adds a pointer filter (its kinds, and its scroll ranges by union) or a source or target
  // filter (its type, once); other filters are ignored.
  void Add(const event::Filter& f);
  // Adds another filter's kinds and ranges, and appends its types (duplicates stay).
  void Merge(const PointerFilter& o);
  // Whether a handler with this filter takes e: a pointer event when all its kind bits are in
  // kinds, a DataEvent of a target type, a RequestEvent of a source type, an InitiateEvent or
  // CancelEvent when it has any type; no other event.
  bool Matches(const event::Event& e) const;
  bool Matches(const pointer::Event& e) const { return (e.Kind & ~kinds) == pointer::Kind{}; }

  struct Clamped {
    f32::Point left{};      // what is left for the handlers further out
    f32::Point scrolled{};  // what this handler takes
  };
  // Splits a scroll by the ranges: each axis takes what its range allows.
  Clamped ClampScroll(f32::Point scroll) const;

  // Whether it has any drag-and-drop type.
  bool HasTypes() const { return !source_mimes.empty() || !target_mimes.empty(); }
  // Whether this (a target) accepts any of the types that source offers.
  bool Accepts(const PointerFilter& source) const;

  // Back to zero, keeping the storage of the type lists.
  void Clear();

  friend bool operator==(const PointerFilter&, const PointerFilter&) = default;
};

// The pointer part of a handler.
struct PointerHandler {
  // The index plus one of the area the handler was recorded in this frame; 0 when not recorded.
  int area_plus_one = 0;
  // The handler's first-use Cancel event has been handed out.
  bool setup = false;

  // At the start of every frame: not recorded yet.
  void Reset() { area_plus_one = 0; }
  // The first time: a Cancel event with all other fields zero; afterwards nothing.
  std::optional<pointer::Event> ResetEvent();
};

// The key part of a handler.
struct KeyHandler {
  // An input operation of the handler was collected in this frame while it was focusable.
  bool visible = false;
  // The handler's first-use FocusEvent has been handed out.
  bool reset = false;
  // Its input hint, from a key input hint operation of this frame.
  key::InputHint hint = key::InputHint::kAny;
  // Its index plus one in the sequential focus order; 0 for none.
  int order_plus_one = 0;
  // Its index in the reading order, laid out at the end of every frame's collection.
  int dir_order = 0;
  // From the handler's coordinates to the window's, at its input operation.
  f32::Affine2D trans{};

  // At the start of every frame: not visible, no place in the order, no hint.
  void Reset() {
    visible = false;
    order_plus_one = 0;
    hint = key::InputHint::kAny;
  }
  // The first time: a FocusEvent without the focus; afterwards nothing.
  std::optional<key::FocusEvent> ResetEvent() {
    if (reset) return std::nullopt;
    reset = true;
    return key::FocusEvent{false};
  }
};

// What a handler asked for.
struct HandlerFilter {
  PointerFilter pointer{};
  bool focusable = false;  // a FocusFilter named it

  // Whether a handler with this filter takes e: focus, edit, snippet and selection events when
  // focusable, every other event by its pointer filter.
  bool Matches(const event::Event& e) const;
  // Ors the kinds and the focusable flag, unites the scroll ranges, appends the types.
  void Merge(const HandlerFilter& o) {
    focusable = focusable || o.focusable;
    pointer.Merge(o.pointer);
  }
  // Back to zero, keeping the storage of the type lists.
  void Clear() {
    pointer.Clear();
    focusable = false;
  }
};

// One handler of the router.
struct Handler {
  bool active = false;  // named since the last frame
  PointerHandler pointer{};
  KeyHandler key{};
  HandlerFilter filter{};            // what it asked for in the last and the current frame period
  HandlerFilter next_filter{};       // what it asked for in the current period
  HandlerFilter processed_filter{};  // its Event calls that found nothing in the current period
};

class HandlerTable {
 public:
  struct Entry {
    event::Tag tag{};
    input::Handler handler{};
  };

  HandlerTable() = default;
  HandlerTable(const HandlerTable&) = delete;
  HandlerTable& operator=(const HandlerTable&) = delete;

  // The handler of tag, or null.
  Handler* Find(event::Tag tag);
  const Handler* Find(event::Tag tag) const;
  // The handler of tag, appended as a zero record when missing. A null tag is never a handler:
  // it stops with "internal error: nil tag".
  Handler& Insert(event::Tag tag);
  // Removes every handler for which pred(entry) is true; the others keep their order.
  template <class Pred>
  void EraseIf(Pred pred) {
    size_t kept = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (pred(std::as_const(*entries_[i]))) {
        index_.erase(entries_[i]->tag);
      } else {
        if (kept != i) entries_[kept] = std::move(entries_[i]);
        ++kept;
      }
    }
    entries_.resize(kept);
  }
  size_t Size() const { return entries_.size(); }

  // Iteration over the entries in insertion order.
  template <class E, class It>
  class Iter {
   public:
    explicit Iter(It it) : it_(it) {}
    E& operator*() const { return **it_; }
    E* operator->() const { return it_->get(); }
    Iter& operator++() {
      ++it_;
      return *this;
    }
    friend bool operator==(const Iter&, const Iter&) = default;

   private:
    It it_{};
  };
  using iterator = Iter<Entry, std::vector<std::unique_ptr<Entry>>::iterator>;
  using const_iterator = Iter<const Entry, std::vector<std::unique_ptr<Entry>>::const_iterator>;
  iterator begin() { return iterator(entries_.begin()); }
  iterator end() { return iterator(entries_.end()); }
  const_iterator begin() const { return const_iterator(entries_.begin()); }
  const_iterator end() const { return const_iterator(entries_.end()); }

 private:
  // Tags hash by address alone: cheaper than the tag's own hash, and tags of two kinds at one
  // address are still told apart by equality.
  struct AddressHash {
    size_t operator()(const event::Tag& t) const { return std::hash<const void*>()(t.Address()); }
  };

  std::vector<std::unique_ptr<Entry>> entries_{};
  std::unordered_map<event::Tag, Entry*, AddressHash> index_;
};

}  // namespace teglo::io::input
