// A decoded PEN sample through the server's pen rules to the input back-end's PenInput, beside
// that back-end's PenInput called directly in the same run. Two back-ends: one that only counts,
// and the real uinput back-end under the fake_uinput shim with recording off. The summary gives
// ns per sample, heap allocations per sample and the ratio to the direct call.
//
// The program re-runs itself with the shim preloaded when it was started without it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "bench/fake_uinput_shim.h"
#include "src/base/env.h"
#include "src/config/config.h"
#include "src/input/uinput/uinput.h"
#include "src/logging/log.h"
#include "src/server/core.h"
#include "src/server/pen.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// Every heap allocation of the process is counted.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zorvik;

class CountingBackend final : public input::Backend {
 public:
  Result<void> Close() override { return {}; }
  Result<void> DoubleClick(uint8_t) override { return {}; }
  Result<void> GamepadAxis(uint8_t, int16_t) override { return {}; }
  Result<void> GamepadButton(uint8_t, bool) override { return {}; }
  Result<void> HScroll(int16_t, input::ScrollStyle) override { return {}; }
  Result<void> KeyPress(uint16_t, bool) override { return {}; }
  Result<void> MouseButton(uint8_t, bool) override { return {}; }
  Result<void> MouseMoveAbsolute(uint16_t, uint16_t) override { return {}; }
  Result<void> MoveMouse(int16_t, int16_t) override { return {}; }
  Result<void> PenInput(uint8_t, uint16_t x, uint16_t, uint16_t, int16_t, int16_t, uint16_t) override {
    benchmark::DoNotOptimize(x);
    ++samples;
    return {};
  }
  Result<void> Scroll(int16_t, input::ScrollStyle) override { return {}; }
  Result<void> TypeText(std::string_view) override { return {}; }
  uint64_t samples = 0;
};

std::unique_ptr<config::Manager>& Config() {
  static std::unique_ptr<config::Manager> m;
  return m;
}
std::map<std::string, input::Backend*>& Backends() {
  static std::map<std::string, input::Backend*> b;
  return b;
}

void Report(benchmark::State& state, uint64_t allocs) {
  state.counters["allocs_per_sample"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

// The baseline: the back-end's own PenInput.
void Direct(benchmark::State& state, std::string name) {
  input::Backend& b = *Backends()[name];
  (void)b.PenInput(3, 100, 100, 1000, 0, 0, 0);
  uint16_t x = 0;
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto r = b.PenInput(3, x, static_cast<uint16_t>(x ^ 0x5555), 30000, 1200, -800, 9000);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    ++x;
  }
  Report(state, g_allocs.load() - before);
  (void)b.PenInput(0, 0, 0, 0, 0, 0, 0);
}

// What the server does with every PEN command before the back-end: the warp question, the
// re-entry mark, the point's resolution, the desktop-span check, then PenInput.
void PenPath(benchmark::State& state, std::string name) {
  input::Backend* b = Backends()[name];
  server::Core core(*Config(), b, {}, RealClock());
  server::Pen pen(core);
  protocol::PenCmd cmd;
  cmd.flags = 3;
  cmd.pressure = 30000;
  cmd.tilt_x = 1200;
  cmd.tilt_y = -800;
  cmd.rotation = 9000;
  pen.HandlePen("bench-device", cmd);  // the session exists from here on
  uint16_t x = 0;
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    cmd.x = x;
    cmd.y = static_cast<uint16_t>(x ^ 0x5555);
    pen.HandlePen("bench-device", cmd);
    ++x;
  }
  Report(state, g_allocs.load() - before);
  pen.ReleaseProximity("bench-device");
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      if (auto it = r.counters.find("allocs_per_sample"); it != r.counters.end()) {
        allocs_[r.benchmark_name()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::printf("\n%-28s %12s %12s %10s %14s\n", "case", "ns/sample", "direct ns", "ratio", "allocs/sample");
    for (const auto& [path, direct] : pairs) {
      auto a = times_.find(path);
      auto b = times_.find(direct);
      if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
      std::printf("%-28s %12.1f %12.1f %10.2f %14.3f\n", path.c_str(), a->second, b->second,
                  a->second / b->second, allocs_[path]);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> allocs_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::EnsureFakeUinput(argv, "pen_path_bench");
  bench::FakeUinputConfigure()(nullptr, nullptr);  // recording off
  log::SetLevel(log::Level::kInfo);  // the Debug records of the path are checked, not built
  char tmpl[] = "/tmp/zorvik-pen-path-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) return 1;
  auto cfg = config::Load(config::LoadOptions{std::filesystem::path(dir) / "server.json",
                                              [] { return std::optional<std::string>("bench"); }});
  if (!cfg) {
    std::fprintf(stderr, "pen_path_bench: %s\n", cfg.error().Text().c_str());
    return 1;
  }
  Config() = std::move(*cfg);
  CountingBackend counting;
  auto made = input::uinput::New();
  if (!made) {
    std::fprintf(stderr, "pen_path_bench: %s\n", made.error().Text().c_str());
    return 1;
  }
  Backends()["counting"] = &counting;
  Backends()["uinput"] = made->get();

  for (const char* name : {"counting", "uinput"}) {
    benchmark::RegisterBenchmark((std::string("Direct/") + name).c_str(), Direct, std::string(name))
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("PenPath/") + name).c_str(), PenPath, std::string(name))
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({{"PenPath/counting/real_time", "Direct/counting/real_time"},
                        {"PenPath/uinput/real_time", "Direct/uinput/real_time"}});
  benchmark::Shutdown();
  (void)(*made)->Close();
  Config().reset();
  std::filesystem::remove_all(dir);
  return 0;
}
