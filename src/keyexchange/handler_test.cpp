// The exchange end to end: the device simulator's client against HandleRequest, over a real
// configuration store and real OpenSSL, with time from the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/keyexchange/keyexchange.h"
#include "testing/test_config.h"
#include "testing/device_sim/kex_client.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace zorvik::keyexchange {
namespace {

using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;
using device_sim::KexClient;

const net::UdpAddr kPhone = *net::UdpAddr::Parse("192.168.1.50:50123");
const net::UdpAddr kOther = *net::UdpAddr::Parse("192.168.1.51:50123");

class KeyexchangeHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = ChallengeStore::Create(clock_);
    ASSERT_TRUE(c) << c.error().Text();
    challenges_ = std::move(*c);
    handler_ = std::make_unique<Handler>(cfg_.manager(), sessions_, *challenges_, clock_);
  }

  // A device paired in server.json with one pairing token; the handler is made afresh so it
  // loads the token as the server does at start-up.
  KexClient Pair(std::string* token_text = nullptr) {
    auto dev = device_sim::NewDevice();
    EXPECT_TRUE(dev.has_value());
    auto token = HelloTokens::NewBatch();
    EXPECT_TRUE(token.has_value());
    const std::string text = HelloTokens::EncodeBatch(*token)[0];
    cfg_.AddDevice(dev->id, dev->PublicKeyText(), {text});
    handler_ = std::make_unique<Handler>(cfg_.manager(), sessions_, *challenges_, clock_);
    if (token_text != nullptr) *token_text = text;
    return KexClient(*dev, cfg_.ServerPublicKey());
  }

  Result<std::optional<Bytes>> Send(const Bytes& packet, const net::UdpAddr& from = kPhone) {
    return handler_->HandleRequest(packet, from);
  }
  // The reply of a request that must get one.
  Bytes Reply(const Bytes& packet, const net::UdpAddr& from = kPhone) {
    auto r = Send(packet, from);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    if (!r || !*r) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    return **r;
  }
  std::array<uint8_t, 32> Challenge(KexClient& client) {
    auto c = client.ReadHelloAnswer(Reply(client.Hello()));
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c.value_or(std::array<uint8_t, 32>{});
  }
  Bytes AuthPacket(KexClient& client, std::span<const uint8_t> challenge) {
    auto p = client.Auth(challenge);
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p.value_or(Bytes{});
  }
  static Bytes Status(uint8_t s) { return {0xFE, 0x02, s}; }

  TestConfig cfg_;
  testing::ManualClock clock_;
  SessionStore sessions_{clock_};
  std::unique_ptr<ChallengeStore> challenges_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(KeyexchangeHandlerTest, HelloThenAuthHandsOverASealedSignedPskAndTokens) {
  std::string pairing_token;
  KexClient client = Pair(&pairing_token);
  testing::LogCapture logs;

  auto hello = Reply(client.Hello());
  ASSERT_EQ(hello.size(), 35u);
  EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 3), Status(0));
  auto challenge = client.ReadHelloAnswer(hello);
  ASSERT_TRUE(challenge);

  auto answer = Reply(AuthPacket(client, *challenge));
  ASSERT_EQ(answer.size(), kAuthResponseSize);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 3), Status(0));
  // The client checks the server's signature over its own transcript and opens the box.
  auto session = client.ReadAuthAnswer(answer);
  ASSERT_TRUE(session) << session.error().Text();
  ASSERT_EQ(session->tokens.size(), 5u);

  // A signature check that passes only with the right key: another key or a flipped byte fails.
  KexClient impostor_view(client.device(), client.device().public_key);
  EXPECT_FALSE(impostor_view.ReadAuthAnswer(answer).has_value());
  auto tampered = answer;
  tampered[100] ^= 1;
  EXPECT_FALSE(client.ReadAuthAnswer(tampered).has_value());

  // The PSK is held for the DTLS handshake for 30 s.
  auto psk = sessions_.Peek(client.device().id);
  ASSERT_TRUE(psk.has_value());
  EXPECT_TRUE(crypto::ConstantTimeEqual(*psk, session->psk));
  clock_.Advance(30s);
  EXPECT_TRUE(sessions_.Peek(client.device().id).has_value());
  clock_.Advance(1ns);
  EXPECT_FALSE(sessions_.Peek(client.device().id).has_value());

  // The record holds exactly the five new tokens; the pairing token is void, the new ones live.
  std::vector<std::string> texts;
  for (const auto& t : session->tokens) texts.push_back(Base64UrlEncode(t));
  EXPECT_EQ(cfg_.Tokens(client.device().id), texts);
  EXPECT_FALSE(handler_->Tokens().Known(Raw(pairing_token)));
  for (const auto& t : session->tokens) EXPECT_TRUE(handler_->Tokens().Known(t));

  // Nothing secret reaches the log.
  const std::string dump = logs.Dump();
  for (const auto& t : texts) EXPECT_EQ(dump.find(t), std::string::npos);
  EXPECT_EQ(dump.find(Base64UrlEncode(session->psk)), std::string::npos);
}

