// The frame source and the per-device tile streamer, as the device server drives them.
//
// One frame source paces capture over the screen slot's back-end for every watching device; each
// watching device has one streamer that plans, encodes and sends the tiles its watch rectangles
// cover through that device's writer. The device server makes both through a Factory, the one
// seam between the server and the streaming subsystem:
//
//   auto source = factory.NewSource(backend, clock);       // captures once a streamer starts it
//   auto s = factory.NewStreamer(source, {.clock = &clock});
//   s->Start(writer, 75, 60, false);                        // subscribes, starts the source
//   s->Watch(0, level, ox, oy, w, h);                       // asks for a frame at once
//   ...
//   s->Stop();
//   source->Stop();
//
// The server holds at most one streamer per connected device (in its connection tracker),
// re-points it when the device reconnects and feeds it what the device reports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/protocol/command.h"
#include "src/protocol/message_writer.h"
#include "src/screen/screen.h"

namespace zorvik::streamer {

// Tile fragments carry at most this much payload over a writer that offers no larger limit.
inline constexpr size_t kDefaultFragmentPayload = 1198;
// Frame-rate limits every setting is clamped to.
inline constexpr uint8_t kMinFps = 10;
inline constexpr uint8_t kMaxFps = 60;

// The fragment payload for a writer: a writer with a payload limit (the USB framed writer) gives
// that limit minus the fragment header, between 1198 and 65535; any other writer gives 1198.
inline size_t TileFragmentCap(const protocol::MessageWriter& writer) {
  const auto* limiter = dynamic_cast<const protocol::PayloadLimiter*>(&writer);
  if (limiter == nullptr) return kDefaultFragmentPayload;
  size_t max = limiter->MaxMessagePayload();
  size_t cap = max > 15 ? max - 15 : 0;
  if (cap < kDefaultFragmentPayload) return kDefaultFragmentPayload;
  return cap > 65535 ? 65535 : cap;
}

// The shared capture loop over one capture back-end.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Ends the capture loop and waits until it has ended; nothing when it never started.
  virtual void Stop() = 0;
};

struct StreamerOptions {
  int pen_tile_col = -1;  // no pen position yet
  size_t fragment_payload = kDefaultFragmentPayload;
  Clock* clock = &RealClock();
};

class Streamer {
 public:
  virtual ~Streamer() = default;

  // Binds the writer (taking its fragment payload limit), stores the settings (frame rate
  // clamped to 10..60), resets the frame sequence, subscribes to the source and starts it on the
  // first start.
  virtual Status Start(std::shared_ptr<protocol::MessageWriter> writer, uint8_t quality, uint8_t max_fps,
                       bool refine_idle) = 0;
  // Points the streamer at a new writer (the device reconnected); resets its estimates.
  virtual void Rebind(std::shared_ptr<protocol::MessageWriter> writer) = 0;
  // Unsubscribes from the frame source; a second call does nothing.
  virtual void Stop() = 0;

  // Stores a stream's watch rectangle (replacing an earlier one) and asks for a frame at once.
  virtual void Watch(uint8_t stream_id, uint8_t level, uint16_t origin_x, uint16_t origin_y, uint16_t tiles_w,
                     uint16_t tiles_h) = 0;
  // Removes a stream's watch rectangle; protocol::kUnwatchAllStreams removes all.
  virtual void Unwatch(uint8_t stream_id) = 0;
  virtual int WatchCount() = 0;
  // The complete SCREEN_CONFIG message for the geometry being sent; nullopt before the first
  // frame.
  virtual std::optional<std::vector<uint8_t>> CurrentScreenConfig() = 0;

  // The pen is at (x, y), 0..65535 across the captured screen: tiles near it go first.
  virtual void PenAt(uint16_t x, uint16_t y) = 0;
  // Round-trip time in microseconds; throughput in bytes per second (0 is ignored).
  virtual void ObserveRtt(uint32_t rtt_us) = 0;
  virtual void ObserveThroughput(uint32_t bytes_per_second) = 0;

  // Marks these tiles as not held by the device; nothing before the first frame.
  virtual void InvalidateTiles(std::span<const protocol::FrameTile> tiles) = 0;
  // Forgets every tile the device is believed to hold, so the watched area is sent again.
  virtual void InvalidateAll() = 0;
  // Like InvalidateAll, unless the last full invalidation is under a second old; true when done.
  virtual bool InvalidateAllThrottled() = 0;
  // New settings; the frame rate is clamped to 10..60.
  virtual void UpdateSettings(uint8_t quality, uint8_t max_fps, bool refine_idle) = 0;
};

// Makes sources and streamers. The program's is NewStreamFactory's (tile_streamer.h); a server
// made without one acknowledges a WATCH but cannot stream it.
class Factory {
 public:
  virtual ~Factory() = default;
  // The source holds the back-end for as long as it may capture from it.
  virtual std::shared_ptr<FrameSource> NewSource(std::shared_ptr<screen::Backend> backend, Clock& clock) = 0;
  virtual std::shared_ptr<Streamer> NewStreamer(std::shared_ptr<FrameSource> source,
                                                const StreamerOptions& options) = 0;
};

}  // namespace zorvik::streamer
