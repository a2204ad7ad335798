// The hot path from a pen sample or a pointer move to /dev/uinput, under the fake_uinput shim
// with recording off. Each case runs beside a floor measured in the same run: the same number of
// pre-built 24-byte events written with raw write(2) to a descriptor of the same kind (a created
// device on the shim). The summary gives each case as a ratio to its floor and the overhead per
// event, which reads the same on any machine.
//
// The program re-runs itself with the shim preloaded when it was started without it.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/fake_uinput_shim.h"
#include "src/base/env.h"
#include "src/input/uinput/uinput.h"

namespace {

using namespace zorvik;

constexpr int kPenEvents = 8;    // seven axes and a SYN of an in-range touching sample
constexpr int kMoveEvents = 3;   // REL_X, REL_Y, SYN

std::unique_ptr<input::Backend>& TheBackend() {
  static std::unique_ptr<input::Backend> b;
  return b;
}

void PenInput(benchmark::State& state) {
  input::Backend& b = *TheBackend();
  (void)b.PenInput(3, 100, 100, 1000, 0, 0, 0);  // enter and touch once; then steady samples
  uint16_t x = 0;
  for (auto _ : state) {
    auto r = b.PenInput(3, x, static_cast<uint16_t>(x ^ 0x5555), 30000, 1200, -800, 9000);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    ++x;
  }
  (void)b.PenInput(0, 0, 0, 0, 0, 0, 0);
  state.SetItemsProcessed(state.iterations() * kPenEvents);
}

void MoveMouse(benchmark::State& state) {
  input::Backend& b = *TheBackend();
  for (auto _ : state) {
    auto r = b.MoveMouse(3, -2);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kMoveEvents);
}

// The floor: a created device of the shim, events prepared in advance, one write(2) per event.
void RawWrite(benchmark::State& state, int events) {
  int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("open /dev/uinput");
    return;
  }
  ::ioctl(fd, UI_SET_EVBIT, EV_ABS);
  ::ioctl(fd, UI_SET_ABSBIT, ABS_X);
  uinput_setup setup{};
  std::strcpy(setup.name, "floor");
  ::ioctl(fd, UI_DEV_SETUP, &setup);
  ::ioctl(fd, UI_DEV_CREATE);
  std::vector<input_event> prepared(static_cast<size_t>(events));
  for (auto& e : prepared) {
    e.type = EV_ABS;
    e.code = ABS_X;
    e.value = 7;
  }
  prepared.back().type = EV_SYN;
  prepared.back().code = SYN_REPORT;
  for (auto _ : state) {
    for (const auto& e : prepared) {
      if (::write(fd, &e, sizeof(e)) != static_cast<ssize_t>(sizeof(e))) state.SkipWithError("write");
    }
  }
  ::ioctl(fd, UI_DEV_DESTROY);
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * events);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios(const std::vector<std::tuple<std::string, std::string, int>>& pairs) const {
    std::printf("\n%-24s %-24s %8s %22s\n", "case", "floor", "ratio", "overhead per event ns");
    for (const auto& [op, floor, events] : pairs) {
      auto a = times_.find(op);
      auto b = times_.find(floor);
      if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
      std::printf("%-24s %-24s %8.2f %22.1f\n", op.c_str(), floor.c_str(), a->second / b->second,
                  (a->second - b->second) / events);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::EnsureFakeUinput(argv, "uinput_bench");
  bench::FakeUinputConfigure()(nullptr, nullptr);  // recording off
  auto made = input::uinput::New();
  if (!made) {
    std::fprintf(stderr, "uinput_bench: %s\n", made.error().Text().c_str());
    return 1;
  }
  TheBackend() = std::move(*made);

  benchmark::RegisterBenchmark("PenInput", PenInput)->UseRealTime();
  benchmark::RegisterBenchmark("RawWrite/8", RawWrite, kPenEvents)->UseRealTime();
  benchmark::RegisterBenchmark("MoveMouse", MoveMouse)->UseRealTime();
  benchmark::RegisterBenchmark("RawWrite/3", RawWrite, kMoveEvents)->UseRealTime();
  const std::vector<std::tuple<std::string, std::string, int>> pairs = {
      {"PenInput/real_time", "RawWrite/8/real_time", kPenEvents},
      {"MoveMouse/real_time", "RawWrite/3/real_time", kMoveEvents}};

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(pairs);
  benchmark::Shutdown();
  (void)TheBackend()->Close();
  return 0;
}
