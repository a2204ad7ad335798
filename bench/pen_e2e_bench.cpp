// PEN samples end to end: the device simulator sends them over loopback DTLS on the shared UDP
// port at 240 a second and at ten times that; the server's pen rules inject them through the real
// uinput back-end into the fake_uinput shim, which records every event with the stamp the
// back-end gave it. Latency of a sample = stamp of its sync report - its send time. Under each
// DTLS row, "from its datagram" reads the same samples from the moment the device handed the
// sealed record to its socket, leaving out the device's own encryption (the row itself starts
// the clock before it).
//
// Baseline, same run and the same seconds: a bare loopback UDP datagram received (by a thread
// with the session reader's time slice) and written as one stamped 24-byte event to a device of
// the shim, sent half a period after each PEN sample (the two alternate, so load that comes and
// goes on a shared machine weighs on both alike).
// The table gives p50, p90, p99, p99.9 and max in microseconds.
//
// Last, the flood rows: the same pairs at 240 a second while four other simulators (sources
// 127.0.11.1 to 127.0.14.1, unpaired) send garbage datagrams, key-exchange requests and DTLS
// handshake starts as fast as they can, for as long as the rows run (bounded in count and time).
// They stand for devices elsewhere on the network, whose sealing and sending happen on the
// devices themselves: on a machine of six cores or more they run on two cores of their own
// (ZORVIK_FLOOD_CPUS=n: n cores; 0: any core, at the idle policy). On loopback the kernel's
// receive work for each of their datagrams runs in the sender's system call, which on a kernel
// that does not preempt kernel code delays whatever waits for that core, as a network card's
// interrupts delay only the cores that take them. The PEN row's p99 is read against the quiet
// row's, and no sample may be lost. A second pair of rows sends the same flood to a port where a
// bare loop reads and drops every datagram: what receiving the flood costs this machine (every
// thread on it, the baseline's reader too), the least any server would pay.
//
// The program re-runs itself with the shim preloaded when it was started without it.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "bench/fake_uinput_shim.h"
#include "src/base/clock.h"
#include "src/base/env.h"
#include "src/base/time_slice.h"
#include "src/config/config.h"
#include "src/input/uinput/uinput.h"
#include "src/logging/log.h"
#include "src/server/device_session.h"
#include "src/server/server.h"
#include "testing/device_sim/device_sim.h"
#include "testing/device_sim/wire.h"
#include "testing/fake_uinput/fake_uinput_log.h"

namespace {

using namespace zorvik;
using namespace std::chrono_literals;

constexpr Duration kWarmUp = 250ms;
constexpr Duration kMeasure = 2s;
constexpr uint16_t kWarmUpBase = 60000;  // x of warm-up samples; measured samples use x = index

int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(RealClock().WallNow().time_since_epoch())
      .count();
}

// Sends `count` samples (after a warm-up) at `rate` per second through `send`; returns the send
// times of the measured ones, by index.
template <class Send>
std::vector<int64_t> Pace(int rate, Send&& send) {
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  const int warm = static_cast<int>(kWarmUp / period);
  const int count = static_cast<int>(kMeasure / period);
  std::vector<int64_t> sent(static_cast<size_t>(count));
  auto next = std::chrono::steady_clock::now();
  for (int i = -warm; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += period;
    if (i < 0) {
      send(static_cast<uint32_t>(kWarmUpBase + (i + warm) % 5000));
      continue;
    }
    sent[static_cast<size_t>(i)] = WallMicros();
    send(static_cast<uint32_t>(i));
  }
  return sent;
}

// Stamps of the sync reports on device `dev`, keyed by the ABS_X value written before them.
std::map<uint32_t, int64_t> SyncStamps(const std::filesystem::path& log, int dev) {
  std::map<uint32_t, int64_t> out;
  FILE* f = std::fopen(log.c_str(), "r");
  if (f == nullptr) return out;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  int64_t x = -1;
  for (const auto& c : testing::ParseUinputLog(text)) {
    if (c.call != "write" || c.dev != dev) continue;
    for (const auto& e : c.events) {
      if (e.type == EV_ABS && e.code == ABS_X) x = e.value;
      if (e.type == EV_SYN && e.code == SYN_REPORT && x >= 0) {
        out.emplace(static_cast<uint32_t>(x), e.sec * 1'000'000 + e.usec);
        x = -1;
      }
    }
  }
  return out;
}

