// Ink latency end to end: a device in pencil mode sends a PEN sample; the real zorvik-server
// (run under the fake /dev/uinput, over DTLS on loopback) injects it; the uinput bridge plays it
// on a private Xvfb through XTest; a small drawing application (testing/wl_test_compositor/
// x11_ink.cpp) paints a 4 × 4 dot under the pointer; the X11 capture sees the damage and the
// streamer sends the tiles. Latency of a sample = arrival of the first tile fragment after which
// the device's decoded level-0 canvas shows the dot at the sample's position − the moment the
// device sent the sample. Each sample goes to a new position, the next one 20 to 60 ms after
// the last arrived (so samples fall at every phase of the capture's ticks).
//
// Stages, as far as they show from outside the server (medians, milliseconds):
//   pen_write_ms     PEN sent → the server's write of the tablet report (the shim's stamp);
//   bridge_ms        that write → the drawing application reads the pointer's MotionNotify at
//                    the position: the bridge's own delay (XTest, the X server's event delivery),
//                    which a real kernel and X input driver replace;
//   x_damage_ms      MotionNotify read → an X client beside it reads the DamageNotify over the
//                    dot's pixels (the application's drawing and the X server's rendering);
//   capture_tile_ms  DamageNotify seen → the tile with the dot decoded at the device (capture
//                    scheduling, pyramid, encoding, pacing, DTLS, the device's decoding).
// screen_read_ms is, beside them, the median time of a bare MIT-SHM read of the whole screen into
// shared memory at the case's size (the least any capture that reads the whole screen pays, as the
// X11 capture does for every changed frame).
// floor_ms is the same run's bridge median plus one frame interval at the streamer's frame rate
// (60 a second unless the device asks otherwise): what the loop cannot beat with this bridge
// when the capture runs on the frame ticks.
//
// Cases: 1920x1080 and 3840x2160, quiet, and "beside a full-screen stream": a second device,
// connected first (so its streamer is served first on the capture task), watches the whole
// screen and asks for a full refresh whenever the server grants one (once a second).
//
// The server starts as a login session starts it, in the tray (a private session bus with the
// tests' stand-in tray watcher): no window of its own covers the drawing application, as on a
// desktop where the user draws. Five samples in a row whose ink never shows end the case with
// the last stage that saw the ink, rather than a run that waits out every sample.
//
// The process and every child (Xvfb, the drawing application, the server) keep to 4 cores
// (ZORVIK_INK_CPUS=n: n; 0: no pinning), in network and mount namespaces of their own: the server
// advertises and checks its firewall for real, and must reach nothing outside. ZORVIK_INK_SAMPLES
// sets the samples per case (default 200); ZORVIK_INK_DUMP prints every sample's stages.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/config/config.h"
#include "src/protocol/input_mode.h"
#include "testing/dbus_daemon.h"
#include "testing/device_sim/device_sim.h"
#include "testing/device_sim/screen_viewer.h"
#include "testing/device_sim/wire.h"
#include "testing/own_namespaces.h"
#include "testing/temp_dir.h"
#include "testing/tray_host_standin.h"
#include "testing/uinput_x_bridge.h"
#include "testing/wl_test_compositor/background_process.h"
#include "testing/wl_test_compositor/fixture.h"

// Xlib last: its macros rename what follows.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

namespace {

using namespace zorvik;
using namespace std::chrono_literals;
namespace wire = device_sim::wire;
using zorvik::testing::UinputXBridge;
namespace zt = zorvik::testing;

constexpr double kFrameRate = 60;  // the streamer's rate for a device that sends no settings
constexpr auto kSampleLimit = 2s;  // a dot not seen by then counts as missed
constexpr int kMissesInARow = 5;   // this many missed in a row: the ink does not reach the device

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// A case that cannot go on: thrown, so that its processes and threads are stopped on the way out.
struct CaseFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void Die(const std::string& what) { throw CaseFailed(what); }

// What the X side shows of each dot: when the drawing application read the pointer event that
// made it (its own stamps: while the tip is down it holds the pointer grabbed, so no other client
// sees the motion), and when an X client beside it read the root window's damage over it.
class XWatch {
 public:
  struct Dot {
    int x, y;
    int64_t at;
  };
  struct Damage {
    int x, y, w, h;
    int64_t at;
  };

