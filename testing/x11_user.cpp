/*
 * Acts as a user at an X display through one Xlib connection. Open makes that connection, checks
 * for XTest and installs a process-wide handler that swallows protocol errors, so queries on a
 * window that has gone just fail. Lookups walk the window tree with XQueryTree and read properties
 * through Property. Input goes through XTest at root coordinates translated from window
 * coordinates, and each input call ends in XSync, so the server has handled it on return.
 * KeepMoving opens a second connection from the display name that Open stores, and Clipboard runs
 * xclip as a child process.
 */
#include "testing/x11_user.h"

#include <cstring>
#include <thread>

#include "testing/child_process.h"
#include "testing/teglo_x11_grab.h"

// Last: Xlib defines None, Status and Bool, which the headers above use as names.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
// clang-format on

namespace zorvik::testing {

namespace {

// A property's bytes, or "" when absent.
std::string Property(Display* dpy, Window w, Atom prop, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // A failed request or a missing property leaves data null and gives "". The request asks for up
  // to 65536 32-bit units and does not delete the property.
  if (XGetWindowProperty(dpy, w, prop, 0, 1 << 16, False, type, &actual, &format, &n, &after, &data) != Success ||
      data == nullptr) {
    return "";
  }
  // Xlib hands 32-bit items over as longs.
  const size_t item = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
  std::string out(reinterpret_cast<char*>(data), n * item);
  XFree(data);
  return out;
}

// Xlib reports protocol errors of a window that went meanwhile through this handler; the calls
// that meet one simply find nothing.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::unique_ptr<X11User> X11User::Open(const std::string& display, std::string* error) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) {
    if (error != nullptr) *error = "cannot open display " + display;
    return nullptr;
  }
  int ev = 0, err = 0, major = 0, minor = 0;
  // Every pointer and key method depends on XTest, so a display without it is refused here.
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
    XCloseDisplay(dpy);
    if (error != nullptr) *error = "no XTest on " + display;
    return nullptr;
  }
  // The handler covers every display in the process. It is set only once both checks have passed.
  XSetErrorHandler(IgnoreErrors);
  auto user = std::unique_ptr<X11User>(new X11User(dpy));
  // Kept so that KeepMoving can open its own connection to the same display.
  user->display_name_ = display;
  return user;
}

X11User::~X11User() { XCloseDisplay(dpy_); }

void X11User::Find(unsigned long w, std::string_view title, std::vector<unsigned long>& out) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  // A window that has gone makes XQueryTree fail, and its subtree is skipped silently. Each child
  // is tested before its own subtree is searched, so out is in depth-first pre-order.
  if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable &&
        Title(children[i]) == title) {
      out.push_back(children[i]);
    }
    Find(children[i], title, out);
  }
  if (children != nullptr) XFree(children);
}

std::vector<unsigned long> X11User::FindAll(std::string_view title) {
  std::vector<unsigned long> out;
  Find(DefaultRootWindow(dpy_), title, out);
  return out;
}

unsigned long X11User::WaitForWindow(std::string_view title, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto all = FindAll(title);
    if (!all.empty()) return all.front();
    // Time is checked after a search, so even a zero limit searches once. The loop polls every 10
    // ms.
    if (std::chrono::steady_clock::now() > end) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool X11User::WaitForNoWindow(std::string_view title, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!FindAll(title).empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<X11User::Geometry> X11User::GeometryOf(unsigned long window) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy_, window, &a)) return std::nullopt;
  Window child = 0;
  int x = 0, y = 0;
  // Translating the origin gives the position on the root window, including any offset of a frame
  // around the window. Width and height come from the window itself.
  XTranslateCoordinates(dpy_, window, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
  return Geometry{x, y, a.width, a.height};
}

X11User::SizeHints X11User::Hints(unsigned long window) {
  XSizeHints h{};
  long supplied = 0;
  SizeHints out;
  if (!XGetWMNormalHints(dpy_, window, &h, &supplied)) return out;
  // Fields whose flag is not set stay 0.
  if (h.flags & PMinSize) out.min_width = h.min_width, out.min_height = h.min_height;
  if (h.flags & PMaxSize) out.max_width = h.max_width, out.max_height = h.max_height;
  return out;
}

X11User::Class X11User::ClassOf(unsigned long window) {
  XClassHint hint{};
  Class out;
  if (!XGetClassHint(dpy_, window, &hint)) return out;
  if (hint.res_name != nullptr) out.instance = hint.res_name;
  if (hint.res_class != nullptr) out.name = hint.res_class;
  XFree(hint.res_name);
  XFree(hint.res_class);
  return out;
}

std::string X11User::Title(unsigned long window) {
  // Interning with False creates the atoms if they do not exist yet.
  return Property(dpy_, window, XInternAtom(dpy_, "_NET_WM_NAME", False), XInternAtom(dpy_, "UTF8_STRING", False));
}

unsigned long X11User::ActiveWindow() {
  const std::string v = Property(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False),
                                 XA_WINDOW);
  // A 32-bit item arrives as a long, so anything shorter than one long means no active window is
  // set.
  if (v.size() < sizeof(long)) return 0;
  long id = 0;
  std::memcpy(&id, v.data(), sizeof id);
  return static_cast<unsigned long>(id);
}

void X11User::Move(unsigned long window, int x, int y) {
  Window child = 0;
  int rx = 0, ry = 0;
  XTranslateCoordinates(dpy_, window, DefaultRootWindow(dpy_), x, y, &rx, &ry, &child);
  // The motion goes to absolute root coordinates on the default screen, with no delay.
  XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), rx, ry, 0);
  XSync(dpy_, False);
}

