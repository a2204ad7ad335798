// Dispatching one PEN sample (decode, the device's session, an input back-end that does
// nothing) beside Parse of the same bytes. The ratio of the two is what the server adds to each
// pen sample on top of decoding it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "src/config/config.h"
#include "src/logging/log.h"
#include "src/protocol/command.h"
#include "src/server/server.h"

namespace {

using namespace zorvik;

// The same bytes as PenMessage in codec_bench.
const std::vector<uint8_t> kPen = {12,   0x03, 0x34, 0x12, 0xFF, 0x7F, 0x00,
                                   0x80, 0xD8, 0xDC, 0x94, 0x11, 0x9F, 0x8C};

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
  // DoNotOptimize keeps x live, so the sample's position reaches the back end however the call is
  // inlined.
  Result<void> PenInput(uint8_t, uint16_t x, uint16_t, uint16_t, int16_t, int16_t, uint16_t) override {
    benchmark::DoNotOptimize(x);
    return {};
  }
  Result<void> Scroll(int16_t, input::ScrollStyle) override { return {}; }
  Result<void> TypeText(std::string_view) override { return {}; }
};

class NullWriter final : public protocol::MessageWriter {
 public:
  // Reports the whole message as written with no error, so any reply costs only its building.
  protocol::WriteResult Write(std::span<const uint8_t> m) override { return {m.size(), std::nullopt}; }
};

void BM_ParsePen(benchmark::State& state) {
  for (auto _ : state) {
    auto cmd = protocol::Parse(kPen);
    benchmark::DoNotOptimize(cmd);
  }
}
BENCHMARK(BM_ParsePen);

void BM_DispatchPen(benchmark::State& state) {
  log::SetLevel(log::Level::kInfo);  // "recv PEN" is a Debug record: checked, not written
  char tmpl[] = "/tmp/zorvik-dispatch-bench-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    // Kept inside this block so that config, back end, writer and server are all destroyed before
    // the directory is removed below.
    auto cfg = config::Load(config::LoadOptions{std::filesystem::path(dir) / "server.json",
                                                [] { return std::optional<std::string>("bench"); }});
    if (!cfg) {
      state.SkipWithError(cfg.error().Text().c_str());
      return;
    }
    // Declared before the server, so the server is destroyed first while both still exist.
    NullBackend backend;
    NullWriter writer;
    auto server = server::Server::New(**cfg, &backend, nullptr, nullptr, {});
    // Each iteration runs the whole dispatch path for the same PEN bytes; BM_ParsePen gives the
    // decoding share of that cost.
    for (auto _ : state) server->Dispatch(writer, "bench-device", kPen);
  }
  // Removes the fresh directory, with the config file Load put there, once the server is gone.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DispatchPen);

}  // namespace

BENCHMARK_MAIN();