  XWatch(const std::string& display, int stamps_fd) : stamps_fd_(stamps_fd) {
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ == nullptr) Die("watch: cannot open " + display);
    int ev = 0, err = 0;
    if (!XDamageQueryExtension(dpy_, &ev, &err)) Die("watch: no DAMAGE");
    damage_event_ = ev + XDamageNotify;
    damage_ = XDamageCreate(dpy_, DefaultRootWindow(dpy_), XDamageReportRawRectangles);
    XSync(dpy_, False);
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~XWatch() {
    thread_.request_stop();
    thread_.join();
    XDamageDestroy(dpy_, damage_);
    XCloseDisplay(dpy_);
  }

  // When the drawing application read the event of the first dot at (x, y) read at or after `since`.
  std::optional<int64_t> DotAt(int x, int y, int64_t since) const {
    std::lock_guard lock(mu_);
    for (const auto& d : dots_) {
      if (d.at >= since && d.x == x && d.y == y) return d.at;
    }
    return std::nullopt;
  }
  // The first damage read at or after `since` that covers pixel (x, y).
  std::optional<int64_t> DamageOver(int x, int y, int64_t since) const {
    std::lock_guard lock(mu_);
    for (const auto& d : damages_) {
      if (d.at >= since && x >= d.x && x < d.x + d.w && y >= d.y && y < d.y + d.h) return d.at;
    }
    return std::nullopt;
  }

 private:
  void Run(std::stop_token st) {
    std::string pending;
    while (!st.stop_requested()) {
      pollfd p[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {stamps_fd_, POLLIN, 0}};
      if (XPending(dpy_) == 0 && ::poll(p, 2, 50) <= 0) continue;
      const int64_t at = NowNs();
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type != damage_event_) continue;
        const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(e);
        std::lock_guard lock(mu_);
        damages_.push_back({d.area.x, d.area.y, d.area.width, d.area.height, at});
      }
      if ((p[1].revents & POLLIN) != 0) {
        char buf[4096];
        const ssize_t n = ::read(stamps_fd_, buf, sizeof buf);
        if (n > 0) pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
          int x = 0, y = 0;
          long long ns = 0;
          if (std::sscanf(pending.c_str(), "dot %d %d %lld", &x, &y, &ns) != 3) continue;
          std::lock_guard lock(mu_);
          dots_.push_back({x, y, ns});
        }
      }
    }
  }

  int stamps_fd_;
  Display* dpy_ = nullptr;
  int damage_event_ = 0;
  ::Damage damage_ = 0;
  mutable std::mutex mu_;
  std::vector<Dot> dots_;
  std::vector<Damage> damages_;
  std::jthread thread_;
};

