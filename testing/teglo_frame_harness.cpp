/*
 * Implements the harness declared in its header. A frame is recorded into one operation list and
 * handed to the router; AfterFrame then asks the router its questions in a fixed order and logs
 * only the answers that report something. Every input method builds a pointer or key event stamped
 * from the harness's own event clock and passes it through Queue, which also asks the router when
 * to draw and logs the answer. The fake clipboard is state shared between the two paths: a write
 * the router reports replaces it, and a read the router requests is answered by queuing a data
 * event that opens a new CountingStream each time.
 */
#include "testing/teglo_frame_harness.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "teglo/io/clipboard.h"

namespace teglo::testing {

using io::pointer::Kind;
using io::pointer::Source;

// The checks run in a fixed order. A closed stream refuses first, and an empty buffer then
// succeeds with zero. The fail limit comes before the end of data, so a limit at or below the data
// length fails instead of reporting end of file. With 10 bytes, fail_after 4 and an 8-byte buffer,
// the first read returns 4 and the next one fails.
Result<size_t> CountingStream::Read(std::span<uint8_t> buf) {
  if (closes_ > 0) return Fail("read of a closed stream");
  if (buf.empty()) return size_t{0};
  if (pos_ >= fail_after_) return Fail("read failed");
  if (pos_ >= bytes_.size()) return Fail(kEof);
  // Bounded by the buffer, by the bytes left and by the bytes left before the fail point; the
  // checks above make all three positive.
  size_t n = std::min({buf.size(), bytes_.size() - pos_, fail_after_ - pos_});
  std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

// Never fails and may be called repeatedly; each call counts, and every later Read fails.
Status CountingStream::Close() {
  ++closes_;
  return {};
}

// Starting one hour past the epoch keeps a deadline at the current frame time distinct from the
// zero time point, which AskWakeup and Tab read as "at once".
FrameHarness::FrameHarness() : now_(Clock::time_point{} + std::chrono::hours(1)) {}

void FrameHarness::Frame(const Record& record) {
  // Reset first so the list holds only this frame; Inspect reads the same list afterwards.
  ops_.Reset();
  record(ops_, router_.Source());
  AfterFrame();
}

layout::Dimensions FrameHarness::Layout(image::Point size, unit::Metric metric, layout::Widget w) {
  // Kept for Inspect, which bounds the root area by this size.
  size_ = size;
  app::FrameEvent e{.Now = now_, .Metric = metric, .Size = size, .Source = router_.Source()};
  layout::Dimensions d = w(app::NewContext(ops_, e));
  AfterFrame();
  return d;
}

void FrameHarness::AfterFrame() {
  // Must run first: the questions below read what the router took from this frame's list.
  router_.Frame(ops_);
  io::input::TextInputState ts = router_.TextInputState();
  // kKeep means the soft keyboard stays as it is, so nothing is logged.
  if (ts != io::input::TextInputState::kKeep) log_.push_back(fmt::format("keyboard: {}", io::input::String(ts)));
  auto [hint, changed] = router_.TextInputHint();
  if (changed) log_.push_back(fmt::format("hint: {}", static_cast<int>(hint)));
  // A write replaces the fake clipboard and makes it non-empty, so a read requested in the same
  // frame gets the text just written.
  if (std::optional<io::input::Router::ClipboardWrite> w = router_.WriteClipboard()) {
    log_.push_back(fmt::format("clipboard write: {} \"{}\"", w->mime, w->bytes));
    clip_mime_ = w->mime;
    clip_text_ = w->bytes;
    clip_empty_ = false;
  }
  if (router_.ClipboardRequested()) {
    if (clip_empty_) {
      log_.push_back("clipboard read: nothing");
      Queue(io::clipboard::Contents(clip_mime_, std::nullopt));
    } else {
      log_.push_back("clipboard read");
      std::string text = clip_text_;
      auto& streams = clip_streams_;
      // The opener copies the text, so a later SetClipboard does not change an event already
      // queued. It holds the stream list by reference, so the harness must outlive the event. Each
      // call adds one stream, which lets a test count how often the data was opened.
      Queue(io::transfer::DataEvent{clip_mime_, [text, &streams]() -> std::shared_ptr<io::ReadCloser> {
                                      streams.push_back(std::make_shared<CountingStream>(text));
                                      return streams.back();
                                    }});
    }
  }
  io::input::EditorState ed = router_.EditorState();
  // Logged only on change; editor_ keeps the last state logged.
  if (!(ed == editor_)) {
    editor_ = ed;
    log_.push_back(fmt::format("editor: selection [{},{}) caret {} snippet [{},{}) \"{}\" at {}",
                               ed.Selection.Range.Start, ed.Selection.Range.End, ed.Selection.Caret.Pos.String(),
                               ed.Snippet.Range.Start, ed.Snippet.Range.End, ed.Snippet.Text,
                               ed.Selection.Transform.String()));
  }
  io::pointer::Cursor c = router_.Cursor();
  // cursor_ starts at kDefault, so a default cursor is never logged until some other cursor has
  // been.
  if (c != cursor_) {
    cursor_ = c;
    log_.push_back(fmt::format("cursor: {}", io::pointer::String(c)));
  }
}

void FrameHarness::AskWakeup() {
  auto [at, wake] = router_.WakeupTime();
  if (!wake) return;
  // The zero time point means "at once". Any other deadline is logged relative to the frame clock:
  // with now_ at 1h and the deadline at 1h plus 16ms, the line reads "wakeup: in 16ms".
  if (at == Clock::time_point{}) {
    log_.push_back("wakeup: at once");
  } else {
    log_.push_back(fmt::format("wakeup: in {}ms",
                               std::chrono::duration_cast<std::chrono::milliseconds>(at - now_).count()));
  }
}

void FrameHarness::Queue(const io::event::Event& e) {
  router_.Queue(e);
  AskWakeup();
}

void FrameHarness::Pointer(Kind k, Source s, io::pointer::ID id, f32::Point p, const Pen& pen, f32::Point scroll) {
  // Each pointer event advances the event clock by 1 ms, so successive events carry strictly
  // increasing times.
  time_ns_ += 1000000;
  io::pointer::Event e{.Kind = k,
                       .Source = s,
                       .PointerID = id,
                       .Time = std::chrono::nanoseconds(time_ns_),
                       .Buttons = s == Source::kPen ? pen_buttons_ : buttons_,
                       .Position = p,
                       .Scroll = scroll};
  // Pen values are set only for pen events; the Pen{} that other sources pass is ignored.
  if (s == Source::kPen) {
    e.Pressure = pen.pressure;
    e.Tilt = pen.tilt;
    e.Rotation = pen.rotation;
    e.Eraser = pen.eraser;
  }
  Queue(e);
}

void FrameHarness::MousePress(f32::Point p, io::pointer::Buttons b) {
  // Buttons accumulate, so a second press while one button is held reports both.
  buttons_ |= b;
  Pointer(Kind::kPress, Source::kMouse, 0, p, Pen{}, {});
}
void FrameHarness::MouseMove(f32::Point p) { Pointer(Kind::kMove, Source::kMouse, 0, p, Pen{}, {}); }
void FrameHarness::MouseRelease(f32::Point p) {
  // A release clears every held button, not just one.
  buttons_ = {};
  Pointer(Kind::kRelease, Source::kMouse, 0, p, Pen{}, {});
}
void FrameHarness::Scroll(f32::Point p, f32::Point distance) {
  Pointer(Kind::kScroll, Source::kMouse, 0, p, Pen{}, distance);
}
void FrameHarness::TouchPress(io::pointer::ID id, f32::Point p) { Pointer(Kind::kPress, Source::kTouch, id, p, Pen{}, {}); }
void FrameHarness::TouchMove(io::pointer::ID id, f32::Point p) { Pointer(Kind::kMove, Source::kTouch, id, p, Pen{}, {}); }
void FrameHarness::TouchRelease(io::pointer::ID id, f32::Point p) {
  Pointer(Kind::kRelease, Source::kTouch, id, p, Pen{}, {});
}
// As the platforms report a pen: its tip is the primary button, down from the press to the release.
void FrameHarness::PenPress(f32::Point p, Pen pen) {
  pen_buttons_ |= io::pointer::Buttons::kPrimary;
  // The pen always uses pointer ID 1 and the mouse ID 0; touch uses the caller's ID.
  Pointer(Kind::kPress, Source::kPen, 1, p, pen, {});
}
void FrameHarness::PenMove(f32::Point p, Pen pen) { Pointer(Kind::kMove, Source::kPen, 1, p, pen, {}); }
void FrameHarness::PenRelease(f32::Point p, Pen pen) {
  pen_buttons_ = {};
  Pointer(Kind::kRelease, Source::kPen, 1, p, pen, {});
}
// Sent as a mouse event for pointer 0 at the origin; the tracked buttons are left as they are.
void FrameHarness::Cancel() { Pointer(Kind::kCancel, Source::kMouse, 0, {}, Pen{}, {}); }

void FrameHarness::KeyPress(std::string name, io::key::Modifiers mods) {
  Queue(io::key::Event{std::move(name), mods, io::key::State::kPress});
}
void FrameHarness::KeyRelease(std::string name, io::key::Modifiers mods) {
  Queue(io::key::Event{std::move(name), mods, io::key::State::kRelease});
}

void FrameHarness::Tab(bool shift) {
  io::key::Event e{"Tab", shift ? io::key::Modifiers::kShift : io::key::Modifiers{}, io::key::State::kPress};
  // Queued on the router directly, not through Queue, so the wakeup is read here to decide what
  // the window does.
  router_.Queue(io::input::SystemEvent{e});
  // A handler that takes Tab leaves its key event pending: the window draws and does no more.
  auto [at, pending] = router_.WakeupTime();
  if (pending && at == Clock::time_point{}) {
    log_.push_back("wakeup: at once");
    return;
  }
  // A later deadline is logged, but the window still moves the focus.
  if (pending) {
    log_.push_back(fmt::format("wakeup: in {}ms",
                               std::chrono::duration_cast<std::chrono::milliseconds>(at - now_).count()));
  }
  log_.push_back(shift ? "window: focus backward" : "window: focus forward");
  router_.MoveFocus(shift ? io::key::FocusDirection::kBackward : io::key::FocusDirection::kForward);
  auto [at2, moved] = router_.WakeupTime();
  // An immediate wakeup after MoveFocus is taken as the focus having moved, and only then is it
  // revealed in the viewport.
  if (moved && at2 == Clock::time_point{}) {
    log_.push_back("wakeup: at once");
    router_.RevealFocus(viewport);
  }
}

// Neither logs nor queues anything; it only changes what the next read request gets.
void FrameHarness::SetClipboard(std::string mime, std::string text) {
  clip_mime_ = std::move(mime);
  clip_text_ = std::move(text);
  clip_empty_ = false;
}

// Returns the log gathered so far and leaves it empty.
std::vector<std::string> FrameHarness::TakeLog() { return std::exchange(log_, {}); }

}  // namespace teglo::testing
