#include "src/ui/testing_state.h"

#include <algorithm>

namespace zorvik::ui {

void GamepadTestState::RegisterController(const std::string& id, const std::string& name,
                                          std::vector<std::string> axis_names,
                                          std::vector<std::string> button_names) {
  std::lock_guard lock(mu_);
  for (auto& c : controllers_) {
    if (c.id == id) {
      c.name = name;
      return;
    }
  }
  Controller c;
  c.id = id;
  c.name = name;
  c.axes.assign(axis_names.size(), 0);
  c.buttons.assign(button_names.size(), false);
  c.axis_names = std::move(axis_names);
  c.button_names = std::move(button_names);
  controllers_.push_back(std::move(c));
  if (selected_.empty()) selected_ = id;
}

void GamepadTestState::HandleAxisEvent(const std::string& id, uint8_t axis, int16_t value) {
  std::lock_guard lock(mu_);
  for (auto& c : controllers_) {
    if (c.id == id && axis < c.axes.size()) c.axes[axis] = value;
  }
}

void GamepadTestState::HandleButtonEvent(const std::string& id, uint8_t button, bool pressed) {
  std::lock_guard lock(mu_);
  for (auto& c : controllers_) {
    if (c.id == id && button < c.buttons.size()) c.buttons[button] = pressed;
  }
}

void GamepadTestState::RemoveController(const std::string& id) {
  std::lock_guard lock(mu_);
  std::erase_if(controllers_, [&](const Controller& c) { return c.id == id; });
  if (selected_ == id) selected_ = controllers_.empty() ? std::string() : controllers_.front().id;
}

std::vector<GamepadTestState::Controller> GamepadTestState::Controllers() const {
  std::lock_guard lock(mu_);
  return controllers_;
}

std::string GamepadTestState::Selected() const {
  std::lock_guard lock(mu_);
  return selected_;
}

static std::vector<std::string> Numbered(const char* prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

std::vector<std::string> GenericAxisNames(int count) { return Numbered("Axis ", count); }
std::vector<std::string> GenericButtonNames(int count) { return Numbered("Button ", count); }

const std::vector<std::string>& DeviceAxisNames() {
  static const std::vector<std::string> names{"Left Stick X",  "Left Stick Y", "Right Stick X",
                                              "Right Stick Y", "D-Pad X",      "D-Pad Y"};
  return names;
}

const std::vector<std::string>& DeviceButtonNames() {
  // Button 2 is Y and 3 is X, as the device numbers them.
  static const std::vector<std::string> names{"A",    "B",      "Y",      "X",       "LB",  "RB",
                                              "LT",   "RT",     "Select", "Start",   "L3",  "R3",
                                              "D-Up", "D-Down", "D-Left", "D-Right", "Xbox"};
  return names;
}

}  // namespace zorvik::ui
