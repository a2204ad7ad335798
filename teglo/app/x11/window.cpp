#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "teglo/app/x11/x11.h"
#include "teglo/app/x11/xi2.h"
#include "teglo/app/xkb/xkb.h"
#include "teglo/base/fatal.h"
#include "teglo/base/log.h"
#include "teglo/io/clipboard.h"
#include "teglo/io/transfer.h"
#include "teglo/x11/errors.h"

// Xlib after the toolkit's headers: its macros clash with the toolkit's names.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <xkbcommon/xkbcommon-x11.h>

namespace {
constexpr long kXInputHint = InputHint;
}  // namespace
#undef None
#undef Status
#undef Bool
#undef InputHint

namespace teglo::app::x11 {

namespace pointer = io::pointer;
namespace key = io::key;

namespace {

constexpr long kXNone = 0L;

// The events the toolkit's window selects on itself.
constexpr long kWindowEvents = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                               PointerMotionMask | ExposureMask | StructureNotifyMask | FocusChangeMask;

// The largest piece of copied text the window puts into another program's property at once, on a
// server that takes requests that large (see SendPiece). Text up to a piece goes in one property;
// larger text goes in pieces, each sent once the requestor has taken the one before, so no request
// of the window is larger than the server takes and the window's loop never stalls writing one
// huge request.
constexpr size_t kSendPiece = size_t{256} << 10;

// The piece for this server: kSendPiece, or less where the server's largest request (262140 bytes
// without the big-requests extension) cannot hold that much beside the request's own header.
size_t SendPiece(Display* dpy) {
  long units = XExtendedMaxRequestSize(dpy);
  if (units == 0) units = XMaxRequestSize(dpy);
  // A ChangeProperty request's header, with the extra length word of a big request.
  constexpr size_t kChangePropertyHeader = 28;
  const size_t most = static_cast<size_t>(units) * 4;
  return most > kSendPiece + kChangePropertyHeader ? kSendPiece : most - kChangePropertyHeader;
}

// A property read off a window, whole.
struct PropertyValue {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  // The value as Xlib gives it (format-32 items as longs); empty unless whole.
  std::string bytes;
  // Whether the value held at most the bytes allowed; a larger one is not read.
  bool whole = true;
};

// Reads property `prop` of window `w` when its value holds at most `most` bytes; nullopt when the
// window has no such property (or is gone).
std::optional<PropertyValue> ReadProperty(Display* dpy, unsigned long w, Atom prop, size_t most) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // One long more than `most` bytes fill, so a value even one byte larger shows as such.
  const long longs = static_cast<long>(std::min<size_t>(most / 4 + 1, LONG_MAX / 4));
  if (XGetWindowProperty(dpy, w, prop, 0, longs, False, AnyPropertyType, &type, &format, &items, &after, &data) !=
      Success) {
    return std::nullopt;
  }
  std::optional<PropertyValue> p;
  if (type != static_cast<Atom>(kXNone)) {
    p.emplace();
    p->type = type;
    p->format = format;
    p->items = items;
    const size_t wire = items * static_cast<size_t>(format / 8);
    p->whole = after == 0 && wire <= most;
    if (p->whole && data != nullptr) {
      const size_t held = format == 32 ? items * sizeof(long) : wire;
      p->bytes.assign(reinterpret_cast<const char*>(data), held);
    }
  }
  if (data != nullptr) XFree(data);
  return p;
}


struct ContextRegistry {
  std::mutex mu;
  ContextConstructor ctor;
  VulkanContextConstructor vulkan;  // registered, not tried
};
ContextRegistry& Contexts() {
  static ContextRegistry r;
  return r;
}

// The atoms of a window, interned in this order.
enum AtomIndex {
  kUtf8String,
  kPlainText,
  kGtkTextBufferContents,
  kEvDelWindow,
  kClipboard,
  kPrimary,
  kClipboardContent,
  kAtom,
  kTargets,
  kWmName,
  kWmState,
  kWmStateFullscreen,
  kWmActiveWindow,
  kWmStateMaximizedHorz,
  kWmStateMaximizedVert,
  kIncr,
  kAtomCount,
};
constexpr std::array<const char*, kAtomCount> kAtomNames{
    "UTF8_STRING", "text/plain;charset=utf-8", "GTK_TEXT_BUFFER_CONTENTS", "WM_DELETE_WINDOW", "CLIPBOARD",
    "PRIMARY", "CLIPBOARD_CONTENT", "ATOM", "TARGETS", "_NET_WM_NAME", "_NET_WM_STATE",
    "_NET_WM_STATE_FULLSCREEN", "_NET_ACTIVE_WINDOW", "_NET_WM_STATE_MAXIMIZED_HORZ",
    "_NET_WM_STATE_MAXIMIZED_VERT", "INCR"};

constexpr int kXkbNewKeyboard = 0, kXkbMapNotify = 1, kXkbStateNotify = 2;

class X11Window final : public Driver, private XI2Target {
 public:
  X11Window(Callbacks& cb, teglo::x11::DisplayPtr dpy, std::unique_ptr<xkb::Context> kb, int xkb_base,
            unsigned long xw, unit::Metric metric, image::Point size, int wake_fd)
      : cb_(cb), x_(std::move(dpy)), xkb_(std::move(kb)), xkb_event_base_(xkb_base), xw_(xw), metric_(metric),
        wake_fd_(wake_fd) {
    config_.Size = size;
  }