void PrintRow(const char* name, std::vector<int64_t> lat, size_t sent) {
  if (lat.empty()) {
    std::printf("%-46s no samples matched (%zu sent)\n", name, sent);
    return;
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return lat[std::min(lat.size() - 1, static_cast<size_t>(p * static_cast<double>(lat.size())))];
  };
  std::printf("%-46s %7zu/%-7zu %8lld %8lld %8lld %8lld %8lld\n", name, lat.size(), sent,
              (long long)pct(0.50), (long long)pct(0.90), (long long)pct(0.99), (long long)pct(0.999),
              (long long)lat.back());
}

std::vector<int64_t> Latencies(const std::vector<int64_t>& sent, const std::map<uint32_t, int64_t>& stamps) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] == 0) continue;  // never sent
    if (auto it = stamps.find(static_cast<uint32_t>(i)); it != stamps.end())
      out.push_back(it->second - sent[i]);
  }
  return out;
}

// A UDP socket on a free loopback port; `a` gets its address.
int BindLoopbackUdp(sockaddr_in* a) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  *a = sockaddr_in{};
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(a), sizeof *a);
  socklen_t alen = sizeof *a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(a), &alen);
  return fd;
}

// The baseline device: one created device of the shim, written one event per datagram.
int OpenFloorDevice() {
  int fd = ::open("/dev/uinput", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ::ioctl(fd, UI_SET_EVBIT, EV_ABS);
  ::ioctl(fd, UI_SET_ABSBIT, ABS_X);
  uinput_setup setup{};
  std::strcpy(setup.name, "floor");
  ::ioctl(fd, UI_DEV_SETUP, &setup);
  ::ioctl(fd, UI_DEV_CREATE);
  return fd;
}

// The cores the flooding simulators keep to: the last two the process may use, on a machine
// with six or more (ZORVIK_FLOOD_CPUS=n picks n; 0 leaves them free to run anywhere).
cpu_set_t FloodCpus(int* count) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ::sched_getaffinity(0, sizeof all, &all);
  int want = CPU_COUNT(&all) >= 6 ? 2 : 0;
  if (const char* e = std::getenv("ZORVIK_FLOOD_CPUS"); e != nullptr) want = std::atoi(e);
  cpu_set_t mine;
  CPU_ZERO(&mine);
  for (int c = CPU_SETSIZE - 1; c >= 0 && want > 0; --c) {
    if (!CPU_ISSET(c, &all)) continue;
    CPU_SET(c, &mine);
    --want;
  }
  *count = CPU_COUNT(&mine);
  return mine;
}

