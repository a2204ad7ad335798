/*
 * Moves the whole test process into a new network namespace, and optionally a mount namespace,
 * once in the gtest environment's SetUp. It then brings loopback up and, with mounts, makes /
 * private and covers the chosen directories with tmpfs. SetUp stores the namespace identity from
 * before unshare under a mutex, and OutsideMachineNetwork compares the current identity with that
 * one and with process 1's.
 */
#include "testing/own_namespaces.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "testing/netns.h"

namespace zorvik::testing {
namespace {

namespace fs = std::filesystem;

// Guards started_in, which SetUp writes and any test thread may read.
std::mutex mu;
std::string started_in;  // the network namespace the process was in before SetUp; "" before

size_t Threads() {
  std::error_code ec;
  size_t n = 0;
  // Each entry is one thread; an unreadable directory ends the count early, possibly at 0, which
  // fails the check.
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

void OwnNamespaces::SetUp() {
  // unshare changes only the calling thread, so any other thread would stay in the machine's
  // namespaces.
  ASSERT_EQ(Threads(), 1u) << "namespaces are entered per thread: nothing may run beside the main thread yet";
  const std::string before = NetnsId();
  ASSERT_FALSE(before.empty());
  int flags = CLONE_NEWNET | (options_.mount ? CLONE_NEWNS : 0);
  ASSERT_EQ(::unshare(flags), 0) << "unshare: " << std::strerror(errno);
  {
    std::lock_guard lock(mu);
    started_in = before;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that setting IFF_UP keeps the others.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  // errno is saved before close can overwrite it.
  const int saved = errno;
  ::close(fd);
  ASSERT_TRUE(up) << "bring lo up: " << std::strerror(saved);
  if (!options_.mount) return;
  // First of all: nothing mounted from here on may show in the namespace the process came from.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << "make / private: " << std::strerror(errno);
  for (const auto& dir : options_.tmpfs) {
    // A directory that does not exist has nothing to hide.
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0)
        << "tmpfs on " << dir << ": " << std::strerror(errno);
  }
}

bool OutsideMachineNetwork() {
  std::string start;
  {
    std::lock_guard lock(mu);
    start = started_in;
  }
  const std::string now = NetnsId();
  if (start.empty() || now.empty() || now == start) return false;
  const std::string init = NetnsId("1");
  return init.empty() || now != init;
}

}  // namespace zorvik::testing