TEST_F(KeyexchangeHandlerTest, FailureTable) {
  KexClient client = Pair();
  const std::string& id = client.device().id;
  auto id_bytes = [&](const std::string& s) { return Bytes(s.begin(), s.end()); };
  auto request = [&](uint8_t version, const std::string& dev, const Bytes& payload) {
    Bytes p{0xFE, version, static_cast<uint8_t>(dev.size())};
    auto b = id_bytes(dev);
    p.insert(p.end(), b.begin(), b.end());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  };

  // A device without a key, and one whose key does not decode.
  const std::string keyless = "keyless-device", broken = "broken-key-device";
  cfg_.AddDevice(keyless, "");
  cfg_.AddDevice(broken, "not*a*key");
  // A genuine challenge for the named device, so the checks after the challenge's are reached.
  auto genuine = [&](const std::string& dev) {
    auto c = challenges_->Generate(dev);
    EXPECT_TRUE(c.has_value());
    return c.value_or(std::array<uint8_t, 32>{});
  };
  auto auth_payload = [&](std::span<const uint8_t> challenge) {  // 32 bytes
    Bytes payload(128, 0x07);                // a signature that proves nothing
    std::fill_n(payload.begin(), 32, 0x09);  // ephemeral key
    std::copy_n(challenge.begin(), 32, payload.begin() + 32);
    return payload;
  };

  struct Row {
    const char* name;
    Bytes packet;
    std::optional<Bytes> reply;  // nullopt: no reply, and error text `error`
    std::string error;
  };
  const Row rows[] = {
      {"empty", {}, std::nullopt, "packet too short: 0 bytes"},
      {"two bytes", {0xFE, 0x02}, std::nullopt, "packet too short: 2 bytes"},
      {"wrong magic", {0xFD, 0x02, 0x00}, std::nullopt, "invalid magic byte: 0xFD"},
      {"wrong magic, low", {0x0A, 0x02, 0x00}, std::nullopt, "invalid magic byte: 0x0A"},
      {"version 1", request(1, id, {}), Status(2), ""},
      {"version 1 with anything after", {0xFE, 0x01, 0xFF, 0x00}, Status(2), ""},
      {"version 3, short", {0xFE, 0x03, 0x00}, Status(2), ""},
      {"identifier longer than the datagram",
       {0xFE, 0x02, 0x05, 'a', 'b'},
       std::nullopt,
       "packet too short for device_id(5): 5 bytes"},
      {"payload of 31", request(2, id, Bytes(31, 1)), std::nullopt,
       "unexpected payload length: 31 bytes after device_id"},
      {"payload of 129", request(2, id, Bytes(129, 1)), std::nullopt,
       "unexpected payload length: 129 bytes after device_id"},
      {"empty identifier", {0xFE, 0x02, 0x00}, Status(1), ""},
      {"hello from an unknown device", request(2, "stranger", {}), Status(1), ""},
      {"auth with a made-up challenge", request(2, id, auth_payload(Bytes(32, 0x55))), Status(4), ""},
      {"auth from an unknown device", request(2, "stranger", auth_payload(genuine("stranger"))), Status(1),
       ""},
      {"auth from an unknown device, made-up challenge",
       request(2, "stranger", auth_payload(Bytes(32, 0x55))), Status(4), ""},
      {"auth from a device without a key", request(2, keyless, auth_payload(genuine(keyless))), Status(1),
       ""},
      {"auth from a device with a broken key", request(2, broken, auth_payload(genuine(broken))), Status(1),
       ""},
      {"auth with a bad signature", request(2, id, auth_payload(genuine(id))), Status(3), ""},
  };
  for (const auto& row : rows) {
    testing::LogCapture logs;
    auto got = Send(row.packet);
    if (row.reply) {
      ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error().Text();
      ASSERT_TRUE(got->has_value()) << row.name;
      EXPECT_EQ(**got, *row.reply) << row.name;
    } else {
      ASSERT_FALSE(got.has_value()) << row.name;
      EXPECT_EQ(got.error().Text(), row.error) << row.name;
    }
    const bool warned = logs.Count("key exchange: device has an unusable public key; re-pair it") == 1;
    EXPECT_EQ(warned, std::string(row.name) == "auth from a device with a broken key") << row.name;
    if (warned) {
      auto rec = logs.Find("key exchange: device has an unusable public key; re-pair it");
      EXPECT_EQ(rec->Attr("device_id").value_or(""), broken);
      EXPECT_TRUE(rec->Attr("error").has_value());
    }
  }
  // None of these left a PSK behind.
  EXPECT_EQ(sessions_.Len(), 0u);
}

