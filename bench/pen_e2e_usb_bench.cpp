// PEN samples end to end over USB: the device simulator, on its end of the stand-in usbmux
// daemon's tunnel, sends them at 240 a second into the real server (USB handshake, framed
// commands); the server's pen rules inject them through the real uinput back-end into the
// fake_uinput shim, which records every event with the stamp the back-end gave it. Latency of a
// sample = stamp of its recorded sync report - its send time.
//
// Baseline, same run: the same frames over a bare Unix socket pair, each read and written as one
// stamped 24-byte event to a device of the shim. Each case is one benchmark run of about five seconds;
// its counters give p50, p90, p99, p99.9 and max in microseconds.
//
// The program re-runs itself with the shim preloaded when it was started without it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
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
#include "testing/device_sim/usb_device.h"
#include "testing/device_sim/wire.h"
#include "testing/fake_uinput/fake_uinput_log.h"
#include "testing/fake_usbmuxd.h"

namespace {

using namespace zorvik;
using namespace std::chrono_literals;

constexpr int kRate = 240;
constexpr Duration kWarmUp = 250ms;
constexpr Duration kMeasure = 5s;        // 1200 samples: p99.9 is not just the max
constexpr Duration kDrain = 300ms;       // after the last send, before the log is read
constexpr uint16_t kWarmUpBase = 60000;  // x of warm-up samples; measured samples use x = index
constexpr uint64_t kDeviceNumber = 3;

int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(RealClock().WallNow().time_since_epoch())
      .count();
}

std::vector<uint8_t> Pen(uint16_t x) {
  device_sim::wire::Pen p;
  p.flags = 1;
  p.x = x;
  p.y = 1000;
  return device_sim::wire::PenSample(p);
}

