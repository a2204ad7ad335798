// Device identifiers, device key pairs and the version-4 payload, read back by nlohmann and by the
// device simulator's own reader.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "src/base/base64.h"
#include "src/base/utf8.h"
#include "src/ui/qrcode/qrcode.h"
#include "testing/device_sim/pairing_payload.h"

namespace zorvik::ui::qrcode {
namespace {

// Tests device identifiers, Ed25519 key pairs, SecretText and the version-4 pairing payload. Fixed
// and BrokenSource stand in for the random source, so a test can fix the output bytes, count the
// bytes requested or force a failure. PayloadCases is one table read by two tests: one compares
// the written text byte for byte, and the other parses it with nlohmann and checks the key order
// and the repaired values. The device simulator's reader then round-trips real generated keys and
// tokens. A last test shows that this reader rejects malformed payloads, so its agreement with the
// writer means something.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Only the unpadded url-safe alphabet passes, so '=', '+' and '/' all fail; an empty string passes
// because all_of over nothing is true.
bool IsBase64UrlUnpadded(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A source that hands out the given bytes and records how many were asked for.
RandomSource Fixed(std::vector<uint8_t> bytes, std::vector<size_t>* asked = nullptr) {
  // The bytes are captured by copy and cycled with i % size, so a request longer than the given
  // bytes repeats them. Recording each request's size lets a test require, for example, exactly
  // one 16-byte request.
  return [bytes, asked](std::span<uint8_t> out) -> Status {
    if (asked != nullptr) asked->push_back(out.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = bytes[i % bytes.size()];
    return {};
  };
}

// A plain function that converts to RandomSource; its message becomes the part after the colon in
// the wrapped error text.
Status BrokenSource(std::span<uint8_t>) { return Fail("entropy source unavailable"); }

// 16 bytes are 128 bits, which at 6 bits per character need 22 characters with no padding. The set
// holds all 64 results, so any repeat during the run makes its size fall short of 64.
TEST(DeviceIDTest, SixteenRandomBytesAsUnpaddedBase64Url) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = GenerateDeviceID();
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_EQ(id->size(), 22u);
    EXPECT_TRUE(IsBase64UrlUnpadded(*id)) << *id;
    auto raw = Base64UrlDecode(*id);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), 16u);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);  // a new identifier every call
}

TEST(DeviceIDTest, IsTheEncodingOfTheSourcesBytes) {
  std::vector<size_t> asked;
  // 0xfb 0xff in the middle need the url-safe characters '-' and '_'.
  auto id = GenerateDeviceID(Fixed(Hex("00010203fbff0607fbff0a0b0c0d0e0f"), &asked));
  ASSERT_TRUE(id.has_value());
  // Each 3 bytes become 4 characters: 03 fb ff splits into 000000 111111 101111 111111, giving
  // "A_v_". The final lone byte 0f gives the two characters "Dw" with no '=' after them.
  EXPECT_EQ(*id, "AAECA_v_Bgf7_woLDA0ODw");
  // A single request of exactly 16 bytes: the generator asks once and asks for no more than it
  // uses.
  EXPECT_EQ(asked, std::vector<size_t>{16});
}

// Fixed known seed and public-key pairs. Because Fixed hands over the seed exactly, key generation
// becomes deterministic, and each derived public key can be compared with its expected bytes.
TEST(DeviceKeyTest, Rfc8032SeedsGiveTheirPublicKeysPublicFirst) {
  struct Vector {
    std::string_view seed, pub;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
      {"f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e"},
  };
  for (const auto& v : vectors) {
    std::vector<size_t> asked;
    // 32 bytes requested from 32 given, so Fixed's cycling never comes into play here.
    auto kp = GenerateEd25519KeyPair(Fixed(Hex(v.seed), &asked));
    ASSERT_TRUE(kp.has_value()) << kp.error().Text();
    EXPECT_EQ(kp->public_key, Base64UrlEncode(Hex(v.pub))) << v.seed;
    EXPECT_EQ(kp->seed.view(), Base64UrlEncode(Hex(v.seed)));
    EXPECT_EQ(asked, std::vector<size_t>{32});
  }
}

