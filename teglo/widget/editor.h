// Editor: the state of an editable text field, one line or several, with a caret and a
// selection, mouse, touch and keyboard editing, scrolling, the clipboard, undo and redo, the
// platform's input method, a submit key, a character filter, a maximum length and masking. Its
// text lives in an edit buffer; shaping, caret and selection geometry, scrolling and painting are
// its text view's. Every text field and rename dialog of the program is one.
//
// Immediate mode: the owner keeps the Editor across frames, takes its events with Update until
// there are none, then lays it out (directly or through the material editor style).
//
//   while (std::optional<widget::EditorEvent> e = name.Update(gtx)) {
//     if (auto* s = std::get_if<widget::SubmitEvent>(&*e)) Rename(s->Text);
//   }
//   name.Layout(gtx, &shaper, font, unit::Sp(14), text_colour, selection_colour);
//
// Positions, lengths and ranges count runes of the unmasked text; moves and deletions by a
// distance count grapheme clusters. A zero Editor is an empty, ready field. Its address is its
// input tag, so it is neither copied nor moved. One window thread, no locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "teglo/base/error.h"
#include "teglo/base/function_ref.h"
#include "teglo/f32/f32.h"
#include "teglo/font/font.h"
#include "teglo/gesture/gesture.h"
#include "teglo/io/key.h"
#include "teglo/layout/context.h"
#include "teglo/op/op.h"
#include "teglo/text/text.h"
#include "teglo/unit/unit.h"
#include "teglo/widget/edit_buffer.h"
#include "teglo/widget/glyph_index.h"
#include "teglo/widget/text_view.h"

namespace teglo::text {
class Shaper;
}

namespace teglo::widget {

// The text changed, by any cause (typing, paste, undo, or the owner's own SetText, Insert or
// Delete).
struct ChangeEvent {
  friend bool operator==(const ChangeEvent&, const ChangeEvent&) = default;
};
// The user submitted the field (Return or Enter without Shift in a Submit editor).
struct SubmitEvent {
  std::string Text;  // the whole text
  friend bool operator==(const SubmitEvent&, const SubmitEvent&) = default;
};
// The caret or the selection moved during an Update.
struct SelectEvent {
  friend bool operator==(const SelectEvent&, const SelectEvent&) = default;
};
using EditorEvent = std::variant<ChangeEvent, SubmitEvent, SelectEvent>;

class Editor {
 public:
  // Options; the owner may change them at any time.
  text::Alignment Alignment = text::Alignment::kStart;
  unit::Sp LineHeight{};
  float LineHeightScale = 0;
  // One line: line feeds inserted become spaces and the field scrolls horizontally.
  bool SingleLine = false;
  // The user cannot change the text; no caret, no soft keyboard; moving, selecting, copying work.
  bool ReadOnly = false;
  // Return or Enter without Shift gives a SubmitEvent instead of a line break.
  bool Submit = false;
  // When not 0, every character is shown as this one (the text itself is unaffected).
  char32_t Mask = 0;
  io::key::InputHint InputHint = io::key::InputHint::kAny;
  // When above 0, the most runes insertion may make the text reach.
  int64_t MaxLen = 0;
  // When not empty, the only characters insertion accepts.
  std::string Filter;
  text::WrapPolicy WrapPolicy = text::WrapPolicy::kHeuristically;

  Editor();
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;
  ~Editor();

  // Processes the input that reached the editor since the last call, reports the caret and the
  // snippet to the input method, and returns the next event; at most one per call.
  std::optional<EditorEvent> Update(const layout::Context& gtx);
  // Drains Update (those events are lost), shapes the text and draws the field: selection (while
  // focused), text and the blinking caret. Returns the visible dimensions.
  layout::Dimensions Layout(const layout::Context& gtx, text::Shaper* lt, const font::Font& font, unit::Sp size,
                            op::CallOp text_material, op::CallOp select_material);

  std::string Text();
  int64_t Len();
  // Replaces the whole text (MaxLen and Filter apply; undoable) and puts the caret at 0; the next
  // Update reports a ChangeEvent.
  void SetText(std::string_view s);
  // Replaces the selection with s and puts the caret after it; the runes inserted.
  int64_t Insert(std::string_view s);
  // Removes grapheme_clusters clusters from the caret (a selection counts as one); the signed
  // size of the removed range in runes, negative when it lay before the caret.
  int64_t Delete(int64_t grapheme_clusters);

  // The caret and the other end of the selection.
  std::pair<int64_t, int64_t> Selection();
  int64_t SelectionLen();
  std::string SelectedText();
  void ClearSelection();
  // Sets caret and other end (kept on grapheme boundaries); the next layout scrolls the caret
  // into view and a running fling stops.
  void SetCaret(int64_t start, int64_t end);
  void MoveCaret(int64_t start_delta, int64_t end_delta);
  ScreenPos CaretPos();
  f32::Point CaretCoords();

  // A reader over the raw (unmasked) bytes with a cursor of its own. Read outside the text reads
  // nothing: a negative position is an error, one at or past the end kEof.
  Result<size_t> Read(std::span<uint8_t> p);
  // whence 0: from the start, 1: from the cursor, 2: from the end.
  int64_t Seek(int64_t offset, int whence);
  Result<int64_t> WriteTo(FunctionRef<Status(std::span<const uint8_t>)> w);
  // The screen regions of a rune range, relative to the field.
  void Regions(int64_t start, int64_t end, std::vector<Region>& regions);

 private:
  friend class EditorTesting;

  // One undo step.
  struct Modification {
    int64_t StartRune = 0;
    std::string ApplyContent;    // inserted, as filtered and cut
    std::string ReverseContent;  // removed
  };
  // What the input method was last told and asked.
  struct ImeState {
    io::key::Range selection{};
    io::key::Caret caret{};
    bool reported = false;
    io::key::Snippet snippet{};
    bool sent = false;
    int64_t start = 0, end = 0;  // the snippet range it asked for
  };

  io::event::Tag Tag() const { return io::event::TagOf(this); }
  void Prepare();
  std::optional<EditorEvent> ProcessEvents(const layout::Context& gtx);
  void ProcessPointer(const layout::Context& gtx);
  void ProcessPointerEvent(const layout::Context& gtx, const gesture::ClickEvent& e);
  void ProcessDragEvent(const layout::Context& gtx, const io::pointer::Event& e);
  std::optional<EditorEvent> ProcessKey(const layout::Context& gtx);
  std::optional<EditorEvent> Command(const layout::Context& gtx, const io::key::Event& k);
  int64_t Replace(int64_t start, int64_t end, std::string_view s, bool add_history);
  std::optional<EditorEvent> Undo();
  std::optional<EditorEvent> Redo();
  void UpdateSnippet(const layout::Context& gtx, int64_t start, int64_t end);
  void ReportSelection(const layout::Context& gtx);
  // The runes from start to end into out; whether all their bytes came back.
  bool ReadRunes(int64_t start, int64_t end, std::string& out);

  TextView text_;
  EditBuffer buffer_;
  bool prepared_ = false;
  std::string scratch_;
  std::chrono::steady_clock::time_point blink_start_{};
  ImeState ime_;
  bool dragging_ = false;
  gesture::Drag dragger_;
  gesture::Scroll scroller_;
  gesture::Click clicker_;
  bool scroll_caret_ = false;
  bool show_caret_ = false;
  std::vector<Modification> history_;
  size_t next_history_idx_ = 0;
  std::deque<EditorEvent> pending_;
};

}  // namespace teglo::widget
