// The fixture of the Wayland window's tests against the test compositor (on a thread of the
// test): a window per test on a private socket, frames drawn empty (CustomRenderer, no pixels).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "teglo/app/wayland/window.h"
#include "teglo/app/window.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "testing/wl_test_compositor/server.h"

namespace teglo::app::wayland {

namespace wl = zorvik::testing::wl;

class EdgeFixture : public ::testing::Test {
 protected:
  void Start(wl::ServerOptions opts) {
    opts.desktop = true;
    opts.mode = "no-seat";
    std::string socket = (dir_ / "wl-edge").string();
    std::string error;
    server_ = wl::Server::Create(opts, socket, &error);
    ASSERT_NE(server_, nullptr) << error;
    server_->StartThread();
    setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
    SetWaylandDriver(&NewWindow);
    SetX11Driver({});
  }
  void TearDown() override { SetWaylandDriver({}); }

  // Events until pred holds for one (returned); frames are handed back empty.
  Event Until(Window& w, const std::function<bool(const Event&)>& pred) {
    for (int i = 0; i < 1000; ++i) {
      Event e = w.Event();
      if (auto* f = std::get_if<FrameEvent>(&e)) {
        layout::Context gtx = NewContext(ops_, *f);
        if (on_frame_) on_frame_(gtx.Source);
        f->Frame(ops_);
      }
      if (pred(e)) return e;
      if (auto* d = std::get_if<DestroyEvent>(&e)) {
        ADD_FAILURE() << "destroyed: " << (d->Err ? d->Err->Text() : "no error");
        return e;
      }
    }
    ADD_FAILURE() << "no such event";
    return WakeupEvent{};
  }
  FrameEvent NextFrame(Window& w) {
    return std::get<FrameEvent>(Until(w, [](const Event& e) { return std::holds_alternative<FrameEvent>(e); }));
  }
  // Opens w and waits for its first frame after the compositor's first configure.
  FrameEvent Open(Window& w, std::vector<Option> opts) {
    opts.push_back(CustomRenderer(true));
    w.Option(std::move(opts));
    // The compositor answers the first commit with a configure that leaves the size to the window.
    return NextFrame(w);
  }
  // Whether the compositor got a request starting with prefix. The window sends its requests at
  // its next dispatch step: a configure from the compositor makes it run one (and draw a frame).
  // Each round adds one configure, so a frame always comes; frames already queued may come first.
  bool SawFlushed(Window& w, const std::string& prefix) {
    for (int round = 0; round < 20; ++round) {
      server_->ConfigureToplevel(0, 0);
      NextFrame(w);
      if (zorvik::testing::WaitFor([&] { return server_->Saw(prefix); }, std::chrono::milliseconds(200))) return true;
    }
    return false;
  }
  bool SawOnce(const std::string& line) {
    auto r = server_->Requests();
    return std::ranges::count(r, line) == 1;
  }

  // What the application does in each frame (nothing when unset).
  std::function<void(io::input::Source)> on_frame_;
  zorvik::testing::TempDir dir_;
  std::unique_ptr<wl::Server> server_;
  op::Ops ops_;
};

}  // namespace teglo::app::wayland
