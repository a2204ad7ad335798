// A device's tile streamer, as the device server drives it.
//
// The streamer sends one device the tiles of the captured screen that its watches cover, through
// that device's writer. The device server holds at most one per connected device (in its
// connection tracker), re-points it when the device reconnects and feeds it what the device
// reports (round-trip times, lost tiles, the pen position).
//
// Only the operations the server calls are declared here; the capture loop and the encoders
// stay behind them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "src/protocol/command.h"
#include "src/protocol/message_writer.h"

namespace zorvik::streamer {

class Streamer {
 public:
  virtual ~Streamer() = default;

  // Points the streamer at a new writer (the device reconnected); resets its estimates.
  virtual void Rebind(std::shared_ptr<protocol::MessageWriter> writer) = 0;
  // Forgets every tile the device is believed to hold, so the watched area is sent again.
  virtual void InvalidateAll() = 0;
  // Like InvalidateAll, unless the last full invalidation is under a second old; true when done.
  virtual bool InvalidateAllThrottled() = 0;
  // Marks these tiles as not held by the device.
  virtual void InvalidateTiles(std::span<const protocol::FrameTile> tiles) = 0;
  // Unsubscribes from the frame source; a second call does nothing.
  virtual void Stop() = 0;
  // Round-trip time in microseconds; throughput in bytes per second (0 is ignored).
  virtual void ObserveRTT(uint32_t rtt_us) = 0;
  virtual void ObserveThroughput(uint32_t bytes_per_second) = 0;
  // The pen is at (x, y), 0..65535 across the captured screen: tiles near it go first.
  virtual void PenAt(uint16_t x, uint16_t y) = 0;
  // Removes a stream's watch rectangle; protocol::kUnwatchAllStreams removes all.
  virtual void Unwatch(uint8_t stream_id) = 0;
  virtual int WatchCount() = 0;
};

}  // namespace zorvik::streamer
