/*
 * Keeps the connected devices in a map guarded by a shared mutex; writers take it exclusively and
 * readers share it. Each bind returns a generation. A rebind replaces the link and writer, raises
 * the generation and hands back the earlier link for the caller to close. Removal and NoteDatagram
 * accept only the current generation (or 0 for removal), so a reader left over from an older
 * connection can neither refresh nor remove the newer one. Streamers are detached under the lock
 * and stopped after it is released.
 */
#include "src/server/tracker.h"

namespace zorvik::server {

// Rebinding gen 1 returns gen 2 with the old link; NoteDatagram(id, 1) then fails, so the old
// reader stops.
ConnectionTracker::Bound ConnectionTracker::BindLocked(std::string_view device_id, std::shared_ptr<Link> link,
                                                       std::shared_ptr<protocol::MessageWriter> writer,
                                                       bool via_usb, bool keeps_cache) {
  auto it = devices_.find(device_id);
  if (it != devices_.end()) {
    State& s = it->second;
    // The old link is handed back rather than closed here, so Close runs outside the lock.
    std::shared_ptr<Link> previous = std::move(s.link);
    s.link = std::move(link);
    s.writer = std::move(writer);
    s.via_usb = via_usb;
    s.last_seen = clock_.WallNow();
    s.gen += 1;
    if (s.streamer) {
      // The existing streamer keeps serving but now writes through the new writer.
      s.streamer->Rebind(s.writer);
      // Bind and BindAdmitted pass false; BindUsb passes true.
      if (!keeps_cache) s.streamer->InvalidateAll();
    }
    return {std::move(previous), s.gen};
  }
  State s;
  s.device_id = std::string(device_id);
  s.last_seen = clock_.WallNow();
  s.link = std::move(link);
  s.writer = std::move(writer);
  s.via_usb = via_usb;
  // Generations start at 1, so 0 never matches a binding and is free to mean "any" in RemoveGen.
  s.gen = 1;
  devices_.emplace(std::string(device_id), std::move(s));
  return {nullptr, 1};
}

ConnectionTracker::Bound ConnectionTracker::Bind(std::string_view device_id, std::shared_ptr<Link> link,
                                                 std::shared_ptr<protocol::MessageWriter> writer) {
  WriterLock lock(mu_);
  return BindLocked(device_id, std::move(link), std::move(writer), false, false);
}

ConnectionTracker::Bound ConnectionTracker::BindUsb(std::string_view device_id, std::shared_ptr<Link> link,
                                                    std::shared_ptr<protocol::MessageWriter> writer) {
  WriterLock lock(mu_);
  return BindLocked(device_id, std::move(link), std::move(writer), true, true);
}

std::expected<ConnectionTracker::Bound, size_t> ConnectionTracker::BindAdmitted(
    std::string_view device_id, std::shared_ptr<Link> link, std::shared_ptr<protocol::MessageWriter> writer,
    int64_t max) {
  WriterLock lock(mu_);
  // A device already bound always passes. With max 2 and devices A and B bound, A rebinds while C
  // is refused with 2. Since max is signed, a max of 0 or below refuses every new device.
  if (!devices_.contains(device_id) && static_cast<int64_t>(devices_.size()) >= max) {
    return std::unexpected(devices_.size());
  }
  return BindLocked(device_id, std::move(link), std::move(writer), false, false);
}

ConnectionTracker::Removed ConnectionTracker::RemoveGen(std::string_view device_id, uint64_t gen) {
  Removed out;
  std::shared_ptr<streamer::Streamer> streamer;
  {
    WriterLock lock(mu_);
    auto it = devices_.find(device_id);
    // A nonzero gen that is no longer current leaves the newer binding alone and returns removed
    // false.
    if (it == devices_.end() || (gen != 0 && gen != it->second.gen)) return out;
    out.link = std::move(it->second.link);
    out.last_seen = it->second.last_seen;
    out.removed = true;
    streamer = std::move(it->second.streamer);
    devices_.erase(it);
  }
  // Stop runs after the lock is released.
  if (streamer) streamer->Stop();
  return out;
}

bool ConnectionTracker::NoteDatagram(std::string_view device_id, uint64_t gen) {
  WriterLock lock(mu_);
  auto it = devices_.find(device_id);
  // False tells the reader that its binding was replaced or removed.
  if (it == devices_.end() || it->second.gen != gen) return false;
  it->second.last_seen = clock_.WallNow();
  return true;
}

void ConnectionTracker::UpdateInputMode(std::string_view device_id, protocol::InputMode mode) {
  WriterLock lock(mu_);
  // Updates for a device that is not connected are ignored.
  if (auto it = devices_.find(device_id); it != devices_.end()) it->second.input_mode = mode;
}

void ConnectionTracker::UpdateLatency(std::string_view device_id, uint32_t rtt_us) {
  WriterLock lock(mu_);
  if (auto it = devices_.find(device_id); it != devices_.end()) it->second.latency_us = rtt_us;
}

DeviceSnapshot ConnectionTracker::Snap(const State& s) {
  // The map holds only connected devices, so connected is always true.
  return DeviceSnapshot{s.device_id, true, s.last_seen, s.latency_us, s.input_mode, s.via_usb};
}

std::optional<DeviceSnapshot> ConnectionTracker::Get(std::string_view device_id) const {
  ReaderLock lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return std::nullopt;
  return Snap(it->second);
}

std::vector<DeviceSnapshot> ConnectionTracker::Snapshot() const {
  ReaderLock lock(mu_);
  std::vector<DeviceSnapshot> out;
  out.reserve(devices_.size());
  for (const auto& [id, s] : devices_) out.push_back(Snap(s));
  return out;
}

std::shared_ptr<protocol::MessageWriter> ConnectionTracker::GetWriter(std::string_view device_id) const {
  ReaderLock lock(mu_);
  auto it = devices_.find(device_id);
  return it == devices_.end() ? nullptr : it->second.writer;
}

std::shared_ptr<streamer::Streamer> ConnectionTracker::GetStreamer(std::string_view device_id) const {
  ReaderLock lock(mu_);
  auto it = devices_.find(device_id);
  return it == devices_.end() ? nullptr : it->second.streamer;
}

Result<ConnectionTracker::Ensured> ConnectionTracker::EnsureStreamer(std::string_view device_id,
                                                                     const StreamerFactory& create) {
  // create runs under the write lock, so two callers cannot both make a streamer; created tells
  // the caller which one did.
  WriterLock lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return Fail(kErrDeviceGone);
  if (it->second.streamer) return Ensured{it->second.streamer, false};
  // When create fails, its error is returned and no streamer is stored.
  ZORVIK_TRY_ASSIGN(auto made, create(it->second.writer));
  it->second.streamer = made;
  return Ensured{std::move(made), true};
}

void ConnectionTracker::StopStreamer(std::string_view device_id) {
  std::shared_ptr<streamer::Streamer> streamer;
  {
    WriterLock lock(mu_);
    // The streamer is detached under the lock, and Stop runs once the lock is released.
    if (auto it = devices_.find(device_id); it != devices_.end()) streamer = std::move(it->second.streamer);
  }
  if (streamer) streamer->Stop();
}

size_t ConnectionTracker::Len() const {
  // DTLS and USB devices count alike.
  ReaderLock lock(mu_);
  return devices_.size();
}

}  // namespace zorvik::server