// Medians of `n` bare XShmGetImage reads of the whole root window, in milliseconds.
double ScreenReadMs(const std::string& display, int n) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr || !XShmQueryExtension(d)) Die("screen read: no MIT-SHM on " + display);
  const int scr = DefaultScreen(d);
  XShmSegmentInfo info{};
  XImage* img = XShmCreateImage(d, DefaultVisual(d, scr), static_cast<unsigned>(DefaultDepth(d, scr)), ZPixmap,
                                nullptr, &info, static_cast<unsigned>(DisplayWidth(d, scr)),
                                static_cast<unsigned>(DisplayHeight(d, scr)));
  if (img == nullptr) Die("screen read: XShmCreateImage failed");
  info.shmid = ::shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * static_cast<size_t>(img->height),
                        IPC_CREAT | 0600);
  info.shmaddr = img->data = static_cast<char*>(::shmat(info.shmid, nullptr, 0));
  info.readOnly = False;
  XShmAttach(d, &info);
  XSync(d, False);
  ::shmctl(info.shmid, IPC_RMID, nullptr);
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    const int64_t start = NowNs();
    XShmGetImage(d, RootWindow(d, scr), img, 0, 0, AllPlanes);
    t.push_back(static_cast<double>(NowNs() - start) / 1e6);
  }
  XShmDetach(d, &info);
  XDestroyImage(img);
  ::shmdt(info.shmaddr);
  XCloseDisplay(d);
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// A connected device of the benchmark's configuration.
std::unique_ptr<device_sim::DeviceSim> Connect(const device_sim::PairedDevice& dev,
                                               const std::array<uint8_t, 32>& server_key, uint16_t port,
                                               const std::string& source) {
  auto sim = device_sim::DeviceSim::Create(dev, server_key, {"127.0.0.1", port, source});
  if (!sim) Die("device: " + sim.error().Text());
  (void)(*sim)->SetReceiveBuffer(16 << 20);
  // The server is still starting: the key exchange is asked again until it answers.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!(*sim)->KeyExchange(500ms)) {
    if (std::chrono::steady_clock::now() > end) Die("device: the server never answered the key exchange");
  }
  if (!(*sim)->Handshake()) Die("device: DTLS handshake failed");
  if (!(*sim)->Send(wire::Version()) || !(*sim)->Receive(5s)) Die("device: no answer to VERSION");
  if (!(*sim)->Send(wire::ModeSwitch(static_cast<uint8_t>(protocol::InputMode::kPencil)))) {
    Die("device: mode switch not sent");
  }
  return std::move(*sim);
}