TEST_F(KeyexchangeHandlerTest, AllZeroSharedSecretFailsAfterSpendingTheChallenge) {
  KexClient client = Pair();
  const auto before = cfg_.Tokens(client.device().id);
  auto challenge = Challenge(client);
  // The zero point: every X25519 with it gives the all-zero secret.
  auto packet = client.AuthWithEphemeral(challenge, Bytes(32, 0));
  ASSERT_TRUE(packet);
  auto got = Send(*packet);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with("compute shared secret: ")) << got.error().Text();
  EXPECT_EQ(cfg_.Tokens(client.device().id), before);
  EXPECT_FALSE(sessions_.Peek(client.device().id).has_value());
  // The challenge is spent: a good auth over it is now refused.
  EXPECT_EQ(Reply(AuthPacket(client, challenge)), Status(4));
}

TEST_F(KeyexchangeHandlerTest, ChallengeRules) {
  KexClient client = Pair();

  // Replayed: the second use of a redeemed challenge.
  auto c1 = Challenge(client);
  ASSERT_EQ(Reply(AuthPacket(client, c1)).size(), kAuthResponseSize);
  EXPECT_EQ(Reply(AuthPacket(client, c1)), Status(4));

  // Superseded: n and n + 1; n + 1 is redeemed first, then n is refused within its life.
  auto n = Challenge(client);
  auto n1 = Challenge(client);
  EXPECT_EQ(Reply(AuthPacket(client, n1)).size(), kAuthResponseSize);
  EXPECT_EQ(Reply(AuthPacket(client, n)), Status(4));

  // The life limit: 5 s after issue is too late, a nanosecond less is not.
  auto late = Challenge(client);
  clock_.Advance(5s);
  EXPECT_EQ(Reply(AuthPacket(client, late)), Status(4));
  auto fresh = Challenge(client);
  clock_.Advance(5s - 1ns);
  EXPECT_EQ(Reply(AuthPacket(client, fresh)).size(), kAuthResponseSize);

  // From the future: the wall clock stepped back after the challenge was issued.
  auto future = Challenge(client);
  clock_.SetWall(clock_.WallNow() - 1ns);
  EXPECT_EQ(Reply(AuthPacket(client, future)), Status(4));
  clock_.SetWall(clock_.WallNow() + 1ns);
  EXPECT_EQ(Reply(AuthPacket(client, future)).size(), kAuthResponseSize);
}