// Four unpaired simulators flooding `port` from sources of their own until stopped.
class Flood {
 public:
  Flood(uint16_t port, std::array<uint8_t, 32> server_key) {
    const cpu_set_t cpus = FloodCpus(&cpus_);
    for (int n = 0; n < 4; ++n) {
      threads_.emplace_back([this, port, server_key, n, cpus](std::stop_token st) {
        // Devices elsewhere on the network (see above). On cores of their own they run at the
        // lowest weight of the normal policy: a core that runs an idle-policy thread counts as
        // idle when the scheduler places a woken thread, and so would draw the server's readers
        // onto the very cores the flood's kernel work holds. Free to run anywhere they keep to
        // the idle policy: only CPU nothing else wants.
        if (cpus_ > 0) {
          pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus);
          ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
        } else {
          const sched_param idle{};
          pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
        }
        auto dev = device_sim::NewDevice();
        if (!dev) return;
        auto sim = device_sim::DeviceSim::Create(
            *dev, server_key, {"127.0.0.1", port, "127.0.1" + std::to_string(1 + n) + ".1"});
        if (!sim) return;
        const std::vector<uint8_t> garbage(64, 0x5A);  // neither key exchange nor DTLS
        std::vector<uint8_t> hello{0xFE, 2, static_cast<uint8_t>(dev->id.size())};
        hello.insert(hello.end(), dev->id.begin(), dev->id.end());
        const std::vector<uint8_t> psk(32, 1);
        const auto end = std::chrono::steady_clock::now() + 60s;
        for (uint64_t i = 0; i < 20'000'000 && !st.stop_requested(); ++i) {
          if (i % 1024 == 0 && std::chrono::steady_clock::now() > end) break;
          switch (i % 3) {
            case 0: (void)(*sim)->SendRaw(garbage); break;
            case 1: (void)(*sim)->SendRaw(hello); break;
            default: (void)(*sim)->StartHandshakeThenGoSilent(psk); break;
          }
          sent_.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }
  ~Flood() { threads_.clear(); }  // stops and joins
  uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }
  // How many cores the flooders keep to; 0 when they may run anywhere.
  int Cpus() const { return cpus_; }

 private:
  int cpus_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::vector<std::jthread> threads_;
};

}  // namespace

int main(int, char** argv) {
  bench::EnsureFakeUinput(argv, "pen_e2e_bench");
  log::SetLevel(log::Level::kWarn);
  bench::FakeUinputConfigureFn configure = bench::FakeUinputConfigure();
  configure(nullptr, nullptr);
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zorvik-pen-e2e-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  auto cfg = config::Load(
      config::LoadOptions{dir / "server.json", [] { return std::optional<std::string>("bench"); }});
  auto backend = input::uinput::New();
  if (!cfg || !backend) {
    std::fprintf(stderr, "pen_e2e_bench: set-up failed\n");
    return 1;
  }
  const int floor_fd = OpenFloorDevice();  // device 6: after the back-end's five
  auto server = server::Server::New(**cfg, backend->get(), nullptr, nullptr, {});
  if (!server->StartListening(0)) return 1;
  auto dev = device_sim::NewDevice();
  config::Device rec;
  rec.device_id = dev->id;
  rec.name = "bench";
  rec.public_key = dev->PublicKeyText();
  if (!(*cfg)->AddDevice(rec)) return 1;
  auto server_key = config::DecodeDeviceKey((*cfg)->ServerPublicKey());
  auto sim = device_sim::DeviceSim::Create(*dev, *server_key, {"127.0.0.1", server->Port(), "127.0.0.1"});
  if (!sim || !(*sim)->KeyExchange() || !(*sim)->Handshake() || !(*sim)->Send(device_sim::wire::Version()) ||
      !(*sim)->Receive(5s)) {
    std::fprintf(stderr, "pen_e2e_bench: the device did not connect\n");
    return 1;
  }

  std::printf("\n%-46s %15s %8s %8s %8s %8s %8s   (microseconds)\n", "case", "matched/sent", "p50", "p90",
              "p99", "p99.9", "max");
  // One PEN sample from the paired device, matched later by its x; `sealed`, when given, gets the
  // moment its sealed datagram left the device (the samples read from there leave out the
  // device's own encryption, which the bare baseline has no part like).
  auto send_pen = [&](uint32_t x, std::vector<int64_t>* sealed) {
    device_sim::wire::Pen p;
    p.flags = 1;
    p.x = static_cast<uint16_t>(x);
    p.y = 1000;
    (void)(*sim)->Send(device_sim::wire::PenSample(p), [&] {
      if (sealed != nullptr && x < sealed->size()) (*sealed)[x] = WallMicros();
    });
  };
  auto print_pen = [&](const std::string& name, const std::vector<int64_t>& sent,
                       const std::vector<int64_t>& sealed, const std::map<uint32_t, int64_t>& stamps) {
    PrintRow(name.c_str(), Latencies(sent, stamps), sent.size());
    PrintRow("  from its datagram", Latencies(sealed, stamps), sent.size());
  };
  const auto samples = [](int rate) { return static_cast<size_t>(kMeasure / std::chrono::nanoseconds(1'000'000'000 / rate)); };

  // PEN samples and bare datagrams alternate half a period apart, so the baseline is measured in
  // the same seconds, under the same load, as the samples read against it.
  int run = 0;
  auto paired_rows = [&](int rate, const std::string& suffix) {
    // The floor: bare UDP on loopback, one stamped event per datagram.
    sockaddr_in a{};
    int rx = BindLoopbackUdp(&a);
    int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto log_path = dir / ("rows-" + std::to_string(++run) + ".log");
    configure(log_path.c_str(), "");
    std::jthread reader([&](std::stop_token st) {
      // The session's reader asks for a short time slice; so does this one, so that the two
      // differ only in their road.
      (void)RequestTimeSlice(server::kSessionReaderSlice);
      timeval tv{0, 100'000};
      ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (!st.stop_requested()) {
        uint32_t seq = 0;
        if (::recv(rx, &seq, sizeof seq, 0) != sizeof seq) continue;
        input_event ev[2]{};
        int64_t now = WallMicros();
        for (auto& e : ev) {
          e.input_event_sec = now / 1'000'000;
          e.input_event_usec = now % 1'000'000;
        }
        ev[0].type = EV_ABS;
        ev[0].code = ABS_X;
        ev[0].value = static_cast<int32_t>(seq);
        ev[1].type = EV_SYN;
        ev[1].code = SYN_REPORT;
        (void)!::write(floor_fd, &ev[0], sizeof ev[0]);  // the one 24-byte event measured
        (void)!::write(floor_fd, &ev[1], sizeof ev[1]);  // closes it for the matcher, after the stamp
      }
    });
    std::vector<int64_t> sealed(samples(rate));
    // Even steps send PEN sample n, odd ones bare datagram n (warm-up steps alike, from kWarmUpBase).
    auto both = Pace(2 * rate, [&](uint32_t step) {
      const uint32_t k = step >= kWarmUpBase ? step - kWarmUpBase : step;
      const uint32_t n = (step >= kWarmUpBase ? kWarmUpBase : 0) + k / 2;
      if (k % 2 == 0) {
        send_pen(n, &sealed);
      } else {
        (void)!::sendto(tx, &n, sizeof n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
    });
    std::this_thread::sleep_for(300ms);
    reader.request_stop();
    reader.join();
    configure(nullptr, nullptr);
    ::close(rx);
    ::close(tx);
    std::vector<int64_t> pen_sent, floor_sent;
    for (size_t i = 0; i < both.size(); ++i) (i % 2 == 0 ? pen_sent : floor_sent).push_back(both[i]);
    sealed.resize(pen_sent.size());
    const std::string at = " @" + std::to_string(rate) + "/s" + suffix;
    print_pen("PEN over DTLS" + at, pen_sent, sealed, SyncStamps(log_path, 4));
    PrintRow(("bare UDP -> event" + at).c_str(), Latencies(floor_sent, SyncStamps(log_path, 6)), floor_sent.size());
  };
  for (int rate : {240, 2400}) paired_rows(rate, "");
  {
    Flood flood(server->Port(), *server_key);
    paired_rows(240, ", flood");
    std::printf("%-46s %llu datagrams from 4 flooding sources on %s\n", "", (unsigned long long)flood.Sent(),
                flood.Cpus() > 0 ? (std::to_string(flood.Cpus()) + " cores of their own").c_str() : "any core");
  }
  {
    // The same flood sent to a port where a bare loop reads every datagram and drops it: what
    // receiving it costs the machine, the least any server pays, before the server does anything.
    sockaddr_in a{};
    int sink = BindLoopbackUdp(&a);
    std::atomic<uint64_t> read{0};
    {
      std::jthread drain([sink, &read](std::stop_token st) {
        timeval tv{0, 100'000};
        ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::array<uint8_t, 2048> b;
        while (!st.stop_requested())
          if (::recv(sink, b.data(), b.size(), 0) > 0) read.fetch_add(1, std::memory_order_relaxed);
      });
      Flood flood(ntohs(a.sin_port), *server_key);
      paired_rows(240, ", flood, bare reader");
      std::printf("%-46s %llu datagrams to a bare reader, %llu of them read\n", "", (unsigned long long)flood.Sent(),
                  (unsigned long long)read.load());
    }
    ::close(sink);
  }
  (*sim)->CloseDtls(true);
  server->StopListening();
  (void)server->Close();
  (void)(*backend)->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
