// A device simulator for a device freshly paired in a real configuration: the record is added
// through the Manager, and the simulator trusts that configuration's server key.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/config/config.h"
#include "testing/device_sim/device_sim.h"

namespace zorvik::testing {

// Talks to the server on 127.0.0.1:`port` from the loopback address `source`; nullptr (with a
// test failure) when anything on the way fails.
inline std::unique_ptr<device_sim::DeviceSim> PairNewSim(config::Manager& cfg, uint16_t port,
                                                         const std::string& source,
                                                         const std::string& name = "sim") {
  auto dev = device_sim::NewDevice();
  EXPECT_TRUE(dev.has_value());
  if (!dev) return nullptr;
  config::Device rec;
  rec.device_id = dev->id;
  rec.name = name;
  rec.public_key = dev->PublicKeyText();
  EXPECT_TRUE(cfg.AddDevice(rec));
  auto server_key = config::DecodeDeviceKey(cfg.ServerPublicKey());
  EXPECT_TRUE(server_key.has_value());
  if (!server_key) return nullptr;
  auto sim = device_sim::DeviceSim::Create(*dev, *server_key, {"127.0.0.1", port, source});
  EXPECT_TRUE(sim.has_value()) << sim.error().Text();
  return sim ? std::move(*sim) : nullptr;
}

// PairNewSim from 127.0.0.1, then the key exchange, the handshake and the version exchange up to
// the server's capabilities; nullptr (with a test failure) when a step fails.
inline std::unique_ptr<device_sim::DeviceSim> ConnectNewSim(config::Manager& cfg, uint16_t port) {
  namespace wire = device_sim::wire;
  auto sim = PairNewSim(cfg, port, "127.0.0.1");
  if (!sim) return nullptr;
  EXPECT_TRUE(sim->KeyExchange());
  auto hs = sim->Handshake();
  EXPECT_TRUE(hs) << (hs ? "" : hs.error().Text());
  EXPECT_TRUE(sim->Send(wire::Version()));
  auto caps = sim->Receive(std::chrono::seconds(5));
  EXPECT_TRUE(caps && wire::ParseServerCaps(*caps));
  return sim;
}

// Waits until the device receives a message equal to `want`, skipping others; false after `limit`.
inline bool ReceiveMessage(device_sim::DeviceSim& sim, const std::vector<uint8_t>& want,
                           std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto m = sim.Receive(std::chrono::seconds(1));
    if (m && *m == want) return true;
  }
  return false;
}

}  // namespace zorvik::testing
