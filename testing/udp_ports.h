// Who holds a UDP port, as `ss -ulnp` would tell: the sockets bound to it in this process's
// network namespace (from /proc/net/udp and udp6) and whether a process still has a descriptor
// on one of them. For tests that show a port is let go, not merely shut down.
//
//   const auto bound = testing::UdpSocketsOnPort(port);     // inodes, while the server listens
//   server->StopListening();
//   EXPECT_TRUE(testing::UdpSocketsOnPort(port).empty());
//   for (uint64_t inode : bound) EXPECT_FALSE(testing::HoldsSocket(inode));
//   EXPECT_TRUE(testing::UdpPortFree(port));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorvik::testing {

// The inodes of the sockets bound to the local UDP port, IPv4 and IPv6.
std::vector<uint64_t> UdpSocketsOnPort(uint16_t port);
// Whether the process (by pid, "self" for this one) has a descriptor open on the socket.
bool HoldsSocket(uint64_t inode, const std::string& pid = "self");
// Whether another program could take the port now: a dual-stack bind without sharing succeeds
// (and is let go at once).
bool UdpPortFree(uint16_t port);
// A UDP port free at the moment of asking, as the kernel picks one for a bind to port 0.
int FreeUdpPort();

}  // namespace zorvik::testing
