#include "src/dtls/port.h"

#include "src/logging/log.h"

namespace zorvik::dtls {

UdpPort::UdpPort(std::shared_ptr<net::UdpSocket> socket, PortDeps deps)
    : socket_(std::move(socket)), deps_(deps), priority_(deps.handler.Priority()) {}

Result<std::unique_ptr<UdpPort>> UdpPort::Open(std::shared_ptr<net::UdpSocket> socket, PortDeps deps) {
  std::unique_ptr<UdpPort> p(new UdpPort(std::move(socket), deps));
  p->mux_ = std::make_unique<net::MuxListener>(
      p->socket_,
      [prio = p->priority_](std::span<const uint8_t> d, const net::UdpAddr& a) { return prio(d, a); });
  auto listener = DtlsListener::Create(p->mux_->DtlsLane(), deps.cfg, deps.sessions);
  if (!listener) {
    p->mux_->Close();
    return Fail(Wrap("create DTLS listener", listener.error()));
  }
  p->listener_ = std::move(*listener);
  // The records of a device the DTLS side knows go from the demultiplexer's reader straight to
  // its session's queue; the DTLS lane and the adapter's thread only admit new devices.
  p->mux_->SetDtlsPeerRoute(p->listener_->adapter().PeerRoute());
  // Established devices get sockets of their own where the kernel lets the port be shared;
  // elsewhere every datagram keeps going through the demultiplexer.
  if (auto shared = p->socket_->ShareWithPeerSockets(); shared) {
    p->listener_->adapter().ShareSocket(p->socket_, p->mux_->Router());
  } else {
    log::Debug("UDP port not shared with peer sockets", {{"error", shared.error()}});
  }
  return p;
}

std::vector<std::function<void()>> UdpPort::Loops() {
  return {
      [this] { mux_->Run(); },
      [this] { keyexchange::RunLoop(mux_->KexConn(), deps_.limits, priority_, deps_.handler); },
  };
}

void UdpPort::Close() {
  if (mux_) mux_->Close();
  if (listener_) listener_->Close();
}

}  // namespace zorvik::dtls
