/*
 * Tells devices the server's state of gamepad support and runs driver installs on a background
 * thread, one at a time. GamepadCaps reduces the input back-end's report to the protocol values,
 * and any report other than ready or needs-driver becomes none. SendServerCaps greets one writer,
 * and Broadcast writes to each device the tracker lists. HandleInstallGamepad claims the running_
 * flag and joins the previous thread under task_mu_. It then starts a thread that installs,
 * broadcasts the new state and clears the flag last.
 */
#include "src/server/caps.h"

#include <string>

#include "src/logging/log.h"
#include "src/protocol/messages.h"

namespace zorvik::server {

Capabilities::~Capabilities() {
  // The lock keeps the join from racing HandleInstallGamepad while it replaces task_.
  MutexLock lock(task_mu_);
  if (task_.joinable()) task_.join();
}

uint8_t Capabilities::GamepadCaps() const {
  if (core_.input == nullptr) return protocol::kGamepadNone;
  auto support = static_cast<uint8_t>(input::GamepadSupportOf(core_.input));
  if (support == protocol::kGamepadReady || support == protocol::kGamepadNeedsDriver) return support;
  return protocol::kGamepadNone;
}

void Capabilities::SendServerCaps(protocol::MessageWriter& writer) const {
  auto msg = protocol::EncodeServerCaps(GamepadCaps(), kServerOs);
  if (auto r = writer.Write(msg); r.err) log::Debug("failed to send SERVER_CAPS", {{"error", *r.err}});
}

void Capabilities::Broadcast() const {
  auto msg = protocol::EncodeServerCaps(GamepadCaps(), kServerOs);
  for (const DeviceSnapshot& d : core_.tracker.Snapshot()) {
    auto writer = core_.tracker.GetWriter(d.device_id);
    if (!writer) continue;
    if (auto r = writer->Write(msg); r.err) {
      log::Debug("failed to send SERVER_CAPS", {{"device", d.device_id}, {"error", *r.err}});
    }
  }
}

void Capabilities::HandleInstallGamepad(std::string_view device_id) {
  bool expected = false;
  // Only one caller turns the flag from false to true; any request arriving while it is set
  // returns at once.
  if (!running_.compare_exchange_strong(expected, true)) {
    log::Info("gamepad driver install already in progress, ignoring request", {{"device", device_id}});
    return;
  }
  MutexLock lock(task_mu_);
  // The previous installation has cleared the flag, so its thread is at its very end.
  if (task_.joinable()) task_.join();
  task_ = std::jthread([this, id = std::string(device_id)] {
    if (auto r = input::InstallGamepad(core_.input); !r) {
      log::Error("gamepad driver install failed", {{"device", id}, {"error", r.error()}});
    } else {
      log::Info("gamepad driver installed at the user's request", {{"device", id}});
    }
    Broadcast();
    // The flag is cleared only after Broadcast, so the next request's join waits only for this
    // thread's return.
    running_.store(false);
  });
}

}  // namespace zorvik::server
