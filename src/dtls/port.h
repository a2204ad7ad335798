// The shared UDP port of one listening period, assembled: the socket, the demultiplexer with its
// key-exchange and DTLS lanes, the key-exchange loop and the DTLS listener.
//
//   ZORVIK_TRY_ASSIGN(auto port, dtls::UdpPort::Open(socket, {cfg, sessions, handler, limits}));
//   for (auto& loop : port->Loops()) tasks.Go(loop);   // the mux reader, the key-exchange loop
//   while (auto conn = port->Accept()) { ... (*conn)->Handshake() ... }
//   port->Close();                                     // every loop returns, Accept fails
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "src/dtls/dtls.h"
#include "src/keyexchange/keyexchange.h"
#include "src/net/mux.h"
#include "src/net/udp_socket.h"

namespace zorvik::dtls {

struct PortDeps {
  config::Manager& cfg;
  keyexchange::SessionStore& sessions;
  keyexchange::Handler& handler;
  keyexchange::LoopLimits limits;
};

class UdpPort {
 public:
  // Takes the bound socket; the port closes it.
  static Result<std::unique_ptr<UdpPort>> Open(std::shared_ptr<net::UdpSocket> socket, PortDeps deps);
  ~UdpPort() { Close(); }

  // The next DTLS peer, before its handshake; kClosed once the port is closed.
  Result<std::unique_ptr<Conn>> Accept(std::stop_token st = {}) { return listener_->Accept(st); }
  // The demultiplexer's reader and the key-exchange loop; each returns once Close was called.
  std::vector<std::function<void()>> Loops();
  // Closes the socket and the lanes, then the listener (and every peer). Idempotent.
  void Close();

  net::UdpAddr LocalAddr() const { return socket_->LocalAddr(); }
  net::MuxListener& mux() { return *mux_; }
  DtlsListener& listener() { return *listener_; }

 private:
  UdpPort(std::shared_ptr<net::UdpSocket> socket, PortDeps deps);
  std::shared_ptr<net::UdpSocket> socket_;
  PortDeps deps_;
  keyexchange::KexPriority priority_;
  std::unique_ptr<net::MuxListener> mux_;
  std::unique_ptr<DtlsListener> listener_;
};

}  // namespace zorvik::dtls
