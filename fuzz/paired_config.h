// A real configuration store in a scratch directory with one paired device whose identity is
// fixed, so that inputs saved by one fuzz run mean the same to the next: the subject of the
// key-exchange and USB-handshake checks. The device's side is played by the device simulator.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/scratch_dir.h"
#include "src/base/base64.h"
#include "src/config/config.h"
#include "src/crypto/crypto.h"
#include "testing/device_sim/kex_client.h"

namespace zorvik::fuzzcheck {

class PairedConfig {
 public:
  PairedConfig() {
    std::array<uint8_t, 16> id{};
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
    device_.id = Base64UrlEncode(id);
    for (size_t i = 0; i < device_.seed.size(); ++i) device_.seed[i] = static_cast<uint8_t>(i + 1);
    device_.public_key = Must(crypto::Ed25519PublicKey(device_.seed));
    manager_ = Must(config::Load(
        config::LoadOptions{dir_.path() / "server.json", [] { return std::optional<std::string>("fuzz"); }}));
    const auto key = manager_->ServerKey();
    std::copy(key.begin() + 32, key.end(), server_public_.begin());
    std::array<uint8_t, 32> token{};
    token.fill(0x5A);
    pairing_token_ = Base64UrlEncode(token);
    Must(manager_->AddDevice(
        config::Device{device_.id, "Fuzz Phone", device_.PublicKeyText(), "", {pairing_token_}}));
  }

  config::Manager& manager() { return *manager_; }
  const device_sim::PairedDevice& device() const { return device_; }
  const std::array<uint8_t, 32>& server_public() const { return server_public_; }
  // Puts the device's stored hello tokens back to the one it was paired with, when anything
  // changed them: a run that starts every input from the same store replays a saved input the
  // same way, and an input that leaves the store as it found it allocates no more than it frees,
  // which spares the leak scan libFuzzer runs after every input that does.
  void RestoreTokens() {
    if (StoredTokens() == std::vector<std::string>{pairing_token_}) return;
    Must(manager_->UpdateDevice(device_.id, [&](config::Device& d) { d.hello_tokens = {pairing_token_}; }));
  }
  // The device's hello tokens as stored now.
  std::vector<std::string> StoredTokens() const {
    auto d = manager_->GetDevice(device_.id);
    return d ? d->hello_tokens : std::vector<std::string>{};
  }

 private:
  template <class T>
  static T Must(Result<T> r) {
    if (!r) CheckFailed(__FILE__, __LINE__, "set-up", "fuzz: set-up failed: " + r.error().Text());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  ScratchDir dir_;
  device_sim::PairedDevice device_;
  std::unique_ptr<config::Manager> manager_;
  std::array<uint8_t, 32> server_public_{};
  std::string pairing_token_;
};

}  // namespace zorvik::fuzzcheck
