// The Hyprland active-window back-end: the active window asked for on the compositor's request
// socket (one request per connection), asked again whenever a line on its event socket says the
// active window or its title changed.
//
//   window::HyprlandOptions o;
//   o.runtime_dir = env::Get(env::kXdgRuntimeDir);
//   o.instance_signature = env::Get(env::kHyprlandInstanceSignature);
//   auto b = window::OpenHyprland(o);
#pragma once

#include <cstddef>
#include <string>

#include "src/base/clock.h"
#include "src/window/version.h"
#include "src/window/window.h"

namespace zorvik::window {

// How long one request (connect, request, the whole reply) may take.
inline constexpr Duration kHyprlandRequestLimit = std::chrono::seconds(1);
// The largest reply taken; the compositor ends a reply by closing the connection.
inline constexpr size_t kMaxHyprlandReply = 1 << 20;
// The longest event line, its newline included.
inline constexpr size_t kMaxHyprlandEventLine = 65536;

struct HyprlandOptions {
  std::string runtime_dir;         // XDG_RUNTIME_DIR
  std::string instance_signature;  // HYPRLAND_INSTANCE_SIGNATURE
  Duration request_limit = kHyprlandRequestLimit;
  VersionTools tools;
};

// The sockets are <runtime_dir>/hypr/<signature>/.socket.sock (requests) and .socket2.sock
// (events). Fails with "window/hyprland: HYPRLAND_INSTANCE_SIGNATURE not set",
// "window/hyprland: XDG_RUNTIME_DIR not set" or "window/hyprland: cannot connect: <cause>".
BackendResult OpenHyprland(const HyprlandOptions& options);

}  // namespace zorvik::window
