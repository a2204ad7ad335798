// The GNOME Shell active-window back-end (GNOME, Unity, Cinnamon, Budgie on Wayland): the focused
// window from the Shell's window-introspection service on the session bus, read again on each of
// its WindowsChanged signals, or every poll interval where the bus refuses the signal's match rule.
//
//   auto b = window::OpenGnome({});  // a private session-bus connection of its own
#pragma once

#include <chrono>

#include "src/base/clock.h"
#include "src/window/version.h"
#include "src/window/window.h"

namespace zorvik::window {

// How long one GetWindows call (and each bus call of a watch's set-up) may take.
inline constexpr Duration kGnomeCallLimit = std::chrono::seconds(2);
inline constexpr Duration kGnomePollInterval = std::chrono::milliseconds(200);

struct GnomeOptions {
  Duration call_limit = kGnomeCallLimit;
  Duration poll_interval = kGnomePollInterval;
  Clock* clock = nullptr;  // paces the polling; null: the real clock
  VersionTools tools;
};

// Opens a private session-bus connection and asks GetWindows once. Fails with
// "window/gnome: session bus: <cause>" or "window/gnome: Shell.Introspect not available: <cause>".
BackendResult OpenGnome(const GnomeOptions& options);

}  // namespace zorvik::window