  ~X11Window() override {
    Destroy();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  // The creation steps after registration.
  void Init(std::span<const Option> options);
  Status UpdateXkbKeymap();

  void Configure(std::span<const Option> options) override;
  void EditorStateChanged(const EditorState&, const EditorState&) override {}
  app::Event Event() override {
    for (;;) {
      if (auto e = cb_.NextEvent()) return std::move(*e);
      Dispatch();
    }
  }
  void Frame(op::Ops& ops) override { cb_.ProcessFrame(ops, nullptr); }
  void Invalidate() override;
  Result<std::unique_ptr<GPUContext>> NewContext() override;
  void Perform(io::system::Action actions) override;
  void ProcessEvent(const DriverEvent& e) override { cb_.ProcessEvent(e); }
  void ReadClipboard() override;
  void Run(const std::function<void()>& f) override { f(); }
  void SetAnimating(bool on) override { animating_ = on; }
  // While animating, the loop makes the next frame by itself.
  void FrameSkipped() override {}
  void SetCursor(pointer::Cursor c) override;
  void SetInputHint(key::InputHint) override {}
  void ShowTextInput(bool) override {}
  void WriteClipboard(std::string mime, std::string bytes) override;

 private:
  Display* dpy() const { return x_.get(); }
  Atom AtomOf(const char* name, bool only_if_exists) { return XInternAtom(dpy(), name, only_if_exists); }
  void SetTitle(const Config& prev, const Config& cnf);
  void Center();
  void Raise();
  void Close();
  void SendWMStateEvent(bool add, Atom a, Atom b);
  void SendToRoot(XEvent& ev);
  void Dispatch();
  bool HandleEvents();
  void HandleSelectionRequest(const XSelectionRequestEvent& req);
  void HandleSelectionNotify(const XSelectionEvent& ev);
  void HandlePropertyNotify(const XPropertyEvent& ev);
  // Another program's request for text larger than one piece: the text goes in pieces.
  void StartSend(const XSelectionRequestEvent& req);
  // The requestor took the last piece of a send to (w, prop), if there is one: the next follows.
  void ContinueSend(unsigned long w, Atom prop);
  void EndSend(size_t i);
  // Ends the sends whose requestor has not taken a piece for io::clipboard::PasteWait().
  void ExpireSends(std::chrono::steady_clock::time_point now);
  // The events the window selects on a window of its own (none on another program's).
  long OwnEvents(unsigned long w) const;
  // Answers the waiting paste: the toolkit's handlers waiting for the clipboard are served by it.
  void AnswerPaste(std::optional<std::string> text);
  // Destroys the waiting paste's requestor window, if there is one.
  void DropPasteWindow();
  // The poll timeout of a dispatch step: -1, or the milliseconds left until the paste's wait or a
  // send's ends.
  int WaitTimeout() const;
  // The mouse's events, from core pointer events or, with XInput2, from every device but a pen.
  void MouseButton(unsigned button, bool pressed, std::chrono::nanoseconds t, float x, float y) override;
  void MouseMove(std::chrono::nanoseconds t, float x, float y) override;
  key::Modifiers Modifiers() override { return xkb_->Modifiers(); }
  void DeliverPointer(const pointer::Event& e) override { cb_.ProcessEvent(io::event::Event{e}); }
  void Shutdown(std::optional<Error> err);
  void Destroy();
  // Whether the connection is gone; if so, the window is shut down with the error.
  bool CheckLost();

  Callbacks& cb_;
  teglo::x11::DisplayPtr x_;
  std::unique_ptr<xkb::Context> xkb_;
  int xkb_event_base_ = 0;
  unsigned long xw_ = 0;
  std::array<Atom, kAtomCount> atoms_{};
  unit::Metric metric_{};
  // The wake-up descriptor: an eventfd, open for the driver's whole life.
  int wake_fd_ = -1;
  // The one-slot wake-up queue.
  std::atomic<bool> wakeup_{false};
  bool animating_ = false;
  pointer::Buttons pointer_btns_{};
  XI2 xi_;
  // The copied text, shared with the sends still giving it to other programs: a new copy does not
  // change what they send.
  std::shared_ptr<const std::string> clipboard_content_ = std::make_shared<const std::string>();
  // A send of the copied text in pieces to another program's property (INCR): each piece is
  // written once the requestor has deleted the one before, the last is empty. A requestor that
  // takes no piece for io::clipboard::PasteWait() is given up on.
  struct Send {
    unsigned long requestor = 0;
    Atom property = 0;
    Atom type = 0;
    std::shared_ptr<const std::string> text;
    size_t sent = 0;
    // When the send started or last wrote a piece.
    std::chrono::steady_clock::time_point active{};
    std::chrono::steady_clock::time_point Deadline() const { return active + io::clipboard::PasteWait(); }
  };
  std::vector<Send> sends_;
  // The size of a piece (SendPiece).
  size_t send_piece_ = kSendPiece;
  // When the paste waiting for the owner's answer asked; unset while none waits. One conversion
  // at a time, whose answer serves every handler waiting.
  std::optional<std::chrono::steady_clock::time_point> paste_asked_;
  // The requestor of the waiting paste's conversion: an unmapped window of its own, destroyed once
  // the paste is answered or given up. An owner that answers a conversion after the wait ended
  // writes to a window that is gone, and a SelectionNotify for any other requestor is dropped, so
  // a late answer never passes for a newer paste's.
  unsigned long paste_window_ = 0;
  // The text gathered so far of a paste whose owner sends it in pieces (INCR); unset unless the
  // waiting paste is such a transfer. The whole transfer has the paste's one wait, and the text
  // is bounded by io::clipboard::MaxPasteSize().
  std::optional<std::string> paste_incr_;
  pointer::Cursor cursor_ = pointer::Cursor::kDefault;
  bool cursor_hidden_ = false;  // XFixesHideCursor in force
  Config config_{};
  // Counts the X events taken off the queue, so a dispatch step knows whether it handled any.
  uint64_t events_taken_ = 0;
};

void X11Window::Init(std::span<const Option> options) {
  XWMHints hints{};
  hints.flags = kXInputHint;
  hints.input = True;
  XSetWMHints(dpy(), xw_, &hints);
  std::string id = ID();
  XClassHint class_hint{id.data(), id.data()};
  XSetClassHint(dpy(), xw_, &class_hint);
  for (size_t i = 0; i < kAtomCount; ++i) atoms_[i] = AtomOf(kAtomNames[i], false);
  send_piece_ = SendPiece(dpy());
  Atom protocols[] = {atoms_[kEvDelWindow]};
  XSetWMProtocols(dpy(), xw_, protocols, 1);
  xi_.Init(dpy(), xw_, *this);
  XMapWindow(dpy(), xw_);
  Configure(options);
  cb_.ProcessEvent(X11ViewEvent{dpy(), xw_});
}

Status X11Window::UpdateXkbKeymap() {
  xkb_->DestroyKeymapState();
  xcb_connection_t* conn = XGetXCBConnection(dpy());
  if (conn == nullptr) return Fail("x11: XGetXCBConnection failed");
  int32_t dev = xkb_x11_get_core_keyboard_device_id(conn);
  if (dev == -1) return Fail("x11: xkb_x11_get_core_keyboard_device_id failed");
  xkb_keymap* keymap = xkb_x11_keymap_new_from_device(xkb_->Ctx(), conn, dev, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap == nullptr) return Fail("x11: xkb_x11_keymap_new_from_device failed");
  xkb_state* state = xkb_x11_state_new_from_device(keymap, conn, dev);
  if (state == nullptr) {
    xkb_keymap_unref(keymap);
    return Fail("x11: xkb_x11_state_new_from_device failed");
  }
  xkb_->SetKeymap(keymap, state);
  return {};
}

void X11Window::Configure(std::span<const Option> options) {
  if (dpy() == nullptr) return;
  Config prev = config_;
  Config cnf = config_;
  Apply(cnf, metric_, options);
  // On X11 the window manager always draws the frame.
  cnf.Decorated = true;
  switch (cnf.Mode) {
    case WindowMode::kMinimized:
      if (prev.Mode == WindowMode::kWindowed || prev.Mode == WindowMode::kMaximized) {
        config_.Mode = WindowMode::kMinimized;
        XIconifyWindow(dpy(), xw_, DefaultScreen(dpy()));
      }
      break;
    case WindowMode::kMaximized:
      if (prev.Mode != WindowMode::kFullscreen) {
        if (prev.Mode == WindowMode::kMinimized) Raise();
        config_.Mode = WindowMode::kMaximized;
        SendWMStateEvent(true, atoms_[kWmStateMaximizedHorz], atoms_[kWmStateMaximizedVert]);
        SetTitle(prev, cnf);
      }
      break;
    case WindowMode::kFullscreen:
      if (prev.Mode != WindowMode::kFullscreen) {
        if (prev.Mode == WindowMode::kMinimized) Raise();
        config_.Mode = WindowMode::kFullscreen;
        SendWMStateEvent(true, atoms_[kWmStateFullscreen], 0);
      }
      break;
    case WindowMode::kWindowed: {
      switch (prev.Mode) {
        case WindowMode::kFullscreen:
          config_.Mode = WindowMode::kWindowed;
          SendWMStateEvent(false, atoms_[kWmStateFullscreen], 0);
          XResizeWindow(dpy(), xw_, static_cast<unsigned>(std::max<int64_t>(cnf.Size.X, 1)),
                        static_cast<unsigned>(std::max<int64_t>(cnf.Size.Y, 1)));
          break;
        case WindowMode::kMinimized:
          config_.Mode = WindowMode::kWindowed;
          Raise();
          break;
        case WindowMode::kMaximized:
          config_.Mode = WindowMode::kWindowed;
          SendWMStateEvent(false, atoms_[kWmStateMaximizedHorz], atoms_[kWmStateMaximizedVert]);
          break;
        default:
          break;
      }
      SetTitle(prev, cnf);
      if (prev.Size != cnf.Size) {
        config_.Size = cnf.Size;
        XResizeWindow(dpy(), xw_, static_cast<unsigned>(std::max<int64_t>(cnf.Size.X, 1)),
                      static_cast<unsigned>(std::max<int64_t>(cnf.Size.Y, 1)));
      }
      XSizeHints sh{};
      if (prev.MinSize != cnf.MinSize) {
        config_.MinSize = cnf.MinSize;
        sh.min_width = cnf.MinSize.X;
        sh.min_height = cnf.MinSize.Y;
        sh.flags |= PMinSize;
      }
      if (prev.MaxSize != cnf.MaxSize) {
        config_.MaxSize = cnf.MaxSize;
        sh.max_width = cnf.MaxSize.X;
        sh.max_height = cnf.MaxSize.Y;
        sh.flags |= PMaxSize;
      }
      if (sh.flags != 0) XSetWMNormalHints(dpy(), xw_, &sh);
      break;
    }
  }
  if (cnf.Decorated != prev.Decorated) config_.Decorated = cnf.Decorated;
  cb_.ProcessEvent(ConfigEvent{config_});
}

// The title is recorded too, so the reported Config carries it and an unchanged title is not sent
// again.
void X11Window::SetTitle(const Config& prev, const Config& cnf) {
  if (prev.Title == cnf.Title) return;
  config_.Title = cnf.Title;
  XStoreName(dpy(), xw_, cnf.Title.c_str());
  XTextProperty prop{};
  prop.value = reinterpret_cast<unsigned char*>(const_cast<char*>(cnf.Title.data()));
  prop.encoding = atoms_[kUtf8String];
  prop.format = 8;
  prop.nitems = cnf.Title.size();
  XSetTextProperty(dpy(), xw_, &prop, atoms_[kWmName]);
}

void X11Window::Perform(io::system::Action actions) {
  if (dpy() == nullptr) return;
  using io::system::Action;
  if (Any(actions, Action::kRaise)) Raise();
  if (Any(actions, Action::kCenter)) Center();
  if (Any(actions, Action::kClose)) Close();
  XFlush(dpy());
}

void X11Window::SendToRoot(XEvent& ev) {
  XSendEvent(dpy(), DefaultRootWindow(dpy()), False, SubstructureNotifyMask | SubstructureRedirectMask, &ev);
}

void X11Window::Raise() {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xw_;
  ev.xclient.message_type = atoms_[kWmActiveWindow];
  ev.xclient.format = 32;
  SendToRoot(ev);
  XMapRaised(dpy(), xw_);
}

void X11Window::Center() {
  int screen = DefaultScreen(dpy());
  int sw = XDisplayWidth(dpy(), screen), sh = XDisplayHeight(dpy(), screen);
  XWindowAttributes attrs{};
  XGetWindowAttributes(dpy(), xw_, &attrs);
  int x = (sw - attrs.border_width - config_.Size.X) / 2;
  int y = (sh - attrs.border_width - config_.Size.Y) / 2;
  XMoveResizeWindow(dpy(), xw_, x, y, static_cast<unsigned>(std::max<int64_t>(config_.Size.X, 1)),
                    static_cast<unsigned>(std::max<int64_t>(config_.Size.Y, 1)));
}

void X11Window::Close() {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xw_;
  ev.xclient.message_type = AtomOf("WM_PROTOCOLS", true);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(atoms_[kEvDelWindow]);
  XSendEvent(dpy(), xw_, False, 0, &ev);
}

void X11Window::SendWMStateEvent(bool add, Atom a, Atom b) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xw_;
  ev.xclient.message_type = atoms_[kWmState];
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = add ? 1 : 0;
  ev.xclient.data.l[1] = static_cast<long>(a);
  ev.xclient.data.l[2] = static_cast<long>(b);
  ev.xclient.data.l[3] = 1;
  SendToRoot(ev);
}

void X11Window::SetCursor(pointer::Cursor c) {
  if (dpy() == nullptr) return;
  if (c == pointer::Cursor::kNone) {
    cursor_ = c;
    if (!cursor_hidden_) XFixesHideCursor(dpy(), xw_);
    cursor_hidden_ = true;
    return;
  }
  // The server hides the pointer over the window until asked to show it again.
  if (cursor_hidden_) XFixesShowCursor(dpy(), xw_);
  cursor_hidden_ = false;
  std::optional<std::string_view> name = CursorName(c);
  ::Cursor xc = name ? XcursorLibraryLoadCursor(dpy(), std::string(*name).c_str()) : 0;
  cursor_ = xc == 0 ? pointer::Cursor::kDefault : c;
  XDefineCursor(dpy(), xw_, xc);
  if (xc != 0) XFreeCursor(dpy(), xc);
}

void X11Window::WriteClipboard(std::string, std::string bytes) {
  if (dpy() == nullptr) return;
  clipboard_content_ = std::make_shared<const std::string>(std::move(bytes));
  XSetSelectionOwner(dpy(), atoms_[kClipboard], xw_, CurrentTime);
  XSetSelectionOwner(dpy(), atoms_[kPrimary], xw_, CurrentTime);
  XFlush(dpy());
}

void X11Window::ReadClipboard() {
  // A paste already waiting answers every handler that asked since.
  if (dpy() == nullptr || paste_asked_) return;
  // It sees its property change, for an owner that sends its text in pieces.
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  paste_window_ = XCreateWindow(dpy(), DefaultRootWindow(dpy()), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                CWEventMask, &attrs);
  XConvertSelection(dpy(), atoms_[kClipboard], atoms_[kUtf8String], atoms_[kClipboardContent], paste_window_,
                    CurrentTime);
  XFlush(dpy());
  paste_asked_ = std::chrono::steady_clock::now();
}

void X11Window::AnswerPaste(std::optional<std::string> text) {
  paste_asked_.reset();
  paste_incr_.reset();
  DropPasteWindow();
  cb_.ProcessEvent(io::event::Event{io::clipboard::Contents("application/text", std::move(text))});
}

int X11Window::WaitTimeout() const {
  std::optional<std::chrono::steady_clock::time_point> until;
  if (paste_asked_) until = *paste_asked_ + io::clipboard::PasteWait();
  for (const Send& s : sends_) {
    if (!until || s.Deadline() < *until) until = s.Deadline();
  }
  if (!until) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

void X11Window::HandleSelectionRequest(const XSelectionRequestEvent& req) {
  if ((req.selection != atoms_[kClipboard] && req.selection != atoms_[kPrimary]) ||
      req.property == static_cast<Atom>(kXNone)) {
    return;
  }
  // The requestor may be gone by now: its errors are trapped, never fatal.
  teglo::x11::ErrorTrap trap(dpy());
  if (req.target == atoms_[kTargets]) {
    Atom targets[] = {atoms_[kTargets], atoms_[kUtf8String], atoms_[kPlainText], atoms_[kGtkTextBufferContents]};
    XChangeProperty(dpy(), req.requestor, req.property, atoms_[kAtom], 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(targets), 4);
  } else if (req.target == atoms_[kUtf8String] || req.target == atoms_[kPlainText] ||
             req.target == atoms_[kGtkTextBufferContents]) {
    if (clipboard_content_->size() > send_piece_) {
      StartSend(req);
    } else {
      XChangeProperty(dpy(), req.requestor, req.property, req.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(clipboard_content_->data()),
                      static_cast<int>(clipboard_content_->size()));
    }
  } else {
    return;
  }
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = req.display;
  reply.xselection.requestor = req.requestor;
  reply.xselection.selection = req.selection;
  reply.xselection.target = req.target;
  reply.xselection.property = req.property;
  reply.xselection.time = req.time;
  XSendEvent(dpy(), req.requestor, False, 0, &reply);
  if (auto err = trap.Check()) {
    LogLine("x11: answer to a clipboard request failed: " + teglo::x11::Describe(*err));
  }
}

long X11Window::OwnEvents(unsigned long w) const {
  if (w == xw_) return kWindowEvents;
  if (w != 0 && w == paste_window_) return PropertyChangeMask;
  return NoEventMask;
}

void X11Window::StartSend(const XSelectionRequestEvent& req) {
  // A request into the same property replaces an unfinished send there.
  for (size_t i = 0; i < sends_.size(); ++i) {
    if (sends_[i].requestor == req.requestor && sends_[i].property == req.property) {
      sends_.erase(sends_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  // The requestor's deletions of the property pace the send: they are seen from before the first.
  XSelectInput(dpy(), req.requestor, OwnEvents(req.requestor) | PropertyChangeMask);
  // The property announces the transfer with a lower bound of its size.
  long size = static_cast<long>(std::min<size_t>(clipboard_content_->size(), 0xffffffffu));
  XChangeProperty(dpy(), req.requestor, req.property, atoms_[kIncr], 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&size), 1);
  sends_.push_back(Send{.requestor = req.requestor,
                        .property = req.property,
                        .type = req.target,
                        .text = clipboard_content_,
                        .active = std::chrono::steady_clock::now()});
}

void X11Window::ContinueSend(unsigned long w, Atom prop) {
  for (size_t i = 0; i < sends_.size(); ++i) {
    Send& s = sends_[i];
    if (s.requestor != w || s.property != prop) continue;
    const auto now = std::chrono::steady_clock::now();
    // A requestor that took its piece only after it was given up on gets no more.
    if (now >= s.Deadline()) {
      EndSend(i);
      return;
    }
    const size_t n = std::min(send_piece_, s.text->size() - s.sent);
    XChangeProperty(dpy(), w, prop, s.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(s.text->data() + s.sent), static_cast<int>(n));
    // The empty piece ends the transfer; the requestor deletes it on its own.
    if (n == 0) {
      EndSend(i);
    } else {
      s.sent += n;
      s.active = now;
    }
    XFlush(dpy());
    return;
  }
}

void X11Window::EndSend(size_t i) {
  const unsigned long w = sends_[i].requestor;
  sends_.erase(sends_.begin() + static_cast<std::ptrdiff_t>(i));
  for (const Send& s : sends_) {
    if (s.requestor == w) return;
  }
  // A requestor that is gone makes this fail; that error is nobody's concern.
  XSelectInput(dpy(), w, OwnEvents(w));
}

void X11Window::ExpireSends(std::chrono::steady_clock::time_point now) {
  for (size_t i = sends_.size(); i-- > 0;) {
    if (now >= sends_[i].Deadline()) EndSend(i);
  }
}

void X11Window::DropPasteWindow() {
  if (paste_window_ == 0) return;
  if (dpy() != nullptr && !teglo::x11::ConnectionLost(dpy())) XDestroyWindow(dpy(), paste_window_);
  paste_window_ = 0;
}

void X11Window::HandleSelectionNotify(const XSelectionEvent& ev) {
  // Only the waiting conversion's answer counts: one for an abandoned conversion came too late.
  if (ev.selection != atoms_[kClipboard] || paste_window_ == 0 || ev.requestor != paste_window_ || paste_incr_) {
    return;
  }
  // No owner, or one that cannot give UTF8_STRING, answers without a property: nothing to paste.
  if (ev.property == static_cast<Atom>(kXNone)) {
    AnswerPaste(std::nullopt);
    return;
  }
  if (ev.property != atoms_[kClipboardContent]) return;
  const size_t most = io::clipboard::MaxPasteSize();
  std::optional<PropertyValue> p = ReadProperty(dpy(), paste_window_, ev.property, most);
  if (p && p->whole && p->type == atoms_[kIncr]) {
    // The owner sends its text in pieces, starting once the property is deleted. It may announce
    // a lower bound of the size (some owners leave the property empty): more than a paste takes
    // is not asked for.
    unsigned long announced = 0;
    if (p->format == 32 && p->items >= 1) std::memcpy(&announced, p->bytes.data(), sizeof announced);
    if ((announced & 0xffffffffu) > most) {
      AnswerPaste(std::nullopt);
      return;
    }
    paste_incr_.emplace();
    XDeleteProperty(dpy(), paste_window_, ev.property);
    XFlush(dpy());
    return;
  }
  // Text in another encoding, or more than a paste takes, is not pasted.
  std::optional<std::string> text;
  if (p && p->whole && p->format == 8 && p->type == atoms_[kUtf8String]) text = std::move(p->bytes);
  AnswerPaste(std::move(text));
}

void X11Window::HandlePropertyNotify(const XPropertyEvent& ev) {
  if (ev.state == PropertyDelete) {
    ContinueSend(ev.window, ev.atom);
    return;
  }
  if (!paste_incr_ || ev.window != paste_window_ || ev.atom != atoms_[kClipboardContent]) return;
  // The piece is read, then deleted, which asks the owner for the next one; a piece past the bound
  // is left there, so the owner sends nothing more.
  std::optional<PropertyValue> p =
      ReadProperty(dpy(), paste_window_, ev.atom, io::clipboard::MaxPasteSize() - paste_incr_->size());
  // Gone already: this change was not a new piece.
  if (!p) return;
  if (p->whole && p->items == 0) {
    // The empty piece: the text is complete. (The window goes, and the property with it.)
    std::optional<std::string> text = std::move(paste_incr_);
    AnswerPaste(std::move(text));
    return;
  }
  // Past the bound, or a piece that is not UTF-8 text: the whole paste gives nothing. Giving up
  // drops the requestor window, so the owner's further pieces go nowhere.
  if (!p->whole || p->format != 8 || p->type != atoms_[kUtf8String]) {
    AnswerPaste(std::nullopt);
    return;
  }
  paste_incr_->append(p->bytes);
  XDeleteProperty(dpy(), paste_window_, ev.atom);
  XFlush(dpy());
}

void X11Window::MouseButton(unsigned button, bool pressed, std::chrono::nanoseconds t, float x, float y) {
  pointer::Event ev;
  ev.Kind = pressed ? pointer::Kind::kPress : pointer::Kind::kRelease;
  ev.Source = pointer::Source::kMouse;
  ev.Position = {x, y};
  ev.Time = t;
  ev.Modifiers = xkb_->Modifiers();
  pointer::Buttons btn{};
  switch (button) {
    case 1:
      btn = pointer::Buttons::kPrimary;
      break;
    case 2:
      btn = pointer::Buttons::kTertiary;
      break;
    case 3:
      btn = pointer::Buttons::kSecondary;
      break;
    case 4:
    case 5: {
      ev.Kind = pointer::Kind::kScroll;
      float d = button == 4 ? -10.f : 10.f;
      if (ev.Modifiers == key::Modifiers::kShift) {
        ev.Scroll.X = d;
      } else {
        ev.Scroll.Y = d;
      }
      break;
    }
    case 6:
    case 7:
      ev.Kind = pointer::Kind::kScroll;
      ev.Scroll.X = button == 6 ? -20.f : 20.f;
      break;
    default:
      return;
  }
  if (btn != pointer::Buttons{}) {
    pointer_btns_ = pressed ? (pointer_btns_ | btn) : (pointer_btns_ & ~btn);
  }
  ev.Buttons = pointer_btns_;
  cb_.ProcessEvent(io::event::Event{ev});
}

void X11Window::MouseMove(std::chrono::nanoseconds t, float x, float y) {
  pointer::Event ev;
  ev.Kind = pointer::Kind::kMove;
  ev.Source = pointer::Source::kMouse;
  ev.Buttons = pointer_btns_;
  ev.Position = {x, y};
  ev.Time = t;
  ev.Modifiers = xkb_->Modifiers();
  cb_.ProcessEvent(io::event::Event{ev});
}

bool X11Window::HandleEvents() {
  bool redraw = false;
  XEvent ev;
  while (dpy() != nullptr && XPending(dpy()) != 0) {
    XNextEvent(dpy(), &ev);
    ++events_taken_;
    if (XFilterEvent(&ev, 0) != 0) continue;
    if (ev.type == xkb_event_base_) {
      const auto& xe = reinterpret_cast<const XkbEvent&>(ev);
      switch (xe.any.xkb_type) {
        case kXkbNewKeyboard:
        case kXkbMapNotify:
          // A failed rebuild leaves the window without a keymap until the next change.
          if (auto st = UpdateXkbKeymap(); !st) LogLine(st.error().Text());
          break;
        case kXkbStateNotify:
          if (xkb_->HasKeymap()) {
            xkb_->UpdateMask(static_cast<uint32_t>(xe.state.base_mods), static_cast<uint32_t>(xe.state.latched_mods),
                             static_cast<uint32_t>(xe.state.locked_mods), static_cast<uint32_t>(xe.state.base_group),
                             static_cast<uint32_t>(xe.state.latched_group),
                             static_cast<uint32_t>(xe.state.locked_group));
          }
          break;
        default:
          break;
      }
      continue;
    }
    switch (ev.type) {
      case KeyPress:
      case KeyRelease: {
        auto state = ev.type == KeyPress ? key::State::kPress : key::State::kRelease;
        for (io::event::Event& ke : xkb_->DispatchKey(ev.xkey.keycode, state)) {
          if (auto* edit = std::get_if<key::EditEvent>(&ke)) {
            cb_.EditorInsert(edit->Text);
          } else {
            cb_.ProcessEvent(DriverEvent{std::move(ke)});
          }
        }
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        MouseButton(ev.xbutton.button, ev.type == ButtonPress, std::chrono::milliseconds(ev.xbutton.time),
                    static_cast<float>(ev.xbutton.x), static_cast<float>(ev.xbutton.y));
        break;
      case MotionNotify:
        MouseMove(std::chrono::milliseconds(ev.xmotion.time), static_cast<float>(ev.xmotion.x),
                  static_cast<float>(ev.xmotion.y));
        break;
      case FocusIn:
      case FocusOut:
        config_.Focused = ev.type == FocusIn;
        cb_.ProcessEvent(ConfigEvent{config_});
        break;
      case Expose:
        // The last expose event of a batch decides.
        redraw = ev.xexpose.count == 0;
        break;
      case ConfigureNotify:
        if (ev.xconfigure.width != config_.Size.X || ev.xconfigure.height != config_.Size.Y) {
          config_.Size = {ev.xconfigure.width, ev.xconfigure.height};
          cb_.ProcessEvent(ConfigEvent{config_});
        }
        break;
      case SelectionRequest:
        HandleSelectionRequest(ev.xselectionrequest);
        break;
      case SelectionNotify:
        HandleSelectionNotify(ev.xselection);
        break;
      case PropertyNotify:
        HandlePropertyNotify(ev.xproperty);
        break;
      case GenericEvent:
        xi_.Handle(dpy(), ev, *this);
        break;
      case ClientMessage:
        if (static_cast<Atom>(ev.xclient.data.l[0]) == atoms_[kEvDelWindow]) {
          Shutdown(std::nullopt);
          return false;
        }
        break;
      default:
        break;
    }
  }
  CheckLost();
  return redraw;
}

bool X11Window::CheckLost() {
  if (dpy() == nullptr) return true;
  if (!teglo::x11::ConnectionLost(dpy())) return false;
  Shutdown(Error("x11: connection to the X server lost"));
  return true;
}

void X11Window::Dispatch() {
  uint64_t drain = 0;
  if (dpy() == nullptr) {
    // Only wake-ups remain: wait for one.
    pollfd p{wake_fd_, POLLIN, 0};
    while (!wakeup_.load()) {
      if (poll(&p, 1, -1) < 0 && errno != EINTR) Fatal(std::string("x11 loop: poll failed: ") + strerror(errno));
      (void)!read(wake_fd_, &drain, sizeof drain);
    }
    wakeup_ = false;
    cb_.Invalidate();
    return;
  }
  if (wakeup_.exchange(false)) cb_.Invalidate();
  const uint64_t taken = events_taken_;
  bool syn = HandleEvents();
  if (dpy() == nullptr) return;
  // No frame can be made while a side is 0, so animation does not keep the loop from waiting.
  const auto drawable = [this] { return config_.Size.X != 0 && config_.Size.Y != 0; };
  bool anim = animating_ && drawable();
  // Events Xlib had already read (during a round trip since the last step) were just handled:
  // what they gave the window is delivered before the loop waits for more.
  if (!syn && !anim && events_taken_ == taken) {
    pollfd fds[2] = {{ConnectionNumber(dpy()), POLLIN | POLLERR, 0}, {wake_fd_, POLLIN | POLLERR, 0}};
    if (poll(fds, 2, WaitTimeout()) < 0) {
      if (errno != EINTR) Fatal(std::string("x11 loop: poll failed: ") + strerror(errno));
    } else if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
      // A dead connection: never spin on its descriptor.
      Shutdown(Error("x11: connection to the X server lost"));
      return;
    } else if ((fds[0].revents & POLLIN) != 0) {
      syn = HandleEvents();
      if (dpy() == nullptr) return;
    }
  }
  const auto now = std::chrono::steady_clock::now();
  if (paste_asked_ && now >= *paste_asked_ + io::clipboard::PasteWait()) AnswerPaste(std::nullopt);
  ExpireSends(now);
  for (;;) {
    ssize_t n = read(wake_fd_, &drain, sizeof drain);
    if (n >= 0) continue;
    if (errno == EAGAIN) break;
    if (errno != EINTR) Fatal(std::string("x11 loop: read from notify descriptor failed: ") + strerror(errno));
  }
  if ((anim || syn) && drawable()) {
    cb_.ProcessEvent(DriverFrameEvent::At(std::chrono::steady_clock::now(), config_.Size, metric_, syn));
  }
}

void X11Window::Invalidate() {
  if (wakeup_.exchange(true)) return;
  uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0 && errno != EAGAIN) {
    Fatal(std::string("failed to write to the wake-up descriptor: ") + strerror(errno));
  }
}

Result<std::unique_ptr<GPUContext>> X11Window::NewContext() {
  ContextConstructor ctor;
  {
    std::lock_guard lock(Contexts().mu);
    ctor = Contexts().ctor;
  }
  if (!ctor) return Fail("x11: no available GPU backends");
  if (dpy() == nullptr) return Fail("x11: the window is gone");
  // The GPU libraries do not survive a lost connection; one known lost is never handed to them.
  if (teglo::x11::ConnectionLost(dpy())) return Fail("x11: connection to the X server lost");
  return ctor(dpy(), xw_);
}

void X11Window::Shutdown(std::optional<Error> err) {
  cb_.ProcessEvent(X11ViewEvent{});
  cb_.ProcessEvent(DestroyEvent{std::move(err)});
  Destroy();
}

void X11Window::Destroy() {
  if (xkb_) xkb_->Destroy();
  if (x_ == nullptr) return;
  DropPasteWindow();
  // Unfinished sends end with the connection, which takes the window's event selections on other
  // programs' windows with it.
  sends_.clear();
  if (!teglo::x11::ConnectionLost(dpy())) XDestroyWindow(dpy(), xw_);
  x_.reset();
}

}  // namespace

void SetContextConstructor(ContextConstructor ctor) {
  std::lock_guard lock(Contexts().mu);
  Contexts().ctor = std::move(ctor);
}

void SetVulkanContextConstructor(VulkanContextConstructor ctor) {
  std::lock_guard lock(Contexts().mu);
  Contexts().vulkan = std::move(ctor);
}

float ScaleOfDpi(const char* value) {
  if (value == nullptr) return 1;
  char* end = nullptr;
  errno = 0;
  float dpi = std::strtof(value, &end);
  if (end == value || *end != '\0' || errno != 0 || !std::isfinite(dpi) || dpi <= 0) return 1;
  return dpi / 96;
}

float DetectUIScale(Display* display) {
  char* rms = XResourceManagerString(display);
  if (rms == nullptr) return 1;
  XrmDatabase db = XrmGetStringDatabase(rms);
  if (db == nullptr) return 1;
  char* type = nullptr;
  XrmValue value{};
  float scale = 1;
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) != 0 && type != nullptr &&
      std::strcmp(type, "String") == 0) {
    scale = ScaleOfDpi(value.addr);
  }
  XrmDestroyDatabase(db);
  return scale;
}

