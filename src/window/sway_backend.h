// The Sway active-window back-end: the focused window from the compositor's IPC socket (the i3
// IPC protocol), a layout-tree request for a reading and a subscription to window events for a
// watch. Each request dials the socket anew; a watch holds a connection of its own.
//
//   window::SwayOptions o;
//   o.socket_path = env::Get(env::kSwaySock);
//   auto b = window::OpenSway(o);
#pragma once

#include <cstdint>
#include <string>

#include "src/base/clock.h"
#include "src/window/version.h"
#include "src/window/window.h"

namespace zorvik::window {

// The largest payload taken from the socket, either way.
inline constexpr uint32_t kMaxSwayPayload = 16777216;
// How long a tree request (dial, request, reply) may take before the reading fails.
inline constexpr Duration kSwayRequestLimit = std::chrono::seconds(2);

struct SwayOptions {
  std::string socket_path;  // SWAYSOCK
  Duration request_limit = kSwayRequestLimit;
  VersionTools tools;
};

// Fails with "window/sway: SWAYSOCK not set" or "window/sway: cannot connect to <path>: <cause>".
BackendResult OpenSway(const SwayOptions& options);

}  // namespace zorvik::window
