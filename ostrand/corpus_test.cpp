// Replays the checked-in fuzz corpus of the message decoder with the fuzz target's checks, so
// the plain test run (g++, no libFuzzer) keeps every finding fixed.
#include <gtest/gtest.h>

#include "fuzz/ostrand_decode_check.h"
#include "testing/fuzz_corpus.h"

namespace ostrand {
namespace {

TEST(FuzzCorpus, DecodeChecksHold) {
  EXPECT_GT(zorvik::testing::ReplayCorpus("ostrand_decode", fuzzcheck::CheckDecode), 5u);
}

}  // namespace
}  // namespace ostrand
