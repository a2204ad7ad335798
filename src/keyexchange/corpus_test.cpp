// Replays the key-exchange fuzz corpus with the fuzz target's checks: the handler over a real
// configuration store, answering the device simulator's hellos and auths and the corpus's own
// datagrams.
#include <gtest/gtest.h>

#include "fuzz/kex_handler_check.h"
#include "testing/fuzz_corpus.h"
#include "testing/log_capture.h"

namespace zorvik::keyexchange {
namespace {

TEST(FuzzCorpus, EveryInputKeepsTheKeyExchangeProperties) {
  testing::LogCapture logs;  // refusals are logged; keep them out of the test output
  fuzzcheck::KexRig rig;
  EXPECT_GE(testing::ReplayCorpus("kex_handler", [&](auto input) { return fuzzcheck::CheckKex(rig, input); }),
            10u);
}

}  // namespace
}  // namespace zorvik::keyexchange
