// Key names of the Input Testing window's Keys tab. Keys reach the tab from the device (Linux
// evdev key codes, as the virtual keyboard injects them) and from the window itself (the toolkit's
// key names); two fixed tables bring both into one log: LinuxKeyName labels an evdev code for a
// key pill or a log line, and TegloToLinux gives the evdev code of the physical key behind a
// toolkit key name on a US layout.
//
//   if (auto label = ui::LinuxKeyName(code)) pill = *label; else pill = fmt::format("Key {}", code);
//   if (auto code = ui::TegloToLinux(ev.Name)) log.Add(*code, ev.State);
//
// Both tables are read-only; any thread may read them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zorvik::ui {

struct KeyLabel {
  uint16_t code;
  std::string_view label;
};

struct KeyNameCode {
  std::string_view name;
  uint16_t code;
};

// The label of an evdev key code; none for a code the tab does not name.
std::optional<std::string_view> LinuxKeyName(uint16_t code);
// The evdev code of the key that types a toolkit key name. Shifted symbols give their unshifted
// key and the left and right modifiers are not told apart (the left key's code); keys whose names
// are missing (the keypad's Enter among them) give none.
std::optional<uint16_t> TegloToLinux(std::string_view name);

// Every entry of each table, in code order and in table order respectively.
std::span<const KeyLabel> LinuxKeyLabels();
std::span<const KeyNameCode> TegloKeyCodes();

}  // namespace zorvik::ui
