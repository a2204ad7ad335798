// The device simulator's side of the key exchange, written from the wire layout alone: it builds
// hello and auth datagrams as the device app does, and reads the answers the way the device app
// must: it opens the sealed box and checks the server's signature before trusting anything.
// It shares nothing with the server's code but the crypto wrapper.
//
//   auto dev = device_sim::NewDevice();                    // identifier and Ed25519 key pair
//   device_sim::KexClient client(*dev, server_public_key);
//   auto challenge = client.ReadHelloAnswer(Send(client.Hello()));
//   auto session = client.ReadAuthAnswer(Send(*client.Auth(*challenge)));
//   session->psk, session->tokens ...
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/crypto/crypto.h"

namespace zorvik::device_sim {

// What pairing gives a device: its identifier and its Ed25519 key pair.
struct PairedDevice {
  std::string id;                  // 16 random bytes, unpadded base64url (22 characters)
  std::array<uint8_t, 32> seed{};  // Ed25519 private seed
  std::array<uint8_t, 32> public_key{};

  std::string PublicKeyText() const;  // unpadded base64url, as the device record stores it
};

// A new identifier and key pair, as the pairing flow makes them.
Result<PairedDevice> NewDevice();

// A reply that carries a status other than OK; found with err.As<StatusReply>().
struct StatusReply {
  uint8_t status;
};

// What a successful exchange hands the device.
struct Session {
  std::array<uint8_t, 32> psk{};
  std::vector<std::array<uint8_t, 32>> tokens;  // five hello tokens
  std::array<uint8_t, 32> server_ephemeral{};
};

class KexClient {
 public:
  KexClient(PairedDevice device, std::array<uint8_t, 32> server_public_key);

  // Hello: magic, version, identifier length, identifier.
  std::vector<uint8_t> Hello() const;
  // Hello with a hello token appended.
  std::vector<uint8_t> HelloWithToken(std::span<const uint8_t> token) const;
  // The challenge of a hello answer; a status reply is an error carrying StatusReply.
  Result<std::array<uint8_t, 32>> ReadHelloAnswer(std::span<const uint8_t> reply) const;

  // Auth over a challenge: a fresh X25519 key, the challenge, and the device's signature over
  // challenge || ephemeral public key || identifier. Keeps what it needs to read the answer.
  Result<std::vector<uint8_t>> Auth(std::span<const uint8_t> challenge);
  // The same with an ephemeral public key of the caller's choosing (no answer can be opened).
  Result<std::vector<uint8_t>> AuthWithEphemeral(std::span<const uint8_t> challenge,
                                                 std::span<const uint8_t> ephemeral_public);
  // Checks the server's signature over the transcript, derives the wrap key, opens the box.
  Result<Session> ReadAuthAnswer(std::span<const uint8_t> reply) const;

  const PairedDevice& device() const { return device_; }

 private:
  PairedDevice device_;
  std::array<uint8_t, 32> server_public_key_;
  // The last auth's ephemeral private key, public key and challenge.
  crypto::Secret<32> ephemeral_;
  std::array<uint8_t, 32> ephemeral_public_{};
  std::array<uint8_t, 32> challenge_{};
};

}  // namespace zorvik::device_sim
