// The device's reading of a pairing QR code: the version-4 JSON payload read the way the Zorvik
// app reads it, written from the payload's key table alone with a JSON parser of its own, so that
// it shares nothing with the server's writer:
//
//   ZORVIK_TRY_ASSIGN(auto paired, device_sim::ReadPairingPayload(text_from_the_qr_code));
//   auto sim = device_sim::DeviceSim::Create(paired.device, paired.server_public_key, endpoint);
//   client.HelloWithToken(paired.tokens[0]) ...
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "testing/device_sim/kex_client.h"

namespace zorvik::device_sim {

struct PairingPayload {
  std::string server_id;                        // "sid"
  std::string server_name;                      // "n"
  PairedDevice device;                          // "did", the seed of "pk" and its public key
  std::array<uint8_t, 32> server_public_key{};  // "spk"
  std::string address;                          // "ip": "host:port"
  std::vector<std::array<uint8_t, 32>> tokens;  // "tk", empty when the key is absent
};

// Fails on anything the app would refuse: text that is not one JSON object (strict JSON, valid
// UTF-8, nothing after it), a duplicate key, "v" other than the integer 4, a missing or mistyped
// key, keys and tokens that are not 32 bytes of unpadded base64url. Unknown keys are skipped.
Result<PairingPayload> ReadPairingPayload(std::string_view text);

}  // namespace zorvik::device_sim
