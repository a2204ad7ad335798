// Keyboard and text input: key events with their names and modifiers, the input method's events
// (edits, snippet and selection requests), the key and focus filters a handler asks with, and the
// commands with which the focused editor talks to the input method.
//
//   key::Filter f{.Focus = tag, .Required = key::Modifiers::kShortcut, .Name = "C"};
//   key::InputHintOp{tag, key::InputHint::kEmail}.Add(ops);
//
// All records are plain values; the router (teglo/io/input) decides who receives what.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "teglo/f32/f32.h"
#include "teglo/io/bits.h"
#include "teglo/io/tag.h"

namespace teglo::op {
class Ops;
}

namespace teglo::io::key {

using event::Tag;

// Keyboard modifiers held, a bit set.
enum class Modifiers : uint32_t {
  kCtrl = 1,
  kCommand = 2,
  kShift = 4,
  kAlt = 8,
  kSuper = 16,
  // The modifier of shortcuts (copy, paste) and of their alternative form on this platform.
  kShortcut = kCtrl,
  kShortcutAlt = kCtrl,
};
TEGLO_BIT_SET(Modifiers)
// "Ctrl", "⌘", "Shift", "Alt", "Super" for the set bits in that order, joined by "-"; unknown
// bits follow in hexadecimal.
std::string String(Modifiers m);

enum class State : uint8_t { kPress = 0, kRelease = 1 };
// "Press" or "Release"; any other value stops with "invalid State".
std::string_view String(State s);

// Key names as the platform windows produce them. A key whose symbol is a printable ASCII
// character is named by that character (letters in upper case); these are the others.
inline constexpr std::string_view kNameLeftArrow = "←";
inline constexpr std::string_view kNameRightArrow = "→";
inline constexpr std::string_view kNameUpArrow = "↑";
inline constexpr std::string_view kNameDownArrow = "↓";
inline constexpr std::string_view kNameReturn = "⏎";
inline constexpr std::string_view kNameEnter = "⌤";
inline constexpr std::string_view kNameEscape = "⎋";
inline constexpr std::string_view kNameHome = "⇱";
inline constexpr std::string_view kNameEnd = "⇲";
inline constexpr std::string_view kNameDeleteBackward = "⌫";
inline constexpr std::string_view kNameDeleteForward = "⌦";
inline constexpr std::string_view kNamePageUp = "⇞";
inline constexpr std::string_view kNamePageDown = "⇟";
inline constexpr std::string_view kNameTab = "Tab";
inline constexpr std::string_view kNameSpace = "Space";
inline constexpr std::string_view kNameCtrl = "Ctrl";
inline constexpr std::string_view kNameShift = "Shift";
inline constexpr std::string_view kNameAlt = "Alt";
inline constexpr std::string_view kNameSuper = "Super";
inline constexpr std::string_view kNameF1 = "F1";
inline constexpr std::string_view kNameF2 = "F2";
inline constexpr std::string_view kNameF3 = "F3";
inline constexpr std::string_view kNameF4 = "F4";
inline constexpr std::string_view kNameF5 = "F5";
inline constexpr std::string_view kNameF6 = "F6";
inline constexpr std::string_view kNameF7 = "F7";
inline constexpr std::string_view kNameF8 = "F8";
inline constexpr std::string_view kNameF9 = "F9";
inline constexpr std::string_view kNameF10 = "F10";
inline constexpr std::string_view kNameF11 = "F11";
inline constexpr std::string_view kNameF12 = "F12";

// Which soft keyboard suits the focused editor.
enum class InputHint : uint8_t {
  kAny = 0,
  kText = 1,
  kNumeric = 2,
  kEmail = 3,
  kURL = 4,
  kTelephone = 5,
  kPassword = 6,
};

// A direction in which the keyboard moves the focus.
enum class FocusDirection : int64_t {
  kRight = 0,
  kLeft = 1,
  kUp = 2,
  kDown = 3,
  kForward = 4,
  kBackward = 5,
};

// A range of text in Unicode code points; End may be smaller than Start.
struct Range {
  int64_t Start = 0;
  int64_t End = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// The caret of an editor in the editor's coordinates: Pos on the baseline, Ascent and Descent
// pixels above and below it.
struct Caret {
  f32::Point Pos{};
  float Ascent = 0;
  float Descent = 0;
  friend bool operator==(const Caret&, const Caret&) = default;
};

// A piece of an editor's text and where it lies.
struct Snippet {
  key::Range Range{};
  std::string Text{};
  friend bool operator==(const Snippet&, const Snippet&) = default;
};

// Events.

// A key pressed or released.
struct Event {
  std::string Name{};
  key::Modifiers Modifiers{};
  key::State State = key::State::kPress;
  friend bool operator==(const Event&, const Event&) = default;
};

// The input method replaces Range by Text.
struct EditEvent {
  key::Range Range{};
  std::string Text{};
  friend bool operator==(const EditEvent&, const EditEvent&) = default;
};

// The handler gained or lost the keyboard focus.
struct FocusEvent {
  bool Focus = false;
  friend bool operator==(const FocusEvent&, const FocusEvent&) = default;
};

// The input method wants to see the text between Start and End.
struct SnippetEvent {
  int64_t Start = 0;
  int64_t End = 0;
  friend bool operator==(const SnippetEvent&, const SnippetEvent&) = default;
};

// The input method wants the selection set to Start..End.
struct SelectionEvent {
  int64_t Start = 0;
  int64_t End = 0;
  friend bool operator==(const SelectionEvent&, const SelectionEvent&) = default;
};

// Filters.

// Key events for the handler Focus (or for any handler when null): the Required modifiers held,
// others only among Optional, and the key Name (any key when empty).
struct Filter {
  Tag Focus{};
  key::Modifiers Required{};
  key::Modifiers Optional{};
  std::string Name{};
  friend bool operator==(const Filter&, const Filter&) = default;
};

// Makes Target focusable and asks for its focus, edit, snippet and selection events.
struct FocusFilter {
  Tag Target{};
  friend bool operator==(const FocusFilter&, const FocusFilter&) = default;
};

// Commands.

// Gives the keyboard focus to Tag; the null tag clears the focus.
struct FocusCmd {
  event::Tag Tag{};
};

// Opens or closes the on-screen keyboard.
struct SoftKeyboardCmd {
  bool Show = false;
};

// Tells the input method the focused editor's selection and caret.
struct SelectionCmd {
  event::Tag Tag{};
  key::Range Range{};
  key::Caret Caret{};
};

// Tells the input method a piece of the focused editor's text.
struct SnippetCmd {
  event::Tag Tag{};
  key::Snippet Snippet{};
};

// Recording: the input hint of handler Tag (operation KeyInputHint: type, hint; the tag as its
// reference).
struct InputHintOp {
  event::Tag Tag{};
  InputHint Hint = InputHint::kAny;

  void Add(op::Ops& o) const;
};

}  // namespace teglo::io::key