std::optional<std::string_view> CursorName(pointer::Cursor c) {
  static constexpr std::array<const char*, 26> kNames{
      "left_ptr",          "",                  "xterm",               "vertical-text",      "hand2",
      "crosshair",         "fleur",             "sb_h_double_arrow",   "sb_v_double_arrow",  "hand1",
      "move",              "crossed_circle",    "watch",               "left_ptr_watch",     "top_left_corner",
      "top_right_corner",  "bottom_left_corner", "bottom_right_corner", "sb_v_double_arrow", "sb_h_double_arrow",
      "left_side",         "right_side",        "top_side",            "bottom_side",        "fd_double_arrow",
      "bd_double_arrow"};
  auto i = static_cast<size_t>(c);
  if (c == pointer::Cursor::kNone || i >= kNames.size()) return std::nullopt;
  return kNames[i];
}

Status NewWindow(Callbacks& cb, std::span<const Option> options) {
  int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) return Fail(std::string("NewX11Window: failed to create eventfd: ") + strerror(errno));
  auto fail = [&](std::string text) {
    close(wake_fd);
    return Fail(std::move(text));
  };
  if (!teglo::x11::Init()) return fail("x11: threads init failed");
  static std::once_flag xrm_once;
  std::call_once(xrm_once, [] { XrmInitialize(); });
  teglo::x11::DisplayPtr dpy = teglo::x11::OpenDisplay("");
  if (dpy == nullptr) return fail("x11: cannot connect to the X server");
  int major = 1, minor = 0, xkb_base = 0, opcode = 0, error_base = 0;
  if (XkbQueryExtension(dpy.get(), &opcode, &xkb_base, &error_base, &major, &minor) != 1) {
    return fail("x11: XkbQueryExtension failed");
  }
  if (XkbSelectEvents(dpy.get(), XkbUseCoreKbd, 7, 7) == 0) return fail("x11: XkbSelectEvents failed");
  auto kb = xkb::Context::New();
  if (!kb) return fail("x11: " + kb.error().Text());
  float s = DetectUIScale(dpy.get());
  unit::Metric metric{};
  metric.PxPerDp = s;
  metric.PxPerSp = s;
  Config cnf{};
  Apply(cnf, metric, options);
  ::Window root = DefaultRootWindow(dpy.get());
  XSetWindowAttributes swa{};
  swa.background_pixmap = kXNone;
  swa.override_redirect = False;
  swa.event_mask = kWindowEvents;
  unsigned long xw = 0;
  {
    teglo::x11::ErrorTrap trap(dpy.get());
    xw = XCreateWindow(dpy.get(), root, 0, 0, static_cast<unsigned>(std::max<int64_t>(cnf.Size.X, 1)),
                       static_cast<unsigned>(std::max<int64_t>(cnf.Size.Y, 1)), 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWBackPixmap | CWOverrideRedirect | CWEventMask, &swa);
    if (auto err = trap.Check()) return fail("x11: window creation failed: " + teglo::x11::Describe(*err));
    if (teglo::x11::ConnectionLost(dpy.get())) return fail("x11: connection to the X server lost");
  }
  // From here the driver owns the display, the window and the descriptor.
  auto w = std::make_unique<X11Window>(cb, std::move(dpy), std::move(*kb), xkb_base, xw, metric, cnf.Size, wake_fd);
  // The keymap comes before registration, so a failure leaves no driver behind.
  if (auto st = w->UpdateXkbKeymap(); !st) return st;
  X11Window* win = w.get();
  cb.SetDriver(std::move(w));
  win->Init(options);
  return {};
}

}  // namespace teglo::app::x11