// Uses the default random source. 32 bytes are 256 bits, so both texts take 43 characters unpadded
// (42 hold only 252 bits).
TEST(DeviceKeyTest, EveryCallMakesANewPairThatSigns) {
  auto a = GenerateEd25519KeyPair();
  auto b = GenerateEd25519KeyPair();
  ASSERT_TRUE(a.has_value() && b.has_value());
  for (const auto* kp : {&*a, &*b}) {
    EXPECT_EQ(kp->public_key.size(), 43u);
    EXPECT_EQ(kp->seed.size(), 43u);
    EXPECT_TRUE(IsBase64UrlUnpadded(kp->public_key));
    EXPECT_TRUE(IsBase64UrlUnpadded(kp->seed.view()));
  }
  EXPECT_NE(a->seed.view(), b->seed.view());
  EXPECT_NE(a->public_key, b->public_key);
  // The halves belong together: what the seed signs, the public key verifies.
  auto seed = Base64UrlDecode(a->seed.view());
  auto pub = Base64UrlDecode(a->public_key);
  ASSERT_TRUE(seed.has_value() && pub.has_value());
  // The pair is checked by decoding both halves from their text form, signing with the seed and
  // verifying with the public key.
  auto sig = crypto::Ed25519Sign(*seed, crypto::AsBytes("pairing"));
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(crypto::Ed25519Verify(*pub, crypto::AsBytes("pairing"), *sig));
}

// Text() shows the step name, a colon, then the cause, while Is() shows that the cause's kind
// survives the wrap. Both generators are checked for both.
TEST(GenerateTest, AFailingRandomSourceIsReportedWithItsCause) {
  static constexpr ErrorKind kDrained{"entropy drained"};
  auto drained = [](std::span<uint8_t>) -> Status { return Fail(Error(kDrained)); };

  auto id = GenerateDeviceID(BrokenSource);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(), "generate device ID: entropy source unavailable");
  auto id2 = GenerateDeviceID(drained);
  ASSERT_FALSE(id2.has_value());
  EXPECT_TRUE(id2.error().Is(kDrained));

  auto kp = GenerateEd25519KeyPair(BrokenSource);
  ASSERT_FALSE(kp.has_value());
  EXPECT_EQ(kp.error().Text(), "generate Ed25519 seed: entropy source unavailable");
  auto kp2 = GenerateEd25519KeyPair(drained);
  ASSERT_FALSE(kp2.has_value());
  EXPECT_TRUE(kp2.error().Is(kDrained));
}

// Each source is checked empty right after each move; this holds because the string constructor
// wipes its argument and both move operations wipe the object moved from.
TEST(SecretTextTest, MovingHandsOverTheTextAndEmptiesTheSource) {
  // Both a heap-held text and one short enough to sit inside the string object itself.
  for (std::string original : {std::string(43, 'k'), std::string("short")}) {
    std::string source = original;
    SecretText a(std::move(source));
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(a.view(), original);
    SecretText b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.view(), original);
    SecretText c;
    c = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(c.view(), original);
    c.Wipe();
    EXPECT_TRUE(c.empty());
  }
}

// what labels the case in SCOPED_TRACE; want is the exact payload text expected, escapes included.
struct PayloadCase {
  const char* what;
  std::string sid, name, did, seed, spk, ip;
  std::vector<std::string> tokens;
  std::string want;
};

