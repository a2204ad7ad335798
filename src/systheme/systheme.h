// The desktop's light or dark preference and its changes: read from the desktop portal's Settings
// interface on the session bus (with its change signal), else once from GNOME's gsettings, else
// "unknown". New never fails: without a source the detector always reports unknown.
//
//   auto detector = systheme::New();
//   bool dark = detector->Scheme() == systheme::Scheme::kDark;
//   detector->Watch([&](systheme::Scheme s) { ... on the detector's listener thread ... });
//   ...
//   detector->Close();
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/elevate/elevate.h"

namespace ostrand {
class Conn;
}

namespace zorvik::systheme {

enum class Scheme : int {
  kUnknown = 0,
  kLight = 1,
  kDark = 2,
};
// "unknown", "light", "dark".
std::string_view String(Scheme s);

using WatchFn = std::function<void(Scheme)>;

class Detector {
 public:
  virtual ~Detector() = default;
  // The current preference.
  virtual systheme::Scheme Scheme() = 0;
  // Installs the one callback, replacing an earlier one. It runs on the listener thread at each
  // change, outside the detector's lock (so it may call Scheme), and must return quickly: the
  // listener handles nothing else meanwhile. Never called once Close has returned.
  virtual void Watch(WatchFn fn) = 0;
  // Stops listening; the shared bus connection stays open. Later calls do nothing. Always
  // succeeds. Must not be called from the callback.
  virtual Status Close() = 0;
};

struct Options {
  // The process's shared session-bus connection (never closed here); empty: ostrand::SessionBus.
  std::function<Result<std::shared_ptr<ostrand::Conn>>()> session_bus = {};
  // The sandbox's marker. gsettings runs as it is even inside a Flatpak sandbox, never through
  // flatpak-spawn: the sandbox's own gsettings sees the settings the desktop shares with it. Tests
  // set the marker to pin that.
  elevate::Paths paths = {};
};

// How long New waits for the portal's answers (both reads together): a portal that owns its name
// but never answers is a failed read once it passes. gsettings, the fallback, is killed once it
// runs longer than kGSettingsLimit.
inline constexpr Duration kReadDeadline = std::chrono::seconds(2);
inline constexpr Duration kGSettingsLimit = std::chrono::seconds(1);

// The portal's detector when the portal or gsettings answered; otherwise one that always reports
// unknown (after the Debug record "system colour scheme unavailable"). Returns within
// kReadDeadline + kGSettingsLimit, give or take a moment.
std::unique_ptr<Detector> New(const Options& opts = {});

}  // namespace zorvik::systheme