// Why a sample's dot at (px, py), sent at `sent`, never showed at the device: the last stage
// that saw it.
std::string WhereTheInkStopped(const UinputXBridge& bridge, const XWatch& watch, int px, int py,
                               int64_t sent) {
  const std::string tail = std::to_string(kMissesInARow) +
                           " samples in a row never showed their ink at the device; the last, at " +
                           std::to_string(px) + "," + std::to_string(py) + ", ";
  bool written = false;
  for (const auto& r : bridge.Reports())
    written = written || (r.absolute && r.x == px && r.y == py && r.written_ns >= sent);
  if (!written) return tail + "never reached the fake device (no tablet report from the server)";
  const auto motion = watch.DotAt(px, py, sent);
  if (!motion) return tail + "was played on the X server but the drawing application never drew it";
  if (!watch.DamageOver(px, py, *motion)) {
    return tail + "was drawn but never reached the screen (is a window covering the drawing application?)";
  }
  return tail + "reached the screen but no tile showed it at the device within " +
         std::to_string(std::chrono::milliseconds(kSampleLimit).count()) + " ms";
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

struct Case {
  int w, h;
  bool beside_stream;
};

void MeasureCase(benchmark::State& state, Case c) {
  const std::string label =
      std::to_string(c.w) + "x" + std::to_string(c.h) + (c.beside_stream ? " beside a full-screen stream" : " quiet");
  const int samples = EnvInt("ZORVIK_INK_SAMPLES", 200);
  std::string why;
  auto x = zt::XvfbServer::Start({.width = c.w, .height = c.h, .depth = 24}, &why);
  if (!x) Die(why);
  auto ink = zt::X11InkClient::Start(x->display(), &why, /*stamps=*/true);
  if (!ink) Die(why);
  auto bridge = UinputXBridge::Start(x->display(), &why);
  if (!bridge) Die(why);
  XWatch watch(x->display(), ink->stamps_fd());

  zt::TempDir home;
  const auto dir = home.path() / ".config/zorvik";
  std::filesystem::create_directories(dir);
  auto cfg = config::Load(config::LoadOptions{dir / "server.json", [] { return std::optional<std::string>("bench"); }});
  if (!cfg) Die("config: " + cfg.error().Text());
  (void)(*cfg)->SetUpdateCheck(false);
  std::vector<device_sim::PairedDevice> devs;
  for (int i = 0; i < (c.beside_stream ? 2 : 1); ++i) {
    auto dev = device_sim::NewDevice();
    if (!dev) Die("device key");
    config::Device rec;
    rec.device_id = dev->id;
    rec.name = "bench" + std::to_string(i);
    rec.public_key = dev->PublicKeyText();
    if (!(*cfg)->AddDevice(rec)) Die("config: add device");
    devs.push_back(std::move(*dev));
  }
  const auto port = static_cast<uint16_t>((*cfg)->Get().port);
  const auto server_key = config::DecodeDeviceKey((*cfg)->ServerPublicKey());
  if (!server_key) Die("config: server key");

  // The session's bus and its tray, which the server's tray item registers with.
  zt::DbusDaemon bus(zt::DbusDaemon::Options{.tcp = false});
  if (!bus.Running()) Die("session bus: dbus-daemon did not start");
  zt::TrayHostStandin tray(bus);
  if (!tray.Running()) Die("session bus: the stand-in tray watcher did not start");

  zt::BackgroundProcess::Options po;
  po.argv = {ZORVIK_SERVER_BINARY, "-autostart"};
  po.env = {{"HOME", home.path().string()},
            {"DISPLAY", x->display()},
            {"LD_PRELOAD", ZORVIK_FAKE_UINPUT_PRELOAD},
            {"ZORVIK_FAKE_UINPUT_FORWARD", bridge->socket_path()},
            {"DBUS_SESSION_BUS_ADDRESS", bus.UnixAddress()},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home.path() / "no-system-bus").string()}};
  po.unset_env = {"XDG_CONFIG_HOME", "WAYLAND_DISPLAY", "ZORVIK_FAKE_UINPUT_LOG"};
  po.wait_first_line = false;
  po.discard_stderr = std::getenv("ZORVIK_INK_SERVER_LOG") == nullptr;
  std::string first;
  auto server = zt::BackgroundProcess::Start(po, &first, &why);
  if (!server) Die("server: " + why);
  // In the tray, the program opens no window at start.
  if (!tray.WaitForRegistrations(1, 20s))
    Die("server: its tray item never registered, so it may show its window");

  const int cols = (c.w + 127) / 128, rows = (c.h + 127) / 128;
  const auto whole = wire::Watch(0, 0, 0, 0, static_cast<uint16_t>(cols), static_cast<uint16_t>(rows), 1);

  // The second device first: its streamer subscribes first and is served first every frame.
  std::unique_ptr<device_sim::DeviceSim> other;
  std::jthread other_pump;
  std::atomic<size_t> other_tiles{0};
  if (c.beside_stream) {
    other = Connect(devs[1], *server_key, port, "127.0.0.2");
    other_pump = std::jthread([&, sim = other.get()](std::stop_token st) {
      device_sim::ScreenViewer view(*sim, whole);
      (void)view.Start();
      while (!st.stop_requested()) {
        // A device that keeps the whole screen coming: a full refresh whenever one is granted.
        (void)sim->Send(wire::TileNack({}));
        (void)view.PumpUntil([&] { return st.stop_requested(); }, 1050ms);
        other_tiles.store(view.decoded().size(), std::memory_order_relaxed);
      }
    });
  }

  auto sim = Connect(devs[0], *server_key, port, "127.0.0.1");
  int64_t last_rx = 0;
  device_sim::ScreenViewer::Link link{
      [&](std::span<const uint8_t> m) { return sim->Send(m); },
      [&](Duration limit) {
        auto m = sim->Receive(limit);
        if (m) last_rx = NowNs();
        return m;
      }};
  device_sim::ScreenViewer view(link, whole);
  if (!view.Start()) Die("watch not sent");
  auto dark = [&](int px, int py) {
    const auto& cv = view.decoder().CanvasAt(0);
    if (cv.width != c.w || cv.height != c.h) return false;
    const uint8_t* p = cv.bgra.data() + (static_cast<size_t>(py) * static_cast<size_t>(c.w) + px) * 4;
    return p[0] < 64 && p[1] < 64 && p[2] < 64;
  };
  // The whole screen first, then a quiet moment.
  std::set<std::pair<int, int>> seen;
  size_t taken = 0;
  const bool whole_came = view.PumpUntil(
      [&] {
        for (; taken < view.decoded().size(); ++taken) {
          const auto& d = view.decoded()[taken];
          if (d.tile.level == 0) seen.emplace(d.tile.x, d.tile.y);
        }
        return seen.size() == static_cast<size_t>(cols * rows);
      },
      30s);
  if (!whole_came) Die("the whole screen never arrived");
  (void)view.PumpUntil([] { return false; }, 500ms);

  // Positions on a grid 16 pixels apart, away from the warp's marks (corner and centre), shuffled.
  std::vector<std::pair<int, int>> spots;
  for (int py = 24; py < c.h - 24; py += 16) {
    for (int px = 24; px < c.w - 24; px += 16) {
      if (std::abs(px - c.w / 2) < 16 && std::abs(py - c.h / 2) < 16) continue;
      spots.emplace_back(px, py);
    }
  }
  std::mt19937 rng(12345);
  std::shuffle(spots.begin(), spots.end(), rng);
  std::uniform_int_distribution<int> gap_ms(20, 60);

  std::vector<double> total, pen_write, bridge_ms, x_damage, capture_tile;
  const bool dump = std::getenv("ZORVIK_INK_DUMP") != nullptr;
  int missed = 0, missed_in_a_row = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < samples && i < static_cast<int>(spots.size()); ++i) {
      const auto [px, py] = spots[static_cast<size_t>(i)];
      // The smallest pen value that lands on the pixel.
      const auto vx = static_cast<uint16_t>((int64_t{px} * 65535 + c.w - 2) / (c.w - 1));
      const auto vy = static_cast<uint16_t>((int64_t{py} * 65535 + c.h - 2) / (c.h - 1));
      if (UinputXBridge::ToScreen(vx, 0, 65535, c.w) != px || UinputXBridge::ToScreen(vy, 0, 65535, c.h) != py) {
        Die("pen value does not land on its pixel");
      }
      // A spot dark before its sample would count as drawn at once: something else shows there.
      if (dark(px, py) || dark(px - 2, py - 2) || dark(px + 1, py + 1)) {
        Die("the device's screen is dark at " + std::to_string(px) + "," + std::to_string(py) +
            " before its sample: something other than the drawing application shows there");
      }
      const int64_t sent = NowNs();
      if (!sim->Send(wire::PenSample({.flags = 3, .x = vx, .y = vy, .pressure = 20000}))) Die("PEN not sent");
      int64_t arrived = 0;
      if (view.PumpUntil([&] { return dark(px, py) && dark(px - 2, py - 2) && dark(px + 1, py + 1); }, kSampleLimit)) {
        arrived = last_rx;
      }
      if (arrived == 0) {
        ++missed;
        if (++missed_in_a_row == kMissesInARow) Die(WhereTheInkStopped(*bridge, watch, px, py, sent));
      } else {
        missed_in_a_row = 0;
        total.push_back(static_cast<double>(arrived - sent) / 1e6);
        int64_t written = 0;
        for (const auto& r : bridge->Reports()) {
          if (r.absolute && r.x == px && r.y == py && r.written_ns >= sent) {
            written = r.written_ns;
            break;
          }
        }
        const auto motion = watch.DotAt(px, py, sent);
        const auto damage = motion ? watch.DamageOver(px, py, *motion) : std::nullopt;
        if (written != 0) pen_write.push_back(static_cast<double>(written - sent) / 1e6);
        if (written != 0 && motion) bridge_ms.push_back(static_cast<double>(*motion - written) / 1e6);
        if (motion && damage) x_damage.push_back(static_cast<double>(*damage - *motion) / 1e6);
        if (damage) capture_tile.push_back(static_cast<double>(arrived - *damage) / 1e6);
        if (dump) {
          auto ms = [](std::optional<int64_t> a, std::optional<int64_t> b) {
            return a && b && *a != 0 && *b != 0 ? static_cast<double>(*b - *a) / 1e6 : NAN;
          };
          std::fprintf(stderr, "sample %4d at %4d,%4d: %7.2f ms = write %6.2f, bridge %6.2f, damage %6.2f, tile %6.2f\n",
                       i, px, py, total.back(), ms(sent, written), ms(written, motion), ms(motion, damage),
                       ms(damage, arrived));
        }
      }
      // The next sample after a pause of its own, taking whatever else comes meanwhile.
      (void)view.PumpUntil([] { return false; }, std::chrono::milliseconds(gap_ms(rng)));
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }

  const double screen_read_ms = ScreenReadMs(x->display(), 30);
  const double frame_ms = 1000.0 / kFrameRate;
  const double floor_ms = Percentile(bridge_ms, 0.5) + frame_ms;
  state.SetLabel(label);
  state.counters["p50_ms"] = Percentile(total, 0.50);
  state.counters["p95_ms"] = Percentile(total, 0.95);
  state.counters["p99_ms"] = Percentile(total, 0.99);
  state.counters["floor_ms"] = floor_ms;
  state.counters["samples"] = static_cast<double>(total.size());
  state.counters["missed"] = missed;
  state.counters["pen_write_ms"] = Percentile(pen_write, 0.5);
  state.counters["bridge_ms"] = Percentile(bridge_ms, 0.5);
  state.counters["x_damage_ms"] = Percentile(x_damage, 0.5);
  state.counters["capture_tile_ms"] = Percentile(capture_tile, 0.5);
  state.counters["screen_read_ms"] = screen_read_ms;
  std::printf("%-36s %8s %8s %8s   (ms; %zu samples, %d missed%s)\n", label.c_str(), "p50", "p95", "p99",
              total.size(), missed,
              c.beside_stream ? (", other device " + std::to_string(other_tiles.load()) + " tiles").c_str() : "");
  auto row = [](const char* name, const std::vector<double>& v) {
    std::printf("  %-34s %8.2f %8.2f %8.2f\n", name, Percentile(v, 0.5), Percentile(v, 0.95), Percentile(v, 0.99));
  };
  row("ink latency", total);
  row("pen -> fake device write", pen_write);
  row("bridge (write -> X client)", bridge_ms);
  row("X server -> damage seen", x_damage);
  row("damage seen -> tile decoded", capture_tile);
  std::printf("  %-34s %8.2f   (beside: a bare read of the whole screen)\n", "whole-screen XShmGetImage", screen_read_ms);
  std::printf("  %-34s %8.2f   (bridge p50 + %.2f ms frame interval)\n", "floor", floor_ms, frame_ms);
  std::fflush(stdout);

  if (other_pump.joinable()) {
    other_pump.request_stop();
    other_pump.join();
  }
}

