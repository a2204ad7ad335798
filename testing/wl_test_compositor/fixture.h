// Starts the wl_test_compositor program on a private XDG_RUNTIME_DIR and stops it by pid.
//
//   auto wl = WlTestCompositor::Start({.mode = "keyboard", .layout = "fr"});
//   env::Set("XDG_RUNTIME_DIR", wl->runtime_dir().string());
//   env::Set("WAYLAND_DISPLAY", wl->socket());
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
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

// An Xvfb server on a display number it picks itself, stopped by pid.
class XvfbServer {
 public:
  static std::unique_ptr<XvfbServer> Start(std::string* error = nullptr);
  // ":N"
  const std::string& display() const { return display_; }
  pid_t pid() const { return proc_->pid(); }

 private:
  XvfbServer() = default;
  std::string display_;
  std::unique_ptr<BackgroundProcess> proc_;
};

}  // namespace zorvik::testing
