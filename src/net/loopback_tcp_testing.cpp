/*
 * Builds a connected pair of loopback TCP sockets. A listener bound to port 0 gets a free port
 * from the kernel, and getsockname reads that port back. A client then connects to it, and the
 * listener accepts that one connection. Any failing step stops the binary through ZORVIK_CHECK,
 * with the errno text.
 */
#include "src/net/loopback_tcp_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "src/base/error.h"
#include "src/base/unique_fd.h"

namespace zorvik::net::testing {

std::pair<int, int> TcpLoopbackPair() {
  // Only the listener is owned here, and it is closed on return. Client and server descriptors
  // pass to the caller.
  const UniqueFd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int listener = owned.Get();
  ZORVIK_CHECK(listener >= 0, std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ZORVIK_CHECK(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, std::strerror(errno));
  ZORVIK_CHECK(::listen(listener, 1) == 0, std::strerror(errno));
  socklen_t len = sizeof addr;
  ZORVIK_CHECK(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0, std::strerror(errno));
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ZORVIK_CHECK(client >= 0, std::strerror(errno));
  // connect completes before accept is called, because the listener's backlog of 1 holds the
  // connection.
  ZORVIK_CHECK(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, std::strerror(errno));
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ZORVIK_CHECK(server >= 0, std::strerror(errno));
  return {client, server};
}

}  // namespace zorvik::net::testing
