// The seams of a window: the events it delivers, the platform driver behind it (Wayland, X11, or
// a test's scripted driver), the callbacks through which a driver reports to the window, and the
// GPU context a driver makes for the window's surface.
//
// A driver constructor is registered by an explicit call at program start:
//
//   app::SetWaylandDriver(&wayland::NewWindow);   // tried first
//   app::SetX11Driver(&x11::NewWindow);            // then this one
//
// A constructor gets the window's Callbacks and the option list, makes the platform window,
// registers itself with Callbacks::SetDriver exactly once and returns success; or it returns an
// error and leaves no driver behind.
//
// Everything a driver does with the callbacks happens on the window's event-loop thread (inside
// Window::Event); only Driver::Invalidate is called from other threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "teglo/app/config.h"
#include "teglo/app/frame.h"
#include "teglo/base/error.h"
#include "teglo/f32/f32.h"
#include "teglo/gpu/driver/driver.h"
#include "teglo/io/event.h"
#include "teglo/io/input/key_queue.h"
#include "teglo/io/key.h"
#include "teglo/io/pointer.h"
#include "teglo/io/system.h"
#include "teglo/op/ops.h"

namespace teglo::app {

// A GPU surface that must be rebuilt before it can be drawn to ("app: GPU surface out of date").
inline constexpr ErrorKind kErrOutOfDate{"app: GPU surface out of date"};

// The window's configuration changed; Config is what the application sees.
struct ConfigEvent {
  app::Config Config{};
};

// The platform window is gone: on an ordinary close without an error. A driver reports it once,
// however many closes it was asked for, and nothing after it: the window then drops the driver.
struct DestroyEvent {
  std::optional<Error> Err{};
};

// The native view of an X11 window; all zero when it went away.
struct X11ViewEvent {
  void* Display = nullptr;
  uintptr_t Window = 0;
  bool Valid() const { return Display != nullptr || Window != 0; }
};

// The native view of a Wayland window; all zero when it went away.
struct WaylandViewEvent {
  void* Display = nullptr;
  void* Surface = nullptr;
  bool Valid() const { return Display != nullptr || Surface != nullptr; }
};

// The window was woken with nothing else to report.
struct WakeupEvent {};

// What Window::Event delivers.
using Event = std::variant<FrameEvent, ConfigEvent, DestroyEvent, X11ViewEvent, WaylandViewEvent, WakeupEvent>;

// A driver's frame: the frame event and whether the GPU surface must be refreshed (resized)
// before drawing.
struct DriverFrameEvent {
  FrameEvent Frame{};
  bool Sync = false;

  // A frame of the given size and metric at now, as every driver makes them.
  static DriverFrameEvent At(std::chrono::steady_clock::time_point now, image::Point size, unit::Metric metric,
                             bool sync) {
    DriverFrameEvent f;
    f.Frame.Now = now;
    f.Frame.Size = size;
    f.Frame.Metric = metric;
    f.Sync = sync;
    return f;
  }
};

// What a driver hands the window: its own kinds, or input for the window's router.
using DriverEvent = std::variant<DriverFrameEvent, ConfigEvent, DestroyEvent, X11ViewEvent, WaylandViewEvent,
                                 WakeupEvent, io::event::Event>;

// The input-method state the window keeps for the focused editor: the editor's selection and
// snippet, and the composing region of an input method ((-1, -1): none).
struct EditorState {
  io::input::EditorState Editor{};
  io::key::Range Compose{-1, -1};

  // Replaces the runes of r (ordered) by text: moves the selection along and keeps the snippet a
  // true copy of the text it covers.
  void Replace(io::key::Range r, std::string_view text);
  friend bool operator==(const EditorState&, const EditorState&) = default;
};

// The GPU side of a window's surface (EGL or Vulkan). Made by the driver at the first frame,
// locked (made current) on the event-loop thread, then used only there.
class GPUContext {
 public:
  virtual ~GPUContext() = default;
  virtual gpu::driver::API API() = 0;
  virtual Status Lock() = 0;
  virtual Status Present() = 0;
  // The surface may have changed size; kErrOutOfDate when it must be rebuilt.
  virtual Status Refresh() = 0;
  virtual void Release() = 0;
  virtual Result<gpu::driver::RenderTarget> RenderTarget() = 0;
  virtual void Unlock() = 0;
};

// A platform window.
class Driver {
 public:
  virtual ~Driver() = default;

