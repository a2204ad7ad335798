// What the main window shows, rebuilt by the application for every frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/text.h"
#include "src/protocol/input_mode.h"

namespace zorvik::ui {

struct ConfigDevice {
  std::string device_id;
  std::string name;
  bool connected = false;
  Timestamp last_seen = Timestamp::Zero();  // zero: never seen
  uint32_t latency_us = 0;
  protocol::InputMode input_mode = protocol::InputMode::kTouchpad;
  bool via_usb = false;
  bool needs_repair = false;
};

// The update bar; hidden while how_to is empty.
struct UpdateBar {
  std::string how_to;
  bool can_install = false;
  bool installing = false;
};

struct ConfigData {
  std::string server_name;
  int port = 0;
  std::string version;
  std::vector<ConfigDevice> devices;
  bool server_running = false;
  bool can_reshare_screen = false;
  UpdateBar update;
};

// The version up to its first "-".
inline std::string_view Semver(std::string_view version) { return version.substr(0, version.find('-')); }

}  // namespace zorvik::ui
