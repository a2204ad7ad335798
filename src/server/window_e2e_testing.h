// Set-up shared by the end-to-end tests of the window back-ends: stand-in programs put before the
// machine's own on PATH, and a server with the built-in pan/zoom profiles and driver.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "src/config/config.h"
#include "src/panzoom/panzoom.h"
#include "src/server/server.h"
#include "testing/temp_dir.h"

namespace zorvik::server::test {

// Writes script as an executable named name in the folder "shims" of dir and returns that
// folder, for the caller to put first on PATH.
inline std::filesystem::path WriteShim(const testing::TempDir& dir, const std::string& name,
                                       const std::string& script) {
  const std::filesystem::path shims = dir / "shims";
  std::filesystem::create_directories(shims);
  std::ofstream(shims / name) << script;
  chmod((shims / name).c_str(), 0755);
  return shims;
}

// A server over the given back-ends with USB off and the built-in pan/zoom profiles and driver;
// the caller starts it listening.
inline std::unique_ptr<Server> NewPanZoomServer(config::Manager& cfg, input::Backend* input,
                                                std::shared_ptr<screen::Backend> screen,
                                                window::Backend* window) {
  Options options;
  options.usb.disabled = true;
  options.pan_zoom_profiles = panzoom::ProfileFor;
  options.pan_zoom_drivers = panzoom::NewDriver;
  return Server::New(cfg, input, std::move(screen), window, {}, options);
}

}  // namespace zorvik::server::test
