// The keyboard side of the input router: which handlers can take the keyboard focus, in which
// order and where they lie, moving the focus in sequence (Tab, Shift+Tab) and by direction (the
// arrow keys), which key filters catch a key event, and the text-input state handed to the input
// method (the soft-keyboard request, the input hint, the focused editor's selection, caret and
// snippet).
//
// Reading order: the focusable handlers are cut into rows from the top, a handler joining the row
// above while the middle of its height is not below that row's bottom, and each row runs from
// left to right. Up and down pick the handler of the next row whose horizontal centre is nearest.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "teglo/f32/f32.h"
#include "teglo/image/image.h"
#include "teglo/io/event.h"
#include "teglo/io/input/handler.h"
#include "teglo/io/key.h"

namespace teglo::io::input {

// The pending soft-keyboard request.
enum class TextInputState : uint8_t { kKeep = 0, kClose = 1, kOpen = 2 };
// "Keep", "Close" or "Open"; any other value stops with "unexpected value".
std::string_view String(TextInputState s);

// The focused editor as the input method sees it: the selection and caret in the editor's
// coordinates, the transform from them to the window, and a piece of its text.
struct EditorState {
  struct SelectionState {
    f32::Affine2D Transform{};
    key::Range Range{};
    key::Caret Caret{};
    friend bool operator==(const SelectionState&, const SelectionState&) = default;
  } Selection;
  key::Snippet Snippet{};
  friend bool operator==(const EditorState&, const EditorState&) = default;
};

// The keyboard part of the router's input state.
struct KeyState {
  event::Tag focus{};
  TextInputState state = TextInputState::kKeep;
  EditorState content{};

  // This state with the request consumed (kKeep), and the request it held.
  std::pair<KeyState, TextInputState> InputState() const;
  friend bool operator==(const KeyState&, const KeyState&) = default;
};

// Whether filter f catches key event e while focus has the keyboard focus: its Focus is null or
// focus, its Name is e's name (an empty name catching every key unless the event is a system
// event), and e's modifiers hold every Required one and nothing beyond Required and Optional. The
// event's State plays no part.
bool KeyFilterMatch(const key::Filter& f, event::Tag focus, const key::Event& e, bool system);
// Whether any filter of the list catches e.
bool KeyFilterMatches(const std::vector<key::Filter>& list, event::Tag focus, const key::Event& e, bool system);

// One focusable handler in reading order.
struct DirFocusEntry {
  event::Tag tag{};
  int64_t row = 0;
  int area = -1;               // its input area in the pointer queue
  image::Rectangle bounds{};   // the area's bounds in window pixels
};

class KeyQueue {
 public:
  // The start of a collection: no focusable handler yet.
  void Reset();
  // An input operation of a focusable handler: it is visible; the first operation of a tag in a
  // frame gives it its place in the order, the last its transform.
  void InputOp(KeyHandler& h, event::Tag tag, int area, image::Rectangle bounds, const f32::Affine2D& trans);
  // After the collection: drops a focus whose handler is gone, not focusable or not visible
  // (closing the soft keyboard, without a focus event), then lays out the reading order.
  KeyState Frame(HandlerTable& handlers, const KeyState& state);
  // Moves the focus to tag (null clears it): FocusEvent false to the old holder, true to the new;
  // the editor content is cleared and the soft keyboard closes unless an open request is pending
  // and a tag gets the focus.
  KeyState Focus(const HandlerTable& handlers, event::Tag tag, const KeyState& state,
                 std::vector<TaggedEvent>& out) const;
  KeyState MoveFocus(const HandlerTable& handlers, key::FocusDirection dir, const KeyState& state,
                     std::vector<TaggedEvent>& out) const;
  // The reading-order entry of the focus, when the focus is a handler with a place in the frame
  // just collected; none for no focus or a focus that a command named since (a stale focus).
  const DirFocusEntry* FocusEntry(const HandlerTable& handlers, const KeyState& state) const;
  // The focused handler's input hint, and whether it differs from the hint reported last; the
  // hint reported last and false with no focus.
  std::pair<key::InputHint, bool> InputHint(const HandlerTable& handlers, const KeyState& state);
  // The editor content, with the focused handler's transform as the selection transform.
  EditorState EditorStateFor(const HandlerTable& handlers, const KeyState& state) const;

  const std::vector<event::Tag>& Order() const { return order_; }
  const std::vector<DirFocusEntry>& DirOrder() const { return dir_order_; }

 private:
  // The index in dir_order_ of the focus; -1 for none or a stale focus.
  int FocusIndex(const HandlerTable& handlers, const KeyState& state) const;

  std::vector<event::Tag> order_;
  std::vector<DirFocusEntry> dir_order_;
  std::vector<DirFocusEntry> scratch_;
  key::InputHint hint_ = key::InputHint::kAny;
};

}  // namespace teglo::io::input
