// The Input Testing window's tab states that the application keeps for the whole run and feeds
// from the device server's events and from the local game-controller monitor. Each guards itself
// and may be fed from any thread.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/base/clock.h"
#include "src/base/mutex.h"
#include "src/ui/pencil_tab.h"
#include "teglo/io/tag.h"
#include "teglo/layout/context.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

enum class TestingTab : int { kMouse = 0, kKeys = 1, kGamepad = 2, kPencil = 3 };

// A key pressed or released, as the Keys tab logs it.
struct KeyLogEntry {
  uint16_t Keycode = 0;  // evdev
  bool Pressed = false;  // false: a release
  friend bool operator==(const KeyLogEntry&, const KeyLogEntry&) = default;
};

// What the Keys tab draws in one frame: copies made under the state's lock.
struct KeysSnapshot {
  std::vector<uint16_t> Held;    // modifiers first, each group in press order
  std::vector<uint16_t> Recent;  // released within the recent window of their press, ordered like Held
  std::vector<KeyLogEntry> Log;  // newest first
  int64_t TotalEvents = 0;
  bool NeedsAnim = false;  // Recent is not empty: its pills fade out on time only with more frames
};

// The Keys tab: the keys held now and a log of presses and releases, fed by every device's key
// events (also while the window is closed) and by the window's own keyboard. A device may send
// any code at any rate, so every event costs O(log n) at most under the lock: held codes are a
// bit set beside their press order, and each code's latest press time is found through an index.
class KeysTestState {
 public:
  static constexpr size_t kLogCap = 100;
  // A key released this soon after its latest press still shows, faded, until the window ends.
  static constexpr std::chrono::milliseconds kRecentWindow{200};

  // clock is the wall clock of press times and of Snapshot.
  explicit KeysTestState(const Clock& clock = RealClock());
  KeysTestState(const KeysTestState&) = delete;
  KeysTestState& operator=(const KeysTestState&) = delete;

  // Records one event; any thread.
  void HandleKeyEvent(uint16_t code, bool pressed) ZORVIK_EXCLUDES(mu_);
  // The window's own key events of this frame, on the window's thread while the tab is shown.
  void Update(const teglo::layout::Context& gtx);
  // SnapshotAt the clock's wall time.
  KeysSnapshot Snapshot() const ZORVIK_EXCLUDES(mu_);
  KeysSnapshot SnapshotAt(WallTime now) const ZORVIK_EXCLUDES(mu_);

  // The tab's event target (keyboard focus and its area); window thread only.
  teglo::io::event::Tag Tag() const { return teglo::io::event::TagOf(&tag_); }

 private:
  struct KeyVisual {
    uint16_t code = 0;
    WallTime pressed_at{};
  };

  const Clock& clock_;
  mutable Mutex mu_;
  int64_t total_events_ ZORVIK_GUARDED_BY(mu_) = 0;
  uint64_t next_seq_ ZORVIK_GUARDED_BY(mu_) = 0;
  std::bitset<65536> held_set_ ZORVIK_GUARDED_BY(mu_);
  std::vector<uint64_t> held_seq_ ZORVIK_GUARDED_BY(mu_);       // by code: its place in held_
  std::map<uint64_t, uint16_t> held_ ZORVIK_GUARDED_BY(mu_);    // press order → code
  std::deque<KeyLogEntry> log_ ZORVIK_GUARDED_BY(mu_);          // newest first
  std::vector<KeyVisual> last_press_ ZORVIK_GUARDED_BY(mu_);    // first-press order
  std::vector<int32_t> last_press_index_ ZORVIK_GUARDED_BY(mu_);  // by code: into last_press_, -1 none
  const bool tag_ = false;
};

// The nine evdev modifier codes (Ctrl, Shift, Alt, Caps Lock and Meta, left and right).
bool IsModifierKey(uint16_t code);