  // Runs the options on a copy of the driver's own Config with its own metric, carries out what
  // changed and reports the whole Config back as a ConfigEvent.
  virtual void Configure(std::span<const Option> options) = 0;
  virtual void EditorStateChanged(const EditorState& old_state, const EditorState& new_state) = 0;
  // Loops: Callbacks::NextEvent, and while it has nothing, dispatches platform events once
  // (which may block until platform input or a wake-up).
  virtual app::Event Event() = 0;
  // Draws the application's operations for the last frame (Callbacks::ProcessFrame).
  virtual void Frame(op::Ops& ops) = 0;
  // The frame just processed presented nothing (its surface was out of date). A driver that waits
  // for its next frame on what presenting starts (a compositor's frame callback) must still get the
  // window its next frame.
  virtual void FrameSkipped() = 0;
  // From any thread: posts a wake-up (one slot; a full slot drops it) and wakes the dispatch,
  // which answers it with Callbacks::Invalidate.
  virtual void Invalidate() = 0;
  virtual Result<std::unique_ptr<GPUContext>> NewContext() = 0;
  // The platform actions the driver supports; other bits are ignored.
  virtual void Perform(io::system::Action actions) = 0;
  // Hands the event to Callbacks::ProcessEvent.
  virtual void ProcessEvent(const DriverEvent& e) = 0;
  // Starts reading the clipboard; the content arrives later as a transfer data event. Every read
  // is answered (io::clipboard::Contents): with the text, or with nothing to paste. The handlers
  // waiting for the clipboard wait for that answer. A read while one is under way is answered by
  // that one.
  virtual void ReadClipboard() = 0;
  // Runs f, and has run it when it returns.
  virtual void Run(const std::function<void()>& f) = 0;
  // On: produce frames continuously; off: only on demand.
  virtual void SetAnimating(bool on) = 0;
  virtual void SetCursor(io::pointer::Cursor c) = 0;
  virtual void SetInputHint(io::key::InputHint hint) = 0;
  virtual void ShowTextInput(bool show) = 0;
  virtual void WriteClipboard(std::string mime, std::string bytes) = 0;
};

class Window;

// The window as its driver sees it. Made by the window; valid while the window lives.
class Callbacks {
 public:
  explicit Callbacks(Window* w) : w_(w) {}

  // Registers the driver; the window owns it from now on. A null driver stops with "nil driver".
  void SetDriver(std::unique_ptr<Driver> d);
  // Draws ops (after the window wraps them with its title bar); ack, when given, is called once
  // as soon as the frame is handed on, before presenting.
  void ProcessFrame(op::Ops& ops, const std::function<void()>& ack);
  // Returns whether the window wants a frame now.
  bool ProcessEvent(const DriverEvent& e);
  // The coalesced event to deliver next, if any.
  std::optional<app::Event> NextEvent();
  // The driver's answer to a wake-up.
  void Invalidate();
  // The window action whose area lies under p, if any.
  std::optional<io::system::Action> ActionAt(f32::Point p) const;
  // Typed text for the focused editor.
  void EditorInsert(std::string_view text);
  void EditorReplace(io::key::Range r, std::string_view text);
  void SetEditorSelection(io::key::Range r);

 private:
  Window* w_;
};

// A driver constructor.
using DriverConstructor = std::function<Status(Callbacks& cb, std::span<const Option> options)>;

// Register the constructors (an empty function removes one). Windows created later try Wayland,
// then X11.
void SetWaylandDriver(DriverConstructor ctor);
void SetX11Driver(DriverConstructor ctor);

// The application identifier drivers give the platform (X11 class hint, Wayland app id). Set it
// before the first window; SetDefaultID sets it from the program path's base name when empty.
void SetID(std::string id);
void SetDefaultID(std::string_view argv0);
std::string ID();

// Blocks forever: what the process's main thread runs once the windows have their own threads.
[[noreturn]] void Main();

}  // namespace teglo::app
