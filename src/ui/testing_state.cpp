/*
 * Holds the gamepad tab's shared state. Device threads register controllers and post axis and
 * button values under one mutex, and the window takes copies through Snapshot. Controllers sit in
 * a map keyed by id, while order_ keeps ids by first registration for snapshots and for the
 * selection's fallback. Snapshots copy values but share the name lists by pointer.
 */
#include "src/ui/testing_state.h"

#include <algorithm>
#include <utility>

#include "src/ui/gamepad_art.h"

namespace zorvik::ui {

// A null list or an index past its end yields an empty view rather than failing.
std::string_view GamepadControllerSnapshot::AxisName(size_t i) const {
  return AxisNames && i < AxisNames->size() ? std::string_view((*AxisNames)[i]) : std::string_view();
}

std::string_view GamepadControllerSnapshot::ButtonName(size_t i) const {
  return ButtonNames && i < ButtonNames->size() ? std::string_view((*ButtonNames)[i]) : std::string_view();
}

const GamepadControllerSnapshot* GamepadSnapshot::SelectedController() const {
  for (const GamepadControllerSnapshot& c : Controllers) {
    if (c.DeviceID == SelectedID) return &c;
  }
  return nullptr;
}

bool IsVantrel(std::string_view name) { return LowerUnicode(name).find("vantrel") != std::string::npos; }

void GamepadTestState::RegisterController(const std::string& id, const std::string& name,
                                          GamepadNames axis_names, GamepadNames button_names) {
  MutexLock lock(mu_);
  if (auto it = controllers_.find(id); it != controllers_.end()) {
    it->second.name = name;
    return;
  }
  // Missing lists become empty ones, so the controller gets no axes or buttons and the size checks
  // drop every later event for it.
  if (!axis_names) axis_names = std::make_shared<const std::vector<std::string>>();
  if (!button_names) button_names = std::make_shared<const std::vector<std::string>>();
  // Values are sized from the name lists, so the event handlers can bound indices by the vectors
  // alone.
  Controller c{.name = name,
               .axes = std::vector<int16_t>(axis_names->size(), 0),
               .buttons = std::vector<bool>(button_names->size(), false),
               .axis_names = std::move(axis_names),
               .button_names = std::move(button_names)};
  controllers_.emplace(id, std::move(c));
  order_.push_back(id);
  // A later controller with the maker's name takes the selection even from an earlier one:
  // registering "pad" then "Vantrel Pro" selects the second.
  if (selected_.empty() || IsVantrel(name)) selected_ = id;
}

bool GamepadTestState::Knows(const std::string& id) const {
  MutexLock lock(mu_);
  return controllers_.contains(id);
}

bool GamepadTestState::RenameController(const std::string& id, const std::string& name) {
  MutexLock lock(mu_);
  auto it = controllers_.find(id);
  if (it == controllers_.end()) return false;
  it->second.name = name;
  return true;
}

void GamepadTestState::HandleAxisEvent(const std::string& id, uint8_t axis, int16_t value) {
  MutexLock lock(mu_);
  auto it = controllers_.find(id);
  // An index beyond the registered names is dropped; the vector is never grown.
  if (it == controllers_.end() || axis >= it->second.axes.size()) return;
  it->second.axes[axis] = value;
}

void GamepadTestState::HandleButtonEvent(const std::string& id, uint8_t button, bool pressed) {
  MutexLock lock(mu_);
  auto it = controllers_.find(id);
  if (it == controllers_.end() || button >= it->second.buttons.size()) return;
  it->second.buttons[button] = pressed;
}

void GamepadTestState::SelectController(const std::string& id) {
  MutexLock lock(mu_);
  if (controllers_.contains(id)) selected_ = id;
}

void GamepadTestState::RemoveController(const std::string& id) {
  MutexLock lock(mu_);
  controllers_.erase(id);
  if (auto it = std::find(order_.begin(), order_.end(), id); it != order_.end()) order_.erase(it);
  // Because the id has already left order_, front() is the next remaining controller; with none
  // left the selection becomes empty.
  if (selected_ == id) selected_ = order_.empty() ? std::string() : order_.front();
}

GamepadSnapshot GamepadTestState::Snapshot() const {
  MutexLock lock(mu_);
  GamepadSnapshot snap{.SelectedID = selected_};
  snap.Controllers.reserve(order_.size());
  for (const std::string& id : order_) {
    // at() finds the id because order_ and controllers_ gain and lose ids together under this
    // lock.
    const Controller& c = controllers_.at(id);
    snap.Controllers.push_back({.DeviceID = id,
                                .Name = c.name,
                                .Axes = c.axes,
                                .Buttons = c.buttons,
                                .AxisNames = c.axis_names,
                                .ButtonNames = c.button_names});
  }
  return snap;
}

// Numbered("Axis ", 3) gives "Axis 0", "Axis 1", "Axis 2"; a count of zero or less gives an empty
// list.
static std::vector<std::string> Numbered(const char* prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

std::vector<std::string> GenericAxisNames(int count) { return Numbered("Axis ", count); }
std::vector<std::string> GenericButtonNames(int count) { return Numbered("Button ", count); }

// Built once on the first call as a function-local static, so every caller gets the same shared
// list.
const GamepadNames& DeviceAxisNames() {
  static const GamepadNames names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{
      "Left Stick X", "Left Stick Y", "Right Stick X", "Right Stick Y", "D-Pad X", "D-Pad Y"});
  return names;
}

const GamepadNames& DeviceButtonNames() {
  // Button 2 is Y and 3 is X, as the device numbers them.
  static const GamepadNames names = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"A", "B", "Y", "X", "LB", "RB", "LT", "RT", "Select", "Start", "L3", "R3",
                               "D-Up", "D-Down", "D-Left", "D-Right", "Xbox"});
  return names;
}

}  // namespace zorvik::ui
