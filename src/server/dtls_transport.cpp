#include "src/server/dtls_transport.h"

#include "src/dtls/port.h"
#include "src/keyexchange/keyexchange.h"
#include "src/net/udp_socket.h"

namespace zorvik::server {
namespace {

// A DTLS session as the server's connection task drives it.
class DtlsIncoming final : public IncomingConn {
 public:
  explicit DtlsIncoming(std::unique_ptr<dtls::Conn> conn) : conn_(std::move(conn)) {}

  // Logs its own failure ("DTLS handshake failed") and spends the device's one-time key.
  Result<std::string> Handshake(Duration limit) override { return conn_->Handshake(limit); }
  Result<size_t> ReadRecord(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  Status SetReadDeadline(std::optional<SteadyTime> deadline) override {
    return conn_->SetReadDeadline(deadline);
  }
  protocol::WriteResult Write(std::span<const uint8_t> message) override { return conn_->Write(message); }
  void Close() override { (void)conn_->Close(); }

 private:
  std::unique_ptr<dtls::Conn> conn_;
};

class DtlsTransport final : public DeviceTransport {
 public:
  explicit DtlsTransport(std::unique_ptr<dtls::UdpPort> port) : port_(std::move(port)) {}
  ~DtlsTransport() override { Close(); }

  Result<std::unique_ptr<IncomingConn>> Accept() override {
    ZORVIK_TRY_ASSIGN(auto conn, port_->Accept());
    return std::unique_ptr<IncomingConn>(std::make_unique<DtlsIncoming>(std::move(conn)));
  }
  std::vector<std::function<void()>> Loops() override { return port_->Loops(); }
  void Close() override { port_->Close(); }

 private:
  std::unique_ptr<dtls::UdpPort> port_;
};

}  // namespace

Result<std::unique_ptr<DeviceTransport>> OpenDtlsTransport(TransportSetup setup) {
  ZORVIK_TRY_ASSIGN(
      auto port,
      dtls::UdpPort::Open(std::move(setup.socket),
                          dtls::PortDeps{setup.config, setup.session_keys, setup.kex,
                                         keyexchange::LoopLimits{setup.kex_limiter, setup.kex_ceiling}}));
  return std::unique_ptr<DeviceTransport>(std::make_unique<DtlsTransport>(std::move(port)));
}

}  // namespace zorvik::server