// Sends the warm-up and then the measured samples at kRate through `send`; returns the send times
// of the measured ones, by index.
template <class Send>
std::vector<int64_t> Pace(Send&& send) {
  const auto period = std::chrono::nanoseconds(1'000'000'000 / kRate);
  const int warm = static_cast<int>(kWarmUp / period);
  const int count = static_cast<int>(kMeasure / period);
  std::vector<int64_t> sent(static_cast<size_t>(count));
  auto next = std::chrono::steady_clock::now();
  for (int i = -warm; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += period;
    if (i < 0) {
      send(static_cast<uint16_t>(kWarmUpBase + (i + warm)));
      continue;
    }
    sent[static_cast<size_t>(i)] = WallMicros();
    send(static_cast<uint16_t>(i));
  }
  return sent;
}

// Stamps of the recorded sync reports, keyed by the ABS_X value written on the same device
// before them. Each case records to a log of its own, so only its device writes ABS_X there.
std::map<uint32_t, int64_t> SyncStamps(const std::filesystem::path& log) {
  std::map<uint32_t, int64_t> out;
  FILE* f = std::fopen(log.c_str(), "r");
  if (f == nullptr) return out;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  std::map<int, int64_t> x_by_dev;
  for (const auto& c : testing::ParseUinputLog(text)) {
    if (c.call != "write") continue;
    for (const auto& e : c.events) {
      if (e.type == EV_ABS && e.code == ABS_X) x_by_dev[c.dev] = e.value;
      auto it = x_by_dev.find(c.dev);
      if (e.type == EV_SYN && e.code == SYN_REPORT && it != x_by_dev.end()) {
        out.emplace(static_cast<uint32_t>(it->second), e.sec * 1'000'000 + e.usec);
        x_by_dev.erase(it);
      }
    }
  }
  return out;
}

// Latencies into the benchmark's counters; an error when not one sample arrived.
void Report(benchmark::State& state, const std::vector<int64_t>& sent,
            const std::map<uint32_t, int64_t>& stamps) {
  std::vector<int64_t> lat;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (auto it = stamps.find(static_cast<uint32_t>(i)); it != stamps.end())
      lat.push_back(it->second - sent[i]);
  }
  state.counters["sent"] = static_cast<double>(sent.size());
  state.counters["matched"] = static_cast<double>(lat.size());
  if (lat.empty()) {
    state.SkipWithError("no sample reached the fake uinput");
    return;
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return static_cast<double>(
        lat[std::min(lat.size() - 1, static_cast<size_t>(p * static_cast<double>(lat.size())))]);
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p90_us"] = pct(0.90);
  state.counters["p99_us"] = pct(0.99);
  state.counters["p99.9_us"] = pct(0.999);
  state.counters["max_us"] = static_cast<double>(lat.back());
}

// The server with USB on, the stand-in daemon, and the device simulator through its tunnel,
// handshake done.
struct Rig {
  std::filesystem::path dir;
  std::unique_ptr<config::Manager> cfg;
  std::unique_ptr<input::Backend> backend;
  std::unique_ptr<testing::FakeUsbmuxd> mux;
  std::unique_ptr<server::Server> server;
  std::unique_ptr<device_sim::UsbDevice> usb;
  int floor_fd = -1;
  bench::FakeUinputConfigureFn configure = nullptr;

  Status Start() {
    configure = bench::FakeUinputConfigure();
    configure(nullptr, nullptr);
    dir = std::filesystem::temp_directory_path() / ("zorvik-pen-e2e-usb-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ZORVIK_TRY_ASSIGN(cfg, config::Load(config::LoadOptions{
                               dir / "server.json", [] { return std::optional<std::string>("bench"); }}));
    ZORVIK_TRY_ASSIGN(backend, input::uinput::New());
    floor_fd = OpenFloorDevice();
    if (floor_fd < 0) return Fail("the baseline device did not open");
    auto dev = device_sim::NewDevice();
    if (!dev) return std::unexpected(dev.error());
    config::Device rec;
    rec.device_id = dev->id;
    rec.name = "bench";
    rec.public_key = dev->PublicKeyText();
    ZORVIK_TRY(cfg->AddDevice(rec));

    mux = std::make_unique<testing::FakeUsbmuxd>((dir / "usbmuxd").string());
    ZORVIK_TRY(mux->Start());
    server::Options o;
    o.usb.paths = {(dir / "usbmuxd").string(), dir.string()};
    server = server::Server::New(*cfg, backend.get(), nullptr, nullptr, {}, o);
    ZORVIK_TRY(server->StartListening(0));
    if (!mux->WaitForSubscribers(1, 5s)) return Fail("the server did not subscribe to the daemon");
    mux->Attach(kDeviceNumber, "udid-bench");
    ZORVIK_TRY_ASSIGN(int fd, mux->TakeTunnel(5s));
    auto key = cfg->ServerKey();
    std::array<uint8_t, 32> pub;
    std::copy(key.begin() + 32, key.end(), pub.begin());
    usb = std::make_unique<device_sim::UsbDevice>(fd, *dev, pub);
    ZORVIK_TRY(usb->Handshake(5s));
    ZORVIK_TRY(usb->Receive(5s));  // SERVER_CAPS
    return {};
  }

  void Stop() {
    if (usb) usb->Close();
    if (server) {
      server->StopListening();
      (void)server->Close();
      server.reset();
    }
    if (mux) mux->Stop();
    if (backend) (void)backend->Close();
    if (floor_fd >= 0) ::close(floor_fd);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // The baseline device: one created device of the shim, written one event per frame.
  static int OpenFloorDevice() {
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
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void PenOverUsb(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    auto log_path = rig.dir / "pen-usb.log";
    rig.configure(log_path.c_str(), "");
    bool failed = false;
    auto sent = Pace([&](uint16_t x) {
      if (!rig.usb->Send(Pen(x))) failed = true;
    });
    std::this_thread::sleep_for(kDrain);
    rig.configure(nullptr, nullptr);
    if (failed) {
      state.SkipWithError("a send over the tunnel failed");
      break;
    }
    Report(state, sent, SyncStamps(log_path));
  }
}

// Reads exactly n bytes; false at the end of the stream.
bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void BareSocketpair(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      state.SkipWithError("socketpair failed");
      break;
    }
    auto log_path = rig.dir / "floor.log";
    rig.configure(log_path.c_str(), "");
    // Reads each frame (2-byte little-endian length, then the PEN message) and writes its x as
    // one stamped event; ends when the sender closes its end.
    std::jthread reader([fd = fds[1], out = rig.floor_fd] {
      // The session's reader asks for a short time slice; so does this one, so that the two
      // differ only in their road.
      (void)RequestTimeSlice(server::kSessionReaderSlice);
      std::array<uint8_t, 2> head;
      std::array<uint8_t, 32768> body;
      while (ReadFull(fd, head.data(), head.size())) {
        size_t len = head[0] | (static_cast<size_t>(head[1]) << 8);
        if (len < 4 || len > body.size() || !ReadFull(fd, body.data(), len)) return;
        input_event ev[2]{};
        int64_t now = WallMicros();
        for (auto& e : ev) {
          e.input_event_sec = now / 1'000'000;
          e.input_event_usec = now % 1'000'000;
        }
        ev[0].type = EV_ABS;
        ev[0].code = ABS_X;
        ev[0].value = body[2] | (body[3] << 8);  // after the opcode and the flags
        ev[1].type = EV_SYN;
        ev[1].code = SYN_REPORT;
        (void)!::write(out, &ev[0], sizeof ev[0]);  // the one 24-byte event measured
        (void)!::write(out, &ev[1], sizeof ev[1]);  // closes it for the matcher, after the stamp
      }
    });
    auto sent = Pace([&](uint16_t x) {
      auto msg = Pen(x);
      std::vector<uint8_t> frame{static_cast<uint8_t>(msg.size()), static_cast<uint8_t>(msg.size() >> 8)};
      frame.insert(frame.end(), msg.begin(), msg.end());
      (void)!::write(fds[0], frame.data(), frame.size());
    });
    std::this_thread::sleep_for(kDrain);
    ::shutdown(fds[0], SHUT_WR);
    reader.join();
    rig.configure(nullptr, nullptr);
    ::close(fds[0]);
    ::close(fds[1]);
    Report(state, sent, SyncStamps(log_path));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::EnsureFakeUinput(argv, "pen_e2e_usb_bench");
  log::SetLevel(log::Level::kWarn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (auto started = TheRig().Start(); !started) {
    std::fprintf(stderr, "pen_e2e_usb_bench: set-up failed: %s\n", started.error().Text().c_str());
    TheRig().Stop();
    return 1;
  }
  const std::string rate = "/" + std::to_string(kRate);
  benchmark::RegisterBenchmark(("PenOverUsb" + rate).c_str(), PenOverUsb)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("BareSocketpair" + rate).c_str(), BareSocketpair)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TheRig().Stop();
  return 0;
}