// A registered name list, shared read-only between the state and every snapshot of it.
using GamepadNames = std::shared_ptr<const std::vector<std::string>>;

// One controller as one frame of the Gamepad tab sees it: the values are copies, the name lists
// the registered ones.
struct GamepadControllerSnapshot {
  std::string DeviceID{};
  std::string Name{};
  std::vector<int16_t> Axes{};
  std::vector<bool> Buttons{};
  GamepadNames AxisNames{};
  GamepadNames ButtonNames{};

  // The name of index i, or empty when the list has none.
  std::string_view AxisName(size_t i) const;
  std::string_view ButtonName(size_t i) const;
};

struct GamepadSnapshot {
  std::vector<GamepadControllerSnapshot> Controllers{};  // in registration order
  std::string SelectedID{};

  // The first controller whose id is SelectedID, or null.
  const GamepadControllerSnapshot* SelectedController() const;
};

// Every game controller the program knows: a paired device's virtual controller and the local
// joysticks. Fed from device reading threads and the controller monitor, read by the Input
// Testing window; the application keeps one for the whole run, so controllers, their last values,
// the selection and the open list survive closing the window.
class GamepadTestState {
 public:
  // A known id only takes the new name: its lists, values, place and the selection stay. A new id
  // gets zeroed axes and released buttons, one per name, joins the end of the order and becomes
  // the selection when nothing is selected or its name carries the maker's name.
  void RegisterController(const std::string& id, const std::string& name, GamepadNames axis_names,
                          GamepadNames button_names) ZORVIK_EXCLUDES(mu_);
  // Whether the id is registered.
  bool Knows(const std::string& id) const ZORVIK_EXCLUDES(mu_);
  // A known id takes the new name, as a repeated registration does; false, changing nothing, for
  // an unknown id.
  bool RenameController(const std::string& id, const std::string& name) ZORVIK_EXCLUDES(mu_);
  // Ignored for an unknown id or an index the controller has no name for.
  void HandleAxisEvent(const std::string& id, uint8_t axis, int16_t value) ZORVIK_EXCLUDES(mu_);
  void HandleButtonEvent(const std::string& id, uint8_t button, bool pressed) ZORVIK_EXCLUDES(mu_);
  // Selects a known controller; an unknown id changes nothing.
  void SelectController(const std::string& id) ZORVIK_EXCLUDES(mu_);
  // Forgets the controller; when it was selected, the first remaining one in order is.
  void RemoveController(const std::string& id) ZORVIK_EXCLUDES(mu_);
  GamepadSnapshot Snapshot() const ZORVIK_EXCLUDES(mu_);

  // The tab's own widgets: read and written by the window's thread alone, without the lock.
  bool DropdownOpen = false;
  teglo::widget::Clickable DropdownBtn;
  std::vector<std::unique_ptr<teglo::widget::Clickable>> ItemClicks;  // one per listed row

 private:
  struct Controller {
    std::string name{};
    std::vector<int16_t> axes{};
    std::vector<bool> buttons{};
    GamepadNames axis_names{};
    GamepadNames button_names{};
  };

  mutable Mutex mu_;
  std::unordered_map<std::string, Controller> controllers_ ZORVIK_GUARDED_BY(mu_);
  std::vector<std::string> order_ ZORVIK_GUARDED_BY(mu_);  // ids by first registration
  std::string selected_ ZORVIK_GUARDED_BY(mu_);            // empty: none
};

// Whether name, lower-cased by Unicode rules, holds the maker's name: such a controller takes the
// selection when it is registered.
bool IsVantrel(std::string_view name);

// "Axis 0" ... and "Button 0" ... for 0 to count - 1.
std::vector<std::string> GenericAxisNames(int count);
std::vector<std::string> GenericButtonNames(int count);

// The names of a device's virtual controller, by the index the device sends: one shared list
// each, never written.
const GamepadNames& DeviceAxisNames();
const GamepadNames& DeviceButtonNames();

}  // namespace zorvik::ui
