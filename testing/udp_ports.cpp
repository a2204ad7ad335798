/*
 * Finds which sockets hold a UDP port by reading the kernel's /proc/net/udp and udp6 tables, then
 * looks for one of those socket inodes among a process's descriptor links. Separately, it tries a
 * bind to see whether a port can be taken, and lets the kernel pick a free one.
 */
#include "testing/udp_ports.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/base/unique_fd.h"

namespace zorvik::testing {

std::vector<uint64_t> UdpSocketsOnPort(uint16_t port) {
  std::vector<uint64_t> out;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column heads
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout;
      uint64_t inode = 0;
      if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >>
            inode))
        continue;
      // The local address is hex "addr:port", so "00000000:0035" gives port 0x35 = 53.
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) out.push_back(inode);
    }
  }
  return out;
}

bool HoldsSocket(uint64_t inode, const std::string& pid) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  // A missing pid sets ec and leaves the loop empty, so the answer is false.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code link_ec;
    // A socket descriptor links to "socket:[inode]"; a failed read yields an empty path, which
    // never matches.
    if (std::filesystem::read_symlink(e.path(), link_ec).string() == want) return true;
  }
  return false;
}

bool UdpPortFree(uint16_t port) {
  UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  // With V6ONLY off the bind also covers IPv4, so a holder on either family makes it fail.
  const int off = 0;
  ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(port);
  return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

int FreeUdpPort() {
  UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);
}

}  // namespace zorvik::testing
