// Starts the wl_test_compositor program on a private XDG_RUNTIME_DIR and stops it by pid.
//
//   auto wl = WlTestCompositor::Start({.mode = "keyboard", .layout = "fr"});
//   env::Set("XDG_RUNTIME_DIR", wl->runtime_dir().string());
//   env::Set("WAYLAND_DISPLAY", wl->socket());
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/wl_test_compositor/background_process.h"

namespace zorvik::testing {

struct WlCompositorOptions {
  // keyboard, no-seat, no-keyboard, no-keymap or bad-size (see wl_test_compositor.cpp).
  std::string mode = "keyboard";
  // xkb layout names of the keymap, for example "us" or "us,de".
  std::string layout = "us";
  // Extra globals advertised by interface name only.
  std::vector<std::string> globals;
};

class WlTestCompositor {
 public:
  static std::unique_ptr<WlTestCompositor> Start(const WlCompositorOptions& opts,
                                                 std::string* error = nullptr);

  const std::filesystem::path& runtime_dir() const { return dir_.path(); }
  const std::string& socket() const { return socket_; }
  pid_t pid() const { return proc_->pid(); }
  void Stop() { proc_->Stop(); }

 private:
  WlTestCompositor() = default;
  TempDir dir_;
  std::string socket_ = "wl-test-0";
  std::unique_ptr<BackgroundProcess> proc_;
};

// An X display number this process holds until the object goes: an exclusive lock on a file of
// its own in a directory every test process on the machine shares. The X fixtures pick their
// numbers through it, so an X server that stopped (or was stopped by its test) does not hand its
// number to another test's server while the first test may still point at it: the number comes
// free only when the fixture object that reserved it goes, after its server.
class DisplayReservation {
 public:
  // A free number of the shared range whose X socket is not in use either, or nullopt when none
  // is (`error` says why).
  static std::optional<DisplayReservation> Take(std::string* error = nullptr);
  DisplayReservation(DisplayReservation&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), number_(other.number_) {}
  DisplayReservation& operator=(DisplayReservation&&) = delete;
  ~DisplayReservation();
  int number() const { return number_; }

 private:
  DisplayReservation(int fd, int number) : fd_(fd), number_(number) {}
  int fd_;
  int number_;
};

struct XvfbOptions {
  int width = 640;
  int height = 480;
  int depth = 24;
  // Further server arguments, for example {"-extension", "DAMAGE"} to turn an extension off.
  std::vector<std::string> args = {};
  // A command the server runs under, for example {"unshare", "--ipc"} (it must exec the server,
  // so the pid stays the server's).
  std::vector<std::string> wrapper = {};
};

// An Xvfb server without GLX on a display number of its own (a DisplayReservation), stopped by pid.
class XvfbServer {
 public:
  static std::unique_ptr<XvfbServer> Start(std::string* error = nullptr) { return Start({}, error); }
  static std::unique_ptr<XvfbServer> Start(const XvfbOptions& opts, std::string* error = nullptr);
  // ":N"
  const std::string& display() const { return display_; }
  pid_t pid() const { return proc_->pid(); }
  // Ends the server now (the clients' connections are lost).
  void Stop() { proc_->Stop(); }

 private:
  XvfbServer() = default;
  std::string display_;
  // Declared before the server, so the number stays held until the server has gone.
  std::optional<DisplayReservation> number_;
  std::unique_ptr<BackgroundProcess> proc_;
};

struct WestonOptions {
  // The headless output's size, or the nested output's (match the X server's screen).
  int width = 640;
  int height = 480;
  // The output's buffer scale.
  int scale = 1;
  // Empty: the headless back-end with the pixman renderer. Else the X display (":N") weston nests
  // on with the X11 back-end.
  std::string x11_display;
  // --shell=<shell> when set; weston's default is desktop-shell.
  std::string shell;
  // The contents of a weston.ini in the server's directory (--config); empty: --no-config.
  std::string config;
  // --debug: the debug protocols, which weston-screenshooter needs.
  bool debug = false;
};

// weston on a private XDG_RUNTIME_DIR (0700) and a socket of its own, ready once the socket
// accepts a connection, stopped by pid. Its log is weston.log in its directory. Clients name the
// socket by its absolute path in WAYLAND_DISPLAY, so their own XDG_RUNTIME_DIR does not matter.
class WestonServer {
 public:
  static std::unique_ptr<WestonServer> Start(const WestonOptions& opts, std::string* error = nullptr);
  const std::filesystem::path& runtime_dir() const { return dir_.path(); }
  // The socket's absolute path, for WAYLAND_DISPLAY.
  std::string socket_path() const { return (dir_.path() / socket_).string(); }
  // weston's log so far.
  std::string Log() const;
  pid_t pid() const { return proc_->pid(); }
  // Ends the server now (the clients' connections are lost).
  void Stop() { proc_->Stop(); }

