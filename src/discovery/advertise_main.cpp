// A test program: advertises one server with the real seams until SIGTERM, then stops. The
// namespace tests run it under `ip netns exec`; it refuses to run in the machine's own network
// namespace, so a test can never answer mDNS on the machine's real network.
//
//   zorvik_mdns_advertise builtin|linux <server id> <port>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "src/base/env.h"
#include "src/discovery/builtin_advertiser.h"
#include "src/discovery/discovery.h"
#include "src/logging/log.h"

namespace {

std::string NetnsId(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// In the namespace of pid 1 or of the test that started us, or where neither can be told.
bool InMachineNetns() {
  const std::string self = NetnsId("/proc/self/ns/net");
  const std::string init = NetnsId("/proc/1/ns/net");
  const std::string test = zorvik::env::Get(zorvik::env::kMachineNetns);
  if (self.empty() || (init.empty() && test.empty())) return true;
  return self == init || (!test.empty() && self == test);
}

class StderrHandler final : public zorvik::log::Handler {
 public:
  void Handle(const zorvik::log::Record& r) override {
    std::lock_guard lock(mu_);
    const std::string line = zorvik::log::FormatRecord(r);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s builtin|linux <server id> <port>\n", argv[0]);
    return 2;
  }
  if (InMachineNetns()) {
    std::fprintf(stderr, "refusing to answer mDNS in the machine's own network namespace\n");
    return 3;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  zorvik::log::SetLevel(zorvik::log::Level::kDebug);
  zorvik::log::SetHandler(std::make_shared<StderrHandler>());

  const std::string mode = argv[1];
  std::unique_ptr<zorvik::discovery::Discovery> d =
      mode == "linux" ? zorvik::discovery::NewLinuxDiscovery() : std::make_unique<zorvik::discovery::BuiltinAdvertiser>();
  const bool builtin = dynamic_cast<zorvik::discovery::BuiltinAdvertiser*>(d.get()) != nullptr;
  auto st = d->Advertise(argv[2], static_cast<uint16_t>(std::atoi(argv[3])));
  std::printf("%s %s\n", builtin ? "builtin" : "avahi", st ? "advertising" : st.error().Text().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  d->Stop();
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}
