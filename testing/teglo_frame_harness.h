// A headless stand-in for a platform window around one input router: it owns an operation list,
// the router and a frame clock, records frames, asks the router what a window asks after each
// frame (and logs the answers), serves clipboard reads from a fake clipboard, and queues pointer,
// touch, pen and key input the way a window does.
//
//   teglo::testing::FrameHarness h;
//   h.Frame([&](teglo::op::Ops& o, teglo::io::input::Source src) { ... record, call src.Event ... });
//   h.MousePress({5, 5});
//   EXPECT_EQ(h.TakeLog(), (std::vector<std::string>{"wakeup: at once"}));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "teglo/app/frame.h"
#include "teglo/f32/f32.h"
#include "teglo/image/image.h"
#include "teglo/io/event.h"
#include "teglo/io/input/router.h"
#include "teglo/io/key.h"
#include "teglo/io/pointer.h"
#include "teglo/io/stream.h"
#include "teglo/layout/context.h"
#include "teglo/op/ops.h"
#include "testing/teglo_frame_inspector.h"

namespace teglo::testing {

// A byte stream that counts its reads and closes; with fail_after set, reads past that many bytes
// fail.
class CountingStream final : public io::ReadCloser {
 public:
  explicit CountingStream(std::string bytes, size_t fail_after = SIZE_MAX)
      : bytes_(std::move(bytes)), fail_after_(fail_after) {}

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Close() override;

  int closes() const { return closes_; }
  size_t bytes_read() const { return pos_; }

 private:
  std::string bytes_;
  size_t fail_after_;
  size_t pos_ = 0;
  int closes_ = 0;
};

class FrameHarness {
 public:
  using Clock = std::chrono::steady_clock;
  using Record = std::function<void(op::Ops&, io::input::Source)>;

  // Pen values of a pen event.
  struct Pen {
    float pressure = 0;
    f32::Point tilt{};
    float rotation = 0;
    bool eraser = false;
  };

  FrameHarness();

  // One frame: resets the list, records it with an enabled Source, hands it to the router, then
  // asks the after-frame questions in a window's order (soft keyboard, hint, clipboard write,
  // clipboard request, editor state, cursor) and logs the answers that say something. A
  // clipboard request is served from the fake clipboard as a data event.
  void Frame(const Record& record);
  // One frame laid out like a window's: the root context from a frame event of the given size and
  // metric at the frame clock's time (app::NewContext), the widget, then the after-frame
  // questions as in Frame. Returns what the widget took.
  layout::Dimensions Layout(image::Point size, unit::Metric metric, layout::Widget w);
  // What the last frame shows, read back from its list (texts, fills, input areas, cursors) for a
  // window of the last Layout's size.
  InspectedFrame Inspect() const { return teglo::testing::Inspect(ops_, size_); }

  // The frame clock.
  Clock::time_point Now() const { return now_; }
  void Advance(Clock::duration d) { now_ += d; }

  // Platform input; each asks WakeupTime afterwards and logs a frame it asks for.
  void MousePress(f32::Point p, io::pointer::Buttons b = io::pointer::Buttons::kPrimary);
  void MouseMove(f32::Point p);
  void MouseRelease(f32::Point p);
  void Scroll(f32::Point p, f32::Point distance);
  void TouchPress(io::pointer::ID id, f32::Point p);
  void TouchMove(io::pointer::ID id, f32::Point p);
  void TouchRelease(io::pointer::ID id, f32::Point p);
  void PenPress(f32::Point p, Pen pen);
  void PenMove(f32::Point p, Pen pen);
  void PenRelease(f32::Point p, Pen pen);
  void Cancel();
  void KeyPress(std::string name, io::key::Modifiers mods = {});
  void KeyRelease(std::string name, io::key::Modifiers mods = {});
  // Tab (Shift+Tab with shift) as a system event; when no handler took it, the window moves the
  // focus itself and, when that left something pending, reveals it in the viewport.
  void Tab(bool shift = false);
  // Any event, as the platform queues it.
  void Queue(const io::event::Event& e);
  // The window asks when to draw and logs it: "wakeup: at once", "wakeup: in 16ms".
  void AskWakeup();
  // Moves the platform's event clock (each event also moves it by 1 ms).
  void AdvanceEvents(std::chrono::nanoseconds d) { time_ns_ += static_cast<uint64_t>(d.count()); }

  // The fake system clipboard. A cleared one answers reads with nothing to paste.
  void SetClipboard(std::string mime, std::string text);
  void ClearClipboard() { clip_empty_ = true; }
  const std::string& ClipboardMime() const { return clip_mime_; }
  const std::string& ClipboardText() const { return clip_text_; }
  // The streams the fake clipboard handed out, in order.
  const std::vector<std::shared_ptr<CountingStream>>& ClipboardStreams() const { return clip_streams_; }

  // The log since the last call.
  std::vector<std::string> TakeLog();

  io::input::Router& router() { return router_; }
  op::Ops& ops() { return ops_; }
  // What the window shows of its content, for revealing the focus.
  image::Rectangle viewport{{0, 0}, {800, 600}};

 private:
  // The window's questions after a frame.
  void AfterFrame();
  void Pointer(io::pointer::Kind k, io::pointer::Source s, io::pointer::ID id, f32::Point p, const Pen& pen,
               f32::Point scroll);

  op::Ops ops_;
  image::Point size_{800, 600};  // of the last Layout
  io::input::Router router_;
  Clock::time_point now_;
  uint64_t time_ns_ = 0;  // the platform's event clock
  io::pointer::Buttons buttons_{};
  io::pointer::Buttons pen_buttons_{};  // the tip, while the pen is pressed
  std::string clip_mime_ = "text/plain";
  std::string clip_text_;
  bool clip_empty_ = false;
  std::vector<std::shared_ptr<CountingStream>> clip_streams_;
  io::key::InputHint hint_ = io::key::InputHint::kAny;
  io::input::EditorState editor_;
  io::pointer::Cursor cursor_ = io::pointer::Cursor::kDefault;
  std::vector<std::string> log_;
};

}  // namespace teglo::testing
