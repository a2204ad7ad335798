// The input router of one window. After a frame is drawn the window hands its operation list to
// Frame, from which the router learns which handlers exist, where their input areas lie and which
// can take the keyboard focus; every platform event goes to Queue. While the next frame is laid
// out, handlers pull their events through a Source and issue commands through it:
//
//   input::Router router;                      // a zero router is ready
//   router.Frame(ops);                         // after drawing ops
//   router.Queue(pointer_event);               // from the platform, between frames
//   input::Source src = router.Source();       // carried by the layout context
//   while (auto e = src.Event(pointer::Filter{tag, pointer::Kind::kPress})) ...
//   src.Execute(key::FocusCmd{tag});
//
// Between two frames the router keeps a list of state changes: the first is the state the current
// frame's handlers see, each later one an input event with the state after it and the handler
// events still to be fetched. A command runs at once on the first state (and the later input is
// routed again on top of it) unless that would make a handler miss an event of a kind it has
// already taken everything of in this frame period; then it, and every later command, waits for
// the next Frame.
//
// One window thread; no locks.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "teglo/f32/f32.h"
#include "teglo/image/image.h"
#include "teglo/io/event.h"
#include "teglo/io/input/command.h"
#include "teglo/io/input/handler.h"
#include "teglo/io/input/key_queue.h"
#include "teglo/io/input/pointer_queue.h"
#include "teglo/io/key.h"
#include "teglo/io/stream.h"
#include "teglo/io/system.h"
#include "teglo/op/ops.h"
#include "teglo/op/reader.h"

namespace teglo::io::input {

// An event the platform window would handle itself when no handler takes it (Tab, Shift+Tab):
// key filters without a name do not catch it.
struct SystemEvent {
  event::Event Event;
};

// The tags waiting for the clipboard's contents, in request order.
struct ClipboardState {
  std::vector<event::Tag> receivers{};
  friend bool operator==(const ClipboardState&, const ClipboardState&) = default;
};

// The router's whole input state.
struct InputState {
  ClipboardState clipboard{};
  KeyState key{};
  PointerState pointer{};
  friend bool operator==(const InputState&, const InputState&) = default;
};

class Router;

// The handle through which handlers pull events and issue commands during layout. A value; the
// zero Source is disabled.
class Source {
 public:
  Source() = default;

  bool Enabled() const { return r_ != nullptr && !disabled_; }
  // A copy that returns no events and ignores commands.
  Source Disabled() const {
    Source s = *this;
    s.disabled_ = true;
    return s;
  }
  // The next event that matches one of the filters; none when nothing matches or the source is
  // disabled.
  std::optional<event::Event> Event(std::span<const event::Filter> filters) const;
  template <class... F>
  std::optional<event::Event> Event(const F&... filters) const {
    const std::array<event::Filter, sizeof...(F)> a{event::Filter(filters)...};
    return Event(std::span<const event::Filter>(a));
  }
  // Passes the command to the router; ignored when disabled.
  void Execute(Command c) const;
  // Whether tag has the keyboard focus in the state the current frame's handlers see.
  bool Focused(event::Tag tag) const;

 private:
  friend class Router;
  explicit Source(Router* r) : r_(r) {}

  Router* r_ = nullptr;
  bool disabled_ = false;
};

class Router {
 public:
  using Clock = std::chrono::steady_clock;

  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  // Closes the data streams no handler took.
  ~Router();

  input::Source Source() { return input::Source(this); }

  // The operation list just drawn: the handlers, areas and focus order of the next frame period.
  void Frame(const op::Ops& ops);
  // An event from the platform.
  void Queue(const event::Event& e);
  void Queue(const SystemEvent& e);

  // The window's questions and orders.

