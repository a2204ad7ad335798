// A USB device's connection on its connect-loop task: the handshake, then its session on the
// framed command stream.
#include <array>
#include <string>
#include <vector>

#include "src/base/base64.h"
#include "src/base/text.h"
#include "src/crypto/crypto.h"
#include "src/logging/log.h"
#include "src/protocol/command.h"
#include "src/protocol/messages.h"
#include "src/server/device_session.h"
#include "src/server/server.h"
#include "src/server/usb_link.h"

namespace zorvik::server {
namespace {

// The transport name used in log fields and returned by UsbSessionLink::Transport.
constexpr std::string_view kUsb = "usb";

// Streams that are not ReadDeadliners get no deadline, and an error from setting one is dropped.
void SetReadDeadline(net::Stream& stream, std::optional<SteadyTime> deadline) {
  if (auto* d = dynamic_cast<net::ReadDeadliner*>(&stream)) (void)d->SetReadDeadline(deadline);
}

// Turns a write result into a Status so ZORVIK_TRY_WRAP can wrap a failed write in its refusal.
Status Sent(const net::WriteResult& w) {
  if (w.err) return Fail(*w.err);
  return {};
}

// A USB tunnel as its session drives it: one frame per message. Closing it ends the stream.
class UsbSessionLink final : public SessionLink {
 public:
  // The writer is the same FramedWriter the handshake used and returned in UsbAuthed, so session
  // replies go out on the same framing.
  UsbSessionLink(std::shared_ptr<net::Stream> stream, std::shared_ptr<protocol::FramedWriter> writer,
                 Duration idle_timeout)
      : stream_(std::move(stream)), writer_(std::move(writer)), idle_timeout_(idle_timeout) {}

  // Closing the stream is also what ends a ReadMessages loop blocked on it.
  void Close() override { CloseStream(*stream_); }
  std::string_view Transport() const override { return kUsb; }
  std::shared_ptr<protocol::MessageWriter> Writer() const override { return writer_; }

  // Each frame read is handed to deliver, and deliver's answer is returned to FramedReadLoop. The
  // session's idle timeout replaces the handshake's per-read deadline, which UsbHandshake clears.
  void ReadMessages(const std::function<bool(std::span<const uint8_t>)>& deliver) override {
    protocol::FramingOptions framing;
    framing.idle_timeout = idle_timeout_;
    protocol::FramedReadLoop(
        *stream_, [&](std::vector<uint8_t> frame) { return deliver(frame); }, framing);
  }

