#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "src/input/backend.h"

namespace zorvik::input {
namespace {

constexpr auto kClickLead = std::chrono::milliseconds(5);

// Plays a chord through any back-end's ordinary operations. Each call takes the back-end's lock
// on its own, so other input may fall between the steps.
class GenericSink final : public ShortcutSink {
 public:
  GenericSink(Backend& b, Clock& clock) : b_(b), clock_(clock) {}

  Result<void> HoldKey(uint16_t code, bool pressed) override { return b_.KeyPress(code, pressed); }

  Result<void> Click(uint8_t button) override {
    clock_.SleepFor(kClickLead);
    ZORVIK_TRY(b_.MouseButton(button, true));
    return b_.MouseButton(button, false);
  }

 private:
  Backend& b_;
  Clock& clock_;
};

}  // namespace

Result<void> RunShortcut(ShortcutSink& sink, std::span<const ShortcutStep> steps) {
  std::vector<uint16_t> held;
  held.reserve(steps.size());
  Result<void> result;
  for (size_t i = 0; i < steps.size() && result; ++i) {
    const ShortcutStep& step = steps[i];
    switch (step.kind) {
      case kStepHoldKey:
        // Listed before the press, so a key whose press failed is released too.
        held.push_back(step.code);
        result = sink.HoldKey(step.code, true);
        break;
      case kStepClick:
        result = sink.Click(static_cast<uint8_t>(step.code & 0xff));
        break;
      default:
        result = Fail(fmt::format("shortcut step {}: unknown kind 0x{:02X}", i, step.kind));
        break;
    }
  }
  Result<void> release;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    auto r = sink.HoldKey(*it, false);
    if (!r && release) release = std::move(r);
  }
  if (!result) return result;
  return release;
}

Result<void> PlayShortcut(Backend& b, std::span<const ShortcutStep> steps, Clock& clock) {
  if (auto* runner = dynamic_cast<ShortcutRunner*>(&b)) return runner->Shortcut(steps);
  GenericSink sink(b, clock);
  return RunShortcut(sink, steps);
}

}  // namespace zorvik::input
