// Server capabilities: SERVER_CAPS tells each device, right after it connects, the operating
// system and the state of gamepad support; INSTALL_GAMEPAD installs gamepad support in the
// background, one installation at a time, and then sends fresh capabilities to every device.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <thread>

#include "src/base/mutex.h"
#include "src/protocol/message_writer.h"
#include "src/server/core.h"

namespace zorvik::server {

inline constexpr std::string_view kServerOs = "linux";

class Capabilities {
 public:
  explicit Capabilities(Core& core) : core_(core) {}
  ~Capabilities();  // waits for an installation still running
  Capabilities(const Capabilities&) = delete;
  Capabilities& operator=(const Capabilities&) = delete;

  // 0 without a back-end; the back-end's report where it is 1 or 2 (else 0); 1 without a report.
  uint8_t GamepadCaps() const;
  void SendServerCaps(protocol::MessageWriter& writer) const;
  // Encodes SERVER_CAPS once and writes it to every connected device; a failing writer does not
  // keep the others from receiving it.
  void Broadcast() const;
  // Starts the installation unless one is running; never waits for it.
  void HandleInstallGamepad(std::string_view device_id);
  bool Installing() const { return running_.load(); }

 private:
  Core& core_;
  std::atomic<bool> running_{false};
  Mutex task_mu_;
  std::jthread task_ ZORVIK_GUARDED_BY(task_mu_);
};

}  // namespace zorvik::server
