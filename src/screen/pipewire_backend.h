// The capture back-end of Wayland sessions: a screen cast from the desktop portal, read through
// the native PipeWire stream and its frame pool (pw_capture.h). NewPipeWire sets the cast up,
// waits for the first frame and works out where the captured monitor lies on the desktop; the
// back-end then serves every ability of screen.h:
//
//   auto b = ZORVIK_TRY(screen::NewPipeWire({}));   // may wait for the user in the portal's picker
//   auto* into = dynamic_cast<screen::ChangeReportingCapturer*>(b.get());
//   auto img = into->CaptureRegionIntoIfChanged(buf, {0, 0, w, h});   // nullopt: nothing changed
//
// Captures, ScreenSize and the watcher's state reads share one read-write lock; Close takes it
// exclusively, so it never ends the stream under a capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/screen/frame_pool.h"
#include "src/screen/kde_pin.h"
#include "src/screen/monitors.h"
#include "src/screen/portal.h"
#include "src/screen/screen.h"

namespace zorvik::screen {

// What a capture reads of the native side: the stream's frame pool and its state. PwCapture in
// the program; a FramePool fed directly in tests and the benchmark.
class PwFrames {
 public:
  virtual ~PwFrames() = default;
  // The newest frame, held, with the damage since the previous take.
  virtual std::optional<FramePool::Acquired> AcquireDamage() = 0;
  // Damage a capture took but did not use.
  virtual void PutDamage(const DamageAcc& damage) = 0;
  virtual std::optional<FrameFormat> Format() const = 0;
  // PipeWire's stream state (PwStreamState).
  virtual int StreamState() const = 0;
};

// The native stream as NewPipeWire sets it up and the captures then read it: PwCapture in the
// program. A test hands in another through PipeWireOptions::new_stream only for failures a
// PipeWire daemon does not produce on demand.
class PwStream : public PwFrames {
 public:
  // As PwCapture::Connect: 0, or the negative code of the step that failed.
  virtual int Connect(const ostrand::UnixFd& fd, uint32_t node_id) = 0;
  virtual void ForceWholeCopies() = 0;
  // Whether a frame has been published.
  virtual bool HasFrame() const = 0;
};

struct PipeWireOptions {
  bool whole_frame_copies = false;  // every frame copied whole instead of its damaged rows
  Duration first_frame_limit = std::chrono::seconds(10);
  Duration first_frame_poll = std::chrono::milliseconds(50);
  // The watcher looks at the stream this often, and declares it dead when it has not been
  // streaming for not_streaming_limit (at once on an error or when unconnected).
  Duration watch_tick = std::chrono::milliseconds(500);
  Duration not_streaming_limit = std::chrono::seconds(2);
  Duration bounds_ttl = std::chrono::seconds(2);
  Duration portal_timeout = kPortalSetupTimeout;
  PinOptions pin;           // pw-cli's limit and the kernel's device list, for pinning and the origin
  Clock* clock = nullptr;   // RealClock() when null
  // Makes the native stream; null for PwCapture. A null stream fails the set-up.
  std::function<std::unique_ptr<PwStream>()> new_stream = nullptr;
};

// Errors: "pipewire: %w" around the portal's, "pipewire: no streams selected", "pipewire: failed
// to create capture state", "pipewire: stream connect failed (%d)", "pipewire: stream error
// during init", "pipewire: timeout waiting for first frame", "pipewire: stream negotiated no
// format". Each failure releases what was made so far.
Result<std::unique_ptr<Backend>> NewPipeWire(const PipeWireOptions& opts);

namespace pipewire {

// The captured area on the desktop (known: its origin is). The size is the frame's, or the
// portal's when it sent one; the origin is the portal's position, else the connector's place
// when the portal's size equals the connector's exactly.
DesktopRect ResolveCaptureRect(const PortalStream& first, const std::optional<LogicalRect>& connector, int pixel_w,
                               int pixel_h);

// One look of the watcher at the stream: true when it counts as dead. An error or an
// unconnected stream is dead at once; streaming clears not_streaming_since; any other state
// starts it and is dead once it has lasted `limit`.
bool WatchDecide(int state, SteadyTime now, std::optional<SteadyTime>& not_streaming_since, Duration limit);

// n pixels of the SPA format into B, G, R, A.
void ConvertRow(uint8_t* out, const uint8_t* in, int n, uint32_t format);

std::string StreamStateName(int state);
std::string FormatName(uint32_t format);

// A back-end over frames from elsewhere, without a portal session: for tests and the benchmark.
// Its desktop bounds come from `bounds` and it pins nothing.
std::unique_ptr<Backend> NewBackendOver(std::unique_ptr<PwFrames> frames, const PipeWireOptions& opts,
                                        DesktopRect capture_rect = {},
                                        std::function<DesktopRect()> bounds = [] { return DesktopRect{}; });

}  // namespace pipewire
}  // namespace zorvik::screen