  // Whether and when a new frame is needed: at once (the zero time) while handler events wait to
  // be fetched, else the earliest time a handler asked for; each request is reported once.
  std::pair<Clock::time_point, bool> WakeupTime();
  // The pending soft-keyboard request, reported once.
  input::TextInputState TextInputState();
  // The focused handler's input hint and whether it changed since last asked.
  std::pair<key::InputHint, bool> TextInputHint();
  // The focused editor's selection, caret and snippet, with the transform of its input area.
  input::EditorState EditorState();
  // The cursor to show.
  pointer::Cursor Cursor() const;
  // A pending clipboard write (MIME type and bytes), reported once.
  struct ClipboardWrite {
    std::string mime;
    std::string bytes;
  };
  std::optional<ClipboardWrite> WriteClipboard();
  // Whether the platform must read the clipboard and queue its contents as a transfer::DataEvent.
  bool ClipboardRequested();
  void MoveFocus(key::FocusDirection dir);
  // Scrolls the focused area so that it shows in viewport (window pixels).
  void RevealFocus(image::Rectangle viewport);
  // Scrolls the focused area by dist pixels.
  void ScrollFocus(image::Point dist);
  // Clicks the focused area at the centre of its bounds.
  void ClickFocus();
  std::optional<system::Action> ActionAt(f32::Point p) const;
  std::optional<SemanticID> SemanticAt(f32::Point p);
  void AppendSemantics(std::vector<SemanticNode>& nodes);

  // For tests and diagnostics.
  const HandlerTable& Handlers() const { return handlers_; }
  size_t NumChanges() const { return changes_.size(); }
  bool Deferring() const { return deferring_; }

 private:
  friend class input::Source;

  struct StateChange {
    std::optional<event::Event> event{};  // the input event that made it; none for the frame state
    InputState state{};
    std::vector<TaggedEvent> events{};  // still to be fetched, in delivery order
  };
  struct TaggedFilter {
    event::Tag tag{};
    HandlerFilter filter{};
  };
  // The stream of a delivered data event until a handler opens it or the next Frame closes it.
  struct DataSlot {
    std::shared_ptr<ReadCloser> stream{};
    bool taken = false;
  };
  struct CommandResult {
    InputState state{};
    std::vector<TaggedEvent> events{};
    // An offered stream nobody received; closed when the result is applied, never in a trial.
    std::shared_ptr<ReadCloser> unclaimed{};
  };

  Handler& StateFor(event::Tag tag);
  const InputState& FrameState() const;
  const InputState& LastState() const;
  void ChangeState(const event::Event* e, InputState state, std::vector<TaggedEvent>& events);
  void CollapseState(size_t i);
  void Collect(const op::Ops& ops);
  void Process(const event::Event& e, bool system);
  std::optional<event::Event> Event(std::span<const event::Filter> filters);
  void Execute(Command c);
  CommandResult ExecuteCommand(const Command& c);
  void ExecuteCommands();
  void ApplyResult(CommandResult& r);
  void ProcessWriteClipboard(const clipboard::WriteCmd& c);
  void Deliver(int area, const pointer::Event& e, const InputState& state);

  std::vector<f32::Affine2D> saved_trans_;
  std::vector<f32::Affine2D> trans_stack_;
  HandlerTable handlers_;
  PointerQueue pointer_;
  PointerCollector collector_;
  KeyQueue key_;
  std::vector<key::Filter> key_filter_;       // named in the last and the current frame period
  std::vector<key::Filter> key_next_filter_;  // named in the current period
  std::vector<key::Filter> key_scratch_;      // of the current Event call
  // The clipboard queue: a request not yet reported, and a pending write.
  bool clipboard_requested_ = false;
  std::string clipboard_mime_;
  std::optional<std::string> clipboard_text_;
  std::vector<StateChange> changes_;
  op::Reader reader_;
  bool wakeup_ = false;
  Clock::time_point wakeup_time_{};
  std::vector<Command> commands_;
  std::vector<std::shared_ptr<DataSlot>> transfers_;
  bool deferring_ = false;
  std::vector<TaggedFilter> scratch_filters_;  // entries past num_scratch_ are kept for reuse
  size_t num_scratch_ = 0;
  std::vector<event::Event> replay_;
  std::vector<TaggedEvent> scratch_events_;
};

}  // namespace teglo::io::input