std::vector<PayloadCase> PayloadCases() {
  // In the invalid-UTF-8 case, ff, e2 80, c0 af, ed a0 80 and the final c3 become 1, 2, 2, 3 and 1
  // replacement characters, one per byte. In the last case, e2 80 a8 is a valid separator and is
  // escaped, while the stray a9 after it becomes U+FFFD. Repair runs before escaping, so a9 cannot
  // join another piece into a second separator. U+2027 and U+202A, the separators' neighbours, are
  // kept raw.
  return {
      {"one token",
       "c2VydmVyLWlkLTE2Ynl0ZQ",
       "Desk",
       "ZGV2aWNlLWlkLTE2Ynl0ZQ",
       "seed",
       "spk",
       "192.168.1.20:4444",
       {"tok1"},
       R"({"v":4,"sid":"c2VydmVyLWlkLTE2Ynl0ZQ","n":"Desk","did":"ZGV2aWNlLWlkLTE2Ynl0ZQ","pk":"seed",)"
       R"("spk":"spk","ip":"192.168.1.20:4444","tk":["tok1"]})"},
      {"no tokens: the key is left out",
       "S",
       "N",
       "D",
       "P",
       "K",
       "10.0.0.2:4444",
       {},
       R"({"v":4,"sid":"S","n":"N","did":"D","pk":"P","spk":"K","ip":"10.0.0.2:4444"})"},
      {"several tokens keep their order",
       "S",
       "N",
       "D",
       "P",
       "K",
       "[fe80::1]:4444",
       {"t3", "t1", "t2"},
       R"({"v":4,"sid":"S","n":"N","did":"D","pk":"P","spk":"K","ip":"[fe80::1]:4444","tk":["t3","t1","t2"]})"},
      {"empty texts stay empty strings",
       "",
       "",
       "",
       "",
       "",
       "",
       {""},
       R"({"v":4,"sid":"","n":"","did":"","pk":"","spk":"","ip":"","tk":[""]})"},
      {"angle brackets and ampersands are escaped in every value",
       "a&b",
       "<b>Tom & Jerry</b>",
       "<",
       ">",
       "&&",
       "x<y",
       {"<&>"},
       R"({"v":4,"sid":"a\u0026b","n":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e","did":"\u003c",)"
       R"("pk":"\u003e","spk":"\u0026\u0026","ip":"x\u003cy","tk":["\u003c\u0026\u003e"]})"},
      {"line and paragraph separators are escaped, their neighbours kept",
       "S",
       "a\u2028b\u2029c\u2027\u202a",
       "D",
       "P",
       "K",
       "I",
       {},
       "{\"v\":4,\"sid\":\"S\",\"n\":\"a\\u2028b\\u2029c\u2027\u202a\",\"did\":\"D\",\"pk\":\"P\",\"spk\":"
       "\"K\","
       "\"ip\":\"I\"}"},
      {"JSON's own escapes; slash and DEL as they are",
       "S",
       std::string("q\"b\\n\nt\tc\x01z\x1f/\x7f"),
       "D",
       "P",
       "K",
       "I",
       {},
       "{\"v\":4,\"sid\":\"S\",\"n\":\"q\\\"b\\\\n\\nt\\tc\\u0001z\\u001f/\x7f\",\"did\":\"D\",\"pk\":\"P\","
       "\"spk\":\"K\",\"ip\":\"I\"}"},
      {"valid UTF-8 is written as it is",
       "S",
       "Büro ✓ 😀 日本",
       "D",
       "P",
       "K",
       "I",
       {},
       "{\"v\":4,\"sid\":\"S\",\"n\":\"Büro ✓ 😀 "
       "日本\",\"did\":\"D\",\"pk\":\"P\",\"spk\":\"K\",\"ip\":\"I\"}"},
      {"each invalid byte becomes one U+FFFD",
       "S",
       std::string("a\xff"
                   "b\xe2\x80"
                   "c\xc0\xaf"
                   "d\xed\xa0\x80"
                   "e\xc3"),
       "D",
       "P",
       "K",
       "I",
       {},
       "{\"v\":4,\"sid\":\"S\",\"n\":\"a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFDd\uFFFD\uFFFD\uFFFDe\uFFFD\",\"did\":"
       "\"D\","
       "\"pk\":\"P\",\"spk\":\"K\",\"ip\":\"I\"}"},
      {"invalid bytes in identifiers, keys, address and tokens too",
       std::string("s\x80"),
       "N",
       std::string("\xfe"),
       std::string("p\xf5"),
       std::string("k\xc1"),
       std::string("1.2.3.4:\xff"),
       {std::string("t\x80\x80")},
       "{\"v\":4,\"sid\":\"s\uFFFD\",\"n\":\"N\",\"did\":\"\uFFFD\",\"pk\":\"p\uFFFD\",\"spk\":\"k\uFFFD\","
       "\"ip\":\"1.2.3.4:\uFFFD\",\"tk\":[\"t\uFFFD\uFFFD\"]}"},
      {"a separator made of invalid pieces is not mistaken for one",
       "S",
       std::string("\xe2\x80\xa8\xa9"),
       "D",
       "P",
       "K",
       "I",
       {},
       "{\"v\":4,\"sid\":\"S\",\"n\":\"\\u2028\uFFFD\",\"did\":\"D\",\"pk\":\"P\",\"spk\":\"K\",\"ip\":"
       "\"I\"}"},
  };
}

