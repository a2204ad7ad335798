// The connection tracker: which devices are connected right now, over which connection and
// writer, when they were last heard, their latency and input mode, and the frame streamer that
// serves their screen watches.
//
// A device's binding carries a generation. The task reading a connection keeps the generation
// its binding returned, notes every message under it and stops once a newer connection of the
// same device has taken over; only a removal under the current generation (or a removal from
// outside with generation 0) leads to the device's teardown, so each connection is torn down
// once.
//
// Lock order: the tracker's lock may be held while the server's mutex or a session's mutex is
// taken (streamer creation), never the reverse.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/protocol/input_mode.h"
#include "src/protocol/message_writer.h"
#include "src/server/gate.h"
#include "src/streamer/streamer.h"

namespace zorvik::server {

inline constexpr ErrorKind kErrDeviceGone{"device is not connected"};

// What the tracker holds of a device's connection: closing it ends the connection; the gate lets
// a teardown on another thread wait for the command in flight.
class Link {
 public:
  virtual ~Link() = default;
  virtual void Close() = 0;
  DispatchGate& Gate() { return gate_; }

 private:
  DispatchGate gate_;
};

// A copy of one connected device's state. `connected` is true in every snapshot the tracker
// makes.
struct DeviceSnapshot {
  std::string device_id;
  bool connected = false;
  WallTime last_seen{};
  uint32_t latency_us = 0;
  protocol::InputMode input_mode = protocol::InputMode::kTouchpad;
  bool via_usb = false;
};

class ConnectionTracker {
 public:
  explicit ConnectionTracker(Clock& clock = RealClock()) : clock_(clock) {}
  ConnectionTracker(const ConnectionTracker&) = delete;
  ConnectionTracker& operator=(const ConnectionTracker&) = delete;

  struct Bound {
    std::shared_ptr<Link> previous;  // the device's earlier connection; the caller closes it
    uint64_t gen = 0;
  };
  struct Removed {
    std::shared_ptr<Link> link;
    WallTime last_seen{};
    bool removed = false;
  };

  // A DTLS connection, its own writer. A new session never keeps the device's tile cache.
  Bound Bind(std::string_view device_id, std::shared_ptr<Link> link,
             std::shared_ptr<protocol::MessageWriter> writer);
  // A USB connection keeps the tile cache and is never refused by the connection limit.
  Bound BindUsb(std::string_view device_id, std::shared_ptr<Link> link,
                std::shared_ptr<protocol::MessageWriter> writer);
  // Admission of a DTLS connection: a device already connected always binds; a new one binds
  // only while fewer than `max` devices (DTLS and USB alike) are connected. The check and the
  // bind happen in one hold of the write lock, so two new devices cannot both pass a limit that
  // has room for one. On refusal, the count the check saw.
  std::expected<Bound, size_t> BindAdmitted(std::string_view device_id, std::shared_ptr<Link> link,
                                            std::shared_ptr<protocol::MessageWriter> writer, int64_t max);

  // Removes whatever generation is bound (for a disconnect from outside the connection).
  Removed Remove(std::string_view device_id) { return RemoveGen(device_id, 0); }
  Removed RemoveIfCurrent(std::string_view device_id, uint64_t gen) { return RemoveGen(device_id, gen); }

  // True, stamping last-seen, while `gen` is the device's current binding.
  bool NoteDatagram(std::string_view device_id, uint64_t gen);
  void UpdateInputMode(std::string_view device_id, protocol::InputMode mode);
  void UpdateLatency(std::string_view device_id, uint32_t rtt_us);

  std::optional<DeviceSnapshot> Get(std::string_view device_id) const;
  std::vector<DeviceSnapshot> Snapshot() const;
  std::shared_ptr<protocol::MessageWriter> GetWriter(std::string_view device_id) const;
  std::shared_ptr<streamer::Streamer> GetStreamer(std::string_view device_id) const;

  using StreamerFactory =
      std::function<Result<std::shared_ptr<streamer::Streamer>>(std::shared_ptr<protocol::MessageWriter>)>;
  struct Ensured {
    std::shared_ptr<streamer::Streamer> streamer;
    bool created = false;
  };
  // The device's streamer, made by `create` (under the write lock, with the device's writer)
  // when it has none. kErrDeviceGone for a device that is not connected.
  Result<Ensured> EnsureStreamer(std::string_view device_id, const StreamerFactory& create);
  // Detaches the device's streamer and stops it (after the lock is released).
  void StopStreamer(std::string_view device_id);
  size_t Len() const;

 private:
  struct State {
    std::string device_id;
    WallTime last_seen{};
    uint32_t latency_us = 0;
    protocol::InputMode input_mode = protocol::InputMode::kTouchpad;
    std::shared_ptr<Link> link;
    bool via_usb = false;
    std::shared_ptr<protocol::MessageWriter> writer;
    uint64_t gen = 0;
    std::shared_ptr<streamer::Streamer> streamer;
  };

  Bound BindLocked(std::string_view device_id, std::shared_ptr<Link> link,
                   std::shared_ptr<protocol::MessageWriter> writer, bool via_usb, bool keeps_cache)
      ZORVIK_REQUIRES(mu_);
  Removed RemoveGen(std::string_view device_id, uint64_t gen);
  static DeviceSnapshot Snap(const State& s);

  Clock& clock_;
  mutable SharedMutex mu_;
  std::map<std::string, State, std::less<>> devices_ ZORVIK_GUARDED_BY(mu_);
};

}  // namespace zorvik::server
