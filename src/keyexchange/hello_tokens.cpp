// Hello tokens: one-time values that put a device's hello on the priority queue.
#include "src/base/base64.h"
#include "src/config/config.h"
#include "src/keyexchange/keyexchange.h"

namespace zorvik::keyexchange {

namespace {

std::string_view AsText(crypto::Bytes raw) { return {reinterpret_cast<const char*>(raw.data()), raw.size()}; }

// The raw 32 bytes of a stored text, or nullopt for a text that is not a token.
std::optional<std::string> DecodeToken(std::string_view text) {
  auto raw = Base64UrlDecode(text);
  if (!raw || raw->size() != kHelloTokenSize) return std::nullopt;
  return std::string(raw->begin(), raw->end());
}

}  // namespace

namespace internal {

std::vector<std::string> WithoutToken(const std::vector<std::string>& tokens, std::string_view drop) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const auto& t : tokens) {
    if (!crypto::ConstantTimeEqual(crypto::AsBytes(t), crypto::AsBytes(drop))) out.push_back(t);
  }
  return out;
}

crypto::Bytes TokenAt(crypto::Bytes batch, size_t i) {
  return batch.subspan(i * kHelloTokenSize, kHelloTokenSize);
}

}  // namespace internal

HelloTokens::HelloTokens(config::Manager* cfg) : cfg_(cfg) {
  if (cfg_ == nullptr) return;
  for (const auto& d : cfg_->Get().devices) {
    for (const auto& text : d.hello_tokens) {
      if (auto raw = DecodeToken(text)) live_[*raw] = d.device_id;
    }
  }
}

bool HelloTokens::Known(crypto::Bytes raw) const {
  if (raw.size() != kHelloTokenSize) return false;
  std::shared_lock lock(mu_);
  return live_.contains(AsText(raw));
}

std::optional<std::string> HelloTokens::Consume(crypto::Bytes raw) {
  if (raw.size() != kHelloTokenSize) return std::nullopt;
  std::string owner;
  {
    std::unique_lock lock(mu_);
    auto it = live_.find(AsText(raw));
    if (it == live_.end()) return std::nullopt;
    owner = std::move(it->second);
    live_.erase(it);
  }
  if (cfg_ != nullptr) {
    const std::string text = Base64UrlEncode(raw);
    // A failed save leaves the token in the file; it is dead in memory either way.
    (void)cfg_->UpdateDevice(
        owner, [&](config::Device& d) { d.hello_tokens = internal::WithoutToken(d.hello_tokens, text); });
  }
  return owner;
}

Result<TokenBatch> HelloTokens::Refill(std::string_view device_id) {
  if (cfg_ == nullptr) return Fail("hello tokens: no config to persist to");
  TokenBatch batch;
  if (auto st = crypto::RandomBytes(batch.span()); !st)
    return Fail(Wrap("generate hello tokens", st.error()));
  const std::vector<std::string> texts = EncodeBatch(batch);

  std::vector<std::string> before;
  auto st = cfg_->UpdateDevice(device_id, [&](config::Device& d) {
    before = d.hello_tokens;
    d.hello_tokens = texts;
  });
  if (!st) {
    // The manager keeps a change whose save failed. The device never receives these tokens, so
    // put the stored list back to match the live set, lest a later save write them in place of
    // the ones the device holds.
    if (st.error().Is(config::kSaveFailed)) {
      (void)cfg_->UpdateDevice(device_id, [&](config::Device& d) {
        if (d.hello_tokens == texts) d.hello_tokens = before;
      });
    }
    return Fail(Wrap("persist hello tokens", st.error()));
  }

  std::vector<std::string> raw;
  raw.reserve(kHelloTokenBatch);
  for (size_t i = 0; i < kHelloTokenBatch; ++i) raw.emplace_back(AsText(internal::TokenAt(batch, i)));
  std::unique_lock lock(mu_);
  ReplaceLocked(device_id, raw);
  return batch;
}

void HelloTokens::Adopt(std::string_view device_id, const std::vector<std::string>& encoded) {
  std::vector<std::string> raw;
  for (const auto& text : encoded) {
    if (auto r = DecodeToken(text)) raw.push_back(std::move(*r));
  }
  std::unique_lock lock(mu_);
  ReplaceLocked(device_id, raw);
}

void HelloTokens::ReplaceLocked(std::string_view device_id, const std::vector<std::string>& raw_tokens) {
  std::erase_if(live_, [&](const auto& e) { return e.second == device_id; });
  for (const auto& r : raw_tokens) live_[r] = std::string(device_id);
}

Result<std::array<uint8_t, kHelloTokenSize>> HelloTokens::NewBatch() {
  std::array<uint8_t, kHelloTokenSize * kPairingTokenCount> raw{};
  if (auto st = crypto::RandomBytes(raw); !st) return Fail(Wrap("generate hello tokens", st.error()));
  return raw;
}

std::vector<std::string> HelloTokens::EncodeBatch(crypto::Bytes raw) {
  std::vector<std::string> out;
  for (size_t i = 0; (i + 1) * kHelloTokenSize <= raw.size(); ++i) {
    out.push_back(Base64UrlEncode(internal::TokenAt(raw, i)));
  }
  return out;
}

}  // namespace zorvik::keyexchange
