// What the X11 driver's tests run on: an Xvfb server of their own, DISPLAY naming it, and the X11
// driver the only one registered.
//
//   X11TestDisplay d = X11TestDisplay::Start(&err);   // d.server is null on failure
//   ...
//   d.Stop();
#pragma once

#include <map>
#include <memory>
#include <string>

#include "teglo/app/driver.h"
#include "teglo/app/x11/x11.h"
#include "testing/scoped_env.h"
#include "testing/wl_test_compositor/fixture.h"

namespace teglo::app::x11 {

struct X11TestDisplay {
  std::unique_ptr<zorvik::testing::XvfbServer> server;
  std::unique_ptr<zorvik::testing::ScopedEnv> env;

  static X11TestDisplay Start(std::string* error, const zorvik::testing::XvfbOptions& opts = {}) {
    X11TestDisplay d;
    d.server = zorvik::testing::XvfbServer::Start(opts, error);
    if (!d.server) return d;
    d.env = std::make_unique<zorvik::testing::ScopedEnv>(
        std::map<std::string, std::string>{{"DISPLAY", d.server->display()}});
    SetWaylandDriver({});
    SetX11Driver(&NewWindow);
    return d;
  }
  // Unregisters the driver, restores DISPLAY and stops the server.
  void Stop() {
    SetX11Driver({});
    env.reset();
    if (server) server->Stop();
  }
};

}  // namespace teglo::app::x11
