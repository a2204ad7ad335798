// The whole streaming path at 60 frames a second: the real frame source and one streamer over a
// capture back-end that changes 10 % of the level-0 tiles every frame (desktop-like or photo-like
// content), writing to a loopback UDP socket that a thread drains: 1920 × 1080 on 2 CPUs, and a
// 3840 × 2160 desktop on 4 CPUs with 10 % of it or all of it changing every frame.
//
// Reported: the frame rate reached, OnFrame p50/p99, the whole capture cycle's p50 and p99, the
// cycles longer than one frame time at the rate asked for (60 fps; 30 for a full change every
// frame), how long the tile nearest the pen took from the capture to the wire (p99; the pen
// draws all along), bytes per
// frame, and the raw work of the same frames measured in the same run (XXH64 of the damaged tiles,
// raw LZ4 or TurboJPEG of the tiles sent, memcpy of the halved bytes) as a share of the mean cycle
// (raw_share: 1 would mean the streaming path costs nothing beyond the raw calls). Under a
// budget-band round-trip time it also reports the largest frame against the 196608-byte budget.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/parallel/parallel_testing.h"
#include "src/protocol/message_writer.h"
#include "src/streamer/frame_source.h"
#include "src/streamer/tile_streamer.h"
#include "testing/test_images.h"

namespace {

using namespace zorvik;
using namespace zorvik::streamer;
using testimages::TestImage;
using Clock = std::chrono::steady_clock;

// A screen that changes a share of its level-0 tiles before every capture, taking each changed
// tile from one of two versions of the picture, and reports exactly those tiles as damage. A
// change of every tile shows the other picture whole.
class ChangingScreen : public screen::Backend,
                       public screen::RegionCapturerInto,
                       public screen::ChangeReportingCapturer,
                       public screen::DamageReporter {
 public:
  ChangingScreen(const TestImage& a, const TestImage& b, int percent)
      : a_(a),
        b_(b),
        cur_(a_),
        w_(a.width),
        h_(a.height),
        cols_((w_ + kTileSize - 1) / kTileSize),
        rows_((h_ + kTileSize - 1) / kTileSize),
        percent_(percent),
        flip_(static_cast<size_t>(cols_ * rows_), 0) {}

  Result<screen::Size> ScreenSize() override { return screen::Size{w_, h_}; }
  Result<screen::Image> CaptureRegion(const screen::Rect& r) override {
    screen::PixelBuffer none;
    return CaptureRegionInto(none, r);
  }
  Result<screen::Image> CaptureRegionInto(screen::PixelBuffer& buf, const screen::Rect&) override {
    const TestImage& shown = Change();
    screen::Image img;
    img.width = w_;
    img.height = h_;
    img.stride = w_ * 4;
    const size_t n = static_cast<size_t>(w_) * h_ * 4;
    img.pix = buf.capacity() >= n ? std::move(buf) : screen::PixelBuffer(n);
    img.pix.Resize(n);
    std::memcpy(img.pix.data(), shown.bytes.data(), n);
    return img;
  }
  Result<std::optional<screen::Image>> CaptureRegionIntoIfChanged(screen::PixelBuffer& buf,
                                                                  const screen::Rect& r) override {
    ZORVIK_TRY_ASSIGN(screen::Image img, CaptureRegionInto(buf, r));
    return std::optional<screen::Image>(std::move(img));
  }
  screen::DamageReport Damage() override {
    std::lock_guard lock(mu_);
    return damage_;
  }
  // The tiles changed for each capture so far.
  std::vector<std::vector<int>> Changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }

