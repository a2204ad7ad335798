#include "testing/wl_test_compositor/fixture.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "testing/child_process.h"
#include "testing/wait_for.h"

// Xlib last: its macros (Status, Bool, None) would otherwise rename what follows.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zorvik::testing {

std::unique_ptr<WlTestCompositor> WlTestCompositor::Start(const WlCompositorOptions& opts,
                                                          std::string* error) {
  std::unique_ptr<WlTestCompositor> wl(new WlTestCompositor());
  // Wayland wants its runtime directory private to the user.
  chmod(wl->dir_.path().c_str(), 0700);
  BackgroundProcess::Options po;
  po.argv = {
      ZORVIK_WL_TEST_COMPOSITOR, "--socket", wl->socket_, "--mode", opts.mode, "--layout", opts.layout};
  for (const std::string& g : opts.globals) {
    po.argv.push_back("--global");
    po.argv.push_back(g);
  }
  po.env["XDG_RUNTIME_DIR"] = wl->dir_.path().string();
  po.unset_env = {"WAYLAND_DISPLAY", "WAYLAND_SOCKET"};
  std::string line;
  wl->proc_ = BackgroundProcess::Start(po, &line, error);
  if (!wl->proc_) return nullptr;
  if (line != "ready") {
    if (error != nullptr) *error = "wl_test_compositor said " + line;
    return nullptr;
  }
  return wl;
}

namespace {

// The shared range of display numbers the fixtures use, well above the numbers a desktop or a
// developer's own X servers take.
constexpr int kFirstDisplay = 100;
constexpr int kDisplayCount = 900;
constexpr const char* kDisplayLockDir = "/tmp/zorvik-test-x-displays";

// Whether an X server that keeps no lock of ours is on display n: its socket or its lock file.
bool DisplayInUse(int n) {
  struct stat st {};
  return ::lstat(fmt::format("/tmp/.X11-unix/X{}", n).c_str(), &st) == 0 ||
         ::lstat(fmt::format("/tmp/.X{}-lock", n).c_str(), &st) == 0;
}

}  // namespace

std::optional<DisplayReservation> DisplayReservation::Take(std::string* error) {
  // Every user's test processes share the directory (and the numbers).
  if (::mkdir(kDisplayLockDir, 01777) == 0) ::chmod(kDisplayLockDir, 01777);
  // Each process starts its search at a place of its own, so parallel tests seldom contend.
  const int start = static_cast<int>((static_cast<unsigned>(::getpid()) * 37u) % kDisplayCount);
  for (int i = 0; i < kDisplayCount; ++i) {
    const int n = kFirstDisplay + (start + i) % kDisplayCount;
    const std::string path = fmt::format("{}/{}", kDisplayLockDir, n);
    // Read-only is enough for flock, so a file another user made is ours to lock too.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (error != nullptr) *error = fmt::format("open {}: {}", path, std::strerror(errno));
      return std::nullopt;
    }
    // The lock goes with the descriptor, also when the process dies: a crashed test frees its
    // numbers.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || DisplayInUse(n)) {
      ::close(fd);
      continue;
    }
    return DisplayReservation(fd, n);
  }
  if (error != nullptr) *error = fmt::format("no free X display number in :{}-:{}", kFirstDisplay,
                                             kFirstDisplay + kDisplayCount - 1);
  return std::nullopt;
}

DisplayReservation::~DisplayReservation() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Starts an X server on a reserved display number (inserted after its program's name, at
// argv[server_at]); -displayfd makes it write the number once it accepts connections. A number
// some X server outside the fixtures took between the check and the start stays held while the
// next one is tried, so it is not found again. The test's preload list (the uinput stand-in) is
// for our own programs, not for the X server, which has no use for it.
std::unique_ptr<BackgroundProcess> StartXServer(BackgroundProcess::Options po, size_t server_at,
                                                std::optional<DisplayReservation>* number, std::string* display,
                                                std::string* error) {
  po.discard_stderr = true;
  po.unset_env.push_back("LD_PRELOAD");
  const std::string program = po.argv.at(server_at);
  std::vector<DisplayReservation> passed;
  std::string why;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto taken = DisplayReservation::Take(error);
    if (!taken) return nullptr;
    const std::string name = fmt::format(":{}", taken->number());
    BackgroundProcess::Options with = po;
    with.argv.insert(with.argv.begin() + static_cast<std::ptrdiff_t>(server_at + 1), name);
    std::string line;
    auto proc = BackgroundProcess::Start(with, &line, &why);
    if (!proc) {
      passed.push_back(std::move(*taken));
      continue;
    }
    if (line != std::to_string(taken->number())) {
      if (error != nullptr) *error = program + " wrote " + line + " for " + name;
      return nullptr;
    }
    *display = name;
    number->emplace(std::move(*taken));
    return proc;
  }
  if (error != nullptr) *error = why;
  return nullptr;
}

