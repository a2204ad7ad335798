// The X11 active-window back-end: the root window's EWMH _NET_ACTIVE_WINDOW, followed through
// property-change events on the root, and focusing the client window under a pixel.
//
// One display connection of its own, guarded by mu_. Watch waits on the connection's descriptor
// and an eventfd outside the lock; Close and any call that leaves events in Xlib's queue (a
// reply read by another caller can bring them in) write the eventfd, so a waiting Watch always
// looks. The connection is closed only once no Watch polls its descriptor. Once the connection is
// lost no call enters it again (whichever thread asks): each fails with kLost instead.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "src/base/poll_wait.h"
#include "src/base/text.h"
#include "src/base/unique_fd.h"
#include "src/logging/log.h"
#include "src/window/version.h"
#include "src/window/window.h"
#include "teglo/x11/errors.h"

// Xlib last: its macros (Status, Bool, None) would otherwise rename what follows.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace zorvik::window {
namespace {

// Property reads stop at 1024 units of 32 bits: at most 4096 bytes of text.
constexpr long kMaxPropUnits = 1024;
constexpr int kMaxDepth = 64;
constexpr int kMaxClimb = 64;

constexpr std::string_view kClosed = "window/x11: backend closed";
constexpr std::string_view kLost = "window/x11: connection to the X server lost";

// One property's items as Xlib returns them (format 32 items are longs), freed on destruction.
struct Prop {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  ~Prop() {
    if (data != nullptr) XFree(data);
  }
  // The first 32-bit item, or 0.
  unsigned long First() const {
    return format == 32 && count > 0 ? reinterpret_cast<const unsigned long*>(data)[0] : 0;
  }
  std::span<const unsigned long> Longs() const {
    if (format != 32 || data == nullptr) return {};
    return {reinterpret_cast<const unsigned long*>(data), count};
  }
  // Text up to its first NUL.
  std::string Text() const {
    if (format != 8 || data == nullptr) return {};
    const char* p = reinterpret_cast<const char*>(data);
    return std::string(p, strnlen(p, count));
  }
};

// Reads a property of the required type (AnyPropertyType for any); false when the request fails
// (a vanished window included) or the property is missing or of another type.
bool ReadProp(Display* dpy, Window w, Atom prop, Atom type, Prop& out) {
  unsigned long after = 0;
  int st = XGetWindowProperty(dpy, w, prop, 0, kMaxPropUnits, False, type, &out.type, &out.format, &out.count,
                              &after, &out.data);
  if (st != Success || out.type == None) return false;
  return type == AnyPropertyType || out.type == type;
}

std::string ReadFileTrimmed(const std::string& path) {
  std::ifstream in(path);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::string(TrimSpace(s));
}

class X11Backend final : public Backend, public Focuser {
 public:
  X11Backend(teglo::x11::DisplayPtr dpy, UniqueFd wake) : dpy_(std::move(dpy)), wake_(std::move(wake)) {
    Display* d = dpy_.get();
    root_ = DefaultRootWindow(d);
    const char* names[] = {"_NET_ACTIVE_WINDOW",         "_NET_WM_NAME",
                           "UTF8_STRING",                "_NET_WM_PID",
                           "WM_STATE",                   "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK",
                           "_NET_SUPPORTING_WM_CHECK"};
    Atom* atoms[] = {&active_, &wm_name_, &utf8_, &wm_pid_, &wm_state_, &win_type_, &type_desktop_, &type_dock_,
                     &wm_check_};
    for (size_t i = 0; i < std::size(names); ++i) *atoms[i] = XInternAtom(d, names[i], False);
  }

  ~X11Backend() override { (void)Close(); }

  Result<Info> ActiveWindow() override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(std::string(kClosed));
    if (LostLocked()) return Fail(std::string(kLost));
    Info info = InfoOf(ActiveId());
    if (LostLocked()) return Fail(std::string(kLost));
    KickIfQueuedLocked();
    return info;
  }

