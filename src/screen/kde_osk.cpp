/*
 * Switches KWin's virtual keyboard off and later puts back the value it had before. One
 * process-wide state under a mutex holds that value. The read and the write of the "enabled"
 * property each open their own session-bus connection. SuppressVirtualKeyboard reads the property,
 * remembers it and writes false; RestoreVirtualKeyboard writes the remembered value back. The
 * suppressed flag is set only after a successful write and decides whether either call acts, and
 * the lock is held across the bus calls so a Suppress and a Restore never interleave.
 */
#include "src/screen/kde_osk.h"

#include <mutex>

#include "ostrand/conn.h"
#include "src/logging/log.h"
#include "src/screen/own_bus.h"

namespace zorvik::screen {
namespace {

constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kPath = "/VirtualKeyboard";
constexpr const char* kProperty = "org.kde.kwin.VirtualKeyboard.enabled";

struct VkbState {
  std::mutex mu;
  bool suppressed = false;     // the program switched the keyboard off and has not restored it
  bool prior_enabled = false;  // "enabled" as read just before switching it off
};

// A function-local static, so the state is built on first use and every caller in the process
// shares it.
VkbState& State() {
  static VkbState state;
  return state;
}

}  // namespace

Result<bool> KwinVirtualKeyboardEnabled() {
  OwnSessionBus bus = ZORVIK_TRY(OwnSessionBus::Connect());
  auto v = bus->Object(kKWin, ostrand::ObjectPath(kPath)).GetProperty(kProperty);
  if (!v) return Fail(Wrap("get enabled", v.error()));
  // If<bool> gives null for a value of another type, so a string such as "yes" becomes an error
  // that carries the value's printed form.
  const bool* enabled = v->Content().If<bool>();
  if (enabled == nullptr) return Fail("enabled property is not bool: " + v->String());
  return *enabled;
}

Status SetKwinVirtualKeyboardEnabled(bool enabled) {
  OwnSessionBus bus = ZORVIK_TRY(OwnSessionBus::Connect());
  auto st = bus->Object(kKWin, ostrand::ObjectPath(kPath)).SetProperty(kProperty, ostrand::Value(enabled));
  if (!st) return Fail(Wrap(enabled ? "set enabled=true" : "set enabled=false", st.error()));
  return {};
}

void SuppressVirtualKeyboard() {
  VkbState& s = State();
  std::lock_guard lock(s.mu);
  // A second Suppress must not read again: the keyboard is off by now, so it would record false
  // and Restore would then leave it off.
  if (s.suppressed) return;
  auto enabled = KwinVirtualKeyboardEnabled();
  if (!enabled) {
    log::Info("screen: cannot read virtual keyboard state, skipping suppression", {{"error", enabled.error()}});
    return;
  }
  // Stored before the write; if the write fails, suppressed stays false and this value is never
  // used.
  s.prior_enabled = *enabled;
  // false is written even when the keyboard is already off.
  if (auto st = SetKwinVirtualKeyboardEnabled(false); !st) {
    log::Info("screen: failed to suppress virtual keyboard", {{"error", st.error()}});
    return;
  }
  s.suppressed = true;
  log::Info("screen: native virtual keyboard suppressed");
}

void RestoreVirtualKeyboard() {
  VkbState& s = State();
  std::lock_guard lock(s.mu);
  if (!s.suppressed) return;
  // A failed restore is not tried again.
  s.suppressed = false;
  if (auto st = SetKwinVirtualKeyboardEnabled(s.prior_enabled); !st) {
    log::Warn("screen: failed to restore virtual keyboard", {{"error", st.error()}});
    return;
  }
  log::Info("screen: native virtual keyboard restored", {{"enabled", s.prior_enabled}});
}

void ResetVirtualKeyboardStateForTesting() {
  VkbState& s = State();
  std::lock_guard lock(s.mu);
  s.suppressed = false;
  s.prior_enabled = false;
}

}  // namespace zorvik::screen
