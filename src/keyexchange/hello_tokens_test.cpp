// Hello tokens over a real configuration store.
#include <gtest/gtest.h>

#include "src/keyexchange/keyexchange.h"
#include "testing/test_config.h"

namespace zorvik::keyexchange {
namespace {

const std::string kA = "device-A";
const std::string kB = "device-B";

// Converts a refill batch to its stored text form, so tests can compare it with the record and
// feed each text back through Raw.
std::vector<std::string> Texts(const TokenBatch& batch) { return HelloTokens::EncodeBatch(batch); }

TEST(KeyexchangeHelloTokensTest, LoadKeepsOnlyWholeTokensAndLeavesTheRestInTheFile) {
  TestConfig cfg;
  const std::string good = TokenText(0x11);
  const std::string short31 = TokenText(0x22, 31);
  const std::string padded = good + "=";
  const std::string bad_alphabet = "not+base64url/at/all";
  // The good token sits among rejected texts; the constructor skips whatever DecodeToken refuses
  // and never writes the record back.
  cfg.AddDevice(kA, "", {bad_alphabet, short31, good, padded});
  cfg.AddDevice(kB, "", {TokenText(0x33)});

  HelloTokens tokens(&cfg.manager());
  EXPECT_TRUE(tokens.Known(Raw(good)));
  EXPECT_TRUE(tokens.Known(Raw(TokenText(0x33))));
  EXPECT_FALSE(tokens.Known(Raw(short31)));
  // Loading changes nothing on disk.
  EXPECT_EQ(cfg.Tokens(kA), (std::vector<std::string>{bad_alphabet, short31, good, padded}));
  // Checks the saved file itself, not only the in-memory record.
  for (const auto& t : {bad_alphabet, short31, padded}) EXPECT_NE(cfg.File().find(t), std::string::npos) << t;

  // Wrong lengths are never live.
  auto raw = Raw(good);
  // Both lengths, 31 and 33, fail the size check that Known and Consume make before taking the
  // lock.
  EXPECT_FALSE(tokens.Known(std::span(raw).first(31)));
  raw.push_back(0);
  EXPECT_FALSE(tokens.Known(raw));
  EXPECT_FALSE(tokens.Consume(raw).has_value());
}

TEST(KeyexchangeHelloTokensTest, ConsumeRemovesExactlyThatTextInOrder) {
  TestConfig cfg;
  // The junk entry between t1 and t2 shows that undecodable texts and list order survive a
  // consume.
  const std::string t1 = TokenText(1), t2 = TokenText(2), t3 = TokenText(3), junk = "junk";
  cfg.AddDevice(kA, "", {t1, junk, t2, t3});
  HelloTokens tokens(&cfg.manager());

  auto owner = tokens.Consume(Raw(t2));
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(*owner, kA);
  EXPECT_FALSE(tokens.Known(Raw(t2)));
  EXPECT_TRUE(tokens.Known(Raw(t1)));
  // Consume rebuilds the record with WithoutToken, so only t2 leaves and t1, junk, t3 keep their
  // order.
  EXPECT_EQ(cfg.Tokens(kA), (std::vector<std::string>{t1, junk, t3}));
  EXPECT_EQ(cfg.File().find(t2), std::string::npos);  // saved
  // The erase under the lock makes each token single use; the second lookup finds nothing.
  EXPECT_FALSE(tokens.Consume(Raw(t2)).has_value());  // a second time: nothing
  EXPECT_FALSE(tokens.Consume(Raw(TokenText(9))).has_value());
}

TEST(KeyexchangeHelloTokensTest, ConsumeWhoseSaveFailsStillKillsTheToken) {
  TestConfig cfg;
  const std::string t1 = TokenText(1);
  cfg.AddDevice(kA, "", {t1});
  HelloTokens tokens(&cfg.manager());
  // Saves break only after loading, so the UpdateDevice inside Consume fails and its status is
  // discarded.
  cfg.BreakSaves();
  EXPECT_EQ(tokens.Consume(Raw(t1)).value_or(""), kA);
  EXPECT_FALSE(tokens.Known(Raw(t1)));
  cfg.MendSaves();
  // The record changed in memory, but the file still holds t1.
  EXPECT_NE(cfg.File().find(t1), std::string::npos);  // still in the file until a later save
}

TEST(KeyexchangeHelloTokensTest, RefillReplacesLiveAndStoredTokensOfThatDeviceOnly) {
  TestConfig cfg;
  const std::string a_old = TokenText(1), b_tok = TokenText(2);
  cfg.AddDevice(kA, "", {a_old, "junk"});
  cfg.AddDevice(kB, "", {b_tok});
  HelloTokens tokens(&cfg.manager());

  auto batch = tokens.Refill(kA);
  ASSERT_TRUE(batch) << batch.error().Text();
  auto texts = Texts(*batch);
  ASSERT_EQ(texts.size(), kHelloTokenBatch);
  // The whole list is replaced, not merged, so the junk entry also goes.
  EXPECT_EQ(cfg.Tokens(kA), texts);
  EXPECT_FALSE(tokens.Known(Raw(a_old)));
  for (const auto& t : texts) EXPECT_TRUE(tokens.Known(Raw(t)));
  EXPECT_TRUE(tokens.Known(Raw(b_tok)));
  EXPECT_EQ(cfg.Tokens(kB), std::vector<std::string>{b_tok});
  for (const auto& t : texts) EXPECT_NE(cfg.File().find(t), std::string::npos);
  // A consumed refill token belongs to A.
  EXPECT_EQ(tokens.Consume(Raw(texts[3])).value_or(""), kA);
}

TEST(KeyexchangeHelloTokensTest, RefillFailuresLeaveTheLiveSetAlone) {
  {
    // Without a configuration, Refill fails before drawing any random bytes.
    HelloTokens none(nullptr);
    auto r = none.Refill(kA);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "hello tokens: no config to persist to");
  }
  TestConfig cfg;
  const std::string a_old = TokenText(1);
  cfg.AddDevice(kA, "", {a_old});
  HelloTokens tokens(&cfg.manager());

