// The Wayland key repeat's catch-up: a held key whose 1,000 repeats came due while the event loop
// was busy, produced by one repeat step over the repeat clock (each a press translated by the
// keyboard map and handed to a sink standing for the window). The floor, measured in the same
// run: 1,000 plain presses of the same key through the same keyboard map into the same sink.
#include <benchmark/benchmark.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/ratio_reporter.h"
#include "teglo/app/wayland/key_repeat.h"
#include "teglo/app/wayland/manual_repeat_timer.h"
#include "teglo/app/xkb/xkb.h"

namespace {

using namespace teglo;
using namespace teglo::app;
using std::chrono::milliseconds;

constexpr int kRepeats = 1000;
constexpr uint32_t kKeycodeA = 38;  // KEY_A + 8

// Counts what a window would get.
class Sink final : public wayland::KeySink {
 public:
  void DeliverKeys(std::vector<io::event::Event>& events) override { delivered += events.size(); }
  size_t delivered = 0;
};

// A keyboard map of the US layout, compiled from names.
std::unique_ptr<xkb::Context> UsKeyboard() {
  auto kb = xkb::Context::New("C");
  if (!kb) {
    std::fprintf(stderr, "%s\n", kb.error().Text().c_str());
    std::exit(1);
  }
  xkb_rule_names names{.rules = "evdev", .model = "pc105", .layout = "us", .variant = "", .options = ""};
  xkb_keymap* keymap = xkb_keymap_new_from_names((*kb)->Ctx(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap == nullptr) {
    std::fprintf(stderr, "the us keymap does not compile\n");
    std::exit(1);
  }
  (*kb)->SetKeymap(keymap, xkb_state_new(keymap));
  return std::move(*kb);
}

void BM_RepeatCatchUp(benchmark::State& state) {
  std::unique_ptr<xkb::Context> kb = UsKeyboard();
  auto clock = std::make_shared<wayland::ManualRepeatTimer::Clock>();
  wayland::KeyRepeat repeat(std::make_unique<wayland::ManualRepeatTimer>(clock));
  repeat.SetInfo(25, 600);
  Sink sink;
  for (auto _ : state) {
    repeat.Start(&sink, kKeycodeA, milliseconds(1000));
    // The delay, then 999 periods: 1,000 repeats due at once.
    clock->Fire(kRepeats);
    repeat.Advance();
    repeat.Repeat(*kb);
    repeat.Stop(milliseconds(0));
  }
  state.counters["events/iter"] = static_cast<double>(sink.delivered) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RepeatCatchUp);

void BM_PlainPresses(benchmark::State& state) {
  std::unique_ptr<xkb::Context> kb = UsKeyboard();
  Sink sink;
  for (auto _ : state) {
    for (int i = 0; i < kRepeats; ++i) {
      std::vector<io::event::Event> events = kb->DispatchKey(kKeycodeA, io::key::State::kPress);
      sink.DeliverKeys(events);
    }
  }
  state.counters["events/iter"] = static_cast<double>(sink.delivered) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlainPresses);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zorvik::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({{"BM_RepeatCatchUp", "BM_PlainPresses"}});
  benchmark::Shutdown();
  return 0;
}