void RunCase(benchmark::State& state, Case c) {
  try {
    MeasureCase(state, c);
  } catch (const CaseFailed& e) {
    state.SkipWithError(e.what());
  }
}

bool PinCores() {
  const int want = EnvInt("ZORVIK_INK_CPUS", 4);
  if (want <= 0) return true;
  cpu_set_t all;
  CPU_ZERO(&all);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return false;
  cpu_set_t mine;
  CPU_ZERO(&mine);
  int n = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && n < want; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    CPU_SET(cpu, &mine);
    ++n;
  }
  return ::sched_setaffinity(0, sizeof mine, &mine) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: namespaces and the core set belong to the threads and children to come.
  if (::geteuid() != 0) {
    // Without namespaces of its own the server would advertise on the machine's network.
    std::printf("ink_latency_bench: skipped, it needs root for namespaces of its own\n");
    return 0;
  }
  zt::OwnNamespaces({.mount = true, .tmpfs = {"/run", "/etc/ufw"}}).SetUp();
  if (!zt::OutsideMachineNetwork()) {
    std::fprintf(stderr, "ink_latency_bench: could not leave the machine's network (run as root)\n");
    return 1;
  }
  if (!PinCores()) {
    std::fprintf(stderr, "ink_latency_bench: cannot keep to the cores asked for\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  for (const Case c : {Case{1920, 1080, false}, Case{1920, 1080, true}, Case{3840, 2160, false},
                       Case{3840, 2160, true}}) {
    const std::string name = "ink_latency/" + std::to_string(c.w) + "x" + std::to_string(c.h) +
                             (c.beside_stream ? "/beside_stream" : "/quiet");
    benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State& st) { RunCase(st, c); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