void X11User::Click(unsigned long window, int x, int y, int button) {
  Move(window, x, y);
  XTestFakeButtonEvent(dpy_, static_cast<unsigned>(button), True, 0);
  XTestFakeButtonEvent(dpy_, static_cast<unsigned>(button), False, 0);
  XSync(dpy_, False);
}

void X11User::Wheel(unsigned long window, int x, int y, int steps) {
  Move(window, x, y);
  // Example: steps = -3 sends button 4 down and up three times. Steps = 0 only moves the pointer.
  const unsigned button = steps > 0 ? 5 : 4;
  for (int i = 0; i < (steps > 0 ? steps : -steps); ++i) {
    XTestFakeButtonEvent(dpy_, button, True, 0);
    XTestFakeButtonEvent(dpy_, button, False, 0);
  }
  XSync(dpy_, False);
}

void X11User::Type(std::string_view text) {
  const KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
  for (char c : text) {
    // For ASCII, the character code is used as the keysym, and newline becomes Return. A character
    // with no keycode is skipped.
    const KeySym sym = c == '\n' ? XK_Return : static_cast<KeySym>(static_cast<unsigned char>(c));
    const KeyCode code = XKeysymToKeycode(dpy_, sym);
    if (code == 0) continue;
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy_, code, 1, &per);
    // Shift is needed when the keysym sits only in the keycode's second column, the shifted level.
    // If it is also in the first column, the key is pressed without Shift.
    const bool shifted = syms != nullptr && per > 1 && syms[0] != sym && syms[1] == sym;
    if (syms != nullptr) XFree(syms);
    if (shifted) XTestFakeKeyEvent(dpy_, shift, True, 0);
    XTestFakeKeyEvent(dpy_, code, True, 0);
    XTestFakeKeyEvent(dpy_, code, False, 0);
    if (shifted) XTestFakeKeyEvent(dpy_, shift, False, 0);
  }
  XSync(dpy_, False);
}

void X11User::TypeHolding(const std::vector<std::string>& held, std::string_view text) {
  std::vector<KeyCode> codes;
  for (const std::string& name : held) {
    // An unknown name gives keycode 0 and is skipped, so it is neither pressed nor released.
    const KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(name.c_str()));
    if (code == 0) continue;
    codes.push_back(code);
    XTestFakeKeyEvent(dpy_, code, True, 0);
  }
  Type(text);
  // Keys are released in the reverse order of their presses.
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(dpy_, *it, False, 0);
  XSync(dpy_, False);
}

std::jthread X11User::KeepMoving(unsigned long window, std::vector<teglo::image::Point> path) {
  std::unique_ptr<X11User> hand = Open(display_name_);
  // A default jthread runs nothing and is not joinable.
  if (!hand || path.empty()) return {};
  return std::jthread([hand = std::move(hand), window, path = std::move(path)](std::stop_token stop) {
    // Indices 0 … n-1, then back down to 1: no point twice in a row, so every step is a motion.
    const size_t n = path.size(), period = n > 1 ? 2 * (n - 1) : 1;
    // The stop flag is checked every 8 ms step. The jthread's destructor requests a stop and
    // joins, and the lambda owns hand, so its connection closes when the thread ends.
    for (size_t k = 0; !stop.stop_requested(); k = (k + 1) % period) {
      const teglo::image::Point p = path[k < n ? k : period - k];
      hand->Move(window, static_cast<int>(p.X), static_cast<int>(p.Y));
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
  });
}

std::string X11User::CursorName() {
  XFixesCursorImage* img = XFixesGetCursorImage(dpy_);
  if (img == nullptr) return "";
  // The name is copied before XFree releases the image.
  std::string name = img->name != nullptr ? img->name : "";
  XFree(img);
  return name;
}

unsigned long X11User::Cover(int x, int y, int width, int height) {
  // Border width, border and background are all 0, and no events are selected.
  Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, 0, 0);
  XMapRaised(dpy_, w);
  XSync(dpy_, False);
  // Waits at most 500 × 10 ms = 5 s, and returns the window even if it is still not viewable by
  // then.
  for (int i = 0; i < 500; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return w;
}

std::vector<unsigned long> X11User::Stacking() {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  std::vector<unsigned long> out;
  if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &n)) return out;
  // XQueryTree lists the root's children from the bottom of the stack to the top.
  out.assign(children, children + n);
  if (children != nullptr) XFree(children);
  return out;
}

void X11User::MoveWindow(unsigned long window, int x, int y) {
  XMoveWindow(dpy_, window, x, y);
  XSync(dpy_, False);
}

void X11User::Close(unsigned long window) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  // The format is 32, so the data goes as longs: the WM_DELETE_WINDOW atom, then CurrentTime as
  // the timestamp. An empty event mask sends the event to the window's owning client.
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy_, window, False, NoEventMask, &e);
  XSync(dpy_, False);
}

teglo::Result<teglo::image::RGBAImage> X11User::Grab(unsigned long window) {
  return teglo::testing::GrabWindow(dpy_, window);
}

std::optional<std::string> X11User::Clipboard() {
  ChildOptions o;
  o.argv = {"xclip", "-display", display_name_, "-selection", "clipboard", "-o"};
  o.timeout = std::chrono::seconds(5);
  ChildResult r = RunChild(o);
  // Any nonzero exit code gives nullopt. Otherwise xclip's output is returned as it wrote it.
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

}  // namespace zorvik::testing