  Status Watch(const Context& ctx, WatchCallback fn) override {
    Info last;
    Info first;
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(std::string(kClosed));
      if (LostLocked()) return Fail(std::string(kLost));
      XSelectInput(dpy_.get(), root_, PropertyChangeMask);
      XFlush(dpy_.get());
      first = InfoOf(ActiveId());
      if (LostLocked()) return Fail(std::string(kLost));
      fd = ConnectionNumber(dpy_.get());
      ++watchers_;
    }
    // The connection stays open while this call may poll its descriptor.
    struct Leave {
      X11Backend* b;
      ~Leave() { b->LeaveWatch(); }
    } leave{this};
    if (first != last) {
      last = first;
      fn(first);
    }
    while (true) {
      std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake_.Get(), POLLIN, 0}};
      {
        std::lock_guard lock(mu_);
        if (closed_) return {};
        if (LostLocked()) return Fail(std::string(kLost));
        // Events a reply already brought into Xlib's queue leave nothing on the descriptor.
        if (XEventsQueued(dpy_.get(), QueuedAlready) > 0) fds[1].revents = POLLIN;
      }
      if (fds[1].revents == 0) {
        if (auto r = PollWait(fds, ctx); !r) return r;
      }
      if (fds[1].revents != 0) {
        uint64_t n = 0;
        [[maybe_unused]] ssize_t got = ::read(wake_.Get(), &n, sizeof n);
      }
      std::optional<Info> changed;
      {
        std::lock_guard lock(mu_);
        if (closed_) return {};
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || LostLocked()) {
          return Fail(std::string(kLost));
        }
        bool active_changed = false;
        while (XPending(dpy_.get()) > 0) {
          XEvent ev;
          XNextEvent(dpy_.get(), &ev);
          if (ev.type == PropertyNotify && ev.xproperty.atom == active_) active_changed = true;
        }
        if (LostLocked()) return Fail(std::string(kLost));
        if (active_changed) changed = InfoOf(ActiveId());
        if (LostLocked()) return Fail(std::string(kLost));
      }
      if (changed && *changed != last) {
        last = *changed;
        fn(last);
      }
    }
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    Kick();
    if (watchers_ == 0) dpy_.reset();
    return {};
  }

  Result<Info> FocusAt(int x, int y) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(std::string(kClosed));
    if (LostLocked()) return Fail(std::string(kLost));
    Info info = FocusAtLocked(x, y);
    if (LostLocked()) return Fail(std::string(kLost));
    KickIfQueuedLocked();
    return info;
  }

 private:
  void LeaveWatch() {
    std::lock_guard lock(mu_);
    if (--watchers_ == 0 && closed_) dpy_.reset();
  }

  void Kick() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  }
  bool LostLocked() { return teglo::x11::ConnectionLost(dpy_.get()); }
  void KickIfQueuedLocked() {
    if (LostLocked()) return;
    if (watchers_ > 0 && XEventsQueued(dpy_.get(), QueuedAlready) > 0) Kick();
  }

  Window ActiveId() {
    Prop p;
    if (!ReadProp(dpy_.get(), root_, active_, XA_WINDOW, p)) return 0;
    return p.First();
  }

  std::string Title(Window w) {
    Prop utf8;
    if (ReadProp(dpy_.get(), w, wm_name_, utf8_, utf8) && utf8.count > 0) return utf8.Text();
    Prop plain;
    if (ReadProp(dpy_.get(), w, XA_WM_NAME, XA_STRING, plain)) return plain.Text();
    return {};
  }

  long Pid(Window w) {
    Prop p;
    if (!ReadProp(dpy_.get(), w, wm_pid_, XA_CARDINAL, p)) return 0;
    return static_cast<long>(p.First());
  }

  Info InfoOf(Window w) {
    Info info;
    if (w == 0) return info;
    info.title = Title(w);
    long pid = Pid(w);
    if (pid <= 0 || pid > 0x7fffffff) return info;
    info.app_id = ReadFileTrimmed("/proc/" + std::to_string(pid) + "/comm");
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return info;
    std::string path = exe.string();
    info.version = versions_.Resolve(path, [&] { return VersionFromPath(path); });
    return info;
  }

  // The deepest window under the root pixel, or 0 for the root itself (or a failed walk).
  Window DeepestAt(int x, int y) {
    Window w = root_;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      int wx = 0, wy = 0;
      Window child = None;
      if (!XTranslateCoordinates(dpy_.get(), root_, w, x, y, &wx, &wy, &child)) return 0;
      if (child == None) break;
      w = child;
    }
    return w == root_ ? 0 : w;
  }

  // The nearest window at or above w that carries WM_STATE (the application's own window).
  Window ClientOf(Window w) {
    for (int i = 0; i < kMaxClimb && w != 0 && w != root_; ++i) {
      Prop state;
      if (ReadProp(dpy_.get(), w, wm_state_, AnyPropertyType, state)) return w;
      Window root_ret = 0, parent = 0;
      Window* children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(dpy_.get(), w, &root_ret, &parent, &children, &n)) return 0;
      if (children != nullptr) XFree(children);
      w = parent;
    }
    return 0;
  }

  bool IsNonAppWindow(Window w) {
    Prop types;
    if (!ReadProp(dpy_.get(), w, win_type_, XA_ATOM, types)) return false;
    for (unsigned long a : types.Longs()) {
      if (a == type_desktop_ || a == type_dock_) return true;
    }
    return false;
  }

  bool HasEwmh() {
    Prop check;
    return ReadProp(dpy_.get(), root_, wm_check_, XA_WINDOW, check) && check.count > 0;
  }

  Info FocusAtLocked(int x, int y) {
    Window client = ClientOf(DeepestAt(x, y));
    if (client == 0 || IsNonAppWindow(client)) return {};
    Display* d = dpy_.get();
    if (HasEwmh()) {
      // Ask the window manager, as a pager would (source indication 2).
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = client;
      ev.xclient.message_type = active_;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = 2;
      ev.xclient.data.l[1] = CurrentTime;
      ev.xclient.data.l[2] = static_cast<long>(ActiveId());
      XSendEvent(d, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    } else {
      XRaiseWindow(d, client);
      XSetInputFocus(d, client, RevertToParent, CurrentTime);
    }
    XFlush(d);
    Info info = InfoOf(client);
    log::Debug("window/x11: focused", {{"x", x}, {"y", y}, {"app", info.app_id}});
    return info;
  }

  std::mutex mu_;  // the connection, closed_, watchers_
  teglo::x11::DisplayPtr dpy_;
  UniqueFd wake_;
  bool closed_ = false;
  int watchers_ = 0;
  Window root_ = 0;
  Atom active_ = 0, wm_name_ = 0, utf8_ = 0, wm_pid_ = 0, wm_state_ = 0, win_type_ = 0, type_desktop_ = 0,
       type_dock_ = 0, wm_check_ = 0;
  VersionCache versions_;  // by executable path
};

}  // namespace

BackendResult OpenX11(const std::string& display) {
  teglo::x11::DisplayPtr dpy = teglo::x11::OpenDisplay(display);
  if (!dpy) return Fail(fmt::format("window/x11: cannot open display {}", Quote(display)));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return FailErrno(errno, "window/x11: eventfd");
  return std::unique_ptr<Backend>(std::make_unique<X11Backend>(std::move(dpy), std::move(wake)));
}

}  // namespace zorvik::window
