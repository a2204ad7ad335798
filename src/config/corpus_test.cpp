// Replays the configuration-load fuzz corpus with the fuzz target's checks: whatever lies in
// server.json or server_key, Load starts, keeps a damaged file aside and leaves files that load
// again unchanged.
#include <gtest/gtest.h>

#include "fuzz/config_load_check.h"
#include "testing/fuzz_corpus.h"
#include "testing/log_capture.h"

namespace zorvik::config {
namespace {

TEST(FuzzCorpus, EveryInputKeepsTheLoadProperties) {
  testing::LogCapture logs;  // repairs and backups are logged; keep them out of the test output
  const fuzzcheck::ConfigLoadRig rig;
  EXPECT_GE(testing::ReplayCorpus("config_load",
                                  [&](auto input) { return fuzzcheck::CheckConfigLoad(rig, input); }),
            15u);
}

}  // namespace
}  // namespace zorvik::config
