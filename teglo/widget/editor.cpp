/*
 * Implements an editor widget whose text lives in buffer_ and is shown through text_, which reads
 * it as its source. Update runs Prepare, turns pointer, key, input-method and data-transfer events
 * into edits and caret moves, then reports the selection and snippet to the input method. Every
 * edit passes through Replace, which clamps the range, applies MaxLen and Filter, records undo
 * history and shifts the input-method snippet. Prepare must run before text_ is used: it binds the
 * buffer on the first call and copies the public settings on each call, so every public method
 * starts with it. Layout drains Update before measuring, registers input handlers and paints text,
 * selection and a blinking caret.
 */
#include "teglo/widget/editor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "teglo/base/fatal.h"
#include "teglo/base/utf8.h"
#include "teglo/io/clipboard.h"
#include "teglo/io/pointer.h"
#include "teglo/io/semantic.h"
#include "teglo/io/stream.h"
#include "teglo/io/transfer.h"
#include "teglo/op/clip/clip.h"
#include "teglo/widget/click_select.h"

namespace teglo::widget {
namespace {

using io::key::Modifiers;
namespace key = io::key;

// Caret blink timing used by Layout: visible for the first kBlinkHalf of each kBlinkPeriod, and
// blinking stops kBlinksFor after the last input.
constexpr std::chrono::milliseconds kBlinkHalf{500};
constexpr std::chrono::seconds kBlinkPeriod{1};
constexpr std::chrono::seconds kBlinksFor{10};

// Applied to inserted or set text when SingleLine is on, so a single-line editor never holds a
// line feed.
void LineFeedsToSpaces(std::string& s) { std::replace(s.begin(), s.end(), '\n', ' '); }

// std::lround rounds halves away from zero, so (2.5, -1.5) becomes (3, -2).
image::Point RoundPoint(f32::Point p) { return {std::lround(p.X), std::lround(p.Y)}; }

// True when the locale's text runs toward the origin; callers swap the left and right directions
// and the at-beginning and at-end tests on it.
bool RightToLeft(const layout::Context& gtx) {
  return gtx.Locale->Direction.Progression() == io::system::TextProgression::kTowardOrigin;
}

}  // namespace

Editor::Editor() = default;
Editor::~Editor() = default;

// The source is bound only once, but the settings are copied on every call, so a change to a
// public field takes effect the next time any method runs.
void Editor::Prepare() {
  if (!prepared_) {
    text_.SetSource(&buffer_);
    prepared_ = true;
  }
  text_.Alignment = Alignment;
  text_.LineHeight = LineHeight;
  text_.LineHeightScale = LineHeightScale;
  text_.SingleLine = SingleLine;
  text_.Mask = Mask;
  text_.WrapPolicy = WrapPolicy;
  text_.DisableSpaceTrim = true;
}

// Update.

std::optional<EditorEvent> Editor::Update(const layout::Context& gtx) {
  // Events are processed first, so the selection and snippet reported afterward reflect this
  // frame's edits; the snippet range is re-read each time so text changes inside it are sent
  // again.
  Prepare();
  std::optional<EditorEvent> ev = ProcessEvents(gtx);
  ReportSelection(gtx);
  UpdateSnippet(gtx, ime_.start, ime_.end);
  return ev;
}

void Editor::ReportSelection(const layout::Context& gtx) {
  const auto [start, end] = text_.Selection();
  const widget::CaretInfo ci = text_.CaretInfo();
  const key::Range r{start, end};
  const key::Caret c{.Pos = {static_cast<float>(ci.pos.X), static_cast<float>(ci.pos.Y)},
                     .Ascent = static_cast<float>(ci.ascent),
                     .Descent = static_cast<float>(ci.descent)};
  // A command is sent only when the range or caret differ from the last report; resetting ime_ on
  // a focus change forces a new report.
  if (ime_.reported && ime_.selection == r && ime_.caret == c) return;
  ime_.selection = r;
  ime_.caret = c;
  ime_.reported = true;
  gtx.Execute(key::SelectionCmd{.Tag = Tag(), .Range = r, .Caret = c});
}

void Editor::UpdateSnippet(const layout::Context& gtx, int64_t start, int64_t end) {
  // Swapping before clamping keeps a reversed range whole: start 7, end -2 with length 5 becomes
  // -2..7 and then 0..5.
  if (start > end) std::swap(start, end);
  const int64_t len = text_.Len();
  start = std::clamp<int64_t>(start, 0, len);
  end = std::clamp<int64_t>(end, 0, len);
  ime_.start = start;
  ime_.end = end;
  std::string bytes;
  // ReadRunes fails only when fewer bytes arrive than the range spans, which is treated as fatal
  // here.
  if (!ReadRunes(start, end, bytes)) Fatal("e.rr.Read truncated data");
  const key::Snippet s{.Range = {start, end}, .Text = std::move(bytes)};
  if (ime_.sent && ime_.snippet == s) return;
  ime_.snippet = s;
  ime_.sent = true;
  gtx.Execute(key::SnippetCmd{.Tag = Tag(), .Snippet = s});
}

// At most one event is returned per call, and queued events come out before any new input is read;
// callers loop until nothing is returned.
std::optional<EditorEvent> Editor::ProcessEvents(const layout::Context& gtx) {
  if (!pending_.empty()) {
    EditorEvent e = std::move(pending_.front());
    pending_.pop_front();
    return e;
  }
  const auto before = text_.Selection();
  ProcessPointer(gtx);
  std::optional<EditorEvent> ev = ProcessKey(gtx);
  // A selection change that comes with another event is queued as a SelectEvent and returned on
  // the next call.
  if (text_.Selection() != before) {
    if (ev) {
      pending_.push_back(SelectEvent{});
    } else {
      ev = SelectEvent{};
    }
  }
  return ev;
}

// Pointer input.

void Editor::ProcessPointer(const layout::Context& gtx) {
  // Scrolling follows a single axis: horizontal for one line, vertical otherwise.
  const gesture::Axis axis = SingleLine ? gesture::Axis::kHorizontal : gesture::Axis::kVertical;
  const image::Rectangle bounds = text_.ScrollBounds();
  const image::Point full = text_.FullDimensions().Size;
  const image::Point vis = text_.Dimensions().Size;
  const image::Point off = text_.ScrollOff();
  io::pointer::ScrollRange sx, sy;
  if (SingleLine) {
    // Each range holds how far the view may still scroll back (zero or negative) and forward; for
    // example off.X 30, full 200 and visible 100 give {-30, 70}.
    sx = {std::min<int64_t>(-off.X, 0), std::max<int64_t>(0, full.X - (off.X + vis.X))};
  } else {
    sy = {-off.Y, std::max<int64_t>(0, full.Y - (off.Y + vis.Y))};
  }
  // The distance returned by the scroll gesture is applied to the text along that axis, and the
  // new offset is compared with the bounds below.
  const int dist = scroller_.Update(gtx.Metric, gtx.Source, gtx.Now, axis, sx, sy);
  int64_t soff = 0, smin = 0, smax = 0;
  if (SingleLine) {
    text_.ScrollRel(dist, 0);
    soff = text_.ScrollOff().X;
    smin = bounds.Min.X;
    smax = bounds.Max.X;
  } else {
    text_.ScrollRel(0, dist);
    soff = text_.ScrollOff().Y;
    smin = bounds.Min.Y;
    smax = bounds.Max.Y;
  }
  while (std::optional<gesture::ClickEvent> e = clicker_.Update(gtx.Source)) ProcessPointerEvent(gtx, *e);
  while (std::optional<io::pointer::Event> e = dragger_.Update(gtx.Metric, gtx.Source, gesture::Axis::kBoth)) {
    ProcessDragEvent(gtx, *e);
  }
  // soff is read after ScrollRel, so a fling stops once it has hit the bound in the direction it
  // is moving.
  if ((dist > 0 && soff >= smax) || (dist < 0 && soff <= smin)) scroller_.Stop();
}

void Editor::ProcessPointerEvent(const layout::Context& gtx, const gesture::ClickEvent& e) {
  if (!internal::SelectingClick(e)) return;
  blink_start_ = gtx.Now;
  gtx.Execute(key::FocusCmd{Tag()});
  if (!ReadOnly) gtx.Execute(key::SoftKeyboardCmd{true});
  // A click during a fling does not pull the view back to the caret.
  if (scroller_.State() != gesture::ScrollState::kFlinging) scroll_caret_ = true;
  dragging_ = internal::SelectByClick(text_, e);
}

void Editor::ProcessDragEvent(const layout::Context& gtx, const io::pointer::Event& e) {
  // Touch and pen drags scroll through the scroll gesture; only the mouse selects.
  if (e.Source != io::pointer::Source::kMouse) return;
  if (e.Kind != io::pointer::Kind::kDrag && e.Kind != io::pointer::Kind::kRelease) return;
  if (!dragging_) return;
  blink_start_ = gtx.Now;
  // Each drag or release moves the caret to the pointer; the release also ends the drag after that
  // final move.
  text_.MoveCoord(RoundPoint(e.Position));
  scroll_caret_ = true;
  if (e.Kind == io::pointer::Kind::kRelease) dragging_ = false;
}

// Keyboard input.

std::optional<EditorEvent> Editor::ProcessKey(const layout::Context& gtx) {
  // A buffer change made outside event handling is reported before any keys are read; Changed
  // clears the flag.
  if (buffer_.Changed()) return ChangeEvent{};
  const int64_t caret = text_.Selection().first;
  bool at_beginning = caret == 0;
  bool at_end = caret == text_.Len();
  // In right-to-left text the two tests trade places, so the arrows left to other handlers follow
  // the reading direction.
  if (RightToLeft(gtx)) std::swap(at_beginning, at_end);
  const io::event::Tag tag = Tag();
  const Modifiers ctrl = Modifiers::kShortcut;
  const Modifiers shift = Modifiers::kShift;
  auto named = [&](std::string_view name, Modifiers required, Modifiers optional) {
    return io::event::Filter(key::Filter{.Focus = tag, .Required = required, .Optional = optional, .Name = std::string(name)});
  };
  // The capacity matches the 15 fixed filters plus the four arrows; n counts the entries actually
  // used.
  std::array<io::event::Filter, 19> filters;
  size_t n = 0;
  filters[n++] = key::FocusFilter{tag};
  filters[n++] = io::transfer::TargetFilter{tag, "application/text"};
  // In named, the required modifiers must be held and the optional ones may be; Shift stays
  // optional here so that Shift+Return reaches Command and inserts a line feed.
  filters[n++] = named(key::kNameEnter, {}, shift);
  filters[n++] = named(key::kNameReturn, {}, shift);
  filters[n++] = named("Z", ctrl, shift);
  filters[n++] = named("C", ctrl, {});
  filters[n++] = named("V", ctrl, {});
  filters[n++] = named("X", ctrl, {});
  filters[n++] = named("A", ctrl, {});
  filters[n++] = named(key::kNameDeleteBackward, {}, ctrl | shift);
  filters[n++] = named(key::kNameDeleteForward, {}, ctrl | shift);
  filters[n++] = named(key::kNameHome, {}, ctrl | shift);
  filters[n++] = named(key::kNameEnd, {}, ctrl | shift);
  filters[n++] = named(key::kNamePageDown, {}, shift);
  filters[n++] = named(key::kNamePageUp, {}, shift);
  // At the ends of the text the arrows that lead out of it are left to other handlers.
  if (!at_beginning) {
    filters[n++] = named(key::kNameLeftArrow, {}, ctrl | shift);
    filters[n++] = named(key::kNameUpArrow, {}, ctrl | shift);
  }
  if (!at_end) {
    filters[n++] = named(key::kNameRightArrow, {}, ctrl | shift);
    filters[n++] = named(key::kNameDownArrow, {}, ctrl | shift);
  }
  const std::span<const io::event::Filter> fs(filters.data(), n);

  // adjust counts the characters of input-method edits that Replace dropped through Filter or
  // MaxLen, so later selection offsets from the input method can be shifted back; for example, if
  // "abc" arrives and "b" is filtered out, 2 are inserted, adjust is 1, and a following selection
  // at 3 lands at 2.
  int64_t adjust = 0;
  while (std::optional<io::event::Event> e = gtx.Source.Event(fs)) {
    // Any event restarts the caret blink.
    blink_start_ = gtx.Now;
    if (const auto* f = std::get_if<key::FocusEvent>(&*e)) {
      // A focus change forgets what the input method was told and asked.
      ime_ = ImeState{};
      if (f->Focus && !ReadOnly) gtx.Execute(key::SoftKeyboardCmd{true});
    } else if (const auto* k = std::get_if<key::Event>(&*e)) {
      if (!gtx.Focused(tag) || k->State != key::State::kPress) continue;
      // Without Shift, Return or Enter submits the current text instead of inserting a line feed.
      if (!ReadOnly && Submit && (k->Name == key::kNameReturn || k->Name == key::kNameEnter) &&
          !Any(k->Modifiers, shift)) {
        return SubmitEvent{Text()};
      }
      scroll_caret_ = true;
      scroller_.Stop();
      if (std::optional<EditorEvent> r = Command(gtx, *k)) return r;
    } else if (const auto* s = std::get_if<key::SnippetEvent>(&*e)) {
      UpdateSnippet(gtx, s->Start, s->End);
    } else if (const auto* ed = std::get_if<key::EditEvent>(&*e)) {
      if (ReadOnly) continue;
      scroll_caret_ = true;
      scroller_.Stop();
      std::string t = ed->Text;
      bool submit = false;
      if (Submit) {
        // When submitting, everything from the first line feed on is dropped and a SubmitEvent
        // follows the edit; otherwise a single-line editor turns line feeds into spaces.
        if (size_t lf = t.find('\n'); lf != std::string::npos) {
          t.resize(lf);
          submit = true;
        }
      } else if (SingleLine) {
        LineFeedsToSpaces(t);
      }
      const int64_t inserted = Replace(ed->Range.Start, ed->Range.End, t, true);
      adjust += static_cast<int64_t>(utf8::RuneCount(ed->Text)) - inserted;
      text_.MoveCaret(0, 0);
      if (submit) {
        SubmitEvent sub{Text()};
        // If the edit changed the buffer, the ChangeEvent goes first and the submit is queued for
        // the next ProcessEvents call.
        if (buffer_.Changed()) {
          pending_.push_back(std::move(sub));
          return ChangeEvent{};
        }
        return sub;
      }
    } else if (auto* d = std::get_if<io::transfer::DataEvent>(&*e)) {
      scroll_caret_ = true;
      scroller_.Stop();
      // A transfer without an opener or stream is skipped; a failure from Close is ignored.
      if (!d->Open) continue;
      std::shared_ptr<io::ReadCloser> stream = d->Open();
      if (stream == nullptr) continue;
      Result<std::string> content = io::ReadAll(*stream);
      (void)stream->Close();
      // Data that cannot be read is dropped without a word.
      if (content && Insert(*content) > 0) return ChangeEvent{};
    } else if (const auto* sel = std::get_if<key::SelectionEvent>(&*e)) {
      scroll_caret_ = true;
      scroller_.Stop();
      // The accumulated shift is applied once and then reset for the next run of edits.
      text_.SetCaret(sel->Start - adjust, sel->End - adjust);
      adjust = 0;
    }
  }
  // Edits that returned nothing earlier, such as input-method text without a submit, are reported
  // here as one ChangeEvent.
  if (buffer_.Changed()) return ChangeEvent{};
  return std::nullopt;
}

// Shift extends the selection instead of clearing it, and d is negative in right-to-left text, so
// Left moves forward there.
std::optional<EditorEvent> Editor::Command(const layout::Context& gtx, const key::Event& k) {
  const bool extend = Any(k.Modifiers, Modifiers::kShift);
  const SelectionAction a = extend ? SelectionAction::kExtend : SelectionAction::kClear;
  const int64_t d = RightToLeft(gtx) ? -1 : 1;
  const std::string_view name = k.Name;
  if (Any(k.Modifiers, Modifiers::kShortcut)) {
    if (name == "A") {
      text_.SetCaret(0, text_.Len());
    } else if (name == "C" || name == "X") {
      text_.SelectedText(scratch_);
      if (scratch_.empty()) return std::nullopt;
      gtx.Execute(io::clipboard::WriteCmd{"application/text", std::make_shared<io::BytesReader>(scratch_)});
      // Delete(1) with a selection removes exactly the selection (see Delete), so a cut removes
      // what was copied.
      if (name == "X" && !ReadOnly && Delete(1) != 0) return ChangeEvent{};
    } else if (name == "V") {
      if (!ReadOnly) gtx.Execute(io::clipboard::ReadCmd{Tag()});
    } else if (name == "Z") {
      // Ctrl+Shift+Z redoes and Ctrl+Z undoes.
      if (!ReadOnly) return extend ? Redo() : Undo();
    } else if (name == key::kNameHome) {
      text_.MoveTextStart(a);
    } else if (name == key::kNameEnd) {
      text_.MoveTextEnd(a);
    }
    // Ctrl with anything else (the arrows, Backspace, Delete) does nothing.
    return std::nullopt;
  }
  if (name == key::kNameReturn || name == key::kNameEnter) {
    if (!ReadOnly && Insert("\n") > 0) return ChangeEvent{};
  } else if (name == key::kNameDeleteBackward) {
    if (!ReadOnly && Delete(-1) != 0) return ChangeEvent{};
  } else if (name == key::kNameDeleteForward) {
    if (!ReadOnly && Delete(1) != 0) return ChangeEvent{};
  } else if (name == key::kNameUpArrow) {
    text_.MoveLines(-1, a);
  } else if (name == key::kNameDownArrow) {
    text_.MoveLines(1, a);
  } else if (name == key::kNameLeftArrow || name == key::kNameRightArrow) {
    const int64_t step = name == key::kNameLeftArrow ? -d : d;
    if (extend) {
      text_.MoveCaret(step, 0);
    } else {
      // Without Shift the selection is cleared first and both ends move together, leaving a
      // collapsed caret one step away.
      text_.ClearSelection();
      text_.MoveCaret(step, step);
    }
  } else if (name == key::kNamePageUp) {
    text_.MovePages(-1, a);
  } else if (name == key::kNamePageDown) {
    text_.MovePages(1, a);
  } else if (name == key::kNameHome) {
    text_.MoveLineStart(a);
  } else if (name == key::kNameEnd) {
    text_.MoveLineEnd(a);
  }
  return std::nullopt;
}

// Editing.

bool Editor::ReadRunes(int64_t start, int64_t end, std::string& out) {
  // Rune indices are turned into byte offsets; the loop reads repeatedly because ReadAt may return
  // short counts, and it stops on an error or a zero count.
  const int64_t from = text_.ByteOffset(start), to = text_.ByteOffset(end);
  out.resize(static_cast<size_t>(std::max<int64_t>(to - from, 0)));
  size_t n = 0;
  while (n < out.size()) {
    auto r = text_.ReadAt(std::span(reinterpret_cast<uint8_t*>(out.data()) + n, out.size() - n),
                          from + static_cast<int64_t>(n));
    if (!r || *r == 0) break;
    n += *r;
  }
  // Returns true only when the whole range was read; out keeps whatever was read.
  const bool whole = n == out.size();
  out.resize(n);
  return whole;
}

int64_t Editor::Replace(int64_t start, int64_t end, std::string_view s, bool add_history) {
  if (start > end) std::swap(start, end);
  const int64_t len = text_.Len();
  // Ranges come from the input method too: one that reaches before the text starts at 0, so the
  // length limit and the undo record count only real characters.
  start = std::clamp<int64_t>(start, 0, len);
  end = std::clamp<int64_t>(end, 0, len);
  const int64_t replaced = end - start;
  // The length limit cuts, the filter drops; each invalid byte is one character.
  std::string accepted;
  accepted.reserve(s.size());
  int64_t count = 0;
  for (size_t pos = 0; pos < s.size();) {
    // At least one byte is taken per step so the loop always advances; an invalid byte counts as
    // one character.
    const size_t size = std::max<size_t>(utf8::DecodeRune(s, pos).size, 1);
    const std::string_view ch = s.substr(pos, size);
    pos += size;
    // Input stops once the resulting length would reach MaxLen: with length 8, 2 replaced and
    // MaxLen 10, four characters are accepted and the fifth stops the loop.
    if (MaxLen > 0 && len - replaced + count >= MaxLen) break;
    // A non-empty Filter keeps only characters found in it; rejected ones are skipped without
    // ending the loop.
    if (!Filter.empty() && Filter.find(ch) == std::string::npos) continue;
    accepted.append(ch);
    ++count;
  }
  if (add_history) {
    Modification m{.StartRune = start, .ApplyContent = accepted, .ReverseContent = {}};
    ReadRunes(start, end, m.ReverseContent);
    // A new edit discards any redo entries past next_history_idx_ before it is recorded.
    history_.resize(next_history_idx_);
    history_.push_back(std::move(m));
    ++next_history_idx_;
  }
  const int64_t inserted = text_.Replace(start, end, accepted);
  const int64_t new_end = start + inserted;
  // Snippet ends after the replaced range shift by the change in length; ends inside it are pulled
  // back to the new end. Replacing 2..5 with one character gives new_end 3: 8 becomes 6, 4 becomes
  // 3, and 2 stays.
  auto move = [&](int64_t& p) {
    if (p > end) {
      p += new_end - end;
    } else if (p > new_end) {
      p = new_end;
    }
  };
  move(ime_.start);
  move(ime_.end);
  return inserted;
}

int64_t Editor::Insert(std::string_view s) {
  Prepare();
  std::string t(s);
  if (SingleLine) LineFeedsToSpaces(t);
  const auto [start, end] = text_.Selection();
  const int64_t n = Replace(start, end, t, true);
  text_.MoveCaret(0, 0);
  // The caret goes after the inserted text; min is used because the selection may be reversed.
  const int64_t at = std::min(start, end) + n;
  text_.SetCaret(at, at);
  scroll_caret_ = true;
  return n;
}

int64_t Editor::Delete(int64_t grapheme_clusters) {
  Prepare();
  int64_t n = grapheme_clusters;
  if (n == 0) return 0;
  // With a selection, one step of n is taken up by removing the selection itself: Delete(1)
  // removes just the selection, while Delete(2) removes it plus one cluster more.
  if (text_.SelectionLen() > 0) n += n > 0 ? -1 : 1;
  text_.MoveCaret(0, n);
  const auto [start, end] = text_.Selection();
  Replace(start, end, "", true);
  text_.MoveCaret(0, 0);
  text_.ClearSelection();
  // The count is signed and is zero when nothing was removed, which is what the callers test.
  return end - start;
}

void Editor::SetText(std::string_view s) {
  Prepare();
  std::string t(s);
  if (SingleLine) LineFeedsToSpaces(t);
  // Goes through history, so setting the text can be undone.
  Replace(0, text_.Len(), t, true);
  SetCaret(0, 0);
}

std::optional<EditorEvent> Editor::Undo() {
  if (history_.empty() || next_history_idx_ == 0) return std::nullopt;
  // Undo swaps the applied text back for the text it replaced, without recording history, and
  // selects the restored text.
  const Modification m = history_[next_history_idx_ - 1];
  const int64_t applied = static_cast<int64_t>(utf8::RuneCount(m.ApplyContent));
  Replace(m.StartRune, m.StartRune + applied, m.ReverseContent, false);
  SetCaret(m.StartRune + static_cast<int64_t>(utf8::RuneCount(m.ReverseContent)), m.StartRune);
  --next_history_idx_;
  return ChangeEvent{};
}

std::optional<EditorEvent> Editor::Redo() {
  // Redo reapplies the entry at next_history_idx_ over the restored text and selects the result.
  if (history_.empty() || next_history_idx_ == history_.size()) return std::nullopt;
  const Modification m = history_[next_history_idx_];
  const int64_t reversed = static_cast<int64_t>(utf8::RuneCount(m.ReverseContent));
  Replace(m.StartRune, m.StartRune + reversed, m.ApplyContent, false);
  SetCaret(m.StartRune + static_cast<int64_t>(utf8::RuneCount(m.ApplyContent)), m.StartRune);
  ++next_history_idx_;
  return ChangeEvent{};
}

// Layout.

layout::Dimensions Editor::Layout(const layout::Context& gtx, text::Shaper* lt, const font::Font& font,
                                  unit::Sp size, op::CallOp text_material, op::CallOp select_material) {
  // All pending input is handled before layout; the events are discarded here.
  while (Update(gtx)) {
  }
  text_.Layout(gtx, lt, font, size);
  // The offset again, clamped to the new text's size.
  text_.ScrollRel(0, 0);
  if (scroll_caret_) {
    scroll_caret_ = false;
    text_.ScrollToCaret();
  }
  const layout::Dimensions dims = text_.Dimensions();
  op::Ops& ops = *gtx.Ops;
  // Input handlers and painting are clipped to the visible size of the text.
  op::clip::Stack area = op::clip::Rect{{{0, 0}, dims.Size}}.Push(ops);
  io::pointer::Add(ops, io::pointer::Cursor::kText);
  io::event::Op(ops, Tag());
  key::InputHintOp{Tag(), InputHint}.Add(ops);
  scroller_.Add(ops);
  clicker_.Add(ops);
  dragger_.Add(ops);

  // The caret shows for the first half of every second after the last input, and stays on once
  // 10 s have passed without input, when the redraws stop.
  show_caret_ = false;
  const bool focused = gtx.Focused(Tag());
  if (focused) {
    // For example, at 1.3 s since input the next redraw comes 200 ms later and the caret shows
    // (300 ms into the second); at 1.7 s the redraw comes in 300 ms and the caret is hidden; at 12
    // s no redraw is asked for and the caret stays on.
    const auto dt = gtx.Now - blink_start_;
    if (dt < kBlinksFor) {
      const auto into = dt % kBlinkHalf;
      gtx.Execute(op::InvalidateCmd{gtx.Now + (kBlinkHalf - into)});
    }
    show_caret_ = dt >= kBlinksFor || dt % kBlinkPeriod < kBlinkHalf;
  }
  io::semantic::Add(ops, io::semantic::ClassOp::kEditor);
  // The selection is painted only while the editor has focus, and empty text paints nothing but
  // the caret.
  if (text_.Len() > 0) {
    if (focused) text_.PaintSelection(gtx, select_material);
    text_.PaintText(gtx, text_material);
  }
  // The caret needs an enabled context, the blink phase and a writable editor.
  if (gtx.Enabled() && show_caret_ && !ReadOnly) text_.PaintCaret(gtx, text_material);
  area.Pop();
  return dims;
}

// Reading and the caret.

std::string Editor::Text() {
  Prepare();
  return std::string(text_.Text(scratch_));
}

int64_t Editor::Len() {
  Prepare();
  return text_.Len();
}

std::pair<int64_t, int64_t> Editor::Selection() {
  Prepare();
  return text_.Selection();
}

int64_t Editor::SelectionLen() {
  Prepare();
  return text_.SelectionLen();
}

std::string Editor::SelectedText() {
  Prepare();
  return std::string(text_.SelectedText(scratch_));
}

void Editor::ClearSelection() {
  Prepare();
  text_.ClearSelection();
}

// Unlike MoveCaret, this also scrolls the caret into view on the next layout and stops any fling.
void Editor::SetCaret(int64_t start, int64_t end) {
  Prepare();
  text_.SetCaret(start, end);
  scroll_caret_ = true;
  scroller_.Stop();
}

void Editor::MoveCaret(int64_t start_delta, int64_t end_delta) {
  Prepare();
  text_.MoveCaret(start_delta, end_delta);
}

ScreenPos Editor::CaretPos() {
  Prepare();
  return text_.CaretPos();
}

f32::Point Editor::CaretCoords() {
  Prepare();
  return text_.CaretCoords();
}

Result<size_t> Editor::Read(std::span<uint8_t> p) {
  Prepare();
  return text_.Read(p);
}

int64_t Editor::Seek(int64_t offset, int whence) {
  Prepare();
  return text_.Seek(offset, whence);
}

Result<int64_t> Editor::WriteTo(FunctionRef<Status(std::span<const uint8_t>)> w) {
  Prepare();
  return text_.WriteTo(w);
}

void Editor::Regions(int64_t start, int64_t end, std::vector<Region>& regions) {
  Prepare();
  text_.Regions(start, end, regions);
}

}  // namespace teglo::widget