 private:
  // The picture to capture, changed.
  const TestImage& Change() {
    std::lock_guard lock(mu_);
    damage_ = {{}, true};
    std::vector<int> tiles;
    if (percent_ >= 100) {
      whole_b_ = !whole_b_;
      for (int t = 0; t < cols_ * rows_; ++t) tiles.push_back(t);
      damage_.rects.push_back({0, 0, w_, h_});
      changes_.push_back(std::move(tiles));
      return whole_b_ ? b_ : a_;
    }
    const int n = cols_ * rows_ * percent_ / 100;
    while (static_cast<int>(tiles.size()) < n) {
      const int t = static_cast<int>(rng_() % static_cast<uint32_t>(cols_ * rows_));
      if (std::ranges::find(tiles, t) != tiles.end()) continue;
      tiles.push_back(t);
      const int tx = t % cols_, ty = t / cols_;
      const TestImage& from = (flip_[t] ^= 1) ? b_ : a_;
      const int x0 = tx * kTileSize, y0 = ty * kTileSize;
      const int w = std::min(kTileSize, w_ - x0), h = std::min(kTileSize, h_ - y0);
      for (int y = y0; y < y0 + h; ++y) std::memcpy(cur_.Px(x0, y), from.Px(x0, y), static_cast<size_t>(w) * 4);
      damage_.rects.push_back({x0, y0, w, h});
    }
    changes_.push_back(std::move(tiles));
    return cur_;
  }

  const TestImage& a_;
  const TestImage& b_;
  TestImage cur_;
  const int w_, h_, cols_, rows_, percent_;
  bool whole_b_ = false;
  std::mutex mu_;
  std::mt19937 rng_{42};
  std::vector<uint8_t> flip_;
  screen::DamageReport damage_;
  std::vector<std::vector<int>> changes_;
};