// The compared text is the whole output, so any added space or newline, or any change in key order
// or escaping, fails the case.
TEST(PayloadTest, WritesTheCompactObjectByteForByte) {
  for (const PayloadCase& c : PayloadCases()) {
    SCOPED_TRACE(c.what);
    auto p = BuildPayloadV4(c.sid, c.name, c.did, c.seed, c.spk, c.ip, c.tokens);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(p->view(), c.want);
  }
}

TEST(PayloadTest, NlohmannReadsBackTheRepairedInputsInKeyOrder) {
  for (const PayloadCase& c : PayloadCases()) {
    SCOPED_TRACE(c.what);
    auto p = BuildPayloadV4(c.sid, c.name, c.did, c.seed, c.spk, c.ip, c.tokens);
    ASSERT_TRUE(p.has_value());
    // ordered_json keeps keys in the order they appear in the text, which lets the key order be
    // checked.
    auto j = nlohmann::ordered_json::parse(p->view());
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    std::vector<std::string> want_keys = {"v", "sid", "n", "did", "pk", "spk", "ip"};
    if (!c.tokens.empty()) want_keys.push_back("tk");
    EXPECT_EQ(keys, want_keys);
    ASSERT_TRUE(j["v"].is_number_integer());
    EXPECT_EQ(j["v"].get<int>(), 4);
    EXPECT_EQ(j["sid"].get<std::string>(), utf8::ToValid(c.sid));
    EXPECT_EQ(j["n"].get<std::string>(), utf8::ToValid(c.name));
    EXPECT_EQ(j["did"].get<std::string>(), utf8::ToValid(c.did));
    EXPECT_EQ(j["pk"].get<std::string>(), utf8::ToValid(c.seed));
    EXPECT_EQ(j["spk"].get<std::string>(), utf8::ToValid(c.spk));
    EXPECT_EQ(j["ip"].get<std::string>(), utf8::ToValid(c.ip));
    if (!c.tokens.empty()) {
      ASSERT_TRUE(j["tk"].is_array());
      std::vector<std::string> want;
      for (const auto& t : c.tokens) want.push_back(utf8::ToValid(t));
      EXPECT_EQ(j["tk"].get<std::vector<std::string>>(), want);
    }
  }
}

