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
// is a timer on the server's clock (no thread per gesture). Its callback only hands the release
// to the pan/zoom releaser, a worker thread of its own, which takes the session lock: the clock's
// timer thread runs every deadline of the process and must never wait for a lock that a begin
// holds across a focus request (which may itself wait for a deadline). Close stops every timer
// and joins the releaser after a release in progress.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/mutex.h"
#include "src/base/serial_worker.h"
#include "src/panzoom/panzoom.h"
#include "src/protocol/command.h"
#include "src/server/core.h"
#include "src/server/pen.h"
#include "src/window/window.h"

namespace zorvik::server {

inline constexpr Duration kPanZoomIdleTimeout = std::chrono::milliseconds(600);
inline constexpr std::string_view kPanZoomOs = "linux";

struct PanZoomDeps {
  window::Backend* window = nullptr;   // focuses the window under the anchor, when it can
  panzoom::ProfileLookup profiles;      // empty: no application has a profile
  panzoom::DriverFactory drivers;       // empty: no gesture can be played
};

class PanZoom {
 public:
  explicit PanZoom(Core& core, PanZoomDeps deps = {})
      : core_(core), pen_(core), deps_(std::move(deps)), releaser_(std::make_shared<SerialWorker>("panzoom-release")) {}
  ~PanZoom() { Close(); }
  PanZoom(const PanZoom&) = delete;
  PanZoom& operator=(const PanZoom&) = delete;

  void Handle(std::string_view device_id, const protocol::PanZoomCmd& cmd);
  // Teardown: cancels the device's open gesture, if it holds anything.
  void Release(std::string_view device_id);
  // Returns once every release a watchdog handed over so far has run (after a manual clock was
  // moved past a watchdog, for instance).
  void WaitReleases() { releaser_->Flush(); }
  // Stops every watchdog and waits for a release in progress; later commands arm none.
  // Idempotent.
  void Close();

  // Parts of the handling, for the handling and its tests.
  std::optional<std::pair<int, int>> AnchorToGlobalPixels(uint16_t ax, uint16_t ay) const;
  std::string FocusGestureWindow(const protocol::PanZoomCmd& cmd) const;
  void SyncInputDesktopSize() const;

 private:
  void ArmLocked(SessionState& s, std::string_view device_id) ZORVIK_REQUIRES(s.mu);
  static void StopLocked(SessionState& s) ZORVIK_REQUIRES(s.mu);
  void ReleaseStale(const std::string& device_id, uint64_t gen);
  static void ReleaseLocked(SessionState& s, std::string_view device_id) ZORVIK_REQUIRES(s.mu);

  Core& core_;
  Pen pen_;  // the anchor mapper
  PanZoomDeps deps_;

  // Runs the watchdogs' releases. Shared with the timer callbacks, which may still run after
  // Close (a stopped timer does not wait for its callback); their posts are then refused.
  std::shared_ptr<SerialWorker> releaser_;
  Mutex mu_;
  bool closed_ ZORVIK_GUARDED_BY(mu_) = false;
};

}  // namespace zorvik::server