TEST_F(KeyexchangeHandlerTest, ChallengeOfAnotherDeviceIsRefusedBeforeAnySignatureCheck) {
  KexClient a = Pair();
  KexClient b = Pair();
  auto for_a = Challenge(a);
  // B presents A's challenge with a signature that would not verify either: the answer is the
  // challenge's status 4, not the signature's 3, so the MAC was checked first.
  device_sim::PairedDevice wrong_key = b.device();
  wrong_key.seed.fill(0x42);
  KexClient b_wrong_key(wrong_key, cfg_.ServerPublicKey());
  EXPECT_EQ(Reply(AuthPacket(b_wrong_key, for_a)), Status(4));
  // And B's challenge with that wrong key is a bad signature.
  auto for_b = Challenge(b);
  EXPECT_EQ(Reply(AuthPacket(b_wrong_key, for_b)), Status(3));
  // A bad signature spends nothing either: B's own key still redeems that challenge.
  EXPECT_EQ(Reply(AuthPacket(b, for_b)).size(), kAuthResponseSize);
  // A's own challenge is still good for A: B's attempt spent nothing.
  EXPECT_EQ(Reply(AuthPacket(a, for_a)).size(), kAuthResponseSize);
}

TEST_F(KeyexchangeHandlerTest, RefillThatCannotBeSavedGivesNoReplyAndSpendsTheChallenge) {
  std::string pairing_token;
  KexClient client = Pair(&pairing_token);
  auto challenge = Challenge(client);
  cfg_.BreakSaves();
  auto got = Send(AuthPacket(client, challenge));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with("persist hello tokens: ")) << got.error().Text();
  EXPECT_TRUE(handler_->Tokens().Known(Raw(pairing_token)));  // the live token as it was
  EXPECT_EQ(cfg_.Tokens(client.device().id), std::vector<std::string>{pairing_token});
  EXPECT_FALSE(sessions_.Peek(client.device().id).has_value());
  cfg_.MendSaves();
  EXPECT_EQ(Reply(AuthPacket(client, challenge)), Status(4));
  // A new round works.
  auto again = client.ReadAuthAnswer(Reply(AuthPacket(client, Challenge(client))));
  EXPECT_TRUE(again.has_value());
}

TEST_F(KeyexchangeHandlerTest, HelloWithATokenConsumesItAndVouchesTheAddress) {
  std::string a_token, b_token;
  KexClient a = Pair(&a_token);
  KexClient b = Pair(&b_token);
  KexPriority priority = handler_->Priority();

  // B's hello carries A's live token: the token is spent, B's address vouched, and the hello is
  // answered for B.
  auto hello = b.HelloWithToken(Raw(a_token));
  EXPECT_TRUE(priority(hello, kPhone));
  auto reply = Reply(hello, kPhone);
  auto challenge = b.ReadHelloAnswer(reply);
  ASSERT_TRUE(challenge);
  EXPECT_FALSE(handler_->Tokens().Known(Raw(a_token)));
  EXPECT_TRUE(cfg_.Tokens(a.device().id).empty());
  EXPECT_TRUE(handler_->Vouch().Vouched(kPhone));
  EXPECT_FALSE(handler_->Vouch().Vouched(kOther));
  EXPECT_FALSE(priority(hello, kPhone));  // spent

  // The auth that follows from that host is a priority datagram and succeeds for B.
  auto auth = AuthPacket(b, *challenge);
  EXPECT_TRUE(priority(auth, kPhone));
  EXPECT_FALSE(priority(auth, kOther));
  auto session = b.ReadAuthAnswer(Reply(auth, kPhone));
  ASSERT_TRUE(session.has_value());
  EXPECT_FALSE(handler_->Tokens().Known(Raw(b_token)));  // the refill replaced B's pairing token

  // A spent or made-up token vouches for nobody, and the hello is still answered.
  auto again = b.HelloWithToken(Raw(a_token));
  EXPECT_TRUE(b.ReadHelloAnswer(Reply(again, kOther)).has_value());
  EXPECT_FALSE(handler_->Vouch().Vouched(kOther));
  // A hello naming an unknown device still spends the token it carries.
  device_sim::PairedDevice ghost{"ghost", {}, {}};
  KexClient stranger(ghost, cfg_.ServerPublicKey());
  EXPECT_EQ(Reply(stranger.HelloWithToken(session->tokens[2]), kOther), Status(1));
  EXPECT_FALSE(handler_->Tokens().Known(session->tokens[2]));
  EXPECT_TRUE(handler_->Tokens().Known(session->tokens[1]));
  EXPECT_TRUE(handler_->Vouch().Vouched(kOther));
}

