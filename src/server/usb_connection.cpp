// A USB device's connection on its connect-loop task: the handshake, the binding, the greeting,
// the framed command stream and the one teardown.
#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "src/base/base64.h"
#include "src/crypto/crypto.h"
#include "src/logging/log.h"
#include "src/protocol/command.h"
#include "src/protocol/messages.h"
#include "src/server/server.h"
#include "src/server/usb_link.h"

namespace zorvik::server {
namespace {

constexpr std::string_view kUsb = "usb";

std::string Hex8(uint8_t v) { return fmt::format("0x{:02X}", v); }

void SetReadDeadline(net::Stream& stream, std::optional<SteadyTime> deadline) {
  if (auto* d = dynamic_cast<net::ReadDeadliner*>(&stream)) (void)d->SetReadDeadline(deadline);
}

void CloseStream(net::Stream& stream) {
  if (auto* c = dynamic_cast<net::Closer*>(&stream)) (void)c->Close();
}

// The tracker's handle on a USB connection: closing it ends the stream.
class UsbStreamLink final : public Link {
 public:
  explicit UsbStreamLink(std::shared_ptr<net::Stream> stream) : stream_(std::move(stream)) {}
  void Close() override { CloseStream(*stream_); }

 private:
  std::shared_ptr<net::Stream> stream_;
};

bool AllZero(std::span<const uint8_t> b) {
  for (uint8_t x : b) {
    if (x != 0) return false;
  }
  return true;
}

}  // namespace

std::optional<UsbAuthed> UsbHandshake(config::Manager& cfg, const std::shared_ptr<net::Stream>& stream,
                                      Duration read_limit) {
  // The key is wiped when this returns.
  crypto::Secret<config::kServerKeySize> key(cfg.ServerKey());
  if (AllZero(key)) {
    log::Error("USB handshake without a server identity key", {{"transport", kUsb}});
    return std::nullopt;
  }
  const std::span<const uint8_t, protocol::kUSBServerPubSize> server_pub(key.data() + 32, 32);

  SetReadDeadline(*stream, std::chrono::steady_clock::now() + read_limit);
  auto hello_frame = protocol::ReadOneFrame(*stream);
  if (!hello_frame) {
    log::Warn("USB_HELLO read error", {{"transport", kUsb}, {"error", hello_frame.error()}});
    return std::nullopt;
  }
  auto hello_cmd = protocol::Parse(*hello_frame);
  if (!hello_cmd) {
    log::Warn("USB_HELLO parse error", {{"transport", kUsb}, {"error", hello_cmd.error()}});
    return std::nullopt;
  }
  const auto* hello = std::get_if<protocol::USBHelloCmd>(&*hello_cmd);
  if (hello == nullptr) {
    log::Warn("USB expected USB_HELLO, got unexpected opcode",
              {{"transport", kUsb}, {"opcode", Hex8(protocol::Opcode(*hello_cmd))}});
    return std::nullopt;
  }
  if (hello->version != protocol::kCurrentProtocolVersion) {
    log::Warn("USB protocol version mismatch",
              {{"transport", kUsb}, {"got", hello->version}, {"want", protocol::kCurrentProtocolVersion}});
    return std::nullopt;
  }

  std::array<uint8_t, protocol::kUSBNonceSize> server_nonce{};
  if (auto r = crypto::RandomBytes(server_nonce); !r) {
    log::Error("USB failed to generate server nonce", {{"transport", kUsb}, {"error", r.error()}});
    return std::nullopt;
  }
  const auto server_transcript = protocol::USBServerTranscript(hello->nonce, server_nonce);
  auto server_sig = crypto::Ed25519Sign(key, server_transcript);
  if (!server_sig) {
    log::Error("USB failed to sign USB_CHALLENGE", {{"transport", kUsb}, {"error", server_sig.error()}});
    return std::nullopt;
  }
  auto writer = std::make_shared<protocol::FramedWriter>(stream);
  if (auto w = writer->Write(protocol::EncodeUSBChallenge(server_nonce, *server_sig)); !w.ok()) {
    log::Warn("USB failed to send USB_CHALLENGE", {{"transport", kUsb}, {"error", *w.err}});
    return std::nullopt;
  }

  SetReadDeadline(*stream, std::chrono::steady_clock::now() + read_limit);
  auto auth_frame = protocol::ReadOneFrame(*stream);
  if (!auth_frame) {
    log::Warn("USB_AUTH read error", {{"transport", kUsb}, {"error", auth_frame.error()}});
    return std::nullopt;
  }
  // From here on the read loop's own idle limit applies.
  SetReadDeadline(*stream, std::nullopt);
  auto auth_cmd = protocol::Parse(*auth_frame);
  if (!auth_cmd) {
    log::Warn("USB_AUTH parse error", {{"transport", kUsb}, {"error", auth_cmd.error()}});
    return std::nullopt;
  }
  const auto* auth = std::get_if<protocol::USBAuthCmd>(&*auth_cmd);
  if (auth == nullptr) {
    log::Warn("USB expected USB_AUTH, got unexpected opcode",
              {{"transport", kUsb}, {"opcode", Hex8(protocol::Opcode(*auth_cmd))}});
    return std::nullopt;
  }

  std::string device_id = Base64UrlEncode(auth->device_id);
  auto record = cfg.GetDevice(device_id);
  if (!record || record->public_key.empty()) {
    log::Warn("USB unknown device_id", {{"transport", kUsb}, {"device", device_id}});
    return std::nullopt;
  }
  auto device_key = config::DecodeDeviceKey(record->public_key);
  if (!device_key) {
    log::Warn("USB device has an unusable public key",
              {{"transport", kUsb}, {"device", device_id}, {"error", device_key.error()}});
    return std::nullopt;
  }
  const auto client_transcript =
      protocol::USBClientTranscript(hello->nonce, server_nonce, auth->device_id, server_pub);
  if (!crypto::Ed25519Verify(*device_key, client_transcript, auth->signature)) {
    log::Warn("USB auth signature rejected", {{"transport", kUsb}, {"device", device_id}});
    return std::nullopt;
  }
  if (auto w = writer->Write(protocol::EncodeUSBAuthOK()); !w.ok()) {
    log::Error("USB failed to send USB_AUTH_OK", {{"transport", kUsb}, {"error", *w.err}});
    return std::nullopt;
  }
  log::Info("USB device authenticated", {{"transport", kUsb}, {"device_id", device_id}});
  return UsbAuthed{std::move(device_id), std::move(writer)};
}

void Server::HandleUSBConnection(std::shared_ptr<net::Stream> stream) {
  auto authed = UsbHandshake(core_.config, stream, usb_.options().auth_timeout);
  if (!authed) {
    CloseStream(*stream);
    return;
  }
  const std::string device = authed->device_id;
  usb_.NoteDeviceID(stream.get(), device);

  auto link = std::make_shared<UsbStreamLink>(stream);
  auto bound = core_.tracker.BindUSB(device, link, authed->writer);
  if (bound.previous) {
    // The device's older connection (DTLS or USB) ends without a teardown; wait for a command it
    // still has in flight so that this connection's commands follow it.
    bound.previous->Close();
    bound.previous->Gate().Close();
  }
  const uint64_t gen = bound.gen;

  pen_.Reset(device);
  if (core_.events.OnDeviceConnected) core_.events.OnDeviceConnected(device);
  caps_.SendServerCaps(*authed->writer);
  windows_.SendLast(*authed->writer);

  protocol::FramingOptions framing;
  framing.idle_timeout = options_.idle_timeout;
  protocol::FramedReadLoop(
      *stream,
      [&](std::vector<uint8_t> frame) {
        if (!link->Gate().Enter()) return false;
        if (!core_.tracker.NoteDatagram(device, gen)) {
          link->Gate().Leave();
          log::Info("connection superseded, ending read loop", {{"transport", kUsb}, {"device", device}});
          return false;
        }
        dispatcher_.Dispatch(*authed->writer, device, frame);
        link->Gate().Leave();
        return true;
      },
      framing);

  auto removed = core_.tracker.RemoveIfCurrent(device, gen);
  if (removed.removed) EndRemoved(device, removed);
  CloseStream(*stream);
}

}  // namespace zorvik::server
