// What the server's per-concern parts share: the input back-end, the callbacks, the tracker, the
// session table, the screen slot, the clock and the configuration. Owned by the Server; the parts
// keep a reference.
#pragma once

#include "src/base/clock.h"
#include "src/config/config.h"
#include "src/input/backend.h"
#include "src/screen/screen.h"
#include "src/server/events.h"
#include "src/server/last_window.h"
#include "src/server/screen_slot.h"
#include "src/server/session.h"
#include "src/server/tracker.h"

namespace zorvik::server {

struct Core {
  config::Manager& config;
  input::Backend* input;  // may be null: the server then injects nothing
  EventCallbacks events;
  // Every wait of the input rules (click hold, re-entry walk, shortcut pauses) runs on it.
  Clock& clock;
  ConnectionTracker tracker;
  SessionTable sessions;
  ScreenSlot screen;
  // The last window the active-window watcher reported.
  LastWindow last_window;

  Core(config::Manager& cfg, input::Backend* in, EventCallbacks ev, Clock& clk,
       std::shared_ptr<screen::Backend> scr = nullptr)
      : config(cfg), input(in), events(std::move(ev)), clock(clk), tracker(clk), screen(std::move(scr)) {}
};

}  // namespace zorvik::server