TEST_F(KeyexchangeHandlerTest, PriorityRecognisesOnlyLiveTokenHellosAndVouchedAuths) {
  std::string token;
  KexClient client = Pair(&token);
  KexPriority priority = handler_->Priority();
  handler_->Tokens().Adopt("someone-else", {});  // no effect on this device's token
  ASSERT_TRUE(handler_->Tokens().Known(Raw(token)));

  auto with_token = client.HelloWithToken(Raw(token));
  auto dead_token = client.HelloWithToken(Bytes(32, 0xAB));
  auto auth = AuthPacket(client, Challenge(client));
  struct Case {
    const char* name;
    Bytes datagram;
    net::UdpAddr from;
    bool want;
  };
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  const Case before_vouch[] = {
      {"nothing", {}, kPhone, false},
      {"two bytes", {0xFE, 0x02}, kPhone, false},
      {"hello with a live token", with_token, kPhone, true},
      {"hello with a live token from anywhere", with_token, kOther, true},
      {"hello with a dead token", dead_token, kPhone, false},
      {"plain hello", client.Hello(), kPhone, false},
      {"auth from an address nobody vouched for", auth, kPhone, false},
      {"a token hello one byte short", cut(with_token, with_token.size() - 1), kPhone, false},
  };
  for (const auto& c : before_vouch) EXPECT_EQ(priority(c.datagram, c.from), c.want) << c.name;
  // Consuming does not happen in the test itself.
  EXPECT_TRUE(handler_->Tokens().Known(Raw(token)));

  ASSERT_TRUE(Send(with_token, kPhone).has_value());  // vouches kPhone
  const Case after_vouch[] = {
      {"auth from the vouched host", auth, kPhone, true},
      {"auth from the vouched host, another port", auth, *net::UdpAddr::Parse("192.168.1.50:1"), true},
      {"auth from another host", auth, kOther, false},
      {"a 128-byte payload is judged by length alone", cut(auth, auth.size()), kPhone, true},
      {"one byte more than an auth",
       [&] {
         auto b = auth;
         b.push_back(0);
         return b;
       }(),
       kPhone, false},
      {"plain hello from the vouched host", client.Hello(), kPhone, false},
  };
  for (const auto& c : after_vouch) EXPECT_EQ(priority(c.datagram, c.from), c.want) << c.name;
  clock_.Advance(kVouchTtl);
  EXPECT_FALSE(priority(auth, kPhone));
}

// The lane's classifier runs on the socket reader while the key-exchange loop answers, and the
// application adopts tokens from its own thread: run them together (and under TSan).
TEST_F(KeyexchangeHandlerTest, ClassifierRacesExchangesAndAdoption) {
  std::string token;
  KexClient client = Pair(&token);
  KexPriority priority = handler_->Priority();
  const auto probe = client.HelloWithToken(Raw(token));
  std::atomic<bool> done{false};
  std::jthread classifier([&] {
    while (!done.load()) {
      (void)priority(probe, kPhone);
      (void)handler_->Vouch().Vouched(kOther);
    }
  });
  std::jthread adopter([&] {
    for (int i = 0; !done.load(); ++i)
      handler_->Tokens().Adopt("other-device", {TokenText(static_cast<uint8_t>(i))});
  });
  for (int round = 0; round < 20; ++round) {
    auto session = client.ReadAuthAnswer(Reply(AuthPacket(client, Challenge(client))));
    ASSERT_TRUE(session.has_value()) << session.error().Text();
    ASSERT_TRUE(Send(client.HelloWithToken(session->tokens[0]), kOther).has_value());
  }
  done = true;
}

}  // namespace
}  // namespace zorvik::keyexchange
