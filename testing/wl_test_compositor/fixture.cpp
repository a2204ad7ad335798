#include "testing/wl_test_compositor/fixture.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "testing/child_process.h"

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

// Starts an X server that writes its display number (-displayfd 1) once it accepts connections.
std::unique_ptr<BackgroundProcess> StartXServer(BackgroundProcess::Options po, std::string* display,
                                                std::string* error) {
  po.discard_stderr = true;
  std::string line;
  auto proc = BackgroundProcess::Start(po, &line, error);
  if (!proc) return nullptr;
  if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
    if (error != nullptr) *error = po.argv[0] + " wrote " + line;
    return nullptr;
  }
  *display = ":" + line;
  return proc;
}

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::Start(const XvfbOptions& opts, std::string* error) {
  std::unique_ptr<XvfbServer> x(new XvfbServer());
  BackgroundProcess::Options po;
  po.argv = opts.wrapper;
  for (const char* a : {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0"}) {
    po.argv.emplace_back(a);
  }
  po.argv.push_back(fmt::format("{}x{}x{}", opts.width, opts.height, opts.depth));
  po.argv.insert(po.argv.end(), opts.args.begin(), opts.args.end());
  x->proc_ = StartXServer(std::move(po), &x->display_, error);
  if (!x->proc_) return nullptr;
  return x;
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
  x->proc_ = StartXServer(std::move(po), &x->display_, error);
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
