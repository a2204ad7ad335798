// Choosing the capture back-end for the running session.
#include <fmt/format.h>

#include <mutex>

#include "src/base/env.h"
#include "src/logging/log.h"
#include "src/screen/backends.h"
#include "src/screen/pipewire_backend.h"

namespace zorvik::screen {
namespace {

// The built-in opener: only whole_frame_copies is passed on to the PipeWire options; display_id is
// not read.
Result<std::unique_ptr<Backend>> OpenPipeWire(const Options& opts) {
  PipeWireOptions pw;
  pw.whole_frame_copies = opts.whole_frame_copies;
  return NewPipeWire(pw);
}

// Function-local statics are built on first use, so the opener and its lock exist before any
// caller touches them; every read or write of the opener goes through this mutex.
std::mutex& OpenerMu() {
  static std::mutex mu;
  return mu;
}
PipeWireOpener& Opener() {
  static PipeWireOpener opener = OpenPipeWire;
  return opener;
}

// Returns a copy taken under the lock, so New runs the opener, which may wait on the portal
// dialog, without holding the mutex.
PipeWireOpener CurrentOpener() {
  std::lock_guard lock(OpenerMu());
  return Opener();
}

}  // namespace

// An empty opener puts the built-in one back; NewTest's TearDown relies on this to undo its stubs.
void SetPipeWireOpener(PipeWireOpener opener) {
  std::lock_guard lock(OpenerMu());
  Opener() = opener ? std::move(opener) : PipeWireOpener(OpenPipeWire);
}

// Wayland is tried first. For example, with WAYLAND_DISPLAY set, PipeWire failing and DISPLAY
// empty, the error wraps the PipeWire error. Both X11 paths open monitor 0.
Result<std::unique_ptr<Backend>> New(const Options& opts) {
  const std::string wayland = env::Get("WAYLAND_DISPLAY");
  const std::string display = env::Get("DISPLAY");
  log::Info("screen: detecting display server", {{"WAYLAND_DISPLAY", wayland}, {"DISPLAY", display}});
  if (!wayland.empty()) {
    log::Info("screen: Wayland session detected, trying PipeWire capture");
    auto pw = CurrentOpener()(opts);
    if (pw) {
      log::Info("screen: using PipeWire backend");
      return pw;
    }
    log::Warn("screen: PipeWire backend failed, trying XWayland fallback", {{"error", pw.error()}});
    if (display.empty()) {
      return Fail(WrapAs(fmt::format("screen: PipeWire failed ({}) and no DISPLAY set for XWayland fallback",
                                     pw.error().Text()),
                         pw.error()));
    }
    log::Info("screen: attempting XWayland fallback", {{"DISPLAY", display}});
    auto x = NewX11ForMonitor(display, 0);
    if (!x) return Fail(Wrap("screen: XWayland fallback failed", x.error()));
    log::Info("screen: using XWayland backend");
    return x;
  }
  if (!display.empty()) {
    auto x = NewX11ForMonitor(display, 0);
    if (!x) return Fail(Wrap("screen: X11 backend failed", x.error()));
    log::Info("screen: using X11 backend");
    return x;
  }
  return Fail("screen: no display server found (neither WAYLAND_DISPLAY nor DISPLAY is set)");
}

Result<bool> Warm() { return false; }

}  // namespace zorvik::screen
