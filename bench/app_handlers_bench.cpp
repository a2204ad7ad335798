// The application's OnPenInput and OnKeyEvent handlers, as the device server calls them for every
// event, beside an empty callback of the same shape in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "src/app/app.h"
#include "src/config/config.h"
#include "testing/ui_standin.h"

namespace {

using namespace zorvik;

// Each override does nothing and returns a success result, so the app's handlers run to their end
// and the timing holds only their own work.
class NullBackend final : public input::Backend {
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
  Result<void> PenInput(uint8_t, uint16_t, uint16_t, uint16_t, int16_t, int16_t, uint16_t) override {
    return {};
  }
  Result<void> Scroll(int16_t, input::ScrollStyle) override { return {}; }
  Result<void> TypeText(std::string_view) override { return {}; }
};

struct Fixture {
  std::unique_ptr<config::Manager> manager;
  std::unique_ptr<app::App> app;
  server::EventCallbacks app_callbacks;
  server::EventCallbacks empty;
  Fixture() {
    char tmpl[] = "/tmp/zorvik-bench-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    auto m = config::Load(
        config::LoadOptions{dir / "server.json", [] { return std::optional<std::string>("h"); }});
    // Static so that it outlives the constructor, since deps keeps only its address.
    static zorvik::testing::StandInUi ui;
    app::AppDeps deps;
    deps.ui = &ui;
    // Moved in before the App is built, because App receives a reference to *manager.
    manager = std::move(*m);
    app = std::make_unique<app::App>(*manager, std::make_unique<NullBackend>(), deps);
    app->CreateServer(nullptr);
    app_callbacks = app->Callbacks();
    // Empty callbacks of the same signatures and the same callback type as the app's, so app:0
    // times only the cost of calling through that type.
    empty.OnPenInput = [](uint8_t, uint16_t, uint16_t, uint16_t, int16_t, int16_t, uint16_t) {};
    empty.OnKeyEvent = [](uint16_t, bool) {};
  }
};

// Built on the first call, before any timed loop, and then shared by both benchmarks and both of
// their arguments.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_PenHandler(benchmark::State& state) {
  // Binds to the callback held in the static fixture, so nothing is copied; range 0 picks the
  // empty one and 1 the app's.
  auto& cb = state.range(0) ? F().app_callbacks.OnPenInput : F().empty.OnPenInput;
  uint16_t x = 0;
  // x grows by one each call and wraps from 65535 to 0, so successive samples differ in position.
  for (auto _ : state) cb(3, x++, 2000, 500, 10, -10, 0);
}
BENCHMARK(BM_PenHandler)->Arg(0)->Arg(1)->ArgNames({"app"});

void BM_KeyHandler(benchmark::State& state) {
  auto& cb = state.range(0) ? F().app_callbacks.OnKeyEvent : F().empty.OnKeyEvent;
  bool down = false;
  for (auto _ : state) {
    // down alternates, so the key is pressed and released in turn.
    cb(30, down);
    down = !down;
  }
}
BENCHMARK(BM_KeyHandler)->Arg(0)->Arg(1)->ArgNames({"app"});

}  // namespace

BENCHMARK_MAIN();
