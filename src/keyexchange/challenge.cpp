// Stateless challenges: [seq u64 BE][issued unix ns u64 BE][HMAC-SHA256(secret, id || bytes 0..15)[:16]].
#include "src/keyexchange/keyexchange.h"

namespace zorvik::keyexchange {

namespace {

// Writes v big-endian by storing the low byte last and shifting: 0x0102 puts 0x01 in p[6] and 0x02
// in p[7], with zeros before.
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Reads eight bytes big-endian, the inverse of PutU64.
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

int64_t UnixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The HMAC secret is fresh random bytes per store, so only the store that issued a challenge can
// verify it; if the random source fails, no store is returned.
Result<std::unique_ptr<ChallengeStore>> ChallengeStore::Create(Clock& clock, Duration ttl) {
  std::unique_ptr<ChallengeStore> s(new ChallengeStore(clock, ttl));
  if (auto st = crypto::RandomBytes(s->secret_.span()); !st) {
    return Fail(Wrap("generate challenge secret", st.error()));
  }
  return s;
}

ChallengeStore::~ChallengeStore() = default;

// Only the device identifier and the first kChallengeMacOffset bytes (sequence and timestamp) are
// covered, so Generate can pass its array with the MAC slot still zero and Verify the received
// challenge whole.
Result<std::array<uint8_t, crypto::kSha256Size>> ChallengeStore::Mac(std::string_view device_id,
                                                                     crypto::Bytes head) const {
  const crypto::Bytes parts[] = {crypto::AsBytes(device_id), head.first(kChallengeMacOffset)};
  return crypto::HmacSha256(secret_, parts);
}

Result<std::array<uint8_t, kChallengeSize>> ChallengeStore::Generate(std::string_view device_id) {
  // fetch_add returns the old value, so the first sequence is 1; Redeem starts each device at 0,
  // so every issued sequence can be redeemed once.
  const uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::array<uint8_t, kChallengeSize> c{};
  PutU64(c.data() + kChallengeSeqOffset, seq);
  PutU64(c.data() + kChallengeTsOffset, static_cast<uint64_t>(UnixNanos(clock_.WallNow())));
  ZORVIK_TRY_ASSIGN(auto mac, Mac(device_id, c));
  std::copy_n(mac.begin(), kChallengeMacLen, c.begin() + kChallengeMacOffset);
  return c;
}

bool ChallengeStore::Verify(std::string_view device_id, crypto::Bytes challenge) const {
  if (challenge.size() != kChallengeSize) return false;
  auto mac = Mac(device_id, challenge);
  if (!mac) return false;
  if (!crypto::ConstantTimeEqual(std::span(*mac).first(kChallengeMacLen),
                                 challenge.subspan(kChallengeMacOffset, kChallengeMacLen))) {
    return false;
  }
  const auto issued = static_cast<int64_t>(GetU64(challenge.data() + kChallengeTsOffset));
  int64_t age = 0;
  // An overflowing difference is refused rather than wrapped; a negative age (wall clock stepped
  // back) and an age of exactly ttl are refused too.
  if (__builtin_sub_overflow(UnixNanos(clock_.WallNow()), issued, &age)) return false;
  return age >= 0 && age < ttl_.count();
}

// Verify runs again, so Redeem stands alone; then a sequence must exceed the highest redeemed for
// that device, which also refuses an older live challenge once a newer one is redeemed.
bool ChallengeStore::Redeem(std::string_view device_id, crypto::Bytes challenge) {
  if (!Verify(device_id, challenge)) return false;
  const uint64_t seq = GetU64(challenge.data() + kChallengeSeqOffset);
  std::lock_guard lock(mu_);
  auto it = highest_.find(device_id);
  if (it == highest_.end()) it = highest_.emplace(std::string(device_id), 0).first;
  if (seq <= it->second) return false;
  it->second = seq;
  return true;
}

}  // namespace zorvik::keyexchange
