// A DTLS device's life on its connection task, the shared teardown, Disconnect and RevokeDevice.
#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "src/base/text.h"
#include "src/logging/log.h"
#include "src/protocol/command.h"
#include "src/server/server.h"

namespace zorvik::server {
namespace {

constexpr std::string_view kDtls = "dtls";

// The tracker's handle on a connection.
class ConnLink final : public Link {
 public:
  explicit ConnLink(std::shared_ptr<DeviceConn> conn) : conn_(std::move(conn)) {}
  void Close() override { conn_->Close(); }

 private:
  std::shared_ptr<DeviceConn> conn_;
};

std::string Hex8(uint8_t v) { return fmt::format("0x{:02X}", v); }

}  // namespace

void Server::ServeConnection(std::shared_ptr<IncomingConn> conn, Context ctx) {
  struct Closer {
    DeviceConn& c;
    ~Closer() { c.Close(); }
  } closer{*conn};

  // The transport logs a failed handshake itself ("DTLS handshake failed").
  auto identity = conn->Handshake(options_.handshake_timeout);
  if (!identity) return;
  const std::string device = std::move(*identity);
  log::Info("device connected", {{"transport", kDtls}, {"device", device}});
  if (!VersionCheck(*conn, device)) return;

  if (!core_.config.GetDevice(device)) {
    log::Warn("device revoked during handshake, rejecting", {{"transport", kDtls}, {"device", device}});
    return;
  }
  auto link = std::make_shared<ConnLink>(conn);
  int64_t max = core_.config.Get().max_connections;
  auto bound = core_.tracker.BindAdmitted(device, link, conn, max);
  if (!bound) {
    log::Warn("DTLS connection limit reached, rejecting",
              {{"transport", kDtls}, {"device", device}, {"current", bound.error()}, {"max", max}});
    return;
  }
  if (bound->previous) {
    // The old connection's task finds itself superseded and ends without a teardown; wait for a
    // command it still has in flight so that the new connection's commands follow it.
    bound->previous->Close();
    bound->previous->Gate().Close();
  }
  const uint64_t gen = bound->gen;

  pen_.Reset(device);
  if (core_.events.OnDeviceConnected) core_.events.OnDeviceConnected(device);
  caps_.SendServerCaps(*conn);
  windows_.SendLast(*conn);

  ReadLoop(*conn, *link, device, gen, ctx);

  auto removed = core_.tracker.RemoveIfCurrent(device, gen);
  if (removed.removed) EndRemoved(device, removed);
}

bool Server::VersionCheck(DeviceConn& conn, std::string_view device) {
  std::array<uint8_t, kVersionBufferSize> buf{};
  (void)conn.SetReadDeadline(options_.clock->Now() + options_.version_timeout);
  auto n = conn.ReadRecord(buf);
  (void)conn.SetReadDeadline(std::nullopt);
  if (!n) {
    log::Warn("DTLS version handshake timeout/error",
              {{"transport", kDtls}, {"device", device}, {"error", n.error()}});
    return false;
  }
  auto cmd = protocol::Parse(std::span<const uint8_t>(buf.data(), *n));
  if (!cmd) {
    log::Warn("DTLS version handshake parse error",
              {{"transport", kDtls}, {"device", device}, {"error", cmd.error()}});
    return false;
  }
  const auto* version = std::get_if<protocol::VersionCmd>(&*cmd);
  if (version == nullptr) {
    log::Warn("DTLS expected VERSION, got unexpected opcode",
              {{"transport", kDtls}, {"device", device}, {"opcode", Hex8(protocol::Opcode(*cmd))}});
    return false;
  }
  if (version->version != protocol::kCurrentProtocolVersion) {
    log::Warn("DTLS protocol version mismatch", {{"transport", kDtls},
                                                 {"device", device},
                                                 {"got", version->version},
                                                 {"want", protocol::kCurrentProtocolVersion}});
    return false;
  }
  log::Debug("version handshake OK", {{"device", device}, {"version", version->version}});
  return true;
}

void Server::ReadLoop(DeviceConn& conn, Link& link, std::string_view device, uint64_t gen,
                      const Context& ctx) {
  std::vector<uint8_t> buf(kReadBufferSize);
  while (true) {
    if (ctx.Done()) return;
    if (auto r = conn.SetReadDeadline(options_.clock->Now() + options_.idle_timeout); !r) {
      log::Warn("failed to set read deadline",
                {{"transport", kDtls}, {"device", device}, {"error", r.error()}});
    }
    auto n = conn.ReadRecord(buf);
    if (!n) {
      const Error& err = n.error();
      // A teardown from elsewhere (Disconnect, a reconnect, the end of the period) closed the
      // connection under the read: nothing to report. The read can see the close before the
      // closer has shut the gate, so a closed connection is enough.
      if (ctx.Done() || link.Gate().Closed() || err.Is(kEof) || err.Is(kClosed)) return;
      if (err.Is(kTimeout)) {
        log::Info("device idle timeout, disconnecting",
                  {{"transport", kDtls}, {"device", device}, {"timeout", options_.idle_timeout}});
        return;
      }
      log::Warn("DTLS read error", {{"transport", kDtls}, {"device", device}, {"error", err}});
      return;
    }
    if (*n == 0) continue;
    if (!link.Gate().Enter()) return;
    if (!core_.tracker.NoteDatagram(device, gen)) {
      link.Gate().Leave();
      log::Info("connection superseded, ending read loop", {{"transport", kDtls}, {"device", device}});
      return;
    }
    dispatcher_.Dispatch(conn, device, std::span<const uint8_t>(buf.data(), *n));
    link.Gate().Leave();
  }
}

void Server::EndRemoved(std::string_view device_id, const ConnectionTracker::Removed& removed) {
  if (removed.link) {
    removed.link->Close();
    // Waits for a command still in flight on the device's reading task (not when this is that
    // task), so nothing of the device is injected after its teardown releases it.
    removed.link->Gate().Close();
  }
  Teardown(device_id, removed.last_seen);
}

void Server::PersistLastSeen(std::string_view device_id, WallTime last_seen) {
  if (last_seen == WallTime{}) return;
  std::string text = FormatRfc3339(Timestamp::Utc(last_seen), Fraction::kNone);
  auto r = core_.config.UpdateDevice(device_id, [&](config::Device& d) { d.last_seen = text; });
  if (!r) log::Warn("failed to persist last_seen", {{"device", device_id}, {"error", r.error()}});
}

void Server::Teardown(std::string_view device_id, WallTime last_seen) {
  PersistLastSeen(device_id, last_seen);
  pen_.ReleaseProximity(device_id);
  panzoom_.Release(device_id);
  held_.ReleaseAll(device_id);
  shortcuts_.Stop(device_id);
  core_.sessions.Drop(device_id);
  windows_.UpdateWatcher();
  if (core_.events.OnDeviceDisconnected) core_.events.OnDeviceDisconnected(device_id);
}

Status Server::Disconnect(std::string_view device_id) {
  auto removed = core_.tracker.Remove(device_id);
  if (!removed.removed) return Fail(fmt::format("device not connected: {}", device_id));
  EndRemoved(device_id, removed);
  return {};
}

void Server::RevokeDevice(std::string_view device_id) {
  session_keys_.Delete(device_id);
  kex_.Tokens().Adopt(device_id, {});
  if (!Disconnect(device_id)) log::Debug("revoke: no live connection", {{"device", device_id}});
}

void Server::AdoptHelloTokens(std::string_view device_id, const std::vector<std::string>& encoded) {
  kex_.Tokens().Adopt(device_id, encoded);
}

}  // namespace zorvik::server