 private:
  const std::shared_ptr<net::Stream> stream_;
  const std::shared_ptr<protocol::FramedWriter> writer_;
  const Duration idle_timeout_;
};

bool AllZero(std::span<const uint8_t> b) {
  for (uint8_t x : b) {
    if (x != 0) return false;
  }
  return true;
}

}  // namespace

// Flow: read USB_HELLO and check its version, sign both nonces and send USB_CHALLENGE, then read
// USB_AUTH, look up the device's paired key and verify its signature, and finally send
// USB_AUTH_OK. Each failure returns a Refused error, at Error level where the fault is the
// server's own.
Result<UsbAuthed> UsbHandshake(config::Manager& cfg, const std::shared_ptr<net::Stream>& stream,
                               Duration read_limit) {
  // The key is wiped when this returns.
  crypto::Secret<config::kServerKeySize> key(cfg.ServerKey());
  if (AllZero(key)) return Fail(Refused("USB handshake without a server identity key", {}, log::Level::kError));
  // The upper 32 bytes of the server key are used as the server's public half; they are bound into
  // the transcript the device signs.
  const std::span<const uint8_t, protocol::kUsbServerPubSize> server_pub(key.data() + 32, 32);

  // Each device read gets its own full read_limit, so the two reads together can take up to twice
  // the limit.
  SetReadDeadline(*stream, std::chrono::steady_clock::now() + read_limit);
  const auto hello_frame = ZORVIK_TRY_WRAP(Refused("USB_HELLO read error"), protocol::ReadOneFrame(*stream));
  const auto hello_cmd = ZORVIK_TRY_WRAP(Refused("USB_HELLO parse error"), protocol::Parse(hello_frame));
  // Any other parsed command is refused, and the refusal reports its opcode in hex.
  const auto* hello = std::get_if<protocol::UsbHelloCmd>(&hello_cmd);
  if (hello == nullptr) {
    return Fail(
        Refused("USB expected USB_HELLO, got unexpected opcode", {{"opcode", Hex8(protocol::Opcode(hello_cmd))}}));
  }
  if (hello->version != protocol::kCurrentProtocolVersion) {
    return Fail(Refused("USB protocol version mismatch",
                        {{"got", int64_t{hello->version}}, {"want", int64_t{protocol::kCurrentProtocolVersion}}}));
  }

  // A fresh random nonce per handshake; the signed transcript combines it with the device's hello
  // nonce.
  std::array<uint8_t, protocol::kUsbNonceSize> server_nonce{};
  ZORVIK_TRY_WRAP(Refused("USB failed to generate server nonce", {}, log::Level::kError),
                  crypto::RandomBytes(server_nonce));
  const auto server_transcript = protocol::UsbServerTranscript(hello->nonce, server_nonce);
  const auto server_sig = ZORVIK_TRY_WRAP(Refused("USB failed to sign USB_CHALLENGE", {}, log::Level::kError),
                                          crypto::Ed25519Sign(key, server_transcript));
  // This writer sends USB_CHALLENGE and USB_AUTH_OK and is handed back for the session to keep
  // using.
  auto writer = std::make_shared<protocol::FramedWriter>(stream);
  ZORVIK_TRY_WRAP(Refused("USB failed to send USB_CHALLENGE"),
                  Sent(writer->Write(protocol::EncodeUsbChallenge(server_nonce, server_sig))));

  SetReadDeadline(*stream, std::chrono::steady_clock::now() + read_limit);
  const auto auth_frame = ZORVIK_TRY_WRAP(Refused("USB_AUTH read error"), protocol::ReadOneFrame(*stream));
  // From here on the read loop's own idle limit applies.
  SetReadDeadline(*stream, std::nullopt);
  const auto auth_cmd = ZORVIK_TRY_WRAP(Refused("USB_AUTH parse error"), protocol::Parse(auth_frame));
  const auto* auth = std::get_if<protocol::UsbAuthCmd>(&auth_cmd);
  if (auth == nullptr) {
    return Fail(
        Refused("USB expected USB_AUTH, got unexpected opcode", {{"opcode", Hex8(protocol::Opcode(auth_cmd))}}));
  }

  // The raw device id is base64url-encoded to form the key of the device's config record. An
  // unknown device, or one without a stored public key, is refused.
  std::string device_id = Base64UrlEncode(auth->device_id);
  auto record = cfg.GetDevice(device_id);
  if (!record || record->public_key.empty()) return Fail(Refused("USB unknown device_id", {{"device", device_id}}));
  const auto device_key = ZORVIK_TRY_WRAP(Refused("USB device has an unusable public key", {{"device", device_id}}),
                                          config::DecodeDeviceKey(record->public_key));
  const auto client_transcript =
      protocol::UsbClientTranscript(hello->nonce, server_nonce, auth->device_id, server_pub);
  // The device's signature must cover both nonces, its own raw id and the server public half; any
  // mismatch refuses the device.
  if (!crypto::Ed25519Verify(device_key, client_transcript, auth->signature)) {
    return Fail(Refused("USB auth signature rejected", {{"device", device_id}}));
  }
  ZORVIK_TRY_WRAP(Refused("USB failed to send USB_AUTH_OK", {}, log::Level::kError),
                  Sent(writer->Write(protocol::EncodeUsbAuthOk())));
  log::Info("USB device authenticated", {{"transport", kUsb}, {"device_id", device_id}});
  return UsbAuthed{std::move(device_id), std::move(writer)};
}

void LogUsbRefusal(const Error& err) { LogRefusal(kUsb, "", err); }

// Runs as UsbLink's serve callback and blocks for the connection's whole life. A refused handshake
// is logged and the stream closed. On success, the device id is recorded against the stream for
// UsbLink's closing log lines, and a DeviceSession runs with BindUsb as its binding step.
void Server::HandleUsbConnection(std::shared_ptr<net::Stream> stream) {
  auto authed = UsbHandshake(core_.config, stream, usb_.options().auth_timeout);
  if (!authed) {
    LogUsbRefusal(authed.error());
    CloseStream(*stream);
    return;
  }
  const std::string device = authed->device_id;
  usb_.NoteDeviceId(stream.get(), device);
  auto link = std::make_shared<UsbSessionLink>(stream, authed->writer, options_.idle_timeout);
  DeviceSession(session_parts_, device, link).Run([&]() -> Result<ConnectionTracker::Bound> {
    return core_.tracker.BindUsb(device, link, authed->writer);
  });
}

}  // namespace zorvik::server
