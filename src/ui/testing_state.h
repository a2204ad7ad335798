// The Input Testing window's tab states that the application keeps for the whole run and feeds
// from the device server's events and from the local game-controller monitor. Each guards itself
// and may be fed from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zorvik::ui {

enum class TestingTab : int { kMouse = 0, kKeys = 1, kGamepad = 2, kPencil = 3 };

// The Keys tab: which keys are down and the most recent key.
class KeysTestState {
 public:
  struct Key {
    uint16_t code = 0;
    bool pressed = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  void HandleKeyEvent(uint16_t code, bool pressed);
  std::vector<Key> Recent() const;  // oldest first, at most kRecent
  bool IsDown(uint16_t code) const;
  static constexpr size_t kRecent = 32;

 private:
  mutable std::mutex mu_;
  std::vector<Key> recent_;
  std::map<uint16_t, bool> down_;
};

// The Pencil tab: its samples come from the window's own input, so nothing feeds it from outside.
class PencilTestState {
 public:
  mutable std::mutex mu;
};

class GamepadTestState {
 public:
  struct Controller {
    std::string id;
    std::string name;
    std::vector<std::string> axis_names;
    std::vector<std::string> button_names;
    std::vector<int16_t> axes;
    std::vector<bool> buttons;
  };
  // A known id only takes the new name; a new id gets zeroed axes and buttons, joins the display
  // order and becomes the selection when none is selected.
  void RegisterController(const std::string& id, const std::string& name, std::vector<std::string> axis_names,
                          std::vector<std::string> button_names);
  // Ignored for an unknown id or index.
  void HandleAxisEvent(const std::string& id, uint8_t axis, int16_t value);
  void HandleButtonEvent(const std::string& id, uint8_t button, bool pressed);
  void RemoveController(const std::string& id);

  std::vector<Controller> Controllers() const;  // in display order
  std::string Selected() const;

 private:
  mutable std::mutex mu_;
  std::vector<Controller> controllers_;
  std::string selected_;
};

// "Axis 0" ... and "Button 0" ... for 0 to count - 1.
std::vector<std::string> GenericAxisNames(int count);
std::vector<std::string> GenericButtonNames(int count);

// The names the Gamepad tab gives a device's virtual controller, by index.
const std::vector<std::string>& DeviceAxisNames();
const std::vector<std::string>& DeviceButtonNames();

}  // namespace zorvik::ui
