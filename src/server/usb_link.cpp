/*
 * Follows the usbmux daemon while the server listens. Monitor dials the daemon, waiting for its
 * socket if needed, and handles its attach and detach events. Each USB attach starts a ConnectLoop
 * task that opens a tunnel with retries and back-off, registers it in conns_ and hands it to
 * serve_. A detach, a lost subscription or the period's end stops the loops and closes their
 * streams. All three maps are guarded by mu_: conns_ holds open streams by udid, device_ids_ maps
 * each udid to its mux number, and loops_ holds each udid's stop source.
 */
#include "src/server/usb_link.h"

#include <utility>
#include <vector>

#include "src/logging/log.h"

namespace zorvik::server {
// The result of Close is discarded.
void CloseStream(net::Stream& stream) {
  if (auto* c = dynamic_cast<net::Closer*>(&stream)) (void)c->Close();
}

// Worked example with base 2 s and max 30 s: n=1→2 s, 2→4 s, 3→8 s, 4→16 s, and at n=5 the check
// 16 s > 15 s returns 30 s. An n below 1 is treated as 1.
Duration UsbBackoff(int n, Duration base, Duration max) {
  if (n < 1) n = 1;
  Duration d = base;
  for (int i = 1; i < n; ++i) {
    if (d > max / 2) return max;  // the next doubling passes the cap (or would overflow)
    d *= 2;
  }
  return d > max ? max : d;
}

Result<std::shared_ptr<net::Stream>> DialUsbTunnel(const std::string& socket_path, uint64_t device_number,
                                                   uint16_t port) {
  auto client = usbmux::Client::Dial(socket_path);
  if (!client) return Fail(Wrap("usbmux dial", client.error()));
  auto stream = (*client)->Connect(device_number, port);
  if (!stream) {
    (void)(*client)->Close();
    return Fail(std::move(stream).error());
  }
  return std::shared_ptr<net::Stream>(std::move(*stream));
}

// The default dial and connect capture the socket path by value; the default connect asks for
// kUsbConnectPort.
UsbLink::UsbLink(UsbOptions options, Clock& clock, Serve serve)
    : options_(std::move(options)), clock_(clock), serve_(std::move(serve)) {
  if (!options_.dial) {
    options_.dial = [path = options_.paths.socket] { return usbmux::Client::Dial(path); };
  }
  if (!options_.connect) {
    options_.connect = [path = options_.paths.socket](uint64_t number) {
      return DialUsbTunnel(path, number);
    };
  }
}

size_t UsbLink::LoopCount() const {
  MutexLock lock(mu_);
  return loops_.size();
}

// Loops until a dial succeeds. After the first failure it logs once, waits for the socket file,
// then polls daemon_polls times every daemon_poll (about 1 s with the defaults) before waiting on
// the socket again. The only other exits are a WaitForSocket error or an interrupted sleep.
Result<std::unique_ptr<usbmux::Client>> UsbLink::DialDaemon(const Context& ctx) {
  bool logged = false;
  for (;;) {
    auto client = options_.dial();
    if (client) return client;
    if (!logged) {
      log::Info("USB: waiting for usbmuxd (plug in an iOS device to activate)");
      logged = true;
    }
    ZORVIK_TRY(usbmux::WaitForSocket(ctx, options_.paths));
    // The socket file appears a moment before the daemon accepts on it.
    for (int i = 0; i < options_.daemon_polls; ++i) {
      // An interrupted sleep means the context ended, so its error is returned.
      if (!clock_.SleepFor(options_.daemon_poll, ctx.Token())) return Fail(*ctx.Err());
      client = options_.dial();
      if (client) return client;
    }
  }
}

// n counts consecutive subscriptions that were lost quickly; it sets the back-off before the next
// dial.
void UsbLink::Monitor(const Context& ctx, const Go& go) {
  int n = 0;
  for (;;) {
    auto client = DialDaemon(ctx);
    if (!client) {
      if (!ctx.Done()) log::Info("USB support unavailable", {{"reason", client.error()}});
      return;
    }
    Error lost;
    SteadyTime started = clock_.Now();
    {
      usbmux::Client& c = **client;
      // The end of the listening period ends the subscription.
      std::stop_callback closer(ctx.Token(), [&c] { (void)c.Close(); });
      log::Info("USB support enabled");
      // Restarted just before Listen, so the dial and log time do not count toward the listen's
      // length.
      started = clock_.Now();
      lost = c.Listen([&](const usbmux::DeviceEvent& ev) { OnEvent(ctx, go, ev); });
    }
    (void)(*client)->Close();
    client->reset();
    if (ctx.Done()) {
      // Streams still in their handshake are not in the tracker yet: end them too.
      CloseAll();
      return;
    }
    log::Warn("usbmuxd listener lost, reconnecting", {{"error", lost}});
    // A lost subscription stops every loop and closes every stream; devices are expected to
    // reappear as Attached events after the reconnect.
    DropAllDevices();
    // Worked example with defaults: three quick losses in a row give n = 1, 2, 3 and delays of 2,
    // 4 and 8 s; a listen lasting at least short_listen resets n to 1 and the delay to 2 s.
    const int i = clock_.Now() - started < options_.short_listen ? n : 0;
    n = i + 1;
    const Duration delay = UsbBackoff(n, options_.retry_interval, options_.max_backoff);
    log::Info("USB: retrying usbmuxd listener", {{"delay", delay}});
    if (!clock_.SleepFor(delay, ctx.Token())) return;
  }
}

// CloseAll takes mu_ itself, so it runs after the locked block.
void UsbLink::DropAllDevices() {
  {
    MutexLock lock(mu_);
    device_ids_.clear();
    for (auto& [udid, stop] : loops_) stop.request_stop();
    loops_.clear();
  }
  CloseAll();
}

// Events other than Attached and Detached are ignored, as are attachments whose connection type is
// not USB. A detach finds the udid by mux number, forgets it, stops its loop, and closes its
// stream outside the lock.
void UsbLink::OnEvent(const Context& ctx, const Go& go, const usbmux::DeviceEvent& ev) {
  if (ev.type == "Attached") {
    if (ev.conn_type != "USB") {
      log::Debug("ignoring non-USB device", {{"udid", ev.serial_number}, {"type", ev.conn_type}});
      return;
    }
    log::Info("USB device attached", {{"udid", ev.serial_number}, {"mux_id", ev.device_id}});
    SpawnLoop(ctx, go, ev.serial_number, ev.device_id);
    return;
  }
  if (ev.type != "Detached") return;
  log::Info("USB device detached", {{"mux_id", ev.device_id}});
  std::optional<std::string> found;
  {
    MutexLock lock(mu_);
    for (auto it = device_ids_.begin(); it != device_ids_.end(); ++it) {
      if (it->second != ev.device_id) continue;
      found = it->first;
      device_ids_.erase(it);
      if (auto loop = loops_.find(*found); loop != loops_.end()) {
        loop->second.request_stop();
        loops_.erase(loop);
      }
      break;
    }
  }
  if (found) CloseOne(*found);
}

// A re-attached udid first stops its previous loop, then replaces the entry. The task gets a copy
// of the stop source and, on exit, erases loops_[udid] only if that entry is still its own, so a
// newer loop for the same udid keeps its entry.
void UsbLink::SpawnLoop(const Context& ctx, const Go& go, const std::string& udid, uint64_t number) {
  std::stop_source stop;
  {
    MutexLock lock(mu_);
    if (auto it = loops_.find(udid); it != loops_.end()) it->second.request_stop();
    loops_[udid] = stop;
    device_ids_[udid] = number;
  }
  go([this, ctx, udid, number, stop]() mutable {
    {
      // The loop ends with its own stop signal or with the listening period.
      std::stop_callback on_end(ctx.Token(), [stop]() mutable { stop.request_stop(); });
      ConnectLoop(udid, number, stop.get_token());
    }
    MutexLock lock(mu_);
    if (auto it = loops_.find(udid); it != loops_.end() && it->second == stop) loops_.erase(it);
  });
}

// m counts consecutive failed TryConnect rounds and sets their back-off.
void UsbLink::ConnectLoop(const std::string& udid, uint64_t number, std::stop_token stop) {
  int m = 0;
  for (;;) {
    auto stream = TryConnect(udid, number, stop);
    if (stream) {
      log::Info("USB tunnel established", {{"udid", udid}});
      {
        MutexLock lock(mu_);
        // The stream is registered before the stop check; a CloseOne that runs after this point
        // finds it, and a stop requested earlier is caught by the check below.
        conns_[udid] = Conn{stream, ""};
      }
      if (stop.stop_requested()) {
        // Detached or the period ended while the tunnel was opening.
        CloseOne(udid);
        return;
      }
      const SteadyTime started = clock_.Now();
      serve_(stream);
      {
        MutexLock lock(mu_);
        // The entry is erased only if it still holds this stream, because CloseOne or CloseAll may
        // already have removed it.
        if (auto it = conns_.find(udid); it != conns_.end() && it->second.stream == stream) conns_.erase(it);
      }
      if (stop.stop_requested()) return;
      // A session shorter than short_session waits retry_interval before reconnecting and leaves m
      // unchanged; a longer one resets m to 0.
      if (clock_.Now() - started < options_.short_session) {
        log::Info("USB connection died quickly, waiting before reconnect", {{"udid", udid}});
        if (!clock_.SleepFor(options_.retry_interval, stop)) return;
      } else {
        m = 0;
      }
      log::Info("USB connection lost, reconnecting", {{"udid", udid}});
      continue;
    }
    if (stop.stop_requested()) return;
    // Worked example with defaults: m=0 waits 2 s, m=1 waits 4 s, and so on up to the 30 s cap.
    const Duration delay = UsbBackoff(m + 1, options_.retry_interval, options_.max_backoff);
    log::Info("USB connect failed, retrying", {{"udid", udid}, {"delay", delay}});
    if (!clock_.SleepFor(delay, stop)) return;
    ++m;
  }
}

// Makes up to max_retries attempts with retry_interval between them and no wait before the first.
// With the default 3, attempts 0 to 2 run and attempt 3 returns null; a max_retries of 0 makes no
// attempt at all. A stop also returns null.
std::shared_ptr<net::Stream> UsbLink::TryConnect(const std::string& udid, uint64_t number,
                                                 std::stop_token stop) {
  for (int attempt = 0;; ++attempt) {
    if (attempt == options_.max_retries) {
      log::Warn("USB connect failed after retries", {{"udid", udid}});
      return nullptr;
    }
    if (stop.stop_requested()) return nullptr;
    if (attempt > 0 && !clock_.SleepFor(options_.retry_interval, stop)) return nullptr;
    auto stream = options_.connect(number);
    if (stream) return std::move(*stream);
    log::Warn("USB connect failed", {{"udid", udid}, {"attempt", attempt + 1}, {"error", stream.error()}});
  }
}

// The map is swapped out under the lock and the streams are closed outside it, leaving conns_
// empty; the loops' later erases then find nothing.
void UsbLink::CloseAll() {
  std::map<std::string, Conn> all;
  {
    MutexLock lock(mu_);
    all.swap(conns_);
  }
  for (auto& [udid, conn] : all) {
    log::Info("closing USB connection", {{"udid", udid}, {"device_id", conn.device_id}});
    CloseStream(*conn.stream);
  }
}

// Does nothing when the udid has no open stream.
void UsbLink::CloseOne(const std::string& udid) {
  std::optional<Conn> conn;
  {
    MutexLock lock(mu_);
    if (auto it = conns_.find(udid); it != conns_.end()) {
      conn = std::move(it->second);
      conns_.erase(it);
    }
  }
  if (!conn) return;
  log::Info("closing USB connection", {{"udid", udid}, {"device_id", conn->device_id}});
  CloseStream(*conn->stream);
}

// Matches by stream pointer; the device id recorded here appears in the closing log lines.
void UsbLink::NoteDeviceId(const net::Stream* stream, std::string_view device_id) {
  MutexLock lock(mu_);
  for (auto& [udid, conn] : conns_) {
    if (conn.stream.get() == stream) conn.device_id = std::string(device_id);
  }
}

}  // namespace zorvik::server
