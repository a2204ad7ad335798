// Pan/zoom gestures per device: PANZOOM becomes the drag or zoom binding of the application
// under the anchor.
//
// A begin focuses the window under the anchor (else takes the last reported window's app id),
// looks up that application's profile and makes a driver that holds the profile's button and
// modifiers through the input back-end. Every later command of the gesture re-arms a 600 ms
// watchdog; end and cancel disarm it, and a device that falls silent has its gesture cancelled
// when it fires. The device's teardown releases an open gesture before its held input.
//
// Everything of a gesture runs under the device session's mutex, including the focus request
// and the driver's injections: the one place where the server injects with a session lock held,
// so the watchdog and a teardown on another task serialise with the reading task. The watchdog
// is a timer on the server's clock (no thread per gesture); Close stops every one and waits for
// one that is firing.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/panzoom/panzoom.h"
#include "src/protocol/command.h"
#include "src/server/core.h"
#include "src/server/pen.h"
#include "src/window/window.h"

namespace zorvik::server {

inline constexpr Duration kPanZoomIdleTimeout = std::chrono::milliseconds(600);
inline constexpr std::string_view kPanZoomOS = "linux";

struct PanZoomDeps {
  window::Backend* window = nullptr;   // focuses the window under the anchor, when it can
  panzoom::ProfileLookup profiles;      // empty: no application has a profile
  panzoom::DriverFactory drivers;       // empty: no gesture can be played
};

class PanZoom {
 public:
  explicit PanZoom(Core& core, PanZoomDeps deps = {}) : core_(core), pen_(core), deps_(std::move(deps)) {}

  void Handle(std::string_view device_id, const protocol::PanZoomCmd& cmd);
  // Teardown: cancels the device's open gesture, if it holds anything.
  void Release(std::string_view device_id);
  // Stops every watchdog and waits for one that is firing; later commands arm none.
  void Close();

  // Parts of the handling, for the handling and its tests.
  std::optional<std::pair<int, int>> AnchorToGlobalPixels(uint16_t ax, uint16_t ay) const;
  std::string FocusGestureWindow(const protocol::PanZoomCmd& cmd) const;
  void SyncInputDesktopSize() const;

 private:
  void ArmLocked(SessionState& s, std::string_view device_id);
  static void StopLocked(SessionState& s);
  void ReleaseStale(const std::string& device_id, uint64_t gen);
  static void ReleaseLocked(SessionState& s, std::string_view device_id);

  Core& core_;
  Pen pen_;  // the anchor mapper
  PanZoomDeps deps_;

  std::mutex mu_;  // closed_ and firing_
  std::condition_variable cv_;
  bool closed_ = false;
  int firing_ = 0;
};

}  // namespace zorvik::server