 private:
  WestonServer() = default;
  TempDir dir_;
  std::string socket_ = "wayland-weston";
  std::unique_ptr<BackgroundProcess> proc_;
};

// Xorg with the dummy video driver, as root, on a reserved display number: unlike Xvfb,
// its outputs are real RandR outputs (DUMMY0, DUMMY1, ...), so monitors can be added, moved and
// switched off with xrandr, and each change sends the screen-change event. The configuration
// and the server's log live in a temporary directory.
class XorgDummyServer {
 public:
  static std::unique_ptr<XorgDummyServer> Start(std::string* error = nullptr);
  const std::string& display() const { return display_; }
  pid_t pid() const { return proc_->pid(); }
  // Runs xrandr on the display with the arguments; "" on success, else its output and status.
  std::string Xrandr(const std::vector<std::string>& args) const;
  void Stop() { proc_->Stop(); }

 private:
  XorgDummyServer() = default;
  TempDir dir_;
  std::string display_;
  std::optional<DisplayReservation> number_;
  std::unique_ptr<BackgroundProcess> proc_;
};

// openbox on an X display, with its own configuration, HOME and XDG folders in a temporary
// directory; Start returns once it has claimed the display as its window manager
// (_NET_SUPPORTING_WM_CHECK on the root window) and activates a window it is asked to. Stopped
// by pid.
class OpenboxWM {
 public:
  static std::unique_ptr<OpenboxWM> Start(const std::string& display, std::string* error = nullptr);
  pid_t pid() const { return proc_->pid(); }
  void Stop() { proc_->Stop(); }

 private:
  OpenboxWM() = default;
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> proc_;
};

// The zorvik_x11_client program on an X display (see x11_client.cpp for its commands): an
// application whose windows, properties, process name and activation a test drives.
class X11Client {
 public:
  // extra_env: added to the client's environment (DISPLAY is set from `display`).
  static std::unique_ptr<X11Client> Start(const std::string& display, std::string* error = nullptr,
                                          std::map<std::string, std::string> extra_env = {});
  // Sends one command and returns the reply's value after "ok" ("" when none); nullopt for an
  // error reply or no reply within 10 s.
  std::optional<std::string> Do(const std::string& command);
  // A top-level window at the geometry, mapped, with the title and _NET_WM_PID (its own pid): a
  // plain application window. Returns its id (0 on failure).
  unsigned long NewWindow(int x, int y, int w, int h, const std::string& title);
  pid_t pid() const { return proc_->pid(); }
  std::string program() const;

 private:
  X11Client() = default;
  std::unique_ptr<BackgroundProcess> proc_;
};

// The zorvik_x11_ink program on an X display (see x11_ink.cpp): a white window over the whole
// screen that paints a 4 × 4 black dot, pixels x - 2 .. x + 1 and y - 2 .. y + 1, at every
// pointer position. Start returns once the window is mapped and exposed. With `stamps` it tells
// of every dot on stamps_fd(), one line each ("dot X Y NS", see x11_ink.cpp), which the test must
// then read, or the client stops once the pipe is full.
class X11InkClient {
 public:
  static std::unique_ptr<X11InkClient> Start(const std::string& display, std::string* error = nullptr,
                                             bool stamps = false);
  // The canvas window.
  unsigned long window() const { return window_; }
  int stamps_fd() const { return proc_->stdout_fd(); }
  pid_t pid() const { return proc_->pid(); }

 private:
  X11InkClient() = default;
  unsigned long window_ = 0;
  std::unique_ptr<BackgroundProcess> proc_;
};

}  // namespace zorvik::testing