TEST(PayloadTest, TheDevicesReaderGetsTheKeyPairTheTokensAndTheName) {
  auto id = GenerateDeviceID();
  auto kp = GenerateEd25519KeyPair();
  auto server = GenerateEd25519KeyPair();
  ASSERT_TRUE(id.has_value() && kp.has_value() && server.has_value());
  std::vector<uint8_t> token_bytes(32);
  ASSERT_TRUE(crypto::RandomBytes(token_bytes).has_value());
  const std::vector<std::string> tokens = {Base64UrlEncode(token_bytes)};
  // The name mixes characters the writer escapes (<, >, &, U+2028) with non-ASCII text and one
  // invalid byte, which the reader must return as U+FFFD.
  const std::string name = std::string("Anna's <Desk> & \u2028Büro \xff");

  auto p = BuildPayloadV4("c2VydmVyLWlkLTE2Ynl0ZQ", name, *id, kp->seed.view(), server->public_key,
                          "192.168.1.20:4444", tokens);
  ASSERT_TRUE(p.has_value());
  auto read = device_sim::ReadPairingPayload(p->view());
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->server_id, "c2VydmVyLWlkLTE2Ynl0ZQ");
  EXPECT_EQ(read->server_name, "Anna's <Desk> & \u2028Büro \uFFFD");
  EXPECT_EQ(read->device.id, *id);
  EXPECT_EQ(read->device.PublicKeyText(), kp->public_key);
  // The reader returns the seed and the server key as bytes, so the test encodes them again to
  // compare them with the generated text.
  EXPECT_EQ(Base64UrlEncode(read->device.seed), kp->seed.view());
  EXPECT_EQ(Base64UrlEncode(read->server_public_key), server->public_key);
  EXPECT_EQ(read->address, "192.168.1.20:4444");
  ASSERT_EQ(read->tokens.size(), 1u);
  // Tokens come back decoded, so they are compared with the 32 raw bytes that were encoded.
  EXPECT_TRUE(std::equal(token_bytes.begin(), token_bytes.end(), read->tokens[0].begin()));

  // Without tokens the reader finds none.
  auto bare = BuildPayloadV4("S", "N", *id, kp->seed.view(), server->public_key, "10.0.0.1:4444", {});
  ASSERT_TRUE(bare.has_value());
  auto read_bare = device_sim::ReadPairingPayload(bare->view());
  ASSERT_TRUE(read_bare.has_value()) << read_bare.error().Text();
  EXPECT_TRUE(read_bare->tokens.empty());
}

// The reader the round trip relies on refuses what the app would refuse, so that its agreement
// with the writer means something.
TEST(PayloadTest, TheDevicesReaderRefusesMalformedPayloads) {
  // 43 characters carry 258 bits, 256 of them used. 'E' leaves the two spare low bits zero, so the
  // text is a well-formed 32-byte key.
  const std::string k = std::string(42, 'A') + "E";  // 32 bytes
  // The doubled braces are fmt's escape for literal braces. k always fills spk, so each case
  // varies only the version, the seed or the tail.
  auto with = [&](std::string_view v, std::string_view pk, std::string_view tail) {
    return fmt::format(R"({{"v":{},"sid":"S","n":"N","did":"D","pk":"{}","spk":"{}","ip":"I"{}}})", v, pk, k,
                       tail);
  };
  // An empty token array and an unknown key with nested values are both accepted, so the refusals
  // below come from the faults they name.
  ASSERT_TRUE(device_sim::ReadPairingPayload(with("4", k, "")).has_value());
  ASSERT_TRUE(
      device_sim::ReadPairingPayload(with("4", k, R"(,"tk":[],"extra":{"a":[1,true,null]})")).has_value());
  // Offset 22 is the name's single character N, which follows from the version being the one
  // character 4: {"v":4,"sid":"S","n":" takes 22 bytes.
  const std::string bad[] = {
      with("\"4\"", k, ""),                                                    // the version as a string
      with("5", k, ""),                                                        // another version
      with("4.0", k, ""),                                                      // not an integer
      with("4", k.substr(0, 42), ""),                                          // a key one character short
      with("4", k + "AA", ""),                                                 // 33 bytes
      with("4", k, R"(,"tk":")" + k + "\""),                                   // tokens not in an array
      with("4", k, R"(,"tk":[")" + k + "=\"]"),                                // padded base64
      with("4", k, R"(,"pk":")" + k + "\""),                                   // a key given twice
      with("4", k, "") + "x",                                                  // text after the object
      R"({"v":4,"sid":"S","n":"N","did":"D","spk":")" + k + R"(","ip":"I"})",  // no seed
      with("4", k, "").replace(22, 1, "\xff"),     // invalid UTF-8 inside the name
      with("4", k, "").replace(22, 1, "\\ud800"),  // a lone surrogate in the name
  };
  // Every entry must be rejected; the text is printed so that a failure shows which one was
  // accepted.
  for (const std::string& text : bad) {
    EXPECT_FALSE(device_sim::ReadPairingPayload(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace zorvik::ui::qrcode
