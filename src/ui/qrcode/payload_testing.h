// A pairing payload made the way the application makes one, from fixed seeds, for the tests that
// draw and read back QR codes: the same text on every run, and no real key in it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/base/base64.h"
#include "src/ui/qrcode/qrcode.h"

namespace zorvik::ui::qrcode {

inline constexpr std::string_view kTestServerName = "Anna's iPad <Pro> & Co";

// v, v+1, v+2, ... as the random source's bytes.
inline RandomSource CountingSource(uint8_t v) {
  return [v](std::span<uint8_t> out) -> Status {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(v + i);
    return {};
  };
}

inline std::string FixedPayload(uint8_t seed = 0x40) {
  auto id = GenerateDeviceID(CountingSource(0x10));
  auto kp = GenerateEd25519KeyPair(CountingSource(seed));
  auto server = GenerateEd25519KeyPair(CountingSource(0x90));
  std::vector<uint8_t> token(32, 0xA5);
  auto p = BuildPayloadV4("c2VydmVyLWlkLTE2Ynl0ZQ", kTestServerName, *id, kp->seed.view(), server->public_key,
                          "192.168.1.20:4444", std::vector{Base64UrlEncode(token)});
  return std::string(p->view());
}

}  // namespace zorvik::ui::qrcode
