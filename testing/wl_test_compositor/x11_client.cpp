// A small X11 application for the window-tracking tests, driven line by line on standard input.
// It prints "ready" once connected, then answers each command with "ok" (and a value) or
// "error <why>", after XSync, so the server has handled the command when the test reads it.
//
//   new X Y W H             a top-level window (not yet mapped)  -> ok <xid>
//   child XID X Y W H       a mapped child window inside XID      -> ok <xid>
//   title XID TEXT          _NET_WM_NAME (UTF8_STRING)
//   title-fill XID N C      _NET_WM_NAME of N bytes C
//   wmname XID TEXT         WM_NAME (STRING) only
//   class XID NAME CLASS    WM_CLASS
//   pid XID N|self          _NET_WM_PID
//   type XID dock|desktop|normal|fill
//                           _NET_WM_WINDOW_TYPE (fill: 5000 atoms of normal, then dock)
//   wmstate XID             WM_STATE, as a window manager would set it
//   map XID / unmap XID / destroy XID / raise XID
//   activate XID            asks the window manager to activate it (_NET_ACTIVE_WINDOW)
//   setactive XID|0         sets the root's _NET_ACTIVE_WINDOW itself, as a window manager does
//   comm NAME               this process's name (/proc/self/comm), through prctl
//   focus                   -> ok <xid of the input focus>
#include <sys/prctl.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

Atom A(Display* d, const char* name) { return XInternAtom(d, name, False); }

void SetLongs(Display* d, Window w, const char* prop, Atom type, const std::vector<long>& v) {
  XChangeProperty(d, w, A(d, prop), type, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(v.data()),
                  static_cast<int>(v.size()));
}

}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::printf("error cannot open display\n");
    return 1;
  }
  XSetErrorHandler(IgnoreErrors);
  Window root = DefaultRootWindow(d);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    unsigned long xid = 0;
    std::string reply = "ok";
    if (cmd == "new" || cmd == "child") {
      Window parent = root;
      if (cmd == "child") {
        in >> xid;
        parent = xid;
      }
      int x = 0, y = 0, w = 1, h = 1;
      in >> x >> y >> w >> h;
      XSetWindowAttributes attrs{};
      attrs.background_pixel = WhitePixel(d, DefaultScreen(d));
      Window win = XCreateWindow(d, parent, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel,
                                 &attrs);
      if (cmd == "new") {
        // Placed where asked, so tests know which window a pixel falls on.
        XSizeHints hints{};
        hints.flags = USPosition | USSize | PPosition | PSize;
        hints.x = x;
        hints.y = y;
        hints.width = w;
        hints.height = h;
        XSetWMNormalHints(d, win, &hints);
      } else {
        XMapWindow(d, win);
      }
      reply = "ok " + std::to_string(win);
    } else if (cmd == "title" || cmd == "wmname") {
      in >> xid;
      std::string text;
      std::getline(in >> std::ws, text);
      if (cmd == "title") {
        XChangeProperty(d, xid, A(d, "_NET_WM_NAME"), A(d, "UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      } else {
        XChangeProperty(d, xid, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      }
    } else if (cmd == "title-fill") {
      size_t n = 0;
      char c = 'x';
      in >> xid >> n >> c;
      std::string text(n, c);
      XChangeProperty(d, xid, A(d, "_NET_WM_NAME"), A(d, "UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    } else if (cmd == "class") {
      std::string name, klass;
      in >> xid >> name >> klass;
      XClassHint hint{name.data(), klass.data()};
      XSetClassHint(d, xid, &hint);
    } else if (cmd == "pid") {
      std::string v;
      in >> xid >> v;
      long pid = v == "self" ? static_cast<long>(getpid()) : std::stol(v);
      SetLongs(d, xid, "_NET_WM_PID", XA_CARDINAL, {pid});
    } else if (cmd == "type") {
      std::string t;
      in >> xid >> t;
      std::vector<long> atoms;
      if (t == "fill") {
        atoms.assign(5000, static_cast<long>(A(d, "_NET_WM_WINDOW_TYPE_NORMAL")));
        atoms.push_back(static_cast<long>(A(d, "_NET_WM_WINDOW_TYPE_DOCK")));
      } else {
        std::string name = "_NET_WM_WINDOW_TYPE_" + t;
        for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        atoms.push_back(static_cast<long>(A(d, name.c_str())));
      }
      SetLongs(d, xid, "_NET_WM_WINDOW_TYPE", XA_ATOM, atoms);
    } else if (cmd == "wmstate") {
      in >> xid;
      SetLongs(d, xid, "WM_STATE", A(d, "WM_STATE"), {NormalState, 0});
    } else if (cmd == "map" || cmd == "unmap" || cmd == "destroy" || cmd == "raise") {
      in >> xid;
      if (cmd == "map") XMapWindow(d, xid);
      if (cmd == "unmap") XUnmapWindow(d, xid);
      if (cmd == "destroy") XDestroyWindow(d, xid);
      if (cmd == "raise") XRaiseWindow(d, xid);
    } else if (cmd == "activate") {
      in >> xid;
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = xid;
      ev.xclient.message_type = A(d, "_NET_ACTIVE_WINDOW");
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = 2;
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    } else if (cmd == "setactive") {
      in >> xid;
      SetLongs(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW, {static_cast<long>(xid)});
    } else if (cmd == "comm") {
      std::string name;
      in >> name;
      prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    } else if (cmd == "focus") {
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(d, &focus, &revert);
      reply = "ok " + std::to_string(focus);
    } else {
      reply = "error unknown command " + cmd;
    }
    XSync(d, False);
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
  }
  XCloseDisplay(d);
  return 0;
}
