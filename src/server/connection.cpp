// A DTLS device's connection task (handshake, version check, its session), the shared teardown,
// Disconnect and RevokeDevice.
#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/base/text.h"
#include "src/base/time_slice.h"
#include "src/logging/log.h"
#include "src/protocol/command.h"
#include "src/server/device_session.h"
#include "src/server/server.h"

namespace zorvik::server {
namespace {

constexpr std::string_view kDtls = "dtls";

// A DTLS connection as its session drives it: one record per message.
class DtlsSessionLink final : public SessionLink {
 public:
  DtlsSessionLink(std::shared_ptr<IncomingConn> conn, std::string device, Context ctx, Clock& clock,
                  Duration idle_timeout)
      : conn_(std::move(conn)),
        device_(std::move(device)),
        ctx_(std::move(ctx)),
        clock_(clock),
        idle_timeout_(idle_timeout) {}

  void Close() override { conn_->Close(); }
  std::string_view Transport() const override { return kDtls; }
  std::shared_ptr<protocol::MessageWriter> Writer() const override { return conn_; }

  void ReadMessages(const std::function<bool(std::span<const uint8_t>)>& deliver) override {
    std::vector<uint8_t> buf(kReadBufferSize);
    while (true) {
      if (ctx_.Done()) return;
      if (auto r = conn_->SetReadDeadline(clock_.Now() + idle_timeout_); !r) {
        log::Warn("failed to set read deadline", {{"transport", kDtls}, {"device", device_}, {"error", r.error()}});
      }
      auto n = conn_->ReadRecord(buf);
      if (!n) {
        const Error& err = n.error();
        // A teardown from elsewhere (Disconnect, a reconnect, the end of the period) closed the
        // connection under the read: nothing to report. The read can see the close before the
        // closer has shut the gate, so a closed connection is enough.
        if (ctx_.Done() || Gate().Closed() || err.Is(kEof) || err.Is(kClosed)) return;
        if (err.Is(kTimeout)) {
          log::Info("device idle timeout, disconnecting",
                    {{"transport", kDtls}, {"device", device_}, {"timeout", idle_timeout_}});
          return;
        }
        log::Warn("DTLS read error", {{"transport", kDtls}, {"device", device_}, {"error", err}});
        return;
      }
      if (*n == 0) continue;
      if (!deliver(std::span<const uint8_t>(buf.data(), *n))) return;
    }
  }

 private:
  const std::shared_ptr<IncomingConn> conn_;
  const std::string device_;
  const Context ctx_;
  Clock& clock_;
  const Duration idle_timeout_;
};

}  // namespace

void Server::ServeConnection(std::shared_ptr<IncomingConn> conn, Context ctx) {
  // The handshake runs on a thread of its own at a lower priority: a flood of handshake starts
  // keeps the threads of its pending handshakes busy, and those must yield to the readers of
  // devices already connected. The session then runs here, at the priority this thread was
  // started with (a thread that lowered its own could not raise it again).
  std::optional<std::string> admitted;
  std::jthread([&] {
    if (auto r = LowerPriority(kHandshakeNice); !r) {
      log::Debug("handshake keeps the normal priority", {{"transport", kDtls}, {"error", r.error()}});
    }
    admitted = HandshakeAndAdmit(*conn);
  }).join();
  if (!admitted) return;
  const std::string& device = *admitted;
  auto link = std::make_shared<DtlsSessionLink>(conn, device, std::move(ctx), *options_.clock, options_.idle_timeout);
  DeviceSession(session_parts_, device, link).Run([&]() -> Result<ConnectionTracker::Bound> {
    const int64_t max = core_.config.Get().max_connections;
    auto bound = core_.tracker.BindAdmitted(device, link, conn, max);
    if (!bound) {
      return Fail(Refused("DTLS connection limit reached, rejecting",
                          {{"current", static_cast<int64_t>(bound.error())}, {"max", max}}));
    }
    return *bound;
  });
}

std::optional<std::string> Server::HandshakeAndAdmit(IncomingConn& conn) {
  // The transport logs a failed handshake itself ("DTLS handshake failed").
  auto identity = conn.Handshake(options_.handshake_timeout);
  if (!identity) {
    conn.Close();
    return std::nullopt;
  }
  std::string device = std::move(*identity);
  log::Info("device connected", {{"transport", kDtls}, {"device", device}});
  if (auto admitted = AdmitDtls(conn, device); !admitted) {
    LogRefusal(kDtls, device, admitted.error());
    conn.Close();
    return std::nullopt;
  }
  return device;
}

Status Server::AdmitDtls(DeviceConn& conn, std::string_view device) {
  ZORVIK_TRY(VersionCheck(conn, device));
  // The device may have been deleted or re-paired between its key exchange and now.
  if (!core_.config.GetDevice(device)) return Fail(Refused("device revoked during handshake, rejecting"));
  return {};
}

Status Server::VersionCheck(DeviceConn& conn, std::string_view device) {
  std::array<uint8_t, kVersionBufferSize> buf{};
  (void)conn.SetReadDeadline(options_.clock->Now() + options_.version_timeout);
  auto n = conn.ReadRecord(buf);
  (void)conn.SetReadDeadline(std::nullopt);
  const size_t len = ZORVIK_TRY_WRAP(Refused("DTLS version handshake timeout/error"), std::move(n));
  const protocol::Command cmd = ZORVIK_TRY_WRAP(Refused("DTLS version handshake parse error"),
                                                protocol::Parse(std::span<const uint8_t>(buf.data(), len)));
  const auto* version = std::get_if<protocol::VersionCmd>(&cmd);
  if (version == nullptr) {
    return Fail(Refused("DTLS expected VERSION, got unexpected opcode", {{"opcode", Hex8(protocol::Opcode(cmd))}}));
  }
  if (version->version != protocol::kCurrentProtocolVersion) {
    return Fail(Refused("DTLS protocol version mismatch",
                        {{"got", int64_t{version->version}}, {"want", int64_t{protocol::kCurrentProtocolVersion}}}));
  }
  log::Debug("version handshake OK", {{"device", device}, {"version", version->version}});
  return {};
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
