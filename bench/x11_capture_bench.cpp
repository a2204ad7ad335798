// The X11 back-end's captures of a 1920x1080 Xvfb screen, each beside its floor measured in the
// same run: a whole capture beside a bare XShmGetImage plus a memcpy of the same bytes, and a
// capture with 10 % of the rows damaged beside a memcpy of those rows. The "x_floor" counters
// are the ratios (time of the capture / time of its floor), so they read alike on any machine.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "src/screen/backends.h"
#include "src/screen/screen.h"
#include "teglo/x11/errors.h"
#include "testing/wl_test_compositor/fixture.h"

// Xlib last: its macros rename what follows.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

using zorvik::screen::Backend;
using zorvik::screen::ChangeReportingCapturer;
using zorvik::screen::DamageReporter;
using zorvik::screen::PixelBuffer;
using zorvik::screen::Rect;
using zorvik::screen::RegionCapturerInto;

constexpr int kW = 1920, kH = 1080;
constexpr int kDamagedRows = kH / 10;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "x11_capture_bench: %s\n", what);
  std::exit(1);
}

// The server, the back-end, a bare MIT-SHM image on a connection of its own, and a client that
// draws the damage.
struct Rig {
  std::unique_ptr<zorvik::testing::XvfbServer> xvfb;
  std::unique_ptr<Backend> backend;
  teglo::x11::DisplayPtr bare;
  XShmSegmentInfo info{};
  XImage* img = nullptr;
  teglo::x11::DisplayPtr draw;
  GC gc = nullptr;
  std::vector<uint8_t> dst = std::vector<uint8_t>(size_t{kW} * kH * 4);

  Rig() {
    std::string why;
    xvfb = zorvik::testing::XvfbServer::Start({.width = kW, .height = kH, .depth = 24}, &why);
    if (!xvfb) Die(why.c_str());
    auto b = zorvik::screen::NewX11ForMonitor(xvfb->display(), 0);
    if (!b) Die(b.error().Text().c_str());
    backend = std::move(*b);

    bare = teglo::x11::OpenDisplay(xvfb->display());
    draw = teglo::x11::OpenDisplay(xvfb->display());
    if (!bare || !draw || !XShmQueryExtension(bare.get())) Die("no MIT-SHM connection");
    Display* d = bare.get();
    img = XShmCreateImage(d, DefaultVisual(d, 0), DefaultDepth(d, 0), ZPixmap, nullptr, &info, kW, kH);
    info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * kH, IPC_CREAT | 0600);
    info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = False;
    XShmAttach(d, &info);
    XSync(d, False);
    shmctl(info.shmid, IPC_RMID, nullptr);
    gc = XCreateGC(draw.get(), DefaultRootWindow(draw.get()), 0, nullptr);
  }
  ~Rig() {
    XShmDetach(bare.get(), &info);
    img->data = nullptr;
    XDestroyImage(img);
    shmdt(info.shmaddr);
    XFreeGC(draw.get(), gc);
    backend->Close();
  }

  void BareCapture() {
    XShmGetImage(bare.get(), DefaultRootWindow(bare.get()), img, 0, 0, AllPlanes);
    std::memcpy(dst.data(), img->data, static_cast<size_t>(img->bytes_per_line) * kH);
  }
  // Damages full-width rows [y, y + kDamagedRows) with a colour that differs each time.
  void Damage(int y, unsigned long colour) {
    XSetForeground(draw.get(), gc, colour);
    XFillRectangle(draw.get(), DefaultRootWindow(draw.get()), gc, 0, y, kW, kDamagedRows);
    XSync(draw.get(), False);
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

template <class F>
double SecondsPerPass(F&& pass, int passes) {
  pass();  // warm
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < passes; ++i) pass();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / passes;
}

void BM_WholeCapture(benchmark::State& state) {
  Rig& rig = TheRig();
  auto* into = dynamic_cast<RegionCapturerInto*>(rig.backend.get());
  // Two buffers in turn: the one passed never holds the previous image, so every capture
  // converts the whole screen (into reused memory), however idle the screen is.
  PixelBuffer bufs[2];
  int turn = 0;
  auto capture = [&] {
    PixelBuffer& buf = bufs[turn ^= 1];
    auto r = into->CaptureRegionInto(buf, {0, 0, kW, kH});
    if (!r) Die(r.error().Text().c_str());
    buf = std::move(r->pix);
  };
  for (auto _ : state) {
    capture();
    benchmark::DoNotOptimize(bufs[turn].data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kW * kH * 4);
  double ours = SecondsPerPass(capture, 30);
  double floor = SecondsPerPass([&] { rig.BareCapture(); }, 30);
  state.counters["x_floor"] = ours / floor;
}
BENCHMARK(BM_WholeCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareShmGetImageAndMemcpy(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    rig.BareCapture();
    benchmark::DoNotOptimize(rig.dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_BareShmGetImageAndMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each pass damages 10 % of the rows (drawn outside the timing) and captures the change into the
// previous frame's buffer, which takes only those rows.
void BM_TenPercentDamagedCapture(benchmark::State& state) {
  Rig& rig = TheRig();
  auto* changed = dynamic_cast<ChangeReportingCapturer*>(rig.backend.get());
  auto* damage = dynamic_cast<DamageReporter*>(rig.backend.get());
  const Rect whole{0, 0, kW, kH};
  PixelBuffer buf;
  unsigned long colour = 0x102030;
  int y = 0;
  auto capture = [&]() -> double {
    rig.Damage(y, colour);
    y = (y + kDamagedRows) % (kH - kDamagedRows);
    colour ^= 0x7f7f7f;
    auto start = std::chrono::steady_clock::now();
    auto r = changed->CaptureRegionIntoIfChanged(buf, whole);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r || !*r) Die("the damage was not seen");
    buf = std::move((*r)->pix);
    return secs;
  };
  for (int i = 0; i < 2; ++i) capture();  // the region is known from here on
  const auto d = damage->Damage();
  if (!d.known || d.rects.size() != 1 || d.rects[0].h != kDamagedRows) Die("unexpected damage");
  double total = 0;
  int64_t passes = 0;
  for (auto _ : state) {
    double secs = capture();
    state.SetIterationTime(secs);
    total += secs;
    ++passes;
  }
  std::vector<uint8_t> src(size_t{kW} * kH * 4, 0x5a), dst(src.size());
  const size_t bytes = size_t{kW} * 4 * kDamagedRows;
  double floor = SecondsPerPass(
      [&] {
        std::memcpy(dst.data() + bytes, src.data() + bytes, bytes);
        benchmark::DoNotOptimize(dst.data());
      },
      200);
  state.SetBytesProcessed(passes * static_cast<int64_t>(bytes));
  state.counters["x_floor"] = (total / static_cast<double>(passes)) / floor;
}
BENCHMARK(BM_TenPercentDamagedCapture)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
