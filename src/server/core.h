// What the server's per-concern parts share: the input back-end, the callbacks, the tracker, the
// session table and the configuration. Owned by the Server; the parts keep a reference.
#pragma once

#include "src/config/config.h"
#include "src/input/backend.h"
#include "src/server/events.h"
#include "src/server/session.h"
#include "src/server/tracker.h"

namespace zorvik::server {

struct Core {
  config::Manager& config;
  input::Backend* input;  // may be null: the server then injects nothing
  EventCallbacks events;
  ConnectionTracker tracker;
  SessionTable sessions;

  Core(config::Manager& cfg, input::Backend* in, EventCallbacks ev, Clock& clock)
      : config(cfg), input(in), events(std::move(ev)), tracker(clock) {}
};

}  // namespace zorvik::server