// Sends each message as one datagram to a loopback socket that a thread drains.
class UdpWriter : public protocol::MessageWriter {
 public:
  UdpWriter() {
    rx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 8 << 20;
    setsockopt(rx_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(rx_, reinterpret_cast<sockaddr*>(&a), &len);
    connect(tx_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    drain_ = std::jthread([this](std::stop_token st) {
      std::vector<uint8_t> buf(70000);
      while (!st.stop_requested()) {
        if (recv(rx_, buf.data(), buf.size(), 0) <= 0) return;
      }
    });
  }
  ~UdpWriter() override {
    drain_.request_stop();
    shutdown(rx_, SHUT_RDWR);
    drain_.join();
    close(rx_);
    close(tx_);
  }
  protocol::WriteResult Write(std::span<const uint8_t> m) override {
    if (!first_write) first_write = Clock::now();
    const ssize_t n = send(tx_, m.data(), m.size(), 0);
    bytes.fetch_add(m.size(), std::memory_order_relaxed);
    if (n < 0) return {0, Error("send failed")};
    return {static_cast<size_t>(n), std::nullopt};
  }
  std::atomic<size_t> bytes = 0;
  std::optional<Clock::time_point> first_write;  // of the frame being written (the capture thread's)

 private:
  int rx_ = -1, tx_ = -1;
  std::jthread drain_;
};

// Forwards to the streamer and times OnFrame, the whole cycle from the admission question (before
// the capture) to the end of OnFrame, and the bytes each frame wrote.
class Timed : public Subscriber {
 public:
  Timed(std::shared_ptr<TileStreamer> s, UdpWriter& w) : s_(std::move(s)), w_(w) {}
  bool Admit() override {
    admitted_at_ = Clock::now();
    return s_->Admit();
  }
  uint8_t MaxFps() override { return s_->MaxFps(); }
  bool WantsFrame() override { return s_->WantsFrame(); }
  int WatchDepth() override { return s_->WatchDepth(); }
  Status OnFrame(const std::shared_ptr<const Frame>& f) override {
    const size_t before = w_.bytes.load();
    w_.first_write.reset();
    const auto t0 = Clock::now();
    Status st = s_->OnFrame(f);
    const auto t1 = Clock::now();
    seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
    cycles.push_back(std::chrono::duration<double>(t1 - admitted_at_).count());
    // Tiles go nearest the pen first: the frame's first write is the tile at the pen.
    if (w_.first_write)
      first_tile.push_back(std::chrono::duration<double>(*w_.first_write - admitted_at_).count());
    frame_bytes.push_back(w_.bytes.load() - before);
    return st;
  }
  std::vector<double> seconds;
  std::vector<double> cycles;
  std::vector<double> first_tile;
  std::vector<size_t> frame_bytes;

 private:
  Clock::time_point admitted_at_;
  std::shared_ptr<TileStreamer> s_;
  UdpWriter& w_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The raw work of the frames: per frame, XXH64 of its damaged tiles, LZ4 (or TurboJPEG when LZ4
// does not fit 16384 bytes) of the same tiles, and a memcpy of the bytes halving makes for them
// (a quarter of each tile per level above). Seconds per frame.
double RawSecondsPerFrame(const TestImage& a, const TestImage& b, const std::vector<std::vector<int>>& changes) {
  const int width = a.width, height = a.height, cols = (width + kTileSize - 1) / kTileSize;
  std::vector<uint8_t> packed(static_cast<size_t>(kTileSize) * kTileSize * 4), lz(16384), half(packed.size());
  std::vector<uint64_t> state((static_cast<size_t>(LZ4_sizeofState()) + 7) / 8);
  tjhandle tj = tjInitCompress();
  std::vector<uint8_t> jpg(tjBufSize(kTileSize, kTileSize, TJSAMP_420));
  const size_t frames = std::min<size_t>(changes.size(), 60);
  const auto t0 = Clock::now();
  for (size_t f = 0; f < frames; ++f) {
    for (int t : changes[f]) {
      const TestImage& img = (f % 2) ? b : a;
      const int x0 = (t % cols) * kTileSize, y0 = (t / cols) * kTileSize;
      const int w = std::min(kTileSize, width - x0), h = std::min(kTileSize, height - y0);
      for (int y = 0; y < h; ++y) std::memcpy(&packed[static_cast<size_t>(y) * w * 4], img.Px(x0, y0 + y), w * 4);
      const size_t n = static_cast<size_t>(w) * h * 4;
      benchmark::DoNotOptimize(XXH64(packed.data(), n, 0));
      const int c = LZ4_compress_fast_extState(state.data(), reinterpret_cast<const char*>(packed.data()),
                                               reinterpret_cast<char*>(lz.data()), static_cast<int>(n), 16384, 1);
      if (c == 0) {
        unsigned char* out = jpg.data();
        unsigned long size = jpg.size();  // NOLINT(runtime/int)
        tjCompress2(tj, packed.data(), w, w * 4, h, TJPF_BGRX, &out, &size, TJSAMP_420, 60, TJFLAG_NOREALLOC);
      }
      std::memcpy(half.data(), packed.data(), n / 3);  // levels above: 1/4 + 1/16 + … of the tile
      benchmark::ClobberMemory();
    }
  }
  tjDestroy(tj);
  return std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(frames);
}

struct Screen {
  int w, h, cpus;
};
constexpr Screen kScreens[] = {{1920, 1080, 2}, {3840, 2160, 4}};

// Arguments: content (0 desktop, 1 photo), round-trip time in the budget band (0, 1), screen
// (0 1080p on 2 CPUs, 1 2160p on 4), percent of the tiles changed per frame.
void BM_Streaming(benchmark::State& state) {
  const bool photo = state.range(0) == 1;
  const bool budget_band = state.range(1) == 1;
  const Screen scr = kScreens[state.range(2)];
  const int percent = static_cast<int>(state.range(3));
  const int cols = (scr.w + kTileSize - 1) / kTileSize, rows = (scr.h + kTileSize - 1) / kTileSize;
  // A full change every frame is asked to hold 30 frames a second, anything else 60.
  const double frame_time = percent >= 100 ? 1.0 / 30 : 1.0 / 60;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (int c = 0; c < scr.cpus; ++c) CPU_SET(c, &cpus);
  cpu_set_t before;
  sched_getaffinity(0, sizeof before, &before);
  sched_setaffinity(0, sizeof cpus, &cpus);  // threads made from here on inherit it
  parallel::SetProcessorsForTesting(scr.cpus);
  TestImage a = photo ? testimages::Photo(scr.w, scr.h, 1) : testimages::Desktop(scr.w, scr.h, 1);
  TestImage b = photo ? testimages::Photo(scr.w, scr.h, 2) : testimages::Desktop(scr.w, scr.h, 2);
  double fps = 0, p50 = 0, p99 = 0, cycle_p50 = 0, cycle_p99 = 0, first_p99 = 0, raw = 0, mean_frame = 0,
         max_bytes = 0, mean_bytes = 0;
  size_t over = 0, late = 0;
  for (auto _ : state) {
    ChangingScreen screen(a, b, percent);
    // Lives on this stack for the whole run: the source's hold owns nothing.
    std::shared_ptr<zorvik::screen::Backend> held(std::shared_ptr<void>(), &screen);
    auto source = std::make_shared<ScreenFrameSource>(held, RealClock());
    auto s = std::make_shared<TileStreamer>(nullptr, StreamerOptions{});
    UdpWriter w;
    auto timed = std::make_shared<Timed>(s, w);
    (void)s->Start(std::shared_ptr<protocol::MessageWriter>(std::shared_ptr<void>(), &w), 75, 60, false);
    s->Watch(0, 0, 0, 0, static_cast<uint16_t>(cols), static_cast<uint16_t>(rows));
    if (budget_band) s->ObserveRtt(150000);
    source->Subscribe(timed);
    const auto t0 = Clock::now();
    source->Start();
    // The pen needs the grid the first frame sets; from then on it keeps drawing near one spot,
    // so the tiles around it go first, as a frame of their own.
    while (!s->CurrentScreenConfig()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; Clock::now() - t0 < std::chrono::seconds(3); ++i) {
      s->PenAt(static_cast<uint16_t>(40000 + 64 * (i % 32)), 30000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    source->Stop();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    // The first frame sends the whole screen; the steady state starts after it.
    std::vector<double> secs(timed->seconds.begin() + 1, timed->seconds.end());
    fps = static_cast<double>(timed->seconds.size()) / elapsed;
    p50 = Percentile(secs, 0.5);
    p99 = Percentile(secs, 0.99);
    std::vector<double> cycles(timed->cycles.begin() + 1, timed->cycles.end());
    cycle_p50 = Percentile(cycles, 0.5);
    cycle_p99 = Percentile(cycles, 0.99);
    late = static_cast<size_t>(std::ranges::count_if(cycles, [&](double c) { return c > frame_time; }));
    if (timed->first_tile.size() > 1) {
      first_p99 =
          Percentile(std::vector<double>(timed->first_tile.begin() + 1, timed->first_tile.end()), 0.99);
    }
    double sum = 0;
    for (double x : cycles) sum += x;
    mean_frame = cycles.empty() ? 0 : sum / static_cast<double>(cycles.size());
    size_t bytes_sum = 0;
    for (size_t i = 1; i < timed->frame_bytes.size(); ++i) {
      const size_t fb = timed->frame_bytes[i];
      bytes_sum += fb;
      max_bytes = std::max(max_bytes, static_cast<double>(fb));
      if (fb > 196608) ++over;
    }
    mean_bytes = timed->frame_bytes.size() > 1 ? static_cast<double>(bytes_sum) / static_cast<double>(timed->frame_bytes.size() - 1) : 0;
    auto changes = screen.Changes();
    if (changes.size() > 1) changes.erase(changes.begin());
    raw = RawSecondsPerFrame(a, b, changes);
    source->Unsubscribe(timed.get());
  }
  parallel::SetProcessorsForTesting(0);
  sched_setaffinity(0, sizeof before, &before);
  state.counters["fps"] = fps;
  state.counters["onframe_p50_ms"] = p50 * 1e3;
  state.counters["onframe_p99_ms"] = p99 * 1e3;
  state.counters["cycle_p50_ms"] = cycle_p50 * 1e3;
  state.counters["cycle_p99_ms"] = cycle_p99 * 1e3;
  state.counters["cycles_over_frame_time"] = static_cast<double>(late);
  state.counters["pen_tile_p99_ms"] = first_p99 * 1e3;
  state.counters["raw_ms_frame"] = raw * 1e3;
  state.counters["raw_share"] = mean_frame > 0 ? raw / mean_frame : 0;
  state.counters["bytes_frame"] = mean_bytes;
  state.counters["max_bytes_frame"] = max_bytes;
  if (budget_band) {
    state.counters["budget"] = 196608;
    state.counters["frames_over_budget"] = static_cast<double>(over);
  }
  state.SetLabel(std::string(photo ? "photo" : "desktop") + (budget_band ? ", rtt 150 ms" : "") +
                 (scr.w > 1920 ? ", 3840x2160 on 4 CPUs" : "") + (percent >= 100 ? ", all changed" : ""));
}
BENCHMARK(BM_Streaming)
    ->ArgsProduct({{0, 1}, {0, 1}, {0}, {10}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Streaming)
    ->Args({0, 0, 1, 10})
    ->Args({0, 0, 1, 100})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
