// Screen capture as the device server, the frame source and the application hold it.
//
// The application opens a capture back-end with New when screen sharing starts and hands it to
// the device server, which keeps it in its screen slot and gives it to the frame source; the
// application closes it. The back-ends themselves (portal with PipeWire, X11) live behind this
// interface.
//
// Optional abilities are small interfaces a caller looks for with dynamic_cast; a missing one is
// never an error:
//
//   if (auto* pos = dynamic_cast<screen::CapturePositioner*>(backend)) { auto r = pos->CapturePosition(); }
//
// The frame source reuses its pixel memory from frame to frame:
//
//   PixelBuffer buf;                                   // the previous frame's pixels
//   auto img = into->CaptureRegionInto(buf, {0, 0, w, h});
//   if (img) buf = std::move(img->pix);                // keep the memory for the next capture
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/base/error.h"

namespace zorvik::screen {

// Pixel bytes owned by one holder at a time. Every piece of memory a buffer takes gets an id no
// other buffer of the process ever had, so "the same buffer as last time" is a question of ids,
// never of addresses (freed memory comes back at the same address). The id travels with moves
// and survives size changes within the capacity; an empty buffer with no memory has id 0.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  // n zeroed bytes in new memory (no memory and id 0 when n is 0).
  explicit PixelBuffer(size_t n);
  // A buffer holding a copy of the bytes, in new memory.
  static PixelBuffer CopyOf(std::span<const uint8_t> bytes);

  PixelBuffer(PixelBuffer&& other) noexcept;
  PixelBuffer& operator=(PixelBuffer&& other) noexcept;
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer() = default;

  uint8_t* data() { return mem_.get(); }
  const uint8_t* data() const { return mem_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  uint64_t id() const { return id_; }
  std::span<uint8_t> bytes() { return {mem_.get(), size_}; }
  std::span<const uint8_t> bytes() const { return {mem_.get(), size_}; }

  // Makes the buffer n bytes long. Within the capacity the memory, its bytes and the id stay;
  // beyond it new memory (with a new id) takes the old bytes and zeroes the rest.
  void Resize(size_t n);
  // Gives up the memory: empty, capacity 0, id 0.
  void Reset();

 private:
  std::unique_ptr<uint8_t[]> mem_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  uint64_t id_ = 0;
};

// A rectangle in pixels: of the captured screen, or of a captured region for damage.
struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One captured picture: 4 bytes a pixel in the order B, G, R and a fourth byte (alpha from the
// PipeWire back-end; from X11 a byte that carries nothing). Row r starts at byte r * stride, and
// pix holds at least height * stride bytes.
struct Image {
  PixelBuffer pix;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
};

struct Size {
  int width = 0;
  int height = 0;
};

inline constexpr ErrorKind kErrNoCapture{"screen: this back-end captures nothing"};
// The stream exists but does not deliver frames yet; the frame source retries on its next tick.
inline constexpr ErrorKind kErrStreamNotReady{"screen: capture stream not ready"};

// Every capturing back-end overrides all three; the defaults serve holders that stand in for a
// capture without producing frames (the input rules only ask for the optional abilities).
class Backend {
 public:
  virtual ~Backend() = default;
  // Captures a region of the screen into new memory. The region is clamped to the screen first,
  // so the image may be smaller than asked; a region wholly outside it fails.
  virtual Result<Image> CaptureRegion(const Rect&) { return Fail(kErrNoCapture); }
  // The captured screen's size in pixels.
  virtual Result<Size> ScreenSize() { return Fail(kErrNoCapture); }
  // Ends the stream or the display connections. The application calls it, never the server.
  // Captures after Close fail; a second Close does nothing.
  virtual Status Close() { return {}; }
};

// Captures into the caller's memory. On success the image owns the pixels: the buffer's memory
// when its capacity is large enough (the buffer is then left empty), new memory otherwise. On
// failure the buffer is untouched.
class RegionCapturerInto {
 public:
  virtual ~RegionCapturerInto() = default;
  virtual Result<Image> CaptureRegionInto(PixelBuffer& buf, const Rect& r) = 0;
};

// As CaptureRegionInto, but nullopt when nothing changed in the region since the last capture of
// exactly that region; the buffer then keeps the previous picture and is untouched.
class ChangeReportingCapturer {
 public:
  virtual ~ChangeReportingCapturer() = default;
  virtual Result<std::optional<Image>> CaptureRegionIntoIfChanged(PixelBuffer& buf, const Rect& r) = 0;
};

// What changed between the previous capture and the last one, relative to the last captured
// region. known = false: unknown, take the whole image as changed; known with no rects: nothing
// changed.
struct DamageReport {
  std::vector<Rect> rects;
  bool known = false;
};

class DamageReporter {
 public:
  virtual ~DamageReporter() = default;
  virtual DamageReport Damage() = 0;
};

// A rectangle in desktop pixels, with whether its origin is known at all.
struct DesktopRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool known = false;
};

// Where on the desktop the captured area lies.
class CapturePositioner {
 public:
  virtual ~CapturePositioner() = default;
  virtual DesktopRect CapturePosition() = 0;
};

// The bounding box of all monitors.
class DesktopBounder {
 public:
  virtual ~DesktopBounder() = default;
  virtual DesktopRect DesktopBounds() = 0;
};

// Maps the virtual tablet onto the captured output; an error leaves the tablet unpinned.
class TabletPinner {
 public:
  virtual ~TabletPinner() = default;
  virtual Result<void> PinTablet() = 0;
};

// Tells when the capture stream stopped outside the program (the user ended the share). The
// callback runs once, on a task of the back-end.
class StreamDeathNotifier {
 public:
  virtual ~StreamDeathNotifier() = default;
  virtual void OnStreamDied(std::function<void()> fn) = 0;
};

// Offers another screen: whether one can be offered now, and a new back-end for the new choice.
// The old back-end keeps running; the caller closes it once the new one is in place.
class Resharer {
 public:
  virtual ~Resharer() = default;
  virtual bool CanReshare() = 0;
  virtual Result<std::unique_ptr<Backend>> Reshare() = 0;
};

// Names the captured display.
class DisplayIdentifier {
 public:
  virtual ~DisplayIdentifier() = default;
  virtual std::string DisplayId() = 0;
};

// The arguments of New.
struct Options {
  std::string display_id;           // the configured capture display; no part in the choice here
  bool whole_frame_copies = false;  // PipeWire copies every frame whole instead of its damage
};

// Opens the capture back-end for the running session: PipeWire through the desktop portal when
// WAYLAND_DISPLAY is set (falling back to X11 on DISPLAY), X11 on DISPLAY otherwise. It may wait
// for the user's answer in the portal's dialog.
Result<std::unique_ptr<Backend>> New(const Options& opts);

// Prepares capture before the first device needs it; true when it did something. Nothing to
// prepare on this platform: false, no error.
Result<bool> Warm();

}  // namespace zorvik::screen
