// Test support: a connected pair of TCP sockets on 127.0.0.1, for tests that need a real
// network stream.
#pragma once

#include <utility>

namespace zorvik::net::testing {

// Two connected TCP descriptors (client, server side), both close-on-exec; the caller owns them.
// Stops the test binary when loopback networking is unusable.
std::pair<int, int> TcpLoopbackPair();

}  // namespace zorvik::net::testing