  auto gone = tokens.Refill("no-such-device");
  ASSERT_FALSE(gone);
  // An unknown device is not a save failure, so no rollback runs; the error only gains the prefix.
  EXPECT_EQ(gone.error().Text(), "persist hello tokens: device not found: no-such-device");

  cfg.BreakSaves();
  auto r = tokens.Refill(kA);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("persist hello tokens: ")) << r.error().Text();
  EXPECT_TRUE(r.error().Is(config::kSaveFailed));
  // ReplaceLocked is never reached on failure, so the old live token stays.
  EXPECT_TRUE(tokens.Known(Raw(a_old)));
  // The record goes back to the tokens the device holds, so no later save writes the lost batch.
  EXPECT_EQ(cfg.Tokens(kA), std::vector<std::string>{a_old});
  cfg.MendSaves();
  // Any setting change saves the whole configuration; finding a_old shows the rolled-back list was
  // written, not the lost batch.
  ASSERT_TRUE(cfg.manager().SetFriendlyName("later save"));
  EXPECT_NE(cfg.File().find(a_old), std::string::npos);
}

TEST(KeyexchangeHelloTokensTest, AdoptTouchesOnlyItsDeviceAndNotTheFile) {
  TestConfig cfg;
  const std::string a1 = TokenText(1), b1 = TokenText(2), fresh = TokenText(3);
  cfg.AddDevice(kA, "", {a1});
  cfg.AddDevice(kB, "", {b1});
  HelloTokens tokens(&cfg.manager());
  const std::string before = cfg.File();

  // Junk and the 31-byte text fail DecodeToken, so fresh becomes A's only live token and erase_if
  // drops a1.
  tokens.Adopt(kA, {fresh, "junk", TokenText(4, 31)});
  EXPECT_FALSE(tokens.Known(Raw(a1)));
  EXPECT_TRUE(tokens.Known(Raw(fresh)));
  EXPECT_TRUE(tokens.Known(Raw(b1)));
  // Adopt never calls the manager, so the file is byte-for-byte unchanged.
  EXPECT_EQ(cfg.File(), before);

  tokens.Adopt(kA, {});
  EXPECT_FALSE(tokens.Known(Raw(fresh)));
  EXPECT_TRUE(tokens.Known(Raw(b1)));
  // A set without a configuration adopts too.
  HelloTokens none(nullptr);
  // Adopt only touches the live set, so it works without cfg_.
  none.Adopt(kB, {b1});
  EXPECT_TRUE(none.Known(Raw(b1)));
}

TEST(KeyexchangeHelloTokensTest, BatchesAndHelpers) {
  // 160 bytes make five 32-byte tokens, and each byte equals its index, so every slice is
  // recognisable.
  std::vector<uint8_t> raw(160);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i);
  auto texts = HelloTokens::EncodeBatch(raw);
  ASSERT_EQ(texts.size(), 5u);
  for (size_t i = 0; i < texts.size(); ++i) {
    // 32 bytes are 256 bits; at 6 bits per character, base64url without padding needs 43
    // characters.
    EXPECT_EQ(texts[i].size(), 43u);
    EXPECT_EQ(Raw(texts[i]), std::vector<uint8_t>(raw.begin() + 32 * i, raw.begin() + 32 * (i + 1)));
  }
  // The loop runs while (i + 1) * 32 <= size: 33 bytes give one token and drop the spare byte; 31
  // give none.
  EXPECT_EQ(HelloTokens::EncodeBatch(std::span(raw).first(33)).size(), 1u);
  EXPECT_EQ(HelloTokens::EncodeBatch(std::span(raw).first(31)).size(), 0u);

  auto one = HelloTokens::NewBatch();
  ASSERT_TRUE(one);
  auto two = HelloTokens::NewBatch();
  ASSERT_TRUE(two);
  EXPECT_NE(*one, *two);
  // NewBatch holds kHelloTokenSize * kPairingTokenCount = 32 bytes, hence one text.
  EXPECT_EQ(HelloTokens::EncodeBatch(*one).size(), kPairingTokenCount);

  const std::vector<std::string> list = {"a", "bb", "a", "c", "ab"};
  // Both "a" entries go, while "ab" stays because only whole values match.
  EXPECT_EQ(internal::WithoutToken(list, "a"), (std::vector<std::string>{"bb", "c", "ab"}));
  EXPECT_EQ(internal::WithoutToken(list, "zz"), list);
  // Token 2 starts at offset 2 * 32 = 64, and raw[64] is 64.
  EXPECT_EQ(internal::TokenAt(raw, 2)[0], 64);
  EXPECT_EQ(internal::TokenAt(raw, 2).size(), 32u);
}

}  // namespace
}  // namespace zorvik::keyexchange
