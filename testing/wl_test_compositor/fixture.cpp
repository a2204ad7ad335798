#include "testing/wl_test_compositor/fixture.h"

#include <sys/stat.h>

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

std::unique_ptr<XvfbServer> XvfbServer::Start(std::string* error) {
  std::unique_ptr<XvfbServer> x(new XvfbServer());
  BackgroundProcess::Options po;
  // -displayfd: Xvfb picks a free display number and writes it once it accepts connections.
  po.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24", "-noreset"};
  po.discard_stderr = true;
  std::string line;
  x->proc_ = BackgroundProcess::Start(po, &line, error);
  if (!x->proc_) return nullptr;
  if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
    if (error != nullptr) *error = "Xvfb wrote " + line;
    return nullptr;
  }
  x->display_ = ":" + line;
  return x;
}

}  // namespace zorvik::testing
