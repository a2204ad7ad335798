// Test helper: dials an instance socket, sends one line and prints the reply, so that tests can
// talk to a serving instance as another user (through setpriv).
//   instance_client <socket path> <line without "\n">
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::printf("connect failed: %s\n", std::strerror(errno));
    return 1;
  }
  std::string line = std::string(argv[2]) + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    // The holder may close before reading anything (a request it will not answer).
    if (errno == EPIPE || errno == ECONNRESET) {
      std::printf("closed without a reply\n");
      return 0;
    }
    std::printf("send failed: %s\n", std::strerror(errno));
    return 1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[128];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n == 0 || (n < 0 && errno == ECONNRESET)) {
    std::printf("closed without a reply\n");
    return 0;
  }
  if (n < 0) {
    std::printf("read failed: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("reply=[%.*s]\n", static_cast<int>(n), buf);
  return 0;
}