// The X servers run without GLX: what draws on them goes through EGL or Vulkan, which do not use
// it, and the extension's start loads a software GL driver and its code generator into every
// server, the larger part of what a start costs.
constexpr const char* kNoGlx[] = {"-extension", "GLX"};

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::Start(const XvfbOptions& opts, std::string* error) {
  std::unique_ptr<XvfbServer> x(new XvfbServer());
  BackgroundProcess::Options po;
  po.argv = opts.wrapper;
  const size_t server_at = po.argv.size();
  for (const char* a : {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset"}) po.argv.emplace_back(a);
  po.argv.insert(po.argv.end(), std::begin(kNoGlx), std::end(kNoGlx));
  po.argv.insert(po.argv.end(),
                 {"-screen", "0", fmt::format("{}x{}x{}", opts.width, opts.height, opts.depth)});
  po.argv.insert(po.argv.end(), opts.args.begin(), opts.args.end());
  x->proc_ = StartXServer(std::move(po), server_at, &x->number_, &x->display_, error);
  if (!x->proc_) return nullptr;
  return x;
}

std::unique_ptr<WestonServer> WestonServer::Start(const WestonOptions& opts, std::string* error) {
  std::unique_ptr<WestonServer> w(new WestonServer());
  chmod(w->dir_.path().c_str(), 0700);
  BackgroundProcess::Options po;
  po.argv = {"weston",
             "--socket=" + w->socket_,
             fmt::format("--width={}", opts.width),
             fmt::format("--height={}", opts.height),
             fmt::format("--scale={}", opts.scale),
             "--log=" + (w->dir_ / "weston.log").string(),
             "--idle-time=0"};
  if (opts.x11_display.empty()) {
    po.argv.insert(po.argv.end(), {"--backend=headless-backend.so", "--use-pixman"});
  } else {
    po.argv.emplace_back("--backend=x11-backend.so");
    po.env["DISPLAY"] = opts.x11_display;
  }
  if (!opts.shell.empty()) po.argv.push_back("--shell=" + opts.shell);
  if (opts.config.empty()) {
    po.argv.emplace_back("--no-config");
  } else {
    WriteFile(w->dir_ / "weston.ini", opts.config);
    po.argv.push_back("--config=" + (w->dir_ / "weston.ini").string());
  }
  if (opts.debug) po.argv.emplace_back("--debug");
  po.env["XDG_RUNTIME_DIR"] = w->dir_.path().string();
  po.unset_env = {"WAYLAND_DISPLAY", "WAYLAND_SOCKET"};
  po.discard_stderr = true;
  po.wait_first_line = false;
  w->proc_ = BackgroundProcess::Start(po, nullptr, error);
  if (!w->proc_) return nullptr;
  const std::string path = w->socket_path();
  auto accepts = [&] {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
  };
  // Exited, without reaping it (Stop reaps it).
  auto exited = [&] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(w->proc_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
  };
  bool died = false;
  if (!WaitFor([&] { return accepts() || (died = exited()); }, std::chrono::seconds(20)) || died) {
    if (error != nullptr) *error = "weston did not come up; its log:\n" + w->Log();
    return nullptr;
  }
  return w;
}

std::string WestonServer::Log() const {
  std::ifstream in(dir_ / "weston.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::unique_ptr<XorgDummyServer> XorgDummyServer::Start(std::string* error) {
  std::unique_ptr<XorgDummyServer> x(new XorgDummyServer());
  // One screen large enough for two monitors side by side; DUMMY0 starts at 1920x1080.
  WriteFile(x->dir_ / "xorg.conf", R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Option "PreferredMode" "1920x1080"
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080"
    Virtual 4096 2048
  EndSubSection
EndSection
)");
  std::filesystem::create_directories(x->dir_ / "conf.d");
  BackgroundProcess::Options po;
  po.argv = {"Xorg",       "-displayfd",
             "1",          "-nolisten",
             "tcp",        "-noreset",
             "-config",    (x->dir_ / "xorg.conf").string(),
             "-configdir", (x->dir_ / "conf.d").string(),
             "-logfile",   (x->dir_ / "Xorg.log").string()};
  po.argv.insert(po.argv.end(), std::begin(kNoGlx), std::end(kNoGlx));
  x->proc_ = StartXServer(std::move(po), 0, &x->number_, &x->display_, error);
  if (!x->proc_) return nullptr;
  return x;
}

std::string XorgDummyServer::Xrandr(const std::vector<std::string>& args) const {
  ChildOptions co;
  co.argv = {"xrandr"};
  co.argv.insert(co.argv.end(), args.begin(), args.end());
  co.env["DISPLAY"] = display_;
  ChildResult r = RunChild(co);
  if (r.exit_code == 0) return "";
  return "xrandr failed (" +
         (r.exit_code ? "status " + std::to_string(*r.exit_code) : std::string("no status")) + "): " + r.out +
         r.err;
}

}  // namespace zorvik::testing

namespace zorvik::testing {
namespace {

// Whether the display's root window names a window manager (_NET_SUPPORTING_WM_CHECK).
bool HasWindowManager(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
  bool found = false;
  if (check != None) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                           &data) == Success) {
      found = type == XA_WINDOW && n > 0;
    }
    if (data != nullptr) XFree(data);
  }
  XCloseDisplay(d);
  return found;
}

// Whether a window manager runs the display for real: a window it is asked to activate becomes
// the active window. Managing and focusing start only once its start-up is through, a while
// after it has named itself on the root window.
bool ActivatesWindows(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  Window root = DefaultRootWindow(d);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Window probe = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(d, probe);
  XSync(d, False);
  auto is_active = [&] {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = probe;
    ev.xclient.message_type = active;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool yes = false;
    if (XGetWindowProperty(d, root, active, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        type == XA_WINDOW && n > 0) {
      yes = reinterpret_cast<unsigned long*>(data)[0] == probe;
    }
    if (data != nullptr) XFree(data);
    return yes;
  };
  bool ok = WaitFor(is_active, std::chrono::seconds(15));
  XDestroyWindow(d, probe);
  XSync(d, False);
  XCloseDisplay(d);
  return ok;
}

void WriteText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

std::unique_ptr<OpenboxWM> OpenboxWM::Start(const std::string& display, std::string* error) {
  std::unique_ptr<OpenboxWM> wm(new OpenboxWM());
  // Undecorated windows, so a client sits exactly where it asked to; new windows take the focus.
  WriteText(wm->dir_ / "config/openbox/rc.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
  <applications><application class="*"><decor>no</decor></application></applications>
</openbox_config>
)");
  BackgroundProcess::Options po;
  po.argv = {"openbox", "--sm-disable", "--config-file", (wm->dir_ / "config/openbox/rc.xml").string()};
  po.env = {{"DISPLAY", display},
            {"HOME", wm->dir_.path().string()},
            {"XDG_CONFIG_HOME", (wm->dir_ / "config").string()},
            {"XDG_CONFIG_DIRS", (wm->dir_ / "config").string()},
            {"XDG_DATA_HOME", (wm->dir_ / "data").string()},
            {"XDG_CACHE_HOME", (wm->dir_ / "cache").string()}};
  po.unset_env.push_back("LD_PRELOAD");  // as for the X server
  po.discard_stderr = true;
  po.wait_first_line = false;  // openbox writes nothing when it is ready
  wm->proc_ = BackgroundProcess::Start(po, nullptr, error);
  if (!wm->proc_) return nullptr;
  if (!WaitFor([&] { return HasWindowManager(display); }, std::chrono::seconds(15))) {
    if (error != nullptr) *error = "openbox did not claim " + display;
    return nullptr;
  }
  if (!ActivatesWindows(display)) {
    if (error != nullptr) *error = "openbox on " + display + " activates no window";
    return nullptr;
  }
  return wm;
}

std::unique_ptr<X11Client> X11Client::Start(const std::string& display, std::string* error,
                                            std::map<std::string, std::string> extra_env) {
  // A client that ended must not end the test through SIGPIPE on its input.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<X11Client> c(new X11Client());
  BackgroundProcess::Options po;
  po.argv = {ZORVIK_X11_CLIENT};
  po.env = std::move(extra_env);
  po.env["DISPLAY"] = display;
  po.stdin_pipe = true;
  std::string line;
  c->proc_ = BackgroundProcess::Start(po, &line, error);
  if (!c->proc_) return nullptr;
  if (line != "ready") {
    if (error != nullptr) *error = "x11 client said " + line;
    return nullptr;
  }
  return c;
}

std::string X11Client::program() const { return ZORVIK_X11_CLIENT; }

std::optional<std::string> X11Client::Do(const std::string& command) {
  std::string out = command + "\n";
  if (write(proc_->stdin_fd(), out.data(), out.size()) != static_cast<ssize_t>(out.size())) return std::nullopt;
  auto line = ReadFirstLine(proc_->stdout_fd(), std::chrono::seconds(10));
  if (!line || !line->starts_with("ok")) return std::nullopt;
  return line->size() > 3 ? line->substr(3) : std::string();
}

unsigned long X11Client::NewWindow(int x, int y, int w, int h, const std::string& title) {
  auto id = Do(fmt::format("new {} {} {} {}", x, y, w, h));
  if (!id) return 0;
  if (!Do("title " + *id + " " + title) || !Do("pid " + *id + " self") || !Do("map " + *id)) return 0;
  return std::stoul(*id);
}

std::unique_ptr<X11InkClient> X11InkClient::Start(const std::string& display, std::string* error, bool stamps) {
  std::unique_ptr<X11InkClient> c(new X11InkClient());
  BackgroundProcess::Options po;
  po.argv = {ZORVIK_X11_INK};
  if (stamps) po.argv.push_back("--stamps");
  po.env["DISPLAY"] = display;
  std::string line;
  c->proc_ = BackgroundProcess::Start(po, &line, error);
  if (!c->proc_) return nullptr;
  if (!line.starts_with("ready ")) {
    if (error != nullptr) *error = "x11 ink client said " + line;
    return nullptr;
  }
  c->window_ = std::stoul(line.substr(6));
  return c;
}

}  // namespace zorvik::testing
